// The rows of the runner's capture table that the two command interpreters
// answer differently by design (cmd.exe on Windows, the program's own POSIX
// interpreter elsewhere); each build links the file of its platform.
#pragma once

#include <limits.h>
#include <stddef.h>

#include <string>
#include <vector>

// Expected statuses besides exact ones.
constexpr int kAnyStatus = INT_MIN;
constexpr int kNonzero = INT_MIN + 1;

// One capture: the line, the capacity, the expected text (exact, or only a
// part of it when contains is set) and the expected status.
struct CaptureCase {
    std::string line;
    size_t capacity;
    std::string text;
    int status;
    bool contains = false;
};

// The platform's rows; tool is the quoted path of the helper program.
std::vector<CaptureCase> interpreter_cases(const std::string& tool);
