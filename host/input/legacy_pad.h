// The legacy pad path's view of game pads: the XInput state and vibration calls that cellPad makes
// when no input thread runs (and the save picker then), on the game-pad layer. The first four open
// pads are users 0 to 3; buttons in XInput's layout taken from SDL's positional layout, sticks with Y
// up positive, triggers as bytes. XInput vibration lasts until changed, SDL's for a limited time,
// so a level that is held is sent again before SDL's longest duration runs out.
//
// Threads: any thread; one lock serialises the calls (the layer owns its GamepadSet).
#pragma once

#include <cstdint>
#include <string>

// XInput's button bits.
constexpr uint16_t XPAD_DPAD_UP = 0x0001;
constexpr uint16_t XPAD_DPAD_DOWN = 0x0002;
constexpr uint16_t XPAD_DPAD_LEFT = 0x0004;
constexpr uint16_t XPAD_DPAD_RIGHT = 0x0008;
constexpr uint16_t XPAD_START = 0x0010;
constexpr uint16_t XPAD_BACK = 0x0020;
constexpr uint16_t XPAD_LEFT_THUMB = 0x0040;
constexpr uint16_t XPAD_RIGHT_THUMB = 0x0080;
constexpr uint16_t XPAD_LEFT_SHOULDER = 0x0100;
constexpr uint16_t XPAD_RIGHT_SHOULDER = 0x0200;
constexpr uint16_t XPAD_A = 0x1000;
constexpr uint16_t XPAD_B = 0x2000;
constexpr uint16_t XPAD_X = 0x4000;
constexpr uint16_t XPAD_Y = 0x8000;

// XINPUT_GAMEPAD.
struct LegacyPadState {
    uint16_t buttons;
    uint8_t left_trigger;
    uint8_t right_trigger;
    int16_t thumb_lx;
    int16_t thumb_ly;  // up positive
    int16_t thumb_rx;
    int16_t thumb_ry;
};

// Opens SDL's game-pad subsystem for the layer (once). False with SDL's error text.
bool legacy_pads_start(std::string *error);
// Stops vibration, closes the pads and releases the subsystem.
void legacy_pads_stop();
bool legacy_pads_running();
// XInputGetState: false (state untouched) when no pad is user `user` (0 to 3).
bool legacy_pad_get_state(uint32_t user, LegacyPadState *state);
// XInputSetState: the left (low-frequency) and right (high-frequency) motor; false when no pad is
// that user.
bool legacy_pad_set_state(uint32_t user, uint16_t left_motor, uint16_t right_motor);
