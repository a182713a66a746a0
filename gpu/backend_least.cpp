// The renderer before it exists: a real SDL2 window that shows black, presentation that is always
// free and synchronous (so the frame clock paces every flip itself), and the message pump that
// reports the window's close and the desktop's quit request. SIGTERM and SIGINT become that quit
// request: SDL installs its signal handlers with its event system and delivers the quit at the next
// pump, so a terminated runner takes the same tear-down path as a closed window.
//
// The pump hands every event to the window-input sample; the input side's services (wheel, cursor
// over the picture, the picture's rectangle, prompt families, the movie plane) are kept here in their
// least form until the renderer provides them.
#include "gpu/backend.h"
#include "gpu/window_input.h"
#include "gpu/window_services.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace {

struct BackendState {
    // Owned by the frame-clock thread.
    SDL_Window *window;
    bool video_up;
    bool closed;
    int cursor_shown;  // what the pump last set: 1 shown, 0 hidden (set on the first pump)
    // Any thread.
    std::atomic<uint32_t> prompt_family;
    std::atomic<uint32_t> duel_pair;
    std::atomic<int32_t> wheel;
    std::atomic<int> cursor_capture;
};

BackendState s_backend;

bool env_empty(const char *name) {
    const char *v = std::getenv(name);
    return v == nullptr || v[0] == '\0';
}

// SDL picks its driver once per video init; without a display server the off-screen driver is the
// only one that can come up. A hint, not the environment: other threads may be running by now.
bool video_init() {
    bool forced = !env_empty("SDL_VIDEODRIVER");
    bool headless = env_empty("DISPLAY") && env_empty("WAYLAND_DISPLAY");
    if (!forced && headless) SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) return true;
    std::fprintf(stderr, "[gpu] video init failed: %s\n", SDL_GetError());
    if (forced || headless) return false;
    // A display variable that names no reachable server: run off-screen rather than not at all.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) return true;
    std::fprintf(stderr, "[gpu] video init failed: %s\n", SDL_GetError());
    return false;
}

Uint32 window_flags() {
    const char *mode = std::getenv("PS3_WINDOW_MODE");
    if (mode != nullptr && strcasecmp(mode, "windowed") == 0) return SDL_WINDOW_RESIZABLE;
    // "borderless" (the default) and "fullscreen" both cover the desktop; the mode switch of a
    // real fullscreen comes with the renderer.
    return SDL_WINDOW_FULLSCREEN_DESKTOP;
}

void show_black() {
    SDL_Surface *surface = SDL_GetWindowSurface(s_backend.window);
    if (surface == nullptr) return;
    SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 0, 0, 0));
    SDL_UpdateWindowSurface(s_backend.window);
}

// The system cursor hides over the game picture while capture is off and the window is in front.
void apply_cursor_capture() {
    WindowInputSample s;
    window_input_sample(&s);
    bool hide = false;
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
    if (s_backend.cursor_capture.load() == 0 && s.focus != 0 && s.cursor_inside != 0 && get_content_rect(&x, &y, &w, &h) != 0) {
        int32_t cx = s.client_x + s.cursor_x;
        int32_t cy = s.client_y + s.cursor_y;
        hide = cx >= x && cy >= y && cx < x + w && cy < y + h;
    }
    int shown = hide ? 0 : 1;
    if (shown == s_backend.cursor_shown) return;
    SDL_ShowCursor(shown != 0 ? SDL_ENABLE : SDL_DISABLE);
    s_backend.cursor_shown = shown;
}

}  // namespace

