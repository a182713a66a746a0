// Per-frame performance accounting and the busy span.
//
// Phase times live in each thread's own record and need no lock. The three time-weighted wait
// counters and the flip snapshot ring share one reader/writer lock (changes and snapshots
// exclusive, ring reads shared). The method buckets and the per-frame state belong to the frame
// clock thread, which walks the FIFO and presents; the report state has its own small lock because
// the present worker reports the frames it presents.
#include "runtime/diag/perf.h"

#include "platform/platform_thread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

// Measures where the time of each guest frame goes and prints stall lines and 20-frame summaries.
// Phase calls add elapsed time to the calling thread's record, while wait calls change shared
// counters that integrate waiting threads over time. At a flip, perf_flip_snapshot stores those
// counters in a ring; perf_flip_stats later takes the entry by flip id, forms differences from the
// previous frame and fills a PerfFrameStats. perf_frame_report prints from that record alone and
// may run on another thread. Clock hooks must be set before perf_init. The busy span at the end is
// an independent nesting counter with a start time.
std::atomic<bool> g_perf_enabled{false};

namespace {

constexpr int PERF_KINDS = 5;
constexpr uint32_t SNAPSHOT_RING = 8;
constexpr uint32_t METHOD_BUCKETS = 0x4002;  // offsets / 4, then the two non-method ids
constexpr uint32_t METHOD_INDEX_SPECIAL = 0x4000;
constexpr uint32_t METHOD_SPECIAL_BIAS = 0xC000;
constexpr double STALL_MS = 34.5;
constexpr double TOP_METHOD_MS = 5.0;
constexpr uint32_t AVERAGE_WINDOW = 20;

struct PerfThreadRecord {
    int32_t main;
    // Flags, not depths: the end of an inner phase of the same kind clears the flag for the outer
    // one too, so a kind must not be nested in itself.
    int32_t in_kind0;
    int32_t in_kind4;
    uint64_t kind[PERF_KINDS];
    // Present time spent inside a FIFO walk. It is also part of kind[4], and is kept apart so that
    // it can be taken out of the walk's time.
    uint64_t kind4_in_kind0;
    double present_wait_ms;
    // One bit for each wait class this thread is currently in, which keeps its enters and leaves
    // paired.
    uint32_t wait_bits;
};

thread_local PerfThreadRecord t_perf;

// Threads inside × time, brought up to date at every change.
struct WaitCounter {
    // Sum of waiting threads multiplied by ticks: two threads waiting for 5 ms add 10 ms. A
    // frame's wait time can therefore exceed the length of the frame.
    uint64_t integral;
    uint64_t last;
    uint32_t inside;
};

struct FlipSnapshot {
    uint64_t counter;
    uint64_t main_cpu;
    uint64_t all_waiters;
    uint64_t main_waiter;
    uint64_t main_sleep;
    uint32_t flip_id;
    uint32_t zero;
};

struct MethodBucket {
    uint64_t busy;
    uint64_t count;
    // The frame the sums belong to. A bucket with another id counts as empty, which saves clearing
    // the whole array at each frame.
    uint64_t frame;
};

// What the previous per-frame record saw, for the differences of the next one.
struct FrameBase {
    double t_ms;
    uint64_t kind[PERF_KINDS];
    uint64_t kind4_in_kind0;
    double present_wait_ms;
    bool have_snapshot;
    FlipSnapshot snapshot;
    double total_ppu, total_fifo_other, total_tex, total_blit, total_spu_wait, total_spu_main, total_sleep;
};

struct ReportState {
    bool have_prev;
    double prev_end_ms;
    double prev_lag_ms;
    uint32_t window_count;
    double window_start_ms;
    double base_ppu, base_fifo_other, base_tex, base_blit, base_spu_wait, base_spu_main, base_sleep;
};

struct PerfState {
    bool averages;
    bool stall_trace;
    double ms_per_tick;
    PerfClockOps ops;
    std::shared_mutex lock;  // the accounting lock
    PlatformThreadCpuClock main_clock;
    WaitCounter all_waiters;
    WaitCounter main_waiter;
    WaitCounter main_sleep;
    FlipSnapshot ring[SNAPSHOT_RING];
    MethodBucket buckets[METHOD_BUCKETS];
    uint64_t frame_id;
    uint32_t busiest;
    uint64_t frame_busy;
    FrameBase base;
    std::mutex report_lock;
    ReportState report;
};

PerfState s_perf;

uint64_t host_now() {
    return platform_monotonic_ns();
}

// Only read under the accounting lock, so perf_shutdown cannot close the clock under a reader.
uint64_t host_main_cpu_100ns() {
    // The clock gives microseconds; times 10 makes the 100 ns units that the snapshots store.
    return platform_thread_cpu_clock_us(&s_perf.main_clock) * 10;
}

uint64_t now() {
    return s_perf.ops.now != nullptr ? s_perf.ops.now() : host_now();
}

uint64_t main_cpu_100ns() {
    return s_perf.ops.main_cpu_100ns != nullptr ? s_perf.ops.main_cpu_100ns() : host_main_cpu_100ns();
}

// Adds the time since the last change at the old number of threads, so it has to run before inside
// changes. On the very first call last is 0, but inside is 0 as well, so nothing is added.
void counter_catch_up(WaitCounter *c, uint64_t t) {
    if (t > c->last) c->integral += static_cast<uint64_t>(c->inside) * (t - c->last);
    c->last = t;
}

void counter_step(WaitCounter *c, uint64_t t, int delta) {
    counter_catch_up(c, t);
    c->inside = static_cast<uint32_t>(static_cast<int64_t>(c->inside) + delta);
}

int switch_number(const char *name) {
    const char *s = std::getenv(name);
    if (s == nullptr) return 0;
    return static_cast<int>(std::strtol(s, nullptr, 10));
}

double ticks_ms(double ticks) {
    return ticks * s_perf.ms_per_tick;
}

double delta_ticks(uint64_t now_v, uint64_t then_v) {
    // Subtracts as doubles so that a counter that went backwards gives a small negative number
    // instead of a huge unsigned one.
    return static_cast<double>(now_v) - static_cast<double>(then_v);
}

uint32_t bucket_method(uint32_t index) {
    // Inverse of the index choice in perf_account_rsx_method: index 0x3FFF gives method 0xFFFC,
    // and index 0x4000 gives 0x10000.
    return index < METHOD_INDEX_SPECIAL ? index * 4 : index + METHOD_SPECIAL_BIAS;
}

}  // namespace

