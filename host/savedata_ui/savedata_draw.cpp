// The picker screen, the quit dialog and the information panel in cairo and pango. Every text goes
// in as plain text (never markup), ends in an ellipsis at its rectangle's width, stays one
// paragraph and is clipped to its rectangle. Sizes are in reference units of a 1280 x 720 screen
// times s; fonts are pango descriptions of an absolute pixel size in our own font map, so the
// host's font settings do not change the layout.
#include "host/savedata_ui/savedata_draw.h"

#include "gpu/frame_gen.h"
#include "gpu/output_smaa.h"
#include "gpu/renderer/renderer_services.h"
#include "host/input/pad_host.h"
#include "host/savedata_ui/savedata_text.h"
#include "host/savedata_ui/savedata_ui_internal.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <list>
#include <utility>
#include <vector>

namespace {

// When full, the font that was added first goes, however recently it was used.
constexpr size_t FONT_CACHE_LIMIT = 32;

// Size and weight are the key. The cache owns the description and frees it on eviction or in
// gdi_cache_clear.
struct CachedFont {
    float size;
    int bold;
    PangoFontDescription *font;
};

// A shaped text, kept while the same text is drawn the same way: shaping costs more than drawing.
struct CachedLayout {
    std::string text;
    float size;
    bool bold;
    int width;  // pango units; -1 = unbounded (measured, never ellipsized)
    int align;
    // One reference, owned by the cache and dropped on eviction or in savedata_draw_forget.
    PangoLayout *layout;
    // Kept with the layout so that every draw can add it to the counter without shaping the text
    // again.
    uint32_t unknown_glyphs;
    bool ellipsized;
    int logical_width;  // pixels
    int logical_height;
};

// An icon as drawn at one place and scale: the filtered scaling runs once, not on every redraw.
struct ScaledIcon {
    cairo_surface_t *icon;  // referenced, so that its address stays its own while kept here
    double x, y, k;
    // Part of the key, since the coverage at the tile's edges depends on it.
    int antialias;
    // Owned here. It holds the icon already scaled, and tile_x and tile_y say at which whole
    // canvas pixel it belongs.
    cairo_surface_t *tile;
    int tile_x, tile_y;
};

// What the picker screen shows whatever the focus and the hover: background, panel, title,
// separator, the empty-list text and the footer. Kept between redraws while its inputs stay.
struct FixedLayer {
    cairo_surface_t *surface = nullptr;
    uint32_t width = 0, height = 0;
    // False for a new surface, whose content must be drawn before it can be copied.
    bool drawn = false;
    uint32_t is_save = 0, family = 0;
    bool empty = false;
    // What the layer's texts added to the two counters when they were drawn; paint_fixed adds it
    // again for every redraw that reuses the layer.
    uint32_t unknown_glyphs = 0;
    uint32_t ellipsized = 0;
};

// Everything the drawing keeps between calls: gdi_start fills the map, context and family, and the
// drawing functions fill the rest as they go. Neither this nor the counters below are locked, so
// the functions that use them must not run at the same time.
struct GdiResourceCache {
    PangoFontMap *font_map = nullptr;
    PangoContext *context = nullptr;
    // Empty until gdi_start has found one of its wanted fonts.
    std::string family;
    std::deque<CachedFont> fonts;
    std::list<CachedLayout> layouts;  // most recently used first
    std::list<ScaledIcon> icons;
    FixedLayer fixed;
};

constexpr size_t LAYOUT_CACHE_LIMIT = 256;
constexpr size_t ICON_CACHE_LIMIT = PICKER_MAX_ENTRIES + 1;  // every entry of a pick and the game's icon

GdiResourceCache s_cache;
// The three counters grow until the matching savedata_draw_take function reads and clears them.
uint32_t s_unknown_glyphs = 0;
uint32_t s_ellipsized_labels = 0;
uint32_t s_icon_scalings = 0;

enum Align { ALIGN_NEAR, ALIGN_CENTRE, ALIGN_FAR };

struct Text {
    float size;      // pixels
    bool bold;
    uint32_t colour;  // ARGB
    Align align;
    bool centre_lines;  // vertically centred in the rectangle
    // Only for texts marked so does draw_text count an ellipsis; a long save name may be cut
    // without being counted.
    bool label;         // a fixed text of ours: it must fit
};

// Sizes are compared exactly, which works because the same scale gives the same float on each
// redraw. The description stays the cache's: a later call may free it, so it is to be used at once
// and not kept.
PangoFontDescription *cached_font(float size, bool bold) {
    int style = bold ? 1 : 0;
    for (const CachedFont &f : s_cache.fonts)
        if (f.size == size && f.bold == style) return f.font;
    if (s_cache.fonts.size() == FONT_CACHE_LIMIT) {
        // Layouts already made with this font are unaffected, as pango copies a description when
        // it is set on a layout.
        pango_font_description_free(s_cache.fonts.front().font);
        s_cache.fonts.pop_front();
    }
    PangoFontDescription *font = pango_font_description_new();
    pango_font_description_set_family(font, s_cache.family.c_str());
    pango_font_description_set_weight(font, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    // Pango counts in units of 1/1024, so 16 pixels become 16384. An absolute size leaves the
    // screen's dpi out of it.
    pango_font_description_set_absolute_size(font, static_cast<double>(size) * PANGO_SCALE);
    s_cache.fonts.push_back(CachedFont{size, style, font});
    return font;
}

// Colours are ARGB with straight alpha: 0x8C9A8354 has an alpha of 140/255, about 0.55, and a red
// of 154/255, about 0.60.
void set_colour(cairo_t *cr, uint32_t c) {
    cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                          (c >> 24) / 255.0);
}

void fill_rect(cairo_t *cr, const PickerRect &r, uint32_t colour) {
    set_colour(cr, colour);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    cairo_fill(cr);
}

// A linear gradient across the rectangle, from the top (vertical) or the left edge. A vertical one
// is the same colour along each row: it is computed once into a column one pixel wide and repeated
// across, which gives the same pixels at a fraction of the cost over the panel's large area.
void fill_gradient(cairo_t *cr, const PickerRect &r, uint32_t from, uint32_t to, bool vertical) {
    cairo_pattern_t *g = vertical ? cairo_pattern_create_linear(0, r.y, 0, r.y + r.height)
                                  : cairo_pattern_create_linear(r.x, 0, r.x + r.width, 0);
    for (auto [offset, c] : {std::pair<double, uint32_t>{0, from}, {1, to}})
        cairo_pattern_add_color_stop_rgba(g, offset, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                                          (c & 0xFF) / 255.0, (c >> 24) / 255.0);
    cairo_surface_t *column = nullptr;
    // The column starts at the canvas's top and not at the rectangle's, so the gradient's own
    // coordinates hold in it without a shift. A rectangle from 40.5 with a height of 600 needs 641
    // rows.
    int rows = static_cast<int>(std::ceil(r.y + r.height));
    if (vertical && rows > 0) {
        column = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, rows);
        cairo_t *c = cairo_create(column);
        // Replaces the pixels, so translucent colours reach the column as they are.
        cairo_set_operator(c, CAIRO_OPERATOR_SOURCE);
        cairo_set_source(c, g);
        cairo_paint(c);
        cairo_destroy(c);
    }
    // Horizontal gradients, rectangles wholly above the canvas and a column that could not be
    // created take the plain gradient instead.
    if (column != nullptr && cairo_surface_status(column) == CAIRO_STATUS_SUCCESS) {
        cairo_set_source_surface(cr, column, 0, 0);
        // Repeating carries the single column across the width, and the nearest filter keeps
        // neighbouring rows from mixing.
        cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_REPEAT);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    } else {
        cairo_set_source(cr, g);
    }
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    cairo_fill(cr);
    if (column != nullptr) cairo_surface_destroy(column);
    cairo_pattern_destroy(g);
}

