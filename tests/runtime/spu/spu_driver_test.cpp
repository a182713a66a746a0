// The execution driver and the dispatcher over the flow image: nested calls and their drain-resume,
// stubs, the microstep and the interpreter, the host depth limit, the LS 0 rules, interrupts (one
// returned deeper than it was taken), the kernel entries, overlays, and the floating-point mode of
// the thread. Some cases use synthetic registrations (the registry is reset first).
#include "tests/runtime/spu/spu_test_util.h"

#include "platform/platform_thread.h"

#include <gmock/gmock.h>

#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using testing::HasSubstr;
using testing::Not;
using namespace spu_test;

namespace {

class SpuDriver : public testing::Test {
protected:
    void SetUp() override { runner_environment(); }
};

// ---- the scenario table over flow ---------------------------------------------------------------

struct Scenario {
    const char *name;
    uint32_t entry;
    uint32_t r3;
    int32_t pm_mode;
    uint32_t result;
    uint32_t status;
    uint32_t stop_code;
    const char *message;  // a line the run prints (empty: none asked)
};

const Scenario kScenarios[] = {
    {"main", spu_test_flow_sym_main, 0, 0, 0, 2, 0x101, "[spu] img=8 interpreting unlifted LS 0x15000 (runtime-loaded code)"},
    {"nested halt", spu_test_flow_sym_n_halt, 0, 0, 1, 4, 0, "[spu] HALT-ASSERT heqi pc=0x00440 img=8\n"},
    {"nested stop", spu_test_flow_sym_n_stop, 0, 0, 1, 2, 0x2A, ""},
    {"stop 0x110 without a hook", spu_test_flow_sym_s110, 0, 0, 0, 2, 0x110, ""},
    {"branch to LS 0", spu_test_flow_sym_ls0, 0, 0, 1, 1, 0, "[spurs-job] img=8 branched to LS 0 -- job complete\n"},
    {"kernel entries", spu_test_flow_sym_kern, 0, 1, 1, 2, 0, "[spurs-pm] poll #1 (r3=0x00000009) -> continue\n"},
    {"runaway", spu_test_flow_sym_runaway, 0, 0, 0, 4, 0,
     "[spu-smc] microstep img=8 runaway (4096 steps from 0x10000)\n"},
    {"recursion", spu_test_flow_sym_rec_main, 6, 0, 0, 2, 0x103, ""},
    {"interrupt returned deeper", spu_test_flow_sym_irq, 0, 0, 0, 2, 0x102, "[spu-int] TAKEN img=8"},
    {"interrupt return past a dead frame", spu_test_flow_sym_df, 0, 0, 0, 2, 0x2DF, "[spu-int] TAKEN img=8"},
};

TEST_F(SpuDriver, FlowScenarios) {
    for (const Scenario &s : kScenarios) {
        SCOPED_TRACE(s.name);
        CtxPtr c = flow_ctx();
        c->pm_mode = s.pm_mode;
        c->regs[3]._u32[0] = s.r3;
        spu_ls_set_word(c.get(), 0x27C4, 0xA70);  // the system-call entry is the kernel's
        for (uint32_t i = 0; i < 4200; ++i) spu_ls_set_word(c.get(), 0x10000 + 4 * i, ri10(0x1C, 9, 9, 1));
        testing::internal::CaptureStderr();
        const uint32_t result = run_lifted(c.get(), s.entry | 0xFFFC0000u);  // pc's high bits are masked
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, s.result);
        EXPECT_EQ(c->status, s.status);
        EXPECT_EQ(c->stop_code, s.stop_code);
        if (*s.message != '\0') {
            EXPECT_THAT(err, HasSubstr(s.message));
        }
        EXPECT_EQ(g_spu_thread.run_active, 0u);
        EXPECT_EQ(g_host_thread.spu_pending_call, nullptr);
        if (std::string(s.name) == "main") {
            // 60 through three calls, +1, +100 at the indirect target, +500 in the indirectly called
            // leaf, +2+3+4 through the chain, +400 in the stub's code, +21 interpreted.
            EXPECT_EQ(c->regs[3]._u32[0], 1091u);
            EXPECT_EQ(c->regs[9]._u32[0], 1091u << 2);
            EXPECT_EQ(c->regs[7]._u32[0], 6u);  // the il/ai/bi stretch
            EXPECT_EQ(c->depth, 0u);
        }
        if (std::string(s.name) == "nested stop") {
            EXPECT_EQ(c->regs[4]._u32[0], 9u);
        }
        if (std::string(s.name) == "kernel entries") {
            EXPECT_EQ(c->regs[4]._u32[0], 5u);  // the poll answered r3 = 0
            EXPECT_EQ(c->regs[5]._u32[0], 6u);  // the system call answered r3 = 0
            EXPECT_EQ(g_spu_thread.pm_poll_count, 1u);
            EXPECT_EQ(g_spu_thread.pm_exit_flag, 1u);
        }
        if (std::string(s.name) == "runaway") {
            EXPECT_THAT(err, HasSubstr("[SPU] BRANCH-TO-0 unresolved pc=0x10000 image=8"));
        }
        if (std::string(s.name) == "recursion") {
            EXPECT_EQ(c->regs[4]._u32[0], 6u);
        }
        if (std::string(s.name) == "interrupt returned deeper") {
            // The handler's registers are gone with the return; the interrupted body ran once.
            EXPECT_EQ(c->regs[20]._u32[0], 1u);
            EXPECT_EQ(c->regs[21]._u32[0], 0u);
            EXPECT_EQ(c->regs[3]._u32[0], 1u);
            EXPECT_EQ(c->in_interrupt, 0u);
            EXPECT_EQ(c->int_enabled, 1u);
            EXPECT_EQ(c->int_frame, nullptr);
        }
        if (std::string(s.name) == "interrupt return past a dead frame") {
            EXPECT_EQ(c->regs[3]._u32[0], 1u);
            EXPECT_EQ(c->int_frame, nullptr);
        }
    }
}

