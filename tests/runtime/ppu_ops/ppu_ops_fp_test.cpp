// Scalar floating point of lifted code, bit for bit: which NaN an operation returns and how it is
// quieted, the default NaN, signed zeros, the double rounding of the single forms, saturating
// conversions, compares into one CR field, fsel, the estimates, single-precision loads and stores,
// and that nothing but the target (and CR1 for record forms) changes, FPSCR included.
#include "runtime/ppu/ppu_ops_fp.h"

#include "runtime/memory/vm.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Copies the bits instead of converting the value, so img(1.0) is 0x3ff0000000000000. The register
// file holds 64-bit images, and tests compare those because == on doubles cannot tell -0 from +0
// or match a NaN.
uint64_t img(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

double dbl(uint64_t b) {
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}

// Pads to 16 digits so that equal images give equal strings. The checks compare these strings,
// which makes a failure print both sides in hex. A 32-bit word is widened first: 0x3f800000 prints
// as 0x000000003f800000.
std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%016" PRIx64, v);
    return buf;
}

// Only bit 63 is set, so the tests also use this as a sign mask: x ^ NEG_ZERO flips the sign, x &
// ~NEG_ZERO clears it and x | NEG_ZERO sets it.
constexpr uint64_t NEG_ZERO = 0x8000000000000000ull;
constexpr uint64_t POS_INF = 0x7ff0000000000000ull;
constexpr uint64_t NEG_INF = 0xfff0000000000000ull;
// Differs from HOST_NAN in the sign bit alone. Invalid arithmetic and frsqrte are expected to give
// this one, fsqrt and fsqrts of a negative number the other, so the two must not be swapped in the
// tables.
constexpr uint64_t DEFAULT_NAN = 0x7ff8000000000000ull;
constexpr uint64_t HOST_NAN = 0xfff8000000000000ull;
constexpr uint64_t FLT_MAX_IMG = 0x47efffffe0000000ull;

// NaNs with payload bits both above and below the 29 a narrowing drops, so that a wrong operand,
// a missing quiet bit or a missing narrowing all show.
constexpr uint64_t SNAN_A = 0x7ff00000a0000001ull;    // signalling
// Quieting sets bit 51, the top fraction bit, and leaves the rest: 0x7ff00000... becomes
// 0x7ff80000....
constexpr uint64_t SNAN_A_Q = 0x7ff80000a0000001ull;  // ... quieted
// Narrowing clears the low 29 bits, since a single has 23 fraction bits against 52. The low word
// 0xa0000001 keeps its top three bits and becomes 0xa0000000.
constexpr uint64_t SNAN_A_S = 0x7ff80000a0000000ull;  // ... quieted and narrowed
constexpr uint64_t QNAN_B = 0x7ff8000140000002ull;
constexpr uint64_t QNAN_B_S = 0x7ff8000140000000ull;
constexpr uint64_t SNAN_N = 0xfff0000060000003ull;  // negative, signalling
constexpr uint64_t SNAN_N_Q = 0xfff8000060000003ull;
constexpr uint64_t SNAN_N_S = 0xfff8000060000000ull;
constexpr uint64_t QNAN_C = 0x7ffc000000000004ull;
// The 4 lies in the dropped bits and goes; the payload bit just below the quiet bit stays.
constexpr uint64_t QNAN_C_S = 0x7ffc000000000000ull;

using Op1 = void (*)(PpuContext *, uint32_t, uint32_t);
using Op2 = void (*)(PpuContext *, uint32_t, uint32_t, uint32_t);
using Op3 = void (*)(PpuContext *, uint32_t, uint32_t, uint32_t, uint32_t);
using CmpOp = void (*)(PpuContext *, uint32_t, uint32_t, uint32_t);

// Operands sit in f1 (frA), f2 (frB) and f3 (frC); the result goes to f4.
constexpr uint32_t FA = 1, FB = 2, FC = 3, FD = 4;
// Register i starts as this plus i, so a write to a wrong register, or a copy from a neighbour,
// does not leave the value that was there.
constexpr uint64_t UNTOUCHED = 0x0123456789abcdefull;

// A context with zeroed fields except for the floating-point registers, which get distinct
// patterns. Each run builds a new one, so no result depends on the operation before it.
struct Ctx {
    PpuContext c{};
    Ctx() {
        for (uint32_t i = 0; i < 32; ++i) c.fpr[i] = UNTOUCHED + i;
    }
};

// Reads the target from the same context the operation wrote. If the operation did nothing, the
// result is UNTOUCHED + 4, which matches no row's expected image.
uint64_t run1(Op1 op, uint64_t b) {
    Ctx x;
    x.c.fpr[FB] = b;
    op(&x.c, FD, FB);
    return x.c.fpr[FD];
}

// fadd frD,frA,frB and fmul frD,frA,frC have the same shape; the second operand is in f2 for both.
uint64_t run2(Op2 op, uint64_t a, uint64_t second) {
    Ctx x;
    x.c.fpr[FA] = a;
    x.c.fpr[FB] = second;
    op(&x.c, FD, FA, FB);
    return x.c.fpr[FD];
}

// Assembler order: frD, frA, frC, frB.
uint64_t run3(Op3 op, uint64_t a, uint64_t b, uint64_t c) {
    // The parameters come in the order a, b, c, but the call below passes frC ahead of frB.
    // Swapping them there would turn a * c + b into a * b + c.
    Ctx x;
    x.c.fpr[FA] = a;
    x.c.fpr[FB] = b;
    x.c.fpr[FC] = c;
    op(&x.c, FD, FA, FC, FB);
    return x.c.fpr[FD];
}

struct Row1 {
    const char *name;
    Op1 op;
    uint64_t b, want;
};

struct Row2 {
    const char *name;
    Op2 op;
    uint64_t a, second, want;
};

struct Row3 {
    const char *name;
    Op3 op;
    // Columns follow the register letters, not the assembler order: a row {a, b, c} for fmadd
    // expects a * c + b, with b as the addend.
    uint64_t a, b, c, want;
};

// The trace carries the operation's name and its operand images, so a failing row can be found
// without its index. The checks are EXPECTs, so the remaining rows still run after a failure.
void check(const Row1 *rows, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const Row1 &r = rows[i];
        SCOPED_TRACE(std::string(r.name) + "(" + hex(r.b) + ")");
        EXPECT_EQ(hex(run1(r.op, r.b)), hex(r.want));
    }
}

void check(const Row2 *rows, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const Row2 &r = rows[i];
        SCOPED_TRACE(std::string(r.name) + "(" + hex(r.a) + ", " + hex(r.second) + ")");
        EXPECT_EQ(hex(run2(r.op, r.a, r.second)), hex(r.want));
    }
}

void check(const Row3 *rows, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const Row3 &r = rows[i];
        SCOPED_TRACE(std::string(r.name) + "(a " + hex(r.a) + ", b " + hex(r.b) + ", c " + hex(r.c) + ")");
        EXPECT_EQ(hex(run3(r.op, r.a, r.b, r.c)), hex(r.want));
    }
}

// Takes the row count from the array type, so a table can grow without a length to keep in step.
// The inner call passes a length as well and therefore picks the overload for that row type.
template <typename Row, size_t N>
void check(const Row (&rows)[N]) {
    check(rows, N);
}

// Fills the first two fields of a row: OP(fadd) becomes "fadd", ppu_op_fadd. The name in the trace
// thus cannot drift from the function that is called.
#define OP(name) #name, ppu_op_##name

// ---- NaN choice -----------------------------------------------------------------------------------

