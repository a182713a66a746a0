/* A textured quad from a guest program, for the texture replacement roads: a 64 x 64 linear
 * A8R8G8B8 texture of local memory drawn over the whole 1280 x 720 screen in three frames, then
 * rewritten and drawn in two more. The program prints the texture's pack name, FNV-1a 64 over the
 * width, height and base format (little-endian words) and then each row's texel bytes, computed
 * here as a pack maker would. hd_textures_check.py runs it with dumps on, with an HD pack and with
 * a prompt atlas. */
#include "vx_sdk.h"
#include "vx_lv2.h"
#include "vx_gcm.h"
#include "draw_ucode.h"

static vx_addr g_current_context;
static vx_gcm_writer w;
static uint32_t g_ref;

#define POS 0x00200000u
#define COL 0x00210000u
#define TC 0x00220000u
#define TEX 0x00300000u
#define FP 0x00100000u
#define SIDE 64u

static void m(uint32_t method, uint32_t value) {
    vx_gcm_method1(&w, method, value);
}

static uint64_t fnv_bytes(uint64_t h, const uint8_t *p, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

static uint64_t fnv_le32(uint64_t h, uint32_t v) {
    uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    return fnv_bytes(h, b, 4);
}

static void flip(uint32_t buffer) {
    _cellGcmSetFlipCommand(VX_ADDR(w.ctx), buffer);
    vx_gcm_set_reference(&w, ++g_ref);
    vx_gcm_flush(&w);
    vx_gcm_wait_ref(&w, g_ref);
    while (cellGcmGetFlipStatus() != 0) sys_timer_usleep(200);
}

int main(void) {
    vx_printf("hd_textures: open %d\n", vx_gcm_open(&w, &g_current_context, 0x10000, 0x100000, 0));
    cellGcmSetDisplayBuffer(0, 0x00800000u, 5120, 1280, 720);
    cellGcmSetDisplayBuffer(1, 0x00C00000u, 5120, 1280, 720);
    vx_gcm_config cfg;
    cellGcmGetConfiguration(VX_ADDR(&cfg));
    uint8_t *local = (uint8_t *)(uintptr_t)cfg.local_address;
    /* Texels A R G B: opaque, red rising along x, green along y. */
    uint8_t *tex = local + TEX;
    for (uint32_t y = 0; y < SIDE; y++) {
        for (uint32_t x = 0; x < SIDE; x++) {
            uint8_t *t = tex + 4 * (y * SIDE + x);
            t[0] = 255;
            t[1] = (uint8_t)(x * 4);
            t[2] = (uint8_t)(y * 4);
            t[3] = 0;
        }
    }
    uint64_t h = 0xCBF29CE484222325ull;
    h = fnv_le32(h, SIDE);
    h = fnv_le32(h, SIDE);
    h = fnv_le32(h, 0x85);
    for (uint32_t y = 0; y < SIDE; y++) h = fnv_bytes(h, tex + 4 * SIDE * y, 4 * SIDE);
    vx_printf("hd_textures: hash %016llx\n", (unsigned long long)h);

    /* A quad (two triangles) over the whole screen in clip space, texture coordinates 0 to 1. */
    static const float corners[6][4] = {{-1, 1, 0, 0}, {1, 1, 1, 0}, {-1, -1, 0, 1},
                                        {1, 1, 1, 0}, {1, -1, 1, 1}, {-1, -1, 0, 1}};
    for (uint32_t i = 0; i < 6; i++) {
        float *p = (float *)(local + POS + 16 * i);
        p[0] = corners[i][0];
        p[1] = corners[i][1];
        p[2] = 0.5f;
        p[3] = 1.0f;
        float *t = (float *)(local + TC + 8 * i);
        t[0] = corners[i][2];
        t[1] = corners[i][3];
        uint8_t *c = local + COL + 4 * i;
        c[0] = c[1] = c[2] = c[3] = 255;
    }
    for (uint32_t i = 0; i < sizeof draw_fp_tex0; i++) local[FP + i] = draw_fp_tex0[i];

    m(VX_RSX_SURFACE_COLOR_AOFFSET, 0x00800000u);
    m(VX_RSX_VERTEX_DATA_ARRAY_OFFSET(0), POS);
    m(VX_RSX_VERTEX_DATA_ARRAY_FORMAT(0), 2 | 4 << 4 | 16 << 8);
    m(VX_RSX_VERTEX_DATA_ARRAY_OFFSET(3), COL);
    m(VX_RSX_VERTEX_DATA_ARRAY_FORMAT(3), 4 | 4 << 4 | 4 << 8);
    m(VX_RSX_VERTEX_DATA_ARRAY_OFFSET(8), TC);
    m(VX_RSX_VERTEX_DATA_ARRAY_FORMAT(8), 2 | 2 << 4 | 8 << 8);
    m(VX_RSX_SHADER_PROGRAM, FP | 1);
    m(VX_RSX_TRANSFORM_PROGRAM_LOAD, 0);
    for (uint32_t i = 0; i < 12; i++) m(VX_RSX_TRANSFORM_PROGRAM + 4 * i, draw_vp_tex[i]);
    m(VX_RSX_TRANSFORM_PROGRAM_START, 0);
    m(VX_RSX_VIEWPORT_HORIZONTAL, 1280u << 16);
    m(VX_RSX_VIEWPORT_VERTICAL, 720u << 16);
    /* Unit 0: linear A8R8G8B8 of local memory, one level, clamped, nearest. */
    m(VX_RSX_TEXTURE_OFFSET(0), TEX);
    m(VX_RSX_TEXTURE_FORMAT(0), 1 | 2 << 4 | 0xA5 << 8 | 1 << 16);
    m(VX_RSX_TEXTURE_ADDRESS(0), 3 | 3 << 8 | 3 << 16);
    m(VX_RSX_TEXTURE_CONTROL0(0), 0x80000000u);
    m(VX_RSX_TEXTURE_CONTROL1(0), 0xAAE4);
    m(VX_RSX_TEXTURE_FILTER(0), 0x01010000u);
    m(VX_RSX_TEXTURE_IMAGE_RECT(0), SIDE << 16 | SIDE);
    m(VX_RSX_TEXTURE_CONTROL3(0), 4 * SIDE);
    for (uint32_t frame = 0; frame < 5; frame++) {
        /* Between the third and the fourth flip the program rewrites its texture: the later
         * frames must show the new texels (A R G B = 255, 200, 50, 100). */
        if (frame == 3)
            for (uint32_t i = 0; i < SIDE * SIDE; i++) {
                uint8_t *t = tex + 4 * i;
                t[0] = 255;
                t[1] = 200;
                t[2] = 50;
                t[3] = 100;
            }
        m(VX_RSX_BEGIN_END, VX_RSX_PRIMITIVE_TRIANGLES);
        m(VX_RSX_DRAW_ARRAYS, (6u - 1) << 24 | 0);
        m(VX_RSX_BEGIN_END, 0);
        flip(frame & 1);
    }
    vx_printf("hd_textures: done\n");
    return 0;
}
