// Fuzz target: the package stage's readers of what the archive tool is
// given and says, on arbitrary bytes. The bytes are read as an archive by
// the zip record check, which must answer without reading outside the file
// and take a tar file, or anything that neither begins as a zip file nor
// holds a zip end record, as no zip file; and
// line by line as the tool's verbose listing, whose reader must hand back a
// name that is whole, without its closing '/', and shown from inside the
// line. The names read are kept as a whole listing, whose check for a name
// that stands twice must agree with a plain set of them.
#include <string.h>

#include <set>
#include <string>

#include "fuzz_support.h"
#include "phone/packages/unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzz_scratch("archive.apk");
    fuzz_write_file(path, data, size);
    bool agree = zip_records_agree(path.c_str());
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    bool begins_as_zip = bytes.compare(0, 4, "PK\3\4") == 0 || bytes.compare(0, 4, "PK\5\6") == 0;
    bool has_end_record = bytes.find("PK\5\6") != std::string::npos;
    bool tar = size >= 262 && bytes.compare(257, 5, "ustar") == 0;
    FUZZ_CHECK(agree || (begins_as_zip || has_end_record), "a file that is no zip file fails the zip record check");
    FUZZ_CHECK(agree || !tar || begins_as_zip, "a tar file fails the zip record check");

    std::string text(reinterpret_cast<const char*>(data), size);
    MemberList kept = {};
    std::set<std::string> names;
    bool repeated = false;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.size() >= STREAM_LINE_CAP || line.find('\0') != std::string::npos) continue;
        static ListedMember member;
        if (!parse_listed(line.c_str(), &member)) continue;
        size_t length = strlen(member.name);
        FUZZ_CHECK(length > 0 && member.name[length - 1] != '/', "a listed name is empty or ends in '/'");
        FUZZ_CHECK(member.shown >= line.c_str() && member.shown <= line.c_str() + line.size(),
                   "a listed name is shown from outside its line");
        repeated = !names.insert(member.name).second || repeated;
        FUZZ_CHECK(keep_member(&kept, member, true, member.shown), "a listed member is not kept");
    }
    size_t twice = find_named_twice(&kept);
    FUZZ_CHECK((twice != SIZE_MAX) == repeated, "a name twice is missed, or one is seen that is not");
    FUZZ_CHECK(twice == SIZE_MAX || names.count(kept_name(kept, twice)) == 1, "the name twice is no listed name");
    free_members(&kept);
    return 0;
}
