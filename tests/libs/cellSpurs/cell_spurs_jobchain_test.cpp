// Job chains on real "spurs_jc" runners over a job whose binary has a registered lifted entry (here
// a host function in the lifted shape: it copies a quadword from its input buffer to its output
// buffer, posts a mailbox word and returns through r0): the job-done events of command lists,
// guards opened by another thread, absorbed kicks, shut-down of looping chains, the local-store
// layouts of descriptors against hand-computed addresses, the snapshot, job-queue tickets and
// hostile records. ctest runs each TEST in its own process.
#include "libs/cellSpurs/cell_spurs.h"
#include "libs/cellSpurs/cell_spurs_internal.h"

#include "runtime/lv2/lv2_event.h"
#include "runtime/memory/vm.h"
#include "runtime/spu/spu_hooks.h"
#include "runtime/spu/spu_registry.h"
#include "runtime/spu/spu_runtime.h"

#include "tests/libs/cellSpurs/spurs_test_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// All records have fixed places in this block, which lets expected values be worked out by hand:
// DESC is 0x0A605000, SUB is 0x0A604800 and GUARD is 0x0A606000. Descriptors are 0x100 apart
// because desc() clears that many bytes.
constexpr uint32_t MEM = 0x0A600000u;  // job binaries lie below 0x10000000
constexpr uint32_t MEM_SIZE = 0x100000u;
constexpr uint32_t SPURS_A = MEM;
constexpr uint32_t PORT_OUT = MEM + 0x1000;
constexpr uint32_t EVENTS = MEM + 0x1100;  // 127 events
constexpr uint32_t CHAIN = MEM + 0x3000;
constexpr uint32_t CHAIN_B = MEM + 0x3080;
constexpr uint32_t LIST = MEM + 0x4000;  // command lists
constexpr uint32_t SUB = MEM + 0x4800;
constexpr uint32_t SUB2 = MEM + 0x4C00;
constexpr uint32_t DESC = MEM + 0x5000;  // job descriptors, 0x100 apart
constexpr uint32_t GUARD = MEM + 0x6000;
constexpr uint32_t OUT = MEM + 0x6100;
constexpr uint32_t ATTR = MEM + 0x6200;
constexpr uint32_t JQ = MEM + 0x6400;
constexpr uint32_t PORT = MEM + 0x6480;
constexpr uint32_t DATA = MEM + 0x8000;  // input and cache blocks
constexpr uint32_t BIN = MEM + 0x10000;  // the job binary (64 bytes)
constexpr uint32_t BIG_BIN = MEM + 0x40000;
constexpr uint32_t NOACC = MEM + 0xFF000;  // a page the host may not touch
constexpr uint32_t BIN_BYTES = 64;
// Names the snapshot owner in tests that call spurs_run_job directly. For a job run by a chain,
// the chain's address is the key.
constexpr uint32_t KEY = 0x5EED0001u;

// Atomic because the chains' runner threads count here while the test thread polls. The same holds
// for the delay below.
std::atomic<uint32_t> g_jobs{0};
std::atomic<int> g_slow_ms{0};
// The job's r0 to r4 at entry. It is a plain array, so a test reads it only after spurs_run_job
// has returned.
SpuReg g_regs[5];

// The test job: what the job image does, in the shape of lifted code.
void job_entry(SpuContext *ctx) {
    g_jobs.fetch_add(1);
    if (g_slow_ms.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_slow_ms.load()));
    for (uint32_t r = 0; r < 5; ++r) g_regs[r] = ctx->regs[r];
    const uint32_t cb = ctx->regs[3]._u32[0];
    const uint32_t io = spu_ls_word(ctx, cb), out = spu_ls_word(ctx, cb + 0x1C);
    // A descriptor may ask for buffers that reach past the local store; the copy is then left out
    // and the job carries on, so its count and its posted word still appear.
    if (io + 16 <= SPU_LS_SIZE && out + 16 <= SPU_LS_SIZE) std::memcpy(ctx->ls + out, ctx->ls + io, 16);
    // 0x3FC00 is where the runner puts the copy of the descriptor, and desc() stores the
    // descriptor's own address at +0x28. For DESC the posted word is 0xAB000000 | 0x0A605000 =
    // 0xAB605000.
    const SpuReg v{{0xAB000000u | spu_ls_word(ctx, 0x3FC00 + 0x28), 0, 0, 0}};
    // Channel 28 is the SPU's outbound mailbox.
    spu_wrch(ctx, 28, &v);
    spu_return(ctx);
}

void be32(uint32_t a, uint32_t v) { vm_poke32(a, v); }
void be64(uint32_t a, uint64_t v) { vm_poke64(a, v); }

// A descriptor of the test binary: sizes as given, lists after the header.
void desc(uint32_t d, uint32_t bin = BIN, uint32_t bin_bytes = BIN_BYTES, uint32_t in_size = 0x100,
          uint32_t out_size = 0x80, uint16_t stack = 0, uint16_t scratch = 0, uint16_t in_list = 0,
          uint32_t cache_list = 0) {
    // Wipes the entries after the header as well, so a list written for an earlier case cannot
    // leak into the next one.
    std::memset(vm_base + d, 0, 0x100);
    be64(d, bin);
    // The size is stored in units of 16 bytes: 64 bytes become 4. A test that wants a value
    // outside this conversion pokes the halfword afterwards.
    vm_poke16(d + 8, static_cast<uint16_t>(bin_bytes / 16));
    // List sizes are in bytes with 8 bytes per entry, so 24 means three entries. The entries start
    // at +0x30, input list first and cache list right behind it.
    vm_poke16(d + 0x0A, in_list);
    be32(d + 0x14, in_size);
    be32(d + 0x18, out_size);
    vm_poke16(d + 0x1C, stack);
    vm_poke16(d + 0x1E, scratch);
    be32(d + 0x24, cache_list);
    be32(d + 0x28, d);  // the job posts this
}

// A JOB command is the descriptor's address with its low bits clear.
uint64_t job(uint32_t d) { return d; }
// JUMP, CALL and GUARD_CMD are or-ed into the low bits of an aligned address: SUB | CALL is
// 0x0A604804 and GUARD | GUARD_CMD is 0x0A60600F. ABORT, RET and END stand alone.
constexpr uint64_t JUMP = 1, CALL = 4, ABORT = 0x07, GUARD_CMD = 0x0F, RET = 0x77, END = 0x7F;

