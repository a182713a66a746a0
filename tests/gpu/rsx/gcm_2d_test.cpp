// The 2D engine against a reference blit written plainly from the rules (12.20 sampling, clip,
// pixel sizes), over random registers, on its row, scaled-row and per-pixel paths; the swizzled
// target; page generations; hostile registers.
#include "rsx_test_util.h"

#include "gpu/rsx/rsx_texture.h"
#include "gpu/rtt_notes.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace rsx_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr uint32_t SRC_OFFSET = 0x00100000u;  // local offsets
constexpr uint32_t DST_OFFSET = 0x00800000u;
constexpr uint32_t SRC_EA = GCM_LOCAL_ADDRESS + SRC_OFFSET;
constexpr uint32_t DST_EA = GCM_LOCAL_ADDRESS + DST_OFFSET;
constexpr uint32_t AREA = 0x00200000u;

void d(uint32_t subch, uint32_t method, uint32_t value) {
    gcm_2d_dispatch(subch, method, value);
}

struct BlitRegs {
    uint32_t fmt, surface_fmt, sp, dp, x0, y0, w, h, u, v, ds, dt, cx, cy, cw, ch;
    uint32_t src_ctx = 0xFEED0000u, dst_ctx = 0xFEED0000u;
    uint32_t src_offset = SRC_OFFSET, dst_offset = DST_OFFSET;
};

void program(const BlitRegs &r) {
    d(2, 0x184, r.dst_ctx);
    d(2, 0x300, r.surface_fmt);
    d(2, 0x304, r.dp << 16 | r.sp);
    d(2, 0x30C, r.dst_offset);
    d(6, 0x184, r.src_ctx);
    d(6, 0x300, r.fmt);
    d(6, 0x304, 3);
    d(6, 0x308, r.cy << 16 | r.cx);
    d(6, 0x30C, r.ch << 16 | r.cw);
    d(6, 0x310, r.y0 << 16 | r.x0);
    d(6, 0x314, r.h << 16 | r.w);
    d(6, 0x318, r.ds);
    d(6, 0x31C, r.dt);
    d(6, 0x400, 64 << 16 | 64);
    d(6, 0x404, r.sp);
    d(6, 0x408, r.src_offset);
    d(6, 0x40C, r.v << 16 | r.u);  // starts the copy
}

// The copy as the rules describe it, on host copies of the two areas.
void reference(const BlitRegs &r, const std::vector<uint8_t> &src, std::vector<uint8_t> &dst) {
    uint32_t sbpp = r.fmt == 7 ? 2 : r.fmt == 8 ? 1 : 4;
    uint32_t dbpp = r.surface_fmt == 1 ? 1 : r.surface_fmt == 4 ? 2 : 4;
    uint32_t bpp = (sbpp != dbpp || sbpp == 4) ? 4 : sbpp;
    uint64_t ustart = static_cast<uint64_t>(r.u) << 16, vstart = static_cast<uint64_t>(r.v) << 16;
    for (uint32_t y = 0; y < r.h; y++) {
        uint64_t out_row = static_cast<uint64_t>(r.y0) + y;
        if (out_row < r.cy || (r.ch != 0 && out_row >= static_cast<uint64_t>(r.cy) + r.ch)) continue;
        for (uint32_t x = 0; x < r.w; x++) {
            uint64_t out_col = static_cast<uint64_t>(r.x0) + x;
            if (out_col < r.cx || (r.cw != 0 && out_col >= static_cast<uint64_t>(r.cx) + r.cw)) continue;
            uint64_t col = (ustart + static_cast<uint64_t>(x) * r.ds) >> 20;
            uint64_t row = (vstart + static_cast<uint64_t>(y) * r.dt) >> 20;
            uint64_t s = r.sp * row + bpp * col;
            uint64_t t = r.dp * out_row + bpp * out_col;
            std::memcpy(dst.data() + t, src.data() + s, bpp);
        }
    }
}

class TwoD : public testing::Test {
protected:
    void SetUp() override {
        setup_gcm();
        gcm_2d_reset_for_test();
    }
    void TearDown() override {
        unsetenv("NV3089_ROWCOPY");
        unsetenv("NV3089_SCALED_ROWS");
        rsx_switches_reset();
    }
};

BlitRegs random_regs(std::mt19937 &mt) {
    auto rng = [&mt]() { return static_cast<uint32_t>(mt()); };
    static const uint32_t formats[] = {3, 7, 8, 13};
    static const uint32_t surfaces[] = {1, 4, 0xA};
    static const uint32_t scales[] = {0x100000, 0x200000, 0x80000, 0x180000, 0x123456};
    BlitRegs r{};
    r.fmt = formats[rng() % 4];
    r.surface_fmt = surfaces[rng() % 3];
    r.w = 1 + rng() % 96;
    r.h = 1 + rng() % 48;
    r.sp = 4 * (64 + rng() % 256);
    r.dp = 4 * (64 + rng() % 256);
    r.x0 = rng() % 64;
    r.y0 = rng() % 64;
    r.u = rng() % 512;
    r.v = rng() % 256;
    r.ds = rng() % 2 ? 0x100000 : scales[rng() % 5];
    r.dt = rng() % 2 ? 0x100000 : scales[rng() % 5];
    r.cx = rng() % 3 == 0 ? 0 : rng() % 96;
    r.cy = rng() % 3 == 0 ? 0 : rng() % 64;
    r.cw = rng() % 3 == 0 ? 0 : rng() % 128;
    r.ch = rng() % 3 == 0 ? 0 : rng() % 96;
    return r;
}

