// The run sequence: the stages in their fixed order, from the command line
// to the closing summary; and, for a window of the program's own with no
// usable command line, the guided start that asks for the source and the
// destination.
#include <string.h>

#include "archive/archive.h"
#include "driver/driver.h"
#include "driver/layout.h"
#include "driver/setup.h"
#include "filetree/filetree.h"
#include "phone/packages/packages.h"
#include "phone/phone.h"

// A work folder that stays is never passed over: at the start, what it
// holds would mix into this run; at the end, the next run would stop on it.
static const char WORK_DIR_STUCK[] =
    "cannot delete the work folder %s: close every program that uses a file in it, "
    "or delete the folder yourself, then run again";

// The folders the run installs into, in the summary's order. Each may be a
// link to another file system, whose writes a flush of the destination's own
// would not reach.
static const char* const INSTALLED_DIRS[] = {LIBRARY_DIR_NAME, ASSETS_DIR_NAME, RES_DIR_NAME};

// Waits until everything the run wrote is on the disk: the destination's
// file system and that of each installed folder.
static void make_installed_durable() {
    const char* dest_dir = setup_options.dest_dir;
    char dirs[1 + sizeof INSTALLED_DIRS / sizeof INSTALLED_DIRS[0]][PLAT_PATH_CAP];
    const char* paths[sizeof dirs / sizeof dirs[0]] = {dest_dir};
    size_t count = 1;
    for (const char* name : INSTALLED_DIRS) {
        format_path(dirs[count], "%s" PLAT_SEP "%s", dest_dir, name);
        if (plat_exists(dirs[count])) {
            paths[count] = dirs[count];
            count++;
        }
    }
    require_flushed(plat_make_durable(paths, count) ? PLAT_FLUSHED : PLAT_FLUSH_FAILED);
}

// True when the OBB file at path is a game archive that the radio stage can
// read: the phone stage's test of what it pulled.
static bool obb_readable(const char* path) {
    ArchiveIndex index;
    if (!read_archive(path, &index)) return false;
    release_archive(&index);
    return true;
}

// No blank line after it: the question, ERROR or "Stopped." that may come
// next brings its own, and one blank line stands between.
static const char BANNER[] =
    "Velmoran PC - game data setup\nThe data is copied from your own copy of the Android game.";

static const char HELP[] =
    "vmr-data %s sets up the game data of Velmoran PC from your own copy of\n"
    "the Android game: it fills a folder with lib, assets and res, and builds the\n"
    "radio archive assets/data_music.wad from the game's OBB file.\n"
    "\n"
    "From the phone, over USB:        vmr-data --dest DIR\n"
    "From a folder of APK files:      vmr-data --dest DIR --apks DIR [--obb FILE]\n"
    "From one .xapk/.apks/.apkm file: vmr-data --dest DIR --apks FILE [--obb FILE]\n"
    "\n"
    "  --dest DIR    the folder for the game data; made when it does not exist\n"
    "  --apks DIR    the folder of the game's APK files, one .apk, or a bundle\n"
    "                (.xapk, .apks, .apkm, or a .zip of the APK files)\n"
    "  --obb FILE    the game's main OBB file, the folder that holds it, or a zip\n"
    "                of it; without --obb, the one beside the APK files is taken\n"
    "  --adb PATH    the bridge tool (adb) to use, instead of finding it\n"
    "  --no-pause    never wait for Enter at the end\n"
    "  --help        this help\n"
    "  --version     the program's version\n"
    "\n"
    "Ctrl-C stops the setup; the same command run again finishes it.\n"
    "See README.txt beside this program for the whole guide.\n";

// For a word of the command line that names an existing file or folder
// (typed as a dropped file had been given): the line that says which option
// it needs. False for any other word, and, unless folders count, for a
// folder or a file that is no game file (more likely the rest of a name
// with spaces).
static bool print_path_hint(const char* word, bool folders) {
    if (!plat_exists(word) || (!folders && (plat_is_dir(word) || !is_dropped_path(word)))) return false;
    if (plat_is_file(word) && has_obb_suffix(word)) {
        print_formatted("vmr-data: to take the radio from %s, put --obb before it\n", word);
    } else {
        print_formatted("vmr-data: to set up from %s, put --apks before it\n", word);
    }
    return true;
}

