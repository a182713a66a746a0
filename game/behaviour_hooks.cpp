// The behaviour hooks: the pause button reaches the game's pause task (held for two pad updates and
// presented again for up to ten flips), the shadow filter step follows the render scale, and the
// trace hooks of movies, the boot sequence and the pad reads.
#include "game/game_patches.h"
#include "game/hook_ops.h"
#include "game/hook_support.h"
#include "game/pointer_internal.h"

#include "runtime/env_switch.h"
#include "runtime/hle/hle.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"

#include <atomic>
#include <cmath>
#include <cstdio>

namespace {

constexpr auto RELAXED = std::memory_order_relaxed;
constexpr uint32_t PAUSE_BIT = 0x800;
constexpr uint32_t CELL_PAD_GET_DATA_NID = 0x8B72CDA1u;

// Links the two pause hooks: the input hook arms a press with its object and deadline, and the
// task hook presents it, disarms it and keeps paused up to date. 0xFFFFFFFF in the last_ fields
// means nothing has been seen yet.
struct PauseState {
    std::atomic<uint8_t> paused{0};
    std::atomic<uint8_t> armed{0};
    std::atomic<uint32_t> armed_object{0};
    std::atomic<uint32_t> deadline{0};
    std::atomic<int32_t> hold[7] = {};
    std::atomic<uint32_t> trace_calls{0};
    std::atomic<uint32_t> last_task_flip{0xFFFFFFFFu};
    std::atomic<uint32_t> last_task_state{0xFFFFFFFFu};
    std::atomic<int> trace{-1};
    std::atomic<int> video_trace{-1};
    std::atomic<uint32_t> last_boot_state{0xFFFFFFFFu};
    std::atomic<int> shadow_reported{0};
};

PauseState s_pause;
// The traced select/start bits per port, for a zero and a non-zero length word, per thread.
thread_local uint16_t tl_traced_buttons[7][2] = {};

bool pause_trace() { return env_switch_present(&s_pause.trace, "QUORLIN_PAUSE_TRACE"); }
bool video_trace() { return env_switch_present(&s_pause.video_trace, "QUORLIN_VIDEO_TRACE"); }

// The object at [[r2 + delta]] (the TOC entry holds the address of the variable).
uint32_t toc_relative_object(const PpuContext *ctx, int32_t delta) {
    // The cast of a negative delta wraps modulo 2^32, so adding it subtracts the offset. The
    // result is 0 when the variable's address is unusable; the object address itself is left for
    // the caller to check.
    uint32_t entry = hle_lo32(ctx->gpr[2]) + static_cast<uint32_t>(delta);
    uint32_t var = vm_read32(entry);
    return guest_usable(var) ? vm_read32(var) : 0;
}

void trace_pause_input(PpuContext *ctx, uint32_t o, uint32_t slot, uint32_t held_before, uint32_t held, uint32_t t,
                       uint32_t f) {
    uint32_t n = s_pause.trace_calls.fetch_add(1, RELAXED);
    // Samples calls 0, 1 and 2 and then every 600th, while the test below reports each change of
    // the two held bits.
    if (n < 3 || n % 600 == 0)
        std::fprintf(stderr, "[PAUSE GUEST] flip=%u call=%u slot=%u len=%u d1=%#x\n", f, n, slot, vm_read32(o + 428),
                     vm_read16(o + 436));
    if ((held_before & 0xC00) != (held & 0xC00))
        std::fprintf(stderr, "[PAUSE GUEST] flip=%u slot=%u held=%#x pressed=%#x released=%#x repeat=%#x\n", f, slot,
                     held & 0xC00, t & 0xC00, vm_read32(o + 24) & 0xC00, vm_read32(o + 28) & 0xC00);
    if (!(t & PAUSE_BIT)) return;
    uint32_t obj = toc_relative_object(ctx, -0x3810);
    if (obj == 0 || !guest_usable(obj)) return;
    uint32_t vt = vm_read32(obj);
    uint32_t opd_a = guest_usable(vt) ? vm_read32(vt + 32) : 0;
    uint32_t opd_b = guest_usable(vt) ? vm_read32(vt + 36) : 0;
    uint32_t players = toc_relative_object(ctx, -0x3814);
    uint32_t np = 0, conn = 0, pport = 0;
    if (guest_usable(players)) {
        np = vm_read8(players + 0x22DD);
        conn = vm_read8(players + 0x1C2C);
        pport = vm_read8(players + 0x1C27);
    }
    // These calls run the game's own functions with obj as the argument, so with tracing on a
    // press executes extra guest code.
    uint64_t a = guest_call(opd_a, obj);
    uint64_t b = guest_call(opd_b, obj);
    std::fprintf(stderr,
                 "[PAUSE INPUT] flip=%u obj=%08X vt=%08X opd=%08X/%08X players=%u p0conn=%u p0port=%u a=%#llx b=%#llx\n",
                 f, obj, vt, opd_a, opd_b, np, conn, pport, static_cast<unsigned long long>(a),
                 static_cast<unsigned long long>(b));
}

}  // namespace

