/*
 * Mutual exclusion by name, built on an advisory flock on a lock file in the runtime folder, so it
 * works between processes as well as between handles of one process. Open maps the name to a path
 * and keeps the descriptor, wait polls for the lock until its time limit, release gives it up, and
 * close releases first. The held flag tells wait and release whether this handle owns the lock.
 * Nothing here unlinks the lock file.
 */
#include "platform/platform_named_mutex.h"

#include "platform/platform_event.h"
#include "platform/platform_paths.h"
#include "platform/platform_thread.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// Only one prefix is stripped: Local\Global\x becomes Global_x.lock. A null name counts as empty.
std::string platform_named_mutex_file(const char *name) {
    std::string local = name ? name : "";
    for (const char *prefix : {"Local\\", "Global\\"}) {
        size_t len = strlen(prefix);
        if (local.compare(0, len, prefix) == 0) {
            local.erase(0, len);
            break;
        }
    }
    // Both separators go: '/' would point into a folder, and '\' is how the Windows names nest.
    for (char &c : local) {
        if (c == '/' || c == '\\') {
            c = '_';
        }
    }
    return platform_runtime_folder() + "/" + local + ".lock";
}

bool platform_named_mutex_open(PlatformNamedMutex *mutex, const char *name) {
    mutex->fd = -1;
    mutex->held = false;
    std::string path = platform_named_mutex_file(name);
    int fd;
    do {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return false;
    }
    mutex->fd = fd;
    return true;
}

PlatformNamedMutexWait platform_named_mutex_wait(PlatformNamedMutex *mutex, uint32_t timeout_ms) {
    if (mutex->fd < 0) {
        return PLATFORM_NAMED_MUTEX_FAILED;
    }
    // Waiting again on a held handle succeeds without a count, so a single release gives the lock
    // up.
    if (mutex->held) {
        return PLATFORM_NAMED_MUTEX_ACQUIRED;
    }
    uint64_t start = platform_monotonic_ns();
    uint64_t limit_ns = static_cast<uint64_t>(timeout_ms) * 1000000ull;
    // Short first naps keep a quick hand-over quick; later ones stay at a few ms so a long wait
    // costs little.
    uint32_t nap_ms = 1;
    for (;;) {
        if (flock(mutex->fd, LOCK_EX | LOCK_NB) == 0) {
            mutex->held = true;
            return PLATFORM_NAMED_MUTEX_ACQUIRED;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return PLATFORM_NAMED_MUTEX_FAILED;
        }
        uint64_t waited = platform_monotonic_ns() - start;
        if (timeout_ms != PLATFORM_WAIT_INFINITE && waited >= limit_ns) {
            return PLATFORM_NAMED_MUTEX_TIMEOUT;
        }
        uint64_t nap_ns = static_cast<uint64_t>(nap_ms) * 1000000ull;
        // The last nap is cut to the time left: with a 10 ms limit the naps are about 1, 2, 4 and
        // then 3 ms. A limit of 0 still gets one try at the lock.
        if (timeout_ms != PLATFORM_WAIT_INFINITE && nap_ns > limit_ns - waited) {
            nap_ns = limit_ns - waited;
        }
        platform_sleep_ns(nap_ns);
        if (nap_ms < 8) {
            nap_ms *= 2;
        }
    }
}

void platform_named_mutex_release(PlatformNamedMutex *mutex) {
    if (mutex->fd >= 0 && mutex->held) {
        flock(mutex->fd, LOCK_UN);
    }
    mutex->held = false;
}

void platform_named_mutex_close(PlatformNamedMutex *mutex) {
    platform_named_mutex_release(mutex);
    if (mutex->fd >= 0) {
        close(mutex->fd);
    }
    mutex->fd = -1;
}
