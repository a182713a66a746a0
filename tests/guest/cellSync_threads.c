/* cellSync's mutex, barrier and reader/writer buffer shared by several guest threads: tickets
 * served in order, exact counts under contention, barrier rounds where every thread notifies and
 * then waits, and buffer snapshots that are never torn. */
#include "vx_sdk.h"
#include "vx_lv2.h"
#include "vx_sync.h"

/* Sizes the ids array in main, which the three ticket threads and the barrier threads reuse, so it
   must not drop below BARRIER_THREADS. */
#define WORKERS 6
#define ROUNDS 1500
#define BARRIER_THREADS 5
#define BARRIER_ROUNDS 200
#define RWM_SIZE 128
#define RWM_ROUNDS 400

static vx_sync_mutex g_mutex;
static volatile uint32_t g_counter;
static vx_sync_barrier g_barrier;
static volatile uint32_t g_arrived[BARRIER_ROUNDS];
static volatile uint32_t g_early;
/* Guards the increments of g_arrived and g_early. Being volatile does not make a read followed by
   a write atomic. */
static vx_sync_mutex g_arrive_mutex;
static vx_sync_rwm g_rwm;
static uint8_t g_rwm_buffer[RWM_SIZE] __attribute__((aligned(16)));
static volatile uint32_t g_order[3];
static volatile uint32_t g_order_next;

/* The slot index is read and advanced under the lock, so g_order records the order in which the
   lock was granted. It has room for exactly the three threads that main starts. */
static uint64_t ticket_worker(uint64_t t) {
    cellSyncMutexLock(&g_mutex);
    g_order[g_order_next] = (uint32_t)t;
    g_order_next = g_order_next + 1;
    cellSyncMutexUnlock(&g_mutex);
    return 0;
}

/* Adding w to the round number staggers the workers, so some spin on the try-lock while others
   wait in the blocking lock. */
static uint64_t count_worker(uint64_t w) {
    uint32_t busy = 0;
    for (uint32_t i = 0; i < ROUNDS; ++i) {
        if ((i + w) % 4 == 0) {
            while (cellSyncMutexTryLock(&g_mutex) != 0) ++busy;
        } else {
            cellSyncMutexLock(&g_mutex);
        }
        /* The increment is split into a read and a write, with a yield between them every 64th
           round (24 times per worker). If two threads ever held the lock together, an update would
           be lost and the total would fall short. */
        uint32_t v = g_counter;
        if ((i & 63) == 0) sys_ppu_thread_yield();
        g_counter = v + 1;
        cellSyncMutexUnlock(&g_mutex);
    }
    return busy > 0xFFFFFFFFu; /* keeps busy alive; always 0 */
}

static uint64_t barrier_worker(uint64_t w) {
    uint32_t bad = 0;
    for (uint32_t r = 0; r < BARRIER_ROUNDS; ++r) {
        /* The arrival is counted before the notify, so once the wait returns all five arrivals of
           the round must be visible. Counting after the notify would make the early check below
           meaningless. */
        cellSyncMutexLock(&g_arrive_mutex);
        g_arrived[r] = g_arrived[r] + 1;
        cellSyncMutexUnlock(&g_arrive_mutex);
        bad += cellSyncBarrierNotify(&g_barrier) != 0;
        /* Slow threads let the round complete between their notify and their wait. */
        if ((r + w) % 3 == 0) sys_ppu_thread_yield();
        bad += cellSyncBarrierWait(&g_barrier) != 0;
        /* Read without the mutex: each thread adds to this round once, before notifying, so after
           a completed round the value no longer changes. */
        if (g_arrived[r] != BARRIER_THREADS) {
            cellSyncMutexLock(&g_arrive_mutex);
            g_early = g_early + 1;
            cellSyncMutexUnlock(&g_arrive_mutex);
        }
    }
    return bad;
}

/* Every write fills the whole buffer with one byte value, so a snapshot that mixes two writes
   shows up as unequal bytes. The value wraps at 256: writer 1 in round 399 stores 499 - 256 = 243. */
