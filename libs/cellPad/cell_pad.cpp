// cellPad: initialisation, the host-state refresh (provider or legacy pads and keyboard), the data,
// information, setting and vibration calls.
#include "libs/cellPad/cell_pad.h"

#include "libs/cellPad/cell_pad_internal.h"
#include "libs/gcm/gcm_frame.h"
#include "platform/platform_thread.h"
#include "runtime/diag/diag.h"
#include "runtime/env_switch.h"
#include "runtime/hle/hle.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "settings/vk_keys.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Record sizes checked before writing. Each of the first three is the end of the last array
// written: offset 520 plus one byte for each of 7 ports is 527, 96 + 7 * 4 is 124, and 152 + 7 * 4
// is 180.
constexpr uint32_t INFO_BYTES = 527;
constexpr uint32_t INFO2_BYTES = 124;
constexpr uint32_t PERIPH_BYTES = 180;
constexpr uint32_t CAPABILITY_BYTES = 256;
constexpr uint64_t REFRESH_MS = 4;

// The shake gesture of one port: the tick its pulse began, whether shake was held on the previous
// call, so that only a new press starts a pulse, and whether a pulse is running.
struct PadShakePulse {
    uint64_t start;
    uint32_t prev_press;
    uint32_t active;
};

// All module state. The lock guards it, except that cellPad_sensor_enabled reads initialised and
// settings without it, which is why those must stay atomic.
struct CellPadState {
    std::mutex lock;
    std::atomic<uint32_t> initialised{0};
    std::atomic<uint32_t> max_connect{0};
    std::atomic<uint32_t> settings[CELL_PAD_PORTS] = {};
    PadStateProvider provider = nullptr;
    void *provider_context = nullptr;
    PadActuatorSink sink = nullptr;
    void *sink_context = nullptr;
    // The provider of the call under way: chosen by its refresh, so all its ports read one source.
    PadStateProvider source = nullptr;
    void *source_context = nullptr;
    PadPortRecord records[CELL_PAD_PORTS] = {};
    // Set to 1 for each port by a refresh and cleared by the read that delivers the data; a read
    // that finds 0 reports length 0.
    uint32_t new_state[CELL_PAD_PORTS] = {};
    uint64_t last_refresh = 0;
    bool keyboard_announced = false;
    std::atomic<int> no_keyboard{-1};
    PadShakePulse shake[4] = {};
    uint32_t polling_mask = 0;
    uint32_t periph_logs = 0;
    bool inputs_set_up = false;
    std::atomic<int> always_change{-1};
};

CellPadState s_pad;

uint64_t tick_ms_default() {
    return platform_monotonic_ns() / 1000000u;
}

bool legacy_get(uint32_t user, LegacyPadState *out) {
    return legacy_pad_get_state(user, out);
}

bool legacy_set(uint32_t user, uint16_t left, uint16_t right) {
    return legacy_pad_set_state(user, left, right);
}

// Maps an axis to 0..255 around 128, with a dead zone up to 7849 either way. The rest is scaled so
// that 32767 - 7849 = 24918 becomes 127: 20308 gives 63.5, cut to 63, so 191 on x and 65 on y. The
// y axis is flipped, so full positive deflection gives 255 on x but 1 on y.
uint8_t stick_from_axis(int16_t v, bool y_axis) {
    int32_t k = 0;
    if (v >= 7850 || v <= -7850) {
        double d = v > 0 ? (v - 7849.0) / 24918.0 * 127.0 : (v + 7849.0) / 24918.0 * 127.0;
        k = static_cast<int32_t>(std::trunc(std::clamp(d, -128.0, 127.0)));
    }
    return static_cast<uint8_t>(y_axis ? 128 - k : 128 + k);
}

