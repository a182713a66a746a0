// Present pacing: the protocol between the frame clock, the replay, the queue fence and the present
// worker. The frame clock never waits for the GPU inside its tick: present_poll answers from the
// ring's counters and the fence's completed value; the waits happen only where the replay needs a
// parity back (and then while the window keeps being pumped).
//
// The ring hands packets over by counters: the producer (frame clock) fills slot n mod 3 only while
// fewer than three are in flight and publishes it with an atomic increment; the worker writes only
// the two result fields and then advances the consumed count, so the frame clock reads results of
// consumed packets only.
#include "gpu/backend.h"
#include "gpu/renderer/renderer.h"
#include "gpu/renderer/renderer_services.h"
#include "gpu/rsx/gcm_display.h"
#include "platform/platform_event.h"
#include "platform/platform_thread.h"
#include "runtime/diag/perf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Ring depth, and also the divisor that turns a running packet index into a slot. The worker uses
// the same slot number to pick the renderer parity, so slots and parities must advance together.
constexpr uint32_t RING = 3;

// Fields fall into three groups. The plain counters and the flip, snapshot and stall fields belong
// to the frame clock; the atomics cross between threads; the last three are touched by the worker
// alone while it runs. Giving a plain field to the other thread would be a data race.
struct PresentRing {
    PresentPacket packets[RING];
    PerfFrameStats snapshots[RING];
    bool snapshot_valid[RING];
    PlatformThread thread;
    bool running;
    PlatformEvent kick;
    PlatformEvent consumed_event;
    PlatformEvent ended;
    std::atomic<bool> stop;
    FramePacingFn cap;
    // Atomic twin of submitted. The worker reads this one, so the frame clock can keep using its
    // own plain count.
    std::atomic<uint32_t> submitted_worker;
    uint32_t submitted;
    std::atomic<uint32_t> consumed;
    // Trails consumed and never passes it. Packets between the two are finished, but their results
    // have not been looked at yet.
    uint32_t reviewed;
    uint32_t in_guest_flip;
    FlipRecord flip;
    const PerfFrameStats *snapshot;
    // Zero means no stall is open; otherwise it is the time of the first poll that had to wait.
    double stall_start;
    uint32_t stall_in_flight;
    uint32_t stall_flip_id;
    // Worker only.
    uint32_t worker_index;
    // Set by the first failed packet and cleared only by ring_reset. From then on the worker
    // neither executes lists nor presents, but it keeps signalling fences so waiters are released.
    bool sticky;
    int32_t sticky_result;
};

PresentRing s_ring;
std::atomic<uint64_t> s_last_movie_tag{0};
std::atomic<uint32_t> s_iq_printed{0};

// Must not run while the worker is alive, because it rewrites the worker's own fields and drops
// the thread handle. The three events are left alone; present_worker_start initialises them.
void ring_reset() {
    PresentRing &r = s_ring;
    std::memset(r.packets, 0, sizeof r.packets);
    std::memset(r.snapshots, 0, sizeof r.snapshots);
    std::memset(r.snapshot_valid, 0, sizeof r.snapshot_valid);
    r.thread = PlatformThread{};
    r.running = false;
    r.stop.store(false);
    r.cap = nullptr;
    r.submitted_worker.store(0);
    r.submitted = 0;
    r.consumed.store(0);
    r.reviewed = 0;
    r.in_guest_flip = 0;
    r.flip = FlipRecord{};
    r.snapshot = nullptr;
    r.stall_start = 0;
    r.stall_in_flight = 0;
    r.stall_flip_id = 0;
    r.worker_index = 0;
    r.sticky = false;
    r.sticky_result = 0;
}

bool env_fsr3() {
    const char *v = std::getenv("PS3_FRAME_GEN");
    return v != nullptr && strcasecmp(v, "fsr3") == 0;
}

bool accum_frame_set() {
    const char *v = std::getenv("RSX_ACCUM_FRAME");
    return v != nullptr && std::atoi(v) != 0;
}

// ---- Default operations on the renderer's device ----------------------------------------------

uint64_t op_fence_completed() {
    // UINT64_MAX is the marker for a lost device, and a missing fence reports the same. Every
    // reader has to test for it before comparing, since it would otherwise pass as "all work
    // finished".
    return g_renderer.fence != nullptr ? gfx_fence_completed(g_renderer.fence) : UINT64_MAX;
}

