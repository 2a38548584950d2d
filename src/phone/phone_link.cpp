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
// How long the phone may stay offline before the wait names it: a phone
// is offline for a moment while its connection is set up.
static constexpr uint64_t OFFLINE_GRACE_MS = 5000;

// Capacity of the answers of the server start and the state query.
static constexpr size_t POLL_BUFFER_CAP = 4096;
// Capacity of the answer to a size query, room for many lines of a linker's
// warnings before the number.
static constexpr size_t SIZE_ANSWER_CAP = 8192;
// Capacity of a remote path quoted for the phone's shell.
static constexpr size_t SHELL_QUOTED_CAP = 1024;
// Capacity of the version lines that the run shows.
static constexpr size_t SHOWN_VERSION_CAP = 4096;

// Capacity of the answers that the pulls read line by line: the version
// report, the package list and the OBB folder listing.
static constexpr size_t LISTING_CAP = 16384;

// The answer of one query of the phone, cut into lines in place by the step
// that reads it; the names taken from it point into text. pull_game_files
// owns the one listing, which holds the version report, the package list
// and the OBB folder listing in turn.
struct PhoneListing {
    char text[LISTING_CAP];
};

// The main OBB names of an OBB folder listing that can be pulled, pointers
// into its text, in the listing's order. A listing line is at least two
// characters, so names holds every name the text can.
struct ObbNames {
    const char* names[LISTING_CAP / 2];
    size_t count;
};

static const char AUTH_PROMPT[] = "Allow USB debugging: tap \"Allow\" on the phone's prompt.";
// On a console the last line of the connect prompt is the countdown's.
static const char CONNECT_PROMPT[] =
    "Connect the Android phone by USB and turn on USB debugging\n"
    "(Settings > About phone > tap Build number 7 times, then Developer options > USB debugging).";
static const char WAITING_LINE[] = "Waiting for the phone...";
static const char SEVERAL_PROMPT[] =
    "More than one Android device is connected (another phone, an emulator or a wireless debugging connection).\n"
    "Unplug or close the others, or set ANDROID_SERIAL to this phone's serial number (\"adb devices\" lists them).";
static const char OTHER_SERVER_PROMPT[] =
    "Another program's Android Debug Bridge is running and holds the connection to the phone.\n"
    "Close that program (a phone manager, an emulator, Android developer tools), or end its adb process.";
static const char GROUP_PROMPT[] =
    "This computer has no permission to use the phone's USB connection: your user\n"
    "is not in the group plugdev. Add yourself to the group with\n"
    "sudo usermod -aG plugdev $USER\n"
    "then log out and in again, and run the program again.";
// The rule line is one line, to be copied whole: without blanks, so that
// a console never breaks it.
static const char UDEV_PROMPT[] =
    "This computer has no permission to use the phone's USB connection: no udev rule\n"
    "gives it to you. Install your system's Android udev rules (on Debian and Ubuntu\n"
    "the package android-sdk-platform-tools-common), or add a rule: find the phone's\n"
    "vendor id with lsusb (the four characters after \"ID\", before the colon), put\n"
    "this line into /etc/udev/rules.d/51-android.rules with XXXX replaced by it:\n"
    "SUBSYSTEM==\"usb\",ATTR{idVendor}==\"XXXX\",MODE=\"0660\",GROUP=\"plugdev\",TAG+=\"uaccess\"\n"
    "Then run sudo udevadm control --reload-rules, and plug the phone in again.";
static const char RECOVERY_PROMPT[] =
    "The phone is in recovery mode, not started normally. Restart it: choose\n"
    "\"Reboot system now\" on its screen (the volume keys move, the power button\n"
    "chooses), then unlock it.";
static const char SIDELOAD_PROMPT[] =
    "The phone is in sideload mode: it waits for an update from a computer.\n"
    "Restart it: cancel the update on its screen, choose \"Reboot system now\",\n"
    "then unlock it.";
