// The input thread's tick: devices, port assignment, mapping through the player's bindings and the
// motion synthesis, the host quit dialog, publication, cursor visibility and rumble; plus the hooks
// cellPad calls (snapshot provider, actuator sink) and the motion-read override.
#include "host/input/input_internal.h"

#include "runtime/env_switch.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "settings/vk_keys.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

namespace {

constexpr uint64_t ENUMERATION_MS = 250;
constexpr uint64_t SCRIPT_RETRY_MS = 120;
// Shorter than RUMBLE_DURATION_MS, so a rumble that stays on is sent again before the last one
// lapses. If the ticks stop, a pad falls quiet within 1000 ms of its last send.
constexpr uint64_t RUMBLE_RESEND_MS = 400;
constexpr uint32_t RUMBLE_DURATION_MS = 1000;
constexpr uint64_t QUIT_ARM_MS = 150;
constexpr uint64_t MOTION_WINDOW_MS = 120;

// The guest function and the call sites whose motion reads open a port's motion window.
constexpr uint64_t MOTION_READ_TOC = 0x006BF858;
constexpr uint64_t MOTION_READ_SITE_A = 0x0017B878;
constexpr uint64_t MOTION_READ_SITE_B = 0x00186EF4;
constexpr uint32_t MOTION_RECORD_POINTER = 0x006C1A80;

std::atomic<int> s_input_trace{-1};
std::atomic<int> s_shake_trace{-1};
std::atomic<int> s_rumble_test{-1};

// May stay null; input_motion_read_override then skips the call and still keeps the motion window.
void (*s_motion_read_original)(PpuContext *ctx) = nullptr;

bool input_trace() {
    return env_switch_present(&s_input_trace, "QUORLIN_INPUT_TRACE");
}

bool shake_trace() {
    return env_switch_present(&s_shake_trace, "QUORLIN_SHAKE_TRACE");
}

const char *os_cursor_override() {
    // The static is filled on the first call, so a later change to the environment goes unseen.
    static const char *value = std::getenv("QUORLIN_PC_OS_CURSOR");
    return value;
}

// Fills the inputs and the sensor values alone. The caller sets connected, gamepad and device_id,
// and the slot's motion and throw_pulse live on untouched.
void copy_report(PadSnapshot *slot, const PadReport &r) {
    slot->buttons = r.buttons;
    slot->lx = r.lx;
    slot->ly = r.ly;
    slot->rx = r.rx;
    slot->ry = r.ry;
    slot->l2 = r.l2;
    slot->r2 = r.r2;
    slot->sensor_x = r.sensor_x;
    slot->sensor_y = r.sensor_y;
    slot->sensor_z = r.sensor_z;
    slot->sensor_g = r.sensor_g;
    slot->sensor_valid = 1;
    slot->reserved = 0;
}

// Released pads: connection, device and motion memory kept.
void neutral_inputs(PadSnapshot *slot) {
    slot->buttons = 0;
    slot->lx = slot->ly = slot->rx = slot->ry = 128;
    slot->l2 = slot->r2 = 0;
    slot->sensor_x = 512;
    slot->sensor_y = 399;
    slot->sensor_z = 512;
    slot->sensor_g = 512;
    slot->sensor_valid = 1;
}

// Runs on every tick in which no mouse port exists, the keyboard port is inactive or the quit
// dialog resets input. It must therefore be harmless to repeat, and it puts back everything the
// pointer path carries from one tick to the next.
void reset_pointer_state(InputThreadState *st) {
    st->cursor.window = 0;
    // The result is dropped on purpose: wheel movement taken here must not turn into a pulse once
    // input resumes.
    input_ops.take_wheel();
    st->wheel = WheelPulse{};
    st->activity = PointerActivity{};
    flick_detector_reset(&st->flick);
    mouse_delta_reset(&st->delta);
    input_set_pointer_active(true);
    input_pointer_publish(0.0f, 0.0f, false, false);
    st->sticks = MouseLookSticks{};
    motion_state_clear(&st->kbm_motion);
    st->kbm_throw = ThrowPulse{};
}

// Loads the script once, then picks the segment that is due by counting flips since loading. If
// the file can't be opened, the next attempt waits 120 ms. A file that opens ends the attempts,
// even when it holds no segments, and then no script becomes active.
void script_step(InputThreadState *st, uint64_t now) {
    MouseScript &sc = st->script;
    if (!sc.loaded && now >= sc.next_try_ms) {
        sc.next_try_ms = now + SCRIPT_RETRY_MS;
        const char *path = std::getenv("MOUSE_SCRIPT");
        if (path != nullptr && path[0] != '\0' && mouse_script_load(path, &sc.segments)) {
            sc.loaded = true;
            if (!sc.segments.empty()) {
                sc.active = true;
                sc.current = 0;
                sc.start_flip = input_ops.flip_count();
                std::fprintf(stderr, "[input] MOUSE_SCRIPT: %zu segment(s) from %s\n", sc.segments.size(), path);
            }
        }
    }
    if (!sc.active) return;
    uint32_t elapsed = input_ops.flip_count() - sc.start_flip;
    while (sc.current + 1 < sc.segments.size() && sc.segments[sc.current + 1].start_flip <= elapsed) sc.current++;
}

// Returns null when no script is running; otherwise a pointer into st->script.segments, good only
// while that vector is unchanged.
const MouseScriptSegment *script_segment(const InputThreadState *st) {
    return st->script.active ? &st->script.segments[st->script.current] : nullptr;
}

void log_new_pad(uint32_t port, const GamepadDevice *pad, const PortPromptEntry &prompt) {
    InputShared &sh = input_shared();
    int32_t type = sdlpad_type(pad->handle);
    const char *type_text = sdlpad_type_string(type);
    uint32_t icons = prompt.family;
    if (port == 0 && sh.forced != 0) icons = sh.forced_family;
    int32_t src[4];
    gamepad_face_sources(pad, src);
    int32_t eff[4];
    for (int i = 0; i < 4; i++) {
        int32_t r = pad->face_remap[i];
        // face_remap picks which raw source feeds each face position: with face_remap[0] = 1,
        // eff[0] is src[1]. An index outside 0 to 3 is logged as -1.
        eff[i] = r >= 0 && r <= 3 ? src[r] : -1;
    }
    std::fprintf(stderr,
                 "[input] P%d \"%s\" VID:PID=%04x:%04x SDL_GamepadType=%s(%d) profile=%s icons=%s raw "
                 "S/E/W/N=%d/%d/%d/%d effective=%d/%d/%d/%d (gyro=%d accel=%d sensors=%d rumble=%d)\n",
                 static_cast<int>(port + 1), pad->name.c_str(), pad->vendor_id, pad->product_id,
                 type_text != nullptr ? type_text : "unknown", type, pad_family_name(gamepad_family(pad)),
                 prompt_family_name(static_cast<int>(icons)), src[0], src[1], src[2], src[3], eff[0], eff[1], eff[2],
                 eff[3], pad->has_gyro, pad->has_accel, pad->sensors_enabled, pad->can_rumble);
    std::fflush(stderr);
}

// Values sampled once per tick and shared by its steps, so they agree on time, focus and flip. The
// slots are built and possibly neutralised here before input_publish_slots shows them to readers.
// dt is in seconds.
struct TickFrame {
    uint64_t now;
    double dt;
    uint32_t flip;
    bool focus;
    bool shake_context;
    WindowInputSample window;
    PadSnapshot slots[INPUT_PORTS];
    PortPromptEntry prompts[INPUT_PROMPT_PORTS];
};

// Builds one pad's slot: recover its carried state, read and map it, run the motion step, then add
// its keys to the dialog and its numbers to the trace. Without a handle or focus the actions stay
// zero, yet a report is still made.
void gamepad_port(InputThreadState *st, TickFrame *f, uint32_t port, GamepadDevice *pad) {
    InputShared &sh = input_shared();
    const PlayerSettings &cfg = input_config();
    PadSnapshot &slot = f->slots[port];
    // Looks the pad up by instance id, not by port, so its motion and throw state follow it when
    // another pad's arrival or removal moves it to a new port.
    for (uint32_t i = 0; i < INPUT_PROMPT_PORTS; i++) {
        const PadSnapshot &p = st->published[i];
        if (p.connected != 0 && p.gamepad != 0 && p.device_id == pad->instance_id) {
            slot = p;
            break;
        }
    }
    slot.connected = 1;
    slot.gamepad = 1;
    slot.device_id = pad->instance_id;
    f->prompts[port] = PortPromptEntry{static_cast<uint32_t>(pad_family_prompt_family(gamepad_family(pad))), 1};
    bool shake_expected = f->shake_context || f->now < sh.motion_window[port].load(std::memory_order_relaxed);

    float actions[PAD_ACTION_COUNT] = {};
    // The resting sample, gravity on the second axis and no rotation, stands whenever the sensors
    // aren't read.
    float accel[3] = {0.0f, MOTION_GRAVITY, 0.0f};
    float gyro[3] = {0.0f, 0.0f, 0.0f};
    bool sensors_ok = false;
    // NaN marks a raw stick that was not read, which differs from a centred stick at 0. The trace
    // below stores 0 for it, since NaN can't be rounded to an integer.
    float ox = std::numeric_limits<float>::quiet_NaN();
    float oy = std::numeric_limits<float>::quiet_NaN();
    if (pad->handle != nullptr && f->focus) {
        if (cfg.Motion != 2) sensors_ok = gamepad_read_motion(pad, accel, gyro);
        gamepad_map_actions(&cfg, pad, port, actions);
        gamepad_right_stick_raw(&cfg, pad, port, &ox, &oy);
    } else {
        // Clearing here keeps a half-finished throw or shake from carrying on when focus comes
        // back.
        slot.throw_pulse = ThrowPulse{};
        motion_state_clear(&slot.motion);
    }
    PadReport report{};
    motion_gamepad_tick(&report, actions, &cfg, sensors_ok, accel, gyro, f->dt, f->now, &slot.motion,
                        &slot.throw_pulse, shake_expected, ox, oy);
    copy_report(&slot, report);

    uint32_t keys = 0;
    if ((report.buttons & PAD_BTN_CIRCLE) != 0) keys |= DIALOG_BACK;
    if ((report.buttons & PAD_BTN_CROSS) != 0) keys |= DIALOG_CONFIRM;
    // The stick counts as a direction only 65 or more steps from the centre of 128: 63 is left, 64
    // to 192 is nothing, 193 is right.
    if ((report.buttons & PAD_BTN_LEFT) != 0 || report.lx < 64) keys |= DIALOG_LEFT;
    if ((report.buttons & PAD_BTN_RIGHT) != 0 || report.lx >= 193) keys |= DIALOG_RIGHT;
    // OR-ed in, so any assigned pad can work the dialog. input_tick clears held before the first
    // port runs.
    st->dialog.held |= keys;

    // The first pad's sample is lent to the keyboard port, which runs after the pads in the same
    // tick and passes it to motion_keyboard_tick.
    if (port == 0) {
        st->lent.valid = sensors_ok ? 1 : 0;
        std::memcpy(st->lent.accel, accel, sizeof accel);
        std::memcpy(st->lent.gyro, gyro, sizeof gyro);
    }
    const PadSnapshot &old = st->published[port];
    // published still holds the previous tick here, so the line is printed when a pad appears on
    // this port, not on each tick.
    if (!(old.connected != 0 && old.gamepad != 0 && old.device_id == pad->instance_id))
        log_new_pad(port, pad, f->prompts[port]);

    ShakeTraceWords &t = sh.port_trace[port];
    // Stored in hundredths so the trace words can be integers: a deflection of 0.25 becomes 25.
    t.stick_x.store(std::isfinite(ox) ? static_cast<int32_t>(std::lround(ox * 100.0f)) : 0, std::memory_order_relaxed);
    t.stick_y.store(std::isfinite(oy) ? static_cast<int32_t>(std::lround(oy * 100.0f)) : 0, std::memory_order_relaxed);
    t.axis.store(slot.motion.shake_axis, std::memory_order_relaxed);
    // 0 means no sensor sample this tick, 1 a sample with Motion at 0, and 2 a sample with another
    // Motion setting.
    t.mode.store(!sensors_ok ? 0 : cfg.Motion == 0 ? 1 : 2, std::memory_order_relaxed);
    t.expected.store(shake_expected ? 1 : 0, std::memory_order_relaxed);
}

// Builds the slot for keyboard and mouse, or for a running script. Mouse look fills actions first,
// the key bindings are merged in, and the motion step turns the result into a report. An inactive
// port resets its pointer state and still reports, with no actions.
void keyboard_port(InputThreadState *st, TickFrame *f, uint32_t port) {
    InputShared &sh = input_shared();
    const PlayerSettings &cfg = input_config();
    const WindowInputSample &w = f->window;
    PadSnapshot &slot = f->slots[port];
    slot.connected = 1;
    slot.gamepad = 0;
    slot.device_id = 0;
    uint32_t family = cfg.PcControls != 0 ? uint32_t{BUTTON_PROMPT_KEYBOARD_MOUSE} : uint32_t{BUTTON_PROMPT_PLAYSTATION};
    f->prompts[port] = PortPromptEntry{family, 1};
    bool shake_expected = f->shake_context || f->now < sh.motion_window[port].load(std::memory_order_relaxed);

    float actions[PAD_ACTION_COUNT] = {};
    int32_t mdx = 0;
    int32_t mdy = 0;
    bool active = f->focus && !input_ops.picker_owns_input();
    const MouseScriptSegment *seg = script_segment(st);
    MouseLookOps look_ops{input_ops.content_rect, input_ops.request_warp, input_ops.picker_owns_input};
    bool pc = false;
    uint32_t buttons = 0;
    if (!active) {
        reset_pointer_state(st);
    } else if (seg != nullptr) {
        buttons = static_cast<uint32_t>(seg->mouse_buttons);
        // A script without PC controls drives mouse look and, if MouseLeftCross is set, Cross from
        // the left button. Keys and wheel play no part in this branch.
        if (cfg.PcControls == 0) {
            input_ops.take_wheel();
            int32_t move[2] = {seg->dx, seg->dy};
            MouseLookResult r{};
            mouse_look_tick(&look_ops, &w, actions, &st->cursor, &st->delta, &st->sticks, buttons, move, f->dt, false,
                            false, &cfg, &r);
            mdx = r.dx;
            mdy = r.dy;
            input_set_pointer_active(true);
            if (cfg.MouseLeftCross != 0 && (buttons & 1) != 0) actions[PAD_ACTION_CROSS] = 1.0f;
        } else {
            pc = true;
        }
    } else if (cfg.PcControls != 0) {
        // Repacks the window's button flags as bit 0 for left and bit 1 for right, the layout a
        // script's mouse_buttons uses, so the code below can treat both alike.
        buttons = ((w.mouse_buttons & WINDOW_MOUSE_LEFT) != 0 ? 1u : 0u) | ((w.mouse_buttons & WINDOW_MOUSE_RIGHT) != 0 ? 2u : 0u);
        pc = true;
    }
    if (pc) {
        int32_t context = input_get_context(f->flip, 12);
        int32_t move[2] = {seg != nullptr ? seg->dx : 0, seg != nullptr ? seg->dy : 0};
        MouseLookResult r{};
        // The move argument is null for live input; a script passes its own dx and dy, even when
        // both are zero.
        mouse_look_tick(&look_ops, &w, actions, &st->cursor, &st->delta, &st->sticks, buttons,
                        seg != nullptr ? move : nullptr, f->dt, input_context_free_pointer(context) == 0,
                        shake_expected, &cfg, &r);
        mdx = r.dx;
        mdy = r.dy;
        auto key = [&](uint32_t vk) { return window_input_key(&w, vk) ? uint8_t{1} : uint8_t{0}; };
        PcControlsKeys k{};
        // A live click counts only while the pointer is inside; a script's buttons count
        // regardless of where the pointer is.
        if (seg != nullptr || r.inside) {
            k.mouse_left = (buttons & 1) != 0 ? 1 : 0;
            k.mouse_right = (buttons & 2) != 0 ? 1 : 0;
        }
        k.space = key(VKEY_SPACE);
        k.enter = key(VKEY_RETURN);
        k.escape = key(VKEY_ESCAPE);
        k.backspace = key(VKEY_BACK);
        k.tab = key(VKEY_TAB);
        k.left_shift = key(VKEY_LSHIFT);
        k.q = key('Q');
        k.e = key('E');
        k.key1 = key('1');
        k.key2 = key('2');
        k.key3 = key('3');
        // The helper yields 0 or 1, so OR-ing an arrow key with its letter twin still gives 0 or
        // 1.
        k.up = key(VKEY_UP) | key('W');
        k.down = key(VKEY_DOWN) | key('S');
        k.left = key(VKEY_LEFT) | key('A');
        k.right = key(VKEY_RIGHT) | key('D');
        // While the current wheel pulse is held no new movement is taken, and wheel_pulse_update
        // gets 0. Taking it early would consume movement the running pulse can't show.
        int32_t wheel = f->now >= st->wheel.hold_until ? input_ops.take_wheel() : 0;
        k.wheel = static_cast<float>(wheel_pulse_update(&st->wheel, wheel, f->now));
        k.spare[0] = seg != nullptr ? 1 : (r.inside ? 1 : 0);  // the pointer byte
        // Shaking the mouse looks much like a flick, so the detector is kept reset while a shake
        // is expected.
        if (shake_expected) {
            flick_detector_reset(&st->flick);
        } else {
            k.flick = flick_detector_update(&st->flick, mdx, mdy, f->dt, f->now) ? 1 : 0;
        }
        bool direction = k.up != 0 || k.down != 0 || k.left != 0 || k.right != 0;
        input_set_pointer_active(pointer_activity_update(&st->activity, direction, mdx, mdy));
        PcActions pa{};
        input_pc_controls_actions(context, &k, &pa);
        // The stronger source wins: 0.4 from mouse look and 1.0 from a key give 1.0. Adding them
        // could exceed the range of a single source.
        for (int i = 0; i < PAD_ACTION_COUNT; i++) actions[i] = std::max(actions[i], pa.values[i]);
    }
    PadReport report{};
    motion_keyboard_tick(&report, actions, st->sticks.look_x, st->sticks.look_y, &cfg, f->dt, f->now, &st->kbm_motion,
                         &st->kbm_throw, active, &st->lent, shake_expected, mdx, mdy);
    // The script's pad buttons join the finished report, so they bypass bindings and the motion
    // step. Only the low 16 bits survive the cast.
    if (active && seg != nullptr) report.buttons = static_cast<uint16_t>(report.buttons | seg->pad_buttons);
    copy_report(&slot, report);
    sh.kbm_dx.store(mdx, std::memory_order_relaxed);
    sh.kbm_dy.store(mdy, std::memory_order_relaxed);
    sh.kbm_axis.store(st->kbm_motion.shake_axis, std::memory_order_relaxed);
    sh.kbm_expected.store(shake_expected ? 1 : 0, std::memory_order_relaxed);

    const PadSnapshot &old = st->published[port];
    // Printed when the port was empty or belonged to a gamepad on the previous tick.
    if (old.connected == 0 || old.gamepad != 0)
        std::fprintf(stderr, "[input] P%d: keyboard/mouse%s\n", static_cast<int>(port + 1), seg != nullptr ? " (script)" : "");
}

// Steps the dialog after the ports have added their keys to held. State 0 is closed, 1 is the left
// choice, on which it opens, and 2 is the right choice, the one that closes the program when
// confirmed. It edits the slots, so it must run before they are published.
void quit_dialog(InputThreadState *st, TickFrame *f) {
    const PlayerSettings &cfg = input_config();
    const WindowInputSample &w = f->window;
    QuitDialog &d = st->dialog;
    if (cfg.PcControls != 0 && f->focus && cfg.Mode != 2) {
        if (window_input_key(&w, VKEY_ESCAPE)) d.held |= DIALOG_ESCAPE;
        if (window_input_key(&w, VKEY_RETURN) || window_input_key(&w, VKEY_SPACE)) d.held |= DIALOG_CONFIRM;
        if (window_input_key(&w, VKEY_LEFT)) d.held |= DIALOG_LEFT;
        if (window_input_key(&w, VKEY_RIGHT)) d.held |= DIALOG_RIGHT;
    }
    uint64_t arm = input_shared().quit_arm_ms.load(std::memory_order_relaxed);
    // An arm time of 0 means not armed. A stamp of 1000 still counts at 1150 and has expired at
    // 1151, so whoever arms the dialog has to keep renewing it.
    bool armed = arm != 0 && f->now - arm <= QUIT_ARM_MS && !input_ops.picker_owns_input() && input_ops.movie_active() == 0;
    bool ready = armed && input_ops.picker_ready() && f->focus;
    // Keeps only keys that went down since the last tick. If the dialog wasn't ready on that tick
    // nothing counts, so a key already held when it becomes ready can't open it.
    uint32_t fresh = d.prev_ready ? d.held & ~d.prev_held : 0;
    bool latch_at_start = d.latch;
    bool opened = false;
    st->close_requested = false;
    if (!ready) {
        // Losing focus, the arming stamp or the picker's readiness closes the dialog without
        // making a choice.
        d.state = 0;
    } else if (d.state == 0) {
        // DIALOG_BACK comes from Circle on a pad; Escape can dismiss the dialog but does not open
        // it. The latch blocks reopening until the keys are let go.
        if (!d.latch && (fresh & DIALOG_BACK) != 0) {
            d.state = 1;
            d.latch = true;
            opened = true;
        }
    } else if ((fresh & (DIALOG_BACK | DIALOG_ESCAPE | DIALOG_CONFIRM)) != 0) {
        // Back or Escape pressed in the same tick as confirm wins, and the program stays open. Any
        // of the three closes the dialog.
        if (d.state == 2 && (fresh & DIALOG_CONFIRM) != 0 && (fresh & (DIALOG_BACK | DIALOG_ESCAPE)) == 0) {
            st->close_requested = true;
            // Remembered so that input_tick can check that the same window still has focus before
            // it asks for the close.
            st->close_window = w.window_id;
        }
        d.state = 0;
    } else if ((fresh & DIALOG_LEFT) != 0) {
        d.state = 1;
    } else if ((fresh & DIALOG_RIGHT) != 0) {
        d.state = 2;
    }
    // Released only once every key that worked the dialog is up again.
    if (d.latch && !opened && d.state == 0 && f->focus && d.held == 0) d.latch = false;
    // Uses the latch as it stood at the start, so the tick that releases it is still neutral. The
    // game thus sees no input from the opening press until one tick after focus is held and the
    // dialog's keys are up.
    st->dialog_reset = latch_at_start || opened;
    if (st->dialog_reset) {
        reset_pointer_state(st);
        // Connection flags survive, so the game sees released controls rather than unplugged pads.
        for (PadSnapshot &s : f->slots) neutral_inputs(&s);
    }
    d.prev_ready = ready;
}

void cursor_visibility(InputThreadState *st, TickFrame *f, const PortAssignment &a) {
    const PlayerSettings &cfg = input_config();
    bool eligible = f->focus && !input_ops.picker_owns_input();
    bool valid = false;
    // Null outputs: only whether a pointer position is available matters here.
    if (!st->dialog_reset && eligible && a.mouse_port >= 0 && !st->script.active)
        valid = input_pointer_read(nullptr, nullptr, nullptr);
    bool show = false;
    // If pads are assigned, there is no mouse port, PC controls are off and the window has input,
    // none of these hold and the cursor stays hidden without asking further.
    if (cfg.PcControls != 0 || a.pad_ports == 0 || a.mouse_port >= 0 || !eligible)
        show = input_os_cursor_visible(valid, input_guest_pointer_drawn(f->flip), input_ops.movie_active() != 0,
                                       os_cursor_override());
    input_ops.set_cursor_capture(show ? 1 : 0);
}

// Rounds and clamps to the 16-bit motor range; an unchecked cast of an out-of-range double would
// be undefined.
uint16_t rumble_level(double v) {
    double r = std::round(v);
    return static_cast<uint16_t>(r < 0 ? 0 : r > 65535 ? 65535 : r);
}

// Works in four passes: take the requested levels, stop pads that left their port, gather levels
// aimed at keyboard ports, then send what each pad needs. Runs after st->published is updated but
// reads the tick's own slots.
void rumble_step(InputThreadState *st, TickFrame *f) {
    InputShared &sh = input_shared();
    ActuatorEntry entries[INPUT_PORTS];
    {
        // Copies the requests and consumes the changed flags in one hold, so a request arriving
        // later keeps its flag for the next tick. The rumble calls below run without the lock, so
        // input_actuator_sink needn't wait for them.
        std::unique_lock<std::shared_mutex> hold(sh.actuator_lock);
        for (uint32_t p = 0; p < INPUT_PORTS; p++) {
            entries[p] = sh.actuators[p];
            sh.actuators[p].changed = 0;
        }
    }
    for (uint32_t p = 0; p < INPUT_PORTS; p++) {
        const PadSnapshot &s = f->slots[p];
        uint32_t current = s.gamepad != 0 ? s.device_id : 0;
        RumbleRecord &rec = st->rumble[p];
        if (rec.device == current) continue;
        if (rec.device != 0 && (rec.low != 0 || rec.high != 0)) {
            bool carried = false;
            // A pad that merely moved to another port is not stopped on behalf of its old one.
            for (const PadSnapshot &o : f->slots) carried = carried || (o.gamepad != 0 && o.device_id == rec.device);
            SdlPad *old = gamepads_handle_for_id(&st->pads, rec.device);
            if (!carried && old != nullptr) sdlpad_rumble(old, 0, 0, 0);
        }
        rec = RumbleRecord{current, 0, 0, 0};
    }
    uint16_t mirror_large = 0;
    uint16_t mirror_small = 0;
    for (uint32_t p = 0; p < INPUT_PORTS; p++) {
        // A keyboard port has no motor, so its request is offered to the pads. With 40000 asked of
        // the keyboard port, a pad whose own request is 0 and 0 rumbles at 40000, while a pad with
        // any request of its own keeps that.
        if (f->slots[p].connected == 0 || f->slots[p].gamepad != 0) continue;
        mirror_large = std::max(mirror_large, entries[p].large);
        mirror_small = std::max(mirror_small, entries[p].small);
    }
    bool quiet = !f->focus || input_ops.picker_owns_input();
    for (uint32_t p = 0; p < INPUT_PORTS; p++) {
        const PadSnapshot &s = f->slots[p];
        RumbleRecord &rec = st->rumble[p];
        SdlPad *handle = s.gamepad != 0 && s.device_id != 0 ? gamepads_handle_for_id(&st->pads, s.device_id) : nullptr;
        uint16_t large = entries[p].large;
        uint16_t small = entries[p].small;
        bool mirrored = false;
        if (large == 0 && small == 0) {
            mirrored = mirror_large != large || mirror_small != small;
            large = mirror_large;
            small = mirror_small;
        }
        uint16_t low = 0;
        uint16_t high = 0;
        // Without focus, or while the picker owns input, the levels fall to zero, and a pad that
        // was rumbling gets a stop below.
        if (handle != nullptr && !quiet) {
            low = rumble_level(large);
            // The small motor is scaled down: a request of 1000 is sent as 700, while the large
            // motor's level passes unscaled.
            high = rumble_level(small * 0.7);
        }
        bool changed = low != rec.low || high != rec.high;
        // The request may have changed and come back between two ticks. The levels then match the
        // record, but the rumble is sent afresh all the same.
        if (!changed) changed = entries[p].changed != 0 && (low != 0 || high != 0);
        if (handle == nullptr) {
            // Keeps the device id, so the check for a changed device still works on the next tick.
            rec = RumbleRecord{rec.device, 0, 0, 0};
            continue;
        }
        if (low != 0 || high != 0) {
            // A sent_ms of 0 means nothing is running. Otherwise an unchanged level is sent again
            // only after RUMBLE_RESEND_MS.
            if (rec.sent_ms == 0 || changed || f->now - rec.sent_ms >= RUMBLE_RESEND_MS) {
                bool ok = sdlpad_rumble(handle, low, high, RUMBLE_DURATION_MS);
                if (changed && input_trace())
                    std::fprintf(stderr, "[input] rumble port=%d dev=%u lo=%u hi=%u mirrored=%d ok=%d\n",
                                 static_cast<int>(p), s.device_id, low, high, mirrored ? 1 : 0, ok ? 1 : 0);
                // Recorded whether or not the call succeeded, so a failed send is tried again at
                // the resend interval or on a change, not on every tick.
                rec.sent_ms = f->now;
                rec.low = low;
                rec.high = high;
                rec.device = s.device_id;
            }
        } else {
            // A stop goes out once, on the step from some level to zero; idle pads get no further
            // calls.
            if (changed) {
                sdlpad_rumble(handle, 0, 0, 0);
                if (input_trace()) std::fprintf(stderr, "[input] rumble port=%d dev=%u stop\n", static_cast<int>(p), s.device_id);
            }
            rec.sent_ms = 0;
            rec.low = 0;
            rec.high = 0;
        }
    }
}

}  // namespace

