/* The host side of the SDK for the native build of a guest program: console writes go to standard
 * output, the process-exit call ends the process. Only the system calls the SDK wraps exist. */
#include "vx_sdk.h"

#include <unistd.h>

uint64_t vx_syscall4(uint64_t n, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4) {
    switch (n) {
        case VX_SYS_TTY_WRITE:
            return (uint64_t)(int64_t)sys_tty_write((uint32_t)a1, (const void *)(uintptr_t)a2,
                                                    (uint32_t)a3, (uint32_t *)(uintptr_t)a4);
        case VX_SYS_PROCESS_EXIT:
            sys_process_exit((int32_t)a1);
        default:
            return (uint64_t)(int64_t)(int32_t)0x80010003u; /* ENOSYS */
    }
}

int32_t sys_tty_write(uint32_t channel, const void *buf, uint32_t len, uint32_t *written) {
    (void)channel;
    ssize_t n = write(1, buf, len);
    if (written != NULL) *written = n > 0 ? (uint32_t)n : 0;
    return n < 0 ? (int32_t)0x8001002Bu /* EIO */ : 0;
}

void sys_process_exit(int32_t code) {
    _exit(code);
}
