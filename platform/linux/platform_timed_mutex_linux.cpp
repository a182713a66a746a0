/*
 * Keeps a pthread mutex inside the object's own storage, so the object must stay at one address
 * from construction to destruction; the try calls answer false for a host error just as for a
 * timeout.
 */
#include "platform/platform_timed_mutex.h"

#include "platform/linux/platform_wait_linux.h"

#include <pthread.h>

namespace {

static_assert(sizeof(pthread_mutex_t) <= sizeof(PlatformTimedMutex::host), "the host's mutex must fit");

pthread_mutex_t *host_mutex(PlatformTimedMutex *m) {
    return reinterpret_cast<pthread_mutex_t *>(m->host);
}

}  // namespace

// With recursive set, the owner may lock again and must unlock as many times; without it, a second
// lock() by the owner deadlocks.
PlatformTimedMutex::PlatformTimedMutex(bool recursive) : host{} {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
    pthread_mutex_init(host_mutex(this), &attr);
    pthread_mutexattr_destroy(&attr);
}

PlatformTimedMutex::~PlatformTimedMutex() {
    pthread_mutex_destroy(host_mutex(this));
}

void PlatformTimedMutex::lock() {
    pthread_mutex_lock(host_mutex(this));
}

bool PlatformTimedMutex::try_lock() {
    return pthread_mutex_trylock(host_mutex(this)) == 0;
}

// The deadline is fixed once, before waiting, so repeated slices share one timeout; 0 ms still
// takes a free mutex.
bool PlatformTimedMutex::try_lock_for_ms(uint32_t timeout_ms) {
    pthread_mutex_t *m = host_mutex(this);
    return platform_wait_until(platform_deadline_after_ms(timeout_ms), [m](const timespec *until, bool wall_clock) {
               return wall_clock ? pthread_mutex_timedlock(m, until) : pthread_mutex_clocklock(m, CLOCK_MONOTONIC, until);
           }) == 0;
}

void PlatformTimedMutex::unlock() {
    pthread_mutex_unlock(host_mutex(this));
}
