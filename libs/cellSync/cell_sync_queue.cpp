// The bounded queue, SyncQueueBlock: 32 bytes, big-endian, 32-byte aligned, shared with SPU code.
//
//   +0  u32  bits 31..24 pop in progress (0 or 1), bits 23..0 next write position
//   +4  u32  bits 31..24 push in progress (0 or 1), bits 23..0 element count
//   +8  u32  element size (a multiple of 16)
//   +12 u32  depth
//   +16 u64  guest address of the element buffer (16-byte aligned)
//   +24 u64  0
//
// The control words change only under the reservation lock, each change breaking the line's SPU
// reservations. One push and one pop may be in flight at once: a push claims its slot and counts
// the element before copying it, so a pop waits while the only counted element is still being
// pushed; a pop uncounts its element before copying it out, so a push treats its slot as taken.
// Everything is read back from the block on every call and checked, so garbage in the block answers
// an error instead of steering a host copy.
#include "libs/cellSync/cell_sync_internal.h"

#include "runtime/memory/resv.h"

#include <cstdio>

namespace {

constexpr uint32_t OFF_CTRL_WRITE = 0;
constexpr uint32_t OFF_CTRL_COUNT = 4;
constexpr uint32_t OFF_SIZE = 8;
constexpr uint32_t OFF_DEPTH = 12;
constexpr uint32_t OFF_BUFFER = 16;
constexpr uint32_t OFF_ZERO = 24;

constexpr uint32_t FIELD_MASK = 0x00FFFFFFu;  // positions and counts have 24 bits
constexpr uint32_t FLAG_SHIFT = 24;
constexpr uint32_t FLAG = 1u << FLAG_SHIFT;
constexpr uint32_t QUEUE_ALIGN = 32;
constexpr uint32_t BUFFER_ALIGN = 16;
constexpr uint32_t BUSY_RUN = 101;  // busy answers between two yields of a blocking call

struct SyncQueueView {
    uint32_t q;
    uint32_t size;
    uint32_t depth;
    uint32_t buffer;
};

uint32_t load_be32(uint32_t a) {
    return sync_be(sync_guest_word(a).load(std::memory_order_relaxed));
}
uint64_t load_be64(uint32_t a) {
    uint64_t raw =
        std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(vm_base + a)).load(std::memory_order_relaxed);
    return __builtin_bswap64(raw);
}
void store_be32(uint32_t a, uint32_t v) { sync_guest_word(a).store(sync_be(v)); }

// The fixed part of the block, checked: 0 and the view, or the error.
uint32_t queue_view(uint32_t q, SyncQueueView *v) {
    if (q == 0 || vm_base == nullptr) return SYNC_ERROR_NULL_POINTER;
    if ((q & (QUEUE_ALIGN - 1)) != 0) return SYNC_ERROR_ALIGN;
    uint32_t size = load_be32(q + OFF_SIZE);
    uint32_t depth = load_be32(q + OFF_DEPTH);
    uint64_t buffer = load_be64(q + OFF_BUFFER);
    if (size % 16 != 0 || depth == 0 || depth > FIELD_MASK || buffer > 0xFFFFFFFFull)
        return SYNC_ERROR_INVAL;
    uint32_t buf = static_cast<uint32_t>(buffer);
    if ((buf & (BUFFER_ALIGN - 1)) != 0) return SYNC_ERROR_ALIGN;
    if (size != 0 && (buf == 0 || !vm_range_ok(buf, static_cast<uint64_t>(size) * depth)))
        return SYNC_ERROR_INVAL;
    *v = SyncQueueView{q, size, depth, buf};
    return 0;
}

// The control words make sense for the view: positions inside the depth, flags 0 or 1.
bool ctrl_ok(const SyncQueueView &v, uint32_t w0, uint32_t w1) {
    return (w0 >> FLAG_SHIFT) <= 1 && (w1 >> FLAG_SHIFT) <= 1 && (w0 & FIELD_MASK) < v.depth &&
           (w1 & FIELD_MASK) <= v.depth;
}

void break_line(uint32_t q) {
    if (spu_resv_is_reserved(q)) spu_resv_break(q);
}

uint32_t element_at(const SyncQueueView &v, uint32_t pos) {
    return static_cast<uint32_t>(v.buffer + static_cast<uint64_t>(pos) * v.size);
}

// Checks the element address the caller passes (r4).
uint32_t element_arg_check(const SyncQueueView &v, uint32_t e) {
    if (e == 0) return SYNC_ERROR_NULL_POINTER;
    if (!vm_range_ok(e, v.size)) return SYNC_ERROR_INVAL;
    return 0;
}

