// The guest time base: the host's monotonic clock since the first read, at 79.8 MHz. One origin for
// the whole process, taken by whichever thread reads first.

#include "platform/platform_thread.h"
#include "runtime/ppu/ppu_ops_int.h"

#include <atomic>

namespace {

constexpr uint64_t TB_CLOCK_HZ = 1000000000u;  // platform_monotonic_ns counts nanoseconds

// Origin + 1, so that 0 can mean "not taken yet" whatever the clock's own origin is.
std::atomic<uint64_t> g_tb_origin_plus_one{0};

}  // namespace

uint64_t ppu_get_timebase() {
    uint64_t now = platform_monotonic_ns();
    uint64_t origin = g_tb_origin_plus_one.load(std::memory_order_acquire);
    if (origin == 0) {
        uint64_t mine = now + 1;
        if (g_tb_origin_plus_one.compare_exchange_strong(origin, mine, std::memory_order_acq_rel))
            origin = mine;
    }
    origin -= 1;
    // A thread that read the clock just before another thread's first read set a later origin.
    if (now <= origin) return 0;
    return ppu_timebase_ticks(now - origin, TB_CLOCK_HZ);
}
