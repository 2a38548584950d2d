// The package stage: every APK of the APK folder is unpacked with the
// system's archive tool into <work>/unpacked, only the members the PC
// edition loads, and lib, assets and res are then moved into the destination.
#include <string.h>

#include "driver/driver.h"
#include "filetree/filetree.h"
#include "phone/phone.h"
#include "phone/unpack.h"
#include "platform/platform.h"

// The three extractions of one APK, each a list of member words for the
// archive tool: a directory (everything below it), three files, and a
// pattern in the tool's own wildcard rules. An APK that lacks some of the
// members is normal (the libraries come from the split APK).
static const char* const ASSETS_MEMBERS[] = {"assets"};
static const char* const LIBRARY_MEMBERS[] = {"lib/arm64-v8a/libGame.so", "lib/arm64-v8a/libopenal.so",
                                              "lib/arm64-v8a/libVendor_mpg123.so"};
static const char* const ICON_MEMBERS[] = {"\"res/mipmap-*/ic_launcher.png\""};

// What the archive tool is asked to do with the members. Each line ends in
// "2>nul": the tool's complaints about absent members are not shown.
static const char EXTRACT_LINE[] = "%s -xf \"%s\" -C \"%s\" %s 2>nul";
static const char LIST_LINE[] = "%s -t -f \"%s\" %s 2>nul";

// Room for the listing of the named members. A listing that does not fit is
// cut, which is harmless: the three library names, the only ones whose
// lines are looked at one by one, fit many times over.
constexpr size_t LISTING_CAP = 4096;
// The most member words of one extraction.
constexpr size_t MEMBERS_MAX = 3;

// Joins the members whose flag in use is set (all of them when use is null)
// into one run of words for a command line. Words that do not fit are left
// empty, for which no extraction or listing is run.
static void join_members(char (&words)[COMMAND_LINE_CAP], const char* const* members, size_t count,
                         const bool* use) {
    words[0] = 0;
    for (size_t i = 0; i < count; i++) {
        if (use != nullptr && !use[i]) continue;
        char joined[COMMAND_LINE_CAP];
        if (!format_command(joined, "%s%s%s", words, words[0] ? " " : "", members[i]) ||
            !format_command(words, "%s", joined)) {
            words[0] = 0;
            return;
        }
    }
}

// Runs the archive tool on the APK; returns its exit status (nonzero for a
// line that is not run).
static int extract_words(const char* apk_path, const char* unpack_dir, const char* words) {
    char line[COMMAND_LINE_CAP];
    if (words[0] == 0 || !format_command(line, EXTRACT_LINE, plat_tar_program(), apk_path, unpack_dir, words)) {
        return 1;
    }
    return run_command(line);
}


// True when text holds name as a whole line (LF or CR LF line ends).
static bool holds_line(const char* text, const char* name) {
    const size_t length = strlen(name);
    for (const char* at = text; *at;) {
        const char* end = at + strcspn(at, "\r\n");
        if (static_cast<size_t>(end - at) == length && strncmp(at, name, length) == 0) return true;
        at = end + strspn(end, "\r\n");
    }
    return false;
}

bool list_after_failed_extraction(const char* list_line, const char* name, char* listed, size_t capacity) {
    // The tool prints the name of every named member that is there, and
    // ends with status 0 only when all of them are.
    listed[0] = 0;
    if (capture_command(list_line, listed, capacity) == 0) stop_unpack_failed(name);
    return listed[0] != 0;
}

void stop_unpack_failed(const char* name) {
    fatal_stop("could not unpack %s: the file is damaged or the disk is full", name);
}

