// The colour model: the published examples of the five fixed modes and of the recolour between
// attributes, the tables against the direct functions on every input, the block passes (every
// reordering case, partial blocks, and an independent decoder's view of the result), FNV-1a, the
// stock test and the attribute draw.
#include "game/game_data.h"
#include "game/hue_shift.h"

#include <gtest/gtest.h>
#include <squish.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace {

struct ShiftCase {
    uint16_t colour;
    uint32_t mode;
    uint16_t want;
};

TEST(HueShift, PublishedExamples) {
    const ShiftCase cases[] = {
        {0xFFFF, 0, 0xEFDF}, {0xFFFF, 1, 0x732F}, {0xFFFF, 4, 0x732F}, {0xFFFF, 2, 0xFFFF}, {0xFFFF, 3, 0xFFFF},
        {0x07E0, 0, 0x043F}, {0x07E0, 1, 0x6894}, {0x07E0, 2, 0x07E0}, {0x07E0, 3, 0x07E0}, {0x07E0, 4, 0x07E0},
        {0xF800, 0, 0xFE22}, {0xF800, 1, 0xE818}, {0xF800, 2, 0xF800}, {0xF800, 3, 0x051F}, {0xF800, 4, 0xB818},
        {0x001F, 2, 0x1F54}, {0x001F, 0, 0x001F}, {0x001F, 3, 0x001F}, {0x001F, 4, 0x001F}, {0x001F, 1, 0x732F},
    };
    // The direct function and the plain one are held to the same expected value, so a fault in
    // either shows up here and not just as a difference between them.
    for (const ShiftCase &c : cases) {
        EXPECT_EQ(rgb565_hue_shift_direct(c.colour, c.mode), c.want) << std::hex << c.colour << " mode " << c.mode;
        EXPECT_EQ(rgb565_hue_shift(c.colour, c.mode), c.want) << std::hex << c.colour << " mode " << c.mode;
    }
    // Dark texels (brightest channel below 0.07) and modes above 4 change nothing.
    const uint16_t dark = static_cast<uint16_t>(2 << 11 | 4 << 5 | 2);
    // The dark colour is 0x1082: red and blue are 2/31, about 0.065, and green is 4/63, about
    // 0.063, so all three lie just under the threshold. The loop goes on to mode 7 to take in
    // modes that do not exist.
    for (uint32_t mode = 0; mode < 8; mode++) {
        EXPECT_EQ(rgb565_hue_shift(0x0000, mode), 0x0000);
        EXPECT_EQ(rgb565_hue_shift(dark, mode), dark);
    }
    // Mode 5 is the first one past the valid range. The stride of 97 samples the 16-bit range with
    // varied low bits at little cost.
    for (uint32_t c = 0; c < 65536; c += 97) EXPECT_EQ(rgb565_hue_shift(static_cast<uint16_t>(c), 5), c);
}

struct RecolorCase {
    uint16_t colour;
    uint8_t from, to;
    uint16_t want;
};

