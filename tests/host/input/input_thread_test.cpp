// The input thread's tick on SDL2 virtual pads with the window, clocks, flips and the save picker
// injected (SDL's off-screen driver never has focus): presses through the snapshot provider, the
// configured pad first, port assignment, motion memory following a pad, focus loss, rumble with its
// mirroring and re-sending, the quit dialog, mouse scripts and PC controls; then the prompt
// routing, torn-slot freedom of the publication and the motion-read override.
//
// State is process-wide (the runtime's shared records, SDL): every case runs in a process of its
// own under ctest.
#include "host/input/input_internal.h"
#include "runtime/ppu/ppu_context.h"
#include "virtual_pads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

struct Fake {
    uint64_t ms = 100000;
    uint64_t ns = 1000000000;
    WindowInputSample window{};
    uint32_t flip = 0;
    bool picker_owns = false;
    bool picker_ready = false;
    int movie = 0;
    int32_t wheel = 0;
    int cursor_capture = -1;
    int close_requests = 0;
    int32_t warp_x = -1;
    uint32_t family = 99;
    uint32_t family_calls = 0;
    uint32_t duel_left = 99;
    uint32_t duel_right = 99;
};

Fake g;

void install_fakes() {
    input_ops.tick_ms = [] { return g.ms; };
    input_ops.clock_ns = [] { return g.ns; };
    input_ops.window_sample = [](WindowInputSample *out) { *out = g.window; };
    input_ops.flip_count = [] { return g.flip; };
    input_ops.picker_owns_input = [] { return g.picker_owns; };
    input_ops.picker_ready = [] { return g.picker_ready; };
    input_ops.movie_active = [] { return g.movie; };
    input_ops.take_wheel = [] {
        int32_t w = g.wheel;
        g.wheel = 0;
        return w;
    };
    input_ops.set_cursor_capture = [](int show) { g.cursor_capture = show; };
    input_ops.content_rect = [](int32_t *x, int32_t *y, int32_t *w, int32_t *h) {
        *x = g.window.client_x;
        *y = g.window.client_y;
        *w = g.window.client_width;
        *h = g.window.client_height;
        return g.window.window_id != 0 ? 1 : 0;
    };
    input_ops.request_warp = [](int32_t x, int32_t) { g.warp_x = x; };
    input_ops.request_close = [] { g.close_requests++; };
    input_ops.set_prompt_family = [](uint32_t f) {
        uint32_t old = g.family;
        g.family = f;
        g.family_calls++;
        return old;
    };
    input_ops.set_duel_prompt_pair = [](uint32_t l, uint32_t r) {
        g.duel_left = l;
        g.duel_right = r;
        return 0;
    };
}

void focus(bool on) {
    g.window.window_id = 1;
    g.window.focus = on ? 1 : 0;
    g.window.client_width = 1280;
    g.window.client_height = 720;
    g.window.cursor_known = 1;
    g.window.cursor_inside = 1;
    g.window.cursor_x = 640;
    g.window.cursor_y = 360;
}

void key(uint32_t vk, bool down) {
    if (down) {
        g.window.keys[vk >> 5] |= 1u << (vk & 31);
    } else {
        g.window.keys[vk >> 5] &= ~(1u << (vk & 31));
    }
}

PadHostState read_port(uint32_t port, int *connected = nullptr) {
    PadHostState s{};
    int c = input_snapshot_provider(port, &s, nullptr);
    if (connected != nullptr) *connected = c;
    return s;
}

class InputThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        install_fakes();
        focus(true);
        PlayerSettings &c = input_config();
        PlayerSettings d;
        player_settings_make_defaults(&d);
        player_settings_move(&c, &d);
        player_settings_destroy(&d);
        input_shared_reset();
        input_shared().running.store(1);
        st = new InputThreadState();
        std::string error;
        ASSERT_TRUE(gamepads_init(&st->pads, &error)) << error;
        input_thread_begin(st);
    }
    void TearDown() override {
        input_thread_end(st);
        for (VirtualPad &p : pads) virtual_pad_detach(&p);
        delete st;
    }
    VirtualPad &attach(uint16_t vid, uint16_t pid, const char *name) {
        pads.emplace_back();
        EXPECT_TRUE(virtual_pad_attach(&pads.back(), vid, pid, name));
        gamepads_refresh(&st->pads);
        return pads.back();
    }
    void tick(int n = 1) {
        for (int i = 0; i < n; i++) {
            g.ms += 4;
            g.ns += 4000000;
            input_tick(st);
        }
    }

    InputThreadState *st = nullptr;
    std::deque<VirtualPad> pads;
};

