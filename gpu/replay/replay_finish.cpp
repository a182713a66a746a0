// The frame's finishing steps: everything recorded over the scene target after the replay passes,
// and the capture decisions with the writes that wait for the submitted frame.
#include "gpu/replay/replay_finish.h"

#include "gpu/output/frame_capture.h"
#include "gpu/output/frame_dump.h"
#include "gpu/renderer/draw_path.h"
#include "gpu/renderer/renderer.h"
#include "gpu/renderer/renderer_services.h"
#include "gpu/replay/guest_read.h"
#include "gpu/replay/replay.h"
#include "gpu/rsx/gcm_control.h"
#include "gpu/rsx/rsx_fetch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

// Both RSX_CAP captures and trigger-file captures go through this pointer, called with the parity,
// the record count, the capture index and the hudless resource. finish_reset_for_tests puts
// rsxcap_capture_frame back after a test has swapped it.
void (*finish_capture_hook)(uint32_t, uint32_t, uint32_t, GfxResource *) = rsxcap_capture_frame;

namespace {

// Fixed during static initialisation. finish_save_target uses differences of process_ms, so the
// exact origin doesn't matter.
const auto s_process_start = std::chrono::steady_clock::now();

uint64_t process_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s_process_start).count());
}

// Rounds a row up to the 256-byte pitch that buffer-to-texture copies require. A row of 854
// four-byte pixels is 3416 bytes and becomes 3584, while 5120 bytes is already a multiple and
// stays as it is.
uint32_t pitch256(uint64_t row_bytes) {
    return static_cast<uint32_t>((row_bytes + 255) / 256 * 256);
}

// Equal states record nothing, so a caller can pass a tracked state such as texture_state without
// testing it first.
void barrier(GfxCommandList *list, GfxResource *r, GfxResourceState before, GfxResourceState after) {
    if (before == after) return;
    GfxBarrier b{r, GFX_ALL_SUBRESOURCES, before, after};
    gfx_cmd_barrier(list, 1, &b);
}

// Returns nullptr both without a device and when the allocation fails, so callers need just one
// test. The caller owns the result and must release or retire it.
GfxResource *create_buffer(uint32_t heap, uint64_t bytes, GfxResourceState state) {
    GfxResourceDesc d{GFX_DIMENSION_BUFFER, bytes, 1, 1, 1, GFX_FORMAT_UNKNOWN, 1, GFX_RESOURCE_FLAG_NONE};
    GfxResource *r = nullptr;
    if (g_renderer.device == nullptr || gfx_create_committed_resource(g_renderer.device, heap, &d, state, nullptr, &r) < 0)
        return nullptr;
    return r;
}

// Copies `footprint` bytes of an upload buffer into subresource 0 of the scene target at (0, 0),
// from and back to the render-target state.
void upload_into_scene(GfxCommandList *list, uint32_t bb, GfxResource *upload, const GfxFootprint &footprint) {
    GfxResource *scene = g_renderer.parity[bb].scene_target;
    barrier(list, scene, GFX_STATE_RENDER_TARGET, GFX_STATE_COPY_DEST);
    GfxCopyLocation dst{scene, GFX_COPY_SUBRESOURCE, 0, GfxFootprint{}};
    GfxCopyLocation src{upload, GFX_COPY_FOOTPRINT, 0, footprint};
    gfx_cmd_copy_texture_region(list, &dst, 0, 0, 0, &src, nullptr);
    barrier(list, scene, GFX_STATE_COPY_DEST, GFX_STATE_RENDER_TARGET);
}

// ---- RTT_SAVERT -----------------------------------------------------------------------------------

struct SaveTarget {
    bool switches_read;
    // `skip` counts presented frames and `after` counts seconds; a non-zero `after` takes
    // precedence.
    unsigned long skip, after;
    bool started;
    uint64_t start_ms;
    bool due_reported;
    // `queued` stays set after the copy is recorded, which limits the dump to one copy. `pending`
    // lasts from the recording until the file write begins.
    bool queued;
    bool pending;
    // Taken from the target when the copy is recorded, so the later write describes the copied
    // data even if the pool entry has changed by then.
    uint32_t width, height, pitch, format;
    GfxResource *readback;
};
SaveTarget s_save;

// Must agree with the decoding in write_saved_target: 16 bytes are read as four floats, 8 as four
// half floats, and 4 as four bytes.
uint32_t save_bytes_per_pixel(uint32_t format) {
    return format == GFX_FORMAT_R32G32B32A32_FLOAT ? 16 : format == 10 ? 8 : 4;
}

// ---- GCM_GUEST_FB ----------------------------------------------------------------------------------

struct GuestFramebuffer {
    bool parsed;
    // Stays false for a missing, malformed or out-of-range setting, which turns
    // finish_guest_framebuffer into an early return on later frames.
    bool counts;
    uint32_t offset, width, height, pitch;
    uint32_t copy_width, copy_height;  // clipped to the scene target
    uint32_t upload_pitch;
    GfxResource *upload[RENDERER_MAX_PARITIES];
};
GuestFramebuffer s_guest_fb;