static const char RESCUE_PROMPT[] =
    "The phone is in rescue mode, not started normally. Restart it: choose\n"
    "\"Reboot system now\" (or \"Try again\") on its screen, then unlock it.";
static const char BOOTLOADER_PROMPT[] =
    "The phone is in bootloader (fastboot) mode, not started normally. Restart it:\n"
    "choose \"Start\" with the volume keys and press the power button, then unlock it.";
static const char STARTING_PROMPT[] = "The phone is still starting; waiting for it...";
static const char OFFLINE_PROMPT[] =
    "The phone is connected but does not answer: unlock it, or unplug it and plug it in again";

// Prints the prompt that asks the player to act on state; with the
// countdown on a console, the connect prompt leaves its last line to it.
static void show_prompt(PhoneState state, const char* detail, bool console) {
    switch (state) {
        case PHONE_UNAUTHORIZED:
            print_line(AUTH_PROMPT);
            break;
        case PHONE_SEVERAL:
            print_line(SEVERAL_PROMPT);
            break;
        case PHONE_NOT_IN_GROUP:
            print_line(GROUP_PROMPT);
            break;
        case PHONE_NO_UDEV_RULE:
            print_line(UDEV_PROMPT);
            break;
        case PHONE_OTHER_SERVER:
            print_line(OTHER_SERVER_PROMPT);
            break;
        case PHONE_WRONG_SERIAL:
            print_formatted(
                "ANDROID_SERIAL names the device %s, which is not connected.\n"
                "Connect that device, or clear the setting (%s)\n"
                "or set it to the phone's serial number (\"adb devices\" lists them),\n"
                "and run the program again.\n",
                detail, plat_clear_serial_command());
            break;
        case PHONE_RECOVERY:
            print_line(RECOVERY_PROMPT);
            break;
        case PHONE_SIDELOAD:
            print_line(SIDELOAD_PROMPT);
            break;
        case PHONE_RESCUE:
            print_line(RESCUE_PROMPT);
            break;
        case PHONE_BOOTLOADER:
            print_line(BOOTLOADER_PROMPT);
            break;
        case PHONE_OTHER_MODE:
            print_formatted(
                "The phone is in the state \"%s\", not started normally. Restart it (hold the\n"
                "power button and choose Restart), then unlock it.\n",
                detail);
            break;
        case PHONE_STARTING:
            print_line(STARTING_PROMPT);
            break;
        case PHONE_OFFLINE:
            print_line(OFFLINE_PROMPT);
            break;
        case PHONE_ABSENT:
        case PHONE_READY:
            print_line(CONNECT_PROMPT);
            if (!console) print_line(WAITING_LINE);
            break;
    }
}

