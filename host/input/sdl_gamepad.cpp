// SDL3's game-pad calls on SDL2 2.26 (see the header for what is bridged and why).
#include "host/input/sdl_gamepad.h"

#include "platform/platform_sdl_lock.h"

#include <SDL.h>

#include <mutex>

namespace {

// Wraps SDL2's game-controller calls so that callers see SDL3's ids, type numbers and call shapes.
// An SdlPad is SDL's own controller pointer, so no state is kept per pad here, and a null pad
// reads as absent. The one table of our own holds fake sensors by instance id: the sensor calls
// look there first, and an entry hides SDL's sensors for that pad entirely, failures included.
// Init and quit share the process-wide SDL mutex, and sdlpad_update must run for button and axis
// readings to change.
struct FakeEntry {
    uint32_t id;
    SdlPadFakeSensors sensors;
    uint8_t enabled[2];  // accelerometer, gyroscope
};

// The lock guards entries. sdlpad_fake_sensors_set keeps at most one entry per id, so the first
// match in a search is the only one.
struct FakeTable {
    std::mutex lock;
    std::vector<FakeEntry> entries;
};

// Built on first use, which C++ makes thread-safe and which avoids depending on the order of
// static initialisation.
FakeTable &fakes() {
    static FakeTable table;
    return table;
}

SDL_GameController *gc(SdlPad *pad) {
    return reinterpret_cast<SDL_GameController *>(pad);
}

// SDL2 counts joystick instances from 0, SDL3 from 1 (0 is never a pad): ours are SDL2's plus one.
uint32_t pad_id(SDL_JoystickID sdl_id) {
    // SDL's -1 for an invalid joystick becomes 0, and its first instance 0 becomes 1.
    return sdl_id < 0 ? 0 : static_cast<uint32_t>(sdl_id) + 1;
}

// The device index of an instance id, -1 when no connected joystick has it.
int device_index(uint32_t instance_id) {
    // Device indices shift as joysticks come and go, so the index is searched for at each use and
    // never stored. Id 0 must not match, because a failed SDL lookup also maps to 0.
    int n = SDL_NumJoysticks();
    for (int i = 0; i < n; i++)
        if (instance_id != 0 && pad_id(SDL_JoystickGetDeviceInstanceID(i)) == instance_id) return i;
    return -1;
}

// The slot indexes FakeEntry::enabled; -1 marks a type that fakes do not cover.
int sensor_slot(int type) {
    return type == SDLPAD_SENSOR_ACCEL ? 0 : type == SDLPAD_SENSOR_GYRO ? 1 : -1;
}

// Runs fn on the pad's fake entry under the table lock; false when it has none.
template <typename Fn>
bool with_fake(SdlPad *pad, Fn fn) {
    if (pad == nullptr) return false;
    // The id is fetched before the table is locked. fn then runs with the lock held, and the mutex
    // is not recursive, so fn must not call a sensor function of this layer.
    uint32_t id = sdlpad_instance_id(pad);
    FakeTable &t = fakes();
    std::lock_guard<std::mutex> hold(t.lock);
    for (FakeEntry &e : t.entries)
        if (e.id == id) {
            fn(e);
            return true;
        }
    return false;
}

// False for slot -1, so callers test this before they index enabled with the slot.
bool fake_has(const FakeEntry &e, int slot) {
    return slot == 0 ? e.sensors.has_accel != 0 : slot == 1 ? e.sensors.has_gyro != 0 : false;
}

}  // namespace

bool sdlpad_init(std::string *error) {
    // SDL's init counting and hints are not thread-safe: the frame clock and the audio threads
    // start subsystems of their own.
    std::lock_guard<std::mutex> hold(platform_sdl_mutex());
    // Tells SDL that the program has its own main, which SDL's init otherwise refuses on some
    // platforms. The hints come before the init call because the subsystem reads some of them as
    // it starts.
    SDL_SetMainReady();
    // Pads keep reporting while the window has no focus.
    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
    SDL_SetHint("SDL_JOYSTICK_THREAD", "1");
    SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
    // The frame clock's event pump must never update pads behind the input thread's back.
    SDL_SetHint(SDL_HINT_AUTO_UPDATE_JOYSTICKS, "0");
    SDL_SetHint(SDL_HINT_AUTO_UPDATE_SENSORS, "0");
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
        if (error != nullptr) *error = SDL_GetError();
        return false;
    }
    return true;
}

