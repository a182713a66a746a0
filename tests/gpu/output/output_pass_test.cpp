// The output pass's options and content rectangle, without a device.
#include "gpu/frame_gen.h"
#include "gpu/output_pass.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Checks how environment options and window sizes turn into the pass's descriptor, its constants
// and its content rectangle, and compares the printed lines word for word. The OutputPass fixture
// clears options and pass state around each test; its configure helper sets the variables in the
// order of this array, resets the pass and then configures it. The tests walk tables of cases, and
// in the resize tests the outcome of one row can depend on the size accepted before it. The frame
// generation test stands apart and handles its own variable.
const char *const OPTIONS[] = {"PS3_WINDOW_MODE", "PS3_OUTPUT", "PS3_AA", "PS3_DEBAND", "PS3_GRADE"};

class OutputPass : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *name : OPTIONS) unsetenv(name);
        output_pass_reset();
    }
    void TearDown() override { SetUp(); }

    // Runs configure with the given options set (null = unset); returns its result and keeps
    // standard error.
    int configure(uint32_t default_height, const char *mode, const char *output, const char *aa,
                  const char *deband, const char *grade) {
        // Must keep the order of OPTIONS, since the loop pairs the two arrays by index.
        const char *values[] = {mode, output, aa, deband, grade};
        for (int i = 0; i < 5; ++i) {
            // An empty string is set as such and differs from null, so the tables can try both an
            // empty and an absent variable.
            if (values[i] != nullptr) setenv(OPTIONS[i], values[i], 1);
            else unsetenv(OPTIONS[i]);
        }
        // Clears what the previous case registered; otherwise a refused case could still show the
        // earlier descriptor.
        output_pass_reset();
        ::testing::internal::CaptureStderr();
        int r = output_pass_configure(default_height);
        err = ::testing::internal::GetCapturedStderr();
        return r;
    }
    std::string err;
};

TEST_F(OutputPass, OutputHeightGivesTheDescriptorSize) {
    // Sizes are whole 16:9 units: a height of 480 gives 480 / 9 = 53 units, hence 848x477. 480 and
    // 4320 are the accepted limits; 479, 4321, text without a number, an empty value and a number
    // too long to hold all fall back to the default height. "1080p" counts as 1080, which the
    // default of 720 in that row makes visible.
    const struct {
        uint32_t def;
        const char *output;
        uint32_t width, height;
    } cases[] = {
        {1080, nullptr, 1920, 1080}, {720, nullptr, 1280, 720},  {1080, "4k", 3840, 2160},
        {1080, "4K", 3840, 2160},    {1080, "4320", 7680, 4320}, {1080, "480", 848, 477},
        {1080, "479", 1920, 1080},   {1080, "4321", 1920, 1080}, {1080, "abc", 1920, 1080},
        {1080, "", 1920, 1080},      {720, "1080p", 1920, 1080}, {720, "99999999999999999999", 1280, 720},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(configure(c.def, nullptr, c.output, nullptr, nullptr, nullptr), 0) << err;
        const OutputPassDesc *d = output_pass_desc();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->width, c.width) << (c.output ? c.output : "(unset)");
        EXPECT_EQ(d->height, c.height) << (c.output ? c.output : "(unset)");
        EXPECT_EQ(d->context, nullptr);
        EXPECT_EQ(d->resize, &output_resize);
    }
}

