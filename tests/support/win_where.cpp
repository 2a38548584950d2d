// A Windows stand-in for the system's where command, which Wine 8 has only
// as a stub (it prints nothing and ends with status 0). Like the real one it
// takes file name patterns and looks for each in the current directory and
// then in every directory of PATH, in order; it prints the full path of
// every matching file, one per line, and ends with status 0 when something
// was found, 1 when nothing was (with the real command's note on standard
// error). Options of the real command are not supported.
#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

// The directories searched: the current one, then those of PATH.
static std::vector<std::string> search_dirs() {
    std::vector<std::string> dirs(1, ".");
    char path[32768];
    DWORD n = GetEnvironmentVariableA("PATH", path, sizeof path);
    if (n == 0 || n >= sizeof path) return dirs;
    std::string list(path, n);
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
        if (!dir.empty()) dirs.push_back(dir);
        start = end + 1;
    }
    return dirs;
}

// Prints every file in dir that matches pattern; true when one did.
static bool print_matches(const std::string& dir, const std::string& pattern) {
    char full[MAX_PATH * 4];
    DWORD n = GetFullPathNameA(dir.c_str(), sizeof full, full, nullptr);
    if (n == 0 || n >= sizeof full) return false;
    std::string base = full;
    if (base.back() != '\\') base += '\\';
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((base + pattern).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    do {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        printf("%s%s\n", base.c_str(), data.cFileName);
        found = true;
    } while (FindNextFileA(find, &data));
    FindClose(find);
    return found;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "ERROR: A pattern must be given.\n");
        return 2;
    }
    bool found = false;
    std::vector<std::string> dirs = search_dirs();
    for (int i = 1; i < argc; ++i) {
        for (const std::string& dir : dirs) found = print_matches(dir, argv[i]) || found;
    }
    if (!found) fprintf(stderr, "INFO: Could not find files for the given pattern(s).\n");
    return found ? 0 : 1;
}
