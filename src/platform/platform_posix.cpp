// The platform layer on POSIX systems: the same results as the Win32 layer,
// from the POSIX calls. command_posix.cpp goes on where this file ends, with
// the command interpreter and outside programs.
//
// Divisions, in the order of platform.h: path conventions, file services,
// the running program and the clock, stop requests, console.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/command_posix.h"
#include "platform/line.h"
#include "platform/platform.h"
#include "platform/wildcard.h"

// ---------------------------------------------------------------------------
// Path conventions

bool plat_is_separator(char c) { return c == '/'; }
bool plat_is_absolute(const char* path) { return path[0] == '/'; }

size_t plat_root_length(const char* path) {
    size_t length = 0;
    while (path[length] == '/') length++;
    if (length == 0 && path[0] == '.' && path[1] == '/') length = 2;
    return length;
}

// ---------------------------------------------------------------------------
// File services

bool plat_exists(const char* path) {
    struct stat st;
    // A dangling link still names something, as it does for Win32.
    return lstat(path, &st) == 0;
}

bool plat_is_link(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

bool plat_is_dir(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool plat_is_within(const char* path, const char* dir) {
    char resolved[PATH_MAX];
    char resolved_dir[PATH_MAX];
    if (!realpath(path, resolved) || !realpath(dir, resolved_dir)) return false;
    size_t n = strlen(resolved_dir);
    // The root ends in its separator already.
    if (n > 0 && resolved_dir[n - 1] == '/') n--;
    return strncmp(resolved, resolved_dir, n) == 0 && (resolved[n] == 0 || resolved[n] == '/');
}

bool plat_is_file(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool plat_plain_file_size(const char* path, uint64_t* size) {
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool plat_name_creatable(const char* name) {
    return name[0] != 0 && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

bool plat_folds_case(const char* dir) {
    char probe[PLAT_PATH_CAP];
    char other[PLAT_PATH_CAP];
    if (!format_into(probe, "%s/case-probe", dir) || !format_into(other, "%s/CASE-PROBE", dir)) return false;
    int fd = open(probe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    struct stat st;
    bool folds = lstat(other, &st) == 0;
    unlink(probe);
    return folds;
}

// Sets the mode of path. A disk that keeps no modes (FAT through FUSE,
// some network shares) answers ENOSYS, EPERM or EOPNOTSUPP: the entry stays
// as the disk keeps it, which is no fault of the entry.
static bool change_mode(const char* path, mode_t mode) {
    int error = 0;
    if (plat_mode_refused_hook && plat_mode_refused_hook(path)) {
        error = ENOSYS;
    } else if (chmod(path, mode) != 0) {
        error = errno;
    }
    return error == 0 || error == ENOSYS || error == EPERM || error == EOPNOTSUPP;
}

void plat_make_ordinary(const char* path, bool is_dir) {
    struct stat st;
    // Never through a link: only the entry itself.
    if (lstat(path, &st) != 0) return;
    if (is_dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) change_mode(path, is_dir ? 0755 : 0644);
}

bool plat_settle_entry(const char* path, bool is_dir, uint64_t* size) {
    struct stat st;
    if (lstat(path, &st) != 0 || !(is_dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) return false;
    mode_t ordinary = is_dir ? 0755 : 0644;
    // Most entries are ordinary already: a change only where it is needed.
    if ((st.st_mode & 07777) != ordinary && !change_mode(path, ordinary)) return false;
    if (!is_dir) *size = static_cast<uint64_t>(st.st_size);
    return true;
}

// An enumeration read whole at its start, kept small: each entry's fields
// and where its name begins in one store of names, each ending in a zero (a
// whole PlatDirEntry each would take 272 bytes, 27 MB for a folder of
// 100,000 files).
struct FoundEntry {
    size_t name_at;
    uint64_t size;
    bool is_dir;
    bool is_link;
    bool is_plain;
};
struct PlatFind {
    std::vector<FoundEntry> entries;
    std::vector<char> names;
    size_t next;
};

PlatFind* plat_find_first(const char* pattern, PlatDirEntry* first) {
    const char* slash = strrchr(pattern, '/');
    const char* name_pattern = slash ? slash + 1 : pattern;
    // The directory part: "." for a bare name, "/" for a name in the root.
    char dir[PLAT_PATH_CAP * 2] = ".";
    if (slash == pattern) {
        dir[0] = '/';
    } else if (slash && !format_into(dir, "%.*s", static_cast<int>(slash - pattern), pattern)) {
        return nullptr;
    }
    DIR* handle = opendir(dir);
    if (!handle) return nullptr;
    PlatFind* find = new PlatFind();
    find->next = 0;
    // readdir ends with a null both at the end and on an error; only the
    // error sets errno. A listing cut short is no listing.
    for (;;) {
        errno = 0;
        struct dirent* d = readdir(handle);
        if (!d && errno == 0 && plat_listing_fails_hook && plat_listing_fails_hook(dir)) errno = EIO;
        if (!d && errno != 0) {
            closedir(handle);
            delete find;
            return nullptr;
        }
        if (!d) break;
        if (!wildcard_match(name_pattern, d->d_name)) continue;
        const size_t name_length = strlen(d->d_name);
        if (name_length >= PLAT_PATH_CAP) continue;  // no Win32 name is longer
        FoundEntry entry = {find->names.size(), 0, false, false, false};
        find->names.insert(find->names.end(), d->d_name, d->d_name + name_length + 1);
        struct stat st;
        // Looked at in the directory being read, without walking its path
        // again.
        if (fstatat(dirfd(handle), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.is_dir = S_ISDIR(st.st_mode);
            entry.is_link = S_ISLNK(st.st_mode);
            entry.is_plain = S_ISREG(st.st_mode);
            if (entry.is_plain) entry.size = static_cast<uint64_t>(st.st_size);
        }
        find->entries.push_back(entry);
    }
    closedir(handle);
    // NTFS returns names in case-insensitive order; so do we, for output that
    // does not depend on the file system.
    const char* names = find->names.data();
    std::sort(find->entries.begin(), find->entries.end(), [names](const FoundEntry& a, const FoundEntry& b) {
        int c = strcasecmp(names + a.name_at, names + b.name_at);
        return c != 0 ? c < 0 : strcmp(names + a.name_at, names + b.name_at) < 0;
    });
    if (!plat_find_next(find, first)) {
        plat_find_close(find);
        return nullptr;
    }
    return find;
}

bool plat_find_next(PlatFind* find, PlatDirEntry* next) {
    if (find->next >= find->entries.size()) return false;
    const FoundEntry& entry = find->entries[find->next++];
    memcpy(next->name, find->names.data() + entry.name_at, strlen(find->names.data() + entry.name_at) + 1);
    next->is_dir = entry.is_dir;
    next->is_link = entry.is_link;
    next->is_plain = entry.is_plain;
    next->size = entry.size;
    return true;
}

void plat_find_close(PlatFind* find) { delete find; }

// Copies the open regular file in to a new file at temp (which nothing may
// occupy), with mode bits, and flushes it to the disk. False, with temp
// deleted, when anything fails.
static bool copy_to_new_file(int in, const char* temp, mode_t mode) {
    int out = robust_open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) return false;
    static char buf[1 << 16];
    bool ok = true;
    uint64_t copied = 0;
    for (;;) {
        ssize_t n = robust_read(in, buf, sizeof buf);
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!robust_write_all(out, buf, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
        copied += static_cast<uint64_t>(n);
        if (plat_copy_piece_hook) plat_copy_piece_hook(temp, copied);
    }
    // The copy is on the disk before its name replaces the target, so that
    // a power cut after the rename cannot leave a cut file there.
    if (ok && robust_fsync(out) != 0) ok = false;
    if (close(out) != 0) ok = false;
    if (!ok) unlink(temp);
    return ok;
}

// The copy half of a move across file systems: a link is recreated as a
// link, a regular file copied with its permission bits to a temporary name
// beside to, then renamed over to, so that to is never seen half-written.
static bool copy_across(const char* from, const char* to) {
    char temp[PLAT_PATH_CAP * 2];
    if (!format_into(temp, "%s" PLAT_COPY_SUFFIX, to)) return false;
    struct stat st;
    if (lstat(from, &st) != 0) return false;
    // What an earlier move left under the temporary name (a run that ended
    // in the middle) goes first; a link there is removed, never followed.
    struct stat left;
    if (lstat(temp, &left) == 0 && (S_ISDIR(left.st_mode) || unlink(temp) != 0)) return false;
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlink(from, target, sizeof target - 1);
        if (n < 0) return false;
        target[n] = 0;
        if (symlink(target, temp) != 0) return false;
    } else {
        // Only a regular file is copied. The open never waits (a FIFO put in
        // place after the lstat would block it), and what it opened is
        // checked again.
        if (!S_ISREG(st.st_mode)) return false;
        int in = robust_open(from, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0) return false;
        bool ok = fstat(in, &st) == 0 && S_ISREG(st.st_mode) && copy_to_new_file(in, temp, st.st_mode & 07777);
        close(in);
        if (!ok) return false;
    }
    if (rename(temp, to) == 0) return true;
    unlink(temp);
    return false;
}

bool plat_move_file(const char* from, const char* to, unsigned flags) {
    if (plat_move_file_hook) return plat_move_file_hook(from, to, flags);
    struct stat st;
    if (lstat(from, &st) != 0 || S_ISDIR(st.st_mode)) return false;
    struct stat target;
    if (lstat(to, &target) == 0) {
        // rename would replace an empty directory or fail oddly; Win32 never
        // replaces a directory with a file.
        if (S_ISDIR(target.st_mode)) return false;
        if (!(flags & PLAT_MOVE_REPLACE)) return false;
    }
    if (rename(from, to) == 0) return true;
    if (errno != EXDEV || !(flags & PLAT_MOVE_COPY_ALLOWED)) return false;
    if (!copy_across(from, to)) return false;
    unlink(from);
    return true;
}

bool plat_move_dir(const char* from, const char* to) {
    struct stat st;
    if (lstat(from, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // rename would replace an empty directory at to; nothing may stand there.
    if (lstat(to, &st) == 0 || errno != ENOENT) return false;
    return rename(from, to) == 0;
}

bool plat_delete_file(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0 || S_ISDIR(st.st_mode)) return false;
    return unlink(path) == 0;
}

void plat_clear_readonly(const char* path) {
    struct stat st;
    // Never through a link: only the file itself.
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) chmod(path, (st.st_mode & 07777) | S_IWUSR);
}

bool plat_remove_dir(const char* path) { return rmdir(path) == 0; }

void plat_remove_link(const char* path) { unlink(path); }

// Opens the directory name below the directory dir for listing, never
// through a link.
static int open_dir_at(int dir, const char* name) {
    return robust_openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Gives the owner every right on the open directory, so that its entries can
// be listed and deleted.
static bool make_dir_deletable(int dir) {
    struct stat st;
    if (fstat(dir, &st) != 0) return false;
    if ((st.st_mode & S_IRWXU) == S_IRWXU) return true;
    return fchmod(dir, (st.st_mode & 07777) | S_IRWXU) == 0;
}

// The open listing of the directory name below dir, made deletable; an
// unlistable directory gets its rights back first. nullptr on failure.
static DIR* open_level(int dir, const char* name) {
    int fd = open_dir_at(dir, name);
    if (fd < 0 && errno == EACCES && fchmodat(dir, name, S_IRWXU, 0) == 0) fd = open_dir_at(dir, name);
    if (fd < 0) return nullptr;
    DIR* level = make_dir_deletable(fd) ? fdopendir(fd) : nullptr;
    if (!level) close(fd);
    return level;
}

// Removes the directory name below dir when it is empty.
static int remove_dir_at(int dir, const char* name) {
    int result = unlinkat(dir, name, AT_REMOVEDIR);
    if (result != 0 && (errno == ENOTEMPTY || errno == EEXIST) && plat_refuse_full_dir_hook &&
        plat_refuse_full_dir_hook(name)) {
        errno = EPERM;
    }
    return result;
}

// Deletes every entry of the open directory but its non-empty
// subdirectories. Returns 1 with the first of those in name, 0 when the
// directory is empty, -1 when something could not be deleted. emptied, when
// not null, is the subdirectory that was just left empty.
static int clear_level(DIR* level, char (&name)[PLAT_PATH_CAP], const struct stat* emptied) {
    int dir = dirfd(level);
    for (;;) {
        errno = 0;
        struct dirent* d = readdir(level);
        if (!d) return errno == 0 ? 0 : -1;
        if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dir, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        if (!S_ISDIR(st.st_mode)) {
            if (unlinkat(dir, d->d_name, 0) != 0) return -1;
        } else if (remove_dir_at(dir, d->d_name) != 0) {
            // Any refusal may mean "not empty": some file systems answer
            // EPERM or EACCES for that. A directory just left empty that is
            // still refused cannot go, and the deletion stops on it rather
            // than entering it again and again.
            if (emptied && st.st_dev == emptied->st_dev && st.st_ino == emptied->st_ino) return -1;
            // No POSIX name is longer than NAME_MAX, which fits.
            if (!format_into(name, "%s", d->d_name)) return -1;
            return 1;
        }
    }
}

bool plat_remove_tree(const char* path) {
    if (plat_remove_tree_hook) return plat_remove_tree_hook(path);
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    if (S_ISLNK(st.st_mode)) return unlink(path) == 0;
    if (!S_ISDIR(st.st_mode)) return true;
    // One level is open at a time, whatever the depth: a directory is left
    // for its first non-empty subdirectory and entered again through ".."
    // once that one is empty, which its next listing then removes. No path
    // is ever built, so no length limits the depth.
    DIR* level = open_level(AT_FDCWD, path);
    size_t depth = 0;
    struct stat emptied;
    bool left_empty = false;
    while (level) {
        char name[PLAT_PATH_CAP];
        int found = clear_level(level, name, left_empty ? &emptied : nullptr);
        if (found < 0) break;
        DIR* next = nullptr;
        left_empty = false;
        if (found == 1) {
            next = open_level(dirfd(level), name);
            depth++;
        } else if (depth > 0) {
            left_empty = fstat(dirfd(level), &emptied) == 0;
            next = open_level(dirfd(level), "..");
            depth--;
        } else {
            closedir(level);
            return rmdir(path) == 0;
        }
        closedir(level);
        level = next;
    }
    if (level) closedir(level);
    return false;
}

bool plat_make_dir(const char* path) { return mkdir(path, 0777) == 0; }

// The lock this process holds: its descriptor and the file's identity. A
// record lock belongs to the process, and any close of a descriptor of that
// file would drop it, so a second take of the same file in this process is
// answered from here and never opens the file again.
static int held_lock_fd = -1;
static dev_t held_lock_device;
static ino_t held_lock_inode;

// The answers of a file system that keeps no locks.
static bool locks_unsupported(int error) {
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

// Opens the lock file path for reading and writing, created when absent,
// never through a link. A read-only file is made writable first, as the
// program does with its own installed files.
static int open_lock_file(const char* path) {
    // O_NONBLOCK: a FIFO at the name never holds the open up.
    const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = robust_open(path, flags, 0644);
    struct stat st;
    if (fd < 0 && errno == EACCES && lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        plat_clear_readonly(path);
        fd = robust_open(path, flags, 0644);
    }
    return fd;
}

PlatLock plat_lock_file(const char* path) {
    struct stat st;
    if (held_lock_fd >= 0 && lstat(path, &st) == 0 && st.st_dev == held_lock_device && st.st_ino == held_lock_inode) {
        return PLAT_LOCK_BUSY;
    }
    int fd = open_lock_file(path);
    if (fd < 0) return PLAT_LOCK_FAILED;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return PLAT_LOCK_FAILED;
    }
    if (plat_lock_unsupported_hook && plat_lock_unsupported_hook(path)) {
        close(fd);
        return PLAT_LOCK_UNSUPPORTED;
    }
    // A record lock of the whole file: no fork inherits it (flock's lock
    // belongs to the open file, which a child shares until its exec), and
    // the descriptor, close-on-exec, stays open until the release.
    struct flock whole;
    memset(&whole, 0, sizeof whole);
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    while (fcntl(fd, F_SETLK, &whole) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        close(fd);
        if (error == EACCES || error == EAGAIN) return PLAT_LOCK_BUSY;
        return locks_unsupported(error) ? PLAT_LOCK_UNSUPPORTED : PLAT_LOCK_FAILED;
    }
    held_lock_fd = fd;
    held_lock_device = st.st_dev;
    held_lock_inode = st.st_ino;
    return PLAT_LOCK_TAKEN;
}

void plat_release_lock() {
    if (held_lock_fd < 0) return;
    close(held_lock_fd);
    held_lock_fd = -1;
}

bool plat_seek(FILE* file, uint64_t offset) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

int64_t plat_tell(FILE* file) { return ftello(file); }

int64_t plat_file_size(FILE* file) {
    struct stat st;
    if (fstat(fileno(file), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool plat_read_at(FILE* file, uint64_t offset, void* buffer, size_t size) {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
    const int fd = fileno(file);
    char* at = static_cast<char*>(buffer);
    while (size > 0) {
        if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
        const ssize_t got = pread(fd, at, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        size -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

FILE* plat_open_regular_read(const char* path) {
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting; the
    // descriptor is kept only for a regular file, and then made blocking.
    int fd = robust_open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, "rb");
    if (file == nullptr) close(fd);
    return file;
}

FILE* plat_create_new_file(const char* path) {
    // O_EXCL fails on any existing name, a dangling link included, and
    // O_NOFOLLOW makes sure of it for a link.
    int fd = robust_open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, "w+b");
    if (file == nullptr) {
        close(fd);
        unlink(path);
    }
    return file;
}

bool plat_flush_to_disk(FILE* file) {
    if (plat_flush_to_disk_hook) return plat_flush_to_disk_hook(file);
    if (fflush(file) != 0) return false;
    return robust_fsync(fileno(file)) == 0;
}

bool plat_close_file(FILE* file) {
    if (plat_close_file_hook) return plat_close_file_hook(file);
    // fclose is not retried on EINTR: the descriptor is gone either way.
    return fclose(file) == 0;
}

void plat_start_writeback(FILE* file, uint64_t offset, uint64_t length) {
#ifdef __linux__
    // A length of 0 would ask for the whole rest of the file.
    if (length == 0) return;
    sync_file_range(fileno(file), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
    (void)length;
#endif
}

void plat_start_read_ahead(FILE* file, uint64_t offset, uint64_t length) {
    // A length of 0 would ask for the whole rest of the file.
    if (length == 0) return;
    (void)posix_fadvise(fileno(file), static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

void plat_expect_reads_in_order(FILE* file) { (void)posix_fadvise(fileno(file), 0, 0, POSIX_FADV_SEQUENTIAL); }

size_t plat_read(void* buf, size_t size, FILE* file) {
    if (plat_read_hook) return plat_read_hook(buf, size, file);
    return fread(buf, 1, size, file);
}

static uint64_t page_size() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }

// The whole pages that hold length bytes from offset: their first byte in
// *start, their length in *span.
static void page_range(uint64_t offset, uint64_t length, uint64_t* start, uint64_t* span) {
    const uint64_t page = page_size();
    *start = offset - offset % page;
    const uint64_t end = offset + length;
    *span = (end + page - 1) / page * page - *start;
}

bool plat_is_cached(FILE* file, uint64_t offset, uint64_t length) {
    if (length == 0) return true;
    uint64_t start = 0, span = 0;
    page_range(offset, length, &start, &span);
    // mincore looks at a mapping of the pages and reads none of them.
    void* map = mmap(nullptr, static_cast<size_t>(span), PROT_READ, MAP_SHARED, fileno(file),
                     static_cast<off_t>(start));
    if (map == MAP_FAILED) return true;
    const uint64_t page = page_size();
    unsigned char resident[64];
    bool cached = true;
    for (uint64_t at = 0; cached && at < span; at += sizeof(resident) * page) {
        const uint64_t piece = std::min<uint64_t>(span - at, sizeof(resident) * page);
        if (mincore(static_cast<char*>(map) + at, static_cast<size_t>(piece), resident) != 0) break;
        for (uint64_t i = 0; i < piece / page; i++) cached = cached && (resident[i] & 1) != 0;
    }
    munmap(map, static_cast<size_t>(span));
    return cached;
}

void plat_forget_cached(FILE* file, uint64_t offset, uint64_t length) {
    if (length == 0) return;
    uint64_t start = 0, span = 0;
    page_range(offset, length, &start, &span);
    (void)posix_fadvise(fileno(file), static_cast<off_t>(start), static_cast<off_t>(span), POSIX_FADV_DONTNEED);
}

bool plat_sync_dir(const char* path) {
    if (plat_sync_dir_hook) return plat_sync_dir_hook(path);
    // A link to a directory is followed: a destination's assets may be one.
    int fd = robust_open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int result = robust_fsync(fd);
    close(fd);
    return result == 0;
}

PlatFlush plat_flush_tree(const char* path) {
    if (plat_flush_tree_hook) return plat_flush_tree_hook(path);
    return plat_is_dir(path) ? PLAT_FLUSHED : PLAT_FLUSH_FAILED;
}

// Flushes the file system of the directory path unless it is one of the
// devices in flushed (count of them), to which it is then added.
static bool make_durable_once(const char* path, dev_t* flushed, size_t* count) {
    int fd = robust_open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    bool ok = fstat(fd, &info) == 0;
    bool seen = false;
    for (size_t i = 0; ok && i < *count; i++) seen = seen || flushed[i] == info.st_dev;
    if (ok && !seen) {
#ifdef __linux__
        // syncfs also reports a write that failed earlier in the background.
        ok = plat_flush_file_system_hook ? plat_flush_file_system_hook(path) : syncfs(fd) == 0;
#else
        sync();
#endif
        flushed[(*count)++] = info.st_dev;
    }
    close(fd);
    return ok;
}

// The background flush of plat_start_flush: the thread, whether it was
// started and not yet waited for, whether it has ended, and whether any
// background flush failed. The thread owns the descriptor it flushes
// through.
static pthread_t background_flush;
static bool background_flush_started = false;
static int background_flush_ended = 0;
static bool background_flush_failed = false;

static void* run_background_flush(void* fd_as_pointer) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(fd_as_pointer));
#ifdef __linux__
    // A failed write is reported once only, to the first flush that asks:
    // it is kept for plat_make_durable, whose own flush would not see it.
    if (syncfs(fd) != 0) background_flush_failed = true;
#else
    sync();
#endif
    close(fd);
    __atomic_store_n(&background_flush_ended, 1, __ATOMIC_RELEASE);
    return nullptr;
}

// Waits for the background flush, if one was started.
static void wait_for_background_flush() {
    if (!background_flush_started) return;
    pthread_join(background_flush, nullptr);
    background_flush_started = false;
}

void plat_start_flush(const char* path) {
    if (background_flush_started) {
        if (!__atomic_load_n(&background_flush_ended, __ATOMIC_ACQUIRE)) return;
        wait_for_background_flush();
    }
    int fd = robust_open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    __atomic_store_n(&background_flush_ended, 0, __ATOMIC_RELAXED);
    if (pthread_create(&background_flush, nullptr, run_background_flush, reinterpret_cast<void*>(intptr_t{fd})) != 0) {
        close(fd);
        return;
    }
    background_flush_started = true;
}

bool plat_make_durable(const char* const* paths, size_t count) {
    // The background flush is waited for first, so that its answer counts
    // and no thread outlives this one.
    wait_for_background_flush();
    if (background_flush_failed) return false;
    dev_t flushed[8];
    size_t flushed_count = 0;
    for (size_t i = 0; i < count; i++) {
        if (plat_make_durable_hook) {
            if (!plat_make_durable_hook(paths[i])) return false;
            continue;
        }
        // Past the devices that can be told apart, every path is flushed.
        if (flushed_count == sizeof flushed / sizeof flushed[0]) flushed_count = 0;
        if (!make_durable_once(paths[i], flushed, &flushed_count)) return false;
    }
    return true;
}

bool plat_absolute_path(const char* path, char* buf, size_t cap) {
    char resolved[PATH_MAX];
    if (realpath(path, resolved) != nullptr && format_into_cap(buf, cap, "%s", resolved)) return true;
    // Shown only: a cut text is let stand.
    (void)format_into_cap(buf, cap, "%s", path);
    return false;
}

// ---------------------------------------------------------------------------
// The running program and the clock

void plat_program_path(char* buf, size_t cap) {
    if (cap == 0) return;
    ssize_t n = readlink("/proc/self/exe", buf, cap - 1);
    buf[n < 0 ? 0 : n] = 0;
}

// A folder named by an environment variable, when it is set and fits.
static bool folder_from_env(const char* name, const char* otherwise, char* buf, size_t cap) {
    const char* value = getenv(name);
    if (value == nullptr || value[0] != '/') value = otherwise;
    return value != nullptr && format_into_cap(buf, cap, "%s", value);
}

bool plat_temp_folder(char* buf, size_t cap) { return folder_from_env("TMPDIR", "/tmp", buf, cap); }
bool plat_home_folder(char* buf, size_t cap) { return folder_from_env("HOME", nullptr, buf, cap); }

void plat_sleep_ms(unsigned milliseconds) {
    if (plat_sleep_hook) {
        plat_sleep_hook(milliseconds);
        return;
    }
    // In slices: a stop request that comes just before a slice begins
    // interrupts no sleep, and ends the pause at the slice's end.
    constexpr unsigned SLICE_MS = 100;
    while (milliseconds > 0 && !posix_stop_flag) {
        const unsigned slice = milliseconds < SLICE_MS ? milliseconds : SLICE_MS;
        struct timespec wait = {0, static_cast<long>(slice) * 1000000L};
        robust_nanosleep(wait);
        milliseconds -= slice;
    }
}

uint64_t plat_monotonic_ms() {
    if (plat_monotonic_hook) return plat_monotonic_hook();
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// ---------------------------------------------------------------------------
// Stop requests

volatile sig_atomic_t posix_stop_flag = 0;

// Only async-signal-safe work: the flag, and a signal to each started
// program. The main flow sees the flag when its wait or pause returns.
static void on_stop_signal(int) {
    const int saved = errno;
    posix_stop_flag = 1;
    started_programs_signal();
    errno = saved;
}

void plat_catch_stop() {
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int number : signals) {
        struct sigaction old;
        if (sigaction(number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: a blocking read of the console returns, so that
        // the flag is seen there too.
        action.sa_flags = 0;
        sigaction(number, &action, nullptr);
    }
}

bool plat_stop_requested() { return posix_stop_flag != 0; }

void plat_end_started_programs() { started_programs_end(); }

// Every program that command_posix.cpp starts is tied to the program in its
// child, before its exec; nothing is left to set up here.
void plat_tie_started_programs() {}

// ---------------------------------------------------------------------------
// Console

void plat_vprint_out(const char* fmt, va_list args) {
    vfprintf(stdout, fmt, args);
    fflush(stdout);
}

void plat_read_char() { (void)getchar(); }

PlatLineRead plat_read_line(char* buf, size_t cap, size_t* chars) { return read_stream_line(buf, cap, chars); }

void plat_wait_for_enter(unsigned milliseconds) {
    const uint64_t end = plat_monotonic_ms() + milliseconds;
    for (;;) {
        const uint64_t now = plat_monotonic_ms();
        if (now >= end) return;
        struct pollfd input = {STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&input, 1, static_cast<int>(end - now));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        char c = 0;
        // Raw reads: the stream's own buffer is never left holding input.
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') return;
    }
}

bool plat_console_is_own() { return false; }
bool plat_stdout_is_console() { return isatty(STDOUT_FILENO) == 1; }
