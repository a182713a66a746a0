/*
 * Drives the lv2 event queues, ports and flags as a guest thread would: arguments go into r3
 * upward, the handler is called directly, and its answer is compared with a return code, with
 * registers r4 to r7 or with big-endian words in guest memory. The fixture prepares guest memory
 * and wraps the create and receive calls that the tests share. Blocking calls run in a second
 * thread, which gets 20 ms to settle into its wait before the test releases it. Port tests also
 * install a rerun hook to decide whether a sent event is taken from the staged table or falls
 * through to the queue. Many tests count on ids starting at 1, so they need tables that no earlier
 * test has filled.
 */
#include "runtime/lv2/lv2_event.h"

#include "runtime/lv2/lv2.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/spu/spu_interp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The entry of the staged-event table that holds an event for a queue, or null.
const SpuStagedEvent *staged_for(uint32_t queue) {
    // An entry counts only while its flag is non-zero, so a queue id left behind in a free entry
    // does not match. The result points into the shared table, not to a copy.
    for (const SpuStagedEvent &e : spu_staged_events)
        if (e.flag.load() != 0 && e.queue.load() == queue) return &e;
    return nullptr;
}

constexpr uint32_t MEM = 0x10010000u;  // scratch guest memory for ids, events and patterns
// A four-byte access here would end at 0x100000002, beyond 32-bit addresses.
constexpr uint32_t BAD = 0xFFFFFFFEu;  // every range from here leaves the guest window

// Handlers return 64 bits while the CELL_ codes are 32-bit constants, so most error checks compare
// the low word only. HostileArgumentsAnswerTheirCodes checks the full width through lv2_result.
uint32_t r32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

// Helpers are static and keep no state in the fixture, so waiter threads can call them too. The
// create helpers share fixed id words in guest memory, so calls to the same one must not overlap.
class EvtTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        // Static because registration may keep the pointer beyond SetUp; the tests call the
        // handlers by name and never look them up here.
        static Lv2SyscallHandler table[LV2_SYSCALL_COUNT];
        lv2_event_register(table);
        // Clears 64 KiB of scratch, so an output word that no call has written reads as 0.
        std::memset(vm_base + MEM, 0, 0x10000);
    }

    // A fresh context with the given arguments in r3.. and a distinct thread id.
    static PpuContext args(std::initializer_list<uint64_t> a, uint64_t tid = 1) {
        // Value-initialised, so each argument left out of the list reaches the handler as 0.
        PpuContext c{};
        int r = 3;
        for (uint64_t v : a) c.gpr[r++] = v;
        c.tid = tid;
        return c;
    }
    // The context is dropped on return, so results that a handler leaves in r4 to r7 are lost
    // here; receive() exists for those.
    static uint64_t call(uint64_t (*fn)(PpuContext *), std::initializer_list<uint64_t> a) {
        PpuContext c = args(a);
        return fn(&c);
    }

    // The id comes back through guest memory at MEM. EXPECT does not stop the test, so after a
    // failed create the returned value is simply whatever word MEM holds.
    static uint32_t make_queue(uint64_t size, uint64_t key = 0) {
        EXPECT_EQ(call(sys_event_queue_create, {MEM, 0, key, size}), 0u);
        return vm_peek32(MEM);
    }
    // Uses MEM + 4, apart from the queue id at MEM and the port id at MEM + 8, so making one kind
    // of object leaves the last id of another kind in place.
    static uint32_t make_flag(uint64_t init) {
        EXPECT_EQ(call(sys_event_flag_create, {MEM + 4, 0, init}), 0u);
        return vm_peek32(MEM + 4);
    }
    // The name becomes the source of each event sent through the connected port: PortSendPaths
    // creates one with 0x1234 and finds it in r4.
    static uint32_t make_port(uint64_t name) {
        EXPECT_EQ(call(sys_event_port_create, {MEM + 8, 1, name}), 0u);
        return vm_peek32(MEM + 8);
    }
    // Receive with the event written to `addr`; returns the context for r3..r7.
    static PpuContext receive(uint32_t q, uint64_t timeout, uint32_t addr = 0, uint64_t tid = 1) {
        // With address 0 the event is delivered in r4 to r7 only: source, then the three data
        // words. The handler's return value is stored in r3, so one context carries both status
        // and event.
        PpuContext c = args({q, addr, timeout}, tid);
        c.gpr[3] = sys_event_queue_receive(&c);
        return c;
    }
};

// Truncates to whole milliseconds: 5.9 ms reads as 5. A lower bound that passes has therefore
// really elapsed. The steady clock keeps wall-clock changes out of the measurement.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point t0) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

TEST_F(EvtTest, QueueDepthIsClampedAndAFullQueueRefuses) {
    struct Case {
        uint64_t size;
        uint32_t depth;
    };
    // Sizes 0 and 200 both end up as 127. The last case shows that the size is judged in 64 bits:
    // cut to its low word, 0x100000001 would be 1 and the second push would already be refused.
    for (Case c : {Case{0, 127}, Case{200, 127}, Case{1, 1}, Case{127, 127}, Case{0x100000001ull, 127}}) {
        uint32_t q = make_queue(c.size);
        for (uint32_t i = 0; i < c.depth; ++i) ASSERT_EQ(evt_queue_push(q, 0, i, 0, 0), 0) << c.size;
        EXPECT_EQ(evt_queue_push(q, 0, 999, 0, 0), -1) << c.size;
        // The refused push overwrote nothing: the first event is still the oldest.
        EXPECT_EQ(receive(q, 0).gpr[5], 0u);
        // The receive above freed exactly one place, so one more push fits again.
        EXPECT_EQ(evt_queue_push(q, 0, 1000, 0, 0), 0);
        EXPECT_EQ(call(sys_event_queue_destroy, {q}), 0u);
    }
}

