// Between cellPad's entry points and its recording, replay and scripted inputs. Everything here runs
// under cellPad's module lock.
#pragma once

#include "libs/cellPad/cell_pad.h"

#include <cstdint>

// The legacy host state of one port.
struct PadPortRecord {
    uint32_t connected;
    uint16_t buttons;
    uint8_t lx, ly, rx, ry;
    uint8_t l2, r2;
    uint8_t press[10];  // right, left, up, down, triangle, circle, cross, square, L1, R1
};

// One cellPadGetData image on its way to the guest: len and the 64 words.
struct PadDataImage {
    int32_t len;
    uint16_t words[64];
};

// The stick bytes of the source as the test inputs may replace them.
struct PadSticks {
    uint8_t lx, ly, rx, ry;
};

// The one-time set-up of the replay and the recording (first cellPadGetData past its checks).
void pad_inputs_setup_once();
// TQMX_INJECT_PAD on the port records (every port).
void pad_inputs_inject(uint32_t port, PadPortRecord records[CELL_PAD_PORTS]);
// PAD_AUTOPRESS, PAD_SCRIPT and PAD_FILE (port 0) on words 2 and 3, then PAD_STICK and PAD_SWEEP
// (every port) on the sticks.
void pad_inputs_buttons(uint32_t port, PadDataImage *image);
void pad_inputs_sticks(PadSticks *sticks);
// Port 0 while a replay runs: the current sample into words 2 to 7. False when no replay is active
// (also once it ended on this call).
bool pad_inputs_replay(PadDataImage *image);
bool pad_inputs_replay_active();
// PAD_RECORD: port 0's final words.
void pad_inputs_record(const PadDataImage *image);
