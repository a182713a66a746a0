// Mouse look on the keyboard-and-mouse port: the cursor as the game's pointer (published to the
// pointer store), as a look stick the motion synthesis adds to the right stick, and as a steer stick
// driving the left stick while the situation captures the mouse; while a shake is expected the
// cursor is pulled back to the window's centre before it reaches an edge.
//
// The window is read through the window-input sample; moving the cursor is a request the window's
// pump applies later, so the delta tracker restarts on the first sample that shows the move applied
// and the jump never counts as movement.
//
// Threads: the input thread only.
#pragma once

#include "gpu/window_input.h"
#include "host/input/input_context.h"
#include "settings/settings.h"

#include <cstdint>

struct CursorTracker {
    uint32_t window;  // the window id the tracking was set up for; 0: none
    int32_t point_x;  // the last point the cursor was moved to (client coordinates)
    int32_t point_y;
    int32_t rect_x;   // the client rectangle on the desktop when it was taken
    int32_t rect_y;
    int32_t rect_width;
    int32_t rect_height;
    uint8_t borderless;
    uint8_t warp_pending;  // a move was requested and no sample has shown it yet
    uint32_t warps_seen;   // the sample's move count when last looked at
};

struct MouseLookSticks {
    float look_x, look_y;
    float steer_x, steer_y;
};

// What the tick needs of the renderer and the save picker.
struct MouseLookOps {
    int (*content_rect)(int32_t *x, int32_t *y, int32_t *width, int32_t *height);
    void (*request_warp)(int32_t client_x, int32_t client_y);
    bool (*picker_owns_input)();
};

struct MouseLookResult {
    bool inside;  // the cursor is over the client area
    int32_t dx;   // this tick's movement in pixels
    int32_t dy;
};

// buttons: bit 0 left, bit 1 right. script_move: the current mouse-script segment's movement, null
// when no script plays. actions 17 to 20 may be raised.
void mouse_look_tick(const MouseLookOps *ops, const WindowInputSample *window, float actions[PAD_ACTION_COUNT],
                     CursorTracker *tracker, MouseDeltaTracker *delta, MouseLookSticks *sticks, uint32_t buttons,
                     const int32_t *script_move, double dt, bool captured, bool shake_expected,
                     const PlayerSettings *settings, MouseLookResult *out);
