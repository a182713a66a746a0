// The PPU thread module: the guest thread table, the thread system calls, the guest stack arena,
// the thread gate and the host threads that run guest threads.
//
// Every guest thread runs on a host thread of its own, on one of the self-mapped host stacks of
// host_stacks.h.
//
// A record and its guest stack and TLS block are freed only once its host thread has left guest
// code: a thread that calls sys_ppu_thread_exit is marked exited by its own host entry after the
// unwinding, never by the exit call itself, so a joiner cannot free (and a new thread cannot
// overwrite) a context that frames being unwound still write to.
#include "runtime/lv2/lv2_threads.h"

#include "platform/platform_thread.h"
#include "platform/platform_vm.h"
#include "runtime/diag/diag.h"
#include "runtime/env_switch.h"
#include "runtime/lv2/host_stacks.h"
#include "runtime/lv2/lv2.h"
#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/guest_call.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/spu/spu_hooks.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr uint32_t THREAD_FREE = 0;
constexpr uint32_t THREAD_RUNNING = 1;
constexpr uint32_t THREAD_EXITED = 2;    // joinable, ended, not yet joined
constexpr uint32_t THREAD_DETACHED = 3;  // detached while running

constexpr uint32_t PAGE = 0x1000;
constexpr uint32_t CALLBACK_STACK_BLOCK = 0x101000u;
constexpr uint32_t CALLBACK_STACK_TOP_OFFSET = 0x100F00u;
constexpr uint32_t DEFAULT_PRIORITY = 1000;
constexpr uint32_t GATE_LIST_SIZE = 256;
constexpr uint32_t FREE_STACK_SLOTS = 256;

struct PpuThreadRecord {
    uint32_t state;
    PpuContext ctx;
    char name[64];
    int32_t priority;
    uint64_t exit_status;
    uint32_t joinable;
    uint32_t stack_base;
    uint32_t stack_size;
    uint64_t entry;
    uint32_t last_caller;  // written without the lock (atomic_ref), read by diagnostics
    uint32_t host;         // host stack slot + 1 while the host thread has not finished, else 0
    uint32_t host_tid;
    uint32_t exit_signalled;  // the exit event (manual reset), waited on through the table's cond
    // Bookkeeping of the mends.
    uint32_t stack_block;   // usable bytes of the guest stack block (>= stack_size), 0 for none
    uint32_t tls_pointer;   // claimed TLS block's r13, released with the record
    uint32_t generation;    // advanced by every create: a waiter can tell a later thread apart
    uint32_t join_pending;  // a join waits for this thread
    uint32_t gate_held;     // created suspended: the host entry waits until the gate lets it go
    uint64_t final_cpu_us;  // host CPU time when the host thread finished
};

// A guest stack of an ended thread: base (above its guard page) and usable bytes.
struct PpuFreeStack {
    uint32_t base;
    uint32_t size;
};

struct PpuThreadModule {
    std::mutex lock;  // the table lock: records (but contexts), arena, free stacks, gate
    std::condition_variable exit_cond;
    std::condition_variable gate_cond;
    PpuThreadRecord records[PPU_THREAD_COUNT];
    uint32_t arena_next = PPU_STACK_ARENA_START;
    uint32_t arena_end = PPU_STACK_ARENA_END;
    PpuFreeStack free_stacks[FREE_STACK_SLOTS];
    uint32_t free_stack_count;
    uint32_t gate_list[GATE_LIST_SIZE];  // slots of held records
    uint32_t gate_count;
};

// Never destroyed: host threads may still be on their way out when the process ends, and a
// condition variable must not be destroyed under its waiters.
PpuThreadModule &g_threads = *new PpuThreadModule();

// The caller note of contexts outside the thread table.
std::atomic<uint32_t> g_ppu_last_caller{0};

std::atomic<int> g_gate_switch{-1};  // PPU_THREADGATE, read by the first create
std::atomic<int> g_no_unwind_switch{-1};
std::atomic<int> g_threadarg_switch{-1};
std::atomic<int> g_nohdlr_switch{-1};
std::atomic<uint32_t> g_join_prints{0};

