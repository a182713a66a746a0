// What the core needs of the online services.
#pragma once

// The player's online id, or null when none applies (always, until the online services land).
const char *nxrl_online_id();
