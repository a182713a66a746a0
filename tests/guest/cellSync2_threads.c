/* cellSync2 with several guest threads: a mutex guarding plain counters (exact totals), condition
 * variables passing a turn round three threads (checked sequence), a semaphore whose units are
 * neither lost nor made, and a queue fed by three producers whose items each arrive once and in
 * their producer's order. Single-thread checks around them: re-entrant locking, unlocks and waits
 * by threads that do not hold the mutex, an all-or-nothing timed acquire, full and empty queues,
 * and hostile blocks (garbage, misaligned, a ring larger than memory) that answer codes. */
#include "vx_sdk.h"
#include "vx_lv2.h"
#include "vx_sync2.h"

#define COUNTER_THREADS 8
#define COUNTER_ROUNDS 500
#define TURN_THREADS 3
#define TURN_ROUNDS 100
/* The share of each consumer must be a multiple of two, as units are taken in pairs. Here it is 4
   x 250 / 2 = 500; an odd share would make a consumer take one unit too many and could leave the
   other waiting. */
#define SEM_PRODUCERS 4
#define SEM_RELEASES 250
#define SEM_CONSUMERS 2
#define QUEUE_PRODUCERS 3
/* Must not exceed 100000, or the check values of two producers would overlap. */
#define QUEUE_ITEMS 200

/* g_cond is bound to g_mutex in mutexes() and then to g_mutex2 in conditions(), so those two must
   run in this order. */
static vx_sync2_block g_mutex, g_mutex2, g_cond, g_sem, g_queue, g_hostile;
static uint8_t g_attr[128] __attribute__((aligned(16)));
/* volatile makes each read and write of the counter a real one, but the increment is still not
   atomic; only holding g_mutex makes the total exact. */
static volatile uint32_t g_counter, g_unguarded_max;

/* Four words, 16 bytes, to match the element size given to cellSync2QueueInit. The consumer
   computes check again from producer and seq to detect a damaged item. */
typedef struct item {
    uint32_t producer;
    uint32_t seq;
    uint32_t check;
    uint32_t pad;
} item;
static item g_ring[4];

static uint32_t g_turn;
static uint8_t g_turn_log[TURN_THREADS * TURN_ROUNDS];
static uint32_t g_turn_len;
static uint32_t g_taken[SEM_CONSUMERS];
static uint32_t g_thread_rc;

/* Rounds alternate between a timed and an unlimited lock, so both paths compete for the mutex. Any
   code other than 0 ends the thread and reaches main as its exit status. */
static uint64_t counter_worker(uint64_t arg) {
    (void)arg;
    for (uint32_t i = 0; i < COUNTER_ROUNDS; ++i) {
        uint32_t rc = (i & 1) ? cellSync2MutexLock(&g_mutex, VX_SYNC2_NO_LIMIT)
                              : cellSync2MutexLock(&g_mutex, 100000000);
        if (rc != 0) return rc;
        uint32_t v = g_counter;
        /* Yielding between the read and the write in every 32nd round invites the other threads
           into the gap. Without exclusion two of them could read 7 and both write 8, and the total
           would fall short. */
        if ((i & 31) == 0) sys_ppu_thread_yield();
        g_counter = v + 1;
        if ((rc = cellSync2MutexUnlock(&g_mutex)) != 0) return rc;
    }
    return 0;
}

/* Runs while main holds g_mutex and sits in the join, so none of the three calls comes from the
   owner. */
static uint64_t other_thread_unlock(uint64_t arg) {
    (void)arg;
    uint32_t a = cellSync2MutexUnlock(&g_mutex);
    uint32_t b = cellSync2MutexTryLock(&g_mutex);
    uint32_t c = cellSync2CondWait(&g_cond, 1000);
    vx_printf("other thread: unlock %08X trylock %08X cond wait %08X\n", a, b, c);
    return 0;
}

/* Each worker waits under g_mutex2 until g_turn names it, logs itself and passes the turn on, so a
   right log reads 0, 1, 2, 0 and so on. The log and its length need no other protection, as main
   reads them only after the join. */
static uint64_t turn_worker(uint64_t me) {
    for (uint32_t r = 0; r < TURN_ROUNDS; ++r) {
        uint32_t rc = cellSync2MutexLock(&g_mutex2, VX_SYNC2_NO_LIMIT);
        if (rc != 0) return rc;
        while (g_turn != me) {
            rc = cellSync2CondWait(&g_cond, 0);
            if (rc != 0) return rc;
        }
        g_turn_log[g_turn_len++] = (uint8_t)me;
        g_turn = (g_turn + 1) % TURN_THREADS;
        /* A single signal could go to a worker whose turn it is not, which would sleep again while
           the right one was not woken. The turn is already changed and the mutex still held, so a
           woken worker sees the new value. */
        cellSync2CondSignalAll(&g_cond);
        cellSync2MutexUnlock(&g_mutex2);
    }
    return 0;
}