uint32_t queue_try_push(uint32_t q, uint32_t src) {
    SyncQueueView v;
    if (uint32_t rc = queue_view(q, &v)) return rc;
    if (uint32_t rc = element_arg_check(v, src)) return rc;
    spu_resv_lock();
    uint32_t w0 = load_be32(q + OFF_CTRL_WRITE);
    uint32_t w1 = load_be32(q + OFF_CTRL_COUNT);
    if (!ctrl_ok(v, w0, w1)) {
        spu_resv_unlock();
        return SYNC_ERROR_INVAL;
    }
    uint32_t count = w1 & FIELD_MASK;
    if ((w1 >> FLAG_SHIFT) != 0 || count + (w0 >> FLAG_SHIFT) >= v.depth) {
        spu_resv_unlock();
        return SYNC_ERROR_BUSY;
    }
    uint32_t pos = w0 & FIELD_MASK;
    uint32_t next = pos + 1 == v.depth ? 0 : pos + 1;
    store_be32(q + OFF_CTRL_WRITE, (w0 & ~FIELD_MASK) | next);
    store_be32(q + OFF_CTRL_COUNT, FLAG | (count + 1));
    break_line(q);
    spu_resv_unlock();

    guest_bulk_move(element_at(v, pos), src, v.size);

    spu_resv_lock();
    store_be32(q + OFF_CTRL_COUNT, load_be32(q + OFF_CTRL_COUNT) & FIELD_MASK);
    break_line(q);
    spu_resv_unlock();
    if (sync_qtrace_on()) std::fprintf(stderr, "[SYNCQ] push q=0x%08X pos=%u\n", q, pos);
    return 0;
}

uint32_t queue_try_pop(uint32_t q, uint32_t dst, bool remove) {
    SyncQueueView v;
    if (uint32_t rc = queue_view(q, &v)) return rc;
    if (uint32_t rc = element_arg_check(v, dst)) return rc;
    spu_resv_lock();
    uint32_t w0 = load_be32(q + OFF_CTRL_WRITE);
    uint32_t w1 = load_be32(q + OFF_CTRL_COUNT);
    if (!ctrl_ok(v, w0, w1)) {
        spu_resv_unlock();
        return SYNC_ERROR_INVAL;
    }
    uint32_t count = w1 & FIELD_MASK;
    if ((w0 >> FLAG_SHIFT) != 0 || (w1 >> FLAG_SHIFT) >= count) {
        spu_resv_unlock();
        return SYNC_ERROR_BUSY;
    }
    uint32_t pos = static_cast<uint32_t>(
        (static_cast<uint64_t>(w0 & FIELD_MASK) + v.depth - count) % v.depth);
    store_be32(q + OFF_CTRL_WRITE, w0 | FLAG);
    if (remove) w1 -= 1;
    store_be32(q + OFF_CTRL_COUNT, w1);
    break_line(q);
    spu_resv_unlock();

    guest_bulk_move(dst, element_at(v, pos), v.size);

    spu_resv_lock();
    store_be32(q + OFF_CTRL_WRITE, load_be32(q + OFF_CTRL_WRITE) & FIELD_MASK);
    store_be32(q + OFF_CTRL_COUNT, load_be32(q + OFF_CTRL_COUNT));
    break_line(q);
    spu_resv_unlock();
    if (sync_qtrace_on())
        std::fprintf(stderr, "[SYNCQ] %s q=0x%08X pos=%u\n", remove ? "pop " : "peek", q, pos);
    return 0;
}

// Repeats a try-operation until it answers anything but busy, yielding after each run of busy
// answers.
template <class Try>
uint32_t queue_until_done(Try &&attempt) {
    for (uint32_t busy = 0;; ) {
        uint32_t rc = attempt();
        if (rc != SYNC_ERROR_BUSY) return rc;
        if (++busy == BUSY_RUN) {
            busy = 0;
            platform_thread_yield();
        }
    }
}

// Under the reservation lock: waits (dropping the lock and yielding between tests) until the flag
// byte of the word at a is clear, then sets it. False when the byte is neither 0 nor 1, which no
// push or pop ever leaves: the block was overwritten, and waiting for it would never end.
bool clear_take_flag(uint32_t a) {
    for (;;) {
        uint32_t flag = load_be32(a) >> FLAG_SHIFT;
        if (flag > 1) return false;
        if (flag == 0) break;
        spu_resv_unlock();
        platform_thread_yield();
        spu_resv_lock();
    }
    store_be32(a, load_be32(a) | FLAG);
    return true;
}

}  // namespace

