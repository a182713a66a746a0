// The test's own pictures of the picker screen, the quit dialog and the information panel, painted
// from the layout tables with plain fills and gradients (no cairo). Each pixel is either an exact
// colour (within a tolerance), inside a text rectangle (the colour beneath blended towards the
// text's colour, nothing else), or unchecked: a band around every outline, line and rounded
// corner. Colours are premultiplied, as the canvas holds them.
#pragma once

#include "host/savedata_ui/savedata_draw.h"
#include "host/savedata_ui/savedata_ui_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace picker_test {

enum Check : uint8_t { UNCHECKED = 0, EXACT = 1, TEXT = 2 };

enum TextAlign : uint8_t { TEXT_NEAR, TEXT_CENTRE, TEXT_FAR };

struct TextBox {
    PickerRect r;
    uint32_t colour;  // opaque
    TextAlign align;
};

struct Painted {
    uint32_t w = 0, h = 0;
    std::vector<uint32_t> argb;  // expected colours, premultiplied; beneath the text inside texts
    std::vector<uint8_t> checked;  // Check
    std::vector<uint32_t> ink;     // the text's colour where TEXT
    std::vector<TextBox> texts;    // the rectangles of the texts drawn (non-empty ones)
};

class Painter {
public:
    Painter(uint32_t w, uint32_t h, uint32_t clear = 0xFF0A0B11) {
        p_.w = w;
        p_.h = h;
        p_.argb.assign(static_cast<size_t>(w) * h, premultiplied(clear));
        p_.checked.assign(static_cast<size_t>(w) * h, EXACT);
        p_.ink.assign(static_cast<size_t>(w) * h, 0);
    }
    Painted take() { return p_; }

    // Fill (straight alpha over what is there), optionally a gradient from `from` to `to`.
    void fill(const PickerRect &r, uint32_t from, uint32_t to, bool vertical) {
        int x0, y0, x1, y1;
        span(r, &x0, &y0, &x1, &y1);
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) {
                double t = vertical ? (y + 0.5 - r.y) / r.height : (x + 0.5 - r.x) / r.width;
                uint32_t c = lerp(from, to, std::clamp(t, 0.0, 1.0));
                size_t i = static_cast<size_t>(y) * p_.w + static_cast<size_t>(x);
                p_.argb[i] = over(c, p_.argb[i]);
            }
    }
    void fill(const PickerRect &r, uint32_t colour) { fill(r, colour, colour, true); }
    // A text of an opaque colour clipped to r: inside, ink of that colour over what is beneath.
    // Where two texts of other colours meet, or a band was left, nothing is checked.
    void text(const PickerRect &r, uint32_t colour, TextAlign align = TEXT_NEAR) {
        p_.texts.push_back(TextBox{r, colour, align});
        int x0, y0, x1, y1;
        span(r, &x0, &y0, &x1, &y1);
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) {
                size_t i = static_cast<size_t>(y) * p_.w + static_cast<size_t>(x);
                if (p_.checked[i] == EXACT) {
                    p_.checked[i] = TEXT;
                    p_.ink[i] = colour;
                } else if (p_.checked[i] == TEXT && p_.ink[i] != colour) {
                    p_.checked[i] = UNCHECKED;
                }
            }
    }
    // Leaves a rectangle unchecked, grown by `band` pixels.
    void skip(const PickerRect &r, float band) {
        int x0, y0, x1, y1;
        span(PickerRect{r.x - band, r.y - band, r.width + 2 * band, r.height + 2 * band}, &x0, &y0, &x1, &y1);
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) p_.checked[static_cast<size_t>(y) * p_.w + static_cast<size_t>(x)] = UNCHECKED;
    }
    // The outline of a rectangle drawn with a pen of width w: its band stays unchecked.
    void outline(const PickerRect &r, float width) {
        float b = width / 2 + 2;
        skip(PickerRect{r.x, r.y, r.width, 0}, b);
        skip(PickerRect{r.x, r.y + r.height, r.width, 0}, b);
        skip(PickerRect{r.x, r.y, 0, r.height}, b);
        skip(PickerRect{r.x + r.width, r.y, 0, r.height}, b);
    }
    // A pill: its fill with its outline band and rounded corners unchecked, and its text.
    void pill(const PickerRect &r, uint32_t fill_colour, float width, uint32_t text_colour) {
        fill(r, fill_colour);
        outline(r, width);
        float d = 0.35f * r.height / 2 + 2;
        for (float cx : {r.x, r.x + r.width - d})
            for (float cy : {r.y, r.y + r.height - d}) skip(PickerRect{cx, cy, d, d}, 2);
        text(r, text_colour, TEXT_CENTRE);
    }