// The ten pressure values of a buttons word, 255 per set button.
void press_from_buttons(uint16_t b, uint8_t press[10]) {
    // The order must match words 8 to 17 of the data record, where get_data_locked copies these
    // values.
    const uint16_t bits[10] = {PAD_BTN_RIGHT,  PAD_BTN_LEFT,  PAD_BTN_UP,     PAD_BTN_DOWN, PAD_BTN_TRIANGLE,
                               PAD_BTN_CIRCLE, PAD_BTN_CROSS, PAD_BTN_SQUARE, PAD_BTN_L1,   PAD_BTN_R1};
    for (int i = 0; i < 10; i++) press[i] = (b & bits[i]) != 0 ? 255 : 0;
}

bool our_window_in_front(WindowInputSample *w) {
    cellpad_host_ops.window_sample(w);
    return w->window_id != 0 && w->focus != 0;
}

// Fills record 0 from the keyboard. Without focus the buttons and sticks go to rest but the port
// stays connected, so the game does not see the pad unplugged whenever the window loses focus.
void keyboard_fallback(CellPadState &s) {
    PadPortRecord &r = s.records[0];
    WindowInputSample w;
    if (!our_window_in_front(&w)) {
        r.buttons = 0;
        r.lx = r.ly = r.rx = r.ry = 128;
        r.connected = 1;
        return;
    }
    auto key = [&](uint32_t vk) { return window_input_key(&w, vk); };
    uint16_t b = 0;
    if (key(VKEY_TAB) || key(VKEY_BACK)) b |= PAD_BTN_SELECT;
    if (key(VKEY_RETURN)) b |= PAD_BTN_START;
    if (key(VKEY_UP)) b |= PAD_BTN_UP;
    if (key(VKEY_RIGHT)) b |= PAD_BTN_RIGHT;
    if (key(VKEY_DOWN)) b |= PAD_BTN_DOWN;
    if (key(VKEY_LEFT)) b |= PAD_BTN_LEFT;
    if (key('Q')) b |= PAD_BTN_L1;
    if (key('E')) b |= PAD_BTN_R1;
    if (key('1')) b |= PAD_BTN_L2;
    if (key('2')) b |= PAD_BTN_R2;
    if (key('S')) b |= PAD_BTN_TRIANGLE;
    if (key('C')) b |= PAD_BTN_CIRCLE;
    if (key('X') || key(VKEY_SPACE)) b |= PAD_BTN_CROSS;
    if (key('Z')) b |= PAD_BTN_SQUARE;
    r.buttons = b;
    r.connected = 1;
    r.lx = key(VKEY_LEFT) ? 0 : key(VKEY_RIGHT) ? 255 : 128;
    r.ly = key(VKEY_UP) ? 0 : key(VKEY_DOWN) ? 255 : 128;
    r.rx = r.ry = 128;
    r.l2 = key('1') ? 255 : 0;
    r.r2 = key('2') ? 255 : 0;
    if (b != 0 && !s.keyboard_announced) {
        s.keyboard_announced = true;
        std::printf("[cellPad] keyboard fallback active on port 0 (no XInput device)\n");
        std::fflush(stdout);
    }
}

// Lock held: the provider set here, else the input thread's while it runs.
void choose_source(CellPadState &s) {
    s.source = s.provider != nullptr ? s.provider : input_pad_provider();
    s.source_context = s.provider != nullptr ? s.provider_context : nullptr;
}

// Lock held: the sink set here, else the input thread's while it runs.
PadActuatorSink current_sink(const CellPadState &s, void **context) {
    *context = s.sink != nullptr ? s.sink_context : nullptr;
    return s.sink != nullptr ? s.sink : input_pad_sink();
}

