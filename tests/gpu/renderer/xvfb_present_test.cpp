// One real window: under Xvfb (started here with -nolisten tcp and stopped by its pid) the renderer
// opens a Vulkan window, presents its clear colour through a real swap chain, and an xwd grab of the
// screen shows it inside the window.
#include "gpu/backend.h"
#include "gpu/renderer/backend_slots.h"
#include "gpu/renderer/renderer.h"
#include "platform/platform_file.h"
#include "platform/platform_process.h"
#include "tests/gpu/gfx/gfx_test_util.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

uint32_t be32(const uint8_t *p) {
    // Each byte is widened before the shift, since a promoted byte of 0x80 or more shifted by 24
    // would not fit a signed int.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// The pixels pointer looks into the file vector of the same object. It stays valid only while that
// vector keeps its storage, and a copied Grab would still point into the buffer of the one it was
// copied from.
struct Grab {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytes_per_line = 0;
    uint32_t bits_per_pixel = 0;
    uint32_t byte_order = 0;
    uint32_t masks[3] = {};
    const uint8_t *pixels = nullptr;
    std::vector<uint8_t> file;
};

// An XWD file: a big-endian header of 25 words, the window name, the colour map, then the image.
bool parse_xwd(std::vector<uint8_t> bytes, Grab *g) {
    // 25 words of 4 bytes are 100 bytes, so the fixed offsets read below, the last at 76, all lie
    // inside the buffer.
    if (bytes.size() < 100) return false;
    // The bytes move into the result before any pointer is taken. On a later refusal the parsed
    // fields stay filled in, which lets the caller print them, while pixels stays null.
    g->file = std::move(bytes);
    const uint8_t *h = g->file.data();
    uint32_t header_size = be32(h);
    g->width = be32(h + 16);
    g->height = be32(h + 20);
    g->byte_order = be32(h + 28);
    g->bits_per_pixel = be32(h + 44);
    g->bytes_per_line = be32(h + 48);
    g->masks[0] = be32(h + 56);
    g->masks[1] = be32(h + 60);
    g->masks[2] = be32(h + 64);
    uint32_t ncolors = be32(h + 76);
    // The header size already includes the window name, and each colour map entry takes 12 bytes.
    // The sum is made in size_t so that large header values do not wrap at 32 bits.
    size_t offset = static_cast<size_t>(header_size) + static_cast<size_t>(ncolors) * 12;
    // Pixels of 24 or 32 bits, whole bytes each.
    if ((g->bits_per_pixel != 24 && g->bits_per_pixel != 32) || g->width == 0 ||
        g->bytes_per_line < g->width * (g->bits_per_pixel / 8) ||
        offset + static_cast<size_t>(g->bytes_per_line) * g->height > g->file.size())
        return false;
    g->pixels = g->file.data() + offset;
    return true;
}

uint32_t channel(uint32_t pixel, uint32_t mask) {
    // The count of trailing zeros is undefined for 0, so an absent mask has to return early. With
    // mask 0xFF00 the pixel 0x3060C0 gives 0x6000, shifted by 8 to 0x60.
    if (mask == 0) return 0;
    int shift = __builtin_ctz(mask);
    return (pixel & mask) >> shift;
}

// RGB of the grab at (x, y).
uint32_t grab_rgb(const Grab &g, uint32_t x, uint32_t y) {
    uint32_t bytes = g.bits_per_pixel / 8;
    // Rows are bytes_per_line apart, which may exceed width times pixel size because of padding.
    // The coordinates are not checked here; the caller must keep them inside the grab.
    const uint8_t *p = g.pixels + static_cast<size_t>(y) * g.bytes_per_line + static_cast<size_t>(x) * bytes;
    uint32_t v = 0;
    // Byte order 0 means the lowest byte comes first: C0 60 30 00 becomes 0x003060C0. For the
    // other order the index runs from the last byte back, so the same value results. The packing
    // below expects channels of 8 bits.
    for (uint32_t i = 0; i < bytes; ++i)
        v |= static_cast<uint32_t>(p[g.byte_order == 0 ? i : bytes - 1 - i]) << (8 * i);
    return channel(v, g.masks[0]) << 16 | channel(v, g.masks[1]) << 8 | channel(v, g.masks[2]);
}

class XvfbPresent : public ::testing::Test {
protected:
    PlatformProcess xvfb;
    bool xvfb_started = false;
    std::string cache;
    void TearDown() override {
        // The renderer and SDL are clients of the X server and must disconnect before it is
        // stopped. TearDown also runs after a failed assertion, so the server is stopped only if
        // it was really started.
        backend_shutdown();
        SDL_Quit();
        gfx_test_expect_clean();
        if (xvfb_started) {
            PlatformExitStatus st;
            platform_process_terminate(&xvfb);
            // The server gets five seconds to leave by itself before it is killed; the second wait
            // collects the killed process.
            if (platform_process_wait(&xvfb, 5000, &st) != PLATFORM_WAIT_EXITED) {
                platform_process_kill(&xvfb);
                platform_process_wait(&xvfb, 5000, &st);
            }
            platform_process_close(&xvfb);
        }
        if (!cache.empty()) fs::remove_all(cache);
    }
};

TEST_F(XvfbPresent, RealWindowShowsThePresentedClearColour) {
    // Displays 100 to 499 are picked by process id, so that parallel runs seldom meet: process
    // 1234 takes display 134.
    int display = 100 + static_cast<int>(::getpid() % 400);
    std::string name = ":" + std::to_string(display);
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
    std::string error;
    PlatformSpawnOptions quiet;
    quiet.stdout_path = "/dev/null";
    quiet.stderr_path = "/dev/null";
    if (!platform_process_spawn(&xvfb, {"Xvfb", name, "-nolisten", "tcp", "-screen", "0", "1280x800x24"}, quiet,
                                &error))
        FAIL() << "Xvfb did not start (tools/setup.sh installs it): " << error;
    xvfb_started = true;
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
        // The spawn returns before the server can accept clients. Its socket appearing is the sign
        // that it is up, awaited for about five seconds.
        up = fs::exists(socket);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(up) << "Xvfb did not come up on " << name;
    // The display has to be set before backend_init opens the window. Inherited driver or Wayland
    // settings could lead SDL away from this server, so they are cleared as well.
    setenv("DISPLAY", name.c_str(), 1);
    unsetenv("SDL_VIDEODRIVER");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("PS3_WINDOW_MODE");
    setenv("RSX_ACCUM_FRAME", "1", 1);
    cache = (fs::temp_directory_path() / ("vextor_xvfb_" + std::to_string(::getpid()))).string();
    fs::create_directories(cache);
    setenv("PS3_SHADERCACHE", cache.c_str(), 1);
    gfx_debug_reset_counts();
    gfx_debug_require(true, true);

    ASSERT_EQ(backend_init(1280, 720, "xvfb"), 0);
    EXPECT_TRUE(g_renderer.vulkan_window);
    EXPECT_FALSE(gfx_swapchain_headless(g_renderer.swap_chain));
    present_worker_start([](double, double, const FlipRecord *) {});
    SlotSurface none{};
    // The upper byte of the colour is alpha; red 0x30, green 0x60 and blue 0xC0 are what the grab
    // must show.
    backend_clear_surface(&none, 0xF0, 0xFF3060C0u, 1.0f, 0);
    FlipRecord flip{1, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        flip.flip = 1 + i;
        backend_guest_flip(nullptr, &flip);
        pump_messages();
    }
    // Presenting goes on in the worker after a flip returns, so the queue must be empty before the
    // screen is grabbed.
    ASSERT_TRUE(present_drain());
    int wx = 0;
    int wy = 0;
    int ww = 0;
    int wh = 0;
    // The grab covers the root window, so the window's position is needed to turn a point inside
    // it into screen coordinates.
    SDL_GetWindowPosition(g_renderer.window, &wx, &wy);
    SDL_GetWindowSize(g_renderer.window, &ww, &wh);

    std::string out = cache + "/screen.xwd";
    PlatformProcess xwd;
    ASSERT_TRUE(platform_process_spawn(&xwd, {"xwd", "-root", "-silent", "-display", name, "-out", out}, quiet, &error))
        << error;
    PlatformExitStatus st;
    ASSERT_EQ(platform_process_wait(&xwd, 20000, &st), PLATFORM_WAIT_EXITED);
    platform_process_close(&xwd);
    EXPECT_EQ(st.status, 0u);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(platform_file_read_all(out, &bytes));
    Grab g;
    // The size is kept because the vector is moved into parse_xwd before the failure message is
    // built.
    size_t size = bytes.size();
    ASSERT_TRUE(parse_xwd(std::move(bytes), &g)) << size << " bytes, " << g.width << "x" << g.height << " bpp "
                                                 << g.bits_per_pixel << " line " << g.bytes_per_line;
    ASSERT_GT(ww, 0);
    // The centre stays clear of the window's edges. A negative sum would turn into a huge unsigned
    // value and fail the bounds assertions below instead of reading outside the image.
    uint32_t cx = static_cast<uint32_t>(wx + ww / 2);
    uint32_t cy = static_cast<uint32_t>(wy + wh / 2);
    ASSERT_LT(cx, g.width);
    ASSERT_LT(cy, g.height);
    EXPECT_EQ(grab_rgb(g, cx, cy), 0x3060C0u) << "window at " << wx << "," << wy << " " << ww << "x" << wh;

}

}  // namespace
