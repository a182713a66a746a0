// Translated shaders run on the CPU Vulkan driver with validation on: one pixel per case, compared
// with the values rsx_ucode.py computes from the instruction rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/gfx/gfx_compile.h"
#include "gpu/rsx/rsx_fp.h"
#include "gpu/rsx/rsx_vp.h"
#include "tests/gpu/rsx/rsx_case_util.h"
#include "tests/gpu/rsx/vk_harness.h"

namespace {

// Marks an expected lane that accepts any value. It is itself a NaN, so it can only be recognised
// by its bits, before conversion to float.
constexpr uint32_t kUnchecked = 0x7FC00001u;

float as_float(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// On failure *why receives the messages and *spirv is left alone. On success *why is not cleared,
// so it means something only after a false return.
bool compile(const std::string &text, const char *target, std::vector<uint32_t> *spirv, std::string *why) {
    GfxCompileRequest r;
    r.text = text.c_str();
    r.length = text.size();
    r.source_name = target[0] == 'v' ? "vs" : "ps";
    r.target = target;
    GfxCompiledShader out;
    if (gfx_compile_hlsl(r, &out) != 0) {
        *why = out.messages;
        return false;
    }
    *spirv = std::move(out.spirv);
    return true;
}

// Whether `got` matches an expected lane: NaN for NaN, infinities exactly, zeros of either sign.
bool lane_matches(float got, uint32_t want_bits, float tol_abs, float tol_rel) {
    // This has to come first: the marker is a NaN, and the NaN rule below would otherwise demand a
    // NaN result.
    if (want_bits == kUnchecked) return true;
    const float want = as_float(want_bits);
    if (std::isnan(want)) return std::isnan(got);
    // Infinities must be settled before the tolerance, because inf - inf is NaN and would fail the
    // comparison even for equal values.
    if (std::isinf(want) || std::isinf(got)) return got == want;
    if (tol_abs == 0 && tol_rel == 0) return got == want;
    // Both tolerances add up: with tol_abs 0.001, tol_rel 0.01 and an expected 10, a difference of
    // up to 0.101 passes. A NaN result fails, since comparisons with NaN are false.
    return std::fabs(got - want) <= tol_abs + tol_rel * std::fabs(want);
}

// Nine significant digits are enough to tell any two different floats apart.
std::string vec_text(const float v[4]) {
    char b[160];
    std::snprintf(b, sizeof b, "(%.9g, %.9g, %.9g, %.9g)", v[0], v[1], v[2], v[3]);
    return b;
}

// Compares all four lanes before reporting, so a failure shows the whole vector along with the
// shader text. Unchecked lanes are printed as NaN in the wanted vector.
void expect_output(const char *label, const float got[4], const rsx_ucode::Expect &e, const std::string &text) {
    bool ok = true;
    for (int i = 0; i < 4; ++i) ok = ok && lane_matches(got[i], e.bits[i], e.tol_abs, e.tol_rel);
    float want[4];
    for (int i = 0; i < 4; ++i) want[i] = as_float(e.bits[i]);
    EXPECT_TRUE(ok) << label << " field " << e.field << ": got " << vec_text(got) << " want " << vec_text(want)
                    << "\n" << text;
}

// Shares one Vulkan setup across the suite and turns leftover validation messages into failures.
// Messages are drained after set-up, after each test and after shutdown, so each is charged to the
// stage that raised it.
class RsxShaderGpu : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        ASSERT_TRUE(vkh::vkh_init(&why)) << why;
        // Drops start-up messages, which would otherwise be reported by the first test's TearDown.
        vkh::vkh_take_messages();
    }
    static void TearDownTestSuite() {
        vkh::vkh_shutdown();
        // Taken after shutdown, so that messages raised while tearing down count too. m.front() is
        // evaluated only when the check fails, and therefore never on an empty list.
        const std::vector<std::string> m = vkh::vkh_take_messages();
        EXPECT_TRUE(m.empty()) << m.front();
    }
    void TearDown() override {
        for (const std::string &m : vkh::vkh_take_messages()) ADD_FAILURE() << "validation: " << m;
    }
};

