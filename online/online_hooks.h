// What the core needs of the online services.
#pragma once

// The player's online id, or null when none applies (always, until the online services land).
const char *nxrl_online_id();
// Services the online client once; called by every cellSysutilCheckCallback on the calling guest
// thread.
void nxrl_pump();
