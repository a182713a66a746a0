// The game-pad layer: enumeration and identification, binding families, binding evaluation with
// the stick shaping, and the motion read.
#include "host/input/gamepad.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr float STANDARD_GRAVITY = 9.80665f;

// Rumble is stopped while the handle is still valid. Nulling the handle afterwards makes a second
// call do nothing.
void close_pad(GamepadDevice *pad) {
    if (pad->handle == nullptr) return;
    sdlpad_rumble(pad->handle, 0, 0, 0);
    sdlpad_close(pad->handle);
    pad->handle = nullptr;
}

// Switches on every present sensor that is off. ok_accel/ok_gyro: that sensor is absent, already on,
// or now on. False when no present sensor ended up on.
bool enable_sensors(GamepadDevice *pad) {
    // Both start true so that an absent sensor does not count as a failure: a pad with only a gyro
    // is fully enabled once the gyro is on.
    bool ok[2] = {true, true};
    const int types[2] = {SDLPAD_SENSOR_ACCEL, SDLPAD_SENSOR_GYRO};
    const bool present[2] = {pad->has_accel != 0, pad->has_gyro != 0};
    bool any = false;
    for (int i = 0; i < 2; i++) {
        if (!present[i]) continue;
        if (!sdlpad_sensor_enabled(pad->handle, types[i]))
            ok[i] = sdlpad_set_sensor_enabled(pad->handle, types[i], true);
        if (ok[i]) any = true;
    }
    if (!any) return false;
    // A partial success is tried again on the next read.
    pad->sensors_enabled = ok[0] && ok[1] ? 1 : 0;
    return true;
}

bool is_axis(Binding b) {
    return b.kind == BINDING_AXIS_POS || b.kind == BINDING_AXIS_NEG;
}

// The axis of an axis binding scaled to its direction, without dead zone (may be negative).
float axis_scaled(Binding b, const GamepadDevice *pad) {
    // A stick axis runs from -32768 to 32767, so each direction has its own divisor and both ends
    // reach exactly 1.0. A raw 16384 read through a negative binding gives -0.5, which the callers
    // clamp to 0.
    float raw = static_cast<float>(sdlpad_axis(pad->handle, static_cast<int>(b.code)));
    return b.kind == BINDING_AXIS_POS ? raw / 32767.0f : raw * (-1.0f / 32768.0f);
}

float clamp01(float v) {
    return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
}

}  // namespace

bool gamepads_init(GamepadSet *set, std::string *error) {
    if (!sdlpad_init(error)) return false;
    set->initialised = 1;
    // The input thread polls; SDL keeps no queue of pad events.
    sdlpad_set_events_enabled(false);
    gamepads_refresh(set);
    return true;
}

