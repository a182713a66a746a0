// Frames replayed through the whole front: command words in guest memory, walked by the FIFO walker
// into the real renderer (headless, lavapipe, validation and synchronization validation on), then
// render_frame and the presented picture read back. Programs come from the translators' assembler.
#include "gpu/backend.h"
#include "gpu/gfx/gfx_internal.h"
#include "gpu/output/frame_capture.h"
#include "gpu/output_pass.h"
#include "gpu/renderer/backend_slots.h"
#include "gpu/renderer/draw_path.h"
#include "gpu/renderer/renderer.h"
#include "gpu/renderer/renderer_services.h"
#include "gpu/replay/replay.h"
#include "gpu/replay/replay_debug.h"
#include "gpu/rsx/rsx_fp.h"
#include "gpu/rsx/rsx_state.h"
#include "platform/platform_file.h"
#include "platform/platform_vm.h"
#include "gpu/textures/hd_dump.h"
#include "gpu/textures/hd_textures.h"
#include "gpu/textures/prompt_atlas.h"
#include "gpu/textures/texture_cache.h"
#include "gpu/textures/texture_decode.h"
#include "gpu/textures/texture_upload_diag.h"
#include "tests/gpu/gfx/gfx_test_util.h"
#include "tests/gpu/renderer/headless_renderer.h"
#include "tests/gpu/rsx/rsx_test_util.h"
#include "tests/guest/draw_ucode.h"

#include <SDL.h>
#include <stb_image.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using rsx_test::FifoWriter;

constexpr uint32_t LOCAL = GCM_LOCAL_ADDRESS;
constexpr uint32_t POS = 0x00200000u;  // float4 positions (attribute 0)
constexpr uint32_t COL = 0x00210000u;  // u8 x 4 colours (attribute 3)
constexpr uint32_t TC = 0x00220000u;   // float2 texture coordinates (attribute 8)
constexpr uint32_t FP_COLOUR = 0x00100000u;
constexpr uint32_t FP_TEX = 0x00101000u;
constexpr uint32_t TEX = 0x00300000u;
constexpr uint32_t RT = 0x00400000u;    // an off-screen colour surface
constexpr uint32_t ZETA = 0x00500000u;  // its depth surface
constexpr uint32_t W = 192;
constexpr uint32_t H = 128;

constexpr uint32_t RED = 0xFF0000FFu;  // bytes r g b a as the arrays hold them
constexpr uint32_t GREEN = 0x00FF00FFu;
constexpr uint32_t BLUE = 0x0000FFFFu;

using headless_renderer::fbits;
using headless_renderer::put_be32;

// A guest store: the bytes and the page generations that tell caches about it.
void guest_store(uint32_t ea, const void *bytes, uint32_t n) {
    std::memcpy(vm_base + ea, bytes, n);
    vm_note_host_write(ea, n);
}

// n texels of one colour, bytes A R G B in guest order.
std::vector<uint8_t> solid_texels(uint32_t n, uint8_t a, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> bytes(4 * static_cast<size_t>(n));
    for (size_t i = 0; i < bytes.size(); i += 4) {
        bytes[i] = a;
        bytes[i + 1] = r;
        bytes[i + 2] = g;
        bytes[i + 3] = b;
    }
    return bytes;
}

// The read-back value of a pixel (r in the low byte).
uint32_t rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    return r | g << 8 | b << 16 | static_cast<uint32_t>(a) << 24;
}

class ReplayFrame : public ::testing::Test {
protected:
    std::string cache;
    uint32_t vertices = 0;
    FifoWriter w;

    void SetUp() override {
        cache = headless_renderer::begin("vextor_replay_");
        draw_path_reset_switches_for_tests();
        replay_reset_switches_for_tests();
        ASSERT_EQ(backend_init(W, H, "replay"), 0);
        std::memcpy(vm_base + LOCAL + FP_COLOUR, draw_fp_colour, sizeof draw_fp_colour);
        std::memcpy(vm_base + LOCAL + FP_TEX, draw_fp_tex0, sizeof draw_fp_tex0);
    }
    void TearDown() override {
        headless_renderer::end(cache);
    }

    // A vertex in target pixels with a colour and texture coordinates; its index.
    float z = 0.5f;
    uint32_t vertex(float x, float y, uint32_t colour, float u = 0, float v = 0) {
        uint32_t i = vertices++;
        put_be32(LOCAL + POS + 16 * i, fbits((x / W) * 2.0f - 1.0f));
        put_be32(LOCAL + POS + 16 * i + 4, fbits(1.0f - (y / H) * 2.0f));
        put_be32(LOCAL + POS + 16 * i + 8, fbits(z));
        put_be32(LOCAL + POS + 16 * i + 12, fbits(1.0f));
        put_be32(LOCAL + COL + 4 * i, colour);
        put_be32(LOCAL + TC + 8 * i, fbits(u));
        put_be32(LOCAL + TC + 8 * i + 4, fbits(v));
        return i;
    }
    // Two triangles covering the rectangle (a quad's six vertices as a list).
    uint32_t rect(float x0, float y0, float x1, float y1, uint32_t colour) {
        uint32_t first = vertex(x0, y0, colour, 0, 0);
        vertex(x1, y0, colour, 1, 0);
        vertex(x0, y1, colour, 0, 1);
        vertex(x1, y0, colour, 1, 0);
        vertex(x1, y1, colour, 1, 1);
        vertex(x0, y1, colour, 0, 1);
        return first;
    }

    void method(uint32_t m, uint32_t v) { w.method(m, {v}); }
    void viewport(uint32_t x, uint32_t y, uint32_t vw, uint32_t vh) {
        method(0xA00, vw << 16 | x);
        method(0xA04, vh << 16 | y);
    }

    void common_state() {
        method(0x1680, POS);
        method(0x1740, 2 | 4 << 4 | 16 << 8);
        method(0x1680 + 12, COL);
        method(0x1740 + 12, 4 | 4 << 4 | 4 << 8);
        method(0x1680 + 32, TC);
        method(0x1740 + 32, 2 | 2 << 4 | 8 << 8);
        // The programs: the plain one at slot 0, the textured one at slot 16.
        method(0x1E9C, 0);
        for (uint32_t i = 0; i < 8; ++i) method(0xB80 + 4 * i, draw_vp_pass[i]);
        method(0x1E9C, 16);
        for (uint32_t i = 0; i < 12; ++i) method(0xB80 + 4 * i, draw_vp_tex[i]);
    }
    void colour_program() {
        method(0x1EA0, 0);
        method(0x08E4, FP_COLOUR | 1);
    }
    // Depth test "less" on (writes as asked): a green rectangle at 0.4 on the left half, a red one
    // at 0.6 on the right, both in the flat colour program.
    void depth_pair(bool write) {
        method(0xA74, 1);
        method(0xA70, write ? 1 : 0);
        method(0xA6C, 0x201);  // less
        colour_program();
        z = 0.4f;
        arrays(5, rect(0, 0, 96, 128, GREEN), 6);
        z = 0.6f;
        arrays(5, rect(96, 0, 192, 128, RED), 6);
    }
    void texture_program() {
        method(0x1EA0, 16);
        method(0x08E4, FP_TEX | 1);
    }
    // The state of a quad over the whole picture that shows unit 0's texture; its first vertex.
    uint32_t texture_quad() {
        common_state();
        texture_program();
        return rect(0, 0, 192, 128, BLUE);
    }
    // Unit 0: a linear A8R8G8B8 texture of local memory, nearest filtering, clamped.
    void texture_unit0(uint32_t offset, uint32_t tw, uint32_t th, uint32_t format_byte = 0xA5, uint32_t pitch = 0) {
        method(0x1A00, offset);
        method(0x1A04, 1 | 2 << 4 | format_byte << 8 | 1 << 16);
        method(0x1A08, 3 | 3 << 8 | 3 << 16);
        method(0x1A0C, 0x80000000u);
        method(0x1A10, 0xAAE4);
        method(0x1A14, 0x01010000u);
        method(0x1A18, tw << 16 | th);
        method(0x1840, pitch != 0 ? pitch : tw * 4);
    }
    // The colour surface (A8R8G8B8 unless another colour format is given, with a Z24S8 depth
    // surface at zeta, 0 for none) at a local offset, 0 for the display.
    void surface(uint32_t offset, uint32_t sw, uint32_t sh, uint32_t zeta, uint32_t colour_format = 8) {
        method(0x208, colour_format | 2 << 5);
        method(0x200, sw << 16);
        method(0x204, sh << 16);
        method(0x210, offset);
        method(0x214, zeta);
        method(0x220, 1);
    }
    // A clear of the current surface: colour A R G B, mask bits 0-1 depth and stencil, 4-7 colour.
    void clear(uint32_t argb, uint32_t mask, uint32_t depth24 = 0xFFFFFF) {
        method(0x1D90, argb);
        method(0x1D8C, depth24 << 8);
        method(0x1D94, mask);
    }
    void arrays(uint32_t primitive, uint32_t first, uint32_t count) {
        method(0x1808, primitive);
        method(0x1814, (count - 1) << 24 | first);
        method(0x1808, 0);
    }
    void run() {
        w.put();
        rsx_test::walk();
    }
    std::vector<uint8_t> frame() { return headless_renderer::frame(W, H); }
};

TEST_F(ReplayFrame, AnEmptyFrameShowsTheClearColour) {
    const float c[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    std::memcpy(g_renderer.clear_color, c, sizeof c);
    std::vector<uint8_t> px = frame();
    ASSERT_EQ(px.size(), static_cast<size_t>(W) * H * 4);
    for (uint32_t y : {0u, H / 2, H - 1})
        for (uint32_t x : {0u, W / 2, W - 1}) EXPECT_EQ(gfx_test_pixel(px, W, x, y), rgba(64, 128, 191)) << x << "," << y;
    EXPECT_EQ(g_renderer.draw_count, 0u);
}

TEST_F(ReplayFrame, FlatAndTexturedDrawsReachTheScreen) {
    // A 2 x 2 texture, texels A R G B in guest order: red, green / blue, half-grey with alpha 0x80.
    const uint8_t texels[16] = {0xFF, 0xFF, 0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0, 0xFF, 0x80, 0x40, 0x80, 0xC0};
    guest_store(LOCAL + TEX, texels, sizeof texels);
    const float black[4] = {0, 0, 0, 1};
    std::memcpy(g_renderer.clear_color, black, sizeof black);
    common_state();
    colour_program();
    arrays(5, rect(0, 0, 64, 64, RED), 6);
    arrays(5, rect(0, 64, 64, 128, GREEN), 6);
    texture_program();
    texture_unit0(TEX, 2, 2);
    arrays(5, rect(96, 0, 192, 128, BLUE), 6);
    run();
    ASSERT_EQ(g_renderer.draw_count, 3u);

    std::vector<uint8_t> px = frame();
    ASSERT_EQ(px.size(), static_cast<size_t>(W) * H * 4);
    struct Probe {
        uint32_t x, y, want;
        const char *what;
    };
    const Probe probes[] = {
        {32, 32, rgba(255, 0, 0), "flat red"},
        {32, 96, rgba(0, 255, 0), "flat green"},
        {120, 32, rgba(255, 0, 0), "texel (0, 0)"},
        {168, 32, rgba(0, 255, 0), "texel (1, 0)"},
        {120, 96, rgba(0, 0, 255), "texel (0, 1)"},
        {168, 96, rgba(0x40, 0x80, 0xC0, 0x80), "texel (1, 1)"},
        {80, 64, rgba(0, 0, 0), "the clear colour between"},
    };
    for (const Probe &p : probes)
        EXPECT_EQ(gfx_test_pixel(px, W, p.x, p.y), p.want) << p.what << " at " << p.x << "," << p.y;
    EXPECT_EQ(g_textures.uploads, 1u);
    EXPECT_GE(g_replay_stats.pixel_compiles, 2u);
    EXPECT_EQ(g_renderer.draw_count, 0u);  // the frame's records are done with
}

// RSX_FP_CTRL_AUTO: the translator chooses the output bank by what the program writes, so a program
// that writes only the half-precision bank shows its colour though the draw asks for full precision.
TEST_F(ReplayFrame, AutomaticControlFlagsReadTheBankTheProgramWrites) {
    // MOV H0, COL0 (end): the half bank only.
    static const uint8_t half_colour[16] = {0x20, 0x81, 0x01, 0x00, 0xC8, 0x01, 0x1C, 0x9D, 0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(vm_base + LOCAL + FP_COLOUR + 0x800, half_colour, sizeof half_colour);
    setenv("RSX_FP_CTRL_AUTO", "1", 1);
    replay_reset_switches_for_tests();
    const float black[4] = {0, 0, 0, 1};
    std::memcpy(g_renderer.clear_color, black, sizeof black);
    common_state();
    method(0x1D60, 0x40);  // full-precision outputs asked for
    method(0x1EA0, 0);
    method(0x08E4, (FP_COLOUR + 0x800) | 1);
    arrays(5, rect(0, 0, 192, 128, GREEN), 6);
    run();
    std::vector<uint8_t> px = frame();
    unsetenv("RSX_FP_CTRL_AUTO");
    replay_reset_switches_for_tests();
    EXPECT_EQ(gfx_test_pixel(px, W, 96, 64), rgba(0, 255, 0));
}

// A program read 4096 bytes from its start, as the draw path reads it: one that ends a page below a
// guard page of a guest stack draws, and one that reaches the guard is no program.
TEST_F(ReplayFrame, FragmentProgramsAreReadForTheirFirst4096Bytes) {
    constexpr uint32_t GUARD = 0x0D010000u;  // a local block nothing else uses
    vm_block_mark_no_access(LOCAL + GUARD);
    ASSERT_TRUE(platform_vm_protect_none(vm_base + LOCAL + GUARD, 0x1000));
    const uint32_t near_fp = GUARD - 0x1000, against_fp = GUARD - 0x800;
    std::memcpy(vm_base + LOCAL + near_fp, draw_fp_colour, sizeof draw_fp_colour);
    std::memcpy(vm_base + LOCAL + against_fp, draw_fp_colour, sizeof draw_fp_colour);
    const float black[4] = {0, 0, 0, 1};
    std::memcpy(g_renderer.clear_color, black, sizeof black);
    common_state();
    method(0x1EA0, 0);
    method(0x08E4, near_fp | 1);
    arrays(5, rect(0, 0, 64, 64, RED), 6);
    method(0x08E4, against_fp | 1);
    arrays(5, rect(96, 0, 160, 64, GREEN), 6);
    run();
    std::vector<uint8_t> px = frame();
    platform_vm_protect_rw(vm_base + LOCAL + GUARD, 0x1000);
    ASSERT_EQ(px.size(), static_cast<size_t>(W) * H * 4);
    EXPECT_EQ(gfx_test_pixel(px, W, 32, 32), rgba(255, 0, 0));
    EXPECT_EQ(gfx_test_pixel(px, W, 128, 32), rgba(0, 0, 0));
}

// The key switches: display draws opaque, every colour channel written, the program hashed whole.
TEST_F(ReplayFrame, TheKeySwitchesShapeThePipelineKey) {
    common_state();
    colour_program();
    method(0x0310, 1);  // blending on
    method(0x0324, 0);  // no colour channel written
    auto key_of_frame = [&]() {
        uint32_t before = g_pso_keys.count;
        arrays(5, rect(0, 0, 64, 64, RED), 6);
        run();
        frame();
        EXPECT_EQ(g_pso_keys.count, before + 1);
        return g_pso_keys.entries[g_pso_keys.count - 1];
    };
    PipelineKey plain = key_of_frame();
    EXPECT_EQ(plain.color_mask, 0u);
    EXPECT_EQ(plain.nrt, 0u);
    EXPECT_NE(plain.blend & 1, 0u);
    EXPECT_EQ(plain.ucode_hash, rsx_fp_hash(vm_base + LOCAL + FP_COLOUR, 4096));
    setenv("CMASK_FORCE", "1", 1);
    setenv("RX_OPAQUE", "1", 1);
    setenv("FP_CONSTBUF", "0", 1);
    replay_reset_switches_for_tests();
    PipelineKey forced = key_of_frame();
    unsetenv("CMASK_FORCE");
    unsetenv("RX_OPAQUE");
    unsetenv("FP_CONSTBUF");
    replay_reset_switches_for_tests();
    EXPECT_EQ(forced.color_mask, 15u);
    EXPECT_EQ(forced.nrt, 1u);
    EXPECT_EQ(forced.blend, 0u);
    EXPECT_EQ(forced.alpha_test, 0u);
    uint32_t size = rsx_fp_program_size(vm_base + LOCAL + FP_COLOUR, 4096);
    EXPECT_EQ(forced.ucode_hash, fnv1a32(vm_base + LOCAL + FP_COLOUR, size != 0 ? size : 64));
}

// A failed pipeline is reported with the last eight messages the device's layer kept before it.
TEST_F(ReplayFrame, APipelineFailureListsTheLastEightLayerMessages) {
    gfx_debug_take_messages();
    std::vector<std::string> texts;
    for (int i = 1; i <= 10; ++i) texts.push_back("message " + std::to_string(i));
    for (int i = 0; i < 10; ++i) {
        VkDebugUtilsMessengerCallbackDataEXT data{};
        data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
        data.messageIdNumber = 100 + i;
        data.pMessage = texts[i].c_str();
        gfx_debug_callback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT,
                           &data, nullptr);
    }
    ::testing::internal::CaptureStdout();
    replay_report_pso_failure(0x00100001u, static_cast<int32_t>(0x80070057u));
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string want = "[FP] PSO FAIL (fp=0x00100001, 0x80070057)\n";
    for (int i = 2; i < 10; ++i) want += "[FP-PSO][id=" + std::to_string(100 + i) + "] message " + std::to_string(i + 1) + "\n";
    EXPECT_EQ(out, want);
}

// The same frame again reuses everything; a guest store into the texture re-uploads it into the same
// slot, and the picture shows the new texel.
TEST_F(ReplayFrame, AGuestStoreIntoATextureIsUploadedAgain) {
    const uint8_t texels[16] = {0xFF, 0xFF, 0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    guest_store(LOCAL + TEX, texels, sizeof texels);
    common_state();
    texture_program();
    texture_unit0(TEX, 2, 2);
    uint32_t first = rect(0, 0, 192, 128, BLUE);
    auto record = [&] {
        arrays(5, first, 6);
        run();
    };
    record();
    std::vector<uint8_t> px = frame();
    EXPECT_EQ(gfx_test_pixel(px, W, 40, 30), rgba(255, 0, 0));
    EXPECT_EQ(g_textures.uploads, 1u);
    uint64_t compiles = g_replay_stats.pixel_compiles;
    uint64_t misses = g_replay_stats.pipeline_misses;

    record();
    px = frame();
    EXPECT_EQ(gfx_test_pixel(px, W, 40, 30), rgba(255, 0, 0));
    EXPECT_EQ(g_textures.uploads, 1u) << "an unchanged texture is not converted again";
    EXPECT_EQ(g_replay_stats.pixel_compiles, compiles);
    EXPECT_EQ(g_replay_stats.pipeline_misses, misses);

    const uint8_t yellow[4] = {0xFF, 0xFF, 0xFF, 0};
    guest_store(LOCAL + TEX, yellow, 4);
    record();
    px = frame();
    EXPECT_EQ(gfx_test_pixel(px, W, 40, 30), rgba(255, 255, 0));
    EXPECT_EQ(gfx_test_pixel(px, W, 150, 30), rgba(0, 255, 0));
    EXPECT_EQ(g_textures.uploads, 2u);
    uint32_t used = 0;
    for (const TextureSlot &s : g_textures.slots) used += s.resource != nullptr ? 1 : 0;
    EXPECT_EQ(used, 1u) << "the same slot is uploaded again";
}

// The pipeline memo keeps a program as long as its page is not written after the snapshot of the
// record it was compiled for. Only the first store to a page after a snapshot moves its generation,
// so a memo that kept the page's word itself would miss every later store before the next
// snapshot: here the program is rewritten after the replay that compiled it, with no snapshot in
// between, and the next frame must draw the new program.
TEST_F(ReplayFrame, AFragmentProgramRewrittenAfterItsReplayIsCompiledAgain) {
    common_state();
    colour_program();
    uint32_t first = rect(0, 0, 192, 128, RED);
    auto record = [&] {
        arrays(5, first, 6);
        run();
    };
    record();
    // A store into the program's page after the record's snapshot (beside the program): the page's
    // one new generation for this snapshot.
    vm_write32(LOCAL + FP_COLOUR + 0x800, 0x12345678u);
    std::vector<uint8_t> px = frame();
    EXPECT_EQ(gfx_test_pixel(px, W, 40, 30), rgba(255, 0, 0));

    // The program becomes "colour = texture of unit 0" (no texture bound: transparent black).
    for (uint32_t i = 0; i < sizeof draw_fp_tex0; i += 4) {
        uint32_t word;
        std::memcpy(&word, draw_fp_tex0 + i, 4);
        vm_write32(LOCAL + FP_COLOUR + i, __builtin_bswap32(word));
    }
    record();
    px = frame();
    EXPECT_EQ(gfx_test_pixel(px, W, 40, 30), rgba(0, 0, 0, 0)) << "the program's new bytes were drawn";
}

}  // namespace

namespace {

// Guest texels of each convertible format, bound straight through the cache and read back from the
// device texture. Expected values: 5-bit channels (v x 2156535) >> 18, 6-bit (v x 4244475) >> 20
// (the layout's exact expansion: 16 gives 131, 32 of 63 gives 129), 4-bit v x 17;
// big-endian 16- and 32-bit words become little-endian ones.
TEST_F(ReplayFrame, EveryConvertibleFormatReachesItsDeviceFormat) {
    std::vector<uint8_t> unused = frame();
    struct Case {
        uint32_t format;
        uint32_t width, height, pitch;
        std::vector<uint8_t> guest;
        std::vector<uint8_t> device;
    };
    const Case cases[] = {
        {0x81 | 0x20, 2, 1, 2, {0x12, 0xEF}, {0x12, 0xEF}},
        {0x85 | 0x20, 2, 1, 8, {0x80, 0x10, 0x20, 0x30, 0xFF, 0xA0, 0xB0, 0xC0}, {0x10, 0x20, 0x30, 0x80, 0xA0, 0xB0, 0xC0, 0xFF}},
        {0x84 | 0x20, 2, 1, 4, {0xF8, 0x1F, 0x84, 0x10}, {255, 0, 255, 255, 131, 129, 131, 255}},
        {0x83 | 0x20, 1, 1, 2, {0x4A, 0x5F}, {170, 85, 255, 68}},
        {0x82 | 0x20, 2, 1, 4, {0x80, 0x1F, 0x7C, 0x00}, {0, 0, 255, 255, 255, 0, 0, 0}},
        {0x8B | 0x20, 1, 1, 2, {0x11, 0x22}, {0x11, 0x22}},
        {0x9C | 0x20, 1, 1, 4, {0x3F, 0xC0, 0x00, 0x00}, {0x00, 0x00, 0xC0, 0x3F}},
        {0x9A | 0x20, 1, 1, 8, {0x3C, 0x00, 0xC0, 0x00, 0x38, 0x00, 0x00, 0x00}, {0x00, 0x3C, 0x00, 0xC0, 0x00, 0x38, 0x00, 0x00}},
        {0x92 | 0x20, 1, 1, 2, {0xAB, 0xCD}, {0xCD, 0xAB}},
    };
    GfxDevice *d = g_renderer.device;
    uint32_t at = TEX;
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "format 0x" << std::hex << c.format);
        guest_store(LOCAL + at, c.guest.data(), static_cast<uint32_t>(c.guest.size()));
        GfxCommandAllocator *alloc = nullptr;
        GfxCommandList *list = nullptr;
        ASSERT_EQ(gfx_create_command_allocator(d, &alloc), GFX_OK);
        ASSERT_EQ(gfx_create_command_list(d, &list), GFX_OK);
        ASSERT_EQ(gfx_cmd_reset(list, alloc), GFX_OK);
        texture_cache_set_list(list);
        int32_t slot = texture_cache_bind(LOCAL + at, c.width, c.height, c.format, 0, 1, c.pitch, -1, 0);
        EXPECT_EQ(gfx_cmd_close(list), GFX_OK);
        EXPECT_EQ(gfx_queue_execute(g_renderer.queue, 1, &list), GFX_OK);
        gfx_queue_wait_idle(g_renderer.queue);
        ASSERT_GE(slot, 0);
        std::vector<uint8_t> bytes;
        EXPECT_EQ(gfx_read_texture(d, g_textures.slots[slot].resource, GFX_STATE_PIXEL_SHADER_RESOURCE, &bytes), GFX_OK);
        EXPECT_EQ(bytes, c.device);
        texture_cache_set_list(nullptr);
        gfx_command_list_release(list);
        gfx_command_allocator_release(alloc);
        at += 0x1000;
    }
}