TEST(FpNan, TwoOperandFormsTakeTheFirstNanInOperandOrderQuieted) {
    // The three arrays are parallel and indexed by k, so an operation must sit at the same
    // position in each. The loop bound of 4 has to change with them.
    const Op2 doubles[] = {ppu_op_fadd, ppu_op_fsub, ppu_op_fmul, ppu_op_fdiv};
    const Op2 singles[] = {ppu_op_fadds, ppu_op_fsubs, ppu_op_fmuls, ppu_op_fdivs};
    const char *names[] = {"add", "sub", "mul", "div"};
    struct Case {
        // The single form needs its own expected value because the chosen NaN also loses its low
        // 29 bits, as in 0x7ff80000a0000001 against 0x7ff80000a0000000.
        uint64_t a, second, want_double, want_single;
    } cases[] = {
        {SNAN_A, QNAN_B, SNAN_A_Q, SNAN_A_S},    // frA wins and is quieted
        {QNAN_B, SNAN_A, QNAN_B, QNAN_B_S},      // frA wins even when the other one signals
        {img(1.0), SNAN_N, SNAN_N_Q, SNAN_N_S},  // sign kept
        {SNAN_N, img(1.0), SNAN_N_Q, SNAN_N_S},
        {POS_INF, QNAN_C, QNAN_C, QNAN_C_S},
        {img(0.0), QNAN_B, QNAN_B, QNAN_B_S},    // 0 / NaN and 0 * NaN are the NaN, not invalid
    };
    for (int k = 0; k < 4; ++k) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(names[k]) + "(" + hex(c.a) + ", " + hex(c.second) + ")");
            EXPECT_EQ(hex(run2(doubles[k], c.a, c.second)), hex(c.want_double));
            // The single form gets the same unrounded operands as the double form. Narrowing thus
            // has to happen on the result, not be supplied by the input.
            EXPECT_EQ(hex(run2(singles[k], c.a, c.second)), hex(c.want_single));
        }
    }
}

// All four double forms share one expected image per case. If the final negation of fnmadd or
// fnmsub reached a NaN, SNAN_A would come back as 0xfff80000a0000001 and the row would fail for
// those two only.
TEST(FpNan, FusedFormsTestFrAThenFrBThenFrCAndNeverNegateTheNan) {
    const Op3 doubles[] = {ppu_op_fmadd, ppu_op_fmsub, ppu_op_fnmadd, ppu_op_fnmsub};
    const Op3 singles[] = {ppu_op_fmadds, ppu_op_fmsubs, ppu_op_fnmadds, ppu_op_fnmsubs};
    // Position k names both the double and the single form; the single one is checked under the
    // same trace, without its trailing s.
    const char *names[] = {"fmadd", "fmsub", "fnmadd", "fnmsub"};
    struct Case {
        uint64_t a, b, c, want_double, want_single;
    } cases[] = {
        {SNAN_A, QNAN_B, QNAN_C, SNAN_A_Q, SNAN_A_S},
        {img(2.0), QNAN_B, SNAN_A, QNAN_B, QNAN_B_S},  // frB before frC, even a signalling frC
        {img(2.0), QNAN_B, QNAN_C, QNAN_B, QNAN_B_S},
        {img(2.0), img(3.0), SNAN_N, SNAN_N_Q, SNAN_N_S},
        {SNAN_N, img(1.0), img(1.0), SNAN_N_Q, SNAN_N_S},  // negative NaN keeps its sign
        {img(0.0), SNAN_N, POS_INF, SNAN_N_Q, SNAN_N_S},   // NaN addend beats the invalid 0 * inf
        {QNAN_C, SNAN_A, SNAN_N, QNAN_C, QNAN_C_S},
    };
    for (int k = 0; k < 4; ++k) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(names[k]) + "(a " + hex(c.a) + ", b " + hex(c.b) + ", c " + hex(c.c) + ")");
            // With a = 2.0, b = QNAN_B and c = SNAN_A the result must be QNAN_B. A test of the
            // operands in argument order would meet c first and return SNAN_A_Q.
            EXPECT_EQ(hex(run3(doubles[k], c.a, c.b, c.c)), hex(c.want_double));
            EXPECT_EQ(hex(run3(singles[k], c.a, c.b, c.c)), hex(c.want_single));
        }
    }
}

// No operand here is a NaN, so the result has to be generated and not propagated. Comparing images
// catches the sign: HOST_NAN is a NaN too, but fails these rows.
TEST(FpNan, InvalidOperationsGiveThePositiveDefaultNan) {
    const Row2 two[] = {
        {OP(fsub), POS_INF, POS_INF, DEFAULT_NAN},  {OP(fadd), POS_INF, NEG_INF, DEFAULT_NAN},
        {OP(fadd), NEG_INF, POS_INF, DEFAULT_NAN},  {OP(fdiv), img(0.0), img(0.0), DEFAULT_NAN},
        {OP(fdiv), NEG_ZERO, img(0.0), DEFAULT_NAN}, {OP(fdiv), POS_INF, NEG_INF, DEFAULT_NAN},
        {OP(fmul), img(0.0), POS_INF, DEFAULT_NAN}, {OP(fmul), NEG_INF, NEG_ZERO, DEFAULT_NAN},
        {OP(fsubs), POS_INF, POS_INF, DEFAULT_NAN}, {OP(fdivs), img(0.0), img(0.0), DEFAULT_NAN},
        {OP(fmuls), img(0.0), NEG_INF, DEFAULT_NAN}, {OP(fadds), NEG_INF, POS_INF, DEFAULT_NAN},
    };
    check(two);
    // The product is a * c, so the first row is 0 * inf plus 1.0. For the negated forms the
    // expected NaN stays positive, which means that the sign change must skip generated NaNs as
    // well as propagated ones.
    const Row3 three[] = {
        {OP(fmadd), img(0.0), img(1.0), POS_INF, DEFAULT_NAN},   // 0 * inf
        {OP(fmadd), img(1.0), NEG_INF, POS_INF, DEFAULT_NAN},    // inf - inf
        {OP(fmsub), img(1.0), POS_INF, POS_INF, DEFAULT_NAN},    // inf - inf through the negated frB
        {OP(fnmadd), img(0.0), img(1.0), POS_INF, DEFAULT_NAN},  // not negated
        {OP(fnmsub), img(1.0), POS_INF, POS_INF, DEFAULT_NAN},
        {OP(fmadds), img(1.0), NEG_INF, POS_INF, DEFAULT_NAN},
        {OP(fnmadds), NEG_ZERO, img(1.0), NEG_INF, DEFAULT_NAN},
        {OP(fnmsubs), img(1.0), POS_INF, POS_INF, DEFAULT_NAN},
    };
    check(three);
}

// ---- Ordinary results, signed zeros, infinities --------------------------------------------------

