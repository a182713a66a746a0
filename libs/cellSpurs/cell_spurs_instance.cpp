// The instance, its attribute, workloads with their ready counts, contention and priorities, the
// event-queue ports and the information queries.
#include "libs/cellSpurs/cell_spurs_internal.h"

#include "runtime/lv2/lv2_event.h"
#include "runtime/memory/bulk_write.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/spu/spu_threads.h"

#include <cstdio>
#include <cstring>

// Never destroyed: a game that ends without Finalize leaves its kernel and worker threads waiting on
// these locks and conditions, and destroying a condition under its waiters blocks the process exit.
SpursInstanceTable &spurs_instances = *new SpursInstanceTable[1]();
// Finalize holds this exclusively while it clears an instance's rows, and GetWorkloadInfo holds it
// shared to copy one row.
std::shared_mutex spurs_workload_lock;
// One table serves all instances: a workload id is an index here, so two instances never hold the
// same id at once, and the owner field tells whose row it is.
SpursWorkloadRow spurs_workloads[SPURS_MAX_WORKLOADS];
SpursPmCacheRow spurs_pm_cache[SPURS_MAX_WORKLOADS];

namespace {

// Serialises the choice of a slot in instance_initialize, so two threads cannot both claim the
// same free one. It is taken before the lock of the slot itself.
std::mutex s_instance_table_lock;

// Remembers which instance first attached a queue, so that Finalize cancels that instance's queues
// and leaves those of the others alone.
struct AttachedQueue {
    uint32_t queue;
    uint32_t spurs;
};

// Ports are shared by all instances. A queue of 0 marks a free port, and entries 0 to
// attached_count - 1 of the attached list are in use, each queue listed once. Detaching frees the
// port but keeps the list entry, so Finalize can still cancel the queue.
struct PortTable {
    std::shared_mutex lock;
    uint32_t queue[SPURS_MAX_PORTS];
    AttachedQueue attached[SPURS_MAX_ATTACHED];
    uint32_t attached_count;
};
PortTable s_ports;

std::atomic<uint32_t> s_log_ready_store{0};
std::atomic<uint32_t> s_log_add_wa{0};
std::atomic<uint32_t> s_log_idle{0};
std::atomic<uint32_t> s_log_exception{0};
std::atomic<uint32_t> s_log_shutdown{0};
std::atomic<uint32_t> s_log_wait_shutdown{0};

// Plain stores: no watch, no reservation step (the record's fields that only this library writes).
void plain8(uint32_t a, uint8_t v) {
    vm_poke8(a, v);
    vm_note_host_write(a, 1);
}

// Run both when an id is given out and when it is given up, so a reused id starts without the
// cache row of its former workload.
void pm_cache_reset(uint32_t wid) { spurs_pm_cache[wid] = SpursPmCacheRow{}; }

using Guard = SpursInstanceGuard;

// Lays out the attribute: the SPU count at 0, eight copies of the priority word at 4 to 35, and
// zeroes from 36 on, where the name prefix (36) and its length (52) go later. The count is copied
// without a byte swap and InitializeWithAttribute reads it back the same way, so the two must
// change together.
void attribute_fill(uint32_t attr, uint32_t count, uint32_t priority) {
    std::memset(vm_base + attr + 36, 0, SPURS_ATTRIBUTE_BYTES - 36);
    // A count outside 1 to 8 is stored as 1: 0 and 9 both become 1. A count of 7 is kept here and
    // refused later by instance_initialize, whose limit is 6. The log line shows the count as it
    // was passed.
    int32_t n = (count >= 1 && count <= 8) ? static_cast<int32_t>(count) : 1;
    std::memcpy(vm_base + attr, &n, 4);
    for (uint32_t i = 0; i < 8; ++i) std::memcpy(vm_base + attr + 4 + 4 * i, &priority, 4);
    vm_note_host_write(attr, SPURS_ATTRIBUTE_BYTES);
    std::printf("[cellSpurs] AttributeInitialize(nSpus=%d)\n", static_cast<int>(count));
}

// Claims a slot, prepares the guest record, starts the threads and gives the slot back if they
// fail to start. The caller must have checked that the whole record is in guest memory; prefix may
// be null for an instance without a name.
uint32_t instance_initialize(uint32_t ea, uint32_t count, const char *prefix) {
    if (count < 1 || count > 6) return SPURS_CORE_ERROR_INVAL;
    SpursInstance *in = nullptr;
    {
        // The address is looked for among all slots before a free one is taken. Otherwise a second
        // Initialize of a live instance would get a slot of its own instead of meeting the flags
        // that answer BUSY.
        std::lock_guard<std::mutex> table(s_instance_table_lock);
        for (SpursInstance &s : spurs_instances)
            if (s.ea.load(std::memory_order_relaxed) == ea) {
                in = &s;
                break;
            }
        if (in == nullptr)
            for (SpursInstance &s : spurs_instances)
                if (s.ea.load(std::memory_order_relaxed) == 0) {
                    in = &s;
                    break;
                }
        if (in == nullptr) return SPURS_CORE_ERROR_AGAIN;
        std::lock_guard<std::mutex> hold(in->lock);
        // During Finalize the active flag drops before the cleanup is over, but stopping stays
        // set, so a new Initialize at the same address is refused until the slot has been
        // released.
        if (in->active || in->stopping || in->initialising) return SPURS_CORE_ERROR_BUSY;
        // Set before the address is published: a Finalize that finds the instance while its
        // threads are still being started then returns BUSY instead of joining them.
        in->initialising = 1;
        in->active = 1;
        // The release store pairs with the acquire load in spurs_instance_find, which takes no
        // lock.
        in->ea.store(ea, std::memory_order_release);
    }
    in->spu_count = count;
    std::memset(in->name, 0, sizeof in->name);
    if (prefix != nullptr) std::strncpy(in->name, prefix, 15);

    // The record is zeroed first and its fixed fields are filled next. The threads start only
    // afterwards, so they never see bytes left from an earlier use of the memory.
    guest_bulk_zero(ea, SPURS_INSTANCE_BYTES);
    vm_poke8(ea + SPURS_OFF_SPU_COUNT, static_cast<uint8_t>(count));
    vm_note_host_write(ea + SPURS_OFF_SPU_COUNT, 1);
    vm_write64(ea + SPURS_OFF_ALL_ONES, ~0ull);

    uint32_t rc = spurs_start_threads(in);
    {
        std::lock_guard<std::mutex> hold(in->lock);
        in->initialising = 0;
        if (rc != 0) {
            in->active = 0;
            // An address of 0 makes the slot free again, so a failed start does not use up an
            // entry of the table.
            in->ea.store(0, std::memory_order_release);
            return rc;
        }
    }
    std::printf("[cellSpurs] Initialize(name=\"%s\", spurs=0x%08X, nSpus=%u)\n", in->name, ea, count);
    return 0;
}

}  // namespace