// Per host thread: 1 while the thread's guest entry runs under the host entry (an exit may unwind),
// and the slot + 1 of the record whose host entry runs on this thread.
__thread uint32_t ppu_exit_armed;
__thread uint32_t ppu_thread_own_slot;

uint32_t low32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

bool id_valid(uint64_t id) {
    return id >= 1 && id <= PPU_THREAD_COUNT;
}

bool recorder_recording() {
    int s = ftrace_state();
    return s == 2 || (s == 0 && ftrace_active() != 0);
}

void recorder_name(uint64_t id, const char *name) {
    char cut[28];
    std::snprintf(cut, sizeof cut, "%s", name);
    ftrace_thread_name(id, cut);
}

// Copies a guest string of at most cap - 1 characters; reading stops at the first byte outside
// guest memory.
void copy_guest_name(char *dst, size_t cap, uint32_t addr) {
    size_t n = 0;
    for (; n + 1 < cap; ++n) {
        uint64_t a = static_cast<uint64_t>(addr) + n;
        if (a > 0xFFFFFFFFull || !vm_range_ok(static_cast<uint32_t>(a), 1)) break;
        char c = static_cast<char>(vm_peek8(static_cast<uint32_t>(a)));
        if (c == '\0') break;
        dst[n] = c;
    }
    dst[n] = '\0';
}

// A result address is fine when it is 0 (nothing stored) or the whole value fits in guest memory.
bool out_ok(uint32_t addr, uint32_t size) {
    return addr == 0 || vm_range_ok(addr, size);
}

// Makes a guest page inaccessible to the host, when guest memory exists. A failed request (an
// unaligned arena set by hand) leaves the page as it was.
void guard_guest_page(uint32_t page) {
    if (vm_base == nullptr) return;
    // Host code that copies guest ranges (SPU DMA) refuses the block from now on.
    vm_block_mark_no_access(page);
    // A store that runs into the page is then reported as a stack overflow of its thread.
    if (platform_vm_protect_none(vm_base + page, PAGE)) ppu_fault_handler_install();
}

void record_clear(PpuThreadRecord &rec) {
    uint32_t generation = rec.generation;
    std::memset(static_cast<void *>(&rec), 0, sizeof rec);
    rec.generation = generation;
}

// Caller holds the table lock. Keeps a guest stack for a later thread; when the list is full the
// stack is given up, as every stack was before stacks were reused.
void free_stack_push(uint32_t base, uint32_t size) {
    if (size == 0 || g_threads.free_stack_count >= FREE_STACK_SLOTS) return;
    g_threads.free_stacks[g_threads.free_stack_count++] = PpuFreeStack{base, size};
}

// Caller holds the table lock. The smallest kept stack of at least need bytes, or false.
bool free_stack_take(uint64_t need, PpuFreeStack *out) {
    uint32_t best = FREE_STACK_SLOTS;
    for (uint32_t i = 0; i < g_threads.free_stack_count; ++i) {
        const PpuFreeStack &s = g_threads.free_stacks[i];
        if (s.size >= need && (best == FREE_STACK_SLOTS || s.size < g_threads.free_stacks[best].size)) best = i;
    }
    if (best == FREE_STACK_SLOTS) return false;
    *out = g_threads.free_stacks[best];
    g_threads.free_stacks[best] = g_threads.free_stacks[--g_threads.free_stack_count];
    return true;
}

// Caller holds the table lock; the record's host thread (if any) has left guest code.
void record_free(PpuThreadRecord &rec) {
    free_stack_push(rec.stack_base, rec.stack_block);
    ppu_tls_block_release(rec.tls_pointer);
    rec.stack_block = 0;
    rec.tls_pointer = 0;
    rec.host = 0;
    rec.state = THREAD_FREE;
}

// Runs the guest entry once with the exit armed; true when the thread left through an exit, whose
// status is then in *status.
bool run_guest_entry(PpuContext *ctx, uint64_t *status) {
    bool unwound = false;
    ppu_exit_armed = 1;
    try {
        g_ppu_thread_entry_trampoline(ctx);
    } catch (const PpuThreadExit &e) {
        unwound = true;
        *status = e.exit_value;
    }
    ppu_exit_armed = 0;
    g_host_thread.current_context = nullptr;
    g_host_thread.pending_call = nullptr;
    return unwound;
}

