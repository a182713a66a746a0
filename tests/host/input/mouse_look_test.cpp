// Mouse look on window samples made by the test: the gains of the look and steer sticks, reversal,
// decay under Alt, the pointer in the canvas, a new set-up after a resize, and re-centring while a
// shake is expected, which counts no movement once the sample shows the cursor moved.
#include "host/input/mouse_look.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr double DT = 0.004;

int32_t s_warp_x = -1;
int32_t s_warp_y = -1;
int s_warps = 0;
bool s_picker_owns = false;

int content_rect(int32_t *x, int32_t *y, int32_t *w, int32_t *h) {
    // A 1280 x 720 client area at (100, 50): the picture fills it.
    *x = 100;
    *y = 50;
    *w = 1280;
    *h = 720;
    return 1;
}
void request_warp(int32_t x, int32_t y) {
    s_warp_x = x;
    s_warp_y = y;
    s_warps++;
}
bool picker_owns() {
    return s_picker_owns;
}

const MouseLookOps OPS = {content_rect, request_warp, picker_owns};

struct Look {
    PlayerSettings settings;
    WindowInputSample w{};
    CursorTracker tracker{};
    MouseDeltaTracker delta{};
    MouseLookSticks sticks{};
    float actions[PAD_ACTION_COUNT] = {};
    MouseLookResult out{};

    Look() {
        player_settings_make_defaults(&settings);
        w.window_id = 3;
        w.focus = 1;
        w.cursor_known = 1;
        w.cursor_inside = 1;
        w.client_x = 100;
        w.client_y = 50;
        w.client_width = 1280;
        w.client_height = 720;
        w.cursor_x = 640;
        w.cursor_y = 360;
        s_warps = 0;
        s_picker_owns = false;
    }
    ~Look() { player_settings_destroy(&settings); }
    void tick(bool captured = false, bool shake = false, uint32_t buttons = 0) {
        for (float &a : actions) a = 0.0f;
        mouse_look_tick(&OPS, &w, actions, &tracker, &delta, &sticks, buttons, nullptr, DT, captured, shake, &settings,
                        &out);
    }
    void move(int32_t dx, int32_t dy) {
        w.cursor_x += dx;
        w.cursor_y += dy;
    }
};

TEST(MouseLook, OnePixelRaisesTheLookAndSteerSticksByTheirGains) {
    Look l;
    l.tick(true);
    l.move(1, 0);
    l.tick(true);
    EXPECT_EQ(l.out.dx, 1);
    float k = static_cast<float>(std::exp(-DT / 0.6));
    EXPECT_NEAR(l.sticks.look_x, 0.008f, 1e-6);
    EXPECT_NEAR(l.sticks.steer_x, 0.0176f, 1e-6);
    EXPECT_NEAR(l.actions[PAD_ACTION_LSTICK_RIGHT], 0.0176f, 1e-6);
    // Reversing applies 2.8 times the gain (after the decay of a moving tick).
    l.move(-1, 0);
    l.tick(true);
    EXPECT_NEAR(l.sticks.look_x, 0.008f * k - 2.8f * 0.008f, 1e-6);
    // Not captured, right button up: the steer stick only decays and drives nothing.
    l.move(5, 0);
    l.tick(false);
    EXPECT_EQ(l.actions[PAD_ACTION_LSTICK_RIGHT], 0.0f);
    // A sensitivity of 0.01 or less counts as 0.5.
    Look m;
    m.settings.MouseSensitivity = 0.0f;
    m.tick();
    m.move(1, 0);
    m.tick();
    EXPECT_NEAR(m.sticks.look_x, 0.008f, 1e-6);
}

TEST(MouseLook, AltReleasesThePointerAndTheSticksDecay) {
    Look l;
    l.tick();
    for (int i = 0; i < 60; i++) {
        l.move(3, 0);
        l.tick(true);
    }
    EXPECT_GT(l.sticks.look_x, 0.5f);
    l.w.keys[0x12 >> 5] |= 1u << (0x12 & 31);
    int ticks = 0;
    while (l.sticks.look_x != 0.0f && ticks < 1000) {
        l.move(3, 0);
        l.tick(true);
        ticks++;
        EXPECT_EQ(l.out.dx, 0);
    }
    EXPECT_LE(ticks * DT, 1.2);
    EXPECT_EQ(l.sticks.steer_x, 0.0f);
    float x = -1, y = -1;
    EXPECT_FALSE(input_pointer_read(&x, &y, nullptr));
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 0.0f);
}

TEST(MouseLook, PointerInTheCanvasAndNewSetUps) {
    Look l;
    l.tick();
    float x, y;
    EXPECT_TRUE(input_pointer_read(&x, &y, nullptr));
    EXPECT_EQ(x, 640.0f);
    EXPECT_EQ(y, 360.0f);
    // A resize is a new set-up: no movement on that tick.
    l.move(10, 0);
    l.w.client_width = 1000;
    l.tick();
    EXPECT_EQ(l.out.dx, 0);
    l.move(10, 0);
    l.tick();
    EXPECT_EQ(l.out.dx, 10);
    // So is a change between windowed and borderless.
    l.move(10, 0);
    l.w.borderless = 1;
    l.tick();
    EXPECT_EQ(l.out.dx, 0);
    // Outside the client area the cursor moves nothing.
    l.w.cursor_inside = 0;
    l.move(10, 0);
    l.tick();
    EXPECT_EQ(l.out.dx, 0);
    EXPECT_FALSE(l.out.inside);
    // While the save picker holds the input the pointer is released.
    l.w.cursor_inside = 1;
    s_picker_owns = true;
    l.tick();
    EXPECT_FALSE(input_pointer_read(nullptr, nullptr, nullptr));
}

TEST(MouseLook, RecentringDuringAShakeCountsNoJump) {
    Look l;
    l.tick(false, true);
    EXPECT_EQ(s_warps, 0);
    // Near the right edge: pulled back to the centre of the client area.
    l.w.cursor_x = 1280 - 90;
    l.tick(false, true);
    ASSERT_EQ(s_warps, 1);
    EXPECT_EQ(s_warp_x, 640);
    EXPECT_EQ(s_warp_y, 360);
    // Until a sample shows the move, no second request and movement still counts.
    l.move(-5, 0);
    l.tick(false, true);
    EXPECT_EQ(s_warps, 1);
    EXPECT_EQ(l.out.dx, -5);
    // The pump moved the cursor (and it moved on by 4 after that): the jump is not movement.
    l.w.warps++;
    l.w.cursor_x = 644;
    l.tick(false, true);
    EXPECT_EQ(l.out.dx, 0);
    l.move(3, 0);
    l.tick(false, true);
    EXPECT_EQ(l.out.dx, 3);
    // Within 95 pixels of the top edge.
    l.w.cursor_y = 94;
    l.tick(false, true);
    EXPECT_EQ(s_warps, 2);
}

TEST(MouseLook, AScriptSteersWithoutTheCursor) {
    Look l;
    l.w.window_id = 0;  // no window at all
    const int32_t move[2] = {4, -2};
    for (float &a : l.actions) a = 0.0f;
    mouse_look_tick(&OPS, &l.w, l.actions, &l.tracker, &l.delta, &l.sticks, 0, move, DT, true, false, &l.settings,
                    &l.out);
    EXPECT_EQ(l.out.dx, 4);
    EXPECT_EQ(l.out.dy, -2);
    EXPECT_GT(l.sticks.look_x, 0.0f);
    EXPECT_LT(l.sticks.look_y, 0.0f);
}

}  // namespace