void perf_set_clock_ops(const PerfClockOps *ops) {
    s_perf.ops = ops != nullptr ? *ops : PerfClockOps{};
}

void perf_init() {
    // Leaves everything off unless one of the two variables parses to a non-zero number; PERF=yes
    // parses to 0 and counts as off.
    bool averages = switch_number("PERF") != 0;
    bool stall = switch_number("RSX_STALL_TRACE") != 0;
    if (!averages && !stall) return;
    // The counter is the monotonic clock in nanoseconds: its frequency is always known.
    s_perf.ms_per_tick = 1000.0 / 1e9;
    // The calling thread becomes the main one for the wait classes, and its CPU clock is the one
    // opened below, so this has to be called on the main PPU thread.
    t_perf.main = 1;
    if (s_perf.ops.main_cpu_100ns == nullptr && !platform_thread_cpu_clock_open_self(&s_perf.main_clock)) {
        std::fprintf(stderr, "[PERF guest] main PPU CPU counter unavailable\n");
    }
    s_perf.averages = averages;
    s_perf.stall_trace = stall;
    // Frame ids start at 1 because untouched buckets hold frame 0 and must not look current.
    s_perf.frame_id = 1;
    // Set last, with release order, so that a thread that sees the flag with acquire also sees the
    // settings above.
    g_perf_enabled.store(true, std::memory_order_release);
}

void perf_shutdown() {
    if (!perf_enabled()) return;
    // The exclusive lock waits for a running flip snapshot, which reads the main thread's CPU
    // clock under the same lock.
    std::unique_lock<std::shared_mutex> g(s_perf.lock);
    platform_thread_cpu_clock_close(&s_perf.main_clock);
}

uint64_t perf_phase_begin(int kind) {
    if (kind == PERF_KIND_FIFO) t_perf.in_kind0 = 1;
    if (kind == PERF_KIND_PRESENT) t_perf.in_kind4 = 1;
    return now();
}

