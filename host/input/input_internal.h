// Between the input runtime (start-up, accessors, prompt routing) and the input thread (devices,
// mapping, rumble, snapshots): the shared records, the services both call through one ops table, and
// the thread's tick, exposed so tests can drive ticks with injected focus and clocks.
#pragma once

#include "host/input/gamepad.h"
#include "host/input/input.h"
#include "host/input/input_context.h"
#include "host/input/motion.h"
#include "host/input/mouse_look.h"

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

struct PpuContext;

constexpr uint32_t INPUT_PORTS = 7;
constexpr uint32_t INPUT_PROMPT_PORTS = 4;

// One port as the input thread publishes it.
struct PadSnapshot {
    uint8_t connected;
    uint8_t gamepad;
    uint32_t device_id;  // the pad's SDL instance id; 0 for keyboard and mouse
    uint16_t buttons;
    uint8_t lx, ly, rx, ry;
    uint8_t l2, r2;
    uint16_t sensor_x, sensor_y, sensor_z, sensor_g;
    uint8_t sensor_valid;
    uint8_t reserved;
    // The motion synthesis' memory of a game-pad port; it travels with the pad between ports.
    ThrowPulse throw_pulse;
    MotionState motion;
};

struct PortPromptEntry {
    uint32_t family;  // ButtonPromptFamily
    uint8_t valid;
};

struct PromptRoute {
    int32_t forced_port;
    uint32_t forced_flip;
    uint32_t follow_flip;
    uint8_t follow;
    int32_t duel_left;
    int32_t duel_right;
    uint32_t duel_flip;
};

struct ActuatorEntry {
    uint16_t large;
    uint16_t small;
    uint8_t changed;
};

struct PortAssignment {
    int32_t total;
    int32_t pad_ports;
    int32_t mouse_port;
    int32_t pad_index[4];
};

// Dialog key bits.
constexpr uint32_t DIALOG_BACK = 1;
constexpr uint32_t DIALOG_ESCAPE = 2;
constexpr uint32_t DIALOG_CONFIRM = 4;
constexpr uint32_t DIALOG_LEFT = 8;
constexpr uint32_t DIALOG_RIGHT = 16;

// What the runtime and the thread call outside the input subsystem; tests replace entries.
struct InputOps {
    uint64_t (*tick_ms)();  // the system tick count in milliseconds
    uint64_t (*clock_ns)();  // the tick clock
    void (*window_sample)(WindowInputSample *out);
    uint32_t (*flip_count)();
    bool (*picker_owns_input)();
    bool (*picker_ready)();
    int (*movie_active)();
    int32_t (*take_wheel)();
    void (*set_cursor_capture)(int show);
    int (*content_rect)(int32_t *x, int32_t *y, int32_t *width, int32_t *height);
    void (*request_warp)(int32_t client_x, int32_t client_y);
    void (*request_close)();
    uint32_t (*set_prompt_family)(uint32_t family);
    int (*set_duel_prompt_pair)(uint32_t left, uint32_t right);
};
extern InputOps input_ops;

// What the shake trace of the motion-read override shows of the thread's state (relaxed words).
struct ShakeTraceWords {
    std::atomic<int32_t> stick_x{0};
    std::atomic<int32_t> stick_y{0};
    std::atomic<int32_t> axis{0};
    std::atomic<int32_t> mode{0};
    std::atomic<int32_t> expected{0};
};

