// SPURS queues, LF queues and barriers: 128-byte guest records that SPU task code updates by
// lock-line atomics. The PPU side never blocks: a push into a full queue or a pop from an empty one
// answers at once. A push wakes the tasks that wait for entries: for an LF queue of direction 3
// those listed in the record's waiter ring, for every other queue the tasks parked on its owner.
//
// Push and pop both hold the reservation lock from the count test to the counter stores, so two
// callers never take one slot and an SPU holding a reservation on the line loses it. Every size,
// depth and range is checked in 64 bits before anything changes.
#include "libs/cellSpurs/cell_spurs_internal.h"
#include "libs/cellSpurs/cellspurs_debug.h"

#include "runtime/memory/bulk_write.h"

#include <cstdio>
#include <cstring>

namespace {

// Byte offsets into the 128-byte record. Each counter is kept twice: a push works from Q_PUSH and
// Q_POP_COPY, a pop from Q_POP and Q_PUSH_COPY, and the call that advances a counter must store
// both of its places or the two sides disagree on the count.
constexpr uint32_t Q_POP_COPY = 0x00;
constexpr uint32_t Q_RING_STATE = 0x04;
constexpr uint32_t Q_POP = 0x06;
constexpr uint32_t Q_PUSH_COPY = 0x08;
constexpr uint32_t Q_PUSH = 0x0E;
constexpr uint32_t Q_SIZE = 0x10;
constexpr uint32_t Q_DEPTH = 0x14;
constexpr uint32_t Q_BUFFER = 0x18;
constexpr uint32_t Q_DIRECTION = 0x24;
// The waiter ring has 15 places of two bytes, a byte for the workload slot and a byte for the task
// number, so it fills 0x32 to 0x4F.
constexpr uint32_t Q_RING = 0x32;
constexpr uint32_t Q_OWNER = 0x70;
// Counters run from 0 to twice the depth less one and are read as signed 16-bit values. At depth
// 16384 the highest is 32767, the last that still reads as positive.
constexpr uint32_t PUSH_DEPTH_MAX = 16384;

// Each counter limits one kind of console line, so a busy queue cannot use up the reports of
// another call.
std::atomic<uint32_t> g_init_reports{0}, g_lf_init_reports{0}, g_push_reports{0}, g_pop_reports{0},
    g_size_calls{0}, g_wake_reports{0}, g_reject_reports{0}, g_full_reports{0}, g_clear_reports{0},
    g_attach_reports{0}, g_lf_attach_reports{0}, g_lf_detach_reports{0};

// The debug record of the last initialised LF queue, written and read with relaxed atomics.
struct LfqDebug {
    std::atomic<uint32_t> valid, queue, buffer, size, depth, count;
    // Row k holds the first bytes of the k-th recorded push in guest byte order, padded with zeros
    // when the entry is shorter than a row.
    std::atomic<uint32_t> words[SPURS_LFQ_DEBUG_ENTRIES][SPURS_LFQ_DEBUG_BYTES / 4];
};
LfqDebug g_debug;

void debug_note_init(uint32_t queue, uint32_t buffer, uint32_t size, uint32_t depth) {
    g_debug.queue.store(queue, std::memory_order_relaxed);
    g_debug.buffer.store(buffer, std::memory_order_relaxed);
    g_debug.size.store(size, std::memory_order_relaxed);
    g_debug.depth.store(depth, std::memory_order_relaxed);
    // Resetting the count makes the next push start again at row 0. The words themselves are not
    // cleared, so rows at or above the count can still hold entries of an earlier queue.
    g_debug.count.store(0, std::memory_order_relaxed);
    g_debug.valid.store(1, std::memory_order_relaxed);
}

void debug_note_push(const uint8_t *entry, uint32_t size) {
    // The push calls this with the reservation lock held, so two pushes cannot take the same row.
    // Once the rows are full later entries are dropped, which keeps the first pushes and not the
    // latest.
    const uint32_t k = g_debug.count.load(std::memory_order_relaxed);
    if (k >= SPURS_LFQ_DEBUG_ENTRIES) return;
    // The zeroed local buffer keeps the copy from reading past a short entry and supplies the
    // padding.
    uint8_t bytes[SPURS_LFQ_DEBUG_BYTES] = {};
    std::memcpy(bytes, entry, size < SPURS_LFQ_DEBUG_BYTES ? size : SPURS_LFQ_DEBUG_BYTES);
    for (uint32_t w = 0; w < SPURS_LFQ_DEBUG_BYTES / 4; ++w) {
        uint32_t v;
        std::memcpy(&v, bytes + 4 * w, 4);
        g_debug.words[k][w].store(v, std::memory_order_relaxed);
    }
    g_debug.count.store(k + 1, std::memory_order_relaxed);
}

uint32_t lo32(uint32_t a) { return vm_peek32(a); }
// The sign matters: a stored value of 0x8000 or more comes back negative and fails the range tests
// in push and pop.
int32_t s16(uint32_t a) { return static_cast<int16_t>(vm_peek16(a)); }

// Entries from pop to push, the counters running modulo twice the depth.
int32_t queue_count(int32_t push, int32_t pop, int32_t depth) {
    int32_t n = push - pop;
    // Running to twice the depth tells full from empty: equal counters mean empty, counters one
    // depth apart mean full. At depth 4, push 1 and pop 7 give -6, and adding 8 gives 2 entries,
    // those numbered 7 and 0.
    if (n < 0) n += 2 * depth;
    return n;
}

bool aligned128(uint32_t a) { return (a & 0x7F) == 0; }

// A counter store made directly while the caller holds the reservation lock (the line's break
// follows).
void poke16_locked(uint32_t a, uint16_t v) { vm_poke16(a, v); }

// Whether [a, a + len) is a range the host may copy (len may be up to 2^32 - 1 times the depth).
bool range_ok(uint64_t a, uint64_t len) {
    // The sum cannot wrap: the largest product of two 32-bit values plus a 32-bit address still
    // fits in 64 bits. The limit is tested first because the cast and the 32-bit arithmetic on
    // slots later rely on it.
    return a + len <= (1ull << 32) && spurs_record_ok(static_cast<uint32_t>(a), len);
}

// The checks every call on a queue starts with: both addresses given, the record aligned and
// inside guest memory.
uint32_t queue_checks(uint32_t queue, uint32_t other) {
    // The order decides which error a caller sees: null before misaligned, misaligned before out
    // of range. A record outside guest memory is reported with the null pointer code.
    if (queue == 0 || other == 0) return SPURS_TASK_ERROR_NULL_POINTER;
    if (!aligned128(queue)) return SPURS_TASK_ERROR_ALIGN;
    if (!spurs_record_ok(queue, 128)) return SPURS_TASK_ERROR_NULL_POINTER;
    return 0;
}

uint32_t init_checks(uint32_t queue, uint32_t buffer, uint32_t size, uint32_t depth) {
    if (queue == 0 || buffer == 0) return SPURS_TASK_ERROR_NULL_POINTER;
    if (size == 0 || depth == 0) return SPURS_TASK_ERROR_INVAL;
    if (!spurs_record_ok(queue, 128)) return SPURS_TASK_ERROR_NULL_POINTER;
    // The product is formed in 64 bits, since size times depth in 32 bits could wrap to a small
    // length and pass.
    if (!range_ok(buffer, uint64_t{size} * depth)) return SPURS_TASK_ERROR_INVAL;
    return 0;
}

void record_zero(uint32_t queue) {
    // Zeroed counters and ring state are what make a new queue empty and without waiters, so the
    // initialisers call this before they store any field.
    for (uint32_t o = 0; o < 128; o += 4) vm_write32(queue + o, 0);
}

// Tasks parked on the queue's owner wake; without one, the owner's taskset keeps a pending wake.
void owner_wake(uint32_t queue) {
    // The field is 64 bits wide and the guest address is its low half.
    const uint32_t owner = static_cast<uint32_t>(vm_peek64(queue + Q_OWNER));
    if (owner == 0) return;
    // Bit 0 of the owner is dropped to get an address for the lookup. The full value is still
    // tried last, below.
    const uint32_t base = owner & ~1u;
    const uint32_t taskset = spurs_taskset_of_instance(base);
    uint32_t n = 0;
    if (taskset != 0) n = spurs_taskset_wake_parked(taskset, 0);
    // The candidates are tried in turn until one wakes a task: the taskset found for the instance,
    // then the owner without bit 0, then the owner as stored. If none did and a taskset was found,
    // a wake is marked there, so that a push made before its task parks is not lost.
    if (n == 0) {
        n = spurs_taskset_wake_parked(base, 0);
        if (n == 0) n = spurs_taskset_wake_parked(owner, 0);
        if (n == 0 && taskset != 0) spurs_taskset_mark_wake(taskset);
    }
    if (spurs_log_cap(&g_wake_reports, 16))
        std::printf("[cellSpurs] LFQueue wake taskset=0x%08X woke=%u\n", taskset, n);
}

// One task to signal, collected under the reservation lock and signalled after its release.
struct Waiter {
    uint32_t taskset, task;
};

// Caller holds the reservation lock. Moves an entry between guest buffers (which the game may make
// overlap) and breaks every SPU reservation on the lines it wrote, as a DMA put would.
void move_entry_locked(uint32_t to, uint32_t from, uint32_t size) {
    std::memmove(vm_base + to, vm_base + from, size);
    for (uint64_t line = to & ~127u; line < uint64_t{to} + size; line += 128)
        if (spu_resv_is_reserved(static_cast<uint32_t>(line))) spu_resv_break(static_cast<uint32_t>(line));
}

}  // namespace

