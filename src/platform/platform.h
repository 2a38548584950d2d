// The platform layer: everything the stages need from the operating system.
// platform_win32.cpp implements it with the Win32 file services, the C
// runtime and the Windows command interpreter; platform_posix.cpp, followed
// by command_posix.cpp, gives the same results on POSIX systems, with a small
// command interpreter of its own. Both implement this list in this order;
// format.cpp holds the formatter and hooks.cpp the test hooks for both. No
// stage asks which system it runs on.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// ---------------------------------------------------------------------------
// Formatting into fixed buffers

#if defined(__MINGW32__)
#define PLAT_PRINTF(fmt_index, first_arg) __attribute__((format(gnu_printf, fmt_index, first_arg)))
#else
#define PLAT_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#endif

// Formats into buf (cap bytes), always terminated. Returns 1 when the whole
// text fit and 0 when it was cut at cap - 1 characters (or formatting failed,
// which leaves buf empty). This is the only place that calls vsnprintf.
int format_into_cap(char* buf, size_t cap, const char* fmt, ...) PLAT_PRINTF(3, 4);
int vformat_into_cap(char* buf, size_t cap, const char* fmt, va_list args);

// The same for a fixed array, whose size is the capacity.
template <size_t N>
int format_into(char (&buf)[N], const char* fmt, ...) PLAT_PRINTF(2, 3);

template <size_t N>
int format_into(char (&buf)[N], const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int fit = vformat_into_cap(buf, N, fmt, args);
    va_end(args);
    return fit;
}

// ---------------------------------------------------------------------------
// Path conventions

// The separator that the program puts between path levels, and the file name
// of the bridge tool.
#ifdef _WIN32
#define PLAT_SEP "\\"
#define PLAT_BRIDGE_NAME "adb.exe"
#else
#define PLAT_SEP "/"
#define PLAT_BRIDGE_NAME "adb"
#endif
// The separator as a character.
constexpr char PLAT_SEP_CHAR = PLAT_SEP[0];

// Capacity of every fixed path buffer of the program and of a name in a
// directory entry, terminating zero included: the Win32 limit for a path
// (a file name has at most 259 characters).
constexpr size_t PLAT_PATH_CAP = 260;

// True for every character that separates path levels on this platform
// ('\\' and '/' on Windows, '/' elsewhere).
bool plat_is_separator(char c);
// True when path names its place from a root ("/x"; Windows: "C:\\x",
// "\\\\server\\x", "\\x"), not from the current folder.
bool plat_is_absolute(const char* path);

// The length of the root or prefix that path begins with, which is never a
// level to create: on POSIX the leading separators ("/") or "./"; on
// Windows a drive ("X:" and its separator), a separator alone, a share (two
// separators, the server, the share and its separator), the same after the
// long-path prefix, or ".\" (either separator). 0 for a path without one.
size_t plat_root_length(const char* path);

// ---------------------------------------------------------------------------
// File services

// True when something (file, directory, link) exists at path.
bool plat_exists(const char* path);

// True when path itself is a symbolic link, junction or other reparse point;
// such a path is never entered as a directory.
bool plat_is_link(const char* path);

// True when path itself is a directory: not a file, and not a link or
// junction to a directory.
bool plat_is_dir(const char* path);

// True when path names dir itself or something below it, both resolved as
// the system finds them (links and junctions followed, names compared as the
// system compares them, "." and ".." taken away). False when either does not
// exist.
bool plat_is_within(const char* path, const char* dir);

// True when path is a regular file, or a link to one: never a directory,
// FIFO, socket or device, which a program could block on when it opens it.
bool plat_is_file(const char* path);

// True when path itself is a regular file (no link), with its size in *size.
bool plat_plain_file_size(const char* path, uint64_t* size);

// True when name can be created as one level of a path on this platform:
// not empty, no separator, not "." or "..", and on Windows no reserved
// device name (CON, NUL, COM1, ...), no trailing dot or space and none of
// <>:"|?* or control characters.
bool plat_name_creatable(const char* name);

