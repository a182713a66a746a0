// The fixed hue shift modes, the stock-texture test and the attribute draw.
#include "game/hue_shift.h"

#include "game/colour_model.h"
#include "game/game_data.h"

#include <atomic>
#include <mutex>

namespace {

// The index is the attribute's number, so the order must match the ATTRIBUTE_ constants;
// attribute_from_code returns the index itself.
constexpr const char *ATTRIBUTE_CODES[6] = {"FI", "WA", "EA", "LI", "DA", "WI"};

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The rule of mode 1 for texels without a usable hue.
void dim_rule(float v, float *r, float *g, float *b) {
    // The three factors differ slightly, which leaves a dark grey leaning to blue: v = 0.5 gives d
    // = 0.23 and about (0.22, 0.20, 0.24).
    float d = min1(v * 0.46f);
    *r = min1(d * 0.95f);
    *g = min1(d * 0.86f);
    *b = min1(d * 1.06f);
}

// Each mode has its own flag and 128 KiB of static storage, so modes are built independently and a
// published pointer stays valid for the whole run.
struct ShiftTables {
    std::once_flag once[5];
    uint16_t data[5][65536];
};

ShiftTables s_shift;

}  // namespace

std::atomic<const uint16_t *> g_hue_shift_tables[5];

uint8_t attribute_from_code(char first, char second) {
    char a = upper(first), b = upper(second);
    for (uint8_t i = 0; i < 6; i++) {
        if (ATTRIBUTE_CODES[i][0] == a && ATTRIBUTE_CODES[i][1] == b) return i;
    }
    return ATTRIBUTE_NONE;
}

const char *attribute_code(uint8_t attribute) { return attribute < 6 ? ATTRIBUTE_CODES[attribute] : "??"; }

void hsv_to_rgb(float hue, float saturation, float value, float *r, float *g, float *b) {
    hsv_to_rgb_inline(hue, saturation, value, r, g, b);
}

// Decodes the texel, lets its hue band, saturation and value choose a rule, and packs the result.
// The near-grey tests matter because the hue of a grey says nothing about its colour.
uint16_t rgb565_hue_shift_direct(uint16_t c, uint32_t mode) {
    Rgb565Decoded d = rgb565_decode(c);
    // Dark texels keep their colour in every mode.
    if (d.v < 0.07f) return c;
    float r = d.r, g = d.g, b = d.b;
    const float S = d.s, H = d.h, V = d.v;
    switch (mode) {
    case 0:
        if (S >= 0.06f && H >= 55.0f && H <= 205.0f) {
            // s runs from 0 at hue 75 to 1 at hue 165, so the new hue runs from 198 to 220; hue
            // 120 lies midway, gives s = 0.5 and lands on 209.
            float s = smoothstep(75.0f, 165.0f, H);
            hsv_to_rgb_inline(s * 22.0f + 198.0f, clamp01(S * (s * 0.14f + 1.16f)), clamp01(V * (s * 0.04f + 0.98f)), &r,
                              &g, &b);
        } else if (S >= 0.12f && (H < 45.0f || H >= 325.0f)) {
            hsv_to_rgb_inline(V > 0.55f ? 46.0f : 192.0f, min1(S * 0.95f), V, &r, &g, &b);
        } else {
            r = min1(r * 0.94f);
            g = min1(g * 0.98f);
            b = min1(b * 1.03f);
        }
        break;
    case 1:
        if (S >= 0.06f && H >= 55.0f && H <= 205.0f) {
            float sh = smoothstep(130.0f, 175.0f, H);
            float sv = smoothstep(0.42f, 0.78f, V);
            // Brightness moves the hue from 270 to 278 and the old hue adds up to 24 more. The
            // value factor stays between 0.38 and 0.76, so the result is always darker than its
            // source.
            hsv_to_rgb_inline(sh * 24.0f + (sv * 8.0f + 270.0f), clamp01(S * (sh * 0.25f + (sv * 0.55f + 0.35f))),
                              clamp01(V * (sh * 0.12f + (sv * 0.26f + 0.38f))), &r, &g, &b);
        } else if (S >= 0.12f && (H < 45.0f || H >= 325.0f)) {
            hsv_to_rgb_inline(312.0f, min1(max_second(0.7f, S)), min1(V * 0.95f), &r, &g, &b);
        } else {
            dim_rule(V, &r, &g, &b);
        }
        break;
    case 2:
        if (S >= 0.08f && H >= 155.0f && H <= 265.0f) {
            float s = smoothstep(185.0f, 225.0f, H);
            // Source hues 185 to 225 spread over 122 to 160; hues outside 155 to 265 keep their
            // decoded colour.
            hsv_to_rgb_inline(s * 38.0f + 122.0f, clamp01(S * (s * -0.06f + 0.94f)), clamp01(V * (s * -0.1f + 1.02f)),
                              &r, &g, &b);
        }
        break;
    case 3:
        if (S < 0.08f) break;
        if (H >= 90.0f && H <= 165.0f) break;
        if (V > 0.45f && H >= 46.0f && H < 90.0f) {
            hsv_to_rgb_inline(46.0f, min1(S * 0.95f), min1(V * 1.04f), &r, &g, &b);
        } else if (H < 55.0f || H >= 340.0f) {
            float s = smoothstep(0.42f, 0.82f, V);
            // Brighter texels move from hue 222 towards 202. The s * 0.55 term is a floor for the
            // saturation, so a bright but pale texel still takes on visible colour.
            hsv_to_rgb_inline(s * -20.0f + 222.0f, clamp01(max_second(s * 0.55f, S * 1.18f)),
                              clamp01((s * 0.12f + 1.28f) * V), &r, &g, &b);
        }
        break;
    case 4:
        // Mode 4 darkens near-greys, where mode 3 leaves them as they are.
        if (S < 0.06f) {
            dim_rule(V, &r, &g, &b);
            break;
        }
        if (H >= 90.0f && H <= 165.0f) break;
        if (H < 70.0f || H >= 335.0f) {
            float ss = smoothstep(0.35f, 0.72f, S);
            float sv = smoothstep(0.45f, 0.82f, V);
            hsv_to_rgb_inline(ss * 26.0f + 272.0f, clamp01(S * (sv * 0.15f + (ss * 0.5f + 0.35f))),
                              clamp01(V * (ss * 0.14f + (sv * 0.24f + 0.4f))), &r, &g, &b);
        }
        break;
    default:
        return c;
    }
    return rgb565_pack(r, g, b);
}

