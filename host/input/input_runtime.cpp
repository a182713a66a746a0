// The input runtime: start-up and shut-down of the input thread, the accessors for the game patches
// and the save picker, and the button-prompt routing.
#include "host/input/input_internal.h"

#include "gpu/backend.h"
#include "gpu/renderer/renderer_services.h"
#include "gpu/rsx/gcm_display.h"
#include "gpu/window_input.h"
#include "host/input/legacy_pad.h"
#include "host/savedata_ui/savedata_ui.h"
#include "platform/platform_event.h"
#include "platform/platform_paths.h"
#include "platform/platform_thread.h"
#include "runtime/env_switch.h"
#include "runtime/ppu/ppu_func_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Starts and stops the input thread and gives other code access to what it publishes. input_init
// loads the configuration, resets the shared records, starts the thread, waits for its first tick
// and only then offers the pads; input_shutdown withdraws them before stopping the thread. A
// replay or PS3_LEGACY_INPUT starts the legacy pads instead, and accessors that test
// thread_running then report nothing. The prompt hooks stamp a route with the current flip, and
// input_update_prompts turns it and the published port entries into the prompt family and duel
// pair.
constexpr uint32_t MOTION_READ_FUNCTION = 0x002A74E0u;
// Longest PS3_PLAYER_CONFIG accepted (the buffer the launcher's environment was sized for).
constexpr size_t CONFIG_PATH_MAX = 32767;

uint64_t default_tick_ms() {
    return platform_monotonic_ns() / 1000000u;
}

// Handshake between input_init and the new thread: the thread writes ok first and then sets ready,
// so the waiter reads a finished result.
struct StartRecord {
    PlatformEvent *ready;
    uint8_t ok;
};

struct RuntimeState {
    PlatformEvent stop;
    PlatformThread thread{};
    bool legacy_started = false;
    // cellPad takes the thread's provider and sink while this is 1.
    std::atomic<uint8_t> pads_offered{0};
};

// A function-local static is built on first use, so callers do not depend on the order in which
// other statics are initialised.
RuntimeState &runtime() {
    static RuntimeState state;
    return state;
}

bool env_set_nonempty(const char *name) {
    const char *v = std::getenv(name);
    return v != nullptr && v[0] != '\0';
}

bool thread_running() {
    return input_shared().running.load(std::memory_order_relaxed) != 0;
}

// The configuration alone is not enough: on the legacy path no input thread runs, so PC controls
// do not apply there.
bool pc_controls_in_force() {
    const PlayerSettings &c = input_config();
    return thread_running() && c.PcControls != 0 && c.Mode != 2;
}

void input_thread_main(void *arg) {
    StartRecord *start = static_cast<StartRecord *>(arg);
    InputThreadState *state = new InputThreadState();
    std::string error;
    // On failure the thread frees its state and closes its SDL side before setting ready, since
    // input_init then only joins it and returns false.
    if (!gamepads_init(&state->pads, &error)) {
        std::fprintf(stderr, "[input] SDL2 init failed: %s\n", error.c_str());
        start->ok = 0;
        delete state;
        sdlpad_thread_end();
        platform_event_set(start->ready);
        return;
    }
    input_thread_begin(state);
    RuntimeState &rt = runtime();
    // One tick runs before ready is set, so the thread has completed a pass by the time input_init
    // offers the pads.
    input_tick(state);
    // The start record lives on input_init's stack: last touch before it returns.
    start->ok = 1;
    platform_event_set(start->ready);
    while (!platform_event_wait(&rt.stop, 4)) input_tick(state);
    // Reached once the stop event is set; the pads are closed on the same thread that opened them.
    input_thread_end(state);
    delete state;
    sdlpad_thread_end();
}

// The legacy path reads pads itself, on whatever thread calls cellPad.
void start_legacy_pads() {
    // A failure is only logged. legacy_started stays false, so input_shutdown does not stop what
    // never started.
    std::string error;
    if (legacy_pads_start(&error)) {
        runtime().legacy_started = true;
    } else {
        std::fprintf(stderr, "[input] SDL2 init failed: %s\n", error.c_str());
    }
}

}  // namespace

