// The device layer on lavapipe with validation and synchronization validation: clears, the fixed
// pipelines' shapes (root constants with the 36-byte vertex layout, an R8 texture through a static
// sampler), fences, the pipeline library's checks and headless presentation.
#include "tests/gpu/gfx/gfx_test_util.h"

#include <array>
#include <cmath>

namespace {

// Exercises the device layer by doing real work on a device and comparing what comes back on the
// CPU. The tests that draw or clear share one path: begin() resets the allocator and the list, the
// test records commands into the list, finish() closes and runs it, and a read-back call copies
// the pixels out for comparison. The fixture gives each test a fresh device, queue, list and view
// heaps. The helpers below it build the root signature, pipeline description and shaders that
// several tests share. The remaining tests check result codes: fences, serialized root signatures
// and pipeline library blobs.
class GfxLayer : public ::testing::Test {
protected:
    GfxTestDevice t;
    // These start as null because gtest calls TearDown even when a failed assertion ends SetUp
    // early, so TearDown can meet the ones that were not created.
    GfxCommandAllocator *alloc = nullptr;
    GfxCommandList *list = nullptr;
    GfxDescriptorHeap *rtv_heap = nullptr;
    GfxDescriptorHeap *dsv_heap = nullptr;

    void SetUp() override {
        ASSERT_TRUE(gfx_test_open(&t));
        ASSERT_EQ(gfx_create_command_allocator(t.device, &alloc), GFX_OK);
        ASSERT_EQ(gfx_create_command_list(t.device, &list), GFX_OK);
        // Four colour slots and two depth slots; the tests place their view in the first slot of a
        // heap.
        ASSERT_EQ(gfx_create_descriptor_heap(t.device, GFX_HEAP_TYPE_RTV, 4, 0, &rtv_heap), GFX_OK);
        ASSERT_EQ(gfx_create_descriptor_heap(t.device, GFX_HEAP_TYPE_DSV, 2, 0, &dsv_heap), GFX_OK);
    }
    // Waits for the queue first, so that nothing released below is still in use by submitted
    // commands. The device goes last because everything else was created from it.
    void TearDown() override {
        gfx_queue_wait_idle(t.queue);
        gfx_descriptor_heap_release(dsv_heap);
        gfx_descriptor_heap_release(rtv_heap);
        gfx_command_list_release(list);
        gfx_command_allocator_release(alloc);
        gfx_test_close(&t);
    }
    // Resets the allocator before the list, which then records into it. As in Direct3D 12, an
    // allocator may be reset only when the GPU has finished the commands recorded from it, so a
    // second begin() belongs after a finish(). A failed assertion here leaves only this method,
    // not the calling test.
    void begin() {
        ASSERT_EQ(gfx_command_allocator_reset(alloc), GFX_OK);
        ASSERT_EQ(gfx_cmd_reset(list, alloc), GFX_OK);
    }
    // A list must be closed before it can run. After this call nothing more may be recorded until
    // begin() opens the list again, which also drops the state set in it.
    void finish() {
        ASSERT_EQ(gfx_cmd_close(list), GFX_OK);
        gfx_test_run(&t, list);
    }
};

// The position is the sum of each matrix column times one component of the point, so the 16 root
// constants are read column by column and constants 12 to 15 (c3) carry the translation. The four
// float4 values take 64 bytes, the size of the root parameter in basic_root().
constexpr const char *BASIC_VS = R"(
struct Columns { float4 c0; float4 c1; float4 c2; float4 c3; };
[[vk::push_constant]] ConstantBuffer<Columns> cols;
struct VSIn { float3 pos : POSITION; float4 col : COLOR; float2 uv : TEXCOORD; };
struct VSOut { float4 pos : SV_Position; float4 col : COLOR; float2 uv : TEXCOORD; };
VSOut main(VSIn i) {
    VSOut o;
    float4 p = float4(i.pos, 1.0);
    o.pos = cols.c0 * p.x + cols.c1 * p.y + cols.c2 * p.z + cols.c3 * p.w;
    o.col = i.col;
    o.uv = i.uv;
    return o;
}
)";

// Passes the interpolated vertex colour through. VSOut repeats the vertex shader's output
// structure, and the two must stay alike for the stages to link.
constexpr const char *BASIC_PS = R"(
struct VSOut { float4 pos : SV_Position; float4 col : COLOR; float2 uv : TEXCOORD; };
float4 main(VSOut i) : SV_Target { return i.col; }
)";

// Only alpha is scaled by the texture's red channel; the colour comes from the vertex alone. The
// textured test therefore looks for the texels in the alpha bytes of the target.
constexpr const char *TEX_PS = R"(
Texture2D tex0 : register(t0);
SamplerState samp0 : register(s0);
struct VSOut { float4 pos : SV_Position; float4 col : COLOR; float2 uv : TEXCOORD; };
float4 main(VSOut i) : SV_Target {
    float4 t = tex0.Sample(samp0, i.uv);
    return float4(i.col.rgb, i.col.a * t.r);
}
)";

// The CPU side of VSIn. The members must stay in this order without padding, since LAYOUT gives
// their byte offsets as plain numbers and the vertex buffer views use sizeof(Vertex) as the
// stride.
struct Vertex {
    float pos[3];
    float col[4];
    float uv[2];
};
// 12 bytes of position, 16 of colour and 8 of texture coordinates.
static_assert(sizeof(Vertex) == 36);

