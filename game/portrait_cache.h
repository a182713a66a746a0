// The portrait texture cache: the store portraits of the game's archive in host memory, one
// three-texture set per species slot 0..95 with the attribute it is drawn in, and three fixed sets
// made at load time by hue shifts. Loaded once during start-up; read-only afterwards (any thread).
#pragma once

#include "game/d00_files.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t PORTRAIT_SLOTS = 96;

struct PortraitTextureSet {
    std::vector<uint8_t> t0;  // 18,496 bytes when valid
    std::vector<uint8_t> t1;  // 68,400 bytes
    std::vector<uint8_t> t2;  // 24,480 bytes
    uint8_t valid = 0;
};

inline const std::vector<uint8_t> &portrait_texture(const PortraitTextureSet &set, uint32_t kind) {
    return kind == 0 ? set.t0 : kind == 1 ? set.t1 : set.t2;
}

struct PortraitCache {
    PortraitTextureSet fixed[3];  // 56's WI portrait as WA, as DA; 50's WA portrait as WI
    PortraitTextureSet slot[PORTRAIT_SLOTS];
    uint8_t slot_attribute[PORTRAIT_SLOTS];
    uint64_t loaded_count;
};

void portrait_cache_reset(PortraitCache *cache);
// Resets the cache and fills it from the archive under root; true when all three fixed sets exist.
bool portrait_cache_load(const char *root, PortraitCache *cache);
// The row of index whose name equals name, read from the archive into out (entries placed one after
// the other from offset 16, each rounded up to 16 bytes). False when there is none, or its bytes
// would lie past the archive's end.
bool d00_read_named_entry(const std::vector<uint8_t> &index, D00File *arc, const char *name, std::vector<uint8_t> *out);
// A three-texture PAR archive of DXT5 textures into set (valid when all three were copied).
bool portrait_set_decode(const uint8_t *data, size_t size, PortraitTextureSet *set);
// The colour-pair pass with hue shift mode over the three textures of a valid set.
void portrait_set_shift(PortraitTextureSet *set, uint32_t mode);

// The one read-only cache both the recolour hooks and the archive bridge use: loaded from root on
// the first call (again when a later call names another root; earlier instances stay alive).
// ready receives the load's result.
const PortraitCache *portrait_cache_shared(const char *root, bool *ready);
