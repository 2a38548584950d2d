// The Win32 flush of the unpacked files, called directly: a file that
// another program holds without sharing write access is told apart from a
// failed flush.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/platform.h"
#include "support/tree_fixture.h"

namespace {

TEST(FlushTreeWin32Test, AFileHeldByAnotherProgramIsToldApart) {
    TempDir tmp;
    write_file(tmp.path / "t/assets/a.bin", "a");
    write_file(tmp.path / "t/assets/sub/b.bin", "b");
    write_file(tmp.path / "t/lib/libGame.so", "c");
    const std::string tree = tmp / "t";
    // A read-only file is flushed too, and stays read-only.
    const std::string read_only = tmp / "t/lib/libGame.so";
    ASSERT_TRUE(SetFileAttributesA(read_only.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(plat_flush_tree(tree.c_str()), PLAT_FLUSHED);
    EXPECT_TRUE(GetFileAttributesA(read_only.c_str()) & FILE_ATTRIBUTE_READONLY);
    SetFileAttributesA(read_only.c_str(), FILE_ATTRIBUTE_NORMAL);
    // Held open as the game holds its data: for reading, sharing reading
    // only. The flush needs write access, which that sharing refuses.
    const std::string held = tmp / "t/assets/sub/b.bin";
    HANDLE handle = CreateFileA(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(plat_flush_tree(tree.c_str()), PLAT_FLUSH_HELD);
    CloseHandle(handle);
    // Held with full sharing (an editor's or a scanner's read) is no hold.
    handle = CreateFileA(held.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(plat_flush_tree(tree.c_str()), PLAT_FLUSHED);
    CloseHandle(handle);
    const std::string missing = tmp / "missing";
    EXPECT_EQ(plat_flush_tree(missing.c_str()), PLAT_FLUSH_FAILED);
}

}  // namespace
