// PpuFunctionTable: guest entry address -> lifted function, and the guest's indirect calls through it.
// Filled on the main thread at start-up (the generated table first, then the hooks, later ones
// replacing earlier ones); read without a lock afterwards.
#pragma once

#include "runtime/ppu/ppu_context.h"

constexpr uint32_t PPU_HASH_BITS = 18;
constexpr uint32_t PPU_FUNC_SLOTS = 1u << PPU_HASH_BITS;

struct PpuFunctionTable {
    uint32_t entry_addrs[PPU_FUNC_SLOTS];
    PpuFn fns[PPU_FUNC_SLOTS];  // a slot is empty when its function is null
    uint32_t used;
    uint32_t full_warnings;
};

extern PpuFunctionTable g_ppu_func_table;

void ppu_func_register(uint32_t guest_addr, PpuFn fn);
PpuFn ppu_func_lookup(uint32_t guest_addr);
// The generated table, then the optional TQMX_MEMFIX override. First among the registrations.
void ppu_func_table_init();

// bctrl, and bctr with no known target: calls the function at CTR's low 32 bits, drains.
void ppu_indirect_call(PpuContext *ctx);
void ppu_indirect_dispatch(PpuContext *ctx);
void ppu_icall_gate(PpuContext *ctx, uint32_t target, int phase);
void ppu_native_memmove(PpuContext *ctx);
