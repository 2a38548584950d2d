// The reading of the archive tool's verbose listing, whose date follows the
// user's locale: the month and day take one word or more, and only the time
// or year that ends the date tells where the name begins. Then the checks on
// a whole listing: which member words take a name, a name that stands
// twice, and names that differ only in case. And the zip record check,
// against zips laid out here byte by byte, each with one damaged field.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "phone/packages/unpack.h"
#include "support/tree_fixture.h"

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

// A zip of stored members, laid out as a zip writer does, with the offsets
// of each member's two records.
struct Zip {
    std::string bytes;
    std::vector<size_t> local_at;
    std::vector<size_t> central_at;
};

void put16(std::string* out, unsigned value) {
    out->push_back(static_cast<char>(value & 0xFF));
    out->push_back(static_cast<char>((value >> 8) & 0xFF));
}
void put32(std::string* out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}
void put64(std::string* out, uint64_t value) {
    put32(out, static_cast<uint32_t>(value));
    put32(out, static_cast<uint32_t>(value >> 32));
}

// Members named names, each holding its own name as data. With zip64 the
// end record points to a zip64 end record, as a writer must for more than
// 65,535 members. prefix stands in front of the zip, whose offsets count
// from its own start (a reply header saved with a download).
Zip make_zip(const std::vector<std::string>& names, bool zip64 = false, const std::string& prefix = "") {
    Zip zip;
    std::string& out = zip.bytes;
    out = prefix;
    const size_t base = prefix.size();
    for (size_t i = 0; i < names.size(); ++i) {
        zip.local_at.push_back(out.size());
        put32(&out, 0x04034B50);
        put16(&out, 20);
        put16(&out, 0x0800);  // names in UTF-8
        put16(&out, 0);       // stored
        put32(&out, 0);       // time and date
        put32(&out, 0x1000 + static_cast<uint32_t>(i));  // CRC: compared, never computed
        put32(&out, static_cast<uint32_t>(names[i].size()));
        put32(&out, static_cast<uint32_t>(names[i].size()));
        put16(&out, static_cast<unsigned>(names[i].size()));
        put16(&out, 0);
        out += names[i] + names[i];
    }
    const size_t directory = out.size();
    for (size_t i = 0; i < names.size(); ++i) {
        zip.central_at.push_back(out.size());
        put32(&out, 0x02014B50);
        put16(&out, 20);
        put16(&out, 20);
        put16(&out, 0x0800);
        put16(&out, 0);
        put32(&out, 0);
        put32(&out, 0x1000 + static_cast<uint32_t>(i));
        put32(&out, static_cast<uint32_t>(names[i].size()));
        put32(&out, static_cast<uint32_t>(names[i].size()));
        put16(&out, static_cast<unsigned>(names[i].size()));
        put16(&out, 0);  // extra
        put16(&out, 0);  // comment
        put16(&out, 0);  // disk
        put16(&out, 0);  // internal attributes
        put32(&out, 0);  // external attributes
        put32(&out, static_cast<uint32_t>(zip.local_at[i] - base));
        out += names[i];
    }
    const uint64_t directory_size = out.size() - directory;
    const uint64_t count = names.size();
    if (zip64) {
        const size_t record = out.size();
        put32(&out, 0x06064B50);
        put64(&out, 44);
        put16(&out, 45);
        put16(&out, 45);
        put32(&out, 0);
        put32(&out, 0);
        put64(&out, count);
        put64(&out, count);
        put64(&out, directory_size);
        put64(&out, directory - base);
        put32(&out, 0x07064B50);
        put32(&out, 0);
        put64(&out, record - base);
        put32(&out, 1);
    }
    put32(&out, 0x06054B50);
    put32(&out, 0);
    put16(&out, zip64 ? 0xFFFF : static_cast<unsigned>(count));
    put16(&out, zip64 ? 0xFFFF : static_cast<unsigned>(count));
    put32(&out, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(directory_size));
    put32(&out, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(directory - base));
    put16(&out, 0);
    return zip;
}

