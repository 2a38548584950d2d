// The entry point of vmr-data.
#include "driver/driver.h"

int main(int argc, char** argv) { return run_setup(argc, argv); }
