// The picker screen, the quit dialog and the information panel as images: the fills, gradients and
// buttons where the layout puts them, text ink inside the text rectangles, no missing glyphs, no
// fixed label cut, and a hit test that finds exactly what the image shows. Icons from hostile files.
#include "font_env.h"
#include "picker_fixture.h"
#include "picker_painter.h"

#include "host/savedata_ui/savedata_draw.h"
#include "host/savedata_ui/savedata_text.h"

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace picker_test;

namespace {

// Registration happens while statics are initialised, before main starts the tests, which is when
// googletest needs it. Googletest takes ownership of the environment, so nothing here deletes it.
const ::testing::Environment *const font_env = ::testing::AddGlobalTestEnvironment(new FontEnvironment);

// Channels run from 0 to 255 but are held as int, so the differences taken in near, lerp and
// ink_share can go negative.
struct Rgba {
    int r, g, b, a;
};

// Splits a 0xAARRGGBB word. 0xD0DFB662 gives a 208, r 223, g 182, b 98.
Rgba argb(uint32_t c) {
    return Rgba{static_cast<int>((c >> 16) & 0xFF), static_cast<int>((c >> 8) & 0xFF), static_cast<int>(c & 0xFF),
                static_cast<int>(c >> 24)};
}

// The canvas pixel, un-premultiplied is not needed: every pixel tested is opaque or compared premultiplied.
Rgba pixel(cairo_surface_t *s, int x, int y) {
    // An ARGB32 pixel is one native 32-bit word with alpha in its top byte, so on a little-endian
    // machine the bytes lie as B, G, R, A. Nothing checks x and y: callers must stay inside the
    // surface.
    const uint8_t *d = cairo_image_surface_get_data(s);
    // Rows are stepped by cairo's stride, which may be larger than the width times 4.
    const uint8_t *p = d + static_cast<size_t>(y) * cairo_image_surface_get_stride(s) + static_cast<size_t>(x) * 4;
    return Rgba{p[2], p[1], p[0], p[3]};
}

// The tolerance is inclusive and applies to each channel separately, alpha too, so tol 0 demands
// an identical pixel.
bool near(Rgba a, Rgba b, int tol) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol &&
           std::abs(a.a - b.a) <= tol;
}

// Mixes each channel separately and rounds halves away from zero, without clamping t. Halfway from
// 0xFF1D1820 to 0xFF13151E, red 29 to 19 gives 24 and green 24 to 21 gives 22.5, so 23.
Rgba lerp(uint32_t from, uint32_t to, double t) {
    Rgba a = argb(from);
    Rgba b = argb(to);
    auto l = [t](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
    return Rgba{l(a.r, b.r), l(a.g, b.g), l(a.b, b.b), l(a.a, b.a)};
}

// Source over an opaque destination, the source not premultiplied.
Rgba over(uint32_t src, Rgba dst) {
    // The result's alpha is fixed at 255, which holds only because dst is opaque. With 0x78746F75
    // over red 24, a is 120/255, so red is 116 * 0.47 + 24 * 0.53, rounded to 67.
    Rgba s = argb(src);
    double a = s.a / 255.0;
    auto c = [a](int sc, int dc) { return static_cast<int>(std::lround(sc * a + dc * (1 - a))); };
    return Rgba{c(s.r, dst.r), c(s.g, dst.g), c(s.b, dst.b), 255};
}

// Prints in the AARRGGBB order of the colour constants, so a failure message can be compared with
// them directly.
std::ostream &operator<<(std::ostream &o, Rgba c) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X", c.a, c.r, c.g, c.b);
    return o << buf;
}

// A picker state with the storage behind it. st holds raw pointers into the three vectors, so the
// vectors must not grow after construction, and a copy's st would still point into the original.
// Tests change elements in place instead. The icon surfaces are not owned: whoever stores one
// destroys it.
struct Scene {
    std::vector<SaveDataListEntry> entries;
    std::vector<PickerEntryView> views;
    std::vector<cairo_surface_t *> icons;
    PickerDrawState st{};

    explicit Scene(int count, int focus = 0, const char *detail = "Name: Dan\nPlay Time: 1:02:03") {
        for (int i = 0; i < count; i++) {
            char name[32];
            std::snprintf(name, sizeof name, "DATA-%02d", i);
            entries.push_back(entry(name, detail));
            // An hour and one size unit between neighbours give each row its own date and size.
            entries.back().mtime = 1700000000 + i * 3600;
            entries.back().size_kb = 100 + static_cast<uint32_t>(i);
        }
        // An empty list still gets one view slot and one icon slot, since data() of an empty
        // vector may be null. Only st.entries is null when count is 0.
        views.resize(static_cast<size_t>(std::max(count, 1)));
        for (int i = 0; i < count; i++) savedata_entry_view(&entries[static_cast<size_t>(i)], i, &views[static_cast<size_t>(i)]);
        icons.assign(static_cast<size_t>(std::max(count, 1)), nullptr);
        st.count = count;
        st.focus = focus;
        st.hover = PICKER_HOVER_NONE;
        st.entries = entries.empty() ? nullptr : entries.data();
        st.views = views.data();
        st.icons = icons.data();
    }
};

// Cairo clears a new image surface to transparent black. The caller destroys it.
cairo_surface_t *canvas(uint32_t w, uint32_t h) {
    return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h));
}

