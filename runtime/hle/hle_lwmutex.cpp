// Lightweight mutexes and conditions on host binary semaphores, and spinlocks on the guest word.
//
// Exclusion between guest threads comes from one host semaphore per guest mutex address, found in an
// open-addressed table that never removes entries. The semaphore is a mutex, a condition variable
// and a count: any thread may release it (the game unlocks from other threads than the one that
// locked), and releasing a free one changes nothing. The semaphore's mutex also guards the guest
// mutex's owner and recursion words: a re-lock by the owner reads both and writes the recursion,
// and an unlock from another thread reads the recursion and clears both, so each must see the
// other's words whole, never between the read and the write (a lost unlock would leave the owner
// believing it holds a mutex whose semaphore is free).
//
// Game workarounds kept on purpose: sys_lwcond_wait returns after 1 ms without a signal (the game's
// waiters loop on their predicate), so the signal calls have nothing to do; the attribute's
// recursion setting is not consulted; unlock does not compare the owner with the caller.
#include "platform/platform_thread.h"
#include "runtime/hle/hle_overrides_internal.h"
#include "runtime/lv2/lv2_threads.h"
#include "runtime/memory/vm.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

struct LwSemaphore {
    std::mutex lock;  // the count, and the guest mutex's owner and recursion words
    std::condition_variable cond;
    uint32_t count = 1;  // 0 or 1
};

// Caller holds s->lock. Waits for the count; ms 0xFFFFFFFF waits without limit. True when taken.
bool lw_sem_wait_locked(LwSemaphore *s, std::unique_lock<std::mutex> &hold, uint32_t ms) {
    if (ms == 0xFFFFFFFFu) {
        s->cond.wait(hold, [s] { return s->count != 0; });
    } else if (!s->cond.wait_for(hold, std::chrono::milliseconds(ms), [s] { return s->count != 0; })) {
        return false;
    }
    s->count = 0;
    return true;
}

// Caller holds s->lock; the caller notifies s->cond when this answers true.
bool lw_sem_release_locked(LwSemaphore *s) {
    if (s->count != 0) return false;
    s->count = 1;
    return true;
}

// One guest mutex address. The semaphore pointer is written before the key is published (release);
// a prober that acquires the key sees the semaphore. The trace fields are written by the holder and
// read by blocked threads for their reports.
struct LwMutexHostEntry {
    std::atomic<uint32_t> key;  // guest address of the mutex, 0 = empty
    LwSemaphore *sem;
    std::atomic<uint32_t> holder;
    std::atomic<int64_t> acquire_us;
    std::atomic<int64_t> acquire_refs;
    std::atomic<int64_t> acquire_cpu_us;
};

LwMutexHostEntry g_lwm_table[HLE_LWMUTEX_ENTRIES];
std::atomic<int32_t> g_lwm_create_flag{0};  // guards the creation of entries

std::atomic<int64_t> g_lwm_creates{0};
std::atomic<int64_t> g_lwm_destroys{0};
std::atomic<uint32_t> g_lwm_blocks{0};
std::atomic<uint32_t> g_lwm_blocked_gets{0};
std::atomic<uint32_t> g_lwcond_next_id{0x4C000000u};

std::atomic<uint32_t> g_spin_stuck_reports{0};
struct SpinlockHolder {
    std::atomic<uint32_t> addr;  // 0 = free pair
    std::atomic<uint64_t> host_tid;
};
SpinlockHolder g_spin_holders[HLE_SPINLOCK_HOLDERS];

int64_t now_us() {
    return static_cast<int64_t>(platform_monotonic_ns() / 1000u);
}

bool lwm_trace_on() {
    static const bool on = std::getenv("PS3_LWMUTEX_TRACE") != nullptr;
    return on;
}

// Counted reports: for calls 1..24 and every 50,000th, while LWM_COUNT is present.
bool lwm_count_report(int64_t n) {
    return std::getenv("LWM_COUNT") != nullptr && (n <= 24 || n % 50000 == 0);
}

