// Sixaxis synthesis: smoothing, sensor fusion, the report's words, and the shake and throw gestures.
#include "host/input/motion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// Builds a pad report's sensor words, sticks, triggers and buttons from real accelerometer and
// gyro samples, or from stick and mouse input when those are not used. The gamepad and keyboard
// ticks are the entry points. Each picks a path, has motion_fuse advance the filters in
// MotionState, has motion_compose_report write the report from them, and last lets the shake wave
// overwrite sensor words or clears its state. MotionState and ThrowPulse must persist between
// ticks, because filters, ramps and gestures continue from their previous values.
constexpr float MOVE_THRESHOLD = 1.7651972f;  // 0.18 g
constexpr float COUNTS_PER_MS2 = 11.52279f;   // 113 counts per 9.80665 m/s²
// Equals 123 counts at pi/2 rad/s, the same 123 that compose adds for a full sideways tilt at
// sensitivity 1.
constexpr float YAW_COUNTS = 78.30423f;       // counts per rad/s

// NaN fails the comparison too, so a dt that passes can be used as a divisor.
bool good_tick(double dt) {
    return dt > 0.0 && std::isfinite(dt);
}

float finite_or_zero(float v) {
    return std::isfinite(v) ? v : 0.0f;
}

// NaN passes through, as both comparisons are false; test for finite values first where that
// matters.
float clampf(float v, float lo, float hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// Nearest integer (halves away from zero), limited to lo..hi; fallback when not finite.
int32_t nearest_limited(double v, int32_t lo, int32_t hi, int32_t fallback) {
    if (!std::isfinite(v)) return fallback;
    double r = std::round(v);
    // Limits are tested before the cast, since converting an out-of-range double to an integer is
    // undefined.
    if (r < lo) return lo;
    if (r > hi) return hi;
    return static_cast<int32_t>(r);
}

uint8_t stick_byte(double v) {
    return static_cast<uint8_t>(nearest_limited(v, 0, 255, 128));
}

// The response curve: direction kept, the larger component becomes K(t).
void curve(float in_x, float in_y, float curve_setting, float *out_x, float *out_y) {
    float px = clampf(in_x, -1.0f, 1.0f);
    float py = clampf(in_y, -1.0f, 1.0f);
    if (std::hypot(px, py) < 0.000001f) {
        *out_x = *out_y = 0.0f;
        return;
    }
    float t = std::max(std::fabs(px), std::fabs(py));
    float c = clampf(0.4f * curve_setting, 0.0f, 1.0f);
    // Mixes a linear and a cubic response, with 0 and 1 fixed. Setting 1 gives c = 0.4; input
    // (0.5, 0.25) has t = 0.5 and k = 0.3 + 0.05 = 0.35, so the output is (0.35, 0.175).
    float k = (1.0f - c) * t + c * t * t * t;
    *out_x = px * k / t;
    *out_y = py * k / t;
}

// Follows the target upward at most 5.5 per second and down at once.
float ramp(float current, float target, double dt) {
    target = clampf(target, -1.0f, 1.0f);
    if (!std::isfinite(current) || target <= current) return target;
    if (!good_tick(dt)) return current;
    // At dt = 0.016 a step is at most 0.088, so 0 to 1 takes about 0.18 s.
    return std::min(target, current + static_cast<float>(5.5 * dt));
}

// A time constant in seconds, 0 to 0.022; motion_fuse scales it for each filter.
float smoothing_base(const PlayerSettings *settings) {
    return clampf(finite_or_zero(settings->SixaxisSmoothing), 0.0f, 1.0f) * 0.022f;
}

// An empty variable counts as unset, and text that is not a number reads as 0.
int32_t env_int(const char *name, int32_t def, bool *present) {
    const char *v = std::getenv(name);
    *present = v != nullptr && v[0] != '\0';
    return *present ? std::atoi(v) : def;
}

float env_float(const char *name, float def) {
    const char *v = std::getenv(name);
    if (v == nullptr || v[0] == '\0') return def;
    float f = static_cast<float>(std::atof(v));
    // atof accepts "nan" and "inf", which the later clamp would not turn into a sensible setting.
    return std::isfinite(f) ? f : def;
}

}  // namespace

