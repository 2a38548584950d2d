// The radio stage: selects the OBB's MP3 tracks that the main data pack
// lacks and writes them, behind a new header area, into the music archive.
// The archive is written to "<music>.part", flushed to the disk, read back,
// and then renamed.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "archive/archive.h"
#include "driver/console.h"
#include "driver/layout.h"
#include "platform/platform.h"

// The one buffer through which zeros are written and tracks are copied.
constexpr size_t RADIO_COPY_BUFFER = 1u << 20;
// A piece is placed in the buffer at its new file offset modulo this, so
// that the system copies it into the file between equally aligned
// addresses; a skewed copy is markedly slower. The buffer starts at a
// multiple of this and has this much room beyond its 1 MiB.
constexpr size_t RADIO_PIECE_ALIGN = 64;

// While the tracks are copied, the system is asked to start writing each
// run of this many bytes to the disk, so that the flush before the rename
// finds little left to write. Each run ends on a multiple of it: a run that
// ended inside a page would hand that page to the disk half written, to be
// written again with the rest.
constexpr uint64_t RADIO_WRITEBACK_STEP = 8u << 20;

bool is_mp3_start(const uint8_t bytes[4]) {
    if (bytes[0] == 0x49 && bytes[1] == 0x44 && bytes[2] == 0x33) return true;
    return bytes[0] == 0xFF && (bytes[1] == 0xFB || bytes[1] == 0xF3 || bytes[1] == 0xF2);
}

// The number of candidates' starts found in the cache after which the
// selection takes the whole OBB to be cached.
constexpr uint32_t RADIO_CACHED_STARTS_TRUSTED = 8;

// The number of bytes at the start of an entry's data that the selection
// reads: four, or the whole of a shorter track.
static uint64_t probe_size(const ArchiveEntry* entry) { return entry->stored_size < 4 ? entry->stored_size : 4; }

// Where the OBB lies in the file the stage reads it from: from base on, size
// bytes (UINT64_MAX for a file of its own, which ends where the file does);
// member, unless null, is the bundle's member that it is.
struct ObbPlace {
    uint64_t base;
    uint64_t size;
    const ObbInBundle* member;
};
static const ObbPlace WHOLE_FILE = {0, UINT64_MAX, nullptr};

// True when count bytes at the OBB's offset lie inside its place; a file of
// its own leaves that to its reads.
static bool inside_place(const ObbPlace* place, uint64_t offset, uint64_t count) {
    return count <= place->size && offset <= place->size - count;
}

// True when the entry's data, read from the OBB, passes every test of the
// selection but the id test.
static bool is_copyable_track(FILE* obb_file, const ObbPlace* place, const ArchiveEntry* entry) {
    // A track shorter than four bytes is looked at with zeros after its end.
    uint8_t start[4] = {0, 0, 0, 0};
    if (!inside_place(place, entry->data_offset, probe_size(entry))) return false;
    if (!read_unscrambled_at(obb_file, place->base, start, probe_size(entry), entry->data_offset)) return false;
    if (!is_mp3_start(start)) return false;
    return entry->second_size == entry->stored_size && entry->tail_word == 0;
}

