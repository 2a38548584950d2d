// wadgen: the fixture writer for game archives (see wadgen.h).
#include "wadgen/wadgen.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <sstream>

#include "archive/archive.h"
#include "platform/platform.h"

namespace {

// Upper bound on the buffer in write_region: larger regions are produced and written in pieces of
// 1 MiB, so a filled entry of several gigabytes costs no more memory than this.
constexpr size_t CHUNK = 1 << 20;

// Appends the low bytes of value, least significant first, and drops the rest: 0x0102 in 4 bytes
// becomes 02 01 00 00. The counts and ids in header_area go out as 4 bytes, offsets and sizes as
// 8.
void put_le(std::vector<uint8_t>* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The plain header area: header block, counts, table, records, block.
std::vector<uint8_t> header_area(const WadgenArchive& a) {
    // The header block is cut or padded with zeros to exactly ARCHIVE_HEADER_SIZE, so the item
    // count sits at the same offset whatever length a.header has.
    std::vector<uint8_t> out(a.header.begin(), a.header.begin() + std::min(a.header.size(), ARCHIVE_HEADER_SIZE));
    out.resize(ARCHIVE_HEADER_SIZE, 0);
    // A negative count means "derive it". The division rounds down, so a 12-byte table of 8-byte
    // items counts as 1 although all 12 bytes are written. An overriding count changes only these
    // four bytes and moves nothing after them.
    uint64_t items = a.item_count >= 0 ? static_cast<uint64_t>(a.item_count) : a.table.size() / ARCHIVE_ITEM_SIZE;
    put_le(&out, items, 4);
    out.insert(out.end(), a.table.begin(), a.table.end());
    uint64_t n = a.entry_count >= 0 ? static_cast<uint64_t>(a.entry_count) : a.entries.size();
    put_le(&out, n, 4);
    for (const WadgenEntry& e : a.entries) {
        // With its 12 opaque bytes a record takes 4 + 12 + 4 * 8 = 48 bytes. wadgen_resolve must
        // have run before, or WADGEN_AUTO itself would be written as an offset or size.
        put_le(&out, e.id, 4);
        out.insert(out.end(), e.opaque, e.opaque + sizeof(e.opaque));
        put_le(&out, e.data_offset, 8);
        put_le(&out, e.stored_size, 8);
        put_le(&out, e.second_size, 8);
        put_le(&out, e.tail_word, 8);
    }
    uint64_t b = a.block_size >= 0 ? static_cast<uint64_t>(a.block_size) : a.block.size();
    put_le(&out, b, 4);
    out.insert(out.end(), a.block.begin(), a.block.end());
    return out;
}

// With a fill set, fill_size alone decides and e.data is ignored.
uint64_t data_length(const WadgenEntry& e) {
    return e.fill == WADGEN_FILL_NONE ? e.data.size() : e.fill_size;
}

// Writes count plain bytes produced by `byte_at(i)` scrambled at offset,
// clipped to limit. Returns false on a failed seek or write.
template <typename ByteAt>
bool write_region(FILE* file, uint64_t offset, uint64_t count, uint64_t limit, ByteAt byte_at) {
    // A region wholly past limit counts as written, so cutting a file short is no error. With
    // limit 5000, a region of 2000 bytes at 4096 shrinks to 904. Subtracting from limit, instead
    // of adding offset and count, avoids an overflow for huge counts.
    if (offset >= limit || count == 0) return true;
    if (count > limit - offset) count = limit - offset;
    if (!plat_seek(file, offset)) return false;
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(count, CHUNK)));
    for (uint64_t done = 0; done < count;) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(count - done, CHUNK));
        for (size_t i = 0; i < piece; i++) chunk[i] = byte_at(done + i);
        // The key depends on the position in the file, so the piece's absolute offset is passed;
        // the result is then the same however the region is split. Scrambling works in place,
        // which is fine because byte_at refills the buffer for each piece.
        wadgen_scramble(chunk.data(), piece, offset + done);
        if (fwrite(chunk.data(), 1, piece, file) != piece) return false;
        done += piece;
    }
    return true;
}

bool parse_number(const std::string& word, uint64_t* value) {
    // strtoull takes nothing from an empty word and leaves end at its terminator, so without this
    // test "" would pass as 0.
    if (word.empty()) return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise reject a good number.
    errno = 0;
    unsigned long long v = strtoull(word.c_str(), &end, 0);
    // strtoull accepts a minus sign and wraps the value, turning "-1" into the largest 64-bit
    // number; hence the explicit test.
    if (errno != 0 || *end != 0 || word[0] == '-') return false;
    *value = v;
    return true;
}

