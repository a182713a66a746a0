// Sixaxis synthesis: a pad at rest, tilt from the right stick, sensors-only mode, steady gyro and
// accelerometer traces against the word formulas, the stick-shake wave, the throw pulse, the
// inverted axes, the keyboard port's mouse shake, and the shake switches' limits.
#include "host/input/motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

constexpr double DT = 0.004;

struct Pad {
    PlayerSettings settings;
    MotionState state;
    ThrowPulse pulse{};
    float actions[PAD_ACTION_COUNT] = {};
    float accel[3] = {0.0f, MOTION_GRAVITY, 0.0f};
    float gyro[3] = {0.0f, 0.0f, 0.0f};
    bool sensors = false;
    bool shake = false;
    uint64_t now = 10000;
    PadReport report{};

    Pad() {
        player_settings_make_defaults(&settings);
        motion_state_clear(&state);
    }
    ~Pad() { player_settings_destroy(&settings); }
    // n ticks of 4 ms; the report of the last.
    const PadReport &run(int n) {
        for (int i = 0; i < n; i++) {
            now += 4;
            motion_gamepad_tick(&report, actions, &settings, sensors, accel, gyro, DT, now, &state, &pulse, shake,
                                std::nanf(""), std::nanf(""));
        }
        return report;
    }
};

TEST(Motion, APadAtRestReadsTheNeutralWords) {
    Pad p;
    p.sensors = true;
    const PadReport &r = p.run(250);
    EXPECT_NEAR(r.sensor_x, 512, 1);
    EXPECT_NEAR(r.sensor_y, 399, 1);
    EXPECT_NEAR(r.sensor_z, 512, 1);
    EXPECT_NEAR(r.sensor_g, 512, 1);
    EXPECT_EQ(r.rx, 128);
    EXPECT_EQ(r.ry, 128);
    EXPECT_EQ(r.buttons, 0);
}

TEST(Motion, RightStickOnlyTiltsWithTheStick) {
    Pad p;
    p.settings.Motion = 2;
    p.sensors = true;  // ignored in this mode
    p.actions[PAD_ACTION_RSTICK_RIGHT] = 1.0f;
    const PadReport &r = p.run(250);
    EXPECT_EQ(r.rx, 255);
    // A = GyroSensitivity 1: X rises by 113, G by 123.
    EXPECT_EQ(r.sensor_x, 512 + 113);
    EXPECT_EQ(r.sensor_g, 512 + 123);
    EXPECT_EQ(r.sensor_y, 399);
    EXPECT_EQ(r.sensor_z, 512);
}

TEST(Motion, SensorsOnlyIgnoresThePhysicalRightStick) {
    Pad still;
    Pad pushed;
    for (Pad *p : {&still, &pushed}) {
        p->settings.Motion = 1;
        p->sensors = true;
        p->gyro[1] = -0.8f;  // turning
    }
    pushed.actions[PAD_ACTION_RSTICK_RIGHT] = 1.0f;
    pushed.actions[PAD_ACTION_RSTICK_UP] = 1.0f;
    for (int i = 0; i < 50; i++) {
        const PadReport &a = still.run(1);
        const PadReport &b = pushed.run(1);
        EXPECT_EQ(a.rx, b.rx);
        EXPECT_EQ(a.ry, b.ry);
        EXPECT_EQ(a.sensor_x, b.sensor_x);
        EXPECT_EQ(a.sensor_y, b.sensor_y);
        EXPECT_EQ(a.sensor_z, b.sensor_z);
        EXPECT_EQ(a.sensor_g, b.sensor_g);
    }
}

