/*
 * Drives ppu_syscall end to end and checks what guest code could observe: the result in gpr[3],
 * words written to guest memory, and text on stdout and stderr. The fixture reserves guest memory
 * and fills Lv2SyscallTable before each of its tests, and its call helper turns plain arguments
 * into a register context. Guest memory and the table are process-wide, so the tests plant marker
 * values before a call to tell a fresh write from an old one. The last test stands outside the
 * fixture because it sets a trace variable before its first call.
 */
#include "runtime/syscall/ppu_syscall.h"

#include "runtime/lv2/lv2.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

constexpr uint32_t BUF = 0x00200000;
constexpr uint32_t OUT = 0x00300000;

class PpuSyscall : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        lv2_build_syscall_table(Lv2SyscallTable);
    }

    // Runs one syscall the way guest code would: number in gpr[11], arguments from gpr[3] up, the
    // rest zero. The context comes back by value, so callers read the result from gpr[3] of the
    // copy.
    static PpuContext call(uint64_t n, uint64_t r3 = 0, uint64_t r4 = 0, uint64_t r5 = 0,
                           uint64_t r6 = 0) {
        PpuContext ctx{};
        ctx.gpr[11] = n;
        ctx.gpr[3] = r3;
        ctx.gpr[4] = r4;
        ctx.gpr[5] = r5;
        ctx.gpr[6] = r6;
        ctx.tid = 1;
        ppu_syscall(&ctx);
        return ctx;
    }

    // Copies the bytes without a terminator. Console calls are given the length separately, so
    // nothing relies on a zero byte after the text.
    static void put_text(uint32_t a, const std::string &s) {
        std::memcpy(vm_base + a, s.data(), s.size());
    }

    // The search resumes one byte after the start of the last match, so overlapping matches count:
    // "aa" is found twice in "aaa". Needles ending in their sole newline cannot overlap.
    static size_t count_of(const std::string &hay, const std::string &needle) {
        size_t n = 0;
        for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
        return n;
    }
};

TEST_F(PpuSyscall, UserMemorySizeWritesTwoWordsOnlyToAValidAddress) {
    struct Case {
        uint64_t r3;
        uint32_t at;  // where the words must (or must not) appear
        bool written;
    };
    const Case cases[] = {
        {0x00100000, 0x00100000, true},
        {0xFFFFFFFF00100010ull, 0x00100010, true},  // only the low word is the address
        {0, 0x00100020, false},
        {0xFFFFFFFC, 0x00100030, false},  // the second word would wrap past 2^32: skipped
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.r3);
        // Both words get a marker first. In the rows that must not write, the marker has to
        // survive; there r3 is not the watched address.
        vm_poke32(c.at, 0xAAAAAAAA);
        vm_poke32(c.at + 4, 0xAAAAAAAA);
        PpuContext ctx = call(352, c.r3);
        EXPECT_EQ(ctx.gpr[3], 0u);
        EXPECT_EQ(vm_peek32(c.at), c.written ? 0x10000000u : 0xAAAAAAAAu);
        EXPECT_EQ(vm_peek32(c.at + 4), c.written ? 0x0C000000u : 0xAAAAAAAAu);
    }
}

// The accepted ids run from 4096 to 4351, 256 in all. An id inside the range with nothing
// recorded, such as 4097, reads as 0, just like one outside it.
TEST_F(PpuSyscall, MmapperSizesAreRecordedOnlyForTheirIdRange) {
    mmapper_mem_size_record(4096, 0x20000);
    mmapper_mem_size_record(4351, 0x30000);
    mmapper_mem_size_record(4352, 0x40000);  // outside: dropped
    mmapper_mem_size_record(4095, 0x50000);  // outside: dropped
    EXPECT_EQ(mmapper_mem_size(4096), 0x20000u);
    EXPECT_EQ(mmapper_mem_size(4351), 0x30000u);
    EXPECT_EQ(mmapper_mem_size(4352), 0u);
    EXPECT_EQ(mmapper_mem_size(4095), 0u);
    EXPECT_EQ(mmapper_mem_size(4097), 0u);
    EXPECT_EQ(mmapper_mem_size(0xFFFFFFFF), 0u);
}