// The fixed pipelines' root signature: 16 root constants at b0 (vertex), a one-SRV table at t0 and
// a static linear-clamp sampler at s0 (pixel).
GfxRootSignature *basic_root(GfxDevice *d) {
    GfxDescriptorRange range{GFX_RANGE_SRV, 1, 0, 0, 0};
    // The order is part of the contract with the tests: index 0 takes the constants through
    // gfx_cmd_set_root_constants, index 1 the table through gfx_cmd_set_root_table.
    GfxRootParameter params[2]{};
    params[0].type = GFX_ROOT_PARAM_CONSTANTS;
    params[0].visibility = GFX_VISIBILITY_VERTEX;
    params[0].num_values = 16;
    params[1].type = GFX_ROOT_PARAM_TABLE;
    params[1].visibility = GFX_VISIBILITY_PIXEL;
    params[1].num_ranges = 1;
    params[1].ranges = &range;
    GfxStaticSampler s{};
    // Point filtering returns one texel without blending it with its neighbours.
    s.filter = GFX_FILTER_MIN_MAG_MIP_POINT;
    s.address_u = s.address_v = s.address_w = GFX_ADDRESS_CLAMP;
    // The largest finite float, so the mip level has no upper limit in practice.
    s.max_lod = 3.402823466e38f;
    s.visibility = GFX_VISIBILITY_PIXEL;
    // The description only points at params, range and s. They must stay alive until it has been
    // serialized; the signature itself is then created from the bytes in the blob.
    GfxRootSignatureDesc rd{2, params, 1, &s, GFX_ROOT_FLAG_ALLOW_INPUT_LAYOUT};
    std::vector<uint8_t> blob;
    std::string err;
    // EXPECT is used because gtest's ASSERT macros need a function that returns void. After a
    // failure the code runs on, and a null result is possible, which basic_colour_pipeline()
    // checks for.
    EXPECT_EQ(gfx_serialize_root_signature(&rd, &blob, &err), GFX_OK) << err;
    GfxRootSignature *root = nullptr;
    EXPECT_EQ(gfx_create_root_signature(d, blob.data(), blob.size(), &root), GFX_OK);
    return root;
}

// The offsets follow Vertex: the colour starts at 12, after three floats, and the texture
// coordinates at 28, which is 12 plus four floats. The semantic names must match those in VSIn.
const GfxInputElement LAYOUT[3] = {
    {"POSITION", 0, GFX_FORMAT_R32G32B32_FLOAT, 0, 0, GFX_INPUT_PER_VERTEX, 0},
    {"COLOR", 0, GFX_FORMAT_R32G32B32A32_FLOAT, 0, 12, GFX_INPUT_PER_VERTEX, 0},
    {"TEXCOORD", 0, GFX_FORMAT_R32G32_FLOAT, 0, 28, GFX_INPUT_PER_VERTEX, 0},
};

// The result holds pointers into vs and ps and to root, not copies. The caller must keep both
// vectors alive and unchanged until the pipeline has been created, so temporaries must not be
// passed here.
GfxGraphicsPipelineDesc basic_pipeline_desc(GfxRootSignature *root, const std::vector<uint32_t> &vs,
                                            const std::vector<uint32_t> &ps) {
    GfxGraphicsPipelineDesc p{};
    p.root_signature = root;
    // The shader code is held as 32-bit words while the description wants bytes, hence the factor
    // 4.
    p.vs = {vs.data(), vs.size() * 4};
    p.ps = {ps.data(), ps.size() * 4};
    // Fills every target slot although only the first is used. ONE and ZERO with ADD give source *
    // 1 + target * 0, so a drawn pixel simply replaces the old one and its exact value can be
    // checked.
    for (GfxRenderTargetBlend &b : p.blend.render_target) {
        b = GfxRenderTargetBlend{0, 0, GFX_BLEND_ONE, GFX_BLEND_ZERO, GFX_BLEND_OP_ADD, GFX_BLEND_ONE, GFX_BLEND_ZERO,
                                 GFX_BLEND_OP_ADD, GFX_LOGIC_OP_NOOP, GFX_COLOR_WRITE_ALL};
    }
    p.sample_mask = 0xFFFFFFFFu;
    // With culling off, the winding order of the test triangles does not decide whether they
    // appear.
    p.rasterizer = GfxRasterizerDesc{GFX_FILL_SOLID, GFX_CULL_NONE, 0, 0, 0.0f, 0.0f, 0, 0, 0, 0, 0};
    // With a buffer cleared to 1.0, a first fragment at 0.25 passes and is written; a later one at
    // 0.75 then fails, as 0.75 is not less than or equal to 0.25.
    p.depth_stencil.depth_enable = 1;
    p.depth_stencil.depth_write_mask = 1;
    p.depth_stencil.depth_func = GFX_COMPARISON_LESS_EQUAL;
    p.input_layout = {LAYOUT, 3};
    p.primitive_topology_type = GFX_TOPOLOGY_TYPE_TRIANGLE;
    p.num_render_targets = 1;
    p.rtv_formats[0] = GFX_FORMAT_R8G8B8A8_UNORM;
    p.dsv_format = GFX_FORMAT_D24_UNORM_S8_UINT;
    p.sample_count = 1;
    return p;
}