// Filled by position, so the entries must keep the member order of InputOps.
InputOps input_ops = {
    default_tick_ms,
    platform_monotonic_ns,
    window_input_sample,
    cellGcm_flip_request_count,
    savedata_ui_owns_input,
    savedata_ui_ready,
    movie_plane_active,
    take_mouse_wheel,
    set_cursor_capture,
    get_content_rect,
    window_input_request_warp,
    window_input_request_close,
    set_prompt_family,
    set_duel_prompt_pair,
};

PadLibraryHooks pad_library_hooks{};

// Null until input_init has finished and again once input_shutdown begins. The acquire load pairs
// with the release store there, so a caller that gets the provider also sees the set-up done
// before it.
PadStateProvider input_pad_provider() {
    return runtime().pads_offered.load(std::memory_order_acquire) != 0 ? input_snapshot_provider : nullptr;
}

PadActuatorSink input_pad_sink() {
    return runtime().pads_offered.load(std::memory_order_acquire) != 0 ? input_actuator_sink : nullptr;
}

InputShared &input_shared() {
    static InputShared shared;
    return shared;
}

// Holds the defaults until input_init loads a file, so an early reader sees valid settings.
PlayerSettings &input_config() {
    static PlayerSettings config = [] {
        PlayerSettings s;
        player_settings_make_defaults(&s);
        return s;
    }();
    return config;
}

PadSnapshot pad_snapshot_neutral() {
    PadSnapshot s{};
    // Stick bytes rest at 128, which input_stick_vector maps to 0; a zeroed byte would mean full
    // deflection. connected stays 0 from the initialiser.
    s.lx = s.ly = s.rx = s.ry = 128;
    s.sensor_x = 512;
    s.sensor_y = 399;
    s.sensor_z = 512;
    s.sensor_g = 512;
    s.sensor_valid = 1;
    motion_state_clear(&s.motion);
    return s;
}

// The two locks are taken one after the other, never nested, so no lock order arises between them.
// The last sent family and duel pair are left alone, as they record what was already passed on.
void input_shared_reset() {
    InputShared &sh = input_shared();
    {
        std::unique_lock<std::shared_mutex> hold(sh.snapshot_lock);
        // The ports are -1 because the flip stamps of 0 look recent while the flip counter is
        // still low; the port checks in input_update_prompts then reject the route.
        sh.route = PromptRoute{-1, 0, 0, 0, -1, -1, 0};
        for (PortPromptEntry &e : sh.prompts) e = PortPromptEntry{};
        for (PadSnapshot &s : sh.snapshot) s = pad_snapshot_neutral();
    }
    {
        std::unique_lock<std::shared_mutex> hold(sh.actuator_lock);
        for (ActuatorEntry &a : sh.actuators) a = ActuatorEntry{};
    }
    for (auto &w : sh.motion_window) w.store(0);
    sh.mouse_port.store(-1);
}

int32_t input_shake_context_setting() {
    // Read once: the setting belongs to the process, not to each caller.
    static const int32_t value = [] {
        const char *v = std::getenv("SIXAXIS_SHAKE_CONTEXT");
        // Unset or empty gives 1, and text that does not begin with a number gives 0.
        return v != nullptr && v[0] != '\0' ? std::atoi(v) : 1;
    }();
    return value;
}

