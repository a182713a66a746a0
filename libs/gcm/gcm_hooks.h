// What the core calls of the GCM command front end: the doorbell on PUT, the REF publication, and the
// game's pending vblank/flip/user handlers. Until the front end lands: no handlers pend, nothing is
// queued for REF, and the kick event exists but nobody waits on it.
#pragma once

#include "platform/platform_event.h"

// Runs the game's pending vblank, flip and user handlers on the calling thread.
int cellGcm_run_pending_handlers();
// Called by the 32-bit load slow path right before it reads REF.
void cellGcm_ref_on_poll();
// The auto-reset event that wakes the command-buffer walker (created once); null when it cannot be.
PlatformEvent *cellGcm_fifo_kick_event();
