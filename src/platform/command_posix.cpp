// The POSIX command interpreter: runs the program's command lines without a
// shell. It keeps the rules of the Windows interpreter that the stages rely
// on (the outer pair of quotes, "2>nul", "2>&1", one pipe, the exit status of
// the last program, a complaint for a program that cannot be started) and
// starts each program directly with its argument vector, so no character of
// a line is ever expanded.
//
// Divisions: the interruptible system calls, wrapped for both POSIX files;
// parsing; starting programs; then the last division of platform.h, which
// goes on from the end of platform_posix.cpp.
#include "platform/command_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <vector>

#include "platform/platform.h"

// ---------------------------------------------------------------------------
// Interruptible system calls

int robust_openat(int dir, const char* name, int flags, mode_t mode) {
    int fd;
    do {
        fd = openat(dir, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int robust_open(const char* path, int flags, mode_t mode) { return robust_openat(AT_FDCWD, path, flags, mode); }

ssize_t robust_read(int fd, void* buf, size_t length) {
    ssize_t n;
    do {
        n = read(fd, buf, length);
    } while (n < 0 && errno == EINTR);
    return n;
}

int robust_fsync(int fd) {
    int result;
    do {
        result = fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result;
}

int robust_dup2(int from, int to) {
    int result;
    do {
        result = dup2(from, to);
    } while (result < 0 && errno == EINTR);
    return result;
}

pid_t robust_waitpid(pid_t pid, int* raw) {
    pid_t done;
    do {
        done = waitpid(pid, raw, 0);
    } while (done < 0 && errno == EINTR);
    return done;
}

void robust_nanosleep(struct timespec wait) {
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR && !posix_stop_flag) {
    }
}

bool robust_write_all(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Parsing

// Spaces and tabs separate words.
static bool is_blank(char c) { return c == ' ' || c == '\t'; }

// True where a redirection target ends: a blank, a pipe or the end.
static bool ends_target(char c) { return c == 0 || is_blank(c) || c == '|'; }

// Reads "2>nul" or "2>&1" at body + at; sets *mode and returns the length
// taken, or 0 when the text there is no redirection this interpreter knows.
static size_t read_redirection(const char* body, size_t at, CmdStderr* mode) {
    size_t i = at + 2;  // past "2>"
    while (is_blank(body[i])) ++i;
    if (strncasecmp(body + i, "nul", 3) == 0 && ends_target(body[i + 3])) {
        *mode = CMD_STDERR_NULL;
        return i + 3 - at;
    }
    if (body[i] == '&' && body[i + 1] == '1' && ends_target(body[i + 2])) {
        *mode = CMD_STDERR_TO_STDOUT;
        return i + 2 - at;
    }
    return 0;
}

// Makes command an empty one with the interpreter's error output.
static void start_command(ParsedCommand* command) {
    command->argc = 0;
    command->stderr_mode = CMD_STDERR_INHERIT;
}

// Copies the line of length characters (at most CMD_LINE_MAX) into body as
// the Windows interpreter reads it: a leading quote is dropped together with
// the last quote of the line, wherever it stands, and what follows it is
// kept. Returns the body's length.
static size_t drop_outer_quotes(const char* line, size_t length, char (&body)[CMD_LINE_MAX + 1]) {
    size_t body_length = 0;
    size_t skip = length;  // the index of the dropped last quote
    size_t from = 0;
    if (line[0] == '"') {
        from = 1;
        const char* last = strrchr(line + 1, '"');
        if (last) skip = static_cast<size_t>(last - line);
    }
    for (size_t i = from; i < length; ++i) {
        if (i != skip) body[body_length++] = line[i];
    }
    body[body_length] = 0;
    return body_length;
}

// Splits body, a line without its outer quotes, into the words and the
// interpreter's own syntax of parsed (whose command_count is 0 until the
// line is found good).
static CmdParse split_words(const char* body, size_t body_length, ParsedLine* parsed) {
    int current = 0;
    ParsedCommand* command = &parsed->commands[0];
    start_command(command);
    size_t out = 0;
    bool in_word = false;
    bool quoted = false;
    for (size_t i = 0; i < body_length; ++i) {
        char c = body[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else {
                parsed->text[out++] = c;
            }
            continue;
        }
        if (is_blank(c) || c == '|') {
            if (in_word) {
                parsed->text[out++] = 0;
                in_word = false;
            }
            if (c == '|') {
                if (current == 1 || command->argc == 0) return CMD_PARSE_SYNTAX;
                current = 1;
                command = &parsed->commands[1];
                start_command(command);
            }
            continue;
        }
        if (!in_word && c == '2' && body[i + 1] == '>') {
            size_t taken = read_redirection(body, i, &command->stderr_mode);
            if (taken == 0) return CMD_PARSE_SYNTAX;
            i += taken - 1;
            continue;
        }
        // Other redirections are not carried out; refusing them keeps a
        // line from running with a '>' or '<' taken as an argument.
        if (c == '>' || c == '<') return CMD_PARSE_SYNTAX;
        if (!in_word) {
            // Never reached for a line of CMD_LINE_MAX characters (every
            // word but the last takes two of them); it bounds arg_at.
            if (command->argc == CMD_ARG_MAX) return CMD_PARSE_TOO_LONG;
            command->arg_at[command->argc++] = static_cast<uint16_t>(out);
            in_word = true;
        }
        if (c == '"') {
            quoted = true;
        } else {
            parsed->text[out++] = c;
        }
    }
    if (in_word) parsed->text[out++] = 0;
    if (current == 1 && command->argc == 0) return CMD_PARSE_SYNTAX;
    parsed->command_count = (current == 0 && command->argc == 0) ? 0 : current + 1;
    return CMD_PARSE_OK;
}

CmdParse parse_command_line(const char* line, ParsedLine* parsed) {
    parsed->command_count = 0;
    size_t length = strlen(line);
    if (length > CMD_LINE_MAX) return CMD_PARSE_TOO_LONG;
    char body[CMD_LINE_MAX + 1];
    const size_t body_length = drop_outer_quotes(line, length, body);
    return split_words(body, body_length, parsed);
}

// ---------------------------------------------------------------------------
// Starting programs

// The status of a line that this interpreter refuses.
constexpr int STATUS_SYNTAX = 255;
// The status of a program that cannot be started.
constexpr int STATUS_NOT_STARTED = 127;

// One program, ready to start before the fork, so that the child only
// rearranges descriptors and calls execve.
struct Launch {
    char* argv[CMD_ARG_MAX + 1];
    char** envp;
    char program[PATH_MAX];
    bool found;
    char complaint[CMD_LINE_MAX + 128];
    size_t complaint_length;
};

// True for an executable regular file (directories have execute bits too).
static bool is_program_file(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// A word holding '/' is a path as it stands; a bare name is the first
// executable file of that name in a directory of PATH.
static bool find_program(const char* name, char* path, size_t cap) {
    if (strchr(name, '/')) return format_into_cap(path, cap, "%s", name) == 1;
    if (name[0] == 0) return false;
    const char* search = getenv("PATH");
    if (!search) search = "/usr/local/bin:/usr/bin:/bin";
    for (const char* entry = search;; ++entry) {
        const char* end = strchr(entry, ':');
        size_t entry_length = end ? static_cast<size_t>(end - entry) : strlen(entry);
        // An empty entry stands for the current directory.
        int fit = entry_length == 0
                      ? format_into_cap(path, cap, "./%s", name)
                      : format_into_cap(path, cap, "%.*s/%s", static_cast<int>(entry_length), entry, name);
        if (fit && is_program_file(path)) return true;
        if (!end) return false;
        entry = end;
    }
}

// The UTF-8 locales to try for the archive tool, nearest first.
static const char* const UTF8_LOCALES[] = {"C.UTF-8", "C.utf8", "en_US.UTF-8", "en_US.utf8"};
// Room for the locale setting in the archive tool's environment.
constexpr size_t LOCALE_SETTING_CAP = 32;

// The environment of the archive tool: the program's own, with LC_ALL set
// to the first UTF-8 locale the system has. The tool converts member names
// with its locale's character type, and in one that is not UTF-8 ("C", an
// unset LANG, a locale the system lacks) a name outside ASCII makes it fail
// on the whole archive. Made once; without any UTF-8 locale it is the
// program's own.
static char** archive_tool_environment() {
    static std::vector<char*> environment;
    static char setting[LOCALE_SETTING_CAP];
    if (!environment.empty()) return environment.data();
    // setlocale tells whether the system has a locale; the program's own
    // character type is put back at once.
    char own[LOCALE_SETTING_CAP] = "C";
    const char* current = setlocale(LC_CTYPE, nullptr);
    if (current != nullptr) format_into(own, "%s", current);
    for (const char* name : UTF8_LOCALES) {
        if (setlocale(LC_CTYPE, name) != nullptr) {
            format_into(setting, "LC_ALL=%s", name);
            break;
        }
    }
    setlocale(LC_CTYPE, own);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (setting[0] == 0 || strncmp(*entry, "LC_ALL=", 7) != 0) environment.push_back(*entry);
    }
    if (setting[0] != 0) environment.push_back(setting);
    environment.push_back(nullptr);
    return environment.data();
}

// Fills launch for command index of parsed: its argument vector, the
// program's path, and the complaint for when it cannot be started.
static void prepare_launch(ParsedLine* parsed, int index, Launch* launch) {
    const ParsedCommand* command = &parsed->commands[index];
    for (int i = 0; i < command->argc; ++i) launch->argv[i] = parsed->text + command->arg_at[i];
    launch->argv[command->argc] = nullptr;
    launch->found = find_program(launch->argv[0], launch->program, sizeof launch->program);
    launch->envp = strcmp(launch->argv[0], plat_tar_program()) == 0 ? archive_tool_environment() : environ;
    // A cut complaint still tells what happened, so a cut is let stand.
    format_into(launch->complaint,
                "'%s' is not recognized as an internal or external command, "
                "operable program or batch file.\n",
                launch->argv[0]);
    launch->complaint_length = strlen(launch->complaint);
}

// Puts descriptor from at to, left open across execve.
static void put_fd(int from, int to) {
    if (from == to) {
        fcntl(to, F_SETFD, 0);
        return;
    }
    robust_dup2(from, to);
}

// Ties the child to parent, the interpreter that forked it: the child gets
// SIGKILL the moment the interpreter ends, however it ends, and a child
// whose interpreter ended before the request took hold ends at once (its
// parent is another process by then). So no started program outlives the
// program, nor keeps writing into a work folder the next run deletes.
static void tie_to_parent(pid_t parent) {
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    if (getppid() != parent) _exit(STATUS_NOT_STARTED);
}

// The signal mask of the program before a start blocked the stop signals.
static sigset_t mask_before_start;

// Blocks the stop signals while a program is started: until it is on the
// list of started programs, a stop request could not end it, and until its
// execve the stop handler it inherits would catch the SIGTERM sent to it.
static void block_stop_signals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, &mask_before_start);
}

static void unblock_stop_signals() { pthread_sigmask(SIG_SETMASK, &mask_before_start, nullptr); }

// The child's side of a start: the stop signals it did not inherit ignored
// end it again, a SIGTERM already sent to it among them.
static void reset_stop_signals_in_child() {
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int number : signals) {
        struct sigaction old;
        if (sigaction(number, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) signal(number, SIG_DFL);
    }
    unblock_stop_signals();
}

// The child's side: the stop signals as the program had them, tied to its
// parent, standard input and output as given (-1 keeps the interpreter's),
// then the error output as the line says, then the program. A program that
// cannot be started complains on its error output as redirected, as the
// Windows interpreter does.
[[noreturn]] static void run_child(const Launch* launch, pid_t parent, int in_fd, int out_fd, CmdStderr mode) {
    reset_stop_signals_in_child();
    tie_to_parent(parent);
    if (plat_before_exec_hook) plat_before_exec_hook(launch->argv);
    if (in_fd >= 0) put_fd(in_fd, STDIN_FILENO);
    if (out_fd >= 0) put_fd(out_fd, STDOUT_FILENO);
    if (mode == CMD_STDERR_NULL) {
        int null_fd = robust_open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd < 0) _exit(STATUS_NOT_STARTED);
        put_fd(null_fd, STDERR_FILENO);
    } else if (mode == CMD_STDERR_TO_STDOUT) {
        put_fd(STDOUT_FILENO, STDERR_FILENO);
    }
    if (launch->found) execve(launch->program, launch->argv, launch->envp);
    robust_write_all(STDERR_FILENO, launch->complaint, launch->complaint_length);
    _exit(STATUS_NOT_STARTED);
}

// The status of a program from its wait status; a signal gives 128 + its
// number, as shells report it.
static int exit_code(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// The started programs, for a stop request. One line runs at a time, with at most two programs, besides one open
// stream; the slots hold 0 when free.
static volatile pid_t started_pids[8];

void started_program_add(pid_t pid) {
    for (volatile pid_t& slot : started_pids) {
        if (slot == 0) {
            slot = pid;
            break;
        }
    }
    if (posix_stop_flag) kill(pid, SIGTERM);
}

void started_program_remove(pid_t pid) {
    for (volatile pid_t& slot : started_pids) {
        if (slot == pid) slot = 0;
    }
}

void started_programs_signal() {
    for (volatile pid_t& slot : started_pids) {
        if (slot > 0) kill(slot, SIGTERM);
    }
}

void started_programs_end() {
    for (volatile pid_t& slot : started_pids) {
        const pid_t pid = slot;
        if (pid <= 0) continue;
        kill(pid, SIGTERM);
        int raw = 0;
        robust_waitpid(pid, &raw);
        slot = 0;
    }
}

// Waits for every program and returns the last one's status.
static int wait_programs(const pid_t* pids, int count) {
    int status = 0;
    for (int i = 0; i < count; ++i) {
        int raw = 0;
        pid_t done = robust_waitpid(pids[i], &raw);
        started_program_remove(pids[i]);
        status = done < 0 ? -1 : exit_code(raw);
    }
    return status;
}

// Starts the programs of parsed, the first one's output piped into the
// second; the last one writes to last_out (-1: the interpreter's standard
// output). Every pipe end is close-on-exec, so no program holds a stray
// write end that would keep a reader from its end of input. Returns how
// many were started into pids, or -1 (with those started waited for).
static int start_programs(ParsedLine* parsed, int last_out, pid_t* pids) {
    static Launch launches[2];  // large; one line runs at a time
    int count = parsed->command_count;
    for (int i = 0; i < count; ++i) prepare_launch(parsed, i, &launches[i]);
    int link[2] = {-1, -1};
    if (count == 2 && pipe2(link, O_CLOEXEC) != 0) return -1;
    int started = 0;
    const pid_t parent = getpid();
    for (; started < count; ++started) {
        int in_fd = started == 1 ? link[0] : -1;
        int out_fd = (started == 0 && count == 2) ? link[1] : last_out;
        block_stop_signals();
        pid_t pid = fork();
        if (pid == 0) run_child(&launches[started], parent, in_fd, out_fd, parsed->commands[started].stderr_mode);
        if (pid > 0) started_program_add(pid);
        unblock_stop_signals();
        if (pid < 0) break;
        pids[started] = pid;
    }
    if (link[0] >= 0) {
        close(link[0]);
        close(link[1]);
    }
    if (started < count) {
        wait_programs(pids, started);
        return -1;
    }
    return count;
}

// The interpreter's own complaint about a line it refuses.
static void complain_about_line(CmdParse result) {
    const char* text = result == CMD_PARSE_TOO_LONG ? "The command line is too long.\n"
                                                    : "The syntax of the command is incorrect.\n";
    robust_write_all(STDERR_FILENO, text, strlen(text));
}

// ---------------------------------------------------------------------------
// Command interpreter and outside programs

// Without a tick, the watched run only waits.
int plat_system(const char* line) { return plat_system_watched(line, nullptr, nullptr, 0); }

int plat_system_watched(const char* line, void (*tick)(void* context), void* context, unsigned interval_ms) {
    static ParsedLine parsed;
    CmdParse result = parse_command_line(line, &parsed);
    if (result != CMD_PARSE_OK) {
        complain_about_line(result);
        return STATUS_SYNTAX;
    }
    if (parsed.command_count == 0) return 0;
    pid_t pids[2];
    int count = start_programs(&parsed, -1, pids);
    if (count < 0) return -1;
    // WNOWAIT only looks: wait_programs collects the ended programs.
    while (tick) {
        siginfo_t info;
        info.si_pid = 0;
        int looked = waitid(P_PID, static_cast<id_t>(pids[count - 1]), &info, WEXITED | WNOHANG | WNOWAIT);
        if (looked != 0 && errno == EINTR) continue;
        if (looked != 0 || info.si_pid != 0) break;
        tick(context);
        plat_sleep_ms(interval_ms);
    }
    return wait_programs(pids, count);
}

// A stream from plat_popen and the programs behind it.
struct OpenPipe {
    FILE* stream;
    pid_t pids[2];
    int count;
    int status;  // the result when no program was started
};

static OpenPipe open_pipes[8];

FILE* plat_popen(const char* line) {
    OpenPipe* slot = nullptr;
    for (OpenPipe& candidate : open_pipes) {
        if (!candidate.stream) {
            slot = &candidate;
            break;
        }
    }
    if (!slot) return nullptr;

    static ParsedLine parsed;
    CmdParse result = parse_command_line(line, &parsed);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
    slot->count = 0;
    slot->status = 0;
    if (result != CMD_PARSE_OK) {
        // As with the Windows interpreter, the stream opens and yields
        // nothing; the complaint and the status tell the rest.
        complain_about_line(result);
        slot->status = STATUS_SYNTAX;
    } else if (parsed.command_count > 0) {
        slot->count = start_programs(&parsed, out[1], slot->pids);
        if (slot->count < 0) {
            close(out[0]);
            close(out[1]);
            return nullptr;
        }
    }
    close(out[1]);
    FILE* stream = fdopen(out[0], "r");
    if (!stream) {
        close(out[0]);
        wait_programs(slot->pids, slot->count);
        return nullptr;
    }
    slot->stream = stream;
    return stream;
}

int plat_pclose(FILE* pipe) {
    for (OpenPipe& slot : open_pipes) {
        if (slot.stream != pipe || !pipe) continue;
        // Closed first, so that a program still writing meets a closed pipe
        // and ends instead of waiting for a reader.
        fclose(pipe);
        slot.stream = nullptr;
        return slot.count > 0 ? wait_programs(slot.pids, slot.count) : slot.status;
    }
    return -1;
}

bool plat_not_started(int status) { return status == STATUS_NOT_STARTED; }

bool plat_command_safe(const char* text) { return strchr(text, '"') == nullptr; }

const char* plat_tar_program() { return plat_tar_program_hook ? plat_tar_program_hook : VMR_TAR_PROGRAM; }

void plat_prepare_tool_environment() { setenv("TZ", "UTC0", 0); }

bool plat_tar_installed(char* about, size_t cap) {
    const char* tool = plat_tar_program();
    if (access(tool, X_OK) == 0 && plat_is_file(tool)) return true;
    // A cut text still names the remedy's start; it is only shown.
    (void)format_into_cap(about, cap, "%s (install the package libarchive-tools)", tool);
    return false;
}
const char* plat_curl_program() { return plat_curl_program_hook ? plat_curl_program_hook : VMR_CURL_PROGRAM; }

bool plat_curl_installed(char* about, size_t cap) {
    const char* tool = plat_curl_program();
    if (access(tool, X_OK) == 0 && plat_is_file(tool)) return true;
    // A cut text still names the remedy's start; it is only shown.
    (void)format_into_cap(about, cap, "%s (install the package curl)", tool);
    return false;
}
const char* plat_where_bridge_line() { return "which -a adb 2>nul"; }
const char* plat_version_filter() { return "grep -F -e versionName -e versionCode"; }
const char* plat_clear_serial_command() { return "unset ANDROID_SERIAL"; }
