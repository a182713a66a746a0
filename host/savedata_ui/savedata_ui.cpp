// The picker's state and its two threads: the guest thread's pick, which copies the list, opens
// the picker and sleeps on the wake event, and the frame-clock thread's answers from the pad (each
// frame) and from the window's keyboard and mouse messages (the overlay's message hook).
#include "host/savedata_ui/savedata_ui.h"

#include "gpu/renderer/renderer_services.h"
#include "gpu/window_messages.h"
#include "host/savedata_ui/savedata_ui_internal.h"
#include "settings/vk_keys.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

PickerState g_picker;
SaveDataUiOps savedata_ui_ops = savedata_ui_default_ops();

namespace {

constexpr uint16_t PAD_UP = 0x0010;
constexpr uint16_t PAD_DOWN = 0x0040;
constexpr uint16_t PAD_CROSS = 0x4000;
constexpr uint16_t PAD_CIRCLE = 0x2000;

// Directions pressed since the picker opened and not released since: only they repeat, so a
// direction already held when the picker opened does nothing until it is pressed again.
uint16_t s_repeat_armed = 0;

// What cellSaveData asks for; never taken back, so a later install that installs none leaves it.
std::atomic<SaveDataPicker> s_installed{nullptr};

// Both flags are needed: the overlay's init may finish without its 2D drawing, and then no pick
// may open.
bool usable() {
    return g_picker.ready.load() != 0 && g_picker.gdi_ready.load() != 0;
}

bool is_keyboard_message(uint32_t m) {
    return m >= WM_KEYFIRST && m <= WM_KEYLAST;
}

bool is_mouse_message(uint32_t m) {
    return (m >= WM_MOUSEFIRST && m <= WM_MOUSELAST) || m == WM_INPUT;
}

void mark_dirty() {
    g_picker.dirty.store(1, std::memory_order_release);
}

void set_hover(int32_t h) {
    // The exchange returns the old value, so a pointer resting on the same spot causes no redraw.
    if (g_picker.hover.exchange(h) != h) mark_dirty();
}

// Whatever still holds the answer down: a pad button, or (with PC controls) one of the keys or the
// left mouse button that can answer.
bool answer_input_held() {
    const SaveDataUiOps &ops = savedata_ui_ops;
    PadHostState pad{};
    if (ops.first_gamepad_state(&pad)) {
        // Any button counts here, not only the four the picker reacts to, so the wait after an
        // answer ends with the whole pad released.
        if (pad.buttons != 0) return true;
    } else {
        LegacyPadState legacy{};
        if (ops.legacy_pad_state(&legacy) && legacy.buttons != 0) return true;
    }
    if (!ops.pc_controls_enabled()) return false;
    WindowInputSample w{};
    ops.window_sample(&w);
    static constexpr uint32_t keys[] = {VKEY_RETURN, VKEY_SPACE, VKEY_ESCAPE, VKEY_UP, VKEY_DOWN};
    for (uint32_t vk : keys)
        if (window_input_key(&w, vk)) return true;
    return (w.mouse_buttons & WINDOW_MOUSE_LEFT) != 0;
}

int32_t hit_point(int64_t lparam) {
    // The 16-bit casts keep the sign: 0xFFFF is -1, a point left of or above the client area, not
    // 65535.
    int32_t x = static_cast<int16_t>(lparam & 0xFFFF);
    int32_t y = static_cast<int16_t>((lparam >> 16) & 0xFFFF);
    return savedata_ui_hit_test(x, y);
}

}  // namespace

void savedata_ui_install(const char *game_folder) {
    PickerState &p = g_picker;
    const char *ui = std::getenv("PS3_SAVEDATA_UI");
    p.enabled = !(ui != nullptr && ui[0] == '0');
    if (p.enabled) {
        // A path is bytes to the host: kept as given (UTF-8 repair is for the texts shown).
        if (game_folder != nullptr && game_folder[0] != '\0') p.game_folder = game_folder;
        // The event is made once and kept, so a repeated install does not initialise it again
        // under a waiting pick.
        if (!p.wake_created) {
            platform_event_init(&p.wake, false, false);
            p.wake_created = true;
        }
        p.enabled = p.wake_created;
    }
    // Registered even when the picker is switched off, since the same overlay also draws the quit
    // dialog and the information panel.
    HostOverlayOps ops{};
    ops.context = 0;
    ops.init = savedata_overlay_init;
    ops.record = savedata_overlay_record;
    ops.message = savedata_overlay_message;
    ops.destroy = savedata_overlay_shutdown;
    if (register_host_overlay(&ops) != 0) {
        std::printf("[savedata-ui] backend does not accept a host overlay\n");
        std::fflush(stdout);
        return;
    }
    if (!p.enabled) return;
    // Pairs with the acquire load in savedata_ui_installed_picker: a thread that sees the pointer
    // also sees the game folder and the wake event set up above.
    s_installed.store(savedata_ui_pick, std::memory_order_release);
    std::printf("[savedata-ui] in-game save picker installed\n");
    std::fflush(stdout);
}