// Lock held.
void refresh_host_state(CellPadState &s) {
    // Chosen before the time check, so a changed provider takes effect even when the refresh
    // itself is skipped.
    choose_source(s);
    uint64_t now = cellpad_host_ops.tick_ms();
    if (s.last_refresh != 0 && now - s.last_refresh < REFRESH_MS) return;
    s.last_refresh = now;
    for (uint32_t &f : s.new_state) f = 1;
    // With a provider the records are not filled; callers ask it port by port.
    if (s.source != nullptr) return;
    for (uint32_t i = 0; i < 4; i++) {
        LegacyPadState x{};
        PadPortRecord &r = s.records[i];
        if (!cellpad_host_ops.xinput_get(i, &x)) {
            r.connected = 0;
            continue;
        }
        r.connected = 1;
        uint16_t b = 0;
        if (x.buttons & XPAD_BACK) b |= PAD_BTN_SELECT;
        if (x.buttons & XPAD_LEFT_THUMB) b |= PAD_BTN_L3;
        if (x.buttons & XPAD_RIGHT_THUMB) b |= PAD_BTN_R3;
        if (x.buttons & XPAD_START) b |= PAD_BTN_START;
        if (x.buttons & XPAD_DPAD_UP) b |= PAD_BTN_UP;
        if (x.buttons & XPAD_DPAD_RIGHT) b |= PAD_BTN_RIGHT;
        if (x.buttons & XPAD_DPAD_DOWN) b |= PAD_BTN_DOWN;
        if (x.buttons & XPAD_DPAD_LEFT) b |= PAD_BTN_LEFT;
        if (x.buttons & XPAD_LEFT_SHOULDER) b |= PAD_BTN_L1;
        if (x.buttons & XPAD_RIGHT_SHOULDER) b |= PAD_BTN_R1;
        if (x.buttons & XPAD_Y) b |= PAD_BTN_TRIANGLE;
        if (x.buttons & XPAD_B) b |= PAD_BTN_CIRCLE;
        if (x.buttons & XPAD_A) b |= PAD_BTN_CROSS;
        if (x.buttons & XPAD_X) b |= PAD_BTN_SQUARE;
        // The button bit needs a trigger of at least 31, but l2 and r2 keep the raw value: 30
        // gives no L2 bit and an l2 of 30.
        if (x.left_trigger >= 31) b |= PAD_BTN_L2;
        if (x.right_trigger >= 31) b |= PAD_BTN_R2;
        r.buttons = b;
        r.lx = stick_from_axis(x.thumb_lx, false);
        r.ly = stick_from_axis(x.thumb_ly, true);
        r.rx = stick_from_axis(x.thumb_rx, false);
        r.ry = stick_from_axis(x.thumb_ry, true);
        r.l2 = x.left_trigger;
        r.r2 = x.right_trigger;
        press_from_buttons(b, r.press);
    }
    if (s.records[0].connected == 0 && !env_switch_present(&s.no_keyboard, "PAD_NO_KEYBOARD")) keyboard_fallback(s);
}

// Lock held: whether the port counts as connected for the information calls.
bool info_connected(CellPadState &s, uint32_t port, uint32_t max_connect) {
    if (port >= max_connect || port >= CELL_PAD_PORTS) return false;
    if (s.source != nullptr) {
        PadHostState h{};
        bool answered = s.source(port, &h, s.source_context) != 0;
        // A replay feeds port 0, so it must look connected even when the provider has no pad
        // there.
        return answered || (port == 0 && pad_inputs_replay_active());
    }
    // On the legacy path port 0 counts as connected with no device at all, matching
    // get_data_locked.
    return port == 0 || s.records[port].connected != 0;
}

// The record through the guest store sequence. The 64 words are 16-bit stores, which break no PPU
// reservation word: unless a write watch wants to see each of them, they go in as one block, under
// the reservation lock with the lines' reservations broken when an SPU ever reserved one of them.
void store_words(uint32_t data, const PadDataImage &img) {
    guest_store32(data, static_cast<uint32_t>(img.len));
    uint32_t words = data + 4;
    if (vm_write_watch_flag != 0) {
        for (uint32_t i = 0; i < 64; i++) guest_store16(words + 2 * i, img.words[i]);
        return;
    }
    // Guest memory is big-endian, so the high byte goes first.
    uint8_t be[128];
    for (uint32_t i = 0; i < 64; i++) {
        be[2 * i] = static_cast<uint8_t>(img.words[i] >> 8);
        be[2 * i + 1] = static_cast<uint8_t>(img.words[i]);
    }
    // 128 bytes touch at most two 128-byte lines. With words at 0x1004, first is 0x1000 and last
    // is 0x1080; with words on a line boundary both are the same, and last != first keeps that
    // line from being handled twice.
    uint32_t first = words & ~0x7Fu;
    uint32_t last = (words + 127) & ~0x7Fu;
    bool reserved_first = spu_resv_is_reserved(first);
    bool reserved_last = last != first && spu_resv_is_reserved(last);
    if (!reserved_first && !reserved_last) {
        std::memcpy(vm_base + words, be, sizeof be);
        return;
    }
    // The copy and the breaks share one hold of the lock, so other holders see either neither or
    // both.
    spu_resv_lock();
    std::memcpy(vm_base + words, be, sizeof be);
    if (reserved_first) spu_resv_break(first);
    if (reserved_last) spu_resv_break(last);
    spu_resv_unlock();
}

