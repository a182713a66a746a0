/* A command ring far smaller than the stream written into it: every time the words would pass its
 * end the writer calls the context's callback, which recycles the ring (a jump back, PUT moved,
 * a wait until the frame clock took the jump). Every draw reaches the backend in order, and REF
 * never moves backwards. */
#include "vx_sdk.h"
#include "vx_lv2.h"
#include "vx_gcm.h"

static vx_addr g_current_context;

#define DRAWS 200u

int main(void) {
    vx_gcm_writer w = {0, 0, 0};
    vx_printf("open: %d\n", vx_gcm_open(&w, &g_current_context, 0x10000, 0x100000, 0));
    /* A 4 KiB ring: the game's context is its own to shape. */
    w.ctx->end = w.ctx->begin + 0x1000;
    uint32_t wraps = 0, last_ref = 0, backwards = 0;
    for (uint32_t i = 1; i <= DRAWS; i++) {
        uint32_t before = w.ctx->current;
        vx_gcm_reserve(&w, 13);
        if (w.ctx->current < before) wraps++;
        uint32_t vertex[4] = {i, 0, 0, 0x3F800000u};
        vx_gcm_method1(&w, VX_RSX_BEGIN_END, VX_RSX_PRIMITIVE_TRIANGLES);
        vx_gcm_method(&w, 0, VX_RSX_VERTEX_DATA4F(1), vertex, 4);
        vx_gcm_method1(&w, VX_RSX_DRAW_ARRAYS, 0x02000000u | i);
        vx_gcm_method1(&w, VX_RSX_BEGIN_END, 0);
        vx_gcm_set_reference(&w, i);
        if (i % 16 == 0) vx_gcm_flush(&w);
        uint32_t ref = w.control->ref;
        if (ref < last_ref) backwards++;
        last_ref = ref;
    }
    vx_gcm_flush(&w);
    vx_gcm_wait_ref(&w, DRAWS);
    vx_printf("wraps: %u, REF went backwards: %u, REF now %u\n", wraps, backwards, w.control->ref);
    return 0;
}
