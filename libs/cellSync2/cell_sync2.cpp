// cellSync2 on host mutexes and condition variables kept in a side table.
//
// The firmware keeps its host objects inside the game's blocks; here a block carries only its
// initialised word and the state lives in a table entry found by the block's guest address
// (open addressing, keys set once under the table lock and read without it afterwards). Every
// call checks the word and the entry's kind before touching anything, so a block the guest
// scribbled on answers "not initialised" instead of reaching host memory.
//
// Timeouts are microseconds; like the firmware, waits count whole milliseconds (timeout / 1000,
// truncated), so a timeout below 1000 is a single try. One deadline covers a whole call, however
// often the thread wakes in between.
#include "libs/cellSync2/cell_sync2.h"

#include "runtime/hle/hle.h"
#include "runtime/lv2/lv2_deadline.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

enum Sync2Kind : uint32_t {
    SYNC2_KIND_NONE = 0,
    SYNC2_KIND_MUTEX,
    SYNC2_KIND_COND,
    SYNC2_KIND_SEMAPHORE,
    SYNC2_KIND_QUEUE,
};

constexpr uint32_t SYNC2_NO_ENTRY = 0xFFFFFFFFu;
constexpr uint32_t SYNC2_ATTR_SIZE_WORD = 32;
constexpr uint32_t SYNC2_QUEUE_ATTR_BYTES = 128;
constexpr uint32_t SYNC2_QUEUE_ATTR_DEFAULT = 0x00200020u;
constexpr int32_t SYNC2_SEMAPHORE_DEFAULT_MAX = 0x7FFFFFFF;

static_assert((SYNC2_TABLE_SIZE & (SYNC2_TABLE_SIZE - 1)) == 0, "the probe mask needs a power of two");

// A thread asleep in a condition wait: a node on its own stack, linked into the cond's list while
// it sleeps. A signal takes the oldest node, so a wake-up always goes to a thread that was already
// asleep when it was given, never to one that comes later.
struct Sync2CondWaiter {
    Sync2CondWaiter *next;
    bool woken;
};

// One object. The fields below `lock` are guarded by it; which of them mean anything depends on
// `kind`. A re-init wakes the cond sleepers, which then unlink themselves.
struct Sync2Entry {
    std::atomic<uint32_t> addr{0};  // guest address of the block; 0 while free, then never changed
    std::mutex lock;
    std::condition_variable cv_a;   // mutex released / cond signalled / units released / not full
    std::condition_variable cv_b;   // queue not empty
    uint32_t kind;
    // mutex
    uint32_t recursive;  // the attribute's byte, kept but not used: the mutex is always re-entrant
    uint64_t owner;      // sync2_self() of the holder, 0 when free
    uint32_t depth;
    // condition variable
    uint32_t cond_mutex;  // guest address of the mutex given at init
    Sync2CondWaiter *cond_head, *cond_tail;  // sleepers in arrival order
    // semaphore
    uint32_t sem_valid;   // 0 when the counts given at init could not make a semaphore
    int32_t sem_count;
    int32_t sem_max;
    // queue
    uint32_t q_read, q_write, q_count, q_depth, q_size, q_buffer;
};

struct Sync2State {
    std::mutex table_lock;  // serialises the claiming of free entries
    Sync2Entry entries[SYNC2_TABLE_SIZE];
    std::atomic<uint32_t> used{0};
    std::atomic<uint64_t> next_thread{0};
};

Sync2State s_sync2;

uint64_t code(uint32_t c) { return c; }

// A host identity for the calling thread (never 0): the holder of a mutex.
uint64_t sync2_self() {
    thread_local uint64_t self = 0;
    if (self == 0) self = s_sync2.next_thread.fetch_add(1, std::memory_order_relaxed) + 1;
    return self;
}

uint32_t sync2_hash(uint32_t a) { return (a * 0x9E3779B1u) >> 20 & (SYNC2_TABLE_SIZE - 1); }

