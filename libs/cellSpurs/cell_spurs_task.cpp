// Tasks of a taskset: creation (id, task info, launch of a lifted image), the task attributes,
// joins, signals, shut-down of a taskset, the small utilities of the task API, and the SPU-side
// system call through which a running task ends itself or waits for a signal.
//
// Host rows of tasks are keyed by (taskset, id) and live from create until join or the destroy of
// their taskset, so tasks of two tasksets never share one and a join finds the task it names.
#include "libs/cellSpurs/cell_spurs_internal.h"

#include "runtime/diag/perf.h"
#include "runtime/env_switch.h"
#include "runtime/spu/spu_registry.h"
#include "runtime/spu/spu_runtime.h"
#include "runtime/spu/spu_threads.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr uint32_t TASK_ROWS = SPURS_MAX_WORKLOADS * 128;  // one per (taskset, id)
// Covers 0x80 + 48 * 128 = 0x1880 bytes. A single check of this range in CreateTask covers the
// header and the info of whichever id is handed out, up to 127.
constexpr uint32_t TASKSET_TASK_BYTES = 0x80 + 48 * 128;  // header and the 128 task infos
constexpr uint32_t TASK_ATTRIBUTE_BYTES = 80;
constexpr uint32_t EXIT_CODE_BYTES = 128;
// Bounds how far past an image's start the search for its extent may look: 2 MiB.
constexpr uint64_t ELF_LIMIT = 0x200000;

struct HostTask {
    uint32_t used;
    uint32_t taskset;
    uint32_t id;
    // Drawn from one process-wide counter when the row is taken. It tells successive tasks in the
    // same row apart, which is how a waiting join notices that its row has passed to another task.
    uint32_t serial;
    uint32_t state;  // 1 after create, 0 after join
    uint32_t joined;
    uint32_t exit_code;
    uint32_t running;  // launched on a host thread and not yet retired
    uint64_t elf;
};

// Never destroyed: a joiner may still wait at process exit.
struct HostTasks {
    std::mutex lock;
    std::condition_variable retired;
    HostTask rows[TASK_ROWS];
    uint32_t next_serial;
};
// The value-initialisation zeroes every row, so all start out free (used 0) and serials count from
// 0.
HostTasks &g_tasks = *new HostTasks();

std::atomic<int> s_attr_legacy{-1}, s_attr_desc{-1}, s_cri_exit_halt{-1}, s_obj_deliver{-1}, s_syscall_arg{-1};
std::atomic<uint32_t> g_attr_reports{0}, g_pattern_reports{0}, g_size_reports{0}, g_syscall_reports{0},
    g_syscall_arg_reports{0}, g_reply_reports{0}, g_cri_exit_reports{0}, g_deliver_reports{0};

// SPURS_EF_SPU_REPLY: the objects seen in earlier waits.
std::mutex g_reply_lock;
// Guarded by g_reply_lock and filled once, front to back. When all eight places are taken, a new
// object is no longer remembered, so with the switch at 1 its later waits get no reply either.
uint32_t g_reply_objects[8];
uint32_t g_reply_count;

thread_local int t_cri_exits = 0;

// These four helpers copy in the host's own byte order, unlike vm_peek32 and vm_write32, which
// treat guest memory as big-endian. The task attribute is written and read through them, so both
// sides must keep using the same family. The memcpy also allows an unaligned address.
uint32_t host_u32_at(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, vm_base + a, 4);
    return v;
}
uint64_t host_u64_at(uint32_t a) {
    uint64_t v;
    std::memcpy(&v, vm_base + a, 8);
    return v;
}
void host_put32(uint32_t a, uint32_t v) { std::memcpy(vm_base + a, &v, 4); }
void host_put64(uint32_t a, uint64_t v) { std::memcpy(vm_base + a, &v, 8); }

uint32_t ls_word(const SpuContext *ctx, uint32_t a) { return spu_ls_word(ctx, a); }

// Four big-endian words at a, or zeros for address 0; false when the record leaves guest memory.
bool read_words(uint32_t a, uint32_t out[4]) {
    // The argument and pattern of a new task are optional: a null address stands for four zero
    // words and is no error.
    if (a == 0) {
        std::memset(out, 0, 16);
        return true;
    }
    if (!spurs_record_ok(a, 16)) return false;
    for (uint32_t k = 0; k < 4; ++k) out[k] = vm_peek32(a + 4 * k);
    return true;
}

