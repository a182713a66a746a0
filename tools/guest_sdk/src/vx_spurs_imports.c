/* The cellSpurs functions that vx_spurs.h declares, as firmware imports: the runner dispatches each
 * call by the NID of its name. A program that calls any of them lists this file among its sources. */
#include "vx_sdk.h"
#include "vx_spurs.h"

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
