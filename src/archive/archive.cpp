// The game archive format and its reader: the parity scrambling rule and
// the loading of an archive's header area into an ArchiveIndex.
#include <stdlib.h>
#include <string.h>

#include "archive/archive.h"
#include "platform/platform.h"

// Records and counts are copied between the file and memory as they are.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "archive integers are little-endian");

void scramble(void* buffer, size_t count, uint64_t offset) {
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    // Key pair in file order: bytes[i] takes key[(offset + i) & 1].
    const uint8_t first = (offset & 1) ? ARCHIVE_KEY_ODD : ARCHIVE_KEY_EVEN;
    const uint8_t second = (offset & 1) ? ARCHIVE_KEY_EVEN : ARCHIVE_KEY_ODD;
    size_t i = 0;
    for (; i + 1 < count; i += 2) {
        bytes[i] ^= first;
        bytes[i + 1] ^= second;
    }
    if (i < count) bytes[i] ^= first;
}

int read_unscrambled(FILE* file, void* buffer, uint64_t count, uint64_t offset) {
    if (!plat_seek(file, offset)) return 0;
    if (count > SIZE_MAX) return 0;
    size_t want = static_cast<size_t>(count);
    if (want > 0 && fread(buffer, 1, want, file) != want) return 0;
    scramble(buffer, want, offset);
    return 1;
}

// Reads a 32-bit integer at offset; 0 on a failed read.
static int read_u32(FILE* file, uint64_t offset, uint32_t* value) {
    uint8_t raw[4];
    if (!read_unscrambled(file, raw, 4, offset)) return 0;
    memcpy(value, raw, 4);
    return 1;
}

// True when count bytes at offset lie inside a file of file_size bytes.
static bool fits_in_file(uint64_t offset, uint64_t count, uint64_t file_size) {
    return offset <= file_size && count <= file_size - offset;
}

static const uint8_t ARCHIVE_SIGNATURE[8] = {0x44, 0x41, 0x57, 0x4C, 0x01, 0x00, 0x00, 0x00};

// Steps 2 onwards of read_archive, on the open file of file_size bytes; the
// caller closes it and, on a failure, releases what this took.
static int read_open_archive(FILE* file, uint64_t file_size, ArchiveIndex* index) {
    memset(index, 0, sizeof(*index));

    if (!read_unscrambled(file, index->header, ARCHIVE_HEADER_SIZE, 0)) return 0;
    uint32_t second_word;
    memcpy(&second_word, index->header + 8, 4);
    if (memcmp(index->header, ARCHIVE_SIGNATURE, 8) != 0 || second_word != 1) return 0;

    uint32_t item_count;
    if (!read_u32(file, 2048, &item_count)) return 0;
    if (item_count < 1 || item_count > ARCHIVE_COUNT_MAX) return 0;
    const uint64_t table_size = 8ull * item_count;
    if (!fits_in_file(2052, table_size, file_size)) return 0;
    index->table_size = static_cast<uint32_t>(table_size);
    index->table = static_cast<uint8_t*>(malloc(index->table_size));
    if (index->table == nullptr) return 0;
    if (!read_unscrambled(file, index->table, table_size, 2052)) return 0;

    uint32_t entry_count;
    if (!read_u32(file, 2052 + table_size, &entry_count)) return 0;
    if (entry_count < 1 || entry_count > ARCHIVE_COUNT_MAX) return 0;
    const uint64_t entries_offset = 2056 + table_size;
    const uint64_t entries_size = sizeof(ArchiveEntry) * static_cast<uint64_t>(entry_count);
    if (!fits_in_file(entries_offset, entries_size, file_size)) return 0;
    index->entry_count = entry_count;
    index->entries = static_cast<ArchiveEntry*>(malloc(entries_size));
    if (index->entries == nullptr) return 0;
    if (!read_unscrambled(file, index->entries, entries_size, entries_offset)) return 0;

    const uint64_t size_offset = entries_offset + entries_size;
    uint32_t block_size;
    if (!read_u32(file, size_offset, &block_size)) return 0;
    if (!fits_in_file(size_offset + 4, block_size, file_size)) return 0;
    index->block_size = block_size;
    // At least one byte, so that an empty block is still a buffer.
    index->block = static_cast<uint8_t*>(malloc(block_size > 0 ? block_size : 1));
    if (index->block == nullptr) return 0;
    if (!read_unscrambled(file, index->block, block_size, size_offset + 4)) return 0;
    return 1;
}

int read_archive_stream(FILE* file, ArchiveIndex* index) {
    memset(index, 0, sizeof(*index));
    // Learned once: a count or block size whose bytes cannot lie inside the
    // file fails before any buffer is taken for it.
    const int64_t size = plat_file_size(file);
    int ok = size >= 0 && read_open_archive(file, static_cast<uint64_t>(size), index);
    // A rejected file keeps none of the buffers taken for it.
    if (!ok) release_archive(index);
    return ok;
}

// read_archive, and with whole set also the test that every entry's data lie
// inside the file.
static int read_archive_file(const char* path, ArchiveIndex* index, bool whole) {
    // Only a regular file: a FIFO or device at the path would block the read.
    FILE* file = plat_open_regular_read(path);
    if (file == nullptr) return 0;
    int ok = read_archive_stream(file, index);
    const int64_t size = plat_file_size(file);
    fclose(file);
    for (uint32_t i = 0; ok && whole && i < index->entry_count; i++) {
        const ArchiveEntry* entry = &index->entries[i];
        ok = fits_in_file(entry->data_offset, entry->stored_size, static_cast<uint64_t>(size));
    }
    if (!ok) release_archive(index);
    return ok;
}

int read_archive(const char* path, ArchiveIndex* index) { return read_archive_file(path, index, false); }

int read_whole_archive(const char* path, ArchiveIndex* index) { return read_archive_file(path, index, true); }

void release_archive(ArchiveIndex* index) {
    free(index->table);
    free(index->entries);
    free(index->block);
    memset(index, 0, sizeof(*index));
}
