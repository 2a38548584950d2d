// The order of the game's main OBB files, one rule for every place that
// holds several: the phone's OBB folder, a bundle's, and a folder on the
// computer; and the choice of the one to take in a local folder.
#include <string.h>

#include "driver/console.h"
#include "phone/phone.h"

// The digits of N in "main.<N>.<GAME_PACKAGE>.obb" without their leading
// zeros (one zero stays for 0), and their count; nullptr for a name of any
// other form.
static const char* main_obb_version(const char* name, size_t* length) {
    static const char SUFFIX[] = "." GAME_PACKAGE ".obb";
    if (strncmp(name, "main.", 5) != 0) return nullptr;
    const char* digits = name + 5;
    size_t count = strspn(digits, "0123456789");
    if (count == 0 || strcmp(digits + count, SUFFIX) != 0) return nullptr;
    while (count > 1 && *digits == '0') {
        digits++;
        count--;
    }
    *length = count;
    return digits;
}

// Compares two decimal numbers without leading zeros by their digits, of
// any length, so that a huge N from a hostile listing cannot overflow:
// negative, zero or positive as a is below, equal to or above b.
static int compare_numbers(const char* a, size_t a_length, const char* b, size_t b_length) {
    if (a_length != b_length) return a_length < b_length ? -1 : 1;
    return strncmp(a, b, a_length);
}

// Where a main OBB's name stands in the order of main_obb_prefer: its class
// (0 the installed version's, 1 older ones, 2 newer ones, 3 other names) and
// its N.
struct ObbRank {
    int group;
    const char* version;
    size_t length;
};

static ObbRank rank_obb(const char* name, const char* version_code) {
    ObbRank rank = {3, nullptr, 0};
    rank.version = main_obb_version(name, &rank.length);
    if (!rank.version) return rank;
    size_t code_length = strspn(version_code, "0123456789");
    const char* code = version_code;
    while (code_length > 1 && *code == '0') {
        code++;
        code_length--;
    }
    if (code_length == 0) {
        rank.group = 1;
        return rank;
    }
    int against = compare_numbers(rank.version, rank.length, code, code_length);
    rank.group = against == 0 ? 0 : against < 0 ? 1 : 2;
    return rank;
}

bool main_obb_prefer(const char* name, const char* chosen, const char* version_code) {
    if (chosen[0] == 0) return true;
    ObbRank rank = rank_obb(name, version_code);
    ObbRank chosen_rank = rank_obb(chosen, version_code);
    if (rank.group != chosen_rank.group) return rank.group < chosen_rank.group;
    if (rank.group == 3) return false;
    return compare_numbers(rank.version, rank.length, chosen_rank.version, chosen_rank.length) > 0;
}

bool choose_main_obb(const char* folder, const char* version_code, char (&path)[PLAT_PATH_CAP]) {
    path[0] = 0;
    char pattern[PLAT_PATH_CAP];
    if (!format_into(pattern, "%s" PLAT_SEP "main.*.obb", folder)) return false;
    PlatDirEntry entry;
    PlatFind* find = plat_find_first(pattern, &entry);
    if (find == nullptr) return false;
    char chosen[PLAT_PATH_CAP] = "";
    do {
        // A link could lead out of the folder, and a folder named like an
        // OBB is none.
        if (!entry.is_link && !entry.is_dir && main_obb_prefer(entry.name, chosen, version_code)) {
            format_path(chosen, "%s", entry.name);
        }
    } while (plat_find_next(find, &entry));
    plat_find_close(find);
    // A name whose path does not fit is passed over: a cut path would name
    // another file.
    return chosen[0] != 0 && format_into(path, "%s" PLAT_SEP "%s", folder, chosen);
}
