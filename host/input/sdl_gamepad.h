// The game-pad calls of SDL3, on SDL2's game-controller API: one function per call the pad layer
// makes, with SDL3's numbering of pad types, buttons, axes and sensors, so the layer above reads as
// the SDL3 code it was designed against.
//
// What differs from SDL3 and how it is bridged:
// - pads are listed by instance id but SDL2 opens them by device index: sdlpad_open finds the index;
//   SDL2 counts instances from 0, SDL3 from 1, and the layer above takes 0 for "no pad", so the ids
//   here are SDL2's plus one;
// - SDL2's type numbers are translated to SDL3's; SDL2 has no GameCube type, so the one GameCube-
//   style pad whose faces need remapping (0x20D6:0xA711) reports it by its USB ids;
// - face buttons are positional (SDL_GAMECONTROLLER_USE_BUTTON_LABELS=0), as SDL3's always are;
// - SDL3's buttons 21 to 25 (extra misc buttons) do not exist in SDL2 and read released;
// - SDL2 exposes sensors only for drivers that report them (and none for virtual pads); tests give
//   a pad sensors through the fake source below.
//
// Threads: every call on one thread at a time (the runner's input thread, or the launcher's window
// thread). The fake sensor table may be written from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct _SDL_GameController;
using SdlPad = _SDL_GameController;

// SDL3's game-pad types.
enum SdlPadType : int32_t {
    SDLPAD_TYPE_UNKNOWN = 0,
    SDLPAD_TYPE_STANDARD = 1,
    SDLPAD_TYPE_XBOX360 = 2,
    SDLPAD_TYPE_XBOXONE = 3,
    SDLPAD_TYPE_PS3 = 4,
    SDLPAD_TYPE_PS4 = 5,
    SDLPAD_TYPE_PS5 = 6,
    SDLPAD_TYPE_SWITCH_PRO = 7,
    SDLPAD_TYPE_JOYCON_LEFT = 8,
    SDLPAD_TYPE_JOYCON_RIGHT = 9,
    SDLPAD_TYPE_JOYCON_PAIR = 10,
    SDLPAD_TYPE_GAMECUBE = 11,
};

// SDL's sensor types (the same numbers in both versions).
constexpr int SDLPAD_SENSOR_ACCEL = 1;
constexpr int SDLPAD_SENSOR_GYRO = 2;

// SDL's button and axis counts in SDL3's numbering (buttons 0 to 25, axes 0 to 5).
constexpr int SDLPAD_BUTTON_COUNT = 26;
constexpr int SDLPAD_AXIS_COUNT = 6;

// Face-source answers of sdlpad_face_source besides a joystick button number.
constexpr int32_t SDLPAD_SOURCE_NONE = -1;
constexpr int32_t SDLPAD_SOURCE_NOT_BUTTON = -2;

// SDL_Init of the game-pad subsystem with the hints the pad layer sets (plus those that keep SDL2
// from touching pads outside our calls: no automatic joystick or sensor updates in the event pump).
// False with SDL's error text.
bool sdlpad_init(std::string *error);
void sdlpad_quit();
// SDL_SetGamepadEventsEnabled: with false SDL queues no pad events at all.
void sdlpad_set_events_enabled(bool enabled);
// SDL_UpdateGamepads.
void sdlpad_update();
// SDL_GetGamepads: the instance ids of the connected game pads in SDL's order.
std::vector<uint32_t> sdlpad_list();
// SDL_OpenGamepad; null when the id names no pad or the open fails.
SdlPad *sdlpad_open(uint32_t instance_id);
void sdlpad_close(SdlPad *pad);
bool sdlpad_connected(SdlPad *pad);
uint32_t sdlpad_instance_id(SdlPad *pad);
// Null when SDL has no name.
const char *sdlpad_name(SdlPad *pad);
// SDL_GetJoystickName(SDL_GetGamepadJoystick(pad)); null when none.
const char *sdlpad_joystick_name(SdlPad *pad);
uint16_t sdlpad_vendor(SdlPad *pad);
uint16_t sdlpad_product(SdlPad *pad);
// Null when the pad has none (usual on Linux).
const char *sdlpad_serial(SdlPad *pad);
// SDL_GetGamepadGUIDForID formatted by SDL_GUIDToString; empty for an unknown id.
std::string sdlpad_guid_text(uint32_t instance_id);
// SDL_GetGamepadType and SDL_GetRealGamepadType in SDL3's numbering (SDL2 has one type).
int32_t sdlpad_type(SdlPad *pad);
int32_t sdlpad_real_type(SdlPad *pad);
// SDL_GetGamepadStringForType; null for unknown.
const char *sdlpad_type_string(int32_t type);
// The joystick button behind face button 0 to 3 (SDL_GetGamepadBindings for that output): a
// button number, SDLPAD_SOURCE_NOT_BUTTON when an axis or hat drives it, SDLPAD_SOURCE_NONE when
// nothing does.
int32_t sdlpad_face_source(SdlPad *pad, int button);
// SDL_GetGamepadButton / SDL_GetGamepadAxis in SDL3's numbering.
bool sdlpad_button(SdlPad *pad, int button);
int16_t sdlpad_axis(SdlPad *pad, int axis);
// SDL_GamepadHasSensor, SDL_GamepadSensorEnabled, SDL_SetGamepadSensorEnabled,
// SDL_GetGamepadSensorData (three floats).
bool sdlpad_has_sensor(SdlPad *pad, int type);
bool sdlpad_sensor_enabled(SdlPad *pad, int type);
bool sdlpad_set_sensor_enabled(SdlPad *pad, int type, bool enabled);
bool sdlpad_sensor_data(SdlPad *pad, int type, float out[3]);
// The "SDL.joystick.cap.rumble" property.
bool sdlpad_can_rumble(SdlPad *pad);
// SDL_RumbleGamepad, SDL_RumbleGamepadTriggers, SDL_SetGamepadLED: true when SDL accepted it.
bool sdlpad_rumble(SdlPad *pad, uint16_t low, uint16_t high, uint32_t duration_ms);
bool sdlpad_rumble_triggers(SdlPad *pad, uint16_t left, uint16_t right, uint32_t duration_ms);
bool sdlpad_set_led(SdlPad *pad, uint8_t red, uint8_t green, uint8_t blue);
const char *sdlpad_error();
// A thread SDL did not start that used these calls releases SDL's per-thread state before it ends.
void sdlpad_thread_end();

// Our own type names for log lines ("xbox360", "ps5", ...); "unknown" for 0 and unknown values.
const char *sdlpad_type_name(int32_t type);

// ---- Fake sensors (tests) ----------------------------------------------------------------------
// A pad whose instance id has an entry reports these sensors instead of SDL's: present flags, the
// values a read returns, and failures to inject. Readings are metres per second squared and radians
// per second in SDL's axes.
struct SdlPadFakeSensors {
    uint8_t has_accel;
    uint8_t has_gyro;
    uint8_t fail_enable;  // switching a sensor on fails
    uint8_t fail_read;    // reading fails
    float accel[3];
    float gyro[3];
};
// Installs, replaces (values included) or (null) removes the entry of one instance id.
void sdlpad_fake_sensors_set(uint32_t instance_id, const SdlPadFakeSensors *sensors);
