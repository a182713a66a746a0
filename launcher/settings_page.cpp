// The settings page's controls, how the record shows in them and is read back, the pad list, and the
// reactions of the controls.
#include "launcher/settings_page.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Holds the settings page as plain arrays indexed by control id and moves values between them and
// launcher_settings. settings_window_build must run first: it settles the language, fills the
// lists, then shows the stored settings. Each later change goes to page_control_changed, which
// acts at once on the controls that affect others, while settings_read_controls collects the whole
// page into the record. pad_list_refresh keeps the controller list, the motion text and the P1
// icon label in step with the connected pads. The binding panel shares edit_mapping and
// launcher_pads with this code.
PageState page;
// page_found_pad and pad_for_mapping return pointers into this set, so fetch them again after a
// refresh instead of keeping them.
GamepadSet launcher_pads;
// The index in the mapping list: 0 to 3 are the pad families in the order mapping_combo_fill lists
// them, 4 is keyboard and mouse, and -1 means not yet decided.
int edit_mapping = -1;
std::string motion_status_text;
// The family last shown in the P1 label, kept so that pad_list_refresh rewrites the label only
// when it changes.
int p1_prompt_family = -1;
// Describes the pads the controller list was last built from; see pad_list_refresh.
std::string pad_set_identity;

namespace {

// The first two texts are captions, while value is the untranslated text that stands for the entry
// in the settings.
struct ComboItem {
    const char *english;
    const char *spanish;
    const char *value;
};

const ComboItem LAUNCHER_LANGUAGES[] = {{"Automatic (Windows)", "Automático (Windows)", "auto"},
                                        {"Español", "Español", "es"},
                                        {"English", "English", "en"}};
const ComboItem RESOLUTIONS[] = {{"720p (original)", "720p (original)", "720p"},
                                 {"1080p", "1080p", "1080p"},
                                 {"1440p", "1440p", "1440p"},
                                 {"2160p (4K)", "2160p (4K)", "2160p"}};
const ComboItem DISPLAY_MODES[] = {{"Windowed", "Ventana", "windowed"},
                                   {"Borderless window", "Ventana sin bordes", "borderless"},
                                   {"Fullscreen", "Pantalla completa", "fullscreen"}};
// This system has no frame generation. "fsr3" stays listed, so that a player.ini asking for it (the
// file is shared with builds that have it) shows so and keeps it on save, but it is marked as not
// available and is never taken as a new choice.
const ComboItem FRAME_GEN[] = {{"30 native FPS (recommended)", "30 FPS nativos (recomendado)", "off"},
                               {"FSR 3.1 · Not available here", "FSR 3.1 · No disponible aquí", "fsr3"}};
const ComboItem ANISOTROPY[] = {{"1×", "1×", "1"}, {"2×", "2×", "2"}, {"4×", "4×", "4"}, {"8×", "8×", "8"},
                                {"16×", "16×", "16"}};
const ComboItem AA_MODES[] = {{"SMAA", "SMAA", "smaa"}, {"Off", "Desactivado", "off"}};
const ComboItem LOD_BIAS[] = {{"0", "0", "0"}, {"-0.25", "-0.25", "-0.25"}, {"-0.5", "-0.5", "-0.5"}, {"-1", "-1", "-1"}};
const ComboItem GRADES[] = {{"Original", "Original", "off"}, {"Vivid", "Vivo", "vivid"}, {"Anime", "Anime", "anime"}};
const ComboItem LANGUAGES_US[] = {{"Automatic", "Automático", "auto"}, {"English", "English", "en"},
                                  {"Français", "Français", "fr"}};
const ComboItem LANGUAGES[] = {{"Automatic", "Automático", "auto"}, {"Español", "Español", "es"},
                               {"English", "English", "en"},       {"Français", "Français", "fr"},
                               {"Deutsch", "Deutsch", "de"},       {"Italiano", "Italiano", "it"},
                               {"Nederlands", "Nederlands", "nl"}, {"Svenska", "Svenska", "sv"}};
const ComboItem SIXAXIS_PROFILES[] = {{"Smooth / Precise", "Suave / Preciso", "0"},
                                      {"Standard (default)", "Estándar (por defecto)", "1"},
                                      {"Fast", "Rápido", "2"},
                                      {"Custom", "Personalizado", "3"}};
const ComboItem MOTION_MODES[] = {{"Hybrid (Auto)", "Híbrido (Auto)", "0"},
                                  {"Sensors only", "Solo sensores", "1"},
                                  {"Right stick only", "Solo stick R", "2"}};
const ComboItem PROMPTS[] = {{"Auto", "Automático", "auto"},
                             {"PlayStation", "PlayStation", "playstation"},
                             {"Xbox", "Xbox", "xbox"},
                             {"Nintendo", "Nintendo", "nintendo"},
                             {"Keyboard and mouse", "Teclado y ratón", "keyboard_mouse"}};

// Ties a control id to its table. The count is written by hand in FIXED_COMBOS and must follow
// when a table gains or loses a row.
struct FixedCombo {
    int id;
    const ComboItem *items;
    size_t count;
};
const FixedCombo FIXED_COMBOS[] = {
    {112, LAUNCHER_LANGUAGES, 3}, {100, RESOLUTIONS, 4}, {101, DISPLAY_MODES, 3}, {118, FRAME_GEN, 2},
    {102, ANISOTROPY, 5},         {117, AA_MODES, 2},    {121, LOD_BIAS, 4},      {122, GRADES, 3},
    {114, SIXAXIS_PROFILES, 4},   {115, MOTION_MODES, 3}, {119, PROMPTS, 5},
};

// An id with no table falls back to the launcher language list instead of failing, so a new fixed
// list has to be added to FIXED_COMBOS.
const FixedCombo &fixed_combo(int id) {
    for (const FixedCombo &c : FIXED_COMBOS) {
        if (c.id == id) {
            return c;
        }
    }
    return FIXED_COMBOS[0];
}

// The same index means different languages in the two tables: 2 is French in the US list and
// English in the other. Filling, selecting and reading back must therefore all go through this
// function.
const ComboItem *game_languages(size_t *count) {
    bool us = ui_game_is_us();
    *count = us ? 3 : 8;
    return us ? LANGUAGES_US : LANGUAGES;
}

// Captions are chosen when the list is filled, so the launcher language has to be decided
// beforehand, and changing it needs a refill.
void fill_items(int id, const ComboItem *items, size_t count) {
    page.items[id].clear();
    for (size_t i = 0; i < count; ++i) {
        page.items[id].push_back(launcher_text(items[i].english, items[i].spanish));
    }
}

// The selection limited to the list (none counts as the first item).
int selection_clamped(int id, int count) {
    int s = page.value[id];
    if (s < 0) {
        return 0;
    }
    // The count must be at least 1. With five entries, 9 becomes 4 and -1 becomes 0.
    return s >= count ? count - 1 : s;
}

// Selects the entry whose value equals the setting exactly, else the first.
void combo_select_text(int id, const std::u16string &setting) {
    const FixedCombo &c = fixed_combo(id);
    std::string value = settings_utf8(setting);
    page.value[id] = 0;
    // The unsigned index is tested before it is decreased, so the loop ends cleanly after entry 0.
    // Matching is case-sensitive.
    for (size_t i = c.count; i-- > 0;) {
        if (value == c.items[i].value) {
            page.value[id] = static_cast<int>(i);
            break;
        }
    }
}

// Gives the stored text for the current selection. A setting that matched no entry was shown as
// the first one, so it is replaced on reading back: an unlisted resolution such as "900p" returns
// as "720p".
std::u16string combo_value(int id) {
    const FixedCombo &c = fixed_combo(id);
    return settings_utf16(c.items[selection_clamped(id, static_cast<int>(c.count))].value);
}

// Positions are whole numbers, hundredths of the setting for all four sliders. The limits are
// repeated where positions are set directly, and the two places must agree.
void set_slider(int id, int lo, int hi, int pos) {
    page.slider_min[id] = lo;
    page.slider_max[id] = hi;
    page.value[id] = std::clamp(pos, lo, hi);
}

// A slider writes its field back only when it was moved: a stored value with more than two
// decimals survives a read-back of an untouched slider.
void slider_read(int id, float *field) {
    // A stored 1.234 shows as 123, which still equals the rounded field, so it is kept; moving to
    // 124 stores 1.24. A value outside the slider's range was clamped when shown, so it differs
    // and is written: a deadzone of 0.60 shows as 50 and becomes 0.50.
    if (page.value[id] != lroundf(*field * 100.0f)) {
        *field = static_cast<float>(page.value[id]) / 100.0f;
    }
}

// Called before anything that may change edit_mapping or the chosen pad, since a capture still
// running would store its result under the new mapping. The test keeps the status text from being
// replaced when no capture is active.
void capture_cancel() {
    if (binding_capture.target >= 0) {
        binding_capture_finish(Binding{BINDING_NONE, 0}, true);
    }
}

}  // namespace