// Cairo centres the line on the edge, so half of the width falls outside the rectangle.
void stroke_rect(cairo_t *cr, const PickerRect &r, uint32_t colour, double width) {
    set_colour(cr, colour);
    cairo_set_line_width(cr, width);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    cairo_stroke(cr);
}

void line(cairo_t *cr, double x0, double y0, double x1, double y1, uint32_t colour, double width) {
    set_colour(cr, colour);
    cairo_set_line_width(cr, width);
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);
}

// The caller owns the result. Single paragraph mode keeps a line break in a save's text from
// starting a second line.
PangoLayout *new_layout(const std::string &text, float size, bool bold) {
    PangoLayout *layout = pango_layout_new(s_cache.context);
    pango_layout_set_font_description(layout, cached_font(size, bold));
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_text(layout, text.c_str(), -1);
    return layout;
}

// The layout of a text in a font, ellipsized at width (pango units) or unbounded (-1).
const CachedLayout &text_layout(const std::string &text, float size, bool bold, int width, Align align) {
    std::list<CachedLayout> &cache = s_cache.layouts;
    // Every input that changes the shaping is part of the key. The text is compared last, after
    // the cheap fields have ruled out most entries.
    for (auto it = cache.begin(); it != cache.end(); ++it)
        if (it->size == size && it->bold == bold && it->width == width && it->align == align && it->text == text) {
            // Moves the entry to the front without copying it, so the layout pointer and the
            // returned reference stay good.
            cache.splice(cache.begin(), cache, it);
            return cache.front();
        }
    // The back is the entry unused for longest. A returned reference holds only until its entry is
    // evicted or the cache is cleared, so callers draw with it straight away.
    if (cache.size() == LAYOUT_CACHE_LIMIT) {
        g_object_unref(cache.back().layout);
        cache.pop_back();
    }
    PangoLayout *layout = new_layout(text, size, bold);
    // Without a width, pango neither cuts nor aligns, and the measured extents are those of the
    // whole text. draw_fitted_text depends on that.
    if (width >= 0) {
        pango_layout_set_width(layout, width);
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        pango_layout_set_alignment(layout, align == ALIGN_NEAR     ? PANGO_ALIGN_LEFT
                                           : align == ALIGN_CENTRE ? PANGO_ALIGN_CENTER
                                                                   : PANGO_ALIGN_RIGHT);
    }
    PangoRectangle logical{};
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    CachedLayout c{text,
                   size,
                   bold,
                   width,
                   align,
                   layout,
                   static_cast<uint32_t>(pango_layout_get_unknown_glyphs_count(layout)),
                   width >= 0 && pango_layout_is_ellipsized(layout) != 0,
                   logical.width,
                   logical.height};
    cache.push_front(std::move(c));
    return cache.front();
}

// Draws nothing without a pango context, so the screens still get their shapes when gdi_start has
// not run. The rectangle's width, in pango units, decides where the ellipsis falls.
void draw_text(cairo_t *cr, const std::string &text, const PickerRect &r, const Text &t) {
    if (s_cache.context == nullptr || text.empty() || r.width <= 0 || r.height <= 0) return;
    const CachedLayout &c = text_layout(text, t.size, t.bold, static_cast<int>(r.width * PANGO_SCALE), t.align);
    double y = r.y;
    // A text 18 pixels high in a rectangle of 24 starts 3 pixels down. One taller than the
    // rectangle starts above it and is clipped at both ends.
    if (t.centre_lines) y += (r.height - c.logical_height) / 2.0;
    s_unknown_glyphs += c.unknown_glyphs;
    if (t.label && c.ellipsized) s_ellipsized_labels++;
    // Save and restore confine the clip to this text; without them it would narrow everything
    // drawn later.
    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    cairo_clip(cr);
    set_colour(cr, t.colour);
    cairo_move_to(cr, r.x, y);
    pango_cairo_show_layout(cr, c.layout);
    cairo_restore(cr);
}