void motion_state_clear(MotionState *state) {
    *state = MotionState{};
    // A pad at rest reads one g on Y; starting from 0 would look like free fall to the filter.
    state->acc_y = MOTION_GRAVITY;
}

ShakeConfig shake_config_read() {
    ShakeConfig c{};
    bool set = false;
    c.axis_mode = env_int("SIXAXIS_SHAKE_AXIS_MODE", 0, &set) > 0;
    c.z_on = env_int("SIXAXIS_SHAKE_Z", 1, &set) != 0;
    c.z_phase = (env_int("SIXAXIS_SHAKE_Z_PHASE", 0, &set) & 1) != 0;
    c.amp = clampf(env_float("SIXAXIS_SHAKE_AMP", 3.5f), 1.2f, 6.0f);
    c.cross_amp = clampf(env_float("SIXAXIS_SHAKE_CROSS_AMP", 2.0f), 0.0f, 6.0f);
    c.z_amp = clampf(env_float("SIXAXIS_SHAKE_Z_AMP", 3.0f), 0.0f, 6.0f);
    c.shake_speed = clampf(env_float("SIXAXIS_SHAKE_SPEED", 1200.0f), 100.0f, 8000.0f);
    c.stick_speed = clampf(env_float("SIXAXIS_STICK_SPEED", 12.0f), 1.0f, 60.0f);
    int32_t half = env_int("SIXAXIS_SHAKE_HALF_MS", 72, &set);
    // The lower limit also keeps half_ms from being 0, as motion_shake_wave divides by it. The
    // default 72 gives a 144 ms cycle.
    c.half_ms = static_cast<uint64_t>(half < 25 ? 24 : half > 300 ? 300 : half);
    return c;
}

const ShakeConfig &shake_config() {
    // The environment is read at the first call; later changes to it have no effect.
    static const ShakeConfig config = shake_config_read();
    return config;
}

// Exponential smoothing that speeds up with distance, so jitter is damped while large moves pass
// quickly. With tau 0.022, k 5 and dt 0.004, a gap of 0.1 closes by about 24 % in the tick, a gap
// of 1 by about 66 %.
float motion_smooth(float previous, float target, float tau, float k, double dt) {
    previous = finite_or_zero(previous);
    target = finite_or_zero(target);
    if (!good_tick(dt)) return previous;
    float result;
    // Practically no smoothing: take the target, and avoid dividing by a tau of 0.
    if (tau <= 0.0001f) {
        result = target;
    } else {
        double alpha = 1.0 - std::exp(-dt * (1.0 + k * std::fabs(target - previous)) / tau);
        alpha = std::clamp(alpha, 0.0, 1.0);
        result = previous + static_cast<float>(alpha) * (target - previous);
    }
    // Ends the exponential tail, which would otherwise leave a tiny offset long after release.
    if (std::fabs(target) < 0.00001f && std::fabs(result) < 0.0005f) result = 0.0f;
    return result;
}

