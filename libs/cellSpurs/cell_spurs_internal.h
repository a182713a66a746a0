// The host side of cellSpurs: instance slots, the shared workload table, the port table, and the
// helpers every part of the library uses to touch the game's records.
#pragma once

#include "libs/cellSpurs/cell_spurs.h"

#include "platform/platform_thread.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/spu/spu_context.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

// Offsets in the guest CellSpurs record.
constexpr uint32_t SPURS_OFF_READY = 0x00;        // u8 per wid
constexpr uint32_t SPURS_OFF_READY2 = 0x10;       // u8 per wid, only reported
constexpr uint32_t SPURS_OFF_CONTENTION = 0x20;   // u8 per wid, workers running it now
constexpr uint32_t SPURS_OFF_MIN_CONT = 0x40;     // u8 per wid
constexpr uint32_t SPURS_OFF_MAX_CONT = 0x50;     // u8 per wid
constexpr uint32_t SPURS_OFF_ALL_ONES = 0x60;     // u64
constexpr uint32_t SPURS_OFF_SIGNAL = 0x70;       // u16, bit 0x8000 >> wid
constexpr uint32_t SPURS_OFF_SPU_COUNT = 0x76;    // u8
constexpr uint32_t SPURS_OFF_STATE = 0x80;        // u8 per wid
constexpr uint32_t SPURS_OFF_ENABLED = 0xB0;      // u32, bit 0x80000000 >> wid
constexpr uint32_t SPURS_OFF_ADDED = 0xBD;        // u8
constexpr uint32_t SPURS_OFF_WL_INFO = 0xB00;     // 32 bytes per wid
constexpr uint8_t SPURS_WL_RUNNABLE = 2;
constexpr uint8_t SPURS_WL_REMOVED = 3;

// Offset of a taskset's enabled-task bits (one per task id), 16 bytes.
constexpr uint32_t SPURS_TASKSET_OFF_BITS = 0x30;

struct SpursInstance;

// One SPU of an instance. Written by the kernel thread under the instance lock at a hand-over and
// read by the worker after it saw `busy`.
struct SpursWorker {
    SpursInstance *owner;
    uint32_t spu;
    uint32_t wid;
    uint32_t spurs;
    uint32_t pm_size;
    SpuFn pm_entry;
    int32_t image;
    uint32_t busy;
    uint32_t pm_addr;  // guest address of the policy module (the host reaches it through vm_base)
    uint64_t data;
    PlatformThread thread;
};

struct SpursInstance {
    std::atomic<uint32_t> ea;  // 0: free slot; read without the lock by spurs_instance_find
    uint32_t spu_count;
    char name[16];
    uint32_t active, stopping, initialising;
    std::mutex lock;
    std::condition_variable wake;
    PlatformThread kernel_thread;
    SpursWorker workers[6];
    uint8_t running[SPURS_MAX_WORKLOADS];
    uint8_t backoff[SPURS_MAX_WORKLOADS];
    uint32_t cursor;
    uint32_t scans;
};

struct SpursWorkloadRow {
    uint32_t used;
    uint64_t pm;
    uint32_t pm_size;
    uint64_t data;
    uint32_t owner;
    uint8_t priority[8];
    uint32_t min_contention, max_contention;
    uint32_t ready;
    uint32_t taskset;
};

struct SpursPmCacheRow {
    SpuFn entry;  // the lifted module's entry
    int32_t image;
    int32_t state;  // 0 unresolved, 1 resolved, -1 not lifted
};

using SpursInstanceTable = SpursInstance[SPURS_MAX_INSTANCES];
extern SpursInstanceTable &spurs_instances;
// Guarded by spurs_workload_lock.
extern std::shared_mutex spurs_workload_lock;
extern SpursWorkloadRow spurs_workloads[SPURS_MAX_WORKLOADS];
extern SpursPmCacheRow spurs_pm_cache[SPURS_MAX_WORKLOADS];

inline uint32_t spurs_lo32(uint64_t v) { return static_cast<uint32_t>(v); }

// Whether the host may touch [a, a + len) of a game record: above the null page, inside guest
// memory, no inaccessible page.
inline bool spurs_record_ok(uint32_t a, uint64_t len) {
    return a >= 0x1000 && vm_range_accessible(a, len);
}

