// cellFont, cellFontFT and cellFreeType.
#include "libs/cellFont/cell_font.h"

#include "runtime/fs/vfs_path.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include <stb_truetype.h>

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// Answers guest calls for three font libraries from host tables, each library with its own mutex
// and init flag. A cellFont font is opened from a file or guest memory, its bytes copied and
// checked, then read through stb_truetype for metrics and for drawing coverage bytes into a guest
// surface. The guest's record names its slot by id, which is read back and bounded on each call. A
// font without usable data stays open and answers with fixed proportions of its scale. The
// cellFontFT rows work from a stored size alone and read no font data; the cellFreeType rows keep
// just a flag and a library number.
constexpr uint64_t FONT_ERROR_ARG = 0x80540002u;
constexpr uint64_t FONT_ERROR_NOT_INIT = 0x80540003u;
constexpr uint64_t FONT_ERROR_INIT = 0x80540004u;
constexpr uint64_t FONT_ERROR_NO_SLOT = 0x80540005u;
constexpr uint64_t FONT_ERROR_OPEN = 0x80540007u;
constexpr uint64_t FONT_ERROR_BOUND = 0x80540011u;
constexpr uint64_t FT_ERROR_NOT_INIT = 0x80540001u;
constexpr uint64_t FT_ERROR_INIT = 0x80540002u;
constexpr uint64_t FT_ERROR_ARG = 0x80540003u;
constexpr uint64_t FT_ERROR_NO_SLOT = 0x80540006u;
constexpr uint64_t FREETYPE_ERROR_NOT_INIT = 0x80540101u;
constexpr uint64_t FREETYPE_ERROR_INIT = 0x80540102u;
constexpr uint64_t FREETYPE_ERROR_ARG = 0x80540103u;

// A value-initialised slot is a free one, so assigning FontSlot{} both releases the bytes and
// closes the font. info keeps a pointer into data: while valid is set, data must not be resized
// and the slot must not be copied elsewhere.
struct FontSlot {
    bool used;
    uint32_t fontset_type;
    float scale_x;
    float scale_y;
    float weight;
    float slant;
    // Index 0..3 of the bound renderer, or -1 for none. Zero is a real index, which is why
    // claim_font sets -1 explicitly.
    int32_t renderer;
    // The font's bytes, always an owned copy: stb_truetype reads them later, and guest memory could
    // change under it.
    std::vector<uint8_t> data;
    stbtt_fontinfo info;
    FontCheck check;
    // Set only at the end of make_valid. Code that reads info through stb_truetype must test it
    // first, since info is all zeros otherwise.
    bool valid;
};

struct FontFtSlot {
    bool used;
    float size;
    // 1 for a font opened from a file, 0 for one opened from memory. The guest's record uses
    // different numbers for the same two cases: 1 and 2.
    uint32_t kind;
    std::string name;
};

// Guards s_font_init, s_fonts and s_renderers. It stays held while a font file is read and while a
// glyph is drawn.
std::mutex s_font_lock;
bool s_font_init = false;
FontSlot s_fonts[8];
bool s_renderers[4];

std::mutex s_ft_lock;
bool s_ft_init = false;
FontFtSlot s_ft_fonts[16];

std::mutex s_freetype_lock;
bool s_freetype_init = false;
uint32_t s_freetype_library = 0;

uint32_t float_bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// The PowerPC calling convention passes float arguments as doubles in f1 onwards, so the
// register's bits are read as a double and then narrowed. n is the register number, 1 for the
// first float argument.
float arg_float(const PpuContext *ctx, int n) {
    double d;
    std::memcpy(&d, &ctx->fpr[n], 8);
    return static_cast<float>(d);
}

// Sign-extends the 32-bit code into r3, as a guest int return is held: 0x80540002 becomes
// 0xFFFFFFFF80540002. The _ctx handlers return nothing and must set r3 through this.
void set_result(PpuContext *ctx, uint64_t code) {
    ctx->gpr[3] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(code))));
}

// A float to an integer, saturating (NaN gives 0).
int64_t sat_i64(double v) {
    // NaN would pass both comparisons below and reach the cast, which is undefined for it.
    if (std::isnan(v)) return 0;
    // The limit lies just under 2^63 (about 9.223e18), so whatever gets past both tests fits an
    // int64_t.
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(v);
}

uint32_t sat_u32(double v) {
    int64_t i = sat_i64(v);
    // Negative values become 0 and large ones stop at the top: -3.0 gives 0, 5e9 gives 4294967295.
    return static_cast<uint32_t>(std::clamp<int64_t>(i, 0, UINT32_MAX));
}

// The whole range is checked before the first store, so a refused call writes nothing. Eight
// floats need 32 bytes.
bool write_floats(uint32_t a, const float *v, int n) {
    if (!su_range_ok(a, 4ull * n)) return false;
    for (int i = 0; i < n; ++i) guest_store32(a + 4 * i, float_bits(v[i]));
    return true;
}

// The slot a font record names: 16 bytes in the window, id 0..7, used.
FontSlot *font_of(uint64_t record, uint32_t *id = nullptr) {
    uint32_t r = hle_lo32(record);
    if (!su_range_ok(r, 16)) return nullptr;
    uint32_t i = vm_peek32(r);
    // The id comes from guest memory and may hold anything, so it is bounded before it indexes the
    // table. The caller holds s_font_lock and must keep it for as long as it uses the returned
    // slot.
    if (i > 7 || !s_fonts[i].used) return nullptr;
    if (id != nullptr) *id = i;
    return &s_fonts[i];
}

