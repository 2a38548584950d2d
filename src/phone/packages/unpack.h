// Private to the package and bundle stages: the runs of the system's
// archive tool and the checks that stand between it and what is installed.
// A member that is absent from an archive fails an extraction too, and that
// is no fault; a member that is there but did not come out whole, as a
// regular file or directory, is.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "phone/packages/packages.h"

// Stops the program: members of the archive called name did not come out
// whole (a damaged file, or a full disk).
[[noreturn]] void stop_unpack_failed(const char* name);

// Stops the program, naming the tool and how to get it, unless the archive
// tool exists at its path; prepares the environment the tool runs in.
void require_archive_tool();

// Runs the archive tool's extraction of members (words for its command line,
// its patterns between double quotes) from archive into dir, with options
// (the tool's own words, "" for none). Returns the tool's exit status;
// nonzero when the line does not fit and is not run.
int extract_members(const char* archive, const char* dir, const char* options, const char* words);
// The same, calling tick(context) about every EXTRACT_TICK_MS while the
// tool runs.
constexpr unsigned EXTRACT_TICK_MS = 100;
int extract_members_watched(const char* archive, const char* dir, const char* options, const char* words,
                            void (*tick)(void* context), void* context);
// Runs the archive tool's verbose listing of members (as for
// extract_members; "" lists every member) of archive and hands each line of
// it to on_line, as stream_command does. Returns the tool's exit status;
// nonzero when the line does not fit and is not run.
int list_members(const char* archive, const char* words, void (*on_line)(const char* text, bool whole, void* context),
                 void* context);
// list_members in two halves, as start_command and read_command: the
// listing runs from start_listing on and is read by read_command.
FILE* start_listing(const char* archive, const char* words);

// One line of the archive tool's verbose listing ("-t -v").
struct ListedMember {
    char type;             // the mode's first letter: '-' a file, 'd' a directory
    uint64_t size;         // UINT64_MAX where the line gives none (a device)
    char name[STREAM_LINE_CAP];  // without escapes and without a closing '/'
    const char* shown;     // the name as the line shows it (printable)
};
// Reads a line of the verbose listing into member. False when the line is
// not of that form.
bool parse_listed(const char* text, ListedMember* member);
// The name as the archive tool matches it against its words and writes it
// out: without leading separators and "./", runs of separators and "/./"
// taken as one separator, and no closing separator.
void matched_form(const char* name, char (&out)[STREAM_LINE_CAP]);
// True when name lies in or below the member word (a word for the archive
// tool's command line, a pattern between double quotes), by the tool's
// rules: a word names itself and everything below it, and its '*' matches
// any run of characters, '/' included.
bool in_member_word(const char* name, const char* word);
// True when what came out at path is what the listing says of member: a
// directory for a directory, a regular file of its size for a file; false
// for any other type of member.
bool member_came_out(const ListedMember& member, const char* path);

// The members of a whole listing, kept for the checks that need all of them
// at once: a name that stands twice, names that differ only in case, and
// what came out. The names lie one after another in one store, each ending
// in a zero.
struct KeptMember {
    size_t name_at;    // where its name begins in MemberList::names
    size_t shown_at;   // where the name as the listing shows it begins (the name when not kept)
    size_t listed_at;  // its place in the listing
    uint64_t size;   // as ListedMember::size
    char type;       // as ListedMember::type
    bool wanted;     // the caller's mark: it is to come out
};
struct MemberList {
    char* names;
    size_t names_used;
    size_t names_cap;
    KeptMember* members;
    size_t count;
    size_t cap;
};
// Adds member to list, marked wanted or not, and with it shown (the name
// as the listing shows it) unless that is null. False when memory runs out;
// list then stays as it was.
bool keep_member(MemberList* list, const ListedMember& member, bool wanted, const char* shown);
// The name of the member at index.
inline const char* kept_name(const MemberList& list, size_t index) {
    return list.names + list.members[index].name_at;
}
// The name as the listing shows it, where it was kept.
inline const char* kept_shown(const MemberList& list, size_t index) {
    return list.names + list.members[index].shown_at;
}
// Frees what list holds and leaves it empty.
void free_members(MemberList* list);
// Sorts list by name and returns the index of a member whose name another
// member has too (the archive holds it twice, and which copy comes out is
// the tool's choice), or SIZE_MAX when every name stands once.
size_t find_named_twice(MemberList* list);
// Puts list back in the listing's order.
void sort_in_listed_order(MemberList* list);
// Sorts list by name without regard to ASCII case and finds two wanted
// files whose names differ only in case: one file on a destination that
// folds case. Sets *first and *second to their indices and returns true;
// false when there are none. Every name must stand once.
bool find_case_pair(MemberList* list, size_t* first, size_t* second);
// Stops the program: archive name holds two members that the destination
// takes for one name. The same name twice (one and other alike) is plain
// damage; names that differ only in case, where it folds case, are named.
[[noreturn]] void stop_named_alike(const char* name, const char* one, const char* other);

// False when path is a zip file whose two records of some member (its
// local header and its central directory entry) disagree on its name, its
// method, its checksum or its sizes, or whose records cannot be read; the
// zip is found where readers find it, from its end record, also behind
// bytes in front of it. A file that begins as a zip file without an end
// record is damaged too. A file that begins as a tar file, or holds no zip
// end record and does not begin as a zip file, gives true: the tool's own
// reading of it is all there is.
//
// on_record, unless null, is called for each member whose two records were
// read and agree, with its name (name_length bytes, no closing zero), its
// uncompressed size as the central directory gives it (0xFFFFFFFF when that
// stands in a zip64 field) and whether it is encrypted; and with its method
// (0: stored), its CRC-32, where its data begin in the file (behind the
// local header) and its sizes in 64 bits, zip64 fields read (sizes_known
// false when a zip64 field that the record asks for is missing).
struct ZipRecordSeen {
    const unsigned char* name;
    size_t name_length;
    uint32_t size;
    bool encrypted;
    unsigned method;
    uint32_t crc;
    uint64_t data_offset;
    uint64_t full_size;
    uint64_t packed_size;
    bool sizes_known;
};
bool zip_records_agree(const char* path, void (*on_record)(const ZipRecordSeen& seen, void* context) = nullptr,
                       void* context = nullptr);
// True when the file at path begins as a zip file does, with a member's
// local header.
bool starts_as_zip(const char* path);

// The game's one set of APKs (apk_set.cpp), for the bundle and package
// stages. True when name ends in suffix, ASCII case ignored.
bool ends_with_folded(const char* name, const char* suffix);
// True for a folder of the bundle tool's output that holds no split APKs of
// the phone's (standalones, asset-slices), which the set leaves out.
bool is_left_out_folder(const char* name);
// True when name holds a character that the archive tool reads in its
// member words as a pattern, so that the name cannot be one.
bool has_pattern_character(const char* name);
// Stops the program: where holds two sets of the game's APKs, one and other.
[[noreturn]] void stop_several_sets(const char* where, const char* one, const char* other);
// Stops the program unless the APKs one and other in folder hold the same
// bytes: two copies of one APK that differ are two versions.
void require_same_copies(const char* folder, const char* one, const char* other);
// Stops the program when two .apk files of folder are one APK by their names
// (the case and a browser's " (N)" set aside) but differ, or when one is a
// second variant ("_2") of another.
void require_one_copy_each(const char* folder);
// Stops the program when the members of the archive called name hold a name
// twice or, with fold_case, two wanted files whose names differ only in
// case (stop_named_alike).
void require_names_apart(const char* name, MemberList* members, bool fold_case);
