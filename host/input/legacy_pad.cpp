// XInput's calls on the game-pad layer (see the header).
#include "host/input/legacy_pad.h"

#include "host/input/gamepad.h"
#include "platform/platform_thread.h"

#include <cmath>
#include <mutex>

namespace {

// Answers XInput-style state and vibration calls from SDL pads, behind one lock held in s_legacy.
// Both calls fail until a start has succeeded. Reading a state brings the devices up to date,
// finds the user's pad, renews a held vibration and then translates buttons, triggers and sticks.
// Setting a vibration sends it at once and records level and time; the renewal happens in the
// state call, so a held level depends on the caller continuing to poll.
constexpr uint64_t REFRESH_MS = 250;
// SDL ends any vibration after at most 0xFFFF ms; XInput's lasts until it is changed.
constexpr uint32_t RUMBLE_DURATION_MS = 0xFFFF;
// Leaves 65535 - 30000 = 35535 ms in which a late state call can still renew the vibration before
// SDL ends it.
constexpr uint64_t RUMBLE_RESEND_MS = 30000;
constexpr uint32_t USERS = 4;

struct UserRumble {
    uint32_t instance_id;
    uint16_t left;
    uint16_t right;
    uint64_t sent_ms;
};

struct LegacyState {
    std::mutex lock;
    bool running = false;
    GamepadSet set;
    uint64_t next_refresh_ms = 0;
    uint64_t last_update_ms = 0;
    // Indexed by user number, in step with set.pads.
    UserRumble rumble[USERS] = {};
};

LegacyState s_legacy;

uint64_t now_ms() {
    return platform_monotonic_ns() / 1000000u;
}

// Lock held: SDL's state brought up to date at most once per millisecond, the pad list every 250 ms.
void poll_devices(LegacyState &s, uint64_t now) {
    if (now >= s.next_refresh_ms) {
        gamepads_refresh(&s.set);
        s.next_refresh_ms = now + REFRESH_MS;
        // A refresh counts as this millisecond's update, so a second call with the same time
        // touches no device.
        s.last_update_ms = now;
    } else if (now != s.last_update_ms) {
        sdlpad_update();
        s.last_update_ms = now;
    }
}

// Lock held: the user's pad, with its vibration record reset when another pad took the place.
GamepadDevice *user_pad(LegacyState &s, uint32_t user) {
    if (user >= USERS || user >= s.set.pads.size()) return nullptr;
    GamepadDevice *pad = &s.set.pads[user];
    if (pad->handle == nullptr) return nullptr;
    UserRumble &r = s.rumble[user];
    // Without this reset a newly connected pad would inherit the old one's level at the next
    // renewal.
    if (r.instance_id != pad->instance_id) r = UserRumble{pad->instance_id, 0, 0, 0};
    return pad;
}

// Turns SDL's down-positive Y into up-positive; -(-32768) does not fit 16 bits and becomes 32767.
int16_t negate_saturating(int16_t v) {
    return v == INT16_MIN ? INT16_MAX : static_cast<int16_t>(-v);
}

// Scales 0..32767 to 0..255 with rounding: 16384 gives 127.504, so 128.
uint8_t trigger_byte(int16_t v) {
    if (v <= 0) return 0;
    return static_cast<uint8_t>(std::lround(static_cast<double>(v) * 255.0 / 32767.0));
}

bool face(const GamepadDevice *pad, int logical) {
    return sdlpad_button(pad->handle, pad->face_remap[logical]);
}

}  // namespace

bool legacy_pads_start(std::string *error) {
    LegacyState &s = s_legacy;
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.running) return true;
    if (!gamepads_init(&s.set, error)) return false;
    s.running = true;
    s.next_refresh_ms = now_ms() + REFRESH_MS;
    return true;
}

void legacy_pads_stop() {
    LegacyState &s = s_legacy;
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.running) return;
    gamepads_shutdown(&s.set, true);
    // Cleared so that a pad with the same instance id is not sent an old level after a restart.
    for (UserRumble &r : s.rumble) r = UserRumble{};
    s.running = false;
}

bool legacy_pads_running() {
    LegacyState &s = s_legacy;
    std::lock_guard<std::mutex> hold(s.lock);
    return s.running;
}

bool legacy_pad_get_state(uint32_t user, LegacyPadState *state) {
    LegacyState &s = s_legacy;
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.running || user >= USERS) return false;
    uint64_t now = now_ms();
    // Must come before user_pad: a refresh can change the pad list, and the pointer is into it.
    poll_devices(s, now);
    GamepadDevice *pad = user_pad(s, user);
    if (pad == nullptr) return false;
    UserRumble &r = s.rumble[user];
    if ((r.left != 0 || r.right != 0) && now - r.sent_ms >= RUMBLE_RESEND_MS) {
        sdlpad_rumble(pad->handle, r.left, r.right, RUMBLE_DURATION_MS);
        r.sent_ms = now;
    }
    SdlPad *h = pad->handle;
    uint16_t b = 0;
    // These buttons have fixed SDL indices; the four face buttons go through the pad's own remap.
    if (sdlpad_button(h, 11)) b |= XPAD_DPAD_UP;
    if (sdlpad_button(h, 12)) b |= XPAD_DPAD_DOWN;
    if (sdlpad_button(h, 13)) b |= XPAD_DPAD_LEFT;
    if (sdlpad_button(h, 14)) b |= XPAD_DPAD_RIGHT;
    if (sdlpad_button(h, 6)) b |= XPAD_START;
    if (sdlpad_button(h, 4)) b |= XPAD_BACK;
    if (sdlpad_button(h, 7)) b |= XPAD_LEFT_THUMB;
    if (sdlpad_button(h, 8)) b |= XPAD_RIGHT_THUMB;
    if (sdlpad_button(h, 9)) b |= XPAD_LEFT_SHOULDER;
    if (sdlpad_button(h, 10)) b |= XPAD_RIGHT_SHOULDER;
    if (face(pad, 0)) b |= XPAD_A;
    if (face(pad, 1)) b |= XPAD_B;
    if (face(pad, 2)) b |= XPAD_X;
    if (face(pad, 3)) b |= XPAD_Y;
    state->buttons = b;
    state->left_trigger = trigger_byte(sdlpad_axis(h, 4));
    state->right_trigger = trigger_byte(sdlpad_axis(h, 5));
    state->thumb_lx = sdlpad_axis(h, 0);
    state->thumb_ly = negate_saturating(sdlpad_axis(h, 1));
    state->thumb_rx = sdlpad_axis(h, 2);
    state->thumb_ry = negate_saturating(sdlpad_axis(h, 3));
    return true;
}

bool legacy_pad_set_state(uint32_t user, uint16_t left_motor, uint16_t right_motor) {
    LegacyState &s = s_legacy;
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.running) return false;
    // No poll here, so the pad list is the one left by start or the last state call.
    GamepadDevice *pad = user_pad(s, user);
    if (pad == nullptr) return false;
    UserRumble &r = s.rumble[user];
    uint64_t now = now_ms();
    if (left_motor == 0 && right_motor == 0) {
        sdlpad_rumble(pad->handle, 0, 0, 0);
    } else {
        sdlpad_rumble(pad->handle, left_motor, right_motor, RUMBLE_DURATION_MS);
    }
    r.left = left_motor;
    r.right = right_motor;
    r.sent_ms = now;
    return true;
}
