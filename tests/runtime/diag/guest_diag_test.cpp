/*
 * Checks the diagnostics that turn host addresses, host stack frames and guest memory into guest
 * function names and readable dumps. The lookup tests compare answers with the rows of a fake
 * function list. The frame tests set diag_fixture_probe and call a lifted fixture function; the
 * probe then runs beneath it and leaves its text in s_probe_text or on captured standard error.
 * The stack tests lay out frames in guest memory by hand before dumping them. The function table,
 * its lookup copy, the rings and the breadcrumbs outlast a single test, so some expectations
 * depend on what ran earlier in the process.
 */
#include "runtime/diag/diag.h"

#include "runtime/lv2/lv2.h"
#include "runtime/lv2/lv2_threads.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/ppu/ppu_func_table.h"
#include "tests/runtime/diag/guest_diag_fixture/guest_diag_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

uintptr_t host_of(void (*fn)(PpuContext *)) {
    return reinterpret_cast<uintptr_t>(fn);
}

// ---- Lookups ----

struct GeneratedCase {
    // Also becomes the suffix of the test name, so it must be unique and hold only letters, digits
    // and underscores.
    const char *name;
    uint64_t addr;
    bool found;
    // guest and offset are compared only when found is true; the rows for a miss just carry zeros.
    uint32_t guest;
    uint64_t offset;
};

class GeneratedLookup : public testing::TestWithParam<GeneratedCase> {};

TEST_P(GeneratedLookup, FindsTheGreatestRowAtOrBelow) {
    const GeneratedCase &c = GetParam();
    uint32_t guest = 0xFFFFFFFF;
    // No row expects this offset, so a lookup that reports success without writing it fails the
    // comparison.
    uint64_t offset = 0xFFFF;
    EXPECT_EQ(ppu_generated_func_of_host(c.addr, &guest, &offset), c.found);
    if (c.found) {
        EXPECT_EQ(guest, c.guest);
        EXPECT_EQ(offset, c.offset);
    }
}

// A row has a start but no end. DIAG_FAKE_HOST_A + 0x123 belongs to A with offset 0x123 because A
// is the greatest start not above it, and DIAG_FAKE_HOST_C + 0x800 still belongs to C however far
// past the start it lies.
INSTANTIATE_TEST_SUITE_P(
    Rows, GeneratedLookup,
    testing::Values(GeneratedCase{"before_the_first_row", DIAG_FAKE_HOST_A - 1, false, 0, 0},
                    GeneratedCase{"exact_start", DIAG_FAKE_HOST_A, true, DIAG_FAKE_GUEST_A, 0},
                    GeneratedCase{"inside", DIAG_FAKE_HOST_A + 0x123, true, DIAG_FAKE_GUEST_A, 0x123},
                    GeneratedCase{"tie_takes_the_first_row", DIAG_FAKE_HOST_B + 8, true, DIAG_FAKE_GUEST_B1, 8},
                    GeneratedCase{"row_with_guest_zero_is_none", DIAG_FAKE_HOST_ZERO + 4, false, 0, 0},
                    GeneratedCase{"no_upper_limit", DIAG_FAKE_HOST_C + 0x800, true, DIAG_FAKE_GUEST_C, 0x800}),
    [](const testing::TestParamInfo<GeneratedCase> &info) { return std::string(info.param.name); });

TEST(GuestDiagLookup, SharedBodiesNameTheFirstRow) {
    uint32_t guest = 0;
    // Starts at 1 so that the expected 0 proves the lookup wrote it.
    uint64_t offset = 1;
    ASSERT_TRUE(ppu_generated_func_of_host(host_of(func_00020100), &guest, &offset));
    EXPECT_EQ(guest, 0x00020100u);
    EXPECT_EQ(offset, 0u);
}

void hook_fn(PpuContext *) {}

