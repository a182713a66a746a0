// The Sollux mod: its switch, and (until the overlay lands) an overlay with no entries.
#include "game/game_patches.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

bool sollux_mod_enabled() {
    const char *v = std::getenv("PS3_MOD_SOLLUX");
    if (v == nullptr || v[0] == '\0' || strnlen(v, 1023) > 1022) return true;
    for (const char *off : {"0", "no", "off", "false"}) {
        if (strcasecmp(v, off) == 0) return false;
    }
    return true;
}

// No overlay entries can be built yet, so the mod's patch never runs.
bool sollux_overlay_init(const char *) {
    return false;
}

bool sollux_store_stats_patch(uint8_t *, uint64_t) {
    return false;
}