bool cellSpurs_lfq_debug_snapshot(SpursLfqDebug *out) {
    // Without a destination or before the first LF queue initialisation the result is false and
    // nothing is written.
    if (out == nullptr || g_debug.valid.load(std::memory_order_relaxed) == 0) return false;
    out->queue = g_debug.queue.load(std::memory_order_relaxed);
    out->buffer = g_debug.buffer.load(std::memory_order_relaxed);
    out->size = g_debug.size.load(std::memory_order_relaxed);
    out->depth = g_debug.depth.load(std::memory_order_relaxed);
    const uint32_t n = g_debug.count.load(std::memory_order_relaxed);
    out->count = n < SPURS_LFQ_DEBUG_ENTRIES ? n : SPURS_LFQ_DEBUG_ENTRIES;
    // All rows are copied whatever the count is, so a reader must use count to know which belong
    // to the current queue.
    for (uint32_t k = 0; k < SPURS_LFQ_DEBUG_ENTRIES; ++k)
        for (uint32_t w = 0; w < SPURS_LFQ_DEBUG_BYTES / 4; ++w) {
            const uint32_t v = g_debug.words[k][w].load(std::memory_order_relaxed);
            std::memcpy(out->entries[k] + 4 * w, &v, 4);
        }
    return true;
}