// Extracts the members from one APK into unpack_dir and returns the tool's
// exit status. A nonzero status is passed on only when it comes from members
// that are absent from this APK. When members that the APK does hold did not
// come out whole (a damaged APK, or a full disk), the program stops, before
// anything of the APKs was moved into the destination.
template <size_t N>
static int extract(const char* apk_path, const char* apk_name, const char* unpack_dir,
                   const char* const (&members)[N]) {
    static_assert(N <= MEMBERS_MAX, "an extraction names at most MEMBERS_MAX members");
    const size_t count = N;
    char words[COMMAND_LINE_CAP];
    join_members(words, members, count, nullptr);
    int status = extract_words(apk_path, unpack_dir, words);
    if (status == 0) return 0;
    // The same members, listed. Without words (they did not fit) the line
    // stays empty, which runs nothing and lists nothing.
    char line[COMMAND_LINE_CAP];
    if (words[0] == 0 || !format_command(line, LIST_LINE, plat_tar_program(), apk_path, words)) line[0] = 0;
    char listed[LISTING_CAP];
    if (!list_after_failed_extraction(line, apk_name, listed, sizeof listed)) return status;
    // Some named member is there. A single name (a directory, a pattern) is
    // then the whole extraction, and a listing cut short by damage looks
    // just the same.
    if (count == 1) stop_unpack_failed(apk_name);
    // Of several files some are listed: the others may simply be absent, or
    // the listing may have stopped at the damage. The listed ones alone must
    // come out.
    bool use[MEMBERS_MAX] = {};
    bool any = false;
    for (size_t i = 0; i < count; i++) {
        use[i] = holds_line(listed, members[i]);
        any = any || use[i];
    }
    join_members(words, members, count, use);
    if (!any || extract_words(apk_path, unpack_dir, words) != 0) stop_unpack_failed(apk_name);
    return status;
}

// True when path and the two levels above it (within the unpack directory)
// are no links: a library reached through a link is not part of the APK's
// tree and is never installed.
static bool is_unlinked(const char* path, const char* parent, const char* grandparent) {
    return plat_exists(path) && !plat_is_link(path) && !plat_is_link(parent) && !plat_is_link(grandparent);
}

void install_packages() {
    const char* apk_dir = setup_options.apk_dir;
    const char* dest_dir = setup_options.dest_dir;

    char unpack_dir[PLAT_PATH_CAP];
    format_path(unpack_dir, "%s" PLAT_SEP "unpacked", work_dir);
    make_path(unpack_dir);

    char pattern[PLAT_PATH_CAP];
    PlatDirEntry entry;
    PlatFind* find = nullptr;
    // A folder name with no room for the pattern is a folder without APKs.
    if (format_into(pattern, "%s" PLAT_SEP "*.apk", apk_dir)) find = plat_find_first(pattern, &entry);
    if (!find) fatal_stop("no .apk files in %s", apk_dir);

    require_command_safe(unpack_dir);
    bool libraries_extracted = false;
    do {
        char apk_path[PLAT_PATH_CAP];
        format_path(apk_path, "%s" PLAT_SEP "%s", apk_dir, entry.name);
        require_command_safe(apk_path);
        print_formatted("Unpacking %s ...\n", entry.name);
        extract(apk_path, entry.name, unpack_dir, ASSETS_MEMBERS);
        if (extract(apk_path, entry.name, unpack_dir, LIBRARY_MEMBERS) == 0) libraries_extracted = true;
        extract(apk_path, entry.name, unpack_dir, ICON_MEMBERS);
    } while (plat_find_next(find, &entry));
    plat_find_close(find);

    char library_check[PLAT_PATH_CAP];
    char library_dir[PLAT_PATH_CAP];
    char lib_dir[PLAT_PATH_CAP];
    format_path(library_check, "%s" PLAT_SEP "lib" PLAT_SEP "arm64-v8a" PLAT_SEP "libGame.so", unpack_dir);
    format_path(library_dir, "%s" PLAT_SEP "lib" PLAT_SEP "arm64-v8a", unpack_dir);
    format_path(lib_dir, "%s" PLAT_SEP "lib", unpack_dir);
    if (!libraries_extracted || !is_unlinked(library_check, library_dir, lib_dir)) {
        fatal_stop(
            "the 64-bit ARM libraries (split_config.arm64_v8a.apk) are missing; "
            "the phone must run the 64-bit version of the game");
    }

    char source[PLAT_PATH_CAP];
    char target[PLAT_PATH_CAP];
    format_path(source, "%s" PLAT_SEP "lib" PLAT_SEP "arm64-v8a", unpack_dir);
    format_path(target, "%s" PLAT_SEP "lib", dest_dir);
    move_tree(source, target);
    format_path(source, "%s" PLAT_SEP "assets", unpack_dir);
    format_path(target, "%s" PLAT_SEP "assets", dest_dir);
    move_tree(source, target);
    format_path(source, "%s" PLAT_SEP "res", unpack_dir);
    if (plat_exists(source)) {
        format_path(target, "%s" PLAT_SEP "res", dest_dir);
        move_tree(source, target);
    }
}