void perf_phase_end(int kind, uint64_t start) {
    if (kind < 0 || kind >= PERF_KINDS) return;
    uint64_t t = now();
    // A clock reading not later than the start counts as zero instead of wrapping to an enormous
    // duration.
    uint64_t d = t > start ? t - start : 0;
    PerfThreadRecord &r = t_perf;
    switch (kind) {
        case PERF_KIND_FIFO:
            r.kind[0] += d;
            r.in_kind0 = 0;
            break;
        case PERF_KIND_DRAW:
        case PERF_KIND_BLIT:
            // Draws and blits are the parts of a walk; outside one they are not FIFO time.
            if (r.in_kind0 != 0) r.kind[kind] += d;
            break;
        case PERF_KIND_TEXTURE:
            r.kind[3] += d;
            break;
        case PERF_KIND_PRESENT:
            r.kind[4] += d;
            // Recorded a second time so that perf_flip_stats can subtract this part from the FIFO
            // time that encloses it.
            if (r.in_kind0 != 0) r.kind4_in_kind0 += d;
            r.in_kind4 = 0;
            break;
        default:
            break;
    }
}

void perf_add_present_wait(double seconds) {
    // During a present phase the wait is already part of kind[4]. Adding it here as well would
    // make perf_flip_stats subtract it twice from busy_ms.
    if (t_perf.in_kind4 == 0) t_perf.present_wait_ms += seconds * 1000.0;
}

// Returns 1 only when this call started the wait. On 0 the caller must not call perf_phase_leave,
// since that would end an outer wait of the same class. The range check keeps the shift within 32
// bits, and main-sleep waits are counted for the main thread only.
int perf_phase_enter(int cls) {
    if (cls < 0 || cls > 31) return 0;
    if (cls == PERF_WAIT_MAIN_SLEEP && t_perf.main == 0) return 0;
    uint32_t bit = 1u << cls;
    if ((t_perf.wait_bits & bit) != 0) return 0;
    t_perf.wait_bits |= bit;
    perf_phase_counter_step(cls, +1);
    return 1;
}

void perf_phase_leave(int cls) {
    if (cls < 0 || cls > 31) return;
    uint32_t bit = 1u << cls;
    // A leave without its enter would drive the count below zero and every integral with it.
    if ((t_perf.wait_bits & bit) == 0) return;
    perf_phase_counter_step(cls, -1);
    t_perf.wait_bits &= ~bit;
}

void perf_phase_counter_step(int cls, int delta) {
    std::unique_lock<std::shared_mutex> g(s_perf.lock);
    // The time is read after taking the lock, so changes reach the counters in the order of their
    // timestamps.
    uint64_t t = now();
    if (cls == PERF_WAIT_MAIN_SLEEP) {
        counter_step(&s_perf.main_sleep, t, delta);
        return;
    }
    // Every class other than main sleep lands in the same counter, so a thread inside two such
    // classes at once is counted twice.
    counter_step(&s_perf.all_waiters, t, delta);
    if (t_perf.main != 0) counter_step(&s_perf.main_waiter, t, delta);
}

PerfSpan *perf_span_begin(PerfSpan *span) {
    span->start = now();
    // Remembers the nested phase time so far. The growth until the method is accounted is what
    // draws, blits and presents took, and it is not the method's own work.
    span->nested = t_perf.kind[PERF_KIND_DRAW] + t_perf.kind[PERF_KIND_BLIT] + t_perf.kind4_in_kind0;
    return span;
}

void perf_account_rsx_method(const PerfSpan *span, uint32_t method, uint64_t count) {
    uint64_t t = now();
    uint64_t nested = t_perf.kind[PERF_KIND_DRAW] + t_perf.kind[PERF_KIND_BLIT] + t_perf.kind4_in_kind0;
    uint64_t waited = nested - span->nested;
    uint64_t elapsed = t > span->start ? t - span->start : 0;
    // Nothing is left for the method itself, so neither its time nor its count is recorded. This
    // also keeps the unsigned subtraction below from wrapping: with 10 ticks elapsed and 4 nested,
    // busy is 6.
    if (waited >= elapsed) return;
    uint32_t index;
    if (method < PERF_METHOD_FIFO_A) {
        index = method / 4;
    } else if (method <= PERF_METHOD_FIFO_B) {
        index = method - METHOD_SPECIAL_BIAS;
    } else {
        return;  // no bucket
    }
    MethodBucket &b = s_perf.buckets[index];
    // First use in this frame: drops the sums of the older frame and stamps the bucket with the
    // current id.
    if (b.frame != s_perf.frame_id) b = MethodBucket{0, 0, s_perf.frame_id};
    uint64_t busy = elapsed - waited;
    b.busy += busy;
    b.count += count;
    s_perf.frame_busy += busy;
    const MethodBucket &top = s_perf.buckets[s_perf.busiest];
    // A leader left over from an earlier frame loses to any bucket of this one, whatever its old
    // time was.
    if (top.frame != s_perf.frame_id || top.busy < b.busy) s_perf.busiest = index;
}

