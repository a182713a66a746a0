// Mouse look on a real window under Xvfb, the pointer moved by xdotool: the window-input sample
// follows the pointer, the moves come out as the deltas, and a re-centring while a shake is
// expected (a cursor move the pump applies) counts no jump. Run through xvfb_run.py.
#include "gpu/backend.h"
#include "gpu/window_input.h"
#include "gpu/window_services.h"
#include "host/input/mouse_look.h"
#include "platform/platform_process.h"
#include "xvfb_video_libraries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <dlfcn.h>
#include <cstdlib>
#include <string>
#include <thread>

extern "C" const char *__lsan_default_suppressions() {
    return XVFB_LSAN_SUPPRESSIONS;
}

namespace {

bool never_owned() {
    return false;
}

const MouseLookOps OPS = {get_content_rect, window_input_request_warp, never_owned};

bool xdotool(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    PlatformProcess p;
    std::string error;
    if (!platform_process_spawn(&p, argv, PlatformSpawnOptions{}, &error)) return false;
    PlatformExitStatus st;
    bool ok = platform_process_wait(&p, 5000, &st) == PLATFORM_WAIT_EXITED && st.status == 0;
    platform_process_close(&p);
    return ok;
}

WindowInputSample pump() {
    pump_messages();
    WindowInputSample s;
    window_input_sample(&s);
    return s;
}

// Pumps until the sample shows the cursor at the client point (or 2 s pass).
WindowInputSample pump_until_cursor(int32_t x, int32_t y) {
    WindowInputSample s = pump();
    for (int i = 0; i < 200 && !(s.cursor_x == x && s.cursor_y == y); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s = pump();
    }
    return s;
}

struct Tracking {
    PlayerSettings settings;
    CursorTracker tracker{};
    MouseDeltaTracker delta{};
    MouseLookSticks sticks{};
    float actions[PAD_ACTION_COUNT] = {};
    MouseLookResult out{};
    Tracking() { player_settings_make_defaults(&settings); }
    ~Tracking() { player_settings_destroy(&settings); }
    void tick(const WindowInputSample &s, bool shake) {
        mouse_look_tick(&OPS, &s, actions, &tracker, &delta, &sticks, 0, nullptr, 0.004, false, shake, &settings, &out);
    }
};

TEST(MouseLookOnXvfb, RealPointerMovesGiveTheDeltas) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run through xvfb_run.py";
    xvfb_keep_video_libraries_loaded();
    setenv("PS3_WINDOW_MODE", "windowed", 1);
    ASSERT_EQ(backend_init(1280, 720, "mouse look"), 0);
    WindowInputSample s = pump();
    for (int i = 0; i < 200 && (s.window_id == 0 || s.client_width != 1280); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s = pump();
    }
    ASSERT_EQ(s.client_width, 1280);
    ASSERT_EQ(s.client_height, 720);
    auto move_to = [&](int32_t x, int32_t y) {
        EXPECT_TRUE(xdotool({"mousemove", std::to_string(s.client_x + x), std::to_string(s.client_y + y)}));
        return pump_until_cursor(x, y);
    };

    Tracking t;
    s = move_to(100, 100);
    ASSERT_EQ(s.cursor_x, 100);
    EXPECT_EQ(s.cursor_inside, 1);
    t.tick(s, false);
    EXPECT_EQ(t.out.dx, 0);  // a new set-up
    s = move_to(130, 100);
    t.tick(s, false);
    EXPECT_EQ(t.out.dx, 30);
    EXPECT_EQ(t.out.dy, 0);
    s = move_to(120, 105);
    t.tick(s, false);
    EXPECT_EQ(t.out.dx, -10);
    EXPECT_EQ(t.out.dy, 5);
    EXPECT_GT(t.sticks.look_x, 0.0f);
    // The pointer in the game canvas: the client area is the 16:9 picture here.
    float cx = 0, cy = 0;
    EXPECT_TRUE(input_pointer_read(&cx, &cy, nullptr));
    EXPECT_EQ(cx, 120.0f);
    EXPECT_EQ(cy, 105.0f);

    // A shake is expected and the pointer nears the right edge: it is pulled back to the centre by
    // the next pump, and the jump is not movement.
    s = move_to(1230, 300);
    t.tick(s, true);
    EXPECT_EQ(t.out.dx, 1110);
    uint32_t warps = s.warps;
    s = pump_until_cursor(640, 360);
    EXPECT_EQ(s.warps, warps + 1);
    ASSERT_EQ(s.cursor_x, 640);
    t.tick(s, true);
    EXPECT_EQ(t.out.dx, 0);
    EXPECT_EQ(t.out.dy, 0);
    s = move_to(647, 358);
    t.tick(s, true);
    EXPECT_EQ(t.out.dx, 7);
    EXPECT_EQ(t.out.dy, -2);

    // Focus and keys: the window gets the keyboard, F5 and the left Shift come in by their
    // virtual-key codes (Shift also as the generic one).
    ASSERT_TRUE(xdotool({"search", "--name", "mouse look", "windowfocus", "--sync"}));
    ASSERT_TRUE(xdotool({"keydown", "F5", "keydown", "Shift_L", "keydown", "a"}));
    for (int i = 0; i < 200 && !window_input_key(&s, 0x74); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s = pump();
    }
    EXPECT_EQ(s.focus, 1);
    EXPECT_TRUE(window_input_key(&s, 0xA0));
    EXPECT_TRUE(window_input_key(&s, 0x10));
    EXPECT_FALSE(window_input_key(&s, 0x11));
    EXPECT_TRUE(window_input_key(&s, 'A'));
    bool f5 = false, f9 = true;
    EXPECT_TRUE(backend_checkpoint_keys(&f5, &f9));
    EXPECT_TRUE(f5);
    EXPECT_FALSE(f9);
    ASSERT_TRUE(xdotool({"keyup", "F5", "keyup", "Shift_L", "keyup", "a"}));
    for (int i = 0; i < 200 && window_input_key(&s, 0x74); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s = pump();
    }
    EXPECT_FALSE(window_input_key(&s, 0x10));

    // Outside the window: no movement, and the pointer is released.
    s = move_to(-20, 300);
    EXPECT_EQ(s.cursor_inside, 0);
    t.tick(s, false);
    EXPECT_EQ(t.out.dx, 0);
    EXPECT_FALSE(t.out.inside);
    backend_shutdown();
}

}  // namespace
