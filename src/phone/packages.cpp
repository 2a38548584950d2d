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
static const char* const LIBRARY_MEMBERS[] = {LIBRARY_MEMBER_DIR GAME_LIBRARY_NAME,
                                              LIBRARY_MEMBER_DIR OPENAL_LIBRARY_NAME,
                                              LIBRARY_MEMBER_DIR MPG123_LIBRARY_NAME};
static const char* const ICON_MEMBERS[] = {"\"" ICON_DIR_PREFIX "*/" ICON_NAME "\""};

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

// Extracts the member words from the APK into unpack_dir; returns the
// tool's exit status (nonzero for a line that is not run). No words, for
// which the tool would take every member, run nothing.
static int extract_words(const char* apk_path, const char* unpack_dir, const char* words) {
    return words[0] == 0 ? 1 : extract_members(apk_path, unpack_dir, "", words);
}

// What the listing of one extraction's members found, against what came
// out.
struct ExtractionCheck {
    const char* apk_name;
    const char* unpack_dir;
    const char* const* members;  // the extraction's member words
    size_t count;
    bool exact;                  // only those names, as files
    int listing;                 // the listing's exit status (nonzero when it did not run)
    bool listed[MEMBERS_MAX];    // which of them the listing names
    bool any;                    // the listing names something
    bool damaged;                // a member is no whole regular file or directory
};

// The destination path of a member: the libraries lose their ABI level.
// False when it does not fit.
static bool destination_of(const char* name, char (&path)[PLAT_PATH_CAP]) {
    static const char LIBRARY_LEVEL[] = LIBRARY_MEMBER_DIR;
    const char* dest_dir = setup_options.dest_dir;
    if (strncmp(name, LIBRARY_LEVEL, sizeof LIBRARY_LEVEL - 1) == 0) {
        return format_into(path, "%s" PLAT_SEP LIBRARY_DIR_NAME PLAT_SEP "%s", dest_dir,
                           name + sizeof LIBRARY_LEVEL - 1);
    }
    return format_into(path, "%s" PLAT_SEP "%s", dest_dir, name);
}

// True when every level of name can be created on this platform.
static bool levels_creatable(const char* name) {
    char level[PLAT_PATH_CAP];
    for (const char* at = name;;) {
        size_t length = strcspn(at, "/");
        if (length >= sizeof level) return false;
        memcpy(level, at, length);
        level[length] = 0;
        if (!plat_name_creatable(level)) return false;
        if (at[length] == 0) return true;
        at += length + 1;
    }
}

[[noreturn]] static void stop_unusable_name(const char* shown, const char* apk_name) {
    // Only shown: a cut text still names the member.
    char what[STREAM_LINE_CAP + PLAT_PATH_CAP];
    (void)format_into(what, "%s in %s", shown, apk_name);
    fatal_stop("cannot install %s: the name is too long for this destination or not allowed on this system",
               what);
}

// Stops the program unless member can come out at its path in unpack_dir,
// which is left in work_path, and go on to its path in the destination.
static void require_usable_name(const ListedMember& member, const char* apk_name, const char* unpack_dir,
                                char (&work_path)[PLAT_PATH_CAP]) {
    char dest_path[PLAT_PATH_CAP];
    if (!levels_creatable(member.name) || !format_into(work_path, "%s" PLAT_SEP "%s", unpack_dir, member.name) ||
        !destination_of(member.name, dest_path)) {
        stop_unusable_name(member.shown, apk_name);
    }
}

// True when name lies in or below one of the member words, by the tool's
// rules: a word names itself and everything below it, and its '*' matches
// any run of characters, '/' included.
static bool in_members(const char* name, const char* const* members, size_t count) {
    for (size_t i = 0; i < count; i++) {
        const char* word = members[i];
        // A pattern's word stands between double quotes.
        size_t length = strlen(word);
        char pattern[PLAT_PATH_CAP];
        if (word[0] == '"' && length >= 2) {
            if (!format_into(pattern, "%.*s", static_cast<int>(length - 2), word + 1)) return true;
        } else if (!format_into(pattern, "%s", word)) {
            return true;
        }
        const char* star = strchr(pattern, '*');
        size_t head = star ? static_cast<size_t>(star - pattern) : strlen(pattern);
        if (strncmp(name, pattern, head) != 0) continue;
        if (!star) {
            if (name[head] == 0 || name[head] == '/') return true;
            continue;
        }
        // One '*': the tail must follow somewhere, at the end or before a '/'.
        const char* tail = star + 1;
        size_t tail_length = strlen(tail);
        for (const char* at = strstr(name + head, tail); at; at = strstr(at + 1, tail)) {
            if (at[tail_length] == 0 || at[tail_length] == '/') return true;
        }
    }
    return false;
}

