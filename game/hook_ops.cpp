#include "game/hook_ops.h"

#include "gpu/renderer/renderer_services.h"
#include "libs/gcm/gcm_frame.h"

namespace {

// Until the input runtime answers these, the hooks see no keyboard-and-mouse port, no cursor and
// no pads: every pointer and prompt hook then only runs the game's function.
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
uint32_t no_pad(uint32_t, uint32_t) { return 0x80121104u; }  // CELL_PAD_ERROR_NO_DEVICE

}  // namespace

GameHookOps game_hook_ops_defaults() {
    GameHookOps ops{};
    ops.flip_count = cellGcm_flip_request_count;
    ops.render_scale_percent = get_render_scale_percent;
    ops.movie_plane_active = movie_plane_active;
    ops.pad_get_data = no_pad;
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
    return ops;
}

GameHookOps game_hook_ops = game_hook_ops_defaults();
