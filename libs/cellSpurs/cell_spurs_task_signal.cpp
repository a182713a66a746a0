// Task signals and the host bookkeeping of tasksets. Every lifted task runs on a host thread of its
// own, so WAIT_SIGNAL is a host wait: one lock and condition variable for the whole process, a
// signal sets the task's bit in the guest record and wakes every waiter, who re-test their bits.
// Parked tasks (waiting, with the object they wait on), pending wakes and the event-flag bits owed
// to an object are small fixed tables under the same lock; the shut-down list has a lock of its
// own because the channel path asks it on every access of a task.
#include "libs/cellSpurs/cell_spurs_internal.h"

#include "libs/cellSpurs/cell_spurs_diag.h"

#include "runtime/diag/perf.h"
#include "runtime/env_switch.h"
#include "runtime/spu/spu_mfc.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace {

// Byte offsets into the guest taskset record. The first three are 128-bit fields with one bit per
// task, and TS_OFF_INFO starts an array of 48-byte task entries. With 128 tasks that array ends at
// 0x80 + 128 * 48 = 0x1880, below the words written at 0x1890 and up.
constexpr uint32_t TS_OFF_READY = 0x10;
constexpr uint32_t TS_OFF_PENDING = 0x20;
constexpr uint32_t TS_OFF_SIGNAL = 0x40;
constexpr uint32_t TS_OFF_INFO = 0x80;
constexpr uint32_t PARK_ROWS = 64;
constexpr uint32_t WAKE_ROWS = 16;
constexpr uint32_t OWED_ROWS = 16;

struct ParkRow {
    uint64_t key;  // taskset << 32 | (task + 1); 0 free
    uint32_t object;
};
struct OwedRow {
    uint32_t object;  // 0 free
    uint32_t bits;
};
// Nodes belong to the list: spurs_taskset_mark_shutdown adds them, at most one per taskset, and
// spurs_taskset_record_init unlinks and frees them.
struct ShutdownNode {
    uint32_t taskset;
    ShutdownNode *next;
};

// Never destroyed: spu_async threads may still wait on the condition variable at process exit.
struct TaskWait {
    // Taken before the reservation lock and before g_shutdown_lock wherever they nest; keep that
    // order in new code.
    std::mutex lock;
    std::condition_variable cv;
    ParkRow parked[PARK_ROWS];
    uint32_t wakes[WAKE_ROWS];
    OwedRow owed[OWED_ROWS];
};
// The empty parentheses matter: they zero the tables, and zero is what marks a row as free.
TaskWait &g_wait = *new TaskWait();
// How many parked rows are in use: the lock-line hook runs after every SPU lock-line store and
// needs the lock only while something is parked.
std::atomic<uint32_t> g_parked_count{0};

std::mutex g_shutdown_lock;
ShutdownNode *g_shutdown_head = nullptr;
// Lets the shut-down test return without the lock while the list is empty.
std::atomic<uint32_t> g_shutdown_count{0};

// ZEP_SPU_SERIAL: one task image at a time, released while it waits.
std::mutex g_serial_lock;
std::atomic<int> s_serial{-1};

std::atomic<uint32_t> g_signal_reports{0}, g_wait_calls{0}, g_timeout_reports{0}, g_drain_reports{0},
    g_sync_ack_reports{0};
// Zero until this thread has finished its first wait; the log then prints 0 ms instead of a
// difference from zero.
__thread uint64_t t_last_wait_exit_ms;

// SPU_SIG_STATS (read once): signal counts per (taskset, task, calling site); the first signal
// after each interval reports the rows with their rates over it and clears them. Never destroyed.
constexpr uint32_t SIG_STAT_ROWS = 32;
struct SigStatRow {
    uint32_t taskset;  // 0: free
    uint32_t task;
    const void *site;
    uint64_t count;
};
struct SigStats {
    std::mutex lock;
    SigStatRow rows[SIG_STAT_ROWS];
    std::chrono::steady_clock::time_point since;
    bool started;
};
SigStats &g_sig_stats = *new SigStats();
std::atomic<int> s_sig_stats{-1};
std::atomic<uint32_t> g_sig_stats_ms{5000};