// True when the file system that holds the directory dir takes names that
// differ only in case for one name: always on Windows; on POSIX when a probe
// file created in dir is found under its name in the other case (the probe
// is deleted again). False when dir cannot be written to.
bool plat_folds_case(const char* dir);

// Gives a file (is_dir false) or directory the ordinary access of an
// installed one: readable and writable by its owner, a directory listable
// too. Never acts through a link.
void plat_make_ordinary(const char* path, bool is_dir);
// The same in one look at path, for what an extraction left there: true
// when path itself (no link) is a directory (is_dir) or a regular file, with
// its size in *size for a file; false, and nothing changed, for anything
// else.
bool plat_settle_entry(const char* path, bool is_dir, uint64_t* size);
// Test hook: when set and it answers true for path, a POSIX change of that
// entry's mode fails as on a disk that keeps no modes (ENOSYS), as FAT
// through FUSE answers. A disk that cannot take a mode is no damage: the
// entry is judged by its type and size alone.
extern bool (*plat_mode_refused_hook)(const char* path);

// One entry of a directory enumeration.
struct PlatDirEntry {
    char name[PLAT_PATH_CAP];
    bool is_dir;    // a directory, as the enumeration reports it
    bool is_link;   // a symbolic link or reparse point (file or directory)
    bool is_plain;  // a regular file, as plat_plain_file_size takes one
    uint64_t size;  // the size of a regular file, 0 for anything else
};

struct PlatFind;  // an open enumeration

// Starts an enumeration of pattern: a directory, the separator, and a name
// pattern such as "*" or "*.apk" ('*' and '?' wildcards, case ignored).
// Fills *first and returns the open enumeration, or returns nullptr when the
// directory cannot be read or nothing matches. A "*" enumeration yields "."
// and "..". Entries come in the platform's order (case-insensitive name
// order on POSIX, as NTFS gives them).
PlatFind* plat_find_first(const char* pattern, PlatDirEntry* first);
// Test hook: when set, a POSIX listing asks it with the directory's path
// when it reaches its end; an answer of true makes the end a read error
// (EIO), as a failing disk or network share gives it.
extern bool (*plat_listing_fails_hook)(const char* dir);
// Fills *next and returns true, or returns false after the last entry.
bool plat_find_next(PlatFind* find, PlatDirEntry* next);
void plat_find_close(PlatFind* find);

// Flags for plat_move_file.
constexpr unsigned PLAT_MOVE_REPLACE = 1;       // replace a file at the target
constexpr unsigned PLAT_MOVE_COPY_ALLOWED = 2;  // copy and delete across volumes
// Test hook: when set, plat_move_file calls it instead of moving and
// returns its answer.
extern bool (*plat_move_file_hook)(const char* from, const char* to, unsigned flags);
// Moves a file (or a link, as itself) to a new path. Returns true on success.
// A copy to another volume (PLAT_MOVE_COPY_ALLOWED) goes to a temporary name
// beside the target (the target's name and PLAT_COPY_SUFFIX), is flushed to
// the disk and then renamed over the target, so that an end at any moment
// leaves the older file or the new one, whole; a copy left by such an end
// is taken up again by the next move to that target.
bool plat_move_file(const char* from, const char* to, unsigned flags);
#define PLAT_COPY_SUFFIX ".setup-copy"
// Test hook: when set, a copy to another volume calls it after each piece
// it wrote to the temporary file at path, with the bytes written so far.
extern void (*plat_copy_piece_hook)(const char* path, uint64_t copied);

// Renames the directory from (never a link) to the path to, where nothing
// may stand yet, on the same volume. Returns true on success; false, with
// nothing changed, otherwise (to exists, another volume).
bool plat_move_dir(const char* from, const char* to);

