// A mutex shared by cooperating processes of the same user, named like a Windows "Local\..." mutex.
// Backed by an advisory lock on a lock file named after the mutex in the runtime folder; the file is
// never removed (removing it would let two holders lock two different files). A holder that dies
// releases the lock with its descriptors, so an abandoned mutex is simply acquired by the next waiter.
#pragma once

#include <cstdint>
#include <string>

struct PlatformNamedMutex {
    int fd = -1;
    bool held = false;
};

enum PlatformNamedMutexWait {
    PLATFORM_NAMED_MUTEX_ACQUIRED = 0,
    PLATFORM_NAMED_MUTEX_TIMEOUT = 1,
    PLATFORM_NAMED_MUTEX_FAILED = 2,
};

// The lock file that stands for the name: the runtime folder (platform_runtime_folder) joined with
// the name without its "Local\" or "Global\" prefix, separators replaced by '_', plus ".lock".
std::string platform_named_mutex_file(const char *name);

// Opens (creating when needed) the lock file; does not acquire. False when it cannot be opened.
bool platform_named_mutex_open(PlatformNamedMutex *mutex, const char *name);

// Tries to acquire for up to timeout_ms (PLATFORM_WAIT_INFINITE from platform_event.h waits for
// ever), polling because the host lock has no timeout of its own.
PlatformNamedMutexWait platform_named_mutex_wait(PlatformNamedMutex *mutex, uint32_t timeout_ms);

void platform_named_mutex_release(PlatformNamedMutex *mutex);

// Releases when held, then closes the descriptor.
void platform_named_mutex_close(PlatformNamedMutex *mutex);