// A heading that shrinks to fit its width instead of ending in an ellipsis.
void draw_fitted_text(cairo_t *cr, const std::string &text, const PickerRect &r, float size) {
    if (s_cache.context == nullptr || text.empty()) return;
    const CachedLayout *c = &text_layout(text, size, true, -1, ALIGN_NEAR);
    // The text is measured at full size and set again only when too wide. At 30 pixels, a heading
    // 400 wide in a space of 352 gets 0.96 * 352 / 400 * 30, about 25.3 pixels. The 4 percent
    // margin matters because hinted glyph widths do not shrink exactly in proportion. Only the
    // width is fitted; the height is not looked at.
    if (c->logical_width > r.width && c->logical_width > 0) {
        size = 0.96f * r.width / static_cast<float>(c->logical_width) * size;
        c = &text_layout(text, size, true, -1, ALIGN_NEAR);
    }
    s_unknown_glyphs += c->unknown_glyphs;
    set_colour(cr, 0xFFFBF3E7);
    cairo_move_to(cr, r.x, r.y);
    pango_cairo_show_layout(cr, c->layout);
}

// The corner radius is 0.35 of half the height: 4.2 pixels for a height of 24. The four arcs run
// clockwise from the left edge, and cairo joins them with the straight sides.
void pill_path(cairo_t *cr, const PickerRect &r) {
    double rad = 0.35 * r.height / 2.0;
    // Keeps cairo from drawing a line from an earlier current point to the first arc.
    cairo_new_sub_path(cr);
    cairo_arc(cr, r.x + rad, r.y + rad, rad, M_PI, 1.5 * M_PI);
    cairo_arc(cr, r.x + r.width - rad, r.y + rad, rad, 1.5 * M_PI, 2 * M_PI);
    cairo_arc(cr, r.x + r.width - rad, r.y + r.height - rad, rad, 0, 0.5 * M_PI);
    cairo_arc(cr, r.x + rad, r.y + r.height - rad, rad, 0.5 * M_PI, M_PI);
    cairo_close_path(cr);
}

void draw_pill(cairo_t *cr, const PickerRect &r, const std::string &text, uint32_t fill, uint32_t outline,
               uint32_t text_colour, float size, double outline_width) {
    pill_path(cr, r);
    set_colour(cr, fill);
    // Preserving the path lets the outline follow the same shape without building it again.
    cairo_fill_preserve(cr);
    set_colour(cr, outline);
    cairo_set_line_width(cr, outline_width);
    cairo_stroke(cr);
    draw_text(cr, text, r, Text{size, true, text_colour, ALIGN_CENTRE, true, true});
}

// Needed for each new cairo context before text is drawn, so that pango lays out for that
// context's settings. It uses the pango context without a check, so callers test that first.
void setup(cairo_t *cr) {
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_GOOD);
    pango_cairo_update_context(cr, s_cache.context);
}

// Anti-aliased, lightly hinted text with hinted metrics (grid-fitted), set once: a change of the
// context's options makes pango resolve its fonts again.
void set_font_options() {
    cairo_font_options_t *options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
    pango_cairo_context_set_font_options(s_cache.context, options);
    cairo_font_options_destroy(options);
}

void clear(cairo_t *cr, uint32_t colour) {
    cairo_save(cr);
    // With the default operator a translucent colour would blend with what the surface held
    // before; this one replaces colour and alpha alike.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    set_colour(cr, colour);
    cairo_paint(cr);
    cairo_restore(cr);
}

// Turns reference units into canvas pixels. Positions are measured from the panel's corner in at()
// and from a rectangle that is already scaled in rel(): with l.px = 80 and l.s = 1.5, x = 32 lands
// at 128.
struct Painter {
    cairo_t *cr;
    PickerLayout l;
    PickerRect at(float x, float y, float w, float h) const {
        return PickerRect{l.px + x * l.s, l.py + y * l.s, w * l.s, h * l.s};
    }
    PickerRect rel(const PickerRect &base, float x, float y, float w, float h) const {
        return PickerRect{base.x + x * l.s, base.y + y * l.s, w * l.s, h * l.s};
    }
    float px(float v) const {
        return v * l.s;
    }
};

// The icon scaled by k with its top-left corner at (x, y) on the canvas. The filtered scaling runs
// once into a tile of whole pixels around it, with the edge coverage of drawing it in place, and
// each redraw composes the tile.
const ScaledIcon *find_icon_tile(cairo_surface_t *icon, double x, double y, double k, int antialias) {
    std::list<ScaledIcon> &cache = s_cache.icons;
    for (auto it = cache.begin(); it != cache.end(); ++it)
        if (it->icon == icon && it->x == x && it->y == y && it->k == k && it->antialias == antialias) {
            // A hit counts as a use, so a tile that savedata_picker_prepare merely looks up also
            // moves away from eviction.
            cache.splice(cache.begin(), cache, it);
            return &cache.front();
        }
    return nullptr;
}

// The icon scaled by k with its corner at (x, y), drawn straight into cr.
void paint_icon(cairo_t *cr, cairo_surface_t *icon, double x, double y, double k) {
    cairo_save(cr);
    // Moving before scaling keeps x and y in canvas pixels; the other order would multiply them by
    // k.
    cairo_translate(cr, x, y);
    cairo_scale(cr, k, k);
    cairo_set_source_surface(cr, icon, 0, 0);
    // The filter belongs to the source pattern, so it has to be set after the source has been
    // chosen.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
    cairo_rectangle(cr, 0, 0, cairo_image_surface_get_width(icon), cairo_image_surface_get_height(icon));
    cairo_fill(cr);
    cairo_restore(cr);
}

