// Tree operations on real temporary directories, compared as sorted listings.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "filetree/filetree.h"
#include "support/fatal_capture.h"
#include "support/tree_fixture.h"
#include "tree_test.h"

namespace {

using Listing = std::vector<std::string>;


using MakePathTest = TreeTest;

TEST_F(MakePathTest, CreatesEveryMissingLevelFirstOnesOfAnyLength) {
    struct Case {
        const char* existing;  // a directory made first, or ""
        const char* path;
        Listing expected;
    };
    std::vector<Case> cases = {
        {"", "km/ref", {"km/", "km/ref/"}},
        {"", "a/b/c", {"a/", "a/b/", "a/b/c/"}},
        {"", "ab/cd/ef", {"ab/", "ab/cd/", "ab/cd/ef/"}},
        {"", "abc/de/f", {"abc/", "abc/de/", "abc/de/f/"}},
        {"ab", "ab/cd", {"ab/", "ab/cd/"}},
        {"", "abc/de/", {"abc/", "abc/de/"}},  // trailing separator: tried twice, harmless
        {"", "x", {"x/"}},
        {"abc", "abc", {"abc/"}},
        {"", "./x/y", {"x/", "x/y/"}},
    };
    if (plat_is_separator('\\')) {
        cases.push_back({"", "km\\ref", {"km/", "km/ref/"}});
        cases.push_back({"", ".\\x\\y", {"x/", "x/y/"}});
        cases.push_back({"", "abc\\de/f", {"abc/", "abc/de/", "abc/de/f/"}});
    } else {
        // A backslash is an ordinary character in a POSIX name.
        cases.push_back({"", "abc/d\\e", {"abc/", "abc/d\\e/"}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TempDir root;
        fs::current_path(root.path);
        if (c.existing[0]) fs::create_directories(c.existing);
        make_path(c.path);
        EXPECT_EQ(listing(root.path), c.expected);
        fs::current_path(tmp.path);
    }
}

// Where the levels begin: only a real root or prefix is passed over.
TEST(RootLengthTest, OnlyARealRootOrPrefixIsSkipped) {
    struct Case {
        const char* path;
        size_t posix;    // the root's length on POSIX
        size_t windows;  // and on Windows
    };
    const Case cases[] = {
        {"km/ref", 0, 0},
        {"a/b/c", 0, 0},
        {"/x/y", 1, 1},
        {"./x", 2, 2},
        {"C:\\x\\y", 0, 3},
        {"C:x", 0, 2},
        {"c:/x", 0, 3},
        {"\\\\server\\share\\x", 0, 15},
        {"\\\\server\\share", 0, 14},
        {".\\x", 0, 2},
        {"\\x", 0, 1},
        {"\\\\?\\C:\\x", 0, 7},
        {"\\\\?\\UNC\\server\\share\\x", 0, 21},
        {"ab\\cd", 0, 0},
    };
    const bool windows = plat_is_separator('\\');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(plat_root_length(c.path), windows ? c.windows : c.posix);
    }
}

TEST_F(MakePathTest, AbsolutePathAndExistingPathAndTooLongPath) {
    std::string deep = tmp / "one/two/three";
    make_path(deep.c_str());
    EXPECT_EQ(listing(tmp.path), (Listing{"one/", "one/two/", "one/two/three/"}));
    write_file(tmp.path / "one/two/three/f", "x");
    make_path(deep.c_str());
    EXPECT_EQ(listing(tmp.path), (Listing{"one/", "one/two/", "one/two/three/", "one/two/three/f=x"}));

    // A path that does not fit is not cut and created.
    std::string too_long = std::string(120, 'a') + "/" + std::string(150, 'b');
    make_path(too_long.c_str());
    EXPECT_FALSE(fs::exists(std::string(120, 'a')));
}

using RemoveTreeTest = TreeTest;

TEST_F(RemoveTreeTest, DeletesEverythingReadOnlyAndDotNamesIncluded) {
    write_file("t/a.txt", "1");
    write_file("t/.cache/x", "2");
    write_file("t/.x", "3");
    write_file("t/sub/deeper/ro.txt", "4");
    fs::create_directories("t/empty");
    fs::permissions("t/sub/deeper/ro.txt", fs::perms::owner_read | fs::perms::group_read);
    fs::permissions("t/.x", fs::perms::owner_read);
    // A directory without rights (POSIX: unlistable; Win32: read-only).
    write_file("t/locked/inner/f", "5");
    fs::permissions("t/locked/inner", fs::perms::none);
    fs::permissions("t/locked", fs::perms::none);
    EXPECT_TRUE(remove_tree("t"));
    EXPECT_FALSE(fs::exists(fs::symlink_status("t")));
}

// Some file systems (FAT through a FUSE driver) refuse to remove a
// directory that is not empty with "not permitted" instead of "not empty".
std::vector<std::string> refused_dirs;
bool refuse_as_not_permitted(const char* name) {
    refused_dirs.push_back(name);
    return true;
}

TEST_F(RemoveTreeTest, ADirectoryRefusedForAnyReasonIsEmptiedFirst) {
    write_file("t/sub/deeper/f", "1");
    write_file("t/sub/g", "2");
    write_file("t/other/h", "3");
    refused_dirs.clear();
    plat_refuse_full_dir_hook = refuse_as_not_permitted;
    bool removed = remove_tree("t");
    plat_refuse_full_dir_hook = nullptr;
    EXPECT_TRUE(removed);
    EXPECT_FALSE(fs::exists(fs::symlink_status("t")));
    std::sort(refused_dirs.begin(), refused_dirs.end());
    EXPECT_EQ(refused_dirs, (std::vector<std::string>{"deeper", "other", "sub"}));
}

TEST_F(RemoveTreeTest, MissingPathFileAndEmptyDirectory) {
    EXPECT_TRUE(remove_tree("missing"));
    write_file("plain", "keep");
    EXPECT_TRUE(remove_tree("plain"));
    EXPECT_EQ(read_file("plain"), "keep");
    fs::create_directory("empty");
    EXPECT_TRUE(remove_tree("empty"));
    EXPECT_FALSE(fs::exists("empty"));
}

TEST_F(RemoveTreeTest, LinksAreRemovedNotFollowed) {
    write_file("precious/doc.txt", "mine");
    write_file("t/f", "x");
    if (!make_link(tmp.path / "precious", "t/dirlink", true)) GTEST_SKIP() << VMR_NO_LINKS_REASON;
    ASSERT_TRUE(make_link(tmp.path / "precious/doc.txt", "t/filelink", false));
    ASSERT_TRUE(make_link(tmp.path / "precious", "toplink", true));

    remove_tree("t");
    EXPECT_FALSE(fs::exists(fs::symlink_status("t")));
    remove_tree("toplink");
    EXPECT_FALSE(fs::exists(fs::symlink_status("toplink")));
    EXPECT_EQ(listing("precious"), (Listing{"doc.txt=mine"}));
}

TEST_F(RemoveTreeTest, PathsLongerThanTheBuffersAreRemoved) {
    // Children whose paths are longer than 259 characters, a file and a
    // directory: a package can hold such names, and the work directory must
    // still go.
    std::string parent = std::string(200, 'p');
    write_file(fs::path(parent) / std::string(100, 'c'), "x");
    write_file(fs::path(parent) / std::string(100, 'd') / std::string(100, 'e'), "y");
    write_file(fs::path(parent) / "short", "z");
    EXPECT_TRUE(remove_tree(parent.c_str()));
    EXPECT_FALSE(fs::exists(parent));
}

using MoveTreeTest = TreeTest;

TEST_F(MoveTreeTest, MergesReplacesAndKeepsSourceDirectories) {
    write_file("src/a.txt", "new");
    write_file("src/sub/b.txt", "b");
    write_file("src/.hidden", "h");
    fs::create_directories("src/empty/inner");
    write_file("dst/a.txt", "old");
    write_file("dst/keep.txt", "k");
    write_file("dst/sub/other", "o");
    move_tree("src", "dst");
    EXPECT_EQ(listing("dst"), (Listing{".hidden=h", "a.txt=new", "empty/", "empty/inner/", "keep.txt=k",
                                       "sub/", "sub/b.txt=b", "sub/other=o"}));
    EXPECT_EQ(listing("src"), (Listing{"empty/", "empty/inner/", "sub/"}));
}

// Counts the files moved one by one, and moves them.
static int files_moved = 0;
static bool count_move(const char* from, const char* to, unsigned flags) {
    files_moved++;
    plat_move_file_hook = nullptr;
    bool moved = plat_move_file(from, to, flags);
    plat_move_file_hook = count_move;
    return moved;
}

TEST_F(MoveTreeTest, PlainTreeRenamesFreshFoldersWholeAndMergesTheRest) {
    write_file("src/a.txt", "new");
    write_file("src/fresh/deep/f", "f");
    write_file("src/fresh/g", "g");
    write_file("src/sub/b.txt", "b");
    write_file("src/sub/more/c", "c");
    write_file("dst/a.txt", "old");
    write_file("dst/sub/other", "o");
    files_moved = 0;
    plat_move_file_hook = count_move;
    move_plain_tree("src", "dst");
    plat_move_file_hook = nullptr;
    EXPECT_EQ(listing("dst"), (Listing{"a.txt=new", "fresh/", "fresh/deep/", "fresh/deep/f=f", "fresh/g=g", "sub/",
                                       "sub/b.txt=b", "sub/more/", "sub/more/c=c", "sub/other=o"}));
    // The folders new to the target went in one rename each; only the files
    // of merged folders moved one by one.
    EXPECT_EQ(listing("src"), (Listing{"sub/"}));
    EXPECT_EQ(files_moved, 2);

    // A target that does not exist at all: the whole tree in one rename,
    // its parents made first.
    write_file("src2/x/y", "y");
    files_moved = 0;
    plat_move_file_hook = count_move;
    move_plain_tree("src2", "new/level/dst2");
    plat_move_file_hook = nullptr;
    EXPECT_EQ(listing("new"), (Listing{"level/", "level/dst2/", "level/dst2/x/", "level/dst2/x/y=y"}));
    EXPECT_FALSE(fs::exists("src2"));
    EXPECT_EQ(files_moved, 0);
    // Nothing at the source: only the target is made.
    move_plain_tree("nothing", "made/target");
    EXPECT_EQ(listing("made"), (Listing{"target/"}));
}

TEST_F(MoveTreeTest, MissingSourceCreatesOnlyTheTarget) {
    move_tree("nothing", "abc/new/target");
    EXPECT_EQ(listing(tmp.path), (Listing{"abc/", "abc/new/", "abc/new/target/"}));
}

TEST_F(MoveTreeTest, LinksStayWhereTheyAreAndAreNeverEntered) {
    write_file("precious/doc.txt", "mine");
    write_file("src/f", "x");
    write_file("src/sub/g", "y");
    if (!make_link(tmp.path / "precious", "src/dirlink", true)) GTEST_SKIP() << VMR_NO_LINKS_REASON;
    ASSERT_TRUE(make_link(tmp.path / "precious/doc.txt", "src/sub/filelink", false));
    ASSERT_TRUE(make_link(tmp.path / "nowhere", "src/dangling", false));
    ASSERT_TRUE(make_link(tmp.path / "precious", "linksrc", true));
    // A file of the same name under the target is not replaced by the link.
    write_file("dst/sub/filelink", "kept");
    move_tree("src", "dst");
    move_tree("linksrc", "dst2");
    EXPECT_EQ(listing("dst"), (Listing{"f=x", "sub/", "sub/filelink=kept", "sub/g=y"}));
    const std::string precious = (tmp.path / "precious").generic_string();
    EXPECT_EQ(listing("src"), (Listing{"dangling -> " + (tmp.path / "nowhere").generic_string(),
                                       "dirlink -> " + precious, "sub/",
                                       "sub/filelink -> " + precious + "/doc.txt"}));
    EXPECT_EQ(listing("dst2"), Listing{});
    EXPECT_EQ(listing("precious"), (Listing{"doc.txt=mine"}));
}

TEST_F(MoveTreeTest, FileBlockedByDirectoryStopsWithItsPath) {
    write_file("src/a", "1");
    write_file("src/x", "2");
    fs::create_directories("dst/x");
    std::string out = tmp / "out.txt";
    EXPECT_FATAL_STOP(move_tree("src", "dst"), out);
    EXPECT_EQ(read_file(out), "\nERROR: cannot move src" PLAT_SEP "x\n");
    // What moved before the failure stays moved.
    EXPECT_EQ(listing("dst"), (Listing{"a=1", "x/"}));
}

TEST_F(MoveTreeTest, ChildPathThatDoesNotFitStopsBeforeItMoves) {
    // Cut, each path would name some other place: the directory child's
    // files would be left behind unseen, the file would land under a cut
    // name in the target.
    struct Case {
        std::string source;
        std::string target;
        std::string child;  // below source
        std::string cut;    // the source child in the message
    };
    const std::string long_name = std::string(100, 'c');
    const std::string long_dir = std::string(200, 'p');
    const std::vector<Case> cases = {
        {long_dir, "dst", long_name + PLAT_SEP "f", (long_dir + PLAT_SEP + long_name).substr(0, 259)},
        {"src", long_dir, long_name, std::string("src") + PLAT_SEP + long_name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " -> " + c.target);
        TempDir root;
        fs::current_path(root.path);
        write_file(fs::path(c.source) / c.child, "x");
        std::string out = root / "out.txt";
        EXPECT_FATAL_STOP(move_tree(c.source.c_str(), c.target.c_str()), out);
        EXPECT_EQ(read_file(out), "\nERROR: cannot move " + c.cut + "\n");
        EXPECT_EQ(read_file(fs::path(c.source) / c.child), "x");
        EXPECT_EQ(listing(c.target), Listing{});
        fs::current_path(tmp.path);
    }
}

}  // namespace
