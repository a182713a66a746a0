// The backend table's slots: the method handler calls them while it walks the FIFO. The renderer
// pulls state rather than receiving it; draws and kept clears become records that the replay draws
// at the flip, and an on-screen colour clear can mark a frame boundary in games whose flips the
// present gate does not take.
#include "gpu/renderer/backend_slots.h"

#include "gpu/renderer/draw_path.h"
#include "gpu/renderer/renderer.h"
#include "runtime/diag/perf.h"
#include "runtime/memory/vm.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The variable is read once, and a value atoi turns into 0 leaves the switch off. When on, an
// on-screen clear that reaches the boundary keeps its records and does not replay them.
bool accum_frame() {
    static const bool on = [] {
        const char *v = std::getenv("RSX_ACCUM_FRAME");
        return v != nullptr && std::atoi(v) != 0;
    }();
    return on;
}

bool blink_debug() {
    static const bool on = std::getenv("TROVEN_BLINKDBG") != nullptr;
    return on;
}

// CLEAR_RGB ("%f,%f,%f", all three or nothing) replaces a clear's red, green and blue.
bool clear_rgb(float rgb[3]) {
    static float value[3];
    static const bool set = [] {
        const char *v = std::getenv("CLEAR_RGB");
        // A partial match may already have written into value, but set stays false then, so half a
        // colour is never copied out. The caller's alpha is left alone, as only three floats are
        // copied.
        return v != nullptr && std::sscanf(v, "%f,%f,%f", &value[0], &value[1], &value[2]) == 3;
    }();
    if (set) std::memcpy(rgb, value, sizeof value);
    return set;
}

// Clear records do not count here, so a list holding nothing but clears is treated as having no
// on-screen content.
bool any_on_screen() {
    const RendererBackend &b = g_renderer;
    uint32_t n = std::min(b.draw_count, DRAW_RECORD_LIMIT);
    for (uint32_t i = 0; i < n; ++i)
        if (draw_record_on_screen(b.draw_records[i])) return true;
    return false;
}

void run_render_frame() {
    // Zero doubles as "not timed", so the closing call is skipped when perf was off at the start.
    uint64_t start = perf_enabled() ? perf_phase_begin(PERF_KIND_PRESENT) : 0;
    render_frame();
    if (start != 0) perf_phase_end(PERF_KIND_PRESENT, start);
}

// Selector 2 picks offset B and any other value picks A. A missing state also gives 0, which
// callers cannot tell from a real offset of 0.
uint32_t target_offset(const SlotSurface *s) {
    if (s == nullptr || !s->has_state) return 0;
    return s->color_target == 2 ? s->color_offset_b : s->color_offset_a;
}

}  // namespace

// An rt_offset of 0 stands for the display. A compact draw with an empty colour mask leaves no
// visible pixels, so it does not count as on-screen content.
bool draw_record_on_screen(const DrawRecord &r) {
    return r.is_clear == 0 && r.rt_offset == 0 && (r.compact_format == 0 || r.color_mask != 0);
}

// Display targets are recorded as offset 0 with size 0x0; other targets keep their own offset. The
// additional targets are filled in either way.
void draw_record_target(const SlotSurface *s, uint32_t *rt_offset, uint32_t *rt_width, uint32_t *rt_height,
                        uint32_t mrt[3]) {
    uint32_t offset = target_offset(s);
    *rt_offset = 0;
    *rt_width = 0;
    *rt_height = 0;
    mrt[0] = mrt[1] = mrt[2] = 0;
    if (s == nullptr || !s->has_state) return;
    static const bool by_size = std::getenv("RT_DISPLAY_BY_SIZE") != nullptr;
    // Matching by size is opt-in, because an off-screen target as large as the guest's display
    // would be taken for a display buffer too.
    bool display = slot_front_end.offset_is_display(offset) ||
                   (by_size && s->color_target <= 18 && s->clip_width == g_renderer.guest_width &&
                    s->clip_height == g_renderer.guest_height);
    if (!display) {
        *rt_offset = offset;
        // Outside 16 to 2048 the offset is still recorded but the size stays 0x0, so readers must
        // accept a target without a size.
        if (s->clip_width >= 16 && s->clip_width <= 2048 && s->clip_height >= 16 && s->clip_height <= 2048) {
            *rt_width = s->clip_width;
            *rt_height = s->clip_height;
        }
    }
    // The thresholds nest: a selector of 23 passes the first two, giving offsets B and C with the
    // third left 0.
    if (s->color_target > 18) mrt[0] = s->color_offset_b;
    if (s->color_target > 22) mrt[1] = s->color_offset_c;
    if (s->color_target > 30) mrt[2] = s->color_offset_d;
}

// When the list holds only off-screen work, no replay runs and the records stay for a later one.
void backend_present_slot() {
    RendererBackend &b = g_renderer;
    if (blink_debug()) std::fprintf(stderr, "[PRESENT] draws=%u clears_since_last=%u\n", b.draw_count, b.clears_since_last);
    b.clears_since_last = 0;
    if ((b.draw_count == 0 || any_on_screen()) && b.ready != 0) run_render_frame();
    uint64_t now = SDL_GetTicks64();
    // frame_number goes back to 0 on the first present at least 1000 ms after the previous reset,
    // so the interval stretches when presents are rare.
    if (now - b.frame_counter_tick >= 1000) {
        b.frame_counter_tick = now;
        b.frame_number = 0;
    }
}

