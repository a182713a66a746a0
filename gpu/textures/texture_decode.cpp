// The CPU decode of a texture's level 0 for dumps.
#include "gpu/textures/texture_decode.h"

#include "gpu/replay/guest_read.h"

#include <cstring>

namespace {

// Turns level 0 of a guest texture into tightly packed RGBA8 rows on the CPU. texture_decode_rgba8
// checks the size, the kind and the guest span before it sizes the output, then takes one of two
// routes. Kinds 3 to 5 go through decode_blocks, which builds a colour table and, where needed, 16
// alpha values for each 4 x 4 block. Kinds 0 to 2 are made linear by rsx_tex_to_linear, and the
// one- and two-byte ones are then spread over four channels.
uint16_t le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The four colours of a DXT colour block; three_colour allows the transparent fourth entry (DXT1).
void colour_table(const uint8_t *block, bool three_colour, uint8_t table[4][4]) {
    uint16_t c0 = le16(block), c1 = le16(block + 2);
    // Scaling by 255 / 31 and 255 / 63 takes the largest field value to exactly 255. The division
    // truncates: a red of 16 gives 4080 / 31 = 131.
    auto expand = [](uint16_t c, uint8_t *out) {
        out[0] = static_cast<uint8_t>(((c >> 11) & 31) * 255 / 31);
        out[1] = static_cast<uint8_t>(((c >> 5) & 63) * 255 / 63);
        out[2] = static_cast<uint8_t>((c & 31) * 255 / 31);
        out[3] = 255;
    };
    expand(c0, table[0]);
    expand(c1, table[1]);
    // The order of the two stored colours selects the mode, but only for DXT1. DXT3 and DXT5 keep
    // their alpha elsewhere, so they take the four-colour branch even when c0 <= c1.
    if (three_colour && c0 <= c1) {
        for (int k = 0; k < 3; ++k) table[2][k] = static_cast<uint8_t>((table[0][k] + table[1][k]) / 2);
        table[2][3] = 255;
        std::memset(table[3], 0, 4);
    } else {
        for (int k = 0; k < 3; ++k) {
            table[2][k] = static_cast<uint8_t>((2 * table[0][k] + table[1][k]) / 3);
            table[3][k] = static_cast<uint8_t>((table[0][k] + 2 * table[1][k]) / 3);
        }
        table[2][3] = table[3][3] = 255;
    }
}

// The 16 alpha values of a DXT5 alpha block.
void dxt5_alpha(const uint8_t *block, uint8_t alpha[16]) {
    uint32_t a0 = block[0], a1 = block[1];
    uint8_t values[8] = {static_cast<uint8_t>(a0), static_cast<uint8_t>(a1)};
    // The order of the end points selects the ramp. 255 and 0 give six steps between them, from
    // 218 down to 36; 0 and 255 give four steps (51, 102, 153, 204), then a fixed 0 and 255.
    if (a0 > a1) {
        for (uint32_t i = 1; i < 7; ++i) values[i + 1] = static_cast<uint8_t>(((7 - i) * a0 + i * a1) / 7);
    } else {
        for (uint32_t i = 1; i < 5; ++i) values[i + 1] = static_cast<uint8_t>(((5 - i) * a0 + i * a1) / 5);
        values[6] = 0;
        values[7] = 255;
    }
    // The 48 index bits are gathered into one word because a 3-bit index can straddle two bytes:
    // texel 5 uses bits 15 to 17.
    uint64_t bits = 0;
    for (int i = 0; i < 6; ++i) bits |= static_cast<uint64_t>(block[2 + i]) << (8 * i);
    for (int t = 0; t < 16; ++t) alpha[t] = values[(bits >> (3 * t)) & 7];
}

void decode_blocks(const uint8_t *base, uint32_t width, uint32_t height, const RsxTexelLayout &l, uint8_t *out) {
    uint32_t bx = (width + 3) / 4, by = (height + 3) / 4;
    for (uint32_t y = 0; y < by; ++y) {
        for (uint32_t x = 0; x < bx; ++x) {
            const uint8_t *block = base + static_cast<uint64_t>(y) * l.pitch + static_cast<uint64_t>(x) * l.block_bytes;
            uint8_t alpha[16];
            bool has_alpha = l.kind != 3;
            if (l.kind == 4) {
                // Two texels share a byte, the even one in the low half. Multiplying by 17 spreads
                // 0..15 over 0..255, so 8 becomes 136.
                for (int t = 0; t < 16; ++t) alpha[t] = static_cast<uint8_t>(((block[t / 2] >> (4 * (t & 1))) & 15) * 17);
            } else if (l.kind == 5) {
                dxt5_alpha(block, alpha);
            }
            const uint8_t *colour = has_alpha ? block + 8 : block;
            uint8_t table[4][4];
            colour_table(colour, l.kind == 3, table);
            uint32_t indices = static_cast<uint32_t>(colour[4]) | static_cast<uint32_t>(colour[5]) << 8 |
                               static_cast<uint32_t>(colour[6]) << 16 | static_cast<uint32_t>(colour[7]) << 24;
            for (uint32_t t = 0; t < 16; ++t) {
                uint32_t px = 4 * x + (t & 3), py = 4 * y + (t >> 2);
                // Blocks at the right and bottom edges can reach past the picture. At width 6 the
                // second block's texels 6 and 7 are dropped, otherwise they would land in the next
                // row.
                if (px >= width || py >= height) continue;
                uint8_t *o = out + (static_cast<size_t>(py) * width + px) * 4;
                std::memcpy(o, table[(indices >> (2 * t)) & 3], 4);
                if (has_alpha) o[3] = alpha[t];
            }
        }
    }
}

}  // namespace

