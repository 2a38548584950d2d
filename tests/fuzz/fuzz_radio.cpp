// Fuzz target: the radio stage on an arbitrary main data pack and OBB. The
// input is a 4-byte little-endian length L, then L bytes of main data pack
// (cut to what is there), then the OBB.
//
// The stage ends the process through the fatal stop in its failures, which
// would end the fuzzing too. The one such failure that arbitrary input can
// reach is an OBB that ends inside a selected track ("truncated OBB"); the
// target asks the stage's own selection which tracks it would copy and runs
// the stage only when every one of them lies inside the OBB. Any other stop
// is a finding: libFuzzer reports the exit, and the stage's last words are
// printed. Every other outcome must be one of two:
// - success: a music archive that reads back, holds exactly the selected
//   entries (each as in the OBB but for its offset), places their data back
//   to back from the end of its padded header area, inside the file, with
//   the same plain bytes as in the OBB, and carries the OBB's header block,
//   item table and final block;
// - a skip: neither the music archive nor its temporary file exists.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/archive.h"
#include "driver/driver.h"
#include "fuzz_support.h"

namespace {

std::string obb_path, main_path, music_path, part_path, stage_out;
bool in_stage = false;

// Shows what the stage printed before a stop that was not foreseen.
void show_stage_output() {
    if (!in_stage) return;
    fflush(stdout);
    fprintf(stderr, "\nThe radio stage ended the process; it printed:\n%s\n", fuzz_read_file(stage_out).c_str());
}

// The plain bytes of count bytes at offset of a scrambled file.
bool plain_bytes(FILE* file, uint64_t offset, uint64_t count, std::vector<uint8_t>* out) {
    out->assign(static_cast<size_t>(count), 0);
    return read_unscrambled(file, out->data(), count, offset) == 1;
}

int64_t size_of(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return -1;
    int64_t size = plat_file_size(file);
    fclose(file);
    return size;
}

// The stage's selection, or -1 when it would skip before selecting.
int64_t expected_selection(std::vector<ArchiveEntry>* selected, ArchiveIndex* obb) {
    ArchiveIndex main_pack;
    if (!read_archive(obb_path.c_str(), obb)) return -1;
    if (!read_archive(main_path.c_str(), &main_pack)) {
        release_archive(obb);
        return -1;
    }
    FILE* file = fopen(obb_path.c_str(), "rb");
    FUZZ_CHECK(file != nullptr, "the OBB does not open again");
    selected->resize(obb->entry_count);
    int64_t selected_count = select_radio_tracks(obb, &main_pack, file, selected->data());
    fclose(file);
    release_archive(&main_pack);
    FUZZ_CHECK(selected_count >= 0 && selected_count <= obb->entry_count, "selection count");
    selected->resize(static_cast<size_t>(selected_count));
    return selected_count;
}

// Checks the installed music archive against the OBB and the selection.
void check_music_archive(const ArchiveIndex& obb, const std::vector<ArchiveEntry>& selected) {
    ArchiveIndex music;
    FUZZ_CHECK(read_archive(music_path.c_str(), &music) == 1, "the music archive does not read back");
    FUZZ_CHECK(music.entry_count == selected.size(), "music archive entry count");
    FUZZ_CHECK(memcmp(music.header, obb.header, ARCHIVE_HEADER_SIZE) == 0, "header block differs from the OBB's");
    FUZZ_CHECK(music.table_size == obb.table_size && memcmp(music.table, obb.table, obb.table_size) == 0,
               "item table differs from the OBB's");
    FUZZ_CHECK(music.block_size == obb.block_size && memcmp(music.block, obb.block, obb.block_size) == 0,
               "final block differs from the OBB's");

    const uint64_t music_size = static_cast<uint64_t>(size_of(music_path));
    const uint64_t area_end = archive_header_area_end(music.table_size, music.entry_count, music.block_size);
    uint64_t next = archive_data_start(area_end);
    FILE* music_file = fopen(music_path.c_str(), "rb");
    FILE* obb_file = fopen(obb_path.c_str(), "rb");
    FUZZ_CHECK(music_file != nullptr && obb_file != nullptr, "the archives do not open");
    std::vector<uint8_t> got, want;
    for (size_t i = 0; i < selected.size(); i++) {
        ArchiveEntry written = music.entries[i];
        const ArchiveEntry& source = selected[i];
        FUZZ_CHECK(written.data_offset == next, "a track does not follow the one before it");
        FUZZ_CHECK(written.stored_size <= music_size && written.data_offset <= music_size - written.stored_size,
                   "a track lies outside the music archive");
        FUZZ_CHECK(plain_bytes(music_file, written.data_offset, written.stored_size, &got) &&
                       plain_bytes(obb_file, source.data_offset, source.stored_size, &want) && got == want,
                   "a track's bytes differ from the OBB's");
        next += written.stored_size;
        written.data_offset = source.data_offset;
        FUZZ_CHECK(memcmp(&written, &source, sizeof written) == 0, "an entry differs from the OBB's");
    }
    FUZZ_CHECK(next == music_size, "the music archive does not end with its last track");
    fclose(music_file);
    fclose(obb_file);
    release_archive(&music);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    obb_path = fuzz_scratch("main.1.obb");
    main_path = fuzz_scratch("data_main.wad");
    music_path = fuzz_scratch("data_music.wad");
    part_path = music_path + ".part";
    stage_out = fuzz_scratch("stage.out");
    // The stage's lines go to a file, so that a stop can show them.
    if (freopen(stage_out.c_str(), "w", stdout) == nullptr) fuzz_fail("cannot redirect the stage's output");
    setup_options.no_pause = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Registered here, after libFuzzer's own exit handler, so that it runs
    // before that one ends the process.
    static const bool shows_output = atexit(show_stage_output) == 0;
    (void)shows_output;
    if (size < 4) return 0;
    uint32_t main_size;
    memcpy(&main_size, data, 4);
    if (main_size > size - 4) main_size = static_cast<uint32_t>(size - 4);
    fuzz_write_file(main_path, data + 4, main_size);
    fuzz_write_file(obb_path, data + 4 + main_size, size - 4 - main_size);
    unlink(music_path.c_str());
    unlink(part_path.c_str());

    ArchiveIndex obb;
    std::vector<ArchiveEntry> selected;
    const int64_t selected_count = expected_selection(&selected, &obb);
    if (selected_count > 0) {
        const uint64_t obb_size = static_cast<uint64_t>(size_of(obb_path));
        for (const ArchiveEntry& entry : selected) {
            // The stage would stop with "truncated OBB".
            if (entry.stored_size > obb_size || entry.data_offset > obb_size - entry.stored_size) {
                release_archive(&obb);
                return 0;
            }
        }
    }

    if (ftruncate(fileno(stdout), 0) != 0 || fseek(stdout, 0, SEEK_SET) != 0) fuzz_fail("cannot empty stage.out");
    in_stage = true;
    build_music_archive(music_path.c_str(), main_path.c_str(), obb_path.c_str());
    in_stage = false;
    fflush(stdout);

    const bool installed = access(music_path.c_str(), F_OK) == 0;
    FUZZ_CHECK(access(part_path.c_str(), F_OK) != 0, "the temporary file was left behind");
    FUZZ_CHECK(installed == (selected_count > 0), installed ? "a music archive without a track to copy" : "no music archive");
    if (installed) check_music_archive(obb, selected);
    if (selected_count >= 0) release_archive(&obb);
    return 0;
}
