// The POSIX command interpreter: runs the program's command lines without a shell.
#include "platform/platform.h"

// UNFINISHED: lands with the command runner.
int plat_system(const char*) { return -1; }
FILE* plat_popen(const char*) { return nullptr; }
int plat_pclose(FILE*) { return -1; }
