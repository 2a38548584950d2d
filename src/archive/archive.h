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

// The layout of an archive: the header block; then the item count, the
// item table, the entry count, the entry records, the final block's size
// and the final block, back to back. Entry data lie anywhere else.
constexpr size_t ARCHIVE_HEADER_SIZE = 2048;  // the header block
// The header block begins with "DAWL" and two 32-bit words that are 1.
constexpr uint8_t ARCHIVE_SIGNATURE[12] = {0x44, 0x41, 0x57, 0x4C, 1, 0, 0, 0, 1, 0, 0, 0};
constexpr uint64_t ARCHIVE_COUNT_SIZE = 4;     // each count and the final block's size: 32-bit
constexpr uint64_t ARCHIVE_ITEM_SIZE = 8;      // one item of the item table
constexpr uint64_t ARCHIVE_ENTRY_SIZE = 48;    // one entry record
constexpr uint32_t ARCHIVE_COUNT_MAX = 99999;  // the most items, and the most entries
constexpr uint64_t ARCHIVE_ITEM_COUNT_OFFSET = ARCHIVE_HEADER_SIZE;
constexpr uint64_t ARCHIVE_TABLE_OFFSET = ARCHIVE_ITEM_COUNT_OFFSET + ARCHIVE_COUNT_SIZE;

// The offsets of the fields behind an item table of table_size bytes and
// entry_count records.
constexpr uint64_t archive_entry_count_offset(uint64_t table_size) { return ARCHIVE_TABLE_OFFSET + table_size; }
constexpr uint64_t archive_entries_offset(uint64_t table_size) {
    return archive_entry_count_offset(table_size) + ARCHIVE_COUNT_SIZE;
}
constexpr uint64_t archive_block_size_offset(uint64_t table_size, uint64_t entry_count) {
    return archive_entries_offset(table_size) + ARCHIVE_ENTRY_SIZE * entry_count;
}
constexpr uint64_t archive_block_offset(uint64_t table_size, uint64_t entry_count) {
    return archive_block_size_offset(table_size, entry_count) + ARCHIVE_COUNT_SIZE;
}
// The end of the header area: the offset just past the final block.
constexpr uint64_t archive_header_area_end(uint64_t table_size, uint64_t entry_count, uint64_t block_size) {
    return archive_block_offset(table_size, entry_count) + block_size;
}

// One entry record, the same on disk (after unscrambling) and in memory.
struct ArchiveEntry {
    uint32_t id;
    uint8_t opaque[12];
    uint64_t data_offset;
    uint64_t stored_size;
    uint64_t second_size;
    uint64_t tail_word;
};
static_assert(sizeof(ArchiveEntry) == ARCHIVE_ENTRY_SIZE, "ArchiveEntry must match the entry record");
static_assert(offsetof(ArchiveEntry, opaque) == 4 && offsetof(ArchiveEntry, data_offset) == 16 &&
                  offsetof(ArchiveEntry, stored_size) == 24 && offsetof(ArchiveEntry, second_size) == 32 &&
                  offsetof(ArchiveEntry, tail_word) == 40,
              "ArchiveEntry's fields must lie where the record has them");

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

// read_unscrambled for an archive that begins at base in the file: reads at
// base + offset, unscrambled for offset.
int read_unscrambled_at(FILE* file, uint64_t base, void* buffer, uint64_t count, uint64_t offset);

// Loads the header area of the archive at path into *index. Returns 1, or 0
// for a file that does not open, is no regular file (never waiting on a
// FIFO), or is not a well-formed archive, including one whose counts or
// final block size ask for more bytes than the file has. On every failure it
// releases whatever it allocated and leaves *index cleared, or untouched
// when the file does not open.
int read_archive(const char* path, ArchiveIndex* index);

// read_archive on a file already open for reading, which stays open; its
// position afterwards is unspecified.
int read_archive_stream(FILE* file, ArchiveIndex* index);

// read_archive_stream for an archive of size bytes that begins at base in
// the open file (a member stored in a bundle): 0 as well when those bytes
// do not all lie in the file.
int read_archive_part(FILE* file, uint64_t base, uint64_t size, ArchiveIndex* index);

// read_archive, and 0 as well when an entry's data do not lie wholly inside
// the file: the test that an archive was written to its end.
int read_whole_archive(const char* path, ArchiveIndex* index);

// Frees the three buffers of an index and clears it.
void release_archive(ArchiveIndex* index);

// A music archive's header area is padded with zeros to a multiple of this;
// its track data begin there.
constexpr uint64_t ARCHIVE_DATA_ALIGN = 2048;
// Where a music archive's track data begin, for a header area ending at
// header_area_end.
constexpr uint64_t archive_data_start(uint64_t header_area_end) {
    return (header_area_end + ARCHIVE_DATA_ALIGN - 1) & ~(ARCHIVE_DATA_ALIGN - 1);
}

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

// A main OBB stored as it is (not compressed, not encrypted) in a bundle
// file: where its bytes begin in the file, how many they are, and their
// CRC-32 as the bundle's records give it. stop_damaged stops the program,
// naming the bundle, when the bytes do not have it.
struct ObbInBundle {
    uint64_t offset;
    uint64_t size;
    uint32_t crc;
    void (*stop_damaged)(const char* bundle);
};

// The radio stage: builds the music archive from the OBB's MP3 tracks that
// the main data pack lacks, or skips with a message. Stops the program on
// the fatal failures. Its lines name the OBB as obb_shown (the phone's path
// of a pulled copy, say), or as obb_path when that is nullptr. With member,
// obb_path is the bundle that holds the OBB there, read where it lies; the
// stage reads the whole member for its CRC-32 (while it copies, where the
// tracks lie in order) and stops as for a damaged bundle, with no music
// archive installed, when it differs. Without an OBB (obb_path empty) its
// line says where the run looked for one, obb_looked ("beside the APK files
// ..."), or, when that is nullptr, that none was given.
void build_music_archive(const char* music_path, const char* main_path, const char* obb_path,
                         const char* obb_shown = nullptr, const ObbInBundle* member = nullptr,
                         const char* obb_looked = nullptr);