int32_t op_fence_wait(uint64_t value, uint32_t ms) {
    return g_renderer.fence != nullptr ? gfx_fence_wait(g_renderer.fence, value, ms) : GFX_E_FAIL;
}

int32_t op_queue_signal(uint64_t value) {
    return gfx_queue_signal(g_renderer.queue, g_renderer.fence, value);
}

// Null lists are squeezed out, so n is 0, 1 or 2. The order matters: a runs before b, which lets
// the frame list finish drawing what the copy list then reads.
int32_t op_queue_execute(GfxCommandList *a, GfxCommandList *b, uint64_t value, int32_t *signal) {
    GfxCommandList *lists[2];
    uint32_t n = 0;
    if (a != nullptr) lists[n++] = a;
    if (b != nullptr) lists[n++] = b;
    return gfx_queue_execute_signal(g_renderer.queue, n, lists, g_renderer.fence, value, signal);
}

int32_t op_present(uint32_t sync) {
    int32_t hr = gfx_swapchain_present(g_renderer.swap_chain, sync);
    return hr;
}

uint32_t op_current_back_buffer() {
    return g_renderer.swap_chain != nullptr ? gfx_swapchain_current_index(g_renderer.swap_chain) : 0;
}

// The bounds check also covers a missing swap chain, where op_current_back_buffer answers 0: with
// no swap buffers, 0 >= 0 is rejected before the array is read.
int32_t op_record_copy(uint32_t parity, GfxResource *source, uint32_t back) {
    if (back >= g_renderer.swap_buffer_count) return GFX_E_INVALIDARG;
    return record_backbuffer_copy(parity, source, g_renderer.swap_buffers[back]);
}

uint32_t op_removed_reason() {
    return g_renderer.device != nullptr && gfx_device_lost(g_renderer.device) ? static_cast<uint32_t>(GFX_E_DEVICE_REMOVED)
                                                                             : 0u;
}

void print_iq_messages() {
    static const bool on = std::getenv("D3D12_IQ") != nullptr;
    if (!on) return;
    for (const GfxDebugMessage &m : gfx_debug_take_messages()) {
        // The limit of 80 lines holds for the whole process, not per call, and the counter is
        // atomic because submissions can come from more than one thread.
        if (s_iq_printed.fetch_add(1) >= 80) break;
        std::printf("[D3D12-IQ][sev=%d id=%d] %s\n", m.severity, m.id, m.text.c_str());
    }
}

// What the frame clock reviews of finished packets.
void review_up_to(uint32_t consumed) {
    PresentRing &r = s_ring;
    // Compared with != rather than <, so the loop still ends correctly when the 32-bit counters
    // wrap.
    while (r.reviewed != consumed) {
        const PresentPacket &p = r.packets[r.reviewed % RING];
        if (p.present_result < 0 || p.signal_result < 0) {
            std::fprintf(stderr, "[GPUV] async present packet failed (present=%08X signal=%08X)\n",
                         static_cast<uint32_t>(p.present_result), static_cast<uint32_t>(p.signal_result));
            // The worker only records its failure in the packet; this is where it becomes visible
            // to the renderer. A present result of 1 takes neither branch: nothing failed, but no
            // frame was shown either.
            g_renderer.device_lost = 1;
        } else if (p.present_result == 0 && (g_renderer.stats_overlay != 0 || g_renderer.fps_title != 0)) {
            fps_title_update();
        }
        r.reviewed++;
    }
}

// Gives the fence value that covers every parity's last work, or 0 when there are no parities.
uint64_t parity_fence_max64() {
    uint64_t m = 0;
    for (uint32_t i = 0; i < g_renderer.parity_count; ++i) m = std::max(m, g_renderer.parity[i].fence_value);
    return m;
}

// ---- The worker -----------------------------------------------------------------------------

