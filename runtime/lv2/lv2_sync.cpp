#include "runtime/lv2/lv2_sync.h"

#include "platform/platform_process.h"
#include "platform/platform_thread.h"
#include "runtime/diag/diag.h"
#include "runtime/env_switch.h"
#include "runtime/lv2/lv2.h"
#include "runtime/lv2/lv2_deadline.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// ---- records ----------------------------------------------------------------------------------

// The host lock of a mutex: re-entrant for the host thread that holds it, as a critical section is,
// and taken without contention by one compare-and-swap and given back by one exchange, with no other
// shared write. state: 0 free, 1 held, 2 held and a thread may sleep on it (it is then woken at the
// release). holder: the host thread that holds it (its lock identity, below), compared only with the
// caller's own, so a relaxed read is exact: only the holder ever stores its own identity there, and
// it clears it before the release (the one other store is a takeover by the thread that was given an
// ended holder's guest id, host_adopt, when the holder can store nothing more). depth: levels held, touched only by the holder (ownership passes
// by the release and acquire on state).
struct Lv2HostLock {
    std::atomic<uint32_t> state;
    std::atomic<uint64_t> holder;
    uint32_t depth;
};

// Host objects of every slot are constructed with the process and never destroyed, so a thread that
// still blocks on a slot whose object was destroyed (or re-created) touches valid host memory; the
// per-slot generation, bumped by every destroy, tells it that its object is gone.
struct Lv2Mutex {
    std::atomic<uint32_t> used;
    char name[8];
    uint32_t protocol;
    std::atomic<uint32_t> recursive;
    // Written only by the holder of `host`; read by others only to compare with their own id.
    std::atomic<uint64_t> owner;
    std::atomic<int32_t> count;
    std::atomic<uint32_t> generation;
    Lv2HostLock host;
};

struct Lv2CondWaiter {
    Lv2CondWaiter *next;
    uint64_t signalled;
};

struct Lv2Cond {
    std::atomic<uint32_t> used;
    uint32_t mutex_id;
    char name[8];
    uint32_t ready;
    Lv2CondWaiter *waiters;  // guarded by cs; nodes live on the waiting threads' stacks
    std::condition_variable cv;
    std::mutex cs;
};

// The host semaphore that wakes sleepers is the condition variable under the slot lock: a post
// and a sleeper's announcement are ordered by that lock, so no wake-up is lost.
struct Lv2Semaphore {
    std::atomic<uint32_t> used;
    char name[8];
    uint32_t protocol;
    int32_t value;
    int32_t maximum;
    int32_t waiting;
    uint32_t generation;  // guarded by cs
    std::condition_variable wake;
    std::mutex cs;
};

// Built from a lock, a condition variable and counters: any thread may release it, and the
// writer's own read request can be refused instead of waiting on itself. Fair both ways, and safe
// for nested reads:
// - a writer that waits holds back read requests that come after it, so readers that never pause
//   cannot keep it out;
// - a write release lets in every reader that was waiting then (their batch, `read_batch`), and no
//   writer goes in until those have (`admitted`), so writers that hand the lock to each other cannot
//   keep readers out: a waiting reader waits for at most one write hold;
// - a thread that already holds a read hold gets another at once (`holds`), since a waiting writer
//   waits for its first hold, and making the second wait would wait for ever.
constexpr uint32_t LV2_RWLOCK_READ_HOLDERS = 96;  // more than the guest's threads that can exist at once

struct Lv2RwReadHold {
    uint64_t tid;
    uint32_t count;  // 0: a free entry
};

struct Lv2RwLock {
    std::atomic<uint32_t> used;
    uint32_t protocol;
    char name[8];
    std::mutex cs;
    std::condition_variable cv;
    std::atomic<int32_t> readers;
    std::atomic<uint32_t> writer_held;
    std::atomic<uint64_t> writer;
    uint32_t writers_waiting;  // guarded by cs
    uint32_t read_batch;       // guarded by cs: waiting readers belong to it; a write release ends it
    uint32_t batch_waiting;    // guarded by cs: readers waiting in read_batch
    uint32_t admitted;         // guarded by cs: readers a write release let in that are not in yet
    uint32_t generation;       // guarded by cs
    Lv2RwReadHold holds[LV2_RWLOCK_READ_HOLDERS];  // guarded by cs: who holds read holds, by guest id
};

struct Lv2SyncTables {
    Lv2Mutex mutex[LV2_MUTEX_SLOTS];
    std::mutex mutex_table_lock;
    Lv2Cond cond[LV2_COND_SLOTS];
    std::mutex cond_table_lock;
    Lv2Semaphore sem[LV2_SEMAPHORE_SLOTS];
    std::mutex sem_table_lock;
    Lv2RwLock rwlock[LV2_RWLOCK_SLOTS];
};

Lv2SyncTables g_sync;

// ---- helpers ----------------------------------------------------------------------------------

uint32_t arg32(const PpuContext *ctx, int r) {
    return static_cast<uint32_t>(ctx->gpr[r]);
}

// The id address may be 0 (not written); otherwise it must hold a u32.
bool id_address_ok(uint32_t a) {
    return a == 0 || vm_range_ok(a, 4);
}

void write_id(uint32_t a, uint32_t id) {
    if (a != 0) vm_poke32(a, id);
}

void read_name(uint32_t a, char out[8]) {
    std::memcpy(out, vm_base + a, 8);
}

bool runner_verbose() {
    static std::atomic<int> cache{-1};
    int v = cache.load(std::memory_order_relaxed);
    if (v < 0) {
        const char *s = std::getenv("PS3_VERBOSE");
        if (s != nullptr) {
            v = (s[0] != '\0' && s[0] != '0') ? 1 : 0;
        } else {
            unsigned long types[3] = {0, 0, 0};
            platform_std_stream_types(types);
            v = types[2] != 2 ? 1 : 0;
        }
        cache.store(v, std::memory_order_relaxed);
    }
    return v != 0;
}

