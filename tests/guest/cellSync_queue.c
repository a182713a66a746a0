/* cellSync's two queues between several guest threads: busy answers of a full queue, FIFO order
 * across wrap-around, and every producer's elements arriving complete and in order at the consumer
 * (the main thread), with exact totals. */
#include "vx_sdk.h"
#include "vx_lv2.h"
#include "vx_sync.h"

/* consume() lists three zeros for its next[] array, so raising or lowering this count means
   revisiting that initialiser. The expected total is 3 * 400 = 1200 elements. */
#define PRODUCERS 3
#define PER 400

/* pad rounds the struct up to 16 bytes, so every element in the 16-byte aligned buffers starts on
   a 16-byte boundary. */
typedef struct element {
    uint32_t producer;
    uint32_t seq;
    uint32_t check;
    uint32_t pad;
} element;

static vx_sync_queue g_queue;
/* Used for both the depth 2 and the depth 6 run, so it must hold as many elements as the larger
   depth. */
static element g_buffer[6] __attribute__((aligned(16)));
static vx_sync_lfqueue g_lfqueue;
static element g_lfbuffer[5] __attribute__((aligned(16)));

/* Every fifth element goes through the try call and the rest through the blocking one, so both
   paths compete for the same queue. The check word ties the number to the sequence: producer 2 at
   i = 3 stores 15838 + 3 = 15841. */
static uint64_t producer(uint64_t p) {
    element e = {(uint32_t)p, 0, 0, 0};
    uint32_t failed = 0;
    for (uint32_t i = 0; i < PER; ++i) {
        e.seq = i;
        e.check = (uint32_t)p * 7919u + i;
        if (i % 5 == 0) {
            int32_t rc;
            /* Only a busy answer is retried. Another error ends the thread with 1000000, far above
               the 400 that counted failures could reach, so it stands out in the status sum. */
            while ((rc = cellSyncQueueTryPush(&g_queue, &e)) != 0)
                if (rc != (int32_t)VX_SYNC_ERROR_BUSY) return 1000000;
        } else {
            failed += cellSyncQueuePush(&g_queue, &e) != 0;
        }
    }
    return failed;
}

/* Works as producer() does, with a try push on every fourth element. Here both full and busy mean
   that the push may succeed later, so both are retried. */
static uint64_t lf_producer(uint64_t p) {
    element e = {(uint32_t)p, 0, 0, 0};
    uint32_t failed = 0;
    for (uint32_t i = 0; i < PER; ++i) {
        e.seq = i;
        e.check = (uint32_t)p * 7919u + i;
        if (i % 4 == 0) {
            int32_t rc;
            while ((rc = cellSyncLFQueueTryPush(&g_lfqueue, &e)) != 0)
                if (rc != (int32_t)VX_SYNC_ERROR_FULL && rc != (int32_t)VX_SYNC_ERROR_BUSY)
                    return 1000000;
        } else {
            failed += cellSyncLFQueuePush(&g_lfqueue, &e) != 0;
        }
    }
    return failed;
}

static uint64_t start(uint64_t *id, vx_addr entry, uint64_t arg) {
    return (uint64_t)sys_ppu_thread_create(id, entry, arg, 1000, 0x10000, VX_THREAD_JOINABLE,
                                           "producer");
}

/* Pops PRODUCERS * PER elements with pop(); answers the number out of order or damaged. */
static uint32_t consume(int32_t (*pop)(void *, void *), void *queue, uint32_t *failed) {
    /* Holds the next sequence number expected from each producer. Producers may interleave freely;
       only the order within one producer is checked. */
    uint32_t next[PRODUCERS] = {0, 0, 0};
    uint32_t wrong = 0;
    /* Failed pops use up a turn too, so a queue that keeps answering errors still ends the loop
       after 1200 calls. */
    for (uint32_t n = 0; n < PRODUCERS * PER; ++n) {
        element e;
        if (pop(queue, &e) != 0) {
            ++*failed;
            continue;
        }
        /* The range test must come first, because e.producer indexes next[] in the test after it. */
        if (e.producer >= PRODUCERS || e.seq != next[e.producer] ||
            e.check != e.producer * 7919u + e.seq) {
            /* The expected number does not advance here, so one lost or damaged element makes the
               later ones of that producer count as wrong too. */
            ++wrong;
            continue;
        }
        ++next[e.producer];
    }
    return wrong;
}

