// Vertex attribute fetch: one attribute of one vertex as the RSX feeds it to the vertex program,
// four floats converted from the array's big-endian storage format, or the attribute's current
// value when its array is disabled. The renderer's bulk decoder uses it for single vertices and as
// its reference conversion.
//
// Thread: the frame-clock thread (reads RsxState and guest memory).
#pragma once

#include "gpu/rsx/rsx_state.h"

#include <cstdint>

// Attribute attr (0..15; others give nothing) of vertex index into out[4], read from guest memory.
void rsx_fetch_vertex_attrib(const RsxState *state, uint32_t attr, uint32_t index, float out[4]);
// The same, reading the vertex at base + stride x index when base is not null (an array the caller
// already resolved). Reads that would leave the guest-memory reservation keep the current value.
void rsx_fetch_attrib_convert(const RsxState *state, uint32_t attr, uint32_t index, float out[4],
                              const uint8_t *base);
// The host address of an enabled array's start; null when the array is disabled, its stride is 0
// or guest memory is not reserved.
const uint8_t *rsx_vertex_attrib_ptr(const RsxState *state, uint32_t attr);
// The big-endian float at p.
float rsx_load_be_float(const void *p);
// A 16-bit half as the RSX widens it: exponent 0 gives a signed zero, exponent 31 infinity or NaN
// with the mantissa kept.
float rsx_half_to_float(uint16_t half);
// Tests: forget the cached switches (PS3_CANARY_NOFETCH, VP_NOFREQ, VTX_TYPEDBG).
void rsx_fetch_reset_switches();
