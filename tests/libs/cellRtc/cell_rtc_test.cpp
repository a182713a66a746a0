// cellRtc: its edge cases, the current-time rows on a fixed clock, local time and the UTC
// offset under POSIX time zones with summer time (the offset of now, summer time included), the
// day of the week refusing a month it has no table entry for, and every row's bad pointers.
#include "libs/cellRtc/cell_rtc.h"

#include "tests/libs/cellSysutil/fake_guest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// Places dates and ticks in guest memory, runs the cellRtc conversions on them and compares the
// fields, ticks or texts that come back. tick_of and fields_of convert through the REC and TICK
// records and overwrite both, so tests store the tick they need again before the next call.
// Current-time tests install a fixed clock, which the fixture removes afterwards. The final test
// runs a table of rows against bad addresses and checks that the output stays untouched.
constexpr uint32_t REC = 0x10020000u;
constexpr uint32_t TICK = 0x10020100u;
constexpr uint32_t OUT = 0x10020200u;
constexpr uint32_t TEXT = 0x10020300u;

uint32_t rc(uint64_t v) { return static_cast<uint32_t>(v); }

struct Fields {
    uint32_t y, mo, d, h, mi, s, us;
    bool operator==(const Fields &o) const {
        return y == o.y && mo == o.mo && d == o.d && h == o.h && mi == o.mi && s == o.s && us == o.us;
    }
};

// The record is 16 bytes: six 16-bit fields at offsets 0 to 10, then the 32-bit microseconds at
// 12. get() reads the same layout.
void put(uint32_t a, Fields f) {
    vm_poke16(a, static_cast<uint16_t>(f.y));
    vm_poke16(a + 2, static_cast<uint16_t>(f.mo));
    vm_poke16(a + 4, static_cast<uint16_t>(f.d));
    vm_poke16(a + 6, static_cast<uint16_t>(f.h));
    vm_poke16(a + 8, static_cast<uint16_t>(f.mi));
    vm_poke16(a + 10, static_cast<uint16_t>(f.s));
    vm_poke32(a + 12, f.us);
}

Fields get(uint32_t a) {
    return {vm_peek16(a), vm_peek16(a + 2), vm_peek16(a + 4), vm_peek16(a + 6), vm_peek16(a + 8), vm_peek16(a + 10),
            vm_peek32(a + 12)};
}

uint64_t tick_of(Fields f) {
    put(REC, f);
    EXPECT_EQ(rc(cellRtcGetTick_hle(REC, TICK, 0, 0, 0, 0, 0, 0)), 0u);
    return vm_peek64(TICK);
}

Fields fields_of(uint64_t tick) {
    vm_poke64(TICK, tick);
    EXPECT_EQ(rc(cellRtcSetTick_hle(REC, TICK, 0, 0, 0, 0, 0, 0)), 0u);
    return get(REC);
}

// Negative arguments are passed sign-extended to 64 bits, so -1 arrives as all ones.
uint64_t s64(int64_t v) { return static_cast<uint64_t>(v); }

class RtcTest : public ::testing::Test {
protected:
    void SetUp() override { fake_guest::reserve_and_clear(REC, 0x1000); }
    // The clock is global, so a fixed one would otherwise stay in force for later tests.
    void TearDown() override { cellRtc_set_clock(nullptr); }
};

