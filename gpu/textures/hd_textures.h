// HD texture packs: guest textures are named by a hash of their level-0 texels, so that packs made
// on Windows match here byte for byte.
//
// Thread: the frame-clock thread.
#pragma once

#include "gpu/rsx/rsx_texture.h"

#include <cstdint>

// FNV-1a 64 over the level-0 width, height and base format (4 little-endian bytes each, the format
// masked with 0x9F) and then the level's texel bytes as they lie in guest memory from address:
// block formats row by row (the used bytes of each block row, rows layout.pitch apart), swizzled
// levels as their whole stored run, linear levels row by row (width x texel bytes of each row).
// 0 when guest memory is absent or the bytes leave the 32-bit guest space: such a texture is
// neither replaced, dumped nor looked up.
uint64_t hd_texture_hash(uint32_t address, uint32_t width, uint32_t height, const RsxTexelLayout &layout);

// Mip levels of a full chain: sides halve (floor 1) until both are below 4, then one more; 1 when
// both sides are below 2; at most 14.
uint32_t hd_full_chain_count(uint32_t width, uint32_t height);

// Bytes of a BC7 chain: 16 per 4x4 block of every level.
uint64_t hd_bc7_chain_bytes(uint32_t width, uint32_t height, uint32_t levels);