const uint16_t *hue_shift_table_build(uint32_t mode) {
    // Keeps mode inside the five-element arrays indexed below.
    if (mode > 4) return nullptr;
    return colour_table_build(s_shift.once[mode], s_shift.data[mode], g_hue_shift_tables[mode],
                              [mode](uint16_t c) { return rgb565_hue_shift_direct(c, mode); });
}

void colour_pairs_hue_shift(uint8_t *data, size_t size, uint32_t mode) {
    const uint16_t *t = hue_shift_table(mode);
    if (t == nullptr) return;
    colour_pairs_pass(data, size, [t](uint16_t c) { return t[c]; });
}

void dxt1_blocks_hue_shift(uint8_t *data, size_t size, uint32_t mode) {
    const uint16_t *t = hue_shift_table(mode);
    // A mode that changes no colour leaves every block as it is.
    if (t == nullptr) return;
    dxt1_endpoint_pass(data, size, [t](uint16_t c) { return t[c]; });
}

uint64_t fnv1a64(const uint8_t *data, size_t size) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < size; i++) {
        h ^= data[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

bool is_stock_portrait_texture(const uint8_t *data, size_t size, uint32_t kind) {
    // kind is tested before it indexes the size table, and a wrong size is turned away before any
    // byte is hashed.
    if (kind > 2 || size != PORTRAIT_KIND_SIZE[kind] || data == nullptr) return false;
    const GameData &g = game_data();
    uint64_t d = fnv1a64(data, size);
    switch (kind) {
    case 0:
        return game_digest_is(g.stock_kind0, d) || game_digest_is(g.stock_kind0_second, d);
    case 1:
        return game_digest_is(g.stock_kind1, d);
    default:
        return game_digest_is(g.stock_kind2, d);
    }
}

AttributeDraw attribute_pick_two(uint32_t attribute, uint32_t seed) {
    AttributeDraw out;
    out.a0 = attribute < 6 ? attribute : 1;
    uint32_t list[5];
    uint32_t n = 0;
    for (uint32_t i = 0; i < 6; i++) {
        if (i != out.a0) list[n++] = i;
    }
    // Mixes the bits so that neighbouring seeds give unrelated draws; the same seed always gives
    // the same pair.
    uint32_t h = seed ^ 0x9E3779B9u;
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    uint32_t i = h % 5;
    out.a1 = list[i];
    // The last candidate fills the gap, so the first four entries hold those still free and a2
    // cannot equal a1. With a0 = 1 the list is 0, 2, 3, 4, 5; h = 7 draws index 2 (a1 = 3), then
    // index 1 (a2 = 2).
    list[i] = list[4];
    out.a2 = list[(h / 5) % 4];
    return out;
}
