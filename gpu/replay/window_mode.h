// The window calls of the frame driver's mode switch (F11, exclusive fullscreen, resize checks),
// behind one table so tests can stand in for a display that SDL's dummy driver cannot be.
//
// Thread: the frame-clock thread.
#pragma once

#include <SDL.h>

struct WindowModeOps {
    int (*set_fullscreen)(SDL_Window *window, Uint32 flags);
    int (*display_mode)(SDL_Window *window, SDL_DisplayMode *mode);
    Uint32 (*flags)(SDL_Window *window);
};
// SDL's own calls by default.
extern WindowModeOps window_mode_ops;
extern const WindowModeOps window_mode_ops_sdl;
