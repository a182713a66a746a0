// Fixed-point semantics: carries, overflow and record forms, divide edge cases, rotate masks, shifts,
// compares and CR numbering, the load and store paths with update forms and byte reversal,
// load-reserve/store-conditional between real threads, the time base and FPSCR access.
#include "runtime/ppu/ppu_ops_int.h"

#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/spu/spu_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

// The real out-of-line symbols, reached without vm.h's inline definitions in sight.
extern uint8_t ppu_test_vm_read8(uint64_t ea) __asm__("_Z8vm_read8m");
// The labels are the mangled names for a single unsigned long parameter ("m"), so they bind where
// uint64_t is unsigned long, as on LP64 Linux. If the signature of either function changes, the
// mismatch appears as a link error here and not as a failing test.
extern uint64_t ppu_test_vm_read64(uint64_t ea) __asm__("_Z9vm_read64m");

namespace {

// Tests carve fixed offsets out of this region and share the same guest memory, so a new test
// should choose an unused offset or poke its bytes before relying on them.
constexpr uint32_t DATA = 0x10000000u;  // user memory
constexpr uint32_t SO = PPU_XER_SO, OV = PPU_XER_OV, CA = PPU_XER_CA;
constexpr uint32_t LT = PPU_CR_LT, GT = PPU_CR_GT, EQ = PPU_CR_EQ, CRSO = PPU_CR_SO;

// Called at the start of each test that touches guest memory, so vm_reserve has to succeed when it
// is called again in the same process. The two globals are set each time as well, so that a value
// left by an earlier test does not carry over. ASSERT_TRUE needs a function returning void, which
// is why nothing is returned.
void reserve() {
    ASSERT_TRUE(vm_reserve());
    vm_fast_read = 1;
    vm_size_limit = 0;
}

// Zeroing the whole struct lets a test compare complete registers such as XER, CR or FPSCR and
// catch stray bits. The reservation field gets its own marker, which ConditionalStoreFailures
// later expects to find unchanged. memset relies on PpuContext staying trivially copyable.
PpuContext fresh() {
    PpuContext c;
    std::memset(&c, 0, sizeof c);
    c.reservation = PPU_NO_RESERVATION;
    return c;
}

// Generations are kept per 4 KiB page, so the index is the address shifted by 12: 0x10004000 uses
// entry 0x10004. Tests compare the value with an earlier snapshot of vm_write_gen and never with a
// fixed number, because other tests advance the counter too.
uint64_t page_gen(uint32_t a) {
    return vm_page_gen[a >> 12].load();
}

// ---- add / subtract -----------------------------------------------------------------------------

using Op3 = void (*)(PpuContext *, uint32_t, uint32_t, uint32_t);
using Op2 = void (*)(PpuContext *, uint32_t, uint32_t);

// a goes into r4 and b into r5. xer_out is compared with the whole XER, so a form that touches a
// bit it should leave alone fails its row.
struct SumCase {
    const char *name;
    Op3 op;
    uint64_t a, b;
    uint32_t xer_in;
    uint64_t result;
    uint32_t xer_out;
};

TEST(PpuOpsInt, AddSubtractCarryAndOverflow) {
    // The subtract forms compute b - a as NOT(a) + b + 1, so CA set means no borrow: subfc with 10
    // and 10 gives 0 with CA, while 11 and 10 gives ~0 without it. The extended form puts CA in
    // place of the 1, so subfe of 3 and 10 without CA gives 6. SO is sticky: an o form that does
    // not overflow clears OV but keeps SO.
    const SumCase cases[] = {
        {"add no CA change", ppu_op_add, ~0ull, 1, CA, 0, CA},
        {"add keeps CA clear", ppu_op_add, ~0ull, 1, 0, 0, 0},
        {"addc carry out", ppu_op_addc, ~0ull, 1, 0, 0, CA},
        {"addc no carry", ppu_op_addc, 5, 6, CA, 11, 0},
        {"adde carry in", ppu_op_adde, 5, 6, CA, 12, 0},
        {"adde carry in makes carry", ppu_op_adde, ~0ull, 0, CA, 0, CA},
        {"subf", ppu_op_subf, 3, 10, 0, 7, 0},
        {"subf negative", ppu_op_subf, 10, 3, CA, static_cast<uint64_t>(-7), CA},
        {"subfc equal sets CA", ppu_op_subfc, 10, 10, 0, 0, CA},
        {"subfc borrow clears CA", ppu_op_subfc, 11, 10, CA, ~0ull, 0},
        {"subfe without CA", ppu_op_subfe, 3, 10, 0, 6, CA},
        {"subfe with CA", ppu_op_subfe, 3, 10, CA, 7, CA},
        {"addo overflow", ppu_op_addo, 0x7FFFFFFFFFFFFFFFull, 1, 0, 0x8000000000000000ull, SO | OV},
        {"addo no overflow clears OV keeps SO", ppu_op_addo, 1, 1, SO | OV, 2, SO},
        {"addo 32-bit overflow is not 64-bit", ppu_op_addo, 0x7FFFFFFF, 1, 0, 0x80000000ull, 0},
        {"subfo overflow", ppu_op_subfo, 1, 0x8000000000000000ull, 0, 0x7FFFFFFFFFFFFFFFull, SO | OV},
        {"addeo overflow through carry", ppu_op_addeo, 0x7FFFFFFFFFFFFFFFull, 0, CA, 0x8000000000000000ull,
         SO | OV},
        {"addco carry and overflow", ppu_op_addco, 0x8000000000000000ull, 0x8000000000000000ull, 0, 0,
         SO | OV | CA},
    };
    for (const SumCase &c : cases) {
        PpuContext ctx = fresh();
        ctx.gpr[4] = c.a;
        ctx.gpr[5] = c.b;
        ctx.xer = c.xer_in;
        c.op(&ctx, 3, 4, 5);
        EXPECT_EQ(ctx.gpr[3], c.result) << c.name;
        EXPECT_EQ(ctx.xer, c.xer_out) << c.name;
    }
}

// Every pair of edge values through the extended add and subtract forms, against 128-bit sums.
TEST(PpuOpsInt, SumsMatchWideArithmetic) {
    // The values sit on both sides of the points where a carry or a sign changes, for 32-bit as
    // well as 64-bit quantities. 14 values paired with each other, two carry-ins and two
    // operations make 784 sums.
    const uint64_t edges[] = {0, 1, 2, ~0ull, ~0ull - 1, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull,
                              0x8000000000000001ull, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000ull,
                              0x0123456789ABCDEFull, 0xFEDCBA9876543210ull};
    for (uint64_t a : edges) {
        for (uint64_t b : edges) {
            for (uint32_t ca = 0; ca < 2; ++ca) {
                // adde: a + b + CA; subfe: NOT(a) + b + CA.
                const struct {
                    // x is the first addend the reference uses. The operation still receives the
                    // plain a in r4, so the subtract form has to do the inversion itself.
                    Op3 op;
                    uint64_t x;
                } forms[] = {{ppu_op_addeo, a}, {ppu_op_subfeo, ~a}};
                for (auto &f : forms) {
                    // The largest possible sum, twice ~0 plus 1, is 2^65 - 1, so in the unsigned
                    // 128-bit sum the carry out is exactly bit 64.
                    unsigned __int128 wide = static_cast<unsigned __int128>(f.x) + b + ca;
                    // The same addends are summed a second time as signed values, and overflow
                    // means that sum does not survive truncation to 64 bits. With a =
                    // 0x7FFFFFFFFFFFFFFF, b = 0 and CA set, wide has an empty upper half, so there
                    // is no carry, but sum is +2^63 while the truncated value reads as -2^63, so
                    // OV is expected.
                    __int128 sum = static_cast<__int128>(static_cast<int64_t>(f.x)) + static_cast<int64_t>(b) + ca;
                    bool carry = (wide >> 64) != 0;
                    bool overflow = sum != static_cast<__int128>(static_cast<int64_t>(static_cast<uint64_t>(wide)));
                    PpuContext ctx = fresh();
                    ctx.gpr[4] = a;
                    ctx.gpr[5] = b;
                    ctx.xer = ca ? CA : 0;
                    f.op(&ctx, 3, 4, 5);
                    // ASSERT ends the test at the first mismatch, so one broken form does not
                    // print hundreds of lines. The operands are streamed in hex to identify the
                    // failing combination.
                    ASSERT_EQ(ctx.gpr[3], static_cast<uint64_t>(wide)) << std::hex << a << " " << b << " " << ca;
                    ASSERT_EQ(ctx.xer, (carry ? CA : 0u) | (overflow ? SO | OV : 0u))
                        << std::hex << a << " " << b << " " << ca;
                }
            }
        }
    }
}

// The second addend is implied by the operation: 0 for the "ze" forms and ~0 for the "me" forms.
// Only r4 is loaded.
struct Sum2Case {
    const char *name;
    Op2 op;
    uint64_t a;
    uint32_t xer_in;
    uint64_t result;
    uint32_t xer_out;
};

TEST(PpuOpsInt, OneOperandExtendedForms) {
    // Adding ~0 subtracts 1 and carries out unless both the other operand and CA are zero: addme
    // of 5 gives 4 with CA, and addme of 0 gives ~0 without. subfme inverts first, so 0 becomes ~0
    // + ~0 = ~0 - 1 with a carry. The plain negate leaves CA as it was, and nego overflows only
    // for the 64-bit minimum.
    const Sum2Case cases[] = {
        {"addze no CA", ppu_op_addze, 7, 0, 7, 0},
        {"addze CA wraps", ppu_op_addze, ~0ull, CA, 0, CA},
        {"addme CA clear gives a-1", ppu_op_addme, 0, 0, ~0ull, 0},
        {"addme CA set keeps a, carries", ppu_op_addme, 0, CA, 0, CA},
        {"addme 5", ppu_op_addme, 5, 0, 4, CA},
        {"subfze 0 with CA", ppu_op_subfze, 0, CA, 0, CA},
        {"subfze 1 with CA", ppu_op_subfze, 1, CA, ~0ull, 0},
        {"subfme 0 without CA", ppu_op_subfme, 0, 0, ~0ull - 1, CA},
        {"subfme ~0 without CA", ppu_op_subfme, ~0ull, 0, ~0ull, 0},
        {"neg", ppu_op_neg, 5, CA, static_cast<uint64_t>(-5), CA},
        {"neg 0", ppu_op_neg, 0, 0, 0, 0},
        {"nego of INT64_MIN", ppu_op_nego, 0x8000000000000000ull, 0, 0x8000000000000000ull, SO | OV},
        {"nego of INT32_MIN is fine", ppu_op_nego, 0xFFFFFFFF80000000ull, OV, 0x80000000ull, 0},
        {"addzeo overflow", ppu_op_addzeo, 0x7FFFFFFFFFFFFFFFull, CA, 0x8000000000000000ull, SO | OV},
    };
    for (const Sum2Case &c : cases) {
        PpuContext ctx = fresh();
        ctx.gpr[4] = c.a;
        ctx.xer = c.xer_in;
        c.op(&ctx, 3, 4);
        EXPECT_EQ(ctx.gpr[3], c.result) << c.name;
        EXPECT_EQ(ctx.xer, c.xer_out) << c.name;
    }
}

// One context runs through the whole test, so several steps use what the previous one left: ori
// reads the r3 written by addis, and the xoris and xori steps keep reworking r5. Inserting or
// reordering steps changes the expected values further down.
TEST(PpuOpsInt, ImmediatesAndCarryOfSubfic) {
    PpuContext ctx = fresh();
    // A nonzero r0 separates "rA = 0 means the value 0" from reading the register. If addi used
    // r0, the result would be 0x1233 instead of ~0.
    ctx.gpr[0] = 0x1234;
    ppu_op_addi(&ctx, 3, 0, -1);  // rA = 0 means the value 0
    EXPECT_EQ(ctx.gpr[3], ~0ull);
    ppu_op_addis(&ctx, 3, 0, static_cast<int16_t>(0x8021));  // lis r3,0x8021
    EXPECT_EQ(ctx.gpr[3], 0xFFFFFFFF80210000ull);
    ppu_op_addis(&ctx, 3, 0, 0x8021);  // the raw field gives the same
    EXPECT_EQ(ctx.gpr[3], 0xFFFFFFFF80210000ull);
    // Logical immediates are zero-extended, so 0x8000 sets just bit 15 of the low word. Sign
    // extension would have turned the middle of the register into ones.
    ppu_op_ori(&ctx, 4, 3, 0x8000);
    EXPECT_EQ(ctx.gpr[4], 0xFFFFFFFF80218000ull);
    ctx.gpr[5] = 0;
    ppu_op_oris(&ctx, 5, 5, 0x8000);
    EXPECT_EQ(ctx.gpr[5], 0x80000000ull);
    // The immediate is shifted left by 16 without sign extension: 0x80000000 XOR 0xFFFF0000 gives
    // 0x7FFF0000, and the upper word stays zero.
    ppu_op_xoris(&ctx, 5, 5, 0xFFFF);
    EXPECT_EQ(ctx.gpr[5], 0x7FFF0000ull);
    ppu_op_xori(&ctx, 5, 5, 0xFFFF);
    EXPECT_EQ(ctx.gpr[5], 0x7FFFFFFFull);
    ctx.gpr[6] = 0xFFFFFFFFFFFF8000ull;
    // A signed product, -32768 times -2, gives 65536. Treating either operand as unsigned in a
    // narrower width would not reach 0x10000 with a clear upper word.
    ppu_op_mulli(&ctx, 7, 6, -2);
    EXPECT_EQ(ctx.gpr[7], 0x10000ull);

    // subfic computes imm - r9 with imm sign-extended to 64 bits, and CA is set when r9 <= imm as
    // unsigned values. For imm = 16, r9 = 16 gives 0 with CA and r9 = 17 gives ~0 without it. With
    // imm = -1 the limit is ~0, so no r9 can borrow.
    struct {
        uint64_t r9;
        int32_t imm;
        uint64_t result;
        bool ca;
    } subfic[] = {
        {16, 16, 0, true},      // subfic r0,r9,16 with r9 = 16
        {17, 16, ~0ull, false}, // with r9 = 17
        {64, 64, 0, true},      // subfic r0,r9,64: CA while r9 < 65
        {65, 64, ~0ull, false},
        {0, -1, ~0ull, true},   // -1 is the largest unsigned value
        {~0ull, -1, 0, true},
        {~0ull, 0, 1, false},
    };
    for (auto &c : subfic) {
        ctx.gpr[9] = c.r9;
        // CA starts as the opposite of the expected value, so an operation that never writes it
        // fails in both directions. The result goes to r0, which as a destination is an ordinary
        // register.
        ctx.xer = c.ca ? 0 : CA;
        ppu_op_subfic(&ctx, 0, 9, c.imm);
        EXPECT_EQ(ctx.gpr[0], c.result) << c.r9;
        EXPECT_EQ((ctx.xer & CA) != 0, c.ca) << c.r9;
    }

    ctx.gpr[4] = ~0ull;
    ctx.xer = SO;
    // ~0 + 1 wraps to 0 and carries. The record form then sets EQ from the 64-bit result and
    // copies SO, which the carry update must not have disturbed.
    ppu_op_addic_rc(&ctx, 3, 4, 1);
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_EQ(ctx.xer, SO | CA);
    EXPECT_EQ(ppu_cr_field(&ctx, 0), EQ | CRSO);
    // The immediate -1 is added as ~0, so ~0 + ~0 still carries out and CA stays set. CR0 is not
    // checked again because this form does not record.
    ppu_op_addic(&ctx, 3, 4, -1);
    EXPECT_EQ(ctx.gpr[3], ~0ull - 1);
    EXPECT_EQ(ctx.xer, SO | CA);
}

// ---- record forms ---------------------------------------------------------------------------------

TEST(PpuOpsInt, RecordFormsUseTheWholeResultAndCopySo) {
    struct {
        uint64_t value;
        uint32_t xer;
        uint32_t cr0;
    } cases[] = {
        {0x0000000080000000ull, 0, GT},  // a word result with bit 31 set is positive
        {0xFFFFFFFF00000000ull, 0, LT},
        {0, 0, EQ},
        {0, SO, EQ | CRSO},
        {1, SO | OV | CA, GT | CRSO},
        {1, OV | CA, GT},
    };
    for (auto &c : cases) {
        PpuContext ctx = fresh();
        // The low 28 bits hold a recognisable pattern, so the comparison also proves that a record
        // form replaces CR0 alone and leaves the other seven fields as they were.
        ctx.cr = 0x0ABCDEF1u;
        ctx.gpr[4] = c.value;
        ctx.xer = c.xer;
        // OR of a register with itself passes the value through unchanged, so the expected CR0
        // depends only on the table's value and XER.
        ppu_op_or_rc(&ctx, 3, 4, 4);
        EXPECT_EQ(ctx.cr, (c.cr0 << 28) | 0x0ABCDEF1u) << std::hex << c.value;
    }

    PpuContext ctx = fresh();
    ctx.gpr[4] = 0xFFFFFFFFFFFFFFFFull;
    ppu_op_rlwinm_rc(&ctx, 3, 4, 0, 0, 31);  // zero-extended word result: never LT
    EXPECT_EQ(ctx.gpr[3], 0xFFFFFFFFull);
    EXPECT_EQ(ppu_cr_field(&ctx, 0), GT);
    // AND with an unsigned immediate clears everything above the 16-bit field, so even 0x8000 is a
    // positive doubleword and records GT.
    ppu_op_andi_rc(&ctx, 3, 4, 0x8000);
    EXPECT_EQ(ctx.gpr[3], 0x8000u);
    EXPECT_EQ(ppu_cr_field(&ctx, 0), GT);
    ppu_op_andis_rc(&ctx, 3, 4, 0x8000);
    EXPECT_EQ(ctx.gpr[3], 0x80000000u);
    EXPECT_EQ(ppu_cr_field(&ctx, 0), GT);
    // Reads the 0x80000000 that andis. left in r3. Sign extension makes the doubleword negative,
    // so the bit pattern that recorded GT a step earlier now records LT.
    ppu_op_extsw_rc(&ctx, 3, 3);
    EXPECT_EQ(ctx.gpr[3], 0xFFFFFFFF80000000ull);
    EXPECT_EQ(ppu_cr_field(&ctx, 0), LT);

    // The o form updates SO first; CR0 takes the new SO.
    ctx = fresh();
    ctx.gpr[4] = 0x7FFFFFFFFFFFFFFFull;
    ctx.gpr[5] = 1;
    // The largest positive value plus 1 gives 0x8000000000000000. CR0 reflects this wrapped
    // result, so the field is LT together with the SO the same instruction has just raised.
    ppu_op_addo_rc(&ctx, 3, 4, 5);
    EXPECT_EQ(ppu_cr_field(&ctx, 0), LT | CRSO);
    // 1 + 1 = 2 records GT. A form without the o suffix neither raises nor clears the overflow
    // bits, so the SO of the previous step still reaches CR0.
    ppu_op_add_rc(&ctx, 3, 5, 5);  // SO stays sticky
    EXPECT_EQ(ppu_cr_field(&ctx, 0), GT | CRSO);
}

// ---- multiply / divide ------------------------------------------------------------------------------

TEST(PpuOpsInt, MultiplyForms) {
    // The word forms take the low words as signed or unsigned values and mullw keeps the full
    // 64-bit product: 0xFFFFFFFF times 0x7FFFFFFF is -0x7FFFFFFF, stored as 0xFFFFFFFF80000001.
    // mullwo overflows when the product does not fit a signed word, as with INT32_MIN times -1 =
    // 2^31. mulhw returns the high word with a zero upper half, so that negative product gives
    // 0xFFFFFFFF.
    struct {
        const char *name;
        Op3 op;
        uint64_t a, b, result;
        uint32_t xer_out;
    } cases[] = {
        {"mullw full product", ppu_op_mullw, 0x10000, 0x10000, 0x100000000ull, 0},
        {"mullw signed low words", ppu_op_mullw, 0xAAAAAAAAFFFFFFFFull, 2, static_cast<uint64_t>(-2), 0},
        {"mullwo overflow", ppu_op_mullwo, 0x10000, 0x10000, 0x100000000ull, SO | OV},
        {"mullwo fits", ppu_op_mullwo, 0xFFFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF80000001ull, 0},
        {"mullwo INT32_MIN*-1", ppu_op_mullwo, 0x80000000, 0xFFFFFFFF, 0x80000000ull, SO | OV},
        {"mulhw", ppu_op_mulhw, 0xFFFFFFFF, 0x7FFFFFFF, 0xFFFFFFFFull, 0},
        {"mulhw positive", ppu_op_mulhw, 0x40000000, 0x10, 4, 0},
        {"mulhwu", ppu_op_mulhwu, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFEull, 0},
        {"mulld wraps", ppu_op_mulld, 0x100000000ull, 0x100000000ull, 0, 0},
        {"mulldo overflow", ppu_op_mulldo, 0x100000000ull, 0x100000000ull, 0, SO | OV},
        {"mulldo fits", ppu_op_mulldo, static_cast<uint64_t>(-3), 5, static_cast<uint64_t>(-15), 0},
        {"mulldo INT64_MIN*-1", ppu_op_mulldo, 0x8000000000000000ull, ~0ull, 0x8000000000000000ull, SO | OV},
        {"mulhd", ppu_op_mulhd, static_cast<uint64_t>(-1), 5, ~0ull, 0},
        {"mulhd big", ppu_op_mulhd, 0x4000000000000000ull, 8, 2, 0},
        {"mulhdu", ppu_op_mulhdu, ~0ull, ~0ull, ~0ull - 1, 0},
    };
    for (auto &c : cases) {
        PpuContext ctx = fresh();
        ctx.gpr[4] = c.a;
        ctx.gpr[5] = c.b;
        c.op(&ctx, 3, 4, 5);
        EXPECT_EQ(ctx.gpr[3], c.result) << c.name;
        EXPECT_EQ(ctx.xer, c.xer_out) << c.name;
    }
}

TEST(PpuOpsInt, DivideEdgeCases) {
    // Division by zero and the minimum divided by -1 have no representable quotient; these tests
    // fix the result at 0 with SO and OV raised. In C++ both are undefined and trap on x86, so
    // they have to be caught before the host divides. Word quotients are zero-extended: -7 / 2
    // truncates to -3 and is stored as 0xFFFFFFFD.
    struct {
        const char *name;
        Op3 op;
        uint64_t a, b, result;
        bool ov;
    } cases[] = {
        {"divw INT_MIN/-1", ppu_op_divwo, 0x80000000, 0xFFFFFFFF, 0, true},
        {"divw by 0", ppu_op_divwo, 12345, 0, 0, true},
        {"divw by a zero low word", ppu_op_divwo, 12345, 0x100000000ull, 0, true},
        {"divw truncates toward zero", ppu_op_divwo, static_cast<uint64_t>(-7), 2, 0xFFFFFFFDull, false},
        {"divw uses only low words", ppu_op_divwo, 0x1234567800000064ull, 0xFFFFFFFF0000000Aull, 10, false},
        {"divwu by 0", ppu_op_divwuo, 5, 0, 0, true},
        {"divwu", ppu_op_divwuo, 0xFFFFFFFF, 2, 0x7FFFFFFF, false},
        {"divd INT64_MIN/-1", ppu_op_divdo, 0x8000000000000000ull, ~0ull, 0, true},
        {"divd by 0", ppu_op_divdo, 5, 0, 0, true},
        {"divd", ppu_op_divdo, static_cast<uint64_t>(-9), 2, static_cast<uint64_t>(-4), false},
        {"divdu by 0", ppu_op_divduo, 5, 0, 0, true},
        {"divdu", ppu_op_divduo, ~0ull, 2, 0x7FFFFFFFFFFFFFFFull, false},
    };
    for (auto &c : cases) {
        PpuContext ctx = fresh();
        // The destination starts with a value no row expects, so a divide that skips writing its
        // result in the zero-divisor or overflow case is noticed.
        ctx.gpr[3] = 0xDEAD;
        ctx.gpr[4] = c.a;
        ctx.gpr[5] = c.b;
        c.op(&ctx, 3, 4, 5);
        EXPECT_EQ(ctx.gpr[3], c.result) << c.name;
        EXPECT_EQ(ctx.xer, c.ov ? SO | OV : 0u) << c.name;
    }
    // The plain forms give the same results and leave XER alone; record forms see a zero-extended word.
    PpuContext ctx = fresh();
    ctx.gpr[4] = 0x80000000;
    ctx.gpr[5] = ~0ull;
    ppu_op_divw(&ctx, 3, 4, 5);
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_EQ(ctx.xer, 0u);
    // -8 / 2 is -4 in both widths, but the word form stores 0xFFFFFFFC, which is positive as a
    // doubleword and records GT. The doubleword form on the same registers records LT.
    ctx.gpr[4] = static_cast<uint64_t>(-8);
    ctx.gpr[5] = 2;
    ppu_op_divw_rc(&ctx, 3, 4, 5);
    EXPECT_EQ(ctx.gpr[3], 0xFFFFFFFCull);
    EXPECT_EQ(ppu_cr_field(&ctx, 0), GT);
    ppu_op_divd_rc(&ctx, 3, 4, 5);
    EXPECT_EQ(ppu_cr_field(&ctx, 0), LT);
}

// ---- logical, extend, count ------------------------------------------------------------------------

TEST(PpuOpsInt, LogicalExtendAndCount) {
    // The two patterns differ between their upper and lower halves, so an operation that handles
    // only 32 bits cannot match. The expected values are built from s and b in operand order,
    // which matters for andc and orc: only the second operand is inverted.
    const uint64_t s = 0xF0F0FFFF0000AAAAull, b = 0xFF00FF00FF00FF00ull;
    struct {
        const char *name;
        Op3 op;
        uint64_t result;
    } cases[] = {
        {"and", ppu_op_and, s & b},   {"andc", ppu_op_andc, s & ~b}, {"or", ppu_op_or, s | b},
        {"orc", ppu_op_orc, s | ~b},  {"xor", ppu_op_xor, s ^ b},    {"nand", ppu_op_nand, ~(s & b)},
        {"nor", ppu_op_nor, ~(s | b)}, {"eqv", ppu_op_eqv, ~(s ^ b)},
    };
    for (auto &c : cases) {
        PpuContext ctx = fresh();
        ctx.gpr[4] = s;
        ctx.gpr[5] = b;
        c.op(&ctx, 3, 4, 5);
        EXPECT_EQ(ctx.gpr[3], c.result) << c.name;
    }
    // Several inputs carry rubbish above the field being tested: extsb must ignore everything over
    // bit 7 of the low byte, and cntlzw must report 32 for a zero low word even though the upper
    // word is all ones. A zero input is a case of its own for both counts, giving 32 and 64.
    struct {
        const char *name;
        Op2 op;
        uint64_t in, out;
    } unary[] = {
        {"extsb", ppu_op_extsb, 0x1234567890ABCD80ull, 0xFFFFFFFFFFFFFF80ull},
        {"extsb positive", ppu_op_extsb, 0xFF7Full, 0x7F},
        {"extsh", ppu_op_extsh, 0x8000, 0xFFFFFFFFFFFF8000ull},
        {"extsw", ppu_op_extsw, 0x00000000FFFFFFFFull, ~0ull},
        {"extsw positive", ppu_op_extsw, 0xFFFFFFFF7FFFFFFFull, 0x7FFFFFFF},
        {"cntlzw 0", ppu_op_cntlzw, 0xFFFFFFFF00000000ull, 32},
        {"cntlzw top bit", ppu_op_cntlzw, 0x80000000, 0},
        {"cntlzw 1", ppu_op_cntlzw, 1, 31},
        {"cntlzd 0", ppu_op_cntlzd, 0, 64},
        {"cntlzd", ppu_op_cntlzd, 0x00000000FFFFFFFFull, 32},
    };
    for (auto &c : unary) {
        PpuContext ctx = fresh();
        ctx.gpr[4] = c.in;
        c.op(&ctx, 3, 4);
        EXPECT_EQ(ctx.gpr[3], c.out) << c.name;
    }
}

// ---- rotates ----------------------------------------------------------------------------------------

TEST(PpuOpsInt, WordRotates) {
    // mb and me number the bits of the word from 0 at the most significant end. slwi 4 rotates
    // 0x12345678 to 0x23456781, and mask 0..27 clears the last digit. srwi 4 is a rotate by 28 to
    // 0x81234567 with mask 4..31, which clears the first digit. The upper half of the source never
    // takes part.
    struct {
        const char *name;
        uint64_t s;
        uint32_t sh, mb, me;
        uint64_t result;
    } cases[] = {
        {"slwi 4", 0xFFFFFFFF12345678ull, 4, 0, 27, 0x23456780},
        {"srwi 4", 0xFFFFFFFF12345678ull, 28, 4, 31, 0x01234567},
        {"rotlwi 8 whole mask", 0x0000000012345678ull, 8, 0, 31, 0x34567812},
        {"clrlwi 16", 0xFFFFFFFFFFFFFFFFull, 0, 16, 31, 0xFFFF},
        {"extract one bit", 0x80000000, 1, 31, 31, 1},
        // MB > ME: the mask wraps and the upper word holds the rotated word.
        {"wrap mask", 0x0000000012345678ull, 0, 28, 3, 0x1234567810000008ull},
        {"wrap mask rotated", 0x00000000000000F1ull, 4, 31, 0, 0x00000F1000000000ull},
    };
    for (auto &c : cases) {
        PpuContext ctx = fresh();
        ctx.gpr[4] = c.s;
        ppu_op_rlwinm(&ctx, 3, 4, c.sh, c.mb, c.me);
        EXPECT_EQ(ctx.gpr[3], c.result) << c.name;
        ctx.gpr[5] = 0xFFFFFFE0u | c.sh;  // rlwnm uses rB AND 31
        ppu_op_rlwnm(&ctx, 6, 4, 5, c.mb, c.me);
        EXPECT_EQ(ctx.gpr[6], c.result) << c.name;
    }

    // rlwimi inserts under the mask and keeps the rest of rA, upper word included (MB <= ME).
    PpuContext ctx = fresh();
    // 0xAB rotated by 8 is 0xAB00, and mask 16..23 is 0xFF00, so only that byte of the old r3 is
    // replaced. The destination is also an input here, so it has to be loaded before each insert.
    ctx.gpr[3] = 0xAAAAAAAA11111111ull;
    ctx.gpr[4] = 0x00000000000000ABull;
    ppu_op_rlwimi(&ctx, 3, 4, 8, 16, 23);  // insert the byte at bits 16..23
    EXPECT_EQ(ctx.gpr[3], 0xAAAAAAAA1111AB11ull);
    // With a wrapping mask the upper word takes the rotated word.
    ctx.gpr[3] = 0xAAAAAAAA11111111ull;
    ctx.gpr[4] = 0x12345678;
    // Mask 24..7 wraps to 0xFF0000FF in the low word: 0x12 and 0x78 come from the source, and the
    // 0x1111 between them is kept.
    ppu_op_rlwimi(&ctx, 3, 4, 0, 24, 7);
    EXPECT_EQ(ctx.gpr[3], 0x1234567812111178ull);
}

TEST(PpuOpsInt, DoublewordRotates) {
    // Each digit of the constant is different, so a rotate by the wrong multiple of four shows up
    // directly in the expected values.
    const uint64_t s = 0x0123456789ABCDEFull;
    PpuContext ctx = fresh();
    ctx.gpr[4] = s;
    ppu_op_rldicl(&ctx, 3, 4, 0, 32);  // clrldi 32
    EXPECT_EQ(ctx.gpr[3], 0x89ABCDEFull);
    ppu_op_rldicl(&ctx, 3, 4, 60, 4);  // srdi 4
    EXPECT_EQ(ctx.gpr[3], s >> 4);
    ppu_op_rldicl(&ctx, 3, 4, 8, 0);  // rotldi 8
    EXPECT_EQ(ctx.gpr[3], 0x23456789ABCDEF01ull);
    ppu_op_rldicr(&ctx, 3, 4, 4, 59);  // sldi 4
    EXPECT_EQ(ctx.gpr[3], s << 4);
    ppu_op_rldicr(&ctx, 3, 4, 0, 7);  // keep the top byte
    EXPECT_EQ(ctx.gpr[3], 0x0100000000000000ull);
    // rldic ends its mask at 63 - sh, here 55. Rotating by 8 gives 0x23456789ABCDEF01, and bits
    // 48..55 of that hold 0xEF.
    ppu_op_rldic(&ctx, 3, 4, 8, 48);  // clrlsldi: mask bits 48..55
    EXPECT_EQ(ctx.gpr[3], 0x000000000000EF00ull);
    ppu_op_rldic(&ctx, 3, 4, 0, 0);
    EXPECT_EQ(ctx.gpr[3], s);
    // rldimi merges into the old destination, so r3 is preset: the ones in the lower half show
    // which bits the mask 0..31 left alone.
    ctx.gpr[3] = ~0ull;
    ppu_op_rldimi(&ctx, 3, 4, 32, 0);  // insrdi: the low word into the upper half
    EXPECT_EQ(ctx.gpr[3], 0x89ABCDEFFFFFFFFFull);
    ctx.gpr[3] = 0;
    ppu_op_rldimi(&ctx, 3, 4, 0, 60);  // mask 60..63
    EXPECT_EQ(ctx.gpr[3], 0xFull);
    ctx.gpr[5] = 0xFFFFFFFFFFFFFF08ull;  // rotate count rB AND 63 = 8
    // The rotated value is 0x23456789ABCDEF01. Keeping bits 56..63 leaves 0x01, and the rldcr
    // after it keeps bits 0..7 of the same value, 0x23.
    ppu_op_rldcl(&ctx, 3, 4, 5, 56);
    EXPECT_EQ(ctx.gpr[3], 0x01ull);
    ppu_op_rldcr(&ctx, 3, 4, 5, 7);
    EXPECT_EQ(ctx.gpr[3], 0x2300000000000000ull);
    ctx.gpr[4] = 0x8000000000000000ull;
    ppu_op_rldicl_rc(&ctx, 3, 4, 0, 0);
    EXPECT_EQ(ppu_cr_field(&ctx, 0), LT);
}

// The rotate-and-mask forms against a bit-by-bit reading of the architecture's definitions, over
// every mask boundary pair (wrapping ones included) and every shift.
uint64_t ref_bit(uint64_t x, uint32_t i) {  // bit i, 0 = most significant
    return (x >> (63 - i)) & 1;
}
// Result bit i is taken from bit i + n of the source, modulo 64. Copying one bit at a time avoids
// the shift by 64 that the usual two-shift rotate would need at n = 0, which is undefined in C++.
uint64_t ref_rotl64(uint64_t x, uint32_t n) {
    uint64_t r = 0;
    for (uint32_t i = 0; i < 64; ++i) r |= ref_bit(x, (i + n) % 64) << (63 - i);
    return r;
}
// When mb is greater than me the mask consists of two runs, one at each end. Word masks are passed
// in with 32 added: word mask 28..3 becomes 60..35, which sets bits 60..63 and 0..35. That is the
// whole upper word plus 0xF000000F in the lower, the reason a wrapping word mask lets the upper
// half through.
uint64_t ref_mask(uint32_t mb, uint32_t me) {
    uint64_t m = 0;
    for (uint32_t i = 0; i < 64; ++i) {
        bool in = mb <= me ? (i >= mb && i <= me) : (i >= mb || i <= me);
        if (in) m |= 1ull << (63 - i);
    }
    return m;
}

TEST(PpuOpsInt, RotatesMatchABitByBitReference) {
    const uint64_t values[] = {0x0123456789ABCDEFull, 0xFEDCBA9876543210ull, 0x8000000000000001ull};
    for (uint64_t v : values) {
        // The word forms behave as a 64-bit rotate of the low word placed in both halves, so the
        // reference needs only one rotate function for both families.
        uint64_t dup = (v & 0xFFFFFFFFu) | (v << 32);
        for (uint32_t mb = 0; mb < 32; ++mb) {
            for (uint32_t me = 0; me < 32; ++me) {
                // The step of 3 samples eleven shifts from 0 to 30 for each of the 1024 mask
                // pairs, which keeps the bit-by-bit reference affordable. The doubleword loop
                // below goes through all 64 shifts.
                for (uint32_t sh = 0; sh < 32; sh += 3) {
                    PpuContext ctx = fresh();
                    ctx.gpr[4] = v;
                    // The insert forms read r3, so it holds the known old value ~v that the
                    // expectation uses for the bits outside the mask. rlwinm writes to r5 so that
                    // it does not disturb it.
                    ctx.gpr[3] = ~v;
                    ppu_op_rlwinm(&ctx, 5, 4, sh, mb, me);
                    uint64_t m = ref_mask(mb + 32, me + 32);
                    ASSERT_EQ(ctx.gpr[5], ref_rotl64(dup, sh) & m) << mb << " " << me << " " << sh;
                    ppu_op_rlwimi(&ctx, 3, 4, sh, mb, me);
                    ASSERT_EQ(ctx.gpr[3], (ref_rotl64(dup, sh) & m) | (~v & ~m)) << mb << " " << me << " " << sh;
                }
            }
        }
        for (uint32_t mb = 0; mb < 64; ++mb) {
            for (uint32_t sh = 0; sh < 64; ++sh) {
                PpuContext ctx = fresh();
                ctx.gpr[4] = v;
                ctx.gpr[3] = ~v;
                ctx.gpr[6] = 0xFFFFFF00u | sh | 0x40u;  // rldcl/rldcr use rB AND 63
                uint64_t rot = ref_rotl64(v, sh);
                ppu_op_rldicl(&ctx, 5, 4, sh, mb);
                ASSERT_EQ(ctx.gpr[5], rot & ref_mask(mb, 63)) << mb << " " << sh;
                ppu_op_rldcl(&ctx, 5, 4, 6, mb);
                ASSERT_EQ(ctx.gpr[5], rot & ref_mask(mb, 63)) << mb << " " << sh;
                ppu_op_rldicr(&ctx, 5, 4, sh, mb);  // mb plays ME here
                ASSERT_EQ(ctx.gpr[5], rot & ref_mask(0, mb)) << mb << " " << sh;
                ppu_op_rldcr(&ctx, 5, 4, 6, mb);
                ASSERT_EQ(ctx.gpr[5], rot & ref_mask(0, mb)) << mb << " " << sh;
                ppu_op_rldic(&ctx, 5, 4, sh, mb);
                // The mask ends at 63 - sh and wraps when mb lies beyond that: with sh = 20 and mb
                // = 50 it covers 50..63 and 0..43.
                ASSERT_EQ(ctx.gpr[5], rot & ref_mask(mb, 63 - sh)) << mb << " " << sh;
                // r3 still holds ~v because the five operations before it all write r5.
                // Redirecting one of them to r3 would invalidate the expected merge.
                ppu_op_rldimi(&ctx, 3, 4, sh, mb);
                uint64_t m = ref_mask(mb, 63 - sh);
                ASSERT_EQ(ctx.gpr[3], (rot & m) | (~v & ~m)) << mb << " " << sh;
            }
        }
    }
}

// ---- shifts with carry ------------------------------------------------------------------------------

TEST(PpuOpsInt, ShiftsAndCarry) {
    // The right algebraic shifts set CA when the source is negative and at least one 1 bit is
    // shifted out, and clear it otherwise. Word shifts take six bits of the count and doubleword
    // shifts seven: 0x44 means 4 for sraw, 0x84 means 4 for srad, and 0x40 means 0 for slw. Counts
    // from the width upwards leave the sign for algebraic shifts and 0 for logical ones.
    struct {
        const char *name;
        Op3 op;
        uint64_t s, b;
        uint64_t result;
        bool ca;
    } cases[] = {
        {"sraw 0x80000000 by 63", ppu_op_sraw, 0x80000000, 63, ~0ull, true},
        {"sraw 1 by 40", ppu_op_sraw, 1, 40, 0, false},
        {"sraw by 0 clears CA", ppu_op_sraw, 0xFFFFFFFF, 0, ~0ull, false},
        {"sraw count uses rB AND 0x3F", ppu_op_sraw, 0xFFFFFFF0, 0x44, 0xFFFFFFFFFFFFFFFFull, false},
        {"sraw loses ones", ppu_op_sraw, 0xFFFFFFF1, 4, ~0ull, true},
        {"sraw positive never carries", ppu_op_sraw, 0x7FFFFFFF, 40, 0, false},
        {"sraw ignores the upper word", ppu_op_sraw, 0xFFFFFFFF00000010ull, 4, 1, false},
        {"srad by 127", ppu_op_srad, 0x8000000000000000ull, 127, ~0ull, true},
        {"srad by 64 positive", ppu_op_srad, 0x7FFFFFFFFFFFFFFFull, 64, 0, false},
        {"srad count uses rB AND 0x7F", ppu_op_srad, 0xFFFFFFFFFFFFFFF0ull, 0x84, ~0ull, false},
        {"srad loses a one", ppu_op_srad, 0xFFFFFFFFFFFFFFF1ull, 4, ~0ull, true},
        {"slw 32 gives 0", ppu_op_slw, 0xFFFFFFFF, 32, 0, false},
        {"slw 0x40 is count 0", ppu_op_slw, 0xAAAAAAAA12345678ull, 0x40, 0x12345678, false},
        {"slw 31", ppu_op_slw, 0xFFFFFFFF, 31, 0x80000000, false},
        {"srw 63 gives 0", ppu_op_srw, 0xFFFFFFFF, 63, 0, false},
        {"srw", ppu_op_srw, 0xFFFFFFFF80000000ull, 31, 1, false},
        {"sld 64 gives 0", ppu_op_sld, ~0ull, 64, 0, false},
        {"sld 0x80 is count 0", ppu_op_sld, 5, 0x80, 5, false},
        {"sld 63", ppu_op_sld, 1, 63, 0x8000000000000000ull, false},
        {"srd 127 gives 0", ppu_op_srd, ~0ull, 127, 0, false},
        {"srd 1", ppu_op_srd, ~0ull, 1, 0x7FFFFFFFFFFFFFFFull, false},
    };
    for (auto &c : cases) {
        PpuContext ctx = fresh();
        ctx.gpr[4] = c.s;
        ctx.gpr[5] = c.b;
        ctx.xer = SO | (c.ca ? 0 : CA);  // the other XER bits stay
        c.op(&ctx, 3, 4, 5);
        EXPECT_EQ(ctx.gpr[3], c.result) << c.name;
        // The logical shifts leave XER untouched. Their rows have ca false, so CA was preset and
        // must still be set afterwards, whereas an algebraic shift with ca false must have cleared
        // it.
        bool shifts_only = c.op == ppu_op_slw || c.op == ppu_op_srw || c.op == ppu_op_sld || c.op == ppu_op_srd;
        EXPECT_EQ(ctx.xer, SO | (shifts_only ? (c.ca ? 0 : CA) : (c.ca ? CA : 0))) << c.name;
    }

    // word selects srawi over sradi. The pairs differ only in the bits that fall out: 0x80000000
    // by 31 loses zeros and leaves CA clear, while 0x80000001 by 31 loses a 1 and sets it, both
    // with the result ~0.
    struct {
        bool word;
        uint64_t s;
        uint32_t sh;
        uint64_t result;
        bool ca;
    } imm[] = {
        {true, 0xFFFFFFFF, 0, ~0ull, false},  // srawi by 0 clears CA
        {true, 0x00000000FFFFFFFEull, 1, ~0ull, false},
        {true, 0x00000000FFFFFFFFull, 1, ~0ull, true},
        {true, 0x80000000, 31, ~0ull, false},  // the bits shifted out are all zero
        {true, 0x80000001, 31, ~0ull, true},
        {true, 0x40000000, 30, 1, false},
        {false, 0xFFFFFFFFFFFFFFFEull, 1, ~0ull, false},
        {false, 0xFFFFFFFFFFFFFFFFull, 63, ~0ull, true},
        {false, 0xFFFFFFFF00000000ull, 32, ~0ull, false},
        {false, 0x8000000000000000ull, 0, 0x8000000000000000ull, false},
    };
    for (auto &c : imm) {
        PpuContext ctx = fresh();
        ctx.gpr[4] = c.s;
        // CA starts opposite to the expected value, so a shift by 0 has to clear it explicitly and
        // cannot pass by doing nothing.
        ctx.xer = c.ca ? 0 : CA;
        if (c.word)
            ppu_op_srawi(&ctx, 3, 4, c.sh);
        else
            ppu_op_sradi(&ctx, 3, 4, c.sh);
        EXPECT_EQ(ctx.gpr[3], c.result) << c.word << " " << std::hex << c.s << " " << c.sh;
        EXPECT_EQ((ctx.xer & CA) != 0, c.ca) << c.word << " " << std::hex << c.s << " " << c.sh;
    }
}

TEST(PpuOpsInt, SrawHelperKeepsOtherXerBits) {
    // The shift rounds toward minus infinity, unlike the divides: -17 by 4 is -2 with CA, because
    // a 1 was lost, while -16 by 4 is exactly -1 without it. From a count of 32 on, only the sign
    // is left, so -2 by 32 gives -1 and still sets CA.
    struct {
        int32_t value;
        uint32_t count;
        int64_t result;
        bool ca;
    } cases[] = {
        {static_cast<int32_t>(0x80000000u), 63, -1, true},
        {1, 40, 0, false},
        {-1, 0, -1, false},
        {-16, 4, -1, false},
        {-17, 4, -2, true},
        {-2, 32, -1, true},
        {100, 3, 12, false},
    };
    for (auto &c : cases) {
        // The low 0x5 sits in the part of XER that lswx reads its byte count from. It must
        // survive, as must SO and OV, since the helper may change only CA.
        uint32_t xer = SO | OV | (c.ca ? 0 : CA) | 0x5;
        EXPECT_EQ(ppu_sraw(&xer, c.value, c.count), c.result) << c.value << " " << c.count;
        EXPECT_EQ(xer, SO | OV | (c.ca ? CA : 0) | 0x5) << c.value << " " << c.count;
    }
}

// ---- compares and CR ----------------------------------------------------------------------------

TEST(PpuOpsInt, CompareWidthsAndFields) {
    PpuContext ctx = fresh();
    // Starts with a different value in each field, so a compare that writes the wrong field or
    // more than one changes a visible digit. Unsigned 3 < 4 turns the last digit from 1 into 8.
    ctx.cr = 0x12345671u;
    ctx.gpr[4] = 0xFFFFFFFF00000003ull;
    ppu_op_cmpli(&ctx, 7, 0, 4, 4);  // cmplwi cr7,r4,4: only the low word counts
    EXPECT_EQ(ctx.cr, 0x12345670u | LT);
    // The doubleword is negative because of its upper word, so CR0 becomes LT although the low
    // word is 3. CR7 keeps the result of the previous compare, giving 0x82345678 in all.
    ppu_op_cmpi(&ctx, 0, 1, 4, 0);  // cmpdi cr0,r4,0
    EXPECT_EQ(ctx.cr, 0x80000000u | (0x12345670u & 0x0FFFFFFFu) | LT);
    ppu_op_cmpi(&ctx, 1, 0, 4, 3);  // cmpwi: low word 3 == 3
    EXPECT_EQ(ppu_cr_field(&ctx, 1), EQ);
    ppu_op_cmpli(&ctx, 2, 1, 4, 0xFFFF);  // cmpldi: huge unsigned value
    EXPECT_EQ(ppu_cr_field(&ctx, 2), GT);

    // Each row separates the four compares. For 0x8000000000000000 and 0x7FFFFFFFFFFFFFFF the low
    // words are 0 and 0xFFFFFFFF, so cmpw sees 0 > -1, cmplw sees 0 as the smaller, cmpd sees
    // minimum against maximum, and cmpld sees the first as larger.
    struct {
        uint64_t a, b;
        uint32_t cmpw, cmpd, cmplw, cmpld;
    } cases[] = {
        {0x00000000FFFFFFFFull, 1, LT, GT, GT, GT},
        {0xFFFFFFFF00000001ull, 0x0000000000000001ull, EQ, LT, EQ, GT},
        {0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull, GT, LT, LT, GT},
        {5, 5, EQ, EQ, EQ, EQ},
    };
    for (auto &c : cases) {
        ctx = fresh();
        ctx.xer = SO;
        ctx.gpr[4] = c.a;
        ctx.gpr[5] = c.b;
        // The four compares write fields 3 to 6 of one context, so each must leave its neighbours'
        // results in place, and fields 0 and 7 must still be zero at the end.
        ppu_op_cmp(&ctx, 3, 0, 4, 5);
        ppu_op_cmp(&ctx, 4, 1, 4, 5);
        ppu_op_cmpl(&ctx, 5, 0, 4, 5);
        ppu_op_cmpl(&ctx, 6, 1, 4, 5);
        EXPECT_EQ(ppu_cr_field(&ctx, 3), c.cmpw | CRSO) << std::hex << c.a;
        EXPECT_EQ(ppu_cr_field(&ctx, 4), c.cmpd | CRSO) << std::hex << c.a;
        EXPECT_EQ(ppu_cr_field(&ctx, 5), c.cmplw | CRSO) << std::hex << c.a;
        EXPECT_EQ(ppu_cr_field(&ctx, 6), c.cmpld | CRSO) << std::hex << c.a;
        EXPECT_EQ(ppu_cr_field(&ctx, 0), 0u);
        EXPECT_EQ(ppu_cr_field(&ctx, 7), 0u);
    }
}

TEST(PpuOpsInt, CrLogicBitNumbering) {
    using CrOp = void (*)(PpuContext *, uint32_t, uint32_t, uint32_t);
    struct {
        const char *name;
        CrOp op;
        uint32_t table;  // result for (a,b) = (0,0), (0,1), (1,0), (1,1) in bits 0..3
    } ops[] = {
        {"crand", ppu_op_crand, 0x8},  {"cror", ppu_op_cror, 0xE},   {"crxor", ppu_op_crxor, 0x6},
        {"crnand", ppu_op_crnand, 0x7}, {"crnor", ppu_op_crnor, 0x1}, {"creqv", ppu_op_creqv, 0x9},
        {"crandc", ppu_op_crandc, 0x4}, {"crorc", ppu_op_crorc, 0xD},
    };
    // Bit 0 is CR0 LT (host bit 31), bit 6 is CR1 EQ, bit 31 is CR7 SO.
    for (auto &o : ops) {
        for (uint32_t ab = 0; ab < 4; ++ab) {
            PpuContext ctx = fresh();
            // Operand a is placed in CR bit 0 and b in CR bit 31, the two ends of the register, so
            // an index counted from the wrong end swaps them. ab is 2a + b, which is also the bit
            // of table that holds the answer: crandc has 0x4, true only for a = 1, b = 0.
            ctx.cr = ((ab & 2) ? 0x80000000u : 0) | ((ab & 1) ? 0x00000001u : 0);
            uint32_t before = ctx.cr;
            o.op(&ctx, 6, 0, 31);
            uint32_t expect_bit = (o.table >> ab) & 1;
            // CR bit 6 is host bit 31 - 6 = 25. The check after this one masks out that bit and
            // compares the rest, so both source bits must be unchanged.
            EXPECT_EQ((ctx.cr >> 25) & 1, expect_bit) << o.name << " " << ab;
            EXPECT_EQ(ctx.cr & ~0x02000000u, before) << o.name << " " << ab;
        }
    }
    PpuContext ctx = fresh();
    ctx.cr = 0x0000000Au;
    // Field 7 holds 0xA and is copied to field 2, which occupies host bits 23 to 20. The source
    // field keeps its value.
    ppu_op_mcrf(&ctx, 2, 7);
    EXPECT_EQ(ctx.cr, 0x00A0000Au);
    ctx.xer = SO | CA | 0x12;
    // The top four bits of XER move to the field as SO, OV, CA and 0, so SO and CA give binary
    // 1010. The instruction then clears them in XER and leaves the low bits, here 0x12.
    ppu_op_mcrxr(&ctx, 4);
    EXPECT_EQ(ppu_cr_field(&ctx, 4), 0xAu);
    EXPECT_EQ(ctx.xer, 0x12u);
}

TEST(PpuOpsInt, MtcrfMasksAndMfocrf) {
    // The most significant bit of the mask stands for CR0 and the least significant for CR7, so
    // 0x10 selects field 3 and changes the fourth digit. A mask of 0 changes nothing. The ones in
    // the upper word of r4 must not matter.
    struct {
        uint32_t crm;
        uint32_t result;
    } cases[] = {
        {0x80, 0x9BBBBBBBu}, {0x01, 0xBBBBBBB9u}, {0xFF, 0x99999999u},
        {0x00, 0xBBBBBBBBu}, {0x81, 0x9BBBBBB9u}, {0x10, 0xBBB9BBBBu},
    };
    for (auto &c : cases) {
        PpuContext ctx = fresh();
        ctx.cr = 0xBBBBBBBBu;
        ctx.gpr[4] = 0xFFFFFFFF99999999ull;
        ppu_op_mtcrf(&ctx, c.crm, 4);
        EXPECT_EQ(ctx.cr, c.result) << c.crm;
        ctx.cr = 0xBBBBBBBBu;
        // The one-field form is held to the same results as mtcrf even for masks that select
        // several fields, such as 0x81 or 0xFF.
        ppu_op_mtocrf(&ctx, c.crm, 4);
        EXPECT_EQ(ctx.cr, c.result) << c.crm;
    }
    PpuContext ctx = fresh();
    ctx.cr = 0x87654321u;
    ppu_op_mfcr(&ctx, 3);
    EXPECT_EQ(ctx.gpr[3], 0x87654321ull);
    // Mask 0x20 selects field 2, the digit 6. It stays in its own position and the other fields
    // read as zero.
    ppu_op_mfocrf(&ctx, 3, 0x20);
    EXPECT_EQ(ctx.gpr[3], 0x00600000ull);
}

// ---- branches ---------------------------------------------------------------------------------------

TEST(PpuOpsInt, BranchConditions) {
    // In bo, 0x10 ignores the CR bit, 0x08 is the value it must have, 0x04 leaves CTR alone and
    // 0x02 branches when CTR reaches zero instead of when it does not. CTR is decremented before
    // it is tested: 1 ends a bdnz loop, while 0 wraps to ~0 and continues. In "bdnzt false" CTR
    // still drops from 2 to 1 although the CR condition already fails.
    struct {
        const char *name;
        uint32_t bo, bi;
        uint32_t cr;
        uint64_t ctr;
        bool taken;
        uint64_t ctr_after;
    } cases[] = {
        {"always", 20, 0, 0, 7, true, 7},
        {"beq taken", 12, 2, 0x20000000u, 7, true, 7},
        {"beq not taken", 12, 2, 0x40000000u, 7, false, 7},
        {"bne cr7", 4, 30, 0x00000000u, 7, true, 7},
        {"bne cr7 not taken", 4, 30, 0x00000002u, 7, false, 7},
        {"bdnz continues", 16, 0, 0, 2, true, 1},
        {"bdnz ends", 16, 0, 0, 1, false, 0},
        {"bdnz from 0 wraps in 64 bits", 16, 0, 0, 0, true, ~0ull},
        {"bdnz 64-bit ctr", 16, 0, 0, 0x100000001ull, true, 0x100000000ull},
        {"bdz", 18, 0, 0, 1, true, 0},
        {"bdz not taken", 18, 0, 0, 2, false, 1},
        {"bdnzt true", 8, 0, 0x80000000u, 2, true, 1},
        {"bdnzt false", 8, 0, 0, 2, false, 1},
        {"bdzf", 2, 0, 0, 1, true, 0},
        {"hint bit ignored", 13, 2, 0x20000000u, 7, true, 7},
    };
    for (auto &c : cases) {
        PpuContext ctx = fresh();
        ctx.cr = c.cr;
        ctx.ctr = c.ctr;
        EXPECT_EQ(ppu_op_bc_test(&ctx, c.bo, c.bi), c.taken) << c.name;
        EXPECT_EQ(ctx.ctr, c.ctr_after) << c.name;
        // bcctr: same condition, CTR never changes or counts.
        ctx.ctr = c.ctr;
        // This reference covers only the CR half of the condition. In the row "bdnz ends" the bc
        // form is not taken because CTR runs out, yet bcctr with the same CR condition is. The
        // test passes bo with 0x04 added, which turns the decrement off, and restores CTR first
        // because the bc test has changed it.
        bool cond = (c.bo & 0x10) || (((c.cr >> (31 - c.bi)) & 1) == ((c.bo >> 3) & 1));
        EXPECT_EQ(ppu_op_bcctr_test(&ctx, c.bo | 0x04, c.bi), cond) << c.name;
        EXPECT_EQ(ctx.ctr, c.ctr) << c.name;
    }
}

TEST(PpuOpsInt, TrapConditions) {
    PpuContext ctx = fresh();
    // The TO bits select signed less 0x10, signed greater 0x08, equal 0x04 and unsigned greater
    // 0x01; 31 asks for all relations and 0 for none. An immediate of -1 equals r3 when compared
    // as a word, but as a doubleword it is ~0, so tdi sees r3 as unequal and, signed, as greater.
    ctx.gpr[3] = 0xFFFFFFFF;  // -1 as a word, large as a doubleword
    ctx.gpr[4] = 1;
    EXPECT_TRUE(ppu_op_tw_test(&ctx, 0x10, 3, 4));   // -1 < 1
    EXPECT_FALSE(ppu_op_td_test(&ctx, 0x10, 3, 4));  // 0xFFFFFFFF > 1
    EXPECT_TRUE(ppu_op_tw_test(&ctx, 0x01, 3, 4));   // unsigned greater
    EXPECT_TRUE(ppu_op_tw_test(&ctx, 31, 3, 3));     // trap
    EXPECT_FALSE(ppu_op_tw_test(&ctx, 0, 3, 3));
    EXPECT_TRUE(ppu_op_twi_test(&ctx, 0x04, 3, -1));
    EXPECT_FALSE(ppu_op_tdi_test(&ctx, 0x04, 3, -1));
    EXPECT_TRUE(ppu_op_tdi_test(&ctx, 0x08, 3, -1));
}

// ---- special-purpose registers -------------------------------------------------------------------

TEST(PpuOpsInt, SprMoves) {
    PpuContext ctx = fresh();
    ctx.gpr[4] = 0x123456789ABCDEF0ull;
    ppu_op_mtspr(&ctx, PPU_SPR_LR, 4);
    ppu_op_mtspr(&ctx, PPU_SPR_CTR, 4);
    EXPECT_EQ(ctx.lr, 0x123456789ABCDEF0ull);
    EXPECT_EQ(ctx.ctr, 0x123456789ABCDEF0ull);
    // Writing all ones shows which XER bits exist: the three flags and the seven-bit byte count
    // remain, so reading it back gives 0xE000007F.
    ctx.gpr[5] = 0xFFFFFFFFFFFFFFFFull;
    ppu_op_mtspr(&ctx, PPU_SPR_XER, 5);
    EXPECT_EQ(ctx.xer, SO | OV | CA | 0x7F);
    ppu_op_mtspr(&ctx, PPU_SPR_VRSAVE, 4);
    // VRSAVE is 32 bits wide, so the upper word of r4 is dropped on the way and reads back as
    // zero.
    ppu_op_mfspr(&ctx, 6, PPU_SPR_VRSAVE);
    EXPECT_EQ(ctx.gpr[6], 0x9ABCDEF0ull);
    ppu_op_mfspr(&ctx, 6, PPU_SPR_XER);
    EXPECT_EQ(ctx.gpr[6], 0xE000007Full);
    ppu_op_mfspr(&ctx, 6, PPU_SPR_LR);
    EXPECT_EQ(ctx.gpr[6], ctx.lr);
    ppu_op_mfspr(&ctx, 6, PPU_SPR_CTR);
    EXPECT_EQ(ctx.gpr[6], ctx.ctr);
    // 1023 stands for a register number the emulation does not model; such a read yields 0 and
    // must overwrite the LR or CTR value left in r6.
    ppu_op_mfspr(&ctx, 6, 1023);
    EXPECT_EQ(ctx.gpr[6], 0u);
    // VRSAVE belongs to the context.
    PpuContext other = fresh();
    ppu_op_mfspr(&other, 6, PPU_SPR_VRSAVE);
    EXPECT_EQ(other.gpr[6], 0u);
    // The time-base upper word is tiny this early in the process.
    ppu_op_mftb(&ctx, 7, PPU_SPR_TBU);
    // At 79.8 MHz the low word takes about 53 seconds to wrap, so an upper word of 0 holds as long
    // as the time base has been running for less than that.
    EXPECT_EQ(ctx.gpr[7], 0u);
}

// ---- loads and stores -------------------------------------------------------------------------------

TEST(PpuOpsInt, LoadWidthsAndExtension) {
    reserve();
    // The bytes place a negative word at offset 0, a negative halfword at 4 and a positive one at
    // 6, so the algebraic loads can be told apart from the zero-extending ones at the same
    // addresses.
    vm_poke32(DATA, 0xFFFFFFFFu);
    vm_poke32(DATA + 4, 0x80017FFFu);
    vm_poke64(DATA + 8, 0x0123456789ABCDEFull);
    PpuContext ctx = fresh();
    ctx.gpr[4] = DATA;
    ppu_op_lwz(&ctx, 3, 0, 4);
    EXPECT_EQ(ctx.gpr[3], 0x00000000FFFFFFFFull);
    ppu_op_lwa(&ctx, 3, 0, 4);
    EXPECT_EQ(ctx.gpr[3], 0xFFFFFFFFFFFFFFFFull);
    ppu_op_lhz(&ctx, 3, 4, 4);
    EXPECT_EQ(ctx.gpr[3], 0x8001ull);
    ppu_op_lha(&ctx, 3, 4, 4);
    EXPECT_EQ(ctx.gpr[3], 0xFFFFFFFFFFFF8001ull);
    ppu_op_lha(&ctx, 3, 6, 4);
    EXPECT_EQ(ctx.gpr[3], 0x7FFFull);
    ppu_op_lbz(&ctx, 3, 5, 4);
    EXPECT_EQ(ctx.gpr[3], 0x01ull);
    ppu_op_ld(&ctx, 3, 8, 4);
    EXPECT_EQ(ctx.gpr[3], 0x0123456789ABCDEFull);
    ppu_op_ld(&ctx, 3, 9, 4);  // no alignment requirement
    // The load spans offsets 9 to 16, and the last byte belongs to memory this test does not set,
    // so it is peeked rather than assumed to be zero.
    EXPECT_EQ(ctx.gpr[3], 0x23456789ABCDEF00ull | vm_peek8(DATA + 16));

    ctx.gpr[5] = 8;
    ppu_op_ldx(&ctx, 3, 4, 5);
    EXPECT_EQ(ctx.gpr[3], 0x0123456789ABCDEFull);
    // The word at offset 8 is positive, so this indexed algebraic load must leave the upper half
    // zero.
    ppu_op_lwax(&ctx, 3, 4, 5);
    EXPECT_EQ(ctx.gpr[3], 0x01234567ull);
    ctx.gpr[5] = 4;
    ppu_op_lhax(&ctx, 3, 4, 5);
    EXPECT_EQ(ctx.gpr[3], 0xFFFFFFFFFFFF8001ull);
    ppu_op_lhzx(&ctx, 3, 4, 5);
    EXPECT_EQ(ctx.gpr[3], 0x8001ull);
    ppu_op_lbzx(&ctx, 3, 4, 5);
    EXPECT_EQ(ctx.gpr[3], 0x80ull);
    ppu_op_lwzx(&ctx, 3, 4, 5);
    EXPECT_EQ(ctx.gpr[3], 0x80017FFFull);
    // rA = 0 in an address means 0, whatever r0 holds.
    ctx.gpr[0] = 0x5555;
    // The whole address is in r5. If the operation added r0, it would read 0x5555 bytes further on
    // and miss the 0xFFFFFFFF at DATA.
    ctx.gpr[5] = DATA;
    ppu_op_lwzx(&ctx, 3, 0, 5);
    EXPECT_EQ(ctx.gpr[3], 0xFFFFFFFFull);
}

TEST(PpuOpsInt, UpdateFormsKeepTheWhole64BitAddress) {
    reserve();
    vm_poke64(DATA + 0x10, 0xA1A2A3A4A5A6A7A8ull);
    struct {
        const char *name;
        void (*op)(PpuContext *, uint32_t, int32_t, uint32_t);
        uint64_t expect;
    } dforms[] = {
        {"lbzu", ppu_op_lbzu, 0xA1}, {"lhzu", ppu_op_lhzu, 0xA1A2},
        {"lhau", ppu_op_lhau, 0xFFFFFFFFFFFFA1A2ull}, {"lwzu", ppu_op_lwzu, 0xA1A2A3A4ull},
        {"ldu", ppu_op_ldu, 0xA1A2A3A4A5A6A7A8ull},
    };
    for (auto &f : dforms) {
        PpuContext ctx = fresh();
        // The access uses the low 32 bits of the address, but the register gets the full 64-bit
        // sum back. Cutting the update to 32 bits would pass the data check and fail the one on
        // r4.
        ctx.gpr[4] = 0x100000000ull + DATA;  // the EA's low word is DATA + 0x10
        f.op(&ctx, 3, 0x10, 4);
        EXPECT_EQ(ctx.gpr[3], f.expect) << f.name;
        EXPECT_EQ(ctx.gpr[4], 0x100000000ull + DATA + 0x10) << f.name;
    }
    struct {
        const char *name;
        void (*op)(PpuContext *, uint32_t, uint32_t, uint32_t);
        uint64_t expect;
    } xforms[] = {
        {"lbzux", ppu_op_lbzux, 0xA1}, {"lhzux", ppu_op_lhzux, 0xA1A2},
        {"lhaux", ppu_op_lhaux, 0xFFFFFFFFFFFFA1A2ull}, {"lwzux", ppu_op_lwzux, 0xA1A2A3A4ull},
        {"lwaux", ppu_op_lwaux, 0xFFFFFFFFA1A2A3A4ull}, {"ldux", ppu_op_ldux, 0xA1A2A3A4A5A6A7A8ull},
    };
    for (auto &f : xforms) {
        PpuContext ctx = fresh();
        ctx.gpr[4] = DATA + 0x20;
        // A negative index is a large unsigned value. The 64-bit addition carries out of the top,
        // so DATA + 0x20 becomes DATA + 0x10 with a zero upper word.
        ctx.gpr[5] = static_cast<uint64_t>(-0x10);
        f.op(&ctx, 3, 4, 5);
        EXPECT_EQ(ctx.gpr[3], f.expect) << f.name;
        EXPECT_EQ(ctx.gpr[4], DATA + 0x10) << f.name;
    }

    // stdu r1,-112(r1): the old r1 lands at the new stack pointer.
    PpuContext ctx = fresh();
    ctx.gpr[1] = DATA + 0x1000;
    // Source and base are the same register, so the old value has to be stored before the update,
    // or at least saved first. With the order reversed the slot would hold its own address instead
    // of the back link.
    ppu_op_stdu(&ctx, 1, -112, 1);
    EXPECT_EQ(ctx.gpr[1], DATA + 0x1000 - 112);
    EXPECT_EQ(vm_peek64(DATA + 0x1000 - 112), DATA + 0x1000ull);
    ctx.gpr[6] = DATA + 0x2000;
    ctx.gpr[7] = 4;
    // The same overlap in the indexed form: memory gets the old r6, DATA + 0x2000, and r6 then
    // becomes DATA + 0x2004. The next two stores build on that value and move it by 2 each.
    ppu_op_stwux(&ctx, 6, 6, 7);
    EXPECT_EQ(vm_peek32(DATA + 0x2004), DATA + 0x2000);
    EXPECT_EQ(ctx.gpr[6], DATA + 0x2004ull);
    ctx.gpr[8] = 0x1122334455667788ull;
    ppu_op_sthu(&ctx, 8, 2, 6);
    EXPECT_EQ(vm_peek16(DATA + 0x2006), 0x7788u);
    ppu_op_stbu(&ctx, 8, 2, 6);
    EXPECT_EQ(vm_peek8(DATA + 0x2008), 0x88u);
    EXPECT_EQ(ctx.gpr[6], DATA + 0x2008ull);
    ctx.gpr[9] = 0x100000000ull + DATA + 0x3000;
    ctx.gpr[10] = 8;
    ppu_op_stdux(&ctx, 8, 9, 10);
    EXPECT_EQ(vm_peek64(DATA + 0x3008), 0x1122334455667788ull);
    EXPECT_EQ(ctx.gpr[9], 0x100000000ull + DATA + 0x3008);
}

TEST(PpuOpsInt, EffectiveAddressWrapsToTheLowWord) {
    reserve();
    // 0xFFFFFFFC + 8 is 0x100000004, whose low word is 4. That address lies in the null page,
    // where accesses are reported, so stderr is captured to keep the expected message out of the
    // test log.
    vm_poke64(4, 0x0102030405060708ull);
    PpuContext ctx = fresh();
    ctx.gpr[4] = 0xFFFFFFFCull;  // ld r3,8(r4) reads guest address 4
    testing::internal::CaptureStderr();
    ppu_op_ld(&ctx, 3, 8, 4);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx.gpr[3], 0x0102030405060708ull);
    EXPECT_EQ(ctx.gpr[4], 0xFFFFFFFCull);
    // The first capture has to be fetched before this one starts, because gtest allows a single
    // stderr capturer at a time. The update form then shows the unwrapped sum in r4 although the
    // access itself used address 4.
    testing::internal::CaptureStderr();
    ppu_op_ldu(&ctx, 3, 8, 4);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx.gpr[4], 0x100000004ull);
}

