// The dispatcher on hand-registered tables. The tables and the capped counters are process-wide;
// ctest runs every TEST in its own process, and each TEST uses NIDs of its own.
#include "runtime/hle/hle.h"

#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Guest stack pointer given to each call. The caller's TOC slot sits 40 bytes above it, at
// 0x00100028, and the tests below poke and read it there.
constexpr uint64_t kSp = 0x00100000;
// Eight different bytes, so that a swapped or half-written TOC shows up: the first byte in guest
// memory has to be 0x01 and the last 0xEF.
constexpr uint64_t kToc = 0x0123456789ABCDEFull;

// Builds a context in which r3 to r10 each hold their own number in the low word under a
// 0xA0A0A0A0 high word. r5, for example, is 0xA0A0A0A000000005, so a test can tell which register
// a value came from and whether its upper half survived. r3 starts nonzero, which makes a later r3
// of 0 proof that the dispatch wrote it.
PpuContext make_context() {
    PpuContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.gpr[1] = kSp;
    ctx.gpr[2] = kToc;
    for (int i = 3; i <= 10; i++) ctx.gpr[i] = 0xA0A0A0A000000000ull | static_cast<uint64_t>(i);
    ctx.lr = 0x00012340;
    ctx.cia = 0x00010000;
    ctx.tid = 1;
    ctx.reservation = PPU_NO_RESERVATION;
    return ctx;
}

// The exact line the dispatcher prints for a NID it cannot serve, newline included. Tests compare
// whole captures with it, so extra output fails them too.
std::string unresolved_line(uint32_t nid) {
    char line[64];
    std::snprintf(line, sizeof line, "[hle] unresolved NID 0x%08X\n", nid);
    return line;
}

// Counts occurrences by restarting the search one character after each hit, so overlapping matches
// would count as well.
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class HleDispatch : public testing::Test {
protected:
    // Guest memory has to be reserved before it is poked, and a failed assertion here keeps the
    // test body from running. The TOC slot starts at 0, so a kToc found there later was put there
    // by the dispatch.
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        vm_poke64(static_cast<uint32_t>(kSp + 40), 0);
    }
};

// ---- Which handler runs ----

int g_ran;  // marker of the last handler that ran
// The arguments main_c received last, kept here because a main handler sees plain integers and no
// context.
uint64_t g_main_args[8];

// Override handlers get the context and set r3 themselves, whereas main handlers return a value
// that the dispatcher stores in r3.
void override_a(PpuContext *ctx) {
    g_ran = 1;
    ctx->gpr[3] = 0xA;
}
void override_b(PpuContext *ctx) {
    g_ran = 2;
    ctx->gpr[3] = 0xB;
}
// Records its eight arguments in order and returns a value with all upper bits set, so that a
// dispatcher which cut the result to 32 bits would be noticed.
uint64_t main_c(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f, uint64_t g,
                uint64_t h) {
    g_ran = 3;
    const uint64_t args[8] = {a, b, c, d, e, f, g, h};
    std::memcpy(g_main_args, args, sizeof args);
    return 0xFFFFFFFF80010005ull;  // stored unchanged, all 64 bits
}
uint64_t main_d(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    g_ran = 4;
    return 0xD;
}

