// The lifted-code contract end to end, on the hand-written fixture: calls and drains, tail calls,
// bctrl, jump tables, sc, import stubs, callee-saved registers, guest calls and thread exits.
#include "tests/runtime/ppu/lifted_fixture/fixture_lifted.h"

#include "platform/platform_process.h"
#include "runtime/hle/hle.h"
#include "runtime/lv2/lv2.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_func_table.h"
#include "src/gen/ppu_hle_nids/ppu_hle_nids.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

constexpr uint32_t STACK = 0x00F00000;  // a guest stack for contexts built by the tests
constexpr uint32_t DESC = 0x00030000;   // descriptors the tests write

int g_probe_calls;
int g_sc_calls;

void probe_handler(PpuContext *ctx) {
    g_probe_calls++;
    ctx->gpr[3] = 41;
}

void exit_handler(PpuContext *ctx) {
    ctx->gpr[2] = 0x5555;  // the dispatcher must put r2 back even though the handler never returns
    throw PpuThreadExit{7};
}

uint64_t counting_syscall(PpuContext *ctx) {
    g_sc_calls++;
    // Each call advances the word the loop waits on, like a sleep that lets another thread work.
    uint32_t a = static_cast<uint32_t>(ctx->gpr[4]);
    vm_write32(a, vm_read32(a) + 1);
    return 0;
}

bool g_canary_ran;
void canary(PpuContext *) {
    g_canary_ran = true;
}

class Lifted : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(vm_reserve());
        ppu_func_table_init();
        ppu_hle_init();
        ppu_hle_override(FIXTURE_NID_PROBE, FIXTURE_NAME_PROBE, probe_handler);
        ppu_hle_override(FIXTURE_NID_THREAD_EXIT, FIXTURE_NAME_THREAD_EXIT, exit_handler);
        lv2_init();
        Lv2SyscallTable[200] = counting_syscall;
    }
    void SetUp() override {
        std::memset(&ctx, 0, sizeof ctx);
        ctx.gpr[1] = STACK;
        ctx.gpr[2] = FIXTURE_TOC;
        ctx.tid = 1;
        g_host_thread.current_context = &ctx;
        g_host_thread.pending_call = nullptr;
    }
    void call(uint32_t addr) {
        PpuFn fn = ppu_func_lookup(addr);
        ASSERT_NE(fn, nullptr) << std::hex << addr;
        fn(&ctx);
        ppu_drain_pending(&ctx);
    }
    alignas(16) PpuContext ctx;
};

}  // namespace

TEST_F(Lifted, TailCallChainRunsAtConstantHostDepth) {
    ctx.gpr[20] = 0;
    ctx.gpr[21] = 400;  // 100 rounds of the four-link loop
    fixture_reset_depth();
    uint64_t lr = ctx.lr = 0x1234;
    call(0x00010200);
    EXPECT_EQ(ctx.gpr[20], 400u);
    EXPECT_EQ(ctx.gpr[22], 0xC0DEu);
    EXPECT_EQ(fixture_depth_notes(), 401);
    // Every link ran from the same drain frame: the spread is only the links' own frame sizes, where
    // nesting would have taken at least 16 bytes per link.
    EXPECT_LT(fixture_max_depth() - fixture_min_depth(), 256u);
    EXPECT_EQ(ctx.lr, lr);                                // tail calls do not touch lr
}

TEST_F(Lifted, BctrlResetsTocAndIndirectTargetsDrain) {
    vm_poke32(DESC, 0x00010380);
    vm_poke32(DESC + 4, 0x00777777);
    ctx.gpr[3] = DESC;
    call(0x00010300);
    EXPECT_EQ(ctx.gpr[3], 77u);
    EXPECT_EQ(ctx.gpr[2], FIXTURE_TOC);  // the callee left 0xBAD0BAD0
    EXPECT_EQ(vm_peek64(STACK + 40), FIXTURE_TOC);
    EXPECT_EQ(g_host_thread.call_depth, 0);
}