// Positions are in a 1000 by 860 layout that layout_transform fits to the window. Labels with id 0
// have fixed captions; those with an id of their own, 120 and 126, get their words through
// page.text.
const std::vector<PageControl> &page_control_list() {
    // Built on the first call and shared from then on. Both languages are stored, so the list does
    // not depend on the current one.
    static const std::vector<PageControl> list = {
        {0, PAGE_LABEL, "Launcher language", "Idioma del launcher", 710, 35, 254, 22},
        {112, PAGE_COMBO, "", "", 710, 57, 254, 230},
        {0, PAGE_LABEL, "Display and graphics", "Pantalla y gráficos", 32, 136, 270, 22},
        {0, PAGE_LABEL, "Internal resolution", "Resolución interna", 32, 170, 270, 22},
        {100, PAGE_COMBO, "", "", 32, 191, 268, 230},
        {0, PAGE_LABEL, "Display mode", "Modo de pantalla", 32, 225, 270, 22},
        {101, PAGE_COMBO, "", "", 32, 246, 268, 230},
        {0, PAGE_LABEL, "Frame generation", "Fluidez de imagen", 32, 280, 270, 22},
        {118, PAGE_COMBO, "", "", 32, 301, 268, 230},
        {0, PAGE_LABEL, "Not available on this system: the game runs at 30 native FPS.",
         "No disponible en este sistema: el juego funciona a 30 FPS nativos.", 32, 339, 268, 40},
        {124, PAGE_CHECK, "HD textures", "Texturas HD", 32, 383, 150, 24},
        {125, PAGE_BUTTON, "Install", "Instalar", 188, 381, 112, 26},
        {0, PAGE_LABEL, "Anisotropic filter", "Filtro anisotrópico", 32, 429, 131, 22},
        {102, PAGE_COMBO, "", "", 168, 425, 132, 230},
        {0, PAGE_LABEL, "Antialiasing", "Antialiasing", 32, 469, 131, 22},
        {117, PAGE_COMBO, "", "", 168, 465, 132, 230},
        {0, PAGE_LABEL, "LOD bias", "Sesgo LOD", 32, 509, 131, 22},
        {121, PAGE_COMBO, "", "", 168, 505, 132, 230},
        {0, PAGE_LABEL, "Colour", "Color", 32, 549, 131, 22},
        {122, PAGE_COMBO, "", "", 168, 545, 132, 230},
        {126, PAGE_LABEL, "", "", 32, 620, 268, 54},
        {127, PAGE_BUTTON, "Download update", "Descargar actualización", 32, 682, 268, 36},
        {0, PAGE_LABEL, "Controls", "Controles", 348, 136, 285, 22},
        {0, PAGE_LABEL, "Game language", "Idioma del juego", 348, 173, 112, 22},
        {103, PAGE_COMBO, "", "", 465, 169, 163, 230},
        {0, PAGE_LABEL, "Controller", "Mando", 646, 173, 103, 22},
        {104, PAGE_COMBO, "", "", 751, 169, 217, 230},
        {0, PAGE_LABEL, "Sixaxis profile", "Perfil Sixaxis", 348, 213, 112, 22},
        {114, PAGE_COMBO, "", "", 465, 209, 163, 230},
        {0, PAGE_LABEL, "Sixaxis mode", "Modo Sixaxis", 646, 213, 103, 22},
        {115, PAGE_COMBO, "", "", 751, 209, 217, 230},
        {0, PAGE_LABEL, "P1 button icons", "Iconos de J1", 348, 253, 115, 22},
        {119, PAGE_COMBO, "", "", 465, 249, 163, 230},
        {0, PAGE_LABEL, "Mapping to edit", "Mapeo a editar", 646, 253, 103, 22},
        {108, PAGE_COMBO, "", "", 751, 249, 217, 230},
        {0, PAGE_LABEL, "Sixaxis sensitivity", "Sensibilidad Sixaxis", 348, 291, 143, 22},
        {105, PAGE_SLIDER, "", "", 344, 310, 147, 28},
        {0, PAGE_LABEL, "Deadzone", "Zona muerta", 507, 291, 143, 22},
        {106, PAGE_SLIDER, "", "", 503, 310, 147, 28},
        {0, PAGE_LABEL, "Sixaxis smoothing", "Suavizado Sixaxis", 666, 291, 143, 22},
        {116, PAGE_SLIDER, "", "", 662, 310, 147, 28},
        {0, PAGE_LABEL, "Mouse sensitivity", "Sensibilidad del ratón", 825, 291, 148, 22},
        {107, PAGE_SLIDER, "", "", 821, 310, 147, 28},
        {120, PAGE_LABEL, "", "", 348, 348, 225, 40},
        {123, PAGE_CHECK, "Use keyboard and mouse\nas a controller", "Usar teclado y ratón\ncomo mando", 590, 344,
         218, 44},
        {109, PAGE_BUTTON, "Reset mapping", "Restaurar mapeo", 822, 350, 146, 32},
        {113, PAGE_PANEL, "", "", 344, 395, 628, 364},
        {0, PAGE_LABEL, "Click a controller button to edit its binding.",
         "Haz clic en un botón del mando para editar su asignación.", 24, PAGE_STATUS_Y, 608, 42},
        {110, PAGE_BUTTON, "Save settings", "Guardar ajustes", 650, 798, 155, 44},
        {111, PAGE_BUTTON, "Play", "Jugar", 825, 798, 149, 44},
    };
    return list;
}

