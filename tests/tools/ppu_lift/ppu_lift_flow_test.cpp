// The planner and emitter on hand-built images: every branch form in its function context (inside
// the function, to another entry, to an import stub), returns and the callee-saved write-back,
// jump tables, system calls, traps, and the words the lifter must refuse or skip.
#include "tools/ppu-lift/ppu_lift.h"

#include "runtime/hle/hle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t TEXT = 0x10000;
constexpr uint32_t STUBS = 0x11000;
constexpr uint32_t RODATA = 0x12000;
constexpr uint64_t TOC = 0x28000;
constexpr uint32_t FN_A = 0x10000;  // the function under test
constexpr uint32_t FN_B = 0x10100;  // another function: blr
constexpr uint32_t STUB = STUBS;    // import stub cellFsClose

constexpr uint32_t BLR = 0x4E800020u;
constexpr uint32_t NOP = 0x60000000u;

void put(LiftSection *s, uint32_t addr, uint32_t word) {
    size_t off = addr - s->addr;
    s->bytes[off] = static_cast<uint8_t>(word >> 24);
    s->bytes[off + 1] = static_cast<uint8_t>(word >> 16);
    s->bytes[off + 2] = static_cast<uint8_t>(word >> 8);
    s->bytes[off + 3] = static_cast<uint8_t>(word);
}

LiftSection section(const char *name, uint32_t addr, uint32_t size, uint64_t flags) {
    LiftSection s;
    s.name = name;
    s.addr = addr;
    s.size = size;
    s.flags = flags;
    s.type = LIFT_SHT_PROGBITS;
    s.bytes.assign(size, 0);
    return s;
}

// An image with .text (code words given by address), the cellFsClose stub and .rodata (data words).
// Functions: FN_A, FN_B, the stub, and any extra entries.
LiftImage image(const std::vector<std::pair<uint32_t, uint32_t>> &code,
                const std::vector<uint32_t> &extra_entries = {},
                const std::vector<std::pair<uint32_t, uint32_t>> &data = {}) {
    LiftImage img;
    img.sections.push_back(section(".text", TEXT, 0x1000, LIFT_SHF_ALLOC | LIFT_SHF_EXECINSTR));
    img.sections.push_back(section(".vx_import", STUBS, 0x20, LIFT_SHF_ALLOC | LIFT_SHF_EXECINSTR));
    img.sections.push_back(section(".rodata", RODATA, 0x100, LIFT_SHF_ALLOC));
    for (auto &cw : code) put(&img.sections[0], cw.first, cw.second);
    put(&img.sections[0], FN_B, BLR);
    put(&img.sections[1], STUB, 0x38600000u);  // li r3,0
    put(&img.sections[1], STUB + 4, BLR);
    for (auto &dw : data) put(&img.sections[2], dw.first, dw.second);
    img.toc = TOC;
    img.functions.push_back(LiftFunction{FN_A, 0, TOC, "fn_a", false});
    img.functions.push_back(LiftFunction{FN_B, 0, TOC, "fn_b", false});
    img.functions.push_back(LiftFunction{STUB, 0, TOC, "cellFsClose", false});
    for (uint32_t e : extra_entries) img.functions.push_back(LiftFunction{e, 0, TOC, "", false});
    lift_image_index(&img);
    return img;
}

// The emitted definition of the function at entry, or the planner's error.
std::string lift(const LiftImage &img, uint32_t entry, std::string *err = nullptr, LiftPlan *out_plan = nullptr) {
    int index = lift_image_function_at(&img, entry);
    EXPECT_GE(index, 0);
    LiftPlan plan;
    std::string e;
    if (!lift_plan_function(&img, static_cast<size_t>(index), &plan, &e)) {
        if (err) *err = e;
        return std::string();
    }
    std::string text;
    lift_emit_function(&img, static_cast<size_t>(index), &plan, &text);
    if (out_plan) *out_plan = plan;
    return text;
}

struct FlowRow {
    uint32_t word;        // at FN_A; FN_A + 4 is a blr, FN_A + 8 "addi r3,r3,1", FN_A + 12 a blr
    const char *what;
    std::vector<const char *> expect;   // substrings of the emitted function
    std::vector<const char *> absent;   // substrings that must not appear
};

