// The draw path's rules as tables from their edge cases: the state words, the depth-bias clamp, the
// pipeline keys and their table, the miss reasons, the input layout, the pixel-shader patches (each
// output compiled and validated), the highest-constant parser, vertex-shader selection with its
// table and eviction, the vertex-constant slots against an always-copy model, the fragment-program
// texture mask and constants, and the draw roads' records.
#include "draw_test_util.h"

#include "gpu/gfx/gfx_compile.h"
#include "gpu/rsx/rsx_fp.h"

#include <cmath>
#include <random>

namespace {

using namespace draw_test;

constexpr uint32_t VB_LOCAL = 0x00200000u;
constexpr uint32_t FP_LOCAL = 0x00100000u;

bool compiles(const char *text, const char *target, std::string *messages) {
    GfxCompileRequest r;
    r.text = text;
    r.length = std::strlen(text);
    r.source_name = "test";
    r.entry = "main";
    r.target = target;
    GfxCompiledShader out;
    int rc = gfx_compile_hlsl(r, &out);
    *messages = out.messages;
    return rc == 0;
}

class Tables : public DrawFixture {};

TEST_F(Tables, BlendCullDepthAndMaskWords) {
    st->blend_enable = 1;
    struct Blend {
        uint32_t sfactor, dfactor, equation, word;
    };
    const Blend blends[] = {
        {0, 0, 0, 0x126118Bu},  // both factor registers 0: the fixed word
        // source colour in the high half reads source alpha for alpha: 5 and 5.
        {0x03000302u, 0x00010001u, 0x80068006u, 1u | 5u << 1 | 2u << 6 | 5u << 11 | 2u << 16 | 1u << 21 | 1u << 24},
        // equation: min for colour (low half 0x8007), reverse subtract for alpha (high 0x800B).
        {0x00010001u, 0x03030303u, 0x800B8007u, 1u | 2u << 1 | 6u << 6 | 2u << 11 | 6u << 16 | 4u << 21 | 3u << 24},
        {0x80018004u, 0x12340306u, 0x8008800Au, 1u | 15u << 1 | 9u << 6 | 14u << 11 | 2u << 16 | 2u << 21 | 5u << 24},
    };
    for (const Blend &b : blends) {
        st->blend_sfactor = b.sfactor;
        st->blend_dfactor = b.dfactor;
        st->blend_equation = b.equation;
        EXPECT_EQ(blend_word(st.get(), 1), b.word) << std::hex << b.sfactor;
        EXPECT_EQ(blend_word(st.get(), 0), 0u);
    }
    EXPECT_EQ(blend_word(nullptr, 1), 0x126118Bu);

    struct Cull {
        uint32_t enable, face, front, word;
    };
    const Cull culls[] = {{1, 0x408, 0x900, 3}, {1, 0x405, 0x901, 5}, {1, 0x404, 0x901, 7}, {0, 0x404, 0x901, 0}};
    for (const Cull &c : culls) {
        st->cull_face_enable = c.enable;
        st->cull_face = c.face;
        st->front_face = c.front;
        EXPECT_EQ(draw_cull_word(st.get()), c.word);
    }
    EXPECT_EQ(draw_cull_word(nullptr), 0u);

    st->depth_test_enable = 0;
    st->depth_write_enable = 1;
    st->depth_func = 0x203;
    EXPECT_EQ(depth_word(st.get()), 12u);  // a disabled test keeps the write bit clear
    st->depth_test_enable = 1;
    EXPECT_EQ(depth_word(st.get()), 15u);
    EXPECT_EQ(depth_word(nullptr), 7u);
    st->color_mask = 0x01010001u;  // alpha, red, blue
    EXPECT_EQ(color_mask_word(st.get()), 0xDu);
    EXPECT_EQ(color_mask_word(nullptr), 15u);
    st->alpha_test_enable = 1;
    st->alpha_func = 0x204;
    st->alpha_ref = 0x180;
    EXPECT_EQ(alpha_test_word(st.get()), 0x10480u);
}

TEST_F(Tables, DepthBiasRoundsHalfAwayFromZeroInDouble) {
    st->poly_offset_fill_enable = 1;
    struct Row {
        float bias, factor;
        int32_t units;
        float slope;
    };
    const Row rows[] = {
        {0.5f, 1.0f, 1, 1.0f},       {1.5f, 0, 2, 0},           {-2.5f, 0, -3, 0},
        {0.49999997f, 0, 0, 0},       {3e9f, 0, 2147483647, 0},  {-3e9f, 0, INT32_MIN, 0},
        {NAN, NAN, 0, 0},             {INFINITY, -INFINITY, 0, 0}, {-0.5f, -2.0f, -1, -2.0f},
    };
    for (const Row &r : rows) {
        st->poly_offset_bias = r.bias;
        st->poly_offset_factor = r.factor;
        int32_t units = 7;
        float slope = 7.0f;
        depth_bias_params(st.get(), &units, &slope);
        EXPECT_EQ(units, r.units) << r.bias;
        EXPECT_EQ(slope, r.slope) << r.factor;
    }
    st->poly_offset_fill_enable = 0;
    int32_t units = 7;
    float slope = 7.0f;
    depth_bias_params(st.get(), &units, &slope);
    EXPECT_EQ(units, 0);

    // The clamp: only depth-only passes get one; 4096 at base 100 from 300 per cent.
    EXPECT_EQ(compute_depth_bias(1, 100, 2.0f, 100, 100), 0.0f);
    EXPECT_EQ(compute_depth_bias(0, 100, 0.0f, 100, 100), 0.0f);
    float d = 1024.0f;
    EXPECT_FLOAT_EQ(compute_depth_bias(0, 0, 0.001f, 100, 100), 0.001f * 3.0f / d);
    EXPECT_FLOAT_EQ(compute_depth_bias(0, 0, -0.001f, 100, 100), -(0.001f * 3.0f / d));
    EXPECT_FLOAT_EQ(compute_depth_bias(0, 0, 0.001f, 300, 100), 0.001f * 3.0f / 4096.0f);
    EXPECT_FLOAT_EQ(compute_depth_bias(0, 0, 0.001f, 300, 200), 0.001f * 3.0f / 3072.0f);
    EXPECT_EQ(compute_depth_bias(0, 1 << 30, 50.0f, 100, 100), 0.02f);
}

PipelineKey key_number(uint32_t i) {
    PipelineKey k{};
    k.fp_addr = 0x1000 + i;
    k.vs_id = 0xABCDEF0000000000ull | i;
    k.input_mask = 0x9;
    k.ucode_hash = i * 2654435761u;
    k.color_mask = 15;
    k.depth = 7;
    return k;
}

TEST_F(Tables, PipelineKeysHashAndTheTableReplacesInOrder) {
    PipelineKey a = key_number(1);
    PipelineKey b = a;
    a.depth_bias_slope = 0.0f;
    b.depth_bias_slope = -0.0f;
    b.fp_addr = 0x9999;  // not part of the identity
    EXPECT_EQ(pso_key_hash(a), pso_key_hash(b));
    EXPECT_TRUE(pso_key_equal(a, b));
    b.shadow_units[15].compare_func = 3;
    EXPECT_NE(pso_key_hash(a), pso_key_hash(b));
    EXPECT_FALSE(pso_key_equal(a, b));
    PipelineKey n = a;
    n.depth_bias_slope = NAN;
    EXPECT_FALSE(pso_key_equal(n, n));  // a NaN slope never matches: created again, never stale

    pso_key_table_release();
    for (uint32_t i = 0; i < PSO_KEY_CAPACITY; ++i) pso_key_insert(key_number(i), nullptr);
    EXPECT_EQ(g_pso_keys.count, PSO_KEY_CAPACITY);
    for (uint32_t i = 0; i < PSO_KEY_CAPACITY; i += 97) {
        PipelineKey k = key_number(i);
        EXPECT_EQ(pso_key_find(k, pso_key_hash(k)), &g_pso_keys.entries[i]);
    }
    // The 2,049th key replaces entry 0, the 2,050th entry 1; every other key is still found.
    for (uint32_t extra = 0; extra < 2; ++extra) {
        PipelineKey k = key_number(PSO_KEY_CAPACITY + extra);
        EXPECT_EQ(pso_key_insert(k, nullptr), &g_pso_keys.entries[extra]);
        PipelineKey gone = key_number(extra);
        EXPECT_EQ(pso_key_find(gone, pso_key_hash(gone)), nullptr);
        EXPECT_NE(pso_key_find(k, pso_key_hash(k)), nullptr);
    }
    for (uint32_t i = 2; i < PSO_KEY_CAPACITY; ++i) {
        PipelineKey k = key_number(i);
        ASSERT_EQ(pso_key_find(k, pso_key_hash(k)), &g_pso_keys.entries[i]) << i;
    }
    pso_key_table_release();
}

TEST_F(Tables, MissReasonsNameTheClosestEntry) {
    pso_key_table_release();
    PipelineKey base = key_number(5);
    pso_count_miss_reason(base);
    EXPECT_EQ(g_pso_miss.cold, 1u);
    pso_key_insert(base, nullptr);
    struct Row {
        const char *what;
        void (*change)(PipelineKey *);
        PsoMissReasons want;
    };
    const Row rows[] = {
        {"blend", [](PipelineKey *k) { k->blend = 3; }, {0, 0, 1, 0, 0, 0, 0, 0}},
        {"depth and strip cut", [](PipelineKey *k) { k->depth_bias = 2; k->strip_cut = 1; }, {0, 0, 0, 1, 1, 0, 0, 0}},
        {"targets", [](PipelineKey *k) { k->rtfmt = 10; }, {0, 0, 0, 0, 0, 1, 0, 0}},
        {"cull", [](PipelineKey *k) { k->cull = 1; }, {0, 0, 0, 0, 0, 0, 1, 0}},
        {"vertex shader", [](PipelineKey *k) { k->vs_id ^= 1; }, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"program", [](PipelineKey *k) { k->ucode_hash ^= 1; }, {0, 1, 0, 0, 0, 0, 0, 0}},
        {"another draw", [](PipelineKey *k) { k->vs_id ^= 1; k->ucode_hash ^= 1; k->fp_addr ^= 1; }, {0, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const Row &r : rows) {
        g_pso_miss = PsoMissReasons{};
        PipelineKey k = base;
        r.change(&k);
        pso_count_miss_reason(k);
        EXPECT_EQ(std::memcmp(&g_pso_miss, &r.want, sizeof r.want), 0) << r.what;
    }
    pso_key_table_release();
}

TEST_F(Tables, TheInputLayoutPacksPresentAttributes) {
    GfxInputElement e[16];
    EXPECT_EQ(build_input_layout(0, e), 0u);
    ASSERT_EQ(build_input_layout(0x8001, e), 2u);
    EXPECT_EQ(e[0].semantic_index, 0u);
    EXPECT_EQ(e[0].aligned_byte_offset, 0u);
    EXPECT_EQ(e[1].semantic_index, 15u);
    EXPECT_EQ(e[1].aligned_byte_offset, 16u);
    EXPECT_STREQ(e[1].semantic_name, "ATTR");
    EXPECT_EQ(e[1].format, GFX_FORMAT_R32G32B32A32_FLOAT);
    EXPECT_EQ(build_input_layout(0xFFFF, e), 16u);
    EXPECT_EQ(e[15].aligned_byte_offset, 240u);
}

TEST_F(Tables, ThePatchesKeepTheTextCompiling) {
    // Programs sampling unit 3 (with an inline constant) and unit 0, translated in table mode.
    // As the replay prepares them: the translator's constant block becomes the per-draw PSConstants.
    std::vector<char> text(FP_TEXT_CAPACITY);
    auto translate = [&](const uint8_t *program, size_t size) {
        uint32_t constants = 0;
        EXPECT_GT(rsx_fp_to_hlsl(program, size, 0, 0, nullptr, text.data(), text.size(), &constants), 0);
        std::string t(text.data());
        char decl[160];
        std::snprintf(decl, sizeof decl,
                      "cbuffer PSConstants : register(b1) {\n    float4 fp_constants[%u];\n    float4 fp_alpha;\n};\n",
                      std::max(1u, constants));
        size_t at = t.find(decl);
        EXPECT_NE(at, std::string::npos) << t;
        if (at != std::string::npos)
            t.replace(at, std::strlen(decl),
                      "cbuffer PSConstants : register(b1) {\n    float4 rsx_texscale[4];\n    float4 rsx_alphatest;\n"
                      "    float4 fp_constants[64];\n};\n");
        return t;
    };
    std::string original = translate(draw_fp_tex3, sizeof draw_fp_tex3);
    std::string unit0 = translate(draw_fp_tex0, sizeof draw_fp_tex0);
    std::string messages;
    ASSERT_TRUE(compiles(original.c_str(), "ps_5_0", &messages)) << messages;

    struct Patch {
        const char *what;
        int (*apply)(char *, size_t);
        int result;
        const char *must_contain;
    };
    const Patch patches[] = {
        {"zeta on the sampled unit", [](char *t, size_t n) { return hlsl_patch_zeta_sampling_in(t, n, 0x8, 0); }, 0,
         "_rsx_zeta_sample_3_0("},
        {"zeta on units never sampled", [](char *t, size_t n) { return hlsl_patch_zeta_sampling_in(t, n, 0x6, 0); }, 0,
         "float4 _rsx_unpack_zeta(float4 depth)"},
        {"hud on a text without unit 0", [](char *t, size_t n) { hlsl_patch_hud_sampling_in(t, n); return 0; }, 0, ""},
        {"alpha test, quantised", [](char *t, size_t n) { return hlsl_patch_alpha_test_in(t, n, 0x10480, 28); }, 1,
         "(floor(saturate(_rsx_out.a) * 255.0 + 0.5) / 255.0) > _rsx_alpha_ref"},
        {"alpha test into a float target", [](char *t, size_t n) { return hlsl_patch_alpha_test_in(t, n, 0x10480, 10); },
         1, "_rsx_out.a > _rsx_alpha_ref"},
        {"alpha test ALWAYS", [](char *t, size_t n) { return hlsl_patch_alpha_test_in(t, n, 0x10780, 28); }, 0, ""},
        {"magenta", [](char *t, size_t n) { hlsl_patch_force_magenta_in(t, n); return 0; }, 0,
         "_forced.rgb = float3(1,0,1);"},
    };
    for (const Patch &p : patches) {
        SCOPED_TRACE(p.what);
        std::memcpy(text.data(), original.c_str(), original.size() + 1);
        EXPECT_EQ(p.apply(text.data(), text.size()), p.result);
        EXPECT_NE(std::strstr(text.data(), p.must_contain), nullptr) << text.data();
        EXPECT_TRUE(compiles(text.data(), "ps_5_0", &messages)) << messages << text.data();
    }
    std::memcpy(text.data(), unit0.c_str(), unit0.size() + 1);
    hlsl_patch_hud_sampling_in(text.data(), text.size());
    EXPECT_NE(std::strstr(text.data(), "_rsx_hud_t0("), nullptr) << text.data();
    EXPECT_TRUE(compiles(text.data(), "ps_5_0", &messages)) << messages << text.data();
    // The magenta patch on a text without a return changes nothing; a full buffer refuses the zeta
    // prelude.
    char small[64] = "float4 main() : SV_Target { }\n";
    hlsl_patch_force_magenta_in(small, sizeof small);
    EXPECT_STREQ(small, "float4 main() : SV_Target { }\n");
    std::memcpy(text.data(), original.c_str(), original.size() + 1);
    EXPECT_EQ(hlsl_patch_zeta_sampling_in(text.data(), original.size() + 100, 0x8, 0), -1);
}

TEST_F(Tables, TheHighestConstantIsTheLargestNamedInTheBody) {
    struct Row {
        const char *text;
        int32_t highest;
        uint32_t low;
    };
    const Row rows[] = {
        {"cbuffer VPConst { float4 vp_c[512]; };\nVSOutput main(VSInput i) { a = vp_c[7] + vp_c[300]; }", 300, 0},
        {"cbuffer VPConst { float4 vp_c[512]; };\nVSOutput main(VSInput i) { }", -1, 0},
        {"VSOutput main(VSInput i) { a = vp_c[x]; }", 511, 0},
        {"VSOutput main(VSInput i) { a = vp_c[2] + vp_c[512]; }", 511, 1},
        {"VSOutput main(VSInput i) { a = vp_c[12; }", 511, 0},
        {"VSOutput main(VSInput i) { a = vp_c[3] * vp_c[0]; }", 3, 1},
        {"VSOutput main(VSInput i) { a = vp_c[10] * vp_c[31]; }", 31, 0},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(vs_highest_constant(r.text, std::strlen(r.text)), r.highest) << r.text;
        EXPECT_EQ(vs_uses_low_constants(r.text, std::strlen(r.text)), r.low) << r.text;
    }
}

TEST_F(Tables, VertexShaderSelectionTranslatesOnceAndTheTableDropsItsOldest) {
    ASSERT_EQ(rsx_method(st.get(), 0x08E4, 0x1001), 0);
    // Fifteen bytes are no program; a start slot past the end hashes from 0.
    EXPECT_EQ(vs_select(st.get()), -1);
    upload_vp(draw_vp_sparse, 12, 0);
    int first = vs_select(st.get());
    ASSERT_EQ(first, 0);
    const VertexShaderEntry &e = g_vs_table.entries[0];
    EXPECT_EQ(e.input_mask, 0x8009u);
    EXPECT_EQ(e.highest_constant, -1);
    EXPECT_FALSE(e.bytecode.empty());
    ASSERT_EQ(rsx_method(st.get(), 0x1EA0, 200), 0);
    EXPECT_EQ(vs_select(st.get()), 0);  // from slot 0 again: the same program
    ASSERT_EQ(rsx_method(st.get(), 0x1EA0, 0), 0);
    // The same program at another start slot is another entry (its branch targets would differ).
    upload_vp(draw_vp_c10, 8, 4);
    EXPECT_EQ(vs_select(st.get()), 1);
    EXPECT_EQ(g_vs_table.entries[1].highest_constant, 10);
    EXPECT_EQ(g_vs_table.entries[1].input_mask, 0x9u);
    upload_vp(draw_vp_c10, 8, 8);
    EXPECT_EQ(vs_select(st.get()), 2);
    EXPECT_EQ(g_vs_table.entries[2].start_slot, 8u);

    // A full table: the 513th program drops the first, shifts every position and changes the
    // generation, so a remembered answer is not reused.
    uint32_t have = g_vs_table.count;
    for (uint32_t i = have; i < VS_TABLE_CAPACITY; ++i) {
        g_vs_table.entries[i] = g_vs_table.entries[1];
        g_vs_table.entries[i].ucode_hash = 0x5000 + i;
    }
    g_vs_table.count = VS_TABLE_CAPACITY;
    uint32_t generation = g_vs_table.generation;
    uint32_t hash_of_one = g_vs_table.entries[1].ucode_hash;
    upload_vp(draw_vp_low, 8, 20);
    EXPECT_EQ(vs_select(st.get()), static_cast<int>(VS_TABLE_CAPACITY - 1));
    EXPECT_NE(g_vs_table.generation, generation);
    EXPECT_EQ(g_vs_table.entries[0].ucode_hash, hash_of_one);
    EXPECT_EQ(g_vs_table.entries[VS_TABLE_CAPACITY - 1].uses_low_constants, 1u);
    ASSERT_EQ(rsx_method(st.get(), 0x1EA0, 4), 0);
    EXPECT_EQ(vs_select(st.get()), 0);  // the c10 program at slot 4 moved down by one
}

TEST_F(Tables, TheVsCacheServesTheCompiledShaderInTheNextRun) {
    ASSERT_EQ(rsx_method(st.get(), 0x08E4, 0x1001), 0);
    upload_vp(draw_vp_pass, 8);
    ASSERT_EQ(vs_select(st.get()), 0);
    std::vector<uint32_t> compiled = g_vs_table.entries[0].bytecode;
    shader_cache_close(&g_vs_cache);  // waits for the writer
    vs_select_release();
    g_main_vs.ready = 1;
    // A second run: the text's record is on disk; a broken compiler would show here.
    testing::internal::CaptureStdout();
    ASSERT_EQ(vs_select(st.get()), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[VS] local shader cache: 1 records"), std::string::npos) << out;
    EXPECT_EQ(g_vs_table.entries[0].bytecode, compiled);
}

// The vertex-constant slot a record names must hold the current constants it reads, whatever the
// guest changed since the previous copy; copies are made only when they must.
TEST_F(Tables, VertexConstantReuseIsNeverStale) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<uint32_t> any(0, 0xFFFFFFFFu);
    const int32_t highest[4] = {10, 16, 40, 200};
    g_vs_table.count = 4;
    for (uint32_t i = 0; i < 4; ++i) {
        g_vs_table.entries[i].highest_constant = highest[i];
        g_vs_table.entries[i].input_mask = 0x9;
        g_vs_table.entries[i].ucode_hash = i + 1;
    }
    st->vp_constants[0][0] = fbits(1.0f);
    uint32_t copies = 0;
    for (uint32_t draw = 0; draw < 3000; ++draw) {
        // Random constant writes through the method handler (runs over the upload registers).
        uint32_t writes = any(rng) % 4;
        for (uint32_t w = 0; w < writes; ++w) {
            uint32_t slot = any(rng) % 4 == 0 ? any(rng) % 512 : any(rng) % 48;
            ASSERT_EQ(rsx_method(st.get(), 0x1EFC, slot), 0);
            uint32_t words = 1 + any(rng) % 8;
            for (uint32_t k = 0; k < words; ++k)
                ASSERT_EQ(rsx_method(st.get(), 0x1F00 + 4 * (k % 32), any(rng) % 3 == 0 ? 0 : any(rng) & 0x3FFFFFFF), 0);
        }
        st->vp_constants[0][0] = fbits(1.0f);  // no fallback projection
        int32_t vs = static_cast<int32_t>(any(rng) % 4);
        DrawRecord r{};
        r.input_mask = 0x9;
        uint64_t before = g_constant_stats.reused;
        capture_draw_constants(draw % 8192, vs, &r);
        if (g_constant_stats.reused == before) copies++;
        uint32_t need = static_cast<uint32_t>(highest[vs] + 1) * 16;
        ASSERT_GE(r.vs_const_bytes, need);
        const uint8_t *slot = g_renderer.parity[0].vs_constants_mapped + static_cast<size_t>(r.vs_const_slot) * VS_CONSTANT_SLOT_BYTES;
        ASSERT_EQ(std::memcmp(slot, st->vp_constants, need), 0) << "draw " << draw;
        // The draw method closes the change range, as after every draw.
        ASSERT_EQ(rsx_method(st.get(), 0x1814, 0), 0);
        if (any(rng) % 500 == 0) draw_frame_boundary_reset();
    }
    EXPECT_LT(copies, 3000u);  // reuse happened
    EXPECT_GT(copies, 100u);
}

TEST_F(Tables, ConstantSlotSizesAndTheFallbackProjection) {
    g_vs_table.count = 3;
    g_vs_table.entries[0].highest_constant = 10;
    g_vs_table.entries[1].highest_constant = 16;
    g_vs_table.entries[2].highest_constant = 2;
    g_vs_table.entries[2].uses_low_constants = 1;
    struct Row {
        int32_t vs;
        uint32_t fg_proxy;
        float c00;
        uint32_t bytes;
        bool fallback;
    };
    const Row rows[] = {{0, 0, 1.0f, 256, false}, {1, 0, 1.0f, 512, false}, {2, 1, 1.0f, 256, false},
                        {2, 0, 9.0f, 256, true},  {2, 0, 0.0f, 256, true},  {0, 0, 9.0f, 256, false},
                        {-1, 0, 1.0f, 8192, false}};
    st->viewport_scale[2] = 0.5f;
    st->viewport_offset[2] = 0.25f;
    uint32_t index = 0;
    for (const Row &w : rows) {
        g_renderer.fg_proxy = w.fg_proxy;
        g_renderer.vs_constant_memo = nullptr;
        st->vp_constants[0][0] = fbits(w.c00);
        DrawRecord r{};
        r.input_mask = 0x9;
        capture_draw_constants(index, w.vs, &r);
        EXPECT_EQ(r.vs_const_bytes, w.bytes) << w.vs;
        const float *slot = reinterpret_cast<const float *>(g_renderer.parity[0].vs_constants_mapped +
                                                            static_cast<size_t>(index) * VS_CONSTANT_SLOT_BYTES);
        EXPECT_EQ(slot[0], w.fallback ? 1.358f : w.c00);
        EXPECT_EQ(slot[2048 + 2], w.fallback ? 1.0f : 0.5f);  // vp_posscale.z
        EXPECT_EQ(slot[2052 + 2], w.fallback ? 0.0f : 0.25f);  // vp_posoffset.z
        ++index;
    }
}

TEST_F(Tables, PixelConstantsTextureMaskAndFragmentConstants) {
    // The program in local memory (location 1).
    put_bytes(LOCAL + FP_LOCAL, draw_fp_tex3, sizeof draw_fp_tex3);
    ASSERT_EQ(rsx_method(st.get(), 0x08E4, FP_LOCAL | 1), 0);
    st->shader_window = 720u | 1u << 12 | 1u << 16;
    st->alpha_test_enable = 1;
    st->alpha_func = 0x206;
    st->alpha_ref = 51;
    DrawRecord r{};
    r.fp_addr = st->shader_program;
    r.alpha_test = alpha_test_word(st.get());
    r.units[1].bound = 1;
    r.units[1].format = 0x40 | 0x85;
    r.units[1].width = 64;
    r.units[1].height = 32;
    capture_draw_constants(3, -1, &r);
    EXPECT_EQ(r.fp_texture_mask, 0x8u);
    const float *block = reinterpret_cast<const float *>(g_renderer.parity[0].ps_constants_mapped + 3 * PS_CONSTANT_SLOT_BYTES);
    EXPECT_EQ(block[0], 1.0f);
    EXPECT_EQ(block[2], -1.0f);  // rsx_texscale[0].z: origin at the bottom
    EXPECT_EQ(block[3], 719.5f);
    EXPECT_EQ(block[4], 1.0f / 64.0f);
    EXPECT_EQ(block[5], 1.0f / 32.0f);
    EXPECT_EQ(block[6], -0.5f);  // rsx_texscale[1].z: pixel centres
    EXPECT_EQ(block[16], 1.0f);
    EXPECT_EQ(block[17], 51.0f / 255.0f);
    EXPECT_EQ(block[18], 6.0f);
    EXPECT_EQ(block[20], 0.5f);
    EXPECT_EQ(block[21], 1.0f);
    EXPECT_EQ(block[22], 2.0f);
    EXPECT_EQ(block[23], 4.0f);
    EXPECT_EQ(block[24], 0.0f);  // entry 1, absent, is zero
    // The guest rewrites the constant in place: the page's generation shows it.
    uint32_t at = LOCAL + FP_LOCAL + 16 + 16;  // the MUL's inline constant
    vm_write32(at, 0x00004140u);  // 12.0 as big-endian with halves exchanged
    capture_draw_constants(4, -1, &r);
    block = reinterpret_cast<const float *>(g_renderer.parity[0].ps_constants_mapped + 4 * PS_CONSTANT_SLOT_BYTES);
    EXPECT_EQ(block[20], 12.0f);
    // No program: zero constants, mask 1.
    r.fp_addr = 0;
    capture_draw_constants(5, -1, &r);
    EXPECT_EQ(r.fp_texture_mask, 1u);
}

// Records of the draw roads, device-less: merging, quads, the legacy road, the limit.
class Roads : public DrawFixture {
protected:
    void SetUp() override {
        DrawFixture::SetUp();
        for (uint32_t i = 0; i < 1024; ++i) {
            put_be32(LOCAL + VB_LOCAL + 16 * i, fbits(static_cast<float>(i)));
            put_be32(LOCAL + VB_LOCAL + 16 * i + 4, fbits(0.5f));
        }
        array(0, VB_LOCAL, 2, 2, 16);
        ASSERT_EQ(rsx_method(st.get(), 0x08E4, 0x1001), 0);
    }
};

TEST_F(Roads, ListsMergeInsideOneBeginEndAndQuadsBecomeTriangles) {
    upload_vp(draw_vp_pass, 8);
    begin(5);
    arrays(5, 0, 30);
    arrays(5, 30, 30);
    end();
    ASSERT_EQ(g_renderer.draw_count, 1u);
    EXPECT_EQ(g_renderer.draw_records[0].vertex_count, 60u);
    begin(5);
    arrays(5, 60, 30);
    end();
    EXPECT_EQ(g_renderer.draw_count, 2u);  // another Begin/End pair
    begin(8);
    arrays(8, 0, 6);
    arrays(8, 0, 3);
    end();
    ASSERT_EQ(g_renderer.draw_count, 3u);
    const DrawRecord &q = g_renderer.draw_records[2];
    EXPECT_EQ(q.vertex_count, 6u);
    EXPECT_EQ(q.topology, 4u);
    float x[6];
    for (uint32_t v = 0; v < 6; ++v) std::memcpy(&x[v], vertex_of(q, v), 4);
    EXPECT_EQ(x[0], 0.0f);
    EXPECT_EQ(x[3], 0.0f);
    EXPECT_EQ(x[4], 2.0f);
    EXPECT_EQ(x[5], 3.0f);
}

TEST_F(Roads, WithoutAVertexProgramAFanIsALegacyListOfItsVertices) {
    // The legacy road resolves the offset as the game's own calls do (IO map first): data past the
    // fixture's IO region is local memory.
    for (uint32_t i = 0; i < 16; ++i) {
        put_be32(LOCAL + 0x02000000u + 16 * i, fbits(static_cast<float>(i)));
        put_be32(LOCAL + 0x02000000u + 16 * i + 4, fbits(0.5f));
    }
    array(0, 0x02000000u, 2, 2, 16);
    begin(7);
    arrays(7, 4, 5);
    end();
    ASSERT_EQ(g_renderer.draw_count, 1u);
    const DrawRecord &r = g_renderer.draw_records[0];
    EXPECT_EQ(r.compact_format, 0u);
    EXPECT_EQ(r.topology, 4u);
    EXPECT_EQ(r.vertex_count, 5u);
    LegacyVertex v;
    std::memcpy(&v, g_renderer.parity[0].vb_mapped + r.vertex_offset, sizeof v);
    EXPECT_EQ(v.x, -1.0f);  // (4, 0.5) folded: 2 x (4 - 4) - 1
    EXPECT_EQ(v.y, 0.0f);
}

// The parity's streams and constant buffers still hold what its previous frame draws from until that
// frame's fence passes: the first write of a frame waits for it, later ones do not, and a wait that
// fails loses the device and the draw.
struct FenceSeam {
    static inline uint64_t completed = 0;
    static inline uint32_t waits = 0;
    static inline bool fail = false;
};

TEST_F(Roads, AFramesFirstWriteWaitsForTheParitysFence) {
    upload_vp(draw_vp_pass, 8);
    const PresentOps saved = present_ops;
    present_ops.fence_completed = [] { return FenceSeam::completed; };
    present_ops.fence_wait = [](uint64_t value, uint32_t) -> int32_t {
        FenceSeam::waits++;
        if (FenceSeam::fail) return -1;
        FenceSeam::completed = value;
        return 0;
    };
    present_ops.removed_reason = [] { return 0u; };
    FenceSeam::completed = 3;
    FenceSeam::waits = 0;
    FenceSeam::fail = false;
    static int fence;
    g_renderer.fence = reinterpret_cast<GfxFence *>(&fence);
    g_renderer.parity[0].fence_value = 5;

    begin(5);
    arrays(5, 0, 3);
    arrays(5, 3, 3);
    end();
    EXPECT_EQ(FenceSeam::waits, 1u);
    EXPECT_EQ(FenceSeam::completed, 5u);
    EXPECT_EQ(g_renderer.draw_count, 1u);

    // The next frame of the parity: its last frame's fence has not passed, and the wait fails.
    draw_frame_boundary_reset();
    g_renderer.parity[0].fence_value = 9;
    FenceSeam::fail = true;
    begin(5);
    arrays(5, 0, 3);
    end();
    EXPECT_EQ(g_renderer.device_lost, 1u);
    EXPECT_EQ(g_renderer.draw_count, 0u);
    EXPECT_EQ(g_renderer.compact_vb_bytes, 0u);

    g_renderer.fence = nullptr;
    g_renderer.device_lost = 0;
    present_ops = saved;
}

TEST_F(Roads, The8193rdDrawIsDropped) {
    upload_vp(draw_vp_pass, 8);
    for (uint32_t i = 0; i < DRAW_RECORD_LIMIT + 1; ++i) {
        begin(5);
        arrays(5, 0, 3);
        end();
    }
    EXPECT_EQ(g_renderer.draw_count, DRAW_RECORD_LIMIT);
    EXPECT_EQ(g_renderer.draw_records[DRAW_RECORD_LIMIT - 1].draw_index, DRAW_RECORD_LIMIT - 1);
    // An indexed draw is refused before it uploads anything.
    put_be16(LOCAL + 0x00300000u, 0);
    put_be16(LOCAL + 0x00300002u, 1);
    put_be16(LOCAL + 0x00300004u, 2);
    ASSERT_EQ(rsx_method(st.get(), 0x181C, 0x00300000u), 0);
    ASSERT_EQ(rsx_method(st.get(), 0x1820, 0x10), 0);
    uint32_t used = g_renderer.compact_vb_bytes;
    begin(5);
    indexed(5, 0, 3);
    end();
    EXPECT_EQ(g_renderer.compact_vb_bytes, used);
    EXPECT_EQ(g_renderer.draw_count, DRAW_RECORD_LIMIT);
}

}  // namespace
