// VMX lane helpers. Float lanes are computed one at a time with scalar host single-precision
// arithmetic (round to nearest even, no hardware flush); only vrefp and vrsqrtefp divide all four
// lanes with one host vector division, which gives the same bits as four scalar ones. The NaN and
// flush rules are applied around the host operation in software, because the host's own NaN
// (negative, payload-free) and its lack of a denormal flush both differ from the guest's.
#include "runtime/ppu/ppu_vmx_helpers.h"

#include "runtime/ppu/ppu_context.h"

#include <xmmintrin.h>

#include <bit>
#include <cmath>

namespace {

struct Lanes {
    uint32_t w[4];
};

[[gnu::always_inline]] inline Lanes lanes_load(const uint8_t *v) {
    Lanes x;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) x.w[i] = ppu_vmx_get_w(v, i);
    return x;
}

[[gnu::always_inline]] inline void lanes_store(uint8_t *v, const Lanes &x) {
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) ppu_vmx_set_w(v, i, x.w[i]);
}

[[gnu::always_inline]] inline bool lane_is_nan(uint32_t b) { return (b & 0x7fffffffu) > PPU_VMX_F_EXP; }

// The flush keeps only the sign of a lane whose exponent field is zero (a denormal or a zero).
// `keep` is that mask while NJ is set and all ones otherwise, so the flush costs one select and the
// lane code has no branches.
[[gnu::always_inline]] inline uint32_t flush_keep(uint32_t vscr) {
    return (vscr & PPU_VSCR_NJ) != 0 ? PPU_VMX_F_SIGN : 0xffffffffu;
}
[[gnu::always_inline]] inline uint32_t lane_flush(uint32_t b, uint32_t keep) {
    return (b & PPU_VMX_F_EXP) == 0 ? (b & keep) : b;
}

// Sign and payload kept, quiet bit set (the exponent bits are already all ones).
[[gnu::always_inline]] inline uint32_t lane_quiet(uint32_t b) { return b | PPU_VMX_F_DEFAULT_NAN; }

[[gnu::always_inline]] inline float lane_f(uint32_t b) { return std::bit_cast<float>(b); }

// A host result with the host's NaN replaced by the guest default NaN.
[[gnu::always_inline]] inline uint32_t lane_result(float r) {
    uint32_t b = std::bit_cast<uint32_t>(r);
    return lane_is_nan(b) ? PPU_VMX_F_DEFAULT_NAN : b;
}

// The host operation runs on every lane, NaN operands included (exceptions are masked); the
// operand NaN rules then override its result, vA before vB.
[[gnu::always_inline]] inline uint32_t lane_nan_rule(uint32_t r, uint32_t x, uint32_t y) {
    r = lane_is_nan(y) ? lane_quiet(y) : r;
    return lane_is_nan(x) ? lane_quiet(x) : r;
}

enum class Arith { add, sub };

[[gnu::always_inline]] inline uint32_t lane_arith(uint32_t x, uint32_t y, uint32_t keep, Arith op) {
    x = lane_flush(x, keep);
    y = lane_flush(y, keep);
    uint32_t r = lane_result(op == Arith::add ? lane_f(x) + lane_f(y) : lane_f(x) - lane_f(y));
    return lane_flush(lane_nan_rule(r, x, y), keep);
}

enum class Pick { min, max };

// Compared unflushed, so a denormal still wins against a zero before the result is flushed. Two
// zeros: the minimum is -0 when either is -0 (x OR y), the maximum +0 when either is +0 (x AND y).
[[gnu::always_inline]] inline uint32_t lane_pick(uint32_t x, uint32_t y, uint32_t keep, Pick op) {
    uint32_t r;
    if (op == Pick::min) r = lane_f(x) < lane_f(y) ? x : y;
    else r = lane_f(x) > lane_f(y) ? x : y;
    if (((x | y) & 0x7fffffffu) == 0) r = op == Pick::min ? (x | y) : (x & y);
    return lane_flush(lane_nan_rule(r, x, y), keep);
}

enum class Fused { madd, nmsub };

