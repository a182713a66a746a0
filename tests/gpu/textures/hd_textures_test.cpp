// The HD pack hash over hand-laid guest textures, and the chain sizes assets are checked against.
#include "gpu/textures/hd_textures.h"

#include "runtime/memory/vm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// FNV-1a 64 written out plainly: the header words, then the texel bytes a pack maker would hash.
uint64_t reference_hash(uint32_t width, uint32_t height, uint32_t format, const std::vector<uint8_t> &texels) {
    std::vector<uint8_t> bytes;
    for (uint32_t v : {width, height, format & 0x9Fu}) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    bytes.insert(bytes.end(), texels.begin(), texels.end());
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 0x100000001B3ull;
    }
    return h;
}

RsxTexelLayout linear_layout(uint32_t format, uint32_t texel_bytes, uint32_t pitch, uint32_t height) {
    RsxTexelLayout l{};
    l.format = format & 0x9F;
    l.texel_bytes = texel_bytes;
    l.pitch = pitch;
    l.rows = height;
    l.level_bytes = pitch * height;
    return l;
}

// Rows of row_bytes pattern bytes laid pitch apart at address, the gaps filled with junk that must
// not count; returns the tight bytes.
std::vector<uint8_t> lay_rows(uint32_t address, uint32_t rows, uint32_t row_bytes, uint32_t pitch, uint8_t seed) {
    std::vector<uint8_t> tight;
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t i = 0; i < pitch; ++i) {
            uint8_t v = i < row_bytes ? static_cast<uint8_t>(seed + r * 31 + i * 7) : static_cast<uint8_t>(0xEE ^ i);
            vm_base[address + r * pitch + i] = v;
            if (i < row_bytes) tight.push_back(v);
        }
    }
    return tight;
}

class HdHash : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(vm_reserve()); }
};

TEST_F(HdHash, KnownValue) {
    // An empty 0x0 texture hashes its twelve header bytes only; the reference itself gives the
    // published FNV-1a 64 value of "a".
    RsxTexelLayout l = linear_layout(0, 4, 0, 0);
    EXPECT_EQ(hd_texture_hash(0x10000000, 0, 0, l), reference_hash(0, 0, 0, {}));
    uint64_t h = 0xCBF29CE484222325ull;
    h = (h ^ 'a') * 0x100000001B3ull;
    EXPECT_EQ(h, 0xAF63DC4C8601EC8Cull);
}

TEST_F(HdHash, LinearLevelsHashTheirTexelsNotThePadding) {
    const uint32_t at = 0x10100000;
    const uint32_t w = 13, h = 7;
    // A8R8G8B8 with the linear bit (0x20) and a normalisation bit (0x40): neither counts.
    std::vector<uint8_t> tight = lay_rows(at, h, w * 4, w * 4, 1);
    uint64_t want = reference_hash(w, h, 0x85, tight);
    EXPECT_EQ(hd_texture_hash(at, w, h, linear_layout(0xA5, 4, w * 4, h)), want);
    EXPECT_EQ(hd_texture_hash(at, w, h, linear_layout(0xE5, 4, w * 4, h)), want);
    // The same texels at a padded pitch hash the same.
    const uint32_t at2 = 0x10200000;
    lay_rows(at2, h, w * 4, 256, 1);
    EXPECT_EQ(hd_texture_hash(at2, w, h, linear_layout(0xA5, 4, 256, h)), want);
    // A different format word is a different texture.
    EXPECT_NE(hd_texture_hash(at, w, h, linear_layout(0xA1, 4, w * 4, h)), want);
}

TEST_F(HdHash, BlockAndSwizzledLevels) {
    // DXT1 (8-byte blocks) 10x6: 2 block rows of 3 blocks, rows 64 bytes apart.
    const uint32_t at = 0x10300000;
    RsxTexelLayout dxt{};
    dxt.format = 0x86;
    dxt.compressed = 1;
    dxt.block_bytes = 8;
    dxt.pitch = 64;
    dxt.rows = 2;
    dxt.level_bytes = 128;
    std::vector<uint8_t> tight = lay_rows(at, 2, 24, 64, 9);
    EXPECT_EQ(hd_texture_hash(at, 10, 6, dxt), reference_hash(10, 6, 0x86, tight));

    // A swizzled 8x8 A8R8G8B8 level: its whole stored run, in stored order.
    const uint32_t at2 = 0x10400000;
    RsxTexelLayout sw = linear_layout(0x85, 4, 32, 8);
    sw.swizzled = 1;
    std::vector<uint8_t> run(256);
    for (uint32_t i = 0; i < run.size(); ++i) run[i] = vm_base[at2 + i] = static_cast<uint8_t>(i * 13 + 5);
    EXPECT_EQ(hd_texture_hash(at2, 8, 8, sw), reference_hash(8, 8, 0x85, run));
    sw.level_bytes = 0;  // the level did not fit in 32 bits
    EXPECT_EQ(hd_texture_hash(at2, 8, 8, sw), 0u);
}

TEST_F(HdHash, HostileLevelsHashZero) {
    const struct {
        uint32_t address, width, height, pitch;
    } cases[] = {
        {0xFFFFFF00u, 64, 64, 256},     // runs past the top of guest memory
        {0xFFFFFFFCu, 1, 2, 4},         // the second row passes 2^32
        {0x10000000u, 64, 64, 0x7FFFFFFF},  // a huge pitch
        {0x10000000u, 0xFFFFFFFF, 1, 4},    // a row wider than the guest space
    };
    for (const auto &c : cases) {
        EXPECT_EQ(hd_texture_hash(c.address, c.width, c.height, linear_layout(0x85, 4, c.pitch, c.height)), 0u)
            << std::hex << c.address;
    }
    RsxTexelLayout dxt{};
    dxt.format = 0x88;
    dxt.compressed = 1;
    dxt.block_bytes = 16;
    dxt.pitch = 0xFFFFFFFF;
    EXPECT_EQ(hd_texture_hash(0x10000000u, 16, 16, dxt), 0u);
    uint8_t *saved = vm_base;
    vm_base = nullptr;
    EXPECT_EQ(hd_texture_hash(0x10000000u, 4, 4, linear_layout(0x85, 4, 16, 4)), 0u);
    vm_base = saved;
}

TEST(HdChain, FullChainCountAndBc7Bytes) {
    const struct {
        uint32_t w, h, levels;
    } chains[] = {{1024, 1024, 11}, {4, 4, 3}, {2, 2, 2}, {8, 2, 4}, {1, 1, 1}, {3, 3, 2}, {8192, 8192, 14}, {1, 8, 4}};
    for (const auto &c : chains) EXPECT_EQ(hd_full_chain_count(c.w, c.h), c.levels) << c.w << "x" << c.h;
    const struct {
        uint32_t w, h, levels;
        uint64_t bytes;
    } sizes[] = {
        {4, 4, 1, 16},
        {4, 4, 3, 48},        // 1 + 1 + 1 blocks
        {8, 8, 4, 112},       // 4 + 1 + 1 + 1
        {10, 6, 1, 96},       // 3 x 2 blocks
        {8192, 8192, 1, 67108864},
        {1024, 1024, 11, 1398128},
    };
    for (const auto &s : sizes) EXPECT_EQ(hd_bc7_chain_bytes(s.w, s.h, s.levels), s.bytes) << s.w << "x" << s.h;
}

}  // namespace