// Sensor words synthesised from buttons and keys (legacy path and replays).
void synthesise_sensors(CellPadState &s, uint32_t port, PadDataImage *img) {
    uint16_t *w = img->words;
    bool up = false, down = false, left = false, right = false, shake = false;
    bool keys = false;
    WindowInputSample win{};
    if (port == 0 && std::getenv("PAD_NO_KEYBOARD") == nullptr && our_window_in_front(&win)) keys = true;
    if (keys) {
        up = window_input_key(&win, 'I');
        down = window_input_key(&win, 'K');
        left = window_input_key(&win, 'J');
        right = window_input_key(&win, 'L');
        shake = window_input_key(&win, 'F');
    }
    // While bit 0x02 of word 2 (L3) is set the right stick tilts too: words 4 and 5 are its x and
    // y, and deflection counts below 64 or from 193 up.
    if ((w[2] & 0x02) != 0) {
        up = up || w[5] < 64;
        down = down || w[5] >= 193;
        left = left || w[4] < 64;
        right = right || w[4] >= 193;
    }
    shake = shake || (w[2] & 0x04) != 0;
    // Opposite directions cancel to the rest value, 399 here and 512 for word 20, the same values
    // used when a provider's sensors are not valid.
    w[21] = up && !down ? 0 : down && !up ? 1023 : 399;
    w[20] = left && !right ? 0 : right && !left ? 1023 : 512;
    w[23] = 512;
    w[22] = 512;
    if (port < 4) {
        PadShakePulse &p = s.shake[port];
        uint64_t now = cellpad_host_ops.tick_ms();
        // Only the change from released to held starts a pulse; holding on does not repeat it, and
        // letting go does not cut it short.
        if (shake && p.prev_press == 0) {
            p.start = now;
            p.active = 1;
        }
        p.prev_press = shake ? 1 : 0;
        if (p.active != 0) {
            uint64_t t = now - p.start;
            // A press at tick 1000 reads 1023 through 1099, 0 from 1100 to 1199, and the rest
            // value 512 from 1200.
            if (t <= 99) {
                w[22] = 1023;
            } else if (t <= 199) {
                w[22] = 0;
            } else {
                p.active = 0;
            }
        }
    } else if (shake) {
        w[22] = 1023;
    }
}

