/*
 * Fills the hooks' service table with the real functions. The builder returns a fresh table by
 * value and the global starts as one, so a test that has replaced entries restores them by
 * assigning the builder's result again.
 */
#include "game/hook_ops.h"

#include "gpu/renderer/renderer_services.h"
#include "gpu/rsx/gcm_display.h"
#include "host/input/input.h"
#include "host/input/input_context.h"
#include "libs/cellPad/cell_pad.h"

namespace {

// The sign test comes before the cast, which would otherwise turn port -1 into 4294967295.
bool port_is_gamepad(int32_t port) { return port >= 0 && input_port_is_gamepad(static_cast<uint32_t>(port)) != 0; }

}  // namespace

GameHookOps game_hook_ops_defaults() {
    // Value initialisation makes a member that is added to the struct but not assigned below null
    // instead of indeterminate.
    GameHookOps ops{};
    ops.flip_count = cellGcm_flip_request_count;
    ops.render_scale_percent = get_render_scale_percent;
    ops.movie_plane_active = movie_plane_active;
    ops.pad_get_data = cellPadGetData;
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
    return ops;
}

GameHookOps game_hook_ops = game_hook_ops_defaults();