// Two digits make one byte, and an empty word gives no bytes and succeeds. When a later pair is
// bad, out keeps the bytes parsed before it.
bool parse_hex(const std::string& word, std::vector<uint8_t>* out) {
    if (word.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < word.size(); i += 2) {
        char pair[3] = {word[i], word[i + 1], 0};
        char* end = nullptr;
        unsigned long v = strtoul(pair, &end, 16);
        // strtoul would accept a sign in front, so "+5" would parse as 5; testing the first
        // character rules that out. A bad second character shows up as *end not being 0.
        if (*end != 0 || !isxdigit(static_cast<unsigned char>(pair[0]))) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

bool read_whole_file(const std::string& path, std::vector<uint8_t>* out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    out->clear();
    uint8_t buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + got);
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
    bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

// seed takes the place of an entry id, so equal seeds give equal bytes and a longer pattern starts
// with the shorter one.
std::vector<uint8_t> pattern(uint64_t count, uint32_t seed) {
    std::vector<uint8_t> out(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; i++) out[i] = wadgen_pattern_byte(WADGEN_FILL_PATTERN, seed, i);
    return out;
}

}  // namespace

WadgenArchive wadgen_archive(uint32_t items) {
    WadgenArchive a;
    a.header.resize(ARCHIVE_HEADER_SIZE);
    // Starts after the signature, which is copied in below. Each byte follows from its position
    // modulo 256: at 300 it is 300 * 7 + 3 = 2103, stored as 55.
    for (size_t i = sizeof(ARCHIVE_SIGNATURE); i < ARCHIVE_HEADER_SIZE; i++) {
        a.header[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    memcpy(a.header.data(), ARCHIVE_SIGNATURE, sizeof(ARCHIVE_SIGNATURE));
    a.table = pattern(ARCHIVE_ITEM_SIZE * items, 0x7AB1E);
    return a;
}

// The returned pointer leads into archive->entries, so it holds only until the next entry is
// added, which may move the vector's storage.
WadgenEntry* wadgen_add_entry(WadgenArchive* archive, uint32_t id, const std::vector<uint8_t>& data) {
    WadgenEntry e;
    e.id = id;
    for (size_t i = 0; i < sizeof(e.opaque); i++) e.opaque[i] = static_cast<uint8_t>(id * 13 + i);
    e.data = data;
    archive->entries.push_back(e);
    return &archive->entries.back();
}

// Works from the real lengths, not from item_count, entry_count or block_size, because header_area
// writes the real contents whatever counts it states.
uint64_t wadgen_header_area_end(const WadgenArchive& a) {
    return archive_header_area_end(a.table.size(), a.entries.size(), a.block.size());
}

// Fills in what is still WADGEN_AUTO and leaves given values alone. Only automatically placed
// entries advance next: from data_start 4096, entries of 100 bytes (automatic), any length
// (offset=9000) and 50 bytes (automatic) land at 4096, 9000 and 4196.
void wadgen_resolve(WadgenArchive* a) {
    if (a->data_start == WADGEN_AUTO) a->data_start = archive_data_start(wadgen_header_area_end(*a));
    uint64_t next = a->data_start;
    for (WadgenEntry& e : a->entries) {
        if (e.data_offset == WADGEN_AUTO) {
            e.data_offset = next;
            next += data_length(e);
        }
        if (e.stored_size == WADGEN_AUTO) e.stored_size = data_length(e);
        // Has to follow the line above, since it copies the stored size: size=10 without second
        // gives 10 for both.
        if (e.second_size == WADGEN_AUTO) e.second_size = e.stored_size;
    }
}

// Depends on nothing but its arguments, so write_region can ask for bytes piece by piece and
// wadgen_entry_bytes gets the same ones. The MP3 and ID3 marks replace the first two or three
// bytes; the pattern goes on from there.
uint8_t wadgen_pattern_byte(WadgenFill fill, uint32_t id, uint64_t i) {
    if (fill == WADGEN_FILL_MP3 && i < 2) return i == 0 ? 0xFF : 0xFB;
    if (fill == WADGEN_FILL_ID3 && i < 3) return static_cast<uint8_t>("ID3"[i]);
    // The shift by 29 below brings the low five bits of id into the top five bits of the byte. The
    // i >> 11 term changes every 2048 bytes.
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ (uint64_t{id} << 32);
    return static_cast<uint8_t>((x >> 29) ^ (i >> 11));
}

std::vector<uint8_t> wadgen_entry_bytes(const WadgenEntry& e) {
    if (e.fill == WADGEN_FILL_NONE) return e.data;
    std::vector<uint8_t> out(static_cast<size_t>(e.fill_size));
    for (uint64_t i = 0; i < e.fill_size; i++) out[i] = wadgen_pattern_byte(e.fill, e.id, i);
    return out;
}

// XOR undoes itself, so a second call with the same offset restores the plain bytes. The parity is
// that of the file position: with offset 2049, bytes[0] gets the odd key.
void wadgen_scramble(uint8_t* bytes, size_t count, uint64_t offset) {
    for (size_t i = 0; i < count; i++) bytes[i] ^= ((offset + i) & 1) ? ARCHIVE_KEY_ODD : ARCHIVE_KEY_EVEN;
}

// Resolves a copy, so the caller's description keeps its WADGEN_AUTO values. A failure after the
// file was created leaves it behind incomplete.
bool wadgen_write(const WadgenArchive& description, const char* path, std::string* error) {
    WadgenArchive a = description;
    wadgen_resolve(&a);
    std::vector<uint8_t> area = header_area(a);

    uint64_t natural = area.size();
    for (const WadgenEntry& e : a.entries) {
        uint64_t length = data_length(e);
        // An entry without data does not lengthen the file, even when its offset lies far beyond
        // the rest.
        if (length > 0) natural = std::max(natural, e.data_offset + length);
    }
    const uint64_t limit = a.file_size >= 0 ? static_cast<uint64_t>(a.file_size) : natural;

    FILE* file = fopen(path, "wb");
    if (file == nullptr) {
        *error = std::string("cannot create ") + path;
        return false;
    }
    // Header area first, then entries in order, so where regions overlap the later one wins; an
    // entry whose offset lies inside the header area overwrites part of it.
    bool ok = write_region(file, 0, area.size(), limit, [&](uint64_t i) { return area[i]; });
    for (const WadgenEntry& e : a.entries) {
        if (!ok) break;
        if (e.fill == WADGEN_FILL_NONE) {
            ok = write_region(file, e.data_offset, e.data.size(), limit, [&](uint64_t i) { return e.data[i]; });
        } else {
            ok = write_region(file, e.data_offset, e.fill_size, limit,
                              [&](uint64_t i) { return wadgen_pattern_byte(e.fill, e.id, i); });
        }
    }
    // Zero bytes (stored as they are) up to a requested length beyond the end.
    if (ok && limit > natural) {
        static const uint8_t zero = 0;
        ok = plat_seek(file, limit - 1) && fwrite(&zero, 1, 1, file) == 1;
    }
    // fclose flushes what is still buffered, so a full disk may only show here. It runs after a
    // failed write too, to release the file.
    if (fclose(file) != 0) ok = false;
    if (!ok) *error = std::string("cannot write ") + path;
    return ok;
}

const char* wadgen_description_help() {
    return "Description: one command a line; '#' starts a comment. Numbers are decimal or 0x-hex.\n"
           "  items N            item table of N 8-byte items (patterned bytes)\n"
           "  table-hex HEX      item table given as hex bytes\n"
           "  header OFFSET HEX  plain bytes put into the header block at OFFSET\n"
           "  item-count N       item count written at 2048 (default: table bytes / 8)\n"
           "  entry-count N      entry count written (default: number of entries)\n"
           "  block N            final block of N patterned bytes\n"
           "  block-hex HEX      final block given as hex bytes\n"
           "  block-size N       final block size written (default: block length)\n"
           "  data-start N       offset of the first placed data (default: header area end\n"
           "                     rounded up to 2048)\n"
           "  file-size N        cut the file to N bytes, or extend it with zeros\n"
           "  entry ID [KEY=VALUE ...]  one entry record; its data, at most one of:\n"
           "       hex=HEX  file=PATH  mp3=N (FF FB then patterned bytes)  id3=N (\"ID3\" then\n"
           "       patterned bytes)  fill=N (patterned bytes)\n"
           "     and the fields: offset=N (default: after the previous placed data)\n"
           "       size=N (stored_size, default: data length)  second=N (default: size)\n"
           "       tail=N (default 0)  opaque=HEX (12 bytes)\n";
}

// Replaces *archive at the start, so after a failure it holds the commands read so far. Entries
// add up, while for the other settings the last command wins. Automatic offsets and sizes stay
// unresolved until wadgen_write.
bool wadgen_parse_description(const std::string& text, WadgenArchive* archive, std::string* error) {
    *archive = wadgen_archive(0);
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        number++;
        size_t hash = line.find('#');
        // Cut before the line is split, so a '#' inside a value, such as a file name, ends the
        // line as well.
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.empty()) continue;
        auto fail = [&](const std::string& why) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        };
        uint64_t n = 0;
        const std::string& cmd = w[0];
        if (cmd == "entry") {
            if (w.size() < 2 || !parse_number(w[1], &n) || n > UINT32_MAX) return fail("entry needs an id");
            // Stays valid for the whole loop below, as no other entry is added until the next
            // line.
            WadgenEntry* e = wadgen_add_entry(archive, static_cast<uint32_t>(n), {});
            for (size_t i = 2; i < w.size(); i++) {
                size_t eq = w[i].find('=');
                if (eq == std::string::npos) return fail("expected KEY=VALUE: " + w[i]);
                std::string key = w[i].substr(0, eq), value = w[i].substr(eq + 1);
                uint64_t v = 0;
                // Tried for every key, but a failure matters only to the keys that need a number;
                // a path or hex text may fail here.
                bool is_number = parse_number(value, &v);
                if (key == "hex") {
                    if (!parse_hex(value, &e->data)) return fail("bad hex: " + value);
                } else if (key == "file") {
                    if (!read_whole_file(value, &e->data)) return fail("cannot read " + value);
                } else if (key == "mp3" || key == "id3" || key == "fill") {
                    if (!is_number) return fail("bad number: " + value);
                    // A fill takes precedence over bytes from hex or file on the same line, in
                    // whichever order they stand.
                    e->fill = key == "mp3" ? WADGEN_FILL_MP3 : key == "id3" ? WADGEN_FILL_ID3 : WADGEN_FILL_PATTERN;
                    e->fill_size = v;
                } else if (key == "opaque") {
                    std::vector<uint8_t> bytes;
                    if (!parse_hex(value, &bytes) || bytes.size() != 12) return fail("opaque needs 12 hex bytes");
                    memcpy(e->opaque, bytes.data(), 12);
                } else if (key == "offset" || key == "size" || key == "second" || key == "tail") {
                    if (!is_number) return fail("bad number: " + value);
                    (key == "offset" ? e->data_offset
                     : key == "size" ? e->stored_size
                     : key == "second" ? e->second_size
                                       : e->tail_word) = v;
                } else {
                    return fail("unknown key: " + key);
                }
            }
            continue;
        }
        if (cmd == "header") {
            std::vector<uint8_t> bytes;
            if (w.size() != 3 || !parse_number(w[1], &n) || !parse_hex(w[2], &bytes) ||
                n + bytes.size() > ARCHIVE_HEADER_SIZE)
                return fail("header needs OFFSET HEX within 2048 bytes");
            std::copy(bytes.begin(), bytes.end(), archive->header.begin() + static_cast<ptrdiff_t>(n));
            continue;
        }
        if (cmd == "table-hex" || cmd == "block-hex") {
            if (w.size() != 2 || !parse_hex(w[1], cmd == "table-hex" ? &archive->table : &archive->block))
                return fail(cmd + " needs HEX");
            continue;
        }
        // The remaining commands take exactly one number. This comes before the name is checked,
        // so "foo" reports "expected: foo N" and only "foo 5" reports an unknown command.
        if (w.size() != 2 || !parse_number(w[1], &n)) return fail("expected: " + cmd + " N");
        if (cmd == "items") {
            archive->table = wadgen_archive(static_cast<uint32_t>(n)).table;
        } else if (cmd == "block") {
            archive->block = pattern(n, 0xB10C);
        } else if (cmd == "item-count" || cmd == "entry-count" || cmd == "block-size" || cmd == "file-size") {
            // These fields are signed and a negative value means "not given", so a number above
            // INT64_MAX would turn into the default.
            if (n > static_cast<uint64_t>(INT64_MAX)) return fail("number too large");
            (cmd == "item-count" ? archive->item_count
             : cmd == "entry-count" ? archive->entry_count
             : cmd == "block-size" ? archive->block_size
                                   : archive->file_size) = static_cast<int64_t>(n);
        } else if (cmd == "data-start") {
            archive->data_start = n;
        } else {
            return fail("unknown command: " + cmd);
        }
    }
    return true;
}