// Registers every row first, then dispatches. The expected order is overrides before main rows,
// and within a table the row registered first.
TEST_F(HleDispatch, TableSearchOrder) {
    // Main rows: a null row shadows a later real row of the same NID.
    ppu_hle_register(0x100, "null_first", nullptr);
    ppu_hle_register(0x100, "real_second", main_d);
    ppu_hle_register(0x200, "both_tables", main_d);
    ppu_hle_register(0x300, "main_only", main_c);
    ppu_hle_register(0x400, "first_main", main_d);
    ppu_hle_register(0x400, "second_main", main_c);
    ppu_hle_override(0x200, "both_tables", override_a);
    ppu_hle_override(0x500, "first", override_b);
    ppu_hle_override(0x500, "second", override_a);

    struct Case {
        const char *what;
        uint32_t nid;
        // Matches the number a handler writes to g_ran: 1 and 2 for the overrides, 3 for main_c, 4
        // for main_d.
        int ran;  // 0: no handler
        uint64_t r3;
    };
    const Case cases[] = {
        {"override shadows the main row", 0x200, 1, 0xA},
        {"first of two overrides", 0x500, 2, 0xB},
        {"first of two main rows", 0x400, 4, 0xD},
        {"main row result fills r3", 0x300, 3, 0xFFFFFFFF80010005ull},
        {"null main row is unresolved", 0x100, 0, 0},
        {"unknown NID", 0x600, 0, 0},
    };
    for (const Case &c : cases) {
        PpuContext ctx = make_context();
        // Cleared for each case, since a marker left by the previous handler would hide a call
        // that ran nothing.
        g_ran = 0;
        testing::internal::CaptureStderr();
        ppu_hle_dispatch(c.nid, &ctx);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_ran, c.ran) << c.what;
        EXPECT_EQ(ctx.gpr[3], c.r3) << c.what;
        // Resolved calls must print nothing at all, and unresolved ones exactly one line. With two
        // unresolved cases this stays well below the cap of forty lines.
        EXPECT_EQ(err, c.ran == 0 ? unresolved_line(c.nid) : "") << c.what;
    }
}

// Registration is closed before guest code runs, but the index in front of the tables must give the
// search's answer whatever the order: each step registers a row of NID 0x700, then one call shows
// which handler the search in registration order finds now.
TEST_F(HleDispatch, EachCallFindsWhatTheTablesSayAtThatMoment) {
    // One registration and the outcome of the call right after it. The rows build on each other,
    // so their order is part of the test.
    struct Step {
        const char *what;
        int kind;  // 0 nothing, 1 main row, 2 override row
        const char *name;
        HleMainHandler main;
        HleOverrideHandler over;
        int ran;
        uint64_t r3;
    };
    // The null main row registered second keeps main_d hidden, and only the override in the fourth
    // step changes the answer. From there on override_a wins, whatever is added behind it in
    // either table.
    const Step steps[] = {
        {"nothing registered", 0, nullptr, nullptr, nullptr, 0, 0},
        {"a null main row", 1, "null_first", nullptr, nullptr, 0, 0},
        {"a later real main row stays behind the null one", 1, "real_second", main_d, nullptr, 0, 0},
        {"an override registered after calls", 2, "over_first", nullptr, override_a, 1, 0xA},
        {"a second override stays behind the first", 2, "over_second", nullptr, override_b, 1, 0xA},
        {"a main row after the overrides changes nothing", 1, "main_third", main_c, nullptr, 1, 0xA},
    };
    for (const Step &st : steps) {
        if (st.kind == 1) ppu_hle_register(0x700, st.name, st.main);
        if (st.kind == 2) ppu_hle_override(0x700, st.name, st.over);
        PpuContext ctx = make_context();
        g_ran = 0;
        testing::internal::CaptureStderr();
        ppu_hle_dispatch(0x700, &ctx);
        // The text is dropped because the first three steps report an unresolved NID. Ending the
        // capture is still needed before the next step starts one.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_ran, st.ran) << st.what;
        EXPECT_EQ(ctx.gpr[3], st.r3) << st.what;
    }
    // A NID first seen unresolved is found once its main row arrives.
    PpuContext ctx = make_context();
    testing::internal::CaptureStderr();
    ppu_hle_dispatch(0x701, &ctx);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), unresolved_line(0x701));
    // The failed lookup just before must not be remembered as final: the same NID has to reach
    // main_d once this row exists.
    ppu_hle_register(0x701, "late_main", main_d);
    g_ran = 0;
    ppu_hle_dispatch(0x701, &ctx);
    EXPECT_EQ(g_ran, 4);
    EXPECT_EQ(ctx.gpr[3], 0xDu);
}

