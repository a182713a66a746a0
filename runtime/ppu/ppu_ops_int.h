// Fixed-point semantics of lifted PPU code: integer arithmetic and logic, rotates and shifts, the
// condition register and XER, every scalar load and store, load-reserve/store-conditional, the time
// base, barriers and cache hints, and FPSCR access.
//
// One ppu_op_<mnemonic> per base instruction (record forms end in _rc, overflow forms keep their
// 'o'), taking the context and then the instruction's fields in assembler order. Register fields
// are register numbers (0..31); signed immediates and displacements may be passed either already
// sign-extended or as the raw 16-bit field (both are reduced to the field's width first); unsigned
// immediates are the zero-extended field. Displacements of DS-form instructions (ld, ldu, lwa, std,
// stdu) are the byte displacement (the field times 4). SPR and TBR operands are the SPR number as the
// assembler writes it (8 for LR), not the split encoded field.
//
// Arithmetic that can wrap is done unsigned, shift counts are range-checked and divisions test their
// two undefined cases first: no operand value can reach undefined behaviour. Effective addresses are 64-bit sums; only their low 32 bits address guest
// memory (the helpers of vm.h truncate), and update forms write back the whole sum.
//
// Threads: every operation touches only its own context and guest memory; any thread may run them on
// the context it owns.
#pragma once

#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include <atomic>
#include <cstdint>

// Loads and stores are always inlined into lifted code: their fast paths are a few instructions,
// and in the very large functions of lifted code the compiler's size limits would otherwise leave
// some of them as calls of out-of-line copies.
#define PPU_MEMORY_OP [[gnu::always_inline]] static inline

// ---- Out-of-line helpers ---------------------------------------------------------------------------

// Arithmetic shift right word with carry, as generated code calls it: value is the low word of rS,
// count is (rB AND 0x3F) (any larger count acts like one above 31). Writes only CA in *xer.
int64_t ppu_sraw(uint32_t *xer, int32_t value, uint32_t count);

// Guest time base at PPU_TIMEBASE_HZ: ticks since the first call in the process (which returns 0).
// One clock read and integer arithmetic, no lock; any thread.
uint64_t ppu_get_timebase();
constexpr uint64_t PPU_TIMEBASE_HZ = 79800000u;

// Ticks of PPU_TIMEBASE_HZ in `elapsed` ticks of a counter running at `freq` per second. Split at
// whole seconds so no intermediate product overflows, for any elapsed value and any freq below
// 2.3e11 (the remainder times 79.8 MHz stays below 2^64).
inline uint64_t ppu_timebase_ticks(uint64_t elapsed, uint64_t freq) {
    return (elapsed % freq) * PPU_TIMEBASE_HZ / freq + (elapsed / freq) * PPU_TIMEBASE_HZ;
}

// The conditional stores behind stwcx. and stdcx.: true when the store happened. They consume the
// context's load reservation (success or not) and follow the store rules (see ppu_sem_int.cpp).
// Lifted code reaches them through ppu_store_conditional_inline (below), which handles the common
// case itself.
bool ppu_stcx32(PpuContext *ctx, uint32_t a, uint32_t v);
bool ppu_stcx64(PpuContext *ctx, uint32_t a, uint64_t v);

// ---- Condition register and XER ------------------------------------------------------------------

constexpr uint32_t PPU_CR_LT = 8;
constexpr uint32_t PPU_CR_GT = 4;
constexpr uint32_t PPU_CR_EQ = 2;
constexpr uint32_t PPU_CR_SO = 1;

// The architected XER bits mtxer keeps: SO, OV, CA and the string byte count of lswx/stswx.
constexpr uint32_t PPU_XER_BYTE_COUNT = 0x7Fu;
constexpr uint32_t PPU_XER_WRITABLE = PPU_XER_SO | PPU_XER_OV | PPU_XER_CA | PPU_XER_BYTE_COUNT;

// Field crf (0..7) of cr, as LT 8, GT 4, EQ 2, SO 1.
static inline uint32_t ppu_cr_field(const PpuContext *ctx, uint32_t crf) {
    return (ctx->cr >> (28 - 4 * (crf & 7))) & 0xFu;
}

static inline void ppu_cr_set_field(PpuContext *ctx, uint32_t crf, uint32_t bits) {
    uint32_t shift = 28 - 4 * (crf & 7);
    ctx->cr = (ctx->cr & ~(0xFu << shift)) | ((bits & 0xFu) << shift);
}

// Bit bi (0..31) in the architected numbering: bit 0 is the most significant.
static inline uint32_t ppu_cr_bit(const PpuContext *ctx, uint32_t bi) {
    return (ctx->cr >> (31 - (bi & 31))) & 1u;
}

static inline void ppu_cr_set_bit(PpuContext *ctx, uint32_t bi, uint32_t bit) {
    uint32_t m = 1u << (31 - (bi & 31));
    ctx->cr = (ctx->cr & ~m) | ((bit & 1u) ? m : 0u);
}

static inline uint32_t ppu_xer_so_bit(const PpuContext *ctx) {
    return ctx->xer >> 31;
}

static inline uint32_t ppu_cmp_signed(int64_t a, int64_t b) {
    return a < b ? PPU_CR_LT : a > b ? PPU_CR_GT : PPU_CR_EQ;
}

static inline uint32_t ppu_cmp_unsigned(uint64_t a, uint64_t b) {
    return a < b ? PPU_CR_LT : a > b ? PPU_CR_GT : PPU_CR_EQ;
}

// Record forms: CR0 from the whole 64-bit result as a signed value, SO from XER (after the
// instruction's own OV/SO update).
static inline void ppu_cr0_record(PpuContext *ctx, uint64_t result) {
    ppu_cr_set_field(ctx, 0, ppu_cmp_signed(static_cast<int64_t>(result), 0) | ppu_xer_so_bit(ctx));
}

static inline void ppu_xer_set_ca(PpuContext *ctx, bool ca) {
    ctx->xer = (ctx->xer & ~PPU_XER_CA) | (ca ? PPU_XER_CA : 0u);
}

// OV forms: OV follows the operation; SO is sticky.
static inline void ppu_xer_set_ov(PpuContext *ctx, bool ov) {
    if (ov)
        ctx->xer |= PPU_XER_SO | PPU_XER_OV;
    else
        ctx->xer &= ~PPU_XER_OV;
}

// ---- Operand helpers -------------------------------------------------------------------------------

static inline uint64_t ppu_simm16(int32_t simm) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(simm)));
}

static inline uint64_t ppu_uimm16(uint32_t uimm) {
    return uimm & 0xFFFFu;
}

// (rA|0): register 0 in an address or addi-style operand means the value 0.
PPU_MEMORY_OP uint64_t ppu_ra_or_zero(const PpuContext *ctx, uint32_t rA) {
    return rA != 0 ? ctx->gpr[rA] : 0;
}

PPU_MEMORY_OP uint64_t ppu_ea_d(const PpuContext *ctx, int32_t d, uint32_t rA) {
    return ppu_ra_or_zero(ctx, rA) + ppu_simm16(d);
}

PPU_MEMORY_OP uint64_t ppu_ea_x(const PpuContext *ctx, uint32_t rA, uint32_t rB) {
    return ppu_ra_or_zero(ctx, rA) + ctx->gpr[rB];
}

// Update forms use rA itself (rA = 0 is an invalid form there).
PPU_MEMORY_OP uint64_t ppu_ea_du(const PpuContext *ctx, int32_t d, uint32_t rA) {
    return ctx->gpr[rA] + ppu_simm16(d);
}

PPU_MEMORY_OP uint64_t ppu_ea_xu(const PpuContext *ctx, uint32_t rA, uint32_t rB) {
    return ctx->gpr[rA] + ctx->gpr[rB];
}

static inline uint64_t ppu_rotl64(uint64_t x, uint32_t n) {
    n &= 63;
    return n == 0 ? x : (x << n) | (x >> (64 - n));
}

// The word rotates rotate the low word duplicated into both halves, as the architecture defines
// them; with a mask that does not wrap the upper half is masked off again.
static inline uint64_t ppu_rotl32_dup(uint64_t x, uint32_t n) {
    uint64_t w = x & 0xFFFFFFFFu;
    return ppu_rotl64(w | (w << 32), n & 31);
}

// MASK(mb, me) in the architected bit numbering (bit 0 the most significant); mb > me wraps.
static inline uint64_t ppu_mask64(uint32_t mb, uint32_t me) {
    mb &= 63;
    me &= 63;
    uint64_t from_mb = ~0ull >> mb;
    uint64_t to_me = ~0ull << (63 - me);
    return mb <= me ? (from_mb & to_me) : (from_mb | to_me);
}

static inline uint64_t ppu_sext32(uint64_t x) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(x))));
}

// ---- Add and subtract ------------------------------------------------------------------------------

