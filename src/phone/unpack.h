// Private to the package and bundle stages: the runs of the system's
// archive tool and the checks that stand between it and what is installed.
// A member that is absent from an archive fails an extraction too, and that
// is no fault; a member that is there but did not come out whole, as a
// regular file or directory, is.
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

// Runs the archive tool's extraction of members (words for its command line,
// its patterns between double quotes) from archive into dir, with options
// (the tool's own words, "" for none). Returns the tool's exit status;
// nonzero when the line does not fit and is not run.
int extract_members(const char* archive, const char* dir, const char* options, const char* words);
// Runs the archive tool's verbose listing of members (as for
// extract_members; "" lists every member) of archive and hands each line of
// it to on_line, as stream_command does. Returns the tool's exit status;
// nonzero when the line does not fit and is not run.
int list_members(const char* archive, const char* words, void (*on_line)(const char* text, bool whole, void* context),
                 void* context);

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
// True when what came out at path is what the listing says of member: a
// directory for a directory, a regular file of its size for a file; false
// for any other type of member.
bool member_came_out(const ListedMember& member, const char* path);

// False when path is a zip file whose two records of some member (its
// local header and its central directory entry) disagree on its name, its
// method, its checksum or its sizes, or whose records cannot be read; the
// zip is found where readers find it, from its end record, also behind
// bytes in front of it. A file that begins as a zip file without an end
// record is damaged too. A file that begins as a tar file, or holds no zip
// end record and does not begin as a zip file, gives true: the tool's own
// reading of it is all there is.
bool zip_records_agree(const char* path);
// True when the file at path begins as a zip file does, with a member's
// local header.
bool starts_as_zip(const char* path);
