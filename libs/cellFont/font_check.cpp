// What a TrueType font must hold before stb_truetype may read it. stb_truetype trusts every offset
// and count in the file; these checks walk the same structures it walks (the table directory, the
// tables it reads at fixed offsets, the cmap subtable it will use, loca against glyf, and each
// glyph's contours, flags, coordinates and components) and keep every read inside the file.
#include "libs/cellFont/cell_font.h"

#include <stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Bytes {
    const uint8_t *p;
    uint64_t n;
    bool has(uint64_t at, uint64_t len) const { return at <= n && len <= n - at; }
    uint32_t u8(uint64_t at) const { return p[at]; }
    uint32_t u16(uint64_t at) const { return (static_cast<uint32_t>(p[at]) << 8) | p[at + 1]; }
    int32_t s16(uint64_t at) const { return static_cast<int16_t>(u16(at)); }
    uint32_t u32(uint64_t at) const { return (u16(at) << 16) | u16(at + 2); }
};

bool tag_is(const Bytes &b, uint64_t at, const char *tag) {
    return std::memcmp(b.p + at, tag, 4) == 0;
}

// The first table of this tag, as stb_truetype's lookup finds it; false when absent or when its
// bytes do not lie inside the file.
bool find_table(const Bytes &b, uint32_t font, const char *tag, uint32_t *offset, uint32_t *length) {
    uint32_t n = b.u16(font + 4);
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t rec = static_cast<uint64_t>(font) + 12 + 16 * i;
        if (tag_is(b, rec, tag)) {
            *offset = b.u32(rec + 8);
            *length = b.u32(rec + 12);
            return b.has(*offset, *length);
        }
    }
    return false;
}

// The subtable stb_truetype's initialisation picks: the last Unicode one of the encoding records.
bool check_cmap(const Bytes &b, uint32_t cmap, uint32_t cmap_len, uint32_t *index_map) {
    if (cmap_len < 4) return false;
    uint32_t records = b.u16(cmap + 2);
    if (4 + 8ull * records > cmap_len) return false;
    uint64_t chosen = 0;
    for (uint32_t i = 0; i < records; ++i) {
        uint64_t rec = cmap + 4ull + 8 * i;
        uint32_t platform = b.u16(rec);
        uint32_t encoding = b.u16(rec + 2);
        if ((platform == 3 && (encoding == 1 || encoding == 10)) || platform == 0) chosen = cmap + uint64_t{b.u32(rec + 4)};
    }
    if (chosen == 0 || chosen > 0xFFFFFFFFull || !b.has(chosen, 4)) return false;
    *index_map = static_cast<uint32_t>(chosen);
    uint64_t m = chosen;
    switch (b.u16(m)) {
    case 0:
        // The lookup trusts the subtable's own length, not the 256 entries a byte map holds.
        return b.has(m, 262) && b.has(m, b.u16(m + 2));
    case 6:
        return b.has(m, 10) && b.has(m + 10, 2ull * b.u16(m + 8));
    case 4: {
        if (!b.has(m, 14)) return false;
        uint32_t seg = b.u16(m + 6) >> 1;
        if (seg == 0 || (b.u16(m + 6) & 1) != 0 || !b.has(m, 16 + 8ull * seg)) return false;
        // The binary search steps by the table's own search fields; only their proper values keep
        // it inside the segment arrays.
        uint32_t range = 1;
        uint32_t selector = 0;
        while (range * 2 <= seg) {
            range *= 2;
            ++selector;
        }
        if (b.u16(m + 8) != 2 * range || b.u16(m + 10) != selector || b.u16(m + 12) != 2 * seg - 2 * range) return false;
        for (uint32_t i = 0; i < seg; ++i) {
            uint32_t end = b.u16(m + 14 + 2 * i);
            uint32_t start = b.u16(m + 16 + 2ull * seg + 2 * i);
            uint64_t range_at = m + 16 + 6ull * seg + 2 * i;
            uint32_t offset = b.u16(range_at);
            if (offset == 0 || start > end) continue;
            if (!b.has(range_at + offset, 2ull * (end - start) + 2)) return false;
        }
        return true;
    }
    case 12:
    case 13:
        return b.has(m, 16) && b.has(m + 16, 12ull * b.u32(m + 12));
    default:
        return false;  // stb_truetype asserts on the formats it does not read
    }
}

}  // namespace

