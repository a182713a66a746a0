// What other subsystems reach of the renderer: the registrations of optional passes (made on the
// main thread before backend_init; refused once the device exists), the input thread's cursor,
// wheel and prompt state, the movie plane, the 2D engine's blit notes and the content rectangle.
// Unless a function says otherwise it may be called from any thread.
#pragma once

#include "gpu/gfx/gfx.h"
#include "gpu/rtt_notes.h"
#include "gpu/rtt_notes.h"

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <vector>

// ---- Host overlay (the save picker) ------------------------------------------------------------

struct HostOverlayFrameInfo {
    uint32_t x, y, width, height;  // largest centred 16:9 rectangle of the target
    uint32_t render_width, render_height;
    uint32_t target_width, target_height;
    const char *mode;  // "windowed", "borderless", "fullscreen" or "fullscreen (exclusive)"
    uint32_t statistics;
    uint32_t vsync;
    double presented_rate;
    double frame_rate;
    double frame_time_ms;
};

struct HostOverlayOps {
    uint64_t context;
    // 0 = ready; called once by backend_init.
    int (*init)(uint64_t context, GfxDevice *device, GfxQueue *queue, uint32_t render_width, uint32_t render_height,
                uint32_t present_width, uint32_t present_height);
    // Records the overlay into the target, which is in the render-target state before and after.
    int (*record)(uint64_t context, GfxCommandList *list, GfxResource *target, uint32_t index,
                  const HostOverlayFrameInfo *info);
    // Every window message while ready (the Win32 form); non-zero = consumed.
    int (*message)(uint64_t context, uint32_t message, uint64_t wparam, int64_t lparam);
    void (*destroy)(uint64_t context);
};

// ---- Output pass and frame generation ------------------------------------------------------------

struct OutputPassDesc {
    uint32_t width;
    uint32_t height;
    void *context;
    int (*create)(void *context, GfxDevice *device, GfxQueue *queue, uint32_t render_width, uint32_t render_height,
                  uint32_t present_width, uint32_t present_height);
    int (*record)(void *context, GfxCommandList *list, GfxResource *source, GfxResource *destination, uint32_t index);
    void (*destroy)(void *context);
    int (*record_hudless)(void *context, GfxCommandList *list, GfxResource *source, GfxResource *destination,
                          uint32_t index);
    int (*resize)(void *context, uint32_t width, uint32_t height);
    int (*smaa)(void *context, GfxCommandList *list, GfxResource *source, GfxResource *destination, uint32_t index);
};

struct FrameGenerationInput;
struct FrameGenerationHook {
    uint32_t scene_offset;
    uint32_t scene_width;
    uint32_t scene_height;
    uint32_t reserved;
    GfxSwapChain *(*create_swap_chain)(void *window, const GfxSwapChainDesc *desc, GfxQueue *queue,
                                       GfxFactory *factory);
    void (*present_frame)(GfxCommandList *list, const FrameGenerationInput *input);
    void (*destroy)();
    void (*resize)(GfxSwapChain *swap_chain);
};

int register_frame_generation(const FrameGenerationHook *hook);
int register_host_overlay(const HostOverlayOps *ops);
int register_output_pass(const OutputPassDesc *desc);

// The registrations as backend_init reads them (null when none).
const FrameGenerationHook *renderer_frame_generation();
const HostOverlayOps *renderer_host_overlay();
OutputPassDesc *renderer_output_pass();

// ---- Input-thread services ---------------------------------------------------------------------

int32_t take_mouse_wheel();
// Adds wheel units (120 per notch) from the window's events.
void renderer_add_mouse_wheel(int32_t delta);
void set_cursor_capture(int on);
int cursor_capture();
// The largest centred 16:9 rectangle of the client area, in screen coordinates; 0 without a window.
int get_content_rect(int32_t *x, int32_t *y, int32_t *width, int32_t *height);
// The pump's cached client rectangle (screen origin and size); width 0 without a window.
void renderer_set_client_rect(int32_t x, int32_t y, int32_t width, int32_t height);
uint32_t set_prompt_family(uint32_t family);
uint32_t get_prompt_family();
int set_duel_prompt_pair(uint32_t left, uint32_t right);
uint32_t get_duel_prompt_pair();

// ---- The 2D engine's notes ---------------------------------------------------------------------

struct BlitTargetNote {
    uint32_t page;
    uint32_t source;
    uint64_t generation;
};
struct DepthSliceNote {
    uint32_t zeta_offset;
    uint32_t distance;
    uint32_t width;
    uint32_t height;
    uint64_t generation;
    uint32_t page_mask;
    uint32_t record_count;
};
constexpr uint32_t BLIT_NOTE_LIMIT = 8;
constexpr uint32_t SLICE_NOTE_LIMIT = 4;

// rtt_note_blit_target and rtt_note_blit_slice (gpu/rtt_notes.h, the 2D engine's view).
uint32_t rtt_blit_notes(const BlitTargetNote **notes);
uint32_t rtt_slice_notes(const DepthSliceNote **notes);
void rtt_notes_forget();
void rtt_slice_notes_reset();

// The off-screen colour-target pool's lookup (gpu/replay): the entry whose guest extent holds the
// offset, and whether an offset is an entry's own.
bool rtt_pool_find_containing(uint32_t offset, uint32_t *target_offset);
bool rtt_pool_has_offset(uint32_t offset);

// ---- Movie plane -------------------------------------------------------------------------------

struct MovieVideoPlane {
    uint32_t height;
    uint32_t width;
    uint64_t tag;
    std::atomic<uint8_t> active;
    std::vector<uint32_t> pixels;  // blue, green, red, unused per pixel; rows top down
};

void movie_frame_submit_tagged(const void *pixels, uint32_t width, uint32_t height, uint64_t tag);
void movie_frame_submit(const void *pixels, uint32_t width, uint32_t height);
int movie_plane_active();
// The replay reads the plane under its lock (shared).
MovieVideoPlane *movie_plane();
std::shared_mutex &movie_plane_lock();
void movie_plane_clear_and_free();

// ---- Render scale ------------------------------------------------------------------------------

uint32_t get_render_scale_percent();
void renderer_set_render_scale(uint32_t percent);

// Waits (up to 5 s each) for the local shader-cache writers, "FP" then "VS".
void shader_cache_flush_wait();
