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

ParseOutcome parse(const std::vector<std::string>& args, SetupOptions* options) {
    std::vector<std::string> storage = {"vmr-data"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    return parse_options(static_cast<int>(storage.size()), argv.data(), options);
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

TEST(ParseOptions, LongValuesAreCutToTheirFields) {
    std::string long_value(600, 'x');
    SetupOptions options;
    ASSERT_EQ(parse({"--dest", long_value, "--adb", long_value}, &options), PARSE_ACCEPTED);
    EXPECT_EQ(std::string(options.dest_dir), std::string(SETUP_PATH_CAP - 1, 'x'));
    EXPECT_EQ(std::string(options.bridge_path), std::string(SETUP_BRIDGE_CAP - 1, 'x'));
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
