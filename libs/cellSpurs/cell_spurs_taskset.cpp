// Tasksets: a taskset is a workload row of an instance whose task state (bits, task infos) lives in
// the game's taskset record. Creating one zeroes the record, takes the lowest free row of the
// shared workload table and fills the instance's workload information row; destroying it goes
// through the same removal as RemoveWorkload, which refuses while a task is enabled.
#include "libs/cellSpurs/cell_spurs_internal.h"

#include "runtime/memory/bulk_write.h"


#include <cstdio>
#include <cstring>

namespace {

// Offsets in the taskset record.
constexpr uint32_t TS_OFF_SPURS = 0x60;     // u64, the instance
constexpr uint32_t TS_OFF_ARGUMENT = 0x68;  // u64
constexpr uint32_t TS_OFF_WID = 0x74;       // u32
// Highest field read here: cellSpursGetTasksetInfo_hle checks the record up to 0x1890 + 4 = 0x1894
// bytes because of it.
constexpr uint32_t TS_OFF_SIZE = 0x1890;    // u32

// Offsets in the taskset attribute (host byte order: only this library reads it).
constexpr uint32_t TA_OFF_REVISION = 0x00;
// Set to the default by attribute_init, changed by SetTasksetSize and read by
// CreateTasksetWithAttribute. All of them must keep using the host-order helpers, or the size
// would be read back byte-swapped.
constexpr uint32_t TA_OFF_SIZE = 0x18;

struct TasksetByInstance {
    uint32_t spurs;
    uint32_t taskset;
};

// Process-wide: what the last create left for task launches and the queues.
std::atomic<uint32_t> s_current_taskset{0};
std::atomic<uint32_t> s_last_spurs{0};
std::mutex s_by_instance_lock;
// A row with spurs 0 is free, which is how static storage starts. Destroying a taskset leaves its
// row, so a row names the instance's last created taskset, not necessarily a live one.
TasksetByInstance s_by_instance[8];

bool size_valid(uint32_t size) { return size == SPURS_TASKSET_BYTES || size == SPURS_TASKSET_BYTES_LARGE; }

// Widens before adding, so the sum cannot wrap: 0xFFFFFF00 + 0x200 gives 0x100000200 minus 0x100,
// that is 0x100000100, and is refused. A range ending exactly at 4 GiB passes, as the end is
// exclusive.
bool below_4g(uint32_t a, uint64_t len) { return uint64_t{a} + len <= (1ull << 32); }

// A raw copy through vm_base, so the range must be checked by the caller; the write is then
// reported, as after the other raw stores here.
void host_u32(uint32_t a, uint32_t v) {
    std::memcpy(vm_base + a, &v, 4);
    vm_note_host_write(a, 4);
}

uint32_t host_u32_at(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, vm_base + a, 4);
    return v;
}

// Clears before storing, or the two fields would be lost. The default size passes size_valid, so
// an attribute whose size is never set can still create a taskset.
void attribute_init(uint32_t attr, uint32_t revision) {
    std::memset(vm_base + attr, 0, SPURS_TASKSET_ATTRIBUTE_BYTES);
    vm_note_host_write(attr, SPURS_TASKSET_ATTRIBUTE_BYTES);
    host_u32(attr + TA_OFF_REVISION, revision);
    host_u32(attr + TA_OFF_SIZE, SPURS_TASKSET_BYTES);
}

// Keeps one row per instance: a match is overwritten, and the first free row is used only after
// the whole scan found none. With all eight rows taken by other instances nothing is stored, and
// spurs_taskset_of_instance answers 0 for the new one.
void remember_instance_taskset(uint32_t spurs, uint32_t taskset) {
    std::lock_guard<std::mutex> hold(s_by_instance_lock);
    TasksetByInstance *free_row = nullptr;
    for (TasksetByInstance &r : s_by_instance) {
        if (r.spurs == spurs) {
            r.taskset = taskset;
            return;
        }
        if (r.spurs == 0 && free_row == nullptr) free_row = &r;
    }
    if (free_row != nullptr) *free_row = TasksetByInstance{spurs, taskset};
}

}  // namespace