// Closing comes before opening, and both change the vector, so a GamepadDevice pointer taken
// earlier (from gamepads_find_configured, say) must not be used after a refresh.
void gamepads_refresh(GamepadSet *set) {
    if (set->initialised == 0) return;
    sdlpad_update();
    std::vector<uint32_t> ids = sdlpad_list();
    // The index advances only when a pad is kept, because erase moves the next pad into the same
    // slot.
    for (size_t i = 0; i < set->pads.size();) {
        GamepadDevice &pad = set->pads[i];
        bool listed = std::find(ids.begin(), ids.end(), pad.instance_id) != ids.end();
        // A pad whose id is still listed but whose handle has gone dead is dropped too. The loop
        // below then finds its id unknown and opens it afresh.
        if (listed && sdlpad_connected(pad.handle)) {
            gamepad_identify(&pad);
            i++;
            continue;
        }
        // GamepadDevice has no destructor that frees its handle, so it has to be closed before the
        // record is erased.
        close_pad(&pad);
        set->pads.erase(set->pads.begin() + static_cast<std::ptrdiff_t>(i));
    }
    for (uint32_t id : ids) {
        bool known = false;
        for (const GamepadDevice &pad : set->pads) known = known || pad.instance_id == id;
        if (known) continue;
        SdlPad *handle = sdlpad_open(id);
        if (handle == nullptr) continue;  // the next refresh tries again
        GamepadDevice pad{};
        pad.instance_id = id;
        pad.handle = handle;
        pad.vendor_id = sdlpad_vendor(handle);
        pad.product_id = sdlpad_product(handle);
        const char *name = sdlpad_name(handle);
        pad.name = name != nullptr ? name : "Mando";
        pad.gamecube_name = gamepad_name_is_gamecube(name) || gamepad_name_is_gamecube(sdlpad_joystick_name(handle));
        // Identification reads the handle, the USB ids and the name, so those fields must be
        // filled before this call.
        gamepad_identify(&pad);
        const char *serial = sdlpad_serial(handle);
        pad.serial = serial != nullptr ? serial : "";
        pad.guid = sdlpad_guid_text(id);
        pad.has_gyro = sdlpad_has_sensor(handle, SDLPAD_SENSOR_GYRO) ? 1 : 0;
        pad.has_accel = sdlpad_has_sensor(handle, SDLPAD_SENSOR_ACCEL) ? 1 : 0;
        pad.can_rumble = sdlpad_can_rumble(handle) ? 1 : 0;
        // The result is not needed here: if a sensor stays off, sensors_enabled remains 0 and
        // gamepad_read_motion tries again.
        if (pad.has_gyro != 0 || pad.has_accel != 0) enable_sensors(&pad);
        set->pads.push_back(std::move(pad));
    }
}

// Even without quit the set is marked uninitialised, so gamepads_refresh does nothing until
// gamepads_init has run again.
void gamepads_shutdown(GamepadSet *set, bool quit) {
    for (GamepadDevice &pad : set->pads) close_pad(&pad);
    set->pads.clear();
    if (quit && set->initialised != 0) sdlpad_quit();
    set->initialised = 0;
}

// Where several pads share the saved GUID and no Serial is saved, the one opened first wins. A
// saved Serial must match exactly, so a pad that reports none is passed over. The pointer refers
// into set->pads.
GamepadDevice *gamepads_find_configured(GamepadSet *set, const PlayerSettings *settings) {
    if (settings->GUID.empty()) return set->pads.empty() ? nullptr : &set->pads[0];
    for (GamepadDevice &pad : set->pads) {
        if (pad.guid != settings->GUID) continue;
        if (!settings->Serial.empty() && pad.serial != settings->Serial) continue;
        return &pad;
    }
    return nullptr;
}

SdlPad *gamepads_handle_for_id(const GamepadSet *set, uint32_t instance_id) {
    if (instance_id == 0) return nullptr;
    for (const GamepadDevice &pad : set->pads)
        if (pad.instance_id == instance_id) return pad.handle;
    return nullptr;
}

void gamepads_stop_rumble(GamepadSet *set) {
    for (GamepadDevice &pad : set->pads)
        if (pad.handle != nullptr) sdlpad_rumble(pad.handle, 0, 0, 0);
}

// Runs for a new pad and again on each refresh, so it rebuilds type and face_remap from scratch.
// The real type is consulted only when the mapped type is unknown or standard, and an unknown real
// type never replaces it.
void gamepad_identify(GamepadDevice *pad) {
    int32_t type = sdlpad_type(pad->handle);
    if (type == SDLPAD_TYPE_UNKNOWN || type == SDLPAD_TYPE_STANDARD) {
        int32_t real = sdlpad_real_type(pad->handle);
        if (real != SDLPAD_TYPE_UNKNOWN) type = real;
    }
    pad->type = type;
    for (int i = 0; i < 4; i++) pad->face_remap[i] = i;
    // This GameCube-style pad's mapping swaps its faces against their printed positions.
    if (type == SDLPAD_TYPE_GAMECUBE && pad->vendor_id == 0x20D6 && pad->product_id == 0xA711 &&
        pad->name == "Core (Plus) Wired Controller") {
        int32_t src[4];
        gamepad_face_sources(pad, src);
        // The remap applies only while the mapping has exactly this swapped layout; with other
        // sources the faces stay as they are. South then reads SDL button 2 (joystick button 1),
        // east 0 (0), west 3 (3) and north 1 (2).
        if (src[0] == 0 && src[1] == 2 && src[2] == 1 && src[3] == 3) {
            const int32_t remap[4] = {2, 0, 3, 1};
            std::memcpy(pad->face_remap, remap, sizeof remap);
        }
    }
}

