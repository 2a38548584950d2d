// The address from which the bridge tool is downloaded. Each program
// compiles this file on its own, with VMR_PLATFORM_TOOLS_URL defined by its
// build, so that a test build differs from the program in this file alone.
#include "phone/phone.h"

const char PLATFORM_TOOLS_URL[] = VMR_PLATFORM_TOOLS_URL;