TEST(FpArith, SignedZerosAndInfinities) {
    // Zeros are compared by image, so the sign counts. In round-to-nearest, -0 + -0 stays -0,
    // while -0 + 0 and 1.0 - 1.0 give +0. The fmuls rows have products of 2^200 and -2^-200: both
    // fit a double, but as singles they become +inf and -0.
    const Row2 two[] = {
        {OP(fadd), NEG_ZERO, NEG_ZERO, NEG_ZERO},     {OP(fadd), NEG_ZERO, img(0.0), img(0.0)},
        {OP(fsub), NEG_ZERO, img(0.0), NEG_ZERO},     {OP(fsub), img(1.0), img(1.0), img(0.0)},
        {OP(fmul), NEG_ZERO, img(5.0), NEG_ZERO},     {OP(fmul), img(-2.0), img(0.0), NEG_ZERO},
        {OP(fdiv), NEG_ZERO, img(3.0), NEG_ZERO},     {OP(fdiv), img(1.0), NEG_ZERO, NEG_INF},
        {OP(fdiv), img(-1.0), img(0.0), NEG_INF},     {OP(fdiv), img(1.0), POS_INF, img(0.0)},
        {OP(fadds), NEG_ZERO, NEG_ZERO, NEG_ZERO},    {OP(fdivs), img(-1.0), img(0.0), NEG_INF},
        {OP(fmuls), img(0x1p100), img(0x1p100), POS_INF},  // fine in double, overflows single
        {OP(fmuls), img(-0x1p-100), img(0x1p-100), NEG_ZERO},
        {OP(fadd), img(1.5), img(2.25), img(3.75)},   {OP(fdiv), img(1.0), img(3.0), 0x3fd5555555555555ull},
        {OP(fdivs), img(1.0), img(3.0), 0x3fd5555560000000ull},
    };
    check(two);
    // An exact cancellation gives +0, and the negated forms then turn it into -0: fnmsub with
    // three ones is -(1 * 1 - 1). Writing that as 1 - 1 * 1 would give +0 and fail.
    const Row3 three[] = {
        {OP(fmadd), NEG_ZERO, NEG_ZERO, img(1.0), NEG_ZERO},
        {OP(fmadd), NEG_ZERO, img(0.0), img(1.0), img(0.0)},
        {OP(fmsub), NEG_ZERO, img(0.0), img(1.0), NEG_ZERO},
        {OP(fnmadd), img(1.0), img(-1.0), img(1.0), NEG_ZERO},  // +0 result negated
        {OP(fnmsub), img(1.0), img(1.0), img(1.0), NEG_ZERO},
        {OP(fnmadd), img(2.0), img(0.0), img(0.75), img(-1.5)},
        {OP(fnmadds), img(2.0), img(0.0), img(0.75), img(-1.5)},
        {OP(fnmsub), img(2.0), img(5.0), img(3.0), img(-1.0)},
        {OP(fnmadd), img(0x1p1000), img(0.0), img(0x1p1000), NEG_INF},
        {OP(fmadds), img(0x1p100), img(0.0), img(0x1p100), POS_INF},
        {OP(fnmsubs), img(-0x1p-100), img(0.0), img(0x1p-100), img(0.0)},  // -(-0) underflowed
    };
    check(three);
}

// Every operand must be read before the target is written. The results chain through f1: 3 + 3
// gives 6, which the fused operation then uses as all three operands and overwrites.
TEST(FpArith, TargetMayNameASource) {
    PpuContext c{};
    c.fpr[1] = img(3.0);
    ppu_op_fadd(&c, 1, 1, 1);
    EXPECT_EQ(dbl(c.fpr[1]), 6.0);
    ppu_op_fmadd(&c, 1, 1, 1, 1);  // 6 * 6 + 6
    EXPECT_EQ(dbl(c.fpr[1]), 42.0);
    c.fpr[2] = img(2.0);
    // The target f2 is also frC and frB, while f1 still holds 42 from the step before.
    ppu_op_fnmsubs(&c, 2, 1, 2, 2);  // -(42 * 2 - 2)
    EXPECT_EQ(dbl(c.fpr[2]), -82.0);
}

// ---- Rounding: fused once, single forms twice -----------------------------------------------------

TEST(FpRounding, FusedFormsRoundOnce) {
    // (1 + 2^-30)^2 = 1 + 2^-29 + 2^-60: only a fused multiply-add keeps the 2^-60.
    const uint64_t a = img(0x1.00000004p0), p = img(0x1.00000008p0);
    // p is a * a rounded to double, so flipping its sign makes fmadd compute a * a - p. A product
    // rounded on its own would equal p exactly and leave 0 in place of 2^-60.
    const Row3 rows[] = {
        {OP(fmadd), a, p ^ NEG_ZERO, a, img(0x1p-60)},
        {OP(fmsub), a, p, a, img(0x1p-60)},
        {OP(fnmsub), a, p, a, img(-0x1p-60)},
        {OP(fnmadd), a, p ^ NEG_ZERO, a, img(-0x1p-60)},
        {OP(fmadds), a, p ^ NEG_ZERO, a, img(0x1p-60)},
    };
    check(rows);
}

// The expected values depend on rounding twice. Computing the single forms in one step, for
// instance with a single-precision fused multiply-add, would give the other neighbour and fail
// here.
TEST(FpRounding, SingleFormsRoundToDoubleThenToSingle) {
    // Exact values just above the single midpoint 1 + 2^-24 whose double rounding lands exactly on
    // it: the second rounding then goes to even (1.0), where one rounding would give 1 + 2^-23.
    const uint64_t one = img(1.0);
    const uint64_t above = img(0x1.00000008p-24);  // 2^-24 + 2^-53
    // Near 1 doubles are 2^-52 apart, so 1 + 2^-24 + 2^-53 is itself a tie and goes to the even 1
    // + 2^-24. That is the single midpoint, which then goes to 1.0.
    const Row2 two[] = {
        {OP(fadds), one, above, one},
        {OP(fsubs), one, above ^ NEG_ZERO, one},
        {OP(fadd), one, above, img(0x1.000001p0)},  // the double form keeps the tie point
    };
    check(two);
    const uint64_t c = img(0x1.000001p0);  // 1 + 2^-24, so a * c + b = 1 + 2^-24 + 2^-53 exactly
    const uint64_t b = img(0x1p-53);
    // The sign of b is flipped for the subtracting forms, so all the rows share one exact sum. The
    // negated forms mirror the result to -1.0, and the double form stops after the first rounding,
    // at c.
    const Row3 three[] = {
        {OP(fmadds), one, b, c, one},
        {OP(fmsubs), one, b ^ NEG_ZERO, c, one},
        {OP(fnmadds), one, b, c, img(-1.0)},
        {OP(fnmsubs), one, b ^ NEG_ZERO, c, img(-1.0)},
        {OP(fmadd), one, b, c, c},
    };
    check(three);
}

// ---- Square root and the estimates ----------------------------------------------------------------

TEST(FpSqrt, NegativeGivesTheHostNanAndNanComesBackQuiet) {
    // The sign test must let -0 through: it is its own root, while the smallest negative denormal
    // already gives a NaN. A NaN operand keeps its own sign and payload instead of becoming
    // HOST_NAN. The root of 2^-298 is 2^-149, the smallest single denormal, so a flush to zero
    // would show.
    const Row1 rows[] = {
        {OP(fsqrt), img(-1.0), HOST_NAN},
        {OP(fsqrt), NEG_INF, HOST_NAN},
        {OP(fsqrt), 0x8000000000000001ull, HOST_NAN},  // negative denormal
        {OP(fsqrt), NEG_ZERO, NEG_ZERO},
        {OP(fsqrt), img(0.0), img(0.0)},
        {OP(fsqrt), POS_INF, POS_INF},
        {OP(fsqrt), img(4.0), img(2.0)},
        {OP(fsqrt), img(2.0), 0x3ff6a09e667f3bcdull},
        {OP(fsqrt), SNAN_A, SNAN_A_Q},
        {OP(fsqrt), SNAN_N, SNAN_N_Q},
        {OP(fsqrt), QNAN_B, QNAN_B},
        {OP(fsqrts), img(2.0), 0x3ff6a09e60000000ull},
        {OP(fsqrts), img(-1.0), HOST_NAN},
        {OP(fsqrts), NEG_ZERO, NEG_ZERO},
        {OP(fsqrts), SNAN_A, SNAN_A_S},
        {OP(fsqrts), img(0x1p-298), img(0x1p-149)},  // single denormal, no flush
    };
    check(rows);
}

