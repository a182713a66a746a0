// Display buffers, flips, vblank and the pending-handler pump.
//
// A flip's life: a request (firmware call, FIFO flip word or flip method) sets the status to
// WAITING and raises the request sequence; the frame clock's flip tick, once the walker consumed
// the FIFO flip word (or at once for a direct request), copies the request sequence into the done
// sequence and raises the flip bit; the next guest thread through the pump sees both sequences
// equal, marks the status DONE and runs the flip handler.
#include "libs/gcm/gcm_flip.h"

#include "libs/gcm/gcm_hle.h"

#include "gpu/rsx/gcm_time.h"
#include "gpu/rsx/gcm_walker.h"
#include "gpu/rsx/rsx_engine.h"
#include "libs/gcm/gcm_context.h"
#include "libs/gcm/gcm_fifo.h"
#include "libs/gcm/gcm_hooks.h"
#include "libs/gcm/gcm_internal.h"
#include "platform/platform_thread.h"
#include "runtime/diag/diag.h"
#include "runtime/env_switch.h"
#include "runtime/memory/resv.h"
#include "runtime/ppu/guest_call.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

// The buffer id is ORed into the low bits, which are zero here, so a flip to buffer 3 goes into
// the ring as 0xFEAD0103.
constexpr uint32_t FLIP_WORD = 0xFEAD0100u;
constexpr uint32_t FLIP_WORD_ROOM = 4104;        // bytes that must be left after current
// This is FLIP_WORD_ROOM plus the 16 bytes of the wait words. A context that passes this test at
// current therefore still passes gcm_emit_flip_word's own test at current + 16.
constexpr uint32_t WAIT_LABEL_ROOM = 4120;       // the same with the four wait words
// Both headers are followed by exactly one argument word: the label's byte offset after the first,
// the value to wait for after the second.
constexpr uint32_t SEMAPHORE_OFFSET_HEADER = 0x00040064u;
constexpr uint32_t SEMAPHORE_ACQUIRE_HEADER = 0x00040068u;
constexpr uint32_t PENDING_VBLANK = 1;
constexpr uint32_t PENDING_FLIP = 2;
// A mark above the 32-bit user value, so that a posted value of 0 still differs from nothing
// posted: it is held as 0x100000000.
constexpr uint64_t PENDING_USER = 1ull << 32;
constexpr uint32_t DISPLAY_COPY = GCM_CONTROL_BASE + GCM_DISPLAY_INFO_OFFSET;

// registered is the publication word. It is stored last with release and tested with acquire, so a
// reader that sees a new registration also sees the four values stored before it.
struct DisplaySlot {
    std::atomic<uint32_t> offset, pitch, width, height, registered;
};

// State shared by the guest threads, the walker and the frame clock. Each field is atomic by
// itself; spin covers the steps where status and the two sequences must change or be compared
// together.
struct GcmFlipState {
    DisplaySlot buffers[GCM_DISPLAY_BUFFERS];
    // Raised once the new buffer is current and cleared by whoever takes it. It is a flag, so two
    // flips before a take are seen as one.
    std::atomic<uint32_t> flip_pending;
    std::atomic<uint32_t> current_buffer;
    std::atomic<uint32_t> status;
    // A flip is finished when done_seq equals request_seq. A request made after the tick makes
    // them differ again, which keeps the status WAITING.
    std::atomic<uint32_t> request_seq;
    std::atomic<uint32_t> done_seq;
    std::atomic<uint32_t> spin;
    // Flip words put into the ring, flip words the walker consumed, and the consumed count the
    // last successful tick acknowledged. A tick finds work when fifo_drained differs from ticked.
    std::atomic<uint32_t> fifo_written;
    std::atomic<uint32_t> fifo_drained;
    std::atomic<uint32_t> ticked;
    // Set by a flip that has no word in the ring. The tick has no consumed word to wait for then
    // and takes this flag instead.
    std::atomic<uint32_t> direct_flip;
    std::atomic<uint64_t> last_flip_time;
    std::atomic<uint32_t> vblank_count;
    std::atomic<uint32_t> pending_bits;
    std::atomic<uint64_t> pending_user;
    std::atomic<uint32_t> pending_user_value;
    // 1 while a thread is inside the pump. A handler that makes firmware calls comes back to the
    // pump, finds this set and returns, so handlers do not nest.
    std::atomic<uint32_t> pump_busy;
    std::atomic<uint32_t> vblank_handler, flip_handler, user_handler, second_v_handler, graphics_handler,
        queue_handler;
    // First word of the handler's descriptor as it was at registration, kept for handler_repair; 0
    // when none could be read.
    std::atomic<uint32_t> vblank_code, flip_code;
};

GcmFlipState s_flip;

// -1 means not read yet. The first use reads the environment and keeps the answer, so a later
// change of a variable shows only after gcm_flip_reset_switches.
struct FlipSwitches {
    std::atomic<int> ontick{-1};
    std::atomic<int> flip_dbg{-1};
    std::atomic<int> flip_pc{-1};
    std::atomic<int> flipcount{-1};
    std::atomic<int> flip_bt{-1};  // -1 unread, else the flip number (0: off)
    std::atomic<int> pump_dbg{-1};
    std::atomic<int> handlerfix{-1};
    std::atomic<int> needs_fifo{-1};
};
FlipSwitches s_switches;