// The clear takes one of two paths. An on-screen colour clear without a usable depth surface only
// stores the clear colour and may end the frame; any other clear is appended as a record in draw
// order.
void backend_clear_surface(const SlotSurface *s, uint32_t mask, uint32_t colour, float depth, uint32_t stencil) {
    RendererBackend &b = g_renderer;
    // The ARGB word is reordered to red, green, blue, alpha: 0x80FF0000 becomes (1, 0, 0, 0.502).
    float c[4] = {static_cast<float>((colour >> 16) & 0xFF) / 255.0f, static_cast<float>((colour >> 8) & 0xFF) / 255.0f,
                  static_cast<float>(colour & 0xFF) / 255.0f, static_cast<float>((colour >> 24) & 0xFF) / 255.0f};
    // The override comes before the paths split, so it reaches both the stored clear colour and
    // the records.
    clear_rgb(c);
    uint32_t offset = target_offset(s);
    bool has_state = s != nullptr && s->has_state;
    uint32_t depth_format = has_state ? (s->surface_format >> 5) & 7 : 0;
    bool usable_depth = has_state && s->zeta_offset != 0 && depth_format == 2;
    // The boundary path keeps nothing but the colour, so a clear that also has a depth surface of
    // format 2 must go on to become a record or its depth and stencil values would be lost.
    if (offset == 0 && (mask & 0xF0) != 0 && !usable_depth) {
        std::memcpy(b.clear_color, c, sizeof c);
        // With no on-screen draw yet there is no frame to end, and off-screen records already
        // queued must survive for the replay.
        if (b.draw_count == 0 || !any_on_screen()) return;
        b.max_records_seen = std::max(b.max_records_seen, b.draw_count);
        uint32_t flips = slot_front_end.flip_request_count();
        // Once the guest requests flips, each flip count allows at most one boundary. While the
        // count is 0 neither gate applies, and each such clear with on-screen draws goes on.
        if (flips != 0) {
            if (flips == b.last_boundary_flips) return;
            // A list much shorter than the longest one seen is taken as an unfinished frame: with
            // a maximum of 100, 24 records return here and 25 pass. The flip count is not yet
            // stored, so a later clear can still use it.
            if (b.max_records_seen > 16 && b.draw_count < b.max_records_seen / 4) return;
            b.last_boundary_flips = flips;
        }
        if (accum_frame()) return;
        if (b.ready != 0) {
            if (blink_debug())
                std::fprintf(stderr, "[CLEAR] presenting %u accumulated draws at frame boundary\n", b.draw_count);
            // The replay reads the records, so it has to run before the boundary reset below. The
            // reset happens even when the renderer is not ready.
            run_render_frame();
            b.clear_presents++;
        }
        b.clears_since_last++;
        draw_frame_boundary_reset();
        return;
    }
    // A full list drops the clear; writing on would run past the last record.
    if (b.draw_count > DRAW_RECORD_LIMIT - 1) return;
    DrawRecord &r = b.draw_records[b.draw_count];
    // Zeroing first means that fields left unset below, such as the state fields when there is no
    // state, cannot carry values from an earlier use of this record.
    std::memset(static_cast<void *>(&r), 0, sizeof r);
    r.compact_format = 1;
    r.is_clear = 1;
    r.replay_slot = -1;
    draw_record_target(s, &r.rt_offset, &r.rt_width, &r.rt_height, r.mrt_offsets);
    std::memcpy(r.clear_color, c, sizeof c);
    r.clear_mask = mask;
    r.clear_depth = depth;
    r.clear_stencil = static_cast<uint8_t>(stencil & 0xFF);
    if (has_state) {
        r.surface_format = s->surface_format;
        r.write_gen = vm_write_gen.load(std::memory_order_acquire);
        r.zeta_offset = s->zeta_offset;
        r.surface_width = s->clip_width;
        r.surface_height = s->clip_height;
        r.depth_format = depth_format;
        std::memcpy(r.viewport_scale, s->viewport_scale, sizeof r.viewport_scale);
        std::memcpy(r.viewport_offset, s->viewport_offset, sizeof r.viewport_offset);
    }
    // The record counts only once it is filled in.
    b.draw_count++;
}

