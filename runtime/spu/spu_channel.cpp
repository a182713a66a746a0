// SPU channels: the three operations lifted code and the interpreter turn rdch, wrch and rchcnt
// into, the blocking wait of the channels that can block, the event words, the decrementer, SRR0,
// the mailboxes as the SPU side sees them, and the diagnostics of channel traffic.
//
// A producer on another thread changes a queue (under its spin lock) or an event bit (atomically),
// then wakes the context: the wake takes ch_lock, and the wait tests readiness under ch_lock, so a
// wake can never fall between the test and the sleep. The 10 ms slices stay as a backstop, and
// each slice also looks for a stop request (group terminate, raw-SPU destroy).
#include "runtime/spu/spu_hooks.h"

#include "runtime/diag/diag.h"
#include "runtime/env_switch.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/spu/spu_mfc.h"
#include "runtime/spu/spu_registry.h"
#include "runtime/spu/spu_runtime.h"
#include "runtime/spu/spu_threads.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Ticks per second of the decrementer. decrementer() scales elapsed nanoseconds by it, so one
// millisecond is 79,800 ticks.
constexpr uint64_t TIMEBASE_HZ = 79800000;

// Filled once from the environment by sw() and constant afterwards, so any thread may read it
// without a lock.
struct ChannelSwitches {
    uint32_t chhist;  // SPU_CHHIST period, 0 off
    bool polltrace;
    uint32_t whopolls;  // SPU_WHOPOLLS period, 0 off
    bool lsdump_set;
    uint32_t lsdump;
    bool dbg_mbox;
    bool mboxtrace;
    bool ch_block;
    bool any_diag;  // one test on the hot path
    uint64_t ftrace_min_ns;
};

// Read on every channel access and command: the test of the cached record stays inline.
[[gnu::always_inline]] inline const ChannelSwitches &sw() {
    // The function-local static is built on the first call, under the language's own guard against
    // racing threads. Changing the environment after that has no effect.
    static const ChannelSwitches s = [] {
        ChannelSwitches c{};
        if (const char *v = std::getenv("SPU_CHHIST")) {
            // Base 0 accepts decimal, hex and octal. Text that is empty, not a number or below 1
            // gives the default period, so SPU_CHHIST=0 still turns the histogram on with 2000;
            // only an unset variable leaves it off.
            const long n = std::strtol(v, nullptr, 0);
            c.chhist = n < 1 ? 2000 : static_cast<uint32_t>(n);
        }
        c.polltrace = std::getenv("SPU_POLLTRACE") != nullptr;
        if (const char *v = std::getenv("SPU_WHOPOLLS")) {
            const long n = std::strtol(v, nullptr, 0);
            c.whopolls = n < 1 ? 4000000 : static_cast<uint32_t>(n);
        }
        if (const char *v = std::getenv("SPU_LSDUMP")) {
            c.lsdump_set = true;
            // Parsed as hex, with or without a 0x prefix, and masked once here so that whopolls
            // can add its word offsets to it directly.
            c.lsdump = static_cast<uint32_t>(std::strtoul(v, nullptr, 16)) & SPU_LS_QUAD_MASK;
        }
        c.dbg_mbox = std::getenv("SPU_DBG_MBOX") != nullptr;
        c.mboxtrace = std::getenv("SPU_MBOXTRACE") != nullptr;
        c.ch_block = std::getenv("SPU_CH_BLOCK") != nullptr;
        // Covers just the switches that spu_rchcnt tests behind it. A new diagnostic in that block
        // must be added here too, or it stays silent when it is the only one switched on.
        c.any_diag = c.chhist != 0 || c.polltrace || c.whopolls != 0;
        // Given in microseconds and kept in nanoseconds, the unit wait_spans compares: 20 becomes
        // 20,000.
        c.ftrace_min_ns = env_number("PS3_FTRACE_MIN_US", 20) * 1000;
        return c;
    }();
    return s;
}

// ---- diagnostics ----------------------------------------------------------------------------------