// The line that says what a rejected command line did wrong.
static void print_problem(const UsageProblem& problem) {
    switch (problem.kind) {
        case USAGE_NONE:
            break;
        case USAGE_UNKNOWN_OPTION:
            if (problem.near != nullptr) {
                print_formatted("vmr-data: unknown option %s (did you mean %s?)\n", problem.word, problem.near);
            } else {
                print_formatted("vmr-data: unknown option %s\n", problem.word);
            }
            break;
        case USAGE_JOINED_VALUE:
            print_formatted("vmr-data: unknown option %s (write %s, a space, then the value)\n", problem.word,
                            problem.near);
            break;
        case USAGE_SPLIT_NAME:
            if (print_path_hint(problem.word, false)) break;
            print_formatted("vmr-data: \"%s\" is not an option; put a name with spaces between double quotes\n",
                            problem.word);
            break;
        case USAGE_STRAY_WORD:
            if (print_path_hint(problem.word, true)) break;
            print_formatted("vmr-data: \"%s\" is not an option\n", problem.word);
            break;
        case USAGE_NO_VALUE:
            if (strcmp(problem.word, "--dest") == 0 || strcmp(problem.word, "--apks") == 0) {
                print_formatted("vmr-data: %s needs a folder\n", problem.word);
            } else {
                print_formatted("vmr-data: %s needs a file\n", problem.word);
            }
            break;
        case USAGE_NO_DEST:
            print_line("vmr-data: --dest and a folder for the game data are needed");
            break;
        case USAGE_NOT_APK_FILE:
            print_formatted("vmr-data: --apks is given more than once, so each must be an .apk file: %s is none\n",
                            problem.word);
            break;
        case USAGE_TOO_MANY_APKS:
            print_formatted("vmr-data: --apks can name at most %u .apk files\n",
                            static_cast<unsigned>(SETUP_APK_FILES_MAX));
            break;
        case USAGE_QUOTE_IN_NAME: {
            // Windows turns the \" of a name that ends in a backslash into a
            // quote of the name and goes on with the next words: the name as
            // meant ends before the quote, without the backslash.
            const char* value = problem.near;
            const char* quote = strchr(value, '"');
            int meant = static_cast<int>(quote - value);
            while (meant > 0 && (value[meant - 1] == '\\' || value[meant - 1] == ' ')) meant--;
            if (meant > 0 && (quote[1] == 0 || quote[1] == ' ')) {
                print_formatted(
                    "vmr-data: the folder name for %s ends in \\\" (a backslash before the closing quote), which "
                    "Windows reads as a quote inside the name; write %s \"%.*s\"\n",
                    problem.word, problem.word, meant, value);
            } else {
                print_formatted(
                    "vmr-data: the name after %s holds a double quote (\"), which no Windows name can hold\n",
                    problem.word);
            }
            break;
        }
    }
}

// The folder of the game's OBB files as the phone keeps it, below an APK
// folder (an .xapk unzipped by hand) or the phone's Android/obb copied
// whole.
#define OBB_FOLDER_BELOW "Android" PLAT_SEP "obb" PLAT_SEP GAME_PACKAGE

// The main OBB of folder or, when none lies there, of its subfolder below,
// chosen as for the phone's. Sets chosen to it and returns true; false when
// there is none.
static bool choose_obb_here_or_below(const char* folder, const char* below, char (&chosen)[PLAT_PATH_CAP]) {
    char inner[PLAT_PATH_CAP];
    return choose_main_obb(folder, "", chosen) ||
           (format_into(inner, "%s" PLAT_SEP "%s", folder, below) && choose_main_obb(inner, "", chosen));
}

// An APK folder's main OBB: beside the APKs or in OBB_FOLDER_BELOW below
// them.
static bool obb_in_apk_folder(const char* dir, char (&chosen)[PLAT_PATH_CAP]) {
    return choose_obb_here_or_below(dir, OBB_FOLDER_BELOW, chosen);
}

// True when the source that the guided start took brings a main OBB (an APK
// folder that holds one where the run looks, or a bundle with one in it),
// or names nothing, for which the run stops before any OBB counts.
static bool source_holds_obb(const char* source) {
    char chosen[PLAT_PATH_CAP];
    if (!plat_exists(source)) return true;
    return plat_is_dir(source) ? obb_in_apk_folder(source, chosen) : bundle_holds_obb(source);
}

// ---------------------------------------------------------------------------
// The guided start

// The arguments that the guided start makes, as a command line would give
// them.
struct GuidedArgs {
    char dest[PLAT_PATH_CAP];
    char source[PLAT_PATH_CAP];  // empty: from the phone
    // Several paths dropped at once: the sources among them (one more than
    // --apks takes, for its refusal), and the OBB; else none.
    char* dropped[SETUP_APK_FILES_MAX + 1];
    size_t dropped_count;
    char* obb;                       // the dropped or answered OBB; nullptr: the source's own, or none
    char obb_answer[PLAT_PATH_CAP];  // the answer to the OBB question
    char* argv[5 + 2 * (SETUP_APK_FILES_MAX + 1)];
    int argc;
};

