// The readers of the bridge tool's captured answers and the composers of
// what is made of them (phone_link.h): pure functions of the texts, which
// the phone controls, so that they can be tested and fuzzed without a
// phone. None of them prints, runs a command or stops.
#include <string.h>

#include "phone/phone.h"
#include "phone/phone_link.h"

// The state word of each mode, as the bridge tool gives it.
struct ModeWord {
    const char* word;
    PhoneState state;
};
static const ModeWord MODE_WORDS[] = {
    {"recovery", PHONE_RECOVERY},
    {"sideload", PHONE_SIDELOAD},
    {"rescue", PHONE_RESCUE},
    {"bootloader", PHONE_BOOTLOADER},
    // On the way to "device" or "unauthorized": no mode of the phone's.
    {"offline", PHONE_OFFLINE},
    {"connecting", PHONE_ABSENT},
    {"authorizing", PHONE_ABSENT},
};

// The length of the first line of answer when it is one lowercase word (a
// state word of the bridge tool's), else 0.
static size_t state_word_length(const char* answer) {
    size_t length = strspn(answer, "abcdefghijklmnopqrstuvwxyz");
    return answer[length] == 0 || answer[length] == '\r' || answer[length] == '\n' ? length : 0;
}

// Where the serial in "error: device '<serial>' not found" begins, and its
// length; nullptr when answer holds no such line.
static const char* missing_serial(const char* answer, size_t* length) {
    static const char OPEN[] = "device '";
    static const char CLOSE[] = "' not found";
    const char* open = strstr(answer, OPEN);
    if (!open) return nullptr;
    const char* serial = open + sizeof OPEN - 1;
    const char* close = strstr(serial, CLOSE);
    if (!close || memchr(serial, '\n', static_cast<size_t>(close - serial))) return nullptr;
    *length = static_cast<size_t>(close - serial);
    return serial;
}

PhoneState phone_state(const char* answer) {
    // An unauthorised phone's error text may begin with "device" too.
    if (strstr(answer, "unauthorized")) return PHONE_UNAUTHORIZED;
    if (strncmp(answer, "device", 6) == 0) return PHONE_READY;
    if (strstr(answer, "more than one device")) return PHONE_SEVERAL;
    // The client says why: "user X is not in the plugdev group", or "user in
    // plugdev group; are your udev rules wrong?", or "missing udev rules?".
    if (strstr(answer, "insufficient permissions")) {
        return strstr(answer, "not in the plugdev group") ? PHONE_NOT_IN_GROUP : PHONE_NO_UDEV_RULE;
    }
    // A server of another version is killed by the client, which then
    // cannot start its own while the other program holds the port.
    if (strstr(answer, "cannot connect to daemon") || strstr(answer, "doesn't match this client") ||
        strstr(answer, "failed to start daemon")) {
        return PHONE_OTHER_SERVER;
    }
    // The client's "error: device offline": the phone is connected but
    // does not answer, or its handshake is not done yet.
    if (strstr(answer, "device offline")) return PHONE_OFFLINE;
    size_t length = 0;
    if (missing_serial(answer, &length)) return PHONE_WRONG_SERIAL;
    length = state_word_length(answer);
    if (length == 0) return PHONE_ABSENT;
    for (const ModeWord& mode : MODE_WORDS) {
        if (strlen(mode.word) == length && strncmp(answer, mode.word, length) == 0) return mode.state;
    }
    return PHONE_OTHER_MODE;
}

void phone_state_detail(const char* answer, PhoneState state, char (&detail)[PHONE_DETAIL_CAP]) {
    size_t length = 0;
    const char* text = "";
    if (state == PHONE_WRONG_SERIAL) {
        text = missing_serial(answer, &length);
    } else if (state == PHONE_OTHER_MODE) {
        text = answer;
        length = state_word_length(answer);
    }
    // Only shown: a cut text still names the device.
    (void)format_into(detail, "%.*s", static_cast<int>(length < PHONE_DETAIL_CAP ? length : PHONE_DETAIL_CAP), text);
}

const char* phone_mode_word(PhoneState state) {
    for (const ModeWord& mode : MODE_WORDS) {
        if (mode.state == state && state != PHONE_ABSENT && state != PHONE_OFFLINE) return mode.word;
    }
    return "";
}

bool phone_service_missing(const char* answer) {
    // "cmd: Can't find service: package" (Android 7 and later), "Error:
    // Could not access the Package Manager.  Is the system running?"
    // (Android 5 and 6), "Failure calling service package: ..." (a service
    // that is going down or not yet up).
    return strstr(answer, "Can't find service") || strstr(answer, "Could not access the Package Manager") ||
           strstr(answer, "Failure calling service") || strstr(answer, "Is the system running");
}

void phone_version_code(const char* report, char (&code)[VERSION_CODE_CAP]) {
    static const char MARK[] = "versionCode=";
    code[0] = 0;
    const char* mark = strstr(report, MARK);
    if (!mark) return;
    const char* digits = mark + sizeof MARK - 1;
    size_t count = strspn(digits, "0123456789");
    if (count == 0 || count >= VERSION_CODE_CAP) return;
    memcpy(code, digits, count);
    code[count] = 0;
}