int main(void) {
    /* Producer 9 is outside 0 to 2, so one of the main thread's own elements reaching consume()
       would be counted as wrong. */
    element e = {9, 0, 0, 0}, out;
    uint32_t n = 0;
    int32_t rc;

    /* Depth 2: two pushes fit, the third is busy; order survives the wrap of the write position. */
    rc = cellSyncQueueInitialize(&g_queue, g_buffer, sizeof(element), 2);
    vx_printf("queue init depth 2: %08X\n", (uint32_t)rc);
    for (uint32_t i = 0; i < 3; ++i) {
        e.seq = i;
        rc = cellSyncQueueTryPush(&g_queue, &e);
        vx_printf("try-push %u: %08X\n", i, (uint32_t)rc);
    }
    uint32_t seqs[8];
    /* Popping before pushing keeps this single thread from blocking on the full queue. Elements 0
       and 1 are already inside and 2 to 9 follow, so the pops should give 0 to 7 and leave 8 and
       9. */
    for (uint32_t i = 0; i < 8; ++i) {
        cellSyncQueuePop(&g_queue, &out);
        seqs[i] = out.seq;
        e.seq = 2 + i;
        cellSyncQueuePush(&g_queue, &e);
    }
    vx_printf("popped %u %u %u %u %u %u %u %u\n", seqs[0], seqs[1], seqs[2], seqs[3], seqs[4],
              seqs[5], seqs[6], seqs[7]);
    cellSyncQueuePeek(&g_queue, &out);
    cellSyncQueueSize(&g_queue, &n);
    vx_printf("peek %u, size %u\n", out.seq, n);
    cellSyncQueueClear(&g_queue);
    cellSyncQueueSize(&g_queue, &n);
    rc = cellSyncQueueTryPop(&g_queue, &out);
    vx_printf("after clear: size %u, try-pop %08X\n", n, (uint32_t)rc);

    /* Producers into a queue of depth 6, the main thread consuming. */
    rc = cellSyncQueueInitialize(&g_queue, g_buffer, sizeof(element), 6);
    vx_printf("queue init depth 6: %08X\n", (uint32_t)rc);
    uint64_t ids[PRODUCERS];
    for (uint32_t p = 0; p < PRODUCERS; ++p) start(&ids[p], VX_DESC(producer), p);
    uint32_t failed = 0;
    /* Draining must come before the joins: 1200 elements do not fit in six places, so the
       producers cannot finish until they are consumed. */
    uint32_t wrong = consume(cellSyncQueuePop, &g_queue, &failed);
    uint64_t status_sum = 0;
    for (uint32_t p = 0; p < PRODUCERS; ++p) {
        uint64_t st = 0;
        sys_ppu_thread_join(ids[p], &st);
        status_sum += st;
    }
    cellSyncQueueSize(&g_queue, &n);
    vx_printf("queue: %u elements, wrong %u, failed pops %u, failed pushes %u, left %u\n",
              PRODUCERS * PER, wrong, failed, (uint32_t)status_sum, n);

    /* The second queue. */
    rc = cellSyncLFQueueInitialize(&g_lfqueue, g_lfbuffer, sizeof(element), 5, 2);
    vx_printf("lfqueue init: %08X\n", (uint32_t)rc);
    rc = cellSyncLFQueueTryPop(&g_lfqueue, &out);
    vx_printf("try-pop empty %08X\n", (uint32_t)rc);
    for (uint32_t i = 0; i < 5; ++i) cellSyncLFQueuePush(&g_lfqueue, &e);
    rc = cellSyncLFQueueTryPush(&g_lfqueue, &e);
    vx_printf("try-push full %08X\n", (uint32_t)rc);
    uint32_t depth = 0, size = 0, dir = 0;
    cellSyncLFQueueDepth(&g_lfqueue, &depth);
    cellSyncLFQueueSize(&g_lfqueue, &size);
    cellSyncLFQueueGetDirection(&g_lfqueue, &dir);
    vx_printf("depth %u size %u direction %u\n", depth, size, dir);
    /* Without this clear the five elements pushed above would reach consume() as wrong and take
       the turns of five real ones. */
    rc = cellSyncLFQueueClear(&g_lfqueue);
    cellSyncLFQueueSize(&g_lfqueue, &size);
    vx_printf("clear %08X, size %u\n", (uint32_t)rc, size);

    for (uint32_t p = 0; p < PRODUCERS; ++p) start(&ids[p], VX_DESC(lf_producer), p);
    failed = 0;
    wrong = consume(cellSyncLFQueuePop, &g_lfqueue, &failed);
    status_sum = 0;
    for (uint32_t p = 0; p < PRODUCERS; ++p) {
        uint64_t st = 0;
        sys_ppu_thread_join(ids[p], &st);
        status_sum += st;
    }
    cellSyncLFQueueSize(&g_lfqueue, &size);
    vx_printf("lfqueue: %u elements, wrong %u, failed pops %u, failed pushes %u, left %u\n",
              PRODUCERS * PER, wrong, failed, (uint32_t)status_sum, size);
    return 0;
}