// select_radio_tracks for the OBB at its place in obb_file.
static int64_t select_in_place(const ArchiveIndex* obb, const ArchiveIndex* main_pack, FILE* obb_file,
                               const ObbPlace* place, ArchiveEntry* selected) {
    const uint64_t base = place->base;
    // The main pack's ids, sorted once, so each lookup is a binary search.
    uint32_t* ids = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * (main_pack->entry_count + 1u)));
    // For each OBB entry: whether the selection brought its first bytes into
    // the cache.
    bool* fetched = static_cast<bool*>(calloc(obb->entry_count + 1u, sizeof(bool)));
    if (ids == nullptr || fetched == nullptr) {
        free(ids);
        free(fetched);
        return -1;
    }
    for (uint32_t i = 0; i < main_pack->entry_count; i++) ids[i] = main_pack->entries[i].id;
    std::sort(ids, ids + main_pack->entry_count);

    // Each candidate's first bytes are asked for at once, so that an OBB
    // that is not in the page cache is read for all of them together rather
    // than one seek after another. Whether they were cached is asked until
    // RADIO_CACHED_STARTS_TRUSTED of them were: from there on the OBB is
    // taken to be cached, since asking costs a call each, which at many
    // entries of a cached OBB would add up to more than the whole selection.
    // (One is not enough: the first track may begin in a page that reading
    // the OBB's index has just cached.)
    uint32_t cached_starts = 0;
    for (uint32_t i = 0; i < obb->entry_count; i++) {
        const ArchiveEntry* entry = &obb->entries[i];
        if (!std::binary_search(ids, ids + main_pack->entry_count, entry->id)) {
            // Once the cache is trusted, a hint for each start would be a
            // call each for pages that are there already.
            if (cached_starts >= RADIO_CACHED_STARTS_TRUSTED) continue;
            // The selection skips a start outside the OBB without reading it.
            if (!inside_place(place, entry->data_offset, probe_size(entry))) continue;
            fetched[i] = !plat_is_cached(obb_file, base + entry->data_offset, probe_size(entry));
            cached_starts += fetched[i] ? 0 : 1;
            plat_start_read_ahead(obb_file, base + entry->data_offset, probe_size(entry));
        }
    }
    int64_t selected_count = 0;
    for (uint32_t i = 0; i < obb->entry_count; i++) {
        const ArchiveEntry* entry = &obb->entries[i];
        if (std::binary_search(ids, ids + main_pack->entry_count, entry->id)) continue;
        if (!is_copyable_track(obb_file, place, entry)) continue;
        selected[selected_count++] = *entry;
    }
    // The pages brought in for the selection alone are let go again: one
    // such page at the start of each track would end the system's read-ahead
    // of the copy there, which then reads a cold OBB in twice as many, smaller
    // pieces. Pages that were cached before stay.
    for (uint32_t i = 0; i < obb->entry_count; i++) {
        if (fetched[i]) {
            plat_forget_cached(obb_file, base + obb->entries[i].data_offset, probe_size(&obb->entries[i]));
        }
    }
    free(fetched);
    free(ids);
    return selected_count;
}

int64_t select_radio_tracks(const ArchiveIndex* obb, const ArchiveIndex* main_pack, FILE* obb_file,
                            ArchiveEntry* selected) {
    return select_in_place(obb, main_pack, obb_file, &WHOLE_FILE, selected);
}

// Flips the parity of the scrambling of count stored bytes. A plain loop
// over bytes, so that the compiler turns it into vector instructions.
static void swap_parity(uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; i++) bytes[i] ^= ARCHIVE_KEY_SWAP;
}

// The open temporary file and its path, for the checked writes.
struct RadioOutput {
    FILE* file;
    const char* path;
    uint64_t written_back;  // the offset up to which writeback was started
};

// A write, seek or close of the temporary file failed: the half-written
// file must not survive, let alone be installed.
[[noreturn]] static void fail_output(RadioOutput* out) {
    if (out->file != nullptr) fclose(out->file);
    plat_delete_file(out->path);
    fatal_stop("cannot write %s", out->path);
}

static void write_checked(RadioOutput* out, const void* bytes, size_t count) {
    if (count > 0 && fwrite(bytes, 1, count, out->file) != count) fail_output(out);
}

// On a console the copy shows its share on the line "Radio: copying N
// tracks ...", rewritten in place at most every RADIO_PROGRESS_STEP_MS and
// left, once the file is on the disk, as the plain line; elsewhere (a pipe,
// a file) only the plain line is printed, before the copy.
constexpr uint64_t RADIO_PROGRESS_STEP_MS = 250;

struct RadioProgress {
    bool console;
    uint32_t track_count;  // the number of tracks being copied, for the line
    uint64_t total;        // the bytes of every selected track
    uint64_t done;
    uint64_t shown_at;  // plat_monotonic_ms of the last share shown
    unsigned shown;     // the last share shown, in percent
};

static void start_progress(RadioProgress* progress, const ArchiveEntry* selected, uint32_t track_count) {
    memset(progress, 0, sizeof(*progress));
    progress->track_count = track_count;
    for (uint32_t t = 0; t < track_count; t++) progress->total += selected[t].stored_size;
    progress->console = plat_stdout_is_console() && progress->total > 0;
    if (!progress->console) {
        print_formatted("Radio: copying %u tracks ...\n", track_count);
        return;
    }
    progress->shown_at = plat_monotonic_ms();
    print_formatted("\rRadio: copying %u tracks ... %u%%", track_count, 0u);
}

