/*
 * Turns relative microsecond timeouts into absolute points on the monotonic nanosecond counter, so
 * a wait that is woken early can go on against the same end; UINT64_MAX marks no limit, and each
 * query tests it before reading the counter.
 */
#include "runtime/lv2/lv2_deadline.h"

#include "platform/platform_thread.h"

namespace {

constexpr uint64_t COUNTER_HZ = 1000000000ull;  // the counter is the monotonic clock in ns
constexpr uint64_t FAR_END = 0x7FFFFFFFFFFFFFFFull;  // past any reachable counter value

}  // namespace

uint64_t lv2_counter_frequency() {
    return COUNTER_HZ;
}

uint64_t lv2_counter_now() {
    return platform_monotonic_ns();
}

Lv2Deadline lv2_deadline_from_us(uint64_t timeout_us) {
    if (timeout_us == 0) return Lv2Deadline{UINT64_MAX};
    uint64_t now = lv2_counter_now();
    uint64_t room = now < FAR_END ? FAR_END - now : 0;
    constexpr uint64_t TICKS_PER_US = COUNTER_HZ / 1000000;
    // Dividing the room instead of multiplying the timeout keeps the product below from
    // overflowing.
    if (timeout_us > room / TICKS_PER_US) return Lv2Deadline{FAR_END};
    return Lv2Deadline{now + timeout_us * TICKS_PER_US};
}

int lv2_deadline_passed(Lv2Deadline d) {
    if (d.at == UINT64_MAX) return 0;
    return lv2_counter_now() >= d.at ? 1 : 0;
}

uint64_t lv2_deadline_remaining_ns(Lv2Deadline d) {
    if (d.at == UINT64_MAX) return UINT64_MAX;
    uint64_t now = lv2_counter_now();
    return now >= d.at ? 0 : d.at - now;
}

uint32_t lv2_deadline_remaining_ms(Lv2Deadline d) {
    if (d.at == UINT64_MAX) return 0xFFFFFFFFu;
    uint64_t ns = lv2_deadline_remaining_ns(d);
    // With 1 ns left this gives 0 + 1 = 1 ms, so 0 means passed.
    uint64_t ms = ns / 1000000 + (ns % 1000000 != 0 ? 1 : 0);
    return ms > 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<uint32_t>(ms);
}
