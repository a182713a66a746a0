/*
 * Handles guest timer, sleep and clock calls on top of the lv2 counter, and keeps a small table of
 * interrupt tags and threads. A timer is a slot in a fixed table: create claims it, connect names
 * an event queue, and start launches a host thread that waits one period at a time and posts an
 * event per tick through timer_post. Connecting may come before or after starting.
 * lv2_timer_register must run first, because it initialises the stop events and fills the system
 * call table. Where locks nest, the order is a timer's control, then table_lock, then a timer's
 * data.
 */
#include "runtime/lv2/lv2_time.h"

#include "platform/platform_event.h"
#include "platform/platform_thread.h"
#include "runtime/diag/diag.h"
#include "runtime/diag/perf.h"
#include "runtime/lv2/lv2.h"
#include "runtime/lv2/lv2_deadline.h"
#include "runtime/lv2/lv2_event.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/ppu/ppu_ops_int.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

// Timer thread waits are whole milliseconds; PLATFORM_WAIT_INFINITE is reserved for "for ever".
constexpr uint32_t MAX_WAIT_MS = 0xFFFFFFFEu;

// One slot of the timer table, reused after destroy. Its mutexes and stop event outlive each use,
// so create clears only the plain fields.
struct Lv2Timer {
    // Serialises start, stop and destroy of this timer; held across the join of its thread, which
    // never takes it.
    std::mutex control;
    // Guards the connection words against a connect while the thread reads them.
    std::mutex data;
    // Nonzero while the slot is allocated. Create sets it last, with release, so a thread that
    // sees it through timer_of's acquire load also sees the cleared fields.
    std::atomic<uint32_t> used{0};
    // Set from start until stop. It also tells timer_stop_locked whether there is a thread to
    // join.
    std::atomic<uint32_t> running{0};
    uint64_t period_us = 0;
    // Zero means not connected: timer_post then returns without posting.
    uint32_t queue_id = 0;
    // Generation of the queue slot when the connection was made (or first seen live), so a queue
    // destroyed and re-created in the same slot never receives this timer's events.
    uint32_t queue_generation = 0;
    // Zero when the queue did not exist at connect time; timer_post then tries again on each tick.
    uint32_t has_generation = 0;
    uint64_t source = 0;
    uint64_t data1 = 0;
    uint64_t data2 = 0;
    // Scheduled time of the coming tick in counter microseconds, sent as the last word of the
    // event.
    uint64_t next_expiry_us = 0;
    // Ends the thread's wait early, so a stop need not sit out a long period.
    PlatformEvent stop;
    PlatformThread thread{};
};

struct TimeState {
    std::mutex table_lock;  // slot allocation and freeing
    // Slot i holds timer id i + 1, which leaves id 0 free to mean no timer.
    Lv2Timer timers[LV2_TIMER_COUNT];
    std::atomic<uint32_t> wait_log_count{0};
    std::atomic<uint32_t> pollsite_count{0};
};

TimeState g_time;

uint32_t low32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

uint64_t frequency() {
    return lv2_counter_frequency();
}

