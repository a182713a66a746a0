#include "runtime/lv2/lv2_threads.h"

#include "runtime/loader/ppu_loader.h"
#include "runtime/lv2/lv2.h"
#include "runtime/lv2/lv2_memory.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/ppu/ppu_func_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace {

constexpr uint32_t BLOCK = 0x101000;

TEST(Lv2Threads, MainThreadIsIdOne) {
    EXPECT_EQ(ppu_thread_register_main(), 1u);
    EXPECT_EQ(ppu_thread_register_main(), 1u);
}

TEST(Lv2Threads, CallbackStacksComeFromTheArenaUntilItIsFull) {
    lv2_ppu_thread_register(Lv2SyscallTable);
    EXPECT_EQ(ppu_alloc_callback_stack(), 0xD0000000u + 0x100F00u);
    EXPECT_EQ(ppu_alloc_callback_stack(), 0xD0000000u + BLOCK + 0x100F00u);

    // Room for exactly one more block, then none: the last block may end right at the arena end.
    ppu_thread_stack_arena_reset(PPU_STACK_ARENA_END - 2 * BLOCK + 1, PPU_STACK_ARENA_END);
    EXPECT_EQ(ppu_alloc_callback_stack(), PPU_STACK_ARENA_END - 2 * BLOCK + 1 + 0x100F00u);
    EXPECT_EQ(ppu_alloc_callback_stack(), 0u);
    EXPECT_EQ(ppu_alloc_callback_stack(), 0u);

    // An arena near the top of the address space must not wrap into a bogus stack.
    ppu_thread_stack_arena_reset(0xFFFFF000u, 0xFFFFFFFFu);
    EXPECT_EQ(ppu_alloc_callback_stack(), 0u);
}

TEST(Lv2Threads, ConcurrentCallbackStacksNeverOverlap) {
    lv2_ppu_thread_register(Lv2SyscallTable);
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 20;
    std::vector<std::vector<uint32_t>> got(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&got, t] {
            for (int i = 0; i < PER_THREAD; ++i) got[t].push_back(ppu_alloc_callback_stack());
        });
    }
    for (std::thread &th : threads) th.join();
    std::vector<uint32_t> all;
    for (const auto &v : got) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    // 160 blocks fit in the 256 MiB arena; together they must tile its start exactly.
    ASSERT_EQ(all.size(), static_cast<size_t>(THREADS * PER_THREAD));
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i], PPU_STACK_ARENA_START + i * BLOCK + 0x100F00u) << i;
    }
}

uint64_t veto_past_one_mib(uint64_t start, uint64_t) {
    return std::max<uint64_t>(start, 0x100000);
}

TEST(Lv2Memory, AllocVetoIsKept) {
    EXPECT_EQ(vm_alloc_veto(), nullptr);
    vm_set_alloc_veto(veto_past_one_mib);
    EXPECT_EQ(vm_alloc_veto(), &veto_past_one_mib);
    uint32_t out = 0x12345678;
    EXPECT_EQ(sys_mmapper_search_and_map(0, 0x10000, &out), CELL_EINVAL);  // no region reserved
    EXPECT_EQ(out, 0x12345678u);
}

// ---- Thread tests: entries are host functions behind guest descriptors ----

constexpr uint32_t CODE_RETURN = 0x00300000;
constexpr uint32_t CODE_BLOCK = 0x00300010;
constexpr uint32_t CODE_EXIT = 0x00300020;
constexpr uint32_t DESC_RETURN = 0x00200000;  // {code, toc 0}: the thread keeps the creator's r2
constexpr uint32_t DESC_BLOCK = 0x00200010;
constexpr uint32_t DESC_EXIT = 0x00200020;
constexpr uint32_t DESC_HIGH = 0x10000100;  // outside the gate's entry range
constexpr uint32_t ID_AT = 0x00210000;
constexpr uint32_t STATUS_AT = 0x00210010;
constexpr uint32_t OUT_AT = 0x00210020;
constexpr uint32_t STACKINFO_AT = 0x00211000;  // 8 bytes per thread id
constexpr uint32_t NAME_AT = 0x00220000;
constexpr uint32_t TLS_TEMPLATE_AT = 0x00230000;
constexpr uint32_t CREATOR_R2 = 0x00123450;
constexpr uint32_t GUARD = 0x1000;

struct Observed {
    std::atomic<int> ran;
    uint64_t r1, r2, r3, r13;
    uint32_t stack_base, stack_size;
    uintptr_t host_local;
    uintptr_t alt_stack;
    size_t alt_size;
    bool tls_was_template;
};
Observed g_obs[PPU_THREAD_COUNT + 1];

std::mutex g_mu;
std::condition_variable g_cv;
bool g_release;
int g_blocked;
std::atomic<int> g_after_exit{0};
std::atomic<int> g_unwound_cleanups{0};
std::atomic<int> g_entries{0};

