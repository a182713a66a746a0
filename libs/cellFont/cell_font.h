// The font libraries: cellFont opens TrueType fonts from guest files or guest memory, measures glyphs
// and draws them into guest surfaces with stb_truetype; cellFontFT answers with metrics from the font
// size alone; cellFreeType answers its initialisation, version and library queries. A font set is a
// handle without glyph data, measured by fixed proportions and drawn as nothing.
//
// Threads: guest threads; each library has one lock, held through every call of it.
#pragma once

#include "libs/cellSysutil/sysutil_guest.h"

#include <cstdint>
#include <vector>

struct PpuContext;

// Fonts larger than this are not read (stb_truetype counts offsets in an int).
constexpr uint64_t FONT_MAX_BYTES = 256ull << 20;
// Composite glyphs nest no deeper than this, and place no more components (counted through every
// level) or points than these: stb_truetype builds every component it places and joins the copies
// one at a time.
constexpr int FONT_MAX_COMPONENT_DEPTH = 8;
constexpr uint32_t FONT_MAX_COMPONENTS = 256;
constexpr uint32_t FONT_MAX_POINTS = 65536;
// A glyph bitmap larger than this on a side is not drawn.
constexpr int32_t FONT_MAX_BITMAP_SIDE = 4096;
// Character codes above this are no characters: no font has a glyph for them.
constexpr uint32_t FONT_LAST_CODE = 0x10FFFF;

// What the file checks found: where stb_truetype will read.
struct FontCheck {
    bool valid;
    uint32_t font_start;
    uint32_t index_map;
    uint32_t loca;
    uint32_t glyf;
    uint32_t glyf_len;
    uint32_t loca_format;
    uint32_t num_glyphs;
};

// Whether stb_truetype may read this font at all (tables inside the file, the cmap subtable it will
// use intact, loca covering every glyph). Fonts with CFF outlines are not accepted.
bool font_check_file(const uint8_t *data, uint64_t len, FontCheck *out);
// Whether one glyph's outline (its extent inside glyf, contours, flags, coordinates and
// components) may be read; a glyph that fails measures as missing.
bool font_check_glyph(const uint8_t *data, uint64_t len, const FontCheck &check, uint32_t glyph);

// The glyph of a character code in a checked font stb_truetype was set up on: 0 when the font has
// none, when the code is no character, or when the glyph's outline cannot be read.
struct stbtt_fontinfo;
int font_glyph_of(const stbtt_fontinfo *info, const uint8_t *data, uint64_t len, const FontCheck &check, uint32_t code);

// The coverage bitmap of a checked glyph at a uniform scale, in a box that holds both the glyph's
// header box and its whole outline (stb_truetype's rasterizer must never meet an edge outside its
// bitmap); null when it is empty or larger than max_side on a side. The bitmap's top-left pixel
// and the header box's are returned beside it. Free with std::free.
unsigned char *font_render_glyph(const stbtt_fontinfo *info, int glyph, float scale, int max_side, int *width,
                                 int *height, int *ix0, int *iy0, int *header_ix0, int *header_iy0);

// Tests: every library back to its start.
void cellFont_reset_for_tests();

SU_ROW_DECL(cellFontInit_hle);
SU_ROW_DECL(cellFontEnd_hle);
SU_ROW_DECL(cellFontOpenFontFile_hle);
SU_ROW_DECL(cellFontOpenFontMemory_hle);
SU_ROW_DECL(cellFontOpenFontset_hle);
SU_ROW_DECL(cellFontCloseFont_hle);
SU_ROW_DECL(cellFontCreateRenderer_hle);
SU_ROW_DECL(cellFontDestroyRenderer_hle);
SU_ROW_DECL(cellFontBindRenderer_hle);
SU_ROW_DECL(cellFontUnbindRenderer_hle);
SU_ROW_DECL(cellFontGetHorizontalLayout_hle);
SU_ROW_DECL(cellFontGetRenderCharGlyphMetrics_hle);
SU_ROW_DECL(cellFontGetRenderCharGlyphMetricsVertical_hle);
SU_ROW_DECL(cellFontFTInit_hle);
SU_ROW_DECL(cellFontFTEnd_hle);
SU_ROW_DECL(cellFontFTOpenFontFile_hle);
SU_ROW_DECL(cellFontFTOpenFontMemory_hle);
SU_ROW_DECL(cellFontFTCloseFont_hle);
SU_ROW_DECL(cellFontFTGetFontMetrics_hle);
SU_ROW_DECL(cellFontFTGetGlyphMetrics_hle);
SU_ROW_DECL(cellFontFTRenderGlyph_hle);
SU_ROW_DECL(cellFontFTGetCharGlyphCode_hle);
SU_ROW_DECL(cellFontFTGetKerning_hle);
SU_ROW_DECL(cellFreeTypeInit_hle);
SU_ROW_DECL(cellFreeTypeEnd_hle);
SU_ROW_DECL(cellFreeTypeGetVersion_hle);
SU_ROW_DECL(cellFreeTypeGetLibrary_hle);

// The rows with floating-point arguments (f1, f2): override rows, which see the whole context.
void cellFontSetScalePixel_ctx(PpuContext *ctx);
void cellFontSetupRenderScalePixel_ctx(PpuContext *ctx);
void cellFontSetEffectWeight_ctx(PpuContext *ctx);
void cellFontSetEffectSlant_ctx(PpuContext *ctx);
void cellFontRenderCharGlyphImage_ctx(PpuContext *ctx);
void cellFontFTSetFontSize_ctx(PpuContext *ctx);
