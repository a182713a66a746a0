// The frame's finishing steps on the real renderer (headless, lavapipe, validation on): the movie
// plane's fit on both paths, the overlay's rectangle, the paste of the last colour target, the
// guest framebuffer and its bounds, the saved target's BMP, and the capture decisions.
#include "gpu/backend.h"
#include "gpu/renderer/draw_path.h"
#include "gpu/renderer/renderer.h"
#include "gpu/renderer/renderer_services.h"
#include "gpu/replay/replay.h"
#include "gpu/replay/replay_debug.h"
#include "gpu/replay/replay_finish.h"
#include "gpu/replay/window_mode.h"
#include "tests/gpu/gfx/gfx_test_util.h"
#include "tests/gpu/renderer/headless_renderer.h"
#include "tests/gpu/rsx/rsx_test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr uint32_t LOCAL = GCM_LOCAL_ADDRESS;
constexpr uint32_t RT = 0x00400000u;

uint32_t rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    return r | g << 8 | b << 16 | static_cast<uint32_t>(a) << 24;
}

class ReplayFinish : public ::testing::Test {
protected:
    std::string cache;
    rsx_test::FifoWriter w;
    uint32_t width = 0, height = 0;

    void SetUp() override {
        cache = headless_renderer::begin("vextor_finish_");
        draw_path_reset_switches_for_tests();
        replay_reset_switches_for_tests();
    }
    void TearDown() override {
        movie_plane_clear_and_free();
        headless_renderer::end(cache);
        register_host_overlay(nullptr);
        register_output_pass(nullptr);
        window_mode_ops = window_mode_ops_sdl;
        for (const char *v : {"PERF", "MEMPEEK", "VRAMSCAN", "VRAMSCAN_BASE", "RSX_DBG_TRACK", "PS3_WINDOW_MODE", "PS3_EXCLUSIVE", "PS3_VIDEO_CPU", "RX_PASTE", "GCM_GUEST_FB", "RTT_SAVERT", "RTT_SAVEA", "RSX_CAP",
                              "RSX_CAP_TRIGGER", "RSX_ACCUM_FRAME"})
            unsetenv(v);
        replay_reset_switches_for_tests();
    }
    void init(uint32_t w_, uint32_t h_) {
        width = w_;
        height = h_;
        ASSERT_EQ(backend_init(width, height, "finish"), 0);
        const float black[4] = {0, 0, 0, 1};
        std::memcpy(g_renderer.clear_color, black, sizeof black);
    }
    std::vector<uint8_t> frame() { return headless_renderer::frame(width, height); }
    void method(uint32_t m, uint32_t v) { w.method(m, {v}); }
    // An A8R8G8B8 colour surface at a local offset (0: the display), no depth.
    void surface(uint32_t offset, uint32_t sw, uint32_t sh) {
        method(0x208, 8 | 2 << 5);
        method(0x200, sw << 16);
        method(0x204, sh << 16);
        method(0x210, offset);
        method(0x214, 0);
        method(0x220, 1);
    }
    // A colour clear (A R G B) of the current surface, recorded.
    void clear_colour(uint32_t argb) {
        method(0x1D90, argb);
        method(0x1D94, 0xF0);
        w.put();
        rsx_test::walk();
    }
    uint32_t pixel(const std::vector<uint8_t> &px, uint32_t x, uint32_t y) { return gfx_test_pixel(px, width, x, y); }
};

// Four quadrants of one colour each (bytes blue, green, red, unused).
std::vector<uint32_t> quadrant_movie(uint32_t mw, uint32_t mh) {
    const uint32_t colours[4] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0x00FFFFFFu};  // red green / blue white
    std::vector<uint32_t> px(static_cast<size_t>(mw) * mh);
    for (uint32_t y = 0; y < mh; ++y)
        for (uint32_t x = 0; x < mw; ++x) px[static_cast<size_t>(y) * mw + x] = colours[(y >= mh / 2) * 2 + (x >= mw / 2)];
    return px;
}