// Addresses near the top of guest memory and sizes past it are refused before any byte is read.
TEST_F(ReplayFrame, TexturesPastTheEndOfGuestMemoryAreNotRead) {
    std::vector<uint8_t> unused = frame();
    GfxCommandAllocator *alloc = nullptr;
    GfxCommandList *list = nullptr;
    ASSERT_EQ(gfx_create_command_allocator(g_renderer.device, &alloc), GFX_OK);
    ASSERT_EQ(gfx_create_command_list(g_renderer.device, &list), GFX_OK);
    ASSERT_EQ(gfx_cmd_reset(list, alloc), GFX_OK);
    texture_cache_set_list(list);
    EXPECT_EQ(texture_cache_bind(0xFFFFF000u, 256, 256, 0xA5, 0, 1, 1024, -1, 0), -1);
    EXPECT_EQ(texture_cache_bind(0xF0000000u, 65535, 65535, 0xA1, 0, 1, 65535, -1, 0), -1);
    EXPECT_EQ(texture_cache_bind(0xFFFFFFF0u, 4, 4, 0x86, 1, 3, 0, -1, 0), -1);
    EXPECT_EQ(g_textures.uploads, 0u);
    EXPECT_EQ(gfx_cmd_close(list), GFX_OK);
    texture_cache_set_list(nullptr);
    gfx_command_list_release(list);
    gfx_command_allocator_release(alloc);
}

// Binds straight into the cache, recorded on a list of their own and executed by finish().
struct CacheBinds {
    GfxCommandAllocator *alloc = nullptr;
    GfxCommandList *list = nullptr;
    bool open = false;

    void begin() {
        if (alloc == nullptr) {
            ASSERT_EQ(gfx_create_command_allocator(g_renderer.device, &alloc), GFX_OK);
            ASSERT_EQ(gfx_create_command_list(g_renderer.device, &list), GFX_OK);
        }
        ASSERT_EQ(gfx_cmd_reset(list, alloc), GFX_OK);
        texture_cache_set_list(list);
        open = true;
    }
    void finish() {
        if (!open) return;
        open = false;
        texture_cache_set_list(nullptr);
        EXPECT_EQ(gfx_cmd_close(list), GFX_OK);
        EXPECT_EQ(gfx_queue_execute(g_renderer.queue, 1, &list), GFX_OK);
        gfx_queue_wait_idle(g_renderer.queue);
    }
    ~CacheBinds() {
        finish();
        if (list != nullptr) gfx_command_list_release(list);
        if (alloc != nullptr) gfx_command_allocator_release(alloc);
    }
};

// The device bytes (r g b a per texel) of a cached texture's first level.
std::vector<uint8_t> slot_texel(int32_t slot) {
    std::vector<uint8_t> bytes;
    EXPECT_GE(slot, 0);
    if (slot < 0) return bytes;
    EXPECT_EQ(gfx_read_texture(g_renderer.device, g_textures.slots[slot].resource, GFX_STATE_PIXEL_SHADER_RESOURCE,
                               &bytes),
              GFX_OK);
    return bytes;
}

