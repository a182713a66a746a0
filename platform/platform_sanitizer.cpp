#include "platform/platform_sanitizer.h"

#include <atomic>
#include <cstdio>

#ifndef VEXTOR_LEAK_CHECK
#define VEXTOR_LEAK_CHECK 0
#endif

#if VEXTOR_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

std::atomic<const char *> s_blind{nullptr};

}  // namespace

void platform_leak_check() {
#if VEXTOR_LEAK_CHECK
    if (const char *why = s_blind.load(std::memory_order_acquire)) {
        std::fprintf(stderr, "[platform] leak check skipped: %s\n", why);
        return;
    }
    __lsan_do_leak_check();
#endif
}

void platform_leak_check_blind(const char *why) {
    const char *none = nullptr;
    s_blind.compare_exchange_strong(none, why, std::memory_order_acq_rel);
}