// The movie fit at 1280 x 720: a 4:3 movie is pillar-boxed, a wide one letter-boxed. The GPU path
// leaves opaque black bars, the CPU path transparent ones; inside the fit both show the same picture
// over whatever the replay drew.
TEST_F(ReplayFinish, TheMovieFillsItsFitRectangleOnBothPaths) {
    init(1280, 720);
    const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
    std::memcpy(g_renderer.clear_color, grey, sizeof grey);
    struct Case {
        uint32_t mw, mh;
        uint32_t x, y, w, h;
    };
    const Case cases[] = {{640, 480, 160, 0, 960, 720}, {1920, 800, 0, 93, 1280, 533}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mw << "x" << c.mh);
        std::vector<uint32_t> movie = quadrant_movie(c.mw, c.mh);
        movie_frame_submit_tagged(movie.data(), c.mw, c.mh, 77);
        std::vector<uint8_t> gpu = frame();
        setenv("PS3_VIDEO_CPU", "1", 1);
        replay_reset_switches_for_tests();
        std::vector<uint8_t> cpu = frame();
        unsetenv("PS3_VIDEO_CPU");
        replay_reset_switches_for_tests();
        // Just outside and just inside each edge of the fit.
        const uint32_t outside[4][2] = {{c.x == 0 ? 640 : c.x - 1, c.y == 0 ? 360 : c.y - 1},
                                        {c.x + c.w == 1280 ? 640 : c.x + c.w, c.y + c.h == 720 ? 360 : c.y + c.h},
                                        {0, 0},
                                        {1279, 719}};
        for (const auto &o : outside) {
            bool bar = o[0] < c.x || o[0] >= c.x + c.w || o[1] < c.y || o[1] >= c.y + c.h;
            if (!bar) continue;
            EXPECT_EQ(pixel(gpu, o[0], o[1]), rgba(0, 0, 0, 255)) << o[0] << "," << o[1];
            EXPECT_EQ(pixel(cpu, o[0], o[1]), rgba(0, 0, 0, 0)) << o[0] << "," << o[1];
        }
        const uint32_t want[4] = {rgba(255, 0, 0), rgba(0, 255, 0), rgba(0, 0, 255), rgba(255, 255, 255)};
        for (uint32_t q = 0; q < 4; ++q) {
            // Probes across each quadrant, clear of the edges where linear and nearest sampling differ.
            for (uint32_t k = 1; k <= 3; ++k) {
                uint32_t x = c.x + (q % 2) * c.w / 2 + k * c.w / 8;
                uint32_t y = c.y + (q / 2) * c.h / 2 + k * c.h / 8;
                EXPECT_EQ(pixel(gpu, x, y), want[q]) << "gpu " << x << "," << y;
                EXPECT_EQ(pixel(cpu, x, y), want[q]) << "cpu " << x << "," << y;
            }
        }
        // The fit's first and last rows and columns belong to the movie on both paths.
        for (const std::vector<uint8_t> *px : {&gpu, &cpu}) {
            EXPECT_EQ(pixel(*px, c.x, c.y), want[0]);
            EXPECT_EQ(pixel(*px, c.x + c.w - 1, c.y + c.h - 1), want[3]);
        }
    }
    // Without a movie the replay's picture comes back.
    movie_frame_submit(nullptr, 0, 0);
    std::vector<uint8_t> px = frame();
    EXPECT_EQ(pixel(px, 10, 10), rgba(128, 128, 128));
}

struct OverlaySeen {
    std::vector<HostOverlayFrameInfo> frames;
    uint32_t top_left = 0;
};
OverlaySeen s_seen;

int seen_init(uint64_t, GfxDevice *, GfxQueue *, uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}
int seen_record(uint64_t, GfxCommandList *, GfxResource *, uint32_t, const HostOverlayFrameInfo *info) {
    s_seen.frames.push_back(*info);
    return 0;
}
int seen_message(uint64_t, uint32_t, uint64_t, int64_t) {
    return 0;
}
void seen_destroy(uint64_t) {}

// The overlay is handed the largest centred 16:9 rectangle of the target; it is called for shown
// frames only, also over a movie.
TEST_F(ReplayFinish, TheOverlayGetsTheCentredSixteenByNineRectangle) {
    s_seen = OverlaySeen{};
    HostOverlayOps ops{1, seen_init, seen_record, seen_message, seen_destroy};
    ASSERT_EQ(register_host_overlay(&ops), 0);
    init(192, 128);
    std::vector<uint32_t> movie = quadrant_movie(64, 64);
    movie_frame_submit(movie.data(), 64, 64);
    std::vector<uint8_t> px = frame();
    ASSERT_EQ(s_seen.frames.size(), 1u);
    const HostOverlayFrameInfo &i = s_seen.frames[0];
    // k = min(192 / 16, 128 / 9) = 12: 192 x 108 at (0, 10).
    EXPECT_EQ(i.x, 0u);
    EXPECT_EQ(i.y, 10u);
    EXPECT_EQ(i.width, 192u);
    EXPECT_EQ(i.height, 108u);
    EXPECT_EQ(i.target_width, 192u);
    EXPECT_EQ(i.target_height, 128u);
    EXPECT_EQ(i.render_width, 192u);
    EXPECT_STREQ(i.mode, "windowed");
    uint64_t presented = g_renderer.presented_frames;
    g_renderer.present_flag = 0;
    render_frame();
    g_renderer.present_flag = 1;
    EXPECT_EQ(s_seen.frames.size(), 1u) << "a frame that is not shown gets no overlay";
    EXPECT_EQ(g_renderer.presented_frames, presented + 1) << "it still counts";
}

// RX_PASTE: a frame with records but no full-screen display draw shows the last colour target of
// an earlier frame, copied up to the guest display size; a frame without records shows none.
TEST_F(ReplayFinish, TheLastColourTargetIsPastedOverAFrameWithoutAFullScreenDraw) {
    setenv("RX_PASTE", "1", 1);
    init(192, 128);
    surface(RT, 256, 64);
    clear_colour(0xFF00FF00u);  // green, wider than the display
    std::vector<uint8_t> px = frame();
    EXPECT_EQ(pixel(px, 20, 20), rgba(0, 0, 0)) << "no target remembered before this frame";
    clear_colour(0xFF00FF00u);
    px = frame();
    EXPECT_EQ(pixel(px, 20, 20), rgba(0, 255, 0));
    EXPECT_EQ(pixel(px, 191, 63), rgba(0, 255, 0));
    EXPECT_EQ(pixel(px, 20, 64), rgba(0, 0, 0)) << "below the target's height";
    surface(0, 192, 128);
    clear_colour(0xFFFF0000u);  // the display's clear colour: no record
    px = frame();
    EXPECT_EQ(pixel(px, 20, 20), rgba(255, 0, 0));
    surface(RT, 256, 64);
    clear_colour(0xFF00FF00u);
    px = frame();
    EXPECT_EQ(pixel(px, 20, 20), rgba(0, 255, 0));
    EXPECT_EQ(pixel(px, 20, 100), rgba(255, 0, 0));
}