// The test comes before the addition because the sum itself would wrap. A deadline too far ahead
// becomes UINT64_MAX instead of a moment already past, which would end a sleep at once.
uint64_t sat_add(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// a * b / c without overflow for a < c (the sub-second remainder of a split conversion).
uint64_t mul_div_small(uint64_t a, uint64_t b, uint64_t c) {
    // The product is formed in 128 bits. With a < c the quotient is below b, so narrowing it loses
    // nothing.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b / c);
}

// Whole seconds and the remainder are converted apart, since ticks * 1000000 could overflow 64
// bits. At 10 MHz, 25000000 ticks give 2 * 1000000 plus 5000000 * 1000000 / 10000000, or 2500000
// us.
uint64_t counter_to_us(uint64_t ticks) {
    uint64_t f = frequency();
    return (ticks / f) * 1000000u + mul_div_small(ticks % f, 1000000u, f);
}

// Counter ticks in `us` microseconds, saturating.
uint64_t us_to_ticks(uint64_t us) {
    uint64_t f = frequency();
    uint64_t secs = us / 1000000u;
    // Ensures that secs * f fits in 64 bits; the sum with the remainder is guarded by sat_add. At
    // 10 MHz, 1500 us has no whole seconds and gives 15000 ticks.
    if (secs != 0 && secs > UINT64_MAX / f) return UINT64_MAX;
    return sat_add(secs * f, mul_div_small(us % 1000000u, f, 1000000u));
}

uint64_t now_us() {
    return counter_to_us(lv2_counter_now());
}

// Looks an id up without a lock, comparing all 64 bits before indexing. The slot may be freed
// right after the check, so start, stop and destroy test used again once they hold control.
Lv2Timer *timer_of(uint64_t id) {
    if (id == 0 || id > LV2_TIMER_COUNT) return nullptr;
    Lv2Timer *t = &g_time.timers[id - 1];
    return t->used.load(std::memory_order_acquire) ? t : nullptr;
}

// Poll-site statistics of PS3_POLLTOP: which guest call sites sleep how often. Diagnostics only; the
// lock keeps concurrent sleepers from tearing a site record.
struct PollSite {
    uint32_t lr;
    uint32_t count;
    // Sum of the times asked for, not of the time that really passed.
    uint64_t slept_us;
    // The thread that first slept from this site; later callers from the same lr do not change it.
    uint32_t tid;
};

struct PollTop {
    std::mutex lock;
    // Entries below used are filled, in order of first appearance. Once all 128 are taken, further
    // call sites are not counted.
    PollSite sites[128];
    uint32_t used = 0;
    uint64_t last_report_us = 0;
    bool started = false;
};

PollTop g_polltop;

// Report interval in seconds, read from the environment once. An unset, non-numeric, zero or
// negative value switches the statistics off in polltop_note.
long polltop_seconds() {
    static const long n = [] {
        const char *v = std::getenv("PS3_POLLTOP");
        return v != nullptr ? std::strtol(v, nullptr, 10) : 0L;
    }();
    return n;
}

// Counts a sleep under its return address and, when the interval has run out, prints the eight
// busiest sites. There is no thread behind it, so a report appears only when some guest thread
// sleeps.
void polltop_note(PpuContext *ctx, uint64_t us) {
    long n = polltop_seconds();
    if (n < 1) return;
    uint32_t lr = low32(ctx->lr);
    std::lock_guard<std::mutex> pl(g_polltop.lock);
    uint32_t i = 0;
    while (i < g_polltop.used && g_polltop.sites[i].lr != lr) ++i;
    if (i == g_polltop.used && g_polltop.used < 128) {
        g_polltop.sites[i] = PollSite{lr, 0, 0, low32(ctx->tid)};
        ++g_polltop.used;
    }
    if (i < g_polltop.used) {
        ++g_polltop.sites[i].count;
        g_polltop.sites[i].slept_us = sat_add(g_polltop.sites[i].slept_us, us);
    }
    uint64_t now = now_us();
    // The first recorded sleep only opens the interval; its count goes into the first report.
    if (!g_polltop.started) {
        g_polltop.started = true;
        g_polltop.last_report_us = now;
        return;
    }
    if (now - g_polltop.last_report_us < static_cast<uint64_t>(n) * 1000000u) return;
    std::fprintf(stderr, "--- usleep poll sites (last %lds) ---\n", n);
    bool shown[128] = {};
    for (int line = 0; line < 8; ++line) {
        int best = -1;
        for (uint32_t k = 0; k < g_polltop.used; ++k) {
            // Strictly greater: on a tie the site seen first wins.
            if (!shown[k] && g_polltop.sites[k].count != 0 &&
                (best < 0 || g_polltop.sites[k].count > g_polltop.sites[best].count)) {
                best = static_cast<int>(k);
            }
        }
        // Fewer than eight sites had calls in this interval.
        if (best < 0) break;
        shown[best] = true;
        const PollSite &p = g_polltop.sites[best];
        std::fprintf(stderr, "  %8u calls  %6llums slept  tid=%-3u lr=0x%08X\n", p.count,
                     static_cast<unsigned long long>(p.slept_us / 1000), p.tid, p.lr);
    }
    std::fflush(stderr);
    // Only the totals are cleared. The sites keep their slots and lr, so later lookups still find
    // them, and the count != 0 test above hides the idle ones.
    for (uint32_t k = 0; k < g_polltop.used; ++k) {
        g_polltop.sites[k].count = 0;
        g_polltop.sites[k].slept_us = 0;
    }
    g_polltop.last_report_us = now;
}

// PS3_WAIT_OBJ: the registers (and the words they point at) of the first sleeps from one call site,
// to find the object a polling loop waits on.
void wait_obj_note(PpuContext *ctx, uint64_t us) {
    // Parsed as hexadecimal; zero, or no variable at all, turns the dump off.
    static const uint64_t want = [] {
        const char *v = std::getenv("PS3_WAIT_OBJ");
        return v != nullptr ? std::strtoull(v, nullptr, 16) : 0ull;
    }();
    static std::atomic<uint32_t> shown{0};
    if (want == 0 || low32(ctx->lr) != low32(want)) return;
    // The counter is shared by all threads, so at most eight lines are printed in total until it
    // wraps.
    if (shown.fetch_add(1, std::memory_order_relaxed) >= 8) return;
    char line[512];
    int len = std::snprintf(line, sizeof line, "[wait-obj] lr=0x%08X sleep=%lluus", low32(ctx->lr),
                            static_cast<unsigned long long>(us));
    for (int r : {28, 29, 30, 31, 3}) {
        uint32_t v = low32(ctx->gpr[r]);
        len += std::snprintf(line + len, sizeof line - static_cast<size_t>(len), "  r%d=0x%08X", r, v);
        // A register is followed as a pointer only if it is above 0xFFFF and its 16 bytes pass the
        // range check, since four words are read from it.
        if (v > 0xFFFF && vm_range_ok(v, 16)) {
            len += std::snprintf(line + len, sizeof line - static_cast<size_t>(len), "[%08X %08X %08X %08X]",
                                 vm_peek32(v), vm_peek32(v + 4), vm_peek32(v + 8), vm_peek32(v + 12));
        }
    }
    std::fprintf(stderr, "%s\n", line);
}

// Rounds down to whole milliseconds but never to 0, which would leave the timer loop without a
// pause: 500 us gives 1, 16667 us gives 16. The upper clamp keeps a huge period from turning into
// the infinite wait value.
uint32_t period_wait_ms(uint64_t period_us) {
    uint64_t ms = period_us / 1000;
    if (ms < 2) return 1;
    return ms > MAX_WAIT_MS ? MAX_WAIT_MS : static_cast<uint32_t>(ms);
}

// Sends one tick to the connected queue. The data lock is held across the push, so a connect or
// disconnect falls wholly before or after it.
void timer_post(Lv2Timer *t) {
    std::lock_guard<std::mutex> dl(t->data);
    uint32_t q = t->queue_id;
    if (q == 0 || q > LV2_EVENT_QUEUE_COUNT) return;
    // The queue did not exist when the timer was connected. The first tick that finds it live
    // binds the timer to that generation for good, until the next connect.
    if (!t->has_generation) {
        if (!evt_queue_generation(q, &t->queue_generation)) return;
        t->has_generation = 1;
    }
    // The event carries the scheduled time, not the moment the thread woke. A 20000 us timer
    // started at 1000000 sends 1020000, then 1040000, however late each wake-up is.
    uint64_t expiry = t->next_expiry_us;
    int r = evt_queue_push_generation(q, t->queue_generation, t->source, t->data1, t->data2, expiry);
    // A full queue drops the event but the tick still happened; a gone queue stops the clock.
    if (r != -2) t->next_expiry_us = sat_add(expiry, t->period_us);
}

void timer_thread(void *arg) {
    Lv2Timer *t = static_cast<Lv2Timer *>(arg);
    std::fprintf(stderr, "[PORTTID] timer_thread=%lu\n", static_cast<unsigned long>(platform_thread_id()));
    // Start sets running before it launches this thread, so zero here means a stop has already
    // come.
    if (!t->running.load(std::memory_order_acquire)) return;
    // Read once and without the data lock: start writes the period before the thread exists and
    // answers CELL_EBUSY while the timer runs.
    uint32_t wait_ms = period_wait_ms(t->period_us);
    while (!platform_event_wait(&t->stop, wait_ms) && t->running.load(std::memory_order_acquire)) {
        timer_post(t);
    }
}

// Caller holds t->control. Returns once the thread has ended: the record is then the caller's alone.
void timer_stop_locked(Lv2Timer *t) {
    // Without a running thread there is nothing to join; this also covers a start whose thread
    // could not be launched.
    if (!t->running.load(std::memory_order_acquire)) return;
    // Cleared before the event is set, so the thread leaves its loop whether its wait ends by the
    // signal or by timeout. The caller must not hold data: a last timer_post may need it, and the
    // join would then never return.
    t->running.store(0, std::memory_order_release);
    platform_event_set(&t->stop);
    platform_thread_join(&t->thread);
}

}  // namespace

