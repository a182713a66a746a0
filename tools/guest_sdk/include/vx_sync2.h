/* cellSync2 for guest programs that test it: the result codes and the functions as firmware
 * imports. Objects are blocks of guest memory the program owns (128 bytes, 128-aligned, as the
 * firmware's own types are); only their first word is written by the runner.
 *
 * Guest only. The imports are defined once, in src/vx_sync2_imports.c; a program that calls any of
 * them lists that file among its sources. */
#ifndef VX_SYNC2_H
#define VX_SYNC2_H

#if defined(VX_NATIVE)
#error "vx_sync2.h is for guest programs only"
#endif

#include "vx_types.h"

#define VX_SYNC2_EPERM 0x80410149u
#define VX_SYNC2_EBUSY 0x8041014Au
#define VX_SYNC2_EFAIL 0x8041014Fu
#define VX_SYNC2_EINVAL 0x80410142u
#define VX_SYNC2_ENULL 0x80410151u
#define VX_SYNC2_ETIMEDOUT 0x80410152u
#define VX_SYNC2_ENOTINIT 0x80410153u
#define VX_SYNC2_EFULL 0x80410154u
#define VX_SYNC2_EEMPTY 0x80410155u

#define VX_SYNC2_NO_LIMIT 0xFFFFFFFFFFFFFFFFull

typedef struct vx_sync2_block {
    uint8_t bytes[128];
} __attribute__((aligned(128))) vx_sync2_block;

uint32_t cellSync2MutexAttributeInitialize(void *attr);
uint32_t cellSync2MutexInit(vx_sync2_block *m, const void *attr);
uint32_t cellSync2MutexLock(vx_sync2_block *m, uint64_t timeout_us);
uint32_t cellSync2MutexTryLock(vx_sync2_block *m);
uint32_t cellSync2MutexUnlock(vx_sync2_block *m);
uint32_t cellSync2CondAttributeInitialize(void *attr);
uint32_t cellSync2CondInit(vx_sync2_block *c, vx_sync2_block *m);
uint32_t cellSync2CondWait(vx_sync2_block *c, uint64_t timeout_us);
uint32_t cellSync2CondSignal(vx_sync2_block *c);
uint32_t cellSync2CondSignalAll(vx_sync2_block *c);
uint32_t cellSync2SemaphoreAttributeInitialize(void *attr);
uint32_t cellSync2SemaphoreInit(vx_sync2_block *s, int32_t initial, const void *attr);
uint32_t cellSync2SemaphoreAcquire(vx_sync2_block *s, int32_t count, uint64_t timeout_us);
uint32_t cellSync2SemaphoreTryAcquire(vx_sync2_block *s, int32_t count);
uint32_t cellSync2SemaphoreRelease(vx_sync2_block *s, int32_t count);
uint32_t cellSync2SemaphoreGetValue(vx_sync2_block *s, int32_t *value);
uint32_t cellSync2QueueAttributeInitialize(void *attr);
uint32_t cellSync2QueueInit(vx_sync2_block *q, void *buffer, uint64_t size, uint64_t depth);
uint32_t cellSync2QueuePush(vx_sync2_block *q, const void *elem, uint64_t timeout_us);
uint32_t cellSync2QueueTryPush(vx_sync2_block *q, const void *elem);
uint32_t cellSync2QueuePop(vx_sync2_block *q, void *dest, uint64_t timeout_us);
uint32_t cellSync2QueueTryPop(vx_sync2_block *q, void *dest);
uint32_t cellSync2QueueSize(vx_sync2_block *q, uint32_t *size);

#endif
