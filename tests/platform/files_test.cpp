// The platform's file services that the radio stage's safety rests on,
// called directly: the exclusive create and the flush; the presence check
// of the archive tool; and the lock that keeps a second run off a
// destination.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/platform.h"
#include "support/tree_fixture.h"

namespace {

using Listing = std::vector<std::string>;

TEST(CreateNewFileTest, OnlyAFreeNameGivesAFile) {
    TempDir tmp;
    write_file(tmp.path / "existing", "keep me");
    fs::create_directory(tmp.path / "dir");
    bool links = make_link(tmp.path / "target", tmp.path / "dangling", false);
    struct Case {
        const char* name;
        bool opens;
    };
    const Case cases[] = {{"existing", false}, {"dir", false}, {"dangling", false}, {"fresh", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!links && std::string(c.name) == "dangling") continue;  // VMR_NO_LINKS_REASON
        FILE* file = plat_create_new_file((tmp.path / c.name).string().c_str());
        EXPECT_EQ(file != nullptr, c.opens);
        if (!file) continue;
        // Empty, and open for writing and reading back.
        EXPECT_EQ(plat_file_size(file), 0);
        ASSERT_EQ(fwrite("new", 1, 3, file), 3u);
        char back[4] = {};
        EXPECT_TRUE(plat_seek(file, 0));
        EXPECT_EQ(fread(back, 1, 3, file), 3u);
        EXPECT_STREQ(back, "new");
        fclose(file);
    }
    // Nothing was emptied, followed or made.
    Listing expected = {"dir/", "existing=keep me", "fresh=new"};
    if (links) expected.insert(expected.begin(), "dangling -> " + (tmp.path / "target").generic_string());
    EXPECT_EQ(listing(tmp.path), expected);
}

// The name pattern matches each whole name, case ignored: on Windows the
// system's own match also tries the short 8.3 name, where "*.apk" takes
// "b.apks" ("B~1.APK").
TEST(FindTest, APatternMatchesTheWholeName) {
    TempDir tmp;
    for (const char* name : {"a.apk", "B.APK", "b.apks", "c.apk.bak", "apk"}) write_file(tmp.path / name, "x");
    fs::create_directory(tmp.path / "d.apk");
    auto find_all = [&tmp](const char* pattern) {
        Listing found;
        PlatDirEntry entry;
        PlatFind* find = plat_find_first((tmp.path / pattern).string().c_str(), &entry);
        if (find == nullptr) return found;
        do {
            found.push_back(entry.name);
        } while (plat_find_next(find, &entry));
        plat_find_close(find);
        std::sort(found.begin(), found.end());
        return found;
    };
    EXPECT_EQ(find_all("*.apk"), (Listing{"B.APK", "a.apk", "d.apk"}));
    EXPECT_EQ(find_all("b.apk"), (Listing{"B.APK"}));
    EXPECT_EQ(find_all("*.apks"), (Listing{"b.apks"}));
}

TEST(FlushToDiskTest, WritesTheBufferOutAndSaysSo) {
    TempDir tmp;
    std::string path = tmp / "f";
    FILE* file = plat_create_new_file(path.c_str());
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite("data", 1, 4, file), 4u);
    EXPECT_TRUE(plat_flush_to_disk(file));
    // Out of the stream's buffer while the stream is still open.
    EXPECT_EQ(plat_file_size(file), 4);
    fclose(file);
    EXPECT_EQ(read_file(path), "data");
}

TEST(TarInstalledTest, OnlyAFileAtTheToolsPathIsTheTool) {
    TempDir tmp;
    write_file(tmp.path / "tool", "a program");
    fs::create_directory(tmp.path / "folder");
    struct Case {
        const char* name;
        bool installed;
    };
    // A POSIX tool must also be executable.
    fs::permissions(tmp.path / "tool", fs::perms::owner_all);
    for (const Case& c : {Case{"tool", true}, Case{"folder", false}, Case{"missing", false}}) {
        SCOPED_TRACE(c.name);
        const std::string path = (tmp.path / c.name).string();
        plat_tar_program_hook = path.c_str();
        char about[PLAT_PATH_CAP + 64] = "";
        EXPECT_EQ(plat_tar_installed(about, sizeof about), c.installed);
        plat_tar_program_hook = nullptr;
        // The player is told where the tool was looked for.
        if (!c.installed) {
            EXPECT_EQ(std::string(about).rfind(path + " (", 0), 0u) << about;
        }
    }
}

TEST(LockFileTest, OneProcessHoldsItUntilItEnds) {
    TempDir tmp;
    fs::create_directory(tmp.path / "dir");
    const std::string lock = tmp / "lock";
    const std::string dir = tmp / "dir";
    // The lock lasts as long as its process, so a child takes it: a second
    // take within it is refused, a directory is no lock file. The status
    // holds the three answers as digits.
    EXPECT_EXIT(
        {
            int first = plat_lock_file(lock.c_str());
            int second = plat_lock_file(lock.c_str());
            int directory = plat_lock_file(dir.c_str());
            exit(first * 100 + second * 10 + directory);
        },
        ::testing::ExitedWithCode(PLAT_LOCK_TAKEN * 100 + PLAT_LOCK_BUSY * 10 + PLAT_LOCK_FAILED), "");
    // The ended child left the file, empty, and no lock on it.
    EXPECT_EQ(read_file(lock), "");
    EXPECT_EXIT(exit(plat_lock_file(lock.c_str())), ::testing::ExitedWithCode(PLAT_LOCK_TAKEN), "");
}

// The byte-wise CRC-32 of zip files, written out here as the definition.
uint32_t crc_by_bits(const uint8_t* bytes, size_t size) {
    uint32_t reg = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; i++) {
        reg ^= bytes[i];
        for (int k = 0; k < 8; k++) reg = (reg & 1) ? 0xEDB88320u ^ (reg >> 1) : reg >> 1;
    }
    return ~reg;
}

TEST(Crc32Test, MatchesTheDefinitionAtEveryLengthAndSplit) {
    EXPECT_EQ(plat_crc32(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(plat_crc32(0, "", 0), 0u);
    // Lengths around the folding loop's steps (64 and 16 bytes), from every
    // alignment, whole and continued from a split.
    std::vector<uint8_t> bytes(4096 + 64);
    uint32_t x = 12345;
    for (uint8_t& b : bytes) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 23);
    for (size_t size : {1u, 15u, 16u, 63u, 64u, 65u, 79u, 80u, 127u, 128u, 129u, 1000u, 4096u}) {
        for (size_t skew = 0; skew < 16; skew += 5) {
            SCOPED_TRACE(std::to_string(size) + " bytes from " + std::to_string(skew));
            const uint8_t* data = bytes.data() + skew;
            const uint32_t want = crc_by_bits(data, size);
            EXPECT_EQ(plat_crc32(0, data, size), want);
            const size_t split = size / 3;
            EXPECT_EQ(plat_crc32(plat_crc32(0, data, split), data + split, size - split), want);
        }
    }
}

}  // namespace
