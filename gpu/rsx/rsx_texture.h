// Guest texture layout: bytes per texel, pitch, rows and size of each mipmap level, Morton order,
// the copy of one level into a linear host image in the host's channel order, and the channel-remap
// word. The texture cache, HD replacement and texture dumps build on it.
//
// Pure functions of their arguments (TEX_RGBA is read once); any thread.
#pragma once

#include <cstdint>

// One mipmap level of one format (eleven u32 in this order).
struct RsxTexelLayout {
    uint32_t kind;
    uint32_t format;      // the format code: the format byte & 0x9F
    uint32_t compressed;  // 1 for 4x4 block formats
    uint32_t swizzled;    // 1 when stored in Morton order
    uint32_t texel_bytes;
    uint32_t block_bytes;
    uint32_t pitch;        // source bytes per row (per block row for block formats)
    uint32_t rows;         // rows (block rows)
    uint32_t level_bytes;  // rows x pitch; 0 when that does not fit in 32 bits
    uint32_t host_texel_bytes;
    uint32_t host_row_bytes;
};
static_assert(sizeof(RsxTexelLayout) == 44);

struct RsxMipLevel {
    uint32_t width;
    uint32_t height;
    uint32_t offset;  // bytes from the texture's start
    RsxTexelLayout layout;
};

constexpr uint32_t RSX_TEX_MAX_LEVELS = 14;

void rsx_tex_describe_level(uint32_t format, uint32_t width, uint32_t height, uint32_t pitch, RsxTexelLayout *out);
// Fills up to 14 levels (at most max(count, 1), ending after a 1x1 level) and returns how many; 0
// when width or height is 0 or out is null. A level whose offset would pass 32 bits ends the chain.
uint32_t rsx_tex_mip_layout(uint32_t format, uint32_t width, uint32_t height, uint32_t count, uint32_t pitch,
                            RsxMipLevel *out);
// The last level's offset plus its size, rounded up to 128 bytes; 0 when width or height is 0 or
// the chain does not fit in 32 bits.
uint32_t rsx_tex_total_size(uint32_t format, uint32_t width, uint32_t height, uint32_t count, uint32_t pitch);
// Copies one level (source: the level's host address in guest memory) into dst with dst_pitch
// bytes per row. keep_order keeps A8R8G8B8 texels in A, R, G, B order.
void rsx_tex_to_linear(uint8_t *dst, uint32_t dst_pitch, const uint8_t *src, uint32_t width, uint32_t height,
                       const RsxTexelLayout *layout, int keep_order);
// TEX_RGBA as an integer (0 when unset), read once; the keep-order flag the callers pass.
int rsx_tex_rgba_mode();
// For the output channels A, R, G, B: the host channel feeding each (0 R, 1 G, 2 B, 3 A), 4 for
// constant zero, 5 for constant one.
void rsx_tex_decode_remap(uint32_t remap, uint32_t format, uint8_t out[4]);
// The Morton index of texel (x, y) in a swizzled width x height level.
uint32_t rsx_tex_morton_index(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