// Indexed by the field number of a vertex case's expected output. The names must match the members
// of PSIn in the pixel shader built below.
const char *const kVsFields[14] = {"col0", "col1", "fog", "t0", "t1", "t2", "t3",
                                   "t4",   "t5",   "t6",  "t7", "t8", "t9", "pos"};

// The pixel shader of vertex cases: copies up to four vertex outputs, unfiltered.
std::string vp_harness_ps(const rsx_ucode::Expect *outs, uint32_t count) {
    // All the inputs are declared, in the order of the vertex outputs, even though at most four
    // are read, so that the two stages' locations agree. Without nointerpolation, blending between
    // vertices could disturb the exact values under test.
    std::string s =
        "struct PSIn { float4 pos:SV_Position; nointerpolation float4 col0:COLOR0; nointerpolation float4 col1:COLOR1;\n"
        "  nointerpolation float4 fog:FOG;\n";
    for (int i = 0; i < 10; ++i)
        s += "  nointerpolation float4 t" + std::to_string(i) + ":TEXCOORD" + std::to_string(i) + ";\n";
    s += "};\nstruct PSOut {";
    for (uint32_t i = 0; i < count; ++i) s += " float4 o" + std::to_string(i) + " : SV_TARGET" + std::to_string(i) + ";";
    s += " };\nPSOut main(PSIn i) { PSOut o;";
    // Field 13 reads pos, which a pixel shader receives as window coordinates and not as the clip
    // position written by the vertex shader.
    for (uint32_t i = 0; i < count; ++i) s += " o.o" + std::to_string(i) + " = i." + kVsFields[outs[i].field] + ";";
    return s + " return o; }\n";
}

