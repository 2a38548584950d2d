// The run sequence: the stages in their fixed order, from the command line
// to the closing line.
#include <string.h>

#include "archive/archive.h"
#include "driver/driver.h"
#include "driver/setup.h"
#include "filetree/filetree.h"
#include "phone/phone.h"

// A work folder that stays is never passed over: at the start, what it
// holds would mix into this run; at the end, the next run would stop on it.
static const char WORK_DIR_STUCK[] =
    "cannot delete the work folder %s: close every program that uses a file in it, "
    "or delete the folder yourself, then run again";

void require_flushed(PlatFlush result) {
    const char* dest_dir = setup_options.dest_dir;
    // Not the disk's fault: the game or an editor holds a file open.
    if (result == PLAT_FLUSH_HELD) {
        fatal_stop("close the game and every program that uses files in %s, then run again", dest_dir);
    }
    if (result != PLAT_FLUSHED) {
        fatal_stop("cannot write the game data to the disk in %s: the disk is full or failing", dest_dir);
    }
}

// The folders the run installs into. Each may be a link to another file
// system, whose writes a flush of the destination's own would not reach.
static const char* const INSTALLED_DIRS[] = {LIBRARY_DIR_NAME, "assets", "res"};

// Waits until everything the run wrote is on the disk: the destination's
// file system and that of each installed folder.
static void make_installed_durable() {
    const char* dest_dir = setup_options.dest_dir;
    bool durable = plat_make_durable(dest_dir);
    for (const char* name : INSTALLED_DIRS) {
        char dir[PLAT_PATH_CAP];
        format_path(dir, "%s" PLAT_SEP "%s", dest_dir, name);
        if (durable && plat_exists(dir)) durable = plat_make_durable(dir);
    }
    require_flushed(durable ? PLAT_FLUSHED : PLAT_FLUSH_FAILED);
}

int run_setup(int argc, char** argv) {
    const char* too_long = nullptr;
    ParseOutcome outcome = parse_options(argc, argv, &setup_options, &too_long);
    if (outcome == PARSE_USAGE_LONG || outcome == PARSE_USAGE_SHORT) {
        print_line(outcome == PARSE_USAGE_LONG ? USAGE_LONG : USAGE_SHORT);
        // Started from File Explorer, by a double-click or a drop, the
        // program gets no destination; its window would close at once.
        if (window_waits_at_end()) print_line("\nSee README.txt beside this program for how to run it.");
        return end_run(2);
    }

    print_line("Velmoran PC - game data setup\nThe data is copied from your own copy of the Android game.\n");

    // A longer destination would cut the run's fixed paths, and a cut work
    // directory path can name the destination itself, which the run deletes.
    if (strlen(setup_options.dest_dir) > DEST_DIR_MAX) {
        fatal_stop("the destination path is longer than %u characters: %s", static_cast<unsigned>(DEST_DIR_MAX),
                   setup_options.dest_dir);
    }
    if (outcome == PARSE_VALUE_TOO_LONG) fatal_stop("the path is too long: %s", too_long);

    format_path(work_dir, "%s" WORK_DIR_SUFFIX, setup_options.dest_dir);
    // An input inside the work directory would be deleted with it before
    // it is read. A link at the work directory's name is removed, never
    // followed, so only a real directory counts.
    const char* inputs[] = {setup_options.apk_dir, setup_options.obb_file, setup_options.bridge_path};
    for (const char* input : inputs) {
        if (input[0] != 0 && plat_is_dir(work_dir) && plat_is_within(input, work_dir)) {
            fatal_stop("%s is inside the work folder %s, which every run deletes first", input, work_dir);
        }
    }
    make_path(setup_options.dest_dir);
    // A second run would delete the work directory under the first one.
    char lock_path[PLAT_PATH_CAP];
    format_path(lock_path, "%s" LOCK_FILE_SUFFIX, setup_options.dest_dir);
    PlatLock lock = plat_lock_file(lock_path);
    if (lock == PLAT_LOCK_BUSY) {
        fatal_stop("another setup is running on this destination (%s): wait for it to finish, or close it",
                   setup_options.dest_dir);
    }
    if (lock != PLAT_LOCK_TAKEN) fatal_stop("cannot create %s", lock_path);
    // What an earlier run left there must not mix into this one.
    if (!remove_tree(work_dir)) fatal_stop(WORK_DIR_STUCK, work_dir);
    make_path(work_dir);
    // Every stage puts its files there. A destination that is a file or lies
    // under one, or a file named like the work directory, leaves none.
    if (!plat_is_dir(work_dir)) fatal_stop("cannot create %s", work_dir);

    if (setup_options.apk_dir[0] == 0) {
        if (setup_options.bridge_path[0] == 0) find_bridge_tool();
        wait_for_phone();
        pull_game_files();
    } else {
        open_bundle();
    }
    install_packages();

    char music_path[PLAT_PATH_CAP];
    char main_path[PLAT_PATH_CAP];
    format_path(music_path, "%s" PLAT_SEP "assets" PLAT_SEP "data_music.wad", setup_options.dest_dir);
    format_path(main_path, "%s" PLAT_SEP "assets" PLAT_SEP "data_main.wad", setup_options.dest_dir);
    if (!plat_exists(main_path)) {
        fatal_stop(
            "data_main.wad is missing: the game's data pack was not installed on the phone "
            "(start the game once on the phone so it finishes downloading)");
    }

    build_music_archive(music_path, main_path, setup_options.obb_file);

    if (!remove_tree(work_dir)) fatal_stop(WORK_DIR_STUCK, work_dir);
    // "Done." promises that a power cut cannot take the data back.
    make_installed_durable();
    print_formatted("\nDone. Game data is in %s\n", setup_options.dest_dir);
    return end_run(0);
}
