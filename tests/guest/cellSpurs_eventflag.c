/* cellSpurs event flags from guest code: AND and OR waits with their automatic clears, a manual
 * clear mode, TryWait, Sets from a second PPU thread (one waiter, a ping-pong of many rounds, four
 * waiters woken by one Set), the SPU wait slots a Set satisfies, re-initialisation under a waiter,
 * the 65th flag, and an OR wait on no bit. Only results that do not depend on scheduling print. */
#include "vx_sdk.h"
#include "vx_lv2.h"
#include "vx_spurs.h"

#include "spurs_guest.h"

#define ROUNDS 2000u

static vx_spurs g_spurs;
static vx_spurs_taskset g_ts;
static vx_spurs_event_flag g_flags[66];
static volatile uint32_t g_ready;
static uint16_t g_seen[4];

/* One wait on the flag the table names; prints what came back and what stayed set. */
static void wait_case(vx_spurs_event_flag *flag, uint16_t set, uint16_t pattern, uint32_t mode, int try_only) {
    if (set != 0) cellSpursEventFlagSet(flag, set);
    uint16_t p = pattern;
    int32_t rc = try_only ? cellSpursEventFlagTryWait(flag, &p, mode) : cellSpursEventFlagWait(flag, &p, mode);
    vx_printf("%s %s %04X after set %04X: %08X seen %04X events %04X\n", try_only ? "trywait" : "wait",
              mode == 1 ? "AND" : "OR", pattern, set, (uint32_t)rc, p, flag->events);
}

/* Sets the main thread's AND pattern in two halves. */
static uint64_t setter(uint64_t arg) {
    vx_spurs_event_flag *flag = &g_flags[(uint32_t)arg];
    while (g_ready == 0) sys_ppu_thread_yield();
    cellSpursEventFlagSet(flag, 0x0100);
    for (int i = 0; i < 20; ++i) sys_ppu_thread_yield();
    cellSpursEventFlagSet(flag, 0x0200);
    return 0;
}

/* The far side of the ping-pong: waits on flag 3, answers on flag 4. */
static uint64_t ponger(uint64_t arg) {
    (void)arg;
    uint32_t bad = 0;
    for (uint32_t i = 0; i < ROUNDS; ++i) {
        uint16_t p = 0x0001;
        if (cellSpursEventFlagWait(&g_flags[3], &p, 1) != 0 || p != 0x0001) ++bad;
        if (cellSpursEventFlagSet(&g_flags[4], 0x8000) != 0) ++bad;
    }
    return bad;
}

/* Waits in OR mode on its own bit of flag 5. */
static uint64_t bit_waiter(uint64_t arg) {
    uint32_t k = (uint32_t)arg;
    uint16_t p = (uint16_t)(1u << k);
    __atomic_fetch_add(&g_ready, 1, __ATOMIC_SEQ_CST);
    int32_t rc = cellSpursEventFlagWait(&g_flags[5], &p, 0);
    g_seen[k] = p;
    return (uint64_t)(uint32_t)rc;
}

/* Waits for both bits of 0x0500 on flag 6, across a re-initialisation of the flag. */
static uint64_t reinit_waiter(uint64_t arg) {
    (void)arg;
    uint16_t p = 0x0500;
    g_ready = 1;
    int32_t rc = cellSpursEventFlagWait(&g_flags[6], &p, 1);
    g_seen[0] = p;
    return (uint64_t)(uint32_t)rc;
}

int main(void) {
    show("initialize", cellSpursInitialize(&g_spurs, 1, 100, 1000, 0));
    show("create taskset", cellSpursCreateTaskset(&g_spurs, &g_ts, 0, 0, 1));

    /* Automatic clears: AND takes the whole pattern, OR only the pattern bits that were set. */
    show("flag 0 auto clear", cellSpursEventFlagInitialize(0, &g_flags[0], 0, 2));
    uint32_t dir = 99;
    show("direction", cellSpursEventFlagGetDirection(&g_flags[0], &dir));
    vx_printf("direction %u\n", dir);
    wait_case(&g_flags[0], 0x000F, 0x0003, 1, 0);
    wait_case(&g_flags[0], 0x0000, 0x0034, 0, 0);
    wait_case(&g_flags[0], 0x0000, 0x0000, 1, 0);
    wait_case(&g_flags[0], 0x00F0, 0x0088, 1, 0);
    wait_case(&g_flags[0], 0x0000, 0x0000, 0, 0);
    wait_case(&g_flags[0], 0x0000, 0x0000, 0, 1);
    wait_case(&g_flags[0], 0x0000, 0x0100, 1, 1);
    wait_case(&g_flags[0], 0x0000, 0x0050, 1, 1);
    wait_case(&g_flags[0], 0x0000, 0x0050, 0, 1);
    show("clear 0x0020", cellSpursEventFlagClear(&g_flags[0], 0x0020));
    vx_printf("events %04X\n", g_flags[0].events);

    /* Manual clear mode: waits leave the bits; Clear takes them. */
    show("flag 1 manual clear", cellSpursEventFlagInitialize(0, &g_flags[1], 1, 0));
    wait_case(&g_flags[1], 0x0003, 0x0003, 1, 0);
    wait_case(&g_flags[1], 0x0000, 0x0001, 0, 1);
    show("clear 0x0001", cellSpursEventFlagClear(&g_flags[1], 0x0001));
    wait_case(&g_flags[1], 0x0000, 0x0003, 1, 1);

    /* A second PPU thread sets the two halves of the main thread's AND pattern. */
    show("flag 2", cellSpursEventFlagInitialize(0, &g_flags[2], 0, 3));
    uint64_t t = start(setter, 2);
    g_ready = 1;
    uint16_t p = 0x0300;
    show("cross-thread AND wait", cellSpursEventFlagWait(&g_flags[2], &p, 1));
    vx_printf("seen %04X events %04X setter %08X\n", p, g_flags[2].events, join(t));

    /* A ping-pong over two flags: a lost wake would hang, a doubled one would miscount. */
    show("flag 3", cellSpursEventFlagInitialize(0, &g_flags[3], 0, 2));
    show("flag 4", cellSpursEventFlagInitialize(0, &g_flags[4], 0, 2));
    t = start(ponger, 0);
    uint32_t bad = 0;
    for (uint32_t i = 0; i < ROUNDS; ++i) {
        if (cellSpursEventFlagSet(&g_flags[3], 0x0001) != 0) ++bad;
        uint16_t q = 0x8000;
        if (cellSpursEventFlagWait(&g_flags[4], &q, 0) != 0 || q != 0x8000) ++bad;
    }
    uint32_t other = join(t);
    vx_printf("ping-pong %u rounds: %s (events %04X %04X)\n", ROUNDS, bad == 0 && other == 0 ? "pass" : "FAIL",
              g_flags[3].events, g_flags[4].events);

    /* Four threads wait on their own bits; one Set wakes them all and each clears only its bit. */
    show("flag 5", cellSpursEventFlagInitialize(0, &g_flags[5], 0, 2));
    g_ready = 0;
    uint64_t w[4];
    for (uint32_t k = 0; k < 4; ++k) w[k] = start(bit_waiter, k);
    while (g_ready < 4) sys_ppu_thread_yield();
    show("set 0x001F", cellSpursEventFlagSet(&g_flags[5], 0x001F));
    for (uint32_t k = 0; k < 4; ++k) {
        uint32_t rc = join(w[k]);
        vx_printf("waiter %u: %08X got its bit %s\n", k, rc, (g_seen[k] & (1u << k)) != 0 ? "yes" : "no");
    }
    vx_printf("events left %04X\n", g_flags[5].events);

    /* SPU wait slots in the record, as tasks leave them: slot 0 AND on 0x0003 (task 4), slot 1 OR
     * on 0x0030 (task 5), slot 2 an empty mask (task 6), slot 3 already pending (task 7), slot 4
     * unused. A Set satisfies what it can and signals those tasks. */
    show("flag 7 on the taskset", cellSpursEventFlagInitialize(&g_ts, &g_flags[7], 0, 2));
    vx_spurs_event_flag *f = &g_flags[7];
    uint8_t *r = (uint8_t *)f;
    uint16_t *h = (uint16_t *)f;
    h[0x08 / 2] = 0xF000;
    h[0x0A / 2] = 0x8000;
    h[0x02 / 2] = 0x1000;
    h[0x10 / 2] = 0x0003;
    h[0x12 / 2] = 0x0030;
    h[0x14 / 2] = 0x0000;
    h[0x16 / 2] = 0x0001;
    h[0x18 / 2] = 0x0001;
    for (uint32_t j = 0; j < 5; ++j) r[0x50 + j] = (uint8_t)(4 + j);
    show("set 0x0011", cellSpursEventFlagSet(f, 0x0011));
    vx_printf("pending %04X delivered %04X %04X %04X %04X events %04X signals %08X\n", h[0x02 / 2], h[0x30 / 2],
              h[0x32 / 2], h[0x34 / 2], h[0x36 / 2], f->events, be32_at(g_ts.bytes + 0x40));
    show("set 0x0002", cellSpursEventFlagSet(f, 0x0002));
    vx_printf("pending %04X delivered %04X events %04X signals %08X\n", h[0x02 / 2], h[0x30 / 2], f->events,
              be32_at(g_ts.bytes + 0x40));

    /* With a manual clear mode the bits an SPU slot was given stay set. */
    show("flag 8 manual, on the taskset", cellSpursEventFlagInitialize(&g_ts, &g_flags[8], 1, 2));
    h = (uint16_t *)&g_flags[8];
    h[0x08 / 2] = 0x8000;
    h[0x10 / 2] = 0x0001;
    ((uint8_t *)&g_flags[8])[0x50] = 9;
    show("set 0x0001", cellSpursEventFlagSet(&g_flags[8], 0x0001));
    vx_printf("pending %04X delivered %04X events %04X signals %08X\n", h[0x02 / 2], h[0x30 / 2], g_flags[8].events,
              be32_at(g_ts.bytes + 0x40));

    /* Initialising a flag again under its waiter: the waiter keeps sleeping on the same slot and
     * tests the fresh record. */
    show("flag 6", cellSpursEventFlagInitialize(0, &g_flags[6], 0, 2));
    g_ready = 0;
    t = start(reinit_waiter, 0);
    while (g_ready == 0) sys_ppu_thread_yield();
    show("set 0x0100", cellSpursEventFlagSet(&g_flags[6], 0x0100));
    show("re-init under the waiter", cellSpursEventFlagInitialize(0, &g_flags[6], 0, 2));
    show("set 0x0400", cellSpursEventFlagSet(&g_flags[6], 0x0400));
    show("set 0x0100", cellSpursEventFlagSet(&g_flags[6], 0x0100));
    uint32_t rc = join(t);
    vx_printf("waiter: %08X seen %04X events %04X\n", rc, g_seen[0], g_flags[6].events);

    /* 64 flags have wait slots; the 65th has none, and calls on it say so. */
    for (uint32_t i = 9; i < 66; ++i) {
        int32_t e = cellSpursEventFlagInitialize(0, &g_flags[i], 0, 2);
        if (e != 0) {
            vx_printf("flag %u (the %uth): %08X\n", i, i + 1, (uint32_t)e);
            break;
        }
    }
    show("re-init of a known flag", cellSpursEventFlagInitialize(0, &g_flags[0], 0, 2));
    show("set on the 65th", cellSpursEventFlagSet(&g_flags[64], 1));
    p = 1;
    show("wait on the 65th", cellSpursEventFlagWait(&g_flags[64], &p, 1));
    show("trywait on the 65th", cellSpursEventFlagTryWait(&g_flags[64], &p, 1));
    show("clear on the 65th", cellSpursEventFlagClear(&g_flags[64], 1));

    /* Bad records. */
    show("init null", cellSpursEventFlagInitialize(0, 0, 0, 2));
    show("init misaligned", cellSpursEventFlagInitialize(0, (vx_spurs_event_flag *)((uint8_t *)&g_flags[8] + 16), 0, 2));
    show("wait null pattern", cellSpursEventFlagWait(&g_flags[0], 0, 1));
    show("set null", cellSpursEventFlagSet(0, 1));

    show("shutdown taskset", cellSpursShutdownTaskset(&g_ts));
    show("join taskset", cellSpursJoinTaskset(&g_ts));
    show("destroy after join", cellSpursDestroyTaskset(&g_ts));
    show("finalize", cellSpursFinalize(&g_spurs));
    return 0;
}
