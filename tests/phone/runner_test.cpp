// The command runner through the real command interpreter of the platform:
// captured texts and statuses, the wrapping, lines too long to run, and the
// stop for text that cannot stand in a command line.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "driver/driver.h"
#include "phone/phone.h"

namespace {

namespace fs = std::filesystem;

const std::string kTool = VMR_TEST_TOOL;
const std::string kComplaintTail = "' is not recognized as an internal or external command, "
                                   "operable program or batch file.\n";
constexpr int kAnyStatus = INT_MIN;
constexpr int kNonzero = INT_MIN + 1;

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

class Runner : public ::testing::Test {
  protected:
    void SetUp() override {
        alarm(60);  // a capture that never ends fails the test instead of hanging
        char pattern[] = "/tmp/vmr-runner-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        memset(&setup_options, 0, sizeof setup_options);
        setup_options.no_pause = true;
    }
    void TearDown() override {
        fs::remove_all(dir_);
        alarm(0);
    }
    std::string dir_;
};

TEST_F(Runner, CaptureTable) {
    const std::string tool = in_quotes(kTool);
    struct {
        std::string line;
        size_t capacity;
        std::string text;
        int status;
    } cases[] = {
        {"/usr/bin/true", 64, "", 0},
        {tool + " exit 3", 64, "", 3},
        // Exactly capacity - 1 characters, cut inside a line.
        {R"(printf "abcdef\nghijkl\n")", 10, "abcdef\ngh", kAnyStatus},
        {R"(printf "abc\n")", 5, "abc\n", 0},
        {R"(printf "abc\n")", 4, "abc", kAnyStatus},
        {tool + " flood 1000000", 100, std::string(99, 'x'), kAnyStatus},
        {tool + " flood 1000000 exit 4", 2, "x", kAnyStatus},
        {R"(printf abc)", 1, "", kAnyStatus},
        // A NUL byte ends the text, and the next line lands on it.
        {R"(printf "ab\000cd\nef\n")", 64, "abef\n", 0},
        {R"(printf "\000xy\nz\n")", 64, "z\n", 0},
        {R"(printf "one\ntwo")", 64, "one\ntwo", 0},
        {R"(printf "a\r\nb\n")", 64, "a\r\nb\n", 0},
        // Error output: not captured, discarded, or joined.
        {tool + " out A err B 2>nul", 64, "A", 0},
        {tool + " out A err B 2>&1", 64, "AB", 0},
        {tool + " out A err B 2>&1 exit 2", 64, "AB", 2},
        // The pipe into a filter; the status is the filter's.
        {R"(printf "a\nversionName=1.2\nb\n" | grep -F versionName)", 64, "versionName=1.2\n", 0},
        {tool + " exit 3 | grep -F x", 64, "", 1},
        {R"(printf x | )" + tool + " out y", 64, "y", 0},
        // A program that does not exist.
        {"vmr-no-such-program --help 2>&1", 256, "'vmr-no-such-program" + kComplaintTail, kNonzero},
        {"vmr-no-such-program --help 2>nul", 256, "", kNonzero},
        {R"("/no/such dir/vmr tool" x 2>&1)", 256, "'/no/such dir/vmr tool" + kComplaintTail, kNonzero},
        // Shell characters and backslashes reach the program as they stand.
        {R"(/usr/bin/printf "[%s]\n" $HOME ; * a\b "x y" & `id` $(id) %PATH% ~ "a;b" \\srv\share)", 256,
         "[$HOME]\n[;]\n[*]\n[a\\b]\n[x y]\n[&]\n[`id`]\n[$(id)]\n[%PATH%]\n[~]\n[a;b]\n[\\\\srv\\share]\n", 0},
        // A line with quotes of its own at both ends keeps them.
        {R"("/usr/bin/printf" "[%s]" "x y")", 64, "[x y]", 0},
        {R"("/usr/bin/printf" "[%s]" "")", 64, "[]", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line + " capacity " + std::to_string(c.capacity));
        char buffer[300];
        memset(buffer, 'z', sizeof buffer);
        ASSERT_LE(c.capacity, sizeof buffer);
        int status = capture_command(c.line.c_str(), buffer, c.capacity);
        EXPECT_EQ(std::string(buffer), c.text);
        if (c.status == kNonzero) {
            EXPECT_NE(status, 0);
        } else if (c.status != kAnyStatus) {
            EXPECT_EQ(status, c.status);
        }
        EXPECT_EQ(buffer[c.capacity], 'z') << "written past the capacity";
    }
}

TEST_F(Runner, CapacityOneStillRunsTheCommandAndWaits) {
    std::string marker = dir_ + "/marker";
    char buffer[1] = {'z'};
    EXPECT_EQ(capture_command(("/usr/bin/touch " + in_quotes(marker)).c_str(), buffer, 1), 0);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(Runner, RunCommandReturnsTheStatus) {
    EXPECT_EQ(run_command("/usr/bin/true"), 0);
    EXPECT_EQ(run_command((in_quotes(kTool) + " exit 3").c_str()), 3);
    EXPECT_NE(run_command("vmr-no-such-program 2>nul"), 0);
    std::string marker = dir_ + "/a b";
    EXPECT_EQ(run_command(("\"/usr/bin/touch\" " + in_quotes(marker)).c_str()), 0);
    EXPECT_TRUE(fs::exists(marker));
}

// The wrapped form needs the line and two quotes in WRAPPED_LINE_CAP bytes.
// A longer line is not run at all, since a cut one could run something else.
TEST_F(Runner, LinesTooLongForTheWrappedFormNeverRun) {
    std::string marker = dir_ + "/marker";
    std::string touch = "/usr/bin/touch " + in_quotes(marker);
    auto padded = [&](size_t length) { return touch + std::string(length - touch.size(), ' '); };
    const size_t longest = WRAPPED_LINE_CAP - 3;

    EXPECT_NE(run_command(padded(longest + 1).c_str()), 0);
    char buffer[16] = "zzz";
    EXPECT_NE(capture_command(padded(longest + 1).c_str(), buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_FALSE(fs::exists(marker));

    EXPECT_EQ(run_command(padded(longest).c_str()), 0);
    EXPECT_TRUE(fs::exists(marker));
    fs::remove(marker);
    EXPECT_EQ(capture_command(padded(longest).c_str(), buffer, sizeof buffer), 0);
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(Runner, RunBridgeCapturesTheToolsOutput) {
    char buffer[64];
    format_into(setup_options.bridge_path, "%s", "/usr/bin/printf");
    run_bridge(R"("[%s]" "a b" 2>&1)", buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "[a b]");

    format_into(setup_options.bridge_path, "%s", kTool.c_str());
    memset(buffer, 'z', sizeof buffer);
    run_bridge("out gone exit 3 | grep -F x", buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "");

    // The composed line must fit COMMAND_LINE_CAP; a longer one never runs.
    std::string arguments = "out X";
    size_t fixed = kTool.size() + 3;  // the quoted path and a space
    std::string fits = arguments + std::string(COMMAND_LINE_CAP - 1 - fixed - arguments.size(), ' ');
    run_bridge(fits.c_str(), buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "X");
    memset(buffer, 'z', sizeof buffer);
    run_bridge((fits + " ").c_str(), buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "");
}

TEST_F(Runner, TextWithAQuoteStopsTheProgram) {
    require_command_safe("/some dir/adb");  // returns
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);  // the message goes to standard output
            require_command_safe("/apks/bad\"name.apk");
        },
        ::testing::ExitedWithCode(1),
        "ERROR: cannot pass /apks/bad\"name.apk to a command: it holds a double quote or a percent sign");
}

TEST_F(Runner, BridgePathWithAQuoteNeverRuns) {
    // Run as it stands, this path would touch the marker.
    std::string marker = dir_ + "/marker";
    std::string path = "/usr/bin/touch\" \"" + marker;
    format_into(setup_options.bridge_path, "%s", path.c_str());
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            char buffer[64];
            run_bridge("get-state 2>&1", buffer, sizeof buffer);
        },
        ::testing::ExitedWithCode(1), "ERROR: cannot pass /usr/bin/touch\" \"" + marker + " to a command");
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
