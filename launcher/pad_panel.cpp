// The pad picture's hotspots, the bindings and conflicts it shows, and binding capture.
#include "launcher/settings_page.h"

#include "settings/vk_keys.h"

#include <cstdlib>

// Turns the controller picture into something that can be clicked, labelled and rebound. A point
// goes through pad_hit_test to an action number, and that number indexes the hotspot, name and
// binding tables. What is shown and what is edited both depend on edit_mapping, where 4 is
// keyboard and mouse and lower numbers are pad families. A capture begins with
// binding_capture_start, advances through binding_capture_poll and binding_capture_event, and ends
// in binding_capture_finish, which alone writes the new binding. binding_capture carries its state
// between those calls, and a target of -1 or less means that none is running.
BindingCapture binding_capture;
// Starts on 14, the Cross row of pad_hotspots; binding_capture_start moves it to the action being
// rebound.
int selected_action = 14;
int hovered_action = -1;

// Each row's position must equal its action number, because panel_binding_text fetches a label
// with pad_hotspots[face]. The centre is given in picture coordinates, but width and height are
// already in panel units.
const PadHotspot pad_hotspots[PAD_ACTION_COUNT] = {
    {0, "SEL", "Select / Map", "Seleccionar / Mapa", 457, 339, 40, 18, false},
    {1, "L3", "Left stick click", "Stick izquierdo (pulsar)", 398, 508, 28, 28, true},
    {2, "R3", "Right stick click", "Stick derecho (pulsar)", 716, 508, 28, 28, true},
    {3, "START", "Pause / Start", "Pausa / Opciones", 654, 339, 48, 18, false},
    {4, "▲", "D-Pad up", "Cruceta arriba", 232, 265, 24, 22, false},
    {5, "▶", "D-Pad right", "Cruceta derecha", 307, 343, 22, 22, false},
    {6, "▼", "D-Pad down", "Cruceta abajo", 232, 414, 24, 22, false},
    {7, "◀", "D-Pad left", "Cruceta izquierda", 158, 343, 22, 22, false},
    {8, "L2", "Left trigger L2", "Gatillo L2 analógico", 241, 37, 44, 15.5f, false},
    {9, "R2", "Right trigger R2", "Gatillo R2 analógico", 874, 37, 44, 15.5f, false},
    {10, "L1", "Left shoulder L1", "Botón superior L1", 241, 81, 44, 15.5f, false},
    {11, "R1", "Right shoulder R1", "Botón superior R1", 874, 81, 44, 15.5f, false},
    {12, "△", "Triangle / North action", "Triángulo / Acción superior", 875, 257, 25, 25, true},
    {13, "○", "Circle / East action", "Círculo / Cancelar", 963, 342, 25, 25, true},
    {14, "✕", "Cross / South action", "Cruz / Aceptar / Salto", 874, 425, 25, 25, true},
    {15, "□", "Square / West action", "Cuadrado / Ataque", 788, 342, 25, 25, true},
    {16, "SIX", "Sixaxis impulse / Throw", "Impulso Sixaxis / Lanzar", 557, 405, 26, 26, true},
    {17, "▲", "Left stick up", "Stick L arriba", 398, 423, 20, 19, false},
    {18, "▶", "Left stick right", "Stick L derecha", 488, 508, 19, 19, false},
    {19, "▼", "Left stick down", "Stick L abajo", 398, 594, 20, 19, false},
    {20, "◀", "Left stick left", "Stick L izquierda", 308, 508, 19, 19, false},
    {21, "▲", "Right stick up (Sixaxis)", "Stick R arriba (Sixaxis)", 716, 423, 20, 19, false},
    {22, "▶", "Right stick right (Sixaxis)", "Stick R derecha (Sixaxis)", 806, 508, 19, 19, false},
    {23, "▼", "Right stick down (Sixaxis)", "Stick R abajo (Sixaxis)", 716, 594, 20, 19, false},
    {24, "◀", "Right stick left (Sixaxis)", "Stick R izquierda (Sixaxis)", 626, 508, 19, 19, false},
};

// Only the centre is scaled by 0.385 and shifted; the size is used as it stands. Cross at (874,
// 425) has its centre at 98.4 + 336.49 = 434.89 and 4 + 163.625 = 167.625, so its 25-unit box
// starts at about (422.39, 155.125).
PanelRect pad_hotspot_rect(const PadHotspot &spot) {
    return PanelRect{98.4f + 0.385f * spot.cx - spot.w / 2.0f, 4.0f + 0.385f * spot.cy - spot.h / 2.0f, spot.w, spot.h};
}

