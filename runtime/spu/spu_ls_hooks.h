// Local-store debug hooks: the low-address read report, the watch on stores into code, the job
// code-load dump and the SPU_LS_WATCH address watch. Every quadword access of lifted code, of the
// runtime's own local-store functions and of the interpreter tests the process-wide switches below
// and calls the hooks only while they are on. The switches start at -1 (not read yet), which counts
// as on: the first access reads the environment.
//
// Each source unit that accesses local store has its own copy of the low-read and code-write hooks
// (its own cached setting, remembered keys and line count): a lifted image wraps the one
// implementation below with state of its own, the runtime and the interpreter have theirs.
#pragma once

#include "runtime/spu/spu_context.h"

#include <atomic>
#include <cstdint>

extern std::atomic<int> spu_ls_lowread_switch;  // SPU_LS_LOWREAD: -1, 0 or 1
extern std::atomic<int> spu_ls_watch_count;     // SPU_LS_WATCH: -1, or the number of watched addresses
extern std::atomic<int> spu_ls_smc_switch;      // SPU_SMC_WATCH: -1, 0 or 1

using SpuLowReadHook = void (*)(SpuContext *ctx, uint32_t addr);
using SpuSmcHook = void (*)(SpuContext *ctx, uint32_t addr, const uint8_t *stored);

// One copy's private state; start a copy with SPU_LOWREAD_COPY_INIT / SPU_SMC_COPY_INIT.
struct SpuLowReadCopy {
    std::atomic<int> enabled;  // this copy's reading of SPU_LS_LOWREAD
    std::atomic<uint32_t> key_count;
    uint32_t keys[24];
};
struct SpuSmcCopy {
    std::atomic<int> configured;  // -1 until this copy read its settings
    int32_t image;                // watched image, -1 off
    uint32_t lo;
    uint32_t hi;
    std::atomic<uint32_t> printed;
};
#define SPU_LOWREAD_COPY_INIT {-1, 0, {}}
#define SPU_SMC_COPY_INIT {-1, -1, 0, 0, 0}

// The one implementation each copy wraps.
void spu_lowread_hook_copy(SpuLowReadCopy *copy, SpuContext *ctx, uint32_t addr);
void spu_smc_hook_copy(SpuSmcCopy *copy, SpuContext *ctx, uint32_t addr, const uint8_t *stored);

// The runtime's and the interpreter's copies.
void spu_lowread_hook_rt(SpuContext *ctx, uint32_t addr);
void spu_smc_hook_rt(SpuContext *ctx, uint32_t addr, const uint8_t *stored);
void spu_lowread_hook_interp(SpuContext *ctx, uint32_t addr);
void spu_smc_hook_interp(SpuContext *ctx, uint32_t addr, const uint8_t *stored);

// The job code-load dump: one for lifted images and the interpreter, one for the runtime; they share
// the count of dumps.
void spu_wws_code_dump(SpuContext *ctx, uint32_t value);
void spu_wws_code_dump_rt(SpuContext *ctx, uint32_t value);

// SPU_LS_WATCH: reports accesses to the watched quadwords (is_write 1 for stores).
void spu_ls_watch(uint32_t addr, uint32_t is_write, const uint8_t *bytes, uint32_t pc, uint32_t link);

// For tests: all switches back to "not read yet" and every copy of the runtime forgotten.
void spu_ls_hooks_reset();
