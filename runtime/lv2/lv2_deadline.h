// Microsecond timeouts of kernel waits as deadlines on the host's monotonic counter. Shared by every
// kernel wait (mutexes, semaphores, event queues and flags, timers); any thread may call these.
#pragma once

#include <cstdint>

// A point on the host counter. `at` is UINT64_MAX for a wait without limit.
struct Lv2Deadline {
    uint64_t at;
};

// Ticks per second of the host counter behind the deadlines (and of lv2_counter_now).
uint64_t lv2_counter_frequency();
// The host counter now; never goes back.
uint64_t lv2_counter_now();

// The deadline `timeout_us` microseconds from now; 0 means no limit. A timeout too large for the
// counter saturates to the counter's far end instead of wrapping into the past.
Lv2Deadline lv2_deadline_from_us(uint64_t timeout_us);

// Non-zero once the counter is at or past the deadline; always 0 for a deadline without limit.
int lv2_deadline_passed(Lv2Deadline d);

// Milliseconds left, rounded up, at most 0xFFFFFFFE; 0xFFFFFFFF for a deadline without limit.
uint32_t lv2_deadline_remaining_ms(Lv2Deadline d);
// Nanoseconds left (0 once passed); UINT64_MAX for a deadline without limit.
uint64_t lv2_deadline_remaining_ns(Lv2Deadline d);