enum HistKind { HIST_WRCH, HIST_RDCH, HIST_RCHCNT };

std::atomic<uint64_t> g_hist[3][128];
std::atomic<uint64_t> g_hist_calls[3];

// Counts one access and prints the table of its kind every period calls. The period must not be
// zero because it is a divisor; callers test the switch first. Channels are folded to 0..127 to
// stay inside the table.
void chhist(HistKind kind, uint32_t channel) {
    const uint32_t period = sw().chhist;
    g_hist[kind][channel & 127].fetch_add(1, std::memory_order_relaxed);
    const uint64_t n = g_hist_calls[kind].fetch_add(1, std::memory_order_relaxed) + 1;
    // fetch_add gives each caller its own n, so one thread prints for each multiple of the period.
    // Others keep counting meanwhile, so the printed counts need not add up to n.
    if (n % period != 0) return;
    static const char *const tags[3] = {"[chw]", "[chr]", "[chc]"};
    std::fprintf(stderr, "%s %llu calls\n", tags[kind], static_cast<unsigned long long>(n));
    for (uint32_t c = 0; c < 128; ++c) {
        const uint64_t v = g_hist[kind][c].load(std::memory_order_relaxed);
        if (v != 0) std::fprintf(stderr, "%s   ch%u: %llu\n", tags[kind], c, static_cast<unsigned long long>(v));
    }
}

// SPU_POLLTRACE classes of reads and counts.
std::atomic<uint64_t> g_read_class[10];
std::atomic<uint64_t> g_count_class[8];
std::atomic<uint64_t> g_reads{0};
std::atomic<uint64_t> g_counts{0};

// The result indexes both g_read_class and the names array in polltrace_read, so a new class means
// changing all three together.
uint32_t read_class(uint32_t ch) {
    switch (ch) {
    case 29: return 0;
    case 3: return 1;
    case 4: return 2;
    case 8: return 3;
    case 0: return 4;
    case 11: return 5;
    case 24: return 6;
    case 27: return 7;
    case 13: return 8;
    default: return 9;
    }
}

// Numbered differently from read_class: channel 3 is class 2 here and class 1 there. The order
// must match the names in polltrace_count.
uint32_t count_class(uint32_t ch) {
    switch (ch) {
    case 29: return 0;
    case 0: return 1;
    case 3: return 2;
    case 4: return 3;
    case 24: return 4;
    case 28: return 5;
    case 30: return 6;
    default: return 7;
    }
}

void polltrace_read(uint32_t ch) {
    g_read_class[read_class(ch)].fetch_add(1, std::memory_order_relaxed);
    const uint64_t n = g_reads.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % 2000000 != 0) return;
    static const char *const names[10] = {"InMbox", "Sig1", "Sig2", "Dec", "EvStat", "EvMask", "TagStat", "AtomStat",
                                          "MachStat", "other"};
    std::fprintf(stderr, "[rdch] %llu:", static_cast<unsigned long long>(n));
    for (int k = 0; k < 10; ++k)
        std::fprintf(stderr, " %s=%llu", names[k],
                     static_cast<unsigned long long>(g_read_class[k].load(std::memory_order_relaxed)));
    std::fprintf(stderr, "\n");
}

void polltrace_count(uint32_t ch) {
    g_count_class[count_class(ch)].fetch_add(1, std::memory_order_relaxed);
    const uint64_t n = g_counts.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % 2000000 != 0) return;
    static const char *const names[8] = {"InMbox", "EvStat", "Sig1", "Sig2", "TagStat", "OutMbox", "OutIntr", "other"};
    std::fprintf(stderr, "[pollcnt] %llu:", static_cast<unsigned long long>(n));
    for (int k = 0; k < 8; ++k)
        std::fprintf(stderr, " %s=%llu", names[k],
                     static_cast<unsigned long long>(g_count_class[k].load(std::memory_order_relaxed)));
    std::fprintf(stderr, "\n");
}

