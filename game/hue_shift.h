// Recolouring block-compressed textures by their endpoint colours: the six attributes and their
// codes, the five fixed hue shift modes, the general recolour between attributes, the passes that
// apply a colour function to every block of a texture, the stock-texture test and the attribute
// draw. Pure computation on host memory; any thread.
//
// Speed: every colour function has a 65,536-entry table per mode and per (from, to) pair, built on
// first use and equal to the direct computation on every input; the passes and the plain entry
// points use the tables, the *_direct forms compute.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr uint8_t ATTRIBUTE_NONE = 255;
constexpr uint8_t ATTRIBUTE_FI = 0;
constexpr uint8_t ATTRIBUTE_WA = 1;
constexpr uint8_t ATTRIBUTE_EA = 2;
constexpr uint8_t ATTRIBUTE_LI = 3;
constexpr uint8_t ATTRIBUTE_DA = 4;
constexpr uint8_t ATTRIBUTE_WI = 5;

// FI 0, WA 1, EA 2, LI 3, DA 4, WI 5 in either case; anything else 255.
uint8_t attribute_from_code(char first, char second);
// The two upper-case letters of attribute 0..5; "??" for any other value.
const char *attribute_code(uint8_t attribute);

void hsv_to_rgb(float hue, float saturation, float value, float *r, float *g, float *b);

uint16_t rgb565_hue_shift_direct(uint16_t colour, uint32_t mode);
uint16_t rgb565_recolor_attribute_direct(uint16_t colour, uint8_t from, uint8_t to);

// The tables behind the plain forms, published once built (any thread).
extern std::atomic<const uint16_t *> g_hue_shift_tables[5];
extern std::atomic<const uint16_t *> g_recolor_tables[36];
const uint16_t *hue_shift_table_build(uint32_t mode);
const uint16_t *recolor_attribute_table_build(uint8_t from, uint8_t to);

// The table of a mode (null above 4) or of a (from, to) pair (null when it changes nothing).
inline const uint16_t *hue_shift_table(uint32_t mode) {
    if (mode > 4) return nullptr;
    const uint16_t *t = g_hue_shift_tables[mode].load(std::memory_order_acquire);
    return t != nullptr ? t : hue_shift_table_build(mode);
}

inline const uint16_t *recolor_attribute_table(uint8_t from, uint8_t to) {
    if (from > 5 || to > 5 || from == to) return nullptr;
    const uint16_t *t = g_recolor_tables[from * 6u + to].load(std::memory_order_acquire);
    return t != nullptr ? t : recolor_attribute_table_build(from, to);
}

// The fixed shifts: 0 WI to WA, 1 WI to DA, 2 WA to WI, 3 red to WA, 4 red to DA; a mode above 4
// changes nothing.
inline uint16_t rgb565_hue_shift(uint16_t colour, uint32_t mode) {
    const uint16_t *t = hue_shift_table(mode);
    return t != nullptr ? t[colour] : colour;
}

// From any attribute's colours to any other's; the colour unchanged when either is above 5 or they
// are equal.
inline uint16_t rgb565_recolor_attribute(uint16_t colour, uint8_t from, uint8_t to) {
    const uint16_t *t = recolor_attribute_table(from, to);
    return t != nullptr ? t[colour] : colour;
}

// ---- Block passes ----------------------------------------------------------------------------------

inline uint16_t load_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline void store_le16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// DXT3 and DXT5: both colours of every complete 16-byte block (bytes 8..9, then 10..11).
template <typename F>
void colour_pairs_pass(uint8_t *data, size_t size, F &&f) {
    if (data == nullptr) return;
    for (size_t off = 0; size >= 16 && off <= size - 16; off += 16) {
        store_le16(data + off + 8, f(load_le16(data + off + 8)));
        store_le16(data + off + 10, f(load_le16(data + off + 10)));
    }
}

// DXT1: both endpoints of every complete 8-byte block, reordered so that the block keeps its mode
// (four colours when c0 > c1) and every texel its place between the endpoints.
template <typename F>
void dxt1_endpoint_pass(uint8_t *data, size_t size, F &&f) {
    if (data == nullptr || size < 8) return;
    for (size_t off = 0; off <= size - 8; off += 8) {
        uint8_t *blk = data + off;
        uint16_t c0 = load_le16(blk);
        uint16_t c1 = load_le16(blk + 2);
        uint32_t idx;
        std::memcpy(&idx, blk + 4, 4);  // little-endian host: the index word as stored
        uint16_t n0 = f(c0);
        uint16_t n1 = f(c1);
        uint16_t w0 = n0, w1 = n1;
        if (c0 > c1) {
            if (n0 < n1) {
                w0 = n1;
                w1 = n0;
                idx ^= 0x55555555u;
            } else if (n0 == n1) {
                w0 = n0 == 0xFFFF ? 0xFFFF : static_cast<uint16_t>(n0 + 1);
                w1 = n0 < 0xFFFE ? n0 : 0xFFFE;
            }
        } else if (n1 < n0) {
            w0 = n1;
            w1 = n0;
            // Indices 0 and 1 swap; 2 (the middle) and 3 (transparent) stay.
            idx ^= ~(idx >> 1) & 0x55555555u;
        }
        store_le16(blk, w0);
        store_le16(blk + 2, w1);
        std::memcpy(blk + 4, &idx, 4);
    }
}

void colour_pairs_hue_shift(uint8_t *data, size_t size, uint32_t mode);
void dxt1_blocks_hue_shift(uint8_t *data, size_t size, uint32_t mode);
// Nothing when from or to is above 5, they are equal, or the size is below one block.
void colour_pairs_recolor_attribute(uint8_t *data, size_t size, uint8_t from, uint8_t to);
void dxt1_blocks_recolor_attribute(uint8_t *data, size_t size, uint8_t from, uint8_t to);

// ---- Small functions of the recolour code -----------------------------------------------------------

// The standard 64-bit FNV-1a digest.
uint64_t fnv1a64(const uint8_t *data, size_t size);

// The texel sizes of the three portrait texture kinds.
constexpr size_t PORTRAIT_KIND_SIZE[3] = {18496, 68400, 24480};

// Whether the bytes are one of the game's stock portrait textures of that kind (0..2).
bool is_stock_portrait_texture(const uint8_t *data, size_t size, uint32_t kind);

// An attribute (1 when the value is above 5) and two different other attributes drawn by the seed.
struct AttributeDraw {
    uint32_t a0, a1, a2;
};
AttributeDraw attribute_pick_two(uint32_t attribute, uint32_t seed);
