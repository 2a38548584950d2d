// The package stage: unpacking the APKs and installing lib, assets and res.
#include "phone/phone.h"

// UNFINISHED: returns at once until the package stage lands.
void install_packages() {}
