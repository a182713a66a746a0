/* The command front end from a guest program: a command buffer written on the system context,
 * draws and clears that reach the (recording) backend, references, labels by both semaphore
 * releases, GET, a report into main memory, and the twelve arguments of cellGcmSetZcull read back
 * through cellGcmGetZcullInfo. The program waits on REF before it prints, so the backend's lines
 * come first. */
#include "vx_sdk.h"
#include "vx_lv2.h"
#include "vx_gcm.h"

static vx_addr g_current_context;

int main(void) {
    vx_gcm_writer w = {0, 0, 0};
    int32_t rc = vx_gcm_open(&w, &g_current_context, 0x10000, 0x100000, 0);
    vx_printf("open: %d, buffer at io 0x%X, %u bytes\n", rc, w.io_of_begin, w.ctx->end - w.ctx->begin);
    vx_printf("display buffer: %d\n", cellGcmSetDisplayBuffer(0, 0, 5120, 1280, 720));

    /* A report into main memory: 16 bytes inside the IO area, past the command buffer. */
    volatile uint32_t *report = (volatile uint32_t *)(uintptr_t)(w.ctx->begin + 0x80000);
    uint32_t report_io = w.io_of_begin + 0x80000;
    report[2] = 0x55555555u;

    uint32_t data[4];
    vx_gcm_method1(&w, VX_RSX_SURFACE_COLOR_AOFFSET, 0x00100000u);
    vx_gcm_method1(&w, VX_RSX_COLOR_CLEAR_VALUE, 0xFF204060u);
    vx_gcm_method1(&w, VX_RSX_CLEAR_SURFACE, 0xF0);
    data[0] = 0x05000000u;  /* viewport 1280 wide */
    data[1] = 0x02D00000u;
    vx_gcm_method(&w, 0, VX_RSX_VIEWPORT_HORIZONTAL, data, 2);
    vx_gcm_method1(&w, VX_RSX_BEGIN_END, VX_RSX_PRIMITIVE_TRIANGLES);
    vx_gcm_method1(&w, VX_RSX_DRAW_ARRAYS, 0x02000000u);  /* 3 vertices from 0 */
    vx_gcm_method1(&w, VX_RSX_BEGIN_END, 0);
    vx_gcm_set_reference(&w, 1);
    vx_gcm_method1(&w, VX_RSX_TEXTURE_OFFSET(2), 0x80002000u);
    vx_gcm_method1(&w, VX_RSX_BEGIN_END, VX_RSX_PRIMITIVE_TRIANGLE_STRIP);
    vx_gcm_method1(&w, VX_RSX_DRAW_INDEX_ARRAY, 0x0300000Au);  /* 4 indices from 10 */
    vx_gcm_method1(&w, VX_RSX_BEGIN_END, 0);
    vx_gcm_semaphore_release(&w, 10, 0x1234u);
    vx_gcm_backend_release(&w, 11, 0x11223344u);
    vx_gcm_method1(&w, VX_RSX_SET_CONTEXT_DMA_REPORT, VX_GCM_CONTEXT_MAIN);
    vx_gcm_method1(&w, VX_RSX_GET_REPORT, 0x01000000u | report_io);
    vx_gcm_set_reference(&w, 2);
    vx_gcm_flush(&w);
    vx_gcm_wait_ref(&w, 2);

    volatile uint32_t *label10 = (volatile uint32_t *)(uintptr_t)cellGcmGetLabelAddress(10);
    volatile uint32_t *label11 = (volatile uint32_t *)(uintptr_t)cellGcmGetLabelAddress(11);
    vx_printf("label 10: 0x%08X, label 11: 0x%08X\n", *label10, *label11);
    /* A poll of REF may publish the last reference while the walk that ran it has not yet ended
     * and published GET, so GET is given up to two seconds to follow. */
    for (int i = 0; i < 2000 && w.control->get != w.control->put; i++) sys_timer_usleep(1000);
    vx_printf("GET reached PUT: %s\n", w.control->get == w.control->put ? "yes" : "no");
    vx_printf("report: value 0x%X, zero %u, time stamped %s\n", report[2], report[3],
              (report[0] | report[1]) != 0 ? "yes" : "no");

    rc = cellGcmSetZcull(3, 0x00400000u, 1280, 720, 0x100, 2, 0, 1, 5, 0x207, 0x12, 0xFE);
    const uint32_t *z = (const uint32_t *)(uintptr_t)cellGcmGetZcullInfo(3);
    vx_printf("zcull: %d:", rc);
    for (int i = 0; i < 11; i++) vx_printf(" 0x%X", z[i]);
    vx_printf("\n");
    vx_printf("zcull 8: 0x%08X, info 8: 0x%X\n", (uint32_t)cellGcmSetZcull(8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
              cellGcmGetZcullInfo(8));
    vx_printf("tiled pitch of 0x2801: 0x%X\n", cellGcmGetTiledPitchSize(0x2801));
    return 0;
}
