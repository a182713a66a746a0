// The second queue (the firmware's "lock-free" queue): a ring of depth elements in a guest buffer,
// with its indices, count and lock flag in a host side table keyed by the guest block's address.
// Pushes and pops hold the entry's lock flag while they copy, so any number of threads may push
// and pop at once; the element order is the order in which pushes took the flag.
#include "libs/cellSync/cell_sync_internal.h"

#include "runtime/memory/resv.h"

#include <cstdio>

namespace {

struct SyncLfQueueBlock {
    std::atomic<uint32_t> read_index;
    std::atomic<uint32_t> write_index;
    std::atomic<uint32_t> count;
    std::atomic<uint32_t> lock;  // 1 while a push, pop or clear holds the queue
    std::atomic<uint32_t> depth;  // 0: never initialised
    std::atomic<uint32_t> size;
    std::atomic<uint32_t> buffer;  // guest address
    std::atomic<uint32_t> direction;  // as passed at initialisation, only reported back
};

struct SyncLfQueueTable {
    SyncSideIndex index{"lfqueue", {}, {}, 0, {}};
    SyncLfQueueBlock blocks[SYNC_SIDE_SLOTS];
};
SyncLfQueueTable s_lfqueues;

// Answers 0 and the entry of queue a, or the error.
uint32_t lfq_get(uint32_t a, SyncLfQueueBlock **out) {
    if (a == 0 || vm_base == nullptr) return SYNC_ERROR_NULL_POINTER;
    int slot = sync_side_find(&s_lfqueues.index, a);
    if (slot < 0) return SYNC_ERROR_INVAL;
    SyncLfQueueBlock *q = &s_lfqueues.blocks[slot];
    if (q->depth.load(std::memory_order_acquire) == 0) return SYNC_ERROR_INVAL;
    *out = q;
    return 0;
}

bool lfq_take(SyncLfQueueBlock *q) {
    uint32_t expected = 0;
    return q->lock.compare_exchange_strong(expected, 1);
}
void lfq_release(SyncLfQueueBlock *q) { q->lock.store(0); }

// With the flag held: the guest address of element idx, or 0 when a racing re-initialisation left
// index, depth, size and buffer inconsistent (the copy is then refused).
uint32_t lfq_element(SyncLfQueueBlock *q, uint32_t idx, uint32_t depth, uint32_t size) {
    uint32_t buf = q->buffer.load(std::memory_order_relaxed);
    if (idx >= depth || buf == 0) return 0;
    uint64_t e = buf + static_cast<uint64_t>(idx) * size;
    if (e > 0xFFFFFFFFull || !vm_range_ok(static_cast<uint32_t>(e), size)) return 0;
    return static_cast<uint32_t>(e);
}

// One push attempt with the flag held: 0, or SYNC_ERROR_FULL (nothing changed).
uint32_t lfq_push_locked(SyncLfQueueBlock *q, uint32_t src) {
    uint32_t depth = q->depth.load(std::memory_order_relaxed);
    uint32_t size = q->size.load(std::memory_order_relaxed);
    if (q->count.load() >= depth) return SYNC_ERROR_FULL;
    uint32_t w = q->write_index.load(std::memory_order_relaxed);
    uint32_t e = lfq_element(q, w, depth, size);
    if (e == 0 || !vm_range_ok(src, size)) return SYNC_ERROR_INVAL;
    guest_bulk_move(e, src, size);
    q->write_index.store((w + 1) % depth, std::memory_order_relaxed);
    q->count.fetch_add(1);
    return 0;
}

uint32_t lfq_pop_locked(SyncLfQueueBlock *q, uint32_t dst) {
    uint32_t depth = q->depth.load(std::memory_order_relaxed);
    uint32_t size = q->size.load(std::memory_order_relaxed);
    if (q->count.load() == 0) return SYNC_ERROR_EMPTY;
    uint32_t r = q->read_index.load(std::memory_order_relaxed);
    uint32_t e = lfq_element(q, r, depth, size);
    if (e == 0 || !vm_range_ok(dst, size)) return SYNC_ERROR_INVAL;
    guest_bulk_move(dst, e, size);
    q->read_index.store((r + 1) % depth, std::memory_order_relaxed);
    q->count.fetch_sub(1);
    return 0;
}

// Blocking push or pop: wait until the queue can take or give an element, take the flag, and try;
// a thread that lost the race to another one starts again.
uint32_t lfq_wait_and(SyncLfQueueBlock *q, uint32_t arg, bool push) {
    for (;;) {
        if (push)
            sync_spin_until([&] { return q->count.load() < q->depth.load(std::memory_order_relaxed); });
        else
            sync_spin_until([&] { return q->count.load() != 0; });
        sync_spin_until([&] { return lfq_take(q); });
        uint32_t rc = push ? lfq_push_locked(q, arg) : lfq_pop_locked(q, arg);
        lfq_release(q);
        if (rc != SYNC_ERROR_FULL && rc != SYNC_ERROR_EMPTY) return rc;
    }
}

uint32_t lfq_try(SyncLfQueueBlock *q, uint32_t arg, bool push) {
    uint32_t none = push ? SYNC_ERROR_FULL : SYNC_ERROR_EMPTY;
    uint32_t count = q->count.load();
    if (push ? count >= q->depth.load(std::memory_order_relaxed) : count == 0) return none;
    if (!lfq_take(q)) return SYNC_ERROR_BUSY;
    uint32_t rc = push ? lfq_push_locked(q, arg) : lfq_pop_locked(q, arg);
    lfq_release(q);
    return rc;
}

// The element argument (r4) of a push or pop: 0 and the entry, or the error.
uint32_t lfq_args(uint64_t r3, uint64_t r4, SyncLfQueueBlock **q) {
    if (hle_lo32(r4) == 0) return SYNC_ERROR_NULL_POINTER;
    return lfq_get(hle_lo32(r3), q);
}

// Writes one field as a big-endian u32 at the result address r4.
uint64_t lfq_query(uint64_t r3, uint64_t r4, std::atomic<uint32_t> SyncLfQueueBlock::*field) {
    SyncLfQueueBlock *q = nullptr;
    uint32_t out = hle_lo32(r4);
    if (out == 0) return SYNC_ERROR_NULL_POINTER;
    if (uint32_t rc = lfq_get(hle_lo32(r3), &q)) return rc;
    if (!vm_range_ok(out, 4)) return SYNC_ERROR_INVAL;
    guest_store32(out, (q->*field).load());
    return 0;
}

}  // namespace

