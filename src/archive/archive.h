// Game archives: the scrambled archive format, its reader, and the radio
// stage that copies the OBB's missing MP3 tracks into the music archive.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Every stored byte is XOR-ed with the key byte for the parity of its
// absolute offset in the file.
constexpr uint8_t ARCHIVE_KEY_EVEN = 0xA7;
constexpr uint8_t ARCHIVE_KEY_ODD = 0x3D;
// A run of stored bytes moved by an odd distance is scrambled again for its
// new offsets by XOR-ing every byte with this.
constexpr uint8_t ARCHIVE_KEY_SWAP = ARCHIVE_KEY_EVEN ^ ARCHIVE_KEY_ODD;

constexpr size_t ARCHIVE_HEADER_SIZE = 2048;
constexpr uint32_t ARCHIVE_COUNT_MAX = 99999;

// One entry record, the same 48 bytes on disk (after unscrambling) and in
// memory.
struct ArchiveEntry {
    uint32_t id;
    uint8_t opaque[12];
    uint64_t data_offset;
    uint64_t stored_size;
    uint64_t second_size;
    uint64_t tail_word;
};
static_assert(sizeof(ArchiveEntry) == 48, "ArchiveEntry must match the 48-byte record");

// The unscrambled header area of one archive. It owns its three buffers.
struct ArchiveIndex {
    uint8_t header[ARCHIVE_HEADER_SIZE];
    uint8_t* table;
    uint32_t table_size;
    ArchiveEntry* entries;
    uint32_t entry_count;
    uint8_t* block;
    uint32_t block_size;
};

// XORs count bytes of buffer with the key bytes for offsets offset.. on.
void scramble(void* buffer, size_t count, uint64_t offset);

// Reads count bytes at the absolute offset and unscrambles them. Returns 1,
// or 0 when the seek fails or fewer bytes arrive (the buffer then holds what
// was read, still scrambled).
int read_unscrambled(FILE* file, void* buffer, uint64_t count, uint64_t offset);

// Loads the header area of the archive at path into *index. Returns 1, or 0
// for a file that does not open, is no regular file (never waiting on a
// FIFO), or is not a well-formed archive, including
// one whose counts or final block size ask for more bytes than the file has.
// On every failure it releases whatever it allocated and leaves *index
// cleared, or untouched when the file does not open.
int read_archive(const char* path, ArchiveIndex* index);

// read_archive on a file already open for reading, which stays open; its
// position afterwards is unspecified.
int read_archive_stream(FILE* file, ArchiveIndex* index);

// read_archive, and 0 as well when an entry's data do not lie wholly inside
// the file: the test that an archive was written to its end.
int read_whole_archive(const char* path, ArchiveIndex* index);

// Frees the three buffers of an index and clears it.
void release_archive(ArchiveIndex* index);

// True when the four bytes begin an MP3 file: "ID3", or 0xFF and then 0xFB,
// 0xF3 or 0xF2.
bool is_mp3_start(const uint8_t bytes[4]);

// Copies into selected, in the OBB's entry order, every OBB entry whose id
// is not among the main data pack's ids and whose data (read from obb_file)
// begins an MP3 file, with second_size equal to stored_size and tail_word 0.
// selected has room for obb->entry_count records. Returns the number copied,
// or -1 when the id set cannot be allocated.
int64_t select_radio_tracks(const ArchiveIndex* obb, const ArchiveIndex* main_pack, FILE* obb_file,
                            ArchiveEntry* selected);

// The radio stage: builds the music archive from the OBB's MP3 tracks that
// the main data pack lacks, or skips with a message. Stops the program on
// the fatal failures.
void build_music_archive(const char* music_path, const char* main_path, const char* obb_path);
