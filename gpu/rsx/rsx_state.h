// The RSX 3D engine's registers as the command front end sees them, and the table through which the
// method handler drives whatever renderer is installed.
//
// A pull model: the method handler (rsx_method) only records values and raises dirty flags; at the
// begin of a primitive it calls the installed RsxBackendOps slots of the groups that changed, and
// the renderer reads what it needs from the record it is handed. There is one RsxState for the
// process (rsx_state()); tests and translators may keep records of their own and run the handler on
// them.
//
// Thread: the frame-clock thread only. The walker fills the record inside its walks and the
// renderer's slots run synchronously inside rsx_method, so no lock guards it.
#pragma once

#include <cstdint>

// One texture unit's registers (ten u32 in this order). offset has bit 31 cleared on write;
// image_rect holds the width in its high 16 bits and the height in its low 16.
struct RsxTextureUnit {
    uint32_t offset;
    uint32_t format;
    uint32_t address;
    uint32_t control0;
    uint32_t control1;  // channel remap (never written for the vertex texture units)
    uint32_t filter;
    uint32_t image_rect;
    uint32_t border_color;
    uint32_t control3;
    uint32_t dirty;
};
static_assert(sizeof(RsxTextureUnit) == 40);

// One vertex attribute's array (seven u32 in this order). offset bit 31 set: main memory through
// the IO map; clear: local memory; bits 0-30 the offset.
struct RsxVertexArray {
    uint32_t format;
    uint32_t offset;
    uint32_t stride;     // format bits 8-15
    uint32_t size;       // components, format bits 4-7
    uint32_t type;       // format bits 0-3
    uint32_t frequency;  // format bits 16-31
    uint32_t enabled;    // 1 when size is not 0
};
static_assert(sizeof(RsxVertexArray) == 28);

constexpr uint32_t RSX_TEXTURE_UNITS = 20;          // 0-15 fragment units, 16-19 vertex units
constexpr uint32_t RSX_FRAGMENT_TEXTURE_UNITS = 16;
constexpr uint32_t RSX_VERTEX_ATTRIBS = 16;
constexpr uint32_t RSX_VP_CONSTANTS = 512;
constexpr uint32_t RSX_VP_MICROCODE_BYTES = 16384;  // 1024 instruction slots of 16 bytes

// Booleans are u32 0 or 1; float fields hold the single-precision value the guest wrote.
struct RsxState {
    uint32_t surface_format;
    uint32_t color_offset_a, color_offset_b, color_offset_c, color_offset_d;
    uint32_t color_pitch_a, color_pitch_b, color_pitch_c, color_pitch_d;
    uint32_t zeta_offset, zeta_pitch;
    uint32_t clip_x, clip_y, clip_width, clip_height;
    uint32_t color_target;
    uint32_t viewport_x, viewport_y;
    uint32_t viewport_width, viewport_height;
    float depth_range_near, depth_range_far;
    uint32_t scissor_x, scissor_y;
    uint32_t scissor_width, scissor_height;
    uint32_t clear_color;
    uint32_t clear_depth_stencil;  // depth in the upper 24 bits, stencil in the low 8
    uint32_t blend_enable;
    uint32_t blend_sfactor, blend_dfactor, blend_equation;
    uint32_t depth_test_enable;
    uint32_t depth_func;
    uint32_t depth_write_enable;
    uint32_t stencil_test_enable;
    uint32_t stencil_func;
    uint32_t stencil_ref;
    uint32_t stencil_func_mask;
    uint32_t stencil_op_fail, stencil_op_zfail, stencil_op_zpass;
    uint32_t cull_face_enable;
    uint32_t cull_face;
    uint32_t front_face;
    uint32_t color_mask;
    uint32_t color_mask_dirty;
    uint32_t alpha_test_enable;
    uint32_t alpha_func;
    uint32_t alpha_ref;
    uint32_t alpha_dirty;
    RsxTextureUnit textures[RSX_TEXTURE_UNITS];
    RsxVertexArray vertex_arrays[RSX_VERTEX_ATTRIBS];
    float vertex_data[RSX_VERTEX_ATTRIBS][4];  // current value of each attribute (x, y, z, w)
    uint32_t frequency_divider_op;  // bit a: attribute a's instanced index modulo (1) or divided (0)
    uint32_t primitive;
    uint32_t in_begin;
    uint32_t begin_count;
    uint32_t index_array_offset, index_array_format;
    float viewport_offset[4];
    float viewport_scale[4];
    uint32_t shader_program;  // fragment program offset with the location in bits 0-1
    uint32_t shader_window;   // bits 16-19: the pixel-centre mode
    uint32_t shader_control;
    uint32_t shader_program_offset;  // shader_program with bits 0-1 cleared
    uint32_t vertex_attrib_output_mask, vertex_attrib_input_mask;
    uint32_t reg_1ff8;
    uint32_t vp_load_slot;
    uint32_t vp_start_slot;
    uint32_t vp_constant_load;
    uint32_t shader_dirty;
    uint32_t vp_constants[RSX_VP_CONSTANTS][4];  // c[0]..c[511], lanes x, y, z, w as float bits
    uint64_t const_change_count;
    uint64_t const_range_first_count;
    uint32_t const_range_min, const_range_max;
    uint32_t const_range_open;
    uint8_t vp_microcode[RSX_VP_MICROCODE_BYTES];  // each instruction four words in host order
    uint32_t vp_load_cursor;  // byte position of the next uploaded word; never above 16384
    uint32_t vp_words_loaded;
    uint32_t vp_high_water;
    uint32_t vp_dirty;
    uint32_t dirty_surface, dirty_viewport, dirty_blend, dirty_depth, dirty_stencil, dirty_textures,
        dirty_vertex_attribs;
    uint32_t reg_1dac, reg_1db0;  // primitive restart enable and index, recorded only
    uint32_t poly_offset_fill_enable;
    float poly_offset_factor, poly_offset_bias;
};