void perf_flip_snapshot(uint64_t flip_id) {
    std::unique_lock<std::shared_mutex> g(s_perf.lock);
    uint64_t t = now();
    FlipSnapshot e{};
    e.counter = t;
    e.main_cpu = main_cpu_100ns();
    // Brings the counters up to t without changing the number of waiters, so waits still in
    // progress are included up to the moment of the flip.
    counter_catch_up(&s_perf.all_waiters, t);
    counter_catch_up(&s_perf.main_waiter, t);
    counter_catch_up(&s_perf.main_sleep, t);
    e.all_waiters = s_perf.all_waiters.integral;
    e.main_waiter = s_perf.main_waiter.integral;
    e.main_sleep = s_perf.main_sleep.integral;
    e.flip_id = static_cast<uint32_t>(flip_id);
    // A ring entry lasts for 8 flips. The stored id is cut to 32 bits, which still selects the
    // same slot because 8 divides 2^32.
    s_perf.ring[flip_id % SNAPSHOT_RING] = e;
}

// Must run on the frame clock thread, because the phase times come from the caller's own record
// and the base and buckets have no lock. Each call moves the base forward, so it should be called
// once per frame.
void perf_flip_stats(uint32_t flip_id, PerfFrameStats *stats) {
    FrameBase &base = s_perf.base;
    double t_ms = ticks_ms(static_cast<double>(now()));
    std::memset(stats, 0, sizeof *stats);
    stats->t_ms = t_ms;
    stats->flip_id = flip_id;

    FlipSnapshot e;
    {
        std::shared_lock<std::shared_mutex> g(s_perf.lock);
        e = s_perf.ring[flip_id % SNAPSHOT_RING];
    }
    // An entry never written has counter 0; one left from an older flip has another id.
    if (e.counter != 0 && e.flip_id == flip_id && (!base.have_snapshot || e.counter > base.snapshot.counter)) {
        if (base.have_snapshot) {
            const FlipSnapshot &l = base.snapshot;
            // The interval is given only for consecutive flips. After a skipped one dt_ms stays 0,
            // while the CPU and wait figures cover the whole gap since the last snapshot used.
            if (flip_id == l.flip_id + 1) stats->dt_ms = ticks_ms(delta_ticks(e.counter, l.counter));
            double cpu = delta_ticks(e.main_cpu, l.main_cpu);
            // Turns 100 ns units into milliseconds: 160000 units are 16 ms.
            stats->ppu_ms = (cpu > 0 ? cpu : 0) / 10000.0;
            stats->spu_wait_ms = ticks_ms(delta_ticks(e.all_waiters, l.all_waiters));
            stats->spu_main_ms = ticks_ms(delta_ticks(e.main_waiter, l.main_waiter));
            stats->sleep_ms = ticks_ms(delta_ticks(e.main_sleep, l.main_sleep));
        }
        base.snapshot = e;
        base.have_snapshot = true;
    }

    const PerfThreadRecord &r = t_perf;
    // The first call has nothing to compare with, so it only sets the base and leaves the phase
    // figures at 0.
    if (base.t_ms != 0) {
        double k0 = delta_ticks(r.kind[0], base.kind[0]);
        double k1 = delta_ticks(r.kind[1], base.kind[1]);
        double k2 = delta_ticks(r.kind[2], base.kind[2]);
        double k3 = delta_ticks(r.kind[3], base.kind[3]);
        double k4 = delta_ticks(r.kind[4], base.kind[4]);
        double k4in0 = delta_ticks(r.kind4_in_kind0, base.kind4_in_kind0);
        // Walk time without its draws and presents: 12 ms with 5 ms of draws and 3 ms of presents
        // leaves 4 ms. Blits are not taken out, so they appear both here and in blit_ms.
        double other = ticks_ms(k0 - k1 - k4in0);
        stats->fifo_other_ms = other > 0 ? other : 0;
        stats->tex_ms = ticks_ms(k3);
        stats->blit_ms = ticks_ms(k2);
        // Time since the previous record minus presents and minus waits outside presents. A 33 ms
        // interval with 4 ms of presents and 9 ms of waits gives 20 ms busy.
        stats->busy_ms = (t_ms - base.t_ms) - ticks_ms(k4) - (r.present_wait_ms - base.present_wait_ms);
    }

    if (s_perf.stall_trace) {
        if (stats->fifo_other_ms > TOP_METHOD_MS) {
            const MethodBucket &top = s_perf.buckets[s_perf.busiest];
            double unaccounted = stats->fifo_other_ms - stats->blit_ms - ticks_ms(static_cast<double>(s_perf.frame_busy));
            // Names the busiest method only if the time no bucket explains is not larger than that
            // method's own. With 9 ms other, 1 ms of blits and 6 ms in buckets, 2 ms are
            // unexplained, so a top method of 3 ms is named and one of 1 ms is not.
            if (top.frame != s_perf.frame_id || unaccounted > ticks_ms(static_cast<double>(top.busy))) {
                stats->top_method = PERF_METHOD_NONE;
            } else {
                stats->top_method = bucket_method(s_perf.busiest);
                stats->top_method_count = static_cast<uint32_t>(top.count);
            }
        }
        // A new id makes every bucket stale at once, including the busiest one.
        s_perf.frame_id++;
        s_perf.frame_busy = 0;
    }

    base.total_ppu += stats->ppu_ms;
    base.total_fifo_other += stats->fifo_other_ms;
    base.total_tex += stats->tex_ms;
    base.total_blit += stats->blit_ms;
    base.total_spu_wait += stats->spu_wait_ms;
    base.total_spu_main += stats->spu_main_ms;
    base.total_sleep += stats->sleep_ms;
    // Running totals travel with the record so that the reporter can form window sums by
    // subtraction; frames that are never reported still count in them.
    stats->total_ppu_ms = base.total_ppu;
    stats->total_fifo_other_ms = base.total_fifo_other;
    stats->total_tex_ms = base.total_tex;
    stats->total_blit_ms = base.total_blit;
    stats->total_spu_wait_ms = base.total_spu_wait;
    stats->total_spu_main_ms = base.total_spu_main;
    stats->total_sleep_ms = base.total_sleep;
    for (int k = 0; k < PERF_KINDS; k++) base.kind[k] = r.kind[k];
    base.kind4_in_kind0 = r.kind4_in_kind0;
    base.present_wait_ms = r.present_wait_ms;
    base.t_ms = t_ms;
}