uint64_t sys_timer_create(PpuContext *ctx) {
    uint32_t addr = low32(ctx->gpr[3]);
    // Checked before the table is searched, so a bad address costs no slot. Address zero passes,
    // and the id is then not written.
    if (addr != 0 && !vm_range_ok(addr, 4)) return lv2_result(CELL_EFAULT);
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> tl(g_time.table_lock);
        for (uint32_t i = 0; i < LV2_TIMER_COUNT; ++i) {
            Lv2Timer &t = g_time.timers[i];
            if (t.used.load(std::memory_order_relaxed)) continue;
            {
                std::lock_guard<std::mutex> dl(t.data);
                t.period_us = 0;
                t.queue_id = 0;
                t.queue_generation = 0;
                t.has_generation = 0;
                t.source = t.data1 = t.data2 = 0;
                t.next_expiry_us = 0;
            }
            t.running.store(0, std::memory_order_relaxed);
            // Published last; until now timer_of treats the slot as free.
            t.used.store(1, std::memory_order_release);
            id = i + 1;
            break;
        }
    }
    // Every slot was taken.
    if (id == 0) return lv2_result(CELL_EAGAIN);
    if (addr != 0) vm_poke32(addr, id);
    return 0;
}

uint64_t sys_timer_destroy(PpuContext *ctx) {
    Lv2Timer *t = timer_of(ctx->gpr[3]);
    if (t == nullptr) return lv2_result(CELL_ESRCH);
    std::lock_guard<std::mutex> cl(t->control);
    // A second destroy that waited for the first finds the slot free.
    if (!t->used.load(std::memory_order_acquire)) return lv2_result(CELL_ESRCH);
    timer_stop_locked(t);
    // Create scans the table under this lock, so the slot is freed under it as well, and only
    // after the thread has been joined.
    std::lock_guard<std::mutex> tl(g_time.table_lock);
    t->used.store(0, std::memory_order_release);
    return 0;
}