// Builds one data record with the lock held: refresh the host state, pick the port's source, lay
// out buttons and sticks, apply the test inputs, derive pressures and sensors, then store. The
// order matters, as pressures and synthesised sensors are read back from the words the test inputs
// have changed. A port with no source still succeeds, with a zeroed record of length 0.
uint32_t get_data_locked(CellPadState &s, uint32_t port, uint32_t data) {
    if (port < 32 && (s.polling_mask & (1u << port)) == 0) {
        s.polling_mask |= 1u << port;
        std::printf("[cellPad] GetData polling begins (port %u)\n", port);
    }
    if (s.initialised.load() == 0) return CELL_PAD_ERROR_UNINITIALIZED;
    // The whole record must be guest memory: a partial write would land elsewhere.
    if (!vm_record_ok(data, CELL_PAD_DATA_BYTES) || port >= s.max_connect.load()) return CELL_PAD_ERROR_INVALID_PARAMETER;
    if (!s.inputs_set_up) {
        // Done at the first valid read, so a recording's clock starts there and not at Init.
        s.inputs_set_up = true;
        pad_inputs_setup_once();
    }
    PadDataImage img{};
    refresh_host_state(s);
    // After the refresh, which would otherwise overwrite the injected buttons.
    pad_inputs_inject(port, s.records);

    bool from_provider = false;
    bool have_source = true;
    PadHostState host{};
    const PadPortRecord *record = nullptr;
    if (s.source != nullptr) {
        // A provider's answer wins. If it has none, an active replay may still use record 0 as a
        // base, whose buttons and sticks the sample then replaces; other ports report length 0.
        if (s.source(port, &host, s.source_context) != 0) {
            from_provider = true;
        } else if (port == 0 && pad_inputs_replay_active()) {
            record = &s.records[0];
        } else {
            have_source = false;
        }
    } else if (port == 0 || s.records[port].connected != 0) {
        record = &s.records[port];
    } else {
        have_source = false;
    }

    if (have_source) {
        uint16_t buttons = from_provider ? host.buttons : record->buttons;
        PadSticks sticks = from_provider ? PadSticks{host.lx, host.ly, host.rx, host.ry}
                                         : PadSticks{record->lx, record->ly, record->rx, record->ry};
        uint8_t press[10];
        if (from_provider) {
            press_from_buttons(host.buttons, press);
        } else {
            std::memcpy(press, record->press, sizeof press);
        }
        uint8_t l2 = from_provider ? host.l2 : record->l2;
        uint8_t r2 = from_provider ? host.r2 : record->r2;
        uint32_t setting = port < CELL_PAD_PORTS ? s.settings[port].load() : 0;
        // The length covers the last group switched on. Sensors come after pressures, so sensors
        // alone still give 28, with words 8 to 19 left at zero.
        img.len = (setting & CELL_PAD_SETTING_SENSOR_ON) != 0 ? 28 : (setting & CELL_PAD_SETTING_PRESS_ON) != 0 ? 24 : 8;
        uint16_t *w = img.words;
        // The low bits hold half the length: 8, 24 and 28 give 0x74, 0x7C and 0x7E.
        w[1] = static_cast<uint16_t>(0x70 | (img.len / 2));
        w[2] = buttons & 0xFF;
        w[3] = buttons >> 8;
        pad_inputs_buttons(port, &img);
        pad_inputs_sticks(&sticks);
        w[4] = sticks.rx;
        w[5] = sticks.ry;
        w[6] = sticks.lx;
        w[7] = sticks.ly;
        // Must follow the buttons and sticks above, because a sample overwrites words 2 to 7. Only
        // reads of port 0 advance the replay.
        bool replay = port == 0 && pad_inputs_replay(&img);
        if ((setting & CELL_PAD_SETTING_PRESS_ON) != 0) {
            for (int i = 0; i < 10; i++) w[8 + i] = press[i];
            w[18] = l2;
            w[19] = r2;
            // Any of these buttons set in the words gets full pressure, including presses the host
            // pressures know nothing of, such as scripted ones.
            const uint16_t word2_bits[4] = {0x20, 0x80, 0x10, 0x40};  // right, left, up, down
            for (int i = 0; i < 4; i++)
                if ((w[2] & word2_bits[i]) != 0) w[8 + i] = 255;
            const uint16_t word3_bits[6] = {0x10, 0x20, 0x40, 0x80, 0x04, 0x08};  // triangle .. R1
            for (int i = 0; i < 6; i++)
                if ((w[3] & word3_bits[i]) != 0) w[12 + i] = 255;
            // A live provider keeps its analogue l2 and r2. Otherwise the trigger bits force 255,
            // so a legacy trigger at 100, which is past 31, reads 255.
            if (!from_provider || pad_inputs_replay_active() || replay) {
                if ((w[3] & 0x01) != 0) w[18] = 255;
                if ((w[3] & 0x02) != 0) w[19] = 255;
            }
        }
        if ((setting & CELL_PAD_SETTING_SENSOR_ON) != 0) {
            // Real sensor readings are used only for live provider input; during a replay they are
            // synthesised from the replayed words.
            if (from_provider && !replay && !pad_inputs_replay_active()) {
                bool valid = host.sensor_valid != 0;
                w[20] = valid ? host.sensor_x : 512;
                w[21] = valid ? host.sensor_y : 399;
                w[22] = valid ? host.sensor_z : 512;
                w[23] = valid ? host.sensor_g : 512;
            } else {
                synthesise_sensors(s, port, &img);
            }
        }
        // Recorded after all changes and before the length can drop to 0, so scripted presses are
        // in the recording and repeated reads are offered to it too.
        if (port == 0) pad_inputs_record(&img);
    }
    // The first read after a refresh carries the data; further reads before the next one get
    // length 0, though the words are still stored. With no setting bits on, reads at 0, 1 and 4 ms
    // after a refresh return lengths 8, 0 and 8. PAD_ALWAYS_CHANGE turns this off.
    if (port < CELL_PAD_PORTS && img.len != 0 && !env_switch_present(&s.always_change, "PAD_ALWAYS_CHANGE")) {
        if (s.new_state[port] != 0) {
            s.new_state[port] = 0;
        } else {
            img.len = 0;
        }
    }
    store_words(data, img);
    return 0;
}

