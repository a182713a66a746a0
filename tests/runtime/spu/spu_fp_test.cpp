// SPU floating point on every path that computes it: the lifted helpers (the double shortcut with
// its slow paths), the slow paths alone (no lane marked done) and the interpreter executing the
// instruction, against a table gen_fp_table.py computed with exact arithmetic. Doubles are checked
// on a thread in IEEE mode and on one that flushes. Built twice: with the build's intrinsic paths
// and plain (SPU_FP_TEST_PLAIN).
#ifdef SPU_FP_TEST_PLAIN
#undef PORT_SPU_SSE41
#undef PORT_SPU_AVX2
#endif

#include "runtime/spu/spu_interp.h"
#include "runtime/spu/spu_lanes.h"
#include "runtime/spu/spu_runtime.h"
#include "spu_fp_table.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Bit 15 flushes denormal results to zero (FTZ) and bit 6 reads denormal operands as zero (DAZ).
// The tests pass either 0 or this to in_mode to choose the kind of thread; the shortcut test also
// passes each bit alone.
constexpr uint32_t MXCSR_FLUSH = 0x8040;

// A context comes from spu_context_new, so the unique_ptr has to hand it back through
// spu_context_delete rather than a plain delete.
struct CtxDeleter {
    void operator()(SpuContext *c) const { spu_context_delete(c); }
};

// One instruction through the interpreter: rt = r3, ra = r4, rb = r5, rc = r6.
struct Interp {
    // One context serves a whole table of rows. Each run rewrites the two code words and r3 to r6,
    // so no operand of an earlier row reaches the next one.
    std::unique_ptr<SpuContext, CtxDeleter> c{spu_context_new()};
    // The instruction goes at local store address 0 and a stop word at 4, so the interpreter
    // executes just the one instruction and returns. The caller's operands must match the register
    // numbers that rr, rrr, ri8 and ri7 put in the word.
    SpuReg run(uint32_t word, const SpuReg &a, const SpuReg &b, const SpuReg &rc, const SpuReg &t) {
        spu_ls_set_word(c.get(), 0, word);
        spu_ls_set_word(c.get(), 4, 0);  // stop
        // The target is loaded before the run because the fused double forms read rt as their
        // third operand. For the other forms it is only a value to be overwritten.
        c->regs[3] = t;
        c->regs[4] = a;
        c->regs[5] = b;
        c->regs[6] = rc;
        c->image = -1;
        spu_interp_run(c.get(), 0, 0);
        return c->regs[3];
    }
};

// An 11-bit opcode sits on top, then rb, ra and rt in 7-bit fields. For fa, 0x2C4 gives
// 0x58800000, and adding 5, 4 and 3 in their places makes 0x58814203.
uint32_t rr(uint32_t op) {
    return op << 21 | 5 << 14 | 4 << 7 | 3;
}
// The four-operand layout has only a 4-bit opcode, and rt moves up to bit 21 so that rc can take
// the low field. For fma, 0xE gives 0xE0614206.
uint32_t rrr(uint32_t op) {
    return op << 28 | 3 << 21 | 5 << 14 | 4 << 7 | 6;
}
// The conversions have a 10-bit opcode and an 8-bit immediate where rb would start. csflt with i8
// = 155 (0x9B) becomes 0x76A6C203. The mask keeps a wider value from spilling into the opcode.
uint32_t ri8(uint32_t op, uint32_t i8) {
    return op << 22 | (i8 & 0xFF) << 14 | 4 << 7 | 3;
}
// Same layout as rr, with a 7-bit immediate in place of rb. Only dftsv uses it, for its mask of
// tested classes.
uint32_t ri7(uint32_t op, uint32_t i7) {
    return op << 21 | (i7 & 0x7F) << 14 | 4 << 7 | 3;
}

SpuReg lanes4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    SpuReg r;
    r._u32[0] = a;
    r._u32[1] = b;
    r._u32[2] = c;
    r._u32[3] = d;
    return r;
}

// Runs `check` with the thread's floating-point control as given, then puts the control back.
template <class F>
void in_mode(uint32_t flush, F check) {
    // The whole control word is saved, so rounding mode and exception masks come back as they
    // were, and so do the sticky exception flags that check may raise.
    const uint32_t csr = _mm_getcsr();
    // Both flush bits are cleared before the wanted ones are set. The mode is then exactly what
    // the caller asked for, even if the thread was already flushing.
    _mm_setcsr((csr & ~MXCSR_FLUSH) | flush);
    check();
    _mm_setcsr(csr);
}

// ---- single precision: four rows per register ------------------------------------------------------

enum class Op2 { FA, FS, FM };
enum class Op3 { FMA, FMS, FNMS };