struct PpuSum {
    uint64_t value;
    bool carry;     // carry out of the unsigned 64-bit sum
    bool overflow;  // signed 64-bit overflow
};

// x + y + carry_in (0 or 1). Every add and subtract is one of these: subtraction adds NOT(rA).
static inline PpuSum ppu_add3(uint64_t x, uint64_t y, uint64_t carry_in) {
    uint64_t t = x + y;
    uint64_t r = t + carry_in;
    PpuSum s;
    s.value = r;
    s.carry = t < x || r < t;
    s.overflow = (((x ^ r) & (y ^ r)) >> 63) != 0;
    return s;
}

static inline uint64_t ppu_ca(const PpuContext *ctx) {
    return (ctx->xer & PPU_XER_CA) ? 1u : 0u;
}

// Writes the sum and the flags its form asks for.
static inline void ppu_sum_result(PpuContext *ctx, uint32_t rD, PpuSum s, bool sets_ca, bool oe,
                                  bool rc) {
    ctx->gpr[rD] = s.value;
    if (sets_ca) ppu_xer_set_ca(ctx, s.carry);
    if (oe) ppu_xer_set_ov(ctx, s.overflow);
    if (rc) ppu_cr0_record(ctx, s.value);
}

static inline void ppu_op_addi(PpuContext *ctx, uint32_t rD, uint32_t rA, int32_t SIMM) {
    ctx->gpr[rD] = ppu_ra_or_zero(ctx, rA) + ppu_simm16(SIMM);
}

static inline void ppu_op_addis(PpuContext *ctx, uint32_t rD, uint32_t rA, int32_t SIMM) {
    ctx->gpr[rD] = ppu_ra_or_zero(ctx, rA) + (ppu_simm16(SIMM) << 16);
}

static inline void ppu_op_addic(PpuContext *ctx, uint32_t rD, uint32_t rA, int32_t SIMM) {
    ppu_sum_result(ctx, rD, ppu_add3(ctx->gpr[rA], ppu_simm16(SIMM), 0), true, false, false);
}
static inline void ppu_op_addic_rc(PpuContext *ctx, uint32_t rD, uint32_t rA, int32_t SIMM) {
    ppu_sum_result(ctx, rD, ppu_add3(ctx->gpr[rA], ppu_simm16(SIMM), 0), true, false, true);
}

// subfic: NOT(rA) + SIMM + 1; CA = 1 exactly when rA <= SIMM as unsigned 64-bit values.
static inline void ppu_op_subfic(PpuContext *ctx, uint32_t rD, uint32_t rA, int32_t SIMM) {
    ppu_sum_result(ctx, rD, ppu_add3(~ctx->gpr[rA], ppu_simm16(SIMM), 1), true, false, false);
}

// Register forms: (x operand, y operand, carry in, whether CA is written).
#define PPU_SUM3_FORMS(name, X, Y, CIN, SETS_CA)                                                   \
    static inline void ppu_op_##name(PpuContext *ctx, uint32_t rD, uint32_t rA, uint32_t rB) {      \
        ppu_sum_result(ctx, rD, ppu_add3(X, Y, CIN), SETS_CA, false, false);                        \
    }                                                                                               \
    static inline void ppu_op_##name##_rc(PpuContext *ctx, uint32_t rD, uint32_t rA, uint32_t rB) { \
        ppu_sum_result(ctx, rD, ppu_add3(X, Y, CIN), SETS_CA, false, true);                         \
    }                                                                                               \
    static inline void ppu_op_##name##o(PpuContext *ctx, uint32_t rD, uint32_t rA, uint32_t rB) {   \
        ppu_sum_result(ctx, rD, ppu_add3(X, Y, CIN), SETS_CA, true, false);                         \
    }                                                                                               \
    static inline void ppu_op_##name##o_rc(PpuContext *ctx, uint32_t rD, uint32_t rA, uint32_t rB) { \
        ppu_sum_result(ctx, rD, ppu_add3(X, Y, CIN), SETS_CA, true, true);                          \
    }

// One-operand forms (addze, addme, subfze, subfme, neg): rD, rA.
#define PPU_SUM2_FORMS(name, X, Y, CIN, SETS_CA)                                                    \
    static inline void ppu_op_##name(PpuContext *ctx, uint32_t rD, uint32_t rA) {                   \
        ppu_sum_result(ctx, rD, ppu_add3(X, Y, CIN), SETS_CA, false, false);                        \
    }                                                                                               \
    static inline void ppu_op_##name##_rc(PpuContext *ctx, uint32_t rD, uint32_t rA) {              \
        ppu_sum_result(ctx, rD, ppu_add3(X, Y, CIN), SETS_CA, false, true);                         \
    }                                                                                               \
    static inline void ppu_op_##name##o(PpuContext *ctx, uint32_t rD, uint32_t rA) {                \
        ppu_sum_result(ctx, rD, ppu_add3(X, Y, CIN), SETS_CA, true, false);                         \
    }                                                                                               \
    static inline void ppu_op_##name##o_rc(PpuContext *ctx, uint32_t rD, uint32_t rA) {             \
        ppu_sum_result(ctx, rD, ppu_add3(X, Y, CIN), SETS_CA, true, true);                          \
    }

// Each family defines ppu_op_<name>, _rc, o and o_rc: for example ppu_op_add, ppu_op_add_rc,
// ppu_op_addo, ppu_op_addo_rc (rD, rA, rB), and ppu_op_addze ... ppu_op_addzeo_rc (rD, rA).
PPU_SUM3_FORMS(add, ctx->gpr[rA], ctx->gpr[rB], 0, false)
PPU_SUM3_FORMS(addc, ctx->gpr[rA], ctx->gpr[rB], 0, true)
PPU_SUM3_FORMS(adde, ctx->gpr[rA], ctx->gpr[rB], ppu_ca(ctx), true)
PPU_SUM3_FORMS(subf, ~ctx->gpr[rA], ctx->gpr[rB], 1, false)
PPU_SUM3_FORMS(subfc, ~ctx->gpr[rA], ctx->gpr[rB], 1, true)
PPU_SUM3_FORMS(subfe, ~ctx->gpr[rA], ctx->gpr[rB], ppu_ca(ctx), true)
PPU_SUM2_FORMS(addze, ctx->gpr[rA], 0, ppu_ca(ctx), true)
PPU_SUM2_FORMS(addme, ctx->gpr[rA], ~0ull, ppu_ca(ctx), true)
PPU_SUM2_FORMS(subfze, ~ctx->gpr[rA], 0, ppu_ca(ctx), true)
PPU_SUM2_FORMS(subfme, ~ctx->gpr[rA], ~0ull, ppu_ca(ctx), true)
// neg: NOT(rA) + 1, overflowing only for 0x8000000000000000; CA untouched.
PPU_SUM2_FORMS(neg, ~ctx->gpr[rA], 0, 1, false)

#undef PPU_SUM3_FORMS
#undef PPU_SUM2_FORMS

// ---- Multiply and divide ---------------------------------------------------------------------------

// Result plus the OV condition of the o form.
struct PpuProduct {
    uint64_t value;
    bool overflow;
};

static inline void ppu_product_result(PpuContext *ctx, uint32_t rD, PpuProduct p, bool oe, bool rc) {
    ctx->gpr[rD] = p.value;
    if (oe) ppu_xer_set_ov(ctx, p.overflow);
    if (rc) ppu_cr0_record(ctx, p.value);
}

static inline void ppu_op_mulli(PpuContext *ctx, uint32_t rD, uint32_t rA, int32_t SIMM) {
    ctx->gpr[rD] = ctx->gpr[rA] * ppu_simm16(SIMM);
}

// mullw: the full 64-bit product of the signed low words; OV when it does not fit 32 bits.
static inline PpuProduct ppu_mullw_calc(uint64_t a, uint64_t b) {
    int64_t p = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(a))) *
                static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(b)));
    return {static_cast<uint64_t>(p), p != static_cast<int64_t>(static_cast<int32_t>(p))};
}

// mulhw, mulhwu: the high word of the 64-bit product, zero-extended (the architecture leaves the
// upper half undefined; zero matches the other word results).
static inline PpuProduct ppu_mulhw_calc(uint64_t a, uint64_t b) {
    return {(ppu_mullw_calc(a, b).value >> 32) & 0xFFFFFFFFu, false};
}

static inline PpuProduct ppu_mulhwu_calc(uint64_t a, uint64_t b) {
    return {((a & 0xFFFFFFFFu) * (b & 0xFFFFFFFFu)) >> 32, false};
}

static inline PpuProduct ppu_mulld_calc(uint64_t a, uint64_t b) {
    int64_t p;
    bool ov = __builtin_mul_overflow(static_cast<int64_t>(a), static_cast<int64_t>(b), &p);
    return {a * b, ov};
}