// The steps depend on their order: the search must first fail with no region, then succeed once
// call 330 has reserved one, then fail again when it is full.
TEST_F(PpuSyscall, MmapperSearchNeedsARegionAndMapsTheRecordedSizeIntoIt) {
    constexpr uint64_t EINVAL64 = 0xFFFFFFFF80010002ull;
    constexpr uint64_t ENOMEM64 = 0xFFFFFFFF80010004ull;
    mmapper_mem_size_record(4096, 0x20000);
    vm_poke32(OUT, 0x5A5A5A5A);
    // No region reserved yet: nothing to map into, and the out word stays.
    PpuContext search = call(337, 0, 4096, 0, OUT);
    EXPECT_EQ(search.gpr[3], EINVAL64);
    EXPECT_EQ(vm_peek32(OUT), 0x5A5A5A5Au);

    PpuContext alloc = call(330, 0x100000, 0, 0, OUT);
    EXPECT_EQ(alloc.gpr[3], 0u);
    EXPECT_EQ(vm_peek32(OUT), 0x40000000u);

    vm_poke32(OUT, 0x5A5A5A5A);
    search = call(337, 0, 4096, 0, OUT);
    EXPECT_EQ(search.gpr[3], 0u);
    EXPECT_EQ(vm_peek32(OUT), 0x40000000u);

    // The region's single MiB is taken now.
    vm_poke32(OUT, 0x5A5A5A5A);
    // The recorded size is 0x20000, an eighth of the 0x100000 region, yet one mapping uses the
    // region up. The error differs from the first one: no room instead of no region.
    search = call(337, 0, 4096, 0, OUT);
    EXPECT_EQ(search.gpr[3], ENOMEM64);
    EXPECT_EQ(vm_peek32(OUT), 0x5A5A5A5Au);
}

// Six equal lines give four on stdout. Stderr counts the second to fourth, and the total of 6
// appears once a different line arrives.
TEST_F(PpuSyscall, RepeatedConsoleLinesAreCountedThenSuppressed) {
    const std::string line = "loading level\n";
    const std::string next = "level ready\n";
    put_text(BUF, line);
    put_text(BUF + 0x1000, next);
    CaptureStdout();
    CaptureStderr();
    for (int i = 0; i < 6; ++i) {
        // Cleared on each pass, so a length found here was written by this very call.
        vm_poke32(OUT, 0);
        // 988 is the same call as 403.
        PpuContext ctx = call(i % 2 ? 988 : 403, 0, BUF, line.size(), OUT);
        EXPECT_EQ(ctx.gpr[3], 0u);
        // Suppressed lines still report their whole length, so a writer does not retry them.
        EXPECT_EQ(vm_peek32(OUT), line.size()) << i;
    }
    call(403, 0, BUF + 0x1000, next.size(), OUT);
    std::string out = GetCapturedStdout();
    std::string err = GetCapturedStderr();
    EXPECT_EQ(out, line + line + line + line + next);
    EXPECT_EQ(err, "[tty] (x2) [tty] (x3) [tty] (x4) [tty] previous line repeated 6 times\n");
}

TEST_F(PpuSyscall, OnlyLinesUpTo127BytesAreSuppressed) {
    // The lengths include the newline, so 127 means 126 letters and a break. The fill letter
    // differs per length (x, y, o), which keeps one round from looking like a repeat of the round
    // before.
    for (size_t len : {127u, 128u, 300u}) {
        SCOPED_TRACE(len);
        std::string line(len - 1, static_cast<char>('a' + len % 26));
        line += '\n';
        put_text(BUF, line);
        CaptureStdout();
        CaptureStderr();
        for (int i = 0; i < 6; ++i) call(403, 0, BUF, len, OUT);
        std::string out = GetCapturedStdout();
        // The text is not needed, but the capture has to be ended before the next round can start
        // another.
        GetCapturedStderr();
        EXPECT_EQ(count_of(out, line), len <= 127 ? 4u : 6u);
    }
}

