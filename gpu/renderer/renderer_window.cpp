// The game window after creation: SDL's events turned into the window messages the renderer and
// the host overlay understand (the Win32 form the overlay's tables use), the pumps, the title with
// the frame rate, vertical sync, and the renderer's orderly shut-down.
//
// Only the frame-clock thread pumps: the frame clock every iteration, and every wait of the present
// protocol in slices of at most 2 ms. This is the process's only SDL event loop: every event also
// goes to the window-input sample, which is published after each pump together with the cursor
// moves and close requests other threads left for the window.
#include "gpu/backend.h"
#include "gpu/renderer/renderer.h"
#include "gpu/renderer/renderer_services.h"
#include "gpu/renderer/shader_cache.h"
#include "gpu/window_input.h"
#include "gpu/window_messages.h"
#include "platform/platform_event.h"
#include "platform/platform_sdl_lock.h"
#include "settings/vk_keys.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Turns SDL events into Win32-style messages and acts on them. A pump drains the queue, translates
// each event and passes it to renderer_wndproc, where the host overlay may consume it before the
// renderer's own handling. That handling mostly sets flags in g_renderer, such as a pending resize
// or a lost device, instead of doing the work on the spot. Quit requests wait in s_win until
// pump_messages reports them as -1. Shut-down runs in a fixed order, from the present worker to
// SDL's video subsystem.
uint32_t renderer_cursor_event_type();
void backend_remove_table();
void backend_release_objects();

