// The POSIX command interpreter: how lines are parsed, and what the programs
// it starts give back (statuses, error output, the search path, pipes); and
// the layer's interruptible calls, carried through a stream of signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/command_posix.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

using Words = std::vector<std::vector<std::string>>;

struct ParseCase {
    std::string line;
    CmdParse result;
    Words words;                    // per command, when the line is accepted
    std::vector<CmdStderr> modes;   // per command
};

Words parsed_words(const ParsedLine& parsed) {
    Words words(parsed.command_count);
    for (int c = 0; c < parsed.command_count; ++c) {
        for (int i = 0; i < parsed.commands[c].argc; ++i) words[c].push_back(parsed_word(&parsed, c, i));
    }
    return words;
}

TEST(ParseCommandLine, Table) {
    const CmdStderr I = CMD_STDERR_INHERIT, N = CMD_STDERR_NULL, J = CMD_STDERR_TO_STDOUT;
    std::string many_words;  // 2048 one-letter words in 4095 characters
    for (int i = 0; i < 2048; ++i) many_words += i ? " a" : "a";
    const ParseCase cases[] = {
        // Wrapped lines of the stages: the outer pair goes, the rest stays.
        {R"(""/usr/bin/bsdtar" -xf "/a b/x.apk" -C "/u" "assets/*" "lib/arm64-v8a/libGame.so"")",
         CMD_PARSE_OK,
         {{"/usr/bin/bsdtar", "-xf", "/a b/x.apk", "-C", "/u", "assets/*", "lib/arm64-v8a/libGame.so"}},
         {I}},
        {R"("which -a adb 2>nul")", CMD_PARSE_OK, {{"which", "-a", "adb"}}, {N}},
        {R"(""/p/adb" get-state 2>&1")", CMD_PARSE_OK, {{"/p/adb", "get-state"}}, {J}},
        {R"(""/p/adb" shell dumpsys package com.x | grep -F versionName")", CMD_PARSE_OK,
         {{"/p/adb", "shell", "dumpsys", "package", "com.x"}, {"grep", "-F", "versionName"}}, {I, I}},
        // Without a leading quote nothing is stripped.
        {R"(a|b)", CMD_PARSE_OK, {{"a"}, {"b"}}, {I, I}},
        {R"(a"b c"d "" e)", CMD_PARSE_OK, {{"ab cd", "", "e"}}, {I}},
        {"a\tb  ", CMD_PARSE_OK, {{"a", "b"}}, {I}},
        // A leading quote goes with the last quote of the line, wherever it is.
        {R"("a" b)", CMD_PARSE_OK, {{"a", "b"}}, {I}},
        {R"("abc)", CMD_PARSE_OK, {{"abc"}}, {I}},
        // Shell characters and backslashes are ordinary characters.
        {R"-("x $HOME ; & * ` a\b \\srv\share %PATH% ^ ( ) @ ~ $(id)")-", CMD_PARSE_OK,
         {{"x", "$HOME", ";", "&", "*", "`", R"(a\b)", R"(\\srv\share)", "%PATH%", "^", "(", ")", "@", "~",
           "$(id)"}},
         {I}},
        // Quoted syntax is an argument; the last redirection of a command wins.
        {R"(x "|" "2>nul" 2>NUL)", CMD_PARSE_OK, {{"x", "|", "2>nul"}}, {N}},
        {R"(x 2> nul 2>&1)", CMD_PARSE_OK, {{"x"}}, {J}},
        {R"(x 2>&1 2>nul|y 2>&1)", CMD_PARSE_OK, {{"x"}, {"y"}}, {N, J}},
        {R"(a "b c)", CMD_PARSE_OK, {{"a", "b c"}}, {I}},
        {R"(x a2)", CMD_PARSE_OK, {{"x", "a2"}}, {I}},
        // Lines without a program.
        {"", CMD_PARSE_OK, {}, {}},
        {R"("")", CMD_PARSE_OK, {}, {}},
        {R"(" 2>nul ")", CMD_PARSE_OK, {}, {}},
        // Refused: what this interpreter does not carry out.
        {R"(a | b | c)", CMD_PARSE_SYNTAX, {}, {}},
        {R"(| b)", CMD_PARSE_SYNTAX, {}, {}},
        {R"(a |)", CMD_PARSE_SYNTAX, {}, {}},
        {R"(a 2>nul |)", CMD_PARSE_SYNTAX, {}, {}},
        {R"(a > f)", CMD_PARSE_SYNTAX, {}, {}},
        {R"(a >nul)", CMD_PARSE_SYNTAX, {}, {}},
        {R"(a 1>nul)", CMD_PARSE_SYNTAX, {}, {}},
        {R"(a 2>f)", CMD_PARSE_SYNTAX, {}, {}},
        {R"(a 2>nulx)", CMD_PARSE_SYNTAX, {}, {}},
        {R"(a 2>&12)", CMD_PARSE_SYNTAX, {}, {}},
        {R"(a y2>nul)", CMD_PARSE_SYNTAX, {}, {}},
        {R"(a < f)", CMD_PARSE_SYNTAX, {}, {}},
        // Length limits.
        {many_words, CMD_PARSE_OK, {std::vector<std::string>(2048, "a")}, {I}},
        {std::string(4095, 'a'), CMD_PARSE_OK, {{std::string(4095, 'a')}}, {I}},
        {std::string(4096, 'a'), CMD_PARSE_TOO_LONG, {}, {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.line.size() > 80 ? c.line.substr(0, 80) + "..." : c.line);
        static ParsedLine parsed;
        ASSERT_EQ(parse_command_line(c.line.c_str(), &parsed), c.result);
        if (c.result != CMD_PARSE_OK) continue;
        EXPECT_EQ(parsed_words(parsed), c.words);
        ASSERT_EQ(parsed.command_count, static_cast<int>(c.modes.size()));
        for (int i = 0; i < parsed.command_count; ++i) EXPECT_EQ(parsed.commands[i].stderr_mode, c.modes[i]);
    }
}