void stall_line(const char *phase, double start, double end, uint32_t flip, int32_t arg) {
    // Arguments are in seconds. Spans below 4 ms stay silent: 10.000 to 10.003 gives 3 ms and
    // prints nothing.
    double ms = (end - start) * 1000.0;
    if (ms < 4.0) return;
    std::fprintf(stderr, "[RSX stall] qpc_end_ms=%.3f frame=%llu flip=%u phase=%s ms=%.3f arg=%u\n", end * 1000.0,
                 static_cast<unsigned long long>(g_renderer.frame_number), flip, phase, ms,
                 static_cast<uint32_t>(arg));
}

// Handles one packet in a fixed order: record the copy, submit with the fence signal, present,
// store the results, release the slot, then pace. Each path submits the packet's fence value, even
// after an error, because the frame clock may be waiting for it.
void worker_packet(uint32_t index) {
    PresentRing &r = s_ring;
    uint32_t slot = index % RING;
    PresentPacket &p = r.packets[slot];
    double t0 = (p.guest_flip != 0 || p.stall_trace != 0) ? qpc_seconds() : 0.0;
    int32_t copy_result = 0;
    bool copied = false;
    if (!r.sticky && p.present == 1) {
        // Asked for here and not when the packet is filled, because the index depends on earlier
        // presents and those happen on this thread, in packet order.
        uint32_t back = present_ops.current_back_buffer();
        copy_result = present_ops.record_copy(slot, p.source, back);
        copied = copy_result >= 0;
    }
    double ts = qpc_seconds();
    int32_t signal = 0;
    bool lists_in = false;
    if (r.sticky || (p.present == 1 && !copied)) {
        // No lists go in, only the signal. After a failed copy the frame is dropped, yet its fence
        // value still completes.
        signal = queue_submit(g_renderer.queue, nullptr, nullptr, p.fence_value);
    } else if (p.present == 1) {
        signal = queue_submit(g_renderer.queue, p.frame_list, g_renderer.parity[slot].copy_list, p.fence_value);
        lists_in = true;
    } else {
        signal = queue_submit(g_renderer.queue, p.frame_list, nullptr, p.fence_value);
        lists_in = true;
    }
    if (p.stall_trace != 0) stall_line("submit", ts, qpc_seconds(), p.flip.flip, 0);
    int32_t present = 1;  // no present attempted
    if (r.sticky) {
        // Repeats the first error for every later packet, so each review sees a failure and not a
        // quiet "not attempted".
        present = r.sticky_result;
    } else if (p.present == 1 && !copied) {
        present = copy_result;
    } else if (lists_in && signal >= 0 && p.present == 1) {
        double tp = qpc_seconds();
        // An out-of-date surface answers 1: no failure; the swap chain keeps its resize request.
        present = present_ops.present(p.sync_interval);
        if (present == 0 && p.movie_tag != 0) avsync_movie_present_log(p.movie_tag, 0);
        if (p.stall_trace != 0) stall_line("present", tp, qpc_seconds(), p.flip.flip, present);
    }
    if (!r.sticky && (signal < 0 || present < 0)) {
        r.sticky = true;
        // Always negative, since one of the two results was. The present error wins when both
        // failed.
        r.sticky_result = present < 0 ? present : signal;
    }
    p.present_result = present;
    p.signal_result = signal;
    bool paced = p.guest_flip != 0 && p.present == 1 && lists_in && signal >= 0 && present >= 0;
    // These copies, like paced above, must be taken before consumed advances. After that the frame
    // clock may refill the slot, so neither p nor the snapshot arrays may be read again.
    PerfFrameStats snap = r.snapshots[slot];
    bool snap_valid = r.snapshot_valid[slot];
    FlipRecord flip = p.flip;
    r.consumed.fetch_add(1);
    platform_event_set(&r.consumed_event);
    // Reporting and the cap run after the slot is released, so a cap that sleeps delays the
    // worker's next packet but does not keep this slot occupied. The cap gets the end time and the
    // time spent on the packet, both in milliseconds: t0 = 10.000 s and end_ms = 10012.5 give
    // 12.5.
    if (paced) {
        double end_ms = qpc_seconds() * 1000.0;
        if (perf_enabled() && snap_valid) perf_frame_report(&snap, end_ms);
        if (r.cap != nullptr) r.cap(end_ms, end_ms - t0 * 1000.0, &flip);
    }
}