static inline PpuProduct ppu_mulhd_calc(uint64_t a, uint64_t b) {
    __int128 p = static_cast<__int128>(static_cast<int64_t>(a)) * static_cast<int64_t>(b);
    return {static_cast<uint64_t>(static_cast<unsigned __int128>(p) >> 64), false};
}

static inline PpuProduct ppu_mulhdu_calc(uint64_t a, uint64_t b) {
    unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return {static_cast<uint64_t>(p >> 64), false};
}

// divw: 0 for a zero divisor and for 0x80000000 / -1, else the truncated signed quotient of the low
// words, zero-extended. OV (o forms) marks exactly those two cases.
static inline PpuProduct ppu_divw_calc(uint64_t a, uint64_t b) {
    int32_t n = static_cast<int32_t>(static_cast<uint32_t>(a));
    int32_t d = static_cast<int32_t>(static_cast<uint32_t>(b));
    if (d == 0 || (n == INT32_MIN && d == -1)) return {0, true};
    return {static_cast<uint32_t>(n / d), false};
}

static inline PpuProduct ppu_divwu_calc(uint64_t a, uint64_t b) {
    uint32_t n = static_cast<uint32_t>(a);
    uint32_t d = static_cast<uint32_t>(b);
    if (d == 0) return {0, true};
    return {n / d, false};
}

static inline PpuProduct ppu_divd_calc(uint64_t a, uint64_t b) {
    int64_t n = static_cast<int64_t>(a);
    int64_t d = static_cast<int64_t>(b);
    if (d == 0 || (n == INT64_MIN && d == -1)) return {0, true};
    return {static_cast<uint64_t>(n / d), false};
}

static inline PpuProduct ppu_divdu_calc(uint64_t a, uint64_t b) {
    if (b == 0) return {0, true};
    return {a / b, false};
}

#define PPU_PRODUCT_FORMS(name)                                                                     \
    static inline void ppu_op_##name(PpuContext *ctx, uint32_t rD, uint32_t rA, uint32_t rB) {      \
        ppu_product_result(ctx, rD, ppu_##name##_calc(ctx->gpr[rA], ctx->gpr[rB]), false, false);   \
    }                                                                                               \
    static inline void ppu_op_##name##_rc(PpuContext *ctx, uint32_t rD, uint32_t rA, uint32_t rB) { \
        ppu_product_result(ctx, rD, ppu_##name##_calc(ctx->gpr[rA], ctx->gpr[rB]), false, true);    \
    }

#define PPU_PRODUCT_O_FORMS(name)                                                                   \
    PPU_PRODUCT_FORMS(name)                                                                         \
    static inline void ppu_op_##name##o(PpuContext *ctx, uint32_t rD, uint32_t rA, uint32_t rB) {   \
        ppu_product_result(ctx, rD, ppu_##name##_calc(ctx->gpr[rA], ctx->gpr[rB]), true, false);    \
    }                                                                                               \
    static inline void ppu_op_##name##o_rc(PpuContext *ctx, uint32_t rD, uint32_t rA, uint32_t rB) { \
        ppu_product_result(ctx, rD, ppu_##name##_calc(ctx->gpr[rA], ctx->gpr[rB]), true, true);     \
    }

// mullw, mulld, divw, divwu, divd, divdu: plain, _rc, o, o_rc; mulhw, mulhwu, mulhd, mulhdu: plain
// and _rc. All take (rD, rA, rB).
PPU_PRODUCT_O_FORMS(mullw)
PPU_PRODUCT_FORMS(mulhw)
PPU_PRODUCT_FORMS(mulhwu)
PPU_PRODUCT_O_FORMS(mulld)
PPU_PRODUCT_FORMS(mulhd)
PPU_PRODUCT_FORMS(mulhdu)
PPU_PRODUCT_O_FORMS(divw)
PPU_PRODUCT_O_FORMS(divwu)
PPU_PRODUCT_O_FORMS(divd)
PPU_PRODUCT_O_FORMS(divdu)

#undef PPU_PRODUCT_FORMS
#undef PPU_PRODUCT_O_FORMS

// ---- Logical ---------------------------------------------------------------------------------------

static inline void ppu_logic_result(PpuContext *ctx, uint32_t rA, uint64_t r, bool rc) {
    ctx->gpr[rA] = r;
    if (rc) ppu_cr0_record(ctx, r);
}

// rA, rS, rB; s and b name the operand values in the expression.
#define PPU_LOGIC_FORMS(name, EXPR)                                                                 \
    static inline void ppu_op_##name(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t rB) {      \
        uint64_t s = ctx->gpr[rS], b = ctx->gpr[rB];                                                \
        ppu_logic_result(ctx, rA, EXPR, false);                                                     \
    }                                                                                               \
    static inline void ppu_op_##name##_rc(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t rB) { \
        uint64_t s = ctx->gpr[rS], b = ctx->gpr[rB];                                                \
        ppu_logic_result(ctx, rA, EXPR, true);                                                      \
    }

// ppu_op_and, ppu_op_and_rc, ... ppu_op_eqv_rc (rA, rS, rB).
PPU_LOGIC_FORMS(and, s & b)
PPU_LOGIC_FORMS(andc, s & ~b)
PPU_LOGIC_FORMS(or, s | b)
PPU_LOGIC_FORMS(orc, s | ~b)
PPU_LOGIC_FORMS(xor, s ^ b)
PPU_LOGIC_FORMS(nand, ~(s & b))
PPU_LOGIC_FORMS(nor, ~(s | b))
PPU_LOGIC_FORMS(eqv, ~(s ^ b))

#undef PPU_LOGIC_FORMS

static inline void ppu_op_andi_rc(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t UIMM) {
    ppu_logic_result(ctx, rA, ctx->gpr[rS] & ppu_uimm16(UIMM), true);
}
static inline void ppu_op_andis_rc(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t UIMM) {
    ppu_logic_result(ctx, rA, ctx->gpr[rS] & (ppu_uimm16(UIMM) << 16), true);
}
static inline void ppu_op_ori(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t UIMM) {
    ctx->gpr[rA] = ctx->gpr[rS] | ppu_uimm16(UIMM);
}
static inline void ppu_op_oris(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t UIMM) {
    ctx->gpr[rA] = ctx->gpr[rS] | (ppu_uimm16(UIMM) << 16);
}
static inline void ppu_op_xori(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t UIMM) {
    ctx->gpr[rA] = ctx->gpr[rS] ^ ppu_uimm16(UIMM);
}
static inline void ppu_op_xoris(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t UIMM) {
    ctx->gpr[rA] = ctx->gpr[rS] ^ (ppu_uimm16(UIMM) << 16);
}

// rA, rS; s names the operand value.
#define PPU_UNARY_FORMS(name, EXPR)                                                                 \
    static inline void ppu_op_##name(PpuContext *ctx, uint32_t rA, uint32_t rS) {                   \
        uint64_t s = ctx->gpr[rS];                                                                  \
        ppu_logic_result(ctx, rA, EXPR, false);                                                     \
    }                                                                                               \
    static inline void ppu_op_##name##_rc(PpuContext *ctx, uint32_t rA, uint32_t rS) {              \
        uint64_t s = ctx->gpr[rS];                                                                  \
        ppu_logic_result(ctx, rA, EXPR, true);                                                      \
    }

// ppu_op_extsb, _rc, extsh, extsw, cntlzw, cntlzd (+ _rc): (rA, rS).
PPU_UNARY_FORMS(extsb, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(static_cast<uint8_t>(s)))))
PPU_UNARY_FORMS(extsh, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(static_cast<uint16_t>(s)))))
PPU_UNARY_FORMS(extsw, ppu_sext32(s))
// A zero low word counts 32, a zero doubleword 64.
PPU_UNARY_FORMS(cntlzw, static_cast<uint32_t>(s) != 0 ? static_cast<uint64_t>(__builtin_clz(static_cast<uint32_t>(s))) : 32u)
PPU_UNARY_FORMS(cntlzd, s != 0 ? static_cast<uint64_t>(__builtin_clzll(s)) : 64u)

#undef PPU_UNARY_FORMS

// ---- Rotates ---------------------------------------------------------------------------------------
// With MB > ME the word rotates keep the architected 64-bit result: the mask then covers the whole
// upper half, which holds the rotated word.

static inline uint64_t ppu_rlwinm_calc(uint64_t s, uint32_t sh, uint32_t mb, uint32_t me) {
    return ppu_rotl32_dup(s, sh) & ppu_mask64((mb & 31) + 32, (me & 31) + 32);
}

static inline uint64_t ppu_insert(uint64_t old, uint64_t rotated, uint64_t mask) {
    return (rotated & mask) | (old & ~mask);
}

