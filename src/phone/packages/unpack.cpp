// The checks and runs of the archive tool that the package and bundle
// stages share: the reader of its verbose listing, the extraction and the
// listing of an archive's members, and the comparison of a listed member
// with what came out.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "driver/console.h"
#include "phone/packages/unpack.h"
#include "phone/phone.h"
#include "platform/platform.h"

// Each line ends in "2>nul": the tool's complaints about absent members are
// not shown. Every line names a passphrase: without one the tool asks for
// the passphrase of an encrypted member on the console and waits; with it
// such a member only fails to come out. Extracted files get the player's
// ownership and ordinary permissions, never the archive's.
static const char EXTRACT_LINE[] =
    "%s -xf \"%s\" -C \"%s\" --passphrase none --no-same-owner --no-same-permissions %s%s%s 2>nul";
static const char LIST_LINE[] = "%s -t -v -f \"%s\" --passphrase none %s 2>nul";

void stop_unpack_failed(const char* name) {
    fatal_stop("could not unpack %s: the file is damaged or the disk is full", name);
}

void require_archive_tool() {
    char about[PLAT_PATH_CAP + 64];
    if (!plat_tar_installed(about, sizeof about)) fatal_stop("the archive tool is missing: %s", about);
    plat_prepare_tool_environment();
}

void stop_named_alike(const char* name, const char* one, const char* other) {
    // The same name twice: the plain damage, as for any other damaged file.
    if (strcmp(one, other) == 0) stop_unpack_failed(name);
    fatal_stop("could not unpack %s: the file is damaged (it holds %s and %s, one name on this destination)", name,
               one, other);
}

void require_names_apart(const char* name, MemberList* members, bool fold_case) {
    size_t twice = find_named_twice(members);
    if (twice != SIZE_MAX) stop_named_alike(name, kept_name(*members, twice), kept_name(*members, twice));
    size_t first = 0;
    size_t second = 0;
    if (fold_case && find_case_pair(members, &first, &second)) {
        stop_named_alike(name, kept_name(*members, first), kept_name(*members, second));
    }
}

int extract_members_watched(const char* archive, const char* dir, const char* options, const char* words,
                            void (*tick)(void* context), void* context) {
    char line[COMMAND_LINE_CAP];
    if (!format_command(line, EXTRACT_LINE, plat_tar_program(), archive, dir, options, options[0] ? " " : "",
                        words)) {
        return 1;
    }
    return tick != nullptr ? run_command_watched(line, tick, context, EXTRACT_TICK_MS) : run_command(line);
}

int extract_members(const char* archive, const char* dir, const char* options, const char* words) {
    return extract_members_watched(archive, dir, options, words, nullptr, nullptr);
}

FILE* start_listing(const char* archive, const char* words) {
    char line[COMMAND_LINE_CAP];
    if (!format_command(line, LIST_LINE, plat_tar_program(), archive, words)) return nullptr;
    return start_command(line);
}

int list_members(const char* archive, const char* words, void (*on_line)(const char* text, bool whole, void* context),
                 void* context) {
    return read_command(start_listing(archive, words), on_line, context);
}

// Reads one character of a listed name, undoing the listing's escapes
// ("\\\\", "\\n" and the like, "\\ooo" in octal). Returns the text after it.
static const char* unescape_one(const char* at, char* out) {
    if (at[0] != '\\' || at[1] == 0) {
        *out = at[0];
        return at + 1;
    }
    static const char SHORT_FORMS[] = "a\ab\bf\fn\nr\rt\tv\v\\\\";
    const char* form = strchr(SHORT_FORMS, at[1]);
    if (form != nullptr && (form - SHORT_FORMS) % 2 == 0) {
        *out = form[1];
        return at + 2;
    }
    if (at[1] >= '0' && at[1] <= '3' && at[2] >= '0' && at[2] <= '7' && at[3] >= '0' && at[3] <= '7') {
        *out = static_cast<char>(((at[1] - '0') << 6) | ((at[2] - '0') << 3) | (at[3] - '0'));
        return at + 4;
    }
    *out = at[0];
    return at + 1;
}

// True when the word [word, end) is the last one of a listed date: a time
// ("05:46") or a year ("2020"). The month's and the day's words before it
// follow the user's locale ("Jan  1", "Thg 12 21", "12月 21"), so their
// number varies; these two forms do not.
static bool ends_date(const char* word, const char* end) {
    size_t digits = strspn(word, "0123456789");
    if (word + digits == end) return digits >= 4;
    return digits > 0 && word[digits] == ':' && word + digits + 1 + strspn(word + digits + 1, "0123456789") == end;
}

// The most words a listed date takes before its time or year.
constexpr int DATE_WORDS_MAX = 6;

bool parse_listed(const char* text, ListedMember* member) {
    // The mode, the link count, owner, group and size stand before the
    // date, each followed by blanks; the name follows the date's time or
    // year after one blank.
    const char* at = text;
    member->type = text[0];
    member->size = 0;
    bool dated = false;
    for (int field = 0; field <= 5 + DATE_WORDS_MAX && !dated; field++) {
        const char* word = at;
        at += strcspn(at, " ");
        if (at == word || *at == 0) return false;
        if (field == 4) {
            for (const char* digit = word; digit < at; digit++) {
                if (*digit < '0' || *digit > '9' || member->size > (UINT64_MAX - 9) / 10) {
                    // A device's "major,minor": no size at all.
                    member->size = UINT64_MAX;
                    break;
                }
                member->size = member->size * 10 + static_cast<uint64_t>(*digit - '0');
            }
        }
        dated = field >= 7 && ends_date(word, at);
        if (!dated) at += strspn(at, " ");
    }
    if (!dated) return false;
    at++;
    member->shown = at;
    // A link's line goes on with its target.
    const char* end = member->type == 'l'   ? strstr(at, " -> ")
                      : member->type == 'h' ? strstr(at, " link to ")
                                            : nullptr;
    if (end == nullptr) end = at + strlen(at);
    size_t length = 0;
    while (at < end && length + 1 < sizeof member->name) at = unescape_one(at, &member->name[length++]);
    member->name[length] = 0;
    // A directory's name ends in its separator.
    while (length > 0 && member->name[length - 1] == '/') member->name[--length] = 0;
    return at == end && length > 0 && strlen(member->name) == length;
}