TEST(PpuOpsInt, StoresAreBigEndianThroughTheHelpers) {
    reserve();
    PpuContext ctx = fresh();
    ctx.gpr[3] = 0x1122334455667788ull;
    ctx.gpr[4] = DATA + 0x4000;
    uint64_t gen = vm_write_gen.load();  // a snapshot: the stores must leave the page above it
    ppu_op_std(&ctx, 3, 0, 4);
    ppu_op_stw(&ctx, 3, 8, 4);
    ppu_op_sth(&ctx, 3, 12, 4);
    ppu_op_stb(&ctx, 3, 14, 4);
    EXPECT_EQ(vm_peek64(DATA + 0x4000), 0x1122334455667788ull);
    EXPECT_EQ(vm_peek32(DATA + 0x4008), 0x55667788u);
    EXPECT_EQ(vm_peek16(DATA + 0x400C), 0x7788u);
    EXPECT_EQ(vm_peek8(DATA + 0x400E), 0x88u);
    EXPECT_GT(page_gen(DATA + 0x4000), gen);
    ctx.gpr[5] = 0x10;
    // Four stores of shrinking width hit the same address, and each replaces only its leading
    // bytes: 5566778855667788 after the word, 7788778855667788 after the halfword and
    // 8888778855667788 after the byte.
    ppu_op_stdx(&ctx, 3, 4, 5);
    ppu_op_stwx(&ctx, 3, 4, 5);
    ppu_op_sthx(&ctx, 3, 4, 5);
    ppu_op_stbx(&ctx, 3, 4, 5);
    EXPECT_EQ(vm_peek64(DATA + 0x4010), 0x8888778855667788ull);
    // A store into the null page is the helper's business: dropped and reported.
    ctx.gpr[6] = 0x10;
    testing::internal::CaptureStderr();
    ppu_op_stw(&ctx, 3, 0, 6);
    std::string err = testing::internal::GetCapturedStderr();
    // Only checks that the stored value did not arrive, since other tests write into the null page
    // too and its contents are not assumed.
    EXPECT_NE(vm_peek32(0x10), 0x55667788u);
    EXPECT_FALSE(err.empty());
}

