// The console writers (wrapped between words on a console), the end of a
// run that was asked to stop, and the fatal stop. Every text goes through
// one core, write_out.
#include "driver/console.h"

#include <stdlib.h>

#include "driver/driver.h"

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
                if ((static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) word++;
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
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++*column;
        }
    }
    out[used] = 0;
    return used;
}

// Capacity of one formatted text for the console, and of its wrapped form
// (every blank may become a line feed, so no longer).
constexpr size_t CONSOLE_TEXT_CAP = 8192;

// Hands a finished text to the platform's writer.
static void emit(const char* fmt, ...) PLAT_PRINTF(1, 2);
static void emit(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    plat_vprint_out(fmt, args);
    va_end(args);
}

// Writes the formatted text: to a console wrapped at word boundaries, so
// that no word is split at the window's edge; to a pipe or file as it is.
static void write_out(const char* fmt, va_list args) {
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
    const int fit = vformat_into_cap(text, sizeof text, fmt, copy);
    va_end(copy);
    unsigned after = column;
    if (fit && wrap_for_console(text, &after, wrapped, sizeof wrapped) > 0) {
        column = after;
        emit("%s", wrapped);
        return;
    }
    // Too long to wrap: as it comes.
    plat_vprint_out(fmt, args);
}

void print_formatted(const char* tmpl, ...) {
    va_list args;
    va_start(args, tmpl);
    write_out(tmpl, args);
    va_end(args);
}

void print_line(const char* text) { print_formatted("%s\n", text); }

// The prompt is on the screen before the wait begins; the end of input ends
// the wait as a line does.
static void wait_for_enter() {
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

void stop_if_requested() {
    if (!plat_stop_requested()) return;
    plat_end_started_programs();
    if (stop_part_file[0] != 0) plat_delete_file(stop_part_file);
    if (stop_work_dir != nullptr) plat_remove_tree(stop_work_dir);
    // The program was told to stop: no pause, whoever owns the window.
    print_formatted("\nStopped. Run the same command again to finish the setup.\n");
    exit(1);
}

void fatal_stop(const char* message, ...) {
    // A failure that the stop request caused (a program it ended) is no
    // failure of its own.
    stop_if_requested();
    print_formatted("\nERROR: ");
    va_list args;
    va_start(args, message);
    write_out(message, args);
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
