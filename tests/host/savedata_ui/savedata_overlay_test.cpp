// The overlay on the device layer (lavapipe, validation on): the picker canvas over a known frame
// in the content rectangle, the quit dialog's translucent veil blended as premultiplied colour, the
// information panel at the top-left corner, and a resize re-creating the canvas.
#include "font_env.h"
#include "picker_fixture.h"

#include "host/savedata_ui/savedata_draw.h"
#include "settings/vk_keys.h"
#include "tests/gpu/gfx/gfx_test_util.h"

#include <cairo.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <unistd.h>

using namespace picker_test;

namespace {


// Draws the save-data overlay on a real gfx device and compares single pixels, read back to the
// CPU, with colours worked out by hand. The fixture owns one 1920 x 1200 target; run_frame clears
// it to FRAME, records the overlay into the same command list, runs it and returns the bytes,
// which at() and is() then probe. The target is taller than 16:9, so strips of FRAME stay visible
// above and below the content rectangle. A test calls savedata_overlay_init before its first
// frame, and TearDown shuts the overlay down before the device closes.
constexpr uint32_t TW = 1920;
constexpr uint32_t TH = 1200;
constexpr uint8_t FRAME[4] = {51, 102, 153, 255};

// Adds a device, a target and a command list to PickerTest. The overlay itself is not started
// here: the tests call savedata_overlay_init, so they can prepare state such as the game folder
// first.
class OverlayDevice : public PickerTest {
protected:
    // A failed ASSERT only leaves SetUp; gtest then skips the test body but still runs TearDown,
    // so the pointer members start as nullptr.
    void SetUp() override {
        PickerTest::SetUp();
        ASSERT_TRUE(gfx_test_open(&t));
        // Created in the render-target state, the same state run_frame names when it reads the
        // texture back, so the frame needs no transition of its own.
        target = gfx_test_texture(t.device, TW, TH, GFX_FORMAT_R8G8B8A8_UNORM, GFX_RESOURCE_FLAG_ALLOW_RENDER_TARGET,
                                  GFX_STATE_RENDER_TARGET);
        ASSERT_EQ(gfx_create_descriptor_heap(t.device, GFX_HEAP_TYPE_RTV, 1, 0, &rtv_heap), GFX_OK);
        gfx_create_rtv(t.device, target, nullptr, gfx_descriptor_heap_cpu_start(rtv_heap));
        ASSERT_EQ(gfx_create_command_allocator(t.device, &allocator), GFX_OK);
        ASSERT_EQ(gfx_create_command_list(t.device, &list), GFX_OK);
    }
    void TearDown() override {
        // The overlay was given this device and its queue, so it goes first, while both still
        // exist. In the shutdown test this is a second call.
        savedata_overlay_shutdown(0);
        gfx_command_list_release(list);
        gfx_command_allocator_release(allocator);
        gfx_descriptor_heap_release(rtv_heap);
        gfx_resource_release(target);
        gfx_test_close(&t);
        PickerTest::TearDown();
    }
    // One frame: the known picture, then the overlay; read back.
    std::vector<uint8_t> run_frame(const HostOverlayFrameInfo &info) {
        EXPECT_EQ(gfx_command_allocator_reset(allocator), GFX_OK);
        EXPECT_EQ(gfx_cmd_reset(list, allocator), GFX_OK);
        // Dividing by 255 makes the clear land on the exact bytes: 51, 102 and 153 become 0.2, 0.4
        // and 0.6, which an 8-bit UNORM target stores as 51, 102 and 153 again. The zero-tolerance
        // checks rely on it.
        float c[4] = {FRAME[0] / 255.0f, FRAME[1] / 255.0f, FRAME[2] / 255.0f, 1.0f};
        gfx_cmd_clear_rtv(list, gfx_descriptor_heap_cpu_start(rtv_heap), c, 0, nullptr);
        EXPECT_EQ(savedata_overlay_record(0, list, target, 0, &info), 0);
        EXPECT_EQ(gfx_cmd_close(list), GFX_OK);
        gfx_test_run(&t, list);
        std::vector<uint8_t> bytes;
        EXPECT_EQ(gfx_read_texture(t.device, target, GFX_STATE_RENDER_TARGET, &bytes), GFX_OK);
        return bytes;
    }
    GfxTestDevice t;
    GfxResource *target = nullptr;
    GfxDescriptorHeap *rtv_heap = nullptr;
    GfxCommandAllocator *allocator = nullptr;
    GfxCommandList *list = nullptr;
};

struct Px {
    int r, g, b, a;
};

// Expects tightly packed rows of TW pixels and does no range check, so x must stay below TW and y
// below TH. For (5, 30) the offset is (30 * 1920 + 5) * 4 = 230420.
Px at(const std::vector<uint8_t> &rgba, uint32_t x, uint32_t y) {
    const uint8_t *p = &rgba[(static_cast<size_t>(y) * TW + x) * 4];
    return Px{p[0], p[1], p[2], p[3]};
}

// The tolerance covers the colour channels only. Alpha must be exactly 255, so an overlay that
// left its own translucency in the target would fail even where the colour matches.
testing::AssertionResult is(Px p, int r, int g, int b, int tol = 0) {
    if (std::abs(p.r - r) <= tol && std::abs(p.g - g) <= tol && std::abs(p.b - b) <= tol && p.a == 255)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << p.r << "," << p.g << "," << p.b << "," << p.a << " want " << r << "," << g
                                       << "," << b;
}

// Centres the largest 16:9 rectangle in whole steps: k = min(1920 / 16, 1200 / 9) = min(120, 133)
// = 120, giving 1920 x 1080 at (0, 60). A non-zero panel value asks for the information panel.
HostOverlayFrameInfo full_info(uint32_t panel) {
    HostOverlayFrameInfo f = frame_info(TW, TH);
    uint32_t k = std::min(TW / 16, TH / 9);
    f.width = 16 * k;
    f.height = 9 * k;
    f.x = (TW - f.width) / 2;
    f.y = (TH - f.height) / 2;
    f.statistics = panel;
    return f;
}

TEST_F(OverlayDevice, PickerQuitDialogAndPanelComposeOverTheFrame) {
    ASSERT_EQ(savedata_overlay_init(0, t.device, t.queue, TW, TH, TW, TH), 0);
    EXPECT_TRUE(savedata_ui_ready());
    Pick p;
    p.entries = {entry("DATA-01", "Name: Ana"), entry("DATA-02")};
    p.count = 2;
    p.start();
    ASSERT_TRUE(wait_open());
    HostOverlayFrameInfo info = full_info(1);
    // The px lambda below adds this 60 as a literal, so a different rectangle would shift its
    // probes.
    ASSERT_EQ(info.y, 60u);
    std::vector<uint8_t> img = run_frame(info);
    // Outside the content rectangle the frame stays; inside, the opaque canvas exactly, upright.
    EXPECT_TRUE(is(at(img, 5, 30), FRAME[0], FRAME[1], FRAME[2]));
    EXPECT_TRUE(is(at(img, 5, 1170), FRAME[0], FRAME[1], FRAME[2]));
    EXPECT_TRUE(is(at(img, 1910, 65), 0x0A, 0x0B, 0x11));
    EXPECT_TRUE(is(at(img, 1910, 1130), 0x0A, 0x0B, 0x11));
    PickerLayout l{};
    // The layout is relative to the content rectangle, hence the content size here and not the
    // target's 1200 lines.
    savedata_picker_layout(1920, 1080, 2, 0, &l);
    // Row 1 (not focused) on the left, the details on the right, the cancel button at the bottom.
    auto px = [&](float x, float y) { return at(img, static_cast<uint32_t>(x), static_cast<uint32_t>(y) + 60); };
    EXPECT_TRUE(is(px(l.row[1].x + 618 * l.s, l.row[1].y + 88 * l.s), 0x1D, 0x1F, 0x2A));
    EXPECT_TRUE(is(px(l.details.x + 380 * l.s, l.details.y + 240 * l.s), 0x12, 0x14, 0x1D, 1));
    EXPECT_TRUE(is(px(l.cancel.x + 12 * l.s, l.cancel.y + 22 * l.s), 0x26, 0x26, 0x30, 1));
    // The panel: top-left, margin 12, 352 x 116, its translucent background over the picker.
    uint32_t place[4];
    savedata_panel_place(info.x, info.y, info.width, info.height, place);
    EXPECT_EQ(place[0], 12u);
    EXPECT_EQ(place[1], 72u);
    // Expected result of source-over in straight colour. For the panel's green, 0x0E at alpha 0xDC
    // over 0x0B is 12.08 + 1.51 = 13.59, so 14. Callers allow a difference of 1 because
    // premultiplied 8-bit colour is rounded at a different point.
    auto blend = [](int src, int a, int dst) { return static_cast<int>(std::lround(src * a / 255.0 + dst * (1 - a / 255.0))); };
    // Left of the picker's panel, over its opaque background.
    EXPECT_TRUE(is(at(img, 12 + 100, 72 + 110), blend(0x0A, 0xDC, 0x0A), blend(0x0E, 0xDC, 0x0B),
                   blend(0x16, 0xDC, 0x11), 1));
    EXPECT_TRUE(is(at(img, 12 + 100, 1140 - 12 - 110), 0x0A, 0x0B, 0x11));  // not mirrored to the bottom
    uint32_t pw = 0, ph = 0, qw = 0, qh = 0;
    savedata_overlay_canvas_sizes(&pw, &ph, &qw, &qh);
    EXPECT_EQ(pw, 1920u);
    EXPECT_EQ(ph, 1080u);
    EXPECT_EQ(qw, PANEL_WIDTH);
    EXPECT_EQ(qh, PANEL_HEIGHT);

    // A resize re-creates the picker canvas at the new content size.
    HostOverlayFrameInfo small = frame_info(1280, 720);
    // The pixels are dropped; recording the frame is what makes the overlay notice the new size.
    // The pick is still open, so the picker canvas is in use.
    run_frame(small);
    savedata_overlay_canvas_sizes(&pw, &ph, &qw, &qh);
    EXPECT_EQ(pw, 1280u);
    EXPECT_EQ(ph, 720u);

    // The pick has to end before the quit dialog is probed, or the opaque picker would hide the
    // veil.
    key(VKEY_ESCAPE);
    ASSERT_TRUE(p.finished());
    EXPECT_EQ(p.result.get(), 0);

    // The quit dialog: its veil is translucent over the game.
    fakes().quit = 2;
    img = run_frame(full_info(0));
    // With the panel off, only the veil covers this pixel. Red: 0x0A at alpha 0xA8 over 51 is 6.59
    // + 17.4 = 23.99, so 24.
    EXPECT_TRUE(is(at(img, 20, 80), blend(0x0A, 0xA8, FRAME[0]), blend(0x0B, 0xA8, FRAME[1]),
                   blend(0x11, 0xA8, FRAME[2]), 1));
    EXPECT_TRUE(is(at(img, 20, 30), FRAME[0], FRAME[1], FRAME[2]));
    // Nothing to show: the frame is left alone.
    fakes().quit = 0;
    img = run_frame(full_info(0));
    EXPECT_TRUE(is(at(img, 20, 80), FRAME[0], FRAME[1], FRAME[2]));
}

// Icons come from the folders as the host names them (bytes, not necessarily UTF-8): a save's own
// icon, else the game's.
TEST_F(OverlayDevice, IconsLoadFromFoldersNamedInAnyBytes) {
    namespace fs = std::filesystem;
    // The process id keeps test runs going on at the same time out of each other's folders.
    fs::path root = fs::temp_directory_path() / ("picker_icon_paths_" + std::to_string(getpid()));
    // The bytes FF and FE never occur in UTF-8, and the E9 below is a lead byte with nothing after
    // it, so a path that passed through a UTF-8 conversion would not find these folders.
    fs::path save = root / "SAVE-\xFF\xFE";
    fs::path game = root / "GAME-\xE9";
    fs::create_directories(save);
    fs::create_directories(game / "PS3_GAME");
    auto write_icon = [](const fs::path &path, double r, double g, double b) {
        cairo_surface_t *img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 40, 20);
        cairo_t *cr = cairo_create(img);
        cairo_set_source_rgb(cr, r, g, b);
        cairo_paint(cr);
        cairo_destroy(cr);
        // ASSERT needs a function returning void; here it leaves the lambda, not the test.
        ASSERT_EQ(cairo_surface_write_to_png(img, path.c_str()), CAIRO_STATUS_SUCCESS);
        cairo_surface_destroy(img);
    };
    write_icon(save / "ICON0.PNG", 1, 0, 0);
    write_icon(game / "PS3_GAME" / "ICON0.PNG", 0, 0, 1);
    savedata_ui_install(game.c_str());
    ASSERT_EQ(savedata_overlay_init(0, t.device, t.queue, TW, TH, TW, TH), 0);
    Pick p;
    p.entries = {entry("DATA-01"), entry("DATA-02")};
    // Only the first entry gets a folder with an icon. The second keeps what entry() gave it and
    // so shows the fallback.
    std::strncpy(p.entries[0].host_path, save.c_str(), sizeof p.entries[0].host_path - 1);
    p.count = 2;
    p.start();
    ASSERT_TRUE(wait_open());
    HostOverlayFrameInfo info = full_info(0);
    PickerLayout l{};
    savedata_picker_layout(info.width, info.height, 2, 0, &l);
    // The middle of the details frame, on the content rectangle.
    uint32_t cx = info.x + static_cast<uint32_t>(l.details.x + (14 + 180) * l.s);
    uint32_t cy = info.y + static_cast<uint32_t>(l.details.y + (14 + 87) * l.s);
    EXPECT_TRUE(is(at(run_frame(info), cx, cy), 255, 0, 0)) << "the save's icon";
    // Moves the focus to the entry without an icon of its own; the same pixel must turn from red
    // to blue.
    key(VKEY_DOWN);
    EXPECT_TRUE(is(at(run_frame(info), cx, cy), 0, 0, 255)) << "the game's icon";
    key(VKEY_ESCAPE);
    ASSERT_TRUE(p.finished());
    fs::remove_all(root);
}

