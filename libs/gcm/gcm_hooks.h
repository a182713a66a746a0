// What the core calls of the GCM command front end, through the hook records it declares (VmHooks,
// HleHooks, Lv2TableHooks): the doorbell on PUT, the REF publication, and the game's pending
// vblank/flip/user handlers. The doorbell and the REF publication are the RSX front end's
// (gpu/rsx/gcm_fence.h); the handlers are cellGcmSys's.
#pragma once

#include "gpu/rsx/gcm_fence.h"

// Runs the game's pending vblank, flip and user handlers on the calling thread.
int cellGcm_run_pending_handlers();