// Decides who gets which port from its arguments alone. Pads come first and the mouse takes the
// next port: mode 0 with two pads and PC controls gives pads on 0 and 1, the mouse on 2, and a
// total of 3. Four pads leave no room for the mouse. Unused entries are -1.
PortAssignment input_assign_ports(int32_t mode, int32_t pad_count, bool pc_controls, bool script_active) {
    PortAssignment a{};
    a.mouse_port = -1;
    for (int32_t &i : a.pad_index) i = -1;
    // The unsigned cast rejects negative modes as well as 2 and above. An active script takes port
    // 0 alone, so connected pads can't disturb it.
    if (script_active && static_cast<uint32_t>(mode) < 2) {
        a.total = 1;
        a.pad_ports = 0;
        a.mouse_port = 0;
        return a;
    }
    // Mode 1 with PC controls ignores the pads, which puts the mouse on port 0.
    if (!(mode == 1 && pc_controls) && pad_count >= 1) {
        a.pad_ports = std::min(pad_count, 4);
        for (int32_t i = 0; i < a.pad_ports; i++) a.pad_index[i] = i;
    }
    if (static_cast<uint32_t>(mode) < 2 && pc_controls && a.pad_ports < 4) a.mouse_port = a.pad_ports;
    a.total = a.pad_ports + (a.mouse_port >= 0 ? 1 : 0);
    return a;
}

