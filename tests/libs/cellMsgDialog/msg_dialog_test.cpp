// cellMsgDialog: the answer rules per button kind and MSGDIALOG_ANSWER, answers that arrive only at
// the next callback check, no-button dialogs that wait for a close or for the timer, close and abort,
// the progress bars, and the close row that reads its delay from f1.
//
// The settings are read once per process; each case runs in a process of its own under ctest.
#include "libs/cellMsgDialog/cell_msg_dialog.h"

#include "libs/cellSysutil/cell_sysutil.h"
#include "runtime/ppu/ppu_context.h"
#include "tests/libs/cellSysutil/fake_guest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

// MEM is the base of the 0x1000 bytes that SetUp clears. MSG lies 0x100 into them, so the longest
// text written here, 400 characters and a terminator, still fits.
constexpr uint32_t MEM = 0x10020000u;
constexpr uint32_t MSG = MEM + 0x100;

// The calls return a 64-bit register value, and an error code may come back sign-extended. Cutting
// it to the low word lets it compare equal to the 32-bit constants.
uint32_t rc(uint64_t v) { return static_cast<uint32_t>(v); }

// Collects what the callback receives, one entry per run, so the size of got also tells how often
// it ran.
struct Answers {
    std::vector<std::pair<int32_t, uint32_t>> got;  // (result, userdata)
    uint32_t fn = 0;
};

class MsgDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_guest::reserve_and_clear(MEM, 0x1000);
        fake_guest::install();
        // The lambda appends to this fixture's answers. The result is turned into a signed number
        // so that the -1 of a button-less dialog compares as -1 and not as 0xFFFFFFFF.
        answers.fn = fake_guest::add([this](uint64_t r, uint64_t u, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                            uint64_t) {
            answers.got.push_back({static_cast<int32_t>(r), rc(u)});
            return 0;
        });
    }
    // Opens a dialog with the recording callback. A null msg is passed as guest address 0, and any
    // other text is written to MSG, replacing that of the previous call. 0x77 is the default
    // userdata, which must come back unchanged with the answer.
    uint32_t open(uint32_t type, const char *msg, uint32_t userdata = 0x77) {
        uint32_t m = 0;
        if (msg != nullptr) {
            fake_guest::put_text(MSG, msg);
            m = MSG;
        }
        return rc(cellMsgDialogOpen2_hle(type, m, answers.fn, userdata, 0, 0, 0, 0));
    }
    // Queued answers are expected to run in here, so the tests call it separately from open() to
    // tell a queued answer from a delivered one.
    void check() { cellSysutilCheckCallback_hle(0, 0, 0, 0, 0, 0, 0, 0); }
    Answers answers;
};

TEST_F(MsgDialogTest, ButtonDialogsAreAnsweredAtTheNextCheck) {
    testing::internal::CaptureStdout();
    struct Case {
        uint32_t type;
        const char *msg;
        int32_t result;
    } cases[] = {
        {0x20, "Saved.", 1},                 // OK
        {0x10, "Quit without saving?", 1},   // YES/NO, default rule YES
        {0x00, "Please wait", -1},           // no buttons, not waiting
        {0x30, nullptr, -1},                 // the unused button field
    };
    for (const Case &c : cases) {
        // Emptied per case, so that the count of 1 below belongs to this dialog alone.
        answers.got.clear();
        EXPECT_EQ(open(c.type, c.msg), 0u);
        EXPECT_FALSE(cellMsgDialog_is_open());
        EXPECT_TRUE(answers.got.empty());  // nothing runs inside the dialog call
        check();
        // A fatal check, because the lines after it index got[0].
        ASSERT_EQ(answers.got.size(), 1u) << c.type;
        EXPECT_EQ(answers.got[0].first, c.result) << c.type;
        EXPECT_EQ(answers.got[0].second, 0x77u);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("========================================\n[DIALOG] Saved.\n"), std::string::npos);
    EXPECT_NE(out.find("[cellMsgDialog] Open2(type=0x00000030, msg='<null>')\n"), std::string::npos);
    EXPECT_NE(out.find("[cellMsgDialog] Auto-responding: YES\n"), std::string::npos);
}