// Must run before anything in the process fills the table or builds the copy, since its first
// checks expect both to be absent.
TEST(GuestDiagLookup, FunctionTableCopyIncludesHooksAndIsBuiltOnlyWhenFilled) {
    // Before any registration the lookups find nothing, and that empty answer is not kept.
    EXPECT_EQ(ppu_guest_func_of_host(host_of(func_00020000)), 0u);
    ppu_func_table_init();
    ppu_func_register(0x00050000, hook_fn);
    // The prebuilt variant only reads an existing copy and never builds one, so it still answers 0
    // although the table is now filled.
    EXPECT_EQ(ppu_guest_func_of_host_prebuilt(host_of(func_00020000)), 0u) << "nothing built yet";
    ppu_diag_lookup_prebuild();
    EXPECT_EQ(ppu_guest_func_of_host(host_of(hook_fn)), 0x00050000u);
    // An address inside the body resolves to the function's start, as a return address would need.
    EXPECT_EQ(ppu_guest_func_of_host_prebuilt(host_of(hook_fn) + 3), 0x00050000u);
    EXPECT_EQ(ppu_guest_func_of_host(DIAG_FAKE_HOST_A + 0x10), DIAG_FAKE_GUEST_A);
    EXPECT_EQ(ppu_guest_func_of_host(DIAG_FAKE_HOST_A - 1), 0u) << "before the first function";
    // Registered after the copy: not in it.
    ppu_func_register(0x00060000, [](PpuContext *) {});
    EXPECT_EQ(ppu_guest_func_of_host(DIAG_FAKE_HOST_C + 8), DIAG_FAKE_GUEST_C);
}

// ---- Host frames ----

std::string s_probe_text;
// A probe returns nothing, so the text goes through s_probe_text for the test to read after the
// lifted call returns.
void probe_describe(PpuContext *) {
    char text[64];
    ppu_describe_caller(text, sizeof text);
    s_probe_text = text;
}
void probe_frames(PpuContext *) {
    char text[300];
    ppu_frames_text(text, sizeof text);
    s_probe_text = text;
}
// The null arguments exercise the dumps without a tag: the call stack lines then show "?" and the
// backtrace line a blank.
void probe_dumps(PpuContext *) {
    ppu_dump_host_chain("t");
    ppu_dump_host_backtrace(nullptr);
    ppu_dump_guest_call_stack(nullptr);
}
void probe_raw(PpuContext *) {
    ppu_dump_guest_call_stack_raw("raw");
}

TEST(GuestDiagFrames, DescribeCallerNamesTheInnermostLiftedFunction) {
    PpuContext ctx{};
    diag_fixture_probe = probe_describe;
    func_00020100(&ctx);
    // rfind with position 0 tests for a prefix. The offset after "+0x" depends on how the host
    // compiler laid out the function, so it is not compared.
    EXPECT_EQ(s_probe_text.rfind("func_00020100+0x", 0), 0u) << s_probe_text;
    func_00020000(&ctx);
    // func_00020000 reaches the probe through func_00020200, so the inner function is the one
    // named.
    EXPECT_EQ(s_probe_text.rfind("func_00020200+0x", 0), 0u) << s_probe_text;
    char text[64];
    ppu_describe_caller(text, sizeof text);
    EXPECT_STREQ(text, "?") << "no lifted frame on this stack";
    // A one-byte buffer has room for the terminator alone; the 'x' shows that it really is
    // written.
    char one[1] = {'x'};
    ppu_describe_caller(one, sizeof one);
    EXPECT_EQ(one[0], '\0');
}

TEST(GuestDiagFrames, FramesTextListsTheLiftedFramesInStackOrder) {
    PpuContext ctx{};
    diag_fixture_probe = probe_frames;
    func_00020000(&ctx);
    EXPECT_EQ(s_probe_text.rfind(" func_00020200+0x", 0), 0u) << s_probe_text;
    // Position 0 is already taken by func_00020200, so a match here can only come after it:
    // innermost first.
    EXPECT_NE(s_probe_text.find(" func_00020000+0x"), std::string::npos) << s_probe_text;
    char tiny[20];
    diag_fixture_probe = [](PpuContext *) {};
    ppu_frames_text(tiny, sizeof tiny);
    // With no lifted frame the list is empty, unlike the "?" that ppu_describe_caller gives.
    EXPECT_STREQ(tiny, "");
}