// Counters that number the diagnostic lines and cap how many are printed. They decide nothing
// about the flips themselves.
struct FlipLog {
    std::atomic<uint32_t> flips;
    std::atomic<uint32_t> flip_pc;
    std::atomic<uint32_t> status_polls;
    std::atomic<uint32_t> resets;
    std::atomic<uint32_t> handlerfix;
    std::atomic<uint32_t> pump_calls, pump_vblank, pump_flip;
    std::atomic<uint64_t> flip_numbers;
    std::atomic<uint64_t> first_flip_ms;
};
FlipLog s_log;

// A spin lock for a few loads and stores. It is not recursive, so no guest handler may be called
// while it is held: a handler that requests a flip would wait for itself.
void flip_lock() {
    uint32_t expected = 0;
    while (!s_flip.spin.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        // A failed exchange writes the value it found into expected. Without this reset the next
        // try would compare against 1 and take a lock another thread holds.
        expected = 0;
        platform_cpu_relax();
    }
}

void flip_unlock() {
    s_flip.spin.exchange(0, std::memory_order_release);
}

bool hook_installed() {
    return guest_call_hook != nullptr;
}

// The hook is copied once so that the test and the call use the same pointer. Callers test the
// descriptor for 0 themselves; r3 is the handler's first argument.
void call_handler(uint32_t descriptor, uint64_t r3) {
    GuestCallHook hook = guest_call_hook;
    if (hook != nullptr) hook(descriptor, r3, 0, 0, 0, 0, 0, 0, 0);
}

// A game whose handler descriptor was overwritten gets its remembered code word back.
void handler_repair(uint32_t descriptor, uint32_t code) {
    if (!env_switch_present(&s_switches.handlerfix, "TQMX_HANDLERFIX")) return;
    // Only a first word that now reads 0 counts as overwritten. A different nonzero word is left
    // alone, since the game may have put it there.
    if (code == 0 || !vm_range_ok(descriptor, 8) || vm_peek32(descriptor) != 0) return;
    guest_store32(descriptor, code);
    if (s_log.handlerfix.fetch_add(1, std::memory_order_relaxed) < 6)
        std::fprintf(stderr, "[HANDLERFIX] restored clobbered OPD 0x%08X code=0x%08X\n", descriptor, code);
}

// 0 stands for nothing to remember: no handler, an address outside guest memory, or a word that is
// itself 0.
uint32_t remembered_code(uint32_t descriptor) {
    if (descriptor == 0 || !vm_range_ok(descriptor, 4)) return 0;
    return vm_peek32(descriptor);
}

// The range test comes first, so callers may pass an id straight from a guest register without
// indexing past the table.
bool registered(uint32_t id) {
    return id < GCM_DISPLAY_BUFFERS && s_flip.buffers[id].registered.load(std::memory_order_acquire) != 0;
}

// Writes a slot to the guest-visible table whose addresses cellGcmGetDisplayInfo hands out.
// Entries are 16 bytes, so buffer 2 lies at DISPLAY_COPY + 32. Without guest memory only the host
// slot holds the values.
void display_copy(uint32_t id) {
    if (vm_base == nullptr) return;
    const DisplaySlot &b = s_flip.buffers[id];
    uint32_t a = DISPLAY_COPY + 16 * id;
    guest_store32(a + 0, b.offset.load(std::memory_order_relaxed));
    guest_store32(a + 4, b.pitch.load(std::memory_order_relaxed));
    guest_store32(a + 8, b.width.load(std::memory_order_relaxed));
    guest_store32(a + 12, b.height.load(std::memory_order_relaxed));
}

void display_clear() {
    for (uint32_t id = 0; id < GCM_DISPLAY_BUFFERS; id++) {
        DisplaySlot &b = s_flip.buffers[id];
        // Withdrawn before the values are zeroed, the reverse of registration, so that a slot is
        // no longer offered as registered once it is being cleared.
        b.registered.store(0, std::memory_order_release);
        b.offset.store(0, std::memory_order_relaxed);
        b.pitch.store(0, std::memory_order_relaxed);
        b.width.store(0, std::memory_order_relaxed);
        b.height.store(0, std::memory_order_relaxed);
        display_copy(id);
    }
}

// Decides whether the flip handler also runs inside the request. With GCM_FLIPCB_ONTICK set it
// runs only from the pump. The handler can tell the two apart by its argument: 0 from the request,
// 1 from the pump.
bool flip_handler_now() {
    return s_flip.flip_handler.load(std::memory_order_acquire) != 0 && hook_installed() &&
           !env_switch_present(&s_switches.ontick, "GCM_FLIPCB_ONTICK");
}

