// The execution driver: the drain loops that run lifted pieces chained through the pending slot, the
// non-local exits that cut the host stack of nested lifted calls short, the host call-depth limit,
// the end of a SPURS job at LS 0, and SPU interrupts.
//
// Exits are _longjmp to the innermost run's jump buffer (1 halt, 2 non-local return). The buffer lives
// in spu_run_lifted's frame and the thread record points at it; a nested run saves the pointer and
// puts it back. Nothing between a run and its exit owns a destructor: lifted pieces, the drain loops
// and the dispatcher hold no resources, and a call that may halt releases its locks first.

#include "runtime/spu/spu_runtime.h"

#include "runtime/env_switch.h"

#include <xmmintrin.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

__thread SpuThreadState g_spu_thread;
std::atomic<SpuContext *> spu_flow_ctx{nullptr};
std::atomic<uint32_t> spu_flow_pcs[SPU_FLOW_PCS];
std::atomic<uint32_t> spu_flow_count{0};

namespace {

constexpr uint32_t MXCSR_FLUSH = 0x8040;  // flush-to-zero | denormals-are-zero

struct DriverState {
    std::atomic<int64_t> depth_max{-1};  // -1 unread; 0 is re-read on every check
    std::atomic<int> no_ls0_end{-1};
    std::atomic<int> tailret{-1};
    std::atomic<int> stop_halt{-1};
    std::atomic<int> jobdrain{-1};
    std::atomic<int64_t> sn_defer{-1};
    std::atomic<int> spustat{-1};
    std::atomic<int64_t> exittrace{-2};  // -2 unread, -1 off, else the traced image
    std::atomic<int64_t> steptrace{-2};
    std::atomic<int64_t> steptrace_from{-2};
    std::atomic<int> pchist{-1};
    std::atomic<int> irqtrace{-1};
    std::atomic<uint64_t> lifted_runs{0};
    std::atomic<uint32_t> rwh_reports{0};
    std::atomic<uint32_t> argwatch_reports{0};
    std::atomic<uint32_t> halt_reports{0};
    std::atomic<uint32_t> depth_reported{0};
    std::atomic<uint32_t> job_end_reports{0};
    std::atomic<uint32_t> int_taken_reports{0};
    std::atomic<uint32_t> int_pending_reports{0};
    std::atomic<uint32_t> irq_take_reports{0};
    std::atomic<uint32_t> irq_frame_reports{0};
    std::atomic<uint32_t> irq_driver_reports{0};
    std::atomic<uint32_t> drain_lifted_reports{0};
    std::atomic<uint32_t> steptrace_left{40};
    std::atomic<int> steptrace_started{0};
    std::atomic<uint64_t> jobdrain_hops{0};
    std::atomic<uint32_t> jobdrain_reports{0};
    // SPU_EXITTRACE: the traced image's last hop PCs.
    std::atomic<uint32_t> exit_ring[64];
    std::atomic<uint32_t> exit_ring_count{0};
    // SPU_SN_DEFER: interrupt checks skipped after a list stall-and-notify.
    std::atomic<SpuContext *> defer_ctx{nullptr};
    std::atomic<uint32_t> defer_left{0};
    // SPU_PCHIST: hops per SPU and PC band.
    std::atomic<uint64_t> pchist_hops{0};
    std::atomic<uint64_t> pchist_bands[8][8];
    std::atomic<uint32_t> ls_watch_addrs_ready{0};
};

DriverState s_drv;

// The drain-site ring: the pc at every depth check of this thread's SPU runs. Per thread, so the
// check (at every drain resume) writes no shared line, and a report shows the sites of the run
// that went too deep.
struct DrainSites {
    uint32_t pc[24];
    uint32_t count;
};
thread_local DrainSites t_drain_sites{};

// Watched addresses of SPU_LS_WATCH, read once by spu_ls_watch.
uint32_t s_watch_addrs[4];

int64_t cached_image_switch(std::atomic<int64_t> *cache, const char *name) {
    int64_t v = cache->load(std::memory_order_relaxed);
    if (v == -2) {
        const char *s = std::getenv(name);
        v = (s != nullptr && *s != '\0') ? static_cast<int64_t>(std::strtoll(s, nullptr, 0)) : -1;
        cache->store(v, std::memory_order_relaxed);
    }
    return v;
}

bool tailret_on() {
    int v = s_drv.tailret.load(std::memory_order_relaxed);
    if (v < 0) {
        const char *s = std::getenv("SPU_TAILRET");
        v = (s != nullptr && s[0] == '1') ? 1 : 0;
        s_drv.tailret.store(v, std::memory_order_relaxed);
    }
    return v != 0;
}

uint64_t depth_limit() {
    int64_t v = s_drv.depth_max.load(std::memory_order_relaxed);
    if (v >= 1) return static_cast<uint64_t>(v);
    const uint64_t n = env_number("SPU_HOST_DEPTH_MAX", 2000);
    // A limit of 0 is not cached: it is read again, and fails every check, until it changes.
    if (n != 0) s_drv.depth_max.store(static_cast<int64_t>(n), std::memory_order_relaxed);
    return n;
}

inline uint32_t r0(const SpuContext *ctx) {
    return ctx->regs[0]._u32[0];
}

const char *const PCHIST_BANDS[8] = {"BlockClear", "H2L_Body", "Host2Local", "Local2Local",
                                     "main",       "DrawRect", "DrawEdge",   "other"};

int pchist_band(uint32_t pc) {
    if (pc < 0x188 || pc >= 0x1493C) return 7;
    if (pc < 0x350) return 0;
    if (pc < 0x758) return 1;
    if (pc < 0x928) return 2;
    if (pc < 0x10F8) return 3;
    if (pc < 0x51E8) return 4;
    if (pc < 0x8700) return 5;
    return 6;
}

void pchist_hop(const SpuContext *ctx) {
    const uint32_t spu = ctx->thread_id & 7;
    s_drv.pchist_bands[spu][pchist_band(ctx->pc & SPU_LS_MASK)].fetch_add(1, std::memory_order_relaxed);
    const uint64_t n = s_drv.pchist_hops.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % 4000000 != 0) return;
    std::fprintf(stderr, "[pchist] %llu hops\n", static_cast<unsigned long long>(n));
    for (uint32_t s = 0; s < 8; ++s) {
        uint64_t total = 0;
        for (int b = 0; b < 8; ++b) total += s_drv.pchist_bands[s][b].load(std::memory_order_relaxed);
        if (total == 0) continue;
        std::fprintf(stderr, "[pchist]   spu%u:", s);
        for (int b = 0; b < 8; ++b)
            std::fprintf(stderr, " %s=%llu", PCHIST_BANDS[b],
                         static_cast<unsigned long long>(s_drv.pchist_bands[s][b].load(std::memory_order_relaxed)));
        std::fprintf(stderr, "\n");
    }
}

