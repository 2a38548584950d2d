// Bundles: a single .xapk or .apks file named where an APK folder is
// expected. Its APKs are extracted into <work>/apk, which then serves as the
// APK folder, and its main OBB into the work directory itself, which serves
// as the OBB unless one was given. Every extraction runs the system's
// archive tool through the command runner, as the package stage does.
#include <string.h>

#include <algorithm>

#include "driver/driver.h"
#include "filetree/filetree.h"
#include "phone/packages/packages.h"
#include "phone/packages/unpack.h"
#include "phone/phone.h"
#include "platform/platform.h"

// The members the run takes from a bundle, as the archive tool's patterns
// (its '*' matches '/' too, so an APK in a subfolder comes out as well; only
// those at the top level are used), and the manifest, whose version code
// picks the OBB.
#define APK_WORD "\"*.apk\""
#define OBB_WORD "\"" GAME_OBB_FOLDER "main.*.obb\""
#define MANIFEST_NAME "manifest.json"
static const char APK_MEMBERS[] = APK_WORD;
static const char OBB_MEMBERS[] = OBB_WORD;

// The words of one extraction: its command line's, and each on its own for
// the check of what came out.
struct ExtractionWords {
    const char* line;
    const char* words[2];  // null where there is no second
};
static const ExtractionWords APKS = {APK_WORD, {APK_WORD, nullptr}};
// The manifest comes out with the APKs, into the same folder, so that the
// bundle is read by one extraction besides the OBB's.
static const ExtractionWords APKS_AND_MANIFEST = {APK_WORD " \"" MANIFEST_NAME "\"",
                                                  {APK_WORD, "\"" MANIFEST_NAME "\""}};
static const ExtractionWords OBBS = {OBB_WORD, {OBB_WORD, nullptr}};
// The OBB loses the three levels of GAME_OBB_FOLDER and lands in the work
// directory itself: below them its path would outgrow the path buffers for
// destinations that every other path still fits.
static const char OBB_OPTIONS[] = "--strip-components 3";
constexpr unsigned folder_levels(const char* path) {
    unsigned levels = 0;
    for (; *path != 0; path++) levels += *path == '/';
    return levels;
}
static_assert(folder_levels(GAME_OBB_FOLDER) == 3, "OBB_OPTIONS strips the levels of GAME_OBB_FOLDER");

// The one whole listing of a bundle, kept for every check of it.
struct BundleListing {
    unsigned lines;           // the lines of the listing
    unsigned apk_files;       // the APK members that are regular files with data
    unsigned apks_encrypted;  // the same, of those the zip records mark encrypted
    bool apk_damaged;         // an APK member that is no regular file or directory, or a line not read
    bool obb_damaged;         // the same for an OBB member
    bool obb_listed;          // an OBB member stands in the listing
    bool manifest_listed;     // the manifest stands in it, a regular file at the top level
    bool out_of_memory;       // the names did not fit in memory
    MemberList members;       // every member, the APKs and OBBs marked wanted
};

// The name of an OBB member below the OBB folder's levels.
static const char* below_obb_folder(const char* name) {
    static const char FOLDER[] = GAME_OBB_FOLDER;
    return strncmp(name, FOLDER, sizeof FOLDER - 1) == 0 ? name + sizeof FOLDER - 1 : name;
}

// Keeps one line of the whole listing. A line not of the listing's form
// could be any member, an APK among them.
static void check_bundle_line(const char* text, bool whole, void* context) {
    BundleListing* listing = static_cast<BundleListing*>(context);
    listing->lines++;
    ListedMember member;
    if (!whole || !parse_listed(text, &member)) {
        listing->apk_damaged = true;
        return;
    }
    // Kept and matched as the tool writes it out, so that "./base.apk" is
    // the same path as "base.apk" and one of them would replace the other.
    static char matched[STREAM_LINE_CAP];
    matched_form(member.name, matched);
    memcpy(member.name, matched, sizeof matched);
    bool apk = in_member_word(member.name, APK_MEMBERS);
    bool obb = in_member_word(member.name, OBB_MEMBERS);
    // A link, FIFO, socket or device is never used.
    bool plain = member.type == '-' || member.type == 'd';
    listing->apk_damaged = listing->apk_damaged || (apk && !plain);
    listing->obb_damaged = listing->obb_damaged || (obb && !plain);
    listing->apk_files += apk && member.type == '-' && member.size > 0;
    listing->obb_listed = listing->obb_listed || obb;
    listing->manifest_listed =
        listing->manifest_listed || (member.type == '-' && strcmp(member.name, MANIFEST_NAME) == 0);
    // The shown name of an OBB is kept for its announcement.
    if (!listing->out_of_memory && !keep_member(&listing->members, member, apk || obb, obb ? member.shown : nullptr)) {
        listing->out_of_memory = true;
    }
}

