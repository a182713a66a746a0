// cellFiberPpu. One lock guards both tables and every record; every wake-up is a broadcast on one
// condition variable. A switch into or out of a fiber always happens with the lock released.
//
// Ways out of a fiber, all of them back to the scheduler's thread: wait, yield and join suspend it
// (fiber_suspend); its entry returning, cellFiberPpuExit (which unwinds the fiber's frames by a
// private exception, so their destructors run) and any other exception end it in the trampoline.
// An exception other than our own (a guest thread exit above all) cannot cross from the fiber's
// stack to the scheduler's, so the trampoline catches it and RunFibers raises it again.
#include "libs/cellFiberPpu/cell_fiber.h"

#include "libs/cellFiberPpu/fiber_host.h"
#include "runtime/hle/hle.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_context.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

struct FiberSchedulerRecord {
    uint32_t used;
    uint32_t guest_addr;
    uint32_t running;        // 1 while cellFiberPpuRunFibers runs it
    uint64_t owner_thread;   // serial of the host thread that last ran it; its started fibers live there
    FiberHostThread thread;  // where that thread waits while one of the fibers runs
};

struct FiberRecord {
    uint32_t used;
    FiberSchedulerRecord *scheduler;
    uint32_t guest_addr;
    uint32_t entry;  // descriptor address
    uint32_t priority;
    uint32_t stack_addr;
    uint32_t stack_size;
    uint64_t argument;
    uint64_t sequence;
    uint32_t state;
    uint32_t signal_pending;
    uint32_t join_target;
    uint32_t exit_status;
    uint32_t started;  // its host fiber has been entered (it is mid-run unless exited)
    FiberHost host;
    PpuContext ctx;
    // The running thread's per-fiber call state while the fiber is suspended.
    int32_t call_depth;
    PpuFn pending_call;
    std::exception_ptr escaped;  // left the fiber; raised again by the scheduler
};

