// The system-event queue of cellSysutil before that library exists: what the network libraries
// queue for the game's system callbacks. Replaced by cellSysutil's own queue when it lands.
#pragma once

#include <cstdint>

// Queues {callback slot 0..3, status, parameter} for the game's system callbacks. This least form
// only records the event (the last 32 are kept) and delivers none.
void cellSysutilQueueEvent(uint32_t slot, uint32_t status, uint32_t param);

// The events recorded so far (at most the last 32, oldest first) and how many were queued in all.
struct SysutilLeastEvent {
    uint32_t slot;
    uint32_t status;
    uint32_t param;
};
uint32_t cellSysutil_least_events(SysutilLeastEvent *out, uint32_t max);