void print_exit_trace(int32_t image) {
    const uint32_t n = s_drv.exit_ring_count.load(std::memory_order_relaxed);
    const uint32_t k = n < 32 ? n : 32;
    std::fprintf(stderr, "[spu-exit] img=%d last PCs:", image);
    for (uint32_t i = n - k; i < n; ++i)
        std::fprintf(stderr, " %05X", s_drv.exit_ring[i & 63].load(std::memory_order_relaxed));
    std::fprintf(stderr, "\n");
}

// The top-level drain loop of a run.
uint32_t drain_top(SpuContext *ctx) {
    const bool tailret = tailret_on();
    const bool pchist = env_switch_present(&s_drv.pchist, "SPU_PCHIST");
    SpuThreadState &t = g_spu_thread;
    while (SpuFn piece = g_host_thread.spu_pending_call) {
        if (tailret && ctx->depth != 0 && ((r0(ctx) ^ ctx->pc) & SPU_LS_MASK) == 0) {
            g_host_thread.spu_pending_call = nullptr;
            return 0;
        }
        g_host_thread.spu_pending_call = nullptr;
        spu_lockstep_hop(ctx);
        spu_exit_check(ctx, piece);
        if (ctx->int_enabled != 0 && (spu_event_status_load(ctx) & ctx->event_mask) != 0)
            piece = spu_interrupt_take(ctx, piece);
        if (pchist) pchist_hop(ctx);
        t.dispatch_ring[t.dispatch_count++ & 7] = ctx->pc & SPU_LS_MASK;
        piece(ctx);
    }
    return 0;
}

}  // namespace