TEST_F(GfxLayer, ClearedTargetReadsBackItsColour) {
    GfxResource *rt = gfx_test_texture(t.device, 64, 32, GFX_FORMAT_R8G8B8A8_UNORM,
                                       GFX_RESOURCE_FLAG_ALLOW_RENDER_TARGET, GFX_STATE_COMMON);
    GfxCpuHandle rtv = gfx_descriptor_heap_cpu_start(rtv_heap);
    // As in Direct3D 12, a null description makes a view with the resource's own format.
    gfx_create_rtv(t.device, rt, nullptr, rtv);
    begin();
    gfx_test_transition(list, rt, GFX_STATE_COMMON, GFX_STATE_RENDER_TARGET);
    const float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    gfx_cmd_clear_rtv(list, rtv, colour, 0, nullptr);
    // A rectangle of another colour, clipped at the target's edge.
    const float corner[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    // The edges are left, top, right and bottom, the last two exclusive. On the 64 x 32 target
    // only columns 48 to 63 and rows 16 to 31 remain of it.
    GfxRect rect{48, 16, 100, 100};
    gfx_cmd_clear_rtv(list, rtv, corner, 1, &rect);
    // The read-back below is told that the texture is in the copy-source state, so the list has to
    // leave it there.
    gfx_test_transition(list, rt, GFX_STATE_RENDER_TARGET, GFX_STATE_COPY_SOURCE);
    finish();
    std::vector<uint8_t> px;
    ASSERT_EQ(gfx_read_texture(t.device, rt, GFX_STATE_COPY_SOURCE, &px), GFX_OK);
    ASSERT_EQ(px.size(), 64u * 32u * 4u);
    // Red is the lowest byte and alpha the highest. 0.25 * 255 = 63.75 rounds to 0x40, 0.5 to
    // 0x80, and 0.75 * 255 = 191.25 to 0xBF.
    EXPECT_EQ(gfx_test_pixel(px, 64, 0, 0), 0xFFBF8040u);
    // Column 47 is the last one before the rectangle, so it must still have the first colour,
    // while column 48 below has the second.
    EXPECT_EQ(gfx_test_pixel(px, 64, 47, 31), 0xFFBF8040u);
    EXPECT_EQ(gfx_test_pixel(px, 64, 48, 16), 0xFF0000FFu);
    EXPECT_EQ(gfx_test_pixel(px, 64, 63, 31), 0xFF0000FFu);
    gfx_resource_release(rt);
}

// A new default-heap resource reads as zeros, as Direct3D's committed resources do.
TEST_F(GfxLayer, NewTextureStartsZeroed) {
    // No command writes to this texture. It is created in the copy-source state so that it can be
    // read at once.
    GfxResource *tex = gfx_test_texture(t.device, 8, 8, GFX_FORMAT_R8G8B8A8_UNORM, 0, GFX_STATE_COPY_SOURCE);
    std::vector<uint8_t> px;
    ASSERT_EQ(gfx_read_texture(t.device, tex, GFX_STATE_COPY_SOURCE, &px), GFX_OK);
    for (uint8_t b : px) ASSERT_EQ(b, 0);
    gfx_resource_release(tex);
}

// The basic root signature with the vertex-colour pipeline over it.
bool basic_colour_pipeline(GfxDevice *d, GfxRootSignature **root, GfxPipeline **pso) {
    // Both vectors must live until the create call at the end, since pd points at their words.
    std::vector<uint32_t> vs = gfx_test_compile(BASIC_VS, "vs_5_0");
    std::vector<uint32_t> ps = gfx_test_compile(BASIC_PS, "ps_5_0");
    *root = basic_root(d);
    // Returning false lets the caller's ASSERT_TRUE stop the test before a null signature goes
    // into a pipeline description.
    if (*root == nullptr) return false;
    GfxGraphicsPipelineDesc pd = basic_pipeline_desc(*root, vs, ps);
    return gfx_create_graphics_pipeline(d, &pd, pso) == GFX_OK;
}

// A 64 x 64 RGBA8 target in the render-target state.
GfxResource *colour_target(GfxDevice *d) {
    return gfx_test_texture(d, 64, 64, GFX_FORMAT_R8G8B8A8_UNORM, GFX_RESOURCE_FLAG_ALLOW_RENDER_TARGET,
                            GFX_STATE_RENDER_TARGET);
}

TEST_F(GfxLayer, TriangleClassPipelineWithRootConstantsAndDepth) {
    GfxRootSignature *root = nullptr;
    GfxPipeline *pso = nullptr;
    ASSERT_TRUE(basic_colour_pipeline(t.device, &root, &pso));

    GfxResource *rt = colour_target(t.device);
    GfxResource *depth = gfx_test_texture(t.device, 64, 64, GFX_FORMAT_D24_UNORM_S8_UINT,
                                          GFX_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL, GFX_STATE_DEPTH_WRITE);
    GfxCpuHandle rtv = gfx_descriptor_heap_cpu_start(rtv_heap);
    GfxCpuHandle dsv = gfx_descriptor_heap_cpu_start(dsv_heap);
    gfx_create_rtv(t.device, rt, nullptr, rtv);
    gfx_create_dsv(t.device, depth, nullptr, dsv);

    // Two triangles: a near red one at the left, a far green one over the lower-left half (x + y <
    // 0 in clip space), drawn second, so the depth test keeps the red where they overlap.
    Vertex v[6] = {
        {{-1, -1, 0.25f}, {1, 0, 0, 1}, {0, 0}}, {{-1, 3, 0.25f}, {1, 0, 0, 1}, {0, 0}}, {{0, -1, 0.25f}, {1, 0, 0, 1}, {0, 0}},
        {{-1, -1, 0.75f}, {0, 1, 0, 1}, {0, 0}}, {{-1, 1, 0.75f}, {0, 1, 0, 1}, {0, 0}}, {{1, -1, 0.75f}, {0, 1, 0, 1}, {0, 0}},
    };
    GfxResource *vb = gfx_test_buffer(t.device, GFX_HEAP_UPLOAD, sizeof v);
    void *map = nullptr;
    ASSERT_EQ(gfx_resource_map(vb, &map), GFX_OK);
    // The copy is made before the list is submitted, so the vertices are in place when the GPU
    // reads them. The buffer stays mapped meanwhile, which Direct3D 12 permits for upload heaps.
    std::memcpy(map, v, sizeof v);

    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    begin();
    const float black[4] = {0, 0, 0, 1};
    gfx_cmd_clear_rtv(list, rtv, black, 0, nullptr);
    // Depth 1.0 is the far end, so the first fragment at any pixel passes the LESS_EQUAL test.
    gfx_cmd_clear_dsv(list, dsv, GFX_CLEAR_DEPTH | GFX_CLEAR_STENCIL, 1.0f, 0, 0, nullptr);
    gfx_cmd_set_render_targets(list, 1, &rtv, false, &dsv);
    GfxViewport vp{0, 0, 64, 64, 0, 1};
    GfxRect sc{0, 0, 64, 64};
    gfx_cmd_set_viewports(list, 1, &vp);
    gfx_cmd_set_scissor_rects(list, 1, &sc);
    gfx_cmd_set_root_signature(list, root);
    gfx_cmd_set_pipeline(list, pso);
    gfx_cmd_set_root_constants(list, 0, 16, identity, 0);
    gfx_cmd_set_topology(list, GFX_TOPOLOGY_TRIANGLELIST);
    GfxVertexBufferView vbv{gfx_resource_gpu_va(vb), sizeof v, sizeof(Vertex)};
    gfx_cmd_set_vertex_buffers(list, 0, 1, &vbv);
    // One draw covers both triangles, and primitives take effect in order: red writes 0.25 first,
    // then green is tested against it.
    gfx_cmd_draw(list, 6, 1, 0, 0);
    gfx_test_transition(list, rt, GFX_STATE_RENDER_TARGET, GFX_STATE_COPY_SOURCE);
    finish();

    std::vector<uint8_t> px;
    ASSERT_EQ(gfx_read_texture(t.device, rt, GFX_STATE_COPY_SOURCE, &px), GFX_OK);
    // Direct3D's y runs down: clip y = -1 is the bottom row.
    EXPECT_EQ(gfx_test_pixel(px, 64, 4, 60), 0xFF0000FFu);
    // The centre of pixel (40, 60) is at about x = 0.27, y = -0.89. The red triangle ends at x =
    // 0, and x + y is below 0, so only green covers it. Pixel (4, 60), at about x = -0.86, lies in
    // both triangles and keeps the nearer red. Pixel (60, 2) lies in neither and shows the clear
    // colour.
    EXPECT_EQ(gfx_test_pixel(px, 64, 40, 60), 0xFF00FF00u);
    EXPECT_EQ(gfx_test_pixel(px, 64, 60, 2), 0xFF000000u);

    // The same pipeline into a target without a depth buffer takes a variant without depth.
    begin();
    // The target is not cleared this time, so the first list's picture is still there when the
    // second draw starts.
    gfx_test_transition(list, rt, GFX_STATE_COPY_SOURCE, GFX_STATE_RENDER_TARGET);
    gfx_cmd_set_render_targets(list, 1, &rtv, false, nullptr);
    gfx_cmd_set_viewports(list, 1, &vp);
    gfx_cmd_set_scissor_rects(list, 1, &sc);
    // The reset in begin() dropped the earlier bindings, so the signature, pipeline, constants and
    // vertex buffer are set again.
    gfx_cmd_set_root_signature(list, root);
    gfx_cmd_set_pipeline(list, pso);
    gfx_cmd_set_root_constants(list, 0, 16, identity, 0);
    gfx_cmd_set_vertex_buffers(list, 0, 1, &vbv);
    // Starts at vertex 3 and so draws only the far green triangle.
    gfx_cmd_draw(list, 3, 1, 3, 0);
    gfx_test_transition(list, rt, GFX_STATE_RENDER_TARGET, GFX_STATE_COPY_SOURCE);
    finish();
    ASSERT_EQ(gfx_read_texture(t.device, rt, GFX_STATE_COPY_SOURCE, &px), GFX_OK);
    // The first list left red here. Green at 0.75 can replace it only because no depth test is
    // made any more.
    EXPECT_EQ(gfx_test_pixel(px, 64, 4, 60), 0xFF00FF00u);

    gfx_resource_release(vb);
    gfx_resource_release(depth);
    gfx_resource_release(rt);
    gfx_pipeline_release(pso);
    gfx_root_signature_release(root);
}

// A replay binds the same target and sets the same viewport before every draw: the layer keeps its
// rendering scope and records an unchanged viewport once, and every draw still lands where its
// viewport says, in this list and in the next one (whose command buffer starts without state).
TEST_F(GfxLayer, TheSameTargetsAndViewportAgainKeepEveryDrawInPlace) {
    GfxRootSignature *root = nullptr;
    GfxPipeline *pso = nullptr;
    ASSERT_TRUE(basic_colour_pipeline(t.device, &root, &pso));
    GfxResource *rt = colour_target(t.device);
    GfxCpuHandle rtv = gfx_descriptor_heap_cpu_start(rtv_heap);
    gfx_create_rtv(t.device, rt, nullptr, rtv);
    // Whole-viewport quads (two triangles each): red, green, blue.
    std::vector<Vertex> v;
    const float colours[3][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}};
    for (const auto &c : colours) {
        // Two triangles that share the diagonal from (-1, 1) to (1, -1) and together fill clip
        // space, so a quad covers exactly the viewport it is drawn with.
        const float corners[6][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, -1}, {-1, 1}, {1, 1}};
        for (const auto &p : corners) v.push_back(Vertex{{p[0], p[1], 0.5f}, {c[0], c[1], c[2], c[3]}, {0, 0}});
    }
    GfxResource *vb = gfx_test_buffer(t.device, GFX_HEAP_UPLOAD, v.size() * sizeof(Vertex));
    void *map = nullptr;
    ASSERT_EQ(gfx_resource_map(vb, &map), GFX_OK);
    std::memcpy(map, v.data(), v.size() * sizeof(Vertex));
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // The cast is needed because a size_t does not convert to a 32-bit field inside braces without
    // a narrowing error. Here the size is 18 vertices * 36 = 648 bytes.
    GfxVertexBufferView vbv{gfx_resource_gpu_va(vb), static_cast<uint32_t>(v.size() * sizeof(Vertex)), sizeof(Vertex)};
    // Sets the full state before each draw, repeated or not. The quad number picks a colour: quad
    // 2 starts at vertex 12 and is blue.
    auto draw = [&](uint32_t quad, GfxViewport vp) {
        gfx_cmd_set_render_targets(list, 1, &rtv, false, nullptr);
        // The scissor rectangle covers the same area as the viewport, turned from origin and size
        // into edges: top_right becomes 32, 0, 64, 32.
        GfxRect sc{static_cast<int32_t>(vp.top_left_x), static_cast<int32_t>(vp.top_left_y),
                   static_cast<int32_t>(vp.top_left_x + vp.width), static_cast<int32_t>(vp.top_left_y + vp.height)};
        gfx_cmd_set_viewports(list, 1, &vp);
        gfx_cmd_set_scissor_rects(list, 1, &sc);
        gfx_cmd_set_root_signature(list, root);
        gfx_cmd_set_pipeline(list, pso);
        gfx_cmd_set_root_constants(list, 0, 16, identity, 0);
        gfx_cmd_set_vertex_buffers(list, 0, 1, &vbv);
        gfx_cmd_draw(list, 6, 1, 6 * quad, 0);
    };
    const GfxViewport left{0, 0, 32, 64, 0, 1};
    const GfxViewport top_right{32, 0, 32, 32, 0, 1};
    begin();
    const float black[4] = {0, 0, 0, 1};
    // Binding the target before the clear makes even the first draw's binding a repeat of one
    // already in force.
    gfx_cmd_set_render_targets(list, 1, &rtv, false, nullptr);
    gfx_cmd_clear_rtv(list, rtv, black, 0, nullptr);
    draw(0, left);
    draw(1, left);  // over the red
    draw(2, top_right);
    gfx_test_transition(list, rt, GFX_STATE_RENDER_TARGET, GFX_STATE_COPY_SOURCE);
    finish();
    std::vector<uint8_t> px;
    ASSERT_EQ(gfx_read_texture(t.device, rt, GFX_STATE_COPY_SOURCE, &px), GFX_OK);
    EXPECT_EQ(gfx_test_pixel(px, 64, 10, 10), 0xFF00FF00u);
    EXPECT_EQ(gfx_test_pixel(px, 64, 10, 60), 0xFF00FF00u);
    // Blue is the third draw and the first with another viewport. Had the change been dropped as a
    // repeat, blue would cover the left half and this pixel would still be black.
    EXPECT_EQ(gfx_test_pixel(px, 64, 50, 10), 0xFFFF0000u);
    // The lower right quarter is in neither viewport, so the clear colour must survive there.
    EXPECT_EQ(gfx_test_pixel(px, 64, 50, 50), 0xFF000000u);

    // The next list sets the viewport its predecessor ended with: it is recorded again there.
    begin();
    gfx_test_transition(list, rt, GFX_STATE_COPY_SOURCE, GFX_STATE_RENDER_TARGET);
    draw(0, top_right);
    gfx_test_transition(list, rt, GFX_STATE_RENDER_TARGET, GFX_STATE_COPY_SOURCE);
    finish();
    ASSERT_EQ(gfx_read_texture(t.device, rt, GFX_STATE_COPY_SOURCE, &px), GFX_OK);
    EXPECT_EQ(gfx_test_pixel(px, 64, 50, 10), 0xFF0000FFu);
    // Outside the top right quarter the second list must leave the first list's pixels alone; it
    // does not clear the target.
    EXPECT_EQ(gfx_test_pixel(px, 64, 10, 10), 0xFF00FF00u);
    EXPECT_EQ(gfx_test_pixel(px, 64, 50, 50), 0xFF000000u);

    gfx_resource_release(vb);
    gfx_resource_release(rt);
    gfx_pipeline_release(pso);
    gfx_root_signature_release(root);
}

