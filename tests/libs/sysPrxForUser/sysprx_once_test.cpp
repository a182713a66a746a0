// sys_ppu_thread_once: one init call per word, later callers waiting until it has finished (also
// when the init thread leaves by a thread exit), nested calls from the init thread returning at once.
// The guest-call hook is replaced by test functions standing in for guest init code.
#include "libs/sysPrxForUser/sys_prx.h"

#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_context.h"
#include "sysprx_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace sysprx_test;

namespace {

constexpr uint32_t WORD = MEM + 0x100;
constexpr uint32_t INIT = 0x00A00000u;  // a descriptor address; nothing is run from it

uint64_t once(uint32_t word, uint32_t init) { return sys_ppu_thread_once(word, init, 0, 0, 0, 0, 0, 0); }

// What the stand-in init functions see and do.
struct InitScript {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> last_opd{0};
    std::atomic<bool> other_arrived{false};
    std::atomic<bool> finished{false};
    std::atomic<int> mode{0};  // 0 return, 1 wait for the other caller then return, 2 ... then exit
    std::atomic<uint64_t> nested_result{~0ull};
    std::atomic<uint32_t> malloc_result{0};
};
InitScript g_script;

void wait_for_other_caller() {
    while (!g_script.other_arrived.load()) std::this_thread::yield();
    // Give the other caller time to reach its wait; the assertions hold however long it takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

uint64_t fake_guest_call(uint32_t opd, uint64_t a1, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                         uint64_t, uint64_t a8) {
    g_script.calls.fetch_add(1);
    g_script.last_opd.store(opd);
    EXPECT_EQ(a1, 0u);
    EXPECT_EQ(a8, 0u);
    switch (g_script.mode.load()) {
    case 1:
        wait_for_other_caller();
        // The waiter does not hold the library lock: the heap stays usable meanwhile.
        g_script.malloc_result.store(static_cast<uint32_t>(_sys_malloc(16, 0, 0, 0, 0, 0, 0, 0)));
        break;
    case 2:
        wait_for_other_caller();
        g_script.finished.store(true);
        throw PpuThreadExit{5};
    case 3:
        g_script.nested_result.store(once(WORD, INIT + 0x40));
        break;
    default:
        break;
    }
    g_script.finished.store(true);
    return 0;
}

// Until the first caller runs the init: it stored 1 in the word, under the library's lock, before.
void wait_for_first_init() {
    while (g_script.calls.load() == 0) std::this_thread::yield();
}

class OnceTest : public GuestMemoryTest {
protected:
    void SetUp() override {
        GuestMemoryTest::SetUp();
        guest_call_hook = fake_guest_call;
    }
    void TearDown() override { guest_call_hook = nullptr; }
};

TEST_F(OnceTest, RunsInitOnceAndLogs) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(once(WORD, INIT), 0u);
    EXPECT_EQ(once(WORD, INIT), 0u);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[sysPrxForUser] sys_ppu_thread_once: running init 0x00A00000 (ctrl 0x10020100)\n");
    EXPECT_EQ(g_script.calls.load(), 1);
    EXPECT_EQ(g_script.last_opd.load(), INIT);
    EXPECT_EQ(vm_peek32(WORD), 1u);
}

TEST_F(OnceTest, LogsTheFirstEightInits) {
    testing::internal::CaptureStdout();
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(once(WORD + 4 * i, INIT), 0u);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    size_t lines = 0;
    for (char c : out) lines += c == '\n';
    EXPECT_EQ(lines, 8u);
    EXPECT_EQ(g_script.calls.load(), 10);
}

TEST_F(OnceTest, WordAlreadySetCallsNothing) {
    vm_poke32(WORD, 1);
    EXPECT_EQ(once(WORD, INIT), 0u);
    EXPECT_EQ(g_script.calls.load(), 0);
    EXPECT_EQ(vm_peek32(WORD), 1u);
}

TEST_F(OnceTest, BadWordAddresses) {
    EXPECT_EQ(once(0, INIT), SYSPRX_EINVAL);
    EXPECT_EQ(once(0xFFFFFFFEu, INIT), SYSPRX_EINVAL);
    EXPECT_EQ(g_script.calls.load(), 0);
}

TEST_F(OnceTest, NoInitOrNoHookOnlySetsTheWord) {
    EXPECT_EQ(once(WORD, 0), 0u);
    EXPECT_EQ(vm_peek32(WORD), 1u);
    guest_call_hook = nullptr;
    EXPECT_EQ(once(WORD + 4, INIT), 0u);
    EXPECT_EQ(vm_peek32(WORD + 4), 1u);
    EXPECT_EQ(g_script.calls.load(), 0);
}

TEST_F(OnceTest, NestedCallFromTheInitReturnsAtOnce) {
    g_script.mode = 3;
    EXPECT_EQ(once(WORD, INIT), 0u);
    EXPECT_EQ(g_script.nested_result.load(), 0u);
    EXPECT_EQ(g_script.calls.load(), 1);
}

TEST_F(OnceTest, LaterCallerWaitsUntilInitReturned) {
    g_script.mode = 1;
    std::thread first([] { EXPECT_EQ(once(WORD, INIT), 0u); });
    wait_for_first_init();
    g_script.other_arrived.store(true);
    EXPECT_EQ(once(WORD, INIT + 0x80), 0u);
    EXPECT_TRUE(g_script.finished.load()) << "returned while the init was still running";
    first.join();
    EXPECT_EQ(g_script.calls.load(), 1);
    EXPECT_NE(g_script.malloc_result.load(), 0u);
    EXPECT_EQ(vm_peek32(WORD), 1u);
}

TEST_F(OnceTest, ThreadExitInsideInitReleasesTheWaiters) {
    g_script.mode = 2;
    std::atomic<bool> exited{false};
    std::thread first([&] {
        try {
            once(WORD, INIT);
        } catch (const PpuThreadExit &e) {
            EXPECT_EQ(e.exit_value, 5u);
            exited.store(true);
        }
    });
    wait_for_first_init();
    g_script.other_arrived.store(true);
    EXPECT_EQ(once(WORD, INIT), 0u);
    EXPECT_TRUE(g_script.finished.load());
    first.join();
    EXPECT_TRUE(exited.load());
    EXPECT_EQ(vm_peek32(WORD), 1u) << "the word keeps 1";
    EXPECT_EQ(once(WORD, INIT), 0u);
    EXPECT_EQ(g_script.calls.load(), 1);
}

TEST_F(OnceTest, OtherWordsDoNotWait) {
    g_script.mode = 1;
    std::thread first([] { EXPECT_EQ(once(WORD, INIT), 0u); });
    wait_for_first_init();
    EXPECT_EQ(once(WORD + 4, 0), 0u);  // a different word must not wait for the first one's init
    EXPECT_FALSE(g_script.finished.load());
    g_script.other_arrived.store(true);
    first.join();
}

}  // namespace