uint32_t sync2_find(uint32_t a) {
    if (a == 0) return SYNC2_NO_ENTRY;  // 0 marks free entries
    uint32_t i = sync2_hash(a);
    for (uint32_t n = 0; n < SYNC2_TABLE_SIZE; n++) {
        uint32_t k = s_sync2.entries[i].addr.load(std::memory_order_acquire);
        if (k == a) return i;
        if (k == 0) return SYNC2_NO_ENTRY;
        i = (i + 1) & (SYNC2_TABLE_SIZE - 1);
    }
    return SYNC2_NO_ENTRY;
}

// The entry of a, taking a free one when a has none; SYNC2_NO_ENTRY when the table is full.
uint32_t sync2_claim(uint32_t a) {
    std::lock_guard<std::mutex> g(s_sync2.table_lock);
    uint32_t i = sync2_hash(a);
    for (uint32_t n = 0; n < SYNC2_TABLE_SIZE; n++) {
        Sync2Entry &e = s_sync2.entries[i];
        uint32_t k = e.addr.load(std::memory_order_relaxed);
        if (k == a) return i;
        if (k == 0) {
            {
                std::lock_guard<std::mutex> el(e.lock);
                e.kind = SYNC2_KIND_NONE;
            }
            e.addr.store(a, std::memory_order_release);
            s_sync2.used.fetch_add(1, std::memory_order_relaxed);
            return i;
        }
        i = (i + 1) & (SYNC2_TABLE_SIZE - 1);
    }
    return SYNC2_NO_ENTRY;
}

// Wakes up to n of the oldest cond sleepers. Caller holds e.lock.
void sync2_cond_wake(Sync2Entry &e, uint32_t n) {
    for (; n != 0 && e.cond_head != nullptr; n--) {
        Sync2CondWaiter *w = e.cond_head;
        e.cond_head = w->next;
        if (e.cond_head == nullptr) e.cond_tail = nullptr;
        w->next = nullptr;
        w->woken = true;
    }
}

// Takes a sleeper that stopped waiting by itself out of the list. Caller holds e.lock.
void sync2_cond_unlink(Sync2Entry &e, Sync2CondWaiter *w) {
    Sync2CondWaiter *prev = nullptr;
    for (Sync2CondWaiter *p = e.cond_head; p != nullptr; prev = p, p = p->next) {
        if (p != w) continue;
        (prev != nullptr ? prev->next : e.cond_head) = p->next;
        if (e.cond_tail == p) e.cond_tail = prev;
        return;
    }
}

// Gives a claimed entry a new object of `kind`, under its lock. Everyone asleep on it wakes and
// looks again: sleepers of another kind leave with "not initialised", cond sleepers are all woken.
void sync2_reset(Sync2Entry &e, uint32_t kind) {
    e.kind = kind;
    e.recursive = 0;
    e.owner = 0;
    e.depth = 0;
    e.cond_mutex = 0;
    sync2_cond_wake(e, ~0u);
    e.sem_valid = 0;
    e.sem_count = 0;
    e.sem_max = 0;
    e.q_read = e.q_write = e.q_count = e.q_depth = e.q_size = e.q_buffer = 0;
    e.cv_a.notify_all();
    e.cv_b.notify_all();
}

void sync2_mark_initialised(uint32_t a) { guest_store32(a, SYNC2_INITIALISED_WORD); }

// A non-zero guest address with len bytes inside guest memory.
bool sync2_addr_ok(uint32_t a, uint64_t len) { return a != 0 && vm_range_ok(a, len); }

// The entry of the object at guest address r, or null with the code to answer in *rc: an address
// that is 0 or outside guest memory, or a block that is not (or no longer) initialised. The kind
// is checked again under the entry's lock by the caller (sync2_is).
Sync2Entry *sync2_object(uint64_t r, uint32_t *rc) {
    uint32_t a = hle_lo32(r);
    if (!sync2_addr_ok(a, 4)) {
        *rc = CELL_SYNC2_ERROR_NULL;
        return nullptr;
    }
    uint32_t i = vm_peek32(a) == SYNC2_INITIALISED_WORD ? sync2_find(a) : SYNC2_NO_ENTRY;
    if (i == SYNC2_NO_ENTRY) {
        *rc = CELL_SYNC2_ERROR_NOT_INIT;
        return nullptr;
    }
    return &s_sync2.entries[i];
}