TEST(HueShift, RecolorPublishedExamples) {
    const RecolorCase cases[] = {
        {0x07E0, ATTRIBUTE_WI, ATTRIBUTE_FI, 0xE900}, {0x07E0, ATTRIBUTE_WI, ATTRIBUTE_WA, 0x057D},
        {0x07E0, ATTRIBUTE_WI, ATTRIBUTE_DA, 0x7A13}, {0xF800, ATTRIBUTE_FI, ATTRIBUTE_WA, 0x057D},
        {0xF800, ATTRIBUTE_FI, ATTRIBUTE_EA, 0xF527}, {0xF800, ATTRIBUTE_FI, ATTRIBUTE_LI, 0xBE9B},
        {0xF800, ATTRIBUTE_FI, ATTRIBUTE_DA, 0x7A13}, {0xF800, ATTRIBUTE_FI, ATTRIBUTE_WI, 0x0F7B},
        {0xF800, ATTRIBUTE_WA, ATTRIBUTE_FI, 0xFC40}, {0xF800, ATTRIBUTE_WA, ATTRIBUTE_DA, 0x6019},
        {0xFFFF, ATTRIBUTE_FI, ATTRIBUTE_LI, 0xCEBB}, {0xFFFF, ATTRIBUTE_WA, ATTRIBUTE_DA, 0x528C},
        {0xFFFF, ATTRIBUTE_EA, ATTRIBUTE_FI, 0xFFFF}, {0xFFFF, ATTRIBUTE_WI, ATTRIBUTE_LI, 0xCEBB},
        {0xFFFF, ATTRIBUTE_LI, ATTRIBUTE_FI, 0xD9C4}, {0x0841, ATTRIBUTE_DA, ATTRIBUTE_FI, 0x1041},
        {0x0841, ATTRIBUTE_DA, ATTRIBUTE_LI, 0x18E4}, {0x0841, ATTRIBUTE_FI, ATTRIBUTE_LI, 0x0841},
    };
    for (const RecolorCase &c : cases) {
        EXPECT_EQ(rgb565_recolor_attribute_direct(c.colour, c.from, c.to), c.want)
            << std::hex << c.colour << " " << int(c.from) << "->" << int(c.to);
        EXPECT_EQ(rgb565_recolor_attribute(c.colour, c.from, c.to), c.want);
    }
    // Green stays from every source but WI; equal or unknown attributes change nothing.
    for (uint8_t f = 0; f < 5; f++)
        for (uint8_t t = 0; t < 6; t++) EXPECT_EQ(rgb565_recolor_attribute(0x07E0, f, t), 0x07E0);
    // 6 is the first target past the six attributes and 255 stands for an unknown source. Values 6
    // and 7 of the loop also cover pairs where both sides are unknown.
    for (uint8_t a = 0; a < 8; a++) {
        EXPECT_EQ(rgb565_recolor_attribute(0xF800, a, a), 0xF800);
        EXPECT_EQ(rgb565_recolor_attribute(0xF800, a, 6), 0xF800);
        EXPECT_EQ(rgb565_recolor_attribute(0xF800, 255, a), 0xF800);
    }
}

// A table is indexed by the whole RGB565 value, so 65536 entries cover all inputs. ASSERT stops at
// the first mismatch, which keeps a broken table from printing thousands of lines.
TEST(HueShift, TablesEqualTheDirectFunctionsOnEveryInput) {
    for (uint32_t mode = 0; mode < 5; mode++) {
        const uint16_t *t = hue_shift_table(mode);
        ASSERT_NE(t, nullptr);
        for (uint32_t c = 0; c < 65536; c++)
            ASSERT_EQ(t[c], rgb565_hue_shift_direct(static_cast<uint16_t>(c), mode)) << mode << " " << c;
    }
    // There is no table for an unknown mode, and none for a recolour from an attribute to itself.
    // Code that fetches a table must be ready for null in both cases.
    EXPECT_EQ(hue_shift_table(5), nullptr);
    for (uint8_t f = 0; f < 6; f++) {
        for (uint8_t to = 0; to < 6; to++) {
            const uint16_t *t = recolor_attribute_table(f, to);
            if (f == to) {
                EXPECT_EQ(t, nullptr);
                continue;
            }
            ASSERT_NE(t, nullptr);
            for (uint32_t c = 0; c < 65536; c++)
                ASSERT_EQ(t[c], rgb565_recolor_attribute_direct(static_cast<uint16_t>(c), f, to))
                    << int(f) << "->" << int(to) << " " << c;
        }
    }
}

// One DXT1 block through the endpoint pass with a colour function given as a map.
std::vector<uint8_t> dxt1_block(uint16_t c0, uint16_t c1, uint32_t idx) {
    std::vector<uint8_t> b(8);
    // The endpoints lie first, in little-endian order, and their comparison as 16-bit numbers
    // picks the block's mode: c0 > c1 gives four colours, anything else three colours plus
    // transparent.
    store_le16(b.data(), c0);
    store_le16(b.data() + 2, c1);
    std::memcpy(b.data() + 4, &idx, 4);
    return b;
}

