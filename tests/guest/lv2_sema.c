/* LV2 semaphores on one thread: argument checks at create, values, posts beyond the maximum,
 * try-waits, waits that time out (each at least as long as asked), and ids that are not live. */
#include "vx_sdk.h"
#include "vx_lv2.h"

/* One thread calls the semaphore functions in turn, so the value at each step follows from the
   posts and waits before it. No other thread can post, so a wait without a limit is made only
   while the value is above 0, and a wait on an empty semaphore carries a timeout. timed_wait
   measures such a wait with now_us, which joins seconds and nanoseconds into microseconds, and
   show_value prints the count in between. */
static uint64_t now_us(void) {
    uint64_t sec = 0, nsec = 0;
    sys_time_get_current_time(&sec, &nsec);
    return sec * 1000000u + nsec / 1000u;
}

static void show_value(uint32_t id) {
    /* Preset to a value that no semaphore here holds, so a failed call that writes nothing is
       visible. */
    int32_t v = -99;
    uint32_t rc = sys_semaphore_get_value(id, &v);
    vx_printf("  value: rc %08X value %d\n", rc, v);
}

static void timed_wait(uint32_t id, uint64_t timeout_us) {
    uint64_t t0 = now_us();
    uint32_t rc = sys_semaphore_wait(id, timeout_us);
    uint64_t waited = now_us() - t0;
    vx_printf("wait(%llu us) on an empty semaphore: %08X, waited at least the timeout: %s\n",
              (unsigned long long)timeout_us, rc, waited >= timeout_us ? "yes" : "no");
}

int main(void) {
    vx_sem_attr attr = {VX_SYNC_PRIORITY, 0, "sema1"};
    /* A marker for the refused creates below. It is not set again between them, so one create that
       overwrites it turns the later rows to "no" as well. */
    uint32_t id = 0xDEAD;

    /* Pairs of initial value and maximum: initial above maximum, maximum 0, negative initial,
       negative maximum. */
    static const int32_t bad[][2] = {{3, 2}, {0, 0}, {-1, 5}, {1, -1}};
    for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        uint32_t rc = sys_semaphore_create(&id, &attr, bad[i][0], bad[i][1]);
        vx_printf("create(initial %d, max %d): %08X id untouched: %s\n", bad[i][0], bad[i][1], rc,
                  id == 0xDEAD ? "yes" : "no");
    }

    uint32_t rc = sys_semaphore_create(&id, &attr, 1, 2);
    vx_printf("create(1, 2): %08X id %u\n", rc, id);
    show_value(id);
    /* 1 + 2 would pass the maximum of 2; the value printed next shows whether a refused post still
       added a part. */
    vx_printf("post 2 onto 1 of max 2: %08X\n", sys_semaphore_post(id, 2));
    show_value(id);
    vx_printf("post 0: %08X\n", sys_semaphore_post(id, 0));
    vx_printf("post -1: %08X\n", sys_semaphore_post(id, -1));
    /* 1 + 1 reaches the maximum exactly. The trywait and the wait below then take the value from 2
       to 0 without blocking. */
    vx_printf("post 1: %08X\n", sys_semaphore_post(id, 1));
    show_value(id);
    vx_printf("trywait: %08X\n", sys_semaphore_trywait(id));
    vx_printf("wait (no limit): %08X\n", sys_semaphore_wait(id, 0));
    show_value(id);
    vx_printf("trywait on 0: %08X\n", sys_semaphore_trywait(id));

    timed_wait(id, 3000);
    timed_wait(id, 1);
    timed_wait(id, 20000);

    /* Makes the value 1, so the wait with a timeout has something to take and need not run out its
       3000 us. */
    vx_printf("post 1: %08X\n", sys_semaphore_post(id, 1));
    vx_printf("wait(3000 us) on 1: %08X\n", sys_semaphore_wait(id, 3000));
    show_value(id);

    uint32_t id2 = 0;
    vx_sem_attr attr2 = {0, 0, "sema2"};
    rc = sys_semaphore_create(&id2, &attr2, 5, 0x7FFFFFFF);
    vx_printf("create(5, 0x7FFFFFFF): %08X id %u\n", rc, id2);
    show_value(id2);
    /* Takes the value from 5 to 0, so that the post of 0x7FFFFFFF lands exactly on the maximum.
       One more would overflow a signed 32-bit sum. */
    for (int i = 0; i < 5; ++i) sys_semaphore_wait(id2, 0);
    vx_printf("after five waits, trywait: %08X\n", sys_semaphore_trywait(id2));
    vx_printf("post 0x7FFFFFFF: %08X\n", sys_semaphore_post(id2, 0x7FFFFFFF));
    vx_printf("post 1 more: %08X\n", sys_semaphore_post(id2, 1));
    show_value(id2);

    vx_printf("destroy %u: %08X\n", id, sys_semaphore_destroy(id));
    vx_printf("wait on the destroyed id: %08X\n", sys_semaphore_wait(id, 1000));
    vx_printf("trywait on the destroyed id: %08X\n", sys_semaphore_trywait(id));
    vx_printf("post on the destroyed id: %08X\n", sys_semaphore_post(id, 1));
    vx_printf("destroy again: %08X\n", sys_semaphore_destroy(id));
    static const uint32_t bad_ids[] = {0, 257, 0xFFFFFFFFu};
    for (unsigned i = 0; i < 3; ++i) {
        vx_printf("id %u: wait %08X trywait %08X post %08X value %08X\n", bad_ids[i],
                  sys_semaphore_wait(bad_ids[i], 1000), sys_semaphore_trywait(bad_ids[i]),
                  sys_semaphore_post(bad_ids[i], 1), sys_semaphore_get_value(bad_ids[i], NULL));
    }

    uint32_t id3 = 0;
    /* id was destroyed above while id2 is still live, so the freed id is the one expected back. */
    rc = sys_semaphore_create(&id3, NULL, 0, 1);
    vx_printf("create without attribute reuses the freed id: %08X id %u\n", rc, id3);
    vx_printf("destroy %u: %08X, destroy %u: %08X\n", id3, sys_semaphore_destroy(id3), id2,
              sys_semaphore_destroy(id2));
    return 0;
}
