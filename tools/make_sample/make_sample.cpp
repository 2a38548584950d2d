// make_sample: writes a made-up copy of the Android game into a folder, laid
// out as the game's files are, so that vmr-data can be run and measured on
// it without a phone:
//   DIR/apks/base.apk                      assets (with data_main.wad), launcher
//                                          icons, and members the setup ignores
//   DIR/apks/split_config.arm64_v8a.apk    the three native libraries (stored)
//   DIR/main.VERSION.com.quillhaven.velmoran.obb
//                                          radio tracks that data_main.wad lacks,
//                                          beside entries it has and non-MP3 ones
// With --xapk the same files go into one bundle instead, a zip with the OBB
// in its phone folder beside a manifest and an icon:
//   DIR/com.quillhaven.velmoran.xapk       base.apk, split_config.arm64_v8a.apk,
//                                          manifest.json, icon.png,
//                                          Android/obb/com.quillhaven.velmoran/<the OBB>
// Nothing comes from the real game. The APKs are real zip files, written by
// the system's archive tool. The program prints the path of the OBB, or of
// the bundle.
//
// usage: make_sample DIR [--size N[K|M|G]] [--xapk]   (N: bytes of radio tracks; default 4M)
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "wadgen/wadgen.h"

namespace fs = std::filesystem;

extern char** environ;

static const char OBB_NAME[] = "main.1046.com.quillhaven.velmoran.obb";
static const char XAPK_NAME[] = "com.quillhaven.velmoran.xapk";
static const char USAGE[] = "usage: make_sample DIR [--size N[K|M|G]] [--xapk]\n";
static const char HELP[] =
    "Writes a made-up copy of the Android game into DIR: apks/base.apk,\n"
    "apks/split_config.arm64_v8a.apk and the OBB file, or with --xapk one bundle\n"
    "com.quillhaven.velmoran.xapk holding them. --size gives the bytes of radio\n"
    "tracks in the OBB (default 4M). Prints the path of the OBB, or of the bundle.\n";
static const char TAR_PROGRAM[] = "/usr/bin/bsdtar";

// Runs argv[0] with argv and waits; true when it exits with status 0.
static bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static bool write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// A small made-up PNG: the signature and a text of its own.
static std::string fake_png(const char* density) {
    return std::string("\x89PNG\r\n\x1a\n", 8) + "sample launcher icon " + density;
}

// Zips everything under staging into apk; stored members when store is set.
static bool zip_folder(const fs::path& staging, const fs::path& apk, bool store) {
    std::vector<std::string> args = {TAR_PROGRAM, "--format", "zip"};
    if (store) {
        args.push_back("--options");
        args.push_back("zip:compression=store");
    }
    // Members named from the top level, as in an APK ("assets/...", not "./assets/...").
    args.insert(args.end(), {"-cf", apk.string(), "-C", staging.string()});
    std::vector<std::string> top;
    for (const fs::directory_entry& e : fs::directory_iterator(staging)) top.push_back(e.path().filename().string());
    std::sort(top.begin(), top.end());
    args.insert(args.end(), top.begin(), top.end());
    return run(args);
}

static uint64_t parse_size(const char* text) {
    char* end = nullptr;
    unsigned long long n = strtoull(text, &end, 10);
    uint64_t unit = 1;
    if (*end == 'K' || *end == 'k') unit = 1ull << 10;
    if (*end == 'M' || *end == 'm') unit = 1ull << 20;
    if (*end == 'G' || *end == 'g') unit = 1ull << 30;
    return n * unit;
}

// Ids: 100.. radio tracks only in the OBB; 200.. tracks in both; 300.. other data.
static void build_archives(uint64_t track_bytes, WadgenArchive* obb, WadgenArchive* main_pack) {
    *obb = wadgen_archive(4);
    *main_pack = wadgen_archive(2);
    const uint64_t track_size = track_bytes >= (256ull << 20) ? (8ull << 20) : (512ull << 10);
    uint32_t tracks = static_cast<uint32_t>((track_bytes + track_size - 1) / track_size);
    if (tracks == 0) tracks = 1;
    for (uint32_t i = 0; i < tracks; i++) {
        WadgenEntry e;
        e.id = 100 + i;
        e.fill = i % 3 == 0 ? WADGEN_FILL_ID3 : WADGEN_FILL_MP3;
        // Odd sizes, so that later tracks move by odd distances too.
        e.fill_size = track_size + (i % 2);
        obb->entries.push_back(e);
    }
    for (uint32_t i = 0; i < 3; i++) {
        WadgenEntry shared;
        shared.id = 200 + i;
        shared.fill = WADGEN_FILL_MP3;
        shared.fill_size = 4096;
        obb->entries.push_back(shared);
        main_pack->entries.push_back(shared);
        WadgenEntry other;
        other.id = 300 + i;
        other.fill = WADGEN_FILL_PATTERN;
        other.fill_size = 3000 + i;
        obb->entries.push_back(other);
    }
    wadgen_add_entry(main_pack, 400, {'s', 'c', 'r', 'i', 'p', 't'});
    obb->block = {'o', 'b', 'b', ' ', 'e', 'n', 'd'};
    main_pack->block = {'e', 'n', 'd'};
}