// Expected values are 1/x and 1/sqrt(x) at full precision for the format, not a coarse
// approximation: fres(3.0) must be 1/3 rounded to single in its last bit.
TEST(FpEstimate, ReciprocalAndRootEstimatesAreExactQuotients) {
    // The two differ in range. 2^500 would overflow a single, so the frsqrte row shows that its
    // result is not narrowed, while fres of 2^-130 must become infinity. -0 counts as a zero and
    // gives -inf for both; only numbers below zero make frsqrte invalid.
    const Row1 rows[] = {
        {OP(fres), img(2.0), img(0.5)},
        {OP(fres), img(3.0), 0x3fd5555560000000ull},  // single precision
        {OP(fres), img(0.0), POS_INF},
        {OP(fres), NEG_ZERO, NEG_INF},
        {OP(fres), POS_INF, img(0.0)},
        {OP(fres), NEG_INF, NEG_ZERO},
        {OP(fres), img(0x1p-130), POS_INF},  // 2^130 overflows single
        {OP(fres), img(0x1p127), img(0x1p-127)},  // single denormal
        {OP(fres), SNAN_A, SNAN_A_S},
        {OP(fres), SNAN_N, SNAN_N_S},
        {OP(frsqrte), img(4.0), img(0.5)},
        {OP(frsqrte), img(0x1p-1000), img(0x1p500)},  // double precision
        {OP(frsqrte), img(0.0), POS_INF},
        {OP(frsqrte), NEG_ZERO, NEG_INF},
        {OP(frsqrte), POS_INF, img(0.0)},
        {OP(frsqrte), img(-1.0), DEFAULT_NAN},
        {OP(frsqrte), NEG_INF, DEFAULT_NAN},
        {OP(frsqrte), SNAN_A, SNAN_A_Q},
        {OP(frsqrte), SNAN_N, SNAN_N_Q},
    };
    check(rows);
}

// ---- frsp -------------------------------------------------------------------------------------------

TEST(FpFrsp, RoundsToNearestSingleAndTruncatesNanPayloads) {
    // 1e-40 is about 71362.4 steps of 2^-149, the spacing of single denormals, so the nearest one
    // is 71362 steps.
    const uint64_t denormal_near_1e40 = img(std::ldexp(71362.0, -149));
    // The largest single is 0x1.fffffe times 2^127 and the next step would be 2^128, so 0x1.ffffff
    // times 2^127 is the midpoint that overflows. For 0xfff0000000000001 the whole payload is
    // dropped; without the quiet bit the image left would be -inf.
    const Row1 rows[] = {
        {OP(frsp), SNAN_A, SNAN_A_S},                                    // 0x7ff80000a0000000
        {OP(frsp), 0xfff0000000000001ull, HOST_NAN},                     // payload only in the dropped bits
        {OP(frsp), DEFAULT_NAN, DEFAULT_NAN},
        {OP(frsp), img(1e300), POS_INF},
        {OP(frsp), img(-1e300), NEG_INF},
        {OP(frsp), img(0x1.fffffe0000001p127), FLT_MAX_IMG},             // just above FLT_MAX
        {OP(frsp), img(0x1.fffffefffffffp127), FLT_MAX_IMG},             // just below the midpoint
        {OP(frsp), img(0x1.ffffffp127), POS_INF},                        // the midpoint goes to even
        {OP(frsp), img(-0x1.fffffe0000001p127), FLT_MAX_IMG ^ NEG_ZERO},
        {OP(frsp), img(-0x1.ffffffp127), NEG_INF},
        {OP(frsp), img(1e-40), denormal_near_1e40},
        {OP(frsp), img(0x1p-150), img(0.0)},                             // tie between 0 and 2^-149
        {OP(frsp), img(0x1.0000000000001p-150), img(0x1p-149)},
        {OP(frsp), img(-0x1p-150), NEG_ZERO},
        {OP(frsp), img(0x1.000001p0), img(1.0)},                         // tie to even
        {OP(frsp), img(0x1.000003p0), img(0x1.000004p0)},
        {OP(frsp), NEG_ZERO, NEG_ZERO},
        {OP(frsp), POS_INF, POS_INF},
    };
    check(rows);
}

// ---- Conversions ------------------------------------------------------------------------------------

TEST(FpConvert, FctiwzTruncatesSaturatesAndSignExtends) {
    // The full 64-bit image is compared, so the 32-bit result must arrive sign-extended: -1.5
    // truncates to -1, which is all ones. 2147483647.9 and -2147483648.9 look out of range but
    // truncate into it. A NaN gives the lowest integer whatever its sign.
    const Row1 rows[] = {
        {OP(fctiwz), img(2147483647.9), 0x000000007fffffffull},
        {OP(fctiwz), img(-2147483648.9), 0xffffffff80000000ull},
        {OP(fctiwz), DEFAULT_NAN, 0xffffffff80000000ull},
        {OP(fctiwz), SNAN_N, 0xffffffff80000000ull},
        {OP(fctiwz), img(-1.5), 0xffffffffffffffffull},
        {OP(fctiwz), POS_INF, 0x000000007fffffffull},
        {OP(fctiwz), NEG_INF, 0xffffffff80000000ull},
        {OP(fctiwz), img(1e10), 0x000000007fffffffull},
        {OP(fctiwz), img(-1e10), 0xffffffff80000000ull},
        {OP(fctiwz), img(2147483648.0), 0x000000007fffffffull},
        {OP(fctiwz), img(-2147483648.0), 0xffffffff80000000ull},
        {OP(fctiwz), img(-2147483647.5), 0xffffffff80000001ull},
        {OP(fctiwz), img(2147483646.5), 0x000000007ffffffeull},
        {OP(fctiwz), NEG_ZERO, 0},
        {OP(fctiwz), img(-0.99), 0},
        {OP(fctiwz), img(0x1p-1074), 0},
    };
    check(rows);
}

// The upper limit is not symmetric: 2^63 is one too large and saturates, whereas -2^63 is a valid
// result that happens to equal the saturated value.
TEST(FpConvert, FctidzTruncatesAndSaturates) {
    // The largest double below 2^63 is 2^63 - 1024, hence 0x7ffffffffffffc00; it must convert
    // exactly and not saturate. 4294967296.75 gives 2^32, which a conversion passing through 32
    // bits would lose.
    const Row1 rows[] = {
        {OP(fctidz), POS_INF, 0x7fffffffffffffffull},
        {OP(fctidz), NEG_INF, 0x8000000000000000ull},
        {OP(fctidz), img(-0.5), 0},
        {OP(fctidz), DEFAULT_NAN, 0x8000000000000000ull},
        {OP(fctidz), SNAN_A, 0x8000000000000000ull},
        {OP(fctidz), img(0x1p63), 0x7fffffffffffffffull},
        {OP(fctidz), img(-0x1p63), 0x8000000000000000ull},
        {OP(fctidz), img(0x1.fffffffffffffp62), 0x7ffffffffffffc00ull},
        {OP(fctidz), img(-0x1.fffffffffffffp62), 0x8000000000000400ull},
        {OP(fctidz), img(1e19), 0x7fffffffffffffffull},
        {OP(fctidz), img(-1e300), 0x8000000000000000ull},
        {OP(fctidz), img(-2.5), 0xfffffffffffffffeull},
        {OP(fctidz), img(4294967296.75), 0x0000000100000000ull},
    };
    check(rows);
}

// The rounding mode is fixed: the same table has to hold for all four values of the RN field, and
// the field must come back as it was set.
TEST(FpConvert, FctiwAndFctidRoundToNearestEvenWhateverFpscrSays) {
    // Halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. 4503599627370497 is 2^52 +
    // 1, already an integer where doubles are 1 apart; adding 0.5 and truncating would turn it
    // into 2^52 + 2.
    const Row1 rows[] = {
        {OP(fctiw), img(2.5), 2},
        {OP(fctiw), img(3.5), 4},
        {OP(fctiw), img(2.7), 3},
        {OP(fctiw), img(-2.5), 0xfffffffffffffffeull},
        {OP(fctiw), img(-2.7), 0xfffffffffffffffdull},
        {OP(fctiw), img(-0.5), 0},
        {OP(fctiw), img(2147483646.5), 0x000000007ffffffeull},
        {OP(fctiw), img(2147483647.4), 0x000000007fffffffull},
        {OP(fctiw), img(-2147483648.5), 0xffffffff80000000ull},
        {OP(fctiw), img(-2147483647.5), 0xffffffff80000000ull},  // rounds to -2^31, in range
        {OP(fctiw), DEFAULT_NAN, 0xffffffff80000000ull},
        {OP(fctiw), POS_INF, 0x000000007fffffffull},
        {OP(fctid), img(4503599627370495.5), 4503599627370496ull},
        {OP(fctid), img(4503599627370494.5), 4503599627370494ull},
        {OP(fctid), img(4503599627370497.0), 4503599627370497ull},
        {OP(fctid), img(-1.5), 0xfffffffffffffffeull},
        {OP(fctid), img(0.5), 0},
        {OP(fctid), img(0x1p63), 0x7fffffffffffffffull},
        {OP(fctid), NEG_INF, 0x8000000000000000ull},
        {OP(fctid), QNAN_B, 0x8000000000000000ull},
    };
    for (uint32_t rn = 0; rn < 4; ++rn) {
        SCOPED_TRACE("FPSCR[RN] " + std::to_string(rn));
        for (const Row1 &r : rows) {
            SCOPED_TRACE(std::string(r.name) + "(" + hex(r.b) + ")");
            // Built by hand because run1 leaves FPSCR at 0 and gives back only the result, while
            // this loop has to set the register and look at it afterwards.
            Ctx x;
            x.c.fpscr = rn;
            x.c.fpr[FB] = r.b;
            r.op(&x.c, FD, FB);
            EXPECT_EQ(hex(x.c.fpr[FD]), hex(r.want));
            EXPECT_EQ(x.c.fpscr, rn);
        }
    }
}

