/* cellSpurs for guest programs that test it: the records as the game allocates them (128-byte
 * aligned), the library's result codes, and its functions as imports (defined once in
 * src/vx_spurs_imports.c, which such a program lists among its sources). Guest only. */
#ifndef VX_SPURS_H
#define VX_SPURS_H

#if defined(VX_NATIVE)
#error "vx_spurs.h is for guest programs only"
#endif

#include "vx_types.h"

/* Gives a guest program the memory layouts and prototypes to drive SPURS through workloads,
   tasksets, event flags, queues and job chains. The program owns the storage: it allocates a
   record, passes its address to the matching initialize or create call, and hands the same address
   to later calls. A vx_spurs comes first, since workloads, tasksets and job chains are created on
   one. These codes have the top bit set, so in the int32_t a call returns they read as negative;
   comparing that int32_t with a code still matches, but a result widened to a signed 64-bit value
   first does not. */
#define VX_SPURS_CORE_ERROR_INVAL 0x80410702u
#define VX_SPURS_CORE_ERROR_AGAIN 0x80410704u
#define VX_SPURS_CORE_ERROR_SRCH 0x80410705u
#define VX_SPURS_CORE_ERROR_BUSY 0x8041070Au
#define VX_SPURS_CORE_ERROR_STAT 0x8041070Fu
#define VX_SPURS_CORE_ERROR_NULL_POINTER 0x80410711u
/* The task codes sit 0x20 above their core namesakes: INVAL is 0x80410702 in one set and
   0x80410722 in the other. A test has to expect the right set, because the same kind of failure
   does not compare equal across them. */
#define VX_SPURS_TASK_ERROR_WOULD_BLOCK 0x80410721u
#define VX_SPURS_TASK_ERROR_INVAL 0x80410722u
#define VX_SPURS_TASK_ERROR_AGAIN 0x80410724u
#define VX_SPURS_TASK_ERROR_BUSY 0x8041072Au
#define VX_SPURS_TASK_ERROR_STAT 0x8041072Fu
#define VX_SPURS_TASK_ERROR_ALIGN 0x80410730u
#define VX_SPURS_TASK_ERROR_NULL_POINTER 0x80410731u
#define VX_SPURS_TASK_ERROR_SRCH 0x80410725u

typedef struct vx_spurs {
    uint8_t bytes[4096];
} __attribute__((aligned(128))) vx_spurs;

typedef struct vx_spurs_attribute {
    uint8_t bytes[512];
} __attribute__((aligned(8))) vx_spurs_attribute;

typedef struct vx_spurs_workload_attribute {
    uint8_t bytes[512];
} __attribute__((aligned(8))) vx_spurs_workload_attribute;

/* The fields are not volatile, so a loop that polls one without calling anything must read it
   through a volatile pointer. */
typedef struct vx_spurs_event_flag {
    uint16_t events;
    uint16_t pending;
    uint8_t rest[124];
} __attribute__((aligned(128))) vx_spurs_event_flag;

int32_t cellSpursInitialize(vx_spurs *spurs, int32_t nspus, int32_t spu_priority, int32_t ppu_priority,
                            int32_t exit_if_no_work);
int32_t cellSpursInitializeWithAttribute(vx_spurs *spurs, const vx_spurs_attribute *attr);
int32_t cellSpursFinalize(vx_spurs *spurs);
int32_t cellSpursAttributeInitialize(vx_spurs_attribute *attr, int32_t nspus, int32_t spu_priority,
                                     int32_t ppu_priority, int32_t exit_if_no_work);
int32_t cellSpursGetNumSpuThread(vx_spurs *spurs, uint32_t *count);
int32_t cellSpursAddWorkload(vx_spurs *spurs, uint32_t *wid, const void *pm, uint32_t size, uint64_t data,
                             const uint8_t priority[8], uint32_t min_contention, uint32_t max_contention);
int32_t cellSpursAddWorkloadWithAttribute(vx_spurs *spurs, uint32_t *wid, const vx_spurs_workload_attribute *attr);
/* With nine arguments, max_contention no longer fits in r3..r10 and goes on the caller's stack;
   the direct form, cellSpursAddWorkload, has eight and stays in registers. */
