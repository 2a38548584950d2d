// vmr-data for the end-to-end tests of a system without its archive tool
// and its download tool: the program itself, with their paths pointed at
// files that do not exist (VMR_MISSING_TAR and VMR_MISSING_CURL, settings of
// the test build).

#include "driver/setup.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    plat_tar_program_hook = VMR_MISSING_TAR;
    plat_curl_program_hook = VMR_MISSING_CURL;
    return run_setup(argc, argv);
}
