// The archive reader over one archive spelled out byte for byte and over
// files built by the wadgen fixture writer: what it accepts, what it
// rejects, and what it loads.
#include <gtest/gtest.h>
#include <string.h>

#include "archive/archive.h"
#include "support/tree_fixture.h"
#include "wadgen/wadgen.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The bytes as lines of sixteen in hex, each led by its decimal offset, so
// that two files compare as a diff of the lines that differ.
std::string hex_lines(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t at = 0; at < bytes.size(); at++) {
        if (at % 16 == 0) out += (at == 0 ? "" : "\n") + std::to_string(at) + ":";
        const uint8_t byte = static_cast<uint8_t>(bytes[at]);
        out += {' ', digits[byte >> 4], digits[byte & 15]};
    }
    return out;
}

// A small archive with two items, two entries (with data) and a 3-byte block.
WadgenArchive small_archive() {
    WadgenArchive wad = wadgen_archive(2);
    WadgenEntry* first = wadgen_add_entry(&wad, 0x01020304, {0xFF, 0xFB, 1, 2, 3});
    first->tail_word = 0x1122334455667788ull;
    WadgenEntry* second = wadgen_add_entry(&wad, 0xCAFEBABE, {9, 8, 7});
    second->second_size = 77;
    wad.block = {0xB1, 0xB2, 0xB3};
    return wad;
}

struct ReaderTest : ::testing::Test {
    TempDir tmp;
    std::string path = tmp / "archive.wad";

    // Writes the archive and reads it back; the index is released afterwards.
    int write_and_read(const WadgenArchive& wad, ArchiveIndex* index) {
        std::string error;
        EXPECT_TRUE(wadgen_write(wad, path.c_str(), &error)) << error;
        memset(index, 0, sizeof(*index));
        return read_archive(path.c_str(), index);
    }
    // Writes and reads the archive; a rejected file must come back as a
    // cleared index that holds no buffer (the sanitized build also sees
    // that nothing it took was kept).
    int accepts(const WadgenArchive& wad) {
        ArchiveIndex index;
        int ok = write_and_read(wad, &index);
        if (!ok) expect_cleared(index);
        release_archive(&index);
        return ok;
    }
    static void expect_cleared(const ArchiveIndex& index) {
        ArchiveIndex cleared;
        memset(&cleared, 0, sizeof cleared);
        EXPECT_EQ(0, memcmp(&index, &cleared, sizeof cleared)) << "a rejected file left the index filled";
    }
};

TEST_F(ReaderTest, LoadsTheWholeHeaderAreaUnscrambled) {
    WadgenArchive wad = small_archive();
    wadgen_resolve(&wad);
    ArchiveIndex index;
    ASSERT_EQ(write_and_read(wad, &index), 1);

    EXPECT_EQ(0, memcmp(index.header, wad.header.data(), ARCHIVE_HEADER_SIZE));
    ASSERT_EQ(index.table_size, 16u);
    EXPECT_EQ(std::vector<uint8_t>(index.table, index.table + 16), wad.table);
    ASSERT_EQ(index.entry_count, 2u);
    for (int i = 0; i < 2; i++) {
        const ArchiveEntry& got = index.entries[i];
        const WadgenEntry& want = wad.entries[i];
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(0, memcmp(got.opaque, want.opaque, sizeof(got.opaque)));
        EXPECT_EQ(got.data_offset, want.data_offset);
        EXPECT_EQ(got.stored_size, want.stored_size);
        EXPECT_EQ(got.second_size, want.second_size);
        EXPECT_EQ(got.tail_word, want.tail_word);
    }
    EXPECT_EQ(index.entries[1].second_size, 77u);
    EXPECT_EQ(index.entries[0].tail_word, 0x1122334455667788ull);
    ASSERT_EQ(index.block_size, 3u);
    EXPECT_EQ(std::vector<uint8_t>(index.block, index.block + 3), wad.block);
    release_archive(&index);
}

