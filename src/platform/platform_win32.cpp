// The platform layer on Windows: the Win32 file services, the C runtime and
// the Windows command interpreter, each called as the stages rely on it.
//
// Divisions, in the order of platform.h: path conventions, file services,
// the running program and the clock, stop requests, console, command
// interpreter and outside programs.
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "platform/line.h"
#include "platform/platform.h"
#include "platform/wildcard.h"

// ---------------------------------------------------------------------------
// Path conventions

bool plat_is_separator(char c) { return c == '\\' || c == '/'; }
bool plat_is_absolute(const char* path) {
    if (plat_is_separator(path[0])) return true;
    const bool drive = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
    return drive && path[1] == ':' && plat_is_separator(path[2]);
}

// The length of a share's "server", separator, "share" and the separator
// after it at path (which follows the share's two separators), or of as
// much of it as path holds.
static size_t share_length(const char* path) {
    size_t length = 0;
    for (int level = 0; level < 2 && path[length] != 0; level++) {
        while (path[length] != 0 && !plat_is_separator(path[length])) length++;
        if (path[length] != 0) length++;
    }
    return length;
}

size_t plat_root_length(const char* path) {
    const char letter = static_cast<char>(path[0] | 0x20);
    if (letter >= 'a' && letter <= 'z' && path[1] == ':') return plat_is_separator(path[2]) ? 3 : 2;
    if (path[0] == '.' && plat_is_separator(path[1])) return 2;
    if (!plat_is_separator(path[0])) return 0;
    if (!plat_is_separator(path[1])) return 1;
    // The long-path prefix (or the device prefix) and then a drive, or
    // "UNC" and a share.
    if ((path[2] == '?' || path[2] == '.') && plat_is_separator(path[3])) {
        const char* rest = path + 4;
        if (_strnicmp(rest, "UNC", 3) == 0 && plat_is_separator(rest[3])) return 8 + share_length(rest + 4);
        return 4 + plat_root_length(rest);
    }
    return 2 + share_length(path + 2);
}

// ---------------------------------------------------------------------------
// File services

bool plat_exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

