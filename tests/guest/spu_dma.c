/* An SPU thread moves data by DMA: a GET with a fence, a barrier, a PUT with one, a DMA list whose
 * second element stalls until the SPU acknowledges it, SDCRZ of 128 bytes and a refused one of 200,
 * and the tag status after each; the PPU checks the bytes and reads the thread's local store. */
#include "vx_sdk.h"
#include "vx_spu.h"

extern const unsigned char vx_spu_dma_elf[];
extern const unsigned int vx_spu_dma_elf_size;

static uint8_t g_in[512] __attribute__((aligned(128)));
static uint8_t g_out[0x400] __attribute__((aligned(128)));
static vx_spu_image g_img;
static vx_spu_args g_args;

static void put32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static uint32_t get32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static int same(const uint8_t *a, const uint8_t *b, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return 0;
    return 1;
}

int main(void) {
    for (uint32_t i = 0; i < 256; ++i) g_in[i] = (uint8_t)(i * 7 + 1);
    /* The list: 64 bytes to out + 0x100, 64 (stall and notify) to out + 0x140, 128 to out + 0x180. */
    uint8_t *list = g_in + 0x100;
    put32(list, 64);
    put32(list + 4, VX_ADDR(g_out) + 0x100);
    put32(list + 8, 0x80000000u | 64);
    put32(list + 12, VX_ADDR(g_out) + 0x140);
    put32(list + 16, 128);
    put32(list + 20, VX_ADDR(g_out) + 0x180);
    for (uint32_t i = 0; i < 128; ++i) g_out[0x300 + i] = 0xFF;

    vx_printf("import: %08X\n", vx_spu_image_import(&g_img, vx_spu_dma_elf, 0));
    uint32_t gid = 0, tid = 0;
    vx_printf("group create: %08X\n", sys_spu_thread_group_create(&gid, 1, 100, 0));
    g_args.arg[0] = VX_SPU_ARG(VX_ADDR(g_in));
    g_args.arg[1] = VX_SPU_ARG(VX_ADDR(g_out));
    vx_printf("thread init: %08X\n", sys_spu_thread_initialize(&tid, gid, 0, &g_img, &g_args));
    vx_printf("start: %08X\n", sys_spu_thread_group_start(gid));
    uint32_t cause = 0;
    int32_t status = 0;
    vx_printf("join: %08X cause %u\n", sys_spu_thread_group_join(gid, &cause, &status), cause);

    vx_printf("GET then PUT copied the 256 bytes: %s\n", same(g_out, g_in, 256) ? "yes" : "no");
    vx_printf("the list's three elements landed: %s\n", same(g_out + 0x100, g_in, 256) ? "yes" : "no");
    uint32_t zeroed = 1;
    for (uint32_t i = 0; i < 128; ++i) zeroed &= g_out[0x300 + i] == 0;
    vx_printf("SDCRZ cleared its 128 bytes: %s\n", zeroed ? "yes" : "no");
    static const char *const names[8] = {"GETF, wait for all", "PUTB, wait for any", "list stall status",
                                          "the stalled list's tag",  "after the acknowledge", "event status",
                                          "after SDCRZ",             "after a refused SDCRZ"};
    for (uint32_t r = 0; r < 8; ++r) vx_printf("  %s: %X\n", names[r], get32(g_out + 0x380 + 16 * r));

    /* The thread's local store after its run: its marker, then a word the PPU writes and reads back. */
    uint64_t v = 0;
    uint32_t rc = sys_spu_thread_read_ls(tid, 0x3200, &v, 4);
    vx_printf("read_ls 0x3200: %08X value %llx\n", rc, (unsigned long long)v);
    vx_printf("write_ls 8 bytes at 0x3FFF8: %08X\n", sys_spu_thread_write_ls(tid, 0x3FFF8, 0x0102030405060708ull, 8));
    rc = sys_spu_thread_read_ls(tid, 0x3FFFC, &v, 4);
    vx_printf("read_ls 0x3FFFC: %08X value %llx\n", rc, (unsigned long long)v);
    vx_printf("read_ls size 3: %08X, 4 at 0x3FFFD: %08X\n", sys_spu_thread_read_ls(tid, 0, &v, 3),
              sys_spu_thread_read_ls(tid, 0x3FFFD, &v, 4));
    vx_printf("write_ls size 16: %08X, past the end: %08X\n", sys_spu_thread_write_ls(tid, 0, 0, 16),
              sys_spu_thread_write_ls(tid, 0x3FFFF, 0, 2));
    vx_printf("destroy: %08X\n", sys_spu_thread_group_destroy(gid));
    return 0;
}