// The renderer's table: a context pointer and 17 slots, each called with the context first. A null
// slot is skipped. The method handler calls slots 6 to 17; 1 to 5 are the renderer's own.
struct RsxBackendOps {
    void *context;
    int (*init)(void *context, uint32_t width, uint32_t height, void *window);
    void (*shutdown)(void *context);
    void (*reserved3)(void *context);
    void (*reserved4)(void *context);
    void (*present)(void *context);
    void (*set_render_target)(void *context, const RsxState *state);
    void (*set_viewport)(void *context, const RsxState *state);
    void (*set_blend)(void *context, const RsxState *state);
    void (*set_depth_stencil)(void *context, const RsxState *state);
    void (*set_color_mask)(void *context, const RsxState *state);
    void (*set_alpha_test)(void *context, const RsxState *state);
    void (*set_shader)(void *context, const RsxState *state);
    void (*set_vertex_attribs)(void *context, const RsxState *state);
    void (*clear)(void *context, uint32_t mask, uint32_t color_argb8, float depth, uint32_t stencil);
    void (*draw_arrays)(void *context, uint32_t primitive, uint32_t first, uint32_t count);
    void (*draw_indexed)(void *context, uint32_t primitive, uint32_t first, uint32_t count);
    int (*bind_texture)(void *context, uint32_t unit, const RsxTextureUnit *texture);
};

// The installed table, null until the renderer installs one. Read afresh before every slot call.
extern const RsxBackendOps *rsx_backend;
// Installs the table (null removes it). The renderer calls it when its backend is created and with
// null at its shut-down.
void rsx_set_backend(const RsxBackendOps *ops);

// The process's register state. Zero until the walker's first run gives it its defaults.
RsxState *rsx_state();
// Clears the record and sets the power-on defaults (all group dirty flags raised).
void rsx_state_init(RsxState *state);

// ---- The method handler ------------------------------------------------------------------------

// Applies one 3D method word (byte offset 0..0x1FFC without the subchannel, data in host order).
// 0 when the method is recognised, -1 when not (the state is then unchanged; 0x180 and 0x1A4 still
// record their value).
int rsx_method(RsxState *state, uint32_t method, uint32_t data);
// A run of transform-constant words as they lie in guest memory (big-endian), starting at method
// 0x1EFC or inside 0x1F00..0x1F7C. 1 when the whole run was consumed, 0 when the caller must pass
// the words one by one through rsx_method.
int rsx_load_transform_constants(RsxState *state, uint32_t method, const void *be_words, uint32_t count);

// The handler's own registers: the notify and semaphore context handles, the semaphore offset and
// the last reference value (the walker publishes it right after method 0x50).
extern uint32_t rsx_notify_dma;
extern uint32_t rsx_semaphore_dma;
extern uint32_t rsx_semaphore_offset;
extern uint32_t rsx_reference_value;
// Draw-arrays methods by colour target A: [0] while it is 0x0EAB0000, [1] while it is 0x0F8E0000 or
// 0x0FC70000, [2] with any other value. Read by the frame replay's statistics.
extern uint32_t rsx_draw_arrays_by_target[3];
