// The three ways a host thread starts running guest code: ppu_run (the game's entry on the main
// thread), the guest thread entry, and guest calls from host code back into the game.
#pragma once

#include "runtime/ppu/ppu_context.h"

// Runs the guest function whose descriptor {code, TOC} is at opd, with r3..r10 = a1..a8, on the
// calling host thread; returns its r3 (0 when opd is 0 or the function cannot be run).
uint64_t guest_call(uint32_t opd, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0, uint64_t a4 = 0,
                    uint64_t a5 = 0, uint64_t a6 = 0, uint64_t a7 = 0, uint64_t a8 = 0);
uint64_t guest_call_ct(uint32_t code, uint32_t toc, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0,
                       uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0, uint64_t a7 = 0,
                       uint64_t a8 = 0);

// Process-wide: how other subsystems call into the game (set at start-up to forward to guest_call).
using GuestCallHook = uint64_t (*)(uint32_t opd, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                   uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8);
extern GuestCallHook guest_call_hook;
uint64_t guest_call_forward(uint32_t opd, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                            uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8);

// Runs a new guest thread's entry function (ctx prepared by thread creation; cia = descriptor).
// A thread exit (PpuThreadExit) passes through to the host thread's entry, which ends the thread.
void ppu_thread_entry_trampoline(PpuContext *ctx);
extern void (*g_ppu_thread_entry_trampoline)(PpuContext *ctx);

// Runs the game's entry function on the calling (main) thread with the argument vector the guest
// expects. 0 after it returned (or the thread left by exit), -1 when it cannot be started.
int ppu_run(uint32_t entry_opd, uint32_t stack_top);

// TLS blocks of the window after the main thread's block 0, each filled from the executable's
// template. Claim answers the r13 of a block (its address + 0x7000), the main thread's 0x10F07000
// when the executable has no TLS (nothing to claim), or 0 when every block is taken. Release gives
// a claimed block back once its thread has left guest code; other values are ignored. Any thread.
uint32_t ppu_tls_block_claim();
void ppu_tls_block_release(uint32_t r13);

constexpr uint32_t PPU_MAIN_STACK_TOP = 0x0FF00000u;
constexpr uint32_t PPU_TLS_WINDOW = 0x10F00000u;
constexpr uint32_t PPU_TLS_WINDOW_END = 0x11000000u;
constexpr uint32_t PPU_MAIN_TLS_POINTER = 0x10F07000u;
