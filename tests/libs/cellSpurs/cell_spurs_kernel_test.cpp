// The kernel thread and the policy-module workers on real threads, with a hand-written lifted policy
// module registered under the fingerprint of a byte pattern the tests put in guest memory: runs
// driven by ready counts, the kernel block and entry registers a module sees, kept and fresh
// contexts, the shared cursor, removal and finalization while a module runs, and modules that are
// not lifted or too large.
#include "libs/cellSpurs/cell_spurs.h"
#include "libs/cellSpurs/cell_spurs_internal.h"

#include "platform/platform_file.h"
#include "platform/platform_thread.h"
#include "runtime/memory/vm.h"
#include "runtime/spu/spu_lifted.h"
#include "runtime/spu/spu_mfc.h"
#include "runtime/spu/spu_registry.h"
#include "runtime/spu/spu_runtime.h"

#include "tests/libs/cellSpurs/spurs_test_call.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t MEM = 0x10100000u;
constexpr uint32_t MEM_SIZE = 0x100000u;
constexpr uint32_t SPURS_A = MEM;
constexpr uint32_t OUT = MEM + 0x10800;
constexpr uint32_t PM = MEM + 0x20000;       // the lifted module's bytes
constexpr uint32_t PM_OTHER = MEM + 0x30000;  // bytes no lifted image has
constexpr uint32_t PM_SIZE = 0x100;
constexpr int32_t PM_IMAGE = 16;

// Modes in the low word of the workload data.
constexpr uint32_t MODE_EXIT = 0;   // exit at once
constexpr uint32_t MODE_BLOCK = 1;  // wait until released, then exit
constexpr uint32_t MODE_HALT = 2;   // halt away from the exit address, one hop later
// A low word from 0x1000 up is the guest address of a job list: the module fills its command list
// at LS 0xC00, counts a store on the sync-object line and exits one hop later, from LS 0x1240.
constexpr uint32_t LIST = MEM + 0x40000;

struct Seen {
    uint32_t spurs, spu, wid, r3, lr, sp, ls_pm, exit_addr, poll_addr, runs_in_ls;
    uint64_t data;
    size_t alt_stack;  // the running thread's signal stack, 0 without one
};
std::mutex g_seen_lock;
std::vector<Seen> g_seen;
std::atomic<uint32_t> g_in_block{0};
std::atomic<uint32_t> g_release{0};

uint64_t ls64(SpuContext *ctx, uint32_t a) {
    return static_cast<uint64_t>(spu_ls_word(ctx, a)) << 32 | spu_ls_word(ctx, a + 4);
}

void halt_piece(SpuContext *ctx) {
    ctx->pc = 0x1230;
    spu_halt(ctx);
}

void job_tail(SpuContext *ctx) { spu_return(ctx); }

