// Scalar floating point of lifted PPU code: one inline operation per guest instruction, computing
// on host IEEE-754 doubles with fixed rules for NaNs, single-precision rounding and integer
// conversion. Results depend only on the operand images: no operation here reads or writes
// `fpscr` (the record forms copy its top nibble into CR1, nothing more), and the host floating-point
// environment stays the default one (round to nearest even, no flush-to-zero, exceptions masked).
//
// Every file that includes this is compiled like all PPU semantics code, with -ffp-contract=off and
// without fast-math: the rules are bit-exact, and a reassociated sum or an assumed-absent NaN
// changes results. Fused operations are written with fma() explicitly.
#pragma once

#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/ppu/ppu_ops_int.h"

#include <cmath>
#include <cstdint>
#include <cstring>

constexpr uint64_t PPU_FP_SIGN = 0x8000000000000000ull;
constexpr uint64_t PPU_FP_QUIET = 0x0008000000000000ull;
// The NaN that replaces every NaN arithmetic makes from non-NaN operands.
constexpr uint64_t PPU_FP_DEFAULT_NAN = 0x7ff8000000000000ull;
// The host's invalid-operation NaN; only a square root of a negative operand stores it.
constexpr uint64_t PPU_FP_HOST_NAN = 0xfff8000000000000ull;
// A NaN narrowed to single keeps sign, exponent and the upper 22 payload bits.
constexpr uint64_t PPU_FP_SINGLE_NAN_KEEP = 0xffffffffe0000000ull;

// ---- Register images ----------------------------------------------------------------------------