TEST_F(GfxLayer, TexturedPipelineSamplesAnR8TextureThroughTheStaticSampler) {
    std::vector<uint32_t> vs = gfx_test_compile(BASIC_VS, "vs_5_0");
    std::vector<uint32_t> ps = gfx_test_compile(TEX_PS, "ps_5_0");
    GfxRootSignature *root = basic_root(t.device);
    GfxGraphicsPipelineDesc pd = basic_pipeline_desc(root, vs, ps);
    // This test binds no depth buffer, so the pipeline is described without a depth format and
    // with the depth test off.
    pd.dsv_format = GFX_FORMAT_UNKNOWN;
    pd.depth_stencil.depth_enable = 0;
    GfxPipeline *pso = nullptr;
    ASSERT_EQ(gfx_create_graphics_pipeline(t.device, &pd, &pso), GFX_OK);

    // A 4x1 R8 texture 0, 85, 170, 255 uploaded through a 256-byte-pitch footprint.
    GfxResource *tex = gfx_test_texture(t.device, 4, 1, GFX_FORMAT_R8_UNORM, 0, GFX_STATE_COPY_DEST);
    // One row at the 256-byte pitch fills the buffer, though only its first four bytes carry
    // texels.
    GfxResource *up = gfx_test_buffer(t.device, GFX_HEAP_UPLOAD, 256);
    uint8_t *bytes = nullptr;
    ASSERT_EQ(gfx_resource_map(up, reinterpret_cast<void **>(&bytes)), GFX_OK);
    const uint8_t texels[4] = {0, 85, 170, 255};
    std::memcpy(bytes, texels, 4);
    GfxDescriptorHeap *srv_heap = nullptr;
    ASSERT_EQ(gfx_create_descriptor_heap(t.device, GFX_HEAP_TYPE_CBV_SRV_UAV, 8, GFX_HEAP_FLAG_SHADER_VISIBLE, &srv_heap),
              GFX_OK);
    GfxSrvDesc sd{GFX_FORMAT_R8_UNORM, GFX_SRV_DIMENSION_TEXTURE2D, GFX_DEFAULT_COMPONENT_MAPPING, 0, 1, 0, 0, 0};
    GfxCpuHandle srv = gfx_descriptor_heap_cpu_start(srv_heap);
    // Uses slot 3 of the 8 instead of the first. CPU handles advance by the descriptor increment,
    // so the slot number is multiplied by it.
    srv.ptr += 3 * gfx_descriptor_increment(t.device, GFX_HEAP_TYPE_CBV_SRV_UAV);
    gfx_create_srv(t.device, tex, &sd, srv);

    GfxResource *rt = gfx_test_texture(t.device, 4, 4, GFX_FORMAT_R8G8B8A8_UNORM, GFX_RESOURCE_FLAG_ALLOW_RENDER_TARGET,
                                       GFX_STATE_RENDER_TARGET);
    GfxCpuHandle rtv = gfx_descriptor_heap_cpu_start(rtv_heap);
    gfx_create_rtv(t.device, rt, nullptr, rtv);
    // One quad (two triangles) with u running 0..1 across, white with alpha 1.
    Vertex v[6] = {
        {{-1, -1, 0}, {1, 1, 1, 1}, {0, 0}}, {{-1, 1, 0}, {1, 1, 1, 1}, {0, 0}}, {{1, 1, 0}, {1, 1, 1, 1}, {1, 0}},
        {{-1, -1, 0}, {1, 1, 1, 1}, {0, 0}}, {{1, 1, 0}, {1, 1, 1, 1}, {1, 0}},  {{1, -1, 0}, {1, 1, 1, 1}, {1, 0}},
    };
    GfxResource *vb = gfx_test_buffer(t.device, GFX_HEAP_UPLOAD, sizeof v);
    void *map = nullptr;
    gfx_resource_map(vb, &map);
    std::memcpy(map, v, sizeof v);

    begin();
    GfxCopyLocation dst{tex, GFX_COPY_SUBRESOURCE, 0, {}};
    // Describes the buffer as an image: offset 0, R8, 4 x 1 x 1 texels, 256 bytes per row. The
    // destination is named by its subresource index instead.
    GfxCopyLocation src{up, GFX_COPY_FOOTPRINT, 0, {0, GFX_FORMAT_R8_UNORM, 4, 1, 1, 256}};
    gfx_cmd_copy_texture_region(list, &dst, 0, 0, 0, &src, nullptr);
    // The copy must be finished and the texture readable by the pixel shader before the draw
    // samples it; this barrier orders the two.
    gfx_test_transition(list, tex, GFX_STATE_COPY_DEST, GFX_STATE_PIXEL_SHADER_RESOURCE);
    gfx_cmd_set_render_targets(list, 1, &rtv, false, nullptr);
    GfxViewport vp{0, 0, 4, 4, 0, 1};
    GfxRect sc{0, 0, 4, 4};
    gfx_cmd_set_viewports(list, 1, &vp);
    gfx_cmd_set_scissor_rects(list, 1, &sc);
    gfx_cmd_set_root_signature(list, root);
    // As in Direct3D 12, the heap is bound before a table that points into it.
    gfx_cmd_set_descriptor_heaps(list, 1, &srv_heap);
    GfxGpuHandle table = gfx_descriptor_heap_gpu_start(srv_heap);
    // The GPU handle moves by the slot number itself, without the increment used for the CPU
    // handle. Both must name the same slot: a table at slot 0 would refer to a descriptor that
    // this test does not write.
    table.ptr += 3;
    gfx_cmd_set_root_table(list, 1, table);
    gfx_cmd_set_pipeline(list, pso);
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    gfx_cmd_set_root_constants(list, 0, 16, identity, 0);
    GfxVertexBufferView vbv{gfx_resource_gpu_va(vb), sizeof v, sizeof(Vertex)};
    gfx_cmd_set_vertex_buffers(list, 0, 1, &vbv);
    gfx_cmd_draw(list, 6, 1, 0, 0);
    gfx_test_transition(list, rt, GFX_STATE_RENDER_TARGET, GFX_STATE_COPY_SOURCE);
    finish();
    std::vector<uint8_t> px;
    ASSERT_EQ(gfx_read_texture(t.device, rt, GFX_STATE_COPY_SOURCE, &px), GFX_OK);
    // Pixel centres sample u = 0.125, 0.375, ...: the point sampler takes texel x.
    for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(px[(1 * 4 + x) * 4 + 3], texels[x]) << "x=" << x;
    // The red byte of pixel (2, 1) stays at the vertex colour's 255 although the texel there is
    // 170, since the shader applies the texel to alpha only.
    EXPECT_EQ(px[(1 * 4 + 2) * 4 + 0], 255);

    gfx_resource_release(rt);
    gfx_resource_release(vb);
    gfx_resource_release(up);
    gfx_resource_release(tex);
    gfx_descriptor_heap_release(srv_heap);
    gfx_pipeline_release(pso);
    gfx_root_signature_release(root);
}

