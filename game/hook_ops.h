// The services the game's hooks use from other subsystems, behind one table: the frame clock of
// the GPU front end, two renderer queries, the input runtime's pointer, context and prompt
// services, and the plain cellPadGetData. It starts out filled with the real functions; tests fill
// it with their own.
//
// Threads: read by hooks on any guest thread; changed only while no hook runs (start-up, tests).
#pragma once

#include <cstdint>

struct GameHookOps {
    uint32_t (*flip_count)();
    uint32_t (*render_scale_percent)();
    int (*movie_plane_active)();
    uint32_t (*pad_get_data)(uint32_t port, uint32_t data);

    void (*prompts_follow_default)();
    int32_t (*mouse_port)();
    bool (*mouse_port_active)();
    bool (*cursor_position)(float *x, float *y);
    bool (*pointer_active)();
    void (*set_context)(int32_t context, uint32_t flip);
    int32_t (*get_context)(uint32_t flip, int32_t max_age);
    const char *(*context_name)(int32_t context);
    void (*mark_guest_pointer)(uint32_t flip);
    bool (*guest_pointer_drawn)(uint32_t flip);
    int32_t (*select_slot_at)(float x, float y, int32_t count);
    bool (*stick_vector)(uint32_t sx, uint32_t sy, float deadzone, float *vx, float *vy);
    bool (*port_is_gamepad)(int32_t port);
    void (*set_prompt_port)(int32_t port);
    void (*set_duel_prompt_ports)(int32_t left, int32_t right);
    int32_t (*quit_dialog_state)();
    void (*quit_dialog_arm)(bool waiting);
};

extern GameHookOps game_hook_ops;
// The real functions.
GameHookOps game_hook_ops_defaults();