// No payload or sign of any NaN survives: every NaN result, operand NaNs included, is the default.
[[gnu::always_inline]] inline void lanes_fused(uint8_t *vd, const uint8_t *va, const uint8_t *vb,
                                               const uint8_t *vc, uint32_t vscr, Fused op) {
    uint32_t keep = flush_keep(vscr);
    Lanes a = lanes_load(va), b = lanes_load(vb), c = lanes_load(vc), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) {
        uint32_t x = lane_flush(a.w[i], keep), y = lane_flush(b.w[i], keep), z = lane_flush(c.w[i], keep);
        if (op == Fused::nmsub) y ^= PPU_VMX_F_SIGN;
        uint32_t t = std::bit_cast<uint32_t>(std::fmaf(lane_f(x), lane_f(z), lane_f(y)));
        if (op == Fused::nmsub) t ^= PPU_VMX_F_SIGN;
        r.w[i] = lane_flush(lane_is_nan(t) ? PPU_VMX_F_DEFAULT_NAN : t, keep);
    }
    lanes_store(vd, r);
}

enum class Estimate { recip, rsqrt };

[[gnu::always_inline]] inline void lanes_estimate(uint8_t *vd, const uint8_t *vb, uint32_t vscr,
                                                  Estimate op) {
    uint32_t keep = flush_keep(vscr);
    Lanes b = lanes_load(vb), in, q;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) in.w[i] = lane_flush(b.w[i], keep);
    // One vector division for the four lanes; NaN lanes are replaced afterwards, so what the host
    // computes for them does not matter.
    __m128 x = _mm_setr_ps(lane_f(in.w[0]), lane_f(in.w[1]), lane_f(in.w[2]), lane_f(in.w[3]));
    __m128 d = op == Estimate::recip ? x : _mm_sqrt_ps(x);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(q.w), _mm_castps_si128(_mm_div_ps(_mm_set1_ps(1.0f), d)));
    Lanes r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) {
        uint32_t v = in.w[i];
        uint32_t t = lane_is_nan(q.w[i]) ? PPU_VMX_F_DEFAULT_NAN : q.w[i];
        r.w[i] = lane_flush(lane_is_nan(v) ? lane_quiet(v) : t, keep);
    }
    lanes_store(vd, r);
}

enum class Round { nearest, zero, up, down };

[[gnu::always_inline]] inline void lanes_round(uint8_t *vd, const uint8_t *vb, uint32_t vscr, Round op) {
    uint32_t keep = flush_keep(vscr);
    Lanes b = lanes_load(vb), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) {
        uint32_t x = lane_flush(b.w[i], keep);
        float f = lane_f(x);
        // The environment is always round-to-nearest-even (nothing that runs guest code changes
        // it), so nearbyint is the ties-to-even rounding.
        float v = op == Round::nearest ? std::nearbyint(f)
                  : op == Round::zero  ? std::trunc(f)
                  : op == Round::up    ? std::ceil(f)
                                       : std::floor(f);
        r.w[i] = lane_flush(lane_is_nan(x) ? lane_quiet(x) : lane_result(v), keep);
    }
    lanes_store(vd, r);
}

enum class Transcend { exp2, log2 };

[[gnu::always_inline]] inline void lanes_transcend(uint8_t *vd, const uint8_t *vb, uint32_t vscr, Transcend op) {
    uint32_t keep = flush_keep(vscr);
    Lanes b = lanes_load(vb), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) {
        uint32_t x = lane_flush(b.w[i], keep);
        uint32_t t;
        if (lane_is_nan(x)) {
            t = lane_quiet(x);
        } else {
            double d = lane_f(x);
            t = lane_result(static_cast<float>(op == Transcend::exp2 ? std::exp2(d) : std::log2(d)));
        }
        r.w[i] = lane_flush(t, keep);
    }
    lanes_store(vd, r);
}

// 2^e for |e| < 32, formed in double from its bit pattern (exact, no library call).
[[gnu::always_inline]] inline double scale_double(int e) {
    return std::bit_cast<double>(static_cast<uint64_t>(1023 + e) << 52);
}

}  // namespace

void ppu_vmaddfp(uint8_t *vd, const uint8_t *va, const uint8_t *vb, const uint8_t *vc, uint32_t vscr) {
    lanes_fused(vd, va, vb, vc, vscr, Fused::madd);
}