// Fills out with the eight priorities at table, or with eight copies of fallback when table is
// null; AddWorkload falls back to 1, WorkloadAttributeInitialize to 0. False means that the table
// is not readable, and out is then left untouched.
bool spurs_read_priorities(uint32_t table, uint8_t fallback, uint8_t out[8]) {
    if (table == 0) {
        std::memset(out, fallback, 8);
        return true;
    }
    if (!spurs_record_ok(table, 8)) return false;
    std::memcpy(out, vm_base + table, 8);
    return true;
}

// Prints head and count guest words as one line, cutting the list when the line is full. The words
// are read without a check, so the caller must have tested the range.
void spurs_print_words(std::FILE *to, const char *head, uint32_t a, uint32_t count) {
    char line[1024];
    int n = std::snprintf(line, sizeof line, "%s", head);
    // A word takes nine characters, a space and eight digits, and the terminator one more, hence
    // the margin of 10. The last word that fits starts at 1013 at the latest and ends at 1022, so
    // snprintf never truncates and n stays inside the line.
    for (uint32_t i = 0; i < count && n > 0 && static_cast<size_t>(n) + 10 < sizeof line; ++i)
        n += std::snprintf(line + n, sizeof line - n, " %08X", vm_peek32(a + 4 * i));
    std::fprintf(to, "%s\n", line);
}