SaveDataPicker savedata_ui_installed_picker() {
    return s_installed.load(std::memory_order_acquire);
}

bool savedata_ui_owns_input() {
    // busy is set before open and cleared after it, so the input stays held without a gap from the
    // opening to the end of the release wait.
    return g_picker.open.load() != 0 || g_picker.busy.load() != 0;
}

bool savedata_ui_ready() {
    return usable();
}

int32_t savedata_ui_pick(int32_t is_save, const SaveDataListEntry *entries, uint32_t count, int32_t focus,
                         const char *, char *out, size_t out_size) {
    PickerState &p = g_picker;
    // A cheap refusal before queueing behind another pick; usable() is asked again under the lock,
    // since it can change while this thread waits.
    if (!p.enabled || !p.wake_created || !usable()) return -1;
    // Held until the function returns, so the next pick cannot reuse the shared state during this
    // one's release wait.
    std::lock_guard<std::mutex> serial(p.pick_serial);
    {
        std::lock_guard<std::mutex> lk(p.lock);
        // Shutdown clears ready under this lock before it signals: seen here, or the signal comes
        // after the reset below and wakes the wait.
        if (!usable()) return -1;
        // A count beyond i32 is a negative one that crossed the unsigned seam.
        int32_t n = count > static_cast<uint32_t>(INT32_MAX) || entries == nullptr
                        ? 0
                        : static_cast<int32_t>(std::min<uint32_t>(count, PICKER_MAX_ENTRIES));
        // Comes before open so that input is already withheld from the game while the list is
        // being copied.
        p.busy.store(1);
        p.is_save.store(is_save != 0 ? 1 : 0);
        p.count.store(n);
        if (n > 0) std::memcpy(p.entries, entries, sizeof(SaveDataListEntry) * static_cast<size_t>(n));
        // An index outside the copied list falls back to the first entry: with n = 3, both -1 and
        // 3 give 0.
        p.focus.store(focus >= 0 && focus < n ? focus : 0);
        p.hover.store(PICKER_HOVER_NONE);
        // 0 means cancelled and only confirm writes 1, so a wake-up without any answer, as at
        // shutdown, also reads as a cancel.
        p.answer = 0;
        p.answered = false;
        p.chosen_name[0] = '\0';
        p.prompt_family.store(savedata_ui_ops.prompt_family());
        p.dirty.store(1, std::memory_order_release);
        p.reload_views.store(1);
        // Makes the next pad frame record what is held instead of acting on it; otherwise the
        // button that led the game here could answer at once.
        p.pad_baseline.store(0);
        // A signal left over from earlier would end the wait immediately as a cancel. No answer to
        // this pick can be lost, because confirm and cancel need open set and this lock.
        platform_event_reset(&p.wake);
        // Set after the fields above, so a frame that sees the pick open finds its count, focus
        // and entries in place.
        p.open.store(1);
        p.opened.fetch_add(1);
    }
    // The lock is released by now; confirm, cancel and shutdown take it to signal, so waiting with
    // it held would never end.
    platform_event_wait(&p.wake, PLATFORM_WAIT_INFINITE);
    uint32_t answer = 0;
    char log_name[32];
    {
        std::lock_guard<std::mutex> lk(p.lock);
        answer = p.answer;
        // Cleared under the lock, so a late confirm finds the pick closed and leaves chosen_name
        // alone while it is copied.
        p.open.store(0);
        if (answer == 1) {
            if (out != nullptr && out_size > 0) std::snprintf(out, out_size, "%s", p.chosen_name);
            std::snprintf(log_name, sizeof log_name, "%s", p.chosen_name);
        } else {
            std::snprintf(log_name, sizeof log_name, "%s", "(cancelled)");
        }
    }
    // Waits, with busy still set, until the answering key or button is released, so that the game
    // does not see it as its own input. The limit is 40 polls of 25 ms, about one second, so a
    // stuck button cannot block the save call for good.
    for (int i = 0; i < PICKER_RELEASE_POLLS && answer_input_held(); i++)
        savedata_ui_ops.sleep_ms(PICKER_RELEASE_POLL_MS);
    p.busy.store(0);
    std::printf("[savedata-ui] %s -> '%s'\n", is_save != 0 ? "save" : "load", log_name);
    std::fflush(stdout);
    return answer == 1 ? 1 : 0;
}

