// The settings page as data: its controls at base positions, their values, the pad list, the pad
// picture's hotspots and binding capture. The window (launcher_ui.cpp) draws this state with Dear
// ImGui and reports the user's actions back through page_control_changed and the capture calls, so
// the page's rules run and are tested without a display.
//
// Threads: the UI thread only.
#pragma once

#include "host/input/gamepad.h"
#include "launcher/launcher.h"

#include <cstdint>
#include <string>
#include <vector>

enum PageKind { PAGE_LABEL, PAGE_COMBO, PAGE_SLIDER, PAGE_CHECK, PAGE_BUTTON, PAGE_PANEL };

// One control of the page in creation order, at its base rectangle (1000 x 860 units).
struct PageControl {
    int id;  // 100..127 for controls with an identifier, 0 for plain labels and the status line
    int kind;
    const char *english;
    const char *spanish;
    int x, y, w, h;
};
const std::vector<PageControl> &page_control_list();
constexpr int PAGE_ID_COUNT = 128;
constexpr int PAGE_STATUS_Y = 806;  // the status line is the label at this row

struct PageState {
    bool built = false;
    int value[PAGE_ID_COUNT];                    // combo selection (-1 none), slider position, check 0/1
    int slider_min[PAGE_ID_COUNT];
    int slider_max[PAGE_ID_COUNT];
    bool hidden[PAGE_ID_COUNT];
    bool disabled[PAGE_ID_COUNT];
    std::string text[PAGE_ID_COUNT];             // captions that change (120, 125, 126)
    std::vector<std::string> items[PAGE_ID_COUNT];
    std::vector<bool> unavailable[PAGE_ID_COUNT];  // combo items listed but not offered on this system
};
extern PageState page;
extern GamepadSet launcher_pads;
extern int edit_mapping;                // -1 not chosen, 0..3 a BindingFamily, 4 the keyboard map
extern std::string motion_status_text;
extern int p1_prompt_family;
extern std::string pad_set_identity;

struct LayoutTransform {
    float scale;
    int offset_x;
    int offset_y;
};
LayoutTransform layout_transform(int client_w, int client_h);

// The launcher language decides ui_english ("auto": Spanish when the locale says so).
void launcher_language_decide();
void settings_window_build();
void settings_read_controls();
void sixaxis_sliders_sync();
void pad_list_refresh(bool force);
void controller_selection_apply();
void mapping_combo_fill();
int effective_prompt_family();
void prompt_family_label_update();
void update_label_refresh();
void hd_button_caption_refresh();
// Whether a combo box's item is one this system lacks: it shows a stored value but cannot be picked.
bool page_item_unavailable(int id, int index);
// The reaction of a control to a change of its value (combo, check box, slider) or a press (button).
void page_control_changed(int id);
// The pad the page shows for bindings: the configured one, else the first.
GamepadDevice *page_found_pad();

// ---- Pad picture ------------------------------------------------------------------------------------
constexpr float PANEL_W = 628.0f;
constexpr float PANEL_H = 364.0f;
struct PadHotspot {
    int action;
    const char *label;
    const char *english;
    const char *spanish;
    float cx, cy;   // centre in the picture's pixels
    float w, h;     // panel units
    bool circle;
};
extern const PadHotspot pad_hotspots[PAD_ACTION_COUNT];
struct PanelRect {
    float x, y, w, h;
};
PanelRect pad_hotspot_rect(const PadHotspot &spot);
// The hotspot under a point of the panel's client area (pixels), or -1.
int pad_hit_test(float px, float py, float client_w, float client_h);

struct BindingConflict {
    bool conflict;
    int other;
};
BindingConflict binding_conflict(int action, bool pad_profile, const Binding *bindings);
std::string family_button_label(int action, const char *own, int prompt_family);
std::string action_display_name(int action, bool english);
uint32_t family_label_colour(int action, int prompt_family);  // 0xAARRGGBB
// The bindings the panel shows for the mapping being edited, and their label family.
const Binding *panel_bindings(int *label_family);
// The info box's binding text.
std::string panel_binding_text(int action);
std::string panel_pad_name_text();
// The pad of the mapping being edited: the shown pad when its family is that one, else the first
// pad of that family; null when none.
GamepadDevice *pad_for_mapping();

// ---- Binding capture --------------------------------------------------------------------------------
struct BindingCapture {
    int target = -1;
    uint64_t start_ms = 0;
    bool released = false;
};
extern BindingCapture binding_capture;
extern int selected_action;
extern int hovered_action;
void binding_capture_start(int action, uint64_t now_ms);
void binding_capture_finish(Binding binding, bool cancelled);
// One timer step. held_vk: virtual keys held now (mouse buttons as VK 1, 2, 4, 5, 6; Shift, Ctrl and
// Alt both generic and sided).
void binding_capture_poll(uint64_t now_ms, bool foreground, const bool held_vk[256]);
struct CaptureEvent {
    enum Kind { KEY_DOWN, MOUSE_DOWN } kind;
    uint32_t vk;          // KEY_DOWN: the generic code as a key-down message carries it
    int mouse;            // MOUSE_DOWN: 1 left, 2 middle, 3 right, 4 X1, 5 X2
    bool on_other_control;  // MOUSE_DOWN on an interactive control other than the panel
};
// The message-loop step: true when the event was consumed.
bool binding_capture_event(const CaptureEvent &event);
bool gamepad_read_button(GamepadDevice *pad, int button);
