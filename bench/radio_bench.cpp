// Benchmark of the radio stage; prints its figures.
//   1. The selection at 99,999 OBB entries against 99,999 main-pack entries.
//   2. The whole stage on a generated OBB of about 1 GiB whose tracks are
//      nearly all selected, against cp of the OBB on the same file system
//      (page cache warm) and against the same durable work, cp followed by
//      sync of the copy (the stage flushes its file to the disk before the
//      rename); and the stage's peak resident memory.
//   With --cold, the OBB is put out of the page cache before every timed
//   run of either (posix_fadvise DONTNEED of that file alone, after a sync:
//   dropping the whole page cache would disturb everything else on a shared
//   machine), and the share of it still cached is printed; the selection is
//   then not timed.
//   With --tracks, instead: the stage on 256 MiB of tracks split into each
//   count of tracks, all selected, against cp + sync, with the music archive
//   compared with one laid out track by track; --against PROGRAM (another
//   build of radio_bench) times that build's stage in the place of cp alone.
// usage: radio_bench [--cold] [--rounds N] [--gib G] [--tracks N,N,...]
//                    [--against PROGRAM] [DIR]
//                             (N timed rounds of the three, default 12, best
//                              a multiple of 6; G GiB of OBB, default 1; work
//                              files go into a new directory under DIR,
//                              default /tmp, and are deleted at the end)
//        radio_bench --stage MUSIC MAIN OBB HWM   (runs the stage alone and
//                              writes its peak resident memory to the file
//                              HWM; the child process that is measured)
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "driver/driver.h"
#include "wadgen/wadgen.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void write_or_die(const WadgenArchive& wad, const std::string& path) {
    std::string error;
    if (!wadgen_write(wad, path.c_str(), &error)) {
        fprintf(stderr, "radio_bench: %s\n", error.c_str());
        exit(1);
    }
}

// Runs argv as a child with its output discarded; returns its wall time.
double run_child(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    Clock::time_point start = Clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        fprintf(stderr, "radio_bench: cannot start %s\n", argv[0]);
        exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double elapsed = seconds_since(start);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "radio_bench: %s failed\n", argv[0]);
        exit(1);
    }
    return elapsed;
}

// Runs program's radio stage on the OBB into music; returns its wall time,
// with the stage's peak memory (KiB, from its hwm file) in *rss.
double time_stage_of(const char* program, const std::string& music, const std::string& main_path,
                     const std::string& obb_path, const std::string& hwm, long* rss) {
    double t = run_child({program, "--stage", music, main_path, obb_path, hwm});
    FILE* f = fopen(hwm.c_str(), "r");
    *rss = 0;
    if (f == nullptr || fscanf(f, "%ld", rss) != 1) exit(1);
    fclose(f);
    return t;
}

// The baseline: cp of the OBB to copy, and with durable sync of the copy
// alone (fsync of that one file), timed as one; the copy is deleted after.
double time_cp(const std::string& obb_path, const std::string& copy, bool durable) {
    Clock::time_point start = Clock::now();
    run_child({"cp", obb_path, copy});
    if (durable) run_child({"sync", copy});
    double t = seconds_since(start);
    fs::remove(copy);
    return t;
}

// Puts the file at path out of the page cache (its pages are clean: the
// caller has synced). Returns the share of its pages still cached, in
// percent, as mincore sees them.
double evict(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) exit(1);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    struct stat st;
    fstat(fd, &st);
    size_t size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) exit(1);
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> cached((size + page - 1) / page);
    mincore(map, size, cached.data());
    munmap(map, size);
    size_t resident = 0;
    for (unsigned char c : cached) resident += c & 1;
    return cached.empty() ? 0 : 100.0 * static_cast<double>(resident) / static_cast<double>(cached.size());
}

