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
// usage: radio_bench [--cold] [--rounds N] [DIR]   (N timed rounds of the
//                              three, default 12, best a multiple of 6; work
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

void bench_copy(const fs::path& dir, const char* self, bool cold, int rounds) {
    // 520 tracks of 2 MiB plus a few odd bytes each (so the parity of the new
    // offsets varies), 8 of them present in the main pack.
    WadgenArchive obb = wadgen_archive(64);
    obb.block.assign(1000, 0x42);
    WadgenArchive main_pack = wadgen_archive(1);
    for (uint32_t i = 0; i < 520; i++) {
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
    auto time_cp = [&](bool durable) {
        prepare();
        Clock::time_point start = Clock::now();
        run_child({"cp", obb_path, copy});
        if (durable) run_child({"sync", copy});
        double t = seconds_since(start);
        fs::remove(copy);
        return t;
    };
    auto time_stage = [&]() {
        prepare();
        double t = run_child({self, "--stage", music, main_path, obb_path, hwm});
        FILE* f = fopen(hwm.c_str(), "r");
        long rss = 0;
        if (f == nullptr || fscanf(f, "%ld", &rss) != 1) exit(1);
        fclose(f);
        peak_kib = std::max(peak_kib, rss);
        music_size = fs::file_size(music);
        fs::remove(music);
        return t;
    };

    // One run of each first, not counted: on a fresh machine (a virtual one
    // above all) the first gigabyte of new page cache costs far more than
    // later ones, whichever program writes it.
    // They end with cp, the run that comes last in the cycle of orders below.
    double warm_durable = time_cp(true);
    double warm_stage = time_stage();
    double warm_cp = time_cp(false);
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
    static const char* const names[3] = {"cp", "cp + sync", "stage"};
    std::vector<double> cp_times, durable_times, stage_times, cp_ratios, durable_ratios;
    for (int round = 0; round < rounds; round++) {
        double cp_time = 0, durable_time = 0, stage_time = 0;
        const int* order = orders[round % 6];
        for (int turn = 0; turn < 3; turn++) {
            switch (order[turn]) {
                case 0: cp_time = time_cp(false); break;
                case 1: durable_time = time_cp(true); break;
                default: stage_time = time_stage(); break;
            }
        }
        cp_times.push_back(cp_time);
        durable_times.push_back(durable_time);
        stage_times.push_back(stage_time);
        cp_ratios.push_back(stage_time / cp_time);
        durable_ratios.push_back(stage_time / durable_time);
        printf("copy: round %2d (%s, %s, %s): cp %.3f s, cp + sync %.3f s, radio stage %.3f s; "
               "stage / cp %.3f, stage / (cp + sync) %.3f\n",
               round + 1, names[order[0]], names[order[1]], names[order[2]], cp_time, durable_time, stage_time,
               cp_ratios.back(), durable_ratios.back());
    }
    for (std::vector<double>* v : {&cp_times, &durable_times, &stage_times, &cp_ratios, &durable_ratios}) {
        std::sort(v->begin(), v->end());
    }
    printf("copy: best cp %.3f s, best cp + sync %.3f s, best stage %.3f s\n", cp_times[0], durable_times[0],
           stage_times[0]);
    printf("copy: stage against plain cp: best %.3f, medians %.3f, median of the rounds' ratios %.3f\n",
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

    if (!cold) bench_selection(dir);
    bench_copy(dir, self, cold, rounds);
    fs::remove_all(dir);
    return 0;
}