TEST_F(PpuSyscall, ConsoleWriteReportsTheBytesActuallyOutput) {
    struct Case {
        uint32_t buf;
        uint32_t len;
        uint32_t expect_out;
        bool clamp_line;
    };
    const Case cases[] = {
        {BUF, 20000, 16384, true},            // clamped: the length word says what went out
        {0xFFFFFFF0u, 0x20, 16, false},       // text ends where guest addresses end
        {BUF, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        for (uint32_t i = 0; i < c.expect_out; ++i) {
            vm_base[static_cast<uint64_t>(c.buf) + i] = static_cast<uint8_t>('A' + i % 26);
        }
        // All ones, so the row of length 0 shows that a zero is really stored.
        vm_poke32(OUT, 0xFFFFFFFF);
        CaptureStdout();
        CaptureStderr();
        PpuContext ctx = call(403, 0, c.buf, c.len, OUT);
        std::string out = GetCapturedStdout();
        std::string err = GetCapturedStderr();
        EXPECT_EQ(ctx.gpr[3], 0u);
        // Must stop the test on a mismatch, since the memcmp below reads expect_out bytes from
        // out.
        ASSERT_EQ(out.size(), c.expect_out);
        EXPECT_EQ(std::memcmp(out.data(), vm_base + c.buf, c.expect_out), 0);
        EXPECT_EQ(vm_peek32(OUT), c.expect_out);
        char clamp[96];
        std::snprintf(clamp, sizeof clamp, "[tty] suspicious len=%u (buf=0x%08X) clamped\n", c.len,
                      c.buf);
        EXPECT_EQ(err.find(clamp) != std::string::npos, c.clamp_line) << err;
    }
}

// A four-byte word at 0xFFFFFFFE would run past 2^32. The text still goes out and the call still
// answers 0.
TEST_F(PpuSyscall, ConsoleWriteWithABadOutAddressStillPrints) {
    put_text(BUF, "x\n");
    CaptureStdout();
    PpuContext ctx = call(403, 0, BUF, 2, 0xFFFFFFFE);
    EXPECT_EQ(GetCapturedStdout(), "x\n");
    EXPECT_EQ(ctx.gpr[3], 0u);
}

TEST_F(PpuSyscall, UnhandledNumberAnswersZeroAndIsReportedThirtyTimes) {
    CaptureStderr();
    for (int i = 0; i < 35; ++i) {
        // The nonzero argument shows that the 0 in gpr[3] is an answer and not a leftover.
        PpuContext ctx = call(999, 0x1234);
        EXPECT_EQ(ctx.gpr[3], 0u);
    }
    std::string err = GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[ppu] lv2_syscall 999 (stub)\n"), 30u);
}

TEST_F(PpuSyscall, NumbersComposeWithTheTableByTheirLow32Bits) {
    struct Case {
        uint64_t n;
        uint64_t r3;
        bool handled;
    };
    const Case cases[] = {
        {1, 1001, true},
        {0x100000001ull, 1001, true},   // the table indexes by the low word
        {1024, 0, false},
        {126, 0, false},                // slot left on the default
        {810, 0, false},
        {0x100000151ull, 0, false},     // 337 only when r11 is exactly 337; slot 337 is empty
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        // r3 holds this address in each row, so a handler reached by mistake that writes through
        // r3 would spoil the marker.
        vm_poke32(0x00100000, 0xAAAAAAAA);
        CaptureStderr();
        PpuContext ctx = call(c.n, 0x00100000);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(ctx.gpr[3], c.r3);
        EXPECT_EQ(vm_peek32(0x00100000), 0xAAAAAAAAu);
        EXPECT_EQ(err.find("[LV2] unimplemented"), std::string::npos);
        // The report prints the full 64-bit number: 0x100000151 appears as 4294967633, not as 337.
        std::string stub = "[ppu] lv2_syscall " + std::to_string(c.n) + " (stub)\n";
        EXPECT_EQ(err.find(stub) != std::string::npos, !c.handled) << err;
    }
}

TEST(PpuSyscallTrace, FailModePrintsOnlyFailingResults) {
    setenv("PS3_SCTRACE", "fail", 1);
    ASSERT_TRUE(vm_reserve());
    lv2_build_syscall_table(Lv2SyscallTable);
    PpuContext fails{};
    // The contexts here are zero-filled and bypass the fixture's call helper, hence tid=0 in the
    // expected line.
    fails.gpr[11] = 25;  // SDK version with a null address: EFAULT
    PpuContext works{};
    works.gpr[11] = 1;
    CaptureStderr();
    ppu_syscall(&fails);
    ppu_syscall(&works);
    std::string err = GetCapturedStderr();
    EXPECT_NE(
        err.find("[sc] 25(0x0, 0x0, 0x0, 0x0) -> 0xFFFFFFFF8001000D tid=0 glr=0x00000000 from ?\n"),
        std::string::npos)
        << err;
    // Call 1 does not fail, so fail mode must leave it out of the trace.
    EXPECT_EQ(err.find("[sc] 1("), std::string::npos) << err;
}

}  // namespace