void compare_paths(const char *rowcopy, const char *scaled_rows, uint32_t seed) {
    if (rowcopy != nullptr) setenv("NV3089_ROWCOPY", rowcopy, 1);
    if (scaled_rows != nullptr) setenv("NV3089_SCALED_ROWS", scaled_rows, 1);
    rsx_switches_reset();
    std::mt19937 mt(seed);
    std::vector<uint8_t> src(AREA);
    for (uint8_t &b : src) b = static_cast<uint8_t>(mt());
    std::memcpy(vm_base + SRC_EA, src.data(), AREA);
    for (int i = 0; i < 300; i++) {
        BlitRegs r = random_regs(mt);
        std::vector<uint8_t> want(AREA, 0x5A);
        std::memset(vm_base + DST_EA, 0x5A, AREA);
        reference(r, src, want);
        program(r);
        ASSERT_EQ(std::memcmp(vm_base + DST_EA, want.data(), AREA), 0)
            << "blit " << i << " fmt " << r.fmt << " surface " << r.surface_fmt << " " << r.w << "x" << r.h
            << " ds " << std::hex << r.ds << " dt " << r.dt;
    }
}

TEST_F(TwoD, RowAndScaledRowPathsMatchTheReference) {
    compare_paths(nullptr, nullptr, 11);
}

TEST_F(TwoD, PerPixelPathMatchesTheReference) {
    compare_paths("0", nullptr, 12);
}

TEST_F(TwoD, ScaledRowsOffMatchTheReference) {
    compare_paths(nullptr, "0", 13);
}

// With the live-draw back end switched on (it never becomes ready) the engine still copies itself.
TEST_F(TwoD, LiveDrawOnChangesNothingTheCopiesWrite) {
    setenv("RSX_LIVE_DRAW", "1", 1);
    gcm_reset_switches_for_test();
    ASSERT_EQ(rsx_live_draw_enabled(), 1);
    compare_paths(nullptr, nullptr, 14);
    unsetenv("RSX_LIVE_DRAW");
    gcm_reset_switches_for_test();
}

// Every path that writes past the store helpers gives the pages it wrote a new generation, so
// caches of textures built from them see the copy.
TEST_F(TwoD, EveryCopyPathRaisesThePageGenerations) {
    const char *rowcopy[] = {nullptr, "0"};
    const uint32_t ds[] = {0x100000, 0x200000, 0x180000};
    for (const char *rc : rowcopy) {
        for (uint32_t scale : ds) {
            if (rc != nullptr) setenv("NV3089_ROWCOPY", rc, 1);
            rsx_switches_reset();
            BlitRegs r{3, 0xA, 1024, 1024, 0, 100, 64, 8, 0, 0, scale, 0x100000, 0, 0, 0, 0};
            uint32_t page = (DST_EA + 1024 * 103) >> 12;
            uint64_t gen = vm_gen_snapshot();
            program(r);
            EXPECT_GT(vm_page_gen[page].load(), gen) << (rc ? rc : "default") << " ds " << std::hex << scale;
            unsetenv("NV3089_ROWCOPY");
        }
    }
}

TEST_F(TwoD, FormatFiveIsSkippedAndChangesNothing) {
    std::memset(vm_base + DST_EA, 0x11, 0x1000);
    BlitRegs r{5, 0xA, 256, 256, 0, 0, 8, 8, 0, 0, 0x100000, 0x100000, 0, 0, 0, 0};
    CaptureStderr();
    program(r);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("[NV3089] SKIPPED fmt=0x5  8x8"), std::string::npos) << err;
    EXPECT_NE(err.find("[NV3089] unsupported colour format 0x5, blit skipped"), std::string::npos) << err;
    for (uint32_t i = 0; i < 0x1000; i++) ASSERT_EQ(vm_base[DST_EA + i], 0x11) << i;
}

TEST_F(TwoD, InlinePixelLandsAtItsColumnAndRowAndRaisesThePageGeneration) {
    d(2, 0x184, 0xFEED0000);
    d(2, 0x304, 0x100u << 16);
    d(2, 0x30C, DST_OFFSET);
    d(4, 0x304, 3u << 16 | 2u);  // point (2, 3)
    uint64_t gen = vm_gen_snapshot();
    d(4, 0x408, 0xDEADBEEF);
    EXPECT_EQ(vm_peek32(DST_EA + 4 * (2 + 2) + 3 * 0x100), 0xDEADBEEFu);
    EXPECT_GT(vm_page_gen[(DST_EA + 3 * 0x100) >> 12].load(), gen);
}