int main(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("%s%s", USAGE, HELP);
        return 0;
    }
    // An option where the folder belongs is a mistake, never a folder's name.
    if (argc < 2 || argv[1][0] == '-') {
        fprintf(stderr, "%s", USAGE);
        return 2;
    }
    uint64_t track_bytes = 4ull << 20;
    bool xapk = false;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
            track_bytes = parse_size(argv[++i]);
        } else if (strcmp(argv[i], "--xapk") == 0) {
            xapk = true;
        } else {
            fprintf(stderr, "%s", USAGE);
            return 2;
        }
    }
    fs::path out = argv[1];
    fs::path staging = out / ".staging";
    std::error_code ec;
    fs::remove_all(staging, ec);
    // The bundle's top level, or the sample folder itself.
    fs::path apks = xapk ? staging / "xapk" : out / "apks";
    fs::path obb_path = xapk ? staging / "xapk" / "Android" / "obb" / "com.quillhaven.velmoran" / OBB_NAME
                             : out / OBB_NAME;
    fs::create_directories(apks);
    fs::create_directories(obb_path.parent_path());

    WadgenArchive obb;
    WadgenArchive main_pack;
    build_archives(track_bytes, &obb, &main_pack);
    std::string error;
    fs::path base = staging / "base";
    fs::create_directories(base / "assets");
    if (!wadgen_write(main_pack, (base / "assets" / "data_main.wad").c_str(), &error) ||
        !wadgen_write(obb, obb_path.c_str(), &error)) {
        fprintf(stderr, "make_sample: %s\n", error.c_str());
        return 1;
    }

    bool ok = write_bytes(base / "AndroidManifest.xml", "<manifest package=\"com.quillhaven.velmoran\"/>\n") &&
              write_bytes(base / "classes.dex", "dex\n035 sample") &&
              write_bytes(base / "assets" / "config" / "settings.ini", "[video]\nwidth=1280\n") &&
              write_bytes(base / "assets" / "text" / "en.txt", "Welcome to Velmoran.\n") &&
              write_bytes(base / "res" / "drawable" / "splash.png", fake_png("splash")) &&
              write_bytes(base / "res" / "mipmap-anydpi-v26" / "ic_launcher.xml", "<adaptive-icon/>\n") &&
              write_bytes(base / "META-INF" / "MANIFEST.MF", "Manifest-Version: 1.0\n");
    for (const char* density : {"mdpi", "hdpi", "xhdpi", "xxhdpi"}) {
        ok = ok && write_bytes(base / "res" / (std::string("mipmap-") + density) / "ic_launcher.png",
                               fake_png(density));
    }
    fs::path split = staging / "split";
    for (const char* lib : {"libGame.so", "libopenal.so", "libVendor_mpg123.so"}) {
        ok = ok && write_bytes(split / "lib" / "arm64-v8a" / lib, std::string("\x7f" "ELF sample ") + lib);
    }
    ok = ok && write_bytes(split / "AndroidManifest.xml", "<manifest split=\"config.arm64_v8a\"/>\n");
    ok = ok && zip_folder(base, apks / "base.apk", false) &&
         zip_folder(split, apks / "split_config.arm64_v8a.apk", true);
    if (xapk) {
        ok = ok &&
             write_bytes(apks / "manifest.json",
                         "{\"package_name\": \"com.quillhaven.velmoran\", \"version_code\": 1046,\n"
                         " \"split_apks\": [\"base.apk\", \"split_config.arm64_v8a.apk\"],\n"
                         " \"expansions\": [\"Android/obb/com.quillhaven.velmoran/" +
                             std::string(OBB_NAME) + "\"]}\n") &&
             write_bytes(apks / "icon.png", fake_png("bundle")) &&
             // Stored: the APKs are zip files already, and the OBB's tracks
             // are compressed audio.
             zip_folder(apks, out / XAPK_NAME, true);
    }
    fs::remove_all(staging, ec);
    if (!ok) {
        fprintf(stderr, "make_sample: cannot write the sample into %s\n", out.c_str());
        return 1;
    }
    printf("%s\n", (xapk ? out / XAPK_NAME : out / OBB_NAME).c_str());
    return 0;
}