// The returned tile belongs to the cache and must not be destroyed by the caller. On failure the
// result is null, nothing is cached and tile_x and tile_y are not written.
cairo_surface_t *icon_tile(cairo_surface_t *icon, double x, double y, double k, int antialias, int *tile_x,
                           int *tile_y) {
    std::list<ScaledIcon> &cache = s_cache.icons;
    if (const ScaledIcon *kept = find_icon_tile(icon, x, y, k, antialias)) {
        *tile_x = kept->tile_x;
        *tile_y = kept->tile_y;
        return kept->tile;
    }
    double w = cairo_image_surface_get_width(icon);
    double h = cairo_image_surface_get_height(icon);
    // One spare pixel on each side takes the partly covered edges, but never left of or above the
    // canvas. For x = 100.4 and a drawn width of 160, the tile spans 99 to 262 and is 163 pixels
    // wide.
    int x0 = std::max(static_cast<int>(std::floor(x)) - 1, 0);
    int y0 = std::max(static_cast<int>(std::floor(y)) - 1, 0);
    int x1 = static_cast<int>(std::ceil(x + w * k)) + 1;
    int y1 = static_cast<int>(std::ceil(y + h * k)) + 1;
    // Scaled on a surface whose origin is the canvas's: the same coordinates give cairo's matrix
    // arithmetic the same numbers, so the samples are exactly those of drawing in place. Only the
    // tile's pixels are kept.
    cairo_surface_t *full = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, x1, y1);
    cairo_surface_t *tile = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, x1 - x0, y1 - y0);
    // Cairo answers a failure with an error surface and not with null, so both can be destroyed
    // whichever one failed.
    if (cairo_surface_status(full) != CAIRO_STATUS_SUCCESS || cairo_surface_status(tile) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(full);
        cairo_surface_destroy(tile);
        return nullptr;
    }
    cairo_t *cr = cairo_create(full);
    cairo_set_antialias(cr, static_cast<cairo_antialias_t>(antialias));
    paint_icon(cr, icon, x, y, k);
    cairo_destroy(cr);
    cr = cairo_create(tile);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    // The negative offset brings canvas pixel (x0, y0) to the tile's origin. It is a whole number,
    // so the pixels are copied without another filtering.
    cairo_set_source_surface(cr, full, -x0, -y0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(full);
    cairo_surface_flush(tile);
    if (cache.size() == ICON_CACHE_LIMIT) {
        // An entry holds two references, the tile and the icon it was made from, and both have to
        // go.
        cairo_surface_destroy(cache.back().tile);
        cairo_surface_destroy(cache.back().icon);
        cache.pop_back();
    }
    cache.push_front(ScaledIcon{cairo_surface_reference(icon), x, y, k, antialias, tile, x0, y0});
    // Counts only real scalings; a tile found in the cache returns earlier.
    s_icon_scalings++;
    *tile_x = x0;
    *tile_y = y0;
    return tile;
}

void draw_icon(cairo_t *cr, cairo_surface_t *icon, double x, double y, double k) {
    int tx = 0;
    int ty = 0;
    // The antialias mode is taken from the target context. savedata_picker_prepare must ask with
    // the same value, or the tiles it makes are not found here.
    cairo_surface_t *tile = icon_tile(icon, x, y, k, cairo_get_antialias(cr), &tx, &ty);
    if (tile == nullptr) {
        // No room for a tile: the icon is drawn in place, as every redraw did before tiles.
        paint_icon(cr, icon, x, y, k);
        return;
    }
    // The tile lies on whole pixels, so composing it needs no resampling.
    cairo_set_source_surface(cr, tile, tx, ty);
    cairo_rectangle(cr, tx, ty, cairo_image_surface_get_width(tile), cairo_image_surface_get_height(tile));
    cairo_fill(cr);
}

// Used for drawing as well as for preparing tiles. Their keys compare positions exactly, so both
// must get the frame from the same arithmetic.
PickerRect details_frame(const Painter &p) {
    return p.rel(p.l.details, 14, 14, 360, 174);
}

// Entry i's icon (else the game's) scaled into the details panel's frame: false when there is none.
struct IconPlace {
    cairo_surface_t *icon;
    double x, y, k;
};

// An entry without an icon of its own gets the game's, which may be null as well. The index is not
// checked here.
cairo_surface_t *entry_icon(const PickerDrawState *st, int32_t i) {
    return st->icons != nullptr && st->icons[i] != nullptr ? st->icons[i] : st->game_icon;
}

bool icon_place(const PickerRect &frame, const PickerDrawState *st, int32_t i, IconPlace *out) {
    cairo_surface_t *icon = entry_icon(st, i);
    double w = icon != nullptr ? cairo_image_surface_get_width(icon) : 0;
    double h = icon != nullptr ? cairo_image_surface_get_height(icon) : 0;
    if (w <= 0 || h <= 0) return false;
    // The smaller ratio fits the whole icon and the rest is split evenly. In a frame of 360 x 174,
    // an icon of 320 x 176 gets k = 0.989, is drawn about 316 wide and leaves about 22 pixels on
    // each side.
    double k = std::min(frame.width / w, frame.height / h);
    *out = IconPlace{icon, frame.x + (frame.width - w * k) / 2, frame.y + (frame.height - h * k) / 2, k};
    return true;
}

void draw_corner_marks(const Painter &p) {
    cairo_t *cr = p.cr;
    const PickerRect &r = p.l.panel;
    double a = p.px(22);
    set_colour(cr, 0xFFDAB360);
    cairo_set_line_width(cr, p.px(1.6f));
    double x0 = r.x;
    double y0 = r.y;
    double x1 = r.x + r.width;
    double y1 = r.y + r.height;
    // Each line holds the end of one arm, the corner and the end of the other arm. Stroking them
    // as one path gives a proper join at the corner.
    double pts[4][6] = {{x0 + a, y0, x0, y0, x0, y0 + a},
                        {x1 - a, y0, x1, y0, x1, y0 + a},
                        {x1, y1 - a, x1, y1, x1 - a, y1},
                        {x0 + a, y1, x0, y1, x0, y1 - a}};
    for (const auto &q : pts) {
        cairo_move_to(cr, q[0], q[1]);
        cairo_line_to(cr, q[2], q[3]);
        cairo_line_to(cr, q[4], q[5]);
        cairo_stroke(cr);
    }
}

