// The barrier and the reader/writer-protected buffer. Both keep their state in host side tables
// keyed by the guest block's address (see cell_sync.h); the guest block itself is never written.
//
// Barrier: arrivals and the generation counter share one 64-bit word, so an arrival and the
// generation it belongs to are taken in one step. Each thread notes, per barrier, the generation in
// which it arrived; its next Wait waits for exactly that generation to end. A thread that notifies
// and then waits therefore never misses a round completed between its two calls, and one arriving
// while the previous round completes cannot be released by that completion.
#include "libs/cellSync/cell_sync_internal.h"

namespace {

// ---- Barrier ----

struct SyncBarrierBlock {
    std::atomic<uint64_t> state;  // generation (high 32 bits) | arrivals in it (low 32 bits)
    std::atomic<uint32_t> count;  // arrivals that complete a generation, 1..65535; 0 never set
    std::atomic<uint32_t> epoch;  // initialisations of this address: tells old notes from new
};

struct SyncBarrierTable {
    SyncSideIndex index{"barrier", {}, {}, 0, {}};
    SyncBarrierBlock blocks[SYNC_SIDE_SLOTS];
};
SyncBarrierTable s_barriers;

// The generation in which this thread last arrived at a barrier and has not waited out yet.
struct SyncBarrierNote {
    uint32_t barrier;  // 0: unused
    uint32_t epoch;
    uint32_t generation;
};
constexpr uint32_t BARRIER_NOTES = 16;  // barriers a thread can be between notify and wait on
thread_local SyncBarrierNote t_notes[BARRIER_NOTES];
thread_local uint32_t t_next_note;

uint32_t generation_of(uint64_t state) { return static_cast<uint32_t>(state >> 32); }
uint32_t arrivals_of(uint64_t state) { return static_cast<uint32_t>(state); }

SyncBarrierNote *note_find(uint32_t barrier) {
    for (SyncBarrierNote &n : t_notes)
        if (n.barrier == barrier) return &n;
    return nullptr;
}

void note_record(uint32_t barrier, uint32_t epoch, uint32_t generation) {
    SyncBarrierNote *n = note_find(barrier);
    if (n == nullptr) {
        // Full: the oldest note goes; its barrier's next Wait falls back to the current generation.
        n = &t_notes[t_next_note];
        t_next_note = (t_next_note + 1) % BARRIER_NOTES;
    }
    *n = SyncBarrierNote{barrier, epoch, generation};
}

// The live note of barrier a for this thread (stale notes of an earlier initialisation are dropped).
SyncBarrierNote *note_live(uint32_t a, uint32_t epoch) {
    SyncBarrierNote *n = note_find(a);
    if (n == nullptr) return nullptr;
    if (n->epoch == epoch) return n;
    n->barrier = 0;
    return nullptr;
}

// Answers 0 and the block of barrier a, or the error for r3.
uint32_t barrier_get(uint32_t a, SyncBarrierBlock **out) {
    if (a == 0 || vm_base == nullptr) return SYNC_ERROR_NULL_POINTER;
    int slot = sync_side_find(&s_barriers.index, a);
    if (slot < 0) return SYNC_ERROR_INVAL;
    SyncBarrierBlock *b = &s_barriers.blocks[slot];
    if (b->count.load(std::memory_order_acquire) == 0) return SYNC_ERROR_INVAL;
    *out = b;
    return 0;
}

// ---- Reader/writer buffer ----

struct SyncRwmBlock {
    std::atomic<int32_t> readers;
    std::atomic<uint32_t> writer;  // 1 while a writer holds the buffer
    std::atomic<uint64_t> buffer;  // guest address (high 32 bits) | size (low 32); 0 never set
};

struct SyncRwmTable {
    SyncSideIndex index{"rwm", {}, {}, 0, {}};
    SyncRwmBlock blocks[SYNC_SIDE_SLOTS];
};
SyncRwmTable s_rwms;

// Answers 0 with the block and its buffer, or the error. peer is the destination or source; the
// buffer is checked again on every use, so a racing re-initialisation cannot widen a copy.
uint32_t rwm_get(uint32_t a, uint32_t peer, SyncRwmBlock **out, uint32_t *buf, uint32_t *size) {
    if (a == 0 || peer == 0 || vm_base == nullptr) return SYNC_ERROR_NULL_POINTER;
    int slot = sync_side_find(&s_rwms.index, a);
    if (slot < 0) return SYNC_ERROR_INVAL;
    SyncRwmBlock *r = &s_rwms.blocks[slot];
    uint64_t cfg = r->buffer.load(std::memory_order_acquire);
    *buf = static_cast<uint32_t>(cfg >> 32);
    *size = static_cast<uint32_t>(cfg);
    if (*buf == 0 || *size == 0 || !vm_range_ok(*buf, *size) || !vm_range_ok(peer, *size))
        return SYNC_ERROR_INVAL;
    *out = r;
    return 0;
}

bool rwm_take_writer(SyncRwmBlock *r) {
    uint32_t expected = 0;
    return r->writer.compare_exchange_strong(expected, 1);
}

}  // namespace

// ---- Barrier ----

uint64_t cellSyncBarrierInitialize_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t,
                                       uint64_t, uint64_t, uint64_t) {
    uint32_t a = hle_lo32(r3);
    if (a == 0 || vm_base == nullptr) return SYNC_ERROR_NULL_POINTER;
    uint32_t count = static_cast<uint32_t>(r4 & 0xFFFFu);
    if (count == 0) return SYNC_ERROR_INVAL;
    int slot = sync_side_claim(&s_barriers.index, a);
    if (slot < 0) return SYNC_ERROR_NOMEM;
    SyncBarrierBlock *b = &s_barriers.blocks[slot];
    b->state.exchange(0);
    b->epoch.fetch_add(1);
    b->count.store(count, std::memory_order_release);
    return 0;
}