// Recolouring can reverse the order of the endpoints, which would switch the block's mode and turn
// index 3 from a blend into a transparent texel or back. The pass has to swap the endpoints back
// and renumber the indices to match.
TEST(HueShift, Dxt1PassKeepsEachBlocksMode) {
    struct Row {
        uint16_t c0, c1;      // before
        uint16_t n0, n1;      // what the colour function makes of them
        uint16_t w0, w1;      // written
        uint32_t idx, widx;   // index word before and after
    };
    // 0x1B holds the indices 0, 1, 2, 3 from its top bits down. A four-colour swap makes them 1,
    // 0, 3, 2, which is 0x4E; a three-colour swap leaves 2 and 3 alone and gives 0x4B. A collapsed
    // pair has to be pulled apart to stay four-colour: 0x5000 twice becomes 0x5001 and 0x5000, but
    // 0xFFFF cannot go up, so there the second endpoint drops to 0xFFFE.
    const Row rows[] = {
        {0x9000, 0x1000, 0x8000, 0x2000, 0x8000, 0x2000, 0x1B1B1B1B, 0x1B1B1B1B},  // stays four-colour
        {0x9000, 0x1000, 0x2000, 0x8000, 0x8000, 0x2000, 0x1B1B1B1B, 0x4E4E4E4E},  // swapped, 0<->1 2<->3
        {0x9000, 0x1000, 0x5000, 0x5000, 0x5001, 0x5000, 0x1B1B1B1B, 0x1B1B1B1B},  // collapsed
        {0x9000, 0x1000, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFE, 0x1B1B1B1B, 0x1B1B1B1B},  // collapsed at the top
        {0x1000, 0x9000, 0x8000, 0x2000, 0x2000, 0x8000, 0x1B1B1B1B, 0x4B4B4B4B},  // three-colour swapped, 0<->1
        {0x1000, 0x9000, 0x2000, 0x8000, 0x2000, 0x8000, 0x1B1B1B1B, 0x1B1B1B1B},  // three-colour kept
        {0x5000, 0x5000, 0x7000, 0x7000, 0x7000, 0x7000, 0xE4E4E4E4, 0xE4E4E4E4},  // equal stays equal
    };
    for (const Row &r : rows) {
        std::vector<uint8_t> b = dxt1_block(r.c0, r.c1, r.idx);
        // The map tells the endpoints apart by value. In the row with equal endpoints both come
        // out as n0, which is the same as n1 there.
        dxt1_endpoint_pass(b.data(), b.size(), [&](uint16_t c) { return c == r.c0 ? r.n0 : r.n1; });
        uint32_t idx;
        std::memcpy(&idx, b.data() + 4, 4);
        EXPECT_EQ(load_le16(b.data()), r.w0) << std::hex << r.c0 << " " << r.c1;
        EXPECT_EQ(load_le16(b.data() + 2), r.w1) << std::hex << r.c0 << " " << r.c1;
        EXPECT_EQ(idx, r.widx) << std::hex << r.c0 << " " << r.c1;
    }
}

TEST(HueShift, PartialBlocksAreLeftAlone) {
    // 20 bytes are one whole 16-byte block and 4 bytes of a second.
    std::vector<uint8_t> dxt5(20);
    for (size_t i = 0; i < dxt5.size(); i++) dxt5[i] = static_cast<uint8_t>(0xF0 + i);
    std::vector<uint8_t> before = dxt5;
    // Inverting all 16 bits flips both bytes of a colour, so the check below can go byte by byte
    // without regard to byte order.
    colour_pairs_pass(dxt5.data(), dxt5.size(), [](uint16_t c) { return static_cast<uint16_t>(c ^ 0xFFFF); });
    for (size_t i = 0; i < 20; i++) {
        // The two endpoint colours are bytes 8 to 11 of the block. The alpha half before them, the
        // index word after them and the cut-off tail must come through unchanged.
        bool colour = i >= 8 && i < 12;
        EXPECT_EQ(dxt5[i], colour ? static_cast<uint8_t>(before[i] ^ 0xFF) : before[i]) << i;
    }
    // Seven bytes, one short of a DXT1 block, so both passes must leave even the complete
    // endpoints at the front as they are.
    std::vector<uint8_t> dxt1 = {0x00, 0xF8, 0x1F, 0x00, 0x12, 0x34, 0x56};
    std::vector<uint8_t> dxt1_before = dxt1;
    dxt1_blocks_recolor_attribute(dxt1.data(), dxt1.size(), ATTRIBUTE_FI, ATTRIBUTE_WA);
    dxt1_blocks_hue_shift(dxt1.data(), dxt1.size(), 0);
    EXPECT_EQ(dxt1, dxt1_before);
    colour_pairs_recolor_attribute(dxt5.data(), 15, ATTRIBUTE_FI, ATTRIBUTE_WA);
}

// Repeats the top bits in the low ones so that the range ends at 255: 31 becomes 248 + 7 = 255 and
// 16 becomes 128 + 4 = 132.
uint32_t expand5(uint32_t v) { return v << 3 | v >> 2; }
// The same for six bits: 63 becomes 252 + 3 = 255 and 32 becomes 128 + 2 = 130.
uint32_t expand6(uint32_t v) { return v << 2 | v >> 4; }

