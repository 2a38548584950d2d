// The radio stage's test fixture: a temporary destination, the OBB and main
// pack written by the wadgen fixture writer, and the music archive the stage
// must write, laid out by this fixture for a byte-for-byte comparison.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/archive.h"
#include "driver/driver.h"
#include "support/fatal_capture.h"
#include "support/tree_fixture.h"
#include "wadgen/wadgen.h"

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline void put_le(Bytes* out, uint64_t value, int count) {
    for (int i = 0; i < count; i++) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The music archive the stage must write for the (resolved) OBB when the
// OBB entries at `picked` are the selected ones; *header_size is where its
// track data begin.
inline Bytes expected_music(const WadgenArchive& obb, const std::vector<size_t>& picked,
                            uint64_t* header_size = nullptr) {
    const uint64_t area_end = archive_header_area_end(obb.table.size(), picked.size(), obb.block.size());
    const uint64_t data_start = archive_data_start(area_end);
    if (header_size) *header_size = data_start;

    Bytes out(obb.header.begin(), obb.header.end());
    put_le(&out, obb.table.size() / ARCHIVE_ITEM_SIZE, 4);
    out.insert(out.end(), obb.table.begin(), obb.table.end());
    put_le(&out, picked.size(), 4);
    uint64_t at = data_start;
    for (size_t i : picked) {
        const WadgenEntry& e = obb.entries[i];
        put_le(&out, e.id, 4);
        out.insert(out.end(), e.opaque, e.opaque + sizeof(e.opaque));
        put_le(&out, at, 8);
        put_le(&out, e.stored_size, 8);
        put_le(&out, e.second_size, 8);
        put_le(&out, e.tail_word, 8);
        at += e.stored_size;
    }
    put_le(&out, obb.block.size(), 4);
    out.insert(out.end(), obb.block.begin(), obb.block.end());
    EXPECT_EQ(out.size(), area_end);
    out.resize(data_start, 0);
    for (size_t i : picked) {
        Bytes track = wadgen_entry_bytes(obb.entries[i]);
        out.insert(out.end(), track.begin(), track.end());
    }
    wadgen_scramble(out.data(), out.size(), 0);
    return out;
}

inline Bytes read_bytes(const std::string& path) { return bytes_of(read_file(path)); }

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
    // Runs the stage in a death-test child that must exit with status; its
    // output is then printed().
    void run_in_child(int status) {
        EXPECT_EXIT(
            {
                if (!freopen(out_path.c_str(), "wb", stdout)) abort();
                build_music_archive(music.c_str(), main_pack.c_str(), obb_path.c_str());
                exit(0);
            },
            ::testing::ExitedWithCode(status), "");
    }
    std::string printed() { return read_file(out_path); }
    std::string copying(size_t tracks) { return "Radio: copying " + std::to_string(tracks) + " tracks ...\n"; }
    std::string success(size_t tracks) {
        return copying(tracks) + "Radio: " + std::to_string(tracks) + " tracks ready.\n";
    }
};