// Packs table rows four to a register, computes each register by the lifted helper, the slow path
// and the interpreter, and compares lane by lane with the table. Different rows share a register,
// so a helper that mixes up its lanes is caught too. All of it runs in both thread modes against
// one expected value, since single precision results must not depend on the host's flush bits.
template <size_t N>
void check2(const SpuFpRow2 (&rows)[N], Op2 op, const char *name) {
    Interp in;
    const uint32_t word = rr(op == Op2::FA ? 0x2C4 : op == Op2::FS ? 0x2C5 : 0x2C6);
    for (uint32_t flush : {0u, MXCSR_FLUSH}) {
        in_mode(flush, [&] {
            for (size_t i = 0; i < N; i += 4) {
                SpuReg a{}, b{}, want{};
                for (size_t k = 0; k < 4; ++k) {
                    // When N is not a multiple of four, the spare lanes of the last register
                    // repeat that group's first row. With N = 6 the second register holds rows 4,
                    // 5, 4, 4, so nothing is read past the table.
                    const SpuFpRow2 &r = rows[i + k < N ? i + k : i];
                    a._u32[k] = r.a;
                    b._u32[k] = r.b;
                    want._u32[k] = r.want;
                }
                // The slow path also takes the shortcut's result lanes and a mask of the lanes
                // already done. With an empty mask it must compute every lane itself, so any of
                // these odd values in the output means that a lane was wrongly copied.
                SpuReg lifted, slow, garbage = lanes4(0xDEAD, 0xBEEF, 1, 2);
                const SpuReg none{};
                if (op == Op2::FA) {
                    spu_fa(lifted, a, b);
                    spu_fa_lanes_slow(&slow, &garbage, &none, &a, &b, 0);
                } else if (op == Op2::FS) {
                    spu_fs(lifted, a, b);
                    // Subtraction has no slow path of its own. It is the add with the sign bit
                    // passed as the last argument, where fa passes 0.
                    spu_fa_lanes_slow(&slow, &garbage, &none, &a, &b, 0x80000000u);
                } else {
                    spu_fm(lifted, a, b);
                    spu_fm_lanes_slow(&slow, &garbage, &none, &a, &b);
                }
                const SpuReg interp = in.run(word, a, b, SpuReg{}, SpuReg{});
                for (size_t k = 0; k < 4; ++k) {
                    // Names the first path that is wrong, in the order lifted, slow, interpreter.
                    // The message prints all three results, so a second wrong path is still
                    // visible.
                    const char *path = lifted._u32[k] != want._u32[k]   ? "lifted"
                                       : slow._u32[k] != want._u32[k]   ? "slow path"
                                       : interp._u32[k] != want._u32[k] ? "interpreter"
                                                                        : nullptr;
                    if (path != nullptr)
                        ADD_FAILURE() << name << " " << path << std::hex << " a=0x" << a._u32[k] << " b=0x" << b._u32[k]
                                      << " want 0x" << want._u32[k] << " lifted 0x" << lifted._u32[k] << " slow 0x"
                                      << slow._u32[k] << " interp 0x" << interp._u32[k] << " flush=" << flush;
                }
            }
        });
    }
}

// The three-operand counterpart of check2, with the same packing, the same tail rule and the same
// two thread modes. It adds a fourth path, the copying variant of the fma slow path.
template <size_t N>
void check3(const SpuFpRow3 (&rows)[N], Op3 op, const char *name) {
    Interp in;
    const uint32_t word = rrr(op == Op3::FMA ? 0xE : op == Op3::FMS ? 0xF : 0xD);
    for (uint32_t flush : {0u, MXCSR_FLUSH}) {
        in_mode(flush, [&] {
            for (size_t i = 0; i < N; i += 4) {
                SpuReg a{}, b{}, c{}, want{};
                for (size_t k = 0; k < 4; ++k) {
                    const SpuFpRow3 &r = rows[i + k < N ? i + k : i];
                    a._u32[k] = r.a;
                    b._u32[k] = r.b;
                    c._u32[k] = r.c;
                    want._u32[k] = r.want;
                }
                SpuReg lifted, slow, copy, garbage = lanes4(3, 4, 5, 6);
                const SpuReg none{};
                if (op == Op3::FMA) {
                    spu_fma(lifted, a, b, c);
                    spu_fma_lanes_slow(&slow, &garbage, &none, &a, &b, &c, 0);
                    // Only fma is checked through this variant. The other two forms set copy to
                    // the slow result below, so that the shared comparison still holds for them.
                    spu_fma_lanes_slow_copy(&copy, &garbage, &none, &a, &b, &c);
                } else if (op == Op3::FMS) {
                    spu_fms(lifted, a, b, c);
                    spu_fms_lanes_slow(&slow, &garbage, &none, &a, &b, &c);
                    copy = slow;
                } else {
                    spu_fnms(lifted, a, b, c);
                    // fnms is c - a*b, so it goes through the fma slow path with the sign bit as
                    // last argument. fms, a*b - c, has a slow function of its own.
                    spu_fma_lanes_slow(&slow, &garbage, &none, &a, &b, &c, 0x80000000u);
                    copy = slow;
                }
                const SpuReg interp = in.run(word, a, b, c, SpuReg{});
                for (size_t k = 0; k < 4; ++k) {
                    const uint32_t w = want._u32[k];
                    const char *path = lifted._u32[k] != w ? "lifted" : slow._u32[k] != w ? "slow path"
                                       : copy._u32[k] != w ? "slow copy" : interp._u32[k] != w ? "interpreter"
                                                                                             : nullptr;
                    if (path != nullptr)
                        ADD_FAILURE() << name << " " << path << std::hex << " a=0x" << a._u32[k] << " b=0x" << b._u32[k]
                                      << " c=0x" << c._u32[k] << " want 0x" << w << " lifted 0x" << lifted._u32[k]
                                      << " slow 0x" << slow._u32[k] << " interp 0x" << interp._u32[k];
                }
            }
        });
    }
}

TEST(SpuFp, AddSubtractMultiply) {
    check2(spu_fp_fa_rows, Op2::FA, "fa");
    check2(spu_fp_fs_rows, Op2::FS, "fs");
    check2(spu_fp_fm_rows, Op2::FM, "fm");
}