// Counts the encrypted APK members with data that the zip records show: the
// archive tool, which is given no passphrase, reads nothing of them.
static void count_encrypted_apk(const ZipRecordSeen& seen, void* context) {
    BundleListing* listing = static_cast<BundleListing*>(context);
    char name[PLAT_PATH_CAP];
    if (!seen.encrypted || seen.size == 0 || seen.name_length >= sizeof name) return;
    memcpy(name, seen.name, seen.name_length);
    name[seen.name_length] = 0;
    listing->apks_encrypted += in_member_word(name, APK_MEMBERS);
}

// Lists the whole bundle once into *listing. Stops the program when the
// archive tool takes bundle for an archive but cannot read it to its end (a
// download cut short), or when its zip records disagree. A file that is no
// archive at all lists no APK, and the caller leaves it alone.
static void list_bundle(const char* bundle, BundleListing* listing) {
    *listing = BundleListing{};
    if (list_members(bundle, "", check_bundle_line, listing) != 0 && (listing->lines > 0 || starts_as_zip(bundle))) {
        stop_unpack_failed(bundle);
    }
    // A listing too large to hold is of no game's bundle.
    if (listing->out_of_memory || !zip_records_agree(bundle, count_encrypted_apk, listing)) {
        stop_unpack_failed(bundle);
    }
}

// True when bundle holds an APK member that the archive tool can read: a
// regular file with data that is not encrypted. A single APK, an empty or
// encrypted bundle and one whose APK members are only links hold none.
static bool holds_apks(const BundleListing& listing) {
    return listing.apk_files > listing.apks_encrypted;
}

// Stops the program when bundle holds a name twice or, where the work
// directory folds case, two APK or OBB files whose names differ only in
// case.
static void require_names_apart(const char* bundle, BundleListing* listing) {
    MemberList* members = &listing->members;
    size_t twice = find_named_twice(members);
    if (twice != SIZE_MAX) stop_named_alike(bundle, kept_name(*members, twice), kept_name(*members, twice));
    size_t first = 0;
    size_t second = 0;
    if (plat_folds_case(work_dir) && find_case_pair(members, &first, &second)) {
        stop_named_alike(bundle, kept_name(*members, first), kept_name(*members, second));
    }
}

// On a console the extraction of the OBBs shows its share on the last
// "Extracting" line, rewritten in place at most every
// OBB_PROGRESS_STEP_MS from the sizes of the growing files, and left as the
// plain line once the tool has ended; elsewhere (a pipe, a file) the lines
// are printed whole before the extraction.
constexpr uint64_t OBB_PROGRESS_STEP_MS = 250;

struct ObbProgress {
    const MemberList* members;
    uint64_t total;     // the bytes of the OBBs announced
    uint64_t shown_at;  // plat_monotonic_ms of the last share shown
    unsigned shown;     // the last share shown, in percent
    char about[STREAM_LINE_CAP + 32];  // the last line's text
};

// True for a member that is announced and taken: a main OBB file at the top
// of the OBB folder.
static bool announced(const MemberList& members, size_t index) {
    const KeptMember& member = members.members[index];
    const char* name = kept_name(members, index);
    return member.wanted && member.type == '-' && in_member_word(name, OBB_MEMBERS) &&
           strchr(below_obb_folder(name), '/') == nullptr;
}

// Names each main OBB at the top of the bundle's OBB folder with its size,
// in the listing's order, before their extraction; true when the bundle
// holds any OBB member. With progress (a console) the last line is left
// open for the share, which progress is made ready to show. Stops the
// program for an OBB member that is no regular file or directory.
static bool announce_obbs(const char* bundle, BundleListing* listing, ObbProgress* progress) {
    MemberList* members = &listing->members;
    sort_in_listed_order(members);
    bool any = false;
    size_t last = SIZE_MAX;
    for (size_t i = 0; i < members->count; i++) {
        any = any || (members->members[i].wanted && in_member_word(kept_name(*members, i), OBB_MEMBERS));
        if (announced(*members, i)) last = i;
    }
    for (size_t i = 0; i < members->count; i++) {
        if (!announced(*members, i)) continue;
        const uint64_t size = members->members[i].size;
        // Only shown: a cut text still names the member.
        char about[STREAM_LINE_CAP + 32];
        const uint64_t mib = 1 << 20;
        (void)format_into(about, "%s (%llu MB)", below_obb_folder(kept_shown(*members, i)),
                          static_cast<unsigned long long>((size + mib - 1) / mib));
        if (progress != nullptr) progress->total += size;
        if (progress != nullptr && i == last) {
            (void)format_into(progress->about, "%s", about);
            print_formatted("Extracting %s ...", about);
        } else {
            print_formatted("Extracting %s ...\n", about);
        }
    }
    if (listing->obb_damaged) stop_unpack_failed(bundle);
    if (progress != nullptr && last != SIZE_MAX) {
        progress->members = members;
        progress->shown_at = plat_monotonic_ms();
        print_formatted("\rExtracting %s ... %u%%", progress->about, 0u);
    }
    return any;
}