bool font_check_file(const uint8_t *data, uint64_t len, FontCheck *out) {
    *out = FontCheck{};
    Bytes b{data, len};
    if (len < 12 || len > FONT_MAX_BYTES) return false;
    uint32_t font = 0;
    if (tag_is(b, 0, "ttcf")) {
        uint32_t version = b.u32(4);
        if ((version != 0x00010000u && version != 0x00020000u) || !b.has(0, 16) || b.u32(8) == 0) return false;
        font = b.u32(12);
    }
    if (!b.has(font, 12)) return false;
    // Only TrueType outlines: stb_truetype's CFF reader follows offsets no check here could bound.
    uint32_t version = b.u32(font);
    if (version != 0x00010000u && !tag_is(b, font, "true")) return false;
    if (!b.has(font + 12ull, 16ull * b.u16(font + 4))) return false;
    FontCheck c{};
    c.font_start = font;
    uint32_t cmap, cmap_len, head, head_len, hhea, hhea_len, hmtx, hmtx_len, maxp, maxp_len, loca_len;
    if (!find_table(b, font, "cmap", &cmap, &cmap_len) || !find_table(b, font, "head", &head, &head_len) ||
        !find_table(b, font, "hhea", &hhea, &hhea_len) || !find_table(b, font, "hmtx", &hmtx, &hmtx_len) ||
        !find_table(b, font, "maxp", &maxp, &maxp_len) || !find_table(b, font, "loca", &c.loca, &loca_len) ||
        !find_table(b, font, "glyf", &c.glyf, &c.glyf_len))
        return false;
    if (head_len < 54 || hhea_len < 36 || maxp_len < 6) return false;
    c.loca_format = b.u16(head + 50);
    c.num_glyphs = b.u16(maxp + 4);
    if (c.loca_format > 1 || c.num_glyphs == 0) return false;
    if (loca_len < (c.num_glyphs + 1ull) * (c.loca_format == 0 ? 2 : 4)) return false;
    uint32_t long_metrics = b.u16(hhea + 34);
    if (long_metrics == 0 || long_metrics > c.num_glyphs) return false;
    if (hmtx_len < 4ull * long_metrics + 2ull * (c.num_glyphs - long_metrics)) return false;
    if (b.s16(hhea + 4) - b.s16(hhea + 6) <= 0) return false;  // no line height to scale by
    if (!check_cmap(b, cmap, cmap_len, &c.index_map)) return false;
    *out = c;
    out->valid = true;
    return true;
}

