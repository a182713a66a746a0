// The inert engine and live-draw hooks: their switches, notes and trace lines.
#include "gpu/rsx/rsx_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(EngineHooks, DispatchModeStaysOffWhateverIsAsked) {
    setenv("PS3VEXTOR_RSX_ENGINE", "dispatch", 1);
    rsx_engine_reset_switches();
    EXPECT_EQ(rsx_engine_dispatch_mode(), 0);
    unsetenv("PS3VEXTOR_RSX_ENGINE");
}

TEST(EngineHooks, LiveDrawSwitchReadsItsFirstCharacter) {
    struct Row {
        const char *value;
        int on;
    };
    // "0x1" must read as off although a number parser would see 1, and "yes" as on although it
    // would see 0, so these rows tell a first-character check from a numeric one. The null row
    // stands for an unset variable.
    for (Row r : {Row{"0", 0}, Row{"0x1", 0}, Row{"1", 1}, Row{"yes", 1}, Row{nullptr, 0}}) {
        if (r.value != nullptr) {
            setenv("RSX_LIVE_DRAW", r.value, 1);
        } else {
            unsetenv("RSX_LIVE_DRAW");
        }
        // Reset after each change of the environment, so that the query cannot answer from the row
        // before.
        rsx_engine_reset_switches();
        EXPECT_EQ(rsx_live_draw_enabled(), r.on) << (r.value ? r.value : "unset");
    }
    unsetenv("RSX_LIVE_DRAW");
}

TEST(EngineHooks, NotesAndTheFlipBuffer) {
    rsx_engine_set_display_buffer(8, 0, 0x100, 5120, 1280, 720);
    EXPECT_EQ(rsx_engine_display_note(8).valid, 0u);
    // Width 0 makes the note invalid, yet its offset is still stored.
    rsx_engine_set_display_buffer(2, 0, 0x100, 5120, 0, 720);
    RsxDisplayNote n = rsx_engine_display_note(2);
    EXPECT_EQ(n.offset, 0x100u);
    EXPECT_EQ(n.valid, 0u);
    // Index 9 reads back as 1, its remainder on division by 8.
    rsx_engine_set_flip_buffer(9);
    EXPECT_EQ(rsx_engine_flip_buffer(), 1u);
    EXPECT_EQ(live_draw_blit(0, 0, 1, 0, 0, 1, 1, 1), 0);
    EXPECT_EQ(live_draw_resolve(0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1, 1), 0);
}

TEST(EngineHooks, LiveDrawDisplayLineAndTheVertexStateTraceCap) {
    testing::internal::CaptureStderr();
    // Index 8 must print nothing: the comparison below covers the whole captured text, which holds
    // just the line for buffer 1.
    live_draw_set_display_buffer(8, 0, 0x100, 5120, 1280, 720);
    live_draw_set_display_buffer(1, 0, 0x200, 5120, 1280, 720);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[live-draw] display buffer 1 = loc0:0x00000200 pitch=5120 1280x720\n");
    EXPECT_EQ(live_draw_display_note(1).valid, 1u);
    setenv("RSX_VERTEX_STATE_TRACE", "1", 1);
    rsx_engine_reset_switches();
    testing::internal::CaptureStderr();
    // 600 calls pass the cap of 512 lines while cycling through the 16 registers 0x1740 to 0x177C.
    for (int i = 0; i < 600; i++) live_draw_feed_method(0x1740 + 4 * (i % 16), static_cast<uint32_t>(i));
    live_draw_feed_method(0x0210, 1);  // not a vertex-state method
    err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (char c : err) lines += c == '\n' ? 1 : 0;
    EXPECT_EQ(lines, 512u);
    // rfind from position 0 can match at the very start alone, so this checks the first line.
    EXPECT_EQ(err.rfind("[rsx-vstate] frame=0 raw=0x1740 sub=0 canonical=0x1740 arg=0x00000000\n", 0), 0u);
    unsetenv("RSX_VERTEX_STATE_TRACE");
}

}  // namespace
