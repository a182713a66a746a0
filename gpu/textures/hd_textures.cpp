// The hash that names a guest texture in HD packs, dumps and prompt atlases, and the mip-chain
// sizes the packs' assets are checked against.
#include "gpu/textures/hd_textures.h"

#include "gpu/renderer/renderer.h"
#include "gpu/replay/guest_read.h"

namespace {

constexpr uint64_t FNV64_BASIS = 0xCBF29CE484222325ull;

uint64_t fnv64_u32(uint64_t h, uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 24)};
    return fnv1a64(b, 4, h);
}

// rows runs of row_bytes, pitch apart, hashed in order; the whole extent is checked once, so no
// row is read outside guest memory. 0 when the extent does not fit.
uint64_t hash_rows(uint64_t h, uint32_t address, uint64_t rows, uint64_t row_bytes, uint64_t pitch) {
    if (rows == 0 || row_bytes == 0) return h;
    uint64_t extent = (rows - 1) * pitch + row_bytes;  // below 2^52 for u32 operands
    const uint8_t *base = guest_span(address, extent);
    if (base == nullptr) return 0;
    for (uint64_t r = 0; r < rows; ++r) h = fnv1a64(base + r * pitch, row_bytes, h);
    return h;
}

uint64_t bc7_blocks(uint32_t side, uint32_t level) {
    if (level >= 32 || (1ull << level) >= side) return 1;
    return ((side >> level) + 3) >> 2;
}

}  // namespace

uint64_t hd_texture_hash(uint32_t address, uint32_t width, uint32_t height, const RsxTexelLayout &layout) {
    if (vm_base == nullptr) return 0;
    uint64_t h = FNV64_BASIS;
    h = fnv64_u32(h, width);
    h = fnv64_u32(h, height);
    h = fnv64_u32(h, layout.format & 0x9F);
    if (layout.compressed) {
        uint64_t rows = (static_cast<uint64_t>(height) + 3) >> 2;
        uint64_t row_bytes = ((static_cast<uint64_t>(width) + 3) >> 2) * layout.block_bytes;
        return hash_rows(h, address, rows, row_bytes, layout.pitch);
    }
    if (layout.swizzled) {
        if (layout.level_bytes == 0) return 0;
        const uint8_t *base = guest_span(address, layout.level_bytes);
        return base == nullptr ? 0 : fnv1a64(base, layout.level_bytes, h);
    }
    return hash_rows(h, address, height, static_cast<uint64_t>(width) * layout.texel_bytes, layout.pitch);
}

uint32_t hd_full_chain_count(uint32_t width, uint32_t height) {
    if (width < 2 && height < 2) return 1;
    uint32_t levels = 0;
    uint32_t w = width, h = height;
    while (levels < 14) {
        ++levels;
        if (w < 4 && h < 4) break;
        w = w / 2 > 0 ? w / 2 : 1;
        h = h / 2 > 0 ? h / 2 : 1;
    }
    return levels < 14 ? levels + 1 : 14;
}

uint64_t hd_bc7_chain_bytes(uint32_t width, uint32_t height, uint32_t levels) {
    uint64_t total = 0;
    for (uint32_t l = 0; l < levels; ++l) total += bc7_blocks(width, l) * bc7_blocks(height, l) * 16;
    return total;
}