// ---- floating-point mode --------------------------------------------------------------------------

void spu_fp_enter() {
    SpuThreadState &t = g_spu_thread;
    if (t.fp_depth++ != 0) return;
    t.fp_saved_csr = _mm_getcsr();
    if (t.fp_flush != 0) _mm_setcsr(t.fp_saved_csr | MXCSR_FLUSH);
}

void spu_fp_leave() {
    SpuThreadState &t = g_spu_thread;
    if (t.fp_depth == 0) return;
    if (--t.fp_depth == 0) _mm_setcsr(t.fp_saved_csr);
}

// Outside SPU work the flag alone is kept: the thread's own floating-point work (a PPU thread's
// doubles) never runs with it.
void spu_fp_set_flush() {
    SpuThreadState &t = g_spu_thread;
    t.fp_flush = 1;
    if (t.fp_depth == 0) return;
    const uint32_t csr = _mm_getcsr();
    if ((csr & MXCSR_FLUSH) != MXCSR_FLUSH) _mm_setcsr(csr | MXCSR_FLUSH);
}

// ---- runs -----------------------------------------------------------------------------------------

uint32_t spu_run_lifted(SpuFn entry, SpuContext *ctx) {
    if (env_switch_present(&s_drv.spustat, "PS3_SPUSTAT")) {
        const uint64_t n = s_drv.lifted_runs.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n % 4096 == 0) std::fprintf(stderr, "[SPURUN] %llu lifted runs\n", static_cast<unsigned long long>(n));
    }
    if (ctx->image == 1) {
        const uint32_t k = s_drv.rwh_reports.fetch_add(1, std::memory_order_relaxed);
        if (k < 12)
            std::fprintf(stderr, "[rwh] #%d img=1 ctx=%p r3=%08X r4=%08X entry=%p\n", static_cast<int>(k + 1),
                         static_cast<void *>(ctx), ctx->regs[3]._u32[0], ctx->regs[4]._u32[0],
                         reinterpret_cast<void *>(entry));
    }
    ctx->in_interrupt = 0;
    ctx->depth = 0;
    ctx->hops = 0;
    ctx->int_frame = nullptr;
    ctx->drain_return_pc = 0;

    SpuThreadState &t = g_spu_thread;
    volatile uint32_t outer_active = t.run_active;
    jmp_buf *volatile outer_jmp = t.run_jmp;
    volatile uint32_t fp_depth_at = t.fp_depth;
    volatile uint32_t interp_at = t.interp_active;
    spu_fp_enter();
    jmp_buf exit_point;
    t.run_active = 1;
    t.run_jmp = &exit_point;
    g_host_thread.spu_pending_call = nullptr;
    spu_lockstep_enter(ctx);

    volatile uint32_t result = 0;
    const int how = _setjmp(exit_point);
    if (how != 0) {
        // Every drain-resume frame of the run is gone: no interrupt return may jump into one.
        ctx->int_frame = nullptr;
        ctx->drain_return_pc = 0;
        t.interp_active = interp_at;
        t.fp_depth = fp_depth_at + 1;
    }
    if (how == 1) {
        result = 1;
        g_host_thread.spu_pending_call = nullptr;
    } else {
        if (how == 0) {
            entry(ctx);
            if (std::getenv("SPU_ARGWATCH") != nullptr &&
                s_drv.argwatch_reports.fetch_add(1, std::memory_order_relaxed) < 8)
                std::fprintf(stderr, "[argwatch] after entry(): img=%d pc=0x%05X r2=0x%08X r3=0x%08X r4=0x%08X\n",
                             ctx->image, ctx->pc & SPU_LS_MASK, ctx->regs[2]._u32[0], ctx->regs[3]._u32[0],
                             ctx->regs[4]._u32[0]);
        } else {
            ctx->depth = 0;
            g_host_thread.spu_pending_call = nullptr;
            spu_dispatch(ctx);
        }
        spu_depth_check(ctx);
        result = drain_top(ctx);
    }

    spu_lockstep_leave(ctx);
    t.run_active = outer_active;
    t.run_jmp = outer_jmp;
    spu_fp_leave();
    return result;
}

