// Private to the package and bundle stages: the checks that stand between
// the system's archive tool and what is installed. A member that is absent
// from an archive fails an extraction too, and that is no fault; a member
// that is there but did not come out whole, as a regular file or
// directory, is.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "phone/phone.h"

// Stops the program: members of the archive called name did not come out
// whole (a damaged file, or a full disk).
[[noreturn]] void stop_unpack_failed(const char* name);

// Stops the program, naming the tool and how to get it, unless the archive
// tool exists at its path.
void require_archive_tool();

// One line of the archive tool's verbose listing ("-t -v").
struct ListedMember {
    char type;             // the mode's first letter: '-' a file, 'd' a directory
    uint64_t size;         // UINT64_MAX where the line gives none (a device)
    char name[STREAM_LINE_CAP];  // without escapes and without a closing '/'
    const char* shown;     // the name as the line shows it (printable)
};
// Reads a line of the verbose listing into member. False when the line is
// not of that form.
bool parse_listed(const char* text, ListedMember* member);

// False when path is a zip file whose two records of some member (its
// local header and its central directory entry) disagree on its name, its
// method, its checksum or its sizes, or whose records cannot be read. A
// file without a zip end record (a tar file, say) gives true: the tool's
// own reading of it is all there is.
bool zip_records_agree(const char* path);