void worker_main(void *) {
    PresentRing &r = s_ring;
    for (;;) {
        platform_event_wait(&r.kick, PLATFORM_WAIT_INFINITE);
        // Tested before any packet is taken, so packets still queued when stop is set would be
        // left behind. present_worker_stop therefore drains the ring first.
        if (r.stop.load()) break;
        // One wake-up may stand for several publishes, so the loop runs to the count and not once
        // per kick. A packet published after this load brings its own kick.
        uint32_t target = r.submitted_worker.load();
        while (r.worker_index != target) {
            worker_packet(r.worker_index);
            r.worker_index++;
        }
    }
    platform_event_set(&r.ended);
}

}  // namespace

PresentOps present_ops_default_init() {
    return PresentOps{op_fence_completed, op_fence_wait,        op_queue_signal,   op_queue_execute,
                      op_present,         op_current_back_buffer, op_record_copy, op_removed_reason};
}

const PresentOps present_ops_default = present_ops_default_init();
// The GPU calls of the pacing code go through this table, so replacing its entries redirects both
// the frame clock and the worker. It is copied from present_ops_default, which must stay defined
// above it in this file to be initialised first.
PresentOps present_ops = present_ops_default;

double qpc_seconds() {
    return static_cast<double>(platform_monotonic_ns()) / 1e9;
}

bool stall_trace_on() {
    static const bool on = [] {
        const char *v = std::getenv("RSX_STALL_TRACE");
        return v != nullptr && std::atoi(v) != 0;
    }();
    return on;
}

// Returns 0.0 when tracing is off, and stall_trace_end takes that as "do nothing", so callers need
// no test of their own.
double stall_trace_begin() {
    return stall_trace_on() ? qpc_seconds() : 0.0;
}

double stall_trace_end(const char *phase, double start, uint32_t arg) {
    if (start == 0.0) return 0.0;
    double now = qpc_seconds();
    if (now - start >= 0.004)
        std::fprintf(stderr, "[RSX stall] qpc_end_ms=%.3f frame=%llu flip=%u phase=%s ms=%.3f arg=%u\n", now * 1000.0,
                     static_cast<unsigned long long>(g_renderer.frame_number), cellGcm_flip_request_count(), phase,
                     (now - start) * 1000.0, arg);
    return now;
}

bool present_worker_running() {
    return s_ring.running;
}

uint32_t present_in_flight() {
    // Unsigned subtraction stays right across a wrap: submitted 2 and consumed 0xFFFFFFFF give 3.
    // It reads the plain counter, so it belongs on the frame clock's thread.
    return s_ring.submitted - s_ring.consumed.load();
}

const PresentPacket *present_ring_packet(uint32_t index) {
    return &s_ring.packets[index % RING];
}

void present_ring_reset_for_tests() {
    ring_reset();
}

void present_review() {
    review_up_to(s_ring.consumed.load());
}

// Returns the execution error if there is one, otherwise the signal result. A fence value of 0
// means no signal is wanted: with no lists either, nothing is done and 0 comes back. The queue
// argument is ignored; the operations table chooses the queue.
int32_t queue_submit(GfxQueue *, GfxCommandList *a, GfxCommandList *b, uint64_t fence_value) {
    int32_t exec = 0;
    int32_t signal = 0;
    if (a != nullptr || b != nullptr) {
        // The lists and the signal go in one submission.
        exec = present_ops.queue_execute(a, b, fence_value, &signal);
        // A failed execution still signals, so that no wait for this value hangs.
        if (exec < 0 && fence_value != 0 && signal >= 0) signal = present_ops.queue_signal(fence_value);
        print_iq_messages();
    } else if (fence_value != 0) {
        signal = present_ops.queue_signal(fence_value);
    }
    return exec < 0 ? exec : signal;
}

// True only if the fence really reached the target. A lost device gives false, even though its
// UINT64_MAX is numerically past any target.
bool queue_fence_wait(uint64_t target) {
    uint64_t completed = present_ops.fence_completed();
    if (completed != UINT64_MAX && completed >= target) return true;
    // At most three waits of 2000 ms, so about six seconds before giving up. After each one the
    // completed value decides, not the wait's return code; a negative code only ends the retries.
    for (int attempt = 0; attempt < 3 && completed != UINT64_MAX; ++attempt) {
        int32_t w = present_ops.fence_wait(target, 2000);
        completed = present_ops.fence_completed();
        if (completed != UINT64_MAX && completed >= target) return true;
        if (w < 0) break;
    }
    std::fprintf(stderr, "[GPUV] queue fence incomplete (target=%llu completed=%llu reason=%08X)\n",
                 static_cast<unsigned long long>(target), static_cast<unsigned long long>(completed),
                 present_ops.removed_reason());
    return false;
}