void savedata_ui_confirm() {
    PickerState &p = g_picker;
    std::lock_guard<std::mutex> lk(p.lock);
    int32_t f = p.focus.load();
    // The range check also covers an empty list: focus 0 is not below count 0, so nothing can be
    // confirmed and only a cancel ends the pick.
    if (p.open.load() == 0 || p.answered || f < 0 || f >= p.count.load()) return;
    const char *name = p.entries[f].dir_name;
    size_t len = strnlen(name, sizeof p.entries[f].dir_name);
    // A name filling all 32 bytes without a NUL is cut to 31, which leaves room for the
    // terminator.
    len = std::min(len, sizeof p.chosen_name - 1);
    std::memcpy(p.chosen_name, name, len);
    p.chosen_name[len] = '\0';
    p.answer = 1;
    p.answered = true;
    // Signalled last and still under the lock, so the woken pick reads the finished name and
    // answer.
    platform_event_set(&p.wake);
}

void savedata_ui_cancel() {
    PickerState &p = g_picker;
    std::lock_guard<std::mutex> lk(p.lock);
    // Marked as answered: a confirm that follows before the game's thread woke must not turn the
    // cancel into a choice.
    if (p.open.load() == 0 || p.answered) return;
    p.answered = true;
    platform_event_set(&p.wake);
}

void savedata_ui_close() {
    // Cancelling first records the answer for an open pick; the second step then makes later picks
    // return -1.
    savedata_ui_cancel();
    savedata_ui_mark_shut_down();
}

void savedata_ui_mark_ready(bool gdi) {
    // Stored before ready, which usable() reads first: whoever sees ready set also sees this
    // init's result for the 2D drawing.
    g_picker.gdi_ready.store(gdi ? 1 : 0);
    g_picker.ready.store(1);
}

void savedata_ui_mark_shut_down() {
    PickerState &p = g_picker;
    std::lock_guard<std::mutex> lk(p.lock);
    p.gdi_ready.store(0);
    p.ready.store(0);
    // Records no answer itself: a waiting pick returns cancelled, unless a confirm came first,
    // whose choice then stands.
    if (p.wake_created) platform_event_set(&p.wake);
}

void savedata_ui_move(int32_t delta) {
    int32_t n = g_picker.count.load();
    if (n <= 0) return;
    // Added in 64 bits so the sum cannot overflow, then clamped without wrapping: with 10 entries,
    // focus 8 moved by 4 gives 12 and lands on 9.
    int64_t f = static_cast<int64_t>(g_picker.focus.load()) + delta;
    savedata_ui_set_focus(static_cast<int32_t>(std::clamp<int64_t>(f, 0, n - 1)));
}

void savedata_ui_set_focus(int32_t focus) {
    // Does no range check, so callers must pass a valid index; confirm checks the focus again
    // before it reads the entry.
    if (g_picker.focus.exchange(focus) != focus) mark_dirty();
}