// The instance whose address is ea, or null.
SpursInstance *spurs_instance_find(uint32_t ea);

// Runs write() on guest bytes the kernel thread also changes: under the reservation lock, with the
// reservations of the 128-byte line that holds the instance address broken.
template <class Write>
void spurs_line_update(uint32_t ea, Write &&write);

// Release of the workload-table lock, a wake of every waiter of the instance, then the release
// of the instance lock: how every workload change ends.
void spurs_instance_unlock_wake(SpursInstance *in, std::unique_lock<std::mutex> &il,
                                std::unique_lock<std::shared_mutex> &tl);

// The instance guard of every workload call: the instance found, usable, locked; the workload table
// locked too. On failure the code, with the locks released as they were taken.
struct SpursInstanceGuard {
    SpursInstance *in = nullptr;
    std::unique_lock<std::mutex> il;
    std::unique_lock<std::shared_mutex> tl;

    uint32_t take(uint32_t ea) {
        in = spurs_instance_find(ea);
        if (in == nullptr) return SPURS_CORE_ERROR_STAT;
        il = std::unique_lock<std::mutex>(in->lock);
        if (in->ea.load(std::memory_order_relaxed) != ea || !in->active || in->stopping || in->initialising)
            return SPURS_CORE_ERROR_BUSY;
        tl = std::unique_lock<std::shared_mutex>(spurs_workload_lock);
        return 0;
    }
    // A used row of this instance, else the code.
    uint32_t row(uint32_t wid) const {
        const SpursWorkloadRow &r = spurs_workloads[wid];
        return (r.used != 0 && r.owner == in->ea.load(std::memory_order_relaxed)) ? 0 : SPURS_CORE_ERROR_SRCH;
    }
    ~SpursInstanceGuard() {
        if (in == nullptr || !il.owns_lock()) return;
        spurs_instance_unlock_wake(in, il, tl);
    }
};

// One line of count big-endian guest words after head, written at once (other threads' lines may
// come between two calls, never inside one); the caller checked the words are readable.
void spurs_print_words(std::FILE *to, const char *head, uint32_t a, uint32_t count);

// The priority bytes of a guest table, or eight times `fallback` without one. False when the table
// leaves guest memory.
bool spurs_read_priorities(uint32_t table, uint8_t fallback, uint8_t out[8]);

// Whether any task of the taskset is enabled (read under the reservation lock).
bool spurs_taskset_tasks_enabled(uint32_t taskset);

// The removal steps of a used row owned by the instance; the caller holds both locks.
uint32_t spurs_workload_remove(SpursInstance *in, uint32_t wid);

// A capped log: true for the first `cap` calls on the counter.
inline bool spurs_log_cap(std::atomic<uint32_t> *counter, uint32_t cap, uint32_t *index = nullptr) {
    uint32_t n = counter->fetch_add(1, std::memory_order_relaxed);
    if (index != nullptr) *index = n;
    return n < cap;
}

// Big-endian values in a local store (the caller keeps a + width inside it).
inline void spurs_ls_put16(uint8_t *ls, uint32_t a, uint16_t v) {
    v = __builtin_bswap16(v);
    std::memcpy(ls + a, &v, 2);
}
inline void spurs_ls_put32(uint8_t *ls, uint32_t a, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(ls + a, &v, 4);
}
inline void spurs_ls_put64(uint8_t *ls, uint32_t a, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(ls + a, &v, 8);
}
inline uint32_t spurs_ls_get32(const uint8_t *ls, uint32_t a) {
    uint32_t v;
    std::memcpy(&v, ls + a, 4);
    return __builtin_bswap32(v);
}

// ---- The kernel thread and the policy-module workers ----
// Starts the instance's workers and kernel thread: 0, or SPURS_CORE_ERROR_AGAIN with nothing left
// running.
uint32_t spurs_start_threads(SpursInstance *in);
// One run of a lifted policy module on the calling thread: 0 when it ended at the kernel's exit
// address, -2 when it ended any other way, -1 when it was refused.
int spurs_run_pm(SpuFn entry, int32_t image, uint32_t pm_addr, uint32_t length, uint64_t data, uint32_t wid,
                 uint32_t spurs, uint32_t spu);
