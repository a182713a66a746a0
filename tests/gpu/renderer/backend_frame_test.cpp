// The renderer on lavapipe, headless under SDL's dummy driver, with validation and synchronization
// validation on from start-up to shut-down: frames through the present worker and synchronously,
// what a frame without display content leaves on screen, a fake host overlay drawing an uploaded
// BGRA canvas, the shut-down order, the pipeline library across runs, a real upload-stream growth,
// retention, the window messages SDL events become, and the window-input sample the pump publishes.
#include "gpu/backend.h"
#include "gpu/renderer/backend_slots.h"
#include "gpu/renderer/renderer.h"
#include "gpu/renderer/renderer_services.h"
#include "gpu/rsx/rsx_state.h"
#include "gpu/window_input.h"
#include "platform/platform_event.h"
#include "platform/platform_file.h"
#include "tests/gpu/gfx/gfx_test_util.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Paced {
    int calls = 0;
    FlipRecord last{};
};
// Written by the present worker, which paces a frame after it has handed the frame back (so a
// drain may return before the call): read under the lock, waiting for the calls a test expects.
std::mutex s_paced_lock;
std::condition_variable s_paced_changed;
Paced s_paced;

void cap(double, double, const FlipRecord *r) {
    std::lock_guard<std::mutex> hold(s_paced_lock);
    s_paced.calls++;
    s_paced.last = *r;
    s_paced_changed.notify_all();
}

// The pacing calls so far, once there are at least `calls` of them (or after 10 s).
Paced paced_after(int calls) {
    std::unique_lock<std::mutex> hold(s_paced_lock);
    s_paced_changed.wait_for(hold, std::chrono::seconds(10), [calls] { return s_paced.calls >= calls; });
    return s_paced;
}

std::string temp_folder(const char *name) {
    fs::path p = fs::temp_directory_path() / (std::string("vextor_") + name + "_" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p.string();
}

class BackendFrame : public ::testing::Test {
protected:
    std::string cache;
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        unsetenv("PS3_WINDOW_MODE");
        unsetenv("PS3_FRAME_GEN");
        unsetenv("PS3_RENDER_RESOLUTION");
        cache = temp_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        setenv("PS3_SHADERCACHE", cache.c_str(), 1);
        gfx_debug_reset_counts();
        gfx_debug_require(true, true);
        std::lock_guard<std::mutex> hold(s_paced_lock);
        s_paced = Paced{};
    }
    void TearDown() override {
        backend_shutdown();
        register_output_pass(nullptr);
        register_host_overlay(nullptr);
        gfx_test_expect_clean();
        fs::remove_all(cache);
    }
    // The guest's colour clear of the display surface with no records: the clear colour.
    static void clear_colour(uint32_t argb) {
        SlotSurface none{};
        backend_clear_surface(&none, 0xF0, argb, 1.0f, 0);
    }
    static uint32_t presented_pixel(uint32_t x, uint32_t y) {
        std::vector<uint8_t> px;
        uint32_t w = 0;
        uint32_t h = 0;
        EXPECT_EQ(gfx_swapchain_read_presented(g_renderer.swap_chain, &px, &w, &h), GFX_OK);
        if (px.empty() || x >= w || y >= h) return 0;
        return gfx_test_pixel(px, w, x, y);
    }
    static void add_record(uint32_t rt_offset) {
        DrawRecord &r = g_renderer.draw_records[g_renderer.draw_count++];
        std::memset(static_cast<void *>(&r), 0, sizeof r);
        r.compact_format = 1;
        r.color_mask = 0xF;
        r.rt_offset = rt_offset;
    }
};