bool plat_is_link(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool plat_is_dir(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Capacity, in UTF-16 units, of a path as the system resolves it.
constexpr DWORD RESOLVED_PATH_CAP = 32768;

// The final path of an existing file or directory into out (cap units):
// links, junctions and short names resolved, as "\\?\C:\...". False when
// path names nothing.
static bool resolved_path(const char* path, wchar_t* out, DWORD cap) {
    static wchar_t wide[RESOLVED_PATH_CAP];
    if (!MultiByteToWideChar(CP_ACP, 0, path, -1, wide, static_cast<int>(RESOLVED_PATH_CAP))) return false;
    // No access asked: the handle only names the object. Backup semantics
    // let it name a directory.
    HANDLE handle = CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    DWORD n = GetFinalPathNameByHandleW(handle, out, cap, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(handle);
    return n > 0 && n < cap;
}

bool plat_is_within(const char* path, const char* dir) {
    static wchar_t resolved[RESOLVED_PATH_CAP];
    static wchar_t resolved_dir[RESOLVED_PATH_CAP];
    if (!resolved_path(path, resolved, RESOLVED_PATH_CAP) || !resolved_path(dir, resolved_dir, RESOLVED_PATH_CAP)) {
        return false;
    }
    size_t n = wcslen(resolved_dir);
    // A drive's root ends in its separator already.
    if (n > 0 && resolved_dir[n - 1] == L'\\') n--;
    if (wcslen(resolved) < n) return false;
    // NTFS compares names without regard to case.
    if (CompareStringOrdinal(resolved, static_cast<int>(n), resolved_dir, static_cast<int>(n), TRUE) != CSTR_EQUAL) {
        return false;
    }
    return resolved[n] == 0 || resolved[n] == L'\\';
}

bool plat_is_file(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

// True when attributes are those of a plain file: no directory, device or
// link (reparse point).
static bool plain_file_attributes(DWORD attributes) {
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool plat_plain_file_size(const char* path, uint64_t* size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data) || !plain_file_attributes(data.dwFileAttributes)) {
        return false;
    }
    *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

// The device names that Windows reserves in every folder, with or without
// an extension.
static const char* const RESERVED_NAMES[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                             "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                             "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool plat_name_creatable(const char* name) {
    size_t length = strlen(name);
    if (length == 0 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    if (name[length - 1] == '.' || name[length - 1] == ' ') return false;
    for (const char* c = name; *c; ++c) {
        if (static_cast<unsigned char>(*c) < 32 || strchr("<>:\"|?*\\/", *c)) return false;
    }
    size_t stem = strcspn(name, ".");
    for (const char* reserved : RESERVED_NAMES) {
        if (stem == strlen(reserved) && _strnicmp(name, reserved, stem) == 0) return false;
    }
    return true;
}

// NTFS, FAT and exFAT all take names that differ only in case for one.
bool plat_folds_case(const char*) { return true; }

void plat_make_ordinary(const char* path, bool is_dir) {
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return;
    // Windows has no listing right to give; a file only loses read-only,
    // hidden and system.
    if (!is_dir && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
}

bool plat_settle_entry(const char* path, bool is_dir, uint64_t* size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
    DWORD attributes = data.dwFileAttributes;
    if (attributes & (FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    if (is_dir) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) &&
        !SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL)) {
        return false;
    }
    *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

struct PlatFind {
    HANDLE handle;
    char name_pattern[PLAT_PATH_CAP];  // the pattern's last level, which each name must match
};

// So a found name is never cut.
static_assert(sizeof(WIN32_FIND_DATAA::cFileName) <= PLAT_PATH_CAP, "a found name must fit PlatDirEntry::name");

static void fill_entry(const WIN32_FIND_DATAA& data, PlatDirEntry* entry) {
    format_into(entry->name, "%s", data.cFileName);
    entry->is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry->is_link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    entry->is_plain = plain_file_attributes(data.dwFileAttributes);
    entry->size = entry->is_plain ? (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow : 0;
}

// The enumeration also matches the pattern against each file's short 8.3
// name, where "*.apk" takes "x.apks" (short name "X~1.APK"): every name it
// finds is matched again against the pattern as the interface has it.
PlatFind* plat_find_first(const char* pattern, PlatDirEntry* first) {
    WIN32_FIND_DATAA data;
    HANDLE handle = FindFirstFileA(pattern, &data);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    PlatFind* find = new PlatFind();
    find->handle = handle;
    const char* name_pattern = pattern;
    for (const char* at = pattern; *at != 0; at++) {
        if (*at == '\\' || *at == '/') name_pattern = at + 1;
    }
    format_into(find->name_pattern, "%s", name_pattern);  // a pattern that fits the system's paths fits here
    if (wildcard_match(find->name_pattern, data.cFileName)) {
        fill_entry(data, first);
        return find;
    }
    if (plat_find_next(find, first)) return find;
    plat_find_close(find);
    return nullptr;
}

bool plat_find_next(PlatFind* find, PlatDirEntry* next) {
    WIN32_FIND_DATAA data;
    do {
        if (!FindNextFileA(find->handle, &data)) return false;
    } while (!wildcard_match(find->name_pattern, data.cFileName));
    fill_entry(data, next);
    return true;
}

void plat_find_close(PlatFind* find) {
    FindClose(find->handle);
    delete find;
}

// The longest path that "\\?\" lets the wide calls take.
constexpr size_t LONG_PATH_CAP = 32768;
static size_t make_long_path(const char* path, wchar_t (&long_path)[LONG_PATH_CAP]);

// Copies the file from to the new file temp (which nothing may occupy;
// temp_name is its name as given) and flushes it to the disk. False, with
// temp deleted, when anything fails.
static bool copy_to_new_file(const char* from, const wchar_t* temp, const char* temp_name) {
    HANDLE in = CreateFileA(from, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (in == INVALID_HANDLE_VALUE) return false;
    if (GetFileType(in) != FILE_TYPE_DISK) {
        CloseHandle(in);
        return false;
    }
    HANDLE out = CreateFileW(temp, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        CloseHandle(in);
        return false;
    }
    static char buf[1 << 16];
    bool ok = true;
    uint64_t copied = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in, buf, sizeof buf, &got, nullptr)) ok = false;
        if (!ok || got == 0) break;
        DWORD written = 0;
        if (!WriteFile(out, buf, got, &written, nullptr) || written != got) {
            ok = false;
            break;
        }
        copied += got;
        if (plat_copy_piece_hook) plat_copy_piece_hook(temp_name, copied);
    }
    // The copy is on the disk before its name replaces the target.
    if (ok && !FlushFileBuffers(out)) ok = false;
    CloseHandle(in);
    if (!CloseHandle(out)) ok = false;
    if (!ok) DeleteFileW(temp);
    return ok;
}

// A move of a file to another volume: a copy to a temporary name beside to,
// flushed, then renamed over to, so that to is never seen half-written (the
// system's own copying move writes the target in place); then from goes.
static bool move_across(const char* from, const char* to) {
    static wchar_t temp[LONG_PATH_CAP];
    static wchar_t target[LONG_PATH_CAP];
    char temp_name[PLAT_PATH_CAP * 2];
    if (!format_into(temp_name, "%s" PLAT_COPY_SUFFIX, to) || make_long_path(temp_name, temp) == 0 ||
        make_long_path(to, target) == 0) {
        return false;
    }
    // What an earlier move left under the temporary name goes first.
    DWORD left = GetFileAttributesW(temp);
    if (left != INVALID_FILE_ATTRIBUTES) {
        if (left & FILE_ATTRIBUTE_DIRECTORY) return false;
        SetFileAttributesW(temp, FILE_ATTRIBUTE_NORMAL);
        if (!DeleteFileW(temp)) return false;
    }
    if (!copy_to_new_file(from, temp, temp_name)) return false;
    if (!MoveFileExW(temp, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(temp);
        return false;
    }
    SetFileAttributesA(from, FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(from);
    return true;
}

bool plat_move_file(const char* from, const char* to, unsigned flags) {
    if (plat_move_file_hook) return plat_move_file_hook(from, to, flags);
    DWORD move_flags = 0;
    if (flags & PLAT_MOVE_REPLACE) move_flags |= MOVEFILE_REPLACE_EXISTING;
    if (MoveFileExA(from, to, move_flags)) return true;
    // A destination folder that is a link or junction to another disk.
    if (GetLastError() != ERROR_NOT_SAME_DEVICE || !(flags & PLAT_MOVE_COPY_ALLOWED)) return false;
    if (!(flags & PLAT_MOVE_REPLACE) && GetFileAttributesA(to) != INVALID_FILE_ATTRIBUTES) return false;
    DWORD attributes = GetFileAttributesA(from);
    // A link is never copied across: what it names is no part of the tree.
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        return false;
    }
    return move_across(from, to);
}

bool plat_move_dir(const char* from, const char* to) {
    DWORD attributes = GetFileAttributesA(from);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return false;
    }
    // No MOVEFILE_COPY_ALLOWED: a directory moves only within its volume, and
    // without MOVEFILE_REPLACE_EXISTING nothing at to is replaced.
    return MoveFileExA(from, to, 0) != 0;
}

bool plat_delete_file(const char* path) { return DeleteFileA(path) != 0; }

void plat_clear_readonly(const char* path) { SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL); }

bool plat_remove_dir(const char* path) { return RemoveDirectoryA(path) != 0; }

void plat_remove_link(const char* path) {
    // A directory junction or symbolic link goes with RemoveDirectoryA, a
    // file link with DeleteFileA; neither touches the target.
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveDirectoryA(path);
    } else {
        SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(path);
    }
}

// Fills long_path with path as a full "\\?\" path (a share as
// "\\?\UNC\server\share"), which no MAX_PATH limit applies to. Returns its
// length, or 0 when it does not fit.
static size_t make_long_path(const char* path, wchar_t (&long_path)[LONG_PATH_CAP]) {
    static wchar_t wide[LONG_PATH_CAP];
    static wchar_t full[LONG_PATH_CAP];
    if (MultiByteToWideChar(CP_ACP, 0, path, -1, wide, static_cast<int>(LONG_PATH_CAP)) == 0) return 0;
    DWORD length = GetFullPathNameW(wide, static_cast<DWORD>(LONG_PATH_CAP), full, nullptr);
    if (length == 0 || length >= LONG_PATH_CAP) return 0;
    bool share = full[0] == L'\\' && full[1] == L'\\';
    const wchar_t* prefix = share ? L"\\\\?\\UNC" : L"\\\\?\\";
    const wchar_t* rest = share ? full + 1 : full;
    size_t prefix_length = wcslen(prefix);
    size_t rest_length = wcslen(rest);
    if (prefix_length + rest_length >= LONG_PATH_CAP) return 0;
    wmemcpy(long_path, prefix, prefix_length);
    wmemcpy(long_path + prefix_length, rest, rest_length + 1);
    return prefix_length + rest_length;
}

// Appends "\" and name to the path of length length in long_path. Returns
// the new length, or 0 when it does not fit.
static size_t append_level(wchar_t (&long_path)[LONG_PATH_CAP], size_t length, const wchar_t* name) {
    size_t name_length = wcslen(name);
    if (length + 1 + name_length >= LONG_PATH_CAP) return 0;
    long_path[length] = L'\\';
    wmemcpy(long_path + length + 1, name, name_length + 1);
    return length + 1 + name_length;
}

static bool is_dot_name(const wchar_t* name) { return wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0; }

// Deletes every entry of the directory long_path but its non-empty
// subdirectories. Returns 1 with long_path extended by the first of those,
// 0 when the directory is empty, -1 when something could not be deleted.
static int clear_level(wchar_t (&long_path)[LONG_PATH_CAP], size_t* length) {
    size_t base = *length;
    if (append_level(long_path, base, L"*") == 0) return -1;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(long_path, &data);
    long_path[base] = 0;
    if (find == INVALID_HANDLE_VALUE) return -1;
    int result = 0;
    do {
        if (is_dot_name(data.cFileName)) continue;
        size_t child = append_level(long_path, base, data.cFileName);
        if (child == 0) {
            result = -1;
            break;
        }
        DWORD attributes = data.dwFileAttributes;
        // A read-only directory cannot be removed, a read-only file not
        // deleted.
        if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(long_path, FILE_ATTRIBUTE_NORMAL);
        bool done;
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            done = DeleteFileW(long_path) != 0;
        } else {
            // A junction or directory link goes as itself.
            done = RemoveDirectoryW(long_path) != 0;
            if (!done && GetLastError() == ERROR_DIR_NOT_EMPTY && plat_refuse_full_dir_hook) {
                char name[PLAT_PATH_CAP * 3];
                if (WideCharToMultiByte(CP_ACP, 0, data.cFileName, -1, name, sizeof name, nullptr, nullptr) > 0 &&
                    plat_refuse_full_dir_hook(name)) {
                    SetLastError(ERROR_ACCESS_DENIED);
                }
            }
            // Any refusal may mean "not empty": some file systems answer
            // "access denied" for that. The level is entered, and once it is
            // empty it goes at once or stops the deletion.
            if (!done && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                *length = child;
                result = 1;
                break;
            }
        }
        long_path[base] = 0;
        if (!done) {
            result = -1;
            break;
        }
    } while (FindNextFileW(find, &data));
    if (result == 0 && GetLastError() != ERROR_NO_MORE_FILES) result = -1;
    FindClose(find);
    return result;
}

bool plat_remove_tree(const char* path) {
    if (plat_remove_tree_hook) return plat_remove_tree_hook(path);
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        plat_remove_link(path);
        return !plat_exists(path);
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
    static wchar_t long_path[LONG_PATH_CAP];
    size_t top = make_long_path(path, long_path);
    if (top == 0) return false;
    // One listing is open at a time, whatever the depth: a directory is left
    // for its first non-empty subdirectory and listed again once that one is
    // empty and removed.
    size_t length = top;
    for (;;) {
        int found = clear_level(long_path, &length);
        if (found < 0) return false;
        if (found == 1) continue;
        if (length == top) break;
        // The level is empty now and goes at once; if it will not, the
        // deletion stops there (Wine reports a file deleted that stays), so
        // it is never entered again.
        if (!RemoveDirectoryW(long_path)) return false;
        while (long_path[length] != L'\\') length--;
        long_path[length] = 0;
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(long_path, FILE_ATTRIBUTE_NORMAL);
    return RemoveDirectoryW(long_path) != 0;
}

bool plat_make_dir(const char* path) { return _mkdir(path) == 0; }

// The lock file this process holds locked, or INVALID_HANDLE_VALUE.
static HANDLE held_lock = INVALID_HANDLE_VALUE;

// Opens the lock file path for reading only, with full sharing, created
// when absent, never through a link: a virus scan, the indexer, a sync
// client or a preview pane that reads it (with any sharing that lets others
// read) never makes it busy, since only the byte-range lock counts, and a
// read-only file needs no change. The handle is not inheritable.
static HANDLE open_lock_file(const char* path) {
    return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

PlatLock plat_lock_file(const char* path) {
    HANDLE handle = open_lock_file(path);
    if (handle == INVALID_HANDLE_VALUE) return PLAT_LOCK_FAILED;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        CloseHandle(handle);
        return PLAT_LOCK_FAILED;
    }
    if (plat_lock_unsupported_hook && plat_lock_unsupported_hook(path)) {
        CloseHandle(handle);
        return PLAT_LOCK_UNSUPPORTED;
    }
    // The lock belongs to this handle of this process, and the system drops
    // it when the process ends; another handle's lock, in this process or
    // another, makes it busy.
    OVERLAPPED whole;
    memset(&whole, 0, sizeof whole);
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        const DWORD error = GetLastError();
        CloseHandle(handle);
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return PLAT_LOCK_BUSY;
        return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ? PLAT_LOCK_UNSUPPORTED
                                                                                : PLAT_LOCK_FAILED;
    }
    // A second lock of this process stays until the process ends.
    if (held_lock == INVALID_HANDLE_VALUE) held_lock = handle;
    return PLAT_LOCK_TAKEN;
}

void plat_release_lock() {
    if (held_lock == INVALID_HANDLE_VALUE) return;
    CloseHandle(held_lock);
    held_lock = INVALID_HANDLE_VALUE;
}

bool plat_seek(FILE* file, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

int64_t plat_tell(FILE* file) { return _ftelli64(file); }

int64_t plat_file_size(FILE* file) { return _filelengthi64(_fileno(file)); }

bool plat_read_at(FILE* file, uint64_t offset, void* buffer, size_t size) {
    return plat_seek(file, offset) && fread(buffer, 1, size, file) == size;
}

FILE* plat_open_regular_read(const char* path) {
    // A directory never opens here (no FILE_FLAG_BACKUP_SEMANTICS); a pipe,
    // console or other device opens but is not a disk file, and is let go
    // before anything reads from it. Its readers go through it mostly in
    // order (the OBB's tracks): the cache manager then reads further ahead.
    HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    // From here the descriptor owns the handle.
    FILE* file = _fdopen(fd, "rb");
    if (file == nullptr) _close(fd);
    return file;
}

FILE* plat_create_new_file(const char* path) {
    // CREATE_NEW fails on any existing name; FILE_FLAG_OPEN_REPARSE_POINT
    // keeps a link at the name from being followed to create its target.
    HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        DeleteFileA(path);
        return nullptr;
    }
    // From here the descriptor owns the handle.
    FILE* file = _fdopen(fd, "w+b");
    if (file == nullptr) {
        _close(fd);
        DeleteFileA(path);
    }
    return file;
}

bool plat_flush_to_disk(FILE* file) {
    if (plat_flush_to_disk_hook) return plat_flush_to_disk_hook(file);
    if (fflush(file) != 0) return false;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    return handle != INVALID_HANDLE_VALUE && FlushFileBuffers(handle) != 0;
}

bool plat_close_file(FILE* file) {
    if (plat_close_file_hook) return plat_close_file_hook(file);
    return fclose(file) == 0;
}

// Windows writes cached data out on its own; it has no call that starts the
// writing of a range without waiting for it.
void plat_start_writeback(FILE*, uint64_t, uint64_t) {}

// The file was opened with FILE_FLAG_SEQUENTIAL_SCAN, for which the cache
// manager reads ahead of sequential reads by itself.
void plat_start_read_ahead(FILE*, uint64_t, uint64_t) {}
void plat_expect_reads_in_order(FILE*) {}

size_t plat_read(void* buf, size_t size, FILE* file) {
    if (plat_read_hook) return plat_read_hook(buf, size, file);
    return fread(buf, 1, size, file);
}

// The cache manager tells a program nothing about single pages, nor drops
// them when asked.
bool plat_is_cached(FILE*, uint64_t, uint64_t) { return true; }
void plat_forget_cached(FILE*, uint64_t, uint64_t) {}

// NTFS journals its directory entries, and Windows gives a program no flush
// of a directory.
bool plat_sync_dir(const char* path) {
    if (plat_sync_dir_hook) return plat_sync_dir_hook(path);
    return true;
}

// Flushes the file long_path to the disk. Full sharing: another program
// may read or write it meanwhile; only one that holds it without sharing
// write access keeps it from being opened. A read-only file is opened for
// writing with its attribute cleared for the moment.
static PlatFlush flush_file(const wchar_t* long_path, DWORD attributes) {
    bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (read_only && !SetFileAttributesW(long_path, attributes & ~FILE_ATTRIBUTE_READONLY)) return PLAT_FLUSH_FAILED;
    HANDLE handle = CreateFileW(long_path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    PlatFlush result = PLAT_FLUSH_FAILED;
    if (handle == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_SHARING_VIOLATION) result = PLAT_FLUSH_HELD;
    } else {
        if (FlushFileBuffers(handle)) result = PLAT_FLUSHED;
        CloseHandle(handle);
    }
    if (read_only) SetFileAttributesW(long_path, attributes);
    return result;
}

// Flushes every file under the directory long_path (of length length); the
// trees are shallow, so the recursion is. A link is not followed: the
// unpacked trees hold none.
static PlatFlush flush_level(wchar_t (&long_path)[LONG_PATH_CAP], size_t length) {
    if (append_level(long_path, length, L"*") == 0) return PLAT_FLUSH_FAILED;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(long_path, &data);
    long_path[length] = 0;
    if (find == INVALID_HANDLE_VALUE) return PLAT_FLUSH_FAILED;
    PlatFlush result = PLAT_FLUSHED;
    do {
        if (is_dot_name(data.cFileName) || (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        size_t child = append_level(long_path, length, data.cFileName);
        if (child == 0) {
            result = PLAT_FLUSH_FAILED;
        } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            result = flush_level(long_path, child);
        } else {
            result = flush_file(long_path, data.dwFileAttributes);
        }
        long_path[length] = 0;
    } while (result == PLAT_FLUSHED && FindNextFileW(find, &data));
    if (result == PLAT_FLUSHED && GetLastError() != ERROR_NO_MORE_FILES) result = PLAT_FLUSH_FAILED;
    FindClose(find);
    return result;
}

PlatFlush plat_flush_tree(const char* path) {
    if (plat_flush_tree_hook) return plat_flush_tree_hook(path);
    static wchar_t long_path[LONG_PATH_CAP];
    size_t length = make_long_path(path, long_path);
    if (length == 0 || !plat_is_dir(path)) return PLAT_FLUSH_FAILED;
    return flush_level(long_path, length);
}

void plat_start_flush(const char*) {}

bool plat_make_durable(const char* const* paths, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (plat_make_durable_hook) {
            if (!plat_make_durable_hook(paths[i])) return false;
            continue;
        }
        // A destination folder may be a link or junction to another disk.
        DWORD attributes = GetFileAttributesA(paths[i]);
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    }
    return true;
}

bool plat_absolute_path(const char* path, char* buf, size_t cap) {
    char full[PLAT_PATH_CAP];
    DWORD n = GetFullPathNameA(path, sizeof full, full, nullptr);
    if (n > 0 && n < sizeof full && format_into_cap(buf, cap, "%s", full)) return true;
    // Shown only: a cut text is let stand.
    (void)format_into_cap(buf, cap, "%s", path);
    return false;
}

// ---------------------------------------------------------------------------
// The running program and the clock

// Made by plat_catch_stop and set by a stop request; a pause waits on it, so
// that the request ends the pause at once.
static HANDLE stop_event = nullptr;


void plat_program_path(char* buf, size_t cap) {
    if (cap == 0) return;
    DWORD n = GetModuleFileNameA(nullptr, buf, static_cast<DWORD>(cap));
    // On a cut path older systems leave the buffer unterminated.
    buf[n < cap ? n : cap - 1] = 0;
}

// The folder an environment variable names, when it is set and fits.
static bool folder_from_env(const wchar_t* name, char* buf, size_t cap) {
    wchar_t wide[PLAT_PATH_CAP];
    const DWORD n = GetEnvironmentVariableW(name, wide, PLAT_PATH_CAP);
    if (n == 0 || n >= PLAT_PATH_CAP) return false;
    return WideCharToMultiByte(CP_ACP, 0, wide, -1, buf, static_cast<int>(cap), nullptr, nullptr) != 0;
}

bool plat_temp_folder(char* buf, size_t cap) { return folder_from_env(L"TEMP", buf, cap); }
bool plat_home_folder(char* buf, size_t cap) { return folder_from_env(L"USERPROFILE", buf, cap); }


void plat_sleep_ms(unsigned milliseconds) {
    if (plat_sleep_hook) {
        plat_sleep_hook(milliseconds);
        return;
    }
    if (stop_event != nullptr) {
        WaitForSingleObject(stop_event, milliseconds);
    } else {
        Sleep(milliseconds);
    }
}

uint64_t plat_monotonic_ms() {
    if (plat_monotonic_hook) return plat_monotonic_hook();
    return GetTickCount64();
}

// ---------------------------------------------------------------------------
// Stop requests

static volatile LONG stop_flag = 0;

// The system runs this on a thread of its own. Ctrl-C and Ctrl-Break reach
// every program on the console, the outside programs the program started
// included, which end by them. A closed window ends the process once the
// handler returns, so the handler gives the main flow time to tidy up.
static BOOL WINAPI on_console_event(DWORD event) {
    InterlockedExchange(&stop_flag, 1);
    if (stop_event != nullptr) SetEvent(stop_event);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(4000);
    return TRUE;
}

void plat_catch_stop() {
    stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool plat_stop_requested() { return InterlockedCompareExchange(&stop_flag, 0, 0) != 0; }

// The job object of the program and everything it starts. Its one handle is
// never closed here: the system closes it when the program ends, however it
// ends, and the job then ends every program still in it. Breakaway is
// allowed, so that a program started to outlast its starter (the bridge
// tool's server) stays as its starter left it.
static HANDLE started_job = nullptr;

void plat_tie_started_programs() {
    if (started_job != nullptr) return;
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr) return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    // Without the job the programs still run; they only lose the tie.
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !AssignProcessToJobObject(job, GetCurrentProcess())) {
        CloseHandle(job);
        return;
    }
    started_job = job;
}

// The streams that plat_popen opened and plat_pclose has not closed yet.
static FILE* open_streams[8];

// The command interpreter runs the programs; Ctrl-C has reached them through
// the console, and system() and _pclose return once they end. A program
// whose output is still to be read may wait on its full pipe: its stream is
// closed without a wait for it, so that its next write fails and it ends.
// The program ends after this, so no stream is used again.
void plat_end_started_programs() {
    for (FILE*& stream : open_streams) {
        if (stream != nullptr) fclose(stream);
        stream = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Console

// The longest text that one write hands to a console as UTF-16.
constexpr size_t CONSOLE_TEXT_CAP = 4096;

void plat_vprint_out(const char* fmt, va_list args) {
    // A console shows the bytes it gets in its own output code page (the
    // OEM one), not in the program's ANSI code page (UTF-8 by the manifest),
    // so names outside ASCII would show garbled. A console gets the text as
    // UTF-16 instead; pipes and files get the bytes. A text too long for the
    // buffer goes out as bytes.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out != INVALID_HANDLE_VALUE && out != nullptr && GetConsoleMode(out, &mode)) {
        char text[CONSOLE_TEXT_CAP];
        va_list copy;
        va_copy(copy, args);
        int fit = vformat_into_cap(text, sizeof text, fmt, copy);
        va_end(copy);
        wchar_t wide[CONSOLE_TEXT_CAP];
        int count = fit ? MultiByteToWideChar(CP_ACP, 0, text, -1, wide, static_cast<int>(CONSOLE_TEXT_CAP)) : 0;
        if (count > 0) {
            fflush(stdout);
            DWORD written = 0;
            // count includes the terminating zero.
            if (count > 1) WriteConsoleW(out, wide, static_cast<DWORD>(count - 1), &written, nullptr);
            return;
        }
    }
    vfprintf(stdout, fmt, args);
    fflush(stdout);
}

void plat_read_char() { (void)getchar(); }

// A read of standard input on a thread of its own, so that a stop request
// ends the wait for it even where the console goes on reading (a Ctrl-C
// typed into a line being edited). A read that a stop left waiting stays the
// one pending, and its text is the next one taken.
struct PendingRead {
    HANDLE thread;
    HANDLE input;
    bool console;
    wchar_t wide[CONSOLE_TEXT_CAP];
    char bytes[CONSOLE_TEXT_CAP];
    DWORD count;
    BOOL ok;
};
static PendingRead pending_read;

static DWORD WINAPI input_read_thread(void*) {
    PendingRead& read = pending_read;
    read.count = 0;
    if (read.console) {
        read.ok = ReadConsoleW(read.input, read.wide, CONSOLE_TEXT_CAP - 1, &read.count, nullptr);
    } else {
        read.ok = ReadFile(read.input, read.bytes, 1, &read.count, nullptr);
    }
    return 0;
}

// Waits up to milliseconds (INFINITE: no limit) for the next piece of input,
// or until a stop request when stoppable; false when none came. A piece is
// what one console read hands over (up to a line end) or one byte of
// another input, and stays in pending_read until the next call.
static bool next_input(HANDLE input, bool console, DWORD milliseconds, bool stoppable) {
    PendingRead& read = pending_read;
    if (read.thread == nullptr) {
        read.input = input;
        read.console = console;
        read.thread = CreateThread(nullptr, 0, input_read_thread, nullptr, 0, nullptr);
        if (read.thread == nullptr) return false;
    }
    HANDLE waits[] = {read.thread, stop_event};
    const DWORD count = stoppable && stop_event != nullptr ? 2 : 1;
    if (WaitForMultipleObjects(count, waits, FALSE, milliseconds) != WAIT_OBJECT_0) return false;
    CloseHandle(read.thread);
    read.thread = nullptr;
    return read.ok != 0;
}

static bool is_console_input(HANDLE in) {
    DWORD mode = 0;
    return in != INVALID_HANDLE_VALUE && in != nullptr && GetConsoleMode(in, &mode) != 0;
}

PlatLineRead plat_read_line(char* buf, size_t cap, size_t* chars) {
    *chars = 0;
    if (cap == 0) return PLAT_LINE_END;
    buf[0] = 0;
    // A console hands the typed text over in UTF-16; the program's own code
    // page is UTF-8, so names in any language arrive whole.
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (!is_console_input(in)) return read_stream_line(buf, cap, chars);
    static wchar_t line[CONSOLE_TEXT_CAP];
    size_t length = 0;
    size_t beyond = 0;  // characters that did not fit line
    for (;;) {
        if (!next_input(in, true, INFINITE, true) || plat_stop_requested()) return PLAT_LINE_END;
        DWORD count = pending_read.count;
        if (count == 0) {
            // Neither text nor a line end: the console ended the read for a
            // Ctrl-C, whose handler runs on a thread of its own and may not
            // have marked the stop yet.
            if (stop_event != nullptr) WaitForSingleObject(stop_event, 1000);
            return PLAT_LINE_END;
        }
        const bool ended = pending_read.wide[count - 1] == L'\n';
        if (ended) count--;
        for (DWORD i = 0; i < count; i++) {
            const wchar_t c = pending_read.wide[i];
            if (length + 1 < CONSOLE_TEXT_CAP) {
                line[length++] = c;
            } else if (c < 0xDC00 || c > 0xDFFF) {
                beyond++;
            }
        }
        if (ended) break;
    }
    // The console's carriage return before the line feed is no part of the
    // answer.
    while (length > 0 && line[length - 1] == L'\r') length--;
    line[length] = 0;
    for (size_t i = 0; i < length; i++) {
        if (line[i] < 0xDC00 || line[i] > 0xDFFF) ++*chars;
    }
    *chars += beyond;
    if (beyond > 0) return PLAT_LINE_TOO_LONG;
    if (length > 0 && WideCharToMultiByte(CP_ACP, 0, line, -1, buf, static_cast<int>(cap), nullptr, nullptr) == 0) {
        buf[0] = 0;
        return PLAT_LINE_TOO_LONG;
    }
    return PLAT_LINE_READ;
}

void plat_wait_for_enter(unsigned milliseconds) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    const bool console = is_console_input(in);
    const uint64_t end = plat_monotonic_ms() + milliseconds;
    for (;;) {
        const uint64_t now = plat_monotonic_ms();
        if (now >= end || !next_input(in, console, static_cast<DWORD>(end - now), false)) return;
        // A console read ends at the line end; another input's byte is one.
        if (console || pending_read.count == 0 || pending_read.bytes[0] == '\n') return;
    }
}

bool plat_console_is_own() {
    // The program alone on its console: no command interpreter shares it.
    DWORD processes[2];
    return GetConsoleProcessList(processes, 2) == 1;
}

bool plat_stdout_is_console() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return out != INVALID_HANDLE_VALUE && out != nullptr && GetConsoleMode(out, &mode) != 0;
}

// ---------------------------------------------------------------------------
// Command interpreter and outside programs

int plat_system(const char* line) { return system(line); }

// The interpreter runs in a thread of its own, so that this one can tick.
static DWORD WINAPI system_thread(void* line) {
    return static_cast<DWORD>(system(static_cast<const char*>(line)));
}

int plat_system_watched(const char* line, void (*tick)(void* context), void* context, unsigned interval_ms) {
    HANDLE thread = CreateThread(nullptr, 0, system_thread, const_cast<char*>(line), 0, nullptr);
    if (thread == nullptr) return plat_system(line);
    while (WaitForSingleObject(thread, interval_ms) == WAIT_TIMEOUT) tick(context);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    return static_cast<int>(code);
}

FILE* plat_popen(const char* line) {
    FILE* stream = _popen(line, "r");
    for (FILE*& slot : open_streams) {
        if (stream != nullptr && slot == nullptr) {
            slot = stream;
            break;
        }
    }
    return stream;
}

int plat_pclose(FILE* pipe) {
    for (FILE*& slot : open_streams) {
        if (slot == pipe) slot = nullptr;
    }
    return _pclose(pipe);
}

// cmd.exe gives 9009 for a program it does not find ("is not recognized"),
// and 3 for a path whose folder does not exist.
bool plat_not_started(int status) { return status == 9009 || status == 3; }

bool plat_command_safe(const char* text) { return strpbrk(text, "\"%") == nullptr; }

// %SystemRoot% is expanded by the command interpreter, so the system's own
// tools run, never ones found on the search path.
const char* plat_tar_program() {
    return plat_tar_program_hook ? plat_tar_program_hook : "%SystemRoot%\\System32\\tar.exe";
}

void plat_prepare_tool_environment() {}

// True when the System32 program exe (or the test hook's program in its
// place) is a file; otherwise names the file in about.
static bool system_tool_installed(const char* hook, const char* exe, char* about, size_t cap) {
    // The file that "%SystemRoot%\\System32\\<exe>" names for the command
    // interpreter.
    char system_dir[MAX_PATH];
    char tool[MAX_PATH + 16];
    UINT n = GetSystemDirectoryA(system_dir, sizeof system_dir);
    if (hook) {
        format_into(tool, "%s", hook);
    } else if (n == 0 || n >= sizeof system_dir || !format_into(tool, "%s\\%s", system_dir, exe)) {
        format_into(tool, "%s", exe);
    }
    if (plat_is_file(tool)) return true;
    (void)format_into_cap(about, cap, "%s (it comes with Windows 10 version 1803 or later)", tool);
    return false;
}

bool plat_tar_installed(char* about, size_t cap) {
    return system_tool_installed(plat_tar_program_hook, "tar.exe", about, cap);
}

const char* plat_curl_program() {
    return plat_curl_program_hook ? plat_curl_program_hook : "%SystemRoot%\\System32\\curl.exe";
}

bool plat_curl_installed(char* about, size_t cap) {
    return system_tool_installed(plat_curl_program_hook, "curl.exe", about, cap);
}
const char* plat_where_bridge_line() { return "where adb.exe 2>nul"; }
// findstr takes each word of a quoted run as one text to look for.
const char* plat_version_filter() { return "findstr \"versionName versionCode\""; }
const char* plat_clear_serial_command() { return "set ANDROID_SERIAL="; }