static uint64_t rwm_writer(uint64_t w) {
    uint8_t src[RWM_SIZE] __attribute__((aligned(16)));
    uint32_t failed = 0;
    for (uint32_t i = 0; i < RWM_ROUNDS; ++i) {
        for (uint32_t k = 0; k < RWM_SIZE; ++k) src[k] = (uint8_t)(w * 100 + i);
        failed += cellSyncRwmWrite(&g_rwm, src) != 0;
    }
    return failed;
}

/* The two readers alternate between the blocking and the try read in opposite rounds. A busy
   answer skips the round instead of retrying it, so fewer than 400 snapshots may be compared. */
static uint64_t rwm_reader(uint64_t r) {
    uint8_t dst[RWM_SIZE] __attribute__((aligned(16)));
    uint32_t torn = 0;
    for (uint32_t i = 0; i < RWM_ROUNDS; ++i) {
        int32_t rc = (i + r) % 2 ? cellSyncRwmRead(&g_rwm, dst) : cellSyncRwmTryRead(&g_rwm, dst);
        if (rc == (int32_t)VX_SYNC_ERROR_BUSY) continue;
        if (rc != 0) return 1000000;
        for (uint32_t k = 1; k < RWM_SIZE; ++k)
            if (dst[k] != dst[0]) {
                /* Leaving the loop at the first difference counts a torn snapshot once, however
                   many bytes differ. */
                ++torn;
                break;
            }
    }
    return torn;
}

static uint64_t start(uint64_t *id, vx_addr entry, uint64_t arg) {
    return (uint64_t)sys_ppu_thread_create(id, entry, arg, 1000, 0x10000, VX_THREAD_JOINABLE,
                                           "sync");
}