// k is the row's place on the screen, not the entry's index; the caller adds the first visible
// index to find the view.
void draw_row(const Painter &p, int32_t k, bool focused, const PickerEntryView &v) {
    cairo_t *cr = p.cr;
    const PickerRect &r = p.l.row[k];
    if (focused) {
        fill_gradient(cr, r, 0xFF5B1D2F, 0xFF331824, false);
        stroke_rect(cr, r, 0xFFDAB360, p.px(1.5f));
    } else {
        fill_rect(cr, r, 0xFF1D1F2A);
    }
    // An unnamed save shows its slot label as the heading. The second line then leaves the label
    // out, so it does not appear twice.
    const std::string &main = v.name.empty() ? v.slot_label : v.name;
    // With a language pill, which starts at 569, the name may reach 549; without one it may reach
    // 611.
    draw_text(cr, main, p.rel(r, 19, 13, v.language != nullptr ? 630 - 100 : 630 - 38, 35),
              Text{p.px(25), true, 0xFFFBF3E7, ALIGN_NEAR, false, false});
    std::string second;
    if (!v.name.empty()) second += v.slot_label + "  \u00B7  ";
    if (!v.play_time.empty()) second += v.play_time + "  \u00B7  ";
    second += v.date;
    draw_text(cr, second, p.rel(r, 19, 52, 630 - 38, 24), Text{p.px(16), false, 0xFFC5BDBA, ALIGN_NEAR, false, false});
    if (v.language != nullptr)
        draw_pill(cr, p.rel(r, 630 - 61, 15, 42, 25), v.language->code, 0xFF2B272D, 0x919E8359, 0xFFE9D3A7, p.px(14),
                  p.px(1));
}

// The focus indexes the views and the entries unchecked; savedata_picker_draw calls this only when
// it is within the count.
void draw_details(const Painter &p, const PickerDrawState *st) {
    cairo_t *cr = p.cr;
    const PickerRect &d = p.l.details;
    int32_t f = st->focus;
    const PickerEntryView &v = st->views[f];
    const SaveDataListEntry &e = st->entries[f];
    fill_rect(cr, d, 0xFF12141D);
    stroke_rect(cr, d, 0x8C9A8354, p.px(1));
    PickerRect frame = details_frame(p);
    fill_rect(cr, frame, 0xFF080A10);
    IconPlace icon{};
    if (icon_place(frame, st, f, &icon)) {
        draw_icon(cr, icon.icon, icon.x, icon.y, icon.k);
    } else if (entry_icon(st, f) == nullptr) {
        draw_text(cr, "QUORLIN", PickerRect{frame.x, frame.y + 0.43f * frame.height, frame.width, 0.57f * frame.height},
                  Text{p.px(24), true, 0xFFD6B24A, ALIGN_CENTRE, false, true});
    }
    stroke_rect(cr, frame, 0x82D6B24A, p.px(1));
    float t = 18;  // the text column, relative to D
    if (!v.name.empty())
        draw_text(cr, "Name", p.rel(d, t, 201, 352, 20), Text{p.px(15), false, 0xFFB4AEAF, ALIGN_NEAR, false, true});
    draw_fitted_text(cr, v.name.empty() ? v.slot_label : v.name, p.rel(d, t, 220, 352, 48), p.px(30));
    // Labels take the first 100 units and values start at 110, which leaves them 242 of the
    // column's 352.
    auto detail_row = [&](const char *label, const std::string &value, float offset) {
        draw_text(cr, label, p.rel(d, t, offset, 100, 24), Text{p.px(16), false, 0xFFB4AEAF, ALIGN_NEAR, false, true});
        if (!value.empty())
            draw_text(cr, value, p.rel(d, t + 110, offset, 352 - 110, 24),
                      Text{p.px(17), true, 0xFFF2EDEA, ALIGN_NEAR, false, false});
    };
    // A missing play time shows a dash, while a missing language leaves its whole row out.
    detail_row("Play Time", v.play_time.empty() ? std::string("\u2014") : v.play_time, 276);
    if (v.language != nullptr) detail_row("Language", v.language->name, 305);
    line(cr, d.x + p.px(t), d.y + p.px(347), d.x + p.px(t + 352), d.y + p.px(347), 0x9B65564C, p.px(1));
    Text small{p.px(14), false, 0xFFB4AEAF, ALIGN_NEAR, false, false};
    draw_text(cr, narrow_to_wide(e.dir_name, sizeof e.dir_name), p.rel(d, t, 357, 352, 21), small);
    char size[32];
    std::snprintf(size, sizeof size, "%u KB", e.size_kb);
    draw_text(cr, v.date + "  \u00B7  " + size, p.rel(d, t, 379, 352, 21), small);
}

// Captions and labels are laid out from left to right, with x carrying the position, so their
// order and widths decide where the next one goes. From 32, the arrows move x to 83, the pad
// caption to 145 and "Select" to 214.
void draw_footer(const Painter &p, uint32_t family) {
    cairo_t *cr = p.cr;
    float x = 32;  // reference units from px
    auto caption = [&](const char *text, float width, float advance) {
        // The advance is the pill's width plus a gap of 5.
        draw_pill(cr, p.at(x, 582, width, 24), text, 0xFF24242B, 0xA0857C70, 0xFFF8EDD7, p.px(14), p.px(1));
        x += advance;
    };
    auto label = [&](const char *text, float width) {
        draw_text(cr, text, p.at(x + 2, 584, width, 22), Text{p.px(15), false, 0xFFCBC6C3, ALIGN_NEAR, false, true});
        x += width + 20;
    };
    caption("\u2191 \u2193", 46, 51);
    caption(family == 3 ? "Wheel" : "D-Pad", 57, 62);
    label("Select", 49);
    // Family 1 confirms with A and cancels with B, family 2 the other way round, and family 3
    // shows keys only. Any other value shows the cross and the circle.
    if (family != 3) caption(family == 1 ? "A" : family == 2 ? "B" : "\u00D7", 26, 31);
    caption("Enter", 53, 58);
    if (family == 3) caption("Space", 57, 62);
    label("Confirm", 62);
    if (family != 3) caption(family == 1 ? "B" : family == 2 ? "A" : "\u25CB", 26, 31);
    caption("Esc", 42, 47);
    label("Cancel", 52);
}

}  // namespace

