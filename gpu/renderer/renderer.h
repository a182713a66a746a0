// The renderer's own record and the interfaces its files share: `RendererBackend` (one process-wide
// context, zeroed and filled by backend_init), the frame's draw records, the upload streams, the
// present ring's protocol, the pipeline library and the per-frame reset.
//
// Threads: everything here runs on the frame-clock thread, except the present worker (its own
// thread, through the present ring) and the service calls of renderer_services.h.
#pragma once

#include "gpu/flip_record.h"
#include "gpu/gfx/gfx.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct RsxState;
struct RsxTextureUnit;
struct PerfFrameStats;
struct SDL_Window;

constexpr uint32_t RENDERER_MAX_PARITIES = 3;
constexpr uint32_t DRAW_RECORD_LIMIT = 8192;
constexpr uint32_t RENDERER_MAX_SWAP_BUFFERS = 8;
// The legacy vertex buffer of each parity (36-byte vertices of the fixed pipelines).
constexpr uint32_t RENDERER_LEGACY_VB_BYTES = 0xD80000;

// ---- Draw records ------------------------------------------------------------------------------

struct DrawTextureUnit {
    uint32_t data_address;
    uint32_t offset;
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint32_t pitch;
    uint32_t control1;
    uint32_t address;
    uint32_t filter;
    uint32_t control0;
    uint32_t border_color;
    uint32_t mip_count;
    uint32_t cube;
    uint32_t bound;
};

// One recorded draw or clear of the frame, self-contained for the replay. Generations are 64-bit.
struct DrawRecord {
    uint32_t vertex_stride;
    uint32_t input_mask;
    uint32_t vb_stride;
    uint32_t index_offset;
    uint32_t index_count;
    uint32_t index_size;
    uint32_t index_restart;
    uint32_t vertex_offset;
    uint32_t vertex_count;
    uint32_t topology;  // Direct3D numbering: 1 points, 2 lines, 3 line strip, 4 triangles, 5 strip
    uint32_t b8_texture_flag;
    uint32_t compact_format;
    uint32_t fp_addr;
    uint32_t fp_control;
    uint32_t fp_texture_mask;
    uint32_t alpha_test;
    uint32_t begin_count;
    uint32_t cull;
    uint32_t color_mask;
    DrawTextureUnit units[16];
    int32_t unit_aux_index[16];
    uint64_t unit_aux_value[16];
    uint32_t zeta_offset;
    uint32_t surface_width;
    uint32_t surface_height;
    uint32_t depth_format;
    uint64_t write_gen;
    int32_t depth_surface_index;
    float viewport_scale[4];
    float viewport_offset[4];
    int32_t texrt[16];
    uint32_t sampler_table;
    int32_t replay_slot;
    int32_t vs_index;
    uint32_t vs_hash;
    uint32_t blend_enable;
    uint32_t blend;
    uint32_t depth;
    uint32_t packed_depth_mask;
    int32_t depth_bias;
    float depth_bias_slope;
    uint32_t rt_offset;
    uint32_t draw_index;
    uint32_t vs_const_slot;
    uint32_t vs_const_bytes;
    uint32_t mrt_offsets[3];
    uint32_t rt_width;
    uint32_t rt_height;
    uint32_t surface_format;
    uint32_t viewport_x;
    uint32_t viewport_y;
    uint32_t viewport_width;
    uint32_t viewport_height;
    uint32_t shader_window;
    uint32_t is_clear;
    float clear_color[4];
    uint32_t clear_mask;
    float clear_depth;
    uint8_t clear_stencil;
};

// One entry of the fragment texture binding table (bind_texture).
struct TextureBinding {
    uint32_t data_address;
    uint32_t offset;
    uint32_t width;
    uint32_t height;
    uint32_t format;
    uint32_t control1;
    uint32_t mip_count;
    uint32_t pitch;
    uint32_t cube;
    uint32_t bound;
};

// ---- Upload streams ----------------------------------------------------------------------------

struct UploadStream {
    GfxResource *buffer;
    uint8_t *mapped;
    uint32_t capacity;
};

constexpr uint32_t UPLOAD_INDEX_INITIAL = 8u << 20;
constexpr uint64_t UPLOAD_LIMIT = 1ull << 30;
constexpr uint32_t DESCRIPTORS_PER_PARITY = 0x20050;

