// The present protocol through its ops table, without a GPU: the fakes decide when the fence
// completes and what the present answers, so the poll's answers, the stall lines, the worker's
// sticky failure, the drain at stop and gpu_wait_idle's ordering are exact.
#include "gpu/backend.h"
#include "gpu/renderer/renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct FakeGpu {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<uint64_t> signals;
    std::vector<int32_t> present_answers;  // taken in order; then 0
    int presents = 0;
    bool hold_present = false;  // the present blocks until released
    bool auto_complete = true;  // a signal completes at once
    std::atomic<uint64_t> completed{0};
    bool stepped_back = false;
    std::vector<FlipRecord> paced;
};

FakeGpu *g;

uint64_t f_completed() {
    return g->completed.load();
}
int32_t f_wait(uint64_t value, uint32_t) {
    std::unique_lock<std::mutex> l(g->lock);
    g->cv.wait_for(l, std::chrono::milliseconds(50), [&] { return g->completed.load() >= value; });
    return g->completed.load() >= value ? 0 : 1;
}
int32_t f_signal(uint64_t value) {
    std::lock_guard<std::mutex> l(g->lock);
    if (!g->signals.empty() && value <= g->signals.back()) g->stepped_back = true;
    g->signals.push_back(value);
    if (g->auto_complete && g->completed.load() != UINT64_MAX) g->completed.store(std::max(g->completed.load(), value));
    g->cv.notify_all();
    return 0;
}
int32_t f_execute(GfxCommandList *, GfxCommandList *, uint64_t value, int32_t *signal) {
    *signal = value != 0 ? f_signal(value) : 0;
    return 0;
}
int32_t f_present(uint32_t) {
    std::unique_lock<std::mutex> l(g->lock);
    g->cv.wait(l, [] { return !g->hold_present; });
    g->presents++;
    if (g->present_answers.empty()) return 0;
    int32_t a = g->present_answers.front();
    g->present_answers.erase(g->present_answers.begin());
    return a;
}
uint32_t f_back_buffer() {
    return 0;
}
int32_t f_copy(uint32_t, GfxResource *, uint32_t) {
    return 0;
}
uint32_t f_reason() {
    return 0;
}
void f_cap(double, double, const FlipRecord *r) {
    std::lock_guard<std::mutex> l(g->lock);
    g->paced.push_back(*r);
}

class PresentProtocol : public ::testing::Test {
protected:
    FakeGpu gpu;
    void SetUp() override {
        g = &gpu;
        std::memset(static_cast<void *>(&g_renderer), 0, sizeof g_renderer);
        g_renderer.ready = 1;
        g_renderer.native_swap_chain = 1;
        g_renderer.parity_count = 3;
        g_renderer.present_flag = 1;
        setenv("RSX_ACCUM_FRAME", "1", 1);
        setenv("RSX_STALL_TRACE", "1", 1);
        unsetenv("PS3_FRAME_GEN");
        present_ops = PresentOps{f_completed, f_wait, f_signal, f_execute, f_present, f_back_buffer, f_copy, f_reason};
    }
    void TearDown() override {
        release();
        present_worker_stop();
        present_ops = present_ops_default;
        g = nullptr;
    }
    void hold() {
        std::lock_guard<std::mutex> l(gpu.lock);
        gpu.hold_present = true;
    }
    void release() {
        std::lock_guard<std::mutex> l(gpu.lock);
        gpu.hold_present = false;
        gpu.cv.notify_all();
    }
    // One frame handed to the worker, as the replay does it.
    void submit() {
        uint32_t p = g_renderer.record_parity;
        present_packet_submit(p, nullptr, 0);
        g_renderer.record_parity = (p + 1) % 3;
    }
    void wait_consumed(uint32_t n) {
        for (int i = 0; i < 2000 && present_in_flight() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        (void)n;
    }
};

TEST_F(PresentProtocol, WorkerStartsOnlyWhereItIsAllowed) {
    setenv("PS3_FRAME_GEN", "FSR3", 1);
    EXPECT_EQ(present_worker_start(f_cap), 0);
    unsetenv("PS3_FRAME_GEN");
    unsetenv("RSX_ACCUM_FRAME");
    EXPECT_EQ(present_worker_start(f_cap), 0);
    // Without the worker the poll answers only 0 or 3.
    EXPECT_EQ(present_poll(nullptr), 0);
    g_renderer.device_lost = 1;
    EXPECT_EQ(present_poll(nullptr), 3);
    g_renderer.device_lost = 0;
    setenv("RSX_ACCUM_FRAME", "1", 1);
    EXPECT_EQ(present_worker_start(nullptr), 0);
    g_renderer.native_swap_chain = 0;
    EXPECT_EQ(present_worker_start(f_cap), 0);
    g_renderer.native_swap_chain = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(present_worker_start(f_cap), 1);
    EXPECT_EQ(present_worker_start(f_cap), 1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[D3D12] native Present and cap worker active (depth=3)"),
              std::string::npos);
}

TEST_F(PresentProtocol, PollAnswersAndOneStallLinePerWait) {
    ASSERT_EQ(present_worker_start(f_cap), 1);
    EXPECT_EQ(present_poll(nullptr), 0);
    // Three packets held in the worker: more than two in flight.
    hold();
    submit();
    submit();
    submit();
    testing::internal::CaptureStderr();
    FlipRecord waiting{9, 0, 0, 0};
    EXPECT_EQ(present_poll(&waiting), 2);
    EXPECT_EQ(present_poll(&waiting), 2);
    release();
    wait_consumed(3);
    EXPECT_EQ(present_poll(&waiting), 0);
    std::string err = testing::internal::GetCapturedStderr();
    size_t first = err.find("phase=present-wait");
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("phase=present-wait", first + 1), std::string::npos) << err;
    EXPECT_NE(err.find("flip_id=9 "), std::string::npos) << err;
    EXPECT_NE(err.find("arg=3\n"), std::string::npos) << err;