bool sync2_is(const Sync2Entry &e, uint32_t kind) { return e.kind == kind; }

// The deadline of a wait of timeout_us microseconds counted in whole milliseconds; 0 means none.
Lv2Deadline sync2_deadline(uint64_t timeout_us) {
    if (timeout_us == 0) return Lv2Deadline{UINT64_MAX};
    uint64_t ms = timeout_us / 1000;
    if (ms == 0) return Lv2Deadline{0};  // already passed: one look, no sleep
    return lv2_deadline_from_us(ms * 1000);
}

// Sleeps on cv until done() holds or the deadline passes; false when it passed first. done() is
// looked at before every sleep, so a wake-up granted to this thread is never lost to a time-out.
template <typename Done>
bool sync2_wait(std::condition_variable &cv, std::unique_lock<std::mutex> &lk, Lv2Deadline d,
                Done done) {
    // Bounded slices keep the host's clock arithmetic away from overflow on huge timeouts.
    constexpr uint64_t SLICE_NS = 3600ull * 1000000000ull;
    while (!done()) {
        uint64_t ns = lv2_deadline_remaining_ns(d);
        if (ns == UINT64_MAX) {
            cv.wait(lk);
            continue;
        }
        if (ns == 0) return false;
        cv.wait_for(lk, std::chrono::nanoseconds(std::min(ns, SLICE_NS)));
    }
    return true;
}

// Attribute words are kept in host byte order, as the firmware writes and reads them.
void sync2_store_host32(uint32_t a, uint32_t v) { guest_store32(a, __builtin_bswap32(v)); }
uint32_t sync2_load_host32(uint32_t a) { return __builtin_bswap32(vm_peek32(a)); }

// Takes the mutex for the calling thread once it is free; false when the entry stopped being a
// mutex meanwhile. Caller holds m.lock.
// Waits (lk holds m's lock) until the mutex is free or the deadline passes, then takes it with the
// given depth. 0, CELL_SYNC2_ERROR_NOT_INIT when the block stopped being a mutex meanwhile, or
// CELL_SYNC2_ERROR_BUSY when the deadline passed first.
uint32_t sync2_mutex_take(Sync2Entry &m, std::unique_lock<std::mutex> &lk, uint32_t depth, Lv2Deadline d) {
    bool free = sync2_wait(m.cv_a, lk, d, [&] { return !sync2_is(m, SYNC2_KIND_MUTEX) || m.owner == 0; });
    if (!sync2_is(m, SYNC2_KIND_MUTEX)) return CELL_SYNC2_ERROR_NOT_INIT;
    if (!free) return CELL_SYNC2_ERROR_BUSY;
    m.owner = sync2_self();
    m.depth = depth;
    return 0;
}

}  // namespace

uint32_t sync2_table_used() { return s_sync2.used.load(std::memory_order_relaxed); }

// ---- Mutex ------------------------------------------------------------------------------------------

uint64_t cellSync2MutexAttributeInitialize_hle(uint64_t attr, uint64_t, uint64_t, uint64_t, uint64_t,
                                               uint64_t, uint64_t, uint64_t) {
    uint32_t a = hle_lo32(attr);
    if (!sync2_addr_ok(a, 5)) return code(CELL_SYNC2_ERROR_NULL);
    sync2_store_host32(a, SYNC2_ATTR_SIZE_WORD);
    guest_store8(a + 4, 0);
    return 0;
}

