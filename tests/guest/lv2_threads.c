/* PPU threads: 63 created threads plus the main thread contend on one LV2 mutex over a shared
 * counter that is read and written in separate steps (the exact final value shows the exclusion);
 * the 64 records are full while they run (one more create answers EAGAIN); half the threads leave
 * through sys_ppu_thread_exit, half by returning, and every join gets its status. Then join
 * errors, and an event-queue ping-pong between two threads with sequence checks. */
#include "vx_sdk.h"
#include "vx_lv2.h"

#define WORKERS 63
#define ROUNDS 600

static uint32_t g_mutex;
static uint32_t g_gate; /* semaphore the workers wait on until all exist */
static volatile uint32_t g_counter;
static uint64_t g_seen_id[WORKERS];

static void add_rounds(void) {
    for (uint32_t i = 0; i < ROUNDS; ++i) {
        sys_mutex_lock(g_mutex, 0);
        uint32_t v = g_counter;
        /* widen the window between the read and the write */
        if ((i & 31) == 0) sys_ppu_thread_yield();
        g_counter = v + 1;
        sys_mutex_unlock(g_mutex);
    }
}

static uint64_t worker(uint64_t index) {
    uint64_t self = 0;
    sys_ppu_thread_get_id(&self);
    g_seen_id[index] = self;
    sys_semaphore_wait(g_gate, 0);
    add_rounds();
    if (index & 1) sys_ppu_thread_exit(5000 + index);
    return 1000 + index;
}

/* ---- ping-pong ------------------------------------------------------------------------------- */

static uint32_t g_ping_q, g_pong_q, g_pong_port;
#define PINGS 500

static uint64_t ponger(uint64_t arg) {
    (void)arg;
    uint32_t bad = 0;
    for (uint32_t i = 0; i < PINGS; ++i) {
        vx_event ev;
        if (sys_event_queue_receive(g_ping_q, &ev, 0) != 0 || ev.data1 != i) ++bad;
        sys_event_port_send(g_pong_port, ev.data1 * 2, ev.data2, 0);
    }
    return bad;
}

static uint32_t g_hold; /* semaphore that keeps the non-joinable thread running */

static uint64_t held(uint64_t arg) {
    sys_semaphore_wait(g_hold, 0);
    return arg;
}

static uint64_t self_joiner(uint64_t arg) {
    (void)arg;
    uint64_t self = 0, status = 0;
    sys_ppu_thread_get_id(&self);
    return sys_ppu_thread_join(self, &status);
}