// Stops the program at the end of the wait, with what the last poll saw.
[[noreturn]] static void stop_waiting(PhoneState state, const char* detail) {
    const char* mode = detail;
    switch (state) {
        case PHONE_UNAUTHORIZED:
            fatal_stop("the phone did not allow USB debugging within %u minutes: unlock it, tap \"Allow\" on its "
                       "prompt, and run again",
                       WAIT_LIMIT_MINUTES);
        case PHONE_SEVERAL:
            fatal_stop("more than one Android device stayed connected for %u minutes: unplug the others, or set "
                       "ANDROID_SERIAL to the phone's serial number, and run again",
                       WAIT_LIMIT_MINUTES);
        case PHONE_NOT_IN_GROUP:
            fatal_stop("no permission to use the phone's USB connection for %u minutes: add yourself to the group "
                       "plugdev (sudo usermod -aG plugdev $USER), log out and in again, and run again",
                       WAIT_LIMIT_MINUTES);
        case PHONE_NO_UDEV_RULE:
            fatal_stop("no permission to use the phone's USB connection for %u minutes: add a udev rule for the "
                       "phone, plug it in again, and run again",
                       WAIT_LIMIT_MINUTES);
        case PHONE_OTHER_SERVER:
            fatal_stop("another program's Android Debug Bridge held the connection for %u minutes: close that "
                       "program and run again",
                       WAIT_LIMIT_MINUTES);
        case PHONE_WRONG_SERIAL:
            fatal_stop("the device %s that ANDROID_SERIAL names was not found within %u minutes: connect it, or "
                       "clear ANDROID_SERIAL (%s), and run again",
                       detail, WAIT_LIMIT_MINUTES, plat_clear_serial_command());
        case PHONE_STARTING:
            fatal_stop("the phone did not finish starting within %u minutes: unlock it, wait for its home screen, "
                       "and run again",
                       WAIT_LIMIT_MINUTES);
        case PHONE_OFFLINE:
            fatal_stop("the phone was connected but did not answer for %u minutes: unlock it, unplug it and plug it "
                       "in again, or restart it, and run again",
                       WAIT_LIMIT_MINUTES);
        case PHONE_RECOVERY:
        case PHONE_SIDELOAD:
        case PHONE_RESCUE:
        case PHONE_BOOTLOADER:
            mode = phone_mode_word(state);
            [[fallthrough]];
        case PHONE_OTHER_MODE:
            fatal_stop("the phone stayed in %s mode for %u minutes: restart it normally, unlock it, and run again",
                       mode, WAIT_LIMIT_MINUTES);
        case PHONE_ABSENT:
        case PHONE_READY:
            break;
    }
    fatal_stop("no phone found within %u minutes", WAIT_LIMIT_MINUTES);
}

// The time left of the wait, shown on a console as a line under the prompt
// that is rewritten in place; pipes and files get none of it.
struct Countdown {
    bool console;
    bool showing;  // the line is on the screen, without its line end
    uint64_t shown_seconds;
    uint64_t shown_at;
};

// Shows left_ms as minutes and seconds, at most once a second.
static void show_countdown(Countdown* countdown, uint64_t left_ms, uint64_t now) {
    if (!countdown->console) return;
    uint64_t seconds = (left_ms + 999) / 1000;
    if (countdown->showing && (seconds == countdown->shown_seconds || now - countdown->shown_at < 1000)) return;
    // The space at the end covers the last character of a longer time.
    print_formatted("\rWaiting for the phone... %u:%u%u left ", static_cast<unsigned>(seconds / 60),
                    static_cast<unsigned>(seconds % 60 / 10), static_cast<unsigned>(seconds % 10));
    countdown->showing = true;
    countdown->shown_seconds = seconds;
    countdown->shown_at = now;
}

// Ends the countdown: its line is blanked, and what follows (the next
// prompt, "Phone connected.") is written over it, so that no stale time
// stays on the screen.
static void end_countdown(Countdown* countdown) {
    if (!countdown->showing) return;
    // As wide as the longest countdown line, "Waiting for the phone... 10:00 left ".
    print_formatted("\r                                     \r");
    countdown->showing = false;
}

// PHONE_READY once the phone's package service answers; PHONE_STARTING
// while it does not. Until then pm and dumpsys give texts that would make
// the game look missing. A phone lost since its state answer gives the state
// that the bridge tool's text names.
static PhoneState package_service_state() {
    char answer[POLL_BUFFER_CAP];
    int status = run_bridge("shell pm path " GAME_PACKAGE " 2>&1", answer, sizeof answer);
    if (phone_service_missing(answer)) return PHONE_STARTING;
    if (status != 0 && phone_bridge_error(answer)) {
        PhoneState state = phone_state(answer);
        return state == PHONE_READY ? PHONE_ABSENT : state;
    }
    return PHONE_READY;
}