uint32_t connected_count(const bool connected[CELL_PAD_PORTS]) {
    uint32_t n = 0;
    for (uint32_t p = 0; p < CELL_PAD_PORTS; p++) n += connected[p] ? 1 : 0;
    return n;
}

// The values index the size table in pad_info, so the two orders must agree.
enum PadInfoKind { PAD_INFO, PAD_INFO2, PAD_PERIPH_INFO };

// cellPadGetInfo, cellPadGetInfo2 and cellPadPeriphGetInfo: one refresh, then the record of the
// kind asked for (GetInfo2's 124 bytes begin the peripheral record too).
uint32_t pad_info(uint32_t info, PadInfoKind kind) {
    CellPadState &s = s_pad;
    const uint32_t bytes[3] = {INFO_BYTES, INFO2_BYTES, PERIPH_BYTES};
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.initialised.load() == 0) return CELL_PAD_ERROR_UNINITIALIZED;
    // Checked whole before the first store, so a bad address leaves nothing half written.
    if (!vm_record_ok(info, bytes[kind])) return CELL_PAD_ERROR_INVALID_PARAMETER;
    refresh_host_state(s);
    uint32_t max_connect = s.max_connect.load();
    bool connected[CELL_PAD_PORTS];
    for (uint32_t p = 0; p < CELL_PAD_PORTS; p++) connected[p] = info_connected(s, p, max_connect);
    uint32_t now = connected_count(connected);
    guest_store32(info, max_connect);
    guest_store32(info + 4, now);
    guest_store32(info + 8, 0);
    for (uint32_t p = 0; p < CELL_PAD_PORTS; p++) {
        if (kind == PAD_INFO) {
            // The arrays are spaced for 127 entries (12 + 127 * 2 = 266, 266 + 127 * 2 = 520), but
            // only the first 7 of each are written.
            guest_store16(info + 12 + 2 * p, connected[p] ? 0x054C : 0);
            guest_store16(info + 266 + 2 * p, connected[p] ? 0x0268 : 0);
            guest_store8(info + 520 + p, connected[p] ? 1 : 0);
            continue;
        }
        guest_store32(info + 12 + 4 * p, connected[p] ? 1 : 0);
        guest_store32(info + 40 + 4 * p, connected[p] ? s.settings[p].load() : 0);
        guest_store32(info + 68 + 4 * p, connected[p] ? 0x1F : 0);
        guest_store32(info + 96 + 4 * p, 0);
        if (kind == PAD_PERIPH_INFO) {
            guest_store32(info + 124 + 4 * p, 0);
            guest_store32(info + 152 + 4 * p, 0);
        }
    }
    if (kind == PAD_PERIPH_INFO && s.periph_logs < 2) {
        s.periph_logs++;
        std::printf("[cellPad] PeriphGetInfo(max=%u now=%u) -> STANDARD class\n", max_connect, now);
    }
    return 0;
}

}  // namespace