// The source register holds an integer image, not a double, so the b column contains plain two's
// complement numbers.
TEST(FpConvert, FcfidRoundsToNearestEven) {
    // Above 2^53 doubles are 2 apart, so odd integers are ties: 2^53 + 1 goes down to 2^53 and
    // 2^53 + 3 goes up to 2^53 + 4. The largest 64-bit integer rounds up to 2^63. The unsigned 0 -
    // (2^53 + 1) wraps to the image of the negative number.
    const Row1 rows[] = {
        {OP(fcfid), 0, img(0.0)},
        {OP(fcfid), 0xffffffffffffffffull, img(-1.0)},
        {OP(fcfid), 0x8000000000000000ull, img(-0x1p63)},
        {OP(fcfid), 0x7fffffffffffffffull, img(0x1p63)},
        {OP(fcfid), (1ull << 53) + 1, img(0x1p53)},
        {OP(fcfid), (1ull << 53) + 3, img(0x1p53 + 4)},
        {OP(fcfid), 0 - ((1ull << 53) + 1), img(-0x1p53)},
        {OP(fcfid), 0x000000007fffffffull, img(2147483647.0)},
    };
    check(rows);
}

// ---- Moves and fsel ---------------------------------------------------------------------------------

TEST(FpMove, SignOperationsTouchOnlyBit63AndNeverQuiet) {
    // SNAN_A must come out still signalling. Passing the value through an arithmetic operation,
    // such as 0 - x for fneg, would set bit 51, and would also give +0 instead of -0 for an
    // operand of +0.
    const Row1 rows[] = {
        {OP(fmr), SNAN_A, SNAN_A},
        {OP(fneg), SNAN_A, SNAN_A ^ NEG_ZERO},
        {OP(fneg), img(0.0), NEG_ZERO},
        {OP(fabs), SNAN_N, SNAN_N & ~NEG_ZERO},
        {OP(fabs), NEG_ZERO, img(0.0)},
        {OP(fnabs), SNAN_A, SNAN_A | NEG_ZERO},
        {OP(fnabs), img(0.0), NEG_ZERO},
        {OP(fnabs), img(-2.0), img(-2.0)},
        {OP(fmr), 0xffffffff80000000ull, 0xffffffff80000000ull},  // integer images too
    };
    check(rows);
}

// The test is a >= 0 as a comparison, not a look at the sign bit: -0 selects frC, and a NaN
// selects frB even when its sign is positive.
TEST(FpSelect, NonNegativeIncludingMinusZeroPicksFrCNanPicksFrB) {
    const uint64_t c = SNAN_A, b = QNAN_C;  // images are copied as they are
    // -1e-320 is a denormal below zero. If it were flushed to -0 on the way in, frC would be
    // picked instead of frB.
    const Row3 rows[] = {
        {OP(fsel), img(0.0), b, c, c},
        {OP(fsel), NEG_ZERO, b, c, c},
        {OP(fsel), img(1e-320), b, c, c},
        {OP(fsel), POS_INF, b, c, c},
        {OP(fsel), img(-1e-320), b, c, b},
        {OP(fsel), NEG_INF, b, c, b},
        {OP(fsel), DEFAULT_NAN, b, c, b},
        {OP(fsel), SNAN_A, b, c, b},
        {OP(fsel), SNAN_N, b, c, b},
    };
    check(rows);
}

// ---- Compares ---------------------------------------------------------------------------------------

TEST(FpCompare, OneFieldGetsLtGtEqOrUnorderedAndNothingElseChanges) {
    // The wanted nibble has one bit set: 8 for less, 4 for greater, 2 for equal, 1 for unordered.
    // 1e-320 against 0 must be greater, which fails if denormals are treated as zero.
    struct Case {
        uint64_t a, b;
        uint32_t want;
    } cases[] = {
        {img(1.0), img(2.0), 8},   {img(2.0), img(1.0), 4},     {NEG_ZERO, img(0.0), 2},
        {img(0.0), NEG_ZERO, 2},   {POS_INF, POS_INF, 2},       {NEG_INF, POS_INF, 8},
        {img(1e-320), img(0.0), 4}, {img(-1e300), NEG_INF, 4},  {QNAN_B, img(1.0), 1},
        {img(1.0), QNAN_B, 1},     {SNAN_A, SNAN_A, 1},         {POS_INF, SNAN_N, 1},
    };
    // Both compares share the table, signalling NaNs included, because FPSCR is expected to stay
    // unchanged for either of them.
    const CmpOp ops[] = {ppu_op_fcmpu, ppu_op_fcmpo};
    for (CmpOp op : ops) {
        for (uint32_t crf : {0u, 1u, 3u, 7u}) {
            for (const Case &k : cases) {
                SCOPED_TRACE("cr" + std::to_string(crf) + " " + hex(k.a) + " vs " + hex(k.b));
                Ctx x;
                // Fields start as 5 or 0xa, so a result that was only ORed in would show: in cr0,
                // 5 | 8 is 0xd instead of 8.
                x.c.cr = 0x5a5a5a5au;
                x.c.xer = PPU_XER_SO | PPU_XER_CA;  // SO is not copied into the field
                x.c.fpscr = 0x000000f8u;            // FPCC stays as written
                x.c.fpr[FA] = k.a;
                x.c.fpr[FB] = k.b;
                op(&x.c, crf, FA, FB);
                // Field 0 is the top nibble of the register: crf 0 shifts by 28, crf 1 by 24 and
                // crf 7 by 0.
                uint32_t shift = 28 - 4 * crf;
                EXPECT_EQ((x.c.cr >> shift) & 0xF, k.want);
                // Both sides drop the target field, which leaves the other seven to be compared in
                // one go.
                EXPECT_EQ(x.c.cr & ~(0xFu << shift), 0x5a5a5a5au & ~(0xFu << shift));
                EXPECT_EQ(x.c.xer, PPU_XER_SO | PPU_XER_CA);
                EXPECT_EQ(x.c.fpscr, 0x000000f8u);
            }
        }
    }
}

// ---- Side effects: only frD changes; FPSCR is never read or written -------------------------------