template <size_t N>
static bool in_members(const char* name, const char* const (&members)[N]) {
    return in_members(name, members, N);
}

// What the listing of a whole APK is checked for.
struct WholeCheck {
    const char* apk_name;
    const char* unpack_dir;
    bool unreadable;  // a line not of the listing's form
    bool any;         // the listing names something
};

// Checks the name of every member that an extraction will take, before any
// extraction: a name that cannot come out whole never reaches the disk.
static void check_whole_line(const char* text, bool whole, void* context) {
    WholeCheck* check = static_cast<WholeCheck*>(context);
    check->any = true;
    if (!whole) stop_unusable_name(text, check->apk_name);
    ListedMember member;
    if (!parse_listed(text, &member)) {
        check->unreadable = true;
        return;
    }
    if (!in_members(member.name, ASSETS_MEMBERS) && !in_members(member.name, LIBRARY_MEMBERS) &&
        !in_members(member.name, ICON_MEMBERS)) {
        return;
    }
    // A link, FIFO, socket or device never comes out.
    if (member.type != '-' && member.type != 'd') {
        check->unreadable = true;
        return;
    }
    char work_path[PLAT_PATH_CAP];
    require_usable_name(member, check->apk_name, check->unpack_dir, work_path);
}

// Checks one line of the verbose listing against what came out.
static void check_listed_line(const char* text, bool whole, void* context) {
    ExtractionCheck* check = static_cast<ExtractionCheck*>(context);
    check->any = true;
    ListedMember member;
    if (!whole) stop_unusable_name(text, check->apk_name);
    if (!parse_listed(text, &member)) {
        check->damaged = true;
        return;
    }
    char work_path[PLAT_PATH_CAP];
    require_usable_name(member, check->apk_name, check->unpack_dir, work_path);
    bool named = false;
    for (size_t i = 0; i < check->count; i++) {
        if (strcmp(member.name, check->members[i]) == 0) {
            check->listed[i] = true;
            named = true;
        }
    }
    // Of several files, only those named files come out. A link, FIFO,
    // socket or device is never installed.
    bool expected = !check->exact || (member.type == '-' && named);
    check->damaged = check->damaged || !expected || !member_came_out(member, work_path);
}

// Extracts the members from one APK into unpack_dir and returns the tool's
// exit status (nonzero when it did not run).
template <size_t N>
static int extract(const char* apk_path, const char* unpack_dir, const char* const (&members)[N]) {
    static_assert(N <= MEMBERS_MAX, "an extraction names at most MEMBERS_MAX members");
    char words[COMMAND_LINE_CAP];
    join_members(words, members, N, nullptr);
    return extract_words(apk_path, unpack_dir, words);
}

// Lists the members of an extraction from the APK and compares each listed
// one with what came out into unpack_dir. Stops the program only for a
// member whose name cannot be installed.
template <size_t N>
static ExtractionCheck check_extraction(const char* apk_path, const char* apk_name, const char* unpack_dir,
                                        const char* const (&members)[N]) {
    ExtractionCheck check = {apk_name, unpack_dir, members, N, N > 1, 1, {}, false, false};
    char words[COMMAND_LINE_CAP];
    join_members(words, members, N, nullptr);
    // The tool names every member that is there, and ends with status 0
    // only when all named members are.
    if (words[0] != 0) check.listing = list_members(apk_path, words, check_listed_line, &check);
    return check;
}

// What an extraction that ended with status comes to, by the check of what
// came out.
enum ExtractionOutcome {
    EXTRACTION_WHOLE,    // every member came out
    EXTRACTION_ABSENT,   // the APK holds none of the members
    EXTRACTION_PARTIAL,  // of several files the APK holds the listed ones, which must come out alone
    EXTRACTION_DAMAGED,  // members that the APK holds did not come out whole
};

