// What the core calls of the GCM command front end, through the hook records it declares
// (VmHooks, HleHooks, Lv2TableHooks): the doorbell on PUT, the REF publication, and the game's
// pending vblank/flip/user handlers.
#pragma once

#include "platform/platform_event.h"

// Runs the game's pending vblank, flip and user handlers on the calling thread.
int cellGcm_run_pending_handlers();
// Called by the 32-bit load slow path right before it reads REF.
void cellGcm_ref_on_poll();
// The auto-reset event that wakes the command-buffer walker (created once); null when it cannot be.
PlatformEvent *cellGcm_fifo_kick_event();

// Fills the core's hooks with the front end's calls: the doorbell and the REF poll of guest memory,
// the pending handlers and the REF count of firmware dispatch, the RSX system calls of the LV2
// table. Called at registration (before the LV2 table is built) and again by cellGcmInit, so a
// process that uses the library without the runner's start-up gets them too. Idempotent.
void gcm_register();
