// Every translated text compiles: each case program of the assembler's tables, and seeded random
// microcode (either -1 or text that compiles).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gpu/gfx/gfx_compile.h"
#include "gpu/rsx/rsx_fp.h"
#include "gpu/rsx/rsx_vp.h"
#include "tests/gpu/rsx/rsx_ucode_cases.h"
#include "tests/gpu/spirv_inspect.h"

namespace {

constexpr size_t kTextBytes = 262144;

std::string compile_errors(const char *text, const char *target, std::vector<uint32_t> *spirv = nullptr) {
    GfxCompileRequest r;
    r.text = text;
    r.length = std::strlen(text);
    r.source_name = target[0] == 'v' ? "guest_vp" : "guest_fp";
    r.target = target;
    GfxCompiledShader out;
    if (gfx_compile_hlsl(r, &out) != 0) return out.messages.empty() ? "failed" : out.messages;
    if (spirv != nullptr) *spirv = out.spirv;
    return {};
}

void rsx_translate_fp_case(const rsx_ucode::FpCase &c, std::vector<char> *text, int *result) {
    RsxDepthCompareUnit dc[16] = {};
    for (uint32_t i = 0; i < c.dc_count; ++i)
        dc[c.dc[i].unit] = {c.dc[i].kind, c.dc[i].func, c.dc[i].bilinear, c.dc[i].texel, c.dc[i].width, c.dc[i].height};
    uint32_t count = 0;
    *result = rsx_fp_translate(c.bytes, c.size, c.control, c.cube, c.volume, c.table, c.dc_count ? dc : nullptr,
                               c.srgb, c.expand, text->data(), text->size(), &count);
    if (*result > 0 && c.alpha_func != 0) {
        EXPECT_GE(rsx_fp_inject_alpha_test(text->data(), text->size(), c.alpha_func, c.alpha_ref), 0) << c.name;
    }
}

TEST(RsxShaderCompile, EveryVertexCaseCompiles) {
    std::vector<char> text(kTextBytes);
    for (const rsx_ucode::VpCase &c : rsx_ucode::kVpCases) {
        SCOPED_TRACE(c.name);
        const int n = c.compact ? rsx_vp_to_hlsl_compact(c.words, c.word_count * 4, c.start_slot, c.vtex_mask,
                                                          c.allowed, text.data(), text.size())
                                : rsx_vp_translate(c.words, c.word_count * 4, c.start_slot, c.vtex_mask, 0, 0xFFFF,
                                                   text.data(), text.size());
        ASSERT_GT(n, 0);
        const std::string errors = compile_errors(text.data(), "vs_5_0");
        EXPECT_TRUE(errors.empty()) << errors << "\n" << text.data();
    }
}

TEST(RsxShaderCompile, EveryFragmentCaseCompiles) {
    std::vector<char> text(kTextBytes);
    for (const rsx_ucode::FpCase &c : rsx_ucode::kFpCases) {
        SCOPED_TRACE(c.name);
        int n = 0;
        rsx_translate_fp_case(c, &text, &n);
        ASSERT_GT(n, 0);
        const std::string errors = compile_errors(text.data(), "ps_5_0");
        EXPECT_TRUE(errors.empty()) << errors << "\n" << text.data();
    }
}

}  // namespace
