// Recolouring PAR texture archives and model containers in place: portraits from the portrait cache
// over stock placeholders, fixed recolours of known model textures, and the recolour of a model's
// textures to a target attribute. Works on the bytes it is given (guest memory through its host
// mapping for the hooks, host buffers for the archive bridge) and never leaves [data, data + size).
//
// Threads: any. One lock covers each texture from its check (stock test or digest) through the copy
// and recolour to the recording of its digest, so two threads that meet the same texture at once
// change it once. Bytes changed inside guest memory are noted as host writes.
#pragma once

#include <cstdint>

struct PortraitCache;

// The window the hooks work on from guest address a: size when it lies in 128..8 MiB, else 8 MiB,
// cut to end at the PPU stack arena (below it) or 0xF0000000 (above it), and at vm_size_limit when
// that is set; 0 for an address inside the arena or past either end.
uint64_t recolor_working_size(uint32_t a, uint32_t size);

// The recolour hooks' entry on a guest buffer: portraits and fixed recolours, then (target 0..5)
// the recolour to the target attribute.
void model_buffer_recolor(uint32_t address, uint32_t size, uint8_t target);

uint32_t par_apply_cached_textures(uint8_t *data, uint64_t size, const PortraitCache *cache, bool verify);
uint32_t par_apply_fixed_recolors(uint8_t *data, uint64_t size, bool verify);
uint32_t par_recolor_to_attribute(uint8_t *data, uint64_t size, uint8_t target);
// address is the guest address of data (used by containers that hold absolute addresses).
uint32_t model_container_apply_fixes(uint8_t *data, uint32_t address, uint64_t size, bool verify);
uint32_t model_container_recolor(uint8_t *data, uint32_t address, uint64_t size, uint8_t target);
// "quor1_<two digits>_<code>...": slot set once the digits and underscore match; true when the code
// names an attribute.
bool portrait_name_parse(const uint8_t *name32, uint32_t *slot, uint8_t *attribute);
uint32_t pack18_copy_group(uint8_t *data, uint64_t size, uint32_t from, uint32_t to, uint32_t mode, bool verify);

// The cache the hooks' portrait path uses (null: none).
void par_set_hook_cache(const PortraitCache *cache);
const PortraitCache *par_hook_cache();
// Forgets every recorded digest (tests).
void par_recolored_digests_clear();
