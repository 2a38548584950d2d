// The console service that every stage uses: the writers (wrapped between
// words on a console), the checked formatting of paths, the one fatal stop
// through which every failure ends the program, and the acting on a stop
// request. The run's settings are apart (driver/driver.h), though the stops
// read two of them: no_pause, and the destination that a failed flush names.
#pragma once

#include <stddef.h>

#include "platform/platform.h"

// Writes text and a line feed.
void print_line(const char* text);
// Writes a printf template formatted with the arguments that follow it;
// adds no line feed. On a console, a line never breaks inside a "%s"
// argument (a path is one word, whatever blanks it holds).
void print_formatted(const char* tmpl, ...) PLAT_PRINTF(1, 2);
// The same, never wrapped by the program (the console wraps it at its
// edge): a command line that the player copies as one line.
void print_unwrapped(const char* tmpl, ...) PLAT_PRINTF(1, 2);

// Writes "\nERROR: ", the message (a printf template, formatted with the
// arguments that follow it) and a line feed; unless no_pause is set, prompts
// and waits for one character of input. Ends the process with exit status 1.
[[noreturn]] void fatal_stop(const char* message, ...) PLAT_PRINTF(1, 2);

// Stops the program unless result is PLAT_FLUSHED: a file held open by
// another program, or the disk's refusal, named for the destination.
void require_flushed(PlatFlush result);

// A stop request (Ctrl-C; plat_catch_stop) is acted on here: when one came,
// ends the outside programs still running, deletes the work directory and
// the radio stage's temporary file as set_stop_cleanup named them, writes
// "\nStopped. Run the same command again to finish the setup.\n" and ends
// the process with exit status 1, without the pause for Enter (a window of
// its own shows the line a few seconds, or until Enter). Otherwise returns at
// once. Called wherever the program may have waited: after every outside
// program, in the radio copy, and first in fatal_stop.
void stop_if_requested();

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

// ---------------------------------------------------------------------------
// For the driver: the ends of a run, and the wrapping itself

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

// The console's width that the program's texts wrap within, so that an
// 80-column console window never splits a word at its edge.
constexpr unsigned CONSOLE_WIDTH = 79;
// True when c begins a character of a UTF-8 text (any byte but a
// continuation byte): the console gives each character one column.
inline bool starts_character(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}
// The characters of a UTF-8 text, as the console counts its width.
unsigned text_characters(const char* text);
// Copies text to out (cap bytes), turning a blank into a line feed where
// the word after it would pass CONSOLE_WIDTH (a run between double quotes
// is one word, and no blank in it breaks); *column is the cursor's column
// before (and after) the text, in characters, set back by a line feed or a
// carriage return. A word longer than a line stays whole. Returns the length
// written, or 0 when out is too small (then out and *column are unusable).
size_t wrap_for_console(const char* text, unsigned* column, char* out, size_t cap);
