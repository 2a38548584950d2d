// Directory tree operations: creating every level of a path, deleting a tree,
// and moving one tree into another with replacement. None of them ever acts
// on a path that was cut to fit its buffer, and none follows a link.
#pragma once

// Creates path as a directory, and before it every level above it that
// follows its root or prefix (plat_root_length), the first one included.
// Failures are silent; the caller finds out when it uses the path.
void make_path(const char* path);

// Deletes path with everything under it (read-only files and directories
// that cannot be listed included, at any depth). A link, at the top or
// inside, is removed as the link itself; a file at path stays. Returns true
// when no directory is left at path; false when something could not be
// deleted, which then stays with the directories above it.
bool remove_tree(const char* path);

// Moves every file under source to the same relative place under target,
// creating target and every directory of source below it and replacing files
// of the same name. A link or junction (to a file or a directory, at the top
// or inside) is never moved or entered: it stays where it is, so nothing
// moved into target is a link. Source keeps its directories. Returns only
// when every file was moved; otherwise stops the program with
// "cannot move %s": a file that cannot be moved, a directory of source (or
// source itself) that cannot be listed, or a path that does not fit.
void move_tree(const char* source, const char* target);

// The same for a source tree that holds only regular files and directories
// (the caller has checked every entry of it): a directory of source whose
// target does not exist yet is renamed whole, in one step, and only where
// it merges into an existing directory are its files moved one by one. A
// renamed directory is gone from source.
void move_plain_tree(const char* source, const char* target);
