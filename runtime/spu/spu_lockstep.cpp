// The lockstep gate (SPU_LOCKSTEP): at most one SPU context runs lifted code at a time, and a token
// passes among the registered contexts after a quantum of hops or when its holder blocks. Off unless
// the switch arms it; then every operation but the armed test returns at once.
#include "runtime/spu/spu_runtime.h"

#include "runtime/env_switch.h"
#include "platform/platform_thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

// Lets one SPU context at a time run lifted code by passing a single token around a ring of
// registered rows. A context registers with enter, counts hops while it runs, gives the token up
// around a blocking wait with block and unblock, and frees its row with leave. The rows, the
// holder and the counters in the Gate change only under its lock, and waiters sleep on its
// condition variable until the holder is themselves or nobody. The atomic below decides whether
// any of this happens: 0 is not read yet, 1 is being read, 2 is off and 3 is on.
std::atomic<int> spu_lockstep_armed{0};

namespace {

constexpr uint32_t RING_ROWS = 32;
constexpr uint64_t STARVATION_NS = 5000000000ull;

struct GateRow {
    SpuContext *ctx;
    uint32_t registered;
    // 0 while the context is blocked. Such a row stays registered but next_runnable skips it, so
    // the token never goes to a context that cannot use it.
    uint32_t runnable;
};

struct Gate {
    std::mutex lock;
    std::condition_variable cond;
    GateRow rows[RING_ROWS];
    uint32_t row_count = 0;
    SpuContext *holder = nullptr;
    uint64_t holder_since = 0;
    uint64_t passes = 0;
    uint32_t full_reports = 0;
    uint32_t starvation_reports = 0;
};

Gate &gate() {
    // Never destroyed: SPU threads may still pass through it while the process ends.
    static Gate *g = new Gate();
    return *g;
}

// Hops a holder may make before it offers the token: with 65536, hops 1 to 65535 return early and
// the next one enters the gate. It is written before the switch is published as 3.
uint64_t g_quantum = 65536;

uint64_t now_ns() {
    return platform_monotonic_ns();
}

int row_of(Gate &g, SpuContext *ctx) {
    for (uint32_t i = 0; i < g.row_count; ++i)
        if (g.rows[i].registered != 0 && g.rows[i].ctx == ctx) return static_cast<int>(i);
    return -1;
}

// The next registered and runnable row after `from`, cyclically, other than from itself.
int next_runnable(Gate &g, int from) {
    // Starts one past `from` and wraps: with 3 rows and from 2 it tries row 0, then row 1.
    // Stopping before k reaches row_count leaves `from` itself out.
    for (uint32_t k = 1; k < g.row_count; ++k) {
        const uint32_t i = (static_cast<uint32_t>(from) + k) % g.row_count;
        if (g.rows[i].registered != 0 && g.rows[i].runnable != 0) return static_cast<int>(i);
    }
    return -1;
}

void take_token(Gate &g, SpuContext *ctx) {
    const uint64_t now = now_ns();
    // The mark was set on entry or in the last pass, so the sum covers time spent blocked as well
    // as time spent waiting for the token.
    ctx->lockstep_waited += now - ctx->lockstep_mark;
    g.holder = ctx;
    g.holder_since = now;
}

void wait_for_token(Gate &g, std::unique_lock<std::mutex> &hold, SpuContext *ctx) {
    // A free token is taken at once. The wait drops the lock, and the predicate is tested again
    // after each wake because notify_all wakes every waiter.
    if (g.holder != nullptr && g.holder != ctx) g.cond.wait(hold, [&] { return g.holder == ctx || g.holder == nullptr; });
    take_token(g, ctx);
}

// The hand-over step; the caller holds the lock.
bool pass(Gate &g, SpuContext *ctx, uint32_t runnable) {
    const int row = row_of(g, ctx);
    ctx->lockstep_mark = now_ns();
    if (g.holder == ctx && row >= 0) {
        bool others = false;
        for (uint32_t i = 0; i < g.row_count; ++i) others |= static_cast<int>(i) != row && g.rows[i].registered != 0;
        if (others && ctx->lockstep_mark - g.holder_since > STARVATION_NS && g.starvation_reports < 10) {
            ++g.starvation_reports;
            std::fprintf(stderr, "[lockstep] STARVATION token held >5s by spu=%X pc=0x%05X (pass #%llu)\n",
                         ctx->thread_id, ctx->pc & SPU_LS_MASK, static_cast<unsigned long long>(g.passes));
        }
    }
    // Recorded even when ctx does not hold the token, so that a later pass by the holder sees the
    // right state.
    if (row >= 0) g.rows[row].runnable = runnable;
    if (g.holder != ctx) return false;
    const int next = row >= 0 ? next_runnable(g, row) : -1;
    if (next >= 0) {
        g.holder = g.rows[next].ctx;
        g.passes += 1;
        g.cond.notify_all();
        return true;
    }
    // Nobody else can run: the token becomes free instead of staying with a context that may be
    // about to block. The false result tells a hop that it can take it straight back.
    g.holder = nullptr;
    g.cond.notify_all();
    return false;
}

}  // namespace