void ppu_thread_host_entry(void *arg) {
    const uint32_t slot = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    const uint64_t id = slot + 1;
    PpuThreadRecord &rec = g_threads.records[slot];
    int host_slot = -1;
    int32_t priority = 0;
    uint64_t entry = 0;
    {
        std::unique_lock<std::mutex> hold(g_threads.lock);
        // Created suspended: nothing of the thread runs before the gate opens.
        g_threads.gate_cond.wait(hold, [&rec] { return rec.gate_held == 0; });
        host_slot = static_cast<int>(rec.host) - 1;
        rec.host_tid = static_cast<uint32_t>(platform_thread_id());
        priority = rec.priority;
        entry = rec.entry;
    }
    if (priority <= 255) platform_thread_raise_priority_self();

    uint64_t status = 0;
    bool unwound = false;
    {
        HostStackAltScope alt(host_slot);
        PpuContext *ctx = &rec.ctx;
        ppu_resv_register(ctx);
        std::fprintf(stderr, "[THREAD %llu] host thread started, entry=0x%08llX hosttid=%lu\n",
                     static_cast<unsigned long long>(id), static_cast<unsigned long long>(entry),
                     static_cast<unsigned long>(rec.host_tid));
        ppu_thread_own_slot = slot + 1;
        if (g_ppu_thread_entry_trampoline == nullptr) {
            std::fprintf(stderr, "[THREAD %llu] g_ppu_thread_entry_trampoline is NULL — thread is a no-op!\n",
                         static_cast<unsigned long long>(id));
        } else {
            unwound = run_guest_entry(ctx, &status);
            if (unwound)
                std::fprintf(stderr, "[THREAD %llu] unwound out of sys_ppu_thread_exit\n",
                             static_cast<unsigned long long>(id));
            std::fprintf(stderr, "[THREAD %llu] entry RETURNED (r3=0x%llX) -- thread finished\n",
                         static_cast<unsigned long long>(id), static_cast<unsigned long long>(ctx->gpr[3]));
            if (intr_thread_is_bound(id)) {
                std::fprintf(stderr, "[intr] thread %llu is an interrupt handler -- \n",
                             static_cast<unsigned long long>(id));
                while (intr_wait_tag(id) != 0) unwound = run_guest_entry(ctx, &status);
            }
        }
        ppu_thread_own_slot = 0;
        // A thread that left through an exit carries its status in the exit; r3 of the thread's
        // context may belong to a nested call's frame by then.
        if (!unwound) status = ctx->gpr[3];
    }

    uint64_t cpu_us = platform_thread_self_cpu_time_us();
    // The host stack may be handed on from here: a create that takes it joins this thread, which
    // ends only after the record below no longer names it. Marking it first lets a create that
    // follows our join or exit find it.
    host_stack_finish(host_slot);
    {
        std::lock_guard<std::mutex> hold(g_threads.lock);
        rec.exit_status = status;
        rec.final_cpu_us = cpu_us;
        rec.host = 0;
        if (rec.joinable != 0) {
            rec.state = THREAD_EXITED;
            rec.exit_signalled = 1;
        } else {
            record_free(rec);
        }
        // Also wakes a join whose thread was detached while it waited.
        g_threads.exit_cond.notify_all();
    }
}

}  // namespace

uint64_t ppu_thread_register_main() {
    std::lock_guard<std::mutex> hold(g_threads.lock);
    PpuThreadRecord &rec = g_threads.records[0];
    if (rec.state == THREAD_FREE) {
        record_clear(rec);
        rec.ctx.tid = 1;
        rec.state = THREAD_RUNNING;
        std::snprintf(rec.name, sizeof rec.name, "main");
        if (recorder_recording()) recorder_name(1, "main");
    }
    return 1;
}

void ppu_thread_stack_arena_reset(uint32_t next, uint32_t end) {
    std::lock_guard<std::mutex> hold(g_threads.lock);
    g_threads.arena_next = next;
    g_threads.arena_end = end;
    // Kept stacks belong to the arena that is given up.
    g_threads.free_stack_count = 0;
}