TEST_F(OutputPass, OptionsAreAcceptedOrRefusedWithTheirLine) {
    // Names match in upper or lower case. Only an exact "0" turns deband off, so "off" and "00"
    // leave it on, while PS3_AA takes 1 and 0 but refuses "on", "true" and "01". Empty mode,
    // deband and grade values act as if unset. In rows with result -1 the smaa and deband_flag
    // columns are not looked at.
    const struct {
        const char *mode, *aa, *deband, *grade;
        int result;
        bool smaa;
        float deband_flag;
        const char *line;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, 0, true, 1.0f,
         "[OUTPUT] aa=smaa (3D scene only) grade=off (sat=1.00 con=1.00 gam=1.00)\n"},
        {"Windowed", "SMAA", "off", "Vivid", 0, true, 1.0f,
         "[OUTPUT] aa=smaa (3D scene only) grade=vivid (sat=1.18 con=1.06 gam=1.00)\n"},
        {"", "1", "0", "anime", 0, true, 0.0f,
         "[OUTPUT] aa=smaa (3D scene only) grade=anime (sat=1.32 con=1.14 gam=0.94)\n"},
        {"fullscreen", "OFF", "00", "OFF", 0, false, 1.0f,
         "[OUTPUT] aa=off (3D scene only) grade=off (sat=1.00 con=1.00 gam=1.00)\n"},
        {"borderless", "0", "", "", 0, false, 1.0f,
         "[OUTPUT] aa=off (3D scene only) grade=off (sat=1.00 con=1.00 gam=1.00)\n"},
        {nullptr, "on", nullptr, nullptr, -1, true, 0, "[OUTPUT] PS3_AA must be smaa or off\n"},
        {nullptr, "true", nullptr, nullptr, -1, true, 0, "[OUTPUT] PS3_AA must be smaa or off\n"},
        {nullptr, "01", nullptr, nullptr, -1, true, 0, "[OUTPUT] PS3_AA must be smaa or off\n"},
        {nullptr, nullptr, nullptr, "sepia", -1, true, 0, "[OUTPUT] PS3_GRADE must be off, vivid or anime\n"},
        {"tiny", nullptr, nullptr, nullptr, -1, true, 0,
         "[OUTPUT] PS3_WINDOW_MODE must be windowed, borderless or fullscreen\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.aa ? c.aa : "-") + "/" + (c.grade ? c.grade : "-") + "/" + (c.mode ? c.mode : "-"));
        EXPECT_EQ(configure(720, c.mode, nullptr, c.aa, c.deband, c.grade), c.result);
        // Full equality, so one line and nothing else may be printed; a refusal must not be
        // followed by the summary line.
        EXPECT_EQ(err, c.line);
        // A refused option must leave nothing behind: no descriptor, and no pass registered with
        // the renderer.
        if (c.result != 0) {
            EXPECT_EQ(output_pass_desc(), nullptr);
            EXPECT_EQ(renderer_output_pass(), nullptr);
            continue;
        }
        // Enabled is the choice made by the options; active also needs the created objects, so it
        // stays false here even when SMAA is chosen.
        EXPECT_EQ(output_smaa_enabled(), c.smaa);
        EXPECT_FALSE(output_smaa_active());  // no device yet
        const OutputPassDesc *d = output_pass_desc();
        EXPECT_EQ(d->smaa, c.smaa ? &output_smaa : nullptr);
        EXPECT_EQ(d->create, &output_create);
        EXPECT_EQ(d->record, &output_record);
        EXPECT_EQ(d->destroy, &output_destroy);
        EXPECT_EQ(d->record_hudless, &output_record_hudless);
        // Registered: the renderer holds a copy.
        ASSERT_NE(renderer_output_pass(), nullptr);
        EXPECT_EQ(renderer_output_pass()->width, d->width);
        EXPECT_EQ(renderer_output_pass()->smaa, d->smaa);
        const OutputConstants *k = output_pass_constants();
        EXPECT_EQ(k->deband, c.deband_flag);
    }
}

TEST_F(OutputPass, PresetsReachTheConstantWords) {
    const struct {
        const char *grade;
        float sat, con, gam, flag;
    } cases[] = {
        {"off", 1.0f, 1.0f, 1.0f, 0.0f},
        {"vivid", 1.18f, 1.06f, 1.0f, 1.0f},
        {"anime", 1.32f, 1.14f, 0.94f, 1.0f},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(configure(720, nullptr, nullptr, nullptr, nullptr, c.grade), 0);
        // Read by position rather than by member name, so moving a member of OutputConstants fails
        // here even though code using the names would still compile. Words 8 to 10 hold the
        // grade's values and word 11 is 0 only for "off".
        const float *words = reinterpret_cast<const float *>(output_pass_constants());
        // Exact comparison is possible because the presets are expected to arrive as the same
        // float literals, without arithmetic on the way.
        EXPECT_EQ(words[8], c.sat) << c.grade;
        EXPECT_EQ(words[9], c.con) << c.grade;
        EXPECT_EQ(words[10], c.gam) << c.grade;
        EXPECT_EQ(words[11], c.flag) << c.grade;
        EXPECT_EQ(words[12], 1.0f) << c.grade;
    }
}

