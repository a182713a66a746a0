// cellSpurs: the firmware's SPU scheduler over the game's guest records. An instance is the game's
// CellSpurs block (big-endian, guest SPU code reads and changes parts of it by lock-line atomics)
// plus a host record in a fixed table of four; workloads come from one table of sixteen shared by
// every instance, so a workload id is unique in the whole process.
//
// Each handler takes r3..r10 and answers the value for r3 (HleMainHandler, runtime/hle/hle.h); the
// registration list names them. Guest pointers are checked before the host touches them: a record
// that leaves guest memory answers the same code as a null one.
#pragma once

#include <cstdint>

// ---- Result codes ----
constexpr uint32_t SPURS_CORE_ERROR_INVAL = 0x80410702u;     // SPU count, wid or port out of range
constexpr uint32_t SPURS_CORE_ERROR_AGAIN = 0x80410704u;     // no free instance slot, row or thread
constexpr uint32_t SPURS_CORE_ERROR_SRCH = 0x80410705u;      // wid free or owned by another instance
constexpr uint32_t SPURS_CORE_ERROR_BUSY = 0x8041070Au;      // instance not usable now, port bound
constexpr uint32_t SPURS_CORE_ERROR_STAT = 0x8041070Fu;      // no instance at this address
constexpr uint32_t SPURS_CORE_ERROR_NULL_POINTER = 0x80410711u;

// Event flags, tasksets, tasks, queues and job chains.
constexpr uint32_t SPURS_TASK_ERROR_WOULD_BLOCK = 0x80410721u;  // push into a full queue, pop from an empty one
constexpr uint32_t SPURS_TASK_ERROR_INVAL = 0x80410722u;
constexpr uint32_t SPURS_TASK_ERROR_AGAIN = 0x80410724u;  // no free slot or id
constexpr uint32_t SPURS_TASK_ERROR_BUSY = 0x8041072Au;   // a try-call would have to wait
constexpr uint32_t SPURS_TASK_ERROR_STAT = 0x8041072Fu;   // the flag has no wait slot and none is free
constexpr uint32_t SPURS_TASK_ERROR_ALIGN = 0x80410730u;
constexpr uint32_t SPURS_TASK_ERROR_NULL_POINTER = 0x80410731u;
constexpr uint32_t SPURS_TASK_ERROR_SRCH = 0x80410725u;  // no task with that serial

// Taskset and task attributes, task exit codes.
constexpr uint32_t SPURS_ATTR_ERROR_INVAL = 0x80410902u;  // taskset size neither 6400 nor 10496
constexpr uint32_t SPURS_ATTR_ERROR_RANGE = 0x8041090Du;  // the record does not lie below 4 GiB
constexpr uint32_t SPURS_ATTR_ERROR_ALIGN = 0x80410910u;
constexpr uint32_t SPURS_ATTR_ERROR_NULL_POINTER = 0x80410911u;

constexpr uint32_t SPURS_MAX_INSTANCES = 4;
constexpr uint32_t SPURS_MAX_WORKLOADS = 16;
constexpr uint32_t SPURS_MAX_PORTS = 64;
constexpr uint32_t SPURS_MAX_ATTACHED = 8;  // attached-queue list entries

// Sizes of the guest records the handlers check before touching them.
constexpr uint32_t SPURS_INSTANCE_BYTES = 4096;  // the part of CellSpurs initialisation clears
constexpr uint32_t SPURS_ATTRIBUTE_BYTES = 192;
constexpr uint32_t SPURS_WORKLOAD_ATTRIBUTE_BYTES = 56;
constexpr uint32_t SPURS_WORKLOAD_INFO_BYTES = 48;
constexpr uint32_t SPURS_INFO_BYTES = 40;
constexpr uint32_t SPURS_TASKSET_BYTES = 6400;
constexpr uint32_t SPURS_TASKSET_BYTES_LARGE = 0x2900;
constexpr uint32_t SPURS_TASKSET_ATTRIBUTE_BYTES = 88;
constexpr uint32_t SPURS_TASKSET_INFO_BYTES = 9248;

#define SPURS_HANDLER(name)                                                                      \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

