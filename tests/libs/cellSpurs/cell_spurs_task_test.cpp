// Tasks on real "spu_async" threads over the hand-lifted task images: a created task runs its image
// with the context block in its local store, signals before and during its wait, a PPU event-flag
// wait woken by a task's lock-line store, shut-down in the middle of a wait, joins that wait for a
// running task, id reuse, 129 unlifted tasks, the attribute forms, the read-only pattern of the
// assembled ELFs, the reused host stacks the threads run on, and every handler over hostile records. ctest runs each TEST in its own process.
#include "libs/cellSpurs/cell_spurs.h"
#include "libs/cellSpurs/cell_spurs_internal.h"

#include "platform/platform_thread.h"
#include "runtime/lv2/host_stacks.h"
#include "runtime/memory/vm.h"
#include "runtime/spu/spu_hooks.h"
#include "runtime/spu/spu_registry.h"
#include "runtime/spu/spu_runtime.h"

#include "tests/libs/cellSpurs/spurs_test_call.h"
#include "tests/runtime/spu/images/spu_test_images.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr uint32_t MEM = 0x10200000u;
constexpr uint32_t MEM_SIZE = 0x100000u;
constexpr uint32_t SPURS_A = MEM;
constexpr uint32_t TS = MEM + 0x2000;  // 6400 bytes
constexpr uint32_t LINE = MEM + 0x8000;
constexpr uint32_t FLAG = MEM + 0x8100;
constexpr uint32_t ARGS = MEM + 0x9000;  // 16 bytes per task
constexpr uint32_t OUT = MEM + 0xA000;
constexpr uint32_t ATTR = MEM + 0xA100;
constexpr uint32_t TASK_ELF = MEM + 0x10000;
constexpr uint32_t QUICK_ELF = MEM + 0x11000;
constexpr uint32_t UNLIFTED_ELF = MEM + 0x12000;

// Task modes (argument word 0 of the task image).
constexpr uint32_t WAIT_FIRST = 1, ADD = 2, WAIT_AFTER = 4;

bool enabled(uint32_t id) { return (locked_peek8(TS + 0x30 + id / 8) & (0x80u >> (id % 8))) != 0; }
bool any_enabled() { return spurs_taskset_tasks_enabled(TS); }

// Creates a task of the task image with its argument {mode, line, value, 0}; the id, or ~0u.
uint32_t create(uint32_t mode, uint32_t value, uint32_t slot = 0, uint32_t elf = TASK_ELF, uint32_t line = LINE) {
    const uint32_t args = ARGS + 16 * slot;
    vm_poke32(args, mode);
    vm_poke32(args + 4, line);
    vm_poke32(args + 8, value);
    vm_poke32(args + 12, 0);
    vm_poke32(OUT, 0xFFFFFFFFu);
    const uint32_t rc = call(cellSpursCreateTask_hle, TS, OUT, elf, 0, 0, 0, args);
    return rc == 0 ? vm_peek32(OUT) : ~0u;
}

class SpursTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        std::memset(vm_base + MEM, 0, MEM_SIZE);
        std::memcpy(vm_base + TASK_ELF, spu_test_task_elf, sizeof spu_test_task_elf);
        std::memcpy(vm_base + QUICK_ELF, spu_test_quick_elf, sizeof spu_test_quick_elf);
        std::memcpy(vm_base + UNLIFTED_ELF, spu_test_quick_elf, sizeof spu_test_quick_elf);
        vm_base[UNLIFTED_ELF + sizeof spu_test_quick_elf - 1] ^= 0x5A;  // another fingerprint
        spurs_register();
        ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_A, 1), 0u);
        ASSERT_EQ(call(cellSpursCreateTaskset_hle, SPURS_A, TS, 0x1122334455667788ull, 0, 1), 0u);
    }
    void TearDown() override {
        // Waiting tasks end with the shut-down; the threads are gone before the instance is.
        call(cellSpursShutdownTaskset_hle, TS);
        wait_until([] { return !any_enabled(); }, 3000);
        std::memset(vm_base + TS + 0x30, 0, 16);  // unlifted tasks stay enabled
        call(cellSpursDestroyTaskset_hle, TS);
        wait_until([] { return call(cellSpursFinalize_hle, SPURS_A) == 0; }, 3000);
    }
};

