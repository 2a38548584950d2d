// The phone connection and the pulls of the game's files: waits for a
// connected, authorised phone, then pulls every package file of the game
// into <work>/apk and its current main OBB file into the work directory,
// and checks each copy against the size the phone gives for it.
// Text read from the phone goes into command lines and local paths only
// after the checks below. A query or a pull that fails because the bridge
// lost the phone stops the run with a message that says so, never with one
// that blames the game's files.
#include <stdio.h>
#include <string.h>

#include "driver/driver.h"
#include "filetree/filetree.h"
#include "phone/phone.h"
#include "phone/phone_link.h"

// Polls of the phone's state before the run gives up, the time after the
// first poll after which it gives up too (a poll that meets another
// program's server takes over a second), and the pause after each poll that
// does not find the phone.
static constexpr unsigned POLL_BUDGET = 600;
static constexpr unsigned WAIT_LIMIT_MINUTES = 10;
static constexpr uint64_t WAIT_LIMIT_MS = WAIT_LIMIT_MINUTES * 60 * 1000;
static constexpr unsigned POLL_PAUSE_MS = 1000;

// Capacity of the answers of the server start and the state query.
static constexpr size_t POLL_BUFFER_CAP = 4096;
// Capacity of the answer to a size query.
static constexpr size_t SIZE_ANSWER_CAP = 1024;
// Capacity of a remote path quoted for the phone's shell.
static constexpr size_t SHELL_QUOTED_CAP = 1024;

// The one buffer for the version query, the package list and the OBB folder
// listing, in turn; static because it is too big for the stack.
static char query_buffer[16384];

static const char AUTH_PROMPT[] = "Allow USB debugging: tap \"Allow\" on the phone's prompt.";
static const char CONNECT_PROMPT[] =
    "Connect the Android phone by USB and turn on USB debugging\n"
    "(Settings > About phone > tap Build number 7 times, then Developer options > USB debugging).\n"
    "Waiting for the phone...";
static const char SEVERAL_PROMPT[] =
    "More than one Android device is connected (another phone, an emulator or a wireless debugging connection).\n"
    "Unplug or close the others, or set ANDROID_SERIAL to this phone's serial number (\"adb devices\" lists them).";
static const char OTHER_SERVER_PROMPT[] =
    "Another program's Android Debug Bridge is running and holds the connection to the phone.\n"
    "Close that program (a phone manager, an emulator, Android developer tools), or end its adb process.";
static const char PERMISSION_PROMPT[] =
    "This computer has no permission to use the phone's USB connection.\n"
    "On Linux, add a udev rule for the phone (your system's Android udev rules), then plug the phone in again.";

PhoneState phone_state(const char* answer) {
    // An unauthorised phone's error text may begin with "device" too.
    if (strstr(answer, "unauthorized")) return PHONE_UNAUTHORIZED;
    if (strncmp(answer, "device", 6) == 0) return PHONE_READY;
    if (strstr(answer, "more than one device")) return PHONE_SEVERAL;
    if (strstr(answer, "insufficient permissions")) return PHONE_NO_PERMISSION;
    // A server of another version is killed by the client, which then
    // cannot start its own while the other program holds the port.
    if (strstr(answer, "cannot connect to daemon") || strstr(answer, "doesn't match this client") ||
        strstr(answer, "failed to start daemon")) {
        return PHONE_OTHER_SERVER;
    }
    return PHONE_ABSENT;
}

// Prints the prompt that asks the player to act on state.
static void show_prompt(PhoneState state) {
    switch (state) {
        case PHONE_UNAUTHORIZED:
            print_line(AUTH_PROMPT);
            break;
        case PHONE_SEVERAL:
            print_line(SEVERAL_PROMPT);
            break;
        case PHONE_NO_PERMISSION:
            print_line(PERMISSION_PROMPT);
            break;
        case PHONE_OTHER_SERVER:
            print_line(OTHER_SERVER_PROMPT);
            break;
        case PHONE_ABSENT:
        case PHONE_READY:
            print_line(CONNECT_PROMPT);
            break;
    }
}