void savedata_ui_frame_pad() {
    PickerState &p = g_picker;
    const SaveDataUiOps &ops = savedata_ui_ops;
    uint16_t buttons = 0;
    bool have = true;
    PadHostState pad{};
    // The first source that answers is used alone. The gamepad's bits are translated to the XInput
    // layout, which the legacy pad already has, so the code below handles one form.
    if (ops.first_gamepad_state(&pad)) {
        if (pad.buttons & PAD_UP) buttons |= XPAD_DPAD_UP;
        if (pad.buttons & PAD_DOWN) buttons |= XPAD_DPAD_DOWN;
        if (pad.buttons & PAD_CROSS) buttons |= XPAD_A;
        if (pad.buttons & PAD_CIRCLE) buttons |= XPAD_B;
    } else {
        LegacyPadState legacy{};
        if (ops.legacy_pad_state(&legacy)) {
            buttons = legacy.buttons;
        } else {
            p.previous_buttons = 0;
            have = false;
        }
    }
    // The first frame with a pad after opening only records the buttons held, and none of them
    // acts until it is released and pressed again.
    if (have && p.pad_baseline.load() == 0) {
        p.previous_buttons = buttons;
        s_repeat_armed = 0;
        p.pad_baseline.store(1);
    } else if (have) {
        // Keeps the bits that are down now and were up last frame: 0x1001 after 0x0001 gives
        // 0x1000.
        uint16_t pressed = static_cast<uint16_t>(buttons & ~p.previous_buttons);
        p.previous_buttons = buttons;
        // Adds new presses and drops whatever is no longer held, so a released direction stops
        // repeating at once.
        s_repeat_armed = static_cast<uint16_t>((s_repeat_armed | pressed) & buttons);
        uint64_t now = ops.now_ms();
        // A fresh press moves without this delay and restarts it: after a move at 1000 ms, a held
        // direction moves again in the first frame at or after 1221 ms.
        bool repeat = now - p.last_move_ms >= PICKER_REPEAT_MS;
        uint16_t held = s_repeat_armed;
        // One chain, so a frame performs at most one action, and a direction goes before confirm
        // or cancel.
        if ((pressed & XPAD_DPAD_UP) != 0 || ((held & XPAD_DPAD_UP) != 0 && repeat)) {
            savedata_ui_move(-1);
            p.last_move_ms = now;
        } else if ((pressed & XPAD_DPAD_DOWN) != 0 || ((held & XPAD_DPAD_DOWN) != 0 && repeat)) {
            savedata_ui_move(1);
            p.last_move_ms = now;
        } else if ((pressed & XPAD_A) != 0) {
            savedata_ui_confirm();
        } else if ((pressed & XPAD_B) != 0) {
            savedata_ui_cancel();
        }
    }
    // Checked with or without a pad, so the button prompts are redrawn when the family changes by
    // itself.
    uint32_t family = ops.prompt_family();
    if (p.prompt_family.exchange(family) != family) mark_dirty();
}

void savedata_ui_frame_open(const HostOverlayFrameInfo *info) {
    PickerState &p = g_picker;
    savedata_ui_frame_pad();
    // Kept because mouse messages arrive between frames and must be tested against the picture
    // last shown.
    p.hit_x = info->x;
    p.hit_y = info->y;
    p.hit_width = info->width;
    p.hit_height = info->height;
    p.hit_output_width = info->target_width;
    p.hit_output_height = info->target_height;
}

void savedata_ui_frame_cursor() {
    PickerState &p = g_picker;
    const SaveDataUiOps &ops = savedata_ui_ops;
    bool open = p.open.load() != 0;
    // Acts only when open has changed since the last frame, so it must run on closed frames too,
    // or the old cursor would never come back. The current cursor is saved before the arrow
    // replaces it.
    if (open && !p.was_open) {
        p.saved_cursor = ops.current_cursor();
        ops.set_cursor(ops.arrow_cursor());
    } else if (!open && p.was_open) {
        ops.set_cursor(p.saved_cursor);
        WindowInputSample w{};
        ops.window_sample(&w);
        // The window is asked to apply its own cursor only when it has the focus and the pointer
        // is inside; elsewhere the pointer is not its to change.
        if (w.window_id != 0 && w.focus != 0 && w.cursor_inside != 0) ops.cursor_notice();
    }
    p.was_open = open;
}

