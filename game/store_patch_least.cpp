// The store patches before their signatures are known: no table matches, so nothing is rewritten
// and start-up reports each patch as skipped.
#include "game/game_patches.h"

bool store_patch_hidden_entries(uint8_t *, uint64_t) {
    return false;
}

bool store_patch_all_attributes(uint8_t *, uint64_t) {
    return false;
}

void store_recolor_hooks_install(const char *) {}

void d00_portrait_bridge_init(const char *) {}
