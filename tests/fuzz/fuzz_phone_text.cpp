// Fuzz target: the phone stage's readers of captured answers, on arbitrary
// text. The text is read as the state answer, as the package path list
// (walked line by line) and as the OBB folder listing (walked word by word,
// and read for the shell's refusal or a missing folder), as the stage does. Every
// name the readers let through is put into the pull command and the local
// path with the stage's own composers, and the command interpreter's
// parser must then find the bridge tool, "pull", the remote path and a local
// path that is one level inside its directory, with that name as its last
// level: text from the phone never leaves its quotes or its directory.
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "phone/phone.h"
#include "phone/phone_link.h"
#include "platform/command_posix.h"
#include "platform/platform.h"

namespace {

const char BRIDGE[] = "/opt/platform-tools/adb";
const char WORK_DIR[] = "/home/player/Velmoran/.setup-temp";
const char APK_DIR[] = "/home/player/Velmoran/.setup-temp/" APK_DIR_NAME;

// The capture buffer of the stage's listings.
char text[16384];
ParsedLine parsed;

// Checks the pull command of remote into local_dir/name.
void check_pull(const char* remote, const char* local_dir, const char* name) {
    char local[PLAT_PATH_CAP];
    char command[COMMAND_LINE_CAP];
    char wrapped[WRAPPED_LINE_CAP];
    // The stage passes over (or stops for) what does not fit.
    if (!format_into(local, "%s/%s", local_dir, name)) return;
    if (!phone_pull_command(command, BRIDGE, remote, local)) return;
    FUZZ_CHECK(format_into(wrapped, "\"%s\"", command), "a pull command that fits does not fit its wrapped form");

    FUZZ_CHECK(parse_command_line(wrapped, &parsed) == CMD_PARSE_OK, "a pull command does not parse");
    FUZZ_CHECK(parsed.command_count == 1 && parsed.commands[0].argc == 4, "a pull command is not four words");
    FUZZ_CHECK(parsed.commands[0].stderr_mode == CMD_STDERR_INHERIT, "a pull command redirects");
    FUZZ_CHECK(strcmp(parsed_word(&parsed, 0, 0), BRIDGE) == 0, "the pull command runs another program");
    FUZZ_CHECK(strcmp(parsed_word(&parsed, 0, 1), "pull") == 0, "the pull command is no pull");
    FUZZ_CHECK(strcmp(parsed_word(&parsed, 0, 2), remote) == 0, "the pull command names another remote path");
    const char* target = parsed_word(&parsed, 0, 3);
    const size_t dir_length = strlen(local_dir);
    FUZZ_CHECK(strncmp(target, local_dir, dir_length) == 0 && target[dir_length] == '/',
               "the local path leaves its directory");
    const char* last = target + dir_length + 1;
    FUZZ_CHECK(strcmp(last, name) == 0, "the local path's last level is not the name");
    FUZZ_CHECK(last[0] != 0 && strchr(last, '/') == nullptr && strcmp(last, ".") != 0 && strcmp(last, "..") != 0,
               "the local path is not one level inside its directory");
}

// Fills text with the input as a capture leaves it: NUL-terminated, at most
// capacity - 1 characters, ending at the first NUL.
void load(const uint8_t* data, size_t size, size_t capacity) {
    size_t n = size < capacity - 1 ? size : capacity - 1;
    memcpy(text, data, n);
    text[n] = 0;
}

// Every word must be a non-empty run of the text without a blank or a line
// end, each after the one before.
void check_word(const char* word, const char** after) {
    FUZZ_CHECK(word >= *after && word < text + sizeof text, "a word outside the text");
    FUZZ_CHECK(word[0] != 0 && strpbrk(word, " \t\r\n") == nullptr, "an empty word or one with a separator");
    *after = word + strlen(word);
}

// Every line must be a non-empty run of the text without a line end, each
// after the one before.
void check_line(const char* line, const char** after) {
    FUZZ_CHECK(line >= *after && line < text + sizeof text, "a line outside the text");
    FUZZ_CHECK(line[0] != 0 && strpbrk(line, "\r\n") == nullptr, "an empty line or one with a line end");
    *after = line + strlen(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    load(data, size, 4096);
    const PhoneState state = phone_state(text);
    FUZZ_CHECK(state != PHONE_READY || strncmp(text, "device", 6) == 0, "ready without \"device\" at the start");
    // The word "unauthorized" anywhere outranks every other answer, even
    // one that begins with "device"; without it, "device" at the start is a
    // ready phone whatever follows.
    const std::string answer(text);
    if (answer.find("unauthorized") == std::string::npos) {
        FUZZ_CHECK(state != PHONE_UNAUTHORIZED, "unauthorized without the word");
        FUZZ_CHECK(phone_state(("device" + answer).c_str()) == PHONE_READY, "\"device\" at the start is not ready");
        const size_t at = answer.empty() ? 0 : static_cast<unsigned char>(answer[0]) % (answer.size() + 1);
        const std::string told = answer.substr(0, at) + "unauthorized" + answer.substr(at);
        FUZZ_CHECK(phone_state(told.c_str()) == PHONE_UNAUTHORIZED, "\"unauthorized\" is outranked");
        FUZZ_CHECK(phone_state(("device" + told).c_str()) == PHONE_UNAUTHORIZED,
                   "\"unauthorized\" after \"device\" is outranked");
    }
    (void)phone_bridge_error(text);
    // A size is read only from an answer that holds its digits.
    uint64_t file_size = 0;
    if (phone_size_from_stat(text, &file_size)) {
        FUZZ_CHECK(!phone_bridge_error(text), "a stat size from an answer with the bridge tool's error");
        FUZZ_CHECK(strstr(text, std::to_string(file_size).c_str()) != nullptr,
                   "a stat size from an answer that does not hold its digits");
    }
    if (phone_size_from_ls(text, &file_size)) {
        FUZZ_CHECK(text[0] == '-' || strstr(text, "\n-") || strstr(text, "\r-"),
                   "an ls size from an answer without a line of a plain file");
        FUZZ_CHECK(strstr(text, std::to_string(file_size).c_str()) != nullptr,
                   "an ls size from an answer that does not hold its digits");
    }

    load(data, size, sizeof text);
    const char* after = text;
    char* cursor = text;
    while (char* line = phone_next_line(&cursor)) {
        check_line(line, &after);
        const char* remote = phone_package_remote(line);
        if (!remote) continue;
        FUZZ_CHECK(remote >= line + strlen("package:") && remote <= line + strlen(line) &&
                       strncmp(remote - strlen("package:"), "package:", strlen("package:")) == 0,
                   "a package path that does not follow its mark");
        const char* base = phone_base_name(remote);
        FUZZ_CHECK(base >= remote && base <= remote + strlen(remote) && strchr(base, '/') == nullptr,
                   "the base name is not the remote path's last level");
        if (phone_package_usable(remote, base)) check_pull(remote, APK_DIR, base);
    }

    load(data, size, sizeof text);
    const FolderAnswer folder = phone_folder_answer(text);
    FUZZ_CHECK(folder != FOLDER_DENIED || strstr(text, ": Permission denied"), "a refusal the text does not hold");
    FUZZ_CHECK(folder != FOLDER_MISSING || strstr(text, ": No such file or directory"),
               "a missing folder the text does not name");
    after = text;
    cursor = text;
    const char* chosen = "";
    while (char* name = phone_next_word(&cursor)) {
        check_word(name, &after);
        // Of two names at most one is preferred over the other, with a
        // version code and without.
        for (const char* code : {"", "1046"}) {
            FUZZ_CHECK(chosen[0] == 0 || !main_obb_prefer(name, chosen, code) || !main_obb_prefer(chosen, name, code),
                       "two main OBB names each preferred over the other");
        }
        if (main_obb_prefer(name, chosen, "1046")) chosen = name;
        if (!phone_obb_usable(name)) continue;
        char remote[REMOTE_OBB_CAP];
        if (!phone_obb_remote(remote, name)) continue;
        FUZZ_CHECK(strncmp(remote, PHONE_OBB_FOLDER, strlen(PHONE_OBB_FOLDER)) == 0 &&
                       strcmp(remote + strlen(PHONE_OBB_FOLDER), name) == 0,
                   "the remote OBB path is not the name in the game's OBB folder");
        check_pull(remote, WORK_DIR, name);
    }
    return 0;
}