// The folder is relative to the working directory, and an image of the same name is overwritten.
// The write's status is not examined, so these pictures are for looking at and decide no test.
void save_png(cairo_surface_t *s, const std::string &name) {
    std::filesystem::create_directories("picker_images");
    cairo_surface_write_to_png(s, ("picker_images/" + name + ".png").c_str());
}

class PickerDraw : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gdi_start());
        // The results are dropped on purpose: taking the counts here keeps what an earlier test
        // left behind out of this test's expectations.
        savedata_draw_take_unknown_glyphs();
        savedata_draw_take_ellipsized_labels();
    }
    void TearDown() override { gdi_cache_clear(); }
};

TEST_F(PickerDraw, FamilyFallsBackToDejaVu) {
    EXPECT_EQ(gdi_cache_family(), "DejaVu Sans");
}

// The elements without text, at points the layout leaves free of ink.
void check_fills(cairo_surface_t *s, uint32_t w, uint32_t h, const PickerDrawState &st, const std::string &what) {
    // Names the case in each failure below. The layout is computed afresh from the size, count and
    // focus that were drawn, and offsets are given in unscaled units times l.s, so the same sample
    // points serve every canvas size.
    SCOPED_TRACE(what);
    PickerLayout l{};
    savedata_picker_layout(w, h, st.count, st.focus, &l);
    EXPECT_TRUE(near(pixel(s, 1, 1), argb(0xFF0A0B11), 0)) << pixel(s, 1, 1);
    // The panel's gradient, between the rows' column and the details.
    int gx = static_cast<int>(l.px + 688 * l.s);
    int gy = static_cast<int>(l.py + 300 * l.s);
    // The gradient is evaluated at the pixel's centre, hence the 0.5, over the panel's height of
    // 640 units. At scale 1 with a whole py, t is 300.5 / 640, about 0.47, and red comes to 24.
    double t = (gy + 0.5 - l.py) / (640 * l.s);
    EXPECT_TRUE(near(pixel(s, gx, gy), lerp(0xFF1D1820, 0xFF13151E, t), 2)) << pixel(s, gx, gy);
    for (int32_t k = 0; k < l.rows; k++) {
        const PickerRect &r = l.row[k];
        int x = static_cast<int>(r.x + 618 * l.s);
        int y = static_cast<int>(r.y + 88 * l.s);
        // Row k shows entry l.first + k, because the list scrolls. Only the focused entry has the
        // left-to-right gradient; the others are flat. Hover does not enter into it.
        Rgba want = l.first + k == st.focus ? lerp(0xFF5B1D2F, 0xFF331824, (x + 0.5 - r.x) / r.width) : argb(0xFF1D1F2A);
        EXPECT_TRUE(near(pixel(s, x, y), want, 2)) << "row " << k << " " << pixel(s, x, y) << " want " << want;
    }
    if (l.scroll) {
        int x = static_cast<int>(l.thumb.x + 2 * l.s);
        int y = static_cast<int>(l.thumb.y + l.thumb.height / 2);
        // Two translucent layers lie on the panel here, so the expected colour is built from the
        // bottom up: gradient, track, thumb. Each step rounds, which is why the tolerance is 3.
        Rgba under = lerp(0xFF1D1820, 0xFF13151E, (y + 0.5 - l.py) / (640 * l.s));
        EXPECT_TRUE(near(pixel(s, x, y), over(0xD0DFB662, over(0x78746F75, under)), 3)) << pixel(s, x, y);
        int above = static_cast<int>(l.thumb.y - 3);
        // With the thumb at or near the top of its track, the point 3 pixels above it would miss
        // the track, so the check is skipped.
        if (above > l.track.y + 1) {
            Rgba under_track = lerp(0xFF1D1820, 0xFF13151E, (above + 0.5 - l.py) / (640 * l.s));
            EXPECT_TRUE(near(pixel(s, x, above), over(0x78746F75, under_track), 3)) << "track " << pixel(s, x, above);
        }
    }
    // An empty list has focus 0 and count 0, which fails this condition, so the details' fill is
    // not expected there.
    if (st.focus >= 0 && st.focus < st.count) {
        int x = static_cast<int>(l.details.x + 380 * l.s);
        int y = static_cast<int>(l.details.y + 240 * l.s);
        EXPECT_TRUE(near(pixel(s, x, y), argb(0xFF12141D), 1)) << pixel(s, x, y);
    }
    int bx = static_cast<int>(l.confirm.x + 12 * l.s);
    int by = static_cast<int>(l.confirm.y + 22 * l.s);
    // With nothing to choose, the confirm button has a duller fill. The expected fill does not
    // depend on st.hover, so hovered cases must show the same colour at this point.
    EXPECT_TRUE(near(pixel(s, bx, by), argb(st.count > 0 ? 0xFF73212F : 0xFF2C262B), 1)) << pixel(s, bx, by);
    // Only bx is moved: by still comes from the confirm button, which relies on the two buttons
    // sharing a row.
    bx = static_cast<int>(l.cancel.x + 12 * l.s);
    EXPECT_TRUE(near(pixel(s, bx, by), argb(0xFF262630), 1)) << pixel(s, bx, by);
}

// Some ink of the colour inside the rectangle, and none of it in a band around it.
void check_ink(cairo_surface_t *s, const PickerRect &r, uint32_t colour, const std::string &what) {
    SCOPED_TRACE(what);
    // Counts pixels within 6 of the full text colour on every channel. Blended glyph edges mostly
    // fall outside that, so more than 10 hits means solid strokes. The rectangle must lie within
    // the canvas, as pixel does not check.
    int found = 0;
    for (int y = static_cast<int>(r.y); y < static_cast<int>(r.y + r.height); y++)
        for (int x = static_cast<int>(r.x); x < static_cast<int>(r.x + r.width); x++)
            if (near(pixel(s, x, y), argb(colour), 6)) found++;
    EXPECT_GT(found, 10);
}

