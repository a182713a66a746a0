// cellMsgDialog (see cell_msg_dialog.h). No dialog is ever shown: its text goes to standard
// output, and the answer is queued as the game's callback.
#include "libs/cellMsgDialog/cell_msg_dialog.h"

#include "libs/cellSysutil/cell_sysutil.h"
#include "libs/cellSysutil/sysutil_guest.h"
#include "platform/platform_thread.h"
#include "runtime/ppu/ppu_context.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr size_t MSGDIALOG_TEXT_MAX = 1024;  // the longest message text read from the game
// Characters without the terminator; the array in ProgressBar adds one for it.
constexpr size_t MSGDIALOG_BAR_TEXT = 255;

// One of the two bars of a dialog. The percentage stays within 0 to 100 because Inc clamps it and
// Reset and Open set it to 0.
struct ProgressBar {
    uint32_t percent;
    char text[MSGDIALOG_BAR_TEXT + 1];
};

// How a yes/no dialog is answered. ANSWER_DECIDE looks for words in the message that offer a way
// out.
enum MsgDialogAnswerRule { ANSWER_YES, ANSWER_NO, ANSWER_DECIDE };

// Read from the environment once, on first use, and constant afterwards.
struct MsgDialogSettings {
    bool nobutton_waits;
    MsgDialogAnswerRule answer;
    int64_t dismiss_ms;  // below 1: no timer
};

// The one dialog. The lock guards the fields from open to bars; armed is atomic so that the tick
// can look at it without the lock, and settings are guarded by their once_flag. armed is 1 only
// while the dialog is open and deadline is not 0.
struct MsgDialogState {
    std::mutex lock;
    bool open;
    uint32_t callback;
    uint32_t userdata;
    uint64_t deadline;  // ms of the monotonic clock; 0 = none
    ProgressBar bars[2];
    std::atomic<uint32_t> armed{0};  // open with a deadline: the tick has work
    std::once_flag settings_once;
    MsgDialogSettings settings;
};

MsgDialogState s_dialog;

// Parses the environment on the first call, so later changes to the variables have no effect. Only
// the first letter of MSGDIALOG_ANSWER counts: "no" gives ANSWER_NO, "auto" gives ANSWER_DECIDE,
// and unset or another letter gives ANSWER_YES.
const MsgDialogSettings &settings() {
    std::call_once(s_dialog.settings_once, [] {
        MsgDialogSettings &s = s_dialog.settings;
        // Presence alone turns this on; even a value of "0" does.
        s.nobutton_waits = std::getenv("MSGDIALOG_NOBUTTON_WAITS") != nullptr;
        const char *a = std::getenv("MSGDIALOG_ANSWER");
        s.answer = ANSWER_YES;
        if (a != nullptr && (a[0] == 'N' || a[0] == 'n')) s.answer = ANSWER_NO;
        if (a != nullptr && (a[0] == 'A' || a[0] == 'a')) s.answer = ANSWER_DECIDE;
        const char *ms = std::getenv("MSGDIALOG_AUTODISMISS_MS");
        // Unset or empty means 2000 ms. Text that is not a number parses as 0, which turns the
        // timer off.
        s.dismiss_ms = ms != nullptr && *ms != '\0' ? std::strtoll(ms, nullptr, 10) : 2000;
    });
    return s_dialog.settings;
}

uint64_t now_ms() { return platform_monotonic_ns() / 1000000u; }

// ASCII search at each start position. The bound is written as i + n so that a word longer than
// the text ends the loop at once, where size() - n would wrap.
bool contains_nocase(const std::string &text, const char *word) {
    size_t n = std::strlen(word);
    for (size_t i = 0; i + n <= text.size(); ++i) {
        if (strncasecmp(text.c_str() + i, word, n) == 0) return true;
    }
    return false;
}

// Closes the open dialog under the lock; the callback to queue, if any, goes to *cb.
void close_locked(uint32_t *cb, uint32_t *ud) {
    *cb = s_dialog.callback;
    *ud = s_dialog.userdata;
    // The caller has copies of the callback and userdata by now, so it can queue them after
    // releasing the lock.
    s_dialog.open = false;
    s_dialog.deadline = 0;
    s_dialog.callback = 0;
    s_dialog.userdata = 0;
    s_dialog.armed.store(0, std::memory_order_release);
}

// Sign-extends the answer to the full register: -1 becomes 0xFFFFFFFFFFFFFFFF.
uint64_t as_r3(int64_t v) { return static_cast<uint64_t>(v); }