static inline void ppu_op_rlwinm(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t SH, uint32_t MB, uint32_t ME) {
    ppu_logic_result(ctx, rA, ppu_rlwinm_calc(ctx->gpr[rS], SH, MB, ME), false);
}
static inline void ppu_op_rlwinm_rc(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t SH, uint32_t MB, uint32_t ME) {
    ppu_logic_result(ctx, rA, ppu_rlwinm_calc(ctx->gpr[rS], SH, MB, ME), true);
}
static inline void ppu_op_rlwnm(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t rB, uint32_t MB, uint32_t ME) {
    ppu_logic_result(ctx, rA, ppu_rlwinm_calc(ctx->gpr[rS], static_cast<uint32_t>(ctx->gpr[rB]) & 31, MB, ME), false);
}
static inline void ppu_op_rlwnm_rc(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t rB, uint32_t MB, uint32_t ME) {
    ppu_logic_result(ctx, rA, ppu_rlwinm_calc(ctx->gpr[rS], static_cast<uint32_t>(ctx->gpr[rB]) & 31, MB, ME), true);
}
static inline void ppu_op_rlwimi(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t SH, uint32_t MB, uint32_t ME) {
    uint64_t r = ppu_insert(ctx->gpr[rA], ppu_rotl32_dup(ctx->gpr[rS], SH), ppu_mask64((MB & 31) + 32, (ME & 31) + 32));
    ppu_logic_result(ctx, rA, r, false);
}
static inline void ppu_op_rlwimi_rc(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t SH, uint32_t MB, uint32_t ME) {
    uint64_t r = ppu_insert(ctx->gpr[rA], ppu_rotl32_dup(ctx->gpr[rS], SH), ppu_mask64((MB & 31) + 32, (ME & 31) + 32));
    ppu_logic_result(ctx, rA, r, true);
}

static inline void ppu_op_rldicl(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t SH, uint32_t MB) {
    ppu_logic_result(ctx, rA, ppu_rotl64(ctx->gpr[rS], SH) & ppu_mask64(MB, 63), false);
}
static inline void ppu_op_rldicl_rc(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t SH, uint32_t MB) {
    ppu_logic_result(ctx, rA, ppu_rotl64(ctx->gpr[rS], SH) & ppu_mask64(MB, 63), true);
}
static inline void ppu_op_rldicr(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t SH, uint32_t ME) {
    ppu_logic_result(ctx, rA, ppu_rotl64(ctx->gpr[rS], SH) & ppu_mask64(0, ME), false);
}
static inline void ppu_op_rldicr_rc(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t SH, uint32_t ME) {
    ppu_logic_result(ctx, rA, ppu_rotl64(ctx->gpr[rS], SH) & ppu_mask64(0, ME), true);
}
static inline void ppu_op_rldic(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t SH, uint32_t MB) {
    ppu_logic_result(ctx, rA, ppu_rotl64(ctx->gpr[rS], SH) & ppu_mask64(MB, 63 - (SH & 63)), false);
}
static inline void ppu_op_rldic_rc(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t SH, uint32_t MB) {
    ppu_logic_result(ctx, rA, ppu_rotl64(ctx->gpr[rS], SH) & ppu_mask64(MB, 63 - (SH & 63)), true);
}
static inline void ppu_op_rldimi(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t SH, uint32_t MB) {
    uint64_t r = ppu_insert(ctx->gpr[rA], ppu_rotl64(ctx->gpr[rS], SH), ppu_mask64(MB, 63 - (SH & 63)));
    ppu_logic_result(ctx, rA, r, false);
}
static inline void ppu_op_rldimi_rc(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t SH, uint32_t MB) {
    uint64_t r = ppu_insert(ctx->gpr[rA], ppu_rotl64(ctx->gpr[rS], SH), ppu_mask64(MB, 63 - (SH & 63)));
    ppu_logic_result(ctx, rA, r, true);
}
static inline void ppu_op_rldcl(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t rB, uint32_t MB) {
    ppu_logic_result(ctx, rA, ppu_rotl64(ctx->gpr[rS], static_cast<uint32_t>(ctx->gpr[rB])) & ppu_mask64(MB, 63), false);
}
static inline void ppu_op_rldcl_rc(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t rB, uint32_t MB) {
    ppu_logic_result(ctx, rA, ppu_rotl64(ctx->gpr[rS], static_cast<uint32_t>(ctx->gpr[rB])) & ppu_mask64(MB, 63), true);
}
static inline void ppu_op_rldcr(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t rB, uint32_t ME) {
    ppu_logic_result(ctx, rA, ppu_rotl64(ctx->gpr[rS], static_cast<uint32_t>(ctx->gpr[rB])) & ppu_mask64(0, ME), false);
}
static inline void ppu_op_rldcr_rc(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t rB, uint32_t ME) {
    ppu_logic_result(ctx, rA, ppu_rotl64(ctx->gpr[rS], static_cast<uint32_t>(ctx->gpr[rB])) & ppu_mask64(0, ME), true);
}

// ---- Shifts ----------------------------------------------------------------------------------------

// The rule of ppu_sraw, shared with srawi (whose count is at most 31).
static inline int64_t ppu_sraw_calc(uint32_t *xer, int32_t value, uint32_t count) {
    uint32_t w = static_cast<uint32_t>(value);
    uint32_t lost = count == 0 ? 0u : count > 31 ? w : (w & ~(0xFFFFFFFFu << count));
    bool ca = lost != 0 && value < 0;
    *xer = (*xer & ~PPU_XER_CA) | (ca ? PPU_XER_CA : 0u);
    return static_cast<int64_t>(value >> (count > 31 ? 31 : count));
}

// The same rule on the doubleword (count from 0 to 127 in srad).
static inline uint64_t ppu_srad_calc(uint32_t *xer, uint64_t value, uint32_t count) {
    uint64_t lost = count == 0 ? 0u : count > 63 ? value : (value & ~(~0ull << count));
    bool negative = static_cast<int64_t>(value) < 0;
    *xer = (*xer & ~PPU_XER_CA) | (lost != 0 && negative ? PPU_XER_CA : 0u);
    return static_cast<uint64_t>(static_cast<int64_t>(value) >> (count > 63 ? 63 : count));
}

// Shift counts: the word shifts use rB AND 0x3F, the doubleword shifts rB AND 0x7F; counts at or
// above the width give 0 (or the sign for the algebraic forms).
static inline uint64_t ppu_slw_calc(uint64_t s, uint64_t b) {
    uint32_t n = static_cast<uint32_t>(b) & 0x3F;
    return n > 31 ? 0u : static_cast<uint32_t>(static_cast<uint32_t>(s) << n);
}
static inline uint64_t ppu_srw_calc(uint64_t s, uint64_t b) {
    uint32_t n = static_cast<uint32_t>(b) & 0x3F;
    return n > 31 ? 0u : static_cast<uint32_t>(s) >> n;
}
static inline uint64_t ppu_sld_calc(uint64_t s, uint64_t b) {
    uint32_t n = static_cast<uint32_t>(b) & 0x7F;
    return n > 63 ? 0u : s << n;
}
static inline uint64_t ppu_srd_calc(uint64_t s, uint64_t b) {
    uint32_t n = static_cast<uint32_t>(b) & 0x7F;
    return n > 63 ? 0u : s >> n;
}

#define PPU_SHIFT_FORMS(name)                                                                       \
    static inline void ppu_op_##name(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t rB) {      \
        ppu_logic_result(ctx, rA, ppu_##name##_calc(ctx->gpr[rS], ctx->gpr[rB]), false);            \
    }                                                                                               \
    static inline void ppu_op_##name##_rc(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t rB) { \
        ppu_logic_result(ctx, rA, ppu_##name##_calc(ctx->gpr[rS], ctx->gpr[rB]), true);             \
    }

// ppu_op_slw, srw, sld, srd and their _rc forms (rA, rS, rB).
PPU_SHIFT_FORMS(slw)
PPU_SHIFT_FORMS(srw)
PPU_SHIFT_FORMS(sld)
PPU_SHIFT_FORMS(srd)

#undef PPU_SHIFT_FORMS