TEST(PpuLiftFlow, EveryBranchForm) {
    const FlowRow rows[] = {
        {0x48000008u, "b .+8", {"    goto L_00010008;", "L_00010008:\n    ppu_op_addi(&r, 3, 3, 1);"}, {"pending_call"}},
        {0x48000100u, "b fn_b (tail call)",
         {"    g_host_thread.pending_call = func_00010100;\n    return;"}, {"func_00010100(ctx)"}},
        {0x48010102u, "ba fn_b", {"    g_host_thread.pending_call = func_00010100;\n    return;"}, {}},
        {0x48000101u, "bl fn_b",
         {"    r.lr = ctx->lr = 0x00010004ull;",
          "    func_00010100(ctx);\n    ppu_drain_pending(ctx);\n    lifted_regs_load(r, crf, ctx);\n    // return"},
         {"LIFTED_TOC"}},
        {0x48010103u, "bla fn_b",
         {"    r.lr = ctx->lr = 0x00010004ull;", "    func_00010100(ctx);\n    ppu_drain_pending(ctx);\n"}, {}},
        {0x48001001u, "bl the import stub (the TOC reset is written back at the return)",
         {"    r.lr = ctx->lr = 0x00010004ull;",
          "    func_00011000(ctx);\n    ppu_drain_pending(ctx);\n    lifted_regs_load(r, crf, ctx);\n"
          "    r.gpr[2] = LIFTED_TOC;\n",
          "    ctx->gpr[2] = r.gpr[2];\n    return;"},
         {}},
        {0x48000001u, "bl self (recursion)", {"    func_00010000(ctx);\n    ppu_drain_pending(ctx);\n"}, {}},
        {0x419E0008u, "beq cr7,.+8", {"    if (ppu_op_bc_test(&r, 12, 30)) goto L_00010008;"}, {}},
        {0x40820008u, "bne .+8", {"    if (ppu_op_bc_test(&r, 4, 2)) goto L_00010008;"}, {}},
        {0x42000008u, "bdnz .+8", {"    if (ppu_op_bc_test(&r, 16, 0)) goto L_00010008;"}, {}},
        {0x42400008u, "bdz .+8", {"    if (ppu_op_bc_test(&r, 18, 0)) goto L_00010008;"}, {}},
        {0x41000008u, "bdnzt 0,.+8", {"    if (ppu_op_bc_test(&r, 8, 0)) goto L_00010008;"}, {}},
        {0x40420008u, "bdzf 2,.+8", {"    if (ppu_op_bc_test(&r, 2, 2)) goto L_00010008;"}, {}},
        {0x42800008u, "bc 20,0,.+8 (always)", {"    goto L_00010008;"}, {"ppu_op_bc_test"}},
        {0x41820100u, "beq fn_b (conditional tail call)",
         {"    if (ppu_op_bc_test(&r, 12, 2)) {", "        g_host_thread.pending_call = func_00010100;\n        return;\n    }"},
         {}},
        {0x41820101u, "beql fn_b (conditional call)",
         {"    r.lr = ctx->lr = 0x00010004ull;",
          "    if (ppu_op_bc_test(&r, 12, 2)) {\n        func_00010100(ctx);\n        ppu_drain_pending(ctx);\n"
          "        lifted_regs_load(r, crf, ctx);\n    }"},
         {}},
        {0x42001001u, "bdnzl to the import stub (the decremented CTR goes to the callee)",
         {"    if (ppu_op_bc_test(&r, 16, 0)) {\n        ctx->ctr = r.ctr;\n        func_00011000(ctx);\n"
          "        ppu_drain_pending(ctx);\n        lifted_regs_load(r, crf, ctx);\n        r.gpr[2] = LIFTED_TOC;\n    }"},
         {}},
        {BLR, "blr", {"    // return  // 00010000: 4E800020\n    return;\n}"}, {"L_"}},
        {0x4D820020u, "beqlr", {"    if (ppu_op_bc_test(&r, 12, 2)) {  // 00010000: 4D820020\n        return;\n    }"}, {}},
        {0x4E000020u, "bdnzlr",
         {"    if (ppu_op_bc_test(&r, 16, 0)) {  // 00010000: 4E000020\n        ctx->ctr = r.ctr;\n        return;\n    }"},
         {}},
        {0x4E800421u, "bctrl",
         {"    r.lr = ctx->lr = 0x00010004ull;  // 00010000: 4E800421\n    ppu_indirect_call(ctx);\n"
          "    ppu_drain_pending(ctx);\n    lifted_regs_load(r, crf, ctx);\n    r.gpr[2] = LIFTED_TOC;\n"},
         {}},
        {0x4D820421u, "beqctrl",
         {"    r.lr = ctx->lr = 0x00010004ull;",
          "    if (ppu_op_bcctr_test(&r, 12, 2)) {\n        ppu_indirect_call(ctx);\n"
          "        ppu_drain_pending(ctx);\n        lifted_regs_load(r, crf, ctx);\n        r.gpr[2] = LIFTED_TOC;\n    }"},
         {}},
        {0x429F0005u, "bcl 20,31,.+4 (where am I)",
         {"    r.lr = ctx->lr = 0x00010004ull;  // 00010000: 429F0005\n    // return"},
         {"ppu_drain_pending", "func_00010004"}},
        {0x44000002u, "sc",
         {"    ppu_syscall(ctx);  // 00010000: 44000002\n    lifted_regs_load(r, crf, ctx);\n    // return"},
         {"ppu_drain_pending"}},
        {0x7FE00008u, "trap", {"    if (ppu_op_tw_test(&r, 31, 0, 0)) __builtin_trap();"}, {}},
        {0x0B090000u, "tdnei r9,0", {"    if (ppu_op_tdi_test(&r, 24, 9, 0)) __builtin_trap();"}, {}},
    };
    for (const FlowRow &row : rows) {
        LiftImage img = image({{FN_A, row.word}, {FN_A + 4, BLR}, {FN_A + 8, 0x38630001u}, {FN_A + 12, BLR}});
        std::string err;
        std::string text = lift(img, FN_A, &err);
        ASSERT_FALSE(text.empty()) << row.what << ": " << err;
        for (const char *e : row.expect) EXPECT_NE(text.find(e), std::string::npos) << row.what << "\n" << text;
        for (const char *a : row.absent) EXPECT_EQ(text.find(a), std::string::npos) << row.what << "\n" << text;
    }
}