// Deletes a file. Returns true on success.
bool plat_delete_file(const char* path);
// Makes a read-only file deletable and writable again.
void plat_clear_readonly(const char* path);
// Removes an empty directory. Returns true on success.
bool plat_remove_dir(const char* path);
// Removes a link or junction itself, never what it points to.
void plat_remove_link(const char* path);
// Test hook: when set, plat_remove_tree asks it with the name of each
// directory inside the tree whose removal the system refused because it is
// not empty; an answer of true turns that refusal into a plain "not
// permitted" (EPERM, ERROR_ACCESS_DENIED), as some file systems give it.
extern bool (*plat_refuse_full_dir_hook)(const char* name);
// Deletes the directory path with everything under it, at any depth and
// however long the paths below it grow (POSIX: through directory
// descriptors; Win32: through "\\?\" paths), making read-only files and
// unlistable or read-only directories of the tree deletable first. A link
// inside is removed as itself and never entered; a link at path is removed
// as itself. Returns true when nothing is left at path, and also when path
// names a file, which stays; false when something could not be deleted,
// which stops the deletion where it stood.
bool plat_remove_tree(const char* path);
// Test hook: when set, plat_remove_tree calls it instead of deleting and
// returns its answer.
extern bool (*plat_remove_tree_hook)(const char* path);
// Creates one directory level. Returns true on success.
bool plat_make_dir(const char* path);

// What plat_lock_file found.
enum PlatLock {
    PLAT_LOCK_TAKEN,       // this process holds the lock until it ends
    PLAT_LOCK_BUSY,        // another process holds it (or this one, through another take)
    PLAT_LOCK_FAILED,      // the file cannot be created or opened, or is no plain file
    PLAT_LOCK_UNSUPPORTED, // the file is there, but its file system keeps no locks
};
// Takes an exclusive lock on the file path, created empty when absent (never
// through a link), and holds it until plat_release_lock or the end of the
// process, however it ends: the system drops the lock with the process, so
// a killed run never leaves one behind. The lock belongs to the process, not
// to an open file: a program it starts never holds it, not even in the
// moment between its start and its own program (POSIX: a record lock of
// fcntl, which no fork inherits). Readers of the file never make it busy
// (Win32: the file is opened for reading only, with full sharing, and
// locked with LockFileEx). A read-only file is made writable first on
// POSIX, as the installed files are; Win32 needs no write access. A
// file system that answers that it keeps no locks (an NFS mount without its
// lock service: ENOLCK, EOPNOTSUPP, ENOSYS, EINVAL) gives
// PLAT_LOCK_UNSUPPORTED. The file stays when the process ends.
PlatLock plat_lock_file(const char* path);
// Test hook: when set and it answers true for path, plat_lock_file answers
// as a file system without locks does.
extern bool (*plat_lock_unsupported_hook)(const char* path);
// Lets go of the lock that plat_lock_file took, if any.
void plat_release_lock();

// The CRC-32 of zip files over size bytes, continued from crc (0 to start):
// plat_crc32(plat_crc32(0, a, n), b, m) is the CRC of a's n bytes and then
// b's m.
uint32_t plat_crc32(uint32_t crc, const void* data, size_t size);

// Positions a stream at an absolute 64-bit offset. Returns true on success.
bool plat_seek(FILE* file, uint64_t offset);
// The stream's current 64-bit position, or -1.
int64_t plat_tell(FILE* file);
// The size in bytes of the file open in the stream (a file opened for
// reading; unflushed writes are not counted), or -1.
int64_t plat_file_size(FILE* file);
// Reads size bytes at the absolute 64-bit offset of the file open in the
// stream, for a file only read. True when all of them arrive. POSIX reads
// them with one call that leaves the stream's position alone; Win32 seeks
// and reads through the stream.
bool plat_read_at(FILE* file, uint64_t offset, void* buffer, size_t size);

// Opens path for reading in byte mode when it is a regular file (a link to
// one included). Anything else (a FIFO, device, socket or directory) gives
// nullptr, and the open never waits: a FIFO with no writer cannot hang it.
FILE* plat_open_regular_read(const char* path);

