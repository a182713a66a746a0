/* The font libraries as a game calls them: DejaVu Sans from the game folder (as a file and from
 * memory), scales and the glyph render with their float arguments in f1 and f2, glyphs drawn across
 * a surface's right and bottom edges and across its left and top edges, a font set, cellFontFT and
 * cellFreeType; then every row against hostile records and surfaces. Floats are printed as their
 * bit patterns. */
#include "vx_sdk.h"
#include "vx_fs.h"
#include "vx_font.h"

#define FONT_PATH "/dev_bdvd/PS3_GAME/USRDIR/DejaVuSans.ttf"

/* The size caps the later read from the file: a font over 1 MiB would arrive cut short. */
static uint8_t font_bytes[1 << 20] __attribute__((aligned(16)));
static uint8_t pixels[24 * 20];
static vx_font font;
static vx_font mem_font;
static vx_font_glyph_metrics metrics;
static vx_font_transfer transfer;
static vx_font_surface surface;
static float layout[3];

/* The expression is evaluated once, and its source text is printed as written, with macros such as
   FONT_PATH left unexpanded. Renaming an argument in a call therefore changes the program's
   output. The cast shows negative error codes as eight hex digits. */
#define ROW(expr) vx_printf("font: %-72s -> 0x%08X\n", #expr, (uint32_t)(expr))

