// cellFiberPpu on host fibers: scheduling order, signals, joins, exits, the fibers' register files,
// runs across threads (a thread exit raised on a fiber, fibers tied to their thread), hostile
// arguments and guest blocks, and the host stacks given back. The fibers' entries are test
// functions registered in the function table behind descriptors in guest memory, run through the
// runtime's thread-entry trampoline as guest entries are.
#include "libs/cellFiberPpu/cell_fiber.h"

#include "libs/cellFiberPpu/fiber_host.h"
#include "runtime/hle/hle.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/ppu/ppu_func_table.h"
#include "runtime/spu/spu_hooks.h"
#include "src/gen/ppu_hle_nids/ppu_hle_nids.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr uint32_t CODE = 0x00A00000u;    // fake code addresses of the entries
constexpr uint32_t DESC = 0x10010000u;    // their descriptors
constexpr uint32_t SCHED = 0x10020000u;   // scheduler blocks, 0x80 apart
constexpr uint32_t FIBER = 0x10030000u;   // fiber blocks, 0x80 apart
constexpr uint32_t OUT = 0x10040000u;     // out words
constexpr uint32_t STACK = 0x10100000u;   // guest stacks, 0x10000 apart
constexpr uint32_t STACK_SIZE = 0x10000u;
// Second word of the descriptors that SetUp writes. The register-file test expects to find it in a
// fiber's r2.
constexpr uint32_t TOC = 0x00005000u;

// Blocks fall on 0x80 boundaries, so sched_at(1) is 0x10020080. The alignment cases add 0x40 or 8
// to such an address to get one that is refused.
uint32_t sched_at(uint32_t i) { return SCHED + i * 0x80; }
uint32_t fiber_at(uint32_t i) { return FIBER + i * 0x80; }
uint32_t stack_at(uint32_t i) { return STACK + i * STACK_SIZE; }

// The rows, called as the dispatcher calls them.
uint32_t init_sched(uint32_t s) { return static_cast<uint32_t>(cellFiberPpuInitializeScheduler_hle(s, 0, 0, 0, 0, 0, 0, 0)); }
// The handlers return 64 bits. Each wrapper keeps the low 32, so that results compare directly
// with the CELL_FIBER_ERROR codes.
uint32_t finalize(uint32_t s) { return static_cast<uint32_t>(cellFiberPpuFinalizeScheduler_hle(s, 0, 0, 0, 0, 0, 0, 0)); }
uint32_t create(uint32_t s, uint32_t f, uint32_t entry, uint64_t arg, uint32_t prio, uint32_t stack,
                uint32_t size) {
    return static_cast<uint32_t>(cellFiberPpuCreateFiber_hle(s, f, entry, arg, prio, stack, size, 0));
}
uint32_t run(uint32_t s) { return static_cast<uint32_t>(cellFiberPpuRunFibers_hle(s, 0, 0, 0, 0, 0, 0, 0)); }
uint32_t wait_signal() { return static_cast<uint32_t>(cellFiberPpuWaitSignal_hle(0, 0, 0, 0, 0, 0, 0, 0)); }
// An out address of 0 asks for no out word: the call still succeeds and writes nothing back. join
// takes its out the same way.
uint32_t send(uint32_t f, uint32_t out = 0) {
    return static_cast<uint32_t>(cellFiberPpuSendSignal_hle(f, out, 0, 0, 0, 0, 0, 0));
}
uint32_t yield() { return static_cast<uint32_t>(cellFiberPpuYield_hle(0, 0, 0, 0, 0, 0, 0, 0)); }
uint32_t fiber_exit(uint32_t st) { return static_cast<uint32_t>(cellFiberPpuExit_hle(st, 0, 0, 0, 0, 0, 0, 0)); }
uint32_t self() { return static_cast<uint32_t>(cellFiberPpuSelf_hle(0, 0, 0, 0, 0, 0, 0, 0)); }
uint32_t join(uint32_t f, uint32_t out = 0) {
    return static_cast<uint32_t>(cellFiberPpuJoinFiber_hle(f, out, 0, 0, 0, 0, 0, 0));
}

// What the fibers write; only the scheduler's thread touches it while fibers run.
std::string g_log;
// Entries are parted by one space, so the order in which fibers ran can be compared as one string,
// such as "L3 Y1a L2 Y1b".
void note(const std::string &s) {
    if (!g_log.empty()) g_log += ' ';
    g_log += s;
}
// Eight digits whatever the value, so a result of 0 appears in the log as 00000000.
std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "%08X", v);
    return b;
}

// ---- entries ------------------------------------------------------------------------------------

uint32_t g_partner;  // the other fiber of the ping-pong
// Both sides of the ping-pong loop this many times. It has to be set before the run, or one side
// would be left waiting for a signal.
uint32_t g_rounds;

// Logs "L<arg>" and ends with status arg + 100.
void fn_log(PpuContext *ctx) {
    note("L" + std::to_string(ctx->gpr[3]));
    // What r3 holds when the entry returns becomes the fiber's exit status: argument 3 gives 103,
    // which a later join reads.
    ctx->gpr[3] += 100;
}

// The a and b halves stand on either side of the yield, so whatever another fiber logs meanwhile
// shows up between them. r3 is left alone, which makes the argument the exit status.
void fn_yielder(PpuContext *ctx) {
    const uint64_t n = ctx->gpr[3];
    note("Y" + std::to_string(n) + "a");
    EXPECT_EQ(yield(), 0u);
    note("Y" + std::to_string(n) + "b");
}

