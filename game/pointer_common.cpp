// The pointer layer's records and shared routines.
#include "game/hook_ops.h"
#include "game/hook_support.h"
#include "game/pointer_internal.h"

#include "runtime/env_switch.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Holds the state that the pointer hooks share and the routines that move host input into guest
// records. Writers set a bit per port in hid_mask or mgr_mask, and pointer_port_release later
// clears guest bytes just for ports whose bit is set, so values the hooks did not write stay
// untouched. The cursor fields describe one installed host cursor and are read and replaced
// through host_cursor_get and host_cursor_set. Guest objects are reached through toc_object and
// checked with pointer_usable before use. Environment settings are read once and then kept.
struct PointerState {
    std::atomic<int> trace{-1};
    std::once_flag invert_once;
    uint32_t invert = 3;
    std::once_flag replay_once;
    bool replay = false;
    std::atomic<uint32_t> hid_mask{0};
    std::atomic<uint32_t> mgr_mask{0};
    std::atomic<uint32_t> last_trace_flip{0xFFFFFFFFu};
    std::atomic<uint32_t> cursor_installed{0};
    std::atomic<uint32_t> cursor_group_record{0};
    std::atomic<uint32_t> cursor_group{0};
    std::atomic<uint32_t> cursor_slot{0};
    std::atomic<uint32_t> cursor_expected{0};
};

PointerState s_ptr;
// Per thread, so a select screen running on one guest thread does not expose its list to a slot
// hook on another.
thread_local uint32_t tl_active_list = 0;

constexpr auto RELAXED = std::memory_order_relaxed;

// 99 marks a value that could not be read, so a trace line can still be printed.
uint8_t byte_or_99(uint32_t base, uint32_t off) { return pointer_usable(base) ? vm_read8(base + off) : 99; }

}  // namespace

bool input_trace() { return env_switch_present(&s_ptr.trace, "QUORLIN_INPUT_TRACE"); }

// Follows two pointers: the TOC entry to a variable, then the variable to its object. The second
// value is returned unchecked, so callers test it themselves.
uint32_t toc_object(uint32_t toc_entry) {
    uint32_t w = vm_read32(toc_entry);
    return pointer_usable(w) ? vm_read32(w) : 0;
}

// Bit 0 mirrors x and bit 1 mirrors y. An unset or empty variable gives 3, "y" gives 2, and text
// with neither letter gives 0. Later changes to the environment have no effect.
uint32_t pointer_invert_mode() {
    std::call_once(s_ptr.invert_once, [] {
        const char *v = std::getenv("QUORLIN_PC_POINTER_INVERT");
        if (v == nullptr || v[0] == '\0') {
            s_ptr.invert = 3;
            return;
        }
        s_ptr.invert = (std::strchr(v, 'x') != nullptr ? 1u : 0u) | (std::strchr(v, 'y') != nullptr ? 2u : 0u);
    });
    return s_ptr.invert;
}

uint32_t hid_record(const PpuContext *ctx) { return toc_ok(ctx) ? toc_object(TOC_HID_POINTER) : 0; }
uint32_t mgr_record(const PpuContext *ctx) { return toc_ok(ctx) ? toc_object(TOC_POINTER_MANAGER) : 0; }

// Stores the position and flag for one port, and marks the port for a later release. Mirroring
// uses the 1280 by 720 guest screen: in mode 3, (100, 200) is stored as (1180, 520).
void hid_pointer_write(const PpuContext *ctx, int32_t port, float x, float y, uint8_t flag) {
    uint32_t mode = pointer_invert_mode();
    if (mode & 2) y = 720.0f - y;
    if (mode & 1) x = 1280.0f - x;
    // As an unsigned number -1 is above 3, so this one test also rejects negative ports.
    if (static_cast<uint32_t>(port) > 3 || !toc_ok(ctx)) return;
    uint32_t h = hid_record(ctx);
    if (!pointer_usable(h)) return;
    uint32_t p = static_cast<uint32_t>(port);
    vm_write32(h + 0x441C + 8 * p, float_bits(x));
    vm_write32(h + 0x4420 + 8 * p, float_bits(y));
    vm_write8(h + 0x447C + p, flag);
    s_ptr.hid_mask.fetch_or(1u << p, RELAXED);
}