namespace {

bool glyph_extent(const Bytes &b, const FontCheck &c, uint32_t glyph, uint64_t *start, uint64_t *end) {
    uint64_t a;
    uint64_t z;
    if (c.loca_format == 0) {
        a = 2ull * b.u16(c.loca + 2ull * glyph);
        z = 2ull * b.u16(c.loca + 2ull * glyph + 2);
    } else {
        a = b.u32(c.loca + 4ull * glyph);
        z = b.u32(c.loca + 4ull * glyph + 4);
    }
    if (a > z || z > c.glyf_len) return false;
    *start = c.glyf + a;
    *end = c.glyf + z;
    return true;
}

// The range of every coordinate in the outline stb_truetype builds for a glyph: its points, the
// midpoints between them and the origin it gives lines as their control point. Empty when the
// glyph has no outline.
struct Extent {
    bool any;
    float x0, y0, x1, y1;
};

void extent_add(Extent *e, float x, float y) {
    if (!e->any) {
        *e = Extent{true, x, y, x, y};
        return;
    }
    e->x0 = std::min(e->x0, x);
    e->y0 = std::min(e->y0, y);
    e->x1 = std::max(e->x1, x);
    e->y1 = std::max(e->y1, y);
}

// What one glyph's outline has placed so far, through all its components.
struct Budget {
    uint32_t components;
    uint32_t points;
};

bool check_glyph_at(const Bytes &b, const FontCheck &c, uint32_t glyph, int depth, Budget *budget, Extent *extent) {
    *extent = Extent{};
    if (glyph >= c.num_glyphs) return true;  // stb_truetype treats it as empty
    uint64_t g;
    uint64_t end;
    if (!glyph_extent(b, c, glyph, &g, &end)) return false;
    if (g == end) return true;  // no outline
    if (end - g < 10) return false;
    Bytes s{b.p, end};  // reads must stay inside this glyph
    // The header's box sizes the bitmap: an inverted one would give it a negative side.
    if (s.s16(g + 2) > s.s16(g + 6) || s.s16(g + 4) > s.s16(g + 8)) return false;
    int32_t contours = s.s16(g);
    if (contours > 0) {
        uint64_t ends = g + 10;
        if (!s.has(ends, 2ull * contours + 2)) return false;
        uint32_t prev = 0;
        for (int32_t j = 0; j < contours; ++j) {
            uint32_t e = s.u16(ends + 2ull * j);
            // Contours follow each other; stb_truetype counts its vertex array on that.
            if (j > 0 && e <= prev) return false;
            prev = e;
        }
        uint32_t points = prev + 1;
        if (points > FONT_MAX_POINTS - budget->points) return false;
        budget->points += points;
        uint64_t at = ends + 2ull * contours;
        uint32_t ins = s.u16(at);
        at += 2 + ins;
        std::vector<uint8_t> flags(points);
        for (uint32_t i = 0; i < points;) {
            if (!s.has(at, 1)) return false;
            uint8_t f = s.p[at++];
            uint32_t repeat = 0;
            if ((f & 8) != 0) {
                if (!s.has(at, 1)) return false;
                repeat = s.p[at++];
            }
            for (uint32_t r = 0; r <= repeat && i < points; ++r) flags[i++] = f;
        }
        uint64_t coords = 0;
        for (uint8_t f : flags) coords += (f & 2) != 0 ? 1 : ((f & 16) != 0 ? 0 : 2);
        for (uint8_t f : flags) coords += (f & 4) != 0 ? 1 : ((f & 32) != 0 ? 0 : 2);
        if (!s.has(at, coords)) return false;
        // A contour that is a single off-curve point makes the reader look at the point after it.
        uint32_t first = 0;
        for (int32_t j = 0; j < contours; ++j) {
            uint32_t e = s.u16(ends + 2ull * j);
            if (e == first && (flags[first] & 1) == 0) return false;
            first = e + 1;
        }
        // The coordinates as the reader sums them, each kept as a 16-bit number; the range starts
        // at the origin.
        extent->any = true;
        for (int axis = 0; axis < 2; ++axis) {
            const uint8_t one_byte = axis == 0 ? 2 : 4;
            const uint8_t same_or_plus = axis == 0 ? 16 : 32;
            int32_t v = 0;
            float lo = 0.0f;
            float hi = 0.0f;
            for (uint8_t f : flags) {
                if ((f & one_byte) != 0) {
                    int32_t d = s.p[at++];
                    v += (f & same_or_plus) != 0 ? d : -d;
                } else if ((f & same_or_plus) == 0) {
                    v += s.s16(at);
                    at += 2;
                }
                float p = static_cast<float>(static_cast<int16_t>(v));
                lo = std::min(lo, p);
                hi = std::max(hi, p);
            }
            if (axis == 0) {
                extent->x0 = lo;
                extent->x1 = hi;
            } else {
                extent->y0 = lo;
                extent->y1 = hi;
            }
        }
        return true;
    }
    if (contours == 0) return true;
    // A composite: each component placed by x/y offsets (the reader cannot match points), and no
    // chain deeper than a real font needs (a cycle would recurse for ever).
    if (depth >= FONT_MAX_COMPONENT_DEPTH) return false;
    uint64_t at = g + 10;
    for (bool more = true; more;) {
        if (!s.has(at, 4)) return false;
        uint32_t flags = s.u16(at);
        uint32_t component = s.u16(at + 2);
        at += 4;
        if ((flags & 2) == 0) return false;
        uint32_t args = (flags & 1) != 0 ? 4 : 2;
        uint32_t scales = (flags & 8) != 0 ? 2 : ((flags & 64) != 0 ? 4 : ((flags & 128) != 0 ? 8 : 0));
        if (!s.has(at, args + scales)) return false;
        // The placement as the reader computes it, in floats.
        float mtx[6] = {1, 0, 0, 1, 0, 0};
        if (args == 4) {
            mtx[4] = static_cast<float>(s.s16(at));
            mtx[5] = static_cast<float>(s.s16(at + 2));
        } else {
            mtx[4] = static_cast<float>(static_cast<int8_t>(s.p[at]));
            mtx[5] = static_cast<float>(static_cast<int8_t>(s.p[at + 1]));
        }
        at += args;
        auto f2dot14 = [&](uint32_t i) { return static_cast<float>(s.s16(at + 2 * i)) / 16384.0f; };
        if (scales == 2) {
            mtx[0] = mtx[3] = f2dot14(0);
        } else if (scales == 4) {
            mtx[0] = f2dot14(0);
            mtx[3] = f2dot14(1);
        } else if (scales == 8) {
            for (uint32_t i = 0; i < 4; ++i) mtx[i] = f2dot14(i);
        }
        at += scales;
        if (++budget->components > FONT_MAX_COMPONENTS) return false;
        Extent part;
        if (!check_glyph_at(b, c, component, depth + 1, budget, &part)) return false;
        if (part.any) {
            // The reader stores each moved coordinate as a 16-bit number, which one outside that
            // range cannot be. The outline's coordinates lie in its box, and a placement is linear,
            // so the box's corners bound them (widened by a unit for the reader's own rounding).
            float m = static_cast<float>(std::sqrt(mtx[0] * mtx[0] + mtx[1] * mtx[1]));
            float n = static_cast<float>(std::sqrt(mtx[2] * mtx[2] + mtx[3] * mtx[3]));
            for (float x : {part.x0, part.x1}) {
                for (float y : {part.y0, part.y1}) {
                    float px = m * (mtx[0] * x + mtx[2] * y + mtx[4]);
                    float py = n * (mtx[1] * x + mtx[3] * y + mtx[5]);
                    if (!(std::fabs(px) <= 32767.0f && std::fabs(py) <= 32767.0f)) return false;
                    extent_add(extent, px - 1.0f, py - 1.0f);
                    extent_add(extent, px + 1.0f, py + 1.0f);
                }
            }
        }
        more = (flags & 32) != 0;
    }
    return true;
}

}  // namespace