namespace {

uint32_t add_workload(uint32_t ea, uint32_t wid_addr, uint64_t pm, uint32_t size, uint64_t data,
                      const uint8_t priority[8], uint32_t min_c, uint32_t max_c) {
    Guard g;
    // A non-zero result is the error to hand back to the guest; g.in is used only after this has
    // succeeded.
    if (uint32_t rc = g.take(ea)) return rc;
    uint32_t wid = SPURS_MAX_WORKLOADS;
    for (uint32_t i = 0; i < SPURS_MAX_WORKLOADS; ++i)
        if (spurs_workloads[i].used == 0) {
            wid = i;
            break;
        }
    // The search goes over the rows of all instances, so AGAIN can be returned to an instance that
    // has no workload itself.
    if (wid == SPURS_MAX_WORKLOADS) return SPURS_CORE_ERROR_AGAIN;

    pm_cache_reset(wid);
    g.in->backoff[wid] = 0;
    // Clears what an earlier workload with this id left in the ready count, the contention and the
    // signal bits. Signal bits count from the top: id 3 has 0x8000 >> 3 = 0x1000.
    spurs_line_update(ea, [&] {
        vm_poke8(ea + SPURS_OFF_READY + wid, 0);
        vm_poke8(ea + SPURS_OFF_CONTENTION + wid, 0);
        vm_poke16(ea + SPURS_OFF_SIGNAL, static_cast<uint16_t>(vm_peek16(ea + SPURS_OFF_SIGNAL) & ~(0x8000u >> wid)));
    });

    SpursWorkloadRow &r = spurs_workloads[wid];
    // Fields not set below, such as the ready count and the taskset, start from their defaults and
    // not from the former workload.
    r = SpursWorkloadRow{};
    r.used = 1;
    r.pm = pm;
    r.pm_size = size;
    r.data = data;
    r.owner = ea;
    r.min_contention = min_c;
    r.max_contention = max_c;
    std::memcpy(r.priority, priority, 8);

    // The guest's copy of the row is 32 bytes: pm at 0, data at 8, size at 16, the id in the top
    // byte of the word at 20 (id 2 gives 0x02000000) and the priorities at 24. Id 2 has its copy
    // 64 bytes into the table.
    const uint32_t row = ea + SPURS_OFF_WL_INFO + 32 * wid;
    vm_write64(row, pm);
    vm_write64(row + 8, data);
    vm_write32(row + 16, size);
    vm_write32(row + 20, wid << 24);
    std::memcpy(vm_base + row + 24, priority, 8);
    vm_note_host_write(row + 24, 8);

    plain8(ea + SPURS_OFF_STATE + wid, SPURS_WL_RUNNABLE);
    // The guest bytes hold at least 1 for a limit passed as 0, while the host row keeps the 0.
    // Larger values are cut to their low byte.
    plain8(ea + SPURS_OFF_MIN_CONT + wid, min_c == 0 ? 1 : static_cast<uint8_t>(min_c));
    plain8(ea + SPURS_OFF_MAX_CONT + wid, max_c == 0 ? 1 : static_cast<uint8_t>(max_c));
    // Bits count from the top: id 0 is 0x80000000 and id 5 is 0x04000000. The bit is set after the
    // row and the state have been written, and spurs_workload_remove clears the same one.
    vm_write32(ea + SPURS_OFF_ENABLED, vm_peek32(ea + SPURS_OFF_ENABLED) | (0x80000000u >> wid));
    plain8(ea + SPURS_OFF_ADDED, 0xFF);

    // The guest gets the id only on success; on an error its word keeps the old value.
    vm_write32(wid_addr, wid);
    std::printf("[cellSpurs] AddWorkload(wid=%u, pm=%p, size=%u)\n", wid,
                reinterpret_cast<void *>(static_cast<uintptr_t>(pm)), size);
    return 0;
}

// The common checks of the ready-count, limit and priority calls.
uint32_t wid_call_check(uint32_t ea, uint32_t wid) {
    if (ea == 0) return SPURS_CORE_ERROR_NULL_POINTER;
    // Must pass before the id is used as an index or a shift count, so the callers run this check
    // ahead of the guard's row test.
    if (wid >= SPURS_MAX_WORKLOADS) return SPURS_CORE_ERROR_INVAL;
    return 0;
}

// Does both the swap and the compare-and-swap: without compare the value is stored
// unconditionally, with it only when the byte equals expect. The old count is written to old_addr
// in either case, so a guest learns of a failed comparison by comparing that word, not from the
// return code, which is 0.
uint32_t ready_count_exchange(uint32_t ea, uint32_t wid, uint32_t old_addr, bool compare, uint32_t expect,
                              uint32_t value) {
    if (uint32_t rc = wid_call_check(ea, wid)) return rc;
    if (old_addr == 0 || !spurs_record_ok(old_addr, 4)) return SPURS_CORE_ERROR_NULL_POINTER;
    Guard g;
    if (uint32_t rc = g.take(ea)) return rc;
    if (uint32_t rc = g.row(wid)) return rc;
    const uint32_t a = ea + SPURS_OFF_READY + wid;
    // Reading, comparing and storing happen under the reservation lock, so an SPU's lock-line
    // commit cannot change the count between the test and the store.
    spu_resv_lock();
    uint8_t seen = vm_peek8(a);
    bool store = !compare || seen == expect;
    if (store) {
        vm_poke8(a, static_cast<uint8_t>(value));
        // The host row keeps all 32 bits while the guest byte keeps the low eight: a value of 300
        // is 300 here and 44 in the record.
        spurs_workloads[wid].ready = value;
        // An SPU that reserved the line before this store would otherwise commit its older copy
        // over the new count. With the reservation broken, its conditional store fails.
        if (spu_resv_is_reserved(ea & ~0x7Fu)) spu_resv_break(ea & ~0x7Fu);
    }
    spu_resv_unlock();
    if (store) vm_note_host_write(a, 1);
    vm_write32(old_addr, seen);
    return 0;
}

// Each caller passes a counter of its own, so one frequent call does not use up the log lines of
// another. The result is 0 whatever the arguments are.
uint32_t log_only(std::atomic<uint32_t> *counter, uint32_t cap, const char *name, uint32_t ea, uint32_t arg) {
    if (spurs_log_cap(counter, cap)) std::printf("[cellSpurs] %s(spurs=0x%08X, 0x%X)\n", name, ea, arg);
    return 0;
}


// The ninth argument of the caller: the low word of the ninth doubleword of its parameter area,
// at r1 + 116; 1 when there is no guest context or the word is out of reach.
uint32_t ninth_argument_or_one() {
    PpuContext *ctx = g_host_thread.current_context;
    if (ctx == nullptr) return 1;
    // The parameter area starts 48 bytes above the stack pointer, eight doublewords lie before the
    // ninth, and its low word is its second half on the big-endian guest: 48 + 64 + 4 = 116. The
    // sum is made in 64 bits so it cannot wrap: r1 = 0xFFFFFFF0 gives 0x100000064, which the next
    // test turns away.
    uint64_t a = static_cast<uint32_t>(ctx->gpr[1]) + 116ull;
    if (a > 0xFFFFFFFCull || !spurs_record_ok(static_cast<uint32_t>(a), 4)) return 1;
    return vm_peek32(static_cast<uint32_t>(a));
}

}  // namespace

// Finds an instance without a lock. It may be finalised before the caller uses it, which is why
// Finalize tests the address again under the instance's lock.
SpursInstance *spurs_instance_find(uint32_t ea) {
    // Free slots carry address 0, so without this test a null address would match one of them.
    if (ea == 0) return nullptr;
    for (SpursInstance &s : spurs_instances)
        if (s.ea.load(std::memory_order_acquire) == ea) return &s;
    return nullptr;
}

void spurs_instance_unlock_wake(SpursInstance *in, std::unique_lock<std::mutex> &il,
                                std::unique_lock<std::shared_mutex> &tl) {
    // The table lock goes first, so a thread that wakes on the instance does not run into it. The
    // notification comes before the instance's lock is dropped, and a lock the caller has already
    // released is left alone.
    if (tl.owns_lock()) tl.unlock();
    in->wake.notify_all();
    if (il.owns_lock()) il.unlock();
}

