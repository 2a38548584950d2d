// The archive reader over files built by the wadgen fixture writer: what it
// accepts, what it rejects, and what it loads.
#include <gtest/gtest.h>
#include <string.h>

#include "archive/archive.h"
#include "support/tree_fixture.h"
#include "wadgen/wadgen.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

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

    EXPECT_EQ(0, memcmp(index.header, wad.header.data(), 2048));
    ASSERT_EQ(index.table_size, 16u);
    EXPECT_EQ(std::vector<uint8_t>(index.table, index.table + 16), wad.table);
    ASSERT_EQ(index.entry_count, 2u);
    for (int i = 0; i < 2; i++) {
        const ArchiveEntry& got = index.entries[i];
        const WadgenEntry& want = wad.entries[i];
        EXPECT_EQ(got.id, want.id);
        EXPECT_EQ(0, memcmp(got.opaque, want.opaque, 12));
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
    for (int64_t size : {int64_t{0}, int64_t{1}, int64_t{2047}}) {
        wad.file_size = size;
        EXPECT_EQ(accepts(wad), 0) << "size " << size;
    }
    for (int64_t size = 2048; size < end; size++) {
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
    EXPECT_EQ(ARCHIVE_KEY_SWAP, 0xA7 ^ 0x3D);
}

}  // namespace