// The microstep's links write {next, 0, 0, 0}: bisled whether or not it branches, brsl too.
TEST_F(SpuDriver, MicrostepLinksClearTheOtherWords) {
    CtxPtr c = flow_ctx();
    splat(c->regs[41], 1, 0xDEAD, 0xDEAD, 0xDEAD);
    splat(c->regs[43], 1, 0xDEAD, 0xDEAD, 0xDEAD);
    testing::internal::CaptureStderr();
    run_lifted(c.get(), spu_test_flow_sym_main);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(reg_text(c->regs[41]), "{0000034C 00000000 00000000 00000000}");
    EXPECT_EQ(reg_text(c->regs[43]), "{00000308 00000000 00000000 00000000}");
}

// A stop hook that consumes the receive-event stop places the reply; the program reads it after its
// stop, in the same piece.
int g_reply_hook_calls = 0;
int reply_hook(SpuContext *ctx) {
    ++g_reply_hook_calls;
    if (ctx->stop_code != 0x110) return 0;
    spu_mbox_pop(&ctx->out_mbox);
    const uint32_t reply[4] = {0, 11, 22, 33};
    std::memcpy(ctx->in_reply.values, reply, sizeof reply);
    ctx->in_reply.count = 4;
    ctx->in_reply.read_index = 0;
    ctx->status = SPU_STATUS_RUNNING;
    return 1;
}

TEST_F(SpuDriver, AConsumedStopContinuesTheProgram) {
    spu_event_hooks.stop.store(reply_hook);
    CtxPtr c = flow_ctx();
    EXPECT_EQ(run_lifted(c.get(), spu_test_flow_sym_s110), 0u);
    spu_event_hooks.stop.store(nullptr);
    EXPECT_EQ(g_reply_hook_calls, 2);
    EXPECT_EQ(c->status, 2u);
    EXPECT_EQ(c->stop_code, 0x111u);
    for (int r = 0; r < 4; ++r) EXPECT_EQ(c->regs[4 + r]._u32[0], static_cast<uint32_t>(11 * r));
}

