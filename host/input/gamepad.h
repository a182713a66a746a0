// The game-pad layer shared by the runner and QuorlinLauncher: every connected pad opened and
// described (name, USB ids, GUID, serial, type, sensors, rumble), sorted into a binding family, its
// bindings evaluated into the 25 action values, its motion sensors read and its rumble stopped.
//
// Threads: a GamepadSet has no lock; one thread owns it (the runner's input thread, the launcher's
// window thread, or the legacy-pad layer under its own lock).
#pragma once

#include "host/input/sdl_gamepad.h"
#include "settings/settings.h"

#include <cstdint>
#include <string>
#include <vector>

struct GamepadDevice {
    uint32_t instance_id;  // never 0 for an open pad
    SdlPad *handle;        // owned; closed when the record is dropped
    int32_t type;          // SdlPadType, settled by gamepad_identify
    uint16_t vendor_id;
    uint16_t product_id;
    std::string name;      // "Mando" when SDL has none
    std::string guid;
    std::string serial;    // empty when SDL has none
    uint8_t gamecube_name;
    uint8_t has_gyro;
    uint8_t has_accel;
    uint8_t sensors_enabled;
    uint8_t can_rumble;
    int32_t face_remap[4];  // the SDL button read for logical south, east, west, north
};

struct GamepadSet {
    uint8_t initialised = 0;
    std::vector<GamepadDevice> pads;  // in the order they were opened
};

// SDL's game-pad subsystem up and the first refresh done; false with SDL's error text.
bool gamepads_init(GamepadSet *set, std::string *error);
// Drops pads SDL no longer reports connected, identifies the others again, opens new ones.
void gamepads_refresh(GamepadSet *set);
// Stops rumble on and closes every pad; with quit (and an initialised set) quits the subsystem.
void gamepads_shutdown(GamepadSet *set, bool quit);
// The player's pad (GUID, and Serial when one is saved); the first pad when no GUID is saved;
// null when none matches.
GamepadDevice *gamepads_find_configured(GamepadSet *set, const PlayerSettings *settings);
// Null for id 0 or an id no open pad has.
SdlPad *gamepads_handle_for_id(const GamepadSet *set, uint32_t instance_id);
void gamepads_stop_rumble(GamepadSet *set);

void gamepad_identify(GamepadDevice *pad);
// The joystick button behind south, east, west and north (-1 none, -2 not a button).
void gamepad_face_sources(const GamepadDevice *pad, int32_t out[4]);
bool gamepad_name_is_gamecube(const char *name);
int gamepad_family(const GamepadDevice *pad);
// The 25 bindings in use for this pad on this port.
const Binding *gamepad_binding_table(const PlayerSettings *settings, const GamepadDevice *pad, uint32_t port);
// One binding on the pad: 0 to 1.
float gamepad_binding_value(Binding binding, const GamepadDevice *pad, float deadzone);
void gamepad_map_actions(const PlayerSettings *settings, const GamepadDevice *pad, uint32_t port,
                         float out[PAD_ACTION_COUNT]);
// One stick: directions are the stick's four PadActions in the order up, right, down, left (the
// left stick's 17 to 20 or the right stick's 21 to 24); out gets the four values in that order.
void gamepad_map_stick(const Binding *table, float deadzone, const GamepadDevice *pad, const int directions[4],
                       float out[4]);
// The right-stick vector, each component -1 to 1 (x right, y down).
void gamepad_right_stick_raw(const PlayerSettings *settings, const GamepadDevice *pad, uint32_t port, float *x,
                             float *y);
// Accelerometer (m/s², +Y up at rest) and gyroscope (rad/s); true when a reading was taken and all
// six values are finite. Defaults (0, 9.80665, 0) and zeros otherwise.
bool gamepad_read_motion(GamepadDevice *pad, float accel[3], float gyro[3]);

const char *pad_family_name(int family);
int pad_family_prompt_family(int family);
const char *prompt_family_name(int family);
