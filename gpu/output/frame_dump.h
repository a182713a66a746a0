// Frame dumps: the frame's picture, read back by the replay into the frame readback buffer, written
// as a 24-bit BMP file; and the BMP writer the other savers share.
//
// Thread: the frame-clock thread (after the frame's submission has completed).
#pragma once

#include "gpu/gfx/gfx.h"

#include <cstdint>
#include <cstdio>

constexpr uint32_t BMP_HEADER_BYTES = 54;
// The header of a width x height 24-bit picture stored bottom-up, into h[BMP_HEADER_BYTES].
void bmp_write_header(uint8_t *h, uint32_t width, uint32_t height);
// Bytes of one stored row: 3 x width rounded up to a multiple of 4.
inline uint32_t bmp_row_bytes(uint32_t width) {
    return (3 * width + 3) & ~3u;
}
// Writes rows of blue, green, red bytes (rows top-down in `bgr`, 3 x width bytes each) as a BMP;
// path is replaced only once the whole file is written.
bool bmp_write_file(const char *path, uint32_t width, uint32_t height, const uint8_t *bgr);

// The frame readback buffer (created by the replay while dumps are pending) and its row pitch.
struct FrameDumpState {
    GfxResource *readback;
    uint32_t row_pitch;
    uint32_t width, height;
    const char *label;  // null: "frame"
    uint32_t counter;   // process-wide, advances with every dump
};
extern FrameDumpState g_frame_dump;

// Writes the readback buffer as "<TROVEN_DUMP_DIR>/<label>_%03d.bmp".
void frame_dump_bmp();
void frame_dump_release();
