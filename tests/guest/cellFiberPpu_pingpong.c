/* cellFiberPpu: two fibers play ping-pong with signals and every step is checked against a shared
 * sequence; priorities and yields give a fixed order; an exit is joined from a fiber and from the
 * main thread; a scheduler run by another PPU thread waits for the main thread's signal; a thread
 * exit raised on a fiber ends that thread and leaves its waiting fiber tied to it; and hostile
 * arguments (garbage blocks, misaligned blocks, stacks past the window, bad out pointers) get their
 * codes without a host fault. */
#include "vx_sdk.h"
#include "vx_lv2.h"

/* Runs a series of fiber scenarios from main and prints return codes and counters; main returns 0
   whatever they are, so the verdict lies in the printed text. Each round initializes a scheduler,
   creates fibers on it, runs them, joins some and finalizes it. The fibers can't hand results
   straight to main, so they leave them in globals that main prints once the run is over. Fiber
   blocks and stacks are used again by later rounds, so a round has to be finished with them before
   the next one creates its fibers. */
VX_IMPORT(int32_t, _cellFiberPpuSchedulerAttributeInitialize, (void *attr))
VX_IMPORT(int32_t, _cellFiberPpuAttributeInitialize, (void *attr))
VX_IMPORT(int32_t, cellFiberPpuInitializeScheduler, (void *sched, const void *attr))
VX_IMPORT(int32_t, cellFiberPpuFinalizeScheduler, (void *sched))
VX_IMPORT(int32_t, cellFiberPpuCreateFiber,
          (void *sched, void *fiber, vx_addr entry, uint64_t arg, uint32_t priority, void *stack,
           uint32_t stack_size, const void *attr))
VX_IMPORT(int32_t, cellFiberPpuRunFibers, (void *sched))
VX_IMPORT(int32_t, cellFiberPpuWaitSignal, (void))
VX_IMPORT(int32_t, cellFiberPpuSendSignal, (void *fiber, uint32_t *count))
VX_IMPORT(int32_t, cellFiberPpuYield, (void))
VX_IMPORT(int32_t, cellFiberPpuExit, (uint32_t status))
VX_IMPORT(vx_addr, cellFiberPpuSelf, (void))
VX_IMPORT(int32_t, cellFiberPpuJoinFiber, (void *fiber, uint32_t *status))

#define STACK_SIZE 0x8000u
#define ROUNDS 100u

typedef struct block {
    /* Size and alignment are both 128, so every element of an array of blocks is itself correctly
       aligned. */
    uint8_t bytes[128];
} __attribute__((aligned(128))) block;

static block g_sched[3];
static block g_fiber[6];
/* A fiber that gets to run uses the stack with the same index as its block, so no two fibers of a
   round share one. */
static uint8_t g_stack[6][STACK_SIZE] __attribute__((aligned(16)));
static uint8_t g_attr[512] __attribute__((aligned(128)));

/* Makes a signed code fit %08X: -1 prints as FFFFFFFF. */
static uint32_t rc(int32_t v) { return (uint32_t)v; }

/* ---- ping-pong ------------------------------------------------------------------------------- */

static uint32_t g_step, g_out_of_order, g_bad_calls;
/* The three recorder fibers write four entries in total (10, 11, 20 and 30), so eight slots are
   enough; recorder does no bounds check. */
static uint32_t g_order[8];
static uint32_t g_order_n;

/* The counter moves on even after a mismatch, so a single lost turn makes the later steps count as
   out of order too. A full run takes 2 * 100 = 200 steps, numbered 0 to 199. */
static void step(uint32_t want) {
    if (g_step != want) ++g_out_of_order;
    ++g_step;
}

static void scribble(void) {
    /* The blocks are the guest's own: whatever it writes there must not matter. */
    for (uint32_t i = 0; i < 128; ++i) {
        g_sched[0].bytes[i] = 0xFF;
        /* The product wraps to a byte, giving a varied pattern: i = 7 gives 259, stored as 3. */
        g_fiber[0].bytes[i] = (uint8_t)(i * 37);
        g_fiber[1].bytes[i] = 0xA5;
    }
}

/* Takes the even steps: in round i it does step 2i, signals pong and sleeps until pong has done
   step 2i + 1. */
static uint64_t ping(uint64_t arg) {
    for (uint32_t i = 0; i < ROUNDS; ++i) {
        step(2 * i);
        /* Starts at a value other than the expected 0, so a call that succeeds without writing the
           count is still noticed. */
        uint32_t count = 0xFFFFFFFFu;
        if (cellFiberPpuSendSignal(&g_fiber[1], &count) != 0 || count != 0) ++g_bad_calls;
        /* Done between the send and the wait, while both fibers are unfinished, so the calls that
           follow have to work with overwritten blocks. */
        scribble();
        if (cellFiberPpuWaitSignal() != 0) ++g_bad_calls;
    }
    return arg + 1;
}

