// A Windows test program that starts another program the way File Explorer
// does: in a console of its own (CREATE_NEW_CONSOLE), which no command
// interpreter shares. The started program gets this program's standard
// handles, so a test still sees its output and feeds its input, and this
// program ends with its exit status.
// Usage: new_console PROGRAM.exe ARGS...   (the rest of the command line is
// handed on as it stands)
#include <windows.h>

#include <stdio.h>

// The command line after this program's own name.
static wchar_t* rest_of_command_line() {
    wchar_t* line = GetCommandLineW();
    if (*line == L'"') {
        line++;
        while (*line && *line != L'"') line++;
        if (*line) line++;
    } else {
        while (*line && *line != L' ' && *line != L'\t') line++;
    }
    while (*line == L' ' || *line == L'\t') line++;
    return line;
}

int main() {
    wchar_t* command = rest_of_command_line();
    if (*command == 0) {
        fprintf(stderr, "usage: new_console PROGRAM.exe ARGS...\n");
        return 2;
    }
    HANDLE handles[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                        GetStdHandle(STD_ERROR_HANDLE)};
    for (HANDLE handle : handles) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = handles[0];
    startup.hStdOutput = handles[1];
    startup.hStdError = handles[2];
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr, nullptr, &startup,
                        &process)) {
        fprintf(stderr, "new_console: cannot start the program (error %lu)\n", GetLastError());
        return 2;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}
