// The package stage: the opening of a bundle file given instead of an APK
// folder, and the unpacking of the APKs into the destination, both through
// the system's archive tool.
#pragma once

#include "phone/phone.h"

// The folder below the work directory into which the APKs are unpacked, and
// the members of the APKs that the stage takes (as the archive tool names
// them, with '/' between levels). The driver's limit on the destination's
// length is worked out from these same texts.
#define UNPACK_DIR_NAME "unpacked"
#define LIBRARY_DIR_NAME "lib"
#define ABI_DIR_NAME "arm64-v8a"
// The split APK that holds the 64-bit ARM libraries of a phone that runs them.
#define ARM64_SPLIT_NAME "split_config.arm64_v8a.apk"
#define LIBRARY_MEMBER_DIR LIBRARY_DIR_NAME "/" ABI_DIR_NAME "/"
#define GAME_LIBRARY_NAME "libGame.so"
#define OPENAL_LIBRARY_NAME "libopenal.so"
#define MPG123_LIBRARY_NAME "libVendor_mpg123.so"
// The launcher icon, in every icon folder "res/mipmap-<density>".
#define ICON_DIR_PREFIX "res/mipmap-"
#define ICON_NAME "ic_launcher.png"

// The name of the file at path, after its folders.
const char* file_name(const char* path);

// True when name ends in ".obb", case ignored: an OBB file's name; in
// ".apk": an APK's; in ".xapk", ".apks" or ".apkm": a bundle's.
bool has_obb_suffix(const char* name);
bool has_apk_suffix(const char* name);
bool has_bundle_suffix(const char* name);

// When --apks named several .apk files (apk_files): copies them into
// <work>/apk, which becomes apk_dir, as a folder of them would be. Stops the
// program when two of them have one name but differ, or a copy fails.
void gather_apk_files();

// Sets apk_dir to the game's one set of APKs in the folder it names: the
// folder itself when it holds APKs, else the one folder just below it that
// holds them (not the bundle tool's standalones or asset-slices) or the one
// bundle in it. Stops the program when it holds several such sets, or when
// apk_dir names an OBB file. Any other apk_dir is left as it is.
void choose_apk_source();

// When apk_dir names a file whose APK members the archive tool can read (an
// .xapk or .apks bundle): announces the bundle, extracts them into
// <work>/apk, which becomes apk_dir, and, unless obb_file is set, the
// bundle's main OBB into the work directory, which becomes obb_file. Links
// that come out are never used. Stops the program when the bundle is damaged
// or the disk is full, or when no APK lands at the top level. Any other
// apk_dir is left as it is.
void open_if_bundle();

// When obb_file names a zip file that obb_supported does not take for an OBB
// (a "main....obb.zip"): takes the one main OBB at its top or in its OBB
// folder, as a bundle's, into the work directory, which becomes obb_file.
// Stops the program when the zip holds none or several, when it is damaged
// or the disk is full. Any other obb_file is left as it is.
void open_if_obb_zip(bool (*obb_supported)(const char* path));

// True when the file at path is an archive whose listing shows a main OBB
// where a bundle's are taken from (its top or its OBB folder), for the
// guided start's question; false for anything else. Stops the program as
// the bundle's opening would for a name that no command can hold, or
// without the archive tool.
bool bundle_holds_obb(const char* path);

// When open_if_bundle found the bundle's chosen main OBB stored in it as it
// is (not compressed, not encrypted), it extracts none: obb_file then names
// the bundle itself, and this the member, for the radio stage to read where
// it lies: where its bytes begin in the bundle, how many, their CRC-32 from
// the zip records, the stop for a damaged bundle, and the name the radio
// stage's lines give it ("<OBB> in <bundle>"). nullptr otherwise.
struct BundledObb {
    uint64_t offset;
    uint64_t size;
    uint32_t crc;
    void (*stop_damaged)(const char* bundle);
    char shown[PLAT_PATH_CAP];
};
const BundledObb* bundled_obb();

// Unpacks every APK of apk_dir and moves lib, assets and res into the
// destination.
void install_packages();

// Stops the program, as install_packages would after the unpacking, when
// the APKs of apk_dir cannot give the game's 64-bit ARM libraries: none of
// them is split_config.arm64_v8a.apk, and none names lib/arm64-v8a/libGame.so
// among its members. An APK whose records cannot be read is left to
// install_packages, which names the damage. For the phone, before the long
// pull of the OBB.
void require_arm64_apks(const char* apk_dir);
