// The switch-gated aids and diagnostics of task runs and jobs, over host entries in the lifted shape
// registered at the fingerprints of variants of the quick task image: kept local stores across a
// task's launches, the movie task's re-runs and flag wake, dumps of unlifted images, the decoder
// image's launch prints, signal statistics, and the job dump and local-store word prints. Switches
// read once are set before the first launch; ctest runs each TEST in its own process.
#include "libs/cellSpurs/cell_spurs.h"
#include "libs/cellSpurs/cell_spurs_diag.h"
#include "libs/cellSpurs/cell_spurs_internal.h"

#include "runtime/lv2/lv2_event.h"
#include "runtime/memory/vm.h"
#include "runtime/spu/spu_lifted.h"
#include "runtime/spu/spu_registry.h"
#include "runtime/spu/spu_runtime.h"

#include "tests/libs/cellSpurs/spurs_test_call.h"
#include "tests/runtime/spu/images/spu_test_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// The tests share one megabyte of guest memory, which SetUp clears, so each test starts from
// zeroed descriptors, argument blocks and output words. The addresses below must not overlap.
// Image slots start at ELF and lie 0x1000 apart, so slots 0 to 31 end where BIN begins at 0x30000,
// and the task image follows at 0x40000.
constexpr uint32_t MEM = 0x10400000u;
constexpr uint32_t MEM_SIZE = 0x100000u;
constexpr uint32_t SPURS_A = MEM;
constexpr uint32_t TS = MEM + 0x2000;
constexpr uint32_t OUT = MEM + 0xA000;
constexpr uint32_t DESC = MEM + 0xB000;   // a work descriptor or a job descriptor
constexpr uint32_t BLOCK = MEM + 0xC000;  // what the descriptor's words point at
constexpr uint32_t TABLE = MEM + 0xC400;
constexpr uint32_t EVT = MEM + 0xD000;
constexpr uint32_t ELF = MEM + 0x10000;  // variants of the quick image, 0x1000 apart
constexpr uint32_t KEPT = 0x20000;       // an LS word the persistence entry counts in
constexpr uint32_t TASK_ELF = MEM + 0x40000;  // the task image

// Copies the quick image to slot k with a fingerprint of its own; registers it when an entry is given.
uint32_t image_variant(uint32_t k, SpuFn entry, int32_t index) {
    const uint32_t at = ELF + 0x1000 * k;
    std::memcpy(vm_base + at, spu_test_quick_elf, sizeof spu_test_quick_elf);
    // The last byte is XORed with 0x40 + k, so slot 0 flips 0x40 and slot 4 flips 0x44. Slots in
    // use must have different k, otherwise two tests' entries would register under the same bytes
    // and so the same fingerprint.
    vm_base[at + sizeof spu_test_quick_elf - 1] ^= static_cast<uint8_t>(0x40 + k);
    // A null entry leaves the image unregistered, which is how the SPU_DUMP_MISS test gets an
    // image that no lifted code answers for. Registering comes after the byte change because the
    // fingerprint is taken from the bytes in guest memory.
    if (entry != nullptr)
        spu_image_register(spu_image_fingerprint(vm_base + at, sizeof spu_test_quick_elf), entry, index, "variant");
    return at;
}

// Ids count from the top bit of each byte: id 10 is in byte TS + 0x31 under mask 0x80 >> 2 = 0x20.
// The 128 ids fill the 16 bytes that the tests clear by hand. The read is a locked one because
// task threads change these bits while the test polls.
bool enabled(uint32_t id) { return (locked_peek8(TS + 0x30 + id / 8) & (0x80u >> (id % 8))) != 0; }

// Returns the new task's id, or ~0u on failure. OUT is filled with ones first, so a call that
// reports success without storing an id also comes back as ~0u instead of an old id. OUT is a
// single shared word, so creates must come from one thread at a time.
uint32_t create(uint32_t elf, uint32_t context = 0) {
    vm_poke32(OUT, 0xFFFFFFFFu);
    const uint32_t rc = call(cellSpursCreateTask_hle, TS, OUT, elf, context, 0, 0, 0);
    return rc == 0 ? vm_peek32(OUT) : ~0u;
}

// Gives each test a running SPURS instance with one empty taskset at TS, so the first create
// yields id 0. Teardown goes in the reverse order: end the tasks, destroy the taskset, then
// finalize the instance it belongs to.
class SpursSwitchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        std::memset(vm_base + MEM, 0, MEM_SIZE);
        // Before any launch: a task's launch reads the image while the test creates the next one.
        std::memcpy(vm_base + TASK_ELF, spu_test_task_elf, sizeof spu_test_task_elf);
        spurs_register();
        ASSERT_EQ(call(cellSpursInitialize_hle, SPURS_A, 1), 0u);
        ASSERT_EQ(call(cellSpursCreateTaskset_hle, SPURS_A, TS, 0, 0, 1), 0u);
    }
    void TearDown() override {
        call(cellSpursShutdownTaskset_hle, TS);
        // The result is ignored on purpose: tasks without lifted code never retire, so this wait
        // may run to its limit. The clearing below then removes their bits, because destroying a
        // taskset is refused as busy while tasks are enabled.
        wait_until([] { return !spurs_taskset_tasks_enabled(TS); }, 3000);
        std::memset(vm_base + TS + 0x30, 0, 16);  // unlifted tasks stay enabled
        call(cellSpursDestroyTaskset_hle, TS);
        // Finalize is called again until it returns 0, since a single call may be refused while
        // the instance is still in use.
        wait_until([] { return call(cellSpursFinalize_hle, SPURS_A) == 0; }, 3000);
    }
};