// Steady sensor traces, settled: the words follow 512 - 11.52279 a and 512 + 78.30423 yaw rate.
TEST(Motion, SteadyTracesGiveTheWordFormulas) {
    const double g = MOTION_GRAVITY;
    const struct {
        const char *name;
        float ax, ay, az, gx, gy, gz;
        int x, y, z, gword;
    } rows[] = {
        {"flat", 0, float(g), 0, 0, 0, 0, 512, 399, 512, 512},
        // Pitched 0.3 rad: Z = 512 - 113 sin 0.3, Y = 512 - 113 cos 0.3.
        {"pitched", 0, float(g * std::cos(0.3)), float(g * std::sin(0.3)), 0, 0, 0, 512, 404, 479, 512},
        // Yawing at 1 rad/s: the dead zone 0.05 leaves 0.95 rad/s, G = 512 + 78.3 x 0.95.
        {"yawing", 0, float(g), 0, 0, -1.0f, 0, 512, 399, 512, 586},
        {"yawing back", 0, float(g), 0, 0, 1.0f, 0, 512, 399, 512, 438},
    };
    for (const auto &r : rows) {
        Pad p;
        p.sensors = true;
        p.accel[0] = r.ax;
        p.accel[1] = r.ay;
        p.accel[2] = r.az;
        p.gyro[0] = r.gx;
        p.gyro[1] = r.gy;
        p.gyro[2] = r.gz;
        const PadReport &rep = p.run(50);
        EXPECT_NEAR(rep.sensor_x, r.x, 1) << r.name;
        EXPECT_NEAR(rep.sensor_y, r.y, 1) << r.name;
        EXPECT_NEAR(rep.sensor_z, r.z, 1) << r.name;
        EXPECT_NEAR(rep.sensor_g, r.gword, 1) << r.name;
    }
}

TEST(Motion, InvertedXFlipsTheVirtualStickAndTheYawWord) {
    Pad normal;
    Pad inverted;
    inverted.settings.GyroInvertX = 1;
    for (Pad *p : {&normal, &inverted}) {
        p->sensors = true;
        p->gyro[1] = -1.0f;
        p->accel[0] = 2.0f;
        p->run(40);
    }
    EXPECT_GT(normal.report.rx, 128);
    EXPECT_LT(inverted.report.rx, 128);
    EXPECT_NEAR(normal.state.rate_yaw, -inverted.state.rate_yaw, 1e-5);
    EXPECT_GT(normal.state.rate_yaw, 0.5f);
    // The accelerometer's X term changes sign too.
    EXPECT_LT(normal.report.sensor_x, 512);
    EXPECT_GT(inverted.report.sensor_x, 512);
}

// A pad without sensors, a shake expected, one fast flick of the right stick: a wave of 2 half
// periods, X, Y and Z flipping every 72 ms, the flick's axis with 3.5 x 113 counts.
TEST(Motion, AStickFlickMakesAShakeWave) {
    Pad p;
    p.shake = true;
    p.run(1);
    p.actions[PAD_ACTION_RSTICK_RIGHT] = 1.0f;
    uint64_t start = p.now + 4;
    p.run(1);
    const struct {
        uint64_t at;
        int x, y, z;
    } rows[] = {
        {0, 908, 625, 851}, {36, 908, 625, 851}, {68, 908, 625, 851},
        {72, 117, 173, 173}, {140, 117, 173, 173},
    };
    for (const auto &r : rows) {
        while (p.now < start + r.at) p.run(1);
        EXPECT_EQ(p.report.sensor_x, r.x) << r.at;
        EXPECT_EQ(p.report.sensor_y, r.y) << r.at;
        EXPECT_EQ(p.report.sensor_z, r.z) << r.at;
    }
    while (p.now < start + 148) p.run(1);
    EXPECT_EQ(p.report.sensor_z, 512);  // over: Z back at rest
    EXPECT_LT(std::abs(int(p.report.sensor_y) - 399), 2);
    // No shake expected: the same flick makes no wave.
    Pad q;
    q.run(1);
    q.actions[PAD_ACTION_RSTICK_RIGHT] = 1.0f;
    q.run(3);
    EXPECT_EQ(q.report.sensor_z, 512);
}

TEST(Motion, ThrowPulse) {
    Pad p;
    p.run(2);
    p.actions[PAD_ACTION_SIXAXIS_THROW] = 1.0f;
    uint64_t start = p.now + 4;
    const struct {
        uint64_t at;
        int y, z;
    } rows[] = {{0, 59, 1023}, {96, 59, 1023}, {100, 229, 0}, {148, 229, 0}, {152, 314, 0}, {196, 314, 0}, {200, 399, 512}};
    for (const auto &r : rows) {
        while (p.now < start + r.at) p.run(1);
        EXPECT_EQ(p.report.sensor_y, r.y) << r.at;
        EXPECT_EQ(p.report.sensor_z, r.z) << r.at;
    }
    // Holding it does not start another; a new press does.
    p.run(50);
    EXPECT_EQ(p.report.sensor_y, 399);
    p.actions[PAD_ACTION_SIXAXIS_THROW] = 0.0f;
    p.run(1);
    p.actions[PAD_ACTION_SIXAXIS_THROW] = 1.0f;
    p.run(1);
    EXPECT_EQ(p.report.sensor_y, 59);
}