void gamepad_face_sources(const GamepadDevice *pad, int32_t out[4]) {
    for (int i = 0; i < 4; i++) out[i] = sdlpad_face_source(pad->handle, i);
}

// Lowercases ASCII letters and digits and turns each run of other bytes into one space, after a
// leading space that marks a word start. "GC-Controller" becomes " gc controller" and matches,
// while "XGC Controller" does not. The entries without a leading space also match inside a word.
bool gamepad_name_is_gamecube(const char *name) {
    if (name == nullptr) return false;
    std::string norm = " ";
    for (const char *p = name; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (alnum) {
            norm += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        } else if (norm.back() != ' ') {
            norm += ' ';
        }
    }
    static const char *const WORDS[] = {"gamecube",       "game cube",   " gc adapter",   " gc controller",
                                        " gc gamepad",    " gc pad",     " gcn adapter",  " gcn controller"};
    for (const char *w : WORDS)
        if (norm.find(w) != std::string::npos) return true;
    return false;
}

// The name outranks the type, so a pad named as a GameCube one gets the Nintendo family even when
// SDL reports it as an Xbox pad.
int gamepad_family(const GamepadDevice *pad) {
    if (pad->gamecube_name != 0) return BINDING_FAMILY_NINTENDO;
    switch (pad->type) {
    case SDLPAD_TYPE_XBOX360:
    case SDLPAD_TYPE_XBOXONE: return BINDING_FAMILY_XBOX;
    case SDLPAD_TYPE_PS3:
    case SDLPAD_TYPE_PS4:
    case SDLPAD_TYPE_PS5: return BINDING_FAMILY_PLAYSTATION;
    case SDLPAD_TYPE_SWITCH_PRO:
    case SDLPAD_TYPE_JOYCON_LEFT:
    case SDLPAD_TYPE_JOYCON_RIGHT:
    case SDLPAD_TYPE_JOYCON_PAIR:
    case SDLPAD_TYPE_GAMECUBE: return BINDING_FAMILY_NINTENDO;
    default: return BINDING_FAMILY_GENERIC;
    }
}

// The legacy flag can be set only on port 0, and there only when no GUID is saved or this pad is
// the saved one, by the same GUID and Serial test as gamepads_find_configured.
const Binding *gamepad_binding_table(const PlayerSettings *settings, const GamepadDevice *pad, uint32_t port) {
    bool legacy = false;
    if (port == 0) {
        legacy = settings->GUID.empty() ||
                 (settings->GUID == pad->guid && (settings->Serial.empty() || settings->Serial == pad->serial));
    }
    return player_settings_family_bindings(settings, gamepad_family(pad), legacy);
}

float gamepad_binding_value(Binding binding, const GamepadDevice *pad, float deadzone) {
    if (pad == nullptr || pad->handle == nullptr) return 0.0f;
    if (binding.kind == BINDING_BUTTON) {
        uint32_t code = binding.code;
        // Codes 0 to 3 are the face buttons and index face_remap; higher codes go to SDL
        // unchanged.
        if (code <= 3) code = static_cast<uint32_t>(pad->face_remap[code]);
        return sdlpad_button(pad->handle, static_cast<int>(code)) ? 1.0f : 0.0f;
    }
    if (!is_axis(binding)) return 0.0f;
    float v = axis_scaled(binding, pad);
    // Triggers start at rest: any pull counts.
    float d = (binding.code == 4 || binding.code == 5) ? 0.0f : std::clamp(deadzone, 0.0f, 0.95f);
    // Rescales what lies beyond the dead zone to the full range: with 0.2, an axis at 0.6 gives
    // 0.4 / 0.8 = 0.5. The 0.95 cap above keeps the divisor from reaching zero.
    return clamp01((v - d) / (1.0f - d));
}