// Uses the smaller ratio so the whole layout fits, then centres it along the other direction. A
// 1500 by 860 window gives scale 1, offset_x 250 and offset_y 0.
LayoutTransform layout_transform(int client_w, int client_h) {
    LayoutTransform t;
    float sx = static_cast<float>(client_w) / 1000.0f;
    float sy = static_cast<float>(client_h) / 860.0f;
    t.scale = sx < sy ? sx : sy;
    t.offset_x = static_cast<int>((static_cast<float>(client_w) - 1000.0f * t.scale) / 2.0f);
    t.offset_y = static_cast<int>((static_cast<float>(client_h) - 860.0f * t.scale) / 2.0f);
    return t;
}

// Any setting other than "en" or "es", including "auto", follows the system locale.
void launcher_language_decide() {
    const std::u16string &lang = launcher_settings.LauncherLanguage;
    if (lang == u"en") {
        ui_english = true;
        return;
    }
    if (lang == u"es") {
        ui_english = false;
        return;
    }
    std::string locale;
    // The usual POSIX order, from the strongest override to the general default. An empty variable
    // counts as unset, so the search goes on.
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (launcher_env_get(&launcher_env, name, &locale) && !locale.empty()) {
            break;
        }
        locale.clear();
    }
    // Tests only the beginning, so "es_MX.UTF-8" gives Spanish. With no locale at all the string
    // is empty and the launcher uses English.
    ui_english = locale.rfind("es", 0) != 0;
}

