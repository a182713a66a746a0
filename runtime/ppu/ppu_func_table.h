// PpuFunctionTable: guest entry address -> lifted function, and the guest's indirect calls through it.
// Filled on the main thread at start-up (the generated table first, then the hooks, later ones
// replacing earlier ones); read without a lock afterwards.
#pragma once

#include "runtime/ppu/ppu_context.h"

#include <atomic>
#include <cstdint>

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

// ---- The calling thread's cache of its recent targets ---------------------------------------------
// ppu_func_lookup_cached gives ppu_func_lookup's answer; for the hot targets of a thread it comes from
// one 16-byte entry instead of the table's two arrays. Each host thread has its own direct-mapped
// cache, so it is read and filled without atomics. It holds only what the table answered (misses
// are not kept), and every registration bumps the table's epoch: a thread whose cache carries
// another epoch empties it before its next lookup, so a registration that happens before a call (on
// any thread, ordered by any synchronisation) is seen by that call.
constexpr uint32_t PPU_CALL_CACHE_BITS = 8;
constexpr uint32_t PPU_CALL_CACHE_SLOTS = 1u << PPU_CALL_CACHE_BITS;

struct PpuCallCacheEntry {
    uint32_t addr;
    PpuFn fn;  // null: empty
};

struct PpuCallCache {
    uint32_t epoch;
    PpuCallCacheEntry entries[PPU_CALL_CACHE_SLOTS];
};

// Zero at thread start: epoch 0 and every entry empty, which is exact for epoch 0 too.
extern __thread PpuCallCache g_ppu_call_cache;
// Bumped (release) by every registration.
extern std::atomic<uint32_t> g_ppu_func_table_epoch;

// The miss: empties a stale cache, looks the table up and keeps what it found.
PpuFn ppu_func_lookup_fill(uint32_t guest_addr);

// The top bits of a multiplicative hash: entry addresses are multiples of 4, so low bits would
// leave most entries unused.
inline uint32_t ppu_call_cache_slot(uint32_t a) {
    return (a * 0x9E3779B1u) >> (32 - PPU_CALL_CACHE_BITS);
}

[[gnu::always_inline]] inline PpuFn ppu_func_lookup_cached(uint32_t a) {
    PpuCallCache &cache = g_ppu_call_cache;
    const PpuCallCacheEntry &e = cache.entries[ppu_call_cache_slot(a)];
    if (cache.epoch == g_ppu_func_table_epoch.load(std::memory_order_acquire) && e.fn != nullptr && e.addr == a)
        [[likely]]
        return e.fn;
    return ppu_func_lookup_fill(a);
}
// The generated table, then the optional TQMX_MEMFIX override. First among the registrations.
void ppu_func_table_init();

// bctrl, and bctr with no known target: calls the function at CTR's low 32 bits, drains.
void ppu_indirect_call(PpuContext *ctx);
void ppu_indirect_dispatch(PpuContext *ctx);
void ppu_icall_gate(PpuContext *ctx, uint32_t target, int phase);
void ppu_native_memmove(PpuContext *ctx);