TEST(PpuOpsInt, ByteReversedLoadsAndStores) {
    reserve();
    vm_poke32(DATA + 0x100, 0x11223344u);
    PpuContext ctx = fresh();
    ctx.gpr[4] = DATA;
    ctx.gpr[5] = 0x100;
    // Memory holds the bytes 11 22 33 44, and the load puts the first byte lowest, giving
    // 0x44332211. The halfword form takes just the first two, 0x2211, and zero-extends them.
    ppu_op_lwbrx(&ctx, 3, 4, 5);
    EXPECT_EQ(ctx.gpr[3], 0x44332211ull);
    ppu_op_lhbrx(&ctx, 3, 4, 5);
    EXPECT_EQ(ctx.gpr[3], 0x2211ull);
    ctx.gpr[5] = 0x101;  // unaligned is fine
    ppu_op_lwbrx(&ctx, 3, 4, 5);
    // From 0x101 the bytes are 22 33 44 and whatever lies at 0x104. That last byte becomes the
    // most significant, so it is peeked and shifted by 24.
    EXPECT_EQ(ctx.gpr[3], (static_cast<uint64_t>(vm_peek8(DATA + 0x104)) << 24) | 0x443322ull);
    ctx.gpr[6] = 0xFFFFFFFFAABBCCDDull;
    ctx.gpr[5] = 0x200;
    ppu_op_stwbrx(&ctx, 6, 4, 5);
    EXPECT_EQ(vm_peek32(DATA + 0x200), 0xDDCCBBAAu);
    ppu_op_sthbrx(&ctx, 6, 4, 5);
    ctx.gpr[6] = 0x1234;
    ppu_op_sthbrx(&ctx, 6, 4, 5);
    EXPECT_EQ(vm_peek16(DATA + 0x200), 0x3412u);
}

