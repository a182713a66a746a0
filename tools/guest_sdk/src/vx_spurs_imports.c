/* The cellSpurs functions that vx_spurs.h declares, as firmware imports: the runner dispatches each
 * call by the NID of its name. A program that calls any of them lists this file among its sources. */
#include "vx_sdk.h"
#include "vx_spurs.h"

/* Declares the SPURS imports, from setting up an instance to the workloads, tasksets, event flags,
   queues and job chains that use it. Most creating calls take the vx_spurs object, and later calls
   take the object or id they produced: a taskset with a task id, or a job queue with a ticket.
   Parameters written as priority[8] are plain pointers in C, so the compiler does not enforce the
   eight entries. Underscores belong to the names and are not uniform: the queue push has none,
   while its LFQueue counterpart does. _cellSpursQueueInitialize also starts with a revision that
   the LFQueue form lacks. */
VX_IMPORT(int32_t, cellSpursInitialize, (vx_spurs *spurs, int32_t nspus, int32_t spu_priority,
                                         int32_t ppu_priority, int32_t exit_if_no_work))
VX_IMPORT(int32_t, cellSpursInitializeWithAttribute, (vx_spurs *spurs, const vx_spurs_attribute *attr))
VX_IMPORT(int32_t, cellSpursFinalize, (vx_spurs *spurs))
VX_IMPORT(int32_t, cellSpursAttributeInitialize, (vx_spurs_attribute *attr, int32_t nspus, int32_t spu_priority,
                                                  int32_t ppu_priority, int32_t exit_if_no_work))
VX_IMPORT(int32_t, cellSpursGetNumSpuThread, (vx_spurs *spurs, uint32_t *count))
VX_IMPORT(int32_t, cellSpursAddWorkload, (vx_spurs *spurs, uint32_t *wid, const void *pm, uint32_t size,
                                          uint64_t data, const uint8_t priority[8], uint32_t min_contention,
                                          uint32_t max_contention))
VX_IMPORT(int32_t, cellSpursAddWorkloadWithAttribute, (vx_spurs *spurs, uint32_t *wid,
                                                       const vx_spurs_workload_attribute *attr))
VX_IMPORT(int32_t, _cellSpursWorkloadAttributeInitialize, (vx_spurs_workload_attribute *attr, uint32_t revision,
                                                           uint32_t sdk_version, const void *pm, uint32_t size,
                                                           uint64_t data, const uint8_t priority[8],
                                                           uint32_t min_contention, uint32_t max_contention))
VX_IMPORT(int32_t, cellSpursRemoveWorkload, (vx_spurs *spurs, uint32_t wid))
VX_IMPORT(int32_t, cellSpursReadyCountStore, (vx_spurs *spurs, uint32_t wid, uint32_t value))
VX_IMPORT(int32_t, cellSpursReadyCountCompareAndSwap, (vx_spurs *spurs, uint32_t wid, uint32_t *old,
                                                       uint32_t compare, uint32_t swap))

VX_IMPORT(int32_t, cellSpursCreateTaskset, (vx_spurs *spurs, vx_spurs_taskset *taskset, uint64_t argument,
                                            const uint8_t priority[8], uint32_t max_contention))
VX_IMPORT(int32_t, cellSpursShutdownTaskset, (vx_spurs_taskset *taskset))
VX_IMPORT(int32_t, cellSpursJoinTaskset, (vx_spurs_taskset *taskset))
VX_IMPORT(int32_t, cellSpursDestroyTaskset, (vx_spurs_taskset *taskset))
VX_IMPORT(int32_t, cellSpursCreateTask, (vx_spurs_taskset *taskset, uint32_t *id, const void *elf, void *context,
                                         uint32_t context_size, const void *ls_pattern, const void *argument))
VX_IMPORT(int32_t, cellSpursJoinTask, (vx_spurs_taskset *taskset, uint32_t id, int32_t *exit_code))
VX_IMPORT(int32_t, cellSpursSendSignal, (vx_spurs_taskset *taskset, uint32_t id))

