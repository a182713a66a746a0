// LV2 synchronisation against the host primitives it is built on: an uncontended mutex lock/unlock
// pair, and an event-queue ping-pong between two threads against a condition-variable ping-pong.
// The lightweight mutex and condition of the runtime library are timed the way lifted code reaches
// them: through import stubs that dispatch by NID. Each LV2 benchmark also times its host
// counterpart for the same number of iterations after the measured loop and reports the counters
// host_ns (per iteration) and ratio (LV2 / host).
#include "libs/gcm/gcm_context.h"
#include "runner/register_overrides.h"
#include "runtime/hle/hle.h"
#include "runtime/hle/hle_overrides.h"
#include "runtime/lv2/lv2.h"
#include "runtime/lv2/lv2_event.h"
#include "runtime/lv2/lv2_sync.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "src/gen/ppu_hle_nids/ppu_hle_nids.h"

#include "platform/platform_paths.h"

#include "bench_tables.h"

#include <atomic>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using BenchClock = std::chrono::steady_clock;

// Guest scratch words for the ids the create calls write.
constexpr uint32_t kScratch = 0x10030000u;
constexpr uint64_t kStop = ~0ull;

Lv2SyscallHandler g_table[LV2_SYSCALL_COUNT];

struct Lv2BenchObjects {
    bool ready;
    uint32_t mutex;
    uint32_t ping_queue;
    uint32_t pong_queue;
    uint32_t ping_port;
    uint32_t pong_port;
};

PpuContext bench_ctx(uint64_t tid) {
    PpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.tid = tid;
    ctx.reservation = PPU_NO_RESERVATION;
    return ctx;
}

uint64_t call(uint64_t (*fn)(PpuContext *), PpuContext *ctx, uint64_t r3, uint64_t r4 = 0, uint64_t r5 = 0,
              uint64_t r6 = 0) {
    ctx->gpr[3] = r3;
    ctx->gpr[4] = r4;
    ctx->gpr[5] = r5;
    ctx->gpr[6] = r6;
    return fn(ctx);
}

// A runner process always has more than one thread. While a process has one, glibc's mutexes leave
// out the lock prefix, so std::mutex would be timed on a road no runner ever takes, and the ratio
// would change with the benchmarks run before; each setup here starts a thread first.
void become_multithreaded() {
    std::thread([] {}).join();
}

// The objects are made once per process: the create calls log, and the slots live for the process.
const Lv2BenchObjects &lv2_bench_objects() {
    static const Lv2BenchObjects objects = [] {
        Lv2BenchObjects o{};
        become_multithreaded();
        if (!vm_reserve()) return o;
        // The event calls trace every call while standard error is not a terminal; the benchmark
        // measures the quiet path unless PS3_VERBOSE is set on purpose.
        if (platform_env("PS3_VERBOSE").empty()) platform_env_set("PS3_VERBOSE", "0");
        lv2_mutex_register(g_table);
        lv2_event_register(g_table);
        PpuContext ctx = bench_ctx(1);
        bool ok = call(sys_mutex_create, &ctx, kScratch, 0) == 0;
        o.mutex = vm_peek32(kScratch);
        ok = ok && call(sys_event_queue_create, &ctx, kScratch, 0, 0xBE4C0001u, 64) == 0;
        o.ping_queue = vm_peek32(kScratch);
        ok = ok && call(sys_event_queue_create, &ctx, kScratch, 0, 0xBE4C0002u, 64) == 0;
        o.pong_queue = vm_peek32(kScratch);
        ok = ok && call(sys_event_port_create, &ctx, kScratch, 1, 0x50494E47u) == 0;
        o.ping_port = vm_peek32(kScratch);
        ok = ok && call(sys_event_port_create, &ctx, kScratch, 1, 0x504F4E47u) == 0;
        o.pong_port = vm_peek32(kScratch);
        ok = ok && call(sys_event_port_connect_local, &ctx, o.ping_port, o.ping_queue) == 0;
        ok = ok && call(sys_event_port_connect_local, &ctx, o.pong_port, o.pong_queue) == 0;
        o.ready = ok;
        return o;
    }();
    return objects;
}

