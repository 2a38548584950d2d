// Helpers of the fuzz targets: a scratch directory of the process's own for
// the files a target writes, and the check that reports a broken property.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// A fresh directory, made on first use and removed when the process exits.
const std::string& fuzz_scratch_dir();
// The path of name inside the scratch directory.
std::string fuzz_scratch(const char* name);

// Writes size bytes to path, replacing it; aborts when it cannot.
void fuzz_write_file(const std::string& path, const uint8_t* data, size_t size);
// The whole content of path, or an empty text when it cannot be read.
std::string fuzz_read_file(const std::string& path);

// Prints the broken property and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fuzz_fail(const char* what);
#define FUZZ_CHECK(condition, what)        \
    do {                                   \
        if (!(condition)) fuzz_fail(what); \
    } while (0)