static void advance_progress(RadioProgress* progress, uint64_t bytes) {
    progress->done += bytes;
    if (!progress->console) return;
    const unsigned share =
        static_cast<unsigned>(static_cast<double>(progress->done) * 100.0 / static_cast<double>(progress->total));
    const uint64_t now = plat_monotonic_ms();
    // The full share is always shown: the flush that follows may take a while.
    if (share == progress->shown || (share < 100 && now - progress->shown_at < RADIO_PROGRESS_STEP_MS)) return;
    progress->shown_at = now;
    progress->shown = share;
    print_formatted("\rRadio: copying %u tracks ... %u%%", progress->track_count, share);
}

// The plain line over the share: blanks cover the longest share, " 100%".
static void finish_progress(const RadioProgress* progress) {
    if (progress->console) print_formatted("\rRadio: copying %u tracks ...     \n", progress->track_count);
}

// Puts a 32-bit little-endian integer at area + offset.
static void put_u32(uint8_t* area, uint64_t offset, uint32_t value) { memcpy(area + offset, &value, sizeof(value)); }

// True when the entry's data end at an offset that 64 bits can hold.
static bool ends_inside_offsets(const ArchiveEntry* entry) {
    return entry->stored_size <= UINT64_MAX - entry->data_offset;
}

// The number of selected tracks from first on whose data follow each other
// in the OBB without a gap, so that they are copied as one run: their new
// offsets, back to back as well, then advance together with the old ones,
// and one parity decision holds for all of them.
static uint32_t run_length(const ArchiveEntry* selected, uint32_t first, uint32_t track_count) {
    uint32_t last = first;
    // A track whose size runs past the largest offset is a run of its own:
    // its copy finds the OBB too short, and no sum of sizes wraps around.
    while (last + 1 < track_count && ends_inside_offsets(&selected[last]) &&
           ends_inside_offsets(&selected[last + 1]) &&
           selected[last + 1].data_offset == selected[last].data_offset + selected[last].stored_size) {
        last++;
    }
    return last - first + 1;
}

// The check of an OBB that is a bundle's member against the CRC-32 of its
// records: the CRC of its bytes up to upto, computed while they are read in
// order; in_order turns false when a run starts before upto, and the whole
// OBB is then read once more for it.
struct ObbCheck {
    uint32_t crc;
    uint64_t upto;
    bool in_order;
};

// A stop request: the files are closed first, since Windows deletes no open
// file; the stop deletes the temporary file (out, when there is one).
static void stop_if_asked(RadioOutput* out, FILE* obb_file) {
    if (!plat_stop_requested()) return;
    if (out != nullptr) fclose(out->file);
    fclose(obb_file);
    stop_if_requested();
}

// Reads the OBB's bytes from check->upto to end into the buffer, for their
// CRC alone. False when they do not all arrive.
static bool check_up_to(ObbCheck* check, RadioOutput* out, FILE* obb_file, const ObbPlace* place, uint64_t end,
                        uint8_t* buffer) {
    if (!plat_seek(obb_file, place->base + check->upto)) return false;
    while (check->upto < end) {
        const uint64_t left = end - check->upto;
        const size_t piece = left < RADIO_COPY_BUFFER ? static_cast<size_t>(left) : RADIO_COPY_BUFFER;
        if (plat_read(buffer, piece, obb_file) != piece) return false;
        check->crc = plat_crc32(check->crc, buffer, piece);
        check->upto += piece;
        stop_if_asked(out, obb_file);
    }
    return true;
}

// True when the OBB at its place is whole: for a bundle's member, when the
// CRC-32 of all its bytes is the one its records give, counting what the
// copy has read already where it read in order. A file of its own is taken
// as it is.
static bool obb_intact(ObbCheck* check, RadioOutput* out, FILE* obb_file, const ObbPlace* place, uint8_t* buffer) {
    if (place->member == nullptr) return true;
    if (!check->in_order) *check = ObbCheck{0, 0, true};
    return check_up_to(check, out, obb_file, place, place->size, buffer) && check->crc == place->member->crc;
}