void pause_input_hook(PpuContext *ctx) {
    uint32_t o = hle_lo32(ctx->gpr[3]);
    if (!guest_usable(o)) {
        hook_last<0x2E3930>(ctx);
        return;
    }
    // slot and the held word are read before the hooked function runs, as it may update the
    // object; held_before is what lets the trace spot a change.
    uint32_t slot = vm_read32(o + 4);
    uint32_t held_before = vm_read32(o + 12);
    hook_mid<0x2E3930>(ctx);
    uint32_t held = vm_read32(o + 12);
    uint32_t t = vm_read32(o + 20);
    uint32_t f = game_hook_ops.flip_count();
    // The remainder keeps a guest-supplied slot inside the seven counters.
    std::atomic<int32_t> &counter = s_pause.hold[slot % 7];
    bool paused = s_pause.paused.load(RELAXED) != 0;
    if ((t & PAUSE_BIT) && !paused) {
        s_pause.armed_object.store(o, RELAXED);
        s_pause.deadline.store(f + 10, RELAXED);
        s_pause.armed.store(1, RELAXED);
        // On the press, the count goes from 2 to 1 as the bit is written. The next update writes
        // the bit again even if the game has cleared it, and the count reaches 0, so the third is
        // left alone.
        counter.store(2, RELAXED);
    }
    // A fresh press stays in the pressed word for this update and the next.
    if (counter.load(RELAXED) != 0 && !paused) {
        vm_write32(o + 20, t | PAUSE_BIT);
        counter.fetch_sub(1, RELAXED);
    }
    // t is the pressed word as the game produced it, so the bit added above is not traced as a new
    // press.
    if (pause_trace()) trace_pause_input(ctx, o, slot, held_before, held, t, f);
}

void pause_task_hook(PpuContext *ctx) {
    uint32_t f = game_hook_ops.flip_count();
    uint32_t o = hle_lo32(ctx->gpr[3]);
    if (!guest_usable(o)) {
        hook_last<0x114CB4>(ctx);
        return;
    }
    uint32_t state = vm_read32(o + 20);
    s_pause.paused.store(state >= 2 ? 1 : 0, RELAXED);
    if (s_pause.armed.load(RELAXED)) {
        // The signed difference survives a wrap of the flip counter: f = 5 with deadline
        // 0xFFFFFFFE gives 7, so it has expired. A flip equal to the deadline still presents the
        // press.
        if (state >= 2 || static_cast<int32_t>(f - s_pause.deadline.load(RELAXED)) > 0) {
            s_pause.armed.store(0, RELAXED);
        } else {
            uint32_t obj = s_pause.armed_object.load(RELAXED);
            // Written before hook_mid, so the task finds the press in this very run. Offset 20 is
            // the pressed word that pause_input_hook also writes.
            vm_write32(obj + 16, PAUSE_BIT);
            vm_write32(obj + 20, PAUSE_BIT);
        }
    }
    if (state >= 2) {
        game_hook_ops.prompts_follow_default();
        if (game_hook_ops.mouse_port_active()) input_context_switch(0);
    }
    if (pause_trace()) {
        uint32_t last = s_pause.last_task_flip.load(RELAXED);
        // Prints on the first run, after a gap of more than 20 flips, or when the state changes,
        // which keeps a task that runs steadily from flooding the log.
        if (last == 0xFFFFFFFFu || f - last > 20 || state != s_pause.last_task_state.load(RELAXED))
            std::fprintf(stderr, "[PAUSE TASK] flip=%u state=%u object=%08X\n", f, state, o);
    }
    s_pause.last_task_flip.store(f, RELAXED);
    s_pause.last_task_state.store(state, RELAXED);
    hook_mid<0x114CB4>(ctx);
    // The task can change its state while it runs, so the state is read again. paused then follows
    // at once, and a press that has reached the pause state is not presented again.
    uint32_t now = vm_read32(o + 20);
    s_pause.paused.store(now >= 2 ? 1 : 0, RELAXED);
    if (state >= 2 || now >= 2) s_pause.armed.store(0, RELAXED);
}

