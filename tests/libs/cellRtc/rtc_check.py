#!/usr/bin/env python3
"""Compares cellRtc's answers (printed by rtc_grid) with Python's datetime over years 1 to 9999.

    rtc_check.py <rtc_grid>
"""

import calendar
import datetime
import subprocess
import sys

EPOCH = datetime.datetime(1, 1, 1)
DAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
UNIX = 62135596800


def tick_of(dt):
    d = dt - EPOCH
    return (d.days * 86400 + d.seconds) * 1000000 + d.microseconds


def dt_of(tick):
    return EPOCH + datetime.timedelta(microseconds=tick)


def weekday(dt):
    return (dt.weekday() + 1) % 7  # Sunday is 0


def texts(tick, zone):
    dt = dt_of(tick - tick % 1000000) + datetime.timedelta(minutes=zone)
    sign = "-" if zone < 0 else "+"
    a = abs(zone)
    rfc2822 = "%s, %02d %s %04d %02d:%02d:%02d %s%02d%02d" % (
        DAYS[weekday(dt)], dt.day, MONTHS[dt.month - 1], dt.year, dt.hour, dt.minute, dt.second, sign, a // 60, a % 60)
    base = "%04d-%02d-%02dT%02d:%02d:%02d" % (dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second)
    rfc3339 = base + ("Z" if zone == 0 else "%s%02d:%02d" % (sign, a // 60, a % 60))
    return rfc2822, rfc3339


def main():
    out = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
    bad = []
    counted = 0
    for line in out.splitlines():
        w = line.split(" ", 3) if line.startswith("rfc") else line.split()
        kind = w[0]
        try:
            dt = None
            if kind == "tick":
                y, m, d, h, mi, s, us, tick = map(int, w[1:])
                want = tick_of(datetime.datetime(y, m, d, h, mi, s, us))
                ok = tick == want
            elif kind == "fields":
                tick, *f = map(int, w[1:])
                dt = dt_of(tick)
                ok = f == [dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, dt.microsecond]
            elif kind == "wday":
                y, m, d, wd = map(int, w[1:])
                ok = wd == weekday(datetime.datetime(y, m, d))
            elif kind == "dim":
                y, m, n = map(int, w[1:])
                ok = n == calendar.monthrange(y, m)[1]
            elif kind == "months":
                tick, k, got = map(int, w[1:])
                dt = dt_of(tick)
                n = max(0, dt.year * 12 + dt.month + k - 13)
                y, m = n // 12 + 1, n % 12 + 1
                if y > 9999:
                    continue
                want = dt.replace(year=y, month=m, day=min(dt.day, calendar.monthrange(y, m)[1]))
                ok = got == tick_of(want)
            elif kind == "years":
                tick, k, got = map(int, w[1:])
                dt = dt_of(tick)
                y = (dt.year + k) & 0xFFFF
                if y < 1 or y > 9999:
                    continue
                day = 28 if (dt.month == 2 and dt.day == 29 and not calendar.isleap(y)) else dt.day
                ok = got == tick_of(dt.replace(year=y, day=day))
            elif kind == "days":
                tick, k, got = map(int, w[1:])
                ok = got == (tick + k * 86400000000) % (1 << 64)
            elif kind in ("rfc2822", "rfc3339"):
                tick, zone = int(w[1]), int(w[2])
                dt = dt_of(tick) + datetime.timedelta(minutes=zone)
                if dt.year < 1 or dt.year > 9999 or dt_of(tick).year == 1 and zone < 0:
                    continue
                ok = w[3] == texts(tick, zone)[0 if kind == "rfc2822" else 1]
            elif kind == "time_t":
                tick, t = map(int, w[1:])
                ok = t == tick // 1000000 - UNIX
            else:
                ok = False
        except (OverflowError, ValueError):
            continue  # outside what datetime can say
        counted += 1
        if not ok:
            bad.append(line)
    for line in bad[:20]:
        print("FAIL:", line)
    print("%d answers compared, %d differ" % (counted, len(bad)))
    return 1 if bad or counted < 10000 else 0


if __name__ == "__main__":
    sys.exit(main())
