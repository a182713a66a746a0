// The pointer pick hooks: for the keyboard-and-mouse player, the cursor entry, selection slot, tray
// entry and shoot direction under the host cursor; for game-pad players, the host's stick vector.
#include "game/hook_ops.h"
#include "game/hook_support.h"
#include "game/pointer_internal.h"

#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"

#include <cmath>
#include <cstdio>

namespace {

// Lets the host cursor or stick decide results that the guest functions would otherwise compute
// from the pad. The two select screen hooks go through select_screen_run, which publishes the
// active list for the current thread, and select_slot_hook then acts on that list alone. Where one
// guest function serves several call sites, the return address in lr tells them apart and shows
// which caller registers or stack slots may be used. hook_last hands over to the guest function as
// the hook's final act, while hook_mid runs it and comes back so that its results can be replaced.
constexpr uint32_t TOC_SHOOT_SCREEN = 0x6BD7D4;
constexpr uint32_t SHOOT_POSITIONS = 0x6BD294;
// Return addresses in guest code. The register numbers and stack offsets that the hooks read hold
// the expected values just at these call sites, so each address belongs together with the code
// that tests for it.
constexpr uint32_t LR_TRAY_PICK = 0xE7150;
constexpr uint32_t LR_TRAY_CHOSEN = 0xE65C8;
constexpr uint32_t LR_AIM_PAD = 0xF294C;
constexpr uint32_t LR_SHOOT = 0x17CFE0;

// Unit vectors of the eight shoot icons.
constexpr float SHOOT_DIRECTIONS[8][2] = {{-1.0f, 0.0f},        {-0.70710677f, 0.70710677f}, {0.0f, 1.0f},
                                          {0.70710677f, 0.70710677f}, {1.0f, 0.0f},  {0.70710677f, -0.70710677f},
                                          {0.0f, -1.0f},        {-0.70710677f, -0.70710677f}};

// Kept so that the trace prints on a change of icon rather than on each call. -1 also means no
// icon, so a thread that starts with none prints nothing.
thread_local int32_t tl_last_shoot_icon = -1;

}  // namespace

// For a matching port above 0 the guest function is not run. The one entry selected by the
// halfword at a + 0xA is hit-tested in its place, and r3 returns 0 whether it was hit or not.
void cursor_pick_hook(PpuContext *ctx) {
    uint32_t a = hle_lo32(ctx->gpr[3]), g = hle_lo32(ctx->gpr[4]);
    int32_t port = game_hook_ops.mouse_port();
    // Port 0 keeps the game's own pick.
    if (!toc_ok(ctx) || !pointer_usable(a) || !pointer_usable(g) || port <= 0 ||
        vm_read8(a + 0x118) != static_cast<uint32_t>(port)) {
        hook_last<0x47F2B4>(ctx);
        return;
    }
    vm_write8(a + 0xDA, 0);
    uint32_t h = vm_read32(g + 0xC);
    uint32_t slots = pointer_usable(h) ? vm_read32(h + 4) : 0;
    // The halfword is an index into 4-byte slots: 3 reads slots + 12. An unusable pointer anywhere
    // in the chain gives 0 and skips the test.
    uint32_t cur = pointer_usable(slots) ? vm_read32(slots + 4 * vm_read16(a + 0xA)) : 0;
    if (pointer_usable(cur)) {
        uint64_t hit = guest_call_ct(FN_PICK_TEST, GAME_TOC, a + 0xEC, g, a, cur, cur + 8, a + 0x30, a + 0xB0, 0);
        if ((hit & 0xFF) != 0) {
            // The source word is a signed integer and the target holds float bits, so 5 is stored
            // as 0x40A00000. Without the signed cast, -1 would become about 4.29 billion.
            float v = static_cast<float>(static_cast<int32_t>(vm_read32(a + 0xE8)));
            vm_write32(a + 0x18, float_bits(v));
            vm_write8(a + 0xDA, 0);
            guest_call_ct(FN_PICK_DONE, GAME_TOC, a, g, 1, 1);
        }
    }
    ctx->gpr[3] = 0;
}

void select_screen_thunk_hook(PpuContext *ctx) {
    // The adjusting entry receives a pointer 332 bytes past the object. Taking that off first
    // gives select_screen_run the same address that the direct hook passes.
    ctx->gpr[3] = static_cast<uint32_t>(ctx->gpr[3] - 332);
    select_screen_run(ctx, hle_lo32(ctx->gpr[3]));
}

