// The register state's defaults and the backend table.
#include "gpu/rsx/rsx_state.h"

#include <cstring>

// Keeps the process's register record and the installed table as plain globals. The table is held
// by address and not copied, so it must outlive its installation, while the init routine works on
// whichever record it is given.
const RsxBackendOps *rsx_backend = nullptr;

namespace {

RsxState s_state;

}  // namespace

void rsx_set_backend(const RsxBackendOps *ops) {
    rsx_backend = ops;
}

RsxState *rsx_state() {
    return &s_state;
}

void rsx_state_init(RsxState *s) {
    std::memset(s, 0, sizeof *s);
    // The memset left all four lanes at 0; putting w back to 1 makes each attribute start as (0,
    // 0, 0, 1).
    for (float(&v)[4] : s->vertex_data) v[3] = 1.0f;
    s->viewport_width = 1280;
    s->viewport_height = 720;
    s->depth_range_far = 1.0f;
    s->scissor_width = 4096;
    s->scissor_height = 4096;
    s->depth_func = 1;
    s->depth_write_enable = 1;
    s->stencil_func = 0x207;
    s->stencil_func_mask = 0xFF;
    s->stencil_op_fail = 0x1E00;
    s->stencil_op_zfail = 0x1E00;
    s->stencil_op_zpass = 0x1E00;
    s->cull_face = 1;
    s->color_mask = 0x01010101;
    s->color_mask_dirty = 1;
    s->alpha_func = 0x207;
    s->alpha_dirty = 1;
    s->shader_control = 0x40;
    s->shader_dirty = 1;
    s->dirty_surface = 1;
    s->dirty_viewport = 1;
    s->dirty_blend = 1;
    s->dirty_depth = 1;
    s->dirty_stencil = 1;
    s->dirty_textures = 1;
    s->dirty_vertex_attribs = 1;
}
