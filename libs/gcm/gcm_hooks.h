// What the core calls of the GCM command front end, through the hook records it declares (VmHooks,
// HleHooks, Lv2TableHooks): the doorbell on PUT, the REF publication, and the game's pending
// vblank/flip/user handlers. The doorbell and the REF publication are the RSX front end's
// (gpu/rsx/gcm_fence.h); the handlers are cellGcmSys's.
#pragma once

#include "gpu/rsx/gcm_fence.h"

#include <atomic>
#include <cstdint>

// Runs the game's pending vblank, flip and user handlers on the calling thread.
int cellGcm_run_pending_handlers();
// The two words it reads first (nothing pends while both are zero), for the core's inline test.
const std::atomic<uint32_t> *cellGcm_pending_bits_word();
const std::atomic<uint64_t> *cellGcm_pending_user_word();
