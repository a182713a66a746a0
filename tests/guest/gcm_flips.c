/* Flips requested by both firmware rows (a direct flip and a FIFO flip word), with the flip and
 * vblank handlers running on the game's own threads: the flip handler once at the request (0) and
 * once when the pump delivers the completed flip (1), both on the thread that asked. */
#include "vx_sdk.h"
#include "vx_lv2.h"
#include "vx_gcm.h"

/* Two handlers log their calls into static variables, and main compares the log with what it asked
   for. For both of its completed flips main notes g_flips, requests the flip, waits until the flip
   status is back at 0 and has show print the handler calls made since. The vblank handler counts
   and keeps the latest thread id, which main checks once three vblanks have been counted. */
static vx_addr g_current_context;
static volatile uint32_t g_flip_args[8];
static volatile uint64_t g_flip_threads[8];
static volatile uint32_t g_flips;
static volatile uint32_t g_vblanks;
static volatile uint64_t g_vblank_thread;

static void flip_handler(uint32_t arg) {
    uint64_t id = 0;
    sys_ppu_thread_get_id(&id);
    uint32_t n = g_flips;
    /* Calls past the eighth are still counted but leave no record; show stops at the same bound. */
    if (n < 8) {
        g_flip_args[n] = arg;
        g_flip_threads[n] = id;
    }
    g_flips = n + 1;
}

static void vblank_handler(uint32_t count) {
    (void)count;
    uint64_t id = 0;
    sys_ppu_thread_get_id(&id);
    g_vblank_thread = id;
    g_vblanks = g_vblanks + 1;
}

/* Polls with no time limit, so it returns only once the flip status reads 0. */
static void wait_done(void) {
    while (cellGcmGetFlipStatus() != 0) sys_timer_usleep(200);
}

static void show(const char *what, uint32_t from, uint64_t main_id) {
    vx_printf("%s: handler calls %u", what, g_flips - from);
    for (uint32_t i = from; i < g_flips && i < 8; i++)
        vx_printf(" [arg %u, asking thread %s]", g_flip_args[i], g_flip_threads[i] == main_id ? "yes" : "no");
    vx_printf("\n");
}

int main(void) {
    uint64_t main_id = 0;
    sys_ppu_thread_get_id(&main_id);
    vx_gcm_writer w = {0, 0, 0};
    vx_printf("open: %d\n", vx_gcm_open(&w, &g_current_context, 0x10000, 0x100000, 0));
    /* A buffer of 720 lines of 5120 bytes takes 0x384000 bytes, so the second at 0x400000 does not
       overlap the first. */
    vx_printf("buffers: %d %d\n", cellGcmSetDisplayBuffer(0, 0, 5120, 1280, 720),
              cellGcmSetDisplayBuffer(1, 0x400000, 5120, 1280, 720));
    /* Set before the first flip, because the flip handler already runs at the request itself. */
    cellGcmSetFlipHandler(VX_DESC(flip_handler));
    cellGcmSetVBlankHandler(VX_DESC(vblank_handler));
    vx_printf("unregistered buffer: 0x%08X\n", (uint32_t)cellGcmSetFlipCommand(5));

    uint32_t from = g_flips;
    vx_printf("direct flip: %d, waiting: %u\n", cellGcmSetFlipCommand(1), cellGcmGetFlipStatus());
    wait_done();
    vx_printf("current buffer %u\n", cellGcmGetCurrentDisplayBufferId());
    show("direct flip", from, main_id);

    from = g_flips;
    uint32_t before = w.ctx->current;
    vx_printf("fifo flip: %d, word written: %s\n", _cellGcmSetFlipCommand(VX_ADDR(w.ctx), 0),
              w.ctx->current == before + 4 && *(uint32_t *)(uintptr_t)before == VX_RSX_FLIP_WORD(0) ? "yes" : "no");
    /* The flip is just a word in the command buffer until the flush, so the wait has to follow it. */
    vx_gcm_flush(&w);
    wait_done();
    vx_printf("current buffer %u\n", cellGcmGetCurrentDisplayBufferId());
    show("fifo flip", from, main_id);

    while (g_vblanks < 3) sys_timer_usleep(1000);
    vx_printf("vblank handler on the asking thread: %s\n", g_vblank_thread == main_id ? "yes" : "no");
    return 0;
}
