// The reading of the archive tool's verbose listing, whose date follows the
// user's locale: the month and day take one word or more, and only the time
// or year that ends the date tells where the name begins.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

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

}  // namespace
