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
// picks the OBB. The main OBBs are taken from the bundle's top when any lies
// there (a zip of the files beside the APKs), else from its OBB folder.
#define APK_WORD "\"*.apk\""
#define OBB_WORD "\"" GAME_OBB_FOLDER "main.*.obb\""
#define TOP_OBB_WORD "\"main.*.obb\""
#define MANIFEST_NAME "manifest.json"
static const char APK_MEMBERS[] = APK_WORD;
static const char OBB_MEMBERS[] = OBB_WORD;
static const char TOP_OBB_MEMBERS[] = TOP_OBB_WORD;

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
static const ExtractionWords TOP_OBBS = {TOP_OBB_WORD, {TOP_OBB_WORD, nullptr}};
// The OBB loses the three levels of GAME_OBB_FOLDER and lands in the work
// directory itself: below them its path would outgrow the path buffers for
// destinations that every other path still fits. APKs one folder down lose
// that folder's level the same way.
static unsigned folder_levels(const char* path) {
    unsigned levels = 0;
    for (; *path != 0; path++) levels += *path == '/';
    return levels;
}

// The one whole listing of a bundle, kept for every check of it.
struct BundleListing {
    const char* path;         // the bundle's path, for the archive tool
    unsigned lines;           // the lines of the listing
    unsigned apk_files;       // the APK members that are regular files with data
    unsigned apks_encrypted;  // the same, of those the zip records mark encrypted
    bool apk_damaged;         // an APK member that is no regular file or directory, or a line not read
    bool obb_damaged;         // the same for an OBB member
    bool obb_listed;          // an OBB member stands in the listing
    unsigned top_obb_files;   // the main OBB files at the top level
    bool manifest_listed;     // the manifest stands in it, a regular file at the top level
    bool out_of_memory;       // the names did not fit in memory
    MemberList members;       // every member, the APKs and OBBs marked wanted
};

// The name of a member below the levels of folder ("a/b/").
static const char* below_folder(const char* name, const char* folder) {
    const size_t length = strlen(folder);
    return strncmp(name, folder, length) == 0 ? name + length : name;
}