TEST_F(InputThreadTest, APressReachesTheGameThroughTheProvider) {
    VirtualPad &p = attach(0x054C, 0x0CE6, "Pad");
    testing::internal::CaptureStderr();
    tick();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[input] P1 \"Pad\" VID:PID=054c:0ce6 SDL_GamepadType=ps5(6) profile=PlayStation "
                       "icons=playstation raw S/E/W/N=0/1/2/3 effective=0/1/2/3"),
              std::string::npos)
        << err;
    int connected = 0;
    EXPECT_EQ(read_port(0, &connected).buttons, 0);
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(input_port_is_gamepad(0), 1u);
    virtual_pad_button(&p, 0, true);  // south: Cross in the default table
    virtual_pad_axis(&p, 0, -32768);  // left stick fully left
    tick();
    PadHostState s = read_port(0);
    EXPECT_EQ(s.buttons, 0x4000);
    EXPECT_EQ(s.lx, 0);
    EXPECT_EQ(s.ly, 128);
    EXPECT_EQ(s.sensor_valid, 1);
    PadHostState first{};
    EXPECT_TRUE(input_first_gamepad_state(&first));
    EXPECT_EQ(first.buttons, 0x4000);
    // Ports without a pad, and ports past 6.
    EXPECT_EQ(input_snapshot_provider(1, &s, nullptr), 0);
    EXPECT_EQ(input_snapshot_provider(7, &s, nullptr), 0);
    EXPECT_EQ(input_port_is_gamepad(7), 0u);
    // The save picker holds the input: neutral pads.
    g.picker_owns = true;
    tick();
    s = read_port(0);
    EXPECT_EQ(s.buttons, 0);
    EXPECT_EQ(s.lx, 128);
    EXPECT_EQ(s.sensor_y, 399);
}

TEST_F(InputThreadTest, TheConfiguredPadTakesPortZero) {
    attach(0x054C, 0x0CE6, "First");
    VirtualPad &b = attach(0x045E, 0x028E, "Second");
    input_config().GUID = virtual_pad_guid(&b);
    tick();
    EXPECT_EQ(input_shared().snapshot[0].device_id, b.instance_id);
    EXPECT_EQ(input_shared().snapshot[1].device_id, pads[0].instance_id);
    // Without a match the pads keep SDL's order.
    input_config().GUID = "03000000000000000000000000000000";
    tick();
    EXPECT_EQ(input_shared().snapshot[0].device_id, pads[0].instance_id);
}

TEST_F(InputThreadTest, PortAssignment) {
    const struct {
        int32_t mode, pads;
        bool pc, script;
        int32_t pad_ports, mouse, total;
    } rows[] = {
        {0, 2, true, false, 2, 2, 3}, {0, 5, true, false, 4, -1, 4}, {0, 4, true, false, 4, -1, 4},
        {1, 0, false, false, 0, -1, 0}, {1, 3, true, false, 0, 0, 1}, {2, 3, true, false, 3, -1, 3},
        {0, 0, true, false, 0, 0, 1},  {0, 2, false, false, 2, -1, 2}, {3, 0, true, false, 0, -1, 0},
        {0, 3, true, true, 0, 0, 1},   {1, 0, false, true, 0, 0, 1},   {2, 2, true, true, 2, -1, 2},
    };
    for (const auto &r : rows) {
        PortAssignment a = input_assign_ports(r.mode, r.pads, r.pc, r.script);
        EXPECT_EQ(a.pad_ports, r.pad_ports) << r.mode << " " << r.pads;
        EXPECT_EQ(a.mouse_port, r.mouse) << r.mode << " " << r.pads;
        EXPECT_EQ(a.total, r.total) << r.mode << " " << r.pads;
        for (int i = 0; i < 4; i++) EXPECT_EQ(a.pad_index[i], i < a.pad_ports ? i : -1);
    }
}