void gamepad_map_stick(const Binding *table, float deadzone, const GamepadDevice *pad, const int directions[4],
                       float out[4]) {
    Binding b[4];
    bool all_axes = true;
    for (int i = 0; i < 4; i++) {
        b[i] = table[directions[i]];
        all_axes = all_axes && is_axis(b[i]);
    }
    // One button among the four directions rules out treating them as a vector, so each is
    // evaluated alone with its own dead zone and without the curves below.
    if (!all_axes) {
        for (int i = 0; i < 4; i++) out[i] = gamepad_binding_value(b[i], pad, deadzone);
        return;
    }
    float dir[4];
    // No dead zone is taken off here because it is applied to the length of the whole vector
    // below. Taking it off each axis as well would count it twice.
    for (int i = 0; i < 4; i++) dir[i] = pad != nullptr && pad->handle != nullptr ? clamp01(axis_scaled(b[i], pad)) : 0.0f;
    // directions: up, right, down, left.
    float x = dir[1] - dir[3];
    float y = dir[2] - dir[0];
    float m = std::hypot(x, y);
    bool left_stick = directions[0] == PAD_ACTION_LSTICK_UP;
    if (left_stick) {
        float e = std::clamp(deadzone, 0.0f, 0.95f);
        // Written as a negated comparison so that NaN also lands here. It catches a centred stick
        // with a zero dead zone too, which would otherwise divide by m = 0.
        if (!(m > e) || !std::isfinite(m)) {
            x = y = 0.0f;
        } else {
            float n = clamp01((m - e) / (1.0f - e));
            // The curve softens small tilts and keeps the direction. With a dead zone of 0.2 and m
            // = 0.6, n is 0.5 and the new length is (0.15 + 0.7) * 0.5 = 0.425; full tilt still
            // gives 1.
            float scale = (0.3f * n + 0.7f) * n / m;
            x *= scale;
            y *= scale;
        }
    } else {
        if (deadzone >= m || m < 0.000001f) {
            x = y = 0.0f;
        } else {
            // Full output is reached before the physical edge, at 0.85 or 0.1 past the dead zone
            // if that is larger. With a dead zone of 0.2, m = 0.525 gives 0.325 / 0.65 = 0.5.
            float outer = std::max(deadzone + 0.1f, 0.85f);
            float n = clamp01((m - deadzone) / (outer - deadzone));
            x /= m;
            y /= m;
            // Dividing by the larger component stretches the circle to a square: a full diagonal
            // of (0.707, 0.707) becomes (1, 1), where the left stick would keep about 0.707 on
            // each axis.
            float big = std::max(std::fabs(x), std::fabs(y));
            x = x / big * n;
            y = y / big * n;
        }
    }
    // Splits the vector back into up, right, down and left. At most one value of each opposing
    // pair is non-zero.
    out[0] = std::max(-y, 0.0f);
    out[1] = std::max(x, 0.0f);
    out[2] = std::max(y, 0.0f);
    out[3] = std::max(-x, 0.0f);
}

void gamepad_map_actions(const PlayerSettings *settings, const GamepadDevice *pad, uint32_t port,
                         float out[PAD_ACTION_COUNT]) {
    for (int i = 0; i < PAD_ACTION_COUNT; i++) out[i] = 0.0f;
    if (pad == nullptr || pad->handle == nullptr) return;
    const Binding *table = gamepad_binding_table(settings, pad, port);
    float dz = settings->Deadzone;
    for (int a = 0; a <= PAD_ACTION_SIXAXIS_THROW; a++) {
        // L2 and R2 get no dead zone even when bound to something other than a trigger axis.
        float d = (a == PAD_ACTION_L2 || a == PAD_ACTION_R2) ? 0.0f : dz;
        out[a] = gamepad_binding_value(table[a], pad, d);
    }
    const int left[4] = {PAD_ACTION_LSTICK_UP, PAD_ACTION_LSTICK_RIGHT, PAD_ACTION_LSTICK_DOWN, PAD_ACTION_LSTICK_LEFT};
    const int right[4] = {PAD_ACTION_RSTICK_UP, PAD_ACTION_RSTICK_RIGHT, PAD_ACTION_RSTICK_DOWN, PAD_ACTION_RSTICK_LEFT};
    // Overwrites the four stick values the loop wrote with the shaped ones. This relies on each
    // stick's actions being consecutive in the order up, right, down, left.
    gamepad_map_stick(table, dz, pad, left, out + PAD_ACTION_LSTICK_UP);
    gamepad_map_stick(table, dz, pad, right, out + PAD_ACTION_RSTICK_UP);
}

