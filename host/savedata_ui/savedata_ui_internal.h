// The picker's shared state, its seam to the outside (one ops table, so tests drive it without a
// window, pads or a device) and the layout shared by the drawing and the hit test.
#pragma once

#include "gpu/window_input.h"
#include "host/input/legacy_pad.h"
#include "host/input/pad_host.h"
#include "host/savedata_ui/savedata_picker.h"
#include "platform/platform_event.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct HostOverlayFrameInfo;

constexpr int32_t PICKER_MAX_ENTRIES = 32;
constexpr int32_t PICKER_HOVER_CONFIRM = -1;
constexpr int32_t PICKER_HOVER_CANCEL = -2;
constexpr int32_t PICKER_HOVER_NONE = -3;
// A held pad direction moves again after this long.
constexpr uint64_t PICKER_REPEAT_MS = 221;
// The release wait after an answer: at most this many polls, this far apart.
constexpr int PICKER_RELEASE_POLLS = 40;
constexpr uint32_t PICKER_RELEASE_POLL_MS = 25;

// Everything the picker calls outside itself. The defaults are the real services; tests install
// fakes before they drive the picker.
struct SaveDataUiOps {
    uint64_t (*now_ms)();  // monotonic milliseconds
    void (*sleep_ms)(uint32_t ms);
    // Port 0 of the input thread (false: it does not run), else the legacy pad layer's user 0.
    bool (*first_gamepad_state)(PadHostState *out);
    bool (*legacy_pad_state)(LegacyPadState *out);
    bool (*pc_controls_enabled)();
    int32_t (*quit_dialog_state)();
    uint32_t (*prompt_family)();
    void (*window_sample)(WindowInputSample *out);
    // The cursor, on the frame-clock thread: the arrow (may be null), the one set now, setting one
    // (shown), and the notice that makes the window apply its own cursor again.
    void *(*arrow_cursor)();
    void *(*current_cursor)();
    void (*set_cursor)(void *cursor);
    void (*cursor_notice)();
    // The renderer's presentation drain (false: the device is lost).
    bool (*present_drain)();
};
extern SaveDataUiOps savedata_ui_ops;
// The real services.
SaveDataUiOps savedata_ui_default_ops();
// Frees the arrow cursor the real services made (overlay shutdown).
void savedata_ui_release_cursors();

struct PickerState {
    std::mutex lock;          // the answer, the chosen name, open at the hand-over, the entries copy
    std::mutex pick_serial;   // one pick at a time, until its release wait has ended
    PlatformEvent wake;       // auto reset
    bool wake_created = false;
    bool enabled = false;
    std::atomic<uint32_t> ready{0};
    std::atomic<uint32_t> gdi_ready{0};
    std::atomic<uint32_t> open{0};
    std::atomic<uint32_t> busy{0};
    std::atomic<uint32_t> opened{0};  // picks opened so far (tests wait on it)
    std::atomic<uint32_t> is_save{0};
    std::atomic<int32_t> count{0};
    std::atomic<int32_t> focus{0};
    std::atomic<int32_t> hover{PICKER_HOVER_NONE};
    std::atomic<uint32_t> dirty{0};
    std::atomic<uint32_t> reload_views{0};
    std::atomic<uint32_t> pad_baseline{0};  // the pad's buttons were recorded since the pick opened
    uint32_t answer = 0;        // under lock
    bool answered = false;      // under lock: confirm or cancel came (the first one holds)
    char chosen_name[32] = {};  // under lock
    SaveDataListEntry entries[PICKER_MAX_ENTRIES] = {};
    std::atomic<uint32_t> prompt_family{0};
    uint16_t previous_buttons = 0;  // XInput layout; frame-clock thread only
    uint64_t last_move_ms = 0;
    void *saved_cursor = nullptr;
    bool was_open = false;
    std::string game_folder;  // UTF-8
    // The last picker frame's content rectangle and output size, for the hit test.
    uint32_t hit_x = 0, hit_y = 0, hit_width = 0, hit_height = 0;
    uint32_t hit_output_width = 0, hit_output_height = 0;
};
extern PickerState g_picker;

// The overlay's init finished: picks may open once the 2D drawing is up too (gdi).
void savedata_ui_mark_ready(bool gdi);
// Shutdown's half of the hand-over: not ready, and a waiting pick wakes as cancelled.
void savedata_ui_mark_shut_down();
// The per-frame work of the picker's own state on the frame-clock thread: the cursor, and while
// open the pad and the prompt family.
void savedata_ui_frame_cursor();
void savedata_ui_frame_pad();
// While open: the pad, the prompt family, and the frame's rectangle kept for the hit test.
void savedata_ui_frame_open(const HostOverlayFrameInfo *info);
// Focus moves (clamped, dirty when it changed) and an absolute focus.
void savedata_ui_move(int32_t delta);
void savedata_ui_set_focus(int32_t focus);
// Where the information panel goes in a content rectangle (x, y, w, h): {x, y, width, height}.
void savedata_panel_place(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t out[4]);
// Tests: the canvases' sizes (0 before first use).
void savedata_overlay_canvas_sizes(uint32_t *picker_w, uint32_t *picker_h, uint32_t *panel_w, uint32_t *panel_h);
// Tests: back to the start state (nothing open, not ready, the default ops untouched).
void savedata_ui_reset_for_tests();

// ---- Layout ----------------------------------------------------------------------------------

struct PickerRect {
    float x, y, width, height;
};

struct PickerLayout {
    float s;           // the scale of the 1280 x 720 reference screen
    float px, py;      // the panel's corner, pixels
    int32_t first;     // the first visible entry
    int32_t rows;      // rows shown (0..4)
    PickerRect panel;
    PickerRect row[4];
    PickerRect details;
    PickerRect confirm;
    PickerRect cancel;
    bool scroll;       // more than four entries
    PickerRect track;
    PickerRect thumb;
};

// The picker screen for a canvas of width x height with count entries and the given focus.
void savedata_picker_layout(uint32_t width, uint32_t height, int32_t count, int32_t focus, PickerLayout *out);
// The hit test on a layout: mx, my in canvas pixels.
int32_t savedata_layout_hit(const PickerLayout *layout, int32_t count, float mx, float my);