uint64_t cellSyncBarrierNotify_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t) {
    uint32_t a = hle_lo32(r3);
    SyncBarrierBlock *b = nullptr;
    if (uint32_t rc = barrier_get(a, &b)) return rc;
    uint32_t count = b->count.load(std::memory_order_relaxed);
    uint32_t epoch = b->epoch.load(std::memory_order_relaxed);
    uint64_t old = b->state.load();
    uint64_t next;
    do {
        uint32_t arrivals = arrivals_of(old) + 1;
        uint32_t gen = generation_of(old);
        next = arrivals >= count ? static_cast<uint64_t>(gen + 1) << 32
                                 : (static_cast<uint64_t>(gen) << 32) | arrivals;
    } while (!b->state.compare_exchange_weak(old, next));
    note_record(a, epoch, generation_of(old));
    return 0;
}

uint64_t cellSyncBarrierWait_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t, uint64_t) {
    uint32_t a = hle_lo32(r3);
    SyncBarrierBlock *b = nullptr;
    if (uint32_t rc = barrier_get(a, &b)) return rc;
    uint32_t generation;
    if (SyncBarrierNote *n = note_live(a, b->epoch.load(std::memory_order_relaxed))) {
        generation = n->generation;
        n->barrier = 0;
    } else {
        generation = generation_of(b->state.load());
    }
    sync_spin_until([&] { return generation_of(b->state.load()) != generation; });
    return 0;
}

uint64_t cellSyncBarrierTryWait_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t, uint64_t) {
    uint32_t a = hle_lo32(r3);
    SyncBarrierBlock *b = nullptr;
    if (uint32_t rc = barrier_get(a, &b)) return rc;
    uint64_t state = b->state.load();
    if (SyncBarrierNote *n = note_live(a, b->epoch.load(std::memory_order_relaxed))) {
        if (generation_of(state) == n->generation) return SYNC_ERROR_BUSY;
        n->barrier = 0;
        return 0;
    }
    return arrivals_of(state) == 0 ? 0 : SYNC_ERROR_BUSY;
}

// ---- Reader/writer buffer ----

uint64_t cellSyncRwmInitialize_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t,
                                   uint64_t, uint64_t, uint64_t) {
    uint32_t a = hle_lo32(r3);
    uint32_t buf = hle_lo32(r4);
    uint32_t size = hle_lo32(r5);
    if (a == 0 || buf == 0 || vm_base == nullptr) return SYNC_ERROR_NULL_POINTER;
    if (size == 0 || !vm_range_ok(buf, size)) return SYNC_ERROR_INVAL;
    int slot = sync_side_claim(&s_rwms.index, a);
    if (slot < 0) return SYNC_ERROR_NOMEM;
    SyncRwmBlock *r = &s_rwms.blocks[slot];
    r->readers.exchange(0);
    r->writer.exchange(0);
    r->buffer.store((static_cast<uint64_t>(buf) << 32) | size, std::memory_order_release);
    return 0;
}

uint64_t cellSyncRwmRead_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t, uint64_t) {
    uint32_t dst = hle_lo32(r4);
    SyncRwmBlock *r = nullptr;
    uint32_t buf = 0, size = 0;
    if (uint32_t rc = rwm_get(hle_lo32(r3), dst, &r, &buf, &size)) return rc;
    auto no_writer = [&] { return r->writer.load() == 0; };
    sync_spin_until(no_writer);
    r->readers.fetch_add(1);
    while (r->writer.load() != 0) {
        // A writer took the flag between the test and the increment: let it finish first.
        r->readers.fetch_sub(1);
        sync_spin_until(no_writer);
        r->readers.fetch_add(1);
    }
    guest_bulk_move(dst, buf, size);
    r->readers.fetch_sub(1);
    return 0;
}

uint64_t cellSyncRwmTryRead_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t, uint64_t) {
    uint32_t dst = hle_lo32(r4);
    SyncRwmBlock *r = nullptr;
    uint32_t buf = 0, size = 0;
    if (uint32_t rc = rwm_get(hle_lo32(r3), dst, &r, &buf, &size)) return rc;
    if (r->writer.load() != 0) return SYNC_ERROR_BUSY;
    r->readers.fetch_add(1);
    uint64_t rc = SYNC_ERROR_BUSY;
    if (r->writer.load() == 0) {
        guest_bulk_move(dst, buf, size);
        rc = 0;
    }
    r->readers.fetch_sub(1);
    return rc;
}

uint64_t cellSyncRwmWrite_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t, uint64_t) {
    uint32_t src = hle_lo32(r4);
    SyncRwmBlock *r = nullptr;
    uint32_t buf = 0, size = 0;
    if (uint32_t rc = rwm_get(hle_lo32(r3), src, &r, &buf, &size)) return rc;
    sync_spin_until([&] { return rwm_take_writer(r); });
    sync_spin_until([&] { return r->readers.load() <= 0; });
    guest_bulk_move(buf, src, size);
    r->writer.exchange(0);
    return 0;
}

uint64_t cellSyncRwmTryWrite_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t, uint64_t) {
    uint32_t src = hle_lo32(r4);
    SyncRwmBlock *r = nullptr;
    uint32_t buf = 0, size = 0;
    if (uint32_t rc = rwm_get(hle_lo32(r3), src, &r, &buf, &size)) return rc;
    if (!rwm_take_writer(r)) return SYNC_ERROR_BUSY;
    if (r->readers.load() > 0) {
        r->writer.exchange(0);
        return SYNC_ERROR_BUSY;
    }
    guest_bulk_move(buf, src, size);
    r->writer.exchange(0);
    return 0;
}