// Writes the commands 8 bytes apart and adds no terminator, so callers pass END themselves. What
// lay behind the last command stays as it was.
void list(uint32_t at, std::initializer_list<uint64_t> cmds) {
    uint32_t a = at;
    for (uint64_t c : cmds) {
        be64(a, c);
        a += 8;
    }
}

// Empties the queue in batches of up to 127 and returns the second data word of each event in
// order of arrival. An event takes 32 bytes: source at +0, then three data words at +8, +16 and
// +24. The first data word must name the expected chain.
std::vector<uint64_t> drain_data2(uint32_t queue, uint32_t chain = CHAIN) {
    std::vector<uint64_t> out;
    for (;;) {
        PpuContext ctx{};
        ctx.gpr[3] = queue;
        ctx.gpr[4] = EVENTS;
        ctx.gpr[5] = 127;
        ctx.gpr[6] = OUT;
        // The loop ends on an error code or on a successful call that delivers no events; without
        // the second exit an empty queue would spin for ever.
        if (sys_event_queue_tryreceive(&ctx) != 0) break;
        const uint32_t n = vm_peek32(OUT);
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(vm_peek64(EVENTS + 32 * i + 8), chain);
            out.push_back(vm_peek64(EVENTS + 32 * i + 16));
        }
        if (n == 0) break;
    }
    return out;
}

class SpursJobChainTest : public ::testing::Test {
protected:
    uint32_t queue = 0;
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        // The memset stops 0x1000 short of the end, which leaves out the page at NOACC.
        std::memset(vm_base + MEM, 0, MEM_SIZE - 0x1000);
        // The bytes run from 0xC0 to 0xFF. They must be in place before the next line, which
        // registers job_entry under the fingerprint of exactly these 64 bytes.
        for (uint32_t i = 0; i < BIN_BYTES; ++i) vm_base[BIN + i] = static_cast<uint8_t>(0xC0 + i);
        spu_image_register(spu_image_fingerprint(vm_base + BIN, BIN_BYTES), job_entry, 19, "job");
        vm_block_mark_no_access(NOACC);
        spurs_register();
        queue = evt_queue_create_direct(0x4A0B000000000001ull, 127);
        ASSERT_NE(queue, 0u);
        // Chains report to the queues attached to their SPURS address. No test here initialises an
        // instance at SPURS_A; attaching and creating chains work without one.
        ASSERT_EQ(call(cellSpursAttachLv2EventQueue_hle, SPURS_A, queue, PORT_OUT, 1), 0u);
        g_jobs = 0;
    }
    // Create, run and join one chain over the list at LIST.
    std::vector<uint64_t> run_chain(uint32_t desc_size = 0) {
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. Join comes
        // before the drain so that the final event is already in the queue.
        EXPECT_EQ(call(cellSpursCreateJobChain_hle, SPURS_A, CHAIN, LIST, desc_size, 1, 0, 1, 0), 0u);
        EXPECT_EQ(call(cellSpursRunJobChain_hle, CHAIN), 0u);
        EXPECT_EQ(call(cellSpursJoinJobChain_hle, CHAIN), 0u);
        return drain_data2(queue);
    }
};