namespace {

// Leaves a fiber's frames for cellFiberPpuExit; caught only by the trampoline.
struct FiberExitUnwind {
    uint32_t status;
};

struct FiberModule {
    std::mutex lock;
    std::condition_variable wake;
    uint64_t sequence;
    FiberSchedulerRecord schedulers[CELL_FIBER_SCHEDULER_SLOTS];
    FiberRecord fibers[CELL_FIBER_SLOTS];
};

FiberModule s_fiber;

// Host threads get a serial of their own on first use: unlike thread ids, serials are never reused,
// so a fiber suspended on a thread that has ended can never be taken for one of a new thread.
std::atomic<uint64_t> s_thread_serials;
__thread uint64_t s_thread_serial;

uint64_t thread_serial() {
    if (s_thread_serial == 0) s_thread_serial = s_thread_serials.fetch_add(1, std::memory_order_relaxed) + 1;
    return s_thread_serial;
}

// Caller holds the lock for the lookups and updates below.
FiberSchedulerRecord *scheduler_find(uint32_t addr) {
    for (FiberSchedulerRecord &s : s_fiber.schedulers)
        if (s.used != 0 && s.guest_addr == addr) return &s;
    return nullptr;
}

FiberRecord *fiber_find(uint32_t addr) {
    for (FiberRecord &f : s_fiber.fibers)
        if (f.used != 0 && f.guest_addr == addr) return &f;
    return nullptr;
}

bool any_fiber() {
    for (const FiberRecord &f : s_fiber.fibers)
        if (f.used != 0) return true;
    return false;
}

// Smallest priority (unsigned), then smallest sequence, among the scheduler's ready fibers.
FiberRecord *pick_ready(const FiberSchedulerRecord *s) {
    FiberRecord *best = nullptr;
    for (FiberRecord &f : s_fiber.fibers) {
        if (f.used == 0 || f.scheduler != s || f.state != CELL_FIBER_READY) continue;
        if (best == nullptr || f.priority < best->priority ||
            (f.priority == best->priority && f.sequence < best->sequence))
            best = &f;
    }
    return best;
}

bool any_unfinished(const FiberSchedulerRecord *s) {
    for (const FiberRecord &f : s_fiber.fibers)
        if (f.used != 0 && f.scheduler == s && f.state != CELL_FIBER_EXITED) return true;
    return false;
}

bool any_mid_run(const FiberSchedulerRecord *s) {
    for (const FiberRecord &f : s_fiber.fibers)
        if (f.used != 0 && f.scheduler == s && f.started != 0 && f.state != CELL_FIBER_EXITED) return true;
    return false;
}

void fiber_free(FiberRecord *f) {
    fiber_host_delete(&f->host);
    *f = FiberRecord{};
}

// Fibers joining f run again (they look at f themselves once resumed).
void release_joiners(const FiberRecord *f) {
    for (FiberRecord &j : s_fiber.fibers)
        if (j.used != 0 && j.state == CELL_FIBER_JOINING && j.join_target == f->guest_addr)
            j.state = CELL_FIBER_READY;
}

void mark_exited(FiberRecord *f, uint32_t status) {
    f->exit_status = status;
    f->state = CELL_FIBER_EXITED;
    release_joiners(f);
}

// A guest out pointer for one u32: 0 means "not wanted"; anything else must be guest memory.
bool out_ok(uint32_t a) { return a == 0 || vm_range_ok(a, 4); }

// On the fiber, lock released: back to the scheduler until it runs this fiber again.
void fiber_suspend(FiberRecord *f) { fiber_host_leave(&f->host, &f->scheduler->thread); }

// Runs the fiber's entry and records how it ended. Its locals are gone before the final switch.
void fiber_body(FiberRecord *f) {
    PpuContext &c = f->ctx;
    // In 32 bits, as guest code computes it: a stack that ends at the top of the window wraps to 0
    // and back up to 0xFFFFFF00, still inside it (creation checked the range and the size).
    const uint32_t top = (f->stack_addr + f->stack_size) & ~15u;
    c.gpr[1] = static_cast<uint32_t>(top - 256);
    c.gpr[3] = f->argument;
    c.cia = f->entry;
    uint32_t status = 0;
    std::exception_ptr escaped;
    try {
        if (g_ppu_thread_entry_trampoline != nullptr) g_ppu_thread_entry_trampoline(&c);
        status = hle_lo32(c.gpr[3]);
    } catch (const FiberExitUnwind &e) {
        status = e.status;
    } catch (const PpuThreadExit &e) {
        status = hle_lo32(e.exit_value);
        escaped = std::current_exception();
    } catch (...) {
        escaped = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> hold(s_fiber.lock);
        mark_exited(f, status);
        f->escaped = std::move(escaped);
    }
    s_fiber.wake.notify_all();
}

// Start routine of every host fiber; arg is the record's slot.
void fiber_trampoline(int slot) {
    FiberRecord *f = &s_fiber.fibers[slot];
    fiber_host_started(&f->host);
    fiber_body(f);
    fiber_host_leave_final(&f->host, &f->scheduler->thread);
    std::fprintf(stderr, "[fiber] exited fiber 0x%08X was resumed: ending the process\n", f->guest_addr);
    std::abort();
}

// Zeroes a 256-byte attribute record; lines an SPU reserved are written under the reservation lock
// and their reservations broken before it is released.
uint32_t attribute_zero(uint32_t a) {
    if (a == 0 || !vm_range_ok(a, 256)) return CELL_FIBER_ERROR_NULL;
    const uint32_t first = a & ~0x7Fu;
    const uint32_t last = static_cast<uint32_t>((static_cast<uint64_t>(a) + 255) & ~0x7Full);
    bool reserved = false;
    for (uint64_t line = first; line <= last; line += 128) reserved |= spu_resv_is_reserved(hle_lo32(line));
    if (!reserved) {
        std::memset(vm_base + a, 0, 256);
        return 0;
    }
    spu_resv_lock();
    std::memset(vm_base + a, 0, 256);
    for (uint64_t line = first; line <= last; line += 128)
        if (spu_resv_is_reserved(hle_lo32(line))) spu_resv_break(hle_lo32(line));
    spu_resv_unlock();
    return 0;
}

uint32_t scheduler_init(uint32_t addr) {
    if (addr == 0) return CELL_FIBER_ERROR_NULL;
    if ((addr & 0x7F) != 0) return CELL_FIBER_ERROR_ALIGN;
    std::lock_guard<std::mutex> hold(s_fiber.lock);
    if (scheduler_find(addr) != nullptr) return CELL_FIBER_ERROR_BUSY;
    for (FiberSchedulerRecord &s : s_fiber.schedulers) {
        if (s.used != 0) continue;
        s = FiberSchedulerRecord{};
        s.used = 1;
        s.guest_addr = addr;
        return 0;
    }
    return CELL_FIBER_ERROR_NOMEM;
}

uint32_t scheduler_finalize(uint32_t addr) {
    if (addr == 0) return CELL_FIBER_ERROR_NULL;
    uint32_t rc = 0;
    {
        std::lock_guard<std::mutex> hold(s_fiber.lock);
        FiberSchedulerRecord *s = scheduler_find(addr);
        if (s == nullptr) {
            rc = CELL_FIBER_ERROR_INVAL;
        } else if (s->running != 0) {
            rc = CELL_FIBER_ERROR_BUSY;
        } else {
            // Not running: none of its fibers is on a host thread now, suspended ones included.
            // A fiber of another scheduler joining one of these would otherwise stay suspended
            // for ever; resumed, it finds its target gone.
            for (FiberRecord &f : s_fiber.fibers) {
                if (f.used == 0 || f.scheduler != s) continue;
                release_joiners(&f);
                fiber_free(&f);
            }
            *s = FiberSchedulerRecord{};
        }
    }
    // Thread joiners of the freed fibers find them gone.
    s_fiber.wake.notify_all();
    return rc;
}

uint32_t fiber_create(uint32_t sched, uint32_t fiber, uint32_t entry, uint64_t arg, uint32_t priority,
                      uint32_t stack, uint32_t stack_size) {
    if (sched == 0 || fiber == 0 || entry == 0 || stack == 0) return CELL_FIBER_ERROR_NULL;
    if ((fiber & 0x7F) != 0) return CELL_FIBER_ERROR_ALIGN;
    if (stack_size < CELL_FIBER_MIN_STACK) return CELL_FIBER_ERROR_INVAL;
    // The fiber's guest code will use this range as its stack.
    if (!vm_range_ok(stack, stack_size)) return CELL_FIBER_ERROR_INVAL;
    // The creator's TLS pointer and thread id, read now: another thread's context is never looked at.
    const PpuContext *creator = g_host_thread.current_context;
    {
        std::lock_guard<std::mutex> hold(s_fiber.lock);
        FiberRecord *f = nullptr;
        for (FiberRecord &r : s_fiber.fibers) {
            if (r.used == 0) {
                f = &r;
                break;
            }
        }
        if (f == nullptr) return CELL_FIBER_ERROR_NOMEM;
        FiberSchedulerRecord *s = scheduler_find(sched);
        if (s == nullptr) return CELL_FIBER_ERROR_INVAL;
        if (fiber_find(fiber) != nullptr) return CELL_FIBER_ERROR_BUSY;
        *f = FiberRecord{};
        const int slot = static_cast<int>(f - s_fiber.fibers);
        if (!fiber_host_create(&f->host, fiber_trampoline, slot)) return CELL_FIBER_ERROR_NOMEM;
        f->used = 1;
        f->scheduler = s;
        f->guest_addr = fiber;
        f->entry = entry;
        f->argument = arg;
        f->priority = priority;
        f->stack_addr = stack;
        f->stack_size = stack_size;
        f->state = CELL_FIBER_READY;
        if (creator != nullptr) {
            f->ctx.gpr[13] = creator->gpr[13];
            f->ctx.tid = creator->tid;
        } else {
            f->ctx.tid = 0x7FFF0000u;
        }
        f->sequence = s_fiber.sequence++;
    }
    s_fiber.wake.notify_all();
    return 0;
}

// Switches into f on this thread (the lock released) and back; the thread's own context, fiber
// and call state are put back before the caller takes the lock again.
void run_one(FiberSchedulerRecord *s, FiberRecord *f) {
    PpuContext *saved_context = g_host_thread.current_context;
    const int32_t saved_depth = g_host_thread.call_depth;
    const PpuFn saved_pending = g_host_thread.pending_call;
    g_host_thread.current_context = &f->ctx;
    g_host_thread.current_fiber = f;
    g_host_thread.call_depth = f->call_depth;
    g_host_thread.pending_call = f->pending_call;
    fiber_host_enter(&s->thread, &f->host);
    f->call_depth = g_host_thread.call_depth;
    f->pending_call = g_host_thread.pending_call;
    g_host_thread.current_context = saved_context;
    g_host_thread.current_fiber = nullptr;
    g_host_thread.call_depth = saved_depth;
    g_host_thread.pending_call = saved_pending;
}

uint32_t fiber_run(uint32_t sched) {
    if (sched == 0) return CELL_FIBER_ERROR_NULL;
    const uint64_t me = thread_serial();
    std::unique_lock<std::mutex> hold(s_fiber.lock);
    FiberSchedulerRecord *s = scheduler_find(sched);
    if (s == nullptr) return CELL_FIBER_ERROR_INVAL;
    if (s->running != 0 || g_host_thread.current_fiber != nullptr) return CELL_FIBER_ERROR_BUSY;
    // A fiber suspended mid-run has its frames on a host stack tied to the thread that ran it.
    if (s->owner_thread != me && any_mid_run(s)) return CELL_FIBER_ERROR_BUSY;
    s->running = 1;
    s->owner_thread = me;
    while (any_fiber()) {
        FiberRecord *f = pick_ready(s);
        if (f == nullptr) {
            if (!any_unfinished(s)) break;
            s_fiber.wake.wait(hold);
            continue;
        }
        f->state = CELL_FIBER_RUNNING;
        if (f->started == 0) {
            // The kernel knows a caller by the thread id in its register file: a fiber runs as the
            // thread that runs it, whichever thread created it.
            if (const PpuContext *runner = g_host_thread.current_context) {
                f->ctx.tid = runner->tid;
                f->ctx.gpr[13] = runner->gpr[13];
            }
            f->started = 1;
        }
        hold.unlock();
        run_one(s, f);
        hold.lock();
        if (f->state == CELL_FIBER_EXITED) fiber_host_delete(&f->host);
        if (f->escaped) {
            std::exception_ptr e = std::move(f->escaped);
            f->escaped = nullptr;
            s->running = 0;
            hold.unlock();
            s_fiber.wake.notify_all();
            std::rethrow_exception(e);
        }
    }
    s->running = 0;
    return 0;
}

uint32_t fiber_wait_signal() {
    FiberRecord *f = g_host_thread.current_fiber;
    if (f == nullptr) return CELL_FIBER_ERROR_PERM;
    {
        std::lock_guard<std::mutex> hold(s_fiber.lock);
        if (f->signal_pending != 0) {
            f->signal_pending = 0;
            return 0;
        }
        f->state = CELL_FIBER_WAITING;
    }
    fiber_suspend(f);
    return 0;
}

uint32_t fiber_send_signal(uint32_t fiber, uint32_t count_out) {
    if (fiber == 0) return CELL_FIBER_ERROR_NULL;
    if (!out_ok(count_out)) return CELL_FIBER_ERROR_NULL;
    {
        std::lock_guard<std::mutex> hold(s_fiber.lock);
        FiberRecord *f = fiber_find(fiber);
        if (f == nullptr) return CELL_FIBER_ERROR_INVAL;
        if (f->state == CELL_FIBER_WAITING)
            f->state = CELL_FIBER_READY;
        else if (f->state != CELL_FIBER_EXITED)
            f->signal_pending = 1;
    }
    s_fiber.wake.notify_all();
    if (count_out != 0) guest_store32(count_out, 0);
    return 0;
}

uint32_t fiber_yield() {
    FiberRecord *f = g_host_thread.current_fiber;
    if (f == nullptr) return CELL_FIBER_ERROR_PERM;
    {
        std::lock_guard<std::mutex> hold(s_fiber.lock);
        f->state = CELL_FIBER_READY;
        f->sequence = s_fiber.sequence++;
    }
    fiber_suspend(f);
    return 0;
}

uint32_t fiber_join(uint32_t fiber, uint32_t status_out) {
    if (fiber == 0) return CELL_FIBER_ERROR_NULL;
    if (!out_ok(status_out)) return CELL_FIBER_ERROR_NULL;
    FiberRecord *self = g_host_thread.current_fiber;
    std::unique_lock<std::mutex> hold(s_fiber.lock);
    FiberRecord *target = fiber_find(fiber);
    if (target == nullptr || target == self) return CELL_FIBER_ERROR_INVAL;
    if (self != nullptr && target->state != CELL_FIBER_EXITED) {
        self->state = CELL_FIBER_JOINING;
        self->join_target = fiber;
        hold.unlock();
        fiber_suspend(self);
        hold.lock();
        self->join_target = 0;
    }
    for (;;) {
        target = fiber_find(fiber);
        if (target == nullptr) return CELL_FIBER_ERROR_INVAL;
        if (target->state == CELL_FIBER_EXITED) {
            // Under the fiber lock: the fiber lock comes before the reservation lock.
            if (status_out != 0) guest_store32(status_out, target->exit_status);
            return 0;
        }
        s_fiber.wake.wait(hold);
    }
}

}  // namespace