void pointer_mark_mgr_injected(int32_t port) {
    if (static_cast<uint32_t>(port) <= 3) s_ptr.mgr_mask.fetch_or(1u << port, RELAXED);
}

// Undoes the hooks' writes for one port. Calling it again does nothing, because the mask bits are
// gone.
void pointer_port_release(const PpuContext *ctx, int32_t port) {
    if (static_cast<uint32_t>(port) > 3) return;
    uint32_t p = static_cast<uint32_t>(port), bit = 1u << p;
    if (s_ptr.hid_mask.load(RELAXED) & bit) {
        uint32_t h = hid_record(ctx);
        if (pointer_usable(h)) vm_write8(h + 0x447C + p, 0);
        // The bit is dropped even if the record could not be reached, so a stale mark does not
        // cause a write into a later record.
        s_ptr.hid_mask.fetch_and(~bit, RELAXED);
    }
    if (s_ptr.mgr_mask.load(RELAXED) & bit) {
        uint32_t m = mgr_record(ctx);
        if (pointer_usable(m)) {
            // Manager entries are 24 bytes apart. For port 2 this clears m + 48 + 0x12 to m + 48 +
            // 0x15; the byte at 0x16 is left as it is.
            for (uint32_t off = 0x12; off <= 0x15; off++) vm_write8(m + 24 * p + off, 0);
        }
        s_ptr.mgr_mask.fetch_and(~bit, RELAXED);
    }
}

// With no mouse port the value is -1, which matches none of the four, so each of them is released.
void pointer_release_other_ports(const PpuContext *ctx) {
    int32_t mouse = game_hook_ops.mouse_port();
    for (int32_t p = 0; p < 4; p++) {
        if (p != mouse) pointer_port_release(ctx, p);
    }
}

void pointer_trace(const PpuContext *ctx, const char *name, bool allowed, bool injected, int32_t port) {
    if (!input_trace()) return;
    uint32_t flip = game_hook_ops.flip_count();
    uint32_t last = s_ptr.last_trace_flip.load(RELAXED);
    // At most one line per 60 flips. 0xFFFFFFFF stands for no known flip and lets the line
    // through, and the unsigned difference stays right when the counter wraps.
    if (flip != 0xFFFFFFFFu && last != 0xFFFFFFFFu && flip - last < 60) return;
    s_ptr.last_trace_flip.store(flip, RELAXED);
    uint32_t m = mgr_record(ctx), h = hid_record(ctx);
    float x = 0.0f, y = 0.0f;
    bool valid = game_hook_ops.cursor_position(&x, &y);
    bool drawn = game_hook_ops.guest_pointer_drawn(flip);
    // An invalid port falls back to entry 0 for the printed bytes, while the line still shows the
    // real port number.
    uint32_t p = port >= 0 && port <= 3 ? static_cast<uint32_t>(port) : 0;
    uint32_t e = m + 24 * p;
    std::fprintf(stderr,
                 "[input] ptr %s port=%d ctx=%s valid=%d allowed=%d injected=%d mgr12=%u mgr13=%u mgr14=%u mgr15=%u "
                 "hid447C=%u j1_drawn=%d pos=%.0f,%.0f\n",
                 name, port, game_hook_ops.context_name(game_hook_ops.get_context(flip, 12)), valid ? 1 : 0,
                 allowed ? 1 : 0, injected ? 1 : 0, pointer_usable(m) ? vm_read8(e + 0x12) : 99u,
                 pointer_usable(m) ? vm_read8(e + 0x13) : 99u, pointer_usable(m) ? vm_read8(e + 0x14) : 99u,
                 pointer_usable(m) ? vm_read8(e + 0x15) : 99u, byte_or_99(h, 0x447C + p), drawn ? 1 : 0, x, y);
}

