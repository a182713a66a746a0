/* LV2 timers posting into an event queue: the event words given at connection, data3 advancing by
 * exactly one period per event, start and stop rules, a started timer that is not connected, a
 * timer whose queue was destroyed (and its slot reused), and ids that are not live. */
#include "vx_sdk.h"
#include "vx_lv2.h"

/* Keeps receiving until a receive fails, so timeout_us limits the wait for each event and not the
   whole count. With 30000 the loop ends at the first gap of 30 ms; a timer posting every 2 ms into
   q would keep it going. */
static uint32_t count_events(uint32_t q, uint64_t timeout_us) {
    vx_event ev;
    uint32_t n = 0;
    while (sys_event_queue_receive(q, &ev, timeout_us) == 0) ++n;
    return n;
}

int main(void) {
    uint32_t t = 0, q = 0;
    uint32_t rc = sys_timer_create(&t);
    vx_printf("timer create: %08X id %u\n", rc, t);
    rc = sys_event_queue_create(&q, NULL, 0, 64);
    vx_printf("queue create: %08X id %u\n", rc, q);
    vx_printf("start with period 0: %08X\n", sys_timer_start(t, 0, 0));
    vx_printf("connect to queue 0: %08X, to queue 129: %08X\n",
              sys_timer_connect_event_queue(t, 0, 1, 2, 3),
              sys_timer_connect_event_queue(t, 129, 1, 2, 3));
    vx_printf("connect: %08X\n", sys_timer_connect_event_queue(t, q, 0xAB, 0x11, 0x22));
    vx_printf("start 5000 us: %08X\n", sys_timer_start(t, 0, 5000));
    vx_printf("start again while running: %08X\n", sys_timer_start(t, 0, 5000));

    vx_event ev[6];
    uint32_t ok = 1;
    /* Each receive may wait 2 s for a 5 ms period, so a slow machine delays the test without
       failing it. */
    for (int i = 0; i < 6; ++i) {
        rc = sys_event_queue_receive(q, &ev[i], 2000000);
        if (rc != 0) {
            vx_printf("event %d: %08X\n", i, rc);
            /* ev has no initialiser, so the comparisons below may run only if all six receives
               filled their entry. */
            ok = 0;
        }
    }
    if (ok) {
        vx_printf("event words: source %llx data1 %llx data2 %llx\n",
                  (unsigned long long)ev[0].source, (unsigned long long)ev[0].data1,
                  (unsigned long long)ev[0].data2);
        uint32_t same = 1;
        /* Starts at 1 because each step needs a predecessor: six events give five differences.
           Printing differences keeps the absolute time out of the output. */
        for (int i = 1; i < 6; ++i) {
            if (ev[i].source != ev[0].source || ev[i].data1 != ev[0].data1 ||
                ev[i].data2 != ev[0].data2)
                same = 0;
            vx_printf("data3 step %d: %llu\n", i, (unsigned long long)(ev[i].data3 - ev[i - 1].data3));
        }
        vx_printf("all six carry the same words: %s\n", same ? "yes" : "no");
    }
    /* The first stop has a statement of its own because C leaves the order of evaluating arguments
       open; with both stops inside one vx_printf, either could run first. The drain and the
       destroy of ta below are split off for the same reason. */
    rc = sys_timer_stop(t);
    vx_printf("stop: %08X, stop again: %08X\n", rc, sys_timer_stop(t));
    /* Events posted before the stop may still be queued; they are removed here so that the count
       covers only later ones. */
    rc = sys_event_queue_drain(q);
    vx_printf("drain: %08X; nothing arrives after the stop: %u events in 30 ms\n", rc,
              count_events(q, 30000));

    vx_printf("disconnect: %08X\n", sys_timer_disconnect_event_queue(t));
    vx_printf("start while disconnected: %08X\n", sys_timer_start(t, 0, 2000));
    vx_printf("  events in 30 ms: %u\n", count_events(q, 30000));
    vx_printf("stop: %08X\n", sys_timer_stop(t));

    /* the timer's queue is destroyed and its id taken by a new queue: the timer posts nothing */
    vx_printf("connect again: %08X\n", sys_timer_connect_event_queue(t, q, 0xCD, 0, 0));
    vx_printf("destroy queue %u: %08X\n", q, sys_event_queue_destroy(q));
    uint32_t q2 = 0;
    rc = sys_event_queue_create(&q2, NULL, 0, 64);
    /* The case depends on the new queue getting the old id, so the output says whether it did. */
    vx_printf("new queue: %08X id %u (same id: %s)\n", rc, q2, q2 == q ? "yes" : "no");
    vx_printf("start: %08X\n", sys_timer_start(t, 0, 2000));
    /* A timer that found its queue by id alone would post here every 2 ms. */
    vx_printf("  events in the new queue in 30 ms: %u\n", count_events(q2, 30000));
    vx_printf("destroy while running: %08X\n", sys_timer_destroy(t));

    static const uint32_t bad_ids[] = {0, 65, 0xFFFFFFFFu};
    /* The bound is the length of bad_ids and has to change with it. */
    for (unsigned i = 0; i < 3; ++i) {
        uint32_t b = bad_ids[i];
        vx_printf("timer %u: start %08X stop %08X connect %08X disconnect %08X destroy %08X\n", b,
                  sys_timer_start(b, 0, 1000), sys_timer_stop(b),
                  sys_timer_connect_event_queue(b, q2, 0, 0, 0),
                  sys_timer_disconnect_event_queue(b), sys_timer_destroy(b));
    }
    /* t still holds the id of the timer destroyed above. */
    vx_printf("the destroyed timer: start %08X destroy %08X\n", sys_timer_start(t, 0, 1000),
              sys_timer_destroy(t));

    /* two timers into one queue */
    uint32_t ta = 0, tb = 0;
    sys_timer_create(&ta);
    sys_timer_create(&tb);
    /* The source words 1 and 2 are how the loop below tells the timers apart in their shared
       queue. */
    sys_timer_connect_event_queue(ta, q2, 1, 0, 0);
    sys_timer_connect_event_queue(tb, q2, 2, 0, 0);
    sys_timer_start(ta, 0, 3000);
    sys_timer_start(tb, 0, 4000);
    uint32_t from_a = 0, from_b = 0;
    /* Runs until the slower timer has its five events; by then the 3 ms timer has normally posted
       more, hence "at least 5" in the output. */
    while (from_a < 5 || from_b < 5) {
        vx_event e;
        /* Two seconds without an event end the loop, so a silent timer gives "no" and not a hang. */
        if (sys_event_queue_receive(q2, &e, 2000000) != 0) break;
        if (e.source == 1) ++from_a;
        if (e.source == 2) ++from_b;
    }
    vx_printf("two timers: at least 5 events from each: %s\n",
              from_a >= 5 && from_b >= 5 ? "yes" : "no");
    rc = sys_timer_destroy(ta);
    vx_printf("destroy both: %08X %08X, queue %08X\n", rc, sys_timer_destroy(tb),
              sys_event_queue_destroy(q2));
    return 0;
}