TEST_F(Lifted, JumpTableCasesAndUnknownTarget) {
    struct Row {
        uint32_t target;
        uint64_t r3;
    } rows[] = {
        {0x00010410, 1},
        {0x00010420, 2},
        {0x00010380, 77},        // not a case: the default goes through the dispatcher to a real function
        {0x00099990, 0x00099990},  // unknown to everyone: unresolved, r3 left as it was
    };
    for (const Row &r : rows) {
        ctx.gpr[3] = r.target;
        testing::internal::CaptureStderr();
        call(0x00010400);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ctx.gpr[3], r.r3) << std::hex << r.target;
        if (r.target == 0x00099990) {
            EXPECT_NE(err.find("[ppu] unresolved indirect call -> 0x00099990"), std::string::npos);
        }
    }
}

TEST_F(Lifted, ImportStubWithAndWithoutHandler) {
    g_probe_calls = 0;
    call(0x00010100);
    EXPECT_EQ(g_probe_calls, 1);
    EXPECT_EQ(ctx.gpr[31], 42u);
    EXPECT_EQ(ctx.gpr[1], STACK);
    EXPECT_EQ(ctx.gpr[2], FIXTURE_TOC);

    testing::internal::CaptureStderr();
    call(0x00010800);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx.gpr[3], 0u);  // no handler: answered with 0, and the caller goes on
    EXPECT_EQ(ctx.gpr[4], 5u);
    char want[64];
    snprintf(want, sizeof want, "[hle] unresolved NID 0x%08X\n", FIXTURE_NID_UNRESOLVED);
    EXPECT_NE(err.find(want), std::string::npos) << err;
}

TEST_F(Lifted, ScInsideALoopNeverDrains) {
    const uint32_t word = 0x00040000;
    vm_poke32(word, 0);
    ctx.gpr[4] = word;
    ctx.gpr[5] = 25;
    g_sc_calls = 0;
    g_canary_ran = false;
    g_host_thread.pending_call = canary;  // left by "someone": only a drain may run it
    PpuFn fn = ppu_func_lookup(0x00010500);
    ASSERT_NE(fn, nullptr);
    fn(&ctx);
    EXPECT_EQ(g_sc_calls, 25);
    EXPECT_FALSE(g_canary_ran);
    EXPECT_EQ(g_host_thread.pending_call, canary);
    g_host_thread.pending_call = nullptr;
}

TEST_F(Lifted, CalleeSavedRegistersComeBackFromHostLocals) {
    ctx.gpr[31] = 0x1111222233334444ull;
    ctx.gpr[3] = DESC + 0x100;
    vm_poke32(DESC + 0x100, 0x00010600);
    vm_poke32(DESC + 0x104, static_cast<uint32_t>(FIXTURE_TOC));
    call(0x00010300);  // through bctrl, as PPU_CSCHECK would watch it
    EXPECT_EQ(ctx.gpr[31], 0x1111222233334444ull);
    EXPECT_EQ(ctx.gpr[3], 0xEFu);
    EXPECT_EQ(vm_peek64(STACK - 48 + 40), 0x1111222233334444ull);  // the guest save area still written
}

