// SPU floating point as this system computes it, bit for bit. Single precision is the SPU's own
// format: exponent field 0 is zero (denormal patterns read as zero and never appear), 255 an ordinary
// exponent (no infinities, no NaNs), results truncated toward zero, saturated above 2^129 and +0
// below 2^-126, every zero result +0. Double precision is host IEEE arithmetic with canonical NaNs
// and denormal inputs flushed.
//
// Lifted code evaluates most single-precision lanes inline through a double-precision shortcut that
// is taken only when it is exact (spu_lanes.h) and hands the other lanes to the slow paths below.
// The interpreter has its own copies of the rules (spu_interp_fp.cpp); only spu_fi_lanes is shared.
// Every function here is pure.
#pragma once

#include "runtime/spu/spu_context.h"

#include <cstdint>

// The estimate tables (low 23 bits used): frest by the top five fraction bits, frsqest by the lowest
// exponent bit and the top five fraction bits.
inline constexpr uint32_t spu_frest_table[32] = {
    0x007FFBE0, 0x007F87A6, 0x0070EF72, 0x00708B40, 0x00638B12, 0x00633AEA, 0x005792C4, 0x00574AA0,
    0x004CCA7E, 0x004C9262, 0x00430A44, 0x0042D62A, 0x003A2E12, 0x0039FDFA, 0x003215E4, 0x0031F1D2,
    0x002AA9BE, 0x002A85AC, 0x0023D59A, 0x0023BD8E, 0x001D8576, 0x001D8576, 0x0017AD5A, 0x0017AD5A,
    0x00124543, 0x00124543, 0x000D392D, 0x000D392D, 0x0008851A, 0x0008851A, 0x00041D07, 0x00041D07,
};
inline constexpr uint32_t spu_frsqest_table[64] = {
    0x00350160, 0x0034E954, 0x002F993D, 0x002F993D, 0x002AA523, 0x002AA523, 0x0026190D, 0x0026190D,
    0x0021E4F9, 0x0021E4F9, 0x001E00E9, 0x001E00E9, 0x001A5CD9, 0x001A5CD9, 0x0016F8CB, 0x0016F8CB,
    0x0013CCC0, 0x0013CCC0, 0x0010CCB3, 0x0010CCB3, 0x000E00AA, 0x000E00AA, 0x000B58A1, 0x000B58A1,
    0x0008D498, 0x0008D498, 0x00067491, 0x00067491, 0x00043089, 0x00043089, 0x00020C83, 0x00020C83,
    0x007FFDF4, 0x007FD1DE, 0x007859C8, 0x00783DBA, 0x0071559C, 0x0071559C, 0x006AE57C, 0x006AE57C,
    0x0064F561, 0x0064F561, 0x005F7149, 0x005F7149, 0x005A4D33, 0x005A4D33, 0x0055811F, 0x0055811F,
    0x0051050F, 0x0051050F, 0x004CC8FE, 0x004CC8FE, 0x0048D0F0, 0x0048D0F0, 0x004510E4, 0x004510E4,
    0x004180D7, 0x004180D7, 0x003E24CC, 0x003E24CC, 0x003AF4C3, 0x003AF4C3, 0x0037E8BA, 0x0037E8BA,
};

constexpr uint64_t SPU_DOUBLE_NAN = 0x7FF8000000000000ull;
constexpr uint32_t SPU_SINGLE_NAN = 0x7FC00000u;

// Slow paths of lifted code. lanes holds the inline results; a lane whose mask word has bit 31 set is
// already right. Each computes the other lanes exactly into lanes, then copies lanes to out.
void spu_fm_lanes_slow(SpuReg *out, SpuReg *lanes, const SpuReg *mask, const SpuReg *a, const SpuReg *b);
// a + (b ^ sign): sign 0 for fa, 0x80000000 for fs.
void spu_fa_lanes_slow(SpuReg *out, SpuReg *lanes, const SpuReg *mask, const SpuReg *a, const SpuReg *b,
                       uint32_t sign);
// (a ^ sign) * b + c: sign 0 for fma, 0x80000000 for fnms.
void spu_fma_lanes_slow(SpuReg *out, SpuReg *lanes, const SpuReg *mask, const SpuReg *a, const SpuReg *b,
                        const SpuReg *c, uint32_t sign);
// a * b - c.
void spu_fms_lanes_slow(SpuReg *out, SpuReg *lanes, const SpuReg *mask, const SpuReg *a, const SpuReg *b,
                        const SpuReg *c);
// a * b + c, the same results as spu_fma_lanes_slow with sign 0 (one image calls this copy).
void spu_fma_lanes_slow_copy(SpuReg *out, SpuReg *lanes, const SpuReg *mask, const SpuReg *a, const SpuReg *b,
                             const SpuReg *c);

// Conversions of all four lanes with the instruction's 8-bit scale operand.
void spu_cfltu_lanes(SpuReg *out, const SpuReg *in, uint32_t i8);
void spu_cflts_lanes(SpuReg *out, const SpuReg *in, uint32_t i8);
// fi on all four lanes (a = RA, b = RB, the estimate); lifted code and the interpreter share it.
void spu_fi_lanes(SpuReg *out, const SpuReg *a, const SpuReg *b);

// The exact sum of two signed operands {sign bit, significand, exponent of its lowest bit} through
// the single-precision result rule.
uint32_t spu_fp_add_exact(uint32_t sign1, uint64_t m1, int32_t q1, uint32_t sign2, uint64_t m2, int32_t q2);

// The interpreter's lane function for (a ^ sign_a) * b + (c ^ sign_c): fma (0, 0), fms (0,
// 0x80000000), fnms (0x80000000, 0).
uint32_t spu_fp_fma_lane(uint32_t a, uint32_t b, uint32_t c, uint32_t sign_a, uint32_t sign_c);

// The estimates, one lane.
inline uint32_t spu_frest_lane(uint32_t x) {
    const uint32_t e = (x >> 23) & 0xFF;
    const uint32_t re = e == 0 ? 255 : e <= 252 ? 253 - e : 0;
    return (x & 0x80000000u) | re << 23 | (spu_frest_table[(x >> 18) & 0x1F] & 0x7FFFFF);
}
inline uint32_t spu_frsqest_lane(uint32_t x) {
    const uint32_t e = (x >> 23) & 0xFF;
    const uint32_t re = e == 0 ? 255 : 190 - ((e + 1) >> 1);
    return re << 23 | (spu_frsqest_table[(x >> 18) & 0x3F] & 0x7FFFFF);
}
