// The console writers, the fatal stop, and the settings of the run.
#include <stdlib.h>

#include "driver/driver.h"

SetupOptions setup_options;
char work_dir[PLAT_PATH_CAP];

static void print_out(const char* fmt, ...) PLAT_PRINTF(1, 2);
static void print_out(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    plat_vprint_out(fmt, args);
    va_end(args);
}

void print_line(const char* text) { print_out("%s\n", text); }

void print_formatted(const char* tmpl, ...) {
    va_list args;
    va_start(args, tmpl);
    plat_vprint_out(tmpl, args);
    va_end(args);
}

// The prompt is on the screen before the wait begins; the end of input ends
// the wait as a line does.
static void wait_for_enter() {
    print_out("\nPress Enter to close this window.");
    plat_read_char();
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
    print_out("\nERROR: ");
    va_list args;
    va_start(args, message);
    plat_vprint_out(message, args);
    va_end(args);
    print_out("\n");
    if (!setup_options.no_pause) wait_for_enter();
    exit(1);
}

bool window_waits_at_end() { return !setup_options.no_pause && plat_console_is_own(); }

int end_run(int status) {
    if (window_waits_at_end()) wait_for_enter();
    return status;
}
