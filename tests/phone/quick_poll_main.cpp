// vmr-data for the phone tests: the program itself, with each pause between
// two polls of the phone written to standard output as "[pause N]" instead
// of taken, so that a run of all 600 polls against the real bridge tool
// shows every pause in order and ends within seconds.

#include "driver/driver.h"
#include "driver/setup.h"

static void record_pause(unsigned milliseconds) { print_formatted("[pause %u]\n", milliseconds); }

int main(int argc, char** argv) {
    plat_sleep_hook = record_pause;
    return run_setup(argc, argv);
}
