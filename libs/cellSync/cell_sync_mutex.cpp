// The ticket mutex: SyncMutexBlock, one big-endian word {u16 release count, u16 acquire count},
// free when both are equal, both wrapping modulo 65536. SPU code takes the same mutex with lock-line
// operations, so the word changes only by compare-and-swap under the reservation lock, and every
// change breaks the line's SPU reservations.
#include "libs/cellSync/cell_sync_internal.h"

#include "runtime/memory/resv.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint32_t WATCH_CAP = 400;  // lines per operation

enum SyncWatchOp { WATCH_INIT, WATCH_LOCK, WATCH_TRYLOCK, WATCH_UNLOCK, WATCH_OPS };
const char *const WATCH_NAMES[WATCH_OPS] = {"INIT", "LOCK", "TRYLOCK", "UNLOCK"};

// Zero-initialised static state. The plain fields are written only inside the call_once, so
// readers must go through diag_read_switches first.
struct SyncMutexDiag {
    std::once_flag once;
    bool watch_on;
    uint32_t watch_ea;
    bool trace_on;
    std::atomic<uint32_t> watch_lines[WATCH_OPS];
};
SyncMutexDiag s_diag;

void diag_read_switches() {
    std::call_once(s_diag.once, [] {
        const char *w = std::getenv("SYNC_WATCH");
        if (w != nullptr && *w != '\0') {
            s_diag.watch_on = true;
            // Base 16, with or without a 0x prefix. Text that is not a number gives 0, an address
            // mutex_check refuses, so nothing is logged.
            s_diag.watch_ea = static_cast<uint32_t>(std::strtoull(w, nullptr, 16));
        }
        // Unlike SYNC_WATCH, an empty value is enough to turn this on.
        s_diag.trace_on = std::getenv("SYNC_TRACE") != nullptr;
    });
}

unsigned long host_tid() { return static_cast<unsigned long>(platform_thread_id()); }

void watch(SyncWatchOp op, uint32_t ea) {
    diag_read_switches();
    if (!s_diag.watch_on || s_diag.watch_ea != ea) return;
    // fetch_add answers the old value, so 0 to 399 print. Each operation has its own budget, and a
    // busy LOCK cannot use up the UNLOCK lines.
    if (s_diag.watch_lines[op].fetch_add(1, std::memory_order_relaxed) >= WATCH_CAP) return;
    // The word is read afresh here, after the operation, so it may already show another thread's
    // change.
    std::fprintf(stderr, "[SYNCW] %s ea=0x%08X word=%08X tid=%lu\n", WATCH_NAMES[op], ea,
                 sync_be(sync_guest_word(ea).load()), host_tid());
}

bool trace_on() {
    diag_read_switches();
    return s_diag.trace_on;
}

// Answers 0 when a can hold the mutex word, else the error for r3.
uint32_t mutex_check(uint32_t a) {
    if (a == 0 || vm_base == nullptr) return SYNC_ERROR_NULL_POINTER;
    // std::atomic_ref needs a naturally aligned word, so this must pass before sync_guest_word is
    // used.
    if ((a & 3) != 0) return SYNC_ERROR_ALIGN;
    return 0;
}

// Call with the reservation lock held, in the same locked section as the change to the word.
void break_if_reserved(uint32_t a) {
    if (spu_resv_is_reserved(a)) spu_resv_break(a);
}

// One compare-and-swap under the reservation lock. Answers whether it replaced raw_old.
bool mutex_swap(uint32_t a, uint32_t raw_old, uint32_t be_new) {
    spu_resv_lock();
    // The strong form matters: there is no retry here, and a spurious failure would make TryLock
    // answer busy on a free mutex.
    bool done = sync_guest_word(a).compare_exchange_strong(raw_old, sync_be(be_new));
    if (done) break_if_reserved(a);
    spu_resv_unlock();
    return done;
}

