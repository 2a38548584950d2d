// The package stage: every APK of the APK folder is unpacked with the
// system's archive tool into <work>/unpacked, only the members the PC
// edition loads, and lib, assets and res are then moved into the destination.
#include <string.h>

#include "driver/driver.h"
#include "driver/layout.h"
#include "filetree/filetree.h"
#include "phone/packages/packages.h"
#include "phone/packages/unpack.h"
#include "phone/phone.h"
#include "platform/platform.h"

// The member words of the one extraction of an APK: a directory
// (everything below it), the three libraries, and a pattern in the tool's
// own wildcard rules. An APK that lacks some of them is normal (the
// libraries come from the split APK); the extraction names only those that
// the APK's listing shows.
enum MemberWord { WORD_ASSETS, WORD_GAME_LIBRARY, WORD_OPENAL_LIBRARY, WORD_MPG123_LIBRARY, WORD_ICONS, WORD_COUNT };
static const char* const MEMBER_WORDS[WORD_COUNT] = {
    ASSETS_DIR_NAME,
    LIBRARY_MEMBER_DIR GAME_LIBRARY_NAME,
    LIBRARY_MEMBER_DIR OPENAL_LIBRARY_NAME,
    LIBRARY_MEMBER_DIR MPG123_LIBRARY_NAME,
    "\"" ICON_DIR_PREFIX "*/" ICON_NAME "\"",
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

// Stops the program unless member can come out at its path in unpack_dir
// and go on to its path in the destination.
static void require_usable_name(const ListedMember& member, const char* apk_name, const char* unpack_dir) {
    char work_path[PLAT_PATH_CAP];
    char dest_path[PLAT_PATH_CAP];
    if (!levels_creatable(member.name) || !format_into(work_path, "%s" PLAT_SEP "%s", unpack_dir, member.name) ||
        !destination_of(member.name, dest_path)) {
        stop_unusable_name(member.shown, apk_name);
    }
}

// The name as the tool matches it against its words and writes it out:
// without leading separators and "./", and with runs of separators and "/./"
// taken as one separator. Written so, a name that looks like no member word
// would still come out below one, unchecked; matched in this form, it is
// checked like the others.
void matched_form(const char* name, char (&out)[STREAM_LINE_CAP]) {
    size_t length = 0;
    bool level_start = true;
    for (const char* at = name; *at != 0 && length + 1 < sizeof out;) {
        if (level_start && plat_is_separator(*at)) {
            at++;
        } else if (level_start && at[0] == '.' && (plat_is_separator(at[1]) || at[1] == 0)) {
            at++;
        } else {
            level_start = plat_is_separator(*at);
            out[length++] = level_start ? '/' : *at;
            at++;
        }
    }
    while (length > 0 && out[length - 1] == '/') length--;
    out[length] = 0;
}

// The one whole listing of an APK, read line by line.
struct ApkListing {
    const char* apk_name;
    const char* unpack_dir;
    bool unreadable;            // a line not of the listing's form
    bool any;                   // the listing names something
    bool out_of_memory;         // the names did not fit in memory
    bool used[WORD_COUNT];      // which member words name a listed member
    bool odd_library;           // below a library's word, something but that library as a file
    MemberList members;         // every listed member, those that come out marked wanted
};

// Checks one line of the whole listing of an APK: keeps the member, marks
// it wanted when the extraction takes it, and checks the name of every
// wanted member before any extraction, so that a name that cannot come out
// whole never reaches the disk. A line that was cut (not complete) is one
// such name, wanted or not.
static void check_apk_line(const char* text, bool complete, void* context) {
    ApkListing* listing = static_cast<ApkListing*>(context);
    listing->any = true;
    ListedMember member;
    // The message names the member, as far as the cut line gives its name,
    // not the line's mode, owner, size and date.
    if (!complete) stop_unusable_name(parse_listed(text, &member) ? member.shown : text, listing->apk_name);
    if (!parse_listed(text, &member)) {
        listing->unreadable = true;
        return;
    }
    static char matched[STREAM_LINE_CAP];
    matched_form(member.name, matched);
    bool wanted = false;
    for (size_t word = 0; word < WORD_COUNT; word++) {
        if (!in_member_word(matched, MEMBER_WORDS[word])) continue;
        wanted = true;
        listing->used[word] = true;
        if (word >= WORD_GAME_LIBRARY && word <= WORD_MPG123_LIBRARY &&
            (member.type != '-' || strcmp(member.name, MEMBER_WORDS[word]) != 0)) {
            listing->odd_library = true;
        }
    }
    if (wanted) {
        // A link, FIFO, socket or device never comes out. A name not written
        // as it comes out has a level that is empty, "." or "..", or (on
        // Windows) a backslash, and stops here as one that cannot be made.
        if (member.type != '-' && member.type != 'd') listing->unreadable = true;
        require_usable_name(member, listing->apk_name, listing->unpack_dir);
    }
    if (!listing->out_of_memory && !keep_member(&listing->members, member, wanted, nullptr)) {
        listing->out_of_memory = true;
    }
}

// Lists the whole APK once and stops the program unless the archive tool
// reads it to its end and finds members in it (it takes an empty file, or
// some damaged zip files, for an empty archive, and no APK is one), its zip
// records (if it is a zip file) agree, every member that is to come out is
// a regular file or directory under a name that can be installed, no name
// stands twice, and, where the destination folds case (fold_case), no two
// files to come out differ in case alone. The listing is read from
// started, as start_apk_listing started it (nullptr: no listing, as for no
// file), and left in *listing.
static void list_apk(const char* apk_path, const char* apk_name, const char* unpack_dir, bool fold_case,
                     FILE* started, ApkListing* listing) {
    *listing = ApkListing{apk_name, unpack_dir, false, false, false, {}, false, {}};
    // A listing too large to hold is of no game's APK.
    if (read_command(started, check_apk_line, listing) != 0 || listing->unreadable || !listing->any ||
        listing->out_of_memory || listing->odd_library || !zip_records_agree(apk_path)) {
        stop_unpack_failed(apk_name);
    }
    require_names_apart(apk_name, &listing->members, fold_case);
}

// Extracts in one run every member word that the listing names from the
// APK into unpack_dir. Returns the tool's exit status: 0 when nothing is to
// come out, nonzero when the line does not fit.
static int extract_used_words(const char* apk_path, const char* unpack_dir, const ApkListing& listing) {
    char words[COMMAND_LINE_CAP] = "";
    for (size_t word = 0; word < WORD_COUNT; word++) {
        if (!listing.used[word]) continue;
        char joined[COMMAND_LINE_CAP];
        if (!format_command(joined, "%s%s%s", words, words[0] ? " " : "", MEMBER_WORDS[word]) ||
            !format_command(words, "%s", joined)) {
            return 1;
        }
    }
    return words[0] == 0 ? 0 : extract_members(apk_path, unpack_dir, "", words);
}

// Gives each wanted member of the listing in unpack_dir in turn the
// ordinary access of an installed one and checks that it came out as what
// the listing says it is, a directory or a regular file of its size; false
// at the first that did not. Directories first, so that none that came out
// unlistable hides its files; in name order, parents before what lies in
// them.
static bool settle_wanted_members(MemberList* members, const char* unpack_dir) {
    (void)find_named_twice(members);
    for (int pass = 0; pass < 2; pass++) {
        bool dirs = pass == 0;
        for (size_t i = 0; i < members->count; i++) {
            const KeptMember& member = members->members[i];
            if (!member.wanted || (member.type == 'd') != dirs) continue;
            char path[PLAT_PATH_CAP];
            uint64_t size = 0;
            if (!format_into(path, "%s" PLAT_SEP "%s", unpack_dir, kept_name(*members, i)) ||
                !plat_settle_entry(path, dirs, &size) || (!dirs && size != member.size)) {
                return false;
            }
        }
    }
    return true;
}

// Moves an extracted tree into the destination. A tree that the extraction
// made (extracted) and that is gone was taken away under the run: that is
// no tree with nothing to move.
static void move_extracted(const char* source, const char* target, bool extracted) {
    if (extracted && !plat_is_dir(source)) fatal_stop("cannot move %s", source);
    move_plain_tree(source, target);
}

// Finds the first APK of apk_dir: the .apk files of the folder, or the one
// .apk file named in place of the folder, as a set of that one file found
// in its own folder. Sets folder to the folder they lie in and returns the
// search, with its first entry in *entry. Stops the program when there is
// none.
static PlatFind* find_first_apk(const char* apk_dir, PlatDirEntry* entry, char (&folder)[PLAT_PATH_CAP]) {
    char pattern[PLAT_PATH_CAP];
    PlatFind* find = nullptr;
    format_path(folder, "%s", apk_dir);
    size_t name_at = strlen(apk_dir);
    while (name_at > 0 && !plat_is_separator(apk_dir[name_at - 1])) name_at--;
    const bool one_apk = plat_is_file(apk_dir) && has_apk_suffix(apk_dir);
    if (one_apk) {
        if (format_into(pattern, "%s", apk_dir)) find = plat_find_first(pattern, entry);
        format_path(folder, "%.*s", static_cast<int>(name_at > 1 ? name_at - 1 : name_at), apk_dir);
        if (name_at == 0) format_path(folder, "%s", ".");
    } else if (format_into(pattern, "%s" PLAT_SEP "*.apk", apk_dir)) {
        // A folder name with no room for the pattern is a folder without APKs.
        find = plat_find_first(pattern, entry);
    }
    if (!find) fatal_stop("no .apk files in %s", apk_dir);
    return find;
}

// What the APKs gave to unpack_dir so far: all three libraries from one
// APK, the assets, the launcher icons.
struct ExtractedParts {
    bool libraries;
    bool assets;
    bool icons;
};

// The members that one APK of the set alone may hold: the main data pack and
// each library. Two APKs that both hold one are two copies of one APK.
enum HeldMember { HELD_MAIN_PACK, HELD_GAME_LIBRARY, HELD_OPENAL_LIBRARY, HELD_MPG123_LIBRARY, HELD_COUNT };
static const char MAIN_PACK_MEMBER[] = ASSETS_DIR_NAME "/data_main.wad";

// The unpacking of one APK set: where the APKs lie and go, and what they
// gave so far.
struct UnpackRun {
    const char* folder;      // where the APKs lie
    const char* unpack_dir;  // where they are unpacked
    bool fold_case;          // the destination folds case
    ExtractedParts parts;
    char holder[HELD_COUNT][PLAT_PATH_CAP];  // the APK that holds each held member, "" for none yet
};

// Stops the program when the APK called apk_name holds a member that another
// APK of the set held before it and the two files differ.
static void require_held_once(UnpackRun* run, const char* apk_name, const ApkListing& listing) {
    bool holds[HELD_COUNT] = {false, listing.used[WORD_GAME_LIBRARY], listing.used[WORD_OPENAL_LIBRARY],
                              listing.used[WORD_MPG123_LIBRARY]};
    for (size_t i = 0; i < listing.members.count && !holds[HELD_MAIN_PACK]; i++) {
        holds[HELD_MAIN_PACK] = listing.members.members[i].type == '-' &&
                                strcmp(kept_name(listing.members, i), MAIN_PACK_MEMBER) == 0;
    }
    for (size_t held = 0; held < HELD_COUNT; held++) {
        if (!holds[held]) continue;
        if (run->holder[held][0] == 0) {
            format_path(run->holder[held], "%s", apk_name);
        } else {
            require_same_copies(run->folder, run->holder[held], apk_name);
        }
    }
}

// Starts the listing of the APK called apk_name in folder, to be read in its
// turn (list_apk); for the APK after the current one, so that the tool lists
// it while the current one comes out. nullptr for a path that does not fit
// or cannot stand in a command line, or no file: the APK's turn then stops
// the program with the usual message.
static FILE* start_apk_listing(const char* folder, const char* apk_name) {
    char apk_path[PLAT_PATH_CAP];
    if (!format_into(apk_path, "%s" PLAT_SEP "%s", folder, apk_name) || !plat_command_safe(apk_path) ||
        !plat_is_file(apk_path)) {
        return nullptr;
    }
    return start_listing(apk_path, "");
}

// Unpacks the APK called apk_name of the run's set and adds what it gave to
// the run's parts; its listing is started, when it was started ahead of its
// turn. Starts the listing of the APK called next_name (none: nullptr) while this
// one comes out, and returns it. Stops the program when the APK is damaged,
// holds a name that cannot be installed, did not come out whole, or is a
// different copy of an APK before it.
static FILE* unpack_apk(UnpackRun* run, const char* apk_name, FILE* started, const char* next_name) {
    const char* folder = run->folder;
    const char* unpack_dir = run->unpack_dir;
    ExtractedParts* parts = &run->parts;
    char apk_path[PLAT_PATH_CAP];
    format_path(apk_path, "%s" PLAT_SEP "%s", folder, apk_name);
    require_command_safe(apk_path);
    print_formatted("Unpacking %s ...\n", apk_name);
    // One listing serves every check and one extraction takes every
    // member: the listing shows what is there, so a failed extraction
    // is always damage (or a full disk), never an absent member.
    if (started == nullptr) started = start_apk_listing(folder, apk_name);
    ApkListing listing;
    list_apk(apk_path, apk_name, unpack_dir, run->fold_case, started, &listing);
    FILE* next_listing = next_name != nullptr ? start_apk_listing(folder, next_name) : nullptr;
    if (extract_used_words(apk_path, unpack_dir, listing) != 0 ||
        !settle_wanted_members(&listing.members, unpack_dir)) {
        stop_unpack_failed(apk_name);
    }
    // After the extraction, so that a damaged APK is named as damaged; the
    // destination is not touched before every APK is in.
    require_held_once(run, apk_name, listing);
    // What came out starts on its way to the disk while the next APK and
    // the radio are handled, so that the flush at the end waits less.
    plat_start_flush(unpack_dir);
    if (listing.used[WORD_GAME_LIBRARY] && listing.used[WORD_OPENAL_LIBRARY] && listing.used[WORD_MPG123_LIBRARY]) {
        parts->libraries = true;
    }
    if (listing.used[WORD_ASSETS]) parts->assets = true;
    if (listing.used[WORD_ICONS]) parts->icons = true;
    free_members(&listing.members);
    return next_listing;
}

// Stops the program: the APKs hold no 64-bit ARM libraries of the game.
[[noreturn]] static void stop_no_arm64_libraries() {
    fatal_stop(
        "the 64-bit ARM libraries (" ARM64_SPLIT_NAME ") are missing; "
        "the phone must run the 64-bit version of the game");
}

// Flushes what the APKs gave to unpack_dir and moves lib, assets and res
// into the destination. Stops the program, before anything moves, when the
// 64-bit ARM libraries did not come out.
static void move_into_destination(const char* unpack_dir, const ExtractedParts& parts) {
    const char* dest_dir = setup_options.dest_dir;
    char library_dir[PLAT_PATH_CAP];
    char library_check[PLAT_PATH_CAP];
    format_path(library_dir, "%s" PLAT_SEP LIBRARY_DIR_NAME PLAT_SEP ABI_DIR_NAME, unpack_dir);
    format_path(library_check, "%s" PLAT_SEP GAME_LIBRARY_NAME, library_dir);
    uint64_t library_size = 0;
    if (!parts.libraries || !plat_plain_file_size(library_check, &library_size)) {
        // APKs named by --apks (not pulled, not from a bundle) are copies:
        // what is missing is most likely the split that was not copied.
        if (!plat_is_within(setup_options.apk_dir, work_dir) || setup_options.apk_file_count > 1) {
            fatal_stop(
                "the copied files lack " ARM64_SPLIT_NAME ": copy it too, or use an .apks/.xapk backup, "
                "or the phone over USB");
        }
        stop_no_arm64_libraries();
    }

    // The files are flushed where this run alone wrote them, before the
    // player's own files stand beside them.
    require_flushed(plat_flush_tree(unpack_dir));

    char source[PLAT_PATH_CAP];
    char target[PLAT_PATH_CAP];
    format_path(target, "%s" PLAT_SEP LIBRARY_DIR_NAME, dest_dir);
    // Every entry of the unpack directory is a listed member, checked as it
    // came out: whole folders move in one rename where the destination has
    // none of that name yet.
    move_extracted(library_dir, target, true);
    format_path(source, "%s" PLAT_SEP ASSETS_DIR_NAME, unpack_dir);
    format_path(target, "%s" PLAT_SEP ASSETS_DIR_NAME, dest_dir);
    move_extracted(source, target, parts.assets);
    format_path(source, "%s" PLAT_SEP RES_DIR_NAME, unpack_dir);
    if (parts.icons || plat_exists(source)) {
        format_path(target, "%s" PLAT_SEP RES_DIR_NAME, dest_dir);
        move_extracted(source, target, parts.icons);
    }
}

void install_packages() {
    char unpack_dir[PLAT_PATH_CAP];
    format_path(unpack_dir, "%s" PLAT_SEP UNPACK_DIR_NAME, work_dir);
    make_path(unpack_dir);

    PlatDirEntry entry;
    char folder[PLAT_PATH_CAP];
    PlatFind* find = find_first_apk(setup_options.apk_dir, &entry, folder);
    require_command_safe(unpack_dir);
    require_archive_tool();
    // A single APK named in place of the folder is a set of its own.
    if (plat_is_dir(setup_options.apk_dir)) require_one_copy_each(folder);
    static UnpackRun run;
    run = UnpackRun{folder, unpack_dir, plat_folds_case(unpack_dir), {false, false, false}, {}};
    FILE* listing = nullptr;
    PlatDirEntry next;
    bool more = false;
    do {
        more = plat_find_next(find, &next);
        listing = unpack_apk(&run, entry.name, listing, more ? next.name : nullptr);
        entry = next;
    } while (more);
    plat_find_close(find);
    move_into_destination(unpack_dir, run.parts);
}

// Marks *context (a bool) when a member of an APK is the game's 64-bit ARM
// library.
static void note_arm64_library(const ZipRecordSeen& seen, void* context) {
    static const char NAME[] = LIBRARY_MEMBER_DIR GAME_LIBRARY_NAME;
    if (seen.name_length == sizeof NAME - 1 && memcmp(seen.name, NAME, sizeof NAME - 1) == 0) {
        *static_cast<bool*>(context) = true;
    }
}

void require_arm64_apks(const char* apk_dir) {
    char path[PLAT_PATH_CAP];
    if (format_into(path, "%s" PLAT_SEP ARM64_SPLIT_NAME, apk_dir) && plat_is_file(path)) return;
    PlatDirEntry entry;
    char folder[PLAT_PATH_CAP];
    PlatFind* find = find_first_apk(apk_dir, &entry, folder);
    bool named = false;
    bool all_read = true;
    do {
        // An APK whose records do not hold together is named by its unpacking.
        all_read = format_into(path, "%s" PLAT_SEP "%s", folder, entry.name) &&
                   zip_records_agree(path, note_arm64_library, &named) && all_read;
    } while (!named && plat_find_next(find, &entry));
    plat_find_close(find);
    if (!named && all_read) stop_no_arm64_libraries();
}
