/* Lightweight mutexes and conditions of sysPrxForUser, the once call and the system time: the
 * mutex words through lock, recursion and unlock; trylock and a short timed lock from another
 * thread while held; threads counting under one lightweight mutex; condition waits that return
 * after about 1 ms without a signal, so every waiter loops on its predicate; the once word; and the
 * system time advancing across a sleep. */
#include "vx_sdk.h"
#include "vx_lv2.h"

/* Shared by the sections below. It is destroyed only after the condition bound to it and after the
   threads that lock it have been joined. */
static vx_lwmutex g_lw;
static vx_lwcond g_cv;

/* Reads the words without locking, which works because main calls it only while no other thread is
   running. */
static void show_words(const char *what) {
    vx_printf("%s: owner %u recursion %u\n", what, g_lw.owner, g_lw.recursion);
}

/* Runs while main holds the mutex twice, so both attempts should fail and there is nothing to
   unlock. The two answers are packed into one exit status, trylock in the high half. */
static uint64_t try_from_other(uint64_t arg) {
    (void)arg;
    uint32_t r1 = (uint32_t)sys_lwmutex_trylock(&g_lw);
    uint32_t r2 = (uint32_t)sys_lwmutex_lock(&g_lw, 1);
    return (uint64_t)r1 << 32 | r2;
}

#define COUNTERS 8
#define ROUNDS 500
static volatile uint32_t g_count;

static uint64_t counter(uint64_t arg) {
    (void)arg;
    for (uint32_t i = 0; i < ROUNDS; ++i) {
        sys_lwmutex_lock(&g_lw, 0);
        /* The increment is split into a read and a write, with a yield in between every 32 rounds.
           If the mutex let two threads in at once, updates would be lost and the total would fall
           short of 8 * 500 = 4000. */
        uint32_t v = g_count;
        if ((i & 31) == 0) sys_ppu_thread_yield();
        g_count = v + 1;
        sys_lwmutex_unlock(&g_lw);
    }
    return 0;
}

/* ---- predicate waits ----------------------------------------------------------------------- */

#define WAITERS 4
/* Both are read and written under g_lw. */
static volatile uint32_t g_stage, g_arrived;
static uint32_t g_loops[WAITERS];

static uint64_t stage_waiter(uint64_t w) {
    sys_lwmutex_lock(&g_lw, 0);
    ++g_arrived; /* the stage stays 0 until every waiter has arrived */
    /* The wait can return without a signal, so coming back proves nothing, and the stage is tested
       again each time with the mutex held. */
    while (g_stage < 3) {
        sys_lwcond_wait(&g_cv, 0);
        /* Each waiter counts in its own slot, and main reads the slots only after the joins. */
        ++g_loops[w];
    }
    /* Read before the unlock: depth 1 shows that the wait gave the mutex back as it was taken. */
    uint32_t owner_ok = g_lw.recursion == 1;
    sys_lwmutex_unlock(&g_lw);
    return owner_ok;
}

/* ---- once ---------------------------------------------------------------------------------- */

static uint32_t g_once;
static volatile uint32_t g_init_runs;

/* The sleep keeps the first run in progress while the other callers arrive, so they meet an
   unfinished initialization and not only a completed one. */
static void once_init(void) {
    ++g_init_runs;
    sys_timer_usleep(2000);
}

static uint64_t once_caller(uint64_t arg) {
    (void)arg;
    return (uint32_t)sys_ppu_thread_once(&g_once, VX_DESC(once_init));
}

