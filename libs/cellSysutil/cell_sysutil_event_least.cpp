// Until cellSysutil exists nothing delivers system events: they are recorded, never delivered.
#include "libs/cellSysutil/cell_sysutil_event_least.h"

#include <mutex>

namespace {

// Newest events kept; older ones are overwritten in place.
constexpr uint32_t KEPT = 32;

struct LeastEvents {
    std::mutex lock;
    SysutilLeastEvent ring[KEPT];
    // Counts the events queued so far, including overwritten ones; total % KEPT is the next ring
    // slot to write.
    uint32_t total;
};

LeastEvents s_events{};

}  // namespace

void cellSysutilQueueEvent(uint32_t slot, uint32_t status, uint32_t param) {
    std::lock_guard<std::mutex> hold(s_events.lock);
    s_events.ring[s_events.total % KEPT] = SysutilLeastEvent{slot, status, param};
    s_events.total++;
}

uint32_t cellSysutil_least_events(SysutilLeastEvent *out, uint32_t max) {
    std::lock_guard<std::mutex> hold(s_events.lock);
    uint32_t kept = s_events.total < KEPT ? s_events.total : KEPT;
    // After 40 events, kept is 32 and first is 8, so copying starts at ring slot 8. A smaller max
    // cuts off the newest events.
    uint32_t first = s_events.total - kept;
    for (uint32_t i = 0; i < kept && i < max; i++) out[i] = s_events.ring[(first + i) % KEPT];
    return s_events.total;
}