// Five rounds of 100 move 500 events through a ring of 127, so positions wrap during the second
// round, after its 27th push. At most 100 events are pending, so no push may be refused.
TEST_F(EvtTest, EventsKeepPushOrderAcrossRingWrapAndAreWrittenBigEndian) {
    uint32_t q = make_queue(127);
    uint64_t next_in = 0, next_out = 0;
    for (int round = 0; round < 5; ++round) {
        // The complement fills the upper half of the word with ones, so a path that kept only 32
        // bits would fail the comparison.
        for (int i = 0; i < 100; ++i, ++next_in) ASSERT_EQ(evt_queue_push(q, 0xAB00 + next_in, next_in, ~next_in, 7), 0);
        for (int i = 0; i < 100; ++i, ++next_out) {
            PpuContext c = receive(q, 0, MEM + 0x100);
            ASSERT_EQ(c.gpr[3], 0u);
            EXPECT_EQ(c.gpr[4], 0xAB00 + next_out);
            EXPECT_EQ(c.gpr[5], next_out);
            EXPECT_EQ(c.gpr[6], ~next_out);
            EXPECT_EQ(c.gpr[7], 7u);
            EXPECT_EQ(vm_peek64(MEM + 0x100), 0xAB00 + next_out);
            EXPECT_EQ(vm_peek64(MEM + 0x108), next_out);
            EXPECT_EQ(vm_peek64(MEM + 0x110), ~next_out);
            EXPECT_EQ(vm_peek64(MEM + 0x118), 7u);
        }
    }
    // The last event carried 499, which is 0x1F3, so the final byte of its second doubleword must
    // be 0xF3.
    EXPECT_EQ(vm_base[MEM + 0x108 + 7], static_cast<uint8_t>(next_out - 1));  // low byte last
}

TEST_F(EvtTest, ReceiveTimeouts) {
    uint32_t q = make_queue(4);
    auto t0 = std::chrono::steady_clock::now();
    // Timeouts are in microseconds. Those from 1 to 999 expire without a real wait; the 50 ms
    // limit is loose to allow for a slow machine.
    EXPECT_EQ(r32(receive(q, 500).gpr[3]), CELL_ETIMEDOUT);
    EXPECT_EQ(r32(receive(q, 1).gpr[3]), CELL_ETIMEDOUT);
    EXPECT_LT(elapsed_ms(t0), 50u);

    t0 = std::chrono::steady_clock::now();
    // 5000 µs must really be waited out: at least 5 ms, with a generous upper limit for scheduling
    // delays.
    EXPECT_EQ(r32(receive(q, 5000).gpr[3]), CELL_ETIMEDOUT);
    uint64_t ms = elapsed_ms(t0);
    EXPECT_GE(ms, 5u);
    EXPECT_LT(ms, 500u);

    // A 1..999 µs receive takes a pending event without waiting.
    evt_queue_push(q, 1, 2, 3, 4);
    EXPECT_EQ(receive(q, 999).gpr[6], 3u);

    // Timeout 0 and a huge timeout both wait until a push arrives.
    for (uint64_t timeout : {0ull, ~0ull, 0xFFFFFFFFFFFFFC00ull}) {
        // The thread stores the received word plus one, so 0 can only mean that it has not
        // returned yet; the pushed 41 shows up as 42. The two huge timeouts lie within 1024 of
        // 2^64, where adding them to a clock reading could wrap round and expire at once.
        std::atomic<uint64_t> got{0};
        std::thread t([&] { got = receive(q, timeout, 0, 2).gpr[5] + 1; });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(got.load(), 0u);
        evt_queue_push(q, 0, 41, 0, 0);
        t.join();
        EXPECT_EQ(got.load(), 42u) << timeout;
    }
}

