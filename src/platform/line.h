// Inside the platform layer: what both systems' console code shares.
#pragma once

#include <stddef.h>

#include "platform/platform.h"

// The characters of the first length bytes of a UTF-8 text (its lead
// bytes).
size_t utf8_chars(const char* text, size_t length);
// Reads one line from stdin as a stream (a pipe, a file, a console that
// hands over bytes), as plat_read_line does: its line end ("\n", "\r\n", or
// a "\r" at the end of the input) is no part of it.
PlatLineRead read_stream_line(char* buf, size_t cap, size_t* chars);