// Tells whether any of the taskset's 128 bits is set; a taskset that cannot be read counts as
// having none. The reservation lock keeps SPU commits out, so the 16 bytes belong to one moment.
bool spurs_taskset_tasks_enabled(uint32_t taskset) {
    if (!spurs_record_ok(taskset + SPURS_TASKSET_OFF_BITS, 16)) return false;
    bool any = false;
    spu_resv_lock();
    for (uint32_t i = 0; i < 16; ++i) any |= vm_peek8(taskset + SPURS_TASKSET_OFF_BITS + i) != 0;
    spu_resv_unlock();
    return any;
}

// The caller holds the guard and has checked the row. The BUSY tests (tasks still enabled, the
// workload running, its cached image not released) all come before the row or the guest record is
// changed, so a refused workload stays registered.
uint32_t spurs_workload_remove(SpursInstance *in, uint32_t wid) {
    SpursWorkloadRow &r = spurs_workloads[wid];
    const uint32_t ea = in->ea.load(std::memory_order_relaxed);
    if (r.taskset != 0 && spurs_taskset_tasks_enabled(r.taskset)) return SPURS_CORE_ERROR_BUSY;
    if (in->running[wid] != 0) return SPURS_CORE_ERROR_BUSY;
    if (spurs_pm_cache_release_workload(ea, wid) != 0) return SPURS_CORE_ERROR_BUSY;
    // Only the used mark is dropped here; the other fields stay until add_workload resets the row
    // or Finalize clears those of its instance.
    r.used = 0;
    const uint32_t row = ea + SPURS_OFF_WL_INFO + 32 * wid;
    // Four doublewords make up the 32 bytes that add_workload filled.
    for (uint32_t i = 0; i < 4; ++i) vm_write64(row + 8 * i, 0);
    plain8(ea + SPURS_OFF_STATE + wid, SPURS_WL_REMOVED);
    vm_write32(ea + SPURS_OFF_ENABLED, vm_peek32(ea + SPURS_OFF_ENABLED) & ~(0x80000000u >> wid));
    pm_cache_reset(wid);
    std::printf("[cellSpurs] RemoveWorkload(wid=%u)\n", wid);
    return 0;
}

// Returns 0 both for a port out of range and for one with no queue, so callers need a single test.
uint32_t spurs_port_queue_of(uint32_t port) {
    if (port >= SPURS_MAX_PORTS) return 0;
    std::shared_lock<std::shared_mutex> hold(s_ports.lock);
    return s_ports.queue[port];
}

// Copies the list under the lock and returns its length; entries of out past that length are not
// written.
uint32_t spurs_attached_queues(uint32_t out[SPURS_MAX_ATTACHED]) {
    std::shared_lock<std::shared_mutex> hold(s_ports.lock);
    for (uint32_t i = 0; i < s_ports.attached_count; ++i) out[i] = s_ports.attached[i].queue;
    return s_ports.attached_count;
}

// Copies a guest string for a log line, giving "-" for a null or unreadable address. The text ends
// at its terminator, at the end of the readable bytes or after size - 1 characters, whichever
// comes first: 31 for the 32-byte buffers below. size must be at least 1.
void spurs_guest_name(uint32_t ea, char *out, uint32_t size) {
    const uint64_t avail = ea != 0 ? spu_guest_avail(ea, size - 1) : 0;
    const size_t n = avail != 0 ? strnlen(reinterpret_cast<const char *>(vm_base + ea), avail) : 0;
    if (ea == 0 || avail == 0) {
        std::snprintf(out, size, "-");
        return;
    }
    std::memcpy(out, vm_base + ea, n);
    out[n] = '\0';
}

// ---- Instance and attribute ----

uint64_t cellSpursInitialize_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    uint32_t ea = spurs_lo32(r3);
    // The whole record is tested here because instance_initialize zeroes it without a check of its
    // own.
    if (!spurs_record_ok(ea, SPURS_INSTANCE_BYTES)) return SPURS_CORE_ERROR_NULL_POINTER;
    return instance_initialize(ea, spurs_lo32(r4), nullptr);
}

uint64_t cellSpursInitializeWithAttribute_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t, uint64_t) {
    uint32_t ea = spurs_lo32(r3), attr = spurs_lo32(r4);
    if (!spurs_record_ok(ea, SPURS_INSTANCE_BYTES) || !spurs_record_ok(attr, SPURS_ATTRIBUTE_BYTES))
        return SPURS_CORE_ERROR_NULL_POINTER;
    int32_t count;
    std::memcpy(&count, vm_base + attr, 4);
    char prefix[16] = {};
    // Only 15 of the 16 bytes are copied, so the last stays zero and ends the string even when the
    // guest's prefix has no terminator.
    std::memcpy(prefix, vm_base + attr + 36, 15);
    // A negative count becomes a huge unsigned one (-1 is 0xFFFFFFFF) and fails the range test
    // with INVAL.
    return instance_initialize(ea, static_cast<uint32_t>(count), prefix);
}

