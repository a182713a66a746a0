// Prints cellRtc's answers over a grid of dates, one line per answer, for rtc_check.py to compare
// with Python's datetime:
//   tick Y M D h m s us TICK          record -> tick
//   fields TICK Y M D h m s us         tick -> record
//   wday Y M D W                       day of the week
//   dim Y M N                          days in the month
//   months TICK K TICK2                TickAddMonths
//   years TICK K TICK2                 TickAddYears
//   days TICK K TICK2                  TickAddDays
//   rfc2822 TICK Z TEXT / rfc3339 TICK Z TEXT
//   time_t TICK T
#include "libs/cellRtc/cell_rtc.h"

#include "runtime/memory/vm.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The buffers sit 0x100 bytes apart in guest memory. The record takes 16 bytes and a tick 8, so
// writing one cannot spill into the next.
constexpr uint32_t REC = 0x10020000u;
constexpr uint32_t TICK = 0x10020100u;
constexpr uint32_t OUT = 0x10020200u;
constexpr uint32_t TEXT = 0x10020300u;

// Gregorian rule: 1900 and 2100 are not leap years, 2000 and 2400 are.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// Needs m from 1 to 12, as it indexes d with m - 1. It only picks the grid's last day, for example
// 29 for February 2004 and 28 for February 1900; the library's own count is printed separately.
int dim(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : d[m - 1];
}

// Lays out the guest record: six 16-bit fields at offsets 0 to 10, then the 32-bit microseconds at
// offset 12.
void put_record(int y, int m, int d, int h, int mi, int s, uint32_t us) {
    vm_poke16(REC, static_cast<uint16_t>(y));
    vm_poke16(REC + 2, static_cast<uint16_t>(m));
    vm_poke16(REC + 4, static_cast<uint16_t>(d));
    vm_poke16(REC + 6, static_cast<uint16_t>(h));
    vm_poke16(REC + 8, static_cast<uint16_t>(mi));
    vm_poke16(REC + 10, static_cast<uint16_t>(s));
    vm_poke32(REC + 12, us);
}

}  // namespace