// Returns false only when the file can't be opened, and then leaves segments as they were. An
// empty file, or one with only unusable lines, returns true with no segments.
bool mouse_script_load(const char *path, std::vector<MouseScriptSegment> *segments) {
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    segments->clear();
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (line[0] == '#' || line[0] == '\r' || line[0] == '\n') continue;
        MouseScriptSegment s{};
        unsigned int pad = 0;
        int n = std::sscanf(line, "%u %d %d %d %x", &s.start_flip, &s.dx, &s.dy, &s.mouse_buttons, &pad);
        if (n < 4) continue;
        s.pad_buttons = n >= 5 ? pad : 0;
        segments->push_back(s);
    }
    std::fclose(f);
    return true;
}

// Must run before the first input_tick, which compares against published and prev_clock_ns. It
// does not list devices itself: until the first refresh is due, ticks only update the pads already
// in st->pads.
void input_thread_begin(InputThreadState *st) {
    st->next_enumeration_ms = input_ops.tick_ms() + ENUMERATION_MS;
    st->prev_clock_ns = input_ops.clock_ns();
    st->first_tick = true;
    st->shake_context_setting = input_shake_context_setting();
    motion_state_clear(&st->kbm_motion);
    st->kbm_throw = ThrowPulse{};
    st->cursor = CursorTracker{};
    st->delta = MouseDeltaTracker{};
    st->activity = PointerActivity{};
    st->wheel = WheelPulse{};
    st->flick = FlickDetector{};
    st->sticks = MouseLookSticks{};
    st->script = MouseScript{};
    st->dialog = QuitDialog{};
    for (RumbleRecord &r : st->rumble) r = RumbleRecord{};
    st->lent = MotionSensorSample{};
    for (PadSnapshot &s : st->published) s = pad_snapshot_neutral();
}