// Copies count bytes at the OBB's offset from to the temporary file at its
// offset to, which is where the file stands, in pieces of at most the
// buffer's size; flip says whether the scrambling changes parity. A check,
// unless null, takes the bytes into its CRC.
static void copy_run(RadioOutput* out, FILE* obb_file, const ObbPlace* place, uint64_t from, uint64_t to,
                     uint64_t count, bool flip, uint8_t* buffer, RadioProgress* progress, ObbCheck* check) {
    // The selection read this offset a moment ago; a failure now is the OBB
    // changing under us, the same as it ending inside the run.
    if (!inside_place(place, from, count) || !plat_seek(obb_file, place->base + from)) fatal_stop("truncated OBB");
    uint64_t left = count;
    uint64_t at = to;
    while (left > 0) {
        size_t piece = left < RADIO_COPY_BUFFER ? static_cast<size_t>(left) : RADIO_COPY_BUFFER;
        uint8_t* start = buffer + at % RADIO_PIECE_ALIGN;
        if (plat_read(start, piece, obb_file) != piece) fatal_stop("truncated OBB");
        if (check != nullptr) check->crc = plat_crc32(check->crc, start, piece);
        if (flip) swap_parity(start, piece);
        write_checked(out, start, piece);
        left -= piece;
        at += piece;
        advance_progress(progress, piece);
        stop_if_asked(out, obb_file);
        const uint64_t run_end = at - at % RADIO_WRITEBACK_STEP;
        if (run_end > out->written_back) {
            plat_start_writeback(out->file, out->written_back, run_end - out->written_back);
            out->written_back = run_end;
        }
    }
}

// Streams the selected tracks from the OBB to the temporary file, which
// stands at the end of the header area (data_start), and gives each entry
// its new offset. Tracks that follow each other in the OBB go as one run.
// For a bundle's member, check takes the CRC of what is read in order, the
// bytes between the runs included. False when those do not all arrive.
static bool copy_tracks(RadioOutput* out, FILE* obb_file, const ObbPlace* place, ArchiveEntry* selected,
                        uint32_t track_count, uint64_t data_start, uint8_t* buffer, RadioProgress* progress,
                        ObbCheck* check) {
    // The copy reads the OBB in order. The system is told so, and its own
    // read-ahead, which then reaches further, keeps a cold OBB's reading
    // ahead of the copy; requests of the copy's own for more ahead waited
    // for the disk's queue each, and were slower.
    plat_expect_reads_in_order(obb_file);
    uint64_t new_offset = data_start;
    for (uint32_t t = 0; t < track_count;) {
        const uint32_t count = run_length(selected, t, track_count);
        const uint64_t from = selected[t].data_offset;
        const uint64_t run_end = selected[t + count - 1].data_offset + selected[t + count - 1].stored_size;
        const bool flip = ((from ^ new_offset) & 1) != 0;
        const bool checked = place->member != nullptr && check->in_order && from >= check->upto;
        if (checked && !check_up_to(check, out, obb_file, place, from, buffer)) return false;
        if (place->member != nullptr && !checked) check->in_order = false;
        copy_run(out, obb_file, place, from, new_offset, run_end - from, flip, buffer, progress,
                 checked ? check : nullptr);
        if (checked) check->upto = run_end;
        for (uint32_t k = t; k < t + count; k++) {
            selected[k].data_offset = new_offset + (selected[k].data_offset - from);
        }
        new_offset += run_end - from;
        t += count;
    }
    return true;
}

// The size of the music archive's header area, padded up to its track data.
static uint64_t music_header_size(const ArchiveIndex* obb, uint32_t track_count) {
    return archive_data_start(archive_header_area_end(obb->table_size, track_count, obb->block_size));
}

