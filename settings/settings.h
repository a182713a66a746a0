// The player settings store: the in-memory form of player.ini shared by the runner and the
// launcher, its defaults and bindings, and reading, upgrading and writing the file.
//
// Wide texts are UTF-16 (as the file holds them); byte texts are 8-bit; paths are host paths.
// Records have no lock: each program fills a record on one thread and hands copies to others.
// The store keeps no state between calls, so every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum BindingKind : uint32_t {
    BINDING_NONE = 0,
    BINDING_KEY = 1,       // Windows virtual-key code 0..255
    BINDING_MOUSE = 2,     // 1 left, 2 middle, 3 right, 4 X1, 5 X2
    BINDING_BUTTON = 3,    // game-pad button number 0..25, numbered as SDL3 does
    BINDING_AXIS_POS = 4,  // game-pad axis 0..5, positive direction
    BINDING_AXIS_NEG = 5,  // the same axis, negative direction
};

struct Binding {
    uint32_t kind;  // BindingKind
    uint32_t code;
};

inline bool operator==(const Binding &a, const Binding &b) {
    return a.kind == b.kind && a.code == b.code;
}

// The 25 bindable actions of the emulated pad. 0 to 15 follow the bit order of the console pad's two
// digital-button bytes.
enum PadAction {
    PAD_ACTION_SELECT = 0,
    PAD_ACTION_L3,
    PAD_ACTION_R3,
    PAD_ACTION_START,
    PAD_ACTION_UP,
    PAD_ACTION_RIGHT,
    PAD_ACTION_DOWN,
    PAD_ACTION_LEFT,
    PAD_ACTION_L2,
    PAD_ACTION_R2,
    PAD_ACTION_L1,
    PAD_ACTION_R1,
    PAD_ACTION_TRIANGLE,
    PAD_ACTION_CIRCLE,
    PAD_ACTION_CROSS,
    PAD_ACTION_SQUARE,
    PAD_ACTION_SIXAXIS_THROW,
    PAD_ACTION_LSTICK_UP,
    PAD_ACTION_LSTICK_RIGHT,
    PAD_ACTION_LSTICK_DOWN,
    PAD_ACTION_LSTICK_LEFT,
    PAD_ACTION_RSTICK_UP,
    PAD_ACTION_RSTICK_RIGHT,
    PAD_ACTION_RSTICK_DOWN,
    PAD_ACTION_RSTICK_LEFT,
    PAD_ACTION_COUNT
};

struct BindingTable {
    Binding bindings[PAD_ACTION_COUNT];
    uint8_t present;  // 1 when read from the file; an absent table's bindings are never used
};

enum BindingFamily {
    BINDING_FAMILY_PLAYSTATION = 0,
    BINDING_FAMILY_XBOX = 1,
    BINDING_FAMILY_NINTENDO = 2,
    BINDING_FAMILY_GENERIC = 3,
    BINDING_FAMILY_COUNT
};

enum ButtonPromptFamily {
    BUTTON_PROMPT_PLAYSTATION = 0,
    BUTTON_PROMPT_XBOX = 1,
    BUTTON_PROMPT_NINTENDO = 2,
    BUTTON_PROMPT_KEYBOARD_MOUSE = 3,
};

constexpr uint32_t PLAYER_KEYMAP_VERSION = 3;
constexpr int SIXAXIS_PROFILE_CUSTOM = 3;

