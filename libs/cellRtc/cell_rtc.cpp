// cellRtc (see cell_rtc.h). The C library's gmtime_r/timegm work on 64-bit seconds from year 1
// (and earlier) on, so every tick converts: a tick's seconds since 1970 are negative before 1970.
#include "libs/cellRtc/cell_rtc.h"

#include "libs/cellSysutil/sysutil_guest.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

constexpr uint64_t US_PER_SECOND = 1000000ull;

// Indexed by tm_wday, which counts from Sunday as 0, so the order must stay.
const char *const DAY_NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int DAYS_IN_MONTH[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Shift per month for the weekday sum in GetDayOfWeek; it assumes January and February are counted
// with the year before.
constexpr int WEEKDAY_OFFSET[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};

// Broken-down time with a full year and a month from 1. The weekday is filled by fields_of_seconds
// alone; read_record leaves it 0 and tick_of_fields ignores it.
struct RtcFields {
    int64_t year;
    int month, day, hour, minute, second;
    uint32_t microsecond;
    int weekday;
};

// Truncates nanoseconds to milliseconds, so current times move in steps of 1000 ticks.
void host_now(int64_t *seconds, uint32_t *ms) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *seconds = ts.tv_sec;
    *ms = static_cast<uint32_t>(ts.tv_nsec / 1000000);
}

std::atomic<RtcNowFn> s_now{nullptr};

void now(int64_t *seconds, uint32_t *ms) {
    // Loaded once, so a clock swapped by another thread cannot change between the null test and
    // the call.
    RtcNowFn fn = s_now.load(std::memory_order_acquire);
    (fn != nullptr ? fn : host_now)(seconds, ms);
}

// 2000 is a leap year by the 400 rule, while 1900 is not.
bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be within 1 to 12, as it indexes the table unchecked.
int days_in(int64_t year, int month) { return month == 2 && leap(year) ? 29 : DAYS_IN_MONTH[month - 1]; }

// Splits seconds since 1970 into fields, in the host's zone when local is set and in UTC
// otherwise. The microseconds pass straight through.
RtcFields fields_of_seconds(int64_t s, uint32_t us, bool local) {
    RtcFields f{};
    time_t t = static_cast<time_t>(s);
    tm parts{};
    // If the C library cannot represent the time, all fields stay zero, month and day included;
    // format has to cope with that month.
    if ((local ? localtime_r(&t, &parts) : gmtime_r(&t, &parts)) == nullptr) return f;
    f.year = static_cast<int64_t>(parts.tm_year) + 1900;
    f.month = parts.tm_mon + 1;
    f.day = parts.tm_mday;
    f.hour = parts.tm_hour;
    f.minute = parts.tm_min;
    f.second = parts.tm_sec;
    f.weekday = parts.tm_wday;
    f.microsecond = us;
    return f;
}

// Seconds since 1970 of a tick (negative before 1970).
int64_t seconds_of_tick(uint64_t tick) { return static_cast<int64_t>(tick / US_PER_SECOND) - RTC_EPOCH_SECONDS; }

RtcFields fields_of_tick(uint64_t tick) {
    // Ticks are unsigned and start at year 1, so the remainder is never negative, even for dates
    // before 1970. Tick 1500000 is one second into year 1 with 500000 microseconds.
    return fields_of_seconds(seconds_of_tick(tick), static_cast<uint32_t>(tick % US_PER_SECOND), false);
}

// The tick of calendar fields; out-of-range fields carry into the next larger one.
uint64_t tick_of_fields(const RtcFields &f) {
    tm parts{};
    parts.tm_year = static_cast<int>(f.year - 1900);
    parts.tm_mon = f.month - 1;
    parts.tm_mday = f.day;
    parts.tm_hour = f.hour;
    parts.tm_min = f.minute;
    parts.tm_sec = f.second;
    parts.tm_isdst = -1;
    // timegm reads the fields as UTC and normalises them, which is where the carrying happens:
    // month 13 of 2020 becomes January 2021.
    int64_t s = static_cast<int64_t>(timegm(&parts));
    // For dates before 1970 the product wraps in unsigned arithmetic, and adding the epoch wraps
    // it back: -1 second ends up 1000000 below RTC_EPOCH_TICK.
    return static_cast<uint64_t>(s) * US_PER_SECOND + f.microsecond + RTC_EPOCH_TICK;
}

