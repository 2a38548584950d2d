// The settings of the run as the stages see them: the parsed command line
// and the work directory. Every stage that reads a setting also writes and
// stops through the console, so the console service (driver/console.h)
// comes with this header; a file that reads no setting includes console.h
// alone. The command line grammar and the run sequence are the driver's own
// (driver/setup.h).
#pragma once

#include <stddef.h>

#include "driver/console.h"
#include "platform/platform.h"

// Capacity of the bridge tool's path, terminating zero included; the other
// paths of the settings have PLAT_PATH_CAP.
constexpr size_t SETUP_BRIDGE_CAP = 520;

// The most .apk files that --apks, given once for each, names as one set.
constexpr size_t SETUP_APK_FILES_MAX = 16;

// The parsed settings; one instance (setup_options) for the whole run.
struct SetupOptions {
    char dest_dir[PLAT_PATH_CAP];
    char apk_dir[PLAT_PATH_CAP];
    // Every value of --apks where it is given more than once (then each an
    // .apk file, apk_dir the first): the command line's own words.
    const char* apk_files[SETUP_APK_FILES_MAX];
    size_t apk_file_count;
    char obb_file[PLAT_PATH_CAP];
    char bridge_path[SETUP_BRIDGE_CAP];
    bool no_pause;
};

extern SetupOptions setup_options;

// The work directory, "<dest>/.setup-temp", filled once before the stages run.
extern char work_dir[PLAT_PATH_CAP];
