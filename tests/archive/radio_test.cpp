// The radio stage through build_music_archive itself, on archives written by
// the wadgen fixture writer, on both builds. The music archive is compared
// byte for byte with one this test lays out on its own; the fatal rows run
// as death tests. radio_posix_test.cpp has the rows that need POSIX.
#include "archive/radio_fixture.h"

namespace {

// --- Outcomes that let the run go on ----------------------------------------

TEST_F(RadioTest, WithoutAnObbSaysSoAndWritesNothing) {
    write_inputs();
    EXPECT_EQ(run(""), "Radio: no OBB file was given with --obb; the game runs without radio stations.\n");
    EXPECT_FALSE(fs::exists(music));
}

TEST_F(RadioTest, AnIntactMusicArchiveIsKeptAndNamedWhenItComesFromAnotherObb) {
    obb.block = bytes_of("final block");
    wadgen_add_entry(&obb, 7, {0xFF, 0xFB, 1, 2});
    write_inputs();
    ASSERT_EQ(run(), success(1));
    const std::string built = read_file(music);
    const WadgenArchive this_obb = obb;
    const std::string kept = "Radio: " + music +
                             " was built from another OBB and is kept; delete it and run again to build it from "
                             "this OBB.\n";
    // The parts of the OBB that the music archive carries byte for byte.
    const struct {
        const char* label;
        void (*change)(WadgenArchive*);
    } others[] = {
        {"header block", [](WadgenArchive* o) { o->header[100] ^= 1; }},
        {"item table", [](WadgenArchive* o) { o->table.back() ^= 1; }},
        {"one item more", [](WadgenArchive* o) { o->table.resize(o->table.size() + 8, 0); }},
        {"final block", [](WadgenArchive* o) { o->block.back() ^= 1; }},
        {"a longer final block", [](WadgenArchive* o) { o->block.push_back(0); }},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.label);
        obb = this_obb;
        other.change(&obb);
        write_inputs();
        EXPECT_EQ(run(), kept);
        EXPECT_EQ(run(), kept);
        // Without an OBB at hand there is nothing to compare.
        EXPECT_EQ(run(""), "");
        EXPECT_EQ(run(tmp / "nothing.obb"), "");
        EXPECT_EQ(read_file(music), built);
    }
    // The same header parts with other tracks: the tracks are what the
    // archive is made of, so each record field but the data offset counts,
    // and so does the main pack, which decides what is selected.
    const struct {
        const char* label;
        void (*change)(WadgenArchive* o, WadgenArchive* main_pack);
    } other_tracks[] = {
        {"one track more", [](WadgenArchive* o, WadgenArchive*) { wadgen_add_entry(o, 8, {0x49, 0x44, 0x33, 0}); }},
        {"another id", [](WadgenArchive* o, WadgenArchive*) { o->entries[0].id = 9; }},
        {"an opaque byte", [](WadgenArchive* o, WadgenArchive*) { o->entries[0].opaque[11] ^= 1; }},
        {"a shorter track",
         [](WadgenArchive* o, WadgenArchive*) { o->entries[0].stored_size = o->entries[0].second_size = 3; }},
        {"the main pack holds it", [](WadgenArchive*, WadgenArchive* m) { wadgen_add_entry(m, 7, {}); }},
    };
    const WadgenArchive this_main = main_wad;
    for (const auto& other : other_tracks) {
        SCOPED_TRACE(other.label);
        obb = this_obb;
        main_wad = this_main;
        other.change(&obb, &main_wad);
        write_inputs();
        EXPECT_EQ(run(), kept);
        EXPECT_EQ(read_file(music), built);
    }
    // The OBB it was built from: silent, also with its tracks elsewhere in
    // the file, since only the data offset differs.
    obb = this_obb;
    main_wad = this_main;
    obb.entries[0].data_offset += 4096;
    write_inputs();
    EXPECT_EQ(run(), "");
    EXPECT_EQ(read_file(music), built);
    EXPECT_FALSE(fs::exists(part));
}

