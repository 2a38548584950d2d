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

void fatal_stop(const char* message, ...) {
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