// r3 to r10 become arguments 0 to 7, so argument 0 should be 0xA0A0A0A000000003 and argument 7
// 0xA0A0A0A00000000A.
TEST_F(HleDispatch, MainHandlerGetsR3ToR10InOrder) {
    ppu_hle_register(0x300, "main_only", main_c);
    PpuContext ctx = make_context();
    ppu_hle_dispatch(0x300, &ctx);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(g_main_args[i], 0xA0A0A0A000000000ull | static_cast<uint64_t>(i + 3)) << i;
    // Starts at r4 because r3 now holds the handler's result. The other argument registers must
    // come back unchanged.
    for (int i = 4; i <= 10; i++) EXPECT_EQ(ctx.gpr[i], 0xA0A0A0A000000000ull | i) << i;
}

// Fills the main table to its last row and adds one more. The extra row must be dropped without a
// message, without changing the count and without damaging the rows that fitted.
TEST_F(HleDispatch, FullMainTableDropsSilently) {
    testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < HLE_MAIN_CAPACITY; i++) ppu_hle_register(0x10000 + i, "row", main_d);
    // 0xF000 lies below the block that starts at 0x10000, so it matches none of the rows already
    // there and can only be found if this row was stored.
    ppu_hle_register(0xF000, "row 4097", main_c);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ppu_hle_main_count(), HLE_MAIN_CAPACITY);

    PpuContext ctx = make_context();
    g_ran = 0;
    ppu_hle_dispatch(0x10000 + HLE_MAIN_CAPACITY - 1, &ctx);  // the last row that fitted
    EXPECT_EQ(g_ran, 4);
    testing::internal::CaptureStderr();
    ppu_hle_dispatch(0xF000, &ctx);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), unresolved_line(0xF000));
    // The context is reused from the call before, which left 0xD in r3, so the 0 was written by
    // the unresolved path.
    EXPECT_EQ(ctx.gpr[3], 0u);
}

// The same limit check for the override table, which has its own capacity. The rows are registered
// with a null name, which the table must turn into "?" so that readers of the rows get a valid
// string.
TEST_F(HleDispatch, FullOverrideTableDropsSilently) {
    testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < HLE_OVERRIDE_CAPACITY; i++) ppu_hle_override(0x10000 + i, nullptr, override_a);
    ppu_hle_override(0xF000, "row 257", override_b);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ppu_hle_override_count(), HLE_OVERRIDE_CAPACITY);
    EXPECT_STREQ(ppu_hle_override_rows()[0].name, "?");

    PpuContext ctx = make_context();
    g_ran = 0;
    ppu_hle_dispatch(0x10000 + HLE_OVERRIDE_CAPACITY - 1, &ctx);
    EXPECT_EQ(g_ran, 1);
    // override_a left 1 here. Without the reset, the last check could not show that the dropped
    // row's handler stayed out.
    g_ran = 0;
    testing::internal::CaptureStderr();
    ppu_hle_dispatch(0xF000, &ctx);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), unresolved_line(0xF000));
    EXPECT_EQ(g_ran, 0);
}

// ---- r2 and its TOC slot ----

uint64_t g_slot_seen;  // the TOC slot as the handler saw it

// Handlers that clobber r1, r2 and the caller's TOC slot, optionally leaving by the thread-exit
// exception.
void clobber(PpuContext *ctx) {
    // Must be read before the next line overwrites the slot, because tests use it to learn what
    // the dispatcher stored ahead of the handler.
    g_slot_seen = vm_peek64(static_cast<uint32_t>(kSp + 40));
    vm_write64(kSp + 40, 0xBADBADBADBADBADBull);
    ctx->gpr[2] = 0xDEAD;
    // Moving r1 checks that the dispatcher uses the stack pointer from before the call. One that
    // read r1 afterwards would store the TOC 0x100 bytes too low, and the slot at kSp + 40 would
    // keep the bad value.
    ctx->gpr[1] = kSp - 0x100;
}
void override_clobber(PpuContext *ctx) {
    clobber(ctx);
}
// Does the damage first and throws afterwards, so the TOC has to be repaired while the exception
// passes through the dispatcher.
void override_clobber_exit(PpuContext *ctx) {
    clobber(ctx);
    throw PpuThreadExit{7};
}
// Main handlers are not given the context, so a test must point this at its own before dispatching
// to main_clobber or main_clobber_exit.
PpuContext *g_main_ctx;
uint64_t main_clobber(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    clobber(g_main_ctx);
    return 0;
}
uint64_t main_clobber_exit(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t) {
    clobber(g_main_ctx);
    throw PpuThreadExit{9};
}

