// The event trace ring. Producers on any thread append under the lock held shared and claim their
// slot with one atomic increment, so they never wait on each other; starting a recording and
// reading the ring take the lock exclusively, which waits out every append in flight. When
// recording is off an append costs one load of the flag.
#include "runtime/diag/diag.h"

#include "platform/platform_thread.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

static_assert(sizeof(TraceRingRecord) == 24, "the ring's records are 24 bytes");

namespace {

struct TraceRing {
    std::atomic<bool> recording;
    // 64-bit so that a long recording cannot wrap the count back onto the stored records.
    std::atomic<uint64_t> events;
    std::shared_mutex lock;
    TraceRingRecord records[TRACE_RING_CAPACITY];
};

TraceRing s_ring;

}  // namespace

void trace_ring_event(uint32_t type, uint32_t a, uint32_t b) {
    if (!s_ring.recording.load(std::memory_order_relaxed)) return;
    std::shared_lock<std::shared_mutex> g(s_ring.lock);
    if (!s_ring.recording.load(std::memory_order_relaxed)) return;
    uint64_t slot = s_ring.events.fetch_add(1, std::memory_order_relaxed);
    if (slot >= TRACE_RING_CAPACITY) return;
    TraceRingRecord &r = s_ring.records[slot];
    r.counter = static_cast<int64_t>(platform_monotonic_ns());
    r.type = type;
    r.thread_id = static_cast<uint32_t>(platform_thread_id());
    r.a = a;
    r.b = b;
}

void trace_ring_set_recording(bool on) {
    if (on) {
        std::unique_lock<std::shared_mutex> g(s_ring.lock);
        s_ring.events.store(0, std::memory_order_relaxed);
        s_ring.recording.store(true, std::memory_order_relaxed);
    } else {
        s_ring.recording.exchange(false, std::memory_order_acq_rel);
    }
}

uint32_t trace_ring_read(TraceRingRecord *out, uint64_t *events) {
    std::unique_lock<std::shared_mutex> g(s_ring.lock);
    uint64_t n = s_ring.events.load(std::memory_order_relaxed);
    if (events != nullptr) *events = n;
    uint32_t stored = n < TRACE_RING_CAPACITY ? static_cast<uint32_t>(n) : TRACE_RING_CAPACITY;
    if (out != nullptr && stored != 0) std::memcpy(out, s_ring.records, stored * sizeof(TraceRingRecord));
    return stored;
}