void pm_entry(SpuContext *ctx) {
    // A count the module keeps in its own local store: a kept context shows the previous runs.
    const uint32_t runs = spu_ls_word(ctx, 0x3000) + 1;
    spu_ls_set_word(ctx, 0x3000, runs);
    Seen s{static_cast<uint32_t>(ls64(ctx, 0x1C0)), spu_ls_word(ctx, 0x1C8), spu_ls_word(ctx, 0x1D8),
           ctx->regs[3]._u32[0], ctx->regs[0]._u32[0], ctx->regs[1]._u32[0], static_cast<uint32_t>(ls64(ctx, 0x1D0)),
           spu_ls_word(ctx, 0x1E0), spu_ls_word(ctx, 0x1E4), runs,
           static_cast<uint64_t>(ctx->regs[4]._u32[0]) << 32 | ctx->regs[4]._u32[1], 0};
    stack_t alt{};
    if (sigaltstack(nullptr, &alt) == 0 && (alt.ss_flags & SS_DISABLE) == 0) s.alt_stack = alt.ss_size;
    {
        std::lock_guard<std::mutex> hold(g_seen_lock);
        g_seen.push_back(s);
    }
    if (ctx->regs[4]._u32[1] == MODE_BLOCK) {
        g_in_block.fetch_add(1);
        while (g_release.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (ctx->regs[4]._u32[1] >= 0x1000) {
        spu_ls_set_word(ctx, 0xC00, 0x11223344);
        spu_putllc_sync_count.fetch_add(1);
        spu_chain(ctx, 0x1240, job_tail);
        return;
    }
    if (ctx->regs[4]._u32[1] == MODE_HALT) {
        spu_chain(ctx, 0x1230, halt_piece);
        return;
    }
    spu_return(ctx);  // r0 holds the kernel's exit address
}

uint64_t pm_fingerprint() { return spu_image_fingerprint(vm_base + PM, PM_SIZE); }

uint32_t add(uint32_t pm, uint64_t data, uint32_t max_c = 1, uint32_t size = PM_SIZE) {
    EXPECT_EQ(call(cellSpursAddWorkload_hle, SPURS_A, OUT, pm, size, data, 0, 1, max_c), 0u);
    return vm_peek32(OUT);
}

size_t seen_count() {
    std::lock_guard<std::mutex> hold(g_seen_lock);
    return g_seen.size();
}

// The policy module's resolution as the kernel left it: pm_resolve writes the row under the table
// lock, so it is read under it too.
int32_t pm_state(uint32_t wid) {
    std::shared_lock<std::shared_mutex> table(spurs_workload_lock);
    return spurs_pm_cache[wid].state;
}

bool seen_wid(uint32_t wid) {
    std::lock_guard<std::mutex> hold(g_seen_lock);
    for (const Seen &x : g_seen)
        if (x.wid == wid) return true;
    return false;
}

// Two workloads added with maximum contention 0 get their ready counts, then may run.
void start_both(uint32_t a, uint32_t b, uint32_t ready) {
    call(cellSpursReadyCountStore_hle, SPURS_A, a, ready);
    call(cellSpursReadyCountStore_hle, SPURS_A, b, ready);
    call(cellSpursSetMaxContention_hle, SPURS_A, a, 1);
    call(cellSpursSetMaxContention_hle, SPURS_A, b, 1);
}

// Stops every workload of the instance, finalizes it and ends the capture of standard error.
std::string finalize_and_captured_stderr() {
    for (uint32_t w = 0; w < 16; ++w) call(cellSpursSetMaxContention_hle, SPURS_A, w, 0);
    EXPECT_TRUE(wait_until([] { return call(cellSpursFinalize_hle, SPURS_A) == 0; }));
    return testing::internal::GetCapturedStderr();
}

class SpursKernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        std::memset(vm_base + MEM, 0, MEM_SIZE);
        for (uint32_t i = 0; i < PM_SIZE; ++i) vm_base[PM + i] = static_cast<uint8_t>(i * 7 + 1);
        for (uint32_t i = 0; i < PM_SIZE; ++i) vm_base[PM_OTHER + i] = static_cast<uint8_t>(i * 5 + 3);
        spu_fn_set_register_image(PM_IMAGE);
        spu_fn_register(0xA00, pm_entry);
        spu_fn_set_register_image(0);
        spu_image_register(pm_fingerprint(), pm_entry, PM_IMAGE, "test-policy");
    }
    void TearDown() override {
        g_release.store(1);
        if (spurs_instance_find(SPURS_A) != nullptr) {
            for (uint32_t w = 0; w < 16; ++w) call(cellSpursSetMaxContention_hle, SPURS_A, w, 0);
            wait_until([] { return call(cellSpursFinalize_hle, SPURS_A) == 0; });
        }
    }

    // Starts a blocking run of wid, waits until the flow watchdog has judged it, then lets it end
    // and waits until its contention is back to 0.
    void block_until_watchdog_then_release(uint32_t wid) {
        call(cellSpursReadyCountStore_hle, SPURS_A, wid, 1);
        ASSERT_TRUE(wait_until([] { return g_in_block.load() != 0; }));
        // The watchdog starts with the first armed run and looks a while later (5 s outside tests).
        ASSERT_TRUE(wait_until([] { return spurs_flow_watchdog_reported_for_tests(); }, 20000));
        call(cellSpursSetMaxContention_hle, SPURS_A, wid, 0);
        g_release.store(1);
        ASSERT_TRUE(wait_until([&] { return locked_peek8(SPURS_A + 0x20 + wid) == 0; }));
    }
};