// SPU_WHOPOLLS: per SPU (thread id modulo 8) counts of rchcnt by channel and a snapshot. Each SPU's
// thread writes its snapshot and any of them prints all of them, so the snapshots are kept under a
// lock of their own; the context words other threads write are read as those threads write them.
struct WhoPolls {
    // Only channels 0 to 39 have a slot. whopolls leaves higher numbers out of this table but
    // still counts them in calls.
    std::atomic<uint64_t> counts[8][40];
    std::atomic<uint64_t> calls;
    std::mutex snap_lock;
    struct Snap {
        uint32_t pc, evstat, evmask, sig1, sig2, in, resv_valid, resv_ea, resv_match, lsa, r90;
        uint32_t line[8];
        uint32_t ls_words[8];
        uint32_t seen;
    } snap[8];
};
WhoPolls g_who;

// Refreshes the calling SPU's snapshot and, every whopolls calls, prints all of them. The lock is
// held through the printing, so no snapshot changes halfway through a report. Thread ids that are
// equal modulo 8 share a slot, and the last caller's snapshot stands.
void whopolls(SpuContext *ctx, uint32_t ch) {
    const uint32_t spu = ctx->thread_id & 7;
    if (ch < 40) g_who.counts[spu][ch].fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(g_who.snap_lock);
    WhoPolls::Snap &s = g_who.snap[spu];
    s.pc = ctx->pc & SPU_LS_MASK;
    s.evstat = spu_event_status_load(ctx);
    s.evmask = ctx->event_mask;
    s.sig1 = spu_mbox_count(&ctx->signal1);
    s.sig2 = spu_mbox_count(&ctx->signal2);
    s.in = spu_mbox_count(&ctx->in_mbox);
    s.resv_valid = spu_resv_active_load(ctx);
    s.resv_ea = ctx->resv_ea;
    // The range check must come first: it short-circuits the compare, so an address that is not
    // accessible yields 0 instead of being read. A 1 means memory still equals the copy in
    // resv_line.
    s.resv_match = vm_range_accessible(ctx->resv_ea, 128) && std::memcmp(vm_base + ctx->resv_ea, ctx->resv_line, 128) == 0;
    s.lsa = ctx->mfc.lsa;
    s.r90 = ctx->regs[90]._u32[0];
    // Takes the first 32 bytes of the 128-byte line as they lie in memory; the report swaps each
    // word's bytes when it prints them.
    std::memcpy(s.line, ctx->resv_line, sizeof s.line);
    if (sw().lsdump_set)
        for (int k = 0; k < 8; ++k) s.ls_words[k] = spu_ls_word(ctx, sw().lsdump + 4 * static_cast<uint32_t>(k));
    s.seen = 1;
    const uint64_t n = g_who.calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % sw().whopolls != 0) return;
    std::fprintf(stderr, "[whopolls] %llu rchcnt calls\n", static_cast<unsigned long long>(n));
    for (uint32_t k = 0; k < 8; ++k) {
        const WhoPolls::Snap &p = g_who.snap[k];
        // Slots no SPU has written yet are left out of the report.
        if (p.seen == 0) continue;
        std::fprintf(stderr,
                     "[whopolls] spu%u pc=0x%05X evstat=0x%X evmask=0x%X sig1=%u sig2=%u in=%u resv[valid=%u "
                     "ea=0x%08X same=%u] lsa=0x%05X r90=0x%08X line=%08X %08X %08X %08X %08X %08X %08X %08X counts:",
                     k, p.pc, p.evstat, p.evmask, p.sig1, p.sig2, p.in, p.resv_valid, p.resv_ea, p.resv_match, p.lsa,
                     p.r90, __builtin_bswap32(p.line[0]), __builtin_bswap32(p.line[1]), __builtin_bswap32(p.line[2]),
                     __builtin_bswap32(p.line[3]), __builtin_bswap32(p.line[4]), __builtin_bswap32(p.line[5]),
                     __builtin_bswap32(p.line[6]), __builtin_bswap32(p.line[7]));
        for (uint32_t c = 0; c < 40; ++c) {
            const uint64_t v = g_who.counts[k][c].load(std::memory_order_relaxed);
            if (v != 0) std::fprintf(stderr, " ch%u=%llu", c, static_cast<unsigned long long>(v));
        }
        if (sw().lsdump_set)
            std::fprintf(stderr, " ls[0x%05X]=%08X %08X %08X %08X %08X %08X %08X %08X", sw().lsdump, p.ls_words[0],
                         p.ls_words[1], p.ls_words[2], p.ls_words[3], p.ls_words[4], p.ls_words[5], p.ls_words[6],
                         p.ls_words[7]);
        std::fprintf(stderr, "\n");
    }
}

