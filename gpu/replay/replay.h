// The frame replay's own pieces between the driver (render_frame.cpp) and the draws
// (replay_draws.cpp): the per-record preparation (views, pipelines, sampler tables) and the pass
// that records the clears and draw calls into the scene target.
//
// Thread: the frame-clock thread, inside render_frame.
#pragma once

#include "gpu/renderer/renderer.h"

#include <cstddef>
#include <cstdint>

struct GfxCommandList;

// Units of a record's view table start here in the parity's region of the shader-visible heap.
constexpr uint32_t REPLAY_VIEW_BASE = 80;
constexpr uint32_t REPLAY_SAMPLER_PAGES = 64;
constexpr uint32_t REPLAY_TABLES_PER_PAGE = 128;

// ---- Off-screen colour targets and depth surfaces -------------------------------------------------

constexpr uint32_t RENDER_TARGET_POOL = 64;
constexpr uint32_t DEPTH_SURFACE_SLOTS = 32;

struct RenderTarget {
    GfxResource *resource;  // null: a free entry
    GfxResource *upload;    // the buffer of its last seeding
    uint32_t offset;        // the guest colour offset (the key)
    uint32_t width, height;  // the texture's (scaled) size
    uint32_t scale;
    uint32_t guest_width, guest_height;
    uint32_t format;
    uint32_t state;
    uint64_t last_used;
    uint32_t used;
    uint64_t generation;  // the second identity of views of it
};

struct DepthSurface {
    GfxResource *resource;
    uint32_t zeta;
    uint32_t width, height;  // the guest surface size
    uint32_t scale;
    uint32_t state;
    uint32_t active;
    uint32_t cleared;
    int32_t last_writer;  // record position of the frame's last depth writer, -1 none
};

extern RenderTarget g_render_targets[RENDER_TARGET_POOL];
extern DepthSurface g_depth_surfaces[DEPTH_SURFACE_SLOTS];

// Phase 9: every record's depth surface, and a colour target for every colour offset (seeded from
// the guest bytes it stands for when they are not all zero). False when the frame must end (a
// scaled surface could not be made; the device is then lost).
bool replay_targets_prepare(GfxCommandList *list);
// The pool entry of a colour offset, or -1.
int32_t render_target_find(uint32_t offset);
// The render target whose picture a 2D blit copied to the texture offset's 64 KiB page, or -1.
int32_t render_target_by_blit(uint32_t offset);
void render_target_transition(GfxCommandList *list, int32_t index, uint32_t state);
int32_t depth_surface_acquire(uint32_t zeta, uint32_t width, uint32_t height, uint32_t scale);
void depth_surface_prepare(GfxCommandList *list, int32_t slot, uint32_t state);
// The slot's writable (read_only false) or read-only depth view.
GfxCpuHandle depth_surface_view(int32_t slot, bool read_only);
GfxCpuHandle render_target_view(int32_t index);
// The render scale in percent and the scaled size of a value at a percent.
uint32_t replay_render_scale();
// Whether the scene-scale mode is on (the game's scene target drawn at 200 %).
bool replay_scene_scale();
inline uint32_t replay_scaled(uint32_t value, uint32_t percent) {
    return static_cast<uint32_t>((static_cast<uint64_t>(percent) * value + 50) / 100);
}
void replay_targets_release();

// ---- Screen copy and sub-viewport captures ---------------------------------------------------------

// The previous display picture, and rectangles of it, that draws may sample (RGBA8, kept in the
// pixel-shader-resource state between uses).
struct ScreenCopy {
    GfxResource *resource;
    uint64_t serial;
    uint32_t width, height;
    bool dump_pending;  // SCREENCOPY_DUMP put the copy into the frame readback buffer this frame
};
constexpr uint32_t SUBVIEWPORT_CAPTURES = 4;
struct SubviewportCapture {
    GfxResource *resource;
    uint64_t serial;
    uint32_t x, y, width, height;  // the rectangle in guest pixels
};
extern ScreenCopy g_screen_copy;
extern SubviewportCapture g_subviewport_captures[SUBVIEWPORT_CAPTURES];
extern uint32_t g_subviewport_capture_count;

