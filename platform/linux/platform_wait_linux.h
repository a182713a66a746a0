// Deadline waits of the Linux backend (thread joins, timed locks, sleeps). Deadlines are on the
// monotonic clock, so a wall-clock step neither cuts a wait short nor stretches it.
//
// GCC 12's ThreadSanitizer does not intercept the calls that take a clock (pthread_clockjoin_np,
// pthread_mutex_clocklock): there a timed join reads as a leaked thread followed by races with
// whatever comes after it, and a timed lock as no lock at all. Its build (VEXTOR_TSAN) waits with
// the wall-clock forms it does intercept (pthread_timedjoin_np, pthread_mutex_timedlock) in slices
// of at most 10 ms until the monotonic deadline has passed: the same results, and a clock step moves
// one slice at most.
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>

#ifndef VEXTOR_TSAN
#define VEXTOR_TSAN 0
#endif

inline timespec platform_deadline_after_ms(uint32_t ms) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += static_cast<time_t>(ms / 1000);
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// One wait ending at deadline (CLOCK_MONOTONIC). wait(until, wall_clock) makes one host wait that
// ends at *until, on the wall clock when wall_clock is set, else on the monotonic clock, and answers
// 0, ETIMEDOUT or another error number; the answer of the whole wait is the same.
template <typename Wait>
int platform_wait_until(const timespec &deadline, Wait wait) {
    if constexpr (!VEXTOR_TSAN) {
        return wait(&deadline, false);
    } else {
        constexpr int64_t SLICE_NS = 10000000;
        for (;;) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            int64_t left = (static_cast<int64_t>(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
                           (deadline.tv_nsec - now.tv_nsec);
            int64_t slice = left < 0 ? 0 : left < SLICE_NS ? left : SLICE_NS;
            timespec until{};
            clock_gettime(CLOCK_REALTIME, &until);
            until.tv_nsec += static_cast<long>(slice);
            if (until.tv_nsec >= 1000000000L) {
                until.tv_sec += 1;
                until.tv_nsec -= 1000000000L;
            }
            int rc = wait(&until, true);
            if (rc != ETIMEDOUT || left <= slice) return rc;
        }
    }
}
