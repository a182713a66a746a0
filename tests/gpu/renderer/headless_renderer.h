// For tests that drive the real renderer headless (SDL's dummy video, lavapipe): the environment a
// fresh device needs, a shader-cache folder of the test's own, validation required, GCM set up; and
// the tear-down that checks validation stayed clean.
#pragma once

#include "gpu/backend.h"
#include "gpu/gfx/gfx.h"
#include "gpu/renderer/renderer.h"
#include "libs/gcm/gcm_context.h"
#include "runtime/memory/vm.h"
#include "tests/gpu/gfx/gfx_test_util.h"
#include "tests/gpu/rsx/rsx_test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace headless_renderer {

// Returns the shader-cache folder made for the running test (removed by end).
inline std::string begin(const char *prefix) {
    namespace fs = std::filesystem;
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    unsetenv("PS3_WINDOW_MODE");
    unsetenv("PS3_FRAME_GEN");
    unsetenv("PS3_RENDER_RESOLUTION");
    const std::string cache = (fs::temp_directory_path() /
                               (std::string(prefix) + std::to_string(::getpid()) + "_" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                                  .string();
    fs::remove_all(cache);
    fs::create_directories(cache);
    setenv("PS3_SHADERCACHE", cache.c_str(), 1);
    gfx_debug_reset_counts();
    gfx_debug_require(true, true);
    rsx_test::setup_gcm();
    return cache;
}

// Replays and presents one frame; the presented picture, which must be w x h.
inline std::vector<uint8_t> frame(uint32_t w, uint32_t h) {
    render_frame();
    std::vector<uint8_t> px;
    uint32_t pw = 0, ph = 0;
    EXPECT_EQ(gfx_swapchain_read_presented(g_renderer.swap_chain, &px, &pw, &ph), GFX_OK);
    EXPECT_EQ(pw, w);
    EXPECT_EQ(ph, h);
    return px;
}

inline void end(const std::string &cache) {
    backend_shutdown();
    gfx_test_expect_clean();
    cellGcmTerminate();
    std::filesystem::remove_all(cache);
}

inline uint32_t fbits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

inline void put_be32(uint32_t ea, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(vm_base + ea, &v, 4);
}

}  // namespace headless_renderer