// Takes the record as it stands, with no range checks; odd values are left for tick_of_fields to
// carry.
RtcFields read_record(uint32_t a) {
    RtcFields f{};
    f.year = vm_peek16(a);
    f.month = vm_peek16(a + 2);
    f.day = vm_peek16(a + 4);
    f.hour = vm_peek16(a + 6);
    f.minute = vm_peek16(a + 8);
    f.second = vm_peek16(a + 10);
    f.microsecond = vm_peek32(a + 12);
    return f;
}

void write_record(uint32_t a, const RtcFields &f) {
    // The year is cut to 16 bits to fit the record. Offsets must match read_record.
    guest_store16(a, static_cast<uint16_t>(f.year));
    guest_store16(a + 2, static_cast<uint16_t>(f.month));
    guest_store16(a + 4, static_cast<uint16_t>(f.day));
    guest_store16(a + 6, static_cast<uint16_t>(f.hour));
    guest_store16(a + 8, static_cast<uint16_t>(f.minute));
    guest_store16(a + 10, static_cast<uint16_t>(f.second));
    guest_store32(a + 12, f.microsecond);
}

// The host's offset from UTC now, in seconds, summer time included.
int64_t local_offset() {
    int64_t s;
    uint32_t ms;
    now(&s, &ms);
    time_t t = static_cast<time_t>(s);
    tm parts{};
    // Without a usable local time the offset is 0, so local time is treated as UTC.
    if (localtime_r(&t, &parts) == nullptr) return 0;
    return parts.tm_gmtoff;
}

bool ok8(uint32_t a) { return su_range_ok(a, 8); }
bool ok16(uint32_t a) { return su_range_ok(a, 16); }

uint64_t einval() { return CELL_RTC_EINVAL; }

// Shared by the rows that add a fixed span. A negative span arrives as its two's complement and
// the unsigned addition wraps to the right result. The input is read before the store, so both
// addresses may be the same.
uint64_t add_to_tick(uint64_t r3, uint64_t r4, uint64_t delta) {
    uint32_t out = hle_lo32(r3), in = hle_lo32(r4);
    if (!ok8(out) || !ok8(in)) return einval();
    guest_store64(out, vm_peek64(in) + delta);
    return 0;
}

// Writes the present time as a record. A zone offset in minutes is added to the time itself and
// then split as UTC; the local variant passes 0 here and lets the C library apply the host's zone.
uint64_t current_clock(uint32_t rec, int64_t zone_minutes, bool local) {
    if (!ok16(rec)) return einval();
    int64_t s;
    uint32_t ms;
    now(&s, &ms);
    uint64_t us = static_cast<uint64_t>(s) * US_PER_SECOND + ms * 1000ull + static_cast<uint64_t>(zone_minutes * 60000000ll);
    int64_t sec = static_cast<int64_t>(us) / static_cast<int64_t>(US_PER_SECOND);
    int64_t rem = static_cast<int64_t>(us) % static_cast<int64_t>(US_PER_SECOND);
    // Division truncates toward zero, so a negative time needs flooring to keep the microseconds
    // positive: -1.5 seconds first gives -1 and -500000, then -2 and 500000.
    if (rem < 0) {
        rem += US_PER_SECOND;
        --sec;
    }
    write_record(rec, fields_of_seconds(sec, static_cast<uint32_t>(rem), local));
    return 0;
}

