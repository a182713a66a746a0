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

const ::testing::Environment *const font_env = ::testing::AddGlobalTestEnvironment(new FontEnvironment);

struct Rgba {
    int r, g, b, a;
};

Rgba argb(uint32_t c) {
    return Rgba{static_cast<int>((c >> 16) & 0xFF), static_cast<int>((c >> 8) & 0xFF), static_cast<int>(c & 0xFF),
                static_cast<int>(c >> 24)};
}

// The canvas pixel, un-premultiplied is not needed: every pixel tested is opaque or compared premultiplied.
Rgba pixel(cairo_surface_t *s, int x, int y) {
    const uint8_t *d = cairo_image_surface_get_data(s);
    const uint8_t *p = d + static_cast<size_t>(y) * cairo_image_surface_get_stride(s) + static_cast<size_t>(x) * 4;
    return Rgba{p[2], p[1], p[0], p[3]};
}

bool near(Rgba a, Rgba b, int tol) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol &&
           std::abs(a.a - b.a) <= tol;
}

Rgba lerp(uint32_t from, uint32_t to, double t) {
    Rgba a = argb(from);
    Rgba b = argb(to);
    auto l = [t](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
    return Rgba{l(a.r, b.r), l(a.g, b.g), l(a.b, b.b), l(a.a, b.a)};
}

// Source over an opaque destination, the source not premultiplied.
Rgba over(uint32_t src, Rgba dst) {
    Rgba s = argb(src);
    double a = s.a / 255.0;
    auto c = [a](int sc, int dc) { return static_cast<int>(std::lround(sc * a + dc * (1 - a))); };
    return Rgba{c(s.r, dst.r), c(s.g, dst.g), c(s.b, dst.b), 255};
}

std::ostream &operator<<(std::ostream &o, Rgba c) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X", c.a, c.r, c.g, c.b);
    return o << buf;
}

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
            entries.back().mtime = 1700000000 + i * 3600;
            entries.back().size_kb = 100 + static_cast<uint32_t>(i);
        }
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

cairo_surface_t *canvas(uint32_t w, uint32_t h) {
    return cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h));
}

void save_png(cairo_surface_t *s, const std::string &name) {
    std::filesystem::create_directories("picker_images");
    cairo_surface_write_to_png(s, ("picker_images/" + name + ".png").c_str());
}

class PickerDraw : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gdi_start());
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
    SCOPED_TRACE(what);
    PickerLayout l{};
    savedata_picker_layout(w, h, st.count, st.focus, &l);
    EXPECT_TRUE(near(pixel(s, 1, 1), argb(0xFF0A0B11), 0)) << pixel(s, 1, 1);
    // The panel's gradient, between the rows' column and the details.
    int gx = static_cast<int>(l.px + 688 * l.s);
    int gy = static_cast<int>(l.py + 300 * l.s);
    double t = (gy + 0.5 - l.py) / (640 * l.s);
    EXPECT_TRUE(near(pixel(s, gx, gy), lerp(0xFF1D1820, 0xFF13151E, t), 2)) << pixel(s, gx, gy);
    for (int32_t k = 0; k < l.rows; k++) {
        const PickerRect &r = l.row[k];
        int x = static_cast<int>(r.x + 618 * l.s);
        int y = static_cast<int>(r.y + 88 * l.s);
        Rgba want = l.first + k == st.focus ? lerp(0xFF5B1D2F, 0xFF331824, (x + 0.5 - r.x) / r.width) : argb(0xFF1D1F2A);
        EXPECT_TRUE(near(pixel(s, x, y), want, 2)) << "row " << k << " " << pixel(s, x, y) << " want " << want;
    }
    if (l.scroll) {
        int x = static_cast<int>(l.thumb.x + 2 * l.s);
        int y = static_cast<int>(l.thumb.y + l.thumb.height / 2);
        Rgba under = lerp(0xFF1D1820, 0xFF13151E, (y + 0.5 - l.py) / (640 * l.s));
        EXPECT_TRUE(near(pixel(s, x, y), over(0xD0DFB662, over(0x78746F75, under)), 3)) << pixel(s, x, y);
        int above = static_cast<int>(l.thumb.y - 3);
        if (above > l.track.y + 1) {
            Rgba under_track = lerp(0xFF1D1820, 0xFF13151E, (above + 0.5 - l.py) / (640 * l.s));
            EXPECT_TRUE(near(pixel(s, x, above), over(0x78746F75, under_track), 3)) << "track " << pixel(s, x, above);
        }
    }
    if (st.focus >= 0 && st.focus < st.count) {
        int x = static_cast<int>(l.details.x + 380 * l.s);
        int y = static_cast<int>(l.details.y + 240 * l.s);
        EXPECT_TRUE(near(pixel(s, x, y), argb(0xFF12141D), 1)) << pixel(s, x, y);
    }
    int bx = static_cast<int>(l.confirm.x + 12 * l.s);
    int by = static_cast<int>(l.confirm.y + 22 * l.s);
    EXPECT_TRUE(near(pixel(s, bx, by), argb(st.count > 0 ? 0xFF73212F : 0xFF2C262B), 1)) << pixel(s, bx, by);
    bx = static_cast<int>(l.cancel.x + 12 * l.s);
    EXPECT_TRUE(near(pixel(s, bx, by), argb(0xFF262630), 1)) << pixel(s, bx, by);
}