TEST(FpState, ArithmeticChangesOnlyTheTargetAndNeverFpscr) {
    // Operations are grouped by operand count so each group can run in one loop. A new operation
    // is covered only once it is added to its list by hand.
    const Op1 ones[] = {ppu_op_fmr,   ppu_op_fneg,    ppu_op_fabs,   ppu_op_fnabs,  ppu_op_fsqrt,
                        ppu_op_fsqrts, ppu_op_fres,   ppu_op_frsqrte, ppu_op_frsp,  ppu_op_fctiw,
                        ppu_op_fctiwz, ppu_op_fctid,  ppu_op_fctidz, ppu_op_fcfid};
    const Op2 twos[] = {ppu_op_fadd,  ppu_op_fsub,  ppu_op_fmul,  ppu_op_fdiv,
                        ppu_op_fadds, ppu_op_fsubs, ppu_op_fmuls, ppu_op_fdivs};
    const Op3 threes[] = {ppu_op_fmadd,  ppu_op_fmsub,  ppu_op_fnmadd,  ppu_op_fnmsub, ppu_op_fmadds,
                          ppu_op_fmsubs, ppu_op_fnmadds, ppu_op_fnmsubs, ppu_op_fsel};
    // Operands that raise every IEEE exception on the host: invalid, divide by zero, overflow,
    // underflow, inexact, signalling NaNs.
    const uint64_t values[] = {img(0.0), NEG_ZERO, img(-1.0), POS_INF, NEG_INF, SNAN_A, QNAN_B,
                               img(1e308), img(1e-308), img(3.0), 0xffffffff80000000ull};
    // Starting from 0 shows a bit that gets set, and starting from all ones shows a bit that gets
    // cleared. The third value mixes both.
    for (uint32_t fpscr : {0u, 0xffffffffu, 0x60000480u}) {
        // Compares everything the operations have no business with. Registers are held as
        // integers, so a NaN pattern in an operand compares equal to itself.
        auto check_state = [&](const PpuContext &before, const PpuContext &after) {
            EXPECT_EQ(after.fpscr, fpscr);
            EXPECT_EQ(after.cr, before.cr);
            EXPECT_EQ(after.xer, before.xer);
            EXPECT_EQ(std::memcmp(after.gpr, before.gpr, sizeof before.gpr), 0);
            for (uint32_t i = 0; i < 32; ++i) {
                // The target is skipped here; what it should hold is the subject of the other
                // tests.
                if (i == FD) continue;
                EXPECT_EQ(after.fpr[i], before.fpr[i]) << "f" << i;
            }
        };
        for (uint64_t a : values) {
            for (uint64_t b : values) {
                Ctx x;
                x.c.fpscr = fpscr;
                x.c.cr = 0x12345678u;
                x.c.xer = PPU_XER_SO;
                x.c.fpr[FA] = a;
                x.c.fpr[FB] = b;
                // Derives the third operand from the first two, which varies it without a third
                // loop over the values. The choice is repeatable: equal a and b give index 0, the
                // value 0.0.
                x.c.fpr[FC] = values[(a ^ b) % (sizeof values / sizeof values[0])];
                // Taken once for all the operations below. That works because f4 is only written
                // and not read by them, so what one operation leaves there cannot affect the next.
                const PpuContext before = x.c;
                for (Op1 op : ones) {
                    op(&x.c, FD, FB);
                    // Checked after each operation and not once at the end, so that a change
                    // undone by a later operation is still seen.
                    check_state(before, x.c);
                }
                for (Op2 op : twos) {
                    op(&x.c, FD, FA, FB);
                    check_state(before, x.c);
                }
                for (Op3 op : threes) {
                    op(&x.c, FD, FA, FC, FB);
                    check_state(before, x.c);
                }
            }
        }
    }
}

// Each record form runs next to its plain form on a second context with the same inputs. The
// result must match bit for bit, and CR1 must reflect the FPSCR value set beforehand, not the
// outcome of the operation.
TEST(FpState, RecordFormsCopyTheFpscrTopNibbleIntoCr1) {
    struct Pair1 {
        const char *name;
        // The order is record form first, then plain form. Both have the same type, so the
        // compiler will not notice a swapped pair.
        Op1 rc, base;
    } ones[] = {
        {"fmr", ppu_op_fmr_rc, ppu_op_fmr},          {"fneg", ppu_op_fneg_rc, ppu_op_fneg},
        {"fabs", ppu_op_fabs_rc, ppu_op_fabs},       {"fnabs", ppu_op_fnabs_rc, ppu_op_fnabs},
        {"fsqrt", ppu_op_fsqrt_rc, ppu_op_fsqrt},    {"fsqrts", ppu_op_fsqrts_rc, ppu_op_fsqrts},
        {"fres", ppu_op_fres_rc, ppu_op_fres},       {"frsqrte", ppu_op_frsqrte_rc, ppu_op_frsqrte},
        {"frsp", ppu_op_frsp_rc, ppu_op_frsp},       {"fctiw", ppu_op_fctiw_rc, ppu_op_fctiw},
        {"fctiwz", ppu_op_fctiwz_rc, ppu_op_fctiwz}, {"fctid", ppu_op_fctid_rc, ppu_op_fctid},
        {"fctidz", ppu_op_fctidz_rc, ppu_op_fctidz}, {"fcfid", ppu_op_fcfid_rc, ppu_op_fcfid},
    };
    struct Pair2 {
        const char *name;
        Op2 rc, base;
    } twos[] = {
        {"fadd", ppu_op_fadd_rc, ppu_op_fadd},    {"fsub", ppu_op_fsub_rc, ppu_op_fsub},
        {"fmul", ppu_op_fmul_rc, ppu_op_fmul},    {"fdiv", ppu_op_fdiv_rc, ppu_op_fdiv},
        {"fadds", ppu_op_fadds_rc, ppu_op_fadds}, {"fsubs", ppu_op_fsubs_rc, ppu_op_fsubs},
        {"fmuls", ppu_op_fmuls_rc, ppu_op_fmuls}, {"fdivs", ppu_op_fdivs_rc, ppu_op_fdivs},
    };
    struct Pair3 {
        const char *name;
        Op3 rc, base;
    } threes[] = {
        {"fmadd", ppu_op_fmadd_rc, ppu_op_fmadd},       {"fmsub", ppu_op_fmsub_rc, ppu_op_fmsub},
        {"fnmadd", ppu_op_fnmadd_rc, ppu_op_fnmadd},    {"fnmsub", ppu_op_fnmsub_rc, ppu_op_fnmsub},
        {"fmadds", ppu_op_fmadds_rc, ppu_op_fmadds},    {"fmsubs", ppu_op_fmsubs_rc, ppu_op_fmsubs},
        {"fnmadds", ppu_op_fnmadds_rc, ppu_op_fnmadds}, {"fnmsubs", ppu_op_fnmsubs_rc, ppu_op_fnmsubs},
        {"fsel", ppu_op_fsel_rc, ppu_op_fsel},
    };
    // FX|VX, then all four, then none: CR1 follows FPSCR each time, the other fields stay.
    struct Fpscr {
        // cr1 is the top nibble of fpscr: 0xa0000480 shifted right by 28 is 0xa.
        uint32_t fpscr, cr1;
    } states[] = {{0xa0000480u, 0xa}, {0xf0000000u, 0xf}, {0x0fffffffu, 0x0}};
    auto expect_cr = [](const PpuContext &c, uint32_t cr1) {
        // CR1 is the second nibble from the top, bits 24 to 27. It starts as 0xc, which none of
        // the three states expects, so a form that does not write it fails each time.
        EXPECT_EQ((c.cr >> 24) & 0xF, cr1);
        EXPECT_EQ(c.cr & 0xF0FFFFFFu, 0x3c3c3c3cu & 0xF0FFFFFFu);
    };
    for (const Fpscr &s : states) {
        for (const Pair1 &p : ones) {
            SCOPED_TRACE(std::string(p.name) + ". with FPSCR " + hex(s.fpscr));
            Ctx x, y;
            x.c.cr = 0x3c3c3c3cu;
            // The plain run gets the same FPSCR, so a difference between the two results cannot
            // come from that register.
            x.c.fpscr = y.c.fpscr = s.fpscr;
            // One image serves the whole group: the root operations see a negative number, and
            // fcfid reads the same bits as a 64-bit integer.
            x.c.fpr[FB] = y.c.fpr[FB] = img(-2.5);
            p.rc(&x.c, FD, FB);
            p.base(&y.c, FD, FB);
            EXPECT_EQ(x.c.fpr[FD], y.c.fpr[FD]);
            EXPECT_EQ(x.c.fpscr, s.fpscr);
            expect_cr(x.c, s.cr1);
        }
        for (const Pair2 &p : twos) {
            SCOPED_TRACE(std::string(p.name) + ". with FPSCR " + hex(s.fpscr));
            Ctx x, y;
            x.c.cr = 0x3c3c3c3cu;
            x.c.fpscr = y.c.fpscr = s.fpscr;
            x.c.fpr[FA] = y.c.fpr[FA] = img(0.0);
            x.c.fpr[FB] = y.c.fpr[FB] = img(0.0);  // invalid for div: still only CR1 from FPSCR
            p.rc(&x.c, FD, FA, FB);
            p.base(&y.c, FD, FA, FB);
            // The images are compared as integers, which lets the NaN from 0 / 0 equal itself.
            EXPECT_EQ(x.c.fpr[FD], y.c.fpr[FD]);
            EXPECT_EQ(x.c.fpscr, s.fpscr);
            expect_cr(x.c, s.cr1);
        }
        for (const Pair3 &p : threes) {
            SCOPED_TRACE(std::string(p.name) + ". with FPSCR " + hex(s.fpscr));
            Ctx x, y;
            x.c.cr = 0x3c3c3c3cu;
            x.c.fpscr = y.c.fpscr = s.fpscr;
            // Fills both contexts in one place so that their operands cannot differ. With these
            // values fmadd computes 1.5 * 3.0 - 0.25 = 4.25.
            for (Ctx *z : {&x, &y}) {
                z->c.fpr[FA] = img(1.5);
                z->c.fpr[FB] = img(-0.25);
                z->c.fpr[FC] = img(3.0);
            }
            p.rc(&x.c, FD, FA, FC, FB);
            p.base(&y.c, FD, FA, FC, FB);
            EXPECT_EQ(x.c.fpr[FD], y.c.fpr[FD]);
            EXPECT_EQ(x.c.fpscr, s.fpscr);
            expect_cr(x.c, s.cr1);
        }
    }
}

