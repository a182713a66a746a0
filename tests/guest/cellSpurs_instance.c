/* cellSpurs from guest code: a fifth instance and a busy re-initialisation, attribute counts 7 and
 * 9, workload ids shared by two instances, the ninth argument of the workload attribute taken from
 * the caller's stack, a ready-count compare-and-swap that fails, and event flags that one guest
 * thread waits on while another sets them. */
#include "vx_sdk.h"
#include "vx_lv2.h"
#include "vx_spurs.h"

static vx_spurs g_spurs[5];
static vx_spurs_attribute g_attr;
static vx_spurs_workload_attribute g_wattr;
/* Flag 0 serves the threaded wait, the loop at the end of main tries 1 to 64, and 65 is never
   initialised. */
static vx_spurs_event_flag g_flags[66];
static uint8_t g_pm[256] __attribute__((aligned(128)));
/* Raised just before the wait call, so a nonzero value tells main that the waiter is running, not
   that it has already blocked. */
static volatile uint32_t g_waiting;
static uint16_t g_seen;

static void show(const char *what, int32_t rc) { vx_printf("%s: %08X\n", what, (uint32_t)rc); }

static uint64_t waiter(uint64_t arg) {
    uint16_t pattern = (uint16_t)arg;
    g_waiting = 1;
    int32_t rc = cellSpursEventFlagWait(&g_flags[0], &pattern, 1);
    g_seen = pattern;
    /* Going through uint32_t keeps a negative code from being sign-extended into the upper half of
       the status. */
    return (uint64_t)(uint32_t)rc;
}

int main(void) {
    show("attribute 7", cellSpursAttributeInitialize(&g_attr, 7, 100, 1000, 0));
    show("initialize with 7", cellSpursInitializeWithAttribute(&g_spurs[0], &g_attr));
    show("attribute 9", cellSpursAttributeInitialize(&g_attr, 9, 100, 1000, 0));
    show("initialize with 9 (one SPU)", cellSpursInitializeWithAttribute(&g_spurs[0], &g_attr));
    uint32_t n = 0;
    cellSpursGetNumSpuThread(&g_spurs[0], &n);
    vx_printf("SPUs: %u\n", n);
    show("busy re-init", cellSpursInitialize(&g_spurs[0], 2, 100, 1000, 0));
    for (int i = 1; i < 4; ++i) show("initialize", cellSpursInitialize(&g_spurs[i], 1, 100, 1000, 0));
    /* Comes after records 0 to 3 and before any finalize, so it asks for a fifth instance beside
       the other four. */
    show("fifth instance", cellSpursInitialize(&g_spurs[4], 1, 100, 1000, 0));

    uint32_t a = 99, b = 99;
    show("add to 0", cellSpursAddWorkload(&g_spurs[0], &a, g_pm, sizeof g_pm, 0, 0, 1, 1));
    show("add to 1", cellSpursAddWorkload(&g_spurs[1], &b, g_pm, sizeof g_pm, 0, 0, 1, 1));
    vx_printf("wids %u %u\n", a, b);
    /* b was handed out for g_spurs[1]. The ready-count calls below still need workload a on
       g_spurs[0]. */
    show("remove other instance's", cellSpursRemoveWorkload(&g_spurs[0], b));

    /* The eighth and ninth arguments differ, 1 and 2, so a value taken from the wrong place shows
       in the max contention byte printed below. */
    show("workload attribute", _cellSpursWorkloadAttributeInitialize(&g_wattr, 1, 0x300000, g_pm, sizeof g_pm,
                                                                     0x1234, 0, 1, 2));
    uint32_t c = 99;
    show("add with attribute", cellSpursAddWorkloadWithAttribute(&g_spurs[0], &c, &g_wattr));
    vx_printf("wid %u max contention %u\n", c, g_spurs[0].bytes[0x50 + c]);

    show("ready store", cellSpursReadyCountStore(&g_spurs[0], a, 3));
    uint32_t old = 0;
    /* The stored count is 3 and 5 is expected, so the swap to 1 must not happen: old should come
       back as 3 and the count byte stay 3. */
    show("cas 5 -> 1", cellSpursReadyCountCompareAndSwap(&g_spurs[0], a, &old, 5, 1));
    vx_printf("old %u count %u\n", old, g_spurs[0].bytes[a]);

    for (int i = 1; i < 4; ++i) show("finalize", cellSpursFinalize(&g_spurs[i]));
    show("finalize again", cellSpursFinalize(&g_spurs[1]));
    /* Instance 0 is still up, so this attempt depends on the places that the three finalizes gave
       back. */
    show("fifth now", cellSpursInitialize(&g_spurs[4], 1, 100, 1000, 0));
    show("finalize", cellSpursFinalize(&g_spurs[4]));
    show("finalize", cellSpursFinalize(&g_spurs[0]));

    /* Event flags: an AND wait in another thread, satisfied by two Sets. */
    show("flag init", cellSpursEventFlagInitialize(0, &g_flags[0], 0, 2));
    show("flag init misaligned", cellSpursEventFlagInitialize(0, (vx_spurs_event_flag *)((uint8_t *)&g_flags[1] + 8), 0, 2));
    uint64_t id = 0;
    sys_ppu_thread_create(&id, VX_DESC(waiter), 0x0300, 1000, 0x10000, VX_THREAD_JOINABLE, "ef");
    while (g_waiting == 0) sys_ppu_thread_yield();
    /* 0x0100 covers only half of the awaited 0x0300. Adding 0x0204 makes 0x0304, which covers it
       and brings in 0x0004, a bit the waiter did not ask for. */
    show("set 0x0100", cellSpursEventFlagSet(&g_flags[0], 0x0100));
    show("set 0x0204", cellSpursEventFlagSet(&g_flags[0], 0x0204));
    uint64_t status = 0;
    sys_ppu_thread_join(id, &status);
    vx_printf("wait %08X saw %04X events now %04X\n", (uint32_t)status, g_seen, g_flags[0].events);
    uint16_t p = 0x0010;
    show("trywait unmet", cellSpursEventFlagTryWait(&g_flags[0], &p, 0));
    /* No other thread is left to set a bit, so the test relies on this call returning at once for
       an empty pattern. */
    p = 0;
    show("OR wait on no bit", cellSpursEventFlagWait(&g_flags[0], &p, 0));
    for (int i = 1; i < 65; ++i) {
        int32_t rc = cellSpursEventFlagInitialize(0, &g_flags[i], 0, 2);
        if (rc != 0) {
            vx_printf("flag %d: %08X\n", i, (uint32_t)rc);
            break;
        }
    }
    show("set on a 66th flag", cellSpursEventFlagSet(&g_flags[65], 1));
    return 0;
}