void bench_selection(const fs::path& dir) {
    const uint32_t n = 99999;
    WadgenArchive obb = wadgen_archive(1);
    WadgenArchive main_pack = wadgen_archive(1);
    obb.entries.reserve(n);
    main_pack.entries.reserve(n);
    std::set<uint32_t> main_ids;
    for (uint32_t i = 0; i < n; i++) {
        wadgen_add_entry(&obb, i * 2, {0xFF, 0xFB, 0x90, 0x64});  // even ids
        wadgen_add_entry(&main_pack, i * 3, {});                  // every third id
        main_ids.insert(i * 3);
    }
    uint32_t expected = 0;
    for (const WadgenEntry& e : obb.entries) expected += main_ids.count(e.id) == 0;
    std::string obb_path = (dir / "select.obb").string(), main_path = (dir / "select_main.wad").string();
    write_or_die(obb, obb_path);
    write_or_die(main_pack, main_path);

    ArchiveIndex obb_index, main_index;
    if (!read_archive(obb_path.c_str(), &obb_index) || !read_archive(main_path.c_str(), &main_index)) exit(1);
    std::vector<ArchiveEntry> selected(obb_index.entry_count);
    double best = 1e9;
    int64_t selected_count = 0;
    for (int round = 0; round < 5; round++) {
        FILE* file = fopen(obb_path.c_str(), "rb");
        Clock::time_point start = Clock::now();
        selected_count = select_radio_tracks(&obb_index, &main_index, file, selected.data());
        best = std::min(best, seconds_since(start));
        fclose(file);
    }
    printf("selection: %u OBB entries x %u main-pack entries: %.2f ms (best of 5), %lld selected (expected %u)\n",
           n, n, best * 1e3, static_cast<long long>(selected_count), expected);
    release_archive(&obb_index);
    release_archive(&main_index);
}

