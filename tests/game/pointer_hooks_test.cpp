// The menu pointer hooks and their shared layer on a small model of the game's records: the
// registration of all thirty hooks, the pointer writer's inversion and the injected-port masks,
// the host cursor installed into, removed from and regrouped in a cursor group, the autosave cursor,
// the guest pointer marks, the quit screen, and hostile graphs.
#include "game/game_patches.h"
#include "game/pointer_internal.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_func_table.h"
#include "tests/game/game_test_util.h"
#include "tests/game/hook_test_util.h"
#include "tests/game/pointer_world.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

using testing::HasSubstr;
using W = PointerWorld;

namespace {

// Guest addresses of the hooked functions, walked by the registration test and by the
// hostile-graph test. 0x4452A4 is a special case in both: its hook ends in the game function at
// 0x112288, so the stub count to watch is that one's and not its own.
constexpr uint32_t POINTER_ROWS[30] = {0x19CFF4, 0x94768,  0x2A6AA0, 0x2B4100, 0x411A0,  0x3E64C,  0x40FF88, 0x2A1150,
                                       0x47F2B4, 0x2A64AC, 0x4452A4, 0x112288, 0x3D2C0,  0x3FED28, 0x17E270, 0x2A7788,
                                       0xFDFC8,  0xC1A70,  0xC3478,  0xC44C0,  0xC6234,  0x157CC4, 0x15D668, 0x177958,
                                       0xF2EC4,  0xE0484,  0xE8C68,  0x17A0B4, 0x186100, 0x4439C8};

class Pointer : public PointerHooksTest {};

TEST_F(Pointer, AllThirtyRowsStandInTheTable) {
    int hooked = 0;
    for (uint32_t a : POINTER_ROWS) {
        PpuContext ctx = hook_context();
        // The count is compared with the one just before the call, not with 1, because 0x112288 is
        // reached twice in this loop: first through 0x4452A4 and later through its own row.
        int before = stub_calls(a == 0x4452A4 ? 0x112288 : a);
        call_hook(a, &ctx);
        // Each hook runs the game's function once (0x4452A4 runs 0x112288's).
        EXPECT_EQ(stub_calls(a == 0x4452A4 ? 0x112288 : a), before + 1) << std::hex << a;
        hooked += ppu_func_lookup(a) != nullptr;
    }
    EXPECT_EQ(hooked, 30);
    // Installing again keeps the game's functions as the originals.
    pointer_hooks_install();
    PpuContext ctx = hook_context();
    call_hook(0x19CFF4, &ctx);
    // One run comes from the loop above and one from this call. If the second install had taken
    // the hook itself for the original, the call would lead back into the hook and not to the
    // stub.
    EXPECT_EQ(stub_calls(0x19CFF4), 2);
}

// Sets up its own memory and function table, because just one game function may be registered when
// the hooks are installed. An address without an original must stay empty in the table, and the
// missing ones must not keep 0x19CFF4 from being hooked.
TEST(PointerInstall, TheThunkNeedsTheSelectFunction) {
    game_test_guest_memory();
    fake_ops_install();
    stubs_register_only({0x19CFF4});
    pointer_hooks_install();
    EXPECT_EQ(ppu_func_lookup(0x4452A4), nullptr);
    EXPECT_EQ(ppu_func_lookup(0x112288), nullptr);
    EXPECT_EQ(ppu_func_lookup(0x2A1150), nullptr);
    EXPECT_NE(ppu_func_lookup(0x19CFF4), nullptr);
}

TEST_F(Pointer, WriterInvertsBothAxesByDefault) {
    W w;
    PpuContext ctx = hook_context();
    hid_pointer_write(&ctx, 1, 100.0f, 50.0f, 1);
    // Port 1 on a 1280 by 720 screen: x becomes 1280 - 100 = 1180 and y becomes 720 - 50 = 670.
    // The coordinate pairs are 8 bytes apart, hence the + 8, while the valid flags at 0x447C are
    // one byte per port.
    EXPECT_EQ(peek_float(W::HID + 0x441C + 8), 1180.0f);
    EXPECT_EQ(peek_float(W::HID + 0x4420 + 8), 670.0f);
    EXPECT_EQ(vm_peek8(W::HID + 0x447C + 1), 1);
    // The mask has one bit per port, so port 1 gives 1 << 1 = 2.
    EXPECT_EQ(pointer_hid_mask(), 2u);
    // Ports above 3, and a wrong TOC, write nothing.
    uint64_t before = guest_stores();
    hid_pointer_write(&ctx, 4, 1.0f, 1.0f, 1);
    hid_pointer_write(&ctx, -1, 1.0f, 1.0f, 1);
    // On this platform r2 carries the TOC pointer. Port 2 is a good port, so only the changed r2
    // can be what stops this write.
    PpuContext bad = hook_context();
    bad.gpr[2] = 0x6BF850;
    hid_pointer_write(&bad, 2, 1.0f, 1.0f, 1);
    EXPECT_EQ(guest_stores(), before);
}

// With "x" alone, x is mirrored to 1280 - 100 = 1180 and y stays 50. The variable is set before
// the writer runs, and the writer is called directly, so no hooks need installing.
TEST(PointerInvert, OnlyTheLettersGiven) {
    for (auto [value, wx, wy] : {std::tuple{"x", 1180.0f, 50.0f}}) {
        setenv("QUORLIN_PC_POINTER_INVERT", value, 1);
        game_test_guest_memory();
        W w;
        PpuContext ctx = hook_context();
        hid_pointer_write(&ctx, 0, 100.0f, 50.0f, 1);
        EXPECT_EQ(peek_float(W::HID + 0x441C), wx);
        EXPECT_EQ(peek_float(W::HID + 0x4420), wy);
    }
}

TEST(PointerInvert, NeitherLetter) {
    setenv("QUORLIN_PC_POINTER_INVERT", "XY", 1);  // upper case counts as neither
    game_test_guest_memory();
    W w;
    PpuContext ctx = hook_context();
    // A variable that is set but matches nothing turns inversion off on both axes. That differs
    // from the default, where both are mirrored.
    hid_pointer_write(&ctx, 0, 100.0f, 50.0f, 1);
    EXPECT_EQ(peek_float(W::HID + 0x441C), 100.0f);
    EXPECT_EQ(peek_float(W::HID + 0x4420), 50.0f);
}

TEST_F(Pointer, ReleaseTakesBackOnlyWhatWasInjected) {
    W w;
    PpuContext ctx = hook_context();
    uint64_t before = guest_stores();
    pointer_port_release(&ctx, 2);
    EXPECT_EQ(guest_stores(), before);  // nothing was marked
    hid_pointer_write(&ctx, 2, 1.0f, 1.0f, 1);
    // The pointer write marks its own port in the HID mask. The manager bytes below are poked by
    // hand, so they have to be claimed here, or the release would have no reason to clear them.
    pointer_mark_mgr_injected(2);
    // Manager entries are 24 bytes each, so port 2 starts at 2 * 24 = 48.
    for (uint32_t off = 0x12; off <= 0x15; off++) vm_poke8(W::MGR + 48 + off, 1);
    pointer_port_release(&ctx, 2);
    EXPECT_EQ(vm_peek8(W::HID + 0x447C + 2), 0);
    for (uint32_t off = 0x12; off <= 0x15; off++) EXPECT_EQ(vm_peek8(W::MGR + 48 + off), 0);
    EXPECT_EQ(pointer_hid_mask(), 0u);
    EXPECT_EQ(pointer_mgr_mask(), 0u);
    // With no keyboard-and-mouse port the pointer hooks release all four and write no pointer.
    g_in.mouse = 1;
    g_in.cursor_valid = true;
    g_in.pointer_active = true;
    call_hook(0x2A6AA0, &ctx);
    call_hook(0x2B4100, &ctx);
    EXPECT_EQ(pointer_hid_mask(), 2u);
    EXPECT_EQ(pointer_mgr_mask(), 2u);
    EXPECT_EQ(vm_peek8(W::MGR + 24 + 0x12), 1);
    EXPECT_EQ(vm_peek8(W::MGR + 24 + 0x16), 1);
    g_in.mouse = -1;
    // A marker value: the release may clear the valid byte but must leave the coordinates alone,
    // so 5.0 has to survive both hook calls below.
    poke_float(W::HID + 0x441C + 8, 5.0f);
    call_hook(0x2A6AA0, &ctx);
    call_hook(0x2B4100, &ctx);
    EXPECT_EQ(pointer_hid_mask(), 0u);
    EXPECT_EQ(pointer_mgr_mask(), 0u);
    EXPECT_EQ(vm_peek8(W::HID + 0x447C + 1), 0);
    EXPECT_EQ(vm_peek8(W::MGR + 24 + 0x12), 0);
    EXPECT_EQ(peek_float(W::HID + 0x441C + 8), 5.0f);
}

TEST_F(Pointer, ManagerEntryFollowsPointerActivity) {
    W w;
    g_in.mouse = 0;
    g_in.cursor_valid = true;
    g_in.x = 640;
    g_in.y = 360;
    PpuContext ctx = hook_context();
    // The cursor is valid in both halves of the test, so pointer_active alone decides whether port
    // 0 gets its flags. The game's function runs either way, which the count of 2 at the end
    // confirms.
    g_in.pointer_active = false;
    call_hook(0x2B4100, &ctx);
    EXPECT_EQ(vm_peek8(W::MGR + 0x12), 0);  // cleared again after the game's update
    EXPECT_EQ(vm_peek8(W::HID + 0x447C), 0);
    g_in.pointer_active = true;
    call_hook(0x2B4100, &ctx);
    EXPECT_EQ(vm_peek8(W::MGR + 0x12), 1);
    EXPECT_EQ(vm_peek8(W::MGR + 0x14), 0);
    EXPECT_EQ(vm_peek8(W::HID + 0x447C), 1);
    EXPECT_EQ(stub_calls(0x2B4100), 2);
}

TEST_F(Pointer, QuitScreenCounterAndArming) {
    constexpr uint32_t S = 0x01500000u;
    // The first word is what the hook recognises the screen by. The word at + 0x14 is the screen's
    // state and the one at + 0x34 a counter, which goes from 5 to 4 in the first call.
    vm_poke32(S, 0x6894B0);
    vm_poke32(S + 0x14, 3);
    vm_poke32(S + 0x34, 5);
    g_in.quit_state = 1;
    PpuContext ctx = hook_context({S});
    call_hook(0x19CFF4, &ctx);
    EXPECT_EQ(vm_peek32(S + 0x34), 4u);
    // A counter already at zero must stay there; one more decrement would wrap it to 0xFFFFFFFF.
    vm_poke32(S + 0x34, 0);
    call_hook(0x19CFF4, &ctx);
    EXPECT_EQ(vm_peek32(S + 0x34), 0u);
    // The state is still 3 on entry and becomes 4 inside the game's function. The third recorded
    // value is false, so the hook must judge the state after that function has returned.
    g_stub_action[0x19CFF4] = [](PpuContext *) { vm_poke32(S + 0x14, 4); };
    call_hook(0x19CFF4, &ctx);
    EXPECT_EQ(g_in.quit_arms, (std::vector<bool>{true, true, false}));
    // Another screen class: neither armed nor cleared.
    vm_poke32(S, 0x6894B4);
    call_hook(0x19CFF4, &ctx);
    EXPECT_EQ(g_in.quit_arms.size(), 3u);
    EXPECT_EQ(stub_calls(0x19CFF4), 4);
}

TEST_F(Pointer, HostCursorInstalledAndRemoved) {
    W w;
    attach_stub();
    g_in.mouse = 0;
    g_in.cursor_valid = true;
    w.make_entry(0, CLASS_ITEM_ENTRY, 3);
    w.set_entries({W::entry(0)});
    PpuContext ctx = hook_context({W::A});
    vm_poke8(W::X + 0x48, 0x5A);
    // Stands in for the game's attach: r3 is the cursor object and r4 the group, and the slot of
    // that group receives the object's address + 0x2C. For group 0x7E that is the slot at SLOTS +
    // 4 * 126, the one host_slot() names.
    g_stub_action[FN_CURSOR_ATTACH] = [](PpuContext *c) {
        vm_poke32(PointerWorld::SLOTS + 4 * static_cast<uint32_t>(c->gpr[4]), static_cast<uint32_t>(c->gpr[3]) + 0x2C);
        vm_poke8(PointerWorld::X + 0x48, 0);  // the attach may change this byte
    };
    call_hook(0x2A1150, &ctx);
    HostCursorRecord r = host_cursor_get();
    EXPECT_EQ(r.installed, 1);
    EXPECT_EQ(r.group, 0x7Eu);
    EXPECT_EQ(r.slot, w.host_slot());
    EXPECT_EQ(vm_peek32(w.host_slot()), W::X + 0x2C);
    EXPECT_EQ(vm_peek8(W::X + 0x48), 0x5A);  // kept across the attach
    EXPECT_EQ(stub_calls(FN_CURSOR_ATTACH), 1);
    // The host cursor's own entry in the list keeps it; a player pointer entry removes it.
    w.make_entry(1, CLASS_POINTER_ENTRY, 0x7E);
    w.set_entries({W::entry(0), W::entry(1)});
    call_hook(0x2A1150, &ctx);
    EXPECT_EQ(host_cursor_get().installed, 1);
    // This pointer is in group 2 and belongs to player 3, while the mouse is on port 0. So another
    // player's pointer is enough to push the host cursor out.
    w.make_entry(2, CLASS_POINTER_ENTRY, 2, 3);
    w.set_entries({W::entry(0), W::entry(1), W::entry(2)});
    call_hook(0x2A1150, &ctx);
    EXPECT_EQ(host_cursor_get().installed, 0);
    EXPECT_EQ(vm_peek32(w.host_slot()), 0u);
    EXPECT_EQ(stub_calls(FN_CURSOR_DETACH), 1);
    // Installed again, then the pointer stops being usable (a movie plays): removed.
    w.set_entries({W::entry(0)});
    call_hook(0x2A1150, &ctx);
    // Stops the test if the cursor did not come back, since the removal check below would
    // otherwise pass without anything having been removed.
    ASSERT_EQ(host_cursor_get().installed, 1);
    g_in.movie = 1;
    call_hook(0x2A1150, &ctx);
    EXPECT_EQ(host_cursor_get().installed, 0);
    EXPECT_EQ(stub_calls(0x2A1150), 5);
}

TEST_F(Pointer, ShortSlotTablesNeverTakeTheHostCursor) {
    W w;
    attach_stub();
    g_in.mouse = 0;
    g_in.cursor_valid = true;
    // Group 0x7E is index 126, so a table of 126 slots ends just before it and 127 is the smallest
    // that holds it.
    w.slot_table(126);
    w.make_entry(0, CLASS_ITEM_ENTRY, 3);
    w.set_entries({W::entry(0)});
    PpuContext ctx = hook_context({W::A});
    call_hook(0x2A1150, &ctx);
    EXPECT_EQ(host_cursor_get().installed, 0);
    EXPECT_EQ(stub_calls(FN_CURSOR_ATTACH), 0);
    // Nor regroup: the mouse player's entry in group 1 below the items' group 3.
    w.make_entry(1, CLASS_POINTER_ENTRY, 1, 0);
    w.set_entries({W::entry(0), W::entry(1)});
    call_hook(0x2A1150, &ctx);
    EXPECT_EQ(vm_peek16(W::entry(1) + 0xA), 1);
    // The capacity must leave room for five more entries.
    w.slot_table(127);
    // The table is now long enough, which leaves the capacity as the only obstacle: with one entry
    // in the list, a capacity of 5 has room for four more, one short.
    vm_poke32(W::F + 0x14, 5);
    w.set_entries({W::entry(0)});
    call_hook(0x2A1150, &ctx);
    EXPECT_EQ(host_cursor_get().installed, 0);
}

TEST_F(Pointer, RegroupingMovesTheMousePlayersCursorsForTheUpdate) {
    W w;
    g_in.mouse = 0;
    g_in.cursor_valid = true;
    g_in.pointer_active = true;
    w.make_entry(0, CLASS_ITEM_ENTRY, 3);
    w.make_entry(1, CLASS_POINTER_ENTRY, 1, 0);  // the mouse player's pointer, group 1
    w.make_entry(2, CLASS_ITEM_ENTRY, 1);        // an item of its group
    w.make_entry(3, CLASS_ITEM_ENTRY, 1, 0, 0);  // inactive
    w.set_entries({W::entry(0), W::entry(1), W::entry(2), W::entry(3)});
    // The slot of group 1 points at the item, so there is a selection that has to move along with
    // the group.
    vm_poke32(W::SLOTS + 4 * 1, W::entry(2));
    std::vector<uint32_t> seen;
    // The regrouping lasts only while the game's function runs, so it has to be observed from
    // inside the stub. The snapshot holds the host slot first, then the group halfword at + 0xA of
    // entries 1 to 3.
    g_stub_action[0x2A1150] = [&seen, &w](PpuContext *) {
        seen.push_back(vm_peek32(w.host_slot()));
        for (uint32_t i = 1; i <= 3; i++) seen.push_back(vm_peek16(W::entry(i) + 0xA));
    };
    PpuContext ctx = hook_context({W::A});
    call_hook(0x2A1150, &ctx);
    // During the update the host slot holds the selection of group 1, and the pointer and its item
    // are in group 0x7E. The inactive entry keeps group 1. The checks that follow confirm that the
    // slot is emptied and the groups are put back.
    EXPECT_EQ(seen, (std::vector<uint32_t>{W::entry(2), 0x7E, 0x7E, 1}));
    EXPECT_EQ(vm_peek32(w.host_slot()), 0u);
    EXPECT_EQ(vm_peek16(W::entry(1) + 0xA), 1);
    EXPECT_EQ(vm_peek16(W::entry(2) + 0xA), 1);
    EXPECT_EQ(stub_calls(0x2A1150), 1);
    // With the player pointer in front the manager entry is written and the game updates it.
    EXPECT_EQ(vm_peek8(W::MGR + 0x12), 1);
    EXPECT_EQ(stub_calls(FN_POINTER_UPDATE), 1);
}

TEST_F(Pointer, AutosaveCursorInstalledAndReleased) {
    W w;
    attach_stub();
    g_in.mouse = 1;
    constexpr uint32_t S = 0x01510000u, R = 0x01520000u, O = 0x01530000u, U = 0x01540000u, SL = 0x01550000u;
    // Builds the chain the hook follows to the slot table: TOC entry to R, R + 0x18 to O, O + 0xC
    // to U. U + 4 and U + 8 hold the table's start and end, here eight slots of 4 bytes.
    toc_link(0x6B8188, W::VARS + 0x40, R);
    vm_poke32(R + 0x18, O);
    vm_poke32(O + 0xC, U);
    vm_poke32(U + 4, SL);
    vm_poke32(U + 8, SL + 4 * 8);
    vm_poke32(S + 0x14, 0);
    vm_poke32(S + 0x84, 0xE47);
    vm_poke32(S + 0x90, 2);
    // The state word at + 0x14 goes from 0 to 1 inside the game's function. It is set back to 0
    // before the second call so that the same change happens again.
    g_stub_action[0x411A0] = [](PpuContext *) { vm_poke32(S + 0x14, 1); };
    g_stub_action[FN_CURSOR_ATTACH] = [](PpuContext *c) {
        // The group is the screen's word at + 0x90 plus one: 2 + 1 = 3, which puts the cursor in
        // the slot at SL + 12.
        EXPECT_EQ(c->gpr[4], 3u);
        vm_poke32(SL + 4 * 3, static_cast<uint32_t>(c->gpr[3]) + 0x2C);
    };
    PpuContext ctx = hook_context({S});
    call_hook(0x411A0, &ctx);
    EXPECT_EQ(vm_peek32(SL + 12), W::X + 0x2C);
    // A second candidate while one is installed is ignored.
    vm_poke32(S + 0x14, 0);
    call_hook(0x411A0, &ctx);
    EXPECT_EQ(stub_calls(FN_CURSOR_ATTACH), 1);
    // Another screen through the release does nothing; the same one detaches.
    PpuContext other = hook_context({S + 4});
    call_hook(0x3E64C, &other);
    EXPECT_EQ(vm_peek32(SL + 12), W::X + 0x2C);
    call_hook(0x3E64C, &ctx);
    EXPECT_EQ(vm_peek32(SL + 12), 0u);
    EXPECT_EQ(stub_calls(FN_CURSOR_DETACH), 1);
    EXPECT_EQ(stub_calls(0x3E64C), 2);
}

TEST_F(Pointer, GuestPointerMarks) {
    constexpr uint32_t P = 0x01560000u;
    g_in.mouse = 2;
    // The byte at + 0xDB equals the mouse port here. Setting it to 1 further down is what makes
    // the last call leave no mark.
    vm_poke8(P + 0xDB, 2);
    vm_poke8(P + 0xDA, 1);
    g_in.flip = 500;
    // The flip moves on while the game's function runs. A mark of 500 + 1 = 501 shows the flip was
    // read beforehand; read afterwards, it would give 502.
    g_stub_action[0x40FF88] = [](PpuContext *) { g_in.flip = 501; };
    PpuContext ctx = hook_context({P});
    call_hook(0x40FF88, &ctx);
    EXPECT_EQ(g_in.marks, std::vector<uint32_t>{501});  // the flip before the game's function, plus one
    g_in.movie = 1;
    call_hook(0x40FF88, &ctx);
    // Cleared again so that the last call tests the port mismatch alone and not the movie.
    g_in.movie = 0;
    vm_poke8(P + 0xDB, 1);
    call_hook(0x40FF88, &ctx);
    EXPECT_EQ(g_in.marks.size(), 1u);
    EXPECT_EQ(stub_calls(0x40FF88), 3);
}

TEST_F(Pointer, HostileGraphsWriteNothing) {
    // Switches on the conditions under which other tests see writes, so that the hooks go on to
    // the pointers and do not leave early for lack of a mouse.
    g_in.mouse = 1;
    g_in.cursor_valid = true;
    g_in.pointer_active = true;
    g_in.quit_state = 1;
    // Null, a small address, a large one and one close to the top of the 32-bit range, where
    // adding a field offset wraps: 0xFFFFFFF0 + 0x14 becomes 4.
    for (uint32_t bad : {0u, 0xFFFFu, 0x40000000u, 0xFFFFFFF0u}) {
        // Every TOC entry and every register leads to the hostile value.
        for (uint32_t entry : {TOC_PLAYER_TABLE, TOC_HID_POINTER, TOC_POINTER_MANAGER, TOC_CURSOR_OBJECT, TOC_PAD_TABLE,
                               TOC_BATTLE, 0x6B8188u, 0x6BD7D4u, 0x6BD294u, 0x6B9DD8u})
            vm_poke32(entry, bad);
        for (uint32_t a : POINTER_ROWS) {
            PpuContext ctx = hook_context({bad, bad, bad, bad, bad, bad});
            for (int r = 20; r < 32; r++) ctx.gpr[r] = bad;
            ctx.lr = 0xE7150;
            // Taken after the TOC entries have been filled, so the test's own pokes do not count
            // against the hook.
            uint64_t before = guest_stores();
            uint32_t fn = a == 0x4452A4 ? 0x112288 : a;
            int calls = stub_calls(fn);
            call_hook(a, &ctx);
            EXPECT_EQ(guest_stores(), before) << std::hex << a << " " << bad;
            // Refusing a bad graph must not swallow the call: the game's function still has to run
            // exactly once.
            EXPECT_EQ(stub_calls(fn), calls + 1) << std::hex << a << " " << bad;
        }
    }
    // A valid world behind the wrong TOC.
    W w;
    for (uint32_t a : POINTER_ROWS) {
        PpuContext ctx = hook_context({W::A, 1, 1});
        // The arguments and the world are usable this time, so the check of r2 has to stop the
        // writes by itself.
        ctx.gpr[2] = 0x6BF85C;
        uint64_t before = guest_stores();
        call_hook(a, &ctx);
        EXPECT_EQ(guest_stores(), before) << std::hex << a;
    }
}

// The setup is spelled out here so that the trace variable is in place before the hooks are
// installed.
TEST(PointerTrace, LinesAtMostOncePer60Flips) {
    setenv("QUORLIN_INPUT_TRACE", "", 1);
    game_test_guest_memory();
    fake_ops_install();
    stubs_register();
    pointer_hooks_install();
    W w;
    attach_stub();
    g_in.mouse = 0;
    g_in.cursor_valid = true;
    g_in.x = 10;
    g_in.y = 20;
    testing::internal::CaptureStderr();
    PpuContext ctx = hook_context();
    // Thirteen calls, at flips 1000 to 1120 in steps of 10. A line is due at 1000 and then each
    // time 60 flips have passed.
    for (uint32_t f = 0; f < 130; f += 10) {
        g_in.flip = 1000 + f;
        call_hook(0x2A6AA0, &ctx);
    }
    w.make_entry(0, CLASS_ITEM_ENTRY, 3);
    w.set_entries({W::entry(0)});
    PpuContext a = hook_context({W::A});
    call_hook(0x2A1150, &a);
    // The attached cursor's own entry appears in the list; then a movie makes the pointer unusable.
    w.make_entry(1, CLASS_POINTER_ENTRY, 0x7E);
    w.set_entries({W::entry(0), W::entry(1)});
    g_in.movie = 1;
    call_hook(0x2A1150, &a);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[input] ptr hid port=0 ctx=menu valid=1 allowed=1 injected=1 mgr12=0 mgr13=0 mgr14=0 "
                               "mgr15=0 hid447C=0 j1_drawn=0 pos=10,20\n"));
    size_t lines = 0;
    // Counts by the prefix of the HID line, so the host cursor messages in the same output do not
    // add to the total.
    for (size_t p = err.find("[input] ptr hid"); p != std::string::npos; p = err.find("[input] ptr hid", p + 1)) lines++;
    EXPECT_EQ(lines, 3u);  // flips 1000, 1060, 1120
    // Both cursor messages come from calls at flip 1120, so they are not held back by the 60-flip
    // spacing.
    EXPECT_THAT(err, HasSubstr("[input] host cursor installed in group 0x7E\n"));
    EXPECT_THAT(err, HasSubstr("[input] host cursor removed from group 0x7E\n"));
}

}  // namespace