// Fills the 16-byte record; the caller has checked its range. Only the id is ever read back: the
// type and the scales are copies for the guest, and changing them there does not alter the slot.
void write_font_record(uint32_t r, uint32_t id, const FontSlot &s) {
    guest_store32(r, id);
    guest_store32(r + 4, s.fontset_type);
    guest_store32(r + 8, float_bits(s.scale_x));
    guest_store32(r + 12, float_bits(s.scale_y));
}

// Takes the lowest free slot for a font; -1 when all are used.
int claim_font() {
    for (int i = 0; i < 8; ++i) {
        if (!s_fonts[i].used) {
            s_fonts[i] = FontSlot{};
            // The slot counts as taken from here on, before any data is loaded. An open that fails
            // later must assign FontSlot{} to give it back.
            s_fonts[i].used = true;
            s_fonts[i].scale_x = 1.0f;
            s_fonts[i].scale_y = 1.0f;
            s_fonts[i].renderer = -1;
            return i;
        }
    }
    return -1;
}

// Checks the slot's data and hands it to stb_truetype; false leaves the font open but not valid.
bool make_valid(FontSlot *s) {
    // Cleared first, so each early return below leaves the font marked as not valid.
    s->valid = false;
    if (s->data.empty() || !font_check_file(s->data.data(), s->data.size(), &s->check)) return false;
    int offset = stbtt_GetFontOffsetForIndex(s->data.data(), 0);
    // stb_truetype finds the font's start by itself; it has to be the one font_check_file
    // examined, or the checks would say nothing about the tables read later.
    if (offset < 0 || static_cast<uint32_t>(offset) != s->check.font_start) return false;
    if (stbtt_InitFont(&s->info, s->data.data(), offset) == 0) return false;
    // stb_truetype must have settled on what the checks looked at.
    if (static_cast<uint32_t>(s->info.index_map) != s->check.index_map ||
        static_cast<uint32_t>(s->info.numGlyphs) != s->check.num_glyphs)
        return false;
    s->valid = true;
    return true;
}

// Looks the character up with the copy's size and the recorded check results at hand. Callers take
// 0 to mean that the font has no glyph for the code.
int glyph_of(const FontSlot &s, uint32_t code) {
    return font_glyph_of(&s.info, s.data.data(), s.data.size(), s.check, code);
}

// glyph and d stay 0 when there is no outline to draw; the render path tests both.
struct GlyphMetrics {
    float v[8];  // width, height, bearing x, bearing y, advance, vertical bearing x, y, advance
    int glyph;
    float d;     // the font units' scale
};

// Pixels per font unit, chosen so that ascent to descent spans scale_y. With ascent 800, descent
// -200 and scale_y 20, it is 20 / 1000 = 0.02. Call it only for a valid slot. scale_x plays no
// part, so outlines scale evenly.
float units_scale(const FontSlot &s) {
    int ascent, descent, gap;
    stbtt_GetFontVMetrics(&s.info, &ascent, &descent, &gap);
    return s.scale_y / static_cast<float>(ascent - descent);
}

GlyphMetrics metrics_of(const FontSlot &s, uint32_t code) {
    GlyphMetrics m{};
    if (!s.valid) {
        // No usable font data: fixed proportions stand in. At a scale of 20 by 20 that is width
        // 12, height 16, bearing y 14, advance 12 and vertical advance 20.
        m.v[0] = 0.6f * s.scale_x;
        m.v[1] = 0.8f * s.scale_y;
        m.v[3] = 0.7f * s.scale_y;
        m.v[4] = 0.6f * s.scale_x;
        m.v[7] = s.scale_y;
        return m;
    }
    m.glyph = glyph_of(s, code);
    if (m.glyph == 0) {
        // A missing glyph has an empty box but still moves the pen by half of scale_x.
        m.v[4] = 0.5f * s.scale_x;
        return m;
    }
    float d = units_scale(s);
    m.d = d;
    int advance, lsb;
    stbtt_GetGlyphHMetrics(&s.info, m.glyph, &advance, &lsb);
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // A glyph without an outline, such as a space, has no box. Zeroing it gives width and height 0
    // while the advance below is still filled in.
    if (stbtt_GetGlyphBox(&s.info, m.glyph, &x0, &y0, &x1, &y1) == 0) x0 = y0 = x1 = y1 = 0;
    // Saturated integers, their differences taken in double: no overflow for any scale.
    double ix0 = static_cast<double>(sat_i64(std::floor(static_cast<double>(static_cast<float>(x0) * d))));
    double ix1 = static_cast<double>(sat_i64(std::ceil(static_cast<double>(static_cast<float>(x1) * d))));
    // Font units grow upwards and bitmap rows downwards, so the box is negated and its top comes
    // from y1. With d = 0.02, y0 = -10 and y1 = 710, the top is floor(-14.2) = -15 and the bottom
    // ceil(0.2) = 1, giving height 16 and bearing y 15.
    double iy0 = static_cast<double>(sat_i64(std::floor(static_cast<double>(static_cast<float>(-y1) * d))));
    double iy1 = static_cast<double>(sat_i64(std::ceil(static_cast<double>(static_cast<float>(-y0) * d))));
    m.v[0] = static_cast<float>(ix1 - ix0);
    m.v[1] = static_cast<float>(iy1 - iy0);
    // The bearing x and the advance keep their fractions; only the box is rounded outwards to
    // whole pixels.
    m.v[2] = static_cast<float>(lsb) * d;
    m.v[3] = static_cast<float>(-iy0);
    m.v[4] = static_cast<float>(advance) * d;
    m.v[7] = static_cast<float>(iy1 - iy0);
    return m;
}

