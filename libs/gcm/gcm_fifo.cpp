// The walker's enable, the FIFO's work test, and the system ring's recycle.
#include "libs/gcm/gcm_fifo.h"

#include "libs/gcm/gcm_hle.h"

#include "gpu/rsx/gcm_walker.h"
#include "libs/gcm/gcm_context.h"
#include "libs/gcm/gcm_flip.h"
#include "libs/gcm/gcm_frame.h"
#include "libs/gcm/gcm_internal.h"
#include "platform/platform_thread.h"
#include "runtime/env_switch.h"
#include "runtime/memory/resv.h"

#include <atomic>
#include <cstdio>

namespace {

constexpr uint32_t JUMP_BIT = 0x20000000u;
constexpr int RECYCLE_STUCK_SLEEPS = 2000;
constexpr uint32_t RECYCLE_STUCK_WALKS = 2;
constexpr int RECYCLE_MAX_SLEEPS = 60000;

std::atomic<uint32_t> s_recycling;

struct FifoSwitches {
    std::atomic<int> recdbg{-1};
    std::atomic<int> blinkdbg{-1};
};
FifoSwitches s_switches;

struct FifoLog {
    std::atomic<uint32_t> stalls;
};
FifoLog s_log;

bool recdbg() {
    return env_switch_present(&s_switches.recdbg, "GCM_RECDBG");
}

// Sleeps 1 ms at a time until done() holds, the walker's GET has not moved over 2,000 sleeps in which
// the walker also finished two walks (a walk that began before the caller's store may end short of
// it; the next cannot), or 60,000 sleeps passed; returns the sleeps. A walker the machine gives no
// time (the frame clock busy rendering on a loaded machine) is slow, not stuck, so the sleeps alone
// do not end the wait.
template <typename Done>
int walker_wait(Done done) {
    int spins = 0, unchanged = 0;
    uint32_t get = gcm_walker_get();
    uint32_t walks_then = gcm_walker_walks();
    while (!done() && spins < RECYCLE_MAX_SLEEPS) {
        if (unchanged >= RECYCLE_STUCK_SLEEPS && gcm_walker_walks() - walks_then >= RECYCLE_STUCK_WALKS) break;
        platform_sleep_ms(1);
        spins++;
        uint32_t now_get = gcm_walker_get();
        if (now_get != get) {
            unchanged = 0;
            walks_then = gcm_walker_walks();
        } else {
            unchanged++;
        }
        get = now_get;
        if (recdbg() && spins % 1000 == 0)
            std::fprintf(stderr, "[REC~] %d ms: walker get=%08X put=%08X back_jumps=%u\n", spins, now_get,
                         gcm_control_load(GCM_PUT_OFFSET), gcm_walker_back_jumps());
    }
    return spins;
}

}  // namespace

// ---- The walker's work --------------------------------------------------------------------------

bool gcm_walker_enabled() {
    return cellGcm_system_context() != 0 || cellGcm_syscall_walker_enabled();
}

bool cellGcm_fifo_has_work() {
    GcmFlipView flip = gcm_flip_view();
    if (flip.flip_pending != 0) return true;
    if (!gcm_walker_enabled()) return false;
    return gcm_control_load(GCM_GET_OFFSET) != gcm_control_load(GCM_PUT_OFFSET);
}

// ---- Recycle -----------------------------------------------------------------------------------

bool gcm_recycle_in_progress() {
    return s_recycling.load(std::memory_order_acquire) != 0;
}

void cellGcm_fifo_recycle(uint32_t ctx) {
    if (ctx == 0 || !vm_range_ok(ctx, 16)) return;
    uint32_t begin = vm_peek32(ctx + 0);
    uint32_t current = vm_peek32(ctx + 8);
    if (begin >= current) return;
    if (env_switch_present(&s_switches.blinkdbg, "TROVEN_BLINKDBG"))
        std::printf("[RECYCLE] ring wrap: current=0x%08X -> begin=0x%08X\n", current, begin);
    if (recdbg())
        std::fprintf(stderr, "[REC>] tid=%lu begin=%08X cur=%08X put=%08X get=%08X drained=%08X\n",
                     static_cast<unsigned long>(platform_thread_id()), begin, current,
                     gcm_control_load(GCM_PUT_OFFSET), gcm_walker_get(), gcm_walker_drained());

    uint32_t io_begin = 0;
    bool mapped = gcm_ea_to_io_checked(begin, &io_begin);
    bool can_wait = !gcm_on_walker_thread() && gcm_walker_enabled();
    // A walker that stands at the ring's start would see PUT := start as nothing to do and skip every
    // word written since: let it walk up to current first, then wrap.
    uint32_t io_current = 0;
    if (mapped && can_wait && gcm_walker_get() == io_begin && gcm_ea_to_io_checked(current, &io_current)) {
        gcm_control_store(GCM_PUT_OFFSET, io_current);
        gcm_kick();
        walker_wait([io_current] { return gcm_walker_get() == io_current; });
    }
    uint32_t back_jumps = gcm_walker_back_jumps();
    if (mapped) {
        if (vm_range_ok(current, 4)) guest_store32(current, io_begin | JUMP_BIT);
        gcm_control_store(GCM_PUT_OFFSET, io_begin);
    }
    s_recycling.store(1, std::memory_order_release);
    gcm_kick();

    // The walker runs on the frame-clock thread; a recycle reached from inside a walk (a handler
    // the walker called) cannot wait for it, and a walker that is not enabled never takes the jump.
    int spins = 0;
    if (mapped && can_wait) {
        spins = walker_wait([back_jumps] { return gcm_walker_back_jumps() != back_jumps; });
        if (gcm_walker_back_jumps() == back_jumps && s_log.stalls.fetch_add(1, std::memory_order_relaxed) < 4)
            std::printf("[cellGcmSys] fifo recycle: drain stalled (drained=0x%08X begin=0x%08X, %d ms)\n",
                        gcm_walker_drained(), begin, spins);
    }
    guest_store32(ctx + 8, begin);
    s_recycling.store(0, std::memory_order_release);
    if (recdbg())
        std::fprintf(stderr, "[REC<] tid=%lu cur-now=%08X put=%08X get=%08X drained=%08X spins=%d\n",
                     static_cast<unsigned long>(platform_thread_id()), vm_peek32(ctx + 8),
                     gcm_control_load(GCM_PUT_OFFSET), gcm_walker_get(), gcm_walker_drained(), spins);
}

void gcm_fifo_reset_for_test() {
    gcm_fence_reset_for_test();
    gcm_fifo_reset_switches();
}

void gcm_fifo_reset_switches() {
    gcm_fence_reset_switches();
    s_switches.recdbg.store(-1);
    s_switches.blinkdbg.store(-1);
}

// ---- Runner services as main-table rows ---------------------------------------------------------

uint64_t cellGcm_fifo_kick_event_hle(GCM_MAIN_ARGS) {
    // A host handle means nothing to the guest: the row answers whether the event exists.
    return cellGcm_fifo_kick_event() != nullptr ? 1 : 0;
}

uint64_t cellGcm_fifo_kick_wait_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    cellGcm_fifo_kick_wait(hle_lo32(r3));
    return 0;
}

uint64_t cellGcm_ref_on_poll_hle(GCM_MAIN_ARGS) {
    cellGcm_ref_on_poll();
    return 0;
}

uint64_t cellGcm_rsx_process_fifo_hle(GCM_MAIN_ARGS) {
    cellGcm_rsx_process_fifo();
    return 0;
}

uint64_t cellGcm_fifo_recycle_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    cellGcm_fifo_recycle(hle_lo32(r3));
    return 0;
}
