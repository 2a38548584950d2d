// A Windows stand-in for a tool that Wine lacks (tar.exe, curl.exe, adb.exe):
// it runs the real Linux tool on the same arguments and ends with that tool's
// real exit status. Wine can start a Linux program from a Windows process,
// but never returns its exit status (the caller always sees 0) and gives no
// process handle to wait on; so the Linux tool runs inside a small shell
// script that writes its status into a file, and this program waits for that
// file. The tool's standard output and error are collected in files too and
// copied to this program's own, so that the caller's redirections ("2>nul")
// apply to them as they would to the real Windows tool.
//
// Built once per tool with RELAY_TOOL (the Linux program) and
// RELAY_PATH_OPTIONS (the options whose next argument is a path, space
// separated); such a path is turned from a Windows path into a Linux path.
// RELAY_LAST_PATH_AFTER names verbs (the first argument, space separated)
// whose last argument is a local path, as in "adb pull REMOTE LOCAL"; that
// argument is turned into a Linux path too.
// Under Wine only: it calls Wine's wine_get_unix_file_name. It carries the
// program's UTF-8 manifest (wine.cmake), so its arguments and the ANSI calls
// below are UTF-8, as the Linux tool takes them.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#ifndef RELAY_TOOL
#error "RELAY_TOOL must name the Linux program"
#endif
#ifndef RELAY_PATH_OPTIONS
#define RELAY_PATH_OPTIONS ""
#endif
#ifndef RELAY_LAST_PATH_AFTER
#define RELAY_LAST_PATH_AFTER ""
#endif
// RELAY_LOG_VARIABLE, when not empty, names an environment variable: when it
// is set, each run appends its arguments as one line to the file it names,
// as the native build's counting wrapper of the archive tool does.
#ifndef RELAY_LOG_VARIABLE
#define RELAY_LOG_VARIABLE ""
#endif

// How long the Linux tool may run before the relay gives up with status 1.
static const DWORD RELAY_TIMEOUT_MS = 15 * 60 * 1000;

typedef char*(CDECL* UnixNameFunction)(const WCHAR*);

// The Linux path of a Windows path (relative ones against the current
// directory), or "" when Wine cannot convert it.
static std::string unix_path(const std::string& windows_path) {
    static UnixNameFunction to_unix = reinterpret_cast<UnixNameFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (!to_unix) return "";
    // The wide calls: Wine's GetFullPathNameA fails for a full path longer
    // than MAX_PATH, which a relative path below a long destination reaches.
    WCHAR given[MAX_PATH * 4];
    if (!MultiByteToWideChar(CP_ACP, 0, windows_path.c_str(), -1, given, MAX_PATH * 4)) return "";
    WCHAR wide[MAX_PATH * 4];
    DWORD n = GetFullPathNameW(given, MAX_PATH * 4, wide, nullptr);
    if (n == 0 || n >= MAX_PATH * 4) return "";
    char* converted = to_unix(wide);
    if (!converted) return "";
    std::string result = converted;
    HeapFree(GetProcessHeap(), 0, converted);
    return result;
}

// text as one single-quoted word of the POSIX shell.
static std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// True when word is one of the space separated names of list.
static bool listed(const char* list, const std::string& word) {
    std::istringstream names(list);
    std::string name;
    while (names >> name) {
        if (name == word) return true;
    }
    return false;
}

static bool read_whole(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Copies a collected output file to one of this program's standard handles.
static void copy_to(const std::string& path, DWORD which) {
    std::string text;
    if (!read_whole(path, &text) || text.empty()) return;
    HANDLE handle = GetStdHandle(which);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;
    DWORD written = 0;
    WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int main(int argc, char** argv) {
    // A private scratch folder for the script, the outputs and the status.
    char temp[MAX_PATH];
    DWORD n = GetTempPathA(sizeof temp, temp);
    if (n == 0 || n >= sizeof temp) return 1;
    std::string scratch = std::string(temp) + "vmr-relay-" + std::to_string(GetCurrentProcessId()) + "-" +
                          std::to_string(GetTickCount64());
    if (!CreateDirectoryA(scratch.c_str(), nullptr)) return 1;
    std::string unix_scratch = unix_path(scratch);
    std::string unix_cwd = unix_path(".");
    if (unix_scratch.empty() || unix_cwd.empty()) {
        fprintf(stderr, "relay: Wine cannot convert the paths\n");
        return 1;
    }

    std::string command = shell_quote(RELAY_TOOL);
    std::string logged;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        bool local_last = i == argc - 1 && i > 2 && listed(RELAY_LAST_PATH_AFTER, argv[1]);
        if ((i > 1 && listed(RELAY_PATH_OPTIONS, argv[i - 1])) || local_last) {
            std::string converted = unix_path(argument);
            if (converted.empty()) {
                fprintf(stderr, "relay: cannot convert %s\n", argument.c_str());
                return 1;
            }
            argument = converted;
        }
        command += " " + shell_quote(argument);
        logged += (i > 1 ? " " : "") + argument;
    }
    std::string log_line;
    if (RELAY_LOG_VARIABLE[0] != 0) {
        const std::string variable = "\"$" RELAY_LOG_VARIABLE "\"";
        log_line = "if [ -n " + variable + " ]; then printf '%s\\n' " + shell_quote(logged) + " >>" + variable +
                   "; fi\n";
    }

    const std::string out = unix_scratch + "/out";
    const std::string err = unix_scratch + "/err";
    const std::string status = unix_scratch + "/status";
    std::string script = "cd " + shell_quote(unix_cwd) + " || exit 1\n" + log_line + command + " >" + shell_quote(out) +
                         " 2>" + shell_quote(err) + " </dev/null\n" + "echo $? >" + shell_quote(status + ".part") +
                         "\nmv " + shell_quote(status + ".part") + " " + shell_quote(status) + "\n";
    {
        std::ofstream file(scratch + "\\run.sh", std::ios::binary);
        file << script;
        if (!file) return 1;
    }

    // Wine starts the Linux shell and returns no usable process handle.
    std::string line = "Z:\\bin\\sh \"" + unix_scratch + "/run.sh\"";
    std::vector<char> line_buffer(line.begin(), line.end());
    line_buffer.push_back(0);
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessA(nullptr, line_buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        fprintf(stderr, "relay: cannot start /bin/sh\n");
        return 1;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    const std::string status_file = scratch + "\\status";
    ULONGLONG start = GetTickCount64();
    while (GetFileAttributesA(status_file.c_str()) == INVALID_FILE_ATTRIBUTES) {
        if (GetTickCount64() - start > RELAY_TIMEOUT_MS) {
            fprintf(stderr, "relay: %s did not finish\n", RELAY_TOOL);
            return 1;
        }
        Sleep(2);
    }

    std::string status_text;
    read_whole(status_file, &status_text);
    copy_to(scratch + "\\out", STD_OUTPUT_HANDLE);
    copy_to(scratch + "\\err", STD_ERROR_HANDLE);
    for (const char* name : {"\\run.sh", "\\out", "\\err", "\\status"}) DeleteFileA((scratch + name).c_str());
    RemoveDirectoryA(scratch.c_str());
    return status_text.empty() ? 1 : atoi(status_text.c_str());
}