// GCM_GUEST_FB shows a region of local memory over the scene (bytes blue, green, red), clipped to
// the scene target; a region that leaves local memory, or a setting without four fields, is
// refused for the run and reads nothing.
TEST_F(ReplayFinish, TheGuestFramebufferIsShownWithinItsBounds) {
    constexpr uint32_t FB = 0x00600000u;
    std::vector<uint8_t> bytes(static_cast<size_t>(256) * 200 * 4);
    for (size_t i = 0; i < bytes.size(); i += 4) {
        bytes[i] = 0x30;      // blue
        bytes[i + 1] = 0x20;  // green
        bytes[i + 2] = 0x10;  // red
        bytes[i + 3] = 0x00;
    }
    std::memcpy(vm_base + LOCAL + FB, bytes.data(), bytes.size());
    // Larger than the 192 x 128 scene: only what fits is copied.
    setenv("GCM_GUEST_FB", "0x600000,256,200,1024", 1);
    init(192, 128);
    std::vector<uint8_t> px = frame();
    EXPECT_EQ(pixel(px, 0, 0), rgba(0x10, 0x20, 0x30));
    EXPECT_EQ(pixel(px, 191, 127), rgba(0x10, 0x20, 0x30));

    const char *hostile[] = {"0x0FFFFF00,64,64,256", "0xF0000000,16,16,64", "-4096,16,16,64", "0,65535,65535,4294967295",
                             "0x600000,16,16", "0x600000,0,16,64"};
    for (const char *setting : hostile) {
        SCOPED_TRACE(setting);
        backend_shutdown();
        replay_reset_switches_for_tests();
        setenv("GCM_GUEST_FB", setting, 1);
        ::testing::internal::CaptureStderr();
        init(192, 128);
        px = frame();
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("[GUESTFB] presenting"), std::string::npos);
        EXPECT_EQ(pixel(px, 5, 5), rgba(0, 0, 0));
    }
}

// RTT_SAVERT: once due, the off-screen target at the offset is copied once and written as
// rt_save.bmp (24-bit, bottom-up, blue green red) after that frame's submission.
TEST_F(ReplayFinish, TheSavedTargetIsWrittenAsABmpOnce) {
    fs::path dir = fs::path(cache) / "save";
    fs::create_directories(dir);
    fs::path here = fs::current_path();
    fs::current_path(dir);
    setenv("RTT_SAVERT", "400000", 1);
    init(192, 128);
    surface(RT, 40, 24);
    clear_colour(0xFF204080u);
    std::vector<uint8_t> px = frame();
    EXPECT_FALSE(fs::exists(dir / "rt_save.bmp")) << "not due before 61 presented frames";
    g_renderer.presented_frames = 61;
    ::testing::internal::CaptureStdout();
    clear_colour(0xFF204080u);
    px = frame();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[RTT_SAVERT] due: want=0x400000 found_rt=0 frame=61\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[D3D12] wrote rt_save.bmp (40x24 dxgi=28)\n"), std::string::npos) << out;
    std::FILE *f = std::fopen("rt_save.bmp", "rb");
    fs::current_path(here);
    ASSERT_NE(f, nullptr);
    const uint32_t row = (3 * 40 + 3) & ~3u;
    std::vector<uint8_t> bmp(54 + row * 24);
    size_t got = std::fread(bmp.data(), 1, bmp.size() + 1, f);
    std::fclose(f);
    ASSERT_EQ(got, bmp.size());
    auto u32 = [&](size_t at) { return bmp[at] | bmp[at + 1] << 8 | bmp[at + 2] << 16 | static_cast<uint32_t>(bmp[at + 3]) << 24; };
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(u32(2), bmp.size());
    EXPECT_EQ(u32(18), 40u);
    EXPECT_EQ(u32(22), 24u);
    EXPECT_EQ(bmp[28], 24);
    for (uint32_t y : {0u, 23u})
        for (uint32_t x : {0u, 39u}) {
            size_t at = 54 + static_cast<size_t>(y) * row + 3 * x;
            EXPECT_EQ(bmp[at], 0x80);      // blue
            EXPECT_EQ(bmp[at + 1], 0x40);  // green
            EXPECT_EQ(bmp[at + 2], 0x20);  // red
        }
    // Queued once per run: a later frame writes nothing more.
    fs::remove(dir / "rt_save.bmp");
    clear_colour(0xFF204080u);
    px = frame();
    EXPECT_FALSE(fs::exists(dir / "rt_save.bmp"));
    // Channels: |c| clamped to 1, truncated; NaN writes 0.
    EXPECT_EQ(finish_channel_byte(0.5f), 127);
    EXPECT_EQ(finish_channel_byte(-0.5f), 127);
    EXPECT_EQ(finish_channel_byte(7.0f), 255);
    EXPECT_EQ(finish_channel_byte(std::numeric_limits<float>::infinity()), 255);
    EXPECT_EQ(finish_channel_byte(std::numeric_limits<float>::quiet_NaN()), 0);
}

struct CaptureCall {
    uint32_t index, records, capture_index;
};
std::vector<CaptureCall> s_captures;
void capture_seen(uint32_t index, uint32_t records, uint32_t capture_index, GfxResource *) {
    s_captures.push_back({index, records, capture_index});
}