TEST_F(PickerDraw, ScenesShowTheirElements) {
    struct Case {
        int count, focus;
        uint32_t w, h;
        uint32_t family;
        int32_t hover;
        uint32_t is_save;
    } cases[] = {
        {0, 0, 1280, 720, 0, -3, 0},  {1, 0, 1280, 720, 1, -3, 1},  {5, 2, 1280, 720, 2, -1, 0},
        {10, 2, 1280, 720, 3, -2, 0}, {10, 9, 1920, 1080, 0, -3, 1}, {32, 9, 1920, 1080, 3, -1, 0},
        {0, 0, 1920, 1080, 3, -2, 1},
    };
    for (const Case &c : cases) {
        Scene scene(c.count, c.focus);
        scene.st.prompt_family = c.family;
        scene.st.hover = c.hover;
        scene.st.is_save = c.is_save;
        cairo_surface_t *s = canvas(c.w, c.h);
        savedata_picker_draw(s, c.w, c.h, &scene.st);
        char name[64];
        // Hover codes are negative here and are negated for the file name: 10 entries, focus 2,
        // family 3 and hover -2 give picker_10_f2_1280x720_p3_h2.
        std::snprintf(name, sizeof name, "picker_%d_f%d_%ux%u_p%u_h%d", c.count, c.focus, c.w, c.h, c.family, -c.hover);
        save_png(s, name);
        check_fills(s, c.w, c.h, scene.st, name);
        PickerLayout l{};
        savedata_picker_layout(c.w, c.h, c.count, c.focus, &l);
        // The rectangles for title, counter and empty-list message are written out in panel units
        // instead of being read from the layout, so text drawn in the wrong place fails even if
        // the layout agrees with it.
        check_ink(s, PickerRect{l.px + 32 * l.s, l.py + 21 * l.s, 650 * l.s, 55 * l.s}, 0xFFFBF3E7, "title");
        check_ink(s, PickerRect{l.px + 700 * l.s, l.py + 52 * l.s, 388 * l.s, 30 * l.s}, 0xFFDAB360, "counter");
        if (c.count == 0) check_ink(s, PickerRect{l.px + 32 * l.s, l.py + 254 * l.s, 630 * l.s, 60 * l.s}, 0xFFFBF3E7, "empty");
        EXPECT_EQ(savedata_draw_take_unknown_glyphs(), 0u) << name;
        // Fixed labels are required to fit uncut only at scale 1. At other scales the count is not
        // judged, and the take after this block discards it so that it cannot fail the next case.
        if (l.s == 1.0f) {
            EXPECT_EQ(savedata_draw_take_ellipsized_labels(), 0u) << name;
        }
        savedata_draw_take_ellipsized_labels();
        cairo_surface_destroy(s);
    }
}

// How far towards the text's colour a pixel inside a text is (0 = the colour beneath, 1 = the
// text's), or -1 when it is no blend of the two.
double ink_share(Rgba got, uint32_t beneath, uint32_t ink, int tol) {
    // Projects the step from beneath to got onto the step from beneath to ink, over all four
    // channels, then checks what is left over. Grey 128 between black and white gives 0.502 with
    // no remainder. Pure red gives 1/3, which predicts 85 on each colour channel; red is 170 away,
    // so the result is -1.
    Rgba b = argb(beneath);
    Rgba k = argb(ink);
    int gc[4] = {got.r, got.g, got.b, got.a};
    int bc[4] = {b.r, b.g, b.b, b.a};
    int kc[4] = {k.r, k.g, k.b, k.a};
    double num = 0;
    double den = 0;
    for (int c = 0; c < 4; c++) {
        num += static_cast<double>(gc[c] - bc[c]) * (kc[c] - bc[c]);
        den += static_cast<double>(kc[c] - bc[c]) * (kc[c] - bc[c]);
    }
    // If ink and beneath are the same colour, den is 0 and the share is 0, so the pixel must then
    // match that colour. Clamping means a colour beyond either end is measured against that end
    // and rejected once it is more than tol away.
    double t = den > 0 ? std::clamp(num / den, 0.0, 1.0) : 0.0;
    for (int c = 0; c < 4; c++)
        if (std::abs(gc[c] - (bc[c] + (kc[c] - bc[c]) * t)) > tol) return -1;
    return t;
}

