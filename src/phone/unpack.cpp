// The checks and runs of the archive tool that the package and bundle
// stages share: the reader of its verbose listing, the extraction and the
// listing of an archive's members, and the comparison of a listed member
// with what came out.
#include <string.h>

#include "driver/driver.h"
#include "phone/phone.h"
#include "phone/unpack.h"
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
}

int extract_members(const char* archive, const char* dir, const char* options, const char* words) {
    char line[COMMAND_LINE_CAP];
    if (!format_command(line, EXTRACT_LINE, plat_tar_program(), archive, dir, options, options[0] ? " " : "",
                        words)) {
        return 1;
    }
    return run_command(line);
}

int list_members(const char* archive, const char* words, void (*on_line)(const char* text, bool whole, void* context),
                 void* context) {
    char line[COMMAND_LINE_CAP];
    if (!format_command(line, LIST_LINE, plat_tar_program(), archive, words)) return 1;
    return stream_command(line, on_line, context);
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

bool member_came_out(const ListedMember& member, const char* path) {
    uint64_t size = 0;
    if (member.type == 'd') return plat_is_dir(path);
    if (member.type == '-') return plat_plain_file_size(path, &size) && size == member.size;
    return false;
}
