// Draws through the whole front: command words in guest memory, walked by the FIFO walker into the
// real renderer (headless, lavapipe, validation and synchronization validation on). The records are
// checked field by field against the state the words set, and a test-only helper draws them (the
// table's vertex shader, the fixed colour pixel shader, the input layout of the record's mask, its
// stream ranges and constant slot) into an RGBA8 target whose pixels are read back: a list, a
// strip, a fan, quads, an indexed restart strip and a sparse attribute mask (0x8009).
#include "gpu/backend.h"
#include "gpu/gfx/gfx_compile.h"
#include "gpu/renderer/backend_slots.h"
#include "gpu/renderer/draw_path.h"
#include "gpu/renderer/renderer.h"
#include "gpu/renderer/shader_cache.h"
#include "gpu/rsx/rsx_state.h"
#include "tests/gpu/gfx/gfx_test_util.h"
#include "tests/gpu/renderer/headless_renderer.h"
#include "tests/gpu/rsx/rsx_test_util.h"
#include "tests/guest/draw_ucode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using rsx_test::FifoWriter;

constexpr uint32_t LOCAL = GCM_LOCAL_ADDRESS;
// The arrays start 0x10000 apart, room for 4096 vertices of 16 bytes, so they cannot run into each
// other here.
constexpr uint32_t POS = 0x00200000u;     // float4 positions (attribute 0)
constexpr uint32_t COL = 0x00210000u;     // u8 x 4 colours (attribute 3)
constexpr uint32_t EXTRA = 0x00220000u;   // float4 (attribute 15)
constexpr uint32_t DECOY = 0x00230000u;   // float4 (attribute 1, never read by the programs)
constexpr uint32_t INDEX = 0x00240000u;
constexpr uint32_t FP = 0x00100000u;
// The target is three cells by two, each 64 pixels square.
constexpr uint32_t W = 192;
constexpr uint32_t H = 128;

using headless_renderer::fbits;
using headless_renderer::put_be32;

struct Vertex {
    float x, y;  // target pixels
    uint32_t rgba;
};

// method() only queues words in w; nothing reaches the renderer before run(). Vertex and index
// data go straight into guest memory, so they must be complete, and must not be overwritten, by
// the time run() walks the words.
class DrawRender : public ::testing::Test {
protected:
    std::string cache;
    // The number of vertices appended so far, and so the index of the next one in each array.
    uint32_t vertices = 0;
    FifoWriter w;

    void SetUp() override {
        cache = headless_renderer::begin("vextor_render_");
        draw_path_reset_switches_for_tests();
        ASSERT_EQ(backend_init(640, 360, "draw"), 0);
        // Attribute 15 adds full green and the decoy holds full blue, so a program fed the wrong
        // array shows it in the pixel colour. Only the first 256 vertices have these values.
        for (uint32_t i = 0; i < 256; ++i) {
            put_be32(LOCAL + EXTRA + 16 * i, fbits(0.0f));
            put_be32(LOCAL + EXTRA + 16 * i + 4, fbits(1.0f));
            put_be32(LOCAL + EXTRA + 16 * i + 8, fbits(0.0f));
            put_be32(LOCAL + EXTRA + 16 * i + 12, fbits(0.0f));
            for (uint32_t c = 0; c < 4; ++c) put_be32(LOCAL + DECOY + 16 * i + 4 * c, fbits(c == 2 ? 1.0f : 0.0f));
        }
        std::memcpy(vm_base + LOCAL + FP, draw_fp_colour, sizeof draw_fp_colour);
    }
    void TearDown() override {
        // The observer is a global pointer that outlives the fixture, so it is cleared for the
        // next test.
        draw_record_observer = nullptr;
        headless_renderer::end(cache);
    }

    // Appends a vertex in target pixels to the arrays; its index.
    uint32_t vertex(float x, float y, uint32_t rgba) {
        uint32_t i = vertices++;
        // Maps pixels to clip space with y turned over: x 96 of 192 becomes 0, y 8 of 128 becomes
        // 0.875. With w at 1 there is no perspective, so the probes can use plain pixel
        // coordinates.
        put_be32(LOCAL + POS + 16 * i, fbits((x / W) * 2.0f - 1.0f));
        put_be32(LOCAL + POS + 16 * i + 4, fbits(1.0f - (y / H) * 2.0f));
        put_be32(LOCAL + POS + 16 * i + 8, fbits(0.5f));
        put_be32(LOCAL + POS + 16 * i + 12, fbits(1.0f));
        put_be32(LOCAL + COL + 4 * i, rgba);  // r, g, b, a bytes in order
        return i;
    }