// Read afresh on every call. Unset or non-numeric text gives 0, which spu_reply takes as off.
int64_t reply_switch() {
    const char *s = std::getenv("SPURS_EF_SPU_REPLY");
    return s != nullptr ? std::strtoll(s, nullptr, 10) : 0;
}

// SPURS_EF_OBJ_DELIVER: the bits owed to the object a task waited on go into it.
void deliver_owed_bits(uint32_t object) {
    if (object == 0 || !env_switch_present(&s_obj_deliver, "SPURS_EF_OBJ_DELIVER")) return;
    if (!spurs_record_ok(object, 0x50)) return;
    // Taken only after the range check, so an object outside guest memory does not use up the bits
    // owed to it.
    const uint32_t bits = spurs_take_owed_bits(object);
    if ((bits & 0xFFFF) == 0) return;
    vm_poke16(object, static_cast<uint16_t>(bits));
    // Besides the halfword at the start, the same value goes into all sixteen halfwords from +0x30
    // to +0x4E. They are overwritten, not merged with what they held.
    for (uint32_t o = 0x30; o < 0x50; o += 2) vm_poke16(object + o, static_cast<uint16_t>(bits));
    vm_note_host_write(object, 0x50);
    if (spurs_log_cap(&g_deliver_reports, 8))
        std::fprintf(stderr, "[spu] delivered owed bits=0x%04X to object 0x%08X \n", bits & 0xFFFF, object);
}

void syscall_traces(SpuContext *ctx, uint32_t number) {
    static const int64_t traced_image = [] {
        const char *s = std::getenv("SPU_SYSCALL_IMG");
        return s != nullptr ? std::strtoll(s, nullptr, 10) : -1;
    }();
    const uint32_t n = g_syscall_reports.fetch_add(1, std::memory_order_relaxed);
    // The first 24 calls of the process are printed whatever their image. After that only the
    // image chosen by SPU_SYSCALL_IMG is, and the default of -1 chooses none.
    if (n < 24 || (traced_image >= 0 && ctx->image == traced_image))
        std::fprintf(stderr, "[spu] SPURS taskset syscall num=%u r3=0x%08X r4=0x%08X img=%d lr=0x%05X obj=%08X\n",
                     number, ctx->regs[3]._u32[0], ctx->regs[4]._u32[0], ctx->image,
                     ctx->regs[0]._u32[0] & SPU_LS_MASK, ls_word(ctx, 0x2FDC));
    if (env_switch_present(&s_syscall_arg, "TQMX_SYSCALL_ARG") && spurs_log_cap(&g_syscall_arg_reports, 40)) {
        std::fprintf(stderr, "[spu] syscall num=%u args", number);
        for (uint32_t o = 0x2FD0; o < 0x2FE0; ++o) std::fprintf(stderr, " %02X", ctx->ls[o]);
        std::fprintf(stderr, " img=%d\n", ctx->image);
        std::fflush(stderr);
    }
}

// SPURS_EF_SPU_REPLY: a wait on an object seen before (or every wait from 2 on) sets bit 1 of the
// flag above it.
void spu_reply(uint32_t object) {
    const int64_t n = reply_switch();
    if (n == 0 || object == 0) return;
    // Above 1 each wait counts as a repeat. At 1, the first wait on object 0x1000 only records it,
    // and the next one sets the flag at 0x1100.
    bool seen = n > 1;
    {
        std::lock_guard<std::mutex> hold(g_reply_lock);
        for (uint32_t i = 0; i < g_reply_count && !seen; ++i) seen = g_reply_objects[i] == object;
        if (!seen && g_reply_count < 8) g_reply_objects[g_reply_count++] = object;
    }
    if (!seen) return;
    // Done after g_reply_lock is released, so no event flag work runs under that lock.
    spurs_ef_set_quiet(object + 0x100, 1);
    if (spurs_log_cap(&g_reply_reports, 8))
        std::fprintf(stderr, "[spu] SPU-REPLY: set flag 0x%08X for object 0x%08X (cycle complete)\n", object + 0x100,
                     object);
}