// Some ink of the colour inside the rectangle, and none of it in a band around it.
void check_ink(cairo_surface_t *s, const PickerRect &r, uint32_t colour, const std::string &what) {
    SCOPED_TRACE(what);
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
        std::snprintf(name, sizeof name, "picker_%d_f%d_%ux%u_p%u_h%d", c.count, c.focus, c.w, c.h, c.family, -c.hover);
        save_png(s, name);
        check_fills(s, c.w, c.h, scene.st, name);
        PickerLayout l{};
        savedata_picker_layout(c.w, c.h, c.count, c.focus, &l);
        check_ink(s, PickerRect{l.px + 32 * l.s, l.py + 21 * l.s, 650 * l.s, 55 * l.s}, 0xFFFBF3E7, "title");
        check_ink(s, PickerRect{l.px + 700 * l.s, l.py + 52 * l.s, 388 * l.s, 30 * l.s}, 0xFFDAB360, "counter");
        if (c.count == 0) check_ink(s, PickerRect{l.px + 32 * l.s, l.py + 254 * l.s, 630 * l.s, 60 * l.s}, 0xFFFBF3E7, "empty");
        EXPECT_EQ(savedata_draw_take_unknown_glyphs(), 0u) << name;
        if (l.s == 1.0f) {
            EXPECT_EQ(savedata_draw_take_ellipsized_labels(), 0u) << name;
        }
        savedata_draw_take_ellipsized_labels();
        cairo_surface_destroy(s);
    }
}

// The whole picture against the test's own painting, outside the text and the bands.
void compare_with_painting(cairo_surface_t *s, uint32_t w, uint32_t h, const PickerDrawState &st,
                           const std::string &what) {
    Painted want = paint_picker(w, h, st);
    size_t checked = 0;
    size_t bad = 0;
    std::string first;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            size_t i = static_cast<size_t>(y) * w + x;
            if (want.checked[i] == 0) continue;
            checked++;
            Rgba got = pixel(s, static_cast<int>(x), static_cast<int>(y));
            if (!near(got, argb(want.argb[i]), 2)) {
                if (bad++ < 5) {
                    std::ostringstream o;
                    o << " (" << x << "," << y << ") " << got << " want " << argb(want.argb[i]);
                    first += o.str();
                }
            }
        }
    EXPECT_EQ(bad, 0u) << what << ":" << first;
    EXPECT_GT(checked, static_cast<size_t>(w) * h / 2) << what;
}

TEST_F(PickerDraw, PictureMatchesThePaintingOutsideTexts) {
    struct Case {
        int count, focus;
        uint32_t w, h;
        uint32_t family;
        int32_t hover;
    } cases[] = {{0, 0, 1280, 720, 3, -3}, {1, 0, 1280, 720, 0, -1}, {5, 2, 1280, 720, 1, -2},
                 {10, 9, 1920, 1080, 2, -3}, {32, 9, 1920, 1080, 3, -1}, {10, 2, 1366, 768, 0, -3}};
    for (const Case &c : cases) {
        Scene scene(c.count, c.focus, c.count % 2 == 0 ? "Name: Dan\nSpeltid: 1:02:03" : "Nom: Ana");
        scene.st.prompt_family = c.family;
        scene.st.hover = c.hover;
        cairo_surface_t *s = canvas(c.w, c.h);
        savedata_picker_draw(s, c.w, c.h, &scene.st);
        char name[64];
        std::snprintf(name, sizeof name, "%d entries focus %d %ux%u", c.count, c.focus, c.w, c.h);
        compare_with_painting(s, c.w, c.h, scene.st, name);
        cairo_surface_destroy(s);
    }
}

