// The command runner: every outside program runs through here.
#include "phone/phone.h"

// UNFINISHED: the runner lands with the package stage work.
int run_command(const char*) { return 1; }
int capture_command(const char*, char* buffer, size_t capacity) {
    if (capacity > 0) buffer[0] = 0;
    return 1;
}
void run_bridge(const char*, char* buffer, size_t capacity) {
    if (capacity > 0) buffer[0] = 0;
}
void require_command_safe(const char*) {}