// SPURS_TASKSET_TRACE: the guest objects a new task's arguments and id output point at, for
// working out what the game hands its tasks. Only words in the game's data range are followed.
void taskset_trace(const uint32_t args[4], uint32_t id_out) {
    // Only a heuristic for what looks like an address. Each use still goes through spurs_record_ok
    // before memory is read.
    const auto pointer = [](uint32_t v) { return v >= 0x10000 && v < 0x50000000u; };
    char head[64];
    for (uint32_t k = 0; k < 4; ++k) {
        if (!pointer(args[k]) || !spurs_record_ok(args[k], 64)) continue;
        std::snprintf(head, sizeof head, "[argdump] arg%u=0x%08X:", k, args[k]);
        spurs_print_words(stderr, head, args[k], 16);
    }
    if (pointer(args[2]) && spurs_record_ok(args[2], 0x160)) {
        std::snprintf(head, sizeof head, "[heapobj] arg2=0x%08X:", args[2]);
        spurs_print_words(stderr, head, args[2], 0x160 / 4);
    }
    // Looks at the 64 bytes in front of the address. The lower limit of 0x10000 keeps the
    // subtraction from wrapping.
    if (pointer(args[3]) && spurs_record_ok(args[3] - 64, 64)) {
        std::snprintf(head, sizeof head, "[descblk] arg3-0x40=0x%08X:", args[3] - 64);
        spurs_print_words(stderr, head, args[3] - 64, 16);
    }
    if (id_out != 0 && spurs_record_ok(id_out, 8)) {
        std::snprintf(head, sizeof head, "[a1obj] id@0x%08X:", id_out);
        spurs_print_words(stderr, head, id_out, 2);
    }
}

// What the wait part of the system call decides; the halt itself comes after every scope is left.
enum class WaitEnd { RETURN, HALT };

// Handles system call 2. The taskset and task are first read from the context block in the local
// store: 0x27BC is the low word of the 64-bit taskset address at 0x27B8, and 0x27D4 is the task
// id. The thread's own pair then replaces them if it has one; otherwise spurs_current_task_host
// leaves both as they were.
WaitEnd wait_signal(SpuContext *ctx) {
    uint32_t taskset = ls_word(ctx, 0x27BC), task = ls_word(ctx, 0x27D4);
    spurs_current_task_host(&taskset, &task);
    // Drops the low four bits, so the object is taken as a 16-byte aligned address.
    const uint32_t object = ls_word(ctx, 0x2FDC) & ~0xFu;
    // Comes before the taskset test, so the reply switch also works for a task that runs without a
    // taskset.
    spu_reply(object);
    if (taskset == 0) return WaitEnd::RETURN;
    // The caller has tested only the taskset of the host thread. This one may have come from the
    // local store, so it is tested here too.
    if (spurs_taskset_is_shutdown_host(taskset) != 0) return WaitEnd::HALT;
    // A nonzero result means a wake was already there: the task then goes on without blocking, but
    // still collects its owed bits below.
    if (spurs_taskset_take_wake(taskset) == 0) {
        // Block and park are undone in reverse order before the result is looked at, so the
        // halting path leaves the task neither parked nor blocked in lockstep.
        spu_lockstep_block(ctx);
        spurs_task_park(taskset, task, object);
        const uint32_t r = spurs_task_wait_signal(taskset, task);
        spurs_task_unpark(taskset, task);
        spu_lockstep_unblock(ctx);
        if (r == 1) return WaitEnd::HALT;
    }
    deliver_owed_bits(object);
    return WaitEnd::RETURN;
}

// The row of a new task: the row its (taskset, id) had before (that task retired when its id came
// free, so one row per key is kept), else a free one; its serial taken. False when all are used.
bool row_take(uint32_t taskset, uint32_t id, uint64_t elf, uint32_t *serial) {
    std::lock_guard<std::mutex> hold(g_tasks.lock);
    HostTask *row = nullptr;
    // The scan goes on after the first free row is found, because a row with the same key may come
    // later and must win. Stopping early would leave two rows for one (taskset, id).
    for (HostTask &r : g_tasks.rows) {
        if (r.used != 0 && r.taskset == taskset && r.id == id) {
            row = &r;
            break;
        }
        if (r.used == 0 && row == nullptr) row = &r;
    }
    // Leaves before a serial is drawn or any row changes, so the caller has only the id to give
    // back.
    if (row == nullptr) return false;
    *serial = g_tasks.next_serial++;
    *row = HostTask{1, taskset, id, *serial, 1, 0, 0, 0, elf};
    g_tasks.retired.notify_all();  // a join of the row's earlier task finds it gone
    return true;
}

}  // namespace