int main(void) {
    vx_mutex_attr mattr = {VX_SYNC_PRIORITY, VX_SYNC_NOT_RECURSIVE, 0, 0, 0, "count"};
    vx_printf("mutex create: %08X\n", sys_mutex_create(&g_mutex, &mattr));
    vx_printf("gate create: %08X\n", sys_semaphore_create(&g_gate, NULL, 0, WORKERS));

    uint64_t main_id = 0;
    sys_ppu_thread_get_id(&main_id);
    vx_printf("main thread id %llu\n", (unsigned long long)main_id);

    uint64_t ids[WORKERS];
    uint32_t create_failures = 0;
    for (uint32_t i = 0; i < WORKERS; ++i) {
        ids[i] = 0;
        int32_t rc = sys_ppu_thread_create(&ids[i], VX_DESC(worker), i, 1000, 0x10000,
                                           VX_THREAD_JOINABLE, "worker");
        if (rc != 0) {
            vx_printf("create %u: %08X\n", i, (uint32_t)rc);
            ++create_failures;
        }
    }
    vx_printf("created %u threads, failures %u\n", WORKERS - create_failures, create_failures);
    uint32_t in_order = 1;
    for (uint32_t i = 0; i < WORKERS; ++i) in_order &= ids[i] == i + 2;
    vx_printf("ids 2..64 in creation order: %s\n", in_order ? "yes" : "no");

    uint64_t extra = 0;
    int32_t rc = sys_ppu_thread_create(&extra, VX_DESC(worker), 0, 1000, 0x10000,
                                       VX_THREAD_JOINABLE, "extra");
    vx_printf("a 64th created thread while all run: %08X\n", (uint32_t)rc);

    sys_semaphore_post(g_gate, WORKERS);
    add_rounds();

    uint32_t bad_status = 0, join_failures = 0, bad_self = 0;
    for (uint32_t i = 0; i < WORKERS; ++i) {
        uint64_t status = 0;
        uint32_t jrc = sys_ppu_thread_join(ids[i], &status);
        uint64_t want = (i & 1) ? 5000 + i : 1000 + i;
        if (jrc != 0) {
            vx_printf("join %llu: %08X\n", (unsigned long long)ids[i], jrc);
            ++join_failures;
        }
        if (status != want) {
            vx_printf("thread %u ended with %llu, expected %llu\n", i, (unsigned long long)status,
                      (unsigned long long)want);
            ++bad_status;
        }
        if (g_seen_id[i] != ids[i]) ++bad_self;
    }
    vx_printf("joined: failures %u, wrong statuses %u, wrong own ids %u\n", join_failures,
              bad_status, bad_self);
    vx_printf("counter %u (expected %u)\n", g_counter, (WORKERS + 1) * ROUNDS);

    uint64_t status = 0;
    vx_printf("join of a joined thread: %08X\n", sys_ppu_thread_join(ids[0], &status));
    vx_printf("join of id 0: %08X, of id 65: %08X\n", sys_ppu_thread_join(0, &status),
              sys_ppu_thread_join(65, &status));

    /* a thread that joins itself gets EDEADLK as its status */
    uint64_t sj = 0;
    rc = sys_ppu_thread_create(&sj, VX_DESC(self_joiner), 0, 1000, 0x10000, VX_THREAD_JOINABLE,
                               "self");
    status = 0;
    uint32_t jrc = sys_ppu_thread_join(sj, &status);
    vx_printf("self-join: create %08X join %08X, its answer %08X\n", (uint32_t)rc, jrc,
              (uint32_t)status);

    /* a running non-joinable thread cannot be joined */
    uint64_t nj = 0;
    sys_semaphore_create(&g_hold, NULL, 0, 1);
    rc = sys_ppu_thread_create(&nj, VX_DESC(held), 0, 1000, 0x10000, 0, "unjoinable");
    vx_printf("non-joinable create %08X, join while it runs %08X\n", (uint32_t)rc,
              sys_ppu_thread_join(nj, &status));
    sys_semaphore_post(g_hold, 1);

    /* ping-pong between this thread and another over two queues */
    uint32_t pong_port_peer = 0;
    sys_event_queue_create(&g_ping_q, NULL, 0, 8);
    sys_event_queue_create(&g_pong_q, NULL, 0, 8);
    sys_event_port_create(&pong_port_peer, 1, 0x50494E47ull);
    sys_event_port_create(&g_pong_port, 1, 0x504F4E47ull);
    sys_event_port_connect_local(pong_port_peer, g_ping_q);
    sys_event_port_connect_local(g_pong_port, g_pong_q);
    uint64_t pt = 0;
    rc = sys_ppu_thread_create(&pt, VX_DESC(ponger), 0, 1000, 0x10000, VX_THREAD_JOINABLE,
                               "ponger");
    uint32_t bad = 0;
    for (uint32_t i = 0; i < PINGS; ++i) {
        sys_event_port_send(pong_port_peer, i, 7, 0);
        vx_event ev;
        if (sys_event_queue_receive(g_pong_q, &ev, 0) != 0 || ev.data1 != 2 * i ||
            ev.data2 != 7 || ev.source != 0x504F4E47ull)
            ++bad;
    }
    status = 99;
    jrc = sys_ppu_thread_join(pt, &status);
    vx_printf("ping-pong %u rounds: create %08X, bad answers here %u, there %llu, join %08X\n",
              PINGS, (uint32_t)rc, bad, (unsigned long long)status, jrc);
    return 0;
}