TEST_F(InputThreadTest, NoPortsIsSaidOncePerTransition) {
    input_config().Mode = 1;
    input_config().PcControls = 0;
    attach(0x054C, 0x0CE6, "Pad");
    testing::internal::CaptureStderr();
    tick(3);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "[input] no input ports assigned\n"), 1u) << err;
    for (uint32_t p = 0; p < INPUT_PORTS; p++) EXPECT_EQ(input_shared().snapshot[p].connected, 0);
    // Pads again, then none: said again.
    input_config().Mode = 0;
    tick();
    input_config().Mode = 1;
    testing::internal::CaptureStderr();
    tick(2);
    EXPECT_EQ(count(testing::internal::GetCapturedStderr(), "[input] no input ports assigned\n"), 1u);
}

TEST_F(InputThreadTest, APadMovingToPortZeroKeepsItsMotionMemory) {
    attach(0x054C, 0x0CE6, "First");
    VirtualPad &b = attach(0x054C, 0x0CE6, "Second");
    tick();
    // The throw pulse of the second pad (R3 in the default table) runs for 200 ms.
    virtual_pad_button(&b, 8, true);
    tick(30);  // 120 ms in: the pulse's second phase
    EXPECT_EQ(read_port(1).sensor_y, 229);
    virtual_pad_detach(&pads[0]);
    gamepads_refresh(&st->pads);
    tick();
    EXPECT_EQ(input_shared().snapshot[0].device_id, b.instance_id);
    EXPECT_EQ(read_port(0).sensor_y, 229);  // a new pulse would read 59
    EXPECT_EQ(input_shared().snapshot[1].connected, 0);
    for (uint32_t p = 4; p < INPUT_PORTS; p++) EXPECT_EQ(input_shared().snapshot[p].connected, 0);
}

TEST_F(InputThreadTest, FocusLossReleasesPadsAndStopsRumble) {
    VirtualPad &p = attach(0x054C, 0x0CE6, "Pad");
    tick();
    virtual_pad_button(&p, 0, true);
    EXPECT_EQ(input_actuator_sink(0, 0xFFFF, 0xFFFF, nullptr), 1);
    EXPECT_EQ(input_actuator_sink(7, 1, 1, nullptr), 0);
    virtual_pad_take_rumble(&p);
    tick();
    EXPECT_EQ(read_port(0).buttons, 0x4000);
    auto log = virtual_pad_take_rumble(&p);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], std::make_pair(uint16_t{65535}, uint16_t{45875}));
    focus(false);
    tick();
    EXPECT_EQ(read_port(0).buttons, 0);
    log = virtual_pad_take_rumble(&p);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], std::make_pair(uint16_t{0}, uint16_t{0}));
    tick(5);
    EXPECT_TRUE(virtual_pad_take_rumble(&p).empty());
    // Focus back: the held level is sent again.
    focus(true);
    tick();
    log = virtual_pad_take_rumble(&p);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].first, 65535);
}

// SDL ends a vibration after the 1000 ms it was sent for (and passes a repeat of the same levels
// to no driver, only extending it): a held level is re-sent every 400 ms, so it never lapses. This
// case runs 1.4 s of real time, past SDL's duration.
TEST_F(InputThreadTest, AHeldLevelOutlastsSdlsDuration) {
    VirtualPad &p = attach(0x054C, 0x0CE6, "Pad");
    tick();
    input_actuator_sink(0, 0x8000, 0, nullptr);
    virtual_pad_take_rumble(&p);
    for (int i = 0; i < 14; i++) {
        g.ms += 96;
        g.ns += 96000000;
        tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto log = virtual_pad_take_rumble(&p);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], std::make_pair(uint16_t{0x8000}, uint16_t{0}));
    // The game stops it: one stop request.
    input_actuator_sink(0, 0, 0, nullptr);
    tick(3);
    log = virtual_pad_take_rumble(&p);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], std::make_pair(uint16_t{0}, uint16_t{0}));
}