static ExtractionOutcome judge_extraction(int status, const ExtractionCheck& check) {
    if (check.damaged || (check.listing == 0 && status != 0)) return EXTRACTION_DAMAGED;
    if (status == 0) return EXTRACTION_WHOLE;
    if (!check.any) return EXTRACTION_ABSENT;
    // Some named member is there. A single name (a directory, a pattern) is
    // then the whole extraction, and a listing cut short by damage looks
    // just the same.
    if (check.count == 1) return EXTRACTION_DAMAGED;
    // Of several files some are listed: the others may simply be absent, or
    // the listing may have stopped at the damage.
    for (size_t i = 0; i < check.count; i++) {
        if (check.listed[i]) return EXTRACTION_PARTIAL;
    }
    return EXTRACTION_DAMAGED;
}

// Settles the extraction of members from one APK that ended with status:
// the listed ones alone are extracted again where only some are there, and
// the program stops when members that the APK holds did not come out whole
// and as regular files or directories (a damaged or hostile APK, or a full
// disk), before anything of the APKs was moved into the destination. True
// when every member came out the first time.
template <size_t N>
static bool settle_extraction(const char* apk_path, const char* apk_name, const char* unpack_dir,
                              const char* const (&members)[N], int status) {
    const ExtractionCheck check = check_extraction(apk_path, apk_name, unpack_dir, members);
    switch (judge_extraction(status, check)) {
        case EXTRACTION_WHOLE:
            return true;
        case EXTRACTION_ABSENT:
            return false;
        case EXTRACTION_PARTIAL: {
            char words[COMMAND_LINE_CAP];
            join_members(words, members, N, check.listed);
            if (extract_words(apk_path, unpack_dir, words) != 0) stop_unpack_failed(apk_name);
            return false;
        }
        case EXTRACTION_DAMAGED:
            break;
    }
    stop_unpack_failed(apk_name);
}

// Stops the program unless the archive tool reads the whole APK and finds
// members in it (it takes an empty file, or some damaged zip files, for an
// empty archive, and no APK is one), its zip records (if it is a zip file)
// agree, and every member that is to come out has a name that can be
// installed.
static void require_readable(const char* apk_path, const char* apk_name, const char* unpack_dir) {
    WholeCheck check = {apk_name, unpack_dir, false, false};
    if (!plat_is_file(apk_path) || list_members(apk_path, "", check_whole_line, &check) != 0 || check.unreadable ||
        !check.any || !zip_records_agree(apk_path)) {
        stop_unpack_failed(apk_name);
    }
}

// Walks the tree at path (a directory of the unpack directory): every
// directory is made listable before it is read and every file gets ordinary
// permissions; anything but a regular file or directory is damage.
static bool tree_is_plain(const char* path) {
    plat_make_ordinary(path, true);
    char pattern[PLAT_PATH_CAP];
    if (!format_into(pattern, "%s" PLAT_SEP "*", path)) return false;
    PlatDirEntry entry;
    PlatFind* find = plat_find_first(pattern, &entry);
    if (!find) return true;
    bool plain = true;
    do {
        if (strcmp(entry.name, ".") == 0 || strcmp(entry.name, "..") == 0) continue;
        char child[PLAT_PATH_CAP];
        uint64_t size = 0;
        if (!format_into(child, "%s" PLAT_SEP "%s", path, entry.name) || entry.is_link) {
            plain = false;
        } else if (entry.is_dir) {
            plain = tree_is_plain(child);
        } else if (plat_plain_file_size(child, &size)) {
            plat_make_ordinary(child, false);
        } else {
            plain = false;
        }
    } while (plain && plat_find_next(find, &entry));
    plat_find_close(find);
    return plain;
}

// True when name ends in ".apk", case ignored.
static bool has_apk_suffix(const char* name) {
    const size_t length = strlen(name);
    if (length <= 4) return false;
    const char* suffix = name + length - 4;
    for (int i = 0; i < 4; i++) {
        const char c = suffix[i] >= 'A' && suffix[i] <= 'Z' ? static_cast<char>(suffix[i] + 32) : suffix[i];
        if (c != ".apk"[i]) return false;
    }
    return true;
}

