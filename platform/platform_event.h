// An event in the Windows sense: a flag with waiters, manual or auto reset.
// Portable (standard library only); any thread may set, reset or wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

constexpr uint32_t PLATFORM_WAIT_INFINITE = 0xFFFFFFFFu;

struct PlatformEvent {
    std::mutex lock;
    std::condition_variable cond;
    bool signaled = false;
    bool manual_reset = false;
};

void platform_event_init(PlatformEvent *ev, bool manual_reset, bool initially_signaled);

// Manual reset: wakes every waiter and stays set. Auto reset: releases exactly one waiter (now or
// the next to arrive) and clears itself as that waiter leaves.
void platform_event_set(PlatformEvent *ev);
void platform_event_reset(PlatformEvent *ev);

// True when the event was signalled within timeout_ms (PLATFORM_WAIT_INFINITE waits for ever).
bool platform_event_wait(PlatformEvent *ev, uint32_t timeout_ms);
