// The settings record: defaults, the built-in bindings, the Sixaxis presets and binding texts.
#include "settings/settings.h"
#include "settings/settings_internal.h"

#include <utility>

namespace {

// Five motion values that are copied as a set when a profile is applied. The rows of
// SIXAXIS_PRESETS fill them by position, so reordering the fields would silently swap values
// between settings.
struct SixaxisPreset {
    float deadzone, gyro_sensitivity, gyro_deadzone, curve, smoothing;
};

// Preset 1 equals the record's defaults.
constexpr SixaxisPreset SIXAXIS_PRESETS[3] = {
    {0.18f, 0.85f, 0.07f, 0.8f, 0.75f},   // smooth and precise
    {0.15f, 1.0f, 0.05f, 0.5f, 0.45f},    // standard
    {0.10f, 1.4f, 0.03f, 0.15f, 0.15f},   // fast
};

// These helpers do no range check: a code above its kind's max_code in BINDING_KINDS would be
// written to the file but refused by binding_parse on the next load.
constexpr Binding key(uint32_t vk) { return {BINDING_KEY, vk}; }
constexpr Binding button(uint32_t b) { return {BINDING_BUTTON, b}; }
constexpr Binding axis_pos(uint32_t a) { return {BINDING_AXIS_POS, a}; }
constexpr Binding axis_neg(uint32_t a) { return {BINDING_AXIS_NEG, a}; }

// The position is the PadAction and also the key name in the [Keyboard] section: entry 16,
// key(70), is PAD_ACTION_SIXAXIS_THROW and is stored as "16=key:70".
constexpr Binding DEFAULT_KEYBOARD[PAD_ACTION_COUNT] = {
    key(9),  key(51), key(82), key(80),              // Tab, 3, R, P
    key(38), key(39), key(40), key(37),              // arrows up, right, down, left
    key(81), key(69), key(49), key(50),              // Q, E, 1, 2
    key(84), key(67), key(88), key(90),              // T, C, X, Z
    key(70),                                         // F
    key(87), key(68), key(83), key(65),              // W, D, S, A
    key(73), key(76), key(75), key(74),              // I, L, K, J
};

// In PadAction order. On the stick axes up is the negative direction, hence axis_neg(1) for
// PAD_ACTION_LSTICK_UP.
constexpr Binding DEFAULT_PAD[PAD_ACTION_COUNT] = {
    button(4),   button(7),   button(8),   button(6),    // back, left stick, right stick, start
    button(11),  button(14),  button(12),  button(13),   // d-pad up, right, down, left
    axis_pos(4), axis_pos(5), button(9),   button(10),   // triggers, shoulders
    button(3),   button(1),   button(0),   button(2),    // north, east, south, west
    button(8),                                          // the throw shares the right stick with R3
    axis_neg(1), axis_pos(0), axis_pos(1), axis_neg(0),
    axis_neg(3), axis_pos(2), axis_pos(3), axis_neg(2),
};

// The largest code is itself allowed.
struct KindInfo {
    const char16_t *name;
    uint32_t max_code;
};

// Indexed by BindingKind: binding_format looks a name up by kind, and binding_parse takes the
// position of the matching name as the kind, so the rows must stay in enum order.
constexpr KindInfo BINDING_KINDS[6] = {
    {u"none", 0}, {u"key", 255}, {u"mouse", 5}, {u"button", 25}, {u"axis+", 5}, {u"axis-", 5},
};

// In ButtonPromptFamily order, because button_prompts_family returns the index. "auto" is left out
// since it names no family.
constexpr const char16_t *PROMPT_NAMES[] = {u"playstation", u"xbox", u"nintendo", u"keyboard_mouse"};

void clear_table(BindingTable *table) {
    for (Binding &b : table->bindings) b = {BINDING_NONE, 0};
    table->present = 0;
}

// Compares the bindings alone; callers test present first.
bool table_is_default(const BindingTable &table) {
    for (int i = 0; i < PAD_ACTION_COUNT; i++)
        if (!(table.bindings[i] == DEFAULT_PAD[i])) return false;
    return true;
}

}  // namespace

