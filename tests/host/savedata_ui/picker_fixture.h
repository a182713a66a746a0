// Fake services for the picker and a pick running on a thread of its own, as the game's thread
// would block in it while the frame-clock thread (the test) draws frames and feeds messages.
#pragma once

#include "gpu/renderer/renderer_services.h"
#include "gpu/window_messages.h"
#include "host/savedata_ui/savedata_ui.h"
#include "host/savedata_ui/savedata_ui_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace picker_test {

// The state behind the fake services. The pick's thread reads it while the test's thread changes
// it, so every field is atomic. It outlives the single test, and PickerTest::SetUp puts each field
// back to the value given here.
struct Fakes {
    std::atomic<uint64_t> now{100000};
    std::atomic<int> sleeps{0};
    std::atomic<bool> input_thread{true};
    std::atomic<uint16_t> pad_buttons{0};  // cellPad layout
    std::atomic<bool> pc_controls{true};
    std::atomic<uint32_t> prompt{0};
    std::atomic<uint32_t> keys0{0};  // keys[0] of the sample (VK 0..31)
    std::atomic<uint32_t> mouse{0};
    std::atomic<bool> window{false};
    std::atomic<int> arrow_sets{0};
    std::atomic<int> notices{0};
    std::atomic<void *> cursor{nullptr};
    std::atomic<int32_t> quit{0};
};

// The hooks in fake_ops are lambdas without captures, so they reach their state through this one
// instance.
inline Fakes &fakes() {
    static Fakes f;
    return f;
}

inline SaveDataUiOps fake_ops() {
    SaveDataUiOps ops{};
    ops.now_ms = [] { return fakes().now.load(); };
    // Fake time moves by the full ms while the thread really sleeps 2 ms, which leaves the test
    // time to act. A wait of 1000 ms in steps of 10 takes 100 calls, about 0.2 s.
    ops.sleep_ms = [](uint32_t ms) {
        fakes().sleeps++;
        fakes().now += ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    ops.first_gamepad_state = [](PadHostState *out) {
        if (!fakes().input_thread.load()) return false;
        *out = PadHostState{};
        out->buttons = fakes().pad_buttons.load();
        return true;
    };
    // With input_thread false as well, neither source reports a pad.
    ops.legacy_pad_state = [](LegacyPadState *) { return false; };
    ops.pc_controls_enabled = [] { return fakes().pc_controls.load(); };
    ops.quit_dialog_state = [] { return fakes().quit.load(); };
    ops.prompt_family = [] { return fakes().prompt.load(); };
    ops.window_sample = [](WindowInputSample *out) {
        *out = WindowInputSample{};
        out->keys[0] = fakes().keys0.load();
        out->mouse_buttons = fakes().mouse.load();
        // Keys and mouse buttons are reported even without a window; only the identity, focus and
        // size then stay zero.
        if (fakes().window.load()) {
            out->window_id = 1;
            out->focus = 1;
            out->cursor_inside = 1;
            out->client_width = 1280;
            out->client_height = 720;
        }
    };
    // Only the addresses matter: they serve as two distinct cursor handles. Being static, they can
    // be used in the lambdas without a capture.
    static int arrow;
    static int saved;
    ops.arrow_cursor = [] { return static_cast<void *>(&arrow); };
    ops.current_cursor = [] { return static_cast<void *>(&saved); };
    ops.set_cursor = [](void *c) {
        fakes().cursor = c;
        if (c == &arrow) fakes().arrow_sets++;
    };
    ops.cursor_notice = [] { fakes().notices++; };
    ops.present_drain = [] { return true; };
    return ops;
}

// A name as long as dir_name fills it with no terminating zero, while detail always keeps its last
// byte zero.
inline SaveDataListEntry entry(const char *dir, const char *detail = "") {
    SaveDataListEntry e{};
    std::strncpy(e.dir_name, dir, sizeof e.dir_name);
    std::strncpy(e.detail, detail, sizeof e.detail - 1);
    e.mtime = 0;
    return e;
}

// A pick on its own thread.
struct Pick {
    std::vector<SaveDataListEntry> entries;
    // Passed on as it stands, not taken from entries, so a test sets both.
    uint32_t count = 0;
    int32_t focus = 0;
    size_t out_size = 32;
    char out[64] = {};
    // Declared last and so destroyed first: a future from std::async waits in its destructor until
    // the pick returns, while the buffers it uses still exist. A test must therefore bring the
    // pick to an end.
    std::future<int32_t> result;

    void start(int32_t is_save = 0) {
        // out is larger than the default out_size, so a write past that size shows up as a changed
        // 'x'.
        std::memset(out, 'x', sizeof out);
        // The async policy forces a thread of its own; a deferred call would not run until someone
        // asked for the result.
        result = std::async(std::launch::async, [this, is_save] {
            return savedata_ui_pick(is_save, entries.empty() ? nullptr : entries.data(), count, focus, nullptr, out,
                                    out_size);
        });
    }
    // Call it after start() and before result.get(), which leaves the future without a state to
    // wait on.
    bool finished(int ms = 2000) {
        return result.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
    }
};

inline bool wait_open(int ms = 2000) {
    for (int i = 0; i < ms; i++) {
        if (g_picker.open.load() != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

inline HostOverlayFrameInfo frame_info(uint32_t w = 1280, uint32_t h = 720) {
    HostOverlayFrameInfo f{};
    f.width = w;
    f.height = h;
    f.target_width = w;
    f.target_height = h;
    f.render_width = w;
    f.render_height = h;
    f.mode = "windowed";
    return f;
}

// The picker's own part of a frame (the overlay's record callback runs it before drawing).
inline void frame() {
    HostOverlayFrameInfo f = frame_info();
    savedata_ui_frame_cursor();
    if (g_picker.open.load() != 0) savedata_ui_frame_open(&f);
}

// The last argument is a repeat count of 1 with the previous-state bit clear, so this is a fresh
// press and no auto-repeat.
inline int key(uint32_t vk) {
    return savedata_overlay_message(0, WM_KEYDOWN, vk, 1);
}

// Packs a position as mouse messages do, x in the low 16 bits and y in the next. The uint16_t
// casts keep a negative x out of y's bits: point(-1, 2) is 0x2FFFF.
inline int64_t point(int x, int y) {
    return static_cast<int64_t>(static_cast<uint16_t>(x)) | (static_cast<int64_t>(static_cast<uint16_t>(y)) << 16);
}

class PickerTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("PS3_SAVEDATA_UI");
        Fakes &f = fakes();
        f.now = 100000;
        f.sleeps = 0;
        f.input_thread = true;
        f.pad_buttons = 0;
        f.pc_controls = true;
        f.prompt = 0;
        f.keys0 = 0;
        f.mouse = 0;
        f.window = false;
        f.arrow_sets = 0;
        f.notices = 0;
        f.cursor = nullptr;
        f.quit = 0;
        // Set before the picker calls below, so a hook used by them is already a fake.
        savedata_ui_ops = fake_ops();
        savedata_ui_reset_for_tests();
        savedata_ui_install("");
        savedata_ui_mark_ready(true);
    }
    void TearDown() override {
        savedata_ui_reset_for_tests();
        register_host_overlay(nullptr);
    }
};

}  // namespace picker_test