TEST_F(RsxShaderGpu, VertexPrograms) {
    std::vector<char> text(262144);
    for (const rsx_ucode::VpCase &c : rsx_ucode::kVpCases) {
        if (!c.gpu) continue;
        SCOPED_TRACE(c.name);
        // Decides which attributes go into the vertex data. The full form gets all 16, whether or
        // not the program reads them.
        uint32_t mask = 0xFFFF;
        int n = 0;
        if (c.compact) {
            RsxVpInputScan scan;
            ASSERT_GT(rsx_vp_scan_inputs(c.words, c.word_count * 4, &scan), 0);
            // The compact shader numbers its inputs by their place in the mask, so the vertex data
            // must be packed from the same mask. For example, 0x209 selects attributes 0, 3 and 9
            // as locations 0, 1 and 2.
            mask = scan.input_mask;
            n = rsx_vp_to_hlsl_compact(c.words, c.word_count * 4, c.start_slot, c.vtex_mask, c.allowed, text.data(),
                                       text.size());
        } else {
            n = rsx_vp_translate(c.words, c.word_count * 4, c.start_slot, c.vtex_mask, 0, 0xFFFF, text.data(),
                                 text.size());
        }
        ASSERT_GT(n, 0);
        const std::string vs_text = text.data();
        std::vector<uint32_t> vs;
        std::string why;
        ASSERT_TRUE(compile(vs_text, "vs_5_0", &vs, &why)) << why << vs_text;

        vkh::Draw d;
        d.vs = vs;
        std::vector<uint32_t> attrs;
        for (uint32_t i = 0; i < 16; ++i)
            if (mask & (1u << i)) attrs.push_back(i);
        d.attributes = static_cast<uint32_t>(attrs.size());
        // One oversized triangle covers the whole viewport: its long edge, x + y = 2, just touches
        // the corner (1, 1).
        const float ndc[3][2] = {{-1, -1}, {3, -1}, {-1, 3}};
        // The data is interleaved: for each vertex, four floats per attribute, in the ascending
        // order of attrs.
        for (int v = 0; v < 3; ++v)
            for (uint32_t a : attrs) {
                float value[4] = {0, 0, 0, 1};
                // Attribute 0 always carries the triangle's position, so an input that a case
                // lists for index 0 is not used.
                if (a == 0) {
                    value[0] = ndc[v][0], value[1] = ndc[v][1], value[2] = 0.5f;
                } else {
                    for (uint32_t k = 0; k < c.input_count; ++k)
                        if (c.inputs[k].index == a)
                            for (int l = 0; l < 4; ++l) value[l] = as_float(c.inputs[k].bits[l]);
                }
                d.vertices.insert(d.vertices.end(), value, value + 4);
            }
        vkh::Binding cb;
        cb.binding = gfx_hlsl_binding(GFX_HLSL_REG_B, 0);
        cb.kind = vkh::kUniformBuffer;
        cb.vertex = true, cb.fragment = false;
        // 512 constants followed by posscale and posoffset, the same offsets that InterfaceFacts
        // checks (8192 and 8208). Constants that a case does not set stay zero.
        cb.data.assign(514 * 16, 0);
        // Constant 3 goes to byte 48. Indices must stay below 512, where the two vectors copied
        // next begin.
        for (uint32_t k = 0; k < c.const_count; ++k) std::memcpy(&cb.data[c.consts[k].index * 16], c.consts[k].bits, 16);
        std::memcpy(&cb.data[512 * 16], c.posscale, 16);
        std::memcpy(&cb.data[513 * 16], c.posoffset, 16);
        d.bindings.push_back(cb);
        for (uint32_t u = 0; u < 4; ++u) {
            if (!(c.vtex_mask & (1u << u))) continue;
            vkh::Binding t;
            t.binding = gfx_hlsl_binding(GFX_HLSL_REG_T, 16 + u);
            t.kind = vkh::kSampledImage;
            t.vertex = true, t.fragment = false;
            // Each unit in the mask is bound, with a dummy image unless the case names a texture
            // for it.
            t.images = {vkh::kTexDummy2D};
            for (uint32_t k = 0; k < c.texture_count; ++k)
                if (c.textures[k].unit == u) t.images = {vkh::kTexMip8};
            vkh::Binding s;
            s.binding = gfx_hlsl_binding(GFX_HLSL_REG_S, u);
            s.kind = vkh::kSampler;
            s.vertex = true, s.fragment = false;
            s.linear = {0};
            d.bindings.push_back(t);
            d.bindings.push_back(s);
        }
        // The pixel shader returns at most four outputs, so the case is drawn again for each batch
        // with a new pixel shader and the same vertex data. Six outputs take two draws, of four
        // and two.
        for (uint32_t first = 0; first < c.out_count; first += 4) {
            const uint32_t count = std::min(4u, c.out_count - first);
            std::vector<uint32_t> ps;
            ASSERT_TRUE(compile(vp_harness_ps(c.outs + first, count), "ps_5_0", &ps, &why)) << why;
            d.ps = ps;
            d.color_targets = count;
            vkh::Result r;
            ASSERT_EQ(vkh::vkh_draw(d, &r, &why), 0) << why;
            for (uint32_t i = 0; i < count; ++i) expect_output(c.name, r.color[i], c.outs[first + i], vs_text);
        }
    }
}

// The vertex shader of fragment cases: inputs straight through, ATTR1.. in PSInput's order.
const char *kFpHarnessVs =
    "struct VSIn { float4 pos:ATTR0; float4 v[13]:ATTR1; };\n"
    "struct VSOut { float4 pos:SV_Position; float4 col0:COLOR0; float4 col1:COLOR1; float4 fog:FOG;\n"
    "  float4 t0:TEXCOORD0; float4 t1:TEXCOORD1; float4 t2:TEXCOORD2; float4 t3:TEXCOORD3; float4 t4:TEXCOORD4;\n"
    "  float4 t5:TEXCOORD5; float4 t6:TEXCOORD6; float4 t7:TEXCOORD7; float4 t8:TEXCOORD8; float4 t9:TEXCOORD9; };\n"
    "VSOut main(VSIn i) { VSOut o; o.pos = i.pos; o.col0 = i.v[0]; o.col1 = i.v[1]; o.fog = i.v[2];\n"
    "  o.t0 = i.v[3]; o.t1 = i.v[4]; o.t2 = i.v[5]; o.t3 = i.v[6]; o.t4 = i.v[7]; o.t5 = i.v[8]; o.t6 = i.v[9];\n"
    "  o.t7 = i.v[10]; o.t8 = i.v[11]; o.t9 = i.v[12]; return o; }\n";