uint32_t ppu_alloc_callback_stack() {
    std::lock_guard<std::mutex> hold(g_threads.lock);
    uint64_t block = g_threads.arena_next;
    if (block + CALLBACK_STACK_BLOCK > g_threads.arena_end) return 0;
    g_threads.arena_next = static_cast<uint32_t>(block + CALLBACK_STACK_BLOCK);
    guard_guest_page(static_cast<uint32_t>(block));
    return static_cast<uint32_t>(block + CALLBACK_STACK_TOP_OFFSET);
}

void ppu_thread_note_caller(PpuContext *ctx, uint32_t guest_func) {
    uintptr_t p = reinterpret_cast<uintptr_t>(ctx);
    uintptr_t base = reinterpret_cast<uintptr_t>(&g_threads.records[0]);
    if (p >= base && p < base + sizeof g_threads.records) {
        size_t i = (p - base) / sizeof(PpuThreadRecord);
        if (&g_threads.records[i].ctx == ctx) {
            std::atomic_ref<uint32_t>(g_threads.records[i].last_caller).store(guest_func, std::memory_order_relaxed);
            return;
        }
    }
    g_ppu_last_caller.store(guest_func, std::memory_order_relaxed);
}

uint32_t ppu_thread_last_caller(uint64_t id) {
    if (id < 2 || id > PPU_THREAD_COUNT) return 0;
    std::lock_guard<std::mutex> hold(g_threads.lock);
    PpuThreadRecord &rec = g_threads.records[id - 1];
    if (rec.state == THREAD_FREE) return 0;
    return std::atomic_ref<uint32_t>(rec.last_caller).load(std::memory_order_relaxed);
}

int64_t ppu_thread_cpu_time_us(uint64_t id) {
    if (id < 2 || id > PPU_THREAD_COUNT) return 0;
    std::lock_guard<std::mutex> hold(g_threads.lock);
    const PpuThreadRecord &rec = g_threads.records[id - 1];
    if (rec.state == THREAD_FREE) return 0;
    // A finished host thread of a record still in use (exited, not joined) keeps its final time.
    if (rec.host == 0) return rec.state == THREAD_EXITED ? static_cast<int64_t>(rec.final_cpu_us) : 0;
    // rec.host is cleared under this lock before the host thread may be joined and reused.
    return static_cast<int64_t>(platform_thread_cpu_time_us(host_stack_thread(static_cast<int>(rec.host) - 1)));
}

bool ppu_thread_info(uint64_t id, PpuThreadInfo *out) {
    if (!id_valid(id)) return false;
    std::lock_guard<std::mutex> hold(g_threads.lock);
    const PpuThreadRecord &rec = g_threads.records[id - 1];
    out->state = rec.state;
    out->joinable = rec.joinable;
    out->join_pending = rec.join_pending;
    out->stack_base = rec.stack_base;
    out->stack_size = rec.stack_size;
    out->tls_pointer = rec.tls_pointer;
    out->host_stack = rec.host != 0 ? reinterpret_cast<uintptr_t>(host_stack_map(static_cast<int>(rec.host) - 1)) : 0;
    std::memcpy(out->name, rec.name, sizeof out->name);
    return true;
}

uint64_t ppu_thread_stack_guard_owner(uint32_t a, char *name, size_t size) {
    if (name != nullptr && size != 0) name[0] = '\0';
    uint32_t page = a & ~(PAGE - 1);
    uint32_t top = g_host_thread.callback_stack_top;
    if (top >= CALLBACK_STACK_TOP_OFFSET && page == top - CALLBACK_STACK_TOP_OFFSET) return PPU_GUARD_OWNER_CALLBACK;
    for (uint32_t i = 0; i < PPU_THREAD_COUNT; ++i) {
        PpuThreadRecord &rec = g_threads.records[i];
        if (std::atomic_ref<uint32_t>(rec.state).load(std::memory_order_relaxed) == THREAD_FREE) continue;
        uint32_t base = std::atomic_ref<uint32_t>(rec.stack_base).load(std::memory_order_relaxed);
        if (base < PAGE || page != base - PAGE) continue;
        if (name != nullptr && size != 0) {
            size_t n = 0;
            while (n + 1 < size && n < sizeof rec.name && rec.name[n] != '\0') {
                name[n] = rec.name[n];
                ++n;
            }
            name[n] = '\0';
        }
        return i + 1;
    }
    return 0;
}