    // A fence that has not reached the parity's value: wait (1).
    gpu.auto_complete = false;
    submit();
    wait_consumed(1);
    g_renderer.record_parity = 0;  // the next frame's parity is the one just submitted (value 4)
    g_renderer.parity[0].fence_value = 4;
    EXPECT_EQ(present_poll(nullptr), 1);
    gpu.completed.store(4);
    EXPECT_EQ(present_poll(nullptr), 0);
    // A removed device reads all-ones: lost for good.
    gpu.completed.store(UINT64_MAX);
    EXPECT_EQ(present_poll(nullptr), 3);
    EXPECT_EQ(g_renderer.device_lost, 1u);
    gpu.completed.store(4);
    EXPECT_EQ(present_poll(nullptr), 3);
}

TEST_F(PresentProtocol, AFailedPresentIsStickyAndLaterPacketsOnlySignal) {
    ASSERT_EQ(present_worker_start(f_cap), 1);
    gpu.present_answers = {0, static_cast<int32_t>(0x887A0005u)};
    submit();
    submit();
    submit();
    wait_consumed(3);
    testing::internal::CaptureStderr();
    EXPECT_EQ(present_poll(nullptr), 3);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[GPUV] async present packet failed (present=887A0005 signal=00000000)"), std::string::npos) << err;
    EXPECT_EQ(gpu.presents, 2);  // the third packet was not presented
    EXPECT_EQ(present_ring_packet(2)->present_result, static_cast<int32_t>(0x887A0005u));
    ASSERT_EQ(gpu.signals.size(), 3u);
    EXPECT_EQ(gpu.signals.back(), 3u);
    // None came from a guest flip: nothing was paced by the worker.
    EXPECT_TRUE(gpu.paced.empty());
}

TEST_F(PresentProtocol, StopDrainsEveryPacket) {
    ASSERT_EQ(present_worker_start(f_cap), 1);
    hold();
    submit();
    submit();
    std::thread later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        release();
    });
    present_worker_stop();
    later.join();
    EXPECT_EQ(gpu.signals, (std::vector<uint64_t>{1, 2}));
    EXPECT_FALSE(present_worker_running());
    EXPECT_EQ(present_in_flight(), 0u);
}

// gpu_wait_idle must not signal past values the worker still holds: the fence would step back.
TEST_F(PresentProtocol, WaitIdleNeverOvertakesTheWorker) {
    ASSERT_EQ(present_worker_start(f_cap), 1);
    hold();
    submit();
    submit();
    submit();
    std::thread later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        release();
    });
    gpu_wait_idle();
    later.join();
    EXPECT_EQ(gpu.signals, (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_FALSE(gpu.stepped_back);
    EXPECT_EQ(g_renderer.fence_last, 4u);
    // Three submissions filled slots 0, 1, 2 with one fence value each.
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(present_ring_packet(i)->fence_value, i + 1);
    // Outside a guest flip a packet's record carries the flip request count and zeros.
    EXPECT_EQ(present_ring_packet(0)->flip.waited, 0u);
    EXPECT_TRUE(present_drain());
}

}  // namespace