    void method(uint32_t m, uint32_t v) { w.method(m, {v}); }

    void common_state() {
        method(0x1680, POS);
        // The format word holds the type in its low four bits, the size above it and the stride
        // from bit 8. Offset and format registers lie four bytes apart per attribute, so +12 is
        // attribute 3 and +60 attribute 15.
        method(0x1740, 2 | 4 << 4 | 16 << 8);
        method(0x1680 + 12, COL);
        method(0x1740 + 12, 4 | 4 << 4 | 4 << 8);
        method(0x1680 + 60, EXTRA);
        method(0x1740 + 60, 2 | 4 << 4 | 16 << 8);
        // The decoy array is set like the others but no program reads it, so its bit must be
        // missing from the input masks of the records.
        method(0x1680 + 4, DECOY);
        method(0x1740 + 4, 2 | 4 << 4 | 16 << 8);
        method(0x08E4, FP | 1);
        // The two vertex programs, at slots 0 and 16.
        method(0x1E9C, 0);
        // A program instruction is four words, so the first program fills slots 0 and 1 and the
        // second slots 16 to 18. They do not overlap, and 0x1EA0 alone switches between them.
        for (uint32_t i = 0; i < 8; ++i) method(0xB80 + 4 * i, draw_vp_pass[i]);
        method(0x1E9C, 16);
        for (uint32_t i = 0; i < 12; ++i) method(0xB80 + 4 * i, draw_vp_sparse[i]);
        method(0x1EA0, 0);
    }
    void arrays(uint32_t primitive, uint32_t first, uint32_t count) {
        method(0x1808, primitive);
        // The top byte holds count - 1, so one word covers 1 to 256 vertices: first 0 and count 3
        // give 0x02000000. Writing 0 to 0x1808 closes the primitive.
        method(0x1814, (count - 1) << 24 | first);
        method(0x1808, 0);
    }
    void run() {
        w.put();
        rsx_test::walk();
    }
};