TEST_F(SpursKernelTest, ReadyCountsDriveRunsThatSeeTheKernelBlock) {
    ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_A, 2), 0u);
    const uint32_t wid = add(PM, 0xAABBCCDD00000000ull | MODE_EXIT, 2);
    ASSERT_EQ(call(cellSpursReadyCountStore_hle, SPURS_A, wid, 5), 0u);
    ASSERT_TRUE(wait_until([] { return seen_count() >= 5; }));
    ASSERT_TRUE(wait_until([&] { return locked_peek8(SPURS_A + wid) == 0; })) << "each hand-over takes one";
    ASSERT_TRUE(wait_until([&] { return locked_peek8(SPURS_A + 0x20 + wid) == 0; })) << "contention back to 0";
    std::lock_guard<std::mutex> hold(g_seen_lock);
    const Seen &s = g_seen[0];
    EXPECT_EQ(s.spurs, SPURS_A);
    EXPECT_LT(s.spu, 2u);
    EXPECT_EQ(s.wid, wid);
    EXPECT_EQ(s.data, 0xAABBCCDD00000000ull);
    EXPECT_EQ(s.r3, 0x100u);
    EXPECT_EQ(s.lr, 0x9C0u);
    EXPECT_EQ(s.sp, 0x3FFB0u);
    EXPECT_EQ(s.ls_pm, 0xA00u);
    EXPECT_EQ(s.exit_addr, 0x9C0u);
    EXPECT_EQ(s.poll_addr, 0x9D0u);
    EXPECT_GE(s.alt_stack, 0x40000u) << "a worker keeps a signal stack for overflow reports";
    uint32_t kept = 0;
    for (const Seen &x : g_seen) kept = x.runs_in_ls > kept ? x.runs_in_ls : kept;
    EXPECT_GE(kept, 2u) << "a later run on the same SPU keeps its local store";
}

TEST_F(SpursKernelTest, OneWorkerAlternatesBetweenTwoWorkloads) {
    ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_A, 1), 0u);
    // Both added with maximum contention 0 so nothing runs until both have work.
    const uint32_t a = add(PM, MODE_EXIT, 0), b = add(PM, MODE_EXIT, 0);
    start_both(a, b, 50);
    ASSERT_TRUE(wait_until([] { return seen_count() >= 40; }));
    std::lock_guard<std::mutex> hold(g_seen_lock);
    // The first may run alone until the second's contention is raised a moment later; from the
    // first hand-over to the second on, they take turns.
    size_t from = 1;
    while (from < g_seen.size() && g_seen[from].wid == g_seen[0].wid) ++from;
    ASSERT_LE(from + 8, g_seen.size()) << "the second workload never ran in its turn";
    for (size_t i = from + 1; i < from + 8; ++i) EXPECT_NE(g_seen[i].wid, g_seen[i - 1].wid) << i;
}

TEST_F(SpursKernelTest, RemoveAndFinalizeWaitForARunningModule) {
    ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_A, 1), 0u);
    const uint32_t wid = add(PM, MODE_BLOCK);
    call(cellSpursReadyCountStore_hle, SPURS_A, wid, 1);
    ASSERT_TRUE(wait_until([] { return g_in_block.load() != 0; }));
    EXPECT_EQ(locked_peek8(SPURS_A + 0x20 + wid), 1u) << "current contention while it runs";
    EXPECT_EQ(call(cellSpursRemoveWorkload_hle, SPURS_A, wid), SPURS_CORE_ERROR_BUSY);
    EXPECT_EQ(call(cellSpursFinalize_hle, SPURS_A), SPURS_CORE_ERROR_BUSY);
    call(cellSpursSetMaxContention_hle, SPURS_A, wid, 0);
    g_release.store(1);
    ASSERT_TRUE(wait_until([&] { return locked_peek8(SPURS_A + 0x20 + wid) == 0; }));
    ASSERT_TRUE(wait_until([&] { return call(cellSpursRemoveWorkload_hle, SPURS_A, wid) == 0; }));
    // Added again: the next run starts from a fresh context. Counted from before the add: an idle
    // module is also run on the back-off schedule, so the first run may come before any ready count.
    const size_t before = seen_count();
    const uint32_t again = add(PM, MODE_EXIT);
    EXPECT_EQ(again, wid);
    call(cellSpursReadyCountStore_hle, SPURS_A, again, 1);
    ASSERT_TRUE(wait_until([&] { return seen_count() > before; }));
    {
        std::lock_guard<std::mutex> hold(g_seen_lock);
        EXPECT_EQ(g_seen[before].runs_in_ls, 1u);
    }
    call(cellSpursSetMaxContention_hle, SPURS_A, again, 0);
    ASSERT_TRUE(wait_until([] { return call(cellSpursFinalize_hle, SPURS_A) == 0; }));
}