uint64_t cellSync2MutexInit_hle(uint64_t mutex, uint64_t attr, uint64_t, uint64_t, uint64_t,
                                uint64_t, uint64_t, uint64_t) {
    uint32_t a = hle_lo32(mutex), at = hle_lo32(attr);
    if (!sync2_addr_ok(a, 4)) return code(CELL_SYNC2_ERROR_NULL);
    if (at != 0 && !vm_range_ok(at, 5)) return code(CELL_SYNC2_ERROR_NULL);
    uint32_t recursive = at != 0 ? vm_peek8(at + 4) : 0;
    uint32_t i = sync2_claim(a);
    if (i == SYNC2_NO_ENTRY) return code(CELL_SYNC2_ERROR_FAIL);
    Sync2Entry &e = s_sync2.entries[i];
    {
        std::lock_guard<std::mutex> g(e.lock);
        sync2_reset(e, SYNC2_KIND_MUTEX);
        e.recursive = recursive;
    }
    sync2_mark_initialised(a);
    return 0;
}

uint64_t cellSync2MutexLock_hle(uint64_t mutex, uint64_t timeout, uint64_t, uint64_t, uint64_t,
                                uint64_t, uint64_t, uint64_t) {
    uint32_t rc = 0;
    Sync2Entry *e = sync2_object(mutex, &rc);
    if (e == nullptr) return code(rc);
    std::unique_lock<std::mutex> lk(e->lock);
    if (!sync2_is(*e, SYNC2_KIND_MUTEX)) return code(CELL_SYNC2_ERROR_NOT_INIT);
    uint64_t self = sync2_self();
    if (e->owner == self) {
        e->depth++;
        return 0;
    }
    if (e->owner != 0 && timeout == 0) return code(CELL_SYNC2_ERROR_BUSY);
    Lv2Deadline d = timeout == SYNC2_MUTEX_NO_LIMIT ? Lv2Deadline{UINT64_MAX} : sync2_deadline(timeout);
    uint32_t taken = sync2_mutex_take(*e, lk, 1, d);
    return taken == 0 ? 0 : code(taken);
}

uint64_t cellSync2MutexTryLock_hle(uint64_t mutex, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t) {
    return cellSync2MutexLock_hle(mutex, 0, 0, 0, 0, 0, 0, 0);
}

uint64_t cellSync2MutexUnlock_hle(uint64_t mutex, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t, uint64_t) {
    uint32_t rc = 0;
    Sync2Entry *e = sync2_object(mutex, &rc);
    if (e == nullptr) return code(rc);
    std::lock_guard<std::mutex> g(e->lock);
    if (!sync2_is(*e, SYNC2_KIND_MUTEX)) return code(CELL_SYNC2_ERROR_NOT_INIT);
    // Releasing another thread's hold would let two threads into the section at once.
    if (e->owner != sync2_self()) return code(CELL_SYNC2_ERROR_PERM);
    if (--e->depth == 0) {
        e->owner = 0;
        e->cv_a.notify_one();
    }
    return 0;
}

// ---- Condition variable ------------------------------------------------------------------------------

uint64_t cellSync2CondAttributeInitialize_hle(uint64_t attr, uint64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t, uint64_t, uint64_t) {
    uint32_t a = hle_lo32(attr);
    if (!sync2_addr_ok(a, 4)) return code(CELL_SYNC2_ERROR_NULL);
    sync2_store_host32(a, SYNC2_ATTR_SIZE_WORD);
    return 0;
}

uint64_t cellSync2CondInit_hle(uint64_t cond, uint64_t mutex, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t, uint64_t) {
    uint32_t a = hle_lo32(cond), m = hle_lo32(mutex);
    if (!sync2_addr_ok(a, 4) || !sync2_addr_ok(m, 4)) return code(CELL_SYNC2_ERROR_NULL);
    uint32_t i = sync2_claim(a);
    if (i == SYNC2_NO_ENTRY) return code(CELL_SYNC2_ERROR_FAIL);
    Sync2Entry &e = s_sync2.entries[i];
    {
        std::lock_guard<std::mutex> g(e.lock);
        sync2_reset(e, SYNC2_KIND_COND);
        e.cond_mutex = m;
    }
    sync2_mark_initialised(a);
    return 0;
}

