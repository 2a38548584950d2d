// vmr-data for the end-to-end test that counts the archive tool's runs: the
// program itself, with the archive tool's path pointed at a wrapper that logs
// every run and then runs the real tool (VMR_COUNTING_TAR, a setting of the
// test build).

#include "driver/setup.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    plat_tar_program_hook = VMR_COUNTING_TAR;
    return run_setup(argc, argv);
}
