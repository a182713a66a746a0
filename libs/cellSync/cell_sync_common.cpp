// The side-table index, the reservation-aware element copy and the queue trace switch.
#include "libs/cellSync/cell_sync_internal.h"

#include "runtime/env_switch.h"
#include "runtime/memory/resv.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint64_t SYNC_LINE = 128;

std::atomic<int> s_qtrace{-1};

uint32_t side_hash(uint32_t a) {
    // Blocks are at least word-aligned; multiplying spreads neighbouring blocks over the table.
    return ((a >> 2) * 0x9E3779B1u) >> (32 - 12);
}
static_assert(SYNC_SIDE_SLOTS == 1u << 12, "side_hash yields 12 bits");

bool range_has_reserved_line(uint32_t a, uint64_t len) {
    uint64_t end = static_cast<uint64_t>(a) + len;
    for (uint64_t line = a & ~(SYNC_LINE - 1); line < end; line += SYNC_LINE)
        if (spu_resv_is_reserved(static_cast<uint32_t>(line))) return true;
    return false;
}

}  // namespace

bool sync_qtrace_on() { return env_switch_present(&s_qtrace, "SYNC_QTRACE"); }

namespace {

// Runs write() to change [dst, dst + len): under the reservation lock with every reserved line of
// the range broken when an SPU ever reserved one, plainly otherwise; then new page generations.
template <class Write>
void guest_bulk_write(uint32_t dst, uint64_t len, Write &&write) {
    if (len == 0) return;
    if (range_has_reserved_line(dst, len)) {
        spu_resv_lock();
        write();
        uint64_t end = static_cast<uint64_t>(dst) + len;
        for (uint64_t line = dst & ~(SYNC_LINE - 1); line < end; line += SYNC_LINE)
            if (spu_resv_is_reserved(static_cast<uint32_t>(line)))
                spu_resv_break(static_cast<uint32_t>(line));
        spu_resv_unlock();
    } else {
        write();
    }
    vm_note_host_write(dst, len > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(len));
}

}  // namespace

void sync_guest_copy(uint32_t dst, uint32_t src, uint64_t len) {
    // Source and destination may overlap when the guest passes a pointer into the buffer itself.
    guest_bulk_write(dst, len, [&] { std::memmove(vm_base + dst, vm_base + src, len); });
}

void sync_guest_zero(uint32_t dst, uint64_t len) {
    guest_bulk_write(dst, len, [&] { std::memset(vm_base + dst, 0, len); });
}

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
    std::lock_guard<std::mutex> hold(ix->insert_lock);
    uint32_t h = side_hash(a);
    for (uint32_t n = 0; n < SYNC_SIDE_SLOTS; ++n) {
        uint32_t slot = (h + n) & (SYNC_SIDE_SLOTS - 1);
        uint32_t key = ix->keys[slot].load(std::memory_order_relaxed);
        if (key == a) return static_cast<int>(slot);
        if (key != 0) continue;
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