struct ZipRecordsTest : ::testing::Test {
    TempDir tmp;
    // Writes bytes to a file of their own and checks it.
    bool agree(const std::string& bytes) {
        const fs::path path = tmp.path / "package.apk";
        write_file(path, bytes);
        return zip_records_agree(path.string().c_str());
    }
    bool starts(const std::string& bytes) {
        const fs::path path = tmp.path / "package.apk";
        write_file(path, bytes);
        return starts_as_zip(path.string().c_str());
    }
};

// Where a field stands in each record, from the record's start.
struct ZipField {
    const char* name;
    size_t in_local;
    size_t in_central;
    unsigned char flip;  // XOR-ed into the field's first byte
};

TEST_F(ZipRecordsTest, OneFieldThatDiffersBetweenTheRecordsIsDamage) {
    const std::vector<std::string> names = {"assets/a.txt", "assets/b.txt", "lib/arm64-v8a/libGame.so"};
    const Zip zip = make_zip(names);
    ASSERT_TRUE(agree(zip.bytes));
    const ZipField fields[] = {
        {"signature", 0, 0, 0x01},   {"flags", 6, 8, 0x01},         {"method", 8, 10, 0x08},
        {"CRC", 14, 16, 0x01},       {"packed size", 18, 20, 0x01}, {"size", 22, 24, 0x01},
        {"name length", 26, 28, 0x01}, {"name", 30, 46, 0x20},
    };
    const size_t last = names.size() - 1;
    for (const ZipField& field : fields) {
        for (size_t member : {size_t{0}, last}) {
            for (bool local : {true, false}) {
                SCOPED_TRACE(std::string(field.name) + (member == 0 ? " of the first member" : " of the last member") +
                             (local ? " in its local header" : " in its central record"));
                std::string damaged = zip.bytes;
                damaged[local ? zip.local_at[member] + field.in_local : zip.central_at[member] + field.in_central] ^=
                    static_cast<char>(field.flip);
                EXPECT_FALSE(agree(damaged));
            }
        }
    }
}

TEST_F(ZipRecordsTest, TheZipIsFoundFromItsEnd) {
    const std::vector<std::string> names = {"assets/a.txt", "assets/b.txt"};
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\n\r\n";
    const Zip plain = make_zip(names);
    const Zip prefixed = make_zip(names, false, header);
    std::string prefixed_flipped = prefixed.bytes;
    prefixed_flipped[prefixed.local_at[1] + 30] ^= 0x20;
    std::string tar(1024, '\0');
    tar.replace(257, 6, std::string("ustar\0", 6));
    const struct {
        const char* label;
        std::string bytes;
        bool agree;
        bool starts;
    } cases[] = {
        {"a plain zip", plain.bytes, true, true},
        {"bytes in front", prefixed.bytes, true, false},
        {"bytes in front, a name flipped", prefixed_flipped, false, false},
        {"a zip cut before its end record", plain.bytes.substr(0, plain.central_at[0]), false, true},
        {"a zip followed by another's end", plain.bytes + make_zip({"x"}).bytes, false, true},
        {"an end record alone", make_zip({}).bytes, true, false},
        {"8 bytes that begin as an end record", std::string("PK\x05\x06\0\0\0\0", 8), false, false},
        {"3 bytes of a local header", "PK\x03", true, false},
        {"a tar file holding a zip", tar + plain.bytes, true, false},
        {"no zip at all", std::string(4096, 'x'), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(agree(c.bytes), c.agree);
        EXPECT_EQ(starts(c.bytes), c.starts);
    }
}

TEST_F(ZipRecordsTest, Zip64EndRecordsReachPastTheSixteenBitCount) {
    // More members than an end record's 16-bit count holds: the last one
    // is compared too.
    std::vector<std::string> names;
    for (unsigned i = 0; i < 65537; ++i) names.push_back("m" + std::to_string(100000 + i));
    const Zip zip = make_zip(names, true);
    EXPECT_TRUE(agree(zip.bytes));
    for (bool local : {true, false}) {
        SCOPED_TRACE(local ? "the last local name flipped" : "the last central name flipped");
        std::string damaged = zip.bytes;
        damaged[local ? zip.local_at.back() + 30 : zip.central_at.back() + 46] ^= 0x01;
        EXPECT_FALSE(agree(damaged));
    }
}

}  // namespace