uint64_t cellSync2CondWait_hle(uint64_t cond, uint64_t timeout, uint64_t, uint64_t, uint64_t,
                               uint64_t, uint64_t, uint64_t) {
    uint32_t rc = 0;
    Sync2Entry *c = sync2_object(cond, &rc);
    if (c == nullptr) return code(rc);
    std::unique_lock<std::mutex> ck(c->lock);
    if (!sync2_is(*c, SYNC2_KIND_COND)) return code(CELL_SYNC2_ERROR_NOT_INIT);
    uint32_t mi = sync2_find(c->cond_mutex);
    // A cond recorded as its own mutex is no mutex (and its lock is already held here).
    if (mi == SYNC2_NO_ENTRY || &s_sync2.entries[mi] == c) return code(CELL_SYNC2_ERROR_NOT_INIT);
    Sync2Entry &m = s_sync2.entries[mi];
    uint32_t depth;
    {
        // Released while the cond's lock is held: a signaller, which holds the mutex, can only
        // signal once this thread is counted among the sleepers.
        // Two blocks recorded as each other's mutex would take the same two locks in opposite
        // orders: when the mutex's lock is not free, take both without a fixed order.
        std::unique_lock<std::mutex> mg(m.lock, std::defer_lock);
        if (!mg.try_lock()) {
            ck.unlock();
            std::lock(ck, mg);
            if (!sync2_is(*c, SYNC2_KIND_COND) || sync2_find(c->cond_mutex) != mi)
                return code(CELL_SYNC2_ERROR_NOT_INIT);
        }
        if (!sync2_is(m, SYNC2_KIND_MUTEX)) return code(CELL_SYNC2_ERROR_NOT_INIT);
        if (m.owner != sync2_self()) return code(CELL_SYNC2_ERROR_PERM);
        depth = m.depth;
        m.owner = 0;
        m.depth = 0;
        m.cv_a.notify_one();
    }
    Sync2CondWaiter self{nullptr, false};
    (c->cond_tail != nullptr ? c->cond_tail->next : c->cond_head) = &self;
    c->cond_tail = &self;
    bool woken = sync2_wait(c->cv_a, ck, sync2_deadline(timeout), [&] { return self.woken; });
    if (!woken) sync2_cond_unlink(*c, &self);
    ck.unlock();
    std::unique_lock<std::mutex> mk(m.lock);
    if (sync2_mutex_take(m, mk, depth, Lv2Deadline{UINT64_MAX}) != 0) return code(CELL_SYNC2_ERROR_NOT_INIT);
    return woken ? 0 : code(CELL_SYNC2_ERROR_TIMEDOUT);
}

uint64_t cellSync2CondSignal_hle(uint64_t cond, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t, uint64_t) {
    uint32_t rc = 0;
    Sync2Entry *c = sync2_object(cond, &rc);
    if (c == nullptr) return code(rc);
    std::lock_guard<std::mutex> g(c->lock);
    if (!sync2_is(*c, SYNC2_KIND_COND)) return code(CELL_SYNC2_ERROR_NOT_INIT);
    sync2_cond_wake(*c, 1);
    // Sleepers share the variable; each looks at its own node.
    c->cv_a.notify_all();
    return 0;
}

uint64_t cellSync2CondSignalAll_hle(uint64_t cond, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t, uint64_t) {
    uint32_t rc = 0;
    Sync2Entry *c = sync2_object(cond, &rc);
    if (c == nullptr) return code(rc);
    std::lock_guard<std::mutex> g(c->lock);
    if (!sync2_is(*c, SYNC2_KIND_COND)) return code(CELL_SYNC2_ERROR_NOT_INIT);
    sync2_cond_wake(*c, ~0u);
    c->cv_a.notify_all();
    return 0;
}

// ---- Semaphore ---------------------------------------------------------------------------------------

uint64_t cellSync2SemaphoreAttributeInitialize_hle(uint64_t attr, uint64_t, uint64_t, uint64_t,
                                                   uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t a = hle_lo32(attr);
    if (!sync2_addr_ok(a, 8)) return code(CELL_SYNC2_ERROR_NULL);
    sync2_store_host32(a, SYNC2_ATTR_SIZE_WORD);
    sync2_store_host32(a + 4, static_cast<uint32_t>(SYNC2_SEMAPHORE_DEFAULT_MAX));
    return 0;
}

