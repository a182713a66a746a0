// The picker's hand-over between the game's thread and the frame-clock thread: answers by keyboard,
// pad and mouse, shutdown while waiting, the release wait, serialised picks, and hostile lists.
#include "picker_fixture.h"

#include "settings/vk_keys.h"

#include <cstdio>

using namespace picker_test;

namespace {

// Plays both sides of a pick: a Pick waits for its answer while the test sends window messages,
// runs frames that poll the pad, or shuts the overlay down. The fakes supply clock, keys, mouse
// and pad, and the shared g_picker atomics show what the picker made of them. A test waits for
// wait_open before it sends input, since earlier input would meet a closed picker, and for
// finished before it takes the result: 1 for a choice, 0 for a cancel, -1 for a refusal.
constexpr uint16_t CELL_UP = 0x0010;
constexpr uint16_t CELL_DOWN = 0x0040;
constexpr uint16_t CELL_CROSS = 0x4000;
constexpr uint16_t CELL_CIRCLE = 0x2000;

// The count is a field apart from the vector, so a test can hand over a count that disagrees with
// the list.
Pick two_entries() {
    Pick p;
    SaveDataListEntry a = entry("GAME-00");
    SaveDataListEntry b{};
    std::memset(b.dir_name, 'B', sizeof b.dir_name);  // no NUL: the name is clamped to 31 bytes
    p.entries = {a, b};
    p.count = 2;
    return p;
}

// The index is part of the name, so the name that comes back tells which row was chosen: focus 9
// returns DATA-09.
Pick n_entries(int n) {
    Pick p;
    for (int i = 0; i < n; i++) {
        char name[32];
        std::snprintf(name, sizeof name, "DATA-%02d", i);
        p.entries.push_back(entry(name));
    }
    p.count = static_cast<uint32_t>(n);
    return p;
}

TEST_F(PickerTest, KeyboardMovesClampAndEnterChoosesTheFocusedEntry) {
    Pick p = two_entries();
    p.start();
    ASSERT_TRUE(wait_open());
    EXPECT_TRUE(savedata_ui_owns_input());
    frame();
    EXPECT_EQ(key(VKEY_DOWN), 1);
    EXPECT_EQ(key(VKEY_DOWN), 1);  // clamped at the last entry
    EXPECT_EQ(g_picker.focus.load(), 1);
    EXPECT_EQ(key(VKEY_RETURN), 1);
    ASSERT_TRUE(p.finished());
    EXPECT_EQ(p.result.get(), 1);
    // The result has 31 letters, so the terminator still fits the 32-byte name.
    EXPECT_EQ(std::string(p.out), std::string(31, 'B'));
    EXPECT_FALSE(savedata_ui_owns_input());
}

TEST_F(PickerTest, EscapeCancelsAndLaterAnswersAreIgnored) {
    Pick p = two_entries();
    p.start(1);
    ASSERT_TRUE(wait_open());
    key(VKEY_ESCAPE);
    // Escape has already answered, and the first answer stands; were Enter to win, the result
    // would be 1 and out would hold a name.
    key(VKEY_RETURN);
    ASSERT_TRUE(p.finished());
    EXPECT_EQ(p.result.get(), 0);
    EXPECT_EQ(p.out[0], 'x');  // out untouched on cancel
}

// Paging moves by the four visible rows and clamps at the ends: 0, 4, 8, then 9 instead of 12, and
// back to 5. A key without a function, such as A, leaves the focus alone but is still consumed.
TEST_F(PickerTest, KeysCoverTheWholeList) {
    Pick p = n_entries(10);
    p.start();
    ASSERT_TRUE(wait_open());
    struct Step {
        uint32_t vk;
        int32_t focus;
    } steps[] = {{VKEY_NEXT, 4}, {VKEY_NEXT, 8}, {VKEY_NEXT, 9}, {VKEY_PRIOR, 5}, {VKEY_HOME, 0},
                 {VKEY_UP, 0},   {VKEY_END, 9},  {'A', 9}};
    for (const Step &s : steps) {
        EXPECT_EQ(key(s.vk), 1);
        EXPECT_EQ(g_picker.focus.load(), s.focus) << s.vk;
    }
    savedata_overlay_message(0, WM_MOUSEWHEEL, static_cast<uint64_t>(120) << 16, 0);
    EXPECT_EQ(g_picker.focus.load(), 8);
    // The wheel delta is the signed high word of wparam. Going through uint16_t turns -120 into
    // 0xFF88, so no sign bits spill into the upper half of the 64-bit value. A positive delta
    // moves up the list.
    savedata_overlay_message(0, WM_MOUSEWHEEL, static_cast<uint64_t>(static_cast<uint16_t>(-120)) << 16, 0);
    EXPECT_EQ(g_picker.focus.load(), 9);
    key(VKEY_SPACE);
    ASSERT_TRUE(p.finished());
    EXPECT_EQ(p.result.get(), 1);
    EXPECT_STREQ(p.out, "DATA-09");
}

TEST_F(PickerTest, ShutdownWhileWaitingCancelsAndLaterPicksAreRefused) {
    // Capturing starts before the pick and is read after both picks have finished, so the log line
    // of the cancelled one is in it.
    testing::internal::CaptureStdout();
    Pick p = two_entries();
    p.start();
    ASSERT_TRUE(wait_open());
    savedata_overlay_shutdown(0);
    ASSERT_TRUE(p.finished());
    EXPECT_EQ(p.result.get(), 0);
    Pick later = two_entries();
    later.start();
    ASSERT_TRUE(later.finished());
    EXPECT_EQ(later.result.get(), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[savedata-ui] load -> '(cancelled)'"), std::string::npos) << out;
    EXPECT_FALSE(savedata_ui_ready());
}

TEST_F(PickerTest, ClosingAtTheTearDownCancelsTheOpenPickAndRefusesLaterOnesAtOnce) {
    testing::internal::CaptureStdout();
    Pick p = two_entries();
    p.start();
    ASSERT_TRUE(wait_open());
    // Closing answers the open pick as cancelled, as the shutdown does, and the confirm after it
    // can no longer change that answer.
    savedata_ui_close();
    savedata_ui_confirm();  // too late: the close answered it
    ASSERT_TRUE(p.finished());
    EXPECT_EQ(p.result.get(), 0);
    // A save call that reaches the picker after the close must not wait for an answer.
    Pick later = two_entries();
    later.start();
    ASSERT_TRUE(later.finished());
    EXPECT_EQ(later.result.get(), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[savedata-ui] load -> '(cancelled)'"), std::string::npos) << out;
}

TEST_F(PickerTest, PicksBeforeReadyOrWithoutDrawingAreRefused) {
    // Takes back the ready state, so the pick is refused instead of waiting for a frame clock that
    // is not there.
    savedata_ui_reset_for_tests();
    Pick p = two_entries();
    p.start();
    ASSERT_TRUE(p.finished());
    EXPECT_EQ(p.result.get(), -1);
    // The overlay is up but cannot draw: a pick would wait for ever on a picker nobody sees.
    savedata_ui_mark_ready(false);
    EXPECT_FALSE(savedata_ui_ready());
    p.start();
    ASSERT_TRUE(p.finished());
    EXPECT_EQ(p.result.get(), -1);
    EXPECT_FALSE(savedata_ui_owns_input());
}

TEST_F(PickerTest, ButtonHeldAtOpenActsOnlyAfterANewPress) {
    // Set before the pick starts, so both buttons are already down when it opens.
    fakes().pad_buttons = CELL_CROSS | CELL_DOWN;
    Pick p = two_entries();
    p.start();
    ASSERT_TRUE(wait_open());
    for (int i = 0; i < 3; i++) {
        // Each step is longer than the 221 ms repeat time, so a Down held since the opening would
        // move the focus if it counted.
        fakes().now += 500;
        frame();
    }
    EXPECT_EQ(g_picker.focus.load(), 0);
    EXPECT_FALSE(p.finished(0));
    fakes().pad_buttons = 0;
    // The picker must see one frame with the buttons up; only then does the next Cross count as a
    // new press.
    frame();
    fakes().pad_buttons = CELL_CROSS;
    frame();
    // Let go at once, because the pick does not return while the button is held, short of the
    // release wait's poll limit.
    fakes().pad_buttons = 0;
    ASSERT_TRUE(p.finished());
    EXPECT_EQ(p.result.get(), 1);
    EXPECT_STREQ(p.out, "GAME-00");
}

TEST_F(PickerTest, HeldDirectionRepeatsAfter221msAndCrossInARepeatFrameIsIgnored) {
    Pick p = n_entries(6);
    p.start();
    ASSERT_TRUE(wait_open());
    Fakes &f = fakes();
    // Records the pad with nothing pressed. Without this frame, the Down below would count as held
    // since the opening and be ignored.
    frame();  // baseline
    f.now = 200000;
    f.pad_buttons = CELL_DOWN;
    frame();
    EXPECT_EQ(g_picker.focus.load(), 1);
    // 220 ms after the press, one short of the repeat; at 200221 the focus moves again.
    f.now = 200220;
    frame();
    EXPECT_EQ(g_picker.focus.load(), 1);
    f.now = 200221;
    frame();
    EXPECT_EQ(g_picker.focus.load(), 2);
    // 221 ms after the last repeat, so the next one is due in the same frame as the new Cross. The
    // repeat wins and the Cross is dropped.
    f.now = 200442;
    f.pad_buttons = CELL_DOWN | CELL_CROSS;
    frame();
    EXPECT_EQ(g_picker.focus.load(), 3);
    EXPECT_FALSE(p.finished(0));
    f.now = 200443;
    frame();  // Cross still held: no new press
    EXPECT_FALSE(p.finished(0));
    // Circle was up in the frame before, so it is a new press and cancels.
    f.pad_buttons = CELL_CIRCLE;
    frame();
    f.pad_buttons = 0;
    ASSERT_TRUE(p.finished());
    EXPECT_EQ(p.result.get(), 0);
}

TEST_F(PickerTest, ReleaseWaitKeepsTheInputWhileEnterIsDown) {
    Pick p = two_entries();
    p.start();
    ASSERT_TRUE(wait_open());
    // The fake holds keys as bits indexed by virtual-key code; Enter is 13, so this is bit 13. It
    // is set before the key message, or the release wait could find the key up and end at once.
    fakes().keys0 = 1u << VKEY_RETURN;
    key(VKEY_RETURN);
    // Releasing: the answer is taken, the keys still belong to the picker.
    for (int i = 0; i < 2000 && g_picker.open.load() != 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(p.finished(20));
    EXPECT_TRUE(savedata_ui_owns_input());
    EXPECT_EQ(key(VKEY_RETURN), 1);
    EXPECT_EQ(savedata_overlay_message(0, WM_LBUTTONDOWN, 1, point(10, 10)), 1);
    // Only input is held back during the release wait; a size message still goes through to the
    // renderer.
    EXPECT_EQ(savedata_overlay_message(0, WM_SIZE, 0, 0), 0);
    fakes().keys0 = 0;
    ASSERT_TRUE(p.finished());
    EXPECT_EQ(p.result.get(), 1);
    EXPECT_FALSE(savedata_ui_owns_input());
}

TEST_F(PickerTest, ReleaseWaitEndsAfterFortyPolls) {
    Pick p = two_entries();
    p.start();
    ASSERT_TRUE(wait_open());
    // The button is never let go, so only the poll limit can end the wait. The fake counts one
    // sleep for each poll.
    fakes().mouse = WINDOW_MOUSE_LEFT;  // held for ever
    key(VKEY_ESCAPE);
    ASSERT_TRUE(p.finished(5000));
    EXPECT_EQ(p.result.get(), 0);
    EXPECT_EQ(fakes().sleeps.load(), 40);
    // Without PC controls only the pad counts.
    fakes().pc_controls = false;
    fakes().sleeps = 0;
    p.start();
    ASSERT_TRUE(wait_open());
    // Cancelled without a key: a key needs PC controls, and turning them off again after it would
    // race the game thread's release wait.
    savedata_ui_cancel();
    ASSERT_TRUE(p.finished());
    EXPECT_EQ(fakes().sleeps.load(), 0);
}

TEST_F(PickerTest, TwoPicksAreServed) {
    Pick a = two_entries();
    Pick b = n_entries(3);
    a.start();
    ASSERT_TRUE(wait_open());
    // No frame runs while this is set, so Up never moves the focus; it only keeps the first pick
    // from returning after its answer.
    fakes().pad_buttons = CELL_UP;  // holds a in its release wait
    b.start(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Still the first list's two entries. Had the second pick opened, it would have replaced them
    // with its three.
    EXPECT_EQ(g_picker.count.load(), 2);  // b waits for a
    key(VKEY_DOWN);
    key(VKEY_RETURN);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(b.finished(0));
    EXPECT_EQ(g_picker.count.load(), 2);  // a is releasing: b has not opened yet
    fakes().pad_buttons = 0;
    ASSERT_TRUE(a.finished());
    EXPECT_EQ(a.result.get(), 1);
    // The second pick opens only once the first has returned, so this waits for the second list.
    ASSERT_TRUE(wait_open());
    EXPECT_EQ(g_picker.count.load(), 3);
    EXPECT_EQ(g_picker.is_save.load(), 1u);
    key(VKEY_END);
    key(VKEY_RETURN);
    ASSERT_TRUE(b.finished());
    EXPECT_EQ(b.result.get(), 1);
    EXPECT_STREQ(b.out, "DATA-02");
}

// The shutdown can land before the pick opens (-1) or while it waits (0), and either is right. A
// lost wake-up would leave the pick waiting and show as the 5-second timeout. Yielding in even
// rounds varies which side gets there first.
TEST_F(PickerTest, ShutdownRacingThePickStartIsNeverLost) {
    for (int i = 0; i < 200; i++) {
        // The shutdown of the round before took the ready state away; without this, later rounds
        // would be refused and test no race.
        savedata_ui_mark_ready(true);
        Pick p = two_entries();
        p.start();
        if (i % 2 == 0) std::this_thread::yield();
        savedata_overlay_shutdown(0);
        ASSERT_TRUE(p.finished(5000)) << "round " << i;
        int32_t r = p.result.get();
        EXPECT_TRUE(r == -1 || r == 0) << r;
        EXPECT_FALSE(savedata_ui_owns_input());
    }
}

// Builds the four states from the busy and open flags without running a pick: releasing is busy
// without open, and the last state is open with PC controls off. Keys and mouse are swallowed even
// then, so they do not reach the game. The messages 0x010A and 0x020F lie just past the consumed
// key and mouse ranges.
TEST_F(PickerTest, MessagesConsumedByState) {
    enum State { CLOSED, OPEN, RELEASING, PC_OFF };
    struct Row {
        uint32_t message;
        int closed, open, releasing, pc_off;
    } rows[] = {
        {WM_KEYDOWN, 0, 1, 1, 1},       {WM_KEYUP, 0, 1, 1, 1},       {0x0109, 0, 1, 1, 1},
        {WM_MOUSEMOVE, 0, 1, 1, 1},     {WM_LBUTTONUP, 0, 1, 1, 1},   {WM_MOUSEWHEEL, 0, 1, 1, 1},
        {WM_MOUSELAST, 0, 1, 1, 1},     {WM_INPUT, 0, 1, 1, 1},       {WM_MOUSELEAVE, 0, 0, 0, 0},
        {WM_KILLFOCUS, 0, 0, 0, 0},     {WM_SIZE, 0, 0, 0, 0},        {WM_SETCURSOR, 0, 1, 0, 0},
        {0x010A, 0, 0, 0, 0},           {0x020F, 0, 0, 0, 0},
    };
    // The low word is the hit-test code and the high word the mouse message behind it, as Windows
    // packs WM_SETCURSOR.
    int64_t setcursor = HTCLIENT | (static_cast<int64_t>(WM_MOUSEMOVE) << 16);
    for (State st : {CLOSED, OPEN, RELEASING, PC_OFF}) {
        // Clears the flags the state before had set, since g_picker is shared by the whole run.
        savedata_ui_reset_for_tests();
        fakes().pc_controls = st != PC_OFF;
        if (st != CLOSED) g_picker.busy.store(1);
        if (st == OPEN || st == PC_OFF) g_picker.open.store(1);
        for (const Row &r : rows) {
            int want = st == CLOSED ? r.closed : st == OPEN ? r.open : st == RELEASING ? r.releasing : r.pc_off;
            // Keys other than the picker's own: no action, but consumed all the same.
            uint64_t wparam = r.message == WM_KEYDOWN ? 'Q' : 0;
            int64_t lparam = r.message == WM_SETCURSOR ? setcursor : 0;
            // Both sides are reduced to zero or non-zero, so the exact return value does not
            // matter here.
            EXPECT_EQ(savedata_overlay_message(0, r.message, wparam, lparam) != 0, want != 0)
                << "state " << st << " message 0x" << std::hex << r.message;
        }
    }
    // The cursor message for another part of the window is left to the renderer.
    savedata_ui_reset_for_tests();
    g_picker.open.store(1);
    fakes().pc_controls = true;
    EXPECT_EQ(savedata_overlay_message(0, WM_SETCURSOR, 0, 2), 0);
}

TEST_F(PickerTest, MouseHoversClicksAndDoubleClicks) {
    Pick p = n_entries(3);
    p.start();
    ASSERT_TRUE(wait_open());
    // The hit test reads the rectangle this frame stores, so it has to run before the first mouse
    // message.
    frame();  // the frame's rectangle: 1280 x 720, s = 1, panel at (80, 40)
    // Over the confirm button: hover -1, the focus stays.
    savedata_overlay_message(0, WM_MOUSEMOVE, 0, point(80 + 800, 40 + 590));
    EXPECT_EQ(g_picker.hover.load(), -1);
    // Cleared so that the redraw request seen below can only come from the mouse leaving.
    g_picker.dirty.store(0);
    savedata_overlay_message(0, WM_MOUSELEAVE, 0, 0);
    EXPECT_EQ(g_picker.hover.load(), -3);
    EXPECT_EQ(g_picker.dirty.load(), 1u);
    // Over row 2: focus follows.
    savedata_overlay_message(0, WM_MOUSEMOVE, 0, point(80 + 40, 40 + 134 + 212 + 5));
    EXPECT_EQ(g_picker.focus.load(), 2);
    // A single click on a row moves the focus there and leaves the pick open.
    EXPECT_EQ(savedata_overlay_message(0, WM_LBUTTONDOWN, 1, point(80 + 40, 40 + 134 + 106 + 5)), 1);
    EXPECT_EQ(g_picker.focus.load(), 1);
    // A double click off the rows does nothing; on a row it confirms the focused entry.
    savedata_overlay_message(0, WM_LBUTTONDBLCLK, 1, point(5, 5));
    EXPECT_FALSE(p.finished(10));
    savedata_overlay_message(0, WM_LBUTTONDBLCLK, 1, point(80 + 40, 40 + 134 + 106 + 5));
    ASSERT_TRUE(p.finished());
    EXPECT_EQ(p.result.get(), 1);
    EXPECT_STREQ(p.out, "DATA-01");
    // The cancel button.
    p.start();
    ASSERT_TRUE(wait_open());
    frame();
    // The cancel button spans x 948 to 1087 and y 572 to 615 in the panel, so (950, 600) is
    // inside. The press alone answers, without a release.
    savedata_overlay_message(0, WM_LBUTTONDOWN, 1, point(80 + 950, 40 + 600));
    ASSERT_TRUE(p.finished());
    EXPECT_EQ(p.result.get(), 0);
}

TEST_F(PickerTest, CursorIsTheArrowWhileOpenAndRestoredAfter) {
    fakes().window = true;
    Pick p = two_entries();
    p.start();
    ASSERT_TRUE(wait_open());
    frame();
    // The arrow is set in the first frame after the opening, not in each one: the second frame
    // leaves the count at 1.
    EXPECT_EQ(fakes().arrow_sets.load(), 1);
    frame();
    EXPECT_EQ(fakes().arrow_sets.load(), 1);
    EXPECT_EQ(savedata_overlay_message(0, WM_SETCURSOR, 0, HTCLIENT), 1);
    EXPECT_EQ(fakes().arrow_sets.load(), 2);
    key(VKEY_ESCAPE);
    ASSERT_TRUE(p.finished());
    // The saved cursor is put back by the next frame, not by the pick's return, so a frame has to
    // run before the check.
    frame();
    EXPECT_NE(fakes().cursor.load(), nullptr);
    EXPECT_EQ(fakes().arrow_sets.load(), 2);  // the saved cursor is back
    EXPECT_EQ(fakes().notices.load(), 1);
}

TEST_F(PickerTest, HostileListsAndOutputSizes) {
    // A count that is negative as i32 lists nothing (and reads nothing).
    {
        Pick p = two_entries();
        // As a signed 32-bit number this is -1, which is treated as an empty list; the focus of 1
        // is then out of range and becomes 0.
        p.count = 0xFFFFFFFFu;
        p.focus = 1;
        p.start();
        ASSERT_TRUE(wait_open());
        EXPECT_EQ(g_picker.count.load(), 0);
        EXPECT_EQ(g_picker.focus.load(), 0);
        key(VKEY_RETURN);  // nothing to confirm
        EXPECT_FALSE(p.finished(10));
        key(VKEY_ESCAPE);
        ASSERT_TRUE(p.finished());
        EXPECT_EQ(p.result.get(), 0);
    }
    // The list is cut to 32 entries, and a focus outside the shown ones falls back to 0: with 40
    // entries, 31 is the last valid focus and 32 the first invalid one.
    struct Case {
        uint32_t count;
        int32_t focus;
        int32_t shown, focused;
    } cases[] = {{40, 32, 32, 0}, {40, -1, 32, 0}, {40, 31, 32, 31}, {0, 0, 0, 0}, {3, 3, 3, 0}};
    for (const Case &c : cases) {
        // At least one entry, so the vector is not empty even where the count passed is 0.
        Pick p = n_entries(static_cast<int>(std::max<uint32_t>(c.count, 1)));
        p.count = c.count;
        p.focus = c.focus;
        p.start();
        ASSERT_TRUE(wait_open());
        EXPECT_EQ(g_picker.count.load(), c.shown);
        EXPECT_EQ(g_picker.focus.load(), c.focused);
        key(VKEY_ESCAPE);
        ASSERT_TRUE(p.finished());
    }
    // The name is cut to the buffer with room for its terminator: five bytes hold DATA and the
    // NUL, one byte the NUL alone. With size 0 nothing is written, yet the pick still reports a
    // choice.
    struct Out {
        size_t size;
        const char *want;
    } outs[] = {{0, ""}, {1, ""}, {5, "DATA"}, {32, "DATA-00"}};
    for (const Out &o : outs) {
        Pick p = n_entries(1);
        p.out_size = o.size;
        p.start();
        ASSERT_TRUE(wait_open());
        key(VKEY_RETURN);
        ASSERT_TRUE(p.finished());
        EXPECT_EQ(p.result.get(), 1);
        if (o.size == 0) {
            EXPECT_EQ(p.out[0], 'x');
        } else {
            EXPECT_STREQ(p.out, o.want);
        }
        // The buffer is filled with x beforehand, so the byte just past the given size shows an
        // overrun.
        EXPECT_EQ(p.out[o.size], 'x') << "wrote past out";
    }
}

TEST_F(PickerTest, PromptFamilyChangeAsksForARedraw) {
    Pick p = two_entries();
    p.start();
    ASSERT_TRUE(wait_open());
    // The first frame stores the current family, so the next one finds no difference and leaves
    // dirty at 0.
    frame();
    g_picker.dirty.store(0);
    frame();
    EXPECT_EQ(g_picker.dirty.load(), 0u);
    fakes().prompt = 3;
    frame();
    EXPECT_EQ(g_picker.dirty.load(), 1u);
    EXPECT_EQ(g_picker.prompt_family.load(), 3u);
    key(VKEY_ESCAPE);
    ASSERT_TRUE(p.finished());
}

TEST_F(PickerTest, LegacyPadServesWhenTheInputThreadDoesNotRun) {
    // Static, because the lambda below captures nothing and can reach only variables of static
    // duration.
    static std::atomic<uint16_t> legacy{0};
    savedata_ui_ops.legacy_pad_state = [](LegacyPadState *out) {
        *out = LegacyPadState{};
        out->buttons = legacy.load();
        return true;
    };
    fakes().input_thread = false;
    Pick p = two_entries();
    p.start();
    ASSERT_TRUE(wait_open());
    // The baseline frame again, so that the Down after it counts as a new press on this pad too.
    frame();
    legacy = XPAD_DPAD_DOWN;
    frame();
    EXPECT_EQ(g_picker.focus.load(), 1);
    // B is new while Down stays held and no repeat is due, so it cancels the pick.
    legacy = XPAD_DPAD_DOWN | XPAD_B;
    frame();
    legacy = 0;
    ASSERT_TRUE(p.finished());
    EXPECT_EQ(p.result.get(), 0);
}

}  // namespace