// One small archive spelled out as stored: each byte is the plain byte of
// the comment XOR 0xA7 at an even offset or 0x3D at an odd one. The reader
// must find every field where these bytes put it, and the fixture writer,
// told the same fields, must write these bytes: a slip in either one's
// layout shows as a field or a byte that differs.
TEST_F(ReaderTest, ReadsAnArchiveSpelledOutByteForByte) {
    // Offsets 0 to 15: "DAWL", 1, 1, C0 C1 C2 C3; the header block's other
    // bytes, up to 2047, are zero.
    const uint8_t header_start[16] = {0xE3, 0x7C, 0xF0, 0x71, 0xA6, 0x3D, 0xA7, 0x3D,
                                      0xA6, 0x3D, 0xA7, 0x3D, 0x67, 0xFC, 0x65, 0xFE};
    const uint8_t after_header[] = {
        0xA6, 0x3D, 0xA7, 0x3D,                          // 2048: item count 1
        0xD6, 0x4F, 0xD4, 0x49, 0xD2, 0x4B, 0xD0, 0x45,  // 2052: item table 71 .. 78
        0xA6, 0x3D, 0xA7, 0x3D,                          // 2060: entry count 1
        0xAD, 0x36, 0xAB, 0x30,                          // 2064: id 0x0D0C0B0A
        0xB6, 0x2F, 0xB4, 0x29, 0xB2, 0x2B,              // 2068: opaque 11 .. 1C
        0xB0, 0x25, 0xBE, 0x27, 0xBC, 0x21,              //
        0xE1, 0x35, 0xA7, 0x3D, 0xA7, 0x3D, 0xA7, 0x3D,  // 2080: data_offset 2118
        0xA3, 0x3D, 0xA7, 0x3D, 0xA7, 0x3D, 0xA7, 0x3D,  // 2088: stored_size 4
        0xA2, 0x3D, 0xA7, 0x3D, 0xA7, 0x3D, 0xA7, 0x3D,  // 2096: second_size 5
        0x86, 0x1F, 0x84, 0x19, 0x82, 0x1B, 0x80, 0x15,  // 2104: tail_word 0x2827262524232221
        0xA5, 0x3D, 0xA7, 0x3D,                          // 2112: final block size 2
        0x16, 0x8F,                                      // 2116: final block B1 B2
        0x58, 0xC6, 0x37, 0x59,                          // 2118: the entry's data FF FB 90 64
    };
    std::string stored(reinterpret_cast<const char*>(header_start), sizeof(header_start));
    while (stored.size() < 2048) stored += static_cast<char>(stored.size() % 2 ? 0x3D : 0xA7);
    stored.append(reinterpret_cast<const char*>(after_header), sizeof(after_header));
    write_file(path, stored);

    Bytes header(2048, 0);
    const uint8_t header_plain[16] = {0x44, 0x41, 0x57, 0x4C, 1, 0, 0, 0, 1, 0, 0, 0, 0xC0, 0xC1, 0xC2, 0xC3};
    std::copy(header_plain, header_plain + 16, header.begin());
    const Bytes table = {0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78};
    const Bytes opaque = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C};

    WadgenArchive wad;
    wad.header = header;
    wad.table = table;
    WadgenEntry* written = wadgen_add_entry(&wad, 0x0D0C0B0A, {0xFF, 0xFB, 0x90, 0x64});
    std::copy(opaque.begin(), opaque.end(), written->opaque);
    written->data_offset = 2118;
    written->second_size = 5;
    written->tail_word = 0x2827262524232221u;
    wad.block = {0xB1, 0xB2};
    const std::string wadgen_path = tmp / "wadgen.wad";
    std::string error;
    ASSERT_TRUE(wadgen_write(wad, wadgen_path.c_str(), &error)) << error;
    EXPECT_EQ(hex_lines(read_file(wadgen_path)), hex_lines(stored));

    ArchiveIndex index;
    ASSERT_EQ(read_archive(path.c_str(), &index), 1);
    EXPECT_EQ(Bytes(index.header, index.header + 2048), header);
    EXPECT_EQ(Bytes(index.table, index.table + index.table_size), table);
    ASSERT_EQ(index.entry_count, 1u);
    const ArchiveEntry& entry = index.entries[0];
    EXPECT_EQ(entry.id, 0x0D0C0B0Au);
    EXPECT_EQ(Bytes(entry.opaque, entry.opaque + 12), opaque);
    EXPECT_EQ(entry.data_offset, 2118u);
    EXPECT_EQ(entry.stored_size, 4u);
    EXPECT_EQ(entry.second_size, 5u);
    EXPECT_EQ(entry.tail_word, 0x2827262524232221u);
    EXPECT_EQ(Bytes(index.block, index.block + index.block_size), (Bytes{0xB1, 0xB2}));
    release_archive(&index);
}

