// Guest formatting: the firmware's output rules (result = characters placed, the caps, "[PS3] "),
// slot widths chosen from the length modifiers, and hostile formats that must neither reach the
// host formatter nor read past the slots or the guest window.
#include "libs/sysPrxForUser/sys_prx.h"

#include "sysprx_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using namespace sysprx_test;

namespace {

// Runs the guest formatting calls on formats and arguments placed in guest memory, then checks the
// returned count, the bytes placed and the bytes that must stay untouched. FormatTable sends a
// table of cases through run_sprintf, which writes the format to TEXT and spreads the slots over
// the argument registers. The single tests cover what a table row cannot express: the end of the
// guest window, null pointers, size limits, host output and the memory bookkeeping behind a write.
constexpr uint32_t DST = MEM;
constexpr uint32_t STR = TEXT + 0x8000;  // argument texts
constexpr uint64_t STR_ARG = 0xFFFFFFFF00000000ull | STR;  // high bits must not matter

// A double travels in a 64-bit slot as its bit pattern. A plain conversion to uint64_t would turn
// 3.14 into 3, so the bytes are copied instead.
uint64_t dbl(double d) {
    uint64_t v;
    std::memcpy(&v, &d, sizeof v);
    return v;
}

struct FormatCase {
    const char *name;
    std::string format;
    std::vector<uint64_t> slots;  // up to 6 (sprintf's r5..r10)
    std::string want;
};

// Test names and failure messages show the case name, not the bytes.
void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

// Missing slots are passed as 0 and entries past the sixth are dropped, because the call has no
// more argument registers. The format overwrites whatever was at TEXT.
uint64_t run_sprintf(const std::string &format, const std::vector<uint64_t> &s) {
    put_text(TEXT, format);
    uint64_t a[6] = {};
    for (size_t i = 0; i < s.size() && i < 6; ++i) a[i] = s[i];
    return _sys_sprintf(DST, TEXT, a[0], a[1], a[2], a[3], a[4], a[5]);
}

using FormatTest = GuestMemoryTest;

class FormatTable : public GuestMemoryTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatTable, SprintfPlacesTheExpectedText) {
    const FormatCase &c = GetParam();
    put_text(STR, "guest text");
    // The filler byte makes a missing terminator or an extra write visible. Expected texts must
    // stay shorter than the 0x2000 bytes filled here, or the check past the terminator reads
    // unfilled memory.
    std::memset(vm_base + DST, 0x7E, 0x2000);
    uint64_t placed = run_sprintf(c.format, c.slots);
    EXPECT_EQ(placed, c.want.size());
    EXPECT_EQ(get_bytes(DST, c.want.size()), c.want);
    EXPECT_EQ(vm_base[DST + c.want.size()], 0) << "terminator";
    EXPECT_EQ(vm_base[DST + c.want.size() + 1], 0x7E) << "nothing written past the terminator";
}

// What a huge right-aligned field leaves: the padding comes first, so the cut at 1023 characters
// removes the digit itself.
const std::string pad1023(1023, ' ');