bool spu_lockstep_enabled() {
    int s = spu_lockstep_armed.load(std::memory_order_acquire);
    if (s >= 2) return s == 3;
    int expected = 0;
    // One thread wins the step from 0 to 1 and reads the environment; the others spin below until
    // it stores 2 or 3.
    if (spu_lockstep_armed.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        const char *v = std::getenv("SPU_LOCKSTEP");
        const bool on = v != nullptr && v[0] != '\0' && v[0] != '0';
        if (on) {
            g_quantum = env_number("SPU_LOCKSTEP_QUANTUM", 65536, 10);
            if (g_quantum == 0) g_quantum = 1;
            std::fprintf(stderr, "[lockstep] ARMED quantum=%llu (SPU_LOCKSTEP=1; unset to disable)\n",
                         static_cast<unsigned long long>(g_quantum));
        }
        spu_lockstep_armed.store(on ? 3 : 2, std::memory_order_release);
        return on;
    }
    while ((s = spu_lockstep_armed.load(std::memory_order_acquire)) < 2) platform_cpu_relax();
    return s == 3;
}

void spu_lockstep_enter(SpuContext *ctx) {
    if (!spu_lockstep_enabled()) return;
    Gate &g = gate();
    std::unique_lock<std::mutex> hold(g.lock);
    ctx->lockstep_hops = 0;
    ctx->lockstep_mark = now_ns();
    int row = -1;
    // Rows given up by leave are used again before the ring grows, since row_count never shrinks.
    for (uint32_t i = 0; i < g.row_count && row < 0; ++i)
        if (g.rows[i].registered == 0) row = static_cast<int>(i);
    if (row < 0 && g.row_count < RING_ROWS) row = static_cast<int>(g.row_count++);
    if (row < 0) {
        if (g.full_reports < 4) {
            ++g.full_reports;
            std::fprintf(stderr, "[lockstep] WARNING ring full -- spu=%X runs UNGATED\n", ctx->thread_id);
        }
        return;
    }
    g.rows[row] = GateRow{ctx, 1, 1};
    if (g.holder == ctx) return;
    wait_for_token(g, hold, ctx);
}

void spu_lockstep_hop_gated(SpuContext *ctx) {
    if (spu_lockstep_armed.load(std::memory_order_relaxed) != 3 && !spu_lockstep_enabled()) return;
    if (++ctx->lockstep_hops < g_quantum) return;
    ctx->lockstep_hops = 0;
    Gate &g = gate();
    std::unique_lock<std::mutex> hold(g.lock);
    if (row_of(g, ctx) < 0) return;  // a run that went ungated
    if (pass(g, ctx, 1)) {
        g.cond.wait(hold, [&] { return g.holder == ctx || g.holder == nullptr; });
    }
    take_token(g, ctx);
}

void spu_lockstep_block(SpuContext *ctx) {
    if (!spu_lockstep_enabled()) return;
    Gate &g = gate();
    std::lock_guard<std::mutex> hold(g.lock);
    pass(g, ctx, 0);
}

void spu_lockstep_unblock(SpuContext *ctx) {
    if (!spu_lockstep_enabled()) return;
    Gate &g = gate();
    std::unique_lock<std::mutex> hold(g.lock);
    const int row = row_of(g, ctx);
    if (row < 0) return;
    g.rows[row].runnable = 1;
    wait_for_token(g, hold, ctx);
}

void spu_lockstep_leave(SpuContext *ctx) {
    if (!spu_lockstep_enabled()) return;
    Gate &g = gate();
    std::lock_guard<std::mutex> hold(g.lock);
    const int row = row_of(g, ctx);
    if (row < 0) return;
    if (g.holder == ctx) {
        const int next = next_runnable(g, row);
        // The successor is looked up first and the row freed afterwards; both happen under the
        // lock, so no other thread sees the step between them.
        g.rows[row].registered = 0;
        if (next >= 0) {
            g.holder = g.rows[next].ctx;
            g.holder_since = now_ns();
        } else {
            g.holder = nullptr;
        }
        g.cond.notify_all();
    } else {
        g.rows[row].registered = 0;
    }
}

uint64_t spu_lockstep_passes() {
    if (!spu_lockstep_enabled()) return 0;
    Gate &g = gate();
    std::lock_guard<std::mutex> hold(g.lock);
    return g.passes;
}
