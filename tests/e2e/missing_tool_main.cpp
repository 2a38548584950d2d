// vmr-data for the end-to-end tests of a system without its archive tool:
// the program itself, with the archive tool's path pointed at a file that
// does not exist (VMR_MISSING_TAR, a setting of the test build).

#include "driver/setup.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    plat_tar_program_hook = VMR_MISSING_TAR;
    return run_setup(argc, argv);
}
