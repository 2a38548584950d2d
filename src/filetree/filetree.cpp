// Directory tree operations over the platform's file services.
//
// Every child path and search pattern is built into a buffer of
// PLAT_PATH_CAP bytes. A path that does not fit is never acted on: a cut
// path names some other file, or the parent itself, and would recurse
// without end or delete what it must not.
#include "filetree/filetree.h"

#include <string.h>

#include "driver/console.h"
#include "platform/platform.h"

void make_path(const char* path) {
    char copy[PLAT_PATH_CAP];
    if (!format_into(copy, "%s", path)) return;
    size_t length = strlen(copy);
    // A root or prefix ("/", "C:\", a share) is never a level of its own;
    // every separator after it ends one, the first level included however
    // short its name.
    for (size_t i = plat_root_length(copy); i < length; i++) {
        if (!plat_is_separator(copy[i])) continue;
        char separator = copy[i];
        copy[i] = 0;
        plat_make_dir(copy);
        copy[i] = separator;
    }
    plat_make_dir(copy);
}

static bool is_dot_entry(const char* name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Paths below the tree may be longer than PLAT_PATH_CAP: a member name in a
// package can be, and such a tree must still go. The platform reaches them.
bool remove_tree(const char* path) { return plat_remove_tree(path); }

// Makes every level above path exist.
static void make_parent(const char* path) {
    char parent[PLAT_PATH_CAP];
    if (!format_into(parent, "%s", path)) return;
    size_t length = strlen(parent);
    while (length > 0 && !plat_is_separator(parent[length - 1])) length--;
    // A separator that stands first (a root) leaves no parent to make.
    if (length <= 1) return;
    parent[length - 1] = 0;
    make_path(parent);
}

// Moves source into target as move_tree does. With plain set, a directory
// whose target does not exist yet is renamed whole.
static void move_into(const char* source, const char* target, bool plain) {
    if (plain && !plat_exists(target) && !plat_is_link(source)) {
        make_parent(target);
        if (plat_move_dir(source, target)) return;
    }
    make_path(target);
    // A link is never entered: what it points to is not part of the tree.
    if (plat_is_link(source)) return;
    char pattern[PLAT_PATH_CAP];
    if (!format_into(pattern, "%s" PLAT_SEP "*", source)) fatal_stop("cannot move %s", pattern);
    PlatDirEntry entry;
    PlatFind* find = plat_find_first(pattern, &entry);
    if (!find) {
        // Nothing to move only when nothing is there: a directory that
        // cannot be listed would keep its files from the target.
        if (plat_exists(source)) fatal_stop("cannot move %s", source);
        return;
    }
    do {
        if (is_dot_entry(entry.name)) continue;
        // A link stays in the source, which lies in the work directory: moved,
        // it would bring what it points to, outside the destination, into the
        // destination.
        if (entry.is_link) continue;
        char source_child[PLAT_PATH_CAP];
        char target_child[PLAT_PATH_CAP];
        bool fit = format_into(source_child, "%s" PLAT_SEP "%s", source, entry.name);
        fit = format_into(target_child, "%s" PLAT_SEP "%s", target, entry.name) && fit;
        // The enumeration is closed before a stop, so the stop leaves
        // nothing unreleased behind it.
        bool moved = fit;
        if (fit && entry.is_dir) {
            move_into(source_child, target_child, plain);
        } else if (fit) {
            moved = plat_move_file(source_child, target_child, PLAT_MOVE_REPLACE | PLAT_MOVE_COPY_ALLOWED);
        }
        if (!moved) {
            plat_find_close(find);
            fatal_stop("cannot move %s", source_child);
        }
    } while (plat_find_next(find, &entry));
    plat_find_close(find);
}

void move_tree(const char* source, const char* target) { move_into(source, target, false); }

void move_plain_tree(const char* source, const char* target) { move_into(source, target, true); }