// Runs before the id is tested, so refused flips are numbered and printed too. Numbers start at 1.
void flip_diagnostics(uint32_t id, uint32_t from_fifo) {
    uint64_t n = s_log.flips.fetch_add(1, std::memory_order_relaxed) + 1;
    if (env_switch_present(&s_switches.flip_pc, "FLIP_PC") && s_log.flip_pc.fetch_add(1) < 8) {
        const PpuContext *ctx = g_host_thread.current_context;
        std::printf("[FLIPPC] #%d cia=0x%08X lr=0x%08X buf=%u fifo=%d%c", static_cast<int>(n),
                    ctx != nullptr ? static_cast<uint32_t>(ctx->cia) : 0u,
                    ctx != nullptr ? static_cast<uint32_t>(ctx->lr) : 0u, id, static_cast<int>(from_fifo), '\n');
    }
    if (env_switch_present(&s_switches.flipcount, "GCM_FLIPCOUNT")) {
        uint64_t now = gcm_tick_ms();
        uint64_t first = 0;
        // The first flip through here stores its time and leaves first at 0, hence the next line.
        // Later flips fail the exchange, which loads the stored time into first.
        s_log.first_flip_ms.compare_exchange_strong(first, now);
        if (first == 0) first = now;
        if (n <= 400 || n % 10 == 0)
            std::printf("[flip] %llu at %llu ms%c", static_cast<unsigned long long>(n),
                        static_cast<unsigned long long>(now - first), '\n');
    }
    int bt = s_switches.flip_bt.load(std::memory_order_relaxed);
    if (bt < 0) {
        bt = static_cast<int>(env_number("GCM_FLIP_BT", 0, 10));
        s_switches.flip_bt.store(bt, std::memory_order_relaxed);
    }
    // Dumps the stacks of the flips within five of the chosen number: 10 gives flips 5 to 15. Both
    // tests add rather than subtract, because with unsigned numbers 3 - 5 would wrap and miss the
    // window.
    if (bt > 0 && n + 5 >= static_cast<uint64_t>(bt) && n <= static_cast<uint64_t>(bt) + 5) {
        char label[32];
        std::snprintf(label, sizeof label, "flip#%llu", static_cast<unsigned long long>(n));
        ppu_dump_guest_stack(g_host_thread.current_context, label);
        ppu_bctrl_ring_dump(g_host_thread.current_context, label);
    }
    if (env_switch_present(&s_switches.flip_dbg, "FLIP_DBG") && n <= 20)
        std::printf("[FLIP] SetFlipCommand(buf=%u) set=%d\n", id, registered(id) ? 1 : 0);
}

// The flip done mark under the lock; with the tick's test of what the walker drained.
bool tick_mark_done_locked() {
    // The caller holds the flip lock. The tick acknowledges everything the walker consumed since
    // the last one: with drained at 5 and ticked at 3, ticked becomes 5 and the two words give one
    // completion.
    uint32_t drained = s_flip.fifo_drained.load(std::memory_order_acquire);
    if (drained != s_flip.ticked.load(std::memory_order_relaxed)) {
        s_flip.ticked.store(drained, std::memory_order_relaxed);
    } else if (s_flip.direct_flip.load(std::memory_order_acquire) != 0) {
        // Reached only when no newly consumed word was found, so a tick that acknowledged words
        // leaves a direct request for the next tick.
        s_flip.direct_flip.store(0, std::memory_order_release);
    } else {
        return false;
    }
    // Covers every request made so far, not just the oldest. The pump compares the two sequences
    // later, so a request that arrives in between is not reported as done.
    s_flip.done_seq.store(s_flip.request_seq.load(std::memory_order_relaxed), std::memory_order_release);
    return true;
}

// Counts only passes that had something pending and won the busy word, and prints the totals at
// every 20,000th of them.
void pump_diag(uint32_t bits) {
    if (!env_switch_present(&s_switches.pump_dbg, "GCM_PUMP_DBG")) return;
    uint32_t calls = s_log.pump_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if ((bits & PENDING_VBLANK) != 0) s_log.pump_vblank.fetch_add(1, std::memory_order_relaxed);
    if ((bits & PENDING_FLIP) != 0) s_log.pump_flip.fetch_add(1, std::memory_order_relaxed);
    if (calls % 20000 == 0)
        std::printf("[gcm-pump] calls=%u vblank=%u flip=%u vcount=%u%c", calls, s_log.pump_vblank.load(),
                    s_log.pump_flip.load(), s_flip.vblank_count.load(), '\n');
}

// Releases the pump's busy word on every way out, a guest thread's exit from a handler included.
struct PumpBusy {
    ~PumpBusy() { s_flip.pump_busy.store(0, std::memory_order_release); }
};

}  // namespace

// ---- Resets ------------------------------------------------------------------------------------

void gcm_frame_reset_vblank_count() {
    s_flip.vblank_count.store(0, std::memory_order_relaxed);
}

// Registered handlers, the two sequences and the FIFO flip counts are left as they are; only the
// buffers, the status, the times and the posted user value start afresh.
void gcm_flip_reset_for_init() {
    display_clear();
    s_flip.current_buffer.store(0, std::memory_order_relaxed);
    s_flip.last_flip_time.store(gcm_host_time_ns(), std::memory_order_relaxed);
    s_flip.status.store(GCM_FLIP_STATUS_DONE, std::memory_order_release);
    s_flip.vblank_count.store(0, std::memory_order_relaxed);
    s_flip.pending_user.store(0, std::memory_order_release);
    s_flip.pending_user_value.store(0, std::memory_order_relaxed);
}

// Differs from the reset for initialisation in the last flip time, which becomes 0 instead of the
// current host time. Handlers stay registered here too.
void gcm_flip_reset_for_terminate() {
    s_flip.status.store(GCM_FLIP_STATUS_DONE, std::memory_order_release);
    s_flip.vblank_count.store(0, std::memory_order_relaxed);
    s_flip.pending_user.store(0, std::memory_order_release);
    s_flip.pending_user_value.store(0, std::memory_order_relaxed);
    display_clear();
    s_flip.current_buffer.store(0, std::memory_order_relaxed);
    s_flip.last_flip_time.store(0, std::memory_order_relaxed);
}

void gcm_flip_reset_switches() {
    s_switches.ontick.store(-1);
    s_switches.flip_dbg.store(-1);
    s_switches.flip_pc.store(-1);
    s_switches.flipcount.store(-1);
    s_switches.flip_bt.store(-1);
    s_switches.pump_dbg.store(-1);
    s_switches.handlerfix.store(-1);
    s_switches.needs_fifo.store(-1);
}

// ---- Display buffers and the flip core -----------------------------------------------------------