void ppu_thread_gate_release() {
    if (g_gate_switch.load(std::memory_order_relaxed) != 1) return;
    uint32_t released = 0;
    {
        std::lock_guard<std::mutex> hold(g_threads.lock);
        for (uint32_t i = 0; i < g_threads.gate_count; ++i) g_threads.records[g_threads.gate_list[i]].gate_held = 0;
        released = g_threads.gate_count;
        g_threads.gate_count = 0;
        if (released != 0) g_threads.gate_cond.notify_all();
    }
    if (released != 0)
        std::fprintf(stderr, "[THREADGATE] released %d pending worker thread(s) on first block\n",
                     static_cast<int>(released));
}

uint64_t sys_ppu_thread_create(PpuContext *ctx) {
    const uint32_t id_addr = low32(ctx->gpr[3]);
    const uint64_t entry = ctx->gpr[4];
    const uint64_t arg = ctx->gpr[5];
    const int32_t priority = static_cast<int32_t>(low32(ctx->gpr[6]));
    const uint64_t flags = ctx->gpr[8];
    const uint32_t name_addr = low32(ctx->gpr[9]);
    uint64_t size = ctx->gpr[7];
    if (size == 0) size = 0x100000;
    else if (size <= 0x4000) size = 0x4000;
    if (!out_ok(id_addr, 8)) return lv2_result(CELL_EFAULT);

    const bool gate_on = env_switch_present(&g_gate_switch, "PPU_THREADGATE");
    const bool nohdlr = env_switch_present(&g_nohdlr_switch, "TQMX_NOHDLR") && entry >= 0x30000000u &&
                        entry < 0x30040000u;
    // Taken before the table lock: collecting a finished host thread must not happen under it.
    int host_slot = nohdlr ? -1 : host_stack_take();

    std::unique_lock<std::mutex> hold(g_threads.lock);
    auto give_back_host = [&host_slot] {
        if (host_slot >= 0) host_stack_give_back(host_slot);
    };
    uint32_t slot = 0;
    while (slot < PPU_THREAD_COUNT && g_threads.records[slot].state != THREAD_FREE) ++slot;
    if (slot == PPU_THREAD_COUNT) {
        hold.unlock();
        give_back_host();
        return lv2_result(CELL_EAGAIN);
    }
    PpuThreadRecord &rec = g_threads.records[slot];
    record_clear(rec);
    ++rec.generation;

    // A size that cannot fit in the 32-bit space at all would wrap the rounding below.
    if (size > 0xFFFFFFFFull - PAGE) {
        hold.unlock();
        give_back_host();
        return lv2_result(CELL_ENOMEM);
    }
    // A kept stack of an ended thread when one is large enough (its guard page is still in place),
    // else a new block of the arena with a guard page below it.
    uint64_t need = (size + (PAGE - 1)) & ~static_cast<uint64_t>(PAGE - 1);
    PpuFreeStack stack{};
    if (!free_stack_take(need, &stack)) {
        uint64_t next = g_threads.arena_next;
        uint64_t new_next = next + PAGE + need;
        if (new_next > g_threads.arena_end) {
            hold.unlock();
            give_back_host();
            return lv2_result(CELL_ENOMEM);
        }
        stack.base = static_cast<uint32_t>(next + PAGE);
        stack.size = static_cast<uint32_t>(need);
        g_threads.arena_next = static_cast<uint32_t>(new_next);
        guard_guest_page(static_cast<uint32_t>(next));
    }
    rec.stack_base = stack.base;
    rec.stack_size = static_cast<uint32_t>(size);
    rec.stack_block = stack.size;

    // Each thread gets a TLS block of its own; sharing the main block would corrupt both threads'
    // thread-local data, so a full window fails the creation instead.
    uint32_t tls = ppu_tls_block_claim();
    if (tls == 0) {
        std::fprintf(stderr, "[SYS] sys_ppu_thread_create: no free TLS block -> ENOMEM\n");
        record_free(rec);
        hold.unlock();
        give_back_host();
        return lv2_result(CELL_ENOMEM);
    }
    rec.tls_pointer = tls;

    PpuContext &c = rec.ctx;
    c.cia = entry;
    // The entry is called as any function is: above its r1 lie the 48-byte linkage area and the
    // 64-byte parameter save area, where compiled code homes r3..r10 (an argument whose address is
    // taken, at any optimisation level), so both must be inside the stack.
    c.gpr[1] = ((static_cast<uint64_t>(stack.base) + size) & ~15ull) - PPU_THREAD_START_FRAME;
    c.gpr[2] = ctx->gpr[2];
    c.gpr[3] = arg;
    c.gpr[13] = tls;
    c.tid = slot + 1;

    rec.state = THREAD_RUNNING;
    rec.priority = priority;
    rec.joinable = static_cast<uint32_t>(flags & 1);
    rec.entry = entry;
    const uint64_t id = slot + 1;
    if (name_addr != 0) {
        copy_guest_name(rec.name, sizeof rec.name, name_addr);
        if (recorder_recording()) recorder_name(id, rec.name);
    }
    rec.exit_signalled = 0;
    if (id_addr != 0) vm_poke64(id_addr, id);

    std::fprintf(stderr,
                 "[SYS] sys_ppu_thread_create tid=%llu name=\"%s\" entry=0x%08llX arg=0x%llX stack=0x%X prio=%d "
                 "flags=0x%llX\n",
                 static_cast<unsigned long long>(id), rec.name, static_cast<unsigned long long>(entry),
                 static_cast<unsigned long long>(arg), rec.stack_size, priority, static_cast<unsigned long long>(flags));

    if (env_switch_present(&g_threadarg_switch, "PPU_THREADARG") && arg >= 1 && arg <= 0x4FFFFFFF &&
        vm_base != nullptr) {
        auto word = [arg](uint64_t off) {
            uint32_t v = 0;
            for (uint64_t k = 0; k < 4; ++k) v = (v << 8) | vm_peek8(static_cast<uint32_t>((arg + off + k) % 0x10000000u));
            return v;
        };
        std::fprintf(stderr, "[THREADARG] arg=0x%08X [+0]=0x%08X this[+8]=0x%08X vtbl[+C]=0x%08X\n", low32(arg),
                     word(0), word(8), word(12));
    }

    if (nohdlr) {
        std::fprintf(stderr, "[SYS]   (suppressed libsre handler thread entry=0x%08llX)\n",
                     static_cast<unsigned long long>(entry));
        return 0;
    }

    const bool held = gate_on && entry >= 0x10000 && entry < 0x10000000;
    if (held) {
        rec.gate_held = 1;
        // Past the list's end a held thread is never released, as a 257th suspended thread never was.
        if (g_threads.gate_count < GATE_LIST_SIZE) g_threads.gate_list[g_threads.gate_count++] = slot;
    }
    bool started = false;
    if (host_slot >= 0) {
        char host_name[64];
        if (rec.name[0] != '\0') std::snprintf(host_name, sizeof host_name, "%s", rec.name);
        else std::snprintf(host_name, sizeof host_name, "ppu_thread_%llu", static_cast<unsigned long long>(id));
        rec.host = static_cast<uint32_t>(host_slot) + 1;
        started = host_stack_start(host_slot, host_name, ppu_thread_host_entry,
                                   reinterpret_cast<void *>(static_cast<uintptr_t>(slot)));
    }
    if (!started) {
        if (held && g_threads.gate_count != 0 && g_threads.gate_list[g_threads.gate_count - 1] == slot)
            --g_threads.gate_count;
        record_free(rec);
        hold.unlock();
        give_back_host();
        return lv2_result(CELL_EAGAIN);
    }
    return 0;
}