// Shuts an instance down in stages: mark it stopping and wake its threads, join them, drop its
// cached images, workload rows and event queues, and free the slot last. It refuses with BUSY
// while a workload runs, or while another Initialize or Finalize is under way.
uint64_t cellSpursFinalize_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t ea = spurs_lo32(r3);
    if (ea == 0) return SPURS_CORE_ERROR_NULL_POINTER;
    SpursInstance *in = spurs_instance_find(ea);
    if (in == nullptr) return SPURS_CORE_ERROR_STAT;
    {
        std::lock_guard<std::mutex> hold(in->lock);
        // The lookup took no lock, so the slot may have been released or reused in between; both
        // facts are tested again here.
        if (in->ea.load(std::memory_order_relaxed) != ea || !in->active) return SPURS_CORE_ERROR_STAT;
        if (in->stopping || in->initialising) return SPURS_CORE_ERROR_BUSY;
        for (uint8_t n : in->running)
            if (n != 0) return SPURS_CORE_ERROR_BUSY;
        in->stopping = 1;
        in->wake.notify_all();
    }
    // Joined with the instance's lock released: a thread woken from its wait must take that lock
    // again before it can see the stopping flag and end.
    platform_thread_join(&in->kernel_thread);
    for (uint32_t i = 0; i < in->spu_count; ++i) platform_thread_join(&in->workers[i].thread);
    {
        std::lock_guard<std::mutex> hold(in->lock);
        in->active = 0;
    }
    spurs_pm_cache_release_instance(ea);
    {
        std::unique_lock<std::shared_mutex> hold(spurs_workload_lock);
        for (uint32_t wid = 0; wid < SPURS_MAX_WORKLOADS; ++wid)
            if (spurs_workloads[wid].owner == ea) {
                spurs_workloads[wid] = SpursWorkloadRow{};
                pm_cache_reset(wid);
            }
    }
    {
        std::unique_lock<std::shared_mutex> hold(s_ports.lock);
        uint32_t kept = 0;
        // Closes the gaps as it goes: with entries of A, B, A and A being finalised, B moves to
        // index 0 and the count becomes 1.
        for (uint32_t i = 0; i < s_ports.attached_count; ++i) {
            AttachedQueue e = s_ports.attached[i];
            if (e.spurs != ea) {
                s_ports.attached[kept++] = e;
                continue;
            }
            // A queue may sit on several ports, so all of them are searched and freed.
            for (uint32_t &q : s_ports.queue)
                if (q == e.queue) q = 0;
            // Attaching the queue again later undoes this through evt_queue_uncancel.
            evt_queue_cancel(e.queue);
        }
        s_ports.attached_count = kept;
    }
    std::lock_guard<std::mutex> hold(in->lock);
    // Kept until the end so that nobody claims the slot during the cleanup. An Initialize that
    // sees the 0 at once still waits for this lock, and by then stopping is cleared too.
    in->ea.store(0, std::memory_order_release);
    in->stopping = 0;
    return 0;
}

uint64_t cellSpursAttributeInitialize_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
    uint32_t attr = spurs_lo32(r3);
    if (!spurs_record_ok(attr, SPURS_ATTRIBUTE_BYTES)) return SPURS_CORE_ERROR_NULL_POINTER;
    attribute_fill(attr, spurs_lo32(r4), spurs_lo32(r5));
    return 0;
}

// Here the count and the priority come in r6 and r7; the arguments in r4 and r5 are not used.
uint64_t _cellSpursAttributeInitialize_hle(uint64_t r3, uint64_t, uint64_t, uint64_t r6, uint64_t r7, uint64_t,
                                           uint64_t, uint64_t) {
    uint32_t attr = spurs_lo32(r3);
    if (!spurs_record_ok(attr, SPURS_ATTRIBUTE_BYTES)) return SPURS_CORE_ERROR_NULL_POINTER;
    attribute_fill(attr, spurs_lo32(r6), spurs_lo32(r7));
    return 0;
}

uint64_t cellSpursAttributeSetNamePrefix_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
    uint32_t attr = spurs_lo32(r3), prefix = spurs_lo32(r4), size = spurs_lo32(r5);
    if (!spurs_record_ok(attr, SPURS_ATTRIBUTE_BYTES)) return SPURS_CORE_ERROR_NULL_POINTER;
    // An empty prefix is accepted and leaves the name as it is.
    if (prefix == 0 || size == 0) return 0;
    // The field has 16 bytes, one of them for the terminator: a size of 20 stores 15 characters, a
    // zero at 36 + 15 and the length 15 at 52.
    uint32_t n = size < 15 ? size : 15;
    if (!spurs_record_ok(prefix, n)) return SPURS_CORE_ERROR_NULL_POINTER;
    // memmove, since the guest's prefix may overlap the attribute.
    std::memmove(vm_base + attr + 36, vm_base + prefix, n);
    vm_base[attr + 36 + n] = 0;
    int32_t len = static_cast<int32_t>(n);
    std::memcpy(vm_base + attr + 52, &len, 4);
    vm_note_host_write(attr + 36, 20);
    return 0;
}

uint64_t cellSpursAttributeNoEffect_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
    return spurs_lo32(r3) == 0 ? SPURS_CORE_ERROR_NULL_POINTER : 0;
}

uint64_t cellSpursGetNumSpuThread_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    uint32_t ea = spurs_lo32(r3), out = spurs_lo32(r4);
    if (ea == 0 || !spurs_record_ok(out, 4)) return SPURS_CORE_ERROR_NULL_POINTER;
    SpursInstance *in = spurs_instance_find(ea);
    if (in == nullptr) return SPURS_CORE_ERROR_STAT;
    vm_write32(out, in->spu_count);
    return 0;
}

// Returns 0 in all cases: nothing is written when out is unusable, and an unknown instance is
// reported with one SPU. The words after the first are set to zero.
uint64_t cellSpursGetInfo_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t ea = spurs_lo32(r3), out = spurs_lo32(r4);
    if (out == 0 || !spurs_record_ok(out, SPURS_INFO_BYTES)) return 0;
    SpursInstance *in = spurs_instance_find(ea);
    vm_write32(out, in != nullptr ? in->spu_count : 1);
    for (uint32_t i = 1; i < SPURS_INFO_BYTES / 4; ++i) vm_write32(out + 4 * i, 0);
    return 0;
}