double ns_per(BenchClock::duration d, int64_t n) {
    return n == 0 ? 0.0 : std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(n);
}

void report_ratio(benchmark::State &state, double lv2_ns, double host_ns) {
    state.counters["host_ns"] = host_ns;
    state.counters["ratio"] = host_ns > 0 ? lv2_ns / host_ns : 0.0;
}

// ---- uncontended mutex -----------------------------------------------------------------------------

double std_mutex_pairs(int64_t n) {
    std::mutex m;
    auto t0 = BenchClock::now();
    for (int64_t i = 0; i < n; i++) {
        m.lock();
        benchmark::ClobberMemory();
        m.unlock();
    }
    return ns_per(BenchClock::now() - t0, n);
}

void BM_Lv2MutexLockUnlock(benchmark::State &state) {
    const Lv2BenchObjects &o = lv2_bench_objects();
    if (!o.ready) {
        state.SkipWithError("LV2 objects could not be made");
        return;
    }
    PpuContext ctx = bench_ctx(1);
    auto t0 = BenchClock::now();
    for (auto _ : state) {
        uint64_t a = call(sys_mutex_lock, &ctx, o.mutex, 0);
        uint64_t b = call(sys_mutex_unlock, &ctx, o.mutex);
        benchmark::DoNotOptimize(a | b);
    }
    double lv2_ns = ns_per(BenchClock::now() - t0, state.iterations());
    report_ratio(state, lv2_ns, std_mutex_pairs(state.iterations()));
}
BENCHMARK(BM_Lv2MutexLockUnlock);

void BM_StdMutexLockUnlock(benchmark::State &state) {
    std::mutex m;
    for (auto _ : state) {
        m.lock();
        benchmark::ClobberMemory();
        m.unlock();
    }
}
BENCHMARK(BM_StdMutexLockUnlock);

// ---- two-thread round trip -------------------------------------------------------------------------

// The host ping-pong: one flag handed back and forth under a mutex, one condition variable each way.
struct HostPingPong {
    std::mutex lock;
    std::condition_variable to_echo;
    std::condition_variable to_caller;
    uint64_t value = 0;
    bool ping = false;
    bool stop = false;
};

void host_echo(HostPingPong *p) {
    std::unique_lock<std::mutex> hold(p->lock);
    for (;;) {
        p->to_echo.wait(hold, [p] { return p->ping || p->stop; });
        if (p->stop) return;
        p->ping = false;
        p->value++;
        p->to_caller.notify_one();
    }
}

void host_round_trip(HostPingPong *p) {
    std::unique_lock<std::mutex> hold(p->lock);
    p->ping = true;
    p->to_echo.notify_one();
    p->to_caller.wait(hold, [p] { return !p->ping; });
}

double host_round_trips(int64_t n) {
    HostPingPong p;
    std::thread echo(host_echo, &p);
    auto t0 = BenchClock::now();
    for (int64_t i = 0; i < n; i++) host_round_trip(&p);
    double ns = ns_per(BenchClock::now() - t0, n);
    {
        std::lock_guard<std::mutex> hold(p.lock);
        p.stop = true;
    }
    p.to_echo.notify_one();
    echo.join();
    return ns;
}

// The echoing guest thread: every event on the ping queue goes back on the pong port, until kStop.
void lv2_echo(const Lv2BenchObjects *o) {
    PpuContext ctx = bench_ctx(2);
    for (;;) {
        if (call(sys_event_queue_receive, &ctx, o->ping_queue, 0, 0) != 0) return;
        uint64_t data1 = ctx.gpr[5];
        call(sys_event_port_send, &ctx, o->pong_port, data1, 0, 0);
        if (data1 == kStop) return;
    }
}