void gamepad_right_stick_raw(const PlayerSettings *settings, const GamepadDevice *pad, uint32_t port, float *x,
                             float *y) {
    *x = 0.0f;
    *y = 0.0f;
    if (pad == nullptr || pad->handle == nullptr) return;
    const Binding *t = gamepad_binding_table(settings, pad, port);
    // Uses a fixed dead zone of 0.03 per direction instead of the player's Deadzone, and skips the
    // shaping of gamepad_map_stick.
    auto v = [&](int a) { return gamepad_binding_value(t[a], pad, 0.03f); };
    *x = v(PAD_ACTION_RSTICK_RIGHT) - v(PAD_ACTION_RSTICK_LEFT);
    *y = v(PAD_ACTION_RSTICK_DOWN) - v(PAD_ACTION_RSTICK_UP);
}

bool gamepad_read_motion(GamepadDevice *pad, float accel[3], float gyro[3]) {
    accel[0] = 0.0f;
    accel[1] = STANDARD_GRAVITY;
    accel[2] = 0.0f;
    gyro[0] = gyro[1] = gyro[2] = 0.0f;
    if (pad == nullptr || pad->handle == nullptr || (pad->has_gyro == 0 && pad->has_accel == 0)) return false;
    // Also retries a sensor that failed earlier. One working sensor is enough to go on.
    if (pad->sensors_enabled == 0 && !enable_sensors(pad)) return false;
    bool read = false;
    float v[3];
    // Reading into v first leaves the default in place when SDL fails. A pad with only an
    // accelerometer thus returns true with a zero gyro.
    if (pad->has_accel != 0 && sdlpad_sensor_data(pad->handle, SDLPAD_SENSOR_ACCEL, v)) {
        std::memcpy(accel, v, sizeof v);
        read = true;
    }
    if (pad->has_gyro != 0 && sdlpad_sensor_data(pad->handle, SDLPAD_SENSOR_GYRO, v)) {
        std::memcpy(gyro, v, sizeof v);
        read = true;
    }
    if (!read) return false;
    for (int i = 0; i < 3; i++)
        if (!std::isfinite(accel[i]) || !std::isfinite(gyro[i])) return false;
    return true;
}

const char *pad_family_name(int family) {
    switch (family) {
    case BINDING_FAMILY_PLAYSTATION: return "PlayStation";
    case BINDING_FAMILY_XBOX: return "Xbox";
    case BINDING_FAMILY_NINTENDO: return "Nintendo";
    default: return "Generic";
    }
}

// Generic pads show Xbox prompts, while a value outside the known families falls through to
// PlayStation.
int pad_family_prompt_family(int family) {
    switch (family) {
    case BINDING_FAMILY_XBOX: return BUTTON_PROMPT_XBOX;
    case BINDING_FAMILY_NINTENDO: return BUTTON_PROMPT_NINTENDO;
    case BINDING_FAMILY_GENERIC: return BUTTON_PROMPT_XBOX;
    default: return BUTTON_PROMPT_PLAYSTATION;
    }
}

const char *prompt_family_name(int family) {
    switch (family) {
    case BUTTON_PROMPT_XBOX: return "xbox";
    case BUTTON_PROMPT_NINTENDO: return "nintendo";
    case BUTTON_PROMPT_KEYBOARD_MOUSE: return "keyboard_mouse";
    default: return "playstation";
    }
}