namespace {

constexpr uint64_t SIZE_MINIMIZED = 1;
constexpr uint32_t VK_F11 = 0x7A;
constexpr uint32_t VK_F12 = 0x7B;

// Set by a drained SDL_QUIT or by WM_DESTROY, and cleared when pump_messages reports it or the
// backend shuts down.
struct WindowState {
    bool quit;  // a quit request not yet reported by pump_messages
};

WindowState s_win;

bool window_minimised() {
    return g_renderer.window != nullptr && (SDL_GetWindowFlags(g_renderer.window) & SDL_WINDOW_MINIMIZED) != 0;
}

bool window_foreground() {
    return g_renderer.window != nullptr && SDL_GetKeyboardFocus() == g_renderer.window;
}

// The cursor lies over the client area (screen coordinates from the pump's cache).
bool cursor_over_client() {
    // SDL gives the mouse position relative to the window that has mouse focus, so the numbers
    // below mean something only after this test.
    if (g_renderer.window == nullptr || SDL_GetMouseFocus() != g_renderer.window) return false;
    int x = 0;
    int y = 0;
    SDL_GetMouseState(&x, &y);
    int w = 0;
    int h = 0;
    SDL_GetWindowSize(g_renderer.window, &w, &h);
    return x >= 0 && y >= 0 && x < w && y < h;
}

bool cursor_in_content() {
    int32_t cx = 0;
    int32_t cy = 0;
    int32_t cw = 0;
    int32_t ch = 0;
    // Zero means there is no usable client area yet, so the cursor counts as outside.
    if (get_content_rect(&cx, &cy, &cw, &ch) == 0) return false;
    int x = 0;
    int y = 0;
    SDL_GetMouseState(&x, &y);
    int wx = 0;
    int wy = 0;
    SDL_GetWindowPosition(g_renderer.window, &wx, &wy);
    // The content rectangle is in screen coordinates and the mouse position is relative to the
    // window, so the window origin is added: a window at (100, 50) with the mouse at (10, 20)
    // gives (110, 70).
    int sx = wx + x;
    int sy = wy + y;
    return sx >= cx && sy >= cy && sx < cx + cw && sy < cy + ch;
}

void cache_client_rect() {
    if (g_renderer.window == nullptr) {
        renderer_set_client_rect(0, 0, 0, 0);
        return;
    }
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    SDL_GetWindowPosition(g_renderer.window, &x, &y);
    SDL_GetWindowSize(g_renderer.window, &w, &h);
    renderer_set_client_rect(x, y, w, h);
}

int64_t mouse_lparam(int x, int y) {
    // The low word holds x and the next word y. The casts to 16 bits stop a negative x from
    // spreading into y: (-1, 2) packs to 0x2FFFF.
    return static_cast<int64_t>(static_cast<uint16_t>(x)) | (static_cast<int64_t>(static_cast<uint16_t>(y)) << 16);
}

// One SDL event as the window messages it stands for.
void handle_event(const SDL_Event &ev) {
    RendererBackend &b = g_renderer;
    // The type is handed out at run time, so it cannot be a case label in the switch below.
    if (ev.type == renderer_cursor_event_type()) {
        renderer_wndproc(WM_APP + 1, 0, 0);
        return;
    }
    switch (ev.type) {
    case SDL_KEYDOWN: {
        uint32_t vk = settings_vk_from_sdl(ev.key.keysym.scancode, ev.key.keysym.sym);
        if (vk == 0) return;
        // Laid out as Win32 does: a repeat count of 1, the scancode in bits 16 to 23, and bit 30
        // when the key was already down. renderer_wndproc tests bit 30 to ignore a held F11 or
        // F12.
        int64_t lparam = 1 | (static_cast<int64_t>(ev.key.keysym.scancode & 0xFF) << 16) |
                         (ev.key.repeat != 0 ? (1ll << 30) : 0);
        renderer_wndproc(WM_KEYDOWN, settings_vk_generic(vk), lparam);
        return;
    }
    case SDL_MOUSEMOTION:
        renderer_wndproc(WM_MOUSEMOVE, 0, mouse_lparam(ev.motion.x, ev.motion.y));
        // Win32 asks for the cursor after a move; doing the same here hides or shows it as it
        // crosses the edge of the content rectangle.
        renderer_wndproc(WM_SETCURSOR, 0, HTCLIENT | (static_cast<int64_t>(WM_MOUSEMOVE) << 16));
        return;
    case SDL_MOUSEBUTTONDOWN:
        if (ev.button.button != SDL_BUTTON_LEFT) return;
        // Only the second click of a series becomes a double click; a third is a plain press
        // again.
        renderer_wndproc(ev.button.clicks == 2 ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN, 1,
                         mouse_lparam(ev.button.x, ev.button.y));
        return;
    case SDL_MOUSEBUTTONUP:
        if (ev.button.button != SDL_BUTTON_LEFT) return;
        renderer_wndproc(WM_LBUTTONUP, 0, mouse_lparam(ev.button.x, ev.button.y));
        return;
    case SDL_MOUSEWHEEL: {
        // A flipped wheel reports reversed values, so the sign is turned back before scaling.
        int32_t y = ev.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -ev.wheel.y : ev.wheel.y;
        int32_t delta = y * 120;
        // The signed delta travels in the high word. One notch down is -120, which becomes 0xFF88
        // there, and renderer_wndproc casts it back to a signed 16-bit value.
        uint64_t wparam = static_cast<uint64_t>(static_cast<uint16_t>(static_cast<int16_t>(delta))) << 16;
        renderer_wndproc(WM_MOUSEWHEEL, wparam, 0);
        return;
    }
    case SDL_WINDOWEVENT:
        if (b.window == nullptr || ev.window.windowID != SDL_GetWindowID(b.window)) return;
        switch (ev.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
            renderer_wndproc(WM_CLOSE, 0, 0);
            return;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            renderer_wndproc(WM_SIZE, 0, mouse_lparam(ev.window.data1, ev.window.data2));
            return;
        case SDL_WINDOWEVENT_MINIMIZED:
            renderer_wndproc(WM_SIZE, SIZE_MINIMIZED, 0);
            return;
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_MAXIMIZED:
            // No size is sent, because the WM_SIZE handler looks only at wparam and reads the real
            // size from the window.
            renderer_wndproc(WM_SIZE, 0, 0);
            return;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            renderer_wndproc(WM_ACTIVATE, 1, 0);
            // Hiding the cursor depends on keyboard focus, so it is decided again once focus
            // arrives.
            renderer_wndproc(WM_SETCURSOR, 0, HTCLIENT | (static_cast<int64_t>(WM_MOUSEMOVE) << 16));
            return;
        case SDL_WINDOWEVENT_FOCUS_LOST:
            renderer_wndproc(WM_ACTIVATE, 0, 0);
            renderer_wndproc(WM_KILLFOCUS, 0, 0);
            return;
        case SDL_WINDOWEVENT_ENTER:
            renderer_wndproc(WM_SETCURSOR, 0, HTCLIENT | (static_cast<int64_t>(WM_MOUSEMOVE) << 16));
            return;
        case SDL_WINDOWEVENT_LEAVE:
            renderer_wndproc(WM_MOUSELEAVE, 0, 0);
            // renderer_wndproc does nothing of its own for WM_MOUSELEAVE, so the cursor is shown
            // again here.
            SDL_ShowCursor(SDL_ENABLE);
            return;
        case SDL_WINDOWEVENT_DISPLAY_CHANGED:
            renderer_wndproc(WM_DISPLAYCHANGE, 0, 0);
            return;
        default:
            return;
        }
    case SDL_DISPLAYEVENT:
        renderer_wndproc(WM_DISPLAYCHANGE, 0, 0);
        return;
    default:
        return;
    }
}

// Handles every pending event. False when a quit request was removed.
bool drain_events() {
    SDL_Event ev;
    while (SDL_PollEvent(&ev) != 0) {
        // The input sample sees each event before translation, a quit request included.
        window_input_event(&ev);
        if (ev.type == SDL_QUIT) {
            s_win.quit = true;
            // Events behind the quit request stay in SDL's queue for a later pump.
            return false;
        }
        handle_event(ev);
    }
    return true;
}

// After a pump: the requests of other threads reach the window and the input side gets its sample.
// A close request is the window's own close message, as a posted one would be.
void publish_window_input() {
    if (window_input_publish(g_renderer.window)) renderer_wndproc(WM_CLOSE, 0, 0);
}

}  // namespace