void spu_drain_resume(SpuContext *ctx, uint32_t return_pc) {
    const uint32_t ret = return_pc & SPU_LS_MASK;
    spu_depth_check(ctx);
    SpuIntFrame frame;
    frame.previous = nullptr;
    frame.depth = 0;
    frame.image = 0;
    for (;;) {
        while (SpuFn piece = g_host_thread.spu_pending_call) {
            if (piece == spu_dispatch && (ctx->pc & SPU_LS_MASK) == ret) {
                // The callee returned through an indirect branch to the link address.
                g_host_thread.spu_pending_call = nullptr;
                if (ctx->int_frame == &frame) ctx->int_frame = frame.previous;
                ctx->drain_return_pc = 0;
                return;
            }
            g_host_thread.spu_pending_call = nullptr;
            ctx->drain_return_pc = ret;
            spu_lockstep_hop(ctx);
            spu_exit_check(ctx, piece);
            if (ctx->int_enabled != 0 && (spu_event_status_load(ctx) & ctx->event_mask) != 0) {
                SpuFn volatile vector = spu_interrupt_take(ctx, piece);
                if (ctx->int_enabled != 0) {
                    piece(ctx);
                    continue;
                }
                if (ctx->int_frame != &frame) {
                    frame.previous = ctx->int_frame;
                    frame.depth = ctx->depth;
                    frame.image = ctx->image;
                    ctx->int_frame = &frame;
                }
                if (_setjmp(frame.jmp) == 0) {
                    vector(ctx);
                } else {
                    // The handler returned deeper than it was taken: resume at the interrupted
                    // address with the depth and image of the taking point.
                    ctx->depth = frame.depth;
                    ctx->image = frame.image;
                    g_host_thread.spu_pending_call = spu_dispatch;
                    if (ctx->int_frame == &frame) ctx->int_frame = frame.previous;
                    ctx->drain_return_pc = 0;
                }
                continue;
            }
            piece(ctx);
        }
        if ((ctx->pc & SPU_LS_MASK) == ret) break;  // returned at depth > 0: slot left empty
        const uint32_t pc = ctx->pc & SPU_LS_MASK;
        const bool lifted = (ctx->overlay_image != 0 && spu_fn_lookup(pc, ctx->overlay_image) != nullptr) ||
                            spu_fn_lookup(pc, ctx->image) != nullptr;
        if (lifted) {
            if (s_drv.drain_lifted_reports.fetch_add(1, std::memory_order_relaxed) < 8)
                std::fprintf(stderr, "[spu] drain-resume return_pc=0x%05X at lifted entry 0x%05X img=%d depth=%d ovl=%d\n",
                             ret, pc, ctx->image, static_cast<int>(ctx->depth), ctx->overlay_image);
            g_host_thread.spu_pending_call = spu_dispatch;
            continue;
        }
        if (ctx->int_frame == &frame) ctx->int_frame = frame.previous;
        ctx->drain_return_pc = 0;
        spu_nonlocal_return(ctx);
        return;
    }
    if (ctx->int_frame == &frame) ctx->int_frame = frame.previous;
    ctx->drain_return_pc = 0;
}

void spu_restore_image(SpuContext *ctx, int32_t saved_image) {
    ctx->image = saved_image;
}

void spu_nonlocal_return(SpuContext *ctx) {
    g_host_thread.spu_pending_call = nullptr;
    if (g_spu_thread.run_active != 0) _longjmp(*g_spu_thread.run_jmp, 2);
    std::fprintf(stderr, "[spu] non-local return outside execution driver at 0x%05X\n", ctx->pc & SPU_LS_MASK);
    spu_store_status(ctx, SPU_STATUS_HALTED);
}

void spu_halt(SpuContext *ctx) {
    if (ctx->status == SPU_STATUS_HALTED && s_drv.halt_reports.fetch_add(1, std::memory_order_relaxed) < 6) {
        std::fprintf(stderr, "[spu-halt] img=%d pc=0x%05X regs:", ctx->image, ctx->pc & SPU_LS_MASK);
        for (int r = 3; r <= 16; ++r) std::fprintf(stderr, " r%d=%08X", r, ctx->regs[r]._u32[0]);
        std::fprintf(stderr, " r80=%08X r85=%08X\n", ctx->regs[80]._u32[0], ctx->regs[85]._u32[0]);
    }
    SpuThreadState &t = g_spu_thread;
    if (t.run_active != 0) {
        t.run_active = 0;
        _longjmp(*t.run_jmp, 1);
    }
}

