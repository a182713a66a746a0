// The menu pointer hooks: the host cursor into the game's pointer records and cursor groups, the
// guest pointer marks and the quit screen's counter, and the installation of all thirty pointer,
// pick and prompt hooks.
#include "game/game_patches.h"
#include "game/hook_ops.h"
#include "game/hook_support.h"
#include "game/pointer_internal.h"

#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

namespace {

// Feeds the host cursor into the guest's pointer records and keeps a cursor of its own in the
// cursor groups when no player cursor exists. The hid hook writes after the guest function has
// run, while the manager hook writes before it so that the guest code consumes the values, then
// withdraws the flags if the pointer is idle. host_cursor_hook scans a record's entries, installs
// or removes the host cursor, and may lend the mouse player's entries to the host group for one
// guest update. An installation is recorded with its slot and expected pointer, and removal clears
// the slot just while both still agree. pointer_hooks_install puts these hooks in the function
// table.
constexpr auto RELAXED = std::memory_order_relaxed;
constexpr uint32_t QUIT_SCREEN_CLASS = 0x6894B0;
constexpr uint32_t AUTOSAVE_SCREEN_ID = 0xE47;
constexpr uint32_t TOC_MOTOR_LEVELS = 0x6B9DD8;
constexpr uint32_t TOC_CURSOR_ROOT = 0x6B8188;
// A cursor group's entry list longer than this is not one of the game's.
constexpr uint32_t MAX_GROUP_ENTRIES = 0x10000;

// Describes the one autosave cursor that may be installed. The slot address and the pointer
// expected in it let the release hook tell whether the game has replaced the entry since.
struct AutosaveCursor {
    std::atomic<uint32_t> screen{0};  // non-zero: installed
    std::atomic<uint32_t> group_record{0};
    std::atomic<uint32_t> group{0};
    std::atomic<uint32_t> slot{0};
    std::atomic<uint32_t> expected{0};
};

AutosaveCursor s_autosave;
std::atomic<uint32_t> s_vibrate_calls{0};
std::atomic<uint32_t> s_players_flip{0};

bool cursor(float *x, float *y) { return game_hook_ops.cursor_position(x, y); }

// The entry list of a cursor-group record's holder, when it is one the hooks may scan.
bool entry_list(uint32_t holder, uint32_t *begin, uint32_t *end) {
    *begin = vm_read32(holder + 4);
    *end = vm_read32(holder + 8);
    // The limit counts 4-byte entries: a span of 0x40000 bytes is exactly 0x10000 entries and
    // passes, and one more entry fails. An empty list passes even if its address is not usable.
    if (*end < *begin || (*end - *begin) / 4 > MAX_GROUP_ENTRIES) return false;
    return pointer_usable(*begin) || *begin == *end;
}

}  // namespace

// The screen is recognised by the class word at its start; other objects go straight to the guest
// function. Afterwards the dialog is armed or disarmed from the screen's state.
void quit_screen_hook(PpuContext *ctx) {
    uint32_t s = hle_lo32(ctx->gpr[3]);
    if (!toc_ok(ctx) || !pointer_usable(s) || vm_read32(s) != QUIT_SCREEN_CLASS) {
        hook_last<0x19CFF4>(ctx);
        return;
    }
    // Taking one off before the guest function runs offsets its own step. The test for zero keeps
    // the counter from wrapping to 0xFFFFFFFF.
    uint32_t counter = vm_read32(s + 0x34);
    // While the host's quit dialog is open the screen's own counter does not run out.
    if (vm_read32(s + 0x14) == 3 && game_hook_ops.quit_dialog_state() != 0 && counter != 0) vm_write32(s + 0x34, counter - 1);
    hook_mid<0x19CFF4>(ctx);
    // The state is read again because the guest function may have entered or left state 3.
    game_hook_ops.quit_dialog_arm(vm_read32(s + 0x14) == 3);
}