// ---- ZEP_PERSIST_LS ----
constexpr uint32_t TASKS = 25;  // one more than the kept local stores
// Gate that holds the persistence tasks inside their entry. While it is 0 they stay alive and keep
// their local stores occupied; setting it to 1 lets them all return.
std::atomic<uint32_t> g_go{0};
std::atomic<uint32_t> g_count[2][TASKS];  // [movie image][task]: the count the run found
std::atomic<uint32_t> g_seen_mark[2][TASKS];
uint32_t g_segment = 0;  // LS address of the image's first loaded word

// Counts its runs in an LS word and marks the loaded image: a kept local store shows both the count
// and the mark at the next launch; a fresh one is zero and loaded again.
void persist_entry(SpuContext *ctx) {
    // The context word at 0x27D4 picks the task's row in the result arrays. The modulo keeps the
    // index inside them whatever the word holds.
    const uint32_t task = spu_ls_word(ctx, 0x27D4) % TASKS;
    const uint32_t movie = ctx->image == 22 ? 1 : 0;
    const uint32_t n = spu_ls_word(ctx, KEPT) + 1;
    spu_ls_set_word(ctx, KEPT, n);
    // The mark must be read before the next line writes it, otherwise every run would report a
    // kept store. The count is stored last because the test waits on it: once a nonzero count is
    // visible, the matching mark is too.
    g_seen_mark[movie][task].store(spu_ls_word(ctx, g_segment) == 0xC0FFEE00u ? 1 : 0);
    spu_ls_set_word(ctx, g_segment, 0xC0FFEE00u);
    g_count[movie][task].store(n);
    // The five-second limit lets the thread leave even if the test stops at a failed assertion and
    // never opens the gate.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_go.load() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Each task counts 1 with no mark in round one. In round two a kept store gives count 1 + 1 = 2
// and still shows the mark, because the image was not loaded over it; a fresh store gives count 1
// and no mark again. Any other pair, such as count 2 without the mark, is a failure.
TEST_F(SpursSwitchTest, KeptLocalStoresCarryATasksStateAcrossItsLaunches) {
    setenv("ZEP_PERSIST_LS", "1", 1);
    const uint32_t task_elf = image_variant(0, persist_entry, 5);
    const uint32_t movie_elf = image_variant(1, persist_entry, 22);
    // Word 0x1C of an ELF32 header is the offset of the program headers, and word 8 of a program
    // header is the segment's load address. It is rounded down to a word boundary for the word
    // accesses in persist_entry. It must be set before the first create, since the task threads
    // read it without a lock.
    const uint32_t ph = task_elf + vm_peek32(task_elf + 0x1C);
    g_segment = vm_peek32(ph + 8) & ~3u;
    // Two rounds of 25 tasks alive at once (ids 0..24); then the movie image, twice, as task 0.
    for (uint32_t round = 1; round <= 2; ++round) {
        // The gate closes before the creates. If it stayed open, early tasks could retire and give
        // their ids back, and the check that task i gets id i would fail.
        g_go.store(0);
        for (auto &c : g_count[0]) c.store(0);
        for (uint32_t i = 0; i < TASKS; ++i) ASSERT_EQ(create(task_elf), i) << "round " << round;
        // All 25 tasks must have reported before the gate opens. That proves they held their local
        // stores at the same moment, so one of them had to go without a kept one.
        ASSERT_TRUE(wait_until([] {
            for (auto &c : g_count[0])
                if (c.load() == 0) return false;
            return true;
        })) << "round " << round;
        g_go.store(1);
        ASSERT_TRUE(wait_until([] { return !spurs_taskset_tasks_enabled(TS); })) << "round " << round;
    }
    // 24 tasks found what their first run left and skipped the load; the one that found every row
    // taken (whichever launched last) ran on a fresh local store both times.
    uint32_t kept = 0, fresh = 0;
    for (uint32_t i = 0; i < TASKS; ++i) {
        const uint32_t n = g_count[0][i].load(), mark = g_seen_mark[0][i].load();
        if (n == 2 && mark == 1) ++kept;
        else if (n == 1 && mark == 0) ++fresh;
        else ADD_FAILURE() << "task " << i << ": count " << n << ", mark " << mark;
    }
    EXPECT_EQ(kept, 24u);
    EXPECT_EQ(fresh, 1u);
    // The gate is still open here, so the movie runs return at once. A kept store would show as
    // count 2 in the second round; the expected count 1 and missing mark mean that the image was
    // loaded into a cleared store both times.
    for (uint32_t round = 1; round <= 2; ++round) {
        g_count[1][0].store(0);
        ASSERT_EQ(create(movie_elf), 0u);
        ASSERT_TRUE(wait_until([] { return g_count[1][0].load() != 0 && !enabled(0); }));
        EXPECT_EQ(g_count[1][0].load(), 1u) << "the movie task never keeps its local store, round " << round;
        EXPECT_EQ(g_seen_mark[1][0].load(), 0u);
    }
}

// ---- TQMX_CRI_RESUME, TQMX_CRI_WAKE ----
std::atomic<uint32_t> g_movie_runs{0}, g_marker_at{0};

// The movie task: the run that would fetch its first frame's data sets the decode marker.
void movie_entry(SpuContext *) {
    // The run number starts at 1, so a g_marker_at of 0 never matches and the marker stays unset.
    const uint32_t n = g_movie_runs.fetch_add(1) + 1;
    if (n == g_marker_at.load()) spu_cri_decode_marker.store(1);
}

uint32_t idle_threads() { return spurs_async_idle_threads_for_tests(); }

// With the switch on, the runner repeats the entry while the marker is 0. In the second case runs
// 1 and 2 leave it at 0 and run 3 sets it, so the count is 3. A marker set beforehand still allows
// the first run, giving 1. If it is never set the limit applies: 1 + 400 = 401. The environment
// changes between cases, so the switch has to be read at each launch.
TEST_F(SpursSwitchTest, TheMovieTaskRunsAgainUntilItsDecodeMarkerIsSet) {
    const uint32_t elf = image_variant(2, movie_entry, 22);
    const uint32_t size = sizeof spu_test_quick_elf;
    struct Case {
        const char *what;
        bool resume;
        bool marker_before;
        uint32_t marker_at;  // 0: never
        uint32_t runs;
    } cases[] = {
        {"without the switch: one run", false, false, 3, 1},
        {"the third run sets the marker", true, false, 3, 3},
        {"the marker was set already", true, true, 0, 1},
        {"never set: 400 more runs", true, false, 0, 401},
    };
    for (const Case &c : cases) {
        if (c.resume)
            setenv("TQMX_CRI_RESUME", "1", 1);
        else
            unsetenv("TQMX_CRI_RESUME");
        spu_cri_decode_marker.store(c.marker_before ? 1 : 0);
        g_movie_runs.store(0);
        g_marker_at.store(c.marker_at);
        // The idle count is taken before the launch to know what to wait for. With none idle the
        // launch needs a new thread, so one idle thread marks the end; otherwise the count must
        // return to its old value. A nonzero run count is required as well, because before the
        // launch is picked up the idle count alone would already pass. Checking the run count
        // earlier would catch the re-runs halfway.
        const uint32_t idle = idle_threads();
        ASSERT_EQ(spurs_task_launch(vm_base + elf, size, 0, 0, 0), 1) << c.what;
        // Its thread is idle again once the launch is over.
        ASSERT_TRUE(wait_until([&] { return g_movie_runs.load() != 0 && idle_threads() >= (idle == 0 ? 1u : idle); },
                               10000))
            << c.what;
        EXPECT_EQ(g_movie_runs.load(), c.runs) << c.what;
    }
    unsetenv("TQMX_CRI_RESUME");
}

TEST_F(SpursSwitchTest, TheMovieTaskCancelsEveryFlagWaiterWhenAsked) {
    static Lv2SyscallHandler table[LV2_SYSCALL_COUNT];
    lv2_event_register(table);
    PpuContext c{};
    c.gpr[3] = EVT;
    // The flag starts with no bits set, so the waiter below blocks for bit 0x1.
    c.gpr[5] = 0;
    c.tid = 1;
    ASSERT_EQ(sys_event_flag_create(&c), 0u);
    const uint32_t flag = vm_peek32(EVT);
    std::atomic<uint64_t> rc{1};
    std::atomic<bool> back{false};
    // Waits on a second host thread with timeout 0, which is no time limit, so only a set or a
    // cancel can end it. rc starts at 1 so that a 0 must come from the wait, and back is set after
    // rc so that the test reads the final value once it sees back.
    std::thread waiter([&] {
        PpuContext w{};
        w.gpr[3] = flag;
        w.gpr[4] = 0x1;
        w.gpr[5] = 0x11;  // AND, clear
        w.gpr[6] = EVT + 8;
        w.gpr[7] = 0;
        w.tid = 2;
        rc = sys_event_flag_wait(&w);
        back = true;
    });
    const uint32_t elf = image_variant(3, movie_entry, 22);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(spurs_task_launch(vm_base + elf, sizeof spu_test_quick_elf, 0, 0, 0), 1);
    ASSERT_TRUE(wait_until([] { return g_movie_runs.load() == 1; }));
    // The first launch has already run; this pause gives a wrong wake time to show before the
    // check that the waiter is still blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(back.load()) << "without the switch the waiter still waits";
    setenv("TQMX_CRI_WAKE", "1", 1);
    ASSERT_EQ(spurs_task_launch(vm_base + elf, sizeof spu_test_quick_elf, 0, 0, 0), 1);
    ASSERT_TRUE(wait_until([&] { return back.load(); }));
    waiter.join();
    unsetenv("TQMX_CRI_WAKE");
    EXPECT_EQ(rc.load(), 0u);
    // Nothing in the test sets a bit of the flag, so the all-ones result can only come from the
    // cancel.
    EXPECT_EQ(vm_peek64(EVT + 8), ~0ull) << "the cancelled pattern";
}

// ---- The movie task's context: TQMX_NO_CRI_CTX, TQMX_MINIMAL_CTX, TQMX_G1_*, TQMX_CRI_TASKSET ----
std::atomic<uint32_t> g_ctx_runs{0};
uint32_t g_ctx_words[8];
char g_ctx_module[17];

// Copies the context words into plain globals and raises the atomic run counter last, so a test
// that sees the counter change also sees the copies. The order of the addresses must match the
// order of want in the test; the eighth word, 0x27D4, is recorded but not compared.
void ctx_entry(SpuContext *ctx) {
    const uint32_t at[8] = {0x27C0, 0x27C4, 0x2FB4, 0x27D0, 0x27A0, 0x2798, 0x279C, 0x27D4};
    for (uint32_t k = 0; k < 8; ++k) g_ctx_words[k] = spu_ls_word(ctx, at[k]);
    std::memcpy(g_ctx_module, ctx->ls + 0x2840, 16);
    g_ctx_runs.fetch_add(1);
}

void set_or_unset(const char *name, const char *value) {
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// Each case sets the four switches, launches once and compares seven context words and the module
// name. The last case shows how the values are parsed: "0x12345678" lands in word 0x27A0 as
// hexadecimal, and "010" is read as octal, giving 8 in both 0x2798 and 0x279C.
TEST_F(SpursSwitchTest, TheMovieTasksContextFollowsItsSwitches) {
    const uint32_t elf = image_variant(6, ctx_entry, 22);
    struct Case {
        const char *what;
        const char *no_ctx, *minimal, *lspat, *g1ctx;
        bool taskset;
        uint32_t w27c0, w27c4, w2fb4, w27d0, w27a0, w2798, w279c;
        bool module;
    } cases[] = {
        {"full context", nullptr, nullptr, nullptr, nullptr, true, 0x100, 0xA70, 0x400, 31, ~0u, 0, 0, true},
        {"no context", "1", nullptr, nullptr, nullptr, true, 0, 0, 0, 0, 0, 0, 0, false},
        {"minimal words", nullptr, "1", nullptr, nullptr, true, 0x100, 0xA70, 0x400, 0, 0, 0, 0, false},
        {"no taskset: minimal words", nullptr, nullptr, nullptr, nullptr, false, 0x100, 0xA70, 0x400, 0, 0, 0, 0,
         false},
        {"pattern and context words", nullptr, nullptr, "0x12345678", "010", true, 0x100, 0xA70, 0x400, 31,
         0x12345678u, 8, 8, true},
    };
    for (const Case &c : cases) {
        set_or_unset("TQMX_NO_CRI_CTX", c.no_ctx);
        set_or_unset("TQMX_MINIMAL_CTX", c.minimal);
        set_or_unset("TQMX_G1_LSPAT", c.lspat);
        set_or_unset("TQMX_G1_CTX", c.g1ctx);
        g_ctx_runs.store(0);
        if (c.taskset) {
            ASSERT_EQ(create(elf), 0u) << c.what;
            ASSERT_TRUE(wait_until([] { return g_ctx_runs.load() != 0 && !enabled(0); })) << c.what;
        } else {
            // Clears the current dispatch so that the direct launch belongs to no taskset. The
            // context then falls back to the three minimal words 0x100, 0xA70 and 0x400.
            spurs_current_dispatch_set(0, 0);
            ASSERT_EQ(spurs_task_launch(vm_base + elf, sizeof spu_test_quick_elf, 0, 0, 0), 1) << c.what;
            ASSERT_TRUE(wait_until([] { return g_ctx_runs.load() != 0; })) << c.what;
        }
        const uint32_t want[7] = {c.w27c0, c.w27c4, c.w2fb4, c.w27d0, c.w27a0, c.w2798, c.w279c};
        for (uint32_t k = 0; k < 7; ++k) EXPECT_EQ(g_ctx_words[k], want[k]) << c.what << ", word " << k;
        EXPECT_EQ(std::memcmp(g_ctx_module, "SPURSTASK MODULE", 16) == 0, c.module) << c.what;
    }
    for (const char *n : {"TQMX_NO_CRI_CTX", "TQMX_MINIMAL_CTX", "TQMX_G1_LSPAT", "TQMX_G1_CTX"}) unsetenv(n);

    // The game's taskset policy in place of the movie task: its stub runs, the task's entry does not,
    // and nothing retires it.
    setenv("TQMX_CRI_TASKSET", "1", 1);
    g_ctx_runs.store(0);
    testing::internal::CaptureStderr();
    // Threads of the earlier cases idle already: wait for this launch's own end.
    bool busy = true;
    // The task's entry does not run and its enabled bit stays set, so neither can signal the end
    // of this launch. The count of finished launches is taken at a moment when none is busy, and
    // the launch is over once the count passes that value.
    uint64_t finished = 0;
    ASSERT_TRUE(wait_until([&] {
        finished = spurs_async_launches_finished_for_tests(&busy);
        return !busy;
    }));
    ASSERT_EQ(create(elf), 0u);
    ASSERT_TRUE(wait_until([&] { return spurs_async_launches_finished_for_tests(&busy) > finished; }));
    const std::string log = testing::internal::GetCapturedStderr();
    unsetenv("TQMX_CRI_TASKSET");
    EXPECT_NE(log.find("[spu] tsp_spu_func_00000A00 stub called -- no lifted taskset policy module in this build"),
              std::string::npos)
        << log;
    EXPECT_EQ(g_ctx_runs.load(), 0u);
    EXPECT_TRUE(enabled(0)) << "not retired";
    // Clearing the bits here spares TearDown from waiting its full limit for a task that will not
    // retire.
    std::memset(vm_base + TS + 0x30, 0, 16);
}

// ---- ZEP_NO_TASKSET, ZEP_TASK_DELAY ----
std::atomic<uint32_t> g_plain_runs{0};
uint32_t g_plain_r3[2], g_plain_27c4;
std::chrono::steady_clock::time_point g_plain_at;

// Stores the results first and raises the counter last, for the same reason as ctx_entry. The time
// is taken inside the entry, so it includes the whole launch delay.
void plain_entry(SpuContext *ctx) {
    g_plain_r3[0] = ctx->regs[3]._u32[0];
    g_plain_r3[1] = ctx->regs[3]._u32[1];
    g_plain_27c4 = spu_ls_word(ctx, 0x27C4);
    g_plain_at = std::chrono::steady_clock::now();
    g_plain_runs.fetch_add(1);
}

// Word 0x27C4 tells whether the context block was built: 0xA70 with it, 0 without. Without the
// block, register 3 must hold 0x400000 followed by the context address given to create. An r3_0 of
// 0 in a case means that register 3 is not checked. The delay is only checked as a lower bound, so
// a slow machine does not fail it.
TEST_F(SpursSwitchTest, ATaskRunsLateOrWithoutItsContextBlockWhenAsked) {
    const uint32_t elf = image_variant(7, plain_entry, 5);
    struct Case {
        const char *what;
        const char *no_taskset, *delay;
        uint32_t w27c4, r3_0;
        int min_ms;
    } cases[] = {
        {"context block built", nullptr, nullptr, 0xA70, 0, 0},
        {"no context block: the no-context registers", "1", nullptr, 0, 0x400000, 0},
        {"one second late", nullptr, "1", 0xA70, 0, 1000},
    };
    for (const Case &c : cases) {
        set_or_unset("ZEP_NO_TASKSET", c.no_taskset);
        set_or_unset("ZEP_TASK_DELAY", c.delay);
        g_plain_runs.store(0);
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(create(elf, DESC), 0u) << c.what;
        ASSERT_TRUE(wait_until([] { return g_plain_runs.load() != 0 && !enabled(0); })) << c.what;
        EXPECT_EQ(g_plain_27c4, c.w27c4) << c.what;
        if (c.r3_0 != 0) {
            EXPECT_EQ(g_plain_r3[0], c.r3_0) << c.what;
            EXPECT_EQ(g_plain_r3[1], DESC) << c.what;
        }
        EXPECT_GE(g_plain_at - t0, std::chrono::milliseconds(c.min_ms)) << c.what;
    }
    unsetenv("ZEP_NO_TASKSET");
    unsetenv("ZEP_TASK_DELAY");
}

// ---- ZEP_WS_DRAIN, ZEP_SPU_SERIAL, SPU_LS_DUMP over the task image ----
constexpr uint32_t LINE = MEM + 0x8000;
constexpr uint32_t ARGS = MEM + 0x9000;
// Mode bits combine: WAIT_FIRST | ADD is 3, a task that waits for its signal and then adds its
// value to the word at LINE.
constexpr uint32_t WAIT_FIRST = 1, ADD = 2;

// A task of the task image: {mode, line, value}; the id, or ~0u.
uint32_t create_task(uint32_t mode, uint32_t value, uint32_t slot = 0) {
    const uint32_t args = ARGS + 16 * slot;
    vm_poke32(args, mode);
    vm_poke32(args + 4, LINE);
    vm_poke32(args + 8, value);
    vm_poke32(args + 12, 0);
    vm_poke32(OUT, 0xFFFFFFFFu);
    const uint32_t rc = call(cellSpursCreateTask_hle, TS, OUT, TASK_ELF, 0, 0, 0, args);
    return rc == 0 ? vm_peek32(OUT) : ~0u;
}

// LINE is not cleared between the cases, so value carries the running total: 5 after the first
// case, 10 after the second. In the first case the line changes without a signal, once the wait
// has given up after about a second. In the second it must stay unchanged for the whole 1700 ms,
// and the signal then lets the task finish.
TEST_F(SpursSwitchTest, ADrainLimitEndsASignalWaitWithoutASignal) {
    struct Case {
        const char *what;
        const char *drain;
        bool drains;
    } cases[] = {
        {"0 counts as 1: out after a second", "0", true},
        {"a negative limit is none", "-1", false},
    };
    uint32_t value = 0;
    for (const Case &c : cases) {
        setenv("ZEP_WS_DRAIN", c.drain, 1);
        const uint32_t before = locked_peek32(LINE);
        value += 5;
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(create_task(WAIT_FIRST | ADD, 5), 0u) << c.what;
        const bool out = wait_until([&] { return locked_peek32(LINE) != before; }, c.drains ? 10000 : 1700);
        EXPECT_EQ(out, c.drains) << c.what;
        if (out) {
            // The bound allows 50 ms of slack under the nominal second.
            EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(950)) << c.what;
        } else {
            call(cellSpursSendSignal_hle, TS, 0);
        }
        ASSERT_TRUE(wait_until([] { return !enabled(0); })) << c.what;
        EXPECT_EQ(locked_peek32(LINE), value) << c.what;
    }
    unsetenv("ZEP_WS_DRAIN");
}

std::atomic<int> g_serial_now{0}, g_serial_max{0}, g_serial_runs{0};
void serial_entry(SpuContext *) {
    const int now = g_serial_now.fetch_add(1) + 1;
    int max = g_serial_max.load();
    // Raises the maximum without a lock. When the exchange fails, max is reloaded with the current
    // value: if now is 2 and another thread has just stored 3, the loop ends and 3 stays.
    while (now > max && !g_serial_max.compare_exchange_weak(max, now)) {
    }
    // The sleep keeps the entry open long enough for an overlapping task to be counted. It also
    // keeps the first tasks enabled while the test creates the others, which the id checks rely
    // on.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    g_serial_now.fetch_sub(1);
    g_serial_runs.fetch_add(1);
}

TEST_F(SpursSwitchTest, SerialTasksRunOneAtATimeAndAWaitingOneLetsOthersRun) {
    setenv("ZEP_SPU_SERIAL", "1", 1);
    const uint32_t elf = image_variant(8, serial_entry, 5);
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(create(elf), i);
    ASSERT_TRUE(wait_until([] { return g_serial_runs.load() == 3 && !spurs_taskset_tasks_enabled(TS); }));
    EXPECT_EQ(g_serial_max.load(), 1) << "never two task images at once";
    // A task waiting for its signal holds nothing: another runs meanwhile.
    ASSERT_EQ(create_task(WAIT_FIRST | ADD, 9), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Task 0 still holds its id while it waits, so this one gets id 1. The untouched LINE two
    // checks later confirms that task 0 had not moved on when the fourth run finished.
    ASSERT_EQ(create(elf), 1u);
    ASSERT_TRUE(wait_until([] { return g_serial_runs.load() == 4; })) << "ran while task 0 waits";
    EXPECT_EQ(locked_peek32(LINE), 0u);
    call(cellSpursSendSignal_hle, TS, 0);
    ASSERT_TRUE(wait_until([] { return locked_peek32(LINE) == 9 && !spurs_taskset_tasks_enabled(TS); }));
}

TEST_F(SpursSwitchTest, TheLocalStoreDumpHoldsTheFinalLocalStore) {
    // The process id keeps test processes running side by side from sharing a file. The file is
    // removed before the launch, so the size check cannot pass on an old dump.
    const std::filesystem::path prefix =
        std::filesystem::temp_directory_path() / ("spurs_ls_dump_" + std::to_string(getpid()));
    const std::filesystem::path file = prefix.string() + "_img17.bin";
    std::filesystem::remove(file);
    setenv("SPU_LS_DUMP", prefix.c_str(), 1);
    ASSERT_EQ(create_task(ADD, 3), 0u);
    // The file is read as soon as the task has retired, so the dump has to be complete before the
    // enabled bit is cleared. The switch stays set until then.
    ASSERT_TRUE(wait_until([] { return !enabled(0); }));
    unsetenv("SPU_LS_DUMP");
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), SPU_LS_SIZE);
    EXPECT_EQ(std::memcmp(bytes.data() + 0x1E4, "TKTK", 4), 0) << "the context block is in it";
    std::filesystem::remove(file);
}