TEST_F(SpursKernelTest, ModulesThatAreNotLiftedOrTooLargeNeverRun) {
    ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_A, 2), 0u);
    const uint32_t other = add(PM_OTHER, MODE_EXIT, 2);
    call(cellSpursReadyCountStore_hle, SPURS_A, other, 3);
    ASSERT_TRUE(wait_until([&] { return pm_state(other) == -1; }));
    // Registered fingerprint but 0x3F601 bytes: handed over, refused, counted down.
    EXPECT_EQ(spurs_run_pm(pm_entry, PM_IMAGE, PM, 0x3F601, 0, 0, SPURS_A, 0), -1);
    EXPECT_EQ(spurs_run_pm(pm_entry, PM_IMAGE, 0xFFFFFF80u, PM_SIZE, 0, 0, SPURS_A, 0), -1);
    EXPECT_EQ(spurs_run_pm(pm_entry, PM_IMAGE, PM, PM_SIZE, 0, 16, SPURS_A, 0), -1);
    EXPECT_EQ(spurs_run_pm(pm_entry, PM_IMAGE, PM, PM_SIZE, 0, 0, SPURS_A, 6), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(seen_count(), 0u);
    EXPECT_EQ(locked_peek8(SPURS_A + other), 3u) << "the count stays for guest code to see";
}

TEST_F(SpursKernelTest, NoPolicyModuleRunsWhenSwitchedOff) {
    setenv("PS3_NO_SPURS_PM", "1", 1);
    ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_A, 2), 0u);
    const uint32_t wid = add(PM, MODE_EXIT, 2);
    call(cellSpursReadyCountStore_hle, SPURS_A, wid, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(seen_count(), 0u);
    EXPECT_EQ(locked_peek8(SPURS_A + 0x20 + wid), 0u);
    unsetenv("PS3_NO_SPURS_PM");
}

TEST_F(SpursKernelTest, TraceSwitchesReportRunsContextsEndsAndDumpMisses) {
    const std::string dir = testing::TempDir() + "spurs_miss_" + std::to_string(getpid());
    setenv("SPURS_PM_TRACE", "1", 1);
    setenv("SPU_CTX_LOG", "1", 1);
    setenv("SPU_DUMP_MISS", dir.c_str(), 1);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_A, 1), 0u);
    const uint32_t exits = add(PM, 0x00ABCDEF00000000ull | MODE_EXIT);
    ASSERT_TRUE(wait_until([] { return seen_count() >= 1; }));
    const uint32_t halts = add(PM, MODE_HALT);
    const uint32_t other = add(PM_OTHER, MODE_EXIT);
    ASSERT_TRUE(wait_until([&] { return seen_wid(halts); }));
    ASSERT_TRUE(wait_until([&] { return pm_state(other) == -1; }));
    for (uint32_t w = 0; w < 16; ++w) call(cellSpursSetMaxContention_hle, SPURS_A, w, 0);
    ASSERT_TRUE(wait_until([] { return call(cellSpursFinalize_hle, SPURS_A) == 0; }));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("SPURS_PM_TRACE");
    unsetenv("SPU_CTX_LOG");
    unsetenv("SPU_DUMP_MISS");

    char line[256];
    std::snprintf(line, sizeof line,
                  "[spurs-pm] RUN#1 wid=%u data=0xABCDEF00000000 spurs=0x%08X image=%d entry=0xA00 size=%u\n", exits,
                  SPURS_A, PM_IMAGE, PM_SIZE);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    std::snprintf(line, sizeof line, "[spurs-pm] END wid=%u status=0x2 pc=0x009C0 polls=0 exited=1\n", exits);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    std::snprintf(line, sizeof line, " wid=%u spu_num=0\n", halts);
    const size_t ctx_line = err.find("[spu-ctx] new POLICY context 0x");
    ASSERT_NE(ctx_line, std::string::npos) << err;
    EXPECT_NE(err.find(line, ctx_line), std::string::npos) << "one line per context, the halting one too";

    // The run that ended away from the exit lists the hops that led there, oldest first: the first
    // halting run follows exiting runs on the same worker.
    const size_t end = err.find("[pm-end] lane 0 ctx=");
    ASSERT_NE(end, std::string::npos) << err;
    const std::string end_line = err.substr(end, err.find('\n', end) - end);
    EXPECT_NE(end_line.find("halted=1 status=0x0 pc=0x01230 lr=0x009C0"), std::string::npos) << end_line;
    EXPECT_NE(end_line.find("recent:"), std::string::npos) << end_line;
    EXPECT_EQ(end_line.substr(end_line.size() - 12), " 009C0 01230") << end_line;

    // The module no image has is kept for lifting.
    std::snprintf(line, sizeof line, "%s/spujob_%016llX_%u.bin", dir.c_str(),
                  static_cast<unsigned long long>(spu_image_fingerprint(vm_base + PM_OTHER, PM_SIZE)), PM_SIZE);
    const std::string dumped = line;
    EXPECT_NE(out.find("[cellSpurs] wid=" + std::to_string(other) + " PM dumped to " + dumped + "\n"),
              std::string::npos)
        << out;
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(platform_file_read_all(dumped, &bytes));
    ASSERT_EQ(bytes.size(), PM_SIZE);
    EXPECT_EQ(std::memcmp(bytes.data(), vm_base + PM_OTHER, PM_SIZE), 0);
}

