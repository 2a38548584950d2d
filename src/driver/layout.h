// The destination's layout: the installed folders and the game archives in
// them, named once for the driver and for the stages that fill them (the
// package stage, the radio stage). lib, the third folder, is named with the
// APK members it comes from (phone/packages/packages.h). The names hold no
// separator of their own; paths put PLAT_SEP between levels.
#pragma once

#include "platform/platform.h"

#define ASSETS_DIR_NAME "assets"
#define RES_DIR_NAME "res"

// Below the destination: the game's main data pack, and the music archive
// that the radio stage builds.
#define MAIN_ARCHIVE_PATH ASSETS_DIR_NAME PLAT_SEP "data_main.wad"
#define MUSIC_ARCHIVE_PATH ASSETS_DIR_NAME PLAT_SEP "data_music.wad"
// The radio stage writes the music archive under its name with this suffix
// and renames it into place once it is whole.
#define PART_SUFFIX ".part"
// The temporary file's path for the music archive at music_path, formatted
// here alone for the radio stage that writes it and the stop that deletes
// it. False when it does not fit in part.
inline bool format_part_path(char (&part)[PLAT_PATH_CAP], const char* music_path) {
    return format_into(part, "%s" PART_SUFFIX, music_path) != 0;
}
