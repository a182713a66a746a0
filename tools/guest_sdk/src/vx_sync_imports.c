/* The cellSync functions that vx_sync.h declares, as firmware imports: the runner dispatches each
 * call by the NID of its name. A program that calls any of them lists this file among its sources. */
#include "vx_sdk.h"
#include "vx_sync.h"

/* Binds guest calls to the firmware's mutex, barrier, rwm, queue and LFQueue functions. Every
   object is passed as void *, so the compiler accepts a cellSyncQueue object in a cellSyncLFQueue
   call and the caller must keep the kinds apart. An object is set up by its Initialize call before
   other calls use it. For the rwm and both queues that call also takes the buffer and the size;
   later reads, writes, pushes and pops pass a pointer without a length, so src and dst must fit
   the size given then. A Try form has the parameters of its plain form. */
VX_IMPORT(int32_t, cellSyncMutexInitialize, (void *mutex))
VX_IMPORT(int32_t, cellSyncMutexLock, (void *mutex))
VX_IMPORT(int32_t, cellSyncMutexTryLock, (void *mutex))
VX_IMPORT(int32_t, cellSyncMutexUnlock, (void *mutex))

VX_IMPORT(int32_t, cellSyncBarrierInitialize, (void *barrier, uint16_t count))
VX_IMPORT(int32_t, cellSyncBarrierNotify, (void *barrier))
VX_IMPORT(int32_t, cellSyncBarrierTryNotify, (void *barrier))
VX_IMPORT(int32_t, cellSyncBarrierWait, (void *barrier))
VX_IMPORT(int32_t, cellSyncBarrierTryWait, (void *barrier))

VX_IMPORT(int32_t, cellSyncRwmInitialize, (void *rwm, void *buffer, uint32_t size))
VX_IMPORT(int32_t, cellSyncRwmRead, (void *rwm, void *dst))
VX_IMPORT(int32_t, cellSyncRwmTryRead, (void *rwm, void *dst))
VX_IMPORT(int32_t, cellSyncRwmWrite, (void *rwm, const void *src))
VX_IMPORT(int32_t, cellSyncRwmTryWrite, (void *rwm, const void *src))

VX_IMPORT(int32_t, cellSyncQueueInitialize, (void *queue, void *buffer, uint32_t size, uint32_t depth))
VX_IMPORT(int32_t, cellSyncQueuePush, (void *queue, const void *src))
VX_IMPORT(int32_t, cellSyncQueueTryPush, (void *queue, const void *src))
VX_IMPORT(int32_t, cellSyncQueuePop, (void *queue, void *dst))
VX_IMPORT(int32_t, cellSyncQueueTryPop, (void *queue, void *dst))
VX_IMPORT(int32_t, cellSyncQueuePeek, (void *queue, void *dst))
VX_IMPORT(int32_t, cellSyncQueueSize, (void *queue, uint32_t *count))
VX_IMPORT(int32_t, cellSyncQueueClear, (void *queue))

VX_IMPORT(int32_t, cellSyncLFQueueInitialize,
          (void *queue, void *buffer, uint32_t size, uint32_t depth, uint32_t direction))
VX_IMPORT(int32_t, cellSyncLFQueuePush, (void *queue, const void *src))
VX_IMPORT(int32_t, cellSyncLFQueueTryPush, (void *queue, const void *src))
VX_IMPORT(int32_t, cellSyncLFQueuePop, (void *queue, void *dst))
VX_IMPORT(int32_t, cellSyncLFQueueTryPop, (void *queue, void *dst))
VX_IMPORT(int32_t, cellSyncLFQueueGetDirection, (void *queue, uint32_t *direction))
VX_IMPORT(int32_t, cellSyncLFQueueDepth, (void *queue, uint32_t *depth))
VX_IMPORT(int32_t, cellSyncLFQueueSize, (void *queue, uint32_t *count))
VX_IMPORT(int32_t, cellSyncLFQueueClear, (void *queue))