int bind_texture_unit(uint32_t unit, const SlotTextureUnit *t) {
    RendererBackend &b = g_renderer;
    static uint32_t logged = 0;
    uint32_t format_byte = (t->format >> 8) & 0xFF;
    uint32_t width = t->image_rect >> 16;
    uint32_t height = t->image_rect & 0xFFFF;
    if (logged < 10) {
        logged++;
        std::printf("[D3D12] bind_texture(unit=%u, offset=0x%X, fmt=0x%02X, %ux%u)\n", unit, t->offset, format_byte,
                    width, height);
    }
    // This drops bits 0x20 and 0x40, so 0xA1 and 0xC1 both classify as 0x81. The whole byte is
    // still stored, because the constant capture tests 0x40 to scale coordinates.
    uint32_t base = format_byte & 0x9F;
    uint32_t location = (t->format & 3) == 1 ? 1 : 0;
    // Every format the guest layout converts is recorded (and 0x90, which is sampled as depth).
    bool recorded = (base >= 0x81 && base <= 0x88) || (base >= 0x8B && base <= 0x8D) || base == 0x90 || base == 0x92 ||
                    base == 0x94 || base == 0x95 || base == 0x97 || (base >= 0x9A && base <= 0x9F);
    if (unit < 16 && recorded) {
        static const bool auto_io = std::getenv("TEX_RESOLVE_AUTO") != nullptr;
        uint32_t address = auto_io ? slot_front_end.resolve_io(t->offset) : 0;
        // A zero from the IO lookup falls back to the lookup by location, so the switch changes
        // the order of attempts without losing the ordinary one.
        if (address == 0) address = slot_front_end.resolve_located(location, t->offset);
        TextureBinding &e = b.textures[unit];
        e.data_address = address;
        e.offset = t->offset;
        e.width = width;
        e.height = height;
        e.format = format_byte;
        e.control1 = t->control1;
        e.mip_count = t->format >> 16;
        e.pitch = t->control3 & 0xFFFFF;
        e.cube = (t->format >> 2) & 1;
        e.bound = 1;
    } else if (unit < 16) {
        // A format this table does not record must not leave the unit sampling the texture bound
        // before it: the unit reads as unbound (a null view) until its format is recorded.
        b.textures[unit].bound = 0;
    }
    // There is one B8 slot for all units, so the latest B8 bind wins whatever its unit number,
    // even one past the 16 recorded.
    if (base == 0x81) {
        uint32_t address = slot_front_end.resolve_located(location, t->offset);
        // The comparison needs the old size, so it must stay ahead of the assignments; a changed
        // size marks the upload as stale.
        if (width != b.b8_width || height != b.b8_height) b.b8_uploaded = 0;
        b.b8_address = address;
        b.b8_width = width;
        b.b8_height = height;
        b.b8_texture_flag = 1;
        b.b8_changed = 1;
        return 1;
    }
    b.b8_texture_flag = 0;
    return 0;
}

void draw_arrays_slot(uint32_t primitive, uint32_t first, uint32_t count, uint32_t input_mask) {
    RendererBackend &b = g_renderer;
    const bool timed = renderer_perf_enabled();
    const double t0 = timed ? qpc_seconds() : 0.0;
    // The layout is prepared before the gates, so it follows the chosen shader even for a draw
    // that is then rejected.
    vs_attribs_prepare(b.rsx, input_mask);
    static uint64_t calls = 0;
    // Rejected draws are counted here too, while the indexed slot counts only those that pass its
    // gates.
    ++calls;
    static const bool live = std::getenv("RSX_LIVE_FEED_DBG") != nullptr;
    if (live && calls % 20000 == 0)
        std::printf("[backend] arrays callbacks=%lld (prim=%u count=%u)\n", static_cast<long long>(calls), primitive, count);
    if (calls <= 20 || calls % 1000 == 0)
        std::printf("[D3D12] draw_arrays #%llu prim=%u first=%u count=%u\n", static_cast<unsigned long long>(calls),
                    primitive, first, count);
    if (b.pipeline_ready == 0 || count < 1 || count > 0x60000) return;
    // The draw is dropped when the current parity's vb_mapped is null.
    if (b.parity[b.record_parity % RENDERER_MAX_PARITIES].vb_mapped == nullptr) return;
    draw_arrays_roads(primitive, first, count);
    if (timed) {
        double dt = qpc_seconds() - t0;
        // Rows 1 to 10 belong to one primitive each; anything larger shares row 0.
        uint32_t row = primitive <= 10 ? primitive : 0;
        g_draw_time.slots += dt;
        g_draw_time.primitive_seconds[0][row] += dt;
        g_draw_time.primitive_calls[0][row]++;
        g_draw_time.primitive_inputs[0][row] += count;
    }
}

void draw_indexed_slot(uint32_t primitive, uint32_t first, uint32_t count, uint32_t input_mask) {
    RendererBackend &b = g_renderer;
    vs_attribs_prepare(b.rsx, input_mask);
    if (b.pipeline_ready == 0 || count < 1 || count > 0x60000) return;
    static uint64_t calls = 0;
    ++calls;
    // With PERF only every 32nd call is timed, and it stands for 32.
    const bool timed = renderer_perf_enabled() && calls % 32 == 0;
    const double t0 = timed ? qpc_seconds() : 0.0;
    draw_indexed(primitive, first, count, timed ? 1 : 0);
    if (timed) {
        double dt = qpc_seconds() - t0;
        uint32_t row = primitive <= 10 ? primitive : 0;
        g_draw_time.slots += 32.0 * dt;
        g_draw_time.primitive_seconds[1][row] += 32.0 * dt;
        g_draw_time.primitive_calls[1][row]++;
        g_draw_time.primitive_inputs[1][row] += 32ull * count;
    }
}
