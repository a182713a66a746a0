// What the core needs of the PPU thread module before the thread table exists: the main thread's
// id, guest callback stacks carved from the stack arena, and the last-caller note of the
// diagnostics.
#include "runtime/lv2/lv2_threads.h"

#include <atomic>
#include <mutex>

namespace {

// The thread table's lock; it guards the arena, which thread creation will share with callback
// stacks. Host threads that need a callback stack may ask at the same time.
std::mutex g_ppu_thread_table_lock;

// Stacks are carved upwards from next and never returned. Starts on the whole window so a host
// thread can get a callback stack even when the registrar has not run (tests, tools).
struct PpuThreadStackArena {
    uint32_t next;
    uint32_t end;
};
PpuThreadStackArena ppu_thread_stack_arena = {PPU_STACK_ARENA_START, PPU_STACK_ARENA_END};

// The caller note of contexts outside the thread table; every context is outside it until the table
// exists. One aligned word written by any guest thread, read only by diagnostics.
std::atomic<uint32_t> g_ppu_last_caller{0};

// A callback stack: a 4 KiB page at the bottom (to become the guard page) and 1 MiB of usable
// stack.
constexpr uint32_t CALLBACK_STACK_BLOCK = 0x101000u;
constexpr uint32_t CALLBACK_STACK_TOP_OFFSET = 0x100F00u;

}  // namespace

uint64_t ppu_thread_register_main() {
    return 1;
}

void ppu_thread_stack_arena_reset(uint32_t next, uint32_t end) {
    std::lock_guard<std::mutex> hold(g_ppu_thread_table_lock);
    ppu_thread_stack_arena.next = next;
    ppu_thread_stack_arena.end = end;
}

uint32_t ppu_alloc_callback_stack() {
    std::lock_guard<std::mutex> hold(g_ppu_thread_table_lock);
    uint64_t block = ppu_thread_stack_arena.next;
    if (block + CALLBACK_STACK_BLOCK > ppu_thread_stack_arena.end) return 0;
    ppu_thread_stack_arena.next = static_cast<uint32_t>(block + CALLBACK_STACK_BLOCK);
    // The guard page at the block's bottom is not made inaccessible yet: that comes with the thread
    // table, which owns the page protection of every stack it hands out.
    return static_cast<uint32_t>(block + CALLBACK_STACK_TOP_OFFSET);
}

void ppu_thread_note_caller(PpuContext *, uint32_t guest_func) {
    g_ppu_last_caller.store(guest_func, std::memory_order_relaxed);
}
