// VMX semantics: the float lane rules (NaN choice, default NaN, -0 in min/max, the NJ flush only
// when NJ is set), conversions with saturation and sticky SAT, compares and CR6, the permute
// family with its image byte order, integer lanes with saturation, and the vector loads and
// stores at unaligned addresses near 16-byte and page boundaries.
//
// Register images are built and read byte by byte here (not through the header's accessors), so
// a byte-order mistake in the lane code cannot cancel out.
#include "runtime/ppu/ppu_ops_vmx.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::array<uint8_t, 16>;

// Builds a 16-byte image from four words, most significant byte first, so w0 fills bytes 0 to 3
// and w3 fills bytes 12 to 15. For j = 0 the shift is 24 and for j = 3 it is 0: W(0x3f800000, 0,
// 0, 0) starts 3f 80 00 00. The shifts work on values, so the result does not depend on host
// endianness.
Bytes W(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
    uint32_t w[4] = {w0, w1, w2, w3};
    Bytes b{};
    for (unsigned i = 0; i < 4; i++)
        for (unsigned j = 0; j < 4; j++) b[4 * i + j] = static_cast<uint8_t>(w[i] >> (24 - 8 * j));
    return b;
}

// Halfword counterpart of W: h[i] lands in bytes 2i (high) and 2i + 1 (low), so H({0x1234}) starts
// 12 34. A braced list shorter than eight leaves the remaining halfwords zero.
Bytes H(std::array<uint16_t, 8> h) {
    Bytes b{};
    for (unsigned i = 0; i < 8; i++) {
        b[2 * i] = static_cast<uint8_t>(h[i] >> 8);
        b[2 * i + 1] = static_cast<uint8_t>(h[i]);
    }
    return b;
}