int32_t _cellSpursWorkloadAttributeInitialize(vx_spurs_workload_attribute *attr, uint32_t revision,
                                              uint32_t sdk_version, const void *pm, uint32_t size, uint64_t data,
                                              const uint8_t priority[8], uint32_t min_contention,
                                              uint32_t max_contention);
int32_t cellSpursRemoveWorkload(vx_spurs *spurs, uint32_t wid);
int32_t cellSpursReadyCountStore(vx_spurs *spurs, uint32_t wid, uint32_t value);
/* The value found goes to *old, which tells whether the swap happened: with compare 0 and swap 4,
   *old == 0 means the count is now 4, while *old == 2 means it was left at 2. */
int32_t cellSpursReadyCountCompareAndSwap(vx_spurs *spurs, uint32_t wid, uint32_t *old, uint32_t compare,
                                          uint32_t swap);

typedef struct vx_spurs_taskset {
    uint8_t bytes[6400];
} __attribute__((aligned(128))) vx_spurs_taskset;

/* priority decays to a plain pointer, so the compiler does not check that eight bytes are really
   there. */
int32_t cellSpursCreateTaskset(vx_spurs *spurs, vx_spurs_taskset *taskset, uint64_t argument,
                               const uint8_t priority[8], uint32_t max_contention);
int32_t cellSpursShutdownTaskset(vx_spurs_taskset *taskset);
int32_t cellSpursJoinTaskset(vx_spurs_taskset *taskset);
int32_t cellSpursDestroyTaskset(vx_spurs_taskset *taskset);
/* argument: four big-endian words, 16-aligned (0 none); ls_pattern likewise. */
int32_t cellSpursCreateTask(vx_spurs_taskset *taskset, uint32_t *id, const void *elf, void *context,
                            uint32_t context_size, const void *ls_pattern, const void *argument);
int32_t cellSpursJoinTask(vx_spurs_taskset *taskset, uint32_t id, int32_t *exit_code);
int32_t cellSpursSendSignal(vx_spurs_taskset *taskset, uint32_t id);

int32_t cellSpursEventFlagInitialize(void *taskset, vx_spurs_event_flag *flag, uint32_t clear_mode,
                                     uint32_t direction);
int32_t cellSpursEventFlagSet(vx_spurs_event_flag *flag, uint16_t bits);
/* pattern is passed by non-const address: set it again before each wait instead of relying on what
   the last call left in it. */
int32_t cellSpursEventFlagWait(vx_spurs_event_flag *flag, uint16_t *pattern, uint32_t mode);
int32_t cellSpursEventFlagTryWait(vx_spurs_event_flag *flag, uint16_t *pattern, uint32_t mode);
int32_t cellSpursEventFlagClear(vx_spurs_event_flag *flag, uint16_t bits);
int32_t cellSpursEventFlagGetDirection(vx_spurs_event_flag *flag, uint32_t *direction);

/* Queues and LF queues: a 128-byte record over a buffer of depth entries of size bytes. Push and
 * pop never block; a full or empty queue answers VX_SPURS_TASK_ERROR_WOULD_BLOCK. */
typedef struct vx_spurs_queue {
    uint8_t bytes[128];
} __attribute__((aligned(128))) vx_spurs_queue;

/* The caller provides the entry storage as well as the record: size 16 and depth 8 need a buffer
   of 128 bytes, which must outlive the queue. */
int32_t _cellSpursQueueInitialize(uint32_t revision, void *taskset, vx_spurs_queue *queue, void *buffer,
                                  uint32_t size, uint32_t depth, uint32_t direction);
int32_t _cellSpursLFQueueInitialize(void *owner, vx_spurs_queue *queue, void *buffer, uint32_t size,
                                    uint32_t depth, uint32_t direction);
/* Passing a nonzero blocking does not make the call wait, so a caller that needs the entry
   delivered must test the result and retry. */
