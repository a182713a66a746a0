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
#include "tests/gpu/rsx/rsx_case_util.h"
#include "tests/gpu/spirv_reader.h"

namespace {

// Capacity of the buffer that a test allocates once and reuses for each translation, so text left
// by an earlier case stays in it until the next one overwrites it.
constexpr size_t kTextBytes = 262144;

// Returns an empty string on success. A failure without messages becomes "failed", so callers can
// treat empty as compiled. The text must be NUL-terminated, since its length comes from strlen.
// *spirv is written only on success and otherwise keeps its old contents.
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

// Runs the translation, then patches the alpha test into the same buffer, so the caller compiles
// the finished text. *result stays the translator's return value. A failed injection is recorded
// but does not stop the caller.
void rsx_translate_fp_case(const rsx_ucode::FpCase &c, std::vector<char> *text, int *result) {
    *result = rsx_ucode::fp_case_translate(c, text->data(), text->size());
    if (*result > 0 && c.alpha_func != 0) {
        EXPECT_GE(rsx_fp_inject_alpha_test(text->data(), text->size(), c.alpha_func, c.alpha_ref), 0) << c.name;
    }
}

TEST(RsxShaderCompile, EveryVertexCaseCompiles) {
    std::vector<char> text(kTextBytes);
    for (const rsx_ucode::VpCase &c : rsx_ucode::kVpCases) {
        SCOPED_TRACE(c.name);
        // Lengths go to the translators in bytes, hence four times the word count.
        const int n = c.compact ? rsx_vp_to_hlsl_compact(c.words, c.word_count * 4, c.start_slot, c.vtex_mask,
                                                          c.allowed, text.data(), text.size())
                                : rsx_vp_translate(c.words, c.word_count * 4, c.start_slot, c.vtex_mask, 0, 0xFFFF,
                                                   text.data(), text.size());
        // A return of 0 or -1 ends the whole test here, before text from the previous case could
        // be compiled in its place. Compile errors below use EXPECT, so the remaining cases still
        // run.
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

using rsx_ucode::fp_case;
using rsx_ucode::vp_case;

// Gives ~0u for a name the module does not contain. Checks that tolerate dropped inputs accept
// that value; checks against an exact number fail on it.
uint32_t location_of(const spirv_reader::Module &m, const std::string &name) {
    const spirv_reader::Variable *v = m.find(name);
    return v != nullptr ? v->get(spirv_reader::kDecLocation) : ~0u;
}

// Byte offsets of the members of every block type, from OpMemberDecorate ... Offset.
std::vector<std::vector<uint32_t>> block_offsets(const std::vector<uint32_t> &w) {
    // Pairs a type id with its member offsets, in the order the ids first appear.
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> by_type;
    // A SPIR-V module starts with a five-word header. The first word of an instruction holds its
    // word count in the high half and its opcode in the low half: 0x00050048 is five words of
    // opcode 72, OpMemberDecorate. A zero count would never advance, so it ends the walk.
    for (size_t i = 5; i < w.size() && (w[i] >> 16) != 0; i += w[i] >> 16) {
        // The operands are type id, member index, decoration and the decoration's value;
        // decoration 35 is Offset. Requiring five words ensures that the value at i + 4 belongs to
        // this instruction.
        if ((w[i] & 0xFFFF) != spirv_reader::kOpMemberDecorate || (w[i] >> 16) < 5 || w[i + 3] != 35) continue;
        auto it = by_type.begin();
        while (it != by_type.end() && it->first != w[i + 1]) ++it;
        // Inserting may reallocate the vector, so the iterator is taken again from the return
        // value.
        if (it == by_type.end()) it = by_type.insert(by_type.end(), {w[i + 1], {}});
        // Members may arrive in any order, so the list grows to the highest index seen. If member
        // 2 comes first, members 0 and 1 read as 0 until their own offsets arrive.
        if (it->second.size() <= w[i + 2]) it->second.resize(w[i + 2] + 1);
        it->second[w[i + 2]] = w[i + 4];
    }
    std::vector<std::vector<uint32_t>> out;
    for (auto &t : by_type) out.push_back(t.second);
    return out;
}

// What the renderer's layouts rely on, read from the SPIR-V: attribute locations in both input
// forms, the stage interface in struct order, and the vertex constants' offsets.
TEST(RsxShaderCompile, InterfaceFacts) {
    std::vector<char> text(kTextBytes);
    std::vector<uint32_t> spirv;
    // Full form: ATTRi is location i, whichever attributes the program reads.
    const rsx_ucode::VpCase &full = vp_case("vp_frc_flr");
    ASSERT_GT(rsx_vp_to_hlsl(full.words, full.word_count * 4, 0, text.data(), text.size()), 0);
    ASSERT_EQ(compile_errors(text.data(), "vs_5_0", &spirv), "");
    spirv_reader::Module m = spirv_reader::parse(spirv);
    // These exact checks prove that inputs are found under this naming. The loop below accepts ~0u
    // and would pass even if no name matched.
    EXPECT_EQ(location_of(m, "input.a0"), 0u);
    EXPECT_EQ(location_of(m, "input.a1"), 1u);
    for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t loc = location_of(m, "input.a" + std::to_string(i));
        EXPECT_TRUE(loc == i || loc == ~0u) << i;
    }
    // The position in this list is the expected location, so t0 is 3 and t9 is 12. Unlike the
    // inputs, a missing output fails.
    static const char *const kOut[13] = {"col0", "col1", "fog", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"};
    for (uint32_t i = 0; i < 13; ++i)
        EXPECT_EQ(location_of(m, std::string("@entryPointOutput.") + kOut[i]), i) << kOut[i];
    // The position is a built-in rather than a numbered output, so it takes no place in the count
    // above.
    const spirv_reader::Variable *pos = m.find("@entryPointOutput.pos");
    ASSERT_NE(pos, nullptr);
    EXPECT_TRUE(pos->has(spirv_reader::kDecBuiltIn));
    bool vpconst = false;
    // 512 constants of 16 bytes end at 8192, where the first of two further vectors starts; the
    // second follows at 8208. One block with exactly these three offsets is enough.
    for (const auto &offsets : block_offsets(spirv))
        if (offsets == std::vector<uint32_t>{0, 8192, 8208}) vpconst = true;
    EXPECT_TRUE(vpconst);
    // Compact form: the n-th attribute of the mask is location n.
    const rsx_ucode::VpCase &compact = vp_case("vp_compact_inputs");
    ASSERT_GT(rsx_vp_to_hlsl_compact(compact.words, compact.word_count * 4, 0, 0, 0xFFFF, text.data(), text.size()), 0);
    ASSERT_EQ(compile_errors(text.data(), "vs_5_0", &spirv), "");
    m = spirv_reader::parse(spirv);
    // The attributes 0, 3 and 9 close up to locations 0, 1 and 2.
    EXPECT_EQ(location_of(m, "input.a0"), 0u);
    EXPECT_EQ(location_of(m, "input.a3"), 1u);
    EXPECT_EQ(location_of(m, "input.a9"), 2u);
    // Pixel inputs in the same order as the vertex outputs.
    const rsx_ucode::FpCase &fp = fp_case("fp_input_table_tc");
    ASSERT_GT(rsx_fp_to_hlsl(fp.bytes, fp.size, fp.control, 0, nullptr, text.data(), text.size(), nullptr), 0);
    ASSERT_EQ(compile_errors(text.data(), "ps_5_0", &spirv), "");
    m = spirv_reader::parse(spirv);
    static const char *const kIn[13] = {"col0", "col1", "fog", "tc0", "tc1", "tc2", "tc3", "tc4", "tc5", "tc6", "tc7", "tc8", "tc9"};
    for (uint32_t i = 0; i < 13; ++i) {
        const uint32_t loc = location_of(m, std::string("input.") + kIn[i]);
        EXPECT_TRUE(loc == i || loc == ~0u) << kIn[i] << " " << loc;
    }
    // Both must be present, unlike in the loop above: tc0 sits at 3, so tc8 is 3 + 8 = 11 and tc9
    // is 12.
    EXPECT_EQ(location_of(m, "input.tc9"), 12u);
    EXPECT_EQ(location_of(m, "input.tc8"), 11u);
}

// Random words: the translators answer -1 or a text that compiles, and never read or write out of
// bounds (the sanitizer build runs this too).
TEST(RsxShaderCompile, RandomMicrocode) {
    // The seed is fixed so that a failing round can be repeated. Adding or removing a draw from
    // rng changes the input of every later step.
    std::mt19937 rng(20240917);
    std::vector<char> text(kTextBytes);
    int compiled = 0;
    for (int round = 0; round < 2000; ++round) {
        // Between 4 and 96 words, in whole groups of four.
        const size_t words = 4 * (1 + rng() % 24);
        std::vector<uint32_t> w(words);
        for (uint32_t &x : w) x = rng();
        // Mostly end somewhere; sometimes run to the length.
        if (round % 4 != 0) w[words - 1] |= 1;
        // Compiles in 100 of the 2000 rounds; the others only exercise the translators.
        const bool compile_it = round % 20 == 0;
        const uint32_t start = rng() % 600;
        int n = rsx_vp_translate(w.data(), words * 4, start, rng() & 0xF, round & 1, rng() & 0xFFFF, text.data(),
                                 text.size());
        ASSERT_TRUE(n >= -1) << round;
        if (n > 0 && compile_it) {
            EXPECT_EQ(compile_errors(text.data(), "vs_5_0"), "") << text.data();
            ++compiled;
        }
        // Fragment form: the same words as guest bytes, with the end bit where the round puts it.
        std::vector<uint8_t> bytes(words * 4);
        std::memcpy(bytes.data(), w.data(), bytes.size());
        RsxDepthCompareUnit dc[16];
        for (RsxDepthCompareUnit &d : dc) d = {uint8_t(rng() % 3), uint8_t(rng() % 9), uint8_t(rng() % 2), uint8_t(rng() % 2),
                                               uint16_t(rng() % 3), uint16_t(rng() % 3)};
        uint8_t srgb[16], expand[16];
        // About one unit in four gets a random byte and the rest stay 0.
        for (int i = 0; i < 16; ++i) srgb[i] = uint8_t(rng() % 4 == 0 ? rng() : 0), expand[i] = uint8_t(rng() % 4 == 0 ? rng() : 0);
        uint32_t count = 0;
        // The cube mask is zero in about two rounds of three. The argument passed after it is cube
        // & rng(), and so is always a subset of it.
        const uint32_t cube = rng() % 3 == 0 ? rng() & 0xFFFF : 0;
        n = rsx_fp_translate(bytes.data(), bytes.size(), round % 5 == 0 ? -1 : int64_t(rng()), cube, cube & rng(),
                             round & 1, rng() % 3 == 0 ? dc : nullptr, round % 3 ? srgb : nullptr,
                             round % 2 ? expand : nullptr, text.data(), text.size(), &count);
        ASSERT_TRUE(n >= -1) << round;
        // Functions run from 0x200 to 0x207 and references from 0 to 1. The return value is
        // ignored, so the compile below takes whatever text the call leaves behind.
        if (n > 0 && rng() % 2) rsx_fp_inject_alpha_test(text.data(), text.size(), 0x200 + rng() % 8, float(rng() % 256) / 255.0f);
        if (n > 0 && compile_it) {
            EXPECT_EQ(compile_errors(text.data(), "ps_5_0"), "") << text.data();
            ++compiled;
        }
        // The results below are not checked: the calls only have to stay within bounds, with room
        // for 8 entries against programs of up to 24 four-word groups.
        RsxFloat4 k[8];
        uint32_t offsets[8];
        rsx_fp_read_constants(bytes.data(), bytes.size(), k, 8);
        rsx_fp_constant_offsets(bytes.data(), bytes.size(), offsets, 8, &count);
        rsx_fp_texture_mask(bytes.data(), bytes.size());
        rsx_fp_hash(bytes.data(), bytes.size());
        RsxVpInputScan scan;
        rsx_vp_scan_inputs(w.data(), words * 4, &scan);
    }
    // At most two compiles in each of 100 rounds gives 200, so more than half must have produced
    // text. Otherwise the test could pass with translators that always answer -1.
    EXPECT_GT(compiled, 100);
}

}  // namespace