void wait_for_phone() {
    char answer[POLL_BUFFER_CAP];
    if (plat_not_started(run_bridge("start-server 2>&1", answer, sizeof answer))) {
        fatal_stop("the bridge tool %s cannot be started: check the path given with --adb", setup_options.bridge_path);
    }

    // Each prompt is printed once, and again on every change back to it;
    // PHONE_READY stands for no prompt yet.
    PhoneState shown = PHONE_READY;
    unsigned polls_left = POLL_BUDGET;
    uint64_t first_poll = plat_monotonic_ms();
    for (;;) {
        run_bridge("get-state 2>&1", answer, sizeof answer);
        PhoneState state = phone_state(answer);
        if (state == PHONE_READY) {
            print_line("Phone connected.");
            return;
        }
        if (state != shown) show_prompt(state);
        shown = state;
        plat_sleep_ms(POLL_PAUSE_MS);
        uint64_t now = plat_monotonic_ms();
        if (--polls_left == 0 || (now > first_poll && now - first_poll >= WAIT_LIMIT_MS)) {
            fatal_stop("no phone found within %u minutes", WAIT_LIMIT_MINUTES);
        }
    }
}

bool phone_bridge_error(const char* text) {
    // The client's own lines: "error: device offline", "adb: error: failed
    // to get feature set: ...", "adb server version (40) doesn't match ...",
    // "* failed to start daemon". The phone's shell writes "ls: ...",
    // "/system/bin/sh: ..." or "Error: ..." instead.
    for (const char* line = text; *line;) {
        if (strncmp(line, "error:", 6) == 0 || strncmp(line, "adb: ", 5) == 0 || strncmp(line, "adb server ", 11) == 0 ||
            strncmp(line, "* ", 2) == 0) {
            return true;
        }
        line += strcspn(line, "\r\n");
        line += strspn(line, "\r\n");
    }
    return false;
}

// Stops the program for a phone that the bridge tool lost, with the cause
// that the tool's text (or a fresh state answer) names.
[[noreturn]] static void stop_phone_lost(const char* text) {
    switch (phone_state(text)) {
        case PHONE_SEVERAL:
            fatal_stop(
                "another Android device was connected during the copy: unplug it (or set ANDROID_SERIAL to the "
                "phone's serial number) and run again");
        case PHONE_OTHER_SERVER:
            fatal_stop(
                "another program's Android Debug Bridge took over the connection during the copy: close that "
                "program and run again");
        default:
            fatal_stop("the phone was disconnected during the copy: reconnect it and run again");
    }
}

// Stops the program when a query failed because the bridge tool lost the
// phone: a nonzero status with one of the tool's own error lines.
static void check_query(int status, const char* text) {
    if (status != 0 && phone_bridge_error(text)) stop_phone_lost(text);
}

// A phone that goes away while a shell command runs gives status 0 and no
// output, so an empty or unexpected answer is believed only while the
// phone is still there; otherwise the program stops.
static void require_phone_still_there() {
    char answer[POLL_BUFFER_CAP];
    run_bridge("get-state 2>&1", answer, sizeof answer);
    if (phone_state(answer) != PHONE_READY) stop_phone_lost(answer);
}

// True when text read from the phone may stand between double quotes in a
// command line on every platform: the percent sign, which only the Windows
// interpreter expands inside quotes, is refused on every build too, so that
// the same phone gets the same run on both.
static bool phone_text_safe(const char* text) { return plat_command_safe(text) && strchr(text, '%') == nullptr; }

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

// Reads the decimal number of length digits at text; false when it does not
// fit 64 bits.
static bool read_size(const char* text, size_t length, uint64_t* size) {
    uint64_t value = 0;
    for (size_t i = 0; i < length; i++) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *size = value;
    return true;
}

bool phone_size_from_stat(const char* answer, uint64_t* size) {
    size_t digits = strspn(answer, "0123456789");
    if (digits == 0 || answer[digits + strspn(answer + digits, "\r\n")] != 0) return false;
    return read_size(answer, digits, size);
}

bool phone_size_from_ls(const char* answer, uint64_t* size) {
    // "-rw-rw---- 1 u0_a123 ext_data_rw 209715200 2023-11-14 22:13 /sdcard/..."
    if (answer[0] != '-') return false;
    const char* word = answer;
    for (int i = 0; i < 4; i++) {
        word += strcspn(word, " \t\r\n");
        if (*word != ' ' && *word != '\t') return false;
        word += strspn(word, " \t");
    }
    size_t digits = strspn(word, "0123456789");
    if (digits == 0 || (word[digits] != ' ' && word[digits] != '\t')) return false;
    return read_size(word, digits, size);
}