static inline double ppu_fp_dbl(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

static inline uint64_t ppu_fp_bits(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

static inline bool ppu_fp_is_nan(uint64_t bits) {
    return (bits & ~PPU_FP_SIGN) > 0x7ff0000000000000ull;
}

// The NaN result of an operation whose host result was a NaN: the first NaN operand in the fixed
// test order, quieted; when no operand is a NaN, the operation itself was invalid.
static inline uint64_t ppu_fp_nan2(uint64_t first, uint64_t second) {
    if (ppu_fp_is_nan(first)) return first | PPU_FP_QUIET;
    if (ppu_fp_is_nan(second)) return second | PPU_FP_QUIET;
    return PPU_FP_DEFAULT_NAN;
}

static inline uint64_t ppu_fp_nan3(uint64_t first, uint64_t second, uint64_t third) {
    if (ppu_fp_is_nan(first)) return first | PPU_FP_QUIET;
    if (ppu_fp_is_nan(second)) return second | PPU_FP_QUIET;
    if (ppu_fp_is_nan(third)) return third | PPU_FP_QUIET;
    return PPU_FP_DEFAULT_NAN;
}

// Single rounding of a non-NaN double, widened back exactly. Done by the host conversion, which
// rounds to nearest even, overflows to a signed infinity and keeps single denormals.
static inline uint64_t ppu_fp_round_single(double r) {
    return ppu_fp_bits(static_cast<double>(static_cast<float>(r)));
}

// NaNs are narrowed by bit manipulation rather than by the host conversion, so that the result does
// not depend on how the host compiler folds conversions of signalling NaNs.
static inline uint64_t ppu_fp_narrow_nan(uint64_t nan) {
    return (nan & PPU_FP_SINGLE_NAN_KEEP) | PPU_FP_QUIET;
}

static inline uint64_t ppu_fp_narrow(uint64_t bits) {
    if (__builtin_expect(ppu_fp_is_nan(bits), 0)) return ppu_fp_narrow_nan(bits);
    return ppu_fp_round_single(ppu_fp_dbl(bits));
}

// A big-endian single from guest memory as a register image: exact, except that a signalling NaN
// comes back quiet.
static inline uint64_t ppu_fp_single_to_image(uint32_t w) {
    if (__builtin_expect((w & 0x7fffffffu) > 0x7f800000u, 0)) {
        return (static_cast<uint64_t>(w & 0x80000000u) << 32) | 0x7ff0000000000000ull |
               (static_cast<uint64_t>(w & 0x007fffffu) << 29) | PPU_FP_QUIET;
    }
    float f;
    std::memcpy(&f, &w, sizeof f);
    return ppu_fp_bits(static_cast<double>(f));
}

// A register image narrowed by single rounding to the single image a store writes; a NaN keeps sign
// and upper payload bits and is stored quiet.
static inline uint32_t ppu_fp_image_to_single(uint64_t bits) {
    if (__builtin_expect(ppu_fp_is_nan(bits), 0)) {
        return static_cast<uint32_t>((bits >> 32) & 0x80000000u) | 0x7fc00000u |
               static_cast<uint32_t>((bits >> 29) & 0x007fffffu);
    }
    float f = static_cast<float>(ppu_fp_dbl(bits));
    uint32_t w;
    std::memcpy(&w, &f, sizeof w);
    return w;
}

// ---- Result rules shared by the arithmetic forms ------------------------------------------------
// Any NaN operand makes the host result a NaN, so one test of the result on the fast path decides
// whether the NaN choice has to run at all.
//
// The arithmetic forms read and write the register file as doubles: a load or store moves the image
// bit for bit (host moves never touch a NaN), and operands and results stay in the host's
// floating-point registers instead of passing through integer registers on their way to and from
// memory. The image is taken as bits only where a rule needs them (the NaN choice).

// A double that may alias the 64-bit image it is read from (the register file holds uint64_t): the
// access is a floating-point one, which a byte copy (memcpy) is not.
typedef double __attribute__((may_alias)) PpuFprDouble;

static inline double ppu_fpr_dbl(const PpuContext *ctx, uint32_t r) {
    return *reinterpret_cast<const PpuFprDouble *>(&ctx->fpr[r]);
}

static inline void ppu_fpr_set_dbl(PpuContext *ctx, uint32_t r, double d) {
    *reinterpret_cast<PpuFprDouble *>(&ctx->fpr[r]) = d;
}

// frD := r, or the NaN choice of (x, y) when r is a NaN; the single forms narrow either. Both
// outcomes are doubles, so the one store after them stays a floating-point store.
static inline void ppu_fp_put2(PpuContext *ctx, uint32_t frD, double x, double y, double r) {
    if (__builtin_expect(r != r, 0)) r = ppu_fp_dbl(ppu_fp_nan2(ppu_fp_bits(x), ppu_fp_bits(y)));
    ppu_fpr_set_dbl(ctx, frD, r);
}

static inline void ppu_fp_put2s(PpuContext *ctx, uint32_t frD, double x, double y, double r) {
    if (__builtin_expect(r != r, 0))
        r = ppu_fp_dbl(ppu_fp_narrow_nan(ppu_fp_nan2(ppu_fp_bits(x), ppu_fp_bits(y))));
    else
        r = static_cast<double>(static_cast<float>(r));
    ppu_fpr_set_dbl(ctx, frD, r);
}

// The fused forms: fma(a, c, b or -b), one rounding; the NaN choice in the order a, b, c on the
// operands as read; a non-NaN result negated for the negative forms, a NaN kept with its own sign.
// Negation flips the sign bit and nothing else, NaNs and zeros included.
template <bool NEGATE_B, bool NEGATE_RESULT, bool SINGLE>
static inline void ppu_fp_put_fused(PpuContext *ctx, uint32_t frD, double a, double c, double b) {
    double r = std::fma(a, c, NEGATE_B ? -b : b);
    if (__builtin_expect(r != r, 0)) {
        uint64_t nan = ppu_fp_nan3(ppu_fp_bits(a), ppu_fp_bits(b), ppu_fp_bits(c));
        r = ppu_fp_dbl(SINGLE ? ppu_fp_narrow_nan(nan) : nan);
    } else {
        // Rounding to nearest even is symmetric, so the sign flip may follow the narrowing.
        if constexpr (SINGLE) r = static_cast<double>(static_cast<float>(r));
        if constexpr (NEGATE_RESULT) r = -r;
    }
    ppu_fpr_set_dbl(ctx, frD, r);
}

// lfs: the loaded single as the register image of frD (see ppu_fp_single_to_image), stored as a
// double on the common path.
PPU_MEMORY_OP void ppu_fp_put_single(PpuContext *ctx, uint32_t frD, uint32_t w) {
    if (__builtin_expect((w & 0x7fffffffu) > 0x7f800000u, 0)) {
        ppu_fpr_set_dbl(ctx, frD, ppu_fp_dbl(ppu_fp_single_to_image(w)));
        return;
    }
    float f;
    std::memcpy(&f, &w, sizeof f);
    ppu_fpr_set_dbl(ctx, frD, static_cast<double>(f));
}

// stfs: the single image of frS (see ppu_fp_image_to_single), read as a double on the common path.
PPU_MEMORY_OP uint32_t ppu_fp_get_single(const PpuContext *ctx, uint32_t frS) {
    double x = ppu_fpr_dbl(ctx, frS);
    if (__builtin_expect(x != x, 0)) return ppu_fp_image_to_single(ppu_fp_bits(x));
    float f = static_cast<float>(x);
    uint32_t w;
    std::memcpy(&w, &f, sizeof w);
    return w;
}

// The single form of a result from the images x and y: the double result (default-NaN replacement
// included), then single rounding.
static inline uint64_t ppu_fp_result2s(uint64_t x, uint64_t y, double r) {
    if (__builtin_expect(r != r, 0)) return ppu_fp_narrow_nan(ppu_fp_nan2(x, y));
    return ppu_fp_round_single(r);
}

// Square root: the host instruction for operands >= 0 (-0 gives -0); no NaN choice: a NaN comes back
// quiet with its sign, anything negative gives the host's invalid-operation NaN.
static inline uint64_t ppu_fp_sqrt(uint64_t b) {
    double x = ppu_fp_dbl(b);
    if (__builtin_expect(x >= 0.0, 1)) return ppu_fp_bits(std::sqrt(x));
    if (ppu_fp_is_nan(b)) return b | PPU_FP_QUIET;
    return PPU_FP_HOST_NAN;
}

// Round to nearest, ties to even, without the host rounding mode or a library call: below 2^52 in
// magnitude, adding and removing 2^52 leaves exactly the rounded integer; larger values are integral.
static inline double ppu_fp_round_even(double x) {
    double m = std::fabs(x);
    if (m < 0x1p52) return std::copysign((m + 0x1p52) - 0x1p52, x);
    return x;
}

// Saturating conversions of an integral (or any non-NaN) double; the register image holds the
// two's-complement integer, a 32-bit one sign-extended.
static inline uint64_t ppu_fp_to_s32_image(uint64_t b, double t) {
    if (ppu_fp_is_nan(b)) return 0xffffffff80000000ull;
    int32_t v;
    if (t >= 2147483647.0) v = INT32_MAX;
    else if (t <= -2147483648.0) v = INT32_MIN;
    else v = static_cast<int32_t>(t);
    return static_cast<uint64_t>(static_cast<int64_t>(v));
}

static inline uint64_t ppu_fp_to_s64_image(uint64_t b, double t) {
    if (ppu_fp_is_nan(b)) return 0x8000000000000000ull;
    int64_t v;
    if (t >= 0x1p63) v = INT64_MAX;
    else if (t <= -0x1p63) v = INT64_MIN;
    else v = static_cast<int64_t>(t);
    return static_cast<uint64_t>(v);
}

// Record forms set CR1 with ppu_fpscr_record_cr1: FX, FEX, VX, OX (the top nibble of FPSCR).
// Arithmetic sets no FPSCR bits, so CR1 shows what the FPSCR access instructions last left there.

// Effective addresses in 64 bits; only the low 32 bits address guest memory (the load and store
// helpers truncate), update forms keep the whole sum in rA.
PPU_MEMORY_OP uint64_t ppu_fp_ea_d(const PpuContext *ctx, int32_t d, uint32_t rA) {
    return (rA != 0 ? ctx->gpr[rA] : 0) + static_cast<uint64_t>(static_cast<int64_t>(d));
}

PPU_MEMORY_OP uint64_t ppu_fp_ea_x(const PpuContext *ctx, uint32_t rA, uint32_t rB) {
    return (rA != 0 ? ctx->gpr[rA] : 0) + ctx->gpr[rB];
}

// ---- Loads --------------------------------------------------------------------------------------
// lfd and stfd move the image as a double too (a move copies every bit pattern as it is): in lifted
// code, which keeps the registers in host locals, a register accessed only as a double stays in a
// floating-point host register.

PPU_MEMORY_OP void ppu_op_lfs(PpuContext *ctx, uint32_t frD, int32_t d, uint32_t rA) {
    ppu_fp_put_single(ctx, frD, vm_read32(ppu_fp_ea_d(ctx, d, rA)));
}

PPU_MEMORY_OP void ppu_op_lfsx(PpuContext *ctx, uint32_t frD, uint32_t rA, uint32_t rB) {
    ppu_fp_put_single(ctx, frD, vm_read32(ppu_fp_ea_x(ctx, rA, rB)));
}

PPU_MEMORY_OP void ppu_op_lfsu(PpuContext *ctx, uint32_t frD, int32_t d, uint32_t rA) {
    uint64_t ea = ctx->gpr[rA] + static_cast<uint64_t>(static_cast<int64_t>(d));
    ppu_fp_put_single(ctx, frD, vm_read32(ea));
    ctx->gpr[rA] = ea;
}

PPU_MEMORY_OP void ppu_op_lfsux(PpuContext *ctx, uint32_t frD, uint32_t rA, uint32_t rB) {
    uint64_t ea = ctx->gpr[rA] + ctx->gpr[rB];
    ppu_fp_put_single(ctx, frD, vm_read32(ea));
    ctx->gpr[rA] = ea;
}

PPU_MEMORY_OP void ppu_op_lfd(PpuContext *ctx, uint32_t frD, int32_t d, uint32_t rA) {
    ppu_fpr_set_dbl(ctx, frD, ppu_fp_dbl(vm_read64(ppu_fp_ea_d(ctx, d, rA))));
}

PPU_MEMORY_OP void ppu_op_lfdx(PpuContext *ctx, uint32_t frD, uint32_t rA, uint32_t rB) {
    ppu_fpr_set_dbl(ctx, frD, ppu_fp_dbl(vm_read64(ppu_fp_ea_x(ctx, rA, rB))));
}

PPU_MEMORY_OP void ppu_op_lfdu(PpuContext *ctx, uint32_t frD, int32_t d, uint32_t rA) {
    uint64_t ea = ctx->gpr[rA] + static_cast<uint64_t>(static_cast<int64_t>(d));
    ppu_fpr_set_dbl(ctx, frD, ppu_fp_dbl(vm_read64(ea)));
    ctx->gpr[rA] = ea;
}

PPU_MEMORY_OP void ppu_op_lfdux(PpuContext *ctx, uint32_t frD, uint32_t rA, uint32_t rB) {
    uint64_t ea = ctx->gpr[rA] + ctx->gpr[rB];
    ppu_fpr_set_dbl(ctx, frD, ppu_fp_dbl(vm_read64(ea)));
    ctx->gpr[rA] = ea;
}

// ---- Stores -------------------------------------------------------------------------------------

PPU_MEMORY_OP void ppu_op_stfs(PpuContext *ctx, uint32_t frS, int32_t d, uint32_t rA) {
    vm_write32(ppu_fp_ea_d(ctx, d, rA), ppu_fp_get_single(ctx, frS));
}

PPU_MEMORY_OP void ppu_op_stfsx(PpuContext *ctx, uint32_t frS, uint32_t rA, uint32_t rB) {
    vm_write32(ppu_fp_ea_x(ctx, rA, rB), ppu_fp_get_single(ctx, frS));
}

PPU_MEMORY_OP void ppu_op_stfsu(PpuContext *ctx, uint32_t frS, int32_t d, uint32_t rA) {
    uint64_t ea = ctx->gpr[rA] + static_cast<uint64_t>(static_cast<int64_t>(d));
    vm_write32(ea, ppu_fp_get_single(ctx, frS));
    ctx->gpr[rA] = ea;
}

PPU_MEMORY_OP void ppu_op_stfsux(PpuContext *ctx, uint32_t frS, uint32_t rA, uint32_t rB) {
    uint64_t ea = ctx->gpr[rA] + ctx->gpr[rB];
    vm_write32(ea, ppu_fp_get_single(ctx, frS));
    ctx->gpr[rA] = ea;
}

PPU_MEMORY_OP void ppu_op_stfd(PpuContext *ctx, uint32_t frS, int32_t d, uint32_t rA) {
    vm_write64(ppu_fp_ea_d(ctx, d, rA), ppu_fp_bits(ppu_fpr_dbl(ctx, frS)));
}

PPU_MEMORY_OP void ppu_op_stfdx(PpuContext *ctx, uint32_t frS, uint32_t rA, uint32_t rB) {
    vm_write64(ppu_fp_ea_x(ctx, rA, rB), ppu_fp_bits(ppu_fpr_dbl(ctx, frS)));
}

PPU_MEMORY_OP void ppu_op_stfdu(PpuContext *ctx, uint32_t frS, int32_t d, uint32_t rA) {
    uint64_t ea = ctx->gpr[rA] + static_cast<uint64_t>(static_cast<int64_t>(d));
    vm_write64(ea, ppu_fp_bits(ppu_fpr_dbl(ctx, frS)));
    ctx->gpr[rA] = ea;
}

PPU_MEMORY_OP void ppu_op_stfdux(PpuContext *ctx, uint32_t frS, uint32_t rA, uint32_t rB) {
    uint64_t ea = ctx->gpr[rA] + ctx->gpr[rB];
    vm_write64(ea, ppu_fp_bits(ppu_fpr_dbl(ctx, frS)));
    ctx->gpr[rA] = ea;
}

PPU_MEMORY_OP void ppu_op_stfiwx(PpuContext *ctx, uint32_t frS, uint32_t rA, uint32_t rB) {
    vm_write32(ppu_fp_ea_x(ctx, rA, rB), static_cast<uint32_t>(ctx->fpr[frS]));
}

// ---- Moves: bit operations on the image, NaNs included and never quieted -------------------------

static inline void ppu_op_fmr(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    ctx->fpr[frD] = ctx->fpr[frB];
}

static inline void ppu_op_fneg(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    ctx->fpr[frD] = ctx->fpr[frB] ^ PPU_FP_SIGN;
}

static inline void ppu_op_fabs(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    ctx->fpr[frD] = ctx->fpr[frB] & ~PPU_FP_SIGN;
}

static inline void ppu_op_fnabs(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    ctx->fpr[frD] = ctx->fpr[frB] | PPU_FP_SIGN;
}

// ---- Arithmetic ---------------------------------------------------------------------------------
// All forms read both operands before writing frD, which may name a source.

static inline void ppu_op_fadd(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frB) {
    double a = ppu_fpr_dbl(ctx, frA), b = ppu_fpr_dbl(ctx, frB);
    ppu_fp_put2(ctx, frD, a, b, a + b);
}

static inline void ppu_op_fsub(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frB) {
    double a = ppu_fpr_dbl(ctx, frA), b = ppu_fpr_dbl(ctx, frB);
    ppu_fp_put2(ctx, frD, a, b, a - b);
}

static inline void ppu_op_fmul(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frC) {
    double a = ppu_fpr_dbl(ctx, frA), c = ppu_fpr_dbl(ctx, frC);
    ppu_fp_put2(ctx, frD, a, c, a * c);
}

static inline void ppu_op_fdiv(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frB) {
    double a = ppu_fpr_dbl(ctx, frA), b = ppu_fpr_dbl(ctx, frB);
    ppu_fp_put2(ctx, frD, a, b, a / b);
}

static inline void ppu_op_fadds(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frB) {
    double a = ppu_fpr_dbl(ctx, frA), b = ppu_fpr_dbl(ctx, frB);
    ppu_fp_put2s(ctx, frD, a, b, a + b);
}

static inline void ppu_op_fsubs(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frB) {
    double a = ppu_fpr_dbl(ctx, frA), b = ppu_fpr_dbl(ctx, frB);
    ppu_fp_put2s(ctx, frD, a, b, a - b);
}

static inline void ppu_op_fmuls(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frC) {
    double a = ppu_fpr_dbl(ctx, frA), c = ppu_fpr_dbl(ctx, frC);
    ppu_fp_put2s(ctx, frD, a, c, a * c);
}

static inline void ppu_op_fdivs(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frB) {
    double a = ppu_fpr_dbl(ctx, frA), b = ppu_fpr_dbl(ctx, frB);
    ppu_fp_put2s(ctx, frD, a, b, a / b);
}

static inline void ppu_op_fsqrt(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    ctx->fpr[frD] = ppu_fp_sqrt(ctx->fpr[frB]);
}

static inline void ppu_op_fsqrts(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    ctx->fpr[frD] = ppu_fp_narrow(ppu_fp_sqrt(ctx->fpr[frB]));
}

// Fused forms, assembler order frD, frA, frC, frB.
static inline void ppu_op_fmadd(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frC, uint32_t frB) {
    ppu_fp_put_fused<false, false, false>(ctx, frD, ppu_fpr_dbl(ctx, frA), ppu_fpr_dbl(ctx, frC), ppu_fpr_dbl(ctx, frB));
}

static inline void ppu_op_fmsub(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frC, uint32_t frB) {
    ppu_fp_put_fused<true, false, false>(ctx, frD, ppu_fpr_dbl(ctx, frA), ppu_fpr_dbl(ctx, frC), ppu_fpr_dbl(ctx, frB));
}

static inline void ppu_op_fnmadd(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frC, uint32_t frB) {
    ppu_fp_put_fused<false, true, false>(ctx, frD, ppu_fpr_dbl(ctx, frA), ppu_fpr_dbl(ctx, frC), ppu_fpr_dbl(ctx, frB));
}

static inline void ppu_op_fnmsub(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frC, uint32_t frB) {
    ppu_fp_put_fused<true, true, false>(ctx, frD, ppu_fpr_dbl(ctx, frA), ppu_fpr_dbl(ctx, frC), ppu_fpr_dbl(ctx, frB));
}

static inline void ppu_op_fmadds(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frC, uint32_t frB) {
    ppu_fp_put_fused<false, false, true>(ctx, frD, ppu_fpr_dbl(ctx, frA), ppu_fpr_dbl(ctx, frC), ppu_fpr_dbl(ctx, frB));
}

static inline void ppu_op_fmsubs(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frC, uint32_t frB) {
    ppu_fp_put_fused<true, false, true>(ctx, frD, ppu_fpr_dbl(ctx, frA), ppu_fpr_dbl(ctx, frC), ppu_fpr_dbl(ctx, frB));
}

static inline void ppu_op_fnmadds(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frC, uint32_t frB) {
    ppu_fp_put_fused<false, true, true>(ctx, frD, ppu_fpr_dbl(ctx, frA), ppu_fpr_dbl(ctx, frC), ppu_fpr_dbl(ctx, frB));
}

static inline void ppu_op_fnmsubs(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frC, uint32_t frB) {
    ppu_fp_put_fused<true, true, true>(ctx, frD, ppu_fpr_dbl(ctx, frA), ppu_fpr_dbl(ctx, frC), ppu_fpr_dbl(ctx, frB));
}

// ---- Runs of arithmetic -------------------------------------------------------------------------
// Lifted code runs a sequence of consecutive arithmetic instructions (the forms below: add,
// subtract, multiply, divide and the fused forms, double and single, none with Rc) on the host's
// results alone, and tests the registers the sequence wrote once, at its end, instead of testing
// each result for the NaN choice. That is exact. A NaN operand makes every one of these results a
// NaN, and a result that is not a NaN is the host's IEEE result, which is what the instruction
// computes. So when no register the sequence wrote holds a NaN at its end, every result that still
// counts came from non-NaN operands: a NaN that a later instruction of the sequence overwrote
// reached only results that are NaNs too, and those were overwritten as well. Otherwise lifted code
// puts back the values the sequence overwrote and runs it again instruction by instruction, with
// the NaN choice. In a loop of loads and arithmetic the per-result tests were a branch each, and
// the branches, more than the arithmetic, bounded its speed.
template <bool SINGLE>
static inline double ppu_fp_run_round(double r) {
    return SINGLE ? static_cast<double>(static_cast<float>(r)) : r;
}

#define PPU_FP_RUN_2(name, single, expr)                                                                   \
    static inline void ppu_fp_run_##name(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frB) {      \
        double a = ppu_fpr_dbl(ctx, frA), b = ppu_fpr_dbl(ctx, frB);                                     \
        ppu_fpr_set_dbl(ctx, frD, ppu_fp_run_round<single>(expr));                                       \
    }
// The multiplies name their second operand frC; it sits in the same place.
PPU_FP_RUN_2(fadd, false, a + b)
PPU_FP_RUN_2(fsub, false, a - b)
PPU_FP_RUN_2(fmul, false, a * b)
PPU_FP_RUN_2(fdiv, false, a / b)
PPU_FP_RUN_2(fadds, true, a + b)
PPU_FP_RUN_2(fsubs, true, a - b)
PPU_FP_RUN_2(fmuls, true, a * b)
PPU_FP_RUN_2(fdivs, true, a / b)
#undef PPU_FP_RUN_2

// Fused forms, in the order of ppu_fp_put_fused: one rounding (then the single one), then the sign.
#define PPU_FP_RUN_FUSED(name, single, sign, b_sign)                                                          \
    static inline void ppu_fp_run_##name(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frC,          \
                                         uint32_t frB) {                                                      \
        double r = ppu_fp_run_round<single>(                                                                  \
            std::fma(ppu_fpr_dbl(ctx, frA), ppu_fpr_dbl(ctx, frC), b_sign ppu_fpr_dbl(ctx, frB)));            \
        ppu_fpr_set_dbl(ctx, frD, sign r);                                                                    \
    }