void BM_Lv2EventQueueRoundTrip(benchmark::State &state) {
    const Lv2BenchObjects &o = lv2_bench_objects();
    if (!o.ready) {
        state.SkipWithError("LV2 objects could not be made");
        return;
    }
    std::thread echo(lv2_echo, &o);
    PpuContext ctx = bench_ctx(1);
    uint64_t n = 0;
    bool lost = false;
    auto t0 = BenchClock::now();
    for (auto _ : state) {
        call(sys_event_port_send, &ctx, o.ping_port, n, 0, 0);
        call(sys_event_queue_receive, &ctx, o.pong_queue, 0, 0);
        lost |= ctx.gpr[5] != n;
        n++;
    }
    double lv2_ns = ns_per(BenchClock::now() - t0, state.iterations());
    call(sys_event_port_send, &ctx, o.ping_port, kStop, 0, 0);
    call(sys_event_queue_receive, &ctx, o.pong_queue, 0, 0);
    echo.join();
    if (lost) state.SkipWithError("an echo came back out of order");
    report_ratio(state, lv2_ns, host_round_trips(state.iterations()));
}
BENCHMARK(BM_Lv2EventQueueRoundTrip)->UseRealTime();

void BM_HostCondvarRoundTrip(benchmark::State &state) {
    HostPingPong p;
    std::thread echo(host_echo, &p);
    for (auto _ : state) host_round_trip(&p);
    {
        std::lock_guard<std::mutex> hold(p.lock);
        p.stop = true;
    }
    p.to_echo.notify_one();
    echo.join();
}
BENCHMARK(BM_HostCondvarRoundTrip)->UseRealTime();

// ---- lightweight mutex and condition, through their import stubs --------------------------------

// Guest addresses: the stack the dispatcher spills the TOC into, the mutex, its attribute, the
// condition and the word the ping-pong hands over under the mutex.
constexpr uint32_t kLwStack = 0x10040000u;
constexpr uint32_t kLwMutex = 0x10031000u;
constexpr uint32_t kLwAttr = 0x10031040u;
constexpr uint32_t kLwCond = 0x10031080u;
constexpr uint32_t kLwFlag = 0x100310C0u;
constexpr uint64_t kToc = 0x008A0000u;

// The import stubs as the lifter emits them: the whole body dispatches the import's NID.
__attribute__((noinline)) void stub_sys_lwmutex_create(PpuContext *ctx) {
    ppu_hle_dispatch(0x2F85C0EFu, ctx);
}
__attribute__((noinline)) void stub_sys_lwmutex_lock(PpuContext *ctx) {
    ppu_hle_dispatch(0x1573DC3Fu, ctx);
}
__attribute__((noinline)) void stub_sys_lwmutex_unlock(PpuContext *ctx) {
    ppu_hle_dispatch(0x1BC200F4u, ctx);
}
__attribute__((noinline)) void stub_sys_lwcond_create(PpuContext *ctx) {
    ppu_hle_dispatch(0xDA0EB71Au, ctx);
}
__attribute__((noinline)) void stub_sys_lwcond_signal(PpuContext *ctx) {
    ppu_hle_dispatch(0xEF87A695u, ctx);
}
__attribute__((noinline)) void stub_sys_lwcond_wait(PpuContext *ctx) {
    ppu_hle_dispatch(0x2A6D9D51u, ctx);
}

PpuContext lw_ctx(uint64_t tid, uint32_t stack) {
    PpuContext ctx = bench_ctx(tid);
    ctx.gpr[1] = stack;
    ctx.gpr[2] = kToc;
    return ctx;
}

// A call of an import stub as lifted code makes it: arguments in r3 and r4, the call, the drain of
// pending_call, r2 back to the TOC; the result is r3.
uint64_t call_import(void (*stub)(PpuContext *), PpuContext *ctx, uint64_t r3, uint64_t r4 = 0) {
    ctx->gpr[3] = r3;
    ctx->gpr[4] = r4;
    stub(ctx);
    ppu_drain_pending(ctx);
    ctx->gpr[2] = kToc;
    return ctx->gpr[3];
}

