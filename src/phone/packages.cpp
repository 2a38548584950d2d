// The package stage: every APK of the APK folder is unpacked with the
// system's archive tool into <work>/unpacked, only the members the PC
// edition loads, and lib, assets and res are then moved into the destination.
#include <string.h>

#include "driver/driver.h"
#include "filetree/filetree.h"
#include "phone/phone.h"
#include "platform/platform.h"

// The three extractions of one APK. Each line ends in "2>nul": an APK that
// lacks some of the members is normal (the libraries come from the split
// APK), and the tool's complaints about them are not shown.
static const char ASSETS_EXTRACTION[] = "%s -xf \"%s\" -C \"%s\" assets 2>nul";
static const char LIBRARIES_EXTRACTION[] =
    "%s -xf \"%s\" -C \"%s\" lib/arm64-v8a/libGame.so lib/arm64-v8a/libopenal.so "
    "lib/arm64-v8a/libVendor_mpg123.so 2>nul";
static const char ICONS_EXTRACTION[] = "%s -xf \"%s\" -C \"%s\" \"res/mipmap-*/ic_launcher.png\" 2>nul";

// Runs one extraction of apk_path into unpack_dir; returns its exit status.
static int extract(const char* tmpl, const char* apk_path, const char* unpack_dir) {
    char line[COMMAND_LINE_CAP];
    // Both paths fit 259 characters, so the line always fits.
    if (!format_into_cap(line, sizeof line, tmpl, plat_tar_program(), apk_path, unpack_dir)) return 1;
    return run_command(line);
}

void install_packages() {
    const char* apk_dir = setup_options.apk_dir;
    const char* dest_dir = setup_options.dest_dir;

    char unpack_dir[SETUP_PATH_CAP];
    format_path(unpack_dir, "%s" PLAT_SEP "unpacked", work_dir);
    make_path(unpack_dir);

    char pattern[SETUP_PATH_CAP];
    PlatDirEntry entry;
    PlatFind* find = nullptr;
    if (format_into(pattern, "%s" PLAT_SEP "*.apk", apk_dir)) find = plat_find_first(pattern, &entry);
    if (!find) fatal_stop("no .apk files in %s", apk_dir);

    require_command_safe(unpack_dir);
    bool libraries_extracted = false;
    do {
        char apk_path[SETUP_PATH_CAP];
        format_path(apk_path, "%s" PLAT_SEP "%s", apk_dir, entry.name);
        require_command_safe(apk_path);
        print_formatted("Unpacking %s ...\n", entry.name);
        extract(ASSETS_EXTRACTION, apk_path, unpack_dir);
        if (extract(LIBRARIES_EXTRACTION, apk_path, unpack_dir) == 0) libraries_extracted = true;
        extract(ICONS_EXTRACTION, apk_path, unpack_dir);
    } while (plat_find_next(find, &entry));
    plat_find_close(find);

    char library_check[SETUP_PATH_CAP];
    format_path(library_check, "%s" PLAT_SEP "lib" PLAT_SEP "arm64-v8a" PLAT_SEP "libGame.so", unpack_dir);
    if (!libraries_extracted || !plat_exists(library_check)) {
        fatal_stop(
            "the 64-bit ARM libraries (split_config.arm64_v8a.apk) are missing; "
            "the phone must run the 64-bit version of the game");
    }

    char source[SETUP_PATH_CAP];
    char target[SETUP_PATH_CAP];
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