// A run started inside another run on the same thread returns to the outer run, and a halt of the
// outer run afterwards still leaves the outer run.
SpuContext *g_inner = nullptr;
uint32_t g_inner_result = 99;
int nesting_hook(SpuContext *ctx) {
    if (ctx == g_inner) return 0;
    if (ctx->stop_code == 0x110) {
        g_inner_result = run_lifted(g_inner, spu_test_flow_sym_n_halt);
        return reply_hook(ctx);
    }
    ctx->status = SPU_STATUS_HALTED;
    spu_halt(ctx);
    return 0;
}

TEST_F(SpuDriver, NestedRunsKeepTheirOwnExitPoints) {
    CtxPtr outer = flow_ctx(), inner = flow_ctx();
    g_inner = inner.get();
    spu_event_hooks.stop.store(nesting_hook);
    testing::internal::CaptureStderr();
    const uint32_t r = run_lifted(outer.get(), spu_test_flow_sym_s110);
    testing::internal::GetCapturedStderr();
    spu_event_hooks.stop.store(nullptr);
    EXPECT_EQ(g_inner_result, 1u);
    EXPECT_EQ(inner->status, 4u);
    EXPECT_EQ(r, 1u);
    EXPECT_EQ(outer->status, 4u);
    EXPECT_EQ(outer->regs[5]._u32[0], 11u);  // the outer program went on after the inner run
    EXPECT_EQ(g_spu_thread.run_active, 0u);
    // The next run on the thread starts at depth 0.
    EXPECT_EQ(run_lifted(outer.get(), spu_test_flow_sym_n_stop), 1u);
    EXPECT_EQ(outer->depth, 1u);
    EXPECT_EQ(outer->stop_code, 0x2Au);
}

// ---- the host depth limit -----------------------------------------------------------------------

struct DepthRun {
    uint32_t levels;
    uint32_t result;
    uint32_t status;
    std::string err;
};

void depth_run(void *arg) {
    DepthRun *d = static_cast<DepthRun *>(arg);
    CtxPtr c = flow_ctx();
    c->regs[3]._u32[0] = d->levels;
    testing::internal::CaptureStderr();
    d->result = run_lifted(c.get(), spu_test_flow_sym_rec_main);
    d->err = testing::internal::GetCapturedStderr();
    d->status = c->status;
}

DepthRun run_on_spu_stack(uint32_t levels) {
    DepthRun d{levels, 0, 0, {}};
    PlatformThread t{};
    EXPECT_TRUE(platform_thread_start(&t, "spu_exec", 16u << 20, depth_run, &d));
    platform_thread_join(&t);
    return d;
}

TEST_F(SpuDriver, TheTenthNestedCallHaltsWithALimitOfTen) {
    setenv("SPU_HOST_DEPTH_MAX", "10", 1);
    const DepthRun nine = run_on_spu_stack(8);  // rec_main's call and eight more
    EXPECT_EQ(nine.result, 0u);
    EXPECT_EQ(nine.status, 2u);
    const DepthRun ten = run_on_spu_stack(9);
    EXPECT_EQ(ten.result, 1u);
    EXPECT_EQ(ten.status, 1u);  // the limit halts without changing status
    EXPECT_THAT(ten.err, HasSubstr("[spu-depth] img=8 pc=0x"));
    EXPECT_THAT(ten.err, HasSubstr("host_depth=10 -- lifted call recursion, halting the SPU\n"));
    EXPECT_THAT(ten.err, HasSubstr("[spu-depth] recent drain sites (oldest first):"));
    const DepthRun again = run_on_spu_stack(20);
    EXPECT_EQ(again.result, 1u);
    EXPECT_THAT(again.err, Not(HasSubstr("[spu-depth]")));  // once per process
}

// The default limit of 2000 nested lifted calls fits a 16 MiB SPU thread stack.
TEST_F(SpuDriver, TheDefaultLimitFitsTheSpuThreadStack) {
    const DepthRun deep = run_on_spu_stack(1999);
    EXPECT_EQ(deep.result, 1u);
    EXPECT_THAT(deep.err, HasSubstr("host_depth=2000 "));
}