// What the thread saw at its start: registers, its stack information, where its host stack is and
// whether its TLS block held a fresh copy of the template (then it scribbles over the block).
void observe(PpuContext *ctx) {
    g_entries.fetch_add(1);
    uint64_t tid = ctx->tid;
    if (tid > PPU_THREAD_COUNT) return;
    Observed &o = g_obs[tid];
    o.r1 = ctx->gpr[1];
    o.r2 = ctx->gpr[2];
    o.r3 = ctx->gpr[3];
    o.r13 = ctx->gpr[13];
    uint64_t r3 = ctx->gpr[3];
    ctx->gpr[3] = STACKINFO_AT + tid * 8;
    sys_ppu_thread_get_stack_information(ctx);
    ctx->gpr[3] = r3;
    o.stack_base = vm_peek32(static_cast<uint32_t>(STACKINFO_AT + tid * 8));
    o.stack_size = vm_peek32(static_cast<uint32_t>(STACKINFO_AT + tid * 8 + 4));
    ppu_thread_note_caller(ctx, 0x00C0FFEE);
    int local = 0;
    o.host_local = reinterpret_cast<uintptr_t>(&local);
    stack_t alt{};
    if (sigaltstack(nullptr, &alt) == 0 && (alt.ss_flags & SS_DISABLE) == 0) {
        o.alt_stack = reinterpret_cast<uintptr_t>(alt.ss_sp);
        o.alt_size = alt.ss_size;
    }
    const PpuTlsTemplate &t = g_ppu_tls_template;
    if (t.memsz != 0 && o.r13 != PPU_MAIN_TLS_POINTER) {
        uint32_t block = static_cast<uint32_t>(o.r13) - 0x7000;
        bool fresh = std::memcmp(vm_base + block, vm_base + t.vaddr, t.filesz) == 0;
        for (uint32_t i = t.filesz; i < t.memsz; i += 0x100) fresh = fresh && vm_base[block + i] == 0;
        o.tls_was_template = fresh;
        std::memset(vm_base + block, 0xAA, t.memsz);
    }
    o.ran.store(1);
}

void entry_return(PpuContext *ctx) {
    observe(ctx);
    ctx->gpr[3] = ctx->gpr[3] + 1;
}

void entry_block(PpuContext *ctx) {
    observe(ctx);
    std::unique_lock<std::mutex> hold(g_mu);
    ++g_blocked;
    g_cv.notify_all();
    g_cv.wait(hold, [] { return g_release; });
    ctx->gpr[3] = ctx->gpr[3] + 1;
}

struct CountsCleanup {
    ~CountsCleanup() { g_unwound_cleanups.fetch_add(1); }
};

void entry_exit(PpuContext *ctx) {
    observe(ctx);
    CountsCleanup cleanup;
    ctx->gpr[3] = ctx->gpr[3] * 2;
    uint64_t r = sys_ppu_thread_exit(ctx);
    // Reached only when the exit returns instead of unwinding.
    g_after_exit.fetch_add(1);
    ctx->gpr[3] = 0x77 + r;
}

