// cellMsgDialog: message boxes, printed to standard output and answered at once by a configurable
// rule (MSGDIALOG_ANSWER), or left open until the game closes them or a timer dismisses them
// (MSGDIALOG_NOBUTTON_WAITS, MSGDIALOG_AUTODISMISS_MS). Answers reach the game through its dialog
// callback, queued for its next cellSysutilCheckCallback, which also drives the timer.
//
// Threads: any guest thread; one small lock guards the dialog, the idle tick reads one atomic.
#pragma once

#include <cstdint>

struct PpuContext;

constexpr uint32_t CELL_MSGDIALOG_ERROR_PARAM = 0x8002b001u;          // bar index above 1
constexpr uint32_t CELL_MSGDIALOG_ERROR_DIALOG_NOT_OPENED = 0x8002b010u;

// Called at the start of every cellSysutilCheckCallback: dismisses a no-button dialog whose
// deadline has passed and queues its callback with -1.
void cellMsgDialog_tick();

// Whether a dialog is open (tests and reports).
bool cellMsgDialog_is_open();

#define MSGDIALOG_HANDLER(name) \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

MSGDIALOG_HANDLER(cellMsgDialogOpen2_hle);
MSGDIALOG_HANDLER(cellMsgDialogOpen_hle);
// The main row cannot see the delay (a floating-point argument); the override row below can.
MSGDIALOG_HANDLER(cellMsgDialogClose_hle);
MSGDIALOG_HANDLER(cellMsgDialogAbort_hle);
MSGDIALOG_HANDLER(cellMsgDialogProgressBarSetMsg_hle);
MSGDIALOG_HANDLER(cellMsgDialogProgressBarReset_hle);
MSGDIALOG_HANDLER(cellMsgDialogProgressBarInc_hle);
MSGDIALOG_HANDLER(cellMsgDialog_tick_hle);

#undef MSGDIALOG_HANDLER

// The override row of cellMsgDialogClose: reads the delay from f1 and answers in r3.
void cellMsgDialogClose_ctx(PpuContext *ctx);