static inline void ppu_op_sraw(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t rB) {
    int64_t r = ppu_sraw_calc(&ctx->xer, static_cast<int32_t>(static_cast<uint32_t>(ctx->gpr[rS])),
                              static_cast<uint32_t>(ctx->gpr[rB]) & 0x3F);
    ppu_logic_result(ctx, rA, static_cast<uint64_t>(r), false);
}
static inline void ppu_op_sraw_rc(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t rB) {
    int64_t r = ppu_sraw_calc(&ctx->xer, static_cast<int32_t>(static_cast<uint32_t>(ctx->gpr[rS])),
                              static_cast<uint32_t>(ctx->gpr[rB]) & 0x3F);
    ppu_logic_result(ctx, rA, static_cast<uint64_t>(r), true);
}
static inline void ppu_op_srawi(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t SH) {
    int64_t r = ppu_sraw_calc(&ctx->xer, static_cast<int32_t>(static_cast<uint32_t>(ctx->gpr[rS])), SH & 31);
    ppu_logic_result(ctx, rA, static_cast<uint64_t>(r), false);
}
static inline void ppu_op_srawi_rc(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t SH) {
    int64_t r = ppu_sraw_calc(&ctx->xer, static_cast<int32_t>(static_cast<uint32_t>(ctx->gpr[rS])), SH & 31);
    ppu_logic_result(ctx, rA, static_cast<uint64_t>(r), true);
}
static inline void ppu_op_srad(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t rB) {
    ppu_logic_result(ctx, rA, ppu_srad_calc(&ctx->xer, ctx->gpr[rS], static_cast<uint32_t>(ctx->gpr[rB]) & 0x7F), false);
}
static inline void ppu_op_srad_rc(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t rB) {
    ppu_logic_result(ctx, rA, ppu_srad_calc(&ctx->xer, ctx->gpr[rS], static_cast<uint32_t>(ctx->gpr[rB]) & 0x7F), true);
}
static inline void ppu_op_sradi(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t SH) {
    ppu_logic_result(ctx, rA, ppu_srad_calc(&ctx->xer, ctx->gpr[rS], SH & 63), false);
}
static inline void ppu_op_sradi_rc(PpuContext *ctx, uint32_t rA, uint32_t rS, uint32_t SH) {
    ppu_logic_result(ctx, rA, ppu_srad_calc(&ctx->xer, ctx->gpr[rS], SH & 63), true);
}

// ---- Compares --------------------------------------------------------------------------------------
// L = 0 compares the low words, L = 1 the doublewords. Field crfD gets LT/GT/EQ and SO from XER.

static inline void ppu_op_cmp(PpuContext *ctx, uint32_t crfD, uint32_t L, uint32_t rA, uint32_t rB) {
    uint64_t a = ctx->gpr[rA], b = ctx->gpr[rB];
    if (!L) a = ppu_sext32(a), b = ppu_sext32(b);
    ppu_cr_set_field(ctx, crfD, ppu_cmp_signed(static_cast<int64_t>(a), static_cast<int64_t>(b)) | ppu_xer_so_bit(ctx));
}
static inline void ppu_op_cmpi(PpuContext *ctx, uint32_t crfD, uint32_t L, uint32_t rA, int32_t SIMM) {
    uint64_t a = ctx->gpr[rA], b = ppu_simm16(SIMM);
    if (!L) a = ppu_sext32(a);
    ppu_cr_set_field(ctx, crfD, ppu_cmp_signed(static_cast<int64_t>(a), static_cast<int64_t>(b)) | ppu_xer_so_bit(ctx));
}
static inline void ppu_op_cmpl(PpuContext *ctx, uint32_t crfD, uint32_t L, uint32_t rA, uint32_t rB) {
    uint64_t a = ctx->gpr[rA], b = ctx->gpr[rB];
    if (!L) a &= 0xFFFFFFFFu, b &= 0xFFFFFFFFu;
    ppu_cr_set_field(ctx, crfD, ppu_cmp_unsigned(a, b) | ppu_xer_so_bit(ctx));
}
static inline void ppu_op_cmpli(PpuContext *ctx, uint32_t crfD, uint32_t L, uint32_t rA, uint32_t UIMM) {
    uint64_t a = ctx->gpr[rA];
    if (!L) a &= 0xFFFFFFFFu;
    ppu_cr_set_field(ctx, crfD, ppu_cmp_unsigned(a, ppu_uimm16(UIMM)) | ppu_xer_so_bit(ctx));
}

// ---- Traps -----------------------------------------------------------------------------------------
// Whether the trap condition of TO holds (LT 0x10, GT 0x08, EQ 0x04, LTU 0x02, GTU 0x01); what a
// taken trap does is the lifter's choice.

static inline bool ppu_trap_cond(uint32_t TO, int64_t a, int64_t b) {
    uint64_t ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
    return ((TO & 0x10) && a < b) || ((TO & 0x08) && a > b) || ((TO & 0x04) && a == b) ||
           ((TO & 0x02) && ua < ub) || ((TO & 0x01) && ua > ub);
}
static inline bool ppu_op_tw_test(PpuContext *ctx, uint32_t TO, uint32_t rA, uint32_t rB) {
    return ppu_trap_cond(TO, static_cast<int32_t>(ctx->gpr[rA]), static_cast<int32_t>(ctx->gpr[rB]));
}
static inline bool ppu_op_twi_test(PpuContext *ctx, uint32_t TO, uint32_t rA, int32_t SIMM) {
    return ppu_trap_cond(TO, static_cast<int32_t>(ctx->gpr[rA]), static_cast<int16_t>(SIMM));
}
static inline bool ppu_op_td_test(PpuContext *ctx, uint32_t TO, uint32_t rA, uint32_t rB) {
    return ppu_trap_cond(TO, static_cast<int64_t>(ctx->gpr[rA]), static_cast<int64_t>(ctx->gpr[rB]));
}
static inline bool ppu_op_tdi_test(PpuContext *ctx, uint32_t TO, uint32_t rA, int32_t SIMM) {
    return ppu_trap_cond(TO, static_cast<int64_t>(ctx->gpr[rA]), static_cast<int16_t>(SIMM));
}

// ---- Condition-register logic and moves ------------------------------------------------------------
// Bit operands use the architected numbering (bit 0 = LT of CR0 = host bit 31).

#define PPU_CR_LOGIC(name, EXPR)                                                                    \
    static inline void ppu_op_##name(PpuContext *ctx, uint32_t crbD, uint32_t crbA, uint32_t crbB) { \
        uint32_t a = ppu_cr_bit(ctx, crbA), b = ppu_cr_bit(ctx, crbB);                              \
        ppu_cr_set_bit(ctx, crbD, EXPR);                                                            \
    }

// ppu_op_crand ... ppu_op_crorc (crbD, crbA, crbB).
PPU_CR_LOGIC(crand, a & b)
PPU_CR_LOGIC(cror, a | b)
PPU_CR_LOGIC(crxor, a ^ b)
PPU_CR_LOGIC(crnand, ~(a & b))
PPU_CR_LOGIC(crnor, ~(a | b))
PPU_CR_LOGIC(creqv, ~(a ^ b))
PPU_CR_LOGIC(crandc, a & ~b)
PPU_CR_LOGIC(crorc, a | ~b)

#undef PPU_CR_LOGIC

static inline void ppu_op_mcrf(PpuContext *ctx, uint32_t crfD, uint32_t crfS) {
    ppu_cr_set_field(ctx, crfD, ppu_cr_field(ctx, crfS));
}

// mcrxr: SO, OV, CA into the field (its low bit 0), then cleared in XER.
static inline void ppu_op_mcrxr(PpuContext *ctx, uint32_t crfD) {
    ppu_cr_set_field(ctx, crfD, (ctx->xer >> 28) & 0xEu);
    ctx->xer &= ~(PPU_XER_SO | PPU_XER_OV | PPU_XER_CA);
}

// The cr bits of the fields a CRM/FXM mask selects (0x80 selects CR0).
static inline uint32_t ppu_crm_mask(uint32_t crm) {
    uint32_t m = 0;
    for (uint32_t i = 0; i < 8; ++i)
        if (crm & (0x80u >> i)) m |= 0xF0000000u >> (4 * i);
    return m;
}

static inline void ppu_op_mfcr(PpuContext *ctx, uint32_t rD) {
    ctx->gpr[rD] = ctx->cr;
}

static inline void ppu_op_mtcrf(PpuContext *ctx, uint32_t CRM, uint32_t rS) {
    uint32_t m = ppu_crm_mask(CRM);
    ctx->cr = (ctx->cr & ~m) | (static_cast<uint32_t>(ctx->gpr[rS]) & m);
}

// The one-field forms: architected for a mask with exactly one bit; other masks act on every field
// they select (mfocrf leaves the unselected fields 0).
static inline void ppu_op_mfocrf(PpuContext *ctx, uint32_t rD, uint32_t FXM) {
    ctx->gpr[rD] = ctx->cr & ppu_crm_mask(FXM);
}

static inline void ppu_op_mtocrf(PpuContext *ctx, uint32_t FXM, uint32_t rS) {
    ppu_op_mtcrf(ctx, FXM, rS);
}

// ---- Branch conditions -----------------------------------------------------------------------------
// BO bits: 0x10 ignore the CR bit, 0x08 the value the bit must have, 0x04 do not touch CTR, 0x02 CTR
// must reach zero (else non-zero); 0x01 is a hint.

// bc and bclr: decrements CTR (64-bit) when BO says so, then tells whether the branch is taken.
static inline bool ppu_op_bc_test(PpuContext *ctx, uint32_t BO, uint32_t BI) {
    bool ctr_ok = true;
    if (!(BO & 0x04)) {
        ctx->ctr -= 1;
        ctr_ok = (ctx->ctr != 0) != ((BO & 0x02) != 0);
    }
    bool cond_ok = (BO & 0x10) || ppu_cr_bit(ctx, BI) == ((BO >> 3) & 1u);
    return ctr_ok && cond_ok;
}