bool wait_until(const std::function<bool()> &done) {
    // Waits for an event that must come; the bound only turns a hang into a failure.
    for (int i = 0; i < 60000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

uint32_t thread_state(uint64_t id) {
    PpuThreadInfo info{};
    EXPECT_TRUE(ppu_thread_info(id, &info));
    return info.state;
}

PpuThreadInfo thread_info(uint64_t id) {
    PpuThreadInfo info{};
    EXPECT_TRUE(ppu_thread_info(id, &info));
    return info;
}

class Lv2ThreadCalls : public ::testing::Test {
protected:
    PpuContext ctx{};

    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        lv2_ppu_thread_register(Lv2SyscallTable);
        g_ppu_thread_entry_trampoline = ppu_thread_entry_trampoline;
        ppu_func_register(CODE_RETURN, entry_return);
        ppu_func_register(CODE_BLOCK, entry_block);
        ppu_func_register(CODE_EXIT, entry_exit);
        put_desc(DESC_RETURN, CODE_RETURN);
        put_desc(DESC_BLOCK, CODE_BLOCK);
        put_desc(DESC_EXIT, CODE_EXIT);
        ASSERT_EQ(ppu_thread_register_main(), 1u);
        ctx.tid = 1;
        ctx.gpr[2] = CREATOR_R2;
    }

    void TearDown() override { release_blocked(); }

    static void put_desc(uint32_t at, uint32_t code) {
        vm_poke32(at, code);
        vm_poke32(at + 4, 0);
    }

    uint32_t create(uint32_t desc, uint64_t arg, uint64_t stack = 0, uint64_t flags = 1, uint32_t name = 0,
                    uint64_t *id = nullptr, int32_t prio = 1000) {
        ctx.gpr[3] = ID_AT;
        ctx.gpr[4] = desc;
        ctx.gpr[5] = arg;
        ctx.gpr[6] = static_cast<uint32_t>(prio);
        ctx.gpr[7] = stack;
        ctx.gpr[8] = flags;
        ctx.gpr[9] = name;
        vm_poke64(ID_AT, 0);
        uint32_t rc = static_cast<uint32_t>(sys_ppu_thread_create(&ctx));
        if (id != nullptr) *id = vm_peek64(ID_AT);
        return rc;
    }

    uint32_t join(uint64_t id, uint64_t *status = nullptr, uint32_t out = STATUS_AT) {
        PpuContext j{};
        j.tid = ctx.tid;
        j.gpr[3] = id;
        j.gpr[4] = out;
        uint32_t rc = static_cast<uint32_t>(sys_ppu_thread_join(&j));
        if (status != nullptr && out != 0) *status = vm_peek64(out);
        return rc;
    }

    uint32_t call(Lv2SyscallHandler h, uint64_t r3, uint64_t r4 = 0) {
        ctx.gpr[3] = r3;
        ctx.gpr[4] = r4;
        return static_cast<uint32_t>(h(&ctx));
    }

    static void wait_blocked(int n) {
        std::unique_lock<std::mutex> hold(g_mu);
        ASSERT_TRUE(g_cv.wait_for(hold, std::chrono::seconds(120), [n] { return g_blocked >= n; }));
    }

    static void rearm() {
        std::lock_guard<std::mutex> hold(g_mu);
        g_release = false;
        g_blocked = 0;
    }

    static void release_blocked() {
        std::lock_guard<std::mutex> hold(g_mu);
        g_release = true;
        g_cv.notify_all();
    }
};

TEST_F(Lv2ThreadCalls, StackSizesArenaCarvingAndStartRegisters) {
    struct Case {
        uint64_t requested;
        uint32_t size;   // what the thread gets
        uint32_t block;  // what the arena gives beside the guard page
    };
    const Case cases[] = {
        {0, 0x100000, 0x100000}, {100, 0x4000, 0x4000},     {16384, 0x4000, 0x4000},
        {16385, 16385, 0x5000},  {0x20000, 0x20000, 0x20000}, {1, 0x4000, 0x4000},
    };
    std::vector<uint64_t> ids;
    uint64_t next = PPU_STACK_ARENA_START;
    for (const Case &c : cases) {
        uint64_t id = 0;
        ASSERT_EQ(create(DESC_BLOCK, 0x1000 + c.requested, c.requested, 1, 0, &id), CELL_OK) << c.requested;
        ids.push_back(id);
        uint32_t base = static_cast<uint32_t>(next + GUARD);
        next = base + c.block;
        PpuThreadInfo info = thread_info(id);
        EXPECT_EQ(info.stack_base, base) << c.requested;
        EXPECT_EQ(info.stack_size, c.size) << c.requested;
    }
    wait_blocked(static_cast<int>(std::size(cases)));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Observed &o = g_obs[ids[i]];
        PpuThreadInfo info = thread_info(ids[i]);
        EXPECT_EQ(o.r1, ((static_cast<uint64_t>(info.stack_base) + cases[i].size) & ~15ull) - 112) << i;
        EXPECT_EQ(o.r2, CREATOR_R2) << i;
        EXPECT_EQ(o.r3, 0x1000 + cases[i].requested) << i;
        EXPECT_EQ(o.stack_base, info.stack_base) << i;
        EXPECT_EQ(o.stack_size, cases[i].size) << i;
        // The executable has no TLS: every thread shares the main thread's pointer.
        EXPECT_EQ(o.r13, PPU_MAIN_TLS_POINTER) << i;
        // The thread runs on the host stack mapped for it, above the guarded signal stack.
        EXPECT_GT(o.host_local, info.host_stack + 0x42000) << i;
        EXPECT_LT(o.host_local, info.host_stack + 0x10000000 + 0x42000) << i;
        EXPECT_EQ(o.alt_stack, info.host_stack + 0x1000) << i;
        EXPECT_EQ(o.alt_size, 0x40000u) << i;
    }
    release_blocked();
    for (size_t i = 0; i < ids.size(); ++i) {
        uint64_t status = 0;
        EXPECT_EQ(join(ids[i], &status), CELL_OK);
        EXPECT_EQ(status, 0x1001 + cases[i].requested);
    }
}

TEST_F(Lv2ThreadCalls, SixtyThreeThreadsRunBesideMainAndTheNextCreateAnswersEagain) {
    std::vector<uint64_t> ids;
    for (int i = 0; i < 63; ++i) {
        uint64_t id = 0;
        ASSERT_EQ(create(DESC_BLOCK, static_cast<uint64_t>(i), 0x4000, 1, 0, &id), CELL_OK) << i;
        EXPECT_EQ(id, static_cast<uint64_t>(i + 2));
        ids.push_back(id);
    }
    uint64_t none = 0;
    EXPECT_EQ(create(DESC_BLOCK, 99, 0x4000, 1, 0, &none), CELL_EAGAIN);
    EXPECT_EQ(none, 0u);
    // All 63 are inside their entries at the same time.
    wait_blocked(63);
    release_blocked();
    for (size_t i = 0; i < ids.size(); ++i) {
        uint64_t status = 0;
        EXPECT_EQ(join(ids[i], &status), CELL_OK);
        EXPECT_EQ(status, i + 1);
    }
    uint64_t again = 0;
    EXPECT_EQ(create(DESC_RETURN, 5, 0x4000, 1, 0, &again), CELL_OK);
    EXPECT_EQ(join(again), CELL_OK);
}