// The rows that take a font record check, in order: initialised, then the record.
template <class Fn>
uint64_t with_font(uint64_t record, bool needs_init, Fn &&fn) {
    // Held through the whole callback, so the slot cannot be closed or reclaimed meanwhile. The
    // mutex is not recursive: a callback must not call anything that takes s_font_lock again.
    std::lock_guard<std::mutex> hold(s_font_lock);
    if (needs_init && !s_font_init) return FONT_ERROR_NOT_INIT;
    uint32_t id = 0;
    FontSlot *s = font_of(record, &id);
    if (s == nullptr) return FONT_ERROR_ARG;
    return fn(s, id);
}

// Loads a guest path into out. A file above FONT_MAX_BYTES is not an error: the result is 0 with
// out left empty, so make_valid fails and the font opens without usable data.
uint64_t read_whole_file(const char *guest_path, std::vector<uint8_t> *out, bool *too_big) {
    *too_big = false;
    char host[1024];
    if (cellfs_translate_path(guest_path, host, sizeof host) != 0) return FONT_ERROR_OPEN;
    FILE *f = vfs_fopen(host, O_RDONLY, "rb");
    // On Linux a folder can be opened for reading with fopen, so success alone does not prove that
    // this is a file.
    if (f == nullptr || vfs_is_folder(host)) {
        if (f != nullptr) std::fclose(f);
        return FONT_ERROR_OPEN;
    }
    // A failed seek counts as size -1 and ends in the open error. An empty file passes with size
    // 0.
    long size = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
    if (size < 0 || static_cast<uint64_t>(size) > FONT_MAX_BYTES) {
        *too_big = size >= 0;
        std::fclose(f);
        return size < 0 ? FONT_ERROR_OPEN : 0;
    }
    try {
        out->resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc &) {
        std::fclose(f);
        return FONT_ERROR_NO_SLOT;
    }
    std::fseek(f, 0, SEEK_SET);
    size_t got = std::fread(out->data(), 1, out->size(), f);
    std::fclose(f);
    // After a short read the zero bytes left by resize are cut off, so the checks see only what
    // came from the file.
    out->resize(got);
    return 0;
}

// Host copy of the guest's five-word surface record. The numbers are signed here so that negative
// ones can be recognised and refused.
struct Surface {
    uint32_t buffer;
    int32_t bytes_per_row;
    int32_t bytes_per_pixel;
    int32_t width;
    int32_t height;
};

// A surface the glyph may be drawn into: its whole extent inside the window, no negative pitch.
// Bytes from the buffer's start to its last pixel's byte; 0 for a surface without pixels. The
// pitch and pixel size are known not to be negative.
uint64_t surface_extent(const Surface &s) {
    if (s.width <= 0 || s.height <= 0) return 0;
    // For 100 by 50 pixels with a pitch of 128 and one byte per pixel: 49 * 128 + 99 + 1 = 6372.
    // Each product is below 2^62, so the 64-bit sum cannot overflow.
    return static_cast<uint64_t>(s.height - 1) * static_cast<uint32_t>(s.bytes_per_row) +
           static_cast<uint64_t>(s.width - 1) * static_cast<uint32_t>(s.bytes_per_pixel) + 1;
}

bool surface_ok(const Surface &s) {
    // Must come before surface_extent, which converts both values to unsigned; a negative pitch
    // would turn into a huge one.
    if (s.bytes_per_row < 0 || s.bytes_per_pixel < 0) return false;
    uint64_t extent = surface_extent(s);
    return extent == 0 || vm_range_ok(s.buffer, extent);  // no pixels: nothing to draw into
}

// Writes five words, 20 bytes, whose range the caller has checked. The width goes in twice, at
// offsets 4 and 12.
void write_transfer(uint32_t a, uint32_t width, uint32_t height) {
    guest_store32(a, 0);
    guest_store32(a + 4, width);
    guest_store32(a + 8, 1);
    guest_store32(a + 12, width);
    guest_store32(a + 16, height);
}

}  // namespace

// ---- cellFont -----------------------------------------------------------------------------------------

SU_ROW(cellFontInit_hle) {
    std::printf("[cellFont] Init()\n");
    std::lock_guard<std::mutex> hold(s_font_lock);
    // A second Init without an End is refused and leaves the open fonts alone.
    if (s_font_init) return FONT_ERROR_INIT;
    for (FontSlot &s : s_fonts) s = FontSlot{};
    for (bool &r : s_renderers) r = false;
    s_font_init = true;
    return 0;
}

// Releases each font's bytes. Records the guest still holds are not touched; calls that need the
// library answer not-initialised until the next Init.
SU_ROW(cellFontEnd_hle) {
    std::printf("[cellFont] End()\n");
    std::lock_guard<std::mutex> hold(s_font_lock);
    if (!s_font_init) return FONT_ERROR_NOT_INIT;
    for (FontSlot &s : s_fonts) s = FontSlot{};
    s_font_init = false;
    return 0;
}