// Shows the share of the announced OBBs that has come out so far.
static void show_obb_progress(void* context) {
    ObbProgress* progress = static_cast<ObbProgress*>(context);
    if (progress->members == nullptr || progress->total == 0) return;
    const uint64_t now = plat_monotonic_ms();
    if (now - progress->shown_at < OBB_PROGRESS_STEP_MS) return;
    const MemberList& members = *progress->members;
    uint64_t done = 0;
    for (size_t i = 0; i < members.count; i++) {
        if (!announced(members, i)) continue;
        char path[PLAT_PATH_CAP];
        uint64_t size = 0;
        if (format_into(path, "%s" PLAT_SEP "%s", work_dir, below_obb_folder(kept_name(members, i))) &&
            plat_plain_file_size(path, &size)) {
            done += std::min(size, members.members[i].size);
        }
    }
    // The full share waits for the tool's end: the file may not be whole yet.
    unsigned share = static_cast<unsigned>(static_cast<double>(done) * 100.0 / static_cast<double>(progress->total));
    if (share > 99) share = 99;
    progress->shown_at = now;
    if (share == progress->shown) return;
    progress->shown = share;
    print_formatted("\rExtracting %s ... %u%%", progress->about, share);
}

// The plain line over the share: blanks cover the longest share, " 100%".
static void finish_obb_progress(const ObbProgress* progress) {
    if (progress->members != nullptr) print_formatted("\rExtracting %s ...     \n", progress->about);
}

// True when name lies in or below one of the words.
static bool in_words(const char* name, const ExtractionWords& words) {
    for (const char* word : words.words) {
        if (word != nullptr && in_member_word(name, word)) return true;
    }
    return false;
}

// Runs the one extraction of the members that words name from bundle into
// dir (losing the OBB folder's levels with obb set) and checks each that
// the listing names against what came out. A failed extraction of members
// that the bundle does hold means the file is damaged or the disk is full:
// the run stops naming the bundle as given. Every word must name a listed
// member; nothing is run when the listing names none. progress, unless
// null, is shown while the tool runs.
static void extract_checked(const char* bundle, const char* dir, const ExtractionWords& words, bool obb,
                            const BundleListing& listing, ObbProgress* progress) {
    const MemberList& members = listing.members;
    bool any = false;
    for (size_t i = 0; i < members.count && !any; i++) any = in_words(kept_name(members, i), words);
    if (!any) return;
    const char* options = obb ? OBB_OPTIONS : "";
    int status = progress != nullptr
                     ? extract_members_watched(bundle, dir, options, words.line, show_obb_progress, progress)
                     : extract_members(bundle, dir, options, words.line);
    if (status != 0) stop_unpack_failed(bundle);
    for (size_t i = 0; i < members.count; i++) {
        const char* name = kept_name(members, i);
        if (!in_words(name, words)) continue;
        if (obb) name = below_obb_folder(name);
        // The OBB folder itself is stripped to nothing.
        if (name[0] == 0) continue;
        ListedMember member = {};
        member.type = members.members[i].type;
        member.size = members.members[i].size;
        // Members in subfolders are never used, and may lie deeper than a
        // path can reach.
        char path[PLAT_PATH_CAP];
        if (!format_into(path, "%s" PLAT_SEP "%s", dir, name)) continue;
        if (!member_came_out(member, path)) stop_unpack_failed(bundle);
    }
}

// Counts the APK files at the top level of apk_dir. Anything else named
// *.apk there is damage: the listing showed files; a folder is named.
static unsigned count_apks(const char* apk_dir, const char* bundle) {
    char pattern[PLAT_PATH_CAP];
    format_path(pattern, "%s" PLAT_SEP "*.apk", apk_dir);
    PlatDirEntry entry;
    PlatFind* find = plat_find_first(pattern, &entry);
    if (!find) return 0;
    unsigned files = 0;
    do {
        char path[PLAT_PATH_CAP];
        format_path(path, "%s" PLAT_SEP "%s", apk_dir, entry.name);
        uint64_t size = 0;
        // Nothing but a file is an APK; a folder of that name is named as one.
        if (entry.is_dir && !entry.is_link) {
            fatal_stop("could not unpack %s: %s in it is a folder, not an APK file", bundle, entry.name);
        }
        if (entry.is_link || !plat_plain_file_size(path, &size)) stop_unpack_failed(bundle);
        ++files;
    } while (plat_find_next(find, &entry));
    plat_find_close(find);
    return files;
}