// Counts one signal in its matching row, or in the first free one; when all rows are taken by
// other triples the signal goes uncounted. Reports come only when a signal arrives, so rates use
// the real elapsed time: 50 signals, the last of them 10 s after the start, print as 5.0/s even
// though the interval is 5 s.
void sig_stats_add(uint32_t taskset, uint32_t task, const void *site) {
    std::lock_guard<std::mutex> hold(g_sig_stats.lock);
    const auto now = std::chrono::steady_clock::now();
    if (!g_sig_stats.started) {
        g_sig_stats.started = true;
        g_sig_stats.since = now;
    }
    SigStatRow *row = nullptr;
    for (SigStatRow &r : g_sig_stats.rows) {
        if (r.taskset == taskset && r.task == task && r.site == site) {
            row = &r;
            break;
        }
        if (r.taskset == 0 && row == nullptr) row = &r;
    }
    if (row != nullptr) {
        if (row->taskset == 0) *row = SigStatRow{taskset, task, site, 0};
        ++row->count;
    }
    const double seconds = std::chrono::duration<double>(now - g_sig_stats.since).count();
    if (seconds * 1000.0 < g_sig_stats_ms.load(std::memory_order_relaxed)) return;
    for (SigStatRow &r : g_sig_stats.rows) {
        if (r.taskset == 0) continue;
        std::fprintf(stderr, "[sig-stats] taskset=0x%08X task=%u site=%p: %llu signal(s) in %.1f s, %.1f/s\n", r.taskset,
                     r.task, r.site, static_cast<unsigned long long>(r.count), seconds, r.count / seconds);
        r = SigStatRow{};
    }
    g_sig_stats.since = now;
}

uint64_t tick_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The task is stored plus one so that the low half is never zero for a valid task. Taskset 0x10000
// with task 5 gives 0x0001000000000006. The cast comes before the shift, which would otherwise be
// done in 32 bits.
uint64_t park_key(uint32_t taskset, uint32_t task) { return static_cast<uint64_t>(taskset) << 32 | (task + 1); }

// Bit i of a 128-bit byte-form field.
uint32_t bit_byte(uint32_t field, uint32_t i) { return field + (i >> 3); }
// Bit 0 is the top bit of the first byte. Task 10 lands in byte 1 (10 >> 3) with mask 0x80 >> 2 =
// 0x20.
uint8_t bit_mask(uint32_t i) { return static_cast<uint8_t>(0x80u >> (i & 7)); }

// The signal bit is the same bit in the byte form; the caller holds the reservation lock.
void signal_bit_set(uint32_t taskset, uint32_t task, bool on) {
    const uint32_t a = bit_byte(taskset + TS_OFF_SIGNAL, task);
    const uint8_t v = vm_peek8(a);
    vm_poke8(a, on ? static_cast<uint8_t>(v | bit_mask(task)) : static_cast<uint8_t>(v & ~bit_mask(task)));
    // An SPU holding a reservation on this line has an older copy of it; losing the reservation
    // makes its conditional store fail, so it cannot write the old signal bits back.
    if (spu_resv_is_reserved(a)) spu_resv_break(a);
}

bool record_ok(uint32_t taskset) { return taskset != 0 && spurs_record_ok(taskset, 128); }

// Uses up one pending wake; the caller holds g_wait.lock. The taskset must not be zero, since zero
// would match a free row. Clearing the first match is enough because spurs_taskset_mark_wake keeps
// one row per taskset.
bool wake_take_locked(uint32_t taskset) {
    for (uint32_t &w : g_wait.wakes)
        if (w == taskset) {
            w = 0;
            return true;
        }
    return false;
}

// ZEP_SYNC_ACK: every lane of the sync object still below its group's ticket is moved up to it.
void sync_ack() {
    const uint32_t s = spu_sync_object_line();
    if (s == 0 || !spurs_record_ok(s, 128)) return;
    bool changed = false;
    // Four groups of 16 bytes, each a 16-bit ticket followed by seven 16-bit lanes. With ticket 5,
    // lanes 3, 5 and 0xFFFF become 5, 5 and 0xFFFF: a lane holding 0xFFFF is left alone.
    for (uint32_t g = 0x40; g < 0x80; g += 0x10) {
        const uint16_t t = vm_peek16(s + g);
        for (uint32_t k = 2; k < 16; k += 2) {
            const uint16_t lane = vm_peek16(s + g + k);
            if (lane != 0xFFFF && lane < t) {
                vm_poke16(s + g + k, t);
                changed = true;
            }
        }
    }
    if (changed && spurs_log_cap(&g_sync_ack_reports, 8))
        std::fprintf(stderr, "[sync-ack] lanes of 0x%08X advanced to their tickets\n", s);
}

}  // namespace

