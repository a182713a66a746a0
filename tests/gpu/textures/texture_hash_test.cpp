// The texture cache's sampled content hash against the rule written out plainly: FNV-1a 32 over the
// little-endian words at 0, step, 2 x step, ... while a whole word fits, step 4 up to 4 KiB and
// n / 1024 above, at the sizes where the step and the last sample change.
#include "gpu/textures/texture_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

uint32_t reference_hash(const std::vector<uint8_t> &bytes, uint64_t n) {
    uint32_t h = 0x811C9DC5u;
    if (n < 4) return h;
    uint64_t step = n <= 4096 ? 4 : n >> 10;
    for (uint64_t p = 0; p + 3 < n; p += step) {
        uint32_t w = bytes[p] | bytes[p + 1] << 8 | bytes[p + 2] << 16 | static_cast<uint32_t>(bytes[p + 3]) << 24;
        h = (h ^ w) * 0x01000193u;
    }
    return h;
}

TEST(TextureSampledHash, FollowsTheSamplingRuleAtEverySize) {
    std::vector<uint8_t> bytes((1u << 20) + 4096);
    uint32_t x = 12345;
    for (uint8_t &b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    for (uint64_t n : {0ull, 3ull, 4ull, 5ull, 7ull, 8ull, 4095ull, 4096ull, 4097ull, 5000ull, 8191ull, 1048576ull,
                       1048579ull, 1049600ull, 1049601ull}) {
        EXPECT_EQ(texture_sampled_hash(bytes.data(), n), reference_hash(bytes, n)) << n;
    }
    EXPECT_EQ(texture_sampled_hash(nullptr, 64), 0x811C9DC5u);
}

TEST(TextureSampledHash, SeesASampledWordAndMissesAnUnsampledByte) {
    // 1 MiB: samples every 1,024 bytes; a change at a sampled offset shows, between samples not.
    std::vector<uint8_t> bytes(1u << 20, 0x5A);
    const uint32_t before = texture_sampled_hash(bytes.data(), bytes.size());
    bytes[1024 * 700 + 2] ^= 1;
    EXPECT_NE(texture_sampled_hash(bytes.data(), bytes.size()), before);
    bytes[1024 * 700 + 2] ^= 1;
    bytes[1024 * 700 + 4] ^= 1;
    EXPECT_EQ(texture_sampled_hash(bytes.data(), bytes.size()), before);
}

}  // namespace
