// The renderer before it exists: a real SDL2 window that shows black, presentation that is always
// free and synchronous (so the frame clock paces every flip itself), and the message pump that
// reports the window's close and the desktop's quit request. SIGTERM and SIGINT become that quit
// request: SDL installs its signal handlers with the video system and delivers the quit at the next
// pump, so a terminated runner takes the same tear-down path as a closed window.
#include "gpu/backend.h"

#include <SDL.h>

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
    // Any thread.
    std::atomic<int> prompt_family;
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
        if (ev.type == SDL_QUIT) s_backend.closed = true;
        if (ev.type == SDL_WINDOWEVENT && ev.window.event == SDL_WINDOWEVENT_CLOSE) s_backend.closed = true;
    }
    return s_backend.closed ? -1 : 0;
}

void backend_shutdown() {
    if (s_backend.window != nullptr) {
        SDL_DestroyWindow(s_backend.window);
        s_backend.window = nullptr;
    }
    if (s_backend.video_up) {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        s_backend.video_up = false;
    }
}

void set_prompt_family(int family) {
    s_backend.prompt_family.exchange(family >= 0 && family <= 3 ? family : 0);
}

int backend_prompt_family() {
    return s_backend.prompt_family.load();
}

// No local shader caches are written yet, so there is no flush to wait for.
void shader_cache_flush_wait() {}

bool backend_checkpoint_keys(bool *f5_down, bool *f9_down) {
    *f5_down = false;
    *f9_down = false;
    // The keyboard state is the one the event pump collected; focus is SDL's own window only.
    if (!s_backend.video_up || SDL_GetKeyboardFocus() == nullptr) return false;
    const Uint8 *keys = SDL_GetKeyboardState(nullptr);
    if (keys == nullptr) return false;
    *f5_down = keys[SDL_SCANCODE_F5] != 0;
    *f9_down = keys[SDL_SCANCODE_F9] != 0;
    return true;
}

int backend_display_refresh_hz() {
    if (!s_backend.video_up) return 60;
    int display = s_backend.window != nullptr ? SDL_GetWindowDisplayIndex(s_backend.window) : 0;
    SDL_DisplayMode mode;
    if (SDL_GetCurrentDisplayMode(display < 0 ? 0 : display, &mode) != 0 || mode.refresh_rate < 2) return 60;
    return mode.refresh_rate;
}

// Nothing renders at another scale before the renderer exists.
uint32_t get_render_scale_percent() { return 100; }