void spurs_task_signal(uint32_t taskset, uint32_t task) {
    if (task > 127 || !record_ok(taskset)) return;
    {
        // The bit is set under the lock that waiters hold from their bit test until they sleep, so
        // a signal cannot fall between the two and be missed.
        std::lock_guard<std::mutex> hold(g_wait.lock);
        // Eight tasks share each signal byte, so the read and write back must not interleave with
        // another update of that byte.
        spu_resv_lock();
        signal_bit_set(taskset, task, true);
        spu_resv_unlock();
        vm_note_host_write(taskset + TS_OFF_SIGNAL, 16);
        // One condition variable serves all tasks, so waking a single thread could pick one that
        // waits for something else.
        g_wait.cv.notify_all();
    }
    uint32_t n;
    if (spurs_log_cap(&g_signal_reports, 24, &n))
        std::fprintf(stderr, "[taskset] signal #%u taskset=0x%08X task=%u\n", n + 1, taskset, task);
    if (env_switch_present(&s_sig_stats, "SPU_SIG_STATS")) sig_stats_add(taskset, task, __builtin_return_address(0));
}

void spurs_sig_stats_interval_set_for_tests(uint32_t ms) {
    g_sig_stats_ms.store(ms, std::memory_order_relaxed);
}

// Blocks until the task's signal bit is set, a wake is pending for its taskset, the taskset is
// shut down or the drain limit is reached. Returns 1 if the taskset is shut down at the end and 0
// otherwise, also for a bad task or record, where it does not wait.
uint32_t spurs_task_wait_signal(uint32_t taskset, uint32_t task) {
    if (task > 127 || !record_ok(taskset)) return 0;
    const uint32_t n = g_wait_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= 200 || n % 500 == 0)
        std::fprintf(stderr, "[taskset] WAIT_SIGNAL #%u task=%u taskset=0x%08X (%llu ms since last)\n", n, task,
                     taskset,
                     static_cast<unsigned long long>(t_last_wait_exit_ms == 0 ? 0 : tick_ms() - t_last_wait_exit_ms));
    if (std::getenv("ZEP_SYNC_ACK") != nullptr) sync_ack();
    // A negative value means no limit. ZEP_WS_DRAIN set to 0, or to text that is not a number,
    // becomes a limit of 1.
    int64_t drain = -1;
    if (const char *s = std::getenv("ZEP_WS_DRAIN")) {
        drain = std::strtoll(s, nullptr, 10);
        if (drain == 0) drain = 1;
    }
    const bool serial = env_switch_present(&s_serial, "ZEP_SPU_SERIAL");
    // Another task must be able to run while this one sleeps, as it may be the one that sends the
    // signal. The calling thread must already hold the lock through spurs_task_serial_enter.
    if (serial) g_serial_lock.unlock();

    const uint32_t sig_byte = bit_byte(taskset + TS_OFF_SIGNAL, task);
    bool drained = false;
    {
        std::unique_lock<std::mutex> hold(g_wait.lock);
        uint32_t seconds = 0;
        // Tested again after each wake-up and each timeout. Marking a taskset as shut down does
        // not notify the condition variable itself, so the one-second timeout bounds how long a
        // sleeper can take to see it.
        while (spurs_taskset_is_shutdown_host(taskset) == 0) {
            if ((vm_peek8(sig_byte) & bit_mask(task)) != 0) break;
            // A wake names a taskset, not a task, so the first of its waiters to get here takes
            // it.
            if (wake_take_locked(taskset)) break;
            // Any wake-up before the timeout, even one meant for another task, goes back to the
            // tests and is not counted. The variable seconds therefore counts full quiet timeouts,
            // and a drain limit of 5 can take longer than 5 s of real time.
            if (g_wait.cv.wait_for(hold, std::chrono::milliseconds(1000)) == std::cv_status::no_timeout) continue;
            ++seconds;
            uint32_t k;
            if (spurs_log_cap(&g_timeout_reports, 16, &k))
                std::fprintf(stderr, "[taskset] WAIT_SIGNAL task=%u taskset=0x%08X still waiting after %u s\n", task,
                             taskset, seconds);
            if (drain > 0 && seconds >= static_cast<uint64_t>(drain)) {
                drained = true;
                break;
            }
        }
        // If the signal bit ended the wait, a wake may still be pending for the taskset; it is
        // used up here too, so it does not end a later wait.
        wake_take_locked(taskset);
        // A drained wait leaves the bit as it is, so a signal that came in at the last moment is
        // still there for the next wait. Every other way out clears it.
        if (!drained) {
            spu_resv_lock();
            signal_bit_set(taskset, task, false);
            spu_resv_unlock();
            vm_note_host_write(taskset + TS_OFF_SIGNAL, 16);
        }
        if (drained && spurs_log_cap(&g_drain_reports, 24))
            std::fprintf(stderr, "[taskset] WAIT_SIGNAL task=%u taskset=0x%08X drained after %u s\n", task, taskset,
                         seconds);
    }
    // Taken only after g_wait.lock is released. Blocking here with that lock held would deadlock
    // with the running task as soon as it tried to signal or wait.
    if (serial) g_serial_lock.lock();
    t_last_wait_exit_ms = tick_ms();
    return static_cast<uint32_t>(spurs_taskset_is_shutdown_host(taskset));
}