// ---- Instance and attribute ----
SPURS_HANDLER(cellSpursInitialize_hle);  // r3 instance, r4 SPU count
SPURS_HANDLER(cellSpursInitializeWithAttribute_hle);
SPURS_HANDLER(cellSpursFinalize_hle);
SPURS_HANDLER(cellSpursAttributeInitialize_hle);   // r3 attribute, r4 SPU count, r5 priority
SPURS_HANDLER(_cellSpursAttributeInitialize_hle);  // r3 attribute, r6 SPU count, r7 priority
SPURS_HANDLER(cellSpursAttributeSetNamePrefix_hle);
SPURS_HANDLER(cellSpursAttributeNoEffect_hle);  // SetSpuThreadGroupType, EnableSpuPrintfIfAvailable
SPURS_HANDLER(cellSpursGetNumSpuThread_hle);
SPURS_HANDLER(cellSpursGetInfo_hle);

// ---- Workloads ----
SPURS_HANDLER(cellSpursAddWorkload_hle);
SPURS_HANDLER(cellSpursAddWorkloadWithAttribute_hle);
SPURS_HANDLER(cellSpursWorkloadAttributeInitialize_hle);  // both initialiser names
SPURS_HANDLER(cellSpursWorkloadAttributeSetName_hle);
SPURS_HANDLER(cellSpursRemoveWorkload_hle);
SPURS_HANDLER(cellSpursReadyCountStore_hle);
SPURS_HANDLER(cellSpursReadyCountSwap_hle);
SPURS_HANDLER(cellSpursReadyCountCompareAndSwap_hle);
SPURS_HANDLER(cellSpursSetMaxContention_hle);
SPURS_HANDLER(cellSpursSetPriorities_hle);
SPURS_HANDLER(cellSpursWakeUp_hle);
SPURS_HANDLER(cellSpursGetWorkloadInfo_hle);
SPURS_HANDLER(cellSpursRequestIdleSpu_hle);
SPURS_HANDLER(cellSpursSetExceptionEventHandler_hle);
SPURS_HANDLER(cellSpursShutdownWorkload_hle);
SPURS_HANDLER(cellSpursWaitForWorkloadShutdown_hle);

// ---- Event-queue ports ----
SPURS_HANDLER(cellSpursAttachLv2EventQueue_hle);
SPURS_HANDLER(cellSpursDetachLv2EventQueue_hle);

// ---- Event flags (r3 = 128-byte, 128-aligned flag record unless noted) ----
SPURS_HANDLER(cellSpursEventFlagInitialize_hle);   // r3 taskset, r4 flag, r5 clear mode, r6 direction
SPURS_HANDLER(_cellSpursEventFlagInitialize_hle);  // r3 instance (unused), then as above from r4
SPURS_HANDLER(cellSpursEventFlagSet_hle);          // r4 bits
SPURS_HANDLER(cellSpursEventFlagWait_hle);         // r4 pattern word (in and out), r5 mode (1 AND)
SPURS_HANDLER(cellSpursEventFlagTryWait_hle);
SPURS_HANDLER(cellSpursEventFlagClear_hle);
SPURS_HANDLER(cellSpursEventFlagGetDirection_hle);  // r4 u32 out
SPURS_HANDLER(cellSpursEventFlagAttachLv2EventQueue_hle);
SPURS_HANDLER(cellSpursEventFlagDetachLv2EventQueue_hle);

// ---- Tasksets ----
SPURS_HANDLER(cellSpursCreateTaskset_hle);  // r3 instance, r4 taskset, r5 argument, r6 priorities, r7 max
SPURS_HANDLER(cellSpursCreateTasksetWithAttribute_hle);  // r5 attribute
SPURS_HANDLER(cellSpursDestroyTaskset_hle);
SPURS_HANDLER(cellSpursJoinTaskset_hle);
SPURS_HANDLER(cellSpursTasksetAttributeInitialize_hle);
SPURS_HANDLER(_cellSpursTasksetAttributeInitialize_hle);  // r4 revision
SPURS_HANDLER(cellSpursTasksetAttributeSetName_hle);
SPURS_HANDLER(cellSpursTasksetAttributeSetTasksetSize_hle);
SPURS_HANDLER(cellSpursGetTasksetInfo_hle);  // r4 info record
SPURS_HANDLER(cellSpursShutdownTaskset_hle);

// ---- Tasks ----
SPURS_HANDLER(cellSpursCreateTask_hle);  // r3 taskset, r4 id out, r5 ELF, r6 context, r8 pattern, r9 argument
SPURS_HANDLER(cellSpursCreateTaskWithAttribute_hle);  // r5 attribute
SPURS_HANDLER(_cellSpursTaskAttributeInitialize_hle);
SPURS_HANDLER(cellSpursTaskAttributeInitialize_hle);
SPURS_HANDLER(cellSpursJoinTask_hle);  // r3 taskset, r4 id (or the creation serial), r5 exit-code out
SPURS_HANDLER(cellSpursSendSignal_hle);
SPURS_HANDLER(_cellSpursSendSignal_hle);
SPURS_HANDLER(cellSpursTaskExitCodeInitialize_hle);
SPURS_HANDLER(cellSpursTaskGetReadOnlyAreaPattern_hle);  // r3 two u64 out, r4 ELF
SPURS_HANDLER(cellSpursTaskGetContextSaveAreaSize_hle);  // r3 u32 out, r4 pattern