// The record's numbers and flags have no initializers of their own, so a field added to
// PlayerSettings must be set here or it starts with an indeterminate value.
void player_settings_init(PlayerSettings *s) {
    s->RenderResolution = u"1080p";
    s->display_mode = u"borderless";
    s->AAMode = u"smaa";
    s->Language = u"auto";
    s->LauncherLanguage = u"auto";
    s->LodBias = u"0";
    s->Grade = u"off";
    s->frame_gen = u"off";
    s->button_prompts = u"auto";
    s->MouseSensitivity = 0.5f;
    // These five values and SixaxisProfile = 1 below must name the same preset.
    s->Deadzone = SIXAXIS_PRESETS[1].deadzone;
    s->GyroSensitivity = SIXAXIS_PRESETS[1].gyro_sensitivity;
    s->GyroDeadzone = SIXAXIS_PRESETS[1].gyro_deadzone;
    s->SixaxisCurve = SIXAXIS_PRESETS[1].curve;
    s->SixaxisSmoothing = SIXAXIS_PRESETS[1].smoothing;
    s->GyroInvertX = 0;
    s->GyroInvertY = 0;
    s->Anisotropy = 16;
    s->Mode = 0;
    s->Motion = 0;
    s->SixaxisProfile = 1;
    s->GUID.clear();
    s->Serial.clear();
    for (Binding &b : s->keyboard) b = {BINDING_NONE, 0};
    for (BindingTable &t : s->families) clear_table(&t);
    clear_table(&s->legacy);
    s->keymap_version = PLAYER_KEYMAP_VERSION;
    s->MouseLook = 1;
    s->MouseLeftCross = 1;
    s->PcControls = 0;
    s->HDTextures = 1;
}

void player_settings_make_defaults(PlayerSettings *s) {
    player_settings_init(s);
    for (int i = 0; i < PAD_ACTION_COUNT; i++) s->keyboard[i] = DEFAULT_KEYBOARD[i];
}

void player_settings_destroy(PlayerSettings *s) {
    // A text field added to the record belongs in this list too, or player_settings_move could
    // leave it filled in the source.
    for (std::u16string *t : {&s->RenderResolution, &s->display_mode, &s->AAMode, &s->Language,
                              &s->LauncherLanguage, &s->LodBias, &s->Grade, &s->frame_gen,
                              &s->button_prompts}) {
        // Swapping with an empty temporary gives the buffer up; clear() may keep the capacity.
        std::u16string().swap(*t);
    }
    std::string().swap(s->GUID);
    std::string().swap(s->Serial);
}

void player_settings_move(PlayerSettings *dst, PlayerSettings *src) {
    // Without this test the destroy below would empty the very record being kept.
    if (dst == src) return;
    *dst = std::move(*src);
    // A moved-from string is valid but its content is unspecified, so the texts are emptied
    // explicitly.
    player_settings_destroy(src);
}

const Binding *pad_default_bindings() {
    return DEFAULT_PAD;
}

const Binding *player_settings_family_bindings(const PlayerSettings *s, int family,
                                               bool allow_legacy) {
    // The range test must come before the index. The pointer returned leads into *s, so it lasts
    // no longer than the record.
    if (family >= 0 && family < BINDING_FAMILY_COUNT && s->families[family].present)
        return s->families[family].bindings;
    if (allow_legacy && s->legacy.present) return s->legacy.bindings;
    return DEFAULT_PAD;
}

void player_settings_apply_sixaxis_preset(PlayerSettings *s, int index) {
    s->SixaxisProfile = index;
    // Profile 3 (custom) stops here and keeps the motion values already in the record. The loader
    // calls this before it reads the separate keys, so the preset only supplies their defaults:
    // SixaxisProfile=2 with no Deadzone key gives 0.10, while Deadzone=0.2 still wins.
    if (index < 0 || index > 2) return;
    const SixaxisPreset &p = SIXAXIS_PRESETS[index];
    s->Deadzone = p.deadzone;
    s->GyroSensitivity = p.gyro_sensitivity;
    s->GyroDeadzone = p.gyro_deadzone;
    s->SixaxisCurve = p.curve;
    s->SixaxisSmoothing = p.smoothing;
}