// Called with true before a launch gets its thread and with false when the task retires. Joins
// wait on the flag this sets.
void spurs_host_task_running(uint32_t taskset, uint32_t task, bool running) {
    std::lock_guard<std::mutex> hold(g_tasks.lock);
    // The newest row of (taskset, id): an older one with the same id has retired before the id came
    // free again.
    HostTask *newest = nullptr;
    for (HostTask &r : g_tasks.rows)
        if (r.used != 0 && r.taskset == taskset && r.id == task && (newest == nullptr || r.serial > newest->serial))
            newest = &r;
    // There may be no row, for instance after spurs_host_tasks_free has cleared those of the
    // taskset; the call then does nothing.
    if (newest == nullptr) return;
    if (running) {
        newest->running = 1;
    } else {
        for (HostTask &r : g_tasks.rows)
            if (r.used != 0 && r.taskset == taskset && r.id == task) r.running = 0;
        // Only the change to not running can end a join's wait, so the other branch wakes nobody.
        g_tasks.retired.notify_all();
    }
}

// Cleared rows also read as not running. A join waiting on one therefore wakes even if the task's
// thread has not finished, and that thread's later retirement finds no row to change.
void spurs_host_tasks_free(uint32_t taskset) {
    std::lock_guard<std::mutex> hold(g_tasks.lock);
    for (HostTask &r : g_tasks.rows)
        if (r.used != 0 && r.taskset == taskset) r = HostTask{};
    g_tasks.retired.notify_all();
}

// Entry point for a running task's system calls, with the number in r3. A call either resumes the
// task with r3 set to 0 or halts it. Shut-down of the taskset is tested first and takes precedence
// over whatever was asked.
void spurs_spu_syscall(SpuContext *ctx) {
    // Only the low four bits select the call, so 0x12 is handled as 2.
    const uint32_t number = ctx->regs[3]._u32[0] & 0xF;
    syscall_traces(ctx, number);
    uint32_t taskset = 0, task = 0;
    // Leaves both at 0 when this thread runs no task of a taskset, and the shut-down test is then
    // skipped.
    spurs_current_task_host(&taskset, &task);
    bool halt = false;
    if (taskset != 0 && spurs_taskset_is_shutdown_host(taskset) != 0) {
        spu_store_status(ctx, SPU_STATUS_STOPPED);
        halt = true;
    } else if (number == 2) {
        halt = wait_signal(ctx) == WaitEnd::HALT;
    } else if (number == 0) {
        bool goes_on = false;
        // The first EXIT of image 22 on a host thread returns to the task as if it had succeeded;
        // from the second on it halts. With TQMX_CRI_EXIT_HALT set, the first one halts as well
        // and nothing is counted.
        if (ctx->image == 22 && !env_switch_present(&s_cri_exit_halt, "TQMX_CRI_EXIT_HALT")) {
            const int n = ++t_cri_exits;
            if (n == 1)
                goes_on = true;
            else if (spurs_log_cap(&g_cri_exit_reports, 8))
                std::fprintf(stderr, "[spu] cri task EXIT #%d -- halting (was spinning)\n", n);
        }
        if (!goes_on) {
            spu_store_status(ctx, SPU_STATUS_STOPPED);
            halt = true;
        }
    }
    if (halt) {
        spu_halt(ctx);
        return;
    }
    // Also the answer to numbers other than 0 and 2, which have no effect here.
    ctx->regs[3]._u32[0] = 0;
}

// ---- Handlers ----

uint64_t cellSpursShutdownTaskset_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    const uint32_t taskset = spurs_lo32(r3);
    if (taskset == 0) return SPURS_TASK_ERROR_NULL_POINTER;
    if (spurs_taskset_mark_shutdown(taskset) == 0) return SPURS_TASK_ERROR_AGAIN;
    // The mark comes first: a task that makes a system call from now on sees the shut-down by
    // itself, and this call reaches those already parked.
    spurs_taskset_wake_parked(taskset, 0);
    std::printf("[cellSpurs] ShutdownTaskset(0x%08X)\n", taskset);
    return 0;
}

