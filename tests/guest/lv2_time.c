/* Time on one thread: the time-base frequency, the time base (mftb) and the current time never
 * going backwards, nanoseconds below a second, sleeps lasting at least what they ask for by both
 * clocks, and the sleep of 0. No upper bounds: a loaded machine may sleep longer. */
#include "vx_sdk.h"
#include "vx_lv2.h"

static uint64_t now_ns(void) {
    uint64_t sec = 0, nsec = 0;
    sys_time_get_current_time(&sec, &nsec);
    return sec * 1000000000u + nsec;
}

static void sleep_case(const char *what, uint64_t us, int seconds) {
    uint64_t tb0 = vx_mftb();
    uint64_t t0 = now_ns();
    uint32_t rc = seconds ? sys_timer_sleep((uint32_t)(us / 1000000u)) : sys_timer_usleep(us);
    uint64_t t1 = now_ns();
    uint64_t tb1 = vx_mftb();
    uint64_t min_ticks = us * 798u / 10u; /* 79.8 ticks per microsecond */
    vx_printf("%s: rc %08X, at least %llu us by the clock: %s, by the time base: %s\n", what, rc,
              (unsigned long long)us, t1 - t0 >= us * 1000u ? "yes" : "no",
              tb1 - tb0 >= min_ticks ? "yes" : "no");
}

int main(void) {
    vx_printf("time-base frequency %llu\n", (unsigned long long)sys_time_get_timebase_frequency());

    uint64_t prev = vx_mftb();
    uint32_t backwards = 0, advanced = 0;
    for (int i = 0; i < 200000; ++i) {
        uint64_t tb = vx_mftb();
        if (tb < prev) ++backwards;
        if (tb > prev) ++advanced;
        prev = tb;
    }
    vx_printf("mftb: backwards %u times, advanced: %s\n", backwards, advanced > 0 ? "yes" : "no");

    uint64_t psec = 0, pnsec = 0;
    sys_time_get_current_time(&psec, &pnsec);
    uint32_t time_back = 0, bad_nsec = 0;
    for (int i = 0; i < 20000; ++i) {
        uint64_t sec = 0, nsec = 0;
        uint32_t rc = sys_time_get_current_time(&sec, &nsec);
        if (rc != 0) vx_printf("current time: rc %08X\n", rc);
        if (nsec >= 1000000000u) ++bad_nsec;
        if (sec < psec || (sec == psec && nsec < pnsec)) ++time_back;
        psec = sec;
        pnsec = nsec;
    }
    vx_printf("current time: backwards %u times, nanoseconds out of range %u times\n", time_back,
              bad_nsec);
    uint64_t only_sec = 0;
    uint32_t rc = sys_time_get_current_time(&only_sec, NULL);
    vx_printf("current time with no nanosecond address: %08X, seconds set: %s\n", rc,
              only_sec != 0 ? "yes" : "no");
    vx_printf("current time with no addresses: %08X\n", sys_time_get_current_time(NULL, NULL));

    /* the time base and the clock advance together: over 20 ms of sleep, both report it */
    sleep_case("usleep(0)", 0, 0);
    sleep_case("usleep(1)", 1, 0);
    sleep_case("usleep(1500)", 1500, 0);
    sleep_case("usleep(20000)", 20000, 0);
    sleep_case("sleep(1)", 1000000, 1);

    prev = vx_mftb();
    uint64_t prev_ns = now_ns();
    uint32_t pairs_back = 0;
    for (int i = 0; i < 50; ++i) {
        sys_timer_usleep(100);
        uint64_t tb = vx_mftb();
        uint64_t ns = now_ns();
        if (tb <= prev || ns <= prev_ns) ++pairs_back;
        prev = tb;
        prev_ns = ns;
    }
    vx_printf("after each of 50 short sleeps both clocks moved forward: %s\n",
              pairs_back == 0 ? "yes" : "no");
    return 0;
}