// Safe to repeat: once the context exists, the call only tells whether a font was found. After a
// search without a match it keeps answering false, until gdi_cache_clear lets it search again.
bool gdi_start() {
    if (s_cache.context != nullptr) return !s_cache.family.empty();
    s_cache.font_map = pango_cairo_font_map_new();
    if (s_cache.font_map == nullptr) return false;
    s_cache.context = pango_font_map_create_context(s_cache.font_map);
    // Comes before any layout is made, so all the shaping uses these options.
    set_font_options();
    PangoFontFamily **families = nullptr;
    int n = 0;
    pango_font_map_list_families(s_cache.font_map, &families, &n);
    // The order is the preference: a later name is considered only when none of the installed
    // families matches an earlier one exactly.
    for (const char *want : {"Trebuchet MS", "Arial", "DejaVu Sans"}) {
        for (int i = 0; i < n && s_cache.family.empty(); i++)
            if (std::strcmp(pango_font_family_get_name(families[i]), want) == 0) s_cache.family = want;
        if (!s_cache.family.empty()) break;
    }
    // Only the array is ours; the families in it belong to the font map.
    g_free(families);
    return !s_cache.family.empty();
}

// Drops the layouts, the tiles and the fixed layer but keeps the fonts, the context and the
// family, so drawing can go on without another gdi_start.
void savedata_draw_forget() {
    for (CachedLayout &c : s_cache.layouts) g_object_unref(c.layout);
    s_cache.layouts.clear();
    for (ScaledIcon &i : s_cache.icons) {
        cairo_surface_destroy(i.tile);
        cairo_surface_destroy(i.icon);
    }
    s_cache.icons.clear();
    if (s_cache.fixed.surface != nullptr) cairo_surface_destroy(s_cache.fixed.surface);
    s_cache.fixed = FixedLayer{};
}

// After this the context is null: gdi_start builds everything anew, and until then the screens are
// drawn without text.
void gdi_cache_clear() {
    savedata_draw_forget();
    for (CachedFont &f : s_cache.fonts) pango_font_description_free(f.font);
    s_cache.fonts.clear();
    if (s_cache.context != nullptr) g_object_unref(s_cache.context);
    if (s_cache.font_map != nullptr) g_object_unref(s_cache.font_map);
    s_cache = GdiResourceCache{};
}

// Refers to the cache's own string, so what it reads changes with gdi_start and gdi_cache_clear.
const std::string &gdi_cache_family() {
    return s_cache.family;
}

namespace {

// The elements of the fixed layer. None of them overlaps what is drawn over the layer (counter,
// rows, scroll bar, details, buttons), so drawing them first gives the picture of the screen's
// own order.
void draw_fixed(const Painter &p, const PickerDrawState *st) {
    cairo_t *cr = p.cr;
    clear(cr, 0xFF0A0B11);
    const PickerRect &panel = p.l.panel;
    fill_gradient(cr, panel, 0xFF1D1820, 0xFF13151E, true);
    stroke_rect(cr, panel, 0xB4826741, p.px(1));
    draw_corner_marks(p);
    draw_text(cr, st->is_save != 0 ? "SAVE DATA" : "LOAD DATA", p.at(32, 21, 650, 55),
              Text{p.px(38), true, 0xFFFBF3E7, ALIGN_NEAR, false, true});
    draw_text(cr, "Quorlin: Videzo Vandrels", p.at(32, 71, 630, 28),
              Text{p.px(19), false, 0xFFC5BDBA, ALIGN_NEAR, false, true});
    line(cr, panel.x + p.px(32), panel.y + p.px(111), panel.x + p.px(1088), panel.y + p.px(111), 0x8A9F7C4C, p.px(1));
    if (st->count == 0)
        draw_text(cr, "No save data.", p.at(32, 254, 630, 60), Text{p.px(26), true, 0xFFFBF3E7, ALIGN_NEAR, false, true});
    draw_footer(p, st->prompt_family);
}

// Copies the fixed layer into cr, drawing it first when its inputs changed. False when it cannot
// be kept (no memory): the caller then draws the elements in place.
bool paint_fixed(cairo_t *cr, uint32_t width, uint32_t height, const PickerLayout &l, const PickerDrawState *st) {
    FixedLayer &f = s_cache.fixed;
    bool empty = st->count == 0;
    if (f.surface == nullptr || f.width != width || f.height != height) {
        if (f.surface != nullptr) cairo_surface_destroy(f.surface);
        // Reset before the new surface is made: if that fails, no surface is recorded and the next
        // redraw tries again.
        f = FixedLayer{};
        cairo_surface_t *surface =
            cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height));
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface);
            return false;
        }
        f.surface = surface;
        f.width = width;
        f.height = height;
    }
    // These are the inputs of draw_fixed besides the size. Anything more it comes to read from st
    // must be stored and compared here, or the layer would keep showing the old state.
    if (!f.drawn || f.is_save != st->is_save || f.family != st->prompt_family || f.empty != empty) {
        // The layer's texts count on every redraw that shows them, not only on the one that drew them.
        uint32_t unknown = s_unknown_glyphs;
        uint32_t ellipsized = s_ellipsized_labels;
        cairo_t *fc = cairo_create(f.surface);
        if (s_cache.context != nullptr) setup(fc);
        draw_fixed(Painter{fc, l}, st);
        cairo_destroy(fc);
        cairo_surface_flush(f.surface);
        f.drawn = true;
        f.is_save = st->is_save;
        f.family = st->prompt_family;
        f.empty = empty;
        // The drawing raised the counters, so its share is noted and taken back, then added below
        // as on every other redraw. If the label counter stood at 5 and the layer cut 2 labels, it
        // goes to 7, back to 5 and to 7 again.
        f.unknown_glyphs = s_unknown_glyphs - unknown;
        f.ellipsized = s_ellipsized_labels - ellipsized;
        s_unknown_glyphs = unknown;
        s_ellipsized_labels = ellipsized;
    }
    s_unknown_glyphs += f.unknown_glyphs;
    s_ellipsized_labels += f.ellipsized;
    cairo_save(cr);
    // Overwrites the whole target, alpha included, so this must run before anything else is drawn.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, f.surface, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    return true;
}

}  // namespace