uint64_t cellSync2SemaphoreInit_hle(uint64_t sem, uint64_t initial, uint64_t attr, uint64_t, uint64_t,
                                    uint64_t, uint64_t, uint64_t) {
    uint32_t a = hle_lo32(sem), at = hle_lo32(attr);
    if (!sync2_addr_ok(a, 4)) return code(CELL_SYNC2_ERROR_NULL);
    if (at != 0 && !vm_range_ok(at, 8)) return code(CELL_SYNC2_ERROR_NULL);
    int32_t count = static_cast<int32_t>(initial);
    int32_t max = at != 0 ? static_cast<int32_t>(sync2_load_host32(at + 4)) : SYNC2_SEMAPHORE_DEFAULT_MAX;
    uint32_t i = sync2_claim(a);
    if (i == SYNC2_NO_ENTRY) return code(CELL_SYNC2_ERROR_FAIL);
    Sync2Entry &e = s_sync2.entries[i];
    // The counts a host semaphore accepts; others leave an initialised semaphore whose calls fail.
    bool valid = count >= 0 && max > 0 && count <= max;
    {
        std::lock_guard<std::mutex> g(e.lock);
        sync2_reset(e, SYNC2_KIND_SEMAPHORE);
        e.sem_valid = valid ? 1 : 0;
        e.sem_count = valid ? count : 0;
        e.sem_max = valid ? max : 0;
    }
    sync2_mark_initialised(a);
    return valid ? 0 : code(CELL_SYNC2_ERROR_FAIL);
}

namespace {

// Acquire and try-acquire: all units at once or none, so a caller that gives up leaves the count
// as it found it.
uint64_t sync2_semaphore_take(uint64_t sem, uint64_t count, bool wait, uint64_t timeout) {
    uint32_t rc = 0;
    Sync2Entry *e = sync2_object(sem, &rc);
    if (e == nullptr) return code(rc);
    std::unique_lock<std::mutex> lk(e->lock);
    if (!sync2_is(*e, SYNC2_KIND_SEMAPHORE)) return code(CELL_SYNC2_ERROR_NOT_INIT);
    int32_t n = static_cast<int32_t>(count);
    if (n <= 0) return 0;
    if (!e->sem_valid) return code(CELL_SYNC2_ERROR_FAIL);
    // Taken all at once, more units than the maximum could never be had: waiting would never end.
    if (n > e->sem_max) return code(CELL_SYNC2_ERROR_INVAL);
    if (e->sem_count < n) {
        if (!wait) return code(CELL_SYNC2_ERROR_BUSY);
        bool got = sync2_wait(e->cv_a, lk, sync2_deadline(timeout), [&] {
            return !sync2_is(*e, SYNC2_KIND_SEMAPHORE) || !e->sem_valid || e->sem_count >= n;
        });
        if (!sync2_is(*e, SYNC2_KIND_SEMAPHORE)) return code(CELL_SYNC2_ERROR_NOT_INIT);
        if (!e->sem_valid) return code(CELL_SYNC2_ERROR_FAIL);
        if (!got) return code(CELL_SYNC2_ERROR_TIMEDOUT);
    }
    e->sem_count -= n;
    return 0;
}

}  // namespace

uint64_t cellSync2SemaphoreAcquire_hle(uint64_t sem, uint64_t count, uint64_t timeout, uint64_t,
                                       uint64_t, uint64_t, uint64_t, uint64_t) {
    return sync2_semaphore_take(sem, count, true, timeout);
}

uint64_t cellSync2SemaphoreTryAcquire_hle(uint64_t sem, uint64_t count, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t, uint64_t) {
    return sync2_semaphore_take(sem, count, false, 0);
}