// A setting counts with all four fields and a non-zero size. Its region must lie inside RSX local
// memory, and only the part that fits the scene target is copied.
void parse_guest_framebuffer() {
    GuestFramebuffer &g = s_guest_fb;
    // Set before any of the early returns, so a bad setting is examined and reported once and not
    // on every frame.
    g.parsed = true;
    const char *v = std::getenv("GCM_GUEST_FB");
    if (v == nullptr) return;
    int offset = 0;
    unsigned w = 0, h = 0, pitch = 0;
    // The offset is read with %i and so may be written in hex with 0x or in decimal; the other
    // three fields are decimal.
    if (std::sscanf(v, "%i,%u,%u,%u", &offset, &w, &h, &pitch) != 4 || w == 0 || h == 0) return;
    g.offset = static_cast<uint32_t>(offset);
    g.width = w;
    g.height = h;
    g.pitch = pitch;
    // The last row needs its pixels but not a full pitch. For 1280x720 with pitch 5376 that is 719
    // * 5376 + 5120 = 3870464 bytes. The 64-bit arithmetic keeps large settings from wrapping.
    uint64_t extent = static_cast<uint64_t>(h - 1) * pitch + 4ull * w;
    // Testing the offset first keeps the subtraction from wrapping below zero.
    if (g.offset >= GCM_LOCAL_SIZE || extent > GCM_LOCAL_SIZE - g.offset) {
        std::fprintf(stderr, "[GUESTFB] guest 0x%08X %ux%u pitch %u leaves RSX local memory; not shown\n", g.offset, w,
                     h, pitch);
        return;
    }
    g.copy_width = std::min(w, g_renderer.render_width);
    g.copy_height = std::min(h, g_renderer.render_height);
    if (g.copy_width == 0 || g.copy_height == 0) return;
    g.upload_pitch = pitch256(4ull * g.copy_width);
    g.counts = true;
    std::fprintf(stderr, "[GUESTFB] presenting guest 0x%08X %ux%u pitch %u -> backbuffer%c", g.offset, w, h, pitch, '\n');
}

// ---- RX_PASTE ---------------------------------------------------------------------------------------

struct Composite {
    int paste;  // RX_PASTE (read once), -1 unread
    // 2 asks finish_composite for a copy; it is back to 0 after each finish_composite call,
    // whether or not a copy was made.
    uint32_t request;
    // Index into g_render_targets, or -1 when no colour target has been noted. The offset beside
    // it is used in log messages.
    int32_t last_index;
    uint32_t last_offset;
    uint32_t copied_messages;
    uint32_t format_messages;
};
Composite s_composite{-1, 0, -1, 0, 0, 0};

// ---- Movie plane --------------------------------------------------------------------------------------

struct MovieParity {
    GfxResource *upload;
    uint64_t upload_bytes;
    GfxResource *texture;
    uint32_t texture_width, texture_height;
    GfxResourceState texture_state;
};
struct MovieState {
    GfxPipeline *scaler;
    int video_cpu;  // PS3_VIDEO_CPU (read once), -1 unread
    MovieParity parity[RENDERER_MAX_PARITIES];
    uint64_t gpu_frames;
    double seconds;  // the PERF report's movie time
};
MovieState s_movie{nullptr, -1, {}, 0, 0.0};

// From the vertex index alone one triangle covers the target; the picture is sampled linearly and
// shown opaque.
constexpr const char *VIDEO_VS = R"(
struct VSOut { float4 pos : SV_Position; float2 uv : TEXCOORD0; };
VSOut main(uint id : SV_VertexID) {
    VSOut o;
    float2 t = float2((id << 1) & 2, id & 2);
    o.pos = float4(2.0 * t.x - 1.0, 1.0 - 2.0 * t.y, 0.0, 1.0);
    o.uv = t;
    return o;
}
)";
constexpr const char *VIDEO_PS = R"(
Texture2D movie : register(t0);
SamplerState movie_sampler : register(s0);
struct VSOut { float4 pos : SV_Position; float2 uv : TEXCOORD0; };
float4 main(VSOut i) : SV_Target { return float4(movie.SampleLevel(movie_sampler, i.uv, 0).rgb, 1.0); }
)";

// Builds the pipeline on first use and keeps it. After a failure the pointer stays null, so the
// next movie frame tries again and that frame shows no movie.
bool build_scaler() {
    if (s_movie.scaler != nullptr) return true;
    std::vector<uint32_t> vs, ps;
    std::string messages;
    if (!renderer_compile_hlsl(VIDEO_VS, "video_vs", "vs_5_0", &vs, &messages) ||
        !renderer_compile_hlsl(VIDEO_PS, "video_ps", "ps_5_0", &ps, &messages)) {
        std::fprintf(stderr, "[video] scaler shader compile failed: %s\n", messages.empty() ? "?" : messages.c_str());
        return false;
    }
    GfxGraphicsPipelineDesc d = fixed_pipeline_desc(g_renderer.basic_root, {vs.data(), vs.size() * 4},
                                                    {ps.data(), ps.size() * 4}, {nullptr, 0}, 1);
    // movie_gpu_draw binds no depth buffer, so depth and stencil work must be off in the pipeline.
    d.depth_stencil.depth_enable = 0;
    d.depth_stencil.depth_write_mask = 0;
    d.depth_stencil.stencil_enable = 0;
    int32_t hr = pso_library_create(&d, 0x56494445, &s_movie.scaler);
    if (hr < 0) {
        s_movie.scaler = nullptr;
        std::fprintf(stderr, "[video] scaler PSO creation failed (0x%08lX)\n",
                     static_cast<unsigned long>(static_cast<uint32_t>(hr)));
        return false;
    }
    return true;
}

// The old resource goes to the retention list (frames in flight may still read it).
bool retire(GfxResource **r) {
    if (*r == nullptr) return true;
    if (retain_in_flight(r, nullptr) != 0) return true;
    return false;
}

// The picture's rectangle in scene target pixels, shared by the CPU and GPU paths so that both
// place the movie alike.
struct Fit {
    uint32_t x, y, w, h;
};