// Hostile guest: after each step it scribbles over every scheduler and fiber block.
void scribble() {
    // 0x400 bytes cover eight blocks of 0x80, indexes 0 to 7, enough for the blocks the ping-pong
    // uses. The two fill values differ from each other and from the zeros of SetUp.
    std::memset(vm_base + SCHED, 0xFF, 0x400);
    std::memset(vm_base + FIBER, 0xA5, 0x400);
}

// Ping starts the exchange: it signals first and waits afterwards. In round 0 the partner has not
// started yet, so the signal stays pending until pong's first wait takes it. The last wait is
// ended by pong's last signal, sent just before pong returns.
void fn_ping(PpuContext *ctx) {
    for (uint32_t i = 0; i < g_rounds; ++i) {
        note("p" + std::to_string(i));
        // Filled with ones beforehand, so the zero read after the call shows that send stored its
        // out word.
        vm_poke32(OUT, 0xFFFFFFFFu);
        EXPECT_EQ(send(g_partner, OUT), 0u);
        EXPECT_EQ(vm_peek32(OUT), 0u);
        // The garbage lands between the signal and the wait, when a wake-up is under way and a
        // state read back from guest memory would be wrong.
        scribble();
        EXPECT_EQ(wait_signal(), 0u);
    }
    ctx->gpr[3] = 1;
}

void fn_pong(PpuContext *ctx) {
    // Finds the partner from its own address: pong must be created in the block right after
    // ping's, as fiber_at(1) follows fiber_at(0).
    const uint32_t ping = self() - 0x80;
    for (uint32_t i = 0; i < g_rounds; ++i) {
        // Pong waits before it sends, the reverse of ping. If both waited first, neither would be
        // woken.
        EXPECT_EQ(wait_signal(), 0u);
        note("q" + std::to_string(i));
        EXPECT_EQ(send(ping), 0u);
        scribble();
    }
    ctx->gpr[3] = 2;
}

// Shows that a pending signal is a flag and not a count: two sends satisfy one wait. The second
// wait needs a signal from another fiber, so this entry has to be paired with fn_signaller or the
// run would not end.
void fn_double_signal(PpuContext *) {
    note("a");
    EXPECT_EQ(send(self()), 0u);
    EXPECT_EQ(send(self()), 0u);
    EXPECT_EQ(wait_signal(), 0u);  // the pending signal: at once
    note("w1");
    EXPECT_EQ(wait_signal(), 0u);  // the second signal was absorbed: this one waits
    note("w2");
}

// The argument is the guest address of the fiber to signal.
void fn_signaller(PpuContext *ctx) {
    note("s");
    EXPECT_EQ(send(static_cast<uint32_t>(ctx->gpr[3])), 0u);
}

std::atomic<int> g_destroyed;
// A probe for unwinding: the count rises only if the destructors on the fiber's stack run. A fiber
// whose stack was simply dropped would leave it at 0.
struct CountOnDestroy {
    ~CountOnDestroy() { g_destroyed.fetch_add(1); }
};

void fn_exit(PpuContext *ctx) {
    CountOnDestroy guard;
    note("E");
    // Inside a fiber this call does not come back. It leaves the entry by unwinding, which
    // destroys the guard, and its argument becomes the status that joiners get.
    fiber_exit(static_cast<uint32_t>(ctx->gpr[3]));
    // Kept as a trap: if the exit ever returned, this word would appear in g_log and break the
    // comparison.
    note("after-exit");
}

void fn_joiner(PpuContext *ctx) {
    const uint32_t target = static_cast<uint32_t>(ctx->gpr[3]);
    // A fiber that joins itself would wait for ever, so the call is refused. The code logged here
    // comes before the real join, and marks the moment the joiner first ran.
    note("J" + hex(join(self())));
    // Cleared so that a join that fails without storing a status logs ":0" and not a value left by
    // an earlier call.
    vm_poke32(OUT, 0);
    const uint32_t rc = join(target, OUT);
    note("J" + hex(rc) + ":" + std::to_string(vm_peek32(OUT)));
}

uint32_t g_sched_under_test;
// Tries to run and to finalize a scheduler from a fiber. The codes depend on whether
// g_sched_under_test is the scheduler this fiber belongs to or another, idle one.
void fn_nested(PpuContext *) {
    note("R" + hex(run(g_sched_under_test)));
    note("F" + hex(finalize(g_sched_under_test)));
}

// Reaches status 7 and "woke" only if a signal arrives. A log that stops at "w" means that the
// fiber was never resumed.
void fn_wait_once(PpuContext *ctx) {
    note("w");
    EXPECT_EQ(wait_signal(), 0u);
    note("woke");
    ctx->gpr[3] = 7;
}

void fn_thread_exit(PpuContext *) {
    CountOnDestroy guard;
    // Thrown on the fiber's own stack, past the guard. The value is expected in two places: in the
    // exception that leaves run() on the scheduler's thread, and as the status of this fiber.
    throw PpuThreadExit{0x1234};
}

// Copied out while the fiber runs, because the test compares the values after run() has returned.
struct SeenContext {
    uint64_t r1, r2, r3, r13, tid;
    bool current_is_own;
    uint32_t self;
};
SeenContext g_seen[3];
void fn_context(PpuContext *ctx) {
    // The argument picks the slot: the 64-bit pattern goes to 0, 5 to 1 and anything else, such as
    // 6, to 2. Slot 0 is filled only if the upper half of the argument arrives intact.
    SeenContext &s = g_seen[ctx->gpr[3] == 0x1122334455667788ull ? 0 : ctx->gpr[3] == 5 ? 1 : 2];
    s = SeenContext{ctx->gpr[1], ctx->gpr[2], ctx->gpr[3], ctx->gpr[13], ctx->tid,
                    g_host_thread.current_context == ctx, self()};
}