std::atomic<uint64_t> g_blocks{0};
std::atomic<uint32_t> g_outmbox_reports{0};
// End of this thread's previous wait in nanoseconds, 0 before the first. wait_spans uses it to
// draw the stretch of running between two waits.
__thread uint64_t t_prev_wait_end;

uint64_t ms_now() {
    return platform_monotonic_ns() / 1000000;
}

// The taskset shut-down check of every read and write: true when the SPU was stopped (and no run
// was active to leave).
bool taskset_shut_down_slow(SpuContext *ctx, void (*current)(uint32_t *, uint32_t *)) {
    uint32_t taskset = 0, task = 0;
    current(&taskset, &task);
    // Both words start at 0, so a hook that leaves the taskset unset counts as no current taskset
    // and the SPU carries on.
    if (taskset == 0 || spurs_taskset_is_shutdown(taskset) == 0) return false;
    spu_store_status(ctx, SPU_STATUS_STOPPED);
    spu_halt(ctx);
    return true;
}

// Without SPURS (no current-task hook) one load answers: every channel access asks.
inline bool taskset_shut_down(SpuContext *ctx) {
    // Loaded once and handed on, so the pointer that was tested is the one that gets called even
    // if the hook changes in between.
    auto current = spurs_hooks.current_task.load(std::memory_order_acquire);
    return __builtin_expect(current != nullptr, 0) && taskset_shut_down_slow(ctx, current);
}

// A stop request also ends a run that polls channels inside one piece (a tight loop makes no hops).
bool stop_requested_here(SpuContext *ctx) {
    if (__builtin_expect(!spu_stop_requested(ctx), 1)) return false;
    // The status is stored before spu_halt because that call may leave the run and not come back
    // here.
    std::atomic_ref<uint32_t>(ctx->status).store(SPU_STATUS_STOPPED, std::memory_order_relaxed);
    spu_halt(ctx);
    return true;
}

// Words of the reply not yet read: count 3 with read_index 1 leaves 2. The comparison keeps the
// unsigned subtraction from wrapping when the index has reached or passed the count.
uint32_t reply_left(const SpuContext *ctx) {
    return ctx->in_reply.count > ctx->in_reply.read_index ? ctx->in_reply.count - ctx->in_reply.read_index : 0;
}

uint32_t decrementer(SpuContext *ctx) {
    const uint64_t now = spu_now_ns();
    // A start time of 0 means the decrementer was not started yet. The first read starts it now,
    // so that read returns dec_value unchanged.
    if (ctx->dec_time == 0) ctx->dec_time = now;
    const uint64_t elapsed = now - ctx->dec_time;
    // Whole seconds and the remainder are scaled apart because elapsed * TIMEBASE_HZ would
    // overflow 64 bits after about 231 seconds. For 1.5 s this gives 79,800,000 + 39,900,000 =
    // 119,700,000 ticks.
    const uint64_t ticks = elapsed / 1000000000ull * TIMEBASE_HZ + elapsed % 1000000000ull * TIMEBASE_HZ / 1000000000ull;
    // The subtraction is modulo 2^32, so the counter runs on through zero: a value of 10 after 11
    // ticks reads 0xFFFFFFFF.
    return ctx->dec_value - static_cast<uint32_t>(ticks);
}

