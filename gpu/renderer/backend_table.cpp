// The backend table: the renderer's functions behind the 17 slots of RsxBackendOps, installed in
// the RSX core at the end of backend_init. The state slots remember the register state and log; the
// clear, draw and texture slots hand what they read of it to the slots' logic (backend_slots.cpp).
#include "gpu/renderer/backend_slots.h"
#include "gpu/renderer/draw_path.h"
#include "gpu/renderer/renderer.h"
#include "gpu/rsx/gcm_display.h"
#include "gpu/rsx/gcm_iomap.h"
#include "gpu/rsx/rsx_gcm_hooks.h"
#include "gpu/rsx/rsx_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// These names only serve the vertex attribute log. Type 6, like any unknown type, prints as "?".
const char *attrib_type_name(uint32_t type) {
    switch (type) {
    case 1:
        return "snorm16";
    case 2:
        return "float32";
    case 3:
        return "float16";
    case 4:
        return "ubyte";
    case 5:
        return "s16";
    case 7:
        return "ubyte256";
    default:
        return "?";
    }
}

// The first five calls of a slot log.
bool log_first(uint32_t *count) {
    // The counter belongs to the caller, so each slot has its own five lines and a busy slot
    // cannot use up another's.
    if (*count >= 5) return false;
    ++*count;
    return true;
}

// Nothing is created here: the slot only reports the size and returns 0.
int backend_init_log(void *, uint32_t width, uint32_t height, void *) {
    std::printf("[D3D12] Backend init(%ux%u)\n", width, height);
    return 0;
}

void backend_shutdown_log(void *) {
    std::printf("[D3D12] Backend shutdown\n");
}

// It fills two slots of the table with something callable that does nothing.
void nothing(void *) {}

void backend_present(void *) {
    backend_present_slot();
}

void set_render_target(void *, const RsxState *st) {
    static uint32_t logged = 0;
    // The pointer is kept, not a copy, so later clears and draws read the registers as they stand
    // at that moment. The state must therefore outlive its use here, until backend_remove_table
    // clears the pointer.
    g_renderer.rsx = st;
    if (log_first(&logged)) std::printf("[D3D12] set_render_target(%ux%u)\n", st->clip_width, st->clip_height);
}

// Nothing needs to be stored: the viewport is read from the register state when a draw's constants
// are captured or a clear is recorded.
void set_viewport(void *, const RsxState *) {}

// Only logs. Unlike the render-target, shader and vertex slots, it does not remember the state
// pointer.
void set_blend(void *, const RsxState *st) {
    static uint32_t logged = 0;
    if (log_first(&logged))
        std::printf("[D3D12] set_blend(enable=%d, sfactor=0x%X, dfactor=0x%X)\n", static_cast<int>(st->blend_enable),
                    st->blend_sfactor, st->blend_dfactor);
}

void set_depth_stencil(void *, const RsxState *st) {
    static uint32_t logged = 0;
    if (log_first(&logged))
        std::printf("[D3D12] set_depth_stencil(depth=%d, stencil=%d, func=0x%X)\n",
                    static_cast<int>(st->depth_test_enable), static_cast<int>(st->stencil_test_enable), st->depth_func);
}

void set_shader(void *, const RsxState *st) {
    static uint32_t logged = 0;
    g_renderer.rsx = st;
    if (log_first(&logged))
        std::printf("[D3D12] set_shader: fp_addr=0x%08X, vp_load=%u, output_mask=0x%08X\n", st->shader_program_offset,
                    st->vp_load_slot, st->vertex_attrib_output_mask);
}

void set_vertex_attribs(void *, const RsxState *st) {
    static uint32_t logged = 0;
    static const uint32_t limit = [] {
        const char *v = std::getenv("RSX_VTXDBG");
        // RSX_VTXDBG replaces the default of five listings, and 0 turns them off.
        return v != nullptr ? static_cast<uint32_t>(std::atoi(v)) : 5u;
    }();
    // The pointer is stored ahead of the limit check, so exhausting the log does not stop the
    // state from being tracked.
    g_renderer.rsx = st;
    if (logged >= limit) return;
    logged++;
    std::printf("[D3D12] set_vertex_attribs:\n");
    for (uint32_t i = 0; i < RSX_VERTEX_ATTRIBS; ++i) {
        const RsxVertexArray &a = st->vertex_arrays[i];
        if (a.enabled == 0) continue;
        std::printf("  attrib[%d]: %s x%u, stride=%u, offset=0x%X\n", static_cast<int>(i), attrib_type_name(a.type),
                    a.size, a.stride, a.offset);
    }
}

}  // namespace

