// cellPad: the game's pad library. Each port's state comes from a host provider (one set here, else
// the input thread's snapshot provider while that thread runs) or, without one, from the legacy
// path: up to four XInput-style pads of the legacy-pad layer and a keyboard fallback on port 0.
// Vibration leaves through a sink chosen the same way or the legacy pads. cellPadGetData is also
// where the recording, replay and scripted test inputs apply.
//
// Threads: entry points run on guest threads (and cellPadGetData on host threads that call it); one
// module lock serialises them. The provider and the sink are called under it and take their own
// locks; they never call back into cellPad.
#pragma once

#include "gpu/window_input.h"
#include "host/input/legacy_pad.h"
#include "host/input/pad_host.h"

#include <cstdint>

constexpr uint32_t CELL_PAD_ERROR_INVALID_PARAMETER = 0x80121102u;
constexpr uint32_t CELL_PAD_ERROR_ALREADY_INITIALIZED = 0x80121103u;
constexpr uint32_t CELL_PAD_ERROR_UNINITIALIZED = 0x80121104u;

constexpr uint32_t CELL_PAD_PORTS = 7;
constexpr uint32_t CELL_PAD_SETTING_PRESS_ON = 0x2;
constexpr uint32_t CELL_PAD_SETTING_SENSOR_ON = 0x4;
constexpr uint32_t CELL_PAD_DATA_BYTES = 132;

// A provider or sink set here is used instead of the input thread's (null: the thread's again).
void cellPad_set_state_provider(PadStateProvider provider, void *context);
void cellPad_set_actuator_sink(PadActuatorSink sink, void *context);
// 1 when cellPad is initialised, port <= 6 and the port's setting has the sensor bit.
uint32_t cellPad_sensor_enabled(uint32_t port);
// The replay sample being played, -1 when no replay is active.
int32_t cellPad_replay_position();
// Closes the pad recording (registered for process exit).
void cellPad_close_recording();

// cellPadGetData with plain values, for host callers (the game patches' pause trace).
uint32_t cellPadGetData(uint32_t port, uint32_t data);

// The host services of the legacy path and the clocks; tests replace them.
struct CellPadHostOps {
    uint64_t (*tick_ms)();        // the system tick count in milliseconds
    uint64_t (*process_ms)();     // the process clock in milliseconds (sweep, injection)
    uint32_t (*flip_count)();     // cellGcm_flip_request_count
    void (*window_sample)(WindowInputSample *out);
    bool (*xinput_get)(uint32_t user, LegacyPadState *out);
    bool (*xinput_set)(uint32_t user, uint16_t left_motor, uint16_t right_motor);
};
extern CellPadHostOps cellpad_host_ops;

#define CELLPAD_HANDLER(name)                                                                       \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

CELLPAD_HANDLER(cellPadInit_hle);
CELLPAD_HANDLER(cellPadEnd_hle);
CELLPAD_HANDLER(cellPad_poll_hle);
CELLPAD_HANDLER(cellPadGetData_hle);
CELLPAD_HANDLER(cellPadGetInfo_hle);
CELLPAD_HANDLER(cellPadGetInfo2_hle);
CELLPAD_HANDLER(cellPadPeriphGetInfo_hle);
CELLPAD_HANDLER(cellPadSetPortSetting_hle);
CELLPAD_HANDLER(cellPadInfoPressMode_hle);
CELLPAD_HANDLER(cellPadSetPressMode_hle);
CELLPAD_HANDLER(cellPadGetCapabilityInfo_hle);
CELLPAD_HANDLER(cellPadSetActDirect_hle);
CELLPAD_HANDLER(cellPadClearBuf_hle);

#undef CELLPAD_HANDLER
