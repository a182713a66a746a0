// Mouse look and cursor tracking (see the header).
#include "host/input/mouse_look.h"

#include "settings/vk_keys.h"

#include <algorithm>
#include <cmath>

namespace {

// Turns cursor movement into two self-centring virtual sticks, held by the caller between ticks.
// Each tick takes its movement from a script, from the live cursor, or from nowhere when the
// window, cursor, picker or menu key rules it out; that last case only lets the sticks fall back
// and returns early. The movement then feeds the look stick, and the left-stick actions through
// the steer stick. Recentring is a handshake: a request sets warp_pending, and a changed move
// count in a later sample clears it.
constexpr int32_t EDGE_MARGIN = 95;

// Rejects zero, negative, NaN and infinite steps; a negative one would make the exponential decay
// grow instead.
bool good_tick(double dt) {
    return dt > 0.0 && std::isfinite(dt);
}

// Exponential decay alone only creeps towards zero, so a tiny remainder is cut to rest here.
float snap_small(float v) {
    return std::fabs(v) < 0.002f ? 0.0f : v;
}

// Idle fall-back with a time constant of 0.16 s: a 16 ms tick keeps exp(-0.1), about 90 percent,
// whatever the tick rate before it.
void decay(float *x, float *y, double dt) {
    float k = static_cast<float>(std::exp(-dt / 0.16));
    *x = snap_small(*x * k);
    *y = snap_small(*y * k);
}

float add_movement(float v, int32_t d, float g) {
    if (d == 0) return v;
    // Reversing pulls harder, so the stick crosses back quickly.
    bool against = (v > 0.0f && d < 0) || (v < 0.0f && d > 0);
    // With g = 0.008, v = 0.5 and d = -10 the step is -0.224, leaving 0.276; the plain gain would
    // leave 0.42.
    float gain = against ? 2.8f * g : g;
    return std::clamp(v + gain * static_cast<float>(d), -1.0f, 1.0f);
}

void integrate(float *x, float *y, int32_t dx, int32_t dy, float g, double dt) {
    if (!good_tick(dt)) return;
    bool moving = dx != 0 || dy != 0;
    // Movement slows the decay to 0.6 s, so a steady push builds up deflection instead of leaking
    // it away.
    float k = static_cast<float>(std::exp(-dt / (moving ? 0.6 : 0.16)));
    *x *= k;
    *y *= k;
    // Snapping is for idle ticks only: at the lowest gain a pixel adds 0.0008, below the 0.002
    // cut, so slow movement could never add up.
    if (!moving) {
        *x = snap_small(*x);
        *y = snap_small(*y);
        return;
    }
    *x = add_movement(*x, dx, g);
    *y = add_movement(*y, dy, g);
}

// Takes the larger value, so the mouse never weakens a deflection already in the action.
void raise(float *v, float to) {
    if (*v < to) *v = to;
}

}  // namespace