// Under "auto" the wording decides, whatever its case: "QUIT", "Cancel" and "aBoRt" give 2 (NO),
// while the overwrite prompt gives 1 (YES). A prompt with "Quit" in it gets 1 under the default
// rule of the test above.
TEST_F(MsgDialogTest, TheDecidingRuleSaysNoToPromptsThatOfferToQuit) {
    // Set before the first dialog call, since the settings are read once per process and a later
    // change would not be seen.
    setenv("MSGDIALOG_ANSWER", "auto", 1);
    testing::internal::CaptureStdout();
    const std::pair<const char *, int32_t> cases[] = {
        {"Really QUIT the game?", 2}, {"Cancel the download?", 2}, {"aBoRt mission", 2}, {"Overwrite the save?", 1}};
    for (const auto &[msg, result] : cases) {
        answers.got.clear();
        open(0x10, msg);
        check();
        ASSERT_EQ(answers.got.size(), 1u);
        EXPECT_EQ(answers.got[0].first, result) << msg;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[cellMsgDialog] Auto-responding: NO (prompt offers to abort)\n"), std::string::npos);
}

TEST_F(MsgDialogTest, MsgDialogAnswerNoSaysNo) {
    setenv("MSGDIALOG_ANSWER", "no", 1);
    testing::internal::CaptureStdout();
    // The prompt holds none of the words that make the deciding rule say no, so the 2 expected
    // below has to come from the setting.
    open(0x10, "Overwrite?");
    check();
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_EQ(answers.got[0].first, 2);
}

TEST_F(MsgDialogTest, ANoButtonDialogWaitsForTheTimer) {
    setenv("MSGDIALOG_NOBUTTON_WAITS", "1", 1);
    setenv("MSGDIALOG_AUTODISMISS_MS", "60", 1);
    testing::internal::CaptureStdout();
    open(0x00, "Loading");
    check();
    // Right after opening, the 60 ms have not yet run out, so this check must neither close the
    // dialog nor queue an answer.
    EXPECT_TRUE(cellMsgDialog_is_open());
    EXPECT_TRUE(answers.got.empty());
    // sleep_for waits at least the time given, so 80 ms puts the next check past the 60 ms limit
    // with 20 ms to spare.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    check();  // the tick dismisses it and queues -1 ...
    EXPECT_FALSE(cellMsgDialog_is_open());
    check();  // ... which this check runs (the tick queued it after the drain had begun)
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_EQ(answers.got[0].first, -1);
    EXPECT_NE(out.find("[cellMsgDialog] no-button dialog auto-dismissed after 60 ms\n"), std::string::npos);
}

TEST_F(MsgDialogTest, WithTheTimerOffADialogStaysUntilClosedAndAbortCallsNothing) {
    setenv("MSGDIALOG_NOBUTTON_WAITS", "1", 1);
    // A delay of 0 turns the timer off, which leaves close and abort as the ways out of the dialog
    // in this test.
    setenv("MSGDIALOG_AUTODISMISS_MS", "0", 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(rc(cellMsgDialogClose_hle(0, 0, 0, 0, 0, 0, 0, 0)), CELL_MSGDIALOG_ERROR_DIALOG_NOT_OPENED);
    open(0x00, "Wait");
    check();
    EXPECT_TRUE(cellMsgDialog_is_open());
    // The close row as the game reaches it: the delay in f1.
    PpuContext ctx{};
    double delay = 1500.0;
    // Copies the bits of the double into the register slot, as a guest call would leave them,
    // without a numeric conversion.
    std::memcpy(&ctx.fpr[1], &delay, sizeof delay);
    cellMsgDialogClose_ctx(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
    // No sleep comes before this check, so the answer is expected at once although the close
    // carried a delay of 1500 ms.
    check();
    ASSERT_EQ(answers.got.size(), 1u);
    EXPECT_EQ(answers.got[0].first, -1);
    open(0x00, "Again");
    EXPECT_EQ(rc(cellMsgDialogAbort_hle(0, 0, 0, 0, 0, 0, 0, 0)), 0u);
    check();
    // Still the one answer from the close above: an aborted dialog queues nothing.
    EXPECT_EQ(answers.got.size(), 1u);
    // The abort has already ended the dialog, so closing it now is the same error as closing
    // before any was opened.
    cellMsgDialogClose_ctx(&ctx);
    EXPECT_EQ(static_cast<uint32_t>(ctx.gpr[3]), CELL_MSGDIALOG_ERROR_DIALOG_NOT_OPENED);
    EXPECT_EQ(ctx.gpr[3] >> 32, 0xFFFFFFFFu);  // sign-extended
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[cellMsgDialog] Close(delay=1500.0 ms)\n"), std::string::npos);
}

TEST_F(MsgDialogTest, ProgressBarsClampAndCheckTheirIndex) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(rc(cellMsgDialogProgressBarInc_hle(0, 10, 0, 0, 0, 0, 0, 0)), CELL_MSGDIALOG_ERROR_DIALOG_NOT_OPENED);
    open(0x1000, "Copying");
    // A progress dialog stays open without MSGDIALOG_NOBUTTON_WAITS, unlike the plain button-less
    // one in the first test.
    EXPECT_TRUE(cellMsgDialog_is_open());
    // The bars have index 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(rc(cellMsgDialogProgressBarInc_hle(2, 10, 0, 0, 0, 0, 0, 0)), CELL_MSGDIALOG_ERROR_PARAM);
    EXPECT_EQ(rc(cellMsgDialogProgressBarInc_hle(0, 70, 0, 0, 0, 0, 0, 0)), 0u);
    // 70 + 70 would be 140, and the bar is expected to stop at 100.
    EXPECT_EQ(rc(cellMsgDialogProgressBarInc_hle(0, 70, 0, 0, 0, 0, 0, 0)), 0u);
    // The largest 32-bit step must fill the bar too: it counts as a big unsigned number, not as
    // -1, and must not wrap.
    EXPECT_EQ(rc(cellMsgDialogProgressBarInc_hle(1, 0xFFFFFFFFu, 0, 0, 0, 0, 0, 0)), 0u);
    // Address 0 is accepted as a message and is not a parameter error.
    EXPECT_EQ(rc(cellMsgDialogProgressBarSetMsg_hle(1, 0, 0, 0, 0, 0, 0, 0)), 0u);
    // 400 characters against a limit of 255: the printed message must be cut there, which the
    // search for 255 letters between quotes proves.
    fake_guest::put_text(MSG, std::string(400, 'm'));
    EXPECT_EQ(rc(cellMsgDialogProgressBarSetMsg_hle(1, MSG, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(rc(cellMsgDialogProgressBarReset_hle(0, 0, 0, 0, 0, 0, 0, 0)), 0u);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[cellMsgDialog] ProgressBar[0] = 100%\n"), std::string::npos);
    EXPECT_NE(out.find("[cellMsgDialog] ProgressBar[1] = 100%\n"), std::string::npos);
    EXPECT_NE(out.find("[cellMsgDialog] ProgressBar[1] msg='" + std::string(255, 'm') + "'\n"), std::string::npos);
    EXPECT_NE(out.find("[cellMsgDialog] ProgressBar[0] reset to 0%\n"), std::string::npos);
}

TEST_F(MsgDialogTest, AMessageWithoutATerminatorIsReadUpToItsBound) {
    // A message running to the very end of guest memory.
    uint32_t end = 0xFFFFFFF0u;
    // Fills the last 16 bytes of the 32-bit address space, 0xFFFFFFF0 to 0xFFFFFFFF. Reading one
    // byte more would leave guest memory, so the reader has to stop at the end without having met
    // a zero.
    std::memset(vm_base + end, 'e', 16);
    testing::internal::CaptureStdout();
    EXPECT_EQ(rc(cellMsgDialogOpen2_hle(0x20, end, answers.fn, 0, 0, 0, 0, 0)), 0u);
    std::string out = testing::internal::GetCapturedStdout();
    // The quotes on both sides make this an exact length check: 16 letters and nothing after them.
    EXPECT_NE(out.find("msg='" + std::string(16, 'e') + "')\n"), std::string::npos);
}

}  // namespace