PPU_FP_RUN_FUSED(fmadd, false, +, +)
PPU_FP_RUN_FUSED(fmsub, false, +, -)
PPU_FP_RUN_FUSED(fnmadd, false, -, +)
PPU_FP_RUN_FUSED(fnmsub, false, -, -)
PPU_FP_RUN_FUSED(fmadds, true, +, +)
PPU_FP_RUN_FUSED(fmsubs, true, +, -)
PPU_FP_RUN_FUSED(fnmadds, true, -, +)
PPU_FP_RUN_FUSED(fnmsubs, true, -, -)
#undef PPU_FP_RUN_FUSED

// The test at the end of a run: either register of the pair holds a NaN (a register may be named
// twice). Terms are joined with |, so that the compiler can test several pairs with one branch.
static inline bool ppu_fp_run_nan(const PpuContext *ctx, uint32_t x, uint32_t y) {
    return __builtin_isunordered(ppu_fpr_dbl(ctx, x), ppu_fpr_dbl(ctx, y));
}

// Estimates are computed exactly, as the vector estimates are: fres is the single form of a division
// of 1.0 (so rounded twice, like fdivs), frsqrte a double square root followed by a double division.
// An operand NaN comes back quiet; the invalid root of a negative operand is the default NaN.
static inline void ppu_op_fres(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    uint64_t b = ctx->fpr[frB];
    ctx->fpr[frD] = ppu_fp_result2s(b, b, 1.0 / ppu_fp_dbl(b));
}

