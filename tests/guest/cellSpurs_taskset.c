/* cellSpurs tasks from guest code, on the hand-lifted task images: a task woken by SendSignal
 * whose lock-line store wakes this thread's event-flag wait, a signal sent before the wait, task
 * ids reused in order, a shut-down in the middle of a wait, joins, and 129 unlifted tasks. */
#include "vx_sdk.h"
#include "vx_lv2.h"
#include "vx_spurs.h"

extern const unsigned char vx_spu_task_elf[];
extern const unsigned int vx_spu_task_elf_size;
extern const unsigned char vx_spu_quick_elf[];
extern const unsigned int vx_spu_quick_elf_size;

#define WAIT_FIRST 1u
#define ADD 2u

typedef struct task_arg {
    uint32_t mode, line, value, zero;
} __attribute__((aligned(16))) task_arg;

static vx_spurs g_spurs;
static vx_spurs_taskset g_ts, g_ts2;
static vx_spurs_event_flag g_flag;
static volatile uint32_t g_counter[32] __attribute__((aligned(128)));
static task_arg g_args[4];
static uint8_t g_unlifted[512] __attribute__((aligned(128)));

static void show(const char *what, int32_t rc) { vx_printf("%s: %08X\n", what, (uint32_t)rc); }

static uint32_t task(uint32_t slot, uint32_t mode, volatile void *line, uint32_t value) {
    g_args[slot].mode = mode;
    g_args[slot].line = VX_ADDR(line);
    g_args[slot].value = value;
    uint32_t id = 999;
    int32_t rc = cellSpursCreateTask(&g_ts, &id, vx_spu_task_elf, 0, 0, 0, &g_args[slot]);
    if (rc != 0) show("create task", rc);
    return id;
}

static void join(uint32_t id) {
    int32_t code = -1;
    int32_t rc = cellSpursJoinTask(&g_ts, id, &code);
    vx_printf("join task %u: %08X exit %d\n", id, (uint32_t)rc, code);
}

int main(void) {
    show("initialize", cellSpursInitialize(&g_spurs, 1, 100, 1000, 0));
    show("create task before any taskset", cellSpursCreateTask(&g_ts, 0, vx_spu_task_elf, 0, 0, 0, 0));
    show("create taskset", cellSpursCreateTaskset(&g_spurs, &g_ts, 0x1234, 0, 1));
    show("flag", cellSpursEventFlagInitialize(&g_ts, &g_flag, 0, 0));

    /* The task waits for its signal, then ORs bit 0x0004 into the flag's events by PUTLLC. */
    uint32_t id = task(0, WAIT_FIRST, &g_flag, 0x00040000u);
    vx_printf("task id %u\n", id);
    show("signal", cellSpursSendSignal(&g_ts, id));
    uint16_t pattern = 0x0004;
    show("flag wait", cellSpursEventFlagWait(&g_flag, &pattern, 0));
    vx_printf("events seen %04X\n", pattern);
    join(id);

    /* A signal sent before the task exists is kept for its first wait; ids come in order. */
    show("early signal", cellSpursSendSignal(&g_ts, 1));
    id = task(0, WAIT_FIRST | ADD, g_counter, 5);
    uint32_t id2 = task(1, WAIT_FIRST | ADD, g_counter, 7);
    vx_printf("task ids %u %u\n", id, id2);
    join(id2);
    vx_printf("counter %u\n", g_counter[0]);
    show("signal", cellSpursSendSignal(&g_ts, id));
    join(id);
    vx_printf("counter %u\n", g_counter[0]);
    join(id2);

    /* Shut down while a task waits: its run ends in the wait, and the taskset joins. */
    id = task(2, WAIT_FIRST | ADD, g_counter, 100);
    sys_timer_usleep(20000);
    show("shutdown", cellSpursShutdownTaskset(&g_ts));
    join(id);
    show("join taskset", cellSpursJoinTaskset(&g_ts));
    vx_printf("counter %u\n", g_counter[0]);

    /* Tasks whose image has no lifted code stay enabled; the 129th finds no id. */
    for (uint32_t i = 0; i < vx_spu_quick_elf_size && i < sizeof g_unlifted; ++i) g_unlifted[i] = vx_spu_quick_elf[i];
    g_unlifted[vx_spu_quick_elf_size - 1] ^= 0x5A;
    show("second taskset", cellSpursCreateTaskset(&g_spurs, &g_ts2, 0, 0, 1));
    int32_t rc = 0;
    uint32_t made = 0;
    for (uint32_t i = 0; i < 129 && rc == 0; ++i) {
        rc = cellSpursCreateTask(&g_ts2, &id, g_unlifted, 0, 0, 0, 0);
        if (rc == 0) ++made;
    }
    vx_printf("unlifted tasks %u, then %08X\n", made, (uint32_t)rc);
    show("destroy with tasks enabled", cellSpursDestroyTaskset(&g_ts2));
    return 0;
}
