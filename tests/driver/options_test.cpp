// The command line grammar, as a table of argument lists.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "driver/console.h"
#include "driver/setup.h"

namespace {

// Checks how the driver reads its command line and its guided start, and how it wraps console
// text, with tables that pair an input with the result it must give. The ParseOptions tests go
// through parse(), which builds a real argv, calls parse_options and hands back the outcome, the
// filled options and, on request, the word to complain about. The GuidedStart tests call
// wants_guided_start, clean_answer and default_destination directly, and ConsoleWrap feeds
// wrap_for_console a starting column and reads the new one back. Loops over argument lists set a
// trace label or print a word of the row, so a failure names its case.
struct GrammarCase {
    std::vector<std::string> args;  // after the program's name
    ParseOutcome outcome;
    const char* dest;
    const char* apks;
    const char* obb;
    const char* adb;
    bool no_pause;
};

// Runs parse_options on args as main would receive them, with a program name in front. Both
// trailing pointers are optional: a test passes too_long or problem only when it looks at them.
ParseOutcome parse(const std::vector<std::string>& args, SetupOptions* options, std::string* too_long = nullptr,
                   UsageProblem* problem = nullptr) {
    std::vector<std::string> storage = {"vmr-data"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers go straight into the strings of storage, so storage must be complete before
    // this loop; a later insert could move the strings and leave argv dangling. An empty argument
    // still yields a valid pointer, to its terminator.
    for (std::string& s : storage) argv.push_back(&s[0]);
    // As in main, argv ends with a null pointer that argc does not count: for {"--dest", "d"} argc
    // is 3 and argv has 4 entries.
    argv.push_back(nullptr);
    const char* cut = nullptr;
    UsageProblem found;
    ParseOutcome outcome = parse_options(static_cast<int>(storage.size()), argv.data(), options, &cut, &found);
    if (too_long) *too_long = cut ? cut : "";
    // The problem's words point into argv, which ends here: kept as copies.
    if (problem) {
        // Static, so the pointers put into problem outlive this call. They are shared by all
        // calls: the next call that asks for a problem overwrites the words of the one before, so
        // compare them first.
        static std::string word, near;
        word = found.word ? found.word : "";
        near = found.near ? found.near : "";
        *problem = found;
        // Null stays null instead of becoming "", because the tests tell "no word" from an empty
        // word.
        problem->word = found.word ? word.c_str() : nullptr;
        problem->near = found.near ? near.c_str() : nullptr;
    }
    return outcome;
}

TEST(ParseOptions, Grammar) {
    // Some rows fix less obvious rules. An option that takes a value takes the next word whatever
    // it looks like, so {"--dest", "--no-pause"} gives the destination "--no-pause" and leaves
    // no_pause false. A repeated option keeps its last value: d1 then d2 gives d2, and d then ""
    // counts as no destination at all.
    const GrammarCase cases[] = {
        {{}, PARSE_USAGE_SHORT, "", "", "", "", false},
        {{"--dest"}, PARSE_USAGE_LONG, "", "", "", "", false},
        {{"--dest", "d", "extra"}, PARSE_USAGE_LONG, "d", "", "", "", false},
        {{"--dest", "d", "--DEST", "e"}, PARSE_USAGE_LONG, "d", "", "", "", false},
        {{"--dest=d"}, PARSE_USAGE_LONG, "", "", "", "", false},
        {{"-h"}, PARSE_HELP, "", "", "", "", false},
        {{"--dest", "d", "--help"}, PARSE_HELP, "", "", "", "", false},
        {{"/?"}, PARSE_HELP, "", "", "", "", false},
        {{"--version", "--dest", "d"}, PARSE_VERSION, "", "", "", "", false},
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
        // Only an accepted command line has its fields compared; in the other rows the columns
        // after the outcome are not checked.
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
    // The longest value that fits is one below the capacity, since the terminator needs the last
    // place; one character more is already too long. Each string has its own letter, so a value
    // that lands in the wrong field shows up.
    const std::string path_fits(PLAT_PATH_CAP - 1, 'p');
    const std::string path_over(PLAT_PATH_CAP, 'q');
    const std::string bridge_fits(SETUP_BRIDGE_CAP - 1, 'b');
    const std::string bridge_over(SETUP_BRIDGE_CAP, 'c');
    struct LengthCase {
        std::vector<std::string> args;
        ParseOutcome outcome;
        std::string too_long;  // the argument named
    };
    // In the row with two values that are too long, the added "1" makes them differ, so the check
    // can tell which was named. The row that accepts path_over for --adb holds only while
    // SETUP_BRIDGE_CAP is larger than PLAT_PATH_CAP.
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
        // The label is shortened because the values run to the full length of a path field. It
        // reads args[0], so a row here needs at least one argument.
        SCOPED_TRACE(c.args[0] + " ... " + c.args.back().substr(0, 8) + " of " + std::to_string(c.args.size()));
        SetupOptions options;
        std::string too_long;
        EXPECT_EQ(parse(c.args, &options, &too_long), c.outcome);
        if (c.outcome == PARSE_USAGE_LONG || c.outcome == PARSE_USAGE_SHORT) continue;
        EXPECT_EQ(too_long, c.too_long);
        // Eight arguments pick out the first row, the only accepted one that sets all four
        // options; a new accepted row of that size would be held to the same values.
        if (c.outcome == PARSE_ACCEPTED && c.args.size() == 8) {
            EXPECT_EQ(options.apk_dir, path_fits);
            EXPECT_EQ(options.obb_file, path_fits);
            EXPECT_EQ(options.bridge_path, bridge_fits);
        }
    }
    SetupOptions options;
    ASSERT_EQ(parse({"--dest", path_over}, &options), PARSE_ACCEPTED);
    // The destination keeps the first PLAT_PATH_CAP - 1 characters, which fills its field up to
    // the terminator.
    EXPECT_EQ(std::string(options.dest_dir), std::string(PLAT_PATH_CAP - 1, 'q'));
}

// The line before the usage line names the word that is wrong.
TEST(ParseOptions, UsageProblemsNameTheWord) {
    struct ProblemCase {
        std::vector<std::string> args;
        ParseOutcome outcome;
        UsageProblemKind kind;
        const char* word;
        const char* near;
    };
    const ProblemCase cases[] = {
        {{}, PARSE_USAGE_SHORT, USAGE_NONE, nullptr, nullptr},
        {{"--dest", "d", "--apk", "a"}, PARSE_USAGE_LONG, USAGE_UNKNOWN_OPTION, "--apk", "--apks"},
        {{"--dset", "d"}, PARSE_USAGE_LONG, USAGE_UNKNOWN_OPTION, "--dset", "--dest"},
        {{"--DEST", "d"}, PARSE_USAGE_LONG, USAGE_UNKNOWN_OPTION, "--DEST", "--dest"},
        {{"--dest", "d", "--no-p"}, PARSE_USAGE_LONG, USAGE_UNKNOWN_OPTION, "--no-p", "--no-pause"},
        {{"--dest", "d", "--frobnicate"}, PARSE_USAGE_LONG, USAGE_UNKNOWN_OPTION, "--frobnicate", nullptr},
        // Three edits are no slip; nor is a bare "--" the start of an option.
        {{"--dxyz", "d"}, PARSE_USAGE_LONG, USAGE_UNKNOWN_OPTION, "--dxyz", nullptr},
        {{"--dest", "d", "--"}, PARSE_USAGE_LONG, USAGE_UNKNOWN_OPTION, "--", nullptr},
        // A value joined to a longer word is no joined value of --dest.
        {{"--destx=foo"}, PARSE_USAGE_LONG, USAGE_UNKNOWN_OPTION, "--destx=foo", nullptr},
        {{"--dest=x"}, PARSE_USAGE_LONG, USAGE_JOINED_VALUE, "--dest=x", "--dest"},
        {{"--dest", "d", "--apks", "My", "APKs"}, PARSE_USAGE_LONG, USAGE_SPLIT_NAME, "APKs", nullptr},
        {{"stray", "--dest", "d"}, PARSE_USAGE_LONG, USAGE_STRAY_WORD, "stray", nullptr},
        {{"--dest", "d", "--no-pause", "x"}, PARSE_USAGE_LONG, USAGE_STRAY_WORD, "x", nullptr},
        {{"--dest"}, PARSE_USAGE_LONG, USAGE_NO_VALUE, "--dest", nullptr},
        {{"--dest", "d", "--obb"}, PARSE_USAGE_LONG, USAGE_NO_VALUE, "--obb", nullptr},
        {{"--dest", ""}, PARSE_USAGE_SHORT, USAGE_NO_VALUE, "--dest", nullptr},
        {{"--apks", "a"}, PARSE_USAGE_SHORT, USAGE_NO_DEST, "--dest", nullptr},
        // Given more than once, --apks names .apk files only.
        {{"--dest", "d", "--apks", "a.apk", "--apks", "APKs"}, PARSE_USAGE_LONG, USAGE_NOT_APK_FILE, "APKs", nullptr},
        {{"--dest", "d", "--apks", "folder", "--apks", "b.apk"}, PARSE_USAGE_LONG, USAGE_NOT_APK_FILE, "folder",
         nullptr},
        // An option written without its dashes, or by the letter that
        // begins it alone.
        {{"help"}, PARSE_USAGE_LONG, USAGE_UNKNOWN_OPTION, "help", "--help"},
        {{"-v"}, PARSE_USAGE_LONG, USAGE_UNKNOWN_OPTION, "-v", "--version"},
        {{"/version"}, PARSE_USAGE_LONG, USAGE_UNKNOWN_OPTION, "/version", "--version"},
        {{"--dest", "d", "-a"}, PARSE_USAGE_LONG, USAGE_UNKNOWN_OPTION, "-a", nullptr},  // --apks or --adb
        {{"v", "--dest", "d"}, PARSE_USAGE_LONG, USAGE_STRAY_WORD, "v", nullptr},
    };
    for (const ProblemCase& c : cases) {
        std::string label;
        for (const std::string& a : c.args) label += "[" + a + "]";
        SCOPED_TRACE(label);
        SetupOptions options;
        UsageProblem problem;
        EXPECT_EQ(parse(c.args, &options, nullptr, &problem), c.outcome);
        EXPECT_EQ(problem.kind, c.kind);
        EXPECT_STREQ(problem.word, c.word);
        EXPECT_STREQ(problem.near, c.near);
    }
}

// Repeated, --apks names the .apk files of one set, the first also as
// apk_dir; one more than the set may hold is refused.
TEST(ParseOptions, RepeatedApksNameTheFilesOfOneSet) {
    SetupOptions options;
    // apk_files point into argv, which stays here.
    std::vector<std::string> storage = {"vmr-data", "--apks", "base.apk", "--dest", "d", "--apks", "Split.APK"};
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(&s[0]);
    const char* cut = nullptr;
    UsageProblem found;
    ASSERT_EQ(parse_options(static_cast<int>(argv.size()), argv.data(), &options, &cut, &found), PARSE_ACCEPTED);
    EXPECT_STREQ(options.apk_dir, "base.apk");
    ASSERT_EQ(options.apk_file_count, 2u);
    EXPECT_STREQ(options.apk_files[0], "base.apk");
    EXPECT_STREQ(options.apk_files[1], "Split.APK");
    ASSERT_EQ(parse({"--dest", "d", "--apks", "one"}, &options), PARSE_ACCEPTED);
    EXPECT_EQ(options.apk_file_count, 1u);

    std::vector<std::string> args = {"--dest", "d"};
    for (size_t i = 0; i < SETUP_APK_FILES_MAX; i++) args.insert(args.end(), {"--apks", std::to_string(i) + ".apk"});
    EXPECT_EQ(parse(args, &options), PARSE_ACCEPTED);
    args.insert(args.end(), {"--apks", "more.apk"});
    UsageProblem problem;
    EXPECT_EQ(parse(args, &options, nullptr, &problem), PARSE_USAGE_LONG);
    EXPECT_EQ(problem.kind, USAGE_TOO_MANY_APKS);
}

// A backslash before the closing quote on Windows: the quote and the rest
// of the line join the name. Elsewhere a name may hold a quote.
TEST(ParseOptions, AQuoteInANameWhereNoNameHoldsOne) {
    const bool names_hold_quotes = plat_name_creatable("\"");
    const std::vector<std::string> cases[] = {
        {"--dest", "C:\\Games\\Velmoran\" --apks C:\\x.xapk"},
        {"--dest", "d", "--obb", "a\"b"},
    };
    for (const std::vector<std::string>& args : cases) {
        SCOPED_TRACE(args.back());
        SetupOptions options;
        UsageProblem problem;
        const ParseOutcome outcome = parse(args, &options, nullptr, &problem);
        if (names_hold_quotes) {
            EXPECT_EQ(outcome, PARSE_ACCEPTED);
        } else {
            EXPECT_EQ(outcome, PARSE_USAGE_LONG);
            EXPECT_EQ(problem.kind, USAGE_QUOTE_IN_NAME);
            EXPECT_STREQ(problem.word, args[args.size() - 2].c_str());
            EXPECT_STREQ(problem.near, args.back().c_str());
        }
    }
}

TEST(GuidedStart, OnlyWithoutAUsableCommandLine) {
    struct GuidedCase {
        std::vector<std::string> args;
        bool guided;
    };
    // A single word that is no option starts the guided mode, as does an empty command line; a
    // lone option does not, even an incomplete one such as "--dest".
    const GuidedCase cases[] = {
        {{}, true},                          // a double-click
        {{"C:\\Users\\Zoe\\APKs"}, true},    // a dropped folder
        {{"game.xapk"}, true},               // a dropped bundle
        {{"--help"}, false}, {{"/?"}, false}, {{"--dest"}, false},
        {{"--dest", "d"}, false},
        {{"a", "b"}, false},  // two dropped paths: no single source
    };
    for (const GuidedCase& c : cases) {
        std::vector<std::string> storage = {"vmr-data"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& s : storage) argv.push_back(&s[0]);
        argv.push_back(nullptr);
        EXPECT_EQ(wants_guided_start(static_cast<int>(storage.size()), argv.data()), c.guided) << storage.back();
    }
}

TEST(GuidedStart, AnswersLoseBlanksAndTheQuotesOfADraggedPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"   ", ""},
        {"\"C:\\Velmoran APKs\"", "C:\\Velmoran APKs"},
        {"  \"/tmp/with space/game.xapk\" ", "/tmp/with space/game.xapk"},
        {"plain", "plain"},
        {"\"", "\""},            // one quote alone is kept
        {"\"\"", ""},
        {"a\"b\"", "a\"b\""},      // quotes inside a name are the name's
        {"'C:\\Velmoran APKs'", "C:\\Velmoran APKs"},  // single quotes as double ones
        {"'", "'"},
        {"'a\"", "'a\""},          // a pair only
    };
    for (const auto& c : cases) {
        char answer[PLAT_PATH_CAP];
        ASSERT_TRUE(format_into(answer, "%s", c.first));
        clean_answer(answer);
        EXPECT_STREQ(answer, c.second) << c.first;
    }
}