static inline void ppu_op_frsqrte(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    uint64_t b = ctx->fpr[frB];
    double x = ppu_fp_dbl(b);
    if (__builtin_expect(x >= 0.0, 1)) ctx->fpr[frD] = ppu_fp_bits(1.0 / std::sqrt(x));
    else if (ppu_fp_is_nan(b)) ctx->fpr[frD] = b | PPU_FP_QUIET;
    else ctx->fpr[frD] = PPU_FP_DEFAULT_NAN;
}

// frA >= 0 (-0 included) selects frC, anything else (NaN included) frB; images are copied unchanged.
static inline void ppu_op_fsel(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frC, uint32_t frB) {
    ctx->fpr[frD] = ppu_fp_dbl(ctx->fpr[frA]) >= 0.0 ? ctx->fpr[frC] : ctx->fpr[frB];
}

static inline void ppu_op_frsp(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    ctx->fpr[frD] = ppu_fp_narrow(ctx->fpr[frB]);
}

// ---- Conversions --------------------------------------------------------------------------------
// fctiw and fctid round to nearest even whatever FPSCR[RN] holds: the rounding mode has no effect.

static inline void ppu_op_fctiw(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    uint64_t b = ctx->fpr[frB];
    ctx->fpr[frD] = ppu_fp_to_s32_image(b, ppu_fp_round_even(ppu_fp_dbl(b)));
}