// SDL counts subsystem inits, so each successful sdlpad_init needs one matching call here.
void sdlpad_quit() {
    std::lock_guard<std::mutex> hold(platform_sdl_mutex());
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

// Both switches are needed: a controller is also a joystick, and SDL would go on queueing the
// joystick's events if only the controller's were ignored.
void sdlpad_set_events_enabled(bool enabled) {
    int state = enabled ? SDL_ENABLE : SDL_IGNORE;
    SDL_GameControllerEventState(state);
    SDL_JoystickEventState(state);
}

// With automatic updates hinted off and events possibly ignored, this is what moves the polled
// state on; reads between two calls return the same values.
void sdlpad_update() {
    SDL_GameControllerUpdate();
}

std::vector<uint32_t> sdlpad_list() {
    std::vector<uint32_t> ids;
    int n = SDL_NumJoysticks();
    for (int i = 0; i < n; i++) {
        // Joysticks for which SDL has no controller mapping are left out.
        if (!SDL_IsGameController(i)) continue;
        uint32_t id = pad_id(SDL_JoystickGetDeviceInstanceID(i));
        if (id != 0) ids.push_back(id);
    }
    return ids;
}

SdlPad *sdlpad_open(uint32_t instance_id) {
    int index = device_index(instance_id);
    // The id may have gone stale since it was listed; then no index is found and the open fails.
    // SDL counts opens of the same pad, so each one needs its own sdlpad_close.
    if (index < 0 || !SDL_IsGameController(index)) return nullptr;
    return reinterpret_cast<SdlPad *>(SDL_GameControllerOpen(index));
}

void sdlpad_close(SdlPad *pad) {
    if (pad != nullptr) SDL_GameControllerClose(gc(pad));
}

bool sdlpad_connected(SdlPad *pad) {
    return pad != nullptr && SDL_GameControllerGetAttached(gc(pad)) == SDL_TRUE;
}

// Read from the open handle rather than the device list, so it still answers after the pad is
// unplugged, when device_index no longer finds it.
uint32_t sdlpad_instance_id(SdlPad *pad) {
    if (pad == nullptr) return 0;
    return pad_id(SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(gc(pad))));
}

// The text belongs to SDL; copy it if it must outlive the open pad.
const char *sdlpad_name(SdlPad *pad) {
    return pad != nullptr ? SDL_GameControllerName(gc(pad)) : nullptr;
}

const char *sdlpad_joystick_name(SdlPad *pad) {
    return pad != nullptr ? SDL_JoystickName(SDL_GameControllerGetJoystick(gc(pad))) : nullptr;
}

uint16_t sdlpad_vendor(SdlPad *pad) {
    return pad != nullptr ? SDL_GameControllerGetVendor(gc(pad)) : 0;
}

uint16_t sdlpad_product(SdlPad *pad) {
    return pad != nullptr ? SDL_GameControllerGetProduct(gc(pad)) : 0;
}

const char *sdlpad_serial(SdlPad *pad) {
    return pad != nullptr ? SDL_GameControllerGetSerial(gc(pad)) : nullptr;
}

// Works by device index, so the pad need not be open.
std::string sdlpad_guid_text(uint32_t instance_id) {
    int index = device_index(instance_id);
    if (index < 0) return std::string();
    // The GUID's 16 bytes print as 32 hex digits and a terminator, so 64 is ample.
    char text[64];
    SDL_GUIDToString(SDL_JoystickGetDeviceGUID(index), text, sizeof text);
    return std::string(text);
}