int32_t cellSpursQueuePushBody(vx_spurs_queue *queue, const void *entry, uint32_t blocking);
int32_t _cellSpursLFQueuePushBody(vx_spurs_queue *queue, const void *entry, uint32_t blocking);
int32_t cellSpursQueuePopBody(vx_spurs_queue *queue, void *out, uint32_t blocking);
int32_t cellSpursQueueSize(vx_spurs_queue *queue, uint32_t *size);
int32_t cellSpursQueueClear(vx_spurs_queue *queue);

/* Event queues attached to SPURS (job chains send their job-done events there). */
int32_t cellSpursAttachLv2EventQueue(vx_spurs *spurs, uint32_t queue, uint8_t *port, int32_t dynamic);

/* Job chains: a list of big-endian u64 commands (a job descriptor address, or an address with a
 * command in its low bits); guards are 128-aligned counters; job queues only hand out tickets. */
#define VX_JC_JUMP 1u
/* A command can share a word with an address only because alignment leaves the low bits clear. A
   guard at 0x10080 gives 0x1008F, and a jump to a list at 0x10008 gives 0x10009; an unaligned
   address would corrupt both parts. */
#define VX_JC_CALL 4u
#define VX_JC_GUARD 0x0Fu
#define VX_JC_RET 0x77u
#define VX_JC_END 0x7Fu

/* The alignment rounds sizeof up to 384 although only 272 bytes are declared, so array strides and
   whole-struct copies cover 384. */
typedef struct vx_spurs_job_chain {
    uint8_t bytes[272];
} __attribute__((aligned(128))) vx_spurs_job_chain;
typedef struct vx_spurs_job_guard {
    uint32_t count;
    uint8_t rest[124];
} __attribute__((aligned(128))) vx_spurs_job_guard;
/* A job descriptor header (48 bytes) and its DMA lists. */
typedef struct vx_spurs_job {
    uint64_t ea_binary;
    /* A byte count must be divided by 16 before it is stored: a 16 KiB binary is 0x400 here, and
       the field tops out at 65535 units, just under 1 MiB. */
    uint16_t size_binary; /* 16-byte units */
    uint16_t size_dma_list;
    uint32_t pad0c;
    uint32_t io_flag;
    uint32_t size_in;
    uint32_t size_out;
    uint16_t size_stack; /* 16-byte units, 0 = 8 KiB */
    uint16_t size_scratch;
    uint32_t user20; /* the test job: where it PUTs its results */
    uint32_t size_cache_list;
    uint32_t user28;
    uint8_t type, pad2d[3];
    /* The header ends at offset 48 and these 26 entries add 208 bytes, making the descriptor
       exactly 256. Adding or resizing a field above moves the lists away from where the header's
       readers expect them. */
    uint64_t lists[26];
} __attribute__((aligned(128))) vx_spurs_job;

int32_t cellSpursCreateJobChain(vx_spurs *spurs, vx_spurs_job_chain *chain, const uint64_t *commands,
                                uint32_t size_desc, uint32_t max_grab, const uint8_t priority[8],
                                uint32_t max_contention, uint32_t auto_request);
int32_t cellSpursRunJobChain(vx_spurs_job_chain *chain);
int32_t cellSpursKickJobChain(vx_spurs_job_chain *chain);
int32_t cellSpursShutdownJobChain(vx_spurs_job_chain *chain);
int32_t cellSpursJoinJobChain(vx_spurs_job_chain *chain);
int32_t cellSpursJobGuardInitialize(vx_spurs_job_chain *chain, vx_spurs_job_guard *guard, uint32_t notify,
                                    uint8_t request, uint8_t auto_reset);
int32_t cellSpursJobGuardNotify(vx_spurs_job_guard *guard);
/* Job queues have no record type here, so the caller must choose storage of suitable size and
   alignment itself, and the void pointers let a wrong object through without a warning. */
int32_t cellSpursJobQueueAttributeInitialize(void *attr);
int32_t cellSpursCreateJobQueue(vx_spurs *spurs, void *queue, const void *attr, void *buffer, void *semaphore);
int32_t cellSpursJobQueuePush(void *queue, const void *job, uint32_t size, uint32_t tag, uint32_t *ticket);
int32_t cellSpursJobQueueWait(void *queue, uint32_t ticket);
int32_t cellSpursJobQueueGetCount(void *queue, uint32_t *count);

#endif