// Creates path as a new, empty plain file and opens it for reading and
// writing in byte mode. Fails (nullptr) when anything at all stands at path,
// a dangling link included: an existing name is never opened, and a link is
// never followed. On failure nothing is created.
FILE* plat_create_new_file(const char* path);
// Test hooks: when set, plat_flush_to_disk, plat_close_file and
// plat_sync_dir call them instead and return their answer. The close hook
// takes over the stream and must close it.
extern bool (*plat_flush_to_disk_hook)(FILE* file);
extern bool (*plat_close_file_hook)(FILE* file);
extern bool (*plat_sync_dir_hook)(const char* path);
// Writes the stream's buffer out and waits until the file's data are on the
// disk. Returns true on success; the stream stays open either way.
bool plat_flush_to_disk(FILE* file);
// Closes a stream. Returns true when its last writes succeeded as well.
bool plat_close_file(FILE* file);
// Asks the system to start writing length bytes of the file from offset to
// the disk, without waiting for it, so that a later plat_flush_to_disk has
// less left to do. A hint only: nothing is reported, and a system without
// such a call ignores it.
void plat_start_writeback(FILE* file, uint64_t offset, uint64_t length);
// Asks the system to start reading length bytes of the file open in the
// stream from offset into its cache, without waiting for it to arrive, so
// that scattered reads that follow find them there. A hint only:
// nothing is reported, and a system without such a call ignores it.
void plat_start_read_ahead(FILE* file, uint64_t offset, uint64_t length);
// Tells the system that the file open in the stream is read from here on in
// order, so that it reads further ahead of the reads than it would. A hint
// only, as above.
void plat_expect_reads_in_order(FILE* file);
// Test hook: when set, plat_read calls it instead and returns its answer.
extern size_t (*plat_read_hook)(void* buf, size_t size, FILE* file);
// Reads up to size bytes of the stream into buf, as fread does; returns how
// many were read.
size_t plat_read(void* buf, size_t size, FILE* file);
// True when the length bytes of the file open in the stream from offset are
// all in the system's cache, so that reading them waits for no disk. A
// system that cannot tell says true.
bool plat_is_cached(FILE* file, uint64_t offset, uint64_t length);
// Lets the system drop from its cache the pages that hold the length bytes
// of the file from offset; a later read takes them from the disk again. A
// hint only, as above.
void plat_forget_cached(FILE* file, uint64_t offset, uint64_t length);
// Waits until the entries of directory path (a rename into it, for one) are
// on the disk. Returns true on success, and also where the system keeps
// them safe without being asked.
bool plat_sync_dir(const char* path);
// What a flush of files found.
enum PlatFlush {
    PLAT_FLUSHED,
    PLAT_FLUSH_HELD,    // a file is held open by another program, which keeps it from being flushed
    PLAT_FLUSH_FAILED,  // the disk refused the data
};
// Test hooks: when set, plat_flush_tree and plat_make_durable call them
// instead and return their answer.
extern PlatFlush (*plat_flush_tree_hook)(const char* path);
extern bool (*plat_make_durable_hook)(const char* path);
// Test hook: when set, the POSIX plat_make_durable asks it, with the path,
// in place of the system's flush of one file system (syncfs), which it
// makes only for a file system not yet flushed; false is a failed flush.
extern bool (*plat_flush_file_system_hook)(const char* path);
// Flushes the data of every file under the directory path, which this run
// wrote and which holds no links, before the files are moved elsewhere.
// Win32: each file is opened with full sharing and flushed
// (FlushFileBuffers), so a flush never waits for the program's own moves,
// and plat_move_file writes a copy to another volume through to the disk;
// NTFS journals the renames itself. POSIX: nothing is done here, since
// plat_make_durable flushes each whole file system the files end up on.
PlatFlush plat_flush_tree(const char* path);
// Asks the system to start writing what this run wrote on the file system
// that holds the directory path to the disk, and returns at once, so that
// plat_make_durable later finds less to wait for. A hint only: nothing is
// reported. POSIX: a flush of that whole file system runs in a thread of
// its own, unless one asked for earlier still runs; plat_make_durable waits
// for it and fails when it failed. Win32: nothing, since plat_flush_tree
// flushes each file itself.
void plat_start_flush(const char* path);
// Waits until what this run wrote on the file systems that hold the count
// directories paths (links followed) is on the disk. POSIX: one flush of
// each of those whole file systems (syncfs on Linux, sync elsewhere), which
// also reports a write that failed earlier in the background; a file
// system that holds several of them is flushed once. Win32: the run's files
// were flushed by plat_flush_tree and the music archive before its rename,
// so only the directories are looked for. Returns false when something
// could not be flushed. The hook, when set, is asked for each path in turn.
bool plat_make_durable(const char* const* paths, size_t count);
// Fills buf (cap bytes) with the absolute form of the existing path, links
// resolved as the system resolves them. Returns false, with buf holding path
// as given (cut to fit), when the system cannot tell or it does not fit.
bool plat_absolute_path(const char* path, char* buf, size_t cap);