// Adds a finished wait to the trace if it lies inside the trace window, preceded by the running
// stretch since the last wait. Kind 3 marks the wait and kind 4 the running stretch.
void wait_spans(SpuContext *ctx, uint32_t channel, uint64_t start, uint64_t end) {
    uint64_t w0 = 0, w1 = 0;
    if (!ftrace_window(&w0, &w1)) return;
    // The first wait to end past the window triggers writing the trace out and is not recorded
    // itself.
    if (end > w1) {
        ftrace_write();
        return;
    }
    if (end - start >= sw().ftrace_min_ns && start >= w0) {
        const uint64_t prev = t_prev_wait_end;
        if (prev != 0 && prev < start && prev >= w0)
            ftrace_append(prev, start, static_cast<uint32_t>(ctx->image), spu_ls_word(ctx, 0x1DC), ctx->thread_id, 4);
        ftrace_append(start, end, channel, ctx->pc & SPU_LS_MASK, ctx->thread_id, 3);
    }
    // Moved on even for waits too short to record, so the next running stretch begins after the
    // short wait and does not include it.
    t_prev_wait_end = end;
}

}  // namespace

// ---- wake, clock, readiness, wait -------------------------------------------------------------------

void spu_wake(SpuContext *ctx) {
    // Null is accepted and does nothing, so callers need not check for a context.
    if (ctx == nullptr) return;
    std::lock_guard<std::mutex> hold(ctx->ch_lock);
    ctx->ch_cv.notify_all();
}

uint64_t spu_now_ns() {
    return platform_monotonic_ns();
}

// Tells whether a read of the channel would find something. spu_channel_wait calls it with ch_lock
// held, so code added here must not call spu_wake on the same context: that would lock the mutex
// twice.
bool spu_channel_ready(SpuContext *ctx, uint32_t channel) {
    switch (channel) {
    case 0:
        // Polled before the load, so that an event raised by the poll is seen in the same test.
        spu_resv_poll_lost(ctx);
        return (spu_event_status_load(ctx) & ctx->event_mask) != 0;
    case 3: return spu_mbox_count(&ctx->signal1) != 0;
    case 4: return spu_mbox_count(&ctx->signal2) != 0;
    case 29: return reply_left(ctx) != 0 || spu_mbox_count(&ctx->in_mbox) != 0;
    // The remaining channels never block, so spu_channel_wait returns at once for them.
    default: return true;
    }
}

