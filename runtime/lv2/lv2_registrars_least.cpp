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

// The timer and time module installs 70 to 76 and 141 to 147 here.
void lv2_timer_register(Lv2SyscallHandler *) {}

// The memory module installs 324, 325, 330 to 343 and 348 to 352 here.
void lv2_memory_register(Lv2SyscallHandler *) {}

// The memory module installs the sys_vm calls 300 to 310 and 313 here.
void lv2_vm_register(Lv2SyscallHandler *) {}

// The file-system module installs 801 to 820 here.
void sys_fs_register(Lv2SyscallHandler *) {}