TEST_F(GfxLayer, FenceNeverStepsBackAndReadsAllOnesOnceLost) {
    ASSERT_EQ(gfx_queue_signal(t.queue, t.fence, 5), GFX_OK);
    // The signal above was sent directly on the queue, so the fixture's own record of the fence
    // value is brought into line by hand.
    t.fence_value = 5;
    EXPECT_EQ(gfx_fence_wait(t.fence, 5, 5000), GFX_OK);
    EXPECT_EQ(gfx_fence_completed(t.fence), 5u);
    // A new value must be greater than the last one signalled: 5 again is refused just as the
    // smaller 4 is.
    EXPECT_EQ(gfx_queue_signal(t.queue, t.fence, 5), GFX_E_INVALIDARG);
    EXPECT_EQ(gfx_queue_signal(t.queue, t.fence, 4), GFX_E_INVALIDARG);
    EXPECT_EQ(gfx_fence_wait(t.fence, 6, 10), 1);  // never signalled: a time-out
    gfx_device_mark_lost(t.device);
    // The largest value makes any comparison with an awaited value come out as reached, so code
    // that polls the fence of a lost device does not wait for ever.
    EXPECT_EQ(gfx_fence_completed(t.fence), UINT64_MAX);
    // 6 would be the next valid value, so the negative result comes from the lost device and not
    // from the order of values.
    EXPECT_LT(gfx_queue_signal(t.queue, t.fence, 6), 0);
}