private:
    void span(const PickerRect &r, int *x0, int *y0, int *x1, int *y1) const {
        *x0 = std::clamp(static_cast<int>(std::floor(r.x)), 0, static_cast<int>(p_.w));
        *y0 = std::clamp(static_cast<int>(std::floor(r.y)), 0, static_cast<int>(p_.h));
        *x1 = std::clamp(static_cast<int>(std::ceil(r.x + r.width)), 0, static_cast<int>(p_.w));
        *y1 = std::clamp(static_cast<int>(std::ceil(r.y + r.height)), 0, static_cast<int>(p_.h));
        // A partly covered edge pixel is anti-aliased: leave it to the bands.
        if (r.x - std::floor(r.x) > 0.01f) mark_column(*x0, *y0, *y1);
        if (std::ceil(r.x + r.width) - (r.x + r.width) > 0.01f) mark_column(*x1 - 1, *y0, *y1);
        if (r.y - std::floor(r.y) > 0.01f) mark_row(*y0, *x0, *x1);
        if (std::ceil(r.y + r.height) - (r.y + r.height) > 0.01f) mark_row(*y1 - 1, *x0, *x1);
    }
    void mark_column(int x, int y0, int y1) const {
        if (x < 0 || x >= static_cast<int>(p_.w)) return;
        for (int y = y0; y < y1; y++) unchecked_.push_back(static_cast<size_t>(y) * p_.w + static_cast<size_t>(x));
    }
    void mark_row(int y, int x0, int x1) const {
        if (y < 0 || y >= static_cast<int>(p_.h)) return;
        for (int x = x0; x < x1; x++) unchecked_.push_back(static_cast<size_t>(y) * p_.w + static_cast<size_t>(x));
    }
    static uint32_t lerp(uint32_t a, uint32_t b, double t) {
        uint32_t out = 0;
        for (int sh = 0; sh < 32; sh += 8) {
            double x = (a >> sh) & 0xFF;
            double y = (b >> sh) & 0xFF;
            out |= static_cast<uint32_t>(std::lround(x + (y - x) * t)) << sh;
        }
        return out;
    }
    // Straight-alpha source over a premultiplied destination.
    static uint32_t over(uint32_t src, uint32_t dst) {
        double a = (src >> 24) / 255.0;
        uint32_t out = 0;
        for (int sh = 0; sh < 32; sh += 8) {
            double s = sh == 24 ? 255.0 : (src >> sh) & 0xFF;
            double d = (dst >> sh) & 0xFF;
            out |= static_cast<uint32_t>(std::lround(s * a + d * (1 - a))) << sh;
        }
        return out;
    }

public:
    static uint32_t premultiplied(uint32_t c) {
        double a = (c >> 24) / 255.0;
        uint32_t out = c & 0xFF000000u;
        for (int sh = 0; sh < 24; sh += 8)
            out |= static_cast<uint32_t>(std::lround(((c >> sh) & 0xFF) * a)) << sh;
        return out;
    }

private:

public:
    // Partly covered edge pixels collected while filling; applied once at the end.
    void finish() {
        for (size_t i : unchecked_) p_.checked[i] = UNCHECKED;
        unchecked_.clear();
    }

private:
    Painted p_;
    mutable std::vector<size_t> unchecked_;
};

