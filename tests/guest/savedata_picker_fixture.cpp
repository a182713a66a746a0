// Host fixture of the save-picker guest program: installs the picker as start-up does, marks its
// overlay ready as the renderer's init would, and plays the frame-clock thread: for each pick it
// runs the picker's frames and sends the window's key messages of the script (Down, Enter; then
// Escape). No pads, no window.
#include "gpu/window_messages.h"
#include "host/savedata_ui/savedata_ui.h"
#include "host/savedata_ui/savedata_ui_internal.h"
#include "settings/vk_keys.h"

#include <chrono>
#include <thread>

namespace {

void frame_clock() {
    const uint32_t scripts[2][2] = {{VKEY_DOWN, VKEY_RETURN}, {VKEY_ESCAPE, 0}};
    uint32_t n = 0;
    for (const auto &script : scripts) {
        n++;
        while (g_picker.opened.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        savedata_ui_frame_cursor();
        for (uint32_t vk : script)
            if (vk != 0) savedata_overlay_message(0, WM_KEYDOWN, vk, 1);
    }
}

}  // namespace

extern "C" void vextor_guest_fixture() {
    SaveDataUiOps ops = savedata_ui_default_ops();
    ops.first_gamepad_state = [](PadHostState *) { return false; };
    ops.legacy_pad_state = [](LegacyPadState *) { return false; };
    ops.pc_controls_enabled = [] { return true; };
    ops.window_sample = [](WindowInputSample *out) { *out = WindowInputSample{}; };
    ops.arrow_cursor = [] { return static_cast<void *>(nullptr); };
    ops.current_cursor = [] { return static_cast<void *>(nullptr); };
    ops.set_cursor = [](void *) {};
    ops.cursor_notice = [] {};
    savedata_ui_ops = ops;
    savedata_ui_install("");
    savedata_ui_mark_ready(true);
    std::thread(frame_clock).detach();
}
