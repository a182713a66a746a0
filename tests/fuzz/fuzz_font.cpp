// cellFont's entries that take a character code, on arbitrary font bytes in guest memory that end
// right below a page the host may not touch. Byte 0's low three bits say how many codes follow (a
// big-endian u32 each) and bits 3 and 4 pick the pixel scale; the rest is the font. The font is
// first checked and looked up in place, as the library checks and reads its own copy, so that a
// read past its end faults in every build; then it is opened through cellFontOpenFontMemory and
// every code is measured, measured vertically and drawn. Whatever the bytes, the calls answer 0, a
// code above Unicode's last is a character the font lacks, a refused font measures as a font set,
// and nothing faults: stb_truetype (built into this program from Debian's header, so the
// sanitizers and the fuzzer see inside it) sees only what the checks let through.
#include "libs/cellFont/cell_font.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "tests/fuzz/fuzz_support.h"

#include <stb_truetype.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t GUARD = 0x30000000;  // the page the host may not touch
constexpr uint32_t INPUT_MAX = 1u << 20;
constexpr uint32_t REC = 0x20000000;     // the font record
constexpr uint32_t OUT = 0x20001000;     // metrics and transfer records
constexpr uint32_t SURF = 0x20002000;    // the surface record
constexpr uint32_t PIXELS = 0x20010000;  // its 64 x 64 pixels
constexpr uint32_t CODES_MAX = 7;
const float SCALES[] = {24.0f, 2.0f, 160.0f, 640.0f};

using Row = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

uint64_t call(Row row, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
    return row(a, b, c, 0, 0, 0, 0, 0);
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

// What the library does with the bytes, done here on the guest's bytes in place: whether the font
// is valid, and every code's glyph looked up, measured and drawn.
bool check_in_place(const uint8_t *font, uint32_t len, const uint32_t *codes, uint32_t n, float scale) {
    FontCheck c{};
    if (!font_check_file(font, len, &c)) return false;
    int offset = stbtt_GetFontOffsetForIndex(font, 0);
    if (offset < 0 || static_cast<uint32_t>(offset) != c.font_start) return false;
    stbtt_fontinfo info;
    if (stbtt_InitFont(&info, font, offset) == 0) return false;
    if (static_cast<uint32_t>(info.index_map) != c.index_map || static_cast<uint32_t>(info.numGlyphs) != c.num_glyphs)
        return false;
    int ascent, descent, gap;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
    float d = scale / static_cast<float>(ascent - descent);
    for (uint32_t i = 0; i < n; ++i) {
        int g = font_glyph_of(&info, font, len, c, codes[i]);
        FUZZ_CHECK(g >= 0 && static_cast<uint32_t>(g) < c.num_glyphs);
        FUZZ_CHECK(codes[i] <= FONT_LAST_CODE || g == 0);
        if (g == 0) continue;
        int advance, lsb, x0, y0, x1, y1;
        stbtt_GetGlyphHMetrics(&info, g, &advance, &lsb);
        stbtt_GetGlyphBox(&info, g, &x0, &y0, &x1, &y1);
        if (std::isfinite(d) && d > 0.0f && d < 32768.0f) {
            int w, h, ix0, iy0, hx0, hy0;
            std::free(font_render_glyph(&info, g, d, FONT_MAX_BITMAP_SIDE, &w, &h, &ix0, &iy0, &hx0, &hy0));
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_guest_memory_init(GUARD);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint32_t n = data[0] & CODES_MAX;
    const float scale = SCALES[(data[0] >> 3) & 3];
    if (size < 1 + 4ull * n) return 0;
    uint32_t codes[CODES_MAX];
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *p = data + 1 + 4 * i;
        codes[i] = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                   (static_cast<uint32_t>(p[2]) << 8) | p[3];
    }
    const size_t rest = size - 1 - 4 * n;
    const uint32_t len = static_cast<uint32_t>(rest < INPUT_MAX ? rest : INPUT_MAX);
    if (len == 0) return 0;
    const uint32_t at = GUARD - len;
    std::memcpy(vm_base + at, data + 1 + 4 * n, len);
    const bool valid = check_in_place(vm_base + at, len, codes, n, scale);

    cellFont_reset_for_tests();
    FUZZ_CHECK(call(cellFontInit_hle) == 0);
    FUZZ_CHECK(call(cellFontOpenFontMemory_hle, REC, at, len) == 0);
    PpuContext ctx{};
    ctx.gpr[3] = REC;
    set_f(&ctx, 1, scale);
    set_f(&ctx, 2, scale);
    cellFontSetScalePixel_ctx(&ctx);
    FUZZ_CHECK(ctx.gpr[3] == 0);
    vm_poke32(SURF, PIXELS);
    vm_poke32(SURF + 4, 64);
    vm_poke32(SURF + 8, 1);
    vm_poke32(SURF + 12, 64);
    vm_poke32(SURF + 16, 64);
    const float font_set[8] = {0.6f * scale, 0.8f * scale, 0, 0.7f * scale, 0.6f * scale, 0, 0, scale};
    const float missing[8] = {0, 0, 0, 0, 0.5f * scale, 0, 0, 0};
    for (uint32_t i = 0; i < n; ++i) {
        FUZZ_CHECK(call(cellFontGetRenderCharGlyphMetrics_hle, REC, codes[i], OUT) == 0);
        FUZZ_CHECK(call(cellFontGetRenderCharGlyphMetricsVertical_hle, REC, codes[i], OUT + 0x20) == 0);
        // The vertical record is the horizontal one with the two triples exchanged.
        for (uint32_t j = 0; j < 8; ++j) {
            uint32_t from = j < 2 ? j : (j < 5 ? j + 3 : j - 3);
            FUZZ_CHECK(vm_peek32(OUT + 0x20 + 4 * j) == vm_peek32(OUT + 4 * from));
        }
        const float *want = !valid ? font_set : (codes[i] > FONT_LAST_CODE ? missing : nullptr);
        if (want != nullptr)
            for (uint32_t j = 0; j < 8; ++j) FUZZ_CHECK(f32_at(OUT + 4 * j) == want[j]);
        ctx = PpuContext{};
        ctx.gpr[3] = REC;
        ctx.gpr[4] = codes[i];
        ctx.gpr[5] = SURF;
        set_f(&ctx, 1, 4.0);
        set_f(&ctx, 2, 40.0);
        ctx.gpr[8] = OUT + 0x40;
        ctx.gpr[9] = OUT + 0x60;
        cellFontRenderCharGlyphImage_ctx(&ctx);
        FUZZ_CHECK(ctx.gpr[3] == 0);
        // Drawing measures the same way.
        FUZZ_CHECK(std::memcmp(vm_base + OUT + 0x40, vm_base + OUT, 32) == 0);
    }
    cellFont_reset_for_tests();
    return 0;
}
