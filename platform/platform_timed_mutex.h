// A mutex whose waiter can give up after a time, recursive or not. It meets the standard library's
// Lockable requirements (lock, try_lock, unlock), so std::lock_guard and std::unique_lock take it.
// Any thread may use it; only the owner unlocks. (The host's own timed lock is the one the
// sanitizer builds see; see platform/linux/platform_wait_linux.h.)
#pragma once

#include <cstdint>

struct PlatformTimedMutex {
    explicit PlatformTimedMutex(bool recursive = false);
    ~PlatformTimedMutex();
    PlatformTimedMutex(const PlatformTimedMutex &) = delete;
    PlatformTimedMutex &operator=(const PlatformTimedMutex &) = delete;

    void lock();
    bool try_lock();
    // True when the mutex was taken within timeout_ms.
    bool try_lock_for_ms(uint32_t timeout_ms);
    void unlock();

    alignas(16) unsigned char host[64];  // backend data: the host's mutex
};
