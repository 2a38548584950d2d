// The player's files: which of what --apks names is the game's one set of
// APKs. The same rule holds for a folder, a bundle and files dropped
// together: the APKs at the top, or, when the top holds none, in the one
// folder below that holds them, leaving out the bundle tool's standalone
// and asset-slice folders; a folder without APKs but with one bundle is that
// bundle. Where two sets could mix, the run stops naming them, never
// guessing. Two different files for one APK stop it too.
#include <string.h>

#include <algorithm>

#include "driver/driver.h"
#include "filetree/filetree.h"
#include "phone/packages/packages.h"
#include "phone/packages/unpack.h"
#include "phone/phone.h"
#include "platform/platform.h"

static const char SEVERAL_SETS[] =
    "%s holds more than one set of the game's APKs (%s and %s): keep only the one to set up from and run again";
static const char TWO_COPIES[] = "two different copies of %s: %s and %s; keep only the newer one and run again";

// The bundle formats a player's tools write, by their names' ends.
static const char* const BUNDLE_SUFFIXES[] = {".xapk", ".apks", ".apkm"};
// The folders of the bundle tool's output that hold other APK sets than the
// phone's own split APKs.
static const char* const LEFT_OUT_FOLDERS[] = {"standalones", "asset-slices"};

static char folded(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ends_with_folded(const char* name, const char* suffix) {
    const size_t length = strlen(name);
    const size_t suffix_length = strlen(suffix);
    if (length <= suffix_length) return false;
    for (size_t i = 0; i < suffix_length; i++) {
        if (folded(name[length - suffix_length + i]) != folded(suffix[i])) return false;
    }
    return true;
}

bool has_obb_suffix(const char* name) {
    return ends_with_folded(name, ".obb");
}

bool has_apk_suffix(const char* name) {
    return ends_with_folded(name, ".apk");
}

bool has_bundle_suffix(const char* name) {
    for (const char* suffix : BUNDLE_SUFFIXES) {
        if (ends_with_folded(name, suffix)) return true;
    }
    return false;
}

bool is_left_out_folder(const char* name) {
    for (const char* left_out : LEFT_OUT_FOLDERS) {
        size_t i = 0;
        while (left_out[i] != 0 && folded(name[i]) == left_out[i]) i++;
        if (left_out[i] == 0 && name[i] == 0) return true;
    }
    return false;
}

bool has_pattern_character(const char* name) {
    return strpbrk(name, "*?[\\") != nullptr;
}

// Counts the APK files (anything named *.apk but a folder) at the top of
// folder.
static unsigned count_apk_files(const char* folder) {
    char pattern[PLAT_PATH_CAP];
    if (!format_into(pattern, "%s" PLAT_SEP "*.apk", folder)) return 0;
    PlatDirEntry entry;
    PlatFind* find = plat_find_first(pattern, &entry);
    if (find == nullptr) return 0;
    unsigned files = 0;
    do {
        files += !entry.is_dir;
    } while (plat_find_next(find, &entry));
    plat_find_close(find);
    return files;
}

// What a folder without APKs of its own holds that could be the set: the
// folders just below that hold APKs, and the bundles beside them. The first
// two of them are kept, for the choice or the message.
struct FolderSurvey {
    unsigned sets;
    char first[PLAT_PATH_CAP];
    char second[PLAT_PATH_CAP];
};

static void add_candidate(FolderSurvey* survey, const char* path) {
    if (survey->sets < 2) format_path(survey->sets == 0 ? survey->first : survey->second, "%s", path);
    survey->sets++;
}

static void survey_folder(const char* folder, FolderSurvey* survey) {
    *survey = FolderSurvey{};
    char pattern[PLAT_PATH_CAP];
    // A folder name with no room for the pattern is a folder without APKs.
    if (!format_into(pattern, "%s" PLAT_SEP "*", folder)) return;
    PlatDirEntry entry;
    PlatFind* find = plat_find_first(pattern, &entry);
    if (find == nullptr) return;
    do {
        if (strcmp(entry.name, ".") == 0 || strcmp(entry.name, "..") == 0 || entry.is_link) continue;
        char path[PLAT_PATH_CAP];
        // An entry whose path does not fit holds nothing the run could read.
        if (!format_into(path, "%s" PLAT_SEP "%s", folder, entry.name)) continue;
        if (entry.is_dir ? !is_left_out_folder(entry.name) && count_apk_files(path) > 0
                         : entry.is_plain && has_bundle_suffix(entry.name)) {
            add_candidate(survey, path);
        }
    } while (plat_find_next(find, &entry));
    plat_find_close(find);
}

void choose_apk_source() {
    const char* given = setup_options.apk_dir;
    if (plat_is_file(given) && has_obb_suffix(given)) {
        fatal_stop("%s is the game's OBB file (the radio): give the APK folder or bundle with --apks, and this file "
                   "with --obb",
                   given);
    }
    if (!plat_is_dir(given) || count_apk_files(given) > 0) return;
    FolderSurvey survey;
    survey_folder(given, &survey);
    if (survey.sets > 1) fatal_stop(SEVERAL_SETS, given, survey.first, survey.second);
    if (survey.sets == 1) format_path(setup_options.apk_dir, "%s", survey.first);
}

void stop_several_sets(const char* where, const char* one, const char* other) {
    fatal_stop(SEVERAL_SETS, where, one, other);
}

// ---------------------------------------------------------------------------
// One copy of each APK

// The name of an APK as the set knows it: ASCII case folded, and without
// the " (N)" that a browser adds to a file downloaded twice. False when it
// does not fit.
static bool apk_key(const char* name, char (&key)[PLAT_PATH_CAP]) {
    size_t length = strlen(name);
    if (length >= sizeof key) return false;
    for (size_t i = 0; i <= length; i++) key[i] = folded(name[i]);
    if (!ends_with_folded(key, ".apk")) return true;
    size_t stem = length - 4;
    if (stem < 4 || key[stem - 1] != ')') return true;
    size_t open = stem - 1;
    while (open > 0 && key[open - 1] >= '0' && key[open - 1] <= '9') open--;
    if (open == stem - 1 || open < 3 || key[open - 1] != '(' || key[open - 2] != ' ') return true;
    memmove(key + open - 2, key + stem, 5);
    return true;
}

// True when the files at a and b hold the same bytes.
static bool same_content(const char* a, const char* b) {
    FILE* one = plat_open_regular_read(a);
    FILE* other = plat_open_regular_read(b);
    bool same = one != nullptr && other != nullptr;
    static char left[65536];
    static char right[sizeof left];
    while (same) {
        size_t got = fread(left, 1, sizeof left, one);
        same = fread(right, 1, sizeof right, other) == got && memcmp(left, right, got) == 0;
        if (got < sizeof left) break;
    }
    same = same && feof(one) && feof(other);
    if (one != nullptr) fclose(one);
    if (other != nullptr) fclose(other);
    return same;
}

void require_same_copies(const char* folder, const char* one, const char* other) {
    char a[PLAT_PATH_CAP];
    char b[PLAT_PATH_CAP];
    format_path(a, "%s" PLAT_SEP "%s", folder, one);
    format_path(b, "%s" PLAT_SEP "%s", folder, other);
    if (!same_content(a, b)) fatal_stop(TWO_COPIES, one, one, other);
}

// The key of a bundle tool's second variant ("base-master_2.apk") without
// its "_2"; false for any other key.
static bool first_variant_key(const char* key, char (&first)[PLAT_PATH_CAP]) {
    if (!ends_with_folded(key, "_2.apk")) return false;
    format_path(first, "%.*s.apk", static_cast<int>(strlen(key) - 6), key);
    return true;
}

// Stops the program when two of the kept APKs, sorted by key, are
// different files under one key, or one is the second variant of another.
static void check_kept_copies(const char* folder, MemberList* keys) {
    (void)find_named_twice(keys);
    for (size_t i = 1; i < keys->count; i++) {
        if (strcmp(kept_name(*keys, i - 1), kept_name(*keys, i)) != 0) continue;
        // The plain name first: the copy that a browser renamed is longer.
        const char* one = kept_shown(*keys, i - 1);
        const char* other = kept_shown(*keys, i);
        if (strlen(other) < strlen(one)) std::swap(one, other);
        require_same_copies(folder, one, other);
    }
    const char* names = keys->names;
    auto before = [names](const KeptMember& member, const char* key) { return strcmp(names + member.name_at, key) < 0; };
    for (size_t i = 0; i < keys->count; i++) {
        char first[PLAT_PATH_CAP];
        if (!first_variant_key(kept_name(*keys, i), first)) continue;
        KeptMember* end = keys->members + keys->count;
        const KeptMember* found = std::lower_bound(keys->members, end, static_cast<const char*>(first), before);
        if (found != end && strcmp(names + found->name_at, first) == 0) {
            fatal_stop(
                "%s and %s are variants of one APK for different phones: make the .apks for your phone alone, or "
                "keep the APKs of one variant only, and run again",
                names + found->shown_at, kept_shown(*keys, i));
        }
    }
}

void require_one_copy_each(const char* folder) {
    char pattern[PLAT_PATH_CAP];
    if (!format_into(pattern, "%s" PLAT_SEP "*.apk", folder)) return;
    PlatDirEntry entry;
    PlatFind* find = plat_find_first(pattern, &entry);
    if (find == nullptr) return;
    MemberList keys = {};
    do {
        ListedMember member = {};
        member.type = '-';
        char key[PLAT_PATH_CAP];
        // A name whose key does not fit is unpacked, and named, as it is.
        if (entry.is_dir || !apk_key(entry.name, key) || !format_into(member.name, "%s", key)) continue;
        if (!keep_member(&keys, member, true, entry.name)) {
            fatal_stop("%s holds too many .apk files to check; keep only the game's APKs in it and run again", folder);
        }
    } while (plat_find_next(find, &entry));
    plat_find_close(find);
    check_kept_copies(folder, &keys);
    free_members(&keys);
}

// ---------------------------------------------------------------------------
// APK files named one by one

const char* file_name(const char* path) {
    const char* name = path;
    for (const char* at = path; *at != 0; at++) {
        if (plat_is_separator(*at)) name = at + 1;
    }
    return name;
}

// Copies the file at from to the new file at to; false when the copy did
// not come out whole. A stop request ends the program between two blocks.
static bool copy_file(const char* from, const char* to) {
    FILE* in = plat_open_regular_read(from);
    if (in == nullptr) return false;
    FILE* out = plat_create_new_file(to);
    static char block[1 << 16];
    bool whole = out != nullptr;
    while (whole) {
        stop_if_requested();
        const size_t got = fread(block, 1, sizeof block, in);
        whole = fwrite(block, 1, got, out) == got;
        if (got < sizeof block) break;
    }
    whole = whole && !ferror(in);
    fclose(in);
    if (out != nullptr && !plat_close_file(out)) whole = false;
    return whole;
}

void gather_apk_files() {
    const size_t count = setup_options.apk_file_count;
    if (count < 2) return;
    char apk_dir[PLAT_PATH_CAP];
    format_path(apk_dir, "%s" PLAT_SEP APK_DIR_NAME, work_dir);
    make_path(apk_dir);
    for (size_t i = 0; i < count; i++) {
        const char* from = setup_options.apk_files[i];
        if (!plat_is_file(from)) fatal_stop("no .apk files in %s", from);
        char to[PLAT_PATH_CAP];
        format_path(to, "%s" PLAT_SEP "%s", apk_dir, file_name(from));
        // One name from two folders (or the same file twice): one copy
        // stays, unless the two differ.
        size_t earlier = 0;
        while (earlier < i && strcmp(file_name(setup_options.apk_files[earlier]), file_name(from)) != 0) earlier++;
        if (earlier < i) {
            if (!same_content(setup_options.apk_files[earlier], from)) {
                fatal_stop(TWO_COPIES, file_name(from), setup_options.apk_files[earlier], from);
            }
            continue;
        }
        if (!copy_file(from, to)) {
            fatal_stop("cannot copy %s into the work folder %s: free disk space and run again", from, apk_dir);
        }
    }
    format_path(setup_options.apk_dir, "%s", apk_dir);
}
