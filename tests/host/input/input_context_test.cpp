// Input contexts and the pointer helpers: the context's age limit, names and free pointers, stick
// vectors, menu slots, the cursor mapped into the canvas, the system-cursor rule, and the trackers
// of mouse movement, wheel and flicks; then the fixed keyboard-and-mouse layout.
#include "host/input/input_context.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(InputContext, FallsBackToTheMenuWhenNotRefreshed) {
    input_set_context(INPUT_CONTEXT_POWER_BATTLE, 100);
    // The limit is inclusive: an age of 112 - 100 = 12 is still current, and 13 falls back to the
    // menu.
    EXPECT_EQ(input_get_context(112, 12), INPUT_CONTEXT_POWER_BATTLE);
    EXPECT_EQ(input_get_context(113, 12), INPUT_CONTEXT_MENU);
    // A context set "in the future" (a flip counter that wrapped) is still current.
    EXPECT_EQ(input_get_context(90, 12), INPUT_CONTEXT_POWER_BATTLE);
    input_set_context(INPUT_CONTEXT_AIMING, 0xFFFFFFF8u);
    // Age is a signed difference of 32-bit counters. 0xFFFFFFF8 lies 8 before the wrap, so at 3
    // the age is 11 and the context holds, although the plain number 3 is far smaller.
    EXPECT_EQ(input_get_context(3, 12), INPUT_CONTEXT_AIMING);
}

TEST(InputContext, NamesAndFreePointers) {
    const struct {
        int32_t context;
        const char *name;
        int32_t free;
    } rows[] = {{0, "menu", 1},         {1, "arena_card", 1},      {2, "aiming", 0},      {3, "power_throw", 0},
                {4, "rolling", 0},      {5, "power_battle", 0},    {6, "shooting_battle", 1},
                {7, "sync_battle", 0},  {8, "battle_card", 1},     {9, "quorlin_tray", 1},
                {10, "unknown", 0},     {12, "unknown", 0},        {-1, "unknown", 0}};
    // Values outside the named range, including a negative one, get the name "unknown" and no free
    // pointer, so the lookup must not index a table with them unchecked.
    for (const auto &r : rows) {
        EXPECT_STREQ(input_context_name(r.context), r.name);
        EXPECT_EQ(input_context_free_pointer(r.context), r.free) << r.context;
    }
}

TEST(InputContext, StickVectorsWithARadialDeadZone) {
    const struct {
        uint32_t a, b;
        float dz;
        bool ok;
        float x, y;
    } rows[] = {
        {128, 128, 0.2f, true, 0.0f, 0.0f}, {0, 128, 0.2f, true, 1.0f, 0.0f},  {127, 128, 0.2f, true, 0.0f, 0.0f},
        {300, 128, 0.2f, false, 0, 0},      {0, 0, 1.0f, false, 0, 0},         {0, 0, -0.1f, false, 0, 0},
        {128, 0, 0.0f, true, 0.0f, 1.0f},   {0, 0, 0.5f, true, 0.7071f, 0.7071f},
    };
    // The inputs are stick bytes with 128 as the centre, and low values point in the positive
    // direction: 0 gives 1.0. A value above 255 is refused, as is a dead zone below 0 or equal to
    // 1, which would leave no range to rescale. At (0, 0) the length is about 1.41, cut to 1, so
    // each part becomes 0.7071.
    for (const auto &r : rows) {
        // The 9s lie outside the result range, so an output that is not written on success shows
        // up in the comparison.
        float x = 9, y = 9;
        EXPECT_EQ(input_stick_vector(r.a, r.b, r.dz, &x, &y), r.ok) << r.a << "," << r.b;
        if (!r.ok) continue;
        EXPECT_NEAR(x, r.x, 1e-3) << r.a << "," << r.b;
        EXPECT_NEAR(y, r.y, 1e-3) << r.a << "," << r.b;
    }
    float x, y;
    // NaN needs a refusal of its own, because every ordered comparison with it is false and a
    // range test written as "below 0 or at least 1" would let it through.
    EXPECT_FALSE(input_stick_vector(0, 0, std::nanf(""), &x, &y));
}

