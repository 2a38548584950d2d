// Bundles: a single .xapk or .apks file named where an APK folder is
// expected. Its APKs are extracted into <work>/apk, which then serves as the
// APK folder, and its main OBB into the work directory itself, which serves
// as the OBB unless one was given. Every extraction runs the system's
// archive tool through the command runner, as the package stage does.
#include <string.h>

#include "driver/driver.h"
#include "filetree/filetree.h"
#include "phone/phone.h"
#include "phone/unpack.h"
#include "platform/platform.h"

// The members the run takes from a bundle, as the archive tool's patterns
// (its '*' matches '/' too, so an APK in a subfolder comes out as well; only
// those at the top level are used).
static const char APK_MEMBERS[] = "\"*.apk\"";
static const char OBB_MEMBERS[] = "\"" GAME_OBB_FOLDER "main.*.obb\"";

// Each line names a passphrase, as list_members and extract_members do:
// without one the archive tool asks the player for the passphrase of an
// encrypted member and waits on the console.
//
// The probe writes the data of the APK members to standard output; its
// first byte shows that the file holds at least one APK that can be read.
static const char PROBE[] = "%s -x -O -f \"%s\" --passphrase none %s 2>nul";
// The bundle's manifest, written to standard output.
static const char MANIFEST_PROBE[] = "%s -x -O -f \"%s\" --passphrase none manifest.json 2>nul";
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

// True when the archive tool reads at least one byte of an APK member of
// bundle. A single APK, an empty or encrypted bundle and one whose APK
// members are only links read nothing.
static bool holds_apks(const char* bundle) {
    char line[COMMAND_LINE_CAP];
    if (!format_command(line, PROBE, plat_tar_program(), bundle, APK_MEMBERS)) return false;
    // Two bytes: the capture stops after the first character and closes the
    // pipe, which ends the tool without writing the rest.
    char first[2];
    capture_command(line, first, sizeof first);
    return first[0] != 0;
}

// Counts the lines of a listing.
static void count_line(const char*, bool, void* context) { ++*static_cast<unsigned*>(context); }

// Stops the program when the archive tool takes bundle for an archive but
// cannot read it to its end (a download cut short), or when its zip records
// disagree. A file that is no archive at all is left to the probe.
static void require_readable(const char* bundle) {
    unsigned listed = 0;
    if (list_members(bundle, "", count_line, &listed) != 0 && (listed > 0 || starts_as_zip(bundle))) {
        stop_unpack_failed(bundle);
    }
    if (!zip_records_agree(bundle)) stop_unpack_failed(bundle);
}

// What a listing of a bundle's members found.
struct BundleListing {
    const char* dir;       // where they come out
    const char* strip;     // the folder levels the extraction takes off
    bool any;              // the listing names something
    bool damaged;          // a member is no whole regular file or directory
};

// Reads a line of the verbose listing into member and sets *name to the
// member's name below the stripped folder levels. Counts the line; false,
// and damage, for a line not of the listing's form or a member that is no
// regular file or directory (a link, FIFO, socket or device: never used).
static bool read_member(const char* text, bool whole, BundleListing* listing, ListedMember* member,
                        const char** name) {
    listing->any = true;
    if (!whole || !parse_listed(text, member) || (member->type != '-' && member->type != 'd')) {
        listing->damaged = true;
        return false;
    }
    size_t strip = strlen(listing->strip);
    *name = strncmp(member->name, listing->strip, strip) == 0 ? member->name + strip : member->name;
    return true;
}

// Checks one line of the verbose listing against what came out.
static void check_listed_line(const char* text, bool whole, void* context) {
    BundleListing* listing = static_cast<BundleListing*>(context);
    ListedMember member;
    const char* name;
    if (!read_member(text, whole, listing, &member, &name)) return;
    // Members in subfolders are never used, and may lie deeper than a path
    // can reach.
    char path[PLAT_PATH_CAP];
    if (!format_into(path, "%s" PLAT_SEP "%s", listing->dir, name)) return;
    listing->damaged = listing->damaged || !member_came_out(member, path);
}

