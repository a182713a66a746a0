// The game window's input as the other threads see it: after every event pump the frame-clock
// thread publishes one sample (focus, keys by Windows virtual-key code, mouse buttons, the cursor in
// client coordinates, the client rectangle, the window style), and it applies the requests other
// threads leave for the window (move the cursor, close the window) at its next pump, so nobody but
// the frame-clock thread touches SDL's window. Requests are never waited for.
//
// Coordinates are SDL window coordinates throughout (no DPI scaling of our own).
//
// Threads: window_input_event and window_input_publish run on the frame-clock thread inside its
// pump (the process's only SDL event loop); everything else may be called from any thread.
#pragma once

#include <cstdint>

union SDL_Event;
struct SDL_Window;

constexpr uint32_t WINDOW_MOUSE_LEFT = 1;
constexpr uint32_t WINDOW_MOUSE_RIGHT = 2;
constexpr uint32_t WINDOW_MOUSE_MIDDLE = 4;
constexpr uint32_t WINDOW_MOUSE_X1 = 8;
constexpr uint32_t WINDOW_MOUSE_X2 = 16;

struct WindowInputSample {
    uint64_t pumps;          // samples published so far
    uint32_t window_id;      // SDL's id of the game window; 0: there is none
    uint8_t focus;           // the window has keyboard focus, is shown and not minimised
    uint8_t borderless;      // no caption (borderless or fullscreen)
    uint8_t cursor_known;    // cursor_x/y hold a position
    uint8_t cursor_inside;   // the cursor is over the client area
    int32_t cursor_x;        // client coordinates
    int32_t cursor_y;
    int32_t client_x;        // the client area's origin on the desktop, and its size
    int32_t client_y;
    int32_t client_width;
    int32_t client_height;
    uint32_t mouse_buttons;  // WINDOW_MOUSE_* held
    uint32_t warps;          // cursor moves applied so far
    uint32_t keys[8];        // bit vk: key with that virtual-key code held (generic Shift, Ctrl, Alt too)
};

inline bool window_input_key(const WindowInputSample *sample, uint32_t vk) {
    return vk < 256 && (sample->keys[vk >> 5] >> (vk & 31) & 1u) != 0;
}

// Every event the pump takes from SDL.
void window_input_event(const SDL_Event *event);
// After every pump: applies pending requests to the window (null: there is none) and publishes the
// sample. True when a close was requested (the pump then reports the window closed).
bool window_input_publish(SDL_Window *window);
// The last published sample (all zero before the first).
void window_input_sample(WindowInputSample *out);
// Requests for the next pump: move the cursor to a client point (the sample's warps count rises
// once it happened), close the window.
void window_input_request_warp(int32_t client_x, int32_t client_y);
void window_input_request_close();
// Tests: a sample to publish instead of the window's (null: back to the window's).
void window_input_override(const WindowInputSample *sample);