// Quotes remote for the phone's shell: between single quotes, each single
// quote of its own written as '\''. Returns 1 when it fit.
static int shell_quote(char (&quoted)[SHELL_QUOTED_CAP], const char* remote) {
    size_t at = 0;
    quoted[at++] = '\'';
    for (const char* c = remote; *c; c++) {
        const char* piece = *c == '\'' ? "'\\''" : nullptr;
        size_t length = piece ? 4 : 1;
        if (at + length + 2 > sizeof quoted) return 0;
        if (piece) {
            memcpy(quoted + at, piece, length);
        } else {
            quoted[at] = *c;
        }
        at += length;
    }
    quoted[at++] = '\'';
    quoted[at] = 0;
    return 1;
}

// Asks the phone for the size of the file at remote: "stat -c %s", or what
// "ls -l" shows on a phone without stat. False when the phone cannot tell.
// Stops the program when the bridge tool lost the phone.
static bool phone_file_size(const char* remote, uint64_t* size) {
    char quoted[SHELL_QUOTED_CAP];
    char arguments[COMMAND_LINE_CAP];
    char answer[SIZE_ANSWER_CAP];
    if (!shell_quote(quoted, remote)) return false;
    // The one percent sign of the line stands alone, so the Windows
    // interpreter leaves it as it is.
    if (!format_command(arguments, "shell \"stat -c %%s %s\" 2>&1", quoted)) return false;
    check_query(run_bridge(arguments, answer, sizeof answer), answer);
    if (phone_size_from_stat(answer, size)) return true;
    if (!format_command(arguments, "shell \"ls -l %s\" 2>&1", quoted)) return false;
    check_query(run_bridge(arguments, answer, sizeof answer), answer);
    return phone_size_from_ls(answer, size);
}

// Stops the program unless the local copy of remote has the size that the
// phone gives for it; passes when the phone cannot tell. A pull may end
// with success and fewer bytes than the file holds.
static void check_copy_size(const char* remote, const char* local, const char* name) {
    uint64_t expected;
    if (!phone_file_size(remote, &expected)) return;
    uint64_t size = 0;
    if (!plat_plain_file_size(local, &size) || size != expected) {
        fatal_stop("the copy of %s from the phone is incomplete: reconnect the phone and run again", name);
    }
}

// Runs a pull command; a failed one stops the program, saying the phone is
// gone when it is.
static void pull_file(const char* command, const char* name) {
    if (run_command(command) == 0) return;
    require_phone_still_there();
    fatal_stop("could not copy %s from the phone", name);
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
    if (!phone_pull_command(command, setup_options.bridge_path, remote, target)) {
        fatal_stop("could not copy %s from the phone", base);
    }
    print_formatted("Copying %s ...\n", base);
    pull_file(command, base);
    check_copy_size(remote, target, base);
}

// "main." at its start, ".obb" in it, and a name that is safe in a command
// line and stays one level inside the work directory.
bool phone_obb_usable(const char* name) {
    return strncmp(name, "main.", 5) == 0 && strstr(name, ".obb") != nullptr && phone_text_safe(name) &&
           local_name_safe(name) && single_level(name);
}

// The digits of N in "main.<N>.<GAME_PACKAGE>.obb" without their leading
// zeros (one zero stays for 0), and their count; nullptr for a name of any
// other form.
static const char* main_obb_version(const char* name, size_t* length) {
    static const char SUFFIX[] = "." GAME_PACKAGE ".obb";
    if (strncmp(name, "main.", 5) != 0) return nullptr;
    const char* digits = name + 5;
    size_t count = strspn(digits, "0123456789");
    if (count == 0 || strcmp(digits + count, SUFFIX) != 0) return nullptr;
    while (count > 1 && *digits == '0') {
        digits++;
        count--;
    }
    *length = count;
    return digits;
}

bool main_obb_prefer(const char* name, const char* chosen) {
    if (chosen[0] == 0) return true;
    size_t name_length = 0;
    size_t chosen_length = 0;
    const char* version = main_obb_version(name, &name_length);
    const char* chosen_version = main_obb_version(chosen, &chosen_length);
    if (!version) return false;
    if (!chosen_version) return true;
    // Compared as decimal numbers of any length, so that a huge N from a
    // hostile listing cannot overflow.
    if (name_length != chosen_length) return name_length > chosen_length;
    return strncmp(version, chosen_version, name_length) > 0;
}

