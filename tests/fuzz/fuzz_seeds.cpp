// Writes the seed corpora of the fuzz targets into OUTPUT/<kind>/: game
// archives from the wadgen fixture writer (archive, radio), the program's own
// command lines (command_line) and the bridge tool's answers (phone_text).
//   fuzz_seeds OUTPUT
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "wadgen/wadgen.h"

namespace fs = std::filesystem;

namespace {

bool write_seed(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return static_cast<bool>(out);
}

// Writes each text as a seed of its own, dir/seed0, dir/seed1, ...
template <size_t N>
bool write_seeds(const fs::path& dir, const char* const (&texts)[N]) {
    bool ok = true;
    for (size_t i = 0; i < N; i++) ok = write_seed(dir / ("seed" + std::to_string(i)), texts[i]) && ok;
    return ok;
}

// The bytes of the archive, as wadgen writes them.
bool archive_bytes(const WadgenArchive& wad, const fs::path& scratch, std::string* bytes) {
    std::string error;
    if (!wadgen_write(wad, scratch.string().c_str(), &error)) {
        fprintf(stderr, "fuzz_seeds: %s\n", error.c_str());
        return false;
    }
    std::ifstream in(scratch, std::ios::binary);
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    fs::remove(scratch);
    return true;
}

// A main data pack that holds the ids given.
WadgenArchive main_pack(const std::vector<uint32_t>& ids) {
    WadgenArchive wad = wadgen_archive(3);
    for (uint32_t id : ids) wadgen_add_entry(&wad, id, {0x10, 0x20, 0x30});
    wad.block = {1, 2, 3, 4};
    return wad;
}

// An OBB with one entry for each test of the selection.
WadgenArchive selection_obb() {
    WadgenArchive wad = wadgen_archive(2);
    wadgen_add_entry(&wad, 1, {0xFF, 0xFB, 0x90, 0x00, 5, 6});  // in the main pack
    wadgen_add_entry(&wad, 3, {0xFF, 0xFB, 0x90, 0x44, 7, 8, 9});
    wadgen_add_entry(&wad, 4, {'I', 'D', '3', 4, 0, 0, 1});
    wadgen_add_entry(&wad, 5, {'R', 'I', 'F', 'F'});  // not MP3
    wadgen_add_entry(&wad, 6, {0xFF, 0xF3, 1, 2})->second_size = 9;
    wadgen_add_entry(&wad, 7, {0xFF, 0xF2, 1, 2})->tail_word = 1;
    wadgen_add_entry(&wad, 9, {0xFF, 0xFB});  // two bytes only
    WadgenEntry* beyond = wadgen_add_entry(&wad, 10, {});  // data past the end of the file
    beyond->stored_size = beyond->second_size = 4;
    beyond->data_offset = 1u << 20;
    wadgen_resolve(&wad);
    // One track at an odd offset, after the others, so that the copy flips
    // its scrambling.
    WadgenEntry* odd = wadgen_add_entry(&wad, 8, {0xFF, 0xFB, 0x11, 0x22, 0x33});
    odd->data_offset = wad.data_start + 64 + 1;
    wad.block = {0xB0, 0xB1};
    return wad;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_seeds OUTPUT\n");
        return 2;
    }
    const fs::path out = argv[1];
    const fs::path scratch = out / "scratch.wad";
    for (const char* kind : {"archive", "radio", "command_line", "phone_text", "unpack_checks"}) fs::create_directories(out / kind);
    bool ok = true;

    // Archives for the reader.
    std::vector<WadgenArchive> archives;
    archives.push_back(main_pack({1, 2}));
    archives.push_back(selection_obb());
    WadgenArchive bare = wadgen_archive(1);
    wadgen_add_entry(&bare, 1, {});
    bare.file_size = static_cast<int64_t>(wadgen_header_area_end(bare));  // ends after its block size
    archives.push_back(bare);
    WadgenArchive many = wadgen_archive(40);
    for (uint32_t id = 0; id < 60; id++) wadgen_add_entry(&many, id * 7919u, {static_cast<uint8_t>(id)});
    archives.push_back(many);
    for (size_t i = 0; i < archives.size(); i++) {
        std::string bytes;
        ok = archive_bytes(archives[i], scratch, &bytes) &&
             write_seed(out / "archive" / ("seed" + std::to_string(i)), bytes) && ok;
    }

    // Radio inputs: the main pack's length, the main pack, the OBB.
    struct Pair {
        WadgenArchive main_pack, obb;
    };
    std::vector<Pair> pairs;
    pairs.push_back({main_pack({1, 2}), selection_obb()});
    pairs.push_back({main_pack({1, 3, 4, 8, 9}), selection_obb()});  // nothing missing
    WadgenArchive exact = selection_obb();
    // With one item, one record and a block of 1980 bytes the header area
    // ends exactly at 4096.
    exact.table.resize(8);
    exact.entries.resize(2);
    exact.block.assign(1980, 0x5C);
    exact.data_start = WADGEN_AUTO;
    for (WadgenEntry& entry : exact.entries) entry.data_offset = WADGEN_AUTO;
    pairs.push_back({main_pack({1}), exact});
    for (size_t i = 0; i < pairs.size(); i++) {
        std::string main_bytes, obb_bytes;
        if (!archive_bytes(pairs[i].main_pack, scratch, &main_bytes) ||
            !archive_bytes(pairs[i].obb, scratch, &obb_bytes)) {
            ok = false;
            continue;
        }
        const uint32_t length = static_cast<uint32_t>(main_bytes.size());
        std::string input(reinterpret_cast<const char*>(&length), 4);
        ok = write_seed(out / "radio" / ("seed" + std::to_string(i)), input + main_bytes + obb_bytes) && ok;
    }

