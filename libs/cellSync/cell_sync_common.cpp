// The side-table index and the queue trace switch.
#include "libs/cellSync/cell_sync_internal.h"

#include "runtime/env_switch.h"

#include <cstdio>
#include <cstring>

namespace {

std::atomic<int> s_qtrace{-1};

// Drops the two low address bits and keeps the top 12 bits of the 32-bit product: 0x100 gives slot
// 0x8DD, the next word 0x104 gives 0x2C1.
uint32_t side_hash(uint32_t a) {
    // Blocks are at least word-aligned; multiplying spreads neighbouring blocks over the table.
    return ((a >> 2) * 0x9E3779B1u) >> (32 - 12);
}
static_assert(SYNC_SIDE_SLOTS == 1u << 12, "side_hash yields 12 bits");

}  // namespace

bool sync_qtrace_on() { return env_switch_present(&s_qtrace, "SYNC_QTRACE"); }

// Lock-free linear probe from the hashed slot, wrapping at the table end. The first empty key ends
// the search, which holds only because keys are never removed.
int sync_side_find(SyncSideIndex *ix, uint32_t a) {
    if (a == 0) return -1;
    uint32_t h = side_hash(a);
    for (uint32_t n = 0; n < SYNC_SIDE_SLOTS; ++n) {
        uint32_t slot = (h + n) & (SYNC_SIDE_SLOTS - 1);
        uint32_t key = ix->keys[slot].load(std::memory_order_acquire);
        if (key == a) return static_cast<int>(slot);
        if (key == 0) return -1;
    }
    return -1;
}

int sync_side_claim(SyncSideIndex *ix, uint32_t a) {
    if (a == 0) return -1;
    // Serialises inserts, so two threads claiming the same new address get one slot, and relaxed
    // key loads are enough below.
    std::lock_guard<std::mutex> hold(ix->insert_lock);
    uint32_t h = side_hash(a);
    for (uint32_t n = 0; n < SYNC_SIDE_SLOTS; ++n) {
        uint32_t slot = (h + n) & (SYNC_SIDE_SLOTS - 1);
        uint32_t key = ix->keys[slot].load(std::memory_order_relaxed);
        if (key == a) return static_cast<int>(slot);
        if (key != 0) continue;
        // Tested only at an empty slot, so a known address still gets its slot when the table is
        // full.
        if (ix->used >= SYNC_SIDE_CAPACITY) break;
        ++ix->used;
        ix->keys[slot].store(a, std::memory_order_release);
        return static_cast<int>(slot);
    }
    if (ix->full_reported.exchange(1) == 0)
        std::fprintf(stderr, "[cellSync] %s table full (%u blocks), 0x%08X refused\n", ix->kind,
                     SYNC_SIDE_CAPACITY, a);
    return -1;
}