int phone_pull_command(char (&command)[COMMAND_LINE_CAP], const char* bridge, const char* remote, const char* local) {
    return format_command(command, "\"%s\" pull \"%s\" \"%s\"", bridge, remote, local);
}

int phone_obb_remote(char (&remote)[REMOTE_OBB_CAP], const char* name) {
    return format_into(remote, PHONE_OBB_FOLDER "%s", name);
}

const char* phone_package_remote(const char* line) {
    static const char MARK[] = "package:";
    const char* mark = strstr(line, MARK);
    return mark ? mark + sizeof MARK - 1 : nullptr;
}

// Prints the version of the game that the package service reports. True
// when it reports one: the service knows the game.
static bool show_game_version() {
    char query[COMMAND_LINE_CAP];
    query_buffer[0] = 0;
    if (format_command(query, "shell dumpsys package " GAME_PACKAGE " | %s", plat_version_filter())) {
        run_bridge(query, query_buffer, sizeof query_buffer);
    }
    if (query_buffer[0] == 0) return false;
    print_formatted("Installed game: %s", query_buffer);
    return true;
}

// Lists the game's package files into query_buffer. Stops the program when
// the phone is gone or lists none; known tells whether the package service
// knows the game, which is then installed for another user.
static void list_packages(bool known) {
    int status = run_bridge("shell pm path " GAME_PACKAGE " 2>&1", query_buffer, sizeof query_buffer);
    check_query(status, query_buffer);
    if (phone_package_remote(query_buffer)) return;
    require_phone_still_there();
    // The package service knows the game, but not for the main user.
    if (known) {
        fatal_stop(
            "Velmoran (" GAME_PACKAGE ") is installed in another user or work profile of this phone, "
            "not in the main one: install it in the main profile, start it once, and run again");
    }
    fatal_stop("Velmoran (" GAME_PACKAGE ") is not installed on this phone");
}

// Pulls every package file that the listing in query_buffer names into
// <work>/apk, which becomes apk_dir.
static void pull_packages() {
    format_path(setup_options.apk_dir, "%s" PLAT_SEP APK_DIR_NAME, work_dir);
    make_path(setup_options.apk_dir);
    require_command_safe(setup_options.bridge_path);
    char* cursor = query_buffer;
    while (char* line = phone_next_line(&cursor)) {
        if (const char* remote = phone_package_remote(line)) pull_package(remote);
    }
}

// Lists the game's OBB folder on the phone into query_buffer. Stops the
// program when the bridge tool lost the phone.
static void list_obb_folder() {
    int status = run_bridge("shell ls " PHONE_OBB_FOLDER " 2>&1", query_buffer, sizeof query_buffer);
    check_query(status, query_buffer);
}

// The current main OBB file of the listing in query_buffer, of those whose
// remote and local paths fit; "" when it lists none.
static const char* choose_obb() {
    const char* chosen = "";
    char* cursor = query_buffer;
    while (char* name = phone_next_line(&cursor)) {
        if (!phone_obb_usable(name)) continue;
        char remote[REMOTE_OBB_CAP];
        char local[PLAT_PATH_CAP];
        // A name too long for either path is passed over: a cut path would
        // name another file.
        if (!phone_obb_remote(remote, name) || !format_into(local, "%s" PLAT_SEP "%s", work_dir, name)) continue;
        if (main_obb_prefer(name, chosen)) chosen = name;
    }
    return chosen;
}

// Pulls the main OBB file called name into the work directory, where it
// becomes obb_file.
static void pull_obb(const char* name) {
    char remote[REMOTE_OBB_CAP];
    if (!phone_obb_remote(remote, name)) fatal_stop("the path is too long: %s", remote);
    format_path(setup_options.obb_file, "%s" PLAT_SEP "%s", work_dir, name);
    require_command_safe(setup_options.obb_file);
    char command[COMMAND_LINE_CAP];
    int fit = phone_pull_command(command, setup_options.bridge_path, remote, setup_options.obb_file);
    print_formatted("Copying %s (radio) ...\n", name);
    if (!fit) fatal_stop("could not copy %s from the phone", name);
    pull_file(command, name);
    check_copy_size(remote, setup_options.obb_file, name);
}

void pull_game_files() {
    list_packages(show_game_version());
    pull_packages();
    list_obb_folder();
    const char* chosen = choose_obb();
    // The phone's shell may have said nothing because the phone went away.
    if (chosen[0] == 0) {
        require_phone_still_there();
        return;
    }
    pull_obb(chosen);
}