void perf_frame_report(const PerfFrameStats *stats, double end_ms) {
    // A time of 0 marks a record that perf_flip_stats has not filled.
    if (stats == nullptr || stats->t_ms == 0) return;
    std::lock_guard<std::mutex> g(s_perf.report_lock);
    ReportState &rs = s_perf.report;
    double lag = end_ms - stats->t_ms;
    if (s_perf.stall_trace && rs.have_prev) {
        double lag_growth = lag - rs.prev_lag_ms;
        // Takes the growth of the reporting delay out of the interval between frame ends. If the
        // previous frame ended at 100 with a lag of 5, and this one ends at 150 with a lag of 15,
        // the interval is 50 and 40 remain.
        double own = (end_ms - rs.prev_end_ms) - (lag_growth > 0 ? lag_growth : 0);
        // All three must exceed the limit: the flip interval, the busy time of the frame clock
        // thread and the interval corrected for lag. A frame that was long only because of waiting
        // is not reported.
        if (stats->dt_ms > STALL_MS && stats->busy_ms > STALL_MS && own > STALL_MS) {
            char tail[64] = "";
            // Method 0 is a valid offset, so only a zero method together with a zero count means
            // that none was recorded.
            if (stats->fifo_other_ms > TOP_METHOD_MS && (stats->top_method != 0 || stats->top_method_count != 0)) {
                std::snprintf(tail, sizeof tail, " fifo_top_method=0x%X fifo_words=%llu", stats->top_method,
                              static_cast<unsigned long long>(stats->top_method_count));
            }
            std::fprintf(stderr,
                         "[RSX stall] qpc_end_ms=%.3f flip=%u phase=guest-spike dt_ms=%.3f ppu_ms=%.3f "
                         "fifo_other_ms=%.3f tex_ms=%.3f blit_ms=%.3f spu_wait_ms=%.3f spu_main_ms=%.3f "
                         "sleep_ms=%.3f%s\n",
                         end_ms, stats->flip_id, stats->dt_ms, stats->ppu_ms, stats->fifo_other_ms, stats->tex_ms,
                         stats->blit_ms, stats->spu_wait_ms, stats->spu_main_ms, stats->sleep_ms, tail);
        }
    }
    if (s_perf.averages) {
        // A window starts at the end of the frame before it, so its span covers the first frame
        // too. The very first window has no such frame and starts at the end of its own first one.
        if (rs.window_count == 0) rs.window_start_ms = rs.have_prev ? rs.prev_end_ms : end_ms;
        rs.window_count++;
        if (rs.window_count == AVERAGE_WINDOW) {
            // The figures are sums over the 20 frames in seconds, not divided by n.
            std::fprintf(stderr,
                         "[PERF guest] n=%u qpc_start_ms=%.3f qpc_end_ms=%.3f ppu_exec=%.6f fifo_other=%.6f "
                         "tex_upload=%.6f nv3089_blit=%.6f spu_wait=%.6f spu_wait_main=%.6f guest_sleep=%.6f\n",
                         AVERAGE_WINDOW, rs.window_start_ms, end_ms, (stats->total_ppu_ms - rs.base_ppu) / 1000.0,
                         (stats->total_fifo_other_ms - rs.base_fifo_other) / 1000.0,
                         (stats->total_tex_ms - rs.base_tex) / 1000.0, (stats->total_blit_ms - rs.base_blit) / 1000.0,
                         (stats->total_spu_wait_ms - rs.base_spu_wait) / 1000.0,
                         (stats->total_spu_main_ms - rs.base_spu_main) / 1000.0,
                         (stats->total_sleep_ms - rs.base_sleep) / 1000.0);
            rs.base_ppu = stats->total_ppu_ms;
            rs.base_fifo_other = stats->total_fifo_other_ms;
            rs.base_tex = stats->total_tex_ms;
            rs.base_blit = stats->total_blit_ms;
            rs.base_spu_wait = stats->total_spu_wait_ms;
            rs.base_spu_main = stats->total_spu_main_ms;
            rs.base_sleep = stats->total_sleep_ms;
            rs.window_count = 0;
        }
    }
    rs.have_prev = true;
    rs.prev_end_ms = end_ms;
    rs.prev_lag_ms = lag;
}

