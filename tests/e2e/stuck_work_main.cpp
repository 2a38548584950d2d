// vmr-data for the end-to-end tests of a work folder that cannot be deleted
// (a program holds a file in it open, say): the program itself, with every
// tree deletion refused while something stands at its path. A fresh
// destination has no work folder to delete at the start, so the run goes
// on to its last deletion.

#include "driver/setup.h"
#include "platform/platform.h"

static bool refuse_what_stands(const char* path) { return !plat_exists(path); }

int main(int argc, char** argv) {
    plat_remove_tree_hook = refuse_what_stands;
    return run_setup(argc, argv);
}