GcmDisplayBufferView cellGcm_display_buffer(uint32_t id) {
    // The id is masked instead of refused, so 9 reads slot 1. A caller that must know whether the
    // slot is in use looks at the registered value of the view.
    const DisplaySlot &b = s_flip.buffers[id & 7u];
    return GcmDisplayBufferView{b.offset.load(std::memory_order_relaxed), b.pitch.load(std::memory_order_relaxed),
                                b.width.load(std::memory_order_relaxed), b.height.load(std::memory_order_relaxed),
                                b.registered.load(std::memory_order_acquire)};
}

uint32_t cellGcm_current_display_buffer() {
    return s_flip.current_buffer.load(std::memory_order_acquire);
}

uint32_t cellGcmSetDisplayBuffer(uint32_t id, uint32_t offset, uint32_t pitch, uint32_t width, uint32_t height) {
    std::printf("[cellGcmSys] SetDisplayBuffer(id=%u, offset=0x%X, pitch=%u, %ux%u)\n", id, offset, pitch, width,
                height);
    if (id >= GCM_DISPLAY_BUFFERS) return GCM_ERROR_INVALID_VALUE;
    // The renderer asks the library whether a target is a display buffer once one is registered.
    gcm_rsx_hooks_install();
    DisplaySlot &b = s_flip.buffers[id];
    // The four values go in first and registered last with release. Storing registered earlier
    // would let another thread accept the buffer while it still reads zeros.
    b.offset.store(offset, std::memory_order_relaxed);
    b.pitch.store(pitch, std::memory_order_relaxed);
    b.width.store(width, std::memory_order_relaxed);
    b.height.store(height, std::memory_order_relaxed);
    b.registered.store(1, std::memory_order_release);
    display_copy(id);
    // Each consumer is told only if it is on at this moment. One that starts later has to be given
    // the buffers again, as cellGcm_replay_display_buffers_to_engine does for the engine.
    if (rsx_live_draw_enabled() != 0) live_draw_set_display_buffer(id, 0, offset, pitch, width, height);
    if (rsx_engine_dispatch_mode() != 0) rsx_engine_set_display_buffer(id, 0, offset, pitch, width, height);
    return GCM_OK;
}

// The common end of the flip requests. A nonzero from_fifo_word says that a flip word already
// stands in the ring; the buffer then changes only when the walker reaches it, in
// gcm_flip_fifo_word.
uint32_t cellGcm_flip_core(uint32_t id, uint32_t from_fifo_word) {
    flip_diagnostics(id, from_fifo_word);
    if (!registered(id)) return GCM_ERROR_INVALID_VALUE;
    // No word in the ring will do this work later, so the buffer switch, the pending flag and the
    // request count happen here, and direct_flip lets the next tick finish the flip.
    if (from_fifo_word == 0) {
        s_flip.current_buffer.store(id, std::memory_order_release);
        if (rsx_engine_dispatch_mode() != 0) rsx_engine_set_flip_buffer(id);
        s_flip.flip_pending.store(1, std::memory_order_release);
        gcm_count_flip_request();
        s_flip.direct_flip.store(1, std::memory_order_release);
    }
    // Both steps need the lock. A tick between them would see WAITING, copy the old sequence and
    // use up the direct flag; the raised sequence would then have nothing left to complete it.
    flip_lock();
    s_flip.status.store(GCM_FLIP_STATUS_WAITING, std::memory_order_release);
    s_flip.request_seq.fetch_add(1, std::memory_order_acq_rel);
    flip_unlock();
    gcm_kick();
    s_flip.last_flip_time.store(gcm_host_time_ns(), std::memory_order_release);
    // Called after the lock is released, because the guest handler may request the next flip and
    // come back into this function.
    if (flip_handler_now()) call_handler(s_flip.flip_handler.load(std::memory_order_acquire), 0);
    return GCM_OK;
}

uint32_t cellGcmSetFlipCommand(uint32_t id) {
    return cellGcm_flip_core(id, 0);
}

// Appends a flip word at the context's current pointer. Returns 1 when it was written and 0 when
// it was not, which callers pass on as from_fifo_word, so a failed append becomes a direct flip.
uint32_t gcm_emit_flip_word(uint32_t context, uint32_t id) {
    if (id >= GCM_DISPLAY_BUFFERS || context == 0 || !registered(id) || !vm_range_ok(context, 16)) return 0;
    uint32_t end = vm_peek32(context + 4), current = vm_peek32(context + 8);
    // Added in 64 bits because a current pointer near the top of the address space would wrap:
    // 0xFFFFF800 + 4104 is 0x808 in 32 bits and would seem to fit.
    if (static_cast<uint64_t>(end) < static_cast<uint64_t>(current) + FLIP_WORD_ROOM) return 0;
    uint32_t io = 0;
    // The walker reads the ring through the IO map, so a word at an unmapped address would never
    // be consumed. Only the success of the translation matters here; io is not used further.
    if (!gcm_ea_to_io_checked(current, &io) || !vm_range_ok(current, 4)) return 0;
    guest_store32(current, FLIP_WORD | id);
    // Counted before current moves past the word. gcm_flip_count_drained does not go beyond the
    // written count, so a word consumed before it was counted would be lost to the tick.
    s_flip.fifo_written.fetch_add(1, std::memory_order_acq_rel);
    guest_store32(context + 8, current + 4);
    return 1;
}

uint32_t cellGcmOffsetIsDisplay(uint32_t offset) {
    for (uint32_t id = 0; id < GCM_DISPLAY_BUFFERS; id++) {
        if (registered(id) && s_flip.buffers[id].offset.load(std::memory_order_relaxed) == offset) return 1;
    }
    return 0;
}