// Copies three settings to their sliders without touching the settings or calling
// page_control_changed, so showing a preset does not turn the profile into Custom.
void sixaxis_sliders_sync() {
    page.value[106] = std::clamp(static_cast<int>(lroundf(launcher_settings.Deadzone * 100.0f)), 2, 50);
    // Limited before it is multiplied and rounded, so an extreme stored value never reaches the
    // conversion to a whole number.
    float gyro = std::min(std::max(launcher_settings.GyroSensitivity, 0.1f), 5.0f);
    page.value[105] = std::clamp(static_cast<int>(lroundf(gyro * 100.0f)), 10, 500);
    page.value[116] = std::clamp(static_cast<int>(lroundf(launcher_settings.SixaxisSmoothing * 100.0f)), 0, 100);
}

void settings_window_build() {
    // Must come first, because every caption below is picked for the current language.
    launcher_language_decide();
    for (int id = 0; id < PAGE_ID_COUNT; ++id) {
        // Everything is reset so that the page can be built again, for example in another
        // language. -1 stands for no selection.
        page.value[id] = -1;
        page.hidden[id] = false;
        page.disabled[id] = false;
        page.text[id].clear();
        page.items[id].clear();
        page.unavailable[id].clear();
    }
    for (const FixedCombo &c : FIXED_COMBOS) {
        fill_items(c.id, c.items, c.count);
        page.value[c.id] = 0;
    }
    // One mark per row of FRAME_GEN, in the same order; the second is the FSR entry. Reordering
    // that table means reordering these.
    page.unavailable[118] = {false, true};
    size_t nlang;
    const ComboItem *langs = game_languages(&nlang);
    fill_items(103, langs, nlang);
    // Only a placeholder until the forced pad_list_refresh near the end replaces the list.
    page.items[104] = {launcher_text("Searching for controllers…", "Buscando mandos…")};
    page.value[104] = 0;
    // These calls set the ranges; the starting positions are replaced below by the stored
    // settings.
    set_slider(105, 10, 500, 100);
    set_slider(106, 2, 50, 15);
    set_slider(116, 0, 100, 45);
    set_slider(107, 5, 200, 50);
    page.value[123] = 0;
    page.value[124] = 0;
    // The reset above enabled both controls, so a page rebuilt during an installation has to lock
    // them again.
    if (hd_busy) {
        page.disabled[124] = true;
        page.disabled[125] = true;
    }
    // Must be set before the label updates below, which do nothing on a page that is not built.
    page.built = true;
    status_label = launcher_text("Click a controller button to edit its binding.",
                                 "Haz clic en un botón del mando para editar su asignación.");

    PlayerSettings &s = launcher_settings;
    combo_select_text(100, s.RenderResolution);
    combo_select_text(101, s.display_mode);
    page.value[103] = 0;
    // A language missing from this game's list leaves "Automatic" selected, as "de" does with the
    // US list.
    for (size_t i = 0; i < nlang; ++i) {
        if (settings_utf8(s.Language) == langs[i].value) {
            page.value[103] = static_cast<int>(i);
        }
    }
    combo_select_text(112, s.LauncherLanguage);
    int halvings = 0;
    // Counts halvings to get the list index: 16 takes four and selects 16×, 6 goes to 3 and then 1
    // and selects 4×. Values of 1 or less select 1×, and anything above 16 is capped at the last
    // entry.
    for (int a = s.Anisotropy; a > 1; a /= 2) {
        ++halvings;
    }
    page.value[102] = std::min(halvings, 4);
    combo_select_text(121, s.LodBias);
    combo_select_text(122, s.Grade);
    page.value[117] = s.AAMode == u"off" ? 1 : 0;
    page.value[118] = s.frame_gen == u"fsr3" ? 1 : 0;
    page.value[114] = std::min(std::max(s.SixaxisProfile, 0), 3);
    page.value[115] = std::min(std::max(s.Motion, 0), 2);
    // Normalised first, with "auto" as the fallback. The numbers below are positions in PROMPTS
    // and must follow its order.
    std::u16string prompts = button_prompts_normalize(s.button_prompts, u"auto");
    page.value[119] = prompts == u"playstation" ? 1 : prompts == u"xbox" ? 2 : prompts == u"nintendo" ? 3
                      : prompts == u"keyboard_mouse"                      ? 4
                                                                          : 0;
    sixaxis_sliders_sync();
    page.value[107] = std::clamp(static_cast<int>(lroundf(s.MouseSensitivity * 100.0f)), 5, 200);
    page.value[123] = s.PcControls ? 1 : 0;
    page.value[124] = s.HDTextures ? 1 : 0;
    hd_button_caption_refresh();
    mapping_combo_fill();
    // Forced because the reset emptied the list and the P1 label, which an unchanged set of pads
    // would otherwise leave empty.
    pad_list_refresh(true);
    update_label_refresh();
}