TEST_F(RadioTest, ADamagedMusicArchiveIsBuiltAgainWhenAnObbIsAtHand) {
    wadgen_add_entry(&obb, 7, {0xFF, 0xFB, 1, 2});
    write_inputs();
    const std::string good_obb = read_file(obb_path);
    const Bytes built = expected_music(obb, {0});
    const std::string whole(built.begin(), built.end());
    const std::string damaged = "Radio: " + music + " is damaged and will be built again.\n";
    const std::string missing = tmp / "nothing.obb";
    const struct {
        const char* label;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"cut in the header area", good_obb.substr(0, 2100)},
        {"no archive", "not an archive"},
        {"cut in the last track", whole.substr(0, whole.size() - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Without an OBB nothing can replace it, and nothing deletes it.
        write_file(music, c.content);
        EXPECT_EQ(run(""), "Radio: no OBB file was given with --obb; the game runs without radio stations.\n");
        EXPECT_EQ(run(missing), "Radio: " + missing + " does not exist, skipped.\n");
        EXPECT_EQ(read_file(music), c.content);
        EXPECT_EQ(run(), damaged + success(1));
        EXPECT_EQ(read_bytes(music), built);
        EXPECT_FALSE(fs::exists(part));
    }
}

TEST_F(RadioTest, AnObbThatIsMissingOrNoArchiveIsSkippedWithItsPath) {
    write_inputs();
    std::string missing = tmp / "nothing.obb";
    EXPECT_EQ(run(missing), "Radio: " + missing + " does not exist, skipped.\n");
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
    // One item and one track: a header area of 2116 bytes is padded to 4096;
    // with a final block of 1980 bytes it fills 4096 exactly.
    for (Case c : {Case{0, 4096}, Case{1980, 4096}, Case{1981, 6144}}) {
        SCOPED_TRACE(c.block);
        fs::remove(music);
        obb = wadgen_archive(1);
        obb.block = Bytes(c.block, 0x5C);
        wadgen_add_entry(&obb, 7, {0xFF, 0xFB, 1, 2, 3});
        write_inputs();
        ASSERT_EQ(run(), success(1));
        uint64_t data_start = 0;
        Bytes want = expected_music(obb, {0}, &data_start);
        EXPECT_EQ(data_start, c.header_size);
        Bytes got = read_bytes(music);
        EXPECT_EQ(got, want);
        // The track starts exactly at the end of the padded header area.
        ASSERT_EQ(got.size(), data_start + 5);
        EXPECT_EQ(got[data_start] ^ ARCHIVE_KEY_EVEN, 0xFF);
        EXPECT_EQ(got[data_start + 1] ^ ARCHIVE_KEY_ODD, 0xFB);
    }
}

TEST_F(RadioTest, FlipsTheScramblingOnlyWhenTheParityChanges) {
    // Data offsets chosen by hand; the tracks land behind a header area of
    // 4096 bytes, at 4096 (even), 4099, 4103 and 4107 (odd).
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
    uint64_t data_start = 0;
    EXPECT_EQ(got, expected_music(obb, {0, 1, 2, 3}, &data_start));

    Bytes source = read_bytes(obb_path);
    uint64_t at = data_start;
    const bool flipped[] = {false, false, true, false};
    for (int t = 0; t < 4; t++) {
        for (size_t i = 0; i < tracks[t].data.size(); i++) {
            uint8_t expect = source[tracks[t].from + i] ^ (flipped[t] ? ARCHIVE_KEY_SWAP : 0);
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

TEST_F(RadioTest, TracksThatFollowEachOtherAreCopiedAsTheyWouldBeOneByOne) {
    // Data offsets by hand: runs of adjacent tracks, broken by a track of the
    // main pack, one that is no MP3, gaps of odd and even length, a track
    // that lies before the one in front of it, and two entries sharing data.
    // The runs start at even and odd offsets and land at either parity.
    const struct {
        uint32_t id;
        Bytes data;
        uint64_t gap;  // bytes between the previous entry's end and this one
    } layout[] = {
        {20, {0xFF, 0xFB, 1, 2, 3}, 0},       // 0: the first run starts at 8192
        {21, {}, 0},                          // 1: adjacent; longer than the buffer, below
        {100, {0xFF, 0xFB, 7}, 0},            // 2: in the main pack: ends the run
        {22, bytes_of("ID3 odd"), 0},         // 3: a run from an odd offset
        {23, {0xFF, 0xF3, 5, 5, 5, 5}, 1},    // 4: a gap of one byte: parity changes
        {24, {0xFF, 0xF2, 6, 6, 6}, 2},       // 5: a gap of two: parity stays
        {13, bytes_of("RIFF"), 0},            // 6: no MP3: ends the run
        {25, {0x49, 0x44, 0x33, 8}, 0},       // 7: adjacent to what is not copied
        {26, bytes_of("ID3 early"), 0},       // 8: lies before the first run, below
        {27, bytes_of("ID3 behind early"), 0},  // 9: adjacent to 8
        {28, bytes_of("ID3 behind early"), 0},  // 10: the same data as 9, below
    };
    uint64_t at = 8192;
    for (const auto& t : layout) {
        WadgenEntry* e = wadgen_add_entry(&obb, t.id, t.data);
        if (t.id == 21) {
            e->fill = WADGEN_FILL_MP3;
            e->fill_size = (1u << 20) + 3;
        }
        at += t.gap;
        e->data_offset = at;
        at += t.id == 21 ? e->fill_size : t.data.size();
    }
    obb.entries[8].data_offset = 4096;
    obb.entries[9].data_offset = 4096 + obb.entries[8].data.size();
    obb.entries[10].data_offset = obb.entries[9].data_offset;
    write_inputs();
    ASSERT_EQ(run(), success(9));
    EXPECT_TRUE(read_bytes(music) == expected_music(obb, {0, 1, 3, 4, 5, 7, 8, 9, 10}));
}

// Stands in for the bundle stage's stop for a damaged bundle.
void stop_as_damaged(const char* bundle) { fatal_stop("damaged %s", bundle); }

TEST_F(RadioTest, AnObbInABundleIsReadAtItsPlaceAndCheckedWhole) {
    // Track 21 lies before track 20, so the CRC cannot be taken in order
    // with the copy; track 22 lies just past the member's end, in bytes of
    // the bundle that follow it.
    wadgen_add_entry(&obb, 20, {0xFF, 0xFB, 1, 2, 3})->data_offset = 8192;
    wadgen_add_entry(&obb, 21, bytes_of("ID3 earlier"))->data_offset = 4096;
    wadgen_add_entry(&obb, 22, {0xFF, 0xFB, 7, 7})->data_offset = 9000;
    write_inputs();
    const Bytes whole = read_bytes(obb_path);
    // An odd number of bytes in front: the scrambling follows the OBB's own
    // offsets, not the bundle's.
    Bytes bundle(1001, 0x5A);
    bundle.insert(bundle.end(), whole.begin(), whole.end());
    const std::string bundle_path = tmp / "game.xapk";
    write_file(bundle_path, std::string(bundle.begin(), bundle.end()));
    ObbInBundle member = {1001, 9000, plat_crc32(0, whole.data(), 9000), stop_as_damaged};

    testing::internal::CaptureStdout();
    build_music_archive(music.c_str(), main_pack.c_str(), bundle_path.c_str(), "the OBB", &member);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), success(2));
    EXPECT_TRUE(read_bytes(music) == expected_music(obb, {0, 1}));

    fs::remove(music);
    member.crc ^= 1;
    EXPECT_FATAL_STOP(build_music_archive(music.c_str(), main_pack.c_str(), bundle_path.c_str(), "the OBB", &member),
                      out_path);
    EXPECT_EQ(printed(), copying(2) + "\nERROR: damaged " + bundle_path + "\n");
    EXPECT_FALSE(fs::exists(music));
    EXPECT_FALSE(fs::exists(part));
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

TEST_F(RadioTest, ATrackStartCutByTheEndOfTheObbIsSkipped) {
    // The last entry claims four bytes, but the OBB ends after one to three
    // of them: fewer than asked arrive, so it is skipped, whatever they hold.
    const struct {
        Bytes bytes;  // the bytes at the end of the file
        bool stored;  // as stored (scrambled) in the file, else as read back
    } cases[] = {
        {{0xFF}, true},
        {{0xFF, 0xFB}, true},
        {{0x49, 0x44, 0x33}, true},
        {{0xFF, 0xFB}, false},
        {{0x49, 0x44, 0x33}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes) + (c.stored ? " stored" : " read back"));
        fs::remove(music);
        obb = wadgen_archive(1);
        wadgen_add_entry(&obb, 7, {0xFF, 0xFB, 1, 2});
        WadgenEntry* cut = wadgen_add_entry(&obb, 8, c.bytes);
        cut->stored_size = cut->second_size = 4;
        wadgen_resolve(&obb);
        if (c.stored) wadgen_scramble(obb.entries[1].data.data(), c.bytes.size(), obb.entries[1].data_offset);
        write_inputs();
        ASSERT_EQ(fs::file_size(obb_path), obb.entries[1].data_offset + c.bytes.size());
        run_in_child(0);
        EXPECT_EQ(printed(), success(1));
        EXPECT_EQ(read_bytes(music), expected_music(obb, {0}));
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

// Fail hooks for the temporary file's flush and close: each fails; the close
// hook closes the file first, as it must.
bool fail_flush(FILE*) { return false; }
bool fail_close(FILE* file) {
    fclose(file);
    return false;
}

TEST_F(RadioTest, AFailedFlushOrCloseOfTheArchiveStopsAndDeletesIt) {
    wadgen_add_entry(&obb, 7, {0xFF, 0xFB, 1, 2});
    write_inputs();
    const struct {
        const char* label;
        bool (*flush)(FILE*);
        bool (*close)(FILE*);
    } cases[] = {
        {"flush", fail_flush, nullptr},
        {"close", nullptr, fail_close},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(music);
        EXPECT_FATAL_STOP(
            {
                plat_flush_to_disk_hook = c.flush;
                plat_close_file_hook = c.close;
                build_music_archive(music.c_str(), main_pack.c_str(), obb_path.c_str());
            },
            out_path);
        EXPECT_EQ(printed(), copying(1) + "\nERROR: cannot write " + part + "\n");
        EXPECT_FALSE(fs::exists(music));
        EXPECT_FALSE(fs::exists(part));
    }
}

// What the directory sync hook saw: the directory, and whether the music
// archive stood in it then.
struct SyncSeen {
    std::string dir;
    bool music_there;
};
std::vector<SyncSeen> syncs_seen;
std::string sync_music_path;
bool sync_answer;

bool record_sync(const char* path) {
    syncs_seen.push_back({path, fs::exists(sync_music_path)});
    return sync_answer;
}

TEST_F(RadioTest, TheMusicArchivesDirectoryIsSyncedAfterTheRename) {
    wadgen_add_entry(&obb, 7, {0xFF, 0xFB, 1, 2});
    write_inputs();
    syncs_seen.clear();
    sync_music_path = music;
    sync_answer = true;
    plat_sync_dir_hook = record_sync;
    const std::string out = run();
    plat_sync_dir_hook = nullptr;
    EXPECT_EQ(out, success(1));
    ASSERT_EQ(syncs_seen.size(), 1u);
    EXPECT_TRUE(fs::equivalent(syncs_seen[0].dir, tmp.path / "assets")) << syncs_seen[0].dir;
    EXPECT_TRUE(syncs_seen[0].music_there);
}

// Without the directory's sync a power cut can take the renamed archive
// back: the run must not go on to say it is done.
TEST_F(RadioTest, AFailedSyncOfTheMusicArchivesDirectoryIsAFailedWrite) {
    wadgen_add_entry(&obb, 7, {0xFF, 0xFB, 1, 2});
    write_inputs();
    syncs_seen.clear();
    sync_music_path = music;
    sync_answer = false;
    EXPECT_FATAL_STOP(
        {
            plat_sync_dir_hook = record_sync;
            build_music_archive(music.c_str(), main_pack.c_str(), obb_path.c_str());
        },
        out_path);
    EXPECT_EQ(printed(), copying(1) + "\nERROR: cannot write " + music + "\n");
}

}  // namespace
