// The command front end's hooks before the front end exists: no guest handler is ever run and
// nothing is queued for REF; the kick event is real so the PUT doorbell has something to signal.
// The frame clock's side keeps true counts (vblanks, pending bits) but no flip is ever requested and
// the FIFO is never in use, so the ticks after the vblank count and the walks do nothing.
#include "libs/gcm/gcm_context.h"
#include "libs/gcm/gcm_frame.h"
#include "libs/gcm/gcm_hooks.h"
#include "libs/gcm/gcm_internal.h"
#include "libs/gcm/sys_rsx.h"

#include "platform/platform_thread.h"
#include "runtime/env_switch.h"

#include <atomic>

namespace {

struct GcmFrameState {
    std::atomic<uint32_t> flip_requests;
    std::atomic<uint32_t> flip_pending;
    // Bit 0: a vblank happened, bit 1: a flip completed; taken by cellGcm_run_pending_handlers.
    std::atomic<uint32_t> pending_handlers;
    std::atomic<uint64_t> vblanks;
};

GcmFrameState s_frame;
std::atomic<int> s_fifo_kick_switch{-1};

}  // namespace

int cellGcm_run_pending_handlers() {
    return 0;
}

void cellGcm_ref_on_poll() {}

PlatformEvent *cellGcm_fifo_kick_event() {
    // A function-local static is created once, thread-safely, on first use.
    static PlatformEvent *event = [] {
        PlatformEvent *ev = new PlatformEvent;
        platform_event_init(ev, false, false);
        return ev;
    }();
    return event;
}

uint32_t cellGcm_flip_request_count() {
    return s_frame.flip_requests.load(std::memory_order_acquire);
}

uint32_t cellGcm_take_flip_pending() {
    return s_frame.flip_pending.exchange(0, std::memory_order_acq_rel);
}

void cellGcmTickVBlank() {
    s_frame.vblanks.fetch_add(1, std::memory_order_relaxed);
    s_frame.pending_handlers.fetch_or(1u, std::memory_order_acq_rel);
}

// No flip is ever waiting before the front end exists.
void cellGcmTickFlip() {}

bool cellGcm_fifo_has_work() {
    return s_frame.flip_pending.load(std::memory_order_acquire) != 0;
}

void cellGcm_fifo_kick_wait(uint32_t ms) {
    // GCM_FIFO_KICK=0 turns the doorbell off: the walker then only runs on its own schedule.
    bool use_event = env_switch_default_on(&s_fifo_kick_switch, "GCM_FIFO_KICK");
    PlatformEvent *ev = use_event ? cellGcm_fifo_kick_event() : nullptr;
    if (ev == nullptr) {
        platform_sleep_ms(ms);
        return;
    }
    platform_event_wait(ev, ms);
}

void cellGcm_rsx_process_fifo() {}

void cellGcm_rsx_process_fifo_to_flip() {}

uint64_t cellGcm_vblank_count() {
    return s_frame.vblanks.load(std::memory_order_relaxed);
}

void gcm_frame_reset_vblank_count() {
    s_frame.vblanks.store(0, std::memory_order_relaxed);
}

// Nothing queues references before the walker exists.
int64_t gcm_ref_publish_count() {
    return 0;
}

uint32_t cellGcm_pending_handler_bits() {
    return s_frame.pending_handlers.load(std::memory_order_acquire);
}

// The RSX calls are installed with the front end.
void sys_rsx_init(Lv2SyscallHandler *) {}
