#include "platform/platform_event.h"

#include <chrono>

void platform_event_init(PlatformEvent *ev, bool manual_reset, bool initially_signaled) {
    std::lock_guard<std::mutex> guard(ev->lock);
    ev->manual_reset = manual_reset;
    ev->signaled = initially_signaled;
}

void platform_event_set(PlatformEvent *ev) {
    std::lock_guard<std::mutex> guard(ev->lock);
    ev->signaled = true;
    // An auto-reset event frees one waiter only, so waking more would just make the others go back
    // to sleep; a manual-reset event frees everybody.
    if (ev->manual_reset) {
        ev->cond.notify_all();
    } else {
        ev->cond.notify_one();
    }
}

void platform_event_reset(PlatformEvent *ev) {
    std::lock_guard<std::mutex> guard(ev->lock);
    ev->signaled = false;
}

bool platform_event_wait(PlatformEvent *ev, uint32_t timeout_ms) {
    std::unique_lock<std::mutex> guard(ev->lock);
    auto is_set = [ev] { return ev->signaled; };
    bool got;
    if (timeout_ms == PLATFORM_WAIT_INFINITE) {
        ev->cond.wait(guard, is_set);
        got = true;
    } else {
        // wait_for re-checks the flag under the lock when the time runs out, so a set that races
        // with the timeout is still consumed here rather than lost.
        got = ev->cond.wait_for(guard, std::chrono::milliseconds(timeout_ms), is_set);
    }
    if (got && !ev->manual_reset) {
        ev->signaled = false;
    }
    return got;
}