uint32_t spurs_current_taskset() { return s_current_taskset.load(std::memory_order_acquire); }
uint32_t spurs_last_taskset_spurs() { return s_last_spurs.load(std::memory_order_acquire); }

uint32_t spurs_taskset_of_instance(uint32_t spurs) {
    std::lock_guard<std::mutex> hold(s_by_instance_lock);
    for (const TasksetByInstance &r : s_by_instance)
        if (r.spurs == spurs && spurs != 0) return r.taskset;
    return 0;
}

// Checks its arguments first, then claims a row and fills it under the instance guard, and
// publishes the taskset last. An error return therefore leaves the taskset record and the workload
// table as this function found them.
uint32_t spurs_taskset_create(uint32_t spurs, uint32_t taskset, uint64_t argument, uint32_t priority_ea,
                              uint32_t max_contention, uint32_t size) {
    if (spurs == 0 || taskset == 0) {
        std::fprintf(stderr, "[cellSpurs] CreateTaskset REJECT null (spurs=0x%08X taskset=0x%08X)\n", spurs, taskset);
        return SPURS_TASK_ERROR_NULL_POINTER;
    }
    if (spurs_instance_find(spurs) == nullptr) {
        std::fprintf(stderr, "[cellSpurs] CreateTaskset REJECT unregistered spurs=0x%08X (taskset=0x%08X)\n", spurs,
                     taskset);
        return SPURS_CORE_ERROR_STAT;
    }
    if (size == 0 || !below_4g(taskset, size)) return SPURS_ATTR_ERROR_RANGE;
    if (!spurs_record_ok(taskset, size)) return SPURS_TASK_ERROR_NULL_POINTER;
    // Read into a host copy before the guard is taken, so an unreadable priority list fails before
    // any state changes.
    uint8_t priority[8];
    if (!spurs_read_priorities(priority_ea, 1, priority)) return SPURS_TASK_ERROR_NULL_POINTER;

    // The table size doubles as "no row found", since valid ids lie below it.
    uint32_t wid = SPURS_MAX_WORKLOADS;
    {
        SpursInstanceGuard g;
        if (uint32_t rc = g.take(spurs)) return rc;
        // Searches the rows of every instance, because one record can back only one workload. This
        // has to precede the zeroing below, which would wipe a live taskset's state.
        for (uint32_t i = 0; i < SPURS_MAX_WORKLOADS; ++i)
            if (spurs_workloads[i].used != 0 && spurs_workloads[i].taskset == taskset) return SPURS_TASK_ERROR_BUSY;
        for (uint32_t i = 0; i < SPURS_MAX_WORKLOADS; ++i)
            if (spurs_workloads[i].used == 0) {
                wid = i;
                break;
            }
        if (wid == SPURS_MAX_WORKLOADS) return SPURS_TASK_ERROR_AGAIN;

        // Zero first, then initialise: the other order would erase the instance, argument and id
        // that destroy and GetTasksetInfo read back.
        guest_bulk_zero(taskset, size);
        spurs_taskset_record_init(taskset, spurs, argument, wid, size, 0, 0);

        SpursWorkloadRow &r = spurs_workloads[wid];
        // Resets the whole row, so nothing of the id's previous workload survives in fields not
        // set below. The cache row and the backoff entry are cleared for the same reason.
        r = SpursWorkloadRow{};
        r.used = 1;
        r.data = taskset;
        r.owner = spurs;
        r.max_contention = max_contention;
        r.taskset = taskset;
        std::memcpy(r.priority, priority, 8);
        spurs_pm_cache[wid] = SpursPmCacheRow{};
        g.in->backoff[wid] = 0;

        // Information rows are 32 bytes apart, so id 3 starts 96 bytes into the table.
        const uint32_t row = spurs + SPURS_OFF_WL_INFO + 32 * wid;
        vm_write64(row, 0);
        vm_write64(row + 8, taskset);
        vm_write32(row + 16, 0);
        // The id goes in the top byte of the word: id 3 is stored as 0x03000000.
        vm_write32(row + 20, wid << 24);
        std::memcpy(vm_base + row + 24, priority, 8);
        vm_note_host_write(row + 24, 8);
        vm_poke8(spurs + SPURS_OFF_STATE + wid, SPURS_WL_RUNNABLE);
        vm_note_host_write(spurs + SPURS_OFF_STATE + wid, 1);
        // Bit 31 stands for id 0, so id 3 sets 0x10000000; the OR keeps the other workloads
        // enabled. It comes last, when the information row and state byte are already filled.
        vm_write32(spurs + SPURS_OFF_ENABLED, vm_peek32(spurs + SPURS_OFF_ENABLED) | (0x80000000u >> wid));
    }

    // Reached only on success. The release stores pair with the acquire loads in the getters, so a
    // thread that sees the new address also sees the record written before it.
    s_current_taskset.store(taskset, std::memory_order_release);
    s_last_spurs.store(spurs, std::memory_order_release);
    remember_instance_taskset(spurs, taskset);
    std::printf("[cellSpurs] CreateTaskset() ea=0x%08X spurs=0x%08X (real BE layout)\n", taskset, spurs);
    return 0;
}

