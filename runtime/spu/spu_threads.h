// The SPU thread runtime's own tables and operations, shared by its parts (groups and system calls,
// host threads and job contexts, events, channels, the MFC, atomics and raw SPUs). Not for other
// subsystems: they use spu_hooks.h.
//
// The group and slot tables are fixed arrays. Structural changes (create, initialise, start,
// destroy) run under one table lock; lookups read the in-use word and the id without it (atomic
// loads), and the fields a host thread writes when its run ends (running, exit status, the group's
// exit words) are atomic. The port, binding and group port tables are guarded by the SPU event lock.
#pragma once

#include "platform/platform_event.h"
#include "platform/platform_thread.h"
#include "platform/platform_timed_mutex.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_runtime.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

struct PpuContext;

constexpr uint32_t SPU_GROUP_COUNT = 32;
constexpr uint32_t SPU_SLOT_COUNT = 256;
constexpr uint32_t SPU_GROUP_ID_BASE = 0x1000;
constexpr uint32_t SPU_THREAD_ID_BASE = 0x2000;
// A group index that no thread initialise filled.
constexpr uint32_t SPU_SLOT_NONE = 0xFFFFFFFFu;

constexpr uint32_t CELL_ESTAT = 0x8001000Fu;

// Run functions of fallback threads and host programs: (thread id, argument block, the zero word
// after it, run argument) -> exit status.
using SpuRunFn = uint32_t (*)(uint32_t tid, uint32_t arg_addr, uint32_t zero, uint64_t run_arg);

struct SpuThreadGroup {
    uint32_t in_use;
    uint32_t id;
    uint32_t run_state;  // 0 created, 2 started, 3 finished
    int32_t priority;
    uint32_t thread_count;
    uint32_t slot_index[8];
    char name[32];
    int32_t exit_status;  // atomic: host threads write it on a group exit
    uint32_t join_cause;  // atomic: 2 all exited, 1 group exit, 4 terminated
    uint32_t event_queue;
    uint32_t port_queue[64];
};

// A port entry {port, queue}, or a queue binding {key, queue}. A binding keeps the generation the
// queue had when it was made: a queue destroyed and made again under its id is another queue, which
// the binding does not name. (A port entry's is 0: the SPU's sends go to a queue by its id.)
struct SpuPortEntry {
    uint32_t port;
    uint32_t queue;
    uint32_t generation;
};

// The generation of an entry made to a queue that did not exist: no queue of its id is the one.
constexpr uint32_t SPU_QUEUE_GONE = 0xFFFFFFFFu;

struct SpuThreadSlot {
    uint32_t in_use;
    uint32_t thread_id;
    uint32_t group_id;
    uint32_t index;
    // From here on thread initialise zeroes the record, except the host resources at its end.
    int32_t exit_status;  // atomic
    uint32_t entry;
    uint32_t arg_addr;
    uint32_t zero;
    uint64_t args[4];
    uint32_t image_addr;
    uint64_t spu_cfg;
    uint32_t running;  // atomic
    SpuRunFn run_fn;
    uint64_t run_arg;
    uint32_t pending_mbox;  // under the slot's publish lock
    uint32_t default_queue;
    uint32_t default_queue_generation;  // as a binding's
    uint32_t default_port;
    SpuPortEntry ports[8];
    uint32_t port_count;
    SpuPortEntry bindings[8];
    uint32_t binding_count;
    // Signal words written while the thread had no context, by register (delivered when one is built).
    SpuMailboxQueue pending_signal[2];
    // Host resources, kept by thread initialise: the context (allocated at the first lifted start,
    // freed at destroy once its thread ended), the local-store buffer, the published job context.
    SpuContext *ctx;        // under the publish lock for other threads
    uint8_t *ls_buf;        // allocated zeroed on first need
    SpuContext *published;  // under the publish lock
    uint32_t host_started;    // a host thread was started on the slot and not yet joined
    uint32_t event_ready;     // the event below was initialised
    uint32_t raise_priority;  // the lifted host thread raises itself (group priority <= 100)
};

// The host objects of a slot (never zeroed; they live for the process).
struct SpuSlotHost {
    PlatformEvent done;       // manual reset; set by the host thread as its last step
    PlatformThread thread;
    std::mutex publish_lock;  // writers hold it across their use of a slot's context
    uint32_t publications;    // under the publish lock: contexts ever published on the slot
    PlatformTimedMutex run_lock;  // a slot's job-context runs, one at a time
};

extern SpuThreadGroup g_spu_groups[SPU_GROUP_COUNT];
extern SpuThreadSlot g_spu_slots[SPU_SLOT_COUNT];
extern SpuSlotHost g_spu_slot_host[SPU_SLOT_COUNT];
extern std::mutex g_spu_table_lock;

SpuThreadGroup *spu_group_find(uint32_t id);
SpuThreadSlot *spu_slot_find(uint32_t tid);
inline uint32_t spu_slot_number(const SpuThreadSlot *s) {
    return static_cast<uint32_t>(s - g_spu_slots);
}
inline SpuSlotHost &spu_slot_host(const SpuThreadSlot *s) {
    return g_spu_slot_host[spu_slot_number(s)];
}