static uint64_t sem_producer(uint64_t arg) {
    (void)arg;
    for (uint32_t i = 0; i < SEM_RELEASES; ++i) {
        uint32_t rc = cellSync2SemaphoreRelease(&g_sem, 1);
        if (rc != 0) return rc;
        if ((i & 15) == 0) sys_ppu_thread_yield();
    }
    return 0;
}

static uint64_t sem_consumer(uint64_t c) {
    /* Two units at a time until the share of this consumer is taken. */
    uint32_t share = SEM_PRODUCERS * SEM_RELEASES / SEM_CONSUMERS;
    while (g_taken[c] < share) {
        /* The limit of 0 has to mean waiting without end, since the consumers are started before
           the producers and treat any nonzero code as a failure. */
        uint32_t rc = cellSync2SemaphoreAcquire(&g_sem, 2, 0);
        if (rc != 0) return rc;
        g_taken[c] += 2;
    }
    return 0;
}

/* The local item is reused in every round, so this relies on the push copying it into the ring.
   For producer 2 and item 37, check is 200037. */
static uint64_t queue_producer(uint64_t p) {
    item it;
    for (uint32_t i = 0; i < QUEUE_ITEMS; ++i) {
        it.producer = (uint32_t)p;
        it.seq = i;
        it.check = (uint32_t)p * 100000u + i;
        it.pad = 0;
        uint32_t rc = (i % 3 == 0) ? cellSync2QueuePush(&g_queue, &it, 0)
                                   : cellSync2QueuePush(&g_queue, &it, 20000000);
        if (rc != 0) return rc;
    }
    return 0;
}

static uint64_t start(vx_addr entry, uint64_t arg) {
    uint64_t id = 0;
    uint32_t rc = sys_ppu_thread_create(&id, entry, arg, 1000, 0x10000, VX_THREAD_JOINABLE, "sync2");
    if (rc != 0) vx_printf("thread create failed: %08X\n", rc);
    return id;
}

/* Returns how many threads could not be joined or ended with a nonzero status, and keeps the last
   such status for main to print. status starts at 1 so that a join that leaves it unwritten counts
   as a failure. */
static uint32_t join_all(const uint64_t *ids, uint32_t n) {
    uint32_t bad = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t status = 1;
        if (sys_ppu_thread_join(ids[i], &status) != 0 || status != 0) {
            ++bad;
            g_thread_rc = (uint32_t)status;
        }
    }
    return bad;
}

static void mutexes(void) {
    vx_printf("mutex attribute: %08X\n", cellSync2MutexAttributeInitialize(g_attr));
    vx_printf("mutex init: %08X\n", cellSync2MutexInit(&g_mutex, g_attr));
    vx_printf("unlock while free: %08X\n", cellSync2MutexUnlock(&g_mutex));
    uint32_t a = cellSync2MutexLock(&g_mutex, 0);
    uint32_t b = cellSync2MutexLock(&g_mutex, 0);
    uint32_t c = cellSync2MutexTryLock(&g_mutex);
    vx_printf("lock %08X, lock again %08X, trylock %08X\n", a, b, c);
    vx_printf("cond init: %08X\n", cellSync2CondInit(&g_cond, &g_mutex));
    uint64_t id = start(VX_DESC(other_thread_unlock), 0);
    join_all(&id, 1);
    /* Three unlocks pair with the two locks and the trylock, and the fourth should find the mutex
       free. The counter threads below need it free. */
    a = cellSync2MutexUnlock(&g_mutex);
    b = cellSync2MutexUnlock(&g_mutex);
    c = cellSync2MutexUnlock(&g_mutex);
    uint32_t d = cellSync2MutexUnlock(&g_mutex);
    vx_printf("unlock three times %08X %08X %08X, a fourth %08X\n", a, b, c, d);

    uint64_t ids[COUNTER_THREADS];
    for (uint32_t t = 0; t < COUNTER_THREADS; ++t) ids[t] = start(VX_DESC(counter_worker), t);
    uint32_t bad = join_all(ids, COUNTER_THREADS);
    vx_printf("%u threads x %u locked increments: counter %u (expected %u), failed threads %u\n",
              COUNTER_THREADS, COUNTER_ROUNDS, g_counter, COUNTER_THREADS * COUNTER_ROUNDS, bad);
}