uint32_t player_record(const PpuContext *ctx, uint32_t index) {
    if (!toc_ok(ctx) || index > 3) return 0;
    uint32_t table = toc_object(TOC_PLAYER_TABLE);
    if (!pointer_usable(table)) return 0;
    // Records are 160 bytes long: index 2 lies at table + 0x1B90 + 320, which is table + 0x1CD0.
    return table + 0x1B90 + 160 * index;
}

// Returns -1 for an unusable record or a non-zero byte at 0x9C, so callers can pass a pointer
// straight from guest memory.
int32_t player_port(uint32_t player) {
    if (!pointer_usable(player) || vm_read8(player + 0x9C) != 0) return -1;
    return vm_read8(player + 0x97);
}

int32_t player_prompt_port(const PpuContext *ctx, uint32_t index) {
    uint32_t p = player_record(ctx, index);
    if (p == 0) {
        game_hook_ops.set_prompt_port(-1);
        return -1;
    }
    int32_t port = vm_read8(p + 0x97);
    // The prompt port becomes -1 while the byte at 0x9C is non-zero, but the return value is still
    // the port from 0x97. A caller cannot learn the gate's state from the result.
    game_hook_ops.set_prompt_port(vm_read8(p + 0x9C) != 0 ? -1 : port);
    return port;
}

void duel_prompts_from_record(uint32_t duel) {
    if (!pointer_usable(duel)) return;
    // A player pointer that is unusable simply gives -1 for its side, and the other side is still
    // set.
    int32_t right = player_port(vm_read32(duel + 0x30));
    int32_t left = player_port(vm_read32(duel + 0x2C));
    game_hook_ops.set_duel_prompt_ports(left, right);
}

void duel_prompts_from_battle(const PpuContext *ctx) {
    if (!toc_ok(ctx) || !pointer_usable(hle_lo32(ctx->gpr[3]))) return;
    uint32_t b = toc_object(TOC_BATTLE);
    if (!pointer_usable(b)) return;
    uint32_t e = vm_read32(b + 0x2184), f = vm_read32(b + 0x2194);
    if (!pointer_usable(e) || !pointer_usable(f)) return;
    uint32_t i = vm_read8(e + 0x19), j = vm_read8(f + 0x19);
    // Two equal indices or one above 3 do not describe a pair of players, so the earlier prompt
    // ports stay.
    if (i == j || (i > j ? i : j) > 3) return;
    // The lower index goes to the left side whichever record held it: 3 and 1 give left 1 and
    // right 3.
    uint32_t lo = i < j ? i : j, hi = i < j ? j : i;
    game_hook_ops.set_duel_prompt_ports(player_port(player_record(ctx, lo)), player_port(player_record(ctx, hi)));
}

HostCursorRecord host_cursor_get() {
    HostCursorRecord r;
    r.installed = static_cast<uint8_t>(s_ptr.cursor_installed.load(RELAXED));
    r.group_record = s_ptr.cursor_group_record.load(RELAXED);
    r.group = s_ptr.cursor_group.load(RELAXED);
    r.slot = s_ptr.cursor_slot.load(RELAXED);
    r.expected = s_ptr.cursor_expected.load(RELAXED);
    return r;
}

void host_cursor_set(const HostCursorRecord &r) {
    s_ptr.cursor_group_record.store(r.group_record, RELAXED);
    s_ptr.cursor_group.store(r.group, RELAXED);
    s_ptr.cursor_slot.store(r.slot, RELAXED);
    s_ptr.cursor_expected.store(r.expected, RELAXED);
    // Written after the fields it describes. The stores are relaxed, so this order alone gives
    // other threads no guarantee.
    s_ptr.cursor_installed.store(r.installed, RELAXED);
}

void host_cursor_remove(uint32_t f) {
    HostCursorRecord r = host_cursor_get();
    if (r.installed != 1) return;
    // The record is emptied before the guest call, so a hook reached during the detach no longer
    // sees an installed cursor.
    host_cursor_set(HostCursorRecord{});
    // The slot is cleared just if it still holds the pointer put there at installation; anything
    // the game stored since is kept.
    if (pointer_usable(r.slot) && vm_read32(r.slot) == r.expected) vm_write32(r.slot, 0);
    if (pointer_usable(f) && f == r.group_record) guest_call_ct(FN_CURSOR_DETACH, GAME_TOC, f, r.group);
    if (input_trace()) std::fprintf(stderr, "[input] host cursor removed from group 0x%X\n", r.group);
}