// Largest centred rectangle with the movie's aspect ratio; mw and mh must not be zero. On a
// 1280x720 target a 640x272 movie gets h = 1280 * 272 / 640 = 544, so full width at y = 88. A
// 640x480 movie would need h = 960, so the height becomes 720, the width 720 * 640 / 480 = 960,
// and x = 160.
Fit movie_fit(uint32_t rw, uint32_t rh, uint32_t mw, uint32_t mh) {
    uint64_t h = static_cast<uint64_t>(rw) * mh / mw;
    uint64_t w = rw;
    if (rh < h) {
        h = rh;
        w = static_cast<uint64_t>(rh) * mw / mh;
    }
    return Fit{static_cast<uint32_t>((rw - w) / 2), static_cast<uint32_t>((rh - h) / 2), static_cast<uint32_t>(w),
               static_cast<uint32_t>(h)};
}

// The parity's upload buffer of `bytes`; a buffer of another size (and on the GPU path the movie
// texture with it) goes to the retention list first. False when the frame shows no movie.
bool movie_upload_buffer(MovieParity &mp, uint64_t bytes, bool with_texture) {
    if (mp.upload != nullptr && mp.upload_bytes == bytes) return true;
    if (!retire(&mp.upload) || (with_texture && !retire(&mp.texture))) return false;
    mp.upload = create_buffer(GFX_HEAP_UPLOAD, bytes, GFX_STATE_GENERIC_READ);
    // A failed allocation records size 0, and the null pointer makes the next frame try again.
    mp.upload_bytes = mp.upload != nullptr ? bytes : 0;
    return mp.upload != nullptr;
}

// CPU path: the whole render-size picture, black with alpha 0 around the fit, nearest sampling.
// False when the frame shows no movie (the lock is released either way by the caller's guard).
bool movie_cpu(GfxCommandList *list, uint32_t bb, const MovieVideoPlane &plane, const Fit &f, uint64_t *tag) {
    RendererBackend &b = g_renderer;
    MovieParity &mp = s_movie.parity[bb];
    const uint32_t rw = b.render_width, rh = b.render_height;
    const uint32_t pitch = pitch256(4ull * rw);
    const uint64_t bytes = static_cast<uint64_t>(pitch) * rh;
    if (!movie_upload_buffer(mp, bytes, false)) return false;
    void *mapped = nullptr;
    if (gfx_resource_map(mp.upload, &mapped) < 0 || mapped == nullptr) return false;
    uint8_t *out = static_cast<uint8_t *>(mapped);
    // Zeroing the whole buffer produces the black, alpha 0 border; the loop below then writes just
    // the fitted area.
    std::memset(out, 0, bytes);
    const uint8_t *src = reinterpret_cast<const uint8_t *>(plane.pixels.data());
    for (uint32_t j = 0; j < f.h; ++j) {
        // Evaluation order matters: the division by f.h yields a whole source row before the
        // multiplication turns it into a byte offset. With 272 source rows shown on 544, j = 101
        // gives 101 * 272 / 544 = 50, the start of row 50. The column step below works the same
        // way.
        const uint8_t *row = src + static_cast<uint64_t>(j) * plane.height / f.h * plane.width * 4;
        uint8_t *dst = out + static_cast<uint64_t>(f.y + j) * pitch + 4ull * f.x;
        for (uint32_t i = 0; i < f.w; ++i) {
            const uint8_t *px = row + static_cast<uint64_t>(i) * plane.width / f.w * 4;
            // The plane stores blue first, while the scene copy is R8G8B8A8, so bytes 0 and 2
            // change places.
            dst[4 * i] = px[2];
            dst[4 * i + 1] = px[1];
            dst[4 * i + 2] = px[0];
            dst[4 * i + 3] = 255;
        }
    }
    gfx_resource_unmap(mp.upload);
    *tag = plane.tag;
    // The footprint spans the full render size, so this copy replaces everything recorded in the
    // scene target so far, border included.
    upload_into_scene(list, bb, mp.upload, GfxFootprint{0, GFX_FORMAT_R8G8B8A8_UNORM, rw, rh, 1, pitch});
    return true;
}

