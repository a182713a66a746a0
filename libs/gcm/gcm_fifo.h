// What connects the game's command buffer to the frame clock: the kick event a PUT store signals,
// the fence queue that turns SET_REFERENCE commands into values of the control area's REF word at
// a controlled pace, and the recycle of the system command ring when the game's writers reach its
// end.
//
// Threads: pushes come from the walker (frame-clock thread); publications from the walker at the
// end of each walk and from any guest thread that loads REF (which only tries the REF lock, so
// pollers never block one another). Push and publication both run under the REF lock, so no value
// is published twice or lost other than by the overflow drop.
#pragma once

#include "libs/gcm/gcm_hooks.h"

#include <cstdint>

constexpr uint32_t GCM_FENCE_QUEUE_SIZE = 4096;

// Signals the kick event (creating it when needed).
void gcm_kick();
// Queues a reference value (the IO offset of its header is for the reference log only); drops the
// oldest when 4,096 are pending.
void gcm_fence_push(uint32_t value, uint32_t io_offset);
// Publishes the oldest pending value into REF, under the REF lock.
void gcm_fence_publish();
// Pending references.
uint32_t gcm_fence_pending();
// Whether the walker runs: a system context exists or the RSX system calls brought the RSX up.
bool gcm_walker_enabled();
// 1 while cellGcm_fifo_recycle runs on a guest thread.
bool gcm_recycle_in_progress();
// Tests: forget the switches read once (GCM_FIFO_KICK, GCM_REFLOG, GCM_REFPUB, GCM_RECDBG and the
// like); the second also empties the fence queue and forgets the poll pacing.
void gcm_fifo_reset_switches();
void gcm_fifo_reset_for_test();