// Kept or fresh contexts: each case on an instance of its own, whose new worker reads the switch.
TEST_F(SpursKernelTest, FreshSwitchGivesEveryRunANewContext) {
    struct Case {
        bool fresh;
        uint32_t fewest, most;  // the most runs one context has seen, with the back-off's idle runs
    };
    const Case cases[] = {{false, 4, 64}, {true, 1, 1}};
    for (const Case &c : cases) {
        if (c.fresh) setenv("SPURS_PM_FRESH", "1", 1);
        {
            std::lock_guard<std::mutex> hold(g_seen_lock);
            g_seen.clear();
        }
        testing::internal::CaptureStderr();
        ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_A, 1), 0u);
        const uint32_t wid = add(PM, MODE_EXIT, 0);
        call(cellSpursReadyCountStore_hle, SPURS_A, wid, 4);
        call(cellSpursSetMaxContention_hle, SPURS_A, wid, 1);
        ASSERT_TRUE(wait_until([] { return seen_count() >= 4; }));
        const std::string err = finalize_and_captured_stderr();
        unsetenv("SPURS_PM_FRESH");
        uint32_t most = 0;
        {
            std::lock_guard<std::mutex> hold(g_seen_lock);
            for (const Seen &x : g_seen) most = x.runs_in_ls > most ? x.runs_in_ls : most;
        }
        EXPECT_GE(most, c.fewest) << c.fresh;
        EXPECT_LE(most, c.most) << c.fresh;
        EXPECT_EQ(err.find("workload data changed"), std::string::npos) << "a fresh context is no data change";
    }
}