// Draws every compact record of the frame so far into a W x H RGBA8 target; its pixels.
std::vector<uint8_t> draw_records() {
    RendererBackend &b = g_renderer;
    GfxDevice *d = b.device;
    // The streams and constants are read from the parity the records were written for, so this has
    // to run before the frame is rendered.
    RendererParity &p = b.parity[b.record_parity % RENDERER_MAX_PARITIES];
    GfxResource *target = gfx_test_texture(d, W, H, GFX_FORMAT_R8G8B8A8_UNORM, GFX_RESOURCE_FLAG_ALLOW_RENDER_TARGET,
                                           GFX_STATE_RENDER_TARGET);
    GfxDescriptorHeap *rtv_heap = nullptr;
    // EXPECT is used throughout because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(gfx_create_descriptor_heap(d, GFX_HEAP_TYPE_RTV, 1, 0, &rtv_heap), GFX_OK);
    GfxCpuHandle rtv = gfx_descriptor_heap_cpu_start(rtv_heap);
    gfx_create_rtv(d, target, nullptr, rtv);
    std::vector<uint32_t> ps = gfx_test_compile(VP_COLOUR_PS_TEXT, "ps_5_0");
    GfxCommandAllocator *alloc = nullptr;
    GfxCommandList *list = nullptr;
    EXPECT_EQ(gfx_create_command_allocator(d, &alloc), GFX_OK);
    EXPECT_EQ(gfx_create_command_list(d, &list), GFX_OK);
    EXPECT_EQ(gfx_cmd_reset(list, alloc), GFX_OK);
    gfx_cmd_set_render_targets(list, 1, &rtv, false, nullptr);
    // Opaque black is what the probes outside the primitives expect, as 0xFF000000.
    const float black[4] = {0, 0, 0, 1};
    gfx_cmd_clear_rtv(list, rtv, black, 0, nullptr);
    GfxViewport vp{0, 0, static_cast<float>(W), static_cast<float>(H), 0, 1};
    GfxRect sc{0, 0, static_cast<int32_t>(W), static_cast<int32_t>(H)};
    gfx_cmd_set_viewports(list, 1, &vp);
    gfx_cmd_set_scissor_rects(list, 1, &sc);
    gfx_cmd_set_root_signature(list, b.vp_root);
    // The recorded list refers to the pipelines until the GPU has finished, so they are collected
    // here and released after the wait.
    std::vector<GfxPipeline *> pipelines;
    for (uint32_t i = 0; i < b.draw_count; ++i) {
        const DrawRecord &r = b.draw_records[i];
        // Clears, empty records and those not in the compact format have nothing to draw here.
        if (r.compact_format == 0 || r.is_clear != 0 || r.vertex_count == 0) continue;
        EXPECT_GE(r.vs_index, 0);
        if (r.vs_index < 0) continue;
        const std::vector<uint32_t> &vs = g_vs_table.entries[r.vs_index].bytecode;
        GfxInputElement elements[16];
        GfxGraphicsPipelineDesc desc{};
        desc.root_signature = b.vp_root;
        desc.vs = {vs.data(), vs.size() * 4};
        desc.ps = {ps.data(), ps.size() * 4};
        // Source times one plus destination times zero writes the shader's colour unchanged, so
        // the probes can compare exact values. The record's own blend state plays no part.
        desc.blend.render_target[0] = GfxRenderTargetBlend{0, 0, GFX_BLEND_ONE, GFX_BLEND_ZERO, GFX_BLEND_OP_ADD, GFX_BLEND_ONE,
                                                           GFX_BLEND_ZERO, GFX_BLEND_OP_ADD, GFX_LOGIC_OP_NOOP,
                                                           GFX_COLOR_WRITE_ALL};
        desc.sample_mask = 0xFFFFFFFFu;
        // Culling is off, so the pixels show coverage and colour but say nothing about the
        // winding.
        desc.rasterizer = GfxRasterizerDesc{GFX_FILL_SOLID, GFX_CULL_NONE, 0, 0, 0, 0, 1, 0, 0, 0, 0};
        // The layout is built from the record's own mask, so a mask that disagrees with the
        // decoded vertices would fetch from the wrong place. `elements` must live until the
        // pipeline is created.
        desc.input_layout = {elements, build_input_layout(static_cast<uint16_t>(r.input_mask), elements)};
        // Only strips with restart enable the cut, with the all-ones value of their index width.
        // In other draws such an index must stay an ordinary one.
        desc.ib_strip_cut_value = r.topology == 5 && r.index_restart != 0
                                      ? (r.index_size == 2 ? GFX_STRIP_CUT_0xFFFF : GFX_STRIP_CUT_0xFFFFFFFF)
                                      : GFX_STRIP_CUT_DISABLED;
        desc.primitive_topology_type = GFX_TOPOLOGY_TYPE_TRIANGLE;
        desc.num_render_targets = 1;
        desc.rtv_formats[0] = GFX_FORMAT_R8G8B8A8_UNORM;
        desc.sample_count = 1;
        GfxPipeline *pso = nullptr;
        EXPECT_EQ(gfx_create_graphics_pipeline(d, &desc, &pso), GFX_OK);
        if (pso == nullptr) continue;
        pipelines.push_back(pso);
        gfx_cmd_set_pipeline(list, pso);
        gfx_cmd_set_topology(list, r.topology);
        // The two constant buffers are indexed differently: the vertex constants by the slot the
        // record names, the pixel constants by the number of the draw.
        gfx_cmd_set_root_cbv(list, 0, gfx_resource_gpu_va(p.vs_constants) + static_cast<uint64_t>(r.vs_const_slot) * VS_CONSTANT_SLOT_BYTES);
        gfx_cmd_set_root_cbv(list, 2, gfx_resource_gpu_va(p.ps_constants) + static_cast<uint64_t>(r.draw_index) * PS_CONSTANT_SLOT_BYTES);
        // The view starts at the record's own vertices, so both draw calls use base vertex 0 and
        // the indices count from there.
        GfxVertexBufferView vb{gfx_resource_gpu_va(p.vertex_stream.buffer) + r.vertex_offset, r.vertex_count * r.vb_stride,
                               r.vb_stride};
        gfx_cmd_set_vertex_buffers(list, 0, 1, &vb);
        if (r.index_count != 0) {
            GfxIndexBufferView ib{gfx_resource_gpu_va(p.index_stream.buffer) + r.index_offset, r.index_count * r.index_size,
                                  r.index_size == 2 ? GFX_FORMAT_R16_UINT : GFX_FORMAT_R32_UINT};
            gfx_cmd_set_index_buffer(list, &ib);
            gfx_cmd_draw_indexed(list, r.index_count, 1, 0, 0, 0);
        } else {
            gfx_cmd_draw(list, r.vertex_count, 1, 0, 0);
        }
    }
    EXPECT_EQ(gfx_cmd_close(list), GFX_OK);
    EXPECT_EQ(gfx_queue_execute(b.queue, 1, &list), GFX_OK);
    // The pixels may be read and the objects released only once the GPU is done with them.
    gfx_queue_wait_idle(b.queue);
    std::vector<uint8_t> px;
    EXPECT_EQ(gfx_read_texture(d, target, GFX_STATE_RENDER_TARGET, &px), GFX_OK);
    for (GfxPipeline *pso : pipelines) gfx_pipeline_release(pso);
    gfx_command_list_release(list);
    gfx_command_allocator_release(alloc);
    gfx_descriptor_heap_release(rtv_heap);
    gfx_resource_release(target);
    return px;
}

