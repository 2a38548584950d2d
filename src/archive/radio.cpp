// The radio stage: selection of the missing MP3 tracks and the music archive writer.
#include "archive/archive.h"

// UNFINISHED: the radio stage lands with the archive work.
bool is_mp3_start(const uint8_t*) { return false; }
void build_music_archive(const char*, const char*, const char*) {}
