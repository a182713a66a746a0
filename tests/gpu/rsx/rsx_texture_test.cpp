// Texture layout against a table computed by tex_layout_table.py from the rules, conversions on
// hand-computed texels, and the channel remap.
#include "gpu/rsx/rsx_texture.h"

#include "tex_layout_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(TexLayout, MipChainsMatchTheTable) {
    for (const TexChainCase &c : kTexChains) {
        RsxMipLevel levels[RSX_TEX_MAX_LEVELS];
        uint32_t n = rsx_tex_mip_layout(c.format, c.width, c.height, c.count, c.pitch, levels);
        ASSERT_EQ(n, c.levels) << std::hex << c.format << " " << std::dec << c.width << "x" << c.height;
        for (uint32_t i = 0; i < n; i++) {
            EXPECT_EQ(levels[i].width, c.level[i][0]) << i;
            EXPECT_EQ(levels[i].height, c.level[i][1]) << i;
            EXPECT_EQ(levels[i].offset, c.level[i][2]) << i;
            EXPECT_EQ(levels[i].layout.level_bytes, c.level[i][3]) << i << " of " << c.width << "x" << c.height;
        }
        EXPECT_EQ(rsx_tex_total_size(c.format, c.width, c.height, c.count, c.pitch), c.total)
            << std::hex << c.format << " " << std::dec << c.width << "x" << c.height;
    }
}

TEST(TexLayout, MortonIndicesMatchTheTable) {
    for (const TexMortonCase &c : kTexMorton) {
        uint32_t n = c.width * c.height < 64 ? c.width * c.height : 64;
        for (uint32_t i = 0; i < n; i++)
            EXPECT_EQ(rsx_tex_morton_index(i % c.width, i / c.width, c.width, c.height), c.index[i])
                << c.width << "x" << c.height << " texel " << i;
    }
}

TEST(TexLayout, MortonIndexOfTheLargestSides) {
    // 65535 x 65535: sixteen interleaved bit pairs, nothing above them (no shift past 31 bits).
    EXPECT_EQ(rsx_tex_morton_index(0xFFFF, 0xFFFF, 65535, 65535), 0xFFFFFFFFu);
    EXPECT_EQ(rsx_tex_morton_index(1, 0, 65535, 65535), 1u);
    EXPECT_EQ(rsx_tex_morton_index(0x8000, 0, 65535, 2), 0x10000u);
}

TEST(TexLayout, DescribeLevelEdges) {
    RsxTexelLayout l;
    rsx_tex_describe_level(0x85, 64, 16, 0, &l);
    EXPECT_EQ(l.swizzled, 1u);
    EXPECT_EQ(l.pitch, 256u);
    rsx_tex_describe_level(0x85, 100, 16, 0, &l);  // not a power of two: linear without the flag
    EXPECT_EQ(l.swizzled, 0u);
    rsx_tex_describe_level(0xA5, 64, 16, 1024, &l);  // linear with a larger pitch
    EXPECT_EQ(l.swizzled, 0u);
    EXPECT_EQ(l.pitch, 1024u);
    EXPECT_EQ(l.level_bytes, 16384u);
    rsx_tex_describe_level(0x85, 64, 16, 1024, &l);  // the pitch only counts for linear layouts
    EXPECT_EQ(l.pitch, 256u);
    rsx_tex_describe_level(0x86, 10, 10, 0, &l);
    EXPECT_EQ(l.compressed, 1u);
    EXPECT_EQ(l.pitch, 24u);
    EXPECT_EQ(l.rows, 3u);
    EXPECT_EQ(l.host_texel_bytes, 0u);
    EXPECT_EQ(l.host_row_bytes, 24u);
    rsx_tex_describe_level(0x81, 0, 16, 0, &l);
    EXPECT_EQ(l.swizzled, 0u);
    EXPECT_EQ(rsx_tex_mip_layout(0x85, 0, 4, 1, 0, nullptr), 0u);
    RsxMipLevel one[RSX_TEX_MAX_LEVELS];
    EXPECT_EQ(rsx_tex_mip_layout(0x85, 4, 0, 1, 0, one), 0u);
    EXPECT_EQ(rsx_tex_total_size(0x85, 4, 0, 1, 0), 0u);
}

// One texel of format code -> its host bytes (linear 1x1 level).
std::vector<uint8_t> convert(uint32_t format, std::vector<uint8_t> texel, int keep_order = 0) {
    RsxTexelLayout l;
    rsx_tex_describe_level(format | 0x20, 1, 1, 0, &l);
    std::vector<uint8_t> out(l.host_texel_bytes, 0xCC);
    rsx_tex_to_linear(out.data(), 16, texel.data(), 1, 1, &l, keep_order);
    return out;
}