// ---------------------------------------------------------------------------
// Running programs

const std::string kTool = VMR_TEST_TOOL;
const std::string kComplaintTail = "' is not recognized as an internal or external command, "
                                   "operable program or batch file.\n";

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

// Everything a stream from plat_popen yields, NUL bytes included.
std::string read_all(FILE* stream) {
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, stream)) > 0) text.append(chunk, n);
    return text;
}

class CommandPosix : public ::testing::Test {
  protected:
    void SetUp() override {
        alarm(60);  // a pipe end left open would hang a test: fail it instead
        char pattern[] = "/tmp/vmr-command-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const char* path = getenv("PATH");
        saved_path_ = path ? path : "";
    }
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        fs::remove_all(dir_);
        alarm(0);
    }

    // Runs fn with the test's standard error going to a file; returns what
    // reached it.
    template <typename Fn>
    std::string with_stderr_captured(Fn fn) {
        std::string file = dir_ + "/stderr.txt";
        fflush(stderr);
        int saved = dup(STDERR_FILENO);
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
        fn();
        dup2(saved, STDERR_FILENO);
        close(saved);
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Runs line, wrapped in one more pair of quotes as the runner does,
    // through plat_popen; returns the text and sets *status.
    std::string popen_text(const std::string& line, int* status) {
        FILE* stream = plat_popen(in_quotes(line).c_str());
        EXPECT_NE(stream, nullptr);
        if (!stream) return "";
        std::string text = read_all(stream);
        *status = plat_pclose(stream);
        return text;
    }

    // Runs line, wrapped, through plat_system.
    int system_status(const std::string& line) { return plat_system(in_quotes(line).c_str()); }

    std::string dir_;
    std::string saved_path_;
};

TEST_F(CommandPosix, StatusIsTheLastProgramsOwn) {
    struct {
        std::string line;
        int status;
    } cases[] = {
        {"/usr/bin/true", 0},
        {"/usr/bin/false", 1},
        {in_quotes(kTool) + " exit 3", 3},
        {in_quotes(kTool) + " exit 3 | /usr/bin/true", 0},
        {"/usr/bin/true | " + in_quotes(kTool) + " exit 5", 5},
        {in_quotes(kTool) + " die", 128 + 9},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(system_status(c.line), c.status);
        int status = -2;
        EXPECT_EQ(popen_text(c.line, &status), "");
        EXPECT_EQ(status, c.status);
    }
}

