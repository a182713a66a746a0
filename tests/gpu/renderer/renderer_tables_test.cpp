// The renderer's rules that need no device, as tables from their edge cases: services, render scale
// and depth size, upload-stream sizes, retention, the clear slot's frame boundaries on fake records,
// texture bindings, the slice notes and the pipeline library's names.
//
// Switches the renderer reads once (RSX_ACCUM_FRAME, CLEAR_RGB) are set before the first use in
// each test process; ctest runs every test in a process of its own.
#include "gpu/backend.h"
#include "gpu/renderer/backend_slots.h"
#include "gpu/renderer/renderer.h"
#include "gpu/renderer/renderer_services.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct FakeFront {
    uint32_t flips = 0;
    uint32_t display = 0xFFFFFFFF;
};
FakeFront s_front;

uint32_t fake_located(uint32_t location, uint32_t offset) {
    return (location != 0 ? 0xC0000000u : 0x10000000u) + offset;
}
uint32_t fake_io(uint32_t offset) {
    return 0x20000000u + offset;
}
bool fake_display(uint32_t offset) {
    return offset == s_front.display;
}
uint32_t fake_flips() {
    return s_front.flips;
}

class RendererTables : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(static_cast<void *>(&g_renderer), 0, sizeof g_renderer);
        s_front = FakeFront{};
        slot_front_end = SlotFrontEnd{fake_located, fake_io, fake_display, fake_flips};
    }
    void TearDown() override {
        slot_front_end = slot_front_end_default;
        retention_free_all();
    }
    // An on-screen draw record (not a clear, display target, colour written).
    static void add_draw(uint32_t rt_offset = 0) {
        DrawRecord &r = g_renderer.draw_records[g_renderer.draw_count++];
        std::memset(static_cast<void *>(&r), 0, sizeof r);
        r.compact_format = 1;
        r.color_mask = 0xF;
        r.rt_offset = rt_offset;
    }
};

TEST_F(RendererTables, RegistrationsCheckTheirRecordsAndCloseOnceTheDeviceExists) {
    auto create = [](void *, GfxDevice *, GfxQueue *, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; };
    auto record = [](void *, GfxCommandList *, GfxResource *, GfxResource *, uint32_t) { return 0; };
    auto destroy = [](void *) {};
    OutputPassDesc d{};
    d.create = create;
    d.record = record;
    d.destroy = destroy;
    struct Row {
        uint32_t w, h;
        int want;
    };
    const Row rows[] = {{0, 720, -1}, {8193, 720, -1}, {1280, 0, -1}, {8192, 8192, 0}, {1, 1, 0}};
    for (const Row &r : rows) {
        d.width = r.w;
        d.height = r.h;
        EXPECT_EQ(register_output_pass(&d), r.want) << r.w << "x" << r.h;
    }
    OutputPassDesc missing = d;
    missing.destroy = nullptr;
    EXPECT_EQ(register_output_pass(&missing), -1);
    // Once the device exists every registration is refused and the earlier one stays.
    g_renderer.device = reinterpret_cast<GfxDevice *>(0x1);
    d.width = 640;
    EXPECT_EQ(register_output_pass(&d), -1);
    EXPECT_EQ(register_output_pass(nullptr), -1);
    EXPECT_EQ(register_host_overlay(nullptr), -1);
    ASSERT_NE(renderer_output_pass(), nullptr);
    EXPECT_EQ(renderer_output_pass()->width, 1u);
    g_renderer.device = nullptr;
    EXPECT_EQ(register_output_pass(nullptr), 0);
    EXPECT_EQ(renderer_output_pass(), nullptr);

    HostOverlayOps ops{};
    EXPECT_EQ(register_host_overlay(&ops), -1);  // callbacks missing
    FrameGenerationHook fg{};
    EXPECT_EQ(register_frame_generation(&fg), -1);
    EXPECT_EQ(register_frame_generation(nullptr), -1);
}