// ---------------------------------------------------------------------------
// The running program and the clock

// The full path of the running program's executable, cut to fit cap.
void plat_program_path(char* buf, size_t cap);
// The folder for temporary files (Windows: the user's TEMP folder; POSIX:
// TMPDIR, else /tmp), and the user's own folder (USERPROFILE; HOME). False
// when it is unknown or does not fit cap.
bool plat_temp_folder(char* buf, size_t cap);
bool plat_home_folder(char* buf, size_t cap);

// Test hook: when set, plat_sleep_ms calls it instead of pausing.
extern void (*plat_sleep_hook)(unsigned milliseconds);
// Pauses the program; a stop request (plat_catch_stop) ends the pause early.
void plat_sleep_ms(unsigned milliseconds);

// Test hook: when set, plat_monotonic_ms returns its answer.
extern uint64_t (*plat_monotonic_hook)();
// Milliseconds on a clock that only goes forward (not the time of day, which
// the player or the network may set back), from some fixed start.
uint64_t plat_monotonic_ms();

// ---------------------------------------------------------------------------
// Stop requests

// From now on Ctrl-C, Ctrl-Break, a closed console window (Win32) and
// SIGINT, SIGTERM and SIGHUP (POSIX) no longer end the program at once: each
// marks a stop request and ends the outside programs the layer started that
// still run (POSIX; on Windows the console's own event reaches them). Waits
// for a started program and pauses then return early, so that the program
// can notice the request, tidy up and end. A signal the program was started
// with ignored stays ignored.
void plat_catch_stop();
// True once a stop was requested.
bool plat_stop_requested();
// From now on every outside program the layer starts ends when this program
// ends, however it ends (a kill, a closed window, "End process"): POSIX, the
// program asks for a death signal when its parent ends and checks, before it
// becomes the outside program, that its parent is still there; Win32, this
// program and everything it starts run in a job object that ends them all
// when the last handle to it, the program's own, closes. A program that asks
// to leave the job may (the bridge tool's server, which the bridge tool
// leaves running for the next run, as it always does).
void plat_tie_started_programs();
// Test hook: when set, a POSIX program started by the layer calls it with
// its argument vector in the moment between its start and its own program,
// after it is tied to this one.
extern void (*plat_before_exec_hook)(char* const* argv);
// Ends every outside program the layer started that still runs, and waits
// for it (Win32: one whose output is still to be read ends at its next
// write, without a wait). The program ends after this call.
void plat_end_started_programs();

// ---------------------------------------------------------------------------
// Console

// Writes formatted text to standard output and flushes it; failures are
// ignored.
void plat_vprint_out(const char* fmt, va_list args);
// Reads one character of standard input (or meets its end) and discards it.
void plat_read_char();
// What plat_read_line found.
enum PlatLineRead {
    PLAT_LINE_READ,      // a whole line, in buf
    PLAT_LINE_TOO_LONG,  // a line that does not fit buf: read away whole, buf empty
    PLAT_LINE_END,       // the end of input, a read error or a stop request
};
// Reads one line of standard input into buf (cap bytes, UTF-8), without its
// line end; *chars is the line's length in characters, also for one too
// long, which is never cut: a cut answer would name another file. A
// carriage return is part of no line end but "\r\n" and one at the end of
// the input.
PlatLineRead plat_read_line(char* buf, size_t cap, size_t* chars);
// Waits until a line is typed (Enter), the input ends or milliseconds pass,
// whichever comes first (a stop request already made does not end it: the
// wait shows what the stop printed).
void plat_wait_for_enter(unsigned milliseconds);
// True when the program's console belongs to it alone, so that its window
// closes the moment the program ends: Windows gives a program started from
// File Explorer or a shortcut a console of its own. False on a console shared
// with a command interpreter, without a console, and on POSIX systems, where
// a program never gets a terminal of its own.
bool plat_console_is_own();
// True when standard output is a console (a terminal), not a pipe or file.
bool plat_stdout_is_console();

