#include "platform/platform_sanitizer.h"

#include <atomic>
#include <cstdio>

#ifndef VEXTOR_LEAK_CHECK
#define VEXTOR_LEAK_CHECK 0
#endif
#ifndef VEXTOR_TSAN
#define VEXTOR_TSAN 0
#endif

#if VEXTOR_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

std::atomic<const char *> s_blind{nullptr};
std::atomic<unsigned> s_race_reports{0};

// ThreadSanitizer's own exit code for a run that made reports.
constexpr int kTsanReportExitCode = 66;

}  // namespace

#if VEXTOR_TSAN
// The sanitizer runtime calls this for every report it prints (suppressed ones never reach it),
// from inside its own report machinery: nothing here for it to instrument.
extern "C" __attribute__((no_sanitize_thread)) void __tsan_on_report(const void *) {
    s_race_reports.fetch_add(1, std::memory_order_relaxed);
}
#endif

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

int platform_sanitizer_exit_code(int code) {
    if (VEXTOR_TSAN && s_race_reports.load(std::memory_order_relaxed) != 0) return kTsanReportExitCode;
    return code;
}