TEST_F(InputThreadTest, PadsMirrorTheKeyboardPortsVibration) {
    setenv("QUORLIN_INPUT_TRACE", "1", 1);
    input_config().PcControls = 1;
    VirtualPad &p = attach(0x054C, 0x0CE6, "Pad");
    tick();
    EXPECT_EQ(input_shared().snapshot[1].connected, 1);
    EXPECT_EQ(input_shared().snapshot[1].gamepad, 0);
    virtual_pad_take_rumble(&p);
    testing::internal::CaptureStderr();
    input_actuator_sink(1, 0x4000, 0xFFFF, nullptr);
    tick();
    std::string err = testing::internal::GetCapturedStderr();
    auto log = virtual_pad_take_rumble(&p);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], std::make_pair(uint16_t{0x4000}, uint16_t{45875}));
    EXPECT_NE(err.find("mirrored=1"), std::string::npos) << err;
    EXPECT_NE(err.find("[input] actuator port=1 lo=16384 hi=65535 changed=1"), std::string::npos) << err;
    // The pad's own level wins over the mirror.
    input_actuator_sink(0, 0x1000, 0, nullptr);
    tick();
    log = virtual_pad_take_rumble(&p);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], std::make_pair(uint16_t{0x1000}, uint16_t{0}));
}

// The quit dialog: armed by the game's screen, Circle opens it on "Cancelar", Right moves to
// "Salir", Cross closes the game; the game sees no press from any of it.
TEST_F(InputThreadTest, QuitDialogGivesTheGameNoPress) {
    VirtualPad &p = attach(0x054C, 0x0CE6, "Pad");
    g.picker_ready = true;
    auto step = [&](int button, bool down) {
        if (button >= 0) virtual_pad_button(&p, button, down);
        input_quit_dialog_arm(true);
        tick();
        return read_port(0).buttons;
    };
    step(-1, false);
    EXPECT_EQ(step(1, true), 0);  // Circle
    EXPECT_EQ(input_quit_dialog_state(), 1);
    EXPECT_EQ(step(1, false), 0);
    EXPECT_EQ(step(14, true), 0);  // d-pad right
    EXPECT_EQ(input_quit_dialog_state(), 2);
    EXPECT_EQ(step(14, false), 0);
    EXPECT_EQ(g.close_requests, 0);
    EXPECT_EQ(step(0, true), 0);  // Cross on "Salir"
    EXPECT_EQ(input_quit_dialog_state(), 0);
    EXPECT_EQ(g.close_requests, 1);
    // Held keys keep the pads released until they are up; then presses pass again.
    EXPECT_EQ(step(-1, false), 0);
    EXPECT_EQ(step(0, false), 0);
    EXPECT_EQ(step(0, true), 0x4000);

    // Circle, then Escape on the keyboard hides it without closing anything.
    step(0, false);
    input_config().PcControls = 1;
    step(1, true);
    EXPECT_EQ(input_quit_dialog_state(), 1);
    step(1, false);
    key(0x1B, true);
    step(-1, false);
    EXPECT_EQ(input_quit_dialog_state(), 0);
    key(0x1B, false);
    EXPECT_EQ(g.close_requests, 1);
}

TEST_F(InputThreadTest, QuitDialogNeedsAFreshArmNoMovieAndNoPicker) {
    VirtualPad &p = attach(0x054C, 0x0CE6, "Pad");
    g.picker_ready = true;
    input_quit_dialog_arm(true);
    tick(40);  // 160 ms since the arm
    virtual_pad_button(&p, 1, true);
    tick();
    EXPECT_EQ(input_quit_dialog_state(), 0);
    EXPECT_EQ(read_port(0).buttons, 0x2000);  // the game gets its Circle
    virtual_pad_button(&p, 1, false);
    g.movie = 1;
    input_quit_dialog_arm(true);
    tick();
    virtual_pad_button(&p, 1, true);
    input_quit_dialog_arm(true);
    tick();
    EXPECT_EQ(input_quit_dialog_state(), 0);
    g.movie = 0;
    g.picker_ready = false;
    virtual_pad_button(&p, 1, false);
    input_quit_dialog_arm(true);
    tick();
    virtual_pad_button(&p, 1, true);
    input_quit_dialog_arm(true);
    tick();
    EXPECT_EQ(input_quit_dialog_state(), 0);
}

TEST_F(InputThreadTest, MouseScriptSegmentsFollowTheFlips) {
    char path[] = "/tmp/input_script_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "# flip dx dy mouse pad\n0 1 0 0 0001\n\n60 0 0 0 0008\n120 0 0 1 0010\nbad line\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    setenv("MOUSE_SCRIPT", path, 1);
    g.flip = 1000;
    testing::internal::CaptureStderr();
    tick();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("[input] MOUSE_SCRIPT: 3 segment(s) from ") + path), std::string::npos) << err;
    EXPECT_NE(err.find("[input] P1: keyboard/mouse (script)"), std::string::npos) << err;
    const struct {
        uint32_t flip;
        uint16_t buttons;
    } rows[] = {{1000, 0x0001}, {1059, 0x0001}, {1060, 0x0008}, {1119, 0x0008}, {1120, 0x0010}, {5000, 0x0010}};
    for (const auto &r : rows) {
        g.flip = r.flip;
        tick();
        EXPECT_EQ(read_port(0).buttons & 0x00FF, r.buttons) << r.flip;
    }
    unlink(path);
}