// Creates a task in a fixed order: check all inputs, take an id, take a host row, mark the id as
// dispatched, fill in the guest's task info, then launch. Success means the task exists, not that
// it runs: a null ELF address, an image without a measurable extent or one with no lifted
// counterpart still returns 0.
uint64_t cellSpursCreateTask_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t r8,
                                 uint64_t r9, uint64_t) {
    const uint32_t taskset = spurs_lo32(r3), id_out = spurs_lo32(r4), elf = spurs_lo32(r5), context = spurs_lo32(r6);
    uint32_t args[4], pattern[4];
    // Both records are read before an id is taken, so a bad address leaves nothing to undo.
    if (!read_words(spurs_lo32(r9), args) || !read_words(spurs_lo32(r8), pattern))
        return SPURS_TASK_ERROR_NULL_POINTER;
    if (taskset == 0) {
        std::fprintf(stderr, "[cellSpurs] CreateTask REJECT null taskset (elf=0x%08X)\n", elf);
        return SPURS_TASK_ERROR_NULL_POINTER;
    }
    if (spurs_current_taskset() == 0) {
        std::fprintf(stderr, "[cellSpurs] CreateTask REJECT no-init (taskset=0x%08X elf=0x%08X)\n", taskset, elf);
        return SPURS_TASK_ERROR_STAT;
    }
    if (!spurs_record_ok(taskset, TASKSET_TASK_BYTES) || (id_out != 0 && !spurs_record_ok(id_out, 4)))
        return SPURS_TASK_ERROR_NULL_POINTER;
    const uint32_t id = spurs_task_id_alloc(taskset, 128);
    if (id >= 128) {
        std::fprintf(stderr, "[cellSpurs] CreateTask: taskset 0x%08X has no free task id (all 128 enabled)\n",
                     taskset);
        return SPURS_TASK_ERROR_AGAIN;
    }
    uint32_t serial = 0;
    // Without a host row the task could not be joined, so its id goes back. The bits are cleared
    // under the reservation lock, as they are when a task retires.
    if (!row_take(taskset, id, elf, &serial)) {
        spu_resv_lock();
        spurs_task_bits_clear(taskset, id);
        spu_resv_unlock();
        return SPURS_TASK_ERROR_AGAIN;
    }
    // Stored before the launch, since the new thread may run at once and the task may read its own
    // id from there.
    if (id_out != 0) vm_write32(id_out, id);
    // Marked before the task info is filled in. Otherwise another task of the set retiring at this
    // moment could find the new one enabled, ready and unmarked, and start it a second time.
    spurs_task_mark_dispatched(taskset, id);
    spurs_task_info_write(taskset, id, elf, context, args, pattern);
    spurs_current_dispatch_set(taskset, id);
    // The id printed here is the process-wide serial; the one the guest receives is the taskset
    // id.
    std::printf("[cellSpurs] CreateTask(id=%u, entry=%p, arg=%08X %08X %08X %08X ctx=0x%08X lsp=%08X %08X %08X "
                "%08X)\n",
                serial, reinterpret_cast<void *>(static_cast<uintptr_t>(elf)), args[0], args[1], args[2], args[3],
                context, pattern[0], pattern[1], pattern[2], pattern[3]);
    if (std::getenv("SPURS_TASKSET_TRACE") != nullptr) taskset_trace(args, id_out);
    if (elf != 0) {
        const uint32_t base = elf & ~0xFu;
        const uint64_t avail = spu_guest_avail(base, ELF_LIMIT);
        // With nothing readable at the address the extent stays 0 and the image is not touched.
        const uint64_t n = avail != 0 ? spu_elf_extent(vm_base + base, avail) : 0;
        // A negative result means the launch failed after its marks were made. The task is then
        // retired as if it had run, which frees its id, wakes its joiner and lets other ready
        // tasks start.
        if (n != 0 && spurs_task_launch(vm_base + base, n, context, taskset, id) < 0)
            spurs_taskset_start_ready(taskset, id);
    }
    return 0;
}

