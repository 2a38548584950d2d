// The reading of the archive tool's verbose listing, whose date follows the
// user's locale: the month and day take one word or more, and only the time
// or year that ends the date tells where the name begins. Then the checks on
// a whole listing: which member words take a name, a name that stands
// twice, and names that differ only in case.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "phone/unpack.h"

namespace {

struct ListedCase {
    const char* line;
    bool read;
    char type;
    uint64_t size;
    const char* name;
};

TEST(ParseListed, NamesAndSizesWhateverTheLocalesDate) {
    const ListedCase cases[] = {
        {"-rw-r--r--  0 0      0      1234 Jan  1 00:00 assets/data_main.wad", true, '-', 1234, "assets/data_main.wad"},
        {"-rw-r--r--  0 0      0         7 Jan  1  2020 assets/a b.txt", true, '-', 7, "assets/a b.txt"},
        {"-rw-r--r--  0 root   root      3 Thg 12 21 05:46 lib/arm64-v8a/libGame.so", true, '-', 3,
         "lib/arm64-v8a/libGame.so"},
        {"-rw-r--r--  0 root   root      3 12\xE6\x9C\x88 21 05:46 res/mipmap-hdpi/ic_launcher.png", true, '-', 3,
         "res/mipmap-hdpi/ic_launcher.png"},
        {"-rw-r--r--  0 0      0         5 Dez 21  2026 12:30 notes", true, '-', 5, "12:30 notes"},
        {"drwxr-xr-x  0 0      0         0 Jan  1 00:00 assets/", true, 'd', 0, "assets"},
        {"lrwxrwxrwx  0 0      0         0 Jan  1 00:00 assets/x -> /etc/passwd", true, 'l', 0, "assets/x"},
        {"crw-rw-rw-  0 0      0       1,5 Jan  1 00:00 assets/mem", true, 'c', UINT64_MAX, "assets/mem"},
        {"-rw-r--r--  0 0      0         9 Jan  1 00:00 a\\\\b\\040c", true, '-', 9, "a\\b c"},
        // As many words before the time as any locale takes, and one more.
        {"-rw-r--r--  0 0      0         2 w1 w2 w3 w4 w5 w6 05:46 name", true, '-', 2, "name"},
        {"-rw-r--r--  0 0      0         2 w1 w2 w3 w4 w5 w6 w7 05:46 name", false, 0, 0, ""},
        // No time or year within the date's words, or nothing after it.
        {"-rw-r--r--  0 0      0         9 one two three four five six seven name", false, 0, 0, ""},
        {"-rw-r--r--  0 0      0         9 Jan  1 00:00", false, 0, 0, ""},
        {"garbage", false, 0, 0, ""},
    };
    for (const ListedCase& c : cases) {
        SCOPED_TRACE(c.line);
        ListedMember member;
        ASSERT_EQ(parse_listed(c.line, &member), c.read);
        if (!c.read) continue;
        EXPECT_EQ(member.type, c.type);
        EXPECT_EQ(member.size, c.size);
        EXPECT_EQ(std::string(member.name), c.name);
    }
}

TEST(InMemberWord, AsTheToolMatchesItsWords) {
    struct Case {
        const char* name;
        const char* word;
        bool in;
    };
    const Case cases[] = {
        {"assets", "assets", true},
        {"assets/a/b.txt", "assets", true},
        {"assetsX/a", "assets", false},
        {"asset", "assets", false},
        {"lib/arm64-v8a/libGame.so", "lib/arm64-v8a/libGame.so", true},
        {"lib/arm64-v8a/libGame.so.1", "lib/arm64-v8a/libGame.so", false},
        {"res/mipmap-hdpi/ic_launcher.png", "\"res/mipmap-*/ic_launcher.png\"", true},
        {"res/mipmap-a/b/ic_launcher.png", "\"res/mipmap-*/ic_launcher.png\"", true},  // '*' takes '/'
        {"res/mipmap-hdpi/ic_launcher.png.bak", "\"res/mipmap-*/ic_launcher.png\"", false},
        {"res/drawable/ic_launcher.png", "\"res/mipmap-*/ic_launcher.png\"", false},
        {"base.apk", "\"*.apk\"", true},
        {"extra/other.apk", "\"*.apk\"", true},
        {"base.apks", "\"*.apk\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + c.word);
        EXPECT_EQ(in_member_word(c.name, c.word), c.in);
    }
}

// A listing of the names, files unless they end in '/', those that begin
// with '+' marked wanted.
MemberList kept(const std::vector<std::string>& names) {
    MemberList list = {};
    for (const std::string& given : names) {
        bool wanted = given[0] == '+';
        std::string name = given.substr(wanted ? 1 : 0);
        ListedMember member = {};
        member.type = name.back() == '/' ? 'd' : '-';
        if (member.type == 'd') name.pop_back();
        EXPECT_TRUE(format_into(member.name, "%s", name.c_str()));
        EXPECT_TRUE(keep_member(&list, member, wanted, nullptr));
    }
    return list;
}

TEST(KeptMembers, NamesTwiceAndCasePairs) {
    struct Case {
        std::vector<std::string> names;
        const char* twice;  // the name that stands twice, or null
        const char* pair;   // "one|other" of a case pair among wanted files, or null
    };
    const std::vector<Case> cases = {
        {{"+a", "+b", "+c"}, nullptr, nullptr},
        {{"+b", "x", "+a", "x"}, "x", nullptr},                      // unwanted, apart in the listing
        {{"+assets/a", "+assets/a/"}, "assets/a", nullptr},          // a file and a folder of one name
        {{"+assets/en.txt", "+assets/EN.txt"}, nullptr, "assets/EN.txt|assets/en.txt"},
        {{"+assets/Sub/", "+assets/sub/"}, nullptr, nullptr},        // folders merge and lose nothing
        {{"+assets/a", "Assets/A"}, nullptr, nullptr},               // one of them never comes out
        {{"+z/Q", "+m", "+Z/q", "+k"}, nullptr, "Z/q|z/Q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.names));
        MemberList list = kept(c.names);
        size_t twice = find_named_twice(&list);
        EXPECT_EQ(twice == SIZE_MAX ? std::string("-") : std::string(kept_name(list, twice)),
                  c.twice ? c.twice : "-");
        if (c.twice == nullptr) {
            size_t first = 0;
            size_t second = 0;
            bool found = find_case_pair(&list, &first, &second);
            std::string pair = found ? std::string(kept_name(list, first)) + "|" + kept_name(list, second) : "-";
            EXPECT_EQ(pair, c.pair ? c.pair : "-");
        }
        free_members(&list);
        EXPECT_EQ(list.count, 0u);
    }
}

}  // namespace