// The length modifier decides how much of a slot counts: from 0x100000005, %d sees 5 and %lld sees
// 4294967301, and %hd reads 0x18000 as 0x8000, which is -32768. A star takes a slot of its own
// ahead of the value, so {6, 42} prints 42 in a field of six. Case names become test names and
// must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Conversions, FormatTable,
    ::testing::Values(
        FormatCase{"Plain", "abc", {}, "abc"},
        FormatCase{"IntLow32Signed", "%d", {0xFFFFFFFFull}, "-1"},
        FormatCase{"IntIgnoresHighWord", "%d", {0x100000005ull}, "5"},
        FormatCase{"LongLongFullSlot", "%lld", {0x100000005ull}, "4294967301"},
        FormatCase{"QuadFullSlot", "%qd", {0xFFFFFFFFFFFFFFFFull}, "-1"},
        FormatCase{"SingleLIsLow32", "%ld", {0x1FFFFFFFFull}, "-1"},
        FormatCase{"Unsigned", "%u", {0xFFFFFFFFull}, "4294967295"},
        FormatCase{"HexLow32", "%x", {0xDEADBEEF12345678ull}, "12345678"},
        FormatCase{"HexFull", "%llX", {0xDEADBEEF12345678ull}, "DEADBEEF12345678"},
        FormatCase{"Short", "%hd", {0x18000ull}, "-32768"},
        FormatCase{"Char", "%hhu", {0x1FFull}, "255"},
        FormatCase{"Octal", "%#o", {8}, "010"},
        FormatCase{"Widths", "%5d|%-5d|%05d", {42, 42, 42}, "   42|42   |00042"},
        FormatCase{"Flags", "%+d % d %#x", {5, 5, 255}, "+5  5 0xff"},
        FormatCase{"UndefinedFlagDropped", "%#d", {5}, "5"},
        FormatCase{"Double", "%05.1f", {dbl(3.14159)}, "003.1"},
        FormatCase{"Exponent", "%e %G", {dbl(1.5), dbl(0.0001)}, "1.500000e+00 0.0001"},
        FormatCase{"HexFloat", "%a", {dbl(1.0)}, "0x1p+0"},
        FormatCase{"LongDoubleIsDouble", "%Lf", {dbl(2.5)}, "2.500000"},
        FormatCase{"Chars", "%c%c%3c", {'h', 0x169, 'x'}, "hi  x"},
        FormatCase{"Text", "[%s]", {STR_ARG}, "[guest text]"},
        FormatCase{"TextPrecisionWidth", "[%8.5s]", {STR_ARG}, "[   guest]"},
        FormatCase{"NullText", "%s", {0}, "(null)"},
        FormatCase{"Pointer", "%p", {0xFFFFFFFF00001234ull}, "0x00001234"},
        FormatCase{"PointerIgnoresWidth", "%20p", {0xAB}, "0x000000AB"},
        FormatCase{"Percent", "100%% %d", {7}, "100% 7"},
        FormatCase{"StarWidth", "%*d|", {6, 42}, "    42|"},
        FormatCase{"NegativeStarWidth", "%*d|", {as_int(-4), 42}, "42  |"},
        FormatCase{"StarPrecision", "%.*f", {2, dbl(3.14159)}, "3.14"},
        FormatCase{"NegativeStarPrecision", "%.*f", {as_int(-1), dbl(0.5)}, "0.500000"},
        FormatCase{"OutOfOrderSpecDropped", "%5-d|", {7}, "    7|"},
        // %n prints nothing, writes nothing, and uses up its slot.
        FormatCase{"PercentN", "a%nb%d", {DST + 0x1000, 9}, "ab9"},
        FormatCase{"PercentHhn", "%hhn%lln|%d", {DST + 0x1000, DST + 0x1000, 3}, "|3"},
        FormatCase{"UnknownConversionIsText", "%y%ly %d", {8}, "%y%ly 8"},
        FormatCase{"UnknownTakesNoSlot", "%w%d", {4}, "%w4"},
        // Past sprintf's six slots: numbers read 0, texts are empty, chars print nothing.
        FormatCase{"SlotsRunOut", "%d%d%d%d%d%d%d", {1, 2, 3, 4, 5, 6}, "1234560"},
        FormatCase{"TextSlotsRunOut", "%d%d%d%d%d%d[%s][%c][%3s]", {1, 2, 3, 4, 5, 6}, "123456[][][   ]"},
        FormatCase{"StarSlotsRunOut", "%d%d%d%d%d%d%*d", {1, 2, 3, 4, 5, 6}, "1234560"},
        // Huge fields are capped; a conversion yields at most 1023 characters.
        FormatCase{"HugeWidth", "%99999d", {1}, pad1023},
        FormatCase{"HugeStarWidth", "%*d", {0x7FFFFFFF, 1}, pad1023},
        FormatCase{"HugePrecision", "%.99999d", {1}, std::string(1023, '0')},
        FormatCase{"HugeTextWidth", "%5000s", {STR_ARG}, pad1023},
        FormatCase{"WidthThenText", "%1000d%s", {1, STR_ARG}, std::string(999, ' ') + "1guest text"},
        // 37 spec characters are collected; the 38th is the conversion (not one we format).
        FormatCase{"LongSpec", "%" + std::string(40, '0') + "d", {1}, "%" + std::string(38, '0') + "00d"},
        FormatCase{"TrailingPercent", "abc%", {}, "abc"},
        FormatCase{"TrailingSpec", "abc%-5", {}, "abc"}),
    [](const ::testing::TestParamInfo<FormatCase> &i) { return std::string(i.param.name); });