// ---- exit checks and LS 0 -----------------------------------------------------------------------

TEST_F(SpuDriver, LsZeroEndsAJobOnlyAfterTheFirstHop) {
    CtxPtr c = flow_ctx();
    c->pc = 0;
    testing::internal::CaptureStderr();
    spu_exit_check(c.get(), spu_dispatch);  // the first hop of a run (no run active: halt returns)
    EXPECT_EQ(c->hops, 1u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    spu_exit_check(c.get(), spu_dispatch);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[spurs-job] img=8 branched to LS 0 -- job complete\n");
    c->pm_mode = 1;
    testing::internal::CaptureStderr();
    spu_exit_check(c.get(), spu_dispatch);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(SpuDriver, WithNoLs0EndHopsAreNotCounted) {
    setenv("SPU_NO_LS0_END", "1", 1);
    CtxPtr c = flow_ctx();
    c->pc = 0;
    c->hops = 5;
    testing::internal::CaptureStderr();
    spu_exit_check(c.get(), spu_dispatch);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(c->hops, 5u);
}

TEST_F(SpuDriver, AnInterruptWithNoBranchAtLsZeroIsNotTaken) {
    CtxPtr c = flow_ctx();
    spu_ls_set_word(c.get(), 0, 0x40200000);  // nop
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_lifted(c.get(), spu_test_flow_sym_irq), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[spu-int] pending (st=0x1 mask=0x1) but LS0 word 0x40200000 is no branch -- not taken\n"));
    EXPECT_EQ(c->stop_code, 0x102u);
    EXPECT_EQ(c->regs[20]._u32[0], 1u);
}

TEST_F(SpuDriver, ANonLocalReturnOutsideARunHaltsTheSpu) {
    CtxPtr c = flow_ctx();
    c->pc = 0x4321;
    testing::internal::CaptureStderr();
    spu_nonlocal_return(c.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[spu] non-local return outside execution driver at 0x04321\n");
    EXPECT_EQ(c->status, 4u);
}

// ---- the dispatcher -------------------------------------------------------------------------------

// A microstep over il r3,5 / ai r3,r3,1 / bi r0 leaves r3 = 6, pc at the link and the slot set.
TEST_F(SpuDriver, MicrostepRunsAShortStretchToItsBranch) {
    CtxPtr c = flow_ctx();
    put_words(c.get(), 0x9000, {ri16(0x081, 3, 5), ri10(0x1C, 3, 3, 1), rr(0x1A8, 0, 0, 0)});
    splat(c->regs[0], 0x1237, 0, 0, 0);
    c->pc = 0x9000;
    spu_dispatch(c.get());
    EXPECT_EQ(reg_text(c->regs[3]), "{00000006 00000006 00000006 00000006}");
    EXPECT_EQ(c->pc, 0x1234u);
    EXPECT_EQ(g_host_thread.spu_pending_call, spu_dispatch);
    g_host_thread.spu_pending_call = nullptr;
}

// The last instruction of the local store is followed by its first.
TEST_F(SpuDriver, MicrostepWrapsAtTheEndOfTheLocalStore) {
    CtxPtr c = flow_ctx();
    spu_ls_set_word(c.get(), 0x3FFFC, ri10(0x1C, 5, 5, 1));
    splat(c->regs[6], 0x800, 0, 0, 0);
    spu_ls_set_word(c.get(), 0, rr(0x1A8, 0, 6, 0));  // bi r6 at LS 0
    c->pc = 0x3FFFC;
    spu_dispatch(c.get());
    EXPECT_EQ(c->regs[5]._u32[0], 1u);
    EXPECT_EQ(c->pc, 0x800u);
    g_host_thread.spu_pending_call = nullptr;
}

TEST_F(SpuDriver, AnUnliftedStopWordIsASynthesisedStop) {
    CtxPtr c = flow_ctx();
    spu_ls_set_word(c.get(), 0x9100, 0x00000102);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_lifted(c.get(), 0x9100), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[spu] img=8 exit: synthesised stop 0x0102 at LS 0x09100\n");
    EXPECT_EQ(c->stop_code, 0x102u);
    EXPECT_EQ(c->status, 1u);
}

// Unlifted code from LS 0x15000 without the interpreter halts; the report names both addresses
// masked and stops at the end of the local store.
TEST_F(SpuDriver, UnliftedCodeWithoutTheInterpreterHalts) {
    setenv("SPU_INTERP_UNLIFTED", "0", 1);
    CtxPtr c = flow_ctx();
    splat(c->regs[0], 0xFFFFFFFFu, 0, 0, 0);
    for (uint32_t a = 0x3FFE0; a < 0x40000; a += 4) spu_ls_set_word(c.get(), a, 0x40200000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_lifted(c.get(), 0x3FFF8), 1u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[spu] img=8 branched into unlifted LS 0x3FFF8 (lr=0x3FFFF)\n"));
    EXPECT_THAT(err, HasSubstr("      LS[0x3FFF8]: 40200000 40200000\n"));
    EXPECT_THAT(err, HasSubstr("      LS[0x3FFFC]: 40200000\n"));
    EXPECT_EQ(c->status, 1u);
}

// An unresolved branch dumps the local store to TQMX_SPU_LSDUMP; a dump name the user linked
// elsewhere stays a link and the file it names gets the local store. A process makes two such dumps
// at most, so the case needs a process of its own (as ctest runs it).
TEST_F(SpuDriver, TheMissDumpKeepsALinkedDumpNameALink) {
    char dir[] = "/tmp/spu_ls_link_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::filesystem::path root = dir;
    std::filesystem::create_directories(root / "kept");
    std::filesystem::create_symlink("kept/final.bin", root / "ls.bin");
    const char *old_dump = std::getenv("TQMX_SPU_LSDUMP");
    const std::string saved_dump = old_dump != nullptr ? old_dump : "";
    setenv("TQMX_SPU_LSDUMP", (root / "ls.bin").c_str(), 1);
    setenv("SPU_MISS_DUMP_IMG", "8", 1);
    CtxPtr c = flow_ctx();
    // 4096 nops run the microstep out of steps: a target nothing resolves.
    for (uint32_t a = 0x9000; a < 0xD000; a += 4) spu_ls_set_word(c.get(), a, 0x40200000);
    spu_ls_set_word(c.get(), 0x20000, 0x4C534D4Bu);
    c->pc = 0x9000;
    testing::internal::CaptureStderr();
    spu_dispatch(c.get());
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("SPU_MISS_DUMP_IMG");
    setenv("TQMX_SPU_LSDUMP", saved_dump.c_str(), 1);
    g_host_thread.spu_pending_call = nullptr;
    if (err.find("[SPU] branch-to-0 ") == std::string::npos) {
        std::filesystem::remove_all(root);
        GTEST_SKIP() << "this process has made its miss dumps already";
    }
    EXPECT_THAT(err, HasSubstr("[SPU] dumped 256KB LS -> " + (root / "ls.bin").string() + "\n"));
    EXPECT_TRUE(std::filesystem::is_symlink(root / "ls.bin"));
    EXPECT_EQ(std::filesystem::read_symlink(root / "ls.bin"), "kept/final.bin");
    std::ifstream in(root / "kept/final.bin", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), SPU_LS_SIZE);
    EXPECT_EQ(std::memcmp(bytes.data(), c->ls, SPU_LS_SIZE), 0);
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(root)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "ls.bin"})) << "no temporary left";
    std::filesystem::remove_all(root);
}