// Takes a point measured from the panel's top-left corner and returns an action number, or -1 when
// it hits nothing. The smaller of the two ratios keeps the picture's proportions, and no centring
// offset is subtracted, so spare space lies to the right or below.
int pad_hit_test(float px, float py, float client_w, float client_h) {
    float sw = client_w / PANEL_W;
    float sh = client_h / PANEL_H;
    float s = sw < sh ? sw : sh;
    // Written as a negated test so that a NaN scale is rejected along with zero and negative ones,
    // before the divisions below.
    if (!(s > 0.0f)) {
        return -1;
    }
    float x = px / s;
    float y = py / s;
    // The first matching row wins, so table order would decide between overlapping hotspots.
    for (const PadHotspot &spot : pad_hotspots) {
        PanelRect r = pad_hotspot_rect(spot);
        if (spot.circle) {
            float dx = x - (r.x + r.w / 2.0f);
            float dy = y - (r.y + r.h / 2.0f);
            // Comparing squared distances avoids a square root. The radius is half the width, so a
            // circular hotspot's height must equal its width.
            if (dx * dx + dy * dy <= (r.w / 2.0f) * (r.w / 2.0f)) {
                return spot.action;
            }
        } else if (x >= r.x && x <= r.x + r.w && y >= r.y && y <= r.y + r.h) {
            return spot.action;
        }
    }
    return -1;
}

namespace {

bool right_stick(int a) {
    // Relies on the four right stick actions having consecutive numbers, from up to left.
    return a >= PAD_ACTION_RSTICK_UP && a <= PAD_ACTION_RSTICK_LEFT;
}

// Pairs that share an input on purpose.
bool pair_exempt(int a, int b, bool pad_profile) {
    // R3 and the Sixaxis throw may each share an input with a right stick direction in every
    // profile, and the test is made both ways round so that argument order does not matter. R3 and
    // the throw may share with each other only in a pad profile.
    auto r3_or_throw = [](int x) { return x == PAD_ACTION_R3 || x == PAD_ACTION_SIXAXIS_THROW; };
    if ((r3_or_throw(a) && right_stick(b)) || (r3_or_throw(b) && right_stick(a))) {
        return true;
    }
    return pad_profile && r3_or_throw(a) && r3_or_throw(b) && a != b;
}

}  // namespace

// Reports the lowest-numbered other action with the same binding, not the full set. If actions 12
// and 14 share a button, asking about 14 gives 12 and asking about 12 gives 14. An action out of
// range or without a binding has no conflict, so several cleared actions do not clash.
BindingConflict binding_conflict(int action, bool pad_profile, const Binding *bindings) {
    BindingConflict c{false, -1};
    if (action < 0 || action >= PAD_ACTION_COUNT || bindings[action].kind == BINDING_NONE) {
        return c;
    }
    for (int other = 0; other < PAD_ACTION_COUNT; ++other) {
        if (other == action || pair_exempt(action, other, pad_profile)) {
            continue;
        }
        if (bindings[other] == bindings[action]) {
            c.conflict = true;
            c.other = other;
            return c;
        }
    }
    return c;
}

// Gives the name printed on that family's own button, or the caller's label when the table has
// none. The D-pad entries are null in the pad tables, and the range checks stop at each table's
// last entry. The own argument must not be null, since it may become the returned string.
std::string family_button_label(int action, const char *own, int family) {
    static const char *const xbox[] = {"VIEW", "LS", "RS", "MENU", nullptr, nullptr, nullptr, nullptr,
                                       "LT",   "RT", "LB", "RB",   "Y",     "B",     "A",     "X"};
    static const char *const nintendo[] = {"-", "LS", "RS", "+", nullptr, nullptr, nullptr, nullptr,
                                           "ZL", "ZR", "L", "R", "X",     "A",     "B",     "Y"};
    static const char *const keyboard[] = {"Bksp", "↕", "–", "Enter", "W", "D",   "S",   "A", "3",
                                           "Space", "1", "2", "E",     "RMB", "LMB", "Q", "↔"};
    const char *label = nullptr;
    if ((family == BUTTON_PROMPT_XBOX || family == BUTTON_PROMPT_NINTENDO) && action >= 0 && action <= 15) {
        label = (family == BUTTON_PROMPT_XBOX ? xbox : nintendo)[action];
    } else if (family == BUTTON_PROMPT_KEYBOARD_MOUSE && action >= 0 && action <= 16) {
        label = keyboard[action];
    }
    return label ? label : own;
}

