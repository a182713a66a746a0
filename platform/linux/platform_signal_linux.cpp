#include "platform/platform_signal.h"

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace {

std::atomic<int> s_pending{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler stores without a lock");

// Async-signal-safe: one atomic exchange, and _exit for a second request.
void on_stop_signal(int sig) {
    int first = s_pending.exchange(sig);
    if (first != 0) _exit(128 + sig);
}

}  // namespace

bool platform_stop_signals_install() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // Other threads' host calls go on after the handler; the request is polled, not delivered.
    sa.sa_flags = SA_RESTART;
    bool ok = true;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ok = sigaction(sig, &sa, nullptr) == 0 && ok;
    return ok;
}

int platform_stop_signal_pending() {
    return s_pending.load(std::memory_order_acquire);
}