TEST_F(RtcTest, TheEdgeCasesOfTheCalendar) {
    // The marker must be replaced, which shows that SetTime_t wrote the tick for second 0.
    vm_poke64(TICK, 0xDEAD);
    EXPECT_EQ(rc(cellRtcSetTime_t_hle(TICK, 0, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(vm_peek64(TICK), RTC_EPOCH_TICK);
    EXPECT_EQ(rc(cellRtcGetTime_t_hle(TICK, OUT, 0, 0, 0, 0, 0, 0)), 0u);
    EXPECT_EQ(vm_peek64(OUT), 0u);
    // A day the target month lacks is cut to its last day: January 31 plus one month gives
    // February 28 in 2009 and 29 in 2008. The time of day and microseconds are kept. Fourteen
    // months back from March 2009 crosses two year starts and gives January 2008.
    struct Months {
        Fields from;
        int32_t add;
        Fields to;
    } months[] = {{{2009, 1, 31, 0, 0, 0, 5}, 1, {2009, 2, 28, 0, 0, 0, 5}},
                  {{2008, 1, 31, 0, 0, 0, 5}, 1, {2008, 2, 29, 0, 0, 0, 5}},
                  {{2009, 3, 15, 1, 2, 3, 77}, -14, {2008, 1, 15, 1, 2, 3, 77}}};
    for (const Months &m : months) {
        vm_poke64(TICK, tick_of(m.from));
        EXPECT_EQ(rc(cellRtcTickAddMonths_hle(OUT, TICK, s64(m.add), 0, 0, 0, 0, 0)), 0u);
        EXPECT_TRUE(fields_of(vm_peek64(OUT)) == m.to) << m.add;
    }
    // A leap day moved by one year falls back to February 28, while four years on it stays the
    // 29th because 2012 is a leap year.
    vm_poke64(TICK, tick_of({2008, 2, 29, 0, 0, 0, 0}));
    cellRtcTickAddYears_hle(OUT, TICK, 1, 0, 0, 0, 0, 0);
    EXPECT_TRUE(fields_of(vm_peek64(OUT)) == (Fields{2009, 2, 28, 0, 0, 0, 0}));
    vm_poke64(TICK, tick_of({2008, 2, 29, 0, 0, 0, 0}));
    cellRtcTickAddYears_hle(OUT, TICK, 4, 0, 0, 0, 0, 0);
    EXPECT_TRUE(fields_of(vm_peek64(OUT)) == (Fields{2012, 2, 29, 0, 0, 0, 0}));
    // 1900 divides by 100 but not by 400 and is no leap year, while 2000 divides by 400 and is
    // one. Month 13 gives 0 days and not an error code.
    EXPECT_EQ(cellRtcGetDaysInMonth_hle(1900, 2, 0, 0, 0, 0, 0, 0), 28u);
    EXPECT_EQ(cellRtcGetDaysInMonth_hle(2000, 2, 0, 0, 0, 0, 0, 0), 29u);
    EXPECT_EQ(cellRtcGetDaysInMonth_hle(2009, 13, 0, 0, 0, 0, 0, 0), 0u);
    // January 1, 1970 was a Thursday and gives 4, so days count from Sunday as 0.
    EXPECT_EQ(cellRtcGetDayOfWeek_hle(1970, 1, 1, 0, 0, 0, 0, 0), 4u);
    EXPECT_EQ(cellRtcGetDayOfWeek_hle(2000, 2, 29, 0, 0, 0, 0, 0), 2u);
    // Month 13 carries into the next year.
    EXPECT_EQ(tick_of({2009, 13, 1, 0, 0, 0, 0}), tick_of({2010, 1, 1, 0, 0, 0, 0}));
    // Tick 0 is the first moment of year 1, and it converts both ways.
    EXPECT_TRUE(fields_of(0) == (Fields{1, 1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(tick_of({1, 1, 1, 0, 0, 0, 0}), 0u);
}

TEST_F(RtcTest, TheDayOfTheWeekRefusesAMonthOutsideItsTable) {
    // GetTick carries month 13 into the next year, but here the same month is an error. Zero,
    // negative and very large months are refused as well.
    const int64_t bad[] = {0, 13, -1, 0x7FFFFFFF};
    for (int64_t m : bad) EXPECT_EQ(rc(cellRtcGetDayOfWeek_hle(2009, s64(m), 1, 0, 0, 0, 0, 0)), CELL_RTC_EINVAL) << m;
}

TEST_F(RtcTest, TextsCarryTheZone) {
    vm_poke64(TICK, RTC_EPOCH_TICK);
    cellRtcFormatRfc2822_hle(TEXT, TICK, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(fake_guest::text_at(TEXT), "Thu, 01 Jan 1970 00:00:00 +0000");
    // The offset is in minutes. Ninety minutes before midnight is 22:30 on the previous day, so
    // weekday, date and year change with it, and the minus sign covers both parts of -0130.
    cellRtcFormatRfc2822_hle(TEXT, TICK, s64(-90), 0, 0, 0, 0, 0);
    EXPECT_EQ(fake_guest::text_at(TEXT), "Wed, 31 Dec 1969 22:30:00 -0130");
    cellRtcFormatRfc3339_hle(TEXT, TICK, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(fake_guest::text_at(TEXT), "1970-01-01T00:00:00Z");
    // 330 minutes are 5 hours 30, and the printed time is shifted by them. With offset 0 the same
    // row writes Z instead of +00:00.
    cellRtcFormatRfc3339_hle(TEXT, TICK, 330, 0, 0, 0, 0, 0);
    EXPECT_EQ(fake_guest::text_at(TEXT), "1970-01-01T05:30:00+05:30");
    // The text needs 32 bytes with its terminator. The address used next leaves only 16 below the
    // top of guest memory.
    EXPECT_EQ(std::strlen("Thu, 01 Jan 1970 00:00:00 +0000") + 1, 32u);
    // A buffer that would not hold the text is refused, not overrun.
    EXPECT_EQ(rc(cellRtcFormatRfc2822_hle(0xFFFFFFF0u, TICK, 0, 0, 0, 0, 0, 0)), CELL_RTC_EINVAL);
}

// 2023-07-15 12:00:00.250 UTC and 2023-01-15 12:00:00.250 UTC.
void july(int64_t *s, uint32_t *ms) {
    *s = 1689422400;
    *ms = 250;
}
void january(int64_t *s, uint32_t *ms) {
    *s = 1673784000;
    *ms = 250;
}

TEST_F(RtcTest, TheCurrentTimeRowsReadTheClock) {
    cellRtc_set_clock(july);
    EXPECT_EQ(rc(cellRtcGetCurrentTick_hle(TICK, 0, 0, 0, 0, 0, 0, 0)), 0u);
    // A tick counts microseconds, so seconds are multiplied by 1000000 and the clock's 250 ms
    // become 250000.
    EXPECT_EQ(vm_peek64(TICK), RTC_EPOCH_TICK + 1689422400ull * 1000000 + 250000);
    cellRtcGetCurrentClockUtc_hle(REC, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_TRUE(get(REC) == (Fields{2023, 7, 15, 12, 0, 0, 250000}));
    // 540 minutes are 9 hours, taking 12:00 to 21:00. The -780 below is 13 hours back and lands at
    // 23:00 the day before.
    cellRtcGetCurrentClock_hle(REC, 540, 0, 0, 0, 0, 0, 0);
    EXPECT_TRUE(get(REC) == (Fields{2023, 7, 15, 21, 0, 0, 250000}));
    cellRtcGetCurrentClock_hle(REC, s64(-780), 0, 0, 0, 0, 0, 0);
    EXPECT_TRUE(get(REC) == (Fields{2023, 7, 14, 23, 0, 0, 250000}));
}

// The offset is the one in force now (summer time included), whatever the tick's own date.
TEST_F(RtcTest, LocalConversionsUseTheOffsetInForceNowSummerTimeIncluded) {
    // POSIX zone strings count west as positive, so CET-1 is one hour east of UTC. The two columns
    // belong to the July and January clocks: the AEST zone has its summer time in January, which
    // makes its January offset the larger one.
    struct Zone {
        const char *tz;
        int64_t summer, winter;  // seconds east of UTC
    } zones[] = {{"CET-1CEST,M3.5.0,M10.5.0/3", 7200, 3600},  // as Europe/Madrid
                 {"EST5EDT,M3.2.0,M11.1.0", -4 * 3600, -5 * 3600},
                 {"AEST-10AEDT,M10.1.0,M4.1.0/3", 10 * 3600, 11 * 3600},
                 {"UTC0", 0, 0},
                 {"<+0530>-5:30", 19800, 19800}};
    for (const Zone &z : zones) {
        setenv("TZ", z.tz, 1);
        // tzset makes the C library take up the new TZ value before any conversion runs.
        tzset();
        for (auto [clock, offset] : {std::pair{&july, z.summer}, std::pair{&january, z.winter}}) {
            cellRtc_set_clock(clock);
            // The date converted is January 2000 under both clocks. With the July clock the CET
            // zone must still add 7200 seconds, giving 14:00, although summer time was not in
            // force on that date.
            uint64_t utc = tick_of({2000, 1, 1, 12, 0, 0, 0});
            vm_poke64(TICK, utc);
            EXPECT_EQ(rc(cellRtcConvertUtcToLocalTime_hle(TICK, OUT, 0, 0, 0, 0, 0, 0)), 0u);
            // The unsigned difference wraps for zones west of UTC, and the cast to signed makes it
            // negative again: -4 hours is -14400000000 microseconds.
            EXPECT_EQ(static_cast<int64_t>(vm_peek64(OUT) - utc), offset * 1000000) << z.tz;
            // The local tick is fed back as input, and the reverse conversion must return exactly
            // the starting tick.
            vm_poke64(TICK, vm_peek64(OUT));
            EXPECT_EQ(rc(cellRtcConvertLocalTimeToUtc_hle(TICK, OUT, 0, 0, 0, 0, 0, 0)), 0u);
            EXPECT_EQ(vm_peek64(OUT), utc) << z.tz;
            cellRtcGetCurrentClockLocalTime_hle(REC, 0, 0, 0, 0, 0, 0, 0);
            int64_t now = clock == &july ? 1689422400 : 1673784000;
            // The offset is already added, so gmtime_r only splits the seconds into fields and
            // applies no zone a second time.
            time_t t = static_cast<time_t>(now + offset);
            tm want{};
            gmtime_r(&t, &want);
            // tm counts years from 1900 and months from 0, hence the two corrections.
            EXPECT_TRUE(get(REC) == (Fields{static_cast<uint32_t>(want.tm_year + 1900), static_cast<uint32_t>(want.tm_mon + 1),
                                            static_cast<uint32_t>(want.tm_mday), static_cast<uint32_t>(want.tm_hour),
                                            static_cast<uint32_t>(want.tm_min), static_cast<uint32_t>(want.tm_sec), 250000}))
                << z.tz;
        }
    }
}

TEST_F(RtcTest, AdditionsWrapModulo2To64) {
    vm_poke64(TICK, 5);
    cellRtcTickAddMicroseconds_hle(OUT, TICK, s64(-10), 0, 0, 0, 0, 0);
    // 5 - 10 is -5, which as an unsigned 64-bit value is ~0 - 4.
    EXPECT_EQ(vm_peek64(OUT), ~0ull - 4);
    cellRtcTickAddSeconds_hle(OUT, TICK, s64(-1), 0, 0, 0, 0, 0);
    EXPECT_EQ(vm_peek64(OUT), 5 - 1000000ull);
    cellRtcTickAddHours_hle(OUT, TICK, 2, 0, 0, 0, 0, 0);
    // Two hours are 7200000000 microseconds, more than 32 bits hold, so the multiplication has to
    // be done in 64.
    EXPECT_EQ(vm_peek64(OUT), 5 + 7200000000ull);
    cellRtcTickAddMinutes_hle(OUT, TICK, s64(-3), 0, 0, 0, 0, 0);
    EXPECT_EQ(vm_peek64(OUT), 5 - 180000000ull);
    // Only the low 32 bits of a day, hour or minute count are read (s32 arguments).
    cellRtcTickAddDays_hle(OUT, TICK, 0xFFFFFFFF00000001ull, 0, 0, 0, 0, 0);
    // Read in full, the argument would be a huge count, but its low half is 1 and exactly one day
    // is added.
    EXPECT_EQ(vm_peek64(OUT), 5 + 86400000000ull);
}

// Every row that takes a pointer: 0 and an address whose record leaves guest memory give EINVAL
// and write nothing.
TEST_F(RtcTest, BadPointersAnswerEinvalAndWriteNothing) {
    using Row = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
    struct Case {
        const char *name;
        Row row;
        int pointers;  // how many leading arguments are pointers
    } rows[] = {{"GetCurrentTick", cellRtcGetCurrentTick_hle, 1},
                {"GetCurrentClock", cellRtcGetCurrentClock_hle, 1},
                {"GetCurrentClockLocalTime", cellRtcGetCurrentClockLocalTime_hle, 1},
                {"GetCurrentClockUtc", cellRtcGetCurrentClockUtc_hle, 1},
                {"GetTime_t", cellRtcGetTime_t_hle, 2},
                {"SetTime_t", cellRtcSetTime_t_hle, 1},
                {"TickAddYears", cellRtcTickAddYears_hle, 2},
                {"TickAddMonths", cellRtcTickAddMonths_hle, 2},
                {"TickAddDays", cellRtcTickAddDays_hle, 2},
                {"TickAddHours", cellRtcTickAddHours_hle, 2},
                {"TickAddMinutes", cellRtcTickAddMinutes_hle, 2},
                {"TickAddSeconds", cellRtcTickAddSeconds_hle, 2},
                {"TickAddMicroseconds", cellRtcTickAddMicroseconds_hle, 2},
                {"ConvertLocalTimeToUtc", cellRtcConvertLocalTimeToUtc_hle, 2},
                {"ConvertUtcToLocalTime", cellRtcConvertUtcToLocalTime_hle, 2},
                {"FormatRfc2822", cellRtcFormatRfc2822_hle, 2},
                {"FormatRfc3339", cellRtcFormatRfc3339_hle, 2},
                {"SetTick", cellRtcSetTick_hle, 2},
                {"GetTick", cellRtcGetTick_hle, 2}};
    // The last two addresses are not null but leave only 4 bytes and 1 byte of guest memory, less
    // than a tick or a date record needs.
    const uint64_t bad[] = {0, 0xFFFFFFFCu, 0xFFFFFFFFu};
    for (const Case &c : rows) {
        for (int p = 0; p < c.pointers; ++p) {
            for (uint64_t b : bad) {
                // Both arguments start out valid and one is spoiled at a time, so the error can be
                // traced to that pointer. Rows with a single pointer get TICK as a plain number.
                uint64_t args[2] = {OUT, TICK};
                args[p] = b;
                // The pattern is written again before each call. Its 64 bytes are more than the 32
                // of the RFC 2822 text and the 16 of a date record.
                std::memset(vm_base + OUT, 0x5A, 64);
                EXPECT_EQ(rc(c.row(args[0], args[1], 0, 0, 0, 0, 0, 0)), CELL_RTC_EINVAL) << c.name << " arg " << p;
                // ASSERT stops at the first changed byte instead of reporting up to 64 of them.
                for (int i = 0; i < 64; ++i) ASSERT_EQ(vm_peek8(OUT + i), 0x5A) << c.name;
            }
        }
    }
}

}  // namespace