// F11 and F12 are handled first, so the overlay does not receive them. The cursor notice is then
// rewritten as WM_SETCURSOR, the overlay gets its turn, and what it leaves reaches the switch. The
// result is 1 only when a cursor request was dealt with, by the overlay or by hiding the cursor.
int64_t renderer_wndproc(uint32_t message, uint64_t wparam, int64_t lparam) {
    RendererBackend &b = g_renderer;
    if (message == WM_KEYDOWN && (wparam == VK_F11 || wparam == VK_F12)) {
        if ((lparam & (1ll << 30)) != 0) return 0;  // a key repeat
        if (wparam == VK_F11) {
            if (b.swap_chain != nullptr) b.mode_toggle ^= 1;
        } else if (b.overlay_ready) {
            b.stats_overlay ^= 1;
            // With no rate in the title, the old figures are stale when the overlay is toggled. A
            // start of 0 makes the next fps_title_update open a new measuring window.
            if (b.fps_title == 0) {
                b.fps_window_start = 0;
                b.presented_rate = 0;
                b.frame_rate = 0;
                b.frame_time_ms = 0;
            }
        }
        return 0;
    }
    if (message == WM_APP + 1) {
        // The notice may arrive after focus or the mouse has moved elsewhere; the cursor is then
        // left alone.
        if (!window_foreground() || !cursor_over_client()) return 0;
        message = WM_SETCURSOR;
        wparam = 0;
        lparam = HTCLIENT | (static_cast<int64_t>(WM_MOUSEMOVE) << 16);
    }
    const HostOverlayOps *overlay = renderer_host_overlay();
    // A consumed message does not reach the switch below, and that includes WM_SIZE and WM_CLOSE.
    if (b.overlay_ready && overlay != nullptr && overlay->message(overlay->context, message, wparam, lparam) != 0)
        return message == WM_SETCURSOR ? 1 : 0;
    switch (message) {
    case WM_DESTROY:
        b.window = nullptr;
        s_win.quit = true;
        return 0;
    case WM_SIZE:
        // Minimising asks for no resize, though the cached rectangle is still refreshed.
        if (wparam != SIZE_MINIMIZED) b.resize_pending = 1;
        cache_client_rect();
        return 0;
    case WM_ACTIVATE:
        // Mode 2 is exclusive fullscreen, where both gaining and losing activation request a
        // resize.
        if (b.window_mode == 2) b.resize_pending = 1;
        return 0;
    case WM_CLOSE:
        // Closing goes through the lost-device flag, which makes pump_messages return -1. That
        // function does not clear the flag, so later pumps report it too.
        b.device_lost = 1;
        return 0;
    case WM_SETCURSOR:
        // The cursor is hidden only while the window has focus, nobody has captured the cursor and
        // it lies inside the 16:9 content; the bars around the content show it. The focus test
        // also ensures there is a window before cursor_in_content asks for its position.
        if ((lparam & 0xFFFF) == HTCLIENT && window_foreground() && cursor_capture() == 0 && cursor_in_content()) {
            SDL_ShowCursor(SDL_DISABLE);
            return 1;
        }
        SDL_ShowCursor(SDL_ENABLE);
        return 0;
    case WM_DISPLAYCHANGE:
        if (b.window_mode == 1 && !window_minimised() && b.window != nullptr) window_fit_monitor(b.window);
        return 0;
    case WM_KEYDOWN:
        return 0;
    case WM_MOUSEWHEEL: {
        int16_t delta = static_cast<int16_t>((wparam >> 16) & 0xFFFF);
        if (delta != 0) renderer_add_mouse_wheel(delta);
        return 0;
    }
    case WM_DPICHANGED:
        if (b.window_mode == 1 && b.window != nullptr) window_fit_monitor(b.window);
        return 0;
    default:
        return 0;
    }
}

