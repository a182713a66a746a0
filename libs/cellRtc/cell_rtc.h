// cellRtc: the real-time clock. Ticks are microseconds since 0001-01-01 00:00:00 UTC (proleptic
// Gregorian), u64 big-endian in guest memory; calendar records are 16 bytes {u16 year, month, day,
// hour, minute, second; u32 microsecond}. Everything is computed from the host clock and the C
// library's calendar functions, which cover year 1 onward; additions wrap modulo 2^64.
//
// Threads: no state but the clock seam; any guest thread.
#pragma once

#include <cstdint>

constexpr uint32_t CELL_RTC_EINVAL = 0x80010002u;
// 1970-01-01 00:00:00 UTC as a tick.
constexpr uint64_t RTC_EPOCH_TICK = 62135596800000000ull;
constexpr int64_t RTC_EPOCH_SECONDS = 62135596800ll;

// The current time, for tests: seconds since 1970 and milliseconds. Null restores the host clock.
using RtcNowFn = void (*)(int64_t *seconds, uint32_t *milliseconds);
void cellRtc_set_clock(RtcNowFn now);

#define RTC_HANDLER(name) \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

RTC_HANDLER(cellRtcGetCurrentTick_hle);
RTC_HANDLER(cellRtcGetCurrentClock_hle);
RTC_HANDLER(cellRtcGetCurrentClockLocalTime_hle);
RTC_HANDLER(cellRtcGetCurrentClockUtc_hle);
RTC_HANDLER(cellRtcGetTime_t_hle);
RTC_HANDLER(cellRtcSetTime_t_hle);
RTC_HANDLER(cellRtcTickAddYears_hle);
RTC_HANDLER(cellRtcTickAddMonths_hle);
RTC_HANDLER(cellRtcTickAddDays_hle);
RTC_HANDLER(cellRtcTickAddHours_hle);
RTC_HANDLER(cellRtcTickAddMinutes_hle);
RTC_HANDLER(cellRtcTickAddSeconds_hle);
RTC_HANDLER(cellRtcTickAddMicroseconds_hle);
RTC_HANDLER(cellRtcConvertLocalTimeToUtc_hle);
RTC_HANDLER(cellRtcConvertUtcToLocalTime_hle);
RTC_HANDLER(cellRtcFormatRfc2822_hle);
RTC_HANDLER(cellRtcFormatRfc3339_hle);
RTC_HANDLER(cellRtcGetDayOfWeek_hle);
RTC_HANDLER(cellRtcGetDaysInMonth_hle);
RTC_HANDLER(cellRtcSetTick_hle);
RTC_HANDLER(cellRtcGetTick_hle);

#undef RTC_HANDLER