TEST_F(BackendFrame, GuestFlipsThroughTheWorkerShowTheClearColour) {
    setenv("RSX_ACCUM_FRAME", "1", 1);
    testing::internal::CaptureStdout();
    ASSERT_EQ(backend_init(1280, 720, "test"), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[D3D12] Backend ready: 1280x720"), std::string::npos) << out;
    EXPECT_NE(out.find("pipeline=ready"), std::string::npos) << out;
    EXPECT_STREQ(backend_name(), "Vulkan");
    ASSERT_EQ(present_worker_start(cap), 1);

    clear_colour(0xFF204080u);
    FlipRecord flip{1, 0, 0, 0};
    EXPECT_EQ(backend_guest_flip(nullptr, &flip), 1);
    ASSERT_TRUE(present_drain());
    EXPECT_EQ(presented_pixel(640, 360), 0xFF804020u);
    Paced paced = paced_after(1);
    EXPECT_EQ(paced.calls, 1);
    EXPECT_EQ(paced.last.flip, 1u);

    // A flip whose records only draw off screen is replayed but not presented: the image stays.
    clear_colour(0xFF00FF00u);
    add_record(0x100000);
    flip.flip = 2;
    backend_guest_flip(nullptr, &flip);
    ASSERT_TRUE(present_drain());
    EXPECT_EQ(presented_pixel(10, 10), 0xFF804020u);
    EXPECT_EQ(g_renderer.draw_count, 0u);

    // On-screen content, then an empty flip: nothing is replayed for the empty one.
    add_record(0);
    flip.flip = 3;
    backend_guest_flip(nullptr, &flip);
    ASSERT_TRUE(present_drain());
    EXPECT_EQ(presented_pixel(10, 10), 0xFF00FF00u);
    uint64_t frames = g_renderer.presented_frames;
    flip.flip = 4;
    backend_guest_flip(nullptr, &flip);
    EXPECT_EQ(g_renderer.presented_frames, frames);

    // Several frames in a row cycle the three parities.
    for (uint32_t i = 0; i < 5; ++i) {
        add_record(0);
        flip.flip = 5 + i;
        backend_guest_flip(nullptr, &flip);
    }
    ASSERT_TRUE(present_drain());
    EXPECT_EQ(g_renderer.presented_frames, frames + 5);
}

// The guest's colour clear through the method handler and the installed table, then a flip.
TEST_F(BackendFrame, AGuestColourClearReachesTheScreen) {
    setenv("RSX_ACCUM_FRAME", "1", 1);
    ASSERT_EQ(backend_init(1280, 720, "test"), 0);
    ASSERT_NE(rsx_backend, nullptr);
    EXPECT_EQ(rsx_backend->context, static_cast<void *>(&g_renderer));
    EXPECT_EQ(rsx_backend->set_color_mask, nullptr);
    EXPECT_EQ(rsx_backend->set_alpha_test, nullptr);
    present_worker_start(cap);
    RsxState *st = rsx_state();
    rsx_state_init(st);
    rsx_method(st, 0x1D90, 0xFF3366CCu);  // clear colour, ARGB
    rsx_method(st, 0x1D94, 0xF0);         // clear the colour channels
    FlipRecord flip{1, 0, 0, 0};
    backend_guest_flip(nullptr, &flip);
    ASSERT_TRUE(present_drain());
    EXPECT_EQ(presented_pixel(640, 360), 0xFFCC6633u);
    backend_shutdown();
    EXPECT_EQ(rsx_backend, nullptr);
}

TEST_F(BackendFrame, SynchronousPresentationWithoutTheWorker) {
    setenv("RSX_ACCUM_FRAME", "0", 1);
    ASSERT_EQ(backend_init(1280, 720, "test"), 0);
    EXPECT_EQ(present_worker_start(cap), 0);
    clear_colour(0xFF0000FFu);
    FlipRecord flip{1, 0, 0, 0};
    EXPECT_EQ(backend_guest_flip(nullptr, &flip), 0);
    EXPECT_EQ(presented_pixel(1279, 719), 0xFFFF0000u);
    clear_colour(0xFFFFFFFFu);
    add_record(0);
    flip.flip = 2;
    backend_guest_flip(nullptr, &flip);
    EXPECT_EQ(presented_pixel(0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(paced_after(0).calls, 0);  // the frame clock paces synchronous frames itself
}

// A host overlay made of the layer's objects: a BGRA canvas (left texel opaque red, right texel
// transparent) drawn premultiplied over the content rectangle.
struct CanvasOverlay {
    GfxDevice *device = nullptr;
    GfxRootSignature *root = nullptr;
    GfxPipeline *pipeline = nullptr;
    GfxDescriptorHeap *srv = nullptr;
    GfxDescriptorHeap *rtv = nullptr;
    GfxResource *texture = nullptr;
    GfxResource *upload = nullptr;
    bool uploaded = false;
    std::vector<uint32_t> messages;
    std::vector<std::string> calls;
    bool device_alive_at_destroy = false;
};
CanvasOverlay s_overlay;

constexpr const char *CANVAS_HLSL = R"(
Texture2D canvas : register(t0);
SamplerState canvas_sampler : register(s0);
struct VSOut { float4 pos : SV_Position; float2 uv : TEXCOORD0; };
VSOut vs_main(uint id : SV_VertexID) {
    VSOut o;
    float2 t = float2((id << 1) & 2, id & 2);
    o.pos = float4(t.x * 2.0 - 1.0, 1.0 - t.y * 2.0, 0.0, 1.0);
    o.uv = t;
    return o;
}
float4 ps_main(VSOut i) : SV_Target { return canvas.Sample(canvas_sampler, i.uv); }
)";

int overlay_init(uint64_t, GfxDevice *device, GfxQueue *, uint32_t, uint32_t, uint32_t, uint32_t) {
    CanvasOverlay &o = s_overlay;
    o.calls.push_back("init");
    o.device = device;
    GfxDescriptorRange range{GFX_RANGE_SRV, 1, 0, 0, 0};
    GfxRootParameter p{};
    p.type = GFX_ROOT_PARAM_TABLE;
    p.visibility = GFX_VISIBILITY_PIXEL;
    p.num_ranges = 1;
    p.ranges = &range;
    GfxStaticSampler s{};
    s.filter = GFX_FILTER_MIN_MAG_MIP_POINT;
    s.address_u = s.address_v = s.address_w = GFX_ADDRESS_CLAMP;
    s.max_lod = 1000.0f;
    s.visibility = GFX_VISIBILITY_PIXEL;
    GfxRootSignatureDesc rd{1, &p, 1, &s, 0};
    std::vector<uint8_t> blob;
    if (gfx_serialize_root_signature(&rd, &blob, nullptr) < 0) return -1;
    if (gfx_create_root_signature(device, blob.data(), blob.size(), &o.root) < 0) return -1;
    std::vector<uint32_t> vs = gfx_test_compile(CANVAS_HLSL, "vs_5_0", "vs_main");
    std::vector<uint32_t> ps = gfx_test_compile(CANVAS_HLSL, "ps_5_0", "ps_main");
    GfxGraphicsPipelineDesc d{};
    d.root_signature = o.root;
    d.vs = {vs.data(), vs.size() * 4};
    d.ps = {ps.data(), ps.size() * 4};
    d.blend.render_target[0] = GfxRenderTargetBlend{1, 0, GFX_BLEND_ONE, GFX_BLEND_INV_SRC_ALPHA, GFX_BLEND_OP_ADD,
                                                    GFX_BLEND_ONE, GFX_BLEND_INV_SRC_ALPHA, GFX_BLEND_OP_ADD,
                                                    GFX_LOGIC_OP_NOOP, GFX_COLOR_WRITE_ALL};
    d.sample_mask = 0xFFFFFFFFu;
    d.rasterizer = GfxRasterizerDesc{GFX_FILL_SOLID, GFX_CULL_NONE, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    d.primitive_topology_type = GFX_TOPOLOGY_TYPE_TRIANGLE;
    d.num_render_targets = 1;
    d.rtv_formats[0] = GFX_FORMAT_R8G8B8A8_UNORM;
    d.sample_count = 1;
    if (gfx_create_graphics_pipeline(device, &d, &o.pipeline) < 0) return -1;
    gfx_create_descriptor_heap(device, GFX_HEAP_TYPE_CBV_SRV_UAV, 2, GFX_HEAP_FLAG_SHADER_VISIBLE, &o.srv);
    gfx_create_descriptor_heap(device, GFX_HEAP_TYPE_RTV, 1, 0, &o.rtv);
    o.texture = gfx_test_texture(device, 2, 1, GFX_FORMAT_B8G8R8A8_UNORM, 0, GFX_STATE_COPY_DEST);
    o.upload = gfx_test_buffer(device, GFX_HEAP_UPLOAD, 256);
    uint8_t *m = nullptr;
    gfx_resource_map(o.upload, reinterpret_cast<void **>(&m));
    const uint8_t texels[8] = {0, 0, 255, 255, 0, 0, 0, 0};  // BGRA: red, then transparent
    std::memcpy(m, texels, sizeof texels);
    GfxSrvDesc sd{GFX_FORMAT_B8G8R8A8_UNORM, GFX_SRV_DIMENSION_TEXTURE2D, GFX_DEFAULT_COMPONENT_MAPPING, 0, 1, 0, 0, 0};
    gfx_create_srv(device, o.texture, &sd, gfx_descriptor_heap_cpu_start(o.srv));
    return 0;
}

int overlay_record(uint64_t, GfxCommandList *list, GfxResource *target, uint32_t, const HostOverlayFrameInfo *info) {
    CanvasOverlay &o = s_overlay;
    if (!o.uploaded) {
        GfxCopyLocation dst{o.texture, GFX_COPY_SUBRESOURCE, 0, {}};
        GfxCopyLocation src{o.upload, GFX_COPY_FOOTPRINT, 0, {0, GFX_FORMAT_B8G8R8A8_UNORM, 2, 1, 1, 256}};
        gfx_cmd_copy_texture_region(list, &dst, 0, 0, 0, &src, nullptr);
        gfx_test_transition(list, o.texture, GFX_STATE_COPY_DEST, GFX_STATE_PIXEL_SHADER_RESOURCE);
        o.uploaded = true;
    }
    GfxCpuHandle rtv = gfx_descriptor_heap_cpu_start(o.rtv);
    gfx_create_rtv(o.device, target, nullptr, rtv);
    gfx_cmd_set_render_targets(list, 1, &rtv, false, nullptr);
    GfxViewport vp{static_cast<float>(info->x), static_cast<float>(info->y), static_cast<float>(info->width),
                   static_cast<float>(info->height), 0, 1};
    GfxRect sc{static_cast<int32_t>(info->x), static_cast<int32_t>(info->y),
               static_cast<int32_t>(info->x + info->width), static_cast<int32_t>(info->y + info->height)};
    gfx_cmd_set_viewports(list, 1, &vp);
    gfx_cmd_set_scissor_rects(list, 1, &sc);
    gfx_cmd_set_root_signature(list, o.root);
    gfx_cmd_set_descriptor_heaps(list, 1, &o.srv);
    gfx_cmd_set_root_table(list, 0, gfx_descriptor_heap_gpu_start(o.srv));
    gfx_cmd_set_pipeline(list, o.pipeline);
    gfx_cmd_set_topology(list, GFX_TOPOLOGY_TRIANGLELIST);
    gfx_cmd_draw(list, 3, 1, 0, 0);
    o.calls.push_back("record");
    return 0;
}

int overlay_message(uint64_t, uint32_t message, uint64_t wparam, int64_t) {
    // Keys keep their VK code beside the message.
    s_overlay.messages.push_back(message == 0x0100 ? (message << 16) | static_cast<uint32_t>(wparam) : message);
    return 0;
}

void overlay_destroy(uint64_t) {
    CanvasOverlay &o = s_overlay;
    o.calls.push_back("overlay-destroy");
    o.device_alive_at_destroy = g_renderer.device != nullptr;
    gfx_resource_release(o.texture);
    gfx_resource_release(o.upload);
    gfx_descriptor_heap_release(o.srv);
    gfx_descriptor_heap_release(o.rtv);
    gfx_pipeline_release(o.pipeline);
    gfx_root_signature_release(o.root);
    o.texture = o.upload = nullptr;
    o.srv = o.rtv = nullptr;
    o.pipeline = nullptr;
    o.root = nullptr;
    o.uploaded = false;
}

TEST_F(BackendFrame, HostOverlayDrawsItsCanvasOverTheFrame) {
    s_overlay = CanvasOverlay{};
    HostOverlayOps ops{7, overlay_init, overlay_record, overlay_message, overlay_destroy};
    ASSERT_EQ(register_host_overlay(&ops), 0);
    setenv("RSX_ACCUM_FRAME", "1", 1);
    ASSERT_EQ(backend_init(1280, 720, "test"), 0);
    EXPECT_TRUE(g_renderer.overlay_ready);
    EXPECT_EQ(register_host_overlay(nullptr), -1);  // the device exists
    present_worker_start(cap);
    clear_colour(0xFF0000FFu);  // blue
    FlipRecord flip{1, 0, 0, 0};
    backend_guest_flip(nullptr, &flip);
    ASSERT_TRUE(present_drain());
    EXPECT_EQ(presented_pixel(100, 300), 0xFF0000FFu);   // the canvas's red half
    EXPECT_EQ(presented_pixel(1000, 300), 0xFFFF0000u);  // its transparent half shows the blue
    backend_shutdown();
    EXPECT_TRUE(s_overlay.device_alive_at_destroy);
    EXPECT_EQ(s_overlay.calls.front(), "init");
    EXPECT_EQ(s_overlay.calls.back(), "overlay-destroy");
}

struct OutputFake {
    std::vector<std::string> calls;
    bool device_alive = false;
    uint32_t width = 0, height = 0;
};
OutputFake s_output;

int output_create(void *, GfxDevice *, GfxQueue *, uint32_t, uint32_t, uint32_t w, uint32_t h) {
    s_output.calls.push_back("output-create");
    s_output.width = w;
    s_output.height = h;
    return 0;
}
int output_record(void *, GfxCommandList *, GfxResource *, GfxResource *, uint32_t) {
    s_output.calls.push_back("output-record");
    return 0;
}
void output_destroy(void *) {
    s_output.calls.push_back("output-destroy");
    s_output.device_alive = g_renderer.device != nullptr;
}

TEST_F(BackendFrame, ShutDownReleasesThePassesBeforeTheDevice) {
    s_output = OutputFake{};
    s_overlay = CanvasOverlay{};
    OutputPassDesc out{1280, 720, nullptr, output_create, output_record, output_destroy, nullptr, nullptr, nullptr};
    ASSERT_EQ(register_output_pass(&out), 0);
    HostOverlayOps ops{7, overlay_init, overlay_record, overlay_message, overlay_destroy};
    ASSERT_EQ(register_host_overlay(&ops), 0);
    setenv("RSX_ACCUM_FRAME", "1", 1);
    ASSERT_EQ(backend_init(1280, 720, "test"), 0);
    // The presentation size is the window's client area (the dummy display shrinks the window).
    int cw = 0;
    int ch = 0;
    SDL_GetWindowSize(g_renderer.window, &cw, &ch);
    EXPECT_EQ(s_output.width, static_cast<uint32_t>(cw));
    EXPECT_EQ(s_output.height, static_cast<uint32_t>(ch));
    present_worker_start(cap);
    FlipRecord flip{1, 0, 0, 0};
    backend_guest_flip(nullptr, &flip);
    backend_shutdown();
    EXPECT_TRUE(s_output.device_alive);
    EXPECT_TRUE(s_overlay.device_alive_at_destroy);
    // The presented frame went through the pass's record step.
    ASSERT_EQ(s_output.calls.size(), 3u);
    EXPECT_EQ(s_output.calls[1], "output-record");
    EXPECT_EQ(s_output.calls[2], "output-destroy");
    // The backend comes up again after its shut-down.
    register_output_pass(nullptr);
    register_host_overlay(nullptr);
    ASSERT_EQ(backend_init(1280, 720, "again"), 0);
}

TEST_F(BackendFrame, PipelineLibraryIsSavedLoadedAndRefusedWhenForeign) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(backend_init(1280, 720, "run1"), 0);
    EXPECT_EQ(pso_library_stored(), 4u);
    backend_shutdown();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[PSOLIB] hits=0 stored=4 saved="), std::string::npos) << err;
    std::string file = cache + "/pso_v1_" + g_adapter_pipeline_id + ".bin";
    std::vector<uint8_t> first;
    ASSERT_TRUE(platform_file_read_all(file, &first));
    ASSERT_FALSE(first.empty());
    auto mtime = fs::last_write_time(file);

    // A second run loads every pipeline and leaves the file as it was.
    testing::internal::CaptureStderr();
    ASSERT_EQ(backend_init(1280, 720, "run2"), 0);
    EXPECT_EQ(pso_library_hits(), 4u);
    EXPECT_EQ(pso_library_stored(), 0u);
    backend_shutdown();
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[PSOLIB] hits=4 stored=0 saved=0 bytes"), std::string::npos) << err;
    std::vector<uint8_t> second;
    ASSERT_TRUE(platform_file_read_all(file, &second));
    EXPECT_EQ(first, second);
    EXPECT_EQ(fs::last_write_time(file), mtime);

    // Another device's file (vendor word changed) and a damaged one: rejected, pipelines built.
    for (int damage = 0; damage < 2; ++damage) {
        std::vector<uint8_t> bad = first;
        if (damage == 0) {
            bad[8] ^= 0x55;
        } else {
            bad.resize(bad.size() / 2);
        }
        ASSERT_TRUE(platform_file_replace_atomic(file, bad.data(), bad.size()));
        testing::internal::CaptureStderr();
        ASSERT_EQ(backend_init(1280, 720, "foreign"), 0);
        EXPECT_EQ(g_renderer.pipeline_ready, 1u);
        backend_shutdown();
        err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[PSOLIB] rejected disk blob"), std::string::npos) << err;
        EXPECT_NE(err.find("stored=4"), std::string::npos) << err;
    }

    // Files of 0 bytes and of 64 MiB + 1 are not read.
    for (size_t size : {size_t{0}, (size_t{64} << 20) + 1}) {
        std::vector<uint8_t> blob(size, 0);
        ASSERT_TRUE(platform_file_replace_atomic(file, blob.data(), blob.size()));
        testing::internal::CaptureStderr();
        ASSERT_EQ(backend_init(1280, 720, "size"), 0);
        backend_shutdown();
        err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("(0 bytes loaded)"), std::string::npos) << err;
        EXPECT_EQ(err.find("rejected"), std::string::npos) << err;
    }
}

TEST_F(BackendFrame, UploadStreamGrowthKeepsItsPrefixAndRetainsTheOldBuffer) {
    ASSERT_EQ(backend_init(1280, 720, "test"), 0);
    UploadStream &s = g_renderer.parity[0].index_stream;
    ASSERT_EQ(s.capacity, UPLOAD_INDEX_INITIAL);
    for (uint32_t i = 0; i < (1u << 20); ++i) s.mapped[i] = static_cast<uint8_t>(i * 31 + 7);
    GfxResource *old = s.buffer;
    g_renderer.record_parity = 0;
    uint64_t retained = retention_test_count(0);
    ASSERT_EQ(upload_stream_reserve(&s, 1u << 20, (8u << 20) + 1, UPLOAD_INDEX_INITIAL), 1);
    EXPECT_EQ(s.capacity, 16u << 20);
    EXPECT_NE(s.buffer, old);
    for (uint32_t i = 0; i < (1u << 20); ++i) ASSERT_EQ(s.mapped[i], static_cast<uint8_t>(i * 31 + 7)) << i;
    EXPECT_EQ(retention_test_count(0), retained + 1);
    retention_release(0);
    EXPECT_EQ(retention_test_count(0), 0u);
}

TEST_F(BackendFrame, RetentionListsGrowByDoublingAndReleaseWithTheirParity) {
    ASSERT_EQ(backend_init(1280, 720, "test"), 0);
    gpu_wait_idle();
    retention_release(2);
    g_renderer.record_parity = 2;
    std::vector<GfxResource *> made;
    for (int i = 0; i < 65; ++i) {
        GfxResource *r = gfx_test_buffer(g_renderer.device, GFX_HEAP_UPLOAD, 256);
        gfx_resource_addref(r);
        made.push_back(r);
        GfxResource *handed = r;
        ASSERT_EQ(retain_in_flight(&handed, nullptr), 1);
        EXPECT_EQ(handed, nullptr);
        if (i == 0) {
            EXPECT_EQ(retention_test_capacity(2), 64u);
        }
    }
    EXPECT_EQ(retention_test_capacity(2), 128u);
    EXPECT_EQ(gfx_resource_refcount(made[0]), 2u);
    retention_release(1);  // another parity's release keeps them
    EXPECT_EQ(gfx_resource_refcount(made[0]), 2u);
    retention_release(2);
    EXPECT_EQ(gfx_resource_refcount(made[0]), 1u);
    EXPECT_EQ(retention_test_capacity(2), 128u);
    for (GfxResource *r : made) gfx_resource_release(r);
}

void push_key(SDL_Scancode sc, SDL_Keycode sym, bool repeat) {
    SDL_Event ev{};
    ev.type = SDL_KEYDOWN;
    ev.key.windowID = SDL_GetWindowID(g_renderer.window);
    ev.key.state = SDL_PRESSED;
    ev.key.repeat = repeat ? 1 : 0;
    ev.key.keysym.scancode = sc;
    ev.key.keysym.sym = sym;
    SDL_PushEvent(&ev);
}

void push_window(Uint8 event) {
    SDL_Event ev{};
    ev.type = SDL_WINDOWEVENT;
    ev.window.windowID = SDL_GetWindowID(g_renderer.window);
    ev.window.event = event;
    SDL_PushEvent(&ev);
}

TEST_F(BackendFrame, WindowEventsBecomeTheRendererMessages) {
    s_overlay = CanvasOverlay{};
    HostOverlayOps ops{7, overlay_init, overlay_record, overlay_message, overlay_destroy};
    ASSERT_EQ(register_host_overlay(&ops), 0);
    ASSERT_EQ(backend_init(1280, 720, "test"), 0);
    ASSERT_NE(g_renderer.window, nullptr);

    // F11: one toggle per press, repeats ignored; F12 flips the statistics with a ready overlay. Neither
    // reaches the overlay; other keys do, as WM_KEYDOWN with their VK code.
    push_key(SDL_SCANCODE_F11, SDLK_F11, false);
    push_key(SDL_SCANCODE_F11, SDLK_F11, true);
    push_key(SDL_SCANCODE_F11, SDLK_F11, true);
    push_key(SDL_SCANCODE_F12, SDLK_F12, false);
    push_key(SDL_SCANCODE_A, SDLK_a, false);
    EXPECT_EQ(pump_messages(), 0);
    EXPECT_EQ(g_renderer.mode_toggle, 1);
    EXPECT_EQ(g_renderer.stats_overlay, 1u);
    push_key(SDL_SCANCODE_F11, SDLK_F11, false);
    EXPECT_EQ(pump_messages(), 0);
    EXPECT_EQ(g_renderer.mode_toggle, 0);
    std::vector<uint32_t> keys;
    for (uint32_t m : s_overlay.messages)
        if ((m >> 16) == 0x0100) keys.push_back(m & 0xFFFF);
    EXPECT_EQ(keys, (std::vector<uint32_t>{'A'}));  // WM_KEYDOWN of 'A' only

    // The wheel: 120 units per notch, also offered to the overlay.
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.windowID = SDL_GetWindowID(g_renderer.window);
    wheel.wheel.y = -2;
    SDL_PushEvent(&wheel);
    EXPECT_EQ(pump_messages(), 0);
    EXPECT_EQ(take_mouse_wheel(), -240);
    EXPECT_EQ(s_overlay.messages.back(), 0x020Au);

    // A cursor request from another thread arrives as an event the pump takes.
    std::thread other([] { set_cursor_capture(1); });
    other.join();
    EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_USEREVENT, SDL_LASTEVENT), 1);
    EXPECT_EQ(pump_messages(), 0);
    EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_USEREVENT, SDL_LASTEVENT), 0);
    set_cursor_capture(1);  // unchanged: nothing posted
    EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_USEREVENT, SDL_LASTEVENT), 0);
    set_cursor_capture(0);

    // A size change asks for a resize; the close box marks the device lost and keeps the window.
    push_window(SDL_WINDOWEVENT_SIZE_CHANGED);
    EXPECT_EQ(pump_messages(), 0);
    EXPECT_EQ(g_renderer.resize_pending, 1u);
    push_window(SDL_WINDOWEVENT_CLOSE);
    EXPECT_EQ(pump_messages(), -1);
    EXPECT_NE(g_renderer.window, nullptr);
    EXPECT_EQ(pump_messages(), -1);

    // A quit request ends the pump too.
    g_renderer.device_lost = 0;
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    EXPECT_EQ(pump_messages(), -1);
    EXPECT_EQ(pump_messages(), 0);
}