TEST(GuestDiagFrames, ChainBacktraceAndCallStackLines) {
    // Fills the table and builds the copy here, so the test does not rely on an earlier one having
    // done so.
    ppu_func_table_init();
    ppu_diag_lookup_prebuild();
    PpuContext ctx{};
    diag_fixture_probe = probe_dumps;
    CaptureStderr();
    func_00020000(&ctx);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("[CHAIN:t] 00020200 00020000"), std::string::npos) << err;
    EXPECT_NE(err.find("[HOSTBT ] 00020200+"), std::string::npos) << err;
    EXPECT_NE(err.find("[GCS:?] host rva:"), std::string::npos) << err;
    EXPECT_NE(err.find("(f_00020200)"), std::string::npos) << err;
    EXPECT_NE(err.find("[GCS:?] host-bt->guest: func_00020200+0x"), std::string::npos) << err;
    EXPECT_NE(err.find(" func_00020000+0x"), std::string::npos) << err;
}

TEST(GuestDiagFrames, RawCallStackDumpMatchesTheStdioOne) {
    ppu_func_table_init();
    ppu_diag_lookup_prebuild();
    PpuContext ctx{};
    diag_fixture_probe = probe_raw;
    // The capture redirects the file descriptor itself, so it also sees output that bypasses
    // stdio.
    CaptureStderr();
    func_00020100(&ctx);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("[GCS:raw] host rva:"), std::string::npos) << err;
    EXPECT_NE(err.find("(f_00020100)"), std::string::npos) << err;
    EXPECT_NE(err.find("[GCS:raw] host-bt->guest: func_00020100+0x"), std::string::npos) << err;
}

// ---- Guest stack dump ----

void put32(uint32_t a, uint32_t v) {
    vm_poke32(a, v);
}