TEST_F(SpursJobChainTest, CommandListsSendTheirJobDoneEvents) {
    desc(DESC);
    desc(DESC + 0x100);
    const uint64_t a = job(DESC), b = job(DESC + 0x100);
    // Reading data2: each job sends its number within the run, END after at least one job repeats
    // the last number, and the run closes with a 0. Two jobs and END give 0, 1, 1, 0, and a single
    // job gives 0, 0, 0. A run that stops by ABORT, by RET or in a loop lacks the END event, so
    // one job gives 0, 0.
    const struct {
        const char *what;
        // There is one return address and no stack. In the case with two CALLs, the one in sub
        // replaces the return into main; after b, the first RET goes back to sub, whose own RET
        // finds nothing to return to and ends the run, so a is not run.
        std::vector<uint64_t> main, sub, sub2;
        uint32_t jobs;
        std::vector<uint64_t> data2;
    } cases[] = {
        {"two jobs and END", {a, b, END}, {}, {}, 2, {0, 1, 1, 0}},
        {"END alone", {END}, {}, {}, 0, {0}},
        {"CALL and RET back to END", {SUB | CALL, END}, {a, RET}, {}, 1, {0, 0, 0}},
        {"RET without CALL ends the run", {RET, a, END}, {}, {}, 0, {0}},
        {"a second CALL overwrites the return", {SUB | CALL, a, END}, {SUB2 | CALL, RET}, {b, RET}, 1, {0, 0}},
        {"a zero command is skipped, a high word makes a JOB", {0, (uint64_t{1} << 32) | a, END}, {}, {}, 1,
         {0, 0, 0}},
        {"ignored kinds pass", {2, 5, 6, 0x17, a, END}, {}, {}, 1, {0, 0, 0}},
        {"ABORT ends the run", {a, ABORT, b, END}, {}, {}, 1, {0, 0}},
        {"a JUMP loop without jobs ends", {LIST | JUMP}, {}, {}, 0, {0}},
        {"a JUMP loop after a job ends", {a, (LIST + 8) | 3}, {}, {}, 1, {0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // 0x1000 bytes cover SUB and SUB2 too and end just below DESC, so commands of an earlier
        // case are gone and the descriptors survive.
        std::memset(vm_base + LIST, 0, 0x1000);
        uint32_t at = LIST;
        // The expression steps the address and yields its old value: the first command goes to
        // LIST, the second to LIST + 8.
        for (uint64_t x : c.main) be64((at += 8) - 8, x);
        at = SUB;
        for (uint64_t x : c.sub) be64((at += 8) - 8, x);
        at = SUB2;
        for (uint64_t x : c.sub2) be64((at += 8) - 8, x);
        g_jobs = 0;
        EXPECT_EQ(run_chain(), c.data2);
        EXPECT_EQ(g_jobs.load(), c.jobs);
    }
    // The job copied its input to its output and its posted word reached no event (kind 0).
    uint8_t ls[16];
    // The snapshot is looked up by chain address. 0x800 is the output buffer here: the 64-byte
    // binary puts the input at 0x400, and its 0x100 bytes round up to the next 1 KiB.
    ASSERT_EQ(spurs_hooks.job_ls_snapshot.load()(CHAIN, 0x800, 16, ls), 1);
    // An unknown key is refused, and so is a range over the end: 0x3FFF8 + 16 is 0x40008, past the
    // 0x40000 bytes of local store.
    EXPECT_EQ(spurs_hooks.job_ls_snapshot.load()(CHAIN + 1, 0x800, 16, ls), 0);
    EXPECT_EQ(spurs_hooks.job_ls_snapshot.load()(CHAIN, 0x3FFF8, 16, ls), 0);
}

TEST_F(SpursJobChainTest, PostedWordsOfSpecialJobsBecomeData3) {
    desc(DESC);
    // The word at +0x4C leads to a halfword in guest memory. With 0x105 there, the word the job
    // posts is delivered as the third data word of its event.
    be32(DESC + 0x4C, DATA);
    vm_poke16(DATA, 0x105);
    list(LIST, {job(DESC), END});
    EXPECT_EQ(call(cellSpursCreateJobChain_hle, SPURS_A, CHAIN, LIST, 0, 1, 0, 1, 0), 0u);
    EXPECT_EQ(call(cellSpursRunJobChain_hle, CHAIN), 0u);
    EXPECT_EQ(call(cellSpursJoinJobChain_hle, CHAIN), 0u);
    // Received by hand because drain_data2 drops the third data word.
    PpuContext ctx{};
    ctx.gpr[3] = queue;
    ctx.gpr[4] = EVENTS;
    ctx.gpr[5] = 127;
    ctx.gpr[6] = OUT;
    ASSERT_EQ(sys_event_queue_tryreceive(&ctx), 0u);
    ASSERT_EQ(vm_peek32(OUT), 3u);
    EXPECT_EQ(vm_peek64(EVENTS + 24), 0xAB000000u | DESC);  // the job's event carries its word
    EXPECT_EQ(vm_peek64(EVENTS + 32 + 24), 0u);             // taken once
}

TEST_F(SpursJobChainTest, AGuardWaitsForItsNotifiesAndRearms) {
    desc(DESC);
    // The guard stands before the job, so a job count of 0 means that the runner is still waiting.
    list(LIST, {GUARD | GUARD_CMD, job(DESC), END});
    for (const uint32_t auto_reset : {1u, 0u}) {
        SCOPED_TRACE(auto_reset);
        ASSERT_EQ(call(cellSpursJobGuardInitialize_hle, CHAIN, GUARD, 2, 0, auto_reset), 0u);
        EXPECT_EQ(vm_peek32(GUARD), 2u);
        g_jobs = 0;
        ASSERT_EQ(call(cellSpursCreateJobChain_hle, SPURS_A, CHAIN, LIST, 0, 1, 0, 1, 0), 0u);
        ASSERT_EQ(call(cellSpursRunJobChain_hle, CHAIN), 0u);
        // Gives the runner time to reach the guard; a guard that let it through would show a job
        // by then.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(g_jobs.load(), 0u);
        std::thread other([] {
            // The count of 2 falls by one with each notify and the guard opens at 0. The word is
            // not read after the second notify, since with auto-reset it may already be back at 2.
            EXPECT_EQ(call(cellSpursJobGuardNotify_hle, GUARD), 0u);
            EXPECT_EQ(vm_peek32(GUARD), 1u);
            EXPECT_EQ(call(cellSpursJobGuardNotify_hle, GUARD), 0u);
        });
        other.join();
        ASSERT_EQ(call(cellSpursJoinJobChain_hle, CHAIN), 0u);
        EXPECT_EQ(g_jobs.load(), 1u);
        // A guard with auto-reset has its original count of 2 again after the run; one without
        // stays at 0.
        EXPECT_EQ(vm_peek32(GUARD), auto_reset != 0 ? 2u : 0u);
        // One job and END; passing a guard sends no event.
        EXPECT_EQ(drain_data2(queue), (std::vector<uint64_t>{0, 0, 0}));
    }
    // With auto-reset 0 the guard stays open for the next run.
    g_jobs = 0;
    ASSERT_EQ(call(cellSpursRunJobChain_hle, CHAIN), 0u);
    ASSERT_EQ(call(cellSpursJoinJobChain_hle, CHAIN), 0u);
    EXPECT_EQ(g_jobs.load(), 1u);
    // Reset re-arms the count without touching what was notified.
    EXPECT_EQ(call(cellSpursJobGuardReset_hle, GUARD), 0u);
    EXPECT_EQ(call(cellSpursJobGuardNotify_hle, GUARD + 0x80), SPURS_TASK_ERROR_INVAL);
    EXPECT_EQ(call(cellSpursJobGuardReset_hle, GUARD + 0x80), SPURS_TASK_ERROR_INVAL);
    // 32 guards in all (the first is in use already).
    for (uint32_t i = 1; i < 32; ++i)
        ASSERT_EQ(call(cellSpursJobGuardInitialize_hle, CHAIN, GUARD + 4 * i, 1, 0, 0), 0u) << i;
    // Addresses GUARD to GUARD + 0x7C hold the 32 guards, so this one is the thirty-third.
    EXPECT_EQ(call(cellSpursJobGuardInitialize_hle, CHAIN, GUARD + 0x80, 1, 0, 0), SPURS_TASK_ERROR_WOULD_BLOCK);
    EXPECT_EQ(call(cellSpursJobGuardInitialize_hle, CHAIN, GUARD, 3, 0, 0), 0u);  // its own row again
}

TEST_F(SpursJobChainTest, KicksAreAbsorbedAndShutdownEndsALoopingChain) {
    desc(DESC);
    // This guard is not notified in the test, so the runner stays parked until the shut-down.
    ASSERT_EQ(call(cellSpursJobGuardInitialize_hle, CHAIN, GUARD, 1, 0, 1), 0u);
    list(LIST, {GUARD | GUARD_CMD, END});
    ASSERT_EQ(call(cellSpursCreateJobChain_hle, SPURS_A, CHAIN, LIST, 0, 1, 0, 1, 0), 0u);
    ASSERT_EQ(call(cellSpursRunJobChain_hle, CHAIN), 0u);
    ASSERT_EQ(call(cellSpursKickJobChain_hle, CHAIN), 0u);  // absorbed: the runner waits on the guard
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(call(cellSpursShutdownJobChain_hle, CHAIN), 0u);
    ASSERT_EQ(call(cellSpursJoinJobChain_hle, CHAIN), 0u);
    // Shows that the shut-down wakes a runner waiting on a guard; a Join that needed the guard to
    // open would hang.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(drain_data2(queue), (std::vector<uint64_t>{0}));  // one runner, its final event

    // A chain that runs jobs for ever stops before its next command; a later Kick starts afresh.
    list(LIST, {job(DESC), LIST | JUMP});
    // At 2 ms a job the loop needs about a quarter of a second to produce 127 events. The event
    // count checked below holds only while they all fit into the queue of 127.
    g_slow_ms = 2;
    ASSERT_EQ(call(cellSpursCreateJobChain_hle, SPURS_A, CHAIN, LIST, 0, 1, 0, 1, 0), 0u);
    ASSERT_EQ(call(cellSpursRunJobChain_hle, CHAIN), 0u);
    // Three jobs show that the chain really goes round before it is stopped.
    ASSERT_TRUE(wait_until([] { return g_jobs.load() >= 3; }));
    ASSERT_EQ(call(cellSpursShutdownJobChain_hle, CHAIN), 0u);
    ASSERT_EQ(call(cellSpursJoinJobChain_hle, CHAIN), 0u);
    // Read after Join, when the runner has ended, so the number must stand still over the next 20
    // ms.
    const uint32_t ran = g_jobs.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_jobs.load(), ran);
    std::vector<uint64_t> d = drain_data2(queue);
    // One event per job and the final one. The loop does not reach END, so there is no END event.
    EXPECT_EQ(d.size(), ran + 1u);
    EXPECT_EQ(d.back(), 0u);
    // The list is replaced while no runner reads it. The next Kick starts from its beginning and
    // numbers its jobs from 0 again.
    list(LIST, {job(DESC), END});
    ASSERT_EQ(call(cellSpursKickJobChain_hle, CHAIN), 0u);
    ASSERT_EQ(call(cellSpursJoinJobChain_hle, CHAIN), 0u);
    EXPECT_EQ(g_jobs.load(), ran + 1);
    EXPECT_EQ(drain_data2(queue), (std::vector<uint64_t>{0, 0, 0}));
    // Unknown chains run nothing; Join of one answers at once.
    EXPECT_EQ(call(cellSpursRunJobChain_hle, CHAIN_B), 0u);
    EXPECT_EQ(call(cellSpursJoinJobChain_hle, CHAIN_B), 0u);
}

// A thread woken by a run's final event that kicks the chain at once must start a new run: the
// runner is no longer running by the time its final event can be received.
TEST_F(SpursJobChainTest, AKickAnsweringTheFinalEventStartsTheNextRun) {
    constexpr int RUNS = 200;
    // With END alone a run sends just its final event, so one event received means one run
    // finished.
    list(LIST, {END});
    ASSERT_EQ(call(cellSpursCreateJobChain_hle, SPURS_A, CHAIN, LIST, 0, 1, 0, 1, 0), 0u);
    // More queues behind the one answered keep the runner busy after the event the answer sees.
    for (uint32_t i = 0; i < 7; ++i) {
        // Together with the queue from SetUp this makes eight queues for each final event.
        const uint32_t more = evt_queue_create_direct(0x4A0B000000000010ull + i, 127);
        ASSERT_NE(more, 0u);
        ASSERT_EQ(call(cellSpursAttachLv2EventQueue_hle, SPURS_A, more, PORT_OUT + 4 * (i + 1), 1), 0u);
    }
    std::atomic<int> finals{0};
    std::thread answer([&] {
        // Polled, so that the kick follows the event as closely as it can.
        const auto limit = std::chrono::seconds(2);  // a lost kick shows as two seconds without an event
        auto last = std::chrono::steady_clock::now();
        while (finals.load() < RUNS && std::chrono::steady_clock::now() - last < limit) {
            PpuContext ctx{};
            ctx.gpr[3] = queue;
            ctx.gpr[4] = EVENTS;
            // Takes one event at a time so that every kick answers exactly one final event.
            ctx.gpr[5] = 1;
            ctx.gpr[6] = OUT;
            if (sys_event_queue_tryreceive(&ctx) != 0 || vm_peek32(OUT) == 0) continue;
            // Counted before the kick, so the last counted event is also answered. A kick absorbed
            // by a runner that still counted as running would start nothing, and finals would stay
            // short of RUNS.
            finals.fetch_add(1);
            last = std::chrono::steady_clock::now();
            ASSERT_EQ(call(cellSpursKickJobChain_hle, CHAIN), 0u);
        }
    });
    // Starts the first run; the later ones come from the answering thread.
    ASSERT_EQ(call(cellSpursRunJobChain_hle, CHAIN), 0u);
    answer.join();
    EXPECT_EQ(finals.load(), RUNS);
    ASSERT_EQ(call(cellSpursJoinJobChain_hle, CHAIN), 0u);
    // The last kick's run has ended with its own final event by the time Join returns.
    EXPECT_FALSE(drain_data2(queue).empty());
}

// The local store a descriptor gets, against addresses worked out by hand.
TEST_F(SpursJobChainTest, JobLayoutsMatchTheirDescriptors) {
    // 7 is odd, so the values do not repeat within 256 bytes and a copy that is off by a few bytes
    // fails the comparison.
    for (uint32_t i = 0; i < 0x2000; ++i) vm_base[DATA + i] = static_cast<uint8_t>(i * 7 + 1);
    // The first fields are the descriptor's inputs. From io on come the expected results: the
    // addresses of input, output and scratch, the top of the stack, the four cache regions, the
    // number of cache entries counted, the descriptor bytes copied, and one flag byte.
    struct Case {
        const char *what;
        uint32_t in_size, out_size;
        uint16_t stack, scratch, in_list;
        uint32_t cache_list;
        std::vector<std::pair<uint32_t, uint32_t>> in, cache;  // (size, offset in DATA)
        uint32_t desc_size;
        uint32_t io, out, scr, top;
        uint32_t regions[4];
        uint32_t cache_used, copied;
        uint8_t byte14;
    };
    // Buffers start on 1 KiB boundaries. First case: the binary ends at 0x40, so the input is at
    // 0x400; its 0x100 bytes put the output at 0x800, and the output's 0x80 bytes put scratch at
    // 0xC00. Stack 0 adds 8 KiB, giving the top 0x2C00. Second case: 0x401 input bytes reach
    // 0x801, so the output moves to 0xC00; the cache regions begin at the stack's top, 0x1000 and
    // then 0x1400.
    const Case cases[] = {
        {"stack 0 is 8 KiB, descriptor size 0 copies 256", 0x100, 0x80, 0, 0, 0, 0, {}, {}, 0, 0x400, 0x800, 0xC00,
         0x2C00, {0, 0, 0, 0}, 0, 256, 0x20},
        {"stack and scratch round up together, two cache entries, 100 copied", 0x401, 0, 0x30, 0x10, 0, 16, {},
         {{0x100, 0x100}, {0x500, 0x200}}, 100, 0x400, 0xC00, 0xC00, 0x1000, {0x1000, 0x1400, 0, 0}, 2, 100, 0x00},
        {"five cache entries use four, an empty third keeps its place, 2000 copies 1024", 0, 0, 1, 0, 0, 40, {},
         {{0x10, 0}, {0x10, 0x10}, {0, 0x20}, {0x10, 0x30}, {0x10, 0x40}}, 2000, 0x400, 0x400, 0x400, 0x800,
         {0x800, 0xC00, 0, 0x1000}, 4, 1024, 0x80},
        {"a region that does not fit ends the list", 0, 0, 0, 0, 0, 16, {}, {{0x40000, 0}, {0x10, 0}}, 8, 0x400,
         0x400, 0x400, 0x2400, {0, 0, 0, 0}, 2, 8, 0x00},
        {"input entries pack at 16, an empty one is skipped", 0x100, 0, 0, 0, 24, 0, {{0x14, 0x100}, {0, 0}, {0x30, 0x300}},
         {}, 0x30, 0x400, 0x800, 0x800, 0x2800, {0, 0, 0, 0}, 0, 0x30, 0x00},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        desc(DESC, BIN, BIN_BYTES, c.in_size, c.out_size, c.stack, c.scratch, c.in_list, c.cache_list);
        // One running address serves both lists, since the cache entries follow the last input
        // entry.
        uint32_t e = DESC + 0x30;
        for (const auto &[size, off] : c.in) {
            be32(e, size);  // low 15 bits of the halfword at +2
            // An empty entry gets address 0, so a layout that failed to skip it would try to read
            // from there.
            be32(e + 4, size != 0 ? DATA + off : 0);
            e += 8;
        }
        for (const auto &[size, off] : c.cache) {
            be32(e, size);
            be32(e + 4, DATA + off);
            e += 8;
        }
        // The key has to be named before the job runs, because the snapshot is filed under it.
        spurs_job_snapshot_own(KEY);
        ASSERT_EQ(spurs_run_job(job_entry, 19, DESC, c.desc_size), 0u);
        std::vector<uint8_t> ls(SPU_LS_SIZE);
        ASSERT_EQ(spurs_job_ls_snapshot_host(KEY, 0, SPU_LS_SIZE, ls.data()), 1);
        // Reads a big-endian word from the local-store copy.
        auto w = [&](uint32_t a) { return uint32_t{ls[a]} << 24 | uint32_t{ls[a + 1]} << 16 | ls[a + 2] << 8 | ls[a + 3]; };
        EXPECT_EQ(std::memcmp(ls.data(), vm_base + BIN, BIN_BYTES), 0);
        // The context block begins at 0x3FBC0: input address first, then the four cache region
        // addresses.
        EXPECT_EQ(w(0x3FBC0), c.io);
        for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(w(0x3FBC4 + 4 * j), c.regions[j]) << j;
        EXPECT_EQ(ls[0x3FBD4], c.byte14);
        EXPECT_EQ(w(0x3FBD4) & 0xFFFFFF, 0u);  // no job-runtime signature
        // The number of input entries is in the upper half and that of cache entries in the lower.
        // Three input entries give 0x00030000. An entry that does not fit still counts: the
        // 0x40000 case expects 2 although it has no regions.
        EXPECT_EQ(w(0x3FBD8), (c.in_list >> 3) << 16 | c.cache_used);
        EXPECT_EQ(w(0x3FBDC), c.out);
        EXPECT_EQ(w(0x3FBE0), c.scr);
        EXPECT_EQ(w(0x3FBE4), 20u);
        EXPECT_EQ(w(0x3FBEC), DESC);
        EXPECT_EQ(std::memcmp(&ls[0x3FC00], vm_base + DESC, c.copied), 0);
        // The copy's area is 0x3FC00 to 0x3FFFF. With 1024 bytes copied there is no byte behind
        // it, and the index would pass the end of ls. In the shorter cases, the first byte not
        // copied must be 0.
        if (c.copied < 1024) {
            EXPECT_EQ(ls[0x3FC00 + c.copied], 0u);
        }
        EXPECT_EQ(g_regs[0]._u32[0], 0x3FF00u);
        // The stack pointer starts 32 bytes below the top: 0x2C00 gives 0x2BE0 in the first case.
        EXPECT_EQ(g_regs[1]._u32[0], c.top - 32);
        EXPECT_EQ(g_regs[3]._u32[0], 0x3FBC0u);
        EXPECT_EQ(g_regs[4]._u32[0], 0x3FC00u);
        // Only four regions exist, so a fifth cache entry has nothing to compare with.
        for (size_t j = 0; j < c.cache.size() && j < 4; ++j) {
            // Address 0 marks an entry that was empty or did not fit, so it has no data in the
            // local store.
            if (c.regions[j] == 0) continue;
            EXPECT_EQ(std::memcmp(&ls[c.regions[j]], vm_base + DATA + c.cache[j].second, c.cache[j].first), 0) << j;
        }
        uint32_t pos = c.io;
        for (const auto &[size, off] : c.in) {
            if (size == 0) continue;
            EXPECT_EQ(std::memcmp(&ls[pos], vm_base + DATA + off, size), 0) << pos;
            // Each entry's size is rounded up to 16: after 0x14 bytes at 0x400 the next entry
            // starts at 0x420. The empty entry between them takes no room.
            pos += (size + 15) & ~15u;
        }
    }
}

// Chains run on runners of their own: another chain starting its job does not take over the
// picture the last finished job left.
TEST_F(SpursJobChainTest, TheSnapshotBelongsToTheChainWhoseJobLeftIt) {
    desc(DESC);
    spurs_job_snapshot_own(KEY);
    ASSERT_EQ(spurs_run_job(job_entry, 19, DESC, 0), 0u);
    // This thread names its key and runs no job. If naming alone relabelled the picture, KEY would
    // answer 0 and KEY + 0x100 would answer 1.
    std::thread other([] { spurs_job_snapshot_own(KEY + 0x100); });
    other.join();
    uint8_t b[4];
    EXPECT_EQ(spurs_job_ls_snapshot_host(KEY, 0x1C8, 4, b), 1) << "still the first chain's";
    EXPECT_EQ(spurs_job_ls_snapshot_host(KEY + 0x100, 0x1C8, 4, b), 0) << "its job has left nothing yet";
}

TEST_F(SpursJobChainTest, BinarySizesSignatureAndLateRegions) {
    // The job-runtime signature: the byte triple and the kernel fields.
    std::memcpy(vm_base + BIN + 0x30, "JOBCRT Ver13", 12);
    std::vector<uint8_t> big(0x400, 0x5A);
    std::memcpy(vm_base + BIG_BIN, vm_base + BIN, BIN_BYTES);
    // The bytes behind the first 64 are 0x5A, so a zero found there later must have been written
    // by the runner.
    std::memcpy(vm_base + BIG_BIN + BIN_BYTES, big.data(), big.size());
    desc(DESC, BIG_BIN, 0x400);
    spurs_job_snapshot_own(KEY);
    ASSERT_EQ(spurs_run_job(job_entry, 19, DESC, 0), 0u);
    uint8_t b[16];
    ASSERT_EQ(spurs_job_ls_snapshot_host(KEY, 0x3FBD4, 4, b), 1);
    // Without the signature these three bytes are 0, as the layout test checks.
    EXPECT_EQ(b[1] << 16 | b[2] << 8 | b[3], 0x03FBF0);
    ASSERT_EQ(spurs_job_ls_snapshot_host(KEY, 0x1C8, 8, b), 1);
    EXPECT_EQ((std::vector<uint8_t>(b, b + 8)), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 20}));
    ASSERT_EQ(spurs_job_ls_snapshot_host(KEY, 0x210, 16, b), 1);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 16), std::vector<uint8_t>(16, 0));
    ASSERT_EQ(spurs_job_ls_snapshot_host(KEY, 0x170, 4, b), 1);
    EXPECT_EQ(b[0], 0u);
    ASSERT_EQ(spurs_job_ls_snapshot_host(KEY, 0x16C, 4, b), 1);
    // 0x16C is the word just below the cleared 0x170 and still holds the fill, which pins down
    // where the clearing begins.
    EXPECT_EQ(b[0], 0x5A);  // the rest of the binary is left as loaded

    // sizeBinary 0x4000 runs, 0 and 0x4001 do not.
    for (const auto &[units, rc] : {std::pair<uint32_t, uint32_t>{0x4000, 0}, {0, 0xFFFFFFFFu}, {0x4001, 0xFFFFFFFFu}}) {
        SCOPED_TRACE(units);
        desc(DESC, BIG_BIN, 0);
        // Poked directly so that the unit counts of the cases are used as they stand.
        vm_poke16(DESC + 8, static_cast<uint16_t>(units));
        EXPECT_EQ(spurs_run_job(job_entry, 19, DESC, 0), rc);
    }
    EXPECT_EQ(spurs_run_job(nullptr, 19, DESC, 0), 0xFFFFFFFFu);
    EXPECT_EQ(spurs_run_job(job_entry, 19, 0, 0), 0xFFFFFFFFu);

    // Regions reaching past the context block: the job still runs, the block is written last.
    desc(DESC, BIN, BIN_BYTES, 0x100, 0x3E000);
    be32(DESC + 0x24, 8);
    be32(DESC + 0x30, 0x200);
    be32(DESC + 0x34, DATA);
    // The earlier runs in this test were counted too, so the check is made against the current
    // number.
    const uint32_t before = g_jobs.load();
    ASSERT_EQ(spurs_run_job(job_entry, 19, DESC, 0), 0u);
    EXPECT_EQ(g_jobs.load(), before + 1);
    ASSERT_EQ(spurs_job_ls_snapshot_host(KEY, 0x3FBE4, 4, b), 1);
    // The block still reads correctly although the buffers overlap it.
    EXPECT_EQ(b[3], 20u);
}

