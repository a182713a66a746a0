/* LV2 mutexes and condition variables on one thread: relocking a non-recursive mutex, recursion
 * levels, unlocks by a non-owner, destroy of a held mutex, condition waits that time out with the
 * mutex held again at the same depth, waits without the mutex, and ids that are not live. */
#include "vx_sdk.h"
#include "vx_lv2.h"

int main(void) {
    /* The two attributes differ in recursion and name alone, so differences between the plain and
       recursive results come from the recursion setting. */
    vx_mutex_attr plain = {VX_SYNC_PRIORITY, VX_SYNC_NOT_RECURSIVE, 0, 0, 0, "mutex1"};
    vx_mutex_attr rec = {VX_SYNC_PRIORITY, VX_SYNC_RECURSIVE, 0, 0, 0, "mutex2"};
    uint32_t m = 0, r = 0;
    uint32_t rc = sys_mutex_create(&m, &plain);
    vx_printf("create plain: %08X id %u\n", rc, m);
    rc = sys_mutex_create(&r, &rec);
    vx_printf("create recursive: %08X id %u\n", rc, r);

    vx_printf("plain: lock %08X\n", sys_mutex_lock(m, 0));
    /* No other thread exists to release the mutex, so this call has to answer with an error, as
       blocking would hang the test. */
    vx_printf("plain: lock again %08X\n", sys_mutex_lock(m, 0));
    vx_printf("plain: lock again with a timeout %08X\n", sys_mutex_lock(m, 5000));
    vx_printf("plain: trylock while held %08X\n", sys_mutex_trylock(m));
    /* Has to be refused: the same mutex is used again below and later carries a condition
       variable. */
    vx_printf("plain: destroy while held %08X\n", sys_mutex_destroy(m));
    vx_printf("plain: unlock %08X\n", sys_mutex_unlock(m));
    /* Nobody owns the mutex any more, so this checks the answer for an unlock without ownership. */
    vx_printf("plain: unlock again %08X\n", sys_mutex_unlock(m));
    vx_printf("plain: trylock %08X\n", sys_mutex_trylock(m));
    vx_printf("plain: unlock %08X\n", sys_mutex_unlock(m));
    vx_printf("plain: lock with a timeout %08X\n", sys_mutex_lock(m, 1000));
    vx_printf("plain: unlock %08X\n", sys_mutex_unlock(m));

    for (int i = 1; i <= 3; ++i) vx_printf("recursive: lock %d %08X\n", i, sys_mutex_lock(r, 0));
    vx_printf("recursive: trylock %08X\n", sys_mutex_trylock(r));
    /* Three locks and one trylock make depth 4, so the fifth unlock is one too many. */
    for (int i = 1; i <= 5; ++i) vx_printf("recursive: unlock %d %08X\n", i, sys_mutex_unlock(r));

    /* condition variables */
    vx_cond_attr cattr = {0, 0, "cond1"};
    uint32_t c = 0;
    rc = sys_cond_create(&c, m, &cattr);
    vx_printf("cond create on %u: %08X id %u\n", m, rc, c);
    /* The marker shows whether a failed create still writes an id. */
    uint32_t cbad = 0xDEAD;
    rc = sys_cond_create(&cbad, 9999, &cattr);
    vx_printf("cond create on mutex 9999: %08X id untouched: %s\n", rc,
              cbad == 0xDEAD ? "yes" : "no");
    vx_printf("signal with no waiter %08X, signal all %08X\n", sys_cond_signal(c),
              sys_cond_signal_all(c));
    /* The mutex was released above, so the call should fail on ownership and not wait. */
    vx_printf("wait without the mutex %08X\n", sys_cond_wait(c, 1000));
    sys_mutex_lock(m, 0);
    /* Nobody signals, so the wait has to time out, taking the mutex again before it returns. */
    vx_printf("wait 2000 us holding the mutex %08X\n", sys_cond_wait(c, 2000));
    {
        /* The results are stored one by one because the order matters: the trylock fails while the
           mutex is held, the first unlock frees it and the second is refused. Argument evaluation
           order would not guarantee this. */
        uint32_t a = sys_mutex_trylock(m);
        uint32_t b = sys_mutex_unlock(m);
        uint32_t d = sys_mutex_unlock(m);
        vx_printf("  the mutex is held again: trylock %08X unlock %08X unlock %08X\n", a, b, d);
    }

    uint32_t c2 = 0;
    rc = sys_cond_create(&c2, r, NULL);
    vx_printf("cond create on the recursive mutex: %08X id %u\n", rc, c2);
    sys_mutex_lock(r, 0);
    sys_mutex_lock(r, 0);
    vx_printf("wait 1500 us at depth 2 %08X\n", sys_cond_wait(c2, 1500));
    /* The wait gave up both levels and must restore both, so two unlocks succeed and the third
       fails. */
    for (int i = 1; i <= 3; ++i) vx_printf("  unlock %d %08X\n", i, sys_mutex_unlock(r));

    /* Stored first so that the repeated destroy in the next statement is certain to come second. */
    rc = sys_cond_destroy(c);
    vx_printf("cond destroy %08X, again %08X\n", rc, sys_cond_destroy(c));
    vx_printf("signal on the destroyed cond %08X, wait %08X\n", sys_cond_signal(c),
              sys_cond_wait(c, 1000));
    vx_printf("cond destroy %u %08X\n", c2, sys_cond_destroy(c2));

    {
        /* Again one statement per call: the lock, the unlock and the second destroy must all meet
           an id that is already gone. */
        uint32_t a = sys_mutex_destroy(m);
        uint32_t b = sys_mutex_lock(m, 0);
        uint32_t d = sys_mutex_unlock(m);
        uint32_t e = sys_mutex_destroy(m);
        vx_printf("destroy plain %08X, lock it %08X, unlock %08X, destroy again %08X\n", a, b, d,
                  e);
    }
    static const uint32_t bad_ids[] = {0, 8193, 0xFFFFFFFFu};
    for (unsigned i = 0; i < 3; ++i) {
        uint32_t b = bad_ids[i];
        /* Each call gets an id expected to be dead, so their order has no effect. The last one
           takes the same number as a condition id. */
        vx_printf("id %u: lock %08X trylock %08X unlock %08X destroy %08X cond wait %08X\n", b,
                  sys_mutex_lock(b, 0), sys_mutex_trylock(b), sys_mutex_unlock(b),
                  sys_mutex_destroy(b), sys_cond_wait(b, 1000));
    }
    uint32_t again = 0;
    rc = sys_mutex_create(&again, NULL);
    {
        uint32_t a = sys_mutex_lock(again, 0);
        /* A refused second lock adds no level, so the single unlock below is enough before the
           destroy. */
        uint32_t b = sys_mutex_lock(again, 0);
        vx_printf("create without attribute reuses id %u: %08X; it is not recursive: lock %08X "
                  "lock %08X\n",
                  again, rc, a, b);
    }
    sys_mutex_unlock(again);
    rc = sys_mutex_destroy(again);
    /* The recursive mutex is back at depth 0 and its condition was destroyed above, so nothing
       should hold up its destroy. */
    vx_printf("destroy %08X %08X\n", rc, sys_mutex_destroy(r));
    return 0;
}