TEST_F(RendererTables, PromptsWheelContentRectAndMoviePlane) {
    set_prompt_family(2);
    EXPECT_EQ(set_prompt_family(7), 2u);
    EXPECT_EQ(get_prompt_family(), 0u);
    set_duel_prompt_pair(2, 3);
    EXPECT_EQ(get_duel_prompt_pair(), 12u);
    set_duel_prompt_pair(4, 0);
    EXPECT_EQ(get_duel_prompt_pair(), 0u);

    renderer_add_mouse_wheel(120);
    renderer_add_mouse_wheel(-240);
    EXPECT_EQ(take_mouse_wheel(), -120);
    EXPECT_EQ(take_mouse_wheel(), 0);

    int32_t x = 0, y = 0, w = 0, h = 0;
    renderer_set_client_rect(0, 0, 0, 0);
    EXPECT_EQ(get_content_rect(&x, &y, &w, &h), 0);
    renderer_set_client_rect(100, 200, 1000, 700);
    ASSERT_EQ(get_content_rect(&x, &y, &w, &h), 1);
    EXPECT_EQ(w, 992);
    EXPECT_EQ(h, 558);
    EXPECT_EQ(x, 104);
    EXPECT_EQ(y, 271);
    EXPECT_EQ(get_content_rect(nullptr, nullptr, &w, nullptr), 1);

    uint32_t px[4] = {1, 2, 3, 4};
    movie_frame_submit_tagged(px, 2, 2, 77);
    EXPECT_EQ(movie_plane_active(), 1);
    EXPECT_EQ(movie_plane()->tag, 77u);
    movie_frame_submit(px, 0, 0);
    EXPECT_EQ(movie_plane_active(), 0);
    movie_frame_submit(px, 2, 2);
    movie_frame_submit(nullptr, 2, 2);
    EXPECT_EQ(movie_plane_active(), 0);
    EXPECT_EQ(movie_plane()->width, 0u);
    movie_frame_submit(px, 8193, 1);
    EXPECT_EQ(movie_plane_active(), 0);
}

TEST_F(RendererTables, RenderScaleAndDepthBuffer) {
    struct Row {
        uint32_t w, h;
        const char *res;
        bool output;
        uint32_t scale;
    };
    const Row rows[] = {
        {1280, 720, "2160p", true, 300}, {1280, 720, "1080p", true, 150}, {1280, 720, "1440p", true, 200},
        {1280, 720, "2160p", false, 100}, {1920, 1080, "2160p", true, 100}, {1280, 720, "1080P", true, 100},
        {1280, 720, nullptr, true, 100},
    };
    for (const Row &r : rows)
        EXPECT_EQ(renderer_render_scale(r.w, r.h, r.res, r.output), r.scale) << (r.res ? r.res : "unset");
    EXPECT_EQ(renderer_depth_side(300, 3840, 2048), 4096u);
    EXPECT_EQ(renderer_depth_side(150, 1920, 2048), 3072u);
    EXPECT_EQ(renderer_depth_side(100, 1280, 2048), 2048u);
    EXPECT_EQ(renderer_depth_side(100, 2160, 2048), 2160u);
}