TEST_F(OutputPass, ResizeLetterboxesIntoTheLargestCentredSixteenByNine) {
    // The unit is min(w / 16, h / 9) in whole numbers and the rest is halved. 1281x721 gives 80
    // units and a spare pixel each way, which halves to an offset of 0; 17x10 gives the smallest
    // content, 16x9; 15x900 and 1000x8 give no unit and are refused.
    const struct {
        uint32_t w, h;
        int result;
        OutputContentRect rect;
    } cases[] = {
        {1280, 1024, 0, {0, 152, 1280, 720}},
        {2560, 1080, 0, {320, 0, 1920, 1080}},
        {1920, 1080, 0, {0, 0, 1920, 1080}},
        {1281, 721, 0, {0, 0, 1280, 720}},
        {17, 10, 0, {0, 0, 16, 9}},
        {15, 900, -1, {320, 0, 1920, 1080}},
        {1000, 8, -1, {320, 0, 1920, 1080}},
    };
    for (const auto &c : cases) {
        // Each refused size keeps the rectangle of the last accepted one, 2560x1080.
        if (c.result != 0) {
            // Done before the capture starts, so the line this resize may print does not end up in
            // e, which has to be empty for a refusal.
            ASSERT_EQ(output_resize(nullptr, 2560, 1080), 0);
        }
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(output_resize(nullptr, c.w, c.h), c.result) << c.w << "x" << c.h;
        std::string e = ::testing::internal::GetCapturedStderr();
        OutputContentRect r = output_content_rect();
        EXPECT_EQ(r.x, c.rect.x) << c.w << "x" << c.h;
        EXPECT_EQ(r.y, c.rect.y) << c.w << "x" << c.h;
        EXPECT_EQ(r.width, c.rect.width) << c.w << "x" << c.h;
        EXPECT_EQ(r.height, c.rect.height) << c.w << "x" << c.h;
        if (c.result != 0) {
            EXPECT_EQ(e, "");
        }
        // The constants must agree with the rectangle after a refusal as well, so a resize that
        // changed only one of them would fail.
        const OutputConstants *k = output_pass_constants();
        EXPECT_EQ(k->content_width, r.width);
        EXPECT_EQ(k->content_height, r.height);
        EXPECT_EQ(k->content_x, r.x);
        EXPECT_EQ(k->content_y, r.y);
    }
}

TEST_F(OutputPass, ResizePrintsOnlyWhenTheSizeChanges) {
    // The order matters, as each step is compared with the last accepted size. The refused 15x900
    // must not replace it, so the 1280x1024 after it still prints nothing. The render size reads
    // 0x0 because no create has supplied one.
    const struct {
        uint32_t w, h;
        const char *line;
    } steps[] = {
        {1280, 1024, "[OUTPUT] render=0x0 client=1280x1024 content=1280x720+0+152\n"},
        {1280, 1024, ""},
        {15, 900, ""},
        {1280, 1024, ""},
        {2560, 1080, "[OUTPUT] render=0x0 client=2560x1080 content=1920x1080+320+0\n"},
    };
    for (const auto &s : steps) {
        ::testing::internal::CaptureStderr();
        output_resize(nullptr, s.w, s.h);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), s.line) << s.w << "x" << s.h;
    }
}

// Frame generation is not packaged here: "fsr3" (exactly) only says so, registers nothing and lets
// start-up go on.
TEST(FrameGeneration, Fsr3IsReportedUnavailableWithoutStoppingStartUp) {
    // Only the exact lower-case word counts: capitals or a trailing space are treated like an
    // unset variable and print nothing.
    const struct {
        const char *value;
        const char *line;
    } cases[] = {{"fsr3", "[fsr3] frame generation is not available on this system\n"},
                 {"FSR3", ""},
                 {"fsr3 ", ""},
                 {nullptr, ""}};
    // Nothing is reset between the rows, so fsr3_register has to read the variable again on each
    // call.
    for (const auto &c : cases) {
        if (c.value != nullptr) setenv("PS3_FRAME_GEN", c.value, 1);
        else unsetenv("PS3_FRAME_GEN");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(fsr3_register(), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(renderer_frame_generation(), nullptr);
        EXPECT_FALSE(fsr3_active());
        EXPECT_EQ(fsr3_dispatch_count(), 0u);
    }
    // There is no fixture to clean up here, so the variable is cleared for the tests that follow.
    unsetenv("PS3_FRAME_GEN");
}

}  // namespace