// Gyro rates give quick changes of angle and the accelerometer's gravity direction corrects their
// drift. The resulting tilt is added to the stick, curved and smoothed. Without gyro_path the
// accel and gyro arrays are not read and the sensor filters ease back to rest.
void motion_fuse(MotionState *st, const PlayerSettings *settings, float x, float y, bool gyro_path,
                 const float accel[3], const float gyro[3], double dt, float *virtual_x, float *virtual_y) {
    float S = smoothing_base(settings);
    float gx_s = 0.0f;
    float gy_s = 0.0f;
    float fdt = static_cast<float>(dt);
    if (gyro_path) {
        float ax = accel[0], ay = accel[1], az = accel[2];
        float gx = gyro[0], gy = gyro[1], gz = gyro[2];
        // The 0.5 floor keeps noise near free fall from becoming a large angle: ax = 0.1 with ay =
        // az = 0 gives about -0.2 rad instead of -1.57.
        float roll = std::atan2(-ax, std::max(std::hypot(ay, az), 0.5f));
        float pitch = std::atan2(az, std::max(std::hypot(ax, ay), 0.5f));
        // The first sample seeds the filters directly, so nothing sweeps in from rest. The
        // starting pitch, within 0.6 rad, becomes neutral.
        if (st->initialised == 0) {
            st->acc_x = ax;
            st->acc_y = ay;
            st->acc_z = az;
            st->tilt_roll = roll;
            st->tilt_pitch = -pitch;
            st->ref_pitch = clampf(-pitch, -0.6f, 0.6f);
            st->yaw_acc = 0.0f;
            st->still_time = 0.0f;
            st->initialised = 1;
        } else {
            st->acc_x = motion_smooth(st->acc_x, ax, 0.6f * S, 2.5f, dt);
            st->acc_y = motion_smooth(st->acc_y, ay, 0.6f * S, 2.5f, dt);
            st->acc_z = motion_smooth(st->acc_z, az, 0.6f * S, 2.5f, dt);
        }
        float H = std::max(settings->GyroDeadzone, 0.0f);
        float m = std::hypot(gx, gy);
        float gxd = 0.0f;
        float gyd = 0.0f;
        // X and Y share a round dead zone that is subtracted, so output grows from 0 at its edge:
        // (0.3, 0.4) with H = 0.1 has m = 0.5 and becomes (0.24, 0.32). The second test prevents
        // division by 0 when H is 0.
        if (!(m <= H || m < 0.000001f)) {
            gxd = gx * (m - H) / m;
            gyd = gy * (m - H) / m;
        }
        float gzd = std::fabs(gz) <= H ? 0.0f : (gz > 0.0f ? gz - H : gz + H);
        if (dt > 0.0) {
            float mag = std::sqrt(ax * ax + ay * ay + az * az);
            // Gravity's direction is believed less the further the magnitude is from one g: 1.5 g
            // gives 0.25 and 2 g the floor of 0.05. At 2 m/s² or less it is ignored.
            float trust = mag <= 2.0f ? 0.0f
                                      : clampf(1.0f - 1.5f * std::fabs(mag - MOTION_GRAVITY) / MOTION_GRAVITY, 0.05f, 1.0f);
            // Weight of the gyro's angle, with a 0.25 s time constant. At dt = 0.004 and full
            // trust L is about 0.984, so 1.6 % comes from the accelerometer; at trust 0 the gyro
            // stands alone.
            float L = 0.25f / (trust * fdt + 0.25f);
            st->tilt_roll = clampf(L * (st->tilt_roll - fdt * gzd) + (1.0f - L) * roll, -1.5f, 1.5f);
            st->tilt_pitch = clampf(L * (st->tilt_pitch + fdt * gxd) + (1.0f - L) * (-pitch), -1.5f, 1.5f);
            float lim = H + 0.02f;
            // After 0.6 s held still and nearly without roll, neutral pitch drifts slowly to the
            // present tilt, so a new way of holding the pad stops counting as input. Any movement
            // restarts the wait.
            if (std::fabs(gx) <= lim && std::fabs(gy) <= lim && std::fabs(gz) <= lim && std::fabs(st->tilt_roll) < 0.12f) {
                st->still_time += fdt;
                if (st->still_time > 0.6f)
                    st->ref_pitch = motion_smooth(st->ref_pitch, clampf(st->tilt_pitch, -0.6f, 0.6f), 3.0f, 0.0f, dt);
            } else {
                st->still_time = 0.0f;
            }
            // Gravity says nothing about yaw, so the angle leaks away with a 0.26 s time constant
            // instead of accumulating drift.
            st->yaw_acc = clampf(static_cast<float>(std::exp(-dt / 0.26)) * st->yaw_acc - fdt * gyd, -1.2f, 1.2f);
        }
        float F = clampf(settings->GyroSensitivity, 0.1f, 5.0f);
        float sx = (settings->GyroInvertX & 1) != 0 ? -1.0f : 1.0f;
        float sy = (settings->GyroInvertY & 1) != 0 ? -1.0f : 1.0f;
        st->rate_pitch = motion_smooth(st->rate_pitch, sy * gxd * F, 0.5f * S, 4.0f, dt);
        st->rate_yaw = motion_smooth(st->rate_yaw, sx * (-gyd - gzd) * F, 0.5f * S, 4.0f, dt);
        st->rate_roll = motion_smooth(st->rate_roll, gzd * F, 0.5f * S, 4.0f, dt);
        // Each angle is led by its own rate, 0.075 s for roll, 0.13 s for yaw and 0.085 s for
        // pitch, to offset filter lag. At sensitivity 1, 0.48 rad is full deflection.
        float gxs = st->tilt_roll - 0.075f * gzd + st->yaw_acc - 0.13f * gyd;
        float gys = 0.085f * gxd + st->tilt_pitch - st->ref_pitch;
        gx_s = clampf(F * sx * gxs / 0.48f, -1.0f, 1.0f);
        gy_s = clampf(F * sy * gys / 0.48f, -1.0f, 1.0f);
        float g = std::hypot(gx_s, gy_s);
        if (g <= 0.035f) {
            gx_s = gy_s = 0.0f;
        } else {
            // Rescales what lies beyond the dead zone so that it starts at 0, and limits the
            // length to 1: g = 0.5 becomes about 0.48.
            float scale = std::min((g - 0.035f) / 0.965f, 1.0f) / g;
            gx_s *= scale;
            gy_s *= scale;
        }
    } else {
        // Makes the next gyro sample seed the filters afresh instead of continuing from stale
        // angles.
        st->initialised = 0;
        st->tilt_roll = st->tilt_pitch = st->ref_pitch = st->yaw_acc = st->still_time = 0.0f;
        st->acc_x = motion_smooth(st->acc_x, 0.0f, 0.6f * S, 2.0f, dt);
        st->acc_y = motion_smooth(st->acc_y, MOTION_GRAVITY, 0.6f * S, 2.0f, dt);
        st->acc_z = motion_smooth(st->acc_z, 0.0f, 0.6f * S, 2.0f, dt);
        st->rate_pitch = motion_smooth(st->rate_pitch, 0.0f, 0.5f * S, 3.0f, dt);
        st->rate_yaw = motion_smooth(st->rate_yaw, 0.0f, 0.5f * S, 3.0f, dt);
        st->rate_roll = motion_smooth(st->rate_roll, 0.0f, 0.5f * S, 3.0f, dt);
    }
    if (settings->Motion == 1 && gyro_path) x = y = 0.0f;
    // Motion fills the room the stick leaves, so the sum stays within 1 when both inputs do: 0.5
    // and 0.5 give 0.75.
    float px = x + (1.0f - std::fabs(x)) * gx_s;
    float py = y + (1.0f - std::fabs(y)) * gy_s;
    float cx, cy, sxc, syc;
    curve(px, py, settings->SixaxisCurve, &cx, &cy);
    // The stick alone is tracked separately, because on the gyro path the sensor words already
    // contain the real tilt and adding the fused value would count it twice.
    curve(x, y, settings->SixaxisCurve, &sxc, &syc);
    st->out_x = motion_smooth(st->out_x, cx, S, 5.0f, dt);
    st->out_y = motion_smooth(st->out_y, cy, S, 5.0f, dt);
    st->stick_x = clampf(motion_smooth(st->stick_x, sxc, S, 5.0f, dt), -1.0f, 1.0f);
    st->stick_y = clampf(motion_smooth(st->stick_y, syc, S, 5.0f, dt), -1.0f, 1.0f);
    st->ramp_out = ramp(st->ramp_out, st->out_y, dt);
    st->ramp_stick = ramp(st->ramp_stick, st->stick_y, dt);
    *virtual_x = clampf(st->out_x, -1.0f, 1.0f);
    *virtual_y = clampf(st->out_y, -1.0f, 1.0f);
}