void select_screen_run(PpuContext *ctx, uint32_t a) {
    // Saving the earlier value lets screens nest. If this screen does not qualify, an outer
    // screen's list stays active during the call.
    uint32_t saved = tl_active_list;
    if (pointer_usable(a) && vm_read32(a + 0x160) == 3) {
        int32_t mouse = game_hook_ops.mouse_port();
        if (mouse != -1) {
            uint32_t p = player_record(ctx, vm_read32(a + 0x140));
            if (p != 0 && vm_read8(p + 0x97) == static_cast<uint32_t>(mouse)) input_context_switch(0);
        }
        uint32_t l = vm_read32(a + 0x14);
        if (vm_read32(a + 0x194) == 0xFFFFFFFFu && pointer_usable(l)) tl_active_list = l;
    }
    // Finished (continuations too) before the list is put back: the slot hook runs inside it.
    hook_mid<0x112288>(ctx);
    tl_active_list = saved;
}

uint32_t select_active_list() { return tl_active_list; }

void pad_stick_vector_write(int32_t port, uint32_t out) {
    if (!game_hook_ops.port_is_gamepad(port)) return;
    std::call_once(s_ptr.replay_once, [] {
        const char *v = std::getenv("PAD_REPLAY");
        s_ptr.replay = v != nullptr && v[0] != '\0';
    });
    // While a replay is set, port 0 keeps the vector that the guest code computed.
    if (port == 0 && s_ptr.replay) return;
    if (static_cast<uint32_t>(port) > 6) return;
    uint32_t t = toc_object(TOC_PAD_TABLE);
    if (!pointer_usable(t)) return;
    uint32_t a = vm_read32(t + 0x4);
    if (!pointer_usable(a)) return;
    uint32_t r = vm_read32(a + 4 * static_cast<uint32_t>(port));
    // The pad record must name the same port and have a non-zero byte at 0x8. Otherwise out keeps
    // what it held.
    if (!pointer_usable(r) || vm_read32(r + 0x4) != static_cast<uint32_t>(port) || vm_read8(r + 0x8) == 0) return;
    uint32_t sx = vm_read16(r + 0x1BC), sy = vm_read16(r + 0x1BE);
    float dz = bits_float(vm_read32(t + 0x20));
    float vx = 0.0f, vy = 0.0f;
    if (!game_hook_ops.stick_vector(sx, sy, dz, &vx, &vy)) return;
    vm_write32(out, float_bits(vx));
    vm_write32(static_cast<uint64_t>(out) + 4, float_bits(vy));
}

void input_context_switch(int32_t context) {
    uint32_t flip = game_hook_ops.flip_count();
    if (input_trace()) {
        // The previous context has to be read before set_context replaces it, or the trace would
        // show no change.
        int32_t prev = game_hook_ops.get_context(flip, 12);
        if (prev != context)
            std::fprintf(stderr, "[input] context %s -> %s flip=%u\n", game_hook_ops.context_name(prev),
                         game_hook_ops.context_name(context), flip);
    }
    game_hook_ops.set_context(context, flip);
}

uint32_t pointer_hid_mask() { return s_ptr.hid_mask.load(RELAXED); }
uint32_t pointer_mgr_mask() { return s_ptr.mgr_mask.load(RELAXED); }

// Clears the masks, the trace limit and the cursor record without touching guest memory. The
// once-read settings stay, and the active list is reset for the calling thread alone.
void pointer_state_reset() {
    s_ptr.hid_mask.store(0, RELAXED);
    s_ptr.mgr_mask.store(0, RELAXED);
    s_ptr.last_trace_flip.store(0xFFFFFFFFu, RELAXED);
    host_cursor_set(HostCursorRecord{});
    tl_active_list = 0;
}
