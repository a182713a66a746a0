/* LV2 condition variables between threads: three producers and three consumers over a 4-slot
 * buffer guarded by one mutex with two condition variables (every item arrives once, in each
 * producer's order), a signalled wait answering 0, destroy refused while a thread waits, and an
 * unlock by a thread that does not own the mutex. */
#include "vx_sdk.h"
#include "vx_lv2.h"

#define PRODUCERS 3
#define CONSUMERS 3
#define ITEMS 400
#define SLOTS 4
#define DONE 0xFFFFFFFFu

static uint32_t g_m, g_not_empty, g_not_full;
static uint32_t g_buf[SLOTS];
static uint32_t g_head, g_count;

static void put(uint32_t v) {
    sys_mutex_lock(g_m, 0);
    while (g_count == SLOTS) sys_cond_wait(g_not_full, 0);
    g_buf[(g_head + g_count) % SLOTS] = v;
    ++g_count;
    sys_cond_signal(g_not_empty);
    sys_mutex_unlock(g_m);
}

static uint32_t take(void) {
    sys_mutex_lock(g_m, 0);
    while (g_count == 0) sys_cond_wait(g_not_empty, 0);
    uint32_t v = g_buf[g_head];
    g_head = (g_head + 1) % SLOTS;
    --g_count;
    sys_cond_signal(g_not_full);
    sys_mutex_unlock(g_m);
    return v;
}

static uint64_t producer(uint64_t p) {
    for (uint32_t i = 0; i < ITEMS; ++i) put((uint32_t)p << 16 | i);
    return 0;
}

/* per consumer: items taken, items out of their producer's order, sum of item numbers */
static uint32_t g_taken[CONSUMERS], g_disorder[CONSUMERS];
static uint64_t g_sum[CONSUMERS];

static uint64_t consumer(uint64_t c) {
    int32_t last[PRODUCERS] = {-1, -1, -1};
    for (;;) {
        uint32_t v = take();
        if (v == DONE) break;
        uint32_t p = v >> 16, i = v & 0xFFFF;
        if (p >= PRODUCERS || (int32_t)i <= last[p]) ++g_disorder[c];
        if (p < PRODUCERS) last[p] = (int32_t)i;
        ++g_taken[c];
        g_sum[c] += i;
    }
    return 0;
}

/* ---- one waiter --------------------------------------------------------------------------------- */

static uint32_t g_wm, g_wc;
static volatile uint32_t g_waiting, g_woken;

static uint64_t waiter(uint64_t timeout) {
    sys_mutex_lock(g_wm, 0);
    g_waiting = 1;
    uint32_t rc = 0;
    while (!g_woken) {
        rc = sys_cond_wait(g_wc, timeout);
        if (rc != 0) break;
    }
    sys_mutex_unlock(g_wm);
    return rc;
}

static uint64_t foreign_unlock(uint64_t m) {
    return sys_mutex_unlock((uint32_t)m);
}

int main(void) {
    uint32_t rc = sys_mutex_create(&g_m, NULL);
    vx_printf("mutex create: %08X\n", rc);
    rc = sys_cond_create(&g_not_empty, g_m, NULL);
    vx_printf("cond create: %08X\n", rc);
    rc = sys_cond_create(&g_not_full, g_m, NULL);
    vx_printf("cond create: %08X\n", rc);
    uint64_t pids[PRODUCERS], cids[CONSUMERS];
    for (uint32_t c = 0; c < CONSUMERS; ++c)
        sys_ppu_thread_create(&cids[c], VX_DESC(consumer), c, 1000, 0x10000, VX_THREAD_JOINABLE,
                              "consumer");
    for (uint32_t p = 0; p < PRODUCERS; ++p)
        sys_ppu_thread_create(&pids[p], VX_DESC(producer), p, 1000, 0x10000, VX_THREAD_JOINABLE,
                              "producer");
    uint64_t status;
    for (uint32_t p = 0; p < PRODUCERS; ++p) sys_ppu_thread_join(pids[p], &status);
    for (uint32_t c = 0; c < CONSUMERS; ++c) put(DONE);
    for (uint32_t c = 0; c < CONSUMERS; ++c) sys_ppu_thread_join(cids[c], &status);
    uint32_t taken = 0, disorder = 0;
    uint64_t sum = 0;
    for (uint32_t c = 0; c < CONSUMERS; ++c) {
        taken += g_taken[c];
        disorder += g_disorder[c];
        sum += g_sum[c];
    }
    vx_printf("items taken %u (expected %u), out of order %u, sum %llu (expected %llu), left %u\n",
              taken, PRODUCERS * ITEMS, disorder, (unsigned long long)sum,
              (unsigned long long)PRODUCERS * ITEMS * (ITEMS - 1) / 2, g_count);

    /* a waiter that is signalled answers 0; destroy is refused while it waits */
    sys_mutex_create(&g_wm, NULL);
    sys_cond_create(&g_wc, g_wm, NULL);
    uint64_t w = 0;
    sys_ppu_thread_create(&w, VX_DESC(waiter), 10000000, 1000, 0x10000, VX_THREAD_JOINABLE,
                          "waiter");
    /* the waiter sets g_waiting under the mutex and releases it only inside the wait */
    for (;;) {
        sys_mutex_lock(g_wm, 0);
        if (g_waiting) break;
        sys_mutex_unlock(g_wm);
        sys_timer_usleep(1000);
    }
    vx_printf("destroy while a thread waits: %08X\n", sys_cond_destroy(g_wc));
    uint64_t fu = 0;
    sys_ppu_thread_create(&fu, VX_DESC(foreign_unlock), g_wm, 1000, 0x10000, VX_THREAD_JOINABLE,
                          "foreign");
    status = 0;
    sys_ppu_thread_join(fu, &status);
    vx_printf("unlock by a thread that does not own the mutex: %08X\n", (uint32_t)status);
    g_woken = 1;
    vx_printf("signal: %08X\n", sys_cond_signal(g_wc));
    sys_mutex_unlock(g_wm);
    status = 99;
    uint32_t jrc = sys_ppu_thread_join(w, &status);
    vx_printf("the signalled wait answered %08X (join %08X)\n", (uint32_t)status, jrc);
    vx_printf("destroy after it left: %08X\n", sys_cond_destroy(g_wc));

    /* a signal sent before anyone waits is lost: the later timed wait runs out */
    sys_cond_create(&g_wc, g_wm, NULL);
    g_woken = 0;
    g_waiting = 0;
    sys_cond_signal(g_wc);
    sys_ppu_thread_create(&w, VX_DESC(waiter), 3000, 1000, 0x10000, VX_THREAD_JOINABLE, "late");
    status = 99;
    sys_ppu_thread_join(w, &status);
    vx_printf("a wait after an early signal: %08X\n", (uint32_t)status);
    return 0;
}
