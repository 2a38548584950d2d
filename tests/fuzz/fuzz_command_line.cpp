// Fuzz target: the POSIX command interpreter's parser on arbitrary text.
// Every word of a parsed line must stand NUL-terminated inside the parser's
// text, and the parse must survive a round trip: each word put between
// double quotes, the redirections and the pipe written out again, the whole
// wrapped in one more pair of quotes as the runner does, parses back to the
// same commands with the same words.
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "platform/command_posix.h"

namespace {

// Parsed lines are large; static, as in the interpreter itself.
ParsedLine first, second;

// The word, after checking that it lies inside the text.
std::string word_of(const ParsedLine& parsed, int command, int index) {
    const uint16_t at = parsed.commands[command].arg_at[index];
    FUZZ_CHECK(at < sizeof parsed.text, "a word starts outside the text");
    const void* end = memchr(parsed.text + at, 0, sizeof parsed.text - at);
    FUZZ_CHECK(end != nullptr, "a word runs past the end of the text");
    return std::string(parsed.text + at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A command line is a C string: it ends at the first NUL.
    const std::string line(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    const CmdParse result = parse_command_line(line.c_str(), &first);
    if (line.size() > CMD_LINE_MAX) FUZZ_CHECK(result == CMD_PARSE_TOO_LONG, "an overlong line was taken");
    if (result != CMD_PARSE_OK) return 0;
    FUZZ_CHECK(first.command_count >= 0 && first.command_count <= 2, "command count");

    std::string again;
    for (int c = 0; c < first.command_count; c++) {
        const ParsedCommand& command = first.commands[c];
        FUZZ_CHECK(command.argc >= 1 && command.argc <= CMD_ARG_MAX, "a command without words");
        if (c == 1) again += " |";
        for (int i = 0; i < command.argc; i++) {
            const std::string word = word_of(first, c, i);
            FUZZ_CHECK(word.find('"') == std::string::npos, "a word holds a double quote");
            again += " \"" + word + "\"";
        }
        if (command.stderr_mode == CMD_STDERR_NULL) again += " 2>nul";
        if (command.stderr_mode == CMD_STDERR_TO_STDOUT) again += " 2>&1";
    }
    again = "\"" + again + "\"";
    if (again.size() > CMD_LINE_MAX) return 0;

    FUZZ_CHECK(parse_command_line(again.c_str(), &second) == CMD_PARSE_OK, "the quoted form does not parse");
    FUZZ_CHECK(second.command_count == first.command_count, "the quoted form has another command count");
    for (int c = 0; c < first.command_count; c++) {
        FUZZ_CHECK(second.commands[c].argc == first.commands[c].argc, "the quoted form has another word count");
        FUZZ_CHECK(second.commands[c].stderr_mode == first.commands[c].stderr_mode,
                   "the quoted form has another redirection");
        for (int i = 0; i < first.commands[c].argc; i++) {
            FUZZ_CHECK(word_of(second, c, i) == word_of(first, c, i), "the quoted form has another word");
        }
    }
    return 0;
}
