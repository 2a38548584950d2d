// Fuzz target: read_archive on arbitrary bytes. The reader's answer and the
// index it fills are compared with what the bytes themselves say, read
// through a model of the format written here on the layout's names from
// archive.h; a rejected file must come back as a cleared index. libFuzzer's malloc limit (64 MB in run_fuzz.sh) sees
// that no size in the file makes the reader take more memory than the file
// holds.
#include <string.h>

#include <vector>

#include "archive/archive.h"
#include "fuzz_support.h"

namespace {

// The format seen from the raw bytes: each value is unscrambled where it
// lies. Fails when the bytes end before the field.
struct Model {
    const uint8_t* data;
    size_t size;

    uint8_t plain(uint64_t at) const {
        return static_cast<uint8_t>(data[at] ^ ((at & 1) ? ARCHIVE_KEY_ODD : ARCHIVE_KEY_EVEN));
    }
    bool has(uint64_t at, uint64_t count) const { return at <= size && count <= size - at; }
    bool u32(uint64_t at, uint32_t* value) const {
        if (!has(at, 4)) return false;
        *value = 0;
        for (int i = 3; i >= 0; i--) *value = (*value << 8) | plain(at + static_cast<uint64_t>(i));
        return true;
    }
    bool same(uint64_t at, const void* loaded, uint64_t count) const {
        const uint8_t* bytes = static_cast<const uint8_t*>(loaded);
        for (uint64_t i = 0; i < count; i++) {
            if (bytes[i] != plain(at + i)) return false;
        }
        return true;
    }
};

// True when the model accepts the bytes.
bool model_accepts(const Model& m) {
    if (!m.has(0, ARCHIVE_HEADER_SIZE) || !m.same(0, ARCHIVE_SIGNATURE, sizeof(ARCHIVE_SIGNATURE))) return false;
    uint32_t items, entries, block;
    if (!m.u32(ARCHIVE_ITEM_COUNT_OFFSET, &items) || items < 1 || items > ARCHIVE_COUNT_MAX) return false;
    const uint64_t table = ARCHIVE_ITEM_SIZE * items;
    if (!m.u32(archive_entry_count_offset(table), &entries) || entries < 1 || entries > ARCHIVE_COUNT_MAX) {
        return false;
    }
    if (!m.u32(archive_block_size_offset(table, entries), &block)) return false;
    return m.has(archive_block_offset(table, entries), block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzz_scratch("archive.wad");
    fuzz_write_file(path, data, size);
    const Model m = {data, size};

    ArchiveIndex index;
    memset(&index, 0x5A, sizeof index);
    const int ok = read_archive(path.c_str(), &index);
    FUZZ_CHECK(ok == (model_accepts(m) ? 1 : 0), "read_archive disagrees with the format");
    if (!ok) {
        ArchiveIndex cleared;
        memset(&cleared, 0, sizeof cleared);
        FUZZ_CHECK(memcmp(&index, &cleared, sizeof index) == 0, "a rejected file left the index filled");
        return 0;
    }

    FUZZ_CHECK(m.same(0, index.header, ARCHIVE_HEADER_SIZE), "header block");
    const uint64_t table = index.table_size;
    FUZZ_CHECK(table % ARCHIVE_ITEM_SIZE == 0 && m.same(ARCHIVE_TABLE_OFFSET, index.table, table), "item table");
    uint32_t count;
    FUZZ_CHECK(m.u32(archive_entry_count_offset(table), &count) && count == index.entry_count, "entry count");
    FUZZ_CHECK(m.same(archive_entries_offset(table), index.entries, ARCHIVE_ENTRY_SIZE * index.entry_count),
               "entry records");
    FUZZ_CHECK(m.u32(archive_block_size_offset(table, index.entry_count), &count) && count == index.block_size,
               "final block size");
    FUZZ_CHECK(index.block != nullptr &&
                   m.same(archive_block_offset(table, index.entry_count), index.block, index.block_size),
               "final block");
    release_archive(&index);
    return 0;
}