uint64_t sys_timer_start(PpuContext *ctx) {
    Lv2Timer *t = timer_of(ctx->gpr[3]);
    if (t == nullptr) return lv2_result(CELL_ESRCH);
    uint64_t period = ctx->gpr[5];
    std::lock_guard<std::mutex> cl(t->control);
    if (!t->used.load(std::memory_order_acquire)) return lv2_result(CELL_ESRCH);
    // Tested before the period, so a running timer answers CELL_EBUSY even for a period of 0.
    if (t->running.load(std::memory_order_acquire)) return lv2_result(CELL_EBUSY);
    if (period == 0) return lv2_result(CELL_EINVAL);
    {
        std::lock_guard<std::mutex> dl(t->data);
        t->period_us = period;
        t->next_expiry_us = sat_add(now_us(), period);
    }
    // The event may still be set from the last stop, which would end the new thread at its first
    // wait.
    platform_event_reset(&t->stop);
    t->running.store(1, std::memory_order_release);
    if (!platform_thread_start(&t->thread, "lv2_timer", 0, timer_thread, t)) {
        // Undone so that a later start is not refused as busy and a later stop does not join a
        // thread that never ran.
        t->running.store(0, std::memory_order_release);
        return lv2_result(CELL_EAGAIN);
    }
    return 0;
}