uint32_t cellGcm_display_buffer_count() {
    uint32_t n = 0;
    for (uint32_t id = 0; id < GCM_DISPLAY_BUFFERS; id++) n += registered(id) ? 1 : 0;
    return n;
}

// Serves an engine that was turned on after the game registered its buffers, since
// cellGcmSetDisplayBuffer passes them on only while the dispatch mode is on. Unregistered slots
// are skipped.
void cellGcm_replay_display_buffers_to_engine() {
    for (uint32_t id = 0; id < GCM_DISPLAY_BUFFERS; id++) {
        if (!registered(id)) continue;
        GcmDisplayBufferView b = cellGcm_display_buffer(id);
        rsx_engine_set_display_buffer(id, 0, b.offset, b.pitch, b.width, b.height);
    }
}

// Test and clear are one exchange, so when two threads ask at once only one of them gets the flip.
uint32_t cellGcm_take_flip_pending() {
    return s_flip.flip_pending.exchange(0, std::memory_order_acq_rel);
}

uint32_t cellGcm_take_flip_pending_synced() {
    if (s_flip.flip_pending.load(std::memory_order_acquire) == 0) return 0;
    // Commands still wait between GET and PUT. The flag stays raised, so the flip is offered again
    // at a later call instead of being dropped.
    if (gcm_control_load(GCM_GET_OFFSET) != gcm_control_load(GCM_PUT_OFFSET)) return 0;
    s_flip.flip_pending.store(0, std::memory_order_release);
    return 1;
}

// ---- Ticks and the pump ------------------------------------------------------------------------

void cellGcmTickVBlank() {
    s_flip.vblank_count.fetch_add(1, std::memory_order_relaxed);
    s_flip.pending_bits.fetch_or(PENDING_VBLANK, std::memory_order_acq_rel);
}

void cellGcmTickFlip() {
    flip_lock();
    // A flip word consumed before its request set WAITING is not lost: ticked stays behind
    // fifo_drained, and a later tick finds the difference.
    if (s_flip.status.load(std::memory_order_acquire) != GCM_FLIP_STATUS_WAITING) {
        flip_unlock();
        return;
    }
    bool done = tick_mark_done_locked();
    flip_unlock();
    // Raised only after done_seq was stored, so the pump that takes the bit finds the sequence
    // this tick completed.
    if (done) s_flip.pending_bits.fetch_or(PENDING_FLIP, std::memory_order_acq_rel);
}

// One frame's vblank and flip tick together. Returns the bits it raised: 1 for the vblank alone, 3
// when the flip was completed as well. Unlike cellGcmTickFlip it does not test the status first.
uint32_t cellGcm_request_tick() {
    s_flip.vblank_count.fetch_add(1, std::memory_order_relaxed);
    int needs = s_switches.needs_fifo.load(std::memory_order_relaxed);
    if (needs < 0) {
        needs = env_number("GCM_FLIP_NEEDS_FIFO", 0, 10) != 0 ? 1 : 0;
        s_switches.needs_fifo.store(needs, std::memory_order_relaxed);
    }
    // With GCM_FLIP_NEEDS_FIFO a flip counts as done when the walker's GET has reached PUT,
    // whichever flip words it met. Otherwise the consumed words or the direct flag decide.
    if (needs != 0) {
        if (gcm_control_load(GCM_PUT_OFFSET) != gcm_walker_get()) {
            s_flip.pending_bits.fetch_or(PENDING_VBLANK, std::memory_order_acq_rel);
            return 1;
        }
        flip_lock();
        s_flip.done_seq.store(s_flip.request_seq.load(std::memory_order_relaxed), std::memory_order_release);
        flip_unlock();
    } else {
        flip_lock();
        bool done = tick_mark_done_locked();
        flip_unlock();
        if (!done) {
            s_flip.pending_bits.fetch_or(PENDING_VBLANK, std::memory_order_acq_rel);
            return 1;
        }
    }
    s_flip.pending_bits.fetch_or(PENDING_VBLANK | PENDING_FLIP, std::memory_order_acq_rel);
    return 3;
}