uint64_t sys_ppu_thread_exit(PpuContext *ctx) {
    const uint64_t status = ctx->gpr[3];
    const uint64_t id = ctx->tid;
    std::fprintf(stderr, "[SYS] sys_ppu_thread_exit(tid=%llu status=%llu)\n", static_cast<unsigned long long>(id),
                 static_cast<unsigned long long>(status));
    {
        std::lock_guard<std::mutex> hold(g_threads.lock);
        if (id_valid(id) && g_threads.records[id - 1].state != THREAD_FREE) {
            PpuThreadRecord &rec = g_threads.records[id - 1];
            rec.exit_status = status;
            // A thread run by its host entry is marked exited there, once it has left guest code;
            // so is a thread whose host thread runs elsewhere. Only the main thread (and a record
            // without any host thread) is marked here.
            const bool own = ppu_thread_own_slot == id;
            if (!own && (id == 1 || (rec.joinable != 0 && rec.host == 0))) {
                rec.state = THREAD_EXITED;
                rec.exit_signalled = 1;
                g_threads.exit_cond.notify_all();
            }
        }
    }
    if (env_switch_present(&g_no_unwind_switch, "PS3_NO_THREAD_EXIT_UNWIND")) return 0;
    if (ppu_exit_armed == 0) return 0;
    ppu_exit_armed = 0;
    throw PpuThreadExit{status};
}

