// Private to the POSIX layer: the system calls that a signal can interrupt,
// each wrapped once for both POSIX files, and the command interpreter's
// parser, kept apart so that it can be tested without starting anything. A
// line is parsed into at most two commands (one pipe), each with its argument
// words and what happens to its error output.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

// A signal caught during a system call can make it fail with EINTR. Each
// such call of the POSIX layer goes through one wrapper here, which gives the
// call's own answer and calls again after a signal: the wrappers are the
// calls of their names (waitpid with no options; nanosleep sleeps out the
// whole of wait unless a stop was requested). All are async-signal-safe, so a
// child may call them before execv.
int robust_openat(int dir, const char* name, int flags, mode_t mode = 0);
int robust_open(const char* path, int flags, mode_t mode = 0);
ssize_t robust_read(int fd, void* buf, size_t length);
int robust_fsync(int fd);
int robust_dup2(int from, int to);
pid_t robust_waitpid(pid_t pid, int* raw);
void robust_nanosleep(struct timespec wait);
// Writes all of text to fd, through short writes and signals; false when a
// write fails.
bool robust_write_all(int fd, const char* text, size_t length);

// Set by the stop signals' handler (plat_catch_stop), never cleared.
extern volatile sig_atomic_t posix_stop_flag;
// The programs started and not yet waited for, which a stop request ends:
// add after the fork (a request that came before is acted on at once),
// remove once waited for. Signalling them is async-signal-safe; ending them
// signals each one and waits for it.
void started_program_add(pid_t pid);
void started_program_remove(pid_t pid);
void started_programs_signal();
void started_programs_end();

// The longest line the interpreter takes (a wrapped command line fits).
constexpr size_t CMD_LINE_MAX = 4095;
// Words of one command; a line of CMD_LINE_MAX characters holds at most half
// as many words, so no line that fits is refused for its word count.
constexpr int CMD_ARG_MAX = 2048;

// Where a command's standard error goes.
enum CmdStderr {
    CMD_STDERR_INHERIT,    // the interpreter's own standard error
    CMD_STDERR_NULL,       // "2>nul": discarded
    CMD_STDERR_TO_STDOUT,  // "2>&1": joins the command's standard output
};

// One program of a line: its words as offsets into ParsedLine::text.
struct ParsedCommand {
    int argc;
    uint16_t arg_at[CMD_ARG_MAX];
    CmdStderr stderr_mode;
};

enum CmdParse {
    CMD_PARSE_OK,
    CMD_PARSE_SYNTAX,    // an empty side of a pipe, a second pipe, or a
                         // redirection other than "2>nul" and "2>&1"
    CMD_PARSE_TOO_LONG,  // longer than CMD_LINE_MAX
};

// A parsed line. The words stand NUL-terminated in text.
struct ParsedLine {
    char text[CMD_LINE_MAX + 2];
    int command_count;  // 0 for a line without words, else 1 or 2
    ParsedCommand commands[2];
};

// Parses line: a line that begins with a double quote loses that quote and
// the last double quote of the line; the rest is split into words at
// spaces and tabs outside quotes (a double quote starts and ends a quoted
// run and is dropped; every other character, the backslash included, is
// literal), with "2>nul", "2>&1" (case ignored, spaces allowed after '>')
// and one "|" outside quotes taken as the interpreter's own syntax.
CmdParse parse_command_line(const char* line, ParsedLine* parsed);

// Word index of command (from parse_command_line).
inline const char* parsed_word(const ParsedLine* parsed, int command, int index) {
    return parsed->text + parsed->commands[command].arg_at[index];
}