// ---------------------------------------------------------------------------
// Command interpreter and outside programs

// The dialect of a command line that callers may use, the same on both
// platforms:
// - a line that begins with a double quote loses that quote and the line's
//   last double quote (the runner wraps every line so);
// - words are separated by spaces or tabs; a double quote starts and ends a
//   quoted run, in which spaces, "|" and redirections are plain text;
// - outside quotes, "2>nul" discards a program's error output, "2>&1" joins
//   it to its standard output, and one "|" pipes the first program's output
//   into the second;
// - a program that cannot be started gives a nonzero status and a complaint
//   on its error output.
// What else the Windows interpreter knows ('&', '^', parentheses, other
// redirections, and '%', which it expands even inside quotes) stays out of
// lines. The POSIX layer refuses another redirection ('>' or '<' outside
// quotes), a second pipe, an empty side of a pipe and a line longer than
// 4095 characters: it complains on its error output, starts nothing and
// gives status 255 (plat_popen's stream then yields nothing). Every other
// character it takes as plain text.

// Runs a whole command line through the command interpreter and waits for
// it. Returns its exit status (nonzero when it cannot be started).
int plat_system(const char* line);
// The same, calling tick(context) about every interval_ms while the
// command runs, from the calling thread.
int plat_system_watched(const char* line, void (*tick)(void* context), void* context, unsigned interval_ms);
// Starts a command line with its standard output readable from the stream;
// nullptr when it cannot be started.
FILE* plat_popen(const char* line);
// Closes a stream from plat_popen, waits for the command and returns its
// exit status.
int plat_pclose(FILE* pipe);
// True when status is the command interpreter's own for a line whose
// program it could not start (no such file, a directory, no program).
bool plat_not_started(int status);

// True when text may stand between double quotes in a command line: the
// interpreter ends a quoted run at a double quote, and the Windows one also
// expands percent signs inside quotes.
bool plat_command_safe(const char* text);

// The system's archive tool and download tool, as they stand at the start of
// a command line.
const char* plat_tar_program();
// Test hook: when set, the archive tool's path instead of the system's, in
// command lines and for plat_tar_installed.
extern const char* plat_tar_program_hook;
// Makes the environment that the outside programs inherit spare them work
// that nothing here needs: with TZ unset, the C library looks at the time
// zone file once for every time it formats (the archive tool's listing
// formats one a member), so TZ is set to UTC. The program itself formats no
// times. Where the system's library has no such cost, nothing is changed.
void plat_prepare_tool_environment();
// True when the archive tool exists at its path. Otherwise fills about
// (cap bytes) with its path and how to get it, for the player.
bool plat_tar_installed(char* about, size_t cap);
const char* plat_curl_program();
// Test hook: when set, the download tool's path instead of the system's, in
// command lines and for plat_curl_installed.
extern const char* plat_curl_program_hook;
// True when the download tool exists at its path. Otherwise fills about (cap
// bytes) with its path and how to get it, for the player.
bool plat_curl_installed(char* about, size_t cap);
// The whole command line that lists the bridge tool's matches on the search
// path, one full path a line, with its error output discarded.
const char* plat_where_bridge_line();
// The filter at the end of the version query's pipe: passes only the lines
// that contain versionName or versionCode.
const char* plat_version_filter();
// The console command that clears the variable ANDROID_SERIAL, for the
// player to type.
const char* plat_clear_serial_command();