void motion_compose_report(PadReport *r, const float a[PAD_ACTION_COUNT], float v, float w, float f, int32_t motion,
                           bool gyro_path, const MotionState *st, const PlayerSettings *settings, bool throw_enabled,
                           uint64_t now, ThrowPulse *pulse) {
    uint16_t buttons = 0;
    // Bit i is action i, so the order of the first sixteen actions is part of the report format.
    for (int i = 0; i < 16; i++)
        if (a[i] > 0.25f) buttons = static_cast<uint16_t>(buttons | (1u << i));
    r->buttons = buttons;
    r->l2 = stick_byte(255.0 * a[PAD_ACTION_L2]);
    r->r2 = stick_byte(255.0 * a[PAD_ACTION_R2]);
    // Unequal factors reach both ends of the byte: full right is 255, full left 0, centre 128.
    r->lx = stick_byte(127.0 * a[PAD_ACTION_LSTICK_RIGHT] - 128.0 * a[PAD_ACTION_LSTICK_LEFT] + 128.0);
    r->ly = stick_byte(127.0 * a[PAD_ACTION_LSTICK_DOWN] - 128.0 * a[PAD_ACTION_LSTICK_UP] + 128.0);
    r->rx = stick_byte(127.0 * a[PAD_ACTION_RSTICK_RIGHT] - 128.0 * a[PAD_ACTION_RSTICK_LEFT] + 128.0);
    r->ry = stick_byte(127.0 * a[PAD_ACTION_RSTICK_DOWN] - 128.0 * a[PAD_ACTION_RSTICK_UP] + 128.0);

    float acc_x = (settings->GyroInvertX == 1) ? -st->acc_x : st->acc_x;
    // Rest values; Y is 512 - 113 = 399, one g. They stay in use when sensors are off or a
    // filtered value is not finite.
    double X0 = 512, Y0 = 399, Z0 = 512, G0 = 512;
    bool finite = std::isfinite(acc_x) && std::isfinite(st->acc_y) && std::isfinite(st->acc_z) &&
                  std::isfinite(st->rate_pitch) && std::isfinite(st->rate_yaw) && std::isfinite(st->rate_roll);
    if (gyro_path && motion != 2 && finite) {
        X0 = 512.0 - COUNTS_PER_MS2 * acc_x;
        Y0 = 512.0 - COUNTS_PER_MS2 * st->acc_y;
        Z0 = 512.0 - COUNTS_PER_MS2 * st->acc_z;
        G0 = 512.0 + YAW_COUNTS * st->rate_yaw;
        // In this mode the sensors alone drive the words, so the stick's tilt is dropped.
        if (motion == 1) v = w = f = 0.0f;
    }
    // Limited before the tilt is added, so an opposite tilt shows at once: 1023 with -113 gives
    // 910, however far the sensor overshot.
    X0 = std::clamp(X0, 0.0, 1023.0);
    Y0 = std::clamp(Y0, 0.0, 1023.0);
    Z0 = std::clamp(Z0, 0.0, 1023.0);
    float A = std::isfinite(settings->GyroSensitivity) ? clampf(settings->GyroSensitivity, 0.1f, 5.0f) : 1.0f;
    v = std::isfinite(v) ? clampf(v, -1.0f, 1.0f) : 0.0f;
    w = std::isfinite(w) ? clampf(w, -1.0f, 1.0f) : 0.0f;
    // Falls back to w, which must therefore be made finite first.
    f = std::isfinite(f) ? clampf(f, -1.0f, 1.0f) : w;
    // At sensitivity 1, v = 0.5 adds round(56.5) = 57 and X rests at 569. The Y term is not scaled
    // by sensitivity.
    double X = X0 + std::round(113.0 * A * v);
    double Y = Y0 + std::round(340.0 * f);
    double Z = Z0 + std::round(113.0 * A * w);
    double G = G0 + 123.0 * A * v;
    int32_t sx = nearest_limited(X, 0, 1023, 512);
    int32_t sy = nearest_limited(Y, 0, 1023, 512);
    int32_t sz = nearest_limited(Z, 0, 1023, 512);
    int32_t sg = nearest_limited(G, 0, 1023, 512);

    uint8_t level = a[PAD_ACTION_SIXAXIS_THROW] > 0.25f ? 1 : 0;
    if (throw_enabled) {
        // Starts on the press, so holding the button does not repeat the throw; a new press during
        // a pulse restarts it.
        if (level != 0 && pulse->prev_level == 0) {
            pulse->start = now;
            pulse->active = 1;
        }
        if (pulse->active != 0) {
            uint64_t t = now - pulse->start;
            // The gesture replaces Y and Z in three phases, 0 to 99, 100 to 149 and 150 to 199 ms,
            // then the composed values return.
            if (t <= 99) {
                sy = 59;
                sz = 1023;
            } else if (t <= 149) {
                sy = 229;
                sz = 0;
            } else if (t <= 199) {
                sy = 314;
                sz = 0;
            } else {
                pulse->active = 0;
            }
        }
    } else {
        pulse->start = 0;
        pulse->active = 0;
    }
    // Recorded even while throws are disabled, so a button already held when they are enabled
    // again does not fire.
    pulse->prev_level = level;
    r->sensor_x = static_cast<uint16_t>(sx);
    r->sensor_y = static_cast<uint16_t>(sy);
    r->sensor_z = static_cast<uint16_t>(sz);
    r->sensor_g = static_cast<uint16_t>(sg);
}

