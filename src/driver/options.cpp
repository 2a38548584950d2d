// The command line grammar.
#include <string.h>

#include "driver/setup.h"

const char USAGE_LONG[] = "usage: vmr-data --dest DIR [--apks DIR] [--obb FILE] [--adb PATH] [--no-pause]";
const char USAGE_SHORT[] = "usage: vmr-data --dest DIR [--apks DIR] [--obb FILE]";

ParseOutcome parse_options(int argc, char** argv, SetupOptions* options) {
    memset(options, 0, sizeof *options);
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        bool has_value = i + 1 < argc;
        // A value longer than its field is cut without notice.
        if (has_value && strcmp(arg, "--dest") == 0) {
            format_into(options->dest_dir, "%s", argv[++i]);
        } else if (has_value && strcmp(arg, "--apks") == 0) {
            format_into(options->apk_dir, "%s", argv[++i]);
        } else if (has_value && strcmp(arg, "--obb") == 0) {
            format_into(options->obb_file, "%s", argv[++i]);
        } else if (has_value && strcmp(arg, "--adb") == 0) {
            format_into(options->bridge_path, "%s", argv[++i]);
        } else if (strcmp(arg, "--no-pause") == 0) {
            options->no_pause = true;
        } else {
            return PARSE_USAGE_LONG;
        }
    }
    return options->dest_dir[0] ? PARSE_ACCEPTED : PARSE_USAGE_SHORT;
}
