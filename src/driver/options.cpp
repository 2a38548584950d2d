// The command line grammar.
#include <string.h>

#include "driver/setup.h"

const char USAGE_LONG[] = "usage: vmr-data --dest DIR [--apks DIR] [--obb FILE] [--adb PATH] [--no-pause]";
const char USAGE_SHORT[] = "usage: vmr-data --dest DIR [--apks DIR] [--obb FILE]";

ParseOutcome parse_options(int argc, char** argv, SetupOptions* options, const char** too_long) {
    memset(options, 0, sizeof *options);
    *too_long = nullptr;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        bool has_value = i + 1 < argc;
        int fit = 1;
        if (has_value && strcmp(arg, "--dest") == 0) {
            // Cut on purpose: the run refuses a destination this long anyway.
            format_into(options->dest_dir, "%s", argv[++i]);
        } else if (has_value && strcmp(arg, "--apks") == 0) {
            fit = format_into(options->apk_dir, "%s", argv[++i]);
        } else if (has_value && strcmp(arg, "--obb") == 0) {
            fit = format_into(options->obb_file, "%s", argv[++i]);
        } else if (has_value && strcmp(arg, "--adb") == 0) {
            fit = format_into(options->bridge_path, "%s", argv[++i]);
        } else if (strcmp(arg, "--no-pause") == 0) {
            options->no_pause = true;
        } else {
            return PARSE_USAGE_LONG;
        }
        if (!fit && *too_long == nullptr) *too_long = argv[i];
    }
    if (options->dest_dir[0] == 0) return PARSE_USAGE_SHORT;
    return *too_long ? PARSE_VALUE_TOO_LONG : PARSE_ACCEPTED;
}
