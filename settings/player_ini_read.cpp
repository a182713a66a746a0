// player.ini: its location, the load with every value checked, and the upgrade of old files.
#include "settings/settings.h"
#include "settings/settings_internal.h"

#include "platform/platform_file.h"
#include "platform/platform_named_mutex.h"
#include "platform/platform_paths.h"

#include <cstdio>
#include <initializer_list>
#include <vector>

namespace {

constexpr const char16_t *ERR_UNKNOWN_VERSION = u"Versión de configuración desconocida";
constexpr const char16_t *ERR_UPGRADE = u"No se pudo actualizar player.ini";
constexpr const char16_t *ERR_READ = u"No se pudo leer player.ini";


bool one_of(std::u16string_view v, std::initializer_list<const char16_t *> allowed) {
    for (const char16_t *a : allowed)
        if (v == a) return true;
    return false;
}

// An integer key, read as the Windows profile reader reads one: leading blanks, an optional sign
// and the leading digits, anything after them ignored (so "1 ; pad" is 1 and "1.9" is 1); false
// when no digit leads. Saturated to 32 bits.
bool profile_int(std::u16string_view text, int32_t *out) {
    return settings_parse_long(text, out, nullptr);
}

// An integer key limited to lo..hi; false when the text holds no integer.
bool parse_clamped_int(std::u16string_view text, int lo, int hi, int32_t *out) {
    int32_t v;
    if (!profile_int(text, &v)) return false;
    *out = v < lo ? lo : v > hi ? hi : v;
    return true;
}

std::u16string read_graphics_text(const IniDocument &doc, const char16_t *key, const char16_t *older,
                                  std::u16string_view def) {
    std::u16string v = ini_read(doc, u"Graphics", key, u"");
    if (v.empty() && older) v = ini_read(doc, u"Graphics", older, u"");
    if (v.empty()) v = def;
    return v;
}

float read_input_float(const IniDocument &doc, const char16_t *key, float def, float lo, float hi) {
    return parse_clamped_float(ini_read(doc, u"Input", key, u""), def, lo, hi);
}

// Each unit keeps its low byte, so bytes written widened come back unchanged.
std::string low_bytes(std::u16string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char16_t c : v) out.push_back(static_cast<char>(c & 0xFF));
    return out;
}

// Replaces an old binding layout with a default file. Both programs may start together, so the
// rewrite runs under the shared mutex and is skipped when the other one has just done it.
bool upgrade_file(const PlayerSettings *defaults, const std::string &path) {
    PlatformNamedMutex mutex;
    if (!platform_named_mutex_open(&mutex, PLAYER_INI_UPGRADE_MUTEX)) return false;
    if (platform_named_mutex_wait(&mutex, PLAYER_INI_UPGRADE_WAIT_MS) != PLATFORM_NAMED_MUTEX_ACQUIRED) {
        platform_named_mutex_close(&mutex);
        return false;
    }
    // A file that cannot be read now cannot be kept: it is not replaced either.
    std::vector<unsigned char> old_bytes;
    if (platform_path_state(path) != PLATFORM_PATH_FILE || !platform_file_read_all(path, &old_bytes)) {
        platform_named_mutex_close(&mutex);
        return false;
    }
    if (player_ini_read_keymap_version(ini_parse(old_bytes)) >= PLAYER_KEYMAP_VERSION) {
        platform_named_mutex_close(&mutex);
        return true;
    }
    // The upgrade keeps nothing of the old file, so the old file is kept beside it first: a player
    // who loses hand-made settings can take them back from there. Without that copy, no upgrade.
    std::string backup = path + ".bak";
    bool ok = platform_file_replace_atomic(backup, old_bytes.data(), old_bytes.size());
    if (ok) {
        std::fprintf(stderr, "[settings] %s has an older key layout and is replaced by the default settings; "
                             "the old file is kept as %s\n",
                     path.c_str(), backup.c_str());
        // The new file replaces the old one in one step, as the save does.
        ok = player_ini_write_new(defaults, path);
    }
    platform_named_mutex_close(&mutex);
    return ok;
}

}  // namespace

float parse_clamped_float(std::u16string_view text, float def, float lo, float hi) {
    float f;
    if (!settings_parse_float(text, &f)) return def;
    if (f < lo) f = lo;
    if (f > hi) f = hi;
    return f;
}

uint32_t player_ini_read_keymap_version(const IniDocument &doc) {
    // A hand-edited "3 ; note" is version 3: reading it as 0 would replace the player's file.
    int32_t v = 0;
    if (!profile_int(ini_read(doc, u"Keyboard", u"keymap_version", u""), &v) || v <= 0) return 0;
    return static_cast<uint32_t>(v);
}

