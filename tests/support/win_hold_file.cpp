// A Windows program that holds a file open as the game holds its data: for
// reading, sharing reading only, so that no other program can open it for
// writing. It prints "held" once the file is open and keeps it until its
// standard input ends; status 1 when the file cannot be opened.
#include <windows.h>

#include <stdio.h>
#include <string.h>

// With a second argument "all" it shares everything instead, as a virus
// scan, the indexer or a preview pane reads a file.
int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 3 && strcmp(argv[2], "all") == 0)) return 2;
    const DWORD share = argc == 3 ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : FILE_SHARE_READ;
    HANDLE handle = CreateFileA(argv[1], GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return 1;
    printf("held\n");
    fflush(stdout);
    while (getchar() != EOF) {
    }
    CloseHandle(handle);
    return 0;
}
