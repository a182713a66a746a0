/* Lock-line atomics between SPU threads and PPU threads: four SPU threads and three PPU threads add
 * to one 128-aligned counter (the SPUs by GETLLAR/PUTLLC, the PPUs by __atomic_fetch_add) and the
 * total is exact; a PPU store into a line an SPU reserved makes its PUTLLC fail (statuses 4, 1). */
#include "vx_sdk.h"
#include "vx_spu.h"

extern const unsigned char vx_spu_atomic_elf[];
extern const unsigned int vx_spu_atomic_elf_size;

#define SPUS 4
#define PPUS 3
#define ROUNDS 2000

static volatile uint32_t g_counter[32] __attribute__((aligned(128)));
static volatile uint32_t g_line[32] __attribute__((aligned(128)));
static volatile uint32_t g_report[16] __attribute__((aligned(128)));
static vx_spu_image g_img;
static vx_spu_args g_args[SPUS + 1];

static uint64_t adder(uint64_t arg) {
    (void)arg;
    for (uint32_t i = 0; i < ROUNDS; ++i) __atomic_fetch_add(&g_counter[0], 1, __ATOMIC_SEQ_CST);
    return 0;
}

int main(void) {
    vx_printf("import: %08X\n", vx_spu_image_import(&g_img, vx_spu_atomic_elf, 0));
    uint32_t gid = 0, tids[SPUS];
    vx_printf("group create: %08X\n", sys_spu_thread_group_create(&gid, SPUS, 100, 0));
    for (uint32_t i = 0; i < SPUS; ++i) {
        g_args[i].arg[0] = VX_SPU_ARG(VX_ADDR(g_counter));
        g_args[i].arg[1] = VX_SPU_ARG(0);
        g_args[i].arg[2] = VX_SPU_ARG(ROUNDS);
        sys_spu_thread_initialize(&tids[i], gid, i, &g_img, &g_args[i]);
    }
    uint64_t ppu[PPUS];
    vx_printf("start: %08X\n", sys_spu_thread_group_start(gid));
    for (uint32_t i = 0; i < PPUS; ++i)
        sys_ppu_thread_create(&ppu[i], VX_DESC(adder), i, 1000, 0x10000, VX_THREAD_JOINABLE, "adder");
    for (uint32_t i = 0; i < PPUS; ++i) {
        uint64_t st = 0;
        sys_ppu_thread_join(ppu[i], &st);
    }
    uint32_t cause = 0;
    int32_t status = 0;
    vx_printf("join: %08X cause %u\n", sys_spu_thread_group_join(gid, &cause, &status), cause);
    vx_printf("counter %u (expected %u)\n", g_counter[0], (SPUS + PPUS) * ROUNDS);
    sys_spu_thread_group_destroy(gid);

    /* One SPU reserves g_line, reports through g_report, and waits for a mailbox word. */
    uint32_t g2 = 0, tid = 0;
    sys_spu_thread_group_create(&g2, 1, 100, 0);
    g_args[SPUS].arg[0] = VX_SPU_ARG(VX_ADDR(g_line));
    g_args[SPUS].arg[1] = VX_SPU_ARG(1);
    g_args[SPUS].arg[3] = VX_SPU_ARG(VX_ADDR(g_report));
    sys_spu_thread_initialize(&tid, g2, 0, &g_img, &g_args[SPUS]);
    vx_printf("start: %08X\n", sys_spu_thread_group_start(g2));
    uint32_t spins = 0;
    while (g_report[0] != 1 && spins < 5000) {
        sys_timer_usleep(1000);
        ++spins;
    }
    vx_printf("the line is reserved: %s\n", g_report[0] == 1 ? "yes" : "no");
    g_line[7] = 0x1234; /* a PPU store into the reserved line */
    vx_printf("mailbox: %08X\n", sys_spu_thread_write_spu_mb(tid, 1));
    vx_printf("join: %08X\n", sys_spu_thread_group_join(g2, &cause, &status));
    vx_printf("GETLLAR status %u, PUTLLC status %u\n", g_report[4], g_report[8]);
    sys_spu_thread_group_destroy(g2);
    return 0;
}