uint64_t sys_timer_stop(PpuContext *ctx) {
    Lv2Timer *t = timer_of(ctx->gpr[3]);
    if (t == nullptr) return lv2_result(CELL_ESRCH);
    std::lock_guard<std::mutex> cl(t->control);
    if (!t->used.load(std::memory_order_acquire)) return lv2_result(CELL_ESRCH);
    timer_stop_locked(t);
    return 0;
}

// Replaces an earlier connection, also while the timer runs; the next tick uses the new values.
// The queue need not exist yet, but its id must be in range, and it is compared in full before
// being cut to 32 bits.
uint64_t sys_timer_connect_event_queue(PpuContext *ctx) {
    uint64_t queue = ctx->gpr[4];
    Lv2Timer *t = timer_of(ctx->gpr[3]);
    if (t == nullptr || queue == 0 || queue > LV2_EVENT_QUEUE_COUNT) return lv2_result(CELL_ESRCH);
    std::lock_guard<std::mutex> dl(t->data);
    t->queue_id = low32(queue);
    t->has_generation = evt_queue_generation(t->queue_id, &t->queue_generation) ? 1 : 0;
    t->source = ctx->gpr[5];
    t->data1 = ctx->gpr[6];
    t->data2 = ctx->gpr[7];
    return 0;
}

// Waits for a post in progress, so after the return no tick reaches the old queue. The timer
// itself keeps running.
uint64_t sys_timer_disconnect_event_queue(PpuContext *ctx) {
    Lv2Timer *t = timer_of(ctx->gpr[3]);
    if (t == nullptr) return lv2_result(CELL_ESRCH);
    std::lock_guard<std::mutex> dl(t->data);
    t->queue_id = 0;
    t->has_generation = 0;
    return 0;
}

uint64_t sys_timer_usleep(PpuContext *ctx) {
    uint64_t us = ctx->gpr[3];
    // The load comes first so that, once 60 lines are out, later sleeps no longer write to the
    // shared counter.
    if (g_time.wait_log_count.load(std::memory_order_relaxed) < 60 &&
        g_time.wait_log_count.fetch_add(1, std::memory_order_relaxed) < 60) {
        std::fprintf(stderr, "[WAIT] t=%lluus timer_usleep(%llu us) lr=0x%08llX cia=0x%08llX\n",
                     static_cast<unsigned long long>(now_us()), static_cast<unsigned long long>(us),
                     static_cast<unsigned long long>(ctx->lr), static_cast<unsigned long long>(ctx->cia));
    }
    polltop_note(ctx, us);
    wait_obj_note(ctx, us);
    static const bool pollsite = std::getenv("POLLSITE") != nullptr;
    if (pollsite && us == 1000 && g_time.pollsite_count.fetch_add(1, std::memory_order_relaxed) < 12) {
        ppu_dump_host_chain("usleep1ms");
    }
    // A zero sleep returns only after the diagnostics above have counted it.
    if (us == 0) return 0;

    // Taken before the conversion, so the time spent on setting up counts towards the sleep.
    uint64_t start = lv2_counter_now();
    PerfWaitScope perf_wait(PERF_WAIT_MAIN_SLEEP);
    uint64_t end = sat_add(start, us_to_ticks(us));
    // Below 1000 us the host sleep is skipped: 300 us yields for about 100 us and spins for 200,
    // while 100 us only spins. A sleep of 1000 us hands about 600 us to the host first.
    uint64_t q = frequency() / 5000;  // 200 us
    uint64_t now = lv2_counter_now();
    // Long sleeps leave the processor for all but the last 400 us, yield through the next 200 us
    // and spin only through the final 200 us.
    if (us >= 1000 && end >= 2 * q && now < end - 2 * q) {
        // Cannot go below zero, because the condition has checked both end against 2 * q and now
        // against the difference.
        uint64_t ticks = end - 2 * q - now;
        uint64_t f = frequency();
        uint64_t ns = (ticks / f) > UINT64_MAX / 1000000000u
                          ? UINT64_MAX
                          : sat_add((ticks / f) * 1000000000u, mul_div_small(ticks % f, 1000000000u, f));
        platform_sleep_ns(ns);
    }
    while ((now = lv2_counter_now()) < end && end - now > q) platform_thread_yield();
    while (lv2_counter_now() < end) platform_cpu_relax();
    return 0;
}