// The record differs from an LF queue's in that the direction field stays zero. The direction
// passed in r9 is printed but not stored, so a push takes the path that wakes through the owner.
uint64_t _cellSpursQueueInitialize_hle(uint64_t, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                                       uint64_t r9, uint64_t) {
    const uint32_t taskset = spurs_lo32(r4), queue = spurs_lo32(r5), buffer = spurs_lo32(r6);
    const uint32_t size = spurs_lo32(r7), depth = spurs_lo32(r8);
    if (uint32_t rc = init_checks(queue, buffer, size, depth)) return rc;
    record_zero(queue);
    vm_write32(queue + Q_SIZE, size);
    vm_write32(queue + Q_DEPTH, depth);
    vm_write64(queue + Q_BUFFER, buffer);
    // A zero taskset is accepted here; owner_wake then returns without waking a task.
    vm_write64(queue + Q_OWNER, taskset);
    guest_bulk_zero(buffer, uint64_t{size} * depth);
    if (spurs_log_cap(&g_init_reports, 8))
        std::printf("[cellSpurs] _QueueInitialize(taskset=0x%08X, q=0x%08X, buf=0x%08X, size=%u, depth=%u, dir=%u)\n",
                    taskset, queue, buffer, size, depth, spurs_lo32(r9));
    return 0;
}