// The values index ENTRY_FNS and the descriptors, so both lists must keep the same order. A new
// entry goes before E_COUNT, with its function at the same place below.
enum Entry { E_LOG, E_YIELDER, E_PING, E_PONG, E_DOUBLE, E_SIGNALLER, E_EXIT, E_JOINER, E_NESTED,
             E_WAIT_ONCE, E_THREAD_EXIT, E_CONTEXT, E_COUNT };
constexpr PpuFn ENTRY_FNS[E_COUNT] = {fn_log, fn_yielder, fn_ping, fn_pong, fn_double_signal, fn_signaller,
                                      fn_exit, fn_joiner, fn_nested, fn_wait_once, fn_thread_exit, fn_context};

// A descriptor is 8 bytes, the code address and then the TOC. E_CONTEXT is 11, so its descriptor
// is at DESC + 0x58.
uint32_t desc(Entry e) { return DESC + static_cast<uint32_t>(e) * 8; }

class FiberTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come first, since everything below writes through vm_base. A failed ASSERT in
        // SetUp also keeps the test body from running.
        ASSERT_TRUE(vm_reserve());
        for (uint32_t a : {DESC, SCHED, FIBER, OUT}) std::memset(vm_base + a, 0, 0x1000);
        for (uint32_t i = 0; i < E_COUNT; ++i) {
            // Ties a made-up code address to a host function. The descriptor written next points
            // at that address, so E_PING, which is 2, leads through CODE + 0x200 to fn_ping.
            ppu_func_register(CODE + i * 0x100, ENTRY_FNS[i]);
            vm_poke32(DESC + i * 8, CODE + i * 0x100);
            vm_poke32(DESC + i * 8 + 4, TOC);
        }
        g_ppu_thread_entry_trampoline = ppu_thread_entry_trampoline;
        g_log.clear();
        g_destroyed = 0;
    }
    // Tests point current_context at a PpuContext on their own stack. Clearing it here keeps the
    // pointer from outliving that object, also when an ASSERT leaves the test early.
    void TearDown() override { g_host_thread.current_context = nullptr; }
};

// ---- rows ------------------------------------------------------------------------------------------

TEST_F(FiberTest, RowsOfTheMainListNameTheHandlers) {
    // Fills the table that the loop below reads, so it must run before the rows are fetched.
    ppu_hle_register_all();
    const struct {
        const char *name;
        HleMainHandler handler;
    } want[] = {
        {"_cellFiberPpuInitialize", ppu_hle_main_return_zero},
        {"_cellFiberPpuSchedulerAttributeInitialize", _cellFiberPpuSchedulerAttributeInitialize_hle},
        {"_cellFiberPpuAttributeInitialize", _cellFiberPpuAttributeInitialize_hle},
        {"cellFiberPpuInitializeScheduler", cellFiberPpuInitializeScheduler_hle},
        {"cellFiberPpuFinalizeScheduler", cellFiberPpuFinalizeScheduler_hle},
        {"cellFiberPpuCreateFiber", cellFiberPpuCreateFiber_hle},
        {"cellFiberPpuRunFibers", cellFiberPpuRunFibers_hle},
        {"cellFiberPpuWaitSignal", cellFiberPpuWaitSignal_hle},
        {"cellFiberPpuSendSignal", cellFiberPpuSendSignal_hle},
        {"cellFiberPpuYield", cellFiberPpuYield_hle},
        {"cellFiberPpuExit", cellFiberPpuExit_hle},
        {"cellFiberPpuSelf", cellFiberPpuSelf_hle},
        {"cellFiberPpuJoinFiber", cellFiberPpuJoinFiber_hle},
    };
    const HleMainEntry *rows = ppu_hle_main_rows();
    for (const auto &w : want) {
        const HleMainEntry *found = nullptr;
        for (uint32_t i = 0; i < ppu_hle_main_count(); ++i)
            if (std::strcmp(rows[i].name, w.name) == 0) found = &rows[i];
        // An ASSERT and not an EXPECT, because the next two checks read through the pointer.
        ASSERT_NE(found, nullptr) << w.name;
        EXPECT_EQ(found->handler, w.handler) << w.name;
        EXPECT_EQ(found->nid, nid_from_name(w.name)) << w.name;
    }
}

// ---- attributes -----------------------------------------------------------------------------------

TEST_F(FiberTest, AttributeInitialisersZeroExactly256Bytes) {
    for (auto fn : {_cellFiberPpuSchedulerAttributeInitialize_hle, _cellFiberPpuAttributeInitialize_hle}) {
        // The fill is wider than the attribute on both sides. With the attribute at 0x40, the
        // bytes at 0x3F and 0x140 must keep 0xEE, so a write one byte too far is caught.
        std::memset(vm_base + OUT, 0xEE, 0x300);
        EXPECT_EQ(fn(OUT + 0x40, 0, 0, 0, 0, 0, 0, 0), 0u);
        for (uint32_t i = 0; i < 0x300; ++i)
            ASSERT_EQ(vm_base[OUT + i], (i >= 0x40 && i < 0x140) ? 0 : 0xEE) << i;
        EXPECT_EQ(fn(0, 0, 0, 0, 0, 0, 0, 0), CELL_FIBER_ERROR_NULL);
        // 256 bytes from here would run past the top of the window.
        EXPECT_EQ(fn(0xFFFFFF80u, 0, 0, 0, 0, 0, 0, 0), CELL_FIBER_ERROR_NULL);
        // 0xFFFFFF00 + 0x100 is exactly the end of the 32-bit window: the last address that still
        // fits, so it is accepted.
        EXPECT_EQ(fn(0xFFFFFF00u, 0, 0, 0, 0, 0, 0, 0), 0u);
    }
}