CellPadHostOps cellpad_host_ops = {
    tick_ms_default,
    tick_ms_default,
    cellGcm_flip_request_count,
    window_input_sample,
    legacy_get,
    legacy_set,
};

// Takes effect at the next call that refreshes, since choose_source runs there. A null provider
// drops its context too.
void cellPad_set_state_provider(PadStateProvider provider, void *context) {
    std::lock_guard<std::mutex> hold(s_pad.lock);
    s_pad.provider = provider;
    s_pad.provider_context = provider != nullptr ? context : nullptr;
}

void cellPad_set_actuator_sink(PadActuatorSink sink, void *context) {
    std::lock_guard<std::mutex> hold(s_pad.lock);
    s_pad.sink = sink;
    s_pad.sink_context = sink != nullptr ? context : nullptr;
}

// Takes no lock and reads only atomics, so the hook set in cellPadInit_hle can be called without
// waiting for a pad call to finish.
uint32_t cellPad_sensor_enabled(uint32_t port) {
    if (s_pad.initialised.load() == 0 || port >= CELL_PAD_PORTS) return 0;
    return (s_pad.settings[port].load() & CELL_PAD_SETTING_SENSOR_ON) != 0 ? 1 : 0;
}

uint32_t cellPadGetData(uint32_t port, uint32_t data) {
    std::lock_guard<std::mutex> hold(s_pad.lock);
    return get_data_locked(s_pad, port, data);
}

uint64_t cellPadInit_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t max_connect = hle_lo32(r3);
    std::printf("[cellPad] Init(max_connect=%u)\n", max_connect);
    std::lock_guard<std::mutex> hold(s_pad.lock);
    if (s_pad.initialised.load() != 0) return CELL_PAD_ERROR_ALREADY_INITIALIZED;
    if (max_connect < 1 || max_connect > 127) return CELL_PAD_ERROR_INVALID_PARAMETER;
    // Counts up to 127 are accepted but capped at the 7 ports kept here: 16 becomes 7, and 7 is
    // what the information calls report.
    s_pad.max_connect.store(std::min(max_connect, CELL_PAD_PORTS));
    for (auto &w : s_pad.settings) w.store(0);
    for (PadPortRecord &r : s_pad.records) r = PadPortRecord{};
    for (PadShakePulse &p : s_pad.shake) p = PadShakePulse{};
    s_pad.initialised.exchange(1);
    pad_library_hooks.sensor_enabled.store(cellPad_sensor_enabled, std::memory_order_release);
    refresh_host_state(s_pad);
    return 0;
}

uint64_t cellPadEnd_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::printf("[cellPad] End()\n");
    std::lock_guard<std::mutex> hold(s_pad.lock);
    if (s_pad.initialised.load() == 0) return CELL_PAD_ERROR_UNINITIALIZED;
    void *sink_context = nullptr;
    // Motors are told to stop through the sink, if there is one, on all 7 ports.
    if (PadActuatorSink sink = current_sink(s_pad, &sink_context))
        for (uint32_t p = 0; p < CELL_PAD_PORTS; p++) sink(p, 0, 0, sink_context);
    s_pad.initialised.exchange(0);
    s_pad.max_connect.store(0);
    return 0;
}

uint64_t cellPad_poll_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::lock_guard<std::mutex> hold(s_pad.lock);
    if (s_pad.initialised.load() != 0) refresh_host_state(s_pad);
    return 0;
}

uint64_t cellPadGetData_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return cellPadGetData(hle_lo32(r3), hle_lo32(r4));
}

uint64_t cellPadGetInfo_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return pad_info(hle_lo32(r3), PAD_INFO);
}

uint64_t cellPadGetInfo2_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return pad_info(hle_lo32(r3), PAD_INFO2);
}

uint64_t cellPadPeriphGetInfo_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return pad_info(hle_lo32(r3), PAD_PERIPH_INFO);
}