uint64_t sys_timer_sleep(PpuContext *ctx) {
    platform_sleep_ms(static_cast<uint32_t>(ctx->gpr[3] * 1000u));
    return 0;
}

uint64_t sys_time_get_timezone(PpuContext *ctx) {
    uint32_t tz_addr = low32(ctx->gpr[3]);
    uint32_t dst_addr = low32(ctx->gpr[4]);
    // The three highest addresses are refused because a 4-byte word there would run past the end
    // of the 32-bit address space.
    auto bad = [](uint32_t a) { return a == 0 || a >= 0xFFFFFFFDu || !vm_range_ok(a, 4); };
    if (bad(tz_addr) || bad(dst_addr)) return lv2_result(CELL_EFAULT);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r is not required to set the global timezone, which is read below.
    tzset();
    if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) return lv2_result(CELL_EAGAIN);
    // `timezone` is the standard-time offset west of UTC; tm_gmtoff the current offset east.
    int64_t standard_east_min = -static_cast<int64_t>(timezone) / 60;
    int64_t current_east_min = static_cast<int64_t>(local.tm_gmtoff) / 60;
    // Central European summer time, for example, has a standard offset of 60 minutes and a current
    // one of 120, so the two words written are 60 and 60. In winter the second is 0.
    int64_t summer_min = local.tm_isdst > 0 ? current_east_min - standard_east_min : 0;
    vm_poke32(tz_addr, static_cast<uint32_t>(standard_east_min));
    vm_poke32(dst_addr, static_cast<uint32_t>(summer_min));
    return 0;
}

uint64_t sys_time_get_current_time(PpuContext *ctx) {
    uint32_t sec_addr = low32(ctx->gpr[3]);
    uint32_t nsec_addr = low32(ctx->gpr[4]);
    if ((sec_addr != 0 && !vm_range_ok(sec_addr, 8)) || (nsec_addr != 0 && !vm_range_ok(nsec_addr, 8))) {
        return lv2_result(CELL_EFAULT);
    }
    // One reading serves both words, so seconds and nanoseconds belong to the same instant. At 10
    // MHz, 25000000 ticks give 2 s and 500000000 ns; the remainder is below f, so the second word
    // stays under 1000000000. A zero address skips its word.
    uint64_t c = lv2_counter_now();
    uint64_t f = frequency();
    if (sec_addr != 0) vm_poke64(sec_addr, c / f);
    if (nsec_addr != 0) vm_poke64(nsec_addr, mul_div_small(c % f, 1000000000u, f));
    return 0;
}

uint64_t sys_time_get_timebase_frequency(PpuContext *) {
    return PPU_TIMEBASE_HZ;
}

// Installs the handlers and brings every timer back to the free state. The interrupt tables are
// left as they are.
void lv2_timer_register(Lv2SyscallHandler *table) {
    static std::once_flag events_made;
    // The events are created once per process, since a repeated registration may find threads
    // still waiting on them.
    std::call_once(events_made, [] {
        for (Lv2Timer &t : g_time.timers) platform_event_init(&t.stop, true, false);
    });
    // A repeated registration (tests) must not pull a record from under a running thread.
    for (Lv2Timer &t : g_time.timers) {
        std::lock_guard<std::mutex> cl(t.control);
        // Comes before data is locked, because the thread being joined may need that lock for its
        // last post.
        timer_stop_locked(&t);
        std::lock_guard<std::mutex> dl(t.data);
        t.used.store(0, std::memory_order_release);
        t.period_us = 0;
        t.queue_id = 0;
        t.queue_generation = 0;
        t.has_generation = 0;
        t.source = t.data1 = t.data2 = 0;
        t.next_expiry_us = 0;
    }
    table[70] = sys_timer_create;
    table[71] = sys_timer_destroy;
    table[73] = sys_timer_start;
    table[74] = sys_timer_stop;
    table[75] = sys_timer_connect_event_queue;
    table[76] = sys_timer_disconnect_event_queue;
    table[141] = sys_timer_usleep;
    table[142] = sys_timer_sleep;
    table[144] = sys_time_get_timezone;
    table[145] = sys_time_get_current_time;
    table[147] = sys_time_get_timebase_frequency;
}