void gpu_wait_idle() {
    // The worker may still hold lower values: let it signal them first, so the fence never steps
    // back and "idle" means every packet too.
    present_wait_worker();
    uint64_t value = g_renderer.fence_last + 1;
    int32_t hr = present_ops.queue_signal(value);
    if (hr < 0) {
        std::fprintf(stderr, "[GPUV] queue fence signal failed (hr=%08X)\n", static_cast<uint32_t>(hr));
        return;
    }
    // Stored only once the signal was accepted. With fence_last at 41, a failed signal of 42
    // leaves 41 in place, and nothing later waits for a value that was never queued.
    g_renderer.fence_last = value;
    queue_fence_wait(value);
}

// Returns the signalled value, or 0 on failure. Unlike in gpu_wait_idle, the number is used up
// even when the signal fails.
uint64_t queue_fence_signal() {
    uint64_t value = ++g_renderer.fence_last;
    int32_t hr = present_ops.queue_signal(value);
    if (hr < 0) {
        std::fprintf(stderr, "[GPUV] queue fence signal failed (hr=%08X)\n", static_cast<uint32_t>(hr));
        return 0;
    }
    return value;
}

// Closes an open stall with one line covering the whole wait, and does nothing when none is open.
void present_stall_log() {
    PresentRing &r = s_ring;
    if (r.stall_start == 0.0) return;
    double now = qpc_seconds();
    double seconds = now - r.stall_start;
    std::fprintf(stderr, "[RSX stall] qpc_end_ms=%.3f frame=%llu flip_id=%u phase=present-wait ms=%.3f arg=%u\n",
                 now * 1000.0, static_cast<unsigned long long>(g_renderer.frame_number), r.stall_flip_id,
                 seconds * 1000.0, r.stall_in_flight);
    if (perf_enabled()) perf_add_present_wait(seconds);
    r.stall_start = 0.0;
}

// Answers 0 when a frame can start, 1 when the parity's fence is still pending, 2 when the ring is
// full and 3 when the device is lost. Without a worker there is nothing to pace, so only 0 or 3 is
// possible.
int present_poll(const FlipRecord *record) {
    PresentRing &r = s_ring;
    if (!r.running) return g_renderer.device_lost != 0 ? 3 : 0;
    // Loaded once, so that the review and the in-flight count describe the same moment even if the
    // worker advances meanwhile.
    uint32_t consumed = r.consumed.load();
    review_up_to(consumed);
    uint32_t in_flight = r.submitted - consumed;
    uint64_t completed = present_ops.fence_completed();
    bool ready = false;
    if (completed == UINT64_MAX) {
        g_renderer.device_lost = 1;
    } else if (g_renderer.device_lost == 0 && in_flight < RING) {
        // The parity may be reused only when the GPU has passed its last fence value: with 57
        // stored and 56 completed the answer is 1, and at 57 it becomes 0.
        ready = completed >= g_renderer.parity[renderer_back_buffer_index()].fence_value;
    }
    bool lost = g_renderer.device_lost != 0;
    if (record != nullptr && r.stall_start != 0.0) r.stall_flip_id = record->flip;
    if (lost || ready) {
        present_stall_log();
        return lost ? 3 : (in_flight > 2 ? 2 : 0);
    }
    // Only the first unsuccessful poll opens the stall. Later polls keep its start time, so the
    // logged duration spans all of them. With tracing off the start stays 0 and no stall is ever
    // opened.
    if (r.stall_start == 0.0) {
        double start = stall_trace_begin();
        if (start != 0.0) {
            r.stall_start = start;
            r.stall_in_flight = in_flight;
            r.stall_flip_id = record != nullptr ? record->flip
                                                : r.packets[renderer_back_buffer_index() % RING].flip.flip;
        }
    }
    return in_flight > 2 ? 2 : 1;
}

