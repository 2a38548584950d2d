// The line reader that both systems use for input that is not their
// console's own.
#include "platform/line.h"

#include <stdio.h>
#include <string.h>

#include "platform/platform.h"

size_t utf8_chars(const char* text, size_t length) {
    size_t chars = 0;
    for (size_t i = 0; i < length; i++) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) chars++;
    }
    return chars;
}

PlatLineRead read_stream_line(char* buf, size_t cap, size_t* chars) {
    *chars = 0;
    if (cap == 0) return PLAT_LINE_END;
    buf[0] = 0;
    size_t length = 0;
    size_t counted = 0;  // the characters of the line beyond buf
    bool fits = true;
    bool any = false;
    // A carriage return is held back until the next byte shows whether it
    // ends the line (CR LF, or CR at the end of the input) or is part of it.
    bool held_cr = false;
    for (;;) {
        if (plat_stop_requested()) {
            buf[0] = 0;
            return PLAT_LINE_END;
        }
        const int c = getchar();
        if (c == EOF || c == '\n') {
            if (plat_stop_requested() || (c == EOF && !any)) {
                buf[0] = 0;
                return PLAT_LINE_END;
            }
            break;
        }
        any = true;
        if (held_cr) {
            held_cr = false;
            if (fits && length + 1 < cap) {
                buf[length++] = '\r';
            } else {
                fits = false;
                counted++;
            }
        }
        if (c == '\r') {
            held_cr = true;
            continue;
        }
        if (fits && length + 1 < cap) {
            buf[length++] = static_cast<char>(c);
        } else {
            fits = false;
            if ((c & 0xC0) != 0x80) counted++;
        }
    }
    buf[length] = 0;
    if (!fits) {
        *chars = utf8_chars(buf, length) + counted;
        buf[0] = 0;
        return PLAT_LINE_TOO_LONG;
    }
    *chars = utf8_chars(buf, length);
    return PLAT_LINE_READ;
}
