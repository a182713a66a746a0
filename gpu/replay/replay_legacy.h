// The legacy road of the replay: the single-channel atlas texture and the records drawn with the
// fixed pipelines.
//
// Thread: the frame-clock thread, inside render_frame.
#pragma once

#include "gpu/gfx/gfx.h"

#include <cstdint>

// Per-frame setup: the atlas unit 0 last bound is uploaded when it changed (an atlas past the end of
// guest memory, or larger than a device allows, is not), and the parity's first view names it.
void legacy_atlas_upload(GfxCommandList *list, uint32_t parity);
// The legacy records, in order, with the fixed pipelines, into the bound scene target.
void legacy_pass(GfxCommandList *list, uint32_t parity);
// Shut-down (the device still exists).
void legacy_release();