std::string action_display_name(int action, bool english) {
    static const char *const en[] = {"Select", "L3", "R3", "Start", "D-pad up", "D-pad right", "D-pad down",
                                     "D-pad left", "L2", "R2", "L1", "R1", "Triangle", "Circle", "Cross", "Square",
                                     "Sixaxis throw", "Left stick up", "Left stick right", "Left stick down",
                                     "Left stick left", "Right stick up", "Right stick right", "Right stick down",
                                     "Right stick left"};
    static const char *const es[] = {"Select", "L3", "R3", "Start", "D-pad arriba", "D-pad derecha", "D-pad abajo",
                                     "D-pad izquierda", "L2", "R2", "L1", "R1", "Triángulo", "Círculo", "Cruz",
                                     "Cuadrado", "Impulso Sixaxis", "Stick L arriba", "Stick L derecha",
                                     "Stick L abajo", "Stick L izquierda", "Stick R arriba", "Stick R derecha",
                                     "Stick R abajo", "Stick R izquierda"};
    if (action < 0 || action >= PAD_ACTION_COUNT) {
        return std::string();
    }
    return english ? en[action] : es[action];
}

// Only actions 12 to 16 have colours of their own, stored from index 0, so Cross (14) reads entry
// 2 and the throw (16) reads entry 4. Other actions and the keyboard family get the neutral
// colour.
uint32_t family_label_colour(int action, int family) {
    static const uint32_t playstation[] = {0xff46dc78, 0xfff54646, 0xff41b4ff, 0xfff06ebe, 0xffeec161};
    static const uint32_t xbox[] = {0xfff5c83c, 0xfff04b4b, 0xff4bd75f, 0xff46a5ff, 0xffeec161};
    static const uint32_t nintendo[] = {0xffe1e6f0, 0xfff55555, 0xfff5c34b, 0xff5fb9ff, 0xffeec161};
    if (action < 12 || action > 16) {
        return 0xfff0f5ff;
    }
    switch (family) {
    case BUTTON_PROMPT_PLAYSTATION: return playstation[action - 12];
    case BUTTON_PROMPT_XBOX: return xbox[action - 12];
    case BUTTON_PROMPT_NINTENDO: return nintendo[action - 12];
    default: return 0xfff0f5ff;
    }
}

// Returns the table to show and sets the family whose button names suit it. A pad of the edited
// family that page_found_pad returns takes its table from gamepad_binding_table; otherwise the
// family's table from the settings is used. An undecided mapping of -1 is treated as family 0.
const Binding *panel_bindings(int *label_family) {
    if (edit_mapping == 4) {
        *label_family = BUTTON_PROMPT_KEYBOARD_MOUSE;
        return launcher_settings.keyboard;
    }
    int f = edit_mapping < 0 ? 0 : edit_mapping;
    *label_family = pad_family_prompt_family(f);
    GamepadDevice *pad = page_found_pad();
    if (pad && gamepad_family(pad) == f) {
        return gamepad_binding_table(&launcher_settings, pad, 0);
    }
    return player_settings_family_bindings(&launcher_settings, f, false);
}

// The action must be a valid table index, as it is not checked here.
std::string panel_binding_text(int action) {
    int family;
    const Binding *b = panel_bindings(&family);
    Binding binding = b[action];
    // A button that is the default for one of the four face actions is shown by its printed name
    // instead of the general binding text. An action bound to Cross's default button reads "A"
    // under the Xbox family, whichever action it is.
    if (edit_mapping != 4 && binding.kind == BINDING_BUTTON) {
        const Binding *defaults = pad_default_bindings();
        for (int face : {PAD_ACTION_TRIANGLE, PAD_ACTION_CIRCLE, PAD_ACTION_CROSS, PAD_ACTION_SQUARE}) {
            if (defaults[face] == binding) {
                return family_button_label(face, pad_hotspots[face].label, family);
            }
        }
    }
    return settings_utf8(binding_display_text(binding, ui_english));
}

