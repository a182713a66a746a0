// The interpreter's single-precision lane rules: its own shortcut (narrower than lifted code's) and
// its own exact paths, written apart from the lifted slow paths so that each checks the other.
//
// An operand is sign, a significand and the exponent of its lowest bit; an exact result is formed as
// a 128-bit integer at the smaller operand's exponent and cut to 24 bits toward zero.

#include "runtime/spu/spu_fp.h"
#include "runtime/spu/spu_interp.h"

#include <cstring>

namespace {

using u128 = unsigned __int128;

// The interpreter's copies of the estimate tables.
const uint32_t k_frest[32] = {
    0x007FFBE0, 0x007F87A6, 0x0070EF72, 0x00708B40, 0x00638B12, 0x00633AEA, 0x005792C4, 0x00574AA0,
    0x004CCA7E, 0x004C9262, 0x00430A44, 0x0042D62A, 0x003A2E12, 0x0039FDFA, 0x003215E4, 0x0031F1D2,
    0x002AA9BE, 0x002A85AC, 0x0023D59A, 0x0023BD8E, 0x001D8576, 0x001D8576, 0x0017AD5A, 0x0017AD5A,
    0x00124543, 0x00124543, 0x000D392D, 0x000D392D, 0x0008851A, 0x0008851A, 0x00041D07, 0x00041D07,
};
const uint32_t k_frsqest[64] = {
    0x00350160, 0x0034E954, 0x002F993D, 0x002F993D, 0x002AA523, 0x002AA523, 0x0026190D, 0x0026190D,
    0x0021E4F9, 0x0021E4F9, 0x001E00E9, 0x001E00E9, 0x001A5CD9, 0x001A5CD9, 0x0016F8CB, 0x0016F8CB,
    0x0013CCC0, 0x0013CCC0, 0x0010CCB3, 0x0010CCB3, 0x000E00AA, 0x000E00AA, 0x000B58A1, 0x000B58A1,
    0x0008D498, 0x0008D498, 0x00067491, 0x00067491, 0x00043089, 0x00043089, 0x00020C83, 0x00020C83,
    0x007FFDF4, 0x007FD1DE, 0x007859C8, 0x00783DBA, 0x0071559C, 0x0071559C, 0x006AE57C, 0x006AE57C,
    0x0064F561, 0x0064F561, 0x005F7149, 0x005F7149, 0x005A4D33, 0x005A4D33, 0x0055811F, 0x0055811F,
    0x0051050F, 0x0051050F, 0x004CC8FE, 0x004CC8FE, 0x0048D0F0, 0x0048D0F0, 0x004510E4, 0x004510E4,
    0x004180D7, 0x004180D7, 0x003E24CC, 0x003E24CC, 0x003AF4C3, 0x003AF4C3, 0x0037E8BA, 0x0037E8BA,
};

struct Operand {
    bool neg;
    u128 mag;  // zero for a zero operand
    int32_t q;
};

Operand single(uint32_t x) {
    const int32_t e = static_cast<int32_t>((x >> 23) & 0xFF);
    if (e == 0) return {false, 0, 0};
    return {(x >> 31) != 0, (x & 0x7FFFFF) | 0x800000u, e - 150};
}

// sign * mag * 2^q as an SPU single.
uint32_t to_single(bool neg, u128 mag, int32_t q) {
    if (mag == 0) return 0;
    const uint64_t hi = static_cast<uint64_t>(mag >> 64);
    const int top = hi != 0 ? 127 - __builtin_clzll(hi) : 63 - __builtin_clzll(static_cast<uint64_t>(mag));
    const int32_t unbiased = q + top;
    const uint32_t s = neg ? 0x80000000u : 0;
    if (unbiased > 128) return s | 0x7FFFFFFF;
    if (unbiased < -126) return 0;
    const u128 frac = top > 23 ? mag >> (top - 23) : mag << (23 - top);
    return s | static_cast<uint32_t>(unbiased + 127) << 23 | (static_cast<uint32_t>(frac) & 0x7FFFFF);
}

// The exact sum of two operands. When the smaller one lies more than 79 bits below the larger, it is
// only a nudge: the larger one, less an infinitesimal when the signs differ.
uint32_t sum(Operand x, Operand y) {
    if (x.mag == 0) return to_single(y.neg, y.mag, y.q);
    if (y.mag == 0) return to_single(x.neg, x.mag, x.q);
    if (y.q > x.q) {
        const Operand t = x;
        x = y;
        y = t;
    }
    const int32_t gap = x.q - y.q;
    if (gap > 79) {
        if (x.neg == y.neg) return to_single(x.neg, x.mag, x.q);
        return to_single(x.neg, x.mag * 2 - 1, x.q - 1);
    }
    const u128 big = x.mag << gap;
    if (x.neg == y.neg) return to_single(x.neg, big + y.mag, y.q);
    if (big > y.mag) return to_single(x.neg, big - y.mag, y.q);
    if (big < y.mag) return to_single(y.neg, y.mag - big, y.q);
    return 0;
}

Operand product(uint32_t a, uint32_t b) {
    const Operand x = single(a), y = single(b);
    if (x.mag == 0 || y.mag == 0) return {false, 0, 0};
    return {x.neg != y.neg, x.mag * y.mag, x.q + y.q};
}

bool normal(uint32_t x) {
    const uint32_t e = (x >> 23) & 0xFF;
    return e >= 1 && e <= 254;
}

double as_double(uint32_t x) {
    float f;
    std::memcpy(&f, &x, 4);
    return f;
}

// A double whose exponent is a single's 1..254, cut to 24 bits.
bool shortcut(double d, bool need_low_bits, uint32_t *out) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    const uint32_t e = static_cast<uint32_t>(bits >> 52) & 0x7FF;
    if (e < 897 || e > 1150) return false;
    if (need_low_bits && (bits & 0x1FFFFFFF) == 0) return false;
    bits &= ~0x1FFFFFFFull;
    std::memcpy(&d, &bits, 8);
    const float f = static_cast<float>(d);
    std::memcpy(out, &f, 4);
    return true;
}

}  // namespace

