// The RSX's 2D objects, executed on the host directly on guest memory: the surface (destination of
// 2D operations), the inline image (pixels carried in the command stream), the swizzled surface and
// the scaled image (a stretched copy with nearest sampling). The walker hands every method of
// subchannels 2..7 to gcm_2d_dispatch, except the flip and user-command methods of subchannel 7.
//
// Thread: the frame-clock thread, inside a walk.
#pragma once

#include <cstdint>

void gcm_2d_dispatch(uint32_t subchannel, uint32_t method, uint32_t value);
// The scaled-image copy from the current registers.
void nv3089_blit();

// Whether host code may write len bytes at guest address a in one block: a >= 0x10000, 4-aligned,
// a + len <= 0xE0000000 (and the size limit), and clear of the control register page.
bool gcm_2d_dst_ok(uint32_t a, uint64_t len);
// A block copy inside guest memory with the reservation handling of host writes (the caller checks
// both ranges).
void gcm_guest_memmove(uint32_t dst, uint32_t src, uint32_t len);

// The inline image path of the walker: the words the 2D engine wrote one by one (counting stops at
// 6), and the destination of n words starting at method (0 when it leaves the address space).
uint32_t gcm_2d_inline_words();
uint64_t gcm_2d_inline_destination(uint32_t method);

// The registers, for tests.
struct Gcm2dState {
    // Surface.
    uint32_t context;
    uint32_t surface_format;
    uint32_t pitch;  // bits 0-15 source pitch, 16-31 destination pitch
    uint32_t dst_offset;
    // Inline image.
    uint32_t point;  // bits 0-15 x, 16-31 y
    uint32_t inline_words;
    // Swizzled surface.
    uint32_t swizzle_format;  // bits 16-23 log2 width, 24-31 log2 height, 0-15 colour format
    uint32_t swizzle_active;
    uint32_t swizzle_subchannel;
    uint32_t swizzle_offset;
    // Scaled image.
    uint32_t src_context;
    uint32_t color_format;
    uint32_t operation;
    uint32_t clip_point;
    uint32_t clip_size;
    uint32_t out_point;
    uint32_t out_size;
    uint32_t ds_dx;  // 12.20 fixed point
    uint32_t dt_dy;
    uint32_t in_size;
    uint32_t in_format;  // bits 0-15 source pitch
    uint32_t in_offset;
    uint32_t in_point;  // bits 0-15 u, 16-31 v, 12.4 fixed point
};
Gcm2dState *gcm_2d_state();
// Tests: the registers cleared and the gate and log counters forgotten.
void gcm_2d_reset_for_test();