// A stop the hook does not consume ends the run. Inside a nested lifted call the stopping piece
// would return into a drain-resume that re-dispatches it, so that stop leaves by the halt exit,
// keeping status 2 and its code for the runner, as TQMX_STOP_HALT does for every stop.
void spu_stop(SpuContext *ctx) {
    SpuStopHook hook = spu_event_hooks.stop.load(std::memory_order_acquire);
    if (hook != nullptr && hook(ctx) != 0) return;
    spu_store_status(ctx, SPU_STATUS_STOPPED);
    if (env_switch_present(&s_drv.stop_halt, "TQMX_STOP_HALT") || ctx->depth != 0) spu_halt(ctx);
}

void spu_depth_check(SpuContext *ctx) {
    const uint64_t limit = depth_limit();
    DrainSites &sites = t_drain_sites;
    const uint32_t k = sites.count++;
    sites.pc[k % 24] = ctx->pc & SPU_LS_MASK;
    if (ctx->depth < limit) return;
    if (s_drv.depth_reported.exchange(1, std::memory_order_relaxed) == 0) {
        std::fprintf(stderr,
                     "[spu-depth] img=%d pc=0x%05X lr=0x%05X host_depth=%u -- lifted call recursion, halting the SPU\n",
                     ctx->image, ctx->pc & SPU_LS_MASK, r0(ctx) & SPU_LS_MASK, ctx->depth);
        const uint32_t n = k + 1;
        const uint32_t shown = n < 24 ? n : 24;
        std::fprintf(stderr, "[spu-depth] recent drain sites (oldest first):");
        for (uint32_t i = n - shown; i < n; ++i) std::fprintf(stderr, " %05X", sites.pc[i % 24]);
        std::fprintf(stderr, "\n");
    }
    spu_halt(ctx);
}

void spu_exit_check(SpuContext *ctx, SpuFn next) {
    (void)next;
    // A stop request (group terminate, raw-SPU destroy) ends the run at its next hop.
    if (__builtin_expect(spu_stop_requested(ctx), 0)) {
        spu_store_status(ctx, SPU_STATUS_STOPPED);
        spu_halt(ctx);
    }
    SpuThreadState &t = g_spu_thread;
    const uint32_t pc = ctx->pc & SPU_LS_MASK;
    t.hop_ring[t.hop_count++ & 31] = pc;
    if (spu_flow_ctx.load(std::memory_order_relaxed) == ctx) [[unlikely]] {
        const uint32_t n = spu_flow_count.load(std::memory_order_relaxed);
        if (n < SPU_FLOW_PCS) {
            spu_flow_pcs[n].store(pc, std::memory_order_relaxed);
            spu_flow_count.store(n + 1, std::memory_order_release);
        }
    }
    const int64_t traced = cached_image_switch(&s_drv.exittrace, "SPU_EXITTRACE");
    if (!env_switch_present(&s_drv.no_ls0_end, "SPU_NO_LS0_END")) {
        const uint32_t h = ctx->hops++;
        if (h != 0 && pc == 0 && ctx->pm_mode == 0 && ctx->image > 0) {
            if (s_drv.job_end_reports.fetch_add(1, std::memory_order_relaxed) < 8)
                std::fprintf(stderr, "[spurs-job] img=%d branched to LS 0 -- job complete\n", ctx->image);
            if (traced >= 0 && traced == ctx->image) print_exit_trace(ctx->image);
            spu_halt(ctx);
            return;
        }
    }
    if (traced >= 0 && traced == ctx->image) {
        const uint32_t n = s_drv.exit_ring_count.fetch_add(1, std::memory_order_relaxed);
        s_drv.exit_ring[n & 63].store(pc, std::memory_order_relaxed);
    }
    const int64_t stepped = cached_image_switch(&s_drv.steptrace, "SPU_STEPTRACE");
    if (stepped >= 0 && stepped == ctx->image && s_drv.steptrace_left.load(std::memory_order_relaxed) != 0) {
        const int64_t from = cached_image_switch(&s_drv.steptrace_from, "SPU_STEPTRACE_FROM");
        if (from < 0 || static_cast<uint32_t>(from) == pc) s_drv.steptrace_started.store(1, std::memory_order_relaxed);
        if (s_drv.steptrace_started.load(std::memory_order_relaxed) != 0 &&
            s_drv.steptrace_left.fetch_sub(1, std::memory_order_relaxed) != 0)
            std::fprintf(stderr, "[step] pc=0x%05X r1=0x%05X r2=0x%08X r3=0x%08X r4=0x%08X\n", pc,
                         ctx->regs[1]._u32[0] & SPU_LS_MASK, ctx->regs[2]._u32[0], ctx->regs[3]._u32[0],
                         ctx->regs[4]._u32[0]);
    }
    if (ctx->image == 2 && ctx->pm_mode != 0 && pc == 0x2318 && env_switch_present(&s_drv.jobdrain, "SPU_JOBDRAIN")) {
        const uint64_t n = s_drv.jobdrain_hops.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n % 4096 == 0) {
            int marked = 0;
            for (uint32_t a = 0xDF0; a < 0xE30; a += 4) {
                uint8_t *rec = ctx->ls + a;
                if ((rec[0] & 0x80) == 0 && (rec[0] | rec[1] | rec[2] | rec[3]) != 0) {
                    rec[0] |= 0x80;
                    ++marked;
                }
            }
            if (marked > 0 && s_drv.jobdrain_reports.fetch_add(1, std::memory_order_relaxed) < 12)
                std::fprintf(stderr, "[pm-jobdrain] ring-full spin: marked %d pending records done\n", marked);
        }
    }
}