namespace {

constexpr uint64_t INTR_EINVAL_ADDR = 0x80010803u;
constexpr uint64_t INTR_ENOSPACE = 0x80010804u;
constexpr uint64_t INTR_EBADID = 0x80010805u;

struct Lv2InterruptTag {
    uint32_t used;
    uint32_t cls;
};

struct Lv2InterruptThread {
    uint32_t used;
    // Index into the tag table, checked against a live tag when the thread was established.
    uint32_t tag;
    uint64_t thread;
    uint64_t argument;
};

// Slot index is the id (from 0). One lock: the tables are tiny and touched only at set-up.
struct InterruptState {
    std::mutex lock;
    Lv2InterruptTag tags[LV2_INTERRUPT_TAG_COUNT];
    Lv2InterruptThread threads[LV2_INTERRUPT_THREAD_COUNT];
};

InterruptState g_intr;

}  // namespace

// Claims the lowest free tag and stores its index at tag_addr. Unlike timer ids, 0 is a valid tag.
// A zero address has its own error code, apart from CELL_EFAULT for an unmapped one.
uint64_t sys_interrupt_tag_create(uint64_t tag_addr, uint64_t, uint64_t cls, uint64_t, uint64_t, uint64_t,
                                  uint64_t, uint64_t) {
    std::printf("[sys_interrupt] tag_create(class=%u)\n", low32(cls));
    uint32_t addr = low32(tag_addr);
    if (addr == 0) return INTR_EINVAL_ADDR;
    if (!vm_range_ok(addr, 4)) return lv2_result(CELL_EFAULT);
    std::lock_guard<std::mutex> il(g_intr.lock);
    for (uint32_t i = 0; i < LV2_INTERRUPT_TAG_COUNT; ++i) {
        if (g_intr.tags[i].used) continue;
        g_intr.tags[i] = Lv2InterruptTag{1, low32(cls)};
        guest_store32(addr, i);
        return 0;
    }
    return INTR_ENOSPACE;
}

uint64_t sys_interrupt_tag_destroy(uint64_t tag, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    std::printf("[sys_interrupt] tag_destroy(%u)\n", low32(tag));
    std::lock_guard<std::mutex> il(g_intr.lock);
    // The full 64-bit value is compared, so a tag with high bits set is refused instead of being
    // cut down to a valid index.
    if (tag >= LV2_INTERRUPT_TAG_COUNT || !g_intr.tags[tag].used) return INTR_EBADID;
    g_intr.tags[tag].used = 0;
    return 0;
}

// Records the thread and its argument under a live tag and hands back the slot index as the
// handle. The tag is tested before the address range, so if both are bad the caller gets
// INTR_EBADID.
uint64_t sys_interrupt_thread_establish(uint64_t handle_addr, uint64_t tag, uint64_t thread, uint64_t arg,
                                        uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[sys_interrupt] thread_establish(tag=%u)\n", low32(tag));
    uint32_t addr = low32(handle_addr);
    if (addr == 0) return INTR_EINVAL_ADDR;
    std::lock_guard<std::mutex> il(g_intr.lock);
    if (tag >= LV2_INTERRUPT_TAG_COUNT || !g_intr.tags[tag].used) return INTR_EBADID;
    if (!vm_range_ok(addr, 4)) return lv2_result(CELL_EFAULT);
    for (uint32_t i = 0; i < LV2_INTERRUPT_THREAD_COUNT; ++i) {
        if (g_intr.threads[i].used) continue;
        g_intr.threads[i] = Lv2InterruptThread{1, low32(tag), thread, arg};
        guest_store32(addr, i);
        return 0;
    }
    return INTR_ENOSPACE;
}

// Frees the slot for the next establish, which may hand out the same handle again. A handle
// already released gives INTR_EBADID.
uint64_t sys_interrupt_thread_disestablish(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t) {
    std::printf("[sys_interrupt] thread_disestablish(%u)\n", low32(handle));
    std::lock_guard<std::mutex> il(g_intr.lock);
    if (handle >= LV2_INTERRUPT_THREAD_COUNT || !g_intr.threads[handle].used) return INTR_EBADID;
    g_intr.threads[handle].used = 0;
    return 0;
}