void spu_channel_wait(SpuContext *ctx, uint32_t channel) {
    // With no group, no blocking waits in force and no SPU_CH_BLOCK, the function returns without
    // waiting even if the channel is empty. Callers therefore cannot take a return as proof of
    // readiness; spu_rdch_full follows up with a short spin.
    if (!sw().ch_block && spu_blocking_waits.load(std::memory_order_acquire) == 0 && ctx->group_id == 0) return;
    if (spu_channel_ready(ctx, channel)) return;
    // 0 stands for tracing being off when the wait began; the end of the function then skips the
    // span.
    const uint64_t span_start = ftrace_active() != 0 ? platform_monotonic_ns() : 0;
    const uint64_t n = g_blocks.fetch_add(1, std::memory_order_relaxed) + 1;
    // Logs the first 50 waits, counted over all SPUs, then every 512th, to keep a busy program
    // from flooding stderr.
    if (n <= 50 || n % 512 == 0)
        std::fprintf(stderr, "[ch-block] spu=%X pc=0x%05X op=%s ch=%u evstat=0x%X evmask=0x%X\n", ctx->thread_id,
                     ctx->pc & SPU_LS_MASK, "rdch", channel, spu_event_status_load(ctx), ctx->event_mask);
    std::atomic_ref<uint32_t>(ctx->status).store(SPU_STATUS_WAITING, std::memory_order_relaxed);
    // Paired with spu_lockstep_unblock, which both ways out of the loop below must call.
    spu_lockstep_block(ctx);
    const uint64_t t0 = ms_now();
    uint64_t mark = 2000;
    for (;;) {
        bool ready;
        {
            // The lock covers only the test and the sleep. It is released before the stop check,
            // so spu_halt, which may not return, is never entered with ch_lock held.
            std::unique_lock<std::mutex> lk(ctx->ch_lock);
            ready = spu_channel_ready(ctx, channel);
            if (!ready) {
                ctx->ch_cv.wait_for(lk, std::chrono::milliseconds(10));
                // Tested again because wait_for also returns on a timeout or a spurious wake,
                // neither of which says anything about the channel.
                ready = spu_channel_ready(ctx, channel);
            }
        }
        // Readiness is checked before the stop request, so a channel that has become ready ends
        // the wait normally even when a stop is pending.
        if (ready) break;
        if (spu_stop_requested(ctx)) {
            // Unblocked before the halt, since code after spu_halt may not run.
            spu_lockstep_unblock(ctx);
            std::atomic_ref<uint32_t>(ctx->status).store(SPU_STATUS_STOPPED, std::memory_order_relaxed);
            spu_halt(ctx);
            return;
        }
        const uint64_t waited = ms_now() - t0;
        if (waited >= mark) {
            std::fprintf(stderr,
                         "[ch-wait] spu=%X pc=0x%05X ch=%u waited=%llums evstat=0x%X evmask=0x%X resv[valid=%d "
                         "ea=0x%08X]\n",
                         ctx->thread_id, ctx->pc & SPU_LS_MASK, channel, static_cast<unsigned long long>(waited),
                         spu_event_status_load(ctx), ctx->event_mask, static_cast<int>(spu_resv_active_load(ctx)),
                         ctx->resv_ea);
            // Moves to the next multiple of 2000 ms above the time waited, giving about one line
            // every two seconds: after 2,010 ms the mark is 4000, after 4,500 ms it is 6000.
            mark = (waited / 2000 + 1) * 2000;
        }
    }
    spu_lockstep_unblock(ctx);
    if (span_start != 0) wait_spans(ctx, channel, span_start, platform_monotonic_ns());
    std::atomic_ref<uint32_t>(ctx->status).store(SPU_STATUS_RUNNING, std::memory_order_relaxed);
}

// ---- the three channel operations -------------------------------------------------------------------
//
// The short roads of rdch and wrch are inline where they are called (spu_channel_road.h); these are
// the full ones.

std::atomic<uint8_t> spu_channel_quiet_state{0};

namespace {

// Publishes once whether channel traffic is being recorded: 0 is not yet known, 1 is quiet, 2 is
// recorded. Threads racing here store the same value, since the switches are constant. whopolls
// does not count because only spu_rchcnt acts on it.
void note_switches() {
    if (spu_channel_quiet_state.load(std::memory_order_relaxed) != 0) return;
    const ChannelSwitches &s = sw();
    spu_channel_quiet_state.store(s.chhist == 0 && !s.polltrace ? 1 : 2, std::memory_order_relaxed);
}

}  // namespace