TEST(GuestDiagStack, DumpShowsRegistersChainAndScan) {
    ASSERT_TRUE(vm_reserve());
    PpuContext ctx{};
    // Bit 32 is set in each register, so a dump that printed the full width would not match: r3
    // holds 0x100000003 and must show as 0x00000003.
    for (int r = 0; r < 32; r++) ctx.gpr[r] = 0x100000000ull + r;  // only low words are shown
    const uint32_t sp = 0x00100000;
    ctx.gpr[1] = sp;
    ctx.lr = 0x00020108;
    ctx.tid = 7;
    // Stack slots are 64 bits wide with the high word first, so the low word of the back chain is
    // at +4 and that of the saved LR at +20.
    put32(sp + 4, sp + 0x100);            // back chain -> frame 2
    put32(sp + 0x100 + 20, 0x00020108);   // its saved LR
    // Stacks grow downwards, so a caller's frame must lie above its callee's; 0x00100080 is below
    // frame 2 at 0x00100100.
    put32(sp + 0x100 + 4, sp + 0x80);     // pointing down: the chain stops
    put32(sp + 8, 0x00020208);            // scan hits
    put32(sp + 12, 0x00020208);           // repeat: left out
    put32(sp + 16, 0x00020200);           // a function start itself: left out
    // The dump reads this pointer at 0x40003450 + 0xC, then takes the code address and the toc
    // from the two words it points to.
    put32(0x4000345C, 0x00100400);
    put32(0x00100400, 0x00020000);
    put32(0x00100404, 0x00555000);
    CaptureStderr();
    ppu_dump_guest_stack(&ctx, nullptr);
    // A null context must print nothing, which the last check confirms by the absent "x" tag.
    ppu_dump_guest_stack(nullptr, "x");
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("[GSTACK:?] sp=0x00100000 cia=0x00000000 lr=0x00020108 r3=0x00000003 r4=0x00000004 "
                       "r5=0x00000005 r28=0x0000001C r29=0x0000001D r31=0x0000001F r30=0x0000001E "
                       "r13=0x0000000D tid=7\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("      r8 : 00000008 00000009 0000000A"), std::string::npos) << err;
    EXPECT_NE(err.find("      rawstk: 00000000 00100100 00020208 00020208 00020200"), std::string::npos) << err;
    EXPECT_NE(err.find("      ARG[0x40003450] vtbl=0x00100400 -> method code=0x00020000 toc=0x00555000 "
                       "(worker body?)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[GSTACK:?] chain: func_00020100+0x8\n"), std::string::npos) << err;
    // The scan goes up from sp: 0x00020208 gives func_00020200+0x8 once, and the LR saved in frame
    // 2, 0x00020108, gives func_00020100+0x8.
    EXPECT_NE(err.find("[GSTACK:?] sp=0x00100000: func_00020200+0x8 func_00020100+0x8\n"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("[GSTACK:x]"), std::string::npos);
}

TEST(GuestDiagStack, ABackChainIntoAStackGuardPageEndsTheWalkWithoutAFault) {
    ASSERT_TRUE(vm_reserve());
    lv2_ppu_thread_register(Lv2SyscallTable);
    // A callback stack's lowest page is its guard page, inaccessible to the host.
    const uint32_t top = ppu_alloc_callback_stack();
    ASSERT_NE(top, 0u);
    const uint32_t guard = top - 0x100F00u;
    PpuContext ctx{};
    const uint32_t sp = top - 0x200;
    ctx.gpr[1] = sp;
    put32(sp + 4, guard + 0x10);  // a corrupt chain pointing into the guard page
    CaptureStderr();
    ppu_dump_guest_stack(&ctx, "guard");
    std::string err = GetCapturedStderr();
    // Getting this far is the main check, since a fault on the guard page would have ended the
    // process.
    EXPECT_NE(err.find("[GSTACK:guard] sp="), std::string::npos) << err;
}

// ---- Indirect-call ring and breadcrumbs ----

std::string ring_expected(uint32_t tid, uint32_t first, uint32_t last) {
    // Builds the exact line for targets 0x10000 + first up to, but not including, 0x10000 + last.
    // For (2, 0, 5) it announces 5 targets and lists 00010000 to 00010004.
    std::ostringstream s;
    char head[80];
    std::snprintf(head, sizeof head, "[BCTRL:tag] tid=%u last %u indirect targets:", tid, last - first);
    s << head;
    for (uint32_t t = first; t < last; t++) {
        char item[16];
        std::snprintf(item, sizeof item, " %08X", 0x10000u + t);
        s << item;
    }
    s << '\n';
    return s.str();
}

TEST(GuestDiagRing, KeepsTheLast512TargetsOldestFirstOnStandardError) {
    setenv("BCTRL_RING", "1", 1);
    // 600 records overflow the 512 entries, so the first 88 are lost and the dump starts at
    // 0x10000 + 88 = 00010058. Thread ids 19 and 3 share a ring.
    for (uint32_t i = 0; i < 600; i++) ppu_bctrl_ring_record(19, 0x10000u + i);  // ring 3
    PpuContext ctx{};
    ctx.tid = 3;
    PpuContext other{};
    other.tid = 4;
    CaptureStderr();
    ppu_bctrl_ring_dump(&ctx, "tag");
    ppu_bctrl_ring_dump(&other, "tag");  // never written: nothing
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err, ring_expected(3, 600 - 512, 600));
}

TEST(GuestDiagRing, GoesToTheNamedFile) {
    std::string path = testing::TempDir() + "ring_" + std::to_string(getpid()) + ".txt";
    setenv("BCTRL_RING", path.c_str(), 1);
    // Uses another ring than the test before, whose leftover targets would otherwise show up in
    // the expected five.
    for (uint32_t i = 0; i < 5; i++) ppu_bctrl_ring_record(2, 0x10000u + i);
    PpuContext ctx{};
    ctx.tid = 2;
    CaptureStderr();
    ppu_bctrl_ring_dump(&ctx, "tag");
    // The second dump must append to the file and find the ring still full, so the same line
    // appears twice.
    ppu_bctrl_ring_dump(&ctx, "tag");
    EXPECT_EQ(GetCapturedStderr(), "");
    std::ifstream f(path);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ(text.str(), ring_expected(2, 0, 5) + ring_expected(2, 0, 5));
    std::remove(path.c_str());
}

TEST(GuestDiagBreadcrumbs, ListEveryThreadWithCalls) {
    ppu_breadcrumb_record(2, 0x00011111);
    ppu_breadcrumb_record(2, 0x00022222);
    ppu_breadcrumb_record(65, 0x00033333);  // entry 1
    CaptureStderr();
    ppu_dump_breadcrumbs(nullptr);
    ppu_dump_breadcrumbs("semwait");
    // Each entry shows the latest target and the number of calls: thread 2 made two, the last to
    // 00022222. Id 65 wraps to entry 1, and entries without calls are left out.
    EXPECT_EQ(GetCapturedStderr(),
              "[BC:]: t1=00033333(1) t2=00022222(2)\n[BC:semwait]: t1=00033333(1) t2=00022222(2)\n");
}

}  // namespace
