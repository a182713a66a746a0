// The PPU thread module: the table of guest threads (ids 1..64, id = slot + 1, slot 0 the main
// thread), the thread system calls, the guest stack arena that thread and callback stacks are
// carved from, the thread gate and the per-thread caller notes of the diagnostics.
//
// Threads: every call may come from any guest thread. Record fields other than the context are
// guarded by the table lock; a record's context belongs to its own host thread once started.
#pragma once

#include <cstddef>
#include <cstdint>

struct PpuContext;

constexpr uint32_t PPU_THREAD_COUNT = 64;
// A new thread's r1 lies this far below its stack top (aligned down to 16): the linkage area and the
// parameter save area of the entry's caller.
constexpr uint32_t PPU_THREAD_START_FRAME = 112;

// Fills the main thread's record (slot 0) and returns its id, 1.
uint64_t ppu_thread_register_main();
// The top of a new guest callback stack (1 MiB usable), or 0 when the stack arena is exhausted.
uint32_t ppu_alloc_callback_stack();
void ppu_thread_note_caller(PpuContext *ctx, uint32_t guest_func);
// Diagnostics of the lightweight-mutex trace: ids 2..64 with a record in use, else 0.
uint32_t ppu_thread_last_caller(uint64_t id);
int64_t ppu_thread_cpu_time_us(uint64_t id);
// Releases the worker threads held back since the last release (the event-queue receive calls it).
void ppu_thread_gate_release();

// A snapshot of one record for diagnostics and tests (false for ids outside 1..64). state: 0 free,
// 1 running, 2 exited and not joined, 3 detached while running. host_stack is the host stack mapping
// of the record's host thread while that thread has not finished, else 0.
struct PpuThreadInfo {
    uint32_t state;
    uint32_t joinable;
    uint32_t join_pending;
    uint32_t stack_base;
    uint32_t stack_size;
    uint32_t tls_pointer;
    uintptr_t host_stack;
    char name[64];
};
bool ppu_thread_info(uint64_t id, PpuThreadInfo *out);

// Whose guest stack has its guard page at guest address a: the id (1..64) of a thread in use whose
// stack lies right above that page (its name copied into name, size bytes, NUL-terminated),
// PPU_GUARD_OWNER_CALLBACK for the guard page of the calling host thread's callback stack, else 0.
// Takes no lock and allocates nothing, so a fault handler may ask; a record changing at the same
// moment can give a stale answer.
constexpr uint64_t PPU_GUARD_OWNER_CALLBACK = ~0ull;
uint64_t ppu_thread_stack_guard_owner(uint32_t a, char *name, size_t size);

// The guest stack arena that thread and callback stacks are carved from.
constexpr uint32_t PPU_STACK_ARENA_START = 0xD0000000u;
constexpr uint32_t PPU_STACK_ARENA_END = 0xE0000000u;
// Sets the arena to [next, end) under the thread table's lock (the thread registrar does this).
void ppu_thread_stack_arena_reset(uint32_t next, uint32_t end);

// System calls 41..49 and 56 (installed by lv2_ppu_thread_register); create and exit are also the
// handlers behind the runtime's override rows of the same names.
uint64_t sys_ppu_thread_create(PpuContext *ctx);
uint64_t sys_ppu_thread_exit(PpuContext *ctx);
uint64_t sys_ppu_thread_yield(PpuContext *ctx);
uint64_t sys_ppu_thread_join(PpuContext *ctx);
uint64_t sys_ppu_thread_detach(PpuContext *ctx);
uint64_t sys_ppu_thread_get_join_state(PpuContext *ctx);
uint64_t sys_ppu_thread_set_priority(PpuContext *ctx);
uint64_t sys_ppu_thread_get_priority(PpuContext *ctx);
uint64_t sys_ppu_thread_get_stack_information(PpuContext *ctx);
uint64_t sys_ppu_thread_rename(PpuContext *ctx);