TEST_F(BackendFrame, EveryPumpPublishesTheWindowInputSampleAndAppliesItsRequests) {
    ASSERT_EQ(backend_init(1280, 720, "test"), 0);
    ASSERT_NE(g_renderer.window, nullptr);
    int w = 0;
    int h = 0;
    SDL_GetWindowSize(g_renderer.window, &w, &h);
    WindowInputSample s;
    window_input_sample(&s);
    uint64_t pumps = s.pumps;
    EXPECT_EQ(pump_messages(), 0);
    window_input_sample(&s);
    EXPECT_EQ(s.pumps, pumps + 1);
    EXPECT_EQ(s.window_id, SDL_GetWindowID(g_renderer.window));
    EXPECT_EQ(s.client_width, w);
    EXPECT_EQ(s.client_height, h);

    // A cursor move asked for on another thread happens at the next pump, also inside a present
    // wait's pumping, and the sample shows its target.
    uint32_t warps = s.warps;
    std::thread([] { window_input_request_warp(100, 50); }).join();
    EXPECT_EQ(pump_messages(), 0);
    window_input_sample(&s);
    EXPECT_EQ(s.warps, warps + 1);
    EXPECT_EQ(s.cursor_x, 100);
    EXPECT_EQ(s.cursor_y, 50);
    window_input_request_warp(200, 60);
    PlatformEvent done;
    platform_event_init(&done, true, false);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        platform_event_set(&done);
    });
    pump_messages_wait(&done);
    setter.join();
    window_input_sample(&s);
    EXPECT_EQ(s.warps, warps + 2);
    EXPECT_EQ(s.cursor_x, 200);

    // The checkpoint keys come from the sample: F5 and F9 only with keyboard focus.
    WindowInputSample fake{};
    fake.window_id = s.window_id;
    fake.focus = 1;
    fake.keys[0x74 >> 5] |= 1u << (0x74 & 31);
    window_input_override(&fake);
    bool f5 = false;
    bool f9 = true;
    EXPECT_TRUE(backend_checkpoint_keys(&f5, &f9));
    EXPECT_TRUE(f5);
    EXPECT_FALSE(f9);
    fake.focus = 0;
    window_input_override(&fake);
    f5 = true;
    EXPECT_FALSE(backend_checkpoint_keys(&f5, &f9));
    EXPECT_FALSE(f5);
    window_input_override(nullptr);

    // A close request from another thread closes the window at the next pump, as its close box does.
    std::thread([] { window_input_request_close(); }).join();
    EXPECT_EQ(pump_messages(), -1);
    EXPECT_NE(g_renderer.window, nullptr);
    g_renderer.device_lost = 0;
    EXPECT_EQ(pump_messages(), 0);

    // A pump that ends in a quit request publishes too; after shut-down the sample has no window.
    window_input_sample(&s);
    pumps = s.pumps;
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    EXPECT_EQ(pump_messages(), -1);
    window_input_sample(&s);
    EXPECT_EQ(s.pumps, pumps + 1);
    backend_shutdown();
    window_input_sample(&s);
    EXPECT_EQ(s.window_id, 0u);
    EXPECT_FALSE(backend_checkpoint_keys(&f5, &f9));
}

TEST_F(BackendFrame, F12WithoutAReadyOverlayAndF11WithoutASwapChainDoNothing) {
    std::memset(static_cast<void *>(&g_renderer), 0, sizeof g_renderer);
    EXPECT_EQ(renderer_wndproc(0x0100, 0x7B, 1), 0);
    EXPECT_EQ(g_renderer.stats_overlay, 0u);
    std::memset(static_cast<void *>(&g_renderer), 0, sizeof g_renderer);
    EXPECT_EQ(renderer_wndproc(0x0100, 0x7A, 1), 0);
    EXPECT_EQ(g_renderer.mode_toggle, 0);
    setenv("PS3_NOVSYNC", "0", 1);
    EXPECT_EQ(vsync_enabled(), 1u);
}

}  // namespace