uint64_t _cellFiberPpuSchedulerAttributeInitialize_hle(uint64_t attr, uint64_t, uint64_t, uint64_t,
                                                       uint64_t, uint64_t, uint64_t, uint64_t) {
    return attribute_zero(hle_lo32(attr));
}

uint64_t _cellFiberPpuAttributeInitialize_hle(uint64_t attr, uint64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t, uint64_t, uint64_t) {
    return attribute_zero(hle_lo32(attr));
}

uint64_t cellFiberPpuInitializeScheduler_hle(uint64_t scheduler, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t, uint64_t) {
    return scheduler_init(hle_lo32(scheduler));
}

uint64_t cellFiberPpuFinalizeScheduler_hle(uint64_t scheduler, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t, uint64_t) {
    return scheduler_finalize(hle_lo32(scheduler));
}

uint64_t cellFiberPpuCreateFiber_hle(uint64_t scheduler, uint64_t fiber, uint64_t entry, uint64_t arg,
                                     uint64_t priority, uint64_t stack, uint64_t stack_size, uint64_t) {
    return fiber_create(hle_lo32(scheduler), hle_lo32(fiber), hle_lo32(entry), arg, hle_lo32(priority), hle_lo32(stack),
                        hle_lo32(stack_size));
}

uint64_t cellFiberPpuRunFibers_hle(uint64_t scheduler, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t) {
    return fiber_run(hle_lo32(scheduler));
}

