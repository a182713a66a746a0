/* Process exit codes: the program leaves from deep inside a call chain through the process-exit
 * system call with 7; nothing after it runs. (Every other test program exits by returning from
 * main, which the start-up code turns into the same system call.) */
#include "vx_sdk.h"

static volatile int32_t exit_depth = 20;

static VX_NOINLINE int32_t leave(int32_t depth) {
    if (depth < exit_depth) {
        int32_t r = leave(depth + 1);
        vx_printf("not reached: unwound to depth %d\n", depth);
        return r + 1;
    }
    if (depth == exit_depth) {
        vx_printf("leaving with 7 at depth %d\n", depth);
        sys_process_exit(7);
    }
    return 0;
}

int main(void) {
    vx_printf("before\n");
    int32_t r = leave(0);
    vx_printf("not reached: after leave (%d)\n", r);
    return 3;
}