TEST_F(ReaderTest, AcceptsAFileEndingRightAfterItsFinalBlock) {
    WadgenArchive wad = small_archive();
    wad.file_size = static_cast<int64_t>(wadgen_header_area_end(wad));  // the entry data are cut away
    EXPECT_EQ(accepts(wad), 1);
    wad.file_size -= 1;  // one byte of the final block missing
    EXPECT_EQ(accepts(wad), 0);
}

TEST_F(ReaderTest, AcceptsAnEmptyFinalBlockAtTheEndOfTheFile) {
    WadgenArchive wad = wadgen_archive(1);
    wadgen_add_entry(&wad, 1, {});
    wad.file_size = static_cast<int64_t>(wadgen_header_area_end(wad));
    ArchiveIndex index;
    ASSERT_EQ(write_and_read(wad, &index), 1);
    EXPECT_EQ(index.block_size, 0u);
    EXPECT_NE(index.block, nullptr);  // one byte is still allocated
    release_archive(&index);
}

TEST_F(ReaderTest, BoundsBothCounts) {
    struct Case {
        int64_t count;
        bool real;  // the file really holds this many items or records
        int expected;
    };
    // Where the file is laid out for the count, only the bound can reject it.
    const Case cases[] = {
        {0, true, 0}, {1, true, 1}, {99999, true, 1}, {100000, true, 0}, {int64_t{1} << 31, false, 0},
        {0xFFFFFFFF, false, 0},
    };
    for (const Case& c : cases) {
        WadgenArchive items = wadgen_archive(c.real ? static_cast<uint32_t>(c.count) : 1);
        wadgen_add_entry(&items, 5, {1});
        if (!c.real) items.item_count = c.count;
        EXPECT_EQ(accepts(items), c.expected) << "item count " << c.count;

        WadgenArchive entries = wadgen_archive(1);
        for (int64_t i = 0; i < (c.real ? c.count : 1); i++) wadgen_add_entry(&entries, static_cast<uint32_t>(i), {});
        if (!c.real) entries.entry_count = c.count;
        ArchiveIndex index;
        EXPECT_EQ(write_and_read(entries, &index), c.expected) << "entry count " << c.count;
        if (c.expected) {
            EXPECT_EQ(index.entries[index.entry_count - 1].id, c.count - 1);
        }
        release_archive(&index);
    }
}

TEST_F(ReaderTest, RejectsAForeignHeaderBlock) {
    struct Case {
        size_t offset;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {0, bytes_of("DAWK")},  // magic
        {0, bytes_of("dawl")},
        {4, {2, 0, 0, 0}},      // first fixed word
        {4, {1, 0, 0, 1}},
        {8, {2, 0, 0, 0}},      // second fixed word
        {8, {0, 0, 0, 0}},
    };
    EXPECT_EQ(accepts(small_archive()), 1);
    for (const Case& c : cases) {
        WadgenArchive wad = small_archive();
        std::copy(c.bytes.begin(), c.bytes.end(), wad.header.begin() + static_cast<ptrdiff_t>(c.offset));
        EXPECT_EQ(accepts(wad), 0) << "header bytes at " << c.offset;
    }
}

TEST_F(ReaderTest, RejectsEveryFileCutInsideItsHeaderArea) {
    WadgenArchive wad = small_archive();
    const int64_t end = static_cast<int64_t>(wadgen_header_area_end(wad));
    const int64_t header_block = static_cast<int64_t>(ARCHIVE_HEADER_SIZE);
    for (int64_t size : {int64_t{0}, int64_t{1}, header_block - 1}) {
        wad.file_size = size;
        EXPECT_EQ(accepts(wad), 0) << "size " << size;
    }
    for (int64_t size = header_block; size < end; size++) {
        wad.file_size = size;
        EXPECT_EQ(accepts(wad), 0) << "size " << size;
    }
    wad.file_size = end;
    EXPECT_EQ(accepts(wad), 1);
}