// The screen as the layout tables give it, for the state of a drawing test.
inline Painted paint_picker(uint32_t w, uint32_t h, const PickerDrawState &st) {
    PickerLayout l{};
    savedata_picker_layout(w, h, st.count, st.focus, &l);
    float s = l.s;
    auto at = [&](float x, float y, float rw, float rh) { return PickerRect{l.px + x * s, l.py + y * s, rw * s, rh * s}; };
    auto rel = [&](const PickerRect &b, float x, float y, float rw, float rh) {
        return PickerRect{b.x + x * s, b.y + y * s, rw * s, rh * s};
    };
    Painter p(w, h);
    p.fill(l.panel, 0xFF1D1820, 0xFF13151E, true);
    p.outline(l.panel, s);
    for (float cx : {l.panel.x, l.panel.x + l.panel.width - 22 * s})
        for (float cy : {l.panel.y, l.panel.y + l.panel.height - 22 * s}) p.skip(PickerRect{cx, cy, 22 * s, 22 * s}, 3 + s);
    p.skip(at(32, 111, 1056, 0), 2 + s);  // separator
    p.text(at(32, 21, 650, 55), 0xFFFBF3E7);   // title
    p.text(at(32, 71, 630, 28), 0xFFC5BDBA);   // game title
    p.text(at(700, 52, 388, 30), 0xFFDAB360, TEXT_FAR);  // counter
    if (st.count == 0) p.text(at(32, 254, 630, 60), 0xFFFBF3E7);
    for (int32_t k = 0; k < l.rows; k++) {
        int32_t i = l.first + k;
        const PickerRect &r = l.row[k];
        const PickerEntryView &v = st.views[i];
        if (i == st.focus) {
            p.fill(r, 0xFF5B1D2F, 0xFF331824, false);
            p.outline(r, 1.5f * s);
        } else {
            p.fill(r, 0xFF1D1F2A);
        }
        p.text(rel(r, 19, 13, v.language != nullptr ? 530 : 592, 35), 0xFFFBF3E7);
        p.text(rel(r, 19, 52, 592, 24), 0xFFC5BDBA);
        if (v.language != nullptr) p.pill(rel(r, 569, 15, 42, 25), 0xFF2B272D, s, 0xFFE9D3A7);
    }
    if (l.scroll) {
        p.fill(l.track, 0x78746F75);
        p.fill(l.thumb, 0xD0DFB662);
        p.skip(PickerRect{l.thumb.x, l.thumb.y, l.thumb.width, 0}, 1);
        p.skip(PickerRect{l.thumb.x, l.thumb.y + l.thumb.height, l.thumb.width, 0}, 1);
    }
    if (st.focus >= 0 && st.focus < st.count) {
        const PickerRect &d = l.details;
        p.fill(d, 0xFF12141D);
        p.outline(d, s);
        PickerRect frame = rel(d, 14, 14, 360, 174);
        p.fill(frame, 0xFF080A10);
        p.outline(frame, s);
        const PickerEntryView &v = st.views[st.focus];
        bool icon = (st.icons != nullptr && st.icons[st.focus] != nullptr) || st.game_icon != nullptr;
        if (icon)
            p.skip(frame, 0);
        else
            p.text(PickerRect{frame.x, frame.y + 0.43f * frame.height, frame.width, 0.57f * frame.height}, 0xFFD6B24A,
                   TEXT_CENTRE);
        p.skip(rel(d, 18, 347, 352, 0), 2 + s);
        if (!v.name.empty()) p.text(rel(d, 18, 201, 352, 20), 0xFFB4AEAF);
        p.text(rel(d, 18, 220, 360, 56), 0xFFFBF3E7);  // the fitted heading may pass its box a little
        p.text(rel(d, 18, 276, 100, 24), 0xFFB4AEAF);
        p.text(rel(d, 128, 276, 242, 24), 0xFFF2EDEA);
        if (v.language != nullptr) {
            p.text(rel(d, 18, 305, 100, 24), 0xFFB4AEAF);
            p.text(rel(d, 128, 305, 242, 24), 0xFFF2EDEA);
        }
        p.text(rel(d, 18, 357, 352, 21), 0xFFB4AEAF);
        p.text(rel(d, 18, 379, 352, 21), 0xFFB4AEAF);
    }
    // Footer: captions are pills, labels text.
    float x = 32;
    auto caption = [&](float width, float advance) {
        p.pill(at(x, 582, width, 24), 0xFF24242B, s, 0xFFF8EDD7);
        x += advance;
    };
    auto label = [&](float width) {
        p.text(at(x + 2, 584, width, 22), 0xFFCBC6C3);
        x += width + 20;
    };
    uint32_t f = st.prompt_family;
    caption(46, 51);
    caption(57, 62);
    label(49);
    if (f != 3) caption(26, 31);
    caption(53, 58);
    if (f == 3) caption(57, 62);
    label(62);
    if (f != 3) caption(26, 31);
    caption(42, 47);
    label(52);
    int32_t hl = st.hover != PICKER_HOVER_NONE ? st.hover : st.count > 0 ? PICKER_HOVER_CONFIRM : PICKER_HOVER_CANCEL;
    p.pill(l.confirm, st.count > 0 ? 0xFF73212F : 0xFF2C262B, hl == PICKER_HOVER_CONFIRM ? 1.6f * s : s,
           st.count > 0 ? 0xFFFFF4E1 : 0xFFA29799);
    p.pill(l.cancel, 0xFF262630, hl == PICKER_HOVER_CANCEL ? 1.6f * s : s, 0xFFFFF4E1);
    p.finish();
    return p.take();
}

// The host quit dialog over a translucent veil; q = 1 or 2 picks the gold pill.
inline Painted paint_quit(uint32_t w, uint32_t h) {
    float s = std::min(static_cast<float>(w) / 1280.0f, static_cast<float>(h) / 720.0f);
    float bx = (static_cast<float>(w) - 440 * s) / 2;
    float by = (static_cast<float>(h) - 168 * s) / 2;
    auto at = [&](float x, float y, float rw, float rh) { return PickerRect{bx + x * s, by + y * s, rw * s, rh * s}; };
    Painter p(w, h, 0xA80A0B11);
    PickerRect box = at(0, 0, 440, 168);
    p.fill(box, 0xFF171620);
    p.outline(box, s);
    p.text(at(24, 25, 400, 53), 0xFFFBF3E7);  // fitted: may pass its box a little
    p.pill(at(40, 94, 166, 46), 0xFF262630, 2 * s, 0xFFFBF3E7);
    p.pill(at(234, 94, 166, 46), 0xFF262630, 2 * s, 0xFFFBF3E7);
    p.finish();
    return p.take();
}

// The information panel: five lines over a translucent clear.
inline Painted paint_panel() {
    Painter p(PANEL_WIDTH, PANEL_HEIGHT, 0xDC0A0E16);
    for (int j = 0; j < 5; j++) p.text(PickerRect{10, 8 + 20.0f * j, 332, 20}, 0xFFF1F5FA);
    p.finish();
    return p.take();
}

}  // namespace picker_test
