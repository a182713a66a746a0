// Input contexts and the host pointer: which situation the game shows (set by the game patches, read
// back with an age limit so a context nobody refreshes falls back to the menu), the pointer store
// (the cursor in the game's 1280 x 720 canvas, in thousandths), the small trackers of mouse movement,
// wheel and flicks, and the fixed keyboard-and-mouse layout of PC controls.
//
// Threads: the stores are single words written by one thread (a guest thread in a game hook, or the
// input thread) and read by others, one update old at worst. The trackers and the key record belong
// to the input thread alone.
#pragma once

#include "settings/settings.h"

#include <cstdint>

enum InputContext : int32_t {
    INPUT_CONTEXT_MENU = 0,
    INPUT_CONTEXT_ARENA_CARD = 1,
    INPUT_CONTEXT_AIMING = 2,
    INPUT_CONTEXT_POWER_THROW = 3,
    INPUT_CONTEXT_ROLLING = 4,
    INPUT_CONTEXT_POWER_BATTLE = 5,
    INPUT_CONTEXT_SHOOTING_BATTLE = 6,
    INPUT_CONTEXT_SYNC_BATTLE = 7,
    INPUT_CONTEXT_BATTLE_CARD = 8,
    INPUT_CONTEXT_QUORLIN_TRAY = 9,
};

// ---- For the game patches ----------------------------------------------------------------------
const char *input_context_name(int32_t context);
void input_set_context(int32_t context, uint32_t flip);
// The stored context while flip - its flip <= max_age (signed), else the menu.
int32_t input_get_context(uint32_t flip, int32_t max_age);
bool input_pointer_active();
void input_mark_guest_pointer(uint32_t flip);
bool input_guest_pointer_drawn(uint32_t flip);
// Stick bytes a and b as a vector with a radial dead zone; false for bytes above 255 or a dead zone
// outside [0, 1).
bool input_stick_vector(uint32_t a, uint32_t b, float deadzone, float *x, float *y);
// The slot under (x, y) in a centred row of n slots of the 1280 x 720 canvas, or -1.
int32_t input_select_slot_at(float x, float y, int32_t n);

// ---- Inside the input subsystem ----------------------------------------------------------------
int32_t input_context_free_pointer(int32_t context);
void input_pointer_publish(float x, float y, bool inside, bool mouse_present);
// Any out may be null; returns inside.
bool input_pointer_read(float *x, float *y, bool *mouse_present);
void input_set_pointer_active(bool active);
bool input_os_cursor_visible(bool valid, bool guest_drawn, bool movie_playing, const char *override_text);
void input_map_cursor_to_canvas(double cursor_x, double cursor_y, double rect_x, double rect_y, double rect_width,
                                double rect_height, float *x, float *y, bool *inside);

struct MouseDeltaTracker {
    uint32_t valid;
    int32_t last_x;
    int32_t last_y;
};
void mouse_delta_reset(MouseDeltaTracker *tracker);
void mouse_delta_update(MouseDeltaTracker *tracker, int32_t x, int32_t y, bool restart, int32_t *dx, int32_t *dy);

struct PointerActivity {
    uint8_t moved = 1;
    int32_t sum = 0;
};
bool pointer_activity_update(PointerActivity *activity, bool reset, int32_t dx, int32_t dy);

struct WheelPulse {
    int32_t output;
    uint64_t hold_until;
    uint64_t next_allowed;
};
int32_t wheel_pulse_update(WheelPulse *pulse, int32_t wheel, uint64_t now);

struct FlickDetector {
    float vec_x;
    float vec_y;
    int32_t run_x;
    int32_t run_y;
    int32_t pending_x;  // -1, 0, +1: the direction of the run before a reversal
    int32_t pending_y;
    uint64_t last_move;
    uint64_t deadline_x;
    uint64_t deadline_y;
    uint64_t cooldown_until;
};
void flick_detector_reset(FlickDetector *detector);
bool flick_detector_update(FlickDetector *detector, int32_t dx, int32_t dy, double dt, uint64_t now);

// What the input thread reads of keyboard and mouse for PC controls, one byte each (1 = held).
struct PcControlsKeys {
    uint8_t mouse_left;
    uint8_t mouse_right;
    uint8_t space;
    uint8_t enter;
    uint8_t escape;
    uint8_t backspace;
    uint8_t tab;
    uint8_t left_shift;
    uint8_t q;
    uint8_t e;
    uint8_t key1;
    uint8_t key2;
    uint8_t key3;
    uint8_t up;     // Up or W
    uint8_t down;   // Down or S
    uint8_t left;   // Left or A
    uint8_t right;  // Right or D
    uint8_t spare[3];
    float wheel;    // nonzero when the wheel stepped
    uint8_t flick;  // the flick detector fired
};

// The keyboard-and-mouse port's action record: the 25 action values and three flags.
struct PcActions {
    float values[PAD_ACTION_COUNT];
    uint8_t pointer_captured;
    uint8_t pc_layout;
    uint8_t free_pointer;
};
// The fixed layout: every action it drives raised to 1 (values start at 0).
void input_pc_controls_actions(int32_t context, const PcControlsKeys *keys, PcActions *actions);
