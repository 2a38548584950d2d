// The wadgen program: writes one game archive from a description file.
//   wadgen OUTPUT [DESCRIPTION]   (the description is read from standard
//                                  input when it is "-" or left out)
#include <stdio.h>
#include <string.h>

#include <string>

#include "wadgen/wadgen.h"

// Reads the whole stream into *text.
static bool read_stream(FILE* stream, std::string* text) {
    char buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, stream)) > 0) text->append(buf, got);
    return ferror(stream) == 0;
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        printf("usage: wadgen OUTPUT [DESCRIPTION]\n%s", wadgen_description_help());
        return 0;
    }
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: wadgen OUTPUT [DESCRIPTION]   (wadgen --help for the format)\n");
        return 2;
    }
    std::string text;
    bool from_stdin = argc == 2 || strcmp(argv[2], "-") == 0;
    FILE* in = from_stdin ? stdin : fopen(argv[2], "rb");
    if (in == nullptr || !read_stream(in, &text)) {
        fprintf(stderr, "wadgen: cannot read %s\n", from_stdin ? "standard input" : argv[2]);
        return 1;
    }
    if (!from_stdin) fclose(in);

    WadgenArchive archive;
    std::string error;
    if (!wadgen_parse_description(text, &archive, &error) || !wadgen_write(archive, argv[1], &error)) {
        fprintf(stderr, "wadgen: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
