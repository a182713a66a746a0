// Registrars of the kernel modules that are not built yet. The table builder calls each in its
// fixed order; every module installs its system calls in its registrar when it lands, and until
// then its slots keep the default entry, which the dispatcher treats as unhandled.
#include "runtime/lv2/lv2.h"

#include "runtime/lv2/lv2_threads.h"

// The thread module installs 41 to 49 and 56 here; the arena is reset now already, because callback
// stacks are carved from it before any thread call exists.
void lv2_ppu_thread_register(Lv2SyscallHandler *) {
    ppu_thread_stack_arena_reset(PPU_STACK_ARENA_START, PPU_STACK_ARENA_END);
}

// The file-system module installs 801 to 820 here.
void sys_fs_register(Lv2SyscallHandler *) {}
