// The function table as a runner has it before the game's first call: about as full as the game's
// (15,682 rows), so probes see realistic clustering, and never empty, so the caller note of every
// firmware call finds a lookup to answer from, as it does under a runner, instead of its empty-table
// road that no runner takes.
#pragma once

#include "runtime/ppu/ppu_func_table.h"

#include <cstdint>

namespace bench_tables {

constexpr uint32_t kFirstFunction = 0x00010200u;
constexpr uint32_t kFunctionStride = 0x58;
constexpr uint32_t kFunctionCount = 15682;

__attribute__((noinline)) inline void bench_target(PpuContext *ctx) {
    ctx->gpr[3] += 1;
}

// Every row runs bench_target. Once per process; any benchmark may be the first to ask.
inline void fill_function_table() {
    static const bool filled = [] {
        for (uint32_t i = 0; i < kFunctionCount; i++)
            ppu_func_register(kFirstFunction + i * kFunctionStride, bench_target);
        return true;
    }();
    (void)filled;
}

}  // namespace bench_tables