TEST_F(GfxLayer, RootSignatureBytesAreCanonicalAndChecked) {
    GfxRootSignature *a = basic_root(t.device);
    ASSERT_NE(a, nullptr);
    std::vector<uint8_t> one;
    std::vector<uint8_t> two;
    GfxDescriptorRange srvs{GFX_RANGE_SRV, 16, 0, 0, 0};
    GfxDescriptorRange samplers{GFX_RANGE_SAMPLER, 16, 0, 0, 0};
    // Zeroed, so p[0] stays at register 0 and has to share the constant buffer registers with
    // p[2], which is put at register 1.
    GfxRootParameter p[4]{};
    p[0].type = GFX_ROOT_PARAM_CBV;
    p[0].visibility = GFX_VISIBILITY_VERTEX;
    p[0].cbv_size = 8448;
    p[1].type = GFX_ROOT_PARAM_TABLE;
    p[1].visibility = GFX_VISIBILITY_PIXEL;
    p[1].num_ranges = 1;
    p[1].ranges = &srvs;
    p[2].type = GFX_ROOT_PARAM_CBV;
    p[2].visibility = GFX_VISIBILITY_PIXEL;
    p[2].shader_register = 1;
    p[3].type = GFX_ROOT_PARAM_TABLE;
    p[3].visibility = GFX_VISIBILITY_PIXEL;
    p[3].num_ranges = 1;
    p[3].ranges = &samplers;
    GfxRootSignatureDesc rd{4, p, 0, nullptr, GFX_ROOT_FLAG_ALLOW_INPUT_LAYOUT};
    ASSERT_EQ(gfx_serialize_root_signature(&rd, &one, nullptr), GFX_OK);
    // Serializes the same description a second time. Equal bytes mean that equal signatures can be
    // compared or used as keys by their blobs.
    ASSERT_EQ(gfx_serialize_root_signature(&rd, &two, nullptr), GFX_OK);
    EXPECT_EQ(one, two);
    GfxRootSignature *b = nullptr;
    ASSERT_EQ(gfx_create_root_signature(t.device, one.data(), one.size(), &b), GFX_OK);
    // b1 in a table and as a root CBV overlap; a cut blob is refused.
    p[2].shader_register = 0;
    std::string why;
    EXPECT_EQ(gfx_serialize_root_signature(&rd, &two, &why), GFX_E_INVALIDARG);
    EXPECT_FALSE(why.empty());
    GfxRootSignature *c = nullptr;
    // The blob was accepted above at its full length, so the missing last byte is the only cause
    // for refusal.
    EXPECT_EQ(gfx_create_root_signature(t.device, one.data(), one.size() - 1, &c), GFX_E_INVALIDARG);
    gfx_root_signature_release(b);
    gfx_root_signature_release(a);
}