/* Waits before its first step, so it doesn't matter which of the two fibers starts first: step 0
   is still ping's. If ping's signal comes before this wait, it must stay pending or both fibers
   would hang. */
static uint64_t pong(uint64_t arg) {
    for (uint32_t i = 0; i < ROUNDS; ++i) {
        if (cellFiberPpuWaitSignal() != 0) ++g_bad_calls;
        step(2 * i + 1);
        /* Passes NULL for the count, while ping passes a real pointer, so both forms are
           exercised. */
        if (cellFiberPpuSendSignal(&g_fiber[0], NULL) != 0) ++g_bad_calls;
    }
    return arg + 2;
}

/* ---- order, exit and join ------------------------------------------------------------------------ */

static uint64_t recorder(uint64_t arg) {
    g_order[g_order_n++] = (uint32_t)arg;
    if (arg == 10) {
        /* Gives the other fibers a chance to run between entries 10 and 11; the place of 11 in the
           list shows who ran meanwhile. */
        cellFiberPpuYield();
        g_order[g_order_n++] = 11;
    }
    return arg;
}

static uint32_t g_join_rc, g_join_status, g_self_join_rc, g_nested_run_rc, g_after_exit;

static uint64_t exiter(uint64_t arg) {
    cellFiberPpuExit((uint32_t)arg);
    /* Reached only if the exit call returns, so a printed 0 means that the fiber ended inside the
       call. */
    g_after_exit = 1;
    return 0;
}

static uint64_t joiner(uint64_t arg) {
    (void)arg;
    /* Tries two calls that make no sense from inside a fiber, joining itself and running its own
       scheduler again, before the real join. Their codes are kept for main to print. */
    g_self_join_rc = rc(cellFiberPpuJoinFiber((void *)(uintptr_t)cellFiberPpuSelf(), NULL));
    g_nested_run_rc = rc(cellFiberPpuRunFibers(&g_sched[1]));
    g_join_rc = rc(cellFiberPpuJoinFiber(&g_fiber[3], &g_join_status));
    return 0;
}

/* ---- another thread -------------------------------------------------------------------------------- */

static volatile uint32_t g_waiting;

static uint64_t waiter(uint64_t arg) {
    /* Raised before the wait, so main's signal can arrive in the gap between the two lines; it has
       to be kept for the wait that follows. */
    g_waiting = 1;
    cellFiberPpuWaitSignal();
    return arg * 3;
}

static uint64_t run_thread(uint64_t sched) {
    /* The run's code becomes the thread's exit status, which main gets from sys_ppu_thread_join. */
    return rc(cellFiberPpuRunFibers((void *)(uintptr_t)sched));
}

static uint64_t thread_exiter(uint64_t arg) {
    /* Ends the thread from inside run_thread's call, so the status main sees is this argument and
       not the run's code. */
    sys_ppu_thread_exit(arg);
    return 0;
}