// bcctr: the condition only; CTR is neither decremented nor tested.
static inline bool ppu_op_bcctr_test(PpuContext *ctx, uint32_t BO, uint32_t BI) {
    return (BO & 0x10) || ppu_cr_bit(ctx, BI) == ((BO >> 3) & 1u);
}

// ---- Special-purpose registers and the time base ---------------------------------------------------

constexpr uint32_t PPU_SPR_XER = 1;
constexpr uint32_t PPU_SPR_LR = 8;
constexpr uint32_t PPU_SPR_CTR = 9;
constexpr uint32_t PPU_SPR_VRSAVE = 256;
constexpr uint32_t PPU_SPR_TBL = 268;
constexpr uint32_t PPU_SPR_TBU = 269;

// TB (268) reads the whole 64-bit time base, as a 64-bit mode read does; TBU (269) its upper word.
static inline void ppu_op_mftb(PpuContext *ctx, uint32_t rD, uint32_t tbr = PPU_SPR_TBL) {
    uint64_t tb = ppu_get_timebase();
    ctx->gpr[rD] = tbr == PPU_SPR_TBU ? tb >> 32 : tb;
}

// SPRs other than these read 0 and ignore writes.
static inline void ppu_op_mfspr(PpuContext *ctx, uint32_t rD, uint32_t spr) {
    switch (spr) {
    case PPU_SPR_XER: ctx->gpr[rD] = ctx->xer; break;
    case PPU_SPR_LR: ctx->gpr[rD] = ctx->lr; break;
    case PPU_SPR_CTR: ctx->gpr[rD] = ctx->ctr; break;
    case PPU_SPR_VRSAVE: ctx->gpr[rD] = ctx->vrsave; break;
    case PPU_SPR_TBL:
    case PPU_SPR_TBU: ppu_op_mftb(ctx, rD, spr); break;
    default: ctx->gpr[rD] = 0; break;
    }
}

static inline void ppu_op_mtspr(PpuContext *ctx, uint32_t spr, uint32_t rS) {
    uint64_t v = ctx->gpr[rS];
    switch (spr) {
    case PPU_SPR_XER: ctx->xer = static_cast<uint32_t>(v) & PPU_XER_WRITABLE; break;
    case PPU_SPR_LR: ctx->lr = v; break;
    case PPU_SPR_CTR: ctx->ctr = v; break;
    case PPU_SPR_VRSAVE: ctx->vrsave = static_cast<uint32_t>(v); break;
    default: break;
    }
}

// ---- Scalar loads ----------------------------------------------------------------------------------
// The inline fast path of vm.h, else its slow path, on the low 32 bits of the EA; no alignment
// requirement. Update forms load first and then leave the whole 64-bit EA in rA.

PPU_MEMORY_OP uint64_t ppu_load_zb(uint64_t ea) { return vm_read8(ea); }
PPU_MEMORY_OP uint64_t ppu_load_zh(uint64_t ea) { return vm_read16(ea); }
PPU_MEMORY_OP uint64_t ppu_load_ah(uint64_t ea) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(vm_read16(ea))));
}
PPU_MEMORY_OP uint64_t ppu_load_zw(uint64_t ea) { return vm_read32(ea); }
PPU_MEMORY_OP uint64_t ppu_load_aw(uint64_t ea) { return ppu_sext32(vm_read32(ea)); }
PPU_MEMORY_OP uint64_t ppu_load_d(uint64_t ea) { return vm_read64(ea); }
PPU_MEMORY_OP uint64_t ppu_load_brh(uint64_t ea) { return __builtin_bswap16(vm_read16(ea)); }
PPU_MEMORY_OP uint64_t ppu_load_brw(uint64_t ea) { return __builtin_bswap32(vm_read32(ea)); }

#define PPU_LOAD_D_FORMS(name, LOAD)                                                                \
    PPU_MEMORY_OP void ppu_op_##name(PpuContext *ctx, uint32_t rD, int32_t d, uint32_t rA) {        \
        ctx->gpr[rD] = LOAD(ppu_ea_d(ctx, d, rA));                                                  \
    }                                                                                               \
    PPU_MEMORY_OP void ppu_op_##name##u(PpuContext *ctx, uint32_t rD, int32_t d, uint32_t rA) {     \
        uint64_t ea = ppu_ea_du(ctx, d, rA);                                                        \
        ctx->gpr[rD] = LOAD(ea);                                                                    \
        ctx->gpr[rA] = ea;                                                                          \
    }

#define PPU_LOAD_X_FORMS(name, LOAD)                                                                \
    PPU_MEMORY_OP void ppu_op_##name##x(PpuContext *ctx, uint32_t rD, uint32_t rA, uint32_t rB) {   \
        ctx->gpr[rD] = LOAD(ppu_ea_x(ctx, rA, rB));                                                 \
    }                                                                                               \
    PPU_MEMORY_OP void ppu_op_##name##ux(PpuContext *ctx, uint32_t rD, uint32_t rA, uint32_t rB) {  \
        uint64_t ea = ppu_ea_xu(ctx, rA, rB);                                                       \
        ctx->gpr[rD] = LOAD(ea);                                                                    \
        ctx->gpr[rA] = ea;                                                                          \
    }

// For each of lbz, lhz, lha, lwz, ld: ppu_op_<name> and <name>u (rD, d, rA), <name>x and <name>ux
// (rD, rA, rB); for lwa: lwax and lwaux.
PPU_LOAD_D_FORMS(lbz, ppu_load_zb)
PPU_LOAD_X_FORMS(lbz, ppu_load_zb)
PPU_LOAD_D_FORMS(lhz, ppu_load_zh)
PPU_LOAD_X_FORMS(lhz, ppu_load_zh)
PPU_LOAD_D_FORMS(lha, ppu_load_ah)
PPU_LOAD_X_FORMS(lha, ppu_load_ah)
PPU_LOAD_D_FORMS(lwz, ppu_load_zw)
PPU_LOAD_X_FORMS(lwz, ppu_load_zw)
PPU_LOAD_D_FORMS(ld, ppu_load_d)
PPU_LOAD_X_FORMS(ld, ppu_load_d)
// lwa has no update D form; lwax and lwaux exist.
PPU_LOAD_X_FORMS(lwa, ppu_load_aw)

#undef PPU_LOAD_D_FORMS
#undef PPU_LOAD_X_FORMS

PPU_MEMORY_OP void ppu_op_lwa(PpuContext *ctx, uint32_t rD, int32_t d, uint32_t rA) {
    ctx->gpr[rD] = ppu_load_aw(ppu_ea_d(ctx, d, rA));
}

PPU_MEMORY_OP void ppu_op_lhbrx(PpuContext *ctx, uint32_t rD, uint32_t rA, uint32_t rB) {
    ctx->gpr[rD] = ppu_load_brh(ppu_ea_x(ctx, rA, rB));
}
PPU_MEMORY_OP void ppu_op_lwbrx(PpuContext *ctx, uint32_t rD, uint32_t rA, uint32_t rB) {
    ctx->gpr[rD] = ppu_load_brw(ppu_ea_x(ctx, rA, rB));
}

// lmw: words from EA into rD..r31, zero-extended.
static inline void ppu_op_lmw(PpuContext *ctx, uint32_t rD, int32_t d, uint32_t rA) {
    uint64_t ea = ppu_ea_d(ctx, d, rA);
    for (uint32_t r = rD; r < 32; ++r, ea += 4) ctx->gpr[r] = ppu_load_zw(ea);
}

// String loads: n bytes into the low words of rD, rD+1, ... (wrapping from r31 to r0), four per
// register from its most significant byte on; a partly filled last register is zero-padded.
static inline void ppu_load_string(PpuContext *ctx, uint32_t rD, uint64_t ea, uint32_t n) {
    uint32_t r = rD & 31;
    for (uint32_t i = 0; i < n; ++i, ++ea) {
        uint32_t pos = i & 3;
        if (pos == 0) {
            if (i != 0) r = (r + 1) & 31;
            ctx->gpr[r] = 0;
        }
        ctx->gpr[r] |= static_cast<uint64_t>(vm_read8(ea)) << (24 - 8 * pos);
    }
}

static inline void ppu_store_string(PpuContext *ctx, uint32_t rS, uint64_t ea, uint32_t n) {
    uint32_t r = rS & 31;
    for (uint32_t i = 0; i < n; ++i, ++ea) {
        uint32_t pos = i & 3;
        if (pos == 0 && i != 0) r = (r + 1) & 31;
        vm_write8(ea, ctx->gpr[r] >> (24 - 8 * pos));
    }
}