void spu_wrch_full(SpuContext *ctx, uint32_t channel, const SpuReg *value) {
    note_switches();
    // Comes before any effect, so a write by an SPU that is being stopped is dropped if the halt
    // returns.
    if (stop_requested_here(ctx) || taskset_shut_down(ctx)) return;
    if (sw().chhist != 0) chhist(HIST_WRCH, channel);
    // Tested after the histogram, so ignored channel numbers still show up there.
    if (channel == 0 || channel > 30) return;
    const uint32_t v = value->_u32[0];
    switch (channel) {
    case 1: ctx->event_mask = v; break;
    case 2:
        // Clears the bits given in v under the reservation lock, so the clear cannot fall in the
        // middle of other work done under that lock.
        spu_resv_lock();
        spu_event_status_clear(ctx, v);
        spu_resv_unlock();
        break;
    case 7:
        ctx->dec_value = v;
        // Value and start time belong together: decrementer() works out each reading from both, so
        // no ticking counter has to be kept up to date.
        ctx->dec_time = spu_now_ns();
        break;
    case 14: ctx->srr0 = v; break;
    case 16: case 17: case 18: case 19: case 20: case 22:
        spu_mfc_engine(ctx);
        spu_mfc_write_field(ctx, channel, v);
        break;
    case 9: case 12: case 24: case 25: case 26: case 27:
        spu_mfc_write(spu_mfc_engine(ctx), ctx, channel, v);
        break;
    case 23:
        spu_mfc_write(spu_mfc_engine(ctx), ctx, channel, v);
        // A nonzero request posts the event as soon as the write returns, provided the mask
        // enables it. The bit is set before the wake, so a woken waiter finds it in its readiness
        // test.
        if (v != 0 && (ctx->event_mask & SPU_EVENT_TAG_UPDATE) != 0) {
            spu_event_status_or(ctx, SPU_EVENT_TAG_UPDATE);
            spu_wake(ctx);
        }
        break;
    case 21:
        // Lock-line commands go to spu_atomic_cmd and leave a status for channel 27; all others go
        // to the MFC engine.
        if (spu_is_lock_line_cmd(v))
            spu_atomic_cmd(ctx, v);
        else
            spu_mfc_cmd(spu_mfc_engine(ctx), ctx, v);
        break;
    case 28: {
        // A raw SPU waits for the PPU to take its previous word (or to stop it).
        if (ctx->ls != ctx->ls_mem) {
            while (spu_mbox_count(&ctx->out_mbox) != 0 &&
                   std::atomic_ref<uint32_t>(ctx->status).load(std::memory_order_acquire) != 0 &&
                   !spu_stop_requested(ctx))
                platform_thread_yield();
        }
        spu_mbox_push(&ctx->out_mbox, v);
        if (sw().dbg_mbox && spu_report_once(&g_outmbox_reports, 24))
            std::fprintf(stderr, "[spu-outmbox] tid=0x%X val=0x%08X depth=%u\n", ctx->thread_id, v,
                         spu_mbox_count(&ctx->out_mbox));
        if (sw().mboxtrace)
            std::fprintf(stderr, "[spu-mbox] OUT grp=0x%X tid=0x%X val=0x%08X\n", ctx->group_id, ctx->thread_id, v);
        break;
    }
    case 30: {
        if (sw().mboxtrace)
            std::fprintf(stderr, "[spu-mbox] INTR grp=0x%X tid=0x%X val=0x%08X\n", ctx->group_id, ctx->thread_id, v);
        SpuIntrMboxHook hook = spu_event_hooks.intr_mbox.load(std::memory_order_acquire);
        // A nonzero result means the hook has taken the word: it is then neither queued nor
        // announced.
        if (hook != nullptr && hook(ctx, v) != 0) break;
        // Queued before the notification, so whoever is notified can already find the word.
        spu_mbox_push(&ctx->out_intr_mbox, v);
        if (SpuMboxNotifyHook notify = spu_event_hooks.mbox_notify.load(std::memory_order_acquire))
            notify(ctx->group_id, ctx->thread_id, 1, v);
        break;
    }
    default: break;
    }
}