void vibrate_trace_hook(PpuContext *ctx) {
    // fetch_add returns the old count, so the 1st, 9th and 17th traced calls print. The counter
    // does not move while tracing is off.
    if (input_trace() && s_vibrate_calls.fetch_add(1, RELAXED) % 8 == 0) {
        uint32_t p = hle_lo32(ctx->gpr[3]);
        uint32_t slot = hle_lo32(ctx->gpr[4]) & 3;
        // One read gives the level table itself, unlike the objects fetched with toc_object. The
        // mask on slot keeps the index within its first four floats.
        uint32_t levels = vm_read32(TOC_MOTOR_LEVELS);
        float level = pointer_usable(levels) ? bits_float(vm_read32(levels + 4 * slot)) : 0.0f;
        std::fprintf(stderr, "[input] vibrate port=%u gate=%u slot=%u level=%.3f\n",
                     pointer_usable(p) ? vm_read8(p + 0x97) : 99u, pointer_usable(p) ? vm_read8(p + 0x9C) : 99u, slot,
                     static_cast<double>(level));
    }
    hook_last<0x94768>(ctx);
}

void hid_pointer_hook(PpuContext *ctx) {
    // The guest function goes first because it may write the same pointer record; the host
    // position then replaces its values.
    hook_mid<0x2A6AA0>(ctx);
    if (input_trace()) {
        uint32_t flip = game_hook_ops.flip_count();
        // The player table is printed at most once per 30 flips. Unsigned subtraction keeps the
        // distance right when the counter wraps.
        if (flip - s_players_flip.load(RELAXED) >= 30) {
            s_players_flip.store(flip, RELAXED);
            uint32_t table = toc_object(TOC_PLAYER_TABLE);
            if (toc_ok(ctx) && game_hook_ops.get_context(game_hook_ops.flip_count(), 12) != 0 && pointer_usable(table)) {
                std::fprintf(stderr, "[input] players:");
                for (uint32_t i = 0; i < 4; i++) {
                    uint32_t p = player_record(ctx, i);
                    std::fprintf(stderr, " p%u(port=%u gate=%u)", i + 1, vm_read8(p + 0x97), vm_read8(p + 0x9C));
                }
                std::fprintf(stderr, "\n");
            }
        }
    }
    pointer_release_other_ports(ctx);
    int32_t port = game_hook_ops.mouse_port();
    if (port == -1) {
        pointer_trace(ctx, "hid", false, false, -1);
        return;
    }
    float x = 0.0f, y = 0.0f;
    bool valid = cursor(&x, &y);
    if (valid) {
        // The position is written even while the pointer is idle; just the flag changes. Without a
        // valid position, the port's flag is released.
        hid_pointer_write(ctx, port, x, y, game_hook_ops.pointer_active() ? 1 : 0);
    } else {
        pointer_port_release(ctx, port);
    }
    pointer_trace(ctx, "hid", valid, valid, port);
}

void mgr_pointer_hook(PpuContext *ctx) {
    pointer_release_other_ports(ctx);
    int32_t port = game_hook_ops.mouse_port();
    uint32_t m = toc_ok(ctx) ? mgr_record(ctx) : 0;
    float x = 0.0f, y = 0.0f;
    if (!toc_ok(ctx) || port == -1 || !pointer_usable(m) || !cursor(&x, &y)) {
        // The release comes before the guest function, so it does not process a flag left from an
        // earlier frame.
        if (port != -1) pointer_port_release(ctx, port);
        hook_mid<0x2B4100>(ctx);
        pointer_trace(ctx, "mgr", false, false, port);
        return;
    }
    // The flag is 1 here even when the pointer is idle, so that the guest function takes in the
    // position. The idle case is put right after the call.
    hid_pointer_write(ctx, port, x, y, 1);
    uint32_t e = m + 24 * static_cast<uint32_t>(port);
    vm_write8(e + 0x12, 1);
    vm_write8(e + 0x14, 0);
    // The byte at 0x16 receives the port number for ports 1 to 3. For port 0 it keeps the guest's
    // value.
    if (port != 0) vm_write8(e + 0x16, static_cast<uint32_t>(port));
    // Without this mark, pointer_port_release would leave the entry's bytes set once the mouse
    // moves to another port.
    pointer_mark_mgr_injected(port);
    hook_mid<0x2B4100>(ctx);
    if (!game_hook_ops.pointer_active()) {
        // Both flags are withdrawn after the update, so an idle mouse leaves a current position
        // but does not show as active.
        vm_write8(e + 0x12, 0);
        uint32_t h = hid_record(ctx);
        if (pointer_usable(h)) vm_write8(h + 0x447C + static_cast<uint32_t>(port), 0);
    }
    pointer_trace(ctx, "mgr", true, true, port);
}

