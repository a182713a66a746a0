/* The draw path from a guest program: command words written on the game's context with the SDK's
 * writer, walked by the frame clock into the real renderer (headless), whose replay prints each
 * frame's records. Attribute 0 holds (index, index / 4, 0.5, 1) and attribute 3 the bytes
 * (index, 255 - index, 7, 255), so every printed vertex names the guest vertex it came from.
 *
 * Frame 1: the state words; a list split in two calls (one record) and the same across two
 *          Begin/End pairs (two records); a 300-vertex strip and fan (two DRAW_ARRAYS words each,
 *          expanded as whole primitives); quads (six vertices, one quad).
 * Frame 2: indexed restart strips of 16- and 32-bit indices; an indexed list drawn twice (the
 *          second shares the first's data).
 * Frame 3: the list again; after a guest store into its vertices (once the walker passed the draw)
 *          the same draw is decoded again (the new value shows), and a repeat shares that.
 * Frame 4: 8,193 draws: the last is not recorded.
 * Only the renderer prints between the first and the last line: the program waits for each flip. */
#include "vx_sdk.h"
#include "vx_lv2.h"
#include "vx_gcm.h"
#include "draw_ucode.h"

static vx_addr g_current_context;
static vx_gcm_writer w;
static uint32_t g_ref;

#define POS 0x00200000u
#define COL 0x00210000u
#define IDX16 0x00300000u
#define IDX32 0x00310000u
#define FP 0x00100000u

static void m(uint32_t method, uint32_t value) {
    vx_gcm_method1(&w, method, value);
}

static void draw(uint32_t primitive, uint32_t first, uint32_t count) {
    m(VX_RSX_BEGIN_END, primitive);
    m(VX_RSX_DRAW_ARRAYS, (count - 1) << 24 | first);
    m(VX_RSX_BEGIN_END, 0);
}

/* A long draw as the game's writers split it: DRAW_ARRAYS words of at most 256 vertices. */
static void draw_long(uint32_t primitive, uint32_t first, uint32_t count) {
    uint32_t words[4];
    uint32_t n = 0;
    while (count > 0 && n < 4) {
        uint32_t c = count > 256 ? 256 : count;
        words[n++] = (c - 1) << 24 | first;
        first += c;
        count -= c;
    }
    m(VX_RSX_BEGIN_END, primitive);
    vx_gcm_method_ni(&w, 0, VX_RSX_DRAW_ARRAYS, words, n);
    m(VX_RSX_BEGIN_END, 0);
}

static void draw_indexed(uint32_t primitive, uint32_t first, uint32_t count) {
    m(VX_RSX_BEGIN_END, primitive);
    m(VX_RSX_DRAW_INDEX_ARRAY, (count - 1) << 24 | first);
    m(VX_RSX_BEGIN_END, 0);
}

/* The frame ends with a flip; the program goes on once the walker has passed it. */
static void flip(uint32_t buffer) {
    _cellGcmSetFlipCommand(VX_ADDR(w.ctx), buffer);
    vx_gcm_set_reference(&w, ++g_ref);
    vx_gcm_flush(&w);
    vx_gcm_wait_ref(&w, g_ref);
    while (cellGcmGetFlipStatus() != 0) sys_timer_usleep(200);
}

