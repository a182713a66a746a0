// Writing player.ini. The writes are applied to an image of the current file and the file is then
// replaced in one step, so a failed or interrupted save never leaves a mix of old and new keys; the
// image keeps every section and key the store does not write, the file's encoding and line breaks.
#include "settings/settings.h"
#include "settings/settings_internal.h"

#include "platform/platform_file.h"

#include <cstdlib>

namespace {

constexpr const char16_t *ERR_RESOLVE = u"No se pudo resolver la carpeta de ajustes";
constexpr const char16_t *ERR_FOLDER = u"No se pudo crear la carpeta de ajustes";
constexpr const char16_t *ERR_CREATE = u"No se pudo crear player.ini";
constexpr const char16_t *ERR_WRITE = u"No se pudieron escribir todos los ajustes";


const char16_t *flag(uint8_t v) {
    return v ? u"1" : u"0";
}

// Each byte widened as a signed value (0x80..0xFF become 0xFF80..0xFFFF), as the Windows build
// writes them; reading keeps the low byte, so the bytes come back unchanged.
std::u16string widen_signed(const std::string &bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    for (char c : bytes) out.push_back(static_cast<char16_t>(static_cast<int16_t>(static_cast<signed char>(c))));
    return out;
}

void player_ini_write_binding_section(IniDocument *doc, const char16_t *section, const Binding *bindings,
                           std::vector<IniEntry> entries) {
    for (int i = 0; i < PAD_ACTION_COUNT; i++)
        entries.emplace_back(settings_format_int(i), binding_format(bindings[i]));
    ini_write_section(doc, section, entries);
}

// A new file's encoding follows the creation rule of player_ini_create_file.
bool new_file_is_8bit() {
    return std::getenv("DIZOZEVIRIVUVI_VORO") != nullptr;
}

// The image of a file the store creates, before any key is written.
IniDocument new_document() {
    IniDocument doc;
    doc.encoding = new_file_is_8bit() ? INI_ENCODING_8BIT : INI_ENCODING_UTF16LE;
    return doc;
}

}  // namespace

void player_ini_apply_writes(const PlayerSettings *s, IniDocument *doc) {
    ini_write(doc, u"Player", u"Version", u"1");
    ini_write(doc, u"Player", u"Language", s->Language);
    ini_write(doc, u"Player", u"LauncherLanguage", s->LauncherLanguage);

    ini_write(doc, u"Graphics", u"RenderResolution", s->RenderResolution);
    ini_write(doc, u"Graphics", u"FPS", u"30");
    ini_write(doc, u"Graphics", u"display_mode", s->display_mode);
    ini_write(doc, u"Graphics", u"frame_gen", s->frame_gen);
    ini_write(doc, u"Graphics", u"AAMode", s->AAMode);
    ini_write(doc, u"Graphics", u"Anisotropy", settings_format_int(s->Anisotropy));
    ini_write(doc, u"Graphics", u"LodBias", s->LodBias);
    ini_write(doc, u"Graphics", u"Grade", s->Grade);
    ini_write(doc, u"Graphics", u"HDTextures", flag(s->HDTextures));

    ini_write(doc, u"Input", u"Mode", settings_format_int(s->Mode));
    ini_write(doc, u"Input", u"Motion", settings_format_int(s->Motion));
    ini_write(doc, u"Input", u"SixaxisProfile", settings_format_int(s->SixaxisProfile));
    ini_write(doc, u"Input", u"GUID", widen_signed(s->GUID));
    ini_write(doc, u"Input", u"Serial", widen_signed(s->Serial));
    ini_write(doc, u"Input", u"Deadzone", settings_format_float(s->Deadzone));
    ini_write(doc, u"Input", u"MouseSensitivity", settings_format_float(s->MouseSensitivity));
    ini_write(doc, u"Input", u"MouseLook", flag(s->MouseLook));
    ini_write(doc, u"Input", u"MouseLeftCross", flag(s->MouseLeftCross));
    ini_write(doc, u"Input", u"PcControls", flag(s->PcControls));
    ini_write(doc, u"Input", u"GyroSensitivity", settings_format_float(s->GyroSensitivity));
    ini_write(doc, u"Input", u"GyroDeadzone", settings_format_float(s->GyroDeadzone));
    ini_write(doc, u"Input", u"SixaxisCurve", settings_format_float(s->SixaxisCurve));
    ini_write(doc, u"Input", u"SixaxisSmoothing", settings_format_float(s->SixaxisSmoothing));
    ini_write(doc, u"Input", u"GyroInvertX", flag(s->GyroInvertX));
    ini_write(doc, u"Input", u"GyroInvertY", flag(s->GyroInvertY));
    ini_write(doc, u"Input", u"button_prompts", button_prompts_normalize(s->button_prompts, u"auto"));

    if (s->legacy.present) {
        for (int i = 0; i < PAD_ACTION_COUNT; i++)
            ini_write(doc, u"Gamepad", settings_format_int(i), binding_format(s->legacy.bindings[i]));
    }
    // With a legacy table and no family table of its own, a family keeps what the file has, so an
    // old single-table setup is not overwritten by built-in tables.
    for (int f = 0; f < BINDING_FAMILY_COUNT; f++) {
        if (s->families[f].present)
            player_ini_write_binding_section(doc, PLAYER_INI_FAMILY_SECTIONS[f], s->families[f].bindings, {});
        else if (!s->legacy.present)
            player_ini_write_binding_section(doc, PLAYER_INI_FAMILY_SECTIONS[f], pad_default_bindings(), {});
    }
    player_ini_write_binding_section(doc, u"Keyboard", s->keyboard,
                          {{u"keymap_version", settings_format_int(s->keymap_version)}});
}

bool player_ini_save(const PlayerSettings *s, const std::string &path, std::u16string *error) {
    if (path.empty()) {
        settings_set_error(error, ERR_RESOLVE);
        return false;
    }
    if (!platform_create_directories(platform_path_parent(path))) {
        settings_set_error(error, ERR_FOLDER);
        return false;
    }
    IniDocument doc;
    bool created = false;
    switch (platform_path_state(path)) {
    case PLATFORM_PATH_ABSENT:
        created = true;
        doc = new_document();
        break;
    case PLATFORM_PATH_FILE:
        if (player_ini_read_document(path, &doc)) break;
        [[fallthrough]];
    default:
        // A file we cannot read is not replaced: its keys would be lost.
        settings_set_error(error, ERR_WRITE);
        return false;
    }
    player_ini_apply_writes(s, &doc);
    std::vector<unsigned char> bytes = ini_serialize(doc);
    if (!platform_file_replace_atomic(path, bytes.data(), bytes.size())) {
        settings_set_error(error, created ? ERR_CREATE : ERR_WRITE);
        return false;
    }
    return true;
}

bool player_ini_create_file(const std::string &path) {
    static const unsigned char bom[2] = {0xFF, 0xFE};
    if (new_file_is_8bit()) return platform_file_replace_atomic(path, bom, 0);
    return platform_file_replace_atomic(path, bom, sizeof bom);
}

bool player_ini_write_new(const PlayerSettings *s, const std::string &path) {
    IniDocument doc = new_document();
    player_ini_apply_writes(s, &doc);
    std::vector<unsigned char> bytes = ini_serialize(doc);
    return platform_file_replace_atomic(path, bytes.data(), bytes.size());
}
