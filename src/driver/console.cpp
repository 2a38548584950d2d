// The console writers (wrapped between words on a console), the end of a
// run that was asked to stop, and the fatal stop. Every text goes through
// one core, write_out.
#include "driver/console.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "driver/driver.h"

unsigned text_characters(const char* text) {
    unsigned chars = 0;
    for (const char* c = text; *c != 0; c++) chars += starts_character(*c);
    return chars;
}

size_t wrap_for_console(const char* text, unsigned* column, char* out, size_t cap) {
    size_t used = 0;
    // Blanks between double quotes (a name in a command line that the
    // player may copy) never break, and a quoted run counts as one word.
    bool quoted = false;
    for (size_t i = 0; text[i] != 0; i++) {
        const char c = text[i];
        if (c == '"') quoted = !quoted;
        if (c == '\n' || c == '\r') quoted = false;
        if (c == ' ' && !quoted) {
            // The word after the blank, in characters (UTF-8 lead bytes).
            unsigned word = 0;
            bool in_word_quotes = false;
            for (size_t j = i + 1; text[j] != 0 && text[j] != '\n' && text[j] != '\r'; j++) {
                if (text[j] == '"') in_word_quotes = !in_word_quotes;
                if (text[j] == ' ' && !in_word_quotes) break;
                if (starts_character(text[j])) word++;
            }
            // A word longer than a whole line (a long path) stays as it
            // comes, and blanks before a line end (the ones that cover a
            // progress share) never break.
            if (word > 0 && *column > 0 && *column + 1 + word > CONSOLE_WIDTH && word <= CONSOLE_WIDTH) {
                if (used + 1 >= cap) return 0;
                out[used++] = '\n';
                *column = 0;
                continue;
            }
        }
        if (used + 1 >= cap) return 0;
        out[used++] = c;
        if (c == '\n' || c == '\r') {
            *column = 0;
        } else if (starts_character(c)) {
            ++*column;
        }
    }
    out[used] = 0;
    return used;
}

// Capacity of one formatted text for the console, and of its wrapped form
// (every blank may become a line feed, so no longer).
constexpr size_t CONSOLE_TEXT_CAP = 8192;

// Stands for a blank inside a formatted argument (a path, a name) while the
// text is wrapped, so that no line breaks inside it; written as a blank.
constexpr char KEPT_BLANK = '\x1f';

// Formats fmt into out (cap bytes) one conversion at a time, each "%s"
// argument with its blanks turned into KEPT_BLANK; false when it does not
// fit. Knows the conversions the program's texts use.
static bool format_keeping_arguments(char* out, size_t cap, const char* fmt, va_list args) {
    size_t used = 0;
    out[0] = 0;
    for (size_t i = 0; fmt[i] != 0;) {
        if (fmt[i] != '%') {
            if (used + 1 >= cap) return false;
            out[used++] = fmt[i++];
            out[used] = 0;
            continue;
        }
        // One conversion: flags, width, precision, length, letter.
        size_t end = i + 1;
        unsigned stars = 0;
        while (fmt[end] != 0 && strchr("-+ #0", fmt[end]) != nullptr) end++;
        while (fmt[end] == '*' || (fmt[end] >= '0' && fmt[end] <= '9') || fmt[end] == '.') {
            if (fmt[end] == '*') stars++;
            end++;
        }
        char length[3] = "";
        while (fmt[end] != 0 && strchr("hlzjt", fmt[end]) != nullptr && strlen(length) < 2) {
            length[strlen(length)] = fmt[end++];
        }
        const char letter = fmt[end];
        if (letter == 0) return false;
        end++;
        char spec[32];
        if (end - i >= sizeof spec) return false;
        memcpy(spec, fmt + i, end - i);
        spec[end - i] = 0;
        va_list here;
        va_copy(here, args);
        const int fit = vformat_into_cap(out + used, cap - used, spec, here);
        va_end(here);
        if (!fit) return false;
        // The same arguments, taken off the list.
        for (unsigned s = 0; s < stars; s++) (void)va_arg(args, int);
        const bool wide = strcmp(length, "l") == 0;
        const bool longer = strcmp(length, "ll") == 0 || strcmp(length, "j") == 0;
        const bool sized = strcmp(length, "z") == 0 || strcmp(length, "t") == 0;
        if (letter == 's') {
            for (char* c = out + used; *c != 0; c++) {
                if (*c == ' ') *c = KEPT_BLANK;
            }
            (void)va_arg(args, const char*);
        } else if (letter == 'p') {
            (void)va_arg(args, void*);
        } else if (strchr("fgeFGEaA", letter) != nullptr) {
            (void)va_arg(args, double);
        } else if (letter != '%') {
            if (longer) {
                (void)va_arg(args, long long);
            } else if (sized) {
                (void)va_arg(args, size_t);
            } else if (wide) {
                (void)va_arg(args, long);
            } else {
                (void)va_arg(args, int);
            }
        }
        used += strlen(out + used);
        i = end;
    }
    return true;
}

// Hands a finished text to the platform's writer.
static void emit(const char* fmt, ...) PLAT_PRINTF(1, 2);
static void emit(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    plat_vprint_out(fmt, args);
    va_end(args);
}

// How write_out treats a text.
enum WrapRule {
    WRAP_TEXT,           // wrapped at any blank
    WRAP_BUT_ARGUMENTS,  // wrapped, but never inside a "%s" argument
    WRAP_NEVER,          // as it comes (a command line to copy)
};

