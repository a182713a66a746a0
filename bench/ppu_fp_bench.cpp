// Inline floating-point operations against native code: a dependency chain of fmadd (f1 := f1 * f2
// + f3, eight per iteration, the register file in memory between iterations as it is between the
// blocks of lifted code) against the same chain of host fma on locals, and the same for fadd. Built
// like lifted code (no contraction, the PPU instruction set), so the ratio is the cost of the NaN
// rules and of the register file, not of a library call.
#include "runtime/ppu/ppu_ops_fp.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

namespace {

uint64_t bits_of(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

// Values that keep the chain finite and away from denormals: x := x * 0.5 + 0.25 tends to 0.5.
constexpr double MUL = 0.5;
constexpr double ADD = 0.25;

void BM_ppu_fmadd_chain(benchmark::State &state) {
    PpuContext *ctx = new PpuContext{};
    ctx->fpr[1] = bits_of(1.0);
    ctx->fpr[2] = bits_of(MUL);
    ctx->fpr[3] = bits_of(ADD);
    benchmark::DoNotOptimize(ctx);
    for (auto _ : state) {
        for (int i = 0; i < 8; ++i) ppu_op_fmadd(ctx, 1, 1, 2, 3);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(ctx->fpr[1]);
    state.SetItemsProcessed(state.iterations() * 8);
    delete ctx;
}
BENCHMARK(BM_ppu_fmadd_chain);

void BM_native_fma_chain(benchmark::State &state) {
    double x = 1.0, m = MUL, a = ADD;
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(a);
    for (auto _ : state) {
        for (int i = 0; i < 8; ++i) x = std::fma(x, m, a);
        benchmark::DoNotOptimize(x);
    }
    state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_native_fma_chain);

void BM_ppu_fadd_chain(benchmark::State &state) {
    PpuContext *ctx = new PpuContext{};
    ctx->fpr[1] = bits_of(1.0);
    ctx->fpr[2] = bits_of(0x1p-40);
    benchmark::DoNotOptimize(ctx);
    for (auto _ : state) {
        for (int i = 0; i < 8; ++i) ppu_op_fadd(ctx, 1, 1, 2);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(ctx->fpr[1]);
    state.SetItemsProcessed(state.iterations() * 8);
    delete ctx;
}
BENCHMARK(BM_ppu_fadd_chain);

void BM_native_fadd_chain(benchmark::State &state) {
    double x = 1.0, d = 0x1p-40;
    benchmark::DoNotOptimize(d);
    for (auto _ : state) {
        for (int i = 0; i < 8; ++i) x = x + d;
        benchmark::DoNotOptimize(x);
    }
    state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_native_fadd_chain);

}  // namespace
