// A small model of the game's menu records for the pointer hook tests: the TOC entries, the player
// table, the HID pointer and pointer manager records, a cursor object and one cursor-group record
// with its entry list and slot table.
#pragma once

#include "game/game_patches.h"
#include "game/pointer_internal.h"
#include "runtime/memory/vm.h"
#include "tests/game/game_test_util.h"
#include "tests/game/hook_test_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

struct PointerWorld {
    static constexpr uint32_t PT = 0x01400000u;      // player table
    static constexpr uint32_t HID = 0x01410000u;     // HID pointer record
    static constexpr uint32_t MGR = 0x01420000u;     // pointer manager record
    static constexpr uint32_t X = 0x01430000u;       // cursor object
    static constexpr uint32_t F = 0x01440000u;       // cursor-group record
    static constexpr uint32_t EH = 0x01441000u;      // entry list holder
    static constexpr uint32_t SH = 0x01442000u;      // slot table holder
    static constexpr uint32_t LIST = 0x01443000u;    // entry list words
    static constexpr uint32_t SLOTS = 0x01444000u;   // slot table
    static constexpr uint32_t ENTRY = 0x01450000u;   // entries, 0x200 apart
    static constexpr uint32_t A = 0x01460000u;       // the host cursor hook's r3 (its +0x18 is F)
    static constexpr uint32_t VARS = 0x01470000u;    // the TOC entries' variables

    std::vector<uint32_t> entries;

    PointerWorld() {
        toc_link(TOC_PLAYER_TABLE, VARS + 0x00, PT);
        toc_link(TOC_HID_POINTER, VARS + 0x10, HID);
        toc_link(TOC_POINTER_MANAGER, VARS + 0x20, MGR);
        toc_link(TOC_CURSOR_OBJECT, VARS + 0x30, X);
        for (uint32_t i = 0; i < 4; i++) {
            vm_poke8(player(i) + 0x97, static_cast<uint8_t>(i));
            vm_poke8(player(i) + 0x9C, 0);
        }
        vm_poke8(X + 0x18, 1);
        vm_poke32(A + 0x18, F);
        vm_poke8(F + 1, 0);
        vm_poke32(F + 8, EH);
        vm_poke32(F + 0xC, SH);
        vm_poke32(F + 0x14, 64);
        slot_table(127);
        set_entries({});
    }
    static uint32_t player(uint32_t i) { return PT + 0x1B90 + 160 * i; }
    static uint32_t entry(uint32_t i) { return ENTRY + 0x200 * i; }
    void slot_table(uint32_t words) {
        vm_poke32(SH + 4, SLOTS);
        vm_poke32(SH + 8, SLOTS + 4 * words);
    }
    // Entry i: class, active byte, group, port byte.
    void make_entry(uint32_t i, uint32_t cls, uint16_t group, uint8_t port = 0, uint8_t active = 1) {
        uint32_t e = entry(i);
        vm_poke32(e, cls);
        vm_poke8(e + 8, active);
        vm_poke16(e + 0xA, group);
        vm_poke8(e + 0xDB, port);
    }
    void set_entries(const std::vector<uint32_t> &list) {
        entries = list;
        for (size_t i = 0; i < list.size(); i++) vm_poke32(LIST + 4 * static_cast<uint32_t>(i), list[i]);
        vm_poke32(EH + 4, LIST);
        vm_poke32(EH + 8, LIST + 4 * static_cast<uint32_t>(list.size()));
    }
    uint32_t host_slot() const { return SLOTS + 0x1F8; }
};

// The game's cursor attach: the group's slot then holds the cursor object + 0x2C.
inline void attach_stub() {
    g_stub_action[FN_CURSOR_ATTACH] = [](PpuContext *c) {
        uint32_t x = static_cast<uint32_t>(c->gpr[3]), group = static_cast<uint32_t>(c->gpr[4]);
        vm_poke32(PointerWorld::SLOTS + 4 * group, x + 0x2C);
    };
}

// The pointer hooks installed over the stubs and the fake services, from a clean state.
class PointerHooksTest : public testing::Test {
protected:
    void SetUp() override {
        game_test_guest_memory();
        fake_ops_install();
        stubs_register();
        pointer_state_reset();
        pointer_hooks_install();
    }
};