TEST_F(Lifted, ThreadExitUnwindsThroughHostFrames) {
    // From a host thread that never ran guest code: the guest call's scope, the dispatcher's r2
    // guard and the indirect call's depth guard must all be undone by the unwinding.
    std::thread t([] {
        vm_poke32(DESC + 0x200, 0x00010700);  // the exiting function, reached by bctrl
        vm_poke32(DESC + 0x204, static_cast<uint32_t>(FIXTURE_TOC));
        vm_poke32(DESC + 0x210, 0x00010300);  // the bctrl caller the guest call enters
        vm_poke32(DESC + 0x214, static_cast<uint32_t>(FIXTURE_TOC));
        PpuContext outer;
        std::memset(&outer, 0, sizeof outer);
        outer.gpr[1] = 0x00E00000;
        outer.gpr[2] = FIXTURE_TOC;
        PpuFn sentinel = canary;
        g_host_thread.current_context = &outer;
        g_host_thread.pending_call = sentinel;
        bool caught = false;
        try {
            guest_call(DESC + 0x210, DESC + 0x200);
        } catch (const PpuThreadExit &e) {
            caught = e.exit_value == 7;
        }
        EXPECT_TRUE(caught);
        EXPECT_EQ(g_host_thread.current_context, &outer);
        EXPECT_EQ(g_host_thread.pending_call, sentinel);
        EXPECT_EQ(g_host_thread.call_depth, 0);
        // The call ran 256 bytes below the outer frame; the dispatcher spilled the restored r2 there.
        uint32_t call_sp = (0x00E00000u & ~15u) - 256;
        EXPECT_EQ(vm_peek64(call_sp + 40), static_cast<uint64_t>(FIXTURE_TOC));
    });
    t.join();
}

TEST_F(Lifted, GuestCallFromFreshThreadUsesCallbackStackAndOwnTid) {
    vm_poke32(DESC + 0x300, 0x00010380);
    vm_poke32(DESC + 0x304, 0x00AAAA00);
    uint64_t results[2];
    uint32_t stacks[2];
    std::thread t([&] {
        results[0] = guest_call(DESC + 0x300, 9);
        stacks[0] = g_host_thread.callback_stack_top;
        results[1] = guest_call(DESC + 0x300, 9);
        stacks[1] = g_host_thread.callback_stack_top;
        EXPECT_EQ(g_host_thread.current_context, nullptr);
    });
    t.join();
    EXPECT_EQ(results[0], 77u);
    EXPECT_EQ(results[1], 77u);
    EXPECT_NE(stacks[0], 0u);
    EXPECT_EQ(stacks[0], stacks[1]);  // the thread's callback stack is reused
    EXPECT_EQ(guest_call(0), 0u);
    testing::internal::CaptureStderr();
    vm_poke32(DESC + 0x400, 0x00099990);
    EXPECT_EQ(guest_call(DESC + 0x400), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[ppu] guest_call: OPD 0x00030400 -> code 0x00099990 not registered"),
              std::string::npos);
}

TEST_F(Lifted, GuestCallBelowCurrentFrame) {
    ctx.gpr[1] = 0x0D000008;
    vm_poke32(DESC + 0x500, 0x00010380);
    vm_poke32(DESC + 0x504, 0);
    EXPECT_EQ(guest_call(DESC + 0x500), 77u);
    EXPECT_EQ(ctx.gpr[1], 0x0D000008u);  // the caller's registers are not touched
    EXPECT_EQ(g_host_thread.current_context, &ctx);
}

TEST(LiftedProgram, RunsImportsSyscallAndExitsWithTheGuestCode) {
    char dir[] = "/tmp/ppu_fixture.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string out = std::string(dir) + "/out.txt";
    PlatformProcess proc;
    PlatformSpawnOptions opt;
    opt.stdout_path = out;
    opt.stderr_path = out;
    std::string err;
    ASSERT_TRUE(platform_process_spawn(&proc, {PPU_FIXTURE_PROGRAM}, opt, &err)) << err;
    PlatformExitStatus st;
    ASSERT_EQ(platform_process_wait(&proc, 30000, &st), PLATFORM_WAIT_EXITED);
    platform_process_close(&proc);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_FALSE(st.signaled) << text;
    EXPECT_EQ(st.status, 42u) << text;
    EXPECT_NE(text.find("[fixture] probe reached on tid 1"), std::string::npos) << text;
    EXPECT_NE(text.find("[ppu] run: code 0x00010000, toc 0x006BF858, sp 0x0FEFFF20"), std::string::npos) << text;
    EXPECT_NE(text.find("[sysPrxForUser] sys_process_exit(code=42)"), std::string::npos) << text;
    EXPECT_EQ(text.find("without an exit"), std::string::npos) << text;
    std::remove(out.c_str());
    rmdir(dir);
}
