// The slow paths and conversions lifted SPU code calls, and the fi lane function it shares with the
// interpreter. The exact paths work on integer significands: a single with exponent field E >= 1 is
// m = fraction | 2^23 times 2^(E - 150); a product is the 48-bit product of two such significands.

#include "runtime/spu/spu_fp.h"

namespace {

using u128 = unsigned __int128;

constexpr uint32_t SIGN = 0x80000000u;

inline uint32_t exp_field(uint32_t x) {
    return (x >> 23) & 0xFF;
}

inline uint64_t significand(uint32_t x) {
    return (x & 0x7FFFFFu) | 0x800000u;
}

inline int32_t lsb_exponent(uint32_t x) {
    return static_cast<int32_t>(exp_field(x)) - 150;
}

inline int top_bit(u128 v) {
    const uint64_t hi = static_cast<uint64_t>(v >> 64);
    if (hi != 0) return 127 - __builtin_clzll(hi);
    return 63 - __builtin_clzll(static_cast<uint64_t>(v));
}

// The single-precision result of sign * v * 2^q: +0 for zero, saturation above exponent 128, +0
// below -126, else the 23 bits under the leading one, lower bits dropped.
uint32_t result_rule(uint32_t sign, u128 v, int32_t q) {
    if (v == 0) return 0;
    const int t = top_bit(v);
    const int32_t e = q + t;
    if (e > 128) return sign | 0x7FFFFFFFu;
    if (e < -126) return 0;
    const uint32_t frac = t >= 23 ? static_cast<uint32_t>(v >> (t - 23)) : static_cast<uint32_t>(v << (23 - t));
    return sign | static_cast<uint32_t>(e + 127) << 23 | (frac & 0x7FFFFFu);
}

inline uint32_t add_exact(uint32_t s1, uint64_t m1, int32_t q1, uint32_t s2, uint64_t m2, int32_t q2) {
    if (m1 == 0) return result_rule(s2, m2, q2);
    if (m2 == 0) return result_rule(s1, m1, q1);
    // L has the larger exponent (the first operand on a tie).
    uint32_t sl = s1, ss = s2;
    uint64_t ml = m1, ms = m2;
    int32_t ql = q1, qs = q2;
    if (q2 > q1) {
        sl = s2, ss = s1, ml = m2, ms = m1, ql = q2, qs = q1;
    }
    const int32_t d = ql - qs;
    if (d > 79) {
        // S lies below every bit that survives truncation: L itself, or L less an infinitesimal.
        if (sl == ss) return result_rule(sl, ml, ql);
        return result_rule(sl, (static_cast<u128>(ml) << 1) - 1, ql - 1);
    }
    const u128 big = static_cast<u128>(ml) << d;
    if (sl == ss) return result_rule(sl, big + ms, qs);
    if (big >= ms) return result_rule(sl, big - ms, qs);
    return result_rule(ss, ms - big, qs);
}

inline uint32_t fm_exact(uint32_t a, uint32_t b) {
    if (exp_field(a) == 0 || exp_field(b) == 0) return 0;
    return result_rule((a ^ b) & SIGN, significand(a) * significand(b), lsb_exponent(a) + lsb_exponent(b));
}

inline uint32_t fa_exact(uint32_t a, uint32_t b) {
    const uint64_t ma = exp_field(a) != 0 ? significand(a) : 0;
    const uint64_t mb = exp_field(b) != 0 ? significand(b) : 0;
    return add_exact(a & SIGN, ma, lsb_exponent(a), b & SIGN, mb, lsb_exponent(b));
}

// (a * b) + c with every sign already applied.
inline uint32_t fma_exact(uint32_t a, uint32_t b, uint32_t c) {
    const uint64_t mc = exp_field(c) != 0 ? significand(c) : 0;
    if (exp_field(a) == 0 || exp_field(b) == 0) return result_rule(c & SIGN, mc, lsb_exponent(c));
    const uint64_t mp = significand(a) * significand(b);
    return add_exact((a ^ b) & SIGN, mp, lsb_exponent(a) + lsb_exponent(b), c & SIGN, mc, lsb_exponent(c));
}

inline bool lane_done(const SpuReg *mask, int i) {
    return (mask->_u32[i] & SIGN) != 0;
}

}  // namespace

uint32_t spu_fp_add_exact(uint32_t sign1, uint64_t m1, int32_t q1, uint32_t sign2, uint64_t m2, int32_t q2) {
    return add_exact(sign1 & SIGN, m1, q1, sign2 & SIGN, m2, q2);
}

void spu_fm_lanes_slow(SpuReg *out, SpuReg *lanes, const SpuReg *mask, const SpuReg *a, const SpuReg *b) {
    for (int i = 0; i < 4; ++i)
        if (!lane_done(mask, i)) lanes->_u32[i] = fm_exact(a->_u32[i], b->_u32[i]);
    *out = *lanes;
}

void spu_fa_lanes_slow(SpuReg *out, SpuReg *lanes, const SpuReg *mask, const SpuReg *a, const SpuReg *b,
                       uint32_t sign) {
    for (int i = 0; i < 4; ++i)
        if (!lane_done(mask, i)) lanes->_u32[i] = fa_exact(a->_u32[i], b->_u32[i] ^ sign);
    *out = *lanes;
}

