// A helper program for the command tests. It carries out its arguments as a
// list of actions, in order:
//   out TEXT   writes TEXT to standard output (\n, \0 and \\ are decoded)
//   err TEXT   the same on standard error
//   flood N    writes N bytes 'x' to standard output
//   exit N     ends with status N
//   die        ends by a signal (SIGKILL)
// and ends with status 0 after the last action. It writes with write(2), so
// the order of output and error output is the order of the actions.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

void write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n <= 0) exit(120);
        data += n;
        length -= static_cast<size_t>(n);
    }
}

std::string decode(const char* text) {
    std::string bytes;
    for (const char* p = text; *p; ++p) {
        if (p[0] == '\\' && p[1] != 0) {
            ++p;
            bytes += *p == 'n' ? '\n' : *p == '0' ? '\0' : *p;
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
            raise(SIGKILL);
        } else if (strcmp(action, "out") == 0 || strcmp(action, "err") == 0) {
            std::string bytes = decode(value);
            write_all(action[0] == 'o' ? STDOUT_FILENO : STDERR_FILENO, bytes.data(), bytes.size());
            ++i;
        } else if (strcmp(action, "flood") == 0) {
            std::string chunk(65536, 'x');
            for (long left = atol(value); left > 0; left -= 65536) {
                write_all(STDOUT_FILENO, chunk.data(), left < 65536 ? static_cast<size_t>(left) : 65536);
            }
            ++i;
        } else if (strcmp(action, "exit") == 0) {
            return atoi(value);
        } else {
            return 121;  // an unknown action: the test line is wrong
        }
    }
    return 0;
}
