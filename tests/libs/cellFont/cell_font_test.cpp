// The font libraries on the installed DejaVu fonts: the measuring formulas against FreeType's own
// reading of the font units, font sets, drawing at a surface's edges, hostile surfaces and scales,
// cellFontFT's and cellFreeType's fixed answers, and mutated fonts that must never lead stb_truetype
// outside the bytes it was given; on a tiny font of its own, codes outside Unicode and a byte map
// longer than the font.
#include "libs/cellFont/cell_font.h"

#include "runtime/hle/hle.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H
#include <gtest/gtest.h>
#include <stb_truetype.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr const char *DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr uint32_t FONT = 0x30000000u;     // font bytes in guest memory
constexpr uint32_t REC = 0x30F00000u;      // the font record
constexpr uint32_t OUT = 0x30F10000u;      // metrics, layouts, transfers
constexpr uint32_t SURF = 0x30F20000u;     // surface record
constexpr uint32_t PIXELS = 0x31000000u;   // surface pixels

using Row = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

uint64_t call(Row row, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0) {
    return row(a, b, c, d, e, 0, 0, 0);
}

std::vector<uint8_t> file_bytes(const char *path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

float f32_at(uint32_t a) {
    uint32_t b = vm_peek32(a);
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

void set_f(PpuContext *ctx, int n, double v) {
    std::memcpy(&ctx->fpr[n], &v, 8);
}

uint64_t set_scale(float w, float h) {
    PpuContext ctx{};
    ctx.gpr[3] = REC;
    set_f(&ctx, 1, w);
    set_f(&ctx, 2, h);
    cellFontSetScalePixel_ctx(&ctx);
    return static_cast<uint32_t>(ctx.gpr[3]);
}

uint64_t render(uint32_t code, float x, float y, uint32_t surface = SURF, uint32_t metrics = OUT,
                uint32_t transfer = OUT + 0x40) {
    PpuContext ctx{};
    ctx.gpr[3] = REC;
    ctx.gpr[4] = code;
    ctx.gpr[5] = surface;
    set_f(&ctx, 1, x);
    set_f(&ctx, 2, y);
    ctx.gpr[8] = metrics;
    ctx.gpr[9] = transfer;
    cellFontRenderCharGlyphImage_ctx(&ctx);
    // Override rows leave their code sign-extended in r3.
    EXPECT_EQ(ctx.gpr[3], static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(ctx.gpr[3]))));
    return static_cast<uint32_t>(ctx.gpr[3]);
}

void surface(uint32_t buffer, int32_t pitch, int32_t bpp, int32_t w, int32_t h) {
    vm_poke32(SURF, buffer);
    vm_poke32(SURF + 4, static_cast<uint32_t>(pitch));
    vm_poke32(SURF + 8, static_cast<uint32_t>(bpp));
    vm_poke32(SURF + 12, static_cast<uint32_t>(w));
    vm_poke32(SURF + 16, static_cast<uint32_t>(h));
}

class Fonts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        cellFont_reset_for_tests();
        ASSERT_EQ(call(cellFontInit_hle), 0u);
        std::memset(vm_base + OUT, 0, 0x200);
    }
    void TearDown() override { cellFont_reset_for_tests(); }

    void open_dejavu() {
        std::vector<uint8_t> b = file_bytes(DEJAVU);
        ASSERT_FALSE(b.empty());
        std::memcpy(vm_base + FONT, b.data(), b.size());
        ASSERT_EQ(call(cellFontOpenFontMemory_hle, REC, FONT, b.size()), 0u);
        // Copied: the guest's bytes may change afterwards without touching the font.
        std::memset(vm_base + FONT, 0xA5, b.size());
    }
};