uint64_t cellPadSetPortSetting_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t port = hle_lo32(r3);
    uint32_t setting = hle_lo32(r4);
    std::printf("[cellPad] SetPortSetting(port=%u, setting=0x%X)\n", port, setting);
    std::lock_guard<std::mutex> hold(s_pad.lock);
    if (s_pad.initialised.load() == 0) return CELL_PAD_ERROR_UNINITIALIZED;
    if (port >= CELL_PAD_PORTS) return CELL_PAD_ERROR_INVALID_PARAMETER;
    // Replaces the whole word, press and sensor bits included. It is kept unmasked, and
    // cellPadGetInfo2 hands it back for connected ports.
    s_pad.settings[port].exchange(setting);
    return 0;
}

uint64_t cellPadInfoPressMode_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::lock_guard<std::mutex> hold(s_pad.lock);
    if (s_pad.initialised.load() == 0) return CELL_PAD_ERROR_UNINITIALIZED;
    if (hle_lo32(r3) >= CELL_PAD_PORTS) return CELL_PAD_ERROR_INVALID_PARAMETER;
    return 1;
}

uint64_t cellPadSetPressMode_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t port = hle_lo32(r3);
    std::lock_guard<std::mutex> hold(s_pad.lock);
    if (s_pad.initialised.load() == 0) return CELL_PAD_ERROR_UNINITIALIZED;
    if (port >= CELL_PAD_PORTS) return CELL_PAD_ERROR_INVALID_PARAMETER;
    if (hle_lo32(r4) != 0) {
        // Changes just the press bit, so a sensor bit set by cellPadSetPortSetting stays.
        s_pad.settings[port].fetch_or(CELL_PAD_SETTING_PRESS_ON);
    } else {
        s_pad.settings[port].fetch_and(~CELL_PAD_SETTING_PRESS_ON);
    }
    return 0;
}

uint64_t cellPadGetCapabilityInfo_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    uint32_t port = hle_lo32(r3);
    uint32_t info = hle_lo32(r4);
    std::lock_guard<std::mutex> hold(s_pad.lock);
    if (s_pad.initialised.load() == 0) return CELL_PAD_ERROR_UNINITIALIZED;
    if (port >= CELL_PAD_PORTS || !vm_record_ok(info, CAPABILITY_BYTES)) return CELL_PAD_ERROR_INVALID_PARAMETER;
    // The same value pad_info reports for a connected port at offset 68; the other 63 words are
    // zero. Whether a pad is connected is not checked.
    guest_store32(info, 0x1F);
    for (uint32_t i = 1; i < 64; i++) guest_store32(info + 4 * i, 0);
    return 0;
}

uint64_t cellPadSetActDirect_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t port = hle_lo32(r3);
    uint32_t param = hle_lo32(r4);
    std::lock_guard<std::mutex> hold(s_pad.lock);
    if (s_pad.initialised.load() == 0) return CELL_PAD_ERROR_UNINITIALIZED;
    if (port >= CELL_PAD_PORTS || !vm_record_ok(param, 2)) return CELL_PAD_ERROR_INVALID_PARAMETER;
    // The small motor is on or off. The large one scales a byte to 16 bits by 257, so 128 becomes
    // 32896 and 255 becomes 65535.
    uint16_t small = vm_peek8(param) != 0 ? 0xFFFF : 0;
    uint16_t large = static_cast<uint16_t>(vm_peek8(param + 1) * 257);
    void *sink_context = nullptr;
    if (PadActuatorSink sink = current_sink(s_pad, &sink_context)) {
        int handled = sink(port, large, small, sink_context);
        // Only ports 0 to 3 have a legacy pad to fall back on, and only when the sink did not
        // handle the request.
        if (port >= 4 || handled != 0) return 0;
    }
    if (port <= 3 && s_pad.records[port].connected != 0) cellpad_host_ops.xinput_set(port, large, small);
    return 0;
}

uint64_t cellPadClearBuf_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::lock_guard<std::mutex> hold(s_pad.lock);
    if (s_pad.initialised.load() == 0) return CELL_PAD_ERROR_UNINITIALIZED;
    if (hle_lo32(r3) >= CELL_PAD_PORTS) return CELL_PAD_ERROR_INVALID_PARAMETER;
    return 0;
}
