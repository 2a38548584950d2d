// The command line grammar, as a table of argument lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/setup.h"

namespace {

struct GrammarCase {
    std::vector<std::string> args;  // after the program's name
    ParseOutcome outcome;
    const char* dest;
    const char* apks;
    const char* obb;
    const char* adb;
    bool no_pause;
};

ParseOutcome parse(const std::vector<std::string>& args, SetupOptions* options, std::string* too_long = nullptr) {
    std::vector<std::string> storage = {"vmr-data"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    const char* cut = nullptr;
    ParseOutcome outcome = parse_options(static_cast<int>(storage.size()), argv.data(), options, &cut);
    if (too_long) *too_long = cut ? cut : "";
    return outcome;
}

TEST(ParseOptions, Grammar) {
    const GrammarCase cases[] = {
        {{}, PARSE_USAGE_SHORT, "", "", "", "", false},
        {{"--dest"}, PARSE_USAGE_LONG, "", "", "", "", false},
        {{"--dest", "d", "extra"}, PARSE_USAGE_LONG, "d", "", "", "", false},
        {{"--dest", "d", "--DEST", "e"}, PARSE_USAGE_LONG, "d", "", "", "", false},
        {{"--dest=d"}, PARSE_USAGE_LONG, "", "", "", "", false},
        {{"-h"}, PARSE_USAGE_LONG, "", "", "", "", false},
        {{"--apks", "a"}, PARSE_USAGE_SHORT, "", "a", "", "", false},
        {{"--dest", "d"}, PARSE_ACCEPTED, "d", "", "", "", false},
        {{"--dest", "d1", "--dest", "d2"}, PARSE_ACCEPTED, "d2", "", "", "", false},
        {{"--dest", "--no-pause"}, PARSE_ACCEPTED, "--no-pause", "", "", "", false},
        {{"--no-pause", "--dest", "d"}, PARSE_ACCEPTED, "d", "", "", "", true},
        {{"--dest", "d", "--no-pause", "--no-pause"}, PARSE_ACCEPTED, "d", "", "", "", true},
        {{"--dest", ""}, PARSE_USAGE_SHORT, "", "", "", "", false},
        {{"--dest", "d", "--dest", ""}, PARSE_USAGE_SHORT, "", "", "", "", false},
        {{"--dest", "d", "--apks", "a", "--obb", "o", "--adb", "b"}, PARSE_ACCEPTED, "d", "a", "o", "b", false},
        {{"--dest", "d", "--obb"}, PARSE_USAGE_LONG, "d", "", "", "", false},
        {{"--no-pause", "x"}, PARSE_USAGE_LONG, "", "", "", "", true},
    };
    for (const GrammarCase& c : cases) {
        SetupOptions options;
        std::string label;
        for (const std::string& a : c.args) label += "[" + a + "]";
        SCOPED_TRACE(label);
        EXPECT_EQ(parse(c.args, &options), c.outcome);
        if (c.outcome != PARSE_ACCEPTED) continue;
        EXPECT_STREQ(options.dest_dir, c.dest);
        EXPECT_STREQ(options.apk_dir, c.apks);
        EXPECT_STREQ(options.obb_file, c.obb);
        EXPECT_STREQ(options.bridge_path, c.adb);
        EXPECT_EQ(options.no_pause, c.no_pause);
    }
}

// A value that does not fit its field is named, never cut: a cut path names
// another file. Only the destination is cut, for the run's own length check.
TEST(ParseOptions, LongValuesAreRefusedExceptTheDestination) {
    const std::string path_fits(PLAT_PATH_CAP - 1, 'p');
    const std::string path_over(PLAT_PATH_CAP, 'q');
    const std::string bridge_fits(SETUP_BRIDGE_CAP - 1, 'b');
    const std::string bridge_over(SETUP_BRIDGE_CAP, 'c');
    struct LengthCase {
        std::vector<std::string> args;
        ParseOutcome outcome;
        std::string too_long;  // the argument named
    };
    const LengthCase cases[] = {
        {{"--dest", "d", "--apks", path_fits, "--obb", path_fits, "--adb", bridge_fits}, PARSE_ACCEPTED, ""},
        {{"--dest", "d", "--apks", path_over}, PARSE_VALUE_TOO_LONG, path_over},
        {{"--dest", "d", "--obb", path_over}, PARSE_VALUE_TOO_LONG, path_over},
        {{"--dest", "d", "--adb", bridge_over}, PARSE_VALUE_TOO_LONG, bridge_over},
        // The first one is named; a bridge path may be longer than the other fields.
        {{"--obb", path_over + "1", "--apks", path_over, "--dest", "d"}, PARSE_VALUE_TOO_LONG, path_over + "1"},
        {{"--dest", "d", "--adb", path_over}, PARSE_ACCEPTED, ""},
        // A usage error counts first.
        {{"--apks", path_over}, PARSE_USAGE_SHORT, ""},
        {{"--dest", "d", "--apks", path_over, "extra"}, PARSE_USAGE_LONG, ""},
        {{"--dest", path_over}, PARSE_ACCEPTED, ""},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.args[0] + " ... " + c.args.back().substr(0, 8) + " of " + std::to_string(c.args.size()));
        SetupOptions options;
        std::string too_long;
        EXPECT_EQ(parse(c.args, &options, &too_long), c.outcome);
        if (c.outcome == PARSE_USAGE_LONG || c.outcome == PARSE_USAGE_SHORT) continue;
        EXPECT_EQ(too_long, c.too_long);
        if (c.outcome == PARSE_ACCEPTED && c.args.size() == 8) {
            EXPECT_EQ(options.apk_dir, path_fits);
            EXPECT_EQ(options.obb_file, path_fits);
            EXPECT_EQ(options.bridge_path, bridge_fits);
        }
    }
    SetupOptions options;
    ASSERT_EQ(parse({"--dest", path_over}, &options), PARSE_ACCEPTED);
    EXPECT_EQ(std::string(options.dest_dir), std::string(PLAT_PATH_CAP - 1, 'q'));
}

TEST(ParseOptions, StartsFromEmptySettings) {
    SetupOptions options;
    memset(&options, 'z', sizeof options);
    ASSERT_EQ(parse({"--dest", "d"}, &options), PARSE_ACCEPTED);
    EXPECT_STREQ(options.apk_dir, "");
    EXPECT_STREQ(options.obb_file, "");
    EXPECT_STREQ(options.bridge_path, "");
    EXPECT_FALSE(options.no_pause);
}

}  // namespace