int main(void) {
    /* Tickets: the main thread holds ticket 0; threads 0, 1, 2 draw tickets 1, 2, 3 in turn. */
    vx_printf("mutex init %08X\n", (uint32_t)cellSyncMutexInitialize(&g_mutex));
    {
        /* The results go into variables first because C leaves the evaluation order of call
           arguments open, and the try-lock has to run while the lock is held. */
        uint32_t a = (uint32_t)cellSyncMutexLock(&g_mutex);
        uint32_t b = (uint32_t)cellSyncMutexTryLock(&g_mutex);
        vx_printf("lock %08X trylock while held %08X\n", a, b);
    }
    uint64_t ids[WORKERS];
    for (uint32_t t = 0; t < 3; ++t) {
        /* The next thread starts only after this one has drawn its ticket. The main thread's lock
           brought acquire_count to 1, so thread 0 must bring it to 2, thread 1 to 3 and thread 2
           to 4. */
        start(&ids[t], VX_DESC(ticket_worker), t);
        while (*(volatile uint16_t *)&g_mutex.acquire_count != t + 2) sys_ppu_thread_yield();
    }
    vx_printf("word with three waiters: %04X %04X, acquired meanwhile %u\n",
              *(volatile uint16_t *)&g_mutex.release_count,
              *(volatile uint16_t *)&g_mutex.acquire_count, g_order_next);
    /* The lock is released only after the line above has shown that no waiter got in. This one
       unlock lets the three threads follow each other. */
    cellSyncMutexUnlock(&g_mutex);
    for (uint32_t t = 0; t < 3; ++t) sys_ppu_thread_join(ids[t], NULL);
    vx_printf("acquisition order %u %u %u\n", g_order[0], g_order[1], g_order[2]);

    /* Exact counts. */
    cellSyncMutexInitialize(&g_mutex);
    for (uint32_t w = 0; w < WORKERS; ++w) start(&ids[w], VX_DESC(count_worker), w);
    uint64_t status_sum = 0;
    for (uint32_t w = 0; w < WORKERS; ++w) {
        uint64_t st = 0;
        sys_ppu_thread_join(ids[w], &st);
        status_sum += st;
    }
    /* 6 * 1500 gives 9000. With one ticket per acquisition and none for a failed try, both halves
       of the word should end at 2328 hex. */
    vx_printf("counter %u (expected %u), statuses %u, word %04X %04X\n", g_counter,
              WORKERS * ROUNDS, (uint32_t)status_sum, g_mutex.release_count,
              g_mutex.acquire_count);

    /* Barrier rounds. */
    cellSyncMutexInitialize(&g_arrive_mutex);
    {
        /* The refused count of 0 is tried first, so the barrier is left set up with the valid
           count that the workers need. */
        uint32_t a = (uint32_t)cellSyncBarrierInitialize(&g_barrier, 0);
        uint32_t b = (uint32_t)cellSyncBarrierInitialize(&g_barrier, BARRIER_THREADS);
        vx_printf("barrier init count 0 %08X, count %u %08X\n", a, BARRIER_THREADS, b);
    }
    for (uint32_t w = 0; w < BARRIER_THREADS; ++w) start(&ids[w], VX_DESC(barrier_worker), w);
    status_sum = 0;
    for (uint32_t w = 0; w < BARRIER_THREADS; ++w) {
        uint64_t st = 0;
        sys_ppu_thread_join(ids[w], &st);
        status_sum += st;
    }
    uint32_t complete = 0;
    for (uint32_t r = 0; r < BARRIER_ROUNDS; ++r) complete += g_arrived[r] == BARRIER_THREADS;
    vx_printf("barrier rounds complete %u of %u, early waits %u, failed calls %u\n", complete,
              BARRIER_ROUNDS, g_early, (uint32_t)status_sum);
    vx_printf("try-wait after the last round %08X\n", (uint32_t)cellSyncBarrierTryWait(&g_barrier));
    /* The main thread plays both parties. After one notify the round is incomplete, so only a
       try-wait is used; the second notify completes it before the blocking wait. */
    cellSyncBarrierInitialize(&g_barrier, 2);
    {
        uint32_t a = (uint32_t)cellSyncBarrierTryNotify(&g_barrier);
        uint32_t b = (uint32_t)cellSyncBarrierTryWait(&g_barrier);
        vx_printf("count 2: try-notify %08X, try-wait %08X\n", a, b);
        a = (uint32_t)cellSyncBarrierNotify(&g_barrier);
        b = (uint32_t)cellSyncBarrierWait(&g_barrier);
        vx_printf("notify %08X, wait for the completed round %08X\n", a, b);
    }

    /* Reader/writer buffer. */
    {
        uint32_t a = (uint32_t)cellSyncRwmInitialize(&g_rwm, g_rwm_buffer, 0);
        uint32_t b = (uint32_t)cellSyncRwmInitialize(&g_rwm, g_rwm_buffer, RWM_SIZE);
        vx_printf("rwm init size 0 %08X, size %u %08X\n", a, RWM_SIZE, b);
    }
    start(&ids[0], VX_DESC(rwm_writer), 1);
    start(&ids[1], VX_DESC(rwm_writer), 2);
    start(&ids[2], VX_DESC(rwm_reader), 0);
    start(&ids[3], VX_DESC(rwm_reader), 1);
    uint64_t st[4];
    for (uint32_t i = 0; i < 4; ++i) sys_ppu_thread_join(ids[i], &st[i]);
    vx_printf("rwm: failed writes %u %u, torn reads %u %u\n", (uint32_t)st[0], (uint32_t)st[1],
              (uint32_t)st[2], (uint32_t)st[3]);
    uint8_t last[RWM_SIZE] __attribute__((aligned(16)));
    /* Both writers have been joined, so the last write was the round 399 write of one of them: 243
       from writer 1 or 87 from writer 2. */
    cellSyncRwmRead(&g_rwm, last);
    vx_printf("rwm last value from writer %s\n",
              last[0] == (uint8_t)(100 + RWM_ROUNDS - 1) || last[0] == (uint8_t)(200 + RWM_ROUNDS - 1)
                  ? "final round"
                  : "unexpected");
    return 0;
}