// Draws from back to front: the fixed layer, the counter, the visible rows, the scroll bar, the
// details of the focused entry and last the two buttons. The layout is worked out anew each time
// from the size, the count and the focus.
void savedata_picker_draw(cairo_surface_t *surface, uint32_t width, uint32_t height, const PickerDrawState *st) {
    cairo_t *cr = cairo_create(surface);
    Painter p{cr, {}};
    savedata_picker_layout(width, height, st->count, st->focus, &p.l);
    if (s_cache.context != nullptr) setup(cr);
    if (!paint_fixed(cr, width, height, p.l, st)) draw_fixed(p, st);
    char counter[24];
    // The focus counts from zero and the display from one: focus 2 of 12 reads "03 / 12", and an
    // empty list reads "00 / 00".
    std::snprintf(counter, sizeof counter, "%02d / %02d", st->count > 0 ? st->focus + 1 : 0, st->count);
    draw_text(cr, counter, p.at(700, 52, 388, 30), Text{p.px(19), true, 0xFFDAB360, ALIGN_FAR, false, true});
    for (int32_t k = 0; k < p.l.rows; k++) {
        int32_t i = p.l.first + k;
        draw_row(p, k, i == st->focus, st->views[i]);
    }
    if (p.l.scroll) {
        fill_rect(cr, p.l.track, 0x78746F75);
        fill_rect(cr, p.l.thumb, 0xD0DFB662);
    }
    if (st->focus >= 0 && st->focus < st->count) draw_details(p, st);
    // The pointer wins over the default. Without a hover the confirm button is lit, or the cancel
    // button when there is nothing to confirm.
    int32_t highlighted = st->hover != PICKER_HOVER_NONE ? st->hover
                          : st->count > 0                ? PICKER_HOVER_CONFIRM
                                                         : PICKER_HOVER_CANCEL;
    auto outline = [&](int32_t which) { return highlighted == which ? 0xFFE2BB69u : 0xB97B716Fu; };
    auto outline_width = [&](int32_t which) { return highlighted == which ? p.px(1.6f) : p.px(1); };
    draw_pill(cr, p.l.confirm, st->is_save != 0 ? "SAVE" : "LOAD", st->count > 0 ? 0xFF73212F : 0xFF2C262B,
              outline(PICKER_HOVER_CONFIRM), st->count > 0 ? 0xFFFFF4E1 : 0xFFA29799, p.px(18),
              outline_width(PICKER_HOVER_CONFIRM));
    draw_pill(cr, p.l.cancel, "CANCEL", 0xFF262630, outline(PICKER_HOVER_CANCEL), 0xFFFFF4E1, p.px(18),
              outline_width(PICKER_HOVER_CANCEL));
    cairo_destroy(cr);
    cairo_surface_flush(surface);
}

// Makes at most one tile per call, so the cost of scaling is spread out and moving the focus later
// finds the icon ready. False means that none of the neighbouring or visible entries needed one.
bool savedata_picker_prepare(uint32_t width, uint32_t height, const PickerDrawState *st) {
    if (st->count <= 0) return false;
    PickerLayout l{};
    savedata_picker_layout(width, height, st->count, st->focus, &l);
    // The same mode the drawing context will have: setup chooses GOOD, and without a pango context
    // a new cairo context keeps its default.
    int antialias = s_cache.context != nullptr ? CAIRO_ANTIALIAS_GOOD : CAIRO_ANTIALIAS_DEFAULT;
    // No cairo context is needed, as only the rectangle is computed.
    PickerRect frame = details_frame(Painter{nullptr, l});
    // The next moves of the keys first, then the rows a click can focus.
    const int32_t next[] = {st->focus + 1, st->focus - 1, l.first, l.first + 1, l.first + 2, l.first + 3};
    for (int32_t i : next) {
        IconPlace place{};
        // The list may run past either end and may name an entry twice; the range test drops the
        // first case and the cache lookup below the second.
        if (i < 0 || i >= st->count || i >= PICKER_MAX_ENTRIES || !icon_place(frame, st, i, &place)) continue;
        if (find_icon_tile(place.icon, place.x, place.y, place.k, antialias) != nullptr) continue;
        int tx = 0;
        int ty = 0;
        icon_tile(place.icon, place.x, place.y, place.k, antialias, &tx, &ty);
        return true;
    }
    return false;
}

// A q of 1 outlines "Cancelar" and 2 outlines "Salir"; any other value outlines neither.
void savedata_quit_draw(cairo_surface_t *surface, uint32_t width, uint32_t height, int32_t q) {
    cairo_t *cr = cairo_create(surface);
    if (s_cache.context != nullptr) setup(cr);
    // The smaller ratio keeps the box whole on any shape of screen. At 1920 x 1200 the scale is
    // 1.5, and the box of 660 x 252 starts at (630, 474).
    float s = std::min(static_cast<float>(width) / 1280.0f, static_cast<float>(height) / 720.0f);
    clear(cr, 0xA80A0B11);
    float bx = (static_cast<float>(width) - 440 * s) / 2;
    float by = (static_cast<float>(height) - 168 * s) / 2;
    PickerRect box{bx, by, 440 * s, 168 * s};
    fill_rect(cr, box, 0xFF171620);
    stroke_rect(cr, box, 0xFFDAB360, s);
    draw_fitted_text(cr, "\u00BFSalir del juego?", PickerRect{bx + 24 * s, by + 25 * s, 392 * s, 45 * s}, 30 * s);
    draw_pill(cr, PickerRect{bx + 40 * s, by + 94 * s, 166 * s, 46 * s}, "Cancelar", 0xFF262630,
              q == 1 ? 0xFFDAB360 : 0xFF70686A, 0xFFFBF3E7, 21 * s, 2 * s);
    draw_pill(cr, PickerRect{bx + 234 * s, by + 94 * s, 166 * s, 46 * s}, "Salir", 0xFF262630,
              q == 2 ? 0xFFDAB360 : 0xFF70686A, 0xFFFBF3E7, 21 * s, 2 * s);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
}

