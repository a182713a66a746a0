// Recolour between any two attributes: each source attribute sorts colours into a main hue band, an
// accent band, highlights that stay, and grey; each target has its own rules for these classes.
#include "game/hue_shift.h"

#include "game/colour_model.h"

#include <atomic>
#include <cmath>
#include <mutex>

namespace {

// CLASS_KEEP returns the source value untouched, while CLASS_GREY is the starting class and is
// changed only for two targets.
enum ColourClass { CLASS_MAIN, CLASS_ACCENT, CLASS_KEEP, CLASS_GREY };

// One slot per ordered pair, 6 × 6 = 36, indexed by from × 6 + to. A table takes 65536 × 2 bytes =
// 128 KiB, so the whole store is 4.5 MiB; the slots where both attributes are equal are never
// filled.
struct RecolorTables {
    std::once_flag once[36];
    uint16_t data[36][65536];
};

RecolorTables s_recolor;

}  // namespace

// Each pointer is null until colour_table_build has filled the matching table, and its release
// store makes the entries visible to a thread that acquires the pointer.
std::atomic<const uint16_t *> g_recolor_tables[36];

// Computes one table entry: decode, sort by the source's rules, build the new colour by the
// target's rules, then blend it with the original by brightness. An invalid or equal pair returns
// c.
uint16_t rgb565_recolor_attribute_direct(uint16_t c, uint8_t from, uint8_t to) {
    if (from > 5 || to > 5 || from == to) return c;
    Rgb565Decoded d = rgb565_decode(c);
    const float S = d.s, H = d.h, V = d.v;
    float dark = from == ATTRIBUTE_DA ? 0.015f : 0.04f;
    if (V <= dark) return c;
    // Green stays green, except in WI's colours, where it is the main hue.
    if (from != ATTRIBUTE_WI && S >= 0.42f && H >= 108.0f && H <= 155.0f && V >= 0.25f) return c;

    // w is the brightness the target rules work from, while the class tests keep using V. From DA
    // it is lifted strongly: V = 0.25 gives about 0.14 + 0.36 = 0.50. From LI it is lowered a
    // little, with 1.0 becoming 0.94.
    float w = V;
    if (from == ATTRIBUTE_LI) {
        w = clamp01(powf(V, 1.08f) * 0.94f);
    } else if (from == ATTRIBUTE_DA) {
        w = clamp01(smoothstep(0.015f, 0.08f, V) * 0.14f + powf(V, 0.62f) * 0.86f);
    }

    // Raises weak saturation to 0.56, so a pale main colour still shows the target hue; stronger
    // values pass through.
    float s0 = min1(max_second(0.56f, S));
    ColourClass cls = CLASS_GREY;
    switch (from) {
    case ATTRIBUTE_FI:
        // Red lies across the 0/360 seam, so its band needs two tests joined by "or".
        if (S >= 0.16f && (H < 20.0f || H >= 332.0f)) cls = CLASS_MAIN;
        else if (S >= 0.28f && H >= 20.0f && H <= 66.0f && V >= 0.25f) cls = CLASS_KEEP;
        break;
    case ATTRIBUTE_WA:
        if (S >= 0.14f && H >= 155.0f && H <= 315.0f) cls = CLASS_MAIN;
        else if (S >= 0.28f && H >= 22.0f && H <= 66.0f && V >= 0.28f) cls = CLASS_KEEP;
        else if (S >= 0.24f && (H < 22.0f || H >= 320.0f)) cls = CLASS_ACCENT;
        break;
    case ATTRIBUTE_EA:
        // The highlight test has to come first: its 40 to 56 degrees lie inside the main band
        // below 108, which would otherwise recolour it.
        if (S >= 0.54f && H >= 40.0f && H <= 56.0f && V >= 0.72f) cls = CLASS_KEEP;
        else if (S >= 0.12f && (H < 108.0f || H >= 338.0f)) cls = CLASS_MAIN;
        break;
    case ATTRIBUTE_LI:
        if (S >= 0.26f && H >= 30.0f && H <= 68.0f && V >= 0.28f) {
            cls = CLASS_KEEP;
        } else if (S >= 0.28f && (H >= 285.0f || H < 28.0f)) {
            cls = CLASS_ACCENT;
        } else {
            cls = CLASS_MAIN;
            // Here even greys are main colours, so their own saturation is no guide. It is taken
            // from brightness instead: 0.62 up to w = 0.16, rising to 0.82 at w = 0.75.
            s0 = clamp01(smoothstep(0.16f, 0.75f, w) * 0.2f + 0.62f);
        }
        break;
    case ATTRIBUTE_DA:
        if (S >= 0.3f && H >= 32.0f && H <= 66.0f && V >= 0.28f) {
            cls = CLASS_KEEP;
        } else if (S >= 0.3f && (H < 20.0f || H >= 305.0f) && V >= 0.18f) {
            cls = CLASS_ACCENT;
        } else {
            cls = CLASS_MAIN;
            s0 = clamp01(smoothstep(0.16f, 0.75f, w) * 0.2f + 0.62f);
        }
        break;
    default:  // WI
        if (S >= 0.12f && H >= 72.0f && H <= 204.0f) cls = CLASS_MAIN;
        else if (S >= 0.28f && H >= 22.0f && H <= 68.0f && V >= 0.28f) cls = CLASS_KEEP;
        else if (S >= 0.24f && (H < 22.0f || H >= 325.0f)) cls = CLASS_ACCENT;
        break;
    }
    if (cls == CLASS_KEEP) return c;

    // Starting from the source channels leaves greys unchanged for most targets, since packing
    // n/31 × 31 + 0.5 truncates back to n.
    float nr = d.r, ng = d.g, nb = d.b;
    if (cls == CLASS_MAIN) {
        float u = smoothstep(0.38f, 0.86f, w);
        float h2, s2, v2;
        switch (to) {
        case ATTRIBUTE_FI:
            // The hue runs from 358 to 368 as u rises; hsv_to_rgb_inline wraps it, so 368 means 8
            // degrees.
            h2 = u * 10.0f + 358.0f, s2 = clamp01(s0 * 1.06f), v2 = clamp01(w * 0.94f);
            break;
        case ATTRIBUTE_WA:
            h2 = u * -20.0f + 216.0f, s2 = clamp01(s0 * 1.15f), v2 = clamp01(w * 0.92f);
            break;
        case ATTRIBUTE_EA:
            h2 = u * 8.0f + 27.0f, s2 = clamp01(s0 * 0.78f), v2 = clamp01(w * 0.96f);
            break;
        case ATTRIBUTE_LI:
            h2 = 202.0f, s2 = clamp01(u * -0.06f + 0.18f), v2 = clamp01(powf(w, 0.62f) * 0.86f);
            break;
        case ATTRIBUTE_DA: {
            // Only bright colours gain strength here. Up to w = 0.62, q is 0 and the result is dim
            // with saturation 0.14; at w = 1 it reaches hue 278, saturation 0.58 and value 0.62.
            float q = smoothstep(0.62f, 0.92f, w);
            h2 = q * 14.0f + 264.0f, s2 = clamp01(q * 0.44f + 0.14f), v2 = clamp01(w * 0.3f + q * 0.32f);
            break;
        }
        default:
            h2 = u * 26.0f + 150.0f, s2 = clamp01(s0 * 0.96f), v2 = clamp01(w * 0.94f);
            break;
        }
        hsv_to_rgb_inline(h2, s2, v2, &nr, &ng, &nb);
    } else if (cls == CLASS_ACCENT) {
        float h2, s2, v2;
        switch (to) {
        case ATTRIBUTE_FI:
            h2 = 32.0f, s2 = min1(max_second(0.74f, S)), v2 = clamp01(w * 1.02f);
            break;
        case ATTRIBUTE_WA:
            h2 = 183.0f, s2 = min1(max_second(0.78f, S)), v2 = clamp01(w * 1.02f);
            break;
        case ATTRIBUTE_EA:
            h2 = 38.0f, s2 = min1(max_second(0.62f, S)), v2 = clamp01(w);
            break;
        case ATTRIBUTE_LI:
            h2 = 50.0f, s2 = min1(max_second(0.68f, S)), v2 = clamp01(powf(w, 0.7f) * 0.88f);
            break;
        case ATTRIBUTE_DA:
            h2 = 268.0f, s2 = min1(max_second(0.58f, S)), v2 = clamp01(w * 0.52f + 0.28f);
            break;
        default:
            h2 = 176.0f, s2 = min1(max_second(0.66f, S)), v2 = clamp01(w * 1.02f);
            break;
        }
        hsv_to_rgb_inline(h2, s2, v2, &nr, &ng, &nb);
    } else if (to == ATTRIBUTE_DA && S < 0.25f) {
        // Rebuilds the grey from V alone, dropping its original tint: white gives k = 0.36 and
        // channels of about 0.34, 0.32 and 0.38.
        float k = clamp01(0.36f * V);
        nr = clamp01(0.94f * k), ng = clamp01(0.88f * k), nb = clamp01(k * 1.06f);
    } else if (to == ATTRIBUTE_LI && S < 0.25f) {
        float k = clamp01(powf(V, 0.68f) * 0.86f);
        nr = clamp01(0.95f * k), ng = clamp01(0.98f * k), nb = clamp01(k * 1.02f);
    }

    // The change fades in over a small band of brightness above the dark limit.
    float f = from == ATTRIBUTE_DA ? smoothstep(0.015f, 0.055f, V) : smoothstep(0.04f, 0.13f, V);
    // f = 0 gives the source and f = 1 the new colour. For a source other than DA, V = 0.085 is
    // halfway through the band and mixes them equally, which avoids a hard edge at the dark limit.
    float r = (nr - d.r) * f + d.r;
    float g = (ng - d.g) * f + d.g;
    float b = (nb - d.b) * f + d.b;
    return rgb565_pack(r, g, b);
}

const uint16_t *recolor_attribute_table_build(uint8_t from, uint8_t to) {
    if (from > 5 || to > 5 || from == to) return nullptr;
    // With both values at most 5 and different, the index stays below 36; from 2 to 3 gives 15.
    uint32_t i = from * 6u + to;
    return colour_table_build(s_recolor.once[i], s_recolor.data[i], g_recolor_tables[i],
                              [from, to](uint16_t c) { return rgb565_recolor_attribute_direct(c, from, to); });
}

void colour_pairs_recolor_attribute(uint8_t *data, size_t size, uint8_t from, uint8_t to) {
    const uint16_t *t = recolor_attribute_table(from, to);
    if (t == nullptr || size < 16) return;
    colour_pairs_pass(data, size, [t](uint16_t c) { return t[c]; });
}

void dxt1_blocks_recolor_attribute(uint8_t *data, size_t size, uint8_t from, uint8_t to) {
    const uint16_t *t = recolor_attribute_table(from, to);
    // 8 bytes is one DXT1 block, so anything shorter holds no endpoints to change.
    if (t == nullptr || size < 8) return;
    dxt1_endpoint_pass(data, size, [t](uint16_t c) { return t[c]; });
}
