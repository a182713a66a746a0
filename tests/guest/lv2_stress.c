/* A bounded stress run: 63 threads (all the thread table holds besides the main thread) hammer
 * four LV2 mutexes (counters checked exactly), send sequence-numbered events through ports of their
 * own into one shared queue (a full queue answers EBUSY and the sender retries), and set their bit
 * of an event flag when done; the main thread receives every event, checking each sender's order,
 * and waits for all bits. No deadlock, no lost or duplicated event.
 * A send first takes a token of a semaphore that holds the queue's room and a few more, which the
 * receiver gives back one per event: the queue still fills and answers EBUSY, but a sender that met
 * it waits for the receiver (it takes another token) instead of retrying at once, so a slow
 * receiver on a loaded machine cannot turn the retries (each one a line of the runner's) into
 * millions. Each EBUSY spends a token, so there are at most SPARE of them. */
#include "vx_sdk.h"
#include "vx_lv2.h"

#define WORKERS 63
#define ROUNDS 200
#define MUTEXES 4
#define QUEUE_SIZE 127
#define SPARE 8

static uint32_t g_mutex[MUTEXES];
static volatile uint32_t g_counter[MUTEXES];
static uint32_t g_queue, g_flag, g_room;
static uint32_t g_port[WORKERS];
static uint32_t g_busy[WORKERS];

static uint64_t worker(uint64_t w) {
    for (uint32_t i = 0; i < ROUNDS; ++i) {
        uint32_t m = (uint32_t)(w + i) % MUTEXES;
        sys_mutex_lock(g_mutex[m], 0);
        uint32_t v = g_counter[m];
        if ((i & 15) == 0) sys_ppu_thread_yield();
        g_counter[m] = v + 1;
        sys_mutex_unlock(g_mutex[m]);
        sys_semaphore_wait(g_room, 0);
        for (;;) {
            uint32_t rc = sys_event_port_send(g_port[w], w, i, w * 1000 + i);
            if (rc == 0) break;
            if (rc != VX_EBUSY) return rc;
            ++g_busy[w];
            sys_semaphore_wait(g_room, 0);
        }
    }
    sys_event_flag_set(g_flag, 1ull << w);
    return 0;
}

int main(void) {
    for (uint32_t m = 0; m < MUTEXES; ++m) sys_mutex_create(&g_mutex[m], NULL);
    uint32_t rc = sys_event_queue_create(&g_queue, NULL, 0, QUEUE_SIZE);
    vx_printf("queue create: %08X\n", rc);
    rc = sys_event_flag_create(&g_flag, NULL, 0);
    vx_printf("flag create: %08X\n", rc);
    if (sys_semaphore_create(&g_room, NULL, QUEUE_SIZE + SPARE, 0x7FFFFFFF) != 0)
        vx_printf("room semaphore failed\n");
    uint32_t port_failures = 0;
    for (uint32_t w = 0; w < WORKERS; ++w) {
        port_failures += sys_event_port_create(&g_port[w], 1, 0x1000 + w) != 0;
        port_failures += sys_event_port_connect_local(g_port[w], g_queue) != 0;
    }
    vx_printf("ports: failures %u\n", port_failures);

    uint64_t ids[WORKERS];
    uint32_t create_failures = 0;
    for (uint32_t w = 0; w < WORKERS; ++w)
        create_failures += sys_ppu_thread_create(&ids[w], VX_DESC(worker), w, 1000, 0x10000,
                                                 VX_THREAD_JOINABLE, "stress") != 0;
    vx_printf("threads: create failures %u\n", create_failures);

    uint32_t next[WORKERS];
    for (uint32_t w = 0; w < WORKERS; ++w) next[w] = 0;
    uint32_t received = 0, disorder = 0, wrong = 0, timeouts = 0;
    while (received < WORKERS * ROUNDS) {
        vx_event ev;
        rc = sys_event_queue_receive(g_queue, &ev, 20000000);
        if (rc != 0) {
            ++timeouts;
            break;
        }
        sys_semaphore_post(g_room, 1);
        uint32_t w = (uint32_t)ev.data1;
        if (w >= WORKERS || ev.source != 0x1000 + w || ev.data3 != w * 1000 + ev.data2) {
            ++wrong;
            continue;
        }
        if (ev.data2 != next[w]) ++disorder;
        next[w] = (uint32_t)ev.data2 + 1;
        ++received;
    }
    vx_printf("events received %u (expected %u), out of order %u, malformed %u, timeouts %u\n",
              received, WORKERS * ROUNDS, disorder, wrong, timeouts);

    uint64_t pattern = 0;
    rc = sys_event_flag_wait(g_flag, (1ull << WORKERS) - 1, VX_FLAG_AND, &pattern, 20000000);
    vx_printf("flag wait for all %u bits: %08X pattern %llx\n", WORKERS, rc,
              (unsigned long long)pattern);

    uint32_t bad_status = 0;
    for (uint32_t w = 0; w < WORKERS; ++w) {
        uint64_t status = 1;
        if (sys_ppu_thread_join(ids[w], &status) != 0 || status != 0) ++bad_status;
    }
    vx_printf("joined, bad statuses %u\n", bad_status);
    uint32_t total = 0;
    for (uint32_t m = 0; m < MUTEXES; ++m) total += g_counter[m];
    vx_printf("counters %u %u %u %u, total %u (expected %u)\n", g_counter[0], g_counter[1],
              g_counter[2], g_counter[3], total, WORKERS * ROUNDS);
    uint32_t left = 99;
    vx_event spare;
    sys_event_queue_tryreceive(g_queue, &spare, 1, &left);
    vx_printf("events left in the queue: %u\n", left);
    return 0;
}
