// Labels, reports, tiles and zcull regions of cellGcmSys. The host tables are the library's own
// record; each has a big-endian copy in the control area that the getters hand out, kept in step on
// every change (the guest reads the copy; nothing reads it back). The report slots and the report
// context are the RSX's (gpu/rsx/gcm_reports.h, included here for this library's callers).
#pragma once

#include "gpu/rsx/gcm_reports.h"

#include <cstdint>

constexpr uint32_t GCM_TILE_SLOTS = 15;
constexpr uint32_t GCM_ZCULL_SLOTS = 8;
constexpr uint32_t GCM_TILE_RECORD_BYTES = 36;
constexpr uint32_t GCM_ZCULL_RECORD_BYTES = 48;

struct GcmTileView {
    uint32_t tile, limit, pitch, compression, offset, size, base, bank, bound;
};
GcmTileView gcm_tile(uint32_t index);
struct GcmZcullView {
    uint32_t offset, width, height, cull_start, z_format, aa_format, direction, format, stencil_func, stencil_ref,
        stencil_mask, bound;
};
GcmZcullView gcm_zcull(uint32_t index);
// cellGcmSetZcull with its twelve arguments (the override row reads the last four from the stack).
uint32_t gcm_set_zcull(const uint32_t args[12]);
