// What the input side and the host overlays ask of the renderer besides the window sample: the
// wheel, the cursor over the game picture, the picture's rectangle, the prompt families and whether
// a movie frame is shown. Declared here with the renderer's own signatures, so that code calling them
// does not depend on which renderer is built in.
//
// Threads: any thread.
#pragma once

#include <cstdint>

// The accumulated wheel delta (120 per notch, positive away from the user), exchanged with 0.
int32_t take_mouse_wheel();
// 1: the system cursor may show over the game picture; 0: hidden there while the window is in front.
void set_cursor_capture(int on);
// The largest centred 16:9 rectangle of the client area, in desktop coordinates; 0 without a window
// or with an empty client area. Any pointer may be null.
int get_content_rect(int32_t *x, int32_t *y, int32_t *width, int32_t *height);
// The two families the two-player prompts show (both below 4), or no pair.
int set_duel_prompt_pair(uint32_t left, uint32_t right);
uint32_t get_duel_prompt_pair();
// Whether the movie plane holds a frame.
int movie_plane_active();
