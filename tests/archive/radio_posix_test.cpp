// The radio stage's rows that need POSIX calls to make their world: links,
// FIFOs, a file-size limit, a thread that changes the files while the stage
// runs, and a terminal as standard output.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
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
    const std::string no_radio = "Radio: no OBB file was given with --obb; the game runs without radio stations.\n";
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

// A clock on which every reading comes a second after the last: each piece
// copied is then due to be shown.
uint64_t read_slow_clock() {
    static uint64_t now = 0;
    return now += 1000;
}

// Runs the stage in a death-test child with standard output on a terminal
// (a pseudo-terminal in raw mode, so its bytes pass unchanged) and the slow
// clock; a thread copies what the terminal gets into out_path.
void run_on_terminal_with_slow_clock(const std::string& music, const std::string& main_pack, const std::string& obb,
                                     const std::string& out_path) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) abort();
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    struct termios mode;
    if (terminal < 0 || tcgetattr(terminal, &mode) != 0) abort();
    cfmakeraw(&mode);
    if (tcsetattr(terminal, TCSANOW, &mode) != 0) abort();
    std::thread reader([master, out_path] {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        char buf[4096];
        ssize_t n;
        // The read fails (EIO) once the terminal's last holder closed it.
        while ((n = read(master, buf, sizeof buf)) > 0) {
            if (write(out, buf, static_cast<size_t>(n)) != n) abort();
        }
        close(out);
    });
    fflush(stdout);
    dup2(terminal, 1);
    close(terminal);
    plat_monotonic_hook = read_slow_clock;
    build_music_archive(music.c_str(), main_pack.c_str(), obb.c_str());
    fflush(stdout);
    close(1);
    reader.join();
    exit(0);
}

TEST_F(RadioTest, AShareAlreadyShownIsNotShownAgain) {
    // The first track brings the copy to 99 percent; each of the small ones
    // after it adds too little to change that, though the clock says that
    // it is time to show the share again.
    Bytes big = {0xFF, 0xFB};
    big.resize(100000, 0x44);
    wadgen_add_entry(&obb, 7, big);
    const uint32_t small_tracks = 150;
    for (uint32_t i = 0; i < small_tracks; i++) {
        wadgen_add_entry(&obb, 1000 + i, {0xFF, 0xFB, static_cast<uint8_t>(i), 0});
    }
    // Two bytes apart, so that each small track is a copy of its own rather
    // than a piece of one run with the others.
    wadgen_resolve(&obb);
    for (uint32_t i = 0; i < small_tracks; i++) obb.entries[1 + i].data_offset += 2 * (i + 1);
    write_inputs();
    EXPECT_EXIT(
        {
            alarm(20);  // a terminal that is never closed would hang the test
            run_on_terminal_with_slow_clock(music, main_pack, obb_path, out_path);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string line = "\rRadio: copying 151 tracks ...";
    EXPECT_EQ(printed(), line + " 0%" + line + " 99%" + line + " 100%" + line + "     \nRadio: 151 tracks ready.\n");
    std::vector<size_t> picked(small_tracks + 1);
    for (size_t i = 0; i < picked.size(); i++) picked[i] = i;
    EXPECT_EQ(read_bytes(music), expected_music(obb, picked));
}

// Puts the file out of the page cache; false when its file system keeps it
// in memory all the same.
bool make_cold(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    fsync(fileno(file));
    plat_forget_cached(file, 0, fs::file_size(path));
    const bool cold = !plat_is_cached(file, 0, 1);
    fclose(file);
    return cold;
}

TEST_F(RadioTest, TheSelectionLetsGoOnlyOfThePagesItBroughtIntoTheCache) {
    // Tracks of 64 KiB, so that each track's start lies in a page of its own,
    // and the skipped one in the main pack, whose start is never read.
    for (uint32_t id = 1; id <= 4; id++) {
        WadgenEntry* e = wadgen_add_entry(&obb, id, {});
        e->fill = WADGEN_FILL_MP3;
        e->fill_size = 64u << 10;
    }
    wadgen_add_entry(&main_wad, 3, {});
    write_inputs();
    if (!make_cold(obb_path)) {
        GTEST_SKIP() << "the test folder's file system (tmpfs, for one) keeps every file in memory, so none can be "
                        "made cold";
    }
    ArchiveIndex obb_index, main_index;
    ASSERT_TRUE(read_archive(obb_path.c_str(), &obb_index));
    ASSERT_TRUE(read_archive(main_pack.c_str(), &main_index));
    // Reading the index cached its pages; then the first track's start alone
    // is put back in the cache, as reading the index may leave it.
    ASSERT_TRUE(make_cold(obb_path));
    const int reader = open(obb_path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    posix_fadvise(reader, 0, 0, POSIX_FADV_RANDOM);
    char byte;
    ASSERT_EQ(pread(reader, &byte, 1, static_cast<off_t>(obb_index.entries[0].data_offset)), 1);
    close(reader);
    ArchiveEntry selected[4];
    FILE* file = fopen(obb_path.c_str(), "rb");
    ASSERT_NE(file, nullptr);

    // Cold: every start read for the selection alone has left the cache
    // again; the one that was cached stays.
    ASSERT_EQ(select_radio_tracks(&obb_index, &main_index, file, selected), 3);
    EXPECT_TRUE(plat_is_cached(file, obb_index.entries[0].data_offset, 4));
    for (uint32_t i = 1; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(plat_is_cached(file, obb_index.entries[i].data_offset, 4));
    }

    // Warm: what was cached stays cached.
    std::vector<char> whole(static_cast<size_t>(fs::file_size(obb_path)));
    ASSERT_EQ(pread(fileno(file), whole.data(), whole.size(), 0), static_cast<ssize_t>(whole.size()));
    ASSERT_TRUE(plat_is_cached(file, 0, whole.size()));
    ASSERT_EQ(select_radio_tracks(&obb_index, &main_index, file, selected), 3);
    EXPECT_TRUE(plat_is_cached(file, 0, whole.size()));
    fclose(file);
    release_archive(&obb_index);
    release_archive(&main_index);
}

}  // namespace
