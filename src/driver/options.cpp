// The command line grammar, and what a rejected command line did wrong.
#include <string.h>

#include "driver/setup.h"

const char USAGE_LONG[] = "usage: vmr-data --dest DIR [--apks DIR] [--obb FILE] [--adb PATH] [--no-pause]";
const char USAGE_SHORT[] = "usage: vmr-data --dest DIR [--apks DIR] [--obb FILE]";

// The options that take a value, and the flag; a mistyped option is matched
// against all of them.
static const char* const VALUE_OPTIONS[] = {"--dest", "--apks", "--obb", "--adb"};
static const char* const KNOWN_OPTIONS[] = {"--dest", "--apks", "--obb", "--adb", "--no-pause", "--help", "--version"};

// True when a and b are the same text, ASCII case ignored.
static bool strcasecmp_ascii(const char* a, const char* b) {
    for (;; a++, b++) {
        const char ca = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a + 32) : *a;
        const char cb = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b + 32) : *b;
        if (ca != cb) return false;
        if (ca == 0) return true;
    }
}

static bool is_help_word(const char* arg) {
    return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0 || strcmp(arg, "/?") == 0;
}

// The edit distance between a and b (insertions, deletions, substitutions),
// ASCII case ignored; both are short option words, longer ones count as far.
static size_t word_distance(const char* a, const char* b) {
    constexpr size_t WORD_MAX = 32;
    const size_t la = strlen(a);
    const size_t lb = strlen(b);
    if (la >= WORD_MAX || lb >= WORD_MAX) return WORD_MAX;
    size_t row[WORD_MAX + 1];
    for (size_t j = 0; j <= lb; j++) row[j] = j;
    for (size_t i = 1; i <= la; i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= lb; j++) {
            const char ca = a[i - 1] >= 'A' && a[i - 1] <= 'Z' ? static_cast<char>(a[i - 1] + 32) : a[i - 1];
            const size_t replaced = diagonal + (ca == b[j - 1] ? 0 : 1);
            diagonal = row[j];
            size_t best = replaced;
            if (row[j] + 1 < best) best = row[j] + 1;
            if (row[j - 1] + 1 < best) best = row[j - 1] + 1;
            row[j] = best;
        }
    }
    return row[lb];
}

// The known option nearest to word when it is near enough to be a slip of
// the fingers (at most two edits, or word begins one), else nullptr.
static const char* nearest_option(const char* word) {
    const char* nearest = nullptr;
    size_t best = 3;
    for (const char* option : KNOWN_OPTIONS) {
        size_t distance = word_distance(word, option);
        if (strlen(word) > 2 && strncmp(option, word, strlen(word)) == 0) distance = 1;
        if (distance < best) {
            best = distance;
            nearest = option;
        }
    }
    return nearest;
}

static ParseOutcome reject(UsageProblem* problem, UsageProblemKind kind, const char* word, const char* near) {
    problem->kind = kind;
    problem->word = word;
    problem->near = near;
    return PARSE_USAGE_LONG;
}

static bool takes_value(const char* arg) {
    for (const char* option : VALUE_OPTIONS) {
        if (strcmp(arg, option) == 0) return true;
    }
    return false;
}

// The option that arg stands for when it is one written with one dash or a
// slash for its two ("/version", "-dest"), "help" or "version" with none, or
// a letter that begins one option alone after a dash or slash ("-v"); else
// nullptr. Another word without a dash is a name.
static const char* option_meant(const char* arg) {
    const char* bare = arg;
    while (*bare == '-' || *bare == '/') bare++;
    if (bare - arg > 2 || *bare == 0) return nullptr;
    const char* meant = nullptr;
    unsigned starting = 0;
    for (const char* option : KNOWN_OPTIONS) {
        const bool bare_word = strcmp(option, "--help") == 0 || strcmp(option, "--version") == 0;
        if (strcasecmp_ascii(bare, option + 2) && (bare != arg || bare_word)) return option;
        if (bare[1] == 0 && (bare[0] | 0x20) == option[2]) {
            meant = option;
            starting++;
        }
    }
    return starting == 1 && bare != arg ? meant : nullptr;
}

// The problem with arg, which stands where an option is expected.
static ParseOutcome reject_word(UsageProblem* problem, char** argv, int i) {
    const char* arg = argv[i];
    if (const char* meant = option_meant(arg)) return reject(problem, USAGE_UNKNOWN_OPTION, arg, meant);
    // A word right after an option's value is most likely the rest of a
    // name with spaces that was typed without quotes.
    const bool after_value = i >= 3 && takes_value(argv[i - 2]);
    if (arg[0] != '-') return reject(problem, after_value ? USAGE_SPLIT_NAME : USAGE_STRAY_WORD, arg, nullptr);
    const char* equals = strchr(arg, '=');
    if (equals != nullptr) {
        for (const char* option : VALUE_OPTIONS) {
            if (strlen(option) == static_cast<size_t>(equals - arg) && strncmp(arg, option, strlen(option)) == 0) {
                return reject(problem, USAGE_JOINED_VALUE, arg, option);
            }
        }
    }
    return reject(problem, USAGE_UNKNOWN_OPTION, arg, nearest_option(arg));
}