void ppu_vnmsubfp(uint8_t *vd, const uint8_t *va, const uint8_t *vb, const uint8_t *vc, uint32_t vscr) {
    lanes_fused(vd, va, vb, vc, vscr, Fused::nmsub);
}

void ppu_vaddfp(uint8_t *vd, const uint8_t *va, const uint8_t *vb, uint32_t vscr) {
    uint32_t keep = flush_keep(vscr);
    Lanes a = lanes_load(va), b = lanes_load(vb), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) r.w[i] = lane_arith(a.w[i], b.w[i], keep, Arith::add);
    lanes_store(vd, r);
}

void ppu_vsubfp(uint8_t *vd, const uint8_t *va, const uint8_t *vb, uint32_t vscr) {
    uint32_t keep = flush_keep(vscr);
    Lanes a = lanes_load(va), b = lanes_load(vb), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) r.w[i] = lane_arith(a.w[i], b.w[i], keep, Arith::sub);
    lanes_store(vd, r);
}

void ppu_vminfp(uint8_t *vd, const uint8_t *va, const uint8_t *vb, uint32_t vscr) {
    uint32_t keep = flush_keep(vscr);
    Lanes a = lanes_load(va), b = lanes_load(vb), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) r.w[i] = lane_pick(a.w[i], b.w[i], keep, Pick::min);
    lanes_store(vd, r);
}

void ppu_vmaxfp(uint8_t *vd, const uint8_t *va, const uint8_t *vb, uint32_t vscr) {
    uint32_t keep = flush_keep(vscr);
    Lanes a = lanes_load(va), b = lanes_load(vb), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) r.w[i] = lane_pick(a.w[i], b.w[i], keep, Pick::max);
    lanes_store(vd, r);
}

void ppu_vrefp(uint8_t *vd, const uint8_t *vb, uint32_t vscr) {
    lanes_estimate(vd, vb, vscr, Estimate::recip);
}

void ppu_vrsqrtefp(uint8_t *vd, const uint8_t *vb, uint32_t vscr) {
    lanes_estimate(vd, vb, vscr, Estimate::rsqrt);
}

void ppu_vctsxs(uint8_t *vd, const uint8_t *vb, uint32_t *vscr) {
    ppu_vmx_vctsxs_scaled(vd, vb, 0, vscr);
}

void ppu_vcfsx(uint8_t *vd, const uint8_t *vb) {
    ppu_vmx_vcfsx_scaled(vd, vb, 0);
}

void ppu_vcmpeqfp(uint8_t *vd, const uint8_t *va, const uint8_t *vb) {
    Lanes a = lanes_load(va), b = lanes_load(vb), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) r.w[i] = lane_f(a.w[i]) == lane_f(b.w[i]) ? 0xffffffffu : 0u;
    lanes_store(vd, r);
}

void ppu_vcmpgtfp(uint8_t *vd, const uint8_t *va, const uint8_t *vb) {
    Lanes a = lanes_load(va), b = lanes_load(vb), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) r.w[i] = lane_f(a.w[i]) > lane_f(b.w[i]) ? 0xffffffffu : 0u;
    lanes_store(vd, r);
}

uint32_t ppu_vcmpgtfp_rc(uint8_t *vd, const uint8_t *va, const uint8_t *vb) {
    Lanes a = lanes_load(va), b = lanes_load(vb), r;
    unsigned true_lanes = 0;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) {
        bool gt = lane_f(a.w[i]) > lane_f(b.w[i]);
        r.w[i] = gt ? 0xffffffffu : 0u;
        true_lanes += gt ? 1 : 0;
    }
    lanes_store(vd, r);
    return true_lanes == 4 ? 0x8u : true_lanes == 0 ? 0x2u : 0x0u;
}

void ppu_vcmpequw(uint8_t *vd, const uint8_t *va, const uint8_t *vb) {
    Lanes a = lanes_load(va), b = lanes_load(vb), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) r.w[i] = a.w[i] == b.w[i] ? 0xffffffffu : 0u;
    lanes_store(vd, r);
}

void ppu_vslw(uint8_t *vd, const uint8_t *va, const uint8_t *vb) {
    Lanes a = lanes_load(va), b = lanes_load(vb), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) r.w[i] = a.w[i] << (b.w[i] & 31);
    lanes_store(vd, r);
}