// Lays out the music archive's header area, unscrambled, in area (zero-filled
// and music_header_size bytes long): the OBB's parts with the selected entries.
static void lay_out_header_area(uint8_t* area, const ArchiveIndex* obb, const ArchiveEntry* selected,
                                uint32_t track_count) {
    const uint64_t table_size = obb->table_size;
    memcpy(area, obb->header, ARCHIVE_HEADER_SIZE);
    put_u32(area, ARCHIVE_ITEM_COUNT_OFFSET, static_cast<uint32_t>(table_size / ARCHIVE_ITEM_SIZE));
    memcpy(area + ARCHIVE_TABLE_OFFSET, obb->table, table_size);
    put_u32(area, archive_entry_count_offset(table_size), track_count);
    memcpy(area + archive_entries_offset(table_size), selected, ARCHIVE_ENTRY_SIZE * track_count);
    put_u32(area, archive_block_size_offset(table_size, track_count), obb->block_size);
    memcpy(area + archive_block_offset(table_size, track_count), obb->block, obb->block_size);
}

// What stands at the music archive's path.
enum MusicState {
    MUSIC_ABSENT,
    MUSIC_INTACT,   // an archive written to its end: kept
    MUSIC_DAMAGED,  // anything else (empty, cut short: only a fault leaves
                    // such a file); a new one replaces it by the rename alone
};

// Reads the music archive at path into *index when it is intact.
static MusicState music_state(const char* path, ArchiveIndex* index) {
    if (!plat_exists(path)) return MUSIC_ABSENT;
    return read_whole_archive(path, index) ? MUSIC_INTACT : MUSIC_DAMAGED;
}

// True when the music archive was built from this OBB: it carries the OBB's
// header block, item table and final block byte for byte.
static bool built_from(const ArchiveIndex* music, const ArchiveIndex* obb) {
    return memcmp(music->header, obb->header, ARCHIVE_HEADER_SIZE) == 0 && music->table_size == obb->table_size &&
           memcmp(music->table, obb->table, obb->table_size) == 0 && music->block_size == obb->block_size &&
           memcmp(music->block, obb->block, obb->block_size) == 0;
}

// Makes sure that the rename of the music archive into its directory is on
// the disk. False when it may not be: without it a power cut can take the
// archive back, so that is a failed write.
static bool sync_parent_dir(const char* path) {
    size_t upto = strlen(path);  // the length up to and with the last separator
    while (upto > 0 && !plat_is_separator(path[upto - 1])) upto--;
    char dir[PLAT_PATH_CAP] = ".";
    // A cut path names another directory.
    if (upto > 0 && !format_into(dir, "%.*s", static_cast<int>(upto > 1 ? upto - 1 : 1), path)) return false;
    return plat_sync_dir(dir);
}

// What the stage takes from its gate to the end of the writing. Zeroed at
// the start, and freed in one place, release_work, however far it got.
struct RadioWork {
    ArchiveIndex music;  // the existing music archive, when it is intact
    ArchiveIndex obb;
    ArchiveIndex main_pack;
    FILE* obb_file;
    ObbPlace place;  // where the OBB lies in obb_file
    ArchiveEntry* selected;
    uint32_t track_count;  // the number of entries in selected
};

static void release_work(RadioWork* work) {
    if (work->obb_file != nullptr) fclose(work->obb_file);
    free(work->selected);
    release_archive(&work->main_pack);
    release_archive(&work->obb);
    release_archive(&work->music);
    const ObbPlace place = work->place;
    memset(work, 0, sizeof(*work));
    work->place = place;
}

// Reads the header area of the OBB at its place in the file at obb_path
// into *index; false as read_archive is.
static bool read_obb_index(const char* obb_path, const ObbPlace* place, ArchiveIndex* index) {
    if (place->member == nullptr) return read_archive(obb_path, index) != 0;
    FILE* file = plat_open_regular_read(obb_path);
    if (file == nullptr) return false;
    const bool read = read_archive_part(file, place->base, place->size, index) != 0;
    fclose(file);
    return read;
}

