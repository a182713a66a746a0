// The SPU execution runtime as its runners see it: the execution driver, the dispatcher for targets
// without a lifted piece, the local-store access of the runtime itself, the per-thread SPU state,
// and the seams the SPU thread, channel, MFC and SPURS code fill in.
//
// Every runner of SPU code (LV2 SPU threads, raw SPUs, SPURS workers, task and job runners) enters
// through spu_run_lifted on its own host thread. Runs nest; each keeps its own exit point.
#pragma once

#include "platform/platform_thread.h"
#include "runtime/spu/spu_lifted.h"

#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>

// ---- per-thread state -----------------------------------------------------------------------------

// The interrupt frame of one drain-resume that took an SPU interrupt (on that call's stack).
struct SpuIntFrame {
    jmp_buf jmp;
    SpuIntFrame *previous;
    uint32_t depth;
    int32_t image;
};

// The SPU values of a host thread besides the pending slot; zero when the thread
// starts.
struct SpuThreadState {
    uint32_t run_active;  // a spu_run_lifted is in progress on this thread
    jmp_buf *run_jmp;     // the innermost run's exit point (1 halt, 2 non-local return)
    uint32_t hop_ring[32];
    uint32_t hop_count;
    uint32_t dispatch_ring[8];
    uint32_t dispatch_count;
    uint32_t pm_poll_count;  // SPURS kernel calls of the thread's policy-module run
    uint32_t pm_exit_flag;
    int32_t pm_trace;  // SPURS_PM_TRACE: 0 unread, 1 off, 2 on
    uint64_t pm_exit_count;
    uint32_t ovl_dump_active;  // SPU_DUMP_OVL: the file being appended and where it continues
    uint32_t ovl_dump_src;
    uint32_t ovl_dump_next_ea;
    uint32_t ovl_dump_next_ls;
    uint32_t fp_flush;       // a streamed overlay matched: SPU runs here flush denormals
    uint32_t fp_depth;       // SPU runs and interpreter calls in progress
    uint32_t fp_saved_csr;   // the caller's floating-point control, restored by the outermost
    uint32_t interp_active;  // interpreter runs in progress
};

extern __thread SpuThreadState g_spu_thread;

// The signal stack each runner thread keeps for the whole of its life, so that a lifted recursion
// that overruns the host stack still gets its overflow report instead of a bare SIGSEGV.
constexpr size_t SPU_ALT_STACK_BYTES = 0x40000;
struct SpuAltStack {
    void *mem = nullptr;
    PlatformAltStack saved{};
    bool set = false;
    SpuAltStack() {
        mem = std::malloc(SPU_ALT_STACK_BYTES);
        if (mem != nullptr) set = platform_thread_alt_stack_set(mem, SPU_ALT_STACK_BYTES, &saved);
    }
    ~SpuAltStack() {
        if (set) platform_thread_alt_stack_restore(&saved);
        std::free(mem);
    }
    SpuAltStack(const SpuAltStack &) = delete;
    SpuAltStack &operator=(const SpuAltStack &) = delete;
};

// ---- execution driver -----------------------------------------------------------------------------

// Runs a lifted entry (spu_dispatch starts at `pc`) until nothing is pending: 1 after a halt, else 0.
// status and stop_code are left as the run left them.
uint32_t spu_run_lifted(SpuFn entry, SpuContext *ctx);
// Abandons the host frames of nested lifted calls and continues at `pc` at depth 0.
void spu_nonlocal_return(SpuContext *ctx);
void spu_depth_check(SpuContext *ctx);
void spu_exit_check(SpuContext *ctx, SpuFn next);
// The piece to run instead of next: the interrupt vector when the interrupt is taken.
SpuFn spu_interrupt_take(SpuContext *ctx, SpuFn next);
bool spu_iret_check(SpuContext *ctx);
// Up to 32 of this thread's most recent hop PCs, oldest first.
uint32_t spu_recent_pcs(uint32_t *out, uint32_t max);
// The policy-module flow recording: while spu_flow_ctx names a context, the drain loops append
// its hop PCs (the first SPU_FLOW_PCS of the run; the count is published after each store).
constexpr uint32_t SPU_FLOW_PCS = 8192;
extern std::atomic<SpuContext *> spu_flow_ctx;
extern std::atomic<uint32_t> spu_flow_pcs[SPU_FLOW_PCS];
extern std::atomic<uint32_t> spu_flow_count;
// SPU_SN_DEFER, and the pair the MFC list code arms after a stall-and-notify.
uint32_t spu_sn_defer();
void spu_sn_defer_arm(SpuContext *ctx, uint32_t count);