uint64_t _cellSpursTaskAttributeInitialize_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t r6, uint64_t r7,
                                               uint64_t r8, uint64_t r9, uint64_t r10) {
    const uint32_t attr = spurs_lo32(r3);
    if (!spurs_record_ok(attr, TASK_ATTRIBUTE_BYTES)) return SPURS_TASK_ERROR_NULL_POINTER;
    uint32_t ctx = spurs_lo32(r7), size = spurs_lo32(r8), pattern = spurs_lo32(r9), argument = spurs_lo32(r10);
    // By default r8 supplies the argument address and the pattern is left empty; with the legacy
    // switch they come from r10 and r9.
    if (!env_switch_present(&s_attr_legacy, "SPURS_TASKATTR_LEGACY")) {
        std::printf("[cellSpurs] TaskAttr R8-form: argument_ea=0x%08X (was 0x%08X)\n", size, argument);
        argument = size;
        pattern = 0;
    }
    // Applied last, so it overrides either form above: r7 then points to three big-endian words
    // (context, size, pattern) and r8 is the argument address. A bad descriptor returns before the
    // attribute is written.
    if (env_switch_present(&s_attr_desc, "SPURS_TASKATTR_DESC")) {
        const uint32_t desc = spurs_lo32(r7);
        if (!spurs_record_ok(desc, 12)) return SPURS_TASK_ERROR_NULL_POINTER;
        ctx = vm_peek32(desc);
        size = vm_peek32(desc + 4);
        pattern = vm_peek32(desc + 8);
        argument = spurs_lo32(r8);
        std::printf("[cellSpurs] TaskAttr DESC-form: desc=0x%08X -> ctx=0x%08X size=%u lsp=0x%08X arg=0x%08X\n", desc,
                    ctx, size, pattern, argument);
    }
    // Only the last 80 - 32 = 48 bytes need clearing, because the stores below fill the first 0x20
    // bytes without a gap.
    std::memset(vm_base + attr + 0x20, 0, TASK_ATTRIBUTE_BYTES - 0x20);
    host_put32(attr + 0x00, spurs_lo32(r4));
    host_put32(attr + 0x04, size);
    host_put64(attr + 0x08, ctx);
    host_put64(attr + 0x10, spurs_lo32(r6));
    host_put32(attr + 0x18, pattern);
    host_put32(attr + 0x1C, argument);
    vm_note_host_write(attr, TASK_ATTRIBUTE_BYTES);
    // The context and size shown are r7 and r8 as passed. In the descriptor form these differ from
    // the values stored.
    std::printf("[cellSpurs] _TaskAttributeInitialize(eaElf=0x%08X ctx=0x%08X szctx=%u lsp=0x%08X arg=0x%08X)\n",
                spurs_lo32(r6), spurs_lo32(r7), spurs_lo32(r8), pattern, argument);
    return 0;
}

uint64_t cellSpursTaskAttributeInitialize_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t, uint64_t) {
    const uint32_t attr = spurs_lo32(r3);
    if (!spurs_record_ok(attr, TASK_ATTRIBUTE_BYTES)) return SPURS_TASK_ERROR_NULL_POINTER;
    // The ELF address is zero afterwards, so a task created from this record before it is filled
    // in is not launched.
    std::memset(vm_base + attr, 0, TASK_ATTRIBUTE_BYTES);
    host_put32(attr, 1);
    vm_note_host_write(attr, TASK_ATTRIBUTE_BYTES);
    return 0;
}

uint64_t cellSpursCreateTaskWithAttribute_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t,
                                              uint64_t, uint64_t) {
    const uint32_t attr = spurs_lo32(r5);
    if (!spurs_record_ok(attr, TASK_ATTRIBUTE_BYTES)) return SPURS_TASK_ERROR_NULL_POINTER;
    uint32_t n;
    if (spurs_log_cap(&g_attr_reports, 4000, &n)) {
        char line[256];
        int len = std::snprintf(line, sizeof line, "[cellSpurs] CreateTaskWithAttr attr=0x%08X:", attr);
        // The words are printed as big-endian while the fields are stored in host order, so a
        // little-endian host shows them reversed: 0x00123400 appears as 00341200. The test on len
        // is needed because snprintf returns the length it wanted, which can exceed the buffer.
        for (uint32_t w = 0; w < 16 && len > 0 && len < static_cast<int>(sizeof line); ++w)
            len += std::snprintf(line + len, sizeof line - len, " %08X", vm_peek32(attr + 4 * w));
        std::printf("%s\n", line);
    }
    // Addresses take 64 bits in the record, but guest addresses fit in the low 32.
    const uint32_t elf = static_cast<uint32_t>(host_u64_at(attr + 0x10));
    const uint32_t ctx = static_cast<uint32_t>(host_u64_at(attr + 0x08));
    return cellSpursCreateTask_hle(r3, r4, elf, ctx, 0, host_u32_at(attr + 0x18), host_u32_at(attr + 0x1C), 0);
}