VX_IMPORT(int32_t, cellSpursEventFlagInitialize, (void *taskset, vx_spurs_event_flag *flag, uint32_t clear_mode,
                                                  uint32_t direction))
VX_IMPORT(int32_t, cellSpursEventFlagSet, (vx_spurs_event_flag *flag, uint16_t bits))
VX_IMPORT(int32_t, cellSpursEventFlagWait, (vx_spurs_event_flag *flag, uint16_t *pattern, uint32_t mode))
VX_IMPORT(int32_t, cellSpursEventFlagTryWait, (vx_spurs_event_flag *flag, uint16_t *pattern, uint32_t mode))
VX_IMPORT(int32_t, cellSpursEventFlagClear, (vx_spurs_event_flag *flag, uint16_t bits))
VX_IMPORT(int32_t, cellSpursEventFlagGetDirection, (vx_spurs_event_flag *flag, uint32_t *direction))

VX_IMPORT(int32_t, _cellSpursQueueInitialize, (uint32_t revision, void *taskset, vx_spurs_queue *queue, void *buffer,
                                               uint32_t size, uint32_t depth, uint32_t direction))
VX_IMPORT(int32_t, _cellSpursLFQueueInitialize, (void *owner, vx_spurs_queue *queue, void *buffer, uint32_t size,
                                                 uint32_t depth, uint32_t direction))
VX_IMPORT(int32_t, cellSpursQueuePushBody, (vx_spurs_queue *queue, const void *entry, uint32_t blocking))
VX_IMPORT(int32_t, _cellSpursLFQueuePushBody, (vx_spurs_queue *queue, const void *entry, uint32_t blocking))
VX_IMPORT(int32_t, cellSpursQueuePopBody, (vx_spurs_queue *queue, void *out, uint32_t blocking))
VX_IMPORT(int32_t, cellSpursQueueSize, (vx_spurs_queue *queue, uint32_t *size))
VX_IMPORT(int32_t, cellSpursQueueClear, (vx_spurs_queue *queue))

VX_IMPORT(int32_t, cellSpursAttachLv2EventQueue, (vx_spurs *spurs, uint32_t queue, uint8_t *port, int32_t dynamic))
VX_IMPORT(int32_t, cellSpursCreateJobChain, (vx_spurs *spurs, vx_spurs_job_chain *chain, const uint64_t *commands,
                                             uint32_t size_desc, uint32_t max_grab, const uint8_t priority[8],
                                             uint32_t max_contention, uint32_t auto_request))
VX_IMPORT(int32_t, cellSpursRunJobChain, (vx_spurs_job_chain *chain))
VX_IMPORT(int32_t, cellSpursKickJobChain, (vx_spurs_job_chain *chain))
VX_IMPORT(int32_t, cellSpursShutdownJobChain, (vx_spurs_job_chain *chain))
VX_IMPORT(int32_t, cellSpursJoinJobChain, (vx_spurs_job_chain *chain))
VX_IMPORT(int32_t, cellSpursJobGuardInitialize, (vx_spurs_job_chain *chain, vx_spurs_job_guard *guard,
                                                 uint32_t notify, uint8_t request, uint8_t auto_reset))
VX_IMPORT(int32_t, cellSpursJobGuardNotify, (vx_spurs_job_guard *guard))
VX_IMPORT(int32_t, cellSpursJobQueueAttributeInitialize, (void *attr))
VX_IMPORT(int32_t, cellSpursCreateJobQueue, (vx_spurs *spurs, void *queue, const void *attr, void *buffer,
                                             void *semaphore))
VX_IMPORT(int32_t, cellSpursJobQueuePush, (void *queue, const void *job, uint32_t size, uint32_t tag,
                                           uint32_t *ticket))
VX_IMPORT(int32_t, cellSpursJobQueueWait, (void *queue, uint32_t ticket))
VX_IMPORT(int32_t, cellSpursJobQueueGetCount, (void *queue, uint32_t *count))