    // The program's command lines in their wrapped form, and a few odd ones.
    const char* lines[] = {
        ("\"\"/opt/platform-tools/adb\" pull \"/data/app/~~a==/com.quillhaven.velmoran-b==/base.apk\" "
         "\"/home/player/Velmoran/.setup-temp/apk/base.apk\"\""),
        "\"/usr/bin/bsdtar -xf \"/home/p/apks/base.apk\" -C \"/home/p/dest/.setup-temp/unpacked\" assets 2>nul\"",
        ("\"/usr/bin/bsdtar -xf \"/a/split.apk\" -C \"/d/unpacked\" lib/arm64-v8a/libGame.so "
         "lib/arm64-v8a/libopenal.so lib/arm64-v8a/libVendor_mpg123.so 2>nul\""),
        "\"/usr/bin/bsdtar -xf \"/a/b.apk\" -C \"/d/u\" \"res/mipmap-*/ic_launcher.png\" 2>nul\"",
        ("\"/usr/bin/curl -L --fail -o \"/d/.setup-temp/platform-tools.zip\" "
         "https://host/android/repository/platform-tools-latest-linux.zip\""),
        "\"which -a adb 2>nul\"",
        "\"\"/x/adb\" shell dumpsys package com.quillhaven.velmoran | grep -F versionName\"",
        "\"\"/x/adb\" get-state 2>&1\"",
        "\"\"/x/adb\" shell ls /sdcard/Android/obb/com.quillhaven.velmoran/ 2>&1\"",
        "a\t\"b c\"\"\" 2> NUL|d 2>&1",
        "\"\" \"\"",
    };
    ok = write_seeds(out / "command_line", lines) && ok;

    // Answers of the bridge tool.
    const char* answers[] = {
        "device\n",
        "unauthorized\n",
        "error: device unauthorized.\r\nThis adb server's $ADB_VENDOR_KEYS is not set\r\n",
        "error: no devices/emulators found\n",
        ("package:/data/app/~~Xy==/com.quillhaven.velmoran-Zw==/base.apk\r\n"
         "package:/data/app/~~Xy==/com.quillhaven.velmoran-Zw==/split_config.arm64_v8a.apk\r\n"),
        "  versionName=2.4.1\n",
        "WARNING: linker: package:/data/app/base.apk\npackage:split.apk\n\n",
        "main.1204.com.quillhaven.velmoran.obb\npatch.1204.com.quillhaven.velmoran.obb\n",
        "ls: /sdcard/Android/obb/com.quillhaven.velmoran/: No such file or directory\n",
        "main.\"1\".obb\nmain.50%.obb\nmain.a\\b.obb\nmain.c:d.obb\nmain.obb\n",
        "package:/x/\"quoted\".apk\npackage:/x/%TEMP%.apk\npackage:/x/..\npackage:/x/\n",
        "error: more than one device/emulator\n",
        ("adb server version (40) doesn't match this client (41); killing...\n* failed to start daemon\n"
         "error: cannot connect to daemon\n"),
        "error: insufficient permissions for device: user in plugdev group; are your udev rules wrong?\n",
        "209715200\n",
        "-rw-rw---- 1 u0_a123 ext_data_rw 209715200 2023-11-14 22:13 /sdcard/x.obb\n",
        ("main.1039.com.quillhaven.velmoran.obb\nmain.1046.com.quillhaven.velmoran.obb\n"
         "main.0001046.com.quillhaven.velmoran.obb\nmain.x.obb\n"),
    };
    ok = write_seeds(out / "phone_text", answers) && ok;

    // A small zip file (one stored member, assets/a) and lines of the
    // archive tool's verbose listing.
    const std::string zip(
        "\x50\x4b\x03\x04\x14\x00\x00\x00\x00\x00\x7b\x27\x95\x5d\x83\x16\xdc\x8c\x01\x00\x00\x00\x01\x00"
        "\x00\x00\x08\x00\x00\x00\x61\x73\x73\x65\x74\x73\x2f\x61\x78\x50\x4b\x01\x02\x14\x03\x14\x00\x00"
        "\x00\x00\x00\x7b\x27\x95\x5d\x83\x16\xdc\x8c\x01\x00\x00\x00\x01\x00\x00\x00\x08\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x80\x01\x00\x00\x00\x00\x61\x73\x73\x65\x74\x73\x2f\x61\x50\x4b\x05"
        "\x06\x00\x00\x00\x00\x01\x00\x01\x00\x36\x00\x00\x00\x27\x00\x00\x00\x00\x00",
        115);
    ok = write_seed(out / "unpack_checks" / "seed0", zip) && ok;
    ok = write_seed(out / "unpack_checks" / "seed1",
                    "-rw-r--r--  0 0      0        3000 Jan  1  1980 assets/data_main.wad\n"
                    "drwxr-xr-x  0 0      0           0 Dec 21 04:13 assets/sub dir\\\\x/\n"
                    "lrwxrwxrwx  0 0      0           0 Jan  1  1970 assets/l -> /etc\n"
                    "crw-rw-rw-  0 0      0         1,3 Jan  1  1970 assets/\\320\\237dev\n") &&
         ok;
    return ok ? 0 : 1;
}
