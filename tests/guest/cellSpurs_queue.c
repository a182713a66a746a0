/* cellSpurs queues from guest code: full and empty answers, counters that wrap at twice the depth,
 * four producer and four consumer PPU threads retrying on a full or empty queue (every entry popped
 * once, each producer's entries in order), the largest depth and the one past it, a direction-3
 * LF queue whose waiter ring a push wakes, and bad records. Only results that do not depend on
 * scheduling print. */
#include "vx_sdk.h"
#include "vx_lv2.h"
#include "vx_spurs.h"

#include "spurs_guest.h"

#define PER 2000u
#define BIG 16384u

typedef struct entry {
    uint32_t producer, seq;
} entry;

static vx_spurs g_spurs;
static vx_spurs_taskset g_ts;
static vx_spurs_queue g_q, g_lf, g_big, g_ring;
static uint32_t g_buf[64] __attribute__((aligned(128)));
static entry g_lf_buf[16] __attribute__((aligned(128)));
static uint32_t g_big_buf[BIG + 1] __attribute__((aligned(128)));
static uint32_t g_seen[4][PER];
static uint32_t g_popped, g_order_faults, g_other_faults;

static int32_t push_word(vx_spurs_queue *q, uint32_t v) {
    uint32_t w = v;
    return cellSpursQueuePushBody(q, &w, 0);
}

static uint32_t size_of(vx_spurs_queue *q) {
    uint32_t n = 0xFFFFFFFFu;
    int32_t rc = cellSpursQueueSize(q, &n);
    return rc == 0 ? n : (uint32_t)rc;
}

static uint64_t producer(uint64_t arg) {
    entry e;
    e.producer = (uint32_t)arg;
    uint32_t faults = 0;
    for (uint32_t i = 0; i < PER; ++i) {
        e.seq = i;
        int32_t rc;
        while ((rc = _cellSpursLFQueuePushBody(&g_lf, &e, 0)) == (int32_t)VX_SPURS_TASK_ERROR_WOULD_BLOCK)
            sys_ppu_thread_yield();
        if (rc != 0) ++faults;
    }
    return faults;
}

static uint64_t consumer(uint64_t arg) {
    (void)arg;
    uint32_t last[4] = {0, 0, 0, 0}, any[4] = {0, 0, 0, 0};
    entry e;
    while (__atomic_load_n(&g_popped, __ATOMIC_SEQ_CST) < 4 * PER) {
        int32_t rc = cellSpursQueuePopBody(&g_lf, &e, 0);
        if (rc == (int32_t)VX_SPURS_TASK_ERROR_WOULD_BLOCK) {
            sys_ppu_thread_yield();
            continue;
        }
        if (rc != 0 || e.producer > 3 || e.seq >= PER) {
            __atomic_fetch_add(&g_other_faults, 1, __ATOMIC_SEQ_CST);
            break;
        }
        __atomic_fetch_add(&g_popped, 1, __ATOMIC_SEQ_CST);
        if (any[e.producer] && e.seq <= last[e.producer]) __atomic_fetch_add(&g_order_faults, 1, __ATOMIC_SEQ_CST);
        any[e.producer] = 1;
        last[e.producer] = e.seq;
        __atomic_fetch_add(&g_seen[e.producer][e.seq], 1, __ATOMIC_SEQ_CST);
    }
    return 0;
}

