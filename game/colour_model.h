// The colour model the recolour code shares: RGB565 decode and pack, hue, saturation and value, and
// the small helpers of its rules. Single precision throughout, in the order each rule is written:
// this file and its users are built without floating-point contraction, so a × b + c rounds the
// product and then the sum, and the results match the tables bit for bit on every input.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>

struct Rgb565Decoded {
    float r, g, b;  // 0..1
    float v;        // max channel
    float s;        // saturation
    float h;        // hue in degrees, 0..360
};

inline Rgb565Decoded rgb565_decode(uint16_t c) {
    Rgb565Decoded d;
    d.r = static_cast<float>(c >> 11) / 31.0f;
    d.g = static_cast<float>((c >> 5) & 63) / 63.0f;
    d.b = static_cast<float>(c & 31) / 31.0f;
    float mx = d.r;
    if (d.g > mx) mx = d.g;
    if (d.b > mx) mx = d.b;
    float mn = d.r;
    if (d.g < mn) mn = d.g;
    if (d.b < mn) mn = d.b;
    float delta = mx - mn;
    d.v = mx;
    d.s = mx > 0.000001f ? delta / mx : 0.0f;
    float h = 0.0f;
    if (delta > 0.000001f) {
        // Equal maxima take the first of red, green, blue.
        if (mx == d.r) {
            h = fmodf((d.g - d.b) / delta, 6.0f);
        } else if (mx == d.g) {
            h = (d.b - d.r) / delta + 2.0f;
        } else {
            h = (d.r - d.g) / delta + 4.0f;
        }
        h = h * 60.0f;
        if (h < 0.0f) h = h + 360.0f;
    }
    d.h = h;
    return d;
}

inline uint32_t colour_channel_pack(float x, float n) {
    if (x < 0.0f) return 0;
    float m = x > 1.0f ? 1.0f : x;
    return static_cast<uint32_t>(m * n + 0.5f);
}

inline uint16_t rgb565_pack(float r, float g, float b) {
    return static_cast<uint16_t>(colour_channel_pack(r, 31.0f) << 11 | colour_channel_pack(g, 63.0f) << 5 |
                                 colour_channel_pack(b, 31.0f));
}

inline float clamp01(float x) {
    if (x < 0.0f) return 0.0f;
    return x > 1.0f ? 1.0f : x;
}

// min(x, 1): 1 only when x > 1.
inline float min1(float x) { return x > 1.0f ? 1.0f : x; }
// max(a, b): b when b >= a.
inline float max_second(float a, float b) { return b >= a ? b : a; }

// t × t × (3 − 2t) computed as (3 − 2t) × (t × t), the width taken in single precision.
inline float smoothstep(float e0, float e1, float x) {
    float w = e1 - e0;
    float t = clamp01((x - e0) / w);
    return (3.0f - 2.0f * t) * (t * t);
}

inline void hsv_to_rgb_inline(float hue, float s, float v, float *r, float *g, float *b) {
    float h = fmodf(hue, 360.0f);
    if (h < 0.0f) h = h + 360.0f;
    float k = s * v;
    float x = k * (1.0f - fabsf(fmodf(h / 60.0f, 2.0f) - 1.0f));
    float m = v - k;
    float r1, g1, b1;
    if (h < 60.0f) {
        r1 = k, g1 = x, b1 = 0.0f;
    } else if (h < 120.0f) {
        r1 = x, g1 = k, b1 = 0.0f;
    } else if (h < 180.0f) {
        r1 = 0.0f, g1 = k, b1 = x;
    } else if (h < 240.0f) {
        r1 = 0.0f, g1 = x, b1 = k;
    } else if (h < 300.0f) {
        r1 = x, g1 = 0.0f, b1 = k;
    } else {
        r1 = k, g1 = 0.0f, b1 = x;
    }
    *r = r1 + m;
    *g = g1 + m;
    *b = b1 + m;
}

// Fills a 65,536-entry table with a colour function once (any thread may ask first) and publishes it.
template <typename F>
const uint16_t *colour_table_build(std::once_flag &once, uint16_t *data, std::atomic<const uint16_t *> &slot, F &&colour) {
    std::call_once(once, [&] {
        for (uint32_t c = 0; c < 65536; c++) data[c] = colour(static_cast<uint16_t>(c));
        slot.store(data, std::memory_order_release);
    });
    return slot.load(std::memory_order_acquire);
}
