// The command runner through the real command interpreter of the platform
// (cmd.exe on Windows, run under Wine by the Windows build; the program's
// own POSIX interpreter elsewhere): captured texts and statuses, the
// wrapping, lines too long to run, and the stop for text that cannot stand
// in a command line. One table serves both builds; the rows that the two
// interpreters answer differently by design come from runner_cases_*.cpp.
#include <gtest/gtest.h>

#include <string.h>

#include <filesystem>
#include <string>

#include "driver/driver.h"
#include "phone/phone.h"
#include "phone/runner_cases.h"
#include "platform/platform.h"
#include "support/fatal_capture.h"
#include "support/tree_fixture.h"

namespace {

const std::string kTool = VMR_TEST_TOOL;

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

class Runner : public ::testing::Test {
  protected:
    void SetUp() override {
        memset(&setup_options, 0, sizeof setup_options);
        setup_options.no_pause = true;
    }
    TempDir dir_;
    std::string out_path_ = dir_ / "stdout.txt";
};

TEST_F(Runner, CaptureTable) {
    const std::string tool = in_quotes(kTool);
    const std::string filter = plat_version_filter();
    std::vector<CaptureCase> cases = {
        {tool, 64, "", 0},
        // The status passed through.
        {tool + " exit 3", 64, "", 3},
        // Exactly capacity - 1 characters, cut inside a line.
        {tool + R"( out "abcdef\nghijkl\n")", 10, "abcdef\ngh", kAnyStatus},
        {tool + R"( out "abc\n")", 5, "abc\n", 0},
        {tool + R"( out "abc\n")", 4, "abc", kAnyStatus},
        {tool + " flood 1000000", 100, std::string(99, 'x'), kAnyStatus},
        {tool + " flood 1000000 exit 4", 2, "x", kAnyStatus},
        {tool + " out abc", 1, "", kAnyStatus},
        // A NUL byte ends the text, and the next line lands on it.
        {tool + R"( out "ab\0cd\nef\n")", 64, "abef\n", 0},
        {tool + R"( out "\0xy\nz\n")", 64, "z\n", 0},
        {tool + R"( out "one\ntwo")", 64, "one\ntwo", 0},
        // On Windows the tool writes each line feed as CR LF and the text
        // mode read turns CR LF back into a line feed; a lone CR stays.
        {tool + R"( out "a\r\nb\n")", 64, "a\r\nb\n", 0},
        // Error output: not captured, discarded, or joined.
        {tool + " out A err B 2>nul", 64, "A", 0},
        {tool + " out A err B 2>&1", 64, "AB", 0},
        {tool + " out A err B 2>&1 exit 2", 64, "AB", 2},
        // The pipe into the version filter (findstr, grep); the status is
        // the filter's.
        {tool + R"( out "a\nversionName=1.2\nb\n" | )" + filter, 64, "versionName=1.2\n", 0},
        {tool + " exit 3 | " + filter, 64, "", 1},
        {tool + " out x | " + tool + " out y", 64, "y", 0},
        // A program that does not exist.
        {"vmr-no-such-program --help 2>nul", 256, "", kNonzero},
        // A line with quotes of its own at both ends keeps them, the empty
        // argument included.
        {tool + R"( out "x y")", 64, "x y", 0},
        {tool + R"( out "" out "x y")", 64, "x y", 0},
    };
    for (const CaptureCase& c : interpreter_cases(tool)) cases.push_back(c);
    for (const CaptureCase& c : cases) {
        SCOPED_TRACE(c.line + " capacity " + std::to_string(c.capacity));
        char buffer[300];
        memset(buffer, 'z', sizeof buffer);
        ASSERT_LE(c.capacity, sizeof buffer);
        int status = capture_command(c.line.c_str(), buffer, c.capacity);
        if (c.contains) {
            EXPECT_NE(std::string(buffer).find(c.text), std::string::npos) << buffer;
        } else {
            EXPECT_EQ(std::string(buffer), c.text);
        }
        if (c.status == kNonzero) {
            EXPECT_NE(status, 0);
        } else if (c.status != kAnyStatus) {
            EXPECT_EQ(status, c.status);
        }
        EXPECT_EQ(buffer[c.capacity], 'z') << "written past the capacity";
    }
}

TEST_F(Runner, CapacityOneStillRunsTheCommandAndWaits) {
    std::string marker = dir_ / "marker";
    char buffer[1] = {'z'};
    EXPECT_EQ(capture_command((in_quotes(kTool) + " touch " + in_quotes(marker)).c_str(), buffer, 1), 0);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(Runner, RunCommandReturnsTheStatus) {
    EXPECT_EQ(run_command(in_quotes(kTool).c_str()), 0);
    EXPECT_EQ(run_command((in_quotes(kTool) + " exit 3").c_str()), 3);
    EXPECT_NE(run_command("vmr-no-such-program 2>nul"), 0);
    std::string marker = dir_ / "a b";
    EXPECT_EQ(run_command((in_quotes(kTool) + " touch " + in_quotes(marker)).c_str()), 0);
    EXPECT_TRUE(fs::exists(marker));
}

// The wrapped form needs the line and two quotes in WRAPPED_LINE_CAP bytes.
// A longer line is not run at all, since a cut one could run something else.
TEST_F(Runner, LinesTooLongForTheWrappedFormNeverRun) {
    std::string marker = dir_ / "marker";
    std::string touch = in_quotes(kTool) + " touch " + in_quotes(marker);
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

// A cut line could run another command than its caller composed: the
// formatter leaves it empty, and the runner refuses an empty line itself,
// whichever interpreter would have made of it.
TEST_F(Runner, ACutLineIsLeftEmptyAndAnEmptyLineNeverRuns) {
    std::string marker = dir_ / "marker";
    char line[COMMAND_LINE_CAP];
    std::string touch = in_quotes(kTool) + " touch " + in_quotes(marker);
    // Cut after the touch command, the line would still make the marker.
    std::string padding(COMMAND_LINE_CAP - touch.size(), ' ');
    EXPECT_EQ(format_command(line, "%s%s", touch.c_str(), padding.c_str()), 0);
    EXPECT_STREQ(line, "");
    EXPECT_NE(run_command(line), 0);
    char buffer[16] = "zzz";
    EXPECT_NE(capture_command(line, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_FALSE(fs::exists(marker));

    EXPECT_EQ(format_command(line, "%s%s", touch.c_str(), padding.c_str() + 1), 1);
    EXPECT_EQ(run_command(line), 0);
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(Runner, RunBridgeCapturesTheToolsOutput) {
    char buffer[64];
    ASSERT_TRUE(format_into(setup_options.bridge_path, "%s", kTool.c_str()));
    run_bridge(R"(out "[a b]" err E 2>&1)", buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "[a b]E");

    memset(buffer, 'z', sizeof buffer);
    run_bridge(("out gone exit 3 | " + std::string(plat_version_filter())).c_str(), buffer, sizeof buffer);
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
    const std::string bad = "/apks/bad\"name.apk";
    EXPECT_FATAL_STOP(require_command_safe(bad.c_str()), out_path_);
    EXPECT_EQ(read_file(out_path_),
              "\nERROR: cannot pass " + bad + " to a command: it holds a double quote or a percent sign\n");
}

TEST_F(Runner, BridgePathWithAQuoteNeverRuns) {
    // Run as it stands, this path would make the marker.
    std::string marker = dir_ / "marker";
    std::string path = kTool + "\" touch \"" + marker;
    ASSERT_TRUE(format_into(setup_options.bridge_path, "%s", path.c_str()));
    EXPECT_FATAL_STOP(
        {
            char buffer[64];
            run_bridge("get-state 2>&1", buffer, sizeof buffer);
        },
        out_path_);
    EXPECT_EQ(read_file(out_path_), "\nERROR: cannot pass " + path +
                                        " to a command: it holds a double quote or a percent sign\n");
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