SlotSurface slot_surface_of(const RsxState *st) {
    // Value-initialising makes the null case an all-zero surface with has_state false, which the
    // clear logic accepts.
    SlotSurface s{};
    if (st == nullptr) return s;
    s.has_state = true;
    s.color_target = st->color_target;
    s.color_offset_a = st->color_offset_a;
    s.color_offset_b = st->color_offset_b;
    s.color_offset_c = st->color_offset_c;
    s.color_offset_d = st->color_offset_d;
    s.zeta_offset = st->zeta_offset;
    s.surface_format = st->surface_format;
    s.clip_width = st->clip_width;
    s.clip_height = st->clip_height;
    std::memcpy(s.viewport_scale, st->viewport_scale, sizeof s.viewport_scale);
    std::memcpy(s.viewport_offset, st->viewport_offset, sizeof s.viewport_offset);
    return s;
}

namespace {

void backend_clear(void *, uint32_t mask, uint32_t colour, float depth, uint32_t stencil) {
    // A clear before the run's first state flush still clears the surface the registers name.
    if (g_renderer.rsx == nullptr) g_renderer.rsx = rsx_state();
    // The surface is a copy that lives for this call, so the logic below must not keep its
    // address.
    SlotSurface s = slot_surface_of(g_renderer.rsx);
    backend_clear_surface(&s, mask, colour, depth, stencil);
}

// The vertex shader of the current program decides the decoded layout.
uint32_t chosen_input_mask() {
    // The mask 0xFFFF covers three cases: no state yet, no program bound, and no table entry
    // found. It also makes the constant capture cover what g_main_vs reads.
    const RsxState *st = g_renderer.rsx;
    if (st == nullptr || st->shader_program == 0) return 0xFFFF;
    int vs = vs_select(st);
    return vs >= 0 ? g_vs_table.entries[vs].input_mask : 0xFFFF;
}

void draw_arrays(void *, uint32_t primitive, uint32_t first, uint32_t count) {
    // The shader choice is an argument, so it is complete before the slot prepares the layout for
    // it.
    draw_arrays_slot(primitive, first, count, chosen_input_mask());
}

void backend_draw_indexed(void *, uint32_t primitive, uint32_t first, uint32_t count) {
    draw_indexed_slot(primitive, first, count, chosen_input_mask());
}

int bind_texture(void *, uint32_t unit, const RsxTextureUnit *texture) {
    // Only the sizes are checked. The two structs must also agree in field order, because the
    // bytes are copied across as they are; a reordering of equal size would compile and mix up
    // registers.
    static_assert(sizeof(SlotTextureUnit) == sizeof(RsxTextureUnit));
    SlotTextureUnit regs;
    std::memcpy(&regs, texture, sizeof regs);
    return bind_texture_unit(unit, &regs);
}

// The RSX core is given this table's address, so it has static lifetime and does not sit on the
// installer's stack.
RsxBackendOps s_table;

uint32_t resolve_located(uint32_t location, uint32_t offset) {
    return cellGcmResolveLocated(location, offset);
}

uint32_t resolve_io(uint32_t offset) {
    return cellGcmResolveIO(offset);
}

bool offset_is_display(uint32_t offset) {
    return rsx_gcm_offset_is_display(offset) != 0;
}

}  // namespace

const SlotFrontEnd slot_front_end_default = {resolve_located, resolve_io, offset_is_display,
                                             cellGcm_flip_request_count};
// This is a mutable copy of the defaults; replacing an entry redirects the slots, and assigning
// slot_front_end_default restores them.
SlotFrontEnd slot_front_end = slot_front_end_default;

void backend_install_table() {
    // The entries are positional, so their order must match RsxBackendOps. The table is filled
    // before its address is handed over, so the core cannot call through a half-built one.
    s_table = RsxBackendOps{&g_renderer,          backend_init_log,  backend_shutdown_log, nothing,
                            nothing,              backend_present,   set_render_target,    set_viewport,
                            set_blend,            set_depth_stencil, nullptr,              nullptr,
                            set_shader,           set_vertex_attribs, backend_clear,       draw_arrays,
                            backend_draw_indexed, bind_texture};
    rsx_set_backend(&s_table);
}

void backend_remove_table() {
    // Another backend may have been installed since, so the core is only detached if it still
    // points at this table. The state pointer is dropped in both cases, and the next clear fetches
    // it again.
    if (rsx_backend == &s_table) rsx_set_backend(nullptr);
    g_renderer.rsx = nullptr;
}
