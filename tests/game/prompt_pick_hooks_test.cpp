// The prompt and context hooks and the pointer pick hooks on a small model of the game's records:
// prompt ports and duel pairs from the player table, contexts for the mouse player, the cursor
// pick, selection slots inside the selection screen, tray ties, the shoot radius and the host's
// stick vector for game-pad players.
#include "game/game_patches.h"
#include "game/pointer_internal.h"
#include "runtime/memory/vm.h"
#include "tests/game/game_test_util.h"
#include "tests/game/hook_test_util.h"
#include "tests/game/pointer_world.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

using testing::HasSubstr;
using W = PointerWorld;

namespace {

// Tests on this fixture get fresh guest memory and installed hooks. The trace, no-trace and replay
// tests use plain TEST and call the functions directly, without installing any hooks.
class Prompt : public PointerHooksTest {};

// Guest address of the record handed to the prompt hooks. Each test plants just the fields its
// hook reads.
constexpr uint32_t REC = 0x01600000u;

TEST_F(Prompt, PlayerPromptHooksReadTheirIndexWord) {
    W w;
    struct Row {
        uint32_t addr;
        int reg;
        uint32_t off;
        int32_t context;  // for the mouse player, -1 none
    };
    // Each row gives the hooked function, the register holding its record, the offset of the
    // player index in that record, and the context set for the mouse player. The last one, for
    // example, takes its record in r5, reads the index at +0x34 and sets context 1.
    const Row rows[] = {{0xFDFC8, 3, 0xAC, -1}, {0xC1A70, 3, 0x2C, -1}, {0xC3478, 3, 0x2C, -1}, {0xC44C0, 3, 0x2C, -1},
                        {0xC6234, 3, 0x2C, -1}, {0xF2EC4, 3, 0x30, 2},  {0xE0484, 3, 0x24, 4},  {0x4439C8, 5, 0x34, 1}};
    // Player index and port differ on purpose: index 2 must come out as port 1, so a hook that
    // passed the index on as the port would fail. Port 1 is also the mouse port, which lets the
    // context hooks act.
    vm_poke8(W::player(2) + 0x97, 1);  // player 3 plays on port 1
    g_in.mouse = 1;
    for (const Row &r : rows) {
        g_in.prompt_ports.clear();
        g_in.contexts_set.clear();
        vm_poke32(REC + r.off, 2);
        PpuContext ctx = hook_context();
        ctx.gpr[r.reg] = REC;
        call_hook(r.addr, &ctx);
        EXPECT_EQ(g_in.prompt_ports, std::vector<int32_t>{1}) << std::hex << r.addr;
        EXPECT_EQ(g_in.contexts_set, r.context < 0 ? std::vector<int32_t>{} : std::vector<int32_t>{r.context})
            << std::hex << r.addr;
        // Clears the index again, so only the offset under test ever holds 2. A hook reading
        // another row's offset would find player 0 and report port 0.
        vm_poke32(REC + r.off, 0);
        // A record register that is not usable leaves the prompt port and the context alone.
        g_in.prompt_ports.clear();
        g_in.contexts_set.clear();
        ctx.gpr[r.reg] = 0x40000000u;
        call_hook(r.addr, &ctx);
        EXPECT_TRUE(g_in.prompt_ports.empty()) << std::hex << r.addr;
        EXPECT_TRUE(g_in.contexts_set.empty()) << std::hex << r.addr;
        EXPECT_EQ(stub_calls(r.addr), 2) << std::hex << r.addr;
    }
    // A gated player: the prompts follow nobody, the port byte is still answered.
    vm_poke8(W::player(2) + 0x9C, 1);
    PpuContext ctx = hook_context();
    g_in.prompt_ports.clear();
    EXPECT_EQ(player_prompt_port(&ctx, 2), 1);
    EXPECT_EQ(g_in.prompt_ports, std::vector<int32_t>{-1});
    // player_port takes the address of a player's record and hides a gated player, while
    // player_prompt_port takes the index and still returns the port byte. Index 4 is past the four
    // players and gives -1.
    EXPECT_EQ(player_port(W::player(2)), -1);
    EXPECT_EQ(player_prompt_port(&ctx, 4), -1);
}

TEST_F(Prompt, ThrowContextByTheRecordsState) {
    W w;
    g_in.mouse = 0;
    vm_poke32(REC + 0x34, 0);  // player 1, port 0
    // States 4 and 5 give context 9. The values 0 and 6 check both sides of that range and fall
    // back to context 3.
    for (auto [state, want] : {std::pair{4u, 9}, {5u, 9}, {6u, 3}, {0u, 3}}) {
        vm_poke32(REC + 0x14, state);
        g_in.contexts_set.clear();
        PpuContext ctx = hook_context({REC});
        call_hook(0xE8C68, &ctx);
        EXPECT_EQ(g_in.contexts_set, std::vector<int32_t>{want}) << state;
    }
}

TEST_F(Prompt, DuelPromptsAndBattleContexts) {
    W w;
    constexpr uint32_t DUEL = 0x01610000u, BATTLE = 0x01620000u, E1 = 0x01630000u, E2 = 0x01640000u;
    vm_poke8(W::player(1) + 0x97, 3);
    // Left side player 0 (port 0), right side player 1 (port 3).
    vm_poke32(DUEL + 0x2C, W::player(0));
    // The duel record holds the addresses of the two player records, not indices: left at +0x2C,
    // right at +0x30. The hooks in the loop reach it through the pointer at REC + 0x20.
    vm_poke32(DUEL + 0x30, W::player(1));
    vm_poke32(REC + 0x20, DUEL);
    struct Row {
        uint32_t addr;
        std::vector<int32_t> contexts;  // with no mouse port
    };
    // Two of these hooks set their context even when no duel player has the mouse. 0x17E270 sets
    // none here, and sets context 6 only once the mouse is on port 0, as checked after the loop.
    for (const Row &r : {Row{0x17E270, {}}, Row{0x17A0B4, {5}}, Row{0x186100, {7}}}) {
        g_in.duel_ports.clear();
        g_in.contexts_set.clear();
        PpuContext ctx = hook_context({REC});
        call_hook(r.addr, &ctx);
        EXPECT_EQ(g_in.duel_ports, (std::vector<std::pair<int32_t, int32_t>>{{0, 3}})) << std::hex << r.addr;
        EXPECT_EQ(g_in.contexts_set, r.contexts) << std::hex << r.addr;
    }
    g_in.mouse = 0;
    g_in.contexts_set.clear();
    PpuContext ctx = hook_context({REC});
    call_hook(0x17E270, &ctx);
    EXPECT_EQ(g_in.contexts_set, std::vector<int32_t>{6});
    // 0x177958's duel record lies inside the object at r3 + 0x20.
    constexpr uint32_t OBJ = 0x01650000u;
    vm_poke32(OBJ + 0x20 + 0x2C, W::player(1));
    // An unusable right-hand pointer costs only that side: the pair is still reported, with -1 in
    // place of the port.
    vm_poke32(OBJ + 0x20 + 0x30, 0x40000000u);
    g_in.duel_ports.clear();
    ctx = hook_context({OBJ});
    call_hook(0x177958, &ctx);
    EXPECT_EQ(g_in.duel_ports, (std::vector<std::pair<int32_t, int32_t>>{{3, -1}}));
    // From the battle object: the lower player index is the left side.
    toc_link(TOC_BATTLE, W::VARS + 0x50, BATTLE);
    vm_poke32(BATTLE + 0x2184, E1);
    vm_poke32(BATTLE + 0x2194, E2);
    struct Pair {
        uint8_t i, j;
        std::vector<std::pair<int32_t, int32_t>> want;
    };
    // Byte +0x19 of each object is a player index. 1 and 0 are put in order, so player 0 (port 0)
    // is left and player 1 (port 3) is right, giving {0, 3}. Equal indices, or an index of 4,
    // report nothing.
    for (const Pair &p : {Pair{1, 0, {{0, 3}}}, Pair{2, 2, {}}, Pair{0, 4, {}}}) {
        vm_poke8(E1 + 0x19, p.i);
        vm_poke8(E2 + 0x19, p.j);
        g_in.duel_ports.clear();
        ctx = hook_context({REC});
        call_hook(0x157CC4, &ctx);
        call_hook(0x15D668, &ctx);
        std::vector<std::pair<int32_t, int32_t>> want = p.want;
        // Both hooks run for each case and each reports the pair, so one expected pair becomes
        // two.
        if (!want.empty()) want.push_back(want[0]);
        EXPECT_EQ(g_in.duel_ports, want) << int(p.i) << " " << int(p.j);
    }
}

TEST_F(Prompt, ArenaCardContextNeverReplacesAFreshHigherOne) {
    W w;
    g_in.mouse = 2;
    g_stub_action[0x2A64AC] = [](PpuContext *c) { c->gpr[4] = 2; };  // the function leaves the port in r4
    // One byte per port, here that of port 2. Set, it selects context 1; clear, context 0.
    vm_poke8(W::HID + 0x447C + 2, 1);
    PpuContext ctx = hook_context();
    call_hook(0x2A64AC, &ctx);
    EXPECT_EQ(g_in.contexts_set, std::vector<int32_t>{1});
    vm_poke8(W::HID + 0x447C + 2, 0);
    call_hook(0x2A64AC, &ctx);
    EXPECT_EQ(g_in.contexts_set.back(), 0);
    g_in.context = 2;
    // Context 2 was set on the current flip, so it is fresh and the hook, which would now choose
    // 0, must leave it alone. At 13 flips old it no longer holds the hook back.
    g_in.context_flip = g_in.flip;
    size_t n = g_in.contexts_set.size();
    call_hook(0x2A64AC, &ctx);
    EXPECT_EQ(g_in.contexts_set.size(), n);
    g_in.context_flip = g_in.flip - 13;  // no longer fresh: menu
    call_hook(0x2A64AC, &ctx);
    EXPECT_EQ(g_in.contexts_set.size(), n + 1);
}

TEST(PromptTrace, ContextLinesOnlyForChanges) {
    setenv("QUORLIN_INPUT_TRACE", "1", 1);
    game_test_guest_memory();
    fake_ops_install();
    testing::internal::CaptureStderr();
    input_context_switch(2);
    input_context_switch(2);
    g_in.flip += 5;
    input_context_switch(0);
    // The flip count starts at 1000 and is moved on by 5 between the switches. The repeated switch
    // to 2 prints nothing, but all three requests still reach the input service.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[input] context menu -> aiming flip=1000\n[input] context aiming -> menu flip=1005\n");
    EXPECT_EQ(g_in.contexts_set, (std::vector<int32_t>{2, 2, 0}));
}

// Does not touch QUORLIN_INPUT_TRACE, so the expected silence needs an environment in which the
// trace is not already turned on.
TEST(PromptNoTrace, ContextSwitchPrintsNothing) {
    game_test_guest_memory();
    fake_ops_install();
    testing::internal::CaptureStderr();
    input_context_switch(3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_in.context, 3);
}

// ---- Pick hooks ----------------------------------------------------------------------------------

constexpr uint32_t CUR = 0x01700000u, GRP = 0x01710000u, H = 0x01720000u, SLT = 0x01730000u, CE = 0x01740000u;

// Builds what the cursor pick follows: the cursor's port at +0x118 and group 3 at +0xA, then GRP
// to H to the slot table. Slot 3 lies at 4 * 3 = 12 bytes into the table and holds CE.
void pick_setup(uint8_t port) {
    vm_poke8(CUR + 0x118, port);
    vm_poke16(CUR + 0xA, 3);
    vm_poke32(CUR + 0xE8, static_cast<uint32_t>(-7));
    // Set beforehand, so that the miss can be seen to clear it.
    vm_poke8(CUR + 0xDA, 1);
    vm_poke32(GRP + 0xC, H);
    vm_poke32(H + 4, SLT);
    vm_poke32(SLT + 12, CE);
}

TEST_F(Prompt, CursorPickForTheMousePlayer) {
    pick_setup(2);
    g_in.mouse = 2;
    // Checks the arguments the hook builds for the hit test: places inside the cursor in r3, r8
    // and r9, the group in r4, and the slot's object and its +8 in r6 and r7.
    g_stub_action[FN_PICK_TEST] = [](PpuContext *c) {
        EXPECT_EQ(c->gpr[3], CUR + 0xEC);
        EXPECT_EQ(c->gpr[4], GRP);
        EXPECT_EQ(c->gpr[6], CE);
        EXPECT_EQ(c->gpr[7], CE + 8);
        EXPECT_EQ(c->gpr[8], CUR + 0x30);
        EXPECT_EQ(c->gpr[9], CUR + 0xB0);
        c->gpr[3] = 0x100;  // low byte 0: no hit
    };
    PpuContext ctx = hook_context({CUR, GRP});
    call_hook(0x47F2B4, &ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_EQ(stub_calls(0x47F2B4), 0);  // the game's own pick does not run
    EXPECT_EQ(vm_peek8(CUR + 0xDA), 0);
    EXPECT_EQ(stub_calls(FN_PICK_DONE), 0);
    g_stub_action[FN_PICK_TEST] = [](PpuContext *c) { c->gpr[3] = 1; };
    // The miss left 0 in r3, so the registers are built anew before the hit.
    ctx = hook_context({CUR, GRP});
    call_hook(0x47F2B4, &ctx);
    // On a hit the integer at +0xE8, planted as -7, is converted to a float at +0x18, and the done
    // function runs. The count of 1 also shows that the miss did not call it.
    EXPECT_EQ(peek_float(CUR + 0x18), -7.0f);
    EXPECT_EQ(stub_calls(FN_PICK_DONE), 1);
    // Port 0 and other players keep the game's pick.
    for (auto [mouse, byte] : {std::pair{0, 0}, {2, 1}, {-1, 2}}) {
        // The three cases are the mouse on port 0, a cursor of port 1 while the mouse is on port
        // 2, and no mouse port at all.
        g_in.mouse = mouse;
        vm_poke8(CUR + 0x118, static_cast<uint8_t>(byte));
        int calls = stub_calls(0x47F2B4);
        ctx = hook_context({CUR, GRP});
        call_hook(0x47F2B4, &ctx);
        EXPECT_EQ(stub_calls(0x47F2B4), calls + 1);
    }
}

constexpr uint32_t SCREEN = 0x01800000u, LIST = 0x01810000u, IDLE = 0x01820000u, SLOTREC = 0x01830000u;

// Links a selection screen to its list and the list to its slot record. Player index 1 at SCREEN +
// 0x140 plays on port 1 in the default player table, which is the mouse port the test sets.
void select_setup() {
    vm_poke32(SCREEN + 0x160, 3);
    vm_poke32(SCREEN + 0x194, 0xFFFFFFFFu);
    vm_poke32(SCREEN + 0x14, LIST);
    vm_poke32(SCREEN + 0x140, 1);
    vm_poke32(LIST + 0x14, IDLE);
    vm_poke32(IDLE, IDLE);  // waiting for input
    vm_poke32(LIST + 0x20, SLOTREC);
    vm_poke32(SLOTREC + 0x14, 4);
    vm_poke32(LIST + 0x2C, 1);
    vm_poke32(LIST + 0x28, 0);
    // While the selection screen runs, the game updates its list on the same thread.
    g_stub_action[0x112288] = [](PpuContext *) {
        // The nested call needs its own registers, with the list in r3, as the outer hook is still
        // using its context. The slot hook acts only during this window, while the outer hook has
        // marked the list as active.
        PpuContext inner = hook_context({LIST, 1});
        call_hook(0x3D2C0, &inner);
    };
}

TEST_F(Prompt, SelectionSlotsInsideTheSelectionScreenOnly) {
    W w;
    select_setup();
    g_in.mouse = 1;
    g_in.cursor_valid = true;
    g_in.pointer_active = true;
    g_in.slot_answer = 3;
    PpuContext ctx = hook_context({SCREEN});
    call_hook(0x112288, &ctx);
    EXPECT_EQ(vm_peek32(SLOTREC + 0x10), 3u);
    EXPECT_EQ(vm_peek8(SLOTREC + 0x18), 1);
    // The list held 1 at +0x2C and the pointer answers 3, so the changed byte is 1. Below, +0x2C
    // is set to 3, the same answer is no change, and the byte goes to 0.
    EXPECT_EQ(vm_peek8(LIST + 0x34), 1);
    EXPECT_EQ(vm_peek32(LIST + 0x30), 3u);
    EXPECT_EQ(vm_peek32(LIST + 0x24), 1u);
    EXPECT_EQ(select_active_list(), 0u);  // put back afterwards
    EXPECT_EQ(g_in.contexts_set, std::vector<int32_t>{0});  // player 2 is the mouse player
    // The same slot again in mode 0: records written, changed byte 0.
    vm_poke32(LIST + 0x2C, 3);
    call_hook(0x112288, &ctx);
    EXPECT_EQ(vm_peek8(LIST + 0x34), 0);
    // Through the adjusting entry: r3 - 332.
    vm_poke32(LIST + 0x30, 0);
    PpuContext thunk = hook_context({SCREEN + 332});
    call_hook(0x4452A4, &thunk);
    EXPECT_EQ(thunk.gpr[3], SCREEN);
    EXPECT_EQ(vm_peek32(LIST + 0x30), 3u);
    // Two direct calls and one through the adjusting entry, which must end in the same game
    // function.
    EXPECT_EQ(stub_calls(0x112288), 3);
    // Outside the selection screen the slot hook does nothing but run the game's function.
    vm_poke32(LIST + 0x30, 0);
    PpuContext alone = hook_context({LIST, 1});
    uint64_t before = guest_stores();
    call_hook(0x3D2C0, &alone);
    EXPECT_EQ(guest_stores(), before);
    // Three calls came from inside the selection screen and one from the call on its own.
    EXPECT_EQ(stub_calls(0x3D2C0), 4);
}

constexpr uint32_t TRAY = 0x01900000u;

void tray_setup(uint32_t count, std::vector<float> xs, bool positions = true) {
    vm_poke32(TRAY + 0x14, 5);
    vm_poke32(TRAY + 0x58, 0xFFFFFFFFu);
    vm_poke32(TRAY + 0x190, TRAY + 0x1A8);
    vm_poke32(TRAY + 0x1A8 + 0xC, count);
    vm_poke8(TRAY + 0x1A8 + 0x18, 0);
    g_stub_action[FN_TRAY_POSITION] = [xs, positions](PpuContext *c) {
        EXPECT_EQ(c->gpr[3], TRAY + 0x1E0);
        uint32_t i = static_cast<uint32_t>(c->gpr[5]);
        poke_float(static_cast<uint32_t>(c->gpr[4]), i < xs.size() ? xs[i] : 0.0f);
        c->gpr[3] = positions ? 1 : 0;
    };
    g_stub_action[0x3FED28] = [](PpuContext *c) {
        c->lr = 0xE7150;
        c->gpr[3] = 9;
    };
}

TEST_F(Prompt, TrayNearestEntryAndTies) {
    g_in.mouse = 1;
    g_in.cursor_valid = true;
    g_in.pointer_active = true;
    g_in.x = 500;
    struct Row {
        std::vector<float> xs;
        bool positions;
        uint64_t want_r3;
    };
    // With the pointer at x = 500, the first row has distances 400, 20 and 400, so entry 1 wins.
    // 400 and 600 are both 100 away, and three entries at 1000 are all 500 away; in a tie the
    // lowest index wins. Without positions the game's 9 stays.
    const Row rows[] = {{{100, 520, 900}, true, 1}, {{400, 600, 900}, true, 0}, {{1000, 1000, 1000}, true, 0},
                        {{100, 520, 900}, false, 9}};
    for (const Row &r : rows) {
        tray_setup(3, r.xs, r.positions);
        PpuContext ctx = hook_context({TRAY + 0x1A8});
        ctx.gpr[26] = 1;
        ctx.gpr[31] = TRAY;
        call_hook(0x3FED28, &ctx);
        EXPECT_EQ(ctx.gpr[3], r.want_r3);
        // The stack pointer must be back where it was after the hook's calls to the position
        // function.
        EXPECT_EQ(ctx.gpr[1], TEST_STACK);
        EXPECT_EQ(vm_peek8(TRAY + 0x1A8 + 0x18), r.positions ? 1 : 0);
    }
    // After 0xE65C8 the game's result is the chosen slot when it is below the count.
    tray_setup(3, {});
    g_stub_action[0x3FED28] = [](PpuContext *c) {
        c->lr = 0xE65C8;
        c->gpr[3] = 2;
    };
    PpuContext ctx = hook_context({TRAY + 0x1A8});
    ctx.gpr[20] = 1;
    ctx.gpr[31] = TRAY;
    call_hook(0x3FED28, &ctx);
    EXPECT_EQ(vm_peek32(TRAY + 0x78), 2u);
}

constexpr uint32_t SHOOT = 0x01A00000u, POS = 0x01A10000u;

TEST_F(Prompt, ShootDirectionWithinReach) {
    W w;
    toc_link(0x6BD7D4, W::VARS + 0x60, SHOOT);
    vm_poke32(0x6BD294, POS);
    vm_poke32(SHOOT + 0x1C20, 3);
    const float icons[3][2] = {{100, 100}, {300, 100}, {340, 100}};
    for (uint32_t i = 0; i < 3; i++) {
        poke_float(POS + 0x10 + 8 * i, icons[i][0]);
        poke_float(POS + 0x14 + 8 * i, icons[i][1]);
    }
    g_in.mouse = 1;
    g_in.cursor_valid = true;
    g_stub_action[0x2A7788] = [](PpuContext *) {};
    struct Row {
        float x, y;
        float vx, vy;
    };
    // The nearest icon within reach decides the vector, by its number and not by the line from the
    // pointer. (310, 110) is about 14 from icon 1, and (320, 100) is 20 from icons 1 and 2, yet
    // both give icon 1's diagonal. Icon 0 gives (-1, 0) from 40 away; at 64 away nothing is in
    // reach and the vector is zero.
    const Row rows[] = {{310, 110, -0.70710677f, 0.70710677f}, {140, 100, -1.0f, 0.0f}, {164, 100, 0.0f, 0.0f},
                        {320, 100, -0.70710677f, 0.70710677f}};  // a tie keeps the earlier icon
    for (const Row &r : rows) {
        g_in.x = r.x;
        g_in.y = r.y;
        PpuContext ctx = hook_context({TEST_STACK + 0x78, 0, 1});
        ctx.lr = 0x17CFE0;
        poke_float(TEST_STACK + 0x78, 9.0f);
        call_hook(0x2A7788, &ctx);
        EXPECT_EQ(peek_float(TEST_STACK + 0x78), r.vx) << r.x;
        EXPECT_EQ(peek_float(TEST_STACK + 0x7C), r.vy) << r.x;
    }
    // Another player on a game pad gets the host's stick vector; a keyboard port keeps the game's.
    constexpr uint32_t PADT = 0x01B00000u, ARR = 0x01B10000u, PR = 0x01B20000u;
    toc_link(TOC_PAD_TABLE, W::VARS + 0x70, PADT);
    vm_poke32(PADT + 4, ARR);
    poke_float(PADT + 0x20, 0.2f);
    vm_poke32(ARR + 4 * 2, PR);
    vm_poke32(PR + 4, 2);
    vm_poke8(PR + 8, 1);
    g_in.stick_ok = true;
    g_in.stick_x = 0.25f;
    g_in.stick_y = -0.5f;
    // The host's stick is used only when port 2 is a game pad and the port word in its pad record
    // is also 2. A keyboard port, or a record that says 3, leaves the marker 9 in place.
    for (auto [gamepad, port_word, want] : {std::tuple{true, 2u, 0.25f}, {false, 2u, 9.0f}, {true, 3u, 9.0f}}) {
        g_in.gamepad[2] = gamepad;
        vm_poke32(PR + 4, port_word);
        poke_float(TEST_STACK + 0x78, 9.0f);
        PpuContext ctx = hook_context({TEST_STACK + 0x78, 0, 2});
        ctx.lr = 0x17CFE0;
        call_hook(0x2A7788, &ctx);
        EXPECT_EQ(peek_float(TEST_STACK + 0x78), want);
        // The aiming caller: out at sp + 0x70.
        poke_float(TEST_STACK + 0x70, 9.0f);
        ctx = hook_context({TEST_STACK + 0x70, 0, 2});
        // For this return address the output must be at sp + 0x70, where 0x17CFE0 goes with sp +
        // 0x78.
        ctx.lr = 0xF294C;
        call_hook(0x2A7788, &ctx);
        EXPECT_EQ(peek_float(TEST_STACK + 0x70), want);
    }
}

TEST(PromptReplay, PortZeroKeepsTheGamesVectorDuringAReplay) {
    setenv("PAD_REPLAY", "some.rec", 1);
    game_test_guest_memory();
    fake_ops_install();
    W w;
    constexpr uint32_t PADT = 0x01B00000u, ARR = 0x01B10000u, PR = 0x01B20000u, OUT = 0x01B30000u;
    toc_link(TOC_PAD_TABLE, W::VARS + 0x70, PADT);
    vm_poke32(PADT + 4, ARR);
    // Both ports get complete pad records, 0x400 apart, and count as game pads. The port number is
    // then the only reason for port 0 to keep its vector while port 1 receives the stick's 1.0.
    for (uint32_t port : {0u, 1u}) {
        vm_poke32(ARR + 4 * port, PR + 0x400 * port);
        vm_poke32(PR + 0x400 * port + 4, port);
        vm_poke8(PR + 0x400 * port + 8, 1);
        g_in.gamepad[port] = true;
    }
    g_in.stick_ok = true;
    g_in.stick_x = 1.0f;
    poke_float(OUT, 9.0f);
    pad_stick_vector_write(0, OUT);
    EXPECT_EQ(peek_float(OUT), 9.0f);
    pad_stick_vector_write(1, OUT);
    EXPECT_EQ(peek_float(OUT), 1.0f);
}

}  // namespace
