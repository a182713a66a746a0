// Indirect calls: a bctrl through PpuFunctionTable against a direct host call of the same function.
#include "runtime/ppu/ppu_func_table.h"

#include "bench_tables.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

void BM_DirectHostCall(benchmark::State &state) {
    alignas(16) PpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    PpuFn fn = bench_tables::bench_target;
    // Hides the pointer's value from the optimiser, so the loop makes a real call through it and
    // cannot inline the target.
    benchmark::DoNotOptimize(fn);
    for (auto _ : state) {
        fn(&ctx);
        ppu_drain_pending(&ctx);
    }
    benchmark::DoNotOptimize(ctx.gpr[3]);
}
BENCHMARK(BM_DirectHostCall);

void BM_IndirectCallRegistered(benchmark::State &state) {
    // Registration runs before the timed loop, so its cost stays out of the figure.
    bench_tables::fill_function_table();
    alignas(16) PpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    // bctrl takes its target from CTR, here 7000 strides past the first function; the loop never
    // reloads it, so every iteration looks up the same address.
    ctx.ctr = bench_tables::kFirstFunction + 7000 * bench_tables::kFunctionStride;
    for (auto _ : state) ppu_indirect_call(&ctx);
    benchmark::DoNotOptimize(ctx.gpr[3]);
}
BENCHMARK(BM_IndirectCallRegistered);

}  // namespace