// Opens the OBB for the selection; nullptr when it does not open.
static FILE* open_obb(const char* obb_path) {
    FILE* file = plat_open_regular_read(obb_path);
    // Unbuffered: the selection reads four bytes after each seek, and the
    // copy reads whole 1 MiB pieces, so a stream buffer would only add copies.
    if (file != nullptr) setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// Reads the main pack into work->main_pack and opens work->obb_file. False,
// with the reason printed (the OBB named as obb_shown), when either cannot
// be read.
static bool open_inputs(RadioWork* work, const char* main_path, const char* obb_path, const char* obb_shown) {
    if (!read_archive(main_path, &work->main_pack)) {
        print_formatted("Radio: cannot read %s, skipped.\n", main_path);
        return false;
    }
    work->obb_file = open_obb(obb_path);
    if (work->obb_file == nullptr) {
        print_formatted("Radio: %s is not a supported OBB, skipped.\n", obb_shown);
        return false;
    }
    return true;
}

// True when the music archive holds exactly the tracks the stage would
// select from this OBB and main pack: the same entries, in the same order,
// equal in every field but the data offset, which the writing sets. Reads the
// main pack into work->main_pack and opens work->obb_file. *judged is false
// when either cannot be read, with the reason printed (the OBB named as
// obb_shown).
static bool same_tracks(RadioWork* work, const char* main_path, const char* obb_path, const char* obb_shown,
                        bool* judged) {
    *judged = false;
    if (!open_inputs(work, main_path, obb_path, obb_shown)) return false;
    work->selected = static_cast<ArchiveEntry*>(malloc(sizeof(ArchiveEntry) * (work->obb.entry_count + 1u)));
    const int64_t count = work->selected == nullptr
                              ? -1
                              : select_in_place(&work->obb, &work->main_pack, work->obb_file, &work->place,
                                                work->selected);
    // Without the memory to select, the archive is not judged.
    if (count < 0) return false;
    *judged = true;
    if (static_cast<uint64_t>(count) != work->music.entry_count) return false;
    for (int64_t i = 0; i < count; i++) {
        ArchiveEntry expected = work->selected[i];
        expected.data_offset = work->music.entries[i].data_offset;
        if (memcmp(&expected, &work->music.entries[i], sizeof expected) != 0) return false;
    }
    return true;
}

// Gate: true when the stage goes on, with both archives read and the OBB
// open; otherwise it has said why it is skipped. An intact music archive is
// never replaced; it is named when it comes from another OBB than the one at
// hand: other header parts, or other tracks than this OBB would give. The
// lines name the OBB as obb_shown, and where the run looked for one as
// obb_looked.
static bool pass_gate(RadioWork* work, const char* music_path, const char* main_path, const char* obb_path,
                      const char* obb_shown, const char* obb_looked) {
    const MusicState music = music_state(music_path, &work->music);
    const bool kept = music == MUSIC_INTACT;
    if (obb_path[0] == 0) {
        if (kept) return false;
        if (obb_looked != nullptr) {
            print_formatted("Radio: no main.*.obb found %s; the game runs without radio stations.\n", obb_looked);
        } else {
            print_line("Radio: no OBB file was given with --obb; the game runs without radio stations.");
        }
        return false;
    }
    if (!plat_exists(obb_path)) {
        if (!kept) print_formatted("Radio: %s does not exist, skipped.\n", obb_shown);
        return false;
    }
    // The driver has taken the OBB out of a folder named in its place; one
    // that is left had none.
    if (plat_is_dir(obb_path)) {
        if (!kept) print_formatted("Radio: %s is a folder with no main.*.obb in it, skipped.\n", obb_path);
        return false;
    }
    if (!read_obb_index(obb_path, &work->place, &work->obb)) {
        if (!kept) print_formatted("Radio: %s is not a supported OBB, skipped.\n", obb_shown);
        return false;
    }
    if (kept) {
        bool judged = true;
        const bool same =
            built_from(&work->music, &work->obb) && same_tracks(work, main_path, obb_path, obb_shown, &judged);
        if (judged && !same) {
            print_formatted("Radio: %s was built from another OBB and is kept; delete it and run again to build it "
                            "from this OBB.\n",
                            music_path);
        }
        return false;
    }
    // Only now that an OBB is at hand can a damaged one be built again.
    if (music == MUSIC_DAMAGED) print_formatted("Radio: %s is damaged and will be built again.\n", music_path);
    // An OBB that was readable a moment ago but does not open again is
    // treated like one that never opened.
    return open_inputs(work, main_path, obb_path, obb_shown);
}

// Selection: true when at least one track is selected (work->selected,
// work->track_count); otherwise it has said so. The main pack is no longer needed
// afterwards and is released here.
static bool select_tracks(RadioWork* work, const char* music_path) {
    work->selected = static_cast<ArchiveEntry*>(malloc(sizeof(ArchiveEntry) * work->obb.entry_count));
    if (work->selected == nullptr) fatal_stop("cannot write %s", music_path);
    int64_t selected_count =
        select_in_place(&work->obb, &work->main_pack, work->obb_file, &work->place, work->selected);
    if (selected_count < 0) fatal_stop("cannot write %s", music_path);
    release_archive(&work->main_pack);
    // The writing needs the OBB's header parts alone: the selected entries
    // are copies, and the OBB's own records (48 bytes each) would only add
    // to the stage's peak memory.
    free(work->obb.entries);
    work->obb.entries = nullptr;
    work->obb.entry_count = 0;
    if (selected_count == 0) {
        print_line("Radio: the OBB has no missing radio tracks, skipped.");
        return false;
    }
    work->track_count = static_cast<uint32_t>(selected_count);
    return true;
}

// Makes the temporary file "<music>.part" new, for writing, its path in
// temp_path. Stops the program when it cannot.
static FILE* create_temp_file(const char* music_path, char (&temp_path)[PLAT_PATH_CAP]) {
    // A music archive path without room for ".part" cannot be written
    // through its temporary file.
    if (!format_part_path(temp_path, music_path)) fatal_stop("cannot write %s", music_path);
    // Whatever stands at the temporary file's name (a leftover of an earlier
    // run, or a link planted there) goes first, and the file is made new:
    // an existing name is never opened, so a write never follows a link.
    if (plat_is_link(temp_path)) {
        plat_remove_link(temp_path);
    } else {
        plat_delete_file(temp_path);
    }
    FILE* file = plat_create_new_file(temp_path);
    if (file == nullptr) fatal_stop("cannot write %s", temp_path);
    // Every write is a whole piece or the header area; a stream buffer would
    // split them and copy them once more.
    setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// Stops the program: the bundle at path holds an OBB member whose bytes are
// not what its records say.
[[noreturn]] static void stop_damaged_bundle(const ObbInBundle* member, const char* path) {
    member->stop_damaged(path);
    // Not reached: stop_damaged stops.
    fatal_stop("radio archive check failed");
}

// obb_intact for a member that nothing was copied from: reads it whole.
static bool member_intact(const char* obb_path, const ObbPlace* place) {
    FILE* file = open_obb(obb_path);
    uint8_t* buffer = static_cast<uint8_t*>(malloc(RADIO_COPY_BUFFER));
    ObbCheck check = {0, 0, true};
    const bool intact = file != nullptr && buffer != nullptr && obb_intact(&check, nullptr, file, place, buffer);
    free(buffer);
    if (file != nullptr) fclose(file);
    return intact;
}

// Writing: the selected tracks behind a new header area into temp_path
// ("<music>.part"), flushed to the disk and closed. Stops the program on any
// failure, deleting the half-written file.
static void write_music_archive(RadioWork* work, const char* music_path, const char* obb_path,
                                char (&temp_path)[PLAT_PATH_CAP]) {
    const ArchiveIndex* obb = &work->obb;
    const uint32_t track_count = work->track_count;
    // Every buffer of the writing is taken before the temporary file exists,
    // so that running out of memory never leaves a file behind.
    const uint64_t header_size = music_header_size(obb, track_count);
    // The allocator's own alignment is not enough (glibc gives 16 past a
    // page), so one more RADIO_PIECE_ALIGN bytes let the buffer be aligned.
    uint8_t* buffer_block = static_cast<uint8_t*>(calloc(RADIO_COPY_BUFFER + 2 * RADIO_PIECE_ALIGN, 1));
    uint8_t* area = header_size <= SIZE_MAX ? static_cast<uint8_t*>(calloc(static_cast<size_t>(header_size), 1))
                                            : nullptr;
    if (buffer_block == nullptr || area == nullptr) fatal_stop("cannot write %s", music_path);
    uint8_t* buffer =
        buffer_block + (RADIO_PIECE_ALIGN - reinterpret_cast<uintptr_t>(buffer_block) % RADIO_PIECE_ALIGN);

    RadioOutput out = {create_temp_file(music_path, temp_path), temp_path, header_size};
    // The header area is reserved with zeros: the entries it holds carry the
    // tracks' new offsets, which exist only once the tracks are placed.
    for (uint64_t left = header_size; left > 0;) {
        size_t piece = left < RADIO_COPY_BUFFER ? static_cast<size_t>(left) : RADIO_COPY_BUFFER;
        write_checked(&out, buffer, piece);
        left -= piece;
    }
    RadioProgress progress;
    start_progress(&progress, work->selected, track_count);
    ObbCheck check = {0, 0, true};
    const bool intact = copy_tracks(&out, work->obb_file, &work->place, work->selected, track_count, header_size,
                                    buffer, &progress, &check) &&
                        obb_intact(&check, &out, work->obb_file, &work->place, buffer);
    if (!intact) {
        // A bundle whose OBB is not what its records say: nothing of it is
        // installed, and the stop names the bundle as its damage.
        fclose(out.file);
        plat_delete_file(temp_path);
        stop_damaged_bundle(work->place.member, obb_path);
    }

    lay_out_header_area(area, obb, work->selected, track_count);
    scramble(area, static_cast<size_t>(header_size), 0);
    if (!plat_seek(out.file, 0)) fail_output(&out);
    write_checked(&out, area, static_cast<size_t>(header_size));
    // On the disk before the rename: otherwise a power cut soon after the
    // run can leave the renamed name with no data, or with part of it.
    if (!plat_flush_to_disk(out.file)) fail_output(&out);
    FILE* closing = out.file;
    out.file = nullptr;
    if (!plat_close_file(closing)) fail_output(&out);
    finish_progress(&progress);
    free(area);
    free(buffer_block);
}

// Verification: the temporary file must read back as an archive of
// track_count entries. Otherwise it is deleted and the program stops.
static void verify_music_archive(const char* temp_path, uint32_t track_count) {
    // A failed read keeps nothing that needs releasing.
    ArchiveIndex check;
    const bool readable = read_archive(temp_path, &check) != 0;
    const uint32_t check_count = readable ? check.entry_count : 0;
    if (readable) release_archive(&check);
    if (!readable || check_count != track_count) {
        plat_delete_file(temp_path);
        fatal_stop("radio archive check failed");
    }
}

// Installation: renames the verified temporary file to music_path, or
// deletes it and stops the program.
static void install_music_archive(const char* temp_path, const char* music_path, uint32_t track_count) {
    // The last moment a stop request keeps the old archive (or none).
    stop_if_requested();
    if (!plat_move_file(temp_path, music_path, PLAT_MOVE_REPLACE)) {
        plat_delete_file(temp_path);
        fatal_stop("cannot write %s", music_path);
    }
    // The archive is installed already; it stays for the next run to keep.
    if (!sync_parent_dir(music_path)) fatal_stop("cannot write %s", music_path);
    print_formatted("Radio: %u tracks ready.\n", track_count);
}

void build_music_archive(const char* music_path, const char* main_path, const char* obb_path, const char* obb_shown,
                         const ObbInBundle* member, const char* obb_looked) {
    RadioWork work;
    memset(&work, 0, sizeof(work));
    work.place = member != nullptr ? ObbPlace{member->offset, member->size, member} : WHOLE_FILE;
    char temp_path[PLAT_PATH_CAP];
    const char* shown = obb_shown != nullptr ? obb_shown : obb_path;
    const bool selected =
        pass_gate(&work, music_path, main_path, obb_path, shown, obb_looked) && select_tracks(&work, music_path);
    if (selected) write_music_archive(&work, music_path, obb_path, temp_path);
    const uint32_t track_count = work.track_count;
    // Everything but the written file is let go before it is read back.
    release_work(&work);
    if (!selected) {
        // A bundle's OBB is checked whole also when nothing is copied from it,
        // as its extraction would have been.
        if (work.place.member != nullptr && !member_intact(obb_path, &work.place)) {
            stop_damaged_bundle(work.place.member, obb_path);
        }
        return;
    }
    verify_music_archive(temp_path, track_count);
    install_music_archive(temp_path, music_path, track_count);
}