uint64_t sys_ppu_thread_yield(PpuContext *) {
    // The older console's interpreter probes (PS1_SPINWAIT, PS1_R3000_PC, PS1_LOOPWATCH,
    // PS1_PC_CENSUS) are not built: they read the state of a guest program other than this game, at
    // addresses we do not know, and change nothing.
    platform_thread_yield();
    return 0;
}

uint64_t sys_ppu_thread_join(PpuContext *ctx) {
    const uint64_t id = ctx->gpr[3];
    const uint32_t out = low32(ctx->gpr[4]);
    if (g_join_prints.fetch_add(1, std::memory_order_relaxed) < 30)
        std::fprintf(stderr, "[WAIT] ppu_thread_join(tid=%llu)\n", static_cast<unsigned long long>(id));
    if (!out_ok(out, 8)) return lv2_result(CELL_EFAULT);

    std::unique_lock<std::mutex> hold(g_threads.lock);
    if (!id_valid(id) || g_threads.records[id - 1].state == THREAD_FREE) return lv2_result(CELL_ESRCH);
    PpuThreadRecord &rec = g_threads.records[id - 1];
    // Waiting for one's own end would never return.
    if (id == ctx->tid) return lv2_result(CELL_EDEADLK);
    if (rec.joinable == 0 || rec.state == THREAD_DETACHED) return lv2_result(CELL_EINVAL);
    // One joiner per thread: a second would free the record under the first.
    if (rec.join_pending != 0) return lv2_result(CELL_EINVAL);
    rec.join_pending = 1;
    const uint32_t generation = rec.generation;
    g_threads.exit_cond.wait(hold, [&rec, generation] {
        return rec.generation != generation || rec.exit_signalled != 0 || rec.state == THREAD_FREE;
    });
    // Detached while we waited and ended, or detached after it ended: its status is gone.
    if (rec.generation != generation || rec.state != THREAD_EXITED) return lv2_result(CELL_ESRCH);
    if (out != 0) vm_poke64(out, rec.exit_status);
    record_free(rec);
    return 0;
}

uint64_t sys_ppu_thread_detach(PpuContext *ctx) {
    const uint64_t id = ctx->gpr[3];
    std::lock_guard<std::mutex> hold(g_threads.lock);
    if (!id_valid(id) || g_threads.records[id - 1].state == THREAD_FREE) return lv2_result(CELL_ESRCH);
    PpuThreadRecord &rec = g_threads.records[id - 1];
    // The main thread's record is never freed: a create taking slot 0 would hand out id 1 a second
    // time while the main thread still runs with it.
    if (id == 1) {
        rec.joinable = 0;
        return 0;
    }
    if (rec.state == THREAD_EXITED) {
        record_free(rec);
        g_threads.exit_cond.notify_all();
    } else {
        rec.joinable = 0;
        rec.state = THREAD_DETACHED;
    }
    return 0;
}