// GPU path, up to the upload: the movie's own texture in the parity (descriptor 79 of its region).
bool movie_gpu_upload(GfxCommandList *list, uint32_t bb, const MovieVideoPlane &plane, uint64_t *tag) {
    RendererBackend &b = g_renderer;
    MovieParity &mp = s_movie.parity[bb];
    const uint32_t mw = plane.width, mh = plane.height;
    const uint32_t pitch = pitch256(4ull * mw);
    const uint64_t bytes = static_cast<uint64_t>(pitch) * mh;
    if (!movie_upload_buffer(mp, bytes, true)) return false;
    // The buffer size alone can't reveal a changed picture size: widths 300 and 320 both get a
    // pitch of 1280, so with equal heights the buffer is kept while the texture must be replaced.
    if (mp.texture == nullptr || mp.texture_width != mw || mp.texture_height != mh) {
        if (!retire(&mp.texture)) return false;
        GfxResourceDesc d{GFX_DIMENSION_TEXTURE2D, mw, mh, 1, 1, GFX_FORMAT_B8G8R8A8_UNORM, 1, GFX_RESOURCE_FLAG_NONE};
        if (gfx_create_committed_resource(b.device, GFX_HEAP_DEFAULT, &d, GFX_STATE_COMMON, nullptr, &mp.texture) < 0) {
            mp.texture = nullptr;
            return false;
        }
        mp.texture_width = mw;
        mp.texture_height = mh;
        mp.texture_state = GFX_STATE_COMMON;
        GfxSrvDesc srv{GFX_FORMAT_B8G8R8A8_UNORM, GFX_SRV_DIMENSION_TEXTURE2D, GFX_DEFAULT_COMPONENT_MAPPING, 0, 1, 0, 0,
                       0.0f};
        // The descriptor is written only when the texture is created. It lies in this parity's own
        // region, so the other parity's descriptor stays untouched.
        gfx_create_srv(b.device, mp.texture, &srv, GfxCpuHandle{b.parity[bb].srv_cpu.ptr + 79ull * b.srv_increment});
    }
    void *mapped = nullptr;
    if (gfx_resource_map(mp.upload, &mapped) < 0 || mapped == nullptr) return false;
    const uint8_t *src = reinterpret_cast<const uint8_t *>(plane.pixels.data());
    // Source rows are tightly packed at mw * 4 bytes while the upload rows are padded to the
    // pitch, so the copy goes row by row.
    for (uint32_t y = 0; y < mh; ++y)
        std::memcpy(static_cast<uint8_t *>(mapped) + static_cast<uint64_t>(y) * pitch, src + static_cast<uint64_t>(y) * mw * 4,
                    4ull * mw);
    gfx_resource_unmap(mp.upload);
    *tag = plane.tag;
    // A new texture starts in COMMON and a reused one in PIXEL_SHADER_RESOURCE, where the previous
    // upload left it; texture_state covers both cases.
    barrier(list, mp.texture, mp.texture_state, GFX_STATE_COPY_DEST);
    GfxCopyLocation dst{mp.texture, GFX_COPY_SUBRESOURCE, 0, GfxFootprint{}};
    GfxCopyLocation from{mp.upload, GFX_COPY_FOOTPRINT, 0, GfxFootprint{0, GFX_FORMAT_B8G8R8A8_UNORM, mw, mh, 1, pitch}};
    gfx_cmd_copy_texture_region(list, &dst, 0, 0, 0, &from, nullptr);
    barrier(list, mp.texture, GFX_STATE_COPY_DEST, GFX_STATE_PIXEL_SHADER_RESOURCE);
    mp.texture_state = GFX_STATE_PIXEL_SHADER_RESOURCE;
    return true;
}

// GPU path, the draw: opaque black around the fit, the movie scaled into it.
void movie_gpu_draw(GfxCommandList *list, uint32_t bb, const Fit &f) {
    RendererBackend &b = g_renderer;
    // Logs the first four GPU movie frames and then every 64th, which keeps the PERF output short.
    if (renderer_perf_enabled() && (s_movie.gpu_frames < 4 || s_movie.gpu_frames % 64 == 0))
        std::fprintf(stderr, "[video] gpu -> %u,%u %ux%u parity=%u\n", f.x, f.y, f.w, f.h, bb);
    s_movie.gpu_frames++;
    const GfxCpuHandle rtv{b.bb_rtv_start.ptr + bb * b.rtv_increment};
    const float black[4] = {0, 0, 0, 1};
    // Clears the whole target, not just the fit, which is what makes the bars around the movie
    // opaque black.
    gfx_cmd_clear_rtv(list, rtv, black, 0, nullptr);
    // The viewport is the fit itself, so the shader's full-target triangle fills exactly that
    // rectangle and the scaling comes from the texture coordinates.
    GfxViewport vp{static_cast<float>(f.x), static_cast<float>(f.y), static_cast<float>(f.w), static_cast<float>(f.h), 0, 1};
    GfxRect sc{static_cast<int32_t>(f.x), static_cast<int32_t>(f.y), static_cast<int32_t>(f.x + f.w),
               static_cast<int32_t>(f.y + f.h)};
    gfx_cmd_set_viewports(list, 1, &vp);
    gfx_cmd_set_scissor_rects(list, 1, &sc);
    gfx_cmd_set_render_targets(list, 1, &rtv, false, nullptr);
    gfx_cmd_set_root_signature(list, b.basic_root);
    gfx_cmd_set_pipeline(list, s_movie.scaler);
    gfx_cmd_set_descriptor_heaps(list, 1, &b.srv_heap);
    gfx_cmd_set_root_table(list, 1, GfxGpuHandle{b.parity[bb].srv_gpu.ptr + 79ull * b.srv_increment});
    gfx_cmd_set_topology(list, GFX_TOPOLOGY_TRIANGLELIST);
    // No vertex buffer is needed: ids 0, 1 and 2 give uv (0,0), (2,0) and (0,2), placed at (-1,1),
    // (3,1) and (-1,-3). The part inside the viewport has uv from 0 to 1.
    gfx_cmd_draw(list, 3, 1, 0, 0);
    // Viewport and scissor return to the full render size for whatever is recorded next. The
    // pipeline, root signature, descriptor heap and topology stay as the movie draw set them.
    GfxViewport whole{0, 0, static_cast<float>(b.render_width), static_cast<float>(b.render_height), 0, 1};
    GfxRect all{0, 0, static_cast<int32_t>(b.render_width), static_cast<int32_t>(b.render_height)};
    gfx_cmd_set_viewports(list, 1, &whole);
    gfx_cmd_set_scissor_rects(list, 1, &all);
}

// ---- Captures -------------------------------------------------------------------------------------------

