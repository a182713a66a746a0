/*
 * Compiles short HLSL shaders to SPIR-V and checks the words that come out. Accepted shaders are
 * mostly read back with spirv_reader, and their bindings are compared with what gfx_hlsl_binding
 * gives for the same register. Refused requests must return -1, leave no SPIR-V and name the cause
 * in the messages. The remaining tests pass modules to the validator and run several compiles at
 * once.
 */
#include "gpu/gfx/gfx_compile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/gpu/spirv_reader.h"

namespace {

using spirv_reader::Module;

// Fills in a request with the usual defaults and returns the compiler's result, 0 for success and
// -1 for refusal. The source name "unit" is what a later test looks for in the error text.
int compile(const char *text, const char *target, GfxCompiledShader *out,
            const GfxShaderMacro *macros = nullptr, const char *entry = "main") {
    GfxCompileRequest r;
    r.text = text;
    r.length = std::strlen(text);
    r.source_name = "unit";
    r.entry = entry;
    r.target = target;
    r.macros = macros;
    return gfx_compile_hlsl(r, out);
}

// main reads every resource declared here, so each has a reason to appear in the module. Registers
// t16 and s3 are not zero, so a binding that ignored the register number would show.
const char *kVertex = R"(
struct VSIn { float4 a : ATTR0; float4 b : ATTR1; float4 c : ATTR2; };
struct VSOut { float4 pos : SV_Position; float4 col : COLOR0; float4 tc : TEXCOORD0; };
cbuffer VPConst : register(b0) { float4 vp_c[512]; float4 vp_posscale; };
Texture2D vtex : register(t16);
SamplerState vsamp : register(s3);
VSOut main(VSIn input) {
    VSOut o;
    o.pos = input.a * vp_posscale + vp_c[7];
    o.col = input.b;
    o.tc = input.c + vtex.SampleLevel(vsamp, input.a.xy, 0.0);
    return o;
}
)";

// The binding plan keeps b, t and s apart, and the shader's interface is where the layouts expect.
TEST(GfxCompile, VertexShaderBindingsAndLocations) {
    GfxCompiledShader out;
    ASSERT_EQ(compile(kVertex, "vs_5_0", &out), 0) << out.messages;
    EXPECT_TRUE(out.messages.empty()) << out.messages;
    Module m = spirv_reader::parse(out.spirv);
    ASSERT_TRUE(m.valid);
    ASSERT_EQ(m.entry_points.size(), 1u);
    EXPECT_EQ(m.entry_points[0], "main");

    std::vector<const spirv_reader::Variable *> ubos = m.of(spirv_reader::kStorageUniform);
    // vp_c and vp_posscale share one cbuffer and therefore one uniform variable.
    ASSERT_EQ(ubos.size(), 1u);
    EXPECT_EQ(ubos[0]->get(spirv_reader::kDecBinding), gfx_hlsl_binding(GFX_HLSL_REG_B, 0));
    EXPECT_EQ(ubos[0]->get(spirv_reader::kDecDescriptorSet), 0u);
    const spirv_reader::Variable *tex = m.find("vtex");
    const spirv_reader::Variable *samp = m.find("vsamp");
    // ASSERT rather than EXPECT, because both pointers are dereferenced just below.
    ASSERT_NE(tex, nullptr);
    ASSERT_NE(samp, nullptr);
    EXPECT_EQ(tex->get(spirv_reader::kDecBinding), gfx_hlsl_binding(GFX_HLSL_REG_T, 16));
    EXPECT_EQ(samp->get(spirv_reader::kDecBinding), gfx_hlsl_binding(GFX_HLSL_REG_S, 3));

    // Inputs take locations in declaration order, outputs likewise (position is a built-in).
    std::vector<uint32_t> in_locations, out_locations;
    // Variables without a Location are built-ins and are skipped. The ATTR numbers equal the
    // declaration order here, so this check cannot tell which of the two sets the location.
    for (const auto *v : m.of(spirv_reader::kStorageInput))
        if (v->has(spirv_reader::kDecLocation)) in_locations.push_back(v->get(spirv_reader::kDecLocation));
    for (const auto *v : m.of(spirv_reader::kStorageOutput))
        if (v->has(spirv_reader::kDecLocation)) out_locations.push_back(v->get(spirv_reader::kDecLocation));
    EXPECT_EQ(in_locations, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(out_locations, (std::vector<uint32_t>{0, 1}));
}

// Root constants are push constants when declared as the device layer documents.
TEST(GfxCompile, PushConstantsAndMacros) {
    const char *ps = R"(
struct Consts { float4 tint; float scale; };
[[vk::push_constant]] ConstantBuffer<Consts> consts;
Texture2D tex : register(t0);
SamplerState samp : register(s0);
float4 main(float4 pos : SV_Position, float4 uv : TEXCOORD0) : SV_TARGET {
    return tex.Sample(samp, uv.xy) * consts.tint * consts.scale * TINT_GAIN + pos.w;
}
)";
    // The list is passed as a bare pointer without a count, so the null pair marks its end.
    const GfxShaderMacro macros[] = {{"TINT_GAIN", "2.0"}, {nullptr, nullptr}};
    GfxCompiledShader out;
    ASSERT_EQ(compile(ps, "ps_5_0", &out, macros), 0) << out.messages;
    Module m = spirv_reader::parse(out.spirv);
    EXPECT_EQ(m.of(spirv_reader::kStoragePushConstant).size(), 1u);
    // The constants must not show up as a uniform buffer too, which would need a descriptor
    // binding of its own.
    EXPECT_TRUE(m.of(spirv_reader::kStorageUniform).empty());
    const spirv_reader::Variable *tex = m.find("tex");
    ASSERT_NE(tex, nullptr);
    EXPECT_EQ(tex->get(spirv_reader::kDecBinding), gfx_hlsl_binding(GFX_HLSL_REG_T, 0));
    EXPECT_EQ(m.find("samp")->get(spirv_reader::kDecBinding), gfx_hlsl_binding(GFX_HLSL_REG_S, 0));

    // Without the macro the same text does not compile, and the message names the source.
    GfxCompiledShader bad;
    // No macros are passed this time, so TINT_GAIN is an undeclared name.
    EXPECT_EQ(compile(ps, "ps_5_0", &bad), -1);
    EXPECT_TRUE(bad.spirv.empty());
    EXPECT_NE(bad.messages.find("TINT_GAIN"), std::string::npos) << bad.messages;
    EXPECT_NE(bad.messages.find("unit"), std::string::npos) << bad.messages;
}

