// The driver's own declarations, included only inside src/driver: the
// command line grammar, its usage lines, and the run sequence that calls the
// stages in their fixed order.
#pragma once

#include <stddef.h>

#include "driver/driver.h"

// The longest destination for which every fixed path of the run fits its
// 260-byte buffer: the longest is the move of the libVendor_mpg123.so
// library out of <dest>/.setup-temp/unpacked/lib/arm64-v8a, 55 characters
// longer than the destination.
constexpr size_t DEST_DIR_MAX = 204;

enum ParseOutcome {
    PARSE_ACCEPTED,
    PARSE_USAGE_LONG,       // an argument that is no option of the grammar
    PARSE_USAGE_SHORT,      // no destination
    PARSE_VALUE_TOO_LONG,   // a well-formed command line with a value that does not fit its field
};

extern const char USAGE_LONG[];
extern const char USAGE_SHORT[];

// Fills *options (cleared first) from the arguments after argv[0]. An
// --apks, --obb or --adb value that does not fit its field (a cut path would
// name another file) gives PARSE_VALUE_TOO_LONG, with *too_long pointing at
// the first such argument; a usage error counts first. A --dest value is
// cut: the run refuses long destinations with a message of their own.
ParseOutcome parse_options(int argc, char** argv, SetupOptions* options, const char** too_long);

// The whole program: parses argv, runs every stage, returns the exit status
// (0 or 2; every other ending goes through fatal_stop).
int run_setup(int argc, char** argv);