int main(void) {
    show("initialize", cellSpursInitialize(&g_spurs, 1, 100, 1000, 0));
    show("create taskset", cellSpursCreateTaskset(&g_spurs, &g_ts, 0, 0, 1));

    /* A queue of four words: empty and full answer at once; Clear leaves it as it was. */
    show("queue init", _cellSpursQueueInitialize(0, &g_ts, &g_q, g_buf, 4, 4, 1));
    uint32_t out = 0;
    show("pop empty", cellSpursQueuePopBody(&g_q, &out, 1));
    vx_printf("size %u\n", size_of(&g_q));
    for (uint32_t i = 0; i < 4; ++i) show("push", push_word(&g_q, 100 + i));
    show("push full", push_word(&g_q, 104));
    show("clear", cellSpursQueueClear(&g_q));
    vx_printf("size after clear %u\n", size_of(&g_q));
    show("pop", cellSpursQueuePopBody(&g_q, &out, 1));
    vx_printf("popped %u\n", out);
    show("push into the freed slot", push_word(&g_q, 104));
    uint32_t order_ok = 1;
    for (uint32_t i = 1; i < 5; ++i) {
        if (cellSpursQueuePopBody(&g_q, &out, 0) != 0 || out != 100 + i) order_ok = 0;
    }
    vx_printf("pops 101..104 in order: %s, size %u\n", order_ok ? "pass" : "FAIL", size_of(&g_q));
    /* Three more rounds: after eight pushes and pops both counters are back at 0. */
    for (uint32_t i = 0; i < 3; ++i) {
        push_word(&g_q, i);
        cellSpursQueuePopBody(&g_q, &out, 0);
    }
    vx_printf("counters push %u pop %u\n", be16_at(g_q.bytes + 0x0E), be16_at(g_q.bytes + 0x06));

    /* Four producers and four consumers on a queue of 16 entries, each retrying while it is full
     * or empty. */
    show("lf init", _cellSpursLFQueueInitialize(0, &g_lf, g_lf_buf, sizeof(entry), 16, 1));
    uint64_t ids[8];
    for (uint32_t c = 0; c < 4; ++c) ids[4 + c] = start(consumer, c);
    for (uint32_t p = 0; p < 4; ++p) ids[p] = start(producer, p);
    uint32_t push_faults = 0;
    for (uint32_t k = 0; k < 8; ++k) push_faults += join(ids[k]);
    uint32_t once = 1;
    for (uint32_t p = 0; p < 4; ++p)
        for (uint32_t i = 0; i < PER; ++i)
            if (g_seen[p][i] != 1) once = 0;
    vx_printf("popped %u of %u, push faults %u, pop faults %u\n", g_popped, 4 * PER, push_faults, g_other_faults);
    vx_printf("every entry once: %s\n", once ? "pass" : "FAIL");
    vx_printf("each producer's entries in order: %s\n", g_order_faults == 0 ? "pass" : "FAIL");
    vx_printf("size at the end %u\n", size_of(&g_lf));

    /* The largest depth: filled to the brim, drained in order, then pushed and popped one at a
     * time until both counters wrap at twice the depth. */
    show("depth 16384", _cellSpursLFQueueInitialize(0, &g_big, g_big_buf, 4, BIG, 1));
    uint32_t bad = 0;
    for (uint32_t i = 0; i < BIG; ++i)
        if (push_word(&g_big, i) != 0) ++bad;
    show("push into the full queue", push_word(&g_big, 0));
    vx_printf("filled with %u faults, size %u\n", bad, size_of(&g_big));
    for (uint32_t i = 0; i < BIG; ++i)
        if (cellSpursQueuePopBody(&g_big, &out, 0) != 0 || out != i) ++bad;
    for (uint32_t i = 0; i < BIG; ++i)
        if (push_word(&g_big, i ^ 0x5A5A) != 0 || cellSpursQueuePopBody(&g_big, &out, 0) != 0 || out != (i ^ 0x5A5A))
            ++bad;
    vx_printf("drained and cycled with %u faults, size %u, counters push %u pop %u\n", bad, size_of(&g_big),
              be16_at(g_big.bytes + 0x0E), be16_at(g_big.bytes + 0x06));
    show("depth 16385", _cellSpursLFQueueInitialize(0, &g_big, g_big_buf, 4, BIG + 1, 1));
    show("push at depth 16385", push_word(&g_big, 1));
    show("pop at depth 16385", cellSpursQueuePopBody(&g_big, &out, 0));
    vx_printf("size at depth 16385 %08X\n", size_of(&g_big));

    /* Direction 3: the buffer address is marked, and a push wakes the tasks waiting in the record's
     * ring (tasks 5, 6 and 70 of the owner taskset) one per available entry. */
    show("ring init", _cellSpursLFQueueInitialize(&g_ts, &g_ring, g_buf, 4, 8, 3));
    vx_printf("buffer word %08X marked %s\n", be32_at(g_ring.bytes + 0x1C),
              be32_at(g_ring.bytes + 0x1C) == (VX_ADDR(g_buf) | 1u) ? "yes" : "no");
    static const uint8_t waiters[3][2] = {{0, 5}, {0, 6}, {0, 70}};
    for (uint32_t k = 0; k < 3; ++k) {
        g_ring.bytes[0x32 + 2 * k] = waiters[k][0];
        g_ring.bytes[0x33 + 2 * k] = waiters[k][1];
    }
    g_ring.bytes[0x04] = 0;
    g_ring.bytes[0x05] = 3; /* tail 3, consumed 0, wake cursor 0 */
    show("ring push", push_word(&g_ring, 1));
    vx_printf("signals %08X %08X %08X, wake cursor %u\n", be32_at(g_ts.bytes + 0x40), be32_at(g_ts.bytes + 0x44),
              be32_at(g_ts.bytes + 0x48), (be16_at(g_ring.bytes + 0x04) >> 10) & 0x1F);
    for (uint32_t i = 0; i < 3; ++i) show("ring push", push_word(&g_ring, 2 + i));
    vx_printf("signals %08X %08X %08X, wake cursor %u, tail and consumed %u\n", be32_at(g_ts.bytes + 0x40),
              be32_at(g_ts.bytes + 0x44), be32_at(g_ts.bytes + 0x48), (be16_at(g_ring.bytes + 0x04) >> 10) & 0x1F,
              be16_at(g_ring.bytes + 0x04) & 0x3FF);
    vx_printf("ring size %u\n", size_of(&g_ring));
    g_ring.bytes[0x04] = 0;
    g_ring.bytes[0x05] = 30; /* a tail outside the ring */
    show("push with a bad ring cursor", push_word(&g_ring, 9));
    vx_printf("ring size %u\n", size_of(&g_ring));

    /* Bad records. */
    show("init null queue", _cellSpursQueueInitialize(0, &g_ts, 0, g_buf, 4, 4, 1));
    show("init size 0", _cellSpursQueueInitialize(0, &g_ts, &g_q, g_buf, 0, 4, 1));
    show("init depth 0", _cellSpursLFQueueInitialize(0, &g_q, g_buf, 4, 0, 1));
    show("init buffer past 4 GiB", _cellSpursQueueInitialize(0, &g_ts, &g_q, (void *)0xFFFFFF00u, 16, 32, 1));
    show("push null entry", cellSpursQueuePushBody(&g_q, 0, 0));
    show("push misaligned", cellSpursQueuePushBody((vx_spurs_queue *)(g_q.bytes + 8), &out, 0));
    show("pop misaligned", cellSpursQueuePopBody((vx_spurs_queue *)(g_q.bytes + 4), &out, 0));
    show("size null out", cellSpursQueueSize(&g_q, 0));
    vx_printf("queue record kept: size %u depth %u\n", be32_at(g_q.bytes + 0x10), be32_at(g_q.bytes + 0x14));

    show("shutdown taskset", cellSpursShutdownTaskset(&g_ts));
    show("join taskset", cellSpursJoinTaskset(&g_ts));
    show("destroy after join", cellSpursDestroyTaskset(&g_ts));
    show("finalize", cellSpursFinalize(&g_spurs));
    return 0;
}