int backend_init(uint32_t width, uint32_t height, const char *title) {
    if (s_backend.window != nullptr) return 0;
    if (!video_init()) return -1;
    s_backend.video_up = true;
    s_backend.closed = false;
    int w = width > 0 && width < 16384 ? static_cast<int>(width) : 1280;
    int h = height > 0 && height < 16384 ? static_cast<int>(height) : 720;
    s_backend.window = SDL_CreateWindow(title != nullptr ? title : "", SDL_WINDOWPOS_CENTERED,
                                        SDL_WINDOWPOS_CENTERED, w, h, window_flags() | SDL_WINDOW_SHOWN);
    if (s_backend.window == nullptr) {
        std::fprintf(stderr, "[gpu] window creation failed: %s\n", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        s_backend.video_up = false;
        return -1;
    }
    show_black();
    return 0;
}

const char *backend_name() {
    return "SDL2";
}

// No worker: presentation happens on the frame clock, which then paces each frame itself.
int present_worker_start(FramePacingFn) {
    return 0;
}

int present_poll(const FlipRecord *) {
    return 0;
}

void present_gate() {
    if (s_backend.window != nullptr) show_black();
}

int backend_guest_flip(const PerfFrameStats *, const FlipRecord *) {
    present_gate();
    return 0;
}

int pump_messages() {
    if (!s_backend.video_up) return s_backend.closed ? -1 : 0;
    SDL_Event ev;
    while (SDL_PollEvent(&ev) != 0) {
        window_input_event(&ev);
        if (ev.type == SDL_QUIT) s_backend.closed = true;
        if (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_CLOSE) s_backend.closed = true;
        if (ev.type == SDL_MOUSEWHEEL) {
            int32_t y = ev.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -ev.wheel.y : ev.wheel.y;
            s_backend.wheel.fetch_add(y * 120);
        }
    }
    if (window_input_publish(s_backend.window)) s_backend.closed = true;
    if (s_backend.window != nullptr) apply_cursor_capture();
    return s_backend.closed ? -1 : 0;
}

void backend_shutdown() {
    if (s_backend.window != nullptr) {
        SDL_DestroyWindow(s_backend.window);
        s_backend.window = nullptr;
        window_input_publish(nullptr);
    }
    if (s_backend.video_up) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        s_backend.video_up = false;
    }
}

uint32_t set_prompt_family(uint32_t family) {
    return s_backend.prompt_family.exchange(family >= 4 ? 0 : family);
}

uint32_t get_prompt_family() {
    return s_backend.prompt_family.load();
}

int32_t take_mouse_wheel() {
    return s_backend.wheel.exchange(0);
}

// Applied at the next pump (the cursor is the frame-clock thread's).
void set_cursor_capture(int on) {
    s_backend.cursor_capture.store(on != 0 ? 1 : 0);
}

int get_content_rect(int32_t *x, int32_t *y, int32_t *width, int32_t *height) {
    WindowInputSample s;
    window_input_sample(&s);
    if (s.window_id == 0 || s.client_width <= 0 || s.client_height <= 0) return 0;
    int32_t k = std::min(s.client_width / 16, s.client_height / 9);
    if (x != nullptr) *x = s.client_x + (s.client_width - 16 * k) / 2;
    if (y != nullptr) *y = s.client_y + (s.client_height - 9 * k) / 2;
    if (width != nullptr) *width = 16 * k;
    if (height != nullptr) *height = 9 * k;
    return 1;
}

int set_duel_prompt_pair(uint32_t left, uint32_t right) {
    s_backend.duel_pair.exchange(left < 4 && right < 4 ? left * 4 + right + 1 : 0);
    return 0;
}

uint32_t get_duel_prompt_pair() {
    return s_backend.duel_pair.load();
}

// No movie frames reach a window that only shows black.
int movie_plane_active() {
    return 0;
}

// No local shader caches are written yet, so there is no flush to wait for.
void shader_cache_flush_wait() {}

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
    if (!s_backend.video_up) return 60;
    int display = s_backend.window != nullptr ? SDL_GetWindowDisplayIndex(s_backend.window) : 0;
    SDL_DisplayMode mode;
    if (SDL_GetCurrentDisplayMode(display < 0 ? 0 : display, &mode) != 0 || mode.refresh_rate < 2) return 60;
    return mode.refresh_rate;
}
