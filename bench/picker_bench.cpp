// The save picker's frame costs: one picker frame with 20 saves (each with a 320 x 176 icon) drawn
// into a cairo surface against one plain fill of the same surface (the ratio is what the drawing
// adds), the same frame with nothing kept from earlier redraws (the first frame of a pick), the
// canvas copy into an upload buffer of 256-aligned rows, and the rebuild of 20 entry views with
// icons that the first frame after opening pays. The fonts are the tests' (DejaVu only), so the
// figures do not depend on the host's fonts.
#include "host/savedata_ui/savedata_draw.h"
#include "host/savedata_ui/savedata_ui_internal.h"
#include "tests/host/savedata_ui/font_conf.h"

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::filesystem::path s_font_dir;

void bench_fonts() {
    namespace fs = std::filesystem;
    if (!s_font_dir.empty()) return;
    s_font_dir = fs::temp_directory_path() / ("picker_bench_fonts_" + std::to_string(getpid()));
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(s_font_dir, ec);
    });
    picker_test::use_test_fonts(s_font_dir);
}

// An opaque 320 x 176 icon, as cairo decodes a game's ICON0.PNG (RGB24).
cairo_surface_t *make_icon(double hue) {
    cairo_surface_t *img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 320, 176);
    cairo_t *cr = cairo_create(img);
    cairo_pattern_t *g = cairo_pattern_create_linear(0, 0, 320, 176);
    cairo_pattern_add_color_stop_rgb(g, 0, hue, 0.2, 0.1);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.1, 0.3, 0.9);
    cairo_set_source(cr, g);
    cairo_paint(cr);
    cairo_pattern_destroy(g);
    cairo_destroy(cr);
    return img;
}

struct PickerScene {
    std::vector<SaveDataListEntry> entries;
    std::vector<PickerEntryView> views;
    std::vector<cairo_surface_t *> icons;
    PickerDrawState st{};
    PickerScene() {
        for (int i = 0; i < 20; i++) {
            SaveDataListEntry e{};
            std::snprintf(e.dir_name, sizeof e.dir_name, "DATA-%02d", i);
            std::snprintf(e.detail, sizeof e.detail, "Name: Player %d\nPlay Time: %d:%02d:%02d", i, i, i, i);
            e.mtime = 1700000000 + i * 3600;
            e.size_kb = 120;
            entries.push_back(e);
        }
        views.resize(entries.size());
        for (size_t i = 0; i < entries.size(); i++) savedata_entry_view(&entries[i], static_cast<int32_t>(i), &views[i]);
        for (size_t i = 0; i < entries.size(); i++) icons.push_back(make_icon(0.04 * static_cast<double>(i)));
        st.count = 20;
        st.focus = 7;
        st.hover = PICKER_HOVER_NONE;
        st.entries = entries.data();
        st.views = views.data();
        st.icons = icons.data();
    }
    ~PickerScene() {
        for (cairo_surface_t *icon : icons) cairo_surface_destroy(icon);
    }
    PickerScene(const PickerScene &) = delete;
    PickerScene &operator=(const PickerScene &) = delete;
};

// A focus move's redraw; from_scratch: with nothing kept from earlier redraws.
void picker_frames(benchmark::State &state, bool from_scratch) {
    bench_fonts();
    gdi_start();
    uint32_t w = static_cast<uint32_t>(state.range(0));
    uint32_t h = static_cast<uint32_t>(state.range(1));
    PickerScene scene;
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h));
    int32_t focus = 0;
    if (!from_scratch) {
        // Every entry once: the kept state of a player who has looked at each save.
        for (int32_t i = 0; i < 20; i++) {
            scene.st.focus = i;
            savedata_picker_draw(s, w, h, &scene.st);
        }
    }
    for (auto _ : state) {
        scene.st.focus = focus;  // each focus move redraws the screen
        focus = (focus + 1) % 20;
        if (from_scratch) savedata_draw_forget();
        savedata_picker_draw(s, w, h, &scene.st);
        benchmark::DoNotOptimize(cairo_image_surface_get_data(s));
    }
    cairo_surface_destroy(s);
    savedata_draw_forget();
}

void BM_PickerFrameDraw(benchmark::State &state) {
    picker_frames(state, false);
}
BENCHMARK(BM_PickerFrameDraw)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_PickerFrameDrawFromScratch(benchmark::State &state) {
    picker_frames(state, true);
}
BENCHMARK(BM_PickerFrameDrawFromScratch)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_PickerSurfaceFill(benchmark::State &state) {
    int w = static_cast<int>(state.range(0));
    int h = static_cast<int>(state.range(1));
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    for (auto _ : state) {
        cairo_t *cr = cairo_create(s);
        cairo_set_source_rgba(cr, 0x0A / 255.0, 0x0B / 255.0, 0x11 / 255.0, 1);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(s);
        benchmark::DoNotOptimize(cairo_image_surface_get_data(s));
    }
    cairo_surface_destroy(s);
}
BENCHMARK(BM_PickerSurfaceFill)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

// The copy of a canvas into its upload buffer (rows of width x 4 bytes at a 256-aligned pitch).
void BM_PickerCanvasUpload(benchmark::State &state) {
    int w = 1920;
    int h = 1080;
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    uint32_t pitch = (static_cast<uint32_t>(w) * 4 + 255) & ~255u;
    std::vector<uint8_t> upload(static_cast<size_t>(pitch) * h);
    for (auto _ : state) {
        cairo_surface_flush(s);
        const uint8_t *src = cairo_image_surface_get_data(s);
        int stride = cairo_image_surface_get_stride(s);
        for (int y = 0; y < h; y++)
            std::memcpy(upload.data() + static_cast<size_t>(y) * pitch, src + static_cast<size_t>(y) * stride,
                        static_cast<size_t>(w) * 4);
        benchmark::DoNotOptimize(upload.data());
    }
    cairo_surface_destroy(s);
}
BENCHMARK(BM_PickerCanvasUpload)->Unit(benchmark::kMillisecond);

// Twenty views and twenty 320 x 176 icons, as the first frame after opening builds them.
void BM_PickerViewsRebuild(benchmark::State &state) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / "picker_bench_icons";
    fs::create_directories(dir);
    std::string icon = (dir / "ICON0.PNG").string();
    cairo_surface_t *img = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 320, 176);
    cairo_t *cr = cairo_create(img);
    cairo_pattern_t *g = cairo_pattern_create_linear(0, 0, 320, 176);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.8, 0.2, 0.1);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.1, 0.3, 0.9);
    cairo_set_source(cr, g);
    cairo_paint(cr);
    cairo_pattern_destroy(g);
    cairo_destroy(cr);
    cairo_surface_write_to_png(img, icon.c_str());
    cairo_surface_destroy(img);
    bench_fonts();
    PickerScene scene;
    for (auto _ : state) {
        for (size_t i = 0; i < scene.entries.size(); i++) {
            savedata_entry_view(&scene.entries[i], static_cast<int32_t>(i), &scene.views[i]);
            cairo_surface_t *loaded = savedata_icon_load(icon);
            benchmark::DoNotOptimize(loaded);
            cairo_surface_destroy(loaded);
        }
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_PickerViewsRebuild)->Unit(benchmark::kMillisecond);

}  // namespace