// The entry of mutex L (non-zero), created on first use; null when all entries hold other mutexes.
LwMutexHostEntry *lwm_entry(uint32_t l) {
    uint32_t start = l * 31153u;
    for (uint32_t i = 0; i < HLE_LWMUTEX_ENTRIES; i++) {
        LwMutexHostEntry *e = &g_lwm_table[(start + i) % HLE_LWMUTEX_ENTRIES];
        uint32_t key = e->key.load(std::memory_order_acquire);
        if (key == l) return e;
        if (key != 0) continue;
        int32_t expected = 0;
        while (!g_lwm_create_flag.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                                        std::memory_order_relaxed)) {
            expected = 0;
            platform_cpu_relax();
        }
        key = e->key.load(std::memory_order_acquire);
        if (key == 0) {
            e->sem = new LwSemaphore();  // never freed: entries live until the process ends
            e->key.store(l, std::memory_order_release);
            key = l;
        }
        g_lwm_create_flag.store(0, std::memory_order_release);
        if (key == l) return e;
    }
    return nullptr;
}

// The entry of mutex L (non-zero), or null with r3 set to the full table's answer: without a
// semaphore there is nothing to exclude with, so nothing is granted.
LwMutexHostEntry *lwm_entry_or_refuse(PpuContext *ctx, uint32_t l) {
    LwMutexHostEntry *e = lwm_entry(l);
    if (e == nullptr) ctx->gpr[3] = hle_code(HLE_LWMUTEX_TABLE_FULL);
    return e;
}

// The caller's guest stack words that look like code addresses, as " %08X" items.
void append_code_pointers(char *line, size_t size, size_t *used, uint32_t sp, uint32_t limit_bytes,
                          int max_words) {
    uint32_t last = 0;
    int shown = 0;
    for (uint64_t a = sp; a + 4 <= static_cast<uint64_t>(sp) + limit_bytes && shown < max_words; a += 4) {
        if (!vm_range_ok(static_cast<uint32_t>(a), 4)) break;
        uint32_t w = vm_read32(a);
        if (w < 0x10000u || w >= 0x900000u || w == last) continue;
        int n = std::snprintf(line + *used, size - *used, " %08X", w);
        if (n < 0 || static_cast<size_t>(n) >= size - *used) break;
        *used += static_cast<size_t>(n);
        last = w;
        shown++;
    }
}

int64_t ref_publish_count() {
    auto f = hle_hooks.ref_publish_count.load(std::memory_order_acquire);
    return f != nullptr ? f() : 0;
}

void lwm_report_long_hold(PpuContext *ctx, uint32_t l, LwMutexHostEntry *e, uint32_t holder) {
    int64_t held = now_us() - e->acquire_us.load(std::memory_order_relaxed);
    if (held <= 100000) return;
    int64_t fences = ref_publish_count() - e->acquire_refs.load(std::memory_order_relaxed);
    int64_t cpu_now = ppu_thread_cpu_time_us(holder);
    int64_t cpu_then = e->acquire_cpu_us.load(std::memory_order_relaxed);
    int64_t cpu = (cpu_now >= 0 && cpu_then >= 0) ? cpu_now - cpu_then : -1;
    double share = cpu >= 0 ? static_cast<double>(cpu) * 100.0 / static_cast<double>(held) : -1.0;
    std::fprintf(stderr, "[LWM-CONVOY] tid=%ld RELEASES lwm=0x%08X after holding %lldus (LONG HOLD) fences=%lld cpu=%lldus "
                "(%.0f%% cpu-bound) last-hle-from=0x%08X\n",
                static_cast<long>(holder), l, static_cast<long long>(held), static_cast<long long>(fences),
                static_cast<long long>(cpu), share, ppu_thread_last_caller(holder));
    char line[640];
    uint32_t sp = hle_lo32(ctx->gpr[1]);
    int n = std::snprintf(line, sizeof line, "[LWM-CONVOY]   holder-bt sp=0x%08X codeptrs:", sp);
    size_t used = static_cast<size_t>(n);
    append_code_pointers(line, sizeof line - 1, &used, sp, 0x3000u, 48);
    line[used++] = '\n';
    line[used] = '\0';
    std::fputs(line, stderr);
}

void lwm_note_holder(LwMutexHostEntry *e, uint32_t t) {
    e->holder.store(t, std::memory_order_relaxed);
    e->acquire_us.store(now_us(), std::memory_order_relaxed);
    e->acquire_refs.store(ref_publish_count(), std::memory_order_relaxed);
    e->acquire_cpu_us.store(ppu_thread_cpu_time_us(t), std::memory_order_relaxed);
}

// Caller holds the semaphore's lock: the holder's words, and its trace.
void lwm_take_words(LwMutexHostEntry *e, uint32_t l, uint32_t t) {
    if (lwm_trace_on()) lwm_note_holder(e, t);
    vm_write32(l, t);
    vm_write32(l + 12u, 1);
}