TEST(SpuFp, FusedForms) {
    check3(spu_fp_fma_rows, Op3::FMA, "fma");
    check3(spu_fp_fms_rows, Op3::FMS, "fms");
    check3(spu_fp_fnms_rows, Op3::FNMS, "fnms");
}

// ---- the shortcuts against the exact paths --------------------------------------------------------
// Every lane of lifted code's fa, fs, fm and fused forms must give the slow path's bits, whichever
// lanes the shortcut takes: edge operands in every combination, then random patterns shaped to reach
// the shortcut's boundaries (cancellation, exponent gaps around 24..30 and 79, products and sums near
// 2^-126 and 2^128, exact results), on threads with every combination of FTZ and DAZ.

const uint32_t kFpEdges[] = {
    0x00000000, 0x80000000u, 0x00000001, 0x807FFFFFu, 0x00400000, 0x00800000, 0x80800001u, 0x00FFFFFF,
    0x01000000, 0x0C000000, 0x0C7FFFFF, 0x1F800000, 0x20000000, 0x33800000, 0x33C00000, 0x34000000,
    0x3F7FFFFF, 0x3F800000, 0xBF800000u, 0x3F800001, 0x3FFFFFFF, 0x40000000, 0x4B000000, 0x4B800000,
    0x5F800000, 0x7F000000, 0x7F7FFFFF, 0xFF7FFFFFu, 0x7F800000, 0x7FC00000, 0x7FFFFFFF, 0xFFFFFFFFu,
};

// A random sign and fraction under a chosen exponent field. Callers add offsets without checking
// the range, so the field is clamped to 0..255: 250 + 31 becomes 255 and 10 - 79 becomes 0.
// Unclamped, the excess would run into the sign bit.
uint32_t with_field(std::mt19937 &rng, int field) {
    field = field < 0 ? 0 : field > 255 ? 255 : field;
    return (rng() & 0x80000000u) | static_cast<uint32_t>(field) << 23 | (rng() & 0x7FFFFF);
}

// An operand for a lane whose other operand (or product) is `near`.
uint32_t fp_operand(std::mt19937 &rng, uint32_t near) {
    const int near_field = static_cast<int>((near >> 23) & 0xFF);
    switch (rng() % 9) {
    case 0: return static_cast<uint32_t>(rng());
    case 1: return kFpEdges[rng() % (sizeof kFpEdges / sizeof kFpEdges[0])];
    // An exponent within 32 of the other operand's on either side, which covers plain alignment as
    // well as gaps just past the 24-bit significand.
    case 2: return with_field(rng, near_field + static_cast<int>(rng() % 65) - 32);
    case 3: {
        // The other operand negated, a few steps of its last bit away: cancellation.
        const uint32_t k = rng() % 9;
        // k runs from 0 to 8 and is added or subtracted with unsigned wraparound. k = 0 gives the
        // exact negation, whose sum is zero. For near = 0x3F800000, subtracting 1 gives
        // 0xBF7FFFFF, and the sum keeps only the last bits.
        return (near ^ 0x80000000u) + (rng() % 2 == 0 ? k : 0u - k);
    }
    case 4: {
        // A few significant bits: exact sums and products.
        const uint32_t frac = (rng() & 0x7F) << (rng() % 17);
        return (rng() & 0x80000000u) | static_cast<uint32_t>(120 + rng() % 16) << 23 | (frac & 0x7FFFFF);
    }
    // The lowest and, in the next case, the highest 32 exponent fields, where products and sums
    // run into the underflow and overflow limits.
    case 5: return with_field(rng, static_cast<int>(rng() % 32));
    case 6: return with_field(rng, 224 + static_cast<int>(rng() % 32));
    // A gap of 24 to 31 on either side: the smaller operand lies wholly below the larger one's
    // last bit, and only its effect on truncation is left.
    case 7: return with_field(rng, near_field + (rng() % 2 == 0 ? 1 : -1) * (24 + static_cast<int>(rng() % 8)));
    default: return with_field(rng, near_field + (rng() % 2 == 0 ? 1 : -1) * (78 + static_cast<int>(rng() % 4)));
    }
}

// One register per operand, so four independent cases. fa, fs and fm ignore c.
struct FpCase {
    SpuReg a, b, c;
};

// What each form gives on the shortcut and on the exact path for one case.
void fp_forms(int form, const FpCase &v, SpuReg &fast, SpuReg &exact) {
    const SpuReg none{};
    SpuReg garbage;
    // Each lane gets a different filler, so a lane that is copied by mistake differs from a
    // computed one and also shows which lane it came from.
    for (int k = 0; k < 4; ++k) garbage._u32[k] = 0x5A5A5A5Au + static_cast<uint32_t>(k);
    switch (form) {
    case 0: spu_fa(fast, v.a, v.b); spu_fa_lanes_slow(&exact, &garbage, &none, &v.a, &v.b, 0); break;
    case 1: spu_fs(fast, v.a, v.b); spu_fa_lanes_slow(&exact, &garbage, &none, &v.a, &v.b, 0x80000000u); break;
    case 2: spu_fm(fast, v.a, v.b); spu_fm_lanes_slow(&exact, &garbage, &none, &v.a, &v.b); break;
    case 3: spu_fma(fast, v.a, v.b, v.c); spu_fma_lanes_slow(&exact, &garbage, &none, &v.a, &v.b, &v.c, 0); break;
    case 4:
        spu_fnms(fast, v.a, v.b, v.c);
        spu_fma_lanes_slow(&exact, &garbage, &none, &v.a, &v.b, &v.c, 0x80000000u);
        break;
    default: spu_fms(fast, v.a, v.b, v.c); spu_fms_lanes_slow(&exact, &garbage, &none, &v.a, &v.b, &v.c); break;
    }
}

