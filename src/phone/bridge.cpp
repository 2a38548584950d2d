// Locating and fetching the bridge tool.
#include "phone/phone.h"

// UNFINISHED: returns at once until the bridge tool work lands.
void find_bridge_tool() {}
void download_bridge_tool(const char*) {}