TEST_F(Lv2ThreadCalls, ConcurrentCreatesTakeDistinctRecordsAndStacks) {
    constexpr int CREATORS = 7;
    constexpr int PER_CREATOR = 9;
    std::atomic<int> failures{0};
    std::vector<std::thread> creators;
    std::vector<uint64_t> want;
    for (int t = 0; t < CREATORS; ++t) {
        for (int i = 0; i < PER_CREATOR; ++i) want.push_back(static_cast<uint64_t>(t * 100 + i));
        creators.emplace_back([&failures, t] {
            for (int i = 0; i < PER_CREATOR; ++i) {
                PpuContext c{};
                c.tid = 1;
                c.gpr[3] = 0;  // no id store: the records are read back below
                c.gpr[4] = DESC_BLOCK;
                c.gpr[5] = static_cast<uint64_t>(t * 100 + i);
                c.gpr[6] = 1000;
                c.gpr[7] = 0x4000;
                c.gpr[8] = 1;
                if (sys_ppu_thread_create(&c) != 0) failures.fetch_add(1);
            }
        });
    }
    for (std::thread &th : creators) th.join();
    ASSERT_EQ(failures.load(), 0);
    wait_blocked(CREATORS * PER_CREATOR);
    // Every argument reached exactly one record, and no two records share a stack.
    std::vector<uint64_t> args;
    std::vector<uint32_t> bases;
    for (uint64_t id = 2; id <= 1 + CREATORS * PER_CREATOR; ++id) {
        PpuThreadInfo info = thread_info(id);
        ASSERT_EQ(info.state, 1u) << id;
        args.push_back(g_obs[id].r3);
        bases.push_back(info.stack_base);
    }
    std::sort(args.begin(), args.end());
    EXPECT_EQ(args, want);
    std::sort(bases.begin(), bases.end());
    for (size_t i = 1; i < bases.size(); ++i) EXPECT_GE(bases[i], bases[i - 1] + 0x4000 + GUARD) << i;
    release_blocked();
    for (uint64_t id = 2; id <= 1 + CREATORS * PER_CREATOR; ++id) EXPECT_EQ(join(id), CELL_OK) << id;
}

TEST_F(Lv2ThreadCalls, SuppressedHandlerEntriesGetARecordButNoHostThread) {
    setenv("TQMX_NOHDLR", "1", 1);
    constexpr uint32_t DESC_HANDLER = 0x30000000;
    constexpr uint32_t DESC_PAST = 0x30040000;  // the first entry past the suppressed range
    put_desc(DESC_HANDLER, CODE_RETURN);
    put_desc(DESC_PAST, CODE_RETURN);
    std::strcpy(reinterpret_cast<char *>(vm_base + NAME_AT), "hdlr");
    uint64_t id = 0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(create(DESC_HANDLER, 0x55, 100, 1, NAME_AT, &id, 7), CELL_OK);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[SYS] sys_ppu_thread_create tid=2 name=\"hdlr\" entry=0x30000000 arg=0x55 stack=0x4000 prio=7 "
              "flags=0x1\n"
              "[SYS]   (suppressed libsre handler thread entry=0x30000000)\n");
    PpuThreadInfo info = thread_info(id);
    EXPECT_EQ(info.state, 1u);
    EXPECT_EQ(info.host_stack, 0u);
    EXPECT_EQ(info.stack_size, 0x4000u);
    uint64_t past = 0;
    ASSERT_EQ(create(DESC_PAST, 0x66, 0, 1, 0, &past), CELL_OK);
    uint64_t status = 0;
    EXPECT_EQ(join(past, &status), CELL_OK);
    EXPECT_EQ(status, 0x67u);
    EXPECT_EQ(g_obs[id].ran.load(), 0);
    EXPECT_EQ(thread_state(id), 1u);
}

TEST_F(Lv2ThreadCalls, FullArenaAnswersEnomemWithFreeRecords) {
    // Room for one 16 KiB stack and its guard page, then for nothing.
    ppu_thread_stack_arena_reset(PPU_STACK_ARENA_START, PPU_STACK_ARENA_START + GUARD + 0x4000);
    uint64_t id = 0;
    ASSERT_EQ(create(DESC_BLOCK, 1, 0x4000, 1, 0, &id), CELL_OK);
    uint64_t other = 0;
    EXPECT_EQ(create(DESC_BLOCK, 2, 0x4000, 1, 0, &other), CELL_ENOMEM);
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(thread_state(id + 1), 0u);  // the record tried is left free
    EXPECT_EQ(ppu_alloc_callback_stack(), 0u);
    // Sizes beyond the 32-bit space must not wrap into a small stack.
    const uint64_t huge[] = {0xFFFFFFFFFFFFFFFFull, 0x100000000ull, 0xFFFFF001ull};
    for (uint64_t size : huge) EXPECT_EQ(create(DESC_BLOCK, 2, size, 1, 0, &other), CELL_ENOMEM) << size;
    release_blocked();
    EXPECT_EQ(join(id), CELL_OK);
    // The ended thread's stack serves the next request of its size.
    ASSERT_EQ(create(DESC_RETURN, 3, 0x4000, 1, 0, &other), CELL_OK);
    EXPECT_EQ(join(other), CELL_OK);
}

TEST_F(Lv2ThreadCalls, ExitOfANonJoinableThreadFreesItsRecord) {
    uint64_t id = 0;
    ASSERT_EQ(create(DESC_EXIT, 21, 0, 0, 0, &id), CELL_OK);
    ASSERT_TRUE(wait_until([id] { return thread_state(id) == 0; }));
    EXPECT_EQ(g_after_exit.load(), 0);
    EXPECT_EQ(g_unwound_cleanups.load(), 1);  // host frames between the entry and the exit unwound
    EXPECT_EQ(join(id), CELL_ESRCH);
    // The id reused by a non-joinable thread: join answers EINVAL.
    uint64_t again = 0;
    ASSERT_EQ(create(DESC_BLOCK, 1, 0, 0, 0, &again), CELL_OK);
    EXPECT_EQ(again, id);
    EXPECT_EQ(join(again), CELL_EINVAL);
    // Nobody joins it: it must be gone before the test's statics are.
    release_blocked();
    EXPECT_TRUE(wait_until([again] { return thread_state(again) == 0; }));
}