TEST(SpuFp, ShortcutsGiveTheExactPathsBitsOnEdgeAndRandomOperands) {
    static const char *const names[] = {"fa", "fs", "fm", "fma", "fnms", "fms"};
    // The count has to stay even. The loop below fills four lanes at a time up to the cube of the
    // count, and with an odd count the last group would index past the edge table. With 32 edges
    // it makes 32768 triples in 8192 registers.
    constexpr size_t kEdges = sizeof kFpEdges / sizeof kFpEdges[0];
    std::vector<FpCase> cases;
    // Edge operands: every pair (and every triple for the fused forms, c running fastest).
    for (size_t i = 0; i < kEdges * kEdges * kEdges; i += 4) {
        FpCase v{};
        for (size_t k = 0; k < 4; ++k) {
            const size_t n = i + k;
            // The running number is read as three digits in base kEdges. For n = 1000 and 32
            // edges, a is edge 0, b is edge 31 and c is edge 8.
            v.a._u32[k] = kFpEdges[n / (kEdges * kEdges)];
            v.b._u32[k] = kFpEdges[(n / kEdges) % kEdges];
            v.c._u32[k] = kFpEdges[n % kEdges];
        }
        cases.push_back(v);
    }
    // The fixed seed gives the same operands on each run of a build, so a reported failure can be
    // reproduced.
    std::mt19937 rng(0x5F0F);
    for (int n = 0; n < (1 << 17); ++n) {
        FpCase v;
        for (int k = 0; k < 4; ++k) {
            // The operands are drawn as a chain: a is placed around a random pattern, b around a,
            // and c around their product. Drawn independently, they would seldom land near
            // cancellation or a critical exponent gap.
            const uint32_t a = fp_operand(rng, static_cast<uint32_t>(rng()));
            const uint32_t b = fp_operand(rng, a);
            // The addend near the product (its host value; the field is what matters).
            const float p = std::bit_cast<float>(a & 0x7FFFFFFFu) * std::bit_cast<float>(b & 0x7FFFFFFFu);
            // Overflowing products, and operands that the host reads as infinity or NaN, fall back
            // to the largest host float, so that fp_operand has a usable exponent to work from.
            // The sign is that of the true product, which lets the negating case cancel against
            // it.
            const uint32_t pbits = (std::isfinite(p) ? std::bit_cast<uint32_t>(p) : 0x7F7FFFFFu) | ((a ^ b) & 0x80000000u);
            v.a._u32[k] = a;
            v.b._u32[k] = b;
            v.c._u32[k] = fp_operand(rng, pbits);
        }
        cases.push_back(v);
    }
    // No flushing, FTZ alone, DAZ alone and both. The shortcut runs on host arithmetic, so its
    // choice of lanes must hold up under each of these.
    for (uint32_t mode : {0u, 0x8000u, 0x0040u, MXCSR_FLUSH}) {
        in_mode(mode, [&] {
            for (int form = 0; form < 6; ++form) {
                // Counted per form and mode. After eight reports the rest of that form is still
                // computed but no longer printed, which keeps one broken shortcut from flooding
                // the log.
                int failures = 0;
                for (const FpCase &v : cases) {
                    SpuReg fast, exact;
                    fp_forms(form, v, fast, exact);
                    for (int k = 0; k < 4 && failures < 8; ++k) {
                        if (fast._u32[k] == exact._u32[k]) continue;
                        ++failures;
                        ADD_FAILURE() << names[form] << std::hex << " a=0x" << v.a._u32[k] << " b=0x" << v.b._u32[k]
                                      << " c=0x" << v.c._u32[k] << " shortcut 0x" << fast._u32[k] << " exact 0x"
                                      << exact._u32[k] << " mxcsr flush bits 0x" << mode;
                    }
                }
            }
        });
    }
}

// One row fills a whole register here, and the lifted result is read from lane 2 and the
// interpreter's from lane 1. This checks lanes other than the first, but it cannot notice lanes
// being swapped.
template <size_t N, class Lifted>
void check_unary(const SpuFpRow2 (&rows)[N], uint32_t word, Lifted lifted_op, const char *name) {
    Interp in;
    for (size_t i = 0; i < N; ++i) {
        const SpuReg a = lanes4(rows[i].a, rows[i].a, rows[i].a, rows[i].a);
        const SpuReg b = lanes4(rows[i].b, rows[i].b, rows[i].b, rows[i].b);
        SpuReg lifted;
        lifted_op(lifted, a, b);
        const SpuReg interp = in.run(word, a, b, SpuReg{}, SpuReg{});
        EXPECT_EQ(lifted._u32[2], rows[i].want) << name << std::hex << " a=0x" << rows[i].a << " b=0x" << rows[i].b;
        EXPECT_EQ(interp._u32[1], rows[i].want) << name << " interp" << std::hex << " a=0x" << rows[i].a;
    }
}