constexpr uint32_t RED = 0xFF0000FFu;      // bytes r g b a as the arrays hold them
constexpr uint32_t GREEN = 0x00FF00FFu;
constexpr uint32_t BLUE = 0x0000FFFFu;
constexpr uint32_t WHITE = 0xFFFFFFFFu;
constexpr uint32_t CYAN = 0x00FFFFFFu;
// The pixels read back, r in the low byte.
uint32_t pixel_of(uint32_t rgba_bytes) {
    // Swapping the bytes puts r lowest, as a little-endian read of the RGBA8 target gives it:
    // GREEN, 0x00FF00FF, becomes 0xFF00FF00.
    return __builtin_bswap32(rgba_bytes) | 0xFF000000u;
}

TEST_F(DrawRender, EveryRoadDrawsItsPrimitivesInTheirColours) {
    common_state();
    // A list (cell 0), a strip (cell 1), a fan (cell 2), quads (cell 3): 64 x 64 cells.
    uint32_t list = vertex(8, 8, RED);
    vertex(56, 8, RED);
    vertex(8, 56, RED);
    // The strip's vertices go in a zigzag, the fan's and the quad's around the edge. Each of the
    // three covers a full 48 by 48 square only if both its triangles are right.
    uint32_t strip = vertex(72, 8, GREEN);
    vertex(120, 8, GREEN);
    vertex(72, 56, GREEN);
    vertex(120, 56, GREEN);
    uint32_t fan = vertex(136, 8, BLUE);
    vertex(184, 8, BLUE);
    vertex(184, 56, BLUE);
    vertex(136, 56, BLUE);
    uint32_t quad = vertex(8, 72, WHITE);
    vertex(56, 72, WHITE);
    vertex(56, 120, WHITE);
    vertex(8, 120, WHITE);
    arrays(5, list, 3);
    arrays(6, strip, 4);
    arrays(7, fan, 4);
    arrays(8, quad, 4);
    // An indexed strip with a restart between two pieces of cell 4 (a gap at x 96).
    uint32_t a = vertex(72, 72, CYAN);
    vertex(88, 72, CYAN);
    vertex(72, 120, CYAN);
    vertex(88, 120, CYAN);
    vertex(104, 72, CYAN);
    vertex(120, 72, CYAN);
    vertex(104, 120, CYAN);
    vertex(120, 120, CYAN);
    const uint16_t idx[9] = {static_cast<uint16_t>(a), static_cast<uint16_t>(a + 1), static_cast<uint16_t>(a + 2),
                             static_cast<uint16_t>(a + 3), 0xFFFF, static_cast<uint16_t>(a + 4),
                             static_cast<uint16_t>(a + 5), static_cast<uint16_t>(a + 6), static_cast<uint16_t>(a + 7)};
    // Guest indices are big-endian, so the high byte is stored first.
    for (uint32_t i = 0; i < 9; ++i) {
        vm_base[LOCAL + INDEX + 2 * i] = static_cast<uint8_t>(idx[i] >> 8);
        vm_base[LOCAL + INDEX + 2 * i + 1] = static_cast<uint8_t>(idx[i]);
    }
    method(0x181C, INDEX);
    method(0x1820, 0x10);
    method(0x1DAC, 1);
    method(0x1DB0, 0xFFFF);
    method(0x1808, 6);
    // 8 in the top byte stands for nine indices, the marker included, starting at index 0.
    method(0x1824, 8u << 24);
    method(0x1808, 0);
    // The sparse program (v0, v3, v15): colour = v3 + v15, red + (0, 1, 0) = yellow (cell 5).
    method(0x1EA0, 16);
    uint32_t sparse = vertex(136, 72, RED);
    vertex(184, 72, RED);
    vertex(136, 120, RED);
    arrays(5, sparse, 3);
    run();

    // Each Begin/End pair gave one record in the order of the words: list, strip, fan, quads,
    // indexed strip, sparse list.
    ASSERT_EQ(g_renderer.draw_count, 6u);
    // The indexed restart strip stays a strip and keeps its marker; the draw helper relies on both
    // to set the strip cut.
    EXPECT_EQ(g_renderer.draw_records[4].topology, 5u);
    EXPECT_EQ(g_renderer.draw_records[4].index_restart, 1u);
    EXPECT_EQ(g_renderer.draw_records[5].input_mask, 0x8009u);
    EXPECT_EQ(g_renderer.draw_records[0].input_mask, 0x0009u);
    std::vector<uint8_t> px = draw_records();
    ASSERT_EQ(px.size(), static_cast<size_t>(W) * H * 4);
    struct Probe {
        uint32_t x, y, want;
        const char *what;
    };
    // The points are chosen by the cells' diagonals. The list's triangle ends at x + y = 64, so
    // (20, 20) is inside and (50, 50) outside; in the strip's cell (116, 52) lies past the shared
    // edge x + y = 128. At x 96 a strip that ignored the marker would fill the gap between 88 and
    // 104.
    const Probe probes[] = {
        {20, 20, pixel_of(RED), "list"},       {50, 50, 0xFF000000u, "outside the list's triangle"},
        {96, 32, pixel_of(GREEN), "strip"},    {116, 52, pixel_of(GREEN), "strip's second triangle"},
        {160, 32, pixel_of(BLUE), "fan"},      {140, 52, pixel_of(BLUE), "fan's second triangle"},
        {20, 110, pixel_of(WHITE), "quad"},    {50, 80, pixel_of(WHITE), "quad's other half"},
        {80, 96, pixel_of(CYAN), "restart strip, first piece"}, {112, 96, pixel_of(CYAN), "second piece"},
        {96, 96, 0xFF000000u, "the gap the restart keeps"},     {150, 80, 0xFF00FFFFu, "sparse mask: v3 + v15"},
        {190, 126, 0xFF000000u, "background"},
    };
    for (const Probe &p : probes)
        EXPECT_EQ(gfx_test_pixel(px, W, p.x, p.y), p.want) << p.what << " at " << p.x << "," << p.y;
}

