#include "platform/platform_thread.h"
#include "platform/platform_timed_mutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <string>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

namespace {

struct NameProbe {
    std::string via_api;
    std::string via_proc;
    bool api_ok = false;
};

// What the kernel itself holds for this thread, independent of the pthread call we wrap.
std::string kernel_thread_name() {
    std::ifstream in("/proc/self/task/" + std::to_string(gettid()) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

void probe_name(void *arg) {
    NameProbe *probe = static_cast<NameProbe *>(arg);
    char buf[16];
    probe->api_ok = platform_thread_get_name(buf, sizeof buf);
    probe->via_api = probe->api_ok ? buf : "";
    probe->via_proc = kernel_thread_name();
}

TEST(PlatformThread, StartNamesTheThreadCutTo15Bytes) {
    // A new Linux thread inherits its creator's name, which is what an empty name leaves in place.
    platform_thread_set_name("creator");
    struct Case {
        const char *name;
        const char *expected;
    } cases[] = {
        {"", "creator"},
        {"io", "io"},
        {"abcdefghijklmno", "abcdefghijklmno"},
        {"abcdefghijklmnop", "abcdefghijklmno"},
        {"Vextor.SpuWorker.Thread7", "Vextor.SpuWorke"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NameProbe probe;
        PlatformThread thread{};
        ASSERT_TRUE(platform_thread_start(&thread, c.name, 0, probe_name, &probe));
        platform_thread_join(&thread);
        EXPECT_TRUE(probe.api_ok);
        EXPECT_EQ(probe.via_api, c.expected);
        EXPECT_EQ(probe.via_proc, c.expected);
    }
}

TEST(PlatformThread, SetNameRenamesOnlyTheCallingThread) {
    platform_thread_set_name("main-before");
    PlatformThread thread{};
    NameProbe probe;
    auto rename_then_probe = [](void *arg) {
        platform_thread_set_name("a-name-that-is-far-too-long");
        probe_name(arg);
    };
    ASSERT_TRUE(platform_thread_start(&thread, "worker", 0, rename_then_probe, &probe));
    platform_thread_join(&thread);
    EXPECT_EQ(probe.via_api, "a-name-that-is-");
    EXPECT_EQ(probe.via_proc, "a-name-that-is-");
    EXPECT_EQ(kernel_thread_name(), "main-before");
}

TEST(PlatformThread, GetNameRefusesABufferTooSmallForAnyName) {
    platform_thread_set_name("x");
    char small[8];
    EXPECT_FALSE(platform_thread_get_name(small, sizeof small));
    char enough[16];
    ASSERT_TRUE(platform_thread_get_name(enough, sizeof enough));
    EXPECT_STREQ(enough, "x");
}

struct StackProbe {
    size_t size = 0;
    bool ok = false;
};

void probe_stack(void *arg) {
    StackProbe *probe = static_cast<StackProbe *>(arg);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return;
    }
    probe->ok = pthread_attr_getstacksize(&attr, &probe->size) == 0;
    pthread_attr_destroy(&attr);
}

TEST(PlatformThread, StackSizeIsHonouredAndRaisedToWhatTheHostAccepts) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t minimum = PTHREAD_STACK_MIN;
    struct Case {
        size_t requested;
        size_t at_least;
    } cases[] = {
        // Below the host minimum: pthread would refuse the size unless it is raised.
        {1, minimum},
        {minimum - 1, minimum},
        // Not a whole number of pages.
        {256 * 1024 + 1, 256 * 1024 + page},
        // Above the 8 MiB default. Sizes between 2 and 8 MiB would prove little: the C library
        // hands out a cached default-sized stack for them when an earlier thread left one.
        {16 * 1024 * 1024, 16 * 1024 * 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.requested);
        StackProbe probe;
        PlatformThread thread{};
        ASSERT_TRUE(platform_thread_start(&thread, "stack", c.requested, probe_stack, &probe));
        platform_thread_join(&thread);
        ASSERT_TRUE(probe.ok);
        EXPECT_GE(probe.size, c.at_least);
        // The small sizes are far below the default, so a size that was ignored shows up here
        // (ThreadSanitizer enlarges every stack it is given, so only the lower bound holds there).
        if (!kThreadSanitizer) {
            EXPECT_LT(probe.size, c.at_least + 64 * 1024);
        }
    }
}

TEST(PlatformThread, JoinWaitsForTheThreadAndClearsTheRecord) {
    std::atomic<int> value{0};
    PlatformThread thread{};
    auto slow_store = [](void *arg) {
        platform_sleep_ms(30);
        static_cast<std::atomic<int> *>(arg)->store(7);
    };
    ASSERT_TRUE(platform_thread_start(&thread, "join", 0, slow_store, &value));
    EXPECT_TRUE(thread.started);
    platform_thread_join(&thread);
    EXPECT_EQ(value.load(), 7);
    EXPECT_FALSE(thread.started);
    // A second join, like the join of a record never started, must not touch a stale handle.
    platform_thread_join(&thread);
    PlatformThread never{};
    platform_thread_join(&never);
}

TEST(PlatformThread, TimedJoinReturnsAtTheDeadlineAndLetsALateThreadFinish) {
    struct Gate {
        std::atomic<bool> open{false};
        std::atomic<bool> finished{false};
    };
    static Gate gate;
    PlatformThread thread{};
    auto wait_for_gate = [](void *) {
        while (!gate.open.load()) platform_sleep_ms(1);
        gate.finished.store(true);
    };
    ASSERT_TRUE(platform_thread_start(&thread, "late", 0, wait_for_gate, nullptr));
    uint64_t t0 = platform_monotonic_ns();
    EXPECT_FALSE(platform_thread_join_timed(&thread, 50));
    uint64_t waited = platform_monotonic_ns() - t0;
    EXPECT_GE(waited, 45000000u);
    EXPECT_LT(waited, 2000000000u);
    EXPECT_FALSE(thread.started);  // let go: a later join must not touch the handle
    platform_thread_join(&thread);
    gate.open.store(true);
    while (!gate.finished.load()) platform_sleep_ms(1);

    // One that ends in time is joined, and an unstarted record answers at once.
    PlatformThread quick{};
    ASSERT_TRUE(platform_thread_start(&quick, "quick", 0, [](void *) { platform_sleep_ms(5); }, nullptr));
    EXPECT_TRUE(platform_thread_join_timed(&quick, 2000));
    EXPECT_FALSE(quick.started);
    PlatformThread never{};
    EXPECT_TRUE(platform_thread_join_timed(&never, 0));
}

// A timed join is a join: what the thread wrote is there for the joiner to read, without a lock.
// (A form of the wait that ThreadSanitizer cannot see reads as a leaked thread and a race here.)
TEST(PlatformThread, TimedJoinOrdersTheThreadsWritesBeforeTheJoiner) {
    static uint64_t written[64];
    for (int round = 0; round < 20; ++round) {
        PlatformThread thread{};
        ASSERT_TRUE(platform_thread_start(&thread, "writer", 0, [](void *arg) {
            for (uint64_t &w : written) w = reinterpret_cast<uintptr_t>(arg);
        }, reinterpret_cast<void *>(static_cast<uintptr_t>(round + 1))));
        ASSERT_TRUE(platform_thread_join_timed(&thread, 10000));
        for (uint64_t w : written) ASSERT_EQ(w, static_cast<uint64_t>(round + 1));
    }
}

// The timed lock guards what its holders write, gives up at its deadline while another thread
// holds it, and nests on the owning thread when recursive.
TEST(PlatformTimedMutex, GuardsItsHoldersAndGivesUpAtTheDeadline) {
    struct Shared {
        PlatformTimedMutex lock;
        uint64_t count = 0;  // plain: only the lock orders it
    };
    static Shared shared;
    PlatformThread threads[4];
    for (PlatformThread &t : threads) {
        ASSERT_TRUE(platform_thread_start(&t, "locker", 0, [](void *) {
            for (int i = 0; i < 2000; ++i) {
                bool timed = (i & 1) != 0;
                if (timed) {
                    ASSERT_TRUE(shared.lock.try_lock_for_ms(10000));
                } else {
                    shared.lock.lock();
                }
                shared.count++;
                shared.lock.unlock();
            }
        }, nullptr));
    }
    for (PlatformThread &t : threads) platform_thread_join(&t);
    EXPECT_EQ(shared.count, 8000u);

    for (bool recursive : {false, true}) {
        SCOPED_TRACE(recursive ? "recursive" : "plain");
        static PlatformTimedMutex *held;
        PlatformTimedMutex lock(recursive);
        held = &lock;
        ASSERT_TRUE(lock.try_lock_for_ms(0));
        // The owner may take a recursive mutex again; a plain one it may not.
        EXPECT_EQ(lock.try_lock(), recursive);
        PlatformThread other{};
        static std::atomic<uint64_t> waited;
        static std::atomic<int> got;
        ASSERT_TRUE(platform_thread_start(&other, "waiter", 0, [](void *) {
            uint64_t t0 = platform_monotonic_ns();
            got.store(held->try_lock_for_ms(50) ? 1 : 0);
            waited.store(platform_monotonic_ns() - t0);
        }, nullptr));
        platform_thread_join(&other);
        EXPECT_EQ(got.load(), 0);
        EXPECT_GE(waited.load(), 45000000u);
        if (recursive) lock.unlock();
        lock.unlock();
        ASSERT_TRUE(platform_thread_start(&other, "taker", 0, [](void *) {
            got.store(held->try_lock_for_ms(1000) ? 1 : 0);
            if (got.load() != 0) held->unlock();
        }, nullptr));
        platform_thread_join(&other);
        EXPECT_EQ(got.load(), 1);
    }
}

TEST(PlatformThread, MonotonicClockAdvancesAcrossASleep) {
    uint64_t before = platform_monotonic_ns();
    platform_sleep_ms(20);
    uint64_t after = platform_monotonic_ns();
    EXPECT_GE(after - before, 20000000u);
    EXPECT_LT(after - before, 5000000000u);
    uint64_t last = after;
    for (int i = 0; i < 10000; ++i) {
        uint64_t now = platform_monotonic_ns();
        ASSERT_GE(now, last);
        last = now;
    }
}

std::atomic<int> g_signals_seen{0};

void count_signal(int) {
    g_signals_seen.fetch_add(1);
}

// Sleeps of 100 ms, one after another, until signals landed in one of them `want` times: a busy
// machine may give the signalling thread no time during a sleep, so the count of sleeps is bounded
// by the signals that arrive, not by the clock. Every sleep must last its whole time.
struct SleepProbe {
    bool use_ns;
    int want;
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    int sleeps = 0;
    int most_signals = 0;  // in one sleep
    uint64_t shortest_ns = UINT64_MAX;
};

void sleep_100ms_until_signalled(void *arg) {
    SleepProbe *probe = static_cast<SleepProbe *>(arg);
    probe->started.store(true);
    constexpr int kMostSleeps = 1000;  // a guard only
    while (probe->sleeps < kMostSleeps && probe->most_signals < probe->want && probe->shortest_ns >= 100000000u) {
        const int before = g_signals_seen.load();
        const uint64_t start = platform_monotonic_ns();
        if (probe->use_ns) {
            platform_sleep_ns(100000000u);
        } else {
            platform_sleep_ms(100);
        }
        const uint64_t elapsed = platform_monotonic_ns() - start;
        probe->sleeps++;
        probe->most_signals = std::max(probe->most_signals, g_signals_seen.load() - before);
        probe->shortest_ns = std::min(probe->shortest_ns, elapsed);
    }
    probe->done.store(true);
}

TEST(PlatformThread, SleepIsNotCutShortBySignals) {
    // No SA_RESTART: every signal interrupts the sleep with EINTR, which must be resumed.
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    for (bool use_ns : {false, true}) {
        SCOPED_TRACE(use_ns ? "sleep_ns" : "sleep_ms");
        g_signals_seen.store(0);
        SleepProbe probe;
        probe.use_ns = use_ns;
        // ThreadSanitizer holds signals back until the thread leaves its blocking call, so there
        // only one is sure to arrive in a sleep; the sleep must still not be cut short.
        probe.want = kThreadSanitizer ? 1 : 6;
        PlatformThread thread{};
        ASSERT_TRUE(platform_thread_start(&thread, "sleeper", 0, sleep_100ms_until_signalled, &probe));
        while (!probe.started.load()) {
            platform_sleep_ms(1);
        }
        while (!probe.done.load()) {
            pthread_kill(static_cast<pthread_t>(thread.handle), SIGUSR1);
            platform_sleep_ms(3);
        }
        platform_thread_join(&thread);
        EXPECT_GE(probe.most_signals, probe.want) << "in " << probe.sleeps << " sleeps";
        EXPECT_GE(probe.shortest_ns, 100000000u) << "of " << probe.sleeps << " sleeps";
    }
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