// Sets up the record that the shared push and pop bodies read. Direction 3 selects the waiter
// ring; other values leave pushes to wake through the owner.
uint64_t _cellSpursLFQueueInitialize_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7,
                                         uint64_t r8, uint64_t, uint64_t) {
    const uint32_t owner = spurs_lo32(r3), queue = spurs_lo32(r4), buffer = spurs_lo32(r5);
    const uint32_t size = spurs_lo32(r6), depth = spurs_lo32(r7), direction = spurs_lo32(r8);
    if (uint32_t rc = init_checks(queue, buffer, size, depth)) return rc;
    record_zero(queue);
    vm_write32(queue + Q_SIZE, size);
    vm_write32(queue + Q_DEPTH, depth);
    vm_write64(queue + Q_BUFFER, buffer);
    vm_write32(queue + Q_DIRECTION, direction);
    vm_write32(queue + 0x2C, 0);
    vm_write64(queue + Q_OWNER, owner);
    if (direction == 3) {
        // Direction 3 tags the buffer address in bit 0, which is why push and pop mask that bit
        // off before using the address.
        vm_write64(queue + Q_BUFFER, buffer | 1u);
        vm_write16(queue + 0x20, 0xFFFF);
        vm_write16(queue + 0x22, 0xFFFF);
        vm_write16(queue + 0x30, 0xFFFF);
        // The ring ends just below 0x50 and starts just above the halfword at 0x30, so neither
        // marker overlaps a waiter entry.
        vm_write16(queue + 0x50, 0xFFFF);
        vm_write32(queue + 0x28, 0xFFFFFFFFu);
    } else {
        vm_write32(queue + 0x20, 0xFFFFFFFFu);
        vm_write32(queue + 0x28, 0);
    }
    guest_bulk_zero(buffer, uint64_t{size} * depth);
    debug_note_init(queue, buffer, size, depth);
    if (spurs_log_cap(&g_lf_init_reports, 8))
        std::printf("[cellSpurs] _LFQueueInitialize(owner=0x%08X, q=0x%08X, buf=0x%08X, size=%u, depth=%u, dir=%u)\n",
                    owner, queue, buffer, size, depth, direction);
    return 0;
}