SU_ROW(cellFontOpenFontFile_hle) {
    uint32_t rec = hle_lo32(r3);
    uint32_t path_ea = hle_lo32(r4);
    std::string path;
    bool ended = false;
    // The path must end within the limit; a text that was cut short is refused instead of being
    // opened under a shorter name.
    bool path_ok = path_ea != 0 && su_read_text(path_ea, 1023, &path, &ended) && ended;
    std::printf("[cellFont] OpenFontFile(%s)\n", path_ea == 0 ? "(null)" : path.c_str());
    std::lock_guard<std::mutex> hold(s_font_lock);
    if (!s_font_init) return FONT_ERROR_NOT_INIT;
    if (!path_ok || !su_range_ok(rec, 16)) return FONT_ERROR_ARG;
    int id = claim_font();
    if (id < 0) return FONT_ERROR_NO_SLOT;
    FontSlot &s = s_fonts[id];
    bool too_big = false;
    uint64_t rc = read_whole_file(path.c_str(), &s.data, &too_big);
    if (rc != 0) {
        // Gives back the slot claim_font took; the guest's record has not been written yet at this
        // point.
        s = FontSlot{};
        if (rc == FONT_ERROR_OPEN) std::printf("[cellFont] Cannot open font file: %s\n", path.c_str());
        return rc;
    }
    // Unusable font data does not fail the call. The guest gets a working record, with metrics
    // from the fixed proportions and no glyphs drawn.
    if (!make_valid(&s)) std::printf("[cellFont] stbtt_InitFont failed for: %s\n", path.c_str());
    write_font_record(rec, static_cast<uint32_t>(id), s);
    return 0;
}

SU_ROW(cellFontOpenFontMemory_hle) {
    uint32_t rec = hle_lo32(r3);
    uint32_t data = hle_lo32(r4);
    uint32_t size = hle_lo32(r5);
    std::printf("[cellFont] OpenFontMemory(size=%u)\n", size);
    std::lock_guard<std::mutex> hold(s_font_lock);
    if (!s_font_init) return FONT_ERROR_NOT_INIT;
    if (!su_range_ok(rec, 16) || data == 0 || size == 0 || !vm_range_ok(data, size)) return FONT_ERROR_ARG;
    int id = claim_font();
    if (id < 0) return FONT_ERROR_NO_SLOT;
    FontSlot &s = s_fonts[id];
    // A larger block still opens, only without data, the same outcome as for an oversized file.
    if (size <= FONT_MAX_BYTES) {
        try {
            // The copy lets the guest reuse its block right after the call. The range was checked
            // above.
            s.data.assign(vm_base + data, vm_base + data + size);
        } catch (const std::bad_alloc &) {
            s = FontSlot{};
            return FONT_ERROR_NO_SLOT;
        }
        make_valid(&s);
    }
    write_font_record(rec, static_cast<uint32_t>(id), s);
    return 0;
}

SU_ROW(cellFontOpenFontset_hle) {
    uint32_t type_ea = hle_lo32(r4);
    uint32_t rec = hle_lo32(r5);
    // Read before the lock for the log line. A null pointer means type 0; any other unusable one
    // also reads as 0 here and is refused below.
    uint32_t type = su_range_ok(type_ea, 4) ? vm_peek32(type_ea) : 0;
    std::printf("[cellFont] OpenFontset(type=0x%X)\n", type);
    std::lock_guard<std::mutex> hold(s_font_lock);
    if (!s_font_init) return FONT_ERROR_NOT_INIT;
    if (!su_range_ok(rec, 16) || (type_ea != 0 && !su_range_ok(type_ea, 4))) return FONT_ERROR_ARG;
    int id = claim_font();
    if (id < 0) return FONT_ERROR_NO_SLOT;
    // No font bytes are loaded for a set, so the slot stays not valid and works from the fixed
    // proportions.
    s_fonts[id].fontset_type = type;
    write_font_record(rec, static_cast<uint32_t>(id), s_fonts[id]);
    return 0;
}

SU_ROW(cellFontCloseFont_hle) {
    return with_font(r3, true, [](FontSlot *s, uint32_t) {
        *s = FontSlot{};
        return uint64_t{0};
    });
}

// A renderer is just a taken flag; the handle stored for the guest is its index, 0..3, lowest free
// first.
SU_ROW(cellFontCreateRenderer_hle) {
    uint32_t out = hle_lo32(r4);
    std::lock_guard<std::mutex> hold(s_font_lock);
    if (!su_range_ok(out, 4)) return FONT_ERROR_ARG;
    for (uint32_t i = 0; i < 4; ++i) {
        if (!s_renderers[i]) {
            s_renderers[i] = true;
            guest_store32(out, i);
            return 0;
        }
    }
    return FONT_ERROR_NO_SLOT;
}

SU_ROW(cellFontDestroyRenderer_hle) {
    std::lock_guard<std::mutex> hold(s_font_lock);
    // Compares the full 64-bit register, so a value with high bits set cannot slip through as a
    // small index. Destroying a renderer that is already free succeeds.
    if (r3 > 3) return FONT_ERROR_ARG;
    s_renderers[r3] = false;
    return 0;
}

SU_ROW(cellFontBindRenderer_hle) {
    return with_font(r3, true, [&](FontSlot *s, uint32_t) {
        if (r4 > 3 || !s_renderers[r4]) return FONT_ERROR_ARG;
        // A font has to be unbound first, even to bind the same renderer again. Several fonts may
        // share one renderer.
        if (s->renderer >= 0) return FONT_ERROR_BOUND;
        s->renderer = static_cast<int32_t>(r4);
        // Spelled as uint64_t because all returns of a lambda must deduce the same type as the
        // error constants.
        return uint64_t{0};
    });
}