// A dump name the user linked elsewhere stays a link; the file it names gets the local store.
TEST_F(SpursSwitchTest, ALinkedLocalStoreDumpStaysALink) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("spurs_ls_link_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "kept");
    const std::filesystem::path link = dir / "ls_img17.bin";
    // The target is relative to the link's own directory and does not exist yet, so the dump has
    // to create the file through the link. A writer that renamed a finished file over the name
    // would replace the link and fail the check below.
    std::filesystem::create_symlink("kept/final.bin", link);
    setenv("SPU_LS_DUMP", (dir / "ls").c_str(), 1);
    ASSERT_EQ(create_task(ADD, 3), 0u);
    ASSERT_TRUE(wait_until([] { return !enabled(0); }));
    unsetenv("SPU_LS_DUMP");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), "kept/final.bin");
    EXPECT_EQ(std::filesystem::file_size(dir / "kept/final.bin"), SPU_LS_SIZE);
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "ls_img17.bin"})) << "no temporary left";
    std::filesystem::remove_all(dir);
}

// ---- SPU_DUMP_MISS (tasks) ----
TEST_F(SpursSwitchTest, UnliftedTaskImagesAreDumpedOncePerFingerprint) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("spurs_task_miss_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    setenv("SPU_DUMP_MISS", dir.c_str(), 1);
    const uint32_t elf = image_variant(4, nullptr, 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(create(elf), 0u);
    // The first task never retires, so the second create of the same image gets id 1. The log and
    // directory are read straight after the creates with no wait, so the dump must be written
    // within the create call itself.
    ASSERT_EQ(create(elf), 1u);
    const std::string log = testing::internal::GetCapturedStderr();
    unsetenv("SPU_DUMP_MISS");
    std::vector<std::filesystem::path> files;
    for (const auto &e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u) << "one file, no temporary left";
    const std::string name = files[0].filename().string();
    EXPECT_EQ(name.rfind("spujob_", 0), 0u) << name;
    EXPECT_NE(name.find("_" + std::to_string(sizeof spu_test_quick_elf) + ".bin"), std::string::npos) << name;
    std::ifstream in(files[0], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), sizeof spu_test_quick_elf);
    EXPECT_EQ(std::memcmp(bytes.data(), vm_base + elf, bytes.size()), 0);
    EXPECT_NE(log.find("[spu_workload] wrote "), std::string::npos);
    // The first and last match being at the same position proves a single write message for the
    // two creates.
    EXPECT_EQ(log.find("[spu_workload] wrote "), log.rfind("[spu_workload] wrote ")) << "written once";
    EXPECT_NE(log.find("[spu_workload] async dispatch MISS fp=0x"), std::string::npos);
    std::filesystem::remove_all(dir);
    std::memset(vm_base + TS + 0x30, 0, 16);  // the unlifted tasks stay enabled
}