// Any name not listed here falls through to the depth texture, so a misspelt kind is not reported.
vkh::TexKind tex_kind(const char *kind) {
    if (!std::strcmp(kind, "mip8")) return vkh::kTexMip8;
    if (!std::strcmp(kind, "cube4")) return vkh::kTexCube4;
    if (!std::strcmp(kind, "vol4")) return vkh::kTexVol4;
    return vkh::kTexDepth2;
}

size_t count_of(const std::string &s, const char *what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

TEST_F(RsxShaderGpu, FragmentPrograms) {
    std::vector<char> text(262144);
    std::vector<uint32_t> vs;
    std::string why;
    ASSERT_TRUE(compile(kFpHarnessVs, "vs_5_0", &vs, &why)) << why;
    for (const rsx_ucode::FpCase &c : rsx_ucode::kFpCases) {
        if (!c.gpu) continue;
        SCOPED_TRACE(c.name);
        uint32_t constants = 0;
        // Besides the text, this yields the number of constants, which sizes the constant buffer
        // further down.
        const int n = rsx_ucode::fp_case_translate(c, text.data(), text.size(), &constants);
        ASSERT_GT(n, 0);
        if (c.alpha_func != 0) {
            ASSERT_GE(rsx_fp_inject_alpha_test(text.data(), text.size(), c.alpha_func, c.alpha_ref), 0);
        }
        // Copied after the alpha test is injected, because the target count and the depth flag are
        // later read from this text.
        const std::string ps_text = text.data();
        vkh::Draw d;
        d.vs = vs;
        ASSERT_TRUE(compile(ps_text, "ps_5_0", &d.ps, &why)) << why << ps_text;
        // The position plus the 13 inputs of v.
        d.attributes = 14;
        const float ndc[3][2] = {{-1, -1}, {3, -1}, {-1, 3}};
        for (int vi = 0; vi < 3; ++vi) {
            // Back-facing cases take the corners in the order 2, 1, 0, which reverses the winding
            // but keeps the same triangle.
            const int v = c.back ? 2 - vi : vi;
            const float w = c.pos_w;
            // Multiplied by w in advance so that the perspective divide restores the intended
            // values. With w = 2 and pos_z = 0.5, x = -1 is sent as -2 and z as 1, and both divide
            // back.
            const float pos[4] = {ndc[v][0] * w, ndc[v][1] * w, c.pos_z * w, w};
            d.vertices.insert(d.vertices.end(), pos, pos + 4);
            for (uint32_t a = 0; a < 13; ++a) {
                float value[4] = {0, 0, 0, 0};
                // Case inputs are numbered from 1 here because attribute 0 is the position, so a =
                // 0 takes index 1.
                for (uint32_t k = 0; k < c.input_count; ++k)
                    if (c.inputs[k].index == a + 1)
                        for (int l = 0; l < 4; ++l) value[l] = as_float(c.inputs[k].bits[l]);
                // Adds a slope along x. On a target one pixel wide, NDC x runs over 2 units, so
                // the factor 0.5 makes the input change by the listed gradient per pixel. At the
                // centre, x = 0, nothing is added and the base value remains.
                for (uint32_t k = 0; k < c.grad_count; ++k)
                    if (c.grads[k].index == a + 1)
                        for (int l = 0; l < 4; ++l) value[l] += as_float(c.grads[k].bits[l]) * 0.5f * ndc[v][0];
                d.vertices.insert(d.vertices.end(), value, value + 4);
            }
        }
        if (c.table) {
            vkh::Binding cb;
            cb.binding = gfx_hlsl_binding(GFX_HLSL_REG_B, 1);
            cb.kind = vkh::kUniformBuffer;
            // Always holds at least two zeroed vectors, so the buffer is never empty even when
            // constants is 0. Only the first `constants` entries are offered to the reader, so the
            // last one stays zero.
            std::vector<RsxFloat4> k(std::max(constants, 1u) + 1, RsxFloat4{0, 0, 0, 0});
            // The reader must find as many constants as the translator reported, or the two
            // disagree about the table.
            EXPECT_EQ(rsx_fp_read_constants(c.bytes, c.size, k.data(), constants), static_cast<int>(constants));
            cb.data.resize(k.size() * 16);
            std::memcpy(cb.data.data(), k.data(), cb.data.size());
            d.bindings.push_back(cb);
        }
        // A unit that the case does not fill still gets an image of the right dimension. If a unit
        // is set in both masks, cube wins over volume.
        auto unit_kind = [&](uint32_t u) {
            for (uint32_t k = 0; k < c.texture_count; ++k)
                if (c.textures[k].unit == u) return tex_kind(c.textures[k].kind);
            return ((c.cube >> u) & 1) ? vkh::kTexDummyCube : ((c.volume >> u) & 1) ? vkh::kTexDummy3D : vkh::kTexDummy2D;
        };
        // With only 2D units, all 16 images share one binding as an array. Any cube or volume unit
        // switches to one binding per unit, because the units then differ in dimension.
        if (((c.cube | c.volume) & 0xFFFF) == 0) {
            vkh::Binding t;
            t.binding = gfx_hlsl_binding(GFX_HLSL_REG_T, 0);
            t.kind = vkh::kSampledImage;
            for (uint32_t u = 0; u < 16; ++u) t.images.push_back(unit_kind(u));
            d.bindings.push_back(t);
        } else {
            for (uint32_t u = 0; u < 16; ++u) {
                vkh::Binding t;
                t.binding = gfx_hlsl_binding(GFX_HLSL_REG_T, u);
                t.kind = vkh::kSampledImage;
                t.images = {unit_kind(u)};
                d.bindings.push_back(t);
            }
        }
        vkh::Binding s;
        s.binding = gfx_hlsl_binding(GFX_HLSL_REG_S, 0);
        s.kind = vkh::kSampler;
        // All 16 units are bound and start without linear filtering; only textures whose filter is
        // "linear" turn it on.
        s.linear.assign(16, 0);
        for (uint32_t k = 0; k < c.texture_count; ++k)
            s.linear[c.textures[k].unit] = std::strcmp(c.textures[k].filter, "linear") == 0;
        d.bindings.push_back(s);
        // The targets are counted in the shader text itself, so this depends on the exact spelling
        // of the semantic, including the colon and space before it.
        d.color_targets = static_cast<uint32_t>(count_of(ps_text, ": SV_TARGET"));
        d.depth_target = ps_text.find("SV_Depth") != std::string::npos;
        d.back_facing = c.back != 0;
        vkh::Result r;
        ASSERT_EQ(vkh::vkh_draw(d, &r, &why), 0) << why;
        // A discarded pixel must leave the clear colour in every channel of every target. There is
        // then no output to compare, so the remaining checks are skipped.
        if (c.discard) {
            for (uint32_t i = 0; i < d.color_targets; ++i)
                for (float v : r.color[i]) EXPECT_EQ(v, vkh::kClearColour) << "not discarded\n" << ps_text;
            continue;
        }
        // Here the field selects the colour target, whereas in the vertex cases it names a vertex
        // output.
        for (uint32_t i = 0; i < c.out_count; ++i) expect_output(c.name, r.color[c.outs[i].field], c.outs[i], ps_text);
        if (c.has_depth) {
            // Depth is compared exactly, with no tolerance.
            EXPECT_EQ(r.depth, c.depth) << ps_text;
        }
    }
}

}  // namespace
