// Private to the package and bundle stages: what a failed extraction of
// named members with the system's archive tool means. A member that is
// absent from the archive fails an extraction too, and that is no fault; a
// member that is there but did not come out is.
#pragma once

#include <stddef.h>

// Runs list_line, which lists the same members with the archive tool, after
// their extraction from the archive called name failed. Returns false when
// the listing names none of them (they are absent, or the file is no
// archive at all). Stops the program naming name when the listing ends with
// status 0, since then every member is there. Otherwise returns true with
// the listing in listed: some of them are there.
bool list_after_failed_extraction(const char* list_line, const char* name, char* listed, size_t capacity);

// Stops the program: members of the archive called name did not come out
// whole (a damaged file, or a full disk).
[[noreturn]] void stop_unpack_failed(const char* name);
