// The frame replay's driver: the pacing wait, the synchronisation and swap-chain re-creation a
// pending resize needs, the per-frame setup (retention release, list reset), the records' views,
// pipelines and samplers, the scene target cleared to the clear colour and the records drawn into
// it, the end-of-replay reset, the host overlay over the frame, and the hand-off to the present
// worker or the synchronous copy, fence and present.
#include "gpu/backend.h"
#include "gpu/renderer/draw_path.h"
#include "gpu/renderer/renderer.h"
#include "gpu/output/frame_dump.h"
#include "gpu/renderer/renderer_services.h"
#include "gpu/replay/replay.h"
#include "gpu/replay/replay_debug.h"
#include "gpu/replay/replay_finish.h"
#include "gpu/replay/replay_legacy.h"
#include "gpu/replay/window_mode.h"
#include "gpu/rsx/rsx_state.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>

const WindowModeOps window_mode_ops_sdl{SDL_SetWindowFullscreen, SDL_GetWindowDisplayMode, SDL_GetWindowFlags};
WindowModeOps window_mode_ops = window_mode_ops_sdl;

namespace {

bool lost() {
    return g_renderer.device_lost != 0;
}

// Phase 6, the resize part: the swap chain's buffers follow the window (with an output pass) or keep
// the guest display size; a surface the layer found out of date asks for the same.
void resize_swap_chain() {
    RendererBackend &b = g_renderer;
    bool pending = b.resize_pending != 0 || (b.swap_chain != nullptr && gfx_swapchain_resize_pending(b.swap_chain));
    if (!pending) return;
    b.resize_pending = 0;
    int cw = 0;
    int ch = 0;
    if (b.window != nullptr) SDL_GetWindowSize(b.window, &cw, &ch);
    bool minimised = b.window != nullptr && (window_mode_ops.flags(b.window) & SDL_WINDOW_MINIMIZED) != 0;
    if (minimised || cw < 16 || ch < 9) return;
    OutputPassDesc *output = b.output_created ? renderer_output_pass() : nullptr;
    uint32_t w = output != nullptr ? static_cast<uint32_t>(cw) : b.present_width;
    uint32_t h = output != nullptr ? static_cast<uint32_t>(ch) : b.present_height;
    bool surface_asks = gfx_swapchain_resize_pending(b.swap_chain);
    if (b.force_resize == 0 && w == b.present_width && h == b.present_height && !surface_asks) return;
    const FrameGenerationHook *fg = renderer_frame_generation();
    if (fg != nullptr && fg->resize != nullptr) fg->resize(b.swap_chain);
    // Every reference to a buffer goes before the resize, as DXGI requires. With the output pass the
    // presentation targets and HUD-less images follow the new size.
    for (uint32_t i = 0; i < b.parity_count; ++i) {
        RendererParity &p = b.parity[i];
        if (p.scene_is_swap_buffer) {
            gfx_resource_release(p.scene_target);
            p.scene_target = nullptr;
        }
        if (output != nullptr) {
            gfx_resource_release(p.presentation_target);
            p.presentation_target = nullptr;
            gfx_resource_release(p.hudless_image);
            p.hudless_image = nullptr;
        }
    }
    for (uint32_t i = 0; i < b.swap_buffer_count; ++i) {
        gfx_resource_release(b.swap_buffers[i]);
        b.swap_buffers[i] = nullptr;
    }
    int32_t hr = gfx_swapchain_resize(b.swap_chain, b.native_swap_chain != 0 ? 3 : 2, w, h);
    if (hr < 0) {
        std::fprintf(stderr, "[D3D12] ResizeBuffers(%ux%u) failed (0x%08lX)\n", w, h,
                     static_cast<unsigned long>(static_cast<uint32_t>(hr)));
    } else {
        b.present_width = w;
        b.present_height = h;
        b.force_resize = 0;
    }
    if (b.stats_overlay != 0 || b.fps_title != 0) b.fps_window_start = 0;
    GfxSwapChainDesc sd = gfx_swapchain_desc(b.swap_chain);
    b.swap_buffer_count = std::min(sd.buffer_count, RENDERER_MAX_SWAP_BUFFERS);
    for (uint32_t i = 0; i < b.swap_buffer_count; ++i) {
        int32_t got = gfx_swapchain_get_buffer(b.swap_chain, i, &b.swap_buffers[i]);
        if (got < 0) {
            if (b.native_swap_chain != 0)
                std::fprintf(stderr, "[D3D12] could not reacquire native backbuffers after resize\n");
            else
                std::fprintf(stderr, "[D3D12] GetBuffer(%u) after resize failed (0x%08lX)\n", i,
                             static_cast<unsigned long>(static_cast<uint32_t>(got)));
            b.device_lost = 1;
            return;
        }
    }
    bool buffers_fit = b.native_swap_chain == 0 && sd.format == GFX_FORMAT_R8G8B8A8_UNORM &&
                       sd.width == b.present_width && sd.height == b.present_height &&
                       b.swap_buffer_count == b.parity_count;
    for (uint32_t i = 0; i < b.parity_count; ++i) {
        RendererParity &p = b.parity[i];
        if (output != nullptr) {
            if (buffers_fit) {
                p.presentation_target = b.swap_buffers[i];
                gfx_resource_addref(p.presentation_target);
            } else {
                p.presentation_target = renderer_create_texture(b.present_width, b.present_height,
                                                                GFX_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
                if (p.presentation_target == nullptr) {
                    b.device_lost = 1;
                    return;
                }
            }
        }
        if (!p.scene_is_swap_buffer) continue;
        p.scene_target = b.swap_buffers[i % b.swap_buffer_count];
        gfx_resource_addref(p.scene_target);
        gfx_create_rtv(b.device, p.scene_target, nullptr, GfxCpuHandle{b.bb_rtv_start.ptr + i * b.rtv_increment});
    }
    // The output pass follows the new size before the resize is reported; when it cannot, the frame
    // ends here.
    if (output != nullptr) {
        output->width = b.present_width;
        output->height = b.present_height;
        if (output->resize != nullptr && output->resize(output->context, b.present_width, b.present_height) != 0) {
            std::fprintf(stderr, "[OUTPUT] resize(%ux%u) failed\n", b.present_width, b.present_height);
            b.device_lost = 1;
            return;
        }
    }
    std::fprintf(stderr, "[WINDOW] resize client=%ldx%ld buffer=%ux%u mode=%s\n", static_cast<long>(cw),
                 static_cast<long>(ch), sd.width, sd.height, renderer_window_mode_name());
    b.back_buffer_index = gfx_swapchain_current_index(b.swap_chain);
}

bool window_minimised() {
    const RendererBackend &b = g_renderer;
    return b.window != nullptr && (window_mode_ops.flags(b.window) & SDL_WINDOW_MINIMIZED) != 0;
}

int fullscreen_state() {
    return (window_mode_ops.flags(g_renderer.window) & SDL_WINDOW_FULLSCREEN) != 0 ? 1 : 0;
}

void save_placement() {
    RendererBackend &b = g_renderer;
    SDL_GetWindowPosition(b.window, &b.saved_x, &b.saved_y);
    SDL_GetWindowSize(b.window, &b.saved_w, &b.saved_h);
    b.saved_valid = true;
}

void restore_placement() {
    RendererBackend &b = g_renderer;
    if (!b.saved_valid) return;
    SDL_SetWindowSize(b.window, b.saved_w, b.saved_h);
    SDL_SetWindowPosition(b.window, b.saved_x, b.saved_y);
}

// Phase 6, the mode part: F11 between windowed and borderless (or out of exclusive fullscreen), the
// exclusive-fullscreen request, and exclusive mode left behind by the user.
void switch_window_mode() {
    RendererBackend &b = g_renderer;
    if (b.window == nullptr) {
        b.mode_toggle = 0;
        return;
    }
    if (b.mode_toggle != 0) {
        b.mode_toggle = 0;
        b.exclusive = 0;
        bool changed = true;
        if (b.window_mode == 2) {
            if (window_mode_ops.set_fullscreen(b.window, 0) != 0) {
                std::fprintf(stderr, "[WINDOW] leaving DXGI fullscreen failed (0x%08lX)\n",
                             static_cast<unsigned long>(static_cast<uint32_t>(GFX_E_FAIL)));
                changed = false;
            } else {
                b.window_mode = 0;
                restore_placement();
            }
        } else if (b.window_mode == 1) {
            window_mode_ops.set_fullscreen(b.window, 0);
            b.window_mode = 0;
            restore_placement();
        } else {
            save_placement();
            if (window_mode_ops.set_fullscreen(b.window, SDL_WINDOW_FULLSCREEN_DESKTOP) == 0)
                b.window_mode = 1;
            else
                changed = false;
        }
        if (changed) {
            b.resize_pending = 1;
            b.force_resize = 1;
            std::fprintf(stderr, "[WINDOW] F11 mode=%s\n", renderer_window_mode_name());
        }
    }
    bool focused = (window_mode_ops.flags(b.window) & SDL_WINDOW_INPUT_FOCUS) != 0;
    if (b.exclusive != 0 && focused && !window_minimised()) {
        b.exclusive = 0;
        if (b.window_mode == 0) save_placement();
        if (window_mode_ops.set_fullscreen(b.window, SDL_WINDOW_FULLSCREEN) != 0) {
            std::fprintf(stderr, "[WINDOW] DXGI fullscreen unavailable (0x%08lX); using borderless\n",
                         static_cast<unsigned long>(static_cast<uint32_t>(GFX_E_FAIL)));
            window_fit_monitor(b.window);
        } else {
            b.window_mode = 2;
            b.resize_pending = 1;
            b.force_resize = 1;
            std::fprintf(stderr, "[WINDOW] mode=fullscreen (DXGI)\n");
            SDL_DisplayMode mode;
            if (window_mode_ops.display_mode(b.window, &mode) == 0)
                std::fprintf(stderr, "[WINDOW] dxgi fullscreen=%d mode=%lux%lu@%luHz\n", fullscreen_state(), static_cast<unsigned long>(mode.w),
                             static_cast<unsigned long>(mode.h), static_cast<unsigned long>(mode.refresh_rate));
            else
                std::fprintf(stderr, "[WINDOW] dxgi fullscreen=%d mode=unavailable\n", fullscreen_state());
        }
    }
    if (b.window_mode == 2 && b.resize_pending != 0 && (window_mode_ops.flags(b.window) & SDL_WINDOW_FULLSCREEN) == 0) {
        b.window_mode = 1;
        b.force_resize = 1;
        if (!window_minimised()) window_fit_monitor(b.window);
    }
}

void transition(GfxCommandList *list, GfxResource *r, GfxResourceState before, GfxResourceState after) {
    GfxBarrier barrier{r, GFX_ALL_SUBRESOURCES, before, after};
    gfx_cmd_barrier(list, 1, &barrier);
}

void record_overlay(GfxCommandList *list, uint32_t bb) {
    RendererBackend &b = g_renderer;
    const HostOverlayOps *overlay = renderer_host_overlay();
    if (b.present_flag == 0 || !b.overlay_ready || overlay == nullptr) return;
    RendererParity &p = b.parity[bb];
    OutputPassDesc *output = b.output_created ? renderer_output_pass() : nullptr;
    GfxResource *target = output != nullptr ? p.presentation_target : p.scene_target;
    uint32_t w = output != nullptr ? output->width : b.guest_width;
    uint32_t h = output != nullptr ? output->height : b.guest_height;
    if (target == nullptr || w == 0 || h == 0) return;
    transition(list, target, GFX_STATE_PRESENT, GFX_STATE_RENDER_TARGET);
    uint32_t k = std::min(w / 16, h / 9);
    HostOverlayFrameInfo info{};
    info.x = (w - 16 * k) / 2;
    info.y = (h - 9 * k) / 2;
    info.width = 16 * k;
    info.height = 9 * k;
    info.render_width = b.render_width;
    info.render_height = b.render_height;
    info.target_width = w;
    info.target_height = h;
    info.mode = renderer_window_mode_name();
    info.statistics = b.stats_overlay;
    info.vsync = vsync_enabled();
    info.presented_rate = b.presented_rate;
    info.frame_rate = b.frame_rate;
    info.frame_time_ms = b.frame_time_ms;
    overlay->record(overlay->context, list, target, bb, &info);
    transition(list, target, GFX_STATE_RENDER_TARGET, GFX_STATE_PRESENT);
}

// The output pass draws the parity's scene target into its presentation target for a shown frame;
// a failed recording ends the device (the frame is closed but not submitted).
void record_output(GfxCommandList *list, uint32_t bb) {
    RendererBackend &b = g_renderer;
    OutputPassDesc *output = b.output_created ? renderer_output_pass() : nullptr;
    if (output == nullptr || b.present_flag == 0) return;
    RendererParity &p = b.parity[bb];
    if (output->record(output->context, list, p.scene_target, p.presentation_target, bb) != 0) {
        std::fprintf(stderr, "[OUTPUT] recording failed; closing output\n");
        b.device_lost = 1;
    }
}

int32_t close_recording(GfxCommandList *list) {
    g_renderer.recording_list = nullptr;
    return gfx_cmd_close(list);
}

// The frame readback buffer exists while frame dumps are pending: render size, 32-bit texels.
void create_dump_readback() {
    RendererBackend &b = g_renderer;
    FrameDumpState &d = g_frame_dump;
    if (b.dump_count == 0 || d.readback != nullptr || b.render_width == 0 || b.render_height == 0) return;
    uint32_t pitch = (b.render_width * 4 + 255) / 256 * 256;
    GfxResourceDesc desc{GFX_DIMENSION_BUFFER, static_cast<uint64_t>(pitch) * b.render_height, 1, 1, 1, 0, 1,
                         GFX_RESOURCE_FLAG_NONE};
    if (gfx_create_committed_resource(b.device, GFX_HEAP_READBACK, &desc, GFX_STATE_COPY_DEST, nullptr, &d.readback) < 0) {
        d.readback = nullptr;
        return;
    }
    d.row_pitch = pitch;
    d.width = b.render_width;
    d.height = b.render_height;
}

constexpr int UNREAD = -1000000;
int s_dump_mindraws = UNREAD;
int s_dump_every = UNREAD;

int env_once(int *cache, const char *name) {
    if (*cache == UNREAD) {
        const char *v = std::getenv(name);
        *cache = v != nullptr ? std::atoi(v) : 0;
    }
    return *cache;
}

// The skip countdown: a qualifying frame brings the dump one frame closer.
bool dump_qualifies() {
    const RendererBackend &b = g_renderer;
    int m = env_once(&s_dump_mindraws, "TROVEN_DUMP_MINDRAWS");
    return m < 1 || b.last_record_count >= static_cast<uint32_t>(m);
}

void dump_countdown() {
    RendererBackend &b = g_renderer;
    if (dump_qualifies() && b.dump_skip > 0 && b.dump_count > 0) b.dump_skip--;
}

// Whether this frame is dumped; a dumped frame's scene target is copied into the readback buffer
// and ends in the copy-source state.
bool record_frame_dump(GfxCommandList *list, uint32_t bb) {
    RendererBackend &b = g_renderer;
    int e = env_once(&s_dump_every, "TROVEN_DUMP_EVERY");
    FrameDumpState &d = g_frame_dump;
    if (b.dump_count == 0 || d.readback == nullptr || !dump_qualifies() || b.dump_skip != 0) return false;
    if (e > 1) b.dump_skip = static_cast<uint32_t>(e - 1);
    GfxResource *scene = b.parity[bb].scene_target;
    transition(list, scene, GFX_STATE_RENDER_TARGET, GFX_STATE_COPY_SOURCE);
    GfxCopyLocation dst{d.readback, GFX_COPY_FOOTPRINT, 0,
                        GfxFootprint{0, GFX_FORMAT_R8G8B8A8_UNORM, d.width, d.height, 1, d.row_pitch}};
    GfxCopyLocation src{scene, GFX_COPY_SUBRESOURCE, 0, GfxFootprint{}};
    gfx_cmd_copy_texture_region(list, &dst, 0, 0, 0, &src, nullptr);
    return true;
}

// The end of the frame: a packet for the worker (without a list when the frame was submitted
// already), or the synchronous copy, fence and present of a submitted frame.
void hand_off(GfxCommandList *list, uint32_t bb, uint64_t movie_tag) {
    RendererBackend &b = g_renderer;
    if (present_worker_running()) {
        present_packet_submit(bb, list, movie_tag);
        b.presented_frames++;
        b.frame_number++;
        return;
    }
    RendererParity &p = b.parity[bb];
    GfxResource *source = b.output_created ? p.presentation_target : p.scene_target;
    uint32_t current = present_ops.current_back_buffer();
    GfxResource *back = current < b.swap_buffer_count ? b.swap_buffers[current] : nullptr;
    bool copy = b.present_flag != 0 && back != nullptr && source != back;
    if (copy) {
        int32_t hr = record_backbuffer_copy(bb, source, back);
        if (hr < 0) {
            std::fprintf(stderr, "[GPUV] synchronous present copy failed (hr=%08X)\n", static_cast<uint32_t>(hr));
            b.device_lost = 1;
            return;
        }
        queue_submit(b.queue, nullptr, p.copy_list, 0);
    }
    if (b.native_swap_chain != 0) {
        p.fence_value = queue_fence_signal();
        if (p.fence_value == 0) {
            b.device_lost = 1;
            return;
        }
    }
    if (b.present_flag != 0) {
        double tp = stall_trace_begin();
        int32_t hr = present_ops.present(vsync_enabled());
        avsync_movie_present_log(movie_tag, hr);
        stall_trace_end("present", tp, static_cast<uint32_t>(hr));
        if (hr == 0 && (b.stats_overlay != 0 || b.fps_title != 0)) fps_title_update();
    }
    if (b.native_swap_chain == 0) {
        p.fence_value = queue_fence_signal();
        if (p.fence_value == 0) b.device_lost = 1;
    }
    b.back_buffer_index = present_ops.current_back_buffer();
    b.presented_frames++;
    b.frame_number++;
}

}  // namespace

void render_frame() {
    RendererBackend &b = g_renderer;
    if (lost() || b.ready == 0) return;

    // Phase 1: the pacing wait.
    if (present_poll(nullptr) != 0 && !lost()) {
        present_wait_free_slot();
        if (!queue_fence_wait(b.parity[renderer_back_buffer_index()].fence_value)) b.device_lost = 1;
        present_stall_log();
    }
    if (lost()) return;

    // Phase 2.
    const bool perf = debug_perf_on();
    DebugPerfFrame timing{};
    if (perf) timing.start = debug_perf_now();
    uint32_t bb = renderer_back_buffer_index();
    uint32_t rp = b.record_parity % b.parity_count;
    RendererParity &rec = b.parity[rp];
    GfxCommandList *list = rec.frame_list;

    // Phase 3: a frame without a full-screen display draw may show the last colour target.
    finish_check_full_screen();

    // Phases 4 and 5: window changes need the GPU idle (the waits are traced as "fence").
    const double fence_start = stall_trace_begin();
    bool ok = true;
    if (!present_worker_running()) {
        uint64_t m = 0;
        for (uint32_t i = 0; i < b.parity_count; ++i) m = std::max(m, b.parity[i].fence_value);
        ok = queue_fence_wait(m);
    }
    bool wants_exclusive = b.exclusive != 0 && b.window != nullptr &&
                           (window_mode_ops.flags(b.window) & SDL_WINDOW_INPUT_FOCUS) != 0 && !window_minimised();
    bool resize = b.resize_pending != 0 || b.mode_toggle != 0 || wants_exclusive ||
                  (b.swap_chain != nullptr && gfx_swapchain_resize_pending(b.swap_chain));
    if (ok && resize) {
        ok = present_drain();
        if (ok && b.native_swap_chain != 0) {
            uint64_t v = queue_fence_signal();
            ok = v != 0 && queue_fence_wait(v);
        }
    }
    stall_trace_end("fence", fence_start, 0);
    if (!ok) {
        b.device_lost = 1;
        frame_records_reset(0);
        return;
    }
    // Phase 6: the window-mode switch, then the resize it may ask for; frame generation hears of
    // either first.
    const FrameGenerationHook *fg = renderer_frame_generation();
    if (resize && fg != nullptr && fg->resize != nullptr) fg->resize(b.swap_chain);
    if (resize) switch_window_mode();
    resize_swap_chain();
    if (lost()) {
        frame_records_reset(0);
        return;
    }
    bb = renderer_back_buffer_index();

    // Phase 7: the parity's resources come back, the vertex program catches up, the list starts again.
    double mark = 0;
    if (perf) {
        mark = debug_perf_now();
        timing.fence = mark - timing.start;
    }
    retention_release(rp);
    if (perf) timing.flush = debug_perf_now() - mark;
    if (b.rsx != nullptr && g_main_vs.ready == 0 && b.rsx->vp_high_water >= 16) compile_vertex_program();
    create_dump_readback();
    int32_t hr = gfx_command_allocator_reset(rec.allocator);
    if (hr >= 0) hr = gfx_cmd_reset(list, rec.allocator);
    if (hr < 0) {
        std::fprintf(stderr, "[GPUV] frame slot reset failed (hr=%08X)\n", static_cast<uint32_t>(hr));
        b.device_lost = 1;
        return;
    }
    b.recording_list = list;
    legacy_atlas_upload(list, rp);

    // Phase 8: the statistics and filters may rewrite the record list.
    if (b.draw_count != 0) b.replay_frames++;
    debug_filter_records();
    if (perf) mark = debug_perf_now();

    // Phase 9: off-screen colour targets and depth surfaces.
    if (!replay_targets_prepare(list)) {
        close_recording(list);
        frame_records_reset(0);
        return;
    }

    // Phase 10: views, pipelines and sampler tables of every record. A sampler heap that cannot be
    // made ends the frame unsubmitted, without losing the device.
    if (!replay_prepare(list, rp)) {
        close_recording(list);
        frame_records_reset(0);
        return;
    }

    if (perf) timing.prepass = debug_perf_now() - mark;

    // Phase 11: the scene target, cleared.
    RendererParity &target = b.parity[bb];
    GfxCpuHandle rtv{b.bb_rtv_start.ptr + bb * b.rtv_increment};
    transition(list, target.scene_target, GFX_STATE_PRESENT, GFX_STATE_RENDER_TARGET);
    gfx_cmd_set_render_targets(list, 1, &rtv, false, &b.dsv_start);
    gfx_cmd_clear_rtv(list, rtv, b.clear_color, 0, nullptr);
    // The scene uses the depth buffer's render-size corner only (its viewport and scissor); clearing
    // just that keeps a large depth buffer from costing a full clear each frame.
    GfxRect sc{0, 0, static_cast<int32_t>(b.render_width), static_cast<int32_t>(b.render_height)};
    gfx_cmd_clear_dsv(list, b.dsv_start, GFX_CLEAR_DEPTH | GFX_CLEAR_STENCIL, 1.0f, 0, 1, &sc);
    GfxViewport vp{0, 0, static_cast<float>(b.render_width), static_cast<float>(b.render_height), 0, 1};
    gfx_cmd_set_viewports(list, 1, &vp);
    gfx_cmd_set_scissor_rects(list, 1, &sc);

    // Phase 12: the legacy records with the fixed pipelines, then the vertex-program records.
    legacy_pass(list, rp);
    replay_passes(list, rp, bb);

    // Phase 13: diagnostics and the PERF report.
    debug_frame_diagnostics();
    if (perf) {
        timing.records = std::min(b.draw_count, DRAW_RECORD_LIMIT);
        timing.vertices = b.frame_vertex_count;
        timing.vb_bytes = b.compact_vb_bytes;
        timing.ib_bytes = b.compact_ib_bytes;
    }

    // Phase 14: the records are done with; the next frame records into the next parity.
    b.last_record_count = std::min(b.draw_count, DRAW_RECORD_LIMIT);
    if (draw_record_observer != nullptr) draw_record_observer(b.draw_records, b.last_record_count, rp);
    frame_records_reset(0);
    b.record_parity = (b.record_parity + 1) % b.parity_count;

    // Phase 15: the pictures over the scene, the dump, present state, the output pass and the
    // overlay, the capture decisions, close, the synchronous submission and its writes, hand-off.
    finish_save_target(list);
    dump_countdown();
    finish_guest_framebuffer(list, bb);
    finish_composite(list, bb);
    uint64_t movie_tag = finish_movie_plane(list, bb);
    bool dumped = record_frame_dump(list, bb);
    if (!dumped) screen_copy_update(list, bb);
    transition(list, target.scene_target, dumped ? GFX_STATE_COPY_SOURCE : GFX_STATE_RENDER_TARGET, GFX_STATE_PRESENT);
    record_output(list, bb);
    // A frame that will not be submitted (the output pass or a retention list failed) gets nothing
    // more over it, and no capture is counted or trigger file consumed for it.
    FinishCaptures captures{};
    if (!lost()) {
        record_overlay(list, bb);
        captures = finish_decide_captures();
    }
    hr = close_recording(list);
    if (hr < 0) {
        std::fprintf(stderr, "[GPUV] command list close failed (hr=%08X)\n", static_cast<uint32_t>(hr));
        b.device_lost = 1;
        return;
    }
    if (lost()) return;
    // Without the worker, and for diagnostics that read what the frame drew, the frame is submitted
    // here (after the worker's earlier packets); the worker then gets it without a list.
    const double submit_start = stall_trace_begin();
    const char *phase = "close";
    const bool screen_dump = g_screen_copy.dump_pending;
    if (!present_worker_running() || dumped || screen_dump || finish_needs_sync(captures)) {
        present_wait_worker();
        if (lost()) return;
        queue_submit(b.queue, list, nullptr, 0);
        list = nullptr;
        phase = "submit";
    }
    stall_trace_end(phase, submit_start, 0);
    if (screen_dump) {
        g_screen_copy.dump_pending = false;
        gpu_wait_idle();
        g_frame_dump.label = "screencopy";
        frame_dump_bmp();
        g_frame_dump.label = nullptr;
    }
    if (dumped) {
        gpu_wait_idle();
        frame_dump_bmp();
        b.dump_count--;
    }
    finish_write_diagnostics(captures, bb, dumped || screen_dump, nullptr);
    hand_off(list, bb, movie_tag);
    if (perf) debug_perf_frame(timing);
}

void replay_driver_release() {
    finish_release();
    legacy_release();
}

void replay_driver_reset_switches() {
    s_dump_mindraws = UNREAD;
    s_dump_every = UNREAD;
    finish_reset_for_tests();
    debug_reset_for_tests();
}