struct Captures {
    bool parsed;
    uint32_t start, count, interval;
    uint32_t done;
    uint64_t last_trigger_ms;
    // Needed because last_trigger_ms starts at 0: without it, a clock still below 500 would
    // throttle the very first trigger.
    bool triggered_once;
    // Trigger captures are numbered from 100, whereas scheduled captures are numbered from 0.
    uint32_t next_trigger;
};
Captures s_captures{false, 200, 1, 1, 0, 0, false, 100};

uint64_t steady_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}
// Replaceable through finish_clock_set_for_tests, so the 500 ms throttle can be tested without
// real waiting.
uint64_t (*tick_ms)() = steady_ms;

}  // namespace

// ---- Phase 3 and the passes' note -----------------------------------------------------------------------

void finish_check_full_screen() {
    const RendererBackend &b = g_renderer;
    if (s_composite.paste < 0) {
        const char *v = std::getenv("RX_PASTE");
        s_composite.paste = v != nullptr ? std::atoi(v) : 0;
    }
    // draw_count may exceed the number of stored records, so the scan is capped at
    // DRAW_RECORD_LIMIT.
    uint32_t n = std::min(b.draw_count, DRAW_RECORD_LIMIT);
    if (s_composite.paste == 0 || n == 0 || s_composite.last_index < 0) return;
    for (uint32_t i = 0; i < n; ++i) {
        const DrawRecord &r = b.draw_records[i];
        // A record counts as full-screen when it is a draw and not a clear, goes to offset 0,
        // writes some colour channel, and has a viewport at least as large as the guest screen.
        // One such record is enough to do without the paste.
        if (r.is_clear == 0 && r.rt_offset == 0 && r.color_mask != 0 && r.viewport_width >= b.guest_width &&
            r.viewport_height >= b.guest_height)
            return;
    }
    s_composite.request = 2;
}

// The index is kept across frames until the next note or finish_release, so finish_composite
// checks its range and resource again before use.
void finish_note_colour_target(int32_t index, uint32_t offset) {
    s_composite.last_index = index;
    s_composite.last_offset = offset;
}

// ---- Step 1: RTT_SAVERT -------------------------------------------------------------------------------------

void finish_save_target(GfxCommandList *list) {
    RendererBackend &b = g_renderer;
    SaveTarget &s = s_save;
    if (!s.switches_read) {
        s.switches_read = true;
        const char *skip = std::getenv("RTT_SAVERT_SKIP");
        const char *after = std::getenv("RTT_SAVERT_AFTER");
        s.skip = skip != nullptr ? std::strtoul(skip, nullptr, 0) : 0;
        s.after = after != nullptr ? std::strtoul(after, nullptr, 0) : 0;
    }
    if (!s.started) {
        s.started = true;
        // Time for RTT_SAVERT_AFTER counts from the first call here, not from process start.
        s.start_ms = process_ms();
    }
    const char *want_text = std::getenv("RTT_SAVERT");
    // Without RTT_SAVERT_AFTER, 60 frames always pass on top of the skip: a skip of 100 makes
    // frame 161 the first one due. With a value of 5, the dump is due five full seconds after the
    // first call.
    bool due = s.after != 0 ? (process_ms() - s.start_ms) / 1000 >= s.after : b.presented_frames > s.skip + 60;
    if (!due || want_text == nullptr) return;
    unsigned long want = std::strtoul(want_text, nullptr, 16);
    int32_t index = -1;
    // The wanted value is a hexadecimal guest offset. Zero, which is also what unparsable text
    // yields, matches nothing, and the first live pool entry with the offset wins.
    for (uint32_t i = 0; i < RENDER_TARGET_POOL && want != 0; ++i)
        if (g_render_targets[i].resource != nullptr && g_render_targets[i].offset == want) {
            index = static_cast<int32_t>(i);
            break;
        }
    if (!s.due_reported) {
        s.due_reported = true;
        std::printf("[RTT_SAVERT] due: want=0x%lX found_rt=%d frame=%u\n", want, index,
                    static_cast<uint32_t>(b.presented_frames));
        std::fflush(stdout);
    }
    // Placed after the due report, so the report still appears once while a second copy is ruled
    // out.
    if (s.queued) return;
    if (index < 0) {
        std::fprintf(stderr, "[RTT_SAVERT] rt=%d res=%p\n", -1, static_cast<void *>(nullptr));
        return;
    }
    RenderTarget &t = g_render_targets[index];
    std::fprintf(stderr, "[RTT_SAVERT] rt=%d res=%p\n", index, static_cast<void *>(t.resource));
    uint32_t bpp = save_bytes_per_pixel(t.format);
    // For a 1280x720 target with 8 bytes per pixel the pitch is 10240 and the buffer takes 7372800
    // bytes.
    uint32_t pitch = pitch256(static_cast<uint64_t>(t.width) * bpp);
    uint64_t bytes = static_cast<uint64_t>(pitch) * t.height;
    std::fprintf(stderr, "[RTT_SAVERT] rt=%d w=%u h=%u bpp=%u pitch=%u dxgi=%d bytes=%llu\n", index, t.width, t.height,
                 bpp, pitch, static_cast<int>(t.format), static_cast<unsigned long long>(bytes));
    if (s.readback == nullptr) {
        s.readback = create_buffer(GFX_HEAP_READBACK, bytes, GFX_STATE_COPY_DEST);
        if (s.readback == nullptr) {
            std::fprintf(stderr, "[RTT_SAVERT] readback buffer alloc FAILED\n");
            return;
        }
    }
    // The readback buffer was created in COPY_DEST and needs no barrier; only the target changes
    // state. Afterwards it is left readable by shaders, whatever state it had before.
    render_target_transition(list, index, GFX_STATE_COPY_SOURCE);
    GfxCopyLocation dst{s.readback, GFX_COPY_FOOTPRINT, 0, GfxFootprint{0, t.format, t.width, t.height, 1, pitch}};
    GfxCopyLocation src{t.resource, GFX_COPY_SUBRESOURCE, 0, GfxFootprint{}};
    gfx_cmd_copy_texture_region(list, &dst, 0, 0, 0, &src, nullptr);
    render_target_transition(list, index, GFX_STATE_PIXEL_SHADER_RESOURCE);
    s.width = t.width;
    s.height = t.height;
    s.pitch = pitch;
    s.format = t.format;
    // From here finish_needs_sync returns true, and finish_write_diagnostics writes the file once
    // the frame has been submitted.
    s.pending = true;
    s.queued = true;
    std::fprintf(stderr, "[RTT_SAVERT] copy queued: rt=%d %ux%u pitch=%u\n", index, t.width, t.height, pitch);
}