// A frame that binds more textures than there are slots: the 513th and later get no slot and one
// message, the 512 bound ones stay bound; in the next frame a new texture takes a slot that frame
// has not used, and the texture it displaced comes back with its own texels, not the newcomer's.
TEST_F(ReplayFrame, TheFiveHundredThirteenthTextureOfAFrameGetsNoSlot) {
    std::vector<uint8_t> unused = frame();
    constexpr uint32_t N = TEXTURE_SLOT_COUNT + 2;
    auto at = [](uint32_t i) { return LOCAL + TEX + 0x100 * i; };
    for (uint32_t i = 0; i < N; ++i) {
        const uint8_t argb[4] = {0xFF, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0x5A};
        guest_store(at(i), argb, 4);
    }
    auto expected = [](uint32_t i) {
        return std::vector<uint8_t>{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0x5A, 0xFF};
    };
    auto bind = [&](uint32_t i) { return texture_cache_bind(at(i), 1, 1, 0xA5, 0, 1, 4, -1, 0); };

    CacheBinds binds;
    binds.begin();
    texture_cache_frame_start();
    std::vector<int32_t> slots(TEXTURE_SLOT_COUNT);
    std::vector<bool> taken(TEXTURE_SLOT_COUNT, false);
    for (uint32_t i = 0; i < TEXTURE_SLOT_COUNT; ++i) {
        slots[i] = bind(i);
        ASSERT_GE(slots[i], 0) << i;
        ASSERT_FALSE(taken[slots[i]]) << "slot " << slots[i] << " given twice";
        taken[slots[i]] = true;
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(bind(TEXTURE_SLOT_COUNT), -1);
    EXPECT_EQ(bind(TEXTURE_SLOT_COUNT + 1), -1);
    EXPECT_EQ(bind(TEXTURE_SLOT_COUNT), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    const std::string message = "[VP texture] frame exceeds 512 active texture slots\n";
    EXPECT_EQ(err, message);
    // Already bound this frame: the same slots, nothing converted again.
    for (uint32_t i : {0u, 1u, 255u, TEXTURE_SLOT_COUNT - 1}) EXPECT_EQ(bind(i), slots[i]) << i;
    EXPECT_EQ(g_textures.uploads, TEXTURE_SLOT_COUNT);
    binds.finish();
    for (uint32_t i : {0u, 300u, TEXTURE_SLOT_COUNT - 1}) EXPECT_EQ(slot_texel(slots[i]), expected(i)) << i;

    binds.begin();
    texture_cache_frame_start();
    int32_t newcomer = bind(TEXTURE_SLOT_COUNT);
    ASSERT_GE(newcomer, 0);
    uint32_t displaced = TEXTURE_SLOT_COUNT;
    for (uint32_t i = 0; i < TEXTURE_SLOT_COUNT; ++i)
        if (slots[i] == newcomer) displaced = i;
    ASSERT_LT(displaced, TEXTURE_SLOT_COUNT);
    binds.finish();
    EXPECT_EQ(slot_texel(newcomer), expected(TEXTURE_SLOT_COUNT));

    binds.begin();
    int32_t back = bind(displaced);
    ASSERT_GE(back, 0);
    EXPECT_NE(back, newcomer);
    EXPECT_EQ(bind(TEXTURE_SLOT_COUNT), newcomer);
    binds.finish();
    EXPECT_EQ(slot_texel(back), expected(displaced));
    EXPECT_EQ(slot_texel(newcomer), expected(TEXTURE_SLOT_COUNT));
    EXPECT_EQ(g_textures.uploads, TEXTURE_SLOT_COUNT + 2);
}

// An upload buffer that cannot be mapped: a texture made by that bind is given up again (no slot keeps a
// picture that was never filled, and the texture it displaced is not found in it), while a slot that
// kept its texture keeps its old texels until a later bind succeeds.
TEST_F(ReplayFrame, AFailedUploadLeavesNoUnfilledTextureBehind) {
    std::vector<uint8_t> unused = frame();
    auto at = [](uint32_t i) { return LOCAL + TEX + 0x100 * i; };
    auto texel = [](uint32_t i) { return std::vector<uint8_t>{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0x5A, 0xFF}; };
    for (uint32_t i = 0; i < TEXTURE_SLOT_COUNT; ++i) {
        const uint8_t argb[4] = {0xFF, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 0x5A};
        guest_store(at(i), argb, 4);
    }
    const uint32_t wide = at(TEXTURE_SLOT_COUNT + 8);  // a 2x2 texture: another size than the slots hold
    std::vector<uint8_t> quad = solid_texels(4, 0xFF, 1, 2, 3);
    guest_store(wide, quad.data(), static_cast<uint32_t>(quad.size()));
    auto bind = [&](uint32_t i) { return texture_cache_bind(at(i), 1, 1, 0xA5, 0, 1, 4, -1, 0); };
    auto filled = [] {
        uint32_t n = 0;
        for (const TextureSlot &s : g_textures.slots) n += s.resource != nullptr ? 1 : 0;
        return n;
    };

    CacheBinds binds;
    binds.begin();
    texture_cache_frame_start();
    texture_cache_fail_uploads_for_tests(1);
    EXPECT_EQ(bind(0), -1);
    EXPECT_EQ(filled(), 0u);
    std::vector<int32_t> slots(TEXTURE_SLOT_COUNT);
    for (uint32_t i = 0; i < TEXTURE_SLOT_COUNT; ++i) {
        slots[i] = bind(i);
        ASSERT_GE(slots[i], 0) << i;
    }
    EXPECT_EQ(filled(), TEXTURE_SLOT_COUNT);
    binds.finish();

    // Every slot is full: the 2x2 newcomer displaces the slot at the cursor, whose texture is remade
    // at the new size; its upload fails.
    binds.begin();
    texture_cache_frame_start();
    const int32_t victim_slot = static_cast<int32_t>(g_textures.cursor);
    uint32_t victim = TEXTURE_SLOT_COUNT;
    for (uint32_t i = 0; i < TEXTURE_SLOT_COUNT; ++i)
        if (slots[i] == victim_slot) victim = i;
    ASSERT_LT(victim, TEXTURE_SLOT_COUNT);
    texture_cache_fail_uploads_for_tests(1);
    EXPECT_EQ(texture_cache_bind(wide, 2, 2, 0xA5, 0, 1, 8, -1, 0), -1);
    EXPECT_EQ(g_textures.slots[victim_slot].resource, nullptr);
    int32_t back = bind(victim);
    ASSERT_GE(back, 0);
    // A texture kept in place: a guest store makes it stale, the failed upload keeps its old texels.
    const uint32_t kept = victim == 7 ? 8 : 7;
    const uint8_t changed[4] = {0xFF, 0xEE, 0xDD, 0xCC};
    guest_store(at(kept), changed, 4);
    texture_cache_fail_uploads_for_tests(1);
    EXPECT_EQ(bind(kept), -1);
    binds.finish();
    EXPECT_EQ(slot_texel(back), texel(victim));
    EXPECT_EQ(slot_texel(slots[kept]), texel(kept));

    binds.begin();
    EXPECT_EQ(bind(kept), slots[kept]);
    binds.finish();
    EXPECT_EQ(slot_texel(slots[kept]), (std::vector<uint8_t>{0xEE, 0xDD, 0xCC, 0xFF}));
}

// A store the page generations never saw (a DMA the host did not note) is still found at the next
// frame's first bind by the sampled hash, and the slot is converted again in place; unchanged bytes
// are not converted again.
TEST_F(ReplayFrame, AStoreNoPageRecordedIsFoundByTheSampledHash) {
    std::vector<uint8_t> unused = frame();
    const uint8_t first[8] = {0xFF, 0x10, 0x20, 0x30, 0xFF, 0x40, 0x50, 0x60};
    guest_store(LOCAL + TEX, first, sizeof first);
    CacheBinds binds;
    binds.begin();
    texture_cache_frame_start();
    int32_t slot = texture_cache_bind(LOCAL + TEX, 2, 1, 0xA5, 0, 1, 8, -1, 0);
    ASSERT_GE(slot, 0);
    binds.finish();
    uint64_t uploads = g_textures.uploads;

    binds.begin();
    texture_cache_frame_start();
    EXPECT_EQ(texture_cache_bind(LOCAL + TEX, 2, 1, 0xA5, 0, 1, 8, -1, 0), slot);
    EXPECT_EQ(g_textures.uploads, uploads);
    binds.finish();

    const uint8_t second[4] = {0x80, 0x01, 0x02, 0x03};
    std::memcpy(vm_base + LOCAL + TEX + 4, second, sizeof second);  // no vm_note_host_write
    binds.begin();
    texture_cache_frame_start();
    EXPECT_EQ(texture_cache_bind(LOCAL + TEX, 2, 1, 0xA5, 0, 1, 8, -1, 0), slot);
    EXPECT_EQ(g_textures.uploads, uploads + 1);
    binds.finish();
    EXPECT_EQ(slot_texel(slot), (std::vector<uint8_t>{0x10, 0x20, 0x30, 0xFF, 0x01, 0x02, 0x03, 0x80}));
}

// A 64 x 64 off-screen target is cleared and drawn into, then sampled by a display draw; a target
// the guest memory already holds is seeded from it.
TEST_F(ReplayFrame, RenderToTextureThenSample) {
    const float black[4] = {0, 0, 0, 1};
    std::memcpy(g_renderer.clear_color, black, sizeof black);
    common_state();
    surface(RT, 64, 64, ZETA);
    clear(0xFF0000FFu, 0xF3);          // blue
    colour_program();
    arrays(5, rect(0, 0, 96, 128, RED), 6);  // the target's left half
    surface(0, W, H, 0);
    texture_program();
    texture_unit0(RT, 64, 64);
    arrays(5, rect(0, 0, 192, 128, GREEN), 6);
    run();
    ASSERT_EQ(g_renderer.draw_count, 3u);
    EXPECT_EQ(g_renderer.draw_records[1].rt_offset, RT);
    std::vector<uint8_t> px = frame();
    EXPECT_EQ(gfx_test_pixel(px, W, 40, 60), rgba(255, 0, 0)) << "drawn into the target";
    EXPECT_EQ(gfx_test_pixel(px, W, 150, 60), rgba(0, 0, 255)) << "the target's clear colour";
    EXPECT_GE(render_target_find(RT), 0);
    int32_t slot = -1;
    for (uint32_t i = 0; i < DEPTH_SURFACE_SLOTS; ++i)
        if (g_depth_surfaces[i].resource != nullptr && g_depth_surfaces[i].zeta == ZETA) slot = static_cast<int32_t>(i);
    EXPECT_GE(slot, 0) << "the target's depth surface";
}

// A scaled 2D blit from a render target into a texture's page: the texture is the target's picture
// (not the blit's copy of the target's guest bytes) until a guest store lands on the page; a plain
// blit from memory into the texture is then converted again like any store.
TEST_F(ReplayFrame, ATextureBlittedFromATargetIsThatTargetUntilItsPageIsWritten) {
    // Above the IO map's 16 MiB, so that the offsets resolve to local memory whichever map is asked.
    constexpr uint32_t DST = 0x01200000u;
    constexpr uint32_t SRC = 0x01300000u;
    const float black[4] = {0, 0, 0, 1};
    std::memcpy(g_renderer.clear_color, black, sizeof black);
    common_state();
    surface(RT, 64, 64, 0);
    clear(0xFF0000FFu, 0xF0);                 // blue
    colour_program();
    arrays(5, rect(0, 0, 96, 128, RED), 6);  // the target's left half
    surface(0, W, H, 0);
    run();
    (void)frame();
    ASSERT_GE(render_target_find(RT), 0);

    // The display quad samples the 32 x 32 texture at DST; the guest bytes the blit left there
    // (those of the target's memory: zeros) would draw black.
    uint32_t quad = rect(0, 0, 192, 128, GREEN);
    auto draw_texture = [&] {
        surface(0, W, H, 0);
        texture_program();
        texture_unit0(DST, 32, 32);
        arrays(5, quad, 6);
        run();
        return frame();
    };
    // NV3062 destination (local memory, A8R8G8B8) and an NV3089 copy of w x h from src at a scale.
    auto blit = [&](uint32_t src, uint32_t src_pitch, uint32_t ds) {
        w.method(0x184, {0xFEED0000u}, 2);
        w.method(0x300, {0xAu}, 2);
        w.method(0x304, {128u << 16 | src_pitch}, 2);
        w.method(0x30C, {DST}, 2);
        w.method(0x184, {0xFEED0000u}, 6);
        w.method(0x300, {3u}, 6);
        w.method(0x304, {3u}, 6);
        w.method(0x308, {0u}, 6);
        w.method(0x30C, {32u << 16 | 32u}, 6);
        w.method(0x310, {0u}, 6);
        w.method(0x314, {32u << 16 | 32u}, 6);
        w.method(0x318, {ds}, 6);
        w.method(0x31C, {ds}, 6);
        w.method(0x400, {64u << 16 | 64u}, 6);
        w.method(0x404, {src_pitch}, 6);
        w.method(0x408, {src}, 6);
        w.method(0x40C, {0u}, 6);  // starts the copy
    };
    blit(RT, 256, 0x200000u);  // the whole 64 x 64 target, halved
    std::vector<uint8_t> px = draw_texture();
    EXPECT_EQ(render_target_by_blit(DST), render_target_find(RT));
    EXPECT_EQ(gfx_test_pixel(px, W, 40, 60), rgba(255, 0, 0)) << "the target's drawing";
    EXPECT_EQ(gfx_test_pixel(px, W, 150, 60), rgba(0, 0, 255)) << "the target's clear colour";
    EXPECT_EQ(g_textures.uploads, 0u) << "the cache is not asked";

    px = draw_texture();
    EXPECT_EQ(gfx_test_pixel(px, W, 40, 60), rgba(255, 0, 0)) << "still the target a frame later";

    // A guest store into the texture's page ends it: the guest's texels are converted.
    std::vector<uint8_t> yellow = solid_texels(32 * 32, 0xFF, 0xFF, 0xFF, 0);
    guest_store(LOCAL + DST, yellow.data(), static_cast<uint32_t>(yellow.size()));
    px = draw_texture();
    EXPECT_LT(render_target_by_blit(DST), 0);
    EXPECT_EQ(gfx_test_pixel(px, W, 40, 60), rgba(255, 255, 0));
    EXPECT_EQ(gfx_test_pixel(px, W, 150, 60), rgba(255, 255, 0));
    EXPECT_EQ(g_textures.uploads, 1u);

    // A plain 2D copy from memory that holds cyan texels writes the pages too: converted again.
    std::vector<uint8_t> cyan = solid_texels(32 * 32, 0xFF, 0, 0xFF, 0xFF);
    guest_store(LOCAL + SRC, cyan.data(), static_cast<uint32_t>(cyan.size()));
    blit(SRC, 128, 0x100000u);
    px = draw_texture();
    EXPECT_LT(render_target_by_blit(DST), 0);
    EXPECT_EQ(gfx_test_pixel(px, W, 40, 60), rgba(0, 255, 255));
    EXPECT_EQ(g_textures.uploads, 2u);
}

TEST_F(ReplayFrame, ANewTargetIsSeededFromTheGuestBytesItStandsFor) {
    // A 16 x 16 surface whose guest bytes hold A R G B = (255, 10, 200, 30) everywhere.
    std::vector<uint8_t> bytes = solid_texels(16 * 16, 255, 10, 200, 30);
    // Where the front end finds a colour offset's bytes (the IO map first, then local memory).
    guest_store(cellGcmResolveOffset(RT), bytes.data(), static_cast<uint32_t>(bytes.size()));
    common_state();
    surface(RT, 16, 16, 0);
    method(0x324, 0);  // nothing written: the draw only makes the target exist
    colour_program();
    arrays(5, rect(0, 0, 8, 8, RED), 6);
    method(0x324, 0x01010101u);
    surface(0, W, H, 0);
    texture_program();
    texture_unit0(RT, 16, 16);
    arrays(5, rect(0, 0, 192, 128, GREEN), 6);
    run();
    std::vector<uint8_t> px = frame();
    EXPECT_EQ(gfx_test_pixel(px, W, 100, 60), rgba(10, 200, 30, 255));
}

// The display's depth cleared to 0.5: a draw at 0.4 passes, one at 0.6 does not.
TEST_F(ReplayFrame, DepthTestsAgainstTheClearedDepth) {
    const float black[4] = {0, 0, 0, 1};
    std::memcpy(g_renderer.clear_color, black, sizeof black);
    common_state();
    clear(0, 0x03, 0x7FFFFF);
    depth_pair(false);
    run();
    std::vector<uint8_t> px = frame();
    EXPECT_EQ(gfx_test_pixel(px, W, 40, 60), rgba(0, 255, 0)) << "0.4 < 0.5";
    EXPECT_EQ(gfx_test_pixel(px, W, 150, 60), rgba(0, 0, 0)) << "0.6 fails";
}

// An off-screen target's draws test against its own depth surface: cleared to 0.5 there, a draw at
// 0.4 passes and one at 0.6 does not (not the display's depth, cleared to 1.0).
TEST_F(ReplayFrame, OffScreenDrawsTestAgainstTheirOwnDepthSurface) {
    const float black[4] = {0, 0, 0, 1};
    std::memcpy(g_renderer.clear_color, black, sizeof black);
    common_state();
    surface(RT, W, H, ZETA);
    clear(0xFF000000u, 0xF3, 0x7FFFFF);
    depth_pair(true);
    method(0xA74, 0);
    surface(0, W, H, 0);
    texture_program();
    texture_unit0(RT, W, H);
    z = 0.5f;
    arrays(5, rect(0, 0, 192, 128, BLUE), 6);
    run();
    std::vector<uint8_t> px = frame();
    EXPECT_EQ(gfx_test_pixel(px, W, 40, 60), rgba(0, 255, 0)) << "0.4 < 0.5";
    EXPECT_EQ(gfx_test_pixel(px, W, 150, 60), rgba(0, 0, 0)) << "0.6 fails against the target's depth";
}

// A colour texture laid over a depth buffer's bytes (linear A8R8G8B8, the depth remap, nearest, one
// level) reads the depth surface as packed colour: 24 bits of depth in red, green and blue. A 2D
// copy of the buffer's slices elsewhere reads the same surface there; a guest store under the
// texture's bytes after the depth was drawn makes it the guest's texture again.
TEST_F(ReplayFrame, ColourTexturesOverADepthBufferReadItsDepthPacked) {
    constexpr uint32_t SLICES = 0x00800000u;  // where a 2D copy laid the depth buffer's slices
    const float black[4] = {0, 0, 0, 1};
    enum Source { AT_ZETA, AT_SLICES, SLICES_UNNOTED, STORED_OVER };
    for (Source source : {AT_ZETA, AT_SLICES, SLICES_UNNOTED, STORED_OVER}) {
        SCOPED_TRACE(source);
        std::memcpy(g_renderer.clear_color, black, sizeof black);
        common_state();
        surface(RT, 128, 128, ZETA);  // not the display's size: no screen copy stands in
        clear(0xFF000000u, 0xF3);
        depth_pair(true);  // depth 0.4 on the left half, 0.6 on the right
        method(0xA74, 0);
        run();
        if (source == AT_SLICES) rtt_note_blit_slice(SLICES, ZETA, 128, 128, 128);
        surface(0, W, H, 0);
        texture_program();
        texture_unit0(source == AT_ZETA || source == STORED_OVER ? ZETA : SLICES, 128, 128);
        method(0x1A10, 0xA993);
        arrays(5, rect(0, 0, 192, 128, BLUE), 6);
        run();
        if (source == STORED_OVER) {
            std::vector<uint8_t> grey = solid_texels(128 * 128, 0x40, 0x40, 0x40, 0x40);
            guest_store(LOCAL + ZETA, grey.data(), static_cast<uint32_t>(grey.size()));
        }
        std::vector<uint8_t> px = frame();
        uint32_t left = gfx_test_pixel(px, W, 40, 60) & 0xFFFFFFu;
        uint32_t right = gfx_test_pixel(px, W, 150, 60) & 0xFFFFFFu;
        if (source == AT_ZETA || source == AT_SLICES) {
            EXPECT_EQ(left, 0x666666u) << "0.4 x (2^24 - 1) = 0x666666";
            EXPECT_EQ(right, 0x999999u) << "0.6 x (2^24 - 1) = 0x999999";
        } else if (source == SLICES_UNNOTED) {
            EXPECT_EQ(left, 0u) << "the guest's empty bytes";
        } else {
            EXPECT_NE(left, 0x666666u) << "the guest's texels";
            EXPECT_EQ(left & 0xFF, 0x40u);
        }
    }
}

// At a render scale of 150 % (1280 x 720 shown at 1080p through the output pass) a display draw's
// window positions are mapped back by 100 / 150; the 2D layer's blended draw of a small texture
// stretched over the display turns the HUD-sampling switch on, the same draw without blending not.
TEST_F(ReplayFrame, RaisedRenderScalesMapWindowPositionsAndSwitchHudSampling) {
    backend_shutdown();
    setenv("PS3_RENDER_RESOLUTION", "1080p", 1);
    setenv("PS3_AA", "off", 1);
    ASSERT_EQ(output_pass_configure(1080), 0);
    ASSERT_EQ(backend_init(1280, 720, "replay"), 0);
    unsetenv("PS3_RENDER_RESOLUTION");
    ASSERT_EQ(get_render_scale_percent(), 150u);
    std::vector<uint8_t> red = solid_texels(16, 0xFF, 0xFF, 0, 0);
    guest_store(LOCAL + TEX, red.data(), 64);
    common_state();
    surface(0, 1280, 720, 0);
    viewport(0, 0, 1280, 720);
    texture_program();
    texture_unit0(TEX, 4, 4);
    method(0x1A14, 0x02020000u);  // linear minification and magnification
    uint32_t quad = rect(0, 0, 192, 128, BLUE);
    method(0x310, 1);
    arrays(5, quad, 6);
    method(0x310, 0);
    arrays(5, quad, 6);
    run();
    ASSERT_EQ(g_renderer.draw_count, 2u);
    uint32_t rp = g_renderer.record_parity % g_renderer.parity_count;
    render_frame();
    gfx_queue_wait_idle(g_renderer.queue);
    for (uint32_t i = 0; i < 2; ++i) {
        const float *block = reinterpret_cast<const float *>(g_renderer.parity[rp].ps_constants_mapped +
                                                             g_renderer.draw_records[i].draw_index * PS_CONSTANT_SLOT_BYTES);
        EXPECT_FLOAT_EQ(std::fabs(block[2]), 100.0f / 150.0f) << i;
        EXPECT_EQ(block[7], i == 0 ? 1.0f : 0.0f) << (i == 0 ? "blended: the HUD switch" : "opaque: no HUD switch");
    }
    backend_shutdown();
    unsetenv("PS3_AA");
    output_pass_reset();
}

// TEX_OFF_BIAS moves the address a texture is read from (the cache still knows it by the bound
// one): 1 back by its first level, 2 on by its whole halving chain, more only where the bound bytes
// look empty. For 4 x 4 texels of 4 bytes: 64 bytes back, 84 on.
TEST_F(ReplayFrame, TheOffsetBiasMovesWhereATextureIsRead) {
    struct Case {
        const char *bias;
        bool bound_has_bytes;
        int32_t red_at;  // from the bound offset
        uint32_t want;
    };
    const Case cases[] = {
        {"0", true, 84, rgba(0, 255, 0)}, {"1", true, -64, rgba(255, 0, 0)}, {"2", true, 84, rgba(255, 0, 0)},
        {"3", true, 84, rgba(0, 255, 0)}, {"3", false, 84, rgba(255, 0, 0)},
    };
    std::vector<uint8_t> green = solid_texels(16, 0xFF, 0, 0xFF, 0);
    std::vector<uint8_t> red = solid_texels(16, 0xFF, 0xFF, 0, 0);
    uint32_t quad = texture_quad();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(i);
        const uint32_t bound = TEX + 0x1000u * static_cast<uint32_t>(i + 1);
        if (c.bound_has_bytes) guest_store(LOCAL + bound, green.data(), 64);
        guest_store(LOCAL + bound + c.red_at, red.data(), 64);
        setenv("TEX_OFF_BIAS", c.bias, 1);
        texture_cache_reset_switches_for_tests();
        texture_unit0(bound, 4, 4);
        arrays(5, quad, 6);
        run();
        std::vector<uint8_t> px = frame();
        EXPECT_EQ(gfx_test_pixel(px, W, 90, 60), c.want);
    }
    unsetenv("TEX_OFF_BIAS");
}

// TEX_BUDGET=1: only the first bind of each rendered frame gets a texture.
TEST_F(ReplayFrame, TheBindBudgetEndsEachFramesTextures) {
    setenv("TEX_BUDGET", "1", 1);
    texture_cache_reset_switches_for_tests();
    std::vector<uint8_t> red = solid_texels(16, 0xFF, 0xFF, 0, 0);
    guest_store(LOCAL + TEX, red.data(), 64);
    guest_store(LOCAL + TEX + 0x1000, red.data(), 64);
    common_state();
    texture_program();
    uint32_t left = rect(0, 0, 96, 128, BLUE);
    uint32_t right = rect(96, 0, 192, 128, BLUE);
    for (int f = 0; f < 2; ++f) {
        texture_unit0(TEX, 4, 4);
        arrays(5, left, 6);
        texture_unit0(TEX + 0x1000, 4, 4);
        arrays(5, right, 6);
        run();
        std::vector<uint8_t> px = frame();
        EXPECT_EQ(gfx_test_pixel(px, W, 40, 60), rgba(255, 0, 0)) << "frame " << f;
        EXPECT_EQ(gfx_test_pixel(px, W, 150, 60), rgba(0, 0, 0, 0)) << "frame " << f << ": over the budget";
    }
    unsetenv("TEX_BUDGET");
}

// The content tracker: a 512 x 512 texture in the debug texture's colours is named by its raw
// offset, and the replay remembers the unit's location word for the "du" filters; TEX_HILITE paints
// it red. Other colours or sizes are not tracked.
TEST_F(ReplayFrame, TheContentTrackerNamesTheDebugTextureByItsColours) {
    struct Case {
        uint32_t size;
        uint8_t r, g, b;
        const char *hilite;
        bool tracked;
        uint32_t want;
    };
    const Case cases[] = {
        {512, 230, 180, 40, nullptr, true, rgba(230, 180, 40)},
        {512, 230, 180, 40, "1", true, rgba(255, 0, 0)},
        {512, 230, 180, 100, "1", false, rgba(230, 180, 100)},  // too much blue
        {512, 40, 180, 230, nullptr, false, rgba(40, 180, 230)},
        {256, 230, 180, 40, "1", false, rgba(230, 180, 40)},
    };
    uint32_t quad = texture_quad();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(i);
        const uint32_t at = 0x01000000u + 0x00100000u * static_cast<uint32_t>(i);
        std::vector<uint8_t> texels = solid_texels(c.size * c.size, 0xFF, c.r, c.g, c.b);
        guest_store(LOCAL + at, texels.data(), static_cast<uint32_t>(texels.size()));
        if (c.hilite != nullptr) setenv("TEX_HILITE", c.hilite, 1);
        else unsetenv("TEX_HILITE");
        texture_upload_diag_reset_for_tests();
        texture_unit0(at, c.size, c.size);
        arrays(5, quad, 6);
        run();
        ::testing::internal::CaptureStderr();
        std::vector<uint8_t> px = frame();
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(gfx_test_pixel(px, W, 90, 60), c.want);
        char line[96];
        std::snprintf(line, sizeof line, "[DUCKTEX] resolved=0x%08X identified by content\n", LOCAL + at);
        EXPECT_EQ(err.find(line) != std::string::npos, c.tracked) << err;
        EXPECT_EQ(texture_tracked_offset(), c.tracked ? LOCAL + at : 0u);
        EXPECT_EQ(texture_debug_word(), c.tracked ? at : 0u);
        std::snprintf(line, sizeof line, "[TEXHILITE] duck texture off=0x%08X avg=(230,180,40) -> red\n", LOCAL + at);
        EXPECT_EQ(err.find(line) != std::string::npos, c.want == rgba(255, 0, 0)) << err;
        // Bound again unchanged: nothing is uploaded, so nothing is announced again.
        texture_unit0(at, c.size, c.size);
        arrays(5, quad, 6);
        run();
        ::testing::internal::CaptureStderr();
        px = frame();
        EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[DUCKTEX]"), std::string::npos);
        if (c.tracked && c.hilite == nullptr) {
            // The "du" form of the record filters names this texture: its draw is removed.
            setenv("DRAW_SKIP_TEX", "du", 1);
            debug_reset_for_tests();
            texture_unit0(at, c.size, c.size);
            arrays(5, quad, 6);
            run();
            px = frame();
            EXPECT_NE(gfx_test_pixel(px, W, 90, 60), c.want);
            unsetenv("DRAW_SKIP_TEX");
            debug_reset_for_tests();
        }
    }
    unsetenv("TEX_HILITE");
    texture_upload_diag_reset_for_tests();
}

// TEX_MARKEMPTY: uncompressed textures whose first level is empty get the marker word in every
// texel of level 0 (narrower texels only as far as each row reaches); textures with bytes keep
// theirs.
TEST_F(ReplayFrame, EmptyTexturesAreMarkedWithinTheirRows) {
    std::vector<uint8_t> unused = frame();
    setenv("TEX_MARKEMPTY", "1", 1);
    texture_upload_diag_reset_for_tests();
    struct Case {
        uint32_t format, width, height, pitch;
        bool filled;
        std::vector<uint8_t> want;
    };
    const std::vector<uint8_t> mark = {0xFF, 0x00, 0x00, 0xFF};
    auto repeat = [](const std::vector<uint8_t> &v, size_t n) {
        std::vector<uint8_t> out;
        for (size_t i = 0; i < n; ++i) out.insert(out.end(), v.begin(), v.end());
        return out;
    };
    const Case cases[] = {
        {0xA5, 4, 2, 16, false, repeat(mark, 8)},
        {0xA5, 2, 1, 8, true, {0x10, 0x20, 0x30, 0x80, 0x10, 0x20, 0x30, 0x80}},
        {0xA1, 6, 2, 6, false, {0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00}},
    };
    CacheBinds binds;
    ::testing::internal::CaptureStderr();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const uint32_t at = LOCAL + TEX + 0x1000u * static_cast<uint32_t>(i);
        if (c.filled) {
            std::vector<uint8_t> t = solid_texels(c.width * c.height, 0x80, 0x10, 0x20, 0x30);
            guest_store(at, t.data(), static_cast<uint32_t>(t.size()));
        }
        binds.begin();
        texture_cache_frame_start();
        int32_t slot = texture_cache_bind(at, c.width, c.height, c.format, 0, 1, c.pitch, -1, 0);
        binds.finish();
        std::vector<uint8_t> got = slot_texel(slot);
        got.resize(std::min(got.size(), c.want.size()));
        EXPECT_EQ(got, c.want) << i;
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    char lines[200];
    std::snprintf(lines, sizeof lines,
                  "[TEXEMPTY] off=0x%08X 4x2 fmt=0xA5 -> magenta\n[TEXEMPTY] off=0x%08X 6x2 fmt=0xA1 -> magenta\n",
                  LOCAL + TEX, LOCAL + TEX + 0x2000);
    EXPECT_NE(err.find(lines), std::string::npos) << err;
    size_t lines_seen = 0;
    for (size_t p = err.find("[TEXEMPTY]"); p != std::string::npos; p = err.find("[TEXEMPTY]", p + 1)) ++lines_seen;
    EXPECT_EQ(lines_seen, 2u) << err;
    unsetenv("TEX_MARKEMPTY");
    texture_upload_diag_reset_for_tests();
}