// Names the member of one line of the verbose listing and its size, before
// its extraction.
static void announce_listed_line(const char* text, bool whole, void* context) {
    BundleListing* listing = static_cast<BundleListing*>(context);
    ListedMember member;
    const char* name;
    if (!read_member(text, whole, listing, &member, &name)) return;
    // Only the files at the OBB folder's top are ever used.
    if (member.type != '-' || strchr(name, '/') != nullptr) return;
    // Only shown: a cut text still names the member.
    char about[STREAM_LINE_CAP + 32];
    const uint64_t mib = 1 << 20;
    size_t strip = strlen(listing->strip);
    const char* shown = strncmp(member.shown, listing->strip, strip) == 0 ? member.shown + strip : member.shown;
    (void)format_into(about, "%s (%llu MB)", shown, static_cast<unsigned long long>((member.size + mib - 1) / mib));
    print_formatted("Extracting %s ...\n", about);
}

// Lists members of bundle verbosely, each line handed to on_line with
// listing. Returns the listing's status. Stops the program for a member
// that is no whole regular file or directory.
static int list_bundle(const char* bundle, const char* members, void (*on_line)(const char*, bool, void*),
                       BundleListing* listing) {
    int status = list_members(bundle, members, on_line, listing);
    if (listing->damaged) stop_unpack_failed(bundle);
    return status;
}

// Announces each main OBB of bundle with its size; true when it holds any.
static bool announce_obbs(const char* bundle) {
    BundleListing listing = {work_dir, GAME_OBB_FOLDER, false, false};
    (void)list_bundle(bundle, OBB_MEMBERS, announce_listed_line, &listing);
    return listing.any;
}

// Runs one extraction of members from bundle into dir and checks what came
// out. A failed extraction of members that the bundle does hold means the
// file is damaged or the disk is full: the run stops naming the bundle as
// given. A failure because no member matches is no failure.
static void extract_checked(const char* bundle, const char* dir, const char* options, const char* members,
                            const char* strip) {
    int status = extract_members(bundle, dir, options, members);
    BundleListing listing = {dir, strip, false, false};
    int listed = list_bundle(bundle, members, check_listed_line, &listing);
    if (listing.any && (status != 0 || listed != 0)) stop_unpack_failed(bundle);
}

// Counts the APK files at the top level of apk_dir. Anything else named
// *.apk there, but a directory, is damage: the listing showed files.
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
        if (entry.is_dir && !entry.is_link) continue;
        if (entry.is_link || !plat_plain_file_size(path, &size)) stop_unpack_failed(bundle);
        ++files;
    } while (plat_find_next(find, &entry));
    plat_find_close(find);
    return files;
}

// The version code that the manifest of bundle gives ("version_code": a
// number, or digits between double quotes), into code; "" without one.
static void read_version_code(const char* bundle, char (&code)[VERSION_CODE_CAP]) {
    static const char KEY[] = "\"version_code\"";
    static char manifest[16384];
    code[0] = 0;
    char line[COMMAND_LINE_CAP];
    if (!format_command(line, MANIFEST_PROBE, plat_tar_program(), bundle)) return;
    capture_command(line, manifest, sizeof manifest);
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

void open_bundle() {
    const char* given = setup_options.apk_dir;
    // A directory is an APK folder; so is a link to one, from which the
    // probe below reads nothing. Anything but a regular file (a FIFO, say)
    // is never opened: the tool would wait on it.
    if (!plat_exists(given) || plat_is_dir(given) || !plat_is_file(given)) return;
    require_command_safe(given);
    require_archive_tool();
    require_readable(given);
    if (!holds_apks(given)) return;

    // apk_dir is replaced below; messages name the bundle as given.
    char bundle[PLAT_PATH_CAP];
    format_path(bundle, "%s", given);
    print_formatted("Opening %s ...\n", bundle);

    char apk_dir[PLAT_PATH_CAP];
    format_path(apk_dir, "%s" PLAT_SEP APK_DIR_NAME, work_dir);
    make_path(apk_dir);
    require_command_safe(apk_dir);
    extract_checked(bundle, apk_dir, "", APK_MEMBERS, "");
    if (count_apks(apk_dir, bundle) == 0) fatal_stop("no .apk files in %s", bundle);
    format_path(setup_options.apk_dir, "%s", apk_dir);

    // An OBB on the command line wins; the bundle's is then not extracted.
    if (setup_options.obb_file[0] != 0) return;
    if (!announce_obbs(bundle)) return;
    extract_checked(bundle, work_dir, OBB_OPTIONS, OBB_MEMBERS, GAME_OBB_FOLDER);
    char version_code[VERSION_CODE_CAP];
    read_version_code(bundle, version_code);
    pick_obb(version_code);
}
