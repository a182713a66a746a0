// The online services' start-up before they exist: no bridge, no trophies, no sockets, no rows.
#include "online/online_startup.h"

void session_trophy_startup() {}

void sys_net_register_online(GuestAllocFn) {}

void np_score_register_overrides() {}