// Round up to whole milliseconds, saturating below the "no limit" value.
uint32_t lwm_timeout_ms(uint64_t timeout) {
    if (timeout == 0) return 0xFFFFFFFFu;
    uint64_t whole = timeout / 1000u + (timeout % 1000u != 0 ? 1u : 0u);
    return whole > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(whole);
}

// Lock and trylock share everything but the blocking step.
void lwm_lock(PpuContext *ctx, bool wait) {
    uint32_t l = hle_lo32(ctx->gpr[3]);
    uint64_t timeout = ctx->gpr[4];
    uint64_t tid = hle_thread_id(ctx);
    uint32_t t = static_cast<uint32_t>(tid);
    if (l == 0) {
        // No mutex to exclude with; the words land in the null page, which drops them.
        vm_write32(l, t);
        vm_write32(l + 12u, 1);
        ctx->gpr[3] = 0;
        return;
    }
    LwMutexHostEntry *e = lwm_entry_or_refuse(ctx, l);
    if (e == nullptr) return;
    LwSemaphore *sem = e->sem;
    std::unique_lock<std::mutex> hold(sem->lock);
    uint32_t owner = vm_read32(l);
    uint32_t recursion = vm_read32(l + 12u);
    if (owner == t && recursion != 0) {
        vm_write32(l + 12u, recursion + 1u);
        ctx->gpr[3] = 0;
        return;
    }
    if (sem->count != 0) {
        sem->count = 0;
        lwm_take_words(e, l, t);
        ctx->gpr[3] = 0;
        return;
    }
    if (!wait) {
        ctx->gpr[3] = hle_code(HLE_LWMUTEX_BUSY);
        return;
    }
    // The reports are printed without the lock; the wait takes it again.
    hold.unlock();
    if (g_lwm_blocks.fetch_add(1, std::memory_order_relaxed) < 40) {
        std::fprintf(stderr, "[LWM-BLOCK] tid=%llu lwm=0x%08X owner=%u recur=%u tmo=%lluus\n",
                    static_cast<unsigned long long>(tid), l, owner, recursion,
                    static_cast<unsigned long long>(timeout));
    }
    bool trace = lwm_trace_on();
    int64_t start = 0;
    if (trace) {
        start = now_us();
        std::fprintf(stderr, "[LWM-CONVOY] tid=%llu BLOCKs lwm=0x%08X -> held-by-tid=%ld for %lldus (guest-owner=%u)\n",
                    static_cast<unsigned long long>(tid), l,
                    static_cast<long>(e->holder.load(std::memory_order_relaxed)),
                    static_cast<long long>(start - e->acquire_us.load(std::memory_order_relaxed)), owner);
    }
    hold.lock();
    if (!lw_sem_wait_locked(sem, hold, lwm_timeout_ms(timeout))) {
        hold.unlock();
        if (trace) {
            std::fprintf(stderr, "[LWM-CONVOY] tid=%llu TIMED-OUT on lwm=0x%08X after %lldus (ETIMEDOUT, retry)\n",
                        static_cast<unsigned long long>(tid), l, static_cast<long long>(now_us() - start));
        }
        ctx->gpr[3] = hle_code(HLE_LWMUTEX_BUSY);
        return;
    }
    lwm_take_words(e, l, t);
    hold.unlock();
    if (trace) {
        std::fprintf(stderr, "[LWM-CONVOY] tid=%llu ACQUIRED lwm=0x%08X after waiting %lldus\n",
                    static_cast<unsigned long long>(tid), l, static_cast<long long>(now_us() - start));
    }
    if (g_lwm_blocked_gets.fetch_add(1, std::memory_order_relaxed) < 40) {
        std::fprintf(stderr, "[LWM-GOT] tid=%llu lwm=0x%08X\n", static_cast<unsigned long long>(tid), l);
    }
    ctx->gpr[3] = 0;
}

}  // namespace

