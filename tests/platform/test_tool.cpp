// A helper program for the command tests. It carries out its arguments as a
// list of actions, in order:
//   out TEXT   writes TEXT to standard output (\n, \r, \0 and \\ are decoded)
//   err TEXT   the same on standard error
//   flood N    writes N bytes 'x' to standard output
//   touch PATH creates the file PATH (or empties it)
//   exit N     ends with status N
//   die        ends by the signal TOOL_DIE_SIGNAL (set by the build: SIGKILL
//              on POSIX; SIGABRT on Windows, which has no SIGKILL)
// and ends with status 0 after the last action. Each write is flushed at
// once, so the order of output and error output is the order of the
// actions. On Windows the standard streams are in text mode, so a line feed
// goes out as CR LF, as from any console program there.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

void write_all(FILE* stream, const char* data, size_t length) {
    if (fwrite(data, 1, length, stream) != length || fflush(stream) != 0) exit(120);
}

std::string decode(const char* text) {
    std::string bytes;
    for (const char* p = text; *p; ++p) {
        if (p[0] == '\\' && p[1] != 0) {
            ++p;
            bytes += *p == 'n' ? '\n' : *p == 'r' ? '\r' : *p == '0' ? '\0' : *p;
        } else {
            bytes += *p;
        }
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* action = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (strcmp(action, "die") == 0) {
            raise(TOOL_DIE_SIGNAL);
        } else if (strcmp(action, "out") == 0 || strcmp(action, "err") == 0) {
            std::string bytes = decode(value);
            write_all(action[0] == 'o' ? stdout : stderr, bytes.data(), bytes.size());
            ++i;
        } else if (strcmp(action, "flood") == 0) {
            std::string chunk(65536, 'x');
            for (long left = atol(value); left > 0; left -= 65536) {
                write_all(stdout, chunk.data(), left < 65536 ? static_cast<size_t>(left) : 65536);
            }
            ++i;
        } else if (strcmp(action, "touch") == 0) {
            FILE* file = fopen(value, "wb");
            if (!file || fclose(file) != 0) return 122;
            ++i;
        } else if (strcmp(action, "exit") == 0) {
            return atoi(value);
        } else {
            return 121;  // an unknown action: the test line is wrong
        }
    }
    return 0;
}