void motion_shake_clear(MotionState *st) {
    st->last_x = st->last_y = 0.0f;
    st->has_last = 0;
    st->shake_intensity = 0.0f;
    st->shake_start = st->shake_end = 0;
    st->dir_x = st->dir_y = 0.0f;
    st->shake_axis = 0;
}

// Draws a square wave over the X, Y and Z words. A stroke starts or prolongs it; a call without
// one lets a running wave play out until shake_end.
void motion_shake_wave(MotionState *st, PadReport *r, bool stroke, float intensity, float dx, float dy, double dt,
                       uint64_t now) {
    const ShakeConfig &c = shake_config();
    if (stroke && (intensity > 0.0f || dx != 0.0f || dy != 0.0f)) {
        // Phase and direction restart after the previous wave has ended; strokes during a wave
        // prolong it without a jump in phase.
        if (now >= st->shake_end) {
            st->shake_start = now;
            st->dir_x = st->dir_y = 0.0f;
        }
        st->shake_intensity = std::min(intensity, 1.0f);
        // Lasts one full cycle past the latest stroke, 144 ms by default.
        st->shake_end = now + 2 * c.half_ms;
    }
    if (stroke && (dx != 0.0f || dy != 0.0f)) {
        float keep = good_tick(dt) ? static_cast<float>(std::exp(-dt / 0.12)) : 0.0f;
        st->dir_x = dx + keep * st->dir_x;
        st->dir_y = dy + keep * st->dir_y;
        float A = std::fabs(st->dir_x);
        float B = std::fabs(st->dir_y);
        // Axis 2 is X and 1 is Y. The 15 % margin keeps the current axis near a diagonal: 1.0
        // against 0.9 changes nothing once an axis is chosen.
        if (A > 1.15f * B) {
            st->shake_axis = 2;
        } else if (B > 1.15f * A) {
            st->shake_axis = 1;
        } else if (st->shake_axis == 0) {
            st->shake_axis = A >= B ? 2 : 1;
        }
    }
    if (now >= st->shake_end) return;
    // Counts half periods, whose parity gives the sign: 100 ms at 72 ms per half is n = 1, the
    // negative half.
    uint64_t n = (now - st->shake_start) / c.half_ms;
    float E = 0.75f + 0.25f * st->shake_intensity;
    float s = (n % 2 == 0) ? E : -E;
    float sz = ((c.z_phase ? n + 1 : n) % 2 == 0) ? E : -E;
    float cross = c.axis_mode ? 0.0f : c.cross_amp;
    float zamp = c.z_on ? c.z_amp : 0.0f;
    // With axis 2, amp 3.5 and full intensity the swing is 395.5 counts, so X alternates between
    // 908 and 117 after rounding.
    double X = 512.0 + 113.0 * s * (st->shake_axis == 2 ? c.amp : cross);
    double Y = 399.0 + 113.0 * s * (st->shake_axis == 0 || st->shake_axis == 1 ? c.amp : cross);
    double Z = 512.0 + 113.0 * sz * zamp;
    r->sensor_x = static_cast<uint16_t>(nearest_limited(X, 0, 1023, 512));
    r->sensor_y = static_cast<uint16_t>(nearest_limited(Y, 0, 1023, 512));
    r->sensor_z = static_cast<uint16_t>(nearest_limited(Z, 0, 1023, 512));
}