struct InputShared {
    std::atomic<uint8_t> running{0};
    // The forced prompt family (the effective button_prompts is not "auto").
    uint32_t forced_family = 0;
    uint8_t forced = 0;
    // Snapshot lock: the thread publishes under it exclusively, the prompt hooks change the route
    // under it exclusively, readers take it shared.
    std::shared_mutex snapshot_lock;
    PadSnapshot snapshot[INPUT_PORTS] = {};
    PortPromptEntry prompts[INPUT_PROMPT_PORTS] = {};
    PromptRoute route = {};
    int32_t last_family = -1;
    int32_t last_duel_left = 0;
    int32_t last_duel_right = 0;
    uint8_t last_duel_valid = 0;
    // Actuator lock: the sink (guest threads) and the thread's rumble step.
    std::shared_mutex actuator_lock;
    ActuatorEntry actuators[INPUT_PORTS] = {};
    std::atomic<uint64_t> actuator_trace_ms{0};
    std::atomic<uint64_t> motion_window[INPUT_PORTS] = {};
    std::atomic<int32_t> mouse_port{-1};
    std::atomic<int32_t> quit_state{0};
    std::atomic<uint64_t> quit_arm_ms{0};
    // For the shake trace.
    ShakeTraceWords port_trace[INPUT_PORTS];
    std::atomic<int32_t> kbm_dx{0};
    std::atomic<int32_t> kbm_dy{0};
    std::atomic<int32_t> kbm_axis{0};
    std::atomic<int32_t> kbm_expected{0};
};
InputShared &input_shared();
// The input configuration: filled by input_init, read without a lock afterwards.
PlayerSettings &input_config();
// The disconnected neutral slot.
PadSnapshot pad_snapshot_neutral();
// Every shared record back to its start state (input_init's step 9).
void input_shared_reset();
// Chooses and publishes the prompt family and duel pair; the snapshot lock is held exclusively.
void input_update_prompts(uint32_t flip);
// Copies a tick's slots and prompt entries in and updates the prompts, under the snapshot lock.
void input_publish_slots(const PadSnapshot slots[INPUT_PORTS], const PortPromptEntry prompts[INPUT_PROMPT_PORTS]);

PortAssignment input_assign_ports(int32_t mode, int32_t pad_count, bool pc_controls, bool script_active);

int input_snapshot_provider(uint32_t port, PadHostState *out, void *context);
int input_actuator_sink(uint32_t port, uint16_t large_motor, uint16_t small_motor, void *context);
// The replacement of guest function 0x002A74E0; original: the function it stands in for.
void input_motion_read_override(PpuContext *ctx);
void input_set_motion_read_original(void (*original)(PpuContext *ctx));

struct MouseScriptSegment {
    uint32_t start_flip;
    int32_t dx;
    int32_t dy;
    int32_t mouse_buttons;  // bit 0 left, bit 1 right
    uint32_t pad_buttons;   // buttons word
};

struct MouseScript {
    bool loaded;
    bool active;
    uint32_t start_flip;
    std::vector<MouseScriptSegment> segments;
    size_t current;
    uint64_t next_try_ms;
};
// Reads a mouse script file; false when it cannot be opened.
bool mouse_script_load(const char *path, std::vector<MouseScriptSegment> *segments);

struct QuitDialog {
    int32_t state;
    uint32_t held;
    uint32_t prev_held;
    bool prev_ready;
    bool latch;
};

struct RumbleRecord {
    uint32_t device;
    uint16_t low;
    uint16_t high;
    uint64_t sent_ms;
};

// The input thread's own state.
struct InputThreadState {
    GamepadSet pads;
    uint64_t next_enumeration_ms;
    uint64_t prev_clock_ns;
    bool first_tick;
    int32_t shake_context_setting;
    MotionState kbm_motion;
    ThrowPulse kbm_throw;
    CursorTracker cursor;
    MouseDeltaTracker delta;
    PointerActivity activity;
    WheelPulse wheel;
    FlickDetector flick;
    MouseLookSticks sticks;
    MouseScript script;
    QuitDialog dialog;
    RumbleRecord rumble[INPUT_PORTS];
    MotionSensorSample lent;
    PadSnapshot published[INPUT_PORTS];  // what the last tick published
    bool dialog_reset;                   // the dialog's reset ran this tick
    bool close_requested;                // the dialog asked to close the game this tick
    uint32_t close_window;               // the window that was in front on that tick
};

// After the pads are up: the thread's start state.
void input_thread_begin(InputThreadState *state);
// One tick (the caller waits between ticks).
void input_tick(InputThreadState *state);
// Leaving: rumble stopped, pads closed, SDL's pad subsystem quit.
void input_thread_end(InputThreadState *state);
