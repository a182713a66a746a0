// The string and memory family: the host functions' results on guest memory, operands bounded to
// the guest window (refused like null operands when they leave it), and bulk writes that break SPU
// reservations and give pages new write generations. Also the small process queries.
#include "libs/sysPrxForUser/sys_prx.h"

#include "platform/platform_vm.h"
#include "runtime/hle/hle.h"
#include "runtime/memory/vm.h"
#include "src/gen/ppu_hle_nids/ppu_hle_nids.h"
#include "sysprx_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

using namespace sysprx_test;

namespace {

// A and B sit one 4 KiB page apart in the scratch area that SetUp clears, so bytes around a short
// text read as zero until a test fills them.
constexpr uint32_t A = MEM;
constexpr uint32_t B = MEM + 0x1000;
constexpr uint32_t END4 = 0xFFFFFFFCu;  // four bytes before the window ends
// A comparison's -1 as it comes back in a 64-bit result register: sign-extended, not
// 0x00000000FFFFFFFF.
constexpr uint64_t MINUS_ONE = 0xFFFFFFFFFFFFFFFFull;

using Fn = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

// Handlers take eight register operands. The string family needs at most three of them, so the
// other five are passed as zero.
uint64_t call(Fn fn, uint64_t r3, uint64_t r4 = 0, uint64_t r5 = 0) { return fn(r3, r4, r5, 0, 0, 0, 0, 0); }

// C fixes just the sign of a comparison result, so tests reduce it to -1, 0 or 1. The cast reads
// all 64 bits: a -1 that was zero-extended from 32 bits would count as positive and fail.
int64_t sign(uint64_t r) {
    int64_t v = static_cast<int64_t>(r);
    return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

using StringTest = GuestMemoryTest;

TEST_F(StringTest, LengthsStopAtTheTerminatorOrTheWindowEnd) {
    put_text(A, "hello");
    EXPECT_EQ(call(_sys_strlen, A), 5u);
    EXPECT_EQ(call(_sys_strlen, 0xFFFFFFFF00000000ull | A), 5u);  // low 32 bits only
    EXPECT_EQ(call(_sys_strlen, 0), 0u);
    // Fills the last four bytes of the window without a terminator. From END4 the length is 4;
    // from WINDOW_LAST just the final 'd' is left, giving 1.
    put_raw(END4, "abcd");
    EXPECT_EQ(call(_sys_strlen, END4), 4u);
    EXPECT_EQ(call(_sys_strlen, WINDOW_LAST), 1u);
}

// A thread stack's guard page lies in guest memory: a text running into it ends there, like a text
// running to the window's end, and nothing reads the guarded page (it is really inaccessible here).
TEST_F(StringTest, TextsRunningIntoAGuardPageEndThere) {
    // This is 0x10030000, the end of the cleared scratch area and also the first page of TEXT, so
    // this test must not keep texts there.
    constexpr uint32_t GUARD = MEM + 0x10000;
    // Two separate steps: the mark records the guard in the guest memory's own bookkeeping, while
    // the host protection below makes a stray access fault instead of passing unnoticed.
    vm_block_mark_no_access(GUARD);
    ASSERT_TRUE(platform_vm_protect_none(vm_base + GUARD, 0x1000));
    // The run starts at 0x1002E800 and crosses the page boundary at 0x1002F000, so a scan that
    // gave up at the first page end would return 0x800 instead of 0x1800.
    std::memset(vm_base + GUARD - 0x1800, 'x', 0x1800);  // non-zero bytes over a page boundary
    EXPECT_EQ(call(_sys_strlen, GUARD - 0x1800), 0x1800u);
    put_raw(GUARD - 3, "abc");
    EXPECT_EQ(call(_sys_strlen, GUARD - 3), 3u);
    put_text(B, "abc");
    // The guard acts as the terminator: "abc" cut off by it equals a terminated "abc", and sorts
    // before "abcd".
    EXPECT_EQ(sign(call(_sys_strcmp, GUARD - 3, B)), 0);
    put_text(B, "abcd");
    EXPECT_EQ(sign(call(_sys_strcmp, GUARD - 3, B)), -1);
    // The count of 64 reaches far into the guard, yet the call is not refused, because the
    // comparison is decided at the fourth byte, 'd' against the end of the text.
    EXPECT_EQ(sign(call(_sys_strncmp, B, GUARD - 3, 64)), 1);
    EXPECT_EQ(sign(call(_sys_strncmp, GUARD - 3, B, 3)), 0);
    // A format running into the guard ends there; a destination reaching it is refused unwritten.
    put_raw(GUARD - 4, "ab%d");
    // The conversion ends on the last readable byte, so "ab%d" with 7 gives "ab7". The result 3
    // leaves out the terminator.
    EXPECT_EQ(_sys_sprintf(B, GUARD - 4, 7, 0, 0, 0, 0, 0), 3u);
    EXPECT_EQ(get_bytes(B, 4), std::string("ab7\0", 4));
    put_text(A, "0123456789");
    // Ten digits and a terminator need 11 bytes, but 4 lie below the guard. The result is 0 and
    // the old "ab%d" must survive, so not even the part that would fit may be written.
    EXPECT_EQ(_sys_sprintf(GUARD - 4, A, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(get_bytes(GUARD - 4, 4), "ab%d");
    // Growing a block that is not the heap's copies what lies below the guard, and no more.
    uint32_t grown = static_cast<uint32_t>(_sys_realloc(GUARD - 16, 64, 0, 0, 0, 0, 0, 0));
    ASSERT_NE(grown, 0u);
    // Of the 64 requested bytes 16 are readable: twelve 'x' from the long run above, then "ab%d".
    EXPECT_EQ(get_bytes(grown, 16), get_bytes(GUARD - 16, 16));
    // SetUp clears TEXT, which begins with this page, so leaving it inaccessible would make a
    // later test in the same process fault.
    ASSERT_TRUE(platform_vm_protect_rw(vm_base + GUARD, 0x1000));
}

TEST_F(StringTest, StrncpyFollowsTheStandardRules) {
    put_text(B, "ab");
    // 0x7E is a marker that shows where writing stopped. With count 5, "ab" gives two letters and
    // three zeros, and the sixth byte keeps the marker. The explicit length in the expected string
    // keeps its embedded zeros.
    std::memset(vm_base + A, 0x7E, 8);
    EXPECT_EQ(call(_sys_strncpy, A, B, 5), 0u);
    EXPECT_EQ(get_bytes(A, 6), std::string("ab\0\0\0\x7E", 6));
    put_text(B, "abcdef");
    std::memset(vm_base + A, 0x7E, 8);
    EXPECT_EQ(call(_sys_strncpy, A, B, 3), 0u);
    EXPECT_EQ(get_bytes(A, 4), "abc\x7E");  // no terminator when the text is longer
}

// Return values differ within the family: _sys_strcat answers 0 like _sys_strncpy, while
// _sys_strncat and _sys_strcpy answer the destination address.
TEST_F(StringTest, CatCopyAndCompare) {
    put_text(A, "foo");
    put_text(B, "bar");
    EXPECT_EQ(call(_sys_strcat, A, B), 0u);
    EXPECT_EQ(get_text(A), "foobar");
    EXPECT_EQ(call(_sys_strncat, A, B, 2), A);
    EXPECT_EQ(get_text(A), "foobarba");
    EXPECT_EQ(call(_sys_strcpy, A, B), A);
    EXPECT_EQ(get_text(A), "bar");
    EXPECT_EQ(sign(call(_sys_strcmp, A, B)), 0);
    put_text(A, "abc");
    put_text(B, "abd");
    EXPECT_EQ(sign(call(_sys_strcmp, A, B)), -1);
    EXPECT_EQ(sign(call(_sys_strcmp, B, A)), 1);
    EXPECT_EQ(sign(call(_sys_strncmp, A, B, 2)), 0);
    EXPECT_EQ(sign(call(_sys_strncmp, A, B, 3)), -1);
    // 0xE9 is 233 unsigned but -23 as a signed char, so a signed comparison would put it before
    // 'a' (97) and flip the result.
    put_text(A, "\xE9");
    put_text(B, "a");
    EXPECT_EQ(sign(call(_sys_strcmp, A, B)), 1) << "bytes compare unsigned";
}

TEST_F(StringTest, MemoryFunctions) {
    // The fill value is cut to its low byte, so 0x1AB writes 0xAB. The fifth byte checked is still
    // zero from SetUp.
    EXPECT_EQ(call(_sys_memset, A, 0x1AB, 4), A);
    EXPECT_EQ(get_bytes(A, 5), std::string("\xAB\xAB\xAB\xAB\0", 5));
    put_text(B, "0123456789");
    EXPECT_EQ(call(_sys_memcpy, A, B, 10), A);
    EXPECT_EQ(get_bytes(A, 10), "0123456789");
    // Source and destination share four bytes. Moving "012345" to offset 2 gives "01" + "012345" +
    // "89"; a plain ascending byte copy would reread its own output and give "0101010189".
    EXPECT_EQ(call(_sys_memcpy, A + 2, A, 6), A + 2);  // overlapping: as memmove
    EXPECT_EQ(get_bytes(A, 10), "0101234589");
    EXPECT_EQ(sign(call(_sys_memcmp, A, B, 2)), 0);
    EXPECT_EQ(sign(call(_sys_memcmp, A, B, 3)), -1);
    EXPECT_EQ(call(_sys_memcmp, A, B, 0), 0u);
}

TEST_F(StringTest, CaseConversionIsTheCLocale) {
    struct Row {
        int64_t in, upper, lower;
    };
    // '@' and '{' are the neighbours of 'A' and 'z' and catch a range check that is off by one.
    // 0x161 has 'a' as its low byte, so it would change if the operand were cut to a byte. -1 must
    // come back sign-extended to 64 bits.
    const Row rows[] = {{'a', 'A', 'a'}, {'z', 'Z', 'z'}, {'A', 'A', 'a'}, {'Z', 'Z', 'z'}, {'{', '{', '{'},
                        {'@', '@', '@'}, {'5', '5', '5'}, {0xE9, 0xE9, 0xE9}, {-1, -1, -1},
                        {0x161, 0x161, 0x161}};
    for (const Row &r : rows) {
        EXPECT_EQ(call(_sys_toupper, as_int(r.in)), as_int(r.upper)) << r.in;
        EXPECT_EQ(call(_sys_tolower, as_int(r.in)), as_int(r.lower)) << r.in;
    }
}

// Hostile operands: each answers like a null operand and changes no byte of the guard areas.
struct HostileCase {
    const char *name;
    Fn fn;
    uint64_t r3, r4, r5;
    // Compared as the full 64-bit result, which for functions that return their destination is the
    // unchanged address from r3.
    uint64_t want;
};

// Test names and failure messages show the case name, not the bytes.
void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

// GuestMemoryTest already derives from testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class HostileTable : public GuestMemoryTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileTable, AnswersWithoutTouchingMemory) {
    const HostileCase &c = GetParam();
    put_text(A, "abc");
    put_text(B, "defgh");
    put_raw(END4, "wxyz");  // unterminated up to the window end
    // Taken after the texts are placed. 0x2000 bytes from A cover the pages of both A and B, and
    // the second snapshot covers the window's last page, where the out-of-range operands point.
    std::string before_low = get_bytes(A, 0x2000);
    std::string before_end = get_bytes(0xFFFFF000u, 0x1000);
    EXPECT_EQ(call(c.fn, c.r3, c.r4, c.r5), c.want);
    EXPECT_EQ(get_bytes(A, 0x2000), before_low);
    EXPECT_EQ(get_bytes(0xFFFFF000u, 0x1000), before_end);
}

// Refusals differ by function: EFAULT, the destination address, -1 for a null text comparison, or
// 0. _sys_memcmp answers 0 when refused, which looks like equality. The boundary rows count the
// terminator: from 0xFFFFFFFB five bytes remain, the first of them zero, so appending "defgh"
// needs six and is refused. The two comparisons of END4 with itself are not refusals: they stop at
// the window end and find equal texts.
INSTANTIATE_TEST_SUITE_P(
    Operands, HostileTable,
    ::testing::Values(
        HostileCase{"StrncpyNullDst", _sys_strncpy, 0, B, 4, SYSPRX_EFAULT},
        HostileCase{"StrncpyNullSrc", _sys_strncpy, A, 0, 4, SYSPRX_EFAULT},
        HostileCase{"StrncpyDstLeavesWindow", _sys_strncpy, 0xFFFFFFFEu, B, 5, SYSPRX_EFAULT},
        HostileCase{"StrncpyHugeCount", _sys_strncpy, A, B, 0xFFFFFFFFu, SYSPRX_EFAULT},
        HostileCase{"StrncpySrcRunsOffWindow", _sys_strncpy, A, END4, 16, SYSPRX_EFAULT},
        HostileCase{"StrcatNull", _sys_strcat, A, 0, 0, SYSPRX_EFAULT},
        HostileCase{"StrcatUnterminatedDst", _sys_strcat, END4, B, 0, SYSPRX_EFAULT},
        HostileCase{"StrcatUnterminatedSrc", _sys_strcat, A, END4, 0, SYSPRX_EFAULT},
        HostileCase{"StrcatResultLeavesWindow", _sys_strcat, 0xFFFFFFFBu, B, 0, SYSPRX_EFAULT},
        HostileCase{"StrcpyNull", _sys_strcpy, A, 0, 0, A},
        HostileCase{"StrcpyUnterminatedSrc", _sys_strcpy, A, END4, 0, A},
        HostileCase{"StrcpyDstLeavesWindow", _sys_strcpy, 0xFFFFFFFEu, B, 0, 0xFFFFFFFEu},
        HostileCase{"StrncatNull", _sys_strncat, 0, B, 3, 0},
        HostileCase{"StrncatSrcRunsOffWindow", _sys_strncat, A, END4, 100, A},
        HostileCase{"StrncatDstLeavesWindow", _sys_strncat, 0xFFFFFFFBu, B, 5, 0xFFFFFFFBu},
        HostileCase{"StrcmpNull", _sys_strcmp, 0, B, 0, MINUS_ONE},
        HostileCase{"StrncmpNull", _sys_strncmp, A, 0, 3, MINUS_ONE},
        HostileCase{"StrcmpAtWindowEnd", _sys_strcmp, END4, END4, 0, 0},
        HostileCase{"StrncmpHugeCount", _sys_strncmp, END4, END4, 0xFFFFFFFFu, 0},
        HostileCase{"MemsetNull", _sys_memset, 0, 1, 16, 0},
        HostileCase{"MemsetLeavesWindow", _sys_memset, 0xFFFFF800u, 1, 0x1000, 0xFFFFF800u},
        HostileCase{"MemsetHuge", _sys_memset, A, 1, 0xFFFFFFFFu, A},
        HostileCase{"MemcpyNullSrc", _sys_memcpy, A, 0, 4, A},
        HostileCase{"MemcpySrcLeavesWindow", _sys_memcpy, A, END4, 8, A},
        HostileCase{"MemcpyDstLeavesWindow", _sys_memcpy, 0xFFFFFFF8u, A, 16, 0xFFFFFFF8u},
        HostileCase{"MemcmpNull", _sys_memcmp, 0, B, 4, 0},
        HostileCase{"MemcmpLeavesWindow", _sys_memcmp, A, END4, 8, 0},
        HostileCase{"StrlenNull", _sys_strlen, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<HostileCase> &i) { return std::string(i.param.name); });

// The counterpart of the refusals: "xyz" and its terminator fill the last four bytes exactly, so a
// bounds check that is one too strict fails here.
TEST_F(StringTest, OperationsEndingExactlyAtTheWindowEndWork) {
    EXPECT_EQ(call(_sys_memset, END4, 'q', 4), END4);
    EXPECT_EQ(get_bytes(END4, 4), "qqqq");
    put_text(B, "xyz");
    EXPECT_EQ(call(_sys_strcpy, END4, B), END4);
    EXPECT_EQ(get_bytes(END4, 4), std::string("xyz\0", 4));
    EXPECT_EQ(call(_sys_strncpy, END4, B, 4), 0u);
    EXPECT_EQ(sign(call(_sys_strcmp, END4, B)), 0);
}

// Every bulk writer: the write breaks the reservation of a line it touches (and only that one),
// and the page gets a new write generation.
struct WriterCase {
    const char *name;
    // The write must cover at least 5 bytes to get from offset 0x7C into the line at 0x80, and at
    // most 0x184 to stay out of the line at 0x200.
    std::function<void(uint32_t dst)> write;
};

// Test names and failure messages show the case name, not the bytes.
void PrintTo(const WriterCase &c, std::ostream *os) { *os << c.name; }

class BulkWriters : public GuestMemoryTest, public ::testing::WithParamInterface<WriterCase> {};

TEST_P(BulkWriters, BreakTouchedReservationsAndMarkPages) {
    // Lies just past the areas SetUp clears, so the two appending rows store their own empty
    // string first. That store lands at offset 0x7C, outside both held lines.
    constexpr uint32_t dst = 0x10040000u;
    put_text(B, "source text");
    HeldLine touched(dst + 0x80);
    HeldLine untouched(dst + 0x200);
    // Taken after the source text is placed and right before the write, so a larger generation on
    // the destination page must come from the writer under test.
    uint64_t gen = vm_gen_snapshot();
    GetParam().write(dst + 0x7C);  // starts in the line before, runs into the held one
    EXPECT_TRUE(touched.lost());
    EXPECT_FALSE(untouched.lost());
    EXPECT_GT(vm_page_gen[dst >> 12].load(), gen);
}

// The shortest write is Strncat with six letters and a terminator, offsets 0x7C to 0x82; the
// longest is ParamSfo with 256 bytes, up to 0x17B. Both reach the held line and stay below the one
// at 0x200.
INSTANTIATE_TEST_SUITE_P(
    Functions, BulkWriters,
    ::testing::Values(
        WriterCase{"Memset", [](uint32_t d) { call(_sys_memset, d, 1, 16); }},
        WriterCase{"Memcpy", [](uint32_t d) { call(_sys_memcpy, d, B, 8); }},
        WriterCase{"Strcpy", [](uint32_t d) { call(_sys_strcpy, d, B); }},
        WriterCase{"Strncpy", [](uint32_t d) { call(_sys_strncpy, d, B, 32); }},
        WriterCase{"Strcat", [](uint32_t d) { vm_base[d] = 0; call(_sys_strcat, d, B); }},
        WriterCase{"Strncat", [](uint32_t d) { vm_base[d] = 0; call(_sys_strncat, d, B, 6); }},
        WriterCase{"RandomNumber", [](uint32_t d) { call(sys_get_random_number, d, 16); }},
        WriterCase{"ParamSfo", [](uint32_t d) { call(sys_process_get_paramsfo, d); }}),
    [](const ::testing::TestParamInfo<WriterCase> &i) { return std::string(i.param.name); });

TEST_F(StringTest, RandomNumberBounds) {
    EXPECT_EQ(call(sys_get_random_number, 0, 16), SYSPRX_EFAULT);
    // A count of zero is refused rather than treated as an empty success. The 0x100000000 case
    // below gives the same answer because its low 32 bits are zero.
    EXPECT_EQ(call(sys_get_random_number, A, 0), SYSPRX_EFAULT);
    std::memset(vm_base + 0xFFFFFF00u, 0, 0x100);
    // Sixteen of the 32 bytes would fit, but a refused request must not fill them partly.
    EXPECT_EQ(call(sys_get_random_number, 0xFFFFFFF0u, 32), SYSPRX_EFAULT);
    EXPECT_EQ(get_bytes(0xFFFFFFF0u, 16), std::string(16, '\0'));
    EXPECT_EQ(call(sys_get_random_number, A, 0x100000000ull), SYSPRX_EFAULT) << "low 32 bits";
    std::memset(vm_base + A, 0, 80);
    EXPECT_EQ(call(sys_get_random_number, A, 64), 0u);
    // 64 random bytes being all zero is too unlikely to matter, so this shows that the buffer was
    // filled; the 16 bytes after it show that the fill stopped at the count.
    EXPECT_NE(get_bytes(A, 64), std::string(64, '\0'));
    EXPECT_EQ(get_bytes(A + 64, 16), std::string(16, '\0'));
    EXPECT_EQ(call(sys_get_random_number, 0xFFFFFFF0u, 16), 0u) << "ends exactly at the window end";
}

TEST_F(StringTest, ProcessQueries) {
    EXPECT_EQ(call(sys_process_getpid, 0), 1001u);
    // A non-zero start value proves that the count of 0 was really stored.
    vm_poke32(A, 0xFFFFFFFFu);
    EXPECT_EQ(call(sys_process_get_number_of_object, 0, A), 0u);
    EXPECT_EQ(vm_peek32(A), 0u);
    // A null output address, or one whose four-byte word would leave the window, still answers 0;
    // the store is what gets skipped.
    EXPECT_EQ(call(sys_process_get_number_of_object, 0, 0), 0u);
    EXPECT_EQ(call(sys_process_get_number_of_object, 0, 0xFFFFFFFEu), 0u);
    EXPECT_EQ(call(sys_lwmutex_reset_all, 0), 0u);

    // The marker reaches past the 256 bytes the call clears, so byte 257 shows an overrun.
    std::memset(vm_base + A, 0x7E, 0x110);
    EXPECT_EQ(call(sys_process_get_paramsfo, A), 0u);
    EXPECT_EQ(get_bytes(A, 257), std::string(256, '\0') + "\x7E");
    EXPECT_EQ(call(sys_process_get_paramsfo, 0), SYSPRX_EFAULT);
    // Just 128 bytes remain from this address, half of what the call writes.
    EXPECT_EQ(call(sys_process_get_paramsfo, 0xFFFFFF80u), SYSPRX_EFAULT);
}

TEST_F(StringTest, ModuleQueriesAnswerNotFound) {
    put_text(A, "cellLibprof");
    vm_poke32(B, 0x12345678u);
    put_raw(END4, "abcd");
    testing::internal::CaptureStdout();
    EXPECT_EQ(call(sys_prx_get_module_id_by_name, A, 0, B), SYSPRX_MODULE_NOT_FOUND);
    EXPECT_EQ(call(sys_prx_get_module_id_by_name, 0, 0, 0), SYSPRX_MODULE_NOT_FOUND);
    // The name has no terminator and is logged up to the window end, and the output word would
    // leave the window; the answer stays the same.
    EXPECT_EQ(call(sys_prx_get_module_id_by_name, END4, 0, 0xFFFFFFFEu), SYSPRX_MODULE_NOT_FOUND);
    EXPECT_EQ(call(sys_prx_exitspawn_with_level, 0), 0u);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[sysPrxForUser] sys_prx_get_module_id_by_name('cellLibprof')\n"
              "[sysPrxForUser] sys_prx_get_module_id_by_name('(null)')\n"
              "[sysPrxForUser] sys_prx_get_module_id_by_name('abcd')\n"
              "[sysPrxForUser] sys_prx_exitspawn_with_level() - no-op\n");
    // The first query replaced the preset 0x12345678 with 0, so a caller that ignores the error
    // does not read a stale id.
    EXPECT_EQ(vm_peek32(B), 0u);
}

// The registration list wires this library's rows and leaves the shadowed ones empty.
TEST(SysPrxRows, RegisteredHandlers) {
    // The rows are read after this call, since it sets up the registration they come from.
    ppu_hle_init();
    const HleMainEntry *rows = ppu_hle_main_rows();
    uint32_t count = ppu_hle_main_count();
    auto handler_of = [&](const char *name) -> HleMainHandler {
        for (uint32_t i = 0; i < count; ++i)
            if (std::strcmp(rows[i].name, name) == 0) return rows[i].handler;
        // A missing row is reported here, so the null returned below cannot pass for a row that
        // exists with an empty handler.
        ADD_FAILURE() << name << " not registered";
        return nullptr;
    };
    EXPECT_EQ(handler_of("_sys_printf"), &_sys_printf);
    EXPECT_EQ(handler_of("sys_process_exit"), &sys_process_exit_hle);
    EXPECT_EQ(handler_of("_sys_realloc"), &_sys_realloc);
    EXPECT_EQ(handler_of("sys_ppu_thread_once"), &sys_ppu_thread_once);
    // Both of these names share the object-count handler, so a change to that function also
    // changes what they answer.
    EXPECT_EQ(handler_of("sceNpTusPollAsync"), &sys_process_get_number_of_object);
    EXPECT_EQ(handler_of("sceNpTusWaitAsync"), &sys_process_get_number_of_object);
    const char *shadowed[] = {"sys_lwmutex_create", "sys_lwmutex_lock", "sys_lwmutex_trylock",
                              "sys_lwmutex_unlock", "sys_lwmutex_destroy", "sys_lwcond_create",
                              "sys_lwcond_signal", "sys_lwcond_signal_all", "sys_lwcond_wait",
                              "sys_lwcond_destroy"};
    // These rows must exist and have no handler; a name that is absent fails through the lookup.
    for (const char *name : shadowed) EXPECT_EQ(handler_of(name), nullptr) << name;
    const char *wired[] = {"sys_lwmutex_reset_all", "sys_process_getpid", "_sys_trap_process",
                           "_sys_sprintf", "_sys_snprintf", "_sys_strlen", "_sys_strncpy", "_sys_strcat",
                           "_sys_strcmp", "_sys_strcpy", "_sys_strncat", "_sys_strncmp", "_sys_memset",
                           "_sys_memcpy", "_sys_memcmp", "_sys_toupper", "_sys_tolower",
                           "sys_heap_create_heap", "sys_heap_destroy_heap", "sys_heap_malloc",
                           "sys_heap_free", "sys_heap_memalign", "sys_heap_create_heap_ret",
                           "_sys_heap_create_heap", "_sys_heap_delete_heap", "_sys_malloc",
                           "_sys_memalign", "_sys_free", "_sys_heap_malloc", "_sys_heap_memalign",
                           "_sys_heap_free", "sys_prx_exitspawn_with_level",
                           "sys_prx_get_module_id_by_name", "sys_get_random_number",
                           "sys_process_get_paramsfo", "sys_process_get_number_of_object"};
    // Checks just that a handler is present, not which one; the exact pairings are the comparisons
    // further up.
    for (const char *name : wired) EXPECT_NE(handler_of(name), nullptr) << name;
}

}  // namespace