TEST(PpuOpsInt, LoadStoreMultipleAndStrings) {
    reserve();
    PpuContext ctx = fresh();
    // Each register gets its number repeated in the low word and junk in the upper, so stmw has to
    // store low words in register order: r28 appears as 0x1C1C1C1C. r1 is overwritten afterwards
    // because it serves as the base.
    for (uint32_t r = 0; r < 32; ++r) ctx.gpr[r] = 0xAAAAAAAA00000000ull | (r * 0x01010101u);
    ctx.gpr[1] = DATA + 0x800;
    ppu_op_stmw(&ctx, 28, 16, 1);
    for (uint32_t r = 28; r < 32; ++r) EXPECT_EQ(vm_peek32(DATA + 0x810 + 4 * (r - 28)), r * 0x01010101u);
    PpuContext back = fresh();
    back.gpr[1] = DATA + 0x800;
    // r27 is just below the first register loaded. Its value shows that lmw starts at r28 and not
    // one register early.
    back.gpr[27] = 77;
    ppu_op_lmw(&back, 28, 16, 1);
    for (uint32_t r = 28; r < 32; ++r) EXPECT_EQ(back.gpr[r], r * 0x01010101ull);  // zero-extended
    EXPECT_EQ(back.gpr[27], 77u);

    // lswi of 7 bytes: one full register and three bytes zero-padded, wrapping from r31 to r0.
    for (uint32_t i = 0; i < 8; ++i) vm_poke8(DATA + 0x900 + i, static_cast<uint8_t>(0x11 * (i + 1)));
    PpuContext s = fresh();
    s.gpr[4] = DATA + 0x900;
    // Both targets start as all ones, so the test sees that the load clears the upper words and
    // pads the unused fourth byte of r0 with zero.
    s.gpr[31] = ~0ull;
    s.gpr[0] = ~0ull;
    ppu_op_lswi(&s, 31, 4, 7);
    EXPECT_EQ(s.gpr[31], 0x11223344ull);
    EXPECT_EQ(s.gpr[0], 0x55667700ull);
    s.gpr[5] = DATA + 0xA00;
    // The store follows the same wrap from r31 to r0 and writes exactly seven bytes. The eighth,
    // at 0xA07, would change only if the store rounded up to whole registers, and then to the
    // padding byte, which is also zero.
    ppu_op_stswi(&s, 31, 5, 7);
    for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(vm_peek8(DATA + 0xA00 + i), 0x11 * (i + 1)) << i;
    EXPECT_EQ(vm_peek8(DATA + 0xA07), 0u);
    // lswx takes the count from XER; 0 leaves the registers alone.
    s.xer = SO | 2;
    s.gpr[6] = 0;
    ppu_op_lswx(&s, 10, 4, 6);
    EXPECT_EQ(s.gpr[10], 0x11220000ull);
    s.xer = 0;
    s.gpr[10] = 99;
    ppu_op_lswx(&s, 10, 4, 6);
    EXPECT_EQ(s.gpr[10], 99u);
}