int pump_messages() {
    // Without the video subsystem there are no events to poll, so only the flags already set
    // decide the result.
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return g_renderer.device_lost != 0 || s_win.quit ? -1 : 0;
    // A quit kept from pump_messages_wait is reported at once, and the queue is left for the next
    // pump.
    bool quit = s_win.quit || !drain_events();
    // Publishing comes before the device_lost test, so a close request from another thread takes
    // effect in this same pump.
    publish_window_input();
    if (quit) {
        s_win.quit = false;
        return -1;
    }
    cache_client_rect();
    return g_renderer.device_lost != 0 ? -1 : 0;
}

void pump_messages_wait(PlatformEvent *event) {
    // Only the event ends this loop. A quit or close request does not, so the event must be
    // signalled in the end.
    for (;;) {
        if (platform_event_wait(event, 2)) return;
        // A quit request seen here is kept for the frame clock's next pump.
        if (SDL_WasInit(SDL_INIT_VIDEO) == 0) continue;
        drain_events();
        publish_window_input();
    }
}

uint32_t vsync_enabled() {
    // The environment is read once, on the first call; later changes have no effect. Vertical sync
    // stays on when the variable is unset or exactly "0".
    static const uint32_t on = [] {
        const char *v = std::getenv("PS3_NOVSYNC");
        return (v == nullptr || std::strcmp(v, "0") == 0) ? 1u : 0u;
    }();
    return on;
}

void fps_title_update() {
    RendererBackend &b = g_renderer;
    uint32_t count = b.fps_last_present_count + 1;
    uint64_t now = SDL_GetTicks64();
    // The first call only opens the measuring window and is not counted itself, so the totals
    // count the frames that follow it.
    if (b.fps_window_start == 0) {
        b.fps_window_start = now;
        b.fps_presents = 0;
        b.fps_frames = 0;
    } else {
        b.fps_presents += count - b.fps_last_present_count;
        b.fps_frames += 1;
    }
    b.fps_last_present_count = count;
    uint64_t elapsed = now - b.fps_window_start;
    // Rates are averaged over at least a second, or half a second while the statistics overlay is
    // shown.
    if (elapsed < (b.stats_overlay != 0 ? 500u : 1000u)) return;
    double ms = static_cast<double>(elapsed);
    // Dividing by the real elapsed time corrects for a window that runs long: 30 presents in 500
    // ms give 60.0 per second, and 30 in 510 ms give 58.8.
    b.presented_rate = b.fps_presents * 1000.0 / ms;
    b.frame_rate = b.fps_frames * 1000.0 / ms;
    b.frame_time_ms = b.fps_frames != 0 ? ms / b.fps_frames : 0.0;
    if (b.fps_title != 0 && b.window != nullptr) {
        char title[160];
        std::snprintf(title, sizeof title, "%s | FPS: %.1f", b.title, b.presented_rate);
        SDL_SetWindowTitle(b.window, title);
    }
    b.fps_window_start = now;
    b.fps_presents = 0;
    b.fps_frames = 0;
}

