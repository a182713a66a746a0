// PpuFunctionTable: open addressing over 2^18 slots (multiplicative hash, linear probing). Written
// only on the main thread during start-up, read without a lock by every thread afterwards; the
// per-thread caches in front of it are described in the header.
#include "runtime/ppu/ppu_func_table.h"

#include "runtime/memory/vm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns a guest entry address into the lifted function that stands for it, by probing two parallel
// arrays from a hashed slot. Start-up copies in the generated rows, then applies an optional
// override, and each registration that stores something moves the epoch on. A thread whose cache
// carries another epoch ends up in ppu_func_lookup_fill, which clears that cache before it asks
// the table.
PpuFunctionTable g_ppu_func_table;
__thread PpuCallCache g_ppu_call_cache;
std::atomic<uint32_t> g_ppu_func_table_epoch{0};

static uint32_t func_slot(uint32_t a) {
    // The mask acts as a modulo because the slot count is a power of two. Address 0x10000 starts
    // at slot 0x10000 and 0x10004 at slot 190148; aligned addresses start on multiples of 4, so
    // collisions spill into the slots between.
    return (a * 227761u) & (PPU_FUNC_SLOTS - 1);
}

PpuFn ppu_func_lookup_fill(uint32_t a) {
    PpuCallCache &cache = g_ppu_call_cache;
    // Read before the lookup: a registration that lands in between leaves the cache with the older
    // epoch, so the next cached lookup clears it.
    uint32_t epoch = g_ppu_func_table_epoch.load(std::memory_order_acquire);
    if (cache.epoch != epoch) {
        std::memset(cache.entries, 0, sizeof cache.entries);
        cache.epoch = epoch;
    }
    PpuFn fn = ppu_func_lookup(a);
    if (fn != nullptr) cache.entries[ppu_call_cache_slot(a)] = PpuCallCacheEntry{a, fn};
    return fn;
}

PpuFn ppu_func_lookup(uint32_t a) {
    uint32_t slot = func_slot(a);
    for (uint32_t i = 0; i < PPU_FUNC_SLOTS; i++) {
        PpuFn fn = g_ppu_func_table.fns[slot];
        // Tested before the address, since the zero address of an empty slot would match a lookup
        // of 0. Entries are never removed, so the first gap proves absence.
        if (fn == nullptr) return nullptr;
        if (g_ppu_func_table.entry_addrs[slot] == a) return fn;
        slot = (slot + 1) & (PPU_FUNC_SLOTS - 1);
    }
    return nullptr;
}

void ppu_func_register(uint32_t a, PpuFn fn) {
    if (fn == nullptr) return;  // an empty slot is marked by a null function
    uint32_t slot = func_slot(a);
    for (uint32_t i = 0; i < PPU_FUNC_SLOTS; i++) {
        if (g_ppu_func_table.fns[slot] == nullptr) {
            g_ppu_func_table.entry_addrs[slot] = a;
            g_ppu_func_table.fns[slot] = fn;
            g_ppu_func_table.used++;
            g_ppu_func_table_epoch.fetch_add(1, std::memory_order_release);
            return;
        }
        if (g_ppu_func_table.entry_addrs[slot] == a) {
            g_ppu_func_table.fns[slot] = fn;
            g_ppu_func_table_epoch.fetch_add(1, std::memory_order_release);
            return;
        }
        slot = (slot + 1) & (PPU_FUNC_SLOTS - 1);
    }
    // Counts 0 to 3 pass, so four messages appear at most.
    if (g_ppu_func_table.full_warnings <= 3) {
        g_ppu_func_table.full_warnings++;
        fprintf(stderr, "[ppu] function table full (%u/%u) -- raise PPU_HASH_BITS; 0x%08X dropped\n",
                g_ppu_func_table.used, PPU_FUNC_SLOTS, a);
    }
}

void ppu_func_table_init() {
    for (uint64_t i = 0; i < ppu_generated_function_count; i++) {
        const GeneratedFunctionRow &row = ppu_generated_functions[i];
        ppu_func_register(static_cast<uint32_t>(row.guest_addr), reinterpret_cast<PpuFn>(row.host_fn));
    }
    // Must follow the loop: registered earlier, the override would be replaced by a generated row
    // for the same address.
    if (std::getenv("TQMX_MEMFIX") != nullptr) {
        ppu_func_register(0x0036FA74u, ppu_native_memmove);
        fprintf(stderr, "[ppu] TQMX_MEMFIX: overrode func_0036FA74 with native memmove\n");
    }
}

void ppu_native_memmove(PpuContext *ctx) {
    uint32_t dst = static_cast<uint32_t>(ctx->gpr[3]);
    uint32_t src = static_cast<uint32_t>(ctx->gpr[4]);
    uint32_t n = static_cast<uint32_t>(ctx->gpr[5]);
    static int reported;
    const uint32_t watched = 0x400240A8u;
    if (vm_base != nullptr && dst <= watched && watched < static_cast<uint32_t>(dst + n) && reported < 8) {
        reported++;
        // With dst 0x400240A0 and src 0x10000, the watched word comes from 0x10008.
        uint32_t from = src + (watched - dst);
        fprintf(stderr, "[memfix] copy dst=0x%08X src=0x%08X n=0x%X -> 0x400240A8 gets src[0x%08X]=0x%08X\n",
                dst, src, n, from, vm_range_ok(from, 4) ? vm_peek32(from) : 0u);
    }
    // Both ranges must lie in guest memory; a copy that would leave it does nothing.
    if (n != 0 && vm_range_ok(dst, n) && vm_range_ok(src, n)) std::memmove(vm_base + dst, vm_base + src, n);
}

