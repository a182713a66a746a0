// The test's own picture of the picker screen, painted from the layout tables with plain fills and
// gradients (no cairo): the pixels it marks as checked must match the drawing within a tolerance.
// Text rectangles and a band around every outline, line and rounded corner are left unchecked.
#pragma once

#include "host/savedata_ui/savedata_draw.h"
#include "host/savedata_ui/savedata_ui_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace picker_test {

struct Painted {
    uint32_t w = 0, h = 0;
    std::vector<uint32_t> argb;  // opaque expected colours
    std::vector<uint8_t> checked;
};

class Painter {
public:
    Painter(uint32_t w, uint32_t h) {
        p_.w = w;
        p_.h = h;
        p_.argb.assign(static_cast<size_t>(w) * h, 0xFF0A0B11);
        p_.checked.assign(static_cast<size_t>(w) * h, 1);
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
    // Leaves a rectangle unchecked, grown by `band` pixels.
    void skip(const PickerRect &r, float band) {
        int x0, y0, x1, y1;
        span(PickerRect{r.x - band, r.y - band, r.width + 2 * band, r.height + 2 * band}, &x0, &y0, &x1, &y1);
        for (int y = y0; y < y1; y++)
            for (int x = x0; x < x1; x++) p_.checked[static_cast<size_t>(y) * p_.w + static_cast<size_t>(x)] = 0;
    }
    // The outline of a rectangle drawn with a pen of width w: its band stays unchecked.
    void outline(const PickerRect &r, float width) {
        float b = width / 2 + 2;
        skip(PickerRect{r.x, r.y, r.width, 0}, b);
        skip(PickerRect{r.x, r.y + r.height, r.width, 0}, b);
        skip(PickerRect{r.x, r.y, 0, r.height}, b);
        skip(PickerRect{r.x + r.width, r.y, 0, r.height}, b);
    }
    // A pill: its fill, with its outline band and rounded corners unchecked, and its text area.
    void pill(const PickerRect &r, uint32_t fill_colour, float width) {
        fill(r, fill_colour);
        outline(r, width);
        float d = 0.35f * r.height / 2 + 2;
        for (float cx : {r.x, r.x + r.width - d})
            for (float cy : {r.y, r.y + r.height - d}) skip(PickerRect{cx, cy, d, d}, 2);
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
    static uint32_t over(uint32_t src, uint32_t dst) {
        double a = (src >> 24) / 255.0;
        uint32_t out = 0xFF000000u;
        for (int sh = 0; sh < 24; sh += 8) {
            double s = (src >> sh) & 0xFF;
            double d = (dst >> sh) & 0xFF;
            out |= static_cast<uint32_t>(std::lround(s * a + d * (1 - a))) << sh;
        }
        return out;
    }

public:
    // Partly covered edge pixels collected while filling; applied once at the end.
    void finish() {
        for (size_t i : unchecked_) p_.checked[i] = 0;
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
    p.skip(at(32, 21, 650, 55), 0);    // title
    p.skip(at(32, 71, 630, 28), 0);    // game title
    p.skip(at(700, 52, 388, 30), 0);   // counter
    p.skip(at(32, 111, 1056, 0), 2 + s);  // separator
    if (st.count == 0) p.skip(at(32, 254, 630, 60), 0);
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
        p.skip(rel(r, 19, 13, v.language != nullptr ? 530 : 592, 35), 0);
        p.skip(rel(r, 19, 52, 592, 24), 0);
        if (v.language != nullptr) {
            PickerRect badge = rel(r, 569, 15, 42, 25);
            p.pill(badge, 0xFF2B272D, s);
            p.skip(badge, 0);
        }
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
        p.skip(PickerRect{frame.x, frame.y + 0.43f * frame.height, frame.width, 0.57f * frame.height}, 0);
        p.skip(rel(d, 18, 201, 352, 20), 0);
        p.skip(rel(d, 18, 220, 360, 56), 2);  // the fitted heading may pass its box a little
        p.skip(rel(d, 18, 276, 352, 24), 0);
        p.skip(rel(d, 18, 305, 352, 24), 0);
        p.skip(rel(d, 18, 347, 352, 0), 2 + s);
        p.skip(rel(d, 18, 357, 352, 21), 0);
        p.skip(rel(d, 18, 379, 352, 21), 0);
    }
    // Footer: captions are pills, labels text.
    float x = 32;
    auto caption = [&](float width, float advance) {
        PickerRect r = at(x, 582, width, 24);
        p.pill(r, 0xFF24242B, s);
        p.skip(r, 0);
        x += advance;
    };
    auto label = [&](float width) {
        p.skip(at(x + 2, 584, width, 22), 0);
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
    p.pill(l.confirm, st.count > 0 ? 0xFF73212F : 0xFF2C262B, hl == PICKER_HOVER_CONFIRM ? 1.6f * s : s);
    p.pill(l.cancel, 0xFF262630, hl == PICKER_HOVER_CANCEL ? 1.6f * s : s);
    p.skip(l.confirm, 0);
    p.skip(l.cancel, 0);
    p.finish();
    return p.take();
}

}  // namespace picker_test