// True means start-up may go on, not that the input thread runs: the legacy paths also return
// true. False comes from a named configuration that is too long or fails to load, or from a thread
// that does not start or cannot open the pads.
bool input_init() {
    InputShared &sh = input_shared();
    PlayerSettings &config = input_config();
    const char *named = std::getenv("PS3_PLAYER_CONFIG");
    bool explicit_path = named != nullptr && named[0] != '\0';
    // A named configuration file also bypasses the replay and legacy switches, which are looked at
    // only in the other branch.
    if (explicit_path) {
        if (std::strlen(named) > CONFIG_PATH_MAX) return false;
        std::u16string error;
        if (!player_ini_load(&config, named, &error)) {
            std::fprintf(stderr, "[input] config failed\n");
            return false;
        }
    } else {
        // A MOUSE_SCRIPT variable that is merely present, even empty, keeps the replay from
        // choosing the legacy path.
        if (env_set_nonempty("PAD_REPLAY") && std::getenv("MOUSE_SCRIPT") == nullptr) {
            // cellPad plays the replay; the host pad takes over after it on the legacy path.
            platform_env_set("PAD_NO_KEYBOARD", "1");
            start_legacy_pads();
            return true;
        }
        const char *legacy = std::getenv("PS3_LEGACY_INPUT");
        // Empty and exactly 0 both mean off; other text selects the legacy pads.
        if (legacy != nullptr && legacy[0] != '\0' && std::strcmp(legacy, "0") != 0) {
            start_legacy_pads();
            return true;
        }
        std::string path = player_ini_path();
        if (!path.empty()) {
            // The result is ignored on purpose here: unlike a named file, the default one may fail
            // to load without stopping start-up.
            player_ini_load(&config, path, nullptr);
        } else {
            PlayerSettings d;
            player_settings_make_defaults(&d);
            player_settings_move(&config, &d);
            player_settings_destroy(&d);
        }
    }
    // Before the thread starts: other threads read the environment from then on.
    if (config.PcControls == 0 || config.Mode == 2) platform_env_set("PAD_NO_KEYBOARD", "1");

    // The effective value replaces the configured one before the forced family is derived from it,
    // so both agree for later readers.
    config.button_prompts = player_button_prompts_effective(&config);
    sh.forced = 0;
    sh.forced_family = 0;
    if (config.button_prompts != u"auto") {
        sh.forced_family = static_cast<uint32_t>(button_prompts_family(config.button_prompts, 0));
        sh.forced = 1;
    }
    std::fprintf(stderr, "[input] Sixaxis mode: %s\n",
                 config.Motion == 1 ? "sensors only" : config.Motion == 2 ? "right stick only" : "hybrid");

    // Must come before the thread starts, since its first tick already publishes into these
    // records. The forced family set above survives because the reset does not touch it.
    input_shared_reset();

    RuntimeState &rt = runtime();
    PlatformEvent ready;
    platform_event_init(&rt.stop, true, false);
    platform_event_init(&ready, true, false);
    StartRecord start{&ready, 0};
    if (!platform_thread_start(&rt.thread, "input", 0, input_thread_main, &start)) return false;
    // Also keeps ready and start alive: both are on this stack and the thread uses them until it
    // sets the event.
    platform_event_wait(&ready, PLATFORM_WAIT_INFINITE);
    if (start.ok == 0) {
        // The thread has already given up by itself, so the join needs no stop event.
        platform_thread_join(&rt.thread);
        return false;
    }

    // Set only after the handshake, so accessors and prompt hooks do nothing during the first
    // tick.
    sh.running.exchange(1);
    // The override runs the game's own function; without it there is nothing to stand in for.
    PpuFn original = ppu_func_lookup(MOTION_READ_FUNCTION);
    if (original != nullptr) {
        // The original is stored before the override is registered, so the override has a function
        // to call from its first use.
        input_set_motion_read_original(original);
        ppu_func_register(MOTION_READ_FUNCTION, input_motion_read_override);
    }
    // Published last, with release order, so whoever receives the provider or sink finds
    // everything above in place.
    rt.pads_offered.store(1, std::memory_order_release);

    if (std::getenv("QUORLIN_SHAKE_TRACE") != nullptr) {
        const ShakeConfig &c = shake_config();
        std::fprintf(stderr,
                     "[shake] trace: axis_mode=%d amp=%.2fG cross=%.2fG z=%d z_amp=%.2fG half=%llums speed=%.0fpx/s "
                     "stick=%.1f/s\n",
                     c.axis_mode ? 1 : 0, c.amp, c.cross_amp, c.z_on ? 1 : 0, c.z_amp,
                     static_cast<unsigned long long>(c.half_ms), c.shake_speed, c.stick_speed);
    }
    return true;
}

void input_shutdown() {
    RuntimeState &rt = runtime();
    // The legacy pads and the input thread are alternatives, so after this block the running test
    // below ends the call on the legacy path.
    if (rt.legacy_started) {
        legacy_pads_stop();
        rt.legacy_started = false;
    }
    InputShared &sh = input_shared();
    if (!thread_running()) return;
    // Withdrawn before the thread stops, so new requests get null instead of a provider whose
    // snapshots no longer change.
    rt.pads_offered.store(0, std::memory_order_release);
    sh.mouse_port.store(-1);
    platform_event_set(&rt.stop);
    platform_thread_join(&rt.thread);
    // Cleared after the join; a second call then returns at the test above and does not join
    // again.
    sh.running.exchange(0);
}

