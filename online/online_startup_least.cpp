// The online services' start-up before they exist: no bridge, no trophies, no ranking rows.
#include "online/online_startup.h"

void session_trophy_startup() {}

void np_score_register_overrides() {}
