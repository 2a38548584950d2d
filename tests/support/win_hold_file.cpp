// A Windows program that holds a file open as the game holds its data: for
// reading, sharing reading only, so that no other program can open it for
// writing. It prints "held" once the file is open and keeps it until its
// standard input ends; status 1 when the file cannot be opened.
#include <windows.h>

#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    HANDLE handle = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return 1;
    printf("held\n");
    fflush(stdout);
    while (getchar() != EOF) {
    }
    CloseHandle(handle);
    return 0;
}