// Opens the dialog, then either leaves it open (progress bars, or no buttons with waiting turned
// on) or picks an answer and closes it within the same hold of the lock. Opening over an open
// dialog overwrites its callback, so the earlier one is not queued.
uint64_t msg_dialog_open(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6) {
    uint32_t type = hle_lo32(r3);
    std::string msg;
    bool has_msg = su_read_text(hle_lo32(r4), MSGDIALOG_TEXT_MAX, &msg);
    std::printf("[cellMsgDialog] Open2(type=0x%08X, msg='%s')\n", type, has_msg ? msg.c_str() : "<null>");
    const MsgDialogSettings &cfg = settings();
    uint32_t cb = 0, ud = 0;
    int32_t answer;
    {
        std::lock_guard<std::mutex> hold(s_dialog.lock);
        if (s_dialog.open) std::printf("[cellMsgDialog] WARNING: dialog already open, closing previous\n");
        s_dialog.open = true;
        s_dialog.callback = hle_lo32(r5);
        s_dialog.userdata = hle_lo32(r6);
        // Drops the timer of a dialog being replaced; otherwise its deadline could dismiss the new
        // one.
        s_dialog.deadline = 0;
        s_dialog.armed.store(0, std::memory_order_release);
        std::memset(s_dialog.bars, 0, sizeof s_dialog.bars);
        if (has_msg) {
            std::printf("========================================\n");
            std::printf("[DIALOG] %s\n", msg.c_str());
            std::printf("========================================\n");
        }
        // Any of these four bits marks a progress dialog, which is answered by Close and never by
        // the rule or the timer.
        if ((type & 0xF000u) != 0) {
            std::printf("[cellMsgDialog] %s dialog opened (waits for Close/Abort)\n", "Progress bar");
            return 0;
        }
        // Two bits choose the buttons: 0x20 is OK, 0x10 is yes/no. Both 0x00 (when not waiting)
        // and 0x30 reach the last branch and answer -1.
        uint32_t buttons = type & 0x30u;
        if (buttons == 0 && cfg.nobutton_waits) {
            std::printf("[cellMsgDialog] %s dialog opened (waits for Close/Abort)\n", "No-button");
            // Without a timer the deadline stays 0, and the dialog remains open until Close, Abort
            // or another Open.
            if (cfg.dismiss_ms >= 1) {
                // With 2000 ms at clock 50000 the deadline is 52000.
                s_dialog.deadline = now_ms() + static_cast<uint64_t>(cfg.dismiss_ms);
                s_dialog.armed.store(1, std::memory_order_release);
            }
            return 0;
        }
        if (buttons == 0x20u) {
            std::printf("[cellMsgDialog] Auto-responding: OK\n");
            answer = 1;
        } else if (buttons == 0x10u) {
            bool no = cfg.answer == ANSWER_NO;
            bool searched = false;
            // A message such as "Press Yes to quit" is answered NO, so that the game carries on. A
            // missing message is searched as "<null>", which holds none of the words, and gives
            // YES.
            if (cfg.answer == ANSWER_DECIDE) {
                std::string text = has_msg ? msg : std::string("<null>");
                searched = contains_nocase(text, "cancel") || contains_nocase(text, "quit") ||
                           contains_nocase(text, "abort");
                no = searched;
            }
            std::printf("[cellMsgDialog] Auto-responding: %s%s\n", no ? "NO" : "YES",
                        searched ? " (prompt offers to abort)" : "");
            // The callback receives 1 for yes or OK, 2 for no and -1 for no button.
            answer = no ? 2 : 1;
        } else {
            std::printf("[cellMsgDialog] Auto-responding: NONE (no buttons)\n");
            answer = -1;
        }
        // Still under the lock that opened it, so cellMsgDialog_is_open never sees a dialog that
        // was answered at once.
        close_locked(&cb, &ud);
    }
    // A game that gave no callback gets plain success and nothing is queued. The queue call is
    // made outside the lock.
    if (cb == 0) return 0;
    return cellSysutilQueueGuestCallback(cb, as_r3(answer), ud);
}

// Closes at once whatever the delay, which goes only to the log, and queues -1 as the answer.
uint64_t msg_dialog_close(double delay) {
    std::printf("[cellMsgDialog] Close(delay=%.1f ms)\n", delay);
    uint32_t cb = 0, ud = 0;
    {
        std::lock_guard<std::mutex> hold(s_dialog.lock);
        if (!s_dialog.open) return CELL_MSGDIALOG_ERROR_DIALOG_NOT_OPENED;
        close_locked(&cb, &ud);
    }
    if (cb == 0) return 0;
    return cellSysutilQueueGuestCallback(cb, as_r3(-1), ud);
}

}  // namespace