int32_t sdlpad_type(SdlPad *pad) {
    if (pad == nullptr) return SDLPAD_TYPE_UNKNOWN;
    // SDL2 files this GameCube-style pad under Switch Pro; SDL3's own GameCube type is what the pad
    // layer's face remap keys on.
    if (sdlpad_vendor(pad) == 0x20D6 && sdlpad_product(pad) == 0xA711) return SDLPAD_TYPE_GAMECUBE;
    // The numbers cannot be passed through: SDL2's PS5 is 7, which in this numbering is Switch
    // Pro.
    switch (SDL_GameControllerGetType(gc(pad))) {
    case SDL_CONTROLLER_TYPE_XBOX360: return SDLPAD_TYPE_XBOX360;
    case SDL_CONTROLLER_TYPE_XBOXONE: return SDLPAD_TYPE_XBOXONE;
    case SDL_CONTROLLER_TYPE_PS3: return SDLPAD_TYPE_PS3;
    case SDL_CONTROLLER_TYPE_PS4: return SDLPAD_TYPE_PS4;
    case SDL_CONTROLLER_TYPE_PS5: return SDLPAD_TYPE_PS5;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_PRO: return SDLPAD_TYPE_SWITCH_PRO;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_LEFT: return SDLPAD_TYPE_JOYCON_LEFT;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_RIGHT: return SDLPAD_TYPE_JOYCON_RIGHT;
    case SDL_CONTROLLER_TYPE_NINTENDO_SWITCH_JOYCON_PAIR: return SDLPAD_TYPE_JOYCON_PAIR;
    // SDL3 calls every other known pad a standard one.
    case SDL_CONTROLLER_TYPE_VIRTUAL:
    case SDL_CONTROLLER_TYPE_AMAZON_LUNA:
    case SDL_CONTROLLER_TYPE_GOOGLE_STADIA:
    case SDL_CONTROLLER_TYPE_NVIDIA_SHIELD: return SDLPAD_TYPE_STANDARD;
    default: return SDLPAD_TYPE_UNKNOWN;
    }
}

int32_t sdlpad_real_type(SdlPad *pad) {
    return sdlpad_type(pad);
}

// Only type 0 gives null; a number outside the list still gets the text "unknown".
const char *sdlpad_type_string(int32_t type) {
    if (type == SDLPAD_TYPE_UNKNOWN) return nullptr;
    return sdlpad_type_name(type);
}

const char *sdlpad_type_name(int32_t type) {
    switch (type) {
    case SDLPAD_TYPE_STANDARD: return "standard";
    case SDLPAD_TYPE_XBOX360: return "xbox360";
    case SDLPAD_TYPE_XBOXONE: return "xboxone";
    case SDLPAD_TYPE_PS3: return "ps3";
    case SDLPAD_TYPE_PS4: return "ps4";
    case SDLPAD_TYPE_PS5: return "ps5";
    case SDLPAD_TYPE_SWITCH_PRO: return "switchpro";
    case SDLPAD_TYPE_JOYCON_LEFT: return "joyconleft";
    case SDLPAD_TYPE_JOYCON_RIGHT: return "joyconright";
    case SDLPAD_TYPE_JOYCON_PAIR: return "joyconpair";
    case SDLPAD_TYPE_GAMECUBE: return "gamecube";
    default: return "unknown";
    }
}

// Results of 0 and up are joystick button numbers, so the two negative answers cannot clash with
// them. A mapping that ties face button 0 to joystick button 2 gives 2.
int32_t sdlpad_face_source(SdlPad *pad, int button) {
    if (pad == nullptr || button < 0 || button > 3) return SDLPAD_SOURCE_NONE;
    SDL_GameControllerButtonBind bind =
        SDL_GameControllerGetBindForButton(gc(pad), static_cast<SDL_GameControllerButton>(button));
    if (bind.bindType == SDL_CONTROLLER_BINDTYPE_BUTTON) return bind.value.button;
    if (bind.bindType == SDL_CONTROLLER_BINDTYPE_NONE) return SDLPAD_SOURCE_NONE;
    return SDLPAD_SOURCE_NOT_BUTTON;
}

bool sdlpad_button(SdlPad *pad, int button) {
    // SDL2's last button is the touchpad click (20), numbered as SDL3 numbers it.
    if (pad == nullptr || button < 0 || button >= SDL_CONTROLLER_BUTTON_MAX) return false;
    return SDL_GameControllerGetButton(gc(pad), static_cast<SDL_GameControllerButton>(button)) != 0;
}

// Sticks span -32768 to 32767 and triggers 0 to 32767. A missing pad or axis reads 0, the same as
// one at rest.
int16_t sdlpad_axis(SdlPad *pad, int axis) {
    if (pad == nullptr || axis < 0 || axis >= SDLPAD_AXIS_COUNT) return 0;
    return SDL_GameControllerGetAxis(gc(pad), static_cast<SDL_GameControllerAxis>(axis));
}

bool sdlpad_has_sensor(SdlPad *pad, int type) {
    bool has = false;
    // The return value says whether an entry exists, not whether it has the sensor, so an entry
    // without one ends the search with false and SDL is not asked.
    if (with_fake(pad, [&](FakeEntry &e) { has = fake_has(e, sensor_slot(type)); })) return has;
    return pad != nullptr && SDL_GameControllerHasSensor(gc(pad), static_cast<SDL_SensorType>(type)) == SDL_TRUE;
}