SU_ROW(cellFontUnbindRenderer_hle) {
    return with_font(r3, true, [](FontSlot *s, uint32_t) {
        s->renderer = -1;
        return uint64_t{0};
    });
}

SU_ROW(cellFontGetHorizontalLayout_hle) {
    return with_font(r3, true, [&](FontSlot *s, uint32_t) {
        float layout[3];
        if (s->valid) {
            int ascent, descent, gap;
            stbtt_GetFontVMetrics(&s->info, &ascent, &descent, &gap);
            float d = units_scale(*s);
            // Baseline, line height and text height. With ascent 800, descent -200, gap 90 and
            // scale_y 20, the scale is 0.02 and the results are 16, 21.8 and 20.
            layout[0] = static_cast<float>(ascent) * d;
            layout[1] = static_cast<float>(ascent - descent + gap) * d;
            layout[2] = d * static_cast<float>(ascent - descent);
        } else {
            layout[0] = 0.8f * s->scale_y;
            layout[1] = 1.2f * s->scale_y;
            layout[2] = s->scale_y;
        }
        return write_floats(hle_lo32(r4), layout, 3) ? uint64_t{0} : FONT_ERROR_ARG;
    });
}

namespace {

uint64_t glyph_metrics_row(uint64_t r3, uint64_t r4, uint64_t r5, bool vertical) {
    return with_font(r3, true, [&](FontSlot *s, uint32_t) {
        GlyphMetrics m = metrics_of(*s, hle_lo32(r4));
        if (vertical) {
            // Exchanges elements 2..4 with 5..7, so the vertical bearings and advance come first
            // and the horizontal ones last. Width and height stay where they are.
            for (int i = 2; i < 5; ++i) std::swap(m.v[i], m.v[i + 3]);
        }
        return write_floats(hle_lo32(r5), m.v, 8) ? uint64_t{0} : FONT_ERROR_ARG;
    });
}

}  // namespace

SU_ROW(cellFontGetRenderCharGlyphMetrics_hle) {
    return glyph_metrics_row(r3, r4, r5, false);
}

SU_ROW(cellFontGetRenderCharGlyphMetricsVertical_hle) {
    return glyph_metrics_row(r3, r4, r5, true);
}

namespace {

// Takes width and height from f1 and f2 and stores them unchecked, NaN and negatives included; the
// render call draws nothing for such scales.
void set_scale(PpuContext *ctx) {
    float w = arg_float(ctx, 1);
    float h = arg_float(ctx, 2);
    set_result(ctx, with_font(ctx->gpr[3], true, [&](FontSlot *s, uint32_t) {
        s->scale_x = w;
        s->scale_y = h;
        uint32_t rec = hle_lo32(ctx->gpr[3]);
        // The slot lookup has already checked all 16 bytes of the record, so offsets 8 and 12 are
        // in range.
        guest_store32(rec + 8, float_bits(w));
        guest_store32(rec + 12, float_bits(h));
        return uint64_t{0};
    }));
}

}  // namespace

void cellFontSetScalePixel_ctx(PpuContext *ctx) {
    set_scale(ctx);
}

// A slot has a single scale for layout and drawing, so whichever of the two scale calls comes last
// applies to both.
void cellFontSetupRenderScalePixel_ctx(PpuContext *ctx) {
    set_scale(ctx);
}

void cellFontSetEffectWeight_ctx(PpuContext *ctx) {
    float v = arg_float(ctx, 1);
    // Passes false for the init check. Slots are in use only between Init and End, so outside that
    // span the call gives the argument error, not the not-initialised one.
    set_result(ctx, with_font(ctx->gpr[3], false, [&](FontSlot *s, uint32_t) {
        s->weight = v;
        return uint64_t{0};
    }));
}

void cellFontSetEffectSlant_ctx(PpuContext *ctx) {
    float v = arg_float(ctx, 1);
    set_result(ctx, with_font(ctx->gpr[3], false, [&](FontSlot *s, uint32_t) {
        s->slant = v;
        return uint64_t{0};
    }));
}

