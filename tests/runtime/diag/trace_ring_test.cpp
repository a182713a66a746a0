#include "runtime/diag/diag.h"

#include "runtime/memory/vm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace {

std::vector<TraceRingRecord> read_all(uint64_t *events) {
    std::vector<TraceRingRecord> out(TRACE_RING_CAPACITY);
    uint32_t n = trace_ring_read(out.data(), events);
    out.resize(n);
    return out;
}

}  // namespace

TEST(TraceRing, NothingIsRecordedUntilRecordingStarts) {
    trace_ring_event(2, 1, 2);
    uint64_t events = 99;
    EXPECT_TRUE(read_all(&events).empty());
    EXPECT_EQ(events, 0u);

    trace_ring_set_recording(true);
    trace_ring_event(4, 0xAAAA, 0xBBBB);
    trace_ring_set_recording(false);
    trace_ring_event(4, 1, 1);  // after the stop: not counted
    std::vector<TraceRingRecord> r = read_all(&events);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(events, 1u);
    EXPECT_EQ(r[0].type, 4u);
    EXPECT_EQ(r[0].a, 0xAAAAu);
    EXPECT_EQ(r[0].b, 0xBBBBu);
    EXPECT_NE(r[0].counter, 0);
    EXPECT_NE(r[0].thread_id, 0u);

    // A new recording starts from an empty ring.
    trace_ring_set_recording(true);
    EXPECT_TRUE(read_all(&events).empty());
    EXPECT_EQ(events, 0u);
    trace_ring_event(5, 7, 8);
    r = read_all(&events);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, 5u);
    EXPECT_EQ(r[0].a, 7u);
    trace_ring_set_recording(false);
}

// Several producers overrun the ring: every event is counted, the first 131,072 are stored, and
// each producer's stored events are exactly its first ones, in order and without gaps.
TEST(TraceRing, ManyProducersFillTheRingAndTheRestAreCountedOnly) {
    constexpr uint32_t PRODUCERS = 8;
    constexpr uint32_t PER_PRODUCER = 20000;
    trace_ring_set_recording(true);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (uint32_t p = 0; p < PRODUCERS; p++) {
        threads.emplace_back([p, &go] {
            while (!go.load()) std::this_thread::yield();
            for (uint32_t i = 0; i < PER_PRODUCER; i++) trace_ring_event(3, p, i);
        });
    }
    go.store(true);
    // Reads while the producers run never see a claimed slot that is not yet filled.
    std::vector<TraceRingRecord> snapshot(TRACE_RING_CAPACITY);
    for (int k = 0; k < 20; k++) {
        uint32_t n = trace_ring_read(snapshot.data(), nullptr);
        for (uint32_t i = 0; i < n; i++) {
            ASSERT_EQ(snapshot[i].type, 3u) << "slot " << i;
            ASSERT_LT(snapshot[i].a, PRODUCERS);
        }
    }
    for (std::thread &t : threads) t.join();

    uint64_t events = 0;
    std::vector<TraceRingRecord> r = read_all(&events);
    EXPECT_EQ(events, uint64_t{PRODUCERS} * PER_PRODUCER);
    ASSERT_EQ(r.size(), TRACE_RING_CAPACITY);
    std::map<uint32_t, uint32_t> next;        // producer -> next expected sequence number
    std::map<uint32_t, int64_t> last_time;    // producer -> counter of its previous event
    std::map<uint32_t, uint32_t> thread_of;   // producer -> host thread id
    for (const TraceRingRecord &e : r) {
        ASSERT_EQ(e.type, 3u);
        ASSERT_LT(e.a, PRODUCERS);
        ASSERT_EQ(e.b, next[e.a]) << "producer " << e.a;
        next[e.a]++;
        if (last_time.count(e.a) != 0) {
            EXPECT_GE(e.counter, last_time[e.a]);
        }
        last_time[e.a] = e.counter;
        auto it = thread_of.find(e.a);
        if (it == thread_of.end()) {
            thread_of[e.a] = e.thread_id;
        } else {
            EXPECT_EQ(it->second, e.thread_id);
        }
    }
    uint64_t stored = 0;
    for (auto &[p, n] : next) stored += n;
    EXPECT_EQ(stored, TRACE_RING_CAPACITY);
    trace_ring_set_recording(false);
}

// Bulk host writes into the audio ring window are one of the ring's producers.
TEST(TraceRing, HostWritesIntoTheAudioWindowAreTraced) {
    ASSERT_TRUE(vm_reserve());
    trace_ring_set_recording(true);
    vm_note_host_write(0x58200040u, 0x100);
    vm_note_host_write(0x58300000u, 0x100);  // outside the window
    trace_ring_set_recording(false);
    uint64_t events = 0;
    std::vector<TraceRingRecord> r = read_all(&events);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, 1u);
    EXPECT_EQ(r[0].a, 0x58200040u);
    EXPECT_EQ(r[0].b, 0x100u);
}
