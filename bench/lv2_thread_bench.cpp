// Guest thread create + join against std::thread create + join. The entry is a host function
// registered in the function table at a code address, reached through a {code, TOC} descriptor in
// guest memory as a lifted entry would be. Reports host_ns (per iteration) and ratio (LV2 / host).
#include "runtime/lv2/lv2.h"
#include "runtime/lv2/lv2_threads.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/ppu/ppu_func_table.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

namespace {

using BenchClock = std::chrono::steady_clock;

constexpr uint32_t kEntryCode = 0x00B00000u;
constexpr uint32_t kEntryToc = 0x00B80000u;
// The guest scratch area is laid out without overlap: the descriptor takes 8 bytes at 0x10040000,
// the 64-bit thread id sits at 0x10040010, and the 64-bit exit status at 0x10040018.
constexpr uint32_t kDescriptor = 0x10040000u;
constexpr uint32_t kIdOut = 0x10040010u;
constexpr uint32_t kStatusOut = 0x10040018u;
constexpr uint64_t kStackSize = 0x4000;
constexpr uint64_t kJoinable = 1;

Lv2SyscallHandler g_table[LV2_SYSCALL_COUNT];

// Returns its argument plus one in r3, so the join can prove that this thread ran with this pass's
// argument.
void bench_thread_entry(PpuContext *ctx) {
    ctx->gpr[3] = ctx->gpr[3] + 1;
}

bool thread_bench_setup() {
    // A function-local static runs the setup once and keeps its result, a failure included,
    // because the framework may call the benchmark several times while it settles the iteration
    // count.
    static const bool ready = [] {
        if (!vm_reserve()) return false;
        lv2_ppu_thread_register(g_table);
        // The caller is the main thread (id 1), as on the guest; created threads get ids 2 and up.
        ppu_thread_register_main();
        ppu_func_register(kEntryCode, bench_thread_entry);
        g_ppu_thread_entry_trampoline = ppu_thread_entry_trampoline;
        // The descriptor is two 32-bit words, code address first and TOC second; the code word
        // must match the address registered above.
        vm_poke32(kDescriptor, kEntryCode);
        vm_poke32(kDescriptor + 4, kEntryToc);
        return true;
    }();
    return ready;
}

void BM_Lv2ThreadCreateJoin(benchmark::State &state) {
    if (!thread_bench_setup()) {
        state.SkipWithError("no guest memory");
        return;
    }
    PpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.tid = 1;
    ctx.gpr[2] = kEntryToc;
    ctx.reservation = PPU_NO_RESERVATION;
    uint64_t arg = 0;
    bool failed = false;
    auto t0 = BenchClock::now();
    for (auto _ : state) {
        // Every argument register is loaded again on each pass, since r3 and r4 are reused for the
        // join below.
        ctx.gpr[3] = kIdOut;
        ctx.gpr[4] = kDescriptor;
        ctx.gpr[5] = arg;
        ctx.gpr[6] = 1000;
        ctx.gpr[7] = kStackSize;
        ctx.gpr[8] = kJoinable;
        ctx.gpr[9] = 0;
        if (sys_ppu_thread_create(&ctx) != 0) {
            failed = true;
            break;
        }
        ctx.gpr[3] = vm_peek64(kIdOut);
        ctx.gpr[4] = kStatusOut;
        // The status is read only after a join that returned 0. As arg grows each pass (0 expects
        // 1, then 1 expects 2), a status left from the previous pass cannot match.
        if (sys_ppu_thread_join(&ctx) != 0 || vm_peek64(kStatusOut) != arg + 1) {
            failed = true;
            break;
        }
        arg++;
    }
    double lv2_ns = std::chrono::duration<double, std::nano>(BenchClock::now() - t0).count() /
                    static_cast<double>(state.iterations());
    if (failed) {
        state.SkipWithError("create or join failed");
        return;
    }

    // The host loop repeats the same number of iterations after the framework's timed loop has
    // ended, so it adds nothing to the reported time.
    int64_t n = state.iterations();
    auto h0 = BenchClock::now();
    for (int64_t i = 0; i < n; i++) {
        uint64_t out = 0;
        std::thread t([&out, i] { out = static_cast<uint64_t>(i) + 1; });
        // The join must come before out leaves scope, as the thread writes through a reference to
        // it.
        t.join();
        benchmark::DoNotOptimize(out);
    }
    double host_ns = std::chrono::duration<double, std::nano>(BenchClock::now() - h0).count() /
                     static_cast<double>(n);
    state.counters["host_ns"] = host_ns;
    state.counters["ratio"] = host_ns > 0 ? lv2_ns / host_ns : 0.0;
}
BENCHMARK(BM_Lv2ThreadCreateJoin)->UseRealTime();

void BM_StdThreadCreateJoin(benchmark::State &state) {
    uint64_t i = 0;
    for (auto _ : state) {
        uint64_t out = 0;
        std::thread t([&out, i] { out = i + 1; });
        t.join();
        benchmark::DoNotOptimize(out);
        i++;
    }
}
BENCHMARK(BM_StdThreadCreateJoin)->UseRealTime();

}  // namespace