// Masking keeps the carry out of the release count: 0x0003FFFF becomes 0x00030000, not 0x00040000.
uint32_t with_acquire_step(uint32_t be) { return (be & 0xFFFF0000u) | ((be + 1) & 0xFFFFu); }
// The release count wraps by 32-bit overflow and leaves the acquire count alone: 0xFFFF0005
// becomes 0x00000005.
uint32_t with_release_step(uint32_t be) { return ((be + 0x10000u) & 0xFFFF0000u) | (be & 0xFFFFu); }

}  // namespace

uint64_t cellSyncMutexInitialize_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t, uint64_t) {
    uint32_t a = hle_lo32(r3);
    if (uint32_t rc = mutex_check(a)) return rc;
    spu_resv_lock();
    sync_guest_word(a).exchange(0);
    break_if_reserved(a);
    spu_resv_unlock();
    watch(WATCH_INIT, a);
    return 0;
}

// Threads enter in ticket order. With the word at 0x00020004 the caller draws ticket 4, leaves
// 0x00020005, and waits for two more unlocks to bring the release count from 2 to 4.
uint64_t cellSyncMutexLock_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t, uint64_t) {
    uint32_t a = hle_lo32(r3);
    if (uint32_t rc = mutex_check(a)) return rc;
    std::atomic_ref<uint32_t> word = sync_guest_word(a);
    // Draw a ticket: the acquire count before the increment.
    spu_resv_lock();
    uint32_t raw = word.load();
    // A failed exchange reloads raw, so the step is always computed from the current word. On
    // success raw keeps the value before the increment, from which the ticket is taken.
    while (!word.compare_exchange_weak(raw, sync_be(with_acquire_step(sync_be(raw))))) {
    }
    break_if_reserved(a);
    spu_resv_unlock();
    uint32_t ticket = sync_be(raw) & 0xFFFFu;
    // Waits with the reservation lock dropped, since Unlock needs that lock to advance the release
    // count.
    sync_spin_until([&] { return (sync_be(word.load()) >> 16) == ticket; });
    if (trace_on())
        std::fprintf(stderr, "[SYNC] LOCK    ea=0x%08X tid=%lu ticket=%u\n", a, host_tid(), ticket);
    watch(WATCH_LOCK, a);
    return 0;
}

uint64_t cellSyncMutexTryLock_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t, uint64_t) {
    uint32_t a = hle_lo32(r3);
    if (uint32_t rc = mutex_check(a)) return rc;
    uint32_t raw = sync_guest_word(a).load();
    uint32_t be = sync_be(raw);
    // Takes a ticket only when it would be served at once, 0x00050005 becoming 0x00050006. If the
    // word changed since the load, the swap fails and the answer is busy, with no ticket left
    // behind.
    bool taken = (be >> 16) == (be & 0xFFFFu) && mutex_swap(a, raw, with_acquire_step(be));
    // Logged before the result is tested, so failed attempts appear here, while the trace below
    // shows successes only.
    watch(WATCH_TRYLOCK, a);
    if (!taken) return SYNC_ERROR_BUSY;
    if (trace_on()) std::fprintf(stderr, "[SYNC] TRYLOCK ea=0x%08X tid=%lu OK\n", a, host_tid());
    return 0;
}

// Advances the release count, which admits the thread holding the next ticket. The caller must
// hold the mutex, as the count moves on whoever calls.
uint64_t cellSyncMutexUnlock_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t, uint64_t) {
    uint32_t a = hle_lo32(r3);
    if (uint32_t rc = mutex_check(a)) return rc;
    // Printed before the release, so this line comes ahead of the LOCK line of the thread it lets
    // in.
    if (trace_on()) std::fprintf(stderr, "[SYNC] UNLOCK  ea=0x%08X tid=%lu\n", a, host_tid());
    std::atomic_ref<uint32_t> word = sync_guest_word(a);
    spu_resv_lock();
    uint32_t raw = word.load();
    while (!word.compare_exchange_weak(raw, sync_be(with_release_step(sync_be(raw))))) {
    }
    break_if_reserved(a);
    spu_resv_unlock();
    watch(WATCH_UNLOCK, a);
    return 0;
}