// A waiter must learn why it was released: destroying the queue gives CELL_ESRCH, cancelling gives
// CELL_ECANCELED.
TEST_F(EvtTest, DestroyAndCancelReleaseWaiters) {
    struct Case {
        bool cancel_first;
        uint32_t expect;
    };
    for (Case c : {Case{false, CELL_ESRCH}, Case{true, CELL_ECANCELED}}) {
        uint32_t q = make_queue(4);
        // Starts at 1, which neither outcome produces, so an unchanged value shows that the waiter
        // is still blocked.
        std::atomic<uint32_t> rc{1};
        std::thread t([&] { rc = r32(receive(q, 0, 0, 2).gpr[3]); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(rc.load(), 1u);
        if (c.cancel_first) {
            evt_queue_cancel(q);
        } else {
            EXPECT_EQ(call(sys_event_queue_destroy, {q}), 0u);
            // The slot is reused at once; the old waiter must not take the new queue's event.
            uint32_t q2 = make_queue(4);
            EXPECT_EQ(q2, q);
            evt_queue_push(q2, 0, 5, 0, 0);
        }
        t.join();
        EXPECT_EQ(rc.load(), c.expect);
        if (c.cancel_first) {
            // Cancellation outlasts the waiter it released: a later receive with timeout 0 returns
            // at once instead of blocking, until the queue is uncancelled.
            EXPECT_EQ(r32(receive(q, 0).gpr[3]), CELL_ECANCELED);
            evt_queue_uncancel(q);
            evt_queue_push(q, 0, 9, 0, 0);
            EXPECT_EQ(receive(q, 0).gpr[5], 9u);
        } else {
            // Event 5 is still in the new queue, so the old waiter left without consuming it.
            EXPECT_EQ(receive(q, 0).gpr[5], 5u);
        }
        EXPECT_EQ(call(sys_event_queue_destroy, {q}), 0u);
    }
}

TEST_F(EvtTest, CancelledQueueStillDeliversPendingEvents) {
    uint32_t q = make_queue(4);
    evt_queue_push(q, 0, 1, 0, 0);
    evt_queue_cancel(q);
    // Cancelling does not discard what is queued. Only once the ring is empty does the cancelled
    // state show, and then it comes before the timeout, as the 5000 µs receive below confirms.
    EXPECT_EQ(receive(q, 0).gpr[5], 1u);
    EXPECT_EQ(r32(receive(q, 0).gpr[3]), CELL_ECANCELED);
    EXPECT_EQ(r32(receive(q, 5000).gpr[3]), CELL_ECANCELED);
}

TEST_F(EvtTest, TryReceiveCountsAndDiscards) {
    uint32_t q = make_queue(16);
    for (int i = 0; i < 6; ++i) evt_queue_push(q, 0, 10 + i, 0, 0);
    // Arguments are queue, event array, maximum count and address of the count taken. A maximum of
    // 0 still takes one event here, the one carrying 10.
    EXPECT_EQ(call(sys_event_queue_tryreceive, {q, MEM + 0x100, 0, MEM + 0x20}), 0u);
    EXPECT_EQ(vm_peek32(MEM + 0x20), 1u);
    EXPECT_EQ(vm_peek64(MEM + 0x108), 10u);
    // With a null array the events are removed but stored nowhere: 11 and 12 are gone, so the next
    // call starts at 13.
    EXPECT_EQ(call(sys_event_queue_tryreceive, {q, 0, 2, MEM + 0x20}), 0u);
    EXPECT_EQ(vm_peek32(MEM + 0x20), 2u);
    // Asking for ten returns the three that remain. Events lie 32 bytes apart and their first data
    // word is at offset 8, hence 0x108, 0x128 and 0x148.
    EXPECT_EQ(call(sys_event_queue_tryreceive, {q, MEM + 0x100, 10, MEM + 0x20}), 0u);
    EXPECT_EQ(vm_peek32(MEM + 0x20), 3u);
    EXPECT_EQ(vm_peek64(MEM + 0x108), 13u);
    EXPECT_EQ(vm_peek64(MEM + 0x128), 14u);
    EXPECT_EQ(vm_peek64(MEM + 0x148), 15u);
    // A leftover 77 would expose a call that skips the count. An empty queue is a success with
    // count 0, not an error.
    vm_poke32(MEM + 0x20, 77);
    EXPECT_EQ(call(sys_event_queue_tryreceive, {q, MEM + 0x100, 4, MEM + 0x20}), 0u);
    EXPECT_EQ(vm_peek32(MEM + 0x20), 0u);
    // Drain empties the ring.
    evt_queue_push(q, 0, 1, 0, 0);
    EXPECT_EQ(call(sys_event_queue_drain, {q}), 0u);
    EXPECT_EQ(r32(receive(q, 500).gpr[3]), CELL_ETIMEDOUT);
}

TEST_F(EvtTest, HostileArgumentsAnswerTheirCodes) {
    uint32_t q = make_queue(4);
    uint32_t f = make_flag(1);
    uint32_t p = make_port(1);
    struct Case {
        uint64_t (*fn)(PpuContext *);
        std::vector<uint64_t> a;
        uint32_t expect;
    };
    // Only q, f and p are live, so q + 1, f + 1 and p + 1 name free slots, while 0, 129 and 257
    // fall outside the one-based tables. The id 0x100000001 must not be cut down to 1. From
    // 0xFFFFFF00 there is room for 8 events of 32 bytes, so a request for 127 runs off the end of
    // the address range. Port p stays unconnected throughout, which is why sending and
    // disconnecting give CELL_ENOTCONN.
    std::vector<Case> cases = {
        {sys_event_queue_create, {BAD, 0, 0, 4}, CELL_EFAULT},
        {sys_event_queue_create, {MEM, BAD, 0, 4}, CELL_EFAULT},
        {sys_event_queue_destroy, {0}, CELL_ESRCH},
        {sys_event_queue_destroy, {129}, CELL_ESRCH},
        {sys_event_queue_destroy, {q + 1}, CELL_ESRCH},
        {sys_event_queue_receive, {0, 0, 0}, CELL_ESRCH},
        {sys_event_queue_receive, {0x100000001ull, 0, 0}, CELL_ESRCH},
        {sys_event_queue_receive, {q + 1, 0, 0}, CELL_ESRCH},
        {sys_event_queue_receive, {q, BAD, 0}, CELL_EFAULT},
        {sys_event_queue_tryreceive, {q, BAD, 1, 0}, CELL_EFAULT},
        {sys_event_queue_tryreceive, {q, MEM, 1, BAD}, CELL_EFAULT},
        {sys_event_queue_tryreceive, {q, 0xFFFFFF00u, 127, 0}, CELL_EFAULT},
        {sys_event_queue_tryreceive, {200, 0, 1, 0}, CELL_ESRCH},
        {sys_event_queue_drain, {q + 1}, CELL_ESRCH},
        {sys_event_port_create, {BAD, 1, 0}, CELL_EFAULT},
        {sys_event_port_destroy, {257}, CELL_ESRCH},
        {sys_event_port_destroy, {p + 1}, CELL_ESRCH},
        {sys_event_port_connect_local, {p, 0}, CELL_ESRCH},
        {sys_event_port_connect_local, {p, q + 1}, CELL_ESRCH},
        {sys_event_port_connect_local, {p + 1, q}, CELL_ESRCH},
        {sys_event_port_connect_local, {0, q}, CELL_ESRCH},
        {sys_event_port_disconnect, {p}, CELL_ENOTCONN},
        {sys_event_port_disconnect, {p + 1}, CELL_ESRCH},
        {sys_event_port_send, {0, 1, 2, 3}, CELL_ESRCH},
        {sys_event_port_send, {300, 1, 2, 3}, CELL_ESRCH},
        {sys_event_port_send, {p, 1, 2, 3}, CELL_ENOTCONN},
        {sys_event_flag_create, {BAD, 0, 0}, CELL_EFAULT},
        {sys_event_flag_destroy, {f + 1}, CELL_ESRCH},
        {sys_event_flag_destroy, {0}, CELL_ESRCH},
        {sys_event_flag_wait, {257, 1, 0, 0, 0}, CELL_ESRCH},
        {sys_event_flag_wait, {f + 1, 1, 0, 0, 0}, CELL_ESRCH},
        {sys_event_flag_wait, {f, 1, 0, BAD, 0}, CELL_EFAULT},
        {sys_event_flag_trywait, {f, 2, 0, 0}, CELL_EBUSY},
        {sys_event_flag_trywait, {f, 1, 0, BAD}, CELL_EFAULT},
        {sys_event_flag_trywait, {0, 1, 0, 0}, CELL_ESRCH},
        {sys_event_flag_set, {f + 1, 1}, CELL_ESRCH},
        {sys_event_flag_clear, {257, 1}, CELL_ESRCH},
        {sys_event_flag_get, {f, BAD}, CELL_EFAULT},
        {sys_event_flag_get, {f + 1, MEM}, CELL_ESRCH},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        PpuContext c{};
        for (size_t r = 0; r < cases[i].a.size(); ++r) c.gpr[3 + r] = cases[i].a[r];
        // Compares all 64 bits, so the form in which an error code is widened for the guest is
        // checked too.
        EXPECT_EQ(cases[i].fn(&c), lv2_result(cases[i].expect)) << "case " << i;
    }
    // The host-side push reports an unusable id as -1, the same value as for a full queue. Cancel
    // and uncancel return nothing, so for them the check is only that bad ids do no damage.
    EXPECT_EQ(evt_queue_push(0, 0, 0, 0, 0), -1);
    EXPECT_EQ(evt_queue_push(129, 0, 0, 0, 0), -1);
    EXPECT_EQ(evt_queue_push(q + 1, 0, 0, 0, 0), -1);
    evt_queue_cancel(0);
    evt_queue_cancel(500);
    evt_queue_uncancel(q + 1);
}

TEST_F(EvtTest, FullTablesAnswerEagainAndFreedSlotsAreReusedLowestFirst) {
    // Keys run from 0x501 upward, one per queue, and the ids must come out as 1, 2, 3 and so on
    // without gaps.
    for (uint32_t i = 1; i <= LV2_EVENT_QUEUE_COUNT; ++i) EXPECT_EQ(make_queue(1, 0x500 + i), i);
    EXPECT_EQ(r32(call(sys_event_queue_create, {MEM, 0, 0, 1})), CELL_EAGAIN);
    // The direct call has no error code to give; 0, which is never a valid id, stands for failure.
    EXPECT_EQ(evt_queue_create_direct(1, 1), 0u);
    EXPECT_EQ(evt_queue_find_by_key(0x500 + 77), 77u);
    EXPECT_EQ(evt_queue_find_by_key(0), 0u);
    // 77 is freed before 5, yet the next create must land in 5: the lowest free slot wins, not the
    // most recently or the first freed one.
    EXPECT_EQ(call(sys_event_queue_destroy, {77}), 0u);
    EXPECT_EQ(call(sys_event_queue_destroy, {5}), 0u);
    EXPECT_EQ(evt_queue_find_by_key(0x500 + 77), 0u);
    // The key of the destroyed queue 77 can be used again, and the lookup then leads to slot 5.
    EXPECT_EQ(evt_queue_create_direct(0x500 + 77, 0), 5u);
    EXPECT_EQ(evt_queue_find_by_key(0x500 + 77), 5u);

    for (uint32_t i = 1; i <= LV2_EVENT_FLAG_COUNT; ++i) EXPECT_EQ(make_flag(0), i);
    EXPECT_EQ(r32(call(sys_event_flag_create, {MEM, 0, 0})), CELL_EAGAIN);
    for (uint32_t i = 1; i <= LV2_EVENT_PORT_COUNT; ++i) EXPECT_EQ(make_port(i), i);
    EXPECT_EQ(r32(call(sys_event_port_create, {MEM, 1, 0})), CELL_EAGAIN);
}

TEST_F(EvtTest, ConcurrentCreatesGetDistinctSlots) {
    constexpr int THREADS = 8;
    // Sized before the threads start, and each thread appends only to its own inner vector, so the
    // results need no lock.
    std::vector<std::vector<uint32_t>> got(THREADS);
    std::vector<std::thread> ts;
    for (int t = 0; t < THREADS; ++t) {
        ts.emplace_back([&got, t] {
            // Keys do not collide: thread 0 uses 1 to 16, thread 1 uses 101 to 116. Eight threads
            // with 16 creates each make 128 queues, enough to fill the table exactly.
            for (int i = 0; i < 16; ++i) got[t].push_back(evt_queue_create_direct(t * 100 + i + 1, 4));
        });
    }
    for (auto &t : ts) t.join();
    std::vector<int> seen(LV2_EVENT_QUEUE_COUNT + 1, 0);
    for (auto &v : got)
        for (uint32_t id : v) {
            ASSERT_GE(id, 1u);
            ASSERT_LE(id, LV2_EVENT_QUEUE_COUNT);
            ++seen[id];
        }
    // Exactly one hit per id rules out both a slot handed to two threads and a slot passed over.
    for (uint32_t id = 1; id <= LV2_EVENT_QUEUE_COUNT; ++id) EXPECT_EQ(seen[id], 1) << id;
}

TEST_F(EvtTest, PortSendPaths) {
    uint32_t q = make_queue(1);
    uint32_t p = make_port(0x1234);
    EXPECT_EQ(call(sys_event_port_connect_local, {p, q}), 0u);
    // A connected port refuses another connect, even to the same queue.
    EXPECT_EQ(r32(call(sys_event_port_connect_local, {p, q})), CELL_EISCONN);
    EXPECT_EQ(call(sys_event_port_send, {p, 1, 2, 3}), 0u);
    // The queue has depth 1 and still holds the first event, so this send reports CELL_EBUSY and
    // its data is dropped; the receive below gets 1 and 3 from the first send.
    EXPECT_EQ(r32(call(sys_event_port_send, {p, 4, 5, 6})), CELL_EBUSY);
    PpuContext c = receive(q, 0);
    EXPECT_EQ(c.gpr[4], 0x1234u);
    EXPECT_EQ(c.gpr[5], 1u);
    EXPECT_EQ(c.gpr[7], 3u);
    // Once an event has gone into the queue, no staged copy may remain, or a program could receive
    // it a second time.
    EXPECT_EQ(staged_for(q), nullptr);

    // A free port whose id names a live queue routes there with source 0.
    while (make_queue(4) < 5) {
    }
    // Port 5 was never created, but queue 5 exists after the loop above. Id 6 names neither, so
    // sending to it fails.
    EXPECT_EQ(call(sys_event_port_send, {5, 7, 8, 9}), 0u);
    c = receive(5, 0);
    EXPECT_EQ(c.gpr[4], 0u);
    EXPECT_EQ(c.gpr[5], 7u);
    EXPECT_EQ(r32(call(sys_event_port_send, {6, 7, 8, 9})), CELL_ESRCH);
    EXPECT_EQ(r32(call(sys_event_port_send, {200, 7, 8, 9})), CELL_ESRCH);

    // Disconnect, then reconnect.
    EXPECT_EQ(call(sys_event_port_disconnect, {p}), 0u);
    // The port still exists, so it is not routed by id, although queue q is live; only ports that
    // were never created or are gone take that path.
    EXPECT_EQ(r32(call(sys_event_port_send, {p, 1, 2, 3})), CELL_ENOTCONN);
    EXPECT_EQ(call(sys_event_port_destroy, {p}), 0u);
}

// A connection belongs to one particular queue, not to its slot number: a new queue with the same
// id must not inherit the senders of the old one.
TEST_F(EvtTest, PortToADestroyedQueueStaysDeadWhenTheSlotIsReused) {
    uint32_t q = make_queue(4);
    uint32_t p = make_port(0x55);
    ASSERT_EQ(call(sys_event_port_connect_local, {p, q}), 0u);
    ASSERT_EQ(call(sys_event_queue_destroy, {q}), 0u);
    EXPECT_EQ(r32(call(sys_event_port_send, {p, 1, 2, 3})), CELL_ESRCH);
    ASSERT_EQ(make_queue(4), q);
    EXPECT_EQ(r32(call(sys_event_port_send, {p, 1, 2, 3})), CELL_ESRCH);
    EXPECT_EQ(r32(receive(q, 500).gpr[3]), CELL_ETIMEDOUT);
}

// The hook is a plain function pointer and cannot capture, so it reports what it saw through these
// globals.
int g_rerun_calls;
uint32_t g_rerun_queue;
// Answers 1 while this thread's own staged event is still pending, which tells the send that the
// event is taken care of and must not be queued.
int rerun_takes(uint32_t queue, uint32_t) {
    ++g_rerun_calls;
    g_rerun_queue = queue;
    return spu_staged_event_own_pending() ? 1 : 0;
}

TEST_F(EvtTest, PortSendTakenByTheFrameRerunHookIsNotQueued) {
    uint32_t q = make_queue(4);
    uint32_t p = make_port(0x55);
    ASSERT_EQ(call(sys_event_port_connect_local, {p, q}), 0u);
    // The hook is global, so it is reset right after the send to keep it from acting on later
    // ones.
    evt_frame_rerun_hook = rerun_takes;
    EXPECT_EQ(call(sys_event_port_send, {p, 0x100000011ull, 0x22, 0x33}), 0u);
    evt_frame_rerun_hook = nullptr;
    EXPECT_EQ(g_rerun_calls, 1);
    EXPECT_EQ(g_rerun_queue, q) << "the connected queue's own id, so its own thread is re-run";
    // Left, with its words cut to 32 bits, for the next stop of a program of its queue.
    const SpuStagedEvent *left = staged_for(q);
    // ASSERT rather than EXPECT, because the pointer is dereferenced next. The first word was sent
    // as 0x100000011 and must read 0x11.
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->data[0].load(), 0x11u);
    EXPECT_EQ(left->data[2].load(), 0x33u);
    EXPECT_EQ(r32(receive(q, 500).gpr[3]), CELL_ETIMEDOUT);
}

// A live interpreted program may take the staged event at any moment, also before the hook looks:
// the hook then finds nothing staged and reports nothing, and the event must not be queued as well.
int rerun_live_program_took_it(uint32_t queue, uint32_t) {
    uint32_t words[3];
    // The second entry is 0, which is no queue id, so only the first can match. The take also
    // needs the queue's current generation, so that an event staged for an earlier queue in the
    // slot is not accepted.
    const uint32_t queues[2] = {queue, 0};
    uint32_t generations[2] = {0, 0};
    EXPECT_TRUE(evt_queue_generation(queue, &generations[0]));
    EXPECT_TRUE(spu_staged_event_take(queues, generations, words));
    EXPECT_EQ(words[1], 2u);
    // Returning 0 claims nothing, although the event is gone. The send has to find out for itself
    // that its staged entry was taken, and still report success.
    return 0;
}
int rerun_nothing(uint32_t, uint32_t) { return 0; }
// Another thread's send while this one's event is staged: both events arrive, each once.
uint32_t g_inner_port;
int rerun_another_send_meanwhile(uint32_t, uint32_t) {
    // The inner send runs this hook again. Depth is then 1, so that call skips the block; without
    // the guard the sends would nest without end.
    static int depth = 0;
    if (depth++ == 0) {
        PpuContext ctx{};
        ctx.gpr[3] = g_inner_port;
        ctx.gpr[4] = 7;
        ctx.gpr[5] = 8;
        ctx.gpr[6] = 9;
        EXPECT_EQ(sys_event_port_send(&ctx), 0u);
    }
    --depth;
    return 0;
}

TEST_F(EvtTest, PortSendReachesTheProgramOnceWhoeverTakesIt) {
    uint32_t q = make_queue(4);
    uint32_t p = make_port(0x55);
    ASSERT_EQ(call(sys_event_port_connect_local, {p, q}), 0u);
    evt_frame_rerun_hook = rerun_live_program_took_it;
    EXPECT_EQ(call(sys_event_port_send, {p, 1, 2, 3}), 0u);
    EXPECT_EQ(r32(receive(q, 500).gpr[3]), CELL_ETIMEDOUT) << "taken by the program and queued too";
    // Nobody took it: it goes to the queue, once.
    evt_frame_rerun_hook = rerun_nothing;
    EXPECT_EQ(call(sys_event_port_send, {p, 4, 5, 6}), 0u);
    EXPECT_EQ(staged_for(q), nullptr);
    PpuContext c = receive(q, 500);
    EXPECT_EQ(r32(c.gpr[3]), 0u);
    EXPECT_EQ(c.gpr[5], 4u);
    EXPECT_EQ(r32(receive(q, 500).gpr[3]), CELL_ETIMEDOUT);
    // Two sends at once, neither taken: both are queued.
    g_inner_port = p;
    evt_frame_rerun_hook = rerun_another_send_meanwhile;
    EXPECT_EQ(call(sys_event_port_send, {p, 10, 11, 12}), 0u);
    evt_frame_rerun_hook = nullptr;
    std::vector<uint64_t> got;
    // Reads up to three times although two events are expected, so a duplicate would show up as a
    // third entry.
    for (int i = 0; i < 3; ++i) {
        c = receive(q, 500);
        if (r32(c.gpr[3]) != 0) break;
        got.push_back(c.gpr[5]);
    }
    // The inner send finishes while the outer one is still inside the hook, so 7 is queued before
    // 10.
    EXPECT_EQ(got, (std::vector<uint64_t>{7, 10}));
}

TEST_F(EvtTest, FlagModes) {
    struct Case {
        uint64_t mode;
        uint64_t result;
        uint64_t after;
    };
    // AND for 0x3 on 0x5 blocks; a set of 0x2 releases it with 0x7.
    for (Case c : {Case{0x1, 0x7, 0x7}, Case{0x11, 0x7, 0x4}, Case{0x21, 0x7, 0x0}}) {
        uint32_t f = make_flag(0x5);
        // A failed trywait still reports the current pattern.
        EXPECT_EQ(r32(call(sys_event_flag_trywait, {f, 0x3, c.mode, MEM + 0x40})), CELL_EBUSY);
        EXPECT_EQ(vm_peek64(MEM + 0x40), 0x5u);
        std::atomic<uint64_t> rc{1};
        std::thread t([&] {
            PpuContext w = args({f, 0x3, c.mode, MEM + 0x48, 0}, 2);
            rc = sys_event_flag_wait(&w);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(rc.load(), 1u);
        EXPECT_EQ(call(sys_event_flag_set, {f, 0x2}), 0u);
        t.join();
        EXPECT_EQ(rc.load(), 0u);
        // The waiter sees the pattern as it was when the condition held, before any clearing; the
        // flag itself is read separately below.
        EXPECT_EQ(vm_peek64(MEM + 0x48), c.result);
        EXPECT_EQ(call(sys_event_flag_get, {f, MEM + 0x50}), 0u);
        EXPECT_EQ(vm_peek64(MEM + 0x50), c.after) << c.mode;
        EXPECT_EQ(call(sys_event_flag_destroy, {f}), 0u);
    }
    // OR mode returns at once; clear ANDs the mask.
    uint32_t f = make_flag(0x5);
    EXPECT_EQ(call(sys_event_flag_wait, {f, 0x3, 0x0, MEM + 0x48, 0}), 0u);
    EXPECT_EQ(vm_peek64(MEM + 0x48), 0x5u);
    // In OR mode 0x5 & 0x6 = 0x4 is enough to succeed, and clearing the requested bits then leaves
    // 0x5 & ~0x6 = 0x1.
    EXPECT_EQ(call(sys_event_flag_trywait, {f, 0x6, 0x10, MEM + 0x48}), 0u);
    EXPECT_EQ(call(sys_event_flag_get, {f, MEM + 0x50}), 0u);
    EXPECT_EQ(vm_peek64(MEM + 0x50), 0x1u);
    // The argument of clear names the bits to keep, so 0 empties the flag.
    EXPECT_EQ(call(sys_event_flag_clear, {f, 0x0}), 0u);
    EXPECT_EQ(call(sys_event_flag_get, {f, MEM + 0x50}), 0u);
    EXPECT_EQ(vm_peek64(MEM + 0x50), 0x0u);
}

TEST_F(EvtTest, FlagWaitWithNoBitsCopiesTheCompletionWord) {
    uint32_t r29 = MEM + 0x200;
    vm_poke32(r29, 0xCAFEF00D);
    vm_poke32(r29 + 36, 0x11111111);
    // Flag 77 does not exist, yet the wait succeeds: with no bits requested, the id is not
    // checked. The word at r29 is copied to r29 + 36 instead.
    PpuContext c = args({77, 0, 0, 0, 0});
    c.gpr[29] = r29;
    EXPECT_EQ(sys_event_flag_wait(&c), 0u);
    EXPECT_EQ(vm_peek32(r29 + 36), 0xCAFEF00Du);
    // A wild r29 is not touched and the wait still completes.
    for (uint64_t wild : {0xFFFFFFF0ull, 0xFFFFFFDEull}) {
        // Both addresses push the target past 32 bits: 0xFFFFFFDE + 36 is 0x100000002. A sum cut
        // to 32 bits would land at address 2.
        c.gpr[29] = wild;
        EXPECT_EQ(sys_event_flag_wait(&c), 0u);
    }
}

TEST_F(EvtTest, FlagTimedWaitKeepsOneDeadlineAndReportsThePattern) {
    uint32_t f = make_flag(0x1);
    std::atomic<bool> stop{false}, set_once{false};
    // Sets of unrelated bits keep waking the waiter; the deadline must not move.
    std::thread noise([&] {
        while (!stop) {
            // Sets bit 0x100 about every 2 ms while the main thread waits for 0x2. A wait that
            // restarted its 30 ms at each wake-up would never time out.
            call(sys_event_flag_set, {f, 0x100});
            set_once = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // The reported pattern names the noise's bit only once it was set (a loaded machine may start
    // the thread late).
    while (!set_once) std::this_thread::yield();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(r32(call(sys_event_flag_wait, {f, 0x2, 0x1, MEM + 0x48, 30000})), CELL_ETIMEDOUT);
    uint64_t ms = elapsed_ms(t0);
    stop = true;
    noise.join();
    EXPECT_GE(ms, 30u);
    EXPECT_LT(ms, 1000u);
    // On timeout the current pattern is still reported: the initial 0x1 plus the noise bit 0x100.
    EXPECT_EQ(vm_peek64(MEM + 0x48), 0x101u);

    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(r32(call(sys_event_flag_wait, {f, 0x2, 0x1, MEM + 0x48, 500})), CELL_ETIMEDOUT);
    EXPECT_LT(elapsed_ms(t0), 1000u);
}

TEST_F(EvtTest, FlagDestroyAndCancelAllCompleteWaiters) {
    uint32_t f1 = make_flag(0x8);
    uint32_t f2 = make_flag(0x0);
    std::atomic<uint64_t> rc1{1}, rc2{1};
    std::thread t1([&] {
        // Mode 0x11 clears the requested bits on success. That makes interference visible: had
        // this waiter matched the new flag's 0x3, it would have wiped it.
        PpuContext w = args({f1, 0x3, 0x11, MEM + 0x60, 0}, 2);
        rc1 = sys_event_flag_wait(&w);
    });
    std::thread t2([&] {
        PpuContext w = args({f2, 0x3, 0x11, MEM + 0x68, 0}, 3);
        rc2 = sys_event_flag_wait(&w);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(call(sys_event_flag_destroy, {f1}), 0u);
    // A new flag in the freed slot is not disturbed by the old waiter.
    EXPECT_EQ(make_flag(0x3), f1);
    t1.join();
    // Destroying a flag ends the wait with success, not an error, and reports the pattern the old
    // flag held, 0x8.
    EXPECT_EQ(rc1.load(), 0u);
    EXPECT_EQ(vm_peek64(MEM + 0x60), 0x8u);
    EXPECT_EQ(call(sys_event_flag_get, {f1, MEM + 0x70}), 0u);
    EXPECT_EQ(vm_peek64(MEM + 0x70), 0x3u);

    evt_flag_cancel_all();
    t2.join();
    EXPECT_EQ(rc2.load(), 0u);
    // After cancel-all the waiter finds every bit set, so its condition holds and it completes
    // normally, its clear mode included. That is why the flag afterwards lacks just 0x3.
    EXPECT_EQ(vm_peek64(MEM + 0x68), ~0ull);
    EXPECT_EQ(call(sys_event_flag_get, {f2, MEM + 0x70}), 0u);
    EXPECT_EQ(vm_peek64(MEM + 0x70), ~0ull & ~0x3ull);
}

TEST_F(EvtTest, ManyProducersOneConsumerLoseNothing) {
    uint32_t q = make_queue(16);
    constexpr int PRODUCERS = 6;
    constexpr uint64_t PER = 3000;
    std::vector<std::thread> ts;
    for (int p = 0; p < PRODUCERS; ++p) {
        ts.emplace_back([q, p] {
            // The counter advances only when a push is accepted. A full queue means trying the
            // same value again, so 18000 events pass through 16 places without a gap.
            for (uint64_t i = 0; i < PER;) {
                if (evt_queue_push(q, static_cast<uint64_t>(p), i, 0, 0) == 0) {
                    ++i;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    std::vector<uint64_t> next(PRODUCERS, 0);
    for (uint64_t n = 0; n < PRODUCERS * PER; ++n) {
        PpuContext c = receive(q, 0);
        ASSERT_EQ(c.gpr[3], 0u);
        // The source word is the producer's index and must be checked before it is used to index
        // next.
        ASSERT_LT(c.gpr[4], static_cast<uint64_t>(PRODUCERS));
        // Each producer's events come out in its push order.
        ASSERT_EQ(c.gpr[5], next[c.gpr[4]]);
        ++next[c.gpr[4]];
    }
    for (auto &t : ts) t.join();
    for (uint64_t v : next) EXPECT_EQ(v, PER);
    // The loop above took exactly as many events as were pushed, so anything still queued would be
    // a duplicate.
    EXPECT_EQ(r32(receive(q, 500).gpr[3]), CELL_ETIMEDOUT);
}


// Switch tests: each TEST runs in its own process, and the switches are read on first use.
TEST_F(EvtTest, LenientSwitchTurnsDestroyAndDisconnectErrorsIntoZero) {
    setenv("TQMX_EVT_LENIENT", "1", 1);
    uint32_t p = make_port(1);
    // None of the ids 0, 9 and 300 names a live object, and port p is unconnected; without the
    // switch these calls answer CELL_ESRCH or CELL_ENOTCONN.
    EXPECT_EQ(call(sys_event_queue_destroy, {0}), 0u);
    EXPECT_EQ(call(sys_event_queue_destroy, {9}), 0u);
    EXPECT_EQ(call(sys_event_port_destroy, {300}), 0u);
    EXPECT_EQ(call(sys_event_port_disconnect, {p}), 0u);
    EXPECT_EQ(call(sys_event_port_disconnect, {p + 1}), 0u);
    // Other calls keep their codes.
    EXPECT_EQ(r32(call(sys_event_queue_drain, {9})), CELL_ESRCH);
    EXPECT_EQ(r32(call(sys_event_flag_destroy, {9})), CELL_ESRCH);
}

TEST_F(EvtTest, NoPortRouteSwitchRefusesFreePorts) {
    setenv("TQMX_NO_PORTROUTE", "1", 1);
    uint32_t q = make_queue(4);
    // Uses the queue's id as a port that was never created. Without the switch this send would be
    // delivered to q.
    EXPECT_EQ(r32(call(sys_event_port_send, {q, 1, 2, 3})), CELL_ESRCH);
    EXPECT_EQ(r32(receive(q, 500).gpr[3]), CELL_ETIMEDOUT);
}

TEST_F(EvtTest, FreePortRoutingReportsTheRoute) {
    uint32_t q = make_queue(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(sys_event_port_send, {q, 0xA, 0xB, 0xC}), 0u);
    // The single place is taken, so the route is found but the push fails: the log shows the push
    // result -1, while the guest gets CELL_EBUSY.
    EXPECT_EQ(r32(call(sys_event_port_send, {q, 0xA, 0xB, 0xC})), CELL_EBUSY);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[evt] port_send(port=1): port inactive -> ROUTED real event to queue id=1 "
                       "(data=0xA/0xB/0xC) rc=0\n"),
              std::string::npos);
    EXPECT_NE(err.find("rc=-1\n"), std::string::npos);
}

TEST_F(EvtTest, RecvKickRedeliversTheLastEventAfterAnIdleSlice) {
    setenv("EVT_RECV_KICK", "1:20", 1);
    uint32_t q = make_queue(4);
    // The switch value names queue 1 and a 20 ms idle time, so the test means nothing unless the
    // new queue gets that id.
    ASSERT_EQ(q, 1u);
    evt_queue_push(q, 0x77, 1, 2, 3);
    EXPECT_EQ(receive(q, 0).gpr[5], 1u);
    auto t0 = std::chrono::steady_clock::now();
    // The ring is empty and timeout 0 waits without limit, so only the redelivery can end this
    // call. The repeated event must reach guest memory as well as the registers.
    PpuContext c = receive(q, 0, MEM + 0x100);
    EXPECT_GE(elapsed_ms(t0), 20u);
    EXPECT_EQ(c.gpr[3], 0u);
    EXPECT_EQ(c.gpr[4], 0x77u);
    EXPECT_EQ(vm_peek64(MEM + 0x118), 3u);
}

TEST_F(EvtTest, MissingFlagSwitchAnswersOkWithTheRequestedBits) {
    setenv("PS3_EVF_OK_IF_MISSING", "1", 1);
    // Flag 12 was never created, and the wait reports the requested mask 0x30 as its pattern. The
    // switch covers only ids within the table: 300 still fails below.
    EXPECT_EQ(call(sys_event_flag_wait, {12, 0x30, 0, MEM + 0x48, 0}), 0u);
    EXPECT_EQ(vm_peek64(MEM + 0x48), 0x30u);
    EXPECT_EQ(r32(call(sys_event_flag_wait, {300, 0x30, 0, MEM + 0x48, 0})), CELL_ESRCH);
}

TEST_F(EvtTest, FlagCreateShowsThePrintableName) {
    // Two big-endian words, 1 and 2, followed by eight name bytes; the second word is the type in
    // the log. The literal is split before "ef" because the hex escape would otherwise swallow
    // those letters. Newline and 0x7F are printed as dots.
    std::memcpy(vm_base + MEM + 0x80, "\0\0\0\1\0\0\0\2ab\ncd\x7F" "ef", 16);
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(sys_event_flag_create, {MEM, MEM + 0x80, 0x5}), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[evt] flag_create id=1 name=\"ab.cd.ef\" init=0x5 type=2\n");
}


TEST_F(EvtTest, GenerationPushRefusesALaterQueueInTheSameSlot) {
    uint32_t q = make_queue(1);
    uint32_t gen = 0;
    ASSERT_TRUE(evt_queue_generation(q, &gen));
    EXPECT_EQ(evt_queue_push_generation(q, gen, 0, 1, 0, 0), 0);
    // Two kinds of refusal are kept apart: -1 means the right queue is full, -2 means the id no
    // longer stands for the queue of that generation.
    EXPECT_EQ(evt_queue_push_generation(q, gen, 0, 2, 0, 0), -1);
    ASSERT_EQ(call(sys_event_queue_destroy, {q}), 0u);
    EXPECT_FALSE(evt_queue_generation(q, &gen));
    EXPECT_EQ(evt_queue_push_generation(q, gen, 0, 3, 0, 0), -2);
    ASSERT_EQ(make_queue(1), q);
    // The new queue has room, so -2 can only come from the generation mismatch. The final receive
    // confirms that nothing was put into it.
    EXPECT_EQ(evt_queue_push_generation(q, gen, 0, 4, 0, 0), -2);
    EXPECT_EQ(evt_queue_push_generation(0, gen, 0, 4, 0, 0), -2);
    EXPECT_EQ(r32(receive(q, 500).gpr[3]), CELL_ETIMEDOUT);
}

}  // namespace