int cellGcm_run_pending_handlers() {
    // Every firmware call comes through here: with nothing pending it costs two loads.
    if (s_flip.pending_bits.load(std::memory_order_relaxed) == 0 &&
        s_flip.pending_user.load(std::memory_order_relaxed) == 0)
        return 0;
    uint32_t expected = 0;
    // Another thread, or this one further up its stack, is already running handlers. The bits were
    // not touched, so what it has not taken stays for a later pass.
    if (!s_flip.pump_busy.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return 0;
    PumpBusy busy;
    // Taken before any handler runs: whatever a tick raises meanwhile stays for the next pass.
    // Bits taken while no handler is registered are used up without a call.
    uint32_t bits = s_flip.pending_bits.exchange(0, std::memory_order_acq_rel);
    uint64_t user = s_flip.pending_user.exchange(0, std::memory_order_acq_rel);
    pump_diag(bits);
    if ((bits & PENDING_VBLANK) != 0) {
        uint32_t handler = s_flip.vblank_handler.load(std::memory_order_acquire);
        if (handler != 0 && hook_installed()) {
            handler_repair(handler, s_flip.vblank_code.load(std::memory_order_relaxed));
            call_handler(handler, s_flip.vblank_count.load(std::memory_order_relaxed));
        }
    }
    if ((bits & PENDING_FLIP) != 0) {
        flip_lock();
        // With requests at 5, a tick sets done to 5. If a sixth request comes before this pump, 5
        // differs from 6 and the status stays WAITING, while the handler below still runs for the
        // finished flip.
        if (s_flip.done_seq.load(std::memory_order_acquire) == s_flip.request_seq.load(std::memory_order_acquire))
            s_flip.status.store(GCM_FLIP_STATUS_DONE, std::memory_order_release);
        flip_unlock();
        uint32_t handler = s_flip.flip_handler.load(std::memory_order_acquire);
        if (handler != 0 && hook_installed()) {
            handler_repair(handler, s_flip.flip_code.load(std::memory_order_relaxed));
            call_handler(handler, 1);
        }
    }
    uint32_t handler = s_flip.user_handler.load(std::memory_order_acquire);
    // The cast drops the PENDING_USER mark, so the handler gets the posted 32-bit value. The test
    // above it uses the whole 64 bits, which is why a value of 0 is delivered too.
    if (user != 0 && handler != 0 && hook_installed()) call_handler(handler, static_cast<uint32_t>(user));
    return 0;
}

uint64_t cellGcm_vblank_count() {
    return s_flip.vblank_count.load(std::memory_order_relaxed);
}

uint32_t cellGcm_pending_handler_bits() {
    return s_flip.pending_bits.load(std::memory_order_acquire);
}

// ---- The walker's side -------------------------------------------------------------------------

void gcm_flip_fifo_word(uint32_t id) {
    s_flip.current_buffer.store(id & 7u, std::memory_order_release);
    if (rsx_engine_dispatch_mode() != 0) rsx_engine_set_flip_buffer(id & 7u);
    s_flip.flip_pending.store(1, std::memory_order_release);
    gcm_count_flip_request();
    // Last, because its release store is what a tick looks for: once the word counts as consumed,
    // the new buffer and the pending flag are already in place.
    gcm_flip_count_drained();
}

// Stops at the written count, so a flip word that gcm_emit_flip_word did not write cannot push the
// consumed count past it. Load and store are separate steps, so only one thread may count at a
// time.
void gcm_flip_count_drained() {
    uint32_t drained = s_flip.fifo_drained.load(std::memory_order_relaxed);
    if (drained != s_flip.fifo_written.load(std::memory_order_acquire))
        s_flip.fifo_drained.store(drained + 1, std::memory_order_release);
}

// Treats all flip words written so far as consumed. If the count moves, the next tick that finds a
// waiting flip completes it.
void gcm_flip_drain_all() {
    s_flip.fifo_drained.store(s_flip.fifo_written.load(std::memory_order_acquire), std::memory_order_release);
}

// Holds one value, not a queue: a second post before the pump runs replaces the first.
void gcm_user_command_post(uint32_t value) {
    s_flip.pending_user_value.store(value, std::memory_order_relaxed);
    s_flip.pending_user.exchange(value | PENDING_USER, std::memory_order_acq_rel);
}

bool gcm_user_handler_registered() {
    return s_flip.user_handler.load(std::memory_order_acquire) != 0;
}

// The fields are loaded one after another without the lock, so the view may mix values from before
// and after a flip made at the same time.
GcmFlipView gcm_flip_view() {
    GcmFlipView v;
    v.status = s_flip.status.load();
    v.request_seq = s_flip.request_seq.load();
    v.done_seq = s_flip.done_seq.load();
    v.fifo_written = s_flip.fifo_written.load();
    v.fifo_drained = s_flip.fifo_drained.load();
    v.ticked = s_flip.ticked.load();
    v.direct_flip = s_flip.direct_flip.load();
    v.flip_pending = s_flip.flip_pending.load();
    v.last_flip_time = s_flip.last_flip_time.load();
    v.pending_user = s_flip.pending_user.load();
    v.pending_user_value = s_flip.pending_user_value.load();
    return v;
}

// ---- Firmware rows -----------------------------------------------------------------------------

uint64_t cellGcmSetDisplayBuffer_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t,
                                     uint64_t, uint64_t) {
    return gcm_code(cellGcmSetDisplayBuffer(hle_lo32(r3), hle_lo32(r4), hle_lo32(r5), hle_lo32(r6), hle_lo32(r7)));
}

uint64_t cellGcmGetDisplayInfo_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    uint32_t id = hle_lo32(r3);
    if (id >= GCM_DISPLAY_BUFFERS) {
        std::printf("[cellGcmSys] WARNING: GetDisplayInfo index %u out of range\n", id);
        return 0;
    }
    // The guest gets an address in the shared table, not a copy. A later cellGcmSetDisplayBuffer
    // for this id changes what it reads there.
    return DISPLAY_COPY + 16 * id;
}

uint64_t cellGcmGetDisplayBufferByFlipIndex_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                uint64_t, uint64_t) {
    // Masks the index where cellGcmGetDisplayInfo answers 0 for one out of range.
    return DISPLAY_COPY + 16 * (hle_lo32(r3) & 7u);
}

uint64_t cellGcmGetCurrentDisplayBufferId_hle(GCM_MAIN_ARGS) {
    return s_flip.current_buffer.load(std::memory_order_acquire);
}

uint64_t cellGcmSetFlipCommand_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    return gcm_code(cellGcm_flip_core(hle_lo32(r3), 0));
}

// The id is in r4, and r3 is not read. The flip goes through the direct path without a word in the
// ring.
uint64_t cellGcmSetFlip_hle(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return gcm_code(cellGcm_flip_core(hle_lo32(r4), 0));
}

uint64_t cellGcmSetFlipImmediate_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    std::printf("[cellGcmSys] SetFlipImmediate(bufferId=%u)\n", hle_lo32(r3));
    return gcm_code(cellGcm_flip_core(hle_lo32(r3), 0));
}