TEST_F(DrawRender, RecordsCarryTheStateTheirWordsSet) {
    common_state();
    method(0x200, 256u << 16);  // clip 256 x 128 at (0, 0)
    method(0x204, 128u << 16);
    method(0x208, 0x21);
    method(0x210, 0x00500000u);  // an off-screen colour target
    method(0x220, 1);
    // Position sits in the low half and size in the high half, so x 10 and width 200 share a word.
    // The four viewport numbers differ, so swapped fields would be noticed.
    method(0xA00, 10u | 200u << 16);
    method(0xA04, 20u | 100u << 16);
    method(0x310, 1);
    method(0x314, 0x03030302u);
    method(0x318, 0x03030303u);
    method(0x320, 0x80068006u);
    method(0x324, 0x01000100u);  // alpha and green
    method(0x304, 1);
    method(0x308, 0x203);
    method(0x30C, 0x40);
    method(0xA74, 1);
    method(0xA70, 1);
    method(0xA6C, 0x201);
    method(0xA68, 1);
    method(0xA78, fbits(2.0f));
    method(0xA7C, fbits(1.5f));
    method(0x183C, 1);
    method(0x1830, 0x405);
    method(0x1834, 0x901);
    method(0x1D60, 0x40);
    uint32_t v = vertex(0, 0, RED);
    vertex(1, 0, RED);
    vertex(0, 1, RED);
    arrays(5, v, 3);
    run();
    ASSERT_EQ(g_renderer.draw_count, 1u);
    const DrawRecord &r = g_renderer.draw_records[0];
    EXPECT_EQ(r.compact_format, 1u);
    EXPECT_EQ(r.topology, 4u);
    EXPECT_EQ(r.vertex_count, 3u);
    EXPECT_EQ(r.input_mask, 0x9u);
    // Position and colour take 16 bytes each: the colour's four bytes are widened to four floats.
    EXPECT_EQ(r.vertex_stride, 32u);
    EXPECT_EQ(r.vb_stride, 32u);
    EXPECT_EQ(r.index_count, 0u);
    EXPECT_EQ(r.fp_addr, FP | 1);
    EXPECT_EQ(r.fp_control, 1u);
    EXPECT_EQ(r.fp_texture_mask, 0u);  // the colour program samples nothing
    EXPECT_EQ(r.blend_enable, 1u);
    // Bit 0 is the enable. The source colour factor 0x302 becomes 5, the three factors 0x303
    // become 6, and the add equation 0x8006 becomes 1 for colour and for alpha.
    EXPECT_EQ(r.blend, 1u | 5u << 1 | 6u << 6 | 6u << 11 | 6u << 16 | 1u << 21 | 1u << 24);
    // Green is bit 1 and alpha bit 3, which gives 0xA.
    EXPECT_EQ(r.color_mask, 0xAu);
    // The enable goes to bit 16, the low byte of function 0x203 to bits 8 and up, and the
    // reference 0x40 to the bottom: 0x10000 + 0x300 + 0x40.
    EXPECT_EQ(r.alpha_test, 0x10340u);
    // The two enables fill the low two bits, and function 0x201 adds its 1 shifted up by two.
    EXPECT_EQ(r.depth, 3u + 4u);
    // The bias of 1.5 ends up as the integer 2, while the slope stays a float.
    EXPECT_EQ(r.depth_bias, 2);
    EXPECT_EQ(r.depth_bias_slope, 2.0f);
    EXPECT_EQ(r.cull, 1u + 4u);
    EXPECT_EQ(r.rt_offset, 0x00500000u);
    EXPECT_EQ(r.rt_width, 256u);
    EXPECT_EQ(r.rt_height, 128u);
    EXPECT_EQ(r.surface_format, 0x21u);
    EXPECT_EQ(r.viewport_x, 10u);
    EXPECT_EQ(r.viewport_width, 200u);
    EXPECT_EQ(r.viewport_y, 20u);
    EXPECT_EQ(r.viewport_height, 100u);
    EXPECT_EQ(r.vs_index, 0);
    EXPECT_EQ(r.vs_hash, g_vs_table.entries[0].ucode_hash);
    EXPECT_EQ(r.draw_index, 0u);
    // The frame has not been replayed yet, so the slot and the texture entry still hold -1.
    EXPECT_EQ(r.replay_slot, -1);
    EXPECT_EQ(r.texrt[7], -1);
    EXPECT_EQ(r.is_clear, 0u);
    EXPECT_NE(r.write_gen, 0u);
    EXPECT_EQ(r.begin_count, rsx_state()->begin_count);
    // The main vertex shader and both fixed pipelines with their strip-cut variants exist now.
    EXPECT_EQ(g_main_vs.ready, 1u);
    EXPECT_NE(g_main_vs.colour, nullptr);
    for (GfxPipeline *s : g_main_vs.strip) EXPECT_NE(s, nullptr);

    // The replay hands the records to the observer before it empties the array.
    static uint32_t seen;
    static uint32_t seen_vertices;
    // The observer is a plain function pointer, so its lambda cannot capture and reports through
    // statics. They keep their values between runs of the test, hence the reset.
    seen = 0;
    draw_record_observer = [](const DrawRecord *records, uint32_t count, uint32_t) {
        seen = count;
        seen_vertices = records[0].vertex_count;
    };
    render_frame();
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(seen_vertices, 3u);
    // The array is empty once the frame is rendered, so the fields of r had to be checked before
    // this point.
    EXPECT_EQ(g_renderer.draw_count, 0u);
}

}  // namespace