// The state the wait shows for state, seen at now: an offline phone only
// once it has been offline for OFFLINE_GRACE_MS since *since (the first poll
// that saw it offline, UINT64_MAX while it is not), and the connect prompt
// before that.
static PhoneState lasting_state(PhoneState state, uint64_t now, uint64_t* since) {
    if (state != PHONE_OFFLINE) {
        *since = UINT64_MAX;
        return state;
    }
    if (*since == UINT64_MAX) *since = now;
    return now - *since >= OFFLINE_GRACE_MS ? PHONE_OFFLINE : PHONE_ABSENT;
}

void wait_for_phone() {
    char answer[POLL_BUFFER_CAP];
    if (plat_not_started(run_bridge("start-server 2>&1", answer, sizeof answer))) {
        fatal_stop("the bridge tool %s cannot be started: check the path given with --adb", setup_options.bridge_path);
    }

    // Each prompt is printed once, and again on every change back to it;
    // PHONE_READY stands for no prompt yet.
    PhoneState shown = PHONE_READY;
    char shown_detail[PHONE_DETAIL_CAP] = "";
    Countdown countdown = {plat_stdout_is_console(), false, 0, 0};
    unsigned polls_left = POLL_BUDGET;
    uint64_t first_poll = plat_monotonic_ms();
    uint64_t now = first_poll;
    uint64_t offline_since = UINT64_MAX;
    for (;;) {
        run_bridge("get-state 2>&1", answer, sizeof answer);
        PhoneState state = phone_state(answer);
        if (state == PHONE_READY) state = package_service_state();
        if (state == PHONE_READY) {
            end_countdown(&countdown);
            print_line("Phone connected.");
            return;
        }
        state = lasting_state(state, now, &offline_since);
        char detail[PHONE_DETAIL_CAP];
        phone_state_detail(answer, state, detail);
        if (state != shown || strcmp(detail, shown_detail) != 0) {
            end_countdown(&countdown);
            show_prompt(state, detail, countdown.console);
        }
        shown = state;
        memcpy(shown_detail, detail, sizeof detail);
        uint64_t elapsed = now > first_poll ? now - first_poll : 0;
        uint64_t left = elapsed < WAIT_LIMIT_MS ? WAIT_LIMIT_MS - elapsed : 0;
        if (left > uint64_t{polls_left} * POLL_PAUSE_MS) left = uint64_t{polls_left} * POLL_PAUSE_MS;
        show_countdown(&countdown, left, now);
        plat_sleep_ms(POLL_PAUSE_MS);
        now = plat_monotonic_ms();
        if (--polls_left == 0 || (now > first_poll && now - first_poll >= WAIT_LIMIT_MS)) {
            end_countdown(&countdown);
            stop_waiting(shown, shown_detail);
        }
    }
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

// The size queries, in the order they are tried, each with the reader of
// its answer: stat where the phone has it, ls -l, and, for a phone whose
// answers to both the readers cannot read, wc (which reads the whole file
// on the phone) and ls -ln (numbers in place of the owner's names).
enum SizeQuery { SIZE_STAT, SIZE_LS, SIZE_WC, SIZE_LS_NUMERIC, SIZE_QUERY_COUNT };

// Composes size query number query for the quoted path. Returns 1 when it fit.
static int format_size_query(char (&arguments)[COMMAND_LINE_CAP], int query, const char* quoted) {
    // The one percent sign of the stat line stands alone, so the Windows
    // interpreter leaves it as it is; the redirection of the wc line stands
    // between double quotes, for the phone's shell.
    switch (query) {
        case SIZE_STAT:
            return format_command(arguments, "shell \"stat -c %%s %s\" 2>&1", quoted);
        case SIZE_LS:
            return format_command(arguments, "shell \"ls -l %s\" 2>&1", quoted);
        case SIZE_WC:
            return format_command(arguments, "shell \"wc -c < %s\" 2>&1", quoted);
        default:
            return format_command(arguments, "shell \"ls -ln %s\" 2>&1", quoted);
    }
}

// Asks the phone for the size of the file at remote, by each query in turn
// until one answer can be read. False when the phone cannot tell. Stops the
// program when the bridge tool lost the phone.
static bool phone_file_size(const char* remote, uint64_t* size) {
    char quoted[SHELL_QUOTED_CAP];
    char answer[SIZE_ANSWER_CAP];
    if (!shell_quote(quoted, remote)) return false;
    for (int query = SIZE_STAT; query < SIZE_QUERY_COUNT; query++) {
        char arguments[COMMAND_LINE_CAP];
        if (!format_size_query(arguments, query, quoted)) return false;
        check_query(run_bridge(arguments, answer, sizeof answer), answer);
        // An answer that fills the buffer may be cut inside its number.
        if (strlen(answer) + 1 >= sizeof answer) continue;
        bool told = query == SIZE_STAT || query == SIZE_WC ? phone_size_from_stat(answer, size)
                                                            : phone_size_from_ls(answer, size);
        if (told) return true;
    }
    return false;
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

// Reads the package service's report on the game into listing: prints the
// version it gives and copies the version's code into code ("" without
// one). True when it reports anything: the service knows the game.
static bool read_game_report(PhoneListing* listing, char (&code)[VERSION_CODE_CAP]) {
    char query[COMMAND_LINE_CAP];
    listing->text[0] = 0;
    if (format_command(query, "shell dumpsys package " GAME_PACKAGE " | %s", plat_version_filter())) {
        run_bridge(query, listing->text, sizeof listing->text);
    }
    phone_version_code(listing->text, code);
    if (listing->text[0] == 0) return false;
    // The versionName lines, each with its own line end.
    char shown[SHOWN_VERSION_CAP] = "";
    size_t used = 0;
    char* cursor = listing->text;
    while (char* line = phone_next_line(&cursor)) {
        size_t length = strlen(line);
        // Only shown: lines that do not fit are left out.
        if (!strstr(line, "versionName") || used + length + 2 > sizeof shown) continue;
        memcpy(shown + used, line, length);
        used += length;
        shown[used++] = '\n';
        shown[used] = 0;
    }
    if (used > 0) print_formatted("Installed game: %s", shown);
    return true;
}

// Lists the game's package files into listing. Stops the program when the
// phone is gone or lists none; known tells whether the package service
// knows the game, which is then installed for another user.
static void list_packages(PhoneListing* listing, bool known) {
    int status = run_bridge("shell pm path " GAME_PACKAGE " 2>&1", listing->text, sizeof listing->text);
    check_query(status, listing->text);
    // The wait saw the service up: the phone has restarted since.
    if (phone_service_missing(listing->text)) stop_phone_lost("");
    if (phone_package_remote(listing->text)) return;
    require_phone_still_there();
    // The package service knows the game, but not for the main user.
    if (known) {
        fatal_stop(
            "Velmoran (" GAME_PACKAGE ") is installed in another user or work profile of this phone, "
            "not in the main one: install it in the main profile, start it once, and run again");
    }
    fatal_stop("Velmoran (" GAME_PACKAGE ") is not installed on this phone");
}

// Pulls every package file that the package list in listing names into
// <work>/apk, which becomes apk_dir.
static void pull_packages(PhoneListing* listing) {
    format_path(setup_options.apk_dir, "%s" PLAT_SEP APK_DIR_NAME, work_dir);
    make_path(setup_options.apk_dir);
    require_command_safe(setup_options.bridge_path);
    char* cursor = listing->text;
    while (char* line = phone_next_line(&cursor)) {
        if (const char* remote = phone_package_remote(line)) pull_package(remote);
    }
}

// Lists the game's OBB folder on the phone into listing. Stops the program
// when the bridge tool lost the phone.
static void list_obb_folder(PhoneListing* listing) {
    int status = run_bridge("shell ls " PHONE_OBB_FOLDER " 2>&1", listing->text, sizeof listing->text);
    check_query(status, listing->text);
}

// Puts the main OBB files of the OBB folder listing whose remote and local
// paths fit into obb. A shell on a terminal prints the names in columns,
// several to a line; a name holds no blank, so each word is one.
static void list_obb_names(PhoneListing* listing, ObbNames* obb) {
    obb->count = 0;
    char* cursor = listing->text;
    while (char* name = phone_next_word(&cursor)) {
        if (!phone_obb_usable(name)) continue;
        char remote[REMOTE_OBB_CAP];
        char local[PLAT_PATH_CAP];
        // A name too long for either path is passed over: a cut path would
        // name another file.
        if (!phone_obb_remote(remote, name) || !format_into(local, "%s" PLAT_SEP "%s", work_dir, name)) continue;
        obb->names[obb->count++] = name;
    }
}

// Takes the first of the names left in obb, by main_obb_prefer, out of it
// and returns it; obb must hold one at least.
static const char* take_first_obb(ObbNames* obb, const char* version_code) {
    size_t first = 0;
    for (size_t i = 1; i < obb->count; i++) {
        if (main_obb_prefer(obb->names[i], obb->names[first], version_code)) first = i;
    }
    const char* name = obb->names[first];
    // The names after it move up, so that the first seen of equals stays first.
    obb->count--;
    memmove(&obb->names[first], &obb->names[first + 1], (obb->count - first) * sizeof obb->names[0]);
    return name;
}

// Stops the program when the OBB folder could not be read, by what the
// shell said of it (seen): refused, or missing where the shared storage is
// missing too, as it is on a phone that has not been unlocked since it
// started. A folder that is missing in storage that is there holds no OBB.
static void require_readable_obb_folder(FolderAnswer seen, PhoneListing* listing) {
    if (seen == FOLDER_MISSING) {
        int status = run_bridge("shell ls " PHONE_STORAGE_FOLDER " 2>&1", listing->text, sizeof listing->text);
        check_query(status, listing->text);
        seen = phone_folder_answer(listing->text);
        if (seen == FOLDER_MISSING) fatal_stop("the phone's storage is locked: unlock the phone once and run again");
    }
    if (seen == FOLDER_DENIED) {
        fatal_stop("the phone does not let USB debugging read the game's OBB folder (%s: Permission denied): "
                   "unlock the phone and run again, or copy the main OBB file to this computer and give it with "
                   "--obb",
                   PHONE_OBB_FOLDER);
    }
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

void pull_game_files(bool (*obb_supported)(const char* path), void (*check_packages)(const char* apk_dir),
                     char (&obb_remote)[REMOTE_OBB_CAP]) {
    char version_code[VERSION_CODE_CAP];
    obb_remote[0] = 0;
    PhoneListing listing;
    list_packages(&listing, read_game_report(&listing, version_code));
    pull_packages(&listing);
    // The OBB's pull is the long one: none for packages that cannot be set up.
    check_packages(setup_options.apk_dir);
    list_obb_folder(&listing);
    FolderAnswer seen = phone_folder_answer(listing.text);
    ObbNames obb;
    list_obb_names(&listing, &obb);
    // The phone's shell may have said nothing because the phone went away.
    if (obb.count == 0) {
        require_phone_still_there();
        // An OBB file given on the command line stands in for the phone's.
        if (setup_options.obb_file[0] == 0) require_readable_obb_folder(seen, &listing);
        return;
    }
    // The installed version's OBB first; one that the radio stage could not
    // read (an update's download that never finished) gives way to the next.
    for (;;) {
        const char* name = take_first_obb(&obb, version_code);
        pull_obb(name);
        if (!phone_obb_remote(obb_remote, name)) fatal_stop("the path is too long: %s", obb_remote);
        if (obb.count == 0 || obb_supported(setup_options.obb_file)) return;
        print_formatted("Radio: %s is not a supported OBB; trying the next main OBB.\n", obb_remote);
        plat_delete_file(setup_options.obb_file);
    }
}