// RSX_CAP start:count:interval captures the first frames with records at or after start + k x
// interval, numbered from 0; trigger files number from 100, and one within 500 ms is dropped.
TEST_F(ReplayFinish, CapturesAreDecidedByCountersAndTriggerFiles) {
    s_captures.clear();
    setenv("RSX_CAP", "5:3:10", 1);
    init(192, 128);
    finish_capture_hook = capture_seen;
    surface(RT, 64, 64);
    std::vector<uint64_t> at;
    for (uint32_t f = 0; f < 30; ++f) {
        if (f != 15) clear_colour(0xFF000000u);  // the frame at 15 has no records
        uint64_t counter = g_renderer.presented_frames;
        size_t before = s_captures.size();
        render_frame();
        if (s_captures.size() != before) at.push_back(counter);
    }
    EXPECT_EQ(at, (std::vector<uint64_t>{5, 16, 25}));
    ASSERT_EQ(s_captures.size(), 3u);
    for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(s_captures[k].capture_index, k);
        EXPECT_EQ(s_captures[k].records, 1u);
    }
    unsetenv("RSX_CAP");
    s_captures.clear();
    fs::path trigger = fs::path(cache) / "trigger";
    setenv("RSX_CAP_TRIGGER", trigger.c_str(), 1);
    // Both triggers fall inside one throttle interval, however slow the frames are.
    finish_clock_set_for_tests([]() -> uint64_t { return 1000; });
    for (uint32_t k = 0; k < 2; ++k) {
        std::FILE *t = std::fopen(trigger.c_str(), "wb");
        ASSERT_NE(t, nullptr);
        std::fclose(t);
        ::testing::internal::CaptureStderr();
        clear_colour(0xFF000000u);
        render_frame();
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(fs::exists(trigger)) << "the trigger file is consumed";
        if (k == 1) {
            EXPECT_NE(err.find("[RSXCAP] trigger dropped (throttle 500ms)\n"), std::string::npos);
        }
    }
    finish_clock_set_for_tests(nullptr);
    ASSERT_EQ(s_captures.size(), 1u);
    EXPECT_EQ(s_captures[0].capture_index, 100u);

    // With the present worker, a frame with a capture was submitted for it: its packet carries no
    // list; a frame without one hands its list over.
    // (The worker starts with the renderer, before the first frame.)
    backend_shutdown();
    unsetenv("RSX_CAP_TRIGGER");
    setenv("RSX_CAP", "1:2:1", 1);
    replay_reset_switches_for_tests();
    init(192, 128);
    finish_capture_hook = capture_seen;
    s_captures.clear();
    setenv("RSX_ACCUM_FRAME", "1", 1);  // the worker runs only then
    ASSERT_EQ(present_worker_start([](double, double, const FlipRecord *) {}), 1);
    for (uint32_t k = 0; k < 3; ++k) {
        clear_colour(0xFF000000u);
        uint32_t bb = renderer_back_buffer_index();
        size_t before = s_captures.size();
        render_frame();
        ASSERT_TRUE(present_drain());
        bool captured = s_captures.size() != before;
        EXPECT_EQ(captured, k >= 1) << k;  // presented-frame counters 1 and 2
        EXPECT_EQ(present_ring_packet(bb)->frame_list == nullptr, captured) << k;
    }
    present_worker_stop();
    unsetenv("RSX_ACCUM_FRAME");
}

// A display that can be taken exclusively: the fullscreen state follows the calls, which may be
// made to fail; the window has the focus unless told otherwise.
struct FakeDisplay {
    std::vector<Uint32> calls;
    Uint32 state = 0;
    bool focused = true;
    bool fail_enter = false, fail_leave = false, no_mode = false;
};
FakeDisplay s_display;
int fake_set_fullscreen(SDL_Window *, Uint32 flags) {
    s_display.calls.push_back(flags);
    if ((flags == SDL_WINDOW_FULLSCREEN && s_display.fail_enter) || (flags == 0 && s_display.fail_leave)) return -1;
    s_display.state = flags;
    return 0;
}
int fake_display_mode(SDL_Window *, SDL_DisplayMode *mode) {
    if (s_display.no_mode) return -1;
    mode->w = 1920;
    mode->h = 1080;
    mode->refresh_rate = 144;
    return 0;
}
Uint32 fake_flags(SDL_Window *) {
    return s_display.state | (s_display.focused ? SDL_WINDOW_INPUT_FOCUS : 0);
}

// PS3_EXCLUSIVE: the request is taken at the first frame with the window in front; the display
// mode is reported; leaving it behind turns the mode borderless; F11 from exclusive returns to a
// window; failures leave a message and the mode as it was.
TEST_F(ReplayFinish, ExclusiveFullscreenFollowsTheRequestAndF11) {
    setenv("PS3_WINDOW_MODE", "fullscreen", 1);
    setenv("PS3_EXCLUSIVE", "1", 1);
    init(192, 128);
    ASSERT_EQ(g_renderer.exclusive, 1u);
    EXPECT_EQ(g_renderer.window_mode, 1u);
    s_display = FakeDisplay{};
    s_display.state = SDL_WINDOW_FULLSCREEN_DESKTOP;
    s_display.focused = false;
    window_mode_ops = WindowModeOps{fake_set_fullscreen, fake_display_mode, fake_flags};
    render_frame();
    EXPECT_EQ(g_renderer.exclusive, 1u) << "waits for the window to be in front";
    EXPECT_TRUE(s_display.calls.empty());

    s_display.focused = true;
    ::testing::internal::CaptureStderr();
    std::vector<uint8_t> px = frame();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_renderer.window_mode, 2u);
    EXPECT_EQ(g_renderer.exclusive, 0u);
    EXPECT_EQ(s_display.calls, (std::vector<Uint32>{SDL_WINDOW_FULLSCREEN}));
    EXPECT_NE(err.find("[WINDOW] mode=fullscreen (DXGI)\n[WINDOW] dxgi fullscreen=1 mode=1920x1080@144Hz\n"),
              std::string::npos)
        << err;
    EXPECT_STREQ(renderer_window_mode_name(), "fullscreen (exclusive)");

    // The user switched away: the swap chain is no longer fullscreen at the next resize.
    s_display.state = 0;
    g_renderer.resize_pending = 1;
    px = frame();
    EXPECT_EQ(g_renderer.window_mode, 1u);

    // Asked again, with the display mode unreadable; then F11 leaves for a window.
    g_renderer.exclusive = 1;
    s_display.no_mode = true;
    ::testing::internal::CaptureStderr();
    px = frame();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_renderer.window_mode, 2u);
    EXPECT_NE(err.find("[WINDOW] dxgi fullscreen=1 mode=unavailable\n"), std::string::npos) << err;
    s_display.fail_leave = true;
    renderer_wndproc(0x0100, 0x7A, 0);  // WM_KEYDOWN, VK_F11
    ::testing::internal::CaptureStderr();
    px = frame();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_renderer.window_mode, 2u);
    EXPECT_NE(err.find("[WINDOW] leaving DXGI fullscreen failed (0x80004005)\n"), std::string::npos) << err;
    s_display.fail_leave = false;
    renderer_wndproc(0x0100, 0x7A, 0);
    ::testing::internal::CaptureStderr();
    px = frame();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_renderer.window_mode, 0u);
    EXPECT_NE(err.find("[WINDOW] F11 mode=windowed\n"), std::string::npos) << err;

    // Entering fails: borderless stays the picture, the mode is unchanged and not retried.
    s_display.fail_enter = true;
    g_renderer.exclusive = 1;
    ::testing::internal::CaptureStderr();
    px = frame();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_renderer.window_mode, 0u);
    EXPECT_EQ(g_renderer.exclusive, 0u);
    EXPECT_NE(err.find("[WINDOW] DXGI fullscreen unavailable (0x80004005); using borderless\n"), std::string::npos) << err;
    EXPECT_EQ(px.size(), static_cast<size_t>(width) * height * 4);
}