uint64_t cellSync2SemaphoreRelease_hle(uint64_t sem, uint64_t count, uint64_t, uint64_t, uint64_t,
                                       uint64_t, uint64_t, uint64_t) {
    uint32_t rc = 0;
    Sync2Entry *e = sync2_object(sem, &rc);
    if (e == nullptr) return code(rc);
    std::lock_guard<std::mutex> g(e->lock);
    if (!sync2_is(*e, SYNC2_KIND_SEMAPHORE)) return code(CELL_SYNC2_ERROR_NOT_INIT);
    int32_t n = static_cast<int32_t>(count);
    if (n <= 0 || !e->sem_valid) return 0;
    // Units beyond the maximum are dropped, as the host semaphore refuses them.
    int64_t v = std::min<int64_t>(static_cast<int64_t>(e->sem_count) + n, e->sem_max);
    e->sem_count = static_cast<int32_t>(v);
    // Waiters may want different numbers of units: let each look.
    e->cv_a.notify_all();
    return 0;
}

uint64_t cellSync2SemaphoreGetValue_hle(uint64_t sem, uint64_t out, uint64_t, uint64_t, uint64_t,
                                        uint64_t, uint64_t, uint64_t) {
    uint32_t o = hle_lo32(out);
    if (!sync2_addr_ok(o, 4)) return code(CELL_SYNC2_ERROR_NULL);
    uint32_t rc = 0;
    Sync2Entry *e = sync2_object(sem, &rc);
    if (e == nullptr) return code(rc);
    int32_t v;
    {
        std::lock_guard<std::mutex> g(e->lock);
        if (!sync2_is(*e, SYNC2_KIND_SEMAPHORE)) return code(CELL_SYNC2_ERROR_NOT_INIT);
        v = e->sem_count;
    }
    guest_store32(o, static_cast<uint32_t>(v));
    return 0;
}

// ---- Queue -------------------------------------------------------------------------------------------

uint64_t cellSync2QueueAttributeInitialize_hle(uint64_t attr, uint64_t, uint64_t, uint64_t, uint64_t,
                                               uint64_t, uint64_t, uint64_t) {
    uint32_t a = hle_lo32(attr);
    if (!sync2_addr_ok(a, SYNC2_QUEUE_ATTR_BYTES)) return code(CELL_SYNC2_ERROR_NULL);
    for (uint32_t off = 0; off < SYNC2_QUEUE_ATTR_BYTES; off += 4) guest_store32(a + off, 0);
    sync2_store_host32(a + 16, SYNC2_QUEUE_ATTR_DEFAULT);
    return 0;
}

uint64_t cellSync2QueueInit_hle(uint64_t queue, uint64_t buffer, uint64_t size, uint64_t depth,
                                uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t a = hle_lo32(queue), buf = hle_lo32(buffer);
    if (!sync2_addr_ok(a, 4) || buf == 0) return code(CELL_SYNC2_ERROR_NULL);
    if (size == 0 || depth == 0 || size > 0xFFFFFFFFull || depth > 0xFFFFFFFFull)
        return code(CELL_SYNC2_ERROR_INVAL);
    // Both factors are below 2^32, so the product cannot wrap; the whole ring must be guest memory.
    uint64_t bytes = size * depth;
    if (!vm_range_ok(buf, bytes)) return code(CELL_SYNC2_ERROR_INVAL);
    uint32_t i = sync2_claim(a);
    if (i == SYNC2_NO_ENTRY) return code(CELL_SYNC2_ERROR_FAIL);
    Sync2Entry &e = s_sync2.entries[i];
    {
        std::lock_guard<std::mutex> g(e.lock);
        sync2_reset(e, SYNC2_KIND_QUEUE);
        e.q_depth = static_cast<uint32_t>(depth);
        e.q_size = static_cast<uint32_t>(size);
        e.q_buffer = buf;
        std::memset(vm_base + buf, 0, bytes);
    }
    sync2_mark_initialised(a);
    return 0;
}