TEST(InputContext, SlotsOfACentredRow) {
    const struct {
        float x, y;
        int32_t n, slot;
    } rows[] = {{640, 300, 1, 0},  {200, 300, 3, 0},  {1000, 300, 3, 2}, {100, 300, 3, -1}, {640, 100, 2, -1},
                {640, 601, 2, -1}, {640, 300, 0, -1}, {1140, 300, 3, 2}, {430, 300, 2, 0},  {850, 300, 2, 1},
                {140, 300, 3, 0}};
    // The row is centred on x = 640 and widens with the number of slots. With three, 140 and 1140
    // still hit the outer slots while 100 misses. A y of 100 or 601 is off the row, and a row of
    // no slots gives -1.
    for (const auto &r : rows) EXPECT_EQ(input_select_slot_at(r.x, r.y, r.n), r.slot) << r.x << "," << r.y << "," << r.n;
}

TEST(InputContext, CursorInTheCanvas) {
    float x, y;
    bool inside;
    // A 1920 x 1080 picture at (0, 60): its right edge maps to 1280, clamped to 1279, still inside.
    input_map_cursor_to_canvas(1920, 600, 0, 60, 1920, 1080, &x, &y, &inside);
    EXPECT_TRUE(inside);
    EXPECT_EQ(x, 1279.0f);
    // The picture's origin is taken off before scaling: (600 - 60) * 720 / 1080 = 360.
    EXPECT_EQ(y, 360.0f);
    // One pixel above the picture counts as outside, yet y is still written, clamped to 0.
    input_map_cursor_to_canvas(960, 59, 0, 60, 1920, 1080, &x, &y, &inside);
    EXPECT_FALSE(inside);
    EXPECT_EQ(y, 0.0f);
    // A picture of zero width would mean a division by zero; it is answered as outside, with the
    // position at 0.
    input_map_cursor_to_canvas(10, 10, 0, 0, 0, 1080, &x, &y, &inside);
    EXPECT_FALSE(inside);
    EXPECT_EQ(x, 0.0f);

    input_pointer_publish(12.3456f, 700.5f, true, false);
    bool present = true;
    EXPECT_TRUE(input_pointer_read(&x, &y, &present));
    // The fraction is cut to thousandths, not rounded: 12.3456 comes back as 12.345, and rounding
    // to 12.346 would miss the tolerance.
    EXPECT_NEAR(x, 12.345f, 1e-4);
    EXPECT_NEAR(y, 700.5f, 1e-4);
    // present began as true, so this shows that the reader really writes the flag.
    EXPECT_FALSE(present);
    EXPECT_TRUE(input_pointer_read(nullptr, nullptr, nullptr));
}

TEST(InputContext, SystemCursorRuleAndGuestPointerMarks) {
    // A false first argument shows the cursor whatever the rest say, even against "0". Otherwise
    // "1" shows it and "0" hides it, and with neither of them it is hidden as soon as the second
    // or third argument is true. "x" counts as neither.
    EXPECT_TRUE(input_os_cursor_visible(false, true, true, "0"));
    EXPECT_TRUE(input_os_cursor_visible(true, false, false, nullptr));
    EXPECT_FALSE(input_os_cursor_visible(true, true, false, nullptr));
    EXPECT_FALSE(input_os_cursor_visible(true, false, true, "x"));
    EXPECT_TRUE(input_os_cursor_visible(true, true, true, "1"));
    EXPECT_FALSE(input_os_cursor_visible(true, false, false, "0"));

    input_mark_guest_pointer(10);
    EXPECT_TRUE(input_guest_pointer_drawn(10));
    EXPECT_FALSE(input_guest_pointer_drawn(11));
    EXPECT_FALSE(input_guest_pointer_drawn(12));
    input_mark_guest_pointer(11);
    // A newer mark does not take back the answer for the number just before it.
    EXPECT_TRUE(input_guest_pointer_drawn(10));
}