TEST(TexConvert, HandComputedTexels) {
    // A1R5G5B5: 1 11111 00000 10000 -> R 255, G 0, B (16 * 2156535) >> 18 = 131, A 255.
    EXPECT_EQ(convert(0x82, {0xFC, 0x10}), (std::vector<uint8_t>{255, 0, 131, 255}));
    EXPECT_EQ(convert(0x82, {0x7C, 0x10}), (std::vector<uint8_t>{255, 0, 131, 0}));
    EXPECT_EQ(convert(0x9D, {0x7C, 0x10}), (std::vector<uint8_t>{255, 0, 131, 255}));
    // A4R4G4B4: A=1, R=2, G=3, B=15 -> x17.
    EXPECT_EQ(convert(0x83, {0x12, 0x3F}), (std::vector<uint8_t>{34, 51, 255, 17}));
    // R5G6B5: R=31, G=1, B=0 -> 255, (1 * 4244475) >> 20 = 4, 0, alpha 255.
    EXPECT_EQ(convert(0x84, {0xF8, 0x20}), (std::vector<uint8_t>{255, 4, 0, 255}));
    EXPECT_EQ(convert(0x84, {0x07, 0xE0}), (std::vector<uint8_t>{0, 255, 0, 255}));
    // A8R8G8B8 to R, G, B, A; kept in order when asked; alpha forced by 0x9E.
    EXPECT_EQ(convert(0x85, {1, 2, 3, 4}), (std::vector<uint8_t>{2, 3, 4, 1}));
    EXPECT_EQ(convert(0x85, {1, 2, 3, 4}, 1), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(convert(0x9E, {1, 2, 3, 4}), (std::vector<uint8_t>{2, 3, 4, 255}));
    // R5G5B5A1.
    EXPECT_EQ(convert(0x97, {0xF8, 0x01}), (std::vector<uint8_t>{255, 0, 0, 255}));
    // Depth 24: 0xFFFFFF -> 1.0, 0x800000 -> 8388608 / 16777215.
    std::vector<uint8_t> one = convert(0x90, {0xFF, 0xFF, 0xFF, 0x00});
    float f;
    std::memcpy(&f, one.data(), 4);
    EXPECT_EQ(f, 1.0f);
    std::vector<uint8_t> half = convert(0x90, {0x80, 0x00, 0x00, 0x12});
    std::memcpy(&f, half.data(), 4);
    EXPECT_EQ(f, static_cast<float>(8388608 / 16777215.0));
    // Byte swaps.
    EXPECT_EQ(convert(0x9C, {1, 2, 3, 4}), (std::vector<uint8_t>{4, 3, 2, 1}));
    EXPECT_EQ(convert(0x92, {1, 2}), (std::vector<uint8_t>{2, 1}));
    EXPECT_EQ(convert(0x9F, {1, 2, 3, 4}), (std::vector<uint8_t>{2, 1, 4, 3}));
    EXPECT_EQ(convert(0x9A, {1, 2, 3, 4, 5, 6, 7, 8}), (std::vector<uint8_t>{2, 1, 4, 3, 6, 5, 8, 7}));
    // Unlisted codes copy their single byte.
    EXPECT_EQ(convert(0x81, {0x5A}), (std::vector<uint8_t>{0x5A}));
}

TEST(TexConvert, SwizzledAndLinearLevelsGiveTheSameImage) {
    constexpr uint32_t W = 16, H = 8;
    std::vector<uint8_t> linear(W * H * 2), swizzled(W * H * 2);
    for (uint32_t y = 0; y < H; y++) {
        for (uint32_t x = 0; x < W; x++) {
            uint16_t v = static_cast<uint16_t>(y * 977 + x * 31);
            uint32_t i = y * W + x, s = rsx_tex_morton_index(x, y, W, H);
            linear[2 * i] = swizzled[2 * s] = static_cast<uint8_t>(v >> 8);
            linear[2 * i + 1] = swizzled[2 * s + 1] = static_cast<uint8_t>(v);
        }
    }
    RsxTexelLayout ls, ll;
    rsx_tex_describe_level(0x84, W, H, 0, &ls);
    rsx_tex_describe_level(0xA4, W, H, 0, &ll);
    ASSERT_EQ(ls.swizzled, 1u);
    ASSERT_EQ(ll.swizzled, 0u);
    std::vector<uint8_t> a(W * H * 4), b(W * H * 4);
    rsx_tex_to_linear(a.data(), W * 4, swizzled.data(), W, H, &ls, 0);
    rsx_tex_to_linear(b.data(), W * 4, linear.data(), W, H, &ll, 0);
    EXPECT_EQ(a, b);
    // Null pointers and empty sizes copy nothing.
    rsx_tex_to_linear(nullptr, 0, linear.data(), W, H, &ll, 0);
    rsx_tex_to_linear(a.data(), 0, nullptr, W, H, &ll, 0);
    rsx_tex_to_linear(a.data(), 0, linear.data(), 0, H, &ll, 0);
}

TEST(TexRemap, DecodedChannels) {
    struct Row {
        uint32_t remap;
        uint32_t format;
        uint8_t want[4];
    };
    const Row rows[] = {
        {0, 0x85, {3, 0, 1, 2}},           // 0 counts as the identity 0xAAE4
        {0xAAE4, 0x85, {3, 0, 1, 2}},
        {0x0000AA00, 0x85, {3, 3, 3, 3}},  // every lane from selector 0 (alpha)
        {0x00006AE4, 0x85, {3, 0, 1, 5}},  // operation 01 in lane 3: constant one
        {0x000000E4, 0x85, {4, 4, 4, 4}},  // low half non-zero, operations 0: zeros
        {0xAAE4, 0x8B, {1, 0, 1, 0}},
        {0xAAE4, 0x81, {5, 0, 0, 0}},
        {0xAAE4, 0x94, {5, 0, 0, 0}},
        {0xAA44, 0x95, {0, 0, 0, 0}},       // 0x44 becomes 0x55 for 0x95
        {0x0001AA4E, 0x95, {0, 1, 1, 1}},  // 0x4E becomes 0xA9 with the high half set
        {0x0000AA4E, 0xB5, {0, 1, 0, 1}},  // 0x95 with the linear flag; 0x4E becomes 0x99
    };
    for (const Row &r : rows) {
        uint8_t out[4];
        rsx_tex_decode_remap(r.remap, r.format, out);
        for (int i = 0; i < 4; i++) EXPECT_EQ(out[i], r.want[i]) << std::hex << r.remap << " lane " << i;
    }
}

}  // namespace