// Returns 1 if the worker is running and 0 if the caller has to present synchronously. When it is
// already running, the new cap is ignored.
int present_worker_start(FramePacingFn cap) {
    PresentRing &r = s_ring;
    if (r.running) return 1;
    if (cap == nullptr || g_renderer.ready == 0 || g_renderer.fg_proxy != 0 || !accum_frame_set() || env_fsr3() ||
        g_renderer.native_swap_chain == 0)
        return 0;
    // Has to come before the cap is stored, because the reset clears it. The events must likewise
    // be ready before the thread starts, since the worker waits on kick at once.
    ring_reset();
    r.cap = cap;
    platform_event_init(&r.kick, false, false);
    platform_event_init(&r.consumed_event, false, false);
    platform_event_init(&r.ended, true, false);
    r.running = platform_thread_start(&r.thread, "present", 0, worker_main, nullptr);
    if (r.running) {
        std::printf("[D3D12] native Present and cap worker active (depth=%u)\n", RING);
        return 1;
    }
    // With running false this skips the shutdown handshake and only resets the ring.
    present_worker_stop();
    std::fprintf(stderr, "[D3D12] present worker unavailable; using synchronous presentation\n");
    return 0;
}

void present_wait_free_slot() {
    PresentRing &r = s_ring;
    review_up_to(r.consumed.load());
    if (!r.running || r.submitted - r.consumed.load() < RING) return;
    // A full ring frees its oldest slot once the worker has submitted and presented that packet, and
    // the parity wait that follows needs the same packet's fence. Sleeping once on the fence (which
    // the GPU reaches after the worker is done with the packet) saves the frame clock a second sleep
    // and the worker a wake-up; one short slice, then the pumping wait on the worker as before.
    uint64_t value = r.packets[r.consumed.load() % RING].fence_value;
    uint64_t completed = present_ops.fence_completed();
    // Only a shortcut: its result is ignored and the loop below still decides. It is skipped when
    // the packet has no fence value, the device is lost or the value is already reached.
    if (value != 0 && completed != UINT64_MAX && completed < value) present_ops.fence_wait(value, 1);
    review_up_to(r.consumed.load());
    // The count is the condition, not the event, because a wake-up may stem from an earlier
    // packet. Each pass also reviews, so a slot's results are read before the slot is filled
    // again.
    while (r.running && r.submitted - r.consumed.load() >= RING) {
        pump_messages_wait(&r.consumed_event);
        review_up_to(r.consumed.load());
    }
}

// Returns once the worker has consumed every published packet. The GPU may still be executing
// them; callers that need that too must wait on the fence afterwards, as present_drain does.
void present_wait_worker() {
    PresentRing &r = s_ring;
    review_up_to(r.consumed.load());
    if (!r.running) return;
    while (r.consumed.load() != r.submitted) {
        pump_messages_wait(&r.consumed_event);
        review_up_to(r.consumed.load());
    }
}

void present_worker_stop() {
    PresentRing &r = s_ring;
    if (r.running) {
        present_wait_worker();
        present_stall_log();
        // The flag has to be set before the kick, or the worker could wake, see no stop and go
        // back to sleep. Waiting for ended first keeps messages pumped until the worker has left
        // its loop, so the join has little left to wait for.
        r.stop.store(true);
        platform_event_set(&r.kick);
        pump_messages_wait(&r.ended);
        platform_thread_join(&r.thread);
    }
    ring_reset();
}

// Parks the flip record and statistics in the ring for the length of present_gate, where
// present_ring_producer can pick them up. The statistics are held only as a pointer, which is
// cleared before returning so it cannot outlive the caller's object. Returns 1 when the worker is
// running.
int backend_guest_flip(const PerfFrameStats *stats, const FlipRecord *record) {
    PresentRing &r = s_ring;
    r.flip = record != nullptr ? *record : FlipRecord{};
    r.snapshot = stats;
    r.in_guest_flip = 1;
    present_gate();
    r.in_guest_flip = 0;
    r.snapshot = nullptr;
    return r.running ? 1 : 0;
}

