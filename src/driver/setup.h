// The driver's own declarations, which no stage includes: the command line
// grammar, its usage lines, and the run sequence that calls the stages in
// their fixed order. The program's entry points (the test builds' too) and
// the driver's tests include it.
#pragma once

#include <stddef.h>

#include "driver/driver.h"
#include "driver/layout.h"
#include "phone/packages/packages.h"

// The work directory's place below the destination.
#define WORK_DIR_SUFFIX PLAT_SEP ".setup-temp"

// The file in the destination that a run holds locked from before it
// touches the work directory to its end, so that one run at a time works
// there. It stays, empty, and is no part of the installed data.
#define LOCK_FILE_SUFFIX PLAT_SEP ".setup-lock"

// The longest destination for which every fixed path of the run fits a
// PLAT_PATH_CAP buffer.
constexpr size_t DEST_DIR_MAX = 203;

// The texts that the stages append to the destination for a fixed path:
// the lock file, the work directory, the bridge tool's download, the APK folder, the
// folder of a bundle taken out of a zip, the
// libraries extracted into the unpack folder, the launcher icon of the
// densest standard icon folder (the longest of all), the radio stage's
// temporary file. A stage that builds another one adds it here. Names read
// from the inputs (an APK's other members, the phone's file names) are not
// among them: a path with such a name that does not fit stops the run where
// it is built.
#define UNPACK_SUFFIX WORK_DIR_SUFFIX PLAT_SEP UNPACK_DIR_NAME PLAT_SEP
constexpr const char* DEST_SUFFIXES[] = {
    LOCK_FILE_SUFFIX,
    WORK_DIR_SUFFIX,
    WORK_DIR_SUFFIX PLAT_SEP BRIDGE_DOWNLOAD_NAME,
    WORK_DIR_SUFFIX PLAT_SEP APK_DIR_NAME,
    WORK_DIR_SUFFIX PLAT_SEP BUNDLE_DIR_NAME,
    UNPACK_SUFFIX LIBRARY_MEMBER_DIR GAME_LIBRARY_NAME,
    UNPACK_SUFFIX LIBRARY_MEMBER_DIR OPENAL_LIBRARY_NAME,
    UNPACK_SUFFIX LIBRARY_MEMBER_DIR MPG123_LIBRARY_NAME,
    UNPACK_SUFFIX ICON_DIR_PREFIX "xxxhdpi/" ICON_NAME,
    PLAT_SEP MUSIC_ARCHIVE_PATH PART_SUFFIX,
};
#undef UNPACK_SUFFIX

constexpr size_t longest_dest_suffix() {
    size_t longest = 0;
    for (const char* suffix : DEST_SUFFIXES) {
        size_t length = 0;
        while (suffix[length] != 0) length++;
        if (length > longest) longest = length;
    }
    return longest;
}
static_assert(DEST_DIR_MAX + longest_dest_suffix() == PLAT_PATH_CAP - 1,
              "DEST_DIR_MAX must leave room for the longest suffix, and no more");

enum ParseOutcome {
    PARSE_ACCEPTED,
    PARSE_HELP,             // --help, -h or /? anywhere
    PARSE_VERSION,          // --version anywhere
    PARSE_USAGE_LONG,       // an argument that is no option of the grammar
    PARSE_USAGE_SHORT,      // no destination
    PARSE_VALUE_TOO_LONG,   // a well-formed command line with a value that does not fit its field
};

extern const char USAGE_LONG[];
extern const char USAGE_SHORT[];

// What a rejected command line did wrong, for the line before the usage line.
enum UsageProblemKind {
    USAGE_NONE,            // no argument at all: the usage line alone
    USAGE_UNKNOWN_OPTION,  // word begins with '-'; near is the option it resembles, or nullptr
    USAGE_JOINED_VALUE,    // word is "--dest=x" and the like; near is the option
    USAGE_SPLIT_NAME,      // word follows an option's value: a name with spaces typed without quotes
    USAGE_STRAY_WORD,      // word stands where an option belongs
    USAGE_NO_VALUE,        // the option word ends the line or has an empty value (--dest only)
    USAGE_NO_DEST,         // no --dest at all
    USAGE_NOT_APK_FILE,    // --apks is given more than once, and word is no .apk file's name
    USAGE_TOO_MANY_APKS,   // --apks is given more than SETUP_APK_FILES_MAX times
    USAGE_QUOTE_IN_NAME,   // word is the option whose value (near) holds a double quote
};

struct UsageProblem {
    UsageProblemKind kind;
    const char* word;  // an argument, or an option's name
    const char* near;
};

// Fills *options (cleared first) from the arguments after argv[0]. An
// --apks, --obb or --adb value that does not fit its field (a cut path would
// name another file) gives PARSE_VALUE_TOO_LONG, with *too_long pointing at
// the first such argument; a usage error counts first and fills *problem. A
// --dest value is cut: the run refuses long destinations with a message of
// their own.
ParseOutcome parse_options(int argc, char** argv, SetupOptions* options, const char** too_long,
                           UsageProblem* problem);

// True when a window of the program's own should ask for the source and the
// destination instead of stopping on its command line: no argument at all
// (a double-click), one that is no option (a folder or file dropped on
// the program), or several that each name an existing folder or game file
// (several dropped at once, is_dropped_path).
bool wants_guided_start(int argc, char** argv);
// True when path names an existing folder, or a file whose name is that of
// an APK, an OBB or a bundle.
bool is_dropped_path(const char* path);
// Takes the blanks around a typed or dragged answer away, and the double
// quotes that a console puts around a dragged path with spaces.
void clean_answer(char* answer);
// The destination that the guided start offers: a "Velmoran data" folder
// beside the program (program is the program's path), or in the current
// folder when the program's folder is unknown. Cut to fit, as it is only
// offered.
void default_destination(const char* program, char (&dest)[PLAT_PATH_CAP]);

// The whole program: parses argv, runs every stage, returns the exit status
// (0 or 2; every other ending goes through fatal_stop).
int run_setup(int argc, char** argv);