TEST_F(Lv2ThreadCalls, JoinReturnsTheStatusOfAnExitOrOfTheEntrysReturn) {
    struct Case {
        uint32_t desc;
        uint64_t arg;
        uint64_t status;
    };
    const Case cases[] = {{DESC_EXIT, 0x40, 0x80}, {DESC_RETURN, 0x40, 0x41}};
    for (const Case &c : cases) {
        uint64_t id = 0;
        ASSERT_EQ(create(c.desc, c.arg, 0, 1, 0, &id), CELL_OK);
        // Joined only once it has ended: the join then returns at once.
        ASSERT_TRUE(wait_until([id] { return thread_state(id) == 2; }));
        uint64_t status = 0;
        EXPECT_EQ(join(id, &status), CELL_OK);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(thread_state(id), 0u);
        EXPECT_EQ(join(id), CELL_ESRCH);
    }
    EXPECT_EQ(g_after_exit.load(), 0);
}

TEST_F(Lv2ThreadCalls, ExitOnTheMainThreadRecordsTheStatusAndReturns) {
    ctx.gpr[3] = 9;
    EXPECT_EQ(sys_ppu_thread_exit(&ctx), 0u);
    EXPECT_EQ(thread_state(1), 2u);
    // Not armed on a thread without the host entry (a guest call, a host thread): it returns too.
    PpuContext call{};
    call.tid = 0x7FFF0001;
    call.gpr[3] = 1;
    EXPECT_EQ(sys_ppu_thread_exit(&call), 0u);
}

TEST_F(Lv2ThreadCalls, DetachOfTheExitedMainThreadKeepsItsRecord) {
    ctx.gpr[3] = 9;
    EXPECT_EQ(sys_ppu_thread_exit(&ctx), 0u);
    EXPECT_EQ(call(sys_ppu_thread_detach, 1), 0u);
    EXPECT_EQ(thread_state(1), 2u);
    // The next create must not be given the main thread's id.
    uint64_t id = 0;
    ASSERT_EQ(create(DESC_RETURN, 0, 0, 1, 0, &id), 0u);
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(join(id), 0u);
}

TEST_F(Lv2ThreadCalls, NoUnwindSwitchLetsTheThreadRunToItsEntrysEnd) {
    setenv("PS3_NO_THREAD_EXIT_UNWIND", "1", 1);
    uint64_t id = 0;
    ASSERT_EQ(create(DESC_EXIT, 3, 0, 1, 0, &id), CELL_OK);
    uint64_t status = 0;
    EXPECT_EQ(join(id, &status), CELL_OK);
    EXPECT_EQ(g_after_exit.load(), 1);
    EXPECT_EQ(status, 0x77u);  // the entry's own r3 at its end
}

TEST_F(Lv2ThreadCalls, PriorityOfIdsNotInUseReads1000) {
    const uint64_t ids[] = {0, 65, 99, 7, 0xFFFFFFFF00000002ull};
    for (uint64_t id : ids) {
        vm_poke32(OUT_AT, 0);
        EXPECT_EQ(call(sys_ppu_thread_get_priority, id, OUT_AT), CELL_OK) << id;
        EXPECT_EQ(vm_peek32(OUT_AT), 1000u) << id;
        EXPECT_EQ(call(sys_ppu_thread_set_priority, id, 5), CELL_ESRCH) << id;
        EXPECT_EQ(call(sys_ppu_thread_rename, id, 0), CELL_ESRCH) << id;
        EXPECT_EQ(call(sys_ppu_thread_detach, id), CELL_ESRCH) << id;
        EXPECT_EQ(join(id), CELL_ESRCH) << id;
    }
    uint64_t id = 0;
    ASSERT_EQ(create(DESC_BLOCK, 0, 0, 1, 0, &id, -3), CELL_OK);
    EXPECT_EQ(call(sys_ppu_thread_get_priority, id, OUT_AT), CELL_OK);
    EXPECT_EQ(vm_peek32(OUT_AT), 0xFFFFFFFDu);
    EXPECT_EQ(call(sys_ppu_thread_set_priority, id, 0x100000200ull), CELL_OK);
    EXPECT_EQ(call(sys_ppu_thread_get_priority, id, OUT_AT), CELL_OK);
    EXPECT_EQ(vm_peek32(OUT_AT), 0x200u);
    // Result addresses outside guest memory are refused, never written.
    EXPECT_EQ(call(sys_ppu_thread_get_priority, id, 0xFFFFFFFE), CELL_EFAULT);
    ctx.gpr[3] = 0xFFFFFFFC;
    EXPECT_EQ(static_cast<uint32_t>(sys_ppu_thread_get_stack_information(&ctx)), CELL_EFAULT);
    EXPECT_EQ(join(id, nullptr, 0xFFFFFFF9), CELL_EFAULT);
    release_blocked();
    EXPECT_EQ(join(id), CELL_OK);
}