// Takes several paths dropped at once as one set, as if they lay in one
// folder: the current OBB among them (as for a folder's) and the rest as the
// sources, either .apk files or one folder or bundle. Stops the program when
// a folder or bundle comes with another source.
static void take_dropped_paths(int argc, char** argv, GuidedArgs* args) {
    char chosen[PLAT_PATH_CAP] = "";
    for (int i = 1; i < argc; i++) {
        const char* name = file_name(argv[i]);
        if (plat_is_file(argv[i]) && has_obb_suffix(name)) {
            if (main_obb_prefer(name, chosen, "")) {
                format_path(chosen, "%s", name);
                args->obb = argv[i];
            }
            continue;
        }
        const bool apk_file = plat_is_file(argv[i]) && has_apk_suffix(name);
        const bool after_apk_file = args->dropped_count > 0 && plat_is_file(args->dropped[0]) &&
                                    has_apk_suffix(args->dropped[0]);
        if (args->dropped_count > 0 && !(apk_file && after_apk_file)) {
            fatal_stop("the files dropped together hold more than one set of the game's APKs (%s and %s): drop one "
                       "folder or bundle, or the APK files alone",
                       args->dropped[0], argv[i]);
        }
        if (args->dropped_count < sizeof args->dropped / sizeof args->dropped[0]) {
            args->dropped[args->dropped_count++] = argv[i];
        }
    }
}

// Fills args' command line from the answers and the dropped paths, and
// prints it.
static void make_guided_command(const char* program, char* argv0, GuidedArgs* args) {
    args->argv[0] = argv0;
    args->argc = 1;
    auto add = [args](const char* option, char* value) {
        args->argv[args->argc++] = const_cast<char*>(option);
        args->argv[args->argc++] = value;
    };
    add("--dest", args->dest);
    if (args->source[0] != 0) add("--apks", args->source);
    for (size_t i = 0; i < args->dropped_count; i++) add("--apks", args->dropped[i]);
    if (args->obb != nullptr) add("--obb", args->obb);
    static char line[(PLAT_PATH_CAP + 16) * (sizeof args->argv / sizeof args->argv[0])];
    // Only shown, and roomy enough for every path the run takes whole.
    (void)format_into(line, "\"%s\"", program);
    for (int i = 1; i + 1 < args->argc; i += 2) {
        (void)format_into_cap(line + strlen(line), sizeof line - strlen(line), " %s \"%s\"", args->argv[i],
                          args->argv[i + 1]);
    }
    // One line, which the console alone wraps: a line the program broke
    // would be copied as several commands.
    print_line("\nThe same setup as one command, to run it again (it is one line):");
    print_unwrapped("%s\n\n", line);
}

static const char PATH_TOO_LONG[] = "that path is too long (%u characters); choose a shorter folder\n";

// True when the answer can name a file: no double quote (which the command
// line shown would end the name at, and no Windows name holds) and no
// control character (which the console would act on when it is shown).
// Otherwise prints why not.
static bool answer_is_a_name(const char* answer) {
    if (strchr(answer, '"') != nullptr) {
        print_line("A name cannot hold a double quote (\"); type or drag it again.");
        return false;
    }
    for (const char* c = answer; *c != 0; c++) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) {
            print_line(
                "That answer holds a control character (a key pressed with Ctrl or Esc); type or drag it again.");
            return false;
        }
    }
    return true;
}

// Reads answers after a "> " until one can be a name. An answer too long
// for a path, or that no name can be, is asked again, never taken as
// another one. False at the end of input.
static bool ask(char (&answer)[PLAT_PATH_CAP]) {
    for (;;) {
        print_formatted("> ");
        size_t chars = 0;
        const PlatLineRead got = plat_read_line(answer, sizeof answer, &chars);
        if (got == PLAT_LINE_END) {
            stop_if_requested();
            return false;
        }
        if (got == PLAT_LINE_TOO_LONG) {
            print_formatted(PATH_TOO_LONG, static_cast<unsigned>(chars));
            continue;
        }
        clean_answer(answer);
        if (answer_is_a_name(answer)) return true;
    }
}

// Makes a relative answer absolute against the program's folder: from a
// shortcut the current folder is no place of the player's choosing
// (System32, say). False, after saying so, when that does not fit.
static bool make_absolute(char (&answer)[PLAT_PATH_CAP], const char* program_dir) {
    if (answer[0] == 0 || program_dir[0] == 0 || plat_is_absolute(answer)) return true;
    char typed[PLAT_PATH_CAP];
    format_path(typed, "%s", answer);
    if (!format_into(answer, "%s" PLAT_SEP "%s", program_dir, typed)) {
        print_formatted(PATH_TOO_LONG, text_characters(program_dir) + 1 + text_characters(typed));
        return false;
    }
    print_formatted("That is %s\n", answer);
    return true;
}

