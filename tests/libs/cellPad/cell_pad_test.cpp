// cellPad from the host side: initialisation codes, the legacy path (XInput-style pads, the keyboard
// fallback, tilt and shake keys), the information and vibration calls, and the recording, replay and
// scripted inputs on clocks the test moves. The provider path and the records' exact images are the
// guest programs' (tests/guest/cellPad_*.c).
//
// cellPad's state lives for the process and its switches are read once: every case runs in a
// process of its own under ctest.
#include "libs/cellPad/cell_pad.h"

#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/spu/spu_hooks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The three areas lie 64 KB apart, inside the 0x40000 bytes from 0x10000000 that SetUp clears, so
// the records written to them do not overlap.
constexpr uint32_t DATA = 0x10010000u;
constexpr uint32_t INFO = 0x10020000u;
constexpr uint32_t PARAM = 0x10030000u;

// The host as cellPad sees it. The tests change these fields, and the functions installed in
// cellpad_host_ops read them at the next call or log what cellPad sends out.
struct Fake {
    uint64_t ms = 50000;
    uint32_t flip = 0;
    WindowInputSample window{};
    LegacyPadState pads[4] = {};
    bool connected[4] = {};
    std::vector<std::vector<uint32_t>> vibration;  // {user, left, right}
    std::vector<std::vector<uint32_t>> sink_calls;
    // What the actuator sink returns: non-zero means it handled the vibration, 0 lets XInput have
    // it.
    int sink_result = 1;
};

// A global, because the host functions capture nothing and reach it by name. SetUp does not reset
// it, so a case relies on starting in a fresh process.
Fake g;

uint64_t u64(uint32_t v) {
    return v;
}

// A host copy of one GetData result: the return code, the length word at the start of the record,
// and the 64 halfwords after it.
struct Data {
    uint32_t rc;
    int32_t len;
    uint16_t w[64];
};

// Reads a port at the present time without moving the clock. Halfword i lies at DATA + 4 + 2 * i,
// so w[3] comes from DATA + 10. The fields are copied even when the call fails, so rc has to be
// looked at first.
Data get(uint32_t port) {
    Data d{};
    d.rc = cellPadGetData(port, DATA);
    d.len = static_cast<int32_t>(vm_peek32(DATA));
    for (uint32_t i = 0; i < 64; i++) d.w[i] = vm_peek16(DATA + 4 + 2 * i);
    return d;
}

// One GetData per 10 ms, so that every call sees a fresh state.
Data next(uint32_t port = 0) {
    g.ms += 10;
    return get(port);
}

// Sets or clears one bit in the window's key map, which has 32 keys to a word. Key 0x25 is 37:
// word 37 >> 5 = 1, bit 37 & 31 = 5.
void key(uint32_t vk, bool down) {
    if (down) {
        g.window.keys[vk >> 5] |= 1u << (vk & 31);
    } else {
        g.window.keys[vk >> 5] &= ~(1u << (vk & 31));
    }
}

// Logs the port, the large motor and the small motor, in that order, and answers with whatever the
// test put in sink_result.
int sink(uint32_t port, uint16_t large, uint16_t small, void *) {
    g.sink_calls.push_back({port, large, small});
    return g.sink_result;
}

class CellPadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come first: the memset below writes through vm_base, which needs the reservation.
        ASSERT_TRUE(vm_reserve());
        std::memset(vm_base + 0x10000000u, 0, 0x40000);
        // Both clocks and the flip counter come from g, so time stands still until a test moves
        // it.
        cellpad_host_ops.tick_ms = [] { return g.ms; };
        cellpad_host_ops.process_ms = [] { return g.ms; };
        cellpad_host_ops.flip_count = [] { return g.flip; };
        cellpad_host_ops.window_sample = [](WindowInputSample *out) { *out = g.window; };
        cellpad_host_ops.xinput_get = [](uint32_t user, LegacyPadState *out) {
            // The range check comes before the array access. On false, out stays untouched, which
            // stands for no pad on that slot.
            if (user >= 4 || !g.connected[user]) return false;
            *out = g.pads[user];
            return true;
        };
        cellpad_host_ops.xinput_set = [](uint32_t user, uint16_t l, uint16_t r) {
            g.vibration.push_back({user, l, r});
            return true;
        };
        // The process id keeps the directories of cases that ctest runs side by side apart.
        scratch = std::filesystem::temp_directory_path() / ("cellpad_" + std::to_string(getpid()));
        std::filesystem::create_directories(scratch);
    }
    void TearDown() override { std::filesystem::remove_all(scratch); }
    // A failed ASSERT in a helper leaves the helper only. The test goes on, with the failure
    // recorded.
    void init(uint32_t max = 7) { ASSERT_EQ(cellPadInit_hle(max, 0, 0, 0, 0, 0, 0, 0), 0u); }
    void setting(uint32_t port, uint32_t s) { ASSERT_EQ(cellPadSetPortSetting_hle(port, s, 0, 0, 0, 0, 0, 0), 0u); }
    // Writes a file into the scratch directory and returns its path. The temporary stream closes
    // at the end of its statement, so the text is on disk before the return. Using the same name
    // again replaces the old contents.
    std::string file(const char *name, const std::string &text) {
        std::string path = (scratch / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::filesystem::path scratch;
};

TEST_F(CellPadTest, InitAndEndCodes) {
    // Polling before Init is no error, unlike the information call that follows.
    EXPECT_EQ(cellPad_poll_hle(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(cellPadGetInfo2_hle(INFO, 0, 0, 0, 0, 0, 0, 0), CELL_PAD_ERROR_UNINITIALIZED);
    EXPECT_EQ(cellPadInit_hle(0, 0, 0, 0, 0, 0, 0, 0), CELL_PAD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(cellPadInit_hle(128, 0, 0, 0, 0, 0, 0, 0), CELL_PAD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(cellPadInit_hle(u64(10) | (1ull << 40), 0, 0, 0, 0, 0, 0, 0), 0u);  // the low word counts
    EXPECT_EQ(cellPadGetInfo2_hle(INFO, 0, 0, 0, 0, 0, 0, 0), 0u);
    // Init was given 10 and reports 7, the number of ports there are.
    EXPECT_EQ(vm_peek32(INFO), 7u);
    EXPECT_EQ(cellPadInit_hle(1, 0, 0, 0, 0, 0, 0, 0), CELL_PAD_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(cellPadInfoPressMode_hle(6, 0, 0, 0, 0, 0, 0, 0), 1u);
    // Ports run from 0 to 6, so 7 is the first one refused.
    EXPECT_EQ(cellPadInfoPressMode_hle(7, 0, 0, 0, 0, 0, 0, 0), CELL_PAD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(cellPadClearBuf_hle(3, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(cellPadEnd_hle(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(cellPadEnd_hle(0, 0, 0, 0, 0, 0, 0, 0), CELL_PAD_ERROR_UNINITIALIZED);
    EXPECT_EQ(get(0).rc, CELL_PAD_ERROR_UNINITIALIZED);
}

// The record reaches guest memory through the store sequence: an SPU reservation on a line it
// covers is broken, one on a line next to it is not.
TEST_F(CellPadTest, TheRecordBreaksSpuReservationsOfItsLines) {
    // Holds an SPU reservation on one line for as long as the object lives.
    struct Held {
        SpuContext &ctx = *spu_context_new();  // contexts are large: on the heap
        explicit Held(uint32_t line) {
            // The context's fields and the registration of the holder change under one lock, so no
            // other thread sees one without the other.
            spu_resv_lock();
            ctx.resv_active = 1;
            ctx.resv_ea = line;
            spu_resv_hold(&ctx, line);
            spu_resv_unlock();
        }
        ~Held() {
            // Released before the context is deleted, so that no reservation still points to freed
            // memory.
            spu_resv_release_holder(&ctx);
            spu_context_delete(&ctx);
        }
        // A copy would release and delete the same context a second time.
        Held(const Held &) = delete;
        Held &operator=(const Held &) = delete;
        bool lost() const { return ctx.resv_active == 0; }
    };
    // The length takes 4 bytes and words 0 to 29 take 60, which fills 0x10000F40 to 0x10000F7F.
    // The other 34 words take 68 bytes and end before 0x10000FC4, so the record touches the lines
    // at F00 and F80 but not the one at 0x10001000.
    const uint32_t record = 0x10000F40u;  // len and words 0 to 29 in one line, the rest in the next
    Held first(0x10000F00u), second(0x10000F80u), beyond(0x10001000u);
    g.connected[0] = true;
    g.pads[0] = LegacyPadState{XPAD_A, 0, 0, 0, 0, 0, 0};
    init();
    g.ms += 10;
    ASSERT_EQ(cellPadGetData(0, record), 0u);
    EXPECT_TRUE(first.lost());
    EXPECT_TRUE(second.lost());
    EXPECT_FALSE(beyond.lost());
    EXPECT_EQ(vm_peek32(record), 8u);
    EXPECT_EQ(vm_peek16(record + 4 + 2 * 3), 0x40);
    EXPECT_EQ(vm_peek16(record + 4 + 2 * 6), 128);
}

TEST_F(CellPadTest, PortChecksOfTheSettingCallsAreAgainstSix) {
    init(2);
    // Port 6 is accepted although Init allowed 2 ports: the setting calls check against the last
    // port there is, not against max_connect.
    setting(6, 0x6);
    EXPECT_EQ(cellPad_sensor_enabled(6), 1u);
    EXPECT_EQ(cellPadSetPortSetting_hle(7, 4, 0, 0, 0, 0, 0, 0), CELL_PAD_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(cellPad_sensor_enabled(7), 0u);
    EXPECT_EQ(cellPadSetPressMode_hle(6, 0, 0, 0, 0, 0, 0, 0), 0u);
    // With a maximum of 2, ports 0 and 1 can be read and 2 is the first one refused.
    EXPECT_EQ(get(2).rc, CELL_PAD_ERROR_INVALID_PARAMETER);  // GetData checks max_connect
    EXPECT_EQ(cellPadSetPressMode_hle(1, 1, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(cellPadGetCapabilityInfo_hle(3, INFO, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_peek32(INFO), 0x1Fu);
    EXPECT_EQ(vm_peek32(INFO + 252), 0u);
    EXPECT_EQ(cellPadGetCapabilityInfo_hle(3, 0x800, 0, 0, 0, 0, 0, 0), CELL_PAD_ERROR_INVALID_PARAMETER);
    cellPadEnd_hle(0, 0, 0, 0, 0, 0, 0, 0);
    // End also clears the port settings, even for a port above the maximum.
    EXPECT_EQ(cellPad_sensor_enabled(6), 0u);
}

TEST_F(CellPadTest, LegacyPadsReadThroughXInput) {
    g.connected[0] = true;
    // After the buttons come the left and right trigger, then left X, left Y, right X and right Y.
    // The values sit at the edges: triggers at 31 and 30 around the press threshold, axes at both
    // ends of the range and near the dead zone.
    g.pads[0] = LegacyPadState{XPAD_A | XPAD_BACK | XPAD_DPAD_UP | XPAD_LEFT_SHOULDER, 31, 30, 7849, 32767, -32768, 7850};
    init();
    setting(0, CELL_PAD_SETTING_PRESS_ON);
    Data d = next();
    EXPECT_EQ(d.rc, 0u);
    EXPECT_EQ(d.len, 24);
    EXPECT_EQ(d.w[1], 0x7C);
    EXPECT_EQ(d.w[2], 0x01 | 0x10);         // Select, Up
    EXPECT_EQ(d.w[3], 0x40 | 0x04 | 0x01);  // Cross, L1, L2 (trigger >= 31)
    EXPECT_EQ(d.w[4], 1);                   // right X fully left
    EXPECT_EQ(d.w[5], 128);                 // right Y just inside the dead zone edge
    EXPECT_EQ(d.w[6], 128);                 // left X inside the dead zone
    // Left Y at 32767 reads 1: up is the low end of the guest's range, so the vertical axis is
    // turned over.
    EXPECT_EQ(d.w[7], 1);                   // left Y fully up
    EXPECT_EQ(d.w[10], 255);                // up pressure
    EXPECT_EQ(d.w[14], 255);                // cross pressure
    EXPECT_EQ(d.w[16], 255);                // L1 pressure
    EXPECT_EQ(d.w[18], 255);                // L2 held: full pressure on a port record
    // The right trigger at 30 is below the threshold of 31. It sets no button bit, yet its raw
    // value still shows as pressure.
    EXPECT_EQ(d.w[19], 30);
    // Ports 1 to 6 without a pad: nothing, and not an error.
    Data e = next(1);
    EXPECT_EQ(e.rc, 0u);
    EXPECT_EQ(e.len, 0);
    for (uint16_t w : e.w) EXPECT_EQ(w, 0);
    // A pad that goes away keeps its last state on port 0 (the legacy path always reports it).
    g.connected[0] = false;
    // The keyboard fallback could otherwise supply port 0 once the pad is gone and hide the state
    // that is meant to stay.
    setenv("PAD_NO_KEYBOARD", "1", 1);
    d = next();
    EXPECT_EQ(d.len, 24);
    EXPECT_EQ(d.w[2], 0x11);
}

TEST_F(CellPadTest, KeyboardFallbackOnPortZero) {
    init();
    // The fallback takes keys while the game window has the focus, so both fields are set before
    // any key counts.
    g.window.window_id = 1;
    g.window.focus = 1;
    key(' ', true);
    // One key, two effects: the d-pad bit in w[2] and the left stick at 0 in w[6].
    key(0x25, true);  // Left
    key('1', true);
    testing::internal::CaptureStdout();
    Data d = next();
    // A second poll with the same keys: the notice searched for below must have been printed once,
    // not per call.
    next();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.len, 8);
    EXPECT_EQ(d.w[2], 0x80);         // Left
    EXPECT_EQ(d.w[3], 0x40 | 0x01);  // Cross (Space), L2 (1)
    EXPECT_EQ(d.w[6], 0);            // left stick pushed left
    EXPECT_EQ(d.w[7], 128);
    const std::string line = "[cellPad] keyboard fallback active on port 0 (no XInput device)\n";
    size_t first = out.find(line);
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(line, first + 1), std::string::npos);
    // The game window behind another: no buttons, sticks centred.
    g.window.focus = 0;
    d = next();
    EXPECT_EQ(d.w[2], 0);
    EXPECT_EQ(d.w[3], 0);
    EXPECT_EQ(d.w[6], 128);
    // A real pad takes port 0 over.
    g.connected[0] = true;
    g.pads[0] = LegacyPadState{XPAD_B, 0, 0, 0, 0, 0, 0};
    d = next();
    EXPECT_EQ(d.w[3], 0x20);
}

TEST_F(CellPadTest, LegacySensorsFromKeysAndTheShakePulse) {
    g.connected[0] = true;
    g.connected[1] = true;
    init();
    setting(0, CELL_PAD_SETTING_SENSOR_ON);
    setting(1, CELL_PAD_SETTING_SENSOR_ON);
    g.window.window_id = 1;
    g.window.focus = 1;
    Data d = next();
    // Sensors raise the length to 28, from 8 for buttons and sticks alone. At rest the sensor
    // words read 512, 399, 512 and 512.
    EXPECT_EQ(d.len, 28);
    EXPECT_EQ(d.w[20], 512);
    EXPECT_EQ(d.w[21], 399);
    EXPECT_EQ(d.w[22], 512);
    EXPECT_EQ(d.w[23], 512);
    key('I', true);
    key('L', true);
    d = next();
    EXPECT_EQ(d.w[21], 0);     // tilted up
    EXPECT_EQ(d.w[20], 1023);  // and right
    key('I', false);
    key('L', false);
    // L3 with the right stick tilts any port.
    g.pads[1] = LegacyPadState{XPAD_LEFT_THUMB, 0, 0, 0, 0, 0, 32767};
    d = next(1);
    EXPECT_EQ(d.w[21], 0);
    // R3 pressed once: Z 1023 for 100 ms, 0 until 200 ms, then 512, released or not.
    g.pads[0] = LegacyPadState{XPAD_RIGHT_THUMB, 0, 0, 0, 0, 0, 0};
    // next() adds 10 ms before it reads, so this is the time of the first call that sees R3 down.
    uint64_t start = g.ms + 10;
    const struct {
        uint64_t at;
        uint16_t z;
        bool held;
    } rows[] = {{0, 1023, true}, {60, 1023, false}, {99, 1023, false}, {110, 0, false}, {199, 0, false}, {210, 512, false}};
    for (const auto &r : rows) {
        // Takes off the 10 ms that next() adds again, so the read falls at start + r.at. For the
        // row at 110 the clock is set to start + 100 and the call sees 110, inside the half of the
        // pulse that reads 0.
        g.ms = start + r.at - 10;
        // R3 is let go from the 60 ms row on. Z still reads 1023 at 99 ms, so the pulse is timed
        // from the press, not from the release.
        if (!r.held) g.pads[0].buttons = 0;
        d = next();
        EXPECT_EQ(d.w[22], r.z) << r.at;
    }
}

TEST_F(CellPadTest, InformationCallsOnTheLegacyPath) {
    g.connected[2] = true;
    init(3);
    setting(2, 0x6);
    ASSERT_EQ(cellPadGetInfo_hle(INFO, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_peek32(INFO), 3u);
    EXPECT_EQ(vm_peek32(INFO + 4), 2u);  // port 0 always, port 2 with its pad
    EXPECT_EQ(vm_peek16(INFO + 12), 0x054C);
    EXPECT_EQ(vm_peek16(INFO + 266), 0x0268);
    // The arrays start at 12, 266 and 520, which are 254 bytes apart: 127 halfwords each for the
    // first two, then one status byte per port. Ports 0 and 2 are present, port 1 is not.
    EXPECT_EQ(vm_peek8(INFO + 520), 1);
    EXPECT_EQ(vm_peek8(INFO + 521), 0);
    EXPECT_EQ(vm_peek8(INFO + 522), 1);
    ASSERT_EQ(cellPadGetInfo2_hle(INFO, 0, 0, 0, 0, 0, 0, 0), 0u);
    // The per-port arrays of this record start at 12, 40 and 68, 28 bytes or 7 words apart. Adding
    // 8 picks port 2.
    EXPECT_EQ(vm_peek32(INFO + 12 + 8), 1u);
    // The 6 is the setting given to port 2 above, handed back.
    EXPECT_EQ(vm_peek32(INFO + 40 + 8), 6u);
    EXPECT_EQ(vm_peek32(INFO + 68 + 8), 0x1Fu);
    testing::internal::CaptureStdout();
    // Three calls succeed, but the exact comparison below allows two lines: the message stops
    // after the second.
    for (int i = 0; i < 3; i++) ASSERT_EQ(cellPadPeriphGetInfo_hle(INFO, 0, 0, 0, 0, 0, 0, 0), 0u);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[cellPad] PeriphGetInfo(max=3 now=2) -> STANDARD class\n"
                   "[cellPad] PeriphGetInfo(max=3 now=2) -> STANDARD class\n");
    // A null address, one too low to be accepted, and one with just 256 bytes left before the end
    // of memory, while the record reaches past offset 520.
    for (uint32_t bad : {0u, 0x800u, 0xFFFFFF00u})
        EXPECT_EQ(cellPadGetInfo_hle(bad, 0, 0, 0, 0, 0, 0, 0), CELL_PAD_ERROR_INVALID_PARAMETER) << bad;
}

TEST_F(CellPadTest, VibrationThroughTheSinkOrXInput) {
    g.connected[2] = true;
    init();
    vm_poke8(PARAM, 1);     // small motor on
    vm_poke8(PARAM + 1, 2); // large motor speed
    // No sink: port 5 does nothing, port 2 goes to XInput with the pad connected.
    EXPECT_EQ(cellPadSetActDirect_hle(5, PARAM, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_TRUE(g.vibration.empty());
    EXPECT_EQ(cellPadSetActDirect_hle(2, PARAM, 0, 0, 0, 0, 0, 0), 0u);
    ASSERT_EQ(g.vibration.size(), 1u);
    // The large motor's byte is scaled by 257, so 255 would give 65535 and 2 gives 514. The small
    // motor is on or off, so 1 becomes 0xFFFF.
    EXPECT_EQ(g.vibration[0], (std::vector<uint32_t>{2, 514, 0xFFFF}));
    // A sink that handles it: no XInput; one that does not: XInput for ports 0 to 3.
    cellPad_set_actuator_sink(sink, nullptr);
    EXPECT_EQ(cellPadSetActDirect_hle(2, PARAM, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(g.vibration.size(), 1u);
    // From here on the sink is still called but declines, so the same request also reaches XInput
    // and the count goes to 2.
    g.sink_result = 0;
    EXPECT_EQ(cellPadSetActDirect_hle(2, PARAM, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(g.vibration.size(), 2u);
    // XInput has users 0 to 3, so a declined request for port 5 ends at the sink.
    EXPECT_EQ(cellPadSetActDirect_hle(5, PARAM, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(g.vibration.size(), 2u);
    // Two calls for port 2 and one for port 5, whether or not the sink handled them.
    EXPECT_EQ(g.sink_calls.size(), 3u);
    EXPECT_EQ(cellPadSetActDirect_hle(2, 0, 0, 0, 0, 0, 0, 0), CELL_PAD_ERROR_INVALID_PARAMETER);
    // The record is two bytes long and would run past the end of memory from its first byte on.
    EXPECT_EQ(cellPadSetActDirect_hle(2, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0), CELL_PAD_ERROR_INVALID_PARAMETER);
    // End stops every port through the sink.
    g.sink_calls.clear();
    cellPadEnd_hle(0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_EQ(g.sink_calls.size(), 7u);
    EXPECT_EQ(g.sink_calls[6], (std::vector<uint32_t>{6, 0, 0}));
    cellPad_set_actuator_sink(nullptr, nullptr);
}

TEST_F(CellPadTest, ScriptedPressesOnTheWallClock) {
    // The two events use different separators, a colon and a space, and both must be read. Times
    // are in seconds. The mask's high byte ends up in w[3] and its low byte in w[2], so 0x4000 is
    // Cross and 0x0008 is Start.
    setenv("PAD_SCRIPT", "1.5:0x4000, 3 0x0008", 1);
    init();
    testing::internal::CaptureStdout();
    get(0);  // reads the script: its clock starts now
    uint64_t start = g.ms;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[cellPad] PAD_SCRIPT: 2 event(s)\n"), std::string::npos) << out;
    // One millisecond before the first event at 1.5 s, so nothing may be pressed yet.
    g.ms = start + 1499;
    EXPECT_EQ(get(0).w[3], 0);
    int cross = 0;
    int start_presses = 0;
    // 200 calls 20 ms apart run from 1500 to 5480 ms, which covers both events to their end.
    for (int i = 0; i < 200; i++) {
        g.ms = start + 1500 + 20 * static_cast<uint64_t>(i);
        Data d = get(0);
        cross += (d.w[3] & 0x40) != 0;
        start_presses += (d.w[2] & 0x08) != 0;
    }
    // A press lasts 40 calls, here 800 ms. The command file below also gets 40 when its calls are
    // 10 ms apart, so the length goes by calls and not by time.
    EXPECT_EQ(cross, 40);
    EXPECT_EQ(start_presses, 40);
}

TEST_F(CellPadTest, AScriptOf300EventsKeeps256) {
    std::string text;
    for (int i = 0; i < 300; i++) text += std::to_string(i) + ":0x10,";
    setenv("PAD_SCRIPT", text.c_str(), 1);
    init();
    // Capturing after init() is early enough, because the script is read by the first GetData.
    testing::internal::CaptureStdout();
    get(0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[cellPad] PAD_SCRIPT: 256 event(s) -- TRUNCATED at 256, the rest are ignored\n"),
              std::string::npos)
        << out;
}

TEST_F(CellPadTest, CommandFilePresses) {
    // A mask and the number of calls to hold it: 10 of the 30 reads below must show Start.
    std::string path = file("cmd.txt", "0x0008 10\n");
    setenv("PAD_FILE", path.c_str(), 1);
    init();
    int presses = 0;
    for (int i = 0; i < 30; i++) presses += (next().w[2] & 0x08) != 0;
    EXPECT_EQ(presses, 10);
    // The file is emptied once its command is taken, otherwise the press would start over again
    // and again.
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    // Without a count the press lasts the default 40 calls.
    file("cmd.txt", "0x4000\n");
    presses = 0;
    for (int i = 0; i < 60; i++) presses += (next().w[3] & 0x40) != 0;
    EXPECT_EQ(presses, 40);
    file("cmd.txt", "0 5\n");
    EXPECT_EQ(next().w[2], 0);
    // "0 5" and the newline make 4 bytes, so this size means the file was not emptied.
    EXPECT_EQ(std::filesystem::file_size(path), 4u);  // a zero mask is left for the next call
}

TEST_F(CellPadTest, FixedSticksOnEveryPortForEver) {
    // The order is left X, left Y, right X, right Y: the 255 shows up in w[6], the left X word.
    setenv("PAD_STICK", "255,128,128,128", 1);
    g.connected[1] = true;
    init();
    for (uint32_t port : {0u, 1u}) {
        Data d = next(port);
        EXPECT_EQ(d.w[6], 255) << port;
        EXPECT_EQ(d.w[7], 128) << port;
        EXPECT_EQ(d.w[4], 128) << port;
    }
    // Moves the clock on by a billion milliseconds, more than eleven days, to show that the fixed
    // sticks do not run out.
    g.ms += 1000000000;
    EXPECT_EQ(next().w[6], 255);
    // A port without a pad still reports nothing.
    EXPECT_EQ(next(2).len, 0);
}

TEST_F(CellPadTest, StickSweepSteps) {
    setenv("PAD_SWEEP", "2", 1);
    init();
    testing::internal::CaptureStderr();
    std::vector<uint16_t> lx_ly;
    // The first call starts the sweep, so sample s falls on step s. There are nine steps, 0 to 8,
    // and the tenth sample is back at step 0.
    for (int s = 0; s < 10; s++) {
        g.ms += 2000;
        Data d = get(0);
        // Packs left X into the high byte and left Y into the low one, so one number checks both
        // axes.
        lx_ly.push_back(static_cast<uint16_t>(d.w[6] << 8 | d.w[7]));
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[PADSWEEP] step 1: l=(128,0) r=(128,128)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[PADSWEEP] step 8: l=(128,128) r=(255,128)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[PADSWEEP] step 0: l=(128,128) r=(128,128)\n"), std::string::npos) << err;
    EXPECT_EQ(lx_ly[0], (128 << 8) | 128);  // step 0 from the first call
    EXPECT_EQ(lx_ly[1], (128 << 8) | 0);    // step 1 two seconds later
    EXPECT_EQ(lx_ly[3], (0 << 8) | 128);    // step 3
    EXPECT_EQ(lx_ly[9], (128 << 8) | 128);  // step 0 again
}

TEST_F(CellPadTest, ReplayOnTheFlipClockEndsThirtyFlipsAfterItsLastSample) {
    std::string path = file("replay.padrec",
                            "# ps3vextor pad recording v1\n# t_ms flips mask lx ly rx ry\n"
                            "0 0 16 1 2 3 4\n\n# note\n0 50 8192 5 6 7 8\n0 100 32 9 10 11 12\nshort line 1 2\n");
    setenv("PAD_REPLAY", path.c_str(), 1);
    init();
    // Init alone does not start the replay: the position stays -1 until the first read.
    EXPECT_EQ(cellPad_replay_position(), -1);
    testing::internal::CaptureStdout();
    // The first read takes flip 1000 as the start, so the samples at 0, 50 and 100 fall due at
    // flips 1000, 1050 and 1100.
    g.flip = 1000;
    Data d = next();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[cellPad] PAD_REPLAY: 3 sample(s) from " + path + " (clock=flips)\n"), std::string::npos)
        << out;
    EXPECT_EQ(cellPad_replay_position(), 0);
    EXPECT_EQ(d.w[2], 16);
    EXPECT_EQ(d.w[6], 1);  // lx
    EXPECT_EQ(d.w[4], 3);  // rx
    // Past every sample's time: still one sample per call.
    g.flip = 1100;
    // At flip 1100 the last two samples are both due, but a call moves on by one. This one returns
    // mask 8192, which is 0x20 in the high byte and so in w[3]; the next returns 32.
    EXPECT_EQ(next().w[3], 0x20);
    EXPECT_EQ(next().w[2], 32);
    EXPECT_EQ(cellPad_replay_position(), 2);
    // The last sample is at 100 and holds for 30 flips more: 1130 still returns it, 1131 is the
    // end.
    g.flip = 1130;
    EXPECT_EQ(next().w[2], 32);
    g.flip = 1131;
    testing::internal::CaptureStdout();
    d = next();
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.w[2], 0);  // the host pad (none) took over
    EXPECT_EQ(cellPad_replay_position(), -1);
    EXPECT_NE(out.find("[cellPad] PAD_REPLAY done: 3 sample(s) played, host pad takes over\n"), std::string::npos)
        << out;
}

TEST_F(CellPadTest, ReplayAndRecordTogetherWriteNoRecording) {
    std::string replay = file("replay.padrec", "0 0 16 1 2 3 4\n");
    std::string record = (scratch / "record.padrec").string();
    setenv("PAD_REPLAY", replay.c_str(), 1);
    setenv("PAD_RECORD", record.c_str(), 1);
    init();
    next();
    // With both set the replay wins, and the recording is not even created.
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(CellPadTest, AnEmptyOrMissingReplayStaysOff) {
    setenv("PAD_REPLAY", (scratch / "missing.padrec").c_str(), 1);
    init();
    testing::internal::CaptureStderr();
    next();
    std::string err = testing::internal::GetCapturedStderr();
    // The file is opened by the first read and the complaint goes to stderr. The replay then stays
    // off, with its position at -1.
    EXPECT_NE(err.find("[cellPad] PAD_REPLAY: cannot open "), std::string::npos) << err;
    EXPECT_EQ(cellPad_replay_position(), -1);
}

TEST_F(CellPadTest, RecordingAtRestAndOnChanges) {
    std::string record = (scratch / "record.padrec").string();
    setenv("PAD_RECORD", record.c_str(), 1);
    g.connected[0] = true;
    init();
    uint64_t start = g.ms;
    for (int i = 0; i < 60; i++) {
        g.ms = start + 10 * static_cast<uint64_t>(i);
        // A button goes down at 330 ms, between two of the resting samples.
        if (i == 33) g.pads[0].buttons = XPAD_A;
        get(0);
    }
    // Read while recording is still on, so the samples have to reach the file as they are made and
    // not when the recorder closes.
    std::ifstream in(record);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // A fatal check, because the sample list starts at lines.begin() + 2.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "# ps3vextor pad recording v1");
    EXPECT_EQ(lines[1], "# t_ms flips mask lx ly rx ry");
    std::vector<std::string> samples(lines.begin() + 2, lines.end());
    // An unchanged state is written again after 250 ms. The change at 330 is written at once and
    // restarts that wait, so the next line comes at 330 + 250 = 580, not at 500.
    EXPECT_EQ(samples, (std::vector<std::string>{"0 0 0 128 128 128 128", "250 0 0 128 128 128 128",
                                                 "330 0 16384 128 128 128 128", "580 0 16384 128 128 128 128"}));
}

TEST_F(CellPadTest, CaptureRequestsWaitForTheTriggerFileToGo) {
    std::string trigger = (scratch / "capture.trigger").string();
    // The second sample at flip 1000 keeps the replay running past every flip used here.
    std::string replay = file("replay.padrec", "0 0 0 1 2 3 4\n0 1000 0 1 2 3 4\n");
    setenv("PAD_REPLAY", replay.c_str(), 1);
    setenv("RSX_CAP_FLIP", "120, 240 garbage 360", 1);
    setenv("RSX_CAP_TRIGGER", trigger.c_str(), 1);
    init();
    g.flip = 0;
    // Sets the start of the flip clock at 0, so the requests fall due at flips 120 and 240 as
    // written.
    next();
    g.flip = 119;
    next();
    EXPECT_FALSE(std::filesystem::exists(trigger));
    g.flip = 120;
    next();
    std::ifstream in(trigger, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "capture");
    // The file from flip 120 is still there, so the request for 240 is held back over both calls.
    // It is written at 241, the first call after the file is gone.
    g.flip = 240;
    next();
    next();
    std::filesystem::remove(trigger);
    g.flip = 241;
    next();
    EXPECT_TRUE(std::filesystem::exists(trigger));
    std::filesystem::remove(trigger);
    // Past 360, so a third request would have shown by now if it had been read.
    g.flip = 400;
    next();
    EXPECT_FALSE(std::filesystem::exists(trigger));  // the list stopped at "garbage"
}

TEST_F(CellPadTest, DelayedInjectionOnTheLegacyRecords) {
    setenv("TQMX_INJECT_PAD", "1", 1);
    setenv("TQMX_PAD_DELAY", "0", 1);
    setenv("TQMX_PAD_BTN", "0x4000", 1);
    init();
    int pressed = 0;
    for (int i = 1; i <= 900; i++) {
        Data d = next();
        // With the delay at 0, the first 512 calls still have to stay free of presses.
        if (i <= 512) {
            EXPECT_EQ(d.w[3], 0) << i;
        }
        pressed += (d.w[3] & 0x40) != 0;
    }
    // Armed at call 512; then 15 of every 180 calls press.
    EXPECT_GT(pressed, 0);
    // 900 - 512 leaves 388 calls, two full rounds of 180 and 28 more. At most three press windows
    // of 15 fit in, so 45 is the upper bound.
    EXPECT_LE(pressed, 3 * 15);
}

}  // namespace
