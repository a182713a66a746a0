#include "platform/platform_random.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <set>
#include <thread>
#include <string>
#include <vector>
#include <algorithm>
#include <chrono>

namespace {

TEST(PlatformRandom, FillsWholeBuffersThatDifferBetweenCalls) {
    // 256 is where the host may start to return short reads, so sizes around it matter.
    for (size_t size : {16u, 255u, 256u, 257u, 4096u, 1u << 20, (1u << 24) + 3}) {
        SCOPED_TRACE(size);
        // Guard bytes on both sides catch writes outside the buffer; zero fill catches a short fill.
        std::vector<unsigned char> a(size + 2, 0), b(size + 2, 0);
        ASSERT_TRUE(platform_random_bytes(a.data() + 1, size));
        ASSERT_TRUE(platform_random_bytes(b.data() + 1, size));
        EXPECT_EQ(a.front(), 0);
        EXPECT_EQ(a.back(), 0);
        EXPECT_NE(std::memcmp(a.data() + 1, b.data() + 1, size), 0);
        // The last 16 bytes all zero has odds of 2^-128; it means the tail was never written.
        bool tail_written = false;
        for (size_t i = size + 1 - 16; i < size + 1; ++i) {
            tail_written = tail_written || a[i] != 0;
        }
        EXPECT_TRUE(tail_written);
    }
}

TEST(PlatformRandom, SmallRequestsVaryAndZeroIsFine) {
    std::set<unsigned> seen;
    for (int i = 0; i < 64; ++i) {
        unsigned char byte = 0;
        ASSERT_TRUE(platform_random_bytes(&byte, 1));
        seen.insert(byte);
    }
    EXPECT_GT(seen.size(), 16u);
    EXPECT_TRUE(platform_random_bytes(nullptr, 0));
}

std::atomic<int> g_signals{0};

void count_signal(int) {
    g_signals.fetch_add(1);
}

TEST(PlatformRandom, SignalsDuringALargeRequestDoNotLeaveItShort) {
    // Without SA_RESTART a signal makes the host return what it has so far, or fail with EINTR.
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
    pthread_t reader = pthread_self();
    std::atomic<bool> stop{false};
    std::thread pester([&] {
        while (!stop.load()) {
            pthread_kill(reader, SIGUSR2);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const size_t size = 8u << 20;
    std::vector<unsigned char> buf(size);
    bool all_ok = true;
    bool all_tails_written = true;
    for (int round = 0; round < 8; ++round) {
        std::fill(buf.begin(), buf.end(), 0);
        all_ok = all_ok && platform_random_bytes(buf.data(), size);
        bool tail_written = false;
        for (size_t i = size - 16; i < size; ++i) {
            tail_written = tail_written || buf[i] != 0;
        }
        all_tails_written = all_tails_written && tail_written;
    }
    stop.store(true);
    pester.join();
    sigaction(SIGUSR2, &old, nullptr);
    EXPECT_GT(g_signals.load(), 0);
    EXPECT_TRUE(all_ok);
    EXPECT_TRUE(all_tails_written);
}

}  // namespace