// Finds the task, claims it, sleeps until it retires or its row changes hands, then frees the row
// and reports the exit code. A task that was never launched is not running, so its join returns at
// once.
uint64_t cellSpursJoinTask_hle(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    const uint32_t taskset = spurs_lo32(r3), id = spurs_lo32(r4), out = spurs_lo32(r5);
    std::printf("[cellSpurs] JoinTask(id=%u)\n", id);
    // Checked before the task is claimed: a bad output address must not use up its only join.
    if (out != 0 && !spurs_record_ok(out, 4)) return SPURS_TASK_ERROR_NULL_POINTER;
    std::unique_lock<std::mutex> hold(g_tasks.lock);
    HostTask *row = nullptr;
    for (HostTask &r : g_tasks.rows)
        if (r.used != 0 && taskset != 0 && r.taskset == taskset && r.id == id && r.joined == 0 &&
            (row == nullptr || r.serial < row->serial))
            row = &r;
    // If no unjoined row has this taskset and id, the number is tried as a serial, the value
    // CreateTask prints.
    if (row == nullptr)
        for (HostTask &r : g_tasks.rows)
            if (r.used != 0 && r.serial == id && r.joined == 0) {
                row = &r;
                break;
            }
    if (row == nullptr) return SPURS_TASK_ERROR_SRCH;
    row->joined = 1;  // one join per task: a second waiter finds none
    const uint32_t serial = row->serial;
    {
        PerfWaitScope phase(0);
        // The lock is released while waiting, so the row may be cleared or reused meanwhile. The
        // serial is compared first, since a newer task's running flag says nothing about this one.
        g_tasks.retired.wait(hold, [row, serial] { return row->serial != serial || row->running == 0; });
    }
    // Succeeds without writing the output word, because the row no longer holds this task's exit
    // code.
    if (row->serial != serial) return 0;  // freed by a destroy or taken by a newer task with the id
    const uint32_t code = row->exit_code;
    *row = HostTask{};
    // The guest's word is written after the unlock; the code was copied while the lock was held.
    hold.unlock();
    if (out != 0) {
        vm_poke32(out, code);
        vm_note_host_write(out, 4);
    }
    return 0;
}

namespace {

uint64_t send_signal(const char *name, uint64_t r3, uint64_t r4) {
    const uint32_t taskset = spurs_lo32(r3), id = spurs_lo32(r4);
    std::printf("[cellSpurs] %s(taskset=0x%08X id=%u)\n", name, taskset, id);
    // A null taskset is ignored, and the caller still gets 0.
    if (taskset != 0) spurs_task_signal(taskset, id);
    return 0;
}

}  // namespace

uint64_t cellSpursSendSignal_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    return send_signal("SendSignal", r3, r4);
}

uint64_t _cellSpursSendSignal_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    return send_signal("_SendSignal", r3, r4);
}

uint64_t cellSpursTaskExitCodeInitialize_hle(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
    const uint32_t rec = spurs_lo32(r3);
    if (rec == 0) return SPURS_ATTR_ERROR_NULL_POINTER;
    if ((rec & 0x7F) != 0) return SPURS_ATTR_ERROR_ALIGN;
    if (uint64_t{rec} + EXIT_CODE_BYTES > (1ull << 32)) return SPURS_ATTR_ERROR_RANGE;
    if (!spurs_record_ok(rec, EXIT_CODE_BYTES)) return SPURS_ATTR_ERROR_NULL_POINTER;
    std::memset(vm_base + rec, 0, EXIT_CODE_BYTES);
    vm_note_host_write(rec, EXIT_CODE_BYTES);
    return 0;
}