// An output pass that draws nothing and cannot follow a new size.
int quiet_output_create(void *, GfxDevice *, GfxQueue *, uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}
int quiet_output_record(void *, GfxCommandList *, GfxResource *, GfxResource *, uint32_t) {
    return 0;
}
void quiet_output_destroy(void *) {}
int failing_output_resize(void *, uint32_t, uint32_t) {
    return -1;
}

// The output pass hears of a new window size before the resize is reported; when it cannot follow,
// the device is lost and the frame ends through the failure exit: no resize line, the records
// dropped, the parity where it was.
TEST_F(ReplayFinish, AnOutputPassThatCannotResizeEndsTheFrameBeforeTheResizeIsReported) {
    OutputPassDesc desc{};
    desc.width = 192;
    desc.height = 128;
    desc.create = quiet_output_create;
    desc.record = quiet_output_record;
    desc.destroy = quiet_output_destroy;
    desc.resize = failing_output_resize;
    ASSERT_EQ(register_output_pass(&desc), 0);
    init(192, 128);
    ASSERT_TRUE(g_renderer.output_created);
    surface(RT, 64, 64);
    clear_colour(0xFF102030u);
    ASSERT_GT(g_renderer.draw_count, 0u);
    const uint32_t parity = g_renderer.record_parity;
    SDL_SetWindowSize(g_renderer.window, 320, 180);
    g_renderer.resize_pending = 1;
    ::testing::internal::CaptureStderr();
    render_frame();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[OUTPUT] resize(320x180) failed\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("[WINDOW] resize"), std::string::npos) << err;
    EXPECT_EQ(g_renderer.device_lost, 1u);
    EXPECT_EQ(g_renderer.draw_count, 0u);
    EXPECT_EQ(g_renderer.record_parity, parity);
}

int failing_output_record(void *, GfxCommandList *, GfxResource *, GfxResource *, uint32_t) {
    return -1;
}