TEST_F(Lv2ThreadCalls, SelfJoinAnswersEdeadlkAndASecondJoinerEinval) {
    uint64_t id = 0;
    ASSERT_EQ(create(DESC_BLOCK, 0x10, 0, 1, 0, &id), CELL_OK);
    // The thread joining itself.
    PpuContext self{};
    self.tid = id;
    self.gpr[3] = id;
    self.gpr[4] = 0;
    EXPECT_EQ(static_cast<uint32_t>(sys_ppu_thread_join(&self)), CELL_EDEADLK);
    // The main thread joining itself (it is not joinable, but the deadlock is the answer).
    EXPECT_EQ(join(1), CELL_EDEADLK);

    std::atomic<uint32_t> first_rc{0xFFFFFFFF};
    uint64_t first_status = 0;
    std::thread first([&] {
        PpuContext j{};
        j.tid = 1;
        j.gpr[3] = id;
        j.gpr[4] = STATUS_AT;
        first_rc.store(static_cast<uint32_t>(sys_ppu_thread_join(&j)));
        first_status = vm_peek64(STATUS_AT);
    });
    ASSERT_TRUE(wait_until([id] { return thread_info(id).join_pending != 0; }));
    EXPECT_EQ(join(id, nullptr, 0), CELL_EINVAL);
    release_blocked();
    first.join();
    EXPECT_EQ(first_rc.load(), CELL_OK);
    EXPECT_EQ(first_status, 0x11u);
}

TEST_F(Lv2ThreadCalls, DetachFreesAtTheEndAndAJoinerOfADetachedThreadGetsEsrch) {
    // Detached while running: freed when it ends; a join meanwhile is refused.
    uint64_t a = 0;
    ASSERT_EQ(create(DESC_BLOCK, 0, 0, 1, 0, &a), CELL_OK);
    EXPECT_EQ(call(sys_ppu_thread_detach, a), CELL_OK);
    EXPECT_EQ(thread_state(a), 3u);
    EXPECT_EQ(join(a), CELL_EINVAL);

    // Detached after it ended: freed at once.
    uint64_t b = 0;
    ASSERT_EQ(create(DESC_RETURN, 0, 0, 1, 0, &b), CELL_OK);
    ASSERT_TRUE(wait_until([b] { return thread_state(b) == 2; }));
    EXPECT_EQ(call(sys_ppu_thread_detach, b), CELL_OK);
    EXPECT_EQ(thread_state(b), 0u);

    // Detached while a join waits: the join ends with ESRCH when the thread does.
    uint64_t c = 0;
    ASSERT_EQ(create(DESC_BLOCK, 0, 0, 1, 0, &c), CELL_OK);
    std::atomic<uint32_t> rc{0xFFFFFFFF};
    std::thread joiner([&] {
        PpuContext j{};
        j.tid = 1;
        j.gpr[3] = c;
        rc.store(static_cast<uint32_t>(sys_ppu_thread_join(&j)));
    });
    ASSERT_TRUE(wait_until([c] { return thread_info(c).join_pending != 0; }));
    EXPECT_EQ(call(sys_ppu_thread_detach, c), CELL_OK);
    release_blocked();
    joiner.join();
    EXPECT_EQ(rc.load(), CELL_ESRCH);
    ASSERT_TRUE(wait_until([a, c] { return thread_state(a) == 0 && thread_state(c) == 0; }));
}

TEST_F(Lv2ThreadCalls, JoinStateStackInformationAndNames) {
    // A caller without a record.
    PpuContext host{};
    host.tid = 0x7FFF0003;
    host.gpr[3] = OUT_AT;
    vm_poke32(OUT_AT, 0x5555);
    EXPECT_EQ(sys_ppu_thread_get_join_state(&host), 0u);
    EXPECT_EQ(vm_peek32(OUT_AT), 0u);
    EXPECT_EQ(sys_ppu_thread_get_stack_information(&host), 0u);
    EXPECT_EQ(vm_peek32(OUT_AT), 0xD0000000u);
    EXPECT_EQ(vm_peek32(OUT_AT + 4), 0x00100000u);
    // The main thread's record has no stack of the arena.
    ctx.gpr[3] = OUT_AT;
    EXPECT_EQ(sys_ppu_thread_get_stack_information(&ctx), 0u);
    EXPECT_EQ(vm_peek32(OUT_AT), 0u);
    EXPECT_EQ(vm_peek32(OUT_AT + 4), 0u);
    EXPECT_STREQ(thread_info(1).name, "main");

    std::string long_name(80, 'n');
    std::memcpy(vm_base + NAME_AT, long_name.c_str(), long_name.size() + 1);
    uint64_t id = 0;
    ASSERT_EQ(create(DESC_BLOCK, 0, 0, 1, NAME_AT, &id), CELL_OK);
    EXPECT_EQ(std::string(thread_info(id).name), std::string(63, 'n'));
    PpuContext worker{};
    worker.tid = id;
    worker.gpr[3] = OUT_AT;
    EXPECT_EQ(sys_ppu_thread_get_join_state(&worker), 0u);
    EXPECT_EQ(vm_peek32(OUT_AT), 1u);
    // A name that runs into the end of guest memory stops there.
    vm_poke8(0xFFFFFFFE, 'x');
    vm_poke8(0xFFFFFFFF, 'y');
    EXPECT_EQ(call(sys_ppu_thread_rename, id, 0xFFFFFFFE), CELL_OK);
    EXPECT_STREQ(thread_info(id).name, "xy");
    release_blocked();
    EXPECT_EQ(join(id), CELL_OK);
}