// SCREEN_AS_TEX (read once, default 1).
bool screen_as_tex();
// The scene target of the back-buffer index (render-target state on entry and return) copied into
// the screen copy.
void screen_copy_update(GfxCommandList *list, uint32_t bb);
// A sub-viewport rectangle for capture: an entry of the same size moves, else one is added (four).
void subviewport_note(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
// Every noted rectangle of the scene target copied into its capture (SUBVP_RTT, read once).
void subviewport_capture(GfxCommandList *list, uint32_t bb);
// The source box of a w x h copy at (x, y) from a source_w x source_h image into one of dest_w x
// dest_h at its origin, clipped to both; false when nothing is left to copy.
bool copy_box_clip(uint64_t x, uint64_t y, uint64_t w, uint64_t h, uint32_t source_w, uint32_t source_h,
                   uint32_t dest_w, uint32_t dest_h, GfxBox *box);

// Phase 10: every record of the record parity gets its 16 views, its pipeline and (draws) its
// sampler table. False when the frame must end without being submitted (a sampler heap could not
// be made); the list is then still open.
bool replay_prepare(GfxCommandList *list, uint32_t parity);
// Phase 12: the records' clears and draws into the back-buffer index's scene target, which is
// bound with the back-buffer depth view on entry and again on return.
void replay_passes(GfxCommandList *list, uint32_t parity, uint32_t bb);
// The HUD-less scene's depth surface (its zeta offset), remembered from the frame whose 3D scene
// draw was recognised, while anything wants the HUD-less scene; forget clears it (shut-down).
bool replay_hudless_scene_depth(uint32_t *zeta_offset);
void replay_hudless_forget();
// The prompt selector a record's textures are bound with while a two-player prompt pair is set
// (pair = left x 4 + right + 1, 0 none): -1 none, a player's family, or the pair's shared selector.
int32_t replay_prompt_selector(const DrawRecord &record, uint32_t parity, uint32_t pair);
// The 16 sampler descriptions of a record (PS3_ANISO and PS3_LOD_BIAS read once).
void replay_sampler_table(const DrawRecord &record, GfxSamplerDesc out[16]);
// The pipeline a record position holds in the parity (tests).
GfxPipeline *replay_pipeline_slot(uint32_t parity, uint32_t position);
// A failed guest pipeline: "[FP] PSO FAIL" and the device's last eight validation messages (the
// first 16 failures of the process).
void replay_report_pso_failure(uint32_t fp_addr, int32_t hr);
// Process counters (tests, statistics).
struct ReplayStats {
    uint64_t pipeline_calls;
    uint64_t pipeline_misses;
    uint64_t pixel_compiles;
    uint64_t view_writes;
    uint64_t sampler_tables;
    uint64_t draws;
    uint64_t skipped;
};
extern ReplayStats g_replay_stats;
// The pixel-shader debug switches (all off by default; a hexadecimal value names one program by its
// fp_addr): the diagnostics of a key table miss, of a translated program's final text, and the
// rewrites of that text (FP_ONE, FP_KILL, FP_SHOW, FP_IDCOLOR, FP_TEX, FP_FORCE), in that order.
struct PipelineKey;
void fp_debug_miss(const PipelineKey &key);
void fp_debug_translated(uint32_t fp_addr, uint32_t ea, const uint8_t *program, uint32_t readable, int instructions,
                         const char *text);
void fp_debug_rewrite(uint32_t fp_addr, char *text, size_t capacity);
void fp_debug_reset();
// Shut-down: the pipeline slots, the sampler heaps, the memo and the texture cache.
void replay_release();
// Tests: the switches are read again.
void replay_reset_switches_for_tests();
void replay_driver_reset_switches();