uint64_t cellSpursTaskGetReadOnlyAreaPattern_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                                 uint64_t, uint64_t) {
    const uint32_t out = spurs_lo32(r3), elf = spurs_lo32(r4);
    if (!spurs_record_ok(out, 16)) return SPURS_TASK_ERROR_NULL_POINTER;
    uint64_t bits[2] = {0, 0};
    // Every header and table read is checked: a table that leaves guest memory adds nothing more.
    if (elf != 0 && spurs_record_ok(elf, 52) && vm_peek32(elf) == 0x7F454C46u && vm_peek8(elf + 4) == 1 &&
        vm_peek8(elf + 5) == 2) {
        // Standard ELF32 header fields: number of program headers at 0x2C, their table's offset at
        // 0x1C, size of one at 0x2A.
        const uint32_t count = vm_peek16(elf + 0x2C), table = vm_peek32(elf + 0x1C);
        uint32_t entry = vm_peek16(elf + 0x2A);
        // An ELF32 program header has 32 bytes, so a smaller stated size would make entries
        // overlap.
        if (entry < 32) entry = 32;
        for (uint32_t i = 0; i < count; ++i) {
            // Summed in 64 bits, so a large offset cannot wrap round to a low address and pass the
            // check.
            const uint64_t ph = uint64_t{elf} + table + uint64_t{i} * entry;
            if (ph + 32 > (1ull << 32) || !spurs_record_ok(static_cast<uint32_t>(ph), 32)) break;
            const uint32_t p = static_cast<uint32_t>(ph);
            const uint32_t type = vm_peek32(p), vaddr = vm_peek32(p + 8), memsz = vm_peek32(p + 0x14),
                           flags = vm_peek32(p + 0x18);
            // Keeps loadable segments (type 1) that lack the write flag (2) and end within the
            // local store. An empty one is skipped because the last-byte calculation below needs
            // at least one byte.
            if (type != 1 || memsz == 0 || (flags & 2) != 0 || uint64_t{vaddr} + memsz > SPU_LS_SIZE) continue;
            uint32_t last = (vaddr + memsz - 1) >> 11;
            if (last > 127) last = 127;
            // One bit per 2 KiB block, block 0 being the top bit of the first word; a partly
            // covered block counts in full. A segment at 0x3000 of 0x1800 bytes ends at 0x47FF, so
            // it covers blocks 6 to 8 and gives 0x0380000000000000.
            for (uint32_t b = vaddr >> 11; b <= last; ++b) bits[b / 64] |= 1ull << (63 - (b % 64));
        }
    }
    // Written for an unusable ELF too: the pattern is then empty and the call still succeeds.
    vm_write64(out, bits[0]);
    vm_write64(out + 8, bits[1]);
    if (spurs_log_cap(&g_pattern_reports, 8))
        std::printf("[cellSpurs] TaskGetReadOnlyAreaPattern(elf=0x%08X) -> %016llX %016llX\n", elf,
                    static_cast<unsigned long long>(bits[0]), static_cast<unsigned long long>(bits[1]));
    return 0;
}

uint64_t cellSpursTaskGetContextSaveAreaSize_hle(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t,
                                                 uint64_t, uint64_t) {
    const uint32_t out = spurs_lo32(r3), pattern = spurs_lo32(r4);
    if (!spurs_record_ok(out, 4) || !spurs_record_ok(pattern, 16)) return SPURS_TASK_ERROR_NULL_POINTER;
    const uint64_t hi = vm_peek64(pattern), lo = vm_peek64(pattern + 8);
    const uint32_t blocks = static_cast<uint32_t>(__builtin_popcountll(hi) + __builtin_popcountll(lo));
    // One 2 KiB block is added to those the pattern selects: 3 set bits give 8192 bytes, an empty
    // pattern 2048 and all 128 bits 264192.
    const uint32_t size = 2048 * (blocks + 1);
    vm_write32(out, size);
    if (spurs_log_cap(&g_size_reports, 8))
        std::printf("[cellSpurs] TaskGetContextSaveAreaSize(ls=%016llX %016llX, %u blocks) -> %u (0x%X)\n",
                    static_cast<unsigned long long>(hi), static_cast<unsigned long long>(lo), blocks, size, size);
    return 0;
}
