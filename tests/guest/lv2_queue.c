/* LV2 event queues and ports on one thread: depths (size 0 and above 127 give 127, size 1 refuses
 * the second event), push order across ring wrap-around, the event in registers and in memory,
 * try-receive counts, receive timeouts of both ranges, port connection errors, the routing of a
 * send on a free port into the queue of the same id, drain, and ids that are not live. */
#include "vx_sdk.h"
#include "vx_lv2.h"

/* One thread drives event ports and queues through a fixed script and prints the answers, so a
   printed line often depends on the state earlier calls left. Events go in through a port
   connected to a queue and come out by receive or tryreceive. No second thread can send, so an
   unlimited receive is placed only after a send. fill and drain_count measure a queue's depth from
   both ends, and now_us joins seconds and nanoseconds into microseconds to time a wait. The ids in
   p1, q1, p2 and q2 stay in use across sections, so moving a destroy changes what later lines
   test. */
static uint64_t now_us(void) {
    uint64_t sec = 0, nsec = 0;
    sys_time_get_current_time(&sec, &nsec);
    return sec * 1000000u + nsec / 1000u;
}

/* Prints the four fields whatever rc is, so after a failed call it shows what the caller's struct
   already held. */
static void show_event(const char *what, uint32_t rc, const vx_event *e) {
    vx_printf("%s: %08X {%llx, %llx, %llx, %llx}\n", what, rc, (unsigned long long)e->source,
              (unsigned long long)e->data1, (unsigned long long)e->data2,
              (unsigned long long)e->data3);
}

/* Sends on the port until the queue refuses; answers how many went in. */
static uint32_t fill(uint32_t port) {
    /* Any nonzero answer ends the count, not only a full queue. The bound of 1000 stops the loop
       if a queue never refuses. */
    uint32_t n = 0;
    while (n < 1000 && sys_event_port_send(port, n, 0, 0) == 0) ++n;
    return n;
}

/* Empties the queue in batches of up to 8 and adds up the counts: 127 events come as fifteen
   batches of 8, one of 7, then an empty one that ends the loop. */
static uint32_t drain_count(uint32_t q) {
    uint32_t total = 0, got = 0;
    vx_event evs[8];
    do {
        /* Cleared before each call, so a failing call that writes no count ends the loop instead
           of adding the previous batch again. */
        got = 0;
        sys_event_queue_tryreceive(q, evs, 8, &got);
        total += got;
    } while (got != 0);
    return total;
}