TEST_F(FormatTest, PercentNNeverWritesIntoTheSlotAddress) {
    uint32_t target = DST + 0x1000;
    std::memset(vm_base + target, 0x55, 16);
    // Each of the five variants gets the same valid address, so a store of any width would disturb
    // the 0x55 bytes. Only the two letters count towards the result.
    EXPECT_EQ(run_sprintf("xx%n%hn%hhn%lln%zn", {target, target, target, target, target}), 2u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(vm_base[target + i], 0x55) << i;
}

TEST_F(FormatTest, TextArgumentStopsAtTheWindowEnd) {
    // The four letters fill the last four bytes of the 32-bit window, so reading must stop there
    // rather than wrap or run on. With the brackets that makes six characters.
    put_raw(0xFFFFFFFCu, "wxyz");  // no terminator before the window ends
    EXPECT_EQ(run_sprintf("<%s>", {0xFFFFFFFCu}), 6u);
    EXPECT_EQ(get_text(DST), "<wxyz>");
}

TEST_F(FormatTest, FormatStopsAtTheWindowEnd) {
    put_raw(0xFFFFFFFAu, "ab%d%5");  // ends inside a conversion at the window end
    // Calls the function directly because run_sprintf would copy the format to TEXT. The six
    // format bytes end in an unfinished %5, which prints nothing, leaving "ab" and "12".
    uint64_t r = _sys_sprintf(DST, 0xFFFFFFFAu, 12, 0, 0, 0, 0, 0);
    EXPECT_EQ(r, 4u);
    EXPECT_EQ(get_text(DST), "ab12");
}

TEST_F(FormatTest, SnprintfSizeZeroWritesOneTerminator) {
    put_text(TEXT, "abcdefgh");
    std::memset(vm_base + DST, 0x7E, 4);
    // Unlike C's snprintf, a size of 0 still stores a terminator, so the caller needs one writable
    // byte.
    EXPECT_EQ(_sys_snprintf(DST, 0, TEXT, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_base[DST], 0);
    EXPECT_EQ(vm_base[DST + 1], 0x7E);
}

TEST_F(FormatTest, SnprintfCutsAtSizeMinusOne) {
    put_text(TEXT, "abcdefgh");
    std::memset(vm_base + DST, 0x7E, 8);
    // C would return the full length of 8; here the result is the 4 characters that fit in front
    // of the terminator.
    EXPECT_EQ(_sys_snprintf(DST, 5, TEXT, 0, 0, 0, 0, 0), 4u);
    // The explicit length keeps the embedded zero and the filler byte after it in the comparison.
    EXPECT_EQ(get_bytes(DST, 6), std::string("abcd\0\x7E", 6));
    // A conversion is cut too, and the result counts what was placed.
    put_text(TEXT, "%d-%s");
    put_text(STR, "tail");
    EXPECT_EQ(_sys_snprintf(DST, 6, TEXT, 12345678, STR, 0, 0, 0), 5u);
    EXPECT_EQ(get_text(DST), "12345");
}

TEST_F(FormatTest, SnprintfHasFiveSlots) {
    put_text(TEXT, "%d%d%d%d%d%d");
    // Destination, size and format use three of the eight argument registers, which leaves five
    // slots. The sixth %d reads 0.
    EXPECT_EQ(_sys_snprintf(DST, 100, TEXT, 1, 2, 3, 4, 5), 6u);
    EXPECT_EQ(get_text(DST), "123450");
}

TEST_F(FormatTest, DestinationsAreCutAtTheWindowEnd) {
    put_text(TEXT, "abcdefghijkl");
    // Eight bytes remain before the window ends, so seven characters and the terminator fit
    // although the size allows 100.
    EXPECT_EQ(_sys_snprintf(0xFFFFFFF8u, 100, TEXT, 0, 0, 0, 0, 0), 7u);
    EXPECT_EQ(get_bytes(0xFFFFFFF8u, 8), std::string("abcdefg\0", 8));
    EXPECT_EQ(_sys_sprintf(0xFFFFFFFCu, TEXT, 0, 0, 0, 0, 0, 0), 3u);
    EXPECT_EQ(get_bytes(0xFFFFFFFCu, 4), std::string("abc\0", 4));
}

TEST_F(FormatTest, ZeroDestinationWritesNothingAndAnswersZero) {
    put_text(TEXT, "abc");
    // Fills the start of guest memory, so that treating destination 0 as a real address would
    // show.
    std::memset(vm_base, 0x7E, 16);
    EXPECT_EQ(_sys_sprintf(0, TEXT, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(_sys_snprintf(0, 16, TEXT, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_base[0], 0x7E);
}

TEST_F(FormatTest, NullFormatGivesAnEmptyText) {
    std::memset(vm_base + DST, 0x7E, 4);
    // A null format still gets its terminator, unlike the zero destination above, where nothing is
    // stored.
    EXPECT_EQ(_sys_sprintf(DST, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(vm_base[DST], 0);
    EXPECT_EQ(vm_base[DST + 1], 0x7E);
}

TEST_F(FormatTest, SprintfCapIs65536) {
    // 70 conversions of 1000 characters each would be 70,000; the buffer holds 65,535 and a zero.
    std::string fmt;
    for (int i = 0; i < 70; ++i) fmt += "%1000d";
    put_text(TEXT, fmt);
    constexpr uint32_t big = 0x10100000u;  // room for 64 KiB away from the format
    std::memset(vm_base + big, 0x7E, 0x10010);
    // 65 conversions fit whole and the 66th is cut after 535 characters, which gives 65,535. From
    // the seventh on they print 0, but the field width keeps their length at 1000.
    EXPECT_EQ(_sys_sprintf(big, TEXT, 1, 2, 3, 4, 5, 6), 65535u);
    EXPECT_EQ(vm_base[big + 65535], 0);
    EXPECT_EQ(vm_base[big + 65536], 0x7E);
}

std::string printf_output(uint64_t *result, uint32_t fmt, std::vector<uint64_t> s) {
    // The vector is a private copy, so padding it to seven entries leaves the caller's list alone
    // and makes the indexing below valid.
    s.resize(7, 0);
    testing::internal::CaptureStdout();
    *result = _sys_printf(fmt, s[0], s[1], s[2], s[3], s[4], s[5], s[6]);
    // Flushed so that text held in the stdio buffer is in the capture when it is read.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST_F(FormatTest, PrintfPrefixesAndCounts) {
    uint64_t r = 0;
    put_text(TEXT, "hello %d %s %lld\n");
    EXPECT_EQ(printf_output(&r, TEXT, {5, 0, 0x100000000ull}), "[PS3] hello 5 (null) 4294967296\n");
    // The count covers the formatted text with its newline, 26 characters, but not the six of the
    // prefix.
    EXPECT_EQ(r, 26u);
    EXPECT_EQ(printf_output(&r, 0, {}), "[PS3] ");
    EXPECT_EQ(r, 0u);
}

TEST_F(FormatTest, PrintfHasSevenSlotsAndA2048Cap) {
    uint64_t r = 0;
    put_text(TEXT, "%d%d%d%d%d%d%d%d");
    // The format is the only fixed argument, which leaves seven slots; the eighth %d reads 0.
    EXPECT_EQ(printf_output(&r, TEXT, {1, 2, 3, 4, 5, 6, 7}), "[PS3] 12345670");
    EXPECT_EQ(r, 8u);
    put_text(TEXT, "%1000d%1000d%1000d");
    std::string out = printf_output(&r, TEXT, {1, 2, 3});
    // Three fields of 1000 are cut to 2047 characters, the cap less one for the terminator. The
    // prefix is printed on top of that.
    EXPECT_EQ(r, 2047u);
    EXPECT_EQ(out.size(), 6u + 2047u);
}

TEST_F(FormatTest, TrapPrintsTheTextOrTrap) {
    put_text(TEXT, "boom\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(_sys_trap_process(TEXT, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(_sys_trap_process(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    // Two bytes at the very end of the window, with no terminator. The text is printed as it
    // stands, with no newline added.
    put_raw(0xFFFFFFFEu, "ab");
    EXPECT_EQ(_sys_trap_process(0xFFFFFFFEu, 0, 0, 0, 0, 0, 0, 0), 0u);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[PS3] boom\n[PS3] (trap)\n[PS3] ab");
}

TEST_F(FormatTest, SprintfOutputBreaksReservationsAndMarksPages) {
    // Reservations cover 128-byte lines, so the address is rounded down to the line that holds
    // DST. The second line lies 0x100 further on and must survive, which shows that a short write
    // breaks only the line it touches.
    HeldLine held(DST & ~0x7Fu);
    HeldLine other(DST + 0x100);
    // Taken before the write, so a larger generation on DST's 4 KiB page afterwards proves that
    // the output marked it.
    uint64_t gen = vm_gen_snapshot();
    EXPECT_EQ(run_sprintf("%d", {77}), 2u);
    EXPECT_TRUE(held.lost());
    EXPECT_FALSE(other.lost());
    EXPECT_GT(vm_page_gen[DST >> 12].load(), gen);
}

}  // namespace