TEST(SpuFp, CompareEstimateAndInterpolate) {
    check_unary(spu_fp_fceq_rows, rr(0x3C2), [](SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_fceq(t, a, b); }, "fceq");
    check_unary(spu_fp_fcgt_rows, rr(0x2C2), [](SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_fcgt(t, a, b); }, "fcgt");
    check_unary(spu_fp_fcmeq_rows, rr(0x3CA), [](SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_fcmeq(t, a, b); }, "fcmeq");
    check_unary(spu_fp_fcmgt_rows, rr(0x2CA), [](SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_fcmgt(t, a, b); }, "fcmgt");
    // The estimates have one operand, so the lambda drops b to fit check_unary. The interpreter
    // word still carries 5 in the rb field.
    check_unary(spu_fp_frest_rows, rr(0x1B8), [](SpuReg &t, const SpuReg &a, const SpuReg &) { spu_frest(t, a); }, "frest");
    check_unary(spu_fp_frsqest_rows, rr(0x1B9), [](SpuReg &t, const SpuReg &a, const SpuReg &) { spu_frsqest(t, a); }, "frsqest");
    check_unary(spu_fp_fi_rows, rr(0x3D4), [](SpuReg &t, const SpuReg &a, const SpuReg &b) { spu_fi(t, a, b); }, "fi");
}

TEST(SpuFp, Conversions) {
    Interp in;
    for (const SpuFpConvRow &r : spu_fp_conv_rows) {
        const std::string op = r.op;
        // The operand sits in lanes 0 and 2 with 0 and 1 between them, so both checked lanes have
        // neighbours with other values.
        const SpuReg x = lanes4(r.x, 0, r.x, 1);
        SpuReg lifted;
        uint32_t word;
        if (op == "csflt") {
            // The helpers take the instruction's raw immediate, not the scale. For csflt and cuflt
            // the scale is 155 - i8, and for cflts and cfltu it is 173 - i8.
            spu_csflt(lifted, x, r.i8);
            word = ri8(0x1DA, r.i8);
        } else if (op == "cuflt") {
            spu_cuflt(lifted, x, r.i8);
            word = ri8(0x1DB, r.i8);
        } else if (op == "cflts") {
            spu_cflts(lifted, x, r.i8);
            word = ri8(0x1D8, r.i8);
        } else {
            spu_cfltu(lifted, x, r.i8);
            word = ri8(0x1D9, r.i8);
        }
        const SpuReg interp = in.run(word, x, SpuReg{}, SpuReg{}, SpuReg{});
        EXPECT_EQ(lifted._u32[0], r.want) << op << std::hex << " x=0x" << r.x << " i8=" << std::dec << r.i8;
        EXPECT_EQ(lifted._u32[2], r.want);
        EXPECT_EQ(interp._u32[0], r.want) << op << " interp" << std::hex << " x=0x" << r.x << " i8=" << std::dec << r.i8;
    }
}

// ---- double precision ---------------------------------------------------------------------------------

SpuReg dlanes(uint64_t x, uint64_t y) {
    // A double takes two lanes with its high word first, as the SPU orders them: 1.0 in the first
    // half is 0x3FF00000 followed by 0. The 64-bit host layout would have the words the other way
    // round.
    return lanes4(static_cast<uint32_t>(x >> 32), static_cast<uint32_t>(x), static_cast<uint32_t>(y >> 32),
                  static_cast<uint32_t>(y));
}
// The inverse of dlanes: k = 0 joins words 0 and 1, k = 1 joins words 2 and 3.
uint64_t dlane(const SpuReg &r, int k) {
    return static_cast<uint64_t>(r._u32[2 * k]) << 32 | r._u32[2 * k + 1];
}

// t is input as well as output, because the fused forms take their third operand from it, so the
// caller must fill it first. mask matters to dftsv alone. A name that matches nothing runs frds,
// so a new table operation needs a branch here and an entry in double_word.
void lifted_double(const std::string &op, SpuReg &t, const SpuReg &a, const SpuReg &b, uint32_t mask) {
    if (op == "dfa") spu_dfop<SPU_DFA>(t, a, b);
    else if (op == "dfs") spu_dfop<SPU_DFS>(t, a, b);
    else if (op == "dfm") spu_dfop<SPU_DFM>(t, a, b);
    else if (op == "dfma") spu_dfop<SPU_DFMA>(t, a, b);
    else if (op == "dfms") spu_dfop<SPU_DFMS>(t, a, b);
    else if (op == "dfnma") spu_dfop<SPU_DFNMA>(t, a, b);
    else if (op == "dfnms") spu_dfop<SPU_DFNMS>(t, a, b);
    else if (op == "dfceq") spu_dfcmp<SPU_DFCEQ>(t, a, b);
    else if (op == "dfcgt") spu_dfcmp<SPU_DFCGT>(t, a, b);
    else if (op == "dfcmeq") spu_dfcmp<SPU_DFCMEQ>(t, a, b);
    else if (op == "dfcmgt") spu_dfcmp<SPU_DFCMGT>(t, a, b);
    else if (op == "dftsv") spu_dftsv(t, a, mask);
    else if (op == "fesd") spu_fesd(t, a);
    else spu_frds(t, a);
}

