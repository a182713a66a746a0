// The backend table's slots as the renderer sees them, apart from the RSX register state: the
// clear, present, draw and texture-binding logic takes what it reads of the register state as plain
// records, so the table's thin wrappers only copy fields (and tests drive the logic directly).
// Frame-clock thread only.
#pragma once

#include <cstdint>

// What the clear slot and the clear records read of the register state.
struct SlotSurface {
    bool has_state;
    uint32_t color_target;
    uint32_t color_offset_a, color_offset_b, color_offset_c, color_offset_d;
    uint32_t zeta_offset;
    uint32_t surface_format;
    uint32_t clip_width, clip_height;
    float viewport_scale[4];
    float viewport_offset[4];
};

// One texture unit's register block, in the register state's order.
struct SlotTextureUnit {
    uint32_t offset, format, address, control0, control1, filter, image_rect, border_color, control3, dirty;
};

// clear(mask, colour ARGB8, depth 0..1, stencil): a frame boundary or a clear record.
void backend_clear_surface(const SlotSurface *surface, uint32_t mask, uint32_t colour, float depth, uint32_t stencil);
// present(): replays when there are no records or some are on-screen colour content.
void backend_present_slot();
// bind_texture(unit, registers): 1 after recording a B8 texture, else 0.
int bind_texture_unit(uint32_t unit, const SlotTextureUnit *regs);
// The draw slots after the vertex-shader choice (the chosen entry's input mask, 0xFFFF for none):
// the decoded layout for that mask, the gates, then the roads.
void draw_arrays_slot(uint32_t primitive, uint32_t first, uint32_t count, uint32_t input_mask);
void draw_indexed_slot(uint32_t primitive, uint32_t first, uint32_t count, uint32_t input_mask);

// The clear slot's view of a register state (has_state false for none).
struct RsxState;
SlotSurface slot_surface_of(const RsxState *state);

// The render-target lookup of a record (display buffers are on screen).
void draw_record_target(const SlotSurface *surface, uint32_t *rt_offset, uint32_t *rt_width, uint32_t *rt_height,
                        uint32_t mrt[3]);

// The front end's services the slots use: an RSX offset's guest address by location (1 = local
// memory) or as an IO offset, whether an offset is a registered display buffer, and the guest's flip
// requests. The defaults are the front end's; tests replace them.
struct SlotFrontEnd {
    uint32_t (*resolve_located)(uint32_t location, uint32_t offset);
    uint32_t (*resolve_io)(uint32_t offset);
    bool (*offset_is_display)(uint32_t offset);
    uint32_t (*flip_request_count)();
};
extern SlotFrontEnd slot_front_end;
extern const SlotFrontEnd slot_front_end_default;