// Maps a channel to a byte by magnitude, so -0.5 gives 127, the same as 0.5, and anything beyond 1
// in either direction gives 255. NaN is caught first because converting it to an integer is
// undefined.
uint8_t finish_channel_byte(float c) {
    if (std::isnan(c)) return 0;
    return static_cast<uint8_t>(std::min(std::fabs(c), 1.0f) * 255.0f);
}

namespace {

void write_saved_target(bool idle) {
    SaveTarget &s = s_save;
    // Cleared before anything can fail, so a failed mapping isn't tried again on the next frame.
    s.pending = false;
    std::fprintf(stderr, "[RTT_SAVERT] writing rt_save.bmp %ux%u\n", s.width, s.height);
    // The copy must have finished on the GPU before the buffer is read; `idle` tells that the
    // caller has already waited.
    if (!idle) gpu_wait_idle();
    void *mapped = nullptr;
    if (s.readback == nullptr || gfx_resource_map(s.readback, &mapped) < 0 || mapped == nullptr) return;
    const bool alpha_as_red = std::getenv("RTT_SAVEA") != nullptr;
    std::vector<uint8_t> bgr(static_cast<size_t>(s.width) * s.height * 3);
    for (uint32_t y = 0; y < s.height; ++y) {
        const uint8_t *row = static_cast<const uint8_t *>(mapped) + static_cast<size_t>(y) * s.pitch;
        for (uint32_t x = 0; x < s.width; ++x) {
            float c[4];
            if (s.format == GFX_FORMAT_R32G32B32A32_FLOAT) {
                std::memcpy(c, row + 16 * x, 16);
            } else if (s.format == 10) {
                for (uint32_t k = 0; k < 4; ++k) {
                    uint16_t h;
                    std::memcpy(&h, row + 8 * x + 2 * k, 2);
                    c[k] = rsx_half_to_float(h);
                }
            } else {
                for (uint32_t k = 0; k < 4; ++k) c[k] = row[4 * x + k] / 255.0f;
            }
            // With RTT_SAVEA set, alpha takes the place of red, as the BMP has no alpha channel of
            // its own.
            if (alpha_as_red) c[0] = c[3];
            uint8_t *out = bgr.data() + (static_cast<size_t>(y) * s.width + x) * 3;
            // BMP pixels are stored blue, green, red, hence the reversed channel order.
            out[0] = finish_channel_byte(c[2]);
            out[1] = finish_channel_byte(c[1]);
            out[2] = finish_channel_byte(c[0]);
        }
    }
    if (bmp_write_file("rt_save.bmp", s.width, s.height, bgr.data()))
        std::printf("[D3D12] wrote rt_save.bmp (%ux%u dxgi=%u)\n", s.width, s.height, s.format);
    gfx_resource_unmap(s.readback);
}

}  // namespace

// ---- Step 3: GCM_GUEST_FB ----------------------------------------------------------------------------------

void finish_guest_framebuffer(GfxCommandList *list, uint32_t bb) {
    GuestFramebuffer &g = s_guest_fb;
    if (!g.parsed) parse_guest_framebuffer();
    if (!g.counts) return;
    GfxResource *&upload = g.upload[bb % RENDERER_MAX_PARITIES];
    const uint64_t bytes = static_cast<uint64_t>(g.copy_height) * g.upload_pitch;
    // The copy size is fixed when the setting is parsed, so a buffer made once for a parity fits
    // all later frames.
    if (upload == nullptr) upload = create_buffer(GFX_HEAP_UPLOAD, bytes, GFX_STATE_GENERIC_READ);
    if (upload == nullptr) return;
    // Covers only the clipped rows and columns that are read below, which can be less than the
    // extent tested during parsing.
    uint64_t extent = static_cast<uint64_t>(g.copy_height - 1) * g.pitch + 4ull * g.copy_width;
    const uint8_t *guest = guest_span(static_cast<uint64_t>(GCM_LOCAL_ADDRESS) + g.offset, extent);
    void *mapped = nullptr;
    if (guest == nullptr || gfx_resource_map(upload, &mapped) < 0 || mapped == nullptr) return;
    for (uint32_t y = 0; y < g.copy_height; ++y) {
        const uint8_t *src = guest + static_cast<uint64_t>(y) * g.pitch;
        uint8_t *dst = static_cast<uint8_t *>(mapped) + static_cast<uint64_t>(y) * g.upload_pitch;
        for (uint32_t x = 0; x < g.copy_width; ++x) {
            // Guest bytes 0 and 2 change places to match R8G8B8A8, and alpha is forced opaque
            // whatever the guest stored.
            dst[4 * x] = src[4 * x + 2];
            dst[4 * x + 1] = src[4 * x + 1];
            dst[4 * x + 2] = src[4 * x];
            dst[4 * x + 3] = 255;
        }
    }
    gfx_resource_unmap(upload);
    upload_into_scene(list, bb, upload,
                      GfxFootprint{0, GFX_FORMAT_R8G8B8A8_UNORM, g.copy_width, g.copy_height, 1, g.upload_pitch});
}