// Handles both kinds of queue. Geometry and ranges are checked before the lock, counters and ring
// under it, and every refusal comes before the first store, so a failed push leaves the record and
// buffer as they were. Wakes follow after the lock is released.
uint64_t cellSpursQueuePushBody_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    const uint32_t queue = spurs_lo32(r3), entry = spurs_lo32(r4);
    if (uint32_t rc = queue_checks(queue, entry)) return rc;
    const uint32_t size = lo32(queue + Q_SIZE), depth = lo32(queue + Q_DEPTH);
    const uint32_t buffer = static_cast<uint32_t>(vm_peek64(queue + Q_BUFFER)) & ~1u;
    // These fields live in guest memory and may have changed since initialisation, so they are
    // checked on each call. A zero depth would otherwise reach the modulo below.
    if (size == 0 || depth < 1 || depth > PUSH_DEPTH_MAX || buffer == 0 ||
        !range_ok(buffer, uint64_t{size} * depth) || !range_ok(entry, size)) {
        if (spurs_log_cap(&g_reject_reports, 8))
            std::fprintf(stderr, "[cellSpurs] LFQueuePush REJECT q=0x%08X size=%u depth=%d buf=0x%08X\n", queue, size,
                         static_cast<int>(depth), buffer);
        return SPURS_TASK_ERROR_INVAL;
    }
    const int32_t d = static_cast<int32_t>(depth);
    Waiter waiters[15];
    uint32_t woken = 0;
    int32_t push, next;
    const bool ring = lo32(queue + Q_DIRECTION) == 3;
    spu_resv_lock();
    push = s16(queue + Q_PUSH);
    const int32_t pop = s16(queue + Q_POP_COPY);
    if (push < 0 || push >= 2 * d) {
        spu_resv_unlock();
        return SPURS_TASK_ERROR_INVAL;  // a counter no push left: its slot would leave the buffer
    }
    // The test runs under the lock, so the free place it finds is still free when the entry is
    // stored.
    if (queue_count(push, pop, d) >= d) {
        spu_resv_unlock();
        if (spurs_log_cap(&g_full_reports, 8))
            std::fprintf(stderr, "[cellSpurs] LFQueuePush FULL q=0x%08X pop=%d push=%d depth=%d\n", queue, pop, push, d);
        return SPURS_TASK_ERROR_WOULD_BLOCK;
    }
    // At depth 4 the counter goes from 7 back to 0, not from 3: wrapping at the depth itself would
    // make a full queue look empty.
    next = push + 1 == 2 * d ? 0 : push + 1;
    uint16_t state = 0;
    if (ring) {
        // Three five-bit positions share this halfword: t in bits 0 to 4, c in bits 5 to 9, w in
        // bits 10 to 14. Each runs modulo 30, twice the 15 ring places, so the values 30 and 31
        // that five bits could hold are refused.
        state = vm_peek16(queue + Q_RING_STATE);
        const int32_t t = state & 0x1F, c = (state >> 5) & 0x1F;
        int32_t w = (state >> 10) & 0x1F;
        if (t > 29 || c > 29 || w > 29) {
            spu_resv_unlock();
            return SPURS_TASK_ERROR_STAT;
        }
        // From w to t are waiters not yet woken, from c to w those woken but not yet accounted
        // for. With t=2, w=28 and c=27 that is 4 waiting and 1 in flight.
        const int32_t waiting = ((t - w) % 30 + 30) % 30, in_flight = ((w - c) % 30 + 30) % 30;
        // Entries are counted with the new one included, and those already owed to woken tasks are
        // taken off. With 3 entries, 1 in flight and 4 waiting, 2 are available, so n is 2 and no
        // task is woken without an entry for it.
        const int32_t available = queue_count(next, s16(queue + Q_POP), d) - in_flight;
        const int32_t n = available > waiting ? waiting : (available > 0 ? available : 0);
        // The positions allow a distance of up to 29, but the local array and the ring hold 15, so
        // a larger n means an inconsistent state.
        if (n > 15) {
            spu_resv_unlock();
            return SPURS_TASK_ERROR_STAT;
        }
        if (n > 0) {
            const uint32_t owner = static_cast<uint32_t>(vm_peek64(queue + Q_OWNER));
            // Nonzero low four bits mark an owner that is an instance address, where each waiter's
            // taskset must be looked up. With those bits zero the owner is itself the taskset of
            // every waiter.
            const bool by_instance = (owner & 0xF) != 0;
            const uint32_t spurs = owner & ~0xFu;
            if (by_instance ? (spurs > 0xFFFFF000u || !spurs_record_ok(spurs, 0xC00))
                            : (owner == 0 || owner > 0xFFFFFF80u)) {
                spu_resv_unlock();
                return SPURS_TASK_ERROR_STAT;
            }
            // Waiters are gathered into the local array and nothing is written yet, so a bad entry
            // halfway through can still refuse the whole push. With w=28 and n=2 the loop reads
            // places 13 and 14 and leaves w at 0.
            for (int32_t k = 0; k < n; ++k) {
                const uint32_t at = queue + Q_RING + 2 * static_cast<uint32_t>(w % 15);
                const uint32_t wid = vm_peek8(at), task = vm_peek8(at + 1);
                uint32_t taskset = owner;
                if (wid > 15 || task > 127) {
                    spu_resv_unlock();
                    return SPURS_TASK_ERROR_STAT;
                }
                if (by_instance) {
                    // The instance keeps one 32-byte row per workload slot, and the taskset
                    // address is the low half of the 64-bit word at the row's start.
                    taskset = static_cast<uint32_t>(vm_peek64(spurs + 0xB08 + 32 * wid));
                    if (taskset == 0 || taskset > 0xFFFFFF80u) {
                        spu_resv_unlock();
                        return SPURS_TASK_ERROR_STAT;
                    }
                }
                waiters[woken++] = Waiter{taskset, task};
                w = (w + 1) % 30;
            }
        }
        // Just w is replaced; t, c and the top bit go back unchanged. Moving w past the gathered
        // waiters keeps the next push from waking them again.
        state = static_cast<uint16_t>((state & ~(0x1Fu << 10)) | (static_cast<uint32_t>(w) << 10));
    }
    // Both halves of the counter range map to the same slots: at depth 4, counters 1 and 5 both
    // give slot 1. The range check on the whole buffer means this 32-bit sum cannot wrap.
    const uint32_t slot = buffer + size * static_cast<uint32_t>(push % d);
    // The entry goes in before the counters move, so a consumer that sees the new count finds the
    // data in place.
    move_entry_locked(slot, entry, size);
    debug_note_push(vm_base + entry, size);
    poke16_locked(queue + Q_PUSH, static_cast<uint16_t>(next));
    poke16_locked(queue + Q_PUSH_COPY, static_cast<uint16_t>(next));
    if (ring) poke16_locked(queue + Q_RING_STATE, state);
    // The entry move broke reservations on the buffer lines; this covers the record's own line,
    // which the direct counter stores do not.
    if (spu_resv_is_reserved(queue)) spu_resv_break(queue);
    spu_resv_unlock();
    vm_note_host_write(slot, size);
    // Sixteen bytes reach from the pop copy at 0x00 through the push counter at 0x0E, covering
    // each field stored above.
    vm_note_host_write(queue, 16);
    if (spurs_log_cap(&g_push_reports, 16))
        std::printf("[cellSpurs] LFQueuePush q=0x%08X slot=%d push %d -> %d size=%u depth=%d\n", queue, push % d, push,
                    next, size, d);
    // Signals go out once the entry and counters are stored and the lock is free, so a woken task
    // finds its entry.
    for (uint32_t k = 0; k < woken; ++k) spurs_task_signal(waiters[k].taskset, waiters[k].task);
    if (!ring) owner_wake(queue);
    return 0;
}