int savedata_overlay_message(uint64_t, uint32_t message, uint64_t wparam, int64_t lparam) {
    PickerState &p = g_picker;
    bool input = is_keyboard_message(message) || is_mouse_message(message);
    // With the pick closed, input is still taken during the release wait, so the key that answered
    // does not go further. A return of 1 means the message was taken.
    if (p.open.load() == 0) return p.busy.load() != 0 && input ? 1 : 0;
    // With PC controls off, keys and mouse are swallowed without effect, and the pad alone
    // answers.
    if (!savedata_ui_ops.pc_controls_enabled()) return input ? 1 : 0;
    switch (message) {
    case WM_KILLFOCUS:
    case WM_MOUSELEAVE:
        set_hover(PICKER_HOVER_NONE);
        return 0;
    case WM_SETCURSOR:
        // The low word is the hit-test code: outside the client area the window keeps its own
        // cursors, such as those for resizing.
        if ((lparam & 0xFFFF) != HTCLIENT) return 0;
        savedata_ui_ops.set_cursor(savedata_ui_ops.arrow_cursor());
        return 1;
    case WM_KEYDOWN:
        switch (wparam) {
        case VKEY_RETURN:
        case VKEY_SPACE:
            savedata_ui_confirm();
            break;
        case VKEY_ESCAPE:
            savedata_ui_cancel();
            break;
        case VKEY_UP:
            savedata_ui_move(-1);
            break;
        case VKEY_DOWN:
            savedata_ui_move(1);
            break;
        case VKEY_PRIOR:
            savedata_ui_move(-4);
            break;
        case VKEY_NEXT:
            savedata_ui_move(4);
            break;
        case VKEY_HOME:
            savedata_ui_set_focus(0);
            break;
        case VKEY_END:
            // An empty list gives -1 here, which is raised to 0 to keep the focus from going
            // negative.
            savedata_ui_set_focus(std::max(p.count.load() - 1, 0));
            break;
        default:
            break;
        }
        return 1;
    case WM_MOUSEMOVE: {
        // SDL reports every leave of the window, so no leave notice is asked for.
        int32_t h = hit_point(lparam);
        // Only the two buttons have a hover state; a row under the pointer takes the focus
        // instead, on the next line.
        set_hover(h == PICKER_HOVER_CONFIRM || h == PICKER_HOVER_CANCEL ? h : PICKER_HOVER_NONE);
        if (h >= 0) savedata_ui_set_focus(h);
        return 1;
    }
    case WM_LBUTTONDOWN: {
        int32_t h = hit_point(lparam);
        if (h == PICKER_HOVER_CONFIRM)
            savedata_ui_confirm();
        else if (h == PICKER_HOVER_CANCEL)
            savedata_ui_cancel();
        else if (h >= 0)
            savedata_ui_set_focus(h);
        return 1;
    }
    case WM_LBUTTONDBLCLK:
        // The pair's first click has already focused the row, and confirm takes the focused entry.
        // A double click on either button does nothing more, as its first click was the answer.
        if (hit_point(lparam) >= 0) savedata_ui_confirm();
        return 1;
    case WM_MOUSEWHEEL: {
        // The wheel distance is the signed high word: 0xFF88 is -120, which moves down. Each
        // message moves one row, whatever the distance.
        int16_t delta = static_cast<int16_t>((wparam >> 16) & 0xFFFF);
        savedata_ui_move(delta > 0 ? -1 : 1);
        return 1;
    }
    default:
        return input ? 1 : 0;
    }
}

int32_t savedata_ui_hit_test(int32_t x, int32_t y) {
    const PickerState &p = g_picker;
    // No picker frame has been drawn yet, so there is no rectangle to test against.
    if (p.hit_width == 0 || p.hit_height == 0) return PICKER_HOVER_NONE;
    int64_t mx = x;
    int64_t my = y;
    WindowInputSample w{};
    savedata_ui_ops.window_sample(&w);
    if (w.window_id != 0 && w.client_width > 0 && w.client_height > 0) {
        // Scales from client area to output, then subtracts the content corner: x = 640 in a 1280
        // wide client with a 1920 wide output gives 960, and with hit_x = 240 the canvas point is
        // 720. Multiplying first, in 64 bits, keeps the precision without overflow.
        mx = mx * p.hit_output_width / w.client_width;
        my = my * p.hit_output_height / w.client_height;
    }
    mx -= p.hit_x;
    my -= p.hit_y;
    int32_t count = p.count.load();
    PickerLayout l{};
    // Computed afresh from the present count and focus by the function the drawing shares, so the
    // tested rows follow the scrolled list.
    savedata_picker_layout(p.hit_width, p.hit_height, count, p.focus.load(), &l);
    return savedata_layout_hit(&l, count, static_cast<float>(mx), static_cast<float>(my));
}

void savedata_ui_reset_for_tests() {
    // Leaves enabled, the wake event, the opened counter and the installed picker as they are. It
    // wakes no one, so no pick may be waiting when it is called.
    PickerState &p = g_picker;
    std::lock_guard<std::mutex> lk(p.lock);
    p.ready.store(0);
    p.gdi_ready.store(0);
    p.open.store(0);
    p.busy.store(0);
    p.count.store(0);
    p.focus.store(0);
    p.hover.store(PICKER_HOVER_NONE);
    p.dirty.store(0);
    p.reload_views.store(0);
    p.answer = 0;
    p.answered = false;
    p.previous_buttons = 0;
    p.last_move_ms = 0;
    p.saved_cursor = nullptr;
    p.was_open = false;
    p.hit_x = p.hit_y = p.hit_width = p.hit_height = 0;
    p.hit_output_width = p.hit_output_height = 0;
    p.pad_baseline.store(0);
    s_repeat_armed = 0;
    if (p.wake_created) platform_event_reset(&p.wake);
}