TEST_F(Fonts, MetricsFollowTheFontUnitsFreeTypeReads) {
    open_dejavu();
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face face;
    ASSERT_EQ(FT_New_Face(lib, DEJAVU, 0, &face), 0);
    const TT_HoriHeader *hhea = static_cast<const TT_HoriHeader *>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
    ASSERT_NE(hhea, nullptr);
    const float scales[][2] = {{24.0f, 24.0f}, {17.0f, 40.0f}};
    const uint32_t codes[] = {'A', 'g', 'j', 'W', '.', '0', 0xE9, 0x20AC, 0x3A9, 0x416};
    uint32_t off_by_a_pixel = 0;
    for (const auto &sc : scales) {
        ASSERT_EQ(set_scale(sc[0], sc[1]), 0u);
        EXPECT_EQ(f32_at(REC + 8), sc[0]);
        float d = sc[1] / static_cast<float>(hhea->Ascender - hhea->Descender);
        ASSERT_EQ(call(cellFontGetHorizontalLayout_hle, REC, OUT), 0u);
        EXPECT_FLOAT_EQ(f32_at(OUT), hhea->Ascender * d);
        EXPECT_FLOAT_EQ(f32_at(OUT + 4), (hhea->Ascender - hhea->Descender + hhea->Line_Gap) * d);
        EXPECT_FLOAT_EQ(f32_at(OUT + 8), sc[1]);
        for (uint32_t code : codes) {
            SCOPED_TRACE(code);
            ASSERT_EQ(FT_Load_Char(face, code, FT_LOAD_NO_SCALE), 0);
            FT_BBox box;
            FT_Outline_Get_CBox(&face->glyph->outline, &box);
            ASSERT_EQ(call(cellFontGetRenderCharGlyphMetrics_hle, REC, code, OUT), 0u);
            float ix0 = std::floor(box.xMin * d), ix1 = std::ceil(box.xMax * d);
            float iy0 = std::floor(-box.yMax * d), iy1 = std::ceil(-box.yMin * d);
            float got[8];
            for (int i = 0; i < 8; ++i) got[i] = f32_at(OUT + 4 * i);
            // The header box may lie one font unit off the outline: allow one pixel there.
            if (std::fabs(got[0] - (ix1 - ix0)) > 0 || std::fabs(got[1] - (iy1 - iy0)) > 0) ++off_by_a_pixel;
            EXPECT_NEAR(got[0], ix1 - ix0, 1.0f);
            EXPECT_NEAR(got[1], iy1 - iy0, 1.0f);
            EXPECT_NEAR(got[2], face->glyph->metrics.horiBearingX * d, 1.0f);
            EXPECT_NEAR(got[3], -iy0, 1.0f);
            EXPECT_FLOAT_EQ(got[4], face->glyph->metrics.horiAdvance * d);
            EXPECT_EQ(got[5], 0.0f);
            EXPECT_EQ(got[6], 0.0f);
            EXPECT_NEAR(got[7], iy1 - iy0, 1.0f);
            // The vertical call swaps the two triples.
            ASSERT_EQ(call(cellFontGetRenderCharGlyphMetricsVertical_hle, REC, code, OUT + 0x80), 0u);
            for (int i = 0; i < 2; ++i) EXPECT_EQ(f32_at(OUT + 0x80 + 4 * i), got[i]);
            for (int i = 2; i < 5; ++i) {
                EXPECT_EQ(f32_at(OUT + 0x80 + 4 * i), got[i + 3]);
                EXPECT_EQ(f32_at(OUT + 0x80 + 4 * (i + 3)), got[i]);
            }
        }
    }
    EXPECT_LE(off_by_a_pixel, 4u);
    // A character the font has no glyph for: only the advance, half the width scale.
    ASSERT_EQ(call(cellFontGetRenderCharGlyphMetrics_hle, REC, 0x10FFFD, OUT), 0u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(f32_at(OUT + 4 * i), i == 4 ? 0.5f * 17.0f : 0.0f) << i;
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
}

TEST_F(Fonts, AFontSetMeasuresByProportionAndDrawsNothing) {
    vm_poke32(OUT + 0x100, 0x12);
    ASSERT_EQ(call(cellFontOpenFontset_hle, 0, OUT + 0x100, REC), 0u);
    EXPECT_EQ(vm_peek32(REC + 4), 0x12u);
    ASSERT_EQ(set_scale(20.0f, 30.0f), 0u);
    ASSERT_EQ(call(cellFontGetRenderCharGlyphMetrics_hle, REC, 'A', OUT), 0u);
    const float want[8] = {12, 24, 0, 21, 12, 0, 0, 30};
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(f32_at(OUT + 4 * i), want[i]) << i;
    ASSERT_EQ(call(cellFontGetHorizontalLayout_hle, REC, OUT), 0u);
    EXPECT_FLOAT_EQ(f32_at(OUT), 24.0f);
    EXPECT_FLOAT_EQ(f32_at(OUT + 4), 36.0f);
    EXPECT_FLOAT_EQ(f32_at(OUT + 8), 30.0f);
    std::memset(vm_base + PIXELS, 0x11, 0x1000);
    surface(PIXELS, 64, 1, 64, 64);
    ASSERT_EQ(render('A', 5, 30), 0u);
    for (int i = 0; i < 0x1000; ++i) ASSERT_EQ(vm_base[PIXELS + i], 0x11);
    EXPECT_EQ(vm_peek32(OUT + 0x40 + 4), 12u);
    EXPECT_EQ(vm_peek32(OUT + 0x40 + 12), 12u);
    EXPECT_EQ(vm_peek32(OUT + 0x40 + 16), 24u);
    // Renderers are bookkeeping: a font binds once until it is unbound.
    ASSERT_EQ(call(cellFontCreateRenderer_hle, 0, OUT + 0x100), 0u);
    uint32_t r = vm_peek32(OUT + 0x100);
    EXPECT_EQ(call(cellFontBindRenderer_hle, REC, r), 0u);
    EXPECT_EQ(call(cellFontBindRenderer_hle, REC, r), 0x80540011u);
    EXPECT_EQ(call(cellFontUnbindRenderer_hle, REC), 0u);
    EXPECT_EQ(call(cellFontBindRenderer_hle, REC, r), 0u);
    EXPECT_EQ(call(cellFontBindRenderer_hle, REC, 3), 0x80540002u);
    EXPECT_EQ(call(cellFontDestroyRenderer_hle, 4), 0x80540002u);
    // A file stb_truetype refuses opens, and then behaves like a font set.
    std::memcpy(vm_base + OUT + 0x180, "/no/such/font.ttf", 18);
    EXPECT_EQ(call(cellFontOpenFontFile_hle, REC, OUT + 0x180), 0x80540007u);
}

TEST_F(Fonts, GlyphsAreClippedAtTheSurfacesEdgesAndKeepItsUncoveredBytes) {
    open_dejavu();
    ASSERT_EQ(set_scale(32.0f, 32.0f), 0u);
    // The glyph as stb_truetype draws it at the font's scale.
    std::vector<uint8_t> font = file_bytes(DEJAVU);
    stbtt_fontinfo info;
    ASSERT_NE(stbtt_InitFont(&info, font.data(), 0), 0);
    int ascent, descent, gap;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
    float d = 32.0f / static_cast<float>(ascent - descent);
    int g = stbtt_FindGlyphIndex(&info, 'W');
    int bw, bh, xo, yo;
    unsigned char *bm = stbtt_GetGlyphBitmap(&info, d, d, g, &bw, &bh, &xo, &yo);
    ASSERT_NE(bm, nullptr);
    // A surface of 2 bytes a pixel whose glyph reaches past its right and bottom edges.
    const int32_t W = 24, H = 20, PITCH = 2 * W + 6;
    std::memset(vm_base + PIXELS, 0x11, 0x4000);
    surface(PIXELS, PITCH, 2, W, H);
    const float x = 10.0f, y = 30.0f;
    ASSERT_EQ(render('W', x, y), 0u);
    int col0 = static_cast<int>(x + f32_at(OUT + 8));
    int row0 = static_cast<int>(y - f32_at(OUT + 12));
    uint32_t drawn = 0;
    for (int32_t r = 0; r < H + 4; ++r) {
        for (int32_t c = 0; c < PITCH; ++c) {
            uint8_t got = vm_base[PIXELS + r * PITCH + c];
            uint8_t want = 0x11;
            int i = r - row0, j = c / 2 - col0;
            if (r < H && c % 2 == 0 && c / 2 < W && i >= 0 && i < bh && j >= 0 && j < bw && bm[i * bw + j] != 0)
                want = bm[i * bw + j];
            ASSERT_EQ(got, want) << r << "," << c;
            drawn += want != 0x11;
        }
    }
    EXPECT_GT(drawn, 20u);
    EXPECT_GT(col0 + bw, W);  // really clipped on the right
    EXPECT_GT(row0 + bh, H);  // and at the bottom
    EXPECT_EQ(vm_peek32(OUT + 0x40 + 4), static_cast<uint32_t>(bw));
    EXPECT_EQ(vm_peek32(OUT + 0x40 + 16), static_cast<uint32_t>(bh));
    stbtt_FreeBitmap(bm, nullptr);
}

// The image a glyph is drawn from is stb_truetype's own bitmap of it: the transfer record and the
// metrics have the box stb_truetype gives at the font's scale, and the pixels are its bitmap placed
// by the bearings. Most of these glyphs' outlines keep away from the origin (above the baseline,
// below it, right of it), where a box that took it in would be too large.
TEST_F(Fonts, AGlyphsImageIsStbTruetypesBitmapOfIt) {
    open_dejavu();
    std::vector<uint8_t> font = file_bytes(DEJAVU);
    stbtt_fontinfo info;
    ASSERT_NE(stbtt_InitFont(&info, font.data(), 0), 0);
    int ascent, descent, gap;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
    const uint32_t codes[] = {'^', '.', '_', 'A', 'g', 'j', '-', ',', '\'', '"', '~', '*', 'o', 'W', '=', ':', 'T',
                              'y', 0xB0, 0xB4, 0xB7, 0xE9, 0x2014, 0x20AC};
    const float scales[][2] = {{24.0f, 24.0f}, {17.0f, 40.0f}};
    const int32_t W = 96, H = 96;
    const float x = 20.0f, y = 60.0f;
    surface(PIXELS, W, 1, W, H);
    uint32_t away_from_origin = 0;
    for (const auto &sc : scales) {
        ASSERT_EQ(set_scale(sc[0], sc[1]), 0u);
        float d = sc[1] / static_cast<float>(ascent - descent);
        for (uint32_t code : codes) {
            SCOPED_TRACE(testing::Message() << "U+" << std::hex << code << std::dec << " at " << sc[1]);
            int g = stbtt_FindGlyphIndex(&info, static_cast<int>(code));
            ASSERT_GT(g, 0);
            int x0, y0, x1, y1;
            stbtt_GetGlyphBitmapBox(&info, g, d, d, &x0, &y0, &x1, &y1);
            away_from_origin += x0 > 0 || x1 < 0 || y0 > 0 || y1 < 0;
            int bw, bh, xo, yo;
            unsigned char *bm = stbtt_GetGlyphBitmap(&info, d, d, g, &bw, &bh, &xo, &yo);
            ASSERT_NE(bm, nullptr);
            ASSERT_EQ(bw, x1 - x0);
            ASSERT_EQ(bh, y1 - y0);
            std::memset(vm_base + PIXELS, 0x11, W * H);
            std::memset(vm_base + OUT, 0, 0x80);
            ASSERT_EQ(render(code, x, y), 0u);
            float got[8];
            for (int i = 0; i < 8; ++i) got[i] = f32_at(OUT + 4 * i);
            EXPECT_EQ(got[0], static_cast<float>(x1 - x0));
            EXPECT_EQ(got[1], static_cast<float>(y1 - y0));
            EXPECT_EQ(std::floor(got[2]), static_cast<float>(x0));  // DejaVu's side bearings are its boxes' left
            EXPECT_EQ(got[3], static_cast<float>(-y0));
            const uint32_t want_transfer[5] = {0, static_cast<uint32_t>(bw), 1, static_cast<uint32_t>(bw),
                                               static_cast<uint32_t>(bh)};
            for (int i = 0; i < 5; ++i) EXPECT_EQ(vm_peek32(OUT + 0x40 + 4 * i), want_transfer[i]) << i;
            const int col0 = static_cast<int>(x + got[2]);
            const int row0 = static_cast<int>(y - got[3]);
            ASSERT_TRUE(col0 >= 0 && col0 + bw <= W && row0 >= 0 && row0 + bh <= H);
            uint32_t drawn = 0;
            for (int32_t r = 0; r < H; ++r) {
                for (int32_t c = 0; c < W; ++c) {
                    const int i = r - row0, j = c - col0;
                    uint8_t want = 0x11;
                    if (i >= 0 && i < bh && j >= 0 && j < bw && bm[i * bw + j] != 0) want = bm[i * bw + j];
                    ASSERT_EQ(vm_base[PIXELS + r * W + c], want) << r << "," << c;
                    drawn += want != 0x11;
                }
            }
            EXPECT_GT(drawn, 0u);
            stbtt_FreeBitmap(bm, nullptr);
        }
    }
    EXPECT_GT(away_from_origin, std::size(codes));  // most of them, at both scales
}

// A glyph marks only the rows it covers as written: a watcher of the surface's pages (the texture
// cache) must not re-read a whole screen-sized surface for every character.
TEST_F(Fonts, AGlyphMarksOnlyTheRowsItCovers) {
    open_dejavu();
    ASSERT_EQ(set_scale(32.0f, 32.0f), 0u);
    const int32_t PITCH = 4096, H = 200;  // one page a row
    surface(PIXELS, PITCH, 1, 1024, H);
    const uint64_t before = vm_gen_snapshot();
    ASSERT_EQ(render('W', 100.0f, 40.0f), 0u);
    uint32_t rows_written = 0, first = H, last = 0;
    for (int32_t r = 0; r < H; ++r) {
        if (vm_page_gen[(PIXELS + static_cast<uint32_t>(r) * PITCH) >> 12].load() <= before) continue;
        rows_written++;
        first = std::min<uint32_t>(first, r);
        last = std::max<uint32_t>(last, r);
    }
    EXPECT_GT(rows_written, 10u);  // the glyph's rows
    EXPECT_LT(rows_written, 64u) << "rows " << first << ".." << last;
    EXPECT_LE(last, 48u);
}

TEST_F(Fonts, HostileSurfacesAndScalesDrawNothing) {
    open_dejavu();
    ASSERT_EQ(set_scale(32.0f, 32.0f), 0u);
    std::memset(vm_base + PIXELS, 0x11, 0x1000);
    std::memset(vm_base + 0xFFFFF000u, 0x11, 0x1000);
    struct Case {
        uint32_t buffer;
        int32_t pitch, bpp, w, h;
    };
    const Case bad[] = {
        {PIXELS, -64, 1, 64, 64},
        {PIXELS, 64, -1, 64, 64},
        {0xFFFFF000u, 64, 1, 64, 65},
        {0xFFFFF000u, 0x7FFFFFFF, 1, 2, 3},
        {PIXELS, 64, 0x7FFFFFFF, 64, 64},
    };
    for (const Case &c : bad) {
        surface(c.buffer, c.pitch, c.bpp, c.w, c.h);
        EXPECT_EQ(render('A', 10, 30), 0x80540002u);
    }
    for (int i = 0; i < 0x1000; ++i) ASSERT_EQ(vm_base[0xFFFFF000u + i], 0x11);
    // A surface that fits exactly up to the window's end draws.
    surface(0xFFFFF000u, 64, 1, 64, 64);
    ASSERT_EQ(render('A', 10, 30), 0u);
    uint32_t changed = 0;
    for (int i = 0; i < 0x1000; ++i) changed += vm_base[0xFFFFF000u + i] != 0x11;
    EXPECT_GT(changed, 0u);
    // A surface without pixels takes the call, stores nothing and marks no page as written; the
    // transfer record still has the glyph's bitmap size.
    surface(PIXELS, 64, 1, 64, 64);
    ASSERT_EQ(render('A', 10, 30), 0u);
    const uint32_t drawn_w = vm_peek32(OUT + 0x40 + 12);
    const uint32_t drawn_h = vm_peek32(OUT + 0x40 + 16);
    ASSERT_GT(drawn_w, 0u);
    std::memset(vm_base + PIXELS, 0x11, 0x1000);
    const Case empty[] = {
        {PIXELS, 0x10000, 1, 0, 64},
        {PIXELS, 64, 0x10000, 64, 0},
        {PIXELS, 64, 1, 64, INT32_MIN},
        {PIXELS, 64, 1, INT32_MIN, 64},
    };
    for (const Case &c : empty) {
        SCOPED_TRACE(c.h);
        surface(c.buffer, c.pitch, c.bpp, c.w, c.h);
        vm_poke32(OUT + 0x40 + 12, 0);
        uint64_t gen_before[64];
        for (uint32_t p = 0; p < 64; ++p) gen_before[p] = vm_page_gen[(PIXELS >> 12) + p].load();
        ASSERT_EQ(render('A', 10, 30), 0u);
        for (uint32_t p = 0; p < 64; ++p) EXPECT_EQ(vm_page_gen[(PIXELS >> 12) + p].load(), gen_before[p]) << p;
        for (int i = 0; i < 0x1000; ++i) ASSERT_EQ(vm_base[PIXELS + i], 0x11);
        EXPECT_EQ(vm_peek32(OUT + 0x40 + 12), drawn_w);
        EXPECT_EQ(vm_peek32(OUT + 0x40 + 16), drawn_h);
    }
    // Scales that are not finite and positive, or that would make a huge bitmap, draw nothing; the
    // transfer record then has the metrics' size, converted with saturation.
    surface(PIXELS, 64, 1, 64, 64);
    for (float s : {NAN, -8.0f, 0.0f, INFINITY, 1e6f, 1e30f}) {
        SCOPED_TRACE(s);
        ASSERT_EQ(set_scale(s, s), 0u);
        ASSERT_EQ(render('A', 10, 30), 0u);
        for (int i = 0; i < 0x1000; ++i) ASSERT_EQ(vm_base[PIXELS + i], 0x11);
    }
    // An origin far off the surface draws nothing (and computes no overflowing pixel position).
    ASSERT_EQ(set_scale(32.0f, 32.0f), 0u);
    for (float at : {INFINITY, -INFINITY, 1e30f, -1e30f}) {
        SCOPED_TRACE(at);
        ASSERT_EQ(render('A', at, 30), 0u);
        ASSERT_EQ(render('A', 10, at), 0u);
        for (int i = 0; i < 0x1000; ++i) ASSERT_EQ(vm_base[PIXELS + i], 0x11);
    }
    // A glyph wider than a u32 at this scale: its width saturates.
    ASSERT_EQ(set_scale(2.4e11f, 2.4e11f), 0u);
    ASSERT_EQ(render('A', 10, 30), 0u);
    EXPECT_EQ(vm_peek32(OUT + 0x40 + 4), 0xFFFFFFFFu);
    for (int i = 0; i < 0x1000; ++i) ASSERT_EQ(vm_base[PIXELS + i], 0x11);
    // Bad records and slots.
    EXPECT_EQ(render('A', 0, 0, SURF, 0xFFFFFFF0u), 0x80540002u);
    EXPECT_EQ(render('A', 0, 0, 0xFFFFFFF0u), 0x80540002u);
    vm_poke32(REC, 9);
    EXPECT_EQ(render('A', 0, 0), 0x80540002u);
    EXPECT_EQ(call(cellFontGetRenderCharGlyphMetrics_hle, REC, 'A', OUT), 0x80540002u);
    vm_poke32(REC, 0);
    EXPECT_EQ(call(cellFontGetRenderCharGlyphMetrics_hle, REC, 'A', 0xFFFFFFF0u), 0x80540002u);
    EXPECT_EQ(call(cellFontGetHorizontalLayout_hle, 0xFFFFFFF8u, OUT), 0x80540002u);
    EXPECT_EQ(call(cellFontOpenFontMemory_hle, REC, 0xFFFFF000u, 0x2000), 0x80540002u);
    EXPECT_EQ(call(cellFontCloseFont_hle, REC), 0u);
    EXPECT_EQ(call(cellFontCloseFont_hle, REC), 0x80540002u);
    EXPECT_EQ(call(cellFontEnd_hle), 0u);
    EXPECT_EQ(call(cellFontEnd_hle), 0x80540003u);
    EXPECT_EQ(call(cellFontOpenFontset_hle, 0, 0, REC), 0x80540003u);
}

TEST_F(Fonts, FontFtAndFreeTypeAnswerTheirFixedNumbers) {
    ASSERT_EQ(call(cellFontFTEnd_hle), 0u);  // without an init
    ASSERT_EQ(call(cellFontFTInit_hle, 0, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 1u);
    EXPECT_EQ(call(cellFontFTInit_hle, 0, OUT), 0x80540002u);
    std::memcpy(vm_base + OUT + 0x180, "/dev_bdvd/font.ttf", 19);
    ASSERT_EQ(call(cellFontFTOpenFontFile_hle, 0, OUT + 0x180, 0, REC), 0u);
    EXPECT_EQ(vm_peek32(REC + 4), 1u);
    EXPECT_EQ(f32_at(REC + 8), 1.0f);
    struct Case {
        float size;
        uint32_t w, rows;
    };
    for (const Case &c : {Case{16, 8, 12}, Case{3, 1, 2}, Case{1, 1, 1}}) {
        PpuContext ctx{};
        ctx.gpr[3] = REC;
        set_f(&ctx, 1, c.size);
        cellFontFTSetFontSize_ctx(&ctx);
        ASSERT_EQ(ctx.gpr[3], 0u);
        EXPECT_EQ(f32_at(REC + 8), c.size * 0.0625f);
        std::memset(vm_base + PIXELS, 0x11, 256);
        vm_poke32(OUT + 0x100, PIXELS);
        ASSERT_EQ(call(cellFontFTRenderGlyph_hle, REC, 0, OUT + 0x100), 0u);
        EXPECT_EQ(vm_peek32(OUT + 0x104), c.w);
        EXPECT_EQ(vm_peek32(OUT + 0x108), c.rows);
        EXPECT_EQ(vm_peek32(OUT + 0x10C), c.w);
        for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(vm_base[PIXELS + i], i < c.w * c.rows ? 0 : 0x11) << i;
    }
    ASSERT_EQ(call(cellFontFTGetFontMetrics_hle, REC, OUT), 0u);
    EXPECT_FLOAT_EQ(f32_at(OUT), 0.8f);
    EXPECT_FLOAT_EQ(f32_at(OUT + 4), -0.2f);
    ASSERT_EQ(call(cellFontFTGetGlyphMetrics_hle, REC, 0, OUT), 0u);
    EXPECT_FLOAT_EQ(f32_at(OUT + 20), -0.25f);
    // A glyph buffer that would leave the window.
    PpuContext big{};
    big.gpr[3] = REC;
    set_f(&big, 1, 1e6);
    cellFontFTSetFontSize_ctx(&big);
    vm_poke32(OUT + 0x100, 0xFFFF0000u);
    EXPECT_EQ(call(cellFontFTRenderGlyph_hle, REC, 0, OUT + 0x100), 0x80540003u);
    EXPECT_EQ(call(cellFontFTGetCharGlyphCode_hle, 0, 0x41, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 0x41u);
    EXPECT_EQ(call(cellFontFTGetCharGlyphCode_hle, 0, 0x41, 0), 0x80540003u);
    EXPECT_EQ(call(cellFontFTGetKerning_hle, 0, 0, 0, OUT, 0xFFFFFFFEu), 0x80540003u);
    EXPECT_EQ(call(cellFontFTCloseFont_hle, REC), 0u);
    EXPECT_EQ(vm_peek32(REC + 8), 0u);
    EXPECT_EQ(call(cellFontFTCloseFont_hle, REC), 0x80540003u);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(call(cellFontFTOpenFontMemory_hle, 0, FONT, 10, 0, REC), 0u);
    EXPECT_EQ(call(cellFontFTOpenFontMemory_hle, 0, FONT, 10, 0, REC), 0x80540006u);
    EXPECT_EQ(call(cellFontFTEnd_hle), 0u);
    EXPECT_EQ(call(cellFontFTOpenFontMemory_hle, 0, FONT, 10, 0, REC), 0x80540001u);

    EXPECT_EQ(call(cellFreeTypeGetLibrary_hle, OUT), 0x80540101u);
    ASSERT_EQ(call(cellFreeTypeInit_hle, 0, OUT), 0u);
    EXPECT_EQ(call(cellFreeTypeInit_hle, 0, OUT), 0x80540102u);
    ASSERT_EQ(call(cellFreeTypeGetVersion_hle, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT + 8), 12u);
    EXPECT_EQ(call(cellFreeTypeGetVersion_hle, 0xFFFFFFF8u), 0x80540103u);
    ASSERT_EQ(call(cellFreeTypeGetLibrary_hle, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 1u);
    EXPECT_EQ(call(cellFreeTypeEnd_hle), 0u);
}

// A copy of bytes that ends where an inaccessible page begins: a read past it faults.
struct GuardedCopy {
    uint8_t *map = nullptr;
    size_t map_len = 0;
    uint8_t *data = nullptr;
    GuardedCopy(const std::vector<uint8_t> &b) {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t body = (b.size() + page - 1) / page * page;
        map_len = body + page;
        map = static_cast<uint8_t *>(mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(map + body, page, PROT_NONE);
        data = map + body - b.size();
        std::memcpy(data, b.data(), b.size());
    }
    ~GuardedCopy() { munmap(map, map_len); }
};

// A font of two glyphs (an empty one and a square, 600 units wide, under 'A'), and any more given
// (as wide), whose character map is the one subtable given, placed last so that it ends where the
// font ends. The units are 1000 a line (ascent 800, descent -200).
std::vector<uint8_t> tiny_font(const std::vector<uint8_t> &subtable, const std::vector<std::vector<uint8_t>> &more = {}) {
    auto be16 = [](std::vector<uint8_t> &v, uint32_t x) {
        v.push_back(static_cast<uint8_t>(x >> 8));
        v.push_back(static_cast<uint8_t>(x));
    };
    auto be32 = [&](std::vector<uint8_t> &v, uint32_t x) {
        be16(v, x >> 16);
        be16(v, x & 0xFFFF);
    };
    std::vector<uint8_t> head(54, 0);
    head[1] = 1;         // version 1.0
    head[18] = 0x03;     // 1000 units an em
    head[19] = 0xE8;
    std::vector<uint8_t> hhea(36, 0);
    hhea[1] = 1;
    hhea[4] = 0x03;      // ascent 800
    hhea[5] = 0x20;
    hhea[6] = 0xFF;      // descent -200
    hhea[7] = 0x38;
    const uint8_t glyphs = static_cast<uint8_t>(2 + more.size());
    hhea[35] = glyphs;   // every glyph has its own advance
    std::vector<uint8_t> maxp = {0, 0, 0x50, 0, 0, glyphs};
    std::vector<uint8_t> hmtx;
    for (uint32_t x : {500u, 0u, 600u, 100u}) be16(hmtx, x);
    for (size_t i = 0; i < more.size(); ++i)
        for (uint32_t x : {600u, 100u}) be16(hmtx, x);
    std::vector<uint8_t> glyf;
    for (uint32_t x : {1u, 100u, 0u, 500u, 700u, 3u, 0u}) be16(glyf, x);  // contours, box, end, no code
    for (int i = 0; i < 4; ++i) glyf.push_back(1);                          // on-curve, word deltas
    for (uint32_t x : {100u, 400u, 0u, 0x10000u - 400u}) be16(glyf, x);
    for (uint32_t x : {0u, 0u, 700u, 0u}) be16(glyf, x);
    std::vector<uint8_t> loca;
    for (uint32_t x : {0u, 0u, static_cast<uint32_t>(glyf.size() / 2)}) be16(loca, x);
    for (const std::vector<uint8_t> &g : more) {
        glyf.insert(glyf.end(), g.begin(), g.end());
        be16(loca, static_cast<uint32_t>(glyf.size() / 2));
    }
    std::vector<uint8_t> cmap = {0, 0, 0, 1, 0, 3, 0, 1, 0, 0, 0, 12};  // Windows Unicode, at 12
    cmap.insert(cmap.end(), subtable.begin(), subtable.end());
    const std::pair<const char *, const std::vector<uint8_t> *> tables[] = {
        {"head", &head}, {"hhea", &hhea}, {"maxp", &maxp}, {"hmtx", &hmtx},
        {"loca", &loca}, {"glyf", &glyf}, {"cmap", &cmap}};
    std::vector<uint8_t> f;
    be32(f, 0x00010000u);
    be16(f, 7);
    be16(f, 0);
    be16(f, 0);
    be16(f, 0);
    uint32_t at = 12 + 16 * 7;
    for (const auto &t : tables) {
        f.insert(f.end(), t.first, t.first + 4);
        be32(f, 0);
        be32(f, at);
        be32(f, static_cast<uint32_t>(t.second->size()));
        at += static_cast<uint32_t>(t.second->size());
    }
    for (const auto &t : tables) f.insert(f.end(), t.second->begin(), t.second->end());
    return f;
}

// A byte map (format 0) of the given length field; its language field's low byte is 1, the byte a
// lookup of code -1 would take for a glyph.
std::vector<uint8_t> byte_map(uint32_t length) {
    std::vector<uint8_t> m = {0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 1};
    m.resize(262, 0);
    m[6 + 'A'] = 1;
    m[6 + 'B'] = 2;  // a glyph only some fonts here have
    return m;
}

// A glyph that is the square placed by whole-unit offsets and, when not 0, a uniform scale (2.14
// fixed point).
std::vector<uint8_t> placed_square(int16_t dx, int16_t dy, uint16_t scale) {
    const uint16_t flags = 0x0001 | 0x0002 | (scale != 0 ? 0x0008 : 0);  // word offsets, as x and y
    std::vector<uint8_t> g = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(flags >> 8),
                              static_cast<uint8_t>(flags), 0, 1};
    for (uint16_t v : {static_cast<uint16_t>(dx), static_cast<uint16_t>(dy)}) {
        g.push_back(static_cast<uint8_t>(v >> 8));
        g.push_back(static_cast<uint8_t>(v));
    }
    if (scale != 0) {
        g.push_back(static_cast<uint8_t>(scale >> 8));
        g.push_back(static_cast<uint8_t>(scale));
    }
    return g;
}

// A composite of the glyphs given, each placed where it is.
std::vector<uint8_t> composite_of(const std::vector<uint16_t> &parts) {
    std::vector<uint8_t> g = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < parts.size(); ++i) {
        const uint8_t more = i + 1 < parts.size() ? 0x20 : 0;  // byte offsets, as x and y
        for (uint8_t b : {uint8_t{0}, static_cast<uint8_t>(0x02 | more), static_cast<uint8_t>(parts[i] >> 8),
                          static_cast<uint8_t>(parts[i]), uint8_t{0}, uint8_t{0}})
            g.push_back(b);
    }
    return g;
}

// One contour of this many points, all at the origin.
std::vector<uint8_t> many_points(uint32_t points) {
    std::vector<uint8_t> g = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>((points - 1) >> 8),
                              static_cast<uint8_t>(points - 1), 0, 0};
    for (uint32_t left = points; left > 0;) {
        const uint32_t run = std::min<uint32_t>(left, 256);
        g.push_back(0x01 | 0x08 | 0x10 | 0x20);  // on-curve, repeated, both coordinates unchanged
        g.push_back(static_cast<uint8_t>(run - 1));
        left -= run;
    }
    if (g.size() % 2 != 0) g.push_back(0);
    return g;
}

// A format-13 map that gives the square to every code from 'A' up.
std::vector<uint8_t> constant_map() {
    return {0, 13, 0, 0, 0, 0, 0, 28, 0, 0, 0, 0, 0, 0, 0, 1,
            0, 0, 0, 'A', 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1};
}

uint64_t open_in_guest(const std::vector<uint8_t> &font) {
    std::memcpy(vm_base + FONT, font.data(), font.size());
    return call(cellFontOpenFontMemory_hle, REC, FONT, font.size());
}

// Whether glyph 2 of a tiny font, under 'B', is one the font has: the glyph check's answer, and
// the advance the metrics call gives (the square's, or a missing glyph's).
void expect_b_drawn(const std::vector<uint8_t> &font, bool drawn) {
    FontCheck check{};
    ASSERT_TRUE(font_check_file(font.data(), font.size(), &check));
    EXPECT_EQ(font_check_glyph(font.data(), font.size(), check, 2), drawn);
    cellFont_reset_for_tests();
    ASSERT_EQ(call(cellFontInit_hle), 0u);
    ASSERT_EQ(open_in_guest(font), 0u);
    ASSERT_EQ(set_scale(20.0f, 30.0f), 0u);
    ASSERT_EQ(call(cellFontGetRenderCharGlyphMetrics_hle, REC, 'B', OUT), 0u);
    EXPECT_FLOAT_EQ(f32_at(OUT + 16), drawn ? 18.0f : 10.0f);
}

// Codes stb_truetype cannot take (above Unicode's last, or negative as the int its lookup takes)
// are characters the font does not have, through every entry that takes a code.
TEST_F(Fonts, CodesOutsideUnicodeAreCharactersTheFontLacks) {
    struct Case {
        const char *map;
        uint32_t code;
        bool found;
    };
    const Case cases[] = {
        {"byte", 'A', true},          {"byte", 0x80000041u, false}, {"byte", 0xFFFFFFFFu, false},
        {"byte", 0x10FFFF, false},    {"constant", 'A', true},      {"constant", 0x10FFFF, true},
        {"constant", 0x110000, false}, {"constant", 0x80000041u, false}, {"constant", 0xFFFFFFFFu, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.map << " 0x" << std::hex << c.code);
        cellFont_reset_for_tests();
        ASSERT_EQ(call(cellFontInit_hle), 0u);
        ASSERT_EQ(open_in_guest(tiny_font(std::strcmp(c.map, "byte") == 0 ? byte_map(262) : constant_map())), 0u);
        ASSERT_EQ(set_scale(20.0f, 30.0f), 0u);
        // The square at 30 / 1000 a unit: 12 x 21, bearing 3, advance 18; a missing character
        // has only its advance, half the width scale.
        const float square[8] = {12, 21, 3, 21, 18, 0, 0, 21};
        const float missing[8] = {0, 0, 0, 0, 10, 0, 0, 0};
        const float *want = c.found ? square : missing;
        ASSERT_EQ(call(cellFontGetRenderCharGlyphMetrics_hle, REC, c.code, OUT), 0u);
        for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(f32_at(OUT + 4 * i), want[i]) << i;
        ASSERT_EQ(call(cellFontGetRenderCharGlyphMetricsVertical_hle, REC, c.code, OUT), 0u);
        for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(f32_at(OUT + 4 * i), want[i < 2 ? i : (i < 5 ? i + 3 : i - 3)]) << i;
        std::memset(vm_base + PIXELS, 0x11, 0x1000);
        std::memset(vm_base + OUT, 0, 0x80);
        surface(PIXELS, 64, 1, 64, 64);
        ASSERT_EQ(render(c.code, 4, 30), 0u);
        for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(f32_at(OUT + 4 * i), want[i]) << i;
        uint32_t drawn = 0;
        for (int i = 0; i < 0x1000; ++i) drawn += vm_base[PIXELS + i] != 0x11;
        EXPECT_EQ(drawn > 0, c.found);
        EXPECT_EQ(vm_peek32(OUT + 0x40 + 12) > 0, c.found);
    }
}

// A byte map is read as far as its own length says: one that says more than the font holds is
// damage, and the font is refused (it then measures as a font set does); one that ends with the
// font is read. Through the checks, every code's lookup stays inside the font's bytes.
TEST_F(Fonts, AByteMapLongerThanTheFontIsRefused) {
    struct Case {
        uint32_t length;
        bool valid;
    };
    for (const Case &c : {Case{262, true}, Case{263, false}, Case{0xFFFF, false}}) {
        SCOPED_TRACE(c.length);
        const std::vector<uint8_t> font = tiny_font(byte_map(c.length));
        GuardedCopy copy(font);
        FontCheck check{};
        EXPECT_EQ(font_check_file(copy.data, font.size(), &check), c.valid);
        stbtt_fontinfo info;
        if (check.valid && stbtt_InitFont(&info, copy.data, 0) != 0) {
            for (uint32_t code = 0; code < 0x1000; ++code)
                EXPECT_EQ(stbtt_FindGlyphIndex(&info, static_cast<int>(code)), code == 'A' ? 1 : (code == 'B' ? 2 : 0));
        }
        cellFont_reset_for_tests();
        ASSERT_EQ(call(cellFontInit_hle), 0u);
        ASSERT_EQ(open_in_guest(font), 0u);
        ASSERT_EQ(set_scale(20.0f, 30.0f), 0u);
        ASSERT_EQ(call(cellFontGetRenderCharGlyphMetrics_hle, REC, 'A', OUT), 0u);
        const float square[8] = {12, 21, 3, 21, 18, 0, 0, 21};
        const float font_set[8] = {12, 24, 0, 21, 12, 0, 0, 30};
        for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(f32_at(OUT + 4 * i), (c.valid ? square : font_set)[i]) << i;
    }
}

// stb_truetype keeps a component's moved coordinates as 16-bit numbers, which a placement that
// takes them past that range cannot give: such a glyph is one the font lacks; one that stays inside
// is drawn.
TEST_F(Fonts, AComponentPlacedPastSixteenBitCoordinatesIsAMissingGlyph) {
    struct Case {
        int16_t dx, dy;
        uint16_t scale;
        bool drawn;
    };
    const Case cases[] = {
        {32000, 0, 0, true},       {32300, 0, 0, false},      {0, 32000, 0, true},
        {0, 32100, 0, false},      {20000, 0, 0x6000, true},  {21500, 0, 0x6000, false},
        {-32000, -32000, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy << " x" << c.scale);
        const std::vector<uint8_t> font = tiny_font(byte_map(262), {placed_square(c.dx, c.dy, c.scale)});
        expect_b_drawn(font, c.drawn);
    }
}

// stb_truetype builds a composite by building every component it places and joining the copies
// one at a time: a glyph whose components, counted through every level, or whose points, are more
// than a real font's is one the font lacks (a few bytes of nested components would otherwise keep
// the call busy for ever).
TEST_F(Fonts, AGlyphOfTooManyComponentsOrPointsIsAMissingGlyph) {
    struct Case {
        const char *name;
        std::vector<std::vector<uint8_t>> glyphs;  // from glyph 2, the one under 'B'
        bool drawn;
    };
    std::vector<std::vector<uint8_t>> nested;
    for (uint16_t level = 0; level < 7; ++level)
        nested.push_back(composite_of(std::vector<uint16_t>(60, level == 6 ? 1 : 3 + level)));
    const Case cases[] = {
        {"256 squares", {composite_of(std::vector<uint16_t>(256, 1))}, true},
        {"257 squares", {composite_of(std::vector<uint16_t>(257, 1))}, false},
        {"60 of 60 of ... seven levels", nested, false},
        {"16 of 15 squares", {composite_of(std::vector<uint16_t>(16, 3)), composite_of(std::vector<uint16_t>(15, 1))},
         true},
        {"16 of 16 squares", {composite_of(std::vector<uint16_t>(16, 3)), composite_of(std::vector<uint16_t>(16, 1))},
         false},
        {"65536 points", {composite_of({3, 4}), many_points(32768), many_points(32768)}, true},
        {"65537 points", {composite_of({3, 4}), many_points(32768), many_points(32769)}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> font = tiny_font(byte_map(262), c.glyphs);
        expect_b_drawn(font, c.drawn);
    }
}

TEST(FontFuzz, MutatedFontsNeverLeadStbTruetypeOutsideTheirBytes) {
    ASSERT_TRUE(vm_reserve());
    std::vector<uint8_t> orig = file_bytes(DEJAVU);
    ASSERT_FALSE(orig.empty());
    FontCheck base{};
    ASSERT_TRUE(font_check_file(orig.data(), orig.size(), &base));
    std::mt19937 rng(2500);
    // The bytes stb_truetype looks at first: the header, the tables its set-up reads, the cmap
    // subtable and the start of glyf.
    auto table = [&](const char *tag, uint32_t *len) {
        uint32_t n = (orig[4] << 8) | orig[5];
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t *r = orig.data() + 12 + 16 * i;
            if (std::memcmp(r, tag, 4) == 0) {
                *len = (r[12] << 24) | (r[13] << 16) | (r[14] << 8) | r[15];
                return static_cast<uint32_t>((r[8] << 24) | (r[9] << 16) | (r[10] << 8) | r[11]);
            }
        }
        return 0u;
    };
    std::vector<std::pair<uint32_t, uint32_t>> spans = {{0, 12 + 16 * 24}, {base.index_map, 2048}, {base.glyf, 20000},
                                                         {base.glyf, base.glyf_len}, {base.glyf, base.glyf_len}};
    for (const char *t : {"head", "hhea", "maxp", "loca", "hmtx"}) {
        uint32_t len = 0;
        uint32_t at = table(t, &len);
        spans.push_back({at, std::min<uint32_t>(len, 4096)});
    }
    const uint32_t codes[] = {'A', 'W', 'g', 0xE9, 0x20AC, 0x416, 0x2603};
    uint32_t valid = 0;
    uint32_t runs = 0;
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> m = orig;
        const auto &span = spans[rng() % spans.size()];
        int flips = 1 + static_cast<int>(rng() % 8);
        for (int f = 0; f < flips; ++f) {
            uint32_t at = span.first + rng() % span.second;
            if (at >= m.size()) continue;
            switch (rng() % 3) {
            case 0: m[at] = static_cast<uint8_t>(rng()); break;
            case 1: m[at] = 0xFF; break;
            default: m[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            }
        }
        if (round % 10 == 0) m.resize(rng() % m.size());  // and cuts
        GuardedCopy copy(m);
        FontCheck c{};
        ++runs;
        if (!font_check_file(copy.data, m.size(), &c)) continue;
        stbtt_fontinfo info;
        if (stbtt_InitFont(&info, copy.data, static_cast<int>(c.font_start)) == 0) continue;
        ++valid;
        int ascent, descent, gap;
        stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
        float d = 24.0f / static_cast<float>(ascent - descent);
        for (uint32_t code : codes) {
            int g = stbtt_FindGlyphIndex(&info, static_cast<int>(code));
            if (g <= 0 || static_cast<uint32_t>(g) >= c.num_glyphs || !font_check_glyph(copy.data, m.size(), c, g)) continue;
            int adv, lsb, x0, y0, x1, y1;
            stbtt_GetGlyphHMetrics(&info, g, &adv, &lsb);
            stbtt_GetGlyphBox(&info, g, &x0, &y0, &x1, &y1);
        }
        // Every 13th glyph drawn, at a small and a large scale: the outlines are where most damage
        // lands, and stb_truetype's rasterizer ends the process on an edge outside its bitmap.
        for (uint32_t g = 1 + round % 13; g < c.num_glyphs; g += 13) {
            if (!font_check_glyph(copy.data, m.size(), c, g)) continue;
            for (float scale : {d, 0.002f}) {
                int w, h, ix0, iy0, hx0, hy0;
                std::free(font_render_glyph(&info, static_cast<int>(g), scale, FONT_MAX_BITMAP_SIDE, &w, &h, &ix0, &iy0,
                                            &hx0, &hy0));
            }
        }
        // And through the rows, on the library's own copy.
        cellFont_reset_for_tests();
        ASSERT_EQ(call(cellFontInit_hle), 0u);
        std::memcpy(vm_base + FONT, m.data(), m.size());
        if (call(cellFontOpenFontMemory_hle, REC, FONT, m.size()) != 0) continue;
        ASSERT_EQ(set_scale(24.0f, 24.0f), 0u);
        surface(PIXELS, 64, 1, 64, 64);
        for (uint32_t code : codes) ASSERT_EQ(render(code, 4, 30), 0u);
    }
    EXPECT_GT(valid, runs / 10);  // most damage in the glyphs still leaves a usable font
    cellFont_reset_for_tests();
}

}  // namespace