// The SPU event lock of the port and binding tables: writers exclusive (then notify all), the
// hooks shared; the event send waits on the condition while holding it exclusively.
extern std::shared_mutex g_spu_event_lock;
extern std::condition_variable_any g_spu_event_cond;

// Set by the first workload run or raw-SPU start: contexts outside LV2 groups block in channel
// waits from then on.
extern std::atomic<uint32_t> spu_blocking_waits;

// ---- host threads and job contexts -----------------------------------------------------------------

// Start routines of "spu_exec" (lifted) and "spu_fallback" host threads; the argument is the slot.
void spu_thread_main(void *slot);
void spu_fallback_main(void *slot);
// Starts the slot's host thread (16 MiB stack, 512 MiB with SPU_HOST_STACK_BIG); false when the
// host refused, after which the slot is marked ended (running 0, exit status -1, event set).
bool spu_slot_spawn(SpuThreadSlot *slot, bool lifted);
// The stack size of SPU host threads.
size_t spu_host_stack_size();

struct SpuThreadResult {
    int32_t exit_status;
    uint32_t group_exit;
    int32_t group_status;
};
void spu_thread_run(SpuContext *ctx, SpuThreadResult *result);

uint32_t spu_interp_thread_run(uint32_t tid, uint32_t arg_addr, uint32_t zero, uint64_t run_arg);
uint32_t spu_workload_thread_run(uint32_t tid, uint32_t arg_addr, uint32_t zero, uint64_t fingerprint);
uint32_t spu_hle_spurs_kernel(uint32_t tid, uint32_t arg_addr, uint32_t zero, uint64_t run_arg);

int spu_hle_program_register(uint32_t entry, SpuRunFn fn, uint64_t arg);
bool spu_hle_program_find(uint32_t entry, SpuRunFn *fn, uint64_t *arg);

struct SpuWorkerInfo {
    uint32_t inbound;
    uint32_t thread_id;
    uint32_t group_id;
};
uint32_t spu_job_context_run(uint8_t *ls, uint32_t entry, uint32_t arg_addr, uint32_t tid, uint32_t gid,
                             uint32_t inbound);
int spu_lifted_job_context_run(SpuFn entry, uint8_t *ls, uint32_t arg_addr, int32_t image,
                               const SpuWorkerInfo *worker);
// Copies the image record's segments into a local store; the entry word (0 without a record).
uint32_t spu_load_image_segments(uint32_t image_addr, uint8_t *ls);

uint8_t *spu_slot_ls_buffer(uint32_t tid);
// The same for a slot whose publish lock the caller holds (null when the buffer cannot be had).
uint8_t *spu_slot_ls_locked(SpuThreadSlot *slot);
uint32_t spu_slot_group_of(uint32_t tid);
void spu_slot_publish_ctx(uint32_t tid, SpuContext *ctx);
uint32_t spu_slot_take_pending_mbox(uint32_t tid);
// Hands the signal words the slot kept while it had no context to a context built for it.
void spu_slot_deliver_pending_signals(SpuThreadSlot *slot, SpuContext *ctx);

// ---- events (the hooks and the calls of the event family) ------------------------------------------

int spu_thread_stop_hook(SpuContext *ctx);
// The event queues a program's stop 0x110 receives from: its thread's default queue and the queue
// bound to the key it wrote to its outbound mailbox (0 where there is none, or no thread), each with
// the generation it had when the thread was connected or bound to it.
void spu_thread_receive_queues(SpuContext *ctx, uint32_t out[2], uint32_t generations[2]);
// The generation a queue has now; SPU_QUEUE_GONE when it does not exist.
uint32_t spu_queue_generation_now(uint32_t queue);
int spu_thread_intr_mbox_hook(SpuContext *ctx, uint32_t value);
void spu_thread_mbox_notify(uint32_t gid, uint32_t tid, uint32_t interrupt, uint32_t value);
void spu_event_install(uint64_t (**table)(PpuContext *));
// Pushes a word before every queued one (fewer than 64 queued).
void spu_mbox_push_front(SpuMailboxQueue *q, uint32_t value);

// ---- raw SPUs -------------------------------------------------------------------------------------

void spu_raw_mbox_notify(uint32_t gid, uint32_t spu, uint32_t interrupt, uint32_t value);

// ---- guest memory the host touches ------------------------------------------------------------------

// Copies len guest bytes at ea into dst when [ea, ea + len) lies inside guest memory and holds no
// page the host may not touch; false (nothing copied) otherwise.
bool spu_guest_read(uint8_t *dst, uint64_t ea, uint64_t len);

// Row i of an image's segment table at table: type, local-store address (18 bits), size cut at the
// end of local store, source. False when the row lies outside guest memory (that ends a walk).
struct SpuSegmentRow {
    uint32_t type, at, len, src;
};
bool spu_segment_row(uint32_t table, uint32_t i, SpuSegmentRow *row);
// How many bytes from a (at most limit) the host may read in place: inside guest memory and before
// the first block that holds a page the host may not touch. 0 without guest memory.
uint64_t spu_guest_avail(uint32_t a, uint64_t limit);
// A capped report counter: true for the first cap calls.
bool spu_report_once(std::atomic<uint32_t> *count, uint32_t cap);
