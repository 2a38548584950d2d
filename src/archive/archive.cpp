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
    return read_unscrambled_at(file, 0, buffer, count, offset);
}

int read_unscrambled_at(FILE* file, uint64_t base, void* buffer, uint64_t count, uint64_t offset) {
    if (offset > UINT64_MAX - base || base + offset > static_cast<uint64_t>(INT64_MAX)) return 0;
    if (count > SIZE_MAX) return 0;
    size_t want = static_cast<size_t>(count);
    // One call each: the selection reads the first bytes of every candidate.
    if (want > 0 && !plat_read_at(file, base + offset, buffer, want)) return 0;
    scramble(buffer, want, offset);
    return 1;
}

// Reads a 32-bit integer at offset of an archive that begins at base; 0 on
// a failed read.
static int read_u32(FILE* file, uint64_t base, uint64_t offset, uint32_t* value) {
    uint8_t raw[sizeof(*value)];
    if (!read_unscrambled_at(file, base, raw, sizeof(raw), offset)) return 0;
    memcpy(value, raw, sizeof(raw));
    return 1;
}

// True when count bytes at offset lie inside a file of file_size bytes.
static bool fits_in_file(uint64_t offset, uint64_t count, uint64_t file_size) {
    return offset <= file_size && count <= file_size - offset;
}

// Reads the header area of the archive of file_size bytes that begins at
// base in the open file into *index, which it clears first. The caller
// closes the file and, on a failure, releases what this took.
static int read_header_area(FILE* file, uint64_t base, uint64_t file_size, ArchiveIndex* index) {
    memset(index, 0, sizeof(*index));

    if (!read_unscrambled_at(file, base, index->header, ARCHIVE_HEADER_SIZE, 0)) return 0;
    if (memcmp(index->header, ARCHIVE_SIGNATURE, sizeof(ARCHIVE_SIGNATURE)) != 0) return 0;

    uint32_t item_count;
    if (!read_u32(file, base, ARCHIVE_ITEM_COUNT_OFFSET, &item_count)) return 0;
    if (item_count < 1 || item_count > ARCHIVE_COUNT_MAX) return 0;
    const uint64_t table_size = ARCHIVE_ITEM_SIZE * item_count;
    if (!fits_in_file(ARCHIVE_TABLE_OFFSET, table_size, file_size)) return 0;
    index->table_size = static_cast<uint32_t>(table_size);
    index->table = static_cast<uint8_t*>(malloc(index->table_size));
    if (index->table == nullptr) return 0;
    if (!read_unscrambled_at(file, base, index->table, table_size, ARCHIVE_TABLE_OFFSET)) return 0;

    uint32_t entry_count;
    if (!read_u32(file, base, archive_entry_count_offset(table_size), &entry_count)) return 0;
    if (entry_count < 1 || entry_count > ARCHIVE_COUNT_MAX) return 0;
    const uint64_t entries_offset = archive_entries_offset(table_size);
    const uint64_t entries_size = ARCHIVE_ENTRY_SIZE * entry_count;
    if (!fits_in_file(entries_offset, entries_size, file_size)) return 0;
    index->entry_count = entry_count;
    index->entries = static_cast<ArchiveEntry*>(malloc(entries_size));
    if (index->entries == nullptr) return 0;
    if (!read_unscrambled_at(file, base, index->entries, entries_size, entries_offset)) return 0;

    uint32_t block_size;
    if (!read_u32(file, base, archive_block_size_offset(table_size, entry_count), &block_size)) return 0;
    const uint64_t block_offset = archive_block_offset(table_size, entry_count);
    if (!fits_in_file(block_offset, block_size, file_size)) return 0;
    index->block_size = block_size;
    // At least one byte, so that an empty block is still a buffer.
    index->block = static_cast<uint8_t*>(malloc(block_size > 0 ? block_size : 1));
    if (index->block == nullptr) return 0;
    if (!read_unscrambled_at(file, base, index->block, block_size, block_offset)) return 0;
    return 1;
}

// read_archive_stream on a file whose size, or -1, the caller learned; the
// archive begins at base and ends with the file.
static int read_sized_stream(FILE* file, uint64_t base, int64_t file_size, ArchiveIndex* index) {
    memset(index, 0, sizeof(*index));
    // Known before any read, so that a count or block size whose bytes cannot
    // lie inside the file fails before any buffer is taken for it.
    const int ok = file_size >= 0 && static_cast<uint64_t>(file_size) >= base &&
                   read_header_area(file, base, static_cast<uint64_t>(file_size) - base, index);
    // A rejected file keeps none of the buffers taken for it.
    if (!ok) release_archive(index);
    return ok;
}

int read_archive_stream(FILE* file, ArchiveIndex* index) {
    return read_sized_stream(file, 0, plat_file_size(file), index);
}

int read_archive_part(FILE* file, uint64_t base, uint64_t size, ArchiveIndex* index) {
    const int64_t file_size = plat_file_size(file);
    // An archive that would end past the file is cut short.
    const bool inside = file_size >= 0 && base <= static_cast<uint64_t>(file_size) &&
                        size <= static_cast<uint64_t>(file_size) - base;
    return read_sized_stream(file, base, inside ? static_cast<int64_t>(base + size) : -1, index);
}

// read_archive, which also gives the file's size in *file_size.
static int read_sized_archive(const char* path, ArchiveIndex* index, uint64_t* file_size) {
    // Only a regular file: a FIFO or device at the path would block the read.
    FILE* file = plat_open_regular_read(path);
    if (file == nullptr) return 0;
    const int64_t size = plat_file_size(file);
    const int ok = read_sized_stream(file, 0, size, index);
    fclose(file);
    *file_size = static_cast<uint64_t>(size);
    return ok;
}

// True when every entry's data lie inside a file of file_size bytes.
static bool entries_inside_file(const ArchiveIndex* index, uint64_t file_size) {
    for (uint32_t i = 0; i < index->entry_count; i++) {
        const ArchiveEntry* entry = &index->entries[i];
        if (!fits_in_file(entry->data_offset, entry->stored_size, file_size)) return false;
    }
    return true;
}

int read_archive(const char* path, ArchiveIndex* index) {
    uint64_t file_size;
    return read_sized_archive(path, index, &file_size);
}

int read_whole_archive(const char* path, ArchiveIndex* index) {
    uint64_t file_size;
    if (!read_sized_archive(path, index, &file_size)) return 0;
    if (entries_inside_file(index, file_size)) return 1;
    release_archive(index);
    return 0;
}

void release_archive(ArchiveIndex* index) {
    free(index->table);
    free(index->entries);
    free(index->block);
    memset(index, 0, sizeof(*index));
}