uint32_t upload_stream_initial_size();
// The capacity a stream grows to for `needed` bytes (doubling, then 1 GiB), 0 past the limit.
uint64_t upload_stream_grow_size(uint32_t capacity, uint64_t needed, uint32_t initial);
// 1 when the stream holds at least `needed` bytes afterwards. A grown stream keeps its first `used`
// bytes; the old buffer goes to the record parity's retention list (the GPU may still read it).
int upload_stream_reserve(UploadStream *stream, uint32_t used, uint64_t needed, uint32_t initial);
int32_t descriptor_heap_create();
// The stall trace (RSX_STALL_TRACE).
double qpc_seconds();
double stall_trace_begin();
double stall_trace_end(const char *phase, double start, uint32_t arg);
bool stall_trace_on();

// ---- Retention and the per-frame reset ---------------------------------------------------------

struct RetentionItem {
    GfxResource *resource;
    GfxPipeline *pipeline;
};

struct RetentionList {
    RetentionItem *items;
    uint64_t count;
    uint64_t capacity;
};

// Each non-null argument's resource moves to the record parity's list (the pointer is cleared).
// 1, or 0 (and the device-lost flag) when the list cannot grow; then nothing is taken.
int retain_in_flight(GfxResource **first, GfxResource **second);
int retain_in_flight(GfxPipeline **first, GfxPipeline **second);
// Releases what the parity's list holds (after its fence has passed); storage is kept.
void retention_release(uint32_t parity);
// Releases everything and frees the storage (shut-down).
void retention_free_all();
void frame_records_reset(int close_list);
// The fixed pipelines' common description: one RGBA8 target without blending, solid fill without
// culling, D24S8 depth test LESS_EQUAL (off with NODEPTH, read once) with depth write, triangles,
// one sample, no strip cut.
GfxGraphicsPipelineDesc fixed_pipeline_desc(GfxRootSignature *root, GfxShaderBytecode vs, GfxShaderBytecode ps,
                                            GfxInputLayoutDesc layout, uint32_t depth_clip);
uint64_t retention_test_capacity(uint32_t parity);
uint64_t retention_test_count(uint32_t parity);

// ---- The renderer's record ----------------------------------------------------------------------

struct RendererParity {
    GfxResource *scene_target;
    GfxResource *presentation_target;
    GfxCommandAllocator *allocator;
    GfxCommandList *frame_list;
    GfxCommandList *copy_list;
    uint64_t fence_value;
    GfxResource *vertex_buffer;
    GfxVertexBufferView vb_view;
    uint8_t *vb_mapped;
    UploadStream vertex_stream;
    UploadStream index_stream;
    GfxResource *vs_constants;
    uint8_t *vs_constants_mapped;
    GfxResource *ps_constants;
    uint8_t *ps_constants_mapped;
    GfxResource *scene_snapshot;
    GfxResource *hudless_image;
    GfxCpuHandle srv_cpu;
    GfxGpuHandle srv_gpu;
    // The scene target is a swap-chain buffer (no output pass, no native swap chain).
    bool scene_is_swap_buffer;
};

struct RendererBackend {
    // Window.
    SDL_Window *window;
    bool vulkan_window;
    uint32_t guest_width, guest_height;
    uint32_t render_width, render_height;
    uint32_t present_width, present_height;
    uint32_t resize_pending;
    uint32_t force_resize;
    uint32_t exclusive;
    uint8_t mode_toggle;
    uint32_t device_lost;
    uint32_t window_mode;  // 0 windowed, 1 borderless, 2 exclusive
    uint32_t fullscreen_requested;
    int32_t saved_x, saved_y, saved_w, saved_h;
    bool saved_valid;

    // Device objects.
    GfxFactory *factory;
    GfxDevice *device;
    GfxQueue *queue;
    GfxSwapChain *swap_chain;
    GfxResource *swap_buffers[RENDERER_MAX_SWAP_BUFFERS];
    uint32_t swap_buffer_count;
    GfxDescriptorHeap *bb_rtv_heap;
    GfxCpuHandle bb_rtv_start;
    uint32_t rtv_increment;

    RendererParity parity[RENDERER_MAX_PARITIES];
    uint32_t parity_count;
    uint32_t record_parity;
    uint32_t native_swap_chain;

    GfxFence *fence;
    uint64_t fence_last;
    uint32_t back_buffer_index;