namespace {

// Push and pop, waiting (wait set, timeout 0 without limit) or trying. A try finds the queue
// "busy" when another call holds it at that moment.
uint64_t sync2_queue_op(uint64_t queue, uint64_t data, bool push, bool wait, uint64_t timeout) {
    uint32_t p = hle_lo32(data);
    if (p == 0) return code(CELL_SYNC2_ERROR_NULL);
    uint32_t rc = 0;
    Sync2Entry *e = sync2_object(queue, &rc);
    if (e == nullptr) return code(rc);
    std::unique_lock<std::mutex> lk(e->lock, std::defer_lock);
    if (wait) {
        lk.lock();
    } else if (!lk.try_lock()) {
        return code(CELL_SYNC2_ERROR_BUSY);
    }
    if (!sync2_is(*e, SYNC2_KIND_QUEUE)) return code(CELL_SYNC2_ERROR_NOT_INIT);
    if (!vm_range_ok(p, e->q_size)) return code(CELL_SYNC2_ERROR_NULL);
    auto ready = [&] {
        return !sync2_is(*e, SYNC2_KIND_QUEUE) || (push ? e->q_count < e->q_depth : e->q_count > 0);
    };
    if (!ready()) {
        if (!wait) return code(push ? CELL_SYNC2_ERROR_FULL : CELL_SYNC2_ERROR_EMPTY);
        bool got = sync2_wait(push ? e->cv_a : e->cv_b, lk, sync2_deadline(timeout), ready);
        if (!sync2_is(*e, SYNC2_KIND_QUEUE)) return code(CELL_SYNC2_ERROR_NOT_INIT);
        if (!got) return code(CELL_SYNC2_ERROR_TIMEDOUT);
        // A re-init while asleep may have changed the element size.
        if (!vm_range_ok(p, e->q_size)) return code(CELL_SYNC2_ERROR_NULL);
    }
    uint32_t &index = push ? e->q_write : e->q_read;
    uint32_t slot = e->q_buffer + static_cast<uint32_t>(static_cast<uint64_t>(index) * e->q_size);
    if (push) {
        std::memmove(vm_base + slot, vm_base + p, e->q_size);
        e->q_count++;
        e->cv_b.notify_one();
    } else {
        std::memmove(vm_base + p, vm_base + slot, e->q_size);
        e->q_count--;
        e->cv_a.notify_one();
    }
    index = index + 1 == e->q_depth ? 0 : index + 1;
    return 0;
}

}  // namespace

uint64_t cellSync2QueuePush_hle(uint64_t queue, uint64_t elem, uint64_t timeout, uint64_t, uint64_t,
                                uint64_t, uint64_t, uint64_t) {
    return sync2_queue_op(queue, elem, true, true, timeout);
}

uint64_t cellSync2QueueTryPush_hle(uint64_t queue, uint64_t elem, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t, uint64_t) {
    return sync2_queue_op(queue, elem, true, false, 0);
}

uint64_t cellSync2QueuePop_hle(uint64_t queue, uint64_t dest, uint64_t timeout, uint64_t, uint64_t,
                               uint64_t, uint64_t, uint64_t) {
    return sync2_queue_op(queue, dest, false, true, timeout);
}

uint64_t cellSync2QueueTryPop_hle(uint64_t queue, uint64_t dest, uint64_t, uint64_t, uint64_t,
                                  uint64_t, uint64_t, uint64_t) {
    return sync2_queue_op(queue, dest, false, false, 0);
}

uint64_t cellSync2QueueSize_hle(uint64_t queue, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t, uint64_t) {
    uint32_t o = hle_lo32(out);
    if (!sync2_addr_ok(o, 4)) return code(CELL_SYNC2_ERROR_NULL);
    uint32_t rc = 0;
    Sync2Entry *e = sync2_object(queue, &rc);
    if (e == nullptr) return code(rc);
    uint32_t n;
    {
        std::lock_guard<std::mutex> g(e->lock);
        if (!sync2_is(*e, SYNC2_KIND_QUEUE)) return code(CELL_SYNC2_ERROR_NOT_INIT);
        n = e->q_count;
    }
    guest_store32(o, n);
    return 0;
}