// Prefers the configured pad when it belongs to the edited family, then takes the first connected
// one that does. Without this second step, a mapping for a different family than the configured
// pad could not be captured.
GamepadDevice *pad_for_mapping() {
    GamepadDevice *pad = page_found_pad();
    if (pad && gamepad_family(pad) == edit_mapping) {
        return pad;
    }
    for (GamepadDevice &p : launcher_pads.pads) {
        if (gamepad_family(&p) == edit_mapping) {
            return &p;
        }
    }
    return nullptr;
}

std::string panel_pad_name_text() {
    if (edit_mapping == 4) {
        return launcher_text("Editing keyboard and mouse", "Editando teclado y ratón");
    }
    GamepadDevice *pad = pad_for_mapping();
    return pad ? pad->name : launcher_text("Connect a controller for this profile", "Conecta un mando de este perfil");
}

// ---- Capture ------------------------------------------------------------------------------------------

void binding_capture_start(int action, uint64_t now_ms) {
    // Setting target is what makes the capture active. Clearing released makes the poll wait until
    // everything is let go, so the click or key that began the capture is not taken as the new
    // binding.
    selected_action = action;
    binding_capture.target = action;
    binding_capture.start_ms = now_ms;
    binding_capture.released = false;
    status_label = launcher_text("Release controls and press a key, button, or axis. Esc cancels; Del clears.",
                                 "Suelta los controles y pulsa una tecla, botón o eje. Esc cancela; Supr borra.");
}

// Ends the capture on every path. Clearing an action comes here as BINDING_NONE with cancelled
// false and is stored; with cancelled true the binding argument is ignored and the settings stay
// as they were.
void binding_capture_finish(Binding binding, bool cancelled) {
    int action = binding_capture.target;
    if (action >= 0 && action < PAD_ACTION_COUNT && !cancelled) {
        if (edit_mapping == 4) {
            launcher_settings.keyboard[action] = binding;
        } else if (edit_mapping >= 0 && edit_mapping < BINDING_FAMILY_COUNT) {
            int family;
            const Binding *shown = panel_bindings(&family);
            // The table on display may be the very one about to be written, or a different one
            // used because the family has none of its own. Copying it whole first means the family
            // keeps the other bindings the player was seeing, with only this action changed.
            Binding copy[PAD_ACTION_COUNT];
            std::copy(shown, shown + PAD_ACTION_COUNT, copy);
            copy[action] = binding;
            BindingTable &t = launcher_settings.families[edit_mapping];
            std::copy(copy, copy + PAD_ACTION_COUNT, t.bindings);
            t.present = 1;
        }
    }
    binding_capture.target = -1;
    binding_capture.released = false;
    status_label = cancelled ? launcher_text("Binding cancelled.", "Asignación cancelada.")
                             : launcher_text("Binding applied. Save settings to preserve it.",
                                             "Asignación aplicada. Guarda los ajustes para conservarla.");
}

// Buttons 0 to 3 are read through the pad's face_remap and the rest directly. Capture stores the
// number before remapping, so the same button number has to be read through here later to mean the
// same button.
bool gamepad_read_button(GamepadDevice *pad, int button) {
    if (!pad || !pad->handle || button < 0 || button >= SDLPAD_BUTTON_COUNT) {
        return false;
    }
    int source = button <= 3 ? pad->face_remap[button] : button;
    return sdlpad_button(pad->handle, source);
}

namespace {

GamepadDevice *capture_pad() {
    GamepadDevice *pad = pad_for_mapping();
    return pad && pad->handle && sdlpad_connected(pad->handle) ? pad : nullptr;
}


}  // namespace