TEST(InputContext, MovementTrackers) {
    MouseDeltaTracker t{};
    int32_t dx, dy;
    // The first sample has nothing to be compared with, so it just sets the starting point and
    // reports no movement.
    mouse_delta_update(&t, 100, 100, false, &dx, &dy);
    EXPECT_EQ(dx, 0);
    mouse_delta_update(&t, 103, 98, false, &dx, &dy);
    EXPECT_EQ(dx, 3);
    EXPECT_EQ(dy, -2);
    // With the flag set, the jump of 97 and 102 pixels is swallowed instead of being reported as
    // motion.
    mouse_delta_update(&t, 200, 200, true, &dx, &dy);
    EXPECT_EQ(dx, 0);
    mouse_delta_reset(&t);
    // After a reset the next sample is a starting point again; otherwise the 10 pixels since 200
    // would appear here.
    mouse_delta_update(&t, 210, 200, false, &dx, &dy);
    EXPECT_EQ(dx, 0);

    PointerActivity a;
    EXPECT_FALSE(pointer_activity_update(&a, true, 0, 0));
    EXPECT_FALSE(pointer_activity_update(&a, false, 2, 1));  // 3 pixels: not yet
    // Movement adds up over calls: 3 from before and 1 now make 4. Once active, the state holds
    // without further movement, as the next call shows.
    EXPECT_TRUE(pointer_activity_update(&a, false, 1, 0));   // more than 3
    EXPECT_TRUE(pointer_activity_update(&a, false, 0, 0));

    // A wheel step held for several ticks: one pulse of 80 ms; the next 130 ms after the first.
    WheelPulse w{};
    EXPECT_EQ(wheel_pulse_update(&w, 120, 1000), 1);
    EXPECT_EQ(wheel_pulse_update(&w, 120, 1079), 1);
    EXPECT_EQ(wheel_pulse_update(&w, 120, 1080), 0);
    EXPECT_EQ(wheel_pulse_update(&w, 120, 1129), 0);
    // The steps that arrived during the pause are dropped, not queued: at 1130 the new downward
    // step decides the sign. Its pulse then lasts until 1210 even though the wheel has stopped.
    EXPECT_EQ(wheel_pulse_update(&w, -120, 1130), -1);
    EXPECT_EQ(wheel_pulse_update(&w, 0, 1150), -1);
    EXPECT_EQ(wheel_pulse_update(&w, 0, 1210), 0);
}

TEST(InputContext, FlickFiresOnceForABackAndForthAndThenCoolsDown) {
    FlickDetector f{};
    EXPECT_FALSE(flick_detector_update(&f, 20, 0, 0.004, 1000));
    // The second stroke goes the other way 100 ms after the first, which completes the gesture.
    EXPECT_TRUE(flick_detector_update(&f, -20, 0, 0.004, 1100));
    // No second flick within 220 ms.
    EXPECT_FALSE(flick_detector_update(&f, 20, 0, 0.004, 1150));
    // 1300 is 200 ms after the flick at 1100, still within the cool-down.
    EXPECT_FALSE(flick_detector_update(&f, -20, 0, 0.004, 1300));
    // A pause of 141 ms between the strokes forgets the first.
    flick_detector_reset(&f);
    EXPECT_FALSE(flick_detector_update(&f, 20, 0, 0.004, 5000));
    // The idle update carries the clock past the limit, so the return stroke at 5145 stands alone,
    // and 20 pixels are too few to fire by themselves.
    EXPECT_FALSE(flick_detector_update(&f, 0, 0, 0.004, 5141));
    EXPECT_FALSE(flick_detector_update(&f, -20, 0, 0.004, 5145));
    // One fast stroke of 85 pixels fires on its own (60, 60 is 84.9).
    flick_detector_reset(&f);
    EXPECT_FALSE(flick_detector_update(&f, 60, 60, 0.004, 9000));
    flick_detector_reset(&f);
    // The length of (61, 61) is about 86.3, just over the limit that (60, 60) stays under.
    EXPECT_TRUE(flick_detector_update(&f, 61, 61, 0.004, 9000));
    // Small moves do not.
    flick_detector_reset(&f);
    // The direction reverses on every update, so reversal alone is not enough: each stroke must
    // also be long enough.
    for (uint64_t t = 0; t < 40; t++) EXPECT_FALSE(flick_detector_update(&f, (t & 1) ? 3 : -3, 0, 0.004, 20000 + 4 * t));
}

