// Sixaxis synthesis: one port's mapped actions, motion sensors, right stick and mouse made into the
// console pad's report (buttons, sticks, triggers and the four 10-bit motion words), with gyro
// aiming through a virtual right stick, tilt from the right stick when no gyroscope is there, and
// the shake and throw gestures. Plain functions on per-port state; the input thread calls them once
// per tick and port and owns all state. No locks, no allocation.
#pragma once

#include "settings/settings.h"

#include <cstdint>

constexpr float MOTION_GRAVITY = 9.80665f;

// The pad fields of a port's published slot.
struct PadReport {
    uint16_t buttons;  // the cellPad buttons word
    uint8_t lx, ly, rx, ry;
    uint8_t l2, r2;
    uint16_t sensor_x, sensor_y, sensor_z, sensor_g;
};

struct MotionState {
    // Shake detector and the running shake.
    float last_x, last_y;
    uint8_t has_last;
    float shake_intensity;
    uint64_t shake_start, shake_end;
    float dir_x, dir_y;
    int32_t shake_axis;  // 0 none, 1 vertical, 2 horizontal
    uint64_t still_deadline;
    float out_x, out_y;      // smoothed virtual right stick
    float stick_x, stick_y;  // smoothed, curved physical stick alone
    float ramp_out, ramp_stick;
    float tilt_roll, tilt_pitch, ref_pitch, yaw_acc, still_time;
    float acc_x, acc_y, acc_z;  // smoothed accelerometer
    float rate_pitch, rate_yaw, rate_roll;
    uint8_t initialised;
};

struct ThrowPulse {
    uint64_t start;
    uint8_t prev_level;
    uint8_t active;
};

// A pad's motion sensors lent to the keyboard-and-mouse port.
struct MotionSensorSample {
    uint8_t valid;
    float accel[3];
    float gyro[3];
};

struct ShakeConfig {
    bool axis_mode;   // the cross axis gets no amplitude
    bool z_on;        // Z oscillates during a shake
    bool z_phase;     // Z half a period out of phase
    float amp;        // main-axis amplitude, in units of 113 counts
    float cross_amp;
    float z_amp;
    float shake_speed;  // pixels per second of a full-strength mouse shake
    float stick_speed;  // full deflections per second of a full-strength stick shake
    uint64_t half_ms;   // half period of the shake wave
};

// Zero, with the smoothed accelerometer at rest (0, 9.80665, 0).
void motion_state_clear(MotionState *state);
// The SIXAXIS_* switches as they are now.
ShakeConfig shake_config_read();
// The switches read once per process (first use).
const ShakeConfig &shake_config();

void motion_gamepad_tick(PadReport *report, const float actions[PAD_ACTION_COUNT], const PlayerSettings *settings,
                         bool sensors_present, const float accel[3], const float gyro[3], double dt, uint64_t now,
                         MotionState *state, ThrowPulse *pulse, bool shake_expected, float override_x,
                         float override_y);

// actions may be changed (the right-stick directions become the virtual stick's).
void motion_keyboard_tick(PadReport *report, float actions[PAD_ACTION_COUNT], float mouse_x, float mouse_y,
                          const PlayerSettings *settings, double dt, uint64_t now, MotionState *state,
                          ThrowPulse *pulse, bool motion_enabled, const MotionSensorSample *sample,
                          bool shake_expected, int32_t mouse_dx, int32_t mouse_dy);

// The steps, for tests.
float motion_smooth(float previous, float target, float tau, float k, double dt);
// x, y: the physical stick; the outputs are the virtual stick.
void motion_fuse(MotionState *state, const PlayerSettings *settings, float x, float y, bool gyro_path,
                 const float accel[3], const float gyro[3], double dt, float *virtual_x, float *virtual_y);
void motion_compose_report(PadReport *report, const float actions[PAD_ACTION_COUNT], float tilt_x, float tilt_z,
                           float pitch, int32_t motion, bool gyro_path, const MotionState *state,
                           const PlayerSettings *settings, bool throw_enabled, uint64_t now, ThrowPulse *pulse);
void motion_stick_shake(MotionState *state, PadReport *report, float x, float y, double dt, uint64_t now);
void motion_shake_wave(MotionState *state, PadReport *report, bool stroke, float intensity, float dx, float dy,
                       double dt, uint64_t now);
void motion_shake_clear(MotionState *state);
