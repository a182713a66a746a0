// Which button prompts a draw asks for while two players with their own pads share the screen:
// the game draws each player's prompts in its 2D layer on that player's half, and the prompts
// both players share in a band near the bottom of the screen.
#include "gpu/replay/replay.h"

#include "gpu/renderer/draw_path.h"
#include "gpu/renderer/renderer_services.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

float constant(const uint8_t *slot, uint32_t c, uint32_t component) {
    float v;
    std::memcpy(&v, slot + 16 * c + 4 * component, 4);
    return v;
}

}  // namespace

int32_t replay_prompt_selector(const DrawRecord &r, uint32_t parity, uint32_t pair) {
    if (pair == 0 || pair > 16) return -1;
    const uint32_t v = pair - 1;
    const int32_t left = static_cast<int32_t>(v >> 2), right = static_cast<int32_t>(v & 3);
    const RendererBackend &b = g_renderer;
    const RendererParity &p = b.parity[parity % RENDERER_MAX_PARITIES];
    const uint32_t w = b.guest_width, h = b.guest_height;
    // The game's 2D layer: blended, no depth test, the whole display as the viewport.
    if (r.compact_format == 0 || r.is_clear != 0 || r.rt_offset != 0 || r.blend_enable == 0 || (r.depth & 1) != 0 ||
        r.viewport_x != 0 || r.viewport_y != 0 || r.viewport_width != w || r.viewport_height != h ||
        (r.input_mask & 1) == 0 || r.vb_stride <= 15 || r.vertex_count < 3 || r.vertex_count > 128 ||
        r.vs_const_bytes < 64)
        return -1;
    if (p.vs_constants_mapped == nullptr || p.vertex_stream.mapped == nullptr) return -1;
    // Its screen transform: x from -1, y flipped, the origin moved to the display's centre.
    const uint8_t *slot = p.vs_constants_mapped + static_cast<uint64_t>(r.vs_const_slot) * VS_CONSTANT_SLOT_BYTES;
    if (constant(slot, 0, 0) != -1.0f || constant(slot, 1, 1) != 1.0f ||
        constant(slot, 3, 0) != static_cast<float>(w) / 2 || constant(slot, 3, 1) != -static_cast<float>(h) / 2 ||
        constant(slot, 3, 3) != 1.0f)
        return -1;
    const uint64_t end = static_cast<uint64_t>(r.vertex_offset) + static_cast<uint64_t>(r.vertex_count) * r.vb_stride;
    if (end > p.vertex_stream.capacity) return -1;
    float min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
    for (uint32_t i = 0; i < r.vertex_count; ++i) {
        float xy[2];
        std::memcpy(xy, p.vertex_stream.mapped + r.vertex_offset + static_cast<uint64_t>(i) * r.vb_stride, sizeof xy);
        if (!std::isfinite(xy[0]) || !std::isfinite(xy[1])) return -1;
        min_x = std::min(min_x, xy[0]);
        max_x = std::max(max_x, xy[0]);
        min_y = std::min(min_y, xy[1]);
        max_y = std::max(max_y, xy[1]);
    }
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    if (min_y >= 0.84f * fh && max_y <= 0.95f * fh) return left == right ? left : static_cast<int32_t>(v + 4);
    if (max_x < fw / 2) return left;
    if (min_x >= fw / 2) return right;
    return -1;
}