TEST_F(FiberTest, AttributeZeroingBreaksTheSpuReservationOfItsLines) {
    // The 256 bytes run from 0x840 up to 0x940 and so reach into a third 128-byte line without
    // filling it. A reservation on that line must be lost even though only half of it is written.
    const uint32_t attr = OUT + 0x840;  // lines 0x800, 0x880, 0x900 of OUT
    std::unique_ptr<SpuContext> inside_box(spu_context_new()), outside_box(spu_context_new());
    SpuContext &inside = *inside_box, &outside = *outside_box;
    spu_resv_lock();
    inside.resv_active = outside.resv_active = 1;
    inside.resv_ea = OUT + 0x900;
    // The first line past the attribute. Its reservation must survive, which shows that the
    // zeroing does not break more lines than it touches.
    outside.resv_ea = OUT + 0x980;
    spu_resv_hold(&inside, inside.resv_ea);
    spu_resv_hold(&outside, outside.resv_ea);
    spu_resv_unlock();
    std::memset(vm_base + attr, 0x11, 256);
    EXPECT_EQ(_cellFiberPpuAttributeInitialize_hle(attr, 0, 0, 0, 0, 0, 0, 0), 0u);
    // The attribute's last word, at 0x93C of OUT, lies in the line that the inside context had
    // reserved.
    EXPECT_EQ(vm_peek32(attr + 252), 0u);
    EXPECT_EQ(inside.resv_active, 0u);
    EXPECT_NE(inside.event_status & SPU_EVENT_LOST_RESERVATION, 0u);
    EXPECT_EQ(outside.resv_active, 1u);
    // Done while both contexts still exist; the unique_ptrs free them at the end of the test.
    spu_resv_release_holder(&inside);
    spu_resv_release_holder(&outside);
}

// ---- argument checks --------------------------------------------------------------------------------