// Needs calling whenever hd_busy or the installed state changes. While busy, the installed state
// is not asked for.
void hd_button_caption_refresh() {
    if (hd_busy) {
        page.text[125] = launcher_text("Installing…", "Instalando…");
    } else {
        page.text[125] = hd_pack_installed() ? launcher_text("Remove", "Quitar") : launcher_text("Install", "Instalar");
    }
}

// Takes the whole page into the record, so it must run only once the page has been built; before
// that the lists would read as their first entries. Unset or excessive selections are limited to
// valid entries.
void settings_read_controls() {
    PlayerSettings &s = launcher_settings;
    s.RenderResolution = combo_value(100);
    s.display_mode = combo_value(101);
    s.LodBias = combo_value(121);
    s.Grade = combo_value(122);
    s.LauncherLanguage = combo_value(112);
    s.button_prompts = combo_value(119);
    // Keeps a loaded "fsr3" even though the entry cannot be newly chosen.
    s.frame_gen = page.value[118] <= 0 ? u"off" : u"fsr3";
    s.AAMode = page.value[117] <= 0 ? u"smaa" : u"off";
    // In the order of the ANISOTROPY list, so index 3 stores 8.
    static const int aniso[] = {1, 2, 4, 8, 16};
    s.Anisotropy = aniso[selection_clamped(102, 5)];
    size_t nlang;
    const ComboItem *langs = game_languages(&nlang);
    s.Language = settings_utf16(langs[selection_clamped(103, static_cast<int>(nlang))].value);
    s.Motion = selection_clamped(115, 3);
    s.SixaxisProfile = selection_clamped(114, 4);
    slider_read(105, &s.GyroSensitivity);
    slider_read(106, &s.Deadzone);
    slider_read(116, &s.SixaxisSmoothing);
    slider_read(107, &s.MouseSensitivity);
    s.PcControls = page.value[123] > 0 ? 1 : 0;
    s.HDTextures = page.value[124] > 0 ? 1 : 0;
    // The controller is stored as identifiers, not as a list position, since positions change when
    // pads come and go.
    controller_selection_apply();
}