// No flush: a denormal truncates to 0 anyway. A NaN lane converts to 0 without SAT. Only values
// inside the range reach the host conversion, which is undefined outside it.
void ppu_vmx_vctsxs_scaled(uint8_t *vd, const uint8_t *vb, uint32_t uimm, uint32_t *vscr) {
    float s = static_cast<float>(scale_double(static_cast<int>(uimm & 31)));
    Lanes b = lanes_load(vb), r;
    bool sat = false;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) {
        float v = lane_f(b.w[i]) * s;
        bool lo = v < -2147483648.0f, hi = v >= 2147483648.0f;
        float inside = v >= -2147483648.0f && v < 2147483648.0f ? v : 0.0f;
        uint32_t t = static_cast<uint32_t>(static_cast<int32_t>(inside));
        r.w[i] = hi ? 0x7fffffffu : lo ? 0x80000000u : t;
        sat = sat || lo || hi;
    }
    lanes_store(vd, r);
    if (sat) *vscr |= PPU_VSCR_SAT;
}

// Truncation first, then saturation: a value in (-1, 0) becomes 0 without SAT.
void ppu_vmx_vctuxs_scaled(uint8_t *vd, const uint8_t *vb, uint32_t uimm, uint32_t *vscr) {
    float s = static_cast<float>(scale_double(static_cast<int>(uimm & 31)));
    Lanes b = lanes_load(vb), r;
    bool sat = false;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) {
        float v = lane_f(b.w[i]) * s;
        bool lo = v <= -1.0f, hi = v >= 4294967296.0f;
        float inside = v > -1.0f && v < 4294967296.0f ? v : 0.0f;
        uint32_t t = static_cast<uint32_t>(inside);
        r.w[i] = hi ? 0xffffffffu : t;
        sat = sat || lo || hi;
    }
    lanes_store(vd, r);
    if (sat) *vscr |= PPU_VSCR_SAT;
}

// Nearest single first, then the exact power-of-two scale in double, then back to single; the
// results are never denormal, so there is nothing to flush.
void ppu_vmx_vcfsx_scaled(uint8_t *vd, const uint8_t *vb, uint32_t uimm) {
    double s = scale_double(-static_cast<int>(uimm & 31));
    Lanes b = lanes_load(vb), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) {
        float f = static_cast<float>(static_cast<int32_t>(b.w[i]));
        r.w[i] = std::bit_cast<uint32_t>(static_cast<float>(static_cast<double>(f) * s));
    }
    lanes_store(vd, r);
}

void ppu_vmx_vcfux_scaled(uint8_t *vd, const uint8_t *vb, uint32_t uimm) {
    double s = scale_double(-static_cast<int>(uimm & 31));
    Lanes b = lanes_load(vb), r;
    PPU_VMX_UNROLL
    for (unsigned i = 0; i < 4; i++) {
        float f = static_cast<float>(b.w[i]);
        r.w[i] = std::bit_cast<uint32_t>(static_cast<float>(static_cast<double>(f) * s));
    }
    lanes_store(vd, r);
}

void ppu_vmx_vrfin(uint8_t *vd, const uint8_t *vb, uint32_t vscr) { lanes_round(vd, vb, vscr, Round::nearest); }
void ppu_vmx_vrfiz(uint8_t *vd, const uint8_t *vb, uint32_t vscr) { lanes_round(vd, vb, vscr, Round::zero); }
void ppu_vmx_vrfip(uint8_t *vd, const uint8_t *vb, uint32_t vscr) { lanes_round(vd, vb, vscr, Round::up); }
void ppu_vmx_vrfim(uint8_t *vd, const uint8_t *vb, uint32_t vscr) { lanes_round(vd, vb, vscr, Round::down); }

void ppu_vmx_vexptefp(uint8_t *vd, const uint8_t *vb, uint32_t vscr) {
    lanes_transcend(vd, vb, vscr, Transcend::exp2);
}

void ppu_vmx_vlogefp(uint8_t *vd, const uint8_t *vb, uint32_t vscr) {
    lanes_transcend(vd, vb, vscr, Transcend::log2);
}