// ---- Queues, LF queues and barriers (r3 = 128-byte, 128-aligned queue record unless noted) ----
SPURS_HANDLER(_cellSpursQueueInitialize_hle);    // r4 taskset, r5 queue, r6 buffer, r7 size, r8 depth
SPURS_HANDLER(_cellSpursLFQueueInitialize_hle);  // r3 owner, r4 queue, r5 buffer, r6 size, r7 depth, r8 direction
SPURS_HANDLER(cellSpursQueuePushBody_hle);       // r4 entry (both push bodies)
SPURS_HANDLER(cellSpursQueuePopBody_hle);        // r4 output
SPURS_HANDLER(cellSpursQueueSize_hle);           // r4 u32 out
SPURS_HANDLER(cellSpursQueueClear_hle);
SPURS_HANDLER(cellSpursQueueAttachLv2EventQueue_hle);
SPURS_HANDLER(cellSpursLFQueueAttachLv2EventQueue_hle);
SPURS_HANDLER(cellSpursLFQueueDetachLv2EventQueue_hle);
SPURS_HANDLER(cellSpursBarrierInitialize_hle);  // r3 taskset, r4 barrier, r5 total

// ---- Job chains and guards (r3 = the chain unless noted) ----
SPURS_HANDLER(_cellSpursJobChainAttributeInitialize_hle);  // r5 attribute, r6 entry, r7 sizeDesc, r8 maxGrab
SPURS_HANDLER(cellSpursJobChainAttributeSetName_hle);      // r3 attribute, r4 name
SPURS_HANDLER(cellSpursCreateJobChainWithAttribute_hle);   // r3 instance, r4 chain, r5 attribute
SPURS_HANDLER(cellSpursCreateJobChain_hle);                // r3 instance, r4 chain, r5 entry, r6 sizeDesc
SPURS_HANDLER(cellSpursRunJobChain_hle);
SPURS_HANDLER(cellSpursKickJobChain_hle);
SPURS_HANDLER(cellSpursShutdownJobChain_hle);
SPURS_HANDLER(cellSpursJoinJobChain_hle);
SPURS_HANDLER(cellSpursJobChainGetError_hle);    // r4 u32 out
SPURS_HANDLER(cellSpursJobGuardInitialize_hle);  // r4 guard, r5 notify count, r7 auto-reset
SPURS_HANDLER(cellSpursJobGuardNotify_hle);      // r3 guard
SPURS_HANDLER(cellSpursJobGuardReset_hle);       // r3 guard

// ---- Job queues (r3 = the job queue unless noted; its first word is a host row index) ----
SPURS_HANDLER(cellSpursJobQueueAttributeInitialize_hle);  // r3 attribute
SPURS_HANDLER(cellSpursJobQueueAttributeSetMaxGrab_hle);  // r3 attribute, r4 value
SPURS_HANDLER(cellSpursCreateJobQueue_hle);               // r4 job queue, r5 attribute
SPURS_HANDLER(cellSpursDestroyJobQueue_hle);
SPURS_HANDLER(cellSpursJobQueuePush_hle);          // r7 ticket out
SPURS_HANDLER(cellSpursJobQueuePushJob_hle);       // r6 ticket out
SPURS_HANDLER(cellSpursJobQueuePort2Create_hle);   // r4 port
SPURS_HANDLER(cellSpursJobQueuePort2PushSync_hle);  // r3 port, r7 ticket out
SPURS_HANDLER(cellSpursJobQueueWait_hle);          // r4 ticket
SPURS_HANDLER(cellSpursJobQueueTryWait_hle);       // r4 ticket
SPURS_HANDLER(cellSpursJobQueueGetCount_hle);      // r4 u32 out

#undef SPURS_HANDLER

// The LV2 event queue bound to SPURS port 0..63; 0 for a free port or a port above 63.
uint32_t spurs_port_queue_of(uint32_t port);

// Fills the SPU runtime's SPURS hook record. Called once at start-up, before any SPU runs.
void spurs_register();