// The system call at 0xA70 is the kernel's unless the image lifted code of its own there.
void marker_piece(SpuContext *ctx) {
    ctx->regs[9]._u32[0] = 0x5EE;
}

TEST_F(SpuDriver, TheSystemCallEntryYieldsToALiftedPiece) {
    spu_registry_reset();
    spu_fn_set_register_image(5);
    spu_fn_register(0xA70, marker_piece);
    spu_fn_set_register_image(0);
    CtxPtr c = new_ctx();
    c->image = 5;
    spu_ls_set_word(c.get(), 0x27C4, 0xA70);
    splat(c->regs[3], 7, 7, 7, 7);
    splat(c->regs[0], 0x1000, 0, 0, 0);
    c->pc = 0xA70;
    spu_dispatch(c.get());
    EXPECT_EQ(c->regs[9]._u32[0], 0x5EEu);
    EXPECT_EQ(c->regs[3]._u32[0], 7u);
    c->pm_mode = 1;  // a policy module's task: the kernel's call
    c->pc = 0xA70;
    spu_dispatch(c.get());
    EXPECT_EQ(reg_text(c->regs[3]), "{00000000 00000000 00000000 00000000}");
    EXPECT_EQ(c->pc, 0x1000u);
    c->pm_mode = 0;
    c->image = 6;  // not lifted for this image
    splat(c->regs[3], 7, 7, 7, 7);
    c->pc = 0xA70;
    spu_dispatch(c.get());
    EXPECT_EQ(c->regs[3]._u32[0], 0u);
}

