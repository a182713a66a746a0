/* The built-in demo game: a small guest program that shows what the runner runs today. It prints
 * through the console, computes something real on the way (a checksum, a sort, a bit of floating
 * point and a vector), calls a firmware import, reads a data file of its game folder through cellFs,
 * then draws through GCM with the SDK's command writer on two 1280 x 720 A8R8G8B8 display buffers:
 * a clear, three flat-coloured triangles, a quad with a linear texture, a quad with a 64 x 64 texture
 * it swizzles itself, and a render-to-texture pass (a 256 x 256 target cleared and drawn, then
 * sampled by a display quad). Filtering is nearest. The same picture is flipped a few times, then it
 * exits with 0. */
#include "vx_gcm.h"
#include "vx_lv2.h"
#include "vx_sdk.h"
#include "demo_ucode.h"

VX_IMPORT(int32_t, cellSysmoduleInitialize, (void));
VX_IMPORT(int32_t, cellFsOpen, (const char *path, int32_t flags, uint32_t *fd, const void *arg, uint64_t size));
VX_IMPORT(int32_t, cellFsRead, (uint32_t fd, void *buf, uint64_t nbytes, uint64_t *nread));
VX_IMPORT(int32_t, cellFsClose, (uint32_t fd));

static uint32_t crc32(const uint8_t *p, uint32_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

static void sort(int32_t *v, int n) {
    for (int i = 1; i < n; i++) {
        int32_t x = v[i];
        int j = i - 1;
        while (j >= 0 && v[j] > x) {
            v[j + 1] = v[j];
            j--;
        }
        v[j + 1] = x;
    }
}

/* ---- Drawing ---------------------------------------------------------------------------------- */

#define DISPLAY0 0x00800000u   /* the two display buffers, 1280 x 720 x 4 bytes */
#define DISPLAY1 0x00C00000u
#define TARGET 0x01000000u     /* the render-to-texture target, 256 x 256 x 4 bytes */
#define POS 0x01400000u        /* float4 positions (attribute 0) */
#define COL 0x01410000u        /* u8 x 4 colours (attribute 3) */
#define TC 0x01420000u         /* float2 texture coordinates (attribute 8) */
#define FP_COLOUR 0x01430000u
#define FP_TEXTURE 0x01430100u
#define TEX_LINEAR 0x01440000u /* 4 x 4 linear A8R8G8B8 */
#define TEX_SWIZZLED 0x01450000u /* 64 x 64 swizzled A8R8G8B8 */
#define WIDTH 1280u
#define HEIGHT 720u

static vx_addr g_current_context;
static vx_gcm_writer w;
static uint32_t g_ref;
static uint8_t *g_local;
static uint32_t g_vertices;

static void m(uint32_t method, uint32_t value) {
    vx_gcm_method1(&w, method, value);
}

/* A vertex at pixel (x, y) of a width x height target. */
static void vertex(float x, float y, float tw, float th, uint32_t rgba, float u, float v) {
    float *p = (float *)(g_local + POS + 16 * g_vertices);
    p[0] = x / tw * 2.0f - 1.0f;
    p[1] = 1.0f - y / th * 2.0f;
    p[2] = 0.5f;
    p[3] = 1.0f;
    uint8_t *c = g_local + COL + 4 * g_vertices;
    c[0] = (uint8_t)(rgba >> 24);
    c[1] = (uint8_t)(rgba >> 16);
    c[2] = (uint8_t)(rgba >> 8);
    c[3] = (uint8_t)rgba;
    float *t = (float *)(g_local + TC + 8 * g_vertices);
    t[0] = u;
    t[1] = v;
    g_vertices++;
}

static void draw_triangles(uint32_t first, uint32_t count) {
    m(VX_RSX_BEGIN_END, VX_RSX_PRIMITIVE_TRIANGLES);
    m(VX_RSX_DRAW_ARRAYS, (count - 1) << 24 | first);
    m(VX_RSX_BEGIN_END, 0);
}

/* Two triangles covering a rectangle with texture coordinates 0..1; the first vertex. */
static uint32_t rect(float x0, float y0, float x1, float y1, float tw, float th, uint32_t rgba) {
    uint32_t first = g_vertices;
    vertex(x0, y0, tw, th, rgba, 0, 0);
    vertex(x1, y0, tw, th, rgba, 1, 0);
    vertex(x0, y1, tw, th, rgba, 0, 1);
    vertex(x1, y0, tw, th, rgba, 1, 0);
    vertex(x1, y1, tw, th, rgba, 1, 1);
    vertex(x0, y1, tw, th, rgba, 0, 1);
    return first;
}

static void surface(uint32_t offset, uint32_t sw, uint32_t sh) {
    m(VX_RSX_SURFACE_FORMAT, 8);  /* A8R8G8B8, no depth */
    m(VX_RSX_SURFACE_CLIP_HORIZONTAL, sw << 16);
    m(VX_RSX_SURFACE_CLIP_VERTICAL, sh << 16);
    m(VX_RSX_SURFACE_PITCH_A, sw * 4);
    m(VX_RSX_SURFACE_COLOR_AOFFSET, offset);
    m(VX_RSX_SURFACE_ZETA_OFFSET, 0);
    m(VX_RSX_SURFACE_COLOR_TARGET, 1);
    m(VX_RSX_VIEWPORT_HORIZONTAL, sw << 16);
    m(VX_RSX_VIEWPORT_VERTICAL, sh << 16);
}

/* Unit 0: an A8R8G8B8 texture of local memory (linear with a pitch, else swizzled), nearest, clamped. */
static void texture(uint32_t offset, uint32_t tw, uint32_t th, uint32_t pitch) {
    uint32_t format_byte = pitch != 0 ? 0xA5u : 0x85u;
    m(VX_RSX_TEXTURE_OFFSET(0), offset);
    m(VX_RSX_TEXTURE_FORMAT(0), 1u | 2u << 4 | format_byte << 8 | 1u << 16);
    m(VX_RSX_TEXTURE_ADDRESS(0), 3u | 3u << 8 | 3u << 16);
    m(VX_RSX_TEXTURE_CONTROL0(0), 0x80000000u);
    m(VX_RSX_TEXTURE_CONTROL1(0), 0xAAE4u);
    m(VX_RSX_TEXTURE_FILTER(0), 0x01010000u);
    m(VX_RSX_TEXTURE_IMAGE_RECT(0), tw << 16 | th);
    m(VX_RSX_TEXTURE_CONTROL3(0), pitch);
}

static void put_argb(uint8_t *p, uint32_t argb) {
    p[0] = (uint8_t)(argb >> 24);
    p[1] = (uint8_t)(argb >> 16);
    p[2] = (uint8_t)(argb >> 8);
    p[3] = (uint8_t)argb;
}

/* The Morton index of (x, y) in a square power-of-two texture. */
static uint32_t morton(uint32_t x, uint32_t y) {
    uint32_t i = 0;
    for (uint32_t k = 0; k < 16; k++) i |= ((x >> k) & 1u) << (2 * k) | ((y >> k) & 1u) << (2 * k + 1);
    return i;
}

static void setup_scene(void) {
    vx_gcm_config cfg;
    cellGcmGetConfiguration(VX_ADDR(&cfg));
    g_local = (uint8_t *)(uintptr_t)cfg.local_address;
    for (uint32_t i = 0; i < sizeof demo_fp_colour; i++) g_local[FP_COLOUR + i] = demo_fp_colour[i];
    for (uint32_t i = 0; i < sizeof demo_fp_texture; i++) g_local[FP_TEXTURE + i] = demo_fp_texture[i];
    /* The linear texture: a 4 x 4 checker of white and orange, rows 16 bytes apart. */
    for (uint32_t y = 0; y < 4; y++)
        for (uint32_t x = 0; x < 4; x++)
            put_argb(g_local + TEX_LINEAR + 16 * y + 4 * x, ((x + y) & 1) != 0 ? 0xFFFF8000u : 0xFFFFFFFFu);
    /* The swizzled texture: four 32 x 32 quadrants (cyan, magenta / yellow, dark grey). */
    static const uint32_t quadrant[4] = {0xFF00FFFFu, 0xFFFF00FFu, 0xFFFFFF00u, 0xFF404040u};
    for (uint32_t y = 0; y < 64; y++)
        for (uint32_t x = 0; x < 64; x++)
            put_argb(g_local + TEX_SWIZZLED + 4 * morton(x, y), quadrant[(y / 32) * 2 + x / 32]);

    m(VX_RSX_VERTEX_DATA_ARRAY_OFFSET(0), POS);
    m(VX_RSX_VERTEX_DATA_ARRAY_FORMAT(0), 2 | 4 << 4 | 16 << 8);
    m(VX_RSX_VERTEX_DATA_ARRAY_OFFSET(3), COL);
    m(VX_RSX_VERTEX_DATA_ARRAY_FORMAT(3), 4 | 4 << 4 | 4 << 8);
    m(VX_RSX_VERTEX_DATA_ARRAY_OFFSET(8), TC);
    m(VX_RSX_VERTEX_DATA_ARRAY_FORMAT(8), 2 | 2 << 4 | 8 << 8);
    m(VX_RSX_TRANSFORM_PROGRAM_LOAD, 0);
    for (uint32_t i = 0; i < sizeof demo_vp / 4; i++) m(VX_RSX_TRANSFORM_PROGRAM + 4 * i, demo_vp[i]);
    m(VX_RSX_TRANSFORM_PROGRAM_START, 0);
    m(VX_RSX_COLOR_MASK, 0x01010101u);
}

/* One frame into display buffer `buffer`, then its flip. */
static void draw_frame(uint32_t buffer) {
    g_vertices = 0;
    /* The render-to-texture pass: a yellow-green target with a magenta triangle. */
    surface(TARGET, 256, 256);
    m(VX_RSX_COLOR_CLEAR_VALUE, 0xFF80C000u);
    m(VX_RSX_CLEAR_SURFACE, 0xF0);
    m(VX_RSX_SHADER_PROGRAM, FP_COLOUR | 1);
    uint32_t t = g_vertices;
    vertex(128, 32, 256, 256, 0xFF00FFFFu, 0, 0);
    vertex(224, 224, 256, 256, 0xFF00FFFFu, 0, 0);
    vertex(32, 224, 256, 256, 0xFF00FFFFu, 0, 0);
    draw_triangles(t, 3);

    /* The display: a dark blue clear and three flat triangles. */
    surface(buffer != 0 ? DISPLAY1 : DISPLAY0, WIDTH, HEIGHT);
    m(VX_RSX_COLOR_CLEAR_VALUE, 0xFF102040u);
    m(VX_RSX_CLEAR_SURFACE, 0xF0);
    static const uint32_t colours[3] = {0xFF0000FFu, 0x00FF00FFu, 0x0000FFFFu};
    for (uint32_t i = 0; i < 3; i++) {
        float x = 80.0f + 200.0f * (float)i;
        uint32_t first = g_vertices;
        vertex(x + 80, 80, WIDTH, HEIGHT, colours[i], 0, 0);
        vertex(x + 160, 260, WIDTH, HEIGHT, colours[i], 0, 0);
        vertex(x, 260, WIDTH, HEIGHT, colours[i], 0, 0);
        draw_triangles(first, 3);
    }
    /* The textured quads: linear, swizzled, and the render-to-texture target. */
    m(VX_RSX_SHADER_PROGRAM, FP_TEXTURE | 1);
    texture(TEX_LINEAR, 4, 4, 16);
    draw_triangles(rect(80, 360, 320, 600, WIDTH, HEIGHT, 0xFFFFFFFFu), 6);
    texture(TEX_SWIZZLED, 64, 64, 0);
    draw_triangles(rect(440, 360, 680, 600, WIDTH, HEIGHT, 0xFFFFFFFFu), 6);
    texture(TARGET, 256, 256, 1024);
    draw_triangles(rect(800, 120, 1200, 520, WIDTH, HEIGHT, 0xFFFFFFFFu), 6);

    _cellGcmSetFlipCommand(VX_ADDR(w.ctx), buffer);
    vx_gcm_set_reference(&w, ++g_ref);
    vx_gcm_flush(&w);
    vx_gcm_wait_ref(&w, g_ref);
    while (cellGcmGetFlipStatus() != 0) sys_timer_usleep(200);
}

static void draw_frames(void) {
    int32_t rc = vx_gcm_open(&w, &g_current_context, 0x10000, 0x100000, 0);
    vx_printf("[demo] GCM opened -> %d\n", rc);
    if (rc != 0) return;
    cellGcmSetDisplayBuffer(0, DISPLAY0, WIDTH * 4, WIDTH, HEIGHT);
    cellGcmSetDisplayBuffer(1, DISPLAY1, WIDTH * 4, WIDTH, HEIGHT);
    setup_scene();
    for (uint32_t frame = 0; frame < 4; frame++) draw_frame(frame & 1);
    vx_printf("[demo] drew and flipped 4 frames\n");
}

int main(int argc, char **argv) {
    vx_printf("[demo] Quorlin demo starting (argc=%d, argv[0]=%s)\n", argc, argc > 0 ? argv[0] : "?");

    int32_t rc = cellSysmoduleInitialize();
    vx_printf("[demo] cellSysmoduleInitialize -> %d\n", rc);

    static uint8_t data[4096];
    for (uint32_t i = 0; i < sizeof data; i++) data[i] = (uint8_t)(i * 7 + 3);
    vx_printf("[demo] crc32 of 4 KiB: 0x%08x\n", crc32(data, sizeof data));

    int32_t v[16];
    uint32_t seed = 12345;
    for (int i = 0; i < 16; i++) {
        seed = seed * 1103515245u + 12345u;
        v[i] = (int32_t)(seed >> 16) % 1000;
    }
    sort(v, 16);
    vx_printf("[demo] sorted: %d %d %d ... %d\n", v[0], v[1], v[2], v[15]);

    double x = 1.0;
    for (int i = 0; i < 20; i++) x = x - (x * x - 2.0) / (2.0 * x);
    vx_printf("[demo] sqrt(2) by Newton: %f\n", x);

    /* demo.txt is packaged beside the EBOOT. */
    static char text[256];
    uint32_t fd = 0;
    uint64_t got = 0;
    int32_t fs = cellFsOpen("/dev_bdvd/PS3_GAME/USRDIR/demo.txt", 0, &fd, 0, 0);
    if (fs == 0) {
        fs = cellFsRead(fd, text, sizeof text - 1, &got);
        cellFsClose(fd);
    }
    if (fs == 0) {
        text[got] = '\0';
        uint32_t len = (uint32_t)got;
        if (len > 0 && text[len - 1] == '\n') text[--len] = '\0';
        vx_printf("[demo] demo.txt through cellFs: %u bytes, crc32 0x%08x: %s\n", (uint32_t)got,
                  crc32((const uint8_t *)text, len), text);
    } else {
        vx_printf("[demo] demo.txt through cellFs failed: 0x%08x\n", (uint32_t)fs);
    }

    draw_frames();
    /* The window stays up a moment with the last picture. */
    sys_timer_usleep(1000000);
    vx_printf("[demo] all done, exiting with 0\n");
    return 0;
}