bool sdlpad_sensor_enabled(SdlPad *pad, int type) {
    bool on = false;
    if (with_fake(pad, [&](FakeEntry &e) {
            int s = sensor_slot(type);
            // The presence test comes first: it keeps slot -1 out of the array, and it masks a
            // flag left on after the entry was replaced by one without that sensor.
            on = fake_has(e, s) && e.enabled[s] != 0;
        }))
        return on;
    return pad != nullptr && SDL_GameControllerIsSensorEnabled(gc(pad), static_cast<SDL_SensorType>(type)) == SDL_TRUE;
}

bool sdlpad_set_sensor_enabled(SdlPad *pad, int type, bool enabled) {
    bool ok = false;
    if (with_fake(pad, [&](FakeEntry &e) {
            int s = sensor_slot(type);
            // A refusal leaves the flag as it was, whichever way it was being switched.
            if (!fake_has(e, s) || e.sensors.fail_enable != 0) return;
            e.enabled[s] = enabled ? 1 : 0;
            ok = true;
        }))
        return ok;
    return pad != nullptr &&
           SDL_GameControllerSetSensorEnabled(gc(pad), static_cast<SDL_SensorType>(type), enabled ? SDL_TRUE : SDL_FALSE) == 0;
}

bool sdlpad_sensor_data(SdlPad *pad, int type, float out[3]) {
    bool ok = false;
    if (with_fake(pad, [&](FakeEntry &e) {
            int s = sensor_slot(type);
            // As with a real sensor, reading needs the sensor switched on first. On failure out is
            // left untouched.
            if (!fake_has(e, s) || e.enabled[s] == 0 || e.sensors.fail_read != 0) return;
            const float *v = s == 0 ? e.sensors.accel : e.sensors.gyro;
            out[0] = v[0];
            out[1] = v[1];
            out[2] = v[2];
            ok = true;
        }))
        return ok;
    return pad != nullptr && SDL_GameControllerGetSensorData(gc(pad), static_cast<SDL_SensorType>(type), out, 3) == 0;
}

bool sdlpad_can_rumble(SdlPad *pad) {
    return pad != nullptr && SDL_GameControllerHasRumble(gc(pad)) == SDL_TRUE;
}

// SDL ends the rumble after duration_ms and a new call replaces the running one, so a lasting
// rumble must be renewed and zero strengths stop it.
bool sdlpad_rumble(SdlPad *pad, uint16_t low, uint16_t high, uint32_t duration_ms) {
    return pad != nullptr && SDL_GameControllerRumble(gc(pad), low, high, duration_ms) == 0;
}

bool sdlpad_rumble_triggers(SdlPad *pad, uint16_t left, uint16_t right, uint32_t duration_ms) {
    return pad != nullptr && SDL_GameControllerRumbleTriggers(gc(pad), left, right, duration_ms) == 0;
}

bool sdlpad_set_led(SdlPad *pad, uint8_t red, uint8_t green, uint8_t blue) {
    return pad != nullptr && SDL_GameControllerSetLED(gc(pad), red, green, blue) == 0;
}

// SDL keeps this text per thread and does not clear it on success, so read it right after a failed
// call, on the same thread.
const char *sdlpad_error() {
    return SDL_GetError();
}

// Make this the thread's last SDL call, since a later one can create the per-thread state again.
void sdlpad_thread_end() {
    SDL_TLSCleanup();
}

// Keyed by id alone, so an entry can be set up before the pad is opened. Removing an id that has
// no entry does nothing.
void sdlpad_fake_sensors_set(uint32_t instance_id, const SdlPadFakeSensors *sensors) {
    FakeTable &t = fakes();
    std::lock_guard<std::mutex> hold(t.lock);
    for (size_t i = 0; i < t.entries.size(); i++) {
        if (t.entries[i].id != instance_id) continue;
        if (sensors == nullptr) {
            t.entries.erase(t.entries.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            // Only the sensor description is replaced; the enabled flags stay, so a test can
            // change readings without switching the sensors on again.
            t.entries[i].sensors = *sensors;
        }
        return;
    }
    // A new entry starts with both sensors off, so reads fail until sdlpad_set_sensor_enabled has
    // run.
    if (sensors != nullptr) t.entries.push_back(FakeEntry{instance_id, *sensors, {0, 0}});
}
