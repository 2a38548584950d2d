// Locating and fetching the bridge tool: a copy in platform-tools beside the
// program, else the first one on the search path, else a fresh download of
// the platform-tools archive (its address is a setting of the build),
// unpacked beside the program so that later runs find it there.
#include <string.h>

#include "driver/driver.h"
#include "phone/phone.h"

// Capacity of the search-path answer.
static constexpr size_t WHERE_ANSWER_CAP = 1024;

// Downloads the platform-tools archive into the work directory and unpacks
// it into program_dir. Stops the program on failure.
static void download_bridge_tool(const char* program_dir) {
    // Without the download tool nothing can be downloaded; the command
    // interpreter's complaint about it would only read as a network fault.
    char about[PLAT_PATH_CAP + 64];
    if (!plat_curl_installed(about, sizeof about)) {
        fatal_stop("the download tool is missing: %s, or install adb and run again", about);
    }
    print_formatted("ADB (Android platform-tools) was not found. Downloading it from Google:\n  %s\n",
                    PLATFORM_TOOLS_URL);

    char archive[PLAT_PATH_CAP];
    format_path(archive, "%s" PLAT_SEP BRIDGE_DOWNLOAD_NAME, work_dir);
    require_command_safe(archive);
    require_command_safe(program_dir);

    char line[COMMAND_LINE_CAP];
    // The certificate check of the download tool stays on: what is unpacked
    // here is later run as the bridge tool. Its progress table stays off
    // the console; a failure is its one line of its own.
    if (!format_command(line, "%s -L --fail --silent --show-error -o \"%s\" %s", plat_curl_program(), archive,
                        PLATFORM_TOOLS_URL) ||
        run_command(line) != 0) {
        fatal_stop(
            "download failed: put the platform-tools folder (see README.txt) beside this program, in %s, or "
            "check the internet connection and run again",
            program_dir);
    }

    if (!format_command(line, "%s -xf \"%s\" -C \"%s\"", plat_tar_program(), archive, program_dir) ||
        run_command(line) != 0) {
        fatal_stop("could not unpack platform-tools");
    }

    plat_delete_file(archive);
    if (!plat_exists(setup_options.bridge_path)) fatal_stop("%s missing after download", PLAT_BRIDGE_NAME);
}

void find_bridge_tool() {
    char program_dir[PLAT_PATH_CAP];
    plat_program_path(program_dir, sizeof program_dir);
    char* last_sep = strrchr(program_dir, PLAT_SEP_CHAR);
    if (last_sep) *last_sep = 0;

    format_path(setup_options.bridge_path, "%s" PLAT_SEP "platform-tools" PLAT_SEP PLAT_BRIDGE_NAME,
                program_dir);
    if (plat_exists(setup_options.bridge_path)) return;

    char answer[WHERE_ANSWER_CAP];
    if (capture_command(plat_where_bridge_line(), answer, sizeof answer) == 0 && answer[0] != 0) {
        answer[strcspn(answer, "\r\n")] = 0;
        char found[SETUP_BRIDGE_CAP];
        // A cut path would name another program; such an answer is as
        // unusable as none, and the download follows.
        if (format_into(found, "%s", answer)) {
            format_path(setup_options.bridge_path, "%s", found);
            return;
        }
    }
    download_bridge_tool(program_dir);
}