// The exit code does not judge the answers: it is 1 only when guest memory cannot be reserved, and
// 0 once the whole grid is printed.
int main() {
    if (!vm_reserve()) return 1;
    // Holds leap centuries (400, 1600, 2000, 2400), common ones (100, 1900, 2100, 3000) and both
    // ends of the range Python's datetime accepts, 1 and 9999.
    const int years[] = {1,    2,    4,    99,   100,  399,  400,  1582, 1600, 1899, 1900, 1969, 1970,
                         1999, 2000, 2001, 2004, 2008, 2038, 2100, 2400, 3000, 3001, 5000, 9998, 9999};
    // Steps of 13, -14 and 25 change year and month together. From the 31st, one month on can be a
    // month without that day.
    const int32_t month_adds[] = {1, -1, 13, -14, 25, -25, 120};
    // From 29 February 2000, 4 years lead to another leap year, while 1, -1 and 100 lead to years
    // without that date.
    const int32_t year_adds[] = {1, 4, -1, 100};
    const int32_t day_adds[] = {1, -1, 366, -366, 36525};
    // Offsets in minutes: 330 is +05:30, -90 is -01:30 and 1439 is +23:59.
    const int32_t zones[] = {0, 540, -90, 330, -720, 1439};
    for (int y : years) {
        for (int m = 1; m <= 12; ++m) {
            for (int d : {1, 15, dim(y, m)}) {
                // The time of day is derived from the date, so runs repeat exactly. For 2000-02-29
                // it gives 15:49:55 and 262063 microseconds.
                int h = (y + m + d) % 24, mi = (y * 7 + d) % 60, s = (m * 13 + d) % 60;
                uint32_t us = static_cast<uint32_t>((y * 131 + m * 17 + d) % 1000000);
                put_record(y, m, d, h, mi, s, us);
                // TICK stays the source for the calls below; their results go to OUT, TEXT or back
                // to REC, so each starts from the same tick.
                cellRtcGetTick_hle(REC, TICK, 0, 0, 0, 0, 0, 0);
                uint64_t tick = vm_peek64(TICK);
                std::printf("tick %d %d %d %d %d %d %u %llu\n", y, m, d, h, mi, s, us,
                            static_cast<unsigned long long>(tick));
                // Clears the record first, so the fields printed next cannot be leftovers of
                // put_record.
                std::memset(vm_base + REC, 0, 16);
                cellRtcSetTick_hle(REC, TICK, 0, 0, 0, 0, 0, 0);
                std::printf("fields %llu %u %u %u %u %u %u %u\n", static_cast<unsigned long long>(tick), vm_peek16(REC),
                            vm_peek16(REC + 2), vm_peek16(REC + 4), vm_peek16(REC + 6), vm_peek16(REC + 8),
                            vm_peek16(REC + 10), vm_peek32(REC + 12));
                std::printf("wday %d %d %d %u\n", y, m, d,
                            static_cast<uint32_t>(cellRtcGetDayOfWeek_hle(static_cast<uint64_t>(y), m, d, 0, 0, 0, 0, 0)));
                for (int32_t k : month_adds) {
                    // The count is sign-extended to 64 bits, so -1 is passed as 0xFFFFFFFFFFFFFFFF
                    // rather than 0x00000000FFFFFFFF.
                    cellRtcTickAddMonths_hle(OUT, TICK, static_cast<uint64_t>(static_cast<int64_t>(k)), 0, 0, 0, 0, 0);
                    std::printf("months %llu %d %llu\n", static_cast<unsigned long long>(tick), k,
                                static_cast<unsigned long long>(vm_peek64(OUT)));
                }
                for (int32_t k : year_adds) {
                    cellRtcTickAddYears_hle(OUT, TICK, static_cast<uint64_t>(static_cast<int64_t>(k)), 0, 0, 0, 0, 0);
                    std::printf("years %llu %d %llu\n", static_cast<unsigned long long>(tick), k,
                                static_cast<unsigned long long>(vm_peek64(OUT)));
                }
                for (int32_t k : day_adds) {
                    cellRtcTickAddDays_hle(OUT, TICK, static_cast<uint64_t>(static_cast<int64_t>(k)), 0, 0, 0, 0, 0);
                    std::printf("days %llu %d %llu\n", static_cast<unsigned long long>(tick), k,
                                static_cast<unsigned long long>(vm_peek64(OUT)));
                }
                for (int32_t z : zones) {
                    cellRtcFormatRfc2822_hle(TEXT, TICK, static_cast<uint64_t>(static_cast<int64_t>(z)), 0, 0, 0, 0, 0);
                    std::printf("rfc2822 %llu %d %s\n", static_cast<unsigned long long>(tick), z,
                                reinterpret_cast<const char *>(vm_base + TEXT));
                    // Reuses TEXT, which is why the RFC 2822 text is printed before this call.
                    cellRtcFormatRfc3339_hle(TEXT, TICK, static_cast<uint64_t>(static_cast<int64_t>(z)), 0, 0, 0, 0, 0);
                    std::printf("rfc3339 %llu %d %s\n", static_cast<unsigned long long>(tick), z,
                                reinterpret_cast<const char *>(vm_base + TEXT));
                }
                // Here the tick comes first and the output second. The result is printed as
                // signed, since dates before 1970 lie below zero.
                cellRtcGetTime_t_hle(TICK, OUT, 0, 0, 0, 0, 0, 0);
                std::printf("time_t %llu %lld\n", static_cast<unsigned long long>(tick),
                            static_cast<long long>(vm_peek64(OUT)));
            }
            std::printf("dim %d %d %u\n", y, m, static_cast<uint32_t>(cellRtcGetDaysInMonth_hle(y, m, 0, 0, 0, 0, 0, 0)));
        }
    }
    return 0;
}