// Truncation toward zero is what the host conversion does, so the saturation tests on the operand
// itself give the same result as the tests on trunc(frB).
static inline void ppu_op_fctiwz(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    uint64_t b = ctx->fpr[frB];
    ctx->fpr[frD] = ppu_fp_to_s32_image(b, ppu_fp_dbl(b));
}

static inline void ppu_op_fctid(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    uint64_t b = ctx->fpr[frB];
    ctx->fpr[frD] = ppu_fp_to_s64_image(b, ppu_fp_round_even(ppu_fp_dbl(b)));
}

static inline void ppu_op_fctidz(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    uint64_t b = ctx->fpr[frB];
    ctx->fpr[frD] = ppu_fp_to_s64_image(b, ppu_fp_dbl(b));
}

static inline void ppu_op_fcfid(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    ctx->fpr[frD] = ppu_fp_bits(static_cast<double>(static_cast<int64_t>(ctx->fpr[frB])));
}

// ---- Compares -----------------------------------------------------------------------------------
// Ordered and unordered compares alike: LT, GT, EQ or the unordered bit in the SO position; XER[SO]
// is not copied and FPSCR[FPCC] is not written.

static inline uint32_t ppu_fp_compare(uint64_t a, uint64_t b) {
    if (ppu_fp_is_nan(a) || ppu_fp_is_nan(b)) return 1u;
    double x = ppu_fp_dbl(a), y = ppu_fp_dbl(b);
    return x < y ? 8u : x > y ? 4u : 2u;
}