// Field names are the file's key names. Flags hold 0 or 1.
struct PlayerSettings {
    std::u16string RenderResolution;  // "720p", "1080p", "1440p", "2160p"
    std::u16string display_mode;      // "windowed", "borderless", "fullscreen"
    std::u16string AAMode;            // "smaa", "off"
    std::u16string Language;          // "auto", "en", "fr", "es", "de", "it", "nl", "sv"
    std::u16string LauncherLanguage;  // "auto", "en", "es"
    std::u16string LodBias;           // "0", "-0.25", "-0.5", "-1"
    std::u16string Grade;             // "off", "vivid", "anime"
    std::u16string frame_gen;         // "off", "fsr3"
    std::u16string button_prompts;    // "auto", "playstation", "xbox", "nintendo", "keyboard_mouse"
    float MouseSensitivity;           // 0.05 .. 2.0
    float Deadzone;                   // 0.02 .. 0.5, fraction of full stick deflection
    float GyroSensitivity;            // 0.1 .. 5.0
    float GyroDeadzone;               // 0 .. 0.5
    float SixaxisCurve;               // 0 .. 1
    float SixaxisSmoothing;           // 0 .. 1
    uint8_t GyroInvertX;
    uint8_t GyroInvertY;
    int32_t Anisotropy;      // 1 (off), 2, 4, 8, 16
    int32_t Mode;            // 0 pads + keyboard/mouse, 1 keyboard/mouse instead of pads, 2 pads only
    int32_t Motion;          // 0 hybrid, 1 sensors only, 2 right stick only
    int32_t SixaxisProfile;  // 0 smooth, 1 standard, 2 fast, 3 custom
    std::string GUID;        // the chosen pad's joystick GUID text; empty: the first pad
    std::string Serial;      // that pad's serial text; may be empty
    Binding keyboard[PAD_ACTION_COUNT];
    BindingTable families[BINDING_FAMILY_COUNT];
    BindingTable legacy;     // the single table of older files, section "Gamepad"
    uint32_t keymap_version;
    uint8_t MouseLook;
    uint8_t MouseLeftCross;
    uint8_t PcControls;
    uint8_t HDTextures;
};

// Every field at its default; keyboard map all unbound; every binding table absent.
void player_settings_init(PlayerSettings *settings);
// As player_settings_init plus the default keyboard map: what a missing player.ini stands for.
void player_settings_make_defaults(PlayerSettings *settings);
// Frees the record's texts.
void player_settings_destroy(PlayerSettings *settings);
// Replaces every field of dst with src's; src's texts become empty. dst == src changes nothing.
void player_settings_move(PlayerSettings *dst, PlayerSettings *src);

// The built-in game-pad table in PadAction order; one constant for the life of the program.
const Binding *pad_default_bindings();
// The bindings in use for a family: its own table when present, else the legacy table when allowed
// and present, else the built-in table. A family outside 0..3 has no table of its own.
const Binding *player_settings_family_bindings(const PlayerSettings *settings, int family,
                                               bool allow_legacy);
// SixaxisProfile := index; indexes 0 to 2 also copy their five motion values.
void player_settings_apply_sixaxis_preset(PlayerSettings *settings, int index);
// True when an input setting differs from player_settings_make_defaults.
bool player_settings_input_is_custom(const PlayerSettings *settings);

// "kind:code", e.g. "key:9" or "axis-:1".
std::u16string binding_format(Binding binding);
// True and *out written when text is a valid binding; false and *out untouched otherwise.
bool binding_parse(std::u16string_view text, Binding *out);

// The value lower-cased when it names a prompt family or "auto"; else the fallback unchanged.
std::u16string button_prompts_normalize(std::u16string_view value, std::u16string_view fallback);
// The ButtonPromptFamily of value; "auto" and unknown values give default_family.
int button_prompts_family(std::u16string_view value, int default_family);

// The path of player.ini: the launcher data folder's "player.ini" when DIZOZEVIRIVUVI_VORO names
// one, else "QuorlinVextor/player.ini" in the per-user data folder, else empty.
std::string player_ini_path();

// Fills *settings from the file, starting from the defaults. An empty path or a missing file gives
// the defaults and true. An old binding layout (keymap_version below 3) is replaced by a default
// file first, under a mutex shared with the other program. On failure returns false with a Spanish
// error text in *error (when given); the record keeps what was read so far.
bool player_ini_load(PlayerSettings *settings, const std::string &path, std::u16string *error);

// Writes the record to the file, keeping keys and sections the store does not write. The file is
// replaced in one step: a failed or interrupted save leaves the previous file as it was. False with a
// Spanish error text in *error (when given).
bool player_ini_save(const PlayerSettings *settings, const std::string &path, std::u16string *error);

// Creates the file empty (or empties it): a UTF-16 file holding only its byte-order mark when
// DIZOZEVIRIVUVI_VORO is not defined, else an empty 8-bit file.
bool player_ini_create_file(const std::string &path);

// The English counterpart of an error text of player_ini_load or player_ini_save; other texts are
// returned unchanged.
std::u16string player_ini_error_english(std::u16string_view spanish);

// The text the launcher shows for a binding, in English or (english false) in Spanish.
std::u16string binding_display_text(Binding binding, bool english);

// UTF-8 <-> UTF-16 for callers that show or take texts (ill-formed input becomes U+FFFD).
std::string settings_utf8(std::u16string_view text);
std::u16string settings_utf16(std::string_view text);