uint32_t spurs_taskset_destroy(uint32_t taskset) {
    if (taskset == 0) return SPURS_TASK_ERROR_NULL_POINTER;
    // 0xFFFFFF80 is the last address at which 128 bytes still end within 4 GiB.
    if (taskset > 0xFFFFFF80u) return SPURS_TASK_ERROR_INVAL;
    if (!spurs_record_ok(taskset, 128)) return SPURS_TASK_ERROR_NULL_POINTER;
    // The game can overwrite its record, so the instance and id read here are only claims until
    // the workload row confirms them.
    const uint32_t spurs = spurs_lo32(vm_peek64(taskset + TS_OFF_SPURS));
    const uint32_t wid = vm_peek32(taskset + TS_OFF_WID);
    SpursInstanceGuard g;
    if (uint32_t rc = g.take(spurs)) return rc;
    if (wid < SPURS_MAX_WORKLOADS) {
        const SpursWorkloadRow &r = spurs_workloads[wid];
        // A stale record may name an id that now belongs to another workload; owner and address
        // must both match before anything is removed.
        if (r.used != 0 && r.owner == spurs && r.taskset == taskset) {
            const uint32_t rc = spurs_workload_remove(g.in, wid);
            // Host tasks are freed only after the removal succeeded; a refused destroy leaves them
            // in place.
            if (rc == 0) spurs_host_tasks_free(taskset);
            return rc;
        }
    }
    return SPURS_TASK_ERROR_STAT;
}

uint64_t cellSpursCreateTaskset_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t,
                                    uint64_t, uint64_t) {
    return spurs_taskset_create(spurs_lo32(r3), spurs_lo32(r4), r5, spurs_lo32(r6), spurs_lo32(r7),
                                SPURS_TASKSET_BYTES);
}

// Takes only the size from the attribute; argument, priority address and contention are passed as
// 0.
uint64_t cellSpursCreateTasksetWithAttribute_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t,
                                                 uint64_t, uint64_t, uint64_t) {
    const uint32_t attr = spurs_lo32(r5);
    if (attr == 0) return SPURS_ATTR_ERROR_NULL_POINTER;
    if ((attr & 7) != 0) return SPURS_ATTR_ERROR_ALIGN;
    if (!below_4g(attr, SPURS_TASKSET_ATTRIBUTE_BYTES)) return SPURS_ATTR_ERROR_RANGE;
    if (!spurs_record_ok(attr, SPURS_TASKSET_ATTRIBUTE_BYTES)) return SPURS_ATTR_ERROR_NULL_POINTER;
    // The attribute lies in guest memory and may not have gone through the setter, so its size is
    // checked again.
    const uint32_t size = host_u32_at(attr + TA_OFF_SIZE);
    if (!size_valid(size)) return SPURS_ATTR_ERROR_INVAL;
    return spurs_taskset_create(spurs_lo32(r3), spurs_lo32(r4), 0, 0, 0, size);
}

uint64_t cellSpursDestroyTaskset_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    return spurs_taskset_destroy(spurs_lo32(r3));
}