// ---- SPU_BINK_DESC, ZEP_REAL_POLICY, ZEP_POLICY_CTX ----
std::atomic<uint32_t> g_bink_entry_word{0};
// Word 0x27C4 is nonzero only with a built context, so the test's wait also fails if the failed
// policy run wiped it.
void bink_entry(SpuContext *ctx) { g_bink_entry_word.store(spu_ls_word(ctx, 0x27C4)); }

// The print follows descriptor words that look like guest addresses: +0x08 holds BLOCK and is
// followed, which brings up the word planted at +0x54, while 0x1234 at +0x0C is left alone. The
// policy run reports -1, and the task must still start over the context built before it.
TEST_F(SpursSwitchTest, TheDecoderImagesLaunchPrintsItsDescriptorAndKeepsItsContext) {
    setenv("ZEP_REAL_POLICY", "1", 1);
    setenv("ZEP_POLICY_CTX", "1", 1);
    const uint32_t elf = image_variant(5, bink_entry, 3);
    vm_poke32(DESC + 0x08, BLOCK);       // an address-like word
    vm_poke32(DESC + 0x0C, 0x00001234);  // not one
    vm_poke32(BLOCK + 0x54, 0xB1B1B1B1u);
    testing::internal::CaptureStderr();
    ASSERT_EQ(create(elf, DESC), 0u);
    ASSERT_TRUE(wait_until([] { return g_bink_entry_word.load() != 0 && !enabled(0); }));
    const std::string log = testing::internal::GetCapturedStderr();
    unsetenv("ZEP_REAL_POLICY");
    unsetenv("ZEP_POLICY_CTX");
    char want[128];
    std::snprintf(want, sizeof want, "[bink-desc] desc 0x%08X +0x00:", DESC);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    std::snprintf(want, sizeof want, "[bink-desc]   +0x08 -> 0x%08X:", BLOCK);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    EXPECT_NE(log.find("+0x54=B1B1B1B1"), std::string::npos);
    EXPECT_EQ(log.find("[bink-desc]   +0x0C"), std::string::npos) << "a small word is no address";
    EXPECT_NE(log.find("[taskset-bits] taskset "), std::string::npos);
    EXPECT_NE(log.find("[real-pm] policy run for task 0: status -1"), std::string::npos);
    EXPECT_NE(log.find("[real-pm] ZEP_POLICY_CTX: the policy run failed, the built context stays"), std::string::npos);
    EXPECT_EQ(g_bink_entry_word.load(), 0xA70u) << "the task ran over its built context";
}