TEST_F(SpursTaskTest, ATaskRunsItsImageWithTheContextBlockAndRetires) {
    ASSERT_EQ(create(0, 0x5), 0u);
    ASSERT_TRUE(wait_until([] { return locked_peek32(LINE) == 5; })) << "the task ORed its value into the line";
    ASSERT_TRUE(wait_until([] { return !enabled(0); })) << "retired after its exit system call";
    EXPECT_EQ(locked_peek8(TS + 0x10), 0u) << "ready bit cleared";
    EXPECT_EQ(vm_peek32(TS + 0x80 + 0x14), TASK_ELF) << "task info: ELF";
    EXPECT_EQ(vm_peek32(TS + 0x80 + 4), LINE) << "task info: argument";
    vm_poke32(OUT, 0xABCD);
    EXPECT_EQ(call(cellSpursJoinTask_hle, TS, 0, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 0u) << "exit code 0";
    EXPECT_EQ(call(cellSpursJoinTask_hle, TS, 0, OUT), SPURS_TASK_ERROR_SRCH) << "joined once";

    // A stop ends a run too; the ids come back in order.
    ASSERT_EQ(create(0, 0, 0, QUICK_ELF), 0u);
    ASSERT_TRUE(wait_until([] { return !enabled(0); }));
    ASSERT_EQ(create(ADD, 3), 0u) << "id 0 is free again";
    ASSERT_TRUE(wait_until([] { return locked_peek32(LINE) == 8; }));
    ASSERT_EQ(call(cellSpursJoinTaskset_hle, TS), 0u);
    EXPECT_EQ(call(cellSpursDestroyTaskset_hle, TS), SPURS_TASK_ERROR_STAT) << "join destroyed it";
}

TEST_F(SpursTaskTest, SignalsWakeWaitingTasksAndASignalSentEarlyIsKept) {
    ASSERT_EQ(create(WAIT_FIRST | ADD, 1, 0), 0u);
    ASSERT_EQ(create(WAIT_FIRST | ADD, 10, 1), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(locked_peek32(LINE), 0u) << "both wait";
    EXPECT_EQ(call(cellSpursSendSignal_hle, TS, 1), 0u);
    ASSERT_TRUE(wait_until([] { return locked_peek32(LINE) == 10; }));
    EXPECT_TRUE(enabled(0));
    EXPECT_EQ(call(_cellSpursSendSignal_hle, TS, 0), 0u);
    ASSERT_TRUE(wait_until([] { return locked_peek32(LINE) == 11 && !any_enabled(); }));
    EXPECT_EQ(locked_peek32(TS + 0x40), 0u) << "each wait cleared its signal bit";

    // The signal of id 0 before the task exists: its wait returns at once.
    EXPECT_EQ(call(cellSpursSendSignal_hle, TS, 0), 0u);
    ASSERT_EQ(create(WAIT_FIRST | ADD, 100), 0u);
    ASSERT_TRUE(wait_until([] { return locked_peek32(LINE) == 111; }));
    // Out-of-range signals change nothing.
    EXPECT_EQ(call(cellSpursSendSignal_hle, TS, 128), 0u);
    EXPECT_EQ(call(cellSpursSendSignal_hle, 0, 1), 0u);
}

TEST_F(SpursTaskTest, ATasksLockLineStoreWakesAPpuEventFlagWait) {
    ASSERT_EQ(call(cellSpursEventFlagInitialize_hle, TS, FLAG, 0, 0), 0u);
    std::atomic<uint32_t> rc{~0u};
    // A word of its own: create() below writes OUT while the wait reads its pattern.
    constexpr uint32_t PATTERN = OUT + 0x40;
    vm_poke16(PATTERN, 0x0002);
    std::thread waiter([&] { rc = call(cellSpursEventFlagWait_hle, FLAG, PATTERN, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The task waits for a signal, then ORs 0x0002 into the flag's event halfword by PUTLLC.
    ASSERT_EQ(create(WAIT_FIRST, 0x00020000u, 0, TASK_ELF, FLAG), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(rc.load(), ~0u);
    call(cellSpursSendSignal_hle, TS, 0);
    ASSERT_TRUE(wait_until([&] { return rc.load() != ~0u; }));
    waiter.join();
    EXPECT_EQ(rc.load(), 0u);
    EXPECT_EQ(vm_peek16(PATTERN), 0x0002u);
}

// A barrier's count is the game's tasks' business: the host sets the record up, tasks meeting there
// add to its first word by lock-line updates, each arrival counted once.
TEST_F(SpursTaskTest, TasksCountABarrierToItsTotal) {
    constexpr uint32_t BARRIER = MEM + 0x8200, TOTAL = 24;
    ASSERT_EQ(call(cellSpursBarrierInitialize_hle, TS, BARRIER, TOTAL), 0u);
    EXPECT_EQ(locked_peek32(BARRIER), 0u);
    EXPECT_EQ(vm_peek32(BARRIER + 4), TOTAL);
    // Ids of tasks that already met are handed out again.
    for (uint32_t i = 0; i < TOTAL; ++i) ASSERT_NE(create(ADD, 1, i, TASK_ELF, BARRIER), ~0u);
    ASSERT_TRUE(wait_until([] { return locked_peek32(BARRIER) == TOTAL; })) << locked_peek32(BARRIER);
    ASSERT_EQ(call(cellSpursJoinTaskset_hle, TS), 0u);
    EXPECT_EQ(locked_peek32(BARRIER), TOTAL) << "no arrival lost or counted twice";
    EXPECT_EQ(vm_peek32(BARRIER + 4), TOTAL);
    EXPECT_EQ(locked_peek32(BARRIER + 0x34), TS);
}

TEST_F(SpursTaskTest, ShutdownEndsAWaitingTaskAndJoinTaskWaitsForARunningOne) {
    ASSERT_EQ(create(WAIT_FIRST | ADD, 1), 0u);
    std::atomic<uint32_t> joined{~0u};
    std::thread joiner([&] { joined = call(cellSpursJoinTask_hle, TS, 0, OUT); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(joined.load(), ~0u) << "the task still waits for its signal";
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(call(cellSpursShutdownTaskset_hle, TS), 0u);
    ASSERT_TRUE(wait_until([&] { return joined.load() != ~0u; }, 2000));
    joiner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_EQ(joined.load(), 0u);
    EXPECT_EQ(locked_peek32(LINE), 0u) << "the run ended in its wait";
    EXPECT_FALSE(enabled(0));
    // A task created after the shut-down ends at its first channel access.
    ASSERT_EQ(create(ADD, 5), 0u);
    ASSERT_TRUE(wait_until([] { return !enabled(0); }));
    EXPECT_EQ(locked_peek32(LINE), 0u);
    EXPECT_EQ(call(cellSpursJoinTaskset_hle, TS), 0u);
    // A taskset created again at the address is no longer shut down.
    ASSERT_EQ(call(cellSpursCreateTaskset_hle, SPURS_A, TS, 0, 0, 1), 0u);
    ASSERT_EQ(create(WAIT_FIRST | ADD, 7), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(enabled(0)) << "it waits";
    call(cellSpursSendSignal_hle, TS, 0);
    ASSERT_TRUE(wait_until([] { return locked_peek32(LINE) == 7; }));
}

TEST_F(SpursTaskTest, UnliftedTasksStayEnabledUntilTheIdsRunOut) {
    for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(create(0, 0, 0, UNLIFTED_ELF), i);
    EXPECT_EQ(call(cellSpursCreateTask_hle, TS, OUT, UNLIFTED_ELF, 0, 0, 0, 0), SPURS_TASK_ERROR_AGAIN);
    EXPECT_EQ(locked_peek64(TS + 0x30) & locked_peek64(TS + 0x38), ~0ull);
    EXPECT_EQ(call(cellSpursJoinTask_hle, TS, 5, 0), 0u) << "a task that never runs joins at once";
    EXPECT_EQ(call(cellSpursDestroyTaskset_hle, TS), SPURS_CORE_ERROR_BUSY) << "tasks are enabled";
    // A task with no ELF at all is created too.
    std::memset(vm_base + TS + 0x30, 0, 16);
    EXPECT_EQ(call(cellSpursCreateTask_hle, TS, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_TRUE(enabled(0));
    std::memset(vm_base + TS + 0x30, 0, 16);
}

// A lifted image whose ELF cannot be loaded: the task is retired as if it had run, so its id comes
// free and a join returns.
TEST_F(SpursTaskTest, ALaunchThatCannotLoadItsElfRetiresTheTask) {
    constexpr uint32_t BAD_ELF = MEM + 0x13000;
    std::memcpy(vm_base + BAD_ELF, spu_test_task_elf, sizeof spu_test_task_elf);
    const uint32_t ph = BAD_ELF + vm_peek32(BAD_ELF + 0x1C);
    vm_poke32(ph + 8, 0x3FFF0);  // the segment leaves the local store
    spu_image_register(spu_image_fingerprint(vm_base + BAD_ELF, sizeof spu_test_task_elf),
                       spu_test_task_spu_func_00003000, SPU_TEST_TASK, "bad-task");
    ASSERT_EQ(create(ADD, 1, 0, BAD_ELF), 0u);
    ASSERT_TRUE(wait_until([] { return !enabled(0); })) << "retired";
    EXPECT_EQ(call(cellSpursJoinTask_hle, TS, 0, OUT), 0u);
    EXPECT_EQ(locked_peek32(LINE), 0u) << "nothing ran";
    ASSERT_EQ(call(cellSpursJoinTaskset_hle, TS), 0u);
}

// Where a task's entry runs: its frame, its thread and its thread's name, and how deep it got.
std::atomic<uintptr_t> g_entry_frame{0};
std::atomic<uint64_t> g_entry_thread{0};
std::atomic<uint32_t> g_entry_depth{0};
std::atomic<bool> g_entry_named{false};

// 4 KiB a frame; the store after the call keeps every frame live, so the recursion stays deep.
__attribute__((noinline)) uint32_t recurse(uint32_t depth) {
    volatile uint8_t pad[4096];
    pad[0] = 1;
    if (depth == 0) return 1;
    const uint32_t below = recurse(depth - 1);
    pad[1] = static_cast<uint8_t>(below);
    return below + pad[0];
}

void stack_entry(SpuContext *) {
    g_entry_frame.store(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    char name[16] = {};
    g_entry_named.store(platform_thread_get_name(name, sizeof name) && std::strcmp(name, "spu_async") == 0);
    // 24 MiB of frames: past any default host stack and the 16 MiB platform stack tasks once had.
    g_entry_depth.store(recurse(6 * 1024));
    g_entry_thread.store(platform_thread_id());
}

// A task's thread runs on a self-mapped host stack that holds a 24 MiB recursion; the idle thread
// takes the next launch on the same stack, and once it has given up waiting a later launch joins it
// and starts a new thread there.
TEST_F(SpursTaskTest, TasksRunOnReusedSelfMappedHostStacks) {
    spurs_async_idle_set_for_tests(1000);  // 5 s in the runner; shorter here for the reaping case
    constexpr uint32_t STACK_ELF = MEM + 0x14000;
    std::memcpy(vm_base + STACK_ELF, spu_test_quick_elf, sizeof spu_test_quick_elf);
    vm_base[STACK_ELF + sizeof spu_test_quick_elf - 1] ^= 0x33;  // a fingerprint of its own
    spu_image_register(spu_image_fingerprint(vm_base + STACK_ELF, sizeof spu_test_quick_elf), stack_entry,
                       SPU_TEST_QUICK, "stack-probe");
    struct Run {
        int slot;
        uint64_t thread;
    };
    auto run = [&](const char *what) {
        g_entry_thread.store(0);
        g_entry_depth.store(0);
        g_entry_named.store(false);
        EXPECT_EQ(create(0, 0, 0, STACK_ELF), 0u) << what;
        EXPECT_TRUE(wait_until([] { return g_entry_thread.load() != 0; })) << what;
        EXPECT_TRUE(wait_until([] { return !enabled(0); })) << what << ": retired";
        EXPECT_EQ(g_entry_depth.load(), 6u * 1024 + 1) << what;
        EXPECT_TRUE(g_entry_named.load()) << what;
        const uintptr_t frame = g_entry_frame.load();
        const int slot = host_stack_slot_of(frame);
        EXPECT_GE(slot, 0) << what << ": the frame lies in a mapped host stack";
        uintptr_t low = 0, high = 0;
        host_stack_bounds(slot, &low, &high);
        EXPECT_EQ(high - low, HOST_STACK_SIZE) << what;
        EXPECT_GE(frame, low + 24u * 1024 * 1024) << what << ": room below for the recursion";
        EXPECT_LT(frame, high) << what;
        return Run{slot, g_entry_thread.load()};
    };
    const Run first = run("first launch");
    // The task retires before its thread turns idle: the next launch goes to it once it waits.
    EXPECT_TRUE(wait_until([] { return spurs_async_idle_threads_for_tests() != 0; }));
    const Run second = run("launch while the thread waits idle");
    EXPECT_EQ(second.slot, first.slot);
    EXPECT_EQ(second.thread, first.thread) << "the idle thread took it";
    // Past the idle wait the thread gives up; its stack is the finished one a take joins and reuses.
    EXPECT_TRUE(wait_until([] { return spurs_async_idle_threads_for_tests() != 0; }));
    EXPECT_TRUE(wait_until([] { return spurs_async_idle_threads_for_tests() == 0; }));
    const Run third = run("launch after the thread gave up");
    EXPECT_EQ(third.slot, first.slot) << "the finished thread's stack was reaped and reused";
    EXPECT_NE(third.thread, first.thread) << "by a new thread";
    ASSERT_EQ(call(cellSpursJoinTaskset_hle, TS), 0u);
}

TEST_F(SpursTaskTest, TaskAttributesInBothFormsReachCreate) {
    vm_poke32(ARGS, ADD);
    vm_poke32(ARGS + 4, LINE);
    vm_poke32(ARGS + 8, 9);
    // The R8 form: r8 is the argument address, the pattern is dropped.
    ASSERT_EQ(call(_cellSpursTaskAttributeInitialize_hle, ATTR, 1, 0x330000, TASK_ELF, 0, ARGS, 0x1234, 0x5678), 0u);
    uint32_t w;
    std::memcpy(&w, vm_base + ATTR + 0x1C, 4);
    EXPECT_EQ(w, ARGS) << "host byte order";
    std::memcpy(&w, vm_base + ATTR + 0x18, 4);
    EXPECT_EQ(w, 0u);
    ASSERT_EQ(call(cellSpursCreateTaskWithAttribute_hle, TS, OUT, ATTR), 0u);
    ASSERT_TRUE(wait_until([] { return locked_peek32(LINE) == 9; }));
    ASSERT_EQ(call(cellSpursTaskAttributeInitialize_hle, ATTR), 0u);
    std::memcpy(&w, vm_base + ATTR, 4);
    EXPECT_EQ(w, 1u);
}

// One expected trace line: the head, then the count big-endian words from a.
std::string trace_line(const char *head, uint32_t a, uint32_t count) {
    std::string line = head;
    char word[16];
    for (uint32_t i = 0; i < count; ++i) {
        std::snprintf(word, sizeof word, " %08X", vm_peek32(a + 4 * i));
        line += word;
    }
    return line + "\n";
}

TEST_F(SpursTaskTest, TasksetTraceDumpsTheObjectsTheArgumentsName) {
    constexpr uint32_t OBJ = MEM + 0x20000, DESC = MEM + 0x21040, ID_OUT = MEM + 0x22000;
    for (uint32_t i = 0; i < 0x160 / 4; ++i) vm_poke32(OBJ + 4 * i, 0xA0000000u + i);
    for (uint32_t i = 0; i < 16; ++i) vm_poke32(DESC - 64 + 4 * i, 0xD0000000u + i);
    vm_poke32(ID_OUT + 4, 0x5EEDF00Du);
    struct Case {
        const char *what;
        uint32_t arg2, arg3, id_out;
        bool dumps;
    };
    const Case cases[] = {
        {"objects named", OBJ, DESC, ID_OUT, true},
        {"no objects", 0, 0x20, 0, false},
    };
    ::setenv("SPURS_TASKSET_TRACE", "1", 1);
    for (const Case &c : cases) {
        vm_poke32(ARGS, 0);
        vm_poke32(ARGS + 4, 0);
        vm_poke32(ARGS + 8, c.arg2);
        vm_poke32(ARGS + 12, c.arg3);
        testing::internal::CaptureStderr();
        const uint32_t rc = call(cellSpursCreateTask_hle, TS, c.id_out, UNLIFTED_ELF, 0, 0, 0, ARGS);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, 0u) << c.what;
        char head[64];
        std::snprintf(head, sizeof head, "[heapobj] arg2=0x%08X:", OBJ);
        EXPECT_EQ(err.find(trace_line(head, OBJ, 0x160 / 4)) != std::string::npos, c.dumps) << c.what << "\n" << err;
        std::snprintf(head, sizeof head, "[descblk] arg3-0x40=0x%08X:", DESC - 64);
        EXPECT_EQ(err.find(trace_line(head, DESC - 64, 16)) != std::string::npos, c.dumps) << c.what << "\n" << err;
        std::snprintf(head, sizeof head, "[a1obj] id@0x%08X:", ID_OUT);
        EXPECT_EQ(err.find(trace_line(head, ID_OUT, 2)) != std::string::npos, c.dumps) << c.what << "\n" << err;
        EXPECT_EQ(err.find("[heapobj]") != std::string::npos, c.dumps) << c.what;
        EXPECT_EQ(err.find("[descblk]") != std::string::npos, c.dumps) << c.what;
        EXPECT_EQ(err.find("[a1obj]") != std::string::npos, c.dumps) << c.what;
    }
    ::unsetenv("SPURS_TASKSET_TRACE");
    EXPECT_EQ(vm_peek32(ID_OUT), 0u) << "the id the dump shows";
    EXPECT_EQ(vm_peek32(ID_OUT + 4), 0x5EEDF00Du);
    std::memset(vm_base + TS + 0x30, 0, 16);  // the unlifted tasks stay enabled
}

TEST_F(SpursTaskTest, ReadOnlyPatternAndContextSaveAreaSize) {
    // The task ELF has one segment at 0x3000 (2 KiB block 6), readable, writable and executable as
    // readelf shows it: nothing is read-only until the write bit goes.
    const uint32_t ph = TASK_ELF + vm_peek32(TASK_ELF + 0x1C);
    ASSERT_EQ(vm_peek32(ph + 0x18), 7u);
    ASSERT_EQ(call(cellSpursTaskGetReadOnlyAreaPattern_hle, OUT, TASK_ELF), 0u);
    EXPECT_EQ(vm_peek64(OUT) | vm_peek64(OUT + 8), 0u);
    vm_poke32(ph + 0x18, 5);
    ASSERT_EQ(call(cellSpursTaskGetReadOnlyAreaPattern_hle, OUT, TASK_ELF), 0u);
    EXPECT_EQ(vm_peek64(OUT), 1ull << (63 - 6));
    EXPECT_EQ(vm_peek64(OUT + 8), 0u);
    // A segment that ends past the local store is ignored; one that spans 0x0000..0x0FFF sets the
    // two top bits.
    vm_poke32(ph + 8, 0x3FFF0);
    ASSERT_EQ(call(cellSpursTaskGetReadOnlyAreaPattern_hle, OUT, TASK_ELF), 0u);
    EXPECT_EQ(vm_peek64(OUT) | vm_peek64(OUT + 8), 0u);
    vm_poke32(ph + 8, 0);
    vm_poke32(ph + 0x14, 0x1000);
    ASSERT_EQ(call(cellSpursTaskGetReadOnlyAreaPattern_hle, OUT, TASK_ELF), 0u);
    EXPECT_EQ(vm_peek64(OUT), 0xC000000000000000ull);
    // A program-header table that reaches past guest memory stops the walk, no fault.
    vm_poke32(TASK_ELF + 0x1C, 0xFFFFFFF0u - TASK_ELF);
    vm_poke16(TASK_ELF + 0x2C, 0xFFFF);
    EXPECT_EQ(call(cellSpursTaskGetReadOnlyAreaPattern_hle, OUT, TASK_ELF), 0u);
    EXPECT_EQ(call(cellSpursTaskGetReadOnlyAreaPattern_hle, OUT, 0), 0u);
    EXPECT_EQ(vm_peek64(OUT), 0u);

    const struct {
        uint64_t hi, lo;
        uint32_t size;
    } sizes[] = {{0, 0, 2048}, {~0ull, ~0ull, 2048 * 129}, {0x8000000000000001ull, 0, 2048 * 3}};
    for (const auto &s : sizes) {
        vm_poke64(ARGS, s.hi);
        vm_poke64(ARGS + 8, s.lo);
        ASSERT_EQ(call(cellSpursTaskGetContextSaveAreaSize_hle, OUT, ARGS), 0u);
        EXPECT_EQ(vm_peek32(OUT), s.size);
    }
}

TEST_F(SpursTaskTest, SystemCallsOutsideATaskAnswerAtOnce) {
    SpuContext *ctx = spu_context_new();
    ASSERT_NE(ctx, nullptr);
    for (const uint32_t number : {1u, 3u, 2u, 0x12u}) {
        ctx->regs[3]._u32[0] = number;
        spu_syscall(ctx);  // number 2 with taskset 0 in the local store does not wait
        EXPECT_EQ(ctx->regs[3]._u32[0], 0u) << number;
    }
    spu_context_delete(ctx);
}

TEST_F(SpursTaskTest, HostileRecordsGetTheirCodes) {
    constexpr uint32_t TOP = 0xFFFFFF80u;
    const HostileCase cases[] = {
        {"shutdown null", cellSpursShutdownTaskset_hle, 0, 0, 0, 0, 0, 0, 0, SPURS_TASK_ERROR_NULL_POINTER},
        {"create null taskset", cellSpursCreateTask_hle, 0, OUT, TASK_ELF, 0, 0, 0, 0, SPURS_TASK_ERROR_NULL_POINTER},
        {"create taskset at the top", cellSpursCreateTask_hle, TOP, OUT, TASK_ELF, 0, 0, 0, 0,
         SPURS_TASK_ERROR_NULL_POINTER},
        {"create id out at the top", cellSpursCreateTask_hle, TS, 0xFFFFFFFEu, TASK_ELF, 0, 0, 0, 0,
         SPURS_TASK_ERROR_NULL_POINTER},
        {"create args at the top", cellSpursCreateTask_hle, TS, OUT, TASK_ELF, 0, 0, 0, 0xFFFFFFF8u,
         SPURS_TASK_ERROR_NULL_POINTER},
        {"create pattern in the null page", cellSpursCreateTask_hle, TS, OUT, TASK_ELF, 0, 0, 0x10, 0,
         SPURS_TASK_ERROR_NULL_POINTER},
        {"with attribute null", cellSpursCreateTaskWithAttribute_hle, TS, OUT, 0, 0, 0, 0, 0,
         SPURS_TASK_ERROR_NULL_POINTER},
        {"with attribute at the top", cellSpursCreateTaskWithAttribute_hle, TS, OUT, 0xFFFFFFC0u, 0, 0, 0, 0,
         SPURS_TASK_ERROR_NULL_POINTER},
        {"attribute init null", cellSpursTaskAttributeInitialize_hle, 0, 0, 0, 0, 0, 0, 0,
         SPURS_TASK_ERROR_NULL_POINTER},
        {"_attribute init at the top", _cellSpursTaskAttributeInitialize_hle, 0xFFFFFFF0u, 1, 0, 0, 0, 0, 0,
         SPURS_TASK_ERROR_NULL_POINTER},
        {"join unknown", cellSpursJoinTask_hle, TS, 77, 0, 0, 0, 0, 0, SPURS_TASK_ERROR_SRCH},
        {"join out at the top", cellSpursJoinTask_hle, TS, 0, 0xFFFFFFFEu, 0, 0, 0, 0, SPURS_TASK_ERROR_NULL_POINTER},
        {"exit code null", cellSpursTaskExitCodeInitialize_hle, 0, 0, 0, 0, 0, 0, 0, SPURS_ATTR_ERROR_NULL_POINTER},
        {"exit code misaligned", cellSpursTaskExitCodeInitialize_hle, OUT + 8, 0, 0, 0, 0, 0, 0,
         SPURS_ATTR_ERROR_ALIGN},
        {"pattern out null", cellSpursTaskGetReadOnlyAreaPattern_hle, 0, TASK_ELF, 0, 0, 0, 0, 0,
         SPURS_TASK_ERROR_NULL_POINTER},
        {"pattern ELF at the top", cellSpursTaskGetReadOnlyAreaPattern_hle, OUT, 0xFFFFFFF8u, 0, 0, 0, 0, 0, 0},
        {"size out null", cellSpursTaskGetContextSaveAreaSize_hle, 0, ARGS, 0, 0, 0, 0, 0,
         SPURS_TASK_ERROR_NULL_POINTER},
        {"size pattern at the top", cellSpursTaskGetContextSaveAreaSize_hle, OUT, 0xFFFFFFF8u, 0, 0, 0, 0, 0,
         SPURS_TASK_ERROR_NULL_POINTER},
    };
    for (const auto &c : cases)
        EXPECT_EQ(call(c.h, c.a, c.b, c.c, c.d, c.e, c.f, c.g), c.code) << c.what;
    EXPECT_FALSE(any_enabled()) << "no refused create took an id";
}

// A game that ends without Finalize, with a task waiting for a signal: the process still exits (its
// kernel, worker and task threads keep waiting on tables that are never destroyed).
TEST(SpursExitTest, TheProcessEndsWithAnInstanceAndAWaitingTaskLeft) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            if (!vm_reserve()) std::_Exit(3);
            std::memset(vm_base + MEM, 0, MEM_SIZE);
            std::memcpy(vm_base + TASK_ELF, spu_test_task_elf, sizeof spu_test_task_elf);
            spurs_register();
            if (cellSpursInitialize_hle(SPURS_A, 2, 0, 0, 0, 0, 0, 0) != 0) std::_Exit(4);
            if (cellSpursCreateTaskset_hle(SPURS_A, TS, 0, 0, 1, 0, 0, 0) != 0) std::_Exit(5);
            if (create(WAIT_FIRST, 1) != 0) std::_Exit(6);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