// Blocks until the task that holds the lock leaves or enters a wait. Pair each call with
// spurs_task_serial_leave on the same thread, since a mutex must be unlocked by its owner.
void spurs_task_serial_enter() {
    if (env_switch_present(&s_serial, "ZEP_SPU_SERIAL")) g_serial_lock.lock();
}
void spurs_task_serial_leave() {
    if (env_switch_present(&s_serial, "ZEP_SPU_SERIAL")) g_serial_lock.unlock();
}

// Wakes the waiters when the written line holds the signal field of a parked task. The line must
// be a 128-byte aligned address: for a taskset at 0x10080 the field is at 0x100C0, which rounds
// down to 0x10080.
void spurs_taskset_line_written_host(uint32_t line) {
    // The store into the line before against the waiter's count before its bit test: one of the two
    // sees the other.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (g_parked_count.load(std::memory_order_seq_cst) == 0) return;
    std::lock_guard<std::mutex> hold(g_wait.lock);
    for (const ParkRow &r : g_wait.parked) {
        if (r.key == 0) continue;
        const uint32_t taskset = static_cast<uint32_t>(r.key >> 32);
        if (((taskset + TS_OFF_SIGNAL) & ~0x7Fu) == line) {
            g_wait.cv.notify_all();
            // One notification reaches every waiter, so further matches would add nothing.
            return;
        }
    }
}

// Records the task in the first free row; with no free row the call does nothing, and
// spurs_taskset_wake_parked will not find the task. Repeated calls are not merged, so each needs
// its own unpark.
void spurs_task_park(uint32_t taskset, uint32_t task, uint32_t object) {
    if (task > 127 || taskset == 0) return;
    std::lock_guard<std::mutex> hold(g_wait.lock);
    for (ParkRow &r : g_wait.parked)
        if (r.key == 0) {
            r = ParkRow{park_key(taskset, task), object};
            // Has to come before the waiter tests its bit; otherwise the line hook could read zero
            // and skip the notification for a store the waiter did not see.
            g_parked_count.fetch_add(1, std::memory_order_seq_cst);
            return;
        }
}

void spurs_task_unpark(uint32_t taskset, uint32_t task) {
    if (task > 127 || taskset == 0) return;
    std::lock_guard<std::mutex> hold(g_wait.lock);
    for (ParkRow &r : g_wait.parked)
        if (r.key == park_key(taskset, task)) {
            r.key = 0;
            g_parked_count.fetch_sub(1, std::memory_order_acq_rel);
            return;
        }
}