// True for the first `cap` calls of a site.
bool under_cap(std::atomic<uint32_t> *counter, uint32_t cap) {
    return counter->fetch_add(1, std::memory_order_relaxed) < cap;
}

uint64_t now_ms() {
    return platform_monotonic_ns() / 1000000;
}

Lv2Mutex *mutex_slot(uint32_t id) {
    return (id >= 1 && id <= LV2_MUTEX_SLOTS) ? &g_sync.mutex[id - 1] : nullptr;
}

Lv2Semaphore *sem_slot(uint32_t id) {
    return (id >= 1 && id <= LV2_SEMAPHORE_SLOTS) ? &g_sync.sem[id - 1] : nullptr;
}

Lv2RwLock *rwlock_slot(uint32_t id) {
    return (id >= 1 && id <= LV2_RWLOCK_SLOTS) ? &g_sync.rwlock[id - 1] : nullptr;
}

// A host thread's lock identity: taken from a process-wide count on first use and never given to
// another thread, so a thread that ends holding a lock never makes a later thread its holder (a
// thread-local address or a thread id could be handed to a new thread).
std::atomic<uint64_t> g_host_lock_ids{0};
__thread uint64_t t_host_lock_id;

inline uint64_t host_self() {
    uint64_t id = t_host_lock_id;
    if (id == 0) [[unlikely]]
        id = t_host_lock_id = g_host_lock_ids.fetch_add(1, std::memory_order_relaxed) + 1;
    return id;
}

bool host_try_lock(Lv2HostLock *l) {
    const uint64_t self = host_self();
    if (l->holder.load(std::memory_order_relaxed) == self) {
        l->depth++;
        return true;
    }
    uint32_t expected = 0;
    if (!l->state.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return false;
    l->holder.store(self, std::memory_order_relaxed);
    l->depth = 1;
    return true;
}

// Held by another thread: mark the lock as slept on, and sleep until a release finds it free.
[[gnu::noinline]] void host_lock_wait(Lv2HostLock *l) {
    while (l->state.exchange(2, std::memory_order_acquire) != 0) l->state.wait(2, std::memory_order_relaxed);
    l->holder.store(host_self(), std::memory_order_relaxed);
    l->depth = 1;
}

void host_lock(Lv2HostLock *l) {
    if (!host_try_lock(l)) [[unlikely]]
        host_lock_wait(l);
}

[[gnu::noinline]] void host_lock_wake(Lv2HostLock *l) {
    l->state.notify_one();
}

// The guest's owner check has passed for a caller that is not the lock's host holder: the thread
// that took it has ended holding it, and its thread id was given to the caller. The guest sees one
// owner, so the caller takes the hold over with its levels (the ended thread touches it no more: its
// last writes came before its end, and the new thread was made after).
void host_adopt(Lv2HostLock *l) {
    const uint64_t self = host_self();
    if (l->holder.load(std::memory_order_relaxed) != self) l->holder.store(self, std::memory_order_relaxed);
}

// Only the holder gives a level back; any other caller changes nothing.
inline void host_unlock(Lv2HostLock *l) {
    if (l->holder.load(std::memory_order_relaxed) != host_self()) return;
    if (--l->depth != 0) return;
    l->holder.store(0, std::memory_order_relaxed);
    if (l->state.exchange(0, std::memory_order_release) == 2) [[unlikely]]
        host_lock_wake(l);
}

// After taking a mutex's host lock: whether it is still the object the caller looked up.
bool mutex_still(Lv2Mutex *m, uint32_t gen) {
    return m->used.load(std::memory_order_acquire) != 0 &&
           m->generation.load(std::memory_order_acquire) == gen;
}

}  // namespace

// ---- mutexes ----------------------------------------------------------------------------------

uint64_t sys_mutex_create(PpuContext *ctx) {
    uint32_t id_at = arg32(ctx, 3);
    uint32_t attr = arg32(ctx, 4);
    if (!id_address_ok(id_at) || (attr != 0 && !vm_range_ok(attr, 32))) {
        return lv2_result(CELL_EFAULT);
    }
    std::lock_guard<std::mutex> table(g_sync.mutex_table_lock);
    for (uint32_t i = 0; i < LV2_MUTEX_SLOTS; ++i) {
        Lv2Mutex *m = &g_sync.mutex[i];
        if (m->used.load(std::memory_order_relaxed) != 0) continue;
        std::memset(m->name, 0, sizeof m->name);
        m->protocol = 0;
        m->recursive.store(0, std::memory_order_relaxed);
        if (attr != 0) {
            m->protocol = vm_peek32(attr);
            m->recursive.store(vm_peek32(attr + 4) == 0x10 ? 1 : 0, std::memory_order_relaxed);
            read_name(attr + 24, m->name);
        }
        m->owner.store(0, std::memory_order_relaxed);
        m->count.store(0, std::memory_order_relaxed);
        m->used.store(1, std::memory_order_release);
        write_id(id_at, i + 1);
        return 0;
    }
    return lv2_result(CELL_EAGAIN);
}

uint64_t sys_mutex_destroy(PpuContext *ctx) {
    Lv2Mutex *m = mutex_slot(arg32(ctx, 3));
    if (m == nullptr) return lv2_result(CELL_ESRCH);
    std::lock_guard<std::mutex> table(g_sync.mutex_table_lock);
    if (m->used.load(std::memory_order_acquire) == 0) return lv2_result(CELL_ESRCH);
    // Holding the host lock proves nobody else holds it; the counters catch the caller's own hold
    // (the host lock is re-entrant).
    if (!host_try_lock(&m->host)) return lv2_result(CELL_EBUSY);
    if (m->owner.load(std::memory_order_relaxed) != 0 || m->count.load(std::memory_order_relaxed) > 0) {
        host_unlock(&m->host);
        return lv2_result(CELL_EBUSY);
    }
    m->used.store(0, std::memory_order_release);
    m->generation.fetch_add(1, std::memory_order_acq_rel);
    host_unlock(&m->host);
    return 0;
}