void mouse_look_tick(const MouseLookOps *ops, const WindowInputSample *w, float actions[PAD_ACTION_COUNT],
                     CursorTracker *tracker, MouseDeltaTracker *delta, MouseLookSticks *sticks, uint32_t buttons,
                     const int32_t *script_move, double dt, bool captured, bool shake_expected,
                     const PlayerSettings *settings, MouseLookResult *out) {
    bool rect_ok = w->window_id != 0 && w->client_width > 0 && w->client_height > 0;
    bool cursor_ok = w->cursor_known != 0;
    bool inside = rect_ok && cursor_ok && w->cursor_inside != 0;
    // Checked before the sources are told apart, so a move that lands during a script or a blocked
    // tick is still acknowledged.
    bool warp_applied = w->warps != tracker->warps_seen;
    if (warp_applied) {
        tracker->warps_seen = w->warps;
        tracker->warp_pending = 0;
    }
    int32_t dx = 0;
    int32_t dy = 0;
    out->inside = inside;

    if (script_move != nullptr) {
        dx = script_move[0];
        dy = script_move[1];
        // Window 0 never equals a usable window id, so the next live tick counts as fresh and
        // restarts the delta.
        tracker->window = 0;
        mouse_delta_reset(delta);
    } else if (!rect_ok || !cursor_ok || ops->picker_owns_input() || window_input_key(w, VKEY_MENU)) {
        tracker->window = 0;
        mouse_delta_reset(delta);
        input_pointer_publish(0.0f, 0.0f, false, true);
        if (good_tick(dt)) {
            decay(&sticks->look_x, &sticks->look_y, dt);
            decay(&sticks->steer_x, &sticks->steer_y, dt);
        }
        out->dx = 0;
        out->dy = 0;
        return;
    } else {
        bool fresh = tracker->window != w->window_id || tracker->borderless != w->borderless ||
                     tracker->rect_x != w->client_x || tracker->rect_y != w->client_y ||
                     tracker->rect_width != w->client_width || tracker->rect_height != w->client_height;
        if (fresh) {
            tracker->borderless = w->borderless;
            tracker->rect_x = w->client_x;
            tracker->rect_y = w->client_y;
            tracker->rect_width = w->client_width;
            tracker->rect_height = w->client_height;
        }
        int32_t gx = w->client_x + w->cursor_x;
        int32_t gy = w->client_y + w->cursor_y;
        int32_t cx = 0, cy = 0, cw = 0, ch = 0;
        if (ops->content_rect(&cx, &cy, &cw, &ch) != 0 && cw > 0 && ch > 0) {
            float px = 0.0f, py = 0.0f;
            bool mapped = false;
            input_map_cursor_to_canvas(gx, gy, cx, cy, cw, ch, &px, &py, &mapped);
            input_pointer_publish(px, py, mapped && inside, true);
        } else {
            input_pointer_publish(0.0f, 0.0f, false, true);
        }
        // Fed even while the cursor is outside, so the tracker keeps following it; that movement
        // is then dropped.
        mouse_delta_update(delta, gx, gy, fresh || warp_applied, &dx, &dy);
        tracker->window = w->window_id;
        if (!inside) dx = dy = 0;
        // One request at a time: no second one goes out until a sample shows the first applied.
        if (shake_expected && tracker->warp_pending == 0) {
            int32_t left = w->client_x;
            int32_t top = w->client_y;
            int32_t right = left + w->client_width;
            int32_t bottom = top + w->client_height;
            bool near_edge = !inside || gx - left < EDGE_MARGIN || right - gx < EDGE_MARGIN || gy - top < EDGE_MARGIN ||
                             bottom - gy < EDGE_MARGIN;
            if (near_edge) {
                int32_t mx = (left + right) / 2;
                int32_t my = (top + bottom) / 2;
                tracker->point_x = mx - left;
                tracker->point_y = my - top;
                tracker->warp_pending = 1;
                ops->request_warp(tracker->point_x, tracker->point_y);
            }
        }
    }
    out->dx = dx;
    out->dy = dy;

    // A setting of 0.01 or less counts as unset and becomes 0.5, which makes the look gain 0.008,
    // or 125 pixels to full deflection without decay.
    float s = settings->MouseSensitivity <= 0.01f ? 0.5f : settings->MouseSensitivity;
    bool steer = captured || ((buttons & 2) != 0 && settings->MouseLook != 0 && settings->PcControls == 0);
    if (steer) {
        integrate(&sticks->steer_x, &sticks->steer_y, dx, dy, 0.016f * std::clamp(2.2f * s, 0.05f, 2.0f), dt);
        raise(&actions[PAD_ACTION_LSTICK_LEFT], std::max(-sticks->steer_x, 0.0f));
        raise(&actions[PAD_ACTION_LSTICK_RIGHT], std::max(sticks->steer_x, 0.0f));
        raise(&actions[PAD_ACTION_LSTICK_UP], std::max(-sticks->steer_y, 0.0f));
        raise(&actions[PAD_ACTION_LSTICK_DOWN], std::max(sticks->steer_y, 0.0f));
    } else if (good_tick(dt)) {
        decay(&sticks->steer_x, &sticks->steer_y, dt);
    }
    integrate(&sticks->look_x, &sticks->look_y, dx, dy, 0.016f * std::clamp(s, 0.05f, 2.0f), dt);
}