// Frees the kept policy-module contexts of one workload: 0, or -1 while one of its runs is in
// progress.
int spurs_pm_cache_release_workload(uint32_t spurs, uint32_t wid);
// Waits for the instance's policy-module runs to end and frees their kept contexts.
void spurs_pm_cache_release_instance(uint32_t spurs);
// Would run a taskset policy module built into the runner on a host buffer; the runner carries
// none, so it runs nothing, writes nothing and answers -1.
int spurs_run_real_policy(uint32_t taskset, uint32_t task, uint32_t spurs, uint64_t data, uint32_t wid,
                          uint8_t *buffer, uint32_t length);
// SPURS_PM_DUMP (read at every call): reports a job-manager-sized policy module being added, and keeps
// the first one in "zep_spu/" with a watch for its completion.
void spurs_pm_dump_check(uint32_t pm, uint32_t size);

// ---- Event flags ----
// Set without the trace and without a result (the SPU-side system call).
void spurs_ef_set_quiet(uint32_t ea, uint32_t bits);
// Set on the flag last initialised without a taskset, when the bits are non-zero.
void spurs_ef_set_ppu_side(uint32_t bits);
// After every lock-line store by an SPU: PPU waiters of a flag on that line test again at once.
void spurs_ef_line_hook(uint32_t line);

// ---- Tasksets ----
// The core of both create calls: 0 or the code, with the record zeroed and a workload row taken.
uint32_t spurs_taskset_create(uint32_t spurs, uint32_t taskset, uint64_t argument, uint32_t priority_ea,
                              uint32_t max_contention, uint32_t size);
// Frees the taskset's workload row (refused while a task is enabled or the workload runs).
uint32_t spurs_taskset_destroy(uint32_t taskset);
// The taskset and instance of the last successful create (0 before any).
uint32_t spurs_current_taskset();
// Tests: how long an idle "spu_async" thread waits for the next launch (5000 ms by default).
void spurs_async_idle_set_for_tests(uint32_t ms);
// Tests: how long the SPURS_PM_FLOW watchdog sleeps before it judges (5000 ms by default), and
// whether it has printed its verdict.
void spurs_flow_watchdog_delay_set_for_tests(uint32_t ms);
bool spurs_flow_watchdog_reported_for_tests();
// Tests: the SPURS_EF_STATS report interval (5000 ms by default).
void spurs_ef_stats_interval_set_for_tests(uint32_t ms);
// Tests: "spu_async" threads now waiting idle for a launch.
uint32_t spurs_async_idle_threads_for_tests();
// Tests: how many launches have run to their end on "spu_async" threads; *busy: one still runs.
uint64_t spurs_async_launches_finished_for_tests(bool *busy);
uint32_t spurs_last_taskset_spurs();
// The last taskset created on an instance, 0 for none (eight instances are remembered).
uint32_t spurs_taskset_of_instance(uint32_t spurs);

// ---- Task signals and taskset bookkeeping ----
// Sets the task's signal bit and wakes every waiter (nothing for taskset 0 or a task above 127).
void spurs_task_signal(uint32_t taskset, uint32_t task);
// WAIT_SIGNAL's host wait: until the task's bit is set (then cleared), a pending wake is taken or the
// taskset is shut down; 1 in the last case.
uint32_t spurs_task_wait_signal(uint32_t taskset, uint32_t task);
void spurs_task_park(uint32_t taskset, uint32_t task, uint32_t object);
void spurs_task_unpark(uint32_t taskset, uint32_t task);
// Signals the tasks parked on the taskset (on this object, or on none when object is 0): how many.
uint32_t spurs_taskset_wake_parked(uint32_t taskset, uint32_t object);
// The taskset's next waiting task does not block.
void spurs_taskset_mark_wake(uint32_t taskset);
uint32_t spurs_taskset_take_wake(uint32_t taskset);
void spurs_owe_bits(uint32_t object, uint32_t bits);
uint32_t spurs_take_owed_bits(uint32_t object);
// After an SPU lock-line store: waiters whose taskset has its signal words on that line test again.
void spurs_taskset_line_written_host(uint32_t line);
int spurs_taskset_is_shutdown_host(uint32_t taskset);
// 1 (also when already listed); 0 only when the host has no memory for the list node.
uint32_t spurs_taskset_mark_shutdown(uint32_t taskset);
// The record's header as a create leaves it; takes the taskset off the shut-down list.
void spurs_taskset_record_init(uint32_t taskset, uint64_t spurs, uint64_t argument, uint32_t wid, uint32_t size,
                               uint32_t w1898, uint32_t w189c);
