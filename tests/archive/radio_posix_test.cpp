// The radio stage's rows that need POSIX calls to make their world: links,
// FIFOs, a file-size limit, and a thread that changes the files while the
// stage runs.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "archive/radio_fixture.h"

namespace {

TEST_F(RadioTest, WhateverStandsAtTheTemporaryFileIsReplacedNeverFollowed) {
    wadgen_add_entry(&obb, 7, {0xFF, 0xFB, 1, 2});
    write_inputs();
    const fs::path victim = tmp.path / "victim.txt";
    const fs::path victim_dir = tmp.path / "victim-dir";
    write_file(victim, "the user's notes");
    write_file(victim_dir / "kept", "kept");
    const struct {
        const char* label;
        std::function<bool()> plant;
    } cases[] = {
        {"leftover file", [&] { write_file(part, std::string(100000, 'L')); return true; }},
        {"link to a file", [&] { return make_link(victim, part, false); }},
        {"dangling link", [&] { return make_link(tmp.path / "nowhere", part, false); }},
        {"link to a directory", [&] { return make_link(victim_dir, part, true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(music);
        ASSERT_TRUE(c.plant());
        ASSERT_EQ(run(), success(1));
        EXPECT_EQ(read_bytes(music), expected_music(obb, {0}));
        EXPECT_FALSE(fs::is_symlink(music));
        EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
        EXPECT_EQ(read_file(victim), "the user's notes");
        EXPECT_EQ(listing(victim_dir), (std::vector<std::string>{"kept=kept"}));
        EXPECT_FALSE(fs::exists(tmp.path / "nowhere"));
    }
}

// Runs the stage in a death-test child under a file-size limit, so that its
// writes fail with EFBIG (the signal that would otherwise end it is ignored).
void run_with_file_size_limit(rlim_t limit, const std::string& out_path, const std::string& music,
                              const std::string& main_pack, const std::string& obb) {
    if (!freopen(out_path.c_str(), "wb", stdout)) abort();
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit cap = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &cap) != 0) abort();
    build_music_archive(music.c_str(), main_pack.c_str(), obb.c_str());
    exit(0);
}

TEST_F(RadioTest, AFailedWriteDeletesThePartFileAndStops) {
    Bytes track = {0xFF, 0xFB};
    track.resize(6000, 0x33);
    wadgen_add_entry(&obb, 7, track);
    write_inputs();
    // Within the zeros of the header area (4096 bytes), then within the track.
    for (rlim_t limit : {rlim_t{1000}, rlim_t{4096}, rlim_t{7000}}) {
        SCOPED_TRACE(limit);
        EXPECT_EXIT(run_with_file_size_limit(limit, out_path, music, main_pack, obb_path),
                    ::testing::ExitedWithCode(1), "");
        std::string out = printed();
        std::string tail = "\nERROR: cannot write " + part + "\n";
        EXPECT_TRUE(out.size() >= tail.size() && out.substr(out.size() - tail.size()) == tail) << out;
        EXPECT_FALSE(fs::exists(part));
        EXPECT_FALSE(fs::exists(music));
    }
}

// Fills the stack below its caller with bytes that are no pointer, so that a
// record the stage uses without having filled it holds garbage, not the
// zeros of stack pages never used before.
__attribute__((noinline)) void dirty_stack() {
    volatile unsigned char junk[256 * 1024];
    for (size_t i = 0; i < sizeof junk; i++) junk[i] = 0xA5;
}

// Runs the stage in a death-test child with standard output on a pipe that
// is full, so the stage blocks at its first line, "Radio: copying ...",
// which it prints after it has opened the temporary file and before it
// copies, verifies and renames. Meanwhile a thread waits for the temporary
// file, runs `meddle` on the file system, points standard output at
// out_path and drains the pipe, which lets the stage go on.
void run_with_meddling(const std::string& music, const std::string& main_pack, const std::string& obb,
                       const std::string& out_path, std::function<void()> meddle) {
    int fds[2];
    if (pipe(fds) != 0) abort();
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    static char filler[4096];
    size_t filled = 0;
    for (size_t piece : {sizeof filler, size_t{1}}) {
        ssize_t n;
        while ((n = write(fds[1], filler, piece)) > 0) filled += static_cast<size_t>(n);
    }
    fcntl(fds[1], F_SETFL, 0);
    fflush(stdout);
    dup2(fds[1], 1);
    close(fds[1]);
    std::string part = music + ".part";
    std::thread([=] {
        while (access(part.c_str(), F_OK) != 0) usleep(1000);
        meddle();
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        close(out);
        char buf[65536];
        while (read(fds[0], buf, sizeof buf) > 0) {
        }
    }).detach();
    dirty_stack();
    build_music_archive(music.c_str(), main_pack.c_str(), obb.c_str());
    exit(0);
}

TEST_F(RadioTest, AFailedReadBackDeletesThePartFileAndStops) {
    // While the stage copies, the temporary file's name is taken from it: the
    // file is gone, or another stands there (junk, an archive with another
    // entry count, a FIFO). The stage goes on writing its own (now nameless)
    // file and reads back whatever has the name.
    wadgen_add_entry(&obb, 7, {0xFF, 0xFB, 1, 2});
    write_inputs();
    WadgenArchive other = wadgen_archive(1);
    wadgen_add_entry(&other, 1, {});
    wadgen_add_entry(&other, 2, {});
    std::string other_path = tmp / "other.wad";
    write(other, other_path);
    const std::string other_bytes = read_file(other_path);
    const std::string part_path = part;
    const struct {
        const char* label;
        std::function<void()> take;
    } cases[] = {
        {"gone", [part_path] { unlink(part_path.c_str()); }},
        {"junk", [part_path] { unlink(part_path.c_str()); write_file(part_path, "junk"); }},
        {"another count", [part_path, other_bytes] { unlink(part_path.c_str()); write_file(part_path, other_bytes); }},
        {"a FIFO", [part_path] { unlink(part_path.c_str()); mkfifo(part_path.c_str(), 0644); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EXIT(
            {
                alarm(20);  // a read that waits would hang the test
                run_with_meddling(music, main_pack, obb_path, out_path, c.take);
            },
            ::testing::ExitedWithCode(1), "");
        std::string out = printed();
        std::string tail = "\nERROR: radio archive check failed\n";
        EXPECT_TRUE(out.size() >= tail.size() && out.substr(out.size() - tail.size()) == tail) << out;
        EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
        EXPECT_FALSE(fs::exists(music));
    }
}

TEST_F(RadioTest, AFifoAtAnyPathOfTheStageIsNeverWaitedOn) {
    wadgen_add_entry(&obb, 7, {0xFF, 0xFB, 1, 2});
    write_inputs();
    const std::string no_radio = "Radio: no main.*.obb found; the game runs without radio stations.\n";
    const std::string damaged = "Radio: " + music + " is damaged and will be built again.\n";
    const struct {
        const char* label;
        std::string fifo;  // the path made a FIFO
        bool with_obb;
        std::string output;
        bool music_built;
    } cases[] = {
        {"OBB", obb_path, true, "Radio: " + obb_path + " is not a supported OBB, skipped.\n", false},
        {"main pack", main_pack, true, "Radio: cannot read " + main_pack + ", skipped.\n", false},
        {"music archive", music, true, damaged + success(1), true},
        {"music archive, no OBB", music, false, no_radio, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(music);
        write_inputs();
        fs::remove(c.fifo);
        ASSERT_EQ(mkfifo(c.fifo.c_str(), 0644), 0);
        const std::string obb_arg = c.with_obb ? obb_path : "";
        EXPECT_EXIT(
            {
                alarm(20);  // an open or read that waits would hang the test
                if (!freopen(out_path.c_str(), "wb", stdout)) abort();
                build_music_archive(music.c_str(), main_pack.c_str(), obb_arg.c_str());
                exit(0);
            },
            ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(printed(), c.output);
        if (c.music_built) {
            EXPECT_EQ(read_bytes(music), expected_music(obb, {0}));
        } else if (c.fifo != music) {
            EXPECT_FALSE(fs::exists(music));
        }
        fs::remove(c.fifo);
    }
}

}  // namespace