TEST_F(InputThreadTest, PcControlsDriveTheKeyboardPort) {
    input_config().PcControls = 1;
    tick();
    EXPECT_EQ(input_shared().mouse_port.load(), 0);
    EXPECT_EQ(g.family, uint32_t{BUTTON_PROMPT_KEYBOARD_MOUSE});
    key('W', true);
    g.window.mouse_buttons = WINDOW_MOUSE_LEFT;
    tick();
    PadHostState s = read_port(0);
    EXPECT_EQ(s.buttons, 0x4000 | 0x0010);
    EXPECT_EQ(input_port_is_gamepad(0), 0u);
    // The cursor outside the window presses nothing with the mouse.
    g.window.cursor_inside = 0;
    tick();
    EXPECT_EQ(read_port(0).buttons, 0x0010);
    // Focus gone: the port stays but reads released.
    focus(false);
    tick();
    EXPECT_EQ(read_port(0).buttons, 0);
}

TEST_F(InputThreadTest, PromptRouting) {
    InputShared &sh = input_shared();
    {
        std::unique_lock<std::shared_mutex> hold(sh.snapshot_lock);
        sh.prompts[0] = PortPromptEntry{BUTTON_PROMPT_PLAYSTATION, 1};
        sh.prompts[1] = PortPromptEntry{BUTTON_PROMPT_XBOX, 1};
        sh.prompts[2] = PortPromptEntry{BUTTON_PROMPT_NINTENDO, 1};
    }
    auto at = [&](uint32_t flip) {
        g.flip = flip;
        std::unique_lock<std::shared_mutex> hold(sh.snapshot_lock);
        input_update_prompts(flip);
        return g.family;
    };
    g.flip = 100;
    input_set_prompt_port(1);
    EXPECT_EQ(at(100), uint32_t{BUTTON_PROMPT_XBOX});
    EXPECT_EQ(at(112), uint32_t{BUTTON_PROMPT_XBOX});
    EXPECT_EQ(at(113), uint32_t{BUTTON_PROMPT_PLAYSTATION});
    // Another port, then 7: none.
    g.flip = 200;
    input_set_prompt_port(2);
    EXPECT_EQ(g.family, uint32_t{BUTTON_PROMPT_NINTENDO});
    input_set_prompt_port(7);
    EXPECT_EQ(g.family, uint32_t{BUTTON_PROMPT_PLAYSTATION});

    // Following the default at flip 50 quiets the forced port and the duel pair at 50 and 51.
    g.flip = 50;
    input_set_prompt_port(1);
    input_set_duel_prompt_ports(1, 2);
    EXPECT_EQ(g.duel_left, uint32_t{BUTTON_PROMPT_XBOX});
    EXPECT_EQ(g.duel_right, uint32_t{BUTTON_PROMPT_NINTENDO});
    input_prompts_follow_default();
    EXPECT_EQ(g.family, uint32_t{BUTTON_PROMPT_PLAYSTATION});
    EXPECT_EQ(g.duel_left, 0xFFFFFFFFu);
    EXPECT_EQ(at(51), uint32_t{BUTTON_PROMPT_PLAYSTATION});
    EXPECT_EQ(at(52), uint32_t{BUTTON_PROMPT_XBOX});
    // The duel pair holds for 3 flips from its request.
    EXPECT_EQ(g.duel_left, uint32_t{BUTTON_PROMPT_XBOX});
    at(53);
    EXPECT_EQ(g.duel_left, 0xFFFFFFFFu);
    g.flip = 60;
    input_set_duel_prompt_ports(5, 2);  // only the right port has an entry
    EXPECT_EQ(g.duel_left, uint32_t{BUTTON_PROMPT_NINTENDO});
    EXPECT_EQ(g.duel_right, uint32_t{BUTTON_PROMPT_NINTENDO});
    at(62);
    EXPECT_EQ(g.duel_left, uint32_t{BUTTON_PROMPT_NINTENDO});
    at(63);
    EXPECT_EQ(g.duel_left, 0xFFFFFFFFu);
    // The save picker owns the input: the default family, no pair.
    g.flip = 70;
    input_set_prompt_port(1);
    g.picker_owns = true;
    EXPECT_EQ(at(70), uint32_t{BUTTON_PROMPT_PLAYSTATION});
    // A forced family stands for port 0.
    g.picker_owns = false;
    sh.forced = 1;
    sh.forced_family = BUTTON_PROMPT_KEYBOARD_MOUSE;
    EXPECT_EQ(at(500), uint32_t{BUTTON_PROMPT_KEYBOARD_MOUSE});
    // Not running: the hooks do nothing.
    sh.running.store(0);
    uint32_t calls = g.family_calls;
    input_set_prompt_port(1);
    input_prompts_follow_default();
    EXPECT_EQ(g.family_calls, calls);
}