// The first load keeps the idle case free of the lock.
void cellMsgDialog_tick() {
    if (s_dialog.armed.load(std::memory_order_acquire) == 0) return;
    uint32_t cb = 0, ud = 0;
    {
        std::lock_guard<std::mutex> hold(s_dialog.lock);
        // Checked again under the lock, since the dialog may have been closed or replaced after
        // armed was read. A clock equal to the deadline already dismisses.
        if (!s_dialog.open || s_dialog.deadline == 0 || now_ms() < s_dialog.deadline) return;
        close_locked(&cb, &ud);
    }
    std::printf("[cellMsgDialog] no-button dialog auto-dismissed after %u ms\n",
                static_cast<uint32_t>(settings().dismiss_ms));
    if (cb != 0) cellSysutilQueueGuestCallback(cb, as_r3(-1), ud);
}

bool cellMsgDialog_is_open() {
    std::lock_guard<std::mutex> hold(s_dialog.lock);
    return s_dialog.open;
}

uint64_t cellMsgDialogOpen2_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    return msg_dialog_open(r3, r4, r5, r6);
}

uint64_t cellMsgDialogOpen_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    return msg_dialog_open(r3, r4, r5, r6);
}

uint64_t cellMsgDialogClose_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return msg_dialog_close(0.0);
}

void cellMsgDialogClose_ctx(PpuContext *ctx) {
    double delay;
    std::memcpy(&delay, &ctx->fpr[1], sizeof delay);
    // Narrows to 32 bits, then sign-extends, so the error 0x8002b010 reaches r3 as
    // 0xFFFFFFFF8002B010 and 0 stays 0.
    ctx->gpr[3] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(msg_dialog_close(delay))));
}

// Succeeds even when nothing is open; the fields are then merely cleared again.
uint64_t cellMsgDialogAbort_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellMsgDialog] Abort()\n");
    uint32_t cb = 0, ud = 0;
    std::lock_guard<std::mutex> hold(s_dialog.lock);
    close_locked(&cb, &ud);  // the callback is dropped: an aborted dialog answers nothing
    return 0;
}

namespace {

// Runs change on a bar of the open dialog under the lock; the bar's and the dialog's errors first.
template <class Change>
uint64_t with_bar(uint64_t r3, Change &&change) {
    uint32_t bar = hle_lo32(r3);
    // Tested before the open check, so a bad index answers PARAM even with no dialog.
    if (bar > 1) return CELL_MSGDIALOG_ERROR_PARAM;
    std::lock_guard<std::mutex> hold(s_dialog.lock);
    if (!s_dialog.open) return CELL_MSGDIALOG_ERROR_DIALOG_NOT_OPENED;
    change(bar, s_dialog.bars[bar]);
    return 0;
}

}  // namespace

uint64_t cellMsgDialogProgressBarSetMsg_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                            uint64_t, uint64_t) {
    return with_bar(r3, [&](uint32_t bar, ProgressBar &b) {
        std::string text;
        // An unreadable text keeps the bar's old one, and the call still answers 0.
        if (!su_read_text(hle_lo32(r4), MSGDIALOG_BAR_TEXT, &text)) return;
        std::snprintf(b.text, sizeof b.text, "%s", text.c_str());
        std::printf("[cellMsgDialog] ProgressBar[%u] msg='%s'\n", bar, b.text);
    });
}

uint64_t cellMsgDialogProgressBarReset_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t) {
    // Only the percentage goes back; the bar's text stays.
    return with_bar(r3, [](uint32_t bar, ProgressBar &b) {
        b.percent = 0;
        std::printf("[cellMsgDialog] ProgressBar[%u] reset to 0%%\n", bar);
    });
}

uint64_t cellMsgDialogProgressBarInc_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
    return with_bar(r3, [&](uint32_t bar, ProgressBar &b) {
        // Summed in 64 bits so that a huge step cannot wrap: 90 + 0xFFFFFFFF clamps to 100, where
        // 32 bits would give 89.
        uint64_t p = static_cast<uint64_t>(b.percent) + hle_lo32(r4);
        b.percent = p > 100 ? 100u : static_cast<uint32_t>(p);
        std::printf("[cellMsgDialog] ProgressBar[%u] = %u%%\n", bar, b.percent);
    });
}

// Lets the tick be run through a handler row; it always answers 0.
uint64_t cellMsgDialog_tick_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    cellMsgDialog_tick();
    return 0;
}