// Formats the tick shifted by zone minutes and copies the text with its NUL into the guest.
uint64_t format(uint64_t r3, uint64_t r4, uint64_t r5, bool rfc2822) {
    uint32_t buf = hle_lo32(r3), tick_addr = hle_lo32(r4);
    int32_t zone = static_cast<int32_t>(r5);
    if (!su_range_ok(buf, 1) || !ok8(tick_addr)) return einval();
    int64_t s = seconds_of_tick(vm_peek64(tick_addr)) + static_cast<int64_t>(zone) * 60;
    // The fraction of a second is dropped, as neither text form prints one.
    RtcFields f = fields_of_seconds(s, 0, false);
    char sign = zone < 0 ? '-' : '+';
    // Widened before negating, because the lowest 32-bit value has no positive counterpart in 32
    // bits.
    int64_t az = zone < 0 ? -static_cast<int64_t>(zone) : zone;
    char text[96];
    int n;
    if (rfc2822) {
        // A zone of -330 minutes prints as -0530: sign, then 330 / 60 and 330 % 60. The month
        // index (month + 11) % 12 maps 1 to Jan, and maps the 0 of a failed conversion to a valid
        // entry too.
        n = std::snprintf(text, sizeof text, "%s, %02d %s %04lld %02d:%02d:%02d %c%02lld%02lld",
                          DAY_NAMES[f.weekday % 7], f.day, MONTH_NAMES[(f.month + 11) % 12],
                          static_cast<long long>(f.year), f.hour, f.minute, f.second, sign,
                          static_cast<long long>(az / 60), static_cast<long long>(az % 60));
    } else if (zone != 0) {
        n = std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d%c%02lld:%02lld",
                          static_cast<long long>(f.year), f.month, f.day, f.hour, f.minute, f.second, sign,
                          static_cast<long long>(az / 60), static_cast<long long>(az % 60));
    } else {
        // A zero zone is written as Z instead of +00:00.
        n = std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(f.year),
                          f.month, f.day, f.hour, f.minute, f.second);
    }
    // The check at the top covers one byte of the buffer; the real length is known only now, and a
    // refused write becomes the same error.
    if (n < 0 || !su_write_text(buf, text, static_cast<size_t>(n))) return einval();
    return 0;
}

}  // namespace

// Affects the current-time rows and the local offset used by the conversions; arithmetic on given
// ticks does not consult the clock.
void cellRtc_set_clock(RtcNowFn fn) { s_now.store(fn, std::memory_order_release); }

uint64_t cellRtcGetCurrentTick_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t out = hle_lo32(r3);
    if (!ok8(out)) return einval();
    int64_t s;
    uint32_t ms;
    now(&s, &ms);
    guest_store64(out, static_cast<uint64_t>(s) * US_PER_SECOND + ms * 1000ull + RTC_EPOCH_TICK);
    return 0;
}

uint64_t cellRtcGetCurrentClock_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    // r4 is the zone offset in minutes, taken as a signed 32-bit number, so -60 gives a clock one
    // hour behind UTC.
    return current_clock(hle_lo32(r3), static_cast<int32_t>(r4), false);
}

uint64_t cellRtcGetCurrentClockLocalTime_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t) {
    return current_clock(hle_lo32(r3), 0, true);
}

uint64_t cellRtcGetCurrentClockUtc_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
    return current_clock(hle_lo32(r3), 0, false);
}

uint64_t cellRtcGetTime_t_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t tick = hle_lo32(r3), out = hle_lo32(r4);
    if (!ok8(tick) || !ok8(out)) return einval();
    // Whole seconds only; a tick before 1970 gives a negative number in 64-bit two's complement.
    guest_store64(out, static_cast<uint64_t>(seconds_of_tick(vm_peek64(tick))));
    return 0;
}

uint64_t cellRtcSetTime_t_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t out = hle_lo32(r3);
    if (!ok8(out)) return einval();
    // Uses all 64 bits of r4, so negative seconds reach dates before 1970 through wrapping.
    guest_store64(out, r4 * US_PER_SECOND + RTC_EPOCH_TICK);
    return 0;
}

uint64_t cellRtcTickAddYears_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    uint32_t out = hle_lo32(r3), in = hle_lo32(r4);
    if (!ok8(out) || !ok8(in)) return einval();
    RtcFields f = fields_of_tick(vm_peek64(in));
    // The sum is cut to 16 bits, the width of a record's year.
    f.year = static_cast<uint16_t>(f.year + static_cast<int32_t>(r5));
    // 29 February 2020 plus one year becomes 28 February 2021. Left at 29, the day would carry to
    // 1 March.
    if (f.month == 2 && f.day == 29 && !leap(f.year)) f.day = 28;
    guest_store64(out, tick_of_fields(f));
    return 0;
}