// The name of an OBB member below the OBB folder's levels.
static const char* below_obb_folder(const char* name) {
    return below_folder(name, GAME_OBB_FOLDER);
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
    bool top_obb = in_member_word(member.name, TOP_OBB_MEMBERS);
    bool obb = top_obb || in_member_word(member.name, OBB_MEMBERS);
    // A link, FIFO, socket or device is never used.
    bool plain = member.type == '-' || member.type == 'd';
    listing->apk_damaged = listing->apk_damaged || (apk && !plain);
    listing->obb_damaged = listing->obb_damaged || (obb && !plain);
    listing->apk_files += apk && member.type == '-' && member.size > 0;
    listing->obb_listed = listing->obb_listed || obb;
    listing->top_obb_files += top_obb && member.type == '-' && strchr(member.name, '/') == nullptr;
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

// Lists the whole bundle at path once into *listing. Stops the program,
// naming the bundle as bundle, when the archive tool takes it for an archive
// but cannot read it to its end (a download cut short), or when its zip
// records disagree. A file that is no archive at all lists no APK, and the
// caller leaves it alone.
static void list_bundle(const char* path, const char* bundle, BundleListing* listing) {
    *listing = BundleListing{};
    listing->path = path;
    if (list_members(path, "", check_bundle_line, listing) != 0 && (listing->lines > 0 || starts_as_zip(path))) {
        stop_unpack_failed(bundle);
    }
    // A listing too large to hold is of no game's bundle.
    if (listing->out_of_memory || !zip_records_agree(path, count_encrypted_apk, listing)) {
        stop_unpack_failed(bundle);
    }
}

// Where a bundle's APKs lie: at its top, or else in the one folder just
// below the top that holds them (not the bundle tool's standalones or
// asset-slices) or the one bundle at its top (a zip of an .xapk). The first
// two of those below the top are kept, for the choice or the message.
struct BundleSet {
    bool top;                   // APK files with data at the top
    unsigned others;            // the folders of APKs and the bundles
    char first[PLAT_PATH_CAP];  // a folder with its closing '/', or a bundle's name
    char second[PLAT_PATH_CAP];
    bool first_is_bundle;
};

static void add_other(BundleSet* set, const char* name, size_t length, bool is_bundle) {
    char other[PLAT_PATH_CAP];
    // A name too long for a path is of no set the run could take.
    if (length >= sizeof other) return;
    memcpy(other, name, length);
    other[length] = 0;
    if (strcmp(other, set->first) == 0 || strcmp(other, set->second) == 0) return;
    if (set->others == 0) set->first_is_bundle = is_bundle;
    if (set->others < 2) format_path(set->others == 0 ? set->first : set->second, "%s", other);
    set->others++;
}

static void find_bundle_set(const BundleListing& listing, BundleSet* set) {
    *set = BundleSet{};
    const MemberList& members = listing.members;
    for (size_t i = 0; i < members.count; i++) {
        const KeptMember& member = members.members[i];
        const char* name = kept_name(members, i);
        if (member.type != '-' || member.size == 0) continue;
        const bool apk = member.wanted && in_member_word(name, APK_MEMBERS);
        const char* slash = strchr(name, '/');
        if (slash == nullptr) {
            set->top = set->top || apk;
            if (!apk && has_bundle_suffix(name)) add_other(set, name, strlen(name), true);
            continue;
        }
        char folder[PLAT_PATH_CAP];
        const size_t length = static_cast<size_t>(slash - name);
        if (!apk || strchr(slash + 1, '/') != nullptr || length >= sizeof folder) continue;
        memcpy(folder, name, length);
        folder[length] = 0;
        if (!is_left_out_folder(folder)) add_other(set, name, length + 1, false);
    }
}

// Stops the program unless name (a member's, or a folder's with its closing
// '/') can stand in the archive tool's command line as a member word.
static void require_word_name(const char* bundle, const char* name) {
    require_command_safe(name);
    if (has_pattern_character(name)) {
        fatal_stop("cannot take %s out of %s: its name holds * ? [ or \\; unzip %s and give what it holds with "
                   "--apks",
                   name, bundle, bundle);
    }
}

// True when bundle holds an APK member that the archive tool can read: a
// regular file with data that is not encrypted. A single APK, an empty or
// encrypted bundle and one whose APK members are only links hold none.
static bool holds_apks(const BundleListing& listing) {
    return listing.apk_files > listing.apks_encrypted;
}

// On a console the extraction of the OBBs shows its share on the last
// "Extracting" line, rewritten in place at most every
// OBB_PROGRESS_STEP_MS from the sizes of the growing files, and left as the
// plain line once the tool has ended; elsewhere (a pipe, a file) the lines
// are printed whole before the extraction.
constexpr uint64_t OBB_PROGRESS_STEP_MS = 250;

struct ObbProgress {
    const MemberList* members;
    const char* word;   // the OBB members' word: OBB_MEMBERS or TOP_OBB_MEMBERS
    uint64_t total;     // the bytes of the OBBs announced
    uint64_t shown_at;  // plat_monotonic_ms of the last share shown
    unsigned shown;     // the last share shown, in percent
    char about[STREAM_LINE_CAP + 32];  // the last line's text
};

// True for a member that is announced and taken: a main OBB file that word
// names, at the top of the OBB folder (OBB_MEMBERS) or of the bundle
// (TOP_OBB_MEMBERS).
static bool announced(const MemberList& members, size_t index, const char* word) {
    const KeptMember& member = members.members[index];
    const char* name = kept_name(members, index);
    return member.wanted && member.type == '-' && in_member_word(name, word) &&
           strchr(below_obb_folder(name), '/') == nullptr;
}

// Names each main OBB that word names (see announced) with its size, in the
// listing's order, before their extraction; true when the bundle holds any
// OBB member of word. With progress (a console) the last line is left open
// for the share, which progress is made ready to show. Stops the program
// for an OBB member that is no regular file or directory.
static bool announce_obbs(const char* bundle, BundleListing* listing, ObbProgress* progress, const char* word) {
    MemberList* members = &listing->members;
    sort_in_listed_order(members);
    bool any = false;
    size_t last = SIZE_MAX;
    for (size_t i = 0; i < members->count; i++) {
        any = any || (members->members[i].wanted && in_member_word(kept_name(*members, i), word));
        if (announced(*members, i, word)) last = i;
    }
    for (size_t i = 0; i < members->count; i++) {
        if (!announced(*members, i, word)) continue;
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
        progress->word = word;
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
        if (!announced(members, i, progress->word)) continue;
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
// dir (losing the levels of the folder strip, "" for none) and checks each that
// the listing names against what came out. A failed extraction of members
// that the bundle does hold means the file is damaged or the disk is full:
// the run stops naming the bundle as given. Every word must name a listed
// member; nothing is run when the listing names none. progress, unless
// null, is shown while the tool runs.
static void extract_checked(const char* bundle, const char* dir, const ExtractionWords& words, const char* strip,
                            const BundleListing& listing, ObbProgress* progress) {
    const MemberList& members = listing.members;
    bool any = false;
    for (size_t i = 0; i < members.count && !any; i++) any = in_words(kept_name(members, i), words);
    if (!any) return;
    char options[32] = "";
    if (strip[0] != 0) format_path(options, "--strip-components %u", folder_levels(strip));
    int status = progress != nullptr
                     ? extract_members_watched(listing.path, dir, options, words.line, show_obb_progress, progress)
                     : extract_members(listing.path, dir, options, words.line);
    if (status != 0) stop_unpack_failed(bundle);
    for (size_t i = 0; i < members.count; i++) {
        const char* name = kept_name(members, i);
        if (!in_words(name, words)) continue;
        name = below_folder(name, strip);
        // The stripped folder itself comes out as nothing.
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

// A fresh extraction share to show, on a console; nullptr elsewhere, where
// the share is not shown.
static ObbProgress* new_obb_progress() {
    static ObbProgress progress;
    progress = ObbProgress{};
    return plat_stdout_is_console() ? &progress : nullptr;
}

// Extracts the main OBBs that the listing shows at the bundle's top
// (at_top) or at the top of its OBB folder into the work directory, which
// they land in without the folder's levels.
static void extract_obbs(const char* bundle, const BundleListing& listing, bool at_top, ObbProgress* progress) {
    extract_checked(bundle, work_dir, at_top ? TOP_OBBS : OBBS, at_top ? "" : GAME_OBB_FOLDER, listing, progress);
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

// Sets obb_file to the main OBB extracted into the work directory that
// choose_main_obb takes for the manifest's version code, as for the
// phone's; leaves it empty when there is none.
static void pick_obb(const char* version_code) {
    char chosen[PLAT_PATH_CAP];
    if (choose_main_obb(work_dir, version_code, chosen)) format_path(setup_options.obb_file, "%s", chosen);
}

// The bundle's stored OBB, once open_if_bundle has found one.
static BundledObb stored_obb;
static bool obb_stored = false;

const BundledObb* bundled_obb() { return obb_stored ? &stored_obb : nullptr; }

// The index of the announced main OBB (of the members' word) that
// main_obb_prefer picks for the version code, as pick_obb picks among those
// extracted; SIZE_MAX for none.
static size_t chosen_announced(const MemberList& members, const char* word, const char* version_code) {
    char chosen[PLAT_PATH_CAP] = "";
    size_t index = SIZE_MAX;
    for (size_t i = 0; i < members.count; i++) {
        const char* name = below_obb_folder(kept_name(members, i));
        if (announced(members, i, word) && main_obb_prefer(name, chosen, version_code)) {
            format_path(chosen, "%s", name);
            index = i;
        }
    }
    return index;
}

// What the walk of the zip records finds of one member.
struct RecordSearch {
    const char* name;
    unsigned found;  // records with that name
    ZipRecordSeen seen;
};

static void find_record(const ZipRecordSeen& seen, void* context) {
    RecordSearch* search = static_cast<RecordSearch*>(context);
    if (seen.name_length != strlen(search->name) || memcmp(seen.name, search->name, seen.name_length) != 0) return;
    search->found++;
    search->seen = seen;
}

// The bundle as messages name it, for the radio stage's stop when the stored
// OBB's data turn out damaged.
static char stored_bundle_shown[PLAT_PATH_CAP];

static void stop_stored_obb_damaged(const char*) {
    stop_unpack_failed(stored_bundle_shown);
}

// When the main OBB (of the members' word) that the version code picks is
// stored in the bundle at path as it is, at a place that its zip records
// give and check as they do for the archive tool: sets obb_file to the
// bundle and stored_obb to the member, and returns true. False for one that
// must be extracted (compressed, encrypted, or not found thus), which the
// caller then does as before. Stops the program, naming the bundle as
// bundle, when the records no longer agree.
static bool take_stored_obb(const char* path, const char* bundle, const BundleListing& listing, const char* word,
                            const char* version_code) {
    const MemberList& members = listing.members;
    const size_t index = chosen_announced(members, word, version_code);
    if (index == SIZE_MAX) return false;
    RecordSearch search = {kept_name(members, index), 0, {}};
    if (!zip_records_agree(path, find_record, &search)) stop_unpack_failed(bundle);
    const ZipRecordSeen& seen = search.seen;
    const uint64_t size = members.members[index].size;
    FILE* file = plat_open_regular_read(path);
    const int64_t file_size = file != nullptr ? plat_file_size(file) : -1;
    if (file != nullptr) fclose(file);
    // The data must lie whole in the file, as the listing has their size.
    if (search.found != 1 || seen.method != 0 || seen.encrypted || !seen.sizes_known || seen.full_size != size ||
        seen.packed_size != size || file_size < 0 || seen.data_offset > static_cast<uint64_t>(file_size) ||
        size > static_cast<uint64_t>(file_size) - seen.data_offset) {
        return false;
    }
    stored_obb.offset = seen.data_offset;
    stored_obb.size = size;
    stored_obb.crc = seen.crc;
    stored_obb.stop_damaged = stop_stored_obb_damaged;
    format_path(stored_bundle_shown, "%s", bundle);
    (void)format_into(stored_obb.shown, "%s in %s", below_obb_folder(kept_shown(members, index)), bundle);
    obb_stored = true;
    format_path(setup_options.obb_file, "%s", path);
    return true;
}

// Takes the one bundle that the bundle at the top holds, named inner, into
// <work>/bundle and opens it as the bundle given.
static void open_inner_bundle(const char* bundle, const BundleListing& listing, const char* inner);

// Opens the bundle at path, named bundle in messages; a bundle that holds
// only one bundle (nested false) is opened as that one.
static void open_bundle(const char* path, const char* shown, bool nested) {
    require_command_safe(path);
    require_archive_tool();
    BundleListing listing;
    list_bundle(path, shown, &listing);
    BundleSet set;
    find_bundle_set(listing, &set);
    const bool one_below = !set.top && set.others == 1;
    const bool inner = one_below && set.first_is_bundle && !nested;
    if (!holds_apks(listing) && !inner) {
        free_members(&listing.members);
        return;
    }

    // apk_dir is replaced below; messages name the bundle as shown.
    char bundle[PLAT_PATH_CAP];
    format_path(bundle, "%s", shown);
    print_formatted("Opening %s ...\n", bundle);
    if (!set.top && set.others > 1) stop_several_sets(bundle, set.first, set.second);
    require_names_apart(bundle, &listing.members, plat_folds_case(work_dir));
    if (listing.apk_damaged) stop_unpack_failed(bundle);
    if (inner) {
        open_inner_bundle(bundle, listing, set.first);
        free_members(&listing.members);
        return;
    }

    char apk_dir[PLAT_PATH_CAP];
    format_path(apk_dir, "%s" PLAT_SEP APK_DIR_NAME, work_dir);
    make_path(apk_dir);
    require_command_safe(apk_dir);
    // An OBB on the command line wins; the bundle's is then not extracted,
    // and its manifest is not needed.
    const bool takes_obb = setup_options.obb_file[0] == 0 && listing.obb_listed;
    const bool takes_manifest = takes_obb && listing.manifest_listed;
    if (one_below && !set.first_is_bundle) {
        // The APKs of a zipped folder, or the bundle tool's splits/.
        require_word_name(bundle, set.first);
        char word[PLAT_PATH_CAP + 8];
        format_path(word, "\"%s*.apk\"", set.first);
        const ExtractionWords folder_apks = {word, {word, nullptr}};
        extract_checked(bundle, apk_dir, folder_apks, set.first, listing, nullptr);
    } else {
        extract_checked(bundle, apk_dir, takes_manifest ? APKS_AND_MANIFEST : APKS, "", listing, nullptr);
    }
    if (count_apks(apk_dir, bundle) == 0) fatal_stop("no .apk files in %s", bundle);
    format_path(setup_options.apk_dir, "%s", apk_dir);

    ObbProgress* progress = new_obb_progress();
    const bool at_top = listing.top_obb_files > 0;
    const char* obb_word = at_top ? TOP_OBB_MEMBERS : OBB_MEMBERS;
    if (takes_obb && announce_obbs(bundle, &listing, progress, obb_word)) {
        char version_code[VERSION_CODE_CAP];
        read_version_code(apk_dir, version_code);
        // A stored OBB is read inside the bundle by the radio stage; only a
        // compressed one comes out.
        const bool stored = take_stored_obb(path, bundle, listing, obb_word, version_code);
        if (!stored) extract_obbs(bundle, listing, at_top, progress);
        if (progress != nullptr) finish_obb_progress(progress);
        if (!stored) pick_obb(version_code);
    }
    free_members(&listing.members);
}

// The main OBB files that a zip given with --obb holds where a bundle's are
// taken from: at its top (TOP_OBB_MEMBERS) and at the top of its OBB folder
// (OBB_MEMBERS); the last of each in *top and *folder (SIZE_MAX for none).
static unsigned count_zip_obbs(const MemberList& members, size_t* top, size_t* folder) {
    unsigned count = 0;
    *top = SIZE_MAX;
    *folder = SIZE_MAX;
    for (size_t i = 0; i < members.count; i++) {
        if (announced(members, i, TOP_OBB_MEMBERS)) {
            *top = i;
            count++;
        } else if (announced(members, i, OBB_MEMBERS)) {
            *folder = i;
            count++;
        }
    }
    return count;
}

void open_if_obb_zip(bool (*obb_supported)(const char* path)) {
    const char* given = setup_options.obb_file;
    if (!plat_is_file(given) || plat_is_dir(given) || !starts_as_zip(given) || obb_supported(given)) return;
    require_command_safe(given);
    require_archive_tool();
    // obb_file is replaced below; messages name the zip as given.
    char zip[PLAT_PATH_CAP];
    format_path(zip, "%s", given);
    // A file that the archive tool cannot read at all is left to the radio
    // stage, which names it as no OBB; one read in part is damaged.
    BundleListing listing = {};
    listing.path = zip;
    const int status = list_members(zip, "", check_bundle_line, &listing);
    if (status != 0 && listing.lines == 0) {
        free_members(&listing.members);
        return;
    }
    if (status != 0 || listing.out_of_memory || !zip_records_agree(zip)) stop_unpack_failed(zip);
    size_t top = SIZE_MAX;
    size_t folder = SIZE_MAX;
    const unsigned count = count_zip_obbs(listing.members, &top, &folder);
    if (count == 0) {
        fatal_stop("%s is a zip file with no main.*.obb in it: give the game's OBB file itself with --obb, "
                   "or leave --obb out",
                   zip);
    }
    if (count > 1) {
        fatal_stop("%s is a zip file with more than one main.*.obb in it: unzip it and give the one of your "
                   "game's version with --obb",
                   zip);
    }
    print_formatted("Opening %s ...\n", zip);
    require_names_apart(zip, &listing.members, plat_folds_case(work_dir));
    const bool at_top = top != SIZE_MAX;
    ObbProgress* progress = new_obb_progress();
    announce_obbs(zip, &listing, progress, at_top ? TOP_OBB_MEMBERS : OBB_MEMBERS);
    extract_obbs(zip, listing, at_top, progress);
    if (progress != nullptr) finish_obb_progress(progress);
    // The listing is in its order again; the one OBB is the only member of
    // its word at that place.
    count_zip_obbs(listing.members, &top, &folder);
    const size_t index = at_top ? top : folder;
    char path[PLAT_PATH_CAP];
    if (!format_into(path, "%s" PLAT_SEP "%s", work_dir, below_obb_folder(kept_name(listing.members, index)))) {
        fatal_stop("the path is too long: %s", below_obb_folder(kept_name(listing.members, index)));
    }
    format_path(setup_options.obb_file, "%s", path);
    free_members(&listing.members);
}

bool bundle_holds_obb(const char* path) {
    if (!plat_is_file(path) || plat_is_dir(path)) return false;
    require_command_safe(path);
    require_archive_tool();
    BundleListing listing = {};
    (void)list_members(path, "", check_bundle_line, &listing);
    size_t top = SIZE_MAX;
    size_t folder = SIZE_MAX;
    const bool holds = !listing.out_of_memory && count_zip_obbs(listing.members, &top, &folder) > 0;
    free_members(&listing.members);
    return holds;
}

static void open_inner_bundle(const char* bundle, const BundleListing& listing, const char* inner) {
    require_word_name(bundle, inner);
    char dir[PLAT_PATH_CAP];
    format_path(dir, "%s" PLAT_SEP BUNDLE_DIR_NAME, work_dir);
    make_path(dir);
    require_command_safe(dir);
    char word[PLAT_PATH_CAP + 8];
    format_path(word, "\"%s\"", inner);
    const ExtractionWords member = {word, {word, nullptr}};
    extract_checked(bundle, dir, member, "", listing, nullptr);
    char path[PLAT_PATH_CAP];
    format_path(path, "%s" PLAT_SEP "%s", dir, inner);
    open_bundle(path, inner, true);
}

void open_if_bundle() {
    const char* given = setup_options.apk_dir;
    obb_stored = false;
    // A directory is an APK folder; so is a link to one, from which the
    // probe below reads nothing. Anything but a regular file (a FIFO, say)
    // is never opened: the tool would wait on it.
    if (!plat_exists(given) || plat_is_dir(given) || !plat_is_file(given)) return;
    char shown[PLAT_PATH_CAP];
    format_path(shown, "%s", given);
    open_bundle(shown, shown, false);
}
