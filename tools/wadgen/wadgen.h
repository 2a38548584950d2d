// wadgen: writes files in the game's scrambled archive format from a plain
// description, for tests, benchmarks and sample game copies. It takes the
// layout's names and key bytes from archive/archive.h but lays the bytes out
// itself, apart from the program's reader and radio stage, from the
// description (including damaged counts, sizes and offsets), and never
// checks it for sense.
//
// Typical use:
//   WadgenArchive wad = wadgen_archive(1);          // header block, one item
//   wadgen_add_entry(&wad, 7, {0xFF, 0xFB, 0x90});  // data placed after the header area
//   wadgen_resolve(&wad);                           // optional: fills in the offsets
//   std::string error;
//   if (!wadgen_write(wad, "main.obb", &error)) ...
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// "Fill in from the rest of the description" for the fields that allow it.
constexpr uint64_t WADGEN_AUTO = UINT64_MAX;

// Generated data for entries too big to hold in memory (benchmark OBBs).
enum WadgenFill {
    WADGEN_FILL_NONE,     // the entry's data are its `data` bytes
    WADGEN_FILL_PATTERN,  // fill_size bytes of wadgen_pattern_byte
    WADGEN_FILL_MP3,      // the same, but starting with an MPEG frame header FF FB
    WADGEN_FILL_ID3,      // the same, but starting with "ID3"
};

// One entry record and, optionally, the data it points at. Every size and
// offset is written as given, so a record may point past the end of the
// file or claim more bytes than it has.
struct WadgenEntry {
    uint32_t id = 0;
    uint8_t opaque[12] = {};
    uint64_t data_offset = WADGEN_AUTO;  // AUTO: placed back to back after the previous AUTO entry
    uint64_t stored_size = WADGEN_AUTO;  // AUTO: the length of the data
    uint64_t second_size = WADGEN_AUTO;  // AUTO: stored_size
    uint64_t tail_word = 0;
    std::vector<uint8_t> data;           // plain bytes, written scrambled at data_offset
    WadgenFill fill = WADGEN_FILL_NONE;  // generated data in place of `data`
    uint64_t fill_size = 0;              // length of the generated data
};

// A whole archive file. The physical layout follows the buffers (the entry
// count lies behind table.size() bytes of item table, the records after it,
// and so on); the counts written into the file follow the overrides when
// they are set.
struct WadgenArchive {
    std::vector<uint8_t> header;       // plain header block; cut or padded with zeros to its size
    std::vector<uint8_t> table;        // plain item table
    std::vector<WadgenEntry> entries;  // the entry records in file order
    std::vector<uint8_t> block;        // plain final block
    int64_t item_count = -1;           // written after the header block; -1: the items in table
    int64_t entry_count = -1;          // written after the table; -1: entries.size()
    int64_t block_size = -1;           // written after the records; -1: block.size()
    uint64_t data_start = WADGEN_AUTO;  // first AUTO data offset; AUTO: archive_data_start
    int64_t file_size = -1;            // -1: natural end; else the file is cut or zero-extended to it
};

// A well-formed header block ("DAWL", 1, 1, then a fixed pattern) and an
// item table of `items` items of patterned bytes; no entries, empty block.
WadgenArchive wadgen_archive(uint32_t items);

// Appends an entry with the given plain data, both sizes set to its length,
// tail_word 0, data placed automatically. Returns the new entry.
WadgenEntry* wadgen_add_entry(WadgenArchive* archive, uint32_t id, const std::vector<uint8_t>& data);

// Offset just past the final block.
uint64_t wadgen_header_area_end(const WadgenArchive& archive);

// Replaces every AUTO field by its value (data offsets, sizes, data_start),
// so that a caller can see where the data will lie before writing.
void wadgen_resolve(WadgenArchive* archive);

// Byte i of generated data of the given kind for an entry with this id.
uint8_t wadgen_pattern_byte(WadgenFill fill, uint32_t id, uint64_t i);

// The plain data bytes an entry contributes (its `data`, or the generated
// ones); meant for small entries in tests.
std::vector<uint8_t> wadgen_entry_bytes(const WadgenEntry& entry);

// XORs count bytes with the key bytes for absolute offsets offset.. on.
void wadgen_scramble(uint8_t* bytes, size_t count, uint64_t offset);

// Writes the archive to path (replacing it). Returns true, or false with a
// reason in *error.
bool wadgen_write(const WadgenArchive& archive, const char* path, std::string* error);

// Reads a description (the text format of the wadgen program, see
// wadgen_description_help) into *archive. Returns true, or false with the
// line and reason in *error.
bool wadgen_parse_description(const std::string& text, WadgenArchive* archive, std::string* error);

// The description format, as the wadgen program prints it for --help.
const char* wadgen_description_help();