// The median of the sorted values (the mean of the middle two for an even
// count).
double median(const std::vector<double>& sorted) {
    const size_t mid = sorted.size() / 2;
    return sorted.size() % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

void bench_copy(const fs::path& dir, const char* self, bool cold, int rounds, uint32_t gib, const char* against) {
    // 520 tracks of 2 MiB plus a few odd bytes each per GiB (so the parity of
    // the new offsets varies), one in 65 of them present in the main pack.
    WadgenArchive obb = wadgen_archive(64);
    obb.block.assign(1000, 0x42);
    WadgenArchive main_pack = wadgen_archive(1);
    for (uint32_t i = 0; i < 520 * gib; i++) {
        WadgenEntry* e = wadgen_add_entry(&obb, 1000 + i, {});
        e->fill = i % 2 ? WADGEN_FILL_MP3 : WADGEN_FILL_ID3;
        e->fill_size = (2u << 20) + (i * 37) % 11;
        if (i % 65 == 0) wadgen_add_entry(&main_pack, 1000 + i, {});
    }
    std::string obb_path = (dir / "main.obb").string(), main_path = (dir / "data_main.wad").string();
    std::string music = (dir / "data_music.wad").string(), copy = (dir / "copy.obb").string();
    Clock::time_point made = Clock::now();
    write_or_die(obb, obb_path);
    write_or_die(main_pack, main_path);
    uint64_t obb_size = fs::file_size(obb_path);
    printf("copy: generated OBB of %llu bytes (%.2f GiB), %zu tracks, %zu in the main pack, in %.1f s\n",
           static_cast<unsigned long long>(obb_size), obb_size / 1073741824.0, obb.entries.size(),
           main_pack.entries.size(), seconds_since(made));

    // Warm the page cache with the OBB.
    run_child({"cat", obb_path});
    double most_cached = 0;
    auto prepare = [&]() {
        sync();
        if (cold) most_cached = std::max(most_cached, evict(obb_path));
    };

    long peak_kib = 0;
    uintmax_t music_size = 0;
    const std::string hwm = (dir / "hwm.txt").string();
    // Each run writes a new file after sync(), as the stage does in a real
    // setup; the file is deleted before the next run. The durable copy is cp
    // and then sync of the copy alone (fsync of that one file), timed as one.
    auto time_cp_run = [&](bool durable) {
        prepare();
        return time_cp(obb_path, copy, durable);
    };
    auto time_stage = [&](const char* program) {
        prepare();
        long rss = 0;
        double t = time_stage_of(program, music, main_path, obb_path, hwm, &rss);
        // The peak of this build's stage alone.
        if (program == self) peak_kib = std::max(peak_kib, rss);
        music_size = fs::file_size(music);
        fs::remove(music);
        return t;
    };

    // One run of each first, not counted: on a fresh machine (a virtual one
    // above all) the first gigabyte of new page cache costs far more than
    // later ones, whichever program writes it.
    // They end with cp, the run that comes last in the cycle of orders below.
    double warm_durable = time_cp_run(true);
    double warm_stage = time_stage(self);
    if (against != nullptr) time_stage(against);
    double warm_cp = time_cp_run(false);
    printf("copy: music archive of %llu bytes; warm-up runs (not counted): cp %.3f s, cp + sync %.3f s, "
           "radio stage %.3f s\n",
           static_cast<unsigned long long>(music_size), warm_cp, warm_durable, warm_stage);

    // A run's time depends on the run before it (seen on a virtual machine:
    // cp + sync took about a second longer right after the stage than after
    // cp). So the rounds go through a cycle of six orders of the three (0 cp,
    // 1 cp + sync, 2 the stage) in which each of the three follows each of
    // the three, itself too, twice: over whole cycles none gains or loses by
    // the runs it follows.
    static const int orders[6][3] = {{0, 1, 2}, {2, 0, 1}, {1, 0, 2}, {2, 1, 0}, {0, 2, 1}, {1, 2, 0}};
    // With against, the other build's stage takes the place of cp alone.
    const char* const first = against != nullptr ? "other stage" : "cp";
    const char* const names[3] = {first, "cp + sync", "stage"};
    std::vector<double> cp_times, durable_times, stage_times, cp_ratios, durable_ratios;
    for (int round = 0; round < rounds; round++) {
        double cp_time = 0, durable_time = 0, stage_time = 0;
        const int* order = orders[round % 6];
        for (int turn = 0; turn < 3; turn++) {
            switch (order[turn]) {
                case 0: cp_time = against != nullptr ? time_stage(against) : time_cp_run(false); break;
                case 1: durable_time = time_cp_run(true); break;
                default: stage_time = time_stage(self); break;
            }
        }
        cp_times.push_back(cp_time);
        durable_times.push_back(durable_time);
        stage_times.push_back(stage_time);
        cp_ratios.push_back(stage_time / cp_time);
        durable_ratios.push_back(stage_time / durable_time);
        printf("copy: round %2d (%s, %s, %s): %s %.3f s, cp + sync %.3f s, radio stage %.3f s; "
               "stage / %s %.3f, stage / (cp + sync) %.3f\n",
               round + 1, names[order[0]], names[order[1]], names[order[2]], first, cp_time, durable_time, stage_time,
               first, cp_ratios.back(), durable_ratios.back());
    }
    for (std::vector<double>* v : {&cp_times, &durable_times, &stage_times, &cp_ratios, &durable_ratios}) {
        std::sort(v->begin(), v->end());
    }
    printf("copy: best %s %.3f s, best cp + sync %.3f s, best stage %.3f s\n", first, cp_times[0], durable_times[0],
           stage_times[0]);
    printf("copy: stage against %s: best %.3f, medians %.3f, median of the rounds' ratios %.3f\n", first,
           stage_times[0] / cp_times[0], median(stage_times) / median(cp_times), median(cp_ratios));
    printf("copy: stage against the durable copy (cp + sync): best %.3f, medians %.3f, "
           "median of the rounds' ratios %.3f (target <= %s)\n",
           stage_times[0] / durable_times[0], median(stage_times) / median(durable_times), median(durable_ratios),
           cold ? "1.0, cold" : "1.15");
    if (cold) {
        printf("copy: cold: the OBB was put out of the page cache before each run; at most %.1f%% of it "
               "stayed cached\n", most_cached);
    }
    printf("memory: peak RSS (VmHWM) of the stage process %ld KiB (%.1f MiB); header area %llu bytes, copy buffer 1 MiB\n",
           peak_kib, peak_kib / 1024.0,
           static_cast<unsigned long long>(wadgen_header_area_end(obb)));
}

// True when the two files hold the same bytes.
bool same_bytes(const std::string& one, const std::string& other) {
    FILE* a = fopen(one.c_str(), "rb");
    FILE* b = fopen(other.c_str(), "rb");
    bool same = a != nullptr && b != nullptr;
    static std::vector<char> x(1 << 20), y(1 << 20);
    while (same) {
        size_t got = fread(x.data(), 1, x.size(), a);
        same = fread(y.data(), 1, y.size(), b) == got && memcmp(x.data(), y.data(), got) == 0;
        if (got == 0) break;
    }
    if (a != nullptr) fclose(a);
    if (b != nullptr) fclose(b);
    return same;
}

// The stage on the same 256 MiB split into each count of tracks, all of them
// selected, against cp + sync of the OBB, warm, in the cycle of orders of
// bench_copy (cp alone runs too, so that each order is the same). The first
// run's music archive is compared with one laid out here track by track
// (wadgen's own layout of the selected entries, back to back behind the
// padded header area).
void bench_tracks(const fs::path& dir, const char* self, const std::vector<uint32_t>& counts, int rounds,
                  const char* against) {
    const uint64_t total = 256u << 20;
    for (uint32_t n : counts) {
        WadgenArchive obb = wadgen_archive(16);
        obb.block.assign(100, 0x42);
        WadgenArchive main_pack = wadgen_archive(1);
        wadgen_add_entry(&main_pack, 1, {});
        obb.entries.reserve(n);
        for (uint32_t i = 0; i < n; i++) {
            WadgenEntry* e = wadgen_add_entry(&obb, 10 + i, {});
            e->fill = i % 2 ? WADGEN_FILL_MP3 : WADGEN_FILL_ID3;
            // Some sizes odd, so that the parity of the new offsets varies.
            e->fill_size = total / n + (i % 3 == 0 ? 1 : 0);
        }
        std::string obb_path = (dir / "tracks.obb").string(), main_path = (dir / "tracks_main.wad").string();
        std::string music = (dir / "tracks_music.wad").string(), copy = (dir / "tracks_copy.obb").string();
        std::string expected = (dir / "tracks_expected.wad").string(), hwm = (dir / "hwm.txt").string();
        write_or_die(obb, obb_path);
        write_or_die(main_pack, main_path);
        WadgenArchive laid_out = obb;
        for (WadgenEntry& e : laid_out.entries) e.data_offset = WADGEN_AUTO;
        write_or_die(laid_out, expected);
        // The stage pads the header area with zeros, scrambled as all of it;
        // wadgen leaves the gap unwritten.
        {
            const uint64_t area_end = wadgen_header_area_end(laid_out);
            std::vector<uint8_t> pad(archive_data_start(area_end) - area_end, 0);
            wadgen_scramble(pad.data(), pad.size(), area_end);
            FILE* f = fopen(expected.c_str(), "r+b");
            if (f == nullptr || fseeko(f, static_cast<off_t>(area_end), SEEK_SET) != 0 ||
                fwrite(pad.data(), 1, pad.size(), f) != pad.size() || fclose(f) != 0) {
                exit(1);
            }
        }
        run_child({"cat", obb_path});

        auto time_cp_run = [&](bool durable) {
            sync();
            return time_cp(obb_path, copy, durable);
        };
        long peak_kib = 0;
        auto time_stage = [&](const char* program, bool compare) {
            sync();
            long rss = 0;
            double t = time_stage_of(program, music, main_path, obb_path, hwm, &rss);
            // The peak of this build's stage alone.
            if (program == self) peak_kib = std::max(peak_kib, rss);
            if (compare && !same_bytes(music, expected)) {
                fprintf(stderr, "radio_bench: the music archive at %u tracks differs from the one laid out track by "
                        "track\n", n);
                exit(1);
            }
            fs::remove(music);
            return t;
        };
        time_cp_run(true);
        time_stage(self, true);
        if (against != nullptr) time_stage(against, true);
        time_cp_run(false);
        fs::remove(expected);
        static const int orders[6][3] = {{0, 1, 2}, {2, 0, 1}, {1, 0, 2}, {2, 1, 0}, {0, 2, 1}, {1, 2, 0}};
        std::vector<double> durable_times, stage_times, other_times, ratios, other_ratios, against_ratios;
        for (int round = 0; round < rounds; round++) {
            double durable_time = 0, stage_time = 0, other_time = 0;
            for (int turn = 0; turn < 3; turn++) {
                switch (orders[round % 6][turn]) {
                    case 0:
                        if (against != nullptr) {
                            other_time = time_stage(against, false);
                        } else {
                            time_cp_run(false);
                        }
                        break;
                    case 1: durable_time = time_cp_run(true); break;
                    default: stage_time = time_stage(self, false); break;
                }
            }
            durable_times.push_back(durable_time);
            stage_times.push_back(stage_time);
            ratios.push_back(stage_time / durable_time);
            if (against != nullptr) {
                other_times.push_back(other_time);
                other_ratios.push_back(other_time / durable_time);
                against_ratios.push_back(stage_time / other_time);
            }
        }
        for (std::vector<double>* v : {&durable_times, &stage_times, &other_times, &ratios, &other_ratios,
                                       &against_ratios}) {
            std::sort(v->begin(), v->end());
        }
        printf("tracks: %5u tracks of 256 MiB, archive identical: cp + sync median %.3f s, stage median %.3f s; "
               "stage / (cp + sync): medians %.3f, median of the %d rounds' ratios %.3f; peak RSS %.1f MiB\n",
               n, median(durable_times), median(stage_times), median(stage_times) / median(durable_times), rounds,
               median(ratios), peak_kib / 1024.0);
        if (against != nullptr) {
            printf("tracks: %5u tracks, the other stage (%s): median %.3f s, / (cp + sync) %.3f (median of the "
                   "rounds' ratios); this stage / the other: %.3f (median of the rounds' ratios)\n",
                   n, against, median(other_times), median(other_ratios), median(against_ratios));
        }
        fflush(stdout);
        fs::remove(obb_path);
        fs::remove(main_path);
    }
}

// Writes the process's peak resident memory in KiB (VmHWM, which unlike
// ru_maxrss does not count what the parent had before the exec) to path.
int write_peak_rss(const char* path) {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr) return 1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, status)) {
        if (strncmp(line, "VmHWM:", 6) == 0) kib = strtol(line + 6, nullptr, 10);
    }
    fclose(status);
    FILE* out = fopen(path, "w");
    if (out == nullptr || kib < 0) return 1;
    fprintf(out, "%ld\n", kib);
    return fclose(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && strcmp(argv[1], "--stage") == 0) {
        setup_options.no_pause = true;
        build_music_archive(argv[2], argv[3], argv[4]);
        return write_peak_rss(argv[5]);
    }
    bool cold = argc > 1 && strcmp(argv[1], "--cold") == 0;
    if (cold) {
        argc--;
        argv++;
    }
    int rounds = 12;
    if (argc > 2 && strcmp(argv[1], "--rounds") == 0) {
        rounds = atoi(argv[2]);
        if (rounds < 1) {
            fprintf(stderr, "radio_bench: --rounds needs a count of at least 1\n");
            return 2;
        }
        argc -= 2;
        argv += 2;
    }
    uint32_t gib = 1;
    if (argc > 2 && strcmp(argv[1], "--gib") == 0) {
        gib = static_cast<uint32_t>(atoi(argv[2]));
        if (gib < 1 || gib > 16) {
            fprintf(stderr, "radio_bench: --gib needs a size from 1 to 16\n");
            return 2;
        }
        argc -= 2;
        argv += 2;
    }
    std::vector<uint32_t> track_counts;
    if (argc > 2 && strcmp(argv[1], "--tracks") == 0) {
        for (const char* at = argv[2]; *at != 0;) {
            char* end = nullptr;
            unsigned long n = strtoul(at, &end, 10);
            if (end == at || n < 1 || n > ARCHIVE_COUNT_MAX) {
                fprintf(stderr, "radio_bench: --tracks needs counts from 1 to %u, with commas between\n",
                        ARCHIVE_COUNT_MAX);
                return 2;
            }
            track_counts.push_back(static_cast<uint32_t>(n));
            at = *end == ',' ? end + 1 : end;
        }
        argc -= 2;
        argv += 2;
    }
    const char* against = nullptr;
    if (argc > 2 && strcmp(argv[1], "--against") == 0) {
        against = argv[2];
        argc -= 2;
        argv += 2;
    }
    fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp");
    std::string pattern = (base / "vmr-radio-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        fprintf(stderr, "radio_bench: cannot create a directory under %s\n", base.c_str());
        return 1;
    }
    fs::path dir = pattern;
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 1;
    self[length] = 0;

    if (!track_counts.empty()) {
        bench_tracks(dir, self, track_counts, rounds, against);
    } else {
        if (!cold) bench_selection(dir);
        bench_copy(dir, self, cold, rounds, gib, against);
    }
    fs::remove_all(dir);
    return 0;
}