// Checks r2 and the slot separately, since a handler can spoil either one. The single-byte checks
// read host memory directly and would catch a wrong byte order that a peek paired with an equally
// wrong store would hide.
void expect_toc_restored(const PpuContext &ctx, const char *what) {
    EXPECT_EQ(ctx.gpr[2], kToc) << what;
    EXPECT_EQ(vm_peek64(static_cast<uint32_t>(kSp + 40)), kToc) << what;
    // Big-endian in guest memory: the most significant byte first.
    EXPECT_EQ(vm_base[kSp + 40], 0x01) << what;
    EXPECT_EQ(vm_base[kSp + 47], 0xEF) << what;
}

// Covers each way out of the dispatcher: normal return, exception, no handler, and an answer given
// in place of the handler. The cases without a handler matter because the TOC has to be stored
// there as well.
TEST_F(HleDispatch, TocRestoredOnEveryPath) {
    ppu_hle_override(0x710, "override", override_clobber);
    ppu_hle_override(0x711, "override exit", override_clobber_exit);
    ppu_hle_register(0x720, "main", main_clobber);
    ppu_hle_register(0x721, "main exit", main_clobber_exit);
    ppu_hle_register(0x722, "null", nullptr);
    ppu_hle_register(0xE0998DBF, "sys_prx_get_module_id_by_name", main_clobber);

    struct Case {
        const char *what;
        uint32_t nid;
        bool exits;
    };
    const Case cases[] = {
        {"override", 0x710, false},         {"override throws", 0x711, true},
        {"main", 0x720, false},             {"main throws", 0x721, true},
        {"null main row", 0x722, false},    {"unknown NID", 0x7FF, false},
        {"tunerfix answer", 0xE0998DBF, false},
    };
    // Set before the loop so that the last case is answered by the switch, although a main row is
    // registered for its NID.
    setenv("TQMX_TUNERFIX", "1", 1);
    testing::internal::CaptureStderr();
    for (const Case &c : cases) {
        // The case before left kToc in the slot, which would let a missing store pass unnoticed.
        vm_poke64(static_cast<uint32_t>(kSp + 40), 0);
        PpuContext ctx = make_context();
        // The context is new in each round, so the pointer has to follow it.
        g_main_ctx = &ctx;
        if (c.exits) {
            EXPECT_THROW(ppu_hle_dispatch(c.nid, &ctx), PpuThreadExit) << c.what;
        } else {
            ppu_hle_dispatch(c.nid, &ctx);
        }
        expect_toc_restored(ctx, c.what);
    }
    testing::internal::GetCapturedStderr();
    unsetenv("TQMX_TUNERFIX");
}

// Restoring the slot afterwards is not enough: a handler that reads it must already find the
// caller's r2. The slot starts at 0x5555, and clobber records what it sees on entry.
TEST_F(HleDispatch, TocSpilledBeforeTheHandlerRuns) {
    ppu_hle_override(0x730, "override", override_clobber);
    ppu_hle_register(0x731, "main", main_clobber);
    for (uint32_t nid : {0x730u, 0x731u}) {
        vm_poke64(static_cast<uint32_t>(kSp + 40), 0x5555);
        PpuContext ctx = make_context();
        g_main_ctx = &ctx;
        ppu_hle_dispatch(nid, &ctx);
        EXPECT_EQ(g_slot_seen, kToc) << nid;
    }
}

// With FLOW_NOSPILL set the store ahead of the handler is skipped, so the handler sees the old
// 0x5555. The store after it still happens.
TEST_F(HleDispatch, NoSpillLeavesTheSlotUntilTheEnd) {
    setenv("FLOW_NOSPILL", "1", 1);
    ppu_hle_override(0x740, "override", override_clobber);
    vm_poke64(static_cast<uint32_t>(kSp + 40), 0x5555);
    PpuContext ctx = make_context();
    ppu_hle_dispatch(0x740, &ctx);
    EXPECT_EQ(g_slot_seen, 0x5555u);
    expect_toc_restored(ctx, "FLOW_NOSPILL");  // the final store happens regardless
}