uint64_t sys_ppu_thread_get_join_state(PpuContext *ctx) {
    const uint32_t out = low32(ctx->gpr[3]);
    if (!out_ok(out, 4)) return lv2_result(CELL_EFAULT);
    uint32_t joinable = 0;
    {
        std::lock_guard<std::mutex> hold(g_threads.lock);
        if (id_valid(ctx->tid) && g_threads.records[ctx->tid - 1].state != THREAD_FREE)
            joinable = g_threads.records[ctx->tid - 1].joinable;
    }
    if (out != 0) vm_poke32(out, joinable);
    return 0;
}

uint64_t sys_ppu_thread_set_priority(PpuContext *ctx) {
    const uint64_t id = ctx->gpr[3];
    std::lock_guard<std::mutex> hold(g_threads.lock);
    if (!id_valid(id) || g_threads.records[id - 1].state == THREAD_FREE) return lv2_result(CELL_ESRCH);
    g_threads.records[id - 1].priority = static_cast<int32_t>(low32(ctx->gpr[4]));
    return 0;
}

uint64_t sys_ppu_thread_get_priority(PpuContext *ctx) {
    const uint64_t id = ctx->gpr[3];
    const uint32_t out = low32(ctx->gpr[4]);
    if (!out_ok(out, 4)) return lv2_result(CELL_EFAULT);
    uint32_t priority = DEFAULT_PRIORITY;
    {
        std::lock_guard<std::mutex> hold(g_threads.lock);
        if (id_valid(id) && g_threads.records[id - 1].state != THREAD_FREE)
            priority = static_cast<uint32_t>(g_threads.records[id - 1].priority);
    }
    if (out != 0) vm_poke32(out, priority);
    return 0;
}

uint64_t sys_ppu_thread_get_stack_information(PpuContext *ctx) {
    const uint32_t out = low32(ctx->gpr[3]);
    if (!out_ok(out, 8)) return lv2_result(CELL_EFAULT);
    uint32_t base = PPU_STACK_ARENA_START;
    uint32_t size = 0x00100000;
    {
        std::lock_guard<std::mutex> hold(g_threads.lock);
        if (id_valid(ctx->tid) && g_threads.records[ctx->tid - 1].state != THREAD_FREE) {
            base = g_threads.records[ctx->tid - 1].stack_base;
            size = g_threads.records[ctx->tid - 1].stack_size;
        }
    }
    if (out != 0) {
        vm_poke32(out, base);
        vm_poke32(out + 4, size);
    }
    return 0;
}

uint64_t sys_ppu_thread_rename(PpuContext *ctx) {
    const uint64_t id = ctx->gpr[3];
    const uint32_t name_addr = low32(ctx->gpr[4]);
    std::lock_guard<std::mutex> hold(g_threads.lock);
    if (!id_valid(id) || g_threads.records[id - 1].state == THREAD_FREE) return lv2_result(CELL_ESRCH);
    PpuThreadRecord &rec = g_threads.records[id - 1];
    if (name_addr != 0) {
        copy_guest_name(rec.name, sizeof rec.name, name_addr);
        if (recorder_recording()) recorder_name(id, rec.name);
    }
    return 0;
}

void lv2_ppu_thread_register(Lv2SyscallHandler *table) {
    {
        std::lock_guard<std::mutex> hold(g_threads.lock);
        for (PpuThreadRecord &rec : g_threads.records) record_clear(rec);
        g_threads.gate_count = 0;
    }
    ppu_thread_stack_arena_reset(PPU_STACK_ARENA_START, PPU_STACK_ARENA_END);
    table[41] = sys_ppu_thread_create;
    table[42] = sys_ppu_thread_exit;
    table[43] = sys_ppu_thread_yield;
    table[44] = sys_ppu_thread_join;
    table[45] = sys_ppu_thread_detach;
    table[46] = sys_ppu_thread_get_join_state;
    table[47] = sys_ppu_thread_set_priority;
    table[48] = sys_ppu_thread_get_priority;
    table[49] = sys_ppu_thread_get_stack_information;
    table[56] = sys_ppu_thread_rename;
}