// ---- SPU_SIG_STATS ----
TEST_F(SpursSwitchTest, SignalStatisticsReportEachTaskAndSiteOncePerInterval) {
    setenv("SPU_SIG_STATS", "1", 1);
    spurs_sig_stats_interval_set_for_tests(100);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) call(cellSpursSendSignal_hle, TS, 1);
    call(cellSpursSendSignal_hle, TS, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    call(cellSpursSendSignal_hle, TS, 1);  // past the interval: the report
    call(cellSpursSendSignal_hle, TS, 1);  // counted afresh
    const std::string log = testing::internal::GetCapturedStderr();
    char want[96];
    std::snprintf(want, sizeof want, "[sig-stats] taskset=0x%08X task=1 site=", TS);
    const size_t at = log.find(want);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("4 signal(s)", at), std::string::npos) << log;
    EXPECT_EQ(log.find(want, at + 1), std::string::npos) << "one line per row and interval";
    std::snprintf(want, sizeof want, "[sig-stats] taskset=0x%08X task=2 site=", TS);
    EXPECT_NE(log.find(want), std::string::npos) << log;
}

// ---- SPURS_JOB_DUMP, SPURS_JOB_LSWORD ----
constexpr uint32_t BIN = MEM + 0x30000;
constexpr uint32_t LS_MARK = 0x13572468u;

