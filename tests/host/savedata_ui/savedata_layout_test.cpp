// The picker screen's geometry and the hit test that reads it.
#include "picker_fixture.h"

using namespace picker_test;

namespace {

TEST(PickerLayout, ScaleScrollAndVisibleRows) {
    struct Case {
        uint32_t w, h;
        int32_t count, focus;
        float s, px, py;
        int32_t first, rows;
    } cases[] = {
        {1280, 720, 2, 0, 1.0f, 80, 40, 0, 2},   {1920, 1080, 10, 9, 1.5f, 120, 60, 6, 4},
        {1280, 720, 10, 2, 1.0f, 80, 40, 0, 4},  {1280, 720, 10, 5, 1.0f, 80, 40, 2, 4},
        {1280, 720, 0, 0, 1.0f, 80, 40, 0, 0},   {2560, 1440, 32, 31, 2.0f, 160, 80, 28, 4},
        {1280, 800, 1, 0, 1.0f, 80, 80, 0, 1},
    };
    for (const Case &c : cases) {
        PickerLayout l{};
        savedata_picker_layout(c.w, c.h, c.count, c.focus, &l);
        EXPECT_FLOAT_EQ(l.s, c.s);
        EXPECT_FLOAT_EQ(l.px, c.px);
        EXPECT_FLOAT_EQ(l.py, c.py);
        EXPECT_EQ(l.first, c.first) << c.count << " " << c.focus;
        EXPECT_EQ(l.rows, c.rows);
        EXPECT_EQ(l.scroll, c.count > 4);
    }
    // The thumb: 4 x 408 / count high (at least 22), at the bottom of the track for the last rows.
    PickerLayout l{};
    savedata_picker_layout(1280, 720, 5, 0, &l);
    EXPECT_NEAR(l.thumb.height, 326.4f, 1e-3);
    EXPECT_FLOAT_EQ(l.thumb.y, 40 + 137);
    savedata_picker_layout(1280, 720, 10, 9, &l);
    EXPECT_NEAR(l.thumb.y + l.thumb.height, 40 + 137 + 408, 1e-3);
    savedata_picker_layout(1280, 720, 100, 0, &l);
    EXPECT_FLOAT_EQ(l.thumb.height, 22);
}

TEST_F(PickerTest, HitTestScalesTheClientToTheOutput) {
    // A 1280 x 720 window showing a 2560 x 1440 output: the client point (640, 360) is output pixel
    // (1280, 720), which lies in row 1 (s = 2, panel at (160, 80)).
    fakes().window = true;
    g_picker.count.store(4);
    g_picker.focus.store(0);
    g_picker.hit_width = 2560;
    g_picker.hit_height = 1440;
    g_picker.hit_output_width = 2560;
    g_picker.hit_output_height = 1440;
    EXPECT_EQ(savedata_ui_hit_test(640, 360), 1);
    // Edges, in output pixels (no window: no scaling).
    fakes().window = false;
    struct Probe {
        int32_t x, y;  // output pixels
        int32_t want;
    } probes[] = {
        {160 + 64, 80 + 268, 0},          {160 + 64 - 1, 80 + 268, -3},        {160 + 1323, 80 + 268 + 191, 0},
        {160 + 1324, 80 + 268, -3},       {160 + 64, 80 + 268 + 192, -3},      {160 + 64, 80 + 268 + 212, 1},
        {160 + 64, 80 + 268 + 636, 3},    {160 + 1580, 80 + 1144, -1},         {160 + 1859, 80 + 1231, -1},
        {160 + 1860, 80 + 1144, -3},      {160 + 1896, 80 + 1144, -2},         {160 + 2175, 80 + 1231, -2},
        {160 + 2176, 80 + 1144, -3},      {160 + 1896, 80 + 1232, -3},         {0, 0, -3},
    };
    for (const Probe &p : probes) EXPECT_EQ(savedata_ui_hit_test(p.x, p.y), p.want) << p.x << "," << p.y;
    // With no rows the confirm button is dead.
    g_picker.count.store(0);
    EXPECT_EQ(savedata_ui_hit_test(160 + 1580, 80 + 1144), -3);
    EXPECT_EQ(savedata_ui_hit_test(160 + 1896, 80 + 1144), -2);
    EXPECT_EQ(savedata_ui_hit_test(160 + 64, 80 + 268), -3);
    // The content rectangle's origin is taken off.
    g_picker.hit_x = 100;
    g_picker.hit_y = 50;
    g_picker.count.store(1);
    EXPECT_EQ(savedata_ui_hit_test(100 + 160 + 64, 50 + 80 + 268), 0);
    g_picker.hit_width = 0;
    EXPECT_EQ(savedata_ui_hit_test(100 + 160 + 64, 50 + 80 + 268), -3);
}

}  // namespace
