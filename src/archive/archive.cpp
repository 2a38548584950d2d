// The game archive format and its reader.
#include "archive/archive.h"

// UNFINISHED: the reader lands with the archive work.
void scramble(void*, size_t, uint64_t) {}
int read_unscrambled(FILE*, void*, uint64_t, uint64_t) { return 0; }
int read_archive(const char*, ArchiveIndex*) { return 0; }