// ---- Busy span ----

namespace {

std::atomic<int32_t> s_busy_depth{0};
std::atomic<int64_t> s_busy_start{0};

}  // namespace

void busy_span_enter() {
    // Only the step from depth 0 to 1 records the time; nested enters leave the start of the
    // outermost span in place.
    if (s_busy_depth.fetch_add(1, std::memory_order_acq_rel) == 0) {
        s_busy_start.store(static_cast<int64_t>(platform_monotonic_ns()), std::memory_order_release);
    }
}

int64_t busy_span_leave() {
    int32_t prev = s_busy_depth.fetch_sub(1, std::memory_order_acq_rel);
    if (prev <= 0) {
        // A leave without its enter: undo it, so the next span still starts from depth 0.
        s_busy_depth.fetch_add(1, std::memory_order_acq_rel);
        return s_busy_start.exchange(0, std::memory_order_acq_rel);
    }
    // The last leave hands back the start time and clears it. An inner leave returns the depth
    // that remains instead, so leaving from depth 3 gives 2, and callers must tell a small depth
    // from a timestamp.
    if (prev == 1) return s_busy_start.exchange(0, std::memory_order_acq_rel);
    return prev - 1;
}

int32_t busy_span_depth() {
    return s_busy_depth.load(std::memory_order_acquire);
}

int64_t busy_span_start() {
    return s_busy_start.load(std::memory_order_acquire);
}