TEST(Motion, KeyboardPortShakesWithTheMouse) {
    PlayerSettings s;
    player_settings_make_defaults(&s);
    MotionState st;
    motion_state_clear(&st);
    ThrowPulse tp{};
    PadReport r{};
    float a[PAD_ACTION_COUNT] = {};
    MotionSensorSample none{};
    // A fast horizontal mouse stroke while a shake is expected.
    motion_keyboard_tick(&r, a, 0, 0, &s, DT, 1000, &st, &tp, true, &none, true, 40, 0);
    EXPECT_EQ(st.shake_axis, 2);
    EXPECT_GT(r.sensor_x, 800);
    // Motion off (port inactive): no virtual stick, no shake.
    float b[PAD_ACTION_COUNT] = {};
    b[PAD_ACTION_RSTICK_RIGHT] = 1.0f;
    motion_keyboard_tick(&r, b, 0.5f, 0, &s, DT, 2000, &st, &tp, false, &none, true, 40, 0);
    EXPECT_EQ(b[PAD_ACTION_RSTICK_RIGHT], 0.0f);
    EXPECT_EQ(r.rx, 128);
    EXPECT_EQ(r.sensor_x, 512);
    // The mouse look stick drives the virtual right stick.
    MotionState look;
    motion_state_clear(&look);
    for (int i = 0; i < 100; i++) {
        float c[PAD_ACTION_COUNT] = {};
        motion_keyboard_tick(&r, c, 1.0f, 0, &s, DT, 3000 + 4 * i, &look, &tp, true, &none, false, 0, 0);
    }
    EXPECT_EQ(r.rx, 255);
    player_settings_destroy(&s);
}

TEST(Motion, SmoothingFreezesOnABadTickAndSnapsToZero) {
    EXPECT_EQ(motion_smooth(0.5f, 1.0f, 0.01f, 5.0f, 0.0), 0.5f);
    EXPECT_EQ(motion_smooth(std::nanf(""), 1.0f, 0.01f, 5.0f, std::nan("")), 0.0f);
    EXPECT_EQ(motion_smooth(0.2f, 1.0f, 0.0f, 5.0f, DT), 1.0f);
    EXPECT_EQ(motion_smooth(0.0004f, 0.0f, 0.01f, 0.0f, 1e-9), 0.0f);
    float v = motion_smooth(0.0f, 1.0f, 0.01f, 0.0f, DT);
    EXPECT_NEAR(v, 1.0 - std::exp(-0.4), 1e-6);
}

TEST(Motion, ShakeSwitchesAreClamped) {
    setenv("SIXAXIS_SHAKE_HALF_MS", "10", 1);
    setenv("SIXAXIS_SHAKE_AMP", "9", 1);
    setenv("SIXAXIS_SHAKE_Z", "0", 1);
    setenv("SIXAXIS_SHAKE_SPEED", "nan", 1);
    ShakeConfig c = shake_config_read();
    EXPECT_EQ(c.half_ms, 24u);
    EXPECT_EQ(c.amp, 6.0f);
    EXPECT_FALSE(c.z_on);
    EXPECT_EQ(c.shake_speed, 1200.0f);
    setenv("SIXAXIS_SHAKE_HALF_MS", "25", 1);
    setenv("SIXAXIS_SHAKE_AMP", "", 1);
    EXPECT_EQ(shake_config_read().half_ms, 25u);
    EXPECT_EQ(shake_config_read().amp, 3.5f);
    unsetenv("SIXAXIS_SHAKE_HALF_MS");
    unsetenv("SIXAXIS_SHAKE_AMP");
    unsetenv("SIXAXIS_SHAKE_Z");
    unsetenv("SIXAXIS_SHAKE_SPEED");
}

}  // namespace