TEST_F(ReaderTest, RejectsSizesTheFileCannotHoldAndKeepsNothing) {
    // A final block size of 2^32 - 1 in a file of a few kilobytes, and
    // in-range counts whose table or records would run past the end. The
    // block and the records fail after the earlier steps took buffers.
    WadgenArchive block = small_archive();
    block.block_size = 0xFFFFFFFF;
    WadgenArchive table = small_archive();
    table.item_count = 99999;
    WadgenArchive records = small_archive();
    records.entry_count = 99999;
    for (const WadgenArchive* wad : {&block, &table, &records}) {
        ArchiveIndex index;
        EXPECT_EQ(write_and_read(*wad, &index), 0);
        expect_cleared(index);
    }
}

TEST_F(ReaderTest, FailsForAMissingFileAndLeavesTheIndexAlone) {
    ArchiveIndex index;
    memset(&index, 0x5A, sizeof(index));
    EXPECT_EQ(read_archive((tmp / "missing.wad").c_str(), &index), 0);
    EXPECT_EQ(index.entry_count, 0x5A5A5A5Au);
}

struct ReadUnscrambledTest : ::testing::Test {
    TempDir tmp;
    FILE* file = nullptr;
    void SetUp() override {
        write_file(tmp / "raw", std::string("\x10\x20\x30\x40\x50", 5));
        file = fopen((tmp / "raw").c_str(), "rb");
        ASSERT_NE(file, nullptr);
    }
    void TearDown() override {
        if (file) fclose(file);
    }
};

TEST_F(ReadUnscrambledTest, UsesTheKeyOfEachBytesOwnOffset) {
    uint8_t buf[4] = {};
    ASSERT_EQ(read_unscrambled(file, buf, 2, 1), 1);
    EXPECT_EQ(buf[0], 0x20 ^ 0x3D);  // offset 1: the odd-offset key
    EXPECT_EQ(buf[1], 0x30 ^ 0xA7);  // offset 2: the even-offset key
    ASSERT_EQ(read_unscrambled(file, buf, 3, 0), 1);
    EXPECT_EQ(buf[0], 0x10 ^ 0xA7);
    EXPECT_EQ(buf[1], 0x20 ^ 0x3D);
    EXPECT_EQ(buf[2], 0x30 ^ 0xA7);
}

TEST_F(ReadUnscrambledTest, CountZeroAtTheEndSucceedsAndShortReadsFail) {
    uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(read_unscrambled(file, buf, 0, 5), 1);
    EXPECT_EQ(buf[0], 0xEE);
    // Two bytes asked at offset 4, one there: a failure that leaves the
    // byte as stored.
    EXPECT_EQ(read_unscrambled(file, buf, 2, 4), 0);
    EXPECT_EQ(buf[0], 0x50);
    EXPECT_EQ(read_unscrambled(file, buf, 1, uint64_t{1} << 63), 0);  // beyond any seek
}

TEST(ScrambleTest, IsItsOwnInverseAndMatchesTheFixtureWriter) {
    uint8_t bytes[7] = {0, 1, 2, 3, 4, 5, 6};
    uint8_t theirs[7];
    memcpy(theirs, bytes, 7);
    scramble(bytes, 7, 3);
    wadgen_scramble(theirs, 7, 3);
    EXPECT_EQ(0, memcmp(bytes, theirs, 7));
    EXPECT_EQ(bytes[0], 0 ^ 0x3D);
    scramble(bytes, 7, 3);
    for (int i = 0; i < 7; i++) EXPECT_EQ(bytes[i], i);
}

TEST(ScrambleTest, TheSwapKeyRescramblesBytesMovedByAnOddDistance) {
    // Stored at offset 3 and moved to offset 8, as the radio copy moves a
    // track: every byte XOR the swap key reads as stored there.
    uint8_t moved[7] = {0, 1, 2, 3, 4, 5, 6};
    uint8_t theirs[7];
    memcpy(theirs, moved, 7);
    scramble(moved, 7, 3);
    for (uint8_t& byte : moved) byte ^= ARCHIVE_KEY_SWAP;
    wadgen_scramble(theirs, 7, 8);
    EXPECT_EQ(0, memcmp(moved, theirs, 7));
}

}  // namespace
