/* cellSync for guest programs that test it: the blocks as the game allocates them, the library's
 * result codes, and its functions as imports (defined once in src/vx_sync_imports.c, which such a
 * program lists among its sources). Guest only, like vx_lv2.h. */
#ifndef VX_SYNC_H
#define VX_SYNC_H

#if defined(VX_NATIVE)
#error "vx_sync.h is for guest programs only"
#endif

#include "vx_types.h"

#define VX_SYNC_ERROR_NULL_POINTER 0x80410111u
#define VX_SYNC_ERROR_INVAL 0x80410102u
#define VX_SYNC_ERROR_NOMEM 0x80410104u
#define VX_SYNC_ERROR_ALIGN 0x80410110u
#define VX_SYNC_ERROR_BUSY 0x8041010Au
#define VX_SYNC_ERROR_FULL 0x80410112u
#define VX_SYNC_ERROR_EMPTY 0x80410113u

/* Blocks: the mutex and the queue hold their state here (big-endian); the barrier, the buffer and
 * the second queue are only named by their address. Sizes and alignments as the firmware's. */
typedef struct vx_sync_mutex {
    uint16_t release_count;
    uint16_t acquire_count;
} __attribute__((aligned(4))) vx_sync_mutex;

typedef struct vx_sync_barrier {
    uint32_t opaque;
} __attribute__((aligned(4))) vx_sync_barrier;

typedef struct vx_sync_rwm {
    uint32_t opaque[4];
} __attribute__((aligned(16))) vx_sync_rwm;

typedef struct vx_sync_queue {
    uint32_t pop_and_write; /* pop in progress (bits 31..24), next write position (23..0) */
    uint32_t push_and_count; /* push in progress (bits 31..24), element count (23..0) */
    uint32_t size;
    uint32_t depth;
    uint64_t buffer;
    uint64_t zero;
} __attribute__((aligned(32))) vx_sync_queue;

typedef struct vx_sync_lfqueue {
    uint32_t opaque[32];
} __attribute__((aligned(128))) vx_sync_lfqueue;

int32_t cellSyncMutexInitialize(void *mutex);
int32_t cellSyncMutexLock(void *mutex);
int32_t cellSyncMutexTryLock(void *mutex);
int32_t cellSyncMutexUnlock(void *mutex);

int32_t cellSyncBarrierInitialize(void *barrier, uint16_t count);
int32_t cellSyncBarrierNotify(void *barrier);
int32_t cellSyncBarrierTryNotify(void *barrier);
int32_t cellSyncBarrierWait(void *barrier);
int32_t cellSyncBarrierTryWait(void *barrier);

int32_t cellSyncRwmInitialize(void *rwm, void *buffer, uint32_t size);
int32_t cellSyncRwmRead(void *rwm, void *dst);
int32_t cellSyncRwmTryRead(void *rwm, void *dst);
int32_t cellSyncRwmWrite(void *rwm, const void *src);
int32_t cellSyncRwmTryWrite(void *rwm, const void *src);

int32_t cellSyncQueueInitialize(void *queue, void *buffer, uint32_t size, uint32_t depth);
int32_t cellSyncQueuePush(void *queue, const void *src);
int32_t cellSyncQueueTryPush(void *queue, const void *src);
int32_t cellSyncQueuePop(void *queue, void *dst);
int32_t cellSyncQueueTryPop(void *queue, void *dst);
int32_t cellSyncQueuePeek(void *queue, void *dst);
int32_t cellSyncQueueSize(void *queue, uint32_t *count);
int32_t cellSyncQueueClear(void *queue);

int32_t cellSyncLFQueueInitialize(void *queue, void *buffer, uint32_t size, uint32_t depth,
                                  uint32_t direction);
int32_t cellSyncLFQueuePush(void *queue, const void *src);
int32_t cellSyncLFQueueTryPush(void *queue, const void *src);
int32_t cellSyncLFQueuePop(void *queue, void *dst);
int32_t cellSyncLFQueueTryPop(void *queue, void *dst);
int32_t cellSyncLFQueueGetDirection(void *queue, uint32_t *direction);
int32_t cellSyncLFQueueDepth(void *queue, uint32_t *depth);
int32_t cellSyncLFQueueSize(void *queue, uint32_t *count);
int32_t cellSyncLFQueueClear(void *queue);

#endif
