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
static const char OBB_MEMBERS[] = "\"Android/obb/com.quillhaven.velmoran/main.*.obb\"";

// Every line names a passphrase of its own: without one the archive tool
// asks the player for the passphrase of an encrypted member and waits on the
// console; with it such a member only fails to come out.
//
// The probe writes the data of the APK members to standard output; its
// first byte shows that the file holds at least one APK that can be read.
static const char PROBE[] = "%s -x -O -f \"%s\" --passphrase none %s 2>nul";
static const char LISTING[] = "%s -t -v -f \"%s\" --passphrase none %s 2>nul";
static const char LIST_ALL[] = "%s -t -f \"%s\" --passphrase none 2>nul";
// The OBB loses its three folder levels and lands in the work directory
// itself: below Android/obb/com.quillhaven.velmoran its path would outgrow
// the path buffers for destinations that every other path still fits.
// Extracted files get the player's ownership and ordinary permissions.
static const char APK_EXTRACTION[] =
    "%s -xf \"%s\" -C \"%s\" --passphrase none --no-same-owner --no-same-permissions %s 2>nul";
static const char OBB_EXTRACTION[] =
    "%s -xf \"%s\" -C \"%s\" --passphrase none --no-same-owner --no-same-permissions --strip-components 3 %s "
    "2>nul";
// The OBB's folder levels, which its extraction strips.
static const char OBB_FOLDER[] = "Android/obb/com.quillhaven.velmoran/";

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

// True when the file begins as a zip file does, with a member's header.
static bool starts_as_zip(const char* path) {
    FILE* file = fopen(path, "rb");
    if (!file) return false;
    unsigned char head[4] = {};
    bool zip = fread(head, 1, sizeof head, file) == sizeof head && head[0] == 'P' && head[1] == 'K' &&
               head[2] == 3 && head[3] == 4;
    fclose(file);
    return zip;
}

// Stops the program when the archive tool takes bundle for an archive but
// cannot read it to its end (a download cut short), or when its zip records
// disagree. A file that is no archive at all is left to the probe.
static void require_readable(const char* bundle) {
    char line[COMMAND_LINE_CAP];
    if (!format_command(line, LIST_ALL, plat_tar_program(), bundle)) return;
    unsigned listed = 0;
    if (stream_command(line, count_line, &listed) != 0 && (listed > 0 || starts_as_zip(bundle))) {
        stop_unpack_failed(bundle);
    }
    if (!zip_records_agree(bundle)) stop_unpack_failed(bundle);
}

// What a listing of a bundle's members is checked against.
struct BundleCheck {
    const char* dir;       // where they came out
    const char* strip;     // the folder levels the extraction took off
    bool announce;         // print each one's size, before its extraction
    bool any;              // the listing names something
    bool damaged;          // a member is no whole regular file or directory
};

// Checks one line of the verbose listing against what came out, or, before
// the extraction, names the member and its size.
static void check_listed_line(const char* text, bool whole, void* context) {
    BundleCheck* check = static_cast<BundleCheck*>(context);
    check->any = true;
    ListedMember member;
    if (!whole || !parse_listed(text, &member)) {
        check->damaged = true;
        return;
    }
    if (member.type != '-' && member.type != 'd') {
        // A link, FIFO, socket or device: never used.
        check->damaged = true;
        return;
    }
    size_t strip = strlen(check->strip);
    const char* name = strncmp(member.name, check->strip, strip) == 0 ? member.name + strip : member.name;
    if (check->announce) {
        // Only the OBBs at the OBB folder's top are ever used.
        if (strchr(name, '/') != nullptr) return;
        // Only shown: a cut text still names the member.
        char about[STREAM_LINE_CAP + 32];
        const uint64_t mib = 1 << 20;
        const char* shown = strncmp(member.shown, check->strip, strip) == 0 ? member.shown + strip : member.shown;
        (void)format_into(about, "%s (%llu MB)", shown,
                          static_cast<unsigned long long>((member.size + mib - 1) / mib));
        print_formatted("Extracting %s ...\n", about);
        return;
    }
    // Members in subfolders are never used, and may lie deeper than a path
    // can reach.
    char path[PLAT_PATH_CAP];
    if (!format_into(path, "%s" PLAT_SEP "%s", check->dir, name)) return;
    uint64_t size = 0;
    if (member.type == 'd') {
        check->damaged = check->damaged || !plat_is_dir(path);
    } else {
        check->damaged = check->damaged || !plat_plain_file_size(path, &size) || size != member.size;
    }
}

// Lists members of bundle verbosely: checks each against what came out into
// dir, or announces each. Returns the listing's status; *any tells whether
// it named something. Stops the program for a member that is no whole
// regular file or directory.
static int check_members(const char* bundle, const char* dir, const char* members, const char* strip,
                         bool announce, bool* any) {
    char line[COMMAND_LINE_CAP];
    *any = false;
    if (!format_command(line, LISTING, plat_tar_program(), bundle, members)) return 1;
    BundleCheck check = {dir, strip, announce, false, false};
    int status = stream_command(line, check_listed_line, &check);
    if (check.damaged) stop_unpack_failed(bundle);
    *any = check.any;
    return status;
}

// Runs one extraction of members from bundle into dir and checks what came
// out. A failed extraction of members that the bundle does hold means the
// file is damaged or the disk is full: the run stops naming the bundle as
// given. A failure because no member matches is no failure.
static void extract_members(const char* tmpl, const char* bundle, const char* dir, const char* members,
                            const char* strip) {
    char line[COMMAND_LINE_CAP];
    if (!format_command(line, tmpl, plat_tar_program(), bundle, dir, members)) return;
    int status = run_command(line);
    bool any = false;
    int listed = check_members(bundle, dir, members, strip, false, &any);
    if (any && (status != 0 || listed != 0)) stop_unpack_failed(bundle);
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

// Sets obb_file to the current main OBB extracted into the work directory
// (main_obb_prefer, as for the phone's) that is a plain file; leaves it
// empty when there is none.
static void pick_obb() {
    char pattern[PLAT_PATH_CAP];
    format_path(pattern, "%s" PLAT_SEP "main.*.obb", work_dir);
    PlatDirEntry entry;
    PlatFind* find = plat_find_first(pattern, &entry);
    if (!find) return;
    char chosen[PLAT_PATH_CAP] = "";
    do {
        if (!entry.is_link && !entry.is_dir && main_obb_prefer(entry.name, chosen)) {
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
    format_path(apk_dir, "%s" PLAT_SEP "apk", work_dir);
    make_path(apk_dir);
    require_command_safe(apk_dir);
    extract_members(APK_EXTRACTION, bundle, apk_dir, APK_MEMBERS, "");
    if (count_apks(apk_dir, bundle) == 0) fatal_stop("no .apk files in %s", bundle);
    format_path(setup_options.apk_dir, "%s", apk_dir);

    // An OBB on the command line wins; the bundle's is then not extracted.
    if (setup_options.obb_file[0] != 0) return;
    bool any = false;
    (void)check_members(bundle, work_dir, OBB_MEMBERS, OBB_FOLDER, true, &any);
    if (!any) return;
    extract_members(OBB_EXTRACTION, bundle, work_dir, OBB_MEMBERS, OBB_FOLDER);
    pick_obb();
}