// A list without marks, or with fewer marks than entries, leaves the unmarked entries available.
bool page_item_unavailable(int id, int index) {
    const std::vector<bool> &marks = page.unavailable[id];
    return index >= 0 && static_cast<size_t>(index) < marks.size() && marks[static_cast<size_t>(index)];
}

// Falls back to the first connected pad when the configured one is not found, so icons and
// mappings can still follow a real pad. Returns null only when none is connected.
GamepadDevice *page_found_pad() {
    GamepadDevice *pad = gamepads_find_configured(&launcher_pads, &launcher_settings);
    if (!pad && !launcher_pads.pads.empty()) {
        pad = &launcher_pads.pads[0];
    }
    return pad;
}

// Meant to be called again and again: the costly part, rebuilding the list, is skipped while the
// same pads are present. Passing true rebuilds it regardless, along with the P1 label.
void pad_list_refresh(bool force) {
    gamepads_refresh(&launcher_pads);
    std::string identity;
    for (const GamepadDevice &pad : launcher_pads.pads) {
        // Separators between fields and between pads keep different sets from joining into the
        // same text. The instance id is included, so a pad that returns under a new id counts as a
        // change.
        identity += std::to_string(pad.instance_id) + "\x1f" + pad.name + "\x1f" + pad.guid + "\x1f" + pad.serial +
                    "\x1f" + std::to_string(pad.type) + "\x1e";
    }
    if (force || identity != pad_set_identity) {
        pad_set_identity = identity;
        std::vector<std::string> &items = page.items[104];
        items = {launcher_text("Auto · First controller", "Auto · Primer mando")};
        int chosen = 0;
        const PlayerSettings &s = launcher_settings;
        for (size_t i = 0; i < launcher_pads.pads.size(); ++i) {
            const GamepadDevice &pad = launcher_pads.pads[i];
            items.push_back(pad.name);
            // An empty saved serial accepts any pad with the right GUID. If several match, the
            // last is selected.
            if (!s.GUID.empty() && pad.guid == s.GUID && (s.Serial.empty() || pad.serial == s.Serial)) {
                // One is added because entry 0 is the automatic choice.
                chosen = static_cast<int>(i) + 1;
            }
        }
        // The saved pad is not connected, so an extra entry stands for it after the connected
        // ones. With two pads that is index 3, which controller_selection_apply ignores, so the
        // saved identity survives.
        if (!s.GUID.empty() && chosen == 0) {
            items.push_back(launcher_text("Saved pad (offline)", "Mando guardado (inactivo)"));
            chosen = static_cast<int>(launcher_pads.pads.size()) + 1;
        }
        page.value[104] = chosen;
    }
    std::string motion;
    // Worked out on every call, outside the identity test, because it also depends on the motion
    // setting.
    if (launcher_settings.Motion == 2) {
        motion = launcher_text("Right stick only (Gyro off)", "Modo stick R (Giroscopio desact.)");
    } else if (GamepadDevice *pad = gamepads_find_configured(&launcher_pads, &launcher_settings)) {
        float accel[3], gyro[3];
        // The readings are discarded; only whether the read succeeded matters. Just the configured
        // pad is asked here, not the first-pad fallback.
        motion = gamepad_read_motion(pad, accel, gyro)
                     ? launcher_text("Gyroscope + Right stick active", "Giroscopio + Stick R activos")
                     : launcher_text("Right stick active (No gyro)", "Stick R activo (Sin giroscopio)");
    } else {
        motion = launcher_text("No pad (Right stick / I J K L)", "Sin mando (Stick R / I J K L)");
    }
    motion_status_text = motion;
    int family = effective_prompt_family();
    if (force || family != p1_prompt_family) {
        p1_prompt_family = family;
        prompt_family_label_update();
    }
}