void install_packages() {
    const char* apk_dir = setup_options.apk_dir;
    const char* dest_dir = setup_options.dest_dir;

    char unpack_dir[PLAT_PATH_CAP];
    format_path(unpack_dir, "%s" PLAT_SEP UNPACK_DIR_NAME, work_dir);
    make_path(unpack_dir);

    char pattern[PLAT_PATH_CAP];
    PlatDirEntry entry;
    PlatFind* find = nullptr;
    // One .apk file named in place of the folder is a set of that one file,
    // found in its own folder.
    char folder[PLAT_PATH_CAP];
    format_path(folder, "%s", apk_dir);
    size_t name_at = strlen(apk_dir);
    while (name_at > 0 && !plat_is_separator(apk_dir[name_at - 1])) name_at--;
    const bool one_apk = plat_is_file(apk_dir) && has_apk_suffix(apk_dir);
    if (one_apk) {
        if (format_into(pattern, "%s", apk_dir)) find = plat_find_first(pattern, &entry);
        format_path(folder, "%.*s", static_cast<int>(name_at > 1 ? name_at - 1 : name_at), apk_dir);
        if (name_at == 0) format_path(folder, "%s", ".");
    } else if (format_into(pattern, "%s" PLAT_SEP "*.apk", apk_dir)) {
        // A folder name with no room for the pattern is a folder without APKs.
        find = plat_find_first(pattern, &entry);
    }
    if (!find) fatal_stop("no .apk files in %s", apk_dir);

    require_command_safe(unpack_dir);
    require_archive_tool();
    bool libraries_extracted = false;
    do {
        char apk_path[PLAT_PATH_CAP];
        format_path(apk_path, "%s" PLAT_SEP "%s", folder, entry.name);
        require_command_safe(apk_path);
        print_formatted("Unpacking %s ...\n", entry.name);
        require_readable(apk_path, entry.name, unpack_dir);
        int assets = extract(apk_path, unpack_dir, ASSETS_MEMBERS);
        int libraries = extract(apk_path, unpack_dir, LIBRARY_MEMBERS);
        int icons = extract(apk_path, unpack_dir, ICON_MEMBERS);
        // Before the listings are checked against them: a directory that
        // cannot be listed would hide its files.
        if (!tree_is_plain(unpack_dir)) stop_unpack_failed(entry.name);
        settle_extraction(apk_path, entry.name, unpack_dir, ASSETS_MEMBERS, assets);
        if (settle_extraction(apk_path, entry.name, unpack_dir, LIBRARY_MEMBERS, libraries)) {
            libraries_extracted = true;
        }
        settle_extraction(apk_path, entry.name, unpack_dir, ICON_MEMBERS, icons);
    } while (plat_find_next(find, &entry));
    plat_find_close(find);

    char library_dir[PLAT_PATH_CAP];
    char library_check[PLAT_PATH_CAP];
    format_path(library_dir, "%s" PLAT_SEP LIBRARY_DIR_NAME PLAT_SEP ABI_DIR_NAME, unpack_dir);
    format_path(library_check, "%s" PLAT_SEP GAME_LIBRARY_NAME, library_dir);
    uint64_t library_size = 0;
    if (!libraries_extracted || !plat_plain_file_size(library_check, &library_size)) {
        fatal_stop(
            "the 64-bit ARM libraries (split_config.arm64_v8a.apk) are missing; "
            "the phone must run the 64-bit version of the game");
    }

    char source[PLAT_PATH_CAP];
    char target[PLAT_PATH_CAP];
    format_path(target, "%s" PLAT_SEP LIBRARY_DIR_NAME, dest_dir);
    move_tree(library_dir, target);
    format_path(source, "%s" PLAT_SEP "assets", unpack_dir);
    format_path(target, "%s" PLAT_SEP "assets", dest_dir);
    move_tree(source, target);
    format_path(source, "%s" PLAT_SEP "res", unpack_dir);
    if (plat_exists(source)) {
        format_path(target, "%s" PLAT_SEP "res", dest_dir);
        move_tree(source, target);
    }
}
