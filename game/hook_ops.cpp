#include "game/hook_ops.h"

#include "gpu/renderer/renderer_services.h"
#include "libs/gcm/gcm_frame.h"

// The input runtime and cellPad answer the pointer, prompt and pad services where this tree has
// them; without them the stand-ins below take their place.
#if __has_include("host/input/input_context.h")
#include "host/input/input.h"
#include "host/input/input_context.h"
#define GAME_HOOKS_HAVE_INPUT 1
#endif
#if __has_include("libs/cellPad/cell_pad.h")
#include "libs/cellPad/cell_pad.h"
#define GAME_HOOKS_HAVE_PAD 1
#endif

namespace {

#if defined(GAME_HOOKS_HAVE_INPUT)
bool port_is_gamepad(int32_t port) { return port >= 0 && input_port_is_gamepad(static_cast<uint32_t>(port)) != 0; }
#else
// Without the input runtime the hooks see no keyboard-and-mouse port, no cursor and no pads: every
// pointer and prompt hook then only runs the game's function.
void no_prompts() {}
int32_t no_mouse_port() { return -1; }
bool no_mouse_port_active() { return false; }
bool no_cursor(float *, float *) { return false; }
bool no_pointer() { return false; }
void no_context_store(int32_t, uint32_t) {}
int32_t menu_context(uint32_t, int32_t) { return 0; }
const char *context_name(int32_t c) {
    static const char *const names[10] = {"menu",         "arena_card",      "aiming",      "power_throw", "rolling",
                                          "power_battle", "shooting_battle", "sync_battle", "battle_card", "quorlin_tray"};
    return c >= 0 && c < 10 ? names[c] : "unknown";
}
void no_mark(uint32_t) {}
bool not_drawn(uint32_t) { return false; }
int32_t no_slot(float, float, int32_t) { return -1; }
bool no_stick(uint32_t, uint32_t, float, float *, float *) { return false; }
bool not_gamepad(int32_t) { return false; }
void no_prompt_port(int32_t) {}
void no_duel_ports(int32_t, int32_t) {}
int32_t quit_hidden() { return 0; }
void no_quit_arm(bool) {}
#endif
#if !defined(GAME_HOOKS_HAVE_PAD)
uint32_t no_pad(uint32_t, uint32_t) { return 0x80121104u; }  // CELL_PAD_ERROR_NO_DEVICE
#endif

}  // namespace

GameHookOps game_hook_ops_defaults() {
    GameHookOps ops{};
    ops.flip_count = cellGcm_flip_request_count;
    ops.render_scale_percent = get_render_scale_percent;
    ops.movie_plane_active = movie_plane_active;
#if defined(GAME_HOOKS_HAVE_PAD)
    ops.pad_get_data = cellPadGetData;
#else
    ops.pad_get_data = no_pad;
#endif
#if defined(GAME_HOOKS_HAVE_INPUT)
    ops.prompts_follow_default = input_prompts_follow_default;
    ops.mouse_port = input_mouse_port;
    ops.mouse_port_active = input_mouse_port_active;
    ops.cursor_position = input_cursor_position;
    ops.pointer_active = input_pointer_active;
    ops.set_context = input_set_context;
    ops.get_context = input_get_context;
    ops.context_name = input_context_name;
    ops.mark_guest_pointer = input_mark_guest_pointer;
    ops.guest_pointer_drawn = input_guest_pointer_drawn;
    ops.select_slot_at = input_select_slot_at;
    ops.stick_vector = input_stick_vector;
    ops.port_is_gamepad = port_is_gamepad;
    ops.set_prompt_port = input_set_prompt_port;
    ops.set_duel_prompt_ports = input_set_duel_prompt_ports;
    ops.quit_dialog_state = input_quit_dialog_state;
    ops.quit_dialog_arm = input_quit_dialog_arm;
#else
    ops.prompts_follow_default = no_prompts;
    ops.mouse_port = no_mouse_port;
    ops.mouse_port_active = no_mouse_port_active;
    ops.cursor_position = no_cursor;
    ops.pointer_active = no_pointer;
    ops.set_context = no_context_store;
    ops.get_context = menu_context;
    ops.context_name = context_name;
    ops.mark_guest_pointer = no_mark;
    ops.guest_pointer_drawn = not_drawn;
    ops.select_slot_at = no_slot;
    ops.stick_vector = no_stick;
    ops.port_is_gamepad = not_gamepad;
    ops.set_prompt_port = no_prompt_port;
    ops.set_duel_prompt_ports = no_duel_ports;
    ops.quit_dialog_state = quit_hidden;
    ops.quit_dialog_arm = no_quit_arm;
#endif
    return ops;
}

GameHookOps game_hook_ops = game_hook_ops_defaults();