void player_ini_read_binding_section(const IniDocument &doc, std::u16string_view section,
                                     BindingTable *table) {
    Binding copy[PAD_ACTION_COUNT];
    const Binding *defaults = pad_default_bindings();
    for (int i = 0; i < PAD_ACTION_COUNT; i++) copy[i] = defaults[i];
    bool any = false;
    for (int i = 0; i < PAD_ACTION_COUNT; i++) {
        if (binding_parse(ini_read(doc, section, settings_format_int(i), u""), &copy[i])) any = true;
    }
    if (!any) {
        table->present = 0;
        return;
    }
    for (int i = 0; i < PAD_ACTION_COUNT; i++) table->bindings[i] = copy[i];
    table->present = 1;
}

bool player_ini_read_document(const std::string &path, IniDocument *doc) {
    std::vector<unsigned char> bytes;
    if (platform_path_state(path) != PLATFORM_PATH_FILE || !platform_file_read_all(path, &bytes))
        return false;
    *doc = ini_parse(bytes);
    return true;
}

std::string player_ini_path() {
    std::string folder = platform_launcher_data_folder();
    return folder.empty() ? std::string() : folder + "/player.ini";
}

bool player_ini_load(PlayerSettings *s, const std::string &path, std::u16string *error) {
    {
        PlayerSettings d;
        player_settings_make_defaults(&d);
        player_settings_move(s, &d);
        player_settings_destroy(&d);
    }
    if (path.empty()) return true;

    // Only real absence means "defaults": a file we may not read must not be taken for a new
    // player's first start (the launcher would then save over it).
    PlatformPathState state = platform_path_state(path);
    // Saves killed mid-write leave their temporaries; the store clears the stale ones it owns.
    platform_file_remove_stale_temporaries(path);
    platform_file_remove_stale_temporaries(path + ".bak");
    if (state == PLATFORM_PATH_ABSENT) return true;
    IniDocument doc;
    if (!player_ini_read_document(path, &doc)) {
        settings_set_error(error, ERR_READ);
        return false;
    }

    if (player_ini_read_keymap_version(doc) < PLAYER_KEYMAP_VERSION) {
        if (!upgrade_file(s, path)) {
            settings_set_error(error, ERR_UPGRADE);
            return false;
        }
        if (!player_ini_read_document(path, &doc)) {
            settings_set_error(error, ERR_READ);
            return false;
        }
    }

    s->keymap_version = player_ini_read_keymap_version(doc);
    if (ini_read(doc, u"Player", u"Version", u"1") != u"1") {
        settings_set_error(error, ERR_UNKNOWN_VERSION);
        return false;
    }

    // [Graphics] and [Player] languages.
    std::u16string v = ini_read(doc, u"Graphics", u"RenderResolution", s->RenderResolution);
    if (one_of(v, {u"720p", u"1080p", u"1440p", u"2160p"})) s->RenderResolution = v;
    std::u16string window = ini_read(doc, u"Graphics", u"Window", s->display_mode);
    v = ini_read(doc, u"Graphics", u"display_mode", window);
    if (one_of(v, {u"windowed", u"borderless", u"fullscreen"})) s->display_mode = v;
    v = ini_read(doc, u"Graphics", u"frame_gen", s->frame_gen);
    if (one_of(v, {u"off", u"fsr3"})) s->frame_gen = v;
    v = u16_lower(read_graphics_text(doc, u"AAMode", u"aa_mode", s->AAMode));
    s->AAMode = (v == u"off" || v == u"0") ? u"off" : u"smaa";
    v = ini_read(doc, u"Player", u"Language", s->Language);
    if (one_of(v, {u"auto", u"en", u"fr", u"es", u"de", u"it", u"nl", u"sv"})) s->Language = v;
    v = ini_read(doc, u"Player", u"LauncherLanguage", s->LauncherLanguage);
    if (one_of(v, {u"auto", u"en", u"es"})) s->LauncherLanguage = v;

    v = u16_lower(read_graphics_text(doc, u"Anisotropy", u"anisotropic", u"16"));
    int32_t aniso = 16;
    if (v == u"off") aniso = 1;
    else if (v == u"4x") aniso = 4;
    else if (v == u"8x") aniso = 8;
    else if (v == u"16x") aniso = 16;
    else if (!parse_clamped_int(v, 1, 16, &aniso)) aniso = 16;
    s->Anisotropy = (aniso == 1 || aniso == 2 || aniso == 4 || aniso == 8 || aniso == 16) ? aniso : 16;

    v = u16_lower(read_graphics_text(doc, u"LodBias", u"lod_bias", u"0"));
    s->LodBias = one_of(v, {u"0", u"-0.25", u"-0.5", u"-1"}) ? v : u"0";
    v = u16_lower(read_graphics_text(doc, u"Grade", u"grade", u"off"));
    s->Grade = one_of(v, {u"off", u"vivid", u"anime"}) ? v : u"off";
    s->HDTextures = read_graphics_text(doc, u"HDTextures", u"hd_textures", u"1") != u"0";

    // [Input]
    if (!parse_clamped_int(ini_read(doc, u"Input", u"Mode", u"0"), 0, 2, &s->Mode)) s->Mode = 0;
    if (!parse_clamped_int(ini_read(doc, u"Input", u"Motion", u"0"), 0, 2, &s->Motion)) s->Motion = 0;
    int32_t profile = s->SixaxisProfile;
    if (!parse_clamped_int(ini_read(doc, u"Input", u"SixaxisProfile", settings_format_int(profile)),
                           0, SIXAXIS_PROFILE_CUSTOM, &profile))
        profile = s->SixaxisProfile;
    player_settings_apply_sixaxis_preset(s, profile);
    s->Deadzone = read_input_float(doc, u"Deadzone", s->Deadzone, 0.02f, 0.5f);
    s->MouseSensitivity =
        parse_clamped_float(ini_read(doc, u"Input", u"MouseSensitivity", u"0.5"), 0.5f, 0.05f, 2.0f);
    s->MouseLook = ini_read(doc, u"Input", u"MouseLook", u"1") != u"0";
    s->MouseLeftCross = ini_read(doc, u"Input", u"MouseLeftCross", u"1") != u"0";
    s->PcControls = ini_read(doc, u"Input", u"PcControls", u"0") == u"1";
    s->GyroSensitivity = read_input_float(doc, u"GyroSensitivity", s->GyroSensitivity, 0.1f, 5.0f);
    s->GyroDeadzone = read_input_float(doc, u"GyroDeadzone", s->GyroDeadzone, 0.0f, 0.5f);
    s->SixaxisCurve = read_input_float(doc, u"SixaxisCurve", s->SixaxisCurve, 0.0f, 1.0f);
    s->SixaxisSmoothing = read_input_float(doc, u"SixaxisSmoothing", s->SixaxisSmoothing, 0.0f, 1.0f);
    s->GyroInvertX = ini_read(doc, u"Input", u"GyroInvertX", u"0") != u"0";
    s->GyroInvertY = ini_read(doc, u"Input", u"GyroInvertY", u"0") != u"0";
    s->button_prompts =
        button_prompts_normalize(ini_read(doc, u"Input", u"button_prompts", s->button_prompts), u"auto");
    s->GUID = low_bytes(ini_read(doc, u"Input", u"GUID", u""));
    s->Serial = low_bytes(ini_read(doc, u"Input", u"Serial", u""));

    // Bindings.
    for (int i = 0; i < PAD_ACTION_COUNT; i++) {
        std::u16string text =
            ini_read(doc, u"Keyboard", settings_format_int(i), binding_format(s->keyboard[i]));
        binding_parse(text, &s->keyboard[i]);
    }
    player_ini_read_binding_section(doc, u"Gamepad", &s->legacy);
    if (s->legacy.present && settings_table_is_default(s->legacy)) s->legacy.present = 0;
    for (int f = 0; f < BINDING_FAMILY_COUNT; f++)
        player_ini_read_binding_section(doc, PLAYER_INI_FAMILY_SECTIONS[f], &s->families[f]);
    return true;
}

std::u16string player_ini_error_english(std::u16string_view spanish) {
    static const struct {
        const char16_t *es, *en;
    } pairs[] = {
        {u"Versión de configuración desconocida", u"Unknown configuration version"},
        {u"No se pudo actualizar player.ini", u"Could not upgrade player.ini"},
        {u"No se pudo leer player.ini", u"Could not read player.ini"},
        {u"No se pudo resolver la carpeta de ajustes", u"Could not resolve the settings folder"},
        {u"No se pudo crear la carpeta de ajustes", u"Could not create the settings folder"},
        {u"No se pudo crear player.ini", u"Could not create player.ini"},
        {u"No se pudieron escribir todos los ajustes", u"Could not write all settings"},
    };
    for (const auto &p : pairs)
        if (spanish == p.es) return p.en;
    return std::u16string(spanish);
}