int main(void) {
    uint64_t self = 0;
    sys_ppu_thread_get_id(&self);
    vx_printf("get_id: main %llu\n", (unsigned long long)self);

    vx_lwmutex_attr attr = {VX_SYNC_PRIORITY, VX_SYNC_RECURSIVE, "lwm"};
    /* Marker values, so the words printed after the create show whether it really sets them. */
    g_lw.owner = 0xDEAD;
    g_lw.recursion = 0xDEAD;
    int32_t rc = sys_lwmutex_create(&g_lw, &attr);
    vx_printf("create: %08X attribute word %08X\n", (uint32_t)rc, g_lw.attribute);
    show_words("created");
    vx_printf("lock: %08X\n", (uint32_t)sys_lwmutex_lock(&g_lw, 0));
    show_words("locked");
    vx_printf("lock again: %08X\n", (uint32_t)sys_lwmutex_lock(&g_lw, 0));
    show_words("twice");
    uint64_t t = 0, status = 0;
    sys_ppu_thread_create(&t, VX_DESC(try_from_other), 0, 1000, 0x10000, VX_THREAD_JOINABLE, "o");
    sys_ppu_thread_join(t, &status);
    vx_printf("another thread while held: trylock %08X, lock with 1 us %08X\n",
              (uint32_t)(status >> 32), (uint32_t)status);
    /* The mutex was locked twice, so this unlock only lowers the depth, and the next one frees it. */
    vx_printf("unlock: %08X\n", (uint32_t)sys_lwmutex_unlock(&g_lw));
    show_words("once more");
    vx_printf("unlock: %08X\n", (uint32_t)sys_lwmutex_unlock(&g_lw));
    show_words("free");
    vx_printf("trylock: %08X\n", (uint32_t)sys_lwmutex_trylock(&g_lw));
    show_words("tried");
    vx_printf("unlock: %08X\n", (uint32_t)sys_lwmutex_unlock(&g_lw));

    /* Reused for the waiters and the once callers below, four of each, so COUNTERS must not drop
       under that. */
    uint64_t ids[COUNTERS];
    for (uint32_t i = 0; i < COUNTERS; ++i)
        sys_ppu_thread_create(&ids[i], VX_DESC(counter), i, 1000, 0x10000, VX_THREAD_JOINABLE,
                              "counter");
    for (uint32_t i = 0; i < COUNTERS; ++i) sys_ppu_thread_join(ids[i], &status);
    vx_printf("count %u (expected %u)\n", g_count, COUNTERS * ROUNDS);
    show_words("after the counters");

    vx_lwcond_attr cattr = {"lwc"};
    rc = sys_lwcond_create(&g_cv, &g_lw, &cattr);
    vx_printf("lwcond create: %08X mutex word is the mutex: %s, id %08X\n", (uint32_t)rc,
              g_cv.lwmutex == VX_ADDR(&g_lw) ? "yes" : "no", g_cv.id);

    /* a wait with nobody signalling comes back holding the mutex at the same depth */
    sys_lwmutex_lock(&g_lw, 0);
    /* A second lock makes the depth 2, so the output can tell a restored depth from a plain relock
       at 1. */
    sys_lwmutex_lock(&g_lw, 0);
    uint64_t t0 = sys_time_get_system_time();
    rc = sys_lwcond_wait(&g_cv, 0);
    uint64_t waited = sys_time_get_system_time() - t0;
    vx_printf("wait without a signal: %08X after at least 1 ms: %s\n", (uint32_t)rc,
              waited >= 1000 ? "yes" : "no");
    show_words("after the wait");
    /* Two unlocks match the depth that the wait restored. */
    sys_lwmutex_unlock(&g_lw);
    sys_lwmutex_unlock(&g_lw);

    /* waiters loop on their predicate while the stage advances */
    for (uint32_t i = 0; i < WAITERS; ++i)
        sys_ppu_thread_create(&ids[i], VX_DESC(stage_waiter), i, 1000, 0x10000,
                              VX_THREAD_JOINABLE, "waiter");
    /* The mutex is released before each sleep, otherwise the waiters could not get in to count
       themselves. */
    for (;;) {
        sys_lwmutex_lock(&g_lw, 0);
        uint32_t arrived = g_arrived;
        sys_lwmutex_unlock(&g_lw);
        /* A waiter holds the mutex from its arrival until it enters the wait. Seeing all four
           therefore means each has begun waiting, and with the stage still 0, each loop count will
           reach at least 1. */
        if (arrived == WAITERS) break;
        sys_timer_usleep(1000);
    }
    for (uint32_t s = 1; s <= 3; ++s) {
        /* Longer than the roughly 1 ms a wait lasts, so the waiters also go round their loops
           without a signal. */
        sys_timer_usleep(5000);
        sys_lwmutex_lock(&g_lw, 0);
        /* Stages 1 and 2 wake the waiters without meeting their predicate. Only stage 3 lets them
           leave. */
        g_stage = s;
        sys_lwcond_signal_all(&g_cv);
        sys_lwmutex_unlock(&g_lw);
    }
    uint32_t all_ok = 1, all_looped = 1;
    for (uint32_t i = 0; i < WAITERS; ++i) {
        /* Reset so that a failed join cannot pass with the previous thread's 1. */
        status = 0;
        sys_ppu_thread_join(ids[i], &status);
        all_ok &= status == 1;
        all_looped &= g_loops[i] >= 1;
    }
    vx_printf("waiters saw stage 3 holding the mutex: %s, each waited at least once: %s\n",
              all_ok ? "yes" : "no", all_looped ? "yes" : "no");
    /* The waiters have been joined, so both signals find nobody waiting. */
    rc = sys_lwcond_signal(&g_cv);
    vx_printf("signal %08X", (uint32_t)rc);
    rc = sys_lwcond_signal_all(&g_cv);
    vx_printf(", signal all %08X", (uint32_t)rc);
    rc = sys_lwcond_destroy(&g_cv);
    vx_printf(", destroy %08X\n", (uint32_t)rc);
    vx_printf("lwmutex destroy %08X\n", (uint32_t)sys_lwmutex_destroy(&g_lw));

    /* once: several threads, one init run; a set word runs nothing */
    for (uint32_t i = 0; i < 4; ++i)
        sys_ppu_thread_create(&ids[i], VX_DESC(once_caller), i, 1000, 0x10000,
                              VX_THREAD_JOINABLE, "once");
    uint32_t once_rc = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        /* Starts nonzero so that a join that stores nothing spoils the combined answer. Zero in
           once_rc means that all four calls succeeded. */
        status = 1;
        sys_ppu_thread_join(ids[i], &status);
        once_rc |= (uint32_t)status;
    }
    vx_printf("once from 4 threads: answers %08X, init ran %u times, word %u\n", once_rc,
              g_init_runs, g_once);
    /* Called in its own statement, so the count printed next would include a wrongful second run. */
    rc = sys_ppu_thread_once(&g_once, VX_DESC(once_init));
    vx_printf("once again: %08X, init ran %u times\n", (uint32_t)rc, g_init_runs);
    rc = sys_ppu_thread_once(NULL, VX_DESC(once_init));
    vx_printf("once with no word: %08X\n", (uint32_t)rc);

    /* system time: microseconds, advancing across a sleep */
    uint64_t s0 = sys_time_get_system_time();
    sys_timer_usleep(3000);
    uint64_t s1 = sys_time_get_system_time();
    vx_printf("system time advanced by at least 3000 us across usleep(3000): %s\n",
              s1 - s0 >= 3000 ? "yes" : "no");
    uint32_t back = 0;
    uint64_t prev = sys_time_get_system_time();
    for (int i = 0; i < 5000; ++i) {
        uint64_t now = sys_time_get_system_time();
        /* Equal readings are accepted, as two calls can fall in the same microsecond. Each reading
           is compared with the one just before it. */
        if (now < prev) ++back;
        prev = now;
    }
    vx_printf("system time went backwards %u times\n", back);
    return 0;
}