// Direct3D's offsets are written with packoffset; a member inside an array's last register is only
// legal under scalar block layout, which the validator allows.
TEST(GfxCompile, PackoffsetKeepsDirect3DOffsets) {
    // A register is 16 bytes and a component 4, so c1.y is 16 + 4 = 20 and c2.w is 32 + 12 = 44.
    // The element a[1] starts at 16, which puts b in the same register.
    const char *vs = R"(
cbuffer C : register(b2) { float a[2] : packoffset(c0); float b : packoffset(c1.y);
                           float3 c : packoffset(c2); float d : packoffset(c2.w); };
float4 main() : SV_Position { return float4(a[1], b, c.x + d, 1); }
)";
    GfxCompiledShader out;
    ASSERT_EQ(compile(vs, "vs_5_0", &out), 0) << out.messages;
    std::vector<uint32_t> offsets;
    // Instructions start after the five-word SPIR-V header. The high half of an instruction's
    // first word is its length in words and the low half its opcode, so adding the length steps to
    // the next one.
    for (size_t i = 5; i < out.spirv.size(); i += out.spirv[i] >> 16) {
        const uint32_t op = out.spirv[i] & 0xFFFF, count = out.spirv[i] >> 16;
        // The words after the opcode are the struct id, member index, decoration and value. At
        // least five words are needed before the value at i + 4 may be read.
        if (op == spirv_reader::kOpMemberDecorate && count >= 5 && out.spirv[i + 3] == 35 /* Offset */)
            offsets.push_back(out.spirv[i + 4]);
    }
    EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 20, 32, 44}));
    Module m = spirv_reader::parse(out.spirv);
    ASSERT_EQ(m.of(spirv_reader::kStorageUniform).size(), 1u);
    EXPECT_EQ(m.of(spirv_reader::kStorageUniform)[0]->get(spirv_reader::kDecBinding),
              gfx_hlsl_binding(GFX_HLSL_REG_B, 2));
}

