// The entry point of vmr-data.
#include "driver/setup.h"

int main(int argc, char** argv) { return run_setup(argc, argv); }