void autosave_cursor_hook(PpuContext *ctx) {
    uint32_t s = hle_lo32(ctx->gpr[3]);
    // Sampled before the guest function because the hook looks for the step from state 0 to state
    // 1. A screen already in state 1 is not a candidate.
    bool candidate = toc_ok(ctx) && pointer_usable(s) && game_hook_ops.mouse_port_active() && vm_read32(s + 0x14) == 0 &&
                     vm_read32(s + 0x84) == AUTOSAVE_SCREEN_ID;
    hook_mid<0x411A0>(ctx);
    // A second screen gets no cursor while one is recorded, since there is a single record to
    // undo.
    if (!candidate || s_autosave.screen.load(RELAXED) != 0 || vm_read32(s + 0x14) != 1) return;
    uint32_t x = toc_object(TOC_CURSOR_OBJECT), r = toc_object(TOC_CURSOR_ROOT);
    if (!pointer_usable(x) || !pointer_usable(r) || vm_read8(x + 0x18) == 0) return;
    uint32_t o = vm_read32(r + 0x18);
    if (!pointer_usable(o)) return;
    uint32_t u = vm_read32(o + 0xC);
    if (!pointer_usable(u)) return;
    uint32_t begin = vm_read32(u + 4), end = vm_read32(u + 8);
    uint32_t group = vm_read32(s + 0x90) + 1;
    // The group must index an existing slot. With the word at 0x90 equal to 4, the group is 5 and
    // its slot begins at byte 20, so the list must hold at least 24 bytes.
    if (!pointer_usable(begin) || begin > end || group >= (end - begin) / 4) return;
    uint32_t slot = begin + 4 * group;
    // An occupied slot belongs to the game and is not replaced.
    if (vm_read32(slot) != 0) return;
    guest_call_ct(FN_CURSOR_ATTACH, GAME_TOC, x, group, 0, 2);
    // The attach call is judged by its effect: nothing is recorded unless the slot now holds the
    // cursor object's part at 0x2C.
    if (vm_read32(slot) != x + 0x2C) return;
    s_autosave.group_record.store(o, RELAXED);
    s_autosave.group.store(group, RELAXED);
    s_autosave.slot.store(slot, RELAXED);
    s_autosave.expected.store(x + 0x2C, RELAXED);
    // Stored last because a non-zero screen marks the record as installed.
    s_autosave.screen.store(s, RELAXED);
    if (input_trace()) std::fprintf(stderr, "[input] autosave cursor installed in group %u\n", group);
}

void autosave_cursor_release_hook(PpuContext *ctx) {
    uint32_t screen = s_autosave.screen.load(RELAXED);
    if (toc_ok(ctx) && screen != 0 && hle_lo32(ctx->gpr[3]) == screen) {
        uint32_t o = s_autosave.group_record.load(RELAXED), group = s_autosave.group.load(RELAXED);
        uint32_t slot = s_autosave.slot.load(RELAXED), expected = s_autosave.expected.load(RELAXED);
        // The record is emptied before the detach call, so a nested release of the same screen
        // finds nothing to undo.
        s_autosave.screen.store(0, RELAXED);
        s_autosave.group_record.store(0, RELAXED);
        s_autosave.group.store(0, RELAXED);
        s_autosave.slot.store(0, RELAXED);
        s_autosave.expected.store(0, RELAXED);
        // If the game has put something else in the slot, both the write and the detach are
        // skipped.
        if (vm_read32(slot) == expected) {
            vm_write32(slot, 0);
            guest_call_ct(FN_CURSOR_DETACH, GAME_TOC, o, group);
        }
    }
    // The guest function runs after the cursor is gone, so it releases the screen without the
    // added entry.
    hook_last<0x3E64C>(ctx);
}