TEST_F(SpursKernelTest, FlowSwitchArmsSpuZeroRunsAndReportsAHungRunAndTheJobDataLeft) {
    setenv("SPURS_PM_FLOW", "1", 1);
    setenv("SPURS_PM_FLOW_ALL", "1", 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_A, 1), 0u);
    spurs_flow_watchdog_delay_set_for_tests(1000);
    const uint32_t blocks = add(PM, MODE_BLOCK);
    ASSERT_NO_FATAL_FAILURE(block_until_watchdog_then_release(blocks));
    const uint32_t job = add(PM, LIST);
    call(cellSpursReadyCountStore_hle, SPURS_A, job, 1);
    ASSERT_TRUE(wait_until([&] { return seen_wid(job); }));
    const std::string err = finalize_and_captured_stderr();
    unsetenv("SPURS_PM_FLOW");
    unsetenv("SPURS_PM_FLOW_ALL");

    char line[160];
    std::snprintf(line, sizeof line, "[pm-flow] ARM wid=%u spu=0 (watch=0x00000000)\n", blocks);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    std::snprintf(line, sizeof line, "[pm-flow] HUNG-RUN PARTIAL wid=%u spu=0 live pc=0x00A00", blocks);
    const size_t hung = err.find(line);
    ASSERT_NE(hung, std::string::npos) << err;
    EXPECT_NE(err.find("[pm-flow]   kernel   LS[0x001C0]: 00000000 10100000 00000000", hung), std::string::npos)
        << "the report shows the kernel block of the hung run";
    EXPECT_EQ(err.find("watchdog: run returned"), std::string::npos);
    std::snprintf(line, sizeof line, "[pm-flow] dump#1 wid=%u spu=0:", job);
    const size_t dump = err.find(line);
    ASSERT_NE(dump, std::string::npos) << err;
    EXPECT_NE(err.find("[pm-flow]   joblist  LS[0x00C00]: 11223344", dump), std::string::npos) << err.substr(dump);
    const size_t rec = err.find("[pm-flow]   recorded ", dump);
    ASSERT_NE(rec, std::string::npos);
    EXPECT_NE(err.find(" 01240", rec), std::string::npos) << "the hop into the module's second piece is recorded";
}

// The watchdog looks at the run that started it: a later run that blocks is not that run.
TEST_F(SpursKernelTest, FlowWatchdogJudgesTheRunItWasStartedFor) {
    spurs_flow_watchdog_delay_set_for_tests(2000);
    setenv("SPURS_PM_FLOW", "1", 1);
    setenv("SPURS_PM_FLOW_ALL", "1", 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_A, 1), 0u);
    const uint32_t quick = add(PM, MODE_EXIT, 0);
    call(cellSpursReadyCountStore_hle, SPURS_A, quick, 1);
    ASSERT_TRUE(wait_until([] { return seen_count() >= 1; }));
    call(cellSpursSetMaxContention_hle, SPURS_A, quick, 0);
    const uint32_t blocks = add(PM, MODE_BLOCK);
    ASSERT_NO_FATAL_FAILURE(block_until_watchdog_then_release(blocks));
    const std::string err = finalize_and_captured_stderr();
    unsetenv("SPURS_PM_FLOW");
    unsetenv("SPURS_PM_FLOW_ALL");
    char line[96];
    std::snprintf(line, sizeof line, "[pm-flow] ARM wid=%u spu=0", quick);
    ASSERT_NE(err.find(line), std::string::npos) << err;
    EXPECT_NE(err.find("[pm-flow] watchdog: run returned (no hang)\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("HUNG-RUN"), std::string::npos) << err;
}

TEST_F(SpursKernelTest, FlowWithoutASyncObjectArmsNothing) {
    setenv("SPURS_PM_FLOW", "1", 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_A, 1), 0u);
    const uint32_t wid = add(PM, LIST);
    call(cellSpursReadyCountStore_hle, SPURS_A, wid, 2);
    ASSERT_TRUE(wait_until([] { return seen_count() >= 2; }));
    const std::string err = finalize_and_captured_stderr();
    unsetenv("SPURS_PM_FLOW");
    EXPECT_EQ(err.find("[pm-flow]"), std::string::npos) << err;
}

TEST_F(SpursKernelTest, PipeAndClaimSwitchesReportRunsThatMovedJobs) {
    setenv("SPURS_PM_PIPE", "1", 1);
    setenv("SPURS_PM_CLAIMLOG", "1", 1);
    for (uint32_t o = 0; o < 0x20; o += 4) vm_poke32(LIST + o, 0xA0000000u + o);
    testing::internal::CaptureStderr();
    ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_A, 1), 0u);
    const uint32_t idle = add(PM, MODE_EXIT, 0), job = add(PM, LIST, 0);
    start_both(idle, job, 1);
    ASSERT_TRUE(wait_until([] { return seen_count() >= 2; }));
    const std::string err = finalize_and_captured_stderr();
    unsetenv("SPURS_PM_PIPE");
    unsetenv("SPURS_PM_CLAIMLOG");

    char line[384];
    std::snprintf(line, sizeof line,
                  "[pm-pipe] wid=%u run=1 cmd: 11223344 00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
                  "ring: 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 list@0x%08X: A0000000 "
                  "A0000004 A0000008 A000000C A0000010 A0000014 A0000018 A000001C\n",
                  job, LIST);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    std::snprintf(line, sizeof line, "[pm-pipe] wid=%u run=1 cmd: 00000000", idle);
    EXPECT_NE(err.find(line), std::string::npos) << "a line for every run" << err;
    std::snprintf(line, sizeof line, "[pm-claim] wid=%u spu=0 run#", job);
    const size_t claim = err.find(line);
    ASSERT_NE(claim, std::string::npos) << err;
    EXPECT_NE(err.find(" sync PUTLLCs +1 command-list fetches +0\n", claim), std::string::npos) << err;
    std::snprintf(line, sizeof line, "[pm-claim] wid=%u ", idle);
    EXPECT_EQ(err.find(line), std::string::npos) << "a run that moved nothing is not listed";
}