void input_quit_dialog_arm(bool waiting) {
    // A time stamp doubles as the flag: 0 means nobody is waiting, another value is when the wait
    // was armed.
    input_shared().quit_arm_ms.store(waiting ? input_ops.tick_ms() : 0, std::memory_order_relaxed);
}

int32_t input_quit_dialog_state() {
    return input_shared().quit_state.load(std::memory_order_relaxed);
}

// False means no input thread and leaves out untouched. True with a zeroed record means port 0
// holds no connected game pad, so the sticks are 0 there and not the neutral 128.
bool input_first_gamepad_state(PadHostState *out) {
    if (!thread_running()) return false;
    InputShared &sh = input_shared();
    std::shared_lock<std::shared_mutex> hold(sh.snapshot_lock);
    const PadSnapshot &s = sh.snapshot[0];
    *out = PadHostState{};
    if (s.connected == 1 && s.gamepad != 0) {
        out->buttons = s.buttons;
        out->lx = s.lx;
        out->ly = s.ly;
        out->rx = s.rx;
        out->ry = s.ry;
        out->l2 = s.l2;
        out->r2 = s.r2;
        out->sensor_x = s.sensor_x;
        out->sensor_y = s.sensor_y;
        out->sensor_z = s.sensor_z;
        out->sensor_g = s.sensor_g;
        out->sensor_valid = s.sensor_valid;
        out->reserved = s.reserved;
    }
    return true;
}

bool input_pc_controls_enabled() {
    return pc_controls_in_force();
}

uint32_t input_port_is_gamepad(uint32_t port) {
    if (port >= INPUT_PORTS || !thread_running()) return 0;
    InputShared &sh = input_shared();
    std::shared_lock<std::shared_mutex> hold(sh.snapshot_lock);
    return sh.snapshot[port].connected == 1 ? sh.snapshot[port].gamepad : 0;
}

// The stored port counts only while PC controls are in force; otherwise the answer is -1, which
// input_mouse_port_active takes as none.
int32_t input_mouse_port() {
    return pc_controls_in_force() ? input_shared().mouse_port.load(std::memory_order_relaxed) : -1;
}

bool input_mouse_port_active() {
    return input_mouse_port() >= 0;
}

// Without an active mouse port the outputs are not written. With one they are written even when
// the pointer is outside, so false alone does not tell the two cases apart.
bool input_cursor_position(float *x, float *y) {
    if (!input_mouse_port_active()) return false;
    float px = 0.0f;
    float py = 0.0f;
    bool inside = input_pointer_read(&px, &py, nullptr);
    if (x != nullptr) *x = px;
    if (y != nullptr) *y = py;
    return inside;
}

void input_set_prompt_port(int32_t port) {
    if (!thread_running()) return;
    InputShared &sh = input_shared();
    std::unique_lock<std::shared_mutex> hold(sh.snapshot_lock);
    uint32_t flip = input_ops.flip_count();
    // The cast turns negative ports into large numbers, so one comparison rejects both ends;
    // anything outside 0 to 3 is stored as -1, no forced port.
    sh.route.forced_port = static_cast<uint32_t>(port) < INPUT_PROMPT_PORTS ? port : -1;
    sh.route.forced_flip = flip;
    input_update_prompts(flip);
}

void input_set_duel_prompt_ports(int32_t left, int32_t right) {
    if (!thread_running()) return;
    InputShared &sh = input_shared();
    std::unique_lock<std::shared_mutex> hold(sh.snapshot_lock);
    uint32_t flip = input_ops.flip_count();
    // Stored unchecked, as input_update_prompts tests the range before indexing. The pair lapses
    // after a few flips, so a caller that wants to keep it must set it again.
    sh.route.duel_left = left;
    sh.route.duel_right = right;
    sh.route.duel_flip = flip;
    input_update_prompts(flip);
}

void input_prompts_follow_default() {
    if (!thread_running()) return;
    InputShared &sh = input_shared();
    std::unique_lock<std::shared_mutex> hold(sh.snapshot_lock);
    uint32_t flip = input_ops.flip_count();
    sh.route.follow_flip = flip;
    // The flag tells a real request from the start state, in which follow_flip is 0 as well.
    sh.route.follow = 1;
    input_update_prompts(flip);
}