// True when the destination can be used: short enough for the run's paths,
// a folder (made now when it is missing) in which the lock file and the
// work folder can be made. Otherwise prints why not. What the run makes
// there anyway stays: the folder and the empty lock file.
static bool destination_usable(const char* dest) {
    if (strlen(dest) > DEST_DIR_MAX) {
        print_formatted(PATH_TOO_LONG, text_characters(dest));
        return false;
    }
    if (plat_exists(dest) && !plat_is_dir(dest)) {
        print_formatted("%s is a file, not a folder; try again.\n", dest);
        return false;
    }
    make_path(dest);
    char lock_path[PLAT_PATH_CAP];
    char work[PLAT_PATH_CAP];
    format_path(lock_path, "%s" LOCK_FILE_SUFFIX, dest);
    format_path(work, "%s" WORK_DIR_SUFFIX, dest);
    // What stands at the two names already must be what the run makes
    // there: a plain file, a real folder.
    bool writable = plat_is_dir(dest);
    if (writable && plat_exists(lock_path)) {
        writable = plat_is_file(lock_path) && !plat_is_link(lock_path);
    } else if (writable) {
        FILE* lock = plat_create_new_file(lock_path);
        writable = lock != nullptr;
        if (lock != nullptr) fclose(lock);
    }
    if (writable && plat_exists(work)) {
        writable = plat_is_dir(work);
    } else if (writable) {
        writable = plat_make_dir(work);
        if (writable) plat_remove_dir(work);
    }
    if (!writable) {
        print_formatted(
            "The game data cannot be written to %s: the disk or folder is write-protected, only an "
            "administrator may write there, or something in it is in the way; choose another folder.\n",
            dest);
    }
    return writable;
}

// True when the first length bytes of text are those of lower, ASCII case
// ignored.
static bool same_letters(const char* text, const char* lower, size_t length) {
    for (size_t i = 0; i < length; i++) {
        const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
        if (c != lower[i]) return false;
    }
    return true;
}

// True when the program runs from a temporary folder, which the system
// empties: below the temporary folder, or in a folder named as File Explorer
// names the copy it runs a program from inside a zip file ("Temp1_x.zip").
static bool in_temporary_folder(const char* program_dir) {
    char temp[PLAT_PATH_CAP];
    if (plat_temp_folder(temp, sizeof temp) && plat_is_within(program_dir, temp)) return true;
    const char* level = program_dir;
    for (const char* c = program_dir;; c++) {
        if (*c == 0 || plat_is_separator(*c)) {
            const size_t length = static_cast<size_t>(c - level);
            const bool named_temp = length > 9 && same_letters(level, "temp", 4) && same_letters(c - 4, ".zip", 4);
            if (named_temp) {
                size_t digits = 4;
                while (digits < length && level[digits] >= '0' && level[digits] <= '9') digits++;
                if (digits > 4 && level[digits] == '_') return true;
            }
            if (*c == 0) return false;
            level = c + 1;
        }
    }
}

// Asks until the answer is empty or names a file or folder that exists,
// made absolute against the program's folder. False at the end of input.
static bool ask_existing(char (&answer)[PLAT_PATH_CAP], const char* program_dir) {
    for (;;) {
        if (!ask(answer)) return false;
        if (!make_absolute(answer, program_dir)) continue;
        if (answer[0] == 0 || plat_exists(answer)) return true;
        print_formatted("There is no file or folder %s; try again.\n", answer);
    }
}