uint64_t cellFiberPpuWaitSignal_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    return fiber_wait_signal();
}

uint64_t cellFiberPpuSendSignal_hle(uint64_t fiber, uint64_t count_out, uint64_t, uint64_t, uint64_t,
                                    uint64_t, uint64_t, uint64_t) {
    return fiber_send_signal(hle_lo32(fiber), hle_lo32(count_out));
}

uint64_t cellFiberPpuYield_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    return fiber_yield();
}

uint64_t cellFiberPpuExit_hle(uint64_t status, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t, uint64_t) {
    if (g_host_thread.current_fiber == nullptr) return CELL_FIBER_ERROR_PERM;
    throw FiberExitUnwind{hle_lo32(status)};
}

uint64_t cellFiberPpuSelf_hle(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    const FiberRecord *f = g_host_thread.current_fiber;
    return f != nullptr ? f->guest_addr : 0;
}

uint64_t cellFiberPpuJoinFiber_hle(uint64_t fiber, uint64_t status_out, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t, uint64_t) {
    return fiber_join(hle_lo32(fiber), hle_lo32(status_out));
}

uint32_t cell_fiber_state_of(uint32_t fiber) {
    std::lock_guard<std::mutex> hold(s_fiber.lock);
    const FiberRecord *f = fiber_find(fiber);
    return f != nullptr ? f->state : ~0u;
}
