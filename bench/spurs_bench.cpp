// SPURS tasks: one task of the quick test image from CreateTask until a PPU EventFlagWait sees the
// bit every task run sets on the remembered PPU-side flag, against an LV2 SPU thread group of the
// same image from start to join. A game starts such tasks every frame; SPURS must not be slower
// than raw SPU threads.
//
// Reports other_ns (the thread group per iteration) and ratio (task / group).
#include "libs/cellSpurs/cell_spurs.h"
#include "libs/cellSpurs/cell_spurs_internal.h"

#include "runtime/lv2/lv2.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "tests/runtime/spu/images/spu_test_images.h"

#include "bench/bench_ratio.h"

#include <benchmark/benchmark.h>

#include <cstring>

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

}  // namespace