// The reporting switches print what they found, verbatim; TEX_SAVE writes its pictures.
TEST_F(ReplayFrame, UploadReportsTellWhereTheTexelsCameFrom) {
    std::vector<uint8_t> unused = frame();
    const uint32_t bound = LOCAL + 0x00600000u;  // an empty 4 x 4 with data two pages above
    std::vector<uint8_t> page(4096, 0x5A);
    guest_store(bound + 0x2000, page.data(), 4096);
    guest_store(bound + 0x3000, page.data(), 4096);
    const uint32_t solid = LOCAL + 0x00700000u;
    std::vector<uint8_t> t = solid_texels(16, 0x80, 0x10, 0x20, 0x30);
    guest_store(solid, t.data(), 64);
    const uint32_t cube = LOCAL + 0x00710000u;
    std::vector<uint8_t> faces(6 * 128, 0);
    faces[0] = 7;
    faces[97] = 1;
    guest_store(cube, faces.data(), static_cast<uint32_t>(faces.size()));

    const fs::path dir = fs::path(cache) / "saved";
    fs::create_directories(dir);
    const fs::path back = fs::current_path();
    fs::current_path(dir);
    for (const char *name : {"TEX_SRCDBG", "RTT_DUMP", "CUBEDBG", "TEX_SAVE", "TEX_AVGDBG"}) setenv(name, "3", 1);
    texture_upload_diag_reset_for_tests();
    CacheBinds binds;
    binds.begin();
    texture_cache_frame_start();
    ::testing::internal::CaptureStderr();
    EXPECT_GE(texture_cache_bind(bound, 4, 4, 0xA5, 0, 1, 16, -1, 0), 0);
    EXPECT_GE(texture_cache_bind(solid, 4, 4, 0xA5, 0, 1, 16, -1, 0), 0);
    EXPECT_GE(texture_cache_bind(cube, 4, 4, 0x85, 1, 1, 0, -1, 0), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    binds.finish();
    fs::current_path(back);
    for (const char *name : {"TEX_SRCDBG", "RTT_DUMP", "CUBEDBG", "TEX_SAVE", "TEX_AVGDBG"}) unsetenv(name);
    texture_upload_diag_reset_for_tests();

    char want[2048];
    std::snprintf(want, sizeof want,
                  "[TEXSRC] off=0x%08X 4x4 fmt=0xA5 bpp=4 nonzero=0/2  nearest data at +8192 (page nonzero=68)\n"
                  "[TEXSRC]    block BELOW bind (off-64): nonzero=0/2\n"
                  "[TEXSRC]    data starts at off+8192 (level0=64 bytes)\n"
                  "[TEXUP] off=0x%X fmt=0xA5 row0: 00 00 00 00 00 00 00 00  row240:  mid:\n"
                  "[TEX_SAVE] tex_%08X_4x4_rgb.bmp\n[TEX_SAVE] tex_%08X_4x4_a.bmp\n"
                  "[TEXAVG] raw=0x%08X    4x4    fmt=0xA5 avgRGBA=(  0,  0,  0,  0) alpha[0..0]\n"
                  "[TEXSRC] off=0x%08X 4x4 fmt=0xA5 bpp=4 nonzero=2/2+0 (page nonzero=2)\n",
                  bound, bound, bound, bound, bound, solid);
    EXPECT_EQ(err.substr(0, std::strlen(want)), want) << err;
    std::snprintf(want, sizeof want,
                  "[TEXUP] off=0x%X fmt=0xA5 row0: 10 20 30 80 10 20 30 80  row240:  mid:\n", solid);
    EXPECT_NE(err.find(want), std::string::npos) << err;
    std::snprintf(want, sizeof want,
                  "[TEXAVG] raw=0x%08X    4x4    fmt=0xA5 avgRGBA=(128, 16, 32, 48) alpha[48..48]\n", solid);
    EXPECT_NE(err.find(want), std::string::npos) << err;
    // The faces' checksums: every 97th byte of each 64-byte face (bytes 0 and 97 differ from zero).
    std::snprintf(want, sizeof want,
                  "[CUBEFACE] f=0 off=0x%X bytes=128 bpp=4 swz=1 csum=%08X\n"
                  "[CUBEFACE] f=1 off=0x%X bytes=128 bpp=4 swz=1 csum=%08X\n"
                  "[CUBEFACE] f=2 off=0x%X bytes=128 bpp=4 swz=1 csum=00000000\n",
                  cube, 7u * 131u + 1u, cube + 128, 0u, cube + 256);
    EXPECT_NE(err.find(want), std::string::npos) << err;
    for (const char *file : {"tex_%08X_4x4_rgb.bmp", "tex_%08X_4x4_a.bmp"}) {
        char name[64];
        std::snprintf(name, sizeof name, file, solid);
        EXPECT_EQ(fs::file_size(dir / name), 54u + 4 * 12) << name;
    }
    std::snprintf(want, sizeof want, "cube_%08X_4x4_f5_a.bmp", cube);
    EXPECT_TRUE(fs::exists(dir / want));
}

// MOVIE_FIND: an empty 640 x 360 plane starts a search of the decoder's usual ranges; the block with
// the most content of a range is written as a picture.
TEST_F(ReplayFrame, AnEmptyMoviePlaneIsLookedForElsewhere) {
    std::vector<uint8_t> unused = frame();
    constexpr uint32_t FOUND = 0x00800000u;
    std::vector<uint8_t> plane(640 * 360);
    for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>(i % 251 + 1);
    guest_store(FOUND, plane.data(), static_cast<uint32_t>(plane.size()));
    const fs::path dir = fs::path(cache) / "movie";
    fs::create_directories(dir);
    const fs::path back = fs::current_path();
    fs::current_path(dir);
    setenv("MOVIE_FIND", "1", 1);
    texture_upload_diag_reset_for_tests();
    CacheBinds binds;
    binds.begin();
    texture_cache_frame_start();
    ::testing::internal::CaptureStderr();
    EXPECT_GE(texture_cache_bind(LOCAL + 0x00800000u, 640, 360, 0xA1, 0, 1, 640, -1, 0), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    binds.finish();
    fs::current_path(back);
    unsetenv("MOVIE_FIND");
    texture_upload_diag_reset_for_tests();
    EXPECT_EQ(err.rfind("[movie-find] bound plane ea=0xC0800000 is ZERO; full scan...\n", 0), 0u) << err;
    EXPECT_NE(err.find("[movie-find]   ea=0x00800000 nonzero=897/897 bytes 1..251\n"), std::string::npos) << err;
    EXPECT_NE(err.find("near-plane=0 (window 0xBF800000..0xC1800000)\n"), std::string::npos) << err;
    EXPECT_EQ(fs::file_size(dir / "movie_find_00800000.bmp"), 54u + 1920u * 360u);
}

// PS3_SCENE_SCALE=2: the game's scene target (0x0EAB0000, 1120 x 584) and its depth are drawn at
// 200 % while the frame uses them only as one plain scene; any other use turns the mode off for good
// with the reason, and the target is then made at its own size.
TEST_F(ReplayFrame, TheSceneTargetIsDrawnAtTwiceItsSizeWhileNothingConflicts) {
    constexpr uint32_t SCENE = 0x0EAB0000u;
    constexpr uint32_t SCENE_ZETA = 0x0E000000u;
    enum Extra { NONE, OTHER_EXTENT, SHARED_DEPTH, NO_DEPTH };
    struct Case {
        Extra extra;
        const char *reason;
    };
    const Case cases[] = {
        {NONE, nullptr},
        {OTHER_EXTENT, "scene offset reused at another extent in the same batch"},
        {SHARED_DEPTH, "scene depth shared with a native pass"},
        {NO_DEPTH, "scene depth surface unavailable"},
    };
    const float black[4] = {0, 0, 0, 1};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extra);
        setenv("PS3_SCENE_SCALE", "2", 1);
        std::memcpy(g_renderer.clear_color, black, sizeof black);
        common_state();
        surface(SCENE, 1120, 584, c.extra == NO_DEPTH ? 0 : SCENE_ZETA);
        viewport(0, 0, 1120, 584);
        clear(0xFF0000FFu, 0xF3);
        method(0xA74, 1);
        colour_program();
        arrays(5, rect(0, 0, 96, 128, RED), 6);  // the scene's left half
        method(0xA74, 0);
        if (c.extra == OTHER_EXTENT) {
            surface(SCENE, 640, 480, 0);
            viewport(0, 0, 640, 480);
            arrays(5, rect(0, 0, 8, 8, RED), 6);
        } else if (c.extra == SHARED_DEPTH) {
            surface(RT, 1120, 584, SCENE_ZETA);
            viewport(0, 0, 1120, 584);
            arrays(5, rect(0, 0, 8, 8, RED), 6);
        }
        surface(0, W, H, 0);
        viewport(0, 0, W, H);
        texture_program();
        texture_unit0(SCENE, 1120, 584);
        arrays(5, rect(0, 0, 192, 128, GREEN), 6);
        run();
        testing::internal::CaptureStderr();
        std::vector<uint8_t> px = frame();
        std::string err = testing::internal::GetCapturedStderr();
        int32_t t = render_target_find(SCENE);
        ASSERT_GE(t, 0);
        if (c.reason == nullptr) {
            EXPECT_TRUE(replay_scene_scale());
            EXPECT_EQ(g_render_targets[t].scale, 200u);
            EXPECT_EQ(g_render_targets[t].width, 2240u);
            EXPECT_EQ(g_render_targets[t].height, 1168u);
            bool depth_scaled = false;
            for (const DepthSurface &ds : g_depth_surfaces)
                depth_scaled = depth_scaled || (ds.resource != nullptr && ds.zeta == SCENE_ZETA && ds.scale == 200);
            EXPECT_TRUE(depth_scaled);
            EXPECT_EQ(gfx_test_pixel(px, W, 70, 60), rgba(255, 0, 0)) << "the scaled viewport covers the left half";
            EXPECT_EQ(gfx_test_pixel(px, W, 150, 60), rgba(0, 0, 255)) << "the scene's clear colour";
        } else {
            EXPECT_FALSE(replay_scene_scale());
            EXPECT_NE(err.find(std::string("[SCALE] PS3_SCENE_SCALE=2 disabled: ") + c.reason), std::string::npos) << err;
            if (c.extra != OTHER_EXTENT) {
                EXPECT_EQ(g_render_targets[t].scale, 100u);
            }
        }
        unsetenv("PS3_SCENE_SCALE");
        backend_shutdown();
        ASSERT_EQ(backend_init(W, H, "replay"), 0);
        vertices = 0;
    }
}

// A scene depth that cannot be made at twice its size (every depth surface is in use) ends the
// scene-scale mode for the records after it too: one message, no later record tries 200 % again.
TEST_F(ReplayFrame, ASceneDepthThatCannotBeMadeEndsTheScaleForTheWholeFrame) {
    constexpr uint32_t SCENE = 0x0EAB0000u;
    constexpr uint32_t SCENE_ZETA = 0x0E000000u;
    setenv("PS3_SCENE_SCALE", "2", 1);
    common_state();
    for (uint32_t i = 0; i < DEPTH_SURFACE_SLOTS; ++i) {
        surface(0, 16, 16, ZETA + 0x10000 * i);
        clear(0, 0x03);
    }
    surface(SCENE, 1120, 584, SCENE_ZETA);
    viewport(0, 0, 1120, 584);
    clear(0xFF0000FFu, 0xF3);
    method(0xA74, 1);
    colour_program();
    arrays(5, rect(0, 0, 96, 128, RED), 6);
    arrays(5, rect(96, 0, 192, 128, RED), 6);
    run();
    testing::internal::CaptureStderr();
    std::vector<uint8_t> px = frame();
    std::string err = testing::internal::GetCapturedStderr();
    unsetenv("PS3_SCENE_SCALE");
    const std::string message = "[SCALE] scene depth allocation failed; using native scene resolution\n";
    size_t first = err.find(message);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(message, first + 1), std::string::npos) << err;
    EXPECT_FALSE(replay_scene_scale());
    int32_t t = render_target_find(SCENE);
    ASSERT_GE(t, 0);
    EXPECT_EQ(g_render_targets[t].scale, 100u);
    for (const DepthSurface &ds : g_depth_surfaces) EXPECT_NE(ds.zeta, SCENE_ZETA);
}

// The pixel-shader debug switches rewrite the translator's own text: each case draws the flat red
// program (or the textured one over a 3 x 3 texture) over the display and reads what the rewritten
// shader drew.
struct FpRewriteCase {
    const char *name;
    std::vector<std::pair<const char *, const char *>> env;
    bool textured;
    uint32_t want;  // the read-back colour (r in the low byte)
};

void PrintTo(const FpRewriteCase &c, std::ostream *os) {
    *os << c.name;
}

uint32_t id_colour(uint32_t fp_addr) {
    uint32_t h = fp_addr * 0x9E3779B1u;
    h ^= h >> 13;
    h *= 0x5BD1E995u;
    h ^= h >> 15;
    return rgba(static_cast<uint8_t>(h >> 16 | 0x80), static_cast<uint8_t>(h >> 8 | 0x80), static_cast<uint8_t>(h | 0x80));
}

class ReplayFpRewrites : public ReplayFrame, public ::testing::WithParamInterface<FpRewriteCase> {
protected:
    void SetUp() override {
        for (const auto &[k, v] : GetParam().env) setenv(k, v, 1);
        ReplayFrame::SetUp();
    }
    void TearDown() override {
        ReplayFrame::TearDown();
        for (const auto &[k, v] : GetParam().env) unsetenv(k);
    }
};

TEST_P(ReplayFpRewrites, ChangeThePicture) {
    // 3 x 3 texels: red everywhere but a green centre.
    std::vector<uint8_t> texels = solid_texels(9, 0xFF, 0xFF, 0, 0);
    texels[16] = 0xFF;
    texels[17] = 0;
    texels[18] = 0xFF;
    guest_store(LOCAL + TEX, texels.data(), static_cast<uint32_t>(texels.size()));
    const float black[4] = {0, 0, 0, 1};
    std::memcpy(g_renderer.clear_color, black, sizeof black);
    common_state();
    if (GetParam().textured) {
        texture_program();
        texture_unit0(TEX, 3, 3);
    } else {
        colour_program();
    }
    arrays(5, rect(0, 0, 192, 128, RED), 6);
    run();
    std::vector<uint8_t> px = frame();
    EXPECT_EQ(gfx_test_pixel(px, W, 10, 10), GetParam().want);
    EXPECT_EQ(g_replay_stats.skipped, 0u) << "the rewritten shader compiled";
}

const uint32_t MAGENTA = rgba(255, 0, 255);
INSTANTIATE_TEST_SUITE_P(
    Switches, ReplayFpRewrites,
    ::testing::Values(FpRewriteCase{"none", {}, false, rgba(255, 0, 0)},
                      FpRewriteCase{"one", {{"FP_ONE", "100001"}}, false, rgba(255, 255, 255)},
                      FpRewriteCase{"one_other", {{"FP_ONE", "200000"}}, false, rgba(255, 0, 0)},
                      FpRewriteCase{"kill", {{"FP_KILL", "100000"}}, false, rgba(0, 0, 0)},
                      FpRewriteCase{"show", {{"FP_SHOW", "float3(0, 0, 1)"}}, false, rgba(0, 0, 255)},
                      FpRewriteCase{"show_other", {{"FP_SHOW", "float3(0, 0, 1)"}, {"FP_TEX_FP", "200000"}}, false,
                                    rgba(255, 0, 0)},
                      FpRewriteCase{"idcolor", {{"FP_IDCOLOR", "1"}}, false, id_colour(FP_COLOUR | 1)},
                      FpRewriteCase{"tex_centre", {{"FP_TEX", "0"}, {"FP_TEX_UV", "1"}}, true, rgba(0, 255, 0)},
                      FpRewriteCase{"tex_unbound", {{"FP_TEX", "0"}}, false, rgba(0, 0, 0, 0)},
                      FpRewriteCase{"force", {{"FP_FORCE", "1"}}, false, MAGENTA},
                      FpRewriteCase{"force_one", {{"FP_FORCE_FP", "100000"}}, false, MAGENTA}),
    [](const ::testing::TestParamInfo<FpRewriteCase> &info) { return std::string(info.param.name); });

// Copies of the display picture that draws sample: the screen copy (taken before the first
// full-width display draw after sub-viewport draws, and at the end of every frame) stands in for an
// empty texture of the display's size, a sub-viewport's capture for an empty texture of its size.
class ReplayCopies : public ReplayFrame {
protected:
    void SetUp() override {
        setenv("SUBVP_RTT", "1", 1);
        ReplayFrame::SetUp();
    }
    void TearDown() override {
        ReplayFrame::TearDown();
        unsetenv("SUBVP_RTT");
    }
    // A red sub-viewport at (x, y), then the full display sampling an empty 192 x 128 texture (the
    // screen copy) into the right half and an empty 64 x 64 one (the capture) into the lower left.
    std::vector<uint8_t> sub_then_full(uint32_t x, uint32_t y) {
        const uint32_t SCREEN_TEX = 0x00600000u;
        const uint32_t CAPTURE_TEX = 0x00700000u;
        surface(0, W, H, 0);
        viewport(x, y, 64, 64);
        colour_program();
        arrays(5, rect(0, 0, 192, 128, RED), 6);
        viewport(0, 0, W, H);
        texture_program();
        texture_unit0(SCREEN_TEX, W, H);
        arrays(5, rect(96, 0, 192, 128, GREEN), 6);
        texture_unit0(CAPTURE_TEX, 64, 64);
        arrays(5, rect(0, 64, 96, 128, GREEN), 6);
        run();
        return frame();
    }
};

TEST_F(ReplayCopies, ASubViewportIsCapturedAndTheScreenIsCopiedForTheDrawsAfterIt) {
    const float blue[4] = {0, 0, 1, 1};
    std::memcpy(g_renderer.clear_color, blue, sizeof blue);
    common_state();
    (void)sub_then_full(0, 0);  // the first frame notes the rectangle and makes the copies
    ASSERT_EQ(g_subviewport_capture_count, 1u);
    EXPECT_NE(g_subviewport_captures[0].resource, nullptr);
    EXPECT_NE(g_screen_copy.resource, nullptr);
    uint64_t uploads = g_textures.uploads;
    std::vector<uint8_t> px = sub_then_full(0, 0);
    EXPECT_EQ(gfx_test_pixel(px, W, 30, 30), rgba(255, 0, 0)) << "the sub-viewport itself";
    EXPECT_EQ(gfx_test_pixel(px, W, 110, 20), rgba(255, 0, 0)) << "the screen copy's sub-viewport, halved";
    EXPECT_EQ(gfx_test_pixel(px, W, 160, 100), rgba(0, 0, 255)) << "the screen copy's clear colour";
    EXPECT_EQ(gfx_test_pixel(px, W, 40, 100), rgba(255, 0, 0)) << "the capture";
    EXPECT_EQ(g_textures.uploads, uploads) << "neither texture is read from the guest";

    // Guest bytes in the texture win over the copies.
    std::vector<uint8_t> yellow = solid_texels(64 * 64, 0xFF, 0xFF, 0xFF, 0);
    guest_store(LOCAL + 0x00700000u, yellow.data(), static_cast<uint32_t>(yellow.size()));
    px = sub_then_full(0, 0);
    EXPECT_EQ(gfx_test_pixel(px, W, 40, 100), rgba(255, 255, 0));
}

// The guest's viewport origin is unbounded: a capture rectangle past the display's right edge has
// nothing to copy (no invalid copy), one reaching past the bottom edge is clipped there.
TEST_F(ReplayCopies, CaptureRectanglesOutsideTheDisplayAreClipped) {
    common_state();
    (void)sub_then_full(4000, 0);
    (void)sub_then_full(4000, 0);
    ASSERT_EQ(g_subviewport_capture_count, 1u);
    EXPECT_EQ(g_subviewport_captures[0].x, 4000u);
    (void)sub_then_full(150, 100);  // 64 x 64 from (150, 100): 42 x 28 of it lie on the display
    EXPECT_EQ(g_subviewport_captures[0].x, 150u);
    EXPECT_EQ(g_subviewport_captures[0].y, 100u);
}

TEST(CopyBoxes, AreClippedToBothImages) {
    struct Case {
        uint64_t x, y, w, h;
        uint32_t sw, sh, dw, dh;
        bool copies;
        GfxBox box;
    };
    const Case cases[] = {
        {0, 0, 64, 64, 192, 128, 64, 64, true, {0, 0, 0, 64, 64, 1}},
        {150, 100, 64, 64, 192, 128, 64, 64, true, {150, 100, 0, 192, 128, 1}},
        {10, 10, 64, 64, 192, 128, 32, 16, true, {10, 10, 0, 42, 26, 1}},
        {192, 0, 64, 64, 192, 128, 64, 64, false, {}},
        {4000, 0, 64, 64, 192, 128, 64, 64, false, {}},
        {0, 0xFFFFFFFFull, 64, 64, 192, 128, 64, 64, false, {}},
        {0, 0, 0, 64, 192, 128, 64, 64, false, {}},
    };
    for (const Case &c : cases) {
        GfxBox box{};
        ASSERT_EQ(copy_box_clip(c.x, c.y, c.w, c.h, c.sw, c.sh, c.dw, c.dh, &box), c.copies) << c.x << "," << c.y;
        if (!c.copies) continue;
        EXPECT_EQ(box.left, c.box.left);
        EXPECT_EQ(box.top, c.box.top);
        EXPECT_EQ(box.right, c.box.right);
        EXPECT_EQ(box.bottom, c.box.bottom);
        EXPECT_EQ(box.back, 1u);
    }
}

