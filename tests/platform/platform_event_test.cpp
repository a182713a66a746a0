/*
 * Checks a waitable event in its two kinds, manual reset and auto reset, which the second argument
 * of init selects; the third argument is the starting state. The multi-thread tests share one
 * Waiters: start_waiters blocks the threads on the event, the test sets it and
 * released_after_settling reads how many came through, and join_all must run before the Waiters
 * goes away. The other tests probe the state with zero-timeout waits or measure how long a timed
 * wait lasts.
 */
#include "platform/platform_event.h"
#include "platform/platform_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr int WAITERS = 4;

// The threads keep a pointer to this object, and destroying a joinable std::thread ends the
// process, so each user must join them before it leaves scope.
struct Waiters {
    PlatformEvent event;
    std::atomic<int> waiting{0};
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
};

void start_waiters(Waiters *w, int count) {
    for (int i = 0; i < count; ++i) {
        w->threads.emplace_back([w] {
            w->waiting.fetch_add(1);
            // An infinite wait that returns false is not counted, so released holds just the
            // successful waits.
            if (platform_event_wait(&w->event, PLATFORM_WAIT_INFINITE)) {
                w->released.fetch_add(1);
            }
        });
    }
    while (w->waiting.load() < count) {
        platform_sleep_ms(1);
    }
    // Counted just before the wait starts; this gives them time to block inside it.
    platform_sleep_ms(20);
}

// Polls for the count, then lingers so that a release beyond it has time to happen and show.
int released_after_settling(Waiters *w, int expected) {
    // Gives up after 2000 polls of 1 ms, at least two seconds, so a lost release shows up as a low
    // count instead of a hang here.
    for (int i = 0; i < 2000 && w->released.load() < expected; ++i) {
        platform_sleep_ms(1);
    }
    platform_sleep_ms(30);
    return w->released.load();
}

void join_all(Waiters *w) {
    for (std::thread &t : w->threads) {
        t.join();
    }
}

TEST(PlatformEvent, ManualResetReleasesEveryWaiterAndStaysSet) {
    Waiters w;
    platform_event_init(&w.event, true, false);
    start_waiters(&w, WAITERS);
    EXPECT_EQ(w.released.load(), 0);
    platform_event_set(&w.event);
    EXPECT_EQ(released_after_settling(&w, WAITERS), WAITERS);
    join_all(&w);
    EXPECT_TRUE(platform_event_wait(&w.event, 0));
    EXPECT_TRUE(platform_event_wait(&w.event, 0));
    platform_event_reset(&w.event);
    EXPECT_FALSE(platform_event_wait(&w.event, 0));
}

TEST(PlatformEvent, AutoResetReleasesExactlyOneWaiterPerSet) {
    Waiters w;
    platform_event_init(&w.event, false, false);
    start_waiters(&w, WAITERS);
    // Each set is consumed before the next one is made. Sets made back to back could merge into
    // one, as the next test shows, and leave a thread blocked in join_all.
    for (int i = 1; i <= WAITERS; ++i) {
        SCOPED_TRACE(i);
        platform_event_set(&w.event);
        EXPECT_EQ(released_after_settling(&w, i), i);
    }
    join_all(&w);
    // The last waiter took the last set with it.
    EXPECT_FALSE(platform_event_wait(&w.event, 0));
}

TEST(PlatformEvent, AutoResetSetWithoutWaiterIsKeptForTheNextOne) {
    PlatformEvent ev;
    platform_event_init(&ev, false, false);
    platform_event_set(&ev);
    // Setting an already set event does not queue a second release.
    platform_event_set(&ev);
    std::atomic<bool> got{false};
    std::thread late([&] { got.store(platform_event_wait(&ev, 2000)); });
    late.join();
    EXPECT_TRUE(got.load());
    EXPECT_FALSE(platform_event_wait(&ev, 0));
}

TEST(PlatformEvent, InitialStateAndResetForBothKinds) {
    struct Case {
        bool manual;
        bool initially;
        bool first_wait;
        bool second_wait;
    } cases[] = {
        {true, true, true, true},
        {true, false, false, false},
        {false, true, true, false},
        {false, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "manual=" << c.manual << " initially=" << c.initially);
        PlatformEvent ev;
        platform_event_init(&ev, c.manual, c.initially);
        EXPECT_EQ(platform_event_wait(&ev, 0), c.first_wait);
        EXPECT_EQ(platform_event_wait(&ev, 0), c.second_wait);
        // A set that is reset before anyone waits must leave nothing behind, for either kind.
        platform_event_set(&ev);
        platform_event_reset(&ev);
        EXPECT_FALSE(platform_event_wait(&ev, 0));
    }
}

TEST(PlatformEvent, WaitTimesOutAfterTheGivenTime) {
    for (bool manual : {true, false}) {
        SCOPED_TRACE(manual);
        PlatformEvent ev;
        platform_event_init(&ev, manual, false);
        uint64_t start = platform_monotonic_ns();
        EXPECT_FALSE(platform_event_wait(&ev, 60));
        uint64_t elapsed = platform_monotonic_ns() - start;
        // 60 ms is 60,000,000 ns, a strict lower bound; the upper bound of 3 s is loose to allow
        // for a busy machine.
        EXPECT_GE(elapsed, 60000000u);
        EXPECT_LT(elapsed, 3000000000u);
    }
}

TEST(PlatformEvent, TimedWaitEndsEarlyWhenSet) {
    for (bool manual : {true, false}) {
        SCOPED_TRACE(manual);
        PlatformEvent ev;
        platform_event_init(&ev, manual, false);
        std::atomic<bool> got{false};
        uint64_t start = platform_monotonic_ns();
        std::thread waiter([&] { got.store(platform_event_wait(&ev, 20000)); });
        platform_sleep_ms(30);
        platform_event_set(&ev);
        waiter.join();
        EXPECT_TRUE(got.load());
        // The limit of 10 s is half the 20 s timeout, so passing means the set ended the wait and
        // not the timeout.
        EXPECT_LT(platform_monotonic_ns() - start, 10000000000u);
    }
}

}  // namespace