int main(void) {
    vx_printf("draw_records: open %d\n", vx_gcm_open(&w, &g_current_context, 0x10000, 0x100000, 0));
    cellGcmSetDisplayBuffer(0, 0x00800000u, 5120, 1280, 720);
    cellGcmSetDisplayBuffer(1, 0x00C00000u, 5120, 1280, 720);
    vx_gcm_config cfg;
    cellGcmGetConfiguration(VX_ADDR(&cfg));
    uint8_t *local = (uint8_t *)(uintptr_t)cfg.local_address;
    for (uint32_t i = 0; i < 1024; i++) {
        float *p = (float *)(local + POS + 16 * i);
        p[0] = (float)i;
        p[1] = (float)i / 4.0f;
        p[2] = 0.5f;
        p[3] = 1.0f;
        uint8_t *c = local + COL + 4 * i;
        c[0] = (uint8_t)i;
        c[1] = (uint8_t)(255 - i);
        c[2] = 7;
        c[3] = 255;
    }
    for (uint32_t i = 0; i < sizeof draw_fp_colour; i++) local[FP + i] = draw_fp_colour[i];
    /* Indices: a strip 1 2 3 | 4 5 6 in both widths, and a list 10 11 12 12 11 13. */
    static const uint16_t strip16[7] = {1, 2, 3, 0xFFFF, 4, 5, 6};
    volatile uint16_t *i16 = (volatile uint16_t *)(uintptr_t)(cfg.local_address + IDX16);
    for (uint32_t i = 0; i < 7; i++) i16[i] = strip16[i];
    static const uint16_t list16[6] = {10, 11, 12, 12, 11, 13};
    for (uint32_t i = 0; i < 6; i++) i16[16 + i] = list16[i];
    static const uint32_t strip32[7] = {1, 2, 3, 0xFFFFFFFFu, 4, 5, 6};
    volatile uint32_t *i32 = (volatile uint32_t *)(uintptr_t)(cfg.local_address + IDX32);
    for (uint32_t i = 0; i < 7; i++) i32[i] = strip32[i];

    /* The arrays, the programs and the state. */
    m(VX_RSX_SURFACE_COLOR_AOFFSET, 0x00800000u);
    m(VX_RSX_VERTEX_DATA_ARRAY_OFFSET(0), POS);
    m(VX_RSX_VERTEX_DATA_ARRAY_FORMAT(0), 2 | 4 << 4 | 16 << 8);
    m(VX_RSX_VERTEX_DATA_ARRAY_OFFSET(3), COL);
    m(VX_RSX_VERTEX_DATA_ARRAY_FORMAT(3), 4 | 4 << 4 | 4 << 8);
    m(VX_RSX_SHADER_PROGRAM, FP | 1);
    m(VX_RSX_TRANSFORM_PROGRAM_LOAD, 0);
    for (uint32_t i = 0; i < 8; i++) m(VX_RSX_TRANSFORM_PROGRAM + 4 * i, draw_vp_pass[i]);
    m(VX_RSX_TRANSFORM_PROGRAM_START, 0);
    m(VX_RSX_VIEWPORT_HORIZONTAL, 1280u << 16);
    m(VX_RSX_VIEWPORT_VERTICAL, 720u << 16);
    m(VX_RSX_BLEND_ENABLE, 1);
    m(VX_RSX_BLEND_SFACTOR, 0x03020302u);  /* source alpha */
    m(VX_RSX_BLEND_DFACTOR, 0x03030303u);  /* one minus source alpha */
    m(VX_RSX_BLEND_EQUATION, 0x800B8006u); /* colour add, alpha reverse subtract */
    m(VX_RSX_DEPTH_TEST_ENABLE, 1);
    m(VX_RSX_DEPTH_MASK, 1);
    m(VX_RSX_DEPTH_FUNC, 0x203);           /* less or equal */
    m(VX_RSX_POLYGON_OFFSET_FILL_ENABLE, 1);
    m(VX_RSX_POLYGON_OFFSET_BIAS, 0x3FC00000u);  /* 1.5: 2 units */
    m(VX_RSX_POLYGON_OFFSET_FACTOR, 0x40000000u); /* 2.0 */
    m(VX_RSX_CULL_FACE_ENABLE, 1);
    m(VX_RSX_CULL_FACE, 0x405);            /* back */
    m(VX_RSX_FRONT_FACE, 0x901);           /* counter-clockwise */
    m(VX_RSX_COLOR_MASK, 0x01010101u);
    m(VX_RSX_ALPHA_TEST_ENABLE, 1);
    m(VX_RSX_ALPHA_FUNC, 0x204);           /* greater */
    m(VX_RSX_ALPHA_REF, 0x80);

    /* Frame 1. */
    m(VX_RSX_BEGIN_END, VX_RSX_PRIMITIVE_TRIANGLES);
    m(VX_RSX_DRAW_ARRAYS, (30u - 1) << 24 | 0);
    m(VX_RSX_DRAW_ARRAYS, (30u - 1) << 24 | 30);
    m(VX_RSX_BEGIN_END, 0);
    draw(VX_RSX_PRIMITIVE_TRIANGLES, 60, 3);
    draw(VX_RSX_PRIMITIVE_TRIANGLES, 63, 3);
    draw_long(VX_RSX_PRIMITIVE_TRIANGLE_STRIP, 0, 300);
    draw_long(VX_RSX_PRIMITIVE_TRIANGLE_FAN, 0, 300);
    draw(VX_RSX_PRIMITIVE_QUADS, 100, 6);
    flip(0);

    /* Frame 2. */
    m(VX_RSX_BLEND_ENABLE, 0);
    m(VX_RSX_CULL_FACE_ENABLE, 0);
    m(VX_RSX_ALPHA_TEST_ENABLE, 0);
    m(VX_RSX_POLYGON_OFFSET_FILL_ENABLE, 0);
    m(VX_RSX_RESTART_INDEX_ENABLE, 1);
    m(VX_RSX_RESTART_INDEX, 0xFFFF);
    m(VX_RSX_INDEX_ARRAY_ADDRESS, IDX16);
    m(VX_RSX_INDEX_ARRAY_DMA, 0x10);
    draw_indexed(VX_RSX_PRIMITIVE_TRIANGLE_STRIP, 0, 7);
    m(VX_RSX_RESTART_INDEX, 0xFFFFFFFFu);
    m(VX_RSX_INDEX_ARRAY_ADDRESS, IDX32);
    m(VX_RSX_INDEX_ARRAY_DMA, 0x20);
    draw_indexed(VX_RSX_PRIMITIVE_TRIANGLE_STRIP, 0, 7);
    m(VX_RSX_RESTART_INDEX_ENABLE, 0);
    m(VX_RSX_INDEX_ARRAY_ADDRESS, IDX16);
    m(VX_RSX_INDEX_ARRAY_DMA, 0x10);
    draw_indexed(VX_RSX_PRIMITIVE_TRIANGLES, 16, 6);
    draw_indexed(VX_RSX_PRIMITIVE_TRIANGLES, 16, 6);
    flip(1);

    /* Frame 3: the list, then (once the walker has passed it) vertex 12 moves; the next draw sees it. */
    draw_indexed(VX_RSX_PRIMITIVE_TRIANGLES, 16, 6);
    vx_gcm_set_reference(&w, ++g_ref);
    vx_gcm_flush(&w);
    vx_gcm_wait_ref(&w, g_ref);
    ((volatile float *)(local + POS + 16 * 12))[0] = 1200.0f;
    draw_indexed(VX_RSX_PRIMITIVE_TRIANGLES, 16, 6);
    draw_indexed(VX_RSX_PRIMITIVE_TRIANGLES, 16, 6);
    flip(0);

    /* Frame 4. */
    for (uint32_t i = 0; i < 8193; i++) draw(VX_RSX_PRIMITIVE_TRIANGLES, i % 900, 3);
    flip(1);

    /* An empty frame: the one before it has been replayed once this flip is done. */
    flip(0);
    vx_printf("draw_records: done\n");
    return 0;
}