TEST_F(SpursKernelTest, PmDumpKeepsAJobManagerSizedModuleAndWatchesItBeAssembled) {
    const std::string dir = testing::TempDir() + "spurs_pmdump_" + std::to_string(getpid());
    ASSERT_TRUE(platform_create_directories(dir));
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    setenv("SPURS_PM_DUMP", "1", 1);
    constexpr uint32_t BIG = MEM + 0x50000, ATTR = MEM + 0x48000, SIZE = 0x2200;
    for (uint32_t o = 0; o < SIZE; o += 4) vm_poke32(BIG + o, o < 0x100 ? 0 : 0xC0DE0000u + o);
    ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_A, 1), 0u);
    testing::internal::CaptureStderr();
    auto add_wa = [&](uint32_t pm, uint32_t size) {
        ASSERT_EQ(call(cellSpursWorkloadAttributeInitialize_hle, ATTR, 1, 0, pm, size, 0, 0, 0), 0u);
        ASSERT_EQ(call(cellSpursAddWorkloadWithAttribute_hle, SPURS_A, OUT, ATTR), 0u);
    };
    add_wa(BIG, SIZE);
    add_wa(BIG, 0x21FC);  // below the job manager's size: no line
    add_wa(BIG, 0x4000);  // a second one: a line, no new file
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(platform_file_read_all("zep_spu/pm_wwsjob_runtime.bin", &bytes));
    ASSERT_EQ(bytes.size(), SIZE);
    EXPECT_EQ(std::memcmp(bytes.data(), vm_base + BIG, SIZE), 0);
    // The game finishes writing the module: the watch keeps the finished bytes.
    vm_poke32(BIG + 0xAF4, 0x12345678);
    EXPECT_TRUE(wait_until([] { return access("zep_spu/pm_wwsjob_complete.bin", F_OK) == 0; }));
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("SPURS_PM_DUMP");
    ASSERT_TRUE(platform_file_read_all("zep_spu/pm_wwsjob_complete.bin", &bytes));
    ASSERT_EQ(bytes.size(), SIZE);
    EXPECT_EQ(std::memcmp(bytes.data(), vm_base + BIG, SIZE), 0);
    EXPECT_EQ(chdir(cwd), 0);

    char line[128];
    std::snprintf(line, sizeof line, "[pm-dump] pm=0x%08X size=%u zero words=%u\n", BIG, SIZE, 0x100 / 4);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    std::snprintf(line, sizeof line, "[pm-dump] pm=0x%08X size=%u zero words=%u\n", BIG, 0x4000, 0x100 / 4 + 0x1E00 / 4);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find("size=8700 "), std::string::npos) << err;
    EXPECT_NE(err.find("[PORTTID] pm_write_watch="), std::string::npos) << err;
    EXPECT_NE(err.find("[pm-watch] PM ASSEMBLED at ~"), std::string::npos) << err;
}

TEST(SpursRealPolicyTest, NoBuiltInPolicyRunsNothingAndLeavesTheBuffer) {
    uint8_t buffer[384];
    std::memset(buffer, 0x5A, sizeof buffer);
    EXPECT_EQ(spurs_run_real_policy(0x10200000u, 3, 0x10100000u, 0x10200000u, 3, buffer, sizeof buffer), -1);
    for (uint8_t b : buffer) ASSERT_EQ(b, 0x5A);
}

}  // namespace