// ---- Workloads ----

uint64_t cellSpursAddWorkload_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8,
                                  uint64_t r9, uint64_t r10) {
    uint32_t ea = spurs_lo32(r3), wid_addr = spurs_lo32(r4);
    // The address for the id is tested before anything is added, because add_workload writes it as
    // its last step, when the workload is already registered.
    if (ea == 0 || !spurs_record_ok(wid_addr, 4)) return SPURS_CORE_ERROR_NULL_POINTER;
    uint8_t priority[8];
    if (!spurs_read_priorities(spurs_lo32(r8), 1, priority)) return SPURS_CORE_ERROR_NULL_POINTER;
    return add_workload(ea, wid_addr, spurs_lo32(r5), spurs_lo32(r6), r7, priority, spurs_lo32(r9),
                        spurs_lo32(r10));
}

uint64_t cellSpursAddWorkloadWithAttribute_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                               uint64_t, uint64_t) {
    uint32_t ea = spurs_lo32(r3), wid_addr = spurs_lo32(r4), attr = spurs_lo32(r5);
    if (!spurs_record_ok(attr, SPURS_WORKLOAD_ATTRIBUTE_BYTES)) return SPURS_CORE_ERROR_NULL_POINTER;
    if (ea == 0 || !spurs_record_ok(wid_addr, 4)) return SPURS_CORE_ERROR_NULL_POINTER;
    // These offsets are the ones WorkloadAttributeInitialize writes: pm at 8, size at 12, data at
    // 16, priorities at 24, the contention limits at 32 and 36 and the two name addresses at 40
    // and 44.
    uint32_t pm = vm_peek32(attr + 8), size = vm_peek32(attr + 12);
    uint64_t data = vm_peek64(attr + 16);
    uint8_t priority[8];
    std::memcpy(priority, vm_base + attr + 24, 8);
    uint32_t min_c = vm_peek32(attr + 32), max_c = vm_peek32(attr + 36);
    uint32_t n = 0;
    // With a cap of 0 the call serves only to count: n is the number of earlier calls. The first
    // three calls dump the attribute, the fourth prints the notice and later ones do neither.
    spurs_log_cap(&s_log_add_wa, 0, &n);
    if (n < 3) {
        // The dump shows the 64 bytes from the attribute, past its own 56 when they are there to read.
        const uint32_t shown = spurs_record_ok(attr, 64) ? 64 : SPURS_WORKLOAD_ATTRIBUTE_BYTES;
        spurs_print_words(stdout, "[cellSpurs] AddWorkloadWA attr:", attr, shown / 4);
    } else if (n == 3) {
        std::printf("[cellSpurs] AddWorkloadWA raw dumps suppressed from here\n");
    }
    std::printf("[cellSpurs] AddWorkloadWA(pm=0x%08X, size=%u, data=0x%llX, min=%u, max=%u, name=0x%08X/0x%08X)\n",
                pm, size, static_cast<unsigned long long>(data), min_c, max_c, vm_peek32(attr + 40),
                vm_peek32(attr + 44));
    // Only the first call dumps the image, and only when all 96 bytes, the 24 words printed, are
    // readable.
    if (n == 0 && pm >= 1 && pm <= 0x0FFFFFFF && spurs_record_ok(pm, 96)) {
        spurs_print_words(stdout, "[cellSpurs] AddWorkloadWA pm:", pm, 24);
    }
    spurs_pm_dump_check(pm, size);
    return add_workload(ea, wid_addr, pm, size, data, priority, min_c, max_c);
}

uint64_t cellSpursWorkloadAttributeInitialize_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7,
                                                  uint64_t r8, uint64_t r9, uint64_t r10) {
    uint32_t attr = spurs_lo32(r3);
    if (!spurs_record_ok(attr, SPURS_WORKLOAD_ATTRIBUTE_BYTES)) return SPURS_CORE_ERROR_NULL_POINTER;
    uint8_t priority[8];
    if (!spurs_read_priorities(spurs_lo32(r9), 0, priority)) return SPURS_CORE_ERROR_NULL_POINTER;
    vm_write32(attr, spurs_lo32(r4));
    vm_write32(attr + 4, spurs_lo32(r5));
    vm_write32(attr + 8, spurs_lo32(r6));
    vm_write32(attr + 12, spurs_lo32(r7));
    vm_write64(attr + 16, r8);
    std::memcpy(vm_base + attr + 24, priority, 8);
    vm_note_host_write(attr + 24, 8);
    vm_write32(attr + 32, spurs_lo32(r10));
    // r3 to r10 carry eight arguments, so the ninth, the maximum contention, has to be fetched
    // from the guest's stack.
    vm_write32(attr + 36, ninth_argument_or_one());
    for (uint32_t o = 40; o < SPURS_WORKLOAD_ATTRIBUTE_BYTES; o += 4) vm_write32(attr + o, 0);
    return 0;
}