void select_screen_hook(PpuContext *ctx) { select_screen_run(ctx, hle_lo32(ctx->gpr[3])); }

// The guest function runs first, and its choice is then overwritten with the slot under the
// cursor. Both arguments are saved beforehand because the call may change r3 and r4.
void select_slot_hook(PpuContext *ctx) {
    uint32_t c = hle_lo32(ctx->gpr[3]);
    uint32_t b = static_cast<uint8_t>(ctx->gpr[4]);
    hook_mid<0x3D2C0>(ctx);
    int32_t port = game_hook_ops.mouse_port();
    // The active list is non-zero just while select_screen_run is on this thread's stack, so calls
    // for other lists fall out here.
    if (c == 0 || port == -1 || c != select_active_list() || (static_cast<uint32_t>(port) & 0xFF) != b ||
        !game_hook_ops.pointer_active())
        return;
    uint32_t e = vm_read32(c + 0x14);
    if (!pointer_usable(e) || vm_read32(e) != e) return;  // the list is not waiting for input
    float x = 0.0f, y = 0.0f;
    if (!game_hook_ops.cursor_position(&x, &y)) return;
    uint32_t r = vm_read32(c + 0x20);
    if (!pointer_usable(r)) return;
    uint32_t count = vm_read32(r + 0x14);
    // The count comes from guest memory and bounds the slot, so a value outside 1..8 is refused
    // before the host is asked.
    if (count < 1 || count > 8) return;
    int32_t slot = game_hook_ops.select_slot_at(x, y, static_cast<int32_t>(count));
    if (slot < 0 || static_cast<uint32_t>(slot) >= count) return;
    uint32_t prev = vm_read32(c + 0x2C), mode = vm_read32(c + 0x28);
    // Mode 2 counts as a change even when the slot is the same. With slot 2 and previous 2, mode 2
    // writes 1 to c + 0x34 and another mode writes 0.
    bool changed = static_cast<uint32_t>(slot) != prev || mode == 2;
    vm_write8(r + 0x18, 1);
    vm_write32(r + 0x10, static_cast<uint32_t>(slot));
    vm_write8(c + 0x34, changed ? 1 : 0);
    vm_write32(c + 0x30, static_cast<uint32_t>(slot));
    vm_write32(c + 0x24, 1);
    if (changed && input_trace())
        std::fprintf(stderr, "[input] quorlin_select count=%d slot=%d cursor=%.0f,%.0f\n", static_cast<int>(count), slot,
                     static_cast<double>(x), static_cast<double>(y));
}

void tray_slot_hook(PpuContext *ctx) {
    uint32_t a = hle_lo32(ctx->gpr[3]);
    hook_mid<0x3FED28>(ctx);
    uint32_t lr = hle_lo32(ctx->lr);
    int32_t port = game_hook_ops.mouse_port();
    if ((lr != LR_TRAY_PICK && lr != LR_TRAY_CHOSEN) || port == -1 || !toc_ok(ctx)) return;
    // The player is taken from the caller's registers, and the two call sites keep it in different
    // ones.
    uint32_t player = hle_lo32(lr == LR_TRAY_PICK ? ctx->gpr[26] : ctx->gpr[20]);
    if (player != static_cast<uint32_t>(port) || !pointer_usable(a)) return;
    uint32_t c = hle_lo32(ctx->gpr[31]);
    // Confirms that r31 really is the object that owns a: a must lie at c + 0x1A8 and also be the
    // object c points to at 0x190.
    if (!pointer_usable(c) || vm_read32(c + 0x14) != 5 || vm_read32(c + 0x58) != 0xFFFFFFFFu || a != c + 0x1A8 ||
        vm_read32(c + 0x190) != a)
        return;
    uint32_t count = vm_read32(a + 0xC);
    if (count < 1 || count > 3) return;
    // At this site the guest's result is kept and copied to c + 0x78 if it is a valid index. The
    // cursor is not consulted.
    if (lr == LR_TRAY_CHOSEN) {
        if (hle_lo32(ctx->gpr[3]) < count) vm_write32(c + 0x78, hle_lo32(ctx->gpr[3]));
        return;
    }
    float x = 0.0f;
    if (!game_hook_ops.pointer_active() || !game_hook_ops.cursor_position(&x, nullptr)) return;
    // A frame of our own on the guest stack for the position word.
    uint64_t old_r1 = ctx->gpr[1];
    // The new frame spans 144 bytes with the old r1 stored as its back chain. The scratch word is
    // at sp + 112, above the 112 bytes that the 64-bit PowerPC ABI lets a callee use for linkage
    // and parameters.
    uint32_t sp = hle_lo32(old_r1) - 144;
    vm_write64(sp, old_r1);
    ctx->gpr[1] = sp;
    uint32_t scratch = hle_lo32(old_r1) - 32;
    float best = 1280.0f;
    int32_t slot = -1;
    for (uint32_t i = 0; i < count; i++) {
        if (guest_call_ct(FN_TRAY_POSITION, GAME_TOC, c + 0x1E0, scratch, i) == 0) continue;
        // Just the horizontal distance counts. With trays at 400 and 640 and the cursor at 500,
        // the distances are 100 and 140, so the first wins.
        float d = std::fabs(bits_float(vm_read32(scratch)) - x);
        if (d < best) {
            best = d;
            slot = static_cast<int32_t>(i);
        }
    }
    ctx->gpr[1] = old_r1;
    if (slot == -1) return;
    vm_write8(a + 0x18, 1);
    ctx->gpr[3] = static_cast<uint64_t>(slot);
    if (input_trace() && static_cast<uint32_t>(slot) != hle_lo32(ctx->gpr[28]))
        std::fprintf(stderr, "[input] quorlin_tray slot=%u cursor_x=%.0f\n", static_cast<unsigned>(slot),
                     static_cast<double>(x));
}