// After a bctrl the TOC reset replaces the guest's reload of r2 from 40(r1); translated, the reload
// would undo the reset. A reload that is a branch target (reached otherwise) stays.
TEST(PpuLiftFlow, TocReloadAfterBctrlIsReplaced) {
    const uint32_t LD_R2 = 0xE8410028u;  // ld r2,40(r1)
    LiftImage img = image({{FN_A, 0x4E800421u}, {FN_A + 4, LD_R2}, {FN_A + 8, BLR}});
    std::string err;
    std::string text = lift(img, FN_A, &err);
    ASSERT_FALSE(text.empty()) << err;
    EXPECT_NE(text.find("r.gpr[2] = LIFTED_TOC;\n    // ld r2,40(r1): replaced by the TOC reset above"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("ppu_op_ld(&r, 2, 40, 1)"), std::string::npos) << text;

    LiftImage plain = image({{FN_A, 0x38630001u}, {FN_A + 4, LD_R2}, {FN_A + 8, BLR}});
    EXPECT_NE(lift(plain, FN_A, &err).find("ppu_op_ld(&r, 2, 40, 1)"), std::string::npos);
}

TEST(PpuLiftFlow, RefusesWithAddressAndWord) {
    struct Row {
        std::vector<std::pair<uint32_t, uint32_t>> code;
        const char *message;
    } rows[] = {
        {{{FN_A, 0x48000009u}}, "ppu-lift: cannot lift 0x00010000: word 0x48000009 (call to 0x00010008, which is no function entry)\n"},
        {{{FN_A, 0x4BFF0000u}}, "ppu-lift: cannot lift 0x00010000: word 0x4BFF0000 (branch to 0x00000000 outside the code)\n"},
        {{{FN_A, 0x00000001u}}, "ppu-lift: cannot lift 0x00010000: word 0x00000001 (unknown instruction)\n"},
        {{{FN_A, 0x4E800021u}}, "ppu-lift: cannot lift 0x00010000: word 0x4E800021 (call through the link register)\n"},
        {{{FN_A, 0x7C7FFAA6u}}, "ppu-lift: cannot lift 0x00010000: word 0x7C7FFAA6 (mfspr of SPR 1023)\n"},
        // A branch (not a fall-through) onto a zero word is an error, not the end of the code.
        {{{FN_A, 0x41820010u}, {FN_A + 4, BLR}}, "ppu-lift: cannot lift 0x00010010: word 0x00000000 (zero word)\n"},
        // An unknown word after a conditional branch: reachable, so refused.
        {{{FN_A, 0x41820008u}, {FN_A + 4, 0x7C0000A6u}, {FN_A + 8, BLR}},
         "ppu-lift: cannot lift 0x00010004: word 0x7C0000A6 (unknown instruction)\n"},
        // bctr and bnectr through whatever CTR holds at entry: nothing proves where they go.
        {{{FN_A, 0x4E800420u}},
         "ppu-lift: cannot lift 0x00010000: word 0x4E800420 (bctr whose targets cannot be proven: CTR can hold "
         "any value there)\n"},
        {{{FN_A, 0x4C820420u}, {FN_A + 4, BLR}},
         "ppu-lift: cannot lift 0x00010000: word 0x4C820420 (bctr whose targets cannot be proven: CTR can hold "
         "any value there)\n"},
        // A function pointer's code word: an indirect jump, not a table.
        {{{FN_A, 0xE9230000u}, {FN_A + 4, 0x7D2903A6u}, {FN_A + 8, 0xE8430008u}, {FN_A + 12, 0x4E800420u}},
         "ppu-lift: cannot lift 0x0001000C: word 0x4E800420 (bctr whose targets cannot be proven: CTR can hold "
         "any value there)\n"},
    };
    for (const Row &row : rows) {
        LiftImage img = image(row.code);
        std::string err;
        EXPECT_TRUE(lift(img, FN_A, &err).empty());
        EXPECT_EQ(err, row.message);
    }
}

// Code after a call that does not return is the traceback table's zero word: the path traps there
// instead of running into data, and the rest of the table is skipped, not refused.
TEST(PpuLiftFlow, CallIntoNoReturnThenZeroWordTraps) {
    LiftImage img = image({{FN_A, 0x48000101u}, {FN_A + 4, NOP}, {FN_A + 8, 0}, {FN_A + 12, 1}, {FN_A + 16, 0x80000000u}});
    LiftPlan plan;
    std::string text = lift(img, FN_A, nullptr, &plan);
    EXPECT_NE(text.find("    ppu_op_ori(&r, 0, 0, 0);  // 00010004: 60000000\n    __builtin_trap();"), std::string::npos)
        << text;
    EXPECT_EQ(plan.body.size(), 2u);
    EXPECT_EQ(plan.skipped_words, 2u);  // the two non-zero traceback words; zeros are not counted
}

// Running off the end of a function into the next entry continues there as a tail call.
TEST(PpuLiftFlow, FallingIntoTheNextEntryIsATailCall) {
    LiftImage img = image({{FN_A, 0x38630001u}, {FN_A + 4, BLR}}, {FN_A + 4});
    std::string text = lift(img, FN_A);
    EXPECT_NE(text.find("    // falls into func_00010004\n    ctx->gpr[3] = r.gpr[3];\n"
                        "    g_host_thread.pending_call = func_00010004;\n    return;"),
              std::string::npos)
        << text;
}

// Rule 12: the callee-saved registers the function saves in its frame are taken at entry and
// written back at every return and tail call; ones it does not save are left alone.
TEST(PpuLiftFlow, CalleeSavedRegistersWrittenBackAtEveryExit) {
    LiftImage img = image({
        {FN_A + 0x00, 0xFBE1FFF8u},  // std r31,-8(r1)
        {FN_A + 0x04, 0xFBC1FFF0u},  // std r30,-16(r1)
        {FN_A + 0x08, 0xF821FF81u},  // stdu r1,-128(r1)
        {FN_A + 0x0C, 0x7C7F1B78u},  // mr r31,r3
        {FN_A + 0x10, 0x3A400005u},  // li r18,5: not saved, so not restored
        {FN_A + 0x14, 0x2C030000u},  // cmpwi r3,0
        {FN_A + 0x18, 0x4D820020u},  // beqlr
        {FN_A + 0x1C, 0x41810014u},  // bgt .+20 -> FN_A + 0x30
        {FN_A + 0x20, 0x38210080u},  // addi r1,r1,128
        {FN_A + 0x24, 0xEBE1FFF8u},  // ld r31,-8(r1)
        {FN_A + 0x28, 0xEBC1FFF0u},  // ld r30,-16(r1)
        {FN_A + 0x2C, BLR},
        {FN_A + 0x30, 0x480000D0u},  // b fn_b
    });
    std::string text = lift(img, FN_A);
    EXPECT_NE(text.find("    const uint64_t saved_r30 = ctx->gpr[30];\n    const uint64_t saved_r31 = ctx->gpr[31];\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("saved_r18"), std::string::npos) << text;
    // At the exits the registers the function saves get their entry values; r18, which it does not
    // save, and CR are written back from the locals.
    EXPECT_NE(text.find("    if (ppu_op_bc_test(&r, 12, 2)) {  // 00010018: 4D820020\n"
                        "        ctx->gpr[18] = r.gpr[18];\n        ctx->cr = (ctx->cr & 0x0FFFFFFFu) | crf[0] << 28;\n"
                        "        ctx->gpr[30] = saved_r30;\n        ctx->gpr[31] = saved_r31;\n        return;\n    }"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    ppu_op_ld(&r, 30, -16, 1);  // 00010028: EBC1FFF0\n    // return  // 0001002C: 4E800020\n"
                        "    ctx->gpr[18] = r.gpr[18];\n    ctx->cr = (ctx->cr & 0x0FFFFFFFu) | crf[0] << 28;\n"
                        "    ctx->gpr[30] = saved_r30;\n    ctx->gpr[31] = saved_r31;\n    return;\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    ctx->gpr[30] = saved_r30;\n    ctx->gpr[31] = saved_r31;\n"
                        "    g_host_thread.pending_call = func_00010100;\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("ctx->gpr[31] = r.gpr[31];"), std::string::npos) << text;
    // The stack pointer is in the context as soon as it changes.
    EXPECT_NE(text.find("    ppu_op_stdu(&r, 1, -128, 1);  // 00010008: F821FF81\n    ctx->gpr[1] = r.gpr[1];\n"),
              std::string::npos)
        << text;
}

// GCC's switch: a bound check, the table address from the TOC, lwax + add, mtctr, bctr.
std::vector<std::pair<uint32_t, uint32_t>> switch_code(uint32_t bound_insn) {
    return {
        {FN_A + 0x00, bound_insn},   // cmplwi r3,2 (or a nop)
        {FN_A + 0x04, 0x4181003Cu},  // bgt -> FN_A + 0x40
        {FN_A + 0x08, 0x3D22FFFFu},  // addis r9,r2,-1
        {FN_A + 0x0C, 0x78631764u},  // sldi r3,r3,2
        {FN_A + 0x10, 0x3949A000u},  // addi r10,r9,-24576: TOC - 0x16000 = RODATA
        {FN_A + 0x14, 0x7D2A1AAAu},  // lwax r9,r10,r3
        {FN_A + 0x18, 0x7D295214u},  // add r9,r9,r10
        {FN_A + 0x1C, 0x7D2903A6u},  // mtctr r9
        {FN_A + 0x20, 0x4E800420u},  // bctr
        {FN_A + 0x24, 0x3860000Au},  // case 0: li r3,10; blr
        {FN_A + 0x28, BLR},
        {FN_A + 0x2C, 0x38600014u},  // case 1: li r3,20; blr
        {FN_A + 0x30, BLR},
        {FN_A + 0x34, 0x3860001Eu},  // case 2: li r3,30; blr
        {FN_A + 0x38, BLR},
        {FN_A + 0x40, 0x3860FFFFu},  // default: li r3,-1; blr
        {FN_A + 0x44, BLR},
    };
}

const std::vector<std::pair<uint32_t, uint32_t>> SWITCH_TABLE = {
    {RODATA + 0, FN_A + 0x24 - RODATA},
    {RODATA + 4, FN_A + 0x2C - RODATA},
    {RODATA + 8, FN_A + 0x34 - RODATA},
};

TEST(PpuLiftFlow, JumpTableBecomesASwitchWithIndirectDefault) {
    LiftImage img = image(switch_code(0x28030002u), {}, SWITCH_TABLE);
    LiftPlan plan;
    std::string text = lift(img, FN_A, nullptr, &plan);
    ASSERT_EQ(plan.tables.size(), 1u);
    EXPECT_EQ(plan.tables[0].targets, (std::vector<uint32_t>{FN_A + 0x24, FN_A + 0x2C, FN_A + 0x34}));
    // The default hands the registers the table code changed to the indirect call.
    EXPECT_NE(text.find("    switch (static_cast<uint32_t>(r.ctr)) {  // 00010020: 4E800420\n"
                        "    case 0x00010024u: goto L_00010024;\n    case 0x0001002Cu: goto L_0001002C;\n"
                        "    case 0x00010034u: goto L_00010034;\n"
                        "    default:\n        ctx->gpr[3] = r.gpr[3];\n        ctx->gpr[9] = r.gpr[9];\n"
                        "        ctx->gpr[10] = r.gpr[10];\n        ctx->cr = (ctx->cr & 0x0FFFFFFFu) | crf[0] << 28;\n        ctx->ctr = r.ctr;\n"
                        "        ppu_indirect_call(ctx);\n        return;\n    }\n"
                        "L_00010024:\n    ppu_op_addi(&r, 3, 0, 10);"),
              std::string::npos)
        << text;
}

// The index masked to a byte on the way (a switch over a char): the compare sees a masked copy,
// the shift masks the original; both come from the same subtraction.
TEST(PpuLiftFlow, JumpTableOverAMaskedIndex) {
    LiftImage img = image(
        {
            {FN_A + 0x00, 0x3963FFDBu},  // addi r11,r3,-37
            {FN_A + 0x04, 0x5566063Eu},  // clrlwi r6,r11,24
            {FN_A + 0x08, 0x28060001u},  // cmplwi r6,1
            {FN_A + 0x0C, 0x41810030u},  // bgt -> FN_A + 0x3C
            {FN_A + 0x10, 0x3CC2FFFFu},  // addis r6,r2,-1
            {FN_A + 0x14, 0x796B15A8u},  // rldic r11,r11,2,54
            {FN_A + 0x18, 0x38A6A000u},  // addi r5,r6,-24576: RODATA
            {FN_A + 0x1C, 0x7CC55AAAu},  // lwax r6,r5,r11
            {FN_A + 0x20, 0x7CC62A14u},  // add r6,r6,r5
            {FN_A + 0x24, 0x7CC903A6u},  // mtctr r6
            {FN_A + 0x28, 0x4E800420u},  // bctr
            {FN_A + 0x2C, 0x3860000Au},  // case 0: li r3,10; blr
            {FN_A + 0x30, BLR},
            {FN_A + 0x34, 0x38600014u},  // case 1: li r3,20; blr
            {FN_A + 0x38, BLR},
            {FN_A + 0x3C, 0x3860FFFFu},  // default
            {FN_A + 0x40, BLR},
        },
        {}, {{RODATA + 0, FN_A + 0x2C - RODATA}, {RODATA + 4, FN_A + 0x34 - RODATA}});
    LiftPlan plan;
    lift(img, FN_A, nullptr, &plan);
    ASSERT_EQ(plan.tables.size(), 1u);
    EXPECT_EQ(plan.tables[0].targets, (std::vector<uint32_t>{FN_A + 0x2C, FN_A + 0x34}));
}

// What must be proven for the table to hold: its bound compares the index, every path to the load
// passes the bound, and the table lies in memory nothing writes.
TEST(PpuLiftFlow, JumpTableWithoutAProvenBoundIsRefused) {
    const char *unbounded =
        "ppu-lift: cannot lift 0x00010020: word 0x4E800420 (bctr whose targets cannot be proven: CTR can hold any "
        "value there)\n";
    struct Row {
        const char *what;
        std::vector<std::pair<uint32_t, uint32_t>> code;
        std::vector<std::pair<uint32_t, uint32_t>> data;
        const char *message;
    } rows[] = {
        {"no compare", switch_code(NOP), SWITCH_TABLE, unbounded},
        {"a compare of another register", switch_code(0x28040002u), SWITCH_TABLE, unbounded},
        {"a signed compare (a negative index passes it)", switch_code(0x2C030002u), SWITCH_TABLE, unbounded},
        {"an entry outside the code", switch_code(0x28030002u),
         {{RODATA + 0, FN_A + 0x24 - RODATA}, {RODATA + 4, 0}, {RODATA + 8, FN_A + 0x34 - RODATA}},
         "ppu-lift: cannot lift 0x00010020: word 0x4E800420 (bctr to 0x00012000, which is no code)\n"},
    };
    for (const Row &row : rows) {
        LiftImage img = image(row.code, {}, row.data);
        std::string err;
        EXPECT_TRUE(lift(img, FN_A, &err).empty()) << row.what;
        EXPECT_EQ(err, row.message) << row.what;
    }

    // A table in writable memory can change under the program.
    LiftImage writable = image(switch_code(0x28030002u));
    writable.sections[2].flags |= LIFT_SHF_WRITE;
    for (auto &dw : SWITCH_TABLE) put(&writable.sections[2], dw.first, dw.second);
    std::string err;
    EXPECT_TRUE(lift(writable, FN_A, &err).empty());
    EXPECT_EQ(err, unbounded);

    // An index that only grows around a loop: no bound, however many turns the walk follows.
    LiftImage growing = image(
        {
            {FN_A + 0x00, 0x38600000u},  // li r3,0
            {FN_A + 0x04, 0x3D22FFFFu},  // loop: addis r9,r2,-1
            {FN_A + 0x08, 0x78681764u},  // sldi r8,r3,2
            {FN_A + 0x0C, 0x3949A000u},  // addi r10,r9,-24576: RODATA
            {FN_A + 0x10, 0x7D2A42AAu},  // lwax r9,r10,r8
            {FN_A + 0x14, 0x7D295214u},  // add r9,r9,r10
            {FN_A + 0x18, 0x7D2903A6u},  // mtctr r9
            {FN_A + 0x1C, 0x4E800420u},  // bctr
            {FN_A + 0x20, 0x38630001u},  // case 0: addi r3,r3,1
            {FN_A + 0x24, 0x4BFFFFE0u},  // b loop
            {FN_A + 0x28, BLR},          // case 1
        },
        {}, {{RODATA + 0, FN_A + 0x20 - RODATA}, {RODATA + 4, FN_A + 0x20 - RODATA}, {RODATA + 8, FN_A + 0x28 - RODATA}});
    EXPECT_TRUE(lift(growing, FN_A, &err).empty());
    EXPECT_EQ(err.rfind("ppu-lift: cannot lift 0x0001001C: word 0x4E800420 (bctr ", 0), 0u) << err;
}

// Two ways into one dispatch: both must bound the index. Here the path taken when r4 is 0 skips the
// bound (replaced by a nop the table is proven again).
TEST(PpuLiftFlow, JumpTableBoundMustHoldOnEveryPath) {
    auto code = [](uint32_t skip) {
        return std::vector<std::pair<uint32_t, uint32_t>>{
            {FN_A + 0x00, 0x2F040000u},  // cmpwi cr6,r4,0
            {FN_A + 0x04, skip},         // beq cr6 -> FN_A + 0x10, past the bound
            {FN_A + 0x08, 0x2B830002u},  // cmplwi cr7,r3,2
            {FN_A + 0x0C, 0x419D003Cu},  // bgt cr7 -> FN_A + 0x48
            {FN_A + 0x10, 0x3D22FFFFu},  // addis r9,r2,-1
            {FN_A + 0x14, 0x78631764u},  // sldi r3,r3,2
            {FN_A + 0x18, 0x3949A000u},  // addi r10,r9,-24576: RODATA
            {FN_A + 0x1C, 0x7D2A1AAAu},  // lwax r9,r10,r3
            {FN_A + 0x20, 0x7D295214u},  // add r9,r9,r10
            {FN_A + 0x24, 0x7D2903A6u},  // mtctr r9
            {FN_A + 0x28, 0x4E800420u},  // bctr
            {FN_A + 0x2C, 0x3860000Au}, {FN_A + 0x30, BLR},
            {FN_A + 0x34, 0x38600014u}, {FN_A + 0x38, BLR},
            {FN_A + 0x3C, 0x3860001Eu}, {FN_A + 0x40, BLR},
            {FN_A + 0x48, 0x3860FFFFu}, {FN_A + 0x4C, BLR},
        };
    };
    const std::vector<std::pair<uint32_t, uint32_t>> table = {
        {RODATA + 0, FN_A + 0x2C - RODATA}, {RODATA + 4, FN_A + 0x34 - RODATA}, {RODATA + 8, FN_A + 0x3C - RODATA}};
    std::string err;
    LiftImage skipping = image(code(0x419A000Cu), {}, table);
    EXPECT_TRUE(lift(skipping, FN_A, &err).empty());
    EXPECT_EQ(err, "ppu-lift: cannot lift 0x00010028: word 0x4E800420 (bctr whose targets cannot be proven: CTR "
                   "can hold any value there)\n");

    LiftImage bounded = image(code(NOP), {}, table);
    LiftPlan plan;
    EXPECT_FALSE(lift(bounded, FN_A, &err, &plan).empty()) << err;
    ASSERT_EQ(plan.tables.size(), 1u);
    EXPECT_EQ(plan.tables[0].targets, (std::vector<uint32_t>{FN_A + 0x2C, FN_A + 0x34, FN_A + 0x3C}));
}

// The -O0 form: the index lives in the stack frame between the bound and the load, the table sits
// right after the bctr and holds offsets from its own start, read with lwz + extsw. Anything that may
// write the index's word between the bound and the reload undoes the proof.
TEST(PpuLiftFlow, JumpTableWithTheIndexInTheStackFrame) {
    auto code = [](uint32_t between) {
        return std::vector<std::pair<uint32_t, uint32_t>>{
            {FN_A + 0x00, 0x90610070u},  // stw r3,112(r1)
            {FN_A + 0x04, 0x81210070u},  // lwz r9,112(r1)
            {FN_A + 0x08, 0x2B890002u},  // cmplwi cr7,r9,2
            {FN_A + 0x0C, 0x419D0054u},  // bgt cr7 -> FN_A + 0x60
            {FN_A + 0x10, between},
            {FN_A + 0x14, 0x81210070u},  // lwz r9,112(r1)
            {FN_A + 0x18, 0x792A1764u},  // sldi r10,r9,2
            {FN_A + 0x1C, 0x3D02FFFFu},  // addis r8,r2,-1
            {FN_A + 0x20, 0x3908803Cu},  // addi r8,r8,-32708: FN_A + 0x3C
            {FN_A + 0x24, 0x7D2A4214u},  // add r9,r10,r8
            {FN_A + 0x28, 0x81290000u},  // lwz r9,0(r9)
            {FN_A + 0x2C, 0x7D2A07B4u},  // extsw r10,r9
            {FN_A + 0x30, 0x7D2A4214u},  // add r9,r10,r8
            {FN_A + 0x34, 0x7D2903A6u},  // mtctr r9
            {FN_A + 0x38, 0x4E800420u},  // bctr
            {FN_A + 0x3C, 0x0000000Cu},  // the table: case 0
            {FN_A + 0x40, 0x00000014u},  // case 1
            {FN_A + 0x44, 0x0000001Cu},  // case 2
            {FN_A + 0x48, 0x3860000Au}, {FN_A + 0x4C, BLR},
            {FN_A + 0x50, 0x38600014u}, {FN_A + 0x54, BLR},
            {FN_A + 0x58, 0x3860001Eu}, {FN_A + 0x5C, BLR},
            {FN_A + 0x60, 0x3860FFFFu}, {FN_A + 0x64, BLR},
        };
    };
    struct Row {
        uint32_t between;
        const char *what;
        bool proven;
    } rows[] = {
        {NOP, "nothing", true},
        {0x90810078u, "stw r4,120(r1): another word", true},
        {0x90810070u, "stw r4,112(r1): the index's word", false},
        {0x98810073u, "stb r4,115(r1): a byte of it", false},
        {0x480000F1u, "bl fn_b: a call may write the frame", false},
        {0x90840000u, "stw r4,0(r4): a store through an unknown pointer", false},
    };
    for (const Row &row : rows) {
        LiftImage img = image(code(row.between));
        LiftPlan plan;
        std::string err;
        std::string text = lift(img, FN_A, &err, &plan);
        if (!row.proven) {
            EXPECT_TRUE(text.empty()) << row.what;
            EXPECT_EQ(err, "ppu-lift: cannot lift 0x00010038: word 0x4E800420 (bctr whose targets cannot be proven: "
                           "CTR can hold any value there)\n")
                << row.what;
            continue;
        }
        ASSERT_EQ(plan.tables.size(), 1u) << row.what << ": " << err;
        EXPECT_EQ(plan.tables[0].targets, (std::vector<uint32_t>{FN_A + 0x48, FN_A + 0x50, FN_A + 0x58})) << row.what;
        // The table's words are data: never decoded as instructions.
        for (const LiftInsn &i : plan.body) EXPECT_TRUE(i.addr < FN_A + 0x3C || i.addr >= FN_A + 0x48) << row.what;
    }
}

// A table entry naming another function's entry is a tail call: it reaches the default, and the
// function's code is not walked as a case.
TEST(PpuLiftFlow, JumpTableEntryOfAnotherFunctionIsATailCall) {
    LiftImage img = image(switch_code(0x28030002u), {},
                          {{RODATA + 0, FN_A + 0x24 - RODATA}, {RODATA + 4, FN_B - RODATA}, {RODATA + 8, FN_A + 0x34 - RODATA}});
    LiftPlan plan;
    std::string err;
    std::string text = lift(img, FN_A, &err, &plan);
    ASSERT_EQ(plan.tables.size(), 1u) << err;
    EXPECT_EQ(plan.tables[0].targets, (std::vector<uint32_t>{FN_A + 0x24, FN_A + 0x34}));
    EXPECT_EQ(text.find("L_00010100"), std::string::npos) << text;
}

// A conditional bcctr through a proven table: the switch runs only when the condition holds.
TEST(PpuLiftFlow, ConditionalBctrThroughATable) {
    std::vector<std::pair<uint32_t, uint32_t>> code = switch_code(0x28030002u);
    for (auto &cw : code)
        if (cw.first == FN_A + 0x20) cw.second = 0x4C9A0420u;  // bnectr cr6
    LiftImage img = image(code, {}, SWITCH_TABLE);
    LiftPlan plan;
    std::string err;
    std::string text = lift(img, FN_A, &err, &plan);
    ASSERT_EQ(plan.tables.size(), 1u) << err;
    EXPECT_NE(text.find("    if (ppu_op_bcctr_test(&r, 4, 26)) {  // 00010020: 4C9A0420\n"
                        "        switch (static_cast<uint32_t>(r.ctr)) {\n"
                        "        case 0x00010024u: goto L_00010024;\n        case 0x0001002Cu: goto L_0001002C;\n"
                        "        case 0x00010034u: goto L_00010034;\n        default:\n"
                        "            ctx->gpr[3] = r.gpr[3];\n            ctx->gpr[9] = r.gpr[9];\n"
                        "            ctx->gpr[10] = r.gpr[10];\n            ctx->cr = (ctx->cr & 0x0FFFFFFFu) | crf[0] << 28;\n            ctx->ctr = r.ctr;\n"
                        "            ppu_indirect_call(ctx);\n            return;\n        }\n    }\n"),
              std::string::npos)
        << text;
}

// A few instructions from FN_A on, and what the lifted text of FN_A must and must not contain.
struct CodeRow {
    const char *what;
    std::vector<std::pair<uint32_t, uint32_t>> code;
    std::vector<const char *> expect;
    std::vector<const char *> absent;
};

void check_code_rows(const std::vector<CodeRow> &rows) {
    for (const CodeRow &row : rows) {
        LiftImage img = image(row.code);
        std::string err;
        std::string text = lift(img, FN_A, &err);
        ASSERT_FALSE(text.empty()) << row.what << ": " << err;
        for (const char *e : row.expect) EXPECT_NE(text.find(e), std::string::npos) << row.what << "\n" << text;
        for (const char *a : row.absent) EXPECT_EQ(text.find(a), std::string::npos) << row.what << "\n" << text;
    }
}

// The registers live in the locals; only those an instruction may have changed since the context
// was last current are written back, before calls and exits, whichever path led there.
TEST(PpuLiftFlow, RegisterLocalsWrittenBackWhereChanged) {
    const std::vector<CodeRow> rows = {
        {"each register once, at the next call or exit after it changed",
         {{FN_A, 0x38630001u}, {FN_A + 4, 0x480000FDu}, {FN_A + 8, 0x38840001u}, {FN_A + 12, BLR}},
         {"    ppu_op_addi(&r, 3, 3, 1);  // 00010000: 38630001\n    r.lr = ctx->lr = 0x00010008ull;"
          "  // 00010004: 480000FD\n    ctx->gpr[3] = r.gpr[3];\n    func_00010100(ctx);\n",
          "    // return  // 0001000C: 4E800020\n    ctx->gpr[4] = r.gpr[4];\n    return;\n"},
         {"ctx->gpr[3] = r.gpr[3];\n    return;"}},
        {"paths that meet bring their changes together",
         {{FN_A, 0x2C030000u}, {FN_A + 4, 0x41820008u}, {FN_A + 8, 0x38A50001u}, {FN_A + 12, 0x480000F5u},
          {FN_A + 16, BLR}},
         {"    ctx->gpr[5] = r.gpr[5];\n    ctx->cr = (ctx->cr & 0x0FFFFFFFu) | crf[0] << 28;\n    func_00010100(ctx);\n"}, {}},
        {"a loop's back edge brings the changes of its end to its top",
         {{FN_A, 0x48000101u}, {FN_A + 4, 0x38C60001u}, {FN_A + 8, 0x2C06000Au}, {FN_A + 12, 0x4180FFF4u},
          {FN_A + 16, BLR}},
         {"L_00010000:\n    r.lr = ctx->lr = 0x00010004ull;  // 00010000: 48000101\n    ctx->gpr[6] = r.gpr[6];\n"
          "    ctx->cr = (ctx->cr & 0x0FFFFFFFu) | crf[0] << 28;\n    func_00010100(ctx);\n"},
         {}},
        {"a vector op runs on the context: the registers it reads go there first, CR comes back",
         {{FN_A, 0x38630010u}, {FN_A + 4, 0x38A50001u}, {FN_A + 8, 0x7C2320CEu}, {FN_A + 12, 0x10221C86u},
          {FN_A + 16, BLR}},
         {"    ctx->gpr[3] = r.gpr[3];\n    ppu_op_lvx(ctx, 1, 3, 4);",
          "    ppu_op_vcmpequw_rc(ctx, 1, 2, 3);  // 0001000C: 10221C86\n    crf[6] = ctx->cr >> 4 & 0xFu;\n",
          "    ctx->gpr[5] = r.gpr[5];\n    return;"},
         {"ctx->gpr[5] = r.gpr[5];\n    ppu_op_lvx", "ctx->gpr[3] = r.gpr[3];\n    return;"}},
        {"load multiple picks its registers at run time: everything goes to the context and comes back",
         {{FN_A, 0x38630001u}, {FN_A + 4, 0xBBA1FFF4u}, {FN_A + 8, BLR}},
         {"    ctx->gpr[3] = r.gpr[3];\n    ppu_op_lmw(ctx, 29, -12, 1);  // 00010004: BBA1FFF4\n"
          "    lifted_regs_load(r, crf, ctx);\n    // return"},
         {}},
        {"a taken trap writes back before it stops the process",
         {{FN_A, 0x38630001u}, {FN_A + 4, 0x0B090000u}, {FN_A + 8, BLR}},
         {"    if (ppu_op_tdi_test(&r, 24, 9, 0)) {  // 00010004: 0B090000\n        ctx->gpr[3] = r.gpr[3];\n"
          "        __builtin_trap();\n    }"},
         {}},
        {"nops write nothing",
         {{FN_A, NOP}, {FN_A + 4, 0x60420000u}, {FN_A + 8, 0x7C631B78u}, {FN_A + 12, BLR}},
         {"    // return  // 0001000C: 4E800020\n    return;\n"}, {}},
    };
    check_code_rows(rows);
}

// CR lives in one local per field: a compare writes its field's local, a branch reads the field it
// tests, and the word is composed only where it is read whole (mfcr) or written back (the fields
// that changed, into the context's word).
TEST(PpuLiftFlow, CrFieldsInLocalsComposedWhereTheWordIsRead) {
    const uint32_t CMPWI_CR7 = 0x2F830000u, CMPWI_CR0 = 0x2C030000u, BEQ_CR7 = 0x419E0008u, MFCR_R3 = 0x7C600026u,
                   CRXOR_6 = 0x4CC63182u, MTCR_R3 = 0x7C6FF120u;
    const std::vector<CodeRow> rows = {
        {"a compare writes its field, the branch reads it, the return writes that field back",
         {{FN_A, CMPWI_CR7}, {FN_A + 4, BEQ_CR7}, {FN_A + 8, 0x38630001u}, {FN_A + 12, BLR}},
         {"    r.cr = 0u;\n    ppu_op_cmpi(&r, 7, 0, 3, 0);  // 00010000: 2F830000\n    crf[7] = r.cr & 0xFu;\n"
          "    r.cr = crf[7];\n    if (ppu_op_bc_test(&r, 12, 30)) goto L_0001000C;",
          "    ctx->cr = (ctx->cr & 0xFFFFFFF0u) | crf[7];\n    return;"},
         {"ctx->cr = r.cr", "r.cr = ctx->cr"}},
        {"two changed fields go back in one statement",
         {{FN_A, CMPWI_CR0}, {FN_A + 4, CMPWI_CR7}, {FN_A + 8, BLR}},
         {"    ctx->cr = (ctx->cr & 0x0FFFFFF0u) | crf[0] << 28 | crf[7];\n    return;"},
         {"crf[7];\n    ctx->cr ="}},
        {"mfcr reads every field",
         {{FN_A, MFCR_R3}, {FN_A + 4, BLR}},
         {"    r.cr = crf[0] << 28 | crf[1] << 24 | crf[2] << 20 | crf[3] << 16 | crf[4] << 12 | crf[5] << 8 | "
          "crf[6] << 4 | crf[7];\n    ppu_op_mfcr(&r, 3);"},
         {"ctx->cr ="}},
        {"a bit operation reads and writes its field",
         {{FN_A, CRXOR_6}, {FN_A + 4, BLR}},
         {"    r.cr = crf[1] << 24;\n    ppu_op_crxor(&r, 6, 6, 6);  // 00010000: 4CC63182\n"
          "    crf[1] = r.cr >> 24 & 0xFu;\n",
          "    ctx->cr = (ctx->cr & 0xF0FFFFFFu) | crf[1] << 24;\n"},
         {}},
        {"mtcr writes every field whole: the context's word is replaced",
         {{FN_A, MTCR_R3}, {FN_A + 4, BLR}},
         {"    r.cr = 0u;\n    ppu_op_mtcrf(&r, 255, 3);",
          "    ctx->cr = crf[0] << 28 | crf[1] << 24 | crf[2] << 20 | crf[3] << 16 | crf[4] << 12 | crf[5] << 8 | "
          "crf[6] << 4 | crf[7];\n    return;"},
         {}},
    };
    check_code_rows(rows);
}

// Consecutive floating-point arithmetic computes its results first and tests the registers it
// wrote for a NaN once; on a NaN it puts back what it overwrote and runs instruction by instruction.
// A branch target starts a new run; Rc forms and other operations are outside runs.
TEST(PpuLiftFlow, ArithmeticRunsShareOneNanTest) {
    const uint32_t FMUL_11 = 0xFD6B0272u, FMUL_12 = 0xFD8C02B2u, FADD_0_11 = 0xFC00582Au, FADD_0_12 = 0xFC00602Au,
                   FADD_RC = 0xFC00582Bu, BNE_BACK_8 = 0x4082FFF8u;
    const std::vector<CodeRow> rows = {
        {"four instructions, three registers written, two tests in one condition",
         {{FN_A, FMUL_11}, {FN_A + 4, FMUL_12}, {FN_A + 8, FADD_0_11}, {FN_A + 12, FADD_0_12}, {FN_A + 16, BLR}},
         {"    {  // 00010000..0001000C: one NaN test for the run\n",
          // the host results, then one test; a NaN puts back all three and runs the exact ops
          "        ppu_fp_run_fadd(&r, 0, 0, 12);  // 0001000C: FC00602A\n"
          "        if (__builtin_expect(ppu_fp_run_nan(&r, 11, 12) | ppu_fp_run_nan(&r, 0, 0), 0)) {\n"
          "            ppu_fpr_set_dbl(&r, 11, run_f11);\n            ppu_fpr_set_dbl(&r, 12, run_f12);\n"
          "            ppu_fpr_set_dbl(&r, 0, run_f0);\n"
          "            ppu_op_fmul(&r, 11, 11, 9);  // 00010000: FD6B0272\n",
          "            ppu_op_fadd(&r, 0, 0, 12);  // 0001000C: FC00602A\n        }\n    }\n    // return",
          "    ppu_fpr_set_dbl(ctx, 0, ppu_fpr_dbl(&r, 0));"},
         {"\n    ppu_op_f"}},
        {"a branch into the middle starts a new run",
         {{FN_A, FMUL_11}, {FN_A + 4, FADD_0_11}, {FN_A + 8, FADD_0_12}, {FN_A + 12, BNE_BACK_8}, {FN_A + 16, BLR}},
         {"    ppu_op_fmul(&r, 11, 11, 9);  // 00010000: FD6B0272\nL_00010004:\n"
          "    {  // 00010004..00010008: one NaN test for the run\n        const double run_f0 = ppu_fpr_dbl(&r, 0);\n",
          "        if (__builtin_expect(ppu_fp_run_nan(&r, 0, 0), 0)) {\n"},
         {"00010000..", "ppu_fp_run_fmul"}},
        {"an Rc form ends a run and is none itself",
         {{FN_A, FMUL_11}, {FN_A + 4, FADD_RC}, {FN_A + 8, FADD_0_12}, {FN_A + 12, BLR}},
         {"    ppu_op_fmul(&r, 11, 11, 9);", "ppu_op_fadd_rc(&r, 0, 0, 11);", "    ppu_op_fadd(&r, 0, 0, 12);"},
         {"ppu_fp_run"}},
    };
    check_code_rows(rows);
}

// A loop placed below the entry: the host function starts by jumping to the entry's label.
TEST(PpuLiftFlow, BodyBelowTheEntryStartsWithAJumpToIt) {
    // fn at 0x10010 branches back to a loop at 0x10008 that belongs to no other function.
    LiftImage img = image({{FN_A, BLR},
                           {FN_A + 0x08, 0x3863FFFFu},   // addi r3,r3,-1
                           {FN_A + 0x0C, 0x4E800020u},   // blr
                           {FN_A + 0x10, 0x4BFFFFF8u}},  // b 0x10008
                          {FN_A + 0x10});
    std::string text = lift(img, FN_A + 0x10);
    EXPECT_NE(text.find("void func_00010010(PpuContext *ctx) {\n    PpuContext r;\n    uint32_t crf[8];\n    lifted_regs_load(r, crf, ctx);\n"
                        "    goto L_00010010;\nL_00010008:\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("L_00010010:\n    goto L_00010008;"), std::string::npos) << text;
}

TEST(PpuLiftFlow, BareFunctionsDoNotNameTheContext) {
    LiftImage img = image({{FN_A, 0x48000100u}});
    EXPECT_NE(lift(img, FN_A).find("void func_00010000(PpuContext *) {\n"), std::string::npos);
    EXPECT_NE(lift(img, FN_B).find("void func_00010100(PpuContext *) {\n    // return"), std::string::npos);
}

TEST(PpuLiftFlow, ImportStubDispatchesTheNameNid) {
    LiftImage img = image({{FN_A, BLR}});
    std::string text = lift(img, STUB);
    // cellFsClose's NID is 0x2CB51F0D.
    EXPECT_EQ(text, "// func_00011000: cellFsClose\nvoid func_00011000(PpuContext *ctx) {\n"
                    "    ppu_hle_dispatch(0x2CB51F0Du, ctx);\n}\n\n");
    EXPECT_EQ(nid_from_name("cellFsClose"), 0x2CB51F0Du);
}

TEST(PpuLiftFlow, ProgramShape) {
    LiftImage img = image({{FN_A, 0x48000101u}, {FN_A + 4, BLR}});
    std::string out, err;
    LiftStats stats;
    ASSERT_TRUE(lift_emit_program(&img, "prog.elf", &out, &stats, &err)) << err;
    EXPECT_EQ(stats.functions, 3u);
    EXPECT_EQ(stats.imports, 1u);
    const char *in_order[] = {
        "// Lifted by ppu-lift from prog.elf.",
        "#include \"runtime/ppu/ppu_ops.h\"\n#include \"runtime/ppu/ppu_func_table.h\"\n"
        "#include \"runtime/syscall/ppu_syscall.h\"\n#include \"runtime/hle/hle.h\"\n#include \"runtime/memory/vm.h\"\n",
        "namespace {\n",
        "constexpr uint64_t LIFTED_TOC = 0x28000ull;\n",
        "[[gnu::always_inline]] inline void lifted_regs_load(PpuContext &r, uint32_t (&crf)[8], const PpuContext *ctx) {\n"
        "    r.gpr[0] = ctx->gpr[0];\n",
        "    ppu_fpr_set_dbl(&r, 31, ppu_fpr_dbl(ctx, 31));\n    crf[0] = ctx->cr >> 28 & 0xFu;\n"
        "    crf[1] = ctx->cr >> 24 & 0xFu;\n    crf[2] = ctx->cr >> 20 & 0xFu;\n    crf[3] = ctx->cr >> 16 & 0xFu;\n"
        "    crf[4] = ctx->cr >> 12 & 0xFu;\n    crf[5] = ctx->cr >> 8 & 0xFu;\n    crf[6] = ctx->cr >> 4 & 0xFu;\n"
        "    crf[7] = ctx->cr & 0xFu;\n    r.xer = ctx->xer;\n"
        "    r.lr = ctx->lr;\n    r.ctr = ctx->ctr;\n    r.fpscr = ctx->fpscr;\n}\n",
        "void func_00010000(PpuContext *ctx);\nvoid func_00010100(PpuContext *ctx);\nvoid func_00011000(PpuContext *ctx);\n",
        "void func_00010000(PpuContext *ctx) {\n",
        "}  // namespace\n",
        "extern \"C\" const GeneratedFunctionRow ppu_generated_functions[] = {\n"
        "    {0x00010000u, reinterpret_cast<uint64_t>(&func_00010000), reinterpret_cast<uint64_t>(\"func_00010000\")},\n"
        "    {0x00010100u, reinterpret_cast<uint64_t>(&func_00010100), reinterpret_cast<uint64_t>(\"func_00010100\")},\n"
        "    {0x00011000u, reinterpret_cast<uint64_t>(&func_00011000), reinterpret_cast<uint64_t>(\"func_00011000\")},\n"
        "    {0, 0, 0},\n};\n",
        "extern \"C\" const uint64_t ppu_generated_function_count = 3;\n",
    };
    size_t at = 0;
    for (const char *piece : in_order) {
        size_t found = out.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece << "\n---\n" << out;
        at = found + std::string(piece).size();
    }
}

TEST(PpuLiftFlow, ImportWithoutNameIsRefused) {
    LiftImage img = image({{FN_A, BLR}});
    img.functions[lift_image_function_at(&img, STUB)].name.clear();
    std::string out, err;
    LiftStats stats;
    EXPECT_FALSE(lift_emit_program(&img, "prog.elf", &out, &stats, &err));
    EXPECT_EQ(err, "ppu-lift: import stub at 0x00011000 has no symbol name (its NID is the name's)\n");
}

// Extents: up to the next code start, the last function up to its section's end.
TEST(PpuLiftFlow, ExtentsAndImports) {
    LiftImage img = image({{FN_A, BLR}});
    ASSERT_EQ(img.functions.size(), 3u);
    EXPECT_EQ(img.functions[0].end, FN_B);
    EXPECT_EQ(img.functions[1].end, TEXT + 0x1000);
    EXPECT_EQ(img.functions[2].end, STUBS + 0x20);
    EXPECT_FALSE(img.functions[0].is_import);
    EXPECT_TRUE(img.functions[2].is_import);
}

}  // namespace

namespace {

// ELF header checks before anything is read from the file.
TEST(PpuLiftImage, RejectsWhatIsNoUsableExecutable) {
    std::vector<uint8_t> good(64, 0);
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 2, 1};
    std::copy(ident, ident + sizeof ident, good.begin());
    good[18] = 0;
    good[19] = 21;  // EM_PPC64
    struct Row {
        std::vector<uint8_t> file;
        const char *err;
    } rows[] = {
        {std::vector<uint8_t>(good.begin(), good.begin() + 63), "not a 64-bit big-endian ELF"},
        {[&] { auto f = good; f[4] = 1; return f; }(), "not a 64-bit big-endian ELF"},
        {[&] { auto f = good; f[5] = 1; return f; }(), "not a 64-bit big-endian ELF"},
        {[&] { auto f = good; f[19] = 20; return f; }(), "not a PowerPC 64 executable"},
        {[&] { auto f = good; f[51] = 2; return f; }(), "ELFv2 executable (the lifter reads ELFv1 function descriptors)"},
        {good, "no usable section headers (the lifter needs an unstripped executable)"},
    };
    for (const Row &r : rows) {
        LiftImage img;
        std::string err;
        EXPECT_FALSE(lift_image_parse(r.file, &img, &err));
        EXPECT_EQ(err, r.err);
    }
}

}  // namespace