// Decides whether the recorded draws become a frame, and whether that frame is presented. It
// returns early when clear_presents is set, or when nothing was drawn after content has once been
// seen.
void present_gate() {
    RendererBackend &b = g_renderer;
    static const bool blink = std::getenv("TROVEN_BLINKDBG") != nullptr;
    if (blink)
        std::fprintf(stderr, "[PRESENT] draws=%u clears_since_last=%u clear_presents=%u\n", b.draw_count,
                     b.clears_since_last, b.clear_presents);
    b.clears_since_last = 0;
    if (b.clear_presents != 0) return;
    uint32_t n = std::min(b.draw_count, DRAW_RECORD_LIMIT);
    bool content = false;
    for (uint32_t i = 0; i < n && !content; ++i) content = draw_record_on_screen(b.draw_records[i]);
    // Before any content has appeared, an empty frame still counts as displayable. Five draws that
    // are all off screen give false here, but the frame is still rendered below, with present_flag
    // 0.
    bool has_display = content || (n == 0 && b.content_seen == 0);
    static const bool guest_fb = std::getenv("GCM_GUEST_FB") != nullptr;
    if (guest_fb) has_display = true;
    if (n != 0 && has_display) b.content_seen = 1;

    static const long vp_submit = [] {
        const char *v = std::getenv("VP_SUBMIT");
        return v != nullptr ? std::atol(v) : 0L;
    }();
    static long vp_printed = 0;
    // VP_SUBMIT holds the number of frames to describe, and frames without records do not use it
    // up.
    if (vp_submit > 0 && n != 0 && vp_printed < vp_submit) {
        vp_printed++;
        uint32_t is_vp = 0;
        uint32_t clears = 0;
        uint32_t onscreen = 0;
        uint32_t offscreen = 0;
        uint32_t offsets[8] = {};
        uint32_t counts[8] = {};
        uint32_t distinct = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const DrawRecord &d = b.draw_records[i];
            if (d.is_clear != 0) {
                clears++;
                continue;
            }
            if (d.compact_format != 0) is_vp++;
            if (d.rt_offset == 0) {
                onscreen++;
            } else {
                offscreen++;
            }
            uint32_t k = 0;
            while (k < distinct && offsets[k] != d.rt_offset) ++k;
            // The table lists the first eight distinct targets. For a new offset k equals the old
            // distinct, so the count lands beside the entry just added. A ninth offset leaves k at
            // 8 and is counted only in the onscreen and offscreen totals.
            if (k == distinct && distinct < 8) offsets[distinct++] = d.rt_offset;
            if (k < 8) counts[k]++;
        }
        std::fprintf(stderr, "[PRESENTGATE] is_vp=%u not_vp=%u%c", is_vp, n - clears - is_vp, '\n');
        std::fprintf(stderr, "[PRESENTGATE] targets:");
        for (uint32_t k = 0; k < distinct; ++k) std::fprintf(stderr, " 0x%08X x%u", offsets[k], counts[k]);
        std::fprintf(stderr, "\n");
        std::fprintf(stderr,
                     "[PRESENTGATE] records=%u onscreen=%u offscreen=%u clears=%u has_display=%d seen_content=%d "
                     "-> render_frame=%s\n",
                     n, onscreen, offscreen, clears, has_display ? 1 : 0, b.content_seen, 
                     (b.ready != 0 && (n != 0 || has_display)) ? "YES" : "SKIPPED");
    }
    if (b.ready == 0 || (n == 0 && !has_display)) return;
    static const bool tex_remap = [] {
        const char *v = std::getenv("TEX_REMAP");
        return v != nullptr && std::atoi(v) != 0;
    }();
    if (tex_remap) cellGcm_reset_tex_remap();
    b.present_flag = has_display ? 1 : 0;
    uint64_t start = perf_enabled() ? perf_phase_begin(PERF_KIND_PRESENT) : 0;
    render_frame();
    if (start != 0) perf_phase_end(PERF_KIND_PRESENT, start);
    // Put back to 1 so that the 0 of an offscreen-only frame does not outlast this call.
    b.present_flag = 1;
}

