// What connects the game's command stream to the frame clock on the RSX's side: the kick event a
// PUT store signals (the doorbell the idle frame clock waits on), and the fence queue that turns
// SET_REFERENCE commands into values of the control area's REF word at a controlled pace.
//
// Threads: pushes come from the walker (frame-clock thread); publications from the walker at the
// end of each walk and from any guest thread that loads REF (which only tries the REF lock, so
// pollers never block one another). Push and publication both run under the REF lock, so no value
// is published twice or lost other than by the overflow drop.
#pragma once

#include "platform/platform_event.h"

#include <cstdint>

constexpr uint32_t GCM_FENCE_QUEUE_SIZE = 4096;

// The auto-reset event that wakes the command-buffer walker (created once); null when it cannot be.
PlatformEvent *cellGcm_fifo_kick_event();
// Signals the kick event (creating it when needed).
void gcm_kick();
// Waits up to ms on the FIFO kick event (a guest store to PUT signals it); sleeps instead when
// GCM_FIFO_KICK starts with '0' or the event cannot be had.
void cellGcm_fifo_kick_wait(uint32_t ms);

// Queues a reference value (the IO offset of its header is for the reference log only); drops the
// oldest when 4,096 are pending.
void gcm_fence_push(uint32_t value, uint32_t io_offset);
// Publishes the oldest pending value into REF, under the REF lock.
void gcm_fence_publish();
// Pending references.
uint32_t gcm_fence_pending();
// Called by the 32-bit load slow path right before it reads REF.
void cellGcm_ref_on_poll();
// Counts queued reference values published into REF (read only).
int64_t gcm_ref_publish_count();

// Tests: forget the switches read once (GCM_FIFO_KICK, GCM_REFLOG, GCM_REFPUB); the second also
// empties the fence queue and forgets the poll pacing.
void gcm_fence_reset_switches();
void gcm_fence_reset_for_test();
