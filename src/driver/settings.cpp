// The settings of the run: one instance for the whole program, filled by
// the command line and the work directory's setup, read by every stage.
#include "driver/driver.h"

SetupOptions setup_options;
char work_dir[PLAT_PATH_CAP];
