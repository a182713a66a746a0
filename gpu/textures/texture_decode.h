// Level 0 of a guest texture decoded to RGBA8 on the CPU, for texture dumps: byte and two-byte
// formats spread over the colour channels, four-byte formats converted as the texture cache does,
// DXT1/3/5 by the standard block rules with integer arithmetic.
//
// Thread: any; reads guest memory only inside the level's bounds.
#pragma once

#include "gpu/rsx/rsx_texture.h"

#include <cstdint>
#include <vector>

// width x height x 4 bytes into *out (rows top down, R G B A); false, with *out empty, for a kind
// that cannot be decoded, a zero size, or a level that leaves guest memory.
bool texture_decode_rgba8(uint32_t address, uint32_t width, uint32_t height, const RsxTexelLayout &layout,
                          std::vector<uint8_t> *out);