TEST_F(GfxLayer, PipelineLibraryStoresNamesAndRefusesForeignBytes) {
    std::vector<uint32_t> vs = gfx_test_compile(BASIC_VS, "vs_5_0");
    std::vector<uint32_t> ps = gfx_test_compile(BASIC_PS, "ps_5_0");
    GfxRootSignature *root = basic_root(t.device);
    GfxGraphicsPipelineDesc pd = basic_pipeline_desc(root, vs, ps);
    GfxPipelineLibrary *lib = nullptr;
    // No bytes and a size of zero create an empty library.
    ASSERT_EQ(gfx_create_pipeline_library(t.device, nullptr, 0, &lib), GFX_OK);
    GfxPipeline *p = nullptr;
    // Loading a name that was never stored is an error the caller can handle by creating the
    // pipeline and storing it, as the next lines do.
    EXPECT_EQ(gfx_pipeline_library_load(lib, "A", &pd, &p), GFX_E_INVALIDARG);
    ASSERT_EQ(gfx_create_graphics_pipeline(t.device, &pd, &p), GFX_OK);
    EXPECT_EQ(gfx_pipeline_library_store(lib, "A", p), GFX_OK);
    // A name can be stored once; a second store is refused even for the same pipeline.
    EXPECT_EQ(gfx_pipeline_library_store(lib, "A", p), GFX_E_INVALIDARG);
    // The pipeline is released before the library is serialized, so the library cannot depend on
    // the caller's reference.
    gfx_pipeline_release(p);
    // Serializing takes two steps: ask for the size, then fill a buffer of that size.
    std::vector<uint8_t> bytes(gfx_pipeline_library_serialized_size(lib));
    ASSERT_FALSE(bytes.empty());
    ASSERT_EQ(gfx_pipeline_library_serialize(lib, bytes.data(), bytes.size()), GFX_OK);
    gfx_pipeline_library_release(lib);

    ASSERT_EQ(gfx_create_pipeline_library(t.device, bytes.data(), bytes.size(), &lib), GFX_OK);
    p = nullptr;
    // Loads by name with the same description the pipeline was created from, now from a library
    // rebuilt out of the bytes alone.
    EXPECT_EQ(gfx_pipeline_library_load(lib, "A", &pd, &p), GFX_OK);
    gfx_pipeline_release(p);
    gfx_pipeline_library_release(lib);

    // Another device's identity (vendor word at offset 8), and a cut or damaged blob.
    std::vector<uint8_t> foreign = bytes;
    // XOR with a non-zero value changes the byte whatever it was, so the test does not depend on
    // the device it runs on.
    foreign[8] ^= 0x5A;
    // A well-formed blob from another device has its own error code, which a caller can tell apart
    // from the damaged blobs below.
    EXPECT_EQ(gfx_create_pipeline_library(t.device, foreign.data(), foreign.size(), &lib), GFX_E_DRIVER_MISMATCH);
    std::vector<uint8_t> cut(bytes.begin(), bytes.end() - 1);
    EXPECT_EQ(gfx_create_pipeline_library(t.device, cut.data(), cut.size(), &lib), GFX_E_INVALIDARG);
    // The length is that of a valid blob, so the contents have to be what gets refused.
    std::vector<uint8_t> junk(bytes.size(), 0xAB);
    EXPECT_EQ(gfx_create_pipeline_library(t.device, junk.data(), junk.size(), &lib), GFX_E_INVALIDARG);
    gfx_root_signature_release(root);
}

