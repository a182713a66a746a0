// The shared layer of the menu pointer, pick and prompt hooks: the game's records they read and
// write, the host cursor's place in the game's cursor groups, and the routines several hooks use.
// All of it runs on the guest thread of the hook that calls it; the module's words are shared
// between threads without locks (relaxed atomics), the active selection list and the last traced
// shoot icon are per thread.
#pragma once

#include "runtime/ppu/ppu_context.h"

#include <cstdint>

// The game's TOC entries of the records the hooks use.
constexpr uint32_t TOC_PLAYER_TABLE = 0x6BC044;
constexpr uint32_t TOC_HID_POINTER = 0x6BC048;
constexpr uint32_t TOC_POINTER_MANAGER = 0x6C1E34;
constexpr uint32_t TOC_CURSOR_OBJECT = 0x6B8040;
constexpr uint32_t TOC_PAD_TABLE = 0x6C1A98;
constexpr uint32_t TOC_BATTLE = 0x6BCD5C;
constexpr uint32_t HOST_CURSOR_GROUP = 0x7E;
constexpr uint32_t CLASS_POINTER_ENTRY = 0x682D28;
constexpr uint32_t CLASS_ITEM_ENTRY = 0x690730;

// Guest functions the hooks call through guest_call_ct with the game's TOC.
constexpr uint32_t FN_CURSOR_ATTACH = 0x489EC;   // (cursor object, group, 0, 2)
constexpr uint32_t FN_CURSOR_DETACH = 0x2BE41C;  // (cursor-group record, group)
constexpr uint32_t FN_POINTER_UPDATE = 0x2B7458;  // (pointer-manager record)
constexpr uint32_t FN_PICK_TEST = 0x42430;       // eight arguments
constexpr uint32_t FN_PICK_DONE = 0x2BCF28;      // (cursor, cursor-group record, 1, 1)
constexpr uint32_t FN_TRAY_POSITION = 0xE1DE8;   // (slot table, result address, index)

// QUORLIN_INPUT_TRACE (any value), read once.
bool input_trace();
// The object at [[toc_entry]]: 0 when the entry's word is not a usable address.
uint32_t toc_object(uint32_t toc_entry);
uint32_t pointer_invert_mode();
void hid_pointer_write(const PpuContext *ctx, int32_t port, float x, float y, uint8_t flag);
void pointer_port_release(const PpuContext *ctx, int32_t port);
// Releases the ports 0..3 other than the mouse port (all four when there is none).
void pointer_release_other_ports(const PpuContext *ctx);
void pointer_trace(const PpuContext *ctx, const char *name, bool allowed, bool injected, int32_t port);
uint32_t hid_record(const PpuContext *ctx);
uint32_t mgr_record(const PpuContext *ctx);
uint32_t player_record(const PpuContext *ctx, uint32_t index);
int32_t player_port(uint32_t player);
int32_t player_prompt_port(const PpuContext *ctx, uint32_t index);
void duel_prompts_from_record(uint32_t duel);
void duel_prompts_from_battle(const PpuContext *ctx);
void host_cursor_remove(uint32_t group_record);
void select_screen_run(PpuContext *ctx, uint32_t screen);
void pad_stick_vector_write(int32_t port, uint32_t out);
void input_context_switch(int32_t context);
void pointer_mark_mgr_injected(int32_t port);

// The host cursor while it stands in group 0x7E of a cursor-group record.
struct HostCursorRecord {
    uint8_t installed;
    uint32_t group_record;
    uint32_t group;
    uint32_t slot;
    uint32_t expected;
};
HostCursorRecord host_cursor_get();
void host_cursor_set(const HostCursorRecord &r);
// The injected-port masks (bits 0..3), for tests and the release.
uint32_t pointer_hid_mask();
uint32_t pointer_mgr_mask();
// The thread's active selection list (set only inside select_screen_run).
uint32_t select_active_list();
// Forgets the module's state (tests).
void pointer_state_reset();

// The hooks, by guest address.
void quit_screen_hook(PpuContext *ctx);
void vibrate_trace_hook(PpuContext *ctx);
void hid_pointer_hook(PpuContext *ctx);
void mgr_pointer_hook(PpuContext *ctx);
void autosave_cursor_hook(PpuContext *ctx);
void autosave_cursor_release_hook(PpuContext *ctx);
void guest_pointer_drawn_hook(PpuContext *ctx);
void host_cursor_hook(PpuContext *ctx);
void cursor_pick_hook(PpuContext *ctx);
void arena_card_context_hook(PpuContext *ctx);
void select_screen_thunk_hook(PpuContext *ctx);
void select_screen_hook(PpuContext *ctx);
void select_slot_hook(PpuContext *ctx);
void tray_slot_hook(PpuContext *ctx);
void shooting_battle_hook(PpuContext *ctx);
void shoot_direction_hook(PpuContext *ctx);
void prompt_port_hook_fdfc8(PpuContext *ctx);
void prompt_port_hook_c1a70(PpuContext *ctx);
void prompt_port_hook_c3478(PpuContext *ctx);
void prompt_port_hook_c44c0(PpuContext *ctx);
void prompt_port_hook_c6234(PpuContext *ctx);
void duel_prompt_hook_157cc4(PpuContext *ctx);
void duel_prompt_hook_15d668(PpuContext *ctx);
void duel_prompt_record_hook(PpuContext *ctx);
void aiming_context_hook(PpuContext *ctx);
void rolling_context_hook(PpuContext *ctx);
void throw_context_hook(PpuContext *ctx);
void power_battle_hook(PpuContext *ctx);
void sync_battle_hook(PpuContext *ctx);
void arena_card_hook(PpuContext *ctx);