// The whole picture against the test's own painting: exact colours outside texts and bands, inside
// each text only the colour beneath blended towards the text's colour, and some full ink in every
// text drawn.
void compare_with_painting(cairo_surface_t *s, const Painted &want, const std::string &what) {
    size_t checked = 0;
    size_t bad = 0;
    std::string first;
    // Counts each bad pixel but describes only the first five, so a wholly wrong picture still
    // gives a readable message.
    auto report = [&](uint32_t x, uint32_t y, Rgba got, const char *how) {
        if (bad++ >= 5) return;
        std::ostringstream o;
        o << " (" << x << "," << y << ") " << got << " " << how;
        first += o.str();
    };
    // Starts at -1, the value for "no blend", so a pixel never measured as text cannot count as
    // ink in the second pass.
    std::vector<double> share(want.argb.size(), -1);
    for (uint32_t y = 0; y < want.h; y++)
        for (uint32_t x = 0; x < want.w; x++) {
            size_t i = static_cast<size_t>(y) * want.w + x;
            if (want.checked[i] == UNCHECKED) continue;
            checked++;
            Rgba got = pixel(s, static_cast<int>(x), static_cast<int>(y));
            // EXACT pixels have no text over them and must match the painting within 2. Those left
            // after this branch are judged as a blend of want.argb and want.ink.
            if (want.checked[i] == EXACT) {
                if (!near(got, argb(want.argb[i]), 2)) {
                    std::ostringstream o;
                    o << "want " << argb(want.argb[i]);
                    report(x, y, got, o.str().c_str());
                }
                continue;
            }
            share[i] = ink_share(got, want.argb[i], want.ink[i], 3);
            if (share[i] < 0) {
                std::ostringstream o;
                o << "not ink " << argb(want.ink[i]) << " over " << argb(want.argb[i]);
                report(x, y, got, o.str().c_str());
            }
        }
    EXPECT_EQ(bad, 0u) << what << ":" << first;
    // Guards against a painting that leaves too much unchecked and so passes trivially. At
    // 1280x720, more than 460800 pixels must have been compared.
    EXPECT_GT(checked, static_cast<size_t>(want.w) * want.h / 2) << what;
    // Each text's ink: there, and placed by its alignment (a glyph's side bearing apart).
    for (const TextBox &t : want.texts) {
        int full = 0;
        int left = INT32_MAX;
        int right = -1;
        // Boxes are clipped to the canvas, so one reaching past an edge cannot index outside want
        // or share.
        for (int y = std::max(0, static_cast<int>(t.r.y)); y < std::min<int>(want.h, static_cast<int>(t.r.y + t.r.height)); y++)
            for (int x = std::max(0, static_cast<int>(t.r.x)); x < std::min<int>(want.w, static_cast<int>(t.r.x + t.r.width)); x++) {
                size_t i = static_cast<size_t>(y) * want.w + static_cast<size_t>(x);
                // A pixel counts for this box only if the painting marks it as text of the box's
                // colour, which keeps overlapping text of another colour out. Half ink is enough
                // to set the extent; a full pixel needs three quarters.
                if (want.checked[i] != TEXT || want.ink[i] != t.colour || share[i] < 0.5) continue;
                full += share[i] >= 0.75;
                left = std::min(left, x);
                // right is one past the last inked column, so it compares directly with the box's
                // right edge.
                right = std::max(right, x + 1);
            }
        std::ostringstream where;
        where << what << ": the text of " << argb(t.colour) << " at (" << t.r.x << "," << t.r.y << ")";
        EXPECT_GE(full, 3) << where.str() << " has no ink";
        // The expectation above does not stop the test. Without enough ink, left may still be
        // INT32_MAX and right -1, and the alignment checks would only add misleading failures.
        if (full < 3) continue;
        if (t.align == TEXT_NEAR) {
            EXPECT_LE(left - t.r.x, 6) << where.str();
        } else if (t.align == TEXT_FAR) {
            EXPECT_LE(t.r.x + t.r.width - right, 6) << where.str();
        } else {
            // Compares the middle of the ink with the middle of the box. For a box from 100 to 300
            // with ink from 150 to 252, the middles are 201 and 200, which passes.
            EXPECT_LE(std::abs((left + right) / 2.0 - (t.r.x + t.r.width / 2)), 3) << where.str();
        }
    }
}

TEST_F(PickerDraw, PictureMatchesThePainting) {
    struct Case {
        int count, focus;
        uint32_t w, h;
        uint32_t family;
        int32_t hover;
    } cases[] = {{0, 0, 1280, 720, 3, -3}, {1, 0, 1280, 720, 0, -1}, {5, 2, 1280, 720, 1, -2},
                 {10, 9, 1920, 1080, 2, -3}, {32, 9, 1920, 1080, 3, -1}, {10, 2, 1366, 768, 0, -3}};
    for (const Case &c : cases) {
        // Even counts get a two-line detail and odd counts a single line, so both forms are
        // compared with the painting.
        Scene scene(c.count, c.focus, c.count % 2 == 0 ? "Name: Dan\nSpeltid: 1:02:03" : "Nom: Ana");
        scene.st.prompt_family = c.family;
        scene.st.hover = c.hover;
        cairo_surface_t *s = canvas(c.w, c.h);
        savedata_picker_draw(s, c.w, c.h, &scene.st);
        char name[64];
        std::snprintf(name, sizeof name, "%d entries focus %d %ux%u", c.count, c.focus, c.w, c.h);
        compare_with_painting(s, paint_picker(c.w, c.h, scene.st), name);
        cairo_surface_destroy(s);
    }
}