// A job that leaves a word in three places of its local store, changes its command block and
// returns.
void job_entry(SpuContext *ctx) {
    for (const uint32_t a : {0x100u, 0x20000u, 0x3F000u}) spu_ls_set_word(ctx, a, LS_MARK);
    vm_poke32(BLOCK + 4, 0xD0D0D0D0u);
    spu_return(ctx);
}

// Builds the descriptor the job tests share. The size at +8 counts 16-byte units, so 4 means 64
// bytes. The command block's address is a 64-bit value at +0x30, which puts its nonzero half at
// +0x34; that is the offset the descriptor print reports. Within the block, +28 points at the work
// table and +36 holds its count, 7.
void job_desc() {
    std::memset(vm_base + DESC, 0, 0x100);
    vm_poke64(DESC, BIN);
    vm_poke16(DESC + 8, 4);  // 64 bytes
    vm_poke32(DESC + 0x14, 0x100);
    vm_poke32(DESC + 0x18, 0x80);
    vm_poke64(DESC + 0x30, BLOCK);  // the command block
    vm_poke32(BLOCK, 0xB10C0000u);
    vm_poke32(BLOCK + 28, TABLE);
    vm_poke32(BLOCK + 36, 7);
    vm_poke32(TABLE, 0x7AB1E000u);
}