uint32_t double_word(const std::string &op, uint32_t mask) {
    static const struct {
        const char *name;
        uint32_t op;
    } ops[] = {{"dfa", 0x2CC},   {"dfs", 0x2CD},   {"dfm", 0x2CE},    {"dfma", 0x35C},   {"dfms", 0x35D},
               {"dfnma", 0x35F}, {"dfnms", 0x35E}, {"dfceq", 0x3C3},  {"dfcgt", 0x2C3},  {"dfcmeq", 0x3CB},
               {"dfcmgt", 0x2CB}, {"fesd", 0x3B8}, {"frds", 0x3B9}};
    if (op == "dftsv") return ri7(0x3BF, mask);
    for (const auto &o : ops)
        if (op == o.name) return rr(o.op);
    // An unknown name gives 0, which is the stop word, so the interpreter would return r3 just as
    // it was loaded.
    return 0;
}

TEST(SpuFp, DoublePrecisionInBothThreadModes) {
    Interp in;
    for (uint32_t flush : {0u, MXCSR_FLUSH}) {
        in_mode(flush, [&] {
            for (const SpuFpDoubleRow &r : spu_fp_double_rows) {
                const std::string op = r.op;
                // Unlike single precision, double results depend on the thread's mode, so each row
                // carries two expected values.
                const uint64_t want = flush != 0 ? r.want_flush : r.want_ieee;
                SpuReg a, b, t;
                uint32_t mask = 0;
                if (op == "fesd") {
                    // fesd widens the first word of each half, so the single goes in words 0 and 2
                    // and the words it ignores are zero.
                    a = lanes4(static_cast<uint32_t>(r.x), 0, static_cast<uint32_t>(r.x), 0);
                    b = SpuReg{};
                } else {
                    a = dlanes(r.x, r.x);
                    b = dlanes(r.y, r.y);
                }
                // For dftsv the y column holds the class mask, not an operand. The interpreter
                // gets it inside the instruction word, and an empty rb.
                if (op == "dftsv") mask = static_cast<uint32_t>(r.y);
                t = dlanes(r.z, r.z);
                // The lifted helper starts from the same old target that the interpreter gets in
                // r3, or the fused forms would accumulate onto different values.
                SpuReg lifted = t;
                lifted_double(op, lifted, a, b, mask);
                const SpuReg interp = in.run(double_word(op, mask), a, op == "dftsv" ? SpuReg{} : b, SpuReg{}, t);
                // The lifted result is read from the second half and the interpreter's from the
                // first, so both halves are covered between them. frds narrows into the first word
                // of each half, hence words 0 and 2.
                const uint64_t got = op == "frds" ? lifted._u32[0] : dlane(lifted, 1);
                const uint64_t got_interp = op == "frds" ? interp._u32[2] : dlane(interp, 0);
                EXPECT_EQ(got, want) << op << std::hex << " x=0x" << r.x << " y=0x" << r.y << " z=0x" << r.z
                                     << " flush=" << flush;
                EXPECT_EQ(got_interp, want) << op << " interp" << std::hex << " x=0x" << r.x << " y=0x" << r.y
                                            << " z=0x" << r.z << " flush=" << flush;
                if (op == "frds") {
                    // frds must clear the second word of each half. The old target held z there,
                    // so a word left unwritten shows up when z is not zero.
                    EXPECT_EQ(lifted._u32[1], 0u);
                    EXPECT_EQ(interp._u32[3], 0u);
                }
            }
        });
    }
}

// ---- the edge cases as the rules state them -------------------------------------------------------