void motion_stick_shake(MotionState *st, PadReport *r, float x, float y, double dt, uint64_t now) {
    if (!std::isfinite(x) || !std::isfinite(y) || !good_tick(dt)) {
        motion_shake_clear(st);
        return;
    }
    // The first sample is a baseline; measured from 0, a stick already held over would count as a
    // stroke.
    if (st->has_last == 0) {
        st->last_x = x;
        st->last_y = y;
        st->has_last = 1;
        motion_shake_wave(st, r, false, 0.0f, 0.0f, 0.0f, dt, now);
        return;
    }
    float dx = x - st->last_x;
    float dy = y - st->last_y;
    st->last_x = x;
    st->last_y = y;
    // Speed relative to stick_speed: at 12 per second and dt = 0.01, a move of 0.12 is 1, and the
    // 0.35 threshold is a move of 0.042.
    float speed = std::hypot(dx, dy) / static_cast<float>(shake_config().stick_speed * dt);
    if (speed >= 0.35f) {
        motion_shake_wave(st, r, true, speed, dx, dy, dt, now);
    } else {
        motion_shake_wave(st, r, false, 0.0f, 0.0f, 0.0f, dt, now);
    }
}

// Decides between real sensors and the stick, and whether stick flicks may imitate a shake. With
// usable sensors, Motion 0 and a shake expected, both are open: the imitation waits until the pad
// has been still for 150 ms, so it does not cover a real shake.
void motion_gamepad_tick(PadReport *report, const float actions[PAD_ACTION_COUNT], const PlayerSettings *settings,
                         bool sensors_present, const float accel[3], const float gyro[3], double dt, uint64_t now,
                         MotionState *st, ThrowPulse *pulse, bool shake_expected, float override_x,
                         float override_y) {
    float x = actions[PAD_ACTION_RSTICK_RIGHT] - actions[PAD_ACTION_RSTICK_LEFT];
    float y = actions[PAD_ACTION_RSTICK_DOWN] - actions[PAD_ACTION_RSTICK_UP];
    int32_t motion = settings->Motion;
    bool base = motion != 2 && sensors_present && std::isfinite(accel[0]) && std::isfinite(accel[1]) &&
                std::isfinite(accel[2]) && std::isfinite(gyro[0]) && std::isfinite(gyro[1]);
    bool gz_ok = std::isfinite(gyro[2]);
    bool gyro_path = false;
    bool stick_shake = false;
    if (!base) {
        st->still_deadline = 0;
        stick_shake = shake_expected;
    } else if (!shake_expected) {
        gyro_path = gz_ok;
        st->still_deadline = 0;
    } else if (!gz_ok) {
        st->still_deadline = 0;
        stick_shake = true;
    } else if (motion != 0) {
        gyro_path = true;
        st->still_deadline = 0;
    } else {
        gyro_path = true;
        float mag = std::sqrt(accel[0] * accel[0] + accel[1] * accel[1] + accel[2] * accel[2]);
        bool moving = std::fabs(mag - MOTION_GRAVITY) > MOVE_THRESHOLD;
        if (st->initialised != 0) {
            // Compares with the filtered acceleration from before this tick, which catches a
            // change of direction that leaves the magnitude near one g.
            float ddx = accel[0] - st->acc_x, ddy = accel[1] - st->acc_y, ddz = accel[2] - st->acc_z;
            moving = moving || std::sqrt(ddx * ddx + ddy * ddy + ddz * ddz) > MOVE_THRESHOLD;
        }
        moving = moving || std::sqrt(gyro[0] * gyro[0] + gyro[1] * gyro[1] + gyro[2] * gyro[2]) > 0.65f;
        if (moving) st->still_deadline = now + 150;
        stick_shake = now >= st->still_deadline;
    }
    float vx = 0.0f;
    float vy = 0.0f;
    motion_fuse(st, settings, x, y, gyro_path, accel, gyro, dt, &vx, &vy);
    float tx, tz, pitch;
    if (gyro_path) {
        // While a shake is expected, or in a sensor mode, the stick must not tilt the measured
        // words.
        bool zero = shake_expected || motion != 0;
        tx = zero ? 0.0f : st->stick_x;
        tz = zero ? 0.0f : st->stick_y;
        pitch = zero ? 0.0f : st->ramp_stick;
    } else {
        tx = st->out_x;
        tz = st->out_y;
        pitch = st->ramp_out;
    }
    motion_compose_report(report, actions, tx, tz, pitch, motion, gyro_path, st, settings, !shake_expected, now, pulse);
    if (gyro_path) {
        auto byte = [](float v) {
            return v >= 0.0f ? stick_byte(128.0 + 127.0 * v) : stick_byte(128.0 - 128.0 * std::fabs(v));
        };
        // Replaces the right-stick bytes from compose with the fused position, so it has to follow
        // that call.
        report->rx = byte(vx);
        report->ry = byte(vy);
    }
    if (stick_shake) {
        bool use_override = std::isfinite(override_x) && std::isfinite(override_y);
        motion_stick_shake(st, report, use_override ? override_x : x, use_override ? override_y : y, dt, now);
    } else {
        // Forgets the last stick position, so the next shake does not begin with a stroke measured
        // from an old one.
        motion_shake_clear(st);
    }
}

