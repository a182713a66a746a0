/* LV2 system calls. On the guest each wrapper is one `sc` with the number in r11 and the arguments in
 * r3..r10; the kernel may change r0, r3-r12, cr0, ctr and xer, and memory. Natively the console calls
 * are served by the host (vx_native.c). */
#ifndef VX_SYSCALL_H
#define VX_SYSCALL_H

#include "vx_types.h"

#define VX_SYS_PROCESS_EXIT 3
#define VX_SYS_TTY_WRITE 403

#if defined(VX_NATIVE)

uint64_t vx_syscall4(uint64_t n, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4);
int32_t sys_tty_write(uint32_t channel, const void *buf, uint32_t len, uint32_t *written);
VX_NORETURN void sys_process_exit(int32_t code);

#else

static inline uint64_t vx_syscall4(uint64_t n, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4) {
    register uint64_t r11 __asm__("r11") = n;
    register uint64_t r3 __asm__("r3") = a1;
    register uint64_t r4 __asm__("r4") = a2;
    register uint64_t r5 __asm__("r5") = a3;
    register uint64_t r6 __asm__("r6") = a4;
    __asm__ volatile("sc"
                     : "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6), "+r"(r11)
                     :
                     : "r0", "r7", "r8", "r9", "r10", "r12", "cr0", "ctr", "xer", "memory");
    return r3;
}

/* Console output: channel, buffer, length, and where the kernel stores the bytes written (may be
 * null). Returns the CELL code. */
static inline int32_t sys_tty_write(uint32_t channel, const void *buf, uint32_t len,
                                    uint32_t *written) {
    return (int32_t)vx_syscall4(VX_SYS_TTY_WRITE, channel, (uint64_t)(uintptr_t)buf, len,
                                (uint64_t)(uintptr_t)written);
}

static inline VX_NORETURN void sys_process_exit(int32_t code) {
    vx_syscall4(VX_SYS_PROCESS_EXIT, (uint64_t)(int64_t)code, 0, 0, 0);
    /* The kernel does not return from an exit; should it, the thread stays here. */
    for (;;) {
    }
}

#endif

#endif