TEST(SpuFp, TheRulesEdgeCases) {
    auto fa1 = [](uint32_t a, uint32_t b) {
        SpuReg t;
        spu_fa(t, lanes4(a, a, a, a), lanes4(b, b, b, b));
        return t._u32[0];
    };
    auto fm1 = [](uint32_t a, uint32_t b) {
        SpuReg t;
        spu_fm(t, lanes4(a, a, a, a), lanes4(b, b, b, b));
        return t._u32[0];
    };
    auto fs1 = [](uint32_t a, uint32_t b) {
        SpuReg t;
        spu_fs(t, lanes4(a, a, a, a), lanes4(b, b, b, b));
        return t._u32[0];
    };
    // Exponent field 255 is an ordinary exponent in SPU single precision. Doubling the largest
    // host float therefore gives the exact 0x7FFFFFFF and no infinity.
    EXPECT_EQ(fa1(0x7F7FFFFF, 0x7F7FFFFF), 0x7FFFFFFFu);
    // Twice the largest SPU value overflows and stays at that maximum. The next line shows that
    // the sign is kept.
    EXPECT_EQ(fm1(0x7FFFFFFF, 0x40000000), 0x7FFFFFFFu);
    EXPECT_EQ(fm1(0x7FFFFFFF, 0xC0000000), 0xFFFFFFFFu);
    // The addend is 1.5 * 2^-24, three quarters of the last bit of 1.0. Rounding to nearest would
    // give 0x3F800001, but the SPU truncates toward zero.
    EXPECT_EQ(fa1(0x3F800000, 0x33C00000), 0x3F800000u);
    EXPECT_EQ(fa1(0xBF800000, 0xB3C00000), 0xBF800000u);
    // Here truncation has to step down: the exact result is just under 1.0, so a tiny operand
    // cannot simply be dropped when the signs differ.
    EXPECT_EQ(fs1(0x3F800000, 0x0D800000), 0x3F7FFFFFu);  // 1 - 2^-100
    EXPECT_EQ(fa1(0x3F800000, 0xBF800000), 0u);
    EXPECT_EQ(fm1(0xBF800000, 0x00000000), 0u);
    EXPECT_EQ(fm1(0x00400000, 0x3F800000), 0u);           // a denormal operand is zero
    EXPECT_EQ(fa1(0x00400000, 0x40490FDB), 0x40490FDBu);
    EXPECT_EQ(fm1(0x00800000, 0x00800000), 0u);           // below 2^-126: +0
    SpuReg t;
    // Lane 0 compares +0 with -0 and lane 1 a denormal with zero. Both count as equal.
    spu_fceq(t, lanes4(0, 0x00400000, 0x7F800000, 0), lanes4(0x80000000, 0, 0x7F7FFFFF, 0));
    EXPECT_EQ(t._u32[0], 0xFFFFFFFFu);
    EXPECT_EQ(t._u32[1], 0xFFFFFFFFu);
    spu_fcgt(t, lanes4(0x7F800000, 0, 0, 0), lanes4(0x7F7FFFFF, 0, 0, 0));
    EXPECT_EQ(t._u32[0], 0xFFFFFFFFu);
    spu_csflt(t, lanes4(0x80000000, 0, 0, 0), 155);
    EXPECT_EQ(t._u32[0], 0xCF000000u);
    // 0xFFFFFFFF needs 32 bits and is cut to 24, which gives 4294967040. Rounding to nearest would
    // have given 2^32, 0x4F800000.
    spu_cuflt(t, lanes4(0xFFFFFFFF, 0, 0, 0), 155);
    EXPECT_EQ(t._u32[0], 0x4F7FFFFFu);
    // -1.5 is cut toward zero to -1, and values beyond the signed range stop at its ends.
    spu_cflts(t, lanes4(0xBFC00000, 0x4F32D05E, 0xCF32D05E, 0), 173);  // -1.5, 3.0e9, -3.0e9
    EXPECT_EQ(t._u32[0], 0xFFFFFFFFu);
    EXPECT_EQ(t._u32[1], 0x7FFFFFFFu);
    EXPECT_EQ(t._u32[2], 0x80000000u);
    spu_cfltu(t, lanes4(0xBF800000, 0x4F9502F9, 0, 0), 173);  // -1.0, 5.0e9
    EXPECT_EQ(t._u32[0], 0u);
    EXPECT_EQ(t._u32[1], 0xFFFFFFFFu);
    spu_frest(t, lanes4(0, 0, 0, 0));
    EXPECT_EQ(t._u32[0], 0x7FFFFBE0u);
    spu_frsqest(t, lanes4(0, 0, 0, 0));
    EXPECT_EQ(t._u32[0], 0x7FB50160u);
    // Double precision follows IEEE encodings, so the pattern that fcgt ordered as a number above
    // is widened to infinity here.
    spu_fesd(t, lanes4(0x7F800000, 0, 0, 0));
    EXPECT_EQ(dlane(t, 0), 0x7FF0000000000000ull);
    SpuReg nan = dlanes(0x7FF4000000000000ull, 0), one = dlanes(0x3FF0000000000000ull, 0);
    // A NaN operand gives the default NaN and loses its payload. Merely quieting the input would
    // have left 0x7FFC000000000000.
    spu_dfop<SPU_DFA>(t, nan, one);
    EXPECT_EQ(dlane(t, 0), 0x7FF8000000000000ull);
    spu_frds(t, nan);
    EXPECT_EQ(t._u32[0], 0x7FC00000u);
    EXPECT_EQ(t._u32[1], 0u);
    // A slow path with every lane marked done copies the lanes unchanged.
    SpuReg out, lanes = lanes4(1, 2, 3, 4);
    // The top bit of a lane in the mask marks it as done.
    const SpuReg all = lanes4(0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u);
    // Word 3 of both operands is zero, so a computed lane would be 0, and the 4 can only come from
    // the copy.
    spu_fm_lanes_slow(&out, &lanes, &all, &one, &one);
    EXPECT_EQ(out._u32[3], 4u);
    // dfm of 2^-520 by 2^-520: a denormal in IEEE mode, +0 on a thread that flushes. (The operand
    // comes through a volatile: the compiler folds constants in IEEE mode whatever the thread's.)
    volatile uint64_t tiny_bits = 0x1F70000000000000ull;
    const SpuReg tiny = dlanes(tiny_bits, tiny_bits);
    in_mode(0, [&] {
        spu_dfop<SPU_DFM>(t, tiny, tiny);
        // The product 2^-1040 is 2^34 steps of the smallest denormal, 2^-1074, hence the single
        // bit 34.
        EXPECT_EQ(dlane(t, 0), 0x0000000400000000ull);
    });
    in_mode(MXCSR_FLUSH, [&] {
        spu_dfop<SPU_DFM>(t, tiny, tiny);
        EXPECT_EQ(dlane(t, 0), 0u);
    });
}

