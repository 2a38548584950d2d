// vmr-data for the phone tests: the program itself, with each pause between
// two polls of the phone written to standard output as "[pause N]" instead
// of taken, so that a run of all 600 polls against the real bridge tool
// shows every pause in order and ends within seconds. Its clock advances by
// each pause and one millisecond more for the poll before it, so that the
// time left falls between whole seconds as on a real clock, and a slow
// machine does not end the wait early.

#include "driver/console.h"
#include "driver/setup.h"

static uint64_t clock_ms;

static void record_pause(unsigned milliseconds) {
    print_formatted("[pause %u]\n", milliseconds);
    clock_ms += milliseconds + 1;
}

static uint64_t read_clock() { return clock_ms; }

int main(int argc, char** argv) {
    plat_sleep_hook = record_pause;
    plat_monotonic_hook = read_clock;
    return run_setup(argc, argv);
}