void cellFontRenderCharGlyphImage_ctx(PpuContext *ctx) {
    uint32_t code = hle_lo32(ctx->gpr[4]);
    uint32_t surface_ea = hle_lo32(ctx->gpr[5]);
    float x = arg_float(ctx, 1);
    float y = arg_float(ctx, 2);
    // Each float argument also uses up an integer register position: x and y travel in f1 and f2
    // and skip r6 and r7, so the next pointers arrive in r8 and r9.
    uint32_t metrics_ea = hle_lo32(ctx->gpr[8]);
    uint32_t transfer_ea = hle_lo32(ctx->gpr[9]);
    set_result(ctx, with_font(ctx->gpr[3], true, [&](FontSlot *s, uint32_t) {
        // Each of the three pointers may be null. All are checked before anything is written, so a
        // refused call leaves guest memory as it was.
        if ((metrics_ea != 0 && !su_range_ok(metrics_ea, 32)) || (transfer_ea != 0 && !su_range_ok(transfer_ea, 20)) ||
            (surface_ea != 0 && !su_range_ok(surface_ea, 20)))
            return FONT_ERROR_ARG;
        Surface surf{};
        if (surface_ea != 0) {
            surf.buffer = vm_peek32(surface_ea);
            surf.bytes_per_row = static_cast<int32_t>(vm_peek32(surface_ea + 4));
            surf.bytes_per_pixel = static_cast<int32_t>(vm_peek32(surface_ea + 8));
            surf.width = static_cast<int32_t>(vm_peek32(surface_ea + 12));
            surf.height = static_cast<int32_t>(vm_peek32(surface_ea + 16));
            // With a null buffer nothing is drawn, so the rest of the surface is not checked and
            // the call can still report metrics.
            if (surf.buffer != 0 && !surface_ok(surf)) return FONT_ERROR_ARG;
        }
        GlyphMetrics m = metrics_of(*s, code);
        // Written even if nothing gets drawn. The range was checked above, so the result needs no
        // test.
        if (metrics_ea != 0) write_floats(metrics_ea, m.v, 8);
        // Scales that are not finite and positive, or so large that font units times the scale leave
        // an int, draw nothing.
        bool sane_scale = std::isfinite(s->scale_x) && s->scale_x > 0.0f && std::isfinite(s->scale_y) &&
                          s->scale_y > 0.0f && std::isfinite(m.d) && m.d > 0.0f && m.d < 32768.0f;
        unsigned char *bitmap = nullptr;
        int bw = 0;
        int bh = 0;
        int shift_x = 0;  // where the bitmap starts against the header box the bearings come from
        int shift_y = 0;
        if (surface_ea != 0 && s->valid && surf.buffer != 0 && m.glyph != 0 && sane_scale) {
            int ix0 = 0, iy0 = 0, hx0 = 0, hy0 = 0;
            bitmap = font_render_glyph(&s->info, m.glyph, m.d, FONT_MAX_BITMAP_SIDE, &bw, &bh, &ix0, &iy0, &hx0, &hy0);
            if (bitmap != nullptr) {
                shift_x = ix0 - hx0;
                shift_y = iy0 - hy0;
            }
        }
        if (bitmap != nullptr && bw > 0 && bh > 0) {
            // An origin far off the surface (the guest's x and y may be anything) is held where the
            // offsets added below cannot overflow; nothing of the glyph lies on the surface then.
            constexpr int64_t FAR = int64_t{1} << 40;
            // Position in whole pixels, cut towards zero: x = 10.5 with bearing 0.75 gives column
            // 11, then the bitmap's own shift is added.
            int64_t col0 = std::clamp<int64_t>(sat_i64(static_cast<double>(x) + static_cast<double>(m.v[2])), -FAR, FAR) +
                           shift_x;
            // y is the baseline, and the bearing reaches up from it: y = 40 with bearing 15 starts
            // at row 25.
            int64_t row0 = std::clamp<int64_t>(sat_i64(static_cast<double>(y) - static_cast<double>(m.v[3])), -FAR, FAR) +
                           shift_y;
            for (int i = 0; i < bh; ++i) {
                int64_t row = row0 + i;
                // Clipping by row here and by column below keeps each write within the extent
                // surface_ok has checked.
                if (row < 0 || row >= surf.height) continue;
                for (int j = 0; j < bw; ++j) {
                    int64_t col = col0 + j;
                    if (col < 0 || col >= surf.width) continue;
                    uint8_t cover = bitmap[i * bw + j];
                    // Uncovered pixels keep what the surface held. Covered ones are overwritten,
                    // not blended.
                    if (cover == 0) continue;
                    // Summed in 64 bits so that large pitches do not wrap. One byte is stored at
                    // the pixel's first byte, whatever the pixel size.
                    uint64_t at = surf.buffer + static_cast<uint64_t>(row) * static_cast<uint32_t>(surf.bytes_per_row) +
                                  static_cast<uint64_t>(col) * static_cast<uint32_t>(surf.bytes_per_pixel);
                    vm_base[at] = cover;
                }
            }
            // Only the rows the glyph covers: a watcher of the surface's pages (the texture cache)
            // would otherwise re-read the whole surface for every character.
            int64_t first_row = std::max<int64_t>(row0, 0);
            // One past the last covered row: a glyph of 10 rows starting at row -3 covers rows 0
            // to 6 and ends at 7.
            int64_t end_row = std::min<int64_t>(row0 + bh, surf.height);
            uint64_t extent = surface_extent(surf);
            if (extent != 0 && first_row < end_row) {
                uint64_t bpr = static_cast<uint32_t>(surf.bytes_per_row);
                uint64_t from = static_cast<uint64_t>(first_row) * bpr;
                // Through the last covered row's last pixel (rows may overlap or share one row).
                uint64_t last_pixel = static_cast<uint64_t>(surf.width - 1) * static_cast<uint32_t>(surf.bytes_per_pixel);
                // For rows 5 to 8 with pitch 128 and 100 one-byte pixels: from is 640 and the
                // length 3 * 128 + 99 + 1 = 484. The inner min keeps the unsigned subtraction from
                // wrapping, the outer one stops at the surface's end.
                uint64_t len = std::min<uint64_t>(static_cast<uint64_t>(end_row - first_row - 1) * bpr + last_pixel + 1,
                                                  extent - std::min(from, extent));
                if (len != 0)
                    vm_note_host_write(static_cast<uint32_t>(surf.buffer + from),
                                       static_cast<uint32_t>(std::min<uint64_t>(len, 0xFFFFFFFFu)));
            }
            // Reports the size of the bitmap actually rendered, which may differ from the metrics
            // box; without a bitmap the box's size is reported instead.
            if (transfer_ea != 0) write_transfer(transfer_ea, static_cast<uint32_t>(bw), static_cast<uint32_t>(bh));
        } else if (transfer_ea != 0) {
            write_transfer(transfer_ea, sat_u32(m.v[0]), sat_u32(m.v[1]));
        }
        // The bitmap belongs to this call; free accepts the null left when nothing was rendered.
        std::free(bitmap);
        return uint64_t{0};
    }));
}