// Where a texel lies between the endpoints, in thirds (four-colour) or halves (three-colour), from
// its original index.
struct Place {
    bool transparent;
    int num, den;  // fraction of the way from c0 to c1
};

// Index 1 is the second endpoint itself, and the blends come after it. In four-colour mode 2 and 3
// lie one and two thirds of the way; in three-colour mode 2 is the midpoint and 3 has no colour.
// The index must be 0 to 3.
Place place_of(bool four, uint32_t index) {
    if (four) {
        static const int nums[4] = {0, 3, 1, 2};
        return {false, nums[index], 3};
    }
    if (index == 3) return {true, 0, 1};
    static const int nums[3] = {0, 2, 1};
    return {false, nums[index], 2};
}

// Compares decoded pixels with what the original indices and the recoloured endpoints say they
// should be. The rewritten indices are never read directly, so a wrong swap or renumbering shows
// as a wrong pixel.
TEST(HueShift, IndependentDecoderSeesEveryTexelKeepItsPlace) {
    uint32_t x = 0x1234567u;
    // A xorshift generator with a fixed seed, so a failing round can be repeated. The state must
    // not be zero, because it would then stay zero.
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int round = 0; round < 4000; round++) {
        uint16_t c0 = static_cast<uint16_t>(next()), c1 = static_cast<uint16_t>(next());
        if (round % 3 == 0) std::swap(c0, c1);
        uint32_t idx = next();
        std::vector<uint8_t> b = dxt1_block(c0, c1, idx);
        uint8_t from = static_cast<uint8_t>(round % 6), to = static_cast<uint8_t>((round / 6 + 1 + from) % 6);
        // The formula above can land on the source itself: round 30 has from 0 and (5 + 1 + 0) % 6
        // = 0, so the target moves on to 1.
        if (to == from) to = static_cast<uint8_t>((to + 1) % 6);
        uint16_t n0, n1;
        if (round % 2 == 0) {
            dxt1_blocks_recolor_attribute(b.data(), b.size(), from, to);
            n0 = rgb565_recolor_attribute(c0, from, to);
            n1 = rgb565_recolor_attribute(c1, from, to);
        } else {
            uint32_t mode = round % 5;
            dxt1_blocks_hue_shift(b.data(), b.size(), mode);
            n0 = rgb565_hue_shift(c0, mode);
            n1 = rgb565_hue_shift(c1, mode);
        }
        uint8_t rgba[64];
        squish::Decompress(rgba, b.data(), squish::kDxt1);
        // The mode comes from the endpoints before the pass, since that is the mode the written
        // block must still have.
        bool four = c0 > c1;
        // A collapsed four-colour pair is written one step apart: allow a step's difference.
        int tolerance = four && n0 == n1 ? 9 : 2;
        // These are the recoloured endpoints in their original order, whether or not the pass
        // swapped them in the block.
        const uint32_t e0[3] = {expand5(n0 >> 11), expand6((n0 >> 5) & 63), expand5(n0 & 31)};
        const uint32_t e1[3] = {expand5(n1 >> 11), expand6((n1 >> 5) & 63), expand5(n1 & 31)};
        for (int t = 0; t < 16; t++) {
            // Two bits per texel starting from the low end, so texel 5 uses bits 10 and 11.
            Place p = place_of(four, (idx >> (2 * t)) & 3);
            const uint8_t *px = rgba + 4 * t;
            ASSERT_EQ(px[3], p.transparent ? 0 : 255) << "round " << round << " texel " << t;
            // A transparent texel has no defined place between the endpoints, so its alpha is the
            // whole check.
            if (p.transparent) continue;
            for (int ch = 0; ch < 3; ch++) {
                // A weighted mean in integers: with endpoints 255 and 0 and a place of 1/3 it
                // gives 255 * 2 / 3 = 170.
                int want = (static_cast<int>(e0[ch]) * (p.den - p.num) + static_cast<int>(e1[ch]) * p.num) / p.den;
                ASSERT_NEAR(px[ch], want, tolerance) << "round " << round << " texel " << t << " channel " << ch;
            }
        }
    }
}

