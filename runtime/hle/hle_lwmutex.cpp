// Lightweight mutexes and conditions on host binary semaphores, and spinlocks on the guest word.
//
// Exclusion between guest threads comes from one host semaphore per guest mutex address, found in an
// open-addressed table that never removes entries. The semaphore is a count (0 or 1) that any thread
// may release (the game unlocks from other threads than the one that locked), where releasing a free
// one changes nothing. Its count, the number of threads asleep on it and the guest mutex's owner and
// recursion words are guarded together by the entry's guard, a spin flag held only for those few
// loads and stores: a re-lock by the owner reads both words and writes the recursion, and an unlock
// from another thread reads the recursion and clears both, so each must see the other's words whole,
// never between the read and the write (a lost unlock would leave the owner believing it holds a
// mutex whose semaphore is free). An uncontended lock or unlock is therefore one exchange and one
// store on the entry's own line; only a thread that finds the count taken sleeps, on the entry's
// host mutex and condition variable, and only a release that finds sleepers wakes one.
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

// Where the threads that found the count taken sleep.
struct LwSleepers {
    std::mutex lock;
    std::condition_variable cond;
};

// One guest mutex address, on a line of its own (threads hammering two mutexes must not share one).
// The sleepers' record is written and the count set before the key is published (release); a prober
// that acquires the key sees both. count and sleepers are guarded by `guard`. The trace fields are
// written by the holder and read by blocked threads for their reports.
struct alignas(64) LwMutexHostEntry {
    std::atomic<uint32_t> key;    // guest address of the mutex, 0 = empty
    std::atomic<uint32_t> guard;  // 0 free, 1 held
    uint32_t count;               // 1 when the semaphore is free
    uint32_t sleepers;            // threads asleep on `sleep`, or about to be
    LwSleepers *sleep;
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

// ---- The guard and the semaphore ----

[[gnu::noinline]] void lwm_guard_wait(LwMutexHostEntry *e) {
    for (uint32_t tries = 1;; tries++) {
        if (tries <= 64)
            platform_cpu_relax();
        else
            platform_thread_yield();
        if (e->guard.load(std::memory_order_relaxed) == 0 && e->guard.exchange(1, std::memory_order_acquire) == 0)
            return;
    }
}

inline void lwm_guard_take(LwMutexHostEntry *e) {
    if (e->guard.exchange(1, std::memory_order_acquire) != 0) [[unlikely]]
        lwm_guard_wait(e);
}

inline void lwm_guard_give(LwMutexHostEntry *e) {
    e->guard.store(0, std::memory_order_release);
}

// Caller holds the guard. Frees the semaphore; true when a sleeper must be woken (after the guard is
// given back, with lwm_wake).
inline bool lwm_release_guarded(LwMutexHostEntry *e) {
    if (e->count != 0) return false;
    e->count = 1;
    return e->sleepers != 0;
}

// A sleeper checks the count under its sleepers' lock and waits with it, so taking that lock before
// the notification means the notification cannot fall between its check and its wait.
[[gnu::noinline]] void lwm_wake(LwMutexHostEntry *e) {
    { std::lock_guard<std::mutex> hold(e->sleep->lock); }
    e->sleep->cond.notify_one();
}

int64_t now_us() {
    return static_cast<int64_t>(platform_monotonic_ns() / 1000u);
}

bool lwm_trace_on() {
    static const bool on = std::getenv("PS3_LWMUTEX_TRACE") != nullptr;
    return on;
}

// The REF publications of the GCM front end so far (0 without it): the hold reports count the fences
// a holder sat through.
int64_t ref_publish_count() {
    auto f = hle_hooks.ref_publish_count.load(std::memory_order_acquire);
    return f != nullptr ? f() : 0;
}

[[gnu::noinline]] void lwm_note_holder(LwMutexHostEntry *e, uint32_t t) {
    e->holder.store(t, std::memory_order_relaxed);
    e->acquire_us.store(now_us(), std::memory_order_relaxed);
    e->acquire_refs.store(ref_publish_count(), std::memory_order_relaxed);
    e->acquire_cpu_us.store(ppu_thread_cpu_time_us(t), std::memory_order_relaxed);
}

// The words a thread that takes the semaphore writes: the owner and the recursion count, and for a
// lock the holder's trace. Caller holds the guard.
struct LwTakeWords {
    uint32_t owner;
    uint32_t recursion;
    bool trace;  // note the holder for PS3_LWMUTEX_TRACE
};

[[gnu::always_inline]] inline void lwm_write_taken(LwMutexHostEntry *e, uint32_t l, const LwTakeWords &w) {
    if (w.trace) [[unlikely]]
        lwm_note_holder(e, w.owner);
    vm_write32(l, w.owner);
    vm_write32(l + 12u, w.recursion);
}

// Caller has counted itself among the sleepers (under the guard). Sleeps until the count is free and
// takes it, writing the words; ms 0xFFFFFFFF waits without limit. False on a timeout (no longer a
// sleeper, nothing taken).
bool lwm_sleep_take(LwMutexHostEntry *e, uint32_t l, const LwTakeWords &w, uint32_t ms) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> hold(e->sleep->lock);
    for (;;) {
        lwm_guard_take(e);
        if (e->count != 0) {
            e->count = 0;
            e->sleepers--;
            lwm_write_taken(e, l, w);
            lwm_guard_give(e);
            return true;
        }
        if (ms != 0xFFFFFFFFu && Clock::now() >= deadline) {
            e->sleepers--;
            lwm_guard_give(e);
            return false;
        }
        lwm_guard_give(e);
        if (ms == 0xFFFFFFFFu)
            e->sleep->cond.wait(hold);
        else
            e->sleep->cond.wait_until(hold, deadline);
    }
}