// The lowest id below the limit whose enabled bit was clear (now set), else the limit.
uint32_t spurs_task_id_alloc(uint32_t taskset, uint32_t limit);
void spurs_task_info_write(uint32_t taskset, uint32_t task, uint64_t elf, uint64_t context, const uint32_t *args,
                           const uint32_t *pattern);
void spurs_taskset_wait_idle(uint32_t taskset);
// Clears the task's ready, pending-ready and enabled bits; the caller holds the reservation lock.
void spurs_task_bits_clear(uint32_t taskset, uint32_t task);
// ZEP_SPU_SERIAL: held by a running task image, let go while it waits for a signal.
void spurs_task_serial_enter();
void spurs_task_serial_leave();

// ---- Tasks on host threads ----
// Starts the lifted image whose fingerprint the bytes have on an "spu_async" thread as task (taskset,
// task) (taskset 0: an image that is no task): 1 started, 0 not lifted (or no bytes), -1 when the
// launch failed after the task was marked dispatched (the caller retires it).
int spurs_task_launch(const uint8_t *image, uint64_t size, uint32_t context_ea, uint32_t taskset, uint32_t task);
// The hook form: the current-dispatch pair as the task; a failed launch is retired here.
int spurs_workload_dispatch_async(const uint8_t *image, uint64_t size, uint32_t context_ea);
void spurs_task_mark_dispatched(uint32_t taskset, uint32_t task);
// After a task's run: retire it and launch the taskset's other ready tasks.
void spurs_taskset_start_ready(uint32_t taskset, uint32_t exited);
// The calling thread's task, when it runs one (nothing written otherwise).
void spurs_current_task_host(uint32_t *taskset, uint32_t *task);
uint32_t spurs_current_taskset_address_host();
// The process-wide pair CreateTask and the retire step leave for the launch hook.
void spurs_current_dispatch_set(uint32_t taskset, uint32_t task);
// The host task rows: a launched task runs until the retire step (JoinTask waits for it).
void spurs_host_task_running(uint32_t taskset, uint32_t task, bool running);
// Destroy frees the rows of the taskset's tasks.
void spurs_host_tasks_free(uint32_t taskset);
// The SPU-side system call at the kernel entry 0xA70.
void spurs_spu_syscall(SpuContext *ctx);

// ---- Job chains and jobs ----
// The LV2 event queues attached to any instance, in list order (at most SPURS_MAX_ATTACHED): how many.
uint32_t spurs_attached_queues(uint32_t out[SPURS_MAX_ATTACHED]);
// A guest C string of at most size - 1 bytes into out ("-" for address 0 or no readable byte).
void spurs_guest_name(uint32_t ea, char *out, uint32_t size);
// Runs the job whose binary (size bytes at host pointer binary) has a lifted image: 1 when one was
// found and run, 0 otherwise.
int spurs_job_dispatch(const uint8_t *binary, uint32_t size, uint32_t job, uint32_t desc_size);
// Lays the job's local store out, runs the entry on the calling thread and keeps the final local
// store as the snapshot: 0, or 0xFFFFFFFF when nothing ran.
uint32_t spurs_run_job(SpuFn entry, int32_t image, uint32_t job, uint32_t desc_size);
// The calling runner's key (its chain, before each job): the snapshot its next job leaves is owned
// by that key.
void spurs_job_snapshot_own(uint32_t key);
// The job_ls_snapshot seam: size bytes at offset of the last job's local store when key owns it.
int spurs_job_ls_snapshot_host(uint32_t key, uint32_t offset, uint32_t size, uint8_t *out);
// What the last job run on this thread left for its job-done event.
struct SpursJobOutputs {
    uint32_t mbox;
    uint32_t intr_mbox;
    uint32_t posted;
    uint32_t kind;
};
SpursJobOutputs &spurs_job_outputs();

// ---- Template bodies ----
#include "runtime/memory/resv.h"

template <class Write>
void spurs_line_update(uint32_t ea, Write &&write) {
    const uint32_t line = ea & ~0x7Fu;
    spu_resv_lock();
    write();
    if (spu_resv_is_reserved(line)) spu_resv_break(line);
    spu_resv_unlock();
    vm_note_host_write(line, 128);
}