// Asks for what the command line did not give, prints the command line that
// does the same, and fills args. False at the end of input.
static bool guided_start(int argc, char** argv, GuidedArgs* args) {
    memset(args, 0, sizeof *args);
    print_line(BANNER);
    // A folder or file dropped on the program is the source; an OBB file
    // dropped alone, or several paths at once, are taken as dropped paths.
    const bool obb_alone = argc == 2 && plat_is_file(argv[1]) && has_obb_suffix(argv[1]);
    if (argc == 2 && !obb_alone) {
        format_path(args->source, "%s", argv[1]);
        clean_answer(args->source);
    } else if (argc >= 2) {
        take_dropped_paths(argc, argv, args);
    }

    char program[PLAT_PATH_CAP];
    plat_program_path(program, sizeof program);
    // The program's folder, for the default and for a relative answer.
    char program_dir[PLAT_PATH_CAP];
    format_path(program_dir, "%s", program);
    const size_t folder = static_cast<size_t>(file_name(program) - program);
    program_dir[folder > 0 ? folder - 1 : 0] = 0;

    if (argc == 1 || ((obb_alone || argc > 2) && args->dropped_count == 0)) {
        print_line(
            "\nPress Enter to copy the game from the phone, or drag the APK folder or the\n"
            ".xapk/.apks/.apkm file into this window and press Enter.");
        if (!ask_existing(args->source, program_dir)) return false;
    }
    // One source given (or dropped alone) may bring its own OBB; APK files
    // dropped together never do.
    const char* given = args->source[0] != 0 ? args->source : args->dropped_count == 1 ? args->dropped[0] : nullptr;
    const bool has_source = args->source[0] != 0 || args->dropped_count > 0;
    if (has_source && args->obb == nullptr && !(given != nullptr && source_holds_obb(given))) {
        print_line(
            "\nNo OBB file came with the APKs. Drag the game's OBB file (main....obb) into this window and "
            "press Enter, or press Enter to go on without radio stations");
        if (!ask_existing(args->obb_answer, program_dir)) return false;
        if (args->obb_answer[0] != 0) args->obb = args->obb_answer;
    }

    char fallback[PLAT_PATH_CAP];
    default_destination(program, fallback);
    char home[PLAT_PATH_CAP];
    if (in_temporary_folder(program_dir) && plat_home_folder(home, sizeof home) &&
        format_into(fallback, "%s" PLAT_SEP "Velmoran data", home)) {
        print_line(
            "\nThis program runs from inside the zip file, from a temporary folder that\n"
            "Windows deletes, so the game data does not go beside it.");
    }
    print_formatted(
        "\nWhere should the game data go? Press Enter for the folder\n  %s\n"
        "or type or drag another folder and press Enter.\n",
        fallback);
    for (;;) {
        if (!ask(args->dest)) return false;
        if (args->dest[0] == 0) format_path(args->dest, "%s", fallback);
        if (make_absolute(args->dest, program_dir) && destination_usable(args->dest)) break;
    }

    make_guided_command(program, argv[0], args);
    return true;
}

// ---------------------------------------------------------------------------
// The closing summary

struct TreeTally {
    unsigned files;
    uint64_t bytes;
};

// Counts the plain files below dir and their bytes, as the enumeration
// reports them; links are not followed.
static void tally_tree(const char* dir, TreeTally* tally) {
    char pattern[PLAT_PATH_CAP];
    PlatDirEntry entry;
    if (!format_into(pattern, "%s" PLAT_SEP "*", dir)) return;
    PlatFind* find = plat_find_first(pattern, &entry);
    if (find == nullptr) return;
    do {
        if (strcmp(entry.name, ".") == 0 || strcmp(entry.name, "..") == 0 || entry.is_link) continue;
        char path[PLAT_PATH_CAP];
        // Everything installed has a path that fits; anything else is no
        // file of the run's.
        if (!format_into(path, "%s" PLAT_SEP "%s", dir, entry.name)) continue;
        if (entry.is_dir) {
            tally_tree(path, tally);
        } else if (entry.is_plain) {
            tally->files++;
            tally->bytes += entry.size;
        }
    } while (plat_find_next(find, &entry));
    plat_find_close(find);
}

// Whole MiB, rounded up as the bundle's Extracting line does; no part of
// a destination reaches 2^32 MiB.
static unsigned whole_mb(uint64_t bytes) {
    const uint64_t mib = 1024u * 1024u;
    return static_cast<unsigned>((bytes + mib - 1) / mib);
}

// The destination's absolute path, a line each for lib, assets and res, and
// the radio's.
static void print_summary(const char* music_path) {
    char shown[PLAT_PATH_CAP];
    plat_absolute_path(setup_options.dest_dir, shown, sizeof shown);
    print_formatted("\nDone. Game data is in %s\n", shown);
    for (const char* part : INSTALLED_DIRS) {
        char dir[PLAT_PATH_CAP];
        TreeTally tally = {0, 0};
        if (format_into(dir, "%s" PLAT_SEP "%s", setup_options.dest_dir, part)) tally_tree(dir, &tally);
        print_formatted("  %s: %u files, %u MB\n", part, tally.files, whole_mb(tally.bytes));
    }
    ArchiveIndex music;
    if (read_archive(music_path, &music)) {
        print_formatted("  radio: %u tracks\n", music.entry_count);
        release_archive(&music);
    } else {
        print_line("  radio: none, the game runs without radio stations (see the Radio: line above)");
    }
}

// ---------------------------------------------------------------------------
// The run

// Where the run looked for the main OBB when --obb named none, for the
// radio stage's line when it found none there.
static const char LOOKED_BESIDE_APKS[] = "beside the APK files or in " OBB_FOLDER_BELOW " below them";
static const char LOOKED_IN_BUNDLE[] = "in the bundle file (at its top or in " GAME_OBB_FOLDER ")";
static const char LOOKED_ON_PHONE[] = "on the phone in " PHONE_OBB_FOLDER;