// Takes no lock itself, because its callers already hold the snapshot lock and std::shared_mutex
// cannot be locked twice by one thread. It computes the wanted state afresh each time and passes
// on only changes.
void input_update_prompts(uint32_t flip) {
    InputShared &sh = input_shared();
    const PromptRoute &r = sh.route;
    bool owned = input_ops.picker_owns_input();
    PortPromptEntry e[INPUT_PROMPT_PORTS];
    // A configured family replaces port 0's entry only; the other ports keep what the thread
    // detected.
    e[0] = sh.forced != 0 ? PortPromptEntry{sh.forced_family, 1} : sh.prompts[0];
    for (uint32_t i = 1; i < INPUT_PROMPT_PORTS; i++) e[i] = sh.prompts[i];
    // Silences the forced port and the duel pair for the flip of the request and the next one;
    // after that they count again if still recent.
    bool quiet = r.follow != 0 && flip - r.follow_flip <= 1;

    uint32_t family = e[0].valid != 0 ? e[0].family : uint32_t{BUTTON_PROMPT_PLAYSTATION};
    // A port forced at flip 100 holds through 112, then the family falls back to port 0. The port
    // is tested for being non-negative before it is used as an index.
    if (!owned && !quiet && r.forced_port >= 0 && flip - r.forced_flip <= 12 && e[r.forced_port].valid != 0)
        family = e[r.forced_port].family;
    // last_family starts at -1, so the first family chosen is sent even if it is 0.
    if (static_cast<int32_t>(family) != sh.last_family) {
        sh.last_family = static_cast<int32_t>(family);
        input_ops.set_prompt_family(family);
        std::fprintf(stderr, "[input] button prompts -> %s\n", prompt_family_name(static_cast<int>(family)));
    }

    bool valid = false;
    int32_t left_family = 0;
    int32_t right_family = 0;
    // A pair set at flip 50 counts at 50, 51 and 52. Unsigned subtraction keeps this right when
    // the counter wraps.
    if (!owned && !quiet && flip - r.duel_flip < 3) {
        bool L = static_cast<uint32_t>(r.duel_left) <= 3 && e[r.duel_left].valid != 0;
        bool R = static_cast<uint32_t>(r.duel_right) <= 3 && e[r.duel_right].valid != 0;
        // One usable side is enough: its family then fills both sides. If left is valid and right
        // is not, both get the left family.
        if (L || R) {
            valid = true;
            left_family = static_cast<int32_t>(L ? e[r.duel_left].family : e[r.duel_right].family);
            right_family = static_cast<int32_t>(L && !R ? e[r.duel_left].family : e[r.duel_right].family);
        }
    }
    // Two states without a pair are equal whatever families are remembered, so the clearing call
    // below is not repeated on every tick.
    bool same = valid == (sh.last_duel_valid != 0) &&
                (!valid || (left_family == sh.last_duel_left && right_family == sh.last_duel_right));
    if (same) return;
    sh.last_duel_valid = valid ? 1 : 0;
    sh.last_duel_left = left_family;
    sh.last_duel_right = right_family;
    if (!valid) {
        // All bits set on both sides is what goes out when a pair that was shown has lapsed.
        input_ops.set_duel_prompt_pair(0xFFFFFFFFu, 0xFFFFFFFFu);
        return;
    }
    input_ops.set_duel_prompt_pair(static_cast<uint32_t>(left_family), static_cast<uint32_t>(right_family));
    static std::atomic<int> trace{-1};
    if (env_switch_present(&trace, "QUORLIN_INPUT_TRACE"))
        std::fprintf(stderr, "[input] duel prompts: left=%s right=%s flip=%u\n", prompt_family_name(left_family),
                     prompt_family_name(right_family), flip);
}

void input_publish_slots(const PadSnapshot slots[INPUT_PORTS], const PortPromptEntry prompts[INPUT_PROMPT_PORTS]) {
    InputShared &sh = input_shared();
    // Held across both copies and the prompt update, so a reader under the shared lock does not
    // see slots of two different ticks.
    std::unique_lock<std::shared_mutex> hold(sh.snapshot_lock);
    for (uint32_t i = 0; i < INPUT_PORTS; i++) sh.snapshot[i] = slots[i];
    for (uint32_t i = 0; i < INPUT_PROMPT_PORTS; i++) sh.prompts[i] = prompts[i];
    // Running this on each publish is also what lets a forced port or duel pair expire when no
    // hook calls again.
    input_update_prompts(input_ops.flip_count());
}