SpuFn spu_interrupt_take(SpuContext *ctx, SpuFn next) {
    if (s_drv.defer_ctx.load(std::memory_order_relaxed) == ctx) {
        const uint32_t left = s_drv.defer_left.load(std::memory_order_relaxed);
        if (left <= 1) s_drv.defer_ctx.store(nullptr, std::memory_order_relaxed);
        s_drv.defer_left.store(left > 0 ? left - 1 : 0, std::memory_order_relaxed);
        return next;
    }
    const uint32_t w = spu_ls_word(ctx, 0);
    const uint32_t op9 = w >> 23;
    if (op9 == 0x060 || op9 == 0x064) {
        const uint32_t vector = (w >> 5) & SPU_LS_INSN_MASK;
        ctx->srr0 = ctx->pc;
        ctx->int_enabled = 0;
        ctx->in_interrupt = 1;
        ctx->int_saved_pc = ctx->pc;
        std::memcpy(ctx->int_saved_regs, ctx->regs, sizeof ctx->regs);
        ctx->pc = vector;
        if (s_drv.int_taken_reports.fetch_add(1, std::memory_order_relaxed) < 16)
            std::fprintf(stderr,
                         "[spu-int] TAKEN img=%d st=0x%X mask=0x%X vec=0x%05X srr0=0x%05X stall=0x%X parked=0x%X "
                         "LS[0x12A0]=%08X %08X %08X %08X\n",
                         ctx->image, spu_event_status_load(ctx), ctx->event_mask, vector, ctx->srr0 & SPU_LS_MASK,
                         ctx->list_stall_status, ctx->list_parked, spu_ls_word(ctx, 0x12A0), spu_ls_word(ctx, 0x12A4),
                         spu_ls_word(ctx, 0x12A8), spu_ls_word(ctx, 0x12AC));
        if (env_switch_present(&s_drv.irqtrace, "SPU_IRQTRACE") &&
            s_drv.irq_take_reports.fetch_add(1, std::memory_order_relaxed) < 200)
            std::fprintf(stderr, "[irq] TAKE srr0=0x%05X depth=%d r13=%08X r15=%08X\n", ctx->srr0 & SPU_LS_MASK,
                         static_cast<int>(ctx->depth), ctx->regs[13]._u32[0], ctx->regs[15]._u32[0]);
        return spu_dispatch;
    }
    if (s_drv.int_pending_reports.fetch_add(1, std::memory_order_relaxed) < 4)
        std::fprintf(stderr, "[spu-int] pending (st=0x%X mask=0x%X) but LS0 word 0x%08X is no branch -- not taken\n",
                     spu_event_status_load(ctx), ctx->event_mask, w);
    return next;
}