TEST_F(CommandPosix, ErrorOutputGoesWhereTheLineSays) {
    const std::string tool = in_quotes(kTool) + " out A err B";
    struct {
        std::string line;
        std::string out;
        std::string err;
    } cases[] = {
        {tool, "A", "B"},
        {tool + " 2>nul", "A", ""},
        {tool + " 2>&1", "AB", ""},
        {tool + " 2>&1 | /usr/bin/tr A-Z a-z", "ab", ""},
        {tool + " | /usr/bin/tr A-Z a-z", "a", "B"},
        {"/usr/bin/true | " + tool + " 2>nul", "A", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string out;
        int status = -2;
        std::string err = with_stderr_captured([&] { out = popen_text(c.line, &status); });
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(status, 0);
    }
}

TEST_F(CommandPosix, ProgramThatCannotStartComplainsAfterItsRedirections) {
    std::string plain_file = dir_ + "/plain";
    std::ofstream(plain_file) << "not a program";
    const std::string complaint = "'vmr-no-such-program" + kComplaintTail;
    struct {
        std::string line;
        std::string out;
        std::string err;
        bool nonzero;
    } cases[] = {
        {"vmr-no-such-program x", "", complaint, true},
        {"vmr-no-such-program x 2>nul", "", "", true},
        {"vmr-no-such-program x 2>&1", complaint, "", true},
        {"\"/no/such dir/prog\" 2>&1", "'/no/such dir/prog" + kComplaintTail, "", true},
        {in_quotes(plain_file) + " 2>&1", "'" + plain_file + kComplaintTail, "", true},
        {"/usr/bin 2>&1", "'/usr/bin" + kComplaintTail, "", true},
        {"\"\" x 2>&1", "'" + kComplaintTail, "", true},
        // The other program of the line still runs, and its status counts.
        {"vmr-no-such-program 2>&1 | /usr/bin/tr a-z A-Z", "'VMR-NO-SUCH-PROGRAM' IS NOT RECOGNIZED", "", false},
        {"/usr/bin/printf abc | vmr-no-such-program", "", complaint, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string out;
        int status = 0;
        std::string err = with_stderr_captured([&] { out = popen_text(c.line, &status); });
        if (c.nonzero) {
            EXPECT_EQ(out, c.out);
            EXPECT_NE(status, 0);
        } else {
            EXPECT_EQ(out.substr(0, c.out.size()), c.out);
            EXPECT_EQ(status, 0);
        }
        EXPECT_EQ(err, c.err);
        int plain_status = 0;
        EXPECT_EQ(with_stderr_captured([&] { plain_status = system_status(c.line); }), c.err);
        EXPECT_EQ(plain_status != 0, c.nonzero);
    }
}

TEST_F(CommandPosix, BareNamesAreLookedUpOnThePathFirstMatchFirst) {
    for (const char* sub : {"d1", "d2", "d3", "d1/vmrprog"}) fs::create_directory(dir_ + "/" + sub);
    std::ofstream(dir_ + "/d2/vmrprog") << "not executable";
    fs::create_symlink("/usr/bin/false", dir_ + "/d3/vmrprog");
    std::string d4 = dir_ + "/d4";
    fs::create_directory(d4);
    fs::create_symlink("/usr/bin/true", d4 + "/vmrprog");

    // A directory and a file without execute permission are passed over.
    setenv("PATH", (dir_ + "/d1:" + dir_ + "/d2:" + dir_ + "/d3:" + d4).c_str(), 1);
    EXPECT_EQ(system_status("vmrprog"), 1);
    setenv("PATH", (d4 + ":" + dir_ + "/d3").c_str(), 1);
    EXPECT_EQ(system_status("vmrprog"), 0);
    // A word with a slash is never looked up.
    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(system_status(d4 + "/vmrprog"), 0);
    EXPECT_EQ(system_status("vmrprog 2>nul"), 127);
    EXPECT_EQ(system_status("d4/vmrprog 2>nul"), 127);  // relative to the working directory, not dir_
}

TEST_F(CommandPosix, RefusedLinesRunNothing) {
    const std::string marker = dir_ + "/marker";
    for (const std::string& line : {"/usr/bin/touch " + in_quotes(marker) + " > " + in_quotes(dir_ + "/f"),
                                    "/usr/bin/touch " + in_quotes(marker) + " | /usr/bin/cat | /usr/bin/cat",
                                    "/usr/bin/touch " + in_quotes(marker) + " " + std::string(4096, ' ')}) {
        SCOPED_TRACE(line.substr(0, 80));
        int status = 0;
        std::string err = with_stderr_captured([&] { status = system_status(line); });
        EXPECT_NE(status, 0);
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // one line of complaint
        std::string out;
        err = with_stderr_captured([&] { out = popen_text(line, &status); });
        EXPECT_EQ(out, "");
        EXPECT_NE(status, 0);
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_FALSE(fs::exists(dir_ + "/f"));
    }
}

TEST_F(CommandPosix, PipeReadersMeetTheEndOfInput) {
    int status = -2;
    // cat ends only when no one else holds the write end of its input.
    EXPECT_EQ(popen_text("/usr/bin/printf \"a\\nb\\n\" | /usr/bin/cat", &status), "a\nb\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(system_status("/usr/bin/true | /usr/bin/cat"), 0);

    // Several streams open at once, read in the opposite order.
    FILE* first = plat_popen(in_quotes(in_quotes(kTool) + " out one").c_str());
    FILE* second = plat_popen("\"/usr/bin/printf two | /usr/bin/cat\"");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(read_all(second), "two");
    EXPECT_EQ(plat_pclose(second), 0);
    EXPECT_EQ(read_all(first), "one");
    EXPECT_EQ(plat_pclose(first), 0);

    // Closing a stream early ends a program that is still writing.
    FILE* flood = plat_popen(in_quotes(in_quotes(kTool) + " flood 100000000").c_str());
    ASSERT_NE(flood, nullptr);
    char start[16];
    ASSERT_EQ(fread(start, 1, sizeof start, flood), sizeof start);
    EXPECT_NE(plat_pclose(flood), 0);
}

// A signal every millisecond, caught without automatic restart: each call
// that it interrupts fails with EINTR unless its wrapper calls it again.
class SignalStorm : public ::testing::Test {
protected:
    void SetUp() override {
        struct sigaction action = {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGALRM, &action, &saved_action_), 0);
        struct itimerval every_ms = {{0, 1000}, {0, 1000}};
        ASSERT_EQ(setitimer(ITIMER_REAL, &every_ms, &saved_timer_), 0);
    }
    void TearDown() override {
        setitimer(ITIMER_REAL, &saved_timer_, nullptr);
        sigaction(SIGALRM, &saved_action_, nullptr);
    }
    struct sigaction saved_action_;
    struct itimerval saved_timer_;
};

TEST_F(SignalStorm, InterruptedCallsAreCarriedThrough) {
    // A pause lasts its whole time.
    uint64_t start = plat_monotonic_ms();
    plat_sleep_ms(60);
    EXPECT_GE(plat_monotonic_ms() - start, 60u);

    // A program's status is waited for.
    EXPECT_EQ(plat_system("\"/usr/bin/sleep 0.1\""), 0);

    // A write of more than a pipe holds goes out whole to a reader that
    // starts late, and a read waits for that reader's answer, which comes
    // once it has taken everything.
    int data[2];
    int answer[2];
    ASSERT_EQ(pipe(data), 0);
    ASSERT_EQ(pipe(answer), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No timer runs in the child.
        close(data[1]);
        usleep(50 * 1000);
        char buf[4096];
        long total = 0;
        for (ssize_t n; (n = read(data[0], buf, sizeof buf)) > 0;) total += n;
        char text[32];
        format_into(text, "%ld", total);
        size_t length = strlen(text);
        _exit(write(answer[1], text, length) == static_cast<ssize_t>(length) ? 0 : 1);
    }
    close(data[0]);
    close(answer[1]);
    std::string big(1 << 20, 'x');
    EXPECT_TRUE(robust_write_all(data[1], big.data(), big.size())) << strerror(errno);
    close(data[1]);
    char text[32] = {};
    ssize_t n = robust_read(answer[0], text, sizeof text - 1);
    EXPECT_GT(n, 0) << strerror(errno);
    EXPECT_STREQ(text, std::to_string(big.size()).c_str());
    close(answer[0]);
    int raw = -1;
    EXPECT_EQ(robust_waitpid(child, &raw), child) << strerror(errno);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
}

}  // namespace
