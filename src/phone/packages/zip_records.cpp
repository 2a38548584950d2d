// A zip file names every member twice: in its local header, in front of
// the data, and in the central directory at the end. The archive tool takes
// the name from one and the type and sizes from the other, and the data's
// checksum covers neither, so one damaged byte in either record can put a
// member under another name. This reads both records of every member and
// compares them.
#include <stdio.h>
#include <string.h>

#include "phone/packages/unpack.h"
#include "platform/platform.h"

namespace {

// Signatures of the records, as the bytes of the file hold them.
constexpr uint32_t LOCAL_HEADER = 0x04034B50;
constexpr uint32_t CENTRAL_HEADER = 0x02014B50;
constexpr uint32_t END_RECORD = 0x06054B50;
constexpr uint32_t ZIP64_END_RECORD = 0x06064B50;
constexpr uint32_t ZIP64_LOCATOR = 0x07064B50;
// Sizes of the fixed parts of the records.
constexpr size_t LOCAL_SIZE = 30;
constexpr size_t CENTRAL_SIZE = 46;
constexpr size_t END_SIZE = 22;
constexpr size_t LOCATOR_SIZE = 20;
constexpr size_t ZIP64_END_SIZE = 56;
// The end record stands in the last END_SIZE + 65535 bytes (its comment).
constexpr size_t END_SEARCH = END_SIZE + 0xFFFF;
// General purpose flags: the data is encrypted; sizes and checksum follow
// the data instead.
constexpr unsigned ENCRYPTED = 0x01;
constexpr unsigned SIZES_AFTER_DATA = 0x08;
// General purpose flags that change how a member is read: encrypted, sizes
// after the data, names in UTF-8.
constexpr unsigned COMPARED_FLAGS = 0x0809;
// The most bytes of a name; the length field holds 16 bits.
constexpr size_t NAME_MAX_BYTES = 0xFFFF;

unsigned get16(const unsigned char* at) { return at[0] | (at[1] << 8); }

uint32_t get32(const unsigned char* at) {
    return static_cast<uint32_t>(get16(at)) | (static_cast<uint32_t>(get16(at + 2)) << 16);
}

uint64_t get64(const unsigned char* at) {
    return static_cast<uint64_t>(get32(at)) | (static_cast<uint64_t>(get32(at + 4)) << 32);
}

bool read_at(FILE* file, uint64_t offset, void* buffer, size_t length) {
    return plat_seek(file, offset) && fread(buffer, 1, length, file) == length;
}

// A window of the file kept in memory, so that the records of many small
// members, which lie close together, come from one read instead of a seek
// and a read each.
constexpr size_t WINDOW_SIZE = 1u << 16;
struct Window {
    uint64_t start;
    size_t length;
    unsigned char bytes[WINDOW_SIZE];
};

// Reads length bytes at offset through window, which is refilled from
// offset when they are not all in it.
bool read_through(Window* window, FILE* file, uint64_t offset, void* buffer, size_t length) {
    if (length > WINDOW_SIZE) return read_at(file, offset, buffer, length);
    if (offset < window->start || offset - window->start + length > window->length) {
        if (!plat_seek(file, offset)) return false;
        window->start = offset;
        window->length = fread(window->bytes, 1, WINDOW_SIZE, file);
        if (length > window->length) return false;
    }
    memcpy(buffer, window->bytes + (offset - window->start), length);
    return true;
}

// Where the central directory lies and how many records it holds.
struct Directory {
    uint64_t offset;      // where the first central record stands in the file
    uint64_t count;
    uint64_t correction;  // the bytes in front of the zip, added to every offset its records give
};

// Reads the end record (and its zip64 form), searched from the end of the
// file as readers do. The offsets a zip's records give count from the zip's
// own start; bytes in front of it (a self-extracting program, a saved
// reply header) move it, by as much as lies between where the central
// directory is said to end and where the end record stands. Returns 0 when
// the file has no end record at all (it is no zip file, or its end is lost),
// 1 when dir is filled, -1 when the records there do not hold together.
int find_directory(FILE* file, uint64_t file_size, Directory* dir) {
    static unsigned char tail[END_SEARCH];
    size_t length = file_size < END_SEARCH ? static_cast<size_t>(file_size) : END_SEARCH;
    uint64_t start = file_size - length;
    if (length < END_SIZE || !read_at(file, start, tail, length)) return 0;
    size_t at = length - END_SIZE + 1;
    do {
        if (at-- == 0) return 0;
    } while (get32(tail + at) != END_RECORD);
    const unsigned char* end = tail + at;
    uint64_t directory_end = start + at;  // where the central directory ends: the end record
    dir->count = get16(end + 10);
    uint64_t size = get32(end + 12);
    uint64_t offset = get32(end + 16);
    if (dir->count == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF) {
        // A zip64 file: the locator stands just before the end record, and
        // the zip64 end record, as a rule, just before the locator; the
        // locator's offset to it is moved like every other.
        unsigned char locator[LOCATOR_SIZE];
        unsigned char record[ZIP64_END_SIZE];
        if (directory_end < LOCATOR_SIZE + ZIP64_END_SIZE ||
            !read_at(file, directory_end - LOCATOR_SIZE, locator, sizeof locator) ||
            get32(locator) != ZIP64_LOCATOR) {
            return -1;
        }
        uint64_t record_at = get64(locator + 8);
        if (!read_at(file, record_at, record, sizeof record) || get32(record) != ZIP64_END_RECORD) {
            record_at = directory_end - LOCATOR_SIZE - ZIP64_END_SIZE;
            if (!read_at(file, record_at, record, sizeof record) || get32(record) != ZIP64_END_RECORD) return -1;
        }
        dir->count = get64(record + 32);
        size = get64(record + 40);
        offset = get64(record + 48);
        directory_end = record_at;
    }
    if (offset > directory_end || size > directory_end - offset) return -1;
    dir->correction = directory_end - (offset + size);
    dir->offset = offset + dir->correction;
    return 1;
}

// One member's fields that both records give.
struct Record {
    unsigned flags;
    unsigned method;
    uint32_t crc;
    uint32_t packed;
    uint32_t size;
};

Record record_fields(const unsigned char* at) {
    // From the flags on, both records lay these fields out alike.
    return {get16(at), get16(at + 2), get32(at + 8), get32(at + 12), get32(at + 16)};
}

// True when the sizes and checksum stand in both records and agree; records
// that keep them behind the data or in a zip64 field are left to the
// archive tool, which checks the data against them.
bool fields_agree(const Record& central, const Record& local) {
    if (central.method != local.method || ((central.flags ^ local.flags) & COMPARED_FLAGS) != 0) return false;
    if (local.flags & SIZES_AFTER_DATA) return true;
    if (central.crc != local.crc) return false;
    if (local.packed == 0xFFFFFFFF || local.size == 0xFFFFFFFF || central.packed == 0xFFFFFFFF ||
        central.size == 0xFFFFFFFF) {
        return true;
    }
    return central.packed == local.packed && central.size == local.size;
}

// The body of the zip64 field (id 0x0001) in a record's extra fields, and
// its length in *field; nullptr when there is none or a field runs past the
// end.
const unsigned char* zip64_field(const unsigned char* extra, size_t length, size_t* field) {
    for (size_t at = 0; at + 4 <= length;) {
        unsigned id = get16(extra + at);
        *field = get16(extra + at + 2);
        if (at + 4 + *field > length) return nullptr;
        if (id == 0x0001) return extra + at + 4;
        at += 4 + *field;
    }
    return nullptr;
}

// The 64-bit sizes of a member from a zip64 extra field, each where the
// central record holds 0xFFFFFFFF (the field holds them in this order);
// false when one of them is not there.
bool zip64_sizes(const unsigned char* extra, size_t length, const Record& central, uint64_t* size, uint64_t* packed) {
    *size = central.size;
    *packed = central.packed;
    if (central.size != 0xFFFFFFFF && central.packed != 0xFFFFFFFF) return true;
    size_t field = 0;
    const unsigned char* body = zip64_field(extra, length, &field);
    if (body == nullptr) return false;
    size_t used = 0;
    if (central.size == 0xFFFFFFFF) {
        if (field < 8) return false;
        *size = get64(body);
        used = 8;
    }
    if (central.packed == 0xFFFFFFFF) {
        if (used + 8 > field) return false;
        *packed = get64(body + used);
    }
    return true;
}

// The 64-bit offset of a local header from a zip64 extra field, where the
// central record holds 0xFFFFFFFF; false when it is not there.
bool zip64_offset(const unsigned char* extra, size_t length, const Record& central, uint64_t* offset) {
    size_t field = 0;
    const unsigned char* body = zip64_field(extra, length, &field);
    if (body == nullptr) return false;
    // In this order, each only where the record holds 0xFFFFFFFF.
    size_t skip = (central.size == 0xFFFFFFFF ? 8 : 0) + (central.packed == 0xFFFFFFFF ? 8 : 0);
    if (skip + 8 > field) return false;
    *offset = get64(body + skip);
    return true;
}

}  // namespace