// A job module of the image-2 policy module is recognised by the code its job manager points at;
// the pointer is a word from the local store, so its sum is taken in 64 bits.
TEST_F(SpuDriver, Image2JobModulesAreFoundByTheirCodeKey) {
    CtxPtr c = new_ctx();
    c->image = 2;
    c->pm_mode = 1;  // step 12 is the policy module's: other contexts interpret from 0x15000 on
    std::memcpy(c->ls + 0x20000, overlay_blob(), spu_test_overlay_text_size);
    spu_ls_set_word(c.get(), 0x1320, 0x20000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_lifted(c.get(), 0x20000), 0u);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("[spu-ovl] WWS job module resident: codeBase=0x20000 pc=0x20000 -> overlay image 10\n"));
    EXPECT_EQ(c->overlay_image, SPU_TEST_OVERLAY);
    EXPECT_EQ(c->stop_code, 0x300u);
    EXPECT_EQ(c->regs[4]._u32[0], 9u);
    CtxPtr h = new_ctx();
    h->image = 2;
    h->pm_mode = 1;
    spu_ls_set_word(h.get(), 0x1320, 0xFFFFFFF8u);  // 0xFFFFFFF8 + 16 passes a 32-bit test
    put_words(h.get(), 0x20000, {0x40200000, stop(0x105)});
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_lifted(h.get(), 0x20000), 0u);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(h->overlay_image, 0);
    EXPECT_EQ(h->status, 2u);
    EXPECT_EQ(h->stop_code, 0x105u);
}

// ---- overlays -------------------------------------------------------------------------------------

class SpuOverlay : public SpuDriver {
protected:
    CtxPtr c = new_ctx();
    void SetUp() override {
        SpuDriver::SetUp();
        c->image = SPU_TEST_FLOW;
        std::memcpy(c->ls + 0x20000, overlay_blob(), spu_test_overlay_text_size);
    }
    void stream(uint32_t ea, uint32_t ls, uint32_t size) { spu_overlay_stream(c.get(), ea, c->ls + ls, size); }
};

TEST_F(SpuOverlay, ARangeRowRecordsAResidentSpanThatRunsAsPieces) {
    stream(SPU_TEST_OVERLAY_EA, 0x20000, spu_test_overlay_text_size);
    EXPECT_EQ(c->code_spans[0].image, SPU_TEST_OVERLAY);
    EXPECT_EQ(c->code_spans[0].ls_start, 0x20000u);
    EXPECT_EQ(c->code_spans[0].size, spu_test_overlay_text_size);
    EXPECT_EQ(c->overlay_image, 0);
    EXPECT_EQ(run_lifted(c.get(), 0x20000), 0u);
    EXPECT_EQ(c->stop_code, 0x300u);
    EXPECT_EQ(c->regs[3]._u32[0], 8u);
}