// One pass from devices to published state. The order matters: pads run before the keyboard port,
// which borrows their sensor sample; the dialog runs once the keys are gathered and before
// publication; prev_held is replaced last, after the dialog has compared against it.
void input_tick(InputThreadState *st) {
    InputShared &sh = input_shared();
    const PlayerSettings &cfg = input_config();
    TickFrame f;
    uint64_t clock = input_ops.clock_ns();
    if (st->first_tick) {
        f.dt = 0.004;
    } else {
        // A stall of 200 ms counts as 0.05 s, so motion and mouse look don't leap after it; very
        // short ticks count as at least 0.001 s. The first tick has no earlier clock to compare
        // with and assumes 0.004 s.
        f.dt = std::clamp(static_cast<double>(clock - st->prev_clock_ns) / 1e9, 0.001, 0.05);
    }
    st->prev_clock_ns = clock;
    f.now = input_ops.tick_ms();

    if (f.now >= st->next_enumeration_ms) {
        gamepads_refresh(&st->pads);
        st->next_enumeration_ms = f.now + ENUMERATION_MS;
    } else {
        sdlpad_update();
    }
    if (st->first_tick && env_switch_present(&s_rumble_test, "QUORLIN_RUMBLE_TEST")) {
        for (const GamepadDevice &pad : st->pads.pads) {
            bool ok = pad.handle != nullptr && sdlpad_rumble(pad.handle, 0xFFFF, 0xFFFF, 1500);
            std::fprintf(stderr, "[input] rumble test dev=%s cap=%d ok=%d\n", pad.name.c_str(), pad.can_rumble, ok ? 1 : 0);
        }
    }
    script_step(st, f.now);

    std::vector<GamepadDevice *> order;
    if (cfg.Mode == 0 || cfg.Mode == 2) {
        GamepadDevice *configured = gamepads_find_configured(&st->pads, &cfg);
        // The configured pad goes first and so gets port 0; the others keep their list order. The
        // pointers lead into st->pads.pads, so they are used only within this tick, after any
        // refresh.
        if (configured != nullptr) order.push_back(configured);
        for (GamepadDevice &pad : st->pads.pads)
            if (&pad != configured) order.push_back(&pad);
    }
    input_ops.window_sample(&f.window);
    f.focus = f.window.window_id != 0 && f.window.focus != 0;
    PortAssignment a = input_assign_ports(cfg.Mode, static_cast<int32_t>(order.size()), cfg.PcControls != 0,
                                          st->script.active);
    if (!f.focus || a.mouse_port < 0) st->cursor.window = 0;

    for (PadSnapshot &s : f.slots) s = pad_snapshot_neutral();
    for (PortPromptEntry &e : f.prompts) e = PortPromptEntry{};
    // Cleared each tick, so the keyboard port can't borrow a sample from a pad that has gone.
    st->lent = MotionSensorSample{};
    f.flip = input_ops.flip_count();
    int32_t context = input_get_context(f.flip, 12);
    f.shake_context = (context == INPUT_CONTEXT_POWER_BATTLE || context == INPUT_CONTEXT_SYNC_BATTLE) &&
                      st->shake_context_setting != 0;
    st->dialog.held = 0;

    for (int32_t r = 0; r < a.pad_ports; r++) gamepad_port(st, &f, static_cast<uint32_t>(r), order[a.pad_index[r]]);
    if (a.mouse_port >= 0) {
        keyboard_port(st, &f, static_cast<uint32_t>(a.mouse_port));
    } else {
        reset_pointer_state(st);
        // Printed on the first tick or when port 0 has just emptied, not on each tick without
        // ports.
        if (a.pad_ports == 0 && (st->published[0].connected != 0 || st->first_tick))
            std::fprintf(stderr, "[input] no input ports assigned\n");
    }
    quit_dialog(st, &f);

    input_publish_slots(f.slots, f.prompts);
    // The thread's own copy, which the next tick reads without taking the snapshot lock.
    for (uint32_t i = 0; i < INPUT_PORTS; i++) st->published[i] = f.slots[i];
    sh.quit_state.store(st->dialog.state, std::memory_order_relaxed);
    if (st->close_requested) {
        // Samples the window again because focus may have moved since the tick began; a close
        // meant for one window must not reach another.
        WindowInputSample now_window;
        input_ops.window_sample(&now_window);
        if (now_window.window_id == st->close_window && now_window.focus != 0) input_ops.request_close();
    }
    sh.mouse_port.store(a.mouse_port >= 0 && cfg.PcControls != 0 ? a.mouse_port : -1, std::memory_order_relaxed);

    cursor_visibility(st, &f, a);
    rumble_step(st, &f);
    st->first_tick = false;
    st->dialog.prev_held = st->dialog.held;
}