TEST_F(SpursJobChainTest, JobQueuesHandOutTickets) {
    ASSERT_EQ(call(cellSpursJobQueueAttributeInitialize_hle, ATTR), 0u);
    // Attribute words are kept in host byte order and read with memcpy.
    uint32_t cap;
    std::memcpy(&cap, vm_base + ATTR, 4);
    EXPECT_EQ(cap, 64u);
    EXPECT_EQ(vm_base[ATTR + 8], 8u);
    ASSERT_EQ(call(cellSpursJobQueueAttributeSetMaxGrab_hle, ATTR, 4), 0u);
    EXPECT_EQ(vm_base[ATTR + 4], 4u);
    ASSERT_EQ(call(cellSpursCreateJobQueue_hle, SPURS_A, JQ, ATTR), 0u);
    ASSERT_EQ(call(cellSpursJobQueuePush_hle, JQ, 0, 0, 0, OUT), 0u);
    // Tickets start at 1. Push, PushJob and a push through the port all draw from the queue's one
    // counter, which gives 1, 2 and 3.
    EXPECT_EQ(vm_peek32(OUT), 1u);
    ASSERT_EQ(call(cellSpursJobQueuePushJob_hle, JQ, 0, 0, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 2u);
    ASSERT_EQ(call(cellSpursJobQueuePort2Create_hle, JQ, PORT), 0u);
    ASSERT_EQ(call(cellSpursJobQueuePort2PushSync_hle, PORT, 0, 0, 0, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 3u);
    EXPECT_EQ(call(cellSpursJobQueueWait_hle, JQ, 1), 0u);
    EXPECT_EQ(call(cellSpursJobQueueTryWait_hle, JQ, 3), 0u);
    // Ticket 0 is not one that a push hands out, and 4 is one past the last issued. Wait and
    // TryWait report such tickets with different codes.
    EXPECT_EQ(call(cellSpursJobQueueWait_hle, JQ, 0), 0x80410A06u);
    EXPECT_EQ(call(cellSpursJobQueueTryWait_hle, JQ, 4), 0x80410A05u);
    // Tickets 4 to 303, with a null ticket address, which is allowed. The capacity of 64 does not
    // stop them, as no push stays pending.
    for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(call(cellSpursJobQueuePush_hle, JQ, 0, 0, 0, 0), 0u);
    // Ticket 1 was accepted before the 300 pushes and is refused now: old tickets are forgotten,
    // while the newest, 303, still answers 0.
    EXPECT_EQ(call(cellSpursJobQueueWait_hle, JQ, 1), 0x80410A06u);
    EXPECT_EQ(call(cellSpursJobQueueTryWait_hle, JQ, 1), 0x80410A05u);
    EXPECT_EQ(call(cellSpursJobQueueWait_hle, JQ, 303), 0u);
    // All ones beforehand, so the 0 read back shows that GetCount wrote it.
    vm_poke32(OUT, 0xFFFFFFFFu);
    EXPECT_EQ(call(cellSpursJobQueueGetCount_hle, JQ, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 0u);

    // A queue without tickets yet; capacity 0 refuses every push.
    uint32_t zero = 0;
    std::memcpy(vm_base + ATTR, &zero, 4);
    ASSERT_EQ(call(cellSpursCreateJobQueue_hle, SPURS_A, JQ + 4, ATTR), 0u);
    EXPECT_EQ(call(cellSpursJobQueueWait_hle, JQ + 4, 1), 0x80410A06u);
    EXPECT_EQ(call(cellSpursJobQueuePush_hle, JQ + 4, 0, 0, 0, OUT), 0x80410A07u);
    // Sixteen rows; a destroyed queue and a forged index are refused.
    for (uint32_t i = 2; i < 16; ++i) ASSERT_EQ(call(cellSpursCreateJobQueue_hle, SPURS_A, JQ + 4 * i, ATTR), 0u);
    // Queues at JQ to JQ + 60 fill the sixteen rows, so the seventeenth is refused.
    EXPECT_EQ(call(cellSpursCreateJobQueue_hle, SPURS_A, JQ + 64, ATTR), 0x80410A04u);
    ASSERT_EQ(call(cellSpursDestroyJobQueue_hle, JQ + 4), 0u);
    EXPECT_EQ(call(cellSpursDestroyJobQueue_hle, JQ + 4), 0x80410A03u);
    EXPECT_EQ(call(cellSpursJobQueuePush_hle, JQ + 4, 0, 0, 0, 0), 0x80410A03u);
    // The guest word holds the row's index. Valid ones are 0 to 15, so 16 is the first that would
    // leave the table.
    const uint32_t forged = 16;
    std::memcpy(vm_base + JQ + 4, &forged, 4);
    EXPECT_EQ(call(cellSpursJobQueueWait_hle, JQ + 4, 1), 0x80410A03u);
}

// Every handler over null, top-of-memory and guard-page records: its code, and no host fault.
TEST_F(SpursJobChainTest, HostileRecordsGetTheirCodes) {
    // A word fits here exactly, with its last byte at 0xFFFFFFFF; a word at TOP + 2 crosses 2^32.
    const uint32_t TOP = 0xFFFFFFFCu;
    // Each row gives a handler, seven arguments padded with 0, and the expected code. Two rows
    // expect 0 with a bad address: setting a name whose text is on the guard page, and asking for
    // an error with the output at the top.
    const HostileCase cases[] = {
        {"attribute null", _cellSpursJobChainAttributeInitialize_hle, 0, 0, 0, LIST, 0, 0, 0, 0x80410731u},
        {"attribute at the top", _cellSpursJobChainAttributeInitialize_hle, 0, 0, TOP, LIST, 0, 0, 0, 0x80410731u},
        {"attribute on a guard page", _cellSpursJobChainAttributeInitialize_hle, 0, 0, NOACC, LIST, 0, 0, 0,
         0x80410731u},
        {"priorities at the top", _cellSpursJobChainAttributeInitialize_hle, 0, 0, ATTR, LIST, 0, 0, TOP,
         0x80410731u},
        {"set name null", cellSpursJobChainAttributeSetName_hle, 0, 0, 0, 0, 0, 0, 0, 0x80410731u},
        {"set name, name on a guard page", cellSpursJobChainAttributeSetName_hle, ATTR, NOACC, 0, 0, 0, 0, 0, 0},
        {"create null chain", cellSpursCreateJobChain_hle, SPURS_A, 0, LIST, 0, 0, 0, 0, 0x80410731u},
        {"create with attribute null", cellSpursCreateJobChainWithAttribute_hle, SPURS_A, CHAIN, 0, 0, 0, 0, 0,
         0x80410731u},
        {"create with attribute at the top", cellSpursCreateJobChainWithAttribute_hle, SPURS_A, CHAIN, TOP, 0, 0, 0,
         0, 0x80410731u},
        {"create with attribute, no instance", cellSpursCreateJobChainWithAttribute_hle, 0, CHAIN, ATTR, 0, 0, 0, 0,
         0x80410731u},
        {"get error, out at the top", cellSpursJobChainGetError_hle, CHAIN, TOP, 0, 0, 0, 0, 0, 0},
        {"guard null", cellSpursJobGuardInitialize_hle, CHAIN, 0, 1, 0, 0, 0, 0, 0x80410731u},
        {"guard on a guard page", cellSpursJobGuardInitialize_hle, CHAIN, NOACC, 1, 0, 0, 0, 0, 0x80410731u},
        {"guard without chain", cellSpursJobGuardInitialize_hle, 0, GUARD, 1, 0, 0, 0, 0, 0x80410731u},
        {"notify null", cellSpursJobGuardNotify_hle, 0, 0, 0, 0, 0, 0, 0, 0x80410731u},
        {"notify unknown", cellSpursJobGuardNotify_hle, TOP, 0, 0, 0, 0, 0, 0, 0x80410722u},
        {"jq attribute null", cellSpursJobQueueAttributeInitialize_hle, 0, 0, 0, 0, 0, 0, 0, 0x80410A03u},
        {"jq attribute at the top", cellSpursJobQueueAttributeInitialize_hle, TOP, 0, 0, 0, 0, 0, 0, 0x80410A03u},
        {"jq max grab on a guard page", cellSpursJobQueueAttributeSetMaxGrab_hle, NOACC, 1, 0, 0, 0, 0, 0,
         0x80410A03u},
        {"create jq null", cellSpursCreateJobQueue_hle, SPURS_A, 0, ATTR, 0, 0, 0, 0, 0x80410A03u},
        {"create jq at the top", cellSpursCreateJobQueue_hle, SPURS_A, TOP + 2, ATTR, 0, 0, 0, 0, 0x80410A03u},
        {"destroy jq on a guard page", cellSpursDestroyJobQueue_hle, NOACC, 0, 0, 0, 0, 0, 0, 0x80410A03u},
        {"push null", cellSpursJobQueuePush_hle, 0, 0, 0, 0, OUT, 0, 0, 0x80410A03u},
        {"push job at the top", cellSpursJobQueuePushJob_hle, TOP, 0, 0, OUT, 0, 0, 0, 0x80410A03u},
        {"port create null port", cellSpursJobQueuePort2Create_hle, JQ, 0, 0, 0, 0, 0, 0, 0x80410A03u},
        {"port push on a guard page", cellSpursJobQueuePort2PushSync_hle, NOACC, 0, 0, 0, OUT, 0, 0, 0x80410A03u},
        {"wait null", cellSpursJobQueueWait_hle, 0, 1, 0, 0, 0, 0, 0, 0x80410A03u},
        {"try wait at the top", cellSpursJobQueueTryWait_hle, TOP, 1, 0, 0, 0, 0, 0, 0x80410A03u},
        {"get count null out", cellSpursJobQueueGetCount_hle, JQ, 0, 0, 0, 0, 0, 0, 0x80410A03u},
    };
    for (const auto &c : cases) EXPECT_EQ(call(c.h, c.a, c.b, c.c, c.d, c.e, c.f, c.g), c.code) << c.what;
    // A live queue: a ticket address at the top or on a guard page changes nothing.
    ASSERT_EQ(call(cellSpursJobQueueAttributeInitialize_hle, ATTR), 0u);
    ASSERT_EQ(call(cellSpursCreateJobQueue_hle, SPURS_A, JQ, ATTR), 0u);
    EXPECT_EQ(call(cellSpursJobQueuePush_hle, JQ, 0, 0, 0, TOP + 2), 0x80410A03u);
    EXPECT_EQ(call(cellSpursJobQueuePush_hle, JQ, 0, 0, 0, NOACC), 0x80410A03u);
    // Ticket 1 is unknown, so the two refused pushes did not use up a ticket.
    EXPECT_EQ(call(cellSpursJobQueueWait_hle, JQ, 1), 0x80410A06u);

    // Chains whose commands or descriptors leave guest memory end or skip; nothing faults.
    desc(DESC);
    const struct {
        const char *what;
        // A row without commands tests the entry address itself, and nothing is written for it.
        // The list at NOACC - 16 consists of two zero commands left by SetUp, which are skipped
        // until the guard page is reached.
        uint32_t entry;
        std::vector<uint64_t> cmds;
        std::vector<uint64_t> data2;
    } chains[] = {
        {"list at 0xFFFFFFF8", 0xFFFFFFF8u, {}, {0}},
        {"list on a guard page", NOACC, {}, {0}},
        {"list running into a guard page", NOACC - 16, {}, {0}},
        {"JUMP to the top", LIST, {0xFFFFFFF8u | JUMP}, {0}},
        {"descriptor at the top", LIST, {0xFFFFFFF8u, END}, {0, 0, 0}},
        {"descriptor on a guard page", LIST, {NOACC, END}, {0, 0, 0}},
        {"binary on a guard page", LIST, {DESC + 0x100, END}, {0, 0, 0}},
        {"CALL into a guard page", LIST, {NOACC | CALL, END}, {0}},
        {"GUARD at the top, unknown", LIST, {0xFFFFFF80u | GUARD_CMD, END}, {0}},
    };
    // A readable descriptor whose binary address points at the guard page, for the row that uses
    // DESC + 0x100.
    desc(DESC + 0x100, NOACC);
    for (const auto &c : chains) {
        SCOPED_TRACE(c.what);
        if (!c.cmds.empty()) {
            std::memset(vm_base + LIST, 0, 0x100);
            uint32_t at = c.entry;
            for (uint64_t x : c.cmds) be64((at += 8) - 8, x);
        }
        g_jobs = 0;
        ASSERT_EQ(call(cellSpursCreateJobChain_hle, SPURS_A, CHAIN, c.entry, 0, 1, 0, 1, 0), 0u);
        ASSERT_EQ(call(cellSpursRunJobChain_hle, CHAIN), 0u);
        ASSERT_EQ(call(cellSpursJoinJobChain_hle, CHAIN), 0u);
        // A JOB that cannot run still sends its event and the run goes on to END, hence 0, 0, 0. A
        // list that cannot be read ends the run with its final event alone.
        EXPECT_EQ(drain_data2(queue), c.data2);
        EXPECT_EQ(g_jobs.load(), 0u);
    }
    // A descriptor whose lists run into a guard page still runs, with the blocks that fit.
    const uint32_t edge = NOACC - 0x40;
    // The descriptor takes the last 0x100 bytes before the guard page. Its input list claims
    // 0xFFF8 bytes, 8191 entries, and the run asks for 2000 descriptor bytes, so both reach into
    // the page.
    desc(edge - 0xC0, BIN, BIN_BYTES, 0, 0, 0, 0, 0xFFF8, 0);
    std::memcpy(vm_base + edge - 0xC0 + 0x30, vm_base + DATA, 0x90);
    EXPECT_EQ(spurs_run_job(job_entry, 19, edge - 0xC0, 2000), 0u);
}

}  // namespace
