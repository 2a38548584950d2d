// File services whose faults only POSIX lets a test show for real: a flush
// the system refuses, and a move between two file systems.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/tree_fixture.h"

namespace {

using Listing = std::vector<std::string>;

TEST(LockFilePosixTest, AChildOfTheHolderNeverHoldsTheLock) {
    TempDir tmp;
    const std::string lock = tmp / "lock";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The holder forks a child that outlives it, as a tool started in the
    // moment before its exec would when the holder is killed; the child
    // shares every open file of the holder. While the holder runs, its
    // child finds the lock busy; once the holder is gone the lock is free,
    // although the child still runs. The child tells its answer and its
    // process, which the holder passes on as it ends.
    struct Word {
        char answer;
        pid_t pid;
    };
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        if (plat_lock_file(lock.c_str()) != PLAT_LOCK_TAKEN) _exit(1);
        pid_t child = fork();
        if (child == 0) {
            Word word = {plat_lock_file(lock.c_str()) == PLAT_LOCK_BUSY ? 'b' : 'x', getpid()};
            (void)!write(ready[1], &word, sizeof word);
            pause();
            _exit(0);
        }
        Word word = {0, 0};
        if (child < 0 || read(ready[0], &word, sizeof word) != sizeof word) _exit(1);
        (void)!write(ready[1], &word, sizeof word);
        _exit(0);
    }
    int raw = 0;
    ASSERT_EQ(waitpid(holder, &raw, 0), holder);
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    Word word = {0, 0};
    ASSERT_EQ(read(ready[0], &word, sizeof word), static_cast<ssize_t>(sizeof word));
    EXPECT_EQ(word.answer, 'b');
    EXPECT_EQ(kill(word.pid, 0), 0);  // the child still runs
    EXPECT_EXIT(exit(plat_lock_file(lock.c_str())), ::testing::ExitedWithCode(PLAT_LOCK_TAKEN), "");
    kill(word.pid, SIGKILL);
    close(ready[0]);
    close(ready[1]);
}

TEST(FlushToDiskPosixTest, AStreamTheSystemCannotFlushIsReported) {
    // fsync of a pipe fails (EINVAL): written or not, nothing is on a disk.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    FILE* writer = fdopen(ends[1], "wb");
    ASSERT_NE(writer, nullptr);
    EXPECT_FALSE(plat_flush_to_disk(writer));
    ASSERT_EQ(fwrite("data", 1, 4, writer), 4u);
    EXPECT_FALSE(plat_flush_to_disk(writer));
    fclose(writer);
    close(ends[0]);
}

// A fresh directory on another file system than the temporary directory:
// the first of the candidates that lies on one (tmpfs /dev/shm, as a rule).
fs::path other_file_system_dir(const fs::path& tmp) {
    struct stat here;
    if (stat(tmp.c_str(), &here) != 0) return {};
    for (const char* candidate : {"/dev/shm", "/run/shm", "/var/tmp", "."}) {
        struct stat there;
        fs::path base = fs::absolute(candidate);
        if (stat(base.c_str(), &there) != 0 || there.st_dev == here.st_dev) continue;
        fs::path dir = base / ("vmr-test-other-" + std::to_string(getpid()));
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (fs::create_directory(dir, ec)) return dir;
    }
    return {};
}

TEST(MoveFilePosixTest, AcrossFileSystemsOnlyFilesAndLinksAreCopied) {
    TempDir tmp;
    fs::path other = other_file_system_dir(tmp.path);
    ASSERT_FALSE(other.empty()) << "no writable directory on a second file system (such as /dev/shm) to move from";
    write_file(other / "file", "content");
    ASSERT_EQ(chmod((other / "file").c_str(), 0750), 0);
    ASSERT_TRUE(make_link("somewhere", other / "link", false));
    // A FIFO would block the copy's open for good, and yield nothing.
    ASSERT_EQ(mkfifo((other / "fifo").c_str(), 0644), 0);
    write_file(tmp.path / "fifo", "kept");
    struct Case {
        const char* name;
        bool moves;
    };
    for (const Case& c : {Case{"file", true}, Case{"link", true}, Case{"fifo", false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plat_move_file((other / c.name).c_str(), (tmp.path / c.name).c_str(),
                                 PLAT_MOVE_REPLACE | PLAT_MOVE_COPY_ALLOWED),
                  c.moves);
        EXPECT_EQ(fs::exists(fs::symlink_status(other / c.name)), !c.moves);
    }
    EXPECT_EQ(listing(tmp.path), (Listing{"fifo=kept", "file=content", "link -> somewhere"}));
    EXPECT_EQ(fs::status(tmp.path / "file").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // Without the copy allowed nothing crosses.
    write_file(other / "file", "again");
    EXPECT_FALSE(plat_move_file((other / "file").c_str(), (tmp.path / "file").c_str(), PLAT_MOVE_REPLACE));
    EXPECT_EQ(read_file(tmp.path / "file"), "content");
    fs::remove_all(other);
}

}  // namespace