void window_fit_monitor(SDL_Window *window) {
    // The desktop flag contains the plain fullscreen bit, so the whole mask is compared; testing
    // for non-zero would also match exclusive fullscreen.
    if ((SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP) {
        // Borderless is the desktop mode: leaving and entering it again takes the new monitor's size.
        SDL_SetWindowFullscreen(window, 0);
        SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN_DESKTOP);
        return;
    }
    int display = SDL_GetWindowDisplayIndex(window);
    SDL_Rect r;
    // An unknown display falls back to the first one, and if its bounds cannot be read the window
    // stays where it is.
    if (SDL_GetDisplayBounds(display < 0 ? 0 : display, &r) != 0) return;
    SDL_SetWindowPosition(window, r.x, r.y);
    SDL_SetWindowSize(window, r.w, r.h);
}

const char *renderer_window_mode_name() {
    switch (g_renderer.window_mode) {
    case 1:
        return g_renderer.fullscreen_requested != 0 ? "fullscreen" : "borderless";
    case 2:
        return "fullscreen (exclusive)";
    default:
        return "windowed";
    }
}

void backend_shutdown() {
    RendererBackend &b = g_renderer;
    // The worker stops first, so it is not presenting while the things below are torn down.
    present_worker_stop();
    pso_library_save_and_close();
    shader_cache_close("FP");
    shader_cache_close("VS");
    rtt_notes_forget();
    b.draw_count = 0;
    if (b.ready != 0) {
        // The GPU must finish its work before objects that its commands may still use are
        // destroyed.
        gpu_wait_idle();
        const FrameGenerationHook *fg = renderer_frame_generation();
        if (b.fg_proxy != 0 && fg != nullptr) fg->destroy();
    }
    // Objects made before a failed start are released too: the layer's validation checks that the
    // device goes last.
    backend_release_objects();
    // Remembered because the flag is cleared before the message is printed; a start that failed
    // prints nothing.
    bool was_ready = b.ready != 0;
    backend_remove_table();
    b.ready = 0;
    movie_plane_clear_and_free();
    if (was_ready) std::printf("[D3D12] Backend shut down\n");
    s_win.quit = false;
    // From here the input side is told that there is no window.
    window_input_publish(nullptr);
    // Held until the function returns, so the check and the quit happen under one lock.
    std::lock_guard<std::mutex> hold(platform_sdl_mutex());
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// Both results are set to false first, so they are defined even when the function returns false.
// That happens when the sample has no window or no focus, so keys typed into another program do
// not count.
bool backend_checkpoint_keys(bool *f5_down, bool *f9_down) {
    *f5_down = false;
    *f9_down = false;
    WindowInputSample s;
    window_input_sample(&s);
    if (s.window_id == 0 || s.focus == 0) return false;
    *f5_down = window_input_key(&s, 0x74);
    *f9_down = window_input_key(&s, 0x78);
    return true;
}

int backend_display_refresh_hz() {
    if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return 60;
    int display = g_renderer.window != nullptr ? SDL_GetWindowDisplayIndex(g_renderer.window) : 0;
    SDL_DisplayMode mode;
    // SDL reports 0 for an unspecified rate; that, a rate of 1 and a failed query all fall back to
    // 60, so callers can divide by the result.
    if (SDL_GetCurrentDisplayMode(display < 0 ? 0 : display, &mode) != 0 || mode.refresh_rate < 2) return 60;
    return mode.refresh_rate;
}

const char *backend_name() {
    return "Vulkan";
}
