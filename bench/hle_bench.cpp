// Firmware-call dispatch against calling the same handler directly. The tables are filled the way
// start-up fills them: the generated main list, then a run of override rows ahead of the one measured.
#include "libs/gcm/gcm_context.h"
#include "runtime/hle/hle.h"
#include "src/gen/ppu_hle_nids/ppu_hle_nids.h"

#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include "bench_tables.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kOverridesAhead = 63;
constexpr uint32_t kOverrideNid = 0x0BE4C401u;

void dummy_override(PpuContext *ctx) {
    ctx->gpr[3] = 1;
}

bool hle_bench_setup() {
    static const bool ready = [] {
        if (!vm_reserve()) return false;
        bench_tables::fill_function_table();
        ppu_hle_init();
        // The GCM front end's hooks as the runner's registration fills them: every firmware call
        // then asks it for pending handlers, as every call of a game does.
        gcm_register();
        for (uint32_t i = 0; i < kOverridesAhead; i++)
            ppu_hle_override(0x0BE40000u + i, "bench_dummy", dummy_override);
        ppu_hle_override(kOverrideNid, "bench_return_ok", ppu_hle_return_ok);
        return true;
    }();
    return ready;
}

PpuContext bench_context() {
    PpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.gpr[1] = 0x00100000;
    ctx.gpr[2] = 0x008A0000;
    ctx.tid = 1;
    ctx.reservation = PPU_NO_RESERVATION;
    return ctx;
}

uint32_t main_row_nid(const char *name) {
    const HleMainEntry *rows = ppu_hle_main_rows();
    for (uint32_t i = 0; i < ppu_hle_main_count(); i++)
        if (std::strcmp(rows[i].name, name) == 0) return rows[i].nid;
    return 0;
}

void BM_HleDispatchOverride(benchmark::State &state) {
    if (!hle_bench_setup()) {
        state.SkipWithError("no guest memory");
        return;
    }
    PpuContext ctx = bench_context();
    for (auto _ : state) {
        ppu_hle_dispatch(kOverrideNid, &ctx);
        benchmark::DoNotOptimize(ctx.gpr[3]);
    }
}
BENCHMARK(BM_HleDispatchOverride);

void BM_HleDirectOverrideHandler(benchmark::State &state) {
    PpuContext ctx = bench_context();
    HleOverrideHandler handler = ppu_hle_return_ok;
    benchmark::DoNotOptimize(handler);
    for (auto _ : state) {
        handler(&ctx);
        benchmark::DoNotOptimize(ctx.gpr[3]);
    }
}
BENCHMARK(BM_HleDirectOverrideHandler);

// Two return-zero rows: one early in the main list, one at its end (the longest search).
void hle_dispatch_main(benchmark::State &state, const char *name) {
    if (!hle_bench_setup()) {
        state.SkipWithError("no guest memory");
        return;
    }
    uint32_t nid = main_row_nid(name);
    if (nid == 0) {
        state.SkipWithError("row not registered");
        return;
    }
    PpuContext ctx = bench_context();
    for (auto _ : state) {
        ppu_hle_dispatch(nid, &ctx);
        benchmark::DoNotOptimize(ctx.gpr[3]);
    }
}

void BM_HleDispatchMainEarlyRow(benchmark::State &state) {
    hle_dispatch_main(state, "cellCameraReset");
}
BENCHMARK(BM_HleDispatchMainEarlyRow);

void BM_HleDispatchMainLastRow(benchmark::State &state) {
    hle_dispatch_main(state, "sys_interrupt_thread_eoi");
}
BENCHMARK(BM_HleDispatchMainLastRow);

void BM_HleDirectMainHandler(benchmark::State &state) {
    PpuContext ctx = bench_context();
    HleMainHandler handler = ppu_hle_main_return_zero;
    benchmark::DoNotOptimize(handler);
    for (auto _ : state) {
        uint64_t *r = ctx.gpr;
        r[3] = handler(r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10]);
        benchmark::DoNotOptimize(ctx.gpr[3]);
    }
}
BENCHMARK(BM_HleDirectMainHandler);

}  // namespace