TEST(PpuOpsInt, DcbzZeroesTheWholeLineThroughTheStoreRules) {
    reserve();
    const uint32_t line = DATA + 0x5080;
    // Fills three 128-byte lines with ones, 0x5000 to 0x517F; the target is the middle one. The
    // doublewords directly before and after it then reveal a clear that is too long or starts at
    // the unaligned address.
    for (uint32_t i = 0; i < 0x180; i += 8) vm_poke64(DATA + 0x5000 + i, ~0ull);
    uint64_t gen = vm_write_gen.load();
    PpuContext ctx = fresh();
    ctx.gpr[4] = line + 0x45;  // anywhere in the line
    ppu_op_dcbz(&ctx, 0, 4);
    for (uint32_t i = 0; i < 128; i += 8) EXPECT_EQ(vm_peek64(line + i), 0u) << i;
    EXPECT_EQ(vm_peek64(line - 8), ~0ull);
    EXPECT_EQ(vm_peek64(line + 128), ~0ull);
    EXPECT_GT(page_gen(line), gen);
    // The hints do nothing, even with an address no load could reach.
    ctx.gpr[5] = 0xFFFFFFF0u;
    ppu_op_dcbt(&ctx, 0, 5);
    ppu_op_dcbtst(&ctx, 0, 5);
    ppu_op_dcbf(&ctx, 0, 5);
    ppu_op_dcbst(&ctx, 0, 5);
    ppu_op_icbi(&ctx, 0, 5);
    EXPECT_EQ(vm_peek64(line - 8), ~0ull);
}