int main(void) {
    vx_queue_attr attr = {VX_SYNC_PRIORITY, 1, "queue1"};
    uint32_t q1 = 0, p1 = 0;
    uint32_t rc = sys_event_queue_create(&q1, &attr, 0x1234, 1);
    vx_printf("queue create size 1: %08X id %u\n", rc, q1);
    rc = sys_event_port_create(&p1, 1, 0xABCDEF0012345678ull);
    vx_printf("port create: %08X id %u\n", rc, p1);
    vx_printf("send before connecting: %08X\n", sys_event_port_send(p1, 1, 2, 3));
    vx_printf("connect %u -> %u: %08X\n", p1, q1, sys_event_port_connect_local(p1, q1));
    vx_printf("connect again: %08X\n", sys_event_port_connect_local(p1, q1));
    vx_printf("send: %08X\n", sys_event_port_send(p1, 0x11, 0x22, 0x33));
    vx_printf("send into the full queue: %08X\n", sys_event_port_send(p1, 0x44, 0x55, 0x66));

    vx_event ev = {0, 0, 0, 0}, regs = {0, 0, 0, 0};
    /* One call takes one event and delivers it both ways, so the two printed lines should agree:
       the source given at port create, then 11, 22, 33. */
    rc = sys_event_queue_receive_regs(q1, &ev, 0, &regs);
    show_event("receive (memory)", rc, &ev);
    show_event("receive (registers)", rc, &regs);
    vx_event none = {0, 0, 0, 0};
    /* A value the call would not produce, so the printed number shows that the call wrote it. */
    uint32_t got = 77;
    rc = sys_event_queue_tryreceive(q1, &none, 1, &got);
    vx_printf("the refused event is not queued: tryreceive %08X number %u\n", rc, got);

    /* receive timeouts: below 1000 us an empty queue answers at once */
    rc = sys_event_queue_receive(q1, &ev, 500);
    vx_printf("receive 500 us on empty: %08X\n", rc);
    uint64_t t0 = now_us();
    rc = sys_event_queue_receive(q1, &ev, 5000);
    /* Taken before the print, so that the time spent printing is not counted as waiting. */
    uint64_t waited = now_us() - t0;
    vx_printf("receive 5000 us on empty: %08X, waited at least 5 ms: %s\n", rc,
              waited >= 5000 ? "yes" : "no");

    /* depths */
    static const int32_t sizes[] = {0, 200, 127, 3, -1};
    /* Each size gets a queue and port of its own, released before the next size. fill counts what
       went in and drain_count what came out; the two differ if events are lost or duplicated. */
    for (unsigned i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        uint32_t q = 0, p = 0;
        sys_event_queue_create(&q, NULL, 0, sizes[i]);
        sys_event_port_create(&p, 1, 0);
        sys_event_port_connect_local(p, q);
        uint32_t n = fill(p);
        uint32_t taken = drain_count(q);
        vx_printf("size %d: depth %u, taken back %u\n", sizes[i], n, taken);
        sys_event_port_disconnect(p);
        sys_event_port_destroy(p);
        sys_event_queue_destroy(q);
    }

    /* order across wrap-around of a 5-deep ring */
    uint32_t q2 = 0, p2 = 0;
    sys_event_queue_create(&q2, &attr, 0, 5);
    sys_event_port_create(&p2, 1, 0x5150);
    sys_event_port_connect_local(p2, q2);
    uint32_t next_send = 0, next_recv = 0, out_of_order = 0;
    /* Three in and three out per round moves the start by 3 in a ring of five slots: 0, 3, 1, 4,
       2, then 0 again. The rounds starting at 3 and 4 cross the end, and the queue is empty after
       each round. */
    for (int round = 0; round < 40; ++round) {
        for (int k = 0; k < 3; ++k) sys_event_port_send(p2, next_send++, 0, 0);
        for (int k = 0; k < 3; ++k) {
            sys_event_queue_receive(q2, &ev, 0);
            if (ev.data1 != next_recv++) ++out_of_order;
        }
    }
    vx_printf("120 events through a 5-deep ring: out of order %u\n", out_of_order);

    /* try-receive counts */
    for (uint32_t i = 0; i < 5; ++i) sys_event_port_send(p2, 100 + i, i, 0);
    vx_event evs[4];
    got = 99;
    rc = sys_event_queue_tryreceive(q2, evs, 0, &got);
    vx_printf("tryreceive count 0: %08X number %u first data1 %llu\n", rc, got,
              (unsigned long long)evs[0].data1);
    got = 99;
    rc = sys_event_queue_tryreceive(q2, evs, 2, &got);
    vx_printf("tryreceive count 2: %08X number %u data1 %llu %llu\n", rc, got,
              (unsigned long long)evs[0].data1, (unsigned long long)evs[1].data1);
    got = 99;
    rc = sys_event_queue_tryreceive(q2, NULL, 1, &got);
    vx_printf("tryreceive with no array discards: %08X number %u\n", rc, got);
    got = 99;
    /* Asks for more events than can remain once two were taken and one discarded, so number must
       report a short batch. */
    rc = sys_event_queue_tryreceive(q2, evs, 4, &got);
    vx_printf("tryreceive count 4: %08X number %u data1 %llu\n", rc, got,
              (unsigned long long)evs[0].data1);
    got = 99;
    rc = sys_event_queue_tryreceive(q2, evs, 4, &got);
    vx_printf("tryreceive on empty: %08X number %u\n", rc, got);

    /* drain */
    for (uint32_t i = 0; i < 4; ++i) sys_event_port_send(p2, i, 0, 0);
    /* Stored first because C does not fix the order in which arguments are evaluated, and the
       receive must come after the drain. */
    rc = sys_event_queue_drain(q2);
    vx_printf("drain: %08X, then receive 500 us: %08X\n", rc, sys_event_queue_receive(q2, &ev, 500));

    /* disconnect */
    {
        /* Two separate statements keep the first disconnect ahead of the second; as arguments of
           one call their order would be open. */
        uint32_t a = sys_event_port_disconnect(p2);
        uint32_t b = sys_event_port_disconnect(p2);
        vx_printf("disconnect %08X, again %08X, send %08X\n", a, b, sys_event_port_send(p2, 1, 1, 1));
    }

    /* a send on a free port id goes to the live queue of the same id, with source 0 */
    uint32_t qr = 0;
    sys_event_queue_create(&qr, NULL, 0, 4);
    /* The routing applies only to an id that is free as a port. The loop's ports are destroyed by
       now, so p1 and p2 are the ones to rule out. */
    if (qr == p2 || qr == p1) {
        vx_printf("port %u is live: no free port of that id\n", qr);
    } else {
        rc = sys_event_port_send(qr, 0xAA, 0xBB, 0xCC);
        vx_printf("send on free port %u: %08X\n", qr, rc);
        rc = sys_event_queue_receive(qr, &ev, 0);
        show_event("  routed to queue", rc, &ev);
    }
    rc = sys_event_queue_destroy(qr);
    vx_printf("destroy queue %u: %08X, then send on that free port: %08X\n", qr, rc,
              sys_event_port_send(qr, 1, 2, 3));
    vx_printf("send on free port 200 (no queue of that id): %08X\n",
              sys_event_port_send(200, 1, 2, 3));

    /* ids that are not live */
    vx_printf("connect to queue 129: %08X, to a free queue: %08X, port 0: %08X\n",
              sys_event_port_connect_local(p2, 129), sys_event_port_connect_local(p2, 100),
              sys_event_port_connect_local(0, q2));
    static const uint32_t bad_ids[] = {0, 129, 100};
    for (unsigned i = 0; i < 3; ++i) {
        /* The four calls below may run in any order, which is harmless here since none of these
           ids names a live queue. */
        uint32_t b = bad_ids[i];
        vx_printf("queue %u: receive %08X tryreceive %08X drain %08X destroy %08X\n", b,
                  sys_event_queue_receive(b, &ev, 1000), sys_event_queue_tryreceive(b, evs, 1, &got),
                  sys_event_queue_drain(b), sys_event_queue_destroy(b));
    }
    vx_printf("port 0: send %08X disconnect %08X destroy %08X; port 257 send %08X\n",
              sys_event_port_send(0, 0, 0, 0), sys_event_port_disconnect(0),
              sys_event_port_destroy(0), sys_event_port_send(257, 0, 0, 0));

    /* a port whose queue was destroyed */
    rc = sys_event_queue_destroy(q1);
    vx_printf("destroy queue %u: %08X; send on its port: %08X\n", q1, rc,
              sys_event_port_send(p1, 1, 2, 3));
    uint32_t q3 = 0;
    sys_event_queue_create(&q3, NULL, 0, 4);
    vx_printf("a new queue takes id %u; the old port's send: %08X\n", q3,
              sys_event_port_send(p1, 1, 2, 3));
    /* If the old port's send had reached the new queue through a reused id, the count here would
       be 1. */
    got = 99;
    sys_event_queue_tryreceive(q3, evs, 4, &got);
    vx_printf("  events in the new queue: %u\n", got);

    rc = sys_event_port_destroy(p1);
    vx_printf("destroy ports %08X %08X, queues %08X %08X\n", rc, sys_event_port_destroy(p2),
              sys_event_queue_destroy(q2), sys_event_queue_destroy(q3));
    return 0;
}