uint64_t cellSpursWorkloadAttributeSetName_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                               uint64_t, uint64_t) {
    uint32_t attr = spurs_lo32(r3);
    if (!spurs_record_ok(attr, SPURS_WORKLOAD_ATTRIBUTE_BYTES)) return SPURS_CORE_ERROR_NULL_POINTER;
    uint32_t a = spurs_lo32(r4), b = spurs_lo32(r5);
    // The attribute keeps the addresses of the names, not their text; the text is read here just
    // for the log line.
    vm_write32(attr + 40, a);
    vm_write32(attr + 44, b);
    char na[32], nb[32];
    spurs_guest_name(a, na, sizeof na);
    spurs_guest_name(b, nb, sizeof nb);
    std::printf("[cellSpurs] WorkloadAttributeSetName(%s, %s)\n", na, nb);
    return 0;
}

uint64_t cellSpursRemoveWorkload_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    uint32_t ea = spurs_lo32(r3), wid = spurs_lo32(r4);
    if (uint32_t rc = wid_call_check(ea, wid)) return rc;
    Guard g;
    if (uint32_t rc = g.take(ea)) return rc;
    if (uint32_t rc = g.row(wid)) return rc;
    return spurs_workload_remove(g.in, wid);
}

uint64_t cellSpursReadyCountStore_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    uint32_t ea = spurs_lo32(r3), wid = spurs_lo32(r4), value = spurs_lo32(r5);
    if (uint32_t rc = wid_call_check(ea, wid)) return rc;
    Guard g;
    if (uint32_t rc = g.take(ea)) return rc;
    if (uint32_t rc = g.row(wid)) return rc;
    // The row gets the full value and the record its low byte, as in ready_count_exchange, but the
    // old count is not reported.
    spurs_workloads[wid].ready = value;
    spurs_line_update(ea, [&] { vm_poke8(ea + SPURS_OFF_READY + wid, static_cast<uint8_t>(value)); });
    uint32_t n = 0;
    spurs_log_cap(&s_log_ready_store, 0, &n);
    if (n < 32)
        std::printf("[cellSpurs] ReadyCountStore(wid=%u, value=%u)\n", wid, value);
    else if (n == 32)
        std::printf("[cellSpurs] ReadyCountStore further logs suppressed\n");
    return 0;
}

uint64_t cellSpursReadyCountSwap_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                     uint64_t, uint64_t) {
    return ready_count_exchange(spurs_lo32(r3), spurs_lo32(r4), spurs_lo32(r5), false, 0, spurs_lo32(r6));
}

uint64_t cellSpursReadyCountCompareAndSwap_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7,
                                               uint64_t, uint64_t, uint64_t) {
    // The expected value is cut to eight bits because the record holds the count as a byte: 0x103
    // matches a count of 3.
    return ready_count_exchange(spurs_lo32(r3), spurs_lo32(r4), spurs_lo32(r5), true,
                                static_cast<uint8_t>(r6), spurs_lo32(r7));
}

uint64_t cellSpursSetMaxContention_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                       uint64_t, uint64_t) {
    uint32_t ea = spurs_lo32(r3), wid = spurs_lo32(r4), value = spurs_lo32(r5);
    if (uint32_t rc = wid_call_check(ea, wid)) return rc;
    Guard g;
    if (uint32_t rc = g.take(ea)) return rc;
    if (uint32_t rc = g.row(wid)) return rc;
    spurs_workloads[wid].max_contention = value;
    spurs_line_update(ea, [&] { vm_poke8(ea + SPURS_OFF_MAX_CONT + wid, static_cast<uint8_t>(value)); });
    return 0;
}

uint64_t cellSpursSetPriorities_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                    uint64_t, uint64_t) {
    uint32_t ea = spurs_lo32(r3), wid = spurs_lo32(r4), table = spurs_lo32(r5);
    if (uint32_t rc = wid_call_check(ea, wid)) return rc;
    if (!spurs_record_ok(table, 8)) return SPURS_CORE_ERROR_NULL_POINTER;
    Guard g;
    if (uint32_t rc = g.take(ea)) return rc;
    if (uint32_t rc = g.row(wid)) return rc;
    std::memcpy(spurs_workloads[wid].priority, vm_base + table, 8);
    // Written from the host row, not from the guest's table again, so both copies hold the same
    // eight bytes even if the guest changes the table meanwhile.
    for (uint32_t i = 0; i < 8; ++i)
        vm_write8(ea + SPURS_OFF_WL_INFO + 32 * wid + 24 + i, spurs_workloads[wid].priority[i]);
    return 0;
}

uint64_t cellSpursWakeUp_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t ea = spurs_lo32(r3);
    if (ea == 0) return SPURS_CORE_ERROR_NULL_POINTER;
    SpursInstance *in = spurs_instance_find(ea);
    if (in == nullptr) return SPURS_CORE_ERROR_STAT;
    // Clearing the backoff and notifying under the lock means that a thread which holds it while
    // it decides to sleep cannot miss the wake-up.
    std::lock_guard<std::mutex> hold(in->lock);
    std::memset(in->backoff, 0, sizeof in->backoff);
    in->wake.notify_all();
    return 0;
}