// ---- Loads and stores -------------------------------------------------------------------------------

constexpr uint32_t BUF = 0x10020000u;  // user memory, on the load fast path

// Runs loads and stores against real guest memory around BUF. The tests write it with poke helpers
// or raw bytes and read it back the same way, so a load is not checked only against its matching
// store.
class FpMemory : public testing::Test {
protected:
    void SetUp() override {
        // Must come first: the fill below writes through vm_base. ASSERT returns from SetUp on
        // failure, before that write.
        ASSERT_TRUE(vm_reserve());
        vm_fast_read = 1;
        vm_size_limit = 0;
        // Fills 256 bytes on each side of BUF with a known byte, so stray writes next to a store
        // show up. It is repeated before each test, which removes what the last one stored.
        std::memset(vm_base + BUF - 0x100, 0xEE, 0x200);
    }
    // The test framework creates a new fixture object for each test, so the registers start at
    // zero, unlike those of Ctx.
    PpuContext c{};
};

// Pairs a single as it lies in memory with a double as it sits in a register. The load test goes
// from word to image, the store test from image to word.
struct SingleCase {
    uint32_t word;
    uint64_t image;
};

// Runs each word through the four addressing forms, since all of them have to convert in the same
// way.
TEST_F(FpMemory, LfsWidensExactlyAndQuietsSignallingNans) {
    // The 23 fraction bits move up by 29, so a payload of 1 becomes 0x20000000 in the low word.
    // Single denormals become normal doubles without losing a bit.
    const SingleCase cases[] = {
        {0x00000001u, img(0x1p-149)},                // smallest denormal
        {0x807fffffu, img(-0x1.fffffcp-127)},        // largest negative denormal
        {0x7f800001u, 0x7ff8000020000000ull},        // signalling: quieted
        {0xff800001u, 0xfff8000020000000ull},
        {0x7fbfffffu, 0x7fffffffe0000000ull},        // signalling, full payload
        {0x7fc12345u, 0x7ff82468a0000000ull},        // quiet payload kept
        {0x3f800000u, img(1.0)},
        {0x80000000u, NEG_ZERO},
        {0x7f800000u, POS_INF},
        {0x7f7fffffu, FLT_MAX_IMG},
    };
    for (const SingleCase &k : cases) {
        SCOPED_TRACE(hex(k.word));
        vm_poke32(BUF + 8, k.word);
        c.gpr[5] = BUF;
        c.gpr[6] = 8;
        // Clears the targets so that an image left from the previous word cannot pass for a load
        // that did nothing.
        c.fpr[1] = c.fpr[2] = c.fpr[3] = c.fpr[4] = 0;
        ppu_op_lfs(&c, 1, 8, 5);
        ppu_op_lfsx(&c, 2, 5, 6);
        EXPECT_EQ(hex(c.fpr[1]), hex(k.image));
        EXPECT_EQ(hex(c.fpr[2]), hex(k.image));
        // The base starts 8 bytes past the word and the displacement is -8. This checks a negative
        // displacement and that the address used is also written back to r5.
        c.gpr[5] = BUF + 16;
        ppu_op_lfsu(&c, 3, -8, 5);
        EXPECT_EQ(hex(c.fpr[3]), hex(k.image));
        EXPECT_EQ(c.gpr[5], BUF + 8);
        // Goes back to BUF because the update form just moved r5; the index of 8 then leads to the
        // same word.
        c.gpr[5] = BUF;
        ppu_op_lfsux(&c, 4, 5, 6);
        EXPECT_EQ(hex(c.fpr[4]), hex(k.image));
        EXPECT_EQ(c.gpr[5], BUF + 8);
    }
}

// The column to watch is the image, which is the input here; several images share one word because
// the store rounds.
TEST_F(FpMemory, StfsRoundsToNearestSingleAndStoresNansQuiet) {
    // A NaN keeps the payload bits above the dropped 29: SNAN_A has 0xa0000001 in its low word,
    // which shifts down to 5, and the quiet bit makes it 0x7fc00005. 0x1.8p-150 is three quarters
    // of the smallest denormal and rounds up to it.
    const SingleCase cases[] = {
        {0x00000001u, img(0x1p-149)},
        {0x00000000u, img(0x1p-150)},               // tie with 0 goes to even
        {0x00000001u, img(0x1.8p-150)},
        {0x80000000u, img(-0x1p-150)},
        {0x00000000u, 0x0000000000000001ull},       // double denormal
        {0x80000000u, 0x8000000000000001ull},
        {0x3f800000u, img(0x1.000001p0)},           // tie to even
        {0x3f800002u, img(0x1.000003p0)},
        {0x3f800001u, img(0x1.0000010000001p0)},    // just above the tie
        {0x7f800000u, img(1e300)},
        {0xff800000u, img(-1e300)},
        {0x7f7fffffu, FLT_MAX_IMG},
        {0x7f7fffffu, img(0x1.fffffe0000001p127)},
        {0x7f800000u, img(0x1.ffffffp127)},
        {0x7fc00000u, 0x7ff0000000000001ull},       // signalling, payload only in the dropped bits
        {0x7fc00001u, 0x7ff0000020000000ull},       // signalling, stored quiet with its payload
        {0x7fc00005u, SNAN_A},
        {0xffc12345u, 0xfff82468a0000000ull},
        {0x7fc00000u, DEFAULT_NAN},
        {0x80000000u, NEG_ZERO},
    };
    for (const SingleCase &k : cases) {
        SCOPED_TRACE(hex(k.image));
        c.fpr[7] = k.image;
        c.gpr[5] = BUF;
        c.gpr[6] = 12;
        // Each form writes to its own offset, 4, 12, 20 and 32, so one store cannot stand in for
        // another.
        ppu_op_stfs(&c, 7, 4, 5);
        EXPECT_EQ(vm_peek32(BUF + 4), k.word);
        ppu_op_stfsx(&c, 7, 5, 6);
        EXPECT_EQ(vm_peek32(BUF + 12), k.word);
        ppu_op_stfsu(&c, 7, 20, 5);
        EXPECT_EQ(vm_peek32(BUF + 20), k.word);
        EXPECT_EQ(c.gpr[5], BUF + 20);
        // Starts from the r5 that stfsu updated: 20 plus the index of 12 gives offset 32.
        ppu_op_stfsux(&c, 7, 5, 6);
        EXPECT_EQ(vm_peek32(BUF + 32), k.word);
        EXPECT_EQ(c.gpr[5], BUF + 32);
    }
    // Offsets 0, 8 and 36 lie next to the stored words and must still hold the fill. A store of
    // eight bytes instead of four would overwrite two of them.
    EXPECT_EQ(vm_peek32(BUF), 0xEEEEEEEEu) << "neighbouring words untouched";
    EXPECT_EQ(vm_peek32(BUF + 8), 0xEEEEEEEEu);
    EXPECT_EQ(vm_peek32(BUF + 36), 0xEEEEEEEEu);
}