uint64_t cellSyncQueueInitialize_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t,
                                     uint64_t, uint64_t, uint64_t) {
    uint32_t q = hle_lo32(r3);
    uint32_t buf = hle_lo32(r4);
    uint32_t size = hle_lo32(r5);
    uint32_t depth = hle_lo32(r6);
    if (q == 0 || vm_base == nullptr || (size != 0 && buf == 0)) return SYNC_ERROR_NULL_POINTER;
    // Positions and counts have 24 bits: a deeper queue would overflow into the flag bytes.
    if (size % 16 != 0 || depth == 0 || depth > FIELD_MASK) return SYNC_ERROR_INVAL;
    if ((buf & (BUFFER_ALIGN - 1)) != 0 || (q & (QUEUE_ALIGN - 1)) != 0) return SYNC_ERROR_ALIGN;
    if (size != 0 && !vm_range_ok(buf, static_cast<uint64_t>(size) * depth)) return SYNC_ERROR_INVAL;
    guest_store32(q + OFF_SIZE, size);
    guest_store32(q + OFF_DEPTH, depth);
    guest_store64(q + OFF_BUFFER, buf);
    guest_store64(q + OFF_ZERO, 0);
    guest_store32(q + OFF_CTRL_WRITE, 0);
    guest_store32(q + OFF_CTRL_COUNT, 0);
    if (sync_qtrace_on())
        std::fprintf(stderr, "[SYNCQ] init q=0x%08X buf=0x%08X size=%u depth=%u\n", q, buf, size,
                     depth);
    return 0;
}

uint64_t cellSyncQueueTryPush_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t, uint64_t) {
    return queue_try_push(hle_lo32(r3), hle_lo32(r4));
}

uint64_t cellSyncQueuePush_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t, uint64_t) {
    return queue_until_done([&] { return queue_try_push(hle_lo32(r3), hle_lo32(r4)); });
}

uint64_t cellSyncQueueTryPop_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t, uint64_t) {
    return queue_try_pop(hle_lo32(r3), hle_lo32(r4), true);
}

uint64_t cellSyncQueuePop_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t, uint64_t) {
    return queue_until_done([&] { return queue_try_pop(hle_lo32(r3), hle_lo32(r4), true); });
}

uint64_t cellSyncQueuePeek_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t, uint64_t) {
    return queue_until_done([&] { return queue_try_pop(hle_lo32(r3), hle_lo32(r4), false); });
}

uint64_t cellSyncQueueSize_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t, uint64_t) {
    uint32_t q = hle_lo32(r3);
    uint32_t out = hle_lo32(r4);
    SyncQueueView v;
    if (uint32_t rc = queue_view(q, &v)) return rc;
    if (out == 0) return SYNC_ERROR_NULL_POINTER;
    if (!vm_range_ok(out, 4)) return SYNC_ERROR_INVAL;
    uint32_t w0 = load_be32(q + OFF_CTRL_WRITE);
    uint32_t w1 = load_be32(q + OFF_CTRL_COUNT);
    if (!ctrl_ok(v, w0, w1)) return SYNC_ERROR_INVAL;
    guest_store32(out, w1 & FIELD_MASK);
    return 0;
}

uint64_t cellSyncQueueClear_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t, uint64_t) {
    uint32_t q = hle_lo32(r3);
    SyncQueueView v;
    if (uint32_t rc = queue_view(q, &v)) return rc;
    spu_resv_lock();
    // Hold off new pops, then new pushes, so no copy is in flight when the words are reset.
    if (!clear_take_flag(q + OFF_CTRL_WRITE)) {
        spu_resv_unlock();
        return SYNC_ERROR_INVAL;
    }
    break_line(q);
    if (!clear_take_flag(q + OFF_CTRL_COUNT)) {
        // Give back the pop flag taken above, so the block is left as it was found.
        store_be32(q + OFF_CTRL_WRITE, load_be32(q + OFF_CTRL_WRITE) & FIELD_MASK);
        break_line(q);
        spu_resv_unlock();
        return SYNC_ERROR_INVAL;
    }
    break_line(q);
    store_be32(q + OFF_CTRL_WRITE, 0);
    store_be32(q + OFF_CTRL_COUNT, 0);
    break_line(q);
    spu_resv_unlock();
    return 0;
}
