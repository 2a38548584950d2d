// The phone connection and the pulls of the game's files: waits for a
// connected, authorised phone, then pulls every package file of the game
// into <work>/apk and its first main OBB file into the work directory.
// Text read from the phone goes into command lines and local paths only
// after the checks below.
#include <string.h>

#include "driver/driver.h"
#include "filetree/filetree.h"
#include "phone/phone.h"
#include "phone/phone_link.h"

// Polls of the phone's state before the run gives up, and the pause after
// each poll that does not find the phone.
static constexpr unsigned POLL_BUDGET = 600;
static constexpr unsigned POLL_PAUSE_MS = 1000;

// Capacity of the answers of the server start and the state query.
static constexpr size_t POLL_BUFFER_CAP = 4096;
// Capacity of the remote OBB path.
static constexpr size_t REMOTE_OBB_CAP = 512;

// The one buffer for the version query, the package list and the OBB folder
// listing, in turn; static because it is too big for the stack.
static char query_buffer[16384];

static const char AUTH_PROMPT[] = "Allow USB debugging: tap \"Allow\" on the phone's prompt.";
static const char CONNECT_PROMPT[] =
    "Connect the Android phone by USB and turn on USB debugging\n"
    "(Settings > About phone > tap Build number 7 times, then Developer options > USB debugging).\n"
    "Waiting for the phone...";

// Which prompt the console shows last.
enum PromptState { PROMPT_NONE, PROMPT_AUTH, PROMPT_CONNECT };

PhoneState phone_state(const char* answer) {
    // An unauthorised phone's error text may begin with "device" too.
    if (strstr(answer, "unauthorized")) return PHONE_UNAUTHORIZED;
    return strncmp(answer, "device", 6) == 0 ? PHONE_READY : PHONE_ABSENT;
}

void wait_for_phone() {
    char answer[POLL_BUFFER_CAP];
    run_bridge("start-server 2>&1", answer, sizeof answer);

    PromptState prompt = PROMPT_NONE;
    unsigned polls_left = POLL_BUDGET;
    for (;;) {
        run_bridge("get-state 2>&1", answer, sizeof answer);
        PhoneState state = phone_state(answer);
        if (state == PHONE_UNAUTHORIZED) {
            if (prompt != PROMPT_AUTH) print_line(AUTH_PROMPT);
            prompt = PROMPT_AUTH;
        } else if (state == PHONE_READY) {
            print_line("Phone connected.");
            return;
        } else {
            if (prompt != PROMPT_CONNECT) print_line(CONNECT_PROMPT);
            prompt = PROMPT_CONNECT;
        }
        plat_sleep_ms(POLL_PAUSE_MS);
        if (--polls_left == 0) fatal_stop("no phone found within 10 minutes");
    }
}

// True when text read from the phone may stand between double quotes in a
// command line on every platform: a double quote would end the quoted run,
// and the Windows interpreter expands percent signs even inside quotes.
static bool phone_text_safe(const char* text) { return strpbrk(text, "\"%") == nullptr; }

// True when a name read from the phone may become the last component of a
// local path: no drive or stream colon, no backslash, not a directory
// reference. An empty name (a remote path that ends in '/') would make the
// pull copy a whole remote directory into the local one.
static bool local_name_safe(const char* name) {
    return name[0] != 0 && strpbrk(name, "\\:") == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// True when name holds no character that separates path levels here, so
// that it cannot climb out of the directory it is put in.
static bool single_level(const char* name) {
    for (const char* c = name; *c; c++) {
        if (plat_is_separator(*c)) return false;
    }
    return true;
}

// The caller walks the lines in place.
char* phone_next_line(char** cursor) {
    char* line = *cursor;
    line += strspn(line, "\r\n");
    if (*line == 0) return nullptr;
    char* end = line + strcspn(line, "\r\n");
    *cursor = *end ? end + 1 : end;
    *end = 0;
    return line;
}

const char* phone_base_name(const char* remote) {
    const char* slash = strrchr(remote, '/');
    return slash ? slash + 1 : remote;
}

bool phone_package_usable(const char* remote, const char* base) {
    return phone_text_safe(remote) && local_name_safe(base);
}

// Pulls one package file named by the rest of a "package:" line.
static void pull_package(const char* remote) {
    const char* base = phone_base_name(remote);
    if (!phone_package_usable(remote, base)) {
        fatal_stop("could not copy %s from the phone", base);
    }
    char target[PLAT_PATH_CAP];
    // A cut target would name another file than the package's.
    if (!format_into(target, "%s" PLAT_SEP "%s", setup_options.apk_dir, base)) {
        fatal_stop("could not copy %s from the phone", base);
    }
    require_command_safe(target);
    char command[COMMAND_LINE_CAP];
    // A long remote path can outgrow the line.
    if (!format_command(command, "\"%s\" pull \"%s\" \"%s\"", setup_options.bridge_path, remote, target)) {
        fatal_stop("could not copy %s from the phone", base);
    }
    print_formatted("Copying %s ...\n", base);
    if (run_command(command) != 0) fatal_stop("could not copy %s from the phone", base);
}

// "main." at its start, ".obb" in it, and a name that is safe in a command
// line and stays one level inside the work directory.
bool phone_obb_usable(const char* name) {
    return strncmp(name, "main.", 5) == 0 && strstr(name, ".obb") != nullptr && phone_text_safe(name) &&
           local_name_safe(name) && single_level(name);
}

void pull_game_files() {
    char query[COMMAND_LINE_CAP];
    query_buffer[0] = 0;
    if (format_command(query, "shell dumpsys package com.quillhaven.velmoran | %s", plat_version_filter())) {
        run_bridge(query, query_buffer, sizeof query_buffer);
    }
    if (query_buffer[0] != 0) print_formatted("Installed game: %s", query_buffer);

    run_bridge("shell pm path com.quillhaven.velmoran", query_buffer, sizeof query_buffer);
    if (!strstr(query_buffer, "package:")) {
        fatal_stop("Velmoran (com.quillhaven.velmoran) is not installed on this phone");
    }

    format_path(setup_options.apk_dir, "%s" PLAT_SEP "apk", work_dir);
    make_path(setup_options.apk_dir);
    require_command_safe(setup_options.bridge_path);

    char* cursor = query_buffer;
    while (char* line = phone_next_line(&cursor)) {
        char* mark = strstr(line, "package:");
        if (mark) pull_package(mark + strlen("package:"));
    }

    run_bridge("shell ls /sdcard/Android/obb/com.quillhaven.velmoran/ 2>&1", query_buffer, sizeof query_buffer);
    cursor = query_buffer;
    while (char* name = phone_next_line(&cursor)) {
        if (!phone_obb_usable(name)) continue;
        char remote[REMOTE_OBB_CAP];
        char local[PLAT_PATH_CAP];
        // A name too long for either path is passed over: a cut path would
        // name another file.
        if (!format_into(remote, "/sdcard/Android/obb/com.quillhaven.velmoran/%s", name) ||
            !format_into(local, "%s" PLAT_SEP "%s", work_dir, name)) {
            continue;
        }
        require_command_safe(local);
        format_path(setup_options.obb_file, "%s", local);
        char command[COMMAND_LINE_CAP];
        int fit = format_command(command, "\"%s\" pull \"%s\" \"%s\"", setup_options.bridge_path, remote, local);
        print_formatted("Copying %s (radio) ...\n", name);
        if (!fit || run_command(command) != 0) setup_options.obb_file[0] = 0;
        return;
    }
}