TEST_F(Lv2ThreadCalls, TlsBlocksAreClaimedByCreateRecycledAndExhaustedWithEnomem) {
    // A 256 KiB template: the 1 MiB window holds the main block and three thread blocks.
    for (uint32_t i = 0; i < 16; ++i) vm_poke8(TLS_TEMPLATE_AT + i, static_cast<uint8_t>(0x30 + i));
    g_ppu_tls_template = {TLS_TEMPLATE_AT, 16, 0x40000};
    uint64_t ids[3] = {};
    for (uint64_t &id : ids) ASSERT_EQ(create(DESC_BLOCK, 0, 0, 1, 0, &id), CELL_OK);
    uint64_t none = 0;
    EXPECT_EQ(create(DESC_BLOCK, 0, 0, 1, 0, &none), CELL_ENOMEM);
    EXPECT_EQ(none, 0u);
    wait_blocked(3);
    std::vector<uint64_t> pointers;
    for (uint64_t id : ids) {
        pointers.push_back(g_obs[id].r13);
        EXPECT_TRUE(g_obs[id].tls_was_template) << id;
        EXPECT_EQ(thread_info(id).tls_pointer, g_obs[id].r13);
    }
    std::sort(pointers.begin(), pointers.end());
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(pointers[k], PPU_TLS_WINDOW + (k + 1) * 0x40000 + 0x7000) << k;

    // A host thread without a context shares the main block while none is free.
    uint32_t code = 0x00300030;
    ppu_func_register(code, [](PpuContext *c) { c->gpr[3] = c->gpr[13]; });
    uint64_t host_r13 = 0;
    std::thread([&] { host_r13 = guest_call_ct(code, 0); }).join();
    EXPECT_EQ(host_r13, PPU_MAIN_TLS_POINTER);

    // An ended thread's block goes to the next thread, filled from the template again.
    release_blocked();
    EXPECT_EQ(join(ids[1]), CELL_OK);
    rearm();
    uint64_t again = 0;
    ASSERT_EQ(create(DESC_BLOCK, 0, 0, 1, 0, &again), CELL_OK);
    wait_blocked(1);
    EXPECT_EQ(g_obs[again].r13, g_obs[ids[1]].r13);
    EXPECT_TRUE(g_obs[again].tls_was_template);
    release_blocked();
    EXPECT_EQ(join(ids[0]), CELL_OK);
    EXPECT_EQ(join(ids[2]), CELL_OK);
    EXPECT_EQ(join(again), CELL_OK);
}

TEST(Lv2Tls, ReleaseIgnoresValuesThatAreNoClaimedBlock) {
    ASSERT_TRUE(vm_reserve());
    g_ppu_tls_template = {0x00230000, 0, 0x1000};
    uint32_t a = ppu_tls_block_claim();
    uint32_t b = ppu_tls_block_claim();
    EXPECT_EQ(a, PPU_TLS_WINDOW + 0x1000 + 0x7000);
    EXPECT_EQ(b, PPU_TLS_WINDOW + 0x2000 + 0x7000);
    const uint32_t bogus[] = {0, PPU_MAIN_TLS_POINTER, a + 4, PPU_TLS_WINDOW + 0x9000 + 0x7000, 0xFFFFFFFF};
    for (uint32_t v : bogus) ppu_tls_block_release(v);
    ppu_tls_block_release(a);
    ppu_tls_block_release(a);  // a second release must not put it in the list twice
    EXPECT_EQ(ppu_tls_block_claim(), a);
    EXPECT_EQ(ppu_tls_block_claim(), PPU_TLS_WINDOW + 0x3000 + 0x7000);
    // 255 thread blocks fit beside the main block; the 256th claim fails.
    uint32_t last = 0;
    for (int i = 3; i < 255; ++i) last = ppu_tls_block_claim();
    EXPECT_EQ(last, PPU_TLS_WINDOW_END - 0x1000 + 0x7000);
    EXPECT_EQ(ppu_tls_block_claim(), 0u);
    g_ppu_tls_template = {0, 0, 0};
    EXPECT_EQ(ppu_tls_block_claim(), PPU_MAIN_TLS_POINTER);  // nothing to claim without TLS
}

// A kernel copy into a guard page fails with EFAULT where a store by host code would fault.
bool host_can_read(uint32_t guest_addr) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    ssize_t n = write(fds[1], vm_base + guest_addr, 1);
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    if (n == 1) return true;
    EXPECT_EQ(err, EFAULT);
    return false;
}

TEST_F(Lv2ThreadCalls, GuestStacksAreReusedBySmallerRequestsAndKeepTheirGuardPages) {
    uint64_t a = 0;
    ASSERT_EQ(create(DESC_RETURN, 0, 0x8000, 1, 0, &a), CELL_OK);
    const uint32_t a_base = thread_info(a).stack_base;
    EXPECT_EQ(a_base, PPU_STACK_ARENA_START + GUARD);
    EXPECT_FALSE(host_can_read(a_base - GUARD));
    EXPECT_TRUE(host_can_read(a_base));
    EXPECT_EQ(join(a), CELL_OK);

    // A larger request gets a new block; the same or a smaller one reuses the ended thread's.
    uint64_t big = 0, same = 0, small = 0;
    ASSERT_EQ(create(DESC_BLOCK, 0, 0x9000, 1, 0, &big), CELL_OK);
    EXPECT_EQ(thread_info(big).stack_base, a_base + 0x8000 + GUARD);
    ASSERT_EQ(create(DESC_BLOCK, 0, 0x8000, 1, 0, &same), CELL_OK);
    EXPECT_EQ(thread_info(same).stack_base, a_base);
    ASSERT_EQ(create(DESC_BLOCK, 0, 0x4000, 1, 0, &small), CELL_OK);
    EXPECT_EQ(thread_info(small).stack_base, a_base + 0x8000 + GUARD + 0x9000 + GUARD);
    EXPECT_FALSE(host_can_read(a_base - GUARD));
    EXPECT_FALSE(host_can_read(thread_info(big).stack_base - GUARD));
    release_blocked();
    EXPECT_EQ(join(big), CELL_OK);
    EXPECT_EQ(join(same), CELL_OK);
    EXPECT_EQ(join(small), CELL_OK);

    // Callback stacks carry a guard page too.
    uint32_t top = ppu_alloc_callback_stack();
    ASSERT_NE(top, 0u);
    uint32_t block = top - 0x100F00;
    EXPECT_FALSE(host_can_read(block));
    EXPECT_TRUE(host_can_read(block + GUARD));
}

