// The POSIX interpreter's rows of the capture table: its complaint about a
// program it cannot find (the wording of cmd.exe, on one line), and the
// shell characters, backslashes and percent signs it passes on unchanged.
#include "runner_cases.h"

namespace {
const std::string kComplaintTail = "' is not recognized as an internal or external command, "
                                   "operable program or batch file.\n";
}  // namespace

std::vector<CaptureCase> interpreter_cases(const std::string& tool) {
    (void)tool;
    return {
        {"/usr/bin/true", 64, "", 0},
        {"vmr-no-such-program --help 2>&1", 256, "'vmr-no-such-program" + kComplaintTail, kNonzero},
        {R"("/no/such dir/vmr tool" x 2>&1)", 256, "'/no/such dir/vmr tool" + kComplaintTail, kNonzero},
        // Shell characters and backslashes reach the program as they stand.
        {R"(/usr/bin/printf "[%s]\n" $HOME ; * a\b "x y" & `id` $(id) %PATH% ~ "a;b" \\srv\share)", 256,
         "[$HOME]\n[;]\n[*]\n[a\\b]\n[x y]\n[&]\n[`id`]\n[$(id)]\n[%PATH%]\n[~]\n[a;b]\n[\\\\srv\\share]\n", 0},
        {R"("/usr/bin/printf" "[%s]" "")", 64, "[]", 0},
    };
}