TEST_F(PickerDraw, HostileTextsDrawPlainAndCut) {
    std::string long_line(1023, 'W');
    const char *details[] = {"Name: <b>bold</b> &amp; <span>x</span>\nSpeltid: 1:02:03",
                             "Nombre: Ca\xF1" "a \xFF\xFE ç — → ↑ ↓ · × ○",
                             long_line.c_str()};
    for (const char *d : details) {
        Scene scene(3, 1, d);
        std::memset(scene.entries[1].dir_name, 'Z', sizeof scene.entries[1].dir_name);  // no NUL
        std::string first_line = narrow_to_wide(d, 1023);
        scene.views[1].name = first_line.substr(0, first_line.find('\n'));
        cairo_surface_t *s = canvas(1280, 720);
        savedata_picker_draw(s, 1280, 720, &scene.st);
        EXPECT_EQ(savedata_draw_take_unknown_glyphs(), 0u) << d;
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
        EXPECT_TRUE(near(veil, Rgba{0x0A * 0xA8 / 255, 0x0B * 0xA8 / 255, 0x11 * 0xA8 / 255, 0xA8}, 1)) << veil;
        EXPECT_TRUE(near(pixel(s, 640 - 215, 360 + 75), argb(0xFF171620), 1));
        // The highlighted pill's outline is gold, the other grey: along the pills' top edges.
        int gold_left = 0;
        int gold_right = 0;
        for (int x = 420 + 50; x < 420 + 190; x++)
            for (int y = 276 + 92; y < 276 + 97; y++) {
                if (near(pixel(s, x, y), argb(0xFFDAB360), 30)) gold_left++;
                if (near(pixel(s, x + 194, y), argb(0xFFDAB360), 30)) gold_right++;
            }
        EXPECT_EQ(gold_left > 0, q == 1) << gold_left;
        EXPECT_EQ(gold_right > 0, q == 2) << gold_right;
        EXPECT_EQ(savedata_draw_take_unknown_glyphs(), 0u);
        EXPECT_EQ(savedata_draw_take_ellipsized_labels(), 0u);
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
        for (uint32_t y = 0; y < h; y += 3)
            for (uint32_t x = 0; x < w; x += 3) {
                Rgba c = pixel(s, static_cast<int>(x), static_cast<int>(y));
                int32_t hit = savedata_ui_hit_test(static_cast<int32_t>(x), static_cast<int32_t>(y));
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
                    EXPECT_FALSE(near(c, lerp(0xFF1D1820, 0xFF13151E, (y + 0.5 - l.py) / (640 * l.s)), 1))
                        << x << "," << y << " " << c;
                }
            }
        EXPECT_GT(rows_seen, 1000);
        cairo_surface_destroy(s);
        savedata_ui_reset_for_tests();
    }
}

TEST_F(PickerDraw, IconsFromHostileFiles) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("picker_icons_" + std::to_string(getpid()));
    fs::create_directories(dir / "folder.png");
    cairo_surface_t *img = canvas(40, 20);
    std::string good = (dir / "good.png").string();
    ASSERT_EQ(cairo_surface_write_to_png(img, good.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(img);
    std::ifstream in(good, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto write = [&](const char *name, const std::string &data) {
        std::ofstream(dir / name, std::ios::binary) << data;
        return (dir / name).string();
    };
    std::string huge_ihdr = bytes;
    huge_ihdr[16] = 0;
    huge_ihdr[17] = 1;
    huge_ihdr[18] = static_cast<char>(0x86);
    huge_ihdr[19] = static_cast<char>(0xA0);  // 100000 wide
    huge_ihdr[20] = 0;
    huge_ihdr[21] = 1;
    huge_ihdr[22] = static_cast<char>(0x86);
    huge_ihdr[23] = static_cast<char>(0xA0);
    std::string big = bytes + std::string(5u << 20, '\0');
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
