// Level-0 decode for texture dumps: DXT1/3/5 blocks against values worked out from the block rules
// by hand, partial edge blocks, the byte formats, and levels that leave guest memory.
#include "gpu/textures/texture_decode.h"

#include "runtime/memory/vm.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t AT = 0x20000000u;

class TextureDecode : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(vm_reserve()); }
    // The layout of a w x h level of the format at its natural pitch.
    static RsxTexelLayout layout(uint32_t format, uint32_t w, uint32_t h, uint32_t pitch) {
        RsxMipLevel mips[RSX_TEX_MAX_LEVELS];
        EXPECT_GT(rsx_tex_mip_layout(format, w, h, 1, pitch, mips), 0u);
        return mips[0].layout;
    }
    static void put(uint32_t at, const std::vector<uint8_t> &bytes) { std::memcpy(vm_base + at, bytes.data(), bytes.size()); }
    using Texel = std::array<uint8_t, 4>;
    static Texel texel(const std::vector<uint8_t> &img, uint32_t w, uint32_t x, uint32_t y) {
        const uint8_t *p = &img[(static_cast<size_t>(y) * w + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
};

// A colour block: c0, c1 (5:6:5, little-endian), then the indices word.
std::vector<uint8_t> colour_block(uint16_t c0, uint16_t c1, uint32_t indices) {
    return {static_cast<uint8_t>(c0), static_cast<uint8_t>(c0 >> 8), static_cast<uint8_t>(c1),
            static_cast<uint8_t>(c1 >> 8), static_cast<uint8_t>(indices), static_cast<uint8_t>(indices >> 8),
            static_cast<uint8_t>(indices >> 16), static_cast<uint8_t>(indices >> 24)};
}

TEST_F(TextureDecode, DxtBlocksFollowTheIntegerRules) {
    // Index of texel (x, y) = x: column x shows table entry x.
    const uint32_t by_column = 0xE4E4E4E4u;
    const struct {
        uint32_t format;
        std::vector<uint8_t> block;
        std::array<Texel, 4> columns;  // row 0, columns 0-3
    } cases[] = {
        // DXT1, red over blue: four colours, (2 c0 + c1) / 3 and (c0 + 2 c1) / 3.
        {0x86, colour_block(0xF800, 0x001F, by_column),
         {{{255, 0, 0, 255}, {0, 0, 255, 255}, {170, 0, 85, 255}, {85, 0, 170, 255}}}},
        // DXT1, first colour not greater: three colours and transparent black.
        {0x86, colour_block(0x001F, 0xF800, by_column),
         {{{0, 0, 255, 255}, {255, 0, 0, 255}, {127, 0, 127, 255}, {0, 0, 0, 0}}}},
        // Mid values expand as c * 255 / 31 and c * 255 / 63 (integer division).
        {0x86, colour_block(0x8410, 0x8410, 0), {{{131, 129, 131, 255}, {131, 129, 131, 255}, {131, 129, 131, 255},
                                                  {131, 129, 131, 255}}}},
    };
    for (const auto &c : cases) {
        put(AT, c.block);
        std::vector<uint8_t> img;
        ASSERT_TRUE(texture_decode_rgba8(AT, 4, 4, layout(c.format, 4, 4, 0), &img));
        ASSERT_EQ(img.size(), 64u);
        for (uint32_t x = 0; x < 4; ++x) {
            EXPECT_EQ(texel(img, 4, x, 0), c.columns[x]) << "column " << x;
            EXPECT_EQ(texel(img, 4, x, 3), c.columns[x]) << "column " << x;
        }
    }
}

TEST_F(TextureDecode, Dxt3AndDxt5Alpha) {
    // DXT3: the 4-bit alpha of texel t is t, times 17.
    std::vector<uint8_t> dxt3 = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    std::vector<uint8_t> white = colour_block(0xFFFF, 0xFFFF, 0);
    dxt3.insert(dxt3.end(), white.begin(), white.end());
    put(AT, dxt3);
    std::vector<uint8_t> img;
    ASSERT_TRUE(texture_decode_rgba8(AT, 4, 4, layout(0x87, 4, 4, 0), &img));
    for (uint32_t t = 0; t < 16; ++t) EXPECT_EQ(img[t * 4 + 3], t * 17) << t;
    EXPECT_EQ(texel(img, 4, 2, 2), (Texel{255, 255, 255, 170}));
    // DXT5: texel t takes alpha index t & 7, in the 8-value and the 6-value modes.
    const struct {
        uint8_t a0, a1;
        std::array<uint8_t, 8> values;
    } modes[] = {{200, 100, {200, 100, 185, 171, 157, 142, 128, 114}},
                 {100, 200, {100, 200, 120, 140, 160, 180, 0, 255}}};
    for (const auto &m : modes) {
        uint64_t bits = 0;
        for (uint32_t t = 0; t < 16; ++t) bits |= static_cast<uint64_t>(t & 7) << (3 * t);
        std::vector<uint8_t> block = {m.a0, m.a1};
        for (int i = 0; i < 6; ++i) block.push_back(static_cast<uint8_t>(bits >> (8 * i)));
        block.insert(block.end(), white.begin(), white.end());
        put(AT, block);
        ASSERT_TRUE(texture_decode_rgba8(AT, 4, 4, layout(0x88, 4, 4, 0), &img));
        for (uint32_t t = 0; t < 16; ++t) EXPECT_EQ(img[t * 4 + 3], m.values[t & 7]) << int(m.a0) << " texel " << t;
    }
}

TEST_F(TextureDecode, EdgeBlocksWriteOnlyTheLevelsTexels) {
    // 6 x 5 DXT1: 2 x 2 blocks, block (1, 1) green; only 6 x 5 texels come out.
    std::vector<uint8_t> blocks;
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> red = colour_block(0xF800, 0xF800, 0);
        blocks.insert(blocks.end(), red.begin(), red.end());
    }
    std::vector<uint8_t> green = colour_block(0x07E0, 0x07E0, 0);
    blocks.insert(blocks.end(), green.begin(), green.end());
    put(AT, blocks);
    RsxTexelLayout l = layout(0x86, 6, 5, 0);
    std::vector<uint8_t> img;
    ASSERT_TRUE(texture_decode_rgba8(AT, 6, 5, l, &img));
    ASSERT_EQ(img.size(), 6u * 5 * 4);
    EXPECT_EQ(texel(img, 6, 0, 0), (Texel{255, 0, 0, 255}));
    EXPECT_EQ(texel(img, 6, 5, 4), (Texel{0, 255, 0, 255}));
    EXPECT_EQ(texel(img, 6, 3, 4), (Texel{255, 0, 0, 255}));
}

TEST_F(TextureDecode, ByteFormatsSpreadOverTheChannels) {
    // B8 (linear): v -> (v, v, v, 255); a two-byte format: (b0, b1, 0, 255).
    put(AT, {10, 20, 30, 40});
    std::vector<uint8_t> img;
    ASSERT_TRUE(texture_decode_rgba8(AT, 4, 1, layout(0xA1, 4, 1, 4), &img));
    EXPECT_EQ(texel(img, 4, 2, 0), (Texel{30, 30, 30, 255}));
    RsxTexelLayout two = layout(0xAB, 2, 1, 4);
    ASSERT_EQ(two.kind, 1u);
    ASSERT_TRUE(texture_decode_rgba8(AT, 2, 1, two, &img));
    EXPECT_EQ(texel(img, 2, 1, 0), (Texel{30, 40, 0, 255}));
}

TEST_F(TextureDecode, LevelsOutsideGuestMemoryAndOtherKindsGiveNothing) {
    std::vector<uint8_t> img{1, 2, 3};
    EXPECT_FALSE(texture_decode_rgba8(0xFFFFFFF0u, 8, 8, layout(0x86, 8, 8, 0), &img));
    EXPECT_TRUE(img.empty());
    EXPECT_FALSE(texture_decode_rgba8(0xFFFFF000u, 64, 64, layout(0xA5, 64, 64, 256), &img));
    RsxTexelLayout depth = layout(0x92, 4, 4, 8);  // a depth format
    EXPECT_FALSE(texture_decode_rgba8(AT, 4, 4, depth, &img));
    EXPECT_FALSE(texture_decode_rgba8(AT, 0, 4, layout(0x86, 4, 4, 0), &img));
}

}  // namespace
