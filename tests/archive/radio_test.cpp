// The radio stage through build_music_archive itself, on archives written by
// the wadgen fixture writer. The music archive is compared byte for byte
// with one this test lays out on its own; the fatal rows run as death tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "archive/archive.h"
#include "driver/driver.h"
#include "support/fatal_capture.h"
#include "support/tree_fixture.h"
#include "wadgen/wadgen.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

void put_le(Bytes* out, uint64_t value, int count) {
    for (int i = 0; i < count; i++) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The music archive the stage must write for the (resolved) OBB when the
// OBB entries at `picked` are the selected ones, laid out from scratch.
Bytes expected_music(const WadgenArchive& obb, const std::vector<size_t>& picked, uint64_t* header_size = nullptr) {
    const uint64_t b = obb.block.size();
    const uint64_t need = 2060 + obb.table.size() + 48 * picked.size() + b;
    const uint64_t h = (need + 2047) / 2048 * 2048;
    if (header_size) *header_size = h;

    Bytes out(obb.header.begin(), obb.header.end());
    put_le(&out, obb.table.size() / 8, 4);
    out.insert(out.end(), obb.table.begin(), obb.table.end());
    put_le(&out, picked.size(), 4);
    uint64_t at = h;
    for (size_t i : picked) {
        const WadgenEntry& e = obb.entries[i];
        put_le(&out, e.id, 4);
        out.insert(out.end(), e.opaque, e.opaque + 12);
        put_le(&out, at, 8);
        put_le(&out, e.stored_size, 8);
        put_le(&out, e.second_size, 8);
        put_le(&out, e.tail_word, 8);
        at += e.stored_size;
    }
    put_le(&out, b, 4);
    out.insert(out.end(), obb.block.begin(), obb.block.end());
    EXPECT_EQ(out.size(), need);
    out.resize(h, 0);
    for (size_t i : picked) {
        Bytes track = wadgen_entry_bytes(obb.entries[i]);
        out.insert(out.end(), track.begin(), track.end());
    }
    wadgen_scramble(out.data(), out.size(), 0);
    return out;
}

Bytes read_bytes(const std::string& path) { return bytes_of(read_file(path)); }

struct RadioTest : ::testing::Test {
    TempDir tmp;
    std::string music = tmp / "assets/data_music.wad";
    std::string part = music + ".part";
    std::string main_pack = tmp / "assets/data_main.wad";
    std::string obb_path = tmp / "main.1.com.quillhaven.velmoran.obb";
    std::string out_path = tmp / "stdout.txt";
    WadgenArchive obb = wadgen_archive(1);
    WadgenArchive main_wad = wadgen_archive(3);

    void SetUp() override {
        setup_options.no_pause = true;
        fs::create_directories(tmp.path / "assets");
        wadgen_add_entry(&main_wad, 100, bytes_of("ID3 main pack track"));
        wadgen_add_entry(&main_wad, 101, {0xFF, 0xFB, 0, 0});
    }

    void write(const WadgenArchive& wad, const std::string& path) {
        std::string error;
        ASSERT_TRUE(wadgen_write(wad, path.c_str(), &error)) << error;
    }
    // Writes both archives (resolving the OBB's offsets first).
    void write_inputs() {
        wadgen_resolve(&obb);
        write(obb, obb_path);
        write(main_wad, main_pack);
    }
    // Runs the stage, which must return, and gives what it printed.
    std::string run(const std::string& obb_arg) {
        testing::internal::CaptureStdout();
        build_music_archive(music.c_str(), main_pack.c_str(), obb_arg.c_str());
        return testing::internal::GetCapturedStdout();
    }
    std::string run() { return run(obb_path); }
    std::string printed() { return read_file(out_path); }
    std::string copying(size_t k) { return "Radio: copying " + std::to_string(k) + " tracks ...\n"; }
    std::string success(size_t k) { return copying(k) + "Radio: " + std::to_string(k) + " tracks ready.\n"; }
};

// --- Outcomes that let the run go on ----------------------------------------

TEST_F(RadioTest, WithoutAnObbSaysSoAndWritesNothing) {
    write_inputs();
    EXPECT_EQ(run(""), "Radio: no main.*.obb found; the game runs without radio stations.\n");
    EXPECT_FALSE(fs::exists(music));
}

TEST_F(RadioTest, AReadableMusicArchiveIsLeftUntouched) {
    wadgen_add_entry(&obb, 7, {0xFF, 0xFB, 1, 2});
    write_inputs();
    WadgenArchive earlier = wadgen_archive(2);
    wadgen_add_entry(&earlier, 3, bytes_of("ID3 earlier"));
    write(earlier, music);
    const std::string before = read_file(music);
    EXPECT_EQ(run(), "");
    EXPECT_EQ(run(""), "");
    EXPECT_EQ(read_file(music), before);
    EXPECT_FALSE(fs::exists(part));
}

TEST_F(RadioTest, ADamagedMusicArchiveIsBuiltAgain) {
    wadgen_add_entry(&obb, 7, {0xFF, 0xFB, 1, 2});
    write_inputs();
    const std::string good = read_file(obb_path);
    const std::string damaged = "Radio: " + music + " is damaged and will be built again.\n";
    for (const std::string& content : {std::string(), good.substr(0, 2100), std::string("not an archive")}) {
        SCOPED_TRACE(content.size());
        // Without an OBB nothing can replace it, and nothing deletes it.
        write_file(music, content);
        EXPECT_EQ(run(""), damaged + "Radio: no main.*.obb found; the game runs without radio stations.\n");
        EXPECT_EQ(read_file(music), content);
        EXPECT_EQ(run(), damaged + success(1));
        EXPECT_EQ(read_bytes(music), expected_music(obb, {0}));
        EXPECT_FALSE(fs::exists(part));
    }
}

TEST_F(RadioTest, AnObbThatIsNoArchiveIsSkippedWithItsPath) {
    write_inputs();
    std::string missing = tmp / "nothing.obb";
    EXPECT_EQ(run(missing), "Radio: " + missing + " is not a supported OBB, skipped.\n");
    std::string foreign = tmp / "foreign.obb";
    write_file(foreign, std::string(5000, 'x'));
    EXPECT_EQ(run(foreign), "Radio: " + foreign + " is not a supported OBB, skipped.\n");
    EXPECT_FALSE(fs::exists(music));
}

TEST_F(RadioTest, AnUnreadableMainPackIsSkippedWithItsPath) {
    wadgen_add_entry(&obb, 7, {0xFF, 0xFB, 1, 2});
    write_inputs();
    main_wad.entry_count = 0;
    write(main_wad, main_pack);
    EXPECT_EQ(run(), "Radio: cannot read " + main_pack + ", skipped.\n");
    EXPECT_FALSE(fs::exists(music));
    EXPECT_FALSE(fs::exists(part));
}

TEST_F(RadioTest, NothingMissingIsSkipped) {
    wadgen_add_entry(&obb, 100, {0xFF, 0xFB, 1, 2});  // present in the main pack
    wadgen_add_entry(&obb, 101, bytes_of("ID3...."));  // present in the main pack
    wadgen_add_entry(&obb, 7, bytes_of("OggS"));       // missing, but no MP3
    write_inputs();
    EXPECT_EQ(run(), "Radio: the OBB has no missing radio tracks, skipped.\n");
    EXPECT_FALSE(fs::exists(music));
    EXPECT_FALSE(fs::exists(part));
}

// --- The music archive itself ---------------------------------------------

TEST_F(RadioTest, SelectsTheMissingTracksAndLaysThemOutBackToBack) {
    obb = wadgen_archive(4);
    obb.block = bytes_of("final block of the OBB");
    wadgen_add_entry(&obb, 100, {0xFF, 0xFB, 1, 2, 3});  // 0: in the main pack
    wadgen_add_entry(&obb, 7, bytes_of("ID3 seven"));    // 1: selected, odd length
    wadgen_add_entry(&obb, 8, {0xFF, 0xF3, 9});          // 2: selected
    WadgenEntry* sizes = wadgen_add_entry(&obb, 9, {0xFF, 0xFB, 4, 4});
    sizes->second_size = 5;                               // 3: sizes differ
    WadgenEntry* tail = wadgen_add_entry(&obb, 10, {0xFF, 0xFB, 4, 4});
    tail->tail_word = 1;                                  // 4: tail word set
    WadgenEntry* gone = wadgen_add_entry(&obb, 11, {});
    gone->data_offset = 1u << 30;                         // 5: data past the end
    gone->stored_size = gone->second_size = 4;
    WadgenEntry* unseekable = wadgen_add_entry(&obb, 12, {});
    unseekable->data_offset = ~uint64_t{0} - 8;           // 6: no seek reaches it
    unseekable->stored_size = unseekable->second_size = 4;
    wadgen_add_entry(&obb, 13, bytes_of("RIFF"));         // 7: not MP3
    wadgen_add_entry(&obb, 7, bytes_of("ID3 again"));     // 8: same id as 1: copied too
    wadgen_add_entry(&obb, 101, bytes_of("ID3 in main")); // 9: in the main pack
    write_inputs();

    EXPECT_EQ(run(), success(3));
    EXPECT_EQ(read_bytes(music), expected_music(obb, {1, 2, 8}));
    EXPECT_FALSE(fs::exists(part));

    // Run again: the archive now exists and stays as it is.
    Bytes first = read_bytes(music);
    EXPECT_EQ(run(), "");
    EXPECT_EQ(read_bytes(music), first);
}

TEST_F(RadioTest, RoundsTheHeaderAreaUpTo2048) {
    struct Case {
        size_t block;
        uint64_t header_size;
    };
    // T = 8 and k = 1: 2116 bytes need 4096; with b = 1980 exactly 4096.
    for (Case c : {Case{0, 4096}, Case{1980, 4096}, Case{1981, 6144}}) {
        SCOPED_TRACE(c.block);
        fs::remove(music);
        obb = wadgen_archive(1);
        obb.block = Bytes(c.block, 0x5C);
        wadgen_add_entry(&obb, 7, {0xFF, 0xFB, 1, 2, 3});
        write_inputs();
        ASSERT_EQ(run(), success(1));
        uint64_t h = 0;
        Bytes want = expected_music(obb, {0}, &h);
        EXPECT_EQ(h, c.header_size);
        Bytes got = read_bytes(music);
        EXPECT_EQ(got, want);
        // The track starts exactly at H.
        ASSERT_EQ(got.size(), h + 5);
        EXPECT_EQ(got[h] ^ 0xA7, 0xFF);
        EXPECT_EQ(got[h + 1] ^ 0x3D, 0xFB);
    }
}

TEST_F(RadioTest, FlipsTheScramblingOnlyWhenTheParityChanges) {
    // Data offsets chosen by hand; the tracks land at H = 4096 (even), H + 3,
    // H + 7 and H + 11 (odd).
    const struct {
        uint64_t from;
        Bytes data;
    } tracks[] = {
        {8192, {0xFF, 0xFB, 0x10}},         // even to even: stored bytes equal
        {8201, {0xFF, 0xF2, 0x20, 0x21}},   // odd to odd: equal
        {8300, {0xFF, 0xFB, 0x30, 0x31}},   // even to odd: every byte flipped
        {8401, {0x49, 0x44, 0x33, 0x40}},   // odd to odd: equal
    };
    for (const auto& t : tracks) wadgen_add_entry(&obb, static_cast<uint32_t>(t.from), t.data)->data_offset = t.from;
    write_inputs();
    ASSERT_EQ(run(), success(4));
    Bytes got = read_bytes(music);
    uint64_t h = 0;
    EXPECT_EQ(got, expected_music(obb, {0, 1, 2, 3}, &h));

    Bytes source = read_bytes(obb_path);
    uint64_t at = h;
    const bool flipped[] = {false, false, true, false};
    for (int t = 0; t < 4; t++) {
        for (size_t i = 0; i < tracks[t].data.size(); i++) {
            uint8_t expect = source[tracks[t].from + i] ^ (flipped[t] ? 0xA7 ^ 0x3D : 0);
            EXPECT_EQ(got[at + i], expect) << "track " << t << " byte " << i;
        }
        at += tracks[t].data.size();
    }
}

TEST_F(RadioTest, CopiesTracksLongerThanTheCopyBuffer) {
    WadgenEntry* big = wadgen_add_entry(&obb, 70, {});
    big->fill = WADGEN_FILL_MP3;
    big->fill_size = (3u << 20) + 11;  // three full pieces and an odd rest
    big->data_offset = 4097;           // odd source, even target: flipped
    const uint64_t next_offset = 4097 + big->fill_size;
    // The second add may move the entries, so `big` is not used after it.
    WadgenEntry* next = wadgen_add_entry(&obb, 71, {});
    next->fill = WADGEN_FILL_ID3;
    next->fill_size = 1000;
    next->data_offset = next_offset;
    write_inputs();
    ASSERT_EQ(run(), success(2));
    EXPECT_TRUE(read_bytes(music) == expected_music(obb, {0, 1}));
}

TEST_F(RadioTest, TakesOnlyTracksThatBeginAnMp3File) {
    struct Case {
        Bytes stored;       // the bytes at the data offset
        uint64_t size;      // stored_size (and second_size)
        bool selected;
    };
    const Case cases[] = {
        {bytes_of("ID3\x04"), 4, true},
        {{0xFF, 0xFB, 0x90, 0x00}, 4, true},
        {{0xFF, 0xF3, 0x90, 0x00}, 4, true},
        {{0xFF, 0xF2, 0x90, 0x00}, 4, true},
        {{0x49, 0x44, 0x33}, 3, true},
        {{0xFF, 0xFA, 0x90, 0x00}, 4, false},
        {{0xFF, 0xE3, 0x90, 0x00}, 4, false},
        {{0xFE, 0xFB, 0x90, 0x00}, 4, false},
        {bytes_of("ID4\x03"), 4, false},
        {bytes_of("id3\x03"), 4, false},
        {{0xFF, 0xFB, 0x90, 0x00}, 0, false},  // size 0: nothing of it is looked at
        {{0xFF, 0xFB, 0x33, 0x00}, 2, true},   // size 2: FF FB is enough
        {bytes_of("ID3\x00"), 2, false},       // size 2: the third byte counts as zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.stored) + " size " + std::to_string(c.size));
        fs::remove(music);
        obb = wadgen_archive(1);
        WadgenEntry* e = wadgen_add_entry(&obb, 1, c.stored);
        e->stored_size = e->second_size = c.size;
        write_inputs();
        if (c.selected) {
            ASSERT_EQ(run(), success(1));
            Bytes got = read_bytes(music);
            obb.entries[0].data.resize(c.size);  // only stored_size bytes are copied
            EXPECT_EQ(got, expected_music(obb, {0}));
        } else {
            EXPECT_EQ(run(), "Radio: the OBB has no missing radio tracks, skipped.\n");
            EXPECT_FALSE(fs::exists(music));
        }
    }
}

TEST_F(RadioTest, IsMp3StartLooksAtTheFirstThreeBytesOnly) {
    const uint8_t id3[4] = {0x49, 0x44, 0x33, 0xEE};
    const uint8_t frame[4] = {0xFF, 0xF2, 0xEE, 0xEE};
    const uint8_t half[4] = {0x49, 0x44, 0x00, 0x33};
    EXPECT_TRUE(is_mp3_start(id3));
    EXPECT_TRUE(is_mp3_start(frame));
    EXPECT_FALSE(is_mp3_start(half));
}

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

// --- Outcomes that stop the program ----------------------------------------

TEST_F(RadioTest, ATemporaryFileThatDoesNotOpenStops) {
    wadgen_add_entry(&obb, 7, {0xFF, 0xFB, 1, 2});
    write_inputs();
    fs::create_directory(part);  // fopen of a directory fails, even for root
    EXPECT_FATAL_STOP(build_music_archive(music.c_str(), main_pack.c_str(), obb_path.c_str()), out_path);
    EXPECT_EQ(printed(), "\nERROR: cannot write " + part + "\n");
    EXPECT_FALSE(fs::exists(music));
}

TEST_F(RadioTest, AMusicPathWithoutRoomForItsTemporaryFileStops) {
    wadgen_add_entry(&obb, 7, {0xFF, 0xFB, 1, 2});
    write_inputs();
    std::string long_music = tmp.str() + "/";
    while (long_music.size() < 255) long_music += "m";  // 255 characters fit, 260 do not
    EXPECT_FATAL_STOP(build_music_archive(long_music.c_str(), main_pack.c_str(), obb_path.c_str()), out_path);
    EXPECT_EQ(printed(), "\nERROR: cannot write " + long_music + "\n");
    EXPECT_FALSE(fs::exists(long_music));
}

TEST_F(RadioTest, AnObbEndingInsideATrackStopsAndLeavesThePartFile) {
    wadgen_add_entry(&obb, 7, {0xFF, 0xFB, 1, 2});
    Bytes track = bytes_of("ID3");
    track.resize(3000, 0x22);
    wadgen_add_entry(&obb, 8, track);
    wadgen_resolve(&obb);
    obb.file_size = static_cast<int64_t>(obb.entries[1].data_offset + 100);
    write_inputs();
    EXPECT_FATAL_STOP(build_music_archive(music.c_str(), main_pack.c_str(), obb_path.c_str()), out_path);
    EXPECT_EQ(printed(), copying(2) + "\nERROR: truncated OBB\n");
    EXPECT_TRUE(fs::exists(part));
    EXPECT_FALSE(fs::exists(music));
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
    build_music_archive(music.c_str(), main_pack.c_str(), obb.c_str());
    exit(0);
}

// Stands in for the rename of the finished archive: fails, and leaves both
// names as they are.
bool refuse_move(const char*, const char*, unsigned) { return false; }

TEST_F(RadioTest, AFailedRenameStopsWithTheMusicArchivesPath) {
    wadgen_add_entry(&obb, 7, {0xFF, 0xFB, 1, 2});
    write_inputs();
    EXPECT_FATAL_STOP(
        {
            plat_move_file_hook = refuse_move;
            build_music_archive(music.c_str(), main_pack.c_str(), obb_path.c_str());
        },
        out_path);
    EXPECT_EQ(printed(), copying(1) + "\nERROR: cannot write " + music + "\n");
    EXPECT_FALSE(fs::exists(music));
    EXPECT_FALSE(fs::exists(part));
}

TEST_F(RadioTest, AFailedReadBackDeletesThePartFileAndStops) {
    // While the stage copies, the temporary file's name is given to another
    // file: junk, or an archive with another entry count. The stage goes on
    // writing its own (now nameless) file and reads the other one back.
    wadgen_add_entry(&obb, 7, {0xFF, 0xFB, 1, 2});
    write_inputs();
    WadgenArchive other = wadgen_archive(1);
    wadgen_add_entry(&other, 1, {});
    wadgen_add_entry(&other, 2, {});
    std::string other_path = tmp / "other.wad";
    write(other, other_path);
    for (std::string replacement : {std::string("junk"), read_file(other_path)}) {
        std::string part_path = part;
        EXPECT_EXIT(run_with_meddling(music, main_pack, obb_path, out_path,
                                      [part_path, replacement] {
                                          unlink(part_path.c_str());
                                          write_file(part_path, replacement);
                                      }),
                    ::testing::ExitedWithCode(1), "");
        std::string out = printed();
        std::string tail = "\nERROR: radio archive check failed\n";
        EXPECT_TRUE(out.size() >= tail.size() && out.substr(out.size() - tail.size()) == tail) << out;
        EXPECT_FALSE(fs::exists(part));
        EXPECT_FALSE(fs::exists(music));
    }
}

}  // namespace
