// The output pass: the last picture step of every presented frame. It draws the scene target into
// the presentation target inside the largest centred 16:9 rectangle, grades and debands it, and
// (with anti-aliasing on) smooths the 3D scene before the HUD is drawn over it. Start-up configures
// it once, before the frame clock creates the device.
#pragma once

#include "gpu/output_smaa.h"
#include "gpu/renderer/renderer_services.h"

#include <cstdint>

// Bound as the 16 root constants at b0 in every draw of the pass; present.hlsl reads the same
// layout.
struct OutputConstants {
    uint32_t content_width;
    uint32_t content_height;
    uint32_t render_width;
    uint32_t render_height;
    uint32_t content_x;
    uint32_t content_y;
    uint32_t reserved0[2];
    float saturation;
    float contrast;
    float gamma;
    float grade;   // 1.0 for vivid and anime, 0.0 for off
    float deband;  // 1.0 on, 0.0 off
    uint32_t reserved1[3];
};
static_assert(sizeof(OutputConstants) == 64);

// Main thread, at start-up, before the frame clock. Reads PS3_WINDOW_MODE, PS3_OUTPUT, PS3_AA,
// PS3_DEBAND and PS3_GRADE; an invalid option prints its "[OUTPUT] ... must be ..." line on standard
// error and gives -1. Otherwise prints the "[OUTPUT] aa=..." summary, fills the descriptor (smaa
// null with anti-aliasing off) and registers it with the renderer: 0, or -1 when the renderer
// refuses it. default_height is the output height start-up derives from the render resolution.
int output_pass_configure(uint32_t default_height);

// The descriptor configure filled (null before a successful configure), and the constants.
const OutputPassDesc *output_pass_desc();
const OutputConstants *output_pass_constants();

// The descriptor's callbacks (context is unused), all on the frame-clock thread, recording into the
// list they are given and submitting nothing.
//   create: compiles shaders/present.hlsl beside the executable and makes the pass's objects;
//     0, or -1 after its "[OUTPUT] ..." line (a missing or broken shader file included).
//   record / record_hudless: the copy of source into the destination's content rectangle, black
//     bars around it; -1 for an index above 2. Source and destination are in the common state.
//   smaa: the three SMAA passes from source (the scene snapshot, common) into destination (the
//     scene target, already a render target); always 0, nothing recorded with SMAA off.
//   destroy: releases every object; the options stay.
int output_create(void *context, GfxDevice *device, GfxQueue *queue, uint32_t render_width, uint32_t render_height,
                  uint32_t present_width, uint32_t present_height);
int output_record(void *context, GfxCommandList *list, GfxResource *source, GfxResource *destination,
                  uint32_t index);
int output_record_hudless(void *context, GfxCommandList *list, GfxResource *source, GfxResource *destination,
                          uint32_t index);
int output_smaa(void *context, GfxCommandList *list, GfxResource *source, GfxResource *destination, uint32_t index);
void output_destroy(void *context);
// resize: -1 when the size holds no 16x9 unit,
// nothing changed; else the content rectangle and constant words 0-5 are stored, every destination
// view is forgotten, and a line is printed when the size changed.
int output_resize(void *context, uint32_t width, uint32_t height);

// The renderer's per-parity pictures, recorded into the frame being recorded. snapshot: copies the
// parity's scene target (a render target) into its scene snapshot, made at render size on first
// use; false when it cannot be made. hudless: the snapshot drawn through the pass into the parity's
// HUD-less image (presentation size, made on first use); without a created pass the snapshot
// itself; null when it cannot be made.
bool output_snapshot_scene(uint32_t index);
GfxResource *output_hudless_image(uint32_t index);

// Descriptor views written since the last reset (tests: a steady frame writes none).
uint32_t output_view_writes();

// The content rectangle of the last successful resize (all zero before one).
struct OutputContentRect {
    uint32_t x, y, width, height;
};
OutputContentRect output_content_rect();

// The SMAA flag as configure stored it (on by default).
bool output_smaa_enabled();

// Back to the state before configure (tests).
void output_pass_reset();
