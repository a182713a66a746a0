// Input contexts, the pointer store and the small trackers of the keyboard-and-mouse port.
#include "host/input/input_context.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Holds the words that game hooks and the input thread exchange, and the calculations that turn
// raw mouse, wheel and stick input into game actions. The context, pointer and mark functions
// share one static store of relaxed atomics, so each word is whole but two words read together may
// come from different updates. The delta, activity, wheel and flick functions keep their memory in
// records the caller owns and passes back on each call, with the time handed in.
// input_pc_controls_actions combines the results into the action record.
struct ContextStore {
    std::atomic<int32_t> context{0};
    std::atomic<uint32_t> flip{0};
    std::atomic<int32_t> pointer_x{0};
    std::atomic<int32_t> pointer_y{0};
    std::atomic<uint32_t> pointer_inside{0};
    std::atomic<uint32_t> mouse_present{1};
    std::atomic<uint8_t> pointer_active{1};
    // Two slots chosen by the flip's lowest bit, so marking the current flip leaves the previous
    // flip's mark readable. The stored value is flip + 1, which leaves 0 to mean not marked.
    std::atomic<uint64_t> guest_marks[2] = {0, 0};
};

ContextStore s_ctx;

constexpr const char *CONTEXT_NAMES[] = {"menu",          "arena_card",      "aiming",      "power_throw",
                                         "rolling",       "power_battle",    "shooting_battle",
                                         "sync_battle",   "battle_card",     "quorlin_tray"};
// Indexed by context in the same order as CONTEXT_NAMES: contexts 0, 1, 6, 8 and 9 leave the
// pointer free, the others capture it. A new context needs an entry in both tables and in both
// range checks.
constexpr uint8_t FREE_POINTER[] = {1, 1, 0, 0, 0, 0, 1, 0, 1, 1};

constexpr uint64_t FLICK_IDLE_MS = 141;
constexpr uint64_t FLICK_REVERSAL_MS = 180;
constexpr uint64_t FLICK_COOLDOWN_MS = 220;
// A run must exceed this many mouse counts, so 17 is still too short and 18 is enough.
constexpr int32_t FLICK_RUN = 17;
constexpr float FLICK_STROKE = 85.0f;

int32_t sign_of(int32_t v) {
    return v > 0 ? 1 : v < 0 ? -1 : 0;
}

// The deadlines may stay as they are, because flick_axis reads one only while its pending
// direction is nonzero.
void flick_clear_runs(FlickDetector *d) {
    d->run_x = d->run_y = 0;
    d->pending_x = d->pending_y = 0;
}

// One axis of a movement; true when it fired.
bool flick_axis(int32_t *run, int32_t *pending, uint64_t *deadline, int32_t d, uint64_t now) {
    // An axis that did not move keeps its run and pending direction, so a purely horizontal step
    // does not break a vertical stroke.
    if (d == 0) return false;
    if (*pending != 0 && now > *deadline) *pending = 0;
    // Same direction, or a first step: the run grows. Pending is -1 or +1, so -pending * run is
    // the distance travelled against the earlier stroke; pending +1 with run -18 gives 18 and
    // fires.
    if (*run == 0 || sign_of(d) == sign_of(*run)) {
        *run += d;
        return *pending != 0 && -*pending * *run > FLICK_RUN;
    }
    // A reversal after a long enough run arms the axis. With run 20 and d -5, pending becomes +1
    // and run -5; a further -13 within 180 ms makes the run -18 and fires. A single large opposite
    // step can fire at once.
    if (std::abs(*run) > FLICK_RUN) {
        *pending = sign_of(*run);
        *deadline = now + FLICK_REVERSAL_MS;
        *run = d;
        return -*pending * d > FLICK_RUN;
    }
    *run = d;
    // A short run that reverses is replaced without touching pending, so a small wobble does not
    // cancel a reversal already armed.
    return *pending != 0 && -*pending * *run > FLICK_RUN;
}

// Lifts a value to full and never lowers one, so several sources can drive the same action in any
// order.
void raise(float *v, bool on) {
    if (on && *v < 1.0f) *v = 1.0f;
}

}  // namespace