int main(void) {
    /* Hostile blocks and arguments first. */
    for (uint32_t i = 0; i < 128; ++i) g_sched[0].bytes[i] = 0xEE;
    vx_printf("init garbage block: %08X\n", rc(cellFiberPpuInitializeScheduler(&g_sched[0], NULL)));
    vx_printf("init again: %08X\n", rc(cellFiberPpuInitializeScheduler(&g_sched[0], NULL)));
    vx_printf("init misaligned: %08X\n",
              rc(cellFiberPpuInitializeScheduler((uint8_t *)&g_sched[1] + 4, NULL)));
    vx_printf("init null: %08X\n", rc(cellFiberPpuInitializeScheduler(NULL, NULL)));
    /* 0x40 is half of the 128-byte alignment; the other arguments are the ones the later valid
       create of ping relies on. */
    vx_printf("create misaligned: %08X\n",
              rc(cellFiberPpuCreateFiber(&g_sched[0], (uint8_t *)&g_fiber[0] + 0x40, VX_DESC(ping), 0, 0,
                                         g_stack[0], STACK_SIZE, NULL)));
    vx_printf("create stack 1023: %08X\n",
              rc(cellFiberPpuCreateFiber(&g_sched[0], &g_fiber[0], VX_DESC(ping), 0, 0, g_stack[0], 1023,
                                         NULL)));
    /* 0xFFFFF000 + 0x2000 = 0x100001000, so the stack's end lies 0x1000 bytes beyond the 32-bit
       address range. */
    vx_printf("create stack past the window: %08X\n",
              rc(cellFiberPpuCreateFiber(&g_sched[0], &g_fiber[0], VX_DESC(ping), 0, 0,
                                         (void *)(uintptr_t)0xFFFFF000u, 0x2000, NULL)));
    vx_printf("create no entry: %08X\n",
              rc(cellFiberPpuCreateFiber(&g_sched[0], &g_fiber[0], 0, 0, 0, g_stack[0], STACK_SIZE, NULL)));
    vx_printf("outside a fiber: self %08X wait %08X yield %08X exit %08X\n", cellFiberPpuSelf(),
              rc(cellFiberPpuWaitSignal()), rc(cellFiberPpuYield()), rc(cellFiberPpuExit(1)));
    vx_printf("join unknown: %08X\n", rc(cellFiberPpuJoinFiber(&g_fiber[5], NULL)));
    /* Only 128 bytes remain between this address and 2^32. */
    vx_printf("attribute past the window: %08X\n",
              rc(_cellFiberPpuAttributeInitialize((void *)(uintptr_t)0xFFFFFF80u)));
    /* A non-zero fill lets the count below show how much the two initializers clear. The records
       start at 128 and 0 of the same buffer, and bytes cleared by both count once. */
    for (uint32_t i = 0; i < 512; ++i) g_attr[i] = 0x5A;
    uint32_t r1 = rc(_cellFiberPpuAttributeInitialize(&g_attr[128]));
    uint32_t r2 = rc(_cellFiberPpuSchedulerAttributeInitialize(&g_attr[0]));
    uint32_t zeros = 0;
    for (uint32_t i = 0; i < 512; ++i) zeros += g_attr[i] == 0;
    /* Byte 384 lies 256 bytes after the start of the fiber attribute; 5A there means that neither
       call wrote to it. */
    vx_printf("attributes: %08X %08X, %u bytes zeroed, byte 384 %02X\n", r1, r2, zeros, g_attr[384]);

    /* Ping-pong. */
    vx_printf("create ping: %08X\n",
              rc(cellFiberPpuCreateFiber(&g_sched[0], &g_fiber[0], VX_DESC(ping), 100, 5, g_stack[0],
                                         STACK_SIZE, NULL)));
    vx_printf("create pong: %08X\n",
              rc(cellFiberPpuCreateFiber(&g_sched[0], &g_fiber[1], VX_DESC(pong), 200, 5, g_stack[1],
                                         STACK_SIZE, NULL)));
    /* Uses a free stack, so the only thing repeated is the fiber block. */
    vx_printf("create duplicate: %08X\n",
              rc(cellFiberPpuCreateFiber(&g_sched[0], &g_fiber[1], VX_DESC(pong), 0, 5, g_stack[2],
                                         STACK_SIZE, NULL)));
    scribble();
    vx_printf("run: %08X\n", rc(cellFiberPpuRunFibers(&g_sched[0])));
    vx_printf("ping-pong: %u steps, %u out of order, %u failed calls\n", g_step, g_out_of_order, g_bad_calls);
    uint32_t s0 = 0, s1 = 0;
    /* Each join is a statement of its own because C doesn't fix the order in which arguments are
       evaluated, and the status must be read after the call. Ping returns 100 + 1 = 101 and pong
       200 + 2 = 202. */
    uint32_t j0 = rc(cellFiberPpuJoinFiber(&g_fiber[0], &s0));
    uint32_t j1 = rc(cellFiberPpuJoinFiber(&g_fiber[1], &s1));
    vx_printf("statuses: %08X %u, %08X %u\n", j0, s0, j1, s1);
    /* A 4-byte count at 0xFFFFFFFE would run two bytes past 2^32. */
    vx_printf("send bad out pointer: %08X\n",
              rc(cellFiberPpuSendSignal(&g_fiber[0], (uint32_t *)(uintptr_t)0xFFFFFFFEu)));
    uint32_t f0 = rc(cellFiberPpuFinalizeScheduler(&g_sched[0]));
    uint32_t f1 = rc(cellFiberPpuFinalizeScheduler(&g_sched[0]));
    vx_printf("finalize: %08X, again %08X\n", f0, f1);

    /* Priorities 1, 1, 0 in that order; the first yields once. Then exit and join. */
    cellFiberPpuInitializeScheduler(&g_sched[1], NULL);
    /* Takes over the blocks and stacks of ping and pong, which is possible only because both have
       finished and their scheduler has been finalized. */
    cellFiberPpuCreateFiber(&g_sched[1], &g_fiber[0], VX_DESC(recorder), 10, 1, g_stack[0], STACK_SIZE, NULL);
    cellFiberPpuCreateFiber(&g_sched[1], &g_fiber[1], VX_DESC(recorder), 20, 1, g_stack[1], STACK_SIZE, NULL);
    cellFiberPpuCreateFiber(&g_sched[1], &g_fiber[2], VX_DESC(recorder), 30, 0, g_stack[2], STACK_SIZE, NULL);
    cellFiberPpuCreateFiber(&g_sched[1], &g_fiber[4], VX_DESC(joiner), 0, 2, g_stack[4], STACK_SIZE, NULL);
    /* Created after joiner but before the run, so its block is already a known fiber when joiner
       asks for it. */
    cellFiberPpuCreateFiber(&g_sched[1], &g_fiber[3], VX_DESC(exiter), 4242, 3, g_stack[3], STACK_SIZE, NULL);
    vx_printf("run: %08X\n", rc(cellFiberPpuRunFibers(&g_sched[1])));
    vx_printf("order:");
    for (uint32_t i = 0; i < g_order_n; ++i) vx_printf(" %u", g_order[i]);
    vx_printf("\n");
    vx_printf("join self %08X, run inside %08X, join %08X status %u, after exit %u\n", g_self_join_rc,
              g_nested_run_rc, g_join_rc, g_join_status, g_after_exit);
    uint32_t st = 0;
    vx_printf("main joins the exited fiber: %08X %u\n", rc(cellFiberPpuJoinFiber(&g_fiber[3], &st)), st);
    vx_printf("finalize: %08X\n", rc(cellFiberPpuFinalizeScheduler(&g_sched[1])));

    /* A scheduler on another thread, woken by this one. */
    cellFiberPpuInitializeScheduler(&g_sched[2], NULL);
    cellFiberPpuCreateFiber(&g_sched[2], &g_fiber[5], VX_DESC(waiter), 14, 0, g_stack[5], STACK_SIZE, NULL);
    uint64_t tid = 0;
    int32_t crc = sys_ppu_thread_create(&tid, VX_DESC(run_thread), (uint64_t)(uintptr_t)&g_sched[2], 1000,
                                        0x10000, VX_THREAD_JOINABLE, "fibers");
    vx_printf("thread create: %08X\n", rc(crc));
    while (!g_waiting) sys_ppu_thread_yield();
    /* Sent from a plain thread, not from a fiber, and to a scheduler running on another thread. */
    uint32_t send_rc = rc(cellFiberPpuSendSignal(&g_fiber[5], NULL));
    st = 0;
    /* Doesn't wait for the thread to end first, so the fiber may still be running when the join
       begins. Its status is 14 * 3 = 42. */
    uint32_t join_rc = rc(cellFiberPpuJoinFiber(&g_fiber[5], &st));
    /* 99 would show that the join left the status unwritten, which a starting value of 0 would
       hide behind a successful run. */
    uint64_t thread_status = 99;
    /* The thread has to be gone before the finalize below, since it is running that very
       scheduler. */
    uint32_t tj = sys_ppu_thread_join(tid, &thread_status);
    vx_printf("signal %08X, join %08X status %u, thread join %08X run %08X\n", send_rc, join_rc, st, tj,
              (uint32_t)thread_status);
    vx_printf("finalize: %08X\n", rc(cellFiberPpuFinalizeScheduler(&g_sched[2])));

    /* A thread exit on a fiber ends the scheduler's thread; its waiting fiber stays tied to it. */
    g_waiting = 0;
    cellFiberPpuInitializeScheduler(&g_sched[2], NULL);
    /* Nothing signals this waiter, so it never gets as far as returning 1 * 3. */
    cellFiberPpuCreateFiber(&g_sched[2], &g_fiber[5], VX_DESC(waiter), 1, 0, g_stack[5], STACK_SIZE, NULL);
    cellFiberPpuCreateFiber(&g_sched[2], &g_fiber[4], VX_DESC(thread_exiter), 77, 1, g_stack[4], STACK_SIZE,
                            NULL);
    crc = sys_ppu_thread_create(&tid, VX_DESC(run_thread), (uint64_t)(uintptr_t)&g_sched[2], 1000, 0x10000,
                                VX_THREAD_JOINABLE, "fibers");
    /* Starts at 0 so that the 77 passed to the thread exit stands out. */
    thread_status = 0;
    tj = sys_ppu_thread_join(tid, &thread_status);
    vx_printf("exit on a fiber: create %08X join %08X status %u\n", rc(crc), tj, (uint32_t)thread_status);
    st = 0;
    join_rc = rc(cellFiberPpuJoinFiber(&g_fiber[4], &st));
    /* The scheduler still holds the unfinished waiter here, so this run and the finalize after it
       show how both calls treat a fiber whose thread has ended. */
    uint32_t run_here = rc(cellFiberPpuRunFibers(&g_sched[2]));
    uint32_t fin = rc(cellFiberPpuFinalizeScheduler(&g_sched[2]));
    vx_printf("exited fiber: %08X %u; run here %08X; finalize %08X\n", join_rc, st, run_here, fin);
    return 0;
}