// Rumble is stopped while the pads are still open, before gamepads_shutdown. Clearing quit_state
// keeps a dialog that was open from being reported after the thread ends.
void input_thread_end(InputThreadState *st) {
    input_shared().quit_state.store(0, std::memory_order_relaxed);
    gamepads_stop_rumble(&st->pads);
    gamepads_shutdown(&st->pads, true);
    st->script = MouseScript{};
}

// Fills out only when the port is connected; for other results the caller's struct is left as it
// was. The shared lock lets several readers in together and keeps a slot from changing during the
// copy.
int input_snapshot_provider(uint32_t port, PadHostState *out, void *) {
    if (port >= INPUT_PORTS) return 0;
    InputShared &sh = input_shared();
    std::shared_lock<std::shared_mutex> hold(sh.snapshot_lock);
    const PadSnapshot &s = sh.snapshot[port];
    int connected = s.connected;
    if (connected != 1) return connected;
    // While the picker has input, the pad stays connected but reports centred sticks, no buttons
    // and resting sensors.
    if (input_ops.picker_owns_input()) {
        *out = PadHostState{0, 128, 128, 128, 128, 0, 0, 512, 399, 512, 512, 1, 0};
    } else {
        *out = PadHostState{s.buttons, s.lx, s.ly, s.rx, s.ry, s.l2, s.r2, s.sensor_x, s.sensor_y, s.sensor_z,
                            s.sensor_g, s.sensor_valid, s.reserved};
    }
    return connected;
}

