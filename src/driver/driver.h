// The setup driver as the stages see it: the settings of the run, the
// console writers, the one fatal stop through which every failure ends the
// program, and the checked formatting of paths. The command line grammar and
// the run sequence are the driver's own (driver/setup.h).
#pragma once

#include <stddef.h>

#include "platform/platform.h"

// Capacity of the bridge tool's path, terminating zero included; the other
// paths of the settings have PLAT_PATH_CAP.
constexpr size_t SETUP_BRIDGE_CAP = 520;

// The parsed settings; one instance (setup_options) for the whole run.
struct SetupOptions {
    char dest_dir[PLAT_PATH_CAP];
    char apk_dir[PLAT_PATH_CAP];
    char obb_file[PLAT_PATH_CAP];
    char bridge_path[SETUP_BRIDGE_CAP];
    bool no_pause;
};

extern SetupOptions setup_options;

// The work directory, "<dest>/.setup-temp", filled once before the stages run.
extern char work_dir[PLAT_PATH_CAP];

// Writes text and a line feed.
void print_line(const char* text);
// Writes a printf template formatted with the arguments that follow it;
// adds no line feed.
void print_formatted(const char* tmpl, ...) PLAT_PRINTF(1, 2);

// Writes "\nERROR: ", the message (a printf template, formatted with the
// arguments that follow it) and a line feed; unless no_pause is set, prompts
// and waits for one character of input. Ends the process with exit status 1.
[[noreturn]] void fatal_stop(const char* message, ...) PLAT_PRINTF(1, 2);

// A stop request (Ctrl-C; plat_catch_stop) is acted on here: when one came,
// ends the outside programs still running, deletes the work directory and
// the radio stage's temporary file as set_stop_cleanup named them, writes
// "\nStopped. Run the same command again to finish the setup.\n" and ends
// the process with exit status 1, without a pause. Otherwise returns at
// once. Called wherever the program may have waited: after every outside
// program, in the radio copy, and first in fatal_stop.
void stop_if_requested();
// Names what a stop deletes: the work directory (kept as a pointer; nullptr
// while it is not yet the run's own) and the temporary file (copied;
// nullptr for none).
void set_stop_cleanup(const char* work, const char* part_file);

// True when every end of the run waits for Enter, not only a failure: the
// console is the program's own (its window closes with it) and no_pause is
// off.
bool window_waits_at_end();
// Returns status; first, when window_waits_at_end, prompts and waits for one
// character of input, as the fatal stop does.
int end_run(int status);

// Stops the program unless result is PLAT_FLUSHED: a file held open by
// another program, or the disk's refusal, named for the destination.
void require_flushed(PlatFlush result);

// Formats a path the program is about to act on into buf. A path that does
// not fit would name some other file, so the program stops instead with
// "the path is too long: %s" and the cut text.
template <size_t N>
void format_path(char (&buf)[N], const char* fmt, ...) PLAT_PRINTF(2, 3);

template <size_t N>
void format_path(char (&buf)[N], const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int fit = vformat_into_cap(buf, N, fmt, args);
    va_end(args);
    if (!fit) fatal_stop("the path is too long: %s", buf);
}