void guest_pointer_drawn_hook(PpuContext *ctx) {
    uint32_t p = hle_lo32(ctx->gpr[3]);
    int32_t port = game_hook_ops.mouse_port();
    if (!toc_ok(ctx) || !pointer_usable(p) || port == -1 || vm_read8(p + 0xDB) != static_cast<uint32_t>(port)) {
        hook_last<0x40FF88>(ctx);
        return;
    }
    // Taken before the guest function, so the mark is for the flip after the one in which this
    // call began.
    uint32_t flip = game_hook_ops.flip_count();
    hook_mid<0x40FF88>(ctx);
    // The byte at 0xDA is tested after the call because the guest function may change it. Nothing
    // is marked while the movie plane is active.
    if (vm_read8(p + 0xDA) != 0 && game_hook_ops.movie_plane_active() == 0) game_hook_ops.mark_guest_pointer(flip + 1);
}

void host_cursor_hook(PpuContext *ctx) {
    uint32_t a = hle_lo32(ctx->gpr[3]);
    if (!toc_ok(ctx) || !pointer_usable(a)) {
        hook_last<0x2A1150>(ctx);
        return;
    }
    // This happens before the record is examined, so ports that no longer own the mouse are
    // cleaned up even if a later check sends the call straight to the guest function.
    pointer_release_other_ports(ctx);
    int32_t port = game_hook_ops.mouse_port();
    uint32_t f = vm_read32(a + 0x18);
    uint32_t entries = pointer_usable(f) ? vm_read32(f + 8) : 0;
    uint32_t h = pointer_usable(f) ? vm_read32(f + 0xC) : 0;
    uint32_t begin = 0, end = 0;
    if (!pointer_usable(entries) || !pointer_usable(h) || !entry_list(entries, &begin, &end)) {
        hook_last<0x2A1150>(ctx);
        return;
    }
    uint32_t slots = vm_read32(h + 4), slots_end = vm_read32(h + 8), capacity = vm_read32(f + 0x14);
    if (!pointer_usable(slots) || slots_end < slots) {
        hook_last<0x2A1150>(ctx);
        return;
    }

    // The scan below needs the cursor's group to tell the host's own entries from those of the
    // players.
    HostCursorRecord cur = host_cursor_get();
    bool host_found = false, player_exists = false;
    uint32_t mouse_group = 0xFFFFFFFFu, max_group = 0;
    for (uint32_t at = begin; at < end; at += 4) {
        uint32_t e = vm_read32(at);
        // Entries with a zero byte at 8 are skipped, as are unusable pointers. Neither affects the
        // group numbers or the player test.
        if (!pointer_usable(e) || vm_read8(e + 8) == 0) continue;
        uint32_t type = vm_read32(e), g = vm_read16(e + 0xA);
        if (type == CLASS_POINTER_ENTRY) {
            // A pointer entry in the host cursor's group is taken for the host's own; one in
            // another group proves that a player cursor exists. The first entry matching the mouse
            // port sets mouse_group.
            if (cur.installed && g == cur.group) {
                host_found = true;
            } else {
                player_exists = true;
                if (port != -1 && vm_read8(e + 0xDB) == static_cast<uint32_t>(port) && mouse_group == 0xFFFFFFFFu)
                    mouse_group = g;
            }
        } else if (!(type == CLASS_ITEM_ENTRY && cur.installed && g == cur.group)) {
            // The highest group among the remaining entries. The host cursor's own item entry is
            // left out, or it would raise the maximum itself.
            max_group = std::max(max_group, g);
        }
    }
    // True when some other entry has a higher group than the mouse player's. With mouse_group 3
    // and max_group 7 it holds; if no mouse entry was found, 0xFFFFFFFF makes it false.
    bool mouse_below = mouse_group < max_group;

    // The host cursor left a record it no longer stands in: forget it without a guest call.
    if (cur.installed && !(cur.group_record == f && host_found)) {
        if (pointer_usable(cur.slot) && vm_read32(cur.slot) == cur.expected) vm_write32(cur.slot, 0);
        host_cursor_set(HostCursorRecord{});
    }

    float x = 0.0f, y = 0.0f;
    uint32_t cx = toc_object(TOC_CURSOR_OBJECT);
    // Decides whether the host cursor may be shown at all: a mouse port, a valid position, no
    // movie, a zero byte at f + 1 and a cursor object whose byte at 0x18 is set.
    bool usable = port != -1 && cursor(&x, &y) && game_hook_ops.movie_plane_active() == 0 && vm_read8(f + 1) == 0 &&
                  pointer_usable(cx) && vm_read8(cx + 0x18) != 0;
    // Offset 0x1F8 is slot 126. The list needs 0x1FC bytes, or 127 slots, before that word may be
    // read, which is why room is tested ahead of the reads of k.
    uint32_t k = slots + 0x1F8;
    bool room = slots_end - slots >= 0x1FC;
    // Read again because the block above may have emptied it. Otherwise a forgotten cursor would
    // still count as installed.
    cur = host_cursor_get();
    if (cur.installed && (player_exists || !usable)) {
        // A player's cursor takes precedence, so the host cursor goes as soon as one exists.
        // Installing needs an empty slot and space for five more entries: 20 entries need a
        // capacity of 25.
        host_cursor_remove(f);
    } else if (!player_exists && !cur.installed && usable && room && capacity >= (end - begin) / 4 + 5 &&
               vm_read32(k) == 0) {
        // The byte at 0x48 of the shared cursor object is put back after the attach, so the call
        // leaves no change in it.
        uint32_t kept = vm_read8(cx + 0x48);
        guest_call_ct(FN_CURSOR_ATTACH, GAME_TOC, cx, HOST_CURSOR_GROUP, 0, 2);
        vm_write8(cx + 0x48, kept);
        // Recorded just if the slot really holds the cursor. After a failed attach, a later call
        // can try again.
        if (vm_read32(k) == cx + 0x2C) {
            host_cursor_set(HostCursorRecord{1, f, HOST_CURSOR_GROUP, k, cx + 0x2C});
            if (input_trace()) std::fprintf(stderr, "[input] host cursor installed in group 0x%X\n", HOST_CURSOR_GROUP);
        }
    }

    cur = host_cursor_get();
    uint32_t m = mgr_record(ctx);
    if ((player_exists || cur.installed) && usable && pointer_usable(m)) {
        uint32_t p = static_cast<uint32_t>(port);
        uint32_t e = m + 24 * p;
        if (port > 0) vm_write8(e + 0x16, p);
        // When both bytes are already non-zero the entry is left alone. Otherwise the position is
        // injected and the manager is updated at once.
        if (vm_read8(e + 0x15) == 0 || vm_read8(e + 0x13) == 0) {
            hid_pointer_write(ctx, port, x, y, 1);
            vm_write8(e + 0x12, 1);
            vm_write8(e + 0x14, 0);
            pointer_mark_mgr_injected(port);
            guest_call_ct(FN_POINTER_UPDATE, GAME_TOC, m);
            if (!game_hook_ops.pointer_active()) {
                // As in the manager hook, the idle state is restored after the update has consumed
                // the position.
                vm_write8(e + 0x12, 0);
                uint32_t hid = hid_record(ctx);
                if (pointer_usable(hid)) vm_write8(hid + 0x447C + p, 0);
            }
        }
    }

    // The mouse player's cursors lead the host cursor's group while the game updates the record.
    if (mouse_group < 0x3F && !cur.installed && usable && player_exists && mouse_below && room) {
        uint32_t l = vm_read32(slots + 4 * mouse_group);
        if (vm_read32(k) == 0 && pointer_usable(l) && begin != end) {
            std::vector<uint32_t> moved;
            // At most eight entries are moved. The others in the group keep their number.
            for (uint32_t at = begin; at < end && moved.size() < 8; at += 4) {
                uint32_t e = vm_read32(at);
                if (!pointer_usable(e) || vm_read8(e + 8) == 0 || vm_read16(e + 0xA) != mouse_group) continue;
                uint32_t type = vm_read32(e);
                if (type == CLASS_ITEM_ENTRY || type == CLASS_POINTER_ENTRY) moved.push_back(e);
            }
            if (!moved.empty()) {
                // The borrowed slot must point to the same object as the player's own slot before
                // the entries change group, so that their new number leads to the same cursor.
                vm_write32(k, l);
                for (uint32_t e : moved) vm_write16(e + 0xA, HOST_CURSOR_GROUP);
                // The guest function must return here because the loan has to be undone, so the
                // final handover is not used on this path.
                hook_mid<0x2A1150>(ctx);
                vm_write32(k, 0);
                // The list is fetched again since the update may have moved, shrunk or emptied it.
                // The old begin and end are not used after the call.
                uint32_t holder = vm_read32(f + 8);
                uint32_t b2 = 0, e2 = 0;
                if (!pointer_usable(holder) || !entry_list(holder, &b2, &e2) || b2 == e2) return;
                for (uint32_t at = b2; at < e2; at += 4) {
                    uint32_t p = vm_read32(at);
                    // An entry is touched just if it is still listed and still carries the lent
                    // group. Removed entries are not written to, and a group the game assigned
                    // during the update is kept.
                    if (std::find(moved.begin(), moved.end(), p) != moved.end() && vm_read16(p + 0xA) == HOST_CURSOR_GROUP)
                        vm_write16(p + 0xA, mouse_group);
                }
                return;
            }
        }
    }
    hook_last<0x2A1150>(ctx);
}