int input_actuator_sink(uint32_t port, uint16_t large_motor, uint16_t small_motor, void *) {
    if (port >= INPUT_PORTS) return 0;
    InputShared &sh = input_shared();
    bool changed = false;
    {
        std::unique_lock<std::shared_mutex> hold(sh.actuator_lock);
        ActuatorEntry &e = sh.actuators[port];
        if (e.large != large_motor || e.small != small_motor) {
            e.large = large_motor;
            e.small = small_motor;
            // Raised only on a real difference and left up until rumble_step takes it, so
            // repeating the same levels does not force a new send.
            e.changed = 1;
            changed = true;
        }
    }
    if (input_trace()) {
        uint64_t now = input_ops.tick_ms();
        uint64_t last = sh.actuator_trace_ms.load(std::memory_order_relaxed);
        // Changes are traced at once; repeated identical calls give at most one line per 250 ms
        // across the ports, which share one timestamp.
        if (changed || now - last >= 250) {
            sh.actuator_trace_ms.store(now, std::memory_order_relaxed);
            std::fprintf(stderr, "[input] actuator port=%u lo=%u hi=%u changed=%d\n", port, large_motor, small_motor,
                         changed ? 1 : 0);
        }
    }
    return 1;
}

// The pointer is plain rather than atomic, so set it before another thread can run the override.
void input_set_motion_read_original(void (*original)(PpuContext *ctx)) {
    s_motion_read_original = original;
}