TEST_F(FiberTest, HostileArgumentsGetTheirCodes) {
    ASSERT_EQ(init_sched(sched_at(0)), 0u);
    ASSERT_EQ(create(sched_at(0), fiber_at(0), desc(E_LOG), 0, 0, stack_at(0), STACK_SIZE), 0u);
    // The calls run in order while this array is built, before any result is checked, so a call
    // wrongly accepted could change the answers of later rows. Several ranges are chosen so that
    // their end wraps in 32 bits: 0xFFFFF000 + 0x2000 would become 0x1000, and 0x10 + 0xFFFFFFF8
    // would become 8.
    const struct {
        const char *what;
        uint32_t got;
        uint32_t want;
    } cases[] = {
        {"init null", init_sched(0), CELL_FIBER_ERROR_NULL},
        {"init misaligned", init_sched(sched_at(1) + 0x40), CELL_FIBER_ERROR_ALIGN},
        {"init twice", init_sched(sched_at(0)), CELL_FIBER_ERROR_BUSY},
        {"finalize null", finalize(0), CELL_FIBER_ERROR_NULL},
        {"finalize unknown", finalize(sched_at(5)), CELL_FIBER_ERROR_INVAL},
        {"create no scheduler", create(0, fiber_at(1), desc(E_LOG), 0, 0, stack_at(1), STACK_SIZE), CELL_FIBER_ERROR_NULL},
        {"create no fiber", create(sched_at(0), 0, desc(E_LOG), 0, 0, stack_at(1), STACK_SIZE), CELL_FIBER_ERROR_NULL},
        {"create no entry", create(sched_at(0), fiber_at(1), 0, 0, 0, stack_at(1), STACK_SIZE), CELL_FIBER_ERROR_NULL},
        {"create no stack", create(sched_at(0), fiber_at(1), desc(E_LOG), 0, 0, 0, STACK_SIZE), CELL_FIBER_ERROR_NULL},
        {"create misaligned", create(sched_at(0), fiber_at(1) + 8, desc(E_LOG), 0, 0, stack_at(1), STACK_SIZE), CELL_FIBER_ERROR_ALIGN},
        {"create stack 1023", create(sched_at(0), fiber_at(1), desc(E_LOG), 0, 0, stack_at(1), 1023), CELL_FIBER_ERROR_INVAL},
        {"create stack past the window", create(sched_at(0), fiber_at(1), desc(E_LOG), 0, 0, 0xFFFFF000u, 0x2000), CELL_FIBER_ERROR_INVAL},
        {"create stack of 4 GiB", create(sched_at(0), fiber_at(1), desc(E_LOG), 0, 0, 0x10, 0xFFFFFFF8u), CELL_FIBER_ERROR_INVAL},
        {"create unknown scheduler", create(sched_at(3), fiber_at(1), desc(E_LOG), 0, 0, stack_at(1), STACK_SIZE), CELL_FIBER_ERROR_INVAL},
        {"create duplicate", create(sched_at(0), fiber_at(0), desc(E_LOG), 0, 0, stack_at(1), STACK_SIZE), CELL_FIBER_ERROR_BUSY},
        {"run null", run(0), CELL_FIBER_ERROR_NULL},
        {"run unknown", run(sched_at(3)), CELL_FIBER_ERROR_INVAL},
        {"self outside", self(), 0u},
        {"wait outside", wait_signal(), CELL_FIBER_ERROR_PERM},
        {"yield outside", yield(), CELL_FIBER_ERROR_PERM},
        {"exit outside", fiber_exit(3), CELL_FIBER_ERROR_PERM},
        {"send null", send(0), CELL_FIBER_ERROR_NULL},
        {"send unknown", send(fiber_at(7)), CELL_FIBER_ERROR_INVAL},
        {"send out past the window", send(fiber_at(0), 0xFFFFFFFEu), CELL_FIBER_ERROR_NULL},
        {"join null", join(0), CELL_FIBER_ERROR_NULL},
        {"join unknown", join(fiber_at(7)), CELL_FIBER_ERROR_INVAL},
        {"join out past the window", join(fiber_at(0), 0xFFFFFFFDu), CELL_FIBER_ERROR_NULL},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    // Nothing of the refused calls stuck: one fiber, still ready, with one host stack.
    EXPECT_EQ(cell_fiber_state_of(fiber_at(0)), CELL_FIBER_READY);
    // ~0u is the answer for an address without a fiber. The refused creates named this block, so
    // none of them may have left a record behind.
    EXPECT_EQ(cell_fiber_state_of(fiber_at(1)), ~0u);
    EXPECT_EQ(fiber_host_live_count(), 1u);
    EXPECT_EQ(run(sched_at(0)), 0u);
    EXPECT_EQ(g_log, "L0");
}

TEST_F(FiberTest, FullTablesAnswerOutOfMemoryAndRecover) {
    for (uint32_t i = 0; i < CELL_FIBER_SCHEDULER_SLOTS; ++i) ASSERT_EQ(init_sched(sched_at(i)), 0u) << i;
    EXPECT_EQ(init_sched(sched_at(CELL_FIBER_SCHEDULER_SLOTS)), CELL_FIBER_ERROR_NOMEM);
    // The fibers can share one guest stack here because none of them runs: the scheduler is
    // finalized while they are still ready.
    for (uint32_t i = 0; i < CELL_FIBER_SLOTS; ++i)
        ASSERT_EQ(create(sched_at(0), FIBER + i * 0x80, desc(E_LOG), i, 0, stack_at(0), STACK_SIZE), 0u) << i;
    EXPECT_EQ(create(sched_at(0), FIBER + CELL_FIBER_SLOTS * 0x80, desc(E_LOG), 0, 0, stack_at(0), STACK_SIZE),
              CELL_FIBER_ERROR_NOMEM);
    // A fiber gets its host stack when it is created, not when it first runs.
    EXPECT_EQ(fiber_host_live_count(), CELL_FIBER_SLOTS);
    // Frees fibers that never started, with their host stacks, and gives back a scheduler slot as
    // well as the fiber slots.
    EXPECT_EQ(finalize(sched_at(0)), 0u);
    EXPECT_EQ(fiber_host_live_count(), 0u);
    EXPECT_EQ(cell_fiber_state_of(fiber_at(0)), ~0u);
    EXPECT_EQ(init_sched(sched_at(CELL_FIBER_SCHEDULER_SLOTS)), 0u);
    // Reuses a block that belonged to the finalized scheduler. The log must then be "L5" alone,
    // since the fibers freed before must not run.
    EXPECT_EQ(create(sched_at(1), fiber_at(0), desc(E_LOG), 5, 0, stack_at(0), STACK_SIZE), 0u);
    EXPECT_EQ(run(sched_at(1)), 0u);
    EXPECT_EQ(g_log, "L5");
}

// ---- scheduling -----------------------------------------------------------------------------------

TEST_F(FiberTest, PriorityThenCreationOrderAndYieldQueuesBehind) {
    const uint32_t s = sched_at(0);
    ASSERT_EQ(init_sched(s), 0u);
    ASSERT_EQ(create(s, fiber_at(0), desc(E_YIELDER), 1, 1, stack_at(0), STACK_SIZE), 0u);
    ASSERT_EQ(create(s, fiber_at(1), desc(E_LOG), 2, 1, stack_at(1), STACK_SIZE), 0u);
    ASSERT_EQ(create(s, fiber_at(2), desc(E_LOG), 3, 0, stack_at(2), STACK_SIZE), 0u);
    EXPECT_EQ(fiber_host_live_count(), 3u);
    EXPECT_EQ(run(s), 0u);
    // The lower number runs first, so the fiber created last, with priority 0, logs L3. The two of
    // priority 1 follow in creation order: Y1a yields, which puts it behind L2, and then it ends
    // with Y1b.
    EXPECT_EQ(g_log, "L3 Y1a L2 Y1b");
    // Exited fibers keep their records and statuses; their host stacks are gone.
    EXPECT_EQ(fiber_host_live_count(), 0u);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(cell_fiber_state_of(fiber_at(i)), CELL_FIBER_EXITED);
    vm_poke32(OUT, 0);
    // Called outside any fiber. The target has already exited, so the join returns at once with 3
    // + 100.
    EXPECT_EQ(join(fiber_at(2), OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 103u);
    // The entry's r3 when it returned: the argument it was given.
    EXPECT_EQ(join(fiber_at(0), OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 1u);
    // Nothing left to run.
    EXPECT_EQ(run(s), 0u);
    EXPECT_EQ(finalize(s), 0u);
}

TEST_F(FiberTest, PingPongKeepsItsSequenceWithGarbageInTheGuestBlocks) {
    const uint32_t s = sched_at(0);
    g_rounds = 200;
    g_partner = fiber_at(1);
    ASSERT_EQ(init_sched(s), 0u);
    // Both have priority 5, so creation order decides and ping runs first. The expected sequence
    // starts with p0 for that reason.
    ASSERT_EQ(create(s, fiber_at(0), desc(E_PING), 0, 5, stack_at(0), STACK_SIZE), 0u);
    ASSERT_EQ(create(s, fiber_at(1), desc(E_PONG), 0, 5, stack_at(1), STACK_SIZE), 0u);
    // Garbage before the first run too: the blocks are overwritten after creation, and the
    // scheduler and its fibers must still be found by their addresses.
    scribble();
    EXPECT_EQ(run(s), 0u);
    std::string want;
    for (uint32_t i = 0; i < g_rounds; ++i) {
        if (!want.empty()) want += ' ';
        want += "p" + std::to_string(i) + " q" + std::to_string(i);
    }
    EXPECT_EQ(g_log, want);
    uint32_t status[2] = {};
    for (uint32_t i = 0; i < 2; ++i) {
        // Separate out words, OUT and OUT + 4, so that the second status cannot overwrite the
        // first.
        EXPECT_EQ(join(fiber_at(i), OUT + 4 * i), 0u);
        status[i] = vm_peek32(OUT + 4 * i);
    }
    EXPECT_EQ(status[0], 1u);
    EXPECT_EQ(status[1], 2u);
    EXPECT_EQ(finalize(s), 0u);
}

TEST_F(FiberTest, SignalsBeforeTheWaitSatisfyOneWait) {
    const uint32_t s = sched_at(0);
    ASSERT_EQ(init_sched(s), 0u);
    ASSERT_EQ(create(s, fiber_at(0), desc(E_DOUBLE), 0, 0, stack_at(0), STACK_SIZE), 0u);
    // Priority 1 keeps the signaller back until the other fiber has logged w1 and blocked in its
    // second wait. Its "s" therefore falls between w1 and w2.
    ASSERT_EQ(create(s, fiber_at(1), desc(E_SIGNALLER), fiber_at(0), 1, stack_at(1), STACK_SIZE), 0u);
    EXPECT_EQ(run(s), 0u);
    EXPECT_EQ(g_log, "a w1 s w2");
    // A signal to an exited fiber changes nothing.
    EXPECT_EQ(send(fiber_at(0)), 0u);
    EXPECT_EQ(cell_fiber_state_of(fiber_at(0)), CELL_FIBER_EXITED);
}

TEST_F(FiberTest, ExitUnwindsTheFiberAndJoinersGetItsStatus) {
    const uint32_t s = sched_at(0);
    ASSERT_EQ(init_sched(s), 0u);
    ASSERT_EQ(create(s, fiber_at(0), desc(E_JOINER), fiber_at(1), 0, stack_at(0), STACK_SIZE), 0u);
    ASSERT_EQ(create(s, fiber_at(1), desc(E_EXIT), 0xBEEF, 1, stack_at(1), STACK_SIZE), 0u);
    // Joins the exited fiber at once.
    ASSERT_EQ(create(s, fiber_at(2), desc(E_JOINER), fiber_at(1), 2, stack_at(2), STACK_SIZE), 0u);
    EXPECT_EQ(run(s), 0u);
    // 48879 is 0xBEEF in decimal. The first joiner blocks until the exit, then resumes ahead of
    // the second one because priority 0 goes before 2. The second joiner starts only then, so its
    // self-join code comes after the first joiner's result.
    EXPECT_EQ(g_log, "J" + hex(CELL_FIBER_ERROR_INVAL) + " E J00000000:48879 J" + hex(CELL_FIBER_ERROR_INVAL) +
                         " J00000000:48879");
    EXPECT_EQ(g_destroyed.load(), 1);
    EXPECT_EQ(fiber_host_live_count(), 0u);
}

TEST_F(FiberTest, RunAndFinalizeFromInsideAFiberAreRefused) {
    const uint32_t s = sched_at(0);
    g_sched_under_test = s;
    ASSERT_EQ(init_sched(s), 0u);
    ASSERT_EQ(init_sched(sched_at(1)), 0u);
    ASSERT_EQ(create(s, fiber_at(0), desc(E_NESTED), 0, 0, stack_at(0), STACK_SIZE), 0u);
    EXPECT_EQ(run(s), 0u);
    EXPECT_EQ(g_log, "R" + hex(CELL_FIBER_ERROR_BUSY) + " F" + hex(CELL_FIBER_ERROR_BUSY));
    // Another scheduler's run is refused from a fiber too (the thread is busy running one).
    g_log.clear();
    g_sched_under_test = sched_at(1);
    // A new block is needed, since the exited fiber still holds its record at fiber_at(0). Its
    // guest stack can be reused.
    ASSERT_EQ(create(s, fiber_at(1), desc(E_NESTED), 0, 0, stack_at(0), STACK_SIZE), 0u);
    EXPECT_EQ(run(s), 0u);
    // The run is refused with the busy code, but the finalize succeeds: scheduler 1 is not
    // running, so a fiber of another scheduler may take it down.
    EXPECT_EQ(g_log, "R" + hex(CELL_FIBER_ERROR_BUSY) + " F00000000");
}

TEST_F(FiberTest, FibersOfOtherSchedulersDoNotHoldARunUp) {
    ASSERT_EQ(init_sched(sched_at(0)), 0u);
    ASSERT_EQ(init_sched(sched_at(1)), 0u);
    // No fibers at all: returns at once.
    EXPECT_EQ(run(sched_at(0)), 0u);
    ASSERT_EQ(create(sched_at(1), fiber_at(9), desc(E_LOG), 9, 0, stack_at(9), STACK_SIZE), 0u);
    ASSERT_EQ(create(sched_at(0), fiber_at(0), desc(E_LOG), 0, 0, stack_at(0), STACK_SIZE), 0u);
    // Returns although fiber 9 is ready, because that fiber belongs to the other scheduler. It
    // stays ready until its own scheduler is run.
    EXPECT_EQ(run(sched_at(0)), 0u);
    EXPECT_EQ(g_log, "L0");
    EXPECT_EQ(cell_fiber_state_of(fiber_at(9)), CELL_FIBER_READY);
    EXPECT_EQ(run(sched_at(1)), 0u);
    EXPECT_EQ(g_log, "L0 L9");
}

// ---- register files -----------------------------------------------------------------------------------

TEST_F(FiberTest, FibersRunWithTheirOwnRegisterFileAndStack) {
    const uint32_t s = sched_at(0);
    ASSERT_EQ(init_sched(s), 0u);
    PpuContext creator{};
    creator.gpr[13] = 0x10F17000u;
    creator.tid = 0x42;
    // With a register file current, a new fiber takes its r13 and tid from it. This is cleared
    // again before the next create, to show what a fiber gets without one.
    g_host_thread.current_context = &creator;
    // A stack that ends exactly at the top of the window.
    ASSERT_EQ(create(s, fiber_at(0), desc(E_CONTEXT), 0x1122334455667788ull, 0, 0xFFFF0000u, 0x10000), 0u);
    g_host_thread.current_context = nullptr;
    // An odd size: 0x1001 has to be rounded down before the stack top is used, so r1 is expected
    // at stack + 0x1000 - 256.
    ASSERT_EQ(create(s, fiber_at(1), desc(E_CONTEXT), 5, 1, stack_at(1), 0x1001), 0u);
    // Run by a host thread without a register file: the values of creation stay.
    EXPECT_EQ(run(s), 0u);
    EXPECT_EQ(g_host_thread.current_context, nullptr);
    EXPECT_EQ(g_host_thread.current_fiber, nullptr);

    // The stack ends at 0xFFFF0000 + 0x10000, one past the last 32-bit address. The initial r1 is
    // 256 bytes below that, 0xFFFFFF00.
    EXPECT_EQ(g_seen[0].r1, 0xFFFFFF00u);
    EXPECT_EQ(g_seen[0].r2, TOC);
    EXPECT_EQ(g_seen[0].r3, 0x1122334455667788ull);
    EXPECT_EQ(g_seen[0].r13, 0x10F17000u);
    EXPECT_EQ(g_seen[0].tid, 0x42u);
    EXPECT_TRUE(g_seen[0].current_is_own);
    EXPECT_EQ(g_seen[0].self, fiber_at(0));

    EXPECT_EQ(g_seen[1].r1, stack_at(1) + 0x1000 - 256);
    EXPECT_EQ(g_seen[1].r3, 5u);
    EXPECT_EQ(g_seen[1].r13, PPU_MAIN_TLS_POINTER);  // created without a context
    EXPECT_EQ(g_seen[1].tid, 0x7FFF0000u);
    EXPECT_TRUE(g_seen[1].current_is_own);
    EXPECT_EQ(g_seen[1].self, fiber_at(1));

    // Run by a guest thread: the fiber runs as that thread, whoever created it.
    g_host_thread.current_context = &creator;
    ASSERT_EQ(create(s, fiber_at(2), desc(E_CONTEXT), 6, 0, stack_at(2), STACK_SIZE), 0u);
    PpuContext outer{};
    outer.gpr[13] = 0x10F27000u;
    outer.tid = 0x77;
    g_host_thread.current_context = &outer;
    EXPECT_EQ(run(s), 0u);
    EXPECT_EQ(g_host_thread.current_context, &outer);
    // The values are the runner's, 0x10F27000 and 0x77, and not those the fiber was created with.
    // The fiber's argument of 6 selects slot 2.
    EXPECT_EQ(g_seen[2].r13, 0x10F27000u);
    EXPECT_EQ(g_seen[2].tid, 0x77u);
    EXPECT_TRUE(g_seen[2].current_is_own);
}

// ---- threads ------------------------------------------------------------------------------------------

TEST_F(FiberTest, SignalAndJoinFromAnotherThread) {
    const uint32_t s = sched_at(0);
    ASSERT_EQ(init_sched(s), 0u);
    ASSERT_EQ(create(s, fiber_at(0), desc(E_WAIT_ONCE), 0, 0, stack_at(0), STACK_SIZE), 0u);
    // Starts at a value other than 0, so that the check at the end proves run() returned success.
    std::atomic<uint32_t> run_rc{~0u};
    std::thread scheduler([&] { run_rc = run(s); });
    while (cell_fiber_state_of(fiber_at(0)) != CELL_FIBER_WAITING) std::this_thread::yield();
    // The scheduler sleeps, waiting for this signal; it is running all the same.
    EXPECT_EQ(run(s), CELL_FIBER_ERROR_BUSY);
    EXPECT_EQ(finalize(s), CELL_FIBER_ERROR_BUSY);
    // Sent only after the two busy checks: once the fiber is woken the run can end, and those
    // calls could then succeed.
    EXPECT_EQ(send(fiber_at(0)), 0u);
    vm_poke32(OUT, 0);
    EXPECT_EQ(join(fiber_at(0), OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 7u);
    // The log and the final finalize both have to wait for this: g_log is written on the
    // scheduler's thread, and a scheduler still running answers busy.
    scheduler.join();
    EXPECT_EQ(run_rc.load(), 0u);
    EXPECT_EQ(g_log, "w woke");
    EXPECT_EQ(finalize(s), 0u);
}

TEST_F(FiberTest, ThreadExitOnAFiberIsRaisedOnTheSchedulersThread) {
    const uint32_t s = sched_at(0);
    ASSERT_EQ(init_sched(s), 0u);
    ASSERT_EQ(create(s, fiber_at(0), desc(E_WAIT_ONCE), 0, 0, stack_at(0), STACK_SIZE), 0u);
    // Priority 1 lets the other fiber log "w" and block first, so the thread ends while a
    // suspended fiber still has live frames.
    ASSERT_EQ(create(s, fiber_at(1), desc(E_THREAD_EXIT), 0, 1, stack_at(1), STACK_SIZE), 0u);
    std::atomic<uint64_t> exit_value{0};
    std::atomic<bool> restored{false};
    std::thread scheduler([&] {
        PpuContext outer{};
        g_host_thread.current_context = &outer;
        try {
            // Expected to throw and not to return. The catch is needed, as an exception leaving a
            // std::thread's function ends the process.
            run(s);
        } catch (const PpuThreadExit &e) {
            exit_value = e.exit_value;
        }
        // Checked on the scheduler's own thread while outer still exists. Leaving run() by an
        // exception must put the host thread's state back just as a normal return does.
        restored = g_host_thread.current_context == &outer && g_host_thread.current_fiber == nullptr &&
                   g_host_thread.call_depth == 0;
    });
    scheduler.join();
    EXPECT_EQ(exit_value.load(), 0x1234u);
    EXPECT_TRUE(restored.load());
    EXPECT_EQ(g_destroyed.load(), 1);
    EXPECT_EQ(g_log, "w");
    // The waiting fiber's frames are on the ended thread's fiber stack: it may not resume elsewhere.
    EXPECT_EQ(send(fiber_at(0)), 0u);
    EXPECT_EQ(run(s), CELL_FIBER_ERROR_BUSY);
    EXPECT_EQ(cell_fiber_state_of(fiber_at(0)), CELL_FIBER_READY);
    vm_poke32(OUT, 0);
    EXPECT_EQ(join(fiber_at(1), OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 0x1234u);
    // The fiber that threw has given its host stack back; the one left belongs to the suspended
    // fiber.
    EXPECT_EQ(fiber_host_live_count(), 1u);
    // Works even though running was refused: the suspended fiber is freed without being resumed,
    // which is why the final log has no "woke".
    EXPECT_EQ(finalize(s), 0u);
    EXPECT_EQ(fiber_host_live_count(), 0u);
    // The scheduler can be set up again from scratch on this thread.
    ASSERT_EQ(init_sched(s), 0u);
    ASSERT_EQ(create(s, fiber_at(0), desc(E_LOG), 4, 0, stack_at(0), STACK_SIZE), 0u);
    EXPECT_EQ(run(s), 0u);
    EXPECT_EQ(g_log, "w L4");
}

TEST_F(FiberTest, FinalizeWakesAPlainThreadJoiningAFreedFiber) {
    const uint32_t s = sched_at(0);
    ASSERT_EQ(init_sched(s), 0u);
    ASSERT_EQ(create(s, fiber_at(0), desc(E_LOG), 0, 0, stack_at(0), STACK_SIZE), 0u);
    std::atomic<uint32_t> rc{~0u};
    std::thread joiner([&] { rc = join(fiber_at(0), OUT); });
    // Whether the joiner is already asleep or not, it ends up finding the fiber gone.
    EXPECT_EQ(finalize(s), 0u);
    // Would hang if finalize freed the fiber without waking a thread asleep in join.
    joiner.join();
    EXPECT_EQ(rc.load(), CELL_FIBER_ERROR_INVAL);
}

TEST_F(FiberTest, FinalizeResumesAFiberOfAnotherSchedulerJoiningAFreedFiber) {
    ASSERT_EQ(init_sched(sched_at(0)), 0u);
    ASSERT_EQ(init_sched(sched_at(1)), 0u);
    // The target waits on the second scheduler, which never runs.
    ASSERT_EQ(create(sched_at(1), fiber_at(1), desc(E_LOG), 1, 0, stack_at(1), STACK_SIZE), 0u);
    ASSERT_EQ(create(sched_at(0), fiber_at(0), desc(E_JOINER), fiber_at(1), 0, stack_at(0), STACK_SIZE), 0u);
    std::atomic<uint32_t> rc{~0u};
    // Needs its own thread: nothing on scheduler 0 can end the joined fiber, so this run blocks
    // until the main thread steps in. The loop below waits for the joining state, so the finalize
    // meets a fiber that really is suspended in join.
    std::thread runner([&] { rc = run(sched_at(0)); });
    while (cell_fiber_state_of(fiber_at(0)) != CELL_FIBER_JOINING) std::this_thread::yield();
    EXPECT_EQ(finalize(sched_at(1)), 0u);
    runner.join();
    EXPECT_EQ(rc.load(), 0u);
    // The first code is the joiner's refused self-join, the second the join whose target was
    // freed. The ":0" shows that no status was stored for it.
    EXPECT_EQ(g_log, "J" + hex(CELL_FIBER_ERROR_INVAL) + " J" + hex(CELL_FIBER_ERROR_INVAL) + ":0");
}

}  // namespace