// Writes the formatted text: to a console wrapped at word boundaries, so
// that no word is split at the window's edge; to a pipe or file as it is.
static void write_out(WrapRule rule, const char* fmt, va_list args) {
    // The column the console's cursor stands in, after the last text.
    static unsigned column = 0;
    if (!plat_stdout_is_console()) {
        plat_vprint_out(fmt, args);
        return;
    }
    static char text[CONSOLE_TEXT_CAP];
    static char wrapped[CONSOLE_TEXT_CAP];
    va_list copy;
    va_copy(copy, args);
    const bool fit = rule == WRAP_BUT_ARGUMENTS ? format_keeping_arguments(text, sizeof text, fmt, copy)
                                                : vformat_into_cap(text, sizeof text, fmt, copy) != 0;
    va_end(copy);
    unsigned after = column;
    if (fit && rule == WRAP_NEVER) {
        // The console's column after the text, which it wraps at its edge.
        for (const char* c = text; *c != 0; c++) {
            if (*c == '\n' || *c == '\r') {
                after = 0;
            } else if (starts_character(*c)) {
                after = (after + 1) % (CONSOLE_WIDTH + 1);
            }
        }
        column = after;
        emit("%s", text);
        return;
    }
    if (fit && wrap_for_console(text, &after, wrapped, sizeof wrapped) > 0) {
        column = after;
        for (char* c = wrapped; *c != 0; c++) {
            if (*c == KEPT_BLANK) *c = ' ';
        }
        emit("%s", wrapped);
        return;
    }
    // Too long to wrap: as it comes.
    plat_vprint_out(fmt, args);
}

void print_formatted(const char* tmpl, ...) {
    va_list args;
    va_start(args, tmpl);
    write_out(WRAP_BUT_ARGUMENTS, tmpl, args);
    va_end(args);
}

// The text is the message itself, wrapped at any of its blanks.
static void write_text(WrapRule rule, const char* fmt, ...) PLAT_PRINTF(2, 3);
static void write_text(WrapRule rule, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    write_out(rule, fmt, args);
    va_end(args);
}

void print_line(const char* text) { write_text(WRAP_TEXT, "%s\n", text); }

void print_unwrapped(const char* tmpl, ...) {
    va_list args;
    va_start(args, tmpl);
    write_out(WRAP_NEVER, tmpl, args);
    va_end(args);
}

// The prompt is on the screen before the wait begins; the end of input ends
// the wait as a line does. Nothing of the run outlasts its work into the
// wait: the programs it started end, and the destination's lock goes, so
// that a second window may set up that destination while this one waits.
static void wait_for_enter() {
    plat_end_started_programs();
    plat_release_lock();
    print_formatted("\nPress Enter to close this window.");
    // A stop requested before the read began interrupts no read.
    if (!plat_stop_requested()) plat_read_char();
}

// What a stop request deletes: the work directory, once it is the run's own,
// and the radio stage's temporary file.
static const char* stop_work_dir = nullptr;
static char stop_part_file[PLAT_PATH_CAP];

void set_stop_cleanup(const char* work, const char* part_file) {
    stop_work_dir = work;
    // A cut name would be another file, which is never deleted.
    if (part_file == nullptr || !format_into(stop_part_file, "%s", part_file)) stop_part_file[0] = 0;
}

// How long a window of its own shows "Stopped." before it closes, unless
// Enter comes first.
constexpr unsigned STOPPED_SHOWN_MS = 5000;

void stop_if_requested() {
    if (!plat_stop_requested()) return;
    plat_end_started_programs();
    if (stop_part_file[0] != 0) plat_delete_file(stop_part_file);
    if (stop_work_dir != nullptr) plat_remove_tree(stop_work_dir);
    // The program was told to stop: no pause, whoever owns the window.
    print_formatted("\nStopped. Run the same command again to finish the setup.\n");
    // A window of its own would close before the line could be read.
    if (window_waits_at_end()) plat_wait_for_enter(STOPPED_SHOWN_MS);
    exit(1);
}

void fatal_stop(const char* message, ...) {
    // A failure that the stop request caused (a program it ended) is no
    // failure of its own.
    stop_if_requested();
    print_formatted("\nERROR: ");
    va_list args;
    va_start(args, message);
    write_out(WRAP_BUT_ARGUMENTS, message, args);
    va_end(args);
    print_formatted("\n");
    // A program started ahead of its turn (an APK's listing) has no more
    // use, and holds none of the player's files through the pause.
    plat_end_started_programs();
    if (!setup_options.no_pause) wait_for_enter();
    exit(1);
}

void require_flushed(PlatFlush result) {
    const char* dest_dir = setup_options.dest_dir;
    // Not the disk's fault: the game or an editor holds a file open.
    if (result == PLAT_FLUSH_HELD) {
        fatal_stop("close the game and every program that uses files in %s, then run again", dest_dir);
    }
    if (result != PLAT_FLUSHED) {
        fatal_stop("cannot write the game data to the disk in %s: the disk is full or failing", dest_dir);
    }
}

bool window_waits_at_end() { return !setup_options.no_pause && plat_console_is_own(); }

int end_run(int status) {
    if (window_waits_at_end()) wait_for_enter();
    return status;
}