const char *input_context_name(int32_t context) {
    return context >= 0 && context <= 9 ? CONTEXT_NAMES[context] : "unknown";
}

void input_set_context(int32_t context, uint32_t flip) {
    s_ctx.context.store(context, std::memory_order_relaxed);
    s_ctx.flip.store(flip, std::memory_order_relaxed);
}

int32_t input_get_context(uint32_t flip, int32_t max_age) {
    // The unsigned subtraction survives a wrap of the flip counter. The signed result is negative
    // when the context was stamped ahead of the reader's flip, and that counts as fresh. Stamped
    // at 100 and read at 103 with max_age 2, the age is 3 and the menu is returned.
    int32_t age = static_cast<int32_t>(flip - s_ctx.flip.load(std::memory_order_relaxed));
    return age <= max_age ? s_ctx.context.load(std::memory_order_relaxed) : INPUT_CONTEXT_MENU;
}

bool input_pointer_active() {
    return s_ctx.pointer_active.load(std::memory_order_relaxed) != 0;
}

void input_mark_guest_pointer(uint32_t flip) {
    // Widened before adding 1, so the highest flip number does not wrap to the unmarked value 0.
    s_ctx.guest_marks[flip & 1].store(static_cast<uint64_t>(flip) + 1, std::memory_order_relaxed);
}

bool input_guest_pointer_drawn(uint32_t flip) {
    return s_ctx.guest_marks[flip & 1].load(std::memory_order_relaxed) == static_cast<uint64_t>(flip) + 1;
}

bool input_stick_vector(uint32_t a, uint32_t b, float deadzone, float *x, float *y) {
    if (a > 255 || b > 255 || !std::isfinite(deadzone) || deadzone < 0.0f || deadzone >= 1.0f) return false;
    // Low bytes are positive and high bytes negative: 0 gives 1, 255 gives about -1.008. Both 127
    // and 128 give exactly 0.
    auto axis = [](uint32_t v) { return v == 128 ? 0.0f : (127.0f - static_cast<float>(v)) / 127.0f; };
    float vx = axis(a);
    float vy = axis(b);
    float m = std::hypot(vx, vy);
    if (m <= deadzone) {
        vx = vy = 0.0f;
    } else {
        // Rescales the length so that it starts from 0 at the dead zone's edge instead of jumping.
        // With dead zone 0.25 and length 0.625 the scale is 0.8 and the new length 0.5. Diagonals
        // longer than 1 come out at length 1. A zero length took the branch above, so m is not 0
        // here.
        float scale = (std::min(m, 1.0f) - deadzone) / ((1.0f - deadzone) * m);
        vx *= scale;
        vy *= scale;
    }
    *x = vx;
    *y = vy;
    return true;
}

int32_t input_select_slot_at(float x, float y, int32_t n) {
    if (n < 1 || y < 130.0f || y > 600.0f) return -1;
    // One or two slots have fixed widths, and from three on they share 1000 units. Two slots span
    // x 220 to 1060.
    float w = n == 1 ? 520.0f : n == 2 ? 420.0f : std::min(1000.0f / static_cast<float>(n), 334.0f);
    float left = 640.0f - static_cast<float>(n) * w / 2.0f;
    float right = 640.0f + static_cast<float>(n) * w / 2.0f;
    if (x < left || x > right) return -1;
    int32_t index = static_cast<int32_t>((x - left) / w);
    // The right edge itself belongs to the row but divides to n, so the clamp puts it in the last
    // slot.
    return std::clamp(index, 0, n - 1);
}

int32_t input_context_free_pointer(int32_t context) {
    return context >= 0 && context <= 9 ? FREE_POINTER[context] : 0;
}

void input_pointer_publish(float x, float y, bool inside, bool mouse_present) {
    // Fixed point lets a coordinate travel in an integer word: 640.5 is stored as 640500, and
    // input_pointer_read divides it back.
    s_ctx.pointer_x.store(static_cast<int32_t>(std::trunc(1000.0f * x)), std::memory_order_relaxed);
    s_ctx.pointer_y.store(static_cast<int32_t>(std::trunc(1000.0f * y)), std::memory_order_relaxed);
    s_ctx.pointer_inside.store(inside ? 1 : 0, std::memory_order_relaxed);
    s_ctx.mouse_present.store(mouse_present ? 1 : 0, std::memory_order_relaxed);
}