// Returns true once every published packet is consumed and every parity's fence has passed.
// Without a worker it returns true at once and does not look at the fence.
bool present_drain() {
    PresentRing &r = s_ring;
    if (!r.running) return true;
    review_up_to(r.consumed.load());
    uint64_t completed = present_ops.fence_completed();
    uint64_t target = parity_fence_max64();
    if (r.consumed.load() == r.submitted && completed != UINT64_MAX && completed >= target)
        return g_renderer.device_lost == 0;
    // Taken before the waits, because afterwards it would be 0 and the log line would lose the
    // depth at which the stall began.
    uint32_t in_flight = r.submitted - r.consumed.load();
    double start = stall_trace_begin();
    // Inside a guest flip the stall belongs to that flip; otherwise to the newest published
    // packet, so with submitted at 5 it reads slot 4 % 3 = 1.
    uint32_t flip = r.in_guest_flip != 0 ? r.flip.flip
                    : r.submitted != 0  ? r.packets[(r.submitted - 1) % RING].flip.flip
                                        : 0;
    // The worker has to finish first, because it is the one that queues the signals the fence wait
    // depends on.
    present_wait_worker();
    bool ok = queue_fence_wait(target);
    if (start != 0.0) {
        double now = qpc_seconds();
        std::fprintf(stderr, "[RSX stall] qpc_end_ms=%.3f frame=%llu flip_id=%u phase=present-wait ms=%.3f arg=%u\n",
                     now * 1000.0, static_cast<unsigned long long>(g_renderer.frame_number), flip,
                     (now - start) * 1000.0, in_flight);
    }
    if (g_renderer.device_lost != 0 || !ok) {
        g_renderer.device_lost = 1;
        return false;
    }
    return true;
}

// Records the copy into the parity's own list and leaves it closed, ready for submission. The
// first failing step's code is returned, and a missing object is rejected before anything is
// reset.
int32_t record_backbuffer_copy(uint32_t parity, GfxResource *source, GfxResource *back_buffer) {
    RendererParity &p = g_renderer.parity[parity];
    if (p.copy_list == nullptr || p.allocator == nullptr || source == nullptr || back_buffer == nullptr)
        return GFX_E_INVALIDARG;
    int32_t hr = gfx_cmd_reset(p.copy_list, p.allocator);
    if (hr < 0) return hr;
    // The source must arrive in the common state and the back buffer in the present state.
    // Swapping before and after further down reuses the same barriers to return both to where they
    // were.
    GfxBarrier b[2] = {{source, GFX_ALL_SUBRESOURCES, GFX_STATE_COMMON, GFX_STATE_COPY_SOURCE},
                       {back_buffer, GFX_ALL_SUBRESOURCES, GFX_STATE_PRESENT, GFX_STATE_COPY_DEST}};
    gfx_cmd_barrier(p.copy_list, 2, b);
    gfx_cmd_copy_resource(p.copy_list, back_buffer, source);
    std::swap(b[0].before, b[0].after);
    std::swap(b[1].before, b[1].after);
    gfx_cmd_barrier(p.copy_list, 2, b);
    return gfx_cmd_close(p.copy_list);
}

void avsync_movie_present_log(uint64_t tag, int skip) {
    if (skip != 0 || tag == 0) return;
    // The exchange stores the tag and tests it in one step, so a frame shown repeatedly is logged
    // once even with several threads calling. Only consecutive repeats are dropped: 7, 7, 8 prints
    // two lines.
    if (s_last_movie_tag.exchange(tag) == tag) return;
    std::fprintf(stderr, "[AVSYNC][MOVIE-PRESENT] tag=%llu qpc_ms=%.3f\n", static_cast<unsigned long long>(tag),
                 qpc_seconds() * 1000.0);
}

// Hands out pointers into the slot without checking that it is free, so the ring must have room
// first. The parity has to match submitted % RING, because the worker finds the packet by its
// running index.
PresentRingProducer present_ring_producer(uint32_t parity) {
    PresentRing &r = s_ring;
    uint32_t slot = parity % RING;
    return PresentRingProducer{&r.packets[slot], &r.snapshots[slot], &r.snapshot_valid[slot], r.in_guest_flip != 0,
                               r.flip, r.snapshot};
}

// Call only after the packet is completely written, since the worker may read it as soon as the
// atomic count rises. The kick comes last: sent earlier, it could wake the worker while the old
// count is still visible, and the packet would wait for the next kick.
void present_ring_publish() {
    PresentRing &r = s_ring;
    r.submitted++;
    r.submitted_worker.fetch_add(1);
    platform_event_set(&r.kick);
}
