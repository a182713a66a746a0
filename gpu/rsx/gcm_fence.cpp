// The FIFO kick and the fence queue with its REF publication.
#include "gpu/rsx/gcm_fence.h"

#include "gpu/rsx/gcm_control.h"
#include "gpu/rsx/gcm_time.h"
#include "platform/platform_thread.h"
#include "runtime/env_switch.h"
#include "runtime/memory/vm.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

// Feeds reference values to the guest's REF word one at a time and wakes the walker when there may
// be work. Pushes fill a ring, and a publication moves its oldest value into REF, either on a
// direct call or from a paced poll. A poll that leaves the ring empty rings the kick event. Both
// guest memory hooks are installed on demand: the REF poll hook by a push, the PUT store hook when
// the kick event is created.
constexpr uint64_t POLL_PACE_NS = 200000;  // 0.2 ms between poll-triggered publications

// read and write count up freely and are masked only to index values, so write - read is the
// number pending even after the counters wrap. With read 4095 and write 4097, two values wait, in
// entries 4095 and 0. This needs a queue size that is a power of two.
struct GcmFenceQueue {
    uint32_t values[GCM_FENCE_QUEUE_SIZE];
    std::atomic<uint32_t> read;
    std::atomic<uint32_t> write;
    std::atomic<int64_t> published;
    uint64_t last_poll_ns;  // under the REF lock
};

GcmFenceQueue s_fences;
std::mutex s_ref_lock;
std::atomic<PlatformEvent *> s_kick_event{nullptr};

// -1 marks a switch whose environment variable has not been looked up yet; the reset puts it back.
struct FenceSwitches {
    std::atomic<int> kick{-1};
    std::atomic<int> reflog{-1};
    std::atomic<int> refpub{-1};
};
FenceSwitches s_switches;

struct FenceLog {
    std::atomic<uint32_t> overflows;
    std::atomic<uint32_t> publications;
};
FenceLog s_log;