// A frame whose output pass fails to record is closed and not submitted: nothing more is recorded
// over it and no capture is decided for it, so a trigger file stays for a later run.
TEST_F(ReplayFinish, AFailedOutputRecordingSkipsTheOverlayAndTheCaptures) {
    OutputPassDesc desc{};
    desc.width = 192;
    desc.height = 128;
    desc.create = quiet_output_create;
    desc.record = failing_output_record;
    desc.destroy = quiet_output_destroy;
    ASSERT_EQ(register_output_pass(&desc), 0);
    s_seen = OverlaySeen{};
    HostOverlayOps ops{1, seen_init, seen_record, seen_message, seen_destroy};
    ASSERT_EQ(register_host_overlay(&ops), 0);
    const fs::path trigger = fs::temp_directory_path() / ("vextor_trigger_" + std::to_string(::getpid()));
    std::FILE *f = std::fopen(trigger.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    setenv("RSX_CAP_TRIGGER", trigger.c_str(), 1);
    init(192, 128);
    surface(RT, 64, 64);
    clear_colour(0xFF102030u);
    const uint64_t presented = g_renderer.presented_frames;
    ::testing::internal::CaptureStderr();
    render_frame();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[OUTPUT] recording failed; closing output\n"), std::string::npos) << err;
    EXPECT_EQ(g_renderer.device_lost, 1u);
    EXPECT_TRUE(s_seen.frames.empty()) << "no overlay over a frame that is not submitted";
    EXPECT_TRUE(fs::exists(trigger)) << "the trigger is not consumed";
    EXPECT_EQ(g_renderer.presented_frames, presented);
    fs::remove(trigger);
}

// The depth-surface pool: scaled sides of 1 to 4096 only, one slot per surface and scale (asked
// again: the same slot), remade at another scale with the old texture kept in flight, and 32
// surfaces active at once at most.
TEST_F(ReplayFinish, DepthSurfacesAreSizedPooledAndRemadePerScale) {
    init(192, 128);
    struct SizeCase {
        uint32_t zeta, width, height, scale;
        bool accepted;
    };
    const SizeCase sizes[] = {
        {0, 64, 64, 100, false},          // no surface
        {0x100000, 4096, 16, 100, true},  // 409,650
        {0x200000, 4097, 16, 100, false},
        {0x300000, 16, 2048, 200, true},
        {0x400000, 16, 2049, 200, false},
        {0x500000, 0, 16, 100, false},    // 50: below one texel
        {0x600000, 1, 1, 100, true},
    };
    for (const SizeCase &c : sizes) {
        int32_t slot = depth_surface_acquire(c.zeta, c.width, c.height, c.scale);
        EXPECT_EQ(slot >= 0, c.accepted) << std::hex << c.zeta;
        if (slot >= 0) {
            GfxResourceDesc d = gfx_resource_desc(g_depth_surfaces[slot].resource);
            EXPECT_EQ(d.width, (c.width * c.scale + 50) / 100);
            EXPECT_EQ(d.height, (c.height * c.scale + 50) / 100);
        }
    }
    for (DepthSurface &d : g_depth_surfaces) d.active = 0;

    const int32_t a = depth_surface_acquire(0x700000, 64, 32, 100);
    ASSERT_GE(a, 0);
    EXPECT_EQ(depth_surface_acquire(0x700000, 64, 32, 100), a);
    GfxResource *first = g_depth_surfaces[a].resource;
    const uint32_t parity = g_renderer.record_parity % g_renderer.parity_count;
    const uint64_t retained = retention_test_count(parity);
    EXPECT_EQ(depth_surface_acquire(0x700000, 64, 32, 200), a);
    EXPECT_NE(g_depth_surfaces[a].resource, first);
    EXPECT_EQ(g_depth_surfaces[a].scale, 200u);
    EXPECT_EQ(retention_test_count(parity), retained + 1) << "the 100 % texture waits for its frames";

    for (DepthSurface &d : g_depth_surfaces) d.active = 0;
    for (uint32_t i = 0; i < DEPTH_SURFACE_SLOTS; ++i) ASSERT_GE(depth_surface_acquire(0x800000 + i * 0x10000, 8, 8, 100), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(depth_surface_acquire(0x0F00000, 8, 8, 100), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[D3D12 depth] active surface pool is full\n");
    for (DepthSurface &d : g_depth_surfaces) d.active = 0;
    EXPECT_GE(depth_surface_acquire(0x0F00000, 8, 8, 100), 0) << "an inactive slot is taken";
}

// ---- The driver's filters, diagnostics and the legacy road ----------------------------------------

// Records for the filters: kind (c clear, d compact draw, l legacy), unit-0 offset, blending, target.
struct FakeRecord {
    char kind;
    uint32_t tex;
    uint32_t blend;
    uint32_t rt;
};

std::string filtered(const std::vector<FakeRecord> &in, const std::vector<std::pair<const char *, const char *>> &env) {
    for (const auto &e : env) setenv(e.first, e.second, 1);
    debug_reset_for_tests();
    RendererBackend &b = g_renderer;
    for (size_t i = 0; i < in.size(); ++i) {
        DrawRecord &r = b.draw_records[i];
        r = DrawRecord{};
        r.is_clear = in[i].kind == 'c';
        r.compact_format = in[i].kind != 'l';
        r.units[0].offset = in[i].tex;
        r.blend_enable = in[i].blend;
        r.rt_offset = in[i].rt;
        r.mrt_offsets[0] = in[i].rt;
        r.draw_index = static_cast<uint32_t>(i);
    }
    b.draw_count = static_cast<uint32_t>(in.size());
    debug_filter_records();
    std::string out;
    for (uint32_t i = 0; i < b.draw_count; ++i) {
        const DrawRecord &r = b.draw_records[i];
        out += std::to_string(r.draw_index);
        if (r.rt_offset == 0 && in[r.draw_index].rt != 0) out += "@";  // moved to the display
        out += " ";
    }
    for (const auto &e : env) unsetenv(e.first);
    debug_reset_for_tests();
    b.draw_count = 0;
    return out;
}

// Each filter rewrites the record list as its switch says; the list is shown as the records'
// original positions ("@": the draw's targets were moved to the display).
TEST(ReplayDebugFilters, FiltersRewriteTheRecordList) {
    const std::vector<FakeRecord> frame = {{'c', 0, 0, 0x100},   {'d', 0xA0, 0, 0x100}, {'d', 0xB0, 1, 0x100},
                                           {'d', 0xA0, 1, 0},    {'l', 0xA0, 0, 0},     {'d', 0xB0, 0, 0},
                                           {'d', 0xA0, 0, 0x200}};
    struct Case {
        std::vector<std::pair<const char *, const char *>> env;
        const char *want;
    };
    const Case cases[] = {
        {{}, "0 1 2 3 4 5 6 "},
        {{{"DRAW_LIMIT", "3"}}, "0 1 2 "},
        {{{"DRAW_LIMIT", "50"}}, "0 1 2 3 4 5 6 "},
        {{{"DRAW_SKIP_TEX", "a0"}}, "0 2 5 "},
        {{{"DRAW_SKIP_TEX", "du"}}, "0 1 2 3 4 5 6 "},
        {{{"DRAW_KEEP_TEX", "A0"}}, "0 1 3 4 6 "},
        {{{"DRAW_KEEP_TEX", "A0"}, {"DRAW_KEEP_NOCLEAR", "1"}}, "1 3 4 6 "},
        {{{"DRAW_KEEP_TEX", "A0"}, {"DRAW_KEEP_BLEND", "1"}}, "0 3 "},
        {{{"DRAW_LAST_TEX", "b0"}}, "0 1 3 4 6 2 5 "},
        {{{"RTT_PASS", "1"}}, "0 1 2@ "},
        {{{"RTT_PASS", "0"}, {"RTT_VIEWRT", "1"}}, "0 1 3 "},
        {{{"RTT_PASS", "9"}}, "0 1 2 3 4 5 6 "},
    };
    for (const Case &c : cases) {
        std::string what;
        for (const auto &e : c.env) what += std::string(e.first) + "=" + e.second + " ";
        EXPECT_EQ(filtered(frame, c.env), c.want) << what;
    }
}

// A flat triangle list drawn before any vertex program is loaded takes the legacy road (its arrays
// are read through the IO map): it is drawn with the fixed pipeline. The single-channel atlas bound to unit 0 is uploaded once; one
// past the end of guest memory, or beyond a device's size (65535 x 65535), is not.
TEST_F(ReplayFinish, LegacyRecordsAndTheirAtlas) {
    init(192, 128);
    constexpr uint32_t POS = 0x00200000u, COL = 0x00210000u, ATLAS = 0x00300000u;
    const float tri[3][2] = {{-1, 1}, {1, 1}, {-1, -1}};  // the upper-left half
    for (uint32_t i = 0; i < 3; ++i) {
        const float v[4] = {tri[i][0], tri[i][1], 0.5f, 1.0f};
        const float c[4] = {0, 0, 1, 1};
        for (uint32_t k = 0; k < 4; ++k) {
            headless_renderer::put_be32(cellGcmResolveOffset(POS) + 16 * i + 4 * k, headless_renderer::fbits(v[k]));
            headless_renderer::put_be32(cellGcmResolveOffset(COL) + 16 * i + 4 * k, headless_renderer::fbits(c[k]));
        }
    }
    std::vector<uint8_t> atlas(64 * 32, 0x80);
    std::memcpy(vm_base + LOCAL + ATLAS, atlas.data(), atlas.size());
    method(0x1680, POS);
    method(0x1740, 2 | 4 << 4 | 16 << 8);
    method(0x1680 + 12, COL);
    method(0x1740 + 12, 2 | 4 << 4 | 16 << 8);
    auto atlas_unit = [&](uint32_t offset, uint32_t tw, uint32_t th) {
        method(0x1A00, offset);
        method(0x1A04, 1 | 2 << 4 | 0xA1 << 8 | 1 << 16);
        method(0x1A08, 3 | 3 << 8 | 3 << 16);
        method(0x1A0C, 0x80000000u);
        method(0x1A10, 0xAAE4);
        method(0x1A14, 0x01010000u);
        method(0x1A18, tw << 16 | th);
        method(0x1840, tw);
    };
    auto triangle = [&] {
        method(0x1808, 5);
        method(0x1814, 2u << 24 | 0);
        method(0x1808, 0);
        w.put();
        rsx_test::walk();
    };
    triangle();
    ASSERT_EQ(g_renderer.draw_count, 1u);
    EXPECT_EQ(g_renderer.draw_records[0].compact_format, 0u);
    std::vector<uint8_t> px = frame();
    EXPECT_EQ(pixel(px, 20, 20), rgba(0, 0, 255));
    EXPECT_EQ(pixel(px, 180, 110), rgba(0, 0, 0));

    atlas_unit(ATLAS, 64, 32);
    triangle();
    ::testing::internal::CaptureStderr();
    px = frame();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[D3D12] atlas uploaded (64x32 R8) -> textured\n"), std::string::npos) << err;
    EXPECT_EQ(g_renderer.b8_uploaded, 1u);
    triangle();
    ::testing::internal::CaptureStderr();
    px = frame();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("atlas uploaded"), std::string::npos) << "an unchanged atlas is not uploaded again";

    for (uint32_t side : {65535u, 16u}) {
        SCOPED_TRACE(side);
        atlas_unit(side == 16 ? 0x3FFFFF80u : 0x00600000u, side, side);  // past the end of guest memory, or too large
        triangle();
        ::testing::internal::CaptureStderr();
        px = frame();
        err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("not uploaded"), std::string::npos) << err;
        EXPECT_EQ(g_renderer.b8_uploaded, 0u);
        EXPECT_EQ(pixel(px, 180, 110), rgba(0, 0, 0));
    }
}

// MEMPEEK prints the big-endian floats of a guest range for six frames (no line for a range
// past the end of memory), VRAMSCAN the 64 KiB blocks that changed since the frame before,
// RSX_DBG_TRACK its every-20th-frame line, and PERF its report every 20th call.
TEST_F(ReplayFinish, DiagnosticsAndThePerfReport) {
    constexpr uint32_t PEEK = 0x00700000u;
    const float values[4] = {1.0f, 0.0f, -2.5f, 1e31f};
    for (uint32_t i = 0; i < 4; ++i) headless_renderer::put_be32(LOCAL + PEEK + 4 * i, headless_renderer::fbits(values[i]));
    setenv("MEMPEEK", "C0700000:4", 1);
    setenv("VRAMSCAN", "1", 1);
    setenv("VRAMSCAN_BASE", "C0800000", 1);
    setenv("RSX_DBG_TRACK", "1", 1);
    setenv("PERF", "1", 1);
    draw_path_reset_switches_for_tests();
    replay_reset_switches_for_tests();
    init(192, 128);
    surface(RT, 32, 32);
    ::testing::internal::CaptureStderr();
    for (uint32_t f = 0; f < 20; ++f) {
        if (f == 1) vm_base[LOCAL + 0x00800000u + 0x30000] ^= 0xFF;  // a sampled byte of block 3
        clear_colour(0xFF000000u);
        render_frame();
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    auto count = [&](const std::string &what) {
        size_t n = 0;
        for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("[MEMPEEK] 0xC0700000 n=4 nonzero=3 range[-2.5..1]\n"), 6u) << err;
    EXPECT_EQ(count("[VRAMSCAN] base=0xC0800000 1/512 blocks changed: +0x30000\n"), 1u) << err;
    EXPECT_EQ(count("[VRAMSCAN]"), 1u);
    EXPECT_EQ(count("[RSX_DBG_TRACK] frame 0: NO duck draws\n"), 1u);
    EXPECT_EQ(count("[PERF] "), 1u) << err;
    EXPECT_NE(err.find(" fps | draws 1 verts 0k | "), std::string::npos) << err;
    for (const char *line : {"[PERF cb] vp_bytes=", "[PERF vertex] compact_vb=0 ib=0 bytes/frame\n", "[PERF submit] ",
                             "[PERF detail] VS ", "[PERF index] decoded=", "[PERF vcache] hits="})
        EXPECT_EQ(count(line), 1u) << line;

    // A range that leaves guest memory prints nothing and reads nothing.
    backend_shutdown();
    setenv("MEMPEEK", "FFFFFFF8:8", 1);
    unsetenv("PERF");
    draw_path_reset_switches_for_tests();
    replay_reset_switches_for_tests();
    init(192, 128);
    ::testing::internal::CaptureStderr();
    render_frame();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count("[MEMPEEK]"), 0u) << err;
}

// SCREENCOPY_DUMP: while frame dumps are pending, a frame that is not dumped writes its screen copy
// as a "screencopy" picture; a dumped frame writes only itself.
TEST_F(ReplayFinish, TheScreenCopyIsDumpedWhileFrameDumpsArePending) {
    fs::path dir = fs::path(cache) / "screencopy";
    fs::create_directories(dir);
    setenv("SCREENCOPY_DUMP", "1", 1);
    setenv("TROVEN_DUMP", "1", 1);
    setenv("TROVEN_DUMP_SKIP", "2", 1);
    setenv("TROVEN_DUMP_MINDRAWS", "0", 1);  // a display clear alone is no record
    setenv("TROVEN_DUMP_DIR", dir.c_str(), 1);
    replay_reset_switches_for_tests();
    init(64, 32);
    surface(0, 64, 32);
    auto files = [&](const char *prefix) {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir))
            if (e.path().filename().string().rfind(prefix, 0) == 0) names.push_back(e.path().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    ::testing::internal::CaptureStdout();
    clear_colour(0xFF204080u);
    render_frame();  // counted down: not dumped, its screen copy is
    std::vector<std::string> copies = files("screencopy_");
    EXPECT_EQ(copies.size(), 1u);
    EXPECT_TRUE(files("frame_").empty());
    clear_colour(0xFF102030u);
    render_frame();  // dumped: only the frame
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(files("screencopy_").size(), 1u);
    EXPECT_EQ(files("frame_").size(), 1u);
    ASSERT_EQ(copies.size(), 1u);
    std::FILE *f = std::fopen(copies[0].c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> bmp(54 + 3 * 64 * 32);
    size_t got = std::fread(bmp.data(), 1, bmp.size() + 1, f);
    std::fclose(f);
    ASSERT_EQ(got, bmp.size());
    EXPECT_EQ(bmp[54], 0x80);      // blue
    EXPECT_EQ(bmp[54 + 1], 0x40);  // green
    EXPECT_EQ(bmp[54 + 2], 0x20);  // red
    backend_shutdown();
    for (const char *v : {"SCREENCOPY_DUMP", "TROVEN_DUMP", "TROVEN_DUMP_SKIP", "TROVEN_DUMP_MINDRAWS", "TROVEN_DUMP_DIR"})
        unsetenv(v);
}

// TROVEN_DUMP_SKIP counts qualifying frames down before the first dump (0 and 1 alike), and
// TROVEN_DUMP_EVERY n then dumps every (n - 1)-th qualifying frame; frames with too few records
// neither dump nor count.
TEST_F(ReplayFinish, DumpSkipAndEveryCountQualifyingFrames) {
    fs::path dir = fs::path(cache) / "dumps";
    fs::create_directories(dir);
    struct Case {
        const char *skip, *every;
        const char *want;  // per frame: d dumped, . not; frame 3 has no records
    };
    const Case cases[] = {{"0", "0", "ddd.dd"}, {"1", "0", "ddd.dd"}, {"3", "0", "..d.dd"},
                          {"0", "3", "d.d..d"}, {"0", "2", "ddd.dd"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "skip " << c.skip << " every " << c.every);
        setenv("TROVEN_DUMP", "20", 1);
        setenv("TROVEN_DUMP_SKIP", c.skip, 1);
        setenv("TROVEN_DUMP_EVERY", c.every, 1);
        setenv("TROVEN_DUMP_MINDRAWS", "1", 1);
        setenv("TROVEN_DUMP_DIR", dir.c_str(), 1);
        replay_reset_switches_for_tests();
        init(64, 64);
        surface(RT, 16, 16);
        std::string got;
        for (uint32_t f = 0; f < 6; ++f) {
            if (f != 3) clear_colour(0xFF000000u);
            uint32_t before = g_renderer.dump_count;
            ::testing::internal::CaptureStdout();
            render_frame();
            ::testing::internal::GetCapturedStdout();
            got += g_renderer.dump_count != before ? 'd' : '.';
        }
        EXPECT_EQ(got, c.want);
        backend_shutdown();
    }
    for (const char *v : {"TROVEN_DUMP", "TROVEN_DUMP_SKIP", "TROVEN_DUMP_EVERY", "TROVEN_DUMP_MINDRAWS", "TROVEN_DUMP_DIR"})
        unsetenv(v);
}

}  // namespace
