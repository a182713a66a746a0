// The picker screen's geometry, in one place for the drawing and the hit test, so that what the
// mouse finds is exactly what the screen shows. Reference units of a 1280 x 720 screen times s.
#include "host/savedata_ui/savedata_ui_internal.h"

#include <algorithm>

namespace {

PickerRect ref_rect(const PickerLayout &l, float x, float y, float w, float h) {
    return PickerRect{l.px + x * l.s, l.py + y * l.s, w * l.s, h * l.s};
}

bool inside(const PickerRect &r, float x, float y) {
    return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

}  // namespace

void savedata_picker_layout(uint32_t width, uint32_t height, int32_t count, int32_t focus, PickerLayout *out) {
    PickerLayout l{};
    l.s = std::min(static_cast<float>(width) / 1280.0f, static_cast<float>(height) / 720.0f);
    l.px = (static_cast<float>(width) - 1120.0f * l.s) / 2.0f;
    l.py = (static_cast<float>(height) - 640.0f * l.s) / 2.0f;
    count = std::max(count, 0);
    l.first = std::min(std::max(focus - 3, 0), std::max(count - 4, 0));
    l.rows = std::clamp(count - l.first, 0, 4);
    l.panel = ref_rect(l, 0, 0, 1120, 640);
    for (int k = 0; k < 4; k++) l.row[k] = ref_rect(l, 32, 134.0f + 106.0f * static_cast<float>(k), 630, 96);
    l.details = ref_rect(l, 700, 134, 388, 414);
    l.confirm = ref_rect(l, 790, 572, 140, 44);
    l.cancel = ref_rect(l, 948, 572, 140, 44);
    l.scroll = count > 4;
    l.track = ref_rect(l, 674, 137, 4, 408);
    if (l.scroll) {
        float track = 408.0f * l.s;
        float t = std::max(4.0f * track / static_cast<float>(count), 22.0f * l.s);
        float y = l.py + 137.0f * l.s + static_cast<float>(l.first) * (track - t) / static_cast<float>(count - 4);
        l.thumb = PickerRect{l.track.x, y, l.track.width, t};
    }
    *out = l;
}

int32_t savedata_layout_hit(const PickerLayout *l, int32_t count, float mx, float my) {
    // The buttons share one band; the rows' band is their common column.
    float band_top = l->py + 572.0f * l->s;
    float band_bottom = l->py + 616.0f * l->s;
    bool in_band = my >= band_top && my < band_bottom;
    if (count > 0 && in_band && mx >= l->confirm.x && mx < l->confirm.x + l->confirm.width) return PICKER_HOVER_CONFIRM;
    if (in_band && mx >= l->cancel.x && mx < l->cancel.x + l->cancel.width) return PICKER_HOVER_CANCEL;
    for (int32_t k = 0; k < l->rows; k++)
        if (inside(l->row[k], mx, my)) return l->first + k;
    return PICKER_HOVER_NONE;
}
