// The one formatter into fixed buffers, shared by both platforms.
#include "platform/platform.h"

int vformat_into_cap(char* buf, size_t cap, const char* fmt, va_list args) {
    if (cap == 0) return 0;
    int length = vsnprintf(buf, cap, fmt, args);
    if (length < 0) {
        buf[0] = 0;
        return 0;
    }
    return static_cast<size_t>(length) < cap;
}

int format_into_cap(char* buf, size_t cap, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int fit = vformat_into_cap(buf, cap, fmt, args);
    va_end(args);
    return fit;
}