// The tables as start-up fills them (the function table, the main list, then the runtime's
// overrides), one mutex and one condition on it; the process made multi-threaded first.
bool lw_bench_ready() {
    static const bool ready = [] {
        become_multithreaded();
        if (!vm_reserve()) return false;
        bench_tables::fill_function_table();
        ppu_hle_init();
        ppu_hle_register_overrides();
        gcm_register();  // every firmware call then asks the GCM front end for pending handlers
        PpuContext ctx = lw_ctx(1, kLwStack);
        vm_poke32(kLwAttr, 0x2);  // priority order, not recursive
        bool ok = call_import(stub_sys_lwmutex_create, &ctx, kLwMutex, kLwAttr) == 0;
        ok = ok && call_import(stub_sys_lwcond_create, &ctx, kLwCond, kLwMutex) == 0;
        vm_poke32(kLwFlag, 0);
        return ok;
    }();
    return ready;
}

void BM_LwMutexLockUnlock(benchmark::State &state) {
    if (!lw_bench_ready()) {
        state.SkipWithError("the lightweight mutex could not be made");
        return;
    }
    PpuContext ctx = lw_ctx(1, kLwStack);
    auto t0 = BenchClock::now();
    for (auto _ : state) {
        uint64_t a = call_import(stub_sys_lwmutex_lock, &ctx, kLwMutex, 0);
        uint64_t b = call_import(stub_sys_lwmutex_unlock, &ctx, kLwMutex);
        benchmark::DoNotOptimize(a | b);
    }
    double lw_ns = ns_per(BenchClock::now() - t0, state.iterations());
    report_ratio(state, lw_ns, std_mutex_pairs(state.iterations()));
}
BENCHMARK(BM_LwMutexLockUnlock);

// The guest ping-pong: the flag word handed back and forth under the lightweight mutex, each side
// signalling the condition and waiting on it until the flag is its own. A waiter returns after its
// 1 ms sleep whether signalled or not, so each hand-over costs at least that sleep.
void lw_echo(std::atomic<bool> *stop) {
    PpuContext ctx = lw_ctx(2, kLwStack - 0x1000);
    call_import(stub_sys_lwmutex_lock, &ctx, kLwMutex, 0);
    for (;;) {
        while (vm_read32(kLwFlag) == 0 && !stop->load(std::memory_order_relaxed))
            call_import(stub_sys_lwcond_wait, &ctx, kLwCond, 0);
        if (stop->load(std::memory_order_relaxed)) break;
        vm_write32(kLwFlag, 0);
        call_import(stub_sys_lwcond_signal, &ctx, kLwCond);
    }
    call_import(stub_sys_lwmutex_unlock, &ctx, kLwMutex);
}

void lw_round_trip(PpuContext *ctx) {
    call_import(stub_sys_lwmutex_lock, ctx, kLwMutex, 0);
    vm_write32(kLwFlag, 1);
    call_import(stub_sys_lwcond_signal, ctx, kLwCond);
    while (vm_read32(kLwFlag) != 0) call_import(stub_sys_lwcond_wait, ctx, kLwCond, 0);
    call_import(stub_sys_lwmutex_unlock, ctx, kLwMutex);
}

void BM_LwCondRoundTrip(benchmark::State &state) {
    if (!lw_bench_ready()) {
        state.SkipWithError("the lightweight mutex could not be made");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread echo(lw_echo, &stop);
    PpuContext ctx = lw_ctx(1, kLwStack);
    auto t0 = BenchClock::now();
    for (auto _ : state) lw_round_trip(&ctx);
    double lw_ns = ns_per(BenchClock::now() - t0, state.iterations());
    stop.store(true, std::memory_order_relaxed);
    echo.join();
    vm_write32(kLwFlag, 0);
    report_ratio(state, lw_ns, host_round_trips(state.iterations()));
}
BENCHMARK(BM_LwCondRoundTrip)->UseRealTime();

}  // namespace