// The mirror of push: it takes the oldest entry and advances both pop counters. It leaves the
// waiter ring alone and wakes no task, so a producer that got the would-block answer has to try
// again itself.
uint64_t cellSpursQueuePopBody_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    const uint32_t queue = spurs_lo32(r3), out = spurs_lo32(r4);
    if (uint32_t rc = queue_checks(queue, out)) return rc;
    const uint32_t size = lo32(queue + Q_SIZE);
    const int32_t d = static_cast<int32_t>(lo32(queue + Q_DEPTH));
    const uint32_t buffer = static_cast<uint32_t>(vm_peek64(queue + Q_BUFFER)) & ~1u;
    // The depth is read as signed, so a value of 2^31 or more turns negative and is refused with
    // zero.
    if (size == 0 || buffer == 0 || d <= 0 || d > static_cast<int32_t>(PUSH_DEPTH_MAX) ||
        !range_ok(buffer, uint64_t{size} * static_cast<uint32_t>(d)) || !range_ok(out, size))
        return SPURS_TASK_ERROR_INVAL;
    spu_resv_lock();
    const int32_t pop = s16(queue + Q_POP), push = s16(queue + Q_PUSH_COPY);
    // A counter outside the range would give a slot outside the buffer, so it is refused before
    // any address is formed.
    if (pop < 0 || pop >= 2 * d) {
        spu_resv_unlock();
        return SPURS_TASK_ERROR_INVAL;
    }
    if (queue_count(push, pop, d) <= 0) {
        spu_resv_unlock();
        return SPURS_TASK_ERROR_WOULD_BLOCK;
    }
    const uint32_t slot = buffer + size * static_cast<uint32_t>(pop % d);
    // The copy comes before the counter stores because advancing pop hands the slot back to
    // producers.
    move_entry_locked(out, slot, size);
    const int32_t next = pop + 1 == 2 * d ? 0 : pop + 1;
    poke16_locked(queue + Q_POP, static_cast<uint16_t>(next));
    poke16_locked(queue + Q_POP_COPY, static_cast<uint16_t>(next));
    if (spu_resv_is_reserved(queue)) spu_resv_break(queue);
    spu_resv_unlock();
    vm_note_host_write(out, size);
    // Eight bytes suffice here: the pop copy lies at 0x00 and the pop counter at 0x06.
    vm_note_host_write(queue, 8);
    if (spurs_log_cap(&g_pop_reports, 16))
        std::printf("[cellSpurs] LFQueuePop q=0x%08X slot=%d pop %d -> %d\n", queue, pop % d, pop, next);
    return 0;
}

