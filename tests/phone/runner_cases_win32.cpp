// cmd.exe's rows of the capture table: its complaint about a program it
// cannot find, and the expansion of %SystemRoot%.
#include "runner_cases.h"

std::vector<CaptureCase> interpreter_cases(const std::string& tool) {
    return {
        // Windows says "'vmr-no-such-program' is not recognized as an internal
        // or external command," and "operable program or batch file." on two
        // lines; Wine's cmd.exe words it otherwise ("Can't recognize ...").
        // Both name the program and end with status 9009; the program relies
        // only on the nonzero status.
        {"vmr-no-such-program --help 2>&1", 256, "vmr-no-such-program", kNonzero, true},
        {R"("Z:\no\such dir\vmr tool" x 2>&1)", 256, R"(Z:\no\such dir\vmr tool)", kNonzero, true},
        // %SystemRoot% becomes the Windows directory, even inside quotes: the
        // way the program names the system's own tools.
        {tool + R"( out "a\nversionName=1\n" | "%SystemRoot%\System32\findstr.exe" versionName)", 64,
         "versionName=1\n", 0},
        // & ends one command and starts the next.
        {tool + " out A & " + tool + " out B", 64, "AB", 0},
    };
}
