// The online services' hooks before those services exist: no player is signed in.
#include "online/online_hooks.h"

const char *nxrl_online_id() {
    return nullptr;
}

// No online client yet: nothing to service.
void nxrl_pump() {}
