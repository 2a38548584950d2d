// The line reader that both systems use for input that is not their
// console's own.
#include "platform/line.h"

#include <stdio.h>
#include <string.h>

#include "platform/platform.h"

bool read_stream_line(char* buf, size_t cap) {
    if (cap == 0) return false;
    buf[0] = 0;
    if (plat_stop_requested() || fgets(buf, static_cast<int>(cap), stdin) == nullptr || plat_stop_requested()) {
        buf[0] = 0;
        return false;
    }
    size_t length = strlen(buf);
    if (length > 0 && buf[length - 1] == '\n') {
        buf[--length] = 0;
    } else {
        int c;
        while ((c = getchar()) != EOF && c != '\n') {
        }
    }
    if (length > 0 && buf[length - 1] == '\r') buf[length - 1] = 0;
    return true;
}