uint32_t spu_interp_fa(uint32_t a, uint32_t b) {
    if (normal(a) && normal(b)) {
        const int32_t ea = static_cast<int32_t>((a >> 23) & 0xFF), eb = static_cast<int32_t>((b >> 23) & 0xFF);
        uint32_t r;
        if (ea - eb <= 29 && eb - ea <= 29 && shortcut(as_double(a) + as_double(b), false, &r)) return r;
    }
    return sum(single(a), single(b));
}

uint32_t spu_interp_fm(uint32_t a, uint32_t b) {
    uint32_t r;
    if (normal(a) && normal(b) && shortcut(as_double(a) * as_double(b), false, &r)) return r;
    const Operand p = product(a, b);
    return to_single(p.neg, p.mag, p.q);
}

uint32_t spu_fp_fma_lane(uint32_t a, uint32_t b, uint32_t c, uint32_t sign_a, uint32_t sign_c) {
    a ^= sign_a;
    c ^= sign_c;
    uint32_t r;
    if (normal(a) && normal(b) && normal(c) && shortcut(as_double(a) * as_double(b) + as_double(c), true, &r))
        return r;
    return sum(product(a, b), single(c));
}

uint32_t spu_interp_frest(uint32_t x) {
    const uint32_t e = (x >> 23) & 0xFF;
    uint32_t out_e = 0;
    if (e == 0)
        out_e = 255;
    else if (e <= 252)
        out_e = 253 - e;
    return (x & 0x80000000u) | out_e << 23 | (k_frest[(x >> 18) & 0x1F] & 0x7FFFFF);
}

uint32_t spu_interp_frsqest(uint32_t x) {
    const uint32_t e = (x >> 23) & 0xFF;
    const uint32_t out_e = e == 0 ? 255 : 190 - ((e + 1) >> 1);
    return out_e << 23 | (k_frsqest[(x >> 18) & 0x3F] & 0x7FFFFF);
}

// csflt / cuflt: x / 2^(155 - i8).
uint32_t spu_interp_csflt(uint32_t x, uint32_t i8, bool is_signed) {
    bool neg = false;
    uint64_t m = x;
    if (is_signed && (x & 0x80000000u) != 0) {
        neg = true;
        m = 0x100000000ull - x;
    }
    return to_single(neg, m, static_cast<int32_t>(i8 & 0xFF) - 155);
}

// cflts / cfltu: x * 2^(173 - i8), toward zero, saturated.
void spu_interp_cflt(SpuReg *out, const SpuReg *in, uint32_t i8, bool is_signed) {
    SpuReg r;
    for (int i = 0; i < 4; ++i) {
        const uint32_t x = in->_u32[i];
        const Operand v = single(x);
        if (v.mag == 0 || (!is_signed && v.neg)) {
            r._u32[i] = 0;
            continue;
        }
        // value = mag * 2^(q + 173 - i8): shift the 24-bit significand into an integer.
        const int32_t shift = v.q + 173 - static_cast<int32_t>(i8 & 0xFF);
        const int32_t limit = is_signed ? 31 : 32;  // bits the magnitude may use
        uint64_t mag;
        if (shift >= 0) {
            mag = shift + 24 > limit ? ~0ull : static_cast<uint64_t>(v.mag) << shift;
        } else {
            mag = -shift >= 24 ? 0 : static_cast<uint64_t>(v.mag) >> -shift;
        }
        if (is_signed) {
            if (mag > 0x7FFFFFFFull) {
                r._u32[i] = v.neg ? 0x80000000u : 0x7FFFFFFFu;
            } else {
                r._u32[i] = v.neg ? static_cast<uint32_t>(0 - mag) : static_cast<uint32_t>(mag);
            }
        } else {
            r._u32[i] = mag > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(mag);
        }
    }
    *out = r;
}
