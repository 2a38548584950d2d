// Helpers of the fuzz targets (see fuzz_support.h).
#include "fuzz_support.h"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>

// Empty until fuzz_scratch_dir() has made the directory, which is how that function knows its
// first use.
static std::string scratch_dir;

static void remove_scratch_dir() {
    // With an error code, a failed removal does not throw out of the exit handler, which would end
    // in std::terminate.
    std::error_code ec;
    if (!scratch_dir.empty()) std::filesystem::remove_all(scratch_dir, ec);
}

const std::string& fuzz_scratch_dir() {
    if (scratch_dir.empty()) {
        const char* base = getenv("TMPDIR");
        // mkdtemp overwrites the six X in place, so pattern afterwards holds the real path.
        std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/vmr-fuzz-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) fuzz_fail("cannot make the scratch directory");
        scratch_dir = pattern;
        // abort() skips this handler, so a failed check leaves the directory behind.
        atexit(remove_scratch_dir);
    }
    return scratch_dir;
}

std::string fuzz_scratch(const char* name) { return fuzz_scratch_dir() + "/" + name; }

void fuzz_write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) fuzz_fail("cannot write a scratch file");
    if (size > 0 && fwrite(data, 1, size, file) != size) fuzz_fail("cannot write a scratch file");
    // Buffered bytes may reach the disk only here, so a full disk can first show as a failed
    // close.
    if (fclose(file) != 0) fuzz_fail("cannot write a scratch file");
}

std::string fuzz_read_file(const std::string& path) {
    std::string text;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return text;
    char buf[65536];
    // Appending by count keeps zero bytes and leaves out stale buffer content after a short read.
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, file)) > 0) text.append(buf, got);
    fclose(file);
    return text;
}

void fuzz_fail(const char* what) {
    fprintf(stderr, "\nfuzz check failed: %s\n", what);
    fflush(stderr);
    abort();
}