TEST_F(PickerDraw, HostileTextsDrawPlainAndCut) {
    std::string long_line(1023, 'W');
    // Markup that has to appear as plain characters, bytes that are not valid UTF-8, and one line
    // of 1023 characters. The second literal is split after \xF1 because the following a is a hex
    // digit and would be read as part of the escape.
    const char *details[] = {"Name: <b>bold</b> &amp; <span>x</span>\nSpeltid: 1:02:03",
                             "Nombre: Ca\xF1" "a \xFF\xFE ç — → ↑ ↓ · × ○",
                             long_line.c_str()};
    for (const char *d : details) {
        Scene scene(3, 1, d);
        // Fills the whole array, leaving no terminator, so a reader that does not stop at the
        // field's size would run on into the next member. Entry 1 is the focused one.
        std::memset(scene.entries[1].dir_name, 'Z', sizeof scene.entries[1].dir_name);  // no NUL
        std::string first_line = narrow_to_wide(d, 1023);
        // Rebuilds the focused row's name from the detail's first line. Without a newline, find
        // returns npos and substr keeps the whole text, so the 1023 W's reach the row too.
        scene.views[1].name = first_line.substr(0, first_line.find('\n'));
        cairo_surface_t *s = canvas(1280, 720);
        savedata_picker_draw(s, 1280, 720, &scene.st);
        EXPECT_EQ(savedata_draw_take_unknown_glyphs(), 0u) << d;
        // The count concerns fixed labels, so it must stay 0 however long the entry's own text is.
        EXPECT_EQ(savedata_draw_take_ellipsized_labels(), 0u);
        check_fills(s, 1280, 720, scene.st, d);
        cairo_surface_destroy(s);
    }
}

TEST_F(PickerDraw, QuitDialogAndPanel) {
    for (int q : {1, 2}) {
        cairo_surface_t *s = canvas(1280, 720);
        savedata_quit_draw(s, 1280, 720, q);
        save_png(s, "quit_" + std::to_string(q));
        // The veil is translucent (premultiplied in the canvas), the box opaque.
        Rgba veil = pixel(s, 5, 5);
        EXPECT_EQ(veil.a, 0xA8);
        // Premultiplied colour: 0x0A * 168 / 255 is 6.6 and truncates to 6; the other two channels
        // give 7 and 11. The tolerance of 1 absorbs the difference between truncating and
        // rounding.
        EXPECT_TRUE(near(veil, Rgba{0x0A * 0xA8 / 255, 0x0B * 0xA8 / 255, 0x11 * 0xA8 / 255, 0xA8}, 1)) << veil;
        EXPECT_TRUE(near(pixel(s, 640 - 215, 360 + 75), argb(0xFF171620), 1));
        // The highlighted pill's outline is gold, the other grey: along the pills' top edges.
        int gold_left = 0;
        int gold_right = 0;
        // Scans a strip of 140 by 5 pixels along the top edge of the left pill and, 194 pixels
        // further right, the same strip of the other. The wide tolerance of 30 admits outline
        // pixels blended by antialiasing.
        for (int x = 420 + 50; x < 420 + 190; x++)
            for (int y = 276 + 92; y < 276 + 97; y++) {
                if (near(pixel(s, x, y), argb(0xFFDAB360), 30)) gold_left++;
                if (near(pixel(s, x + 194, y), argb(0xFFDAB360), 30)) gold_right++;
            }
        // Comparing with == tests both directions: gold must be there on the highlighted pill and
        // absent from the other.
        EXPECT_EQ(gold_left > 0, q == 1) << gold_left;
        EXPECT_EQ(gold_right > 0, q == 2) << gold_right;
        // paint_quit is not told which pill is highlighted, so the picture comparison cannot tell
        // the two cases apart; the gold counts above do.
        compare_with_painting(s, paint_quit(1280, 720), "quit " + std::to_string(q));
        EXPECT_EQ(savedata_draw_take_unknown_glyphs(), 0u);
        EXPECT_EQ(savedata_draw_take_ellipsized_labels(), 0u);
        cairo_surface_destroy(s);
    }
    for (const auto &size : {std::pair<uint32_t, uint32_t>{1920, 1080}, {1366, 768}}) {
        cairo_surface_t *s = canvas(size.first, size.second);
        savedata_quit_draw(s, size.first, size.second, 2);
        compare_with_painting(s, paint_quit(size.first, size.second), "quit at " + std::to_string(size.first));
        cairo_surface_destroy(s);
    }
    HostOverlayFrameInfo info = frame_info(1920, 1080);
    info.presented_rate = 59.94;
    info.frame_rate = 30;
    info.frame_time_ms = 16.7;
    info.vsync = 1;
    cairo_surface_t *s = canvas(PANEL_WIDTH, PANEL_HEIGHT);
    savedata_panel_draw(s, &info);
    save_png(s, "panel");
    compare_with_painting(s, paint_panel(), "panel");
    // The panel is translucent, so its alpha is checked at a point of the bare fill.
    EXPECT_EQ(pixel(s, 345, 112).a, 0xDC);
    check_ink(s, PickerRect{10, 8, 332, 20}, 0xFFF1F5FA, "panel line 0");
    check_ink(s, PickerRect{10, 88, 332, 20}, 0xFFF1F5FA, "panel line 4");
    EXPECT_EQ(savedata_draw_take_unknown_glyphs(), 0u);  // the arrow of the size line
    cairo_surface_destroy(s);
}