SpuReg *spu_rdch_full(SpuReg *out, SpuContext *ctx, uint32_t channel) {
    note_switches();
    // Cleared first so that every early return gives a zero register. The value read goes into
    // word 0 only; the other three stay zero.
    out->_u32[0] = out->_u32[1] = out->_u32[2] = out->_u32[3] = 0;
    if (stop_requested_here(ctx) || taskset_shut_down(ctx)) return out;
    const ChannelSwitches &s = sw();
    if (s.chhist != 0) chhist(HIST_RDCH, channel);
    if (channel == 0 || channel == 3 || channel == 4 || channel == 29) {
        // An event read with an empty mask skips the wait: no event could make the channel ready,
        // so it would sleep until a stop request.
        if (channel != 0 || ctx->event_mask != 0) spu_channel_wait(ctx, channel);
        // Covers a wait that returned without blocking. It polls at most 256 times, yielding on
        // every 32nd pass (8 yields) and relaxing on the others, then reads whatever is there. The
        // polls go through spu_rchcnt, so its diagnostics count them too.
        for (uint32_t i = 0; i < 256; ++i) {
            if (spu_rchcnt(ctx, channel) != 0) break;
            if (i % 32 == 0)
                platform_thread_yield();
            else
                platform_cpu_relax();
        }
    }
    if (s.polltrace) polltrace_read(channel);
    uint32_t v = 0;
    switch (channel) {
    case 0:
        spu_resv_poll_lost(ctx);
        // Reading leaves the pending bits set; the program acknowledges them by writing to channel
        // 2.
        v = spu_event_status_load(ctx);
        break;
    case 3: v = spu_mbox_pop(&ctx->signal1); break;
    case 4: v = spu_mbox_pop(&ctx->signal2); break;
    case 8: v = decrementer(ctx); break;
    case 11: v = ctx->event_mask; break;
    case 13: v = ctx->int_enabled & 1; break;
    case 15: v = ctx->srr0; break;
    case 9: case 16: case 17: case 18: case 19: case 20: case 21: case 22: case 23: case 26:
        spu_mfc_engine(ctx);
        break;
    case 12: spu_mfc_engine(ctx); v = ctx->mfc.tag_mask; break;
    case 24: spu_mfc_engine(ctx); v = ctx->mfc.tag_status; break;
    case 25:
        spu_mfc_engine(ctx);
        v = ctx->list_stall_status;
        // Reading consumes the stall bits, so the count of this channel drops to 0 until new ones
        // are recorded.
        ctx->list_stall_status = 0;
        break;
    case 27: spu_mfc_engine(ctx); v = ctx->atomic_status; break;
    case 29:
        // Unread reply words are served before the mailbox. The limit of 4 bounds the index into
        // values.
        if (reply_left(ctx) != 0 && ctx->in_reply.read_index < 4) {
            v = ctx->in_reply.values[ctx->in_reply.read_index++];
        } else {
            v = spu_mbox_pop(&ctx->in_mbox);
        }
        if (ctx->image == 1 && v != 0) trace_ring_event(5, v, ctx->thread_id);
        break;
    default: break;
    }
    out->_u32[0] = v;
    return out;
}

uint32_t spu_rchcnt(SpuContext *ctx, uint32_t channel) {
    // A stopping SPU sees a count of 1, so a loop polling for a nonzero count ends if the halt
    // returns.
    if (stop_requested_here(ctx)) return 1;
    const ChannelSwitches &s = sw();
    if (s.any_diag) {
        if (s.chhist != 0) chhist(HIST_RCHCNT, channel);
        if (s.polltrace) polltrace_count(channel);
        if (s.whopolls != 0) whopolls(ctx, channel);
    }
    switch (channel) {
    case 0:
        spu_resv_poll_lost(ctx);
        return (spu_event_status_load(ctx) & ctx->event_mask) != 0 ? 1 : 0;
    case 3: return spu_mbox_count(&ctx->signal1);
    case 4: return spu_mbox_count(&ctx->signal2);
    // The free room is a constant 16, whatever commands have been issued.
    case 21: spu_mfc_engine(ctx); return 16;
    case 25: return ctx->list_stall_status != 0 ? 1 : 0;
    // For the outbound mailboxes the count means room to write, not words held: an empty queue
    // gives 1 and any queued word gives 0.
    case 28: return spu_mbox_count(&ctx->out_mbox) == 0 ? 1 : 0;
    // Adds the two sources that a read of channel 29 draws on: one queued word and two unread
    // reply words count as 3.
    case 29: return spu_mbox_count(&ctx->in_mbox) + reply_left(ctx);
    case 30: return spu_mbox_count(&ctx->out_intr_mbox) == 0 ? 1 : 0;
    default: return 1;
    }
}