bool spu_iret_check(SpuContext *ctx) {
    if (ctx->in_interrupt == 0 || ((ctx->pc ^ ctx->int_saved_pc) & SPU_LS_MASK) != 0 || ctx->int_enabled == 0)
        return false;
    std::memcpy(ctx->regs, ctx->int_saved_regs, sizeof ctx->regs);
    ctx->in_interrupt = 0;
    const bool trace = env_switch_present(&s_drv.irqtrace, "SPU_IRQTRACE");
    if (SpuIntFrame *frame = ctx->int_frame) {
        if (ctx->depth <= frame->depth) {
            ctx->int_frame = frame->previous;
            return true;
        }
        if (trace && s_drv.irq_frame_reports.fetch_add(1, std::memory_order_relaxed) < 200)
            std::fprintf(stderr, "[irq] IRET at depth %u unwinds to taking frame depth %u (srr0=0x%05X)\n", ctx->depth,
                         frame->depth, ctx->srr0 & SPU_LS_MASK);
        _longjmp(frame->jmp, 1);
    }
    if (ctx->depth == 0) return true;
    if (trace && s_drv.irq_driver_reports.fetch_add(1, std::memory_order_relaxed) < 200)
        std::fprintf(stderr, "[irq] IRET at depth %u unwinds to the driver (srr0=0x%05X)\n", ctx->depth,
                     ctx->srr0 & SPU_LS_MASK);
    spu_nonlocal_return(ctx);
    return true;
}

uint32_t spu_recent_pcs(uint32_t *out, uint32_t max) {
    const SpuThreadState &t = g_spu_thread;
    uint32_t n = max < 32 ? max : 32;
    if (t.hop_count < n) n = t.hop_count;
    for (uint32_t i = 0; i < n; ++i) out[i] = t.hop_ring[(t.hop_count - n + i) & 31];
    return n;
}

uint32_t spu_sn_defer() {
    int64_t v = s_drv.sn_defer.load(std::memory_order_relaxed);
    if (v < 0) {
        const char *s = std::getenv("SPU_SN_DEFER");
        const long n = s != nullptr ? std::strtol(s, nullptr, 10) : 0;
        v = n < 1 ? 0 : n;
        s_drv.sn_defer.store(v, std::memory_order_relaxed);
    }
    return static_cast<uint32_t>(v);
}

void spu_sn_defer_arm(SpuContext *ctx, uint32_t count) {
    s_drv.defer_left.store(count, std::memory_order_relaxed);
    s_drv.defer_ctx.store(count != 0 ? ctx : nullptr, std::memory_order_relaxed);
}

// ---- SPU_LS_WATCH ---------------------------------------------------------------------------------

void spu_ls_watch(uint32_t addr, uint32_t is_write, const uint8_t *bytes, uint32_t pc, uint32_t link) {
    if (spu_ls_watch_count.load(std::memory_order_acquire) < 0) {
        int n = 0;
        if (const char *s = std::getenv("SPU_LS_WATCH")) {
            while (*s != '\0' && n < 4) {
                while (*s == ',' || *s == ' ') ++s;
                if (*s == '\0') break;
                char *end = nullptr;
                const unsigned long v = std::strtoul(s, &end, 0);
                if (end == s) break;
                s_watch_addrs[n++] = static_cast<uint32_t>(v) & ~0xFu;
                s = end;
            }
        }
        spu_ls_watch_count.store(n, std::memory_order_release);
    }
    const int n = spu_ls_watch_count.load(std::memory_order_acquire);
    const uint32_t a = addr & ~0xFu;
    for (int i = 0; i < n; ++i) {
        if (s_watch_addrs[i] != a) continue;
        std::fprintf(stderr,
                     "[spu-watch %s 0x%05X pc=0x%05X lr=0x%05X] %02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X "
                     "%02X%02X%02X%02X\n",
                     is_write != 0 ? "WR" : "rd", a, pc, link, bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                     bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13],
                     bytes[14], bytes[15]);
        std::fflush(stderr);
        return;
    }
}