// Signals the parked tasks of a taskset and returns how many rows matched. An object of 0 matches
// anything, whether it is passed in or stored in the row.
uint32_t spurs_taskset_wake_parked(uint32_t taskset, uint32_t object) {
    if (taskset == 0) return 0;
    uint32_t tasks[PARK_ROWS];
    uint32_t n = 0;
    {
        std::lock_guard<std::mutex> hold(g_wait.lock);
        for (const ParkRow &r : g_wait.parked) {
            if (r.key == 0 || static_cast<uint32_t>(r.key >> 32) != taskset) continue;
            if (object != 0 && r.object != 0 && r.object != object) continue;
            tasks[n++] = static_cast<uint32_t>(r.key & 0xFFFFFFFFu) - 1;
        }
    }
    // Done after the lock is released, because spurs_task_signal takes the same non-recursive
    // mutex.
    for (uint32_t i = 0; i < n; ++i) spurs_task_signal(taskset, tasks[i]);
    return n;
}

// Leaves a wake that lasts until a waiter or spurs_taskset_take_wake uses it. Two marks before
// that count as one. If the table is full nothing is recorded, but the waiters are still notified
// to re-test.
void spurs_taskset_mark_wake(uint32_t taskset) {
    if (taskset == 0) return;
    std::lock_guard<std::mutex> hold(g_wait.lock);
    bool present = false;
    uint32_t *free_row = nullptr;
    for (uint32_t &w : g_wait.wakes) {
        if (w == taskset) present = true;
        if (w == 0 && free_row == nullptr) free_row = &w;
    }
    if (!present && free_row != nullptr) *free_row = taskset;
    g_wait.cv.notify_all();
}

uint32_t spurs_taskset_take_wake(uint32_t taskset) {
    if (taskset == 0) return 0;
    std::lock_guard<std::mutex> hold(g_wait.lock);
    return wake_take_locked(taskset) ? 1 : 0;
}

// Adds to what the object is already owed, keeping the low 16 bits: 0x0001 and then 0x0004 leaves
// 0x0005. With no row for the object and none free, nothing is recorded.
void spurs_owe_bits(uint32_t object, uint32_t bits) {
    if (object == 0) return;
    std::lock_guard<std::mutex> hold(g_wait.lock);
    OwedRow *free_row = nullptr;
    for (OwedRow &r : g_wait.owed) {
        if (r.object == object) {
            r.bits |= bits & 0xFFFFu;
            return;
        }
        // The scan goes on past a free row, since the object's own row may come later; stopping
        // here could give one object two rows.
        if (r.object == 0 && free_row == nullptr) free_row = &r;
    }
    if (free_row != nullptr) *free_row = OwedRow{object, bits & 0xFFFFu};
}

uint32_t spurs_take_owed_bits(uint32_t object) {
    if (object == 0) return 0;
    std::lock_guard<std::mutex> hold(g_wait.lock);
    for (OwedRow &r : g_wait.owed)
        if (r.object == object) {
            const uint32_t bits = r.bits;
            // Read and freed under one hold of the lock, so the same bits are not handed out
            // twice.
            r = OwedRow{};
            return bits;
        }
    return 0;
}

int spurs_taskset_is_shutdown_host(uint32_t taskset) {
    if (taskset == 0 || g_shutdown_count.load(std::memory_order_acquire) == 0) return 0;
    std::lock_guard<std::mutex> hold(g_shutdown_lock);
    for (const ShutdownNode *n = g_shutdown_head; n != nullptr; n = n->next)
        if (n->taskset == taskset) return 1;
    return 0;
}

// Returns 1 when the taskset is on the list, including when it already was, and 0 only if the
// allocation fails. The node is allocated before the lock is taken, which keeps the hold short.
uint32_t spurs_taskset_mark_shutdown(uint32_t taskset) {
    ShutdownNode *node = new (std::nothrow) ShutdownNode{taskset, nullptr};
    if (node == nullptr) return 0;
    std::lock_guard<std::mutex> hold(g_shutdown_lock);
    for (const ShutdownNode *n = g_shutdown_head; n != nullptr; n = n->next)
        if (n->taskset == taskset) {
            delete node;
            return 1;
        }
    node->next = g_shutdown_head;
    g_shutdown_head = node;
    g_shutdown_count.fetch_add(1, std::memory_order_acq_rel);
    return 1;
}

