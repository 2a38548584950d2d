// Private to the phone stage: the readers of the bridge tool's captured
// answers and the composers of what is made of them (phone_answers.cpp),
// kept apart from the wait and the pulls (phone_link.cpp) so that they can
// be tested and fuzzed without a phone. Every text is one the phone
// controls; none of them prints or stops.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "phone/phone.h"

// What one answer of the state query says.
enum PhoneState {
    PHONE_UNAUTHORIZED,   // "unauthorized" anywhere in the text
    PHONE_READY,          // otherwise, a text that begins with "device"
    PHONE_SEVERAL,        // more than one device or emulator is connected
    PHONE_NOT_IN_GROUP,   // no permission for the USB device: the user is not in the group plugdev
    PHONE_NO_UDEV_RULE,   // no permission for the USB device for another cause (no udev rule)
    PHONE_OTHER_SERVER,   // the bridge server cannot be reached, or is another program's
    PHONE_WRONG_SERIAL,   // ANDROID_SERIAL names a device that is not connected
    PHONE_RECOVERY,       // the phone runs its recovery system
    PHONE_SIDELOAD,       // the recovery system waits for an update from the computer
    PHONE_RESCUE,         // the phone runs its rescue system
    PHONE_BOOTLOADER,     // the phone runs its bootloader
    PHONE_OTHER_MODE,     // another state word of the bridge tool's
    PHONE_STARTING,       // connected, with its package service not up yet (never from the state query)
    PHONE_OFFLINE,        // connected, but it does not answer the bridge: "device offline"
    PHONE_ABSENT,         // anything else: no phone, an error, nothing
};
PhoneState phone_state(const char* answer);

// Capacity of the detail of a state answer.
constexpr size_t PHONE_DETAIL_CAP = 128;
// The part of answer that its state's prompt names: the serial of
// PHONE_WRONG_SERIAL, the word of PHONE_OTHER_MODE; "" for every other
// state. A longer text is cut.
void phone_state_detail(const char* answer, PhoneState state, char (&detail)[PHONE_DETAIL_CAP]);

// The state word of a mode state (PHONE_RECOVERY, PHONE_SIDELOAD,
// PHONE_RESCUE, PHONE_BOOTLOADER) as the bridge tool gives it; "" for
// every other state.
const char* phone_mode_word(PhoneState state);

// True when an answer of pm or dumpsys says that the phone's package service
// cannot be reached: the phone is still starting.
bool phone_service_missing(const char* answer);

// The installed version's code in the package service's report: the digits
// after its first "versionCode=", into code; "" when there are none or too
// many.
void phone_version_code(const char* report, char (&code)[VERSION_CODE_CAP]);

// True when text holds one of the bridge tool's own error lines (the phone
// is gone, or the server cannot be reached), as opposed to what the phone's
// shell printed.
bool phone_bridge_error(const char* text);

// The size in the phone's answer to "stat -c %s" (or "wc -c <"): its last
// line that is a number, blanks around it allowed; lines before it (a
// linker's warnings) do not count. False when there is no such line, or the
// answer holds one of the bridge tool's own error lines.
bool phone_size_from_stat(const char* answer, uint64_t* size);
// The size in the phone's answer to "ls -l" (or "ls -ln") for a plain file:
// on its first line that begins with '-', the number just before the date
// ("YYYY-MM-DD" or a month's name), whatever columns come before. False for
// anything else.
bool phone_size_from_ls(const char* answer, uint64_t* size);

// Cuts the text at *cursor at its first line end (carriage return or line
// feed) and moves *cursor past it; empty lines are skipped. Returns the
// line, or nullptr at the end of the text.
char* phone_next_line(char** cursor);

// Cuts the text at *cursor at its first blank, tab or line end and moves
// *cursor past it; empty words are skipped. Returns the word, or nullptr at
// the end of the text. The names of an ls listing, which hold no blanks,
// one by one, whether the shell printed them a line each or in columns.
char* phone_next_word(char** cursor);

// What the phone's shell said of a folder that ls was asked to list: its
// refusal ("ls: <path>: Permission denied"), that there is no such folder
// ("... No such file or directory"), or neither (its names, or none). Only
// a line that begins with "ls: " or with '/' (the form of older shells)
// counts: no name of the folder begins with either.
enum FolderAnswer { FOLDER_LISTED, FOLDER_MISSING, FOLDER_DENIED };
FolderAnswer phone_folder_answer(const char* answer);

// The base name of a remote path: the part after its last '/', or the whole
// path when it holds none.
const char* phone_base_name(const char* remote);
// True when a package file's remote path and base name may go into the pull
// command and the local path.
bool phone_package_usable(const char* remote, const char* base);
// True when a line of the OBB folder listing names a main OBB file that may
// be pulled.
bool phone_obb_usable(const char* name);

// The remote path of a package file in a line of the package path list:
// the rest of the line after its first "package:", or nullptr for a line
// without one.
const char* phone_package_remote(const char* line);

// Composes the remote path of the OBB file called name, in the game's OBB
// folder on the phone. Returns 1 when it fit.
[[nodiscard]] int phone_obb_remote(char (&remote)[REMOTE_OBB_CAP], const char* name);

// Composes the command line that pulls remote into local with the bridge
// tool at bridge. Returns 1 when it fit; a cut line is left empty, as
// format_command leaves it.
[[nodiscard]] int phone_pull_command(char (&command)[COMMAND_LINE_CAP], const char* bridge, const char* remote,
                                     const char* local);
