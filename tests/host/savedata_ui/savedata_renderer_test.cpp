// The picker inside the headless renderer (lavapipe, validation on from start-up to shut-down): a
// pick shows in the presented image, F12 adds the information panel, and the renderer's shut-down
// answers the waiting pick as cancelled.
#include "picker_fixture.h"

#include "gpu/backend.h"
#include "gpu/renderer/renderer.h"
#include "gpu/renderer/backend_slots.h"
#include "host/savedata_ui/savedata_draw.h"
#include "tests/gpu/gfx/gfx_test_util.h"

#include <cmath>
#include <filesystem>

using namespace picker_test;

namespace {

uint32_t presented(uint32_t x, uint32_t y) {
    std::vector<uint8_t> px;
    uint32_t w = 0;
    uint32_t h = 0;
    EXPECT_EQ(gfx_swapchain_read_presented(g_renderer.swap_chain, &px, &w, &h), GFX_OK);
    if (px.empty() || x >= w || y >= h) return 0;
    return gfx_test_pixel(px, w, x, y);
}

void flip(uint32_t n) {
    SlotSurface none{};
    backend_clear_surface(&none, 0xF0, 0xFF336699u, 1.0f, 0);
    FlipRecord f{n, 0, 0, 0};
    backend_guest_flip(nullptr, &f);
    ASSERT_TRUE(present_drain());
}

void pace(double, double, const FlipRecord *) {}

TEST_F(PickerTest, RendererShowsThePickerAndItsPanel) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("RSX_ACCUM_FRAME", "1", 1);
    std::string cache = (std::filesystem::temp_directory_path() / ("picker_cache_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(cache);
    setenv("PS3_SHADERCACHE", cache.c_str(), 1);
    gfx_debug_reset_counts();
    gfx_debug_require(true, true);
    savedata_ui_reset_for_tests();  // not ready until the renderer's init
    savedata_ui_ops.present_drain = present_drain;
    ASSERT_EQ(backend_init(1280, 720, "picker"), 0);
    ASSERT_TRUE(g_renderer.overlay_ready);
    EXPECT_TRUE(savedata_ui_ready());
    present_worker_start(pace);

    flip(1);
    EXPECT_EQ(presented(5, 5), 0xFF996633u);  // no picker yet: the game's picture
    Pick p;
    p.entries = {entry("DATA-01"), entry("DATA-02")};
    p.count = 2;
    p.start(1);
    ASSERT_TRUE(wait_open());
    flip(2);
    EXPECT_EQ(presented(5, 5), 0xFF110B0Au);  // the picker's background
    EXPECT_EQ(presented(40, 122), 0xFF110B0Au);
    // F12 (a first key-down) switches the panel on; it lies at the content's top-left corner.
    renderer_wndproc(0x0100, 0x7B, 1);
    flip(3);
    auto blend = [](int src, int dst) { return static_cast<uint32_t>(std::lround(src * 0xDC / 255.0 + dst * (1 - 0xDC / 255.0))); };
    uint32_t want = 0xFF000000u | blend(0x16, 0x11) << 16 | blend(0x0E, 0x0B) << 8 | blend(0x0A, 0x0A);
    uint32_t got = presented(40, 122);
    for (int c = 0; c < 24; c += 8)
        EXPECT_LE(std::abs(static_cast<int>((got >> c) & 0xFF) - static_cast<int>((want >> c) & 0xFF)), 1)
            << std::hex << got << " want " << want;
    // Keys reach the picker through the window procedure.
    renderer_wndproc(0x0100, 0x28, 1);  // Down
    EXPECT_EQ(g_picker.focus.load(), 1);
    backend_shutdown();
    ASSERT_TRUE(p.finished());
    EXPECT_EQ(p.result.get(), 0);
    EXPECT_FALSE(savedata_ui_ready());
    gfx_test_expect_clean();
    std::filesystem::remove_all(cache);
}

}  // namespace