TEST(PpuOpsInt, DcbzBreaksAnSpuReservation) {
    reserve();
    const uint32_t line = DATA + 0x6000;
    std::unique_ptr<SpuContext> spu_box(spu_context_new());
    SpuContext &spu = *spu_box;
    // The hold is registered and the context's own reservation fields are filled in under the
    // reservation lock, so a store on another thread cannot see one without the other. The lock is
    // released before the PPU store, which has to find the reservation and break it.
    spu_resv_lock();
    spu_resv_hold(&spu, line);
    spu.resv_active = 1;
    spu.resv_ea = line;
    spu_resv_unlock();
    PpuContext ctx = fresh();
    ctx.gpr[4] = line;
    ppu_op_dcbz(&ctx, 0, 4);
    EXPECT_EQ(spu.resv_active, 0u);
    EXPECT_NE(spu.event_status & SPU_EVENT_LOST_RESERVATION, 0u);
    // The context was registered by address, so it is withdrawn here, before the unique_ptr frees
    // it at the end of the test.
    spu_resv_release_holder(&spu);
}

// ---- the out-of-line loads ----------------------------------------------------------------------

TEST(PpuOpsInt, OutOfLineLoadSymbols) {
    reserve();
    vm_poke64(DATA + 0x7000, 0x8877665544332211ull);
    EXPECT_EQ(ppu_test_vm_read8(DATA + 0x7000), 0x88u);
    EXPECT_EQ(ppu_test_vm_read64(DATA + 0x7000), 0x8877665544332211ull);
    // An address with bits above the low word must reach the same bytes, so the out-of-line symbol
    // has to reduce it to 32 bits as the guest loads do.
    EXPECT_EQ(ppu_test_vm_read64(0x100000000ull + DATA + 0x7000), 0x8877665544332211ull);
    // Outside the fast-path window they go to the slow paths (which report the null page).
    vm_poke8(0x20, 0x5A);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ppu_test_vm_read8(0x20), 0x5Au);
    testing::internal::GetCapturedStderr();
}