// Works in plain pixels without a scale, so the surface must be large enough for five lines of 20
// pixels.
void savedata_panel_draw(cairo_surface_t *surface, const HostOverlayFrameInfo *info) {
    cairo_t *cr = cairo_create(surface);
    if (s_cache.context != nullptr) setup(cr);
    clear(cr, 0xDC0A0E16);
    std::string pacing = "off";
    bool fg = fsr3_active();
    const char *cap = std::getenv("PS3_FPS_CAP");
    // Active frame generation decides the pacing text, and the cap variable is then not looked at.
    if (fg) {
        pacing = "FG / 30 native";
    } else if (cap != nullptr) {
        if (strcasecmp(cap, "monitor") == 0 || strcasecmp(cap, "auto") == 0) {
            pacing = "monitor cap";
        } else {
            int v = std::atoi(cap);
            // Text that is not a number gives 0 and, like a value above 240, leaves the pacing at
            // "off"; "60" gives "60 FPS cap".
            if (v >= 1 && v <= 240) pacing = std::to_string(v) + " FPS cap";
        }
    }
    char lines[5][96];
    std::snprintf(lines[0], 96, "Presented %.1f FPS   Native %.1f FPS", info->presented_rate, info->frame_rate);
    std::snprintf(lines[1], 96, "Frame %.1f ms   FSR 3.1 FG %s", info->frame_time_ms, fg ? "ON" : "OFF");
    std::snprintf(lines[2], 96, "VSync %s   Pacing %s", info->vsync != 0 ? "ON" : "OFF", pacing.c_str());
    std::snprintf(lines[3], 96, "%ux%u \u2192 %ux%u   %s", info->render_width, info->render_height,
                  info->target_width, info->target_height, info->mode != nullptr ? info->mode : "");
    std::snprintf(lines[4], 96, "SMAA %s   Sixaxis %s", output_smaa_active() ? "ON" : "OFF",
                  pad_sensor_enabled(0) != 0 ? "ON" : "OFF");
    for (int j = 0; j < 5; j++)
        draw_text(cr, narrow_to_wide(lines[j]), PickerRect{10, 8 + 20.0f * j, 332, 20},
                  Text{14, j == 0, 0xFFF1F5FA, ALIGN_NEAR, false, false});
    cairo_destroy(cr);
    cairo_surface_flush(surface);
}

namespace {

// at never passes the size of bytes, which keeps the subtraction in read_png from wrapping.
struct PngReader {
    const std::vector<unsigned char> *bytes;
    size_t at;
};

cairo_status_t read_png(void *closure, unsigned char *data, unsigned int length) {
    auto *r = static_cast<PngReader *>(closure);
    // Cairo expects the full length or an error, so a cut file fails here instead of handing over
    // part of the data.
    if (r->bytes->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, r->bytes->data() + r->at, length);
    r->at += length;
    return CAIRO_STATUS_SUCCESS;
}

// PNG stores its numbers with the high byte first: 00 00 01 40 is 320. The casts come before the
// shifts so that a high byte of 0x80 or more does not shift into a signed int's sign bit.
uint32_t be32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

}  // namespace

// Gives null for a file that cannot be read, is too large or is no PNG that cairo can decode.
// Otherwise the caller owns the surface.
cairo_surface_t *savedata_icon_load(const std::string &path) {
    constexpr size_t LIMIT = 4u << 20;
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    // Sized from the file (one byte more shows a file that grew past it), not the limit: a buffer
    // of the limit for every icon would be megabytes cleared per save.
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    // A failed seek or tell gives -1, which must be caught before the size is used for the buffer.
    if (size < 0 || static_cast<uint64_t>(size) > LIMIT) return nullptr;
    in.seekg(0, std::ios::beg);
    std::vector<unsigned char> bytes(static_cast<size_t>(size) + 1);
    in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Reading one byte more than the file holds normally ends in eof and fail, so only bad() marks
    // a real error.
    if (in.bad()) return nullptr;
    size_t n = static_cast<size_t>(in.gcount());
    // The lower bound also keeps the fixed offsets read below, up to byte 23, inside the data.
    if (n > LIMIT || n < 33) return nullptr;
    bytes.resize(n);
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (std::memcmp(bytes.data(), signature, 8) != 0 || be32(&bytes[8]) != 13 || std::memcmp(&bytes[12], "IHDR", 4) != 0)
        return nullptr;
    // Width and height are read from the header and limited before cairo decodes, so a small file
    // cannot ask for a huge image.
    uint32_t w = be32(&bytes[16]);
    uint32_t h = be32(&bytes[20]);
    if (w == 0 || h == 0 || w > 2048 || h > 2048) return nullptr;
    // Starts at the beginning again, as cairo reads the signature and the header itself.
    PngReader reader{&bytes, 0};
    cairo_surface_t *s = cairo_image_surface_create_from_png_stream(read_png, &reader);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return nullptr;
    }
    return s;
}

// Reading clears the counter, so the answer covers the drawing since the previous call. Reused
// layouts and the kept fixed layer are included.
uint32_t savedata_draw_take_unknown_glyphs() {
    uint32_t n = s_unknown_glyphs;
    s_unknown_glyphs = 0;
    return n;
}

// Tiles made by savedata_picker_prepare count here as well as those made while drawing.
uint32_t savedata_draw_take_icon_scalings() {
    uint32_t n = s_icon_scalings;
    s_icon_scalings = 0;
    return n;
}

// Counts draws, not distinct texts: a label that is cut adds one on every redraw that shows it.
uint32_t savedata_draw_take_ellipsized_labels() {
    uint32_t n = s_ellipsized_labels;
    s_ellipsized_labels = 0;
    return n;
}