uint64_t cellSpursGetWorkloadInfo_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                      uint64_t, uint64_t) {
    uint32_t ea = spurs_lo32(r3), wid = spurs_lo32(r4), out = spurs_lo32(r5);
    if (!spurs_record_ok(ea, SPURS_INSTANCE_BYTES) || !spurs_record_ok(out, SPURS_WORKLOAD_INFO_BYTES))
        return SPURS_CORE_ERROR_NULL_POINTER;
    if (wid >= SPURS_MAX_WORKLOADS) return SPURS_CORE_ERROR_INVAL;
    SpursWorkloadRow r;
    {
        // The row is copied under the lock, so the guest memory below is filled from one
        // consistent state without holding it.
        std::shared_lock<std::shared_mutex> hold(spurs_workload_lock);
        r = spurs_workloads[wid];
    }
    if (r.used == 0) return SPURS_CORE_ERROR_INVAL;
    // Zeroed first, so the bytes that no field below covers, such as 24 to 31, read as 0.
    std::memset(vm_base + out, 0, SPURS_WORKLOAD_INFO_BYTES);
    vm_note_host_write(out, SPURS_WORKLOAD_INFO_BYTES);
    vm_write64(out, r.data);
    std::memcpy(vm_base + out + 8, r.priority, 8);
    vm_write32(out + 16, static_cast<uint32_t>(r.pm));
    vm_write32(out + 20, r.pm_size);
    // The contention, ready and signal values come from the guest record, the limits from the host
    // row. A limit added as 0 is therefore reported as 0, although the record holds 1.
    plain8(out + 32, vm_peek8(ea + SPURS_OFF_CONTENTION + wid));
    plain8(out + 33, static_cast<uint8_t>(r.min_contention));
    plain8(out + 34, static_cast<uint8_t>(r.max_contention));
    plain8(out + 35, vm_peek8(ea + SPURS_OFF_READY + wid));
    plain8(out + 36, vm_peek8(ea + SPURS_OFF_READY2 + wid));
    plain8(out + 37, (vm_peek16(ea + SPURS_OFF_SIGNAL) & (0x8000u >> wid)) != 0 ? 1 : 0);
    return 0;
}

uint64_t cellSpursRequestIdleSpu_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    return log_only(&s_log_idle, 4, "RequestIdleSpu", spurs_lo32(r3), spurs_lo32(r4));
}

uint64_t cellSpursSetExceptionEventHandler_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                               uint64_t, uint64_t) {
    return log_only(&s_log_exception, 4, "SetExceptionEventHandler", spurs_lo32(r3), spurs_lo32(r4));
}

uint64_t cellSpursShutdownWorkload_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
    return log_only(&s_log_shutdown, 8, "ShutdownWorkload", spurs_lo32(r3), spurs_lo32(r4));
}

uint64_t cellSpursWaitForWorkloadShutdown_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t, uint64_t) {
    return log_only(&s_log_wait_shutdown, 8, "WaitForWorkloadShutdown", spurs_lo32(r3), spurs_lo32(r4));
}

// ---- Ports ----

uint64_t cellSpursAttachLv2EventQueue_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
    uint32_t ea = spurs_lo32(r3), queue = spurs_lo32(r4), port_addr = spurs_lo32(r5);
    bool dynamic = spurs_lo32(r6) != 0;
    if (ea == 0 || !spurs_record_ok(port_addr, 1)) return SPURS_CORE_ERROR_NULL_POINTER;
    // Held from the search for a port to the store of the queue, so two threads attaching at once
    // cannot be given the same port.
    std::unique_lock<std::shared_mutex> hold(s_ports.lock);
    if (queue != 0 && s_ports.attached_count < SPURS_MAX_ATTACHED) {
        // Lifts the cancellation that Finalize leaves on a queue, so it can be used again with a
        // new instance.
        evt_queue_uncancel(queue);
        bool listed = false;
        // A queue already in the list keeps its first entry, and with it the instance whose
        // Finalize cancels it.
        for (uint32_t i = 0; i < s_ports.attached_count; ++i) listed |= s_ports.attached[i].queue == queue;
        if (!listed) s_ports.attached[s_ports.attached_count++] = AttachedQueue{queue, ea};
    }
    uint32_t port = SPURS_MAX_PORTS;
    if (dynamic) {
        // A dynamic port is the lowest free one from 16 up; ports 0 to 15 are tried only when
        // those are all taken. With 16 in use and 17 free the result is 17. SPURS_MAX_PORTS stands
        // for "none found" and ends both loops at the first hit.
        for (uint32_t p = 16; p < SPURS_MAX_PORTS && port == SPURS_MAX_PORTS; ++p)
            if (s_ports.queue[p] == 0) port = p;
        for (uint32_t p = 0; p < 16 && port == SPURS_MAX_PORTS; ++p)
            if (s_ports.queue[p] == 0) port = p;
        if (port == SPURS_MAX_PORTS) return SPURS_CORE_ERROR_BUSY;
        plain8(port_addr, static_cast<uint8_t>(port));
    } else {
        // For a fixed port the byte at port_addr is an input, the port the guest wants; for a
        // dynamic one it is the output.
        port = vm_peek8(port_addr);
        if (port >= SPURS_MAX_PORTS) return SPURS_CORE_ERROR_INVAL;
        if (s_ports.queue[port] != 0) return SPURS_CORE_ERROR_BUSY;
    }
    s_ports.queue[port] = queue;
    std::printf("[cellSpurs] AttachLv2EventQueue(queue=%u) port=%u%s\n", queue, port, dynamic ? " (dynamic)" : "");
    return 0;
}

uint64_t cellSpursDetachLv2EventQueue_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
    if (spurs_lo32(r3) == 0) return SPURS_CORE_ERROR_NULL_POINTER;
    // Only the low byte counts: 0x110 detaches port 16. A port out of range changes nothing and
    // still returns 0.
    uint32_t port = static_cast<uint8_t>(r4);
    if (port < SPURS_MAX_PORTS) {
        std::unique_lock<std::shared_mutex> hold(s_ports.lock);
        s_ports.queue[port] = 0;
    }
    std::printf("[cellSpurs] DetachLv2EventQueue(port=%u)\n", port);
    return 0;
}
