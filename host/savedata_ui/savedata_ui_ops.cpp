// The picker's real services: the clock, the input runtime's pads and window sample, SDL's cursor
// and the renderer's notices.
#include "gpu/backend.h"
#include "host/input/input.h"
#include "host/savedata_ui/savedata_ui_internal.h"

#include <SDL.h>

#include <chrono>
#include <thread>

namespace {

// Created at most once between releases. s_arrow_tried records the attempt, so a null result is
// kept and not retried on each call.
SDL_Cursor *s_arrow = nullptr;
bool s_arrow_tried = false;

// The steady clock never jumps when the wall clock is set, but it has no calendar meaning, so only
// differences between two readings are useful.
uint64_t real_now_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void real_sleep_ms(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool real_legacy_pad(LegacyPadState *out) {
    return legacy_pad_get_state(0, out);
}

bool video_up() {
    return SDL_WasInit(SDL_INIT_VIDEO) != 0;
}

// SDL has no system cursors under its dummy driver: the arrow is then null.
void *real_arrow_cursor() {
    // While video is down nothing is marked as tried, so a call made after SDL's video starts can
    // still create the arrow.
    if (!s_arrow_tried && video_up()) {
        s_arrow_tried = true;
        s_arrow = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
    }
    return s_arrow;
}

void *real_current_cursor() {
    return video_up() ? SDL_GetCursor() : nullptr;
}

// A null cursor keeps the current shape but still makes the pointer visible.
void real_set_cursor(void *cursor) {
    if (!video_up()) return;
    if (cursor != nullptr) SDL_SetCursor(static_cast<SDL_Cursor *>(cursor));
    SDL_ShowCursor(SDL_ENABLE);
}

}  // namespace

SaveDataUiOps savedata_ui_default_ops() {
    SaveDataUiOps ops{};
    ops.now_ms = real_now_ms;
    ops.sleep_ms = real_sleep_ms;
    ops.first_gamepad_state = input_first_gamepad_state;
    ops.legacy_pad_state = real_legacy_pad;
    ops.pc_controls_enabled = input_pc_controls_enabled;
    ops.quit_dialog_state = input_quit_dialog_state;
    ops.prompt_family = get_prompt_family;
    ops.window_sample = window_input_sample;
    ops.arrow_cursor = real_arrow_cursor;
    ops.current_cursor = real_current_cursor;
    ops.set_cursor = real_set_cursor;
    ops.cursor_notice = backend_post_cursor_notice;
    ops.present_drain = present_drain;
    return ops;
}

void savedata_ui_release_cursors() {
    // With video already down the pointer is only dropped, since SDL's cursor calls need the video
    // subsystem.
    if (s_arrow != nullptr && video_up()) {
        // The default cursor takes over first, so the arrow is not freed while in use.
        if (SDL_GetCursor() == s_arrow) SDL_SetCursor(SDL_GetDefaultCursor());
        SDL_FreeCursor(s_arrow);
    }
    // Clearing both lets real_arrow_cursor create a new arrow after a later video start.
    s_arrow = nullptr;
    s_arrow_tried = false;
}
