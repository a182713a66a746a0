// The hooks through which an RSX engine or the live-draw back end could follow the guest's
// rendering. No engine is attached and the live-draw back end never becomes ready in this system:
// the hooks keep their notes and trace lines and change nothing else, so the front end always takes
// its own paths (method handler, 2D copies in guest memory).
//
// Thread: the frame-clock thread (and guest threads for the display-buffer notes).
#pragma once

#include <cstdint>

// 1 when the method stream goes to an engine; always 0 here (no engine is attached).
// PS3VEXTOR_RSX_ENGINE is read on the first call.
int rsx_engine_dispatch_mode();
void rsx_engine_feed_method(uint32_t method, uint32_t value);
void rsx_engine_set_display_buffer(uint32_t id, uint32_t location, uint32_t offset, uint32_t pitch,
                                   uint32_t width, uint32_t height);
void rsx_engine_set_flip_buffer(uint32_t id);
void rsx_engine_guest_read(uint32_t location, uint32_t offset, uint32_t pitch, uint32_t width, uint32_t height);
void rsx_engine_guest_wrote(uint32_t location, uint32_t offset, uint32_t pitch, uint32_t width, uint32_t height);
// RSX_LIVE_DRAW, read once: on when set and not starting with the digit 0.
int rsx_live_draw_enabled();

// The live-draw back end (never ready here).
int live_draw_blit(uint32_t src_location, uint32_t src_offset, uint32_t src_pitch, uint32_t dst_location,
                   uint32_t dst_offset, uint32_t dst_pitch, uint32_t width, uint32_t height);
int live_draw_resolve(uint32_t src_location, uint32_t src_offset, uint32_t src_pitch, uint32_t ds_dx,
                      uint32_t dt_dy, uint32_t dst_location, uint32_t dst_offset, uint32_t dst_pitch, uint32_t x,
                      uint32_t y, uint32_t width, uint32_t height);
void live_draw_display_resolve(uint32_t src_location, uint32_t src_offset, uint32_t dst_location,
                               uint32_t dst_offset);
void live_draw_set_display_buffer(uint32_t id, uint32_t location, uint32_t offset, uint32_t pitch,
                                  uint32_t width, uint32_t height);
void live_draw_feed_method(uint32_t method, uint32_t value);

// The notes, for tests and reports.
struct RsxDisplayNote {
    uint32_t location, offset, pitch, width, height, valid;
    uint32_t resolved_surface;  // live-draw notes only; always 0 here
};
RsxDisplayNote rsx_engine_display_note(uint32_t id);
uint32_t rsx_engine_flip_buffer();
RsxDisplayNote live_draw_display_note(uint32_t id);
// Tests: forget the cached switches and the trace count.
void rsx_engine_reset_switches();