void pointer_hooks_install() {
    // 0x4452A4 is an adjusting entry of 0x112288 with no function of its own: both hooks run
    // 0x112288's, taken before either hook stands in the table.
    PpuFn select = ppu_func_lookup(0x112288);
    // On a second installation the lookup returns the hook itself. Storing that as the original
    // would make the hook call itself without end.
    if (select != select_screen_hook) HookOriginal<0x112288>::fn = select;
    hook_install<0x19CFF4>(quit_screen_hook);
    hook_install<0x94768>(vibrate_trace_hook);
    hook_install<0x2A6AA0>(hid_pointer_hook);
    hook_install<0x2B4100>(mgr_pointer_hook);
    hook_install<0x411A0>(autosave_cursor_hook);
    hook_install<0x3E64C>(autosave_cursor_release_hook);
    hook_install<0x40FF88>(guest_pointer_drawn_hook);
    hook_install<0x2A1150>(host_cursor_hook);
    hook_install<0x47F2B4>(cursor_pick_hook);
    hook_install<0x2A64AC>(arena_card_context_hook);
    // The adjusting entry is hooked just when there is a function to run behind it.
    if (HookOriginal<0x112288>::fn != nullptr) ppu_func_register(0x4452A4, select_screen_thunk_hook);
    hook_install<0x112288>(select_screen_hook);
    hook_install<0x3D2C0>(select_slot_hook);
    hook_install<0x3FED28>(tray_slot_hook);
    hook_install<0x17E270>(shooting_battle_hook);
    hook_install<0x2A7788>(shoot_direction_hook);
    hook_install<0xFDFC8>(prompt_port_hook_fdfc8);
    hook_install<0xC1A70>(prompt_port_hook_c1a70);
    hook_install<0xC3478>(prompt_port_hook_c3478);
    hook_install<0xC44C0>(prompt_port_hook_c44c0);
    hook_install<0xC6234>(prompt_port_hook_c6234);
    hook_install<0x157CC4>(duel_prompt_hook_157cc4);
    hook_install<0x15D668>(duel_prompt_hook_15d668);
    hook_install<0x177958>(duel_prompt_record_hook);
    hook_install<0xF2EC4>(aiming_context_hook);
    hook_install<0xE0484>(rolling_context_hook);
    hook_install<0xE8C68>(throw_context_hook);
    hook_install<0x17A0B4>(power_battle_hook);
    hook_install<0x186100>(sync_battle_hook);
    hook_install<0x4439C8>(arena_card_hook);
}