TEST_F(RendererTables, UploadStreamSizes) {
    constexpr uint64_t MIB = 1ull << 20;
    EXPECT_EQ(upload_stream_grow_size(48 * MIB, 100 * MIB, 48 * MIB), 192 * MIB);
    EXPECT_EQ(upload_stream_grow_size(768 * MIB, 768 * MIB + 1, 48 * MIB), 1024 * MIB);
    EXPECT_EQ(upload_stream_grow_size(0, 9 * MIB, 8 * MIB), 16 * MIB);
    EXPECT_EQ(upload_stream_grow_size(48 * MIB, (1ull << 30) + 1, 48 * MIB), 0u);
    EXPECT_EQ(upload_stream_grow_size(48 * MIB, 1ull << 30, 48 * MIB), 1ull << 30);
    struct Row {
        const char *value;
        uint32_t bytes;
        bool message;
    };
    const Row rows[] = {{nullptr, 48u << 20, false}, {"", 48u << 20, false}, {"47", 48u << 20, true},
                        {"1025", 48u << 20, true},   {"64k", 48u << 20, true}, {"1024", 1u << 30, false},
                        {"100", 100u << 20, false}};
    for (const Row &r : rows) {
        if (r.value != nullptr) {
            setenv("RSX_VB_INITIAL_MIB", r.value, 1);
        } else {
            unsetenv("RSX_VB_INITIAL_MIB");
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(upload_stream_initial_size(), r.bytes) << (r.value ? r.value : "unset");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("[VP stream] RSX_VB_INITIAL_MIB must be between 48 and 1024") != std::string::npos,
                  r.message)
            << err;
    }
    unsetenv("RSX_VB_INITIAL_MIB");
    // A reservation that fits touches nothing (and needs no device).
    UploadStream s{nullptr, nullptr, 4096};
    EXPECT_EQ(upload_stream_reserve(&s, 100, 4096, 4096), 1);
    EXPECT_EQ(s.capacity, 4096u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(upload_stream_reserve(&s, 0, (1ull << 30) + 1, 4096), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[VP stream] 1073741825 bytes exceed upload limit"),
              std::string::npos);
}

TEST_F(RendererTables, OnScreenColourClearMarksAFrameBoundary) {
    setenv("CLEAR_RGB", "bad", 1);
    unsetenv("RSX_ACCUM_FRAME");
    g_renderer.ready = 0;  // no device: the boundary runs without a replay
    SlotSurface z16{true, 1, 0, 0, 0, 0, 0x100000, (1u << 5), 1280, 720, {}, {}};
    // No records: the colour is kept, nothing else.
    backend_clear_surface(&z16, 0xF0, 0x80FF4020u, 1.0f, 0);
    EXPECT_FLOAT_EQ(g_renderer.clear_color[0], 1.0f);
    EXPECT_FLOAT_EQ(g_renderer.clear_color[3], 128.0f / 255.0f);
    EXPECT_EQ(g_renderer.clears_since_last, 0u);

    // After on-screen draws, a colour clear of the display surface with a Z16 depth surface ends the
    // frame and empties the records.
    for (int i = 0; i < 20; ++i) add_draw();
    s_front.flips = 5;
    backend_clear_surface(&z16, 0xF0, 0xFF000000u, 1.0f, 0);
    EXPECT_EQ(g_renderer.draw_count, 0u);
    EXPECT_EQ(g_renderer.clears_since_last, 1u);
    EXPECT_EQ(g_renderer.last_boundary_flips, 5u);

    // The same clear again within one guest flip ends nothing.
    for (int i = 0; i < 20; ++i) add_draw();
    backend_clear_surface(&z16, 0xF0, 0xFF000000u, 1.0f, 0);
    EXPECT_EQ(g_renderer.draw_count, 20u);

    // Fewer than a quarter of the usual records (once more than 16 were seen) end nothing.
    g_renderer.draw_count = 0;
    for (int i = 0; i < 4; ++i) add_draw();
    s_front.flips = 6;
    backend_clear_surface(&z16, 0xF0, 0xFF000000u, 1.0f, 0);
    EXPECT_EQ(g_renderer.draw_count, 4u);
    for (int i = 0; i < 4; ++i) add_draw();
    backend_clear_surface(&z16, 0xF0, 0xFF000000u, 1.0f, 0);
    EXPECT_EQ(g_renderer.draw_count, 0u);

    // Off-screen draws only: not a boundary.
    add_draw(0x40000);
    s_front.flips = 7;
    backend_clear_surface(&z16, 0xF0, 0xFF000000u, 1.0f, 0);
    EXPECT_EQ(g_renderer.draw_count, 1u);
}

// With RSX_ACCUM_FRAME frames end at flips only: the colour is kept, the records stay.
TEST_F(RendererTables, AccumulatedFramesEndOnlyAtFlips) {
    setenv("RSX_ACCUM_FRAME", "1", 1);
    SlotSurface none{true, 1, 0, 0, 0, 0, 0, 0, 1280, 720, {}, {}};
    for (int i = 0; i < 20; ++i) add_draw();
    s_front.flips = 3;
    backend_clear_surface(&none, 0xF0, 0xFF00FF00u, 1.0f, 0);
    EXPECT_EQ(g_renderer.draw_count, 20u);
    EXPECT_EQ(g_renderer.clears_since_last, 0u);
    EXPECT_FLOAT_EQ(g_renderer.clear_color[1], 1.0f);
}

TEST_F(RendererTables, ClearsThatAreNotBoundariesBecomeRecords) {
    SlotSurface z24s8{true, 1, 0, 0, 0, 0, 0x100000, (2u << 5) | 0x5, 1280, 720, {1, 2, 3, 4}, {5, 6, 7, 8}};
    add_draw();
    backend_clear_surface(&z24s8, 0xF3, 0x11223344u, 0.5f, 0x1A7);
    ASSERT_EQ(g_renderer.draw_count, 2u);
    const DrawRecord &r = g_renderer.draw_records[1];
    EXPECT_EQ(r.is_clear, 1u);
    EXPECT_EQ(r.compact_format, 1u);
    EXPECT_EQ(r.replay_slot, -1);
    EXPECT_EQ(r.clear_mask, 0xF3u);
    EXPECT_FLOAT_EQ(r.clear_depth, 0.5f);
    EXPECT_EQ(r.clear_stencil, 0xA7);
    EXPECT_EQ(r.depth_format, 2u);
    EXPECT_EQ(r.zeta_offset, 0x100000u);
    EXPECT_EQ(r.surface_width, 1280u);
    EXPECT_FLOAT_EQ(r.viewport_offset[3], 8.0f);
    EXPECT_FLOAT_EQ(r.clear_color[0], 0x22 / 255.0f);

    // An off-screen colour clear is recorded with its target; the 8,193rd record is dropped.
    SlotSurface off{true, 2, 0x1000, 0x90000, 0, 0, 0, 0, 256, 256, {}, {}};
    g_renderer.draw_count = DRAW_RECORD_LIMIT - 1;
    backend_clear_surface(&off, 0xF0, 0, 1.0f, 0);
    EXPECT_EQ(g_renderer.draw_count, DRAW_RECORD_LIMIT);
    EXPECT_EQ(g_renderer.draw_records[DRAW_RECORD_LIMIT - 1].rt_offset, 0x90000u);
    EXPECT_EQ(g_renderer.draw_records[DRAW_RECORD_LIMIT - 1].rt_width, 256u);
    backend_clear_surface(&off, 0xF0, 0, 1.0f, 0);
    EXPECT_EQ(g_renderer.draw_count, DRAW_RECORD_LIMIT);

    // A registered display buffer is on screen.
    s_front.display = 0x90000;
    uint32_t rt = 1, w = 1, h = 1, mrt[3];
    draw_record_target(&off, &rt, &w, &h, mrt);
    EXPECT_EQ(rt, 0u);
    SlotSurface mrt4{true, 31, 0xA, 0xB, 0xC, 0xD, 0, 0, 64, 64, {}, {}};
    draw_record_target(&mrt4, &rt, &w, &h, mrt);
    EXPECT_EQ(mrt[0], 0xBu);
    EXPECT_EQ(mrt[1], 0xCu);
    EXPECT_EQ(mrt[2], 0xDu);
}

TEST_F(RendererTables, TextureBindingsRecordTheirFormatsOnly) {
    SlotTextureUnit argb{0x1000, (0x85u << 8) | (3u << 16) | 1, 0, 0, 0xE4, 0, (64u << 16) | 32, 0, 256, 0};
    EXPECT_EQ(bind_texture_unit(3, &argb), 0);
    const TextureBinding &e = g_renderer.textures[3];
    EXPECT_EQ(e.bound, 1u);
    EXPECT_EQ(e.data_address, 0xC0001000u);  // location 1: local memory
    EXPECT_EQ(e.width, 64u);
    EXPECT_EQ(e.height, 32u);
    EXPECT_EQ(e.format, 0x85u);
    EXPECT_EQ(e.mip_count, 3u);
    EXPECT_EQ(e.pitch, 256u);
    EXPECT_EQ(e.control1, 0xE4u);

    // Every format the texture layout converts is recorded (R5G6B5, 16-bit and float ones too); a
    // code outside it (0x89) reads as unbound instead of sampling the texture bound before, and the
    // B8 flag drops.
    SlotTextureUnit b8{0x2000, (0x81u << 8) | 2, 0, 0, 0, 0, (16u << 16) | 16, 0, 16, 0};
    EXPECT_EQ(bind_texture_unit(3, &b8), 1);
    EXPECT_EQ(g_renderer.b8_texture_flag, 1u);
    EXPECT_EQ(g_renderer.b8_address, 0x10002000u);  // location 2: main memory
    for (uint32_t code : {0x82u, 0x83u, 0x84u, 0x8Cu, 0x8Du, 0x92u, 0x94u, 0x95u, 0x97u, 0x9Au, 0x9Bu, 0x9Cu, 0x9Du,
                          0x9Eu, 0x9Fu, 0x84u | 0x20u}) {
        g_renderer.textures[3].bound = 0;
        SlotTextureUnit t{0x3000, (code << 8) | 1, 0, 0, 0, 0, (8u << 16) | 8, 0, 16, 0};
        EXPECT_EQ(bind_texture_unit(3, &t), 0);
        EXPECT_EQ(g_renderer.textures[3].bound, 1u) << std::hex << code;
        EXPECT_EQ(g_renderer.textures[3].format, code);
    }
    SlotTextureUnit other{0x3000, (0x89u << 8) | 1, 0, 0, 0, 0, (8u << 16) | 8, 0, 16, 0};
    EXPECT_EQ(bind_texture_unit(3, &other), 0);
    EXPECT_EQ(g_renderer.textures[3].bound, 0u);
    EXPECT_EQ(g_renderer.b8_texture_flag, 0u);

    // Unit 17 with a B8 texture records the B8 state only.
    g_renderer.b8_uploaded = 1;
    SlotTextureUnit b8_big{0x4000, (0x81u << 8) | 1, 0, 0, 0, 0, (32u << 16) | 32, 0, 32, 0};
    EXPECT_EQ(bind_texture_unit(17, &b8_big), 1);
    EXPECT_EQ(g_renderer.b8_width, 32u);
    EXPECT_EQ(g_renderer.b8_uploaded, 0u);  // another size: uploaded again
}

TEST_F(RendererTables, DepthSliceNotesFollowZ24S8Records) {
    DrawRecord &r = g_renderer.draw_records[g_renderer.draw_count++];
    std::memset(static_cast<void *>(&r), 0, sizeof r);
    r.compact_format = 1;
    r.is_clear = 1;
    r.clear_mask = 0x1;
    r.depth_format = 2;
    r.zeta_offset = 0x100000;
    r.surface_width = 1024;
    r.surface_height = 512;
    // Page 1 of the surface (d = 4096), copied to a distance of 64 KiB, 512 rows remain.
    rtt_note_blit_slice(0x100000 / 2 + 2048 + 0x10000, 0x100000 + 4096, 1024, 512, 512);
    const DepthSliceNote *notes = nullptr;
    ASSERT_EQ(rtt_slice_notes(&notes), 1u);
    EXPECT_EQ(notes[0].page_mask, 1u << 1);
    EXPECT_EQ(notes[0].distance, 0x90000u);
    // Another width: no record matches.
    rtt_note_blit_slice(0x100000 / 2 + 2048 + 0x10000, 0x100000 + 4096, 512, 512, 512);
    EXPECT_EQ(rtt_slice_notes(&notes), 1u);
    rtt_notes_forget();
    EXPECT_EQ(rtt_slice_notes(&notes), 0u);
}

TEST_F(RendererTables, PipelineNamesFollowTagsAndUsedSlotsOnly) {
    const uint32_t code[6] = {0x07230203u, 0x10000, 0, 1, 0, 0};
    GfxGraphicsPipelineDesc d{};
    d.vs = {code, sizeof code};
    d.num_render_targets = 1;
    d.rtv_formats[0] = GFX_FORMAT_R8G8B8A8_UNORM;
    char a[34];
    char b[34];
    pso_library_name(&d, 1, a);
    pso_library_name(&d, 2, b);
    EXPECT_STRNE(a, b);
    EXPECT_EQ(std::strlen(a), 33u);
    EXPECT_EQ(a[16], '_');
    // The second half is the description's: the same for both tags.
    EXPECT_STREQ(a + 17, b + 17);
    // An unused render-target slot does not enter the name; a used one does.
    GfxGraphicsPipelineDesc e = d;
    e.rtv_formats[3] = GFX_FORMAT_R16G16_FLOAT;
    e.blend.render_target[5].blend_enable = 1;
    pso_library_name(&e, 1, b);
    EXPECT_STREQ(a, b);
    e.blend.render_target[0].write_mask = 0x7;
    pso_library_name(&e, 1, b);
    EXPECT_STRNE(a, b);
    // A root signature that is neither of the two named ones hashes as the basic one.
    g_renderer.basic_root_hash = 0x1234;
    g_renderer.vp_root_hash = 0x5678;
    g_renderer.vp_root = reinterpret_cast<GfxRootSignature *>(0x10);
    d.root_signature = reinterpret_cast<GfxRootSignature *>(0x20);
    pso_library_name(&d, 1, a);
    d.root_signature = nullptr;
    pso_library_name(&d, 1, b);
    EXPECT_STREQ(a, b);
    d.root_signature = g_renderer.vp_root;
    pso_library_name(&d, 1, b);
    EXPECT_STRNE(a, b);
}

TEST_F(RendererTables, StallPhasesOfFourMillisecondsAndMoreArePrinted) {
    setenv("RSX_STALL_TRACE", "1", 1);
    ASSERT_TRUE(stall_trace_on());
    testing::internal::CaptureStderr();
    // Just under the threshold (with room for the time the call itself takes).
    stall_trace_end("vb-grow", qpc_seconds() - 0.0035, 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    stall_trace_end("vb-grow", qpc_seconds() - 0.0041, 7);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("phase=vb-grow"), std::string::npos) << out;
    EXPECT_NE(out.find("arg=7\n"), std::string::npos) << out;
    EXPECT_EQ(stall_trace_end("x", 0.0, 0), 0.0);
}

}  // namespace