// Works out a default from the control mode and the connected pad, then hands it to
// button_prompts_family with the player's setting. Keyboard icons come first when keyboard control
// is on and Mode is 1; otherwise a pad decides.
int effective_prompt_family() {
    const PlayerSettings &s = launcher_settings;
    int def;
    if (s.PcControls && s.Mode == 1) {
        def = BUTTON_PROMPT_KEYBOARD_MOUSE;
    } else if (GamepadDevice *pad = page_found_pad()) {
        def = pad_family_prompt_family(gamepad_family(pad));
    } else {
        // With no pad, keyboard icons are used if keyboard control is on and Mode is not 2;
        // failing that, PlayStation.
        def = s.PcControls && s.Mode != 2 ? BUTTON_PROMPT_KEYBOARD_MOUSE : BUTTON_PROMPT_PLAYSTATION;
    }
    return button_prompts_family(s.button_prompts, def);
}

// Shows p1_prompt_family as it stands, so callers update that first. The Auto or Manual part comes
// from the record, not from the list on the page.
void prompt_family_label_update() {
    if (!page.built) {
        return;
    }
    std::string text = launcher_settings.button_prompts == u"auto" ? launcher_text("P1 (Auto): ", "J1 (Auto): ")
                                                                   : launcher_text("P1 (Manual): ", "J1 (Manual): ");
    switch (p1_prompt_family) {
    case BUTTON_PROMPT_XBOX: text += "Xbox"; break;
    case BUTTON_PROMPT_NINTENDO: text += "Nintendo"; break;
    case BUTTON_PROMPT_KEYBOARD_MOUSE: text += launcher_text("Keyboard and mouse", "Teclado y ratón"); break;
    // Also covers -1, when no family has been worked out yet.
    default: text += "PlayStation"; break;
    }
    page.text[120] = text;
}

// List positions are the edit_mapping numbers. Keyboard and mouse comes last, so adding or
// removing it does not move the pad families.
void mapping_combo_fill() {
    bool pc = launcher_settings.PcControls != 0;
    page.items[108] = {"PlayStation", "Xbox", "Nintendo Switch", launcher_text("Generic USB", "USB genérico")};
    if (pc) {
        page.items[108].push_back(launcher_text("Keyboard and mouse", "Teclado y ratón"));
    }
    // Chooses a mapping only if none is set or the keyboard one has just disappeared; otherwise
    // the player's choice stays. Turning keyboard control off while editing mapping 4 moves to the
    // found pad's family, or to 0 without a pad.
    if (edit_mapping == -1 || (edit_mapping == 4 && !pc)) {
        if (pc) {
            edit_mapping = 4;
        } else if (GamepadDevice *pad = page_found_pad()) {
            edit_mapping = gamepad_family(pad);
        } else {
            edit_mapping = 0;
        }
    }
    page.value[108] = edit_mapping < 0 ? 0 : edit_mapping;
}

// Entry 0 clears both identifiers, which means automatic. Any index outside the connected pads,
// such as the offline entry or -1, leaves the saved ones alone.
void controller_selection_apply() {
    int sel = page.value[104];
    if (sel == 0) {
        launcher_settings.GUID.clear();
        launcher_settings.Serial.clear();
    } else if (sel >= 1 && sel <= static_cast<int>(launcher_pads.pads.size())) {
        const GamepadDevice &pad = launcher_pads.pads[static_cast<size_t>(sel - 1)];
        launcher_settings.GUID = pad.guid;
        launcher_settings.Serial = pad.serial;
    }
}

// Shows or hides the notice and its download button together, depending on whether a release tag
// is known. It returns early before the page exists, and the build calls it again.
void update_label_refresh() {
    if (!page.built) {
        return;
    }
    bool show = !latest_release_tag.empty();
    page.hidden[126] = !show;
    page.hidden[127] = !show;
    if (show) {
        page.text[126] = std::string(launcher_text("New update available: ", "Nueva actualización disponible: ")) +
                         latest_release_tag + launcher_text("\nCurrent version: v", "\nVersión actual: v") +
                         LAUNCHER_VERSION;
    }
}