// A folder named by --obb stands for the current main OBB in it or, when it
// holds none, in its GAME_PACKAGE folder (the phone's Android/obb copied
// whole), chosen as for the phone's and a bundle's; one without any stays,
// and the radio stage says that it is a folder.
static void choose_obb_in_folder() {
    const char* folder = setup_options.obb_file;
    if (!plat_is_dir(folder)) return;
    char chosen[PLAT_PATH_CAP];
    if (choose_obb_here_or_below(folder, GAME_PACKAGE, chosen)) format_path(setup_options.obb_file, "%s", chosen);
}

// Without --obb, the main OBB of the APK folder, or else of the folder
// given when the APKs (or the one bundle) lay below it (see
// obb_in_apk_folder), becomes obb_file; false when there is none.
static bool find_obb_beside_apks(const char* given) {
    char chosen[PLAT_PATH_CAP];
    const char* apk_dir = setup_options.apk_dir;
    const bool found = (plat_is_dir(apk_dir) && obb_in_apk_folder(apk_dir, chosen)) ||
                       (strcmp(given, apk_dir) != 0 && plat_is_dir(given) && obb_in_apk_folder(given, chosen));
    if (found) format_path(setup_options.obb_file, "%s", chosen);
    return found;
}

// Answers a command line that asks for no setup (the help, the version, or
// the usage lines after what was wrong) and sets *status to the run's exit
// status; false for a command line that asks for the setup.
static bool answered_without_setup(ParseOutcome outcome, const UsageProblem& problem, int* status) {
    if (outcome == PARSE_HELP) {
        print_formatted(HELP, VMR_VERSION);
        *status = end_run(0);
        return true;
    }
    if (outcome == PARSE_VERSION) {
        print_formatted("vmr-data %s\n", VMR_VERSION);
        *status = end_run(0);
        return true;
    }
    if (outcome == PARSE_USAGE_LONG || outcome == PARSE_USAGE_SHORT) {
        print_problem(problem);
        print_line(outcome == PARSE_USAGE_LONG ? USAGE_LONG : USAGE_SHORT);
        // The program run alone, with no word of what it does.
        if (problem.kind == USAGE_NONE) print_line("Run vmr-data --help to see what it does and how to run it.");
        // Started from a shortcut with a wrong command line, its window
        // would close at once.
        if (window_waits_at_end()) print_line("\nSee README.txt beside this program for how to run it.");
        *status = end_run(2);
        return true;
    }
    return false;
}

// True when a level of dest is named like the work directory (its case
// ignored, as Windows ignores it): the run's first step deletes that
// folder, and with it the way to the destination ("d/.setup-temp/..").
static bool passes_through_work_dir(const char* dest) {
    const char* name = WORK_DIR_SUFFIX + 1;
    const size_t name_length = strlen(name);
    for (const char* level = dest + plat_root_length(dest); *level != 0;) {
        size_t length = 0;
        while (level[length] != 0 && !plat_is_separator(level[length])) length++;
        if (length == name_length && same_letters(level, name, length)) return true;
        level += length;
        if (*level != 0) level++;
    }
    return false;
}

// Stops the program on a destination or value too long for the run's
// paths, or one through its own work folder; then sets work_dir and stops
// when an input lies inside it.
static void check_given_paths(ParseOutcome outcome, const char* too_long) {
    // A longer destination would cut the run's fixed paths, and a cut work
    // directory path can name the destination itself, which the run deletes.
    if (strlen(setup_options.dest_dir) > DEST_DIR_MAX) {
        fatal_stop("the destination path is longer than %u bytes: %s", static_cast<unsigned>(DEST_DIR_MAX),
                   setup_options.dest_dir);
    }
    if (outcome == PARSE_VALUE_TOO_LONG) fatal_stop("the path is too long: %s", too_long);
    if (passes_through_work_dir(setup_options.dest_dir)) {
        fatal_stop("the destination %s goes through the work folder .setup-temp, which every run deletes first: "
                   "name the destination without it",
                   setup_options.dest_dir);
    }

    format_path(work_dir, "%s" WORK_DIR_SUFFIX, setup_options.dest_dir);
    // An input inside the work directory would be deleted with it before
    // it is read. A link at the work directory's name is removed, never
    // followed, so only a real directory counts.
    const char* inputs[3 + SETUP_APK_FILES_MAX] = {setup_options.apk_dir, setup_options.obb_file,
                                                   setup_options.bridge_path};
    for (size_t i = 0; i < setup_options.apk_file_count; i++) inputs[3 + i] = setup_options.apk_files[i];
    for (const char* input : inputs) {
        if (input != nullptr && input[0] != 0 && plat_is_dir(work_dir) && plat_is_within(input, work_dir)) {
            fatal_stop("%s is inside the work folder %s, which every run deletes first", input, work_dir);
        }
    }
}

