/* Thread entries that keep their argument in memory: the compiler homes r3 in the parameter save
 * area its caller provides, 48 to 112 bytes above the entry's r1, so a new thread must start with
 * that area inside its own stack. The stacks are whole pages, so a store past one lands on the
 * guard page of the stack carved above it once there is one: always for the second pair, whose
 * stacks are the first three's, kept after their joins, each with another's guard page above. */
#include "vx_sdk.h"
#include "vx_lv2.h"

#define THREADS 3

/* Takes the address of its argument, so the entry keeps it in its caller's save area. */
static __attribute__((noinline)) void bump(volatile uint64_t *p) { *p += 1; }

static uint64_t entry(uint64_t arg) {
    bump(&arg);
    return arg;
}

/* The last of the eight argument registers is homed at the top of the save area, 104 bytes above
 * the entry's r1; a thread starts with r3 its argument and the other seven 0. */
static uint64_t entry_last(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f,
                           uint64_t g, uint64_t h) {
    bump(&h);
    return a + b + c + d + e + f + g + h;
}

int main(void) {
    uint64_t t[THREADS], status[THREADS] = {0};
    for (uint32_t i = 0; i < THREADS; ++i) {
        uint32_t rc = sys_ppu_thread_create(&t[i], VX_DESC(entry), 40 + i, 1000, 0x4000,
                                            VX_THREAD_JOINABLE, "argaddr");
        vx_printf("create %u: %08X\n", i, rc);
    }
    for (uint32_t i = 0; i < THREADS; ++i) sys_ppu_thread_join(t[i], &status[i]);
    vx_printf("statuses %llu %llu %llu\n", (unsigned long long)status[0],
              (unsigned long long)status[1], (unsigned long long)status[2]);
    uint64_t u[2], s[2] = {0, 0};
    for (uint32_t i = 0; i < 2; ++i)
        sys_ppu_thread_create(&u[i], VX_DESC(entry_last), 5 + i, 1000, 0x1000, VX_THREAD_JOINABLE,
                              "lastarg");
    for (uint32_t i = 0; i < 2; ++i) sys_ppu_thread_join(u[i], &s[i]);
    vx_printf("last argument homed: %llu %llu\n", (unsigned long long)s[0], (unsigned long long)s[1]);
    return 0;
}