static void conditions(void) {
    vx_printf("cond attribute: %08X\n", cellSync2CondAttributeInitialize(g_attr));
    vx_printf("mutex2 init %08X, cond init on it %08X\n", cellSync2MutexInit(&g_mutex2, 0),
              cellSync2CondInit(&g_cond, &g_mutex2));
    vx_printf("wait without the mutex: %08X\n", cellSync2CondWait(&g_cond, 1000));
    cellSync2MutexLock(&g_mutex2, 0);
    cellSync2MutexLock(&g_mutex2, 0);
    /* Nobody signals, so the wait ends by its limit. It has to let go of both lock levels and take
       both back, which the two unlocks and the surplus third then show. */
    vx_printf("wait 2000 us holding it twice: %08X\n", cellSync2CondWait(&g_cond, 2000));
    uint32_t a = cellSync2MutexUnlock(&g_mutex2);
    uint32_t b = cellSync2MutexUnlock(&g_mutex2);
    uint32_t c = cellSync2MutexUnlock(&g_mutex2);
    vx_printf("  held again at depth 2: unlock %08X %08X, then %08X\n", a, b, c);

    uint64_t ids[TURN_THREADS];
    for (uint32_t t = 0; t < TURN_THREADS; ++t) ids[t] = start(VX_DESC(turn_worker), t);
    uint32_t bad = join_all(ids, TURN_THREADS);
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < g_turn_len; ++i)
        if (g_turn_log[i] != i % TURN_THREADS) ++wrong;
    vx_printf("%u threads taking turns %u times: %u turns, %u out of order, failed threads %u\n",
              TURN_THREADS, TURN_ROUNDS, g_turn_len, wrong, bad);
}

static void semaphores(void) {
    int32_t v = -1;
    vx_printf("semaphore attribute: %08X\n", cellSync2SemaphoreAttributeInitialize(g_attr));
    vx_printf("init with 2: %08X\n", cellSync2SemaphoreInit(&g_sem, 2, g_attr));
    /* Only 2 units exist, so this runs into its limit, and the value must still be 2 afterwards,
       not 0. */
    vx_printf("acquire 3 within 1000 us: %08X\n", cellSync2SemaphoreAcquire(&g_sem, 3, 1000));
    cellSync2SemaphoreGetValue(&g_sem, &v);
    vx_printf("  value %d (nothing taken)\n", v);
    uint32_t three = cellSync2SemaphoreTryAcquire(&g_sem, 3);
    /* Takes the last two units. The threads then start from 0, and 1000 releases against 2 x 500
       units taken leave 0. */
    uint32_t two = cellSync2SemaphoreTryAcquire(&g_sem, 2);
    vx_printf("try-acquire 3: %08X, try-acquire 2: %08X\n", three, two);
    cellSync2SemaphoreGetValue(&g_sem, &v);
    vx_printf("  value %d\n", v);
    vx_printf("init with -1: %08X\n", cellSync2SemaphoreInit(&g_hostile, -1, 0));
    vx_printf("  acquire on it: %08X\n", cellSync2SemaphoreAcquire(&g_hostile, 1, 1000));

    uint64_t ids[SEM_PRODUCERS + SEM_CONSUMERS];
    for (uint32_t c = 0; c < SEM_CONSUMERS; ++c) ids[c] = start(VX_DESC(sem_consumer), c);
    for (uint32_t p = 0; p < SEM_PRODUCERS; ++p)
        ids[SEM_CONSUMERS + p] = start(VX_DESC(sem_producer), p);
    uint32_t bad = join_all(ids, SEM_PRODUCERS + SEM_CONSUMERS);
    cellSync2SemaphoreGetValue(&g_sem, &v);
    vx_printf("%u producers x %u releases, %u consumers of two units: taken %u + %u, left %d, "
              "failed threads %u\n",
              SEM_PRODUCERS, SEM_RELEASES, SEM_CONSUMERS, g_taken[0], g_taken[1], v, bad);
}

