// What the RSX's display side keeps for the renderer and the services beside it: the number of flips
// requested so far, and the texture-remap notes the texture cache takes from.
//
// Threads: flip requests come from guest threads (cellGcmSys's flip calls) and from the walker
// (frame-clock thread); any thread reads the count. The remap notes are the renderer's.
#pragma once

#include <cstdint>

// The number of flips the guest has requested so far (plain read).
uint32_t cellGcm_flip_request_count();
// Counts one flip request (after the perf flip snapshot of its number, when the accounting is on).
void gcm_count_flip_request();

// The texture-remap table (nothing adds entries: a take answers 0).
uint32_t cellGcm_take_tex_remap(uint32_t key);
void cellGcm_reset_tex_remap();