uint64_t _cellGcmSetFlipCommand_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    uint32_t id = hle_lo32(r4);
    // The append runs first and its result selects the path. For an id that is not registered it
    // returns 0, and the flip core then returns the error.
    return gcm_code(cellGcm_flip_core(id, gcm_emit_flip_word(hle_lo32(r3), id)));
}

uint64_t cellGcmSetFlipCommandWithWaitLabel_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                                uint64_t, uint64_t) {
    uint32_t id = hle_lo32(r3), label = hle_lo32(r4), value = hle_lo32(r5);
    if (label > 255) return gcm_code(GCM_ERROR_INVALID_VALUE);
    // Direct form: nothing in the ring waits, so the label is given the expected value at once.
    // Labels are 16 bytes apart, which puts label 255 at offset 4080.
    gcm_control_store(16 * label, value);
    return gcm_code(cellGcm_flip_core(id, 0));
}

uint64_t _cellGcmSetFlipCommandWithWaitLabel_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t,
                                                 uint64_t, uint64_t, uint64_t) {
    uint32_t context = hle_lo32(r3), id = hle_lo32(r4), label = hle_lo32(r5), value = hle_lo32(r6);
    if (id < GCM_DISPLAY_BUFFERS && context != 0 && label <= 255 && registered(id) && vm_range_ok(context, 16)) {
        uint32_t end = vm_peek32(context + 4), current = vm_peek32(context + 8);
        uint32_t io = 0;
        // The range test covers 20 bytes, the four wait words and the flip word after them, so the
        // sequence is begun only where it fits whole.
        if (static_cast<uint64_t>(end) >= static_cast<uint64_t>(current) + WAIT_LABEL_ROOM &&
            gcm_ea_to_io_checked(current, &io) && vm_range_ok(current, 20)) {
            guest_store32(current + 0, SEMAPHORE_OFFSET_HEADER);
            // The label's byte offset, equal to 16 * label: label 5 becomes 0x50.
            guest_store32(current + 4, label << 4);
            guest_store32(current + 8, SEMAPHORE_ACQUIRE_HEADER);
            guest_store32(current + 12, value);
            // current has to move first, because gcm_emit_flip_word appends at the pointer it
            // reads from the context and would otherwise overwrite the wait words.
            guest_store32(context + 8, current + 16);
            if (gcm_emit_flip_word(context, id) != 0) return gcm_code(cellGcm_flip_core(id, 1));
            // The flip word was refused, for instance because the IO mapping ends behind the wait
            // words. Putting current back abandons them, and the next writer overwrites them.
            guest_store32(context + 8, current);
        }
    }
    // Every case that could not use the ring ends here as a direct flip. Its result has already
    // been through gcm_code.
    return cellGcmSetFlipCommandWithWaitLabel_hle(id, label, value, 0, 0, 0, 0, 0);
}

uint64_t cellGcmSetPrepareFlip_hle(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    uint32_t id = hle_lo32(r4);
    if (!registered(id)) return gcm_code(GCM_ERROR_INVALID_VALUE);
    std::printf("[cellGcmSys] SetPrepareFlip(bufferId=%u)\n", id);
    s_flip.current_buffer.store(id, std::memory_order_release);
    if (rsx_engine_dispatch_mode() != 0) rsx_engine_set_flip_buffer(id);
    // Done at once: neither the request sequence nor flip_pending is raised, so no tick or pump is
    // needed to finish it.
    s_flip.status.store(GCM_FLIP_STATUS_DONE, std::memory_order_release);
    gcm_count_flip_request();
    s_flip.last_flip_time.store(gcm_host_time_ns(), std::memory_order_release);
    if (flip_handler_now()) call_handler(s_flip.flip_handler.load(std::memory_order_acquire), 0);
    return 0;
}

uint64_t cellGcmSetFlipMode_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    std::printf("[cellGcmSys] SetFlipMode(mode=%u)\n", hle_lo32(r3));
    return 0;
}

uint64_t cellGcmGetFlipStatus_hle(GCM_MAIN_ARGS) {
    uint32_t status = s_flip.status.load(std::memory_order_acquire);
    if (env_switch_present(&s_switches.flip_dbg, "FLIP_DBG") && s_log.status_polls.fetch_add(1) < 24)
        std::printf("[FLIP] GetFlipStatus -> %u (0=DONE 1=WAITING)%c", status, '\n');
    return status;
}

uint64_t cellGcmResetFlipStatus_hle(GCM_MAIN_ARGS) {
    flip_lock();
    s_flip.status.store(GCM_FLIP_STATUS_WAITING, std::memory_order_release);
    // The sequence is raised together with the status so that an older done mark no longer
    // matches. Otherwise a pump with a flip bit left over would set the status straight back to
    // DONE.
    s_flip.request_seq.fetch_add(1, std::memory_order_acq_rel);
    flip_unlock();
    if (env_switch_present(&s_switches.flip_dbg, "FLIP_DBG") && s_log.resets.fetch_add(1) < 12)
        std::printf("[FLIP] ResetFlipStatus%c", '\n');
    return 0;
}

uint64_t cellGcmSetFlipStatus_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    // Sets the word alone and leaves both sequences as they are.
    s_flip.status.store(hle_lo32(r3), std::memory_order_release);
    return 0;
}

