// The window-input sample and the requests applied at the pump (see the header).
#include "gpu/window_input.h"

#include "settings/vk_keys.h"

#include <SDL.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

struct WindowInputState {
    // Frame-clock thread only.
    int32_t last_x = 0;
    int32_t last_y = 0;
    bool last_known = false;
    uint32_t warps = 0;
    uint64_t pumps = 0;
    // A cursor move was applied and SDL has not seen the pointer arrive yet: until it does (or a
    // few pumps pass) the sample shows the target, so the move never reads as a jump back.
    bool warp_landing = false;
    int32_t landing_x = 0;
    int32_t landing_y = 0;
    int landing_pumps = 0;
    // Any thread.
    std::mutex lock;
    WindowInputSample sample{};
    bool overridden = false;
    WindowInputSample override_sample{};
    bool warp_pending = false;
    int32_t warp_x = 0;
    int32_t warp_y = 0;
    std::atomic<int> close_pending{0};
};

constexpr int WARP_LANDING_PUMPS = 30;

WindowInputState s_win;

uint32_t mouse_bits(Uint32 sdl) {
    uint32_t b = 0;
    if ((sdl & SDL_BUTTON_LMASK) != 0) b |= WINDOW_MOUSE_LEFT;
    if ((sdl & SDL_BUTTON_RMASK) != 0) b |= WINDOW_MOUSE_RIGHT;
    if ((sdl & SDL_BUTTON_MMASK) != 0) b |= WINDOW_MOUSE_MIDDLE;
    if ((sdl & SDL_BUTTON_X1MASK) != 0) b |= WINDOW_MOUSE_X1;
    if ((sdl & SDL_BUTTON_X2MASK) != 0) b |= WINDOW_MOUSE_X2;
    return b;
}

void set_key(WindowInputSample *s, uint32_t vk) {
    if (vk != 0 && vk < 256) s->keys[vk >> 5] |= 1u << (vk & 31);
}

// Drivers that can tell where the pointer is on the desktop (the others only know it over our
// window). X11's answer is cached until XInput reports raw motion, which not every server sends, so
// over the window the position of the last motion event counts.
bool driver_has_global_cursor() {
    const char *driver = SDL_GetCurrentVideoDriver();
    return driver != nullptr && std::strcmp(driver, "x11") == 0;
}

void fill_from_window(WindowInputSample *s, SDL_Window *window) {
    WindowInputState &w = s_win;
    s->window_id = SDL_GetWindowID(window);
    Uint32 flags = SDL_GetWindowFlags(window);
    bool visible = (flags & SDL_WINDOW_SHOWN) != 0 && (flags & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) == 0;
    s->focus = visible && SDL_GetKeyboardFocus() == window ? 1 : 0;
    s->borderless = (flags & (SDL_WINDOW_BORDERLESS | SDL_WINDOW_FULLSCREEN)) != 0 ? 1 : 0;
    SDL_GetWindowPosition(window, &s->client_x, &s->client_y);
    SDL_GetWindowSize(window, &s->client_width, &s->client_height);

    int x = 0;
    int y = 0;
    bool over = SDL_GetMouseFocus() == window;
    if (over) {
        s->mouse_buttons = mouse_bits(SDL_GetMouseState(&x, &y));
        w.last_x = x;
        w.last_y = y;
        w.last_known = true;
    } else if (driver_has_global_cursor()) {
        s->mouse_buttons = mouse_bits(SDL_GetGlobalMouseState(&x, &y));
        w.last_x = x - s->client_x;
        w.last_y = y - s->client_y;
        w.last_known = true;
    } else {
        s->mouse_buttons = mouse_bits(SDL_GetMouseState(nullptr, nullptr));
    }
    if (w.warp_landing) {
        w.last_x = w.landing_x;
        w.last_y = w.landing_y;
        if (++w.landing_pumps >= WARP_LANDING_PUMPS) w.warp_landing = false;
    }
    s->cursor_x = w.last_x;
    s->cursor_y = w.last_y;
    s->cursor_known = w.last_known ? 1 : 0;
    bool within = s->cursor_x >= 0 && s->cursor_y >= 0 && s->cursor_x < s->client_width && s->cursor_y < s->client_height;
    s->cursor_inside = s->cursor_known != 0 && within && (over || w.warp_landing) ? 1 : 0;

    int count = 0;
    const Uint8 *state = SDL_GetKeyboardState(&count);
    for (int sc = 0; state != nullptr && sc < count; sc++) {
        if (state[sc] == 0) continue;
        uint32_t vk = settings_vk_from_sdl(sc, SDL_GetKeyFromScancode(static_cast<SDL_Scancode>(sc)));
        set_key(s, vk);
        set_key(s, settings_vk_generic(vk));
    }
}

}  // namespace

void window_input_event(const SDL_Event *event) {
    WindowInputState &w = s_win;
    // The pointer arrived where it was moved to.
    if (event->type == SDL_MOUSEMOTION && w.warp_landing && event->motion.x == w.landing_x &&
        event->motion.y == w.landing_y)
        w.warp_landing = false;
}

bool window_input_publish(SDL_Window *window) {
    WindowInputState &w = s_win;
    bool warp = false;
    int32_t wx = 0;
    int32_t wy = 0;
    {
        std::lock_guard<std::mutex> hold(w.lock);
        warp = w.warp_pending;
        wx = w.warp_x;
        wy = w.warp_y;
        w.warp_pending = false;
    }
    if (warp && window != nullptr) {
        SDL_WarpMouseInWindow(window, wx, wy);
        w.warp_landing = true;
        w.landing_x = wx;
        w.landing_y = wy;
        w.landing_pumps = 0;
        w.last_known = true;
        w.warps++;
    }
    bool close = w.close_pending.exchange(0) != 0;

    WindowInputSample s{};
    if (window != nullptr) fill_from_window(&s, window);
    s.warps = w.warps;
    s.pumps = ++w.pumps;
    std::lock_guard<std::mutex> hold(w.lock);
    if (w.overridden) {
        s = w.override_sample;
        s.pumps = w.pumps;
    }
    w.sample = s;
    return close;
}

void window_input_sample(WindowInputSample *out) {
    WindowInputState &w = s_win;
    std::lock_guard<std::mutex> hold(w.lock);
    *out = w.overridden ? w.override_sample : w.sample;
}

void window_input_request_warp(int32_t client_x, int32_t client_y) {
    WindowInputState &w = s_win;
    std::lock_guard<std::mutex> hold(w.lock);
    w.warp_pending = true;
    w.warp_x = client_x;
    w.warp_y = client_y;
}

void window_input_request_close() {
    s_win.close_pending.store(1);
}

void window_input_override(const WindowInputSample *sample) {
    WindowInputState &w = s_win;
    std::lock_guard<std::mutex> hold(w.lock);
    w.overridden = sample != nullptr;
    if (sample != nullptr) w.override_sample = *sample;
}