// The second word of the command block is 0 before the run and D0D0D0D0 after it, so the two
// prints cannot be the same snapshot. The second run, with the switch unset, shows that it is read
// again for each job.
TEST_F(SpursSwitchTest, TheJobDumpShowsTheCommandBlockBeforeAndAfterTheRun) {
    job_desc();
    setenv("SPURS_JOB_DUMP", "1", 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(spurs_run_job(job_entry, 19, DESC, 0), 0u);
    const std::string log = testing::internal::GetCapturedStderr();
    unsetenv("SPURS_JOB_DUMP");
    char want[128];
    std::snprintf(want, sizeof want, "dump +0x30: %016llX", static_cast<unsigned long long>(BLOCK));
    EXPECT_NE(log.find(want), std::string::npos) << log;
    std::snprintf(want, sizeof want, "command block 0x%08X: B10C0000 00000000", BLOCK);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    std::snprintf(want, sizeof want, "work table 0x%08X (count 7): 7AB1E000", TABLE);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    EXPECT_NE(log.find("dump exit: status="), std::string::npos) << log;
    std::snprintf(want, sizeof want, "command block 0x%08X after: B10C0000 D0D0D0D0", BLOCK);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    // Off: nothing.
    testing::internal::CaptureStderr();
    ASSERT_EQ(spurs_run_job(job_entry, 19, DESC, 0), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("dump"), std::string::npos);
}

// A job that posts a mailbox word and returns.
void posting_job(SpuContext *ctx) {
    // The mailbox word sits in the first word of the register, the slot a channel write takes its
    // value from.
    const SpuReg v{{0xAB00CAFEu, 0, 0, 0}};
    spu_wrch(ctx, 28, &v);
    spu_return(ctx);
}

TEST_F(SpursSwitchTest, DescriptorMailboxAndProfilePrintsOfJobs) {
    job_desc();
    // The dispatch finds its entry by fingerprint, so the binary's 64 bytes are filled before they
    // are registered and stay unchanged until the dispatch. The length must be the same in both
    // calls.
    std::memset(vm_base + BIN, 0x5C, 64);
    spu_image_register(spu_image_fingerprint(vm_base + BIN, 64), posting_job, 19, "posting-job");
    setenv("SPURS_JOB_DESCDUMP", "2", 1);
    setenv("SPURS_JOB_MBOX", "1", 1);
    setenv("SPU_JOBPROF", "1", 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(spurs_job_dispatch(vm_base + BIN, 64, DESC, 0x40), 1);
    const std::string log = testing::internal::GetCapturedStderr();
    char want[128];
    std::snprintf(want, sizeof want, "[spurs-job] desc 0x%08X:", DESC);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    std::snprintf(want, sizeof want, "[spurs-job]   +0x34 -> 0x%08X: B10C0000", BLOCK);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    std::snprintf(want, sizeof want, "[spurs-job] job 0x%08X posted mbox=0xAB00CAFE", DESC);
    EXPECT_NE(log.find(want), std::string::npos) << log;
    EXPECT_NE(log.find("[jobprof] bucket 19: 1 job(s)"), std::string::npos) << log;
}

// The switch names image 19 and the hexadecimal address 20000. One run as image 18 and four as
// image 19 must give three lines. The full expected line and the bare tag are counted separately:
// both being 3 rules out extra lines with other contents.
TEST_F(SpursSwitchTest, TheLsWordPrintFindsTheWordsOtherPlacesForTheFirstThreeJobs) {
    job_desc();
    setenv("SPURS_JOB_LSWORD", "19:20000", 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(spurs_run_job(job_entry, 18, DESC, 0), 0u) << "another image: no line";
    for (int i = 0; i < 4; ++i) ASSERT_EQ(spurs_run_job(job_entry, 19, DESC, 0), 0u);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "[lsword] job 0x" + [] {
        char b[16];
        std::snprintf(b, sizeof b, "%08X", DESC);
        return std::string(b);
    }() + " image=19 LS 0x20000 = 0x13572468, also at 2 offset(s): 00100 3F000\n";
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    EXPECT_EQ(n, 3u) << log;
    size_t lines = 0;
    for (size_t at = log.find("[lsword]"); at != std::string::npos; at = log.find("[lsword]", at + 1)) ++lines;
    EXPECT_EQ(lines, 3u) << "none for the other image, none past the third";
}

}  // namespace