// How long a run waits for a busy lock before it says so, and how often it
// asks again meanwhile: a run that just ended (its window closing, its last
// tools ending) lets go of it within moments.
constexpr uint64_t LOCK_WAIT_MS = 1500;
constexpr unsigned LOCK_RETRY_MS = 100;

// Takes the destination's lock as plat_lock_file does, asking again for a
// moment while it is busy.
static PlatLock take_lock(const char* lock_path) {
    const uint64_t start = plat_monotonic_ms();
    for (;;) {
        PlatLock lock = plat_lock_file(lock_path);
        if (lock != PLAT_LOCK_BUSY || plat_monotonic_ms() - start >= LOCK_WAIT_MS) return lock;
        plat_sleep_ms(LOCK_RETRY_MS);
        stop_if_requested();
    }
}

// Makes the destination, holds its lock file for the rest of the run, and
// makes the work directory new and empty; from then on a stop deletes it
// and part_path. Stops the program when any of it fails.
static void prepare_work_dir(const char* part_path) {
    make_path(setup_options.dest_dir);
    // A second run would delete the work directory under the first one.
    char lock_path[PLAT_PATH_CAP];
    format_path(lock_path, "%s" LOCK_FILE_SUFFIX, setup_options.dest_dir);
    PlatLock lock = take_lock(lock_path);
    if (lock == PLAT_LOCK_BUSY) {
        fatal_stop("another setup is running on this destination (%s): wait for it to finish, or close it",
                   setup_options.dest_dir);
    }
    // A link, folder or special file at the lock file's name is never used,
    // nor what a link names made.
    uint64_t size = 0;
    if (lock == PLAT_LOCK_FAILED && plat_exists(lock_path) && !plat_plain_file_size(lock_path, &size)) {
        fatal_stop("%s is no plain file (a link, a folder or a special file stands there): delete it, then run again",
                   lock_path);
    }
    if (lock == PLAT_LOCK_UNSUPPORTED) {
        print_formatted(
            "Note: the disk of %s cannot lock files, so this setup runs without its lock: "
            "start no other setup on this destination until this one ends.\n",
            setup_options.dest_dir);
    } else if (lock != PLAT_LOCK_TAKEN) {
        fatal_stop("cannot create %s", lock_path);
    }
    // What an earlier run left there must not mix into this one.
    if (!remove_tree(work_dir)) fatal_stop(WORK_DIR_STUCK, work_dir);
    make_path(work_dir);
    // Every stage puts its files there. A destination that is a file or lies
    // under one, or a file named like the work directory, leaves none.
    if (!plat_is_dir(work_dir)) fatal_stop("cannot create %s", work_dir);
    set_stop_cleanup(work_dir, part_path);
}

// Where the run's OBB came from, for the radio stage's lines.
struct ObbSource {
    char remote[REMOTE_OBB_CAP];  // the phone's path of a pulled OBB, to name it by; "" for none
    const char* looked;           // where the run looked for an OBB that --obb did not name
    bool found;                   // the run found the OBB beside the APKs
};

// Takes the game's files from the phone, or from the APK files, folder or
// bundle given, into apk_dir and obb_file, and notes in *obb where the OBB
// was looked for.
static void take_game_files(ObbSource* obb) {
    *obb = ObbSource{};
    const bool obb_given = setup_options.obb_file[0] != 0;
    if (setup_options.apk_dir[0] == 0) {
        if (setup_options.bridge_path[0] == 0) find_bridge_tool();
        wait_for_phone();
        pull_game_files(obb_readable, require_arm64_apks, obb->remote);
        obb->looked = LOOKED_ON_PHONE;
    } else {
        // APK files named one by one are looked beside for nothing: their
        // copies in the work folder hold no OBB.
        const bool one_by_one = setup_options.apk_file_count > 1;
        gather_apk_files();
        // The folder given, when the set lies below it.
        char given[PLAT_PATH_CAP];
        format_path(given, "%s", setup_options.apk_dir);
        choose_apk_source();
        if (plat_is_dir(setup_options.apk_dir)) {
            obb->found = !obb_given && !one_by_one && find_obb_beside_apks(given);
            obb->looked = one_by_one ? nullptr : LOOKED_BESIDE_APKS;
        } else {
            char bundle[PLAT_PATH_CAP];
            format_path(bundle, "%s", setup_options.apk_dir);
            open_if_bundle();
            // An APK file alone is looked beside for nothing; the one bundle
            // of a folder may have its OBB beside it there.
            if (strcmp(bundle, setup_options.apk_dir) != 0) obb->looked = LOOKED_IN_BUNDLE;
            if (!obb_given && setup_options.obb_file[0] == 0 && strcmp(given, bundle) != 0) {
                obb->found = find_obb_beside_apks(given);
            }
        }
    }
    if (obb_given && obb->remote[0] == 0) open_if_obb_zip(obb_readable);
}

