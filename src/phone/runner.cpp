// The command runner: every outside program runs through here, as one
// command line wrapped in one more pair of double quotes for the command
// interpreter. The runner prints nothing and judges no status or text: its
// callers do. It stops the program only for text that cannot stand between
// the quotes of a command line (require_command_safe).
#include <limits.h>
#include <string.h>

#include "driver/driver.h"
#include "phone/phone.h"

// The status of a line that was not run: its wrapped or composed form did
// not fit its buffer (a cut line could run a different command), or the
// pipe of a capture could not be opened.
constexpr int STATUS_NOT_RUN = -1;

int format_command(char (&line)[COMMAND_LINE_CAP], const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int fit = vformat_into_cap(line, sizeof line, fmt, args);
    va_end(args);
    if (!fit) line[0] = 0;
    return fit;
}

// Wraps line for the command interpreter; 0 for an empty line (the form
// format_command leaves of a cut one) or a wrapped form that does not fit.
static int wrap_line(char (&wrapped)[WRAPPED_LINE_CAP], const char* line) {
    return line[0] != 0 && format_into(wrapped, "\"%s\"", line);
}

int run_command(const char* line) {
    char wrapped[WRAPPED_LINE_CAP];
    if (!wrap_line(wrapped, line)) return STATUS_NOT_RUN;
    stop_if_requested();
    const int status = plat_system(wrapped);
    // A program ended by a stop request failed for that reason alone.
    stop_if_requested();
    return status;
}

int run_command_watched(const char* line, void (*tick)(void* context), void* context, unsigned interval_ms) {
    char wrapped[WRAPPED_LINE_CAP];
    if (!wrap_line(wrapped, line)) return STATUS_NOT_RUN;
    return plat_system_watched(wrapped, tick, context, interval_ms);
}

FILE* start_command(const char* line) {
    char wrapped[WRAPPED_LINE_CAP];
    const int fit = wrap_line(wrapped, line);
    stop_if_requested();
    return fit ? plat_popen(wrapped) : nullptr;
}

int capture_command(const char* line, char* buffer, size_t capacity) {
    FILE* pipe = start_command(line);
    // Emptied before the pipe is looked at, so a failed start leaves an
    // empty text too.
    if (capacity > 0) buffer[0] = 0;
    if (!pipe) return STATUS_NOT_RUN;
    if (capacity >= 2) {
        size_t fill = 0;
        do {
            size_t room = capacity - fill;
            if (room > static_cast<size_t>(INT_MAX)) room = INT_MAX;
            if (!fgets(buffer + fill, static_cast<int>(room), pipe)) break;
            // Up to the first NUL: a NUL byte in the output ends the text
            // there and the next line lands on it.
            fill += strlen(buffer + fill);
        } while (fill + 1 < capacity);
    }
    const int status = plat_pclose(pipe);
    stop_if_requested();
    return status;
}

int stream_command(const char* line, void (*on_line)(const char* text, bool whole, void* context), void* context) {
    return read_command(start_command(line), on_line, context);
}

int read_command(FILE* pipe, void (*on_line)(const char* text, bool whole, void* context), void* context) {
    if (!pipe) return STATUS_NOT_RUN;
    // Read to the end, so the program never meets a closed pipe.
    static char text[STREAM_LINE_CAP];
    bool whole = true;
    while (fgets(text, sizeof text, pipe)) {
        size_t length = strlen(text);
        bool ended = length > 0 && text[length - 1] == '\n';
        if (ended) text[--length] = 0;
        if (length > 0 && text[length - 1] == '\r') text[--length] = 0;
        // The pieces of a line longer than the buffer go on as one cut line.
        if (whole) on_line(text, ended, context);
        whole = ended;
    }
    const int status = plat_pclose(pipe);
    stop_if_requested();
    return status;
}

int run_bridge(const char* arguments, char* buffer, size_t capacity) {
    require_command_safe(setup_options.bridge_path);
    char line[COMMAND_LINE_CAP];
    // A cut line is left empty and not run; the callers see an empty text.
    if (!format_command(line, "\"%s\" %s", setup_options.bridge_path, arguments)) {
        if (capacity > 0) buffer[0] = 0;
        return STATUS_NOT_RUN;
    }
    return capture_command(line, buffer, capacity);
}

void require_command_safe(const char* text) {
    if (!plat_command_safe(text)) {
        fatal_stop("cannot pass %s to a command: it holds a double quote or a percent sign", text);
    }
}
