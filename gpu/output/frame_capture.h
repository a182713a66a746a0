// Frame captures: one folder per captured frame with a manifest of the frame's targets and
// operations, BMP pictures of the scene, presentation, HUD-less picture, every off-screen target and
// depth surface, and the inputs of the frame's small on-screen draws; and the resource saver that
// reads any texture back and writes it as a BMP (a depth texture also as raw data).
//
// Thread: the frame-clock thread, after the frame's command list was submitted (the saver reuses
// the frame's allocator and list and waits for the GPU twice per picture).
#pragma once

#include "gpu/gfx/gfx.h"

#include <cstdint>

struct DrawRecord;

// Writes "<RSX_CAP_DIR or rsxcap>/frame_<capture_index>" for the frame replayed into back-buffer
// index back_buffer_index with record_count records; hudless may be null.
void rsxcap_capture_frame(uint32_t back_buffer_index, uint32_t record_count, uint32_t capture_index,
                          GfxResource *hudless);
// Reads subresource 0 of resource (in state) back and writes a width x height 24-bit BMP at path:
// format 2 and 10 as floats (|v| clamped to 1), 46 as grey depth (plus "<path>.bin" with the raw
// rows), anything else as 8-bit RGBA.
void resource_save_bmp(GfxResource *resource, uint32_t width, uint32_t height, uint32_t format, uint32_t state,
                       const char *path);
// The vertices display_inputs.bin holds for a record: its indices below its vertex count (all its
// vertices when not indexed), as written from the record parity's streams.
uint32_t rsxcap_entry_count(const DrawRecord &record, uint32_t parity);
// Tests: TEXUP_DBG is read again.
void rsxcap_reset_for_tests();