TEST_F(OverlayDevice, ShutdownAnswersAWaitingPickAndLaterPicksAreRefused) {
    ASSERT_EQ(savedata_overlay_init(0, t.device, t.queue, TW, TH, TW, TH), 0);
    Pick p = Pick{};
    p.entries = {entry("DATA-01")};
    p.count = 1;
    p.start();
    ASSERT_TRUE(wait_open());
    // Draws once, so that the shutdown meets an overlay that has already been used for a frame.
    run_frame(full_info(0));
    savedata_overlay_shutdown(0);
    ASSERT_TRUE(p.finished());
    // 0 means the waiting pick was cancelled; the -1 below means the new one was refused without
    // opening.
    EXPECT_EQ(p.result.get(), 0);
    p.start();
    ASSERT_TRUE(p.finished());
    EXPECT_EQ(p.result.get(), -1);
}

// The full size is 352 x 116 with a margin of 12. When the width less two margins is smaller, the
// panel shrinks in proportion and the height rounds down: 200 - 24 = 176 gives 116 * 176 / 352 =
// 58, and 16 - 2 = 14 gives 4.6, so 4. In the two smallest rectangles the margin shrinks too.
TEST(OverlayPanel, PlacementInSmallRectangles) {
    struct Case {
        uint32_t w, h;
        uint32_t m, pw, ph;
    } cases[] = {{1920, 1080, 12, 352, 116}, {640, 360, 12, 352, 116}, {200, 112, 12, 176, 58},
                 {80, 45, 5, 70, 23},        {16, 9, 1, 14, 4}};
    for (const Case &c : cases) {
        uint32_t out[4];
        // A non-zero origin shows that the margin is added to the rectangle's corner.
        savedata_panel_place(100, 50, c.w, c.h, out);
        EXPECT_EQ(out[0], 100 + c.m) << c.w;
        EXPECT_EQ(out[1], 50 + c.m);
        EXPECT_EQ(out[2], c.pw) << c.w;
        EXPECT_EQ(out[3], c.ph) << c.w;
    }
}

}  // namespace