// The floating-point mode of SPU work on this thread: the outermost run or interpreter call saves the
// caller's control word (and sets flush-to-zero and denormals-are-zero once a streamed overlay
// matched here); leaving it restores the caller's word.
void spu_fp_enter();
void spu_fp_leave();
// Turns flush-to-zero and denormals-are-zero on for this and every later SPU run of the thread.
void spu_fp_set_flush();

// SPURS_PM_TRACE, read once per thread: the policy-module run lines and the dispatcher's exit lines.
bool spu_pm_trace_on();

// ---- dispatcher -----------------------------------------------------------------------------------

// After every DMA from guest memory into the local store (dst points into ctx->ls).
void spu_overlay_stream(SpuContext *ctx, uint32_t ea, const uint8_t *dst, uint32_t size);
// Interprets from start_pc and hands back to lifted code where it can.
bool spu_interp_unlifted(SpuContext *ctx, uint32_t start_pc);
// The runtime's own local-store access (with the runtime's copies of the hooks).
void spu_ls_load_quad(SpuReg *out, SpuContext *ctx, uint32_t ls);
void spu_ls_store_quad(SpuContext *ctx, uint32_t ls, const SpuReg *value);

// ---- seams filled by the SPU thread, channel, MFC and SPURS code ----------------------------------

using SpuStopHook = int (*)(SpuContext *ctx);
using SpuIntrMboxHook = int (*)(SpuContext *ctx, uint32_t value);
using SpuMboxNotifyHook = void (*)(uint32_t group_id, uint32_t thread_id, uint32_t interrupt, uint32_t value);

// How SPU programs reach LV2 event queues; null until installed.
struct SpuEventHooks {
    std::atomic<SpuStopHook> stop;
    std::atomic<SpuIntrMboxHook> intr_mbox;
    std::atomic<SpuMboxNotifyHook> mbox_notify;
};
extern SpuEventHooks spu_event_hooks;

// The SPU-side system call of SPURS tasks at the kernel's entry 0xA70.
void spu_syscall(SpuContext *ctx);
// The guest address of the taskset the SPURS runner runs now (0 none).
uint32_t spu_current_taskset_address();

// The lockstep gate (do nothing while it is not armed).
bool spu_lockstep_enabled();
void spu_lockstep_enter(SpuContext *ctx);
void spu_lockstep_leave(SpuContext *ctx);
// Every drain hop and lock-line command: while the gate is off (state 2) one inline load.
extern std::atomic<int> spu_lockstep_armed;  // 0 undecided, 1 deciding, 2 off, 3 armed
void spu_lockstep_hop_gated(SpuContext *ctx);
inline void spu_lockstep_hop(SpuContext *ctx) {
    if (spu_lockstep_armed.load(std::memory_order_relaxed) != 2) spu_lockstep_hop_gated(ctx);
}
void spu_lockstep_block(SpuContext *ctx);
void spu_lockstep_unblock(SpuContext *ctx);
// Hand-overs of the token so far (0 while the gate is off).
uint64_t spu_lockstep_passes();

// ---- channels and the MFC -------------------------------------------------------------------------

// Nanoseconds of the monotonic clock (the decrementer's time base).
uint64_t spu_now_ns();
// Whether a read of a blocking channel (0, 3, 4, 29) would find data; the wait blocks until it
// would (only for contexts of thread groups, or once spu_blocking_waits is set).
bool spu_channel_ready(SpuContext *ctx, uint32_t channel);
void spu_channel_wait(SpuContext *ctx, uint32_t channel);
// The job manager's command-list fetches (image 2 GETs to LS 0xC00) on this host thread so far.
uint64_t spu_mfc_fetch_count();
// Set once image 22 GETs more than 256 bytes.
extern std::atomic<uint32_t> spu_cri_decode_marker;

// The MFC engine records of ended contexts.
void spu_mfc_engine_release(SpuContext *ctx);
void spu_mfc_engine_release_range(uintptr_t low, uintptr_t high);