// ---- load-reserve / store-conditional ---------------------------------------------------------------

// One guest atomic increment: lwarx; addi; stwcx.; bne- retry.
void guest_atomic_increment(PpuContext *ctx, uint32_t a) {
    // r9 holds the address and r10 the value. stwcx. sets CR0 EQ on success, and the branch test
    // with BO 12 and BI 2 is true exactly then, so the loop repeats on its negation. lwarx must
    // stay inside the loop: a failed store uses up the reservation, and the value read before it
    // may be stale.
    ctx->gpr[9] = a;
    do {
        ppu_op_lwarx(ctx, 10, 0, 9);
        ppu_op_addi(ctx, 10, 10, 1);
        ppu_op_stwcx_rc(ctx, 10, 0, 9);
    } while (!ppu_op_bc_test(ctx, 12, 2));
}

void guest_atomic_add64(PpuContext *ctx, uint32_t a, int32_t k) {
    ctx->gpr[9] = a;
    do {
        ppu_op_ldarx(ctx, 10, 0, 9);
        // The immediate is sign-extended to 64 bits, so k = -1 subtracts across the word boundary.
        ppu_op_addi(ctx, 10, 10, k);
        ppu_op_stdcx_rc(ctx, 10, 0, 9);
    } while (!ppu_op_bc_test(ctx, 12, 2));
}

TEST(PpuOpsInt, ReservationLoopsAreAtomicAcrossThreads) {
    reserve();
    // The counters lie 0x100 apart, on different 128-byte lines, so the two loops test the word
    // and doubleword paths without sharing a line.
    const uint32_t word = DATA + 0x8000, dword = DATA + 0x8100;
    vm_poke32(word, 0);
    // Starting at 2^32 makes the first decrement borrow from the upper word, so a doubleword store
    // that is not done as one unit would show. After 8 * 20000 = 160000 decrements the value must
    // be 0xFFFD8F00.
    vm_poke64(dword, 0x100000000ull);
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 20000;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            // Each thread has its own context, because the reservation and the registers belong to
            // one guest thread. The ready count holds all of them back until the last has started,
            // so that the loops really overlap.
            PpuContext ctx = fresh();
            ready.fetch_add(1);
            while (ready.load() < THREADS) std::this_thread::yield();
            for (int i = 0; i < PER_THREAD; ++i) {
                guest_atomic_increment(&ctx, word);
                guest_atomic_add64(&ctx, dword, -1);
            }
        });
    }
    for (auto &th : threads) th.join();
    // A lost update leaves this counter too low, since an increment that overwrites another's
    // result counts once instead of twice.
    EXPECT_EQ(vm_peek32(word), static_cast<uint32_t>(THREADS * PER_THREAD));
    EXPECT_EQ(vm_peek64(dword), 0x100000000ull - THREADS * PER_THREAD);
}

TEST(PpuOpsInt, ReservationLostToAPlainStoreFromAnotherThread) {
    reserve();
    const uint32_t a = DATA + 0x8200;
    vm_poke32(a, 5);
    PpuContext ctx = fresh();
    ctx.gpr[9] = a;
    ctx.gpr[11] = 1234;
    ctx.xer = SO;
    ppu_op_lwarx(&ctx, 10, 0, 9);
    EXPECT_EQ(ctx.gpr[10], 5u);
    // The other thread is joined before the conditional store runs, so its write of 6 falls
    // between load and store on every run.
    std::thread other([&] { vm_write32(a, 6); });
    other.join();
    ppu_op_stwcx_rc(&ctx, 11, 0, 9);
    EXPECT_EQ(ppu_cr_field(&ctx, 0), CRSO);  // failed: EQ clear, SO copied
    EXPECT_EQ(vm_peek32(a), 6u);
    // The failed store consumed the reservation: a retry without a new lwarx fails too.
    vm_poke32(a, 5);
    // The word is 5 again, the same value lwarx returned, so a comparison of values alone could
    // succeed here. What makes the store fail is that the reservation is gone.
    ppu_op_stwcx_rc(&ctx, 11, 0, 9);
    EXPECT_EQ(ppu_cr_field(&ctx, 0), CRSO);
    EXPECT_EQ(vm_peek32(a), 5u);
    // A fresh reservation succeeds, bumps the page generation past a snapshot taken before it and
    // consumes the reservation.
    uint64_t gen = vm_write_gen.load();
    ppu_op_lwarx(&ctx, 10, 0, 9);
    ppu_op_stwcx_rc(&ctx, 11, 0, 9);
    EXPECT_EQ(ppu_cr_field(&ctx, 0), EQ | CRSO);
    EXPECT_EQ(vm_peek32(a), 1234u);
    EXPECT_GT(page_gen(a), gen);
    // Nothing has changed the word since the successful store, so this failure shows that success
    // uses up the reservation just as failure does.
    ppu_op_stwcx_rc(&ctx, 11, 0, 9);
    EXPECT_EQ(ppu_cr_field(&ctx, 0), CRSO);
}

TEST(PpuOpsInt, ConditionalStoreFailures) {
    reserve();
    const uint32_t a = DATA + 0x8300;
    vm_poke64(a, 0);
    PpuContext ctx = fresh();
    ctx.gpr[9] = a;
    ctx.gpr[11] = 7;
    // No reservation at all.
    ppu_op_stwcx_rc(&ctx, 11, 0, 9);
    EXPECT_EQ(ppu_cr_field(&ctx, 0), 0u);
    // Reservation on another word.
    ctx.gpr[8] = a + 4;
    // The reserved word is the neighbour in the same line, yet the store to a must fail: the
    // address has to match the one reserved, not just its line.
    ppu_op_lwarx(&ctx, 10, 0, 8);
    ppu_op_stwcx_rc(&ctx, 11, 0, 9);
    EXPECT_EQ(ppu_cr_field(&ctx, 0), 0u);
    // Size mismatch: lwarx then stdcx.
    ppu_op_lwarx(&ctx, 10, 0, 9);
    // The address is the reserved one but the width differs, so the store must be refused as a
    // whole. The doubleword is then checked to be still zero.
    ppu_op_stdcx_rc(&ctx, 11, 0, 9);
    EXPECT_EQ(ppu_cr_field(&ctx, 0), 0u);
    EXPECT_EQ(vm_peek64(a), 0u);
    // Misaligned: the load works, the conditional store fails.
    vm_poke32(a + 2, 0x01020304u);
    ctx.gpr[8] = a + 2;
    ppu_op_lwarx(&ctx, 10, 0, 8);
    EXPECT_EQ(ctx.gpr[10], 0x01020304u);
    ppu_op_stwcx_rc(&ctx, 11, 0, 8);
    EXPECT_EQ(ppu_cr_field(&ctx, 0), 0u);
    EXPECT_EQ(vm_peek32(a + 2), 0x01020304u);
    // a + 4 is aligned for a word but not for a doubleword, so it tests the alignment rule of the
    // 8-byte pair.
    ctx.gpr[8] = a + 4;
    ppu_op_ldarx(&ctx, 10, 0, 8);
    ppu_op_stdcx_rc(&ctx, 11, 0, 8);
    EXPECT_EQ(ppu_cr_field(&ctx, 0), 0u);
    // The breaking operations' word is not used by lwarx.
    EXPECT_EQ(ctx.reservation, PPU_NO_RESERVATION);
}

TEST(PpuOpsInt, ConditionalStoreBreaksAnSpuReservation) {
    reserve();
    const uint32_t line = DATA + 0x9000;
    std::unique_ptr<SpuContext> spu_box(spu_context_new());
    SpuContext &spu = *spu_box;
    spu_resv_lock();
    spu_resv_hold(&spu, line);
    spu.resv_active = 1;
    spu.resv_ea = line;
    spu_resv_unlock();
    PpuContext ctx = fresh();
    // The word lies in the middle of the line the SPU has reserved, so breaking it has to work by
    // line and not by equal addresses.
    ctx.gpr[9] = line + 0x40;
    ctx.gpr[11] = 0xCAFE;
    // A failed conditional store stores nothing and breaks nothing.
    ppu_op_lwarx(&ctx, 10, 0, 9);
    // Changes the word behind the PPU's reservation so that the store fails. The SPU's reservation
    // is expected to be active still after both steps, so neither the poke nor the failed store
    // may break it.
    vm_poke32(line + 0x40, 1);
    ppu_op_stwcx_rc(&ctx, 11, 0, 9);
    EXPECT_EQ(ppu_cr_field(&ctx, 0), 0u);
    EXPECT_EQ(spu.resv_active, 1u);
    ppu_op_lwarx(&ctx, 10, 0, 9);
    ppu_op_stwcx_rc(&ctx, 11, 0, 9);
    EXPECT_EQ(ppu_cr_field(&ctx, 0), EQ);
    EXPECT_EQ(vm_peek32(line + 0x40), 0xCAFEu);
    EXPECT_EQ(spu.resv_active, 0u);
    EXPECT_NE(spu.event_status & SPU_EVENT_LOST_RESERVATION, 0u);
    spu_resv_release_holder(&spu);
}

// Conditional stores into a page that earlier ones found on the short road: a snapshot taken since
// makes the page old, so the next store gives it a new write generation; an SPU reserving a line of
// it since sends the next store under the lock, which breaks that reservation.
TEST(PpuOpsInt, ConditionalStoresSeeWhatChangedSinceTheLastOne) {
    reserve();
    const uint32_t line = DATA + 0xB000;
    const uint32_t word = line + 0x20;
    vm_poke32(word, 0);
    PpuContext ctx = fresh();
    // Three successful stores in a row bring the page into the state that the short road needs;
    // the checks below then change one condition at a time.
    for (int i = 0; i < 3; i++) guest_atomic_increment(&ctx, word);
    uint64_t snapshot = vm_gen_snapshot();
    // Confirms the starting point: the page's generation is not newer than the snapshot, so the
    // increment that follows has to raise it.
    EXPECT_LE(vm_page_gen[word >> 12].load(), snapshot);
    guest_atomic_increment(&ctx, word);
    EXPECT_GT(vm_page_gen[word >> 12].load(), snapshot) << "the store after a snapshot gave no new generation";

    std::unique_ptr<SpuContext> spu_box(spu_context_new());
    SpuContext &spu = *spu_box;
    spu_resv_lock();
    spu_resv_hold(&spu, line);
    spu.resv_active = 1;
    spu.resv_ea = line;
    spu_resv_unlock();
    guest_atomic_increment(&ctx, word);
    EXPECT_EQ(spu.resv_active, 0u) << "the store after the SPU's reservation did not break it";
    EXPECT_NE(spu.event_status & SPU_EVENT_LOST_RESERVATION, 0u);
    // Three increments, one after the snapshot and one after the SPU's reservation make 5, so
    // neither special case lost or repeated a store.
    EXPECT_EQ(vm_peek32(word), 5u);
    spu_resv_release_holder(&spu);
}

// ---- sync -------------------------------------------------------------------------------------------

