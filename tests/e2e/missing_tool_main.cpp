// vmr-data for the end-to-end tests with the archive tool's path pointed
// elsewhere (VMR_HOOKED_TAR, a setting of the test build): at a file that
// does not exist, for a system without the tool, or at a wrapper that logs
// every run of it.

#include "driver/setup.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    plat_tar_program_hook = VMR_HOOKED_TAR;
    return run_setup(argc, argv);
}