// NB = 0 means 32 bytes.
static inline void ppu_op_lswi(PpuContext *ctx, uint32_t rD, uint32_t rA, uint32_t NB) {
    ppu_load_string(ctx, rD, ppu_ra_or_zero(ctx, rA), NB == 0 ? 32u : (NB & 31));
}
// The byte count comes from XER; a count of 0 leaves the registers alone.
static inline void ppu_op_lswx(PpuContext *ctx, uint32_t rD, uint32_t rA, uint32_t rB) {
    ppu_load_string(ctx, rD, ppu_ea_x(ctx, rA, rB), ctx->xer & PPU_XER_BYTE_COUNT);
}
static inline void ppu_op_stswi(PpuContext *ctx, uint32_t rS, uint32_t rA, uint32_t NB) {
    ppu_store_string(ctx, rS, ppu_ra_or_zero(ctx, rA), NB == 0 ? 32u : (NB & 31));
}
static inline void ppu_op_stswx(PpuContext *ctx, uint32_t rS, uint32_t rA, uint32_t rB) {
    ppu_store_string(ctx, rS, ppu_ea_x(ctx, rA, rB), ctx->xer & PPU_XER_BYTE_COUNT);
}

// ---- Scalar stores ---------------------------------------------------------------------------------
// Always through the store helpers of vm.h (watches, null-page guard, page write generations, SPU
// reservation breaks, the RSX doorbell, raw-SPU windows). Update forms read rS before rA changes.

#define PPU_STORE_FORMS(name, WRITE)                                                                \
    PPU_MEMORY_OP void ppu_op_##name(PpuContext *ctx, uint32_t rS, int32_t d, uint32_t rA) {        \
        WRITE(ppu_ea_d(ctx, d, rA), ctx->gpr[rS]);                                                  \
    }                                                                                               \
    PPU_MEMORY_OP void ppu_op_##name##u(PpuContext *ctx, uint32_t rS, int32_t d, uint32_t rA) {     \
        uint64_t v = ctx->gpr[rS];                                                                  \
        uint64_t ea = ppu_ea_du(ctx, d, rA);                                                        \
        WRITE(ea, v);                                                                               \
        ctx->gpr[rA] = ea;                                                                          \
    }                                                                                               \
    PPU_MEMORY_OP void ppu_op_##name##x(PpuContext *ctx, uint32_t rS, uint32_t rA, uint32_t rB) {   \
        WRITE(ppu_ea_x(ctx, rA, rB), ctx->gpr[rS]);                                                 \
    }                                                                                               \
    PPU_MEMORY_OP void ppu_op_##name##ux(PpuContext *ctx, uint32_t rS, uint32_t rA, uint32_t rB) {  \
        uint64_t v = ctx->gpr[rS];                                                                  \
        uint64_t ea = ppu_ea_xu(ctx, rA, rB);                                                       \
        WRITE(ea, v);                                                                               \
        ctx->gpr[rA] = ea;                                                                          \
    }

// For each of stb, sth, stw, std: ppu_op_<name> and <name>u (rS, d, rA), <name>x and <name>ux
// (rS, rA, rB).
PPU_STORE_FORMS(stb, vm_write8)
PPU_STORE_FORMS(sth, vm_write16)
PPU_STORE_FORMS(stw, vm_write32)
PPU_STORE_FORMS(std, vm_write64)

#undef PPU_STORE_FORMS

PPU_MEMORY_OP void ppu_op_sthbrx(PpuContext *ctx, uint32_t rS, uint32_t rA, uint32_t rB) {
    vm_write16(ppu_ea_x(ctx, rA, rB), __builtin_bswap16(static_cast<uint16_t>(ctx->gpr[rS])));
}
PPU_MEMORY_OP void ppu_op_stwbrx(PpuContext *ctx, uint32_t rS, uint32_t rA, uint32_t rB) {
    vm_write32(ppu_ea_x(ctx, rA, rB), __builtin_bswap32(static_cast<uint32_t>(ctx->gpr[rS])));
}

// stmw: the low words of rS..r31 from EA on.
static inline void ppu_op_stmw(PpuContext *ctx, uint32_t rS, int32_t d, uint32_t rA) {
    uint64_t ea = ppu_ea_d(ctx, d, rA);
    for (uint32_t r = rS; r < 32; ++r, ea += 4) vm_write32(ea, ctx->gpr[r]);
}

// ---- Load-reserve and store-conditional ------------------------------------------------------------
// The reservation is the context's (address, size, value) of its last lwarx/ldarx; the conditional
// store is a host compare-and-swap of that value, so it fails exactly when the word changed in the
// meantime (a store of the same value by another agent goes unnoticed: the reservation is by value).
// A misaligned conditional store fails.

static inline uint64_t ppu_load_reserve(PpuContext *ctx, uint64_t ea, uint32_t size) {
    uint32_t a = static_cast<uint32_t>(ea);
    uint64_t v;
    if ((a & (size - 1)) == 0 && vm_load_is_fast(a, size)) {
        // Aligned: an atomic read, so the value is one a racing conditional store could also see.
        if (size == 4)
            v = __builtin_bswap32(__atomic_load_n(reinterpret_cast<uint32_t *>(vm_base + a), __ATOMIC_ACQUIRE));
        else
            v = __builtin_bswap64(__atomic_load_n(reinterpret_cast<uint64_t *>(vm_base + a), __ATOMIC_ACQUIRE));
    } else {
        v = size == 4 ? vm_read32(ea) : vm_read64(ea);
    }
    ctx->larx_addr = a;
    ctx->larx_size = size;
    ctx->larx_value = v;
    return v;
}

// EH (the exclusive-access hint) has no effect.
static inline void ppu_op_lwarx(PpuContext *ctx, uint32_t rD, uint32_t rA, uint32_t rB, uint32_t EH = 0) {
    (void)EH;
    ctx->gpr[rD] = ppu_load_reserve(ctx, ppu_ea_x(ctx, rA, rB), 4);
}
static inline void ppu_op_ldarx(PpuContext *ctx, uint32_t rD, uint32_t rA, uint32_t rB, uint32_t EH = 0) {
    (void)EH;
    ctx->gpr[rD] = ppu_load_reserve(ctx, ppu_ea_x(ctx, rA, rB), 8);
}

// The common case of a conditional store, inline: the reservation is held, the word is aligned and
// its page is on the short store path (vm_store_is_short: no store hook on, not the null page or a
// page of the RSX doorbell or raw-SPU windows, no line of it ever reserved by an SPU, and newer
// than every write-generation snapshot, so it needs no new one). Then every store rule reduces to the
// compare-and-swap on the reserved word, the only line the store writes. Anything else goes to the
// out-of-line conditional store, which runs each rule.
template <typename T>
PPU_MEMORY_OP bool ppu_store_conditional_inline(PpuContext *ctx, uint32_t a, T v) {
    constexpr uint32_t size = sizeof(T);
    if (__builtin_expect(ctx->larx_size == size && ctx->larx_addr == a && (a & (size - 1)) == 0 &&
                             vm_store_is_short<size>(a),
                         1)) {
        ctx->larx_size = 0;
        T want, put;
        if constexpr (size == 4) {
            want = __builtin_bswap32(static_cast<uint32_t>(ctx->larx_value));
            put = __builtin_bswap32(v);
        } else {
            want = __builtin_bswap64(ctx->larx_value);
            put = __builtin_bswap64(v);
        }
        return __atomic_compare_exchange_n(reinterpret_cast<T *>(vm_base + a), &want, put, false, __ATOMIC_SEQ_CST,
                                           __ATOMIC_SEQ_CST);
    }
    if constexpr (size == 4)
        return ppu_stcx32(ctx, a, v);
    else
        return ppu_stcx64(ctx, a, v);
}

// CR0 := EQ when the store happened, plus SO from XER.
static inline void ppu_op_stwcx_rc(PpuContext *ctx, uint32_t rS, uint32_t rA, uint32_t rB) {
    bool ok = ppu_store_conditional_inline<uint32_t>(ctx, static_cast<uint32_t>(ppu_ea_x(ctx, rA, rB)),
                                                     static_cast<uint32_t>(ctx->gpr[rS]));
    ppu_cr_set_field(ctx, 0, (ok ? PPU_CR_EQ : 0u) | ppu_xer_so_bit(ctx));
}
static inline void ppu_op_stdcx_rc(PpuContext *ctx, uint32_t rS, uint32_t rA, uint32_t rB) {
    bool ok = ppu_store_conditional_inline<uint64_t>(ctx, static_cast<uint32_t>(ppu_ea_x(ctx, rA, rB)), ctx->gpr[rS]);
    ppu_cr_set_field(ctx, 0, (ok ? PPU_CR_EQ : 0u) | ppu_xer_so_bit(ctx));
}

// ---- Barriers and cache instructions ---------------------------------------------------------------