// Opens the port's motion window before running the original function, so the input thread knows a
// shake is wanted. Tracing comes last, because the record it reads is to be seen as it stands
// after the original has run.
void input_motion_read_override(PpuContext *ctx) {
    InputShared &sh = input_shared();
    uint64_t now = input_ops.tick_ms();
    uint32_t port = static_cast<uint32_t>(ctx->gpr[4]);
    uint64_t lr = ctx->lr;
    bool site = lr == MOTION_READ_SITE_A || lr == MOTION_READ_SITE_B;
    if (ctx->gpr[2] == MOTION_READ_TOC && site && port < INPUT_PORTS) {
        // The exchange returns the old end of the window, so the trace marks only the start of a
        // run of reads. A read at 1000 sets 1120, one at 1016 sets 1136 silently, and one at 1200
        // prints again.
        uint64_t previous = sh.motion_window[port].exchange(now + MOTION_WINDOW_MS);
        if (input_trace() && now >= previous)
            std::fprintf(stderr, "[input] Shake Videzo reading XYZ on P%u lr=%llx\n", port + 1,
                         static_cast<unsigned long long>(lr));
    }
    if (s_motion_read_original != nullptr) {
        s_motion_read_original(ctx);
        ppu_drain_pending(ctx);
    }
    if (!site || port >= INPUT_PORTS || !shake_trace()) return;
    static std::mutex trace_lock;
    static uint64_t last_line[INPUT_PORTS] = {};
    {
        std::lock_guard<std::mutex> hold(trace_lock);
        // At most one line per port every 40 ms. The lock covers just this check, so the line is
        // put together outside it.
        if (last_line[port] != 0 && now - last_line[port] < 40) return;
        last_line[port] = now;
    }
    float xyz[3] = {0.0f, 0.0f, 0.0f};
    if (vm_record_ok(MOTION_RECORD_POINTER, 4)) {
        uint32_t record = vm_peek32(MOTION_RECORD_POINTER);
        // Rejects null and very low pointers, and a record so high that adding 112 would wrap,
        // before the three words are checked and read. If a check fails, xyz is printed as zeros.
        if (record >= 0x1000 && record + 112u > record && vm_record_ok(record + 112u, 12)) {
            for (int i = 0; i < 3; i++) {
                uint32_t bits = vm_peek32(record + 112u + 4u * static_cast<uint32_t>(i));
                // The guest word holds a float's bit pattern; copying the bytes keeps it, where a
                // cast would convert the number.
                std::memcpy(&xyz[i], &bits, 4);
            }
        }
    }
    uint32_t sx = 512, sy = 399, sz = 512;
    {
        std::shared_lock<std::shared_mutex> hold(sh.snapshot_lock);
        if (sh.snapshot[port].connected != 0) {
            sx = sh.snapshot[port].sensor_x;
            sy = sh.snapshot[port].sensor_y;
            sz = sh.snapshot[port].sensor_z;
        }
    }
    const ShakeTraceWords &t = sh.port_trace[port];
    // The trace words are loaded one by one without a lock, so a line may mix values from two
    // neighbouring ticks.
    std::fprintf(stderr,
                 "[shake] P%d ctx=%s xyz=%.2f,%.2f,%.2f sent=%u,%u,%u mouse=%+d,%+d axis=%d active=%d stick=%+d,%+d "
                 "pad_axis=%d mode=%d pad_active=%d\n",
                 static_cast<int>(port + 1), input_context_name(input_get_context(input_ops.flip_count(), 12)),
                 static_cast<double>(xyz[0]), static_cast<double>(xyz[1]), static_cast<double>(xyz[2]), sx, sy, sz,
                 sh.kbm_dx.load(), sh.kbm_dy.load(), sh.kbm_axis.load(), sh.kbm_expected.load(), t.stick_x.load(),
                 t.stick_y.load(), t.axis.load(), t.mode.load(), t.expected.load());
}
