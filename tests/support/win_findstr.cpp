// A Windows stand-in for the system's findstr command, which Wine 8 has only
// as a stub (it prints nothing and ends with status 0). It does what the
// program asks of findstr: "findstr WORDS [FILE...]" passes on every line of
// the files (or of standard input) that contains one of the space-separated
// WORDS, case-sensitive and literally, and ends with status 0 when a line
// matched, 1 when none did. Options of the real command ("/I", "/R", ...)
// are not supported and end it with status 2.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

// Copies the matching lines of in to standard output; true when one matched.
static bool filter(FILE* in, const std::vector<std::string>& words) {
    bool matched = false;
    std::string line;
    int c;
    do {
        c = fgetc(in);
        if (c != EOF) line += static_cast<char>(c);
        if ((c == '\n' || c == EOF) && !line.empty()) {
            for (const std::string& word : words) {
                if (line.find(word) == std::string::npos) continue;
                // The real command ends a last line without a line end with one.
                if (line.back() != '\n') line += "\r\n";
                fwrite(line.data(), 1, line.size(), stdout);
                matched = true;
                break;
            }
            line.clear();
        }
    } while (c != EOF);
    return matched;
}

int main(int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '/') {
        fprintf(stderr, "FINDSTR: this stand-in takes only search words and files\n");
        return 2;
    }
    std::vector<std::string> words;
    std::istringstream list(argv[1]);
    for (std::string word; list >> word;) words.push_back(word);
    // Lines pass through byte for byte, their CR LF ends included.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    bool matched = false;
    if (argc == 2) {
        matched = filter(stdin, words);
    } else {
        for (int i = 2; i < argc; ++i) {
            FILE* file = fopen(argv[i], "rb");
            if (!file) {
                fprintf(stderr, "FINDSTR: Cannot open %s\n", argv[i]);
                continue;
            }
            matched = filter(file, words) || matched;
            fclose(file);
        }
    }
    return matched ? 0 : 1;
}
