/* Hostile cellSync blocks: garbage in every word of a queue, misaligned and null blocks, blocks
 * that were never initialised, and sizes whose products leave the guest window. Each call answers
 * an error and the runner keeps running. */
#include "vx_sdk.h"
#include "vx_lv2.h"
#include "vx_sync.h"

static vx_sync_queue g_queue;
static uint8_t g_buffer[64] __attribute__((aligned(16)));
static uint8_t g_raw[256] __attribute__((aligned(128)));
static uint32_t g_element[4] __attribute__((aligned(16)));

static void show(const char *what, int32_t rc) {
    vx_printf("%s: %08X\n", what, (uint32_t)rc);
}

int main(void) {
    uint32_t n = 0;
    /* Misaligned and null blocks. */
    show("mutex init misaligned", cellSyncMutexInitialize(g_raw + 2));
    show("mutex lock misaligned", cellSyncMutexLock(g_raw + 1));
    show("mutex unlock null", cellSyncMutexUnlock(NULL));
    show("queue init size 24", cellSyncQueueInitialize(&g_queue, g_buffer, 24, 2));
    show("queue init at +0x10", cellSyncQueueInitialize(g_raw + 0x10, g_buffer, 16, 2));
    show("queue init buffer +8", cellSyncQueueInitialize(&g_queue, g_buffer + 8, 16, 2));
    show("queue push misaligned", cellSyncQueueTryPush(g_raw + 0x20 + 4, g_element));
    show("queue init size*depth past the window",
         cellSyncQueueInitialize(&g_queue, g_buffer, 0x10000000u, 0x20));
    show("lfqueue init size*depth past the window",
         cellSyncLFQueueInitialize(g_raw, g_buffer, 0x01000000u, 0x200, 0));

    /* Blocks never initialised. */
    show("barrier notify uninitialised", cellSyncBarrierNotify(g_raw + 0x40));
    show("barrier wait uninitialised", cellSyncBarrierWait(g_raw + 0x40));
    show("rwm read uninitialised", cellSyncRwmRead(g_raw + 0x50, g_element));
    show("lfqueue pop uninitialised", cellSyncLFQueuePop(g_raw + 0x80, g_element));

    /* Garbage written over a working queue, word by word. */
    static const struct {
        uint32_t word;
        uint32_t value;
    } pokes[] = {
        {0, 0x00000003u},  /* write position beyond the depth */
        {0, 0x7F000000u},  /* pop flag garbage */
        {1, 0x00000009u},  /* count beyond the depth */
        {1, 0xFF000000u},  /* push flag garbage */
        {2, 0x00000011u},  /* element size not a multiple of 16 */
        {3, 0x00000000u},  /* depth 0 */
        {3, 0xFFFFFFFFu},  /* depth past 24 bits */
        {4, 0xFFFFFFFFu},  /* buffer address with high bits */
        {5, 0xFFFFFFF0u},  /* buffer running past the window */
        {5, 0x00000008u},  /* buffer misaligned */
    };
    for (uint32_t i = 0; i < sizeof pokes / sizeof pokes[0]; ++i) {
        cellSyncQueueInitialize(&g_queue, g_buffer, 16, 2);
        cellSyncQueuePush(&g_queue, g_element);
        ((volatile uint32_t *)&g_queue)[pokes[i].word] = pokes[i].value;
        int32_t push = cellSyncQueuePush(&g_queue, g_element);
        int32_t pop = cellSyncQueuePop(&g_queue, g_element);
        int32_t peek = cellSyncQueuePeek(&g_queue, g_element);
        int32_t size = cellSyncQueueSize(&g_queue, &n);
        vx_printf("word %u = %08X: push %08X pop %08X peek %08X size %08X\n", pokes[i].word,
                  pokes[i].value, (uint32_t)push, (uint32_t)pop, (uint32_t)peek, (uint32_t)size);
    }
    /* A clear cannot wait for a flag no push or pop will ever drop. */
    cellSyncQueueInitialize(&g_queue, g_buffer, 16, 2);
    g_queue.push_and_count = 0x05000000u;
    show("clear over a garbage push flag", cellSyncQueueClear(&g_queue));

    /* Element and result addresses outside the window. */
    cellSyncQueueInitialize(&g_queue, g_buffer, 16, 2);
    show("push from the window end", cellSyncQueueTryPush(&g_queue, (void *)(uintptr_t)0xFFFFFFF8u));
    show("size to the window end", cellSyncQueueSize(&g_queue, (uint32_t *)(uintptr_t)0xFFFFFFFEu));
    cellSyncQueueSize(&g_queue, &n);
    vx_printf("still empty: %u\n", n);
    vx_printf("survived\n");
    return 0;
}