static uint32_t bits(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

/* Reads eight floats in a row starting at width, so it depends on the record keeping them adjacent
   and in order. */
static void show_metrics(const char *what) {
    const float *m = &metrics.width;
    vx_printf("font: %s", what);
    for (int i = 0; i < 8; ++i) vx_printf(" %08X", bits(m[i]));
    vx_printf("\n");
}

static void show_surface(void) {
    for (int y = 0; y < 20; ++y) {
        vx_printf("font: |");
        for (int x = 0; x < 24; ++x) {
            uint8_t v = pixels[y * 24 + x];
            /* 0x11 is the fill that draw() puts down, so '.' marks an untouched byte, while a
               written 0 shows as '-'. A written 0x11 would also look untouched. */
            vx_printf("%c", v == 0x11 ? '.' : v < 0x40 ? '-' : v < 0xC0 ? '+' : '#');
        }
        vx_printf("|\n");
    }
    vx_printf("font: transfer %u %u %u %u %u\n", transfer.zero, transfer.bytes_per_row, transfer.bytes_per_pixel,
              transfer.width, transfer.height);
}

/* Refills the pixels and sets the whole surface record on each call, so earlier drawings and the
   altered surfaces used further down do not carry over. metrics and transfer are not cleared: if
   the render call leaves them alone, the printed transfer is that of an earlier call. */
static void draw(vx_font *f, uint32_t code, float x, float y) {
    memset(pixels, 0x11, sizeof pixels);
    surface.buffer = VX_ADDR(pixels);
    surface.bytes_per_row = 24;
    surface.bytes_per_pixel = 1;
    surface.width = 20; /* the last four bytes of every row lie outside the surface */
    surface.height = 20;
    vx_printf("font: draw U+%04X at x=%08X y=%08X\n", code, bits(x), bits(y));
    ROW(cellFontRenderCharGlyphImage(f, code, &surface, x, y, &metrics, &transfer));
    show_surface();
}

int main(void) {
    uint32_t fd = 0;
    uint64_t got = 0;
    ROW(cellFontGetRenderCharGlyphMetrics(&font, 'A', &metrics)); /* before Init */
    ROW(cellFontInit(0));
    ROW(cellFontInitializeWithRevision(0, 0));
    ROW(cellFontSetFontOpenMode(0));
    ROW(cellFontOpenFontFile(&font, FONT_PATH, 0, 0));
    vx_printf("font: record %u %u %08X %08X\n", font.id, font.fontset_type, bits(font.scale_x), bits(font.scale_y));
    /* This scale holds for the layout, metrics and draw rows of this font below, until the NaN
       scale is tried near the end. */
    ROW(cellFontSetScalePixel(&font, 18.0f, 18.0f));
    vx_printf("font: scale %08X %08X\n", bits(font.scale_x), bits(font.scale_y));
    ROW(cellFontGetHorizontalLayout(&font, layout));
    vx_printf("font: layout %08X %08X %08X\n", bits(layout[0]), bits(layout[1]), bits(layout[2]));
    ROW(cellFontGetRenderCharGlyphMetrics(&font, 'g', &metrics));
    show_metrics("metrics g");
    ROW(cellFontGetRenderCharGlyphMetricsVertical(&font, 'g', &metrics));
    show_metrics("vertical g");
    /* U+10FFFD is the last private-use code point, chosen here as one the font has no glyph for. */
    ROW(cellFontGetRenderCharGlyphMetrics(&font, 0x10FFFD, &metrics));
    show_metrics("no glyph");
    draw(&font, 'W', 8.0f, 24.0f);   /* past the right and bottom edges */
    draw(&font, 'g', -5.0f, 6.0f);   /* past the left and top edges */
    draw(&font, ' ', 2.0f, 12.0f);   /* a glyph without an outline draws nothing */

    /* If the open fails, got stays 0 and the memory font below is opened with a size of 0, so the
       failure shows in that row. */
    if (sys_fs_open(FONT_PATH, VX_FS_O_RDONLY, &fd) == 0) {
        sys_fs_read(fd, font_bytes, sizeof font_bytes, &got);
        sys_fs_close(fd);
    }
    ROW(cellFontOpenFontMemory(&mem_font, font_bytes, (uint32_t)got, 0, 0));
    memset(font_bytes, 0, sizeof font_bytes); /* the library keeps its own copy */
    ROW(cellFontSetupRenderScalePixel(&mem_font, 18.0f, 18.0f));
    /* Same letter, position and scale values as the first draw from the file, so the two pictures
       can be compared. */
    draw(&mem_font, 'W', 8.0f, 24.0f);
    ROW(cellFontSetEffectWeight(&mem_font, 1.5f));
    ROW(cellFontSetEffectSlant(&mem_font, 0.25f));
    ROW(cellFontCloseFont(&mem_font));

    uint32_t renderer = 9;
    uint32_t type = 0x18;
    vx_font set;
    ROW(cellFontOpenFontset(0, &type, &set));
    /* Unequal scales make an exchange of the two arguments visible in the metrics and the picture. */
    ROW(cellFontSetScalePixel(&set, 20.0f, 30.0f));
    ROW(cellFontGetRenderCharGlyphMetrics(&set, 'A', &metrics));
    show_metrics("font set");
    draw(&set, 'A', 2.0f, 20.0f);
    ROW(cellFontCreateRenderer(0, &renderer));
    ROW(cellFontBindRenderer(&set, renderer));
    /* Binds again while the first binding is still in place, to print the answer to a repeat. */
    ROW(cellFontBindRenderer(&set, renderer));
    ROW(cellFontUnbindRenderer(&set));
    ROW(cellFontDestroyRenderer(renderer));

    /* Hostile records, surfaces and scales. */
    void *edge = (void *)(uintptr_t)0xFFFFFFF8u;
    /* edge lies eight bytes below 4 GiB, so a longer record placed there runs past the 32-bit
       range. high is exactly 2^32: cut to 32 bits it would turn into a null pointer. */
    void *high = (void *)(uintptr_t)0x100000000ull;
    /* A copy of the open font with only the id changed, so a different answer comes from the id
       alone. */
    vx_font bad = font;
    bad.id = 8;
    ROW(cellFontOpenFontFile(0, FONT_PATH, 0, 0));
    ROW(cellFontOpenFontFile(&mem_font, 0, 0, 0));
    ROW(cellFontOpenFontFile(&mem_font, "/dev_bdvd/PS3_GAME/USRDIR/none.ttf", 0, 0));
    /* The range starts 0x1000 bytes below 4 GiB and is 0x2000 long, so its second half lies beyond
       the 32-bit range. */
    ROW(cellFontOpenFontMemory(&mem_font, (void *)(uintptr_t)0xFFFFF000u, 0x2000, 0, 0));
    ROW(cellFontOpenFontMemory(&mem_font, font_bytes, 0, 0, 0));
    ROW(cellFontOpenFontMemory((vx_font *)edge, font_bytes, 100, 0, 0));
    ROW(cellFontOpenFontset(0, 0, (vx_font *)high));
    ROW(cellFontGetRenderCharGlyphMetrics(&bad, 'A', &metrics));
    ROW(cellFontGetRenderCharGlyphMetrics(&font, 'A', (vx_font_glyph_metrics *)edge));
    ROW(cellFontGetHorizontalLayout((vx_font *)edge, layout));
    ROW(cellFontSetScalePixel(&bad, 1.0f, 1.0f));
    ROW(cellFontBindRenderer(&font, 7));
    ROW(cellFontCreateRenderer(0, (uint32_t *)high));
    surface.buffer = VX_ADDR(pixels);
    surface.bytes_per_row = -24;
    ROW(cellFontRenderCharGlyphImage(&font, 'A', &surface, 1.0f, 10.0f, &metrics, &transfer));
    /* The pitch is put back so that the next row tests the buffer address alone. From 0xFFFFFF00
       only 256 bytes remain below 4 GiB, while 20 rows of 24 bytes need 480. */
    surface.bytes_per_row = 24;
    surface.buffer = 0xFFFFFF00u;
    ROW(cellFontRenderCharGlyphImage(&font, 'A', &surface, 1.0f, 10.0f, &metrics, &transfer));
    ROW(cellFontRenderCharGlyphImage(&font, 'A', (vx_font_surface *)edge, 1.0f, 10.0f, &metrics, &transfer));
    ROW(cellFontRenderCharGlyphImage(&font, 'A', &surface, 1.0f, 10.0f, &metrics, (vx_font_transfer *)edge));
    /* 0.0f / 0.0f is a NaN, which fails every ordered comparison, so a range check written as
       "reject if too small or too large" would let it through. */
    ROW(cellFontSetScalePixel(&font, 0.0f / 0.0f, 18.0f));
    draw(&font, 'A', 2.0f, 12.0f);
    /* A glyph this large dwarfs the 20 by 20 surface, so nearly all of it has to be clipped. */
    ROW(cellFontSetScalePixel(&font, 5e5f, 5e5f));
    draw(&font, 'A', 2.0f, 12.0f);
    ROW(cellFontCloseFont(&font));
    ROW(cellFontCloseFont(&font));
    ROW(cellFontEnd());
    ROW(cellFontEnd());
    /* Asks for a font set after the library has been ended, to print that answer too. */
    ROW(cellFontOpenFontset(0, &type, &set));

    /* cellFontFT and cellFreeType. */
    uint32_t lib = 0, ft[7], image[5], code = 0;
    float fm[8];
    /* Starting at 5 shows whether the kerning call wrote its results: a written 0 differs from an
       untouched value. */
    int32_t kx = 5, ky = 5;
    ROW(cellFontFTEnd());
    /* Tried before cellFontFTInit; the same call is repeated once the library is up. */
    ROW(cellFontFTOpenFontFile(0, FONT_PATH, 0, ft));
    ROW(cellFontFTInit(0, &lib));
    ROW(cellFontFTInit(0, &lib));
    ROW(cellFontFTOpenFontFile(0, FONT_PATH, 0, ft));
    vx_printf("font: ft record %u %u %08X\n", ft[0], ft[1], ft[2]);
    ROW(cellFontFTSetFontSize(ft, 16.0f));
    vx_printf("font: ft size %08X\n", ft[2]);
    ROW(cellFontFTGetFontMetrics(ft, fm));
    vx_printf("font: ft metrics %08X %08X %08X %08X\n", bits(fm[0]), bits(fm[1]), bits(fm[2]), bits(fm[3]));
    ROW(cellFontFTGetGlyphMetrics(ft, 0, fm));
    memset(pixels, 0x11, sizeof pixels);
    image[0] = VX_ADDR(pixels);
    ROW(cellFontFTRenderGlyph(ft, 0, image));
    uint32_t zeros = 0;
    /* The buffer was filled with 0x11, so each zero byte counted here was written by the render
       call. */
    for (uint32_t i = 0; i < sizeof pixels; ++i) zeros += pixels[i] == 0;
    vx_printf("font: ft glyph %ux%u pitch %u, %u bytes cleared\n", image[1], image[2], image[3], zeros);
    /* 3e9 is above the largest int32_t, 2147483647, but still fits in a uint32_t. */
    ROW(cellFontFTSetFontSize(ft, 3e9f));
    ROW(cellFontFTRenderGlyph(ft, 0, image));
    image[0] = 0;
    ROW(cellFontFTRenderGlyph(ft, 0, image));
    ROW(cellFontFTRenderGlyph(ft, 0, (uint32_t *)edge));
    ROW(cellFontFTGetCharGlyphCode(ft, 0x263A, &code));
    vx_printf("font: glyph code %X\n", code);
    ROW(cellFontFTGetCharGlyphCode(ft, 1, 0));
    ROW(cellFontFTGetKerning(ft, 1, 2, &kx, &ky));
    vx_printf("font: kerning %d %d\n", kx, ky);
    /* Only two bytes remain below 4 GiB at this address, too few for the four-byte result; the
       second result pointer is null. */
    ROW(cellFontFTGetKerning(ft, 1, 2, (int32_t *)(uintptr_t)0xFFFFFFFEu, 0));
    ROW(cellFontFTGetFontMetrics(ft, (float *)edge));
    ROW(cellFontFTOpenFontMemory(0, font_bytes, 100, 0, (uint32_t *)edge));
    ROW(cellFontFTCloseFont(ft));
    ROW(cellFontFTCloseFont(ft));
    ROW(cellFontFTEnd());
    uint32_t version[3] = {0, 0, 0};
    /* Asked before cellFreeTypeInit, so this row shows the answer without a started library. */
    ROW(cellFreeTypeGetLibrary(&lib));
    ROW(cellFreeTypeInit(0, &lib));
    ROW(cellFreeTypeInit(0, &lib));
    ROW(cellFreeTypeGetVersion(version));
    vx_printf("font: freetype %u.%u.%u library %u\n", version[0], version[1], version[2], lib);
    ROW(cellFreeTypeGetVersion((uint32_t *)edge));
    ROW(cellFreeTypeGetLibrary((uint32_t *)high));
    ROW(cellFreeTypeEnd());
    return 0;
}
