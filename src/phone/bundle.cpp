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
static const char LISTING[] = "%s -t -f \"%s\" --passphrase none %s 2>nul";
// The OBB loses its three folder levels and lands in the work directory
// itself: below Android/obb/com.quillhaven.velmoran its path would outgrow
// the path buffers for destinations that every other path still fits.
static const char APK_EXTRACTION[] = "%s -xf \"%s\" -C \"%s\" --passphrase none %s 2>nul";
static const char OBB_EXTRACTION[] =
    "%s -xf \"%s\" -C \"%s\" --passphrase none --strip-components 3 %s 2>nul";

// True when the archive tool reads at least one byte of an APK member of
// bundle. A single APK, a file that is no archive, an empty or encrypted
// bundle and one whose APK members are only links read nothing.
static bool holds_apks(const char* bundle) {
    char line[COMMAND_LINE_CAP];
    if (!format_command(line, PROBE, plat_tar_program(), bundle, APK_MEMBERS)) return false;
    // Two bytes: the capture stops after the first character and closes the
    // pipe, which ends the tool without writing the rest.
    char first[2];
    capture_command(line, first, sizeof first);
    return first[0] != 0;
}

// Runs one extraction of members from bundle into dir. A failed extraction
// of members that the bundle does hold means the file is damaged or the disk
// is full: the run stops naming the bundle as given. A failure because no
// member matches is no failure.
static void extract_members(const char* tmpl, const char* bundle, const char* dir, const char* members) {
    char line[COMMAND_LINE_CAP];
    if (!format_command(line, tmpl, plat_tar_program(), bundle, dir, members)) return;
    if (run_command(line) == 0) return;
    if (!format_command(line, LISTING, plat_tar_program(), bundle, members)) return;
    // One listed name is enough; the rest of the listing is never read.
    char listed[256];
    if (list_after_failed_extraction(line, bundle, listed, sizeof listed)) stop_unpack_failed(bundle);
}

// Removes the links among the extracted APKs, so that nothing reads through
// them, and counts the APK files that are left at the top level of apk_dir.
static unsigned drop_apk_links(const char* apk_dir) {
    char pattern[PLAT_PATH_CAP];
    format_path(pattern, "%s" PLAT_SEP "*.apk", apk_dir);
    PlatDirEntry entry;
    PlatFind* find = plat_find_first(pattern, &entry);
    if (!find) return 0;
    unsigned files = 0;
    do {
        if (entry.is_link) {
            char path[PLAT_PATH_CAP];
            format_path(path, "%s" PLAT_SEP "%s", apk_dir, entry.name);
            plat_remove_link(path);
        } else if (!entry.is_dir) {
            ++files;
        }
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
    // probe below reads nothing.
    if (!plat_exists(given) || plat_is_dir(given)) return;
    require_command_safe(given);
    if (!holds_apks(given)) return;

    // apk_dir is replaced below; messages name the bundle as given.
    char bundle[PLAT_PATH_CAP];
    format_path(bundle, "%s", given);
    print_formatted("Opening %s ...\n", bundle);

    char apk_dir[PLAT_PATH_CAP];
    format_path(apk_dir, "%s" PLAT_SEP "apk", work_dir);
    make_path(apk_dir);
    require_command_safe(apk_dir);
    extract_members(APK_EXTRACTION, bundle, apk_dir, APK_MEMBERS);
    if (drop_apk_links(apk_dir) == 0) fatal_stop("no .apk files in %s", bundle);
    format_path(setup_options.apk_dir, "%s", apk_dir);

    // An OBB on the command line wins; the bundle's is then not extracted.
    if (setup_options.obb_file[0] != 0) return;
    extract_members(OBB_EXTRACTION, bundle, work_dir, OBB_MEMBERS);
    pick_obb();
}