// Reads the two counter copies without taking the reservation lock, so the result is a momentary
// count that a push or pop may change at once. Callers still need the answer of push or pop
// itself.
uint64_t cellSpursQueueSize_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    const uint32_t queue = spurs_lo32(r3), out = spurs_lo32(r4);
    if (uint32_t rc = queue_checks(queue, out)) return rc;
    if (!spurs_record_ok(out, 4)) return SPURS_TASK_ERROR_NULL_POINTER;
    const int32_t d = static_cast<int32_t>(lo32(queue + Q_DEPTH));
    if (d <= 0 || d > static_cast<int32_t>(PUSH_DEPTH_MAX)) return SPURS_TASK_ERROR_INVAL;
    const int32_t push = s16(queue + Q_PUSH_COPY), pop = s16(queue + Q_POP_COPY);
    const int32_t count = queue_count(push, pop, d);
    vm_write32(out, static_cast<uint32_t>(count));
    const uint32_t n = g_size_calls.fetch_add(1, std::memory_order_relaxed);
    // The first eight calls are printed, then up to the 64th those that found entries, so polling
    // an empty queue soon goes quiet.
    if (n < 8 || (count != 0 && n < 64))
        std::printf("[cellSpurs] QueueSize(q=0x%08X) = %d (pop=%d push=%d depth=%d)\n", queue, count, pop, push, d);
    return 0;
}

// Calls that change nothing here (see the file's head): the first eight of each are reported.
static uint64_t spurs_queue_noted(std::atomic<uint32_t> *cap, const char *call, uint64_t r3) {
    // The address is printed and not read, so it needs no check, and a null one also returns 0.
    if (spurs_log_cap(cap, 8)) std::printf("[cellSpurs] %s(0x%08X)\n", call, spurs_lo32(r3));
    return 0;
}

uint64_t cellSpursQueueClear_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    return spurs_queue_noted(&g_clear_reports, "QueueClear", r3);
}

uint64_t cellSpursQueueAttachLv2EventQueue_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                               uint64_t, uint64_t) {
    return spurs_queue_noted(&g_attach_reports, "QueueAttachLv2EventQueue", r3);
}

uint64_t cellSpursLFQueueAttachLv2EventQueue_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                 uint64_t, uint64_t) {
    return spurs_queue_noted(&g_lf_attach_reports, "LFQueueAttachLv2EventQueue", r3);
}

uint64_t cellSpursLFQueueDetachLv2EventQueue_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                 uint64_t, uint64_t) {
    return spurs_queue_noted(&g_lf_detach_reports, "LFQueueDetachLv2EventQueue", r3);
}

// Prepares a 128-byte barrier record. All checks come before the first store, so a refused call
// leaves the memory untouched.
uint64_t cellSpursBarrierInitialize_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                        uint64_t, uint64_t) {
    const uint32_t taskset = spurs_lo32(r3), barrier = spurs_lo32(r4), total = spurs_lo32(r5);
    if (taskset == 0 || barrier == 0) return SPURS_TASK_ERROR_NULL_POINTER;
    if (!aligned128(taskset) || !aligned128(barrier)) return SPURS_TASK_ERROR_ALIGN;
    // The limit of 128 matches the task numbers 0 to 127 that the push accepts from its waiter
    // ring.
    if (total < 1 || total > 128) return SPURS_TASK_ERROR_INVAL;
    if (!spurs_record_ok(barrier, 128)) return SPURS_TASK_ERROR_NULL_POINTER;
    // Clearing the whole record first removes whatever state an earlier use of the memory left
    // behind; the two fields below must follow it.
    for (uint32_t o = 0; o < 128; o += 8) vm_write64(barrier + o, 0);
    vm_write32(barrier + 0x04, total);
    vm_write32(barrier + 0x34, taskset);
    std::printf("[cellSpurs] BarrierInitialize(taskset=0x%08X, barrier=0x%08X, total=%u)\n", taskset, barrier, total);
    return 0;
}