TEST_F(Lv2ThreadCalls, HostStacksOfEndedThreadsAreReused) {
    uint64_t a = 0;
    ASSERT_EQ(create(DESC_BLOCK, 0, 0, 1, 0, &a), CELL_OK);
    wait_blocked(1);
    const uintptr_t a_stack = thread_info(a).host_stack;
    ASSERT_NE(a_stack, 0u);
    release_blocked();
    EXPECT_EQ(join(a), CELL_OK);
    rearm();
    uint64_t b = 0;
    ASSERT_EQ(create(DESC_BLOCK, 0, 0, 1, 0, &b), CELL_OK);
    wait_blocked(1);
    EXPECT_EQ(thread_info(b).host_stack, a_stack);
    EXPECT_GE(g_obs[b].host_local, a_stack);
    EXPECT_LT(g_obs[b].host_local, a_stack + 0x10000000 + 0x42000);
    release_blocked();
    EXPECT_EQ(join(b), CELL_OK);
}

TEST_F(Lv2ThreadCalls, GateHoldsWorkersUntilReleased) {
    setenv("PPU_THREADGATE", "1", 1);
    put_desc(DESC_HIGH, CODE_RETURN);
    uint64_t held = 0, free_running = 0;
    ASSERT_EQ(create(DESC_RETURN, 1, 0, 1, 0, &held), CELL_OK);
    // An entry outside [0x10000, 0x10000000) is not held.
    ASSERT_EQ(create(DESC_HIGH, 2, 0, 1, 0, &free_running), CELL_OK);
    EXPECT_EQ(join(free_running), CELL_OK);
    // The held thread has not run, however long we look.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_obs[held].ran.load(), 0);
    EXPECT_EQ(thread_state(held), 1u);
    ppu_thread_gate_release();
    uint64_t status = 0;
    EXPECT_EQ(join(held, &status), CELL_OK);
    EXPECT_EQ(status, 2u);
    EXPECT_EQ(g_obs[held].ran.load(), 1);
}

TEST_F(Lv2ThreadCalls, CallerNotesLandInTheCallingThreadsRecord) {
    uint64_t id = 0;
    ASSERT_EQ(create(DESC_BLOCK, 0, 0, 1, 0, &id), CELL_OK);
    wait_blocked(1);
    PpuContext outside{};
    ppu_thread_note_caller(&outside, 0x1234);
    EXPECT_EQ(ppu_thread_last_caller(id), 0x00C0FFEEu);
    EXPECT_EQ(ppu_thread_last_caller(1), 0u);
    EXPECT_EQ(ppu_thread_last_caller(0), 0u);
    release_blocked();
    EXPECT_EQ(join(id), CELL_OK);
    EXPECT_EQ(ppu_thread_last_caller(id), 0u);
    EXPECT_EQ(ppu_thread_cpu_time_us(id), 0);
    EXPECT_EQ(ppu_thread_cpu_time_us(1), 0);
}

TEST_F(Lv2ThreadCalls, ReusedRecordsKeepOneEntryInTheReservationList) {
    // Each new thread of a record registers the record's context again; 130 generations would
    // overflow a list that grew with every registration, and a later context would go unseen.
    for (int i = 0; i < 130; ++i) {
        uint64_t id = 0;
        ASSERT_EQ(create(DESC_RETURN, 0, 0, 1, 0, &id), CELL_OK) << i;
        ASSERT_EQ(join(id), CELL_OK) << i;
    }
    PpuContext later{};
    ppu_resv_register(&later);
    later.reservation = 0x00250000;
    ppu_resv_break_word(0x00250000);
    EXPECT_EQ(later.reservation, PPU_NO_RESERVATION);
}

TEST_F(Lv2ThreadCalls, SystemCallSlotsAreInstalled) {
    const struct {
        uint32_t no;
        Lv2SyscallHandler h;
    } rows[] = {{41, sys_ppu_thread_create},       {42, sys_ppu_thread_exit},
                {43, sys_ppu_thread_yield},        {44, sys_ppu_thread_join},
                {45, sys_ppu_thread_detach},       {46, sys_ppu_thread_get_join_state},
                {47, sys_ppu_thread_set_priority}, {48, sys_ppu_thread_get_priority},
                {49, sys_ppu_thread_get_stack_information}, {56, sys_ppu_thread_rename}};
    for (const auto &r : rows) EXPECT_EQ(Lv2SyscallTable[r.no], r.h) << r.no;
    EXPECT_EQ(sys_ppu_thread_yield(&ctx), 0u);
}

}  // namespace