ParseOutcome parse_options(int argc, char** argv, SetupOptions* options, const char** too_long,
                           UsageProblem* problem) {
    memset(options, 0, sizeof *options);
    memset(problem, 0, sizeof *problem);
    *too_long = nullptr;
    bool dest_given = false;
    for (int i = 1; i < argc; i++) {
        if (is_help_word(argv[i])) return PARSE_HELP;
        if (strcmp(argv[i], "--version") == 0) return PARSE_VERSION;
    }
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (takes_value(arg) && !has_value) return reject(problem, USAGE_NO_VALUE, arg, nullptr);
        // Where no name holds a double quote (Windows), one comes from a
        // backslash before the closing quote ("C:\Games\"), which ends no
        // quoted run, so the rest of the line joins the name.
        if (takes_value(arg) && strchr(argv[i + 1], '"') != nullptr && !plat_name_creatable("\"")) {
            return reject(problem, USAGE_QUOTE_IN_NAME, arg, argv[i + 1]);
        }
        int fit = 1;
        if (strcmp(arg, "--dest") == 0) {
            dest_given = true;
            // Cut on purpose: the run refuses a destination this long anyway.
            format_into(options->dest_dir, "%s", argv[++i]);
        } else if (strcmp(arg, "--apks") == 0) {
            if (options->apk_file_count == SETUP_APK_FILES_MAX) {
                return reject(problem, USAGE_TOO_MANY_APKS, arg, nullptr);
            }
            options->apk_files[options->apk_file_count++] = argv[++i];
            fit = options->apk_file_count > 1 ? strlen(argv[i]) < PLAT_PATH_CAP
                                              : format_into(options->apk_dir, "%s", argv[i]);
        } else if (strcmp(arg, "--obb") == 0) {
            fit = format_into(options->obb_file, "%s", argv[++i]);
        } else if (strcmp(arg, "--adb") == 0) {
            fit = format_into(options->bridge_path, "%s", argv[++i]);
        } else if (strcmp(arg, "--no-pause") == 0) {
            options->no_pause = true;
        } else {
            return reject_word(problem, argv, i);
        }
        if (!fit && *too_long == nullptr) *too_long = argv[i];
    }
    // Given more than once, --apks names the files of one set.
    for (size_t i = 0; options->apk_file_count > 1 && i < options->apk_file_count; i++) {
        if (!has_apk_suffix(options->apk_files[i])) {
            return reject(problem, USAGE_NOT_APK_FILE, options->apk_files[i], nullptr);
        }
    }
    if (options->dest_dir[0] == 0) {
        // No argument at all asks for the short usage line alone; an empty
        // value counts as a missing one.
        if (argc > 1) {
            problem->kind = dest_given ? USAGE_NO_VALUE : USAGE_NO_DEST;
            problem->word = "--dest";
        }
        return PARSE_USAGE_SHORT;
    }
    return *too_long ? PARSE_VALUE_TOO_LONG : PARSE_ACCEPTED;
}

bool is_dropped_path(const char* path) {
    if (plat_is_dir(path)) return true;
    return plat_is_file(path) && (has_apk_suffix(path) || has_obb_suffix(path) || has_bundle_suffix(path));
}

bool wants_guided_start(int argc, char** argv) {
    if (argc == 1) return true;
    if (argc == 2) return argv[1][0] != 0 && argv[1][0] != '-' && !is_help_word(argv[1]);
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] == '-' || !is_dropped_path(argv[i])) return false;
    }
    return true;
}

void clean_answer(char* answer) {
    size_t start = 0;
    size_t end = strlen(answer);
    while (start < end && (answer[start] == ' ' || answer[start] == '\t')) start++;
    while (end > start && (answer[end - 1] == ' ' || answer[end - 1] == '\t')) end--;
    const char first = answer[start];
    if (end - start >= 2 && (first == '"' || first == '\'') && answer[end - 1] == first) {
        start++;
        end--;
    }
    memmove(answer, answer + start, end - start);
    answer[end - start] = 0;
}

void default_destination(const char* program, char (&dest)[PLAT_PATH_CAP]) {
    size_t folder = strlen(program);
    while (folder > 0 && !plat_is_separator(program[folder - 1])) folder--;
    // Only offered, and shown before it is taken: a cut stays visible.
    if (folder == 0) {
        (void)format_into(dest, "%s", "Velmoran data");
    } else {
        (void)format_into(dest, "%.*sVelmoran data", static_cast<int>(folder), program);
    }
}