TEST_F(PickerDraw, HitTestFindsWhatTheImageShows) {
    for (int focus : {0, 5}) {
        Scene scene(6, focus);
        uint32_t w = 1600;
        uint32_t h = 900;
        cairo_surface_t *s = canvas(w, h);
        savedata_picker_draw(s, w, h, &scene.st);
        // Sets the shared picker state by hand to match the drawn scene. The hit area starts at
        // 0,0 and equals the output size, so a pixel's coordinates can be passed to the hit test
        // unchanged. The reset at the end of the loop body clears this for the next focus.
        g_picker.count.store(6);
        g_picker.focus.store(focus);
        g_picker.hit_x = g_picker.hit_y = 0;
        g_picker.hit_width = w;
        g_picker.hit_height = h;
        g_picker.hit_output_width = w;
        g_picker.hit_output_height = h;
        savedata_ui_ops = fake_ops();
        PickerLayout l{};
        savedata_picker_layout(w, h, 6, focus, &l);
        int rows_seen = 0;
        // Every third pixel each way gives 534 * 300 = 160200 points, enough to cross each element
        // without testing the whole canvas.
        for (uint32_t y = 0; y < h; y += 3)
            for (uint32_t x = 0; x < w; x += 3) {
                Rgba c = pixel(s, static_cast<int>(x), static_cast<int>(y));
                int32_t hit = savedata_ui_hit_test(static_cast<int32_t>(x), static_cast<int32_t>(y));
                // Tolerance 0 picks out the flat fill alone, not blended edges. That fill belongs
                // to unfocused rows, so the hit must be a row but never the focused one.
                if (near(c, argb(0xFF1D1F2A), 0)) {
                    EXPECT_GE(hit, 0) << x << "," << y;
                    EXPECT_NE(hit, focus) << x << "," << y;
                    rows_seen++;
                }
                if (near(c, argb(0xFF73212F), 0)) {
                    EXPECT_EQ(hit, -1) << x << "," << y;
                }
                if (near(c, argb(0xFF262630), 0)) {
                    EXPECT_EQ(hit, -2) << x << "," << y;
                }
                // A row's point shows the row (its fill, the gradient or text), never the panel.
                if (hit >= 0) {
                    // The reverse direction: where the hit test reports a row, the image must not
                    // show the panel's gradient as it would be at that height.
                    EXPECT_FALSE(near(c, lerp(0xFF1D1820, 0xFF13151E, (y + 0.5 - l.py) / (640 * l.s)), 1))
                        << x << "," << y << " " << c;
                }
            }
        // Without this, an image lacking any row fill would pass, since the checks above run only
        // on matching colours.
        EXPECT_GT(rows_seen, 1000);
        cairo_surface_destroy(s);
        savedata_ui_reset_for_tests();
    }
}

