// The SPU interpreter: its decoder against the assembler's table of the instruction set, and the run
// loop's rules (lifted hand-back, stop address, stops and halts, branches and the interrupt bits,
// the system-call entry, the staged event of stop 0x110).
#include "tests/runtime/spu/spu_test_util.h"

#include "spu_asm_opcodes.h"

#include <gmock/gmock.h>

#include <set>
#include <thread>

using testing::HasSubstr;
using namespace spu_test;

namespace {

// Every mnemonic's word from spu-asm's table decodes to its name; unassigned words to ".word".
TEST(SpuInterpDecode, EveryMnemonicOfTheInstructionSet) {
    std::set<std::string> seen;
    for (const SpuAsmOpcodeRow &row : spu_asm_opcode_rows) {
        EXPECT_STREQ(spu_interp_mnemonics[spu_interp_decode(row.word)], row.name) << std::hex << row.word;
        seen.insert(row.name);
    }
    EXPECT_EQ(seen.size(), SPU_INTERP_MNEMONIC_COUNT);  // 199 mnemonics and ".word"
    for (uint32_t i = 2; i < SPU_INTERP_MNEMONIC_COUNT; ++i)
        EXPECT_LT(std::string(spu_interp_mnemonics[i - 1]), std::string(spu_interp_mnemonics[i]));
}

class SpuInterp : public testing::Test {
protected:
    CtxPtr c = new_ctx();
    void SetUp() override { runner_environment(); }
    uint32_t run(uint32_t pc, uint32_t stop_pc = 0) { return spu_interp_run(c.get(), pc, stop_pc); }
};

TEST_F(SpuInterp, StopsAtLiftedEntriesAndTheStopAddress) {
    c->image = SPU_TEST_FLOW;
    EXPECT_EQ(run(spu_test_flow_sym_main), spu_test_flow_sym_main);  // no step executed
    EXPECT_EQ(c->status, 1u);
    put_words(c.get(), 0x9000, {ri10(0x1C, 3, 3, 1), ri10(0x1C, 3, 3, 1), stop(0x77)});
    EXPECT_EQ(run(0x9000, 0x9008), 0x9008u);
    EXPECT_EQ(c->regs[3]._u32[0], 2u);
    EXPECT_EQ(run(0x9000, 0x9000), 0x9000u);
    // With image -1 neither the registry nor the stop address is asked.
    c->image = -1;
    EXPECT_EQ(run(0x9000, 0x9004), 0x77u);
    EXPECT_EQ(c->status, 2u);
    EXPECT_EQ(c->pc, 0x900Cu);
    EXPECT_EQ(spu_interp_last_steps.load(), 3u);
}

TEST_F(SpuInterp, StopsHaltsAndUndecodableWords) {
    c->image = -1;
    c->stop_code = 0x55;
    EXPECT_EQ(run(0x0), 0u);  // the zero word is stop 0
    EXPECT_EQ(c->pc, 4u);
    put_words(c.get(), 0x100, {rr(0x140, 0, 0, 0)});
    EXPECT_EQ(run(0x100), 0x3FFFu);  // stopd
    put_words(c.get(), 0x200, {ri10(0x7F, 0, 3, 5)});  // heqi r3, 5
    splat(c->regs[3], 5, 0, 0, 0);
    EXPECT_EQ(run(0x200), 0x1000u);
    EXPECT_EQ(c->status, 4u);
    EXPECT_EQ(c->pc, 0x200u);
    for (uint32_t w : {0x90000000u, 0xA1234567u, 0x00800000u}) {
        c->stop_code = 0x66;
        spu_ls_set_word(c.get(), 0x300, w);
        testing::internal::CaptureStderr();
        EXPECT_EQ(run(0x300), 0x66u);
        char want[96];
        std::snprintf(want, sizeof want, "[spu_interp] unimplemented op '.word' (0x%08X) at LS 0x00300\n", w);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
        EXPECT_EQ(c->status, 4u);
        EXPECT_EQ(c->pc, 0x300u);
    }
}

TEST_F(SpuInterp, TheCallTraceListsTheLastCallsBeforeAHalt) {
    setenv("SPU_CALLTRACE", "1", 1);
    c->image = -1;
    spu_ls_set_word(c.get(), 0x0, ri16(0x066, 0, 8));     // brsl r0, 0x20
    spu_ls_set_word(c.get(), 0x20, ri16(0x064, 0, 1));    // br 0x24
    spu_ls_set_word(c.get(), 0x24, rr(0x3D8, 0, 1, 1));   // heq r1, r1: halts
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(0x0), 0x1000u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[SPU-TRACE] halt at LS 0x00024; last 32 calls (from->to):\n   0x00000 -> 0x00020\n");
}

// Branch targets wrap within the local store; bisl and bisled write the link, bisled branches only
// with an event pending; only bi, a taken bisled and iret change the interrupt enable.
TEST_F(SpuInterp, BranchesLinksAndInterruptBits) {
    c->image = -1;
    const uint32_t E = 0x40000, D = 0x80000;
    // br -8 from 0x4: 0x3FFFC.
    spu_ls_set_word(c.get(), 0x4, ri16(0x064, 0, 0xFFFE));
    spu_ls_set_word(c.get(), 0x3FFFC, stop(0x11));
    EXPECT_EQ(run(0x4), 0x11u);
    EXPECT_EQ(c->pc, 0u);  // after the stop at 0x3FFFC comes 0
    // bisl with E: no change; bisled without an event: link written, no branch, no change.
    splat(c->regs[5], 0x800, 0, 0, 0);
    put_words(c.get(), 0x100, {rr(0x1A9, 7, 5, 0) | E});
    put_words(c.get(), 0x800, {rr(0x1AB, 8, 5, 0) | D, stop(0x12)});
    splat(c->regs[8], 1, 2, 3, 4);
    c->int_enabled = 0;
    EXPECT_EQ(run(0x100), 0x12u);
    EXPECT_EQ(reg_text(c->regs[7]), "{00000104 00000000 00000000 00000000}");
    EXPECT_EQ(reg_text(c->regs[8]), "{00000804 00000000 00000000 00000000}");
    EXPECT_EQ(c->int_enabled, 0u);
    // bi with both bits: E wins.
    put_words(c.get(), 0x200, {rr(0x1A8, 0, 5, 0) | E | D});
    put_words(c.get(), 0x800, {stop(0x13)});
    EXPECT_EQ(run(0x200), 0x13u);
    EXPECT_EQ(c->int_enabled, 1u);
    // A taken bisled with D; iret back to the interrupted address restores the registers.
    c->event_status = 1;
    c->event_mask = 1;
    put_words(c.get(), 0x300, {rr(0x1AB, 8, 5, 0) | D});
    put_words(c.get(), 0x800, {ri16(0x081, 3, 99), rr(0x1AA, 0, 0, 0) | E});
    c->srr0 = 0x304;
    c->in_interrupt = 1;
    c->int_saved_pc = 0x304;
    std::memcpy(c->int_saved_regs, c->regs, sizeof c->regs);
    spu_ls_set_word(c.get(), 0x304, stop(0x14));
    EXPECT_EQ(run(0x300), 0x14u);
    EXPECT_EQ(c->regs[3]._u32[0], 0u);  // restored
    EXPECT_EQ(c->in_interrupt, 0u);
    EXPECT_EQ(c->int_enabled, 1u);
}

// At 0xA70 the kernel's system call comes before the lifted hand-back.
TEST_F(SpuInterp, TheSystemCallEntry) {
    c->image = SPU_TEST_FLOW;
    c->pm_mode = 1;
    spu_ls_set_word(c.get(), 0x27C4, 0xA70);
    splat(c->regs[0], 0x9000, 0, 0, 0);
    splat(c->regs[3], 5, 5, 5, 5);
    spu_ls_set_word(c.get(), 0x9000, stop(0x15));
    EXPECT_EQ(run(0xA70), 0x15u);
    EXPECT_EQ(c->regs[3]._u32[0], 0u);
    EXPECT_EQ(c->image, SPU_TEST_FLOW);
}

// Stop 0x110 with an event staged by the port send: the program reads 0 and the three words; the
// queue number it wrote is taken out of its outbound mailbox. A context of no thread takes only its
// own thread's send's event.
TEST_F(SpuInterp, AStagedEventAnswersTheReceiveStop) {
    CtxPtr f = flow_ctx();
    f->image = -1;
    const uint32_t ticket = spu_staged_event_stage(7, 0, 0xA1, 0xB2, 0xC3);
    ASSERT_NE(ticket, 0u);
    EXPECT_EQ(spu_interp_run(f.get(), spu_test_flow_sym_s110, 0), 0x111u);
    EXPECT_FALSE(spu_staged_event_withdraw(ticket)) << "taken";
    EXPECT_EQ(f->regs[4]._u32[0], 0u);
    EXPECT_EQ(f->regs[5]._u32[0], 0xA1u);
    EXPECT_EQ(f->regs[7]._u32[0], 0xC3u);
    EXPECT_EQ(f->out_mbox.count, 0u);
    EXPECT_EQ(spu_interp_run(f.get(), spu_test_flow_sym_s110, 0), 0x110u);  // nothing staged
    EXPECT_EQ(f->out_mbox.count, 1u);
    // An event its send has withdrawn is not taken: it went to the queue.
    const uint32_t withdrawn = spu_staged_event_stage(7, 0, 0xD1, 0xD2, 0xD3);
    ASSERT_TRUE(spu_staged_event_withdraw(withdrawn));
    EXPECT_EQ(spu_interp_run(f.get(), spu_test_flow_sym_s110, 0), 0x110u);
    EXPECT_FALSE(spu_staged_event_withdraw(withdrawn));
    // Another thread's send is not this context's.
    uint32_t theirs = 0;
    std::thread([&] { theirs = spu_staged_event_stage(7, 0, 0xE1, 0xE2, 0xE3); }).join();
    ASSERT_NE(theirs, 0u);
    EXPECT_EQ(spu_interp_run(f.get(), spu_test_flow_sym_s110, 0), 0x110u);
    EXPECT_TRUE(spu_staged_event_withdraw(theirs));
}

// With SPU_STEPCAP a run ends only while the trace counter is positive.
TEST_F(SpuInterp, StepCapNeedsTheTraceCounter) {
    setenv("SPU_STEPCAP", "3", 1);
    c->image = -1;
    put_words(c.get(), 0, {ri16(0x064, 0, 0)});  // br to itself
    put_words(c.get(), 0x100, {ri10(0x1C, 3, 3, 1), ri10(0x1C, 3, 3, 1), ri10(0x1C, 3, 3, 1), stop(1)});
    EXPECT_EQ(run(0x100), 1u);
    EXPECT_EQ(c->regs[3]._u32[0], 3u);
}

TEST_F(SpuInterp, StepCapWithTheTraceCounterEndsTheRun) {
    setenv("SPU_STEPCAP", "3", 1);
    setenv("TQMX_SPU_TRACE", "1", 1);
    c->image = -1;
    put_words(c.get(), 0x100, {ri10(0x1C, 3, 3, 1), ri10(0x1C, 3, 3, 1), ri10(0x1C, 3, 3, 1), stop(1)});
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(0x100), 0x2000u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[spu-trace] STEPCAP pc=0x00108 after 2 steps; last 2 PCs: 00100 00104\n"));
    EXPECT_THAT(err, HasSubstr("[spu-trace] LS ctx: RUN="));
    EXPECT_EQ(c->regs[3]._u32[0], 2u);
    EXPECT_EQ(c->status, 1u);
    EXPECT_EQ(run(0x100), 1u);  // the counter is spent
}

// The dispatcher's bridge stops at the drain-resume's return address and hands lifted code back.
TEST_F(SpuInterp, TheDispatcherBridgeHandsBackToLiftedCode) {
    CtxPtr f = flow_ctx();
    put_words(f.get(), 0x15800, {ri10(0x1C, 3, 3, 1), ri16(0x064, 0, (0x100u - 0x15804u) >> 2)});
    EXPECT_TRUE(spu_interp_unlifted(f.get(), 0x15800));
    EXPECT_EQ(f->pc, 0x100u);
    EXPECT_EQ(g_host_thread.spu_pending_call, spu_dispatch);
    g_host_thread.spu_pending_call = nullptr;
    f->drain_return_pc = 0x15804;
    EXPECT_TRUE(spu_interp_unlifted(f.get(), 0x15800));
    EXPECT_EQ(f->pc, 0x15804u);
    EXPECT_EQ(g_host_thread.spu_pending_call, nullptr);
}

}  // namespace