// Headless presentation: each present shows the current image and moves to the next; the last one
// presented reads back.
TEST_F(GfxLayer, HeadlessSwapChainPresentsAndReadsBack) {
    GfxSwapChainDesc sd{32, 16, GFX_FORMAT_R8G8B8A8_UNORM, 2, true};
    GfxSwapChain *swap = nullptr;
    // Null is passed in place of a window, and the chain reports itself as headless below.
    ASSERT_EQ(gfx_create_swap_chain(t.device, nullptr, &sd, &swap), GFX_OK);
    EXPECT_TRUE(gfx_swapchain_headless(swap));
    std::vector<uint8_t> px;
    uint32_t w = 0;
    uint32_t h = 0;
    // Nothing has been presented yet, so there is no image to read.
    EXPECT_EQ(gfx_swapchain_read_presented(swap, &px, &w, &h), GFX_E_FAIL);
    GfxResource *src = gfx_test_texture(t.device, 64, 64, GFX_FORMAT_R8G8B8A8_UNORM,
                                        GFX_RESOURCE_FLAG_ALLOW_RENDER_TARGET, GFX_STATE_RENDER_TARGET);
    GfxCpuHandle rtv = gfx_descriptor_heap_cpu_start(rtv_heap);
    gfx_create_rtv(t.device, src, nullptr, rtv);
    for (int frame = 0; frame < 3; ++frame) {
        uint32_t index = gfx_swapchain_current_index(swap);
        // With two buffers the index runs 0, 1, 0 over the three frames, so the last frame uses a
        // buffer again.
        EXPECT_EQ(index, static_cast<uint32_t>(frame % 2));
        GfxResource *back = nullptr;
        ASSERT_EQ(gfx_swapchain_get_buffer(swap, index, &back), GFX_OK);
        begin();
        const float colour[4] = {frame * 0.25f, 1.0f, 0.0f, 1.0f};
        gfx_cmd_clear_rtv(list, rtv, colour, 0, nullptr);
        GfxBarrier b[2] = {{src, GFX_ALL_SUBRESOURCES, GFX_STATE_RENDER_TARGET, GFX_STATE_COPY_SOURCE},
                           {back, GFX_ALL_SUBRESOURCES, GFX_STATE_PRESENT, GFX_STATE_COPY_DEST}};
        gfx_cmd_barrier(list, 2, b);
        gfx_cmd_copy_resource(list, back, src);  // 64x64 into 32x16: a blit
        // Swapping before and after turns the same two barriers into their reverse: src is ready
        // for the next clear, and the back buffer returns to the present state before it is shown.
        std::swap(b[0].before, b[0].after);
        std::swap(b[1].before, b[1].after);
        gfx_cmd_barrier(list, 2, b);
        finish();
        EXPECT_EQ(gfx_swapchain_present(swap, 1), GFX_OK);
        // The reference from gfx_swapchain_get_buffer is given back in each frame. One that was
        // kept would make the resize at the end fail.
        gfx_resource_release(back);
        ASSERT_EQ(gfx_swapchain_read_presented(swap, &px, &w, &h), GFX_OK);
        ASSERT_EQ(w, 32u);
        ASSERT_EQ(h, 16u);
        // The expected red byte is 0, then 64 (from 63.75), then 128 (lround takes 127.5 away from
        // zero).
        uint32_t red = static_cast<uint32_t>(std::lround(frame * 0.25 * 255));
        // The source has a single colour, so scaling it down does not alter the pixel: green and
        // alpha are full and red sits in the low byte.
        EXPECT_EQ(gfx_test_pixel(px, w, 5, 5), 0xFF00FF00u | red) << "frame " << frame;
    }
    gfx_resource_release(src);
    // A buffer still held refuses a resize; released, the resize takes the new size.
    GfxResource *held = nullptr;
    gfx_swapchain_get_buffer(swap, 0, &held);
    EXPECT_EQ(gfx_swapchain_resize(swap, 0, 40, 20), GFX_E_INVALID_CALL);
    gfx_resource_release(held);
    // The same chain accepts the resize once the reference is gone, this time with three buffers,
    // and the description read next must show the new values.
    EXPECT_EQ(gfx_swapchain_resize(swap, 3, 40, 20), GFX_OK);
    GfxSwapChainDesc now = gfx_swapchain_desc(swap);
    EXPECT_EQ(now.width, 40u);
    EXPECT_EQ(now.buffer_count, 3u);
    gfx_swap_chain_release(swap);
}

}  // namespace