void hle_sys_lwmutex_create(PpuContext *ctx) {
    uint32_t l = hle_lo32(ctx->gpr[3]);
    uint32_t attr_addr = hle_lo32(ctx->gpr[4]);
    int64_t n = g_lwm_creates.fetch_add(1, std::memory_order_relaxed) + 1;
    if (lwm_count_report(n)) {
        std::fprintf(stderr, "[LWM] create #%lld lwm=0x%08X attr=0x%08X\n", static_cast<long long>(n), l, attr_addr);
    }
    LwMutexHostEntry *e = nullptr;
    if (l != 0 && (e = lwm_entry_or_refuse(ctx, l)) == nullptr) return;
    uint32_t attr = attr_addr != 0 ? vm_read32(attr_addr) : 0;
    auto write_words = [l, attr] {
        vm_write32(l + 0u, 0);
        vm_write32(l + 4u, 0);
        vm_write32(l + 8u, attr);
        vm_write32(l + 12u, 0);
        vm_write32(l + 16u, 0);
        vm_write32(l + 20u, 0);
    };
    if (e == nullptr) {
        write_words();
        ctx->gpr[3] = 0;
        return;
    }
    bool released;
    {
        std::lock_guard<std::mutex> hold(e->sem->lock);
        write_words();
        // A re-created mutex starts free.
        released = lw_sem_release_locked(e->sem);
    }
    if (released) e->sem->cond.notify_one();
    ctx->gpr[3] = 0;
}

void hle_sys_lwmutex_destroy(PpuContext *ctx) {
    int64_t n = g_lwm_destroys.fetch_add(1, std::memory_order_relaxed) + 1;
    if (lwm_count_report(n)) {
        std::fprintf(stderr, "[LWM] destroy #%lld lwm=0x%08X r4=0x%08X r5=0x%08X\n", static_cast<long long>(n),
                    hle_lo32(ctx->gpr[3]), hle_lo32(ctx->gpr[4]), hle_lo32(ctx->gpr[5]));
    }
    ctx->gpr[3] = 0;
}

void hle_sys_lwmutex_lock(PpuContext *ctx) {
    lwm_lock(ctx, true);
}

void hle_sys_lwmutex_trylock(PpuContext *ctx) {
    lwm_lock(ctx, false);
}

void hle_sys_lwmutex_unlock(PpuContext *ctx) {
    uint32_t l = hle_lo32(ctx->gpr[3]);
    LwMutexHostEntry *e = l != 0 ? lwm_entry(l) : nullptr;
    if (e == nullptr) {
        // No semaphore: a recursion level can still be given back, the last one cannot be released.
        uint32_t c = vm_read32(l + 12u);
        if (c >= 2) {
            vm_write32(l + 12u, c - 1u);
            ctx->gpr[3] = 0;
        } else if (l != 0) {
            ctx->gpr[3] = hle_code(HLE_LWMUTEX_TABLE_FULL);
        } else {
            vm_write32(l + 12u, 0);
            vm_write32(l + 0u, 0);
            ctx->gpr[3] = 0;
        }
        return;
    }
    LwSemaphore *sem = e->sem;
    bool released;
    {
        std::lock_guard<std::mutex> hold(sem->lock);
        uint32_t c = vm_read32(l + 12u);
        if (c >= 2) {
            vm_write32(l + 12u, c - 1u);
            ctx->gpr[3] = 0;
            return;
        }
        vm_write32(l + 12u, 0);
        vm_write32(l + 0u, 0);
        if (lwm_trace_on()) {
            uint32_t holder = e->holder.load(std::memory_order_relaxed);
            if (holder != 0) lwm_report_long_hold(ctx, l, e, holder);
            e->holder.store(0, std::memory_order_relaxed);
        }
        released = lw_sem_release_locked(sem);
    }
    if (released) sem->cond.notify_one();
    ctx->gpr[3] = 0;
}

void hle_sys_lwcond_create(PpuContext *ctx) {
    uint32_t c = hle_lo32(ctx->gpr[3]);
    uint32_t id = g_lwcond_next_id.fetch_add(1, std::memory_order_relaxed) + 1u;
    vm_write32(c + 0u, hle_lo32(ctx->gpr[4]));
    vm_write32(c + 4u, id);
    ctx->gpr[3] = 0;
}

void hle_sys_lwcond_wait(PpuContext *ctx) {
    uint32_t c = hle_lo32(ctx->gpr[3]);
    uint32_t l = vm_read32(c);
    if (l == 0) {
        ctx->gpr[3] = 0;
        return;
    }
    LwMutexHostEntry *e = lwm_entry_or_refuse(ctx, l);
    if (e == nullptr) return;
    LwSemaphore *sem = e->sem;
    uint32_t owner, recursion;
    bool released;
    {
        std::lock_guard<std::mutex> hold(sem->lock);
        owner = vm_read32(l);
        recursion = vm_read32(l + 12u);
        vm_write32(l + 0u, 0);
        vm_write32(l + 12u, 0);
        released = lw_sem_release_locked(sem);
    }
    if (released) sem->cond.notify_one();
    // No signal is waited for: the game's waiters re-check their predicate after every return.
    platform_sleep_ms(1);
    std::unique_lock<std::mutex> hold(sem->lock);
    lw_sem_wait_locked(sem, hold, 0xFFFFFFFFu);
    vm_write32(l + 0u, owner);
    vm_write32(l + 12u, recursion != 0 ? recursion : 1u);
    ctx->gpr[3] = 0;
}

