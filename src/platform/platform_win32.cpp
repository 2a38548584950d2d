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

// ---------------------------------------------------------------------------
// Path conventions

bool plat_is_separator(char c) { return c == '\\' || c == '/'; }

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

PlatFind* plat_find_first(const char* pattern, PlatDirEntry* first) {
    WIN32_FIND_DATAA data;
    HANDLE handle = FindFirstFileA(pattern, &data);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    fill_entry(data, first);
    PlatFind* find = new PlatFind();
    find->handle = handle;
    return find;
}

bool plat_find_next(PlatFind* find, PlatDirEntry* next) {
    WIN32_FIND_DATAA data;
    if (!FindNextFileA(find->handle, &data)) return false;
    fill_entry(data, next);
    return true;
}

void plat_find_close(PlatFind* find) {
    FindClose(find->handle);
    delete find;
}

bool plat_move_file(const char* from, const char* to, unsigned flags) {
    if (plat_move_file_hook) return plat_move_file_hook(from, to, flags);
    DWORD move_flags = 0;
    if (flags & PLAT_MOVE_REPLACE) move_flags |= MOVEFILE_REPLACE_EXISTING;
    // A copy to another volume (a destination folder that is a link or
    // junction to another disk) is on that disk when the move returns.
    if (flags & PLAT_MOVE_COPY_ALLOWED) move_flags |= MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH;
    return MoveFileExA(from, to, move_flags) != 0;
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

// The longest path that "\\?\" lets the wide calls take.
constexpr size_t LONG_PATH_CAP = 32768;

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

PlatLock plat_lock_file(const char* path) {
    // No sharing at all: a second open fails with a sharing violation until
    // this process ends and the system closes the handle. The handle is not
    // inheritable, so started programs never hold it.
    HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_SHARING_VIOLATION ? PLAT_LOCK_BUSY : PLAT_LOCK_FAILED;
    }
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return PLAT_LOCK_FAILED;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        CloseHandle(handle);
        return PLAT_LOCK_FAILED;
    }
    return PLAT_LOCK_TAKEN;
}

bool plat_seek(FILE* file, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

int64_t plat_tell(FILE* file) { return _ftelli64(file); }

int64_t plat_file_size(FILE* file) { return _filelengthi64(_fileno(file)); }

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

void plat_program_path(char* buf, size_t cap) {
    if (cap == 0) return;
    DWORD n = GetModuleFileNameA(nullptr, buf, static_cast<DWORD>(cap));
    // On a cut path older systems leave the buffer unterminated.
    buf[n < cap ? n : cap - 1] = 0;
}

// Made by plat_catch_stop and set by a stop request; a pause waits on it, so
// that the request ends the pause at once.
static HANDLE stop_event = nullptr;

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

bool plat_read_line(char* buf, size_t cap) {
    if (cap == 0) return false;
    buf[0] = 0;
    // A console hands the typed text over in UTF-16; the program's own code
    // page is UTF-8, so names in any language arrive whole.
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (in != INVALID_HANDLE_VALUE && in != nullptr && GetConsoleMode(in, &mode)) {
        wchar_t wide[CONSOLE_TEXT_CAP];
        DWORD count = 0;
        if (!ReadConsoleW(in, wide, CONSOLE_TEXT_CAP - 1, &count, nullptr) || plat_stop_requested()) return false;
        while (count > 0 && (wide[count - 1] == L'\n' || wide[count - 1] == L'\r')) count--;
        wide[count] = 0;
        if (count > 0 && WideCharToMultiByte(CP_ACP, 0, wide, -1, buf, static_cast<int>(cap), nullptr, nullptr) == 0) {
            buf[0] = 0;
        }
        return true;
    }
    return read_stream_line(buf, cap);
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