bool font_check_glyph(const uint8_t *data, uint64_t len, const FontCheck &c, uint32_t glyph) {
    if (!c.valid) return false;
    Budget budget{};
    Extent extent;
    return check_glyph_at(Bytes{data, len}, c, glyph, 0, &budget, &extent);
}

int font_glyph_of(const stbtt_fontinfo *info, const uint8_t *data, uint64_t len, const FontCheck &c, uint32_t code) {
    // The lookup takes the code as an int: one above Unicode's last would be negative there, and a
    // byte map would index backwards by it.
    if (!c.valid || code > FONT_LAST_CODE) return 0;
    int g = stbtt_FindGlyphIndex(info, static_cast<int>(code));
    if (g <= 0 || static_cast<uint32_t>(g) >= c.num_glyphs) return 0;
    if (!font_check_glyph(data, len, c, static_cast<uint32_t>(g))) return 0;
    return g;
}

// stb_truetype sizes a glyph's bitmap by the box in the glyph's header, and its rasterizer asserts
// (ending the process) when an edge of the outline lies outside the bitmap. A damaged font's header
// box need not hold its outline, so the bitmap here covers both the header box and every point of
// the outline; for most glyphs of a sound font the two are the same (a few, such as U+010F of
// DejaVu Sans Mono Bold, reach a little past their header box, and get the larger bitmap).
unsigned char *font_render_glyph(const stbtt_fontinfo *info, int glyph, float scale, int max_side, int *width,
                                 int *height, int *ix0, int *iy0, int *header_ix0, int *header_iy0) {
    *width = *height = 0;
    *ix0 = *iy0 = *header_ix0 = *header_iy0 = 0;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (stbtt_GetGlyphBox(info, glyph, &x0, &y0, &x1, &y1) == 0) return nullptr;
    *header_ix0 = static_cast<int>(std::floor(static_cast<float>(x0) * scale));
    *header_iy0 = static_cast<int>(std::floor(static_cast<float>(-y1) * scale));
    stbtt_vertex *v = nullptr;
    int n = stbtt_GetGlyphShape(info, glyph, &v);
    if (n <= 0) {
        stbtt_FreeShape(info, v);
        return nullptr;
    }
    for (int i = 0; i < n; ++i) {
        x0 = std::min<int>(x0, v[i].x);
        x1 = std::max<int>(x1, v[i].x);
        y0 = std::min<int>(y0, v[i].y);
        y1 = std::max<int>(y1, v[i].y);
        // Only a curve's control point is part of the outline: moves and lines carry the origin
        // there (or, in a component, its placement), which would stretch every box to reach it. A
        // glyf outline has no cubic segments (those come only from CFF, which is refused).
        if (v[i].type != STBTT_vcurve) continue;
        x0 = std::min<int>(x0, v[i].cx);
        x1 = std::max<int>(x1, v[i].cx);
        y0 = std::min<int>(y0, v[i].cy);
        y1 = std::max<int>(y1, v[i].cy);
    }
    int bx0 = static_cast<int>(std::floor(static_cast<float>(x0) * scale));
    int bx1 = static_cast<int>(std::ceil(static_cast<float>(x1) * scale));
    int by0 = static_cast<int>(std::floor(static_cast<float>(-y1) * scale));
    int by1 = static_cast<int>(std::ceil(static_cast<float>(-y0) * scale));
    int w = bx1 - bx0;
    int h = by1 - by0;
    unsigned char *pixels = nullptr;
    if (w > 0 && h > 0 && w <= max_side && h <= max_side) {
        pixels = static_cast<unsigned char *>(std::calloc(static_cast<size_t>(w) * h, 1));
        if (pixels != nullptr) {
            stbtt__bitmap bitmap{w, h, w, pixels};
            stbtt_Rasterize(&bitmap, 0.35f, v, n, scale, scale, 0.0f, 0.0f, bx0, by0, 1, nullptr);
            *width = w;
            *height = h;
            *ix0 = bx0;
            *iy0 = by0;
        }
    }
    stbtt_FreeShape(info, v);
    return pixels;
}