// Stands in for cellPadGetData: it does the real read through game_hook_ops and hands its result
// to the guest, then logs only when the masked buttons differ from the last ones seen by this
// thread for that port and length class.
void pause_pad_trace(PpuContext *ctx) {
    uint32_t port = hle_lo32(ctx->gpr[3]), data = hle_lo32(ctx->gpr[4]);
    uint32_t r = game_hook_ops.pad_get_data(port, data);
    // Sign-extends the 32-bit result to the 64-bit register, so 0x80000001 becomes
    // 0xFFFFFFFF80000001.
    ctx->gpr[3] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(r)));
    // Ports above 6 would index past tl_traced_buttons, and a failed read or null data address
    // leaves no buttons to report.
    if (port > 6 || r != 0 || data == 0) return;
    uint32_t len = vm_read32(data);
    uint16_t buttons = vm_read8(data + 9) & 0x09;
    uint16_t &seen = tl_traced_buttons[port][len != 0 ? 1 : 0];
    if (buttons == seen) return;
    seen = buttons;
    std::fprintf(stderr, "[PAUSE PAD] flip=%u port=%u len=%u buttons=%#x\n", game_hook_ops.flip_count(), port, len,
                 static_cast<unsigned>(buttons));
}

// Shrinks a filter value in guest memory for the length of one call and then puts it back. At 100%
// or less, or when the pointer chain or the value is unusable, the hooked function runs unchanged.
void shadow_pcf_hook(PpuContext *ctx) {
    uint32_t p = game_hook_ops.render_scale_percent();
    if (p >= 300) p = 400;
    uint32_t shadow = 0;
    uint32_t bits = 0;
    bool chain = false;
    if (p >= 101 && vm_base != nullptr) {
        uint32_t entry = hle_lo32(ctx->gpr[2]) + 0x2FB8;
        // Each address is checked before it is followed, and a bad link turns the rest of the
        // chain into 0.
        uint32_t var = guest_usable(entry) ? vm_read32(entry) : 0;
        uint32_t obj = guest_usable(var) ? vm_read32(var) : 0;
        shadow = guest_usable(obj) ? vm_read32(obj + 0x5398) : 0;
        if (guest_usable(shadow)) {
            bits = vm_read32(shadow + 0xC30);
            // Positive floats sort like their bit patterns, so one integer range does the test: 0
            // is excluded, 0x7F7FFFFF is the largest finite value, and negative numbers lie above
            // it.
            chain = bits >= 1 && bits <= 0x7F7FFFFFu;  // positive and finite
        }
    }
    if (!chain) {
        hook_last<0x2EFB10>(ctx);
        return;
    }
    float o = bits_float(bits);
    // 200% gives 0.59 and 400% gives 0.295. From 101% to 118% the quotient is 1 or more and the
    // clamp leaves the value as it was.
    float factor = 118.0f / static_cast<float>(p);
    if (factor > 1.0f) factor = 1.0f;
    float x = factor * o;
    vm_write32(shadow + 0xC30, float_bits(x));
    hook_mid<0x2EFB10>(ctx);
    // Restores the exact original bits. Otherwise the next call would scale an already scaled
    // value: at 200%, 0.59 and then 0.35 of the original.
    vm_write32(shadow + 0xC30, bits);
    if (s_pause.shadow_reported.exchange(1, RELAXED) == 0)
        std::fprintf(stderr, "[SHADOW] PCF filter step scaled for %u%% shadow map (radius %.3f -> %.3f guest texels)\n", p,
                     static_cast<double>(o), static_cast<double>(x));
}

void movie_enter_trace_hook(PpuContext *ctx) {
    uint32_t self = hle_lo32(ctx->gpr[3]);
    std::fprintf(stderr, "[movie] enter self=0x%08X asset=0x%08X player=0x%08X\n", self, vm_read32(self + 44),
                 vm_read32(self + 52));
    // r3 holds the argument before this call and the return value after it, so self is read and
    // printed first.
    hook_mid<0x2AA48C>(ctx);
    std::fprintf(stderr, "[movie] enter returned r3=0x%08X\n", hle_lo32(ctx->gpr[3]));
}

void boot_sequence_trace_hook(PpuContext *ctx) {
    uint32_t self = hle_lo32(ctx->gpr[3]);
    uint32_t state = vm_read32(self + 20);
    // The exchange stores the new state and returns the old one in a single step, so a line
    // appears only when the state changes.
    if (s_pause.last_boot_state.exchange(state, RELAXED) != state)
        std::fprintf(stderr, "[movie] boot sequence self=0x%08X state=%u\n", self, state);
    hook_last<0x19B8C4>(ctx);
}

// The address given to hook_install must equal the one each hook passes to hook_mid or hook_last.
// The pad read is replaced only while pause tracing is on.
void pause_hooks_install() {
    hook_install<0x2E3930>(pause_input_hook);
    hook_install<0x114CB4>(pause_task_hook);
    if (pause_trace()) ppu_hle_override(CELL_PAD_GET_DATA_NID, "cellPadGetData", pause_pad_trace);
}

void video_hooks_install() {
    // Always installed, because the hook checks the render scale on every call; the two movie
    // hooks only print and depend on the trace switch.
    hook_install<0x2EFB10>(shadow_pcf_hook);
    if (video_trace()) {
        hook_install<0x2AA48C>(movie_enter_trace_hook);
        hook_install<0x19B8C4>(boot_sequence_trace_hook);
    }
}