// ---- Step 4: the render-target composite ------------------------------------------------------------------

void finish_composite(GfxCommandList *list, uint32_t bb) {
    RendererBackend &b = g_renderer;
    Composite &c = s_composite;
    uint32_t request = c.request;
    // Consumed before the checks below, so a request that can't be met is dropped and doesn't
    // carry over into a later frame.
    c.request = 0;
    if (request != 2 || c.last_index < 0 || c.last_index >= static_cast<int32_t>(RENDER_TARGET_POOL)) return;
    RenderTarget &t = g_render_targets[c.last_index];
    // Only targets at scale 100 are copied, since a region copy can't resize.
    if (t.resource == nullptr || t.scale != 100) return;
    // A texture copy doesn't convert formats, so other formats are refused, with at most two
    // messages.
    if (t.format != GFX_FORMAT_R8G8B8A8_UNORM) {
        if (c.format_messages < 2) {
            c.format_messages++;
            std::fprintf(stderr, "[COMPOSITE] RT 0x%08X is dxgi=%u, not R8G8B8A8 -- needs a draw%c", c.last_offset, t.format,
                         '\n');
        }
        return;
    }
    // The box is clipped to the smaller of target and guest screen in each direction: a 1024x1024
    // target with a 1280x720 guest copies 1024x720.
    uint32_t w = std::min(t.width, b.guest_width);
    uint32_t h = std::min(t.height, b.guest_height);
    if (w == 0 || h == 0) return;
    if (c.copied_messages < 3) {
        c.copied_messages++;
        std::fprintf(stderr, "[COMPOSITE] RT 0x%08X %ux%u -> backbuffer%c", c.last_offset, w, h, '\n');
    }
    GfxResource *scene = b.parity[bb].scene_target;
    GfxBarrier to[2] = {{t.resource, GFX_ALL_SUBRESOURCES, t.state, GFX_STATE_COPY_SOURCE},
                        {scene, GFX_ALL_SUBRESOURCES, GFX_STATE_RENDER_TARGET, GFX_STATE_COPY_DEST}};
    // A target already in COPY_SOURCE needs no transition, so the first array entry is left out by
    // passing `to + 1` with a count of 1. The scene target's entry is needed in both cases.
    bool move = t.state != GFX_STATE_COPY_SOURCE;
    gfx_cmd_barrier(list, move ? 2 : 1, move ? to : to + 1);
    GfxCopyLocation dst{scene, GFX_COPY_SUBRESOURCE, 0, GfxFootprint{}};
    GfxCopyLocation src{t.resource, GFX_COPY_SUBRESOURCE, 0, GfxFootprint{}};
    GfxBox box{0, 0, 0, w, h, 1};
    gfx_cmd_copy_texture_region(list, &dst, 0, 0, 0, &src, &box);
    // Both resources return to their earlier states, which is why t.state can stay unmodified.
    GfxBarrier back[2] = {{t.resource, GFX_ALL_SUBRESOURCES, GFX_STATE_COPY_SOURCE, t.state},
                          {scene, GFX_ALL_SUBRESOURCES, GFX_STATE_COPY_DEST, GFX_STATE_RENDER_TARGET}};
    gfx_cmd_barrier(list, move ? 2 : 1, move ? back : back + 1);
}

// ---- Step 5: the movie plane --------------------------------------------------------------------------------

uint64_t finish_movie_plane(GfxCommandList *list, uint32_t bb) {
    RendererBackend &b = g_renderer;
    const bool timed = renderer_perf_enabled();
    const double start = timed ? qpc_seconds() : 0.0;
    uint64_t tag = 0;
    bool done = false;
    bool gpu = false;
    Fit fit{};
    {
        // Shared access keeps the plane's size and pixels consistent while they are copied. The
        // scope ends before the GPU draw, which needs only the uploaded texture, and the early
        // returns release the lock too.
        std::shared_lock<std::shared_mutex> lock(movie_plane_lock());
        const MovieVideoPlane &plane = *movie_plane();
        // Excludes an empty plane, whose zero size would divide by zero in movie_fit, and a pixel
        // array shorter than its stated size, which the copies would read past.
        if (plane.width == 0 || plane.height == 0 || b.srv_heap == nullptr || b.basic_root == nullptr ||
            plane.pixels.size() < static_cast<size_t>(plane.width) * plane.height)
            return 0;
        if (!build_scaler()) return 0;
        if (s_movie.video_cpu < 0) {
            const char *v = std::getenv("PS3_VIDEO_CPU");
            s_movie.video_cpu = v != nullptr && v[0] == '1' ? 1 : 0;
        }
        fit = movie_fit(b.render_width, b.render_height, plane.width, plane.height);
        // Extreme aspect ratios can round one side down to zero: a 4000x1 movie on a 1280-wide
        // target has h = 1280 / 4000 = 0.
        if (fit.w == 0 || fit.h == 0) return 0;
        if (s_movie.video_cpu != 0) {
            done = movie_cpu(list, bb, plane, fit, &tag);
        } else {
            gpu = movie_gpu_upload(list, bb, plane, &tag);
        }
    }
    if (b.device_lost != 0) return 0;  // a retention list could not grow
    if (gpu) {
        movie_gpu_draw(list, bb, fit);
        done = true;
    }
    if (!done) return 0;
    // Adds CPU time spent here, and only for frames that showed a movie while PERF was enabled.
    if (timed) s_movie.seconds += qpc_seconds() - start;
    return tag;
}