TEST(InputContext, PcControlsLayout) {
    const struct {
        uint8_t PcControlsKeys::*key;
        int action;
    } rows[] = {
        {&PcControlsKeys::mouse_left, PAD_ACTION_CROSS}, {&PcControlsKeys::mouse_right, PAD_ACTION_CIRCLE},
        {&PcControlsKeys::escape, PAD_ACTION_CIRCLE},    {&PcControlsKeys::space, PAD_ACTION_R2},
        {&PcControlsKeys::up, PAD_ACTION_UP},            {&PcControlsKeys::down, PAD_ACTION_DOWN},
        {&PcControlsKeys::left, PAD_ACTION_LEFT},        {&PcControlsKeys::right, PAD_ACTION_RIGHT},
        {&PcControlsKeys::enter, PAD_ACTION_START},      {&PcControlsKeys::backspace, PAD_ACTION_SELECT},
        {&PcControlsKeys::q, PAD_ACTION_SQUARE},         {&PcControlsKeys::e, PAD_ACTION_TRIANGLE},
        {&PcControlsKeys::key1, PAD_ACTION_L1},          {&PcControlsKeys::key2, PAD_ACTION_R1},
        {&PcControlsKeys::key3, PAD_ACTION_L2},
    };
    for (const auto &r : rows) {
        PcControlsKeys k{};
        k.*(r.key) = 1;
        PcActions a{};
        input_pc_controls_actions(INPUT_CONTEXT_MENU, &k, &a);
        // Every action is compared, not just the expected one, so a key that also sets a second
        // action fails. The mouse's right button and Escape share one action and are tried
        // separately.
        for (int i = 0; i < PAD_ACTION_COUNT; i++) EXPECT_EQ(a.values[i], i == r.action ? 1.0f : 0.0f) << r.action << " " << i;
        EXPECT_EQ(a.pointer_captured, 0);
        EXPECT_EQ(a.pc_layout, 1);
        EXPECT_EQ(a.free_pointer, 1);
    }
    PcControlsKeys k{};
    k.wheel = -1.0f;
    PcActions a{};
    input_pc_controls_actions(INPUT_CONTEXT_AIMING, &k, &a);
    // A downward wheel step acts as a button press with the full value 1.
    EXPECT_EQ(a.values[PAD_ACTION_L3], 1.0f);
    EXPECT_EQ(a.pointer_captured, 1);

    // The throw: a flick in power_throw, or with R2 held, never in power_battle.
    const struct {
        int32_t context;
        bool space;
        bool thrown;
    } throws[] = {{INPUT_CONTEXT_POWER_THROW, false, true}, {INPUT_CONTEXT_MENU, false, false},
                  {INPUT_CONTEXT_MENU, true, true},         {INPUT_CONTEXT_POWER_BATTLE, true, false}};
    for (const auto &t : throws) {
        PcControlsKeys f{};
        f.flick = 1;
        f.space = t.space ? 1 : 0;
        PcActions p{};
        input_pc_controls_actions(t.context, &f, &p);
        // The throw counts from a value above 0.25, so the test leaves the exact strength open. In
        // power_battle the context wins over the held Space.
        EXPECT_EQ(p.values[PAD_ACTION_SIXAXIS_THROW] > 0.25f, t.thrown) << t.context;
    }
}

}  // namespace