TEST(GuidedStart, DefaultDestinationLiesBesideTheProgram) {
    char dest[PLAT_PATH_CAP];
    default_destination("Games" PLAT_SEP "vmr" PLAT_SEP "vmr-data.exe", dest);
    EXPECT_STREQ(dest, "Games" PLAT_SEP "vmr" PLAT_SEP "Velmoran data");
    // The only separator here is the root itself and has to stay; without it the result would be a
    // relative path.
    default_destination("/vmr-data", dest);
    EXPECT_STREQ(dest, "/Velmoran data");
    // With no folder in the program's path the result is a bare name, relative to the working
    // directory.
    default_destination("vmr-data", dest);
    EXPECT_STREQ(dest, "Velmoran data");
}

// On a console the program's texts break at a blank before column 80.
TEST(ConsoleWrap, BreaksAtTheLastBlankThatFits) {
    const std::string a77(77, 'a');
    const std::string a78(78, 'a');
    const std::string path(100, 'p');
    std::string accents;  // 78 characters of two bytes each
    for (int i = 0; i < 78; i++) accents += "\xc3\xa9";
    struct WrapCase {
        std::string text;
        unsigned column_before;
        std::string wrapped;
        unsigned column_after;
    };
    const WrapCase cases[] = {
        {"short line\n", 0, "short line\n", 0},
        {a77 + " c", 0, a77 + " c", 79},           // exactly 79 columns fit
        {a78 + " c", 0, a78 + "\nc", 1},           // the 80th would not
        {"one two three", 70, "one two\nthree", 5},  // after an earlier text
        {"see " + path + " end\n", 0, "see " + path + "\nend\n", 0},  // a long path stays whole
        {"\rRadio: copying 5 tracks ... 50%", 60, "\rRadio: copying 5 tracks ... 50%", 31},
        {accents + " x", 0, accents + "\nx", 1},   // characters, not bytes
        {"see " + accents.substr(0, 60), 40, "see " + accents.substr(0, 60), 74},  // a word's too
        {"tail   \n", 75, "tail   \n", 0},         // blanks before a line end stay
        // A quoted name is one word, its blanks never break.
        {"  \"C:\\Velmoran data\" --dest \"D:\\My Games\\Velmoran\"", 50,
         "  \"C:\\Velmoran data\" --dest\n\"D:\\My Games\\Velmoran\"", 22},
    };
    for (const WrapCase& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        char out[512];
        unsigned column = c.column_before;
        EXPECT_EQ(wrap_for_console(c.text.c_str(), &column, out, sizeof out), c.wrapped.size());
        EXPECT_EQ(std::string(out), c.wrapped);
        EXPECT_EQ(column, c.column_after);
    }
    char small[8];
    unsigned column = 0;
    EXPECT_EQ(wrap_for_console("longer than eight", &column, small, sizeof small), 0u);
}

TEST(ParseOptions, StartsFromEmptySettings) {
    SetupOptions options;
    // Fills the options with junk first, so a field that parse_options does not set itself would
    // show up as z's instead of passing as empty by luck.
    memset(&options, 'z', sizeof options);
    ASSERT_EQ(parse({"--dest", "d"}, &options), PARSE_ACCEPTED);
    EXPECT_STREQ(options.apk_dir, "");
    EXPECT_STREQ(options.obb_file, "");
    EXPECT_STREQ(options.bridge_path, "");
    EXPECT_FALSE(options.no_pause);
}

}  // namespace
