/* The font libraries for guest programs that test them: cellFont, cellFontFT and cellFreeType, as
 * imports (defined once in src/vx_font_imports.c, which such a program lists among its sources).
 * Rows with float arguments take them as the firmware does, in f1 and f2. Guest only. */
#ifndef VX_FONT_H
#define VX_FONT_H

#if defined(VX_NATIVE)
#error "vx_font.h is for guest programs only"
#endif

#include "vx_types.h"

typedef struct vx_font {
    uint32_t id;
    uint32_t fontset_type;
    float scale_x;
    float scale_y;
} vx_font;

typedef struct vx_font_glyph_metrics {
    float width, height, h_bearing_x, h_bearing_y, h_advance, v_bearing_x, v_bearing_y, v_advance;
} vx_font_glyph_metrics;

typedef struct vx_font_surface {
    /* The pixel at column x of row y lies at buffer + y * bytes_per_row + x * bytes_per_pixel.
       With 256-byte rows and 4-byte pixels, x = 3 and y = 2 give 512 + 12 = 524. */
    vx_addr buffer;
    int32_t bytes_per_row;
    int32_t bytes_per_pixel;
    int32_t width;
    int32_t height;
} vx_font_surface;

typedef struct vx_font_transfer {
    uint32_t zero;
    uint32_t bytes_per_row;
    uint32_t bytes_per_pixel;
    uint32_t width;
    uint32_t height;
} vx_font_transfer;

int32_t cellFontInit(const void *config);
int32_t cellFontInitializeWithRevision(uint64_t revision, const void *config);
int32_t cellFontEnd(void);
int32_t cellFontOpenFontFile(vx_font *font, const char *path, uint32_t sub, uint32_t unique);
int32_t cellFontOpenFontMemory(vx_font *font, const void *data, uint32_t size, uint32_t sub, uint32_t unique);
/* library is the value that an init call such as cellFontFTInit stored in its uint32_t, converted
   to a pointer. Passing the address of that variable would hand over the wrong object. */
int32_t cellFontOpenFontset(void *library, const uint32_t *type, vx_font *font);
int32_t cellFontCloseFont(vx_font *font);
int32_t cellFontSetFontOpenMode(uint32_t mode);
int32_t cellFontCreateRenderer(void *library, uint32_t *renderer);
int32_t cellFontDestroyRenderer(uint32_t renderer);
/* Takes the renderer by value, as cellFontCreateRenderer stored it. Bind before calling
   cellFontSetupRenderScalePixel or the render functions, which work through the bound renderer,
   and unbind before destroying it. */
int32_t cellFontBindRenderer(vx_font *font, uint32_t renderer);
int32_t cellFontUnbindRenderer(vx_font *font);
int32_t cellFontSetScalePixel(vx_font *font, float w, float h);
int32_t cellFontSetupRenderScalePixel(vx_font *font, float w, float h);
int32_t cellFontSetEffectWeight(vx_font *font, float weight);
int32_t cellFontSetEffectSlant(vx_font *font, float slant);
int32_t cellFontGetHorizontalLayout(vx_font *font, float *layout);
int32_t cellFontGetRenderCharGlyphMetrics(vx_font *font, uint32_t code, vx_font_glyph_metrics *metrics);
int32_t cellFontGetRenderCharGlyphMetricsVertical(vx_font *font, uint32_t code, vx_font_glyph_metrics *metrics);
/* Under ELFv1 each float also uses up a general register position, so x and y travel in f1 and f2
   while metrics and transfer arrive in r8 and r9, not r6 and r7. */
int32_t cellFontRenderCharGlyphImage(vx_font *font, uint32_t code, vx_font_surface *surface, float x, float y,
                                     vx_font_glyph_metrics *metrics, vx_font_transfer *transfer);

int32_t cellFontFTInit(const void *config, uint32_t *library);
int32_t cellFontFTEnd(void);
int32_t cellFontFTOpenFontFile(void *library, const char *path, uint32_t sub, uint32_t *font);
int32_t cellFontFTOpenFontMemory(void *library, const void *data, uint32_t size, uint32_t sub, uint32_t *font);
/* The cellFontFT calls take the address of the handle variable, even after opening, unlike the
   renderer handles above. */
int32_t cellFontFTCloseFont(uint32_t *font);
int32_t cellFontFTSetFontSize(uint32_t *font, float size);
int32_t cellFontFTGetFontMetrics(uint32_t *font, float *metrics);
int32_t cellFontFTGetGlyphMetrics(uint32_t *font, uint32_t glyph, float *metrics);
int32_t cellFontFTRenderGlyph(uint32_t *font, uint32_t glyph, uint32_t *image);
/* Maps a character code to the glyph number that the metrics and render calls above expect; the
   cellFont functions take the character code itself. */
int32_t cellFontFTGetCharGlyphCode(uint32_t *font, uint32_t code, uint32_t *glyph);
/* The offsets are signed because kerning often pulls a pair closer together, which gives a
   negative x. */
int32_t cellFontFTGetKerning(uint32_t *font, uint32_t left, uint32_t right, int32_t *x, int32_t *y);

int32_t cellFreeTypeInit(const void *config, uint32_t *library);
int32_t cellFreeTypeEnd(void);
int32_t cellFreeTypeGetVersion(uint32_t *version);
int32_t cellFreeTypeGetLibrary(uint32_t *library);

#endif