// ---- Spinlocks ----------------------------------------------------------------------------------

namespace {

// The host word of an aligned guest spinlock, or null for an address the host must not touch.
uint32_t *spin_word(uint32_t a) {
    if (a == 0 || (a & 3u) != 0 || !vm_range_ok(a, 4)) return nullptr;
    return reinterpret_cast<uint32_t *>(vm_base + a);
}

// The old value of the word (0 or not: byte order does not matter for the test).
uint32_t spin_exchange(uint32_t *w, uint32_t host_order_value) {
    return std::atomic_ref<uint32_t>(*w).exchange(__builtin_bswap32(host_order_value), std::memory_order_acq_rel);
}

void spin_record_holder(uint32_t a) {
    uint64_t self = platform_thread_id();
    for (SpinlockHolder &h : g_spin_holders) {
        if (h.addr.load(std::memory_order_acquire) == a) {
            h.host_tid.store(self, std::memory_order_relaxed);
            return;
        }
    }
    for (SpinlockHolder &h : g_spin_holders) {
        uint32_t expected = 0;
        if (h.addr.compare_exchange_strong(expected, a, std::memory_order_acq_rel)) {
            h.host_tid.store(self, std::memory_order_relaxed);
            return;
        }
    }
}

void spin_clear_holder(uint32_t a) {
    for (SpinlockHolder &h : g_spin_holders) {
        if (h.addr.load(std::memory_order_acquire) == a) {
            h.host_tid.store(0, std::memory_order_relaxed);
            h.addr.store(0, std::memory_order_release);
            return;
        }
    }
}

void spin_report_stuck(PpuContext *ctx, uint32_t a) {
    uint64_t holder = 0;
    bool known = false;
    for (SpinlockHolder &h : g_spin_holders) {
        if (h.addr.load(std::memory_order_acquire) == a) {
            holder = h.host_tid.load(std::memory_order_relaxed);
            known = true;
            break;
        }
    }
    uint64_t self = platform_thread_id();
    const char *suffix = !known ? "  (holder unknown -- released without us seeing it?)"
                         : holder == self ? "  <== SELF-DEADLOCK: this thread already holds it"
                                          : "";
    std::fprintf(stderr, "[spinlock] STUCK on 0x%08X after 200k spins: guest lr=0x%08X, held by tid %lu, this is tid %lu%s\n",
                 a, hle_lo32(ctx->lr), static_cast<unsigned long>(holder), static_cast<unsigned long>(self), suffix);
}

}  // namespace

void hle_sys_spinlock_initialize(PpuContext *ctx) {
    uint32_t *w = spin_word(hle_lo32(ctx->gpr[3]));
    if (w != nullptr) spin_exchange(w, 0);
}

void hle_sys_spinlock_lock(PpuContext *ctx) {
    uint32_t a = hle_lo32(ctx->gpr[3]);
    uint32_t *w = spin_word(a);
    if (w == nullptr) return;
    uint64_t retries = 0;
    while (spin_exchange(w, 1) != 0) {
        retries++;
        if (retries <= 64) {
            platform_cpu_relax();
        } else {
            platform_thread_yield();
        }
        if (retries == 200000) {
            uint32_t made = g_spin_stuck_reports.load(std::memory_order_relaxed);
            while (made < 8 && !g_spin_stuck_reports.compare_exchange_weak(made, made + 1, std::memory_order_relaxed)) {
            }
            if (made < 8) spin_report_stuck(ctx, a);
        }
    }
    spin_record_holder(a);
}

void hle_sys_spinlock_trylock(PpuContext *ctx) {
    uint32_t a = hle_lo32(ctx->gpr[3]);
    uint32_t *w = spin_word(a);
    if (w == nullptr || spin_exchange(w, 1) != 0) {
        ctx->gpr[3] = hle_code(HLE_SPINLOCK_BUSY);
        return;
    }
    spin_record_holder(a);
    ctx->gpr[3] = 0;
}

void hle_sys_spinlock_unlock(PpuContext *ctx) {
    uint32_t a = hle_lo32(ctx->gpr[3]);
    uint32_t *w = spin_word(a);
    if (w == nullptr) return;
    spin_clear_holder(a);
    spin_exchange(w, 0);
}