uint64_t cellSpursJoinTaskset_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    const uint32_t taskset = spurs_lo32(r3);
    if (taskset == 0 || !spurs_record_ok(taskset, 128)) return SPURS_TASK_ERROR_NULL_POINTER;
    std::printf("[cellSpurs] JoinTaskset(0x%08X): waiting for tasks\n", taskset);
    // Waits before destroy takes the instance guard. If a task is enabled again in between, the
    // removal refuses and the caller gets that error.
    spurs_taskset_wait_idle(taskset);
    if (uint32_t rc = spurs_taskset_destroy(taskset)) return rc;
    std::printf("[cellSpurs] JoinTaskset(0x%08X): complete\n", taskset);
    return 0;
}

uint64_t cellSpursTasksetAttributeInitialize_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                 uint64_t, uint64_t) {
    const uint32_t attr = spurs_lo32(r3);
    if (!spurs_record_ok(attr, SPURS_TASKSET_ATTRIBUTE_BYTES)) return SPURS_TASK_ERROR_NULL_POINTER;
    attribute_init(attr, 1);
    return 0;
}

uint64_t _cellSpursTasksetAttributeInitialize_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t,
                                                  uint64_t, uint64_t, uint64_t) {
    const uint32_t attr = spurs_lo32(r3), revision = spurs_lo32(r4);
    if (!spurs_record_ok(attr, SPURS_TASKSET_ATTRIBUTE_BYTES)) return SPURS_TASK_ERROR_NULL_POINTER;
    // Revision 0 is stored as 1, while the log line shows the value the caller passed.
    attribute_init(attr, revision == 0 ? 1 : revision);
    std::printf("[cellSpurs] _TasksetAttributeInitialize(rev=%u)\n", revision);
    return 0;
}

// Checks only the attribute address; the name is not stored.
uint64_t cellSpursTasksetAttributeSetName_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t, uint64_t) {
    return spurs_lo32(r3) == 0 ? SPURS_TASK_ERROR_NULL_POINTER : 0;
}

// The order of the checks decides the answer: a misaligned attribute with a bad size reports the
// alignment error.
uint64_t cellSpursTasksetAttributeSetTasksetSize_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t,
                                                     uint64_t, uint64_t, uint64_t) {
    const uint32_t attr = spurs_lo32(r3), size = spurs_lo32(r4);
    if (attr == 0) return SPURS_ATTR_ERROR_NULL_POINTER;
    if ((attr & 7) != 0) return SPURS_ATTR_ERROR_ALIGN;
    if (!size_valid(size)) return SPURS_ATTR_ERROR_INVAL;
    if (!below_4g(attr, SPURS_TASKSET_ATTRIBUTE_BYTES)) return SPURS_ATTR_ERROR_RANGE;
    if (!spurs_record_ok(attr, SPURS_TASKSET_ATTRIBUTE_BYTES)) return SPURS_ATTR_ERROR_NULL_POINTER;
    host_u32(attr + TA_OFF_SIZE, size);
    return 0;
}

uint64_t cellSpursGetTasksetInfo_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    const uint32_t taskset = spurs_lo32(r3), info = spurs_lo32(r4);
    if (taskset == 0 || info == 0) return SPURS_TASK_ERROR_NULL_POINTER;
    if ((taskset & 0x7F) != 0) return SPURS_TASK_ERROR_ALIGN;
    if (!spurs_record_ok(taskset, TS_OFF_SIZE + 4) || !spurs_record_ok(info, SPURS_TASKSET_INFO_BYTES))
        return SPURS_TASK_ERROR_NULL_POINTER;
    // All fields are read before the output is cleared, so an info block overlapping the taskset
    // still gets the original values.
    const uint64_t argument = vm_peek64(taskset + TS_OFF_ARGUMENT);
    const uint32_t wid = vm_peek32(taskset + TS_OFF_WID), size = vm_peek32(taskset + TS_OFF_SIZE);
    for (uint32_t o = 0; o < SPURS_TASKSET_INFO_BYTES; o += 4) vm_write32(info + o, 0);
    vm_write64(info + 0x2400, argument);
    vm_write32(info + 0x2408, wid);
    vm_write32(info + 0x240C, 0);
    vm_write32(info + 0x241C, size);
    return 0;
}
