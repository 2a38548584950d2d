// Tree operations where only POSIX lets a test make the fixture: a tree
// deeper than any path buffer, a tree the system refuses to delete, and a
// directory that its owner cannot list (as an ordinary user; a test run as
// root takes one for the moment).
#include <errno.h>
#include <string.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "filetree/filetree.h"
#include "support/fatal_capture.h"
#include "support/tree_fixture.h"
#include "tree_test.h"

namespace {

using Listing = std::vector<std::string>;

// The user that a test run as root acts as where rights must count.
constexpr uid_t ORDINARY_USER = 65534;

using TreePosixTest = TreeTest;

// Makes a chain of levels directories below dir, each with a name of
// name_length characters, through directory descriptors (no path could name
// the deepest ones), with a file in the deepest. Returns false on failure.
bool make_deep_tree(const char* dir, int levels, size_t name_length) {
    const std::string name(name_length, 'n');
    int fd = open(dir, O_RDONLY | O_DIRECTORY);
    for (int i = 0; fd >= 0 && i < levels; i++) {
        int next = mkdirat(fd, name.c_str(), 0755) == 0 ? openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY) : -1;
        close(fd);
        fd = next;
    }
    if (fd < 0) return false;
    int file = openat(fd, "deepest", O_WRONLY | O_CREAT, 0444);
    // The deepest directory keeps no rights of its own.
    bool made = file >= 0 && close(file) == 0 && fchmod(fd, 0) == 0;
    close(fd);
    return made;
}

TEST_F(TreePosixTest, TreeDeeperThanAnyPathIsRemoved) {
    // 24 levels of 250 characters: paths of 6000, past PATH_MAX (4096).
    fs::create_directories("deep/side");
    ASSERT_TRUE(make_deep_tree("deep", 24, 250)) << strerror(errno);
    ASSERT_TRUE(make_deep_tree("deep/side", 3, 10));
    EXPECT_TRUE(remove_tree("deep"));
    EXPECT_EQ(listing(tmp.path), Listing{});
}

// Sets or clears the immutable flag of path (root only).
bool set_immutable(const char* path, bool on) {
    int fd = open(path, O_RDONLY | O_NONBLOCK);
    int flags = 0;
    bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) close(fd);
    return done;
}

TEST_F(TreePosixTest, TreeThatCannotBeDeletedIsReported) {
    // As root an immutable file; as an ordinary user a parent without the
    // right to write, which the deletion must not change.
    write_file("box/t/a/stuck", "stays");
    write_file("box/t/b", "b");
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_TRUE(set_immutable("box/t/a/stuck", true)) << "the temporary directory's file system has no immutable flag";
    } else {
        ASSERT_EQ(chmod("box", 0555), 0);
    }
    EXPECT_FALSE(remove_tree("box/t"));
    EXPECT_TRUE(fs::exists("box/t"));
    if (root) {
        EXPECT_EQ(read_file("box/t/a/stuck"), "stays");
        set_immutable("box/t/a/stuck", false);
    } else {
        chmod("box", 0755);
    }
}

// Acts as ORDINARY_USER, owner of everything below dir, towards the file
// system while it lives (a test run as root); an ordinary user stays who it
// is.
struct AsOrdinaryUser {
    bool switched = false;
    explicit AsOrdinaryUser(const fs::path& dir) {
        if (geteuid() != 0) return;
        for (auto& entry : fs::recursive_directory_iterator(dir)) {
            EXPECT_EQ(lchown(entry.path().c_str(), ORDINARY_USER, ORDINARY_USER), 0);
        }
        EXPECT_EQ(lchown(dir.c_str(), ORDINARY_USER, ORDINARY_USER), 0);
        // Only the user that file rights are checked for changes (the root
        // rights over files go with it): the leak check of the sanitized
        // build cannot inspect a process whose effective user changed.
        setfsuid(ORDINARY_USER);
        switched = setfsuid(ORDINARY_USER) == static_cast<int>(ORDINARY_USER);
        EXPECT_TRUE(switched);
    }
    ~AsOrdinaryUser() {
        if (switched) setfsuid(0);
    }
};

TEST_F(TreePosixTest, DirectoryThatCannotBeListedStopsTheMove) {
    // Listed by nobody, the directory's files would stay behind unseen. The
    // source itself and a directory below it.
    for (const char* unlistable : {"w/src", "w/src/sub"}) {
        SCOPED_TRACE(unlistable);
        write_file("w/src/a", "1");
        write_file("w/src/sub/b", "2");
        ASSERT_EQ(chmod(unlistable, 0311), 0);
        // Relative, as every path here: the ordinary user may not pass
        // through the temporary folder's parents (a private TMPDIR), and a
        // path from the working directory needs no rights on them.
        const std::string out = "w/out.txt";
        {
            AsOrdinaryUser user(tmp / "w");
            EXPECT_FATAL_STOP(move_tree("w/src", "w/dst"), out);
        }
        EXPECT_EQ(read_file(out), std::string("\nERROR: cannot move ") + unlistable + "\n");
        EXPECT_EQ(read_file("w/src/sub/b"), "2");
        chmod(unlistable, 0755);
        fs::remove_all("w");
    }
}

// A listing that meets a read error part way is no listing: the files
// after the error would stay behind unseen.
std::string failing_listing;
bool fail_listing_of(const char* dir) { return failing_listing == dir; }

TEST_F(TreePosixTest, AListingCutByAReadErrorStopsTheMove) {
    for (const char* failing : {"w/src", "w/src/sub"}) {
        SCOPED_TRACE(failing);
        write_file("w/src/a", "1");
        write_file("w/src/sub/b", "2");
        std::string out = tmp / "w/out.txt";
        failing_listing = failing;
        EXPECT_FATAL_STOP(
            {
                plat_listing_fails_hook = fail_listing_of;
                move_tree("w/src", "w/dst");
            },
            out);
        EXPECT_EQ(read_file(out), std::string("\nERROR: cannot move ") + failing + "\n");
        EXPECT_EQ(read_file("w/src/sub/b"), "2");
        fs::remove_all("w");
    }
}

}  // namespace