void spurs_taskset_record_init(uint32_t taskset, uint64_t spurs, uint64_t argument, uint32_t wid, uint32_t size,
                               uint32_t w1898, uint32_t w189c) {
    {
        std::lock_guard<std::mutex> hold(g_shutdown_lock);
        // Walking by the address of each link lets the head be unlinked like any other node.
        // Removing the entry lets a new taskset at the same address start out as not shut down.
        for (ShutdownNode **p = &g_shutdown_head; *p != nullptr; p = &(*p)->next)
            if ((*p)->taskset == taskset) {
                ShutdownNode *gone = *p;
                *p = gone->next;
                delete gone;
                g_shutdown_count.fetch_sub(1, std::memory_order_acq_rel);
                break;
            }
    }
    // Clears the bytes from 0x00 to 0x5F, which include the ready, pending and signal fields, so
    // no bits survive from an earlier use of the memory.
    for (uint32_t o = 0; o < 0x60; o += 8) vm_write64(taskset + o, 0);
    vm_write64(taskset + 0x60, spurs);
    vm_write64(taskset + 0x68, argument);
    vm_write32(taskset + 0x74, wid);
    vm_write64(taskset + 0x78, 0);
    vm_write32(taskset + 0x1890, size);
    vm_write32(taskset + 0x1898, w1898);
    vm_write32(taskset + 0x189C, w189c);
}

// Claims the lowest clear bit and returns its index. When none is clear it returns the limit after
// capping, so a call with 200 on a full set returns 128, not 200.
uint32_t spurs_task_id_alloc(uint32_t taskset, uint32_t limit) {
    if (limit > 128) limit = 128;
    uint32_t id = limit;
    // Held over both the search and the set, so two callers cannot claim the same id.
    spu_resv_lock();
    for (uint32_t i = 0; i < limit; ++i) {
        const uint32_t a = bit_byte(taskset + SPURS_TASKSET_OFF_BITS, i);
        if ((vm_peek8(a) & bit_mask(i)) == 0) {
            vm_poke8(a, static_cast<uint8_t>(vm_peek8(a) | bit_mask(i)));
            if (spu_resv_is_reserved(a)) spu_resv_break(a);
            id = i;
            break;
        }
    }
    spu_resv_unlock();
    if (id < limit) vm_note_host_write(taskset + SPURS_TASKSET_OFF_BITS, 16);
    return id;
}

// Fills the task's 48-byte entry; for task 2 it starts at 0x80 + 96 = 0xE0 in the record. A null
// args or pattern writes four zero words. The task must be below 128.
void spurs_task_info_write(uint32_t taskset, uint32_t task, uint64_t elf, uint64_t context, const uint32_t *args,
                           const uint32_t *pattern) {
    const uint32_t info = taskset + TS_OFF_INFO + 48 * task;
    for (uint32_t k = 0; k < 4; ++k) vm_write32(info + 4 * k, args != nullptr ? args[k] : 0);
    vm_write64(info + 0x10, elf);
    vm_write64(info + 0x18, context);
    for (uint32_t k = 0; k < 4; ++k) vm_write32(info + 0x20 + 4 * k, pattern != nullptr ? pattern[k] : 0);
    // The bits are set only after the entry is filled, so the task is not marked ready with a
    // half-written entry.
    for (const uint32_t field : {SPURS_TASKSET_OFF_BITS, TS_OFF_READY}) {
        const uint32_t a = bit_byte(taskset + field, task);
        spu_resv_lock();
        vm_poke8(a, static_cast<uint8_t>(vm_peek8(a) | bit_mask(task)));
        if (spu_resv_is_reserved(a)) spu_resv_break(a);
        spu_resv_unlock();
    }
    vm_note_host_write(taskset, 0x40);
}

// Polls once a millisecond until no task is enabled, with no time limit, so the tasks must be able
// to retire while the caller blocks.
void spurs_taskset_wait_idle(uint32_t taskset) {
    PerfWaitScope phase(0);
    while (spurs_taskset_tasks_enabled(taskset)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The retire step clears a task's ready, pending-ready and enabled bits; the caller holds the
// reservation lock.
void spurs_task_bits_clear(uint32_t taskset, uint32_t task) {
    // Clearing the SPURS_TASKSET_OFF_BITS bit makes the id available to spurs_task_id_alloc again.
    // The signal bit is not touched here.
    for (const uint32_t field : {TS_OFF_READY, TS_OFF_PENDING, SPURS_TASKSET_OFF_BITS}) {
        const uint32_t a = bit_byte(taskset + field, task);
        vm_poke8(a, static_cast<uint8_t>(vm_peek8(a) & ~bit_mask(task)));
    }
}