    GfxRootSignature *basic_root;
    GfxRootSignature *vp_root;
    uint64_t basic_root_hash;
    uint64_t vp_root_hash;

    GfxPipeline *pso_triangle;
    GfxPipeline *pso_line;
    GfxPipeline *pso_point;
    GfxPipeline *pso_textured;
    uint32_t pipeline_ready;

    GfxDescriptorHeap *dsv_heap;
    GfxCpuHandle dsv_start;
    GfxResource *depth_buffer;

    uint32_t vb_write_offset;
    uint32_t dump_count;
    uint32_t dump_skip;

    GfxDescriptorHeap *srv_heap;
    uint32_t srv_increment;
    GfxDescriptorHeap *offscreen_rtv_heap;
    GfxCpuHandle offscreen_rtv_start;

    uint32_t draw_count;
    DrawRecord draw_records[DRAW_RECORD_LIMIT];
    // Merging of consecutive triangle lists: first + count of the last draw that appended or
    // extended a record, and whether that was a triangle-list draw.
    uint32_t merge_next_first;
    uint32_t merge_last_was_list;

    const RsxState *rsx;
    float clear_color[4];

    // Frame-rate figures (window title, statistics overlay).
    uint64_t fps_window_start;
    uint32_t fps_presents;
    uint32_t fps_frames;
    uint32_t fps_last_present_count;
    double presented_rate;
    double frame_rate;
    double frame_time_ms;
    uint32_t stats_overlay;
    uint32_t fps_title;
    uint64_t present_window_start;

    uint32_t fg_proxy;
    uint32_t ready;

    // The slots' state.
    TextureBinding textures[16];
    uint32_t b8_address, b8_width, b8_height;
    uint32_t b8_uploaded, b8_texture_flag, b8_changed;
    uint32_t clears_since_last;
    uint32_t clear_presents;
    uint32_t max_records_seen;
    uint32_t last_boundary_flips;

    // The replay.
    uint32_t present_flag;
    uint8_t content_seen;
    uint64_t frame_number;      // the renderer's frame counter (stall lines)
    uint64_t presented_frames;  // frames handed off
    uint64_t replay_frames;
    uint32_t last_record_count;
    uint64_t frame_counter_tick;

    // Per-frame stream fill, reset by frame_records_reset.
    uint32_t compact_vb_bytes;
    uint32_t compact_ib_bytes;
    uint32_t frame_vertex_count;
    const void *vs_constant_memo;
    uint64_t index_cache_epoch;
    // The record parity's fence was waited for since the frame began: its upload streams and
    // constant buffers are free to write.
    uint32_t parity_writes_fenced;

    char title[128];
    bool output_created;
    // The frame list render_frame is recording into (null outside the recording): the output
    // pass's snapshot functions record there.
    GfxCommandList *recording_list;
    bool overlay_ready;
    bool fg_registered;
};

extern RendererBackend g_renderer;

// The render scale in percent: only a 1280x720 guest with an output pass follows the resolution
// setting ("1080p" 150, "1440p" 200, "2160p" 300, exact); else 100.
// An RGBA8 texture of the renderer's device: committed, default heap, one mip, one sample, common
// state, no clear value (targets, snapshots); null on failure.
GfxResource *renderer_create_texture(uint32_t width, uint32_t height, uint32_t flags);
// One of the renderer's own shaders (entry "main") to SPIR-V; false with the compiler's messages.
struct GfxShaderMacro;
bool renderer_compile_hlsl(const char *text, const char *name, const char *target, std::vector<uint32_t> *code,
                           std::string *messages, const GfxShaderMacro *macros = nullptr);
uint32_t renderer_render_scale(uint32_t width, uint32_t height, const char *resolution, bool output_pass);
// One side of the main depth buffer: at least `minimum` and the render size, or square at a scale
// above 100.
uint32_t renderer_depth_side(uint32_t scale, uint32_t render, uint32_t minimum);
// The parity whose scene target and fence the current frame uses.
uint32_t renderer_back_buffer_index();

// ---- The present ring and pacing ---------------------------------------------------------------