void spu_fma_lanes_slow(SpuReg *out, SpuReg *lanes, const SpuReg *mask, const SpuReg *a, const SpuReg *b,
                        const SpuReg *c, uint32_t sign) {
    for (int i = 0; i < 4; ++i)
        if (!lane_done(mask, i)) lanes->_u32[i] = fma_exact(a->_u32[i] ^ sign, b->_u32[i], c->_u32[i]);
    *out = *lanes;
}

void spu_fms_lanes_slow(SpuReg *out, SpuReg *lanes, const SpuReg *mask, const SpuReg *a, const SpuReg *b,
                        const SpuReg *c) {
    for (int i = 0; i < 4; ++i)
        if (!lane_done(mask, i)) lanes->_u32[i] = fma_exact(a->_u32[i], b->_u32[i], c->_u32[i] ^ SIGN);
    *out = *lanes;
}

void spu_fma_lanes_slow_copy(SpuReg *out, SpuReg *lanes, const SpuReg *mask, const SpuReg *a, const SpuReg *b,
                             const SpuReg *c) {
    for (int i = 0; i < 4; ++i)
        if (!lane_done(mask, i)) lanes->_u32[i] = fma_exact(a->_u32[i], b->_u32[i], c->_u32[i]);
    *out = *lanes;
}

// x * 2^(173 - i8) truncated toward zero, as an unsigned or signed integer: k = E - i8 places the
// binary point; from k = -14 (unsigned) or -15 (signed) on the value needs more than 32 bits.
void spu_cfltu_lanes(SpuReg *out, const SpuReg *in, uint32_t i8) {
    SpuReg r;
    for (int i = 0; i < 4; ++i) {
        const uint32_t x = in->_u32[i];
        const int32_t k = static_cast<int32_t>(exp_field(x)) - static_cast<int32_t>(i8 & 0xFF);
        uint32_t v;
        if ((x & SIGN) != 0 || exp_field(x) == 0)
            v = 0;
        else if (k >= -14)
            v = 0xFFFFFFFFu;
        else if (k >= -23)
            v = static_cast<uint32_t>(significand(x) << (k + 23));
        else if (k >= -46)
            v = static_cast<uint32_t>(significand(x) >> (-k - 23));
        else
            v = 0;
        r._u32[i] = v;
    }
    *out = r;
}

void spu_cflts_lanes(SpuReg *out, const SpuReg *in, uint32_t i8) {
    SpuReg r;
    if ((i8 & 0xFF) == 173) {
        // No scaling: the host's truncating conversion, with the lanes it cannot hold saturated.
        for (int i = 0; i < 4; ++i) {
            const uint32_t x = in->_u32[i];
            float f;
            __builtin_memcpy(&f, &x, 4);
            int32_t v;
            if (static_cast<int32_t>(x) > 0x4EFFFFFF)
                v = 0x7FFFFFFF;
            else if (exp_field(x) >= 158)  // |x| >= 2^31 and negative: what the host answers too
                v = static_cast<int32_t>(0x80000000u);
            else
                v = static_cast<int32_t>(f);
            r._u32[i] = static_cast<uint32_t>(v);
        }
        *out = r;
        return;
    }
    for (int i = 0; i < 4; ++i) {
        const uint32_t x = in->_u32[i];
        const int32_t k = static_cast<int32_t>(exp_field(x)) - static_cast<int32_t>(i8 & 0xFF);
        const bool neg = (x & SIGN) != 0;
        uint32_t mag;
        if (exp_field(x) == 0) {
            r._u32[i] = 0;
            continue;
        }
        if (k >= -15) {
            r._u32[i] = neg ? 0x80000000u : 0x7FFFFFFFu;
            continue;
        }
        if (k >= -23)
            mag = static_cast<uint32_t>(significand(x) << (k + 23));
        else if (k >= -46)
            mag = static_cast<uint32_t>(significand(x) >> (-k - 23));
        else
            mag = 0;
        r._u32[i] = neg ? 0u - mag : mag;
    }
    *out = r;
}

void spu_fi_lanes(SpuReg *out, const SpuReg *a, const SpuReg *b) {
    SpuReg r;
    for (int i = 0; i < 4; ++i) {
        const uint32_t bv = b->_u32[i];
        const uint32_t be = exp_field(bv);
        if (be == 0) {
            r._u32[i] = 0;
            continue;
        }
        const uint64_t base = (bv >> 10) & 0x1FFF;
        const uint64_t step = bv & 0x3FF;
        const uint64_t y = a->_u32[i] & 0x7FFFF;
        const uint64_t v = (1ull << 32) + (base << 19) - y * step;
        if (v >= (1ull << 32)) {
            r._u32[i] = (bv & 0xFF800000u) | static_cast<uint32_t>((v >> 9) & 0x7FFFFF);
        } else if (be == 1) {
            r._u32[i] = 0;
        } else {
            r._u32[i] = (bv & SIGN) | (be - 1) << 23 | static_cast<uint32_t>(((v << 1) & 0xFFFFFFFFu) >> 9);
        }
    }
    *out = r;
}
