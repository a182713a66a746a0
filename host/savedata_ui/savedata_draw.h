// What the overlay draws with cairo and pango: the picker screen, the host quit dialog and the
// information panel, the entry views and icons, and the cache of fonts the drawing shares.
#pragma once

#include "host/savedata_ui/savedata_views.h"

#include <cstdint>
#include <string>

typedef struct _cairo_surface cairo_surface_t;
struct HostOverlayFrameInfo;

// The 2D start-up: our own font map and a family ("Trebuchet MS", else "Arial", else "DejaVu
// Sans", the first the map lists). False when none is there: nothing can be drawn.
bool gdi_start();
// Frees the font map, the family, the cached fonts and everything savedata_draw_forget drops.
void gdi_cache_clear();
// Drops what the drawing keeps between redraws (shaped texts, scaled icons, the picker screen's
// fixed layer); the next redraw builds them again. Called when a pick's views are rebuilt.
void savedata_draw_forget();
// The family drawing uses ("" before gdi_start or when none was found).
const std::string &gdi_cache_family();

// Everything the picker screen shows besides the views.
struct PickerDrawState {
    uint32_t is_save;
    int32_t count;
    int32_t focus;
    int32_t hover;
    uint32_t prompt_family;
    const SaveDataListEntry *entries;      // count of them
    const PickerEntryView *views;          // count of them
    cairo_surface_t *const *icons;         // count of them, null = none
    cairo_surface_t *game_icon;            // may be null
};

// Draws into any cairo surface of width x height (the picker canvas: the frame's content rectangle).
void savedata_picker_draw(cairo_surface_t *surface, uint32_t width, uint32_t height, const PickerDrawState *state);
// Between redraws (a frame that draws nothing): scales one icon that the next focus moves will show
// (the entries above and below the focus, then the visible rows), so that those redraws only
// compose it. False when there is none left to scale.
bool savedata_picker_prepare(uint32_t width, uint32_t height, const PickerDrawState *state);
// The host quit dialog, q = 1 ("Cancelar" highlighted) or 2 ("Salir").
void savedata_quit_draw(cairo_surface_t *surface, uint32_t width, uint32_t height, int32_t q);
// The information panel, 352 x 116 pixels.
constexpr uint32_t PANEL_WIDTH = 352;
constexpr uint32_t PANEL_HEIGHT = 116;
void savedata_panel_draw(cairo_surface_t *surface, const HostOverlayFrameInfo *info);

// A save's or the game's icon: the PNG file at path (at most 4 MiB, at most 2048 x 2048), decoded;
// null for anything else.
cairo_surface_t *savedata_icon_load(const std::string &path);

// Tests: how many glyphs of the texts drawn since the last call had no glyph in the font, and how
// many fixed labels did not fit their rectangles.
uint32_t savedata_draw_take_unknown_glyphs();
uint32_t savedata_draw_take_ellipsized_labels();
// Tests: how many icons were scaled since the last call.
uint32_t savedata_draw_take_icon_scalings();