TEST(HueShift, Fnv1aPublishedVectors) {
    // Hashing nothing returns the 64-bit offset basis, and a null pointer has to be accepted when
    // the length is 0.
    EXPECT_EQ(fnv1a64(nullptr, 0), 0xCBF29CE484222325ull);
    EXPECT_EQ(fnv1a64(reinterpret_cast<const uint8_t *>("a"), 1), 0xAF63DC4C8601EC8Cull);
    EXPECT_EQ(fnv1a64(reinterpret_cast<const uint8_t *>("foobar"), 6), 0x85944171F73967E8ull);
}

TEST(HueShift, StockTestNeedsTheDigestAndTheSize) {
    std::vector<uint8_t> t0(18496, 7), t1(68400, 8), t2(24480, 9);
    // Relies on the game data being empty at this point, which is why the test puts an empty
    // GameData back at its end.
    EXPECT_FALSE(is_stock_portrait_texture(t0.data(), t0.size(), 0));  // no game data here
    GameData g{};
    g.stock_kind0 = {true, fnv1a64(t0.data(), t0.size())};
    g.stock_kind0_second = {true, 0};
    g.stock_kind1 = {true, fnv1a64(t1.data(), t1.size())};
    g.stock_kind2 = {true, fnv1a64(t2.data(), t2.size())};
    game_data_set(g);
    EXPECT_TRUE(is_stock_portrait_texture(t0.data(), t0.size(), 0));
    EXPECT_TRUE(is_stock_portrait_texture(t1.data(), t1.size(), 1));
    EXPECT_TRUE(is_stock_portrait_texture(t2.data(), t2.size(), 2));
    // One byte short fails even though the buffer is the stock one. The next two lines try a kind
    // that does not exist and a stock texture offered as the wrong kind.
    EXPECT_FALSE(is_stock_portrait_texture(t0.data(), 18495, 0));
    EXPECT_FALSE(is_stock_portrait_texture(t2.data(), t2.size(), 3));
    EXPECT_FALSE(is_stock_portrait_texture(t1.data(), t1.size(), 2));
    // A present digest of 0 is a value like any other, not "absent".
    std::vector<uint8_t> other(18496, 1);
    // This buffer has the right size for kind 0 and matches neither of its digests. A zero digest
    // treated as a wildcard would let it through.
    EXPECT_FALSE(is_stock_portrait_texture(other.data(), other.size(), 0));
    game_data_set(GameData{});
}

TEST(HueShift, AttributeCodesAndDraw) {
    const char *codes[6] = {"FI", "WA", "EA", "LI", "DA", "WI"};
    // The loop index is the attribute's number, so the order of the codes above is part of the
    // check.
    for (uint8_t i = 0; i < 6; i++) {
        EXPECT_EQ(attribute_from_code(codes[i][0], codes[i][1]), i);
        // Adding 32 turns an ASCII capital into its small letter, so codes are read in either
        // case.
        EXPECT_EQ(attribute_from_code(static_cast<char>(codes[i][0] + 32), static_cast<char>(codes[i][1] + 32)), i);
        EXPECT_STREQ(attribute_code(i), codes[i]);
    }
    EXPECT_EQ(attribute_from_code('W', 'X'), ATTRIBUTE_NONE);
    // Both letters belong to a valid code, but their order counts.
    EXPECT_EQ(attribute_from_code('I', 'F'), ATTRIBUTE_NONE);
    // 7 and 255 are no attributes; the draw then takes 1 as its first one.
    for (uint32_t attr : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 255u}) {
        std::set<uint32_t> seen;
        for (uint32_t seed = 0; seed < 5000; seed += 7) {
            // The multiplication wraps at 32 bits and spreads the small seeds over the whole
            // range. The loop makes 715 draws, enough to expect all 20 pairs.
            AttributeDraw d = attribute_pick_two(attr, seed * 2654435761u);
            EXPECT_EQ(d.a0, attr < 6 ? attr : 1u);
            EXPECT_NE(d.a1, d.a0);
            EXPECT_NE(d.a2, d.a0);
            EXPECT_NE(d.a1, d.a2);
            EXPECT_LT(d.a1, 6u);
            EXPECT_LT(d.a2, 6u);
            // Both values are below 6, so the sum names the ordered pair uniquely: 3 and 4 give
            // 22, 4 and 3 give 27.
            seen.insert(d.a1 * 6 + d.a2);
        }
        EXPECT_EQ(seen.size(), 20u) << attr;  // every ordered pair of the five others is drawn
    }
}

}  // namespace