// Has to be called repeatedly with the same clock as binding_capture_start and the current state
// of the keys. It first waits for one poll with nothing held, then takes the first input it finds
// on a later poll. Nothing happens while the window is in the background, though the time still
// counts.
void binding_capture_poll(uint64_t now_ms, bool foreground, const bool held_vk[256]) {
    if (binding_capture.target < 0 || !foreground) {
        return;
    }
    // Checked before any input, so a key that stays down or a stick that never centres cannot hold
    // the capture open. It still runs at 15000 ms and is cancelled from 15001.
    if (now_ms - binding_capture.start_ms >= 15001) {
        binding_capture_finish(Binding{BINDING_NONE, 0}, true);
        return;
    }
    bool pad_mode = edit_mapping >= 0 && edit_mapping < BINDING_FAMILY_COUNT;
    GamepadDevice *pad = pad_mode ? capture_pad() : nullptr;
    bool held = false;
    for (int vk = 1; vk < 256 && !held; ++vk) {
        held = held_vk[vk];
    }
    if (pad) {
        for (int b = 0; b < SDLPAD_BUTTON_COUNT && !held; ++b) {
            held = gamepad_read_button(pad, b);
        }
        for (int a = 0; a < SDLPAD_AXIS_COUNT && !held; ++a) {
            // Release needs every axis within 16000, while capture needs more than 22000. The gap
            // keeps a stick resting slightly off centre from being captured, and widening to int
            // lets abs handle the lowest 16-bit value.
            held = std::abs(static_cast<int>(sdlpad_axis(pad->handle, a))) > 16000;
        }
    }
    if (!binding_capture.released) {
        if (!held) {
            binding_capture.released = true;
        }
        return;
    }
    // Escape and Delete are tested before the profile is considered, so they work for pads too.
    // They are therefore never stored as bindings.
    if (held_vk[VKEY_ESCAPE]) {
        binding_capture_finish(Binding{BINDING_NONE, 0}, true);
        return;
    }
    if (held_vk[VKEY_DELETE]) {
        binding_capture_finish(Binding{BINDING_NONE, 0}, false);
        return;
    }
    if (!pad_mode) {
        static const struct {
            uint32_t vk;
            // Key numbers and stored mouse codes differ in order: key 4 becomes code 2, while key
            // 2 becomes code 3. Mouse buttons are tried before keys.
            uint32_t code;
        } mouse[] = {{1, 1}, {4, 2}, {2, 3}, {5, 4}, {6, 5}};
        for (const auto &m : mouse) {
            if (held_vk[m.vk]) {
                binding_capture_finish(Binding{BINDING_MOUSE, m.code}, false);
                return;
            }
        }
        for (uint32_t vk = 8; vk < 256; ++vk) {
            // In the Windows key numbering these are the left and right forms of Shift, Ctrl and
            // Alt. Skipping them leaves the general codes 16 to 18 to be recorded.
            if (vk >= 160 && vk <= 165) {
                continue;
            }
            if (held_vk[vk]) {
                binding_capture_finish(Binding{BINDING_KEY, vk}, false);
                return;
            }
        }
        return;
    }
    // Without a connected pad of this family the capture keeps waiting, and can still be ended by
    // Escape, Delete or the time limit.
    if (!pad) {
        return;
    }
    // Buttons come before axes, so a control that reports as both is stored as a button.
    for (int b = 0; b < SDLPAD_BUTTON_COUNT; ++b) {
        if (gamepad_read_button(pad, b)) {
            binding_capture_finish(Binding{BINDING_BUTTON, static_cast<uint32_t>(b)}, false);
            return;
        }
    }
    for (int a = 0; a < SDLPAD_AXIS_COUNT; ++a) {
        int v = sdlpad_axis(pad->handle, a);
        if (std::abs(v) > 22000) {
            binding_capture_finish(Binding{v > 0 ? BINDING_AXIS_POS : BINDING_AXIS_NEG, static_cast<uint32_t>(a)},
                                   false);
            return;
        }
    }
}

// Returns true when the event was used up as a binding, a clear or a cancel. Pad profiles are
// captured by the poll alone.
bool binding_capture_event(const CaptureEvent &event) {
    if (binding_capture.target < 0) {
        return false;
    }
    // A left click on another control cancels in any profile, even before release, and returns
    // false so that the click is not reported as consumed.
    if (event.kind == CaptureEvent::MOUSE_DOWN && event.mouse == 1 && event.on_other_control) {
        binding_capture_finish(Binding{BINDING_NONE, 0}, true);
        return false;
    }
    // Only the poll sets released, so events are ignored until it has seen everything let go.
    if (edit_mapping != 4 || !binding_capture.released) {
        return false;
    }
    if (event.kind == CaptureEvent::KEY_DOWN) {
        if (event.vk == VKEY_DELETE) {
            binding_capture_finish(Binding{BINDING_NONE, 0}, false);
        } else if (event.vk == VKEY_ESCAPE) {
            binding_capture_finish(Binding{BINDING_NONE, 0}, true);
        } else {
            binding_capture_finish(Binding{BINDING_KEY, event.vk}, false);
        }
        return true;
    }
    // Whatever is not a key press is taken as a mouse press here.
    binding_capture_finish(Binding{BINDING_MOUSE, static_cast<uint32_t>(event.mouse)}, false);
    return true;
}