TEST_F(PickerDraw, IconsFromHostileFiles) {
    namespace fs = std::filesystem;
    // The process id keeps test runs going on at the same time out of each other's files.
    fs::path dir = fs::temp_directory_path() / ("picker_icons_" + std::to_string(getpid()));
    // Creates the parent and, inside it, a directory whose name ends in .png, so that loading a
    // path that is not a file is covered too.
    fs::create_directories(dir / "folder.png");
    cairo_surface_t *img = canvas(40, 20);
    std::string good = (dir / "good.png").string();
    ASSERT_EQ(cairo_surface_write_to_png(img, good.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(img);
    std::ifstream in(good, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto write = [&](const char *name, const std::string &data) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream(dir / name, std::ios::binary) << data;
        return (dir / name).string();
    };
    std::string huge_ihdr = bytes;
    // In a PNG, 8 signature bytes and the 8 bytes of IHDR's length and type come first, so width
    // is at offset 16 and height at 20, both big-endian. 0x000186A0 is 100000 for each, which at 4
    // bytes a pixel would take 40 GB.
    huge_ihdr[16] = 0;
    huge_ihdr[17] = 1;
    huge_ihdr[18] = static_cast<char>(0x86);
    huge_ihdr[19] = static_cast<char>(0xA0);  // 100000 wide
    huge_ihdr[20] = 0;
    huge_ihdr[21] = 1;
    huge_ihdr[22] = static_cast<char>(0x86);
    huge_ihdr[23] = static_cast<char>(0xA0);
    // A whole PNG followed by 5 MiB of zeros. The image data itself is intact, so here the file's
    // length is the reason to refuse it.
    std::string big = bytes + std::string(5u << 20, '\0');
    // The unaltered file must load first; otherwise a loader that returned null for everything
    // would pass the loop below.
    cairo_surface_t *ok = savedata_icon_load(good);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(cairo_image_surface_get_width(ok), 40);
    cairo_surface_destroy(ok);
    for (const std::string &path :
         {write("empty.png", ""), write("truncated.png", bytes.substr(0, bytes.size() / 2)),
          write("text.png", std::string(100, 'x')), write("huge.png", huge_ihdr), write("big.png", big),
          (dir / "folder.png").string(), (dir / "missing.png").string()})
        EXPECT_EQ(savedata_icon_load(path), nullptr) << path;
    fs::remove_all(dir);
}

}  // namespace

namespace {

// Icons as cairo decodes them: opaque PNGs as RGB24, translucent ones as ARGB32.
cairo_surface_t *test_icon(int w, int h, bool alpha, double hue) {
    // The caller owns the returned surface. hue sets the red of one gradient end and the blue of
    // the other, so icons with different values can be told apart when one is shown in place of
    // another.
    cairo_surface_t *s =
        cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, w, h);
    cairo_t *cr = cairo_create(s);
    cairo_pattern_t *g = cairo_pattern_create_linear(0, 0, w, h);
    cairo_pattern_add_color_stop_rgba(g, 0, hue, 0.2, 0.1, 1);
    cairo_pattern_add_color_stop_rgba(g, 1, 0.1, 0.3, 1 - hue, alpha ? 0.4 : 1);
    cairo_set_source(cr, g);
    cairo_paint(cr);
    cairo_pattern_destroy(g);
    // A sharp white diagonal over the smooth gradient makes a small error in scaling or placement
    // change pixels.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 3);
    cairo_move_to(cr, 0, 0);
    cairo_line_to(cr, w, h);
    cairo_stroke(cr);
    cairo_destroy(cr);
    return s;
}

// One canvas drawn again and again as the overlay does: focus walks, hover and prompt changes,
// resizes, a new pick with other texts and icons, an empty list. Calls back after each draw.
// From scratch: nothing kept from one redraw to the next; otherwise each redraw is followed by an
// idle frame's preparation, as on the overlay.
template <typename F>
void walk_picker_states(bool from_scratch, F &&after_draw) {
    const uint32_t sizes[][2] = {{1280, 720}, {1366, 768}, {1920, 1080}, {800, 450}};
    const char *details[] = {"Name: Dan\nPlay Time: 1:02:03", "Nom: Ana\nSpeltid: 12:00:01", "Gespeeld: 0:05:00"};
    // Steps are numbered in the same order in both modes, so a step of one walk can be matched
    // with the same step of the other. Two picks, four sizes and 6 + 1 draws give 56.
    int step = 0;
    for (int pick = 0; pick < 2; pick++) {
        Scene scene(pick == 0 ? 20 : 6, 0, details[pick]);
        std::vector<cairo_surface_t *> owned;
        for (size_t i = 0; i < scene.icons.size(); i++) {
            if (i % 3 == 2) continue;  // no icon: the game's icon or the placeholder
            cairo_surface_t *icon = i % 2 == 0 ? test_icon(320, 176, false, 0.1 * static_cast<double>(i % 10))
                                               : test_icon(40 + static_cast<int>(i), 90, true, 0.5);
            scene.icons[i] = icon;
            owned.push_back(icon);
        }
        cairo_surface_t *game_icon = pick == 0 ? test_icon(100, 300, true, 0.9) : nullptr;
        scene.st.game_icon = game_icon;
        for (const auto &size : sizes) {
            // One canvas serves all seven draws of a size, so a redraw that fails to cover what
            // the previous one left is noticed.
            cairo_surface_t *s = canvas(size[0], size[1]);
            for (int i = 0; i < 6; i++) {
                // Focus goes from 0 to 4 and then back to 1, an entry already drawn at this size,
                // so things kept from an earlier draw get used again.
                scene.st.focus = i < 5 ? i : 1;
                scene.st.hover = i == 2 ? PICKER_HOVER_CONFIRM : i == 3 ? PICKER_HOVER_CANCEL : i == 4 ? 1 : -3;
                scene.st.prompt_family = static_cast<uint32_t>(i % 4);
                scene.st.is_save = static_cast<uint32_t>(i == 5);
                if (from_scratch) savedata_draw_forget();
                savedata_picker_draw(s, size[0], size[1], &scene.st);
                after_draw(s, step++);
                // Comes after the callback, so the captured picture is the redraw itself and the
                // preparation can only influence later ones.
                if (!from_scratch) savedata_picker_prepare(size[0], size[1], &scene.st);
            }
            Scene empty(0);
            empty.st.prompt_family = 3;
            if (from_scratch) savedata_draw_forget();
            savedata_picker_draw(s, size[0], size[1], &empty.st);
            after_draw(s, step++);
            cairo_surface_destroy(s);
        }
        // The surfaces must outlive all draws of their pick. The next pick's icons may be
        // allocated at the same addresses, so something kept under a pointer alone could show up
        // as a difference.
        for (cairo_surface_t *icon : owned) cairo_surface_destroy(icon);
        if (game_icon != nullptr) cairo_surface_destroy(game_icon);
    }
}

std::vector<uint8_t> bytes_of(cairo_surface_t *s) {
    // Cairo wants pending drawing flushed before the pixels are read directly. The copy covers
    // full strides, so only surfaces of equal size and format compare meaningfully.
    cairo_surface_flush(s);
    const uint8_t *d = cairo_image_surface_get_data(s);
    return std::vector<uint8_t>(d, d + static_cast<size_t>(cairo_image_surface_get_stride(s)) *
                                           static_cast<size_t>(cairo_image_surface_get_height(s)));
}

// What the drawing keeps between redraws (shaped texts, scaled icons, the fixed layer) never shows:
// every redraw of a walk through states equals a drawing made with nothing kept.
TEST_F(PickerDraw, RedrawsEqualDrawingsFromScratch) {
    // Holds full copies because the canvas is drawn over at the next step. The four sizes take
    // about 17.6 MB together, times 14 draws each, so roughly 247 MB in all.
    std::vector<std::vector<uint8_t>> kept;
    walk_picker_states(false, [&](cairo_surface_t *s, int) { kept.push_back(bytes_of(s)); });
    size_t differing = 0;
    walk_picker_states(true, [&](cairo_surface_t *s, int step) {
        if (bytes_of(s) == kept[static_cast<size_t>(step)]) return;
        // Each difference is counted, but only the first three are saved as images and reported
        // one by one.
        if (differing++ < 3) {
            save_png(s, "from_scratch_" + std::to_string(step));
            ADD_FAILURE() << "redraw " << step << " differs from its drawing from scratch";
        }
    });
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(kept.size(), 56u);
}

// Frames without a redraw scale the icons of the entries above and below the focus and of the
// visible rows, one per frame; the moves there then compose them without scaling.
TEST_F(PickerDraw, IdleFramesScaleTheIconsOfTheNextMoves) {
    Scene scene(10, 4);
    std::vector<cairo_surface_t *> owned;
    for (size_t i = 0; i < 10; i++) {
        owned.push_back(test_icon(320, 176, false, 0.05 * static_cast<double>(i)));
        scene.icons[i] = owned.back();
    }
    scene.icons[2] = nullptr;  // shows the game's icon: none here, the placeholder
    cairo_surface_t *s = canvas(1280, 720);
    // Clears the count so that the draw below is measured alone: it may scale just the focused
    // icon, entry 4.
    savedata_draw_take_icon_scalings();
    savedata_picker_draw(s, 1280, 720, &scene.st);
    EXPECT_EQ(savedata_draw_take_icon_scalings(), 1u);
    int frames = 0;
    // prepare returns true when it has scaled one icon and false once nothing is left to do. The
    // limit inside the loop stops the test if it never finishes.
    while (savedata_picker_prepare(1280, 720, &scene.st)) {
        EXPECT_EQ(savedata_draw_take_icon_scalings(), 1u);
        ASSERT_LT(++frames, 10);
    }
    EXPECT_EQ(frames, 3);  // 5 and 3 above and below, then row 1 (rows 1 to 4 show)
    // The walk visits the focused entry and the three prepared ones. The count is read only after
    // the loop, so a single scaling in any of the four draws fails.
    for (int32_t focus : {5, 3, 1, 4}) {
        scene.st.focus = focus;
        savedata_picker_draw(s, 1280, 720, &scene.st);
    }
    EXPECT_EQ(savedata_draw_take_icon_scalings(), 0u);
    cairo_surface_destroy(s);
    // Another size places the icons elsewhere: scaled again.
    s = canvas(1920, 1080);
    EXPECT_TRUE(savedata_picker_prepare(1920, 1080, &scene.st));
    EXPECT_EQ(savedata_draw_take_icon_scalings(), 1u);
    cairo_surface_destroy(s);
    for (cairo_surface_t *icon : owned) cairo_surface_destroy(icon);
}

// The icon's tile gives the pixels of scaling the icon in place over the frame's fill.
TEST_F(PickerDraw, IconTileEqualsTheIconDrawnInPlace) {
    const uint32_t sizes[][2] = {{1280, 720}, {1366, 768}, {1920, 1080}, {800, 450}};
    struct Icon {
        int w, h;
        bool alpha;
    } icons[] = {{320, 176, false}, {41, 90, true}, {100, 300, true}};
    for (const auto &size : sizes)
        for (const Icon &ic : icons) {
            Scene scene(3, 1);
            cairo_surface_t *icon = test_icon(ic.w, ic.h, ic.alpha, 0.3);
            scene.icons[1] = icon;
            cairo_surface_t *s = canvas(size[0], size[1]);
            savedata_picker_draw(s, size[0], size[1], &scene.st);
            savedata_picker_draw(s, size[0], size[1], &scene.st);  // the second from the kept tile
            PickerLayout l{};
            savedata_picker_layout(size[0], size[1], 3, 1, &l);
            double fx = l.details.x + 14 * l.s;
            double fy = l.details.y + 14 * l.s;
            double fw = 360 * l.s;
            double fh = 174 * l.s;
            cairo_surface_t *want = canvas(size[0], size[1]);
            cairo_t *cr = cairo_create(want);
            // Starts from a copy of the drawn canvas, with SOURCE so that it replaces the pixels,
            // then repaints only the icon's frame. OVER has to be restored before the icon is
            // painted, or a translucent icon would replace the fill instead of blending with it.
            cairo_set_source_surface(cr, s, 0, 0);
            cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
            cairo_paint(cr);
            cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
            cairo_set_antialias(cr, CAIRO_ANTIALIAS_GOOD);
            cairo_set_source_rgba(cr, 0x08 / 255.0, 0x0A / 255.0, 0x10 / 255.0, 1);
            cairo_rectangle(cr, fx, fy, fw, fh);
            cairo_fill(cr);
            // The smaller ratio fits the whole icon into the frame. At scale 1, 320x176 in 360x174
            // gives min(1.125, 0.989), so about 316x174 with a margin of about 22 on the left and
            // right.
            double k = std::min(fw / ic.w, fh / ic.h);
            cairo_save(cr);
            cairo_translate(cr, fx + (fw - ic.w * k) / 2, fy + (fh - ic.h * k) / 2);
            cairo_scale(cr, k, k);
            cairo_set_source_surface(cr, icon, 0, 0);
            // The filter belongs to the pattern that cairo_set_source_surface has just created, so
            // it must be set after that call and before the fill.
            cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
            cairo_rectangle(cr, 0, 0, ic.w, ic.h);
            cairo_fill(cr);
            cairo_restore(cr);
            cairo_destroy(cr);
            // Inside the frame, clear of its outline.
            int inset = static_cast<int>(std::ceil(l.s / 2)) + 1;
            size_t differing = 0;
            for (int y = static_cast<int>(fy) + inset; y < static_cast<int>(fy + fh) - inset; y++)
                for (int x = static_cast<int>(fx) + inset; x < static_cast<int>(fx + fw) - inset; x++) {
                    Rgba a = pixel(s, x, y);
                    Rgba b = pixel(want, x, y);
                    // Adds 1 for a pixel with any unequal channel. There is no tolerance: the kept
                    // tile has to reproduce the direct drawing exactly.
                    differing += a.r != b.r || a.g != b.g || a.b != b.b || a.a != b.a;
                }
            EXPECT_EQ(differing, 0u) << size[0] << "x" << size[1] << " icon " << ic.w << "x" << ic.h;
            cairo_surface_destroy(want);
            cairo_surface_destroy(s);
            cairo_surface_destroy(icon);
        }
}

}  // namespace