// Waits while the flip is pending, at most 64 ms. Only the pump marks the status DONE, and nothing
// pumps while this thread sleeps: the wait also ends once the flip tick has caught up with the
// request, which is what the pump would test.
uint64_t cellGcmSetWaitFlip_hle(GCM_MAIN_ARGS) {
    for (int i = 0; i < 64; i++) {
        if (s_flip.status.load(std::memory_order_acquire) != GCM_FLIP_STATUS_WAITING) break;
        // Leaving here does not change the status: it still reads WAITING until a guest thread
        // goes through the pump.
        if (s_flip.done_seq.load(std::memory_order_acquire) == s_flip.request_seq.load(std::memory_order_acquire))
            break;
        platform_sleep_ms(1);
    }
    return 0;
}

uint64_t cellGcmSetWaitFlipUnsafe_hle(GCM_MAIN_ARGS) {
    return cellGcmSetWaitFlip_hle(0, 0, 0, 0, 0, 0, 0, 0);
}

uint64_t cellGcmGetLastFlipTime_hle(GCM_MAIN_ARGS) {
    return s_flip.last_flip_time.load(std::memory_order_acquire);
}

uint64_t cellGcmGetVBlankCount_hle(GCM_MAIN_ARGS) {
    // Returns the count before the addition, so reading also advances it: two reads with no vblank
    // between them give 7 and then 8.
    return s_flip.vblank_count.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// A handler registration: its log line, the descriptor, and for the vblank and flip handlers the
// code word remembered for the handler repair.
uint64_t register_handler(const char *name, std::atomic<uint32_t> *handler, std::atomic<uint32_t> *code,
                          uint64_t r3) {
    uint32_t d = hle_lo32(r3);
    std::printf("[cellGcmSys] Set%sHandler(opd=0x%08X)\n", name, d);
    handler->store(d, std::memory_order_release);
    if (code != nullptr) {
        // A word of 0 does not replace the one remembered earlier, so registering a descriptor
        // that is already overwritten does not erase what the repair needs.
        if (uint32_t word = remembered_code(d); word != 0) code->store(word, std::memory_order_relaxed);
    }
    return 0;
}

}  // namespace

uint64_t cellGcmSetVBlankHandler_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    return register_handler("VBlank", &s_flip.vblank_handler, &s_flip.vblank_code, r3);
}

uint64_t cellGcmSetFlipHandler_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    return register_handler("Flip", &s_flip.flip_handler, &s_flip.flip_code, r3);
}

uint64_t cellGcmSetUserHandler_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    return register_handler("User", &s_flip.user_handler, nullptr, r3);
}

uint64_t cellGcmSetSecondVHandler_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    return register_handler("SecondV", &s_flip.second_v_handler, nullptr, r3);
}

uint64_t cellGcmSetGraphicsHandler_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
    std::printf("[cellGcmSys] SetGraphicsHandler(%p)\n",
                reinterpret_cast<void *>(static_cast<uintptr_t>(hle_lo32(r3))));
    s_flip.graphics_handler.store(hle_lo32(r3), std::memory_order_release);
    return 0;
}

uint64_t cellGcmSetQueueHandler_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    std::printf("[cellGcmSys] SetQueueHandler(%p)\n", reinterpret_cast<void *>(static_cast<uintptr_t>(hle_lo32(r3))));
    s_flip.queue_handler.store(hle_lo32(r3), std::memory_order_release);
    return 0;
}

uint64_t cellGcmSetSecondVFrequency_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
    std::printf("[cellGcmSys] SetSecondVFrequency(%u)\n", hle_lo32(r3));
    return 0;
}

uint64_t cellGcmSetVBlankFrequency_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
    std::printf("[cellGcmSys] SetVBlankFrequency(%u)\n", hle_lo32(r3));
    return 0;
}

uint64_t cellGcmSetUserCommand_hle(GCM_MAIN_ARGS) {
    return 0;
}

uint64_t cellGcmQueueUserCommand_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    uint32_t value = hle_lo32(r3);
    // Posts to the same single slot as gcm_user_command_post, with the mark that keeps a value of
    // 0 visible. The handler runs at a later pump, not in this call.
    s_flip.pending_user.exchange(value | PENDING_USER, std::memory_order_acq_rel);
    // The guest gets its own value back here, not a result code.
    return value;
}

// ---- Runner services as main-table rows (no game import uses their NIDs) --------------------------

uint64_t cellGcm_flip_request_count_hle(GCM_MAIN_ARGS) {
    return cellGcm_flip_request_count();
}

// Clears the same flag as a host caller would, so a flip taken through this row is gone for the
// next taker.
uint64_t cellGcm_take_flip_pending_hle(GCM_MAIN_ARGS) {
    return cellGcm_take_flip_pending();
}

uint64_t cellGcm_take_flip_pending_synced_hle(GCM_MAIN_ARGS) {
    return cellGcm_take_flip_pending_synced();
}

// The guest sees the raised bits as they are, 1 or 3, and the handlers run at the next pump.
uint64_t cellGcm_request_tick_hle(GCM_MAIN_ARGS) {
    return cellGcm_request_tick();
}

uint64_t cellGcmTickVBlank_hle(GCM_MAIN_ARGS) {
    cellGcmTickVBlank();
    return 0;
}

uint64_t cellGcmTickFlip_hle(GCM_MAIN_ARGS) {
    cellGcmTickFlip();
    return 0;
}

uint64_t cellGcm_replay_display_buffers_to_engine_hle(GCM_MAIN_ARGS) {
    cellGcm_replay_display_buffers_to_engine();
    return 0;
}

uint64_t cellGcmOffsetIsDisplay_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    return cellGcmOffsetIsDisplay(hle_lo32(r3));
}

uint64_t cellGcm_display_buffer_count_hle(GCM_MAIN_ARGS) {
    return cellGcm_display_buffer_count();
}
