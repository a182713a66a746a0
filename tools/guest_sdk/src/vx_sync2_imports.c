/* The cellSync2 functions that vx_sync2.h declares, as firmware imports: the runner dispatches each
 * call by the NID of its name. */
#include "vx_sdk.h"
#include "vx_sync2.h"

/* Binds guest calls to the firmware's mutex, condition, semaphore and queue functions. Each entry
   gives a result type, a function name and a parenthesised parameter list, and the spelling of the
   name matters, because the NID comes from it. The four kinds of object share the type
   vx_sync2_block, so the compiler cannot tell a queue passed where a mutex is due. An object goes
   through its Init call before the other calls use it. A condition is tied to its mutex there,
   since CondWait is handed the condition alone. Calls with timeout_us may wait; the Try forms take
   no timeout. */
VX_IMPORT(uint32_t, cellSync2MutexAttributeInitialize, (void *attr))
VX_IMPORT(uint32_t, cellSync2MutexInit, (vx_sync2_block *m, const void *attr))
VX_IMPORT(uint32_t, cellSync2MutexLock, (vx_sync2_block *m, uint64_t timeout_us))
VX_IMPORT(uint32_t, cellSync2MutexTryLock, (vx_sync2_block *m))
VX_IMPORT(uint32_t, cellSync2MutexUnlock, (vx_sync2_block *m))
VX_IMPORT(uint32_t, cellSync2CondAttributeInitialize, (void *attr))
VX_IMPORT(uint32_t, cellSync2CondInit, (vx_sync2_block *c, vx_sync2_block *m))
VX_IMPORT(uint32_t, cellSync2CondWait, (vx_sync2_block *c, uint64_t timeout_us))
VX_IMPORT(uint32_t, cellSync2CondSignal, (vx_sync2_block *c))
VX_IMPORT(uint32_t, cellSync2CondSignalAll, (vx_sync2_block *c))
VX_IMPORT(uint32_t, cellSync2SemaphoreAttributeInitialize, (void *attr))
VX_IMPORT(uint32_t, cellSync2SemaphoreInit, (vx_sync2_block *s, int32_t initial, const void *attr))
VX_IMPORT(uint32_t, cellSync2SemaphoreAcquire, (vx_sync2_block *s, int32_t count, uint64_t timeout_us))
VX_IMPORT(uint32_t, cellSync2SemaphoreTryAcquire, (vx_sync2_block *s, int32_t count))
VX_IMPORT(uint32_t, cellSync2SemaphoreRelease, (vx_sync2_block *s, int32_t count))
VX_IMPORT(uint32_t, cellSync2SemaphoreGetValue, (vx_sync2_block *s, int32_t *value))
VX_IMPORT(uint32_t, cellSync2QueueAttributeInitialize, (void *attr))
VX_IMPORT(uint32_t, cellSync2QueueInit, (vx_sync2_block *q, void *buffer, uint64_t size, uint64_t depth))
VX_IMPORT(uint32_t, cellSync2QueuePush, (vx_sync2_block *q, const void *elem, uint64_t timeout_us))
VX_IMPORT(uint32_t, cellSync2QueueTryPush, (vx_sync2_block *q, const void *elem))
VX_IMPORT(uint32_t, cellSync2QueuePop, (vx_sync2_block *q, void *dest, uint64_t timeout_us))
VX_IMPORT(uint32_t, cellSync2QueueTryPop, (vx_sync2_block *q, void *dest))
VX_IMPORT(uint32_t, cellSync2QueueSize, (vx_sync2_block *q, uint32_t *size))