// fi refines frest's estimate: every fraction of one binade stays within the bound the generator
// found over its sample (and exactly within it on the sample itself).
TEST(SpuFp, InterpolatingTheReciprocalEstimate) {
    double worst = 0;
    for (uint32_t frac = 0; frac < (1u << 23); ++frac) {
        // Covers each float from 1.0 up to just below 2.0.
        const uint32_t x = 0x3F800000u | frac;
        SpuReg e, y;
        const SpuReg xs = lanes4(x, x, x, x);
        spu_frest(e, xs);
        spu_fi(y, xs, e);
        float xf, yf;
        std::memcpy(&xf, &x, 4);
        std::memcpy(&yf, &y._u32[0], 4);
        // y stands for 1/x, so y*x - 1 is its relative error. The product of two 24-bit
        // significands fits a double exactly, so the measurement adds no rounding that matters.
        const double err = std::fabs(static_cast<double>(yf) * xf - 1.0);
        // Every 997th fraction is the sample that the bound comes from, so only the small 1e-9
        // margin is allowed there. The stride has to match the generator's.
        if (frac % 997 == 0) {
            EXPECT_LE(err, spu_fi_frest_max_rel_err * (1 + 1e-9)) << std::hex << x;
        }
        if (err > worst) worst = err;
    }
    // Fractions outside the sample may be somewhat worse, so the full sweep gets a quarter more
    // room. The next check, 2^-12, does not depend on the generated bound.
    EXPECT_LE(worst, spu_fi_frest_max_rel_err * 1.25);
    EXPECT_LT(worst, 1.0 / 4096);
}

// ---- byte permutations ----------------------------------------------------------------------------

SpuReg from_spu_bytes(const uint8_t b[16]) {
    // SPU byte 0 is the most significant byte of word 0. The bytes 9F C5 E0 13 become 0x9FC5E013
    // whatever the host's byte order.
    SpuReg r;
    for (int k = 0; k < 4; ++k)
        r._u32[k] = static_cast<uint32_t>(b[4 * k]) << 24 | static_cast<uint32_t>(b[4 * k + 1]) << 16 |
                    static_cast<uint32_t>(b[4 * k + 2]) << 8 | b[4 * k + 3];
    return r;
}

TEST(SpuPermute, ShuffleBytes) {
    Interp in;
    for (const SpuShufRow &r : spu_shuf_rows) {
        const SpuReg a = from_spu_bytes(r.a), b = from_spu_bytes(r.b), c = from_spu_bytes(r.c);
        const SpuReg want = from_spu_bytes(r.want);
        SpuReg lifted;
        spu_shufb(lifted, a, b, c);
        // The same fields as rrr with opcode 0xB, so the selector register c travels in r6.
        const SpuReg interp = in.run(0xBu << 28 | 3 << 21 | 5 << 14 | 4 << 7 | 6, a, b, c, SpuReg{});
        EXPECT_EQ(std::memcmp(&lifted, &want, 16), 0);
        EXPECT_EQ(std::memcmp(&interp, &want, 16), 0);
    }
    // The rule's cases: 0x9F gives 0x00, 0xC5 0xFF, 0xE0 0x80, 0x13 SPU byte 3 of rB.
    uint8_t ab[16], bb[16], cb[16] = {0x9F, 0xC5, 0xE0, 0x13};
    for (int i = 0; i < 16; ++i) {
        // The two sources hold different values in every byte, so a result byte tells both its
        // register and its position.
        ab[i] = static_cast<uint8_t>(i);
        bb[i] = static_cast<uint8_t>(0x40 + i);
    }
    SpuReg t;
    spu_shufb(t, from_spu_bytes(ab), from_spu_bytes(bb), from_spu_bytes(cb));
    // Selector 0x13 is 16 + 3, byte 3 of the second source, which holds 0x43. The selector bytes
    // after the fourth are zero, and their results are not checked.
    EXPECT_EQ(t._u32[0], 0x00FF8043u);
}

TEST(SpuPermute, QuadwordByteRotatesAndShifts) {
    Interp in;
    for (const SpuByteShiftRow &r : spu_byte_shift_rows) {
        const SpuReg a = from_spu_bytes(r.a);
        SpuReg n{};
        // The count is read from word 0 and the other words stay zero. One count serves three
        // rules: rotqby uses it modulo 16, shlqby modulo 32, and rotqmby shifts right by its
        // negation modulo 32. For n = 20 that is a rotate by 4, a shift that clears everything,
        // and a right shift by 12.
        n._u32[0] = r.n;
        SpuReg rot, shl, shr;
        spu_rotqby(rot, a, n);
        spu_shlqby(shl, a, n);
        spu_rotqmby(shr, a, n);
        const SpuReg irot = in.run(rr(0x1DC), a, n, SpuReg{}, SpuReg{});
        const SpuReg ishl = in.run(rr(0x1DF), a, n, SpuReg{}, SpuReg{});
        const SpuReg ishr = in.run(rr(0x1DD), a, n, SpuReg{}, SpuReg{});
        const SpuReg wrot = from_spu_bytes(r.rot), wshl = from_spu_bytes(r.shl), wshr = from_spu_bytes(r.shr);
        // The count is printed as signed because rotqmby is normally given negative counts: -3
        // shifts right by 3 bytes.
        EXPECT_EQ(std::memcmp(&rot, &wrot, 16), 0) << "rotqby " << static_cast<int32_t>(r.n);
        EXPECT_EQ(std::memcmp(&shl, &wshl, 16), 0) << "shlqby " << static_cast<int32_t>(r.n);
        EXPECT_EQ(std::memcmp(&shr, &wshr, 16), 0) << "rotqmby " << static_cast<int32_t>(r.n);
        EXPECT_EQ(std::memcmp(&irot, &wrot, 16), 0) << "interp rotqby " << static_cast<int32_t>(r.n);
        EXPECT_EQ(std::memcmp(&ishl, &wshl, 16), 0) << "interp shlqby " << static_cast<int32_t>(r.n);
        EXPECT_EQ(std::memcmp(&ishr, &wshr, 16), 0) << "interp rotqmby " << static_cast<int32_t>(r.n);
    }
}

}  // namespace