// A lock with a timeout tries the host lock until the deadline: sleeping 1 ms between tries for
// timeouts of a millisecond or more, yielding for shorter ones. False when the time ran out.
[[gnu::noinline]] static bool mutex_lock_timed(Lv2Mutex *m, uint64_t timeout) {
    Lv2Deadline d = lv2_deadline_from_us(timeout);
    while (!host_try_lock(&m->host)) {
        if (lv2_deadline_passed(d)) return false;
        if (timeout >= 1000) {
            platform_sleep_ms(1);
        } else {
            platform_thread_yield();
        }
    }
    return true;
}

// The host lock is held: record the owner, unless the slot was destroyed (or re-created) while the
// caller waited, in which case the lock goes back and the caller answers ESRCH.
static uint64_t mutex_take(Lv2Mutex *m, uint32_t gen, uint64_t tid) {
    if (!mutex_still(m, gen)) [[unlikely]] {
        host_unlock(&m->host);
        return lv2_result(CELL_ESRCH);
    }
    m->owner.store(tid, std::memory_order_relaxed);
    m->count.store(m->count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return 0;
}

uint64_t sys_mutex_lock(PpuContext *ctx) {
    Lv2Mutex *m = mutex_slot(arg32(ctx, 3));
    uint64_t timeout = ctx->gpr[4];
    if (m == nullptr) return lv2_result(CELL_ESRCH);
    uint32_t gen = m->generation.load(std::memory_order_acquire);
    if (m->used.load(std::memory_order_acquire) == 0) return lv2_result(CELL_ESRCH);
    uint64_t tid = ctx->tid;
    if (m->owner.load(std::memory_order_relaxed) == tid && m->count.load(std::memory_order_relaxed) > 0) {
        if (m->recursive.load(std::memory_order_relaxed) == 0) return lv2_result(CELL_EDEADLK);
        host_adopt(&m->host);
    }
    if (timeout == 0) {
        host_lock(&m->host);
    } else if (!mutex_lock_timed(m, timeout)) {
        return lv2_result(CELL_ETIMEDOUT);
    }
    return mutex_take(m, gen, tid);
}

uint64_t sys_mutex_trylock(PpuContext *ctx) {
    Lv2Mutex *m = mutex_slot(arg32(ctx, 3));
    if (m == nullptr) return lv2_result(CELL_ESRCH);
    uint32_t gen = m->generation.load(std::memory_order_acquire);
    if (m->used.load(std::memory_order_acquire) == 0) return lv2_result(CELL_ESRCH);
    uint64_t tid = ctx->tid;
    bool mine = m->owner.load(std::memory_order_relaxed) == tid && m->count.load(std::memory_order_relaxed) > 0;
    if (mine && m->recursive.load(std::memory_order_relaxed) == 0) return lv2_result(CELL_EDEADLK);
    if (mine) {
        host_adopt(&m->host);
        host_lock(&m->host);  // re-entrant: the caller holds it already
    } else if (!host_try_lock(&m->host)) {
        return lv2_result(CELL_EBUSY);
    }
    return mutex_take(m, gen, tid);
}

uint64_t sys_mutex_unlock(PpuContext *ctx) {
    Lv2Mutex *m = mutex_slot(arg32(ctx, 3));
    if (m == nullptr || m->used.load(std::memory_order_acquire) == 0) return lv2_result(CELL_ESRCH);
    if (m->owner.load(std::memory_order_relaxed) != ctx->tid || m->count.load(std::memory_order_relaxed) <= 0) {
        return lv2_result(CELL_EPERM);
    }
    // Owner and count are written only by the holder of the host lock: the owner, which the caller is.
    host_adopt(&m->host);
    int32_t count = m->count.load(std::memory_order_relaxed);
    m->count.store(count - 1, std::memory_order_relaxed);
    if (count == 1) m->owner.store(0, std::memory_order_relaxed);
    host_unlock(&m->host);
    return 0;
}

void lv2_mutex_register(Lv2SyscallHandler *table) {
    for (Lv2Mutex &m : g_sync.mutex) {
        m.used.store(0, std::memory_order_relaxed);
        std::memset(m.name, 0, sizeof m.name);
        m.protocol = 0;
        m.recursive.store(0, std::memory_order_relaxed);
        m.owner.store(0, std::memory_order_relaxed);
        m.count.store(0, std::memory_order_relaxed);
        // No guest thread runs yet, so no hold is real: a lock left taken by an earlier run of the
        // tables in this process (a thread that ended holding it) starts free.
        m.host.holder.store(0, std::memory_order_relaxed);
        m.host.depth = 0;
        m.host.state.store(0, std::memory_order_release);
    }
    table[100] = sys_mutex_create;
    table[101] = sys_mutex_destroy;
    table[102] = sys_mutex_lock;
    table[103] = sys_mutex_trylock;
    table[104] = sys_mutex_unlock;
}

// ---- condition variables ----------------------------------------------------------------------

namespace {

bool sync_log_on() {
    static std::atomic<int> a{-1};
    static std::atomic<int> b{-1};
    return env_switch_present(&a, "PS3_SYNCLOG") || env_switch_present(&b, "TQMX_SYNCLOG");
}

uint64_t cond_spurious_ms() {
    static std::atomic<uint64_t> cache{UINT64_MAX};
    uint64_t v = cache.load(std::memory_order_relaxed);
    if (v == UINT64_MAX) {
        v = env_number("PS3_COND_SPURIOUS_MS", 0);
        if (v == UINT64_MAX) v = UINT64_MAX - 1;
        cache.store(v, std::memory_order_relaxed);
    }
    return v;
}

uint32_t cond_peek_address() {
    static std::atomic<int64_t> cache{-1};
    int64_t v = cache.load(std::memory_order_relaxed);
    if (v < 0) {
        v = static_cast<int64_t>(env_number("PS3_COND_PEEK", 0, 16) & 0xFFFFFFFFu);
        cache.store(v, std::memory_order_relaxed);
    }
    return static_cast<uint32_t>(v);
}

// Entered with the table lock free; returns the live slot with its critical section held.
Lv2Cond *cond_enter(uint32_t id, std::unique_lock<std::mutex> *cs) {
    if (id < 1 || id > LV2_COND_SLOTS) return nullptr;
    Lv2Cond *c = &g_sync.cond[id - 1];
    std::lock_guard<std::mutex> table(g_sync.cond_table_lock);
    if (c->used.load(std::memory_order_relaxed) == 0) return nullptr;
    *cs = std::unique_lock<std::mutex>(c->cs);
    return c;
}

}  // namespace

uint64_t sys_cond_create(PpuContext *ctx) {
    uint32_t id_at = arg32(ctx, 3);
    uint32_t mutex_id = arg32(ctx, 4);
    uint32_t attr = arg32(ctx, 5);
    if (!id_address_ok(id_at) || (attr != 0 && !vm_range_ok(attr, 16))) return lv2_result(CELL_EFAULT);
    Lv2Mutex *m = mutex_slot(mutex_id);
    if (m == nullptr || m->used.load(std::memory_order_acquire) == 0) return lv2_result(CELL_ESRCH);
    std::lock_guard<std::mutex> table(g_sync.cond_table_lock);
    for (uint32_t i = 0; i < LV2_COND_SLOTS; ++i) {
        Lv2Cond *c = &g_sync.cond[i];
        if (c->used.load(std::memory_order_relaxed) != 0) continue;
        {
            std::lock_guard<std::mutex> cs(c->cs);
            c->mutex_id = mutex_id;
            std::memset(c->name, 0, sizeof c->name);
            if (attr != 0) read_name(attr + 8, c->name);
            c->ready = 1;
            c->waiters = nullptr;
            c->used.store(1, std::memory_order_release);
        }
        write_id(id_at, i + 1);
        if (sync_log_on()) {
            char name[9] = {};
            std::memcpy(name, c->name, 8);
            std::fprintf(stderr, "[SYNC] cond_create id=%u name='%s' mutex=%u id_at=0x%08X lr=0x%08X\n", i + 1,
                         name, mutex_id, id_at, static_cast<uint32_t>(ctx->lr));
        }
        return 0;
    }
    return lv2_result(CELL_EAGAIN);
}

uint64_t sys_cond_destroy(PpuContext *ctx) {
    uint32_t id = arg32(ctx, 3);
    if (id < 1 || id > LV2_COND_SLOTS) return lv2_result(CELL_ESRCH);
    Lv2Cond *c = &g_sync.cond[id - 1];
    std::lock_guard<std::mutex> table(g_sync.cond_table_lock);
    if (c->used.load(std::memory_order_relaxed) == 0) return lv2_result(CELL_ESRCH);
    std::lock_guard<std::mutex> slot(c->cs);
    if (c->waiters != nullptr) return lv2_result(CELL_EBUSY);
    c->used.store(0, std::memory_order_release);
    return 0;
}

uint64_t sys_cond_wait(PpuContext *ctx) {
    uint32_t id = arg32(ctx, 3);
    uint64_t timeout = ctx->gpr[4];
    uint64_t spurious = cond_spurious_ms();
    if (timeout == 0 && spurious >= 1) timeout = spurious >= UINT64_MAX / 1000 ? UINT64_MAX : spurious * 1000;

    uint32_t peek = cond_peek_address();
    if (peek != 0 && vm_range_ok(peek, 4)) {
        uint32_t w = vm_peek32(peek);
        std::fprintf(stderr, "[PEEK] [0x%08X]=%u (0x%08X) at cond_wait(cond=%u)\n", peek, w, w, id);
    }

    std::unique_lock<std::mutex> cs;
    Lv2Cond *c = cond_enter(id, &cs);
    if (c == nullptr) return lv2_result(CELL_ESRCH);
    Lv2Mutex *m = mutex_slot(c->mutex_id);
    if (m == nullptr || m->used.load(std::memory_order_acquire) == 0) return lv2_result(CELL_ESRCH);
    uint64_t tid = ctx->tid;
    if (m->owner.load(std::memory_order_relaxed) != tid || m->count.load(std::memory_order_relaxed) <= 0) {
        return lv2_result(CELL_EPERM);
    }

    Lv2CondWaiter node{nullptr, 0};
    Lv2CondWaiter **tail = &c->waiters;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = &node;

    // The caller holds the mutex, so it cannot be destroyed before this point; its generation
    // tells whether it still is the same object when the caller takes it back.
    uint32_t mutex_gen = m->generation.load(std::memory_order_acquire);
    int32_t depth = m->count.load(std::memory_order_relaxed);
    m->owner.store(0, std::memory_order_relaxed);
    m->count.store(0, std::memory_order_relaxed);
    host_adopt(&m->host);
    for (int32_t i = 0; i < depth; ++i) host_unlock(&m->host);

    uint32_t result = CELL_OK;
    if (timeout != 0) {
        uint64_t limit = (std::min<uint64_t>(timeout, (1ull << 48) - 1) + 999) / 1000;
        uint64_t start = now_ms();
        while (node.signalled == 0) {
            uint64_t elapsed = now_ms() - start;
            if (elapsed >= limit) {
                result = CELL_ETIMEDOUT;
                break;
            }
            uint64_t left = std::min<uint64_t>(limit - elapsed, 0xFFFFFFFEull);
            c->cv.wait_for(cs, std::chrono::milliseconds(left));
        }
    } else {
        while (node.signalled == 0) c->cv.wait(cs);
    }

    for (Lv2CondWaiter **p = &c->waiters; *p != nullptr; p = &(*p)->next) {
        if (*p == &node) {
            *p = node.next;
            break;
        }
    }
    cs.unlock();

    for (int32_t i = 0; i < depth; ++i) host_lock(&m->host);
    if (!mutex_still(m, mutex_gen)) {
        for (int32_t i = 0; i < depth; ++i) host_unlock(&m->host);
        return lv2_result(CELL_ESRCH);
    }
    m->owner.store(tid, std::memory_order_relaxed);
    m->count.store(depth, std::memory_order_relaxed);
    return lv2_result(result);
}

uint64_t lv2_cond_wake(uint32_t id, int all) {
    std::unique_lock<std::mutex> cs;
    Lv2Cond *c = cond_enter(id, &cs);
    if (c == nullptr) return lv2_result(CELL_ESRCH);
    bool marked = false;
    for (Lv2CondWaiter *n = c->waiters; n != nullptr; n = n->next) {
        if (n->signalled != 0) continue;
        n->signalled = 1;
        marked = true;
        if (!all) break;
    }
    if (marked) c->cv.notify_all();
    return 0;
}

uint64_t sys_cond_signal(PpuContext *ctx) {
    return lv2_cond_wake(arg32(ctx, 3), 0);
}

uint64_t sys_cond_signal_all(PpuContext *ctx) {
    return lv2_cond_wake(arg32(ctx, 3), 1);
}

void lv2_cond_register(Lv2SyscallHandler *table) {
    table[105] = sys_cond_create;
    table[106] = sys_cond_destroy;
    table[107] = sys_cond_wait;
    table[108] = sys_cond_signal;
    table[109] = sys_cond_signal_all;
    table[110] = sys_cond_signal_all;
}

// ---- semaphores -------------------------------------------------------------------------------

namespace {

struct SemDiag {
    std::atomic<int> badid{-1}, waitdbg{-1}, semtid{-1}, semchain{-1}, errdbg{-1}, semtrace{-1}, breadcrumb{-1};
    std::atomic<uint32_t> creates{0}, waitdbg_n{0}, tid_waits{0}, tid_posts{0}, posts{0}, breadcrumb_waits{0};
    std::atomic<uint32_t> chain_waits{0}, chain_posts{0}, errs{0}, refused{0}, free_trywaits{0};
    std::mutex badid_lock;
    uint32_t badid_count = 0;
    uint32_t badid_id[32] = {};
    uint32_t badid_lr[32] = {};
};

SemDiag g_sem_diag;

void sem_wait_failed(uint32_t id, uint32_t code) {
    if (env_switch_present(&g_sem_diag.errdbg, "SEM_ERRDBG") && under_cap(&g_sem_diag.errs, 12)) {
        std::fprintf(stderr, "[sem] wait(sem=%u) -> %lld%c", id,
                     static_cast<long long>(static_cast<int64_t>(lv2_result(code))), '\n');
    }
}

}  // namespace

void lv2_semaphore_report_bad_id(PpuContext *ctx, const char *op, uint32_t id) {
    if (!env_switch_present(&g_sem_diag.badid, "SEM_BADID")) return;
    uint32_t lr = static_cast<uint32_t>(ctx->lr);
    std::lock_guard<std::mutex> lock(g_sem_diag.badid_lock);
    for (uint32_t i = 0; i < g_sem_diag.badid_count; ++i) {
        if (g_sem_diag.badid_id[i] == id && g_sem_diag.badid_lr[i] == lr) return;
    }
    if (g_sem_diag.badid_count < 32) {
        g_sem_diag.badid_id[g_sem_diag.badid_count] = id;
        g_sem_diag.badid_lr[g_sem_diag.badid_count] = lr;
        ++g_sem_diag.badid_count;
    }
    std::fprintf(stderr, "[sem-badid] %s id=%u lr=0x%08X tid=%u regs:", op, id, lr,
                 static_cast<uint32_t>(ctx->tid));
    for (int r = 3; r <= 31; ++r) {
        uint32_t v = static_cast<uint32_t>(ctx->gpr[r]);
        if (v >= 0x10000u && v <= 0x2000FFFFu) std::fprintf(stderr, " r%d=0x%08X", r, v);
    }
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

uint64_t sys_semaphore_create(PpuContext *ctx) {
    uint32_t id_at = arg32(ctx, 3);
    uint32_t attr = arg32(ctx, 4);
    int32_t initial = static_cast<int32_t>(arg32(ctx, 5));
    int32_t maximum = static_cast<int32_t>(arg32(ctx, 6));
    if (maximum <= 0 || initial < 0 || initial > maximum) return lv2_result(CELL_EINVAL);
    if (!id_address_ok(id_at) || (attr != 0 && !vm_range_ok(attr, 16))) return lv2_result(CELL_EFAULT);
    std::lock_guard<std::mutex> table(g_sync.sem_table_lock);
    for (uint32_t i = 0; i < LV2_SEMAPHORE_SLOTS; ++i) {
        Lv2Semaphore *s = &g_sync.sem[i];
        if (s->used.load(std::memory_order_relaxed) != 0) continue;
        char name[9] = {};
        {
            std::lock_guard<std::mutex> cs(s->cs);
            std::memset(s->name, 0, sizeof s->name);
            s->protocol = 0;
            if (attr != 0) {
                s->protocol = vm_peek32(attr);
                read_name(attr + 8, s->name);
            }
            s->value = initial;
            s->maximum = maximum;
            s->waiting = 0;
            s->used.store(1, std::memory_order_release);
            std::memcpy(name, s->name, 8);
        }
        write_id(id_at, i + 1);
        if (under_cap(&g_sem_diag.creates, 48)) {
            std::fprintf(stderr, "[sem] create id=%u name='%.8s' init=%d max=%d id_out=0x%08X lr=0x%08X\n", i + 1,
                         name, initial, maximum, id_at, static_cast<uint32_t>(ctx->lr));
        }
        return 0;
    }
    return lv2_result(CELL_EAGAIN);
}

uint64_t sys_semaphore_destroy(PpuContext *ctx) {
    Lv2Semaphore *s = sem_slot(arg32(ctx, 3));
    if (s == nullptr) return lv2_result(CELL_ESRCH);
    std::lock_guard<std::mutex> table(g_sync.sem_table_lock);
    {
        std::lock_guard<std::mutex> cs(s->cs);
        if (s->used.load(std::memory_order_relaxed) == 0) return lv2_result(CELL_ESRCH);
        s->used.store(0, std::memory_order_release);
        ++s->generation;
        s->value = 0;
    }
    // Sleepers see the new generation and answer ESRCH.
    s->wake.notify_all();
    return 0;
}

uint64_t sys_semaphore_wait(PpuContext *ctx) {
    uint32_t id = arg32(ctx, 3);
    uint64_t timeout = ctx->gpr[4];
    uint64_t tid = ctx->tid;
    if (env_switch_present(&g_sem_diag.waitdbg, "SEM_WAITDBG") && under_cap(&g_sem_diag.waitdbg_n, 20)) {
        std::fprintf(stderr, "[sem] wait(id=%u) tid=%llu%c", id, static_cast<unsigned long long>(tid), '\n');
    }
    if (env_switch_present(&g_sem_diag.semtid, "SEMTID")) {
        if (under_cap(&g_sem_diag.tid_waits, 60000)) {
            std::fprintf(stderr, "[WAIT tid=%llu] semaphore_wait(sem=%u timeout=%llu cia=0x%08X lr=0x%08X)\n",
                         static_cast<unsigned long long>(tid), id, static_cast<unsigned long long>(timeout),
                         static_cast<uint32_t>(ctx->cia), static_cast<uint32_t>(ctx->lr));
        }
    } else if (runner_verbose()) {
        std::fprintf(stderr, "[WAIT] semaphore_wait(sem=%u timeout=%llu)\n", id,
                     static_cast<unsigned long long>(timeout));
    }
    if (env_switch_present(&g_sem_diag.semchain, "SEMCHAIN") && id == 7 && tid == 0 &&
        under_cap(&g_sem_diag.chain_waits, 2)) {
        ppu_dump_host_chain("sem7-wait-tid0");
    }
    if (env_switch_present(&g_sem_diag.breadcrumb, "PS3_BREADCRUMB") &&
        (g_sem_diag.breadcrumb_waits.fetch_add(1, std::memory_order_relaxed) + 1) % 500 == 0) {
        ppu_dump_breadcrumbs("semwait");
    }

    Lv2Semaphore *s = sem_slot(id);
    if (s == nullptr) {
        lv2_semaphore_report_bad_id(ctx, "wait", id);
        sem_wait_failed(id, CELL_ESRCH);
        return lv2_result(CELL_ESRCH);
    }
    Lv2Deadline d = lv2_deadline_from_us(timeout);
    uint32_t result = CELL_OK;
    {
        std::unique_lock<std::mutex> cs(s->cs);
        if (s->used.load(std::memory_order_relaxed) == 0) {
            result = CELL_ESRCH;
        } else {
            uint32_t gen = s->generation;
            for (;;) {
                if (s->value > 0) {
                    --s->value;
                    break;
                }
                if (lv2_deadline_passed(d)) {
                    result = CELL_ETIMEDOUT;
                    break;
                }
                ++s->waiting;
                if (timeout != 0) {
                    uint64_t ns = std::min<uint64_t>(lv2_deadline_remaining_ns(d), 1000000);
                    s->wake.wait_for(cs, std::chrono::nanoseconds(ns));
                } else {
                    s->wake.wait(cs);
                }
                if (s->generation != gen) {
                    result = CELL_ESRCH;  // destroyed (and perhaps re-created) meanwhile
                    break;
                }
                if (s->waiting > 0) --s->waiting;
            }
        }
    }
    if (result != CELL_OK) sem_wait_failed(id, result);
    return lv2_result(result);
}

uint64_t sys_semaphore_trywait(PpuContext *ctx) {
    uint32_t id = arg32(ctx, 3);
    Lv2Semaphore *s = sem_slot(id);
    if (s == nullptr) {
        lv2_semaphore_report_bad_id(ctx, "trywait", id);
        return lv2_result(CELL_ESRCH);
    }
    std::lock_guard<std::mutex> cs(s->cs);
    if (s->used.load(std::memory_order_relaxed) == 0) {
        if (under_cap(&g_sem_diag.free_trywaits, 6)) {
            std::fprintf(stderr, "[sem] trywait(id=%u) on a free slot value=%d max=%d\n", id, s->value, s->maximum);
        }
        return lv2_result(CELL_ESRCH);
    }
    if (s->value < 1) return lv2_result(CELL_EBUSY);
    --s->value;
    return 0;
}

uint64_t sys_semaphore_post(PpuContext *ctx) {
    uint32_t id = arg32(ctx, 3);
    int32_t count = static_cast<int32_t>(arg32(ctx, 4));
    uint64_t tid = ctx->tid;
    if (env_switch_present(&g_sem_diag.semtid, "SEMTID")) {
        if (under_cap(&g_sem_diag.tid_posts, 60000)) {
            std::fprintf(stderr, "[WAKE tid=%llu] semaphore_post(sem=%u count=%d)\n",
                         static_cast<unsigned long long>(tid), id, count);
        }
    } else if (under_cap(&g_sem_diag.posts, 40)) {
        std::fprintf(stderr, "[WAKE] semaphore_post(sem=%u count=%d)\n", id, count);
    }
    if (env_switch_present(&g_sem_diag.semchain, "SEMCHAIN") && id == 3 && under_cap(&g_sem_diag.chain_posts, 3)) {
        std::fprintf(stderr, "[SEMCHAIN] sem=3 post by tid=%llu\n", static_cast<unsigned long long>(tid));
        ppu_dump_host_chain("sem3-post");
    }

    Lv2Semaphore *s = sem_slot(id);
    if (s == nullptr) {
        lv2_semaphore_report_bad_id(ctx, "post", id);
        return lv2_result(CELL_ESRCH);
    }
    if (count < 1) return lv2_result(CELL_EINVAL);
    int32_t waiting = 0;
    {
        std::lock_guard<std::mutex> cs(s->cs);
        if (s->used.load(std::memory_order_relaxed) == 0) return lv2_result(CELL_ESRCH);
        if (static_cast<int64_t>(s->value) + count > s->maximum) {
            if (env_switch_present(&g_sem_diag.semtrace, "PS3_SEMTRACE") && under_cap(&g_sem_diag.refused, 6)) {
                std::fprintf(stderr, "[SEMTRACE] post OVERFLOW id=%u value=%d+%d > max=%d\n", id, s->value, count,
                             s->maximum);
            }
            return lv2_result(CELL_EBUSY);
        }
        s->value += count;
        waiting = s->waiting;
    }
    for (int32_t i = 0; i < std::min(waiting, count); ++i) s->wake.notify_one();
    return 0;
}

uint64_t sys_semaphore_get_value(PpuContext *ctx) {
    Lv2Semaphore *s = sem_slot(arg32(ctx, 3));
    uint32_t out = arg32(ctx, 4);
    if (s == nullptr) return lv2_result(CELL_ESRCH);
    if (out != 0 && !vm_range_ok(out, 4)) return lv2_result(CELL_EFAULT);
    int32_t value;
    {
        std::lock_guard<std::mutex> cs(s->cs);
        if (s->used.load(std::memory_order_relaxed) == 0) return lv2_result(CELL_ESRCH);
        value = s->value;
    }
    if (out != 0) vm_poke32(out, static_cast<uint32_t>(value));
    return 0;
}

void lv2_semaphore_register(Lv2SyscallHandler *table) {
    for (Lv2Semaphore &s : g_sync.sem) {
        std::lock_guard<std::mutex> cs(s.cs);
        s.used.store(0, std::memory_order_relaxed);
        std::memset(s.name, 0, sizeof s.name);
        s.protocol = 0;
        s.value = 0;
        s.maximum = 0;
        s.waiting = 0;
    }
    table[90] = sys_semaphore_create;
    table[91] = sys_semaphore_destroy;
    table[92] = sys_semaphore_wait;
    table[93] = sys_semaphore_trywait;
    table[94] = sys_semaphore_post;
    table[114] = sys_semaphore_get_value;
}

// ---- read/write locks -------------------------------------------------------------------------

namespace {

// Returns the live lock with its critical section held, or null.
Lv2RwLock *rwlock_enter(uint32_t id, std::unique_lock<std::mutex> *cs) {
    Lv2RwLock *l = rwlock_slot(id);
    if (l == nullptr) return nullptr;
    *cs = std::unique_lock<std::mutex>(l->cs);
    if (l->used.load(std::memory_order_relaxed) == 0) return nullptr;
    return l;
}

bool rwlock_writer_is(const Lv2RwLock *l, uint64_t tid) {
    return l->writer_held.load(std::memory_order_relaxed) != 0 && l->writer.load(std::memory_order_relaxed) == tid;
}

// Whether a new read request must wait (or a try answer EBUSY): a writer holds the lock or waits for it.
bool rwlock_read_blocked(const Lv2RwLock *l) {
    return l->writer_held.load(std::memory_order_relaxed) != 0 || l->writers_waiting != 0;
}

// Whether a write request must wait (or a try or a destroy answer EBUSY): a writer or a reader holds
// the lock, or readers a write release let in have yet to come in.
bool rwlock_write_blocked(const Lv2RwLock *l) {
    return l->writer_held.load(std::memory_order_relaxed) != 0 || l->readers.load(std::memory_order_relaxed) > 0 ||
           l->admitted != 0;
}

Lv2RwReadHold *rwlock_hold_of(Lv2RwLock *l, uint64_t tid) {
    for (Lv2RwReadHold &h : l->holds)
        if (h.count != 0 && h.tid == tid) return &h;
    return nullptr;
}

// A read hold goes in: counted, and remembered under the caller's id (when every entry is taken the
// hold is only counted, and a nested request of that thread waits as a first one does).
void rwlock_read_enter(Lv2RwLock *l, uint64_t tid) {
    l->readers.fetch_add(1, std::memory_order_relaxed);
    Lv2RwReadHold *free_entry = nullptr;
    for (Lv2RwReadHold &h : l->holds) {
        if (h.count != 0 && h.tid == tid) {
            ++h.count;
            return;
        }
        if (h.count == 0 && free_entry == nullptr) free_entry = &h;
    }
    if (free_entry != nullptr) *free_entry = Lv2RwReadHold{tid, 1};
}

void rwlock_reset(Lv2RwLock *l) {
    l->readers.store(0, std::memory_order_relaxed);
    l->writer_held.store(0, std::memory_order_relaxed);
    l->writer.store(0, std::memory_order_relaxed);
    l->writers_waiting = 0;
    l->read_batch = 0;
    l->batch_waiting = 0;
    l->admitted = 0;
    std::memset(l->holds, 0, sizeof l->holds);
}

}  // namespace

uint64_t sys_rwlock_create(PpuContext *ctx) {
    uint32_t id_at = arg32(ctx, 3);
    uint32_t attr = arg32(ctx, 4);
    if (!id_address_ok(id_at) || (attr != 0 && !vm_range_ok(attr, 16))) return lv2_result(CELL_EFAULT);
    // Each slot is claimed under its own lock, so two creates never take the same slot.
    for (uint32_t i = 0; i < LV2_RWLOCK_SLOTS; ++i) {
        Lv2RwLock *l = &g_sync.rwlock[i];
        if (l->used.load(std::memory_order_relaxed) != 0) continue;
        {
            std::lock_guard<std::mutex> cs(l->cs);
            if (l->used.load(std::memory_order_relaxed) != 0) continue;
            std::memset(l->name, 0, sizeof l->name);
            l->protocol = 0;
            if (attr != 0) {
                l->protocol = vm_peek32(attr);
                read_name(attr + 8, l->name);
            }
            rwlock_reset(l);
            l->used.store(1, std::memory_order_release);
        }
        write_id(id_at, i + 1);
        return 0;
    }
    return lv2_result(CELL_EAGAIN);
}

uint64_t sys_rwlock_destroy(PpuContext *ctx) {
    std::unique_lock<std::mutex> cs;
    Lv2RwLock *l = rwlock_enter(arg32(ctx, 3), &cs);
    if (l == nullptr) return lv2_result(CELL_ESRCH);
    if (rwlock_write_blocked(l)) return lv2_result(CELL_EBUSY);  // held
    l->used.store(0, std::memory_order_release);
    ++l->generation;
    cs.unlock();
    l->cv.notify_all();
    return 0;
}

uint64_t sys_rwlock_rlock(PpuContext *ctx) {
    std::unique_lock<std::mutex> cs;
    Lv2RwLock *l = rwlock_enter(arg32(ctx, 3), &cs);
    if (l == nullptr) return lv2_result(CELL_ESRCH);
    if (rwlock_writer_is(l, ctx->tid)) return lv2_result(CELL_EDEADLK);
    if (rwlock_read_blocked(l) && rwlock_hold_of(l, ctx->tid) == nullptr) {
        const uint32_t gen = l->generation;
        const uint32_t batch = l->read_batch;
        ++l->batch_waiting;
        do {
            l->cv.wait(cs);
            // A destroy wakes everyone: the counts belong to the next object in the slot.
            if (l->generation != gen) return lv2_result(CELL_ESRCH);
        } while (l->read_batch == batch);
        --l->admitted;
    }
    rwlock_read_enter(l, ctx->tid);
    return 0;
}

uint64_t sys_rwlock_tryrlock(PpuContext *ctx) {
    std::unique_lock<std::mutex> cs;
    Lv2RwLock *l = rwlock_enter(arg32(ctx, 3), &cs);
    if (l == nullptr) return lv2_result(CELL_ESRCH);
    if (rwlock_read_blocked(l) && rwlock_hold_of(l, ctx->tid) == nullptr) return lv2_result(CELL_EBUSY);
    rwlock_read_enter(l, ctx->tid);
    return 0;
}

uint64_t sys_rwlock_runlock(PpuContext *ctx) {
    std::unique_lock<std::mutex> cs;
    Lv2RwLock *l = rwlock_enter(arg32(ctx, 3), &cs);
    if (l == nullptr) return lv2_result(CELL_ESRCH);
    if (l->readers.load(std::memory_order_relaxed) <= 0) return lv2_result(CELL_EPERM);
    if (Lv2RwReadHold *h = rwlock_hold_of(l, ctx->tid)) --h->count;
    if (l->readers.fetch_sub(1, std::memory_order_relaxed) == 1) {
        // A hold given back by another thread than its taker leaves the taker's entry behind; with no
        // hold left, no entry can be right.
        std::memset(l->holds, 0, sizeof l->holds);
        cs.unlock();
        l->cv.notify_all();
    }
    return 0;
}

uint64_t sys_rwlock_wlock(PpuContext *ctx) {
    std::unique_lock<std::mutex> cs;
    Lv2RwLock *l = rwlock_enter(arg32(ctx, 3), &cs);
    if (l == nullptr) return lv2_result(CELL_ESRCH);
    if (rwlock_writer_is(l, ctx->tid)) return lv2_result(CELL_EDEADLK);
    uint32_t gen = l->generation;
    if (rwlock_write_blocked(l)) {
        ++l->writers_waiting;
        do {
            l->cv.wait(cs);
            // A destroy wakes everyone: the count belongs to the next object in the slot.
            if (l->generation != gen) return lv2_result(CELL_ESRCH);
        } while (rwlock_write_blocked(l));
        --l->writers_waiting;
    }
    l->writer_held.exchange(1, std::memory_order_relaxed);
    l->writer.store(ctx->tid, std::memory_order_relaxed);
    return 0;
}

uint64_t sys_rwlock_trywlock(PpuContext *ctx) {
    std::unique_lock<std::mutex> cs;
    Lv2RwLock *l = rwlock_enter(arg32(ctx, 3), &cs);
    if (l == nullptr) return lv2_result(CELL_ESRCH);
    if (rwlock_writer_is(l, ctx->tid)) return lv2_result(CELL_EDEADLK);
    if (rwlock_write_blocked(l)) return lv2_result(CELL_EBUSY);
    l->writer_held.exchange(1, std::memory_order_relaxed);
    l->writer.store(ctx->tid, std::memory_order_relaxed);
    return 0;
}

uint64_t sys_rwlock_wunlock(PpuContext *ctx) {
    std::unique_lock<std::mutex> cs;
    Lv2RwLock *l = rwlock_enter(arg32(ctx, 3), &cs);
    if (l == nullptr) return lv2_result(CELL_ESRCH);
    if (!rwlock_writer_is(l, ctx->tid)) return lv2_result(CELL_EPERM);
    l->writer.store(0, std::memory_order_relaxed);
    l->writer_held.store(0, std::memory_order_relaxed);
    if (l->batch_waiting != 0) {
        // The readers waiting now go in before the next writer; later ones wait for a later release.
        l->admitted += l->batch_waiting;
        l->batch_waiting = 0;
        ++l->read_batch;
    }
    cs.unlock();
    l->cv.notify_all();
    return 0;
}

void lv2_rwlock_register(Lv2SyscallHandler *table) {
    for (Lv2RwLock &l : g_sync.rwlock) {
        std::lock_guard<std::mutex> cs(l.cs);
        l.used.store(0, std::memory_order_relaxed);
        l.protocol = 0;
        std::memset(l.name, 0, sizeof l.name);
        rwlock_reset(&l);
    }
    table[120] = sys_rwlock_create;
    table[121] = sys_rwlock_destroy;
    table[122] = sys_rwlock_rlock;
    table[123] = sys_rwlock_tryrlock;
    table[124] = sys_rwlock_runlock;
    table[125] = sys_rwlock_wlock;
    table[148] = sys_rwlock_trywlock;
    table[127] = sys_rwlock_wunlock;
}