// sync (L = 0) is a sequentially consistent host fence. lwsync (sync with L = 1), eieio and isync
// emit no host instruction: the host's own ordering covers them; they only keep the compiler from
// moving guest accesses across them.
static inline void ppu_op_sync(PpuContext *, uint32_t L = 0) {
    if (L == 1)
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}
static inline void ppu_op_lwsync(PpuContext *ctx) {
    ppu_op_sync(ctx, 1);
}
static inline void ppu_op_eieio(PpuContext *) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
}
static inline void ppu_op_isync(PpuContext *) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Cache hints and flushes: no effect; the EA is not even formed, so nothing can fault or report.
static inline void ppu_op_dcbt(PpuContext *, uint32_t, uint32_t, uint32_t = 0) {}
static inline void ppu_op_dcbtst(PpuContext *, uint32_t, uint32_t, uint32_t = 0) {}
static inline void ppu_op_dcbf(PpuContext *, uint32_t, uint32_t, uint32_t = 0) {}
static inline void ppu_op_dcbst(PpuContext *, uint32_t, uint32_t) {}
static inline void ppu_op_icbi(PpuContext *, uint32_t, uint32_t) {}

constexpr uint32_t PPU_CACHE_LINE = 128;

// dcbz zeroes the EA's 128-byte line through the 64-bit store helper, so it meets every store rule.
static inline void ppu_op_dcbz(PpuContext *ctx, uint32_t rA, uint32_t rB) {
    uint32_t line = static_cast<uint32_t>(ppu_ea_x(ctx, rA, rB)) & ~(PPU_CACHE_LINE - 1);
    for (uint32_t off = 0; off < PPU_CACHE_LINE; off += 8) vm_write64(line + off, 0);
}

// ---- FPSCR -----------------------------------------------------------------------------------------
// Architected bit order. No floating-point arithmetic reads or writes fpscr; only these instructions
// do. FEX and VX are never stored as given: they are derived from the other bits after every update.

constexpr uint32_t PPU_FPSCR_FX = 0x80000000u;
constexpr uint32_t PPU_FPSCR_FEX = 0x40000000u;
constexpr uint32_t PPU_FPSCR_VX = 0x20000000u;
constexpr uint32_t PPU_FPSCR_OX = 0x10000000u;
constexpr uint32_t PPU_FPSCR_UX = 0x08000000u;
constexpr uint32_t PPU_FPSCR_ZX = 0x04000000u;
constexpr uint32_t PPU_FPSCR_XX = 0x02000000u;
constexpr uint32_t PPU_FPSCR_VXSNAN = 0x01000000u;
constexpr uint32_t PPU_FPSCR_VXISI = 0x00800000u;
constexpr uint32_t PPU_FPSCR_VXIDI = 0x00400000u;
constexpr uint32_t PPU_FPSCR_VXZDZ = 0x00200000u;
constexpr uint32_t PPU_FPSCR_VXIMZ = 0x00100000u;
constexpr uint32_t PPU_FPSCR_VXVC = 0x00080000u;
constexpr uint32_t PPU_FPSCR_FR = 0x00040000u;
constexpr uint32_t PPU_FPSCR_FI = 0x00020000u;
constexpr uint32_t PPU_FPSCR_FPRF = 0x0001F000u;
constexpr uint32_t PPU_FPSCR_VXSOFT = 0x00000400u;
constexpr uint32_t PPU_FPSCR_VXSQRT = 0x00000200u;
constexpr uint32_t PPU_FPSCR_VXCVI = 0x00000100u;
constexpr uint32_t PPU_FPSCR_VE = 0x00000080u;
constexpr uint32_t PPU_FPSCR_OE = 0x00000040u;
constexpr uint32_t PPU_FPSCR_UE = 0x00000020u;
constexpr uint32_t PPU_FPSCR_ZE = 0x00000010u;
constexpr uint32_t PPU_FPSCR_XE = 0x00000008u;
constexpr uint32_t PPU_FPSCR_NI = 0x00000004u;
constexpr uint32_t PPU_FPSCR_RN = 0x00000003u;
// The invalid-operation bits VX summarises.
constexpr uint32_t PPU_FPSCR_VX_ALL = 0x01F80700u;
// The sticky exception bits (their 0 -> 1 transitions set FX), FEX and VX excluded.
constexpr uint32_t PPU_FPSCR_EXCEPTIONS = PPU_FPSCR_OX | PPU_FPSCR_UX | PPU_FPSCR_ZX | PPU_FPSCR_XX | PPU_FPSCR_VX_ALL;

// x with FEX and VX derived anew: VX from the invalid-operation bits, then FEX when one of VX, OX,
// UX, ZX, XX is set together with its enable bit (the summaries shifted right by 22 meet the enables).
static inline uint32_t ppu_fpscr_update_summary(uint32_t x) {
    x &= ~(PPU_FPSCR_FEX | PPU_FPSCR_VX);
    if (x & PPU_FPSCR_VX_ALL) x |= PPU_FPSCR_VX;
    if ((x >> 22) & x & 0xF8u) x |= PPU_FPSCR_FEX;
    return x;
}

// Floating-point record forms: CR1 := FX, FEX, VX, OX.
static inline void ppu_fpscr_record_cr1(PpuContext *ctx) {
    ppu_cr_set_field(ctx, 1, ctx->fpscr >> 28);
}

// mffs: frD's image := fpscr with an upper word of 0.
static inline void ppu_op_mffs(PpuContext *ctx, uint32_t frD) {
    ctx->fpr[frD] = ctx->fpscr;
}
static inline void ppu_op_mffs_rc(PpuContext *ctx, uint32_t frD) {
    ppu_op_mffs(ctx, frD);
    ppu_fpscr_record_cr1(ctx);
}

// mtfsf: the fields FLM selects (0x80 = field 0) take the low word of frB's image.
static inline void ppu_op_mtfsf(PpuContext *ctx, uint32_t FLM, uint32_t frB) {
    uint32_t m = ppu_crm_mask(FLM);
    uint32_t v = static_cast<uint32_t>(ctx->fpr[frB]);
    ctx->fpscr = ppu_fpscr_update_summary((ctx->fpscr & ~m) | (v & m));
}
static inline void ppu_op_mtfsf_rc(PpuContext *ctx, uint32_t FLM, uint32_t frB) {
    ppu_op_mtfsf(ctx, FLM, frB);
    ppu_fpscr_record_cr1(ctx);
}

// mtfsfi: field crfD := the 4-bit immediate.
static inline void ppu_op_mtfsfi(PpuContext *ctx, uint32_t crfD, uint32_t IMM) {
    uint32_t shift = 28 - 4 * (crfD & 7);
    uint32_t x = (ctx->fpscr & ~(0xFu << shift)) | ((IMM & 0xFu) << shift);
    ctx->fpscr = ppu_fpscr_update_summary(x);
}
static inline void ppu_op_mtfsfi_rc(PpuContext *ctx, uint32_t crfD, uint32_t IMM) {
    ppu_op_mtfsfi(ctx, crfD, IMM);
    ppu_fpscr_record_cr1(ctx);
}

// mtfsb0/mtfsb1: one bit (architected numbering); FEX and VX cannot be set or cleared this way.
// Setting a clear exception bit also sets FX.
static inline void ppu_op_mtfsb0(PpuContext *ctx, uint32_t crbD) {
    uint32_t bit = 0x80000000u >> (crbD & 31);
    ctx->fpscr = ppu_fpscr_update_summary(ctx->fpscr & ~bit);
}
static inline void ppu_op_mtfsb0_rc(PpuContext *ctx, uint32_t crbD) {
    ppu_op_mtfsb0(ctx, crbD);
    ppu_fpscr_record_cr1(ctx);
}
static inline void ppu_op_mtfsb1(PpuContext *ctx, uint32_t crbD) {
    uint32_t bit = 0x80000000u >> (crbD & 31);
    uint32_t x = ctx->fpscr;
    if ((bit & PPU_FPSCR_EXCEPTIONS) && !(x & bit)) x |= PPU_FPSCR_FX;
    ctx->fpscr = ppu_fpscr_update_summary(x | bit);
}
static inline void ppu_op_mtfsb1_rc(PpuContext *ctx, uint32_t crbD) {
    ppu_op_mtfsb1(ctx, crbD);
    ppu_fpscr_record_cr1(ctx);
}

// mcrfs: CR field crfD := FPSCR field crfS; the exception bits copied (FX and the sticky ones) are
// then cleared in fpscr.
static inline void ppu_op_mcrfs(PpuContext *ctx, uint32_t crfD, uint32_t crfS) {
    uint32_t shift = 28 - 4 * (crfS & 7);
    ppu_cr_set_field(ctx, crfD, ctx->fpscr >> shift);
    uint32_t clear = (0xFu << shift) & (PPU_FPSCR_FX | PPU_FPSCR_EXCEPTIONS);
    ctx->fpscr = ppu_fpscr_update_summary(ctx->fpscr & ~clear);
}