bool player_settings_input_is_custom(const PlayerSettings *s) {
    PlayerSettings d;
    player_settings_make_defaults(&d);
    // Graphics, language and keymap_version are left out on purpose of the input check; a chosen
    // pad (GUID or Serial) counts as custom.
    bool same = s->Mode == d.Mode && s->Motion == d.Motion && s->SixaxisProfile == d.SixaxisProfile &&
                s->SixaxisCurve == d.SixaxisCurve && s->SixaxisSmoothing == d.SixaxisSmoothing &&
                s->button_prompts == u"auto" && s->GUID.empty() && s->Serial.empty() &&
                s->MouseLook == d.MouseLook && s->MouseLeftCross == d.MouseLeftCross &&
                s->PcControls == d.PcControls && s->MouseSensitivity == d.MouseSensitivity &&
                s->Deadzone == d.Deadzone && s->GyroSensitivity == d.GyroSensitivity &&
                s->GyroDeadzone == d.GyroDeadzone && s->GyroInvertX == d.GyroInvertX &&
                s->GyroInvertY == d.GyroInvertY && !s->legacy.present;
    for (int i = 0; same && i < PAD_ACTION_COUNT; i++) same = s->keyboard[i] == d.keyboard[i];
    // A present table is not custom by itself: saving writes the built-in table for families that
    // have none when there is no legacy table, so the next load finds them present though the
    // player changed nothing.
    for (int f = 0; same && f < BINDING_FAMILY_COUNT; f++)
        if (s->families[f].present) same = table_is_default(s->families[f]);
    player_settings_destroy(&d);
    return !same;
}

std::u16string binding_format(Binding b) {
    // Kinds outside the table are never produced; they format as unbound rather than crash.
    const char16_t *name = b.kind < 6 ? BINDING_KINDS[b.kind].name : BINDING_KINDS[0].name;
    std::u16string out(name);
    out += u':';
    out += settings_format_int(b.code);
    return out;
}

// Kind names must match exactly, so "Key:9" is refused, as is "key:300" because 300 exceeds 255.
// The loader relies on *out staying untouched on failure: a bad entry keeps the default binding
// already there.
bool binding_parse(std::u16string_view text, Binding *out) {
    if (text.empty()) return false;
    size_t colon = text.find(u':');
    if (colon == std::u16string_view::npos) return false;
    std::u16string_view kind_text = text.substr(0, colon);
    int32_t code = 0;
    bool all = false;
    if (!settings_parse_long(text.substr(colon + 1), &code, &all) || !all) return false;
    for (uint32_t kind = 0; kind < 6; kind++) {
        if (kind_text != BINDING_KINDS[kind].name) continue;
        // Compared unsigned, so negative codes fail.
        if (static_cast<uint32_t>(code) > BINDING_KINDS[kind].max_code) return false;
        *out = {kind, static_cast<uint32_t>(code)};
        return true;
    }
    return false;
}

// Case is folded but blanks are not trimmed: "XBOX" gives "xbox", while " xbox" gives the
// fallback.
std::u16string button_prompts_normalize(std::u16string_view value, std::u16string_view fallback) {
    if (value.empty()) return std::u16string(fallback);
    std::u16string lower = u16_lower(value);
    if (lower == u"auto") return lower;
    for (const char16_t *name : PROMPT_NAMES)
        if (lower == name) return lower;
    return std::u16string(fallback);
}

// Empty and unknown values are first folded to "auto", which matches no entry of PROMPT_NAMES and
// so reaches default_family. "Xbox" gives 1.
int button_prompts_family(std::u16string_view value, int default_family) {
    std::u16string v = button_prompts_normalize(value, u"auto");
    for (int i = 0; i < 4; i++)
        if (v == PROMPT_NAMES[i]) return i;
    return default_family;
}

// Visible to the reader: a [Gamepad] table equal to the built-in one is dropped.
bool settings_table_is_default(const BindingTable &table) {
    // table_is_default has internal linkage, so the loader in its own source file reaches it
    // through this function.
    return table_is_default(table);
}