// ---- Unresolved NIDs ----

TEST_F(HleDispatch, UnresolvedReportedFortyTimes) {
    std::string want;
    testing::internal::CaptureStderr();
    // Uses 41 different NIDs, which shows that the cap counts reports over all NIDs and not per
    // NID. Calls 0 to 39 each print a line; call 40 is silent but must still answer 0.
    for (uint32_t i = 0; i < 41; i++) {
        PpuContext ctx = make_context();
        ppu_hle_dispatch(0xCAFE0000 + i, &ctx);
        EXPECT_EQ(ctx.gpr[3], 0u) << i;
        if (i < 40) want += unresolved_line(0xCAFE0000 + i);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
}

TEST_F(HleDispatch, NetOfflineAnswersTwoNids) {
    setenv("TQMX_NETOFFLINE", "1", 1);
    // One NID has a null row and the other has no row, so the offline answer is shown to cover
    // both kinds of unresolved call.
    ppu_hle_register(0x05893E7C, "null row", nullptr);
    // The third NID is one above the second and gets the ordinary 0, so the switch matches exact
    // values.
    const struct {
        uint32_t nid;
        uint64_t r3;
    } cases[] = {{0x05893E7C, 0x80010002u}, {0x9638F766, 0x80010002u}, {0x9638F767, 0}};
    testing::internal::CaptureStderr();
    for (const auto &c : cases) {
        PpuContext ctx = make_context();
        // All ones, so that a store of only the low word would leave 0xFFFFFFFF80010002 and fail.
        ctx.gpr[3] = ~0ull;
        ppu_hle_dispatch(c.nid, &ctx);
        EXPECT_EQ(ctx.gpr[3], c.r3) << std::hex << c.nid;  // zero-extended
    }
    testing::internal::GetCapturedStderr();
}

TEST_F(HleDispatch, NetOfflineOffByDefault) {
    PpuContext ctx = make_context();
    testing::internal::CaptureStderr();
    ppu_hle_dispatch(0x9638F766, &ctx);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx.gpr[3], 0u);
}

// Switches the variable on and off within one process. A dispatcher that read it once and kept the
// value would fail either in the loop or after the unsetenv.
TEST_F(HleDispatch, TunerFixIsReadOnEveryCall) {
    ppu_hle_register(0xE0998DBF, "sys_prx_get_module_id_by_name", main_d);
    PpuContext ctx = make_context();
    g_ran = 0;
    ppu_hle_dispatch(0xE0998DBF, &ctx);
    EXPECT_EQ(g_ran, 4);

    setenv("TQMX_TUNERFIX", "", 1);  // presence is enough
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; i++) {
        ctx = make_context();
        g_ran = 0;
        ppu_hle_dispatch(0xE0998DBF, &ctx);
        EXPECT_EQ(g_ran, 0);
        EXPECT_EQ(ctx.gpr[3], 0xFFFFFFFF8001112Eull);
    }
    std::string err = testing::internal::GetCapturedStderr();
    // Five calls are answered but only three are logged, so the cap limits the message and not the
    // answer.
    EXPECT_EQ(count_of(err, "[TUNERFIX] sysPrxForUser 0xE0998DBF -> 0x8001112E (profiler not loaded)\n"),
              3u);

    unsetenv("TQMX_TUNERFIX");
    ctx = make_context();
    // The loop left g_ran at 0, so a 4 here means the registered handler is running again.
    ppu_hle_dispatch(0xE0998DBF, &ctx);
    EXPECT_EQ(g_ran, 4);
}

// ---- Reports ----

uint64_t g_result;
// Returns whatever the test put in g_result, so one registered row can serve many result values.
uint64_t main_result(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return g_result;
}