bool in_member_word(const char* name, const char* word) {
    // A pattern's word stands between double quotes.
    size_t length = strlen(word);
    char pattern[PLAT_PATH_CAP];
    if (word[0] == '"' && length >= 2) {
        if (!format_into(pattern, "%.*s", static_cast<int>(length - 2), word + 1)) return true;
    } else if (!format_into(pattern, "%s", word)) {
        return true;
    }
    const char* star = strchr(pattern, '*');
    size_t head = star ? static_cast<size_t>(star - pattern) : strlen(pattern);
    if (strncmp(name, pattern, head) != 0) return false;
    if (!star) return name[head] == 0 || name[head] == '/';
    // One '*': the tail must follow somewhere, at the end or before a '/'.
    const char* tail = star + 1;
    size_t tail_length = strlen(tail);
    for (const char* at = strstr(name + head, tail); at; at = strstr(at + 1, tail)) {
        if (at[tail_length] == 0 || at[tail_length] == '/') return true;
    }
    return false;
}

bool member_came_out(const ListedMember& member, const char* path) {
    uint64_t size = 0;
    if (member.type == 'd') return plat_is_dir(path);
    if (member.type == '-') return plat_plain_file_size(path, &size) && size == member.size;
    return false;
}

// Grows a block of count items of size bytes to hold one more; false, with
// the block as it was, when memory runs out.
static bool grow(void** block, size_t* cap, size_t needed, size_t size) {
    if (needed <= *cap) return true;
    size_t larger = *cap < 64 ? 64 : *cap * 2;
    while (larger < needed) larger *= 2;
    if (larger > SIZE_MAX / size) return false;
    void* grown = realloc(*block, larger * size);
    if (grown == nullptr) return false;
    *block = grown;
    *cap = larger;
    return true;
}

bool keep_member(MemberList* list, const ListedMember& member, bool wanted, const char* shown) {
    size_t length = strlen(member.name) + 1;
    size_t shown_length = shown != nullptr ? strlen(shown) + 1 : 0;
    void* names = list->names;
    void* members = list->members;
    bool room = grow(&names, &list->names_cap, list->names_used + length + shown_length, 1);
    list->names = static_cast<char*>(names);
    room = room && grow(&members, &list->cap, list->count + 1, sizeof(KeptMember));
    list->members = static_cast<KeptMember*>(members);
    if (!room) return false;
    memcpy(list->names + list->names_used, member.name, length);
    if (shown != nullptr) memcpy(list->names + list->names_used + length, shown, shown_length);
    size_t shown_at = shown != nullptr ? list->names_used + length : list->names_used;
    list->members[list->count] = {list->names_used, shown_at, list->count, member.size, member.type, wanted};
    list->count++;
    list->names_used += length + shown_length;
    return true;
}

void free_members(MemberList* list) {
    free(list->names);
    free(list->members);
    *list = MemberList{};
}

size_t find_named_twice(MemberList* list) {
    const char* names = list->names;
    KeptMember* begin = list->members;
    KeptMember* end = begin + list->count;
    auto by_name = [names](const KeptMember& a, const KeptMember& b) {
        return strcmp(names + a.name_at, names + b.name_at) < 0;
    };
    std::sort(begin, end, by_name);
    for (size_t i = 1; i < list->count; i++) {
        if (strcmp(kept_name(*list, i - 1), kept_name(*list, i)) == 0) return i;
    }
    return SIZE_MAX;
}

// Compares two names as a destination that folds ASCII case does.
static int compare_folded(const char* a, const char* b) {
    for (;; a++, b++) {
        unsigned char x = static_cast<unsigned char>(*a);
        unsigned char y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y || x == 0) return x - y;
    }
}

void sort_in_listed_order(MemberList* list) {
    std::sort(list->members, list->members + list->count,
              [](const KeptMember& a, const KeptMember& b) { return a.listed_at < b.listed_at; });
}

bool find_case_pair(MemberList* list, size_t* first, size_t* second) {
    const char* names = list->names;
    KeptMember* begin = list->members;
    KeptMember* end = begin + list->count;
    // Wanted files first, so that they stand side by side.
    auto by_folded = [names](const KeptMember& a, const KeptMember& b) {
        bool a_file = a.wanted && a.type == '-';
        bool b_file = b.wanted && b.type == '-';
        if (a_file != b_file) return a_file;
        // Exact order among names alike, so that a pair is always named alike.
        int folded = compare_folded(names + a.name_at, names + b.name_at);
        return folded != 0 ? folded < 0 : strcmp(names + a.name_at, names + b.name_at) < 0;
    };
    std::sort(begin, end, by_folded);
    for (size_t i = 1; i < list->count && list->members[i].wanted && list->members[i].type == '-'; i++) {
        if (compare_folded(kept_name(*list, i - 1), kept_name(*list, i)) == 0) {
            *first = i - 1;
            *second = i;
            return true;
        }
    }
    return false;
}