TEST_F(SpuOverlay, OverwritingASpanFromAnotherSourceFreesIt) {
    stream(SPU_TEST_OVERLAY_EA, 0x20000, spu_test_overlay_text_size);
    stream(SPU_TEST_OVERLAY_EA + 0x100, 0x20100, 0x80);  // the same code at the same offset
    EXPECT_EQ(c->code_spans[0].image, SPU_TEST_OVERLAY);
    stream(0x00E00000, 0x1FF00, 0x200);  // the first half from elsewhere
    EXPECT_EQ(c->code_spans[0].image, 0);
    stream(SPU_TEST_OVERLAY_EA, 0x20000, spu_test_overlay_text_size);
    EXPECT_EQ(c->code_spans[0].image, SPU_TEST_OVERLAY);
}

TEST_F(SpuOverlay, KeyRowsMatchTransfersOfMoreThan511Bytes) {
    testing::internal::CaptureStderr();
    stream(0x00E00000, 0x20000, 256);
    EXPECT_EQ(c->overlay_image, 0);
    stream(0x00E00000, 0x20000, 512);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[spu-ovl] img=8 streamed overlay src=0x00E00000 -> LS 0x20000 size=512 -> resident ovl image 10 (sig "
              "match)\n");
    EXPECT_EQ(c->overlay_image, SPU_TEST_OVERLAY);
    EXPECT_EQ(c->code_spans[0].image, 0);
}

// A resident span answers for its range alone: the context's own image is not asked there.
TEST_F(SpuOverlay, ASpanHidesTheImagesOwnPieces) {
    CtxPtr f = flow_ctx();
    f->code_spans[0] = {0x100, 0x200, 0x00E00000, SPU_TEST_OVERLAY};
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_lifted(f.get(), spu_test_flow_sym_m_ret5), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[spu] img=8 exit: synthesised stop 0x0101 at LS 0x00188\n");
}

TEST_F(SpuOverlay, FiveSpansDoNotFit) {
    for (uint32_t i = 0; i < 4; ++i) c->code_spans[i] = {0x1000 * (i + 1), 0x100, 0x100, 3};
    testing::internal::CaptureStderr();
    stream(SPU_TEST_OVERLAY_EA, 0x20000, spu_test_overlay_text_size);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[spu-ovl] no free resident code span for image 10\n");
}

// ---- the floating-point mode of the thread ------------------------------------------------------

double host_denormal_product() {
    volatile double tiny = 0x1p-520;
    return tiny * tiny;
}

uint64_t overlay_dfm(SpuOverlay *t, SpuContext *c, bool stream_it) {
    (void)t;
    std::memcpy(c->ls + 0x20000, overlay_blob(), spu_test_overlay_text_size);
    if (stream_it)
        spu_overlay_stream(c, SPU_TEST_OVERLAY_EA, c->ls + 0x20000, spu_test_overlay_text_size);
    else
        c->code_spans[0] = {0x20000, spu_test_overlay_text_size, SPU_TEST_OVERLAY_EA, SPU_TEST_OVERLAY};
    splat(c->regs[11], 0x1F700000, 0, 0, 0);  // 2^-520
    splat(c->regs[12], 0x1F700000, 0, 0, 0);
    run_lifted(c, 0x20000);
    return static_cast<uint64_t>(c->regs[10]._u32[0]) << 32 | c->regs[10]._u32[1];
}

// A streamed overlay that matches makes the thread's later SPU runs flush denormals; the thread's own
// doubles outside SPU work stay IEEE.
TEST_F(SpuOverlay, AMatchFlushesLaterSpuRunsOfTheThreadOnly) {
    uint64_t plain = 0, matched = 0, again = 0;
    double after = 0;
    uint32_t csr_after = 0;
    std::thread([&] {
        CtxPtr x = new_ctx();
        plain = overlay_dfm(this, x.get(), false);
    }).join();
    std::thread([&] {
        const uint32_t csr = _mm_getcsr();
        CtxPtr x = new_ctx();
        matched = overlay_dfm(this, x.get(), true);
        after = host_denormal_product();
        csr_after = _mm_getcsr() ^ csr;
        CtxPtr y = new_ctx();
        again = overlay_dfm(this, y.get(), false);
        // The interpreter too: it keeps the thread's flag and restores the caller's mode.
        const int32_t img = y->image;
        y->image = -1;
        splat(y->regs[10], 0, 0, 0, 0);
        spu_interp_run(y.get(), 0x20000, 0);
        y->image = img;
        again |= static_cast<uint64_t>(y->regs[10]._u32[0]) << 32 | y->regs[10]._u32[1];
        csr_after |= _mm_getcsr() ^ csr;
    }).join();
    EXPECT_EQ(plain, 0x0000000400000000ull);  // 2^-1040, a denormal
    EXPECT_EQ(matched, 0u);
    EXPECT_EQ(again, 0u);
    EXPECT_NE(after, 0.0);
    EXPECT_EQ(csr_after, 0u);
}