bool phone_bridge_error(const char* text) {
    // The client's own lines: "error: device offline", "adb: error: failed
    // to get feature set: ...", "adb server version (40) doesn't match ...",
    // "* failed to start daemon". The phone's shell writes "ls: ...",
    // "/system/bin/sh: ..." or "Error: ..." instead.
    for (const char* line = text; *line;) {
        if (strncmp(line, "error:", 6) == 0 || strncmp(line, "adb: ", 5) == 0 ||
            strncmp(line, "adb server ", 11) == 0 || strncmp(line, "* ", 2) == 0) {
            return true;
        }
        line += strcspn(line, "\r\n");
        line += strspn(line, "\r\n");
    }
    return false;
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

char* phone_next_word(char** cursor) {
    static const char SEPARATORS[] = " \t\r\n";
    char* word = *cursor;
    word += strspn(word, SEPARATORS);
    if (*word == 0) return nullptr;
    char* end = word + strcspn(word, SEPARATORS);
    *cursor = *end ? end + 1 : end;
    *end = 0;
    return word;
}

// True when the line of length characters at line ends with ending.
static bool line_ends_with(const char* line, size_t length, const char* ending) {
    size_t ending_length = strlen(ending);
    return length >= ending_length && memcmp(line + length - ending_length, ending, ending_length) == 0;
}

FolderAnswer phone_folder_answer(const char* answer) {
    // toybox and busybox: "ls: /sdcard/x/: Permission denied"; Android 5's
    // toolbox: "/sdcard/x/: No such file or directory".
    FolderAnswer seen = FOLDER_LISTED;
    for (const char* line = answer; *line;) {
        size_t length = strcspn(line, "\r\n");
        if (strncmp(line, "ls: ", 4) == 0 || line[0] == '/') {
            if (line_ends_with(line, length, ": Permission denied")) return FOLDER_DENIED;
            if (line_ends_with(line, length, ": No such file or directory")) seen = FOLDER_MISSING;
        }
        line += length;
        line += strspn(line, "\r\n");
    }
    return seen;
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

static const char BLANKS[] = " \t";

// True when the line of length characters at text is a number, with blanks
// around it; its digits at *digits, their count in *count.
static bool number_line(const char* text, size_t length, const char** digits, size_t* count) {
    size_t lead = strspn(text, BLANKS);
    if (lead >= length) return false;
    size_t run = strspn(text + lead, "0123456789");
    if (run == 0 || lead + run > length) return false;
    for (size_t i = lead + run; i < length; i++) {
        if (text[i] != ' ' && text[i] != '\t') return false;
    }
    *digits = text + lead;
    *count = run;
    return true;
}

bool phone_size_from_stat(const char* answer, uint64_t* size) {
    if (phone_bridge_error(answer)) return false;
    const char* digits = nullptr;
    size_t count = 0;
    for (const char* line = answer; *line;) {
        size_t length = strcspn(line, "\r\n");
        const char* line_digits;
        size_t line_count;
        if (number_line(line, length, &line_digits, &line_count)) {
            digits = line_digits;
            count = line_count;
        }
        line += length;
        line += strspn(line, "\r\n");
    }
    return digits != nullptr && read_size(digits, count, size);
}

// True when the word of length characters at word is a date as ls shows
// it: "YYYY-MM-DD", or the short English name of a month.
static bool date_word(const char* word, size_t length) {
    static const char MONTHS[][4] = {"jan", "feb", "mar", "apr", "may", "jun",
                                     "jul", "aug", "sep", "oct", "nov", "dec"};
    if (length == 10) {
        for (size_t i = 0; i < length; i++) {
            bool dash = i == 4 || i == 7;
            if (dash ? word[i] != '-' : (word[i] < '0' || word[i] > '9')) return false;
        }
        return true;
    }
    if (length != 3) return false;
    for (const char* month : MONTHS) {
        bool same = true;
        for (size_t i = 0; i < 3; i++) same = same && (word[i] | 0x20) == month[i];
        if (same) return true;
    }
    return false;
}

bool phone_size_from_ls(const char* answer, uint64_t* size) {
    // toybox:  "-rw-rw---- 1 u0_a123 ext_data_rw 209715200 2023-11-14 22:13 /sdcard/..."
    // toolbox: "-rw-r--r-- u0_a213 ext_data_rw 4219695 2024-03-02 18:44 /sdcard/..."
    // busybox: "-rw-rw----    1 root     sdcard_r   4219695 Mar  2 18:44 /sdcard/..."
    const char* line = answer;
    while (*line && *line != '-') {
        line += strcspn(line, "\r\n");
        line += strspn(line, "\r\n");
    }
    if (*line != '-') return false;
    const char* end = line + strcspn(line, "\r\n");
    const char* previous = nullptr;  // the word before, when it is a number
    size_t previous_length = 0;
    const char* word = line + strcspn(line, " \t\r\n");  // past the mode word
    while (word < end) {
        word += strspn(word, BLANKS);
        size_t length = strcspn(word, " \t\r\n");
        if (length == 0) break;
        if (previous && date_word(word, length)) return read_size(previous, previous_length, size);
        bool number = strspn(word, "0123456789") == length;
        previous = number ? word : nullptr;
        previous_length = length;
        word += length;
    }
    return false;
}

// "main." at its start, ".obb" in it, and a name that is safe in a command
// line and stays one level inside the work directory.
bool phone_obb_usable(const char* name) {
    return strncmp(name, "main.", 5) == 0 && strstr(name, ".obb") != nullptr && phone_text_safe(name) &&
           local_name_safe(name) && single_level(name);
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