void shoot_direction_hook(PpuContext *ctx) {
    if (!toc_ok(ctx)) {
        hook_last<0x2A7788>(ctx);
        return;
    }
    // Read before the guest function runs, since out is later checked against the caller's stack
    // slot and r3 may have changed by then.
    uint32_t lr = hle_lo32(ctx->lr), sp = hle_lo32(ctx->gpr[1]), out = hle_lo32(ctx->gpr[3]);
    int32_t player = static_cast<int32_t>(ctx->gpr[5]);
    if (lr == LR_AIM_PAD) {
        hook_mid<0x2A7788>(ctx);
        if (out == sp + 0x70) pad_stick_vector_write(player, out);
        return;
    }
    if (lr != LR_SHOOT) {
        hook_last<0x2A7788>(ctx);
        return;
    }
    hook_mid<0x2A7788>(ctx);
    // The result is replaced only if it was written to the caller's local at sp + 0x78.
    if (out != sp + 0x78) return;
    int32_t port = game_hook_ops.mouse_port();
    if (port == -1 || port != player) {
        pad_stick_vector_write(player, out);
        return;
    }
    float x = 0.0f, y = 0.0f;
    if (!game_hook_ops.cursor_position(&x, &y)) return;
    uint32_t s = toc_object(TOC_SHOOT_SCREEN), p = vm_read32(SHOOT_POSITIONS);
    if (!pointer_usable(s) || !pointer_usable(p)) return;
    uint32_t count = vm_read32(s + 0x1C20);
    if (count < 1 || count > 8) return;
    // Only an icon within 64 units of the cursor; ties keep the earlier icon.
    float best = 4096.0f;
    int32_t icon = -1;
    for (uint32_t i = 0; i < count; i++) {
        float dx = bits_float(vm_read32(p + 0x10 + 8 * i)) - x;
        float dy = bits_float(vm_read32(p + 0x14 + 8 * i)) - y;
        // Squared distances avoid a root. An offset of 30 and 40 gives 2500 and is accepted; 40
        // and 50 gives 4100, over the limit of 4096.
        float d = dx * dx + dy * dy;
        if (d < best) {
            best = d;
            icon = static_cast<int32_t>(i);
        }
    }
    // With no icon near enough the zero vector is written, replacing the direction the guest
    // function produced. The count limit of 8 keeps the index inside the table.
    float vx = icon >= 0 ? SHOOT_DIRECTIONS[icon][0] : 0.0f;
    float vy = icon >= 0 ? SHOOT_DIRECTIONS[icon][1] : 0.0f;
    vm_write32(out, float_bits(vx));
    vm_write32(static_cast<uint64_t>(out) + 4, float_bits(vy));
    if (input_trace() && icon != tl_last_shoot_icon) {
        tl_last_shoot_icon = icon;
        std::fprintf(stderr, "[input] shoot icon=%d cursor=%.0f,%.0f\n", icon, static_cast<double>(x),
                     static_cast<double>(y));
    }
}