// Counted reports: for calls 1..24 and every 50,000th, while LWM_COUNT is present.
bool lwm_count_report(int64_t n) {
    return std::getenv("LWM_COUNT") != nullptr && (n <= 24 || n % 50000 == 0);
}

[[gnu::noinline]] LwMutexHostEntry *lwm_entry_claim(uint32_t l, uint32_t start) {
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
            e->sleep = new LwSleepers();  // never freed: entries live until the process ends
            e->count = 1;
            e->key.store(l, std::memory_order_release);
            key = l;
        }
        g_lwm_create_flag.store(0, std::memory_order_release);
        if (key == l) return e;
    }
    return nullptr;
}

// The entry of mutex L (non-zero), created on first use; null when all entries hold other mutexes.
inline LwMutexHostEntry *lwm_entry(uint32_t l) {
    uint32_t start = l * 31153u;
    LwMutexHostEntry *e = &g_lwm_table[start % HLE_LWMUTEX_ENTRIES];
    if (e->key.load(std::memory_order_acquire) == l) [[likely]]
        return e;
    return lwm_entry_claim(l, start);
}

// The entry of mutex L (non-zero), or null with r3 set to the full table's answer: without a
// semaphore there is nothing to exclude with, so nothing is granted.
inline LwMutexHostEntry *lwm_entry_or_refuse(PpuContext *ctx, uint32_t l) {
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

// What an unlock read of the holder's trace under the guard, reported once the guard is given back.
struct LwHoldTrace {
    uint32_t holder;
    int64_t acquire_us;
    int64_t acquire_refs;
    int64_t acquire_cpu_us;
};

void lwm_report_long_hold(PpuContext *ctx, uint32_t l, const LwHoldTrace &h) {
    int64_t held = now_us() - h.acquire_us;
    if (held <= 100000) return;
    int64_t fences = ref_publish_count() - h.acquire_refs;
    int64_t cpu_now = ppu_thread_cpu_time_us(h.holder);
    int64_t cpu = (cpu_now >= 0 && h.acquire_cpu_us >= 0) ? cpu_now - h.acquire_cpu_us : -1;
    double share = cpu >= 0 ? static_cast<double>(cpu) * 100.0 / static_cast<double>(held) : -1.0;
    std::fprintf(stderr, "[LWM-CONVOY] tid=%ld RELEASES lwm=0x%08X after holding %lldus (LONG HOLD) fences=%lld cpu=%lldus "
                "(%.0f%% cpu-bound) last-hle-from=0x%08X\n",
                static_cast<long>(h.holder), l, static_cast<long long>(held), static_cast<long long>(fences),
                static_cast<long long>(cpu), share, ppu_thread_last_caller(h.holder));
    char line[640];
    uint32_t sp = hle_lo32(ctx->gpr[1]);
    int n = std::snprintf(line, sizeof line, "[LWM-CONVOY]   holder-bt sp=0x%08X codeptrs:", sp);
    size_t used = static_cast<size_t>(n);
    append_code_pointers(line, sizeof line - 1, &used, sp, 0x3000u, 48);
    line[used++] = '\n';
    line[used] = '\0';
    std::fputs(line, stderr);
}

// Round up to whole milliseconds, saturating below the "no limit" value.
uint32_t lwm_timeout_ms(uint64_t timeout) {
    if (timeout == 0) return 0xFFFFFFFFu;
    uint64_t whole = timeout / 1000u + (timeout % 1000u != 0 ? 1u : 0u);
    return whole > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(whole);
}

// The lock found the semaphore taken and counted itself among the sleepers: the reports, then the
// sleep. r3 as the lock answers.
[[gnu::noinline]] void lwm_lock_blocked(PpuContext *ctx, LwMutexHostEntry *e, uint32_t l, uint64_t tid, uint32_t owner,
                                        uint32_t recursion, uint64_t timeout) {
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
    uint32_t t = static_cast<uint32_t>(tid);
    if (!lwm_sleep_take(e, l, LwTakeWords{t, 1, trace}, lwm_timeout_ms(timeout))) {
        if (trace) {
            std::fprintf(stderr, "[LWM-CONVOY] tid=%llu TIMED-OUT on lwm=0x%08X after %lldus (ETIMEDOUT, retry)\n",
                        static_cast<unsigned long long>(tid), l, static_cast<long long>(now_us() - start));
        }
        ctx->gpr[3] = hle_code(HLE_LWMUTEX_BUSY);
        return;
    }
    if (trace) {
        std::fprintf(stderr, "[LWM-CONVOY] tid=%llu ACQUIRED lwm=0x%08X after waiting %lldus\n",
                    static_cast<unsigned long long>(tid), l, static_cast<long long>(now_us() - start));
    }
    if (g_lwm_blocked_gets.fetch_add(1, std::memory_order_relaxed) < 40) {
        std::fprintf(stderr, "[LWM-GOT] tid=%llu lwm=0x%08X\n", static_cast<unsigned long long>(tid), l);
    }
    ctx->gpr[3] = 0;
}

// Lock and trylock share everything but the blocking step.
void lwm_lock(PpuContext *ctx, bool wait) {
    uint32_t l = hle_lo32(ctx->gpr[3]);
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
    lwm_guard_take(e);
    uint32_t owner = vm_read32(l);
    uint32_t recursion = vm_read32(l + 12u);
    if (owner == t && recursion != 0) {
        vm_write32(l + 12u, recursion + 1u);
        lwm_guard_give(e);
        ctx->gpr[3] = 0;
        return;
    }
    if (e->count != 0) {
        e->count = 0;
        lwm_write_taken(e, l, LwTakeWords{t, 1, lwm_trace_on()});
        lwm_guard_give(e);
        ctx->gpr[3] = 0;
        return;
    }
    if (!wait) {
        lwm_guard_give(e);
        ctx->gpr[3] = hle_code(HLE_LWMUTEX_BUSY);
        return;
    }
    e->sleepers++;
    lwm_guard_give(e);
    lwm_lock_blocked(ctx, e, l, tid, owner, recursion, ctx->gpr[4]);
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
    lwm_guard_take(e);
    write_words();
    // A re-created mutex starts free.
    bool wake = lwm_release_guarded(e);
    lwm_guard_give(e);
    if (wake) lwm_wake(e);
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
    lwm_guard_take(e);
    uint32_t c = vm_read32(l + 12u);
    if (c >= 2) {
        vm_write32(l + 12u, c - 1u);
        lwm_guard_give(e);
        ctx->gpr[3] = 0;
        return;
    }
    vm_write32(l + 12u, 0);
    vm_write32(l + 0u, 0);
    LwHoldTrace hold{};
    bool trace = lwm_trace_on();
    if (trace) {
        hold = LwHoldTrace{e->holder.load(std::memory_order_relaxed), e->acquire_us.load(std::memory_order_relaxed),
                           e->acquire_refs.load(std::memory_order_relaxed),
                           e->acquire_cpu_us.load(std::memory_order_relaxed)};
        e->holder.store(0, std::memory_order_relaxed);
    }
    bool wake = lwm_release_guarded(e);
    lwm_guard_give(e);
    if (trace && hold.holder != 0) lwm_report_long_hold(ctx, l, hold);
    if (wake) lwm_wake(e);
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
    lwm_guard_take(e);
    uint32_t owner = vm_read32(l);
    uint32_t recursion = vm_read32(l + 12u);
    vm_write32(l + 0u, 0);
    vm_write32(l + 12u, 0);
    bool wake = lwm_release_guarded(e);
    lwm_guard_give(e);
    if (wake) lwm_wake(e);
    // No signal is waited for: the game's waiters re-check their predicate after every return.
    platform_sleep_ms(1);
    const LwTakeWords back{owner, recursion != 0 ? recursion : 1u, false};
    lwm_guard_take(e);
    if (e->count != 0) {
        e->count = 0;
        lwm_write_taken(e, l, back);
        lwm_guard_give(e);
    } else {
        e->sleepers++;
        lwm_guard_give(e);
        lwm_sleep_take(e, l, back, 0xFFFFFFFFu);
    }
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