TEST(GfxCompile, RefusedRequests) {
    // Each message is a fragment that must appear in the output, not the full text. The texture
    // array case starts inside the limit at t28, but its eight elements reach t35, so the check
    // has to cover the end of an array and not just its first register.
    struct Case {
        const char *text;
        const char *target;
        const char *entry;
        const char *message;
    } cases[] = {
        {nullptr, "vs_5_0", "main", "no source text"},
        {kVertex, "gs_5_0", "main", "unsupported target gs_5_0"},
        {kVertex, nullptr, "main", "unsupported target"},
        {kVertex, "vs_5_0", "vs_main", "vs_main"},
        {"float4 main() : SV_Position { return undefined_name; }", "vs_5_0", "main", "undefined_name"},
        {"cbuffer C : register(b40) { float4 k; };\nfloat4 main() : SV_Position { return k; }", "vs_5_0",
         "main", "beyond b31"},
        {"Texture2D t[8] : register(t28); SamplerState s : register(s0);\n"
         "float4 main(float4 p : SV_Position) : SV_TARGET { return t[int(p.x) & 7].Sample(s, p.xy); }",
         "ps_5_0", "main", "beyond t31"},
    };
    for (const Case &c : cases) {
        GfxCompileRequest r;
        r.text = c.text;
        // strlen must not be given the null text of the first case.
        r.length = c.text != nullptr ? std::strlen(c.text) : 0;
        r.entry = c.entry;
        r.target = c.target;
        GfxCompiledShader out;
        out.spirv.assign(3, 7u);  // stale output is cleared
        EXPECT_EQ(gfx_compile_hlsl(r, &out), -1) << c.message;
        EXPECT_TRUE(out.spirv.empty());
        EXPECT_NE(out.messages.find(c.message), std::string::npos) << c.message << ": " << out.messages;
    }
    // With no output object there is nowhere to put a message, so only the return value is
    // checked.
    EXPECT_EQ(gfx_compile_hlsl(GfxCompileRequest{}, nullptr), -1);
}

TEST(GfxCompile, ValidatorRefusesBrokenModules) {
    GfxCompiledShader out;
    ASSERT_EQ(compile(kVertex, "vs_5_0", &out), 0) << out.messages;
    std::string messages;
    // The untouched module must pass first; otherwise the refusal of the cut one would prove
    // nothing.
    EXPECT_EQ(gfx_validate_spirv(out.spirv.data(), out.spirv.size(), &messages), 0) << messages;
    // Half of the words keeps the header but loses the end of the module.
    std::vector<uint32_t> cut(out.spirv.begin(), out.spirv.begin() + out.spirv.size() / 2);
    messages.clear();
    EXPECT_EQ(gfx_validate_spirv(cut.data(), cut.size(), &messages), -1);
    EXPECT_NE(messages.find("spirv-val"), std::string::npos);
    // The message pointer is optional: an empty module is refused even when it is null.
    EXPECT_EQ(gfx_validate_spirv(nullptr, 0, nullptr), -1);
}

// Textures and samplers handed to functions need legalization; the result is still valid SPIR-V.
TEST(GfxCompile, OpaqueArgumentsAreLegalised) {
    // Element 3 of each array is handed to a function that both queries and samples it.
    const char *ps = R"(
Texture2D<float4> rsx_tex[16] : register(t0);
SamplerState rsx_samp[16] : register(s0);
float4 sample_it(Texture2D<float4> tex, SamplerState samp, float2 uv) {
    uint w, h; tex.GetDimensions(w, h);
    return tex.Sample(samp, uv + 0.5 / float2(w, h));
}
float4 main(float4 pos : SV_Position) : SV_TARGET { return sample_it(rsx_tex[3], rsx_samp[3], pos.xy); }
)";
    GfxCompiledShader out;
    ASSERT_EQ(compile(ps, "ps_5_0", &out), 0) << out.messages;
    std::string messages;
    EXPECT_EQ(gfx_validate_spirv(out.spirv.data(), out.spirv.size(), &messages), 0) << messages;
    // The binding belongs to the whole array, so it is that of t0, although the shader only uses
    // element 3.
    EXPECT_EQ(spirv_reader::parse(out.spirv).find("rsx_tex")->get(spirv_reader::kDecBinding),
              gfx_hlsl_binding(GFX_HLSL_REG_T, 0));
}

// The renderer compiles on the frame-clock thread while other threads may compile too.
TEST(GfxCompile, ConcurrentCompiles) {
    std::vector<std::thread> threads;
    // Starts at 1, which is neither success nor refusal, so a thread that never stored its result
    // is noticed.
    int results[4] = {1, 1, 1, 1};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&results, i] {
            // Each thread has its own output object and writes only its own element of results, so
            // no lock is needed. The index is captured by value because the loop goes on changing
            // it.
            GfxCompiledShader out;
            results[i] = compile(kVertex, "vs_5_0", &out);
        });
    // Joined before the results are read; the checks then run on the test's own thread.
    for (std::thread &t : threads) t.join();
    for (int r : results) EXPECT_EQ(r, 0);
}

}  // namespace