// Reading resets the sum, so each call returns the time gathered since the previous one.
double finish_take_movie_seconds() {
    double s = s_movie.seconds;
    s_movie.seconds = 0.0;
    return s;
}

// ---- Steps 10 to 12: captures and the writes after the submission -------------------------------------------

FinishCaptures finish_decide_captures() {
    const RendererBackend &b = g_renderer;
    FinishCaptures out{};
    Captures &c = s_captures;
    const bool has_records = b.last_record_count != 0;
    const char *cap = std::getenv("RSX_CAP");
    if (cap != nullptr) {
        if (!c.parsed) {
            c.parsed = true;
            unsigned f[3] = {0, 0, 0};
            int n = std::sscanf(cap, "%u:%u:%u", &f[0], &f[1], &f[2]);
            // Missing or zero fields fall back to 200, 1 and 1. The text is parsed on first sight;
            // later changes to it have no effect.
            c.start = n >= 1 && f[0] != 0 ? f[0] : 200;
            c.count = n >= 2 && f[1] != 0 ? f[1] : 1;
            c.interval = n >= 3 && f[2] != 0 ? f[2] : 1;
        }
        // With "200:3:10" the captures fall due at frames 200, 210 and 220 with indices 0, 1 and
        // 2. The test is `>=`, so a due frame without records postpones its capture to the next
        // frame that has some.
        if (c.done < c.count && has_records &&
            b.presented_frames >= static_cast<uint64_t>(c.done) * c.interval + c.start) {
            out.capture = true;
            out.capture_index = c.done++;
        }
    }
    const char *trigger = std::getenv("RSX_CAP_TRIGGER");
    if (trigger != nullptr && has_records) {
        std::FILE *f = std::fopen(trigger, "rb");
        if (f != nullptr) {
            uint64_t now = tick_ms();
            std::fclose(f);
            // The file is deleted even when the trigger is then dropped, so one file can't cause a
            // capture later on.
            std::remove(trigger);
            // Measured from the last accepted trigger: after one at 1000 ms, a file seen at 1400
            // is dropped and one seen at 1500 is accepted. Dropped triggers don't extend the wait.
            if (c.triggered_once && now - c.last_trigger_ms < 500) {
                std::fprintf(stderr, "[RSXCAP] trigger dropped (throttle 500ms)%c", '\n');
            } else {
                out.trigger = true;
                out.trigger_index = c.next_trigger++;
                c.last_trigger_ms = now;
                c.triggered_once = true;
            }
        }
    }
    return out;
}

// True exactly when finish_write_diagnostics has work to do for this frame.
bool finish_needs_sync(const FinishCaptures &captures) {
    return s_save.pending || captures.capture || captures.trigger;
}

// Belongs after the frame's submission. A scheduled and a triggered capture can both fall on one
// frame, and each then gets its own call and index.
void finish_write_diagnostics(const FinishCaptures &captures, uint32_t bb, bool idle, GfxResource *hudless) {
    const RendererBackend &b = g_renderer;
    if (s_save.pending) write_saved_target(idle);
    if (captures.capture) finish_capture_hook(bb, b.last_record_count, captures.capture_index, hudless);
    if (captures.trigger) finish_capture_hook(bb, b.last_record_count, captures.trigger_index, hudless);
}

// Releases directly and not through the retention list, so the GPU must have finished with these
// resources. Parsed settings and counters survive, and the buffers, textures and scaler are
// created again on demand.
void finish_release() {
    if (s_save.readback != nullptr) gfx_resource_release(s_save.readback);
    s_save.readback = nullptr;
    s_save.pending = false;
    for (GfxResource *&u : s_guest_fb.upload) {
        if (u != nullptr) gfx_resource_release(u);
        u = nullptr;
    }
    for (MovieParity &mp : s_movie.parity) {
        if (mp.upload != nullptr) gfx_resource_release(mp.upload);
        if (mp.texture != nullptr) gfx_resource_release(mp.texture);
        mp = MovieParity{};
    }
    if (s_movie.scaler != nullptr) gfx_pipeline_release(s_movie.scaler);
    s_movie.scaler = nullptr;
    // The noted index refers to a pool entry that may not outlive this release, so the composite
    // waits for a new note.
    s_composite.last_index = -1;
    s_composite.request = 0;
}

// The wait comes first because finish_release frees resources immediately, and the release
// precedes the struct resets because those would otherwise lose the pointers. A clock set through
// finish_clock_set_for_tests stays in place.
void finish_reset_for_tests() {
    if (g_renderer.queue != nullptr) gfx_queue_wait_idle(g_renderer.queue);
    finish_release();
    s_save = SaveTarget{};
    s_guest_fb = GuestFramebuffer{};
    s_composite = Composite{-1, 0, -1, 0, 0, 0};
    s_movie = MovieState{nullptr, -1, {}, 0, 0.0};
    s_captures = Captures{false, 200, 1, 1, 0, 0, false, 100};
    finish_capture_hook = rsxcap_capture_frame;
}

// Passing nullptr restores the steady clock.
void finish_clock_set_for_tests(uint64_t (*clock_ms)()) {
    tick_ms = clock_ms != nullptr ? clock_ms : steady_ms;
}