bool input_pointer_read(float *x, float *y, bool *mouse_present) {
    if (x != nullptr) *x = static_cast<float>(s_ctx.pointer_x.load(std::memory_order_relaxed)) / 1000.0f;
    if (y != nullptr) *y = static_cast<float>(s_ctx.pointer_y.load(std::memory_order_relaxed)) / 1000.0f;
    if (mouse_present != nullptr) *mouse_present = s_ctx.mouse_present.load(std::memory_order_relaxed) != 0;
    return s_ctx.pointer_inside.load(std::memory_order_relaxed) != 0;
}

void input_set_pointer_active(bool active) {
    s_ctx.pointer_active.store(active ? 1 : 0, std::memory_order_relaxed);
}

bool input_os_cursor_visible(bool valid, bool guest_drawn, bool movie_playing, const char *override_text) {
    // Without valid input the cursor is shown, whatever the override says.
    if (!valid) return true;
    bool show = !(guest_drawn || movie_playing);
    // Only the exact texts 1 and 0 override the decision; other text leaves it as computed.
    if (override_text != nullptr && std::strcmp(override_text, "1") == 0) show = true;
    if (override_text != nullptr && std::strcmp(override_text, "0") == 0) show = false;
    return show;
}

void input_map_cursor_to_canvas(double cursor_x, double cursor_y, double rect_x, double rect_y, double rect_width,
                                double rect_height, float *x, float *y, bool *inside) {
    // A rectangle under one unit in either direction has no usable scale, and zero would divide by
    // zero.
    if (rect_width < 1.0 || rect_height < 1.0) {
        *x = 0.0f;
        *y = 0.0f;
        *inside = false;
        return;
    }
    // In a 1920 wide rectangle at 0, cursor 960 maps to 640. The inside test uses the unclamped
    // result, while the outputs are clamped to the canvas, so they stay usable when the cursor is
    // outside.
    double cx = (cursor_x - rect_x) * 1280.0 / rect_width;
    double cy = (cursor_y - rect_y) * 720.0 / rect_height;
    *inside = cx >= 0.0 && cx <= 1280.0 && cy >= 0.0 && cy <= 720.0;
    *x = static_cast<float>(std::clamp(cx, 0.0, 1279.0));
    *y = static_cast<float>(std::clamp(cy, 0.0, 719.0));
}

void mouse_delta_reset(MouseDeltaTracker *tracker) {
    tracker->valid = 0;
}

void mouse_delta_update(MouseDeltaTracker *tracker, int32_t x, int32_t y, bool restart, int32_t *dx, int32_t *dy) {
    *dx = 0;
    *dy = 0;
    // A restart or a first sample reports no movement but still records the position below, so a
    // jump of the cursor does not appear as a delta.
    if (!restart && tracker->valid != 0) {
        *dx = x - tracker->last_x;
        *dy = y - tracker->last_y;
    }
    tracker->last_x = x;
    tracker->last_y = y;
    tracker->valid = 1;
}

bool pointer_activity_update(PointerActivity *activity, bool reset, int32_t dx, int32_t dy) {
    if (reset) {
        activity->moved = 0;
        activity->sum = 0;
        return false;
    }
    // Once set, moved stays set until a reset, and no more distance is summed.
    if (activity->moved != 0 || (dx == 0 && dy == 0)) return activity->moved != 0;
    activity->sum += std::abs(dx) + std::abs(dy);
    // Ignores jitter of up to 3 counts in total since the reset: two steps of (1, 1) sum to 4 and
    // count as movement.
    if (activity->sum <= 3) return false;
    activity->moved = 1;
    activity->sum = 0;
    return true;
}

int32_t wheel_pulse_update(WheelPulse *pulse, int32_t wheel, uint64_t now) {
    // A step at 1000 ms gives its direction until 1080, then 0, and the next step is accepted from
    // 1130. The gap lets the output drop between pulses; steps arriving earlier are dropped, not
    // queued.
    if (wheel != 0 && now >= pulse->next_allowed) {
        pulse->output = wheel > 0 ? 1 : -1;
        pulse->hold_until = now + 80;
        pulse->next_allowed = now + 130;
        return pulse->output;
    }
    if (now < pulse->hold_until) return pulse->output;
    pulse->output = 0;
    return 0;
}

