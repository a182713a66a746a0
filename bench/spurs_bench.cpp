// SPURS tasks: one task of the quick test image from CreateTask until a PPU EventFlagWait sees the
// bit every task run sets on the remembered PPU-side flag, against an LV2 SPU thread group of the
// same image from start to join. A game starts such tasks every frame; SPURS must not be slower
// than raw SPU threads.
//
// Reports other_ns (the thread group per iteration) and ratio (task / group).
//
// Job chains: a chain of 1,000 empty jobs from Run to Join against 1,000 std::function calls of the
// same lifted entry through spu_run_lifted queued to a worker thread. Chains run every frame, so
// the cost per job is frame time. Reports other_ns (the 1,000 calls), ratio and us_per_job.
#include "libs/cellSpurs/cell_spurs.h"
#include "libs/cellSpurs/cell_spurs_internal.h"

#include "runtime/lv2/lv2.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/spu/spu_registry.h"
#include "runtime/spu/spu_runtime.h"
#include "tests/runtime/spu/images/spu_test_images.h"

#include "bench/bench_ratio.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using bench_ratio::BenchClock;
using bench_ratio::ns_per;
using bench_ratio::report_ratio;

constexpr uint32_t MEM = 0x10400000u;
constexpr uint32_t SPURS_A = MEM;
constexpr uint32_t TS = MEM + 0x2000;
constexpr uint32_t FLAG = MEM + 0x8000;
constexpr uint32_t PATTERN = MEM + 0x8100;
constexpr uint32_t REC = MEM + 0x9000;
constexpr uint32_t IMAGE = MEM + 0x9100;
constexpr uint32_t ELF = MEM + 0x10000;

uint64_t sc(uint32_t n, uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0, uint64_t a7 = 0,
            uint64_t a8 = 0) {
    PpuContext ctx{};
    ctx.reservation = PPU_NO_RESERVATION;
    ctx.gpr[3] = a3;
    ctx.gpr[4] = a4;
    ctx.gpr[5] = a5;
    ctx.gpr[6] = a6;
    ctx.gpr[7] = a7;
    ctx.gpr[8] = a8;
    ctx.gpr[11] = n;
    return Lv2SyscallTable[n](&ctx);
}

// One quick task through its whole life: create, run on its thread, retire, the flag bit seen.
void task_round() {
    cellSpursCreateTask_hle(TS, 0, ELF, 0, 0, 0, 0, 0);
    vm_poke16(PATTERN, 1);
    cellSpursEventFlagWait_hle(FLAG, PATTERN, 1, 0, 0, 0, 0, 0);
}

// One group of one quick thread: create, initialise, start, join, destroy.
void group_round() {
    sc(170, REC, 1, 100, 0);
    const uint32_t gid = vm_peek32(REC);
    sc(172, REC + 4, gid, 0, IMAGE, 0, 0);
    sc(173, gid);
    sc(178, gid, REC + 8, REC + 12);
    sc(171, gid);
}