// Every field of every slot is written from the same number: a reader that ever sees two numbers
// in one port has read a half-published tick.
TEST_F(InputThreadTest, NoTornSlotWhileThePublisherRuns) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        PadSnapshot slots[INPUT_PORTS];
        PortPromptEntry prompts[INPUT_PROMPT_PORTS] = {};
        for (uint32_t k = 0; !stop.load(); k++) {
            for (PadSnapshot &s : slots) {
                s = pad_snapshot_neutral();
                uint8_t b = static_cast<uint8_t>(k);
                s.connected = 1;
                s.buttons = static_cast<uint16_t>(b | (b << 8));
                s.lx = s.ly = s.rx = s.ry = s.l2 = s.r2 = b;
                s.sensor_x = s.sensor_y = s.sensor_z = s.sensor_g = b;
                s.sensor_valid = 1;
            }
            input_publish_slots(slots, prompts);
        }
    });
    uint64_t torn = 0;
    for (int i = 0; i < 200000; i++) {
        PadHostState s = read_port(static_cast<uint32_t>(i) % INPUT_PORTS);
        uint8_t b = s.lx;
        if (s.buttons != (b | (b << 8)) || s.ly != b || s.rx != b || s.ry != b || s.l2 != b || s.r2 != b ||
            s.sensor_x != b || s.sensor_g != b)
            torn++;
    }
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0u);
}

uint32_t g_original_calls = 0;
void fake_original(PpuContext *ctx) {
    g_original_calls++;
    ctx->gpr[3] = 0x1234;
}

TEST_F(InputThreadTest, MotionReadOverrideOpensTheMotionWindow) {
    input_set_motion_read_original(fake_original);
    PpuContext ctx{};
    ctx.gpr[2] = 0x006BF858;
    ctx.gpr[4] = 1;
    ctx.lr = 0x0017B878;
    input_motion_read_override(&ctx);
    EXPECT_EQ(g_original_calls, 1u);
    EXPECT_EQ(ctx.gpr[3], 0x1234u);
    EXPECT_EQ(input_shared().motion_window[1].load(), g.ms + 120);
    // Another caller, another TOC, a port past 6: the game's function runs, no window opens.
    const struct {
        uint64_t toc, lr, port;
    } others[] = {{0x006BF858, 0x00100000, 2}, {0x00000001, 0x00186EF4, 2}, {0x006BF858, 0x00186EF4, 9}};
    for (const auto &o : others) {
        ctx.gpr[2] = o.toc;
        ctx.lr = o.lr;
        ctx.gpr[4] = o.port;
        input_motion_read_override(&ctx);
    }
    EXPECT_EQ(g_original_calls, 4u);
    EXPECT_EQ(input_shared().motion_window[2].load(), 0u);
    // The window makes the port expect a shake for 120 ms.
    VirtualPad &p = attach(0x054C, 0x0CE6, "Pad");
    (void)p;
    tick();
    EXPECT_EQ(input_shared().port_trace[0].expected.load(), 0);
    ctx.gpr[2] = 0x006BF858;
    ctx.lr = 0x00186EF4;
    ctx.gpr[4] = 0;
    input_motion_read_override(&ctx);
    tick(29);
    EXPECT_EQ(input_shared().port_trace[0].expected.load(), 1);
    tick(2);
    EXPECT_EQ(input_shared().port_trace[0].expected.load(), 0);
}

}  // namespace