// The queue, fence and present calls the pacing makes; tests replace them to drive completions and
// failures. The defaults act on g_renderer's device.
struct PresentOps {
    uint64_t (*fence_completed)();
    int32_t (*fence_wait)(uint64_t value, uint32_t timeout_ms);  // 0 reached, 1 time-out, <0 failure
    int32_t (*queue_signal)(uint64_t value);
    // Executes a then b (either may be null) and, with a value, signals the fence in the same
    // submission: the execution's result, the signal's in *signal.
    int32_t (*queue_execute)(GfxCommandList *a, GfxCommandList *b, uint64_t value, int32_t *signal);
    int32_t (*present)(uint32_t sync_interval);
    uint32_t (*current_back_buffer)();
    // The worker's copy step for parity p: reset p's copy list on p's allocator, copy source into
    // swap-chain buffer `back`, close. 0 or the first failure.
    int32_t (*record_copy)(uint32_t parity, GfxResource *source, uint32_t back);
    uint32_t (*removed_reason)();
};
extern PresentOps present_ops;
extern const PresentOps present_ops_default;

struct PresentPacket {
    GfxCommandList *frame_list;
    GfxResource *source;
    uint64_t fence_value;
    uint64_t frame_number;
    uint64_t movie_tag;
    FlipRecord flip;
    uint32_t present;
    uint32_t sync_interval;
    uint32_t guest_flip;
    uint32_t stall_trace;
    int32_t present_result;
    int32_t signal_result;
};

int32_t queue_submit(GfxQueue *queue, GfxCommandList *a, GfxCommandList *b, uint64_t fence_value);
bool queue_fence_wait(uint64_t target);
void gpu_wait_idle();
uint64_t queue_fence_signal();
void present_wait_worker();
// Waits (pumping) while the ring holds three packets, collecting results.
void present_wait_free_slot();
void present_stall_log();
int32_t record_backbuffer_copy(uint32_t parity, GfxResource *source, GfxResource *back_buffer);
void avsync_movie_present_log(uint64_t tag, int skip);
bool present_worker_running();
// The producer's side of the ring (present packet submission): the parity's slot, free while fewer
// than three packets are in flight, and the current guest flip; publishing wakes the worker.
struct PresentRingProducer {
    PresentPacket *slot;
    PerfFrameStats *snapshot;
    bool *snapshot_valid;
    bool in_guest_flip;
    FlipRecord flip;
    const PerfFrameStats *guest_snapshot;
};
PresentRingProducer present_ring_producer(uint32_t parity);
void present_ring_publish();
void present_packet_submit(uint32_t parity, GfxCommandList *frame_list, uint64_t movie_tag);
uint32_t present_in_flight();
// Test access to the ring.
const PresentPacket *present_ring_packet(uint32_t index);
void present_ring_reset_for_tests();
// Reviews finished packets (device lost on a failure).
void present_review();

// ---- Services the window and the replay share --------------------------------------------------

uint32_t vsync_enabled();
void fps_title_update();
void window_fit_monitor(SDL_Window *window);
// The Win32-shaped window procedure the SDL event handler feeds.
int64_t renderer_wndproc(uint32_t message, uint64_t wparam, int64_t lparam);
// Waits for the event while handling window events in slices of at most 2 ms.
struct PlatformEvent;
void pump_messages_wait(PlatformEvent *event);
const char *renderer_window_mode_name();

// ---- Pipelines ---------------------------------------------------------------------------------

// Loads from the pipeline library under a name derived from the description and the tag, else
// creates (and stores) the pipeline. The result of the creation or the successful load.
int32_t pso_library_create(const GfxGraphicsPipelineDesc *desc, uint64_t tag, GfxPipeline **out);
// Saves (when something was stored) and closes the library.
void pso_library_save_and_close();
// The name of a description under a tag ("%016llX_%016llX", 33 characters and the terminator).
void pso_library_name(const GfxGraphicsPipelineDesc *desc, uint64_t tag, char out[34]);
uint32_t pso_library_hits();
uint32_t pso_library_stored();

// The adapter's texts (backend_init fills them): pipeline id names the library file, cache id the
// shader caches' per-adapter files. Empty when unknown.
extern char g_adapter_pipeline_id[81];
extern char g_adapter_cache_id[161];

uint64_t fnv1a64(const void *data, size_t size, uint64_t h = 0xCBF29CE484222325ull);
uint32_t fnv1a32(const void *data, size_t size);

// ---- Least frame ------------------------------------------------------------------------------

void render_frame();
// The slots' on-screen colour content test.
bool draw_record_on_screen(const DrawRecord &r);