uint64_t cellRtcTickAddMonths_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    uint32_t out = hle_lo32(r3), in = hle_lo32(r4);
    if (!ok8(out) || !ok8(in)) return einval();
    RtcFields f = fields_of_tick(vm_peek64(in));
    // Counts months from January of year 1 as 0. January 2021 minus one month is 2021 * 12 + 1 - 1
    // - 13 = 24239, which splits into year 2020 and month 12.
    int64_t n = f.year * 12 + f.month + static_cast<int32_t>(r5) - 13;
    // Results before year 1 stop at January of year 1, with day and time kept.
    if (n < 0) n = 0;
    f.year = n / 12 + 1;
    f.month = static_cast<int>(n % 12) + 1;
    // Clips the day to the new month, so 31 January plus one month ends on 28 or 29 February.
    if (f.day > days_in(f.year, f.month)) f.day = days_in(f.year, f.month);
    guest_store64(out, tick_of_fields(f));
    return 0;
}

uint64_t cellRtcTickAddDays_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    // The count is signed 32-bit and is widened before the multiplication, so -1 subtracts exactly
    // one day. The hour and minute rows do the same.
    return add_to_tick(r3, r4, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(r5))) * 86400000000ull);
}

uint64_t cellRtcTickAddHours_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    return add_to_tick(r3, r4, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(r5))) * 3600000000ull);
}

uint64_t cellRtcTickAddMinutes_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    return add_to_tick(r3, r4, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(r5))) * 60000000ull);
}

uint64_t cellRtcTickAddSeconds_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    // Unlike days, hours and minutes, the count is taken from the whole 64-bit register.
    return add_to_tick(r3, r4, r5 * US_PER_SECOND);
}

uint64_t cellRtcTickAddMicroseconds_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                        uint64_t, uint64_t) {
    return add_to_tick(r3, r4, r5);
}

uint64_t cellRtcConvertLocalTimeToUtc_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
    // The tick comes from r3 and the result goes to r4, the reverse of the add rows. The offset is
    // the one in force now, not the one on the tick's date.
    return add_to_tick(r4, r3, static_cast<uint64_t>(-local_offset()) * US_PER_SECOND);
}

uint64_t cellRtcConvertUtcToLocalTime_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
    return add_to_tick(r4, r3, static_cast<uint64_t>(local_offset()) * US_PER_SECOND);
}

uint64_t cellRtcFormatRfc2822_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    return format(r3, r4, r5, true);
}

uint64_t cellRtcFormatRfc3339_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    return format(r3, r4, r5, false);
}

uint64_t cellRtcGetDayOfWeek_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    int64_t year = static_cast<int32_t>(r3);
    int32_t month = static_cast<int32_t>(r4), day = static_cast<int32_t>(r5);
    // The month indexes a table: one outside 1..12 is refused rather than read past it.
    if (month < 1 || month > 12) return einval();
    // January and February count with the previous year, which puts the leap day at the end of the
    // counted year.
    int64_t y = month <= 2 ? year - 1 : year;
    // For 1 March 2024: 2024 + 506 - 20 + 5 + 2 + 1 = 2518, and 2518 % 7 = 5, a Friday with Sunday
    // as 0.
    int64_t w = (y + y / 4 - y / 100 + y / 400 + WEEKDAY_OFFSET[month - 1] + day) % 7;
    // Years below zero can leave a negative remainder; adding 7 brings it back into 0 to 6.
    return static_cast<uint64_t>(w < 0 ? w + 7 : w);
}

uint64_t cellRtcGetDaysInMonth_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    int32_t year = static_cast<int32_t>(r3), month = static_cast<int32_t>(r4);
    // A bad month answers 0 days here, not the error code GetDayOfWeek gives.
    if (month < 1 || month > 12) return 0;
    return static_cast<uint64_t>(days_in(year, month));
}

uint64_t cellRtcSetTick_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t rec = hle_lo32(r3), tick = hle_lo32(r4);
    if (!ok16(rec) || !ok8(tick)) return einval();
    // Despite the shared argument order, this row reads the tick at r4 and fills the record at r3;
    // GetTick goes the other way.
    write_record(rec, fields_of_tick(vm_peek64(tick)));
    return 0;
}

uint64_t cellRtcGetTick_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t rec = hle_lo32(r3), tick = hle_lo32(r4);
    if (!ok16(rec) || !ok8(tick)) return einval();
    // Fields out of range are accepted and carried, so a record with hour 24 gives midnight of the
    // next day.
    guest_store64(tick, tick_of_fields(read_record(rec)));
    return 0;
}
