// Frame captures (RSX_CAP, RSX_CAP_TRIGGER): the replay decides which frames are captured and calls
// this after the frame's submission has completed; the capture itself lives with the frame
// diagnostics.
//
// Thread: the frame-clock thread, inside render_frame.
#pragma once

#include "gpu/gfx/gfx.h"

#include <cstdint>

// Captures the frame of back-buffer index `index` (records: the frame's record count; capture_index
// numbers the files; hudless: the frame's HUD-less image, or null).
void rsxcap_capture_frame(uint32_t index, uint32_t records, uint32_t capture_index, GfxResource *hudless);
