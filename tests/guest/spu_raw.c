/* A raw SPU driven through its problem-state window: its program loaded by proxy GETs (found by the
 * fingerprint of the loaded code), started by RunCntl, inbound and outbound mailbox words with the
 * mailbox status, both signal registers, the stop status 0x00030002, interrupt tags with their mask
 * and status, a PPU handler thread established on the tag, and the create limit. */
#include "vx_sdk.h"
#include "vx_spu.h"

extern const unsigned char vx_spu_raw_elf[];
extern const unsigned int vx_spu_raw_elf_size;

static volatile uint32_t g_established;
static volatile uint32_t g_runs;
static volatile uint32_t g_seen_stat;
static volatile uint32_t g_seen_word;

static uint32_t be32(const unsigned char *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* The interrupt handler: runs once when created (nothing pending yet), then at every interrupt. */
static uint64_t handler(uint64_t arg) {
    (void)arg;
    while (g_established == 0) sys_timer_usleep(1000);
    uint64_t stat = 0;
    sys_raw_spu_get_int_stat(0, 2, &stat);
    if (stat != 0) {
        if ((stat & 1) != 0) {
            uint32_t w = 0;
            sys_raw_spu_read_puint_mb(0, &w);
            g_seen_word = w;
        }
        sys_raw_spu_set_int_stat(0, 2, stat);
        g_runs = g_runs + 1;
        /* Last: main reads the word and the cleared status once it has seen both bits. */
        __atomic_fetch_or(&g_seen_stat, (uint32_t)stat, __ATOMIC_RELEASE);
    }
    return 0;
}

static uint32_t out_word(void) {
    for (uint32_t spins = 0; spins < 5000 && (vx_raw_spu_read(0, VX_RAW_MBOX_STAT) & 0xFF) == 0; ++spins)
        sys_timer_usleep(1000);
    return vx_raw_spu_read(0, VX_RAW_OUT_MBOX);
}

int main(void) {
    uint32_t id = 77;
    vx_printf("create: %08X id %u\n", sys_raw_spu_create(&id), id);
    vx_printf("mailbox status before the first start: %08X\n", vx_raw_spu_read(0, VX_RAW_MBOX_STAT));
    vx_printf("MFC queue status: %08X\n", vx_raw_spu_read(0, VX_RAW_MFC_QSTATUS));

    /* The program's code block, by two proxy GETs that form one loaded range. */
    const unsigned char *ph = vx_spu_raw_elf + be32(vx_spu_raw_elf + 28);
    const uint32_t offset = be32(ph + 4), ls = be32(ph + 8), size = be32(ph + 16);
    const uint32_t half = (size / 2) & ~15u;
    vx_raw_spu_write(0, VX_RAW_MFC_LSA, ls);
    vx_raw_spu_write(0, VX_RAW_MFC_EAH, 0);
    vx_raw_spu_write(0, VX_RAW_MFC_EAL, VX_ADDR(vx_spu_raw_elf) + offset);
    vx_raw_spu_write(0, VX_RAW_MFC_SIZE_TAG, half << 16);
    vx_raw_spu_write(0, VX_RAW_MFC_CMD, 0x40);
    vx_printf("proxy command register after a GET: %08X\n", vx_raw_spu_read(0, VX_RAW_MFC_CMD));
    vx_raw_spu_write(0, VX_RAW_MFC_LSA, ls + half);
    vx_raw_spu_write(0, VX_RAW_MFC_EAL, VX_ADDR(vx_spu_raw_elf) + offset + half);
    vx_raw_spu_write(0, VX_RAW_MFC_SIZE_TAG, (size - half) << 16);
    vx_raw_spu_write(0, VX_RAW_MFC_CMD, 0x40);

    /* Interrupts: a tag of class 2, its handler thread, the mask of both bits. */
    uint32_t tag = 0;
    vx_printf("interrupt tag: %08X tag %08X\n", sys_raw_spu_create_interrupt_tag(0, 2, &tag), tag);
    uint64_t thread = 0, handle = 0;
    sys_ppu_thread_create(&thread, VX_DESC(handler), 0, 1000, 0x10000, VX_THREAD_JOINABLE, "raw_irq");
    vx_printf("establish: %08X handle %llx\n", sys_interrupt_thread_establish(&handle, tag, thread),
              (unsigned long long)handle);
    g_established = 1;
    vx_printf("set mask: %08X\n", sys_raw_spu_set_int_mask(0, 2, 0x3));
    uint64_t mask = 0;
    vx_printf("get mask: %08X mask %llx\n", sys_raw_spu_get_int_mask(0, 2, &mask), (unsigned long long)mask);

    vx_raw_spu_write(0, VX_RAW_NPC, be32(vx_spu_raw_elf + 24));
    vx_raw_spu_write(0, VX_RAW_RUN_CNTL, 1);
    for (uint32_t spins = 0; spins < 5000 && (vx_raw_spu_read(0, VX_RAW_STATUS) & 0xFF) != 8; ++spins)
        sys_timer_usleep(1000);
    vx_printf("mailbox status once it waits: %08X\n", vx_raw_spu_read(0, VX_RAW_MBOX_STAT));
    vx_raw_spu_write(0, VX_RAW_IN_MBOX, 41);
    vx_printf("answer to 41: %u\n", out_word());
    vx_printf("outbound mailbox read again: %u\n", vx_raw_spu_read(0, VX_RAW_OUT_MBOX));
    vx_raw_spu_write(0, VX_RAW_SIG1, 100);
    vx_raw_spu_write(0, VX_RAW_SIG2, 23);
    vx_printf("sum of the signals: %u\n", out_word());
    for (uint32_t spins = 0; spins < 5000 && vx_raw_spu_read(0, VX_RAW_STATUS) != 0x00030002u; ++spins)
        sys_timer_usleep(1000);
    vx_printf("status: %08X\n", vx_raw_spu_read(0, VX_RAW_STATUS));
    for (uint32_t spins = 0; spins < 5000 && __atomic_load_n(&g_seen_stat, __ATOMIC_ACQUIRE) != 3; ++spins)
        sys_timer_usleep(1000);
    vx_printf("the handler saw status bits %x and the interrupt mailbox word %08X\n", g_seen_stat, g_seen_word);
    uint64_t stat = 7;
    vx_printf("status after the handler cleared it: %08X %llx\n", sys_raw_spu_get_int_stat(0, 2, &stat),
              (unsigned long long)stat);
    uint64_t out = 7;
    vx_printf("disestablish: %08X %llx\n", sys_interrupt_thread_disestablish(handle, &out), (unsigned long long)out);
    uint64_t st = 0;
    vx_printf("the handler thread ends: %08X\n", sys_ppu_thread_join(thread, &st));

    /* Six raw SPUs at most. */
    uint32_t more = 0, made = 0;
    for (uint32_t k = 0; k < 5; ++k) made += sys_raw_spu_create(&more) == 0;
    vx_printf("five more: %u, a seventh: %08X\n", made, sys_raw_spu_create(&more));
    for (uint32_t k = 1; k <= 5; ++k) sys_raw_spu_destroy(k);
    vx_printf("destroy: %08X\n", sys_raw_spu_destroy(0));
    return 0;
}
