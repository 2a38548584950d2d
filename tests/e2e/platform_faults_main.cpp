// vmr-data for the end-to-end tests of faults of the platform, through its
// hooks: the program itself, with the hooks that VMR_FAULT names set (a
// setting of the test's environment, read here only; several may be given,
// separated by commas):
//   nolock         the destination's file system keeps no locks
//   nochmod        every change of a mode fails as on a disk that keeps no
//                  modes (ENOSYS)
//   hold-exec      a started program whose arguments hold the text of
//                  VMR_FAULT_WORD stands still between its start and its own
//                  program, once it has made the folder VMR_FAULT_MARK
//                  (POSIX)
//   hold-copy      a copy to another disk stands still after its first
//                  piece, once it has made the folder VMR_FAULT_MARK
//   stop-at-flush  a stop request (SIGINT to the program) comes during the
//                  last flush (POSIX)
// Standing still is a pause without end: the test kills the program.
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "driver/setup.h"
#include "platform/platform.h"

static const char* fault_word = "";
static const char* fault_mark = "";

static bool always(const char*) { return true; }

// Only system calls: a forked child of a program with threads may call
// nothing else before its exec.
static void stand_still() {
    plat_make_dir(fault_mark);
    for (;;) plat_sleep_ms(1000);
}

static void hold_named_program(char* const* argv) {
    for (char* const* word = argv; *word != nullptr; ++word) {
        if (strstr(*word, fault_word) != nullptr) stand_still();
    }
}

static void hold_copy(const char*, uint64_t) { stand_still(); }

static bool stop_then_flush(const char* path) {
    raise(SIGINT);
    return plat_is_dir(path);
}

static bool named(const char* faults, const char* name) {
    const size_t length = strlen(name);
    for (const char* at = strstr(faults, name); at != nullptr; at = strstr(at + 1, name)) {
        if ((at == faults || at[-1] == ',') && (at[length] == 0 || at[length] == ',')) return true;
    }
    return false;
}

int main(int argc, char** argv) {
    const char* faults = getenv("VMR_FAULT");
    const char* word = getenv("VMR_FAULT_WORD");
    const char* mark = getenv("VMR_FAULT_MARK");
    if (word != nullptr) fault_word = word;
    if (mark != nullptr) fault_mark = mark;
    if (faults == nullptr) faults = "";
    if (named(faults, "nolock")) plat_lock_unsupported_hook = always;
    if (named(faults, "nochmod")) plat_mode_refused_hook = always;
    if (named(faults, "hold-exec")) plat_before_exec_hook = hold_named_program;
    if (named(faults, "hold-copy")) plat_copy_piece_hook = hold_copy;
    if (named(faults, "stop-at-flush")) plat_make_durable_hook = stop_then_flush;
    return run_setup(argc, argv);
}
