// Shared pieces of the cellSync handlers: the spin-then-yield wait, guest-word atomics, the side
// tables keyed by guest address, and the element copy that keeps SPU reservations honest.
#pragma once

#include "libs/cellSync/cell_sync.h"

#include "platform/platform_thread.h"
#include "runtime/hle/hle.h"
#include "runtime/memory/bulk_write.h"
#include "runtime/memory/vm.h"

#include <atomic>
#include <cstdint>
#include <mutex>

// Plain reads or compare-and-swaps between two yields of the host thread.
constexpr uint32_t SYNC_SPIN_TRIES = 1000;

// Spins on ready() up to SYNC_SPIN_TRIES times, then yields, until it holds. No pause hint: the
// firmware's loop has none and the yield is what gives the processor away.
template <class Ready>
void sync_spin_until(Ready &&ready) {
    for (;;) {
        for (uint32_t i = 0; i < SYNC_SPIN_TRIES; ++i)
            if (ready()) return;
        platform_thread_yield();
    }
}

// A naturally aligned guest word as a host atomic (raw guest byte order). Caller checked the range
// and the alignment.
inline std::atomic_ref<uint32_t> sync_guest_word(uint32_t a) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(vm_base + a));
}
inline uint32_t sync_be(uint32_t raw) { return __builtin_bswap32(raw); }

// Element copies and clears go through guest_bulk_move and guest_bulk_zero (they break the
// reservations of the lines they change).

// ---- Side tables ----
// An open-addressed index from guest address to slot, one per kind of block. Keys are published
// once and never removed (cellSync has no finalize), so lookups need no lock; inserts take the
// index's mutex. Address 0 is never a key.
constexpr uint32_t SYNC_SIDE_SLOTS = 4096;  // power of two, above SYNC_SIDE_CAPACITY

struct SyncSideIndex {
    const char *kind;  // for the full-table report
    std::mutex insert_lock;
    std::atomic<uint32_t> keys[SYNC_SIDE_SLOTS];
    uint32_t used;
    std::atomic<uint32_t> full_reported;
};

// The slot of block a, or -1 when a was never initialised.
int sync_side_find(SyncSideIndex *ix, uint32_t a);
// The slot of block a, taking a free one when a is new; -1 when SYNC_SIDE_CAPACITY blocks are
// already known (reported once per table).
int sync_side_claim(SyncSideIndex *ix, uint32_t a);

// Diagnostic switches, read once.
bool sync_qtrace_on();
