// The phone connection and the pulls of the game's files.
#include "phone/phone.h"

// UNFINISHED: return at once until the phone work lands.
void wait_for_phone() {}
void pull_game_files() {}