// Caller holds the REF lock.
void publish_locked() {
    uint32_t read = s_fences.read.load(std::memory_order_relaxed);
    if (read == s_fences.write.load(std::memory_order_acquire)) return;
    uint32_t value = s_fences.values[read & (GCM_FENCE_QUEUE_SIZE - 1)];
    gcm_control_store(GCM_REF_OFFSET, value);
    if (env_switch_present(&s_switches.refpub, "GCM_REFPUB") && s_log.publications.fetch_add(1) < 24)
        std::fprintf(stderr, "[refpub] t=%lluus #%lu wrote 0x%08X -> readback 0x%08X\n",
                     static_cast<unsigned long long>(gcm_host_time_us()),
                     static_cast<unsigned long>(s_fences.published.load() + 1), value,
                     gcm_control_load(GCM_REF_OFFSET));
    // read advances after the store to REF, so a thread that sees the pending count fall through
    // this store also finds the value in REF.
    s_fences.read.store(read + 1, std::memory_order_release);
    s_fences.published.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

// ---- Kick --------------------------------------------------------------------------------------

PlatformEvent *cellGcm_fifo_kick_event() {
    PlatformEvent *ev = s_kick_event.load(std::memory_order_acquire);
    if (ev != nullptr) return ev;
    PlatformEvent *mine = new PlatformEvent;
    // Initialised before the exchange below makes it visible, so no other thread can get an event
    // that is not ready.
    platform_event_init(mine, false, false);
    // On failure the exchange loads the winner's pointer into ev, which is what the last return
    // hands out.
    if (s_kick_event.compare_exchange_strong(ev, mine, std::memory_order_acq_rel)) {
        // From now on every store to PUT rings it.
        vm_hooks.put_stored.store(gcm_kick, std::memory_order_release);
        return mine;
    }
    // Another thread installed its event first; use the winner's.
    delete mine;
    return ev;
}

void gcm_kick() {
    if (PlatformEvent *ev = cellGcm_fifo_kick_event()) platform_event_set(ev);
}

void cellGcm_fifo_kick_wait(uint32_t ms) {
    // GCM_FIFO_KICK=0 turns the doorbell off: the idle frame clock then only sleeps.
    bool use_event = env_switch_default_on(&s_switches.kick, "GCM_FIFO_KICK");
    PlatformEvent *ev = use_event ? cellGcm_fifo_kick_event() : nullptr;
    if (ev == nullptr) {
        platform_sleep_ms(ms);
        return;
    }
    platform_event_wait(ev, ms);
}

// ---- Fence queue and REF ------------------------------------------------------------------------

void gcm_fence_push(uint32_t value, uint32_t io_offset) {
    // A queued reference is published by the loads that poll REF.
    if (vm_hooks.ref_polled.load(std::memory_order_relaxed) == nullptr)
        vm_hooks.ref_polled.store(cellGcm_ref_on_poll, std::memory_order_release);
    if (env_switch_present(&s_switches.reflog, "GCM_REFLOG"))
        std::fprintf(stderr, "[refq] drained fence 0x%X at getoff=%08X\n", value, io_offset);
    std::lock_guard<std::mutex> hold(s_ref_lock);
    uint32_t read = s_fences.read.load(std::memory_order_relaxed);
    uint32_t write = s_fences.write.load(std::memory_order_relaxed);
    // At 4,096 pending, the entry about to be written is the oldest one: with read 0 and write
    // 4096 the index masks to 0. Moving read on first keeps the order intact and the pending count
    // at 4,096.
    if (write - read >= GCM_FENCE_QUEUE_SIZE) {
        s_fences.read.store(read + 1, std::memory_order_release);
        if (s_log.overflows.fetch_add(1, std::memory_order_relaxed) < 4)
            std::fprintf(stderr, "[cellGcmSys] fence queue overflow -- oldest dropped\n");
    }
    s_fences.values[write & (GCM_FENCE_QUEUE_SIZE - 1)] = value;
    // Release order makes the value visible before the index that announces it.
    s_fences.write.store(write + 1, std::memory_order_release);
}

void gcm_fence_publish() {
    std::lock_guard<std::mutex> hold(s_ref_lock);
    publish_locked();
}

uint32_t gcm_fence_pending() {
    return s_fences.write.load(std::memory_order_acquire) - s_fences.read.load(std::memory_order_acquire);
}

void cellGcm_ref_on_poll() {
    std::unique_lock<std::mutex> hold(s_ref_lock, std::try_to_lock);
    if (!hold.owns_lock()) return;
    uint64_t now = gcm_host_time_ns();
    // A last_poll_ns of 0 means no poll has run yet, so the first one is not held back. Direct
    // publications neither obey nor restart this pace.
    if (now - s_fences.last_poll_ns < POLL_PACE_NS && s_fences.last_poll_ns != 0) return;
    publish_locked();
    // The pace restarts even if the queue was empty, which also limits how often pollers ring the
    // walker.
    s_fences.last_poll_ns = now;
    bool empty = s_fences.read.load(std::memory_order_relaxed) == s_fences.write.load(std::memory_order_relaxed);
    // Unlocked before the kick, so a woken walker that pushes at once does not have to wait for
    // this thread.
    hold.unlock();
    // Nothing left to publish: wake the walker, which may produce further references.
    if (empty) gcm_kick();
}

// Overflow drops do not count here, and the test reset leaves the total as it is.
int64_t gcm_ref_publish_count() {
    return s_fences.published.load(std::memory_order_acquire);
}

// ---- Tests -------------------------------------------------------------------------------------

void gcm_fence_reset_for_test() {
    {
        std::lock_guard<std::mutex> hold(s_ref_lock);
        s_fences.read.store(0);
        s_fences.write.store(0);
        s_fences.last_poll_ns = 0;
    }
    gcm_fence_reset_switches();
}

void gcm_fence_reset_switches() {
    s_switches.kick.store(-1);
    s_switches.reflog.store(-1);
    s_switches.refpub.store(-1);
}