// ---- cellFontFT -----------------------------------------------------------------------------------------

namespace {

template <class Fn>
uint64_t with_ft_font(uint64_t record, Fn &&fn) {
    // As in with_font, the lock is held through the callback, which must not take it again. The
    // callback also gets the record's address, already checked for 28 bytes.
    std::lock_guard<std::mutex> hold(s_ft_lock);
    if (!s_ft_init) return FT_ERROR_NOT_INIT;
    uint32_t r = hle_lo32(record);
    if (!su_range_ok(r, 28)) return FT_ERROR_ARG;
    uint32_t id = vm_peek32(r);
    if (id >= 16 || !s_ft_fonts[id].used) return FT_ERROR_ARG;
    return fn(&s_ft_fonts[id], r);
}

uint64_t ft_open(uint32_t rec, uint32_t kind_slot, uint32_t kind_record, const std::string &name) {
    std::lock_guard<std::mutex> hold(s_ft_lock);
    if (!s_ft_init) return FT_ERROR_NOT_INIT;
    if (!su_range_ok(rec, 28)) return FT_ERROR_ARG;
    for (uint32_t i = 0; i < 16; ++i) {
        if (s_ft_fonts[i].used) continue;
        // Names are cut at 255 characters. The size starts at 16, which matches the 1.0 stored in
        // the record: SetFontSize keeps that word at size / 16.
        s_ft_fonts[i] = FontFtSlot{true, 16.0f, kind_slot, name.substr(0, 255)};
        guest_store32(rec, i);
        guest_store32(rec + 4, kind_record);
        guest_store32(rec + 8, float_bits(1.0f));
        for (uint32_t off = 12; off < 28; off += 4) guest_store32(rec + off, 0);
        return 0;
    }
    return FT_ERROR_NO_SLOT;
}

}  // namespace

SU_ROW(cellFontFTInit_hle) {
    std::printf("[cellFontFT] Init()\n");
    std::lock_guard<std::mutex> hold(s_ft_lock);
    if (s_ft_init) return FT_ERROR_INIT;
    uint32_t lib = hle_lo32(r4);
    // Checked before any state changes, so a refused Init leaves the library uninitialised and can
    // be tried again.
    if (lib != 0 && !su_range_ok(lib, 4)) return FT_ERROR_ARG;
    for (FontFtSlot &s : s_ft_fonts) s = FontFtSlot{};
    s_ft_init = true;
    if (lib != 0) guest_store32(lib, 1);
    return 0;
}

// Succeeds without a preceding Init, unlike cellFontEnd.
SU_ROW(cellFontFTEnd_hle) {
    std::printf("[cellFontFT] End()\n");
    std::lock_guard<std::mutex> hold(s_ft_lock);
    for (FontFtSlot &s : s_ft_fonts) s = FontFtSlot{};
    s_ft_init = false;
    return 0;
}

SU_ROW(cellFontFTOpenFontFile_hle) {
    uint32_t path_ea = hle_lo32(r4);
    std::string path;
    bool ended = false;
    bool path_ok = path_ea != 0 && su_read_text(path_ea, 1023, &path, &ended) && ended;
    std::printf("[cellFontFT] OpenFontFile(%s)\n", path_ea == 0 ? "(null)" : path.c_str());
    if (!path_ok) {
        // The lock is taken just to read the flag: the not-initialised error goes before the
        // argument error, as in ft_open.
        std::lock_guard<std::mutex> hold(s_ft_lock);
        return s_ft_init ? FT_ERROR_ARG : FT_ERROR_NOT_INIT;
    }
    // The path is only remembered; the file is not opened, so a missing one still succeeds.
    return ft_open(hle_lo32(r6), 1, 1, path);
}

SU_ROW(cellFontFTOpenFontMemory_hle) {
    std::printf("[cellFontFT] OpenFontMemory(size=%u)\n", hle_lo32(r5));
    if (hle_lo32(r4) == 0) {
        std::lock_guard<std::mutex> hold(s_ft_lock);
        return s_ft_init ? FT_ERROR_ARG : FT_ERROR_NOT_INIT;
    }
    // Only a null data pointer is refused. The font's bytes are not read and the size is merely
    // logged.
    return ft_open(hle_lo32(r7), 0, 2, std::string());
}

SU_ROW(cellFontFTCloseFont_hle) {
    return with_ft_font(r3, [](FontFtSlot *s, uint32_t rec) {
        *s = FontFtSlot{};
        for (uint32_t off = 0; off < 28; off += 4) guest_store32(rec + off, 0);
        return uint64_t{0};
    });
}

void cellFontFTSetFontSize_ctx(PpuContext *ctx) {
    float size = arg_float(ctx, 1);
    set_result(ctx, with_ft_font(ctx->gpr[3], [&](FontFtSlot *s, uint32_t rec) {
        s->size = size;
        // Size over 16: a size of 24 stores 1.5.
        guest_store32(rec + 8, float_bits(size * 0.0625f));
        return uint64_t{0};
    }));
}

SU_ROW(cellFontFTGetFontMetrics_hle) {
    return with_ft_font(r3, [&](FontFtSlot *s, uint32_t) {
        // At size 20 these are 16, -4, 24 and 12.
        float v[4] = {0.8f * s->size, -0.2f * s->size, 1.2f * s->size, 0.6f * s->size};
        return write_floats(hle_lo32(r4), v, 4) ? uint64_t{0} : FT_ERROR_ARG;
    });
}

