// vmr-data for the end-to-end tests of flushes that fail: the program
// itself, with the flush hooks answering as VMR_FAIL_FLUSH says (a setting of
// the test's environment, read here only):
//   held           every flush of the unpacked files meets a file that
//                  another program holds
//   failed         every flush of the unpacked files fails
//   durable:NAME   the flush of each file system whose path ends in NAME
//                  fails (the destination's, or an installed folder's)
//   vanish         the unpacked assets are taken away just before they
//                  move, as another program might
//   syncfs         the flush of each file system inside the final flush
//                  fails (POSIX), after the file systems were told apart
#include <stdlib.h>
#include <string.h>

#include "driver/setup.h"
#include "filetree/filetree.h"
#include "platform/platform.h"

static const char* durable_failing = "";

static PlatFlush answer_held(const char*) { return PLAT_FLUSH_HELD; }
static PlatFlush answer_failed(const char*) { return PLAT_FLUSH_FAILED; }

// The flush comes right before the moves.
static PlatFlush take_assets_away(const char* unpack_dir) {
    char assets[PLAT_PATH_CAP];
    if (!format_into(assets, "%s" PLAT_SEP "assets", unpack_dir) || !remove_tree(assets)) return PLAT_FLUSH_FAILED;
    return PLAT_FLUSHED;
}

static bool fail_file_system_flush(const char*) { return false; }

static bool fail_durable_for(const char* path) {
    size_t length = strlen(path);
    size_t name = strlen(durable_failing);
    if (length >= name && strcmp(path + length - name, durable_failing) == 0) return false;
    return plat_is_dir(path);
}

int main(int argc, char** argv) {
    const char* mode = getenv("VMR_FAIL_FLUSH");
    if (mode != nullptr && strcmp(mode, "held") == 0) plat_flush_tree_hook = answer_held;
    if (mode != nullptr && strcmp(mode, "failed") == 0) plat_flush_tree_hook = answer_failed;
    if (mode != nullptr && strcmp(mode, "vanish") == 0) plat_flush_tree_hook = take_assets_away;
    if (mode != nullptr && strcmp(mode, "syncfs") == 0) plat_flush_file_system_hook = fail_file_system_flush;
    if (mode != nullptr && strncmp(mode, "durable:", 8) == 0) {
        durable_failing = mode + 8;
        plat_make_durable_hook = fail_durable_for;
    }
    return run_setup(argc, argv);
}
