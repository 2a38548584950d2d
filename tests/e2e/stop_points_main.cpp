// vmr-data for the end-to-end tests of stop requests at the radio stage: the
// program itself, with one hook set as VMR_STOP_POINT says (a setting of the
// test's environment, read here only):
//   slow-read       every read of the radio copy waits 100 ms first, as a
//                   slow disk does, so that a stop lands inside the copy
//   before-install  the flush of the music archive's temporary file, after
//                   the copy and before the install, is preceded by a
//                   SIGINT to the program itself, as a Ctrl-C then gives it
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "driver/setup.h"
#include "platform/platform.h"

static size_t read_slowly(void* buf, size_t size, FILE* file) {
    plat_read_hook = nullptr;
    plat_sleep_ms(100);
    const size_t got = plat_read(buf, size, file);
    plat_read_hook = read_slowly;
    return got;
}

static bool interrupt_then_flush(FILE* file) {
    raise(SIGINT);
    plat_flush_to_disk_hook = nullptr;
    const bool flushed = plat_flush_to_disk(file);
    plat_flush_to_disk_hook = interrupt_then_flush;
    return flushed;
}

int main(int argc, char** argv) {
    const char* point = getenv("VMR_STOP_POINT");
    if (point != nullptr && strcmp(point, "slow-read") == 0) plat_read_hook = read_slowly;
    if (point != nullptr && strcmp(point, "before-install") == 0) plat_flush_to_disk_hook = interrupt_then_flush;
    return run_setup(argc, argv);
}