static void queues(void) {
    item it = {7, 8, 9, 0}, out = {0, 0, 0, 0};
    uint32_t n = 99;
    vx_printf("queue attribute: %08X\n", cellSync2QueueAttributeInitialize(g_attr));
    vx_printf("init 16 x 0: %08X, 0 x 4: %08X, no buffer: %08X\n",
              cellSync2QueueInit(&g_queue, g_ring, 16, 0), cellSync2QueueInit(&g_queue, g_ring, 0, 4),
              cellSync2QueueInit(&g_queue, 0, 16, 4));
    /* The product is 2 to the power 32, which wraps to 0 in 32 bits, so a size check done in
       32-bit arithmetic would let it pass. */
    vx_printf("init 0x10000 x 0x10000 (4 GiB): %08X\n",
              cellSync2QueueInit(&g_queue, g_ring, 0x10000, 0x10000));
    vx_printf("init 16 x 1: %08X\n", cellSync2QueueInit(&g_queue, g_ring, 16, 1));
    vx_printf("try-pop empty: %08X\n", cellSync2QueueTryPop(&g_queue, &out));
    uint32_t first = cellSync2QueueTryPush(&g_queue, &it);
    uint32_t second = cellSync2QueueTryPush(&g_queue, &it);
    vx_printf("try-push %08X, try-push again %08X\n", first, second);
    vx_printf("push within 1000 us: %08X\n", cellSync2QueuePush(&g_queue, &it, 1000));
    cellSync2QueueSize(&g_queue, &n);
    vx_printf("size %u\n", n);
    vx_printf("pop %08X: %u %u %u\n", cellSync2QueuePop(&g_queue, &out, 0), out.producer, out.seq,
              out.check);

    vx_printf("init 16 x 4: %08X\n", cellSync2QueueInit(&g_queue, g_ring, 16, 4));
    uint64_t ids[QUEUE_PRODUCERS];
    for (uint32_t p = 0; p < QUEUE_PRODUCERS; ++p) ids[p] = start(VX_DESC(queue_producer), p);
    uint32_t next[QUEUE_PRODUCERS] = {0, 0, 0};
    uint32_t received = 0, disorder = 0, malformed = 0, failures = 0;
    for (uint32_t i = 0; i < QUEUE_PRODUCERS * QUEUE_ITEMS; ++i) {
        uint32_t rc = (i & 1) ? cellSync2QueuePop(&g_queue, &out, 20000000)
                              : cellSync2QueuePop(&g_queue, &out, 0);
        if (rc != 0) {
            ++failures;
            break;
        }
        /* The range test comes first, as producer is used below as an index into next. */
        if (out.producer >= QUEUE_PRODUCERS || out.check != out.producer * 100000u + out.seq) {
            ++malformed;
            continue;
        }
        if (out.seq != next[out.producer]) ++disorder;
        /* Following the received number instead of counting up keeps one gap from counting again:
           0, 1, 3, 4 gives one disorder. */
        next[out.producer] = out.seq + 1;
        ++received;
    }
    uint32_t bad = join_all(ids, QUEUE_PRODUCERS);
    cellSync2QueueSize(&g_queue, &n);
    vx_printf("%u producers x %u items: received %u, out of order %u, malformed %u, failed pops %u, "
              "failed threads %u, left %u\n",
              QUEUE_PRODUCERS, QUEUE_ITEMS, received, disorder, malformed, failures, bad, n);
}

static void hostile(void) {
    uint32_t *words = (uint32_t *)&g_hostile;
    for (uint32_t i = 0; i < 32; ++i) words[i] = 0xA5A5A5A5u ^ (i * 0x01010101u);
    words[32 / 4] = 0x01000000u; /* looks initialised, names nothing */
    vx_sync2_block *fake = (vx_sync2_block *)((uint8_t *)&g_hostile + 32);
    vx_sync2_block *odd = (vx_sync2_block *)((uint8_t *)&g_hostile + 3);
    uint32_t n = 0;
    vx_printf("garbage block: lock %08X unlock %08X signal %08X release %08X size %08X\n",
              cellSync2MutexLock(fake, 0), cellSync2MutexUnlock(fake), cellSync2CondSignal(fake),
              cellSync2SemaphoreRelease(fake, 1), cellSync2QueueSize(fake, &n));
    vx_printf("misaligned block: lock %08X try-pop %08X\n", cellSync2MutexLock(odd, 0),
              cellSync2QueueTryPop(odd, g_ring));
    vx_printf("null block: lock %08X wait %08X acquire %08X push %08X\n", cellSync2MutexLock(0, 0),
              cellSync2CondWait(0, 0), cellSync2SemaphoreAcquire(0, 1, 0),
              cellSync2QueuePush(0, g_ring, 0));
    /* g_mutex is still a live mutex here, so the object is valid but of the wrong kind. This must
       come before it is cleared. */
    vx_printf("mutex used as a queue: %08X, as a semaphore: %08X\n",
              cellSync2QueueTryPush(&g_mutex, g_ring), cellSync2SemaphoreTryAcquire(&g_mutex, 1));
    /* A four-byte result at this address would run past the end of the 32-bit address space. The
       queue was set up by queues(), so the test is about the pointer alone. */
    vx_printf("queue size into no memory: %08X\n",
              cellSync2QueueSize(&g_queue, (uint32_t *)(uintptr_t)0xFFFFFFFEu));
    /* Clearing the initialised word ends the object for every call. */
    ((uint32_t *)&g_mutex)[0] = 0;
    vx_printf("cleared mutex: lock %08X\n", cellSync2MutexLock(&g_mutex, 0));
}

/* hostile() comes last because it clears g_mutex and uses the queue that queues() set up. */
int main(void) {
    mutexes();
    conditions();
    semaphores();
    queues();
    hostile();
    if (g_thread_rc != 0) vx_printf("a thread ended with %08X\n", g_thread_rc);
    return 0;
}