TEST_F(HleDispatch, PtrCheckFlagsHostLookingResults) {
    setenv("PS3_HLE_PTRCHECK", "1", 1);
    ppu_hle_register(0x750, "cellPtrTest", main_result);
    // The low word decides. 0x0FFFFFFF is just under the reporting limit and 0x10000000 just on
    // it; 0x8002FFFF still passes as an error code while 0x80030000 does not. 0x100000000 has a
    // low word of 0 and stays quiet, but 0x00007FFF12345678 is reported as 0x12345678.
    const struct {
        uint64_t result;
        bool reported;
    } cases[] = {
        {0x10000000, true},          {0x0FFFFFFF, false},          {0x80010002, false},
        {0x8002FFFF, false},         {0x80030000, true},           {0xFFFFFFFF80010002ull, false},
        {0x100000000ull, false},     {0x00007FFF12345678ull, true},
    };
    for (const auto &c : cases) {
        g_result = c.result;
        PpuContext ctx = make_context();
        testing::internal::CaptureStderr();
        ppu_hle_dispatch(0x750, &ctx);
        std::string err = testing::internal::GetCapturedStderr();
        // The check only reports; the result must reach r3 in full even when it is flagged.
        EXPECT_EQ(ctx.gpr[3], c.result);
        char want[128];
        std::snprintf(want, sizeof want,
                      "[PTRLEAK] NID 0x00000750 cellPtrTest returned 0x%08X (out-of-guest-RAM host ptr?)\n",
                      static_cast<uint32_t>(c.result));
        EXPECT_EQ(err, c.reported ? std::string(want) : "") << std::hex << c.result;
    }
}

// Twelve calls, six of each, give eight lines, so the two functions draw on one shared allowance.
// Separate caps of eight would have printed all twelve.
TEST_F(HleDispatch, GcmFlipAndTileTracedEightTimesTogether) {
    ppu_hle_register(0xDC09357E, "cellGcmSetFlip", main_d);
    ppu_hle_register(0xD0B1D189, "cellGcmSetTile", main_d);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 6; i++) {
        PpuContext ctx = make_context();
        ppu_hle_dispatch(0xDC09357E, &ctx);
        ctx = make_context();
        ppu_hle_dispatch(0xD0B1D189, &ctx);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[hle-trace] "), 8u);
    EXPECT_EQ(err.substr(0, err.find('\n') + 1),
              "[hle-trace] cellGcmSetFlip lr=0x00012340 cia=0x00010000 "
              "r3..r8=00000003 00000004 00000005 00000006 00000007 00000008\n");
}

// The number in PS3_HLE_TRACE is the line limit, here 3, while the argument dump stops at 6 by
// itself. Eight calls exceed both.
TEST_F(HleDispatch, TraceAndArgsLinesAreCapped) {
    setenv("PS3_HLE_TRACE", "3", 1);
    setenv("PS3_HLE_ARGS", "760", 1);  // hexadecimal
    ppu_hle_register(0x760, "args", main_d);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 8; i++) {
        PpuContext ctx = make_context();
        ppu_hle_dispatch(0x760, &ctx);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[HLETRACE] "), 3u);
    EXPECT_EQ(count_of(err, "[hle-args] "), 6u);
    EXPECT_NE(err.find("[HLETRACE] nid=0x00000760 r3=0x00000003 r4=0x00000004 r5=0x00000005 "
                       "lr=0x00012340\n"),
              std::string::npos);
    EXPECT_NE(err.find("[hle-args] nid=0x00000760 r3=0x00000003 r4=0x00000004 r5=0x00000005 "
                       "r6=0x00000006 r7=0x00000007 r8=0x00000008 r9=0x00000009 r10=0x0000000A "
                       "lr=0x00012340\n"),
              std::string::npos);
}

// Returns the first line from the prefix onwards with its newline, or an empty string when the
// prefix does not occur. Callers can therefore compare a whole line while ignoring other reports
// in the same capture.
std::string line_starting(const std::string &text, const std::string &prefix) {
    size_t at = text.find(prefix);
    if (at == std::string::npos) return "";
    return text.substr(at, text.find('\n', at) + 1 - at);
}