bool starts_as_zip(const char* path) {
    FILE* file = plat_open_regular_read(path);
    if (!file) return false;
    unsigned char head[4] = {};
    bool zip = fread(head, 1, sizeof head, file) == sizeof head && get32(head) == LOCAL_HEADER;
    fclose(file);
    return zip;
}

// The bytes of a file's start that tell a tar file.
constexpr size_t TAR_MAGIC_AT = 257;
constexpr size_t HEAD_SIZE = 512;

bool zip_records_agree(const char* path, void (*on_record)(const ZipRecordSeen& seen, void* context), void* context) {
    FILE* file = plat_open_regular_read(path);
    if (!file) return false;
    int64_t file_size = plat_file_size(file);
    unsigned char head[HEAD_SIZE] = {};
    size_t head_length = fread(head, 1, sizeof head, file);
    bool begins_as_zip = head_length >= 4 && (get32(head) == LOCAL_HEADER || get32(head) == END_RECORD);
    // The tool takes a file that begins as a tar file for one, though it may
    // well hold a zip file's records (of an APK inside it).
    bool tar = head_length >= TAR_MAGIC_AT + 5 && memcmp(head + TAR_MAGIC_AT, "ustar", 5) == 0;
    Directory dir = {};
    int found = tar ? 0 : file_size < 0 ? -1 : find_directory(file, static_cast<uint64_t>(file_size), &dir);
    // A file that begins as a zip file but whose end is lost is read by no
    // one as the zip it was; nor is one whose end record sits in a zip
    // behind its start (a bundle cut short after a whole APK inside it).
    bool agree = (found == 1 && !(begins_as_zip && dir.correction != 0)) || (found == 0 && !begins_as_zip);
    static unsigned char central_name[NAME_MAX_BYTES];
    static unsigned char local_name[NAME_MAX_BYTES];
    static unsigned char extra[0xFFFF];
    // One window walks the central directory, the other the local headers.
    static Window central_window;
    static Window local_window;
    central_window.length = 0;
    local_window.length = 0;
    uint64_t next = dir.offset;
    for (uint64_t i = 0; found == 1 && agree && i < dir.count; ++i) {
        unsigned char central[CENTRAL_SIZE];
        unsigned char local[LOCAL_SIZE];
        agree = read_through(&central_window, file, next, central, sizeof central) &&
                get32(central) == CENTRAL_HEADER;
        if (!agree) break;
        size_t name_length = get16(central + 28);
        size_t extra_length = get16(central + 30);
        Record in_directory = record_fields(central + 8);
        uint64_t local_at = get32(central + 42);
        agree = read_through(&central_window, file, next + CENTRAL_SIZE, central_name, name_length) &&
                read_through(&central_window, file, next + CENTRAL_SIZE + name_length, extra, extra_length) &&
                (local_at != 0xFFFFFFFF || zip64_offset(extra, extra_length, in_directory, &local_at)) &&
                read_through(&local_window, file, local_at + dir.correction, local, sizeof local) &&
                get32(local) == LOCAL_HEADER && get16(local + 26) == name_length &&
                read_through(&local_window, file, local_at + dir.correction + LOCAL_SIZE, local_name, name_length) &&
                memcmp(central_name, local_name, name_length) == 0 &&
                fields_agree(in_directory, record_fields(local + 6));
        if (agree && on_record != nullptr) {
            ZipRecordSeen seen = {};
            seen.name = central_name;
            seen.name_length = name_length;
            seen.size = in_directory.size;
            seen.encrypted = (in_directory.flags & ENCRYPTED) != 0;
            seen.method = in_directory.method;
            seen.crc = in_directory.crc;
            // The data follow the local header's name and extra field.
            seen.data_offset = local_at + dir.correction + LOCAL_SIZE + name_length + get16(local + 28);
            seen.sizes_known = zip64_sizes(extra, extra_length, in_directory, &seen.full_size, &seen.packed_size);
            on_record(seen, context);
        }
        next += CENTRAL_SIZE + name_length + extra_length + get16(central + 32);
    }
    fclose(file);
    return agree;
}