SU_ROW(cellFontFTGetGlyphMetrics_hle) {
    return with_ft_font(r3, [&](FontFtSlot *s, uint32_t) {
        float z = s->size;
        // Fixed multiples of the size, the same for each glyph; the glyph argument is not looked
        // at.
        float v[8] = {0.5f * z, 0.8f * z, 0.0f, 0.8f * z, 0.6f * z, -0.25f * z, 0.1f * z, 1.2f * z};
        return write_floats(hle_lo32(r5), v, 8) ? uint64_t{0} : FT_ERROR_ARG;
    });
}

SU_ROW(cellFontFTRenderGlyph_hle) {
    return with_ft_font(r3, [&](FontFtSlot *s, uint32_t) {
        uint32_t rec = hle_lo32(r5);
        if (!su_range_ok(rec, 20)) return FT_ERROR_ARG;
        // A size of 16 gives 8 columns and 12 rows (12.8 cut down), 96 bytes in all.
        uint32_t width = sat_u32(0.5f * s->size);
        uint32_t rows = sat_u32(0.8f * s->size);
        // Raises 0 to 1, so a tiny, negative or NaN size still yields a bitmap of one pixel.
        if (width < 2) width = 1;
        if (rows < 2) rows = 1;
        uint32_t buffer = vm_peek32(rec);
        uint64_t bytes = static_cast<uint64_t>(width) * rows;
        // A null buffer is allowed: the guest then gets the dimensions alone. An unusable one is
        // refused before the record is changed.
        if (buffer != 0 && !vm_range_ok(buffer, bytes)) return FT_ERROR_ARG;
        guest_store32(rec + 4, width);
        guest_store32(rec + 8, rows);
        guest_store32(rec + 12, width);
        guest_store32(rec + 16, 0);
        if (buffer != 0) {
            std::memset(vm_base + buffer, 0, bytes);
            vm_note_host_write(buffer, static_cast<uint32_t>(std::min<uint64_t>(bytes, 0xFFFFFFFFu)));
        }
        return uint64_t{0};
    });
}

SU_ROW(cellFontFTGetCharGlyphCode_hle) {
    // Hands the character code back as the glyph code, with no font or init check.
    return su_store32(hle_lo32(r5), hle_lo32(r4)) ? 0 : FT_ERROR_ARG;
}

SU_ROW(cellFontFTGetKerning_hle) {
    uint32_t a = hle_lo32(r6);
    uint32_t b = hle_lo32(r7);
    // Both outputs are optional, and both are checked before either is written. The kerning is
    // zero for each pair.
    if ((a != 0 && !su_range_ok(a, 4)) || (b != 0 && !su_range_ok(b, 4))) return FT_ERROR_ARG;
    if (a != 0) guest_store32(a, 0);
    if (b != 0) guest_store32(b, 0);
    return 0;
}

// ---- cellFreeType ----------------------------------------------------------------------------------------

SU_ROW(cellFreeTypeInit_hle) {
    std::printf("[cellFreeType] Init()\n");
    std::lock_guard<std::mutex> hold(s_freetype_lock);
    if (s_freetype_init) return FREETYPE_ERROR_INIT;
    uint32_t lib = hle_lo32(r4);
    if (lib != 0 && !su_range_ok(lib, 4)) return FREETYPE_ERROR_ARG;
    s_freetype_init = true;
    s_freetype_library = 1;
    if (lib != 0) guest_store32(lib, 1);
    return 0;
}

// Succeeds whether or not the library was initialised.
SU_ROW(cellFreeTypeEnd_hle) {
    std::printf("[cellFreeType] End()\n");
    std::lock_guard<std::mutex> hold(s_freetype_lock);
    s_freetype_init = false;
    s_freetype_library = 0;
    return 0;
}

SU_ROW(cellFreeTypeGetVersion_hle) {
    uint32_t a = hle_lo32(r3);
    if (!su_range_ok(a, 12)) return FREETYPE_ERROR_ARG;
    // Reports version 2.4.12 as three words; this works before Init too.
    guest_store32(a, 2);
    guest_store32(a + 4, 4);
    guest_store32(a + 8, 12);
    return 0;
}

SU_ROW(cellFreeTypeGetLibrary_hle) {
    uint32_t a = hle_lo32(r3);
    // The pointer is tested before the init flag, so a bad one gives the argument error even on an
    // uninitialised library.
    if (!su_range_ok(a, 4)) return FREETYPE_ERROR_ARG;
    std::lock_guard<std::mutex> hold(s_freetype_lock);
    if (!s_freetype_init) return FREETYPE_ERROR_NOT_INIT;
    guest_store32(a, s_freetype_library);
    return 0;
}

// Returns all three libraries to their state before Init. The inner blocks release each lock
// before the next is taken, so two are never held at once.
void cellFont_reset_for_tests() {
    {
        std::lock_guard<std::mutex> hold(s_font_lock);
        for (FontSlot &s : s_fonts) s = FontSlot{};
        for (bool &r : s_renderers) r = false;
        s_font_init = false;
    }
    {
        std::lock_guard<std::mutex> hold(s_ft_lock);
        for (FontFtSlot &s : s_ft_fonts) s = FontFtSlot{};
        s_ft_init = false;
    }
    std::lock_guard<std::mutex> hold(s_freetype_lock);
    s_freetype_init = false;
    s_freetype_library = 0;
}
