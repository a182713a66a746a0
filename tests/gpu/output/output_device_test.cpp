// The output pass on lavapipe with validation on: the letterbox, the copy at 1:1 and stretched, the
// grade and the deband against CPU formulas, SMAA on hard edges against their ideal coverage, the
// view caches, a missing or broken shader file, and the pass registered with the real renderer.
#include "gpu/backend.h"
#include "gpu/output_pass.h"
#include "gpu/renderer/renderer.h"
#include "gpu/renderer/backend_slots.h"
#include "gpu/renderer/renderer_services.h"
#include "platform/platform_process.h"
#include "tests/gpu/gfx/gfx_test_util.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

// Records the output pass into a command list, reads the target back and compares its pixels with
// values computed on the CPU. The OutputDevice fixture clears options and pass state around each
// test; its create configures and then builds the pass, while present and smaa upload an image,
// record, submit and read back. All of them share one allocator and one list, so a recording must
// be finished before another upload begins. Two tests leave this pattern: one starts the program
// again as a child with a changed shader folder, the other drives the whole renderer through one
// flip.
extern char **environ;

namespace {

namespace fs = std::filesystem;

using Image = std::vector<uint8_t>;  // RGBA8 rows, tightly packed

// Cleared before and after each test, since a value inherited from the shell or left by another
// test would change what configure decides.
const char *const OPTIONS[] = {"PS3_WINDOW_MODE", "PS3_OUTPUT", "PS3_AA", "PS3_DEBAND", "PS3_GRADE"};

// The callback returns red in the lowest byte: 0xFF2080C0 is stored as C0 80 20 FF, the same order
// gfx_test_pixel reads back.
Image make_image(uint32_t w, uint32_t h, const std::function<uint32_t(uint32_t, uint32_t)> &rgba) {
    Image img(static_cast<size_t>(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t v = rgba(x, y);
            uint8_t *p = &img[(static_cast<size_t>(y) * w + x) * 4];
            for (int c = 0; c < 4; ++c) p[c] = static_cast<uint8_t>(v >> (8 * c));
        }
    return img;
}

uint8_t channel(const Image &img, uint32_t w, uint32_t x, uint32_t y, int c) {
    return img[(static_cast<size_t>(y) * w + x) * 4 + c];
}

class OutputDevice : public ::testing::Test {
protected:
    GfxTestDevice t;
    GfxCommandAllocator *allocator = nullptr;
    GfxCommandList *list = nullptr;

    void SetUp() override {
        for (const char *name : OPTIONS) unsetenv(name);
        output_pass_reset();
        ASSERT_TRUE(gfx_test_open(&t));
        ASSERT_EQ(gfx_create_command_allocator(t.device, &allocator), GFX_OK);
        ASSERT_EQ(gfx_create_command_list(t.device, &list), GFX_OK);
    }
    void TearDown() override {
        // The pass, the list and the allocator must go before the device does, and none of them
        // while the GPU still runs. gfx_test_close then counts the messages of all these releases
        // too.
        gfx_queue_wait_idle(t.queue);
        output_destroy(nullptr);
        gfx_command_list_release(list);
        gfx_command_allocator_release(allocator);
        gfx_test_close(&t);
        for (const char *name : OPTIONS) unsetenv(name);
        output_pass_reset();
    }

    // Configure with the options given (name=value pairs) and create at the sizes.
    int create(uint32_t rw, uint32_t rh, uint32_t pw, uint32_t ph,
               std::initializer_list<std::pair<const char *, const char *>> options = {}) {
        // An option set here stays set for later calls in the same test; only TearDown, or a new
        // value for the same name, changes it.
        for (const auto &o : options) setenv(o.first, o.second, 1);
        ::testing::internal::CaptureStderr();
        // Configure comes first because it reads the options that create builds from. If it fails,
        // create is skipped and its result is returned; err holds what both printed.
        int r = output_pass_configure(1080);
        if (r == 0) r = output_create(nullptr, t.device, t.queue, rw, rh, pw, ph);
        err = ::testing::internal::GetCapturedStderr();
        return r;
    }

    void begin() {
        // Resetting the allocator reuses the memory of the earlier commands, so the GPU must be
        // done with them. That holds because finish waits on the fence.
        ASSERT_EQ(gfx_command_allocator_reset(allocator), GFX_OK);
        ASSERT_EQ(gfx_cmd_reset(list, allocator), GFX_OK);
    }
    void finish() {
        ASSERT_EQ(gfx_cmd_close(list), GFX_OK);
        gfx_test_run(&t, list);
    }

    // A texture holding the image, left in the common state.
    GfxResource *upload(const Image &img, uint32_t w, uint32_t h, uint32_t flags = 0) {
        // The texture is made before the staging buffer, so it is the first resource created after
        // a caller's release. The test of reused addresses depends on this order.
        GfxResource *tex = gfx_test_texture(t.device, w, h, GFX_FORMAT_R8G8B8A8_UNORM, flags, GFX_STATE_COPY_DEST);
        // Rows in the buffer start at multiples of 256 bytes: a width of 64 gives 256, a width of
        // 65 gives 260 rounded up to 512.
        uint32_t pitch = (w * 4 + 255) / 256 * 256;
        GfxResource *buf = gfx_test_buffer(t.device, GFX_HEAP_UPLOAD, static_cast<uint64_t>(pitch) * h);
        void *mapped = nullptr;
        EXPECT_EQ(gfx_resource_map(buf, &mapped), GFX_OK);
        // Copied row by row, because the image is tightly packed while the buffer's rows lie pitch
        // bytes apart.
        for (uint32_t y = 0; y < h; ++y)
            std::memcpy(static_cast<uint8_t *>(mapped) + static_cast<size_t>(y) * pitch, &img[static_cast<size_t>(y) * w * 4],
                        w * 4);
        // Uses the fixture's only list, so upload must not be called between a test's own begin
        // and finish.
        begin();
        GfxCopyLocation dst{tex, GFX_COPY_SUBRESOURCE, 0, GfxFootprint{}};
        GfxCopyLocation src{buf, GFX_COPY_FOOTPRINT, 0, GfxFootprint{0, GFX_FORMAT_R8G8B8A8_UNORM, w, h, 1, pitch}};
        gfx_cmd_copy_texture_region(list, &dst, 0, 0, 0, &src, nullptr);
        gfx_test_transition(list, tex, GFX_STATE_COPY_DEST, GFX_STATE_COMMON);
        finish();
        // The copy reads this buffer on the GPU, so it can go only after finish has waited.
        gfx_resource_release(buf);
        return tex;
    }

    GfxResource *target(uint32_t w, uint32_t h) {
        return gfx_test_texture(t.device, w, h, GFX_FORMAT_R8G8B8A8_UNORM, GFX_RESOURCE_FLAG_ALLOW_RENDER_TARGET,
                                GFX_STATE_COMMON);
    }

    // The pass's copy of img (rw x rh) into a pw x ph target, read back.
    Image present(const Image &img, uint32_t rw, uint32_t rh, uint32_t pw, uint32_t ph) {
        GfxResource *src = upload(img, rw, rh);
        GfxResource *dst = target(pw, ph);
        // Both textures exist before recording starts, as upload records and submits on the same
        // list. The target is created in the common state and read back from it, so output_record
        // has to return it to that state.
        begin();
        EXPECT_EQ(output_record(nullptr, list, src, dst, 0), 0);
        finish();
        Image out;
        EXPECT_EQ(gfx_read_texture(t.device, dst, GFX_STATE_COMMON, &out), GFX_OK);
        gfx_resource_release(src);
        gfx_resource_release(dst);
        return out;
    }

    // SMAA of img: the snapshot and the scene target both start as img; the scene target read back.
    Image smaa(const Image &img, uint32_t w, uint32_t h, uint32_t index) {
        GfxResource *snapshot = upload(img, w, h);
        GfxResource *scene = upload(img, w, h, GFX_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
        begin();
        // output_smaa draws into the scene, so unlike the snapshot it needs the render target flag
        // and state. The read-back below names the same state: the pass must not leave the scene
        // in another one.
        gfx_test_transition(list, scene, GFX_STATE_COMMON, GFX_STATE_RENDER_TARGET);
        EXPECT_EQ(output_smaa(nullptr, list, snapshot, scene, index), 0);
        finish();
        Image out;
        EXPECT_EQ(gfx_read_texture(t.device, scene, GFX_STATE_RENDER_TARGET, &out), GFX_OK);
        gfx_resource_release(snapshot);
        gfx_resource_release(scene);
        return out;
    }

    std::string err;
};

// Each channel changes differently along x and y, so a flip, a swap of axes or channels, or a
// shift by one texel shows. Texel (1, 2) has red 7, green 26 and blue 7, hence 0xFF071A07.
uint32_t asymmetric(uint32_t x, uint32_t y) {
    return (x * 7 & 0xFF) | (y * 13 & 0xFF) << 8 | ((x + 3 * y) & 0xFF) << 16 | 0xFF000000u;
}

TEST_F(OutputDevice, LetterboxIsBlackAroundAnUprightExactCopy) {
    ASSERT_EQ(create(1280, 720, 1280, 1024, {{"PS3_DEBAND", "0"}, {"PS3_AA", "off"}}), 0) << err;
    EXPECT_NE(err.find("[OUTPUT] render=1280x720 client=1280x1024 content=1280x720+0+152\n"), std::string::npos)
        << err;
    // x and y are the expected bar sizes. For 1280x1024 the largest 16:9 unit is min(80, 113) =
    // 80, giving 1280x720 and bars of (1024 - 720) / 2 = 152 rows; for 2560x1080 it is 120, giving
    // 1920x1080 and 320 columns on each side.
    const struct {
        uint32_t rw, rh, pw, ph, x, y;
    } cases[] = {{1280, 720, 1280, 1024, 0, 152}, {1920, 1080, 2560, 1080, 320, 0}};
    for (const auto &c : cases) {
        // The first case uses the pass made above. The second has another render size, so the pass
        // is built anew; the options from the first configure still hold.
        if (c.rw != 1280) {
            output_destroy(nullptr);
            ASSERT_EQ(output_create(nullptr, t.device, t.queue, c.rw, c.rh, c.pw, c.ph), 0);
        }
        Image src = make_image(c.rw, c.rh, asymmetric);
        Image out = present(src, c.rw, c.rh, c.pw, c.ph);
        ASSERT_EQ(out.size(), static_cast<size_t>(c.pw) * c.ph * 4);
        uint32_t wrong_bars = 0, wrong_content = 0;
        for (uint32_t y = 0; y < c.ph; ++y)
            for (uint32_t x = 0; x < c.pw; ++x) {
                uint32_t got = gfx_test_pixel(out, c.pw, x, y);
                // Content and source have the same size here, so each inside pixel must equal
                // exactly one source texel; filtering that blends neighbours would count as wrong.
                bool inside = x >= c.x && x < c.x + c.rw && y >= c.y && y < c.y + c.rh;
                if (!inside) wrong_bars += got != 0xFF000000u;
                else wrong_content += got != gfx_test_pixel(src, c.rw, x - c.x, y - c.y);
            }
        EXPECT_EQ(wrong_bars, 0u) << c.pw << "x" << c.ph;
        EXPECT_EQ(wrong_content, 0u) << c.pw << "x" << c.ph;
    }
}

TEST_F(OutputDevice, StretchedCopyMatchesBilinearFiltering) {
    const uint32_t rw = 64, rh = 36, pw = 1280, ph = 720;
    ASSERT_EQ(create(rw, rh, pw, ph, {{"PS3_DEBAND", "0"}}), 0) << err;
    Image src = make_image(rw, rh, asymmetric);
    Image out = present(src, rw, rh, pw, ph);
    ASSERT_EQ(out.size(), static_cast<size_t>(pw) * ph * 4);
    int worst = 0;
    for (uint32_t y = 0; y < ph; ++y)
        for (uint32_t x = 0; x < pw; ++x) {
            // Texel space of the pixel centre, clamped at the borders.
            double u = (x + 0.5) * rw / pw - 0.5, v = (y + 0.5) * rh / ph - 0.5;
            // At x = 0, u is 0.5 * 64 / 1280 - 0.5 = -0.475, so the left neighbour is texel -1
            // with weight 0.475 and the right one texel 0 with weight 0.525. Clamping makes both
            // texel 0, which is why the corner checks below can ask for exact equality.
            double fu = std::floor(u), fv = std::floor(v);
            double au = u - fu, av = v - fv;
            auto at = [&](double tx, double ty, int c) {
                uint32_t cx = static_cast<uint32_t>(std::clamp(tx, 0.0, rw - 1.0));
                uint32_t cy = static_cast<uint32_t>(std::clamp(ty, 0.0, rh - 1.0));
                return static_cast<double>(channel(src, rw, cx, cy, c));
            };
            for (int c = 0; c < 3; ++c) {
                double ref = (1 - av) * ((1 - au) * at(fu, fv, c) + au * at(fu + 1, fv, c)) +
                             av * ((1 - au) * at(fu, fv + 1, c) + au * at(fu + 1, fv + 1, c));
                // The difference is rounded before it is compared: 1.4 counts as 1 and passes, 1.5
                // counts as 2 and fails. This leaves room for the limited precision of the filter
                // weights and of 8-bit storage.
                worst = std::max(worst, static_cast<int>(std::lround(std::fabs(ref - channel(out, pw, x, y, c)))));
            }
        }
    EXPECT_LE(worst, 1);
    // Upright: the source's top-left texel lands in the top-left corner.
    EXPECT_EQ(gfx_test_pixel(out, pw, 0, 0), gfx_test_pixel(src, rw, 0, 0));
    EXPECT_EQ(gfx_test_pixel(out, pw, pw - 1, ph - 1), gfx_test_pixel(src, rw, rw - 1, rh - 1));
}

TEST_F(OutputDevice, ResizeRefusesSizesWithoutAUnitAndViewsAreWrittenOnce) {
    ASSERT_EQ(create(64, 36, 64, 36), 0) << err;
    OutputContentRect before = output_content_rect();
    // 15 / 16 and 8 / 9 are both 0 in whole numbers, so no 16:9 unit fits. A refused size must
    // leave the content rectangle as it was.
    EXPECT_EQ(output_resize(nullptr, 15, 900), -1);
    EXPECT_EQ(output_resize(nullptr, 1000, 8), -1);
    OutputContentRect after = output_content_rect();
    EXPECT_EQ(after.width, before.width);
    EXPECT_EQ(after.x, before.x);
    GfxResource *src = upload(make_image(64, 36, asymmetric), 64, 36);
    GfxResource *dst = target(64, 36);
    uint32_t writes = 0;
    for (int frame = 0; frame < 3; ++frame) {
        begin();
        EXPECT_EQ(output_record(nullptr, list, src, dst, 1), 0);
        finish();
        // Taken after the first frame only, so the comparison after the loop shows that frames two
        // and three added nothing.
        if (frame == 0) writes = output_view_writes();
    }
    EXPECT_EQ(writes, 2u);
    EXPECT_EQ(output_view_writes(), writes);  // the same targets again: no view written
    // A resize forgets the destination views only.
    EXPECT_EQ(output_resize(nullptr, 64, 36), 0);
    begin();
    EXPECT_EQ(output_record(nullptr, list, src, dst, 1), 0);
    // Index 3 is refused by both record functions, while output_smaa returns 0 for it. The count
    // below rises by one in total, for the destination view that the accepted call had to write
    // again.
    EXPECT_EQ(output_record(nullptr, list, src, dst, 3), -1);
    EXPECT_EQ(output_record_hudless(nullptr, list, src, dst, 3), -1);
    EXPECT_EQ(output_smaa(nullptr, list, src, dst, 3), 0);
    finish();
    EXPECT_EQ(output_view_writes(), writes + 1);
    gfx_resource_release(src);
    gfx_resource_release(dst);
}

// A texture made after another was released may get its address (the allocator hands the freed
// record out again): it still gets views of its own, not the released one's. Both copies must show
// their own source.
TEST_F(OutputDevice, ATextureAtAReleasedOnesAddressGetsViewsOfItsOwn) {
    const uint32_t w = 64, h = 36;
    ASSERT_EQ(create(w, h, w, h, {{"PS3_DEBAND", "0"}, {"PS3_AA", "off"}}), 0) << err;
    GfxResource *dst = target(w, h);
    Image first = make_image(w, h, asymmetric);
    // The transposed picture with its colour bits inverted and alpha kept: if the old view were
    // still used, the read-back would differ from this image over wide areas.
    Image second = make_image(w, h, [](uint32_t x, uint32_t y) { return asymmetric(y, x) ^ 0x00FFFFFFu; });
    GfxResource *src = upload(first, w, h);
    // Kept only to compare addresses; it is never dereferenced after the release.
    const GfxResource *first_at = src;
    begin();
    EXPECT_EQ(output_record(nullptr, list, src, dst, 0), 0);
    finish();
    gfx_resource_release(src);
    // The next texture made, right after the release, takes its place.
    src = upload(second, w, h);
    // Without a reused address the case under test does not arise, so the test is skipped rather
    // than passed. The fixture cannot release these two textures, so they go here.
    if (src != first_at) {
        gfx_resource_release(src);
        gfx_resource_release(dst);
        GTEST_SKIP() << "the allocator gave the second texture another address";
    }
    begin();
    EXPECT_EQ(output_record(nullptr, list, src, dst, 0), 0);
    finish();
    Image out;
    ASSERT_EQ(gfx_read_texture(t.device, dst, GFX_STATE_COMMON, &out), GFX_OK);
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) wrong += gfx_test_pixel(out, w, x, y) != gfx_test_pixel(second, w, x, y);
    EXPECT_EQ(wrong, 0u) << "of " << w * h << " texels";
    gfx_resource_release(src);
    gfx_resource_release(dst);
}

// The grade as present.hlsl states it.
double grade_ref(const double c[3], int ch, double sat, double con, double gam) {
    // Contrast turns around 0.5, saturation moves each channel away from the luma, and gamma comes
    // last. With the anime values, (1, 0.5, 0) becomes (1, 0.5, 0) after contrast and clamping,
    // the luma is 0.5702, and green goes to 0.5702 - 0.0702 * 1.32 = 0.4775 before the power. The
    // luma needs all three channels, so the whole colour is passed even though one channel is
    // returned. The second clamp also keeps a negative base out of pow.
    double c1[3];
    for (int i = 0; i < 3; ++i) c1[i] = std::clamp((c[i] - 0.5) * con + 0.5, 0.0, 1.0);
    double y = 0.2126 * c1[0] + 0.7152 * c1[1] + 0.0722 * c1[2];
    double c2 = std::clamp(y + (c1[ch] - y) * sat, 0.0, 1.0);
    return std::pow(c2, gam);
}

TEST_F(OutputDevice, GradeMatchesItsFormulaAndOffIsAnExactCopy) {
    const uint32_t w = 64, h = 36;
    // Alpha is 0x80 rather than opaque, so a pass that wrote a constant 1 or graded alpha would be
    // noticed.
    Image src = make_image(w, h, [](uint32_t x, uint32_t y) {
        return (x * 4 & 0xFF) | ((y * 7 + x) & 0xFF) << 8 | ((255 - x * 3) & 0xFF) << 16 | 0x80000000u;
    });
    const struct {
        const char *grade;
        double sat, con, gam;
    } presets[] = {{"off", 1, 1, 1}, {"vivid", 1.18, 1.06, 1.0}, {"anime", 1.32, 1.14, 0.94}};
    for (const auto &p : presets) {
        // The grade is read by configure, so each preset needs the old pass gone and the options
        // read again. In the first round nothing has been created yet.
        output_destroy(nullptr);
        output_pass_reset();
        ASSERT_EQ(create(w, h, w, h, {{"PS3_DEBAND", "0"}, {"PS3_GRADE", p.grade}}), 0) << err;
        Image out = present(src, w, h, w, h);
        // With the grade off the whole image is compared, alpha included, with no tolerance of one
        // level.
        if (std::string(p.grade) == "off") {
            EXPECT_EQ(out, src);
            continue;
        }
        int worst = 0;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                double c[3];
                for (int i = 0; i < 3; ++i) c[i] = channel(src, w, x, y, i) / 255.0;
                for (int i = 0; i < 3; ++i) {
                    double ref = grade_ref(c, i, p.sat, p.con, p.gam) * 255.0;
                    worst = std::max(worst, static_cast<int>(std::lround(std::fabs(ref - channel(out, w, x, y, i)))));
                }
                EXPECT_EQ(channel(out, w, x, y, 3), 0x80);
            }
        EXPECT_LE(worst, 1) << p.grade;
    }
}

TEST_F(OutputDevice, DebandSmoothsARampAndKeepsFlatFieldsAndEdges) {
    const uint32_t w = 256, h = 144;
    // Rows 0-47: a ramp rising 3 levels every 16 texels; rows 48-95: flat 128; rows 96-143: a hard
    // edge from 40 to 220 at x = 128.
    Image src = make_image(w, h, [](uint32_t x, uint32_t y) {
        uint32_t v = y < 48 ? 60 + 3 * (x / 16) : y < 96 ? 128 : (x < 128 ? 40 : 220);
        return v | v << 8 | v << 16 | 0xFF000000u;
    });
    // No options are given, so this runs with deband at its default, which is on.
    ASSERT_EQ(create(w, h, w, h), 0) << err;
    Image out = present(src, w, h, w, h);
    // Looks at green alone, which is enough because the source is grey. A smoothed ramp spreads
    // its rise over more texels, so its largest step between neighbours shrinks.
    auto largest_step = [&](const Image &img, uint32_t y) {
        int step = 0;
        for (uint32_t x = 1; x < w; ++x)
            step = std::max(step, std::abs(channel(img, w, x, y, 1) - channel(img, w, x - 1, y, 1)));
        return step;
    };
    // Confirms that the source really has steps of 3, without which the next check would prove
    // nothing. Row 24 is the middle of the ramp, far from the flat field below it.
    EXPECT_EQ(largest_step(src, 24), 3);
    EXPECT_LT(largest_step(out, 24), 3);
    uint32_t changed = 0;
    // Rows 48 and down must match to the bit: no noise on the flat field, nothing carried over
    // from the ramp above, and no softening of the edge at x = 128.
    for (uint32_t y = 48; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) changed += gfx_test_pixel(out, w, x, y) != gfx_test_pixel(src, w, x, y);
    EXPECT_EQ(changed, 0u);
}

// An aliased hard edge along the line through (w/2, h/2) with the given slope dy/dx: a texel is
// white when its centre lies below the line. ideal = the exact coverage (16 x 16 samples).
void edge_images(uint32_t w, uint32_t h, double dx, double dy, Image *aliased, std::vector<double> *ideal) {
    // The sign of a cross product tells the side, so steep and falling lines need no division.
    // With 4:1 in 128x72, the centre (64.5, 36.5) gives 0.5 * 4 - 0.5 * 1 = 1.5 and is white;
    // (68.5, 36.5) gives 2 - 4.5 = -2.5 and is black.
    auto below = [&](double x, double y) { return (y - h / 2.0) * dx - (x - w / 2.0) * dy > 0; };
    *aliased = make_image(w, h, [&](uint32_t x, uint32_t y) {
        return below(x + 0.5, y + 0.5) ? 0xFFFFFFFFu : 0xFF000000u;
    });
    ideal->assign(static_cast<size_t>(w) * h, 0.0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            int n = 0;
            // Samples sit at the centres of a 16 x 16 grid inside the texel. n runs from 0 to 256,
            // so 128 samples below the line give a coverage of 0.5.
            for (int sy = 0; sy < 16; ++sy)
                for (int sx = 0; sx < 16; ++sx) n += below(x + (sx + 0.5) / 16, y + (sy + 0.5) / 16);
            (*ideal)[static_cast<size_t>(y) * w + x] = n / 256.0;
        }
}

TEST_F(OutputDevice, SmaaBringsHardEdgesCloserToTheirCoverage) {
    const uint32_t w = 128, h = 72;
    ASSERT_EQ(create(w, h, w, h), 0) << err;
    EXPECT_TRUE(output_smaa_active());
    ASSERT_NE(output_pass_desc()->smaa, nullptr);
    // Shallow, shallower, steep and falling lines, so that edges along both axes and both diagonal
    // directions are tried.
    const struct {
        double dx, dy;
    } slopes[] = {{4, 1}, {8, 1}, {1, 8}, {4, -1}};
    for (const auto &s : slopes) {
        Image aliased;
        std::vector<double> ideal;
        edge_images(w, h, s.dx, s.dy, &aliased, &ideal);
        Image out = smaa(aliased, w, h, 0);
        ASSERT_EQ(out.size(), aliased.size());
        double in_error = 0, out_error = 0;
        for (size_t i = 0; i < ideal.size(); ++i) {
            // The images are grey, so the green byte stands for the texel. Errors are summed over
            // the whole image, which also charges the pass for blurring texels away from the edge.
            in_error += std::fabs(aliased[i * 4 + 1] / 255.0 - ideal[i]);
            out_error += std::fabs(out[i * 4 + 1] / 255.0 - ideal[i]);
        }
        // If the aliased image already matched its coverage, the limit below would be 0 and an
        // untouched copy would pass.
        EXPECT_GT(in_error, 0.0);
        // At least 40 percent of the error has to go: an input error of 50 allows at most 30
        // afterwards.
        EXPECT_LE(out_error, 0.6 * in_error) << s.dx << ":" << s.dy << " in " << in_error << " out " << out_error;
    }
    // A flat field and a box stay exactly as they were.
    Image flat = make_image(w, h, [](uint32_t x, uint32_t y) {
        bool box = x >= 40 && x < 90 && y >= 20 && y < 50;
        return box ? 0xFF2080C0u : 0xFF406080u;
    });
    EXPECT_EQ(smaa(flat, w, h, 2), flat);
}

TEST_F(OutputDevice, WithAntiAliasingOffNoSmaaObjectsExist) {
    ASSERT_EQ(create(64, 36, 64, 36, {{"PS3_AA", "off"}}), 0) << err;
    EXPECT_EQ(output_pass_desc()->smaa, nullptr);
    EXPECT_FALSE(output_smaa_active());
    // dst is never moved to the render target state, so a draw into it would raise a validation
    // message and fail the check in TearDown.
    GfxResource *src = upload(make_image(64, 36, asymmetric), 64, 36);
    GfxResource *dst = target(64, 36);
    begin();
    EXPECT_EQ(output_smaa(nullptr, list, src, dst, 0), 0);  // records nothing: dst stays common
    finish();
    EXPECT_EQ(output_view_writes(), 0u);
    gfx_resource_release(src);
    gfx_resource_release(dst);
}

// Runs this test program again from a folder of its own whose shaders/present.hlsl is missing
// (text null) or holds the text; returns the child's standard error.
std::string create_in_folder(const char *name, const char *text, int *status) {
    fs::path self = platform_self_executable_path();
    // The folder sits beside the program, so both are normally on one filesystem, as a hard link
    // requires; a plain copy is the fallback. The process id and the case name keep folders of
    // parallel runs and of the two cases apart.
    fs::path dir = self.parent_path() / (std::string("vextor_output_") + name + "_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "shaders");
    fs::path exe = dir / "program";
    std::error_code ec;
    fs::create_hard_link(self, exe, ec);
    if (ec) fs::copy_file(self, exe);
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // child starts.
    if (text != nullptr) std::ofstream(dir / "shaders" / "present.hlsl") << text;
    std::string err_path = (dir / "stderr.txt").string();
    std::string filter = "--gtest_filter=OutputDevice.ChildCreates";
    std::string exe_s = exe.string();
    // posix_spawn wants writable char pointers, so the arguments point into the two local strings,
    // which must live until the call is done.
    char *argv[] = {exe_s.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The child's error output goes to a file, so the parent can simply wait and read it
    // afterwards; a full pipe could block the child.
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Set only around the spawn: the child inherits it through environ, while ChildCreates in the
    // parent still finds it unset and skips.
    setenv("VEXTOR_OUTPUT_CHILD", "1", 1);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe_s.c_str(), &fa, nullptr, argv, environ);
    unsetenv("VEXTOR_OUTPUT_CHILD");
    posix_spawn_file_actions_destroy(&fa);
    *status = -1;
    // If the spawn failed, status keeps -1, which does not decode as a normal exit, so the
    // caller's check fails.
    if (rc == 0) waitpid(pid, status, 0);
    std::ifstream in(err_path);
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove_all(dir);
    return err;
}

// The child's half: create must fail, and says so with its exit status.
TEST_F(OutputDevice, ChildCreates) {
    if (std::getenv("VEXTOR_OUTPUT_CHILD") == nullptr) GTEST_SKIP() << "run by MissingOrBrokenShaderFileFailsCreate";
    ::testing::internal::CaptureStderr();
    // Configure has to succeed even in a folder without a usable shader file; only create depends
    // on that file.
    ASSERT_EQ(output_pass_configure(1080), 0);
    int r = output_create(nullptr, t.device, t.queue, 64, 36, 64, 36);
    std::string text = ::testing::internal::GetCapturedStderr();
    // The capture took the text away from the real standard error, so it is written back for the
    // parent to find in its file.
    std::fputs(text.c_str(), stderr);
    EXPECT_EQ(r, -1);
}

TEST_F(OutputDevice, MissingOrBrokenShaderFileFailsCreate) {
    int status = 0;
    std::string err = create_in_folder("missing", nullptr, &status);
    // Exit status 0 means the child's expectations held: create returned -1, and the validation
    // check at tear-down passed after the failed creation too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
    EXPECT_NE(err.find("[OUTPUT] vs_main failed: 80070002\n"), std::string::npos) << err;
    // The parameter list is never closed, so the file is found but cannot compile. Here a
    // "vs_main: " line is expected besides the failure line.
    err = create_in_folder("broken", "float4 vs_main( {\n", &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
    EXPECT_NE(err.find("[OUTPUT] vs_main: "), std::string::npos) << err;
    EXPECT_NE(err.find("[OUTPUT] vs_main failed: 80004005\n"), std::string::npos) << err;
}

// Registered by configure, the pass is created by the renderer and draws every presented frame:
// the clear colour fills the content rectangle of the window's client area, black bars around it.
TEST(OutputRenderer, TheRegisteredPassPresentsTheFrameLetterboxed) {
    // The dummy video driver lets the window be created without a display.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    // This test does not use the fixture, so it clears the options itself, with two more that the
    // renderer is given.
    for (const char *name : {"PS3_WINDOW_MODE", "PS3_FRAME_GEN", "PS3_RENDER_RESOLUTION", "PS3_OUTPUT", "PS3_AA",
                             "PS3_DEBAND", "PS3_GRADE"})
        unsetenv(name);
    fs::path cache = fs::temp_directory_path() / ("vextor_output_renderer_" + std::to_string(getpid()));
    fs::remove_all(cache);
    fs::create_directories(cache);
    setenv("PS3_SHADERCACHE", cache.c_str(), 1);
    setenv("RSX_ACCUM_FRAME", "0", 1);
    gfx_debug_reset_counts();
    // The renderer creates its own device inside backend_init, so validation has to be requested
    // beforehand.
    gfx_debug_require(true, true);
    output_pass_reset();
    ::testing::internal::CaptureStderr();
    // Configure registers the pass, so it must run before backend_init makes the device; the later
    // register_output_pass call shows that registration is refused from then on.
    ASSERT_EQ(output_pass_configure(720), 0);
    ASSERT_NE(renderer_output_pass(), nullptr);
    ASSERT_EQ(backend_init(1280, 720, "test"), 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(g_renderer.output_created);
    EXPECT_TRUE(output_smaa_active());
    EXPECT_EQ(register_output_pass(nullptr), -1);  // the device exists
    EXPECT_NE(err.find("[OUTPUT] internal=1280x720 presentation="), std::string::npos) << err;

    SlotSurface none{};
    // The clear colour is packed with blue in the low byte, the read-back with red there:
    // 0xFF3366CC has red 33, green 66 and blue CC, which gfx_test_pixel returns as 0xFFCC6633.
    backend_clear_surface(&none, 0xF0, 0xFF3366CCu, 1.0f, 0);
    FlipRecord flip{1, 0, 0, 0};
    backend_guest_flip(nullptr, &flip);
    std::vector<uint8_t> px;
    uint32_t w = 0, h = 0;
    ASSERT_EQ(gfx_swapchain_read_presented(g_renderer.swap_chain, &px, &w, &h), GFX_OK);
    EXPECT_EQ(w, g_renderer.present_width);
    EXPECT_EQ(h, g_renderer.present_height);
    // Worked out from the size actually presented, as the window need not be 1280x720. A 1920x1200
    // window gives k = min(120, 133) = 120 and bars of (1200 - 1080) / 2 = 60 rows; 1280x720 gives
    // k = 80 and no bars.
    uint32_t k = std::min(w / 16, h / 9);
    uint32_t x0 = (w - 16 * k) / 2, y0 = (h - 9 * k) / 2;
    EXPECT_EQ(gfx_test_pixel(px, w, x0 + 8 * k, y0 + 4 * k), 0xFFCC6633u);
    EXPECT_EQ(gfx_test_pixel(px, w, x0, y0), 0xFFCC6633u);
    // Without a bar there is no row above the content, and y0 - 1 would wrap around to a huge
    // unsigned index. The same holds for x0 below.
    if (y0 > 0) {
        EXPECT_EQ(gfx_test_pixel(px, w, w / 2, y0 - 1), 0xFF000000u);
    }
    if (x0 > 0) {
        EXPECT_EQ(gfx_test_pixel(px, w, x0 - 1, h / 2), 0xFF000000u);
    }
    // Shut down before the counters are checked, so messages raised while the renderer releases
    // its objects count too.
    backend_shutdown();
    EXPECT_FALSE(output_smaa_active());
    gfx_test_expect_clean();
    output_pass_reset();
    unsetenv("RSX_ACCUM_FRAME");
    fs::remove_all(cache);
}

}  // namespace