static inline void ppu_op_fcmpu(PpuContext *ctx, uint32_t crfD, uint32_t frA, uint32_t frB) {
    ppu_cr_set_field(ctx, crfD, ppu_fp_compare(ctx->fpr[frA], ctx->fpr[frB]));
}

static inline void ppu_op_fcmpo(PpuContext *ctx, uint32_t crfD, uint32_t frA, uint32_t frB) {
    ppu_cr_set_field(ctx, crfD, ppu_fp_compare(ctx->fpr[frA], ctx->fpr[frB]));
}

// ---- Record forms: the operation, then CR1 from FPSCR -------------------------------------------

static inline void ppu_op_fmr_rc(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    ppu_op_fmr(ctx, frD, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fneg_rc(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    ppu_op_fneg(ctx, frD, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fabs_rc(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    ppu_op_fabs(ctx, frD, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fnabs_rc(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    ppu_op_fnabs(ctx, frD, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fadd_rc(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frB) {
    ppu_op_fadd(ctx, frD, frA, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fsub_rc(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frB) {
    ppu_op_fsub(ctx, frD, frA, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fmul_rc(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frC) {
    ppu_op_fmul(ctx, frD, frA, frC);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fdiv_rc(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frB) {
    ppu_op_fdiv(ctx, frD, frA, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fadds_rc(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frB) {
    ppu_op_fadds(ctx, frD, frA, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fsubs_rc(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frB) {
    ppu_op_fsubs(ctx, frD, frA, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fmuls_rc(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frC) {
    ppu_op_fmuls(ctx, frD, frA, frC);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fdivs_rc(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frB) {
    ppu_op_fdivs(ctx, frD, frA, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fsqrt_rc(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    ppu_op_fsqrt(ctx, frD, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fsqrts_rc(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    ppu_op_fsqrts(ctx, frD, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fmadd_rc(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frC, uint32_t frB) {
    ppu_op_fmadd(ctx, frD, frA, frC, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fmsub_rc(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frC, uint32_t frB) {
    ppu_op_fmsub(ctx, frD, frA, frC, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fnmadd_rc(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frC, uint32_t frB) {
    ppu_op_fnmadd(ctx, frD, frA, frC, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fnmsub_rc(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frC, uint32_t frB) {
    ppu_op_fnmsub(ctx, frD, frA, frC, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fmadds_rc(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frC, uint32_t frB) {
    ppu_op_fmadds(ctx, frD, frA, frC, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fmsubs_rc(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frC, uint32_t frB) {
    ppu_op_fmsubs(ctx, frD, frA, frC, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fnmadds_rc(PpuContext *ctx,
                                     uint32_t frD, uint32_t frA, uint32_t frC, uint32_t frB) {
    ppu_op_fnmadds(ctx, frD, frA, frC, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fnmsubs_rc(PpuContext *ctx,
                                     uint32_t frD, uint32_t frA, uint32_t frC, uint32_t frB) {
    ppu_op_fnmsubs(ctx, frD, frA, frC, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fres_rc(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    ppu_op_fres(ctx, frD, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_frsqrte_rc(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    ppu_op_frsqrte(ctx, frD, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fsel_rc(PpuContext *ctx, uint32_t frD, uint32_t frA, uint32_t frC, uint32_t frB) {
    ppu_op_fsel(ctx, frD, frA, frC, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_frsp_rc(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    ppu_op_frsp(ctx, frD, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fctiw_rc(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    ppu_op_fctiw(ctx, frD, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fctiwz_rc(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    ppu_op_fctiwz(ctx, frD, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fctid_rc(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    ppu_op_fctid(ctx, frD, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fctidz_rc(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    ppu_op_fctidz(ctx, frD, frB);
    ppu_fpscr_record_cr1(ctx);
}

static inline void ppu_op_fcfid_rc(PpuContext *ctx, uint32_t frD, uint32_t frB) {
    ppu_op_fcfid(ctx, frD, frB);
    ppu_fpscr_record_cr1(ctx);
}