TEST_F(FpMemory, SinglesRoundTripThroughLfsAndStfs) {
    // Holds no signalling NaN, because lfs quiets those and the word would come back changed.
    // Denormals, both infinities and quiet NaNs have to return bit for bit.
    const uint32_t words[] = {0x00000001u, 0x80000001u, 0x007fffffu, 0x00800000u, 0x3f800001u,
                              0x7f7fffffu, 0xff7fffffu, 0x7f800000u, 0xff800000u, 0x7fc00001u,
                              0xffffffffu, 0x00000000u, 0x80000000u, 0x4b3c614eu};
    for (uint32_t w : words) {
        SCOPED_TRACE(hex(w));
        vm_poke32(BUF, w);
        c.gpr[3] = BUF;
        ppu_op_lfs(&c, 0, 0, 3);
        // Stores to the next word and not over the source; otherwise a store that did nothing
        // would still pass.
        ppu_op_stfs(&c, 0, 4, 3);
        EXPECT_EQ(vm_peek32(BUF + 4), w);
    }
}

TEST_F(FpMemory, DoubleLoadsAndStoresMoveTheImageUnchanged) {
    // A signalling NaN must survive both ways, and the byte order is big-endian in address order.
    c.fpr[9] = SNAN_A;
    // Puts the double in bytes 3 to 10 past BUF, so the bytes at 2 and 11 checked below are its
    // direct neighbours.
    c.gpr[4] = BUF + 3;  // misaligned is fine
    ppu_op_stfd(&c, 9, 0, 4);
    // Most significant byte first. The bytes are compared in memory directly, because a store and
    // a load that both used the wrong order would cancel out.
    const uint8_t want[8] = {0x7f, 0xf0, 0x00, 0x00, 0xa0, 0x00, 0x00, 0x01};
    EXPECT_EQ(std::memcmp(vm_base + BUF + 3, want, 8), 0);
    EXPECT_EQ(vm_base[BUF + 2], 0xEE);
    EXPECT_EQ(vm_base[BUF + 11], 0xEE);
    ppu_op_lfd(&c, 10, 0, 4);
    EXPECT_EQ(hex(c.fpr[10]), hex(SNAN_A));

    // The indexed pair works at BUF + 19, clear of the first double, which a later load needs
    // again.
    c.gpr[6] = 16;
    ppu_op_stfdx(&c, 9, 4, 6);
    ppu_op_lfdx(&c, 11, 4, 6);
    EXPECT_EQ(hex(c.fpr[11]), hex(SNAN_A));

    // Another signalling image, with the sign set and bit 51 clear. It differs from SNAN_A, so the
    // loads below show which address they really read.
    c.fpr[12] = 0xfff4000000000001ull;
    ppu_op_stfdu(&c, 12, 24, 4);
    EXPECT_EQ(c.gpr[4], BUF + 27);
    EXPECT_EQ(vm_peek64(BUF + 27), 0xfff4000000000001ull);
    // Steps back from BUF + 27 to BUF + 3, where the first stfd left SNAN_A.
    ppu_op_lfdu(&c, 13, -24, 4);
    EXPECT_EQ(c.gpr[4], BUF + 3);
    EXPECT_EQ(hex(c.fpr[13]), hex(SNAN_A));

    c.gpr[6] = 40;
    ppu_op_stfdux(&c, 12, 4, 6);
    EXPECT_EQ(c.gpr[4], BUF + 43);
    // Minus 16 as a 64-bit index. The sum wraps from BUF + 43 to BUF + 27, where stfdu stored the
    // second image.
    c.gpr[6] = 0 - 16ull;
    ppu_op_lfdux(&c, 14, 4, 6);
    EXPECT_EQ(c.gpr[4], BUF + 27);
    EXPECT_EQ(hex(c.fpr[14]), hex(0xfff4000000000001ull));
}

// The whole sum matters only for the register that gets updated; bits above the low 32 must not
// change which memory is used.
TEST_F(FpMemory, AddressesAre64BitSumsAndOnlyTheLowWordAddressesMemory) {
    vm_poke32(BUF, 0x40490fdbu);  // pi as a single
    // rA = 0 reads as the value 0: the displacement alone is the address.
    ppu_op_lfs(&c, 1, static_cast<int32_t>(BUF), 0);
    EXPECT_EQ(dbl(c.fpr[1]), static_cast<double>(0x1.921fb6p1f));
    // If r0 were read as the base, lfsx would load from BUF + 0x1000 and miss the word.
    c.gpr[0] = 0x1000;  // ignored when named as rA
    c.gpr[7] = BUF;
    ppu_op_lfsx(&c, 2, 0, 7);
    EXPECT_EQ(c.fpr[2], c.fpr[1]);
    // An update form keeps the whole 64-bit sum in rA.
    c.gpr[5] = 0x0000000100000000ull + BUF - 4;
    ppu_op_lfsu(&c, 3, 4, 5);
    EXPECT_EQ(c.fpr[3], c.fpr[1]);
    // The load found the word at BUF although bit 32 was set in the address, and that bit has to
    // remain in r5. Cutting the sum to 32 bits before the write back would fail here.
    EXPECT_EQ(c.gpr[5], 0x0000000100000000ull + BUF);
    c.fpr[4] = img(-2.0);
    c.gpr[8] = 0xffffffff00000000ull;
    ppu_op_stfsux(&c, 4, 5, 8);  // 0x1_1002_0000 + 0xffff_ffff_0000_0000 wraps to BUF
    EXPECT_EQ(c.gpr[5], static_cast<uint64_t>(BUF));
    // -2.0 as a single, so the wrapped address also reached the right memory.
    EXPECT_EQ(vm_peek32(BUF), 0xc0000000u);
}

// Follows the usual pairing: fctiwz leaves a sign-extended integer in the register, here
// 0xffffffff80000000, and stfiwx stores its low half.
TEST_F(FpMemory, StfiwxStoresTheLowWordOfTheImage) {
    c.fpr[1] = img(-2147483648.9);
    ppu_op_fctiwz(&c, 2, 1);
    c.gpr[3] = BUF;
    // An index of 6 makes the address misaligned; the word fills bytes 6 to 9, and its neighbours
    // at 5 and 10 keep the fill.
    c.gpr[4] = 6;
    ppu_op_stfiwx(&c, 2, 3, 4);
    EXPECT_EQ(vm_peek32(BUF + 6), 0x80000000u);
    EXPECT_EQ(vm_base[BUF + 5], 0xEE);
    EXPECT_EQ(vm_base[BUF + 10], 0xEE);
    c.fpr[5] = SNAN_A;  // no conversion of any kind
    // Here rA is 0, so r3 alone gives the address. The stored word is the low half of SNAN_A;
    // rounding to single, as stfs does, would store 0x7fc00005.
    ppu_op_stfiwx(&c, 5, 0, 3);
    EXPECT_EQ(vm_peek32(BUF), 0xa0000001u);
}

}  // namespace