TEST_F(HleDispatch, ExitChainListsCodeWordsOfTheGuestStack) {
    struct Case {
        const char *what;
        uint32_t sp;
        uint32_t words[8];  // from sp upwards, zero beyond
        const char *codeptrs;
    };
    // In the first case the repeated 0x00010000 is listed once, and 0x008969A8, 0x00900000 and
    // 0x0000FFFF are left out. In the second, the fourth word sits at 0x0FEFFFFC and is the last
    // one listed; 0x00040000 at 0x0FF00000 is already past the end.
    const Case cases[] = {
        {"filters and duplicates", 0x00200000,
         {0x00010000, 0x00010000, 0x008969A8, 0x30012345, 0x00900000, 0x0000FFFF, 0x00500000, 0},
         "[exit-chain] codeptrs: 00010000 30012345 00500000\n"},
        {"stops below the main stack top", 0x0FEFFFF0,
         {0x00020000, 0, 0, 0x00030000, 0x00040000, 0x00050000, 0, 0},
         "[exit-chain] codeptrs: 00020000 00030000\n"},
    };
    for (const Case &c : cases) {
        // Clears well beyond the eight words, so that leftovers in guest memory cannot add entries
        // to the list. The words themselves must be written after this.
        for (uint32_t i = 0; i < 0x3000; i += 4) vm_poke32(c.sp + i, 0);
        for (uint32_t i = 0; i < 8; i++) vm_poke32(c.sp + 4 * i, c.words[i]);
        PpuContext ctx = make_context();
        ctx.gpr[1] = c.sp;
        ctx.gpr[3] = 0x100000001ull;  // the low word counts
        testing::internal::CaptureStderr();
        ppu_hle_dispatch(0xE6F2C1E7, &ctx);
        std::string err = testing::internal::GetCapturedStderr();
        char head[96];
        std::snprintf(head, sizeof head, "[exit-chain] code=0x1 lr=0x00012340 sp=0x%08X\n", c.sp);
        EXPECT_EQ(line_starting(err, "[exit-chain] code="), head) << c.what;
        EXPECT_EQ(line_starting(err, "[exit-chain] codeptrs:"), c.codeptrs) << c.what;
        // Only the presence of the host backtrace line is checked, as its addresses depend on the
        // build and on where it is loaded.
        EXPECT_NE(line_starting(err, "[exit-chain] HOST-bt rva:"), "") << c.what;
    }
}

TEST_F(HleDispatch, ExitChainCapsAtSixtyWordsAndNeedsCodeOrSwitch) {
    // The dispatch spills r2 into the words it scans, so every call gets a fresh stack.
    auto fill_stack = [] {
        // A hundred different values, since repeats would be dropped and the list might then not
        // reach its cap of sixty.
        for (uint32_t i = 0; i < 100; i++)
            vm_poke32(static_cast<uint32_t>(kSp) + 4 * i, 0x00010000 + 4 * i);
    };
    fill_stack();
    PpuContext ctx = make_context();
    ctx.gpr[3] = 0x100000000ull;  // low word 0: no report without PS3_EXIT_CHAIN
    testing::internal::CaptureStderr();
    ppu_hle_dispatch(0xE6F2C1E7, &ctx);
    EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(), "[exit-chain]"), 0u);

    setenv("PS3_EXIT_CHAIN", "1", 1);
    // The first call left kToc at sp + 40, which is words 10 and 11. They must hold 0x00010028 and
    // 0x0001002C again for the sixtieth entry to come out as 0x00010000 + 4 * 59 = 0x000100EC.
    fill_stack();
    ctx = make_context();
    ctx.gpr[3] = 0;
    testing::internal::CaptureStderr();
    ppu_hle_dispatch(0xE6F2C1E7, &ctx);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[exit-chain] code=0x0 "), std::string::npos);
    std::string ptrs = line_starting(err, "[exit-chain] codeptrs:");
    EXPECT_EQ(count_of(ptrs, " "), 61u);  // the label's own space plus 60 words
    EXPECT_NE(ptrs.find(" 000100EC\n"), std::string::npos);  // the 60th word is the last
}

}  // namespace
