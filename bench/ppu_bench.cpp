// Indirect calls: a bctrl through PpuFunctionTable against a direct host call of the same function.
#include "runtime/ppu/ppu_func_table.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

__attribute__((noinline)) void bench_target(PpuContext *ctx) {
    ctx->gpr[3] += 1;
}

void BM_DirectHostCall(benchmark::State &state) {
    alignas(16) PpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    PpuFn fn = bench_target;
    benchmark::DoNotOptimize(fn);
    for (auto _ : state) {
        fn(&ctx);
        ppu_drain_pending(&ctx);
    }
    benchmark::DoNotOptimize(ctx.gpr[3]);
}
BENCHMARK(BM_DirectHostCall);

void BM_IndirectCallRegistered(benchmark::State &state) {
    // A table about as full as the game's (15,682 rows) so probes see realistic clustering.
    static bool filled = false;
    if (!filled) {
        for (uint32_t i = 0; i < 15682; i++) ppu_func_register(0x00010200u + i * 0x58, bench_target);
        filled = true;
    }
    alignas(16) PpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.ctr = 0x00010200u + 7000 * 0x58;
    for (auto _ : state) ppu_indirect_call(&ctx);
    benchmark::DoNotOptimize(ctx.gpr[3]);
}
BENCHMARK(BM_IndirectCallRegistered);

}  // namespace