void BM_SpursTaskStartToExitVsThreadGroup(benchmark::State &state) {
    if (!vm_reserve()) {
        state.SkipWithError("no guest memory");
        return;
    }
    lv2_build_syscall_table(Lv2SyscallTable);
    std::memset(vm_base + MEM, 0, 0x20000);
    std::memcpy(vm_base + ELF, spu_test_quick_elf, sizeof spu_test_quick_elf);
    spurs_register();
    if (sc(157, IMAGE, ELF) != 0 || cellSpursInitialize_hle(SPURS_A, 1, 0, 0, 0, 0, 0, 0) != 0 ||
        cellSpursCreateTaskset_hle(SPURS_A, TS, 0, 0, 1, 0, 0, 0) != 0 ||
        cellSpursEventFlagInitialize_hle(0, FLAG, 0, 0, 0, 0, 0, 0) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    task_round();  // the first launch installs the task seams
    group_round();
    auto t0 = BenchClock::now();
    for (auto _ : state) task_round();
    const double task_ns = ns_per(BenchClock::now() - t0, state.iterations());
    auto t1 = BenchClock::now();
    for (int64_t i = 0; i < state.iterations(); ++i) group_round();
    report_ratio(state, task_ns, ns_per(BenchClock::now() - t1, state.iterations()));
    spurs_taskset_wait_idle(TS);
    cellSpursDestroyTaskset_hle(TS, 0, 0, 0, 0, 0, 0, 0);
    cellSpursFinalize_hle(SPURS_A, 0, 0, 0, 0, 0, 0, 0);
}
BENCHMARK(BM_SpursTaskStartToExitVsThreadGroup)->Unit(benchmark::kMicrosecond)->Iterations(300);


// ---- Job chains ----

constexpr uint32_t JC_MEM = 0x0A800000u;  // job binaries lie below 0x10000000
constexpr uint32_t JC_CHAIN = JC_MEM;
constexpr uint32_t JC_DESC = JC_MEM + 0x100;
constexpr uint32_t JC_BIN = JC_MEM + 0x200;
constexpr uint32_t JC_LIST = JC_MEM + 0x1000;
constexpr uint32_t JC_JOBS = 1000;

// The empty job: straight back through r0.
void empty_job(SpuContext *ctx) { spu_return(ctx); }

// A worker that runs queued calls in order.
struct CallWorker {
    std::mutex lock;
    std::condition_variable more, done;
    std::deque<std::function<void()>> calls;
    uint32_t finished = 0;
    bool stop = false;
    std::thread thread{[this] {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            more.wait(hold, [this] { return stop || !calls.empty(); });
            if (calls.empty()) return;
            std::function<void()> f = std::move(calls.front());
            calls.pop_front();
            hold.unlock();
            f();
            hold.lock();
            ++finished;
            done.notify_all();
        }
    }};
    ~CallWorker() {
        {
            std::lock_guard<std::mutex> hold(lock);
            stop = true;
        }
        more.notify_all();
        thread.join();
    }
};

void BM_SpursJobChainVsQueuedCalls(benchmark::State &state) {
    if (!vm_reserve()) {
        state.SkipWithError("no guest memory");
        return;
    }
    setenv("PS3_VERBOSE", "0", 1);  // no HIT line per job
    std::memset(vm_base + JC_MEM, 0, 0x4000);
    for (uint32_t i = 0; i < 64; ++i) vm_base[JC_BIN + i] = static_cast<uint8_t>(0x40 + i);
    spu_image_register(spu_image_fingerprint(vm_base + JC_BIN, 64), empty_job, 19, "empty job");
    vm_poke64(JC_DESC, JC_BIN);
    vm_poke16(JC_DESC + 8, 4);
    for (uint32_t k = 0; k < JC_JOBS; ++k) vm_poke64(JC_LIST + 8 * k, JC_DESC);
    vm_poke64(JC_LIST + 8 * JC_JOBS, 0x7F);
    spurs_register();
    if (cellSpursCreateJobChain_hle(JC_MEM + 0x4000, JC_CHAIN, JC_LIST, 0, 1, 0, 1, 0) != 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    auto chain_round = [] {
        cellSpursRunJobChain_hle(JC_CHAIN, 0, 0, 0, 0, 0, 0, 0);
        cellSpursJoinJobChain_hle(JC_CHAIN, 0, 0, 0, 0, 0, 0, 0);
    };
    chain_round();  // the first jobs take their staging buffers and context
    auto t0 = BenchClock::now();
    for (auto _ : state) chain_round();
    const double chain_ns = ns_per(BenchClock::now() - t0, state.iterations());

    SpuContext *ctx = spu_context_new();
    if (ctx == nullptr) {
        state.SkipWithError("no context");
        return;
    }
    {
        CallWorker w;
        auto calls_round = [&] {
            {
                std::lock_guard<std::mutex> hold(w.lock);
                w.finished = 0;
                for (uint32_t k = 0; k < JC_JOBS; ++k)
                    w.calls.emplace_back([ctx] {
                        ctx->pc = 0;
                        ctx->regs[0]._u32[0] = 0x3FF00;
                        spu_run_lifted(empty_job, ctx);
                    });
            }
            w.more.notify_all();
            std::unique_lock<std::mutex> hold(w.lock);
            w.done.wait(hold, [&] { return w.finished == JC_JOBS; });
        };
        calls_round();
        auto t1 = BenchClock::now();
        for (int64_t i = 0; i < state.iterations(); ++i) calls_round();
        report_ratio(state, chain_ns, ns_per(BenchClock::now() - t1, state.iterations()));
    }
    spu_context_delete(ctx);
    state.counters["us_per_job"] = chain_ns / 1000.0 / JC_JOBS;
}
BENCHMARK(BM_SpursJobChainVsQueuedCalls)->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace
