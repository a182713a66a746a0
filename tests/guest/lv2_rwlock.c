/* LV2 read/write locks: shared and exclusive holds on one thread (EDEADLK for the writer's own
 * requests, EBUSY for try calls that cannot get in, EPERM for a write unlock without the hold),
 * the same checks from another thread, and readers that never see a half-done write while writers
 * update two counters. */
#include "vx_sdk.h"
#include "vx_lv2.h"

/* The main thread walks one lock through read and write holds, then sets four readers and two
   writers loose on it. run_other runs a helper thread while main keeps its hold, and the helper
   returns a bit mask in which 7 means that all three checks matched. In the contended part g_a
   equals g_b whenever no writer holds the lock, so a reader that sees them differ has met a
   half-done write. The lock must be free when those threads start, because they wait for it
   without a limit. */
#define READERS 4
#define WRITERS 2
#define WRITES 300

static uint32_t g_rw;
static volatile uint32_t g_a, g_b;
static volatile uint32_t g_writers_done;
/* Each reader writes only its own element, and main reads an element after joining that reader, so
   no lock guards them. */
static uint32_t g_torn[READERS], g_reads[READERS];

static uint64_t writer(uint64_t arg) {
    (void)arg;
    for (uint32_t i = 0; i < WRITES; ++i) {
        sys_rwlock_wlock(g_rw, 0);
        g_a = g_a + 1;
        /* Gives up the processor between the two increments in every 16th round, while g_a is one
           ahead of g_b, so that a reader let in wrongly would be likely to see it. */
        if ((i & 15) == 0) sys_ppu_thread_yield();
        g_b = g_b + 1;
        sys_rwlock_wunlock(g_rw);
    }
    return 0;
}

static uint64_t reader(uint64_t r) {
    for (;;) {
        /* Read before the lock is taken, so the pass that sees the flag still does a whole read. A
           reader that starts after the writers have finished thus still counts one read. */
        uint32_t done = g_writers_done;
        sys_rwlock_rlock(g_rw, 0);
        uint32_t a = g_a;
        /* Yields between the two loads to give a writer the chance to change the counters if the
           read lock did not keep it out. */
        sys_ppu_thread_yield();
        uint32_t b = g_b;
        sys_rwlock_runlock(g_rw);
        if (a != b) ++g_torn[r];
        ++g_reads[r];
        if (done) break;
        /* outside the lock, so that the writers get their turns */
        sys_timer_usleep(50);
    }
    return 0;
}

/* From another thread while this one holds the write lock. */
static uint64_t other(uint64_t arg) {
    (void)arg;
    uint32_t r1 = sys_rwlock_wunlock(g_rw);
    uint32_t r2 = sys_rwlock_tryrlock(g_rw);
    uint32_t r3 = sys_rwlock_trywlock(g_rw);
    /* One bit per check: 1 + 2 + 4 = 7 if all match. A tryrlock that got in would leave 5. */
    return (uint64_t)(r1 == VX_EPERM) | (uint64_t)(r2 == VX_EBUSY) << 1 |
           (uint64_t)(r3 == VX_EBUSY) << 2;
}

/* From another thread while this one holds a read lock. */
static uint64_t other_reader(uint64_t arg) {
    (void)arg;
    uint32_t r1 = sys_rwlock_tryrlock(g_rw);
    /* Gives back this thread's own read hold, so the trywlock after it meets only the holds of the
       main thread. */
    uint32_t r2 = sys_rwlock_runlock(g_rw);
    uint32_t r3 = sys_rwlock_trywlock(g_rw);
    return (uint64_t)(r1 == 0) | (uint64_t)(r2 == 0) << 1 | (uint64_t)(r3 == VX_EBUSY) << 2;
}

/* Main blocks in the join until the helper ends, so its own hold on the lock stays the same during
   the checks. Status starts at 0, which cannot pass for the expected 7. */
static uint64_t run_other(uint64_t desc) {
    uint64_t t = 0, status = 0;
    sys_ppu_thread_create(&t, (vx_addr)desc, 0, 1000, 0x10000, VX_THREAD_JOINABLE, "other");
    sys_ppu_thread_join(t, &status);
    return status;
}

int main(void) {
    vx_rwlock_attr attr = {VX_SYNC_PRIORITY, 0, "rwlock1"};
    uint32_t rc = sys_rwlock_create(&g_rw, &attr);
    vx_printf("create: %08X id %u\n", rc, g_rw);
    vx_printf("rlock %08X\n", sys_rwlock_rlock(g_rw, 0));
    vx_printf("tryrlock (second read hold) %08X\n", sys_rwlock_tryrlock(g_rw));
    vx_printf("trywlock while read-held %08X\n", sys_rwlock_trywlock(g_rw));
    vx_printf("wunlock while read-held %08X\n", sys_rwlock_wunlock(g_rw));
    vx_printf("another thread: tryrlock, runlock, trywlock as expected: %llx\n",
              (unsigned long long)run_other(VX_DESC(other_reader)));
    /* Two releases match the two read holds taken above; with either one left, the wlock below
       would wait forever. */
    vx_printf("runlock %08X\n", sys_rwlock_runlock(g_rw));
    vx_printf("runlock %08X\n", sys_rwlock_runlock(g_rw));

    vx_printf("wlock %08X\n", sys_rwlock_wlock(g_rw, 0));
    vx_printf("wlock again %08X\n", sys_rwlock_wlock(g_rw, 1000));
    vx_printf("trywlock again %08X\n", sys_rwlock_trywlock(g_rw));
    /* No limit is given, so this line prints only if the call answers at once instead of waiting
       for its own thread's hold. */
    vx_printf("rlock by the writer %08X\n", sys_rwlock_rlock(g_rw, 0));
    vx_printf("tryrlock by the writer %08X\n", sys_rwlock_tryrlock(g_rw));
    vx_printf("another thread: wunlock EPERM, tryrlock EBUSY, trywlock EBUSY: %llx\n",
              (unsigned long long)run_other(VX_DESC(other)));
    vx_printf("wunlock %08X\n", sys_rwlock_wunlock(g_rw));
    vx_printf("wunlock again %08X\n", sys_rwlock_wunlock(g_rw));
    vx_printf("trywlock %08X\n", sys_rwlock_trywlock(g_rw));
    vx_printf("wunlock %08X\n", sys_rwlock_wunlock(g_rw));

    uint64_t w[WRITERS], r[READERS], status;
    for (uint32_t i = 0; i < READERS; ++i)
        sys_ppu_thread_create(&r[i], VX_DESC(reader), i, 1000, 0x10000, VX_THREAD_JOINABLE, "r");
    for (uint32_t i = 0; i < WRITERS; ++i)
        sys_ppu_thread_create(&w[i], VX_DESC(writer), i, 1000, 0x10000, VX_THREAD_JOINABLE, "w");
    for (uint32_t i = 0; i < WRITERS; ++i) sys_ppu_thread_join(w[i], &status);
    /* Set only after both writers are joined, so a reader's last pass sees the final counters.
       Readers loop until they see it, so joining them earlier would never return. */
    g_writers_done = 1;
    uint32_t torn = 0, all_read = 1;
    for (uint32_t i = 0; i < READERS; ++i) {
        sys_ppu_thread_join(r[i], &status);
        torn += g_torn[i];
        all_read &= g_reads[i] > 0;
    }
    vx_printf("counters %u %u (expected %u), torn reads %u, every reader read: %s\n", g_a, g_b,
              WRITERS * WRITES, torn, all_read ? "yes" : "no");

    rc = sys_rwlock_destroy(g_rw);
    vx_printf("destroy %08X\n", rc);
    /* The lock just destroyed, then 0 and 257. The calls in the print may run in any order, as
       none of them has a live lock to change. */
    uint32_t ids[3] = {g_rw, 0, 257};
    for (unsigned i = 0; i < 3; ++i) {
        uint32_t b = ids[i];
        vx_printf("id %u: rlock %08X tryrlock %08X runlock %08X wlock %08X trywlock %08X "
                  "wunlock %08X destroy %08X\n",
                  b, sys_rwlock_rlock(b, 0), sys_rwlock_tryrlock(b), sys_rwlock_runlock(b),
                  sys_rwlock_wlock(b, 0), sys_rwlock_trywlock(b), sys_rwlock_wunlock(b),
                  sys_rwlock_destroy(b));
    }
    return 0;
}