void flick_detector_reset(FlickDetector *detector) {
    *detector = FlickDetector{};
}

bool flick_detector_update(FlickDetector *d, int32_t dx, int32_t dy, double dt, uint64_t now) {
    // Movement during the cooldown is discarded, so the tail of one flick cannot build up the
    // next.
    if (now < d->cooldown_until) {
        d->vec_x = d->vec_y = 0.0f;
        flick_clear_runs(d);
        return false;
    }
    if (dt > 0.0 && std::isfinite(dt)) {
        // Decay by elapsed time rather than by tick: after 40 ms about 37 percent of the vector is
        // left, so slow movement does not add up to a stroke.
        float decay = static_cast<float>(std::exp(-dt / 0.04));
        d->vec_x *= decay;
        d->vec_y *= decay;
    }
    if (dx == 0 && dy == 0) {
        // last_move is 0 until the first movement, so there is no idle time to measure before it.
        if (d->last_move != 0 && now - d->last_move >= FLICK_IDLE_MS) flick_clear_runs(d);
        return false;
    }
    d->last_move = now;
    d->vec_x += static_cast<float>(dx);
    d->vec_y += static_cast<float>(dy);
    // Both axes are updated before the test below; calling them inside the || would skip the
    // second axis when the first fired.
    bool fired_x = flick_axis(&d->run_x, &d->pending_x, &d->deadline_x, dx, now);
    bool fired_y = flick_axis(&d->run_y, &d->pending_y, &d->deadline_y, dy, now);
    // Either a reversal on one axis or a single fast stroke of length 85 or more fires.
    if (fired_x || fired_y || std::hypot(d->vec_x, d->vec_y) >= FLICK_STROKE) {
        d->vec_x = d->vec_y = 0.0f;
        flick_clear_runs(d);
        d->cooldown_until = now + FLICK_COOLDOWN_MS;
        return true;
    }
    return false;
}

void input_pc_controls_actions(int32_t context, const PcControlsKeys *keys, PcActions *actions) {
    float *v = actions->values;
    raise(&v[PAD_ACTION_CROSS], keys->mouse_left != 0);
    raise(&v[PAD_ACTION_CIRCLE], keys->mouse_right != 0 || keys->escape != 0);
    raise(&v[PAD_ACTION_L3], keys->wheel != 0.0f);
    raise(&v[PAD_ACTION_R2], keys->space != 0);
    raise(&v[PAD_ACTION_UP], keys->up != 0);
    raise(&v[PAD_ACTION_DOWN], keys->down != 0);
    raise(&v[PAD_ACTION_LEFT], keys->left != 0);
    raise(&v[PAD_ACTION_RIGHT], keys->right != 0);
    raise(&v[PAD_ACTION_START], keys->enter != 0);
    raise(&v[PAD_ACTION_SELECT], keys->backspace != 0);
    raise(&v[PAD_ACTION_SQUARE], keys->q != 0);
    raise(&v[PAD_ACTION_TRIANGLE], keys->e != 0);
    raise(&v[PAD_ACTION_L1], keys->key1 != 0);
    raise(&v[PAD_ACTION_R1], keys->key2 != 0);
    raise(&v[PAD_ACTION_L2], keys->key3 != 0);
    // Must follow the R2 line above, because holding space is what lifts R2 over 0.25. The power
    // throw context needs no R2, and the power battle context refuses the throw even with it.
    bool throw_ok = keys->flick != 0 && context != INPUT_CONTEXT_POWER_BATTLE &&
                    (context == INPUT_CONTEXT_POWER_THROW || v[PAD_ACTION_R2] > 0.25f);
    raise(&v[PAD_ACTION_SIXAXIS_THROW], throw_ok);
    int32_t free_pointer = input_context_free_pointer(context);
    // Captured is the exact opposite of free, so an unknown context captures the pointer.
    actions->pointer_captured = free_pointer == 0 ? 1 : 0;
    actions->pc_layout = 1;
    actions->free_pointer = static_cast<uint8_t>(free_pointer);
}