uint64_t cellSyncLFQueueInitialize_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6,
                                       uint64_t r7, uint64_t, uint64_t, uint64_t) {
    uint32_t a = hle_lo32(r3);
    uint32_t buf = hle_lo32(r4);
    uint32_t size = hle_lo32(r5);
    uint32_t depth = hle_lo32(r6);
    uint32_t dir = hle_lo32(r7);
    if (a == 0 || buf == 0 || vm_base == nullptr) return SYNC_ERROR_NULL_POINTER;
    if (size == 0 || depth == 0) return SYNC_ERROR_INVAL;
    uint64_t bytes = static_cast<uint64_t>(size) * depth;
    if (!vm_range_ok(buf, bytes)) return SYNC_ERROR_INVAL;
    int slot = sync_side_claim(&s_lfqueues.index, a);
    if (slot < 0) return SYNC_ERROR_NOMEM;
    SyncLfQueueBlock *q = &s_lfqueues.blocks[slot];
    q->read_index.exchange(0);
    q->write_index.exchange(0);
    q->count.exchange(0);
    q->lock.exchange(0);
    q->size.store(size, std::memory_order_relaxed);
    q->buffer.store(buf, std::memory_order_relaxed);
    q->direction.store(dir, std::memory_order_relaxed);
    q->depth.store(depth, std::memory_order_release);
    guest_bulk_zero(buf, bytes);
    std::printf("[cellSync] LFQueueInitialize(size=%u, depth=%u, dir=%u)\n", size, depth, dir);
    return 0;
}

uint64_t cellSyncLFQueuePush_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t, uint64_t) {
    SyncLfQueueBlock *q = nullptr;
    if (uint32_t rc = lfq_args(r3, r4, &q)) return rc;
    return lfq_wait_and(q, hle_lo32(r4), true);
}

uint64_t cellSyncLFQueueTryPush_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t,
                                    uint64_t, uint64_t, uint64_t) {
    SyncLfQueueBlock *q = nullptr;
    if (uint32_t rc = lfq_args(r3, r4, &q)) return rc;
    return lfq_try(q, hle_lo32(r4), true);
}

uint64_t cellSyncLFQueuePop_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t, uint64_t) {
    SyncLfQueueBlock *q = nullptr;
    if (uint32_t rc = lfq_args(r3, r4, &q)) return rc;
    return lfq_wait_and(q, hle_lo32(r4), false);
}

uint64_t cellSyncLFQueueTryPop_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t, uint64_t) {
    SyncLfQueueBlock *q = nullptr;
    if (uint32_t rc = lfq_args(r3, r4, &q)) return rc;
    return lfq_try(q, hle_lo32(r4), false);
}

uint64_t cellSyncLFQueueGetDirection_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t, uint64_t) {
    return lfq_query(r3, r4, &SyncLfQueueBlock::direction);
}

uint64_t cellSyncLFQueueDepth_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t,
                                  uint64_t, uint64_t, uint64_t) {
    return lfq_query(r3, r4, &SyncLfQueueBlock::depth);
}

uint64_t cellSyncLFQueueSize_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t,
                                 uint64_t, uint64_t, uint64_t) {
    return lfq_query(r3, r4, &SyncLfQueueBlock::count);
}

uint64_t cellSyncLFQueueClear_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t, uint64_t) {
    SyncLfQueueBlock *q = nullptr;
    if (uint32_t rc = lfq_get(hle_lo32(r3), &q)) return rc;
    sync_spin_until([&] { return lfq_take(q); });
    q->read_index.exchange(0);
    q->write_index.exchange(0);
    q->count.exchange(0);
    lfq_release(q);
    return 0;
}
