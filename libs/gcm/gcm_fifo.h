// What connects the game's command buffer to the frame clock on cellGcmSys's side: whether the
// library gave the walker work, and the recycle of the system command ring when the game's writers
// reach its end. The kick event a PUT store signals and the fence queue with its REF publication
// are the RSX front end's (gpu/rsx/gcm_fence.h, included here for this library's callers).
//
// Threads: the recycle runs on the guest thread that reached the ring's end and waits for the walker
// (frame-clock thread) to take its jump.
#pragma once

#include "gpu/rsx/gcm_fence.h"
#include "libs/gcm/gcm_hooks.h"

#include <cstdint>

// Whether the walker runs: a system context exists or the RSX system calls brought the RSX up.
bool gcm_walker_enabled();
// 1 while cellGcm_fifo_recycle runs on a guest thread.
bool gcm_recycle_in_progress();
// Tests: forget the switches read once (GCM_FIFO_KICK, GCM_REFLOG, GCM_REFPUB, GCM_RECDBG and the
// like); the second also empties the fence queue and forgets the poll pacing.
void gcm_fifo_reset_switches();
void gcm_fifo_reset_for_test();
