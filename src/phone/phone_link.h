// Private to the phone stage: the readers of the bridge tool's captured
// answers and the composers of what is made of them, kept apart so that
// they can be tested and fuzzed without a phone. Every text is one the
// phone controls; none of them prints or stops.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "phone/phone.h"

// What one answer of the state query says.
enum PhoneState {
    PHONE_UNAUTHORIZED,   // "unauthorized" anywhere in the text
    PHONE_READY,          // otherwise, a text that begins with "device"
    PHONE_SEVERAL,        // more than one device or emulator is connected
    PHONE_NO_PERMISSION,  // the system lets this user not use the USB device
    PHONE_OTHER_SERVER,   // the bridge server cannot be reached, or is another program's
    PHONE_ABSENT,         // anything else: no phone, offline, an error, nothing
};
PhoneState phone_state(const char* answer);

// True when text holds one of the bridge tool's own error lines (the phone
// is gone, or the server cannot be reached), as opposed to what the phone's
// shell printed.
bool phone_bridge_error(const char* text);

// The size in the phone's answer to "stat -c %s": digits and a line end,
// nothing else. False when the answer is anything else.
bool phone_size_from_stat(const char* answer, uint64_t* size);
// The size in the phone's answer to "ls -l" for a plain file: the fifth
// word of its first line, whose first word begins with '-'. False for
// anything else.
bool phone_size_from_ls(const char* answer, uint64_t* size);

// Cuts the text at *cursor at its first line end (carriage return or line
// feed) and moves *cursor past it; empty lines are skipped. Returns the
// line, or nullptr at the end of the text.
char* phone_next_line(char** cursor);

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

// Capacity of the remote path of an OBB file.
constexpr size_t REMOTE_OBB_CAP = 512;
// Composes the remote path of the OBB file called name, in the game's OBB
// folder on the phone. Returns 1 when it fit.
[[nodiscard]] int phone_obb_remote(char (&remote)[REMOTE_OBB_CAP], const char* name);

// Composes the command line that pulls remote into local with the bridge
// tool at bridge. Returns 1 when it fit; a cut line is left empty, as
// format_command leaves it.
[[nodiscard]] int phone_pull_command(char (&command)[COMMAND_LINE_CAP], const char* bridge, const char* remote,
                                     const char* local);