bool texture_decode_rgba8(uint32_t address, uint32_t width, uint32_t height, const RsxTexelLayout &layout,
                          std::vector<uint8_t> *out) {
    out->clear();
    if (width == 0 || height == 0 || layout.kind > 5) return false;
    if (layout.kind >= 3) {
        uint64_t rows = (static_cast<uint64_t>(height) + 3) / 4;
        // The last block row counts only its own blocks, not a full pitch, so a texture ending at
        // the edge of guest memory is still accepted. An 8 x 8 DXT1 level with pitch 64 needs 64 +
        // 16 = 80 bytes.
        uint64_t extent = (rows - 1) * layout.pitch + ((static_cast<uint64_t>(width) + 3) / 4) * layout.block_bytes;
        const uint8_t *base = guest_span(address, extent);
        if (base == nullptr || layout.block_bytes == 0) return false;
        out->assign(static_cast<size_t>(width) * height * 4, 0);
        decode_blocks(base, width, height, layout, out->data());
        return true;
    }
    if (layout.level_bytes == 0) return false;
    const uint8_t *base = guest_span(address, layout.level_bytes);
    if (base == nullptr) return false;
    out->assign(static_cast<size_t>(width) * height * 4, 0);
    if (layout.kind == 2) {
        rsx_tex_to_linear(out->data(), width * 4, base, width, height, &layout, rsx_tex_rgba_mode());
        return true;
    }
    uint32_t bytes = layout.kind == 0 ? 1 : 2;
    // The narrow texels go to a temporary first, because each one grows to four bytes in the
    // output.
    std::vector<uint8_t> linear(static_cast<size_t>(width) * height * bytes);
    rsx_tex_to_linear(linear.data(), width * bytes, base, width, height, &layout, 0);
    for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
        uint8_t *o = out->data() + i * 4;
        if (bytes == 1) {
            o[0] = o[1] = o[2] = linear[i];
        } else {
            o[0] = linear[2 * i];
            o[1] = linear[2 * i + 1];
            o[2] = 0;
        }
        o[3] = 255;
    }
    return true;
}