// Mouse and right-stick actions together stand in for the stick. The caller's right-stick actions
// are overwritten, with the smoothed result or with 0 when motion is disabled.
void motion_keyboard_tick(PadReport *report, float actions[PAD_ACTION_COUNT], float mouse_x, float mouse_y,
                          const PlayerSettings *settings, double dt, uint64_t now, MotionState *st, ThrowPulse *pulse,
                          bool motion_enabled, const MotionSensorSample *sample, bool shake_expected, int32_t mouse_dx,
                          int32_t mouse_dy) {
    bool gyro_path = false;
    if (sample != nullptr && !shake_expected && settings->Motion != 2 && sample->valid != 0) {
        gyro_path = true;
        for (int i = 0; i < 3; i++)
            gyro_path = gyro_path && std::isfinite(sample->accel[i]) && std::isfinite(sample->gyro[i]);
    }
    float vx = 0.0f;
    float vy = 0.0f;
    if (motion_enabled) {
        float x = clampf(finite_or_zero(mouse_x) + actions[PAD_ACTION_RSTICK_RIGHT] - actions[PAD_ACTION_RSTICK_LEFT],
                         -1.0f, 1.0f);
        float y = clampf(finite_or_zero(mouse_y) + actions[PAD_ACTION_RSTICK_DOWN] - actions[PAD_ACTION_RSTICK_UP],
                         -1.0f, 1.0f);
        static const float rest_accel[3] = {0.0f, MOTION_GRAVITY, 0.0f};
        static const float rest_gyro[3] = {0.0f, 0.0f, 0.0f};
        motion_fuse(st, settings, x, y, gyro_path, gyro_path ? sample->accel : rest_accel,
                    gyro_path ? sample->gyro : rest_gyro, dt, &vx, &vy);
        // Splits the signed result into one-sided actions, Y positive being down. This precedes
        // compose, which makes the stick bytes from them.
        actions[PAD_ACTION_RSTICK_UP] = std::max(-st->out_y, 0.0f);
        actions[PAD_ACTION_RSTICK_RIGHT] = std::max(st->out_x, 0.0f);
        actions[PAD_ACTION_RSTICK_DOWN] = std::max(st->out_y, 0.0f);
        actions[PAD_ACTION_RSTICK_LEFT] = std::max(-st->out_x, 0.0f);
    } else {
        actions[PAD_ACTION_RSTICK_UP] = actions[PAD_ACTION_RSTICK_RIGHT] = 0.0f;
        actions[PAD_ACTION_RSTICK_DOWN] = actions[PAD_ACTION_RSTICK_LEFT] = 0.0f;
    }
    // Mode 1 is passed as 0, as compose would otherwise discard the fused tilt on the gyro path.
    int32_t motion = settings->Motion == 1 ? 0 : settings->Motion;
    float pitch = motion_enabled ? st->ramp_out : 0.0f;
    motion_compose_report(report, actions, vx, vy, pitch, motion, gyro_path && motion_enabled, st, settings,
                          !shake_expected, now, pulse);
    if (motion_enabled && shake_expected && good_tick(dt)) {
        // Mouse speed relative to shake_speed: at 1200 counts per second and dt = 0.01, 12 counts
        // are full intensity, and a move of (3, 4) gives 5 / 12, about 0.42.
        float intensity = std::hypot(static_cast<float>(mouse_dx), static_cast<float>(mouse_dy)) /
                          static_cast<float>(shake_config().shake_speed * dt);
        // Passed as a stroke even without movement; the wave ignores one whose intensity and
        // deltas are 0, so a resting mouse lets it run out.
        motion_shake_wave(st, report, true, intensity, static_cast<float>(mouse_dx), static_cast<float>(mouse_dy), dt,
                          now);
    } else {
        motion_shake_clear(st);
    }
}
