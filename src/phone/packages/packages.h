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
#define LIBRARY_MEMBER_DIR LIBRARY_DIR_NAME "/" ABI_DIR_NAME "/"
#define GAME_LIBRARY_NAME "libGame.so"
#define OPENAL_LIBRARY_NAME "libopenal.so"
#define MPG123_LIBRARY_NAME "libVendor_mpg123.so"
// The launcher icon, in every icon folder "res/mipmap-<density>".
#define ICON_DIR_PREFIX "res/mipmap-"
#define ICON_NAME "ic_launcher.png"

// When apk_dir names a file whose APK members the archive tool can read (an
// .xapk or .apks bundle): announces the bundle, extracts them into
// <work>/apk, which becomes apk_dir, and, unless obb_file is set, the
// bundle's main OBB into the work directory, which becomes obb_file. Links
// that come out are never used. Stops the program when the bundle is damaged
// or the disk is full, or when no APK lands at the top level. Any other
// apk_dir is left as it is.
void open_if_bundle();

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