// The radio stage, with the OBB as obb_file names it: a file, or the bundle
// that holds a stored one.
static void build_radio(const char* music_path, const char* main_path, const ObbSource& obb) {
    if (obb.found) print_formatted("Radio: using %s\n", setup_options.obb_file);
    // A bundle's stored OBB is read inside the bundle, which obb_file names.
    const BundledObb* in_bundle = bundled_obb();
    const char* obb_shown = in_bundle != nullptr ? in_bundle->shown : obb.remote[0] != 0 ? obb.remote : nullptr;
    ObbInBundle member = {};
    if (in_bundle != nullptr) {
        member = ObbInBundle{in_bundle->offset, in_bundle->size, in_bundle->crc, in_bundle->stop_damaged};
    }
    build_music_archive(music_path, main_path, setup_options.obb_file, obb_shown,
                        in_bundle != nullptr ? &member : nullptr, obb.looked);
}

int run_setup(int argc, char** argv) {
    plat_catch_stop();
    plat_tie_started_programs();
    GuidedArgs guided;
    const bool guiding = plat_console_is_own() && wants_guided_start(argc, argv);
    if (guiding) {
        if (!guided_start(argc, argv, &guided)) return end_run(2);
        argc = guided.argc;
        argv = guided.argv;
    }
    const char* too_long = nullptr;
    UsageProblem problem;
    ParseOutcome outcome = parse_options(argc, argv, &setup_options, &too_long, &problem);
    int status = 0;
    if (answered_without_setup(outcome, problem, &status)) return status;

    if (!guiding) print_line(BANNER);
    // The stages hand the run's inputs on in setup_options (and work_dir);
    // take_game_files calls those from find_bridge_tool to open_if_obb_zip:
    //   check_given_paths            sets work_dir to <dest>/.setup-temp;
    //   choose_obb_in_folder         for a folder in obb_file, sets obb_file to its OBB;
    //   find_bridge_tool (no --adb)  sets bridge_path;
    //   wait_for_phone               reads bridge_path;
    //   pull_game_files              reads bridge_path; sets apk_dir to <work>/apk,
    //                                and obb_file to the pulled OBB, if any;
    //   gather_apk_files             for several .apk files in apk_files, sets apk_dir
    //                                to <work>/apk, where it copies them;
    //   choose_apk_source            sets apk_dir to the one set of APKs in its folder;
    //   find_obb_beside_apks         for an APK folder without --obb (or the folder
    //                                given above it), sets obb_file to the OBB found
    //                                there, if any;
    //   open_if_bundle               for a bundle file in apk_dir, sets apk_dir to
    //                                <work>/apk, and obb_file (unless given) to its OBB
    //                                (the bundle itself, for a stored one: bundled_obb);
    //   open_if_obb_zip              for a zip in obb_file, sets obb_file to the OBB
    //                                extracted from it into the work directory;
    //   install_packages             reads apk_dir and dest_dir;
    //   build_music_archive          reads the OBB passed from obb_file.
    check_given_paths(outcome, too_long);
    choose_obb_in_folder();
    char music_path[PLAT_PATH_CAP];
    char part_path[PLAT_PATH_CAP];
    char main_path[PLAT_PATH_CAP];
    format_path(music_path, "%s" PLAT_SEP MUSIC_ARCHIVE_PATH, setup_options.dest_dir);
    if (!format_part_path(part_path, music_path)) fatal_stop("the path is too long: %s", part_path);
    format_path(main_path, "%s" PLAT_SEP MAIN_ARCHIVE_PATH, setup_options.dest_dir);
    prepare_work_dir(part_path);

    ObbSource obb;
    take_game_files(&obb);
    install_packages();

    if (!plat_exists(main_path)) {
        fatal_stop(
            "data_main.wad is missing: the game's data pack was not installed on the phone "
            "(start the game once on the phone so it finishes downloading)");
    }
    build_radio(music_path, main_path, obb);
    stop_if_requested();

    set_stop_cleanup(nullptr, nullptr);
    if (!remove_tree(work_dir)) fatal_stop(WORK_DIR_STUCK, work_dir);
    // "Done." promises that a power cut cannot take the data back.
    make_installed_durable();
    // A stop that came during the flush is honoured: everything is in place,
    // and the same command run again says "Done.".
    stop_if_requested();
    print_summary(music_path);
    return end_run(0);
}
