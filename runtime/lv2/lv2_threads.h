// What the core needs of the PPU thread module: the main thread's record, guest callback stacks and
// the caller notes of the diagnostics.
#pragma once

#include <cstdint>

struct PpuContext;

// Fills the main thread's record (slot 0) and returns its id, 1.
uint64_t ppu_thread_register_main();
// The top of a new guest callback stack (1 MiB usable), or 0 when the stack arena is exhausted.
uint32_t ppu_alloc_callback_stack();
void ppu_thread_note_caller(PpuContext *ctx, uint32_t guest_func);

// The guest stack arena that thread and callback stacks are carved from.
constexpr uint32_t PPU_STACK_ARENA_START = 0xD0000000u;
constexpr uint32_t PPU_STACK_ARENA_END = 0xE0000000u;
// Sets the arena to [next, end) under the thread table's lock (the thread registrar does this).
void ppu_thread_stack_arena_reset(uint32_t next, uint32_t end);