// Sixteen consecutive byte values that wrap modulo 256, so seq(0xf8) runs f8 to ff and then 00 to
// 07. As neighbouring bytes differ by one, a result that is shifted or reordered shows up at once,
// and a rotation by n bytes of two joined sequences can be written as another seq call.
Bytes seq(uint8_t first) {
    Bytes b{};
    for (unsigned i = 0; i < 16; i++) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// Copies the image unchanged: byte 0 of b becomes byte 0 of the register, with no swap to host
// order. The register number is not range checked.
void put(PpuContext &c, unsigned v, const Bytes &b) { std::memcpy(c.vr[v], b.data(), 16); }

Bytes get(const PpuContext &c, unsigned v) {
    Bytes b;
    std::memcpy(b.data(), c.vr[v], 16);
    return b;
}

// Reassembles lane i from its four image bytes, the inverse of put_word. The widening to uint32_t
// comes before the shifts because a plain byte promotes to int, and a byte of 0x80 or more shifted
// left by 24 would not fit in a signed 32-bit int.
uint32_t word(const PpuContext &c, unsigned v, unsigned i) {
    const uint8_t *p = c.vr[v] + 4 * i;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Overwrites bytes 4i to 4i + 3 and leaves the other twelve alone. That lets LaneRules fill a
// register first and then plant one operand in a chosen lane.
void put_word(PpuContext &c, unsigned v, unsigned i, uint32_t w) {
    for (unsigned j = 0; j < 4; j++) c.vr[v][4 * i + j] = static_cast<uint8_t>(w >> (24 - 8 * j));
}

Bytes image(const uint8_t *p) {
    Bytes b;
    std::memcpy(b.data(), p, 16);
    return b;
}

// Tests compare these strings instead of the arrays so that a failing EXPECT_EQ prints both images
// as readable bytes. The buffer holds two digits, a space and the terminator, which is exactly
// four characters.
std::string hex(const Bytes &b) {
    std::string s;
    char buf[4];
    for (uint8_t x : b) {
        std::snprintf(buf, sizeof buf, "%02x ", x);
        s += buf;
    }
    return s;
}

// Float operands and results are written as raw single-precision bit patterns, because comparing
// as host floats would lose what is under test: -0 equals +0, and a NaN equals nothing, itself
// included.
constexpr uint32_t F_1 = 0x3f800000u, F_2 = 0x40000000u, F_3 = 0x40400000u, F_4 = 0x40800000u;
constexpr uint32_t F_HALF = 0x3f000000u, F_INF = 0x7f800000u, F_NINF = 0xff800000u, F_NZERO = 0x80000000u;
// The NaN an operation produces when no operand NaN is passed on: positive, quiet, with an empty
// payload. Many NaN rows use inputs with a sign or payload bit set, so a propagated NaN can be
// told apart from this one.
constexpr uint32_t DNAN = 0x7fc00000u;

// ---- Float lanes ----------------------------------------------------------------------------------

enum class FOp { vaddfp, vsubfp, vmaddfp, vnmsubfp, vminfp, vmaxfp, vrefp, vrsqrtefp, vexptefp, vlogefp,
                 vrfin, vrfiz, vrfip, vrfim };

// vD = 5, vA = 1, vB = 2, vC = 3 (or the given target, to test aliasing).
void run_fop(PpuContext &c, FOp op, unsigned d) {
    // The one-operand operations read register 2, so their rows carry the operand in b and their a
    // and c have no effect. An FOp added without a case here would leave the target register as it
    // was set up.
    switch (op) {
    case FOp::vaddfp: ppu_op_vaddfp(&c, d, 1, 2); break;
    case FOp::vsubfp: ppu_op_vsubfp(&c, d, 1, 2); break;
    // These wrappers take the multiplier vC before the addend vB, so register 3 is passed ahead of
    // register 2. The result is v1 * v3 + v2; swapping the last two arguments would turn the
    // filler 2 * 0.5 + 4 = 5 into 2 * 4 + 0.5 = 8.5.
    case FOp::vmaddfp: ppu_op_vmaddfp(&c, d, 1, 3, 2); break;
    case FOp::vnmsubfp: ppu_op_vnmsubfp(&c, d, 1, 3, 2); break;
    case FOp::vminfp: ppu_op_vminfp(&c, d, 1, 2); break;
    case FOp::vmaxfp: ppu_op_vmaxfp(&c, d, 1, 2); break;
    case FOp::vrefp: ppu_op_vrefp(&c, d, 2); break;
    case FOp::vrsqrtefp: ppu_op_vrsqrtefp(&c, d, 2); break;
    case FOp::vexptefp: ppu_op_vexptefp(&c, d, 2); break;
    case FOp::vlogefp: ppu_op_vlogefp(&c, d, 2); break;
    case FOp::vrfin: ppu_op_vrfin(&c, d, 2); break;
    case FOp::vrfiz: ppu_op_vrfiz(&c, d, 2); break;
    case FOp::vrfip: ppu_op_vrfip(&c, d, 2); break;
    case FOp::vrfim: ppu_op_vrfim(&c, d, 2); break;
    }
}

// Result of the filler lanes a = 2, b = 4, c = 0.5.
uint32_t filler_result(FOp op) {
    // The fillers are powers of two for which each operation has an exact, normal result:
    // 1/sqrt(4) = 0.5, 2^4 = 16 and log2(4) = 2. So the same expectation holds with NJ set or
    // clear, and even the estimate instructions can be compared bit for bit.
    switch (op) {
    case FOp::vaddfp: return 0x40c00000u;    // 6
    case FOp::vsubfp: return 0xc0000000u;    // -2
    case FOp::vmaddfp: return 0x40a00000u;   // 2 * 0.5 + 4
    case FOp::vnmsubfp: return F_3;          // -(2 * 0.5 - 4)
    case FOp::vminfp: return F_2;
    case FOp::vmaxfp: return F_4;
    case FOp::vrefp: return 0x3e800000u;     // 0.25
    case FOp::vrsqrtefp: return F_HALF;
    case FOp::vexptefp: return 0x41800000u;  // 16
    case FOp::vlogefp: return F_2;
    // Reached by vrfin, vrfiz, vrfip and vrfim, which return an integral 4 unchanged. A new FOp
    // that is not a rounding needs its own case above, or its three filler lanes will be checked
    // against 4.
    default: return F_4;                     // the roundings of 4
    }
}

struct FRow {
    // Text for the failure trace. LaneRules adds the lane and the target register to it, so one
    // row can be found among its twelve runs.
    const char *what;
    FOp op;
    // Bit patterns for vA, vB and vC in the lane under test. For one-operand operations the
    // operand is b and the others are zero.
    uint32_t a, b, c;
    // Starts the run with NJ set. Rows often come in pairs that differ in this flag and the
    // result, which pins the denormal flush to NJ alone.
    bool nj;
    uint32_t expect;
};

// For the denormal sums, 0x00800001 + 0x80800000 is (2^-126 + 2^-149) - 2^-126 = 2^-149, the
// smallest denormal: kept as 0x00000001 without NJ, flushed to zero with it. A flush keeps the
// sign, hence the -0 rows. In "one rounding", (1 + 2^-12)^2 - (1 + 2^-11) leaves 2^-24 =
// 0x33800000; rounding the product first would drop that term and give 0. NaN operands pass
// through quieted in add, subtract, min and max, vA first, while the multiply-adds return the
// default NaN.
const FRow kFloatRows[] = {
    {"vaddfp smallest denormal + 0, NJ", FOp::vaddfp, 0x00000001, 0, 0, true, 0},
    {"vaddfp smallest denormal + 0, no NJ", FOp::vaddfp, 0x00000001, 0, 0, false, 0x00000001},
    {"vaddfp signalling vA quieted", FOp::vaddfp, 0x7f800001, F_1, 0, false, 0x7fc00001},
    {"vaddfp negative quiet vA kept", FOp::vaddfp, 0xffc00001, F_1, 0, false, 0xffc00001},
    {"vaddfp vA NaN before vB NaN", FOp::vaddfp, 0x7f800002, 0xffc00003, 0, false, 0x7fc00002},
    {"vaddfp vB NaN quieted", FOp::vaddfp, F_1, 0xff800005, 0, false, 0xffc00005},
    {"vaddfp inf + -inf", FOp::vaddfp, F_INF, F_NINF, 0, false, DNAN},
    {"vaddfp denormal sum flushed, NJ", FOp::vaddfp, 0x00800001, 0x80800000, 0, true, 0},
    {"vaddfp denormal sum kept, no NJ", FOp::vaddfp, 0x00800001, 0x80800000, 0, false, 0x00000001},
    {"vaddfp negative denormal sum to -0, NJ", FOp::vaddfp, 0x80800001, 0x00800000, 0, true, F_NZERO},
    {"vaddfp denormal operands flushed, NJ", FOp::vaddfp, 0x00400000, 0x00400000, 0, true, 0},
    {"vaddfp denormal operands added, no NJ", FOp::vaddfp, 0x00400000, 0x00400000, 0, false, 0x00800000},
    {"vaddfp NaN untouched by NJ", FOp::vaddfp, 0x7f800001, 0, 0, true, 0x7fc00001},
    {"vsubfp inf - inf", FOp::vsubfp, F_INF, F_INF, 0, false, DNAN},
    {"vsubfp vB NaN quieted", FOp::vsubfp, F_1, 0x7f800003, 0, false, 0x7fc00003},
    {"vsubfp denormal vB flushed, NJ", FOp::vsubfp, 0x00800000, 0x00000001, 0, true, 0x00800000},
    {"vsubfp denormal result, no NJ", FOp::vsubfp, 0x00800000, 0x00000001, 0, false, 0x007fffff},
    {"vmaddfp NaN vA loses sign and payload", FOp::vmaddfp, 0xffc00001, F_1, F_1, false, DNAN},
    {"vmaddfp NaN vB", FOp::vmaddfp, F_1, 0x7f800001, F_1, false, DNAN},
    {"vmaddfp NaN vC", FOp::vmaddfp, F_1, F_1, 0xffc00009, false, DNAN},
    {"vmaddfp 0 * inf + 1", FOp::vmaddfp, 0, F_1, F_INF, false, DNAN},
    {"vmaddfp one rounding", FOp::vmaddfp, 0x3f800800, 0xbf801000, 0x3f800800, false, 0x33800000},
    {"vmaddfp denormal vA flushed, NJ", FOp::vmaddfp, 0x00400000, F_1, 0x7f000000, true, F_1},
    {"vmaddfp denormal vA used, no NJ", FOp::vmaddfp, 0x00400000, F_1, 0x7f000000, false, F_2},
    {"vnmsubfp 2 * 3 - 1 negated", FOp::vnmsubfp, F_2, F_1, F_3, false, 0xc0a00000},
    {"vnmsubfp NaN vA", FOp::vnmsubfp, 0xffc00001, F_1, F_3, false, DNAN},
    {"vnmsubfp NaN vB", FOp::vnmsubfp, F_2, 0xffc00000, F_3, false, DNAN},
    {"vnmsubfp inf * 0", FOp::vnmsubfp, F_INF, F_1, 0, false, DNAN},
    {"vnmsubfp zero result negated", FOp::vnmsubfp, F_1, F_1, F_1, false, F_NZERO},
    {"vminfp +0, -0", FOp::vminfp, 0, F_NZERO, 0, false, F_NZERO},
    {"vminfp -0, +0", FOp::vminfp, F_NZERO, 0, 0, false, F_NZERO},
    {"vminfp -0, -0", FOp::vminfp, F_NZERO, F_NZERO, 0, false, F_NZERO},
    {"vminfp +0, +0", FOp::vminfp, 0, 0, 0, false, 0},
    {"vminfp NaN, 1", FOp::vminfp, 0x7f800001, F_1, 0, false, 0x7fc00001},
    {"vminfp 1, NaN", FOp::vminfp, F_1, 0xff800005, 0, false, 0xffc00005},
    {"vminfp 1, -1", FOp::vminfp, F_1, 0xbf800000, 0, false, 0xbf800000},
    {"vminfp -inf, 1", FOp::vminfp, F_NINF, F_1, 0, false, F_NINF},
    {"vminfp +denormal, +0, NJ", FOp::vminfp, 0x00000005, 0, 0, true, 0},
    {"vminfp -denormal, +0, NJ", FOp::vminfp, 0x80000005, 0, 0, true, F_NZERO},
    {"vminfp -denormal, +0, no NJ", FOp::vminfp, 0x80000005, 0, 0, false, 0x80000005},
    {"vmaxfp -0, +0", FOp::vmaxfp, F_NZERO, 0, 0, false, 0},
    {"vmaxfp +0, -0", FOp::vmaxfp, 0, F_NZERO, 0, false, 0},
    {"vmaxfp -0, -0", FOp::vmaxfp, F_NZERO, F_NZERO, 0, false, F_NZERO},
    {"vmaxfp NaN, 1", FOp::vmaxfp, 0xff800001, F_1, 0, false, 0xffc00001},
    {"vmaxfp 1, NaN", FOp::vmaxfp, F_1, 0x7f800007, 0, false, 0x7fc00007},
    {"vmaxfp 1, -1", FOp::vmaxfp, F_1, 0xbf800000, 0, false, F_1},
    {"vmaxfp +denormal, -0, NJ", FOp::vmaxfp, 0x00000005, F_NZERO, 0, true, 0},
    {"vmaxfp +denormal, -0, no NJ", FOp::vmaxfp, 0x00000005, F_NZERO, 0, false, 0x00000005},
    {"vrefp 2^127 gives a denormal", FOp::vrefp, 0, 0x7f000000, 0, false, 0x00400000},
    {"vrefp 2^127 flushed, NJ", FOp::vrefp, 0, 0x7f000000, 0, true, 0},
    {"vrefp +0", FOp::vrefp, 0, 0, 0, false, F_INF},
    {"vrefp -0", FOp::vrefp, 0, F_NZERO, 0, false, F_NINF},
    {"vrefp -inf", FOp::vrefp, 0, F_NINF, 0, false, F_NZERO},
    {"vrefp NaN quieted", FOp::vrefp, 0, 0x7f800001, 0, false, 0x7fc00001},
    {"vrefp 3 correctly rounded", FOp::vrefp, 0, F_3, 0, false, 0x3eaaaaab},
    {"vrefp denormal, no NJ", FOp::vrefp, 0, 0x00400000, 0, false, 0x7f000000},
    {"vrefp denormal flushed, NJ", FOp::vrefp, 0, 0x00400000, 0, true, F_INF},
    {"vrsqrtefp -1", FOp::vrsqrtefp, 0, 0xbf800000, 0, false, DNAN},
    {"vrsqrtefp -inf", FOp::vrsqrtefp, 0, F_NINF, 0, false, DNAN},
    {"vrsqrtefp -0", FOp::vrsqrtefp, 0, F_NZERO, 0, false, F_NINF},
    {"vrsqrtefp +0", FOp::vrsqrtefp, 0, 0, 0, false, F_INF},
    {"vrsqrtefp +inf", FOp::vrsqrtefp, 0, F_INF, 0, false, 0},
    {"vrsqrtefp 2", FOp::vrsqrtefp, 0, F_2, 0, false, 0x3f3504f3},
    {"vrsqrtefp NaN quieted", FOp::vrsqrtefp, 0, 0xff800001, 0, false, 0xffc00001},
    {"vrsqrtefp -denormal flushed to -0, NJ", FOp::vrsqrtefp, 0, 0x80000001, 0, true, F_NINF},
    {"vexptefp 3", FOp::vexptefp, 0, F_3, 0, false, 0x41000000},
    {"vexptefp -inf", FOp::vexptefp, 0, F_NINF, 0, false, 0},
    {"vexptefp +inf", FOp::vexptefp, 0, F_INF, 0, false, F_INF},
    {"vexptefp 0.5", FOp::vexptefp, 0, F_HALF, 0, false, 0x3fb504f3},
    {"vexptefp -140 denormal", FOp::vexptefp, 0, 0xc30c0000, 0, false, 0x00000200},
    {"vexptefp -140 flushed, NJ", FOp::vexptefp, 0, 0xc30c0000, 0, true, 0},
    {"vexptefp NaN quieted", FOp::vexptefp, 0, 0xff800001, 0, false, 0xffc00001},
    {"vlogefp 8", FOp::vlogefp, 0, 0x41000000, 0, false, F_3},
    {"vlogefp -1", FOp::vlogefp, 0, 0xbf800000, 0, false, DNAN},
    {"vlogefp +0", FOp::vlogefp, 0, 0, 0, false, F_NINF},
    {"vlogefp -0", FOp::vlogefp, 0, F_NZERO, 0, false, F_NINF},
    {"vlogefp +inf", FOp::vlogefp, 0, F_INF, 0, false, F_INF},
    {"vlogefp denormal, no NJ", FOp::vlogefp, 0, 0x00000200, 0, false, 0xc30c0000},
    {"vlogefp denormal flushed, NJ", FOp::vlogefp, 0, 0x00000200, 0, true, F_NINF},
    {"vrfin 2.5 to even", FOp::vrfin, 0, 0x40200000, 0, false, F_2},
    {"vrfin 3.5 to even", FOp::vrfin, 0, 0x40600000, 0, false, F_4},
    {"vrfin -2.5 to even", FOp::vrfin, 0, 0xc0200000, 0, false, 0xc0000000},
    {"vrfin -0.4 keeps the sign", FOp::vrfin, 0, 0xbecccccd, 0, false, F_NZERO},
    {"vrfin 2^23 + 1 unchanged", FOp::vrfin, 0, 0x4b000001, 0, false, 0x4b000001},
    {"vrfin NaN quieted", FOp::vrfin, 0, 0x7f800001, 0, false, 0x7fc00001},
    {"vrfiz -1.7", FOp::vrfiz, 0, 0xbfd9999a, 0, false, 0xbf800000},
    {"vrfiz 1.7", FOp::vrfiz, 0, 0x3fd9999a, 0, false, F_1},
    {"vrfip -0.5", FOp::vrfip, 0, 0xbf000000, 0, false, F_NZERO},
    {"vrfip 1.2", FOp::vrfip, 0, 0x3f99999a, 0, false, F_2},
    {"vrfip denormal, no NJ", FOp::vrfip, 0, 0x00000001, 0, false, F_1},
    {"vrfip denormal flushed, NJ", FOp::vrfip, 0, 0x00000001, 0, true, 0},
    {"vrfip +inf", FOp::vrfip, 0, F_INF, 0, false, F_INF},
    {"vrfim -1.2", FOp::vrfim, 0, 0xbf99999a, 0, false, 0xc0000000},
    {"vrfim -denormal, no NJ", FOp::vrfim, 0, 0x80000001, 0, false, 0xbf800000},
    {"vrfim -denormal flushed, NJ", FOp::vrfim, 0, 0x80000001, 0, true, F_NZERO},
};

// Each row runs with its operands in each of the four lanes (the other lanes hold fillers), once
// into a separate target and once into vA or vB itself.
TEST(VmxFloat, LaneRules) {
    for (const FRow &row : kFloatRows) {
        // Moving the operands through the four lanes catches an implementation that handles one
        // lane differently, or that takes a NaN or flush decision for the whole vector from a
        // single lane.
        for (unsigned lane = 0; lane < 4; lane++) {
            // Register 5 is apart from the sources; 1 and 2 overwrite vA and vB. An operation that
            // stored a lane and then read a source lane it had already replaced would fail in the
            // last two runs. For one-operand operations register 1 is just a second separate
            // target.
            for (unsigned target : {5u, 1u, 2u}) {
                SCOPED_TRACE(std::string(row.what) + " lane " + std::to_string(lane) + " target v" +
                             std::to_string(target));
                PpuContext c{};
                put(c, 1, W(F_2, F_2, F_2, F_2));
                put(c, 2, W(F_4, F_4, F_4, F_4));
                put(c, 3, W(F_HALF, F_HALF, F_HALF, F_HALF));
                // The plants must follow the filler puts, which write whole registers. Afterwards
                // three lanes still hold 2, 4 and 0.5, and one holds the row.
                put_word(c, 1, lane, row.a);
                put_word(c, 2, lane, row.b);
                put_word(c, 3, lane, row.c);
                c.vscr = row.nj ? PPU_VSCR_NJ : 0;
                run_fop(c, row.op, target);
                for (unsigned i = 0; i < 4; i++) {
                    // The lane under test is compared with the row, the other three with the
                    // filler result, so an effect that leaks from a special value into its
                    // neighbours fails too.
                    uint32_t want = i == lane ? row.expect : filler_result(row.op);
                    EXPECT_EQ(word(c, target, i), want) << "word " << i;
                }
                // The float operations must leave VSCR as they found it: no SAT for an infinity or
                // an invalid operation, and NJ still in place.
                EXPECT_EQ(c.vscr, row.nj ? PPU_VSCR_NJ : 0u);
            }
        }
    }
}

// The helpers take their sources in operand-field order: vmaddfp's assembler order is vD,vA,vC,vB
// but the helper is (vD, vA, vB, vC) and computes vA * vC + vB.
TEST(VmxFloat, HelpersTakeFieldOrder) {
    alignas(16) uint8_t d[16], a[16], b[16], c[16];
    Bytes ab = W(F_2, F_2, F_2, F_2), bb = W(F_1, F_1, F_1, F_1), cb = W(F_3, F_3, F_3, F_3);
    std::memcpy(a, ab.data(), 16);
    std::memcpy(b, bb.data(), 16);
    std::memcpy(c, cb.data(), 16);
    // The last argument is the VSCR value, here 0 for no flush. The operands 2, 1 and 3 are chosen
    // so that order matters: a * c + b is 7 (0x40e00000), whereas a * b + c would be 5.
    ppu_vmaddfp(d, a, b, c, 0);
    EXPECT_EQ(hex(image(d)), hex(W(0x40e00000, 0x40e00000, 0x40e00000, 0x40e00000)));  // 2 * 3 + 1
    ppu_vnmsubfp(d, a, b, c, 0);
    // Two bytes are enough to tell the cases apart: with b and c exchanged the result would be -(2
    // * 1 - 3) = 1, which starts 3f 80.
    EXPECT_EQ(d[0], 0xc0);  // -(2 * 3 - 1) = -5: 0xc0a00000
    EXPECT_EQ(d[1], 0xa0);
    // Only NJ of the VSCR value is looked at: SAT and other bits do not enable the flush.
    Bytes den = W(0x00000001, 0x00000001, 0x00000001, 0x00000001), zero{};
    std::memcpy(a, den.data(), 16);
    std::memcpy(b, zero.data(), 16);
    // 0xfffeffff has every bit set except 0x00010000, the NJ bit, so the smallest denormal must
    // survive. Byte 3 is the low byte of word 0, the place where its single set bit is stored.
    ppu_vaddfp(d, a, b, 0xfffeffffu);
    EXPECT_EQ(d[3], 0x01);
    ppu_vaddfp(d, a, b, PPU_VSCR_NJ);
    EXPECT_EQ(d[3], 0x00);
}

TEST(VmxFloat, ByteOrderOfFloatLanes) {
    PpuContext c{};
    // 1.0 is 3f 80 00 00 in guest memory order; 1 + 1 = 2.0 is 40 00 00 00.
    Bytes one = {0x3f, 0x80, 0, 0, 0x3f, 0x80, 0, 0, 0x3f, 0x80, 0, 0, 0x3f, 0x80, 0, 0};
    // The literal bytes bypass W, so this test does not rest on W's shifts. All three operand
    // fields name register 1, which also covers full aliasing.
    put(c, 1, one);
    // If a little-endian host added the lanes without swapping, it would read 3f 80 00 00 as the
    // denormal 0x0000803f and store 7e 00 01 00 instead of 40 00 00 00.
    ppu_op_vaddfp(&c, 1, 1, 1);
    EXPECT_EQ(hex(get(c, 1)), hex(Bytes{0x40, 0, 0, 0, 0x40, 0, 0, 0, 0x40, 0, 0, 0, 0x40, 0, 0, 0}));
}

// ---- Conversions ------------------------------------------------------------------------------------

struct CvtRow {
    const char *what;
    uint32_t in;
    // Power-of-two scale: the input is multiplied by 2^uimm before truncation and the range check.
    // So 1.5 with uimm 1 becomes 3, not 2, and 2^30 with uimm 1 is already out of signed range.
    unsigned uimm;
    uint32_t expect;
    // Whether this input on its own must set SAT. Dropping a fraction does not count as
    // saturation, and neither does turning a NaN into 0.
    bool sat;
};

// The limits are not symmetric. -2^31 (0xcf000000) converts exactly without SAT, and the next
// single below it, -2147483904, clamps. At the top, 2^31 itself already clamps, and the largest
// single below it is 2^31 - 128 = 2147483520. A result of 0x80000000 or 0x7fffffff therefore says
// nothing about SAT by itself, which is why the rows state it separately.
const CvtRow kCtsxsRows[] = {
    {"3.0e9", 0x4f32d05e, 0, 0x7fffffff, true},
    {"-2147483648.0 exactly", 0xcf000000, 0, 0x80000000, false},
    {"-2147483904.0", 0xcf000001, 0, 0x80000000, true},
    {"2147483648.0", 0x4f000000, 0, 0x7fffffff, true},
    {"largest single below 2^31", 0x4effffff, 0, 2147483520u, false},
    {"quiet NaN", 0x7fc00000, 0, 0, false},
    {"negative signalling NaN", 0xff800001, 0, 0, false},
    {"+inf", F_INF, 0, 0x7fffffff, true},
    {"-inf", F_NINF, 0, 0x80000000, true},
    {"-1.9 truncates", 0xbff33333, 0, 0xffffffff, false},
    {"1.7 truncates", 0x3fd9999a, 0, 1, false},
    {"denormal", 0x00000001, 0, 0, false},
    {"-0", F_NZERO, 0, 0, false},
    {"1.5 scaled by 2", 0x3fc00000, 1, 3, false},
    {"2^30 scaled by 2 saturates", 0x4e800000, 1, 0x7fffffff, true},
    {"1.0 scaled by 2^31 saturates", F_1, 31, 0x7fffffff, true},
    {"-1.0 scaled by 2^31 fits", 0xbf800000, 31, 0x80000000, false},
};

TEST(VmxConvert, VctsxsSaturatesAndSetsSat) {
    for (const CvtRow &row : kCtsxsRows) {
        // The three starting values check that SAT is set from clear, that it stays set when
        // nothing saturates, and that NJ is carried through unchanged.
        for (uint32_t start : {0u, PPU_VSCR_SAT, PPU_VSCR_NJ}) {
            SCOPED_TRACE(std::string(row.what) + " vscr " + std::to_string(start));
            PpuContext c{};
            put(c, 2, W(F_1, row.in, 0xc0000000, F_2));  // neighbours 1, -2, 2: no saturation
            c.vscr = start;
            ppu_op_vctsxs(&c, 4, 2, row.uimm);
            EXPECT_EQ(word(c, 4, 1), row.expect);
            // Lane 0 holds 1.0, so it converts to 2^uimm: 1, 2, or for uimm 31 the value 2^31,
            // which clamps. The expression knows just the scales 0, 1 and 31 used by the table; a
            // row with another uimm needs it extended.
            EXPECT_EQ(word(c, 4, 0), row.uimm == 0 ? 1u : row.uimm == 1 ? 2u : 0x7fffffffu);
            // SAT is one bit shared by the four lanes. With uimm 31 the neighbours 1, -2 and 2
            // become 2^31, -2^32 and 2^32 and clamp, so SAT is expected even when the row's own
            // input fits. With uimm 0 or 1 they stay in range.
            bool neighbours_saturate = row.uimm == 31;
            // The expected value is built by OR from the starting one, because a conversion may
            // add SAT but must not clear a bit.
            uint32_t want = start | (row.sat || neighbours_saturate ? PPU_VSCR_SAT : 0u);
            EXPECT_EQ(c.vscr, want);
        }
    }
}

TEST(VmxConvert, VctsxsHelperWritesSatThroughPointer) {
    alignas(16) uint8_t d[16], b[16];
    Bytes in = W(0x4f32d05e, 0, 0, 0);
    std::memcpy(b, in.data(), 16);
    uint32_t vscr = PPU_VSCR_NJ;
    // The helper receives VSCR by pointer since it has to update it, unlike the float helpers that
    // take the value. It has no scale argument, so this is the uimm 0 conversion.
    ppu_vctsxs(d, b, &vscr);
    // Starting from NJ shows that SAT is merged in and the word is not overwritten.
    EXPECT_EQ(vscr, PPU_VSCR_NJ | PPU_VSCR_SAT);
    EXPECT_EQ(d[0], 0x7f);
    EXPECT_EQ(d[3], 0xff);
    // In place: the image is its own source.
    Bytes in2 = W(0xbff33333, 0x3fd9999a, 0x7fc00000, 0xcf000000);
    std::memcpy(b, in2.data(), 16);
    vscr = 0;
    // Destination and source are the same buffer. The inputs -1.9, 1.7, NaN and -2^31 give -1, 1,
    // 0 and 0x80000000, none of which saturates, so the cleared VSCR must stay 0.
    ppu_vctsxs(b, b, &vscr);
    EXPECT_EQ(hex(image(b)), hex(W(0xffffffff, 1, 0, 0x80000000)));
    EXPECT_EQ(vscr, 0u);
}

const CvtRow kCtuxsRows[] = {
    {"-0.5 truncates to 0 without saturating", 0xbf000000, 0, 0, false},
    {"-1.0 saturates to 0", 0xbf800000, 0, 0, true},
    {"2^32 saturates", 0x4f800000, 0, 0xffffffff, true},
    {"largest single below 2^32", 0x4f7fffff, 0, 4294967040u, false},
    {"NaN", 0x7fc00001, 0, 0, false},
    {"+inf", F_INF, 0, 0xffffffff, true},
    {"3.0e9 fits", 0x4f32d05e, 0, 3000000000u, false},
    {"1.5 scaled by 4", 0x3fc00000, 2, 6, false},
};

TEST(VmxConvert, VctuxsSaturatesUnsigned) {
    for (const CvtRow &row : kCtuxsRows) {
        SCOPED_TRACE(row.what);
        PpuContext c{};
        put(c, 2, W(row.in, F_1, F_1, F_1));
        // Source and target are both register 2, so each row also checks the in-place conversion.
        ppu_op_vctuxs(&c, 2, 2, row.uimm);
        EXPECT_EQ(word(c, 2, 0), row.expect);
        // Lane 1 holds 1.0, which scales to 2^uimm. Even uimm 31 gives 2^31, which fits an
        // unsigned word, so the neighbours do not saturate and the SAT check below depends on the
        // row's input alone.
        EXPECT_EQ(word(c, 2, 1), 1u << row.uimm);
        EXPECT_EQ(c.vscr, row.sat ? PPU_VSCR_SAT : 0u);
    }
}

TEST(VmxConvert, IntegerToFloat) {
    PpuContext c{};
    // 2^24 + 1 and 2^24 + 3 lie halfway between two singles and show ties going to the even
    // mantissa: the first rounds down to 2^24 (0x4b800000), the second up to 2^24 + 4
    // (0x4b800002). The last two words separate signed from unsigned: 0xffffffff is -1 for vcfsx
    // but rounds up to 2^32 for vcfux.
    put(c, 2, W(16777217, 16777219, 0xffffffff, 0x80000000));
    ppu_op_vcfsx(&c, 3, 2, 0);
    EXPECT_EQ(hex(get(c, 3)), hex(W(0x4b800000, 0x4b800002, 0xbf800000, 0xcf000000)));
    ppu_op_vcfux(&c, 4, 2, 0);
    EXPECT_EQ(hex(get(c, 4)), hex(W(0x4b800000, 0x4b800002, 0x4f800000, 0x4f000000)));
    put(c, 2, W(3, 0xfffffffd, 1, 0));
    // In this direction uimm divides by 2^uimm: 3 becomes 1.5, and 0xfffffffd, read as -3, becomes
    // -1.5.
    ppu_op_vcfsx(&c, 2, 2, 1);  // in place, scaled by 1/2
    EXPECT_EQ(hex(get(c, 2)), hex(W(0x3fc00000, 0xbfc00000, F_HALF, 0)));
    put(c, 2, W(1, 0, 0, 0));
    ppu_op_vcfux(&c, 2, 2, 31);
    // The exponent field is 127 - 31 = 96 = 0x60, which gives 0x30000000. The largest scale
    // therefore still yields a normal number from an input of 1.
    EXPECT_EQ(word(c, 2, 0), 0x30000000u);  // 2^-31 is normal
    // Integer to float conversion has no saturating case, so SAT must still be clear after the
    // inexact inputs above.
    EXPECT_EQ(c.vscr, 0u);
}

// ---- Float compares ---------------------------------------------------------------------------------

TEST(VmxCompare, FloatMasksAndCr6) {
    // One record-form compare. mask is the expected target image, all ones or all zeros per lane
    // except for the bounds compare. cr6 is the four-bit field value: 8 when the lanes all compare
    // true, 2 when none does, 0 for a mixture.
    struct Row {
        const char *what;
        void (*op)(PpuContext *, unsigned, unsigned, unsigned);
        Bytes a, b, mask;
        uint32_t cr6;
    };
    const uint32_t NAN1 = 0x7fc00000;
    // vcmpbfp reports two flags per lane: 0x80000000 when a is not <= b and 0x40000000 when a is
    // not >= -b. With b = 2, the input 1 gives 0, 3 sets the first, -3 sets the second, and a NaN
    // fails both tests and gives 0xc0000000. The bounds themselves count as inside, so 2 and -2
    // give 0. For this operation a CR6 of 2 means that every lane is in bounds.
    const Row rows[] = {
        {"eq: +0 == -0, NaN != NaN", ppu_op_vcmpeqfp_rc, W(0, NAN1, F_1, F_1), W(F_NZERO, NAN1, F_1, F_2),
         W(0xffffffff, 0, 0xffffffff, 0), 0},
        {"eq all", ppu_op_vcmpeqfp_rc, W(0, F_1, F_2, F_INF), W(F_NZERO, F_1, F_2, F_INF),
         W(0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff), 8},
        {"gt one NaN lane, three greater", ppu_op_vcmpgtfp_rc, W(F_2, F_2, F_2, NAN1), W(F_1, F_1, F_1, F_1),
         W(0xffffffff, 0xffffffff, 0xffffffff, 0), 0},
        {"gt all", ppu_op_vcmpgtfp_rc, W(F_2, F_2, F_2, F_INF), W(F_1, F_1, F_1, F_1),
         W(0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff), 8},
        {"gt none: -0 > +0 is false", ppu_op_vcmpgtfp_rc, W(F_NZERO, F_1, NAN1, F_1), W(0, F_2, F_1, F_1), W(0, 0, 0, 0),
         2},
        {"gt denormal > 0 without flush", ppu_op_vcmpgtfp_rc, W(1, 0, 0, 0), W(0, 0, 0, 0), W(0xffffffff, 0, 0, 0), 0},
        {"ge equal and NaN", ppu_op_vcmpgefp_rc, W(F_1, F_NZERO, NAN1, F_1), W(F_1, 0, F_1, F_2),
         W(0xffffffff, 0xffffffff, 0, 0), 0},
        {"bounds", ppu_op_vcmpbfp_rc, W(F_1, F_3, 0xc0400000, NAN1), W(F_2, F_2, F_2, F_2),
         W(0, 0x80000000, 0x40000000, 0xc0000000), 0},
        {"bounds all inside", ppu_op_vcmpbfp_rc, W(F_1, 0xbf800000, F_2, 0xc0000000), W(F_2, F_2, F_2, F_2), W(0, 0, 0, 0),
         2},
    };
    for (const Row &row : rows) {
        // Running with CR all zeros and all ones shows both that the old CR6 bits are replaced and
        // that the other seven fields survive.
        for (uint32_t cr : {0u, 0xffffffffu}) {
            SCOPED_TRACE(std::string(row.what) + (cr ? " cr ones" : " cr zero"));
            PpuContext c{};
            c.cr = cr;
            // Integer compares copy XER's SO into the low bit of their CR field; vector compares
            // must not. With SO set, a copy would turn an expected 8 into 9.
            c.xer = PPU_XER_SO;
            put(c, 1, row.a);
            put(c, 2, row.b);
            // The target is vA, so the CR6 summary must be right even though the mask overwrites a
            // source.
            row.op(&c, 1, 1, 2);
            EXPECT_EQ(hex(get(c, 1)), hex(row.mask));
            // CR0 is the top nibble of the CR word, which places CR6 at bits 4 to 7. Starting from
            // all ones, a CR6 of 8 gives 0xffffff8f.
            EXPECT_EQ(c.cr, (cr & ~0xf0u) | (row.cr6 << 4));
        }
    }
    // The non-record forms leave CR alone.
    PpuContext c{};
    // Each CR field gets a different digit, so a change to one of them is visible and can be
    // attributed.
    c.cr = 0x12345678;
    put(c, 1, W(F_2, F_2, F_2, F_2));
    put(c, 2, W(F_1, F_1, F_1, F_1));
    ppu_op_vcmpgtfp(&c, 3, 1, 2);
    ppu_op_vcmpeqfp(&c, 3, 1, 2);
    ppu_op_vcmpgefp(&c, 3, 1, 2);
    ppu_op_vcmpbfp(&c, 3, 1, 2);
    EXPECT_EQ(c.cr, 0x12345678u);
    alignas(16) uint8_t d[16];
    // The helper returns the CR6 nibble unshifted and leaves the merge into CR to its caller.
    // Registers 1 and 2 still hold 2.0 and 1.0 because the compares above wrote to register 3;
    // swapping them turns "all greater" (8) into "none greater" (2).
    EXPECT_EQ(ppu_vcmpgtfp_rc(d, c.vr[1], c.vr[2]), 8u);
    EXPECT_EQ(ppu_vcmpgtfp_rc(d, c.vr[2], c.vr[1]), 2u);
}

// ---- Integer lanes ----------------------------------------------------------------------------------

using BinOp = void (*)(PpuContext *, unsigned, unsigned, unsigned);

// One two-operand integer, permute or logical case: a and b go into registers 1 and 2, and expect
// is the whole target image. Lanes left at zero are compared as well.
struct IRow {
    const char *what;
    BinOp op;
    Bytes a, b, expect;
    // Whether some lane must saturate. Modulo forms, averages, compares and shifts use false, and
    // the test then demands that VSCR is unchanged.
    bool sat;
};

// Returns its argument. It gives a braced list the type Bytes in the row tables, in the style of W
// and H.
Bytes B8(std::array<uint8_t, 16> b) { return b; }

// The rows pair inputs so that a wrong signedness or clamp changes the result. For vaddshs, 0x7fff
// + 1 clamps to 0x7fff, 0x8000 + 0xffff (-32768 - 1) clamps to 0x8000, and 0x7fff + 0x8000 is -1
// and must not clamp. Signed averages round toward +inf: (-1 + -2 + 1) >> 1 is -1. Shift counts
// use just the low bits of each lane, so a word shifted by 33 moves by 1 and by 32 stays put.
std::vector<IRow> integer_rows() {
    // Some less obvious rows, traced. vpkpx packs 0x01f81018 as bit 1, then 0xf8 >> 3 = 31, 0x10
    // >> 3 = 2 and 0x18 >> 3 = 3, giving 0xfc43. vslo takes its byte count from bits 3 to 6 of the
    // last byte, so 3 << 3 | 7 moves by 3 bytes and the low 7 is ignored. vsum2sws adds words 0
    // and 1 of vA to word 1 of vB (1 + 2 + 10 = 13), ignores vB's even words and writes zero
    // there.
    return {
        {"vaddubm wraps", ppu_op_vaddubm, seq(0xf8), seq(0x10), B8({8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38}), false},
        {"vaddubs clamps at 255", ppu_op_vaddubs, seq(0xf0), seq(0x08), B8({0xf8, 0xfa, 0xfc, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), true},
        {"vaddubs without saturation", ppu_op_vaddubs, seq(0), seq(0), B8({0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30}), false},
        {"vaddsbs clamps both ways", ppu_op_vaddsbs, B8({100, 0x9c, 1, 0x80, 0x7f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({100, 0x9c, 0xff, 0xff, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({127, 0x80, 0, 0x80, 127, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), true},
        {"vsububs clamps at 0", ppu_op_vsububs, seq(0), seq(1), Bytes{}, true},
        {"vsubsbs -100 - 100", ppu_op_vsubsbs, B8({0x9c, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({100, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({0x80, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), true},
        {"vadduhm wraps", ppu_op_vadduhm, H({0xffff, 1, 0x8000, 0, 0, 0, 0, 0}), H({2, 1, 0x8000, 0, 0, 0, 0, 0}), H({1, 2, 0, 0, 0, 0, 0, 0}), false},
        {"vadduhs clamps", ppu_op_vadduhs, H({0xffff, 1, 0, 0, 0, 0, 0, 0}), H({1, 1, 0, 0, 0, 0, 0, 0}), H({0xffff, 2, 0, 0, 0, 0, 0, 0}), true},
        {"vaddshs clamps", ppu_op_vaddshs, H({0x7fff, 0x8000, 0x7fff, 0, 0, 0, 0, 0}), H({1, 0xffff, 0x8000, 0, 0, 0, 0, 0}), H({0x7fff, 0x8000, 0xffff, 0, 0, 0, 0, 0}), true},
        {"vsubuhs clamps", ppu_op_vsubuhs, H({1, 5, 0, 0, 0, 0, 0, 0}), H({2, 3, 0, 0, 0, 0, 0, 0}), H({0, 2, 0, 0, 0, 0, 0, 0}), true},
        {"vsubshs clamps", ppu_op_vsubshs, H({0x8000, 0x7fff, 0, 0, 0, 0, 0, 0}), H({1, 0xffff, 0, 0, 0, 0, 0, 0}), H({0x8000, 0x7fff, 0, 0, 0, 0, 0, 0}), true},
        {"vadduwm wraps", ppu_op_vadduwm, W(0xffffffff, 0x80000000, 1, 2), W(1, 0x80000000, 2, 3), W(0, 0, 3, 5), false},
        {"vadduws clamps", ppu_op_vadduws, W(0xffffffff, 0x80000000, 1, 2), W(1, 0x80000000, 2, 3), W(0xffffffff, 0xffffffff, 3, 5), true},
        {"vaddsws clamps", ppu_op_vaddsws, W(0x7fffffff, 0x80000000, 0x7fffffff, 5), W(1, 0xffffffff, 0x80000000, 0xfffffffb), W(0x7fffffff, 0x80000000, 0xffffffff, 0), true},
        {"vsubuwm wraps", ppu_op_vsubuwm, W(0, 5, 0, 0), W(1, 3, 0, 0), W(0xffffffff, 2, 0, 0), false},
        {"vsubuws clamps", ppu_op_vsubuws, W(1, 5, 0, 0), W(2, 3, 0, 0), W(0, 2, 0, 0), true},
        {"vsubsws clamps", ppu_op_vsubsws, W(0x80000000, 0x7fffffff, 0, 0), W(1, 0xffffffff, 0, 0), W(0x80000000, 0x7fffffff, 0, 0), true},
        {"vaddcuw carries", ppu_op_vaddcuw, W(0xffffffff, 0x80000000, 0x7fffffff, 0), W(1, 0x80000000, 0x80000000, 0), W(1, 1, 0, 0), false},
        {"vsubcuw is a >= b", ppu_op_vsubcuw, W(5, 5, 4, 0), W(5, 4, 5, 0), W(1, 1, 0, 1), false},
        {"vavgub rounds up", ppu_op_vavgub, B8({255, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255}), B8({128, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 128}), false},
        {"vavgsb rounds toward +inf", ppu_op_vavgsb, B8({0xff, 0x80, 0x7f, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({0xfe, 0x80, 0x7f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({0xff, 0x80, 0x7f, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
        {"vavguh", ppu_op_vavguh, H({0xffff, 1, 0, 0, 0, 0, 0, 0}), H({0xffff, 2, 0, 0, 0, 0, 0, 0}), H({0xffff, 2, 0, 0, 0, 0, 0, 0}), false},
        {"vavgsh", ppu_op_vavgsh, H({0x8000, 0xffff, 0, 0, 0, 0, 0, 0}), H({0x8000, 0xfffe, 0, 0, 0, 0, 0, 0}), H({0x8000, 0xffff, 0, 0, 0, 0, 0, 0}), false},
        {"vavguw without overflow", ppu_op_vavguw, W(0xffffffff, 0xffffffff, 0, 0), W(0xffffffff, 0, 0, 1), W(0xffffffff, 0x80000000, 0, 1), false},
        {"vavgsw without overflow", ppu_op_vavgsw, W(0x7fffffff, 0x80000000, 0xffffffff, 0), W(0x7fffffff, 0x80000000, 0xfffffffe, 0), W(0x7fffffff, 0x80000000, 0xffffffff, 0), false},
        {"vmaxsb signed", ppu_op_vmaxsb, B8({0x80, 0x7f, 0xff, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({0x7f, 0x80, 1, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({0x7f, 0x7f, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
        {"vmaxub unsigned", ppu_op_vmaxub, B8({0x80, 0x7f, 0xff, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({0x7f, 0x80, 1, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({0x80, 0x80, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
        {"vminsh signed", ppu_op_vminsh, H({0x8000, 0x7fff, 0, 0, 0, 0, 0, 0}), H({0x7fff, 0xffff, 0, 0, 0, 0, 0, 0}), H({0x8000, 0xffff, 0, 0, 0, 0, 0, 0}), false},
        {"vminuh unsigned", ppu_op_vminuh, H({0x8000, 0x7fff, 0, 0, 0, 0, 0, 0}), H({0x7fff, 0xffff, 0, 0, 0, 0, 0, 0}), H({0x7fff, 0x7fff, 0, 0, 0, 0, 0, 0}), false},
        {"vmaxsw", ppu_op_vmaxsw, W(0x80000000, 5, 0, 0), W(0xffffffff, 6, 0, 0), W(0xffffffff, 6, 0, 0), false},
        {"vminuw", ppu_op_vminuw, W(0x80000000, 5, 0, 0), W(0xffffffff, 6, 0, 0), W(0x80000000, 5, 0, 0), false},
        {"vmaxuw", ppu_op_vmaxuw, W(0x80000000, 5, 0, 0), W(0xffffffff, 6, 0, 0), W(0xffffffff, 6, 0, 0), false},
        {"vminsw", ppu_op_vminsw, W(0x80000000, 5, 0, 0), W(0xffffffff, 6, 0, 0), W(0x80000000, 5, 0, 0), false},
        {"vmuleub takes even bytes", ppu_op_vmuleub, seq(1), B8({2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 0xff, 0}), H({2, 6, 10, 14, 18, 22, 26, 15 * 255}), false},
        {"vmuloub takes odd bytes", ppu_op_vmuloub, seq(1), B8({0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 0xff}), H({4, 8, 12, 16, 20, 24, 28, 16 * 255}), false},
        {"vmulesb signed", ppu_op_vmulesb, B8({0x80, 0, 0xff, 0, 0x7f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({0x80, 0, 2, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), H({0x4000, 0xfffe, 0xc080, 0, 0, 0, 0, 0}), false},
        {"vmulosb signed", ppu_op_vmulosb, B8({0, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({0, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), H({1, 0, 0, 0, 0, 0, 0, 0}), false},
        {"vmuleuh", ppu_op_vmuleuh, H({0xffff, 7, 2, 0, 0, 0, 0, 0}), H({0xffff, 9, 3, 0, 0, 0, 0, 0}), W(0xfffe0001, 6, 0, 0), false},
        {"vmulouh", ppu_op_vmulouh, H({0xffff, 7, 2, 5, 0, 0, 0, 0}), H({0xffff, 9, 3, 5, 0, 0, 0, 0}), W(63, 25, 0, 0), false},
        {"vmulesh", ppu_op_vmulesh, H({0x8000, 0, 0xffff, 0, 0, 0, 0, 0}), H({0x8000, 0, 3, 0, 0, 0, 0, 0}), W(0x40000000, 0xfffffffd, 0, 0), false},
        {"vmulosh", ppu_op_vmulosh, H({0, 0x8000, 0, 0x7fff, 0, 0, 0, 0}), H({0, 0x7fff, 0, 0x8000, 0, 0, 0, 0}), W(0xc0008000, 0xc0008000, 0, 0), false},
        {"vslb uses low 3 bits", ppu_op_vslb, B8({0x81, 0x81, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({1, 9, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({0x02, 0x02, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
        {"vsrab shifts sign in", ppu_op_vsrab, B8({0x80, 0x80, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({7, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({0xff, 0xc0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
        {"vsrb logical", ppu_op_vsrb, B8({0x80, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({7, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({1, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
        {"vrlb", ppu_op_vrlb, B8({0x81, 0x81, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({1, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({0x03, 0x81, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
        {"vslh low 4 bits", ppu_op_vslh, H({0x8001, 0x8001, 0, 0, 0, 0, 0, 0}), H({1, 17, 0, 0, 0, 0, 0, 0}), H({2, 2, 0, 0, 0, 0, 0, 0}), false},
        {"vsrh", ppu_op_vsrh, H({0x8000, 0x8000, 0, 0, 0, 0, 0, 0}), H({15, 16, 0, 0, 0, 0, 0, 0}), H({1, 0x8000, 0, 0, 0, 0, 0, 0}), false},
        {"vsrah", ppu_op_vsrah, H({0x8000, 0x4000, 0, 0, 0, 0, 0, 0}), H({15, 14, 0, 0, 0, 0, 0, 0}), H({0xffff, 1, 0, 0, 0, 0, 0, 0}), false},
        {"vrlh", ppu_op_vrlh, H({0x8001, 0x1234, 0, 0, 0, 0, 0, 0}), H({1, 4, 0, 0, 0, 0, 0, 0}), H({3, 0x2341, 0, 0, 0, 0, 0, 0}), false},
        {"vslw shift 33 is 1, 32 is 0", ppu_op_vslw, W(0x80000001, 0x80000001, 1, 1), W(33, 32, 31, 0xffffffe4), W(2, 0x80000001, 0x80000000, 0x10), false},
        {"vsrw", ppu_op_vsrw, W(0x80000000, 0x80000000, 0, 0), W(31, 32, 0, 0), W(1, 0x80000000, 0, 0), false},
        {"vsraw shifts sign bits in", ppu_op_vsraw, W(0x80000000, 0x80000000, 0x40000000, 0xfffffff0), W(31, 1, 30, 36), W(0xffffffff, 0xc0000000, 1, 0xffffffff), false},
        {"vrlw", ppu_op_vrlw, W(0x80000001, 0x12345678, 0x12345678, 0), W(1, 8, 32, 0), W(3, 0x34567812, 0x12345678, 0), false},
        {"vcmpequb", ppu_op_vcmpequb, seq(0), B8({0, 0xee, 2, 0xee, 4, 0xee, 6, 0xee, 8, 0xee, 10, 0xee, 12, 0xee, 14, 0xee}), B8({0xff, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 0}), false},
        {"vcmpgtsb", ppu_op_vcmpgtsb, B8({0x7f, 0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({0x80, 0x7f, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({0xff, 0, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
        {"vcmpgtub", ppu_op_vcmpgtub, B8({0x7f, 0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({0x80, 0x7f, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), B8({0, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
        {"vcmpequh", ppu_op_vcmpequh, H({1, 2, 0, 0, 0, 0, 0, 0}), H({1, 0x102, 0, 0, 0, 0, 0, 0}), H({0xffff, 0, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}), false},
        {"vcmpgtsh", ppu_op_vcmpgtsh, H({1, 0x8000, 0, 0, 0, 0, 0, 0}), H({0xffff, 0x7fff, 0, 0, 0, 0, 0, 0}), H({0xffff, 0, 0, 0, 0, 0, 0, 0}), false},
        {"vcmpgtuh", ppu_op_vcmpgtuh, H({1, 0x8000, 0, 0, 0, 0, 0, 0}), H({0xffff, 0x7fff, 0, 0, 0, 0, 0, 0}), H({0, 0xffff, 0, 0, 0, 0, 0, 0}), false},
        {"vcmpequw", ppu_op_vcmpequw, W(1, 2, 3, 4), W(1, 0x01000002, 3, 5), W(0xffffffff, 0, 0xffffffff, 0), false},
        {"vcmpgtsw", ppu_op_vcmpgtsw, W(1, 0x80000000, 0, 0), W(0xffffffff, 0x7fffffff, 0, 0), W(0xffffffff, 0, 0, 0), false},
        {"vcmpgtuw", ppu_op_vcmpgtuw, W(1, 0x80000000, 0, 0), W(0xffffffff, 0x7fffffff, 0, 0), W(0, 0xffffffff, 0, 0), false},
        {"vpkuhum keeps low bytes", ppu_op_vpkuhum, H({0x1234, 0xff01, 0, 0, 0, 0, 0, 0x0102}), H({0xabcd, 0, 0, 0, 0, 0, 0, 0x7f80}), B8({0x34, 0x01, 0, 0, 0, 0, 0, 0x02, 0xcd, 0, 0, 0, 0, 0, 0, 0x80}), false},
        {"vpkuhus", ppu_op_vpkuhus, H({0x100, 0xff, 0xffff, 0, 0, 0, 0, 0}), H({0, 0, 0, 0, 0, 0, 0, 0}), B8({0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), true},
        {"vpkshus negative to 0", ppu_op_vpkshus, H({0xffff, 0x100, 0x7f, 0, 0, 0, 0, 0}), H({0, 0, 0, 0, 0, 0, 0, 0x8000}), B8({0, 0xff, 0x7f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), true},
        {"vpkshss 300, -300, 5", ppu_op_vpkshss, H({300, static_cast<uint16_t>(-300), 5, 0x7f, 0xff80, 0, 0, 0}), H({0, 0, 0, 0, 0, 0, 0, 0}), B8({0x7f, 0x80, 5, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), true},
        {"vpkshss in range", ppu_op_vpkshss, H({0x7f, 0xff80, 0, 0, 0, 0, 0, 0}), H({1, 0, 0, 0, 0, 0, 0, 0xffff}), B8({0x7f, 0x80, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xff}), false},
        {"vpkuwum", ppu_op_vpkuwum, W(0x12345678, 0xffff0001, 0, 0), W(0, 0, 0, 0xabcdef01), H({0x5678, 1, 0, 0, 0, 0, 0, 0xef01}), false},
        {"vpkuwus 70000", ppu_op_vpkuwus, W(70000, 65535, 0, 0), W(0, 0, 0, 0x80000000), H({0xffff, 0xffff, 0, 0, 0, 0, 0, 0xffff}), true},
        {"vpkswus negative to 0", ppu_op_vpkswus, W(0xffffffff, 70000, 5, 0), W(0, 0, 0, 0), H({0, 0xffff, 5, 0, 0, 0, 0, 0}), true},
        {"vpkswss", ppu_op_vpkswss, W(0x7fffffff, 0x80000000, 0xffff8000, 0x7fff), W(0, 0, 0, 0xffffffff), H({0x7fff, 0x8000, 0x8000, 0x7fff, 0, 0, 0, 0xffff}), true},
        {"vpkpx", ppu_op_vpkpx, W(0x01f81018, 0xfe000000, 0x00070707, 0), W(0, 0, 0, 0x01ffffff), H({0xfc43, 0, 0, 0, 0, 0, 0, 0xffff}), false},
        {"vmrghb", ppu_op_vmrghb, seq(0), seq(0x10), B8({0, 0x10, 1, 0x11, 2, 0x12, 3, 0x13, 4, 0x14, 5, 0x15, 6, 0x16, 7, 0x17}), false},
        {"vmrglb", ppu_op_vmrglb, seq(0), seq(0x10), B8({8, 0x18, 9, 0x19, 10, 0x1a, 11, 0x1b, 12, 0x1c, 13, 0x1d, 14, 0x1e, 15, 0x1f}), false},
        {"vmrghh", ppu_op_vmrghh, seq(0), seq(0x10), B8({0, 1, 0x10, 0x11, 2, 3, 0x12, 0x13, 4, 5, 0x14, 0x15, 6, 7, 0x16, 0x17}), false},
        {"vmrglh", ppu_op_vmrglh, seq(0), seq(0x10), B8({8, 9, 0x18, 0x19, 10, 11, 0x1a, 0x1b, 12, 13, 0x1c, 0x1d, 14, 15, 0x1e, 0x1f}), false},
        {"vmrghw", ppu_op_vmrghw, seq(0), seq(0x10), B8({0, 1, 2, 3, 0x10, 0x11, 0x12, 0x13, 4, 5, 6, 7, 0x14, 0x15, 0x16, 0x17}), false},
        {"vmrglw", ppu_op_vmrglw, seq(0), seq(0x10), B8({8, 9, 10, 11, 0x18, 0x19, 0x1a, 0x1b, 12, 13, 14, 15, 0x1c, 0x1d, 0x1e, 0x1f}), false},
        {"vand", ppu_op_vand, W(0xff00ff00, 0x12345678, 0, 0xffffffff), W(0x0ff00ff0, 0xffffffff, 0xffffffff, 0), W(0x0f000f00, 0x12345678, 0, 0), false},
        {"vandc", ppu_op_vandc, W(0xff00ff00, 0x12345678, 0, 0xffffffff), W(0x0ff00ff0, 0xffffffff, 0xffffffff, 0), W(0xf000f000, 0, 0, 0xffffffff), false},
        {"vor", ppu_op_vor, W(0xff00ff00, 0x12345678, 0, 0xffffffff), W(0x0ff00ff0, 0xffffffff, 0xffffffff, 0), W(0xfff0fff0, 0xffffffff, 0xffffffff, 0xffffffff), false},
        {"vnor", ppu_op_vnor, W(0xff00ff00, 0x12345678, 0, 0xffffffff), W(0x0ff00ff0, 0xffffffff, 0, 0), W(0x000f000f, 0, 0xffffffff, 0), false},
        {"vxor", ppu_op_vxor, W(0xff00ff00, 0x12345678, 0, 0xffffffff), W(0x0ff00ff0, 0xffffffff, 0xffffffff, 0), W(0xf0f0f0f0, 0xedcba987, 0xffffffff, 0xffffffff), false},
        {"vsl by 4 bits", ppu_op_vsl, seq(0x10), B8({4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}), B8({0x01, 0x11, 0x21, 0x31, 0x41, 0x51, 0x61, 0x71, 0x81, 0x91, 0xa1, 0xb1, 0xc1, 0xd1, 0xe1, 0xf0}), false},
        {"vsr by 4 bits", ppu_op_vsr, seq(0x10), B8({4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}), B8({0x01, 0x01, 0x11, 0x21, 0x31, 0x41, 0x51, 0x61, 0x71, 0x81, 0x91, 0xa1, 0xb1, 0xc1, 0xd1, 0xe1}), false},
        {"vsl by 0 bits", ppu_op_vsl, seq(0x10), Bytes{}, seq(0x10), false},
        {"vslo by 3 bytes", ppu_op_vslo, seq(1), B8({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3 << 3 | 7}), B8({4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0, 0, 0}), false},
        {"vsro by 15 bytes", ppu_op_vsro, seq(1), B8({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x78}), B8({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false},
        {"vsumsws", ppu_op_vsumsws, W(1, 2, 3, 4), W(9, 9, 9, 100), W(0, 0, 0, 110), false},
        {"vsumsws saturates", ppu_op_vsumsws, W(0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff), W(0, 0, 0, 0x7fffffff), W(0, 0, 0, 0x7fffffff), true},
        {"vsumsws saturates low", ppu_op_vsumsws, W(0x80000000, 0x80000000, 1, 0), W(0, 0, 0, 0), W(0, 0, 0, 0x80000000), true},
        {"vsum2sws", ppu_op_vsum2sws, W(1, 2, 0x7fffffff, 1), W(7, 10, 7, 0), W(0, 13, 0, 0x7fffffff), true},
        {"vsum4ubs", ppu_op_vsum4ubs, seq(0xf0), W(0, 10, 0xfffffff0, 0xffffffff), W(0x3c6, 0x3d6 + 10, 0xffffffff, 0xffffffff), true},
        {"vsum4sbs", ppu_op_vsum4sbs, B8({0xff, 0xff, 0xff, 0xff, 0x80, 0x80, 0x80, 0x80, 1, 1, 1, 1, 0x7f, 0, 0, 0}), W(0, 0x80000000, 0x7ffffffd, 5), W(0xfffffffc, 0x80000000, 0x7fffffff, 132), true},
        {"vsum4shs", ppu_op_vsum4shs, H({0xffff, 0xffff, 0x7fff, 0x7fff, 0x8000, 0, 1, 2}), W(0, 0x7fff0002, 0x80000000, 3), W(0xfffffffe, 0x7fffffff, 0x80000000, 6), true},
    };
}

TEST(VmxInteger, LanesSaturationAndStickySat) {
    for (const IRow &row : integer_rows()) {
        // Starting with SAT already set checks that an operation without saturation does not clear
        // it.
        for (uint32_t start : {0u, PPU_VSCR_SAT}) {
            // Target 3 is separate; target 1 overwrites vA. The aliased run matters most for
            // packs, merges and whole-register shifts, where a result byte can land on a source
            // byte that is still needed.
            for (unsigned target : {3u, 1u}) {
                SCOPED_TRACE(std::string(row.what) + " vscr " + std::to_string(start) + " target v" +
                             std::to_string(target));
                PpuContext c{};
                put(c, 1, row.a);
                put(c, 2, row.b);
                c.vscr = start;
                row.op(&c, target, 1, 2);
                EXPECT_EQ(hex(get(c, target)), hex(row.expect));
                // SAT is the one VSCR bit these operations may change, and they may only add it.
                EXPECT_EQ(c.vscr, start | (row.sat ? PPU_VSCR_SAT : 0u));
            }
        }
    }
}

TEST(VmxInteger, IntegerCompareRecordForms) {
    struct Row {
        const char *what;
        BinOp op;
        Bytes a, b;
        uint32_t cr6;
    };
    // Several rows use the same bits under signed and unsigned compares. seq(0x80) against seq(0)
    // is greater in each lane when unsigned (8) but is -128 to -113 against 0 to 15 when signed,
    // so no lane is greater (2). Likewise 2 against 0xffffffff is false unsigned and true signed,
    // where it is -1.
    const Row rows[] = {
        {"equb all", ppu_op_vcmpequb_rc, seq(3), seq(3), 8},
        {"equb none", ppu_op_vcmpequb_rc, seq(3), seq(4), 2},
        {"equb one", ppu_op_vcmpequb_rc, seq(3), B8({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0},
        {"equh mixed", ppu_op_vcmpequh_rc, H({1, 2, 3, 4, 5, 6, 7, 8}), H({1, 2, 3, 4, 5, 6, 7, 9}), 0},
        {"equw all", ppu_op_vcmpequw_rc, W(1, 2, 3, 4), W(1, 2, 3, 4), 8},
        {"gtub all", ppu_op_vcmpgtub_rc, seq(0x80), seq(0), 8},
        {"gtsb none", ppu_op_vcmpgtsb_rc, seq(0x80), seq(0), 2},
        {"gtuh none", ppu_op_vcmpgtuh_rc, H({1, 1, 1, 1, 1, 1, 1, 1}), H({1, 1, 1, 1, 1, 1, 1, 1}), 2},
        {"gtsh all", ppu_op_vcmpgtsh_rc, H({1, 1, 1, 1, 1, 1, 1, 1}), H({0x8000, 0, 0xffff, 0, 0, 0, 0, 0}), 8},
        {"gtuw mixed", ppu_op_vcmpgtuw_rc, W(2, 2, 2, 2), W(1, 1, 1, 0xffffffff), 0},
        {"gtsw all", ppu_op_vcmpgtsw_rc, W(2, 2, 2, 2), W(1, 1, 1, 0xffffffff), 8},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        PpuContext c{};
        // With CR all ones, a record form that merged its result by OR alone would leave CR6 at
        // 15. The expected value keeps the other seven fields at ones.
        c.cr = 0xffffffffu;
        put(c, 1, row.a);
        put(c, 2, row.b);
        // The target is a third register, so this test isolates the CR6 summary;
        // LanesSaturationAndStickySat checks the masks through the non-record forms.
        row.op(&c, 3, 1, 2);
        EXPECT_EQ(c.cr, 0xffffff0fu | (row.cr6 << 4));
    }
}

// One case with three sources, loaded into registers 1, 2 and 3. The wrappers used here take vA,
// vB, vC in that order, unlike the float multiply-adds, whose wrappers take vC before vB.
struct TriRow {
    const char *what;
    void (*op)(PpuContext *, unsigned, unsigned, unsigned, unsigned);
    Bytes a, b, c, expect;
    bool sat;
};

TEST(VmxInteger, ThreeOperandLanes) {
    // The high multiply-adds compute (a * b >> 15) + c: 0x4000 * 0x4000 gives 0x2000, plus 5 is
    // 0x2005, and 0x8000 * 0x8000 gives 32768, which clamps to 0x7fff. The rounding form adds
    // 0x4000 before the shift, so 1 * 0x4000 becomes 1 instead of 0. The sums add neighbouring
    // products to the word of vC: for vmsumubm, 1 + 2 + 3 + 4 + 100 = 110. vsel takes vB where a
    // bit of vC is 1 and vA where it is 0.
    const TriRow rows[] = {
        {"vmhaddshs", ppu_op_vmhaddshs, H({0x4000, 0x4000, 0x8000, 0x7fff, 0xffff, 0, 0, 0}), H({0x4000, 0x4000, 0x8000, 0x7fff, 1, 0, 0, 0}),
         H({0, 5, 0, 2, 0, 0, 0, 0}), H({0x2000, 0x2005, 0x7fff, 0x7fff, 0xffff, 0, 0, 0}), true},
        {"vmhraddshs rounds", ppu_op_vmhraddshs, H({0x4000, 1, 0xffff, 3, 0, 0, 0, 0}), H({0x4000, 0x4000, 1, 0x4000, 0, 0, 0, 0}),
         H({0, 0, 0, 0x8000, 0, 0, 0, 0}), H({0x2000, 1, 0, 0x8002, 0, 0, 0, 0}), false},
        {"vmladduhm wraps", ppu_op_vmladduhm, H({0xffff, 3, 0, 0, 0, 0, 0, 0}), H({0xffff, 4, 0, 0, 0, 0, 0, 0}),
         H({1, 0xfff4, 0, 0, 0, 0, 0, 0}), H({2, 0, 0, 0, 0, 0, 0, 0}), false},
        {"vmsumubm", ppu_op_vmsumubm, seq(1), B8({1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 0, 0, 255, 255, 255, 255}),
         W(100, 0, 0, 0xffffffff), W(110, 52, 0, 255 * (13 + 14 + 15 + 16) - 1), false},
        {"vmsummbm signed vA", ppu_op_vmsummbm, B8({0xff, 0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         B8({255, 255, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), W(0, 0, 0, 0), W(static_cast<uint32_t>(-255 - 128 * 255 + 1), 0, 0, 0), false},
        {"vmsumuhm", ppu_op_vmsumuhm, H({0xffff, 0xffff, 1, 2, 0, 0, 0, 0}), H({0xffff, 0xffff, 3, 4, 0, 0, 0, 0}),
         W(5, 1, 0, 0), W(static_cast<uint32_t>(2ull * 0xfffe0001ull + 5), 12, 0, 0), false},
        {"vmsumuhs saturates", ppu_op_vmsumuhs, H({0xffff, 0xffff, 1, 2, 0, 0, 0, 0}), H({0xffff, 0xffff, 3, 4, 0, 0, 0, 0}),
         W(5, 1, 0, 0), W(0xffffffff, 12, 0, 0), true},
        {"vmsumshm", ppu_op_vmsumshm, H({0xffff, 0x8000, 0, 0, 0, 0, 0, 0}), H({3, 0x8000, 0, 0, 0, 0, 0, 0}),
         W(1, 0, 0, 0), W(0x40000000 - 3 + 1, 0, 0, 0), false},
        {"vmsumshs saturates", ppu_op_vmsumshs, H({0x8000, 0x8000, 0x8000, 0x7fff, 0, 0, 0, 0}), H({0x8000, 0x8000, 0x7fff, 0x8000, 0, 0, 0, 0}),
         W(0, 0, 0x80000000, 0), W(0x7fffffff, 0x80010000, 0x80000000, 0), true},
        {"vsel", ppu_op_vsel, W(0xffffffff, 0, 0x12345678, 0xaaaaaaaa), W(0, 0xffffffff, 0x9abcdef0, 0x55555555),
         W(0x0f0f0f0f, 0x0f0f0f0f, 0xffff0000, 0xffffffff), W(0xf0f0f0f0, 0x0f0f0f0f, 0x9abc5678, 0x55555555), false},
    };
    for (const TriRow &row : rows) {
        for (uint32_t start : {0u, PPU_VSCR_SAT}) {
            SCOPED_TRACE(std::string(row.what) + " vscr " + std::to_string(start));
            PpuContext c{};
            put(c, 1, row.a);
            put(c, 2, row.b);
            put(c, 3, row.c);
            c.vscr = start;
            // Overwriting vC checks that the accumulator or select mask of each lane is read
            // before the result is stored.
            row.op(&c, 3, 1, 2, 3);  // target is vC
            EXPECT_EQ(hex(get(c, 3)), hex(row.expect));
            EXPECT_EQ(c.vscr, start | (row.sat ? PPU_VSCR_SAT : 0u));
        }
    }
}

TEST(VmxInteger, UnpacksSplatsAndVscr) {
    PpuContext c{};
    // The sign bits sit at both ends of each half (bytes 0, 2, 8 and 15), so a wrong half or a
    // zero extension changes the result. The "h" form widens bytes 0 to 7, the "l" form bytes 8 to
    // 15.
    put(c, 2, B8({0x80, 0x7f, 0xff, 0, 1, 2, 3, 4, 0xfe, 5, 6, 7, 8, 9, 10, 0x81}));
    ppu_op_vupkhsb(&c, 3, 2);
    EXPECT_EQ(hex(get(c, 3)), hex(H({0xff80, 0x007f, 0xffff, 0, 1, 2, 3, 4})));
    ppu_op_vupklsb(&c, 3, 2);
    EXPECT_EQ(hex(get(c, 3)), hex(H({0xfffe, 5, 6, 7, 8, 9, 10, 0xff81})));
    // Halfword 4 is built as a pixel: top bit 1, then the five-bit fields 1, 2 and 3, together
    // 0x8443. As a signed halfword it widens to 0xffff8443; as a pixel it becomes 0xff010203,
    // where the top bit fills a whole byte and each field is zero-extended.
    put(c, 2, H({0x8000, 0x7fff, 1, 0xffff, 0x8000 | 1 << 10 | 2 << 5 | 3, 0x7fff, 0, 0x8000}));
    ppu_op_vupkhsh(&c, 3, 2);
    EXPECT_EQ(hex(get(c, 3)), hex(W(0xffff8000, 0x7fff, 1, 0xffffffff)));
    ppu_op_vupklsh(&c, 3, 2);
    EXPECT_EQ(hex(get(c, 3)), hex(W(0xffff8443, 0x7fff, 0, 0xffff8000)));
    ppu_op_vupklpx(&c, 3, 2);
    EXPECT_EQ(hex(get(c, 3)), hex(W(0xff010203, 0x001f1f1f, 0, 0xff000000)));
    // Widening in place is the risky case: writing word 0 covers halfword 1 before it has been
    // expanded, so the source has to be read ahead of the first store.
    ppu_op_vupkhpx(&c, 2, 2);  // in place
    EXPECT_EQ(hex(get(c, 2)), hex(W(0xff000000, 0x001f1f1f, 0x00000001, 0xff1f1f1f)));

    // Lane indices count from the start of the image: byte 5 is 0x45, halfword 7 is 4e 4f and word
    // 2 is 48 49 4a 4b. Counting from the other end would pick different values.
    put(c, 2, seq(0x40));
    ppu_op_vspltb(&c, 3, 2, 5);
    EXPECT_EQ(hex(get(c, 3)), hex(B8({0x45, 0x45, 0x45, 0x45, 0x45, 0x45, 0x45, 0x45, 0x45, 0x45, 0x45, 0x45, 0x45, 0x45, 0x45, 0x45})));
    ppu_op_vsplth(&c, 3, 2, 7);
    EXPECT_EQ(hex(get(c, 3)), hex(H({0x4e4f, 0x4e4f, 0x4e4f, 0x4e4f, 0x4e4f, 0x4e4f, 0x4e4f, 0x4e4f})));
    ppu_op_vspltw(&c, 2, 2, 2);  // in place
    EXPECT_EQ(hex(get(c, 2)), hex(W(0x48494a4b, 0x48494a4b, 0x48494a4b, 0x48494a4b)));
    ppu_op_vspltisw(&c, 3, 3);
    EXPECT_EQ(hex(get(c, 3)), hex(W(3, 3, 3, 3)));
    // The immediate is a signed five-bit value, so -16 is the smallest and 15 the largest. It is
    // sign-extended to the lane width before being copied to the lanes.
    ppu_op_vspltisw(&c, 3, -16);
    EXPECT_EQ(hex(get(c, 3)), hex(W(0xfffffff0, 0xfffffff0, 0xfffffff0, 0xfffffff0)));
    // The wrapper accepts the signed value or the raw field. 0x10 has its fifth bit set, so it
    // must sign-extend to -16 and not give 16.
    ppu_op_vspltisw(&c, 3, 0x10);  // the raw 5-bit field of -16
    EXPECT_EQ(hex(get(c, 3)), hex(W(0xfffffff0, 0xfffffff0, 0xfffffff0, 0xfffffff0)));
    ppu_op_vspltish(&c, 3, -1);
    EXPECT_EQ(hex(get(c, 3)), hex(W(0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff)));
    ppu_op_vspltish(&c, 3, 15);
    EXPECT_EQ(hex(get(c, 3)), hex(H({15, 15, 15, 15, 15, 15, 15, 15})));
    ppu_op_vspltisb(&c, 3, -2);
    EXPECT_EQ(hex(get(c, 3)), hex(W(0xfefefefe, 0xfefefefe, 0xfefefefe, 0xfefefefe)));

    // vxor of a register with itself is zero.
    put(c, 4, seq(9));
    // Both sources and the target are the same register, the common way to clear one, so the old
    // contents must not show.
    ppu_op_vxor(&c, 4, 4, 4);
    EXPECT_EQ(hex(get(c, 4)), hex(Bytes{}));

    // mtvscr takes word 3 and keeps only NJ and SAT; mfvscr puts the VSCR into word 3.
    put(c, 5, W(0xffffffff, 0xffffffff, 0xffffffff, 0xfffefffe));
    // Word 3 has every bit set except NJ (0x00010000) and SAT (0x00000001), and words 0 to 2 are
    // all ones. A result of 0 shows that the other bits are masked off and that the other words
    // are ignored.
    ppu_op_mtvscr(&c, 5);
    EXPECT_EQ(c.vscr, 0u);
    put(c, 5, W(0, 0, 0, 0xffffffff));
    ppu_op_mtvscr(&c, 5);
    EXPECT_EQ(c.vscr, PPU_VSCR_NJ | PPU_VSCR_SAT);
    // Loading the target with non-zero bytes first proves that mfvscr clears words 0 to 2 and does
    // not merely write word 3.
    put(c, 6, seq(0x11));
    ppu_op_mfvscr(&c, 6);
    EXPECT_EQ(hex(get(c, 6)), hex(W(0, 0, 0, 0x00010001)));
    // NJ set by mtvscr takes effect in the next float operation.
    put(c, 7, W(1, 1, 1, 1));
    // The smallest denormal in each lane plus zero: it becomes 0 while NJ is still set from the
    // mtvscr above, and stays 1 once NJ has been cleared. The order of these steps matters because
    // the VSCR state carries over between them.
    put(c, 8, Bytes{});
    ppu_op_vaddfp(&c, 9, 7, 8);
    EXPECT_EQ(hex(get(c, 9)), hex(Bytes{}));
    put(c, 5, W(0, 0, 0, 0));
    ppu_op_mtvscr(&c, 5);
    ppu_op_vaddfp(&c, 9, 7, 8);
    EXPECT_EQ(hex(get(c, 9)), hex(W(1, 1, 1, 1)));
}

// ---- Permutes -----------------------------------------------------------------------------------

TEST(VmxPermute, VpermSelectsImageBytes) {
    struct Row {
        const char *what;
        Bytes control, expect;
    };
    // The low five bits of a control byte select from the 32 bytes of vA followed by vB, and the
    // upper three bits are dropped. So 0x3f becomes 0x1f, byte 15 of vB (0xbf), 0x8a becomes 0x0a,
    // byte 10 of vA (0xaa), and 0x20 becomes 0, byte 0 of vA (0xa0).
    const Row rows[] = {
        {"identity of vA", seq(0), seq(0xa0)},
        {"all of vB", seq(0x10), seq(0xb0)},
        {"0x1f is vB byte 15, 0xe0 vA byte 0, high bits ignored",
         B8({0x1f, 0xe0, 0x3f, 0x20, 0xff, 0x0f, 0x10, 0x8a, 0, 0, 0, 0, 0, 0, 0, 0}),
         B8({0xbf, 0xa0, 0xbf, 0xa0, 0xbf, 0xaf, 0xb0, 0xaa, 0xa0, 0xa0, 0xa0, 0xa0, 0xa0, 0xa0, 0xa0, 0xa0})},
        {"reverse", B8({31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16}), B8({0xbf, 0xbe, 0xbd, 0xbc, 0xbb, 0xba, 0xb9, 0xb8, 0xb7, 0xb6, 0xb5, 0xb4, 0xb3, 0xb2, 0xb1, 0xb0})},
    };
    for (const Row &row : rows) {
        // Target 4 is separate, and 1, 2 and 3 overwrite vA, vB and the control vector in turn. As
        // a result byte may come from any position of either source, these runs fail unless the
        // three inputs are read before the target is written.
        for (unsigned target : {4u, 1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(row.what) + " target v" + std::to_string(target));
            PpuContext c{};
            // The high digit names the source (a for vA, b for vB) and the low digit the byte
            // number, so a wrong byte in a failure message shows where it came from.
            put(c, 1, seq(0xa0));
            put(c, 2, seq(0xb0));
            put(c, 3, row.control);
            ppu_op_vperm(&c, target, 1, 2, 3);
            EXPECT_EQ(hex(get(c, target)), hex(row.expect));
        }
    }
}

TEST(VmxPermute, Vsldoi) {
    for (unsigned sh : {0u, 1u, 5u, 15u}) {
        SCOPED_TRACE(sh);
        PpuContext c{};
        put(c, 1, seq(0));
        put(c, 2, seq(16));
        // Joined, the sources hold the bytes 0 to 31, and the result is the 16 bytes starting at
        // sh. For sh = 5 that is 5 to 20, which is seq(5); for sh = 0 it is vA unchanged. The
        // target is vB, which supplies the tail.
        ppu_op_vsldoi(&c, 2, 1, 2, sh);
        EXPECT_EQ(hex(get(c, 2)), hex(seq(static_cast<uint8_t>(sh))));
    }
}

TEST(VmxPermute, LvslLvsrShiftVectors) {
    for (unsigned sh = 0; sh < 16; sh++) {
        SCOPED_TRACE(sh);
        PpuContext c{};
        c.gpr[4] = 0x10000000u;
        c.gpr[5] = sh + 0x30;
        // Adding 0x30 leaves the low four address bits equal to sh, so the result must not depend
        // on the rest of the address.
        ppu_op_lvsl(&c, 1, 4, 5);
        EXPECT_EQ(hex(get(c, 1)), hex(seq(static_cast<uint8_t>(sh))));
        ppu_op_lvsr(&c, 2, 4, 5);
        // lvsr yields the bytes 16 - sh to 31 - sh. At sh = 0 that is 0x10 to 0x1f, which selects
        // all of vB in a vperm, while lvsl at 0 selects all of vA.
        EXPECT_EQ(hex(get(c, 2)), hex(seq(static_cast<uint8_t>(16 - sh))));
    }
    // rA = 0 is the value 0, not r0.
    PpuContext c{};
    // r0 holds 1 so that a mistake is visible: using the register would give address 1 + 3 = 4,
    // and the two results would be seq(4) and seq(12).
    c.gpr[0] = 1;
    c.gpr[5] = 3;
    ppu_op_lvsl(&c, 1, 0, 5);
    EXPECT_EQ(hex(get(c, 1)), hex(seq(3)));
    ppu_op_lvsr(&c, 1, 0, 5);
    EXPECT_EQ(hex(get(c, 1)), hex(seq(13)));
}

// ---- Loads and stores ---------------------------------------------------------------------------

class VmxMemory : public testing::Test {
protected:
    // Runs before each test in the fixture, so vm_reserve has to succeed when called repeatedly in
    // one process. The pattern is written again each time, which removes bytes left behind by an
    // earlier test.
    void SetUp() override {
        // The ASSERT forms leave SetUp on failure, so the fill loop does not run on a null
        // vm_base.
        ASSERT_TRUE(vm_reserve());
        ASSERT_NE(vm_base, nullptr);
        for (uint32_t i = 0; i < kSpan; i++) vm_base[kBase + i] = static_cast<uint8_t>(i * 7 + 3);
    }
    // Guest bytes [kBase, kBase + kSpan) hold a pattern; kPage is a page boundary inside it.
    static constexpr uint32_t kBase = 0x10001f00u;
    // Puts 0x100 patterned bytes on either side of kPage. The tests stay within 32 bytes below it
    // and 48 above, so their guard bytes lie inside the pattern; a test that reaches further needs
    // a larger span.
    static constexpr uint32_t kSpan = 0x200u;
    static constexpr uint32_t kPage = 0x10002000u;
    // Expected content of guest address a, by the same formula as the SetUp fill; it matches
    // memory just for addresses in the filled range. As 7 is odd, 256 consecutive addresses hold
    // different values, so a load from a nearby wrong address is noticed.
    static uint8_t pattern(uint32_t a) { return static_cast<uint8_t>((a - kBase) * 7 + 3); }
};

TEST_F(VmxMemory, LvxStvxIgnoreTheLowFourBits) {
    PpuContext c{};
    c.gpr[3] = kPage - 0x10;
    // The sum is kPage - 0x10 + 0x1f = kPage + 0xf, and clearing the low four bits gives kPage.
    // Clearing the bits of the two registers separately would give the same block here, so it is
    // the last address in the block that is being tested.
    c.gpr[4] = 0x1f;  // kPage + 0xf
    ppu_op_lvx(&c, 1, 3, 4);
    for (unsigned i = 0; i < 16; i++) EXPECT_EQ(c.vr[1][i], pattern(kPage + i)) << i;
    // The "l" form must load the same image as lvx; it gets its own register so that the two
    // results can be compared.
    ppu_op_lvxl(&c, 2, 3, 4);
    EXPECT_EQ(hex(get(c, 2)), hex(get(c, 1)));

    put(c, 5, seq(0xc0));
    // kPage - 0x10 + 0x13 is kPage + 3, which must be rounded down so that the store covers kPage
    // to kPage + 15.
    c.gpr[4] = 0x13;
    ppu_op_stvx(&c, 5, 3, 4);  // stores at kPage
    for (unsigned i = 0; i < 16; i++) EXPECT_EQ(vm_base[kPage + i], 0xc0 + i);
    // The bytes directly before and after the block show that the store neither started early nor
    // ran over its end.
    EXPECT_EQ(vm_base[kPage - 1], pattern(kPage - 1));
    EXPECT_EQ(vm_base[kPage + 16], pattern(kPage + 16));
    put(c, 6, seq(0xd0));
    ppu_op_stvxl(&c, 6, 3, 4);
    EXPECT_EQ(vm_base[kPage], 0xd0);
}

TEST_F(VmxMemory, EffectiveAddressWrapsAt32Bits) {
    PpuContext c{};
    // (rA or 0) + rB in 64 bits; only the low 32 bits address guest memory.
    c.gpr[3] = 0xffffffff00000000ull;
    // The low halves are 0 and kPage, and the upper halves cancel when the 64-bit sum wraps. An
    // implementation that added either register's full 64 bits to the host base on its own would
    // land far outside the pattern.
    c.gpr[4] = kPage + 0x100000000ull;
    ppu_op_lvx(&c, 1, 3, 4);
    EXPECT_EQ(c.vr[1][0], pattern(kPage));
    // If r0 were read, 0x1234 would be added and the load would fall beyond the patterned span, so
    // the first byte would not match.
    c.gpr[0] = 0x1234;  // rA = 0 means 0
    c.gpr[4] = kPage + 0x20;
    ppu_op_lvx(&c, 2, 0, 4);
    EXPECT_EQ(c.vr[2][0], pattern(kPage + 0x20));
}

// lvlx/lvrx against a byte model, for every offset inside the 16-byte block below a page boundary.
TEST_F(VmxMemory, LvlxLvrxAtEveryOffset) {
    for (unsigned off = 0; off < 16; off++) {
        SCOPED_TRACE(off);
        // Walks the 16-byte block that ends at the page boundary. Both instructions must stay
        // inside that block, so no byte of the page at kPage may appear in a result.
        uint32_t a = kPage - 16 + off;
        PpuContext c{};
        // The targets start with leftover bytes because lvlx and lvrx must write zero to the
        // positions they do not load. Keeping the old contents there would break the OR idiom
        // tested further down.
        put(c, 1, seq(0x99));
        put(c, 2, seq(0x99));
        c.gpr[3] = a;
        ppu_op_lvlx(&c, 1, 0, 3);
        ppu_op_lvrx(&c, 2, 0, 3);
        Bytes left{}, right{};
        // lvlx loads from a to the end of the block and places the bytes at the left. For off = 5
        // that is 11 bytes in positions 0 to 10, followed by five zeros; for off = 0 it is the
        // whole block.
        for (unsigned i = 0; i < 16 - off; i++) left[i] = pattern(a + i);
        // lvrx loads the bytes from the block start up to, but not including, a, and places them
        // at the right. For off = 5 the first five bytes of the block go to positions 11 to 15;
        // for off = 0 nothing is loaded and the result is zero.
        for (unsigned i = 0; i < off; i++) right[16 - off + i] = pattern(kPage - 16 + i);
        EXPECT_EQ(hex(get(c, 1)), hex(left));
        EXPECT_EQ(hex(get(c, 2)), hex(right));
        Bytes l2, r2;
        // The "l" forms must give the same images. They write to fresh registers so that the first
        // results remain for comparison.
        ppu_op_lvlxl(&c, 3, 0, 3);
        ppu_op_lvrxl(&c, 4, 0, 3);
        l2 = get(c, 3);
        r2 = get(c, 4);
        EXPECT_EQ(hex(l2), hex(left));
        EXPECT_EQ(hex(r2), hex(right));
    }
}

TEST_F(VmxMemory, LvlxAtAddressEndingInCLoadsFourBytes) {
    PpuContext c{};
    put(c, 1, seq(0x99));
    // kPage - 8 + 4 is kPage - 4, which leaves four bytes before the block ends. Reading rB = r0
    // as zero would use kPage - 8 and load eight bytes.
    c.gpr[3] = kPage - 8;
    c.gpr[0] = 4;
    ppu_op_lvlx(&c, 1, 3, 0);  // rB = r0 is the register (only rA = 0 means the value 0)
    Bytes want{};
    for (unsigned i = 0; i < 4; i++) want[i] = pattern(kPage - 4 + i);
    EXPECT_EQ(hex(get(c, 1)), hex(want));
}

// The usual unaligned idioms: lvlx a | lvrx a + 16 loads the 16 bytes at a, and stvlx a plus
// stvrx a + 16 stores them, across a page boundary, touching nothing around them.
TEST_F(VmxMemory, UnalignedQuadwordAcrossAPage) {
    for (unsigned off = 0; off < 16; off++) {
        SCOPED_TRACE(off);
        uint32_t a = kPage - 16 + off;
        PpuContext c{};
        c.gpr[3] = a;
        c.gpr[4] = 16;
        ppu_op_lvlx(&c, 1, 0, 3);
        // rA + rB is a + 16, in the block starting at kPage, and lvrx takes its first off bytes.
        // Together with the 16 - off bytes from lvlx that makes 16, and the zeroed remainders let
        // the OR join them. For off = 0 the lvrx result is all zero.
        ppu_op_lvrx(&c, 2, 3, 4);
        ppu_op_vor(&c, 3, 1, 2);
        Bytes want;
        for (unsigned i = 0; i < 16; i++) want[i] = pattern(a + i);
        EXPECT_EQ(hex(get(c, 3)), hex(want));

        // Also with lvx, lvsl and vperm (the permute idiom).
        ppu_op_lvx(&c, 5, 0, 3);
        ppu_op_lvx(&c, 6, 3, 4);
        // lvsl turns the offset into a vperm control. For off = 5 it holds 5 to 20: indices 5 to
        // 15 pick the tail of the first block and 16 to 20 the first five bytes of the second. For
        // off = 0 the second block is loaded but no byte of it is selected.
        ppu_op_lvsl(&c, 7, 0, 3);
        ppu_op_vperm(&c, 8, 5, 6, 7);
        EXPECT_EQ(hex(get(c, 8)), hex(want));

        put(c, 9, seq(0xe0));
        // stvlx writes image bytes 0 to 15 - off from a to the block end, and stvrx at a + 16
        // writes the remaining off bytes from kPage on. The two ranges meet without a gap or an
        // overlap.
        ppu_op_stvlx(&c, 9, 0, 3);
        ppu_op_stvrx(&c, 9, 3, 4);
        for (uint32_t x = kPage - 32; x < kPage + 32; x++) {
            // Inside [a, a + 16) the stored image is expected, outside it the pattern, so one loop
            // checks both the data and the untouched surroundings.
            uint8_t expect = x >= a && x < a + 16 ? static_cast<uint8_t>(0xe0 + (x - a)) : pattern(x);
            ASSERT_EQ(vm_base[x], expect) << "address 0x" << std::hex << x;
        }
        // The pattern has to be restored because the next offset loads from these same addresses
        // and expects it.
        for (uint32_t x = kPage - 32; x < kPage + 32; x++) vm_base[x] = pattern(x);
    }
}

TEST_F(VmxMemory, StvlxStvrxAtEveryOffset) {
    for (unsigned off = 0; off < 16; off++) {
        for (bool lru : {false, true}) {
            SCOPED_TRACE(std::to_string(off) + (lru ? " l-form" : ""));
            // This time the block under test starts at kPage, so the 16 bytes checked below it
            // belong to the previous page and the 16 above it to the next block.
            uint32_t a = kPage + off;
            PpuContext c{};
            put(c, 1, seq(0xe0));
            c.gpr[3] = a;
            if (lru) ppu_op_stvlxl(&c, 1, 0, 3);
            else ppu_op_stvlx(&c, 1, 0, 3);
            for (uint32_t x = kPage - 16; x < kPage + 32; x++) {
                // For off = 5, kPage + 5 to kPage + 15 receive the image bytes e0 to ea, and the
                // last five image bytes are not stored anywhere.
                uint8_t expect = x >= a && x < kPage + 16 ? static_cast<uint8_t>(0xe0 + (x - a)) : pattern(x);
                ASSERT_EQ(vm_base[x], expect) << "stvlx address 0x" << std::hex << x;
            }
            // Restores the pattern between the two stores; otherwise bytes left by stvlx would be
            // taken for stray writes of stvrx.
            for (uint32_t x = kPage - 16; x < kPage + 32; x++) vm_base[x] = pattern(x);
            // stvrx writes the right-most off bytes of the image to [block start, a).
            if (lru) ppu_op_stvrxl(&c, 1, 0, 3);
            else ppu_op_stvrx(&c, 1, 0, 3);
            for (uint32_t x = kPage - 16; x < kPage + 32; x++) {
                // For off = 5, kPage to kPage + 4 receive image bytes 11 to 15, that is eb to ef.
                // For off = 0 the range is empty and stvrx must write nothing.
                uint8_t expect = x >= kPage && x < a ? static_cast<uint8_t>(0xe0 + 16 - off + (x - kPage)) : pattern(x);
                ASSERT_EQ(vm_base[x], expect) << "stvrx address 0x" << std::hex << x;
            }
            for (uint32_t x = kPage - 16; x < kPage + 32; x++) vm_base[x] = pattern(x);
        }
    }
}

TEST_F(VmxMemory, ElementLoadsAndStores) {
    PpuContext c{};
    c.gpr[3] = kPage;
    for (unsigned off = 0; off < 16; off++) {
        SCOPED_TRACE(off);
        c.gpr[4] = off;
        // The element loads replace one element and must keep the rest of the register, so it is
        // refilled with known bytes before each of them. The element goes to the position given by
        // its address within the 16-byte block, not to the front.
        put(c, 1, seq(0x80));
        ppu_op_lvebx(&c, 1, 3, 4);
        Bytes want = seq(0x80);
        want[off] = pattern(kPage + off);
        EXPECT_EQ(hex(get(c, 1)), hex(want));

        put(c, 1, seq(0x80));
        ppu_op_lvehx(&c, 1, 3, 4);
        want = seq(0x80);
        // Rounds the offset down to an even address: off = 7 loads bytes 6 and 7 into positions 6
        // and 7.
        unsigned h = off & 14;
        want[h] = pattern(kPage + h);
        want[h + 1] = pattern(kPage + h + 1);
        EXPECT_EQ(hex(get(c, 1)), hex(want));

        put(c, 1, seq(0x80));
        ppu_op_lvewx(&c, 1, 3, 4);
        want = seq(0x80);
        // Rounds down to a multiple of four: off = 7 loads bytes 4 to 7 into positions 4 to 7.
        unsigned w = off & 12;
        for (unsigned i = 0; i < 4; i++) want[w + i] = pattern(kPage + w + i);
        EXPECT_EQ(hex(get(c, 1)), hex(want));

        put(c, 2, seq(0xc0));
        // The three stores use the same image and address, and each writes the aligned element
        // that contains the address. The byte lies inside the halfword and the halfword inside the
        // word, so together they cover the aligned word: bytes 4 to 7 for off = 7.
        ppu_op_stvebx(&c, 2, 3, 4);
        ppu_op_stvehx(&c, 2, 3, 4);
        ppu_op_stvewx(&c, 2, 3, 4);
        for (uint32_t x = kPage - 4; x < kPage + 20; x++) {
            uint32_t o = x - kPage;
            // The tests on x must come with the comparisons of o, because o wraps to a huge value
            // for addresses below kPage. Image byte o belongs at kPage + o whatever the element
            // size, so one expected value serves the three stores.
            bool stored = x >= kPage && x < kPage + 16 && (o == off || (o & ~1u) == (off & ~1u) || (o & ~3u) == (off & ~3u));
            uint8_t expect = stored ? static_cast<uint8_t>(0xc0 + o) : pattern(x);
            ASSERT_EQ(vm_base[x], expect) << "address 0x" << std::hex << x;
        }
        // Puts the pattern back, since the loads of the next offset take their expected values
        // from it.
        for (uint32_t x = kPage - 4; x < kPage + 20; x++) vm_base[x] = pattern(x);
    }
}

// Vector stores bypass the store helpers: no page write generation moves.
TEST_F(VmxMemory, StoresLeavePageGenerationsAlone) {
    // The counter is indexed by the guest page number, the address shifted right by 12. The five
    // stores below stay in the block at kPage, so this one page covers them all.
    uint64_t before = vm_page_gen[kPage >> 12].load();
    PpuContext c{};
    c.gpr[3] = kPage + 5;
    // Image byte i is i + 1, which lets the last check tell the stores apart: stvlx leaves image
    // byte 0, the value 1, at kPage + 5, and stvebx then replaces it with image byte 5, the value
    // 6.
    put(c, 1, seq(1));
    ppu_op_stvx(&c, 1, 0, 3);
    ppu_op_stvewx(&c, 1, 0, 3);
    ppu_op_stvlx(&c, 1, 0, 3);
    ppu_op_stvrx(&c, 1, 0, 3);
    ppu_op_stvebx(&c, 1, 0, 3);
    // Code that relies on these counters to notice changed memory gets no signal from vector
    // stores. The byte check that follows makes sure that the counter stayed still although data
    // was really written.
    EXPECT_EQ(vm_page_gen[kPage >> 12].load(), before);
    EXPECT_EQ(vm_base[kPage + 5], 6);  // stvebx, the last store, wrote image byte 5 there
}

}  // namespace
