// Inside the platform layer: what both systems' console code shares.
#pragma once

#include <stddef.h>

// Reads one line from stdin as a stream (a pipe, a file, a console that
// hands over bytes) into buf, without its line end ("\n" or "\r\n"). A line
// longer than buf is cut and its rest read away, so that it is no next
// answer. False, with buf empty, at the end of the input or on a stop
// request.
bool read_stream_line(char* buf, size_t cap);