TEST_F(TwoD, SwizzledTargetInterleavesAndReadsBackLinear) {
    EXPECT_EQ(rsx_tex_morton_index(3, 1, 8, 4), 7u);
    EXPECT_EQ(rsx_tex_morton_index(4, 0, 8, 4), 16u);
    // An 8x4 swizzled surface at local offset 0x00400000; source texels are their own index.
    constexpr uint32_t SWZ_OFFSET = 0x00400000u;
    for (uint32_t i = 0; i < 64 * 8; i++) vm_poke32(SRC_EA + 4 * i, 0xA0000000u + i);
    d(5, 0x300, 2u << 24 | 3u << 16 | 0xA);  // log2 height 2, log2 width 3
    d(5, 0x304, SWZ_OFFSET);
    uint64_t gen = vm_gen_snapshot();
    BlitRegs r{3, 0xA, 64 * 4, 256, 0, 0, 8, 4, 0, 0, 0x100000, 0x100000, 0, 0, 0, 0};
    program(r);
    uint32_t swz = GCM_LOCAL_ADDRESS + SWZ_OFFSET;
    // Texel (3, 1) of the source is at index 64 + 3; it lands at swizzled index 7.
    EXPECT_EQ(vm_peek32(swz + 4 * 7), 0xA0000000u + 64 + 3);
    EXPECT_EQ(vm_peek32(swz + 4 * 16), 0xA0000000u + 4);
    EXPECT_GT(vm_page_gen[swz >> 12].load(), gen);
    // Read back through the texture layout: the linear image is the source rectangle.
    RsxTexelLayout layout;
    rsx_tex_describe_level(0x85, 8, 4, 0, &layout);
    ASSERT_EQ(layout.swizzled, 1u);
    uint8_t linear[8 * 4 * 4];
    rsx_tex_to_linear(linear, 32, vm_base + swz, 8, 4, &layout, 1);
    for (uint32_t y = 0; y < 4; y++) {
        for (uint32_t x = 0; x < 8; x++) {
            uint32_t v;
            std::memcpy(&v, linear + 32 * y + 4 * x, 4);
            EXPECT_EQ(__builtin_bswap32(v), 0xA0000000u + 64 * y + x) << x << "," << y;
        }
    }
}

TEST_F(TwoD, HostileRegistersWriteNothingOutside) {
    // A swizzled target that would cover the control registers, one past 0xE0000000, and a source
    // rectangle that runs past 2^32: all skipped.
    std::vector<uint8_t> control(vm_base + GCM_CONTROL_BASE, vm_base + GCM_CONTROL_BASE + 0x4000);
    d(5, 0x300, 15u << 24 | 15u << 16 | 0xA);
    d(5, 0x304, GCM_CONTROL_BASE - GCM_LOCAL_ADDRESS);  // wraps to the control base
    CaptureStderr();
    program(BlitRegs{3, 0xA, 0x8000, 0x8000, 0, 0, 32768, 32768, 0, 0, 0x100000, 0x100000, 0, 0, 0, 0});
    d(5, 0x304, 0x1FFF0000u);  // local + that is far past 0xE0000000
    program(BlitRegs{3, 0xA, 0x8000, 0x8000, 0, 0, 32768, 32768, 0, 0, 0x100000, 0x100000, 0, 0, 0, 0});
    d(5, 0x300, 0);
    d(5, 0x304, 0);
    // Linear copies whose rows end past 2^32: every row skipped, no host fault.
    BlitRegs far{3, 0xA, 0xFFFC, 0xFFFC, 0xFFF0, 0xFFF0, 300, 300, 0xFFFF, 0xFFFF, 0x100000, 0x100000, 0, 0, 0, 0};
    far.src_offset = 0x3FFF0000u;
    far.dst_offset = 0x3FFF0000u;
    program(far);
    far.ds = 0x200000;
    program(far);
    setenv("NV3089_ROWCOPY", "0", 1);
    rsx_switches_reset();
    program(far);
    GetCapturedStderr();
    EXPECT_EQ(std::memcmp(control.data(), vm_base + GCM_CONTROL_BASE, control.size()), 0);
}

TEST_F(TwoD, ScaledCopyNotesItsTargetForTheRenderer) {
    BlitRegs r{3, 0xA, 256, 256, 0, 0, 16, 16, 0, 0, 0x200000, 0x100000, 0, 0, 0, 0};
    program(r);
    RttNoteCall n = rtt_note_last_target();
    EXPECT_EQ(n.calls, 1u);
    EXPECT_EQ(n.args[0], DST_OFFSET);
    EXPECT_EQ(n.args[1], SRC_OFFSET);
    // The 512-wide depth-slice copy.
    BlitRegs slice{3, 0xA, 4096, 2048, 0, 0, 512, 64, 0x10, 0x8, 0x200000, 0x100000, 0, 0, 512, 64};
    program(slice);
    RttNoteCall s = rtt_note_last_slice();
    EXPECT_EQ(s.calls, 1u);
    EXPECT_EQ(s.args[2], 16u);   // clip height / 4
    EXPECT_EQ(s.args[3], 64u);   // row end
    EXPECT_EQ(s.args[4], 512u);  // column end
}

}  // namespace