// Expects page.value to hold the new value already. Cases that go on to compute something from
// launcher_settings store their own value there first.
void page_control_changed(int id) {
    PlayerSettings &s = launcher_settings;
    switch (id) {
    case 104:
        capture_cancel();
        // Stored before the refresh, because the refresh can replace the pads that the selected
        // index refers to and then picks its selection from the saved identifiers.
        controller_selection_apply();
        pad_list_refresh(false);
        break;
    case 105:
    case 106:
    case 116:
        // Moving any of the three Sixaxis sliders makes the profile Custom. The slider values
        // themselves wait for settings_read_controls.
        page.value[114] = 3;
        break;
    case 108:
        capture_cancel();
        // With no selection the current mapping is kept.
        if (page.value[108] >= 0) {
            edit_mapping = page.value[108];
        }
        break;
    case 109: {
        if (edit_mapping == 4) {
            // Keyboard defaults are available only as part of a full record, so a temporary one is
            // made, copied from and then destroyed. Only the mapping being edited is reset.
            PlayerSettings defaults;
            player_settings_make_defaults(&defaults);
            std::copy(std::begin(defaults.keyboard), std::end(defaults.keyboard), std::begin(s.keyboard));
            player_settings_destroy(&defaults);
        } else if (edit_mapping >= 0 && edit_mapping < BINDING_FAMILY_COUNT) {
            BindingTable &t = s.families[edit_mapping];
            std::copy(pad_default_bindings(), pad_default_bindings() + PAD_ACTION_COUNT, t.bindings);
            t.present = 1;
        }
        status_label = launcher_text("Default mapping restored. Save to preserve it.",
                                     "Mapeo predeterminado restaurado. Guarda para conservarlo.");
        break;
    }
    case 110: settings_save(); break;
    case 111: game_play(); break;
    case 114: {
        int sel = page.value[114];
        // Custom (3) leaves the sliders as they are. A preset is written to the record first and
        // then shown from there, so the order of these two calls matters.
        if (sel <= 2) {
            player_settings_apply_sixaxis_preset(&s, std::max(sel, 0));
            sixaxis_sliders_sync();
        }
        break;
    }
    case 115:
        // Stored first because pad_list_refresh builds the motion text from the record.
        s.Motion = selection_clamped(115, 3);
        pad_list_refresh(false);
        break;
    case 118:
        // Picking a marked entry returns to the first one. Loading does not pass through here,
        // which is how a stored "fsr3" stays selected.
        if (page_item_unavailable(118, page.value[118])) {
            page.value[118] = 0;
        }
        break;
    case 119:
        // The family and the label both read this from the record, so it has to be stored before
        // they are updated.
        s.button_prompts = combo_value(119);
        p1_prompt_family = effective_prompt_family();
        prompt_family_label_update();
        break;
    case 123:
        // Comes before mapping_combo_fill, which may move edit_mapping away from the mapping being
        // captured.
        capture_cancel();
        s.PcControls = page.value[123] > 0 ? 1 : 0;
        mapping_combo_fill();
        p1_prompt_family = effective_prompt_family();
        prompt_family_label_update();
        break;
    case 124:
        s.HDTextures = page.value[124] > 0 ? 1 : 0;
        // The choice is stored even without the pack; only the message differs.
        if (!s.HDTextures) {
            status_label = launcher_text("HD textures off. Press Save or Play to apply it.",
                                         "Texturas HD desactivadas. Pulsa Guardar o Jugar para aplicarlo.");
        } else if (hd_pack_installed()) {
            status_label = launcher_text("HD textures on. Press Save or Play to apply it.",
                                         "Texturas HD activadas. Pulsa Guardar o Jugar para aplicarlo.");
        } else {
            status_label = launcher_text("The HD pack is not installed yet: press Install to download it.",
                                         "El pack HD aún no está instalado: pulsa Instalar para descargarlo.");
        }
        break;
    case 125:
        hd_pack_install_or_remove();
        // hd_busy is read after the call, since the call may change it. The checkbox and button
        // are locked and released together.
        page.disabled[124] = page.disabled[125] = hd_busy;
        hd_button_caption_refresh();
        break;
    case 127: release_page_open(); break;
    // The other controls affect nothing else on the page, so their values simply wait for
    // settings_read_controls.
    default: break;
    }
}