// Store buffering: each thread stores its flag, runs sync, and loads the other's flag. Without a
// full fence both loads can see 0; with it at least one thread must see the other's store. The store
// is a plain host store, as vector stores are: the scalar store helpers happen to run a locked
// instruction of their own, which would hide a missing fence.
// Store-load ordering across a sync, as the classic two-thread test: each thread stores 1 to its own
// word, syncs and loads the other's; without the fence both can read 0. Every round has words of
// its own, so nothing waits between rounds for them to be cleared: the threads are let go in batches
// and keep in step by a bounded spin on each other's progress, which lines their rounds up while
// both run and never waits for a thread the machine does not run (that round is then only less
// likely to meet the other's). The batch start blocks instead of spinning.
TEST(PpuOpsInt, SyncOrdersAStoreBeforeALaterLoad) {
    reserve();
    constexpr int ROUNDS = 20000;
    constexpr int BATCH = 100;
    // Each thread has an array of 20000 words, 80000 bytes, directly after the other's. The 8 *
    // ROUNDS bytes cleared below cover both, and the clearing has to come before the threads
    // start, since a leftover 1 would hide the forbidden outcome.
    const uint32_t words[2] = {DATA + 0xA000, DATA + 0xA000 + 4 * ROUNDS};
    std::memset(vm_base + words[0], 0, 8 * ROUNDS);
    // Starts below the first batch number, so both threads block until the main thread stores 0.
    std::atomic<int> batch{-1};
    std::atomic<int> done{0};
    std::atomic<int> progress[2] = {{0}, {0}};
    std::vector<uint64_t> seen[2] = {std::vector<uint64_t>(ROUNDS), std::vector<uint64_t>(ROUNDS)};
    auto body = [&](int me) {
        PpuContext ctx = fresh();
        for (int b = 0; b < ROUNDS / BATCH; ++b) {
            // wait sleeps only while the value still equals the one passed in, so a batch released
            // between the load and the wait is not missed. The loop reloads after each wake-up and
            // leaves once this batch or a later one has been released.
            for (int now = batch.load(); now < b; now = batch.load()) batch.wait(now);
            for (int r = b * BATCH; r < (b + 1) * BATCH; ++r) {
                // progress counts finished rounds, so a value of r means the other thread is ready
                // for round r as well. The limit of 4096 lets this thread go on alone if the other
                // is not running.
                for (int spin = 0; spin < 4096 && progress[1 - me].load(std::memory_order_acquire) < r; ++spin) {
                }
                ctx.gpr[3] = words[me] + 4u * static_cast<uint32_t>(r);
                ctx.gpr[4] = words[1 - me] + 4u * static_cast<uint32_t>(r);
                // The order of the next three statements is the test itself: store the own flag,
                // fence, load the other's. Nothing that contains a locked instruction may be put
                // between them, or it would do the work of the sync.
                vm_poke32(static_cast<uint32_t>(ctx.gpr[3]), 1);
                ppu_op_sync(&ctx);
                ppu_op_lwz(&ctx, 6, 0, 4);
                seen[me][r] = ctx.gpr[6];
                progress[me].store(r + 1, std::memory_order_release);
            }
            // Counted after the last round of the batch, so that the main thread, which waits for
            // 2 * (n + 1), releases batch n + 1 only when both threads have finished batch n.
            done.fetch_add(1, std::memory_order_acq_rel);
            done.notify_all();
        }
    };
    std::thread a(body, 0), b(body, 1);
    for (int n = 0; n < ROUNDS / BATCH; ++n) {
        batch.store(n);
        batch.notify_all();
        for (int now = done.load(); now < 2 * (n + 1); now = done.load()) done.wait(now);
    }
    a.join();
    b.join();
    // One zero, or none, is a legal outcome of a round, depending on which thread came first. Both
    // being zero would mean that each load overtook its own thread's store.
    int both_zero = 0;
    for (int r = 0; r < ROUNDS; ++r)
        if (seen[0][r] == 0 && seen[1][r] == 0) ++both_zero;
    EXPECT_EQ(both_zero, 0);
}

// ---- time base --------------------------------------------------------------------------------------

TEST(PpuOpsInt, TimeBaseStartsAtZeroAndRunsAt79_8MHz) {
    PpuContext ctx = fresh();
    ppu_op_mftb(&ctx, 3);
    // Exactly 0 can be expected only if nothing in this process has read the time base before,
    // because the first read sets the origin.
    EXPECT_EQ(ctx.gpr[3], 0u);  // the first read in the process
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ppu_op_mftb(&ctx, 4);
    // 200 ms is 15.96 million ticks; allow a slow machine to oversleep.
    EXPECT_GE(ctx.gpr[4], 15960000u * 95 / 100);
    EXPECT_LE(ctx.gpr[4], 15960000u * 5);
    ppu_op_mfspr(&ctx, 5, PPU_SPR_TBL);
    // TBL is only the low 32 bits, but the count is far below 2^32 this early, so it can be
    // compared directly with the full value read before it.
    EXPECT_GE(ctx.gpr[5], ctx.gpr[4]);
    // Other threads share the origin.
    uint64_t from_thread = 0;
    std::thread t([&] { from_thread = ppu_get_timebase(); });
    t.join();
    EXPECT_GE(from_thread, ctx.gpr[5]);
}

TEST(PpuOpsInt, TimeBaseConversionDoesNotOverflow) {
    struct {
        uint64_t elapsed, freq;
    } cases[] = {
        {0, 1000000000u},
        {999999999u, 1000000000u},
        {1000000000u, 1000000000u},
        {123456789012345678ull, 1000000000u},
        {~0ull, 1000000000u},       // 584 years of nanoseconds
        {1ull << 50, 10000000u},    // a 10 MHz counter
        {3579545u * 3600u, 3579545u},
    };
    for (auto &c : cases) {
        // A 64-bit product of nanoseconds and 79.8 MHz overflows after about 231 seconds, so the
        // reference multiplies in 128 bits. The division truncates: 999999999 ns at 1 GHz gives
        // 79799999 ticks, not 79800000.
        unsigned __int128 exact = static_cast<unsigned __int128>(c.elapsed) * PPU_TIMEBASE_HZ / c.freq;
        EXPECT_EQ(ppu_timebase_ticks(c.elapsed, c.freq), static_cast<uint64_t>(exact)) << c.elapsed;
    }
}

// ---- FPSCR ------------------------------------------------------------------------------------------

TEST(PpuOpsInt, MtfsfDerivesVxAndFex) {
    // VX and FEX are summaries and are recomputed, whatever the written value says. 0x480 holds
    // VXSOFT and its enable VE, so VX follows from the first, FEX from both together, and the
    // result is 0x60000480. An exception without its enable bit leaves FEX clear.
    struct {
        uint32_t v;
        uint32_t expect;
    } cases[] = {
        {0x20000000u, 0x00000000u},  // VX alone: derived from the (clear) exception bits
        {0x40000000u, 0x00000000u},  // FEX alone
        {0x00000480u, 0x60000480u},  // VXSOFT and VE
        {0x02000000u, 0x02000000u},  // XX without XE
        {0x02000008u, 0x42000008u},  // XX with XE
        {0x01000000u, 0x21000000u},  // VXSNAN without VE
        {0x10000040u, 0x50000040u},  // OX with OE
        {0x80000003u, 0x80000003u},  // FX and the rounding mode are kept as given
        {0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (auto &c : cases) {
        PpuContext ctx = fresh();
        // The register starts with unrelated bits, so a field mask of 0xFF must replace all of
        // them for the row to match.
        ctx.fpscr = 0x12345678u;
        ctx.fpr[1] = 0xDEADBEEF00000000ull | c.v;  // only the low word counts
        ppu_op_mtfsf(&ctx, 0xFF, 1);
        EXPECT_EQ(ctx.fpscr, c.expect) << std::hex << c.v;
        ppu_op_mffs(&ctx, 2);
        EXPECT_EQ(ctx.fpr[2], static_cast<uint64_t>(c.expect)) << std::hex << c.v;  // upper word 0
        EXPECT_EQ(ppu_fpscr_update_summary(c.v), c.expect) << std::hex << c.v;
    }
    // mffs then a 64-bit store writes 0x00000000 and then the FPSCR, big-endian.
    reserve();
    PpuContext ctx = fresh();
    ctx.fpscr = 0x82004000u;
    ppu_op_mffs(&ctx, 0);
    // mffs leaves the raw bits in the register, not a converted number, so the doubleword store
    // writes them unchanged.
    vm_write64(DATA + 0xB000, ctx.fpr[0]);
    EXPECT_EQ(vm_peek32(DATA + 0xB000), 0u);
    EXPECT_EQ(vm_peek32(DATA + 0xB004), 0x82004000u);
}

TEST(PpuOpsInt, FpscrFieldAndBitUpdates) {
    PpuContext ctx = fresh();
    ctx.fpscr = 0x000000F8u;  // all enables
    ctx.fpr[1] = 0x00000000F0000000ull;
    // Mask 0x80 selects field 0. Of its four bits only FX and OX are taken, giving 0x90000000; the
    // OE already set in the low byte then makes FEX follow, for 0xD00000F8.
    ppu_op_mtfsf(&ctx, 0x80, 1);  // field 0 only: FX and OX (FEX/VX from the value ignored)
    EXPECT_EQ(ctx.fpscr, 0x900000F8u | PPU_FPSCR_FEX);
    ctx.fpr[1] = 0;
    // Clearing the enables removes FEX but leaves FX and OX, and the record form copies the
    // resulting top field, 0x9, into CR1 rather than CR0.
    ppu_op_mtfsf_rc(&ctx, 0x03, 1);  // fields 6 and 7: enables off, so FEX goes away
    EXPECT_EQ(ctx.fpscr, 0x90000000u);
    EXPECT_EQ(ppu_cr_field(&ctx, 1), 0x9u);

    ctx.fpscr = 0;
    ppu_op_mtfsfi(&ctx, 7, 0x3);  // rounding mode
    EXPECT_EQ(ctx.fpscr, 0x3u);
    // Field 5 covers host bits 11 to 8, so the value 4 sets 0x400 and VX appears with it. FX stays
    // clear here, unlike with mtfsb1 below.
    ppu_op_mtfsfi(&ctx, 5, 0x4);  // VXSOFT
    EXPECT_EQ(ctx.fpscr, 0x20000403u);
    ppu_op_mtfsfi(&ctx, 0, 0x6);  // FEX and VX cannot be set by hand
    EXPECT_EQ(ctx.fpscr, 0x20000403u);

    ctx.fpscr = 0;
    // Bits are numbered from the most significant end, so 23 is host bit 8. Raising an exception
    // bit this way also sets FX.
    ppu_op_mtfsb1(&ctx, 23);  // VXCVI: sets FX and VX
    EXPECT_EQ(ctx.fpscr, PPU_FPSCR_FX | PPU_FPSCR_VX | PPU_FPSCR_VXCVI);
    ppu_op_mtfsb1(&ctx, 24);  // VE: FEX follows
    EXPECT_EQ(ctx.fpscr, PPU_FPSCR_FX | PPU_FPSCR_FEX | PPU_FPSCR_VX | PPU_FPSCR_VXCVI | PPU_FPSCR_VE);
    ppu_op_mtfsb0(&ctx, 2);  // VX cannot be cleared by hand
    EXPECT_EQ(ctx.fpscr & PPU_FPSCR_VX, PPU_FPSCR_VX);
    // With the last invalid-operation bit gone, VX disappears and takes FEX with it. FX is sticky
    // and stays until it is cleared by its own number, 0, in the next step.
    ppu_op_mtfsb0(&ctx, 23);
    EXPECT_EQ(ctx.fpscr, PPU_FPSCR_FX | PPU_FPSCR_VE);
    ppu_op_mtfsb0(&ctx, 0);
    ppu_op_mtfsb1(&ctx, 1);  // FEX cannot be set by hand
    EXPECT_EQ(ctx.fpscr, PPU_FPSCR_VE);
    ppu_op_mtfsb1(&ctx, 30);  // not an exception bit: FX stays clear
    EXPECT_EQ(ctx.fpscr, PPU_FPSCR_VE | 0x2u);
    // FX and OX are set, and since only VE is enabled, FEX stays clear. CR1 therefore gets 1001.
    ppu_op_mtfsb1_rc(&ctx, 3);  // OX
    EXPECT_EQ(ppu_cr_field(&ctx, 1), 0x9u);

    // mcrfs copies a field and clears the exception bits it copied.
    ctx.fpscr = 0;
    ctx.fpr[1] = 0x9E000480u;  // FX OX UX ZX XX, VXSOFT, VE
    ppu_op_mtfsf(&ctx, 0xFF, 1);
    EXPECT_EQ(ctx.fpscr, 0xFE000480u);
    // The copy is taken before the clearing, so the CR field shows all four bits as they were. FEX
    // and VX stay because VXSOFT and VE are still set in the lower fields.
    ppu_op_mcrfs(&ctx, 3, 0);
    EXPECT_EQ(ppu_cr_field(&ctx, 3), 0xFu);
    EXPECT_EQ(ctx.fpscr, 0x6E000480u);  // FX and OX cleared; FEX and VX still derived
    // Field 5 holds only VXSOFT. Clearing it removes the one cause of VX, so both summaries fall
    // while UX, ZX and XX remain, since their enables are off.
    ppu_op_mcrfs(&ctx, 4, 5);
    EXPECT_EQ(ppu_cr_field(&ctx, 4), 0x4u);
    EXPECT_EQ(ctx.fpscr, 0x0E000080u);  // VXSOFT cleared, so VX and FEX go
    ppu_op_mcrfs(&ctx, 5, 6);  // enables are not exception bits
    EXPECT_EQ(ppu_cr_field(&ctx, 5), 0x8u);
    EXPECT_EQ(ctx.fpscr, 0x0E000080u);
}

}  // namespace
