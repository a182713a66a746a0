// cellResc, the resolution-conversion library, answered without any conversion: source buffers are
// accepted as they are, a convert-and-flip becomes a plain flip of the next registered display
// buffer, and the library's handlers are called at once or when the game polls the flip status.
// All rows run on the calling guest thread.
#pragma once

#include <cstdint>

constexpr uint32_t RESC_ERROR_NOT_INITIALIZED = 0x80210301u;
constexpr uint32_t RESC_ERROR_REINITIALIZED = 0x80210302u;
constexpr uint32_t RESC_ERROR_BAD_ARGUMENT = 0x80210303u;

struct RescView {
    uint32_t initialised;
    uint32_t display_mode;
    uint32_t flip_handler;
    uint32_t vblank_handler;
    uint32_t cursor;
    uint32_t flip_status;
    uint64_t flip_counter;
};
RescView cellResc_view();