// TROVEN_DUMP writes the scene target of frames with enough records as 24-bit BMP files.
TEST_F(ReplayFrame, FrameDumpsWriteTheSceneTargetAsBmp) {
    backend_shutdown();
    fs::path dir = fs::path(cache) / "frames";
    fs::create_directories(dir);
    setenv("TROVEN_DUMP", "2", 1);
    setenv("TROVEN_DUMP_MINDRAWS", "1", 1);
    setenv("TROVEN_DUMP_DIR", dir.c_str(), 1);
    ASSERT_EQ(backend_init(W, H, "replay"), 0);
    unsetenv("TROVEN_DUMP");
    const float black[4] = {0, 0, 0, 1};
    std::memcpy(g_renderer.clear_color, black, sizeof black);
    std::vector<uint8_t> unused = frame();  // no records: not dumped
    EXPECT_TRUE(fs::is_empty(dir));
    common_state();
    colour_program();
    arrays(5, rect(0, 0, 96, 64, RED), 6);
    run();
    unused = frame();
    std::vector<fs::path> files;
    for (const auto &e : fs::directory_iterator(dir)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("frame_", 0), 0u);
    std::FILE *f = std::fopen(files[0].c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> bmp(54 + 3 * W * H);
    size_t got = std::fread(bmp.data(), 1, bmp.size() + 1, f);
    std::fclose(f);
    ASSERT_EQ(got, bmp.size());
    auto u32 = [&](size_t at) { return bmp[at] | bmp[at + 1] << 8 | bmp[at + 2] << 16 | static_cast<uint32_t>(bmp[at + 3]) << 24; };
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(u32(2), bmp.size());
    EXPECT_EQ(u32(10), 54u);
    EXPECT_EQ(u32(18), W);
    EXPECT_EQ(u32(22), H);
    EXPECT_EQ(bmp[28], 24);
    // Rows are stored bottom-up, blue, green, red: the top-left red rectangle is in the last rows.
    auto pixel = [&](uint32_t x, uint32_t y) {
        size_t at = 54 + static_cast<size_t>(H - 1 - y) * 3 * W + 3 * x;
        return bmp[at] | bmp[at + 1] << 8 | bmp[at + 2] << 16;
    };
    EXPECT_EQ(pixel(10, 10), 0xFF0000);
    EXPECT_EQ(pixel(150, 100), 0x000000);
    EXPECT_EQ(g_renderer.dump_count, 1u);
    unsetenv("TROVEN_DUMP_DIR");
    unsetenv("TROVEN_DUMP_MINDRAWS");
}

// An HD pack asset replaces a guest texture: a 4x PNG named after the texture's hash is drawn
// instead of the guest texels, at the asset's size.
TEST_F(ReplayFrame, AnHdPackAssetReplacesTheGuestTexture) {
    std::vector<uint8_t> texels(16 * 16 * 4);
    for (size_t i = 0; i < texels.size(); i += 4) {  // A R G B: opaque red
        texels[i] = 255;
        texels[i + 1] = 255;
        texels[i + 2] = 0;
        texels[i + 3] = 0;
    }
    guest_store(LOCAL + TEX, texels.data(), static_cast<uint32_t>(texels.size()));
    RsxMipLevel mips[RSX_TEX_MAX_LEVELS];
    ASSERT_GT(rsx_tex_mip_layout(0xA5, 16, 16, 1, 64, mips), 0u);
    uint64_t hash = hd_texture_hash(LOCAL + TEX, 16, 16, mips[0].layout);
    ASSERT_NE(hash, 0u);
    fs::path pack = fs::path(cache) / "hd";
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
    std::string py = HD_PYTHON, script = HD_FIXTURES_PY, kind = "solid", dir = pack.string(), hex = name;
    std::string w = "64", h = "64", colour = "0,0,255,255";
    char *argv[] = {py.data(), script.data(), kind.data(), dir.data(), hex.data(), w.data(), h.data(), colour.data(),
                    nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, py.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    setenv("QUORLIN_HD_TEXTURES_DIR", pack.c_str(), 1);
    hd_reset_for_tests();

    common_state();
    texture_program();
    texture_unit0(TEX, 16, 16);
    arrays(5, rect(0, 0, 192, 128, GREEN), 6);
    run();
    ::testing::internal::CaptureStderr();
    std::vector<uint8_t> px = frame();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[hd_tex] mode=1 (auto: pack present)"), std::string::npos) << err;
    EXPECT_EQ(gfx_test_pixel(px, W, 96, 64), rgba(0, 0, 255)) << "the asset, not the guest's red";
    bool found = false;
    for (const TextureSlot &s : g_textures.slots) {
        if (s.resource == nullptr || s.hd_hash != hash) continue;
        found = true;
        EXPECT_EQ(s.upload_width, 64u);
        EXPECT_EQ(s.upload_levels, hd_full_chain_count(64, 64));
        EXPECT_EQ(s.hd_bytes, 64u * 64 * 16 / 3);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(hd_total_bytes(), 64u * 64 * 16 / 3);
    unsetenv("QUORLIN_HD_TEXTURES_DIR");
    hd_reset_for_tests();
}

// The HUD-less scene: a frame with the 3D scene's draw (into 0x0EAB0000 at 1120x584 with depth)
// and a display draw compositing a render-size target. The display's content at that draw is
// copied into the snapshot and, with SMAA on, smoothed back into the scene target: the hard
// diagonal edge drawn before it gains intermediate values; with SMAA off it keeps only two.
class ReplayHudless : public ReplayFrame {
protected:
    // Edge pixels (green strictly between 10 and 245) of the scene target after the frame.
    uint32_t edge_pixels(const char *aa, bool *snapshot) {
        backend_shutdown();
        setenv("PS3_AA", aa, 1);
        setenv("PS3_DEBAND", "0", 1);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(output_pass_configure(H), 0);
        EXPECT_EQ(backend_init(W, H, "replay"), 0);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(g_renderer.output_created) << err;
        const float black[4] = {0, 0, 0, 1};
        std::memcpy(g_renderer.clear_color, black, sizeof black);
        constexpr uint32_t SCENE = 0x0EAB0000u, SCENE_ZETA = 0x0D000000u, WHITE = 0xFFFFFFFFu;
        common_state();
        colour_program();
        method(0xA00, W << 16);
        method(0xA04, H << 16);
        uint32_t tri = vertex(0, 0, WHITE);
        vertex(192, 0, WHITE);
        vertex(0, 128, WHITE);
        arrays(5, tri, 3);  // the display's hard edge
        surface(RT, W, H, 0);
        arrays(5, rect(0, 0, 192, 128, RED), 6);  // a render-size target
        surface(SCENE, 1120, 584, SCENE_ZETA);
        method(0xA00, 1120u << 16);
        method(0xA04, 584u << 16);
        method(0xA74, 1);
        method(0xA70, 1);
        clear(0xFF000000u, 0xF3);
        arrays(5, rect(0, 0, 192, 128, GREEN), 6);  // the 3D scene
        method(0xA74, 0);
        method(0xA70, 0);
        surface(0, W, H, 0);
        method(0xA00, W << 16);
        method(0xA04, H << 16);
        texture_program();
        texture_unit0(RT, W, H);
        arrays(5, rect(180, 116, 192, 128, GREEN), 6);  // the composite, in a corner
        run();
        uint32_t bb = renderer_back_buffer_index();
        render_frame();
        gfx_queue_wait_idle(g_renderer.queue);
        *snapshot = g_renderer.parity[bb].scene_snapshot != nullptr;
        std::vector<uint8_t> px;
        EXPECT_EQ(gfx_read_texture(g_renderer.device, g_renderer.parity[bb].scene_target, GFX_STATE_PRESENT, &px),
                  GFX_OK);
        uint32_t edge = 0;
        for (uint32_t y = 0; y < H && !px.empty(); ++y)
            for (uint32_t x = 0; x < W - 16; ++x) {
                uint8_t g = px[(static_cast<size_t>(y) * W + x) * 4 + 1];
                edge += g > 10 && g < 245;
            }
        return edge;
    }
    void TearDown() override {
        backend_shutdown();
        unsetenv("PS3_AA");
        unsetenv("PS3_DEBAND");
        output_pass_reset();
        ReplayFrame::TearDown();
    }
};

TEST_F(ReplayHudless, SmaaSmoothsTheSceneBeforeTheComposite) {
    bool snapshot = false;
    EXPECT_EQ(edge_pixels("off", &snapshot), 0u);
    EXPECT_FALSE(snapshot);  // nothing wants the HUD-less scene
    EXPECT_GT(edge_pixels("smaa", &snapshot), 60u);
    EXPECT_TRUE(snapshot);
}

// F11 switches windowed and borderless between frames, and back to the saved placement; the frame
// after each switch still presents.
TEST_F(ReplayFrame, F11SwitchesBetweenWindowedAndBorderless) {
    ASSERT_NE(g_renderer.window, nullptr);
    EXPECT_EQ(g_renderer.window_mode, 0u);
    SDL_SetWindowPosition(g_renderer.window, 40, 30);
    renderer_wndproc(0x0100, 0x7A, 0);  // WM_KEYDOWN, VK_F11
    std::vector<uint8_t> px = frame();
    EXPECT_EQ(g_renderer.window_mode, 1u);
    EXPECT_NE(SDL_GetWindowFlags(g_renderer.window) & SDL_WINDOW_FULLSCREEN_DESKTOP, 0u);
    EXPECT_EQ(g_renderer.mode_toggle, 0u);
    renderer_wndproc(0x0100, 0x7A, 0);
    px = frame();
    EXPECT_EQ(g_renderer.window_mode, 0u);
    EXPECT_EQ(SDL_GetWindowFlags(g_renderer.window) & SDL_WINDOW_FULLSCREEN_DESKTOP, 0u);
    int x = 0, y = 0;
    SDL_GetWindowPosition(g_renderer.window, &x, &y);
    EXPECT_EQ(x, 40);
    EXPECT_EQ(y, 30);
    EXPECT_EQ(px.size(), static_cast<size_t>(W) * H * 4);
}

// A 2 x 1 texture (red, green) across quads whose coordinates run from -1 to 2: wrap repeats it,
// mirror reflects it at every edge, clamp holds the edge texel, border shows the border colour, and
// the mirror-once modes reflect it about 0 only and clamp beyond.
TEST_F(ReplayFrame, AddressModesDecideWhatLiesPastTheEdge) {
    const uint8_t texels[8] = {0xFF, 0xFF, 0, 0, 0xFF, 0, 0xFF, 0};  // red, green
    guest_store(LOCAL + TEX, texels, sizeof texels);
    const float black[4] = {0, 0, 0, 1};
    std::memcpy(g_renderer.clear_color, black, sizeof black);
    common_state();
    texture_program();
    texture_unit0(TEX, 2, 1);
    const uint32_t red = rgba(255, 0, 0), green = rgba(0, 255, 0), blue = rgba(0, 0, 255, 255);
    struct Mode {
        uint32_t rsx;
        uint32_t at[6];  // colours at u = -0.75, -0.25, 0.25, 0.75, 1.25, 1.75
    };
    const Mode modes[] = {
        {1, {red, green, red, green, red, green}},      // wrap
        {2, {green, red, red, green, green, red}},      // mirror
        {3, {red, red, red, green, green, green}},      // clamp to edge
        {4, {blue, blue, red, green, blue, blue}},      // border (opaque blue)
        {6, {green, red, red, green, green, green}},    // mirror once: about 0, then clamped
        {8, {green, red, red, green, green, green}},
    };
    method(0x1A1C, 0xFF0000FFu);  // border colour A R G B: opaque blue
    constexpr float ROW = 20;
    float y = 0;
    for (const Mode &m : modes) {
        method(0x1A08, m.rsx | m.rsx << 8 | m.rsx << 16);
        uint32_t first = vertices;
        vertex(0, y, BLUE, -1, 0);
        vertex(192, y, BLUE, 2, 0);
        vertex(0, y + ROW, BLUE, -1, 1);
        vertex(192, y, BLUE, 2, 0);
        vertex(192, y + ROW, BLUE, 2, 1);
        vertex(0, y + ROW, BLUE, -1, 1);
        arrays(5, first, 6);
        y += ROW;
    }
    run();
    std::vector<uint8_t> px = frame();
    // Across 192 pixels u runs -1..2: pixel x samples u = x / 64 - 1.
    const uint32_t columns[6] = {16, 48, 80, 112, 144, 176};
    for (uint32_t i = 0; i < sizeof modes / sizeof modes[0]; ++i) {
        uint32_t row = static_cast<uint32_t>(ROW) * i + 10;
        SCOPED_TRACE(::testing::Message() << "address mode " << modes[i].rsx);
        for (uint32_t c = 0; c < 6; ++c)
            EXPECT_EQ(gfx_test_pixel(px, W, columns[c], row), modes[i].at[c]) << "u " << (columns[c] / 64.0 - 1.0);
    }
}

// A 32 x 32 swizzled texture of six levels, each one colour: the level a draw shows follows its
// size on the screen, the unit's LOD limits and its bias, so every level must have been converted
// to its own subresource.
TEST_F(ReplayFrame, MipLevelsAreChosenBySizeLimitsAndBias) {
    std::vector<uint8_t> texels;
    for (uint32_t l = 0, side = 32; l < 6; ++l, side /= 2)
        for (uint32_t i = 0; i < side * side; ++i)
            texels.insert(texels.end(), {0xFF, static_cast<uint8_t>(50 * l), 100, static_cast<uint8_t>(250 - 40 * l)});
    guest_store(LOCAL + TEX, texels.data(), static_cast<uint32_t>(texels.size()));
    auto level = [](uint32_t l) { return rgba(static_cast<uint8_t>(50 * l), 100, static_cast<uint8_t>(250 - 40 * l)); };
    const float black[4] = {0, 0, 0, 1};
    std::memcpy(g_renderer.clear_color, black, sizeof black);
    common_state();
    texture_program();
    texture_unit0(TEX, 32, 32, 0x85, 128);
    method(0x1A04, 1 | 2 << 4 | 0x85 << 8 | 6 << 16);
    struct Draw {
        float x, size;
        uint32_t min_lod, max_lod;  // 4.8 fixed point
        uint32_t bias;              // signed 5.8 fixed point, 13 bits
        uint32_t want;
        const char *what;
    };
    const Draw draws[] = {
        {0, 32, 0, 12 << 8, 0, level(0), "texel per pixel"},
        {40, 8, 0, 12 << 8, 0, level(2), "a quarter of the size"},
        {56, 4, 0, 12 << 8, 0, level(3), "an eighth of the size"},
        {72, 8, 0, 1 << 8, 0, level(1), "max LOD 1"},
        {88, 32, 2 << 8, 12 << 8, 0, level(2), "min LOD 2"},
        {128, 32, 0, 12 << 8, 1 << 8, level(1), "bias +1"},
        {168, 8, 0, 12 << 8, 0x2000 - (1 << 8), level(1), "bias -1"},
    };
    for (const Draw &d : draws) {
        method(0x1A0C, 0x80000000u | d.min_lod << 19 | d.max_lod << 7);
        method(0x1A14, 0x01030000u | d.bias);  // nearest magnification, nearest level of nearest texels
        arrays(5, rect(d.x, 0, d.x + d.size, d.size, BLUE), 6);
    }
    run();
    std::vector<uint8_t> px = frame();
    for (const Draw &d : draws) {
        uint32_t x = static_cast<uint32_t>(d.x + d.size / 2), y = static_cast<uint32_t>(d.size / 2);
        EXPECT_EQ(gfx_test_pixel(px, W, x, y), d.want) << d.what;
    }
    EXPECT_EQ(g_textures.uploads, 1u);
}

// A cube of six 4 x 4 swizzled faces, each one colour, sampled along each axis: the faces are read
// from the guest face-major at the chain's size padded to 128 bytes and land in their own layers.
TEST_F(ReplayFrame, CubeFacesAreSampledAlongTheirAxes) {
    constexpr uint32_t FACE_STRIDE = 128;  // 64 bytes of texels, padded
    constexpr uint32_t DIR = 0x00230000u;  // float3 directions (attribute 8)
    std::vector<uint8_t> faces(6 * FACE_STRIDE, 0xEE);
    auto face = [](uint32_t f) {
        return rgba(static_cast<uint8_t>(20 + 40 * f), static_cast<uint8_t>(200 - 30 * f), static_cast<uint8_t>(60 + 30 * f));
    };
    for (uint32_t f = 0; f < 6; ++f)
        for (uint32_t i = 0; i < 16; ++i) {
            uint32_t c = face(f);
            const uint8_t argb[4] = {0xFF, static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c >> 16)};
            std::memcpy(faces.data() + f * FACE_STRIDE + 4 * i, argb, 4);
        }
    guest_store(LOCAL + TEX, faces.data(), static_cast<uint32_t>(faces.size()));
    const float black[4] = {0, 0, 0, 1};
    std::memcpy(g_renderer.clear_color, black, sizeof black);
    common_state();
    method(0x1680 + 32, DIR);
    method(0x1740 + 32, 2 | 3 << 4 | 12 << 8);
    texture_program();
    texture_unit0(TEX, 4, 4, 0x85, 16);
    method(0x1A04, 1 | 1 << 2 | 2 << 4 | 0x85 << 8 | 1 << 16);
    const float axes[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    for (uint32_t f = 0; f < 6; ++f) {
        uint32_t first = rect(32.0f * f, 0, 32.0f * f + 32, 32, BLUE);
        for (uint32_t v = first; v < first + 6; ++v)
            for (uint32_t k = 0; k < 3; ++k) put_be32(LOCAL + DIR + 12 * v + 4 * k, fbits(axes[f][k]));
        arrays(5, first, 6);
    }
    run();
    std::vector<uint8_t> px = frame();
    const char *names[6] = {"+x", "-x", "+y", "-y", "+z", "-z"};
    for (uint32_t f = 0; f < 6; ++f) EXPECT_EQ(gfx_test_pixel(px, W, 32 * f + 16, 16), face(f)) << names[f];
    EXPECT_EQ(g_textures.uploads, 1u);
}

// The sampler table of a record: filters, address modes, levels and the two user settings.
TEST_F(ReplayFrame, SamplerTablesFollowTheUnitsAndTheSettings) {
    DrawRecord r{};
    r.fp_texture_mask = 0x7;
    for (uint32_t u = 0; u < 3; ++u) {
        r.units[u].bound = 1;
        r.units[u].mip_count = 4;
        r.unit_aux_index[u] = -1;
        r.units[u].address = 1 | 2 << 8 | 4 << 16;
        r.units[u].control0 = 0x80000000u | 256u << 19 | 768u << 7;  // levels 1.0 to 3.0
        r.units[u].border_color = 0x80FF4020u;
    }
    r.units[0].filter = 0x02060000u | 0x80;  // linear, linear mips; bias 0x80 / 256
    r.units[1].filter = 0x01010000u;         // nearest
    r.units[2].filter = 0x02060000u;
    r.units[2].cube = 1;                     // a cube is never anisotropic
    r.packed_depth_mask = 0;
    struct Case {
        const char *aniso, *bias;
        uint32_t filter0, max_aniso0;
        float bias0;
    };
    const Case cases[] = {
        {nullptr, nullptr, GFX_FILTER_ANISOTROPIC, 16, 0.5f},
        {"4", "0.25", GFX_FILTER_ANISOTROPIC, 4, 0.75f},
        {"1", nullptr, 0x15, 1, 0.5f},
        {"0", nullptr, 0x15, 1, 0.5f},
        {"17", nullptr, 0x15, 1, 0.5f},
        {"many", nullptr, 0x15, 1, 0.5f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "PS3_ANISO=" << (c.aniso ? c.aniso : "unset"));
        if (c.aniso) setenv("PS3_ANISO", c.aniso, 1); else unsetenv("PS3_ANISO");
        if (c.bias) setenv("PS3_LOD_BIAS", c.bias, 1); else unsetenv("PS3_LOD_BIAS");
        replay_reset_switches_for_tests();
        GfxSamplerDesc t[16];
        replay_sampler_table(r, t);
        EXPECT_EQ(t[0].filter, c.filter0);
        EXPECT_EQ(t[0].max_anisotropy, c.max_aniso0);
        EXPECT_FLOAT_EQ(t[0].mip_lod_bias, c.bias0);
        EXPECT_EQ(t[0].address_u, GFX_ADDRESS_WRAP);
        EXPECT_EQ(t[0].address_v, GFX_ADDRESS_MIRROR);
        EXPECT_EQ(t[0].address_w, GFX_ADDRESS_BORDER);
        EXPECT_FLOAT_EQ(t[0].min_lod, 1.0f);
        EXPECT_FLOAT_EQ(t[0].max_lod, 3.0f);
        EXPECT_FLOAT_EQ(t[0].border_color[0], 1.0f);
        EXPECT_FLOAT_EQ(t[0].border_color[1], 64 / 255.0f);
        EXPECT_FLOAT_EQ(t[0].border_color[2], 32 / 255.0f);
        EXPECT_FLOAT_EQ(t[0].border_color[3], 128 / 255.0f);
        EXPECT_EQ(t[1].filter, GFX_FILTER_MIN_MAG_MIP_POINT);
        EXPECT_FLOAT_EQ(t[1].max_lod, 1.0f) << "without mip filtering MaxLOD is MinLOD";
        EXPECT_EQ(t[2].filter, 0x15u) << "cube";
        EXPECT_EQ(t[3].filter, GFX_FILTER_MIN_MAG_MIP_POINT) << "unsampled unit";
        EXPECT_EQ(t[3].address_u, GFX_ADDRESS_CLAMP);
    }
    // A unit that reads a depth surface as packed colour samples points, without bias.
    setenv("PS3_LOD_BIAS", "0.25", 1);
    replay_reset_switches_for_tests();
    r.packed_depth_mask = 1;
    GfxSamplerDesc t[16];
    replay_sampler_table(r, t);
    EXPECT_EQ(t[0].filter, GFX_FILTER_MIN_MAG_MIP_POINT);
    EXPECT_FLOAT_EQ(t[0].mip_lod_bias, 0.0f);
    EXPECT_FLOAT_EQ(t[3].mip_lod_bias, 0.25f) << "the setting reaches every other unit";
    unsetenv("PS3_LOD_BIAS");
    unsetenv("PS3_ANISO");
}

}  // namespace

namespace {

// Texture dumps: textures bound through the cache inside a folder of the test's own (dump paths are
// relative to the working folder), their PNGs decoded back and compared texel by texel.
class TextureDumps : public ReplayFrame {
protected:
    std::string previous;
    GfxCommandAllocator *alloc = nullptr;
    GfxCommandList *list = nullptr;

    void SetUp() override {
        ReplayFrame::SetUp();
        std::vector<uint8_t> unused = frame();
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        previous = here;
        fs::create_directories(fs::path(cache) / "run");
        ASSERT_EQ(chdir((fs::path(cache) / "run").c_str()), 0);
        setenv("QUORLIN_DUMP_TEX", "1", 1);
        texture_cache_reset_switches_for_tests();
        ASSERT_EQ(gfx_create_command_allocator(g_renderer.device, &alloc), GFX_OK);
        ASSERT_EQ(gfx_create_command_list(g_renderer.device, &list), GFX_OK);
        ASSERT_EQ(gfx_cmd_reset(list, alloc), GFX_OK);
        texture_cache_set_list(list);
    }
    void TearDown() override {
        texture_cache_set_list(nullptr);
        if (list != nullptr) {
            EXPECT_EQ(gfx_cmd_close(list), GFX_OK);
            EXPECT_EQ(gfx_queue_execute(g_renderer.queue, 1, &list), GFX_OK);
            gfx_queue_wait_idle(g_renderer.queue);
            gfx_command_list_release(list);
        }
        if (alloc != nullptr) gfx_command_allocator_release(alloc);
        unsetenv("QUORLIN_DUMP_TEX");
        unsetenv("QUORLIN_DUMP_UI_TEX");
        hd_dump_reset_for_tests();
        EXPECT_EQ(chdir(previous.c_str()), 0);
        ReplayFrame::TearDown();
    }
    // Runs the uploads recorded so far and starts the list again.
    void flush() {
        ASSERT_EQ(gfx_cmd_close(list), GFX_OK);
        ASSERT_EQ(gfx_queue_execute(g_renderer.queue, 1, &list), GFX_OK);
        gfx_queue_wait_idle(g_renderer.queue);
        ASSERT_EQ(gfx_cmd_reset(list, alloc), GFX_OK);
    }
    static uint64_t hash_of(uint32_t address, uint32_t width, uint32_t height, uint32_t format, uint32_t pitch) {
        RsxMipLevel mips[RSX_TEX_MAX_LEVELS];
        EXPECT_GT(rsx_tex_mip_layout(format, width, height, 1, pitch, mips), 0u);
        return hd_texture_hash(address, width, height, mips[0].layout);
    }
    static std::string png_name(const char *folder, uint64_t hash, uint32_t width, uint32_t height, uint32_t fmt) {
        char name[128];
        std::snprintf(name, sizeof name, "%s/%016llx_%ux%u_fmt%02X.png", folder,
                      static_cast<unsigned long long>(hash), width, height, fmt);
        return name;
    }
    static std::vector<uint8_t> read_png(const std::string &path, int *w, int *h) {
        int n = 0;
        unsigned char *p = stbi_load(path.c_str(), w, h, &n, 4);
        if (p == nullptr) return {};
        std::vector<uint8_t> out(p, p + static_cast<size_t>(*w) * *h * 4);
        stbi_image_free(p);
        return out;
    }
    static std::string read_text(const std::string &path) {
        std::vector<unsigned char> bytes;
        if (!platform_file_read_all(path, &bytes)) return {};
        return std::string(bytes.begin(), bytes.end());
    }
    static size_t files_in(const char *folder) {
        size_t n = 0;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(folder, ec)) n += e.is_regular_file() ? 1 : 0;
        return n;
    }
};

std::vector<uint8_t> dxt_rows() {
    std::vector<uint8_t> out;
    for (int row = 0; row < 4; ++row)
        for (uint8_t v : {255, 0, 170, 85}) out.insert(out.end(), {v, v, v, 255});
    return out;
}

// Fixture textures of each decodable kind, bound twice: one PNG each holding the guest's texels, one
// manifest line each whose binds count both binds, the address mode and colour kind as bound.
TEST_F(TextureDumps, EachTextureIsDumpedOnceAndItsBindsCounted) {
    struct Case {
        uint32_t format, width, height, pitch, address_word;
        std::vector<uint8_t> guest;
        std::vector<uint8_t> rgba;  // the expected PNG texels
        const char *address;
        uint32_t srgb;
    };
    const Case cases[] = {
        // A8R8G8B8, linear: bytes A R G B become R G B A; wrap on the first axis.
        {0xA5, 2, 1, 8, 0x0301, {0x80, 0x10, 0x20, 0x30, 0xFF, 0xA0, 0xB0, 0xC0},
         {0x10, 0x20, 0x30, 0x80, 0xA0, 0xB0, 0xC0, 0xFF}, "repeat", 1},
        // B8: grey, opaque; wrap on the second axis.
        {0xA1, 2, 1, 2, 0x0103, {0x12, 0xEF}, {0x12, 0x12, 0x12, 255, 0xEF, 0xEF, 0xEF, 255}, "repeat", 0},
        // G8B8 (two bytes): first byte red, second green.
        {0xAB, 1, 1, 2, 0x0303, {0x11, 0x22}, {0x11, 0x22, 0, 255}, "clamp", 0},
        // DXT1, one 4x4 block: colour 0 white over colour 1 black (four-colour mode), indices 0,1,2,3
        // along each row: white, black, 2/3 and 1/3 grey.
        {0xA6, 4, 4, 8, 0x0303, {0xFF, 0xFF, 0x00, 0x00, 0xE4, 0xE4, 0xE4, 0xE4}, dxt_rows(), "clamp", 1},
    };
    // Block formats are dumped straight (the cache's BC uploads are not part of this test); the
    // others through the cache's bind, which dumps at the upload and counts every later bind.
    auto bind = [&](const Case &c, uint32_t address) {
        if ((c.format & 0x9F) != 0x86) {
            ASSERT_GE(texture_cache_bind(address, c.width, c.height, c.format, 0, 1, c.pitch, -1, c.address_word), 0);
            flush();
            return;
        }
        RsxMipLevel mips[RSX_TEX_MAX_LEVELS];
        ASSERT_GT(rsx_tex_mip_layout(c.format, c.width, c.height, 1, c.pitch, mips), 0u);
        uint64_t hash = hd_texture_hash(address, c.width, c.height, mips[0].layout);
        hd_dump_texture(hash, address, c.width, c.height, c.format, 1, c.pitch, mips[0].layout, c.address_word);
        hd_dump_count_bind(hash);
    };
    uint32_t at = TEX;
    std::vector<uint64_t> hashes;
    ::testing::internal::CaptureStderr();
    for (const Case &c : cases) {
        guest_store(LOCAL + at, c.guest.data(), static_cast<uint32_t>(c.guest.size()));
        hashes.push_back(hash_of(LOCAL + at, c.width, c.height, c.format, c.pitch));
        ASSERT_NE(hashes.back(), 0u);
        bind(c, LOCAL + at);
        at += 0x1000;
    }
    texture_cache_frame_start();
    at = TEX;
    for (const Case &c : cases) {
        bind(c, LOCAL + at);
        at += 0x1000;
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(hd_dump_entry_count(), 4u) << err;
    EXPECT_EQ(files_in("diagnostics/hd_dump"), 4u) << "no manifest before the first write, no temporaries";
    std::string expected = "hash\tw\th\tfmt\tmips\tpitch\tbinds\taddress\tsrgb\tpng\n";
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(::testing::Message() << "format 0x" << std::hex << c.format);
        std::string path = png_name("diagnostics/hd_dump", hashes[i], c.width, c.height, c.format);
        EXPECT_NE(err.find("[hd_dump] " + path + " ("), std::string::npos) << err;
        int w = 0, h = 0;
        EXPECT_EQ(read_png(path, &w, &h), c.rgba);
        EXPECT_EQ(w, static_cast<int>(c.width));
        EXPECT_EQ(h, static_cast<int>(c.height));
        char line[256];
        std::snprintf(line, sizeof line, "%016llx\t%u\t%u\t0x%02X\t1\t%u\t2\t%s\t%u\t%s\n",
                      static_cast<unsigned long long>(hashes[i]), c.width, c.height, c.format, c.pitch, c.address,
                      c.srgb, path.c_str());
        expected += line;
    }
    EXPECT_EQ(hd_dump_manifest_text(), expected);

    // The manifest is replaced whole, never truncated in place: a link to the first write keeps it.
    hd_dump_write_manifest();
    std::string manifest = hd_dump_manifest_path();
    ASSERT_EQ(manifest.rfind("diagnostics/hd_dump/manifest-", 0), 0u) << manifest;
    EXPECT_EQ(read_text(manifest), expected);
    fs::create_hard_link(manifest, "first.tsv");
    texture_cache_frame_start();
    ASSERT_GE(texture_cache_bind(LOCAL + TEX, 2, 1, 0xA5, 0, 1, 8, -1, 0x0301), 0);
    hd_dump_write_manifest();
    EXPECT_EQ(read_text("first.tsv"), expected);
    std::string third = read_text(manifest);
    EXPECT_NE(third.find("\t3\trepeat\t1\t"), std::string::npos) << third;
    EXPECT_EQ(files_in("diagnostics/hd_dump"), 5u) << "four PNGs and the manifest, no temporaries";

    // Shut-down writes the last manifest under the same name and clears the table.
    texture_cache_frame_start();
    ASSERT_GE(texture_cache_bind(LOCAL + TEX, 2, 1, 0xA5, 0, 1, 8, -1, 0x0301), 0);
    hd_dump_shutdown();
    EXPECT_NE(read_text(manifest).find("\t4\trepeat\t1\t"), std::string::npos);
    EXPECT_EQ(hd_dump_entry_count(), 0u);
}

// Writes that fail record nothing and say so once; the texture is dumped once writing works again.
// A failed manifest write keeps the previous manifest.
TEST_F(TextureDumps, AFailedWriteLosesNothingAndLogsOneLine) {
    std::vector<uint8_t> texels = solid_texels(4, 255, 1, 2, 3);
    guest_store(LOCAL + TEX, texels.data(), 16);
    RsxMipLevel mips[RSX_TEX_MAX_LEVELS];
    ASSERT_GT(rsx_tex_mip_layout(0xA5, 2, 2, 1, 8, mips), 0u);
    {  // "diagnostics" is a file: no folder, no PNG.
        FILE *f = std::fopen("diagnostics", "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    ::testing::internal::CaptureStderr();
    hd_dump_texture(0x1234, LOCAL + TEX, 2, 2, 0xA5, 1, 8, mips[0].layout, 0);
    hd_dump_texture(0x1234, LOCAL + TEX, 2, 2, 0xA5, 1, 8, mips[0].layout, 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(hd_dump_entry_count(), 0u);
    size_t first = err.find("[hd_dump] could not write diagnostics/hd_dump/0000000000001234_2x2_fmtA5.png");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("could not write", first + 20), std::string::npos) << "one line: " << err;
    fs::remove("diagnostics");
    hd_dump_texture(0x1234, LOCAL + TEX, 2, 2, 0xA5, 1, 8, mips[0].layout, 0);
    ASSERT_EQ(hd_dump_entry_count(), 1u);
    int w = 0, h = 0;
    EXPECT_EQ(read_png("diagnostics/hd_dump/0000000000001234_2x2_fmtA5.png", &w, &h).size(), 16u);

    hd_dump_write_manifest();
    std::string manifest = hd_dump_manifest_path();
    std::string before = read_text(manifest);
    ASSERT_FALSE(before.empty());
    hd_dump_count_bind(0x1234);
    // The folder cannot take new files: the rename never happens.
    fs::rename("diagnostics/hd_dump", "kept");
    {
        FILE *f = std::fopen("diagnostics/hd_dump", "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    ::testing::internal::CaptureStderr();
    hd_dump_write_manifest();
    hd_dump_write_manifest();
    err = ::testing::internal::GetCapturedStderr();
    first = err.find("[hd_dump] could not write " + manifest + "; the previous manifest is kept");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("could not write", first + 20), std::string::npos) << err;
    EXPECT_EQ(read_text("kept/" + fs::path(manifest).filename().string()), before);
}

// Caps and refusals: 33 contents of one shape give 32 PNGs, the 33rd is counted for the shut-down
// line; formats the decoder does not handle say so at every upload; textures leaving guest memory
// (an offset near 2^32, a huge pitch) dump nothing and touch no host memory outside it.
TEST_F(TextureDumps, CapsAndHostileTexturesDumpNothingExtra) {
    std::vector<uint8_t> texels = solid_texels(1, 255, 9, 9, 9);
    guest_store(LOCAL + TEX, texels.data(), 4);
    RsxMipLevel mips[RSX_TEX_MAX_LEVELS];
    ASSERT_GT(rsx_tex_mip_layout(0xA5, 1, 1, 1, 4, mips), 0u);
    ::testing::internal::CaptureStderr();
    for (uint64_t h = 1; h <= 33; ++h) hd_dump_texture(h, LOCAL + TEX, 1, 1, 0xA5, 1, 4, mips[0].layout, 0);
    RsxTexelLayout wide = mips[0].layout;
    wide.kind = 6;
    hd_dump_texture(100, LOCAL + TEX, 1, 1, 0x9A, 1, 8, wide, 0);
    hd_dump_texture(100, LOCAL + TEX, 1, 1, 0x9A, 1, 8, wide, 0);
    // Hostile: level 0 runs past the top of guest memory.
    RsxMipLevel far[RSX_TEX_MAX_LEVELS];
    ASSERT_GT(rsx_tex_mip_layout(0xA5, 256, 256, 1, 0xFFFF, far), 0u);
    hd_dump_texture(200, 0xFFFF0000u, 256, 256, 0xA5, 1, 0xFFFF, far[0].layout, 0);
    EXPECT_EQ(hd_texture_hash(0xFFFF0000u, 256, 256, far[0].layout), 0u);
    EXPECT_EQ(texture_cache_bind(0xFFFFF000u, 256, 256, 0xA5, 0, 1, 1024, -1, 0), -1);
    EXPECT_EQ(texture_cache_bind(0xFFFF0000u, 256, 256, 0xA5, 0, 1, 0xFFFF, -1, 0), -1);
    hd_dump_shutdown();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(files_in("diagnostics/hd_dump"), 33u) << "32 PNGs and the manifest";
    size_t at = err.find("[hd_dump] too many distinct 1x1 fmt=0xA5 images (animated?); further variants are not dumped");
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find("too many distinct", at + 30), std::string::npos);
    at = err.find("[hd_dump] skipped fmt=0x9A 1x1 (not decoded)");
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_NE(err.find("(not decoded)", at + 1), std::string::npos) << "printed at each upload";
    EXPECT_NE(err.find("[hd_dump] 1 variant(s) dropped by the 32-per-shape cap"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(png_name("diagnostics/hd_dump", 200, 256, 256, 0xA5)));
}

// UI candidates go to their own folder with an appended manifest, within the level's size limit.
TEST_F(TextureDumps, UiCandidatesAreDumpedWithinTheLevelsLimit) {
    unsetenv("QUORLIN_DUMP_TEX");
    setenv("QUORLIN_DUMP_UI_TEX", "yes", 1);  // text reads as level 1: sides up to 512
    texture_cache_reset_switches_for_tests();
    EXPECT_EQ(dump_ui_tex_level(), 1);
    std::vector<uint8_t> texels = solid_texels(16 * 16, 255, 40, 50, 60);
    guest_store(LOCAL + TEX, texels.data(), static_cast<uint32_t>(texels.size()));
    uint64_t hash = hash_of(LOCAL + TEX, 16, 16, 0xA5, 64);
    ::testing::internal::CaptureStderr();
    ASSERT_GE(texture_cache_bind(LOCAL + TEX, 16, 16, 0xA5, 0, 1, 64, -1, 0), 0);
    ASSERT_GE(texture_cache_bind(LOCAL + TEX + 0x10000, 1024, 16, 0xA5, 0, 1, 4096, -1, 0), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string path = png_name("diagnostics/ui_tex_dump", hash, 16, 16, 0xA5);
    EXPECT_NE(err.find("[UI_DUMP] " + path + " (16x16 fmt=0xA5 mips=1)"), std::string::npos) << err;
    int w = 0, h = 0;
    std::vector<uint8_t> px = read_png(path, &w, &h);
    ASSERT_EQ(px.size(), 16u * 16 * 4);
    EXPECT_EQ(px[0], 40);
    EXPECT_EQ(px[3], 255);
    char line[160];
    std::snprintf(line, sizeof line, "%016llx\t16\t16\t0xA5\t1\t64\t%s\n", static_cast<unsigned long long>(hash),
                  path.c_str());
    EXPECT_EQ(read_text("diagnostics/ui_tex_dump/manifest.tsv"), line);
    EXPECT_EQ(files_in("diagnostics/ui_tex_dump"), 2u) << "the 1024-wide texture is past level 1's limit";
    EXPECT_EQ(hd_dump_entry_count(), 0u);
}

}  // namespace

// ---- Button-prompt atlases ------------------------------------------------------------------------

namespace {

// A Python script of the tests run to its end: true when it exits 0.
bool run_python(std::string script, std::vector<std::string> args) {
    std::string py = HD_PYTHON;
    std::vector<char *> argv = {py.data(), script.data()};
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, py.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool run_fixture(std::vector<std::string> args) {
    return run_python(HD_FIXTURES_PY, std::move(args));
}

// A red 16 x 16 A8R8G8B8 texture (a UI candidate) drawn over the whole screen; atlases of it in
// the family folders of a prompts root.
class ReplayPrompts : public ReplayFrame {
protected:
    fs::path prompts;
    std::string hex;
    uint64_t hash = 0;
    void SetUp() override {
        ReplayFrame::SetUp();
        std::vector<uint8_t> texels = solid_texels(16 * 16, 255, 255, 0, 0);
        guest_store(LOCAL + TEX, texels.data(), static_cast<uint32_t>(texels.size()));
        RsxMipLevel mips[RSX_TEX_MAX_LEVELS];
        ASSERT_GT(rsx_tex_mip_layout(0xA5, 16, 16, 1, 64, mips), 0u);
        hash = hd_texture_hash(LOCAL + TEX, 16, 16, mips[0].layout);
        char name[17];
        std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
        hex = name;
        prompts = fs::path(cache) / "prompts";
        setenv("QUORLIN_BUTTON_PROMPTS_DIR", prompts.c_str(), 1);
        prompt_atlas_shutdown();
    }
    void TearDown() override {
        set_prompt_family(0);
        unsetenv("QUORLIN_BUTTON_PROMPTS_DIR");
        unsetenv("QUORLIN_HD_TEXTURES_DIR");
        hd_reset_for_tests();
        ReplayFrame::TearDown();
    }
    std::vector<uint8_t> draw() {
        common_state();
        texture_program();
        texture_unit0(TEX, 16, 16);
        arrays(5, rect(0, 0, W, H, GREEN), 6);
        run();
        return frame();
    }
    const TextureSlot *slot_of_hash() {
        for (const TextureSlot &s : g_textures.slots)
            if (s.resource != nullptr && s.hd_hash == hash) return &s;
        return nullptr;
    }
};

TEST_F(ReplayPrompts, TheFramesPromptFamilyPicksItsAtlas) {
    ASSERT_TRUE(run_fixture({"atlas", (prompts / "xbox").string(), hex + ".png", "16", "16", "0,0,255,255"}));
    ASSERT_TRUE(run_fixture({"atlas", (prompts / "nintendo").string(), hex + ".PNG", "16", "16", "0,255,0,255"}));
    set_prompt_family(1);
    ::testing::internal::CaptureStderr();
    std::vector<uint8_t> px = draw();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(gfx_test_pixel(px, W, 96, 64), rgba(0, 0, 255)) << "the Xbox atlas";
    EXPECT_NE(err.find("[UI_PROMPTS] loaded 1 whitelisted atlas(es) from " + (prompts / "xbox").string()),
              std::string::npos)
        << err;
    const TextureSlot *s = slot_of_hash();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->prompt_replaced, 1);
    EXPECT_EQ(s->prompt_family, 1u);
    EXPECT_EQ(s->variant, 0u);
    EXPECT_EQ(s->dxgi_format, static_cast<uint32_t>(GFX_FORMAT_R8G8B8A8_UNORM));

    // The family changes: the texture is made again for it, the game's own for PlayStation.
    uint64_t uploads = g_textures.uploads;
    set_prompt_family(2);
    px = draw();
    EXPECT_EQ(gfx_test_pixel(px, W, 96, 64), rgba(0, 255, 0)) << "the Nintendo atlas";
    EXPECT_EQ(g_textures.uploads, uploads + 1);
    set_prompt_family(0);
    px = draw();
    EXPECT_EQ(gfx_test_pixel(px, W, 96, 64), rgba(255, 0, 0)) << "the guest's texels";
    EXPECT_EQ(g_textures.uploads, uploads + 2);
    px = draw();
    EXPECT_EQ(g_textures.uploads, uploads + 2) << "an unchanged family keeps the slot";
}

TEST_F(ReplayPrompts, AnAtlasPatchGoesIntoTheBc7HdAsset) {
    fs::path pack = fs::path(cache) / "hd";
    ASSERT_TRUE(run_fixture({"bc7", pack.string(), hex + ".dds", "32", "32", "6", "1,33,65,255"}));
    ASSERT_TRUE(run_fixture({"atlas", (prompts / "xbox").string(), hex + ".png", "16", "16", "0,0,255,255"}));
    // Level 0 block 0 (texels 0..3 of the 32 x 32 asset) becomes white.
    ASSERT_TRUE(run_fixture({"patch", (prompts / "xbox").string(), hex + ".hdp", "32", "32", "6", "0", "255,255,255,255"}));
    setenv("QUORLIN_HD_TEXTURES_DIR", pack.c_str(), 1);
    setenv("HDAPPLY_DBG", "1", 1);
    hd_reset_for_tests();
    texture_cache_reset_switches_for_tests();
    set_prompt_family(1);
    ::testing::internal::CaptureStderr();
    std::vector<uint8_t> px = draw();
    std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("HDAPPLY_DBG");
    EXPECT_NE(err.find("[hd_tex] apply " + hex + " off=0x" ), std::string::npos) << err;
    EXPECT_NE(err.find(" 16x16 fmt=0xA5 -> 32x32 (+prompt)\n"), std::string::npos) << err;
    // The asset's texels 0..3 cover the screen's first 192 / 8 columns and 128 / 8 rows.
    EXPECT_EQ(gfx_test_pixel(px, W, 5, 5), rgba(255, 255, 255)) << err;
    EXPECT_EQ(gfx_test_pixel(px, W, 150, 100), rgba(1, 33, 65)) << "the HD asset, not the atlas image";
    const TextureSlot *s = slot_of_hash();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->prompt_replaced, 1);
    EXPECT_EQ(s->upload_width, 32u);
    EXPECT_EQ(s->dxgi_format, static_cast<uint32_t>(GFX_FORMAT_BC7_UNORM));
    EXPECT_EQ(s->hd_bytes, hd_bc7_chain_bytes(32, 32, 6));

    // PlayStation prompts: the plain HD asset, not marked as prompts.
    set_prompt_family(0);
    px = draw();
    EXPECT_EQ(gfx_test_pixel(px, W, 5, 5), rgba(1, 33, 65));
    s = slot_of_hash();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->prompt_replaced, 0);
}

// The draws of a two-player screen: each player's half, and the band both share.
TEST_F(ReplayFrame, TwoPlayerPromptsFollowTheHalfOrTheSharedBand) {
    RendererParity &p = g_renderer.parity[0];
    ASSERT_NE(p.vs_constants_mapped, nullptr);
    ASSERT_NE(p.vertex_stream.mapped, nullptr);
    const float screen[16] = {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, W / 2.0f, -(H / 2.0f), 0, 1};
    std::memcpy(p.vs_constants_mapped, screen, sizeof screen);
    DrawRecord base{};
    base.compact_format = 1;
    base.blend_enable = 1;
    base.viewport_width = W;
    base.viewport_height = H;
    base.input_mask = 1;
    base.vb_stride = 16;
    base.vertex_count = 4;
    base.vs_const_bytes = 64;
    auto quad = [&](float x0, float y0, float x1, float y1) {
        const float v[16] = {x0, y0, 0, 1, x1, y0, 0, 1, x0, y1, 0, 1, x1, y1, 0, 1};
        std::memcpy(p.vertex_stream.mapped, v, sizeof v);
    };
    const uint32_t pair_1_2 = 1 * 4 + 2 + 1, pair_2_2 = 2 * 4 + 2 + 1;
    const float band0 = 0.85f * H, band1 = 0.94f * H;
    struct Case {
        const char *what;
        float x0, y0, x1, y1;
        uint32_t pair;
        int32_t want;
    } cases[] = {
        {"left half", 10, 10, 90, 50, pair_1_2, 1},
        {"right half", 96, 10, 180, 50, pair_1_2, 2},
        {"straddles the centre", 90, 10, 100, 50, pair_1_2, -1},
        {"the shared band", 10, band0, 180, band1, pair_1_2, 4 + 4 * 1 + 2},
        {"the band of one family", 10, band0, 180, band1, pair_2_2, 2},
        {"no pair set", 10, 10, 90, 50, 0, -1},
        {"not finite", 10, 10, NAN, 50, pair_1_2, -1},
    };
    for (const Case &c : cases) {
        quad(c.x0, c.y0, c.x1, c.y1);
        EXPECT_EQ(replay_prompt_selector(base, 0, c.pair), c.want) << c.what;
    }
    quad(10, 10, 90, 50);
    DrawRecord r = base;
    r.depth = 1;
    EXPECT_EQ(replay_prompt_selector(r, 0, pair_1_2), -1) << "depth test on";
    r = base;
    r.vertex_count = 129;
    EXPECT_EQ(replay_prompt_selector(r, 0, pair_1_2), -1) << "129 vertices";
    r = base;
    r.rt_offset = RT;
    EXPECT_EQ(replay_prompt_selector(r, 0, pair_1_2), -1) << "off screen";
    r = base;
    r.viewport_width = W - 1;
    EXPECT_EQ(replay_prompt_selector(r, 0, pair_1_2), -1) << "not the whole display";
    const float other[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, W / 2.0f, -(H / 2.0f), 0, 1};
    std::memcpy(p.vs_constants_mapped, other, sizeof other);
    EXPECT_EQ(replay_prompt_selector(base, 0, pair_1_2), -1) << "another transform";
}

}  // namespace
namespace {

// Records commands on a list of their own, runs it on the renderer's queue and waits.
void run_own_list(const std::function<void(GfxCommandList *)> &record) {
    GfxDevice *d = g_renderer.device;
    GfxCommandAllocator *alloc = nullptr;
    GfxCommandList *list = nullptr;
    ASSERT_EQ(gfx_create_command_allocator(d, &alloc), GFX_OK);
    ASSERT_EQ(gfx_create_command_list(d, &list), GFX_OK);
    ASSERT_EQ(gfx_cmd_reset(list, alloc), GFX_OK);
    record(list);
    EXPECT_EQ(gfx_cmd_close(list), GFX_OK);
    EXPECT_EQ(gfx_queue_execute(g_renderer.queue, 1, &list), GFX_OK);
    gfx_queue_wait_idle(g_renderer.queue);
    gfx_command_list_release(list);
    gfx_command_allocator_release(alloc);
}

// One texture-cache bind outside a frame; its slot.
int32_t bind_own_list(uint32_t offset, uint32_t width, uint32_t height, uint32_t format, uint32_t mips, uint32_t pitch,
                      int32_t selector) {
    int32_t slot = -1;
    run_own_list([&](GfxCommandList *list) {
        texture_cache_set_list(list);
        slot = texture_cache_bind(offset, width, height, format, 0, mips, pitch, selector, 0);
        texture_cache_set_list(nullptr);
    });
    return slot;
}

// DXT textures: a new block-compressed texture is not cleared before its first copy (the device
// cannot clear one; lavapipe's queue thread died on it), and its levels arrive.
TEST_F(ReplayFrame, BlockCompressedTexturesAreUploaded) {
    std::vector<uint8_t> unused = frame();
    std::vector<uint8_t> g(16 * 16, 0x55);
    guest_store(LOCAL + TEX, g.data(), static_cast<uint32_t>(g.size()));
    for (uint32_t format : {0x86u, 0x87u, 0x88u}) {
        SCOPED_TRACE(::testing::Message() << "format 0x" << std::hex << format);
        int32_t slot = bind_own_list(LOCAL + TEX, 16, 16, format | 0x20, 3, format == 0x86 ? 32 : 64, -1);
        EXPECT_GE(slot, 0);
        if (slot >= 0) {
            EXPECT_EQ(g_textures.slots[slot].levels, 3u);
        }
    }
}

}  // namespace

// ---- Frame captures -------------------------------------------------------------------------------

namespace {

uint32_t le32_at(const std::vector<uint8_t> &b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

std::vector<uint8_t> file_bytes(const fs::path &path) {
    std::vector<unsigned char> bytes;
    if (!platform_file_read_all(path.string(), &bytes)) return {};
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A BMP's header fields (width, height, row size) checked against the file's size; the pixel
// (blue, green, red) of a picture row counted from the top.
struct Bmp {
    uint32_t width = 0, height = 0, row = 0;
    std::vector<uint8_t> bytes;
    bool load(const fs::path &path) {
        bytes = file_bytes(path);
        if (bytes.size() < 54 || bytes[0] != 'B' || bytes[1] != 'M') return false;
        width = le32_at(bytes, 18);
        height = le32_at(bytes, 22);
        row = (3 * width + 3) & ~3u;
        return le32_at(bytes, 2) == bytes.size() && le32_at(bytes, 10) == 54 && le32_at(bytes, 34) == row * height &&
               bytes.size() == 54 + static_cast<size_t>(row) * height && bytes[28] == 24;
    }
    const uint8_t *pixel(uint32_t x, uint32_t y) const { return &bytes[54 + static_cast<size_t>(height - 1 - y) * row + 3 * x]; }
};

// Fills a new texture of the renderer's device from rows of texel bytes; it ends in the common state.
GfxResource *filled_texture(uint32_t w, uint32_t h, GfxFormat format, uint32_t texel, const std::vector<uint8_t> &texels) {
    GfxDevice *d = g_renderer.device;
    GfxResource *tex = gfx_test_texture(d, w, h, format, 0, GFX_STATE_COPY_DEST);
    uint32_t pitch = (w * texel + 255) / 256 * 256;
    GfxResource *up = gfx_test_buffer(d, GFX_HEAP_UPLOAD, static_cast<uint64_t>(pitch) * h);
    void *mapped = nullptr;
    EXPECT_EQ(gfx_resource_map(up, &mapped), GFX_OK);
    for (uint32_t y = 0; y < h; ++y)
        std::memcpy(static_cast<uint8_t *>(mapped) + static_cast<size_t>(y) * pitch, texels.data() + static_cast<size_t>(y) * w * texel,
                    static_cast<size_t>(w) * texel);
    gfx_resource_unmap(up);
    run_own_list([&](GfxCommandList *list) {
        GfxCopyLocation dst{tex, GFX_COPY_SUBRESOURCE, 0, GfxFootprint{}};
        GfxCopyLocation src{up, GFX_COPY_FOOTPRINT, 0, GfxFootprint{0, format, w, h, 1, pitch}};
        gfx_cmd_copy_texture_region(list, &dst, 0, 0, 0, &src, nullptr);
        gfx_test_transition(list, tex, GFX_STATE_COPY_DEST, GFX_STATE_COMMON);
    });
    gfx_resource_release(up);
    return tex;
}

// Float pictures keep |v| up to 1 (infinities full, NaN 0); rows are padded to 4 bytes with zeros.
TEST_F(ReplayFrame, SavedPicturesTurnFloatsAndDepthIntoBytes) {
    std::vector<uint8_t> unused = frame();
    fs::path dir = fs::path(cache) / "saved";
    fs::create_directories(dir);
    const float inf = INFINITY, nan = NAN;
    // 101 x 1: texel 0 (0.5, -0.25, inf), texel 1 (nan, 2, -inf), the rest 0.
    std::vector<float> f32(101 * 4, 0.0f);
    const float first[8] = {0.5f, -0.25f, inf, 1, nan, 2.0f, -inf, 1};
    std::memcpy(f32.data(), first, sizeof first);
    std::vector<uint8_t> bytes(f32.size() * 4);
    std::memcpy(bytes.data(), f32.data(), bytes.size());
    GfxResource *t32 = filled_texture(101, 1, 2, 16, bytes);
    resource_save_bmp(t32, 101, 1, 2, GFX_STATE_COMMON, (dir / "f32.bmp").c_str());
    Bmp b;
    ASSERT_TRUE(b.load(dir / "f32.bmp"));
    EXPECT_EQ(b.row, 304u);
    EXPECT_EQ(b.bytes[54 + 303], 0) << "padding";
    EXPECT_EQ(b.pixel(0, 0)[2], 127);  // red 0.5
    EXPECT_EQ(b.pixel(0, 0)[1], 63);   // green |-0.25|
    EXPECT_EQ(b.pixel(0, 0)[0], 255);  // blue inf
    EXPECT_EQ(b.pixel(1, 0)[2], 0) << "NaN";
    EXPECT_EQ(b.pixel(1, 0)[1], 255);
    EXPECT_EQ(b.pixel(1, 0)[0], 255);
    gfx_resource_release(t32);

    // Halves: 0x3800 (0.5), 0x7C00 (inf) and 0x7E00 (NaN) widen to large finite values, 0x0001 to 2^-24.
    const uint16_t halves[8] = {0x3800, 0x7C00, 0x7E00, 0x3C00, 0x0001, 0xB800, 0x0000, 0x3C00};
    std::vector<uint8_t> h16(sizeof halves);
    std::memcpy(h16.data(), halves, sizeof halves);
    GfxResource *t16 = filled_texture(2, 1, 10, 8, h16);
    resource_save_bmp(t16, 2, 1, 10, GFX_STATE_COMMON, (dir / "f16.bmp").c_str());
    ASSERT_TRUE(b.load(dir / "f16.bmp"));
    EXPECT_EQ(b.pixel(0, 0)[2], 127);
    EXPECT_EQ(b.pixel(0, 0)[1], 255);
    EXPECT_EQ(b.pixel(0, 0)[0], 255);
    EXPECT_EQ(b.pixel(1, 0)[2], 0);
    EXPECT_EQ(b.pixel(1, 0)[1], 127);
    EXPECT_EQ(b.pixel(1, 0)[0], 0);
    gfx_resource_release(t16);

    // Nothing for an empty size or no resource.
    resource_save_bmp(nullptr, 4, 4, 28, GFX_STATE_COMMON, (dir / "none.bmp").c_str());
    EXPECT_FALSE(fs::exists(dir / "none.bmp"));
}

// A captured frame: the manifest, the scene picture, an off-screen target, the cleared depth
// surface of that target with its raw data, and the on-screen draws' inputs; no output pass and no
// HUD-less picture, so neither of their files.
TEST_F(ReplayFrame, ACaptureWritesTheFramesFolder) {
    fs::path root = fs::path(cache) / "cap";
    setenv("RSX_CAP_DIR", root.c_str(), 1);
    common_state();
    colour_program();
    surface(RT, 64, 32, ZETA);
    method(0xA74, 1);
    method(0xA70, 1);
    clear(0xFF0000FF, 0xF3);
    arrays(5, rect(0, 0, 64, 32, RED), 6);
    method(0xA74, 0);
    surface(0, W, H, 0);
    arrays(5, rect(0, 0, 96, 128, GREEN), 6);  // on screen, 6 vertices
    run();
    uint32_t records = g_renderer.draw_count;
    ASSERT_GE(records, 3u);
    std::vector<uint8_t> px = frame();
    uint32_t bb = renderer_back_buffer_index();
    uint32_t last_bb = (bb + g_renderer.parity_count - 1) % g_renderer.parity_count;
    ::testing::internal::CaptureStdout();
    rsxcap_capture_frame(last_bb, records, 100, nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();
    fs::path folder = root / "frame_100";
    EXPECT_NE(out.find("-> " + folder.string() + " (" + std::to_string(records) + " ops)"), std::string::npos) << out;
    std::vector<uint8_t> manifest = file_bytes(folder / "manifest.txt");
    std::string text(manifest.begin(), manifest.end());
    EXPECT_EQ(text.rfind("frame_count=", 0), 0u) << text;
    EXPECT_NE(text.find(" draws=" + std::to_string(records) + " backbuffer=192x128\n"), std::string::npos) << text;
    EXPECT_NE(text.find("offrt[0] off=0x00400000 64x32 dxgi=28\n"), std::string::npos) << text;
    EXPECT_NE(text.find("--- ops ---\nop000 CLEAR rt=0x00400000"), std::string::npos) << text;
    EXPECT_NE(text.find("op001 DRAW  rt=0x00400000"), std::string::npos) << text;
    Bmp b;
    ASSERT_TRUE(b.load(folder / "backbuffer.bmp"));
    EXPECT_EQ(b.width, W);
    EXPECT_EQ(b.height, H);
    EXPECT_EQ(b.pixel(10, 10)[1], 255) << "green on the left";
    ASSERT_TRUE(b.load(folder / "rt_00400000.bmp"));
    EXPECT_EQ(b.width, 64u);
    EXPECT_EQ(b.pixel(5, 5)[2], 255) << "red";
    ASSERT_TRUE(b.load(folder / "depth_00500000.bmp"));
    EXPECT_EQ(b.width, 64u);
    EXPECT_EQ(b.height, 32u);
    std::vector<uint8_t> raw = file_bytes(folder / "depth_00500000.bmp.bin");
    ASSERT_GE(raw.size(), 12u);
    EXPECT_EQ(le32_at(raw, 0), 64u);
    EXPECT_EQ(le32_at(raw, 4), 32u);
    EXPECT_EQ(raw.size(), 12u + le32_at(raw, 8) * 31u + 4u * 64u);
    EXPECT_FALSE(fs::exists(folder / "output.bmp"));
    EXPECT_FALSE(fs::exists(folder / "hudless.bmp"));
    // One on-screen entry of 6 vertices: 16 bytes of fields, 6 x 256, 8448 and 1280.
    std::vector<uint8_t> inputs = file_bytes(folder / "display_inputs.bin");
    ASSERT_EQ(inputs.size(), 16u + 6u * 256u + 8448u + 1280u);
    EXPECT_EQ(le32_at(inputs, 4), 6u);
    EXPECT_EQ(le32_at(inputs, 8), 8448u);
    EXPECT_EQ(le32_at(inputs, 12), 1280u);
    unsetenv("RSX_CAP_DIR");
}

// Entry counts are the vertices written: indices at or above the vertex count are skipped, so
// readers stepping by the count stay in step; strips' restart markers are such indices.
TEST_F(ReplayFrame, CaptureEntriesCountTheVerticesTheyHold) {
    RendererParity &p = g_renderer.parity[0];
    ASSERT_NE(p.index_stream.mapped, nullptr);
    DrawRecord r{};
    r.compact_format = 1;
    r.vb_stride = 16;
    r.input_mask = 1;
    struct Case {
        const char *what;
        uint32_t vertices, indices, topology, restart, out_of_range;
        uint32_t want;
    } cases[] = {
        {"129 vertices, not indexed", 129, 0, 4, 0, 0, 129},
        {"130 strip indices, 2 restart markers", 16, 130, 5, 1, 2, 128},
        {"a list with one index out of range", 16, 30, 4, 0, 1, 29},
    };
    for (const Case &c : cases) {
        r.vertex_count = c.vertices;
        r.index_count = c.indices;
        r.index_size = 2;
        r.topology = c.topology;
        r.index_restart = c.restart;
        std::vector<uint16_t> idx(c.indices);
        for (uint32_t i = 0; i < c.indices; ++i) idx[i] = static_cast<uint16_t>(i % c.vertices);
        for (uint32_t k = 0; k < c.out_of_range; ++k) idx[10 + 40 * k] = c.restart != 0 ? 0xFFFF : static_cast<uint16_t>(c.vertices);
        if (!idx.empty()) std::memcpy(p.index_stream.mapped, idx.data(), idx.size() * 2);
        EXPECT_EQ(rsxcap_entry_count(r, 0), c.want) << c.what;
    }
}

}  // namespace

namespace {

// A draw that asks for another family than the frame's gets its own cache entry when that family
// has an atlas of the texture's size; the game's own prompts (0) too while the frame shows others.
TEST_F(ReplayPrompts, ADrawsOwnFamilyGetsItsOwnEntry) {
    ASSERT_TRUE(run_fixture({"atlas", (prompts / "xbox").string(), hex + ".png", "16", "16", "0,0,255,255"}));
    std::vector<uint8_t> unused = frame();  // a frame start: the family (PlayStation) is taken
    auto bind = [&](int32_t selector) { return bind_own_list(LOCAL + TEX, 16, 16, 0xA5, 1, 64, selector); };
    ::testing::internal::CaptureStderr();
    int32_t native = bind(-1);
    int32_t xbox = bind(1);
    ::testing::internal::GetCapturedStderr();
    ASSERT_GE(native, 0);
    ASSERT_GE(xbox, 0);
    EXPECT_NE(native, xbox);
    EXPECT_EQ(g_textures.slots[native].prompt_replaced, 0);
    EXPECT_EQ(g_textures.slots[xbox].variant, 2u);
    EXPECT_EQ(g_textures.slots[xbox].prompt_family, 1u);
    EXPECT_EQ(g_textures.slots[xbox].prompt_replaced, 1);
    EXPECT_EQ(bind(1), xbox) << "found again in the frame";
    EXPECT_EQ(bind(2), native) << "no Nintendo atlas: the frame's entry";

    // The frame shows Xbox prompts: a draw asking for the game's own gets a separate entry.
    set_prompt_family(1);
    unused = frame();
    int32_t frame_xbox = bind(-1);
    int32_t own = bind(0);
    ASSERT_GE(own, 0);
    EXPECT_NE(own, frame_xbox);
    EXPECT_EQ(g_textures.slots[own].variant, 1u);
    EXPECT_EQ(g_textures.slots[own].prompt_family, 0u);
    EXPECT_EQ(g_textures.slots[own].prompt_replaced, 0);
    EXPECT_EQ(g_textures.slots[frame_xbox].prompt_replaced, 1);
}

}  // namespace

namespace {

// The dumps' CPU decoder against the device's own BC decoding: DXT1/3/5 blocks of mixed modes
// drawn texel for texel (nearest, 16 x 16 texels on 16 x 16 pixels) match the decoded image within
// 2/255 per colour channel.
TEST_F(ReplayFrame, DxtDecodingMatchesTheDevice) {
    for (uint32_t format : {0x86u, 0x87u, 0x88u}) {
        SCOPED_TRACE(::testing::Message() << "format 0x" << std::hex << format);
        const uint32_t block = format == 0x86 ? 8 : 16;
        std::vector<uint8_t> blocks(16 * block);
        uint32_t seed = 12345u + format;
        for (uint8_t &b : blocks) {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<uint8_t>(seed >> 16);
        }
        // Half of the DXT1 blocks in the three-colour mode (first colour not above the second).
        if (format == 0x86)
            for (uint32_t i = 0; i < 16; i += 2) std::swap(blocks[i * 8], blocks[i * 8 + 2]);
        const uint32_t offset = TEX + 0x10000 * (format - 0x85);
        guest_store(LOCAL + offset, blocks.data(), static_cast<uint32_t>(blocks.size()));
        RsxMipLevel mips[RSX_TEX_MAX_LEVELS];
        ASSERT_GT(rsx_tex_mip_layout(format | 0x20, 16, 16, 1, 4 * block, mips), 0u);
        std::vector<uint8_t> cpu;
        ASSERT_TRUE(texture_decode_rgba8(LOCAL + offset, 16, 16, mips[0].layout, &cpu));
        common_state();
        texture_program();
        texture_unit0(offset, 16, 16, format | 0x20, 4 * block);
        arrays(5, rect(0, 0, 16, 16, GREEN), 6);
        run();
        std::vector<uint8_t> px = frame();
        uint32_t worst = 0;
        for (uint32_t y = 0; y < 16; ++y) {
            for (uint32_t x = 0; x < 16; ++x) {
                uint32_t got = gfx_test_pixel(px, W, x, y);
                for (uint32_t c = 0; c < 3; ++c) {
                    int d = static_cast<int>((got >> (8 * c)) & 255) - cpu[(y * 16 + x) * 4 + c];
                    worst = std::max<uint32_t>(worst, static_cast<uint32_t>(d < 0 ? -d : d));
                }
            }
        }
        EXPECT_LE(worst, 2u);
    }
}

}  // namespace

// ---- Every recorded format against the Python reference ------------------------------------------

namespace {

// One format of texture_formats_reference.py's table: its texels laid out both ways and the colour
// each texel draws (r g b a, rows top to bottom).
struct FormatCase {
    uint32_t code = 0, width = 0, height = 0;
    bool display = true;
    double tolerance = 0;  // the largest difference allowed per channel
    std::vector<uint8_t> swizzled, linear;
    uint32_t pitch = 0;
    std::vector<double> colours;
};

std::vector<uint8_t> hex_bytes(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

bool read_format_table(const fs::path &path, std::vector<FormatCase> *out) {
    std::vector<unsigned char> bytes;
    if (!platform_file_read_all(path.string(), &bytes)) return false;
    std::istringstream lines(std::string(bytes.begin(), bytes.end()));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "format") {
            FormatCase c;
            std::string code, target, tolerance;
            in >> code >> c.width >> c.height >> target >> tolerance;
            c.code = static_cast<uint32_t>(std::stoul(code, nullptr, 16));
            c.display = target == "display";
            c.tolerance = std::strtod(tolerance.c_str(), nullptr);
            out->push_back(c);
        } else if (out->empty()) {
            return false;
        } else if (word == "swizzled") {
            in >> word;
            out->back().swizzled = hex_bytes(word);
        } else if (word == "linear") {
            in >> out->back().pitch >> word;
            out->back().linear = hex_bytes(word);
        } else if (word == "colours") {
            while (in >> word) out->back().colours.push_back(std::strtod(word.c_str(), nullptr));
        }
    }
    for (const FormatCase &c : *out)
        if (c.colours.size() != 4ull * c.width * c.height || c.swizzled.empty() || c.linear.empty()) return false;
    return !out->empty();
}

// Every format a texture unit records but 0x90 (sampled through depth surfaces only), drawn from
// guest texels by a quad over the whole surface with nearest filtering: each texel draws the colour
// texture_formats_reference.py works out from the same bytes by the format's rules, and a swizzled
// and a linear copy (at a padded pitch) draw the same picture. The 16-bit and float formats are
// drawn into a 32-bit float target (where floats must come out exact, signed zeros and infinities
// too), the others on the display.
TEST_F(ReplayFrame, EveryRecordedFormatDrawsTheColoursOfItsTexels) {
    fs::path table = fs::path(cache) / "texture_formats.txt";
    ASSERT_TRUE(run_python(TEXTURE_FORMATS_PY, {table.string()}));
    std::vector<FormatCase> cases;
    ASSERT_TRUE(read_format_table(table, &cases));

    std::set<uint32_t> recorded, tabled;
    for (uint32_t code = 0x80; code < 0xA0; ++code) {
        SlotTextureUnit t{0x3000, (code << 8) | 1, 0, 0, 0, 0, (8u << 16) | 8, 0, 16, 0};
        g_renderer.textures[0].bound = 0;
        bind_texture_unit(0, &t);
        if (g_renderer.textures[0].bound != 0 && code != 0x90) recorded.insert(code);
    }
    g_renderer.textures[0].bound = 0;
    for (const FormatCase &c : cases) tabled.insert(c.code);
    EXPECT_EQ(tabled, recorded) << "the table holds every recorded format";

    const float black[4] = {0, 0, 0, 1};
    std::memcpy(g_renderer.clear_color, black, sizeof black);
    common_state();
    const uint32_t quad = rect(0, 0, 192, 128, GREEN);
    uint32_t at = TEX;
    for (const FormatCase &c : cases) {
        for (bool linear : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "format 0x" << std::hex << c.code
                                              << (linear ? " linear" : " swizzled"));
            const std::vector<uint8_t> &bytes = linear ? c.linear : c.swizzled;
            guest_store(LOCAL + at, bytes.data(), static_cast<uint32_t>(bytes.size()));
            if (c.display) {
                surface(0, W, H, 0);
            } else {
                surface(RT, 32, 16, 0, 12);
            }
            texture_program();
            texture_unit0(at, c.width, c.height, c.code | (linear ? 0x20 : 0), linear ? c.pitch : 0);
            arrays(5, quad, 6);
            run();
            std::vector<uint8_t> px = frame();
            std::vector<uint8_t> target;
            uint32_t tw = 0, th = 0;
            if (!c.display) {
                int32_t t = render_target_find(RT);
                ASSERT_GE(t, 0);
                const RenderTarget &rt = g_render_targets[t];
                ASSERT_EQ(rt.format, 2u) << "a 32-bit float target";
                tw = rt.width;
                th = rt.height;
                ASSERT_EQ(gfx_read_texture(g_renderer.device, rt.resource, rt.state, &target), GFX_OK);
                ASSERT_EQ(target.size(), 16ull * rt.width * rt.height);
            }
            uint32_t wrong = 0;
            for (uint32_t y = 0; y < c.height; ++y) {
                for (uint32_t x = 0; x < c.width; ++x) {
                    double got[4];
                    if (c.display) {
                        uint32_t p =
                            gfx_test_pixel(px, W, (2 * x + 1) * W / (2 * c.width), (2 * y + 1) * H / (2 * c.height));
                        for (uint32_t k = 0; k < 4; ++k) got[k] = ((p >> (8 * k)) & 255) / 255.0;
                    } else {
                        uint32_t px_x = (2 * x + 1) * tw / (2 * c.width), px_y = (2 * y + 1) * th / (2 * c.height);
                        float f[4];
                        std::memcpy(f, &target[16 * (static_cast<size_t>(px_y) * tw + px_x)], sizeof f);
                        for (uint32_t k = 0; k < 4; ++k) got[k] = f[k];
                    }
                    for (uint32_t k = 0; k < 4; ++k) {
                        double want = c.colours[4 * (y * c.width + x) + k];
                        bool same = std::isinf(want)       ? got[k] == want
                                    : c.tolerance == 0.0 ? got[k] == want && std::signbit(got[k]) == std::signbit(want)
                                                         : std::fabs(got[k] - want) <= c.tolerance;
                        if (!same && wrong++ < 4)
                            ADD_FAILURE() << "texel (" << x << ", " << y << ") channel " << "rgba"[k] << ": drew "
                                          << got[k] << ", the reference " << want;
                    }
                }
            }
            EXPECT_EQ(wrong, 0u) << "channels off the reference";
            at += 0x1000;
        }
    }
}

// colour = tex(unit 0, tc0) + (0, 0.4, 0.2, 0), from the translators' assembler:
//   TEX r1, tc0, unit 0;  ADD r0, r1, c(0, 0.4, 0.2, 0) (end)
// A draw's colour then tells what its unit read: pure red draws (255, 102, 51), zeros (0, 102, 51).
constexpr uint32_t FP_ADD = 0x00102000u;
const uint8_t fp_tex0_plus[48] = {
    0x80, 0x02, 0x17, 0x00, 0xC8, 0x01, 0x1C, 0x9D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x01, 0x03, 0x00, 0xC8, 0x04, 0x1C, 0x9D, 0xC8, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xCC, 0xCD, 0x3E, 0xCC, 0xCC, 0xCD, 0x3E, 0x4C, 0x00, 0x00, 0x00, 0x00,
};

// Whether two read-back pixels agree in red, green and blue within one step.
bool near_rgb(uint32_t got, uint32_t want) {
    for (uint32_t k = 0; k < 3; ++k) {
        int d = static_cast<int>((got >> (8 * k)) & 255) - static_cast<int>((want >> (8 * k)) & 255);
        if (d < -1 || d > 1) return false;
    }
    return true;
}

// A depth surface sampled through a unit in the 24-bit depth format (depth in red). An off-screen
// target's depth is cleared to 0.4; a draw into it at 0.6 under "greater" on its left half (its
// right half at 0.3 fails) samples that same surface. With depth writes off the surface is attached
// read-only and sampled in the same draw (0.4); with writes on the draw does not get its own
// surface (zeros) and leaves 0.6 on the left. A later display draw then samples the surface.
TEST_F(ReplayFrame, ADepthSurfaceIsSampledAsDepthReadOnlyInItsOwnDrawOrAfterItWasWritten) {
    std::memcpy(vm_base + LOCAL + FP_ADD, fp_tex0_plus, sizeof fp_tex0_plus);
    const float black[4] = {0, 0, 0, 1};
    for (bool write : {false, true}) {
        SCOPED_TRACE(write ? "depth writes on" : "depth writes off");
        std::memcpy(g_renderer.clear_color, black, sizeof black);
        common_state();
        surface(RT, 128, 128, ZETA);
        clear(0xFF000000u, 0xF3, 0x666666);  // black, depth 0.4
        method(0xA74, 1);
        method(0xA70, write ? 1 : 0);
        method(0xA6C, 0x204);  // greater
        method(0x1EA0, 16);
        method(0x08E4, FP_ADD | 1);
        texture_unit0(ZETA, 128, 128, 0xB0);
        z = 0.6f;
        arrays(5, rect(0, 0, 96, 128, BLUE), 6);
        z = 0.3f;
        arrays(5, rect(96, 0, 192, 128, BLUE), 6);
        method(0xA74, 0);
        // The display: the target on its left half, the depth surface on its right half.
        surface(0, W, H, 0);
        texture_program();
        texture_unit0(RT, 128, 128);
        arrays(5, rect(0, 0, 96, 128, GREEN), 6);
        texture_unit0(ZETA, 128, 128, 0xB0);
        arrays(5, rect(96, 0, 192, 128, GREEN), 6);
        run();
        ASSERT_EQ(g_renderer.draw_count, 5u);
        EXPECT_EQ(g_renderer.draw_records[1].depth_surface_index, g_renderer.draw_records[2].depth_surface_index);
        std::vector<uint8_t> px = frame();
        uint32_t drawn = gfx_test_pixel(px, W, 24, 60), failed = gfx_test_pixel(px, W, 72, 60);
        uint32_t depth_left = gfx_test_pixel(px, W, 120, 60), depth_right = gfx_test_pixel(px, W, 168, 60);
        if (!write) {
            EXPECT_TRUE(near_rgb(drawn, rgba(102, 102, 51))) << std::hex << drawn << ": the attached depth 0.4 read";
            EXPECT_TRUE(near_rgb(depth_left, rgba(102, 0, 0))) << std::hex << depth_left << ": 0.4, not written";
        } else {
            EXPECT_TRUE(near_rgb(drawn, rgba(0, 102, 51))) << std::hex << drawn << ": its own surface is not read";
            EXPECT_TRUE(near_rgb(depth_left, rgba(153, 0, 0))) << std::hex << depth_left << ": 0.6 written";
        }
        EXPECT_TRUE(near_rgb(failed, rgba(0, 0, 0))) << std::hex << failed << ": 0.3 fails against 0.4";
        EXPECT_TRUE(near_rgb(depth_right, rgba(102, 0, 0))) << std::hex << depth_right << ": 0.4 where nothing passed";
    }
}

// A draw that samples the colour target it draws into reads the picture as it was before the draw:
// red plus (0, 0.4, 0.2), not anything of its own output. A flat draw into the target's left half
// and a second sampling draw then read the newer picture; a later frame clearing to green reads
// green, not the last frame's copy.
TEST_F(ReplayFrame, ARecordSamplingItsOwnTargetReadsItsPictureFromBeforeTheDraw) {
    std::memcpy(vm_base + LOCAL + FP_ADD, fp_tex0_plus, sizeof fp_tex0_plus);
    const float black[4] = {0, 0, 0, 1};
    auto sampling_self = [&] {
        method(0x1EA0, 16);
        method(0x08E4, FP_ADD | 1);
        texture_unit0(RT, 64, 64);
        arrays(5, rect(0, 0, 192, 128, GREEN), 6);
    };
    auto show_target = [&] {
        surface(0, W, H, 0);
        texture_program();
        texture_unit0(RT, 64, 64);
        arrays(5, rect(0, 0, 192, 128, GREEN), 6);
        run();
        return frame();
    };
    std::memcpy(g_renderer.clear_color, black, sizeof black);
    common_state();
    surface(RT, 64, 64, 0);
    clear(0xFFFF0000u, 0xF0);  // red
    sampling_self();
    std::vector<uint8_t> px = show_target();
    auto expect_at = [&](uint32_t x, uint32_t want, const char *what) {
        uint32_t got = gfx_test_pixel(px, W, x, 60);
        EXPECT_TRUE(near_rgb(got, want)) << "at x " << x << " read 0x" << std::hex << got << ": " << what;
    };
    expect_at(40, rgba(255, 102, 51), "the red clear read");
    expect_at(150, rgba(255, 102, 51), "the red clear read");

    surface(RT, 64, 64, 0);
    clear(0xFFFF0000u, 0xF0);
    sampling_self();
    colour_program();
    arrays(5, rect(0, 0, 96, 128, BLUE), 6);
    sampling_self();
    px = show_target();
    expect_at(40, rgba(0, 102, 255), "blue read after the flat draw");
    expect_at(150, rgba(255, 204, 102), "the first sampling draw's picture read");

    surface(RT, 64, 64, 0);
    clear(0xFF00FF00u, 0xF0);  // green
    sampling_self();
    px = show_target();
    expect_at(100, rgba(0, 255, 51), "this frame's clear read, not the last frame's copy");
}

}  // namespace