// ---- local-store hooks ----------------------------------------------------------------------------

TEST_F(SpuDriver, TheLowReadReportPrintsEachLineOfACopyOnce) {
    setenv("SPU_LS_LOWREAD", "1", 1);
    CtxPtr c = new_ctx();
    c->image = 3;
    testing::internal::CaptureStderr();
    SpuReg r;
    spu_ls_load_quad(&r, c.get(), 0x1F8);
    spu_ls_load_quad(&r, c.get(), 0x1F0);
    spu_ls_load_quad(&r, c.get(), 0x200);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_THAT(err, HasSubstr("[spu-lowread] img=3 read LS 0x1F8 at pc=0x00000"));
    testing::internal::CaptureStderr();
    for (uint32_t a = 0; a < 0x200; a += 16) spu_ls_load_quad(&r, c.get(), a);
    const std::string more = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(more.begin(), more.end(), '\n'), 23);  // 24 lines per copy
}

TEST_F(SpuDriver, ThePolicyModuleOfImage2ReportsBufferSetReadsWithoutASwitch) {
    CtxPtr c = new_ctx();
    c->image = 2;
    c->pm_mode = 1;
    SpuReg r;
    testing::internal::CaptureStderr();
    spu_ls_load_quad(&r, c.get(), 0xE30);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[wws-res] bufferSetArray read jobNum=1 logBufSet=0 off=0x40\n");
    spu_ls_set_word(c.get(), 0x12D0, 7);
    testing::internal::CaptureStderr();
    SpuReg v{};
    v._u32[0] = 0x12345;
    spu_ls_store_quad(c.get(), 0x1325, &v);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[wws-code] codeLS=0x12345 (page 0x48) loadJobNum=0x7 nextLoad=0x0 runJobNum=0x0\n"));
    EXPECT_THAT(err, HasSubstr("  bufferSetArray[job=0x7 @0xDF0]:"));
    EXPECT_THAT(err, HasSubstr("\n  loadCommands[0xC00]:"));
}

TEST_F(SpuDriver, TheCodeWriteWatchReportsStoresIntoTheWatchedRange) {
    setenv("SPU_SMC_WATCH", "3", 1);
    CtxPtr c = new_ctx();
    c->image = 3;
    SpuReg v{};
    v._u32[0] = 0x01020304;
    testing::internal::CaptureStderr();
    spu_ls_store_quad(c.get(), 0x9F0, &v);
    spu_ls_store_quad(c.get(), 0xA00, &v);
    spu_ls_store_quad(c.get(), 0x3700, &v);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[spu-SMC] img=3 WROTE CODE @0x00A00 (pc=0x00000) = 01020304\n");
}

TEST_F(SpuDriver, TheLsWatchReportsItsAddresses) {
    setenv("SPU_LS_WATCH", "0x100, 0x2005", 1);
    CtxPtr c = new_ctx();
    SpuReg v{};
    v._u32[3] = 0xAABBCCDD;
    testing::internal::CaptureStderr();
    spu_ls_store_quad(c.get(), 0x2000, &v);
    spu_ls_store_quad(c.get(), 0x3000, &v);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[spu-watch WR 0x02000 pc=0x00000 lr=0x00000] 00000000 00000000 00000000 AABBCCDD\n");
    EXPECT_EQ(spu_ls_watch_count.load(), 2);
}

}  // namespace