// The version code that the manifest extracted into apk_dir gives
// ("version_code": a number, or digits between double quotes), into code;
// "" without one. Only the manifest's start is read.
static void read_version_code(const char* apk_dir, char (&code)[VERSION_CODE_CAP]) {
    static const char KEY[] = "\"version_code\"";
    static char manifest[16384];
    code[0] = 0;
    manifest[0] = 0;
    char path[PLAT_PATH_CAP];
    format_path(path, "%s" PLAT_SEP MANIFEST_NAME, apk_dir);
    FILE* file = plat_open_regular_read(path);
    if (file != nullptr) {
        manifest[fread(manifest, 1, sizeof manifest - 1, file)] = 0;
        fclose(file);
    }
    const char* key = strstr(manifest, KEY);
    if (!key) return;
    const char* value = key + sizeof KEY - 1;
    value += strspn(value, " \t\r\n");
    if (*value++ != ':') return;
    value += strspn(value, " \t\r\n");
    bool quoted = *value == '"';
    if (quoted) value++;
    size_t count = strspn(value, "0123456789");
    if (count == 0 || count >= VERSION_CODE_CAP || (quoted && value[count] != '"')) return;
    memcpy(code, value, count);
    code[count] = 0;
}

// Sets obb_file to the first main OBB extracted into the work directory
// (main_obb_prefer for the manifest's version code, as for the phone's)
// that is a plain file; leaves it empty when there is none.
static void pick_obb(const char* version_code) {
    char pattern[PLAT_PATH_CAP];
    format_path(pattern, "%s" PLAT_SEP "main.*.obb", work_dir);
    PlatDirEntry entry;
    PlatFind* find = plat_find_first(pattern, &entry);
    if (!find) return;
    char chosen[PLAT_PATH_CAP] = "";
    do {
        if (!entry.is_link && !entry.is_dir && main_obb_prefer(entry.name, chosen, version_code)) {
            format_path(chosen, "%s", entry.name);
        }
    } while (plat_find_next(find, &entry));
    plat_find_close(find);
    if (chosen[0] != 0) format_path(setup_options.obb_file, "%s" PLAT_SEP "%s", work_dir, chosen);
}

void open_if_bundle() {
    const char* given = setup_options.apk_dir;
    // A directory is an APK folder; so is a link to one, from which the
    // probe below reads nothing. Anything but a regular file (a FIFO, say)
    // is never opened: the tool would wait on it.
    if (!plat_exists(given) || plat_is_dir(given) || !plat_is_file(given)) return;
    require_command_safe(given);
    require_archive_tool();
    BundleListing listing;
    list_bundle(given, &listing);
    if (!holds_apks(listing)) {
        free_members(&listing.members);
        return;
    }

    // apk_dir is replaced below; messages name the bundle as given.
    char bundle[PLAT_PATH_CAP];
    format_path(bundle, "%s", given);
    print_formatted("Opening %s ...\n", bundle);

    char apk_dir[PLAT_PATH_CAP];
    format_path(apk_dir, "%s" PLAT_SEP APK_DIR_NAME, work_dir);
    make_path(apk_dir);
    require_command_safe(apk_dir);
    require_names_apart(bundle, &listing);
    if (listing.apk_damaged) stop_unpack_failed(bundle);
    // An OBB on the command line wins; the bundle's is then not extracted,
    // and its manifest is not needed.
    const bool takes_obb = setup_options.obb_file[0] == 0 && listing.obb_listed;
    const bool takes_manifest = takes_obb && listing.manifest_listed;
    extract_checked(bundle, apk_dir, takes_manifest ? APKS_AND_MANIFEST : APKS, false, listing, nullptr);
    if (count_apks(apk_dir, bundle) == 0) fatal_stop("no .apk files in %s", bundle);
    format_path(setup_options.apk_dir, "%s", apk_dir);

    static ObbProgress progress;
    progress = ObbProgress{};
    ObbProgress* shown = plat_stdout_is_console() ? &progress : nullptr;
    if (takes_obb && announce_obbs(bundle, &listing, shown)) {
        extract_checked(bundle, work_dir, OBBS, true, listing, shown);
        if (shown != nullptr) finish_obb_progress(shown);
        char version_code[VERSION_CODE_CAP];
        read_version_code(apk_dir, version_code);
        pick_obb(version_code);
    }
    free_members(&listing.members);
}
