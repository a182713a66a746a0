// Fragment-program translator: scans against the assembler's tables, the texts callers search and
// patch, the depth-comparison descriptor, the alpha test, switches and hostile input.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/rsx/rsx_fp.h"
#include "tests/gpu/rsx/rsx_case_util.h"

namespace {

using rsx_ucode::fp_case;

// A program word in guest form (big-endian, 16-bit halves exchanged).
void put_word(uint8_t *p, uint32_t v) {
    // Exchanging the halves first and then storing big-endian turns 0x56781234 into the bytes 12
    // 34 56 78. That is the inverse of rsx_fp_swap_word, which SwapAndSanitise checks with the
    // same number.
    v = (v << 16) | (v >> 16);
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// Packs four words, in order, into the 16 bytes of one instruction. An inline constant has the
// same size, so program lengths in these tests are multiples of 16 unless a test cuts them on
// purpose.
std::vector<uint8_t> insn(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
    std::vector<uint8_t> b(16);
    put_word(&b[0], w0), put_word(&b[4], w1), put_word(&b[8], w2), put_word(&b[12], w3);
    return b;
}

// Two bits for each lane, from bit 9 up, name the source lane: x takes 0, y takes 1, z takes 2 and
// w takes 3. Together they make 0x1C800, which the translator prints as .xyzw.
constexpr uint32_t kIdentity = (0u << 9) | (1u << 11) | (2u << 13) | (3u << 15);
// Sets all three condition bits, 0x1C0000. With them the translated write has no condition around
// it, as the text expected in OneMoveOfColour shows.
constexpr uint32_t kAlways = 7u << 18;

// MOV r[dst] <- input `in` (or a constant when in < 0), end bit optional.
std::vector<uint8_t> mov(uint32_t dst, int in, bool end, bool half = false) {
    // Bit 0 ends the program, the destination starts at bit 1, bit 7 selects the half register
    // bank, the input number starts at bit 13 and the opcode at bit 24. The destination must stay
    // below 64: 64 shifted by one would land on bit 7 and turn a full register into a half one.
    const uint32_t w0 = (end ? 1u : 0u) | (dst << 1) | (half ? 1u << 7 : 0u) | (uint32_t(in < 0 ? 0 : in) << 13) |
                        (1u << 24);
    // The low two bits give the source type, 1 for an input and 2 for a constant. With a constant
    // the caller must put its 16 bytes directly behind this instruction; otherwise the translator
    // takes whatever follows as the value.
    const uint32_t src = (in < 0 ? 2u : 1u) | kIdentity;
    return insn(w0, src | kAlways, 0, 0);
}

// Joins instructions and constants without padding, which the inline layout depends on: a constant
// has to sit between the instruction that reads it and the next one.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Copies the raw bits of each float rather than converting the value, so the sign of -0.0 reaches
// the program. Each lane is then stored in guest form, like an instruction word.
std::vector<uint8_t> constant(float x, float y, float z, float w) {
    std::vector<uint8_t> b(16);
    const float v[4] = {x, y, z, w};
    for (int i = 0; i < 4; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &v[i], 4);
        put_word(&b[4 * i], bits);
    }
    return b;
}

// Returns the text only when the translator reports at least one instruction. Both 0 (no body) and
// -1 (refused) give an empty string, so a test that must tell them apart passes `result`. With
// table 1 constants are read from fp_constants, with table 0 they are printed as literals; `count`
// receives the number of constants.
std::string translate(const std::vector<uint8_t> &p, int64_t control = 0x40, int table = 1, int *result = nullptr,
                      uint32_t *count = nullptr) {
    std::vector<char> out(262144);
    uint32_t k = 0;
    const int n = rsx_fp_translate(p.data(), p.size(), control, 0, 0, table, nullptr, nullptr, nullptr, out.data(),
                                   out.size(), &k);
    if (result) *result = n;
    if (count) *count = k;
    return n > 0 ? std::string(out.data()) : std::string();
}

// Takes the text as a std::string, so a char buffer passed here is read up to its terminator.
// Bytes left behind it by an earlier, longer translation cannot match.
bool has(const std::string &s, const char *what) { return s.find(what) != std::string::npos; }

// Runs each scan over each case of the assembler's table, which holds the expected size, texture
// mask, hash and constants. SCOPED_TRACE adds the case name to a failure, since the loop would
// otherwise hide which program broke.
TEST(RsxFp, ScansAgreeWithTheAssembler) {
    for (const rsx_ucode::FpCase &c : rsx_ucode::kFpCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rsx_fp_program_size(c.bytes, c.size), c.program_size);
        EXPECT_EQ(rsx_fp_texture_mask(c.bytes, c.size), c.tex_mask);
        EXPECT_EQ(rsx_fp_hash(c.bytes, c.size), c.hash);
        // The count starts at 99 so that a scan which forgets to write it fails, even for a
        // program without constants.
        uint32_t offsets[64], count = 99;
        // The returned size is that of the program when it has an end bit and 0 when it has none,
        // but the constants found are counted in both cases.
        EXPECT_EQ(rsx_fp_constant_offsets(c.bytes, c.size, offsets, 64, &count), c.ended ? c.program_size : 0u);
        // This must stop the test on a mismatch: the loop below uses count to index arrays of 64
        // entries and the case's own tables.
        ASSERT_EQ(count, c.const_count);
        RsxFloat4 values[64];
        ASSERT_EQ(rsx_fp_read_constants(c.bytes, c.size, values, 64), static_cast<int>(c.const_count));
        for (uint32_t i = 0; i < count; ++i) {
            EXPECT_EQ(offsets[i], c.const_offsets[i]);
            // Comparing 16 bytes checks the bits. A float comparison would accept 0.0 for -0.0 and
            // would reject a NaN that was read correctly.
            EXPECT_EQ(std::memcmp(&values[i], c.const_values[i].bits, 16), 0) << i;
        }
        // With room for one entry and more to report, both functions must stop at one and say so,
        // rather than return the full number. Callers may therefore use the count as the number of
        // filled entries.
        if (count > 1) {
            uint32_t one = 0;
            rsx_fp_constant_offsets(c.bytes, c.size, offsets, 1, &one);
            EXPECT_EQ(one, 1u);
            EXPECT_EQ(rsx_fp_read_constants(c.bytes, c.size, values, 1), 1);
        }
    }
    // A null program yields a fixed non-zero hash whatever length is given, whereas its size is 0.
    // A hash of this value is therefore no sign of a usable program.
    EXPECT_EQ(rsx_fp_hash(nullptr, 64), 0x811C9DC5u);
    EXPECT_EQ(rsx_fp_program_size(nullptr, 64), 0u);
}

TEST(RsxFp, SwapAndSanitise) {
    const uint8_t w[4] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(rsx_fp_swap_word(w), 0x56781234u);
    // The counter runs on through the whole process and other tests can raise it, so the check
    // below uses the difference and not the absolute value.
    const uint32_t before = rsx_fp_sanitized_count();
    struct {
        uint32_t in, out;
    } cases[] = {{0x3F800000u, 0x3F800000u}, {0x7F61B1E6u /* 3e38 */, 0x7F61B1E6u}, {0x7F61B1E7u, 0},
                 {0xFF61B1E7u, 0}, {0x7F800000u, 0}, {0xFF800000u, 0}, {0x7FC00000u, 0}, {0xFFFFFFFFu, 0},
                 {0x00000001u, 0x00000001u}, {0x80000000u, 0x80000000u}};
    // The largest magnitude kept is 3e38, bits 0x7F61B1E6. The next float up becomes 0, as do its
    // negative, both infinities and the NaNs. The smallest denormal and negative zero pass
    // unchanged.
    for (auto c : cases) EXPECT_EQ(rsx_fp_sanitize_float(c.in), c.out) << std::hex << c.in;
    // Six of the ten rows are replaced by 0 and each must count once; the four that pass through
    // must not count.
    EXPECT_EQ(rsx_fp_sanitized_count() - before, 6u);
}

TEST(RsxFp, OneMoveOfColour) {
    int n = 0;
    // Input 1 is the first colour. Its clamp to 0..1 comes from the translator, since the
    // instruction built here asks for no saturation.
    const std::string t = translate(mov(0, 1, true), 0x40, 1, &n);
    EXPECT_EQ(n, 1);
    // A NaN is not equal to itself, so the final comparison picks 0 for a NaN lane and the lane's
    // own value otherwise. The match runs to the closing brace, which also pins the end of the
    // text that the alpha-test injection rewrites.
    EXPECT_TRUE(has(t, "    { float4 _v = (float4)((saturate(input.col0)).xyzw); r[0].xyzw = _v.xyzw; }\n"
                       "    float4 _o = r[0];\n    return (_o == _o) ? _o : (float4)0;\n}\n")) << t;
    EXPECT_TRUE(has(t, "float4 main(PSInput input) : SV_TARGET {\n    float4 r[64]; float4 h[64];\n"
                       "    [unroll] for (int _i = 0; _i < 64; _i++) { r[_i] = (float4)0; h[_i] = (float4)0; }\n"
                       "    float4 cc0 = (float4)0; float4 cc1 = (float4)0;\n"));
    // The program has no constants, yet the array is declared with one element, because HLSL does
    // not accept an array of length 0. fp_alpha comes after it, so its place in the buffer depends
    // on that length.
    EXPECT_TRUE(has(t, "cbuffer PSConstants : register(b1) {\n    float4 fp_constants[1];\n    float4 fp_alpha;\n};\n"));
    // The extra texture coordinates, the front-face input and the perspective helper are declared
    // for programs that use them. This one reads a single colour, so none of the three may appear.
    EXPECT_FALSE(has(t, "tc8"));
    EXPECT_FALSE(has(t, "_rsx_front"));
    EXPECT_FALSE(has(t, "_rsx_inv_w"));
}

TEST(RsxFp, ConstantsInline) {
    // A constant makes the next instruction start 32 bytes on; only the constant changes the hash not.
    const std::vector<uint8_t> p1 = cat({mov(0, -1, false), constant(16777216.0f, 0.1f, -0.0f, 1e-30f), mov(2, 1, true)});
    // Has the same two instructions as p1 and differs in the constant alone, so the two programs
    // must share one hash.
    const std::vector<uint8_t> p2 = cat({mov(0, -1, false), constant(1, 2, 3, 4), mov(2, 1, true)});
    // 16 bytes for the first move, 16 for its constant and 16 for the last move make 48. Cut to 32
    // bytes the program loses the move with the end bit, so its size is reported as 0.
    EXPECT_EQ(rsx_fp_program_size(p1.data(), p1.size()), 48u);
    EXPECT_EQ(rsx_fp_program_size(p1.data(), 32), 0u);
    // A constant behind the ending instruction still belongs to the program: 16 + 16 = 32.
    // Stopping at the end bit would give 16 and drop the value.
    const std::vector<uint8_t> one = cat({mov(0, -1, true), constant(1, 2, 3, 4)});
    EXPECT_EQ(rsx_fp_program_size(one.data(), one.size()), 32u);
    EXPECT_EQ(rsx_fp_hash(p1.data(), p1.size()), rsx_fp_hash(p2.data(), p2.size()));
    int n = 0;
    uint32_t k = 0;
    const std::string t = translate(p1, 0x40, 0, &n, &k);
    // The result counts instructions, not 16-byte slots: three slots hold two moves and one
    // constant.
    EXPECT_EQ(n, 2);
    EXPECT_EQ(k, 1u);
    // Round-trip digits and a kept sign of zero.
    EXPECT_TRUE(has(t, "(float4(16777216,0.100000001,-0.0,1e-30)).xyzw")) << t;
    // In table mode the same constant becomes an index into fp_constants and its value stays out
    // of the text, so programs that differ in constants alone can share a shader.
    const std::string table = translate(p1, 0x40, 1, &n, &k);
    EXPECT_EQ(k, 1u);
    EXPECT_TRUE(has(table, "(fp_constants[0]).xyzw"));
}

TEST(RsxFp, TextUnderACommaLocale) {
    const std::vector<uint8_t> p = cat({mov(0, -1, true), constant(0.5f, -1.25e-7f, 3.0e38f, 1234.5f)});
    const std::string a = translate(p, 0x40, 0);
    // The injection rewrites its buffer in place, so it works on a copy and `a` stays available
    // for the comparison of the plain texts.
    char alpha[4096];
    std::snprintf(alpha, sizeof alpha, "%s", a.c_str());
    ASSERT_EQ(rsx_fp_inject_alpha_test(alpha, sizeof alpha, 0x204, 0.25f), 1);
    // setlocale returns a pointer to storage that a later call may overwrite, so the name is
    // copied before the locale changes.
    const std::string old = std::setlocale(LC_ALL, nullptr);
    // The German locale writes 0.5 as "0,5", which inside float4(...) would read as two arguments.
    // The machine must have this locale installed: the test fails without it instead of being
    // skipped. A failed call leaves the old locale in force, so nothing needs restoring in that
    // case.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    const std::string b = translate(p, 0x40, 0);
    char alpha_b[4096];
    std::snprintf(alpha_b, sizeof alpha_b, "%s", b.c_str());
    rsx_fp_inject_alpha_test(alpha_b, sizeof alpha_b, 0x204, 0.25f);
    // Restored before the checks, so that a failing comparison cannot leave the comma locale to
    // the tests that follow.
    std::setlocale(LC_ALL, old.c_str());
    EXPECT_EQ(a, b);
    EXPECT_STREQ(alpha, alpha_b);
    // Nine significant digits are enough to read any 32-bit float back exactly. That is why 3.0e38
    // appears as 3.00000001e+38, while 0.5 keeps its short form.
    EXPECT_TRUE(has(a, "float4(0.5,-1.25e-07,3.00000001e+38,1234.5)")) << a;
    EXPECT_TRUE(has(alpha, "const float _rsx_alpha_ref = 0.25;"));
}

TEST(RsxFp, OutputBanks) {
    // Each row pairs a text that must appear with one that must not, often the next target number,
    // so that an extra output is caught as well as a missing one. The rows also fix the register
    // behind each target: in the half bank the second target reads h[4] and the fourth h[8], while
    // in the full bank the third reads r[3]. Depth comes from r[1].z.
    struct Case {
        const char *name;
        const char *present;
        const char *absent;
    } cases[] = {
        {"fp_half_bank", "    float4 _o0 = h[0];\n    _out.t0 = (_o0 == _o0) ? _o0 : (float4)0;\n    float4 _o1 = h[4];",
         "_o2"},
        {"fp_half_bank_auto", "    float4 _o = h[0];\n", "PSOutput"},
        {"fp_full_bank_four", "struct PSOutput {\n    float4 t0 : SV_TARGET0;\n    float4 t1 : SV_TARGET1;\n"
                              "    float4 t2 : SV_TARGET2;\n    float4 t3 : SV_TARGET3;\n};\nPSOutput main(PSInput input) {\n",
         "SV_Depth"},
        {"fp_depth_output", "    float depth : SV_Depth;\n", "_o1"},
        {"fp_depth_output", "    float _d = r[1].z;\n    _out.depth = (_d == _d) ? saturate(_d) : 0.0;\n    return _out;\n}\n",
         "h[0];\n    _out"},
        {"fp_outputs_3", "    float4 _o2 = r[3];\n", "_o3"},
        {"fp_outputs_4_half_depth", "    float4 _o3 = h[8];\n", "r[4];\n    _out"},
        {"fp_outputs_2_half_auto", "    float4 _o1 = h[4];\n", "_o2"},
        {"fp_outputs_1_depth", "    float4 _o0 = h[0];\n", "_o1"},
    };
    for (const Case &c : cases) {
        const rsx_ucode::FpCase &fc = fp_case(c.name);
        std::vector<char> out(262144);
        // Passes null for the depth-comparison, sRGB and expand tables, because these rows look at
        // the outputs alone. The cube, volume and table settings still come from the case.
        ASSERT_GT(rsx_fp_translate(fc.bytes, fc.size, fc.control, fc.cube, fc.volume, fc.table, nullptr, nullptr,
                                   nullptr, out.data(), out.size(), nullptr), 0)
            << c.name;
        EXPECT_TRUE(has(out.data(), c.present)) << c.name << "\n" << out.data();
        EXPECT_FALSE(has(out.data(), c.absent)) << c.name;
    }
}

// The case programs, translated as the tables say, give these pieces.
TEST(RsxFp, TextPieces) {
    // Pieces are matched character by character, including line breaks and indentation, so a
    // change of layout in the translator shows up here. A name may appear in several rows, each
    // looking for another part of the same program. In fp_loop_counts, for example, the outer loop
    // runs for 2, 4 and 6 and the inner one for 0, 1 and 2.
    struct Case {
        const char *name;
        const char *present;
        const char *absent;
    } cases[] = {
        {"fp_kil_never", "r[0].xyzw = _v.xyzw; }\n    float4 _o", "discard"},
        {"fp_kil_always", "    discard;\n", "if (any"},
        {"fp_kil_condition", "    if (any(cc0.xyzw < (float4)0)) discard;\n", nullptr},
        {"fp_if_no_else", "    if (false) {\n", "else"},
        {"fp_if_taken", "    if (cc0.x > 0.0) {\n", nullptr},
        {"fp_if_taken", "    } else {\n", nullptr},
        {"fp_loop_counts", "    if (true) [loop] for (int _l0 = 2; _l0 < 7; _l0 += 2) {\n", nullptr},
        {"fp_loop_counts", "    if (true) [loop] for (int _l1 = 0; _l1 < 3; _l1 += 1) {\n", nullptr},
        {"fp_loop_counts", "    if (true) break;\n", nullptr},
        {"fp_33_nested_blocks", "    /* TODO: malformed flow-control op skipped */\n", nullptr},
        {"fp_malformed_flow", "    /* TODO: CAL/RET flow-control op skipped */\n", "break"},
        {"fp_op_7", "    /* TODO: unhandled FP opcode 0x07 (DST) words ", nullptr},
        {"fp_op_63", "    /* TODO: unhandled FP opcode 0x3F (?) words ", nullptr},
        {"fp_op_43", "(?) words", nullptr},
        {"fp_scales", "(float4)((input.tc0).xyzw) * 2.0;", nullptr},
        {"fp_scales", "(float4)((saturate(input.col1)).xyzw) * 4.0; _v = saturate(_v);", nullptr},
        {"fp_scale_fields", "(float4)((fp_constants[2]).xyzw) * 0.25;", nullptr},
        {"fp_scale_fields", " * 8.0;", nullptr},
        {"fp_conditional", "      float4 _p = (float4)((cc0).wzyx <= (float4)0.0);\n"
                           "      r[2].xyzw = (_p.xyzw != 0.0) ? _v.xyzw : r[2].xyzw;\n    }\n", nullptr},
        {"fp_conditional", "      cc1.xyzw = r[4].xyzw;\n", nullptr},
        {"fp_conditional", "    { float4 _v = (float4)((input.tc0).xyzw);\n      cc0.xyzw = _v.xyzw;\n    }\n", nullptr},
        {"fp_conditional", "      /* exec_if=none: write suppressed */\n", nullptr},
        {"fp_type3_alone", "(float4(0,0,0,0)).xyzw", "fp_constants[0]"},
        {"fp_type3_alone_inline", "(float4(0,0,0,0)).xyzw", nullptr},
        {"fp_constant_without_room", "(float4(0,0,0,0)).xyzw", "fp_constants[0]"},
        {"fp_position_and_perspective", "((input.tc4 * _rsx_inv_w(input.position))).xyzw", nullptr},
        {"fp_position_and_perspective", "#ifdef RSX_FRAGCOORD_W_IS_RCP\n#define _rsx_inv_w(p) ((p).w)\n#else\n"
                                        "#define _rsx_inv_w(p) (1.0 / (p).w)\n#endif\n", nullptr},
        {"fp_position_and_perspective", "((input.position).xyzw)", nullptr},
        {"fp_input_table_tc", "    float4 tc8:TEXCOORD8; float4 tc9:TEXCOORD9;\n};\n", nullptr},
        {"fp_input_colour_saturated_and_face", "    bool _rsx_front : SV_IsFrontFace;\n};\n", "TEXCOORD8"},
        {"fp_tex_cube_3d", "TextureCube rsx_tex1 : register(t1);\nTexture3D   rsx_tex2 : register(t2);\n"
                           "Texture2D   rsx_tex3 : register(t3);\n", "rsx_tex[16]"},
        {"fp_tex_cube_3d", "rsx_tex1.Sample(rsx_samp[1], ((input.tc0).xyzw).xyz)", nullptr},
        {"fp_tex_cube_3d", "rsx_tex3.Sample(rsx_samp[3], ((input.tc2).xyzw).xy)", nullptr},
        {"fp_tex_txp_txl_txb", "Texture2D    rsx_tex[16] : register(t0);\nSamplerState rsx_samp[16] : register(s0);\n",
         nullptr},
        {"fp_tex_txp_txl_txb", "rsx_tex[0].Sample(rsx_samp[0], ((input.tc1).xyzw).xy / ((input.tc1).xyzw).w)", nullptr},
        {"fp_tex_txp_txl_txb", "rsx_tex[0].SampleLevel(rsx_samp[0], ((r[10]).xyzw).xy, ((r[12]).xxxx).x)", nullptr},
        {"fp_tex_txp_txl_txb", "rsx_tex[0].SampleBias(rsx_samp[0], ((r[10]).xyzw).xy, ((r[12]).yyyy).x)", nullptr},
        {"fp_srgb_and_expand", "_rsx_gamma_input(rsx_tex[0].Sample(rsx_samp[0], ((input.tc0).xyzw).xy), 5u)", nullptr},
        {"fp_srgb_and_expand", "_rsx_expand_input(rsx_tex[1].Sample(rsx_samp[1], ((input.tc0).xyzw).xy), 15u, true)",
         "_rsx_gamma_input(rsx_tex[1]"},
        {"fp_srgb_and_expand", "_rsx_expand_input(rsx_tex[2].Sample(rsx_samp[2], ((input.tc0).xyzw).xy), 19u, false)",
         nullptr},
        {"fp_expand_8bit_skips_srgb_channels",
         "_rsx_expand_input(_rsx_gamma_input(rsx_tex[0].Sample(rsx_samp[0], ((input.tc0).xyzw).xy), 3u), 4u, false)",
         nullptr},
        {"fp_pack_unpack", "asfloat(_rsx_pk4ub((input.tc0).xyzw))", nullptr},
        {"fp_pack_unpack", "float4 _rsx_srgb2lin(float4 c) {", nullptr},
        {"fp_pack_srgb", "_rsx_srgb2lin(_rsx_up4ub(((r[5]).xxxx).x))", nullptr},
        {"fp_all_modifiers", "-(abs(((input.tc9 * _rsx_inv_w(input.position))).wzyx))", nullptr},
        {"fp_all_modifiers", "(abs((h[63]).xxxx))", nullptr},
        {"fp_all_modifiers", "      float4 _p = (float4)((cc1).yzwx != (float4)0.0);\n"
                             "      r[63].xw = (_p.xw != 0.0) ? _v.xw : r[63].xw;\n      cc1.xw = r[63].xw;\n", nullptr},
        {"fp_all_modifiers", "(float4)((-(abs((input.fog).xyzw))) + ((r[1]).xyzw));", nullptr},
        {"fp_all_modifiers", ") * 0.25; _v = saturate(_v);\n", nullptr},
    };
    std::vector<char> out(262144);
    for (const Case &c : cases) {
        const rsx_ucode::FpCase &fc = fp_case(c.name);
        // Goes through the helper so that each case gets its own depth-comparison, sRGB and expand
        // records. Without them the rows about gamma and expanded fetches would find plain Sample
        // calls.
        ASSERT_GT(rsx_ucode::fp_case_translate(fc, out.data(), out.size()), 0)
            << c.name;
        EXPECT_TRUE(has(out.data(), c.present)) << c.name << " lacks " << c.present << "\n" << out.data();
        // A null `absent` means the row has nothing to exclude. It must be tested first, because
        // has() passes the pointer on to std::string::find.
        if (c.absent != nullptr) {
            EXPECT_FALSE(has(out.data(), c.absent)) << c.name << " has " << c.absent;
        }
    }
}

TEST(RsxFp, DepthCompareShadowFunctions) {
    const rsx_ucode::FpCase &fc = fp_case("fp_depth_compare_variants");
    RsxDepthCompareUnit dc[16];
    // The returned pointer can be ignored here: the helper fills dc in either case and returns
    // null just for a program without comparison records. This case has some, as the generated
    // functions below prove.
    rsx_ucode::fp_case_depth_compare(fc, dc);
    std::vector<char> out(262144);
    ASSERT_GT(rsx_fp_to_hlsl(fc.bytes, fc.size, fc.control, 0, dc, out.data(), out.size(), nullptr), 0);
    const std::string t = out.data();
    // Each unit gets its own pair of functions, numbered after the unit. The constant 0.0 is a
    // comparison that never passes, and the depth is still sampled before it. The reference is
    // clamped to 0..1 first, since a value beyond that range could not be compared fairly with a
    // stored depth of at most 1.
    EXPECT_TRUE(has(t, "float _rsx_shadow_cmp0(float reference, float depth) { return (float)(0.0); }\n"
                       "float4 _rsx_shadow0(float3 coordinate) {\n    float reference = saturate(coordinate.z);\n"
                       "    float2 uv = coordinate.xy;\n"
                       "    float depth = rsx_tex[0].SampleLevel(rsx_samp[0], uv, 0.0).r;\n"
                       "    return (float4)_rsx_shadow_cmp0(reference, depth);\n}\n")) << t;
    EXPECT_TRUE(has(t, "{ return (float)(1.0); }\n"));
    // This unit uses texel coordinates, so they are divided by the recorded 64 by 32 to reach
    // 0..1, then scaled by the texture's real size. Subtracting 0.5 makes whole numbers fall on
    // texel centres: a position of 10.25 gives base 10 and fraction 0.25, and the first sample is
    // taken at 10.5.
    EXPECT_TRUE(has(t, "    uint width, height; rsx_tex[2].GetDimensions(width, height);\n"
                       "    float2 size = float2(width, height);\n    float2 uv = coordinate.xy / float2(64, 32);\n"
                       "    float2 position = uv * size - 0.5;\n"
                       "    float2 base = floor(position); float2 fraction = position - base;\n"
                       "    float d0 = rsx_tex[2].SampleLevel(rsx_samp[2], (base + float2(0.5, 0.5)) / size, 0.0).r;\n"
                       "    float c0 = _rsx_shadow_cmp2(reference, d0);\n"));
    // The four texels are compared first and the results blended afterwards. Blending the depths
    // before one comparison would give a hard edge. With a fraction of 0.25 in x, c0 weighs 0.75
    // and c1 0.25, and the y fraction then mixes the two rows.
    EXPECT_TRUE(has(t, "    float d3 = rsx_tex[2].SampleLevel(rsx_samp[2], (base + float2(1.5, 1.5)) / size, 0.0).r;\n"
                       "    float c3 = _rsx_shadow_cmp2(reference, d3);\n"
                       "    return (float4)lerp(lerp(c0, c1, fraction.x), lerp(c2, c3, fraction.x), fraction.y);\n}\n"));
    EXPECT_TRUE(has(t, "    float2 uv = coordinate.xy / float2(16, 16);\n"));
    // The projected form divides z as well as x and y by w, because z carries the reference depth.
    EXPECT_TRUE(has(t, "_rsx_shadow4(((input.tc1).xyzw).xyz / ((input.tc1).xyzw).w)"));
    // The stored depth stands on the left and the reference on the right. For equality the order
    // is harmless, but in the greater-than form below, exchanging them would invert the shadow.
    EXPECT_TRUE(has(t, "{ return (float)(depth == reference); }"));
    EXPECT_TRUE(has(t, "{ return (float)(depth > reference); }"));
    // A record with no size of its own divides by the texture's.
    const rsx_ucode::FpCase &sep = fp_case("fp_depth_compare_separate_textures");
    RsxDepthCompareUnit d2[16] = {};
    // Kind 1 with function 6, bilinear filter and texel coordinates, but width and height 0.
    // Dividing by that recorded size would be a division by zero, hence the fallback to `size`.
    d2[0] = {1, 6, 1, 1, 0, 0};
    ASSERT_GT(rsx_fp_to_hlsl(sep.bytes, sep.size, 0x40, sep.cube, d2, out.data(), out.size(), nullptr), 0);
    EXPECT_TRUE(has(out.data(), "    float2 uv = coordinate.xy / size;\n"));
    // The case's cube setting makes the textures separate variables, so the shadow function has to
    // say rsx_tex0 and not rsx_tex[0], which would be undeclared.
    EXPECT_TRUE(has(out.data(), "rsx_tex0.GetDimensions(width, height);"));
}

// Refusals: the layouts and fetches the translator cannot express.
TEST(RsxFp, RefusedPrograms) {
    testing::internal::CaptureStderr();
    // Messages are limited in number, so the counter is cleared first. Otherwise messages printed
    // by earlier tests could use up the allowance and the texts checked at the end would be
    // missing.
    rsx_fp_reset_for_tests();
    std::vector<char> out(262144);
    const rsx_ucode::FpCase &tex = fp_case("fp_depth_compare_1");
    RsxDepthCompareUnit dc[16] = {};
    // The first row is accepted and the next five each change one thing: kind 2, function 8 where
    // 7 is the highest, a bilinear flag of 2, a texel flag of 2, and the unit marked as a cube.
    // The last row has kind 0, which means no comparison, so the 9s in its other fields must be
    // ignored.
    struct Layout {
        RsxDepthCompareUnit unit0;
        uint32_t cube;
        int result_ok;
    } layouts[] = {
        {{1, 1, 0, 0, 0, 0}, 0, 1}, {{2, 1, 0, 0, 0, 0}, 0, 0}, {{1, 8, 0, 0, 0, 0}, 0, 0},
        {{1, 1, 2, 0, 0, 0}, 0, 0}, {{1, 1, 0, 2, 0, 0}, 0, 0}, {{1, 1, 0, 0, 0, 0}, 1, 0},
        {{0, 9, 9, 9, 0, 0}, 0, 1},
    };
    for (const Layout &l : layouts) {
        dc[0] = l.unit0;
        dc[1] = {};
        const int n = rsx_fp_to_hlsl(tex.bytes, tex.size, 0x40, l.cube, dc, out.data(), out.size(), nullptr);
        EXPECT_EQ(n > 0, l.result_ok == 1) << int(l.unit0.kind) << " " << int(l.unit0.compare_func);
    }
    // An unsampled unit's record is not checked.
    dc[0] = {};
    // Kind 2 is refused on unit 0 in the table above. On unit 9, which this program does not
    // sample, the same record must not matter.
    dc[9] = {2, 0, 0, 0, 0, 0};
    EXPECT_GT(rsx_fp_to_hlsl(tex.bytes, tex.size, 0x40, 0, dc, out.data(), out.size(), nullptr), 0);
    // TXL on a depth-compared unit; TXD on an sRGB unit.
    const rsx_ucode::FpCase &forms = fp_case("fp_tex_txp_txl_txb");
    RsxDepthCompareUnit d0[16] = {};
    // This record is valid by itself. The refusal comes from the fetch form, because the
    // comparison functions sample at level 0 and have no place for an explicit level.
    d0[0] = {1, 3, 0, 0, 0, 0};
    EXPECT_EQ(rsx_fp_to_hlsl(forms.bytes, forms.size, 0x40, 0, d0, out.data(), out.size(), nullptr), -1);
    const rsx_ucode::FpCase &txd = fp_case("fp_op_25_arrays");
    uint8_t srgb[16] = {}, expand[16] = {};
    // 25 & 15 is 9, the unit this case fetches from, as the messages at the end confirm.
    srgb[25 & 15] = 0xF;
    EXPECT_EQ(rsx_fp_translate(txd.bytes, txd.size, 0x40, 0, 0, 0, nullptr, srgb, nullptr, out.data(), out.size(),
                               nullptr), -1);
    // With the gamma flag cleared and the expand flag set the same fetch succeeds. An unsupported
    // expansion costs a message and leaves the value unexpanded, whereas an unsupported gamma
    // fetch rejects the whole program.
    srgb[25 & 15] = 0;
    expand[25 & 15] = 0x3;
    EXPECT_GT(rsx_fp_translate(txd.bytes, txd.size, 0x40, 0, 0, 0, nullptr, srgb, expand, out.data(), out.size(),
                               nullptr), 0);
    // A table-mode program without its end bit.
    const std::vector<uint8_t> open = mov(0, 1, false);
    EXPECT_EQ(rsx_fp_to_hlsl(open.data(), open.size(), 0x40, 0, nullptr, out.data(), out.size(), nullptr), -1);
    // The same bytes are accepted with inline constants, so a missing end bit is an error in table
    // mode alone.
    EXPECT_GT(rsx_fp_translate(open.data(), open.size(), 0x40, 0, 0, 0, nullptr, nullptr, nullptr, out.data(),
                               out.size(), nullptr), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has(err, "[RSX fp] unsupported depth comparison layout on texture unit 0\n")) << err;
    EXPECT_TRUE(has(err, "[RSX fp] unsupported depth comparison fetch on texture unit 0\n"));
    EXPECT_TRUE(has(err, "[RSX fp] gamma fetch opcode 25 unsupported on unit 9\n"));
    EXPECT_TRUE(has(err, "[RSX fp] sign-expand fetch opcode 25 unsupported on unit 9 (read unexpanded)\n"));
}

TEST(RsxFp, MessagesAreCapped) {
    testing::internal::CaptureStderr();
    rsx_fp_reset_for_tests();
    const rsx_ucode::FpCase &tex = fp_case("fp_depth_compare_1");
    RsxDepthCompareUnit dc[16] = {};
    dc[0] = {2, 1, 0, 0, 0, 0};
    std::vector<char> out(65536);
    // Each of the 40 calls is refused for its kind-2 record and wants to print one line. The
    // refusals go on after the cap; just the printing stops.
    for (int i = 0; i < 40; ++i) rsx_fp_to_hlsl(tex.bytes, tex.size, 0x40, 0, dc, out.data(), out.size(), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    // Counts the tag and not line breaks, moving on by one character after each hit so that the
    // same match is not found twice.
    for (size_t p = err.find("[RSX fp]"); p != std::string::npos; p = err.find("[RSX fp]", p + 1)) ++lines;
    EXPECT_EQ(lines, 32u);
}

TEST(RsxFp, DepthCompareDescriptor) {
    // format, dimension, cube, mips, filter, address, control -> kind, func, bilinear, texel
    const uint32_t ok_filter = (2u << 16) | (2u << 24), ok_addr = 3u << 28, ok_ctl = 1u << 31;
    // In the expected values kind 1 is a comparison the translator can express, kind 2 one it must
    // refuse, and kind 0 no comparison at all. Kind 2 still records function, filter and
    // coordinates. The row with address bit 31 gives function 11, since 0xB0000000 >> 28 is 11:
    // the field is kept whole and not cut to three bits.
    struct Case {
        uint32_t format, dimension, cube, mips, filter, address, control;
        uint8_t kind, func, bilinear, texel;
    } cases[] = {
        {0x90, 2, 0, 1, ok_filter, ok_addr, ok_ctl, 1, 3, 1, 0},
        {0xD1, 2, 0, 1, ok_filter, ok_addr, ok_ctl, 2, 3, 1, 1},         // float depth
        {0xD0, 2, 0, 1, (1u << 16) | (1u << 24), 6u << 28, ok_ctl, 1, 6, 0, 1},  // texel coordinates, point
        {0x92, 2, 0, 1, ok_filter, ok_addr, ok_ctl, 1, 3, 1, 0},
        {0x90, 3, 0, 1, ok_filter, ok_addr, ok_ctl, 2, 3, 1, 0},         // not 2D
        {0x90, 2, 1, 1, ok_filter, ok_addr, ok_ctl, 2, 3, 1, 0},         // cube
        {0x90, 2, 0, 2, ok_filter, ok_addr, ok_ctl, 2, 3, 1, 0},         // mipmapped
        {0x90, 2, 0, 1, (2u << 16) | (1u << 24), ok_addr, ok_ctl, 2, 3, 1, 0},  // filters disagree
        {0x90, 2, 0, 1, (7u << 16) | (2u << 24), ok_addr, ok_ctl, 2, 3, 0, 0},  // min filter 7
        {0x90, 2, 0, 1, ok_filter, ok_addr | (1u << 31), ok_ctl, 2, 11, 1, 0},  // address bit 31
        {0x90, 2, 0, 1, ok_filter, 0, ok_ctl, 0, 0, 0, 0},               // compare never
        {0x90, 2, 0, 1, ok_filter, 7u << 28, ok_ctl, 0, 0, 0, 0},        // compare always
        {0x90, 2, 0, 1, ok_filter, ok_addr, 0, 0, 0, 0, 0},              // control bit 31 clear
        {0x90, 2, 0, 1, ok_filter, ok_addr, ok_ctl | 4, 0, 0, 0, 0},     // control bit 2
        {0x85, 2, 0, 1, ok_filter, ok_addr, ok_ctl, 0, 0, 0, 0},         // colour format
    };
    for (const Case &c : cases) {
        // Every field starts at 9, a value no row expects, so a field the function forgets to
        // write is caught, also where the result should be all zeros.
        RsxDepthCompareUnit u{9, 9, 9, 9, 9, 9};
        const uint32_t r = rsx_depth_compare_desc(&u, c.format, c.dimension, c.cube, c.mips, c.filter, c.address, c.control);
        EXPECT_EQ(u.kind, c.kind) << std::hex << c.format << " " << c.filter << " " << c.address;
        EXPECT_EQ(u.compare_func, c.func);
        EXPECT_EQ(u.bilinear, c.bilinear);
        EXPECT_EQ(u.texel_coords, c.texel);
        // The descriptor leaves the size at 0, which the generated shader takes as a request to
        // use the texture's own. A caller that knows the size has to fill it in afterwards.
        EXPECT_EQ(u.width, 0);
        // The result repeats the compare function, so 0 tells a caller that there is nothing to
        // compare.
        EXPECT_EQ(r, uint32_t(c.func));
    }
    // A null record is tolerated and returns 0, although these register values would give 3 with a
    // real one.
    EXPECT_EQ(rsx_depth_compare_desc(nullptr, 0x90, 2, 0, 1, ok_filter, ok_addr, ok_ctl), 0u);
}

TEST(RsxFp, AlphaTest) {
    const std::string single = translate(mov(0, 1, true));
    // Writing r[2] as well gives the program a second target, and with it a PSOutput structure in
    // place of a plain float4. The injection has to recognise both forms and test the alpha of the
    // first target in the second one.
    const std::string multi = translate(cat({mov(0, 1, false), mov(2, 2, true)}));
    struct Case {
        const std::string *text;
        uint32_t func;
        int result;
        const char *test;
    } cases[] = {
        {&single, 0x207, 0, nullptr},
        {&single, 0x208, 0, nullptr},
        {&single, 0x1FF, 0, nullptr},
        {&single, 0x200, 1, "    if (!(false)) discard;\n"},
        {&single, 0x204, 1, "    float4 _rsx_out = (_o == _o) ? _o : (float4)0;\n    const float _rsx_alpha_ref = 0.5;\n"
                            "    if (!(_rsx_out.a > _rsx_alpha_ref)) discard;\n    return _rsx_out;\n}\n"},
        {&single, 0x201, 1, "    if (!(_rsx_out.a < _rsx_alpha_ref)) discard;\n"},
        {&single, 0x202, 1, "    if (!(_rsx_out.a == _rsx_alpha_ref)) discard;\n"},
        {&single, 0x203, 1, "    if (!(_rsx_out.a <= _rsx_alpha_ref)) discard;\n"},
        {&single, 0x205, 1, "    if (!(_rsx_out.a != _rsx_alpha_ref)) discard;\n"},
        {&single, 0x206, 1, "    if (!(_rsx_out.a >= _rsx_alpha_ref)) discard;\n"},
        {&multi, 0x206, 1, "    PSOutput _rsx_out = _out;\n    const float _rsx_alpha_ref = 0.5;\n"
                           "    if (!(_rsx_out.t0.a >= _rsx_alpha_ref)) discard;\n    return _rsx_out;\n}\n"},
    };
    // Functions 0x207, 0x208 and 0x1FF return 0 and leave the text alone: the first passes every
    // pixel and the other two lie outside 0x200 to 0x207. The remaining functions return 1.
    // Function 0x200 never passes, so its test is the constant false and each pixel is discarded.
    for (const Case &c : cases) {
        // The rewritten text is longer than the original and stays in the same buffer, so the
        // buffer is given ample room and its full size is passed as the capacity.
        std::vector<char> buf(8192);
        std::memcpy(buf.data(), c.text->c_str(), c.text->size() + 1);
        EXPECT_EQ(rsx_fp_inject_alpha_test(buf.data(), buf.size(), c.func, 0.5f), c.result) << std::hex << c.func;
        if (c.test != nullptr) {
            EXPECT_TRUE(has(buf.data(), c.test)) << buf.data();
        } else {
            EXPECT_EQ(std::string(buf.data()), *c.text);
        }
    }
    EXPECT_EQ(rsx_fp_inject_alpha_test(nullptr, 100, 0x204, 0.5f), -1);
    std::vector<char> buf(single.begin(), single.end());
    buf.push_back('\0');
    EXPECT_EQ(rsx_fp_inject_alpha_test(buf.data(), 0, 0x204, 0.5f), -1);
    // Capacity one byte short of the rewritten text: refused, unchanged.
    std::vector<char> big(8192);
    std::memcpy(big.data(), single.c_str(), single.size() + 1);
    ASSERT_EQ(rsx_fp_inject_alpha_test(big.data(), big.size(), 0x204, 0.5f), 1);
    // The exact requirement is the length of the rewritten text plus its terminator. The buffer of
    // need - 1 bytes still holds the original text with ease, so a refusal there is due to the
    // result not fitting.
    const size_t need = std::strlen(big.data()) + 1;
    std::vector<char> tight(need - 1);
    std::memcpy(tight.data(), single.c_str(), single.size() + 1);
    EXPECT_EQ(rsx_fp_inject_alpha_test(tight.data(), tight.size(), 0x204, 0.5f), -1);
    // The size must be checked before the first byte is changed: after a refusal the caller still
    // holds a complete shader without the test.
    EXPECT_EQ(std::string(tight.data()), single);
    std::vector<char> fits(need);
    std::memcpy(fits.data(), single.c_str(), single.size() + 1);
    // Exactly the needed size succeeds, which with the refusal one byte below pins the limit from
    // both sides.
    EXPECT_EQ(rsx_fp_inject_alpha_test(fits.data(), fits.size(), 0x204, 0.5f), 1);
    // No return, or an expression past 95 characters; a reference the shader cannot spell.
    char none[] = "float4 main() : SV_TARGET { }\n";
    EXPECT_EQ(rsx_fp_inject_alpha_test(none, sizeof none, 0x204, 0.5f), -1);
    // 96 characters are one more than the longest expression accepted.
    std::string longer = "    return " + std::string(96, 'a') + ";\n}\n";
    std::vector<char> lb(longer.begin(), longer.end());
    // Growing to 4096 fills the rest with zeros, which supplies the terminator and rules out lack
    // of room as the reason for the refusal.
    lb.resize(4096);
    EXPECT_EQ(rsx_fp_inject_alpha_test(lb.data(), lb.size(), 0x204, 0.5f), -1);
    // The buffer still holds the rewritten text from the capacity check, so the original is put
    // back first.
    std::memcpy(big.data(), single.c_str(), single.size() + 1);
    // HLSL has no literal for NaN, so printing the reference would give a shader that does not
    // compile. The text must come back unchanged.
    EXPECT_EQ(rsx_fp_inject_alpha_test(big.data(), big.size(), 0x204, NAN), -1);
    EXPECT_EQ(std::string(big.data()), single);
}

TEST(RsxFp, ConstantTraceSwitch) {
    const std::vector<uint8_t> p = cat({mov(0, -1, false), constant(1.5f, -2, 0.25f, 1e20f), mov(2, -1, true),
                                        constant(0, 0, 0, 0)});
    RsxFloat4 k[4];
    setenv("FP_KDBG", "1", 1);
    // Cleared after the variable is set, so that the trace starts with the new value and a full
    // allowance of output.
    rsx_fp_reset_for_tests();
    testing::internal::CaptureStderr();
    // Four reads are made but three traces are expected below. The fourth must still return both
    // constants, since the cap concerns the printing and not the reading.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(rsx_fp_read_constants(p.data(), p.size(), k, 4), 2);
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("FP_KDBG");
    rsx_fp_reset_for_tests();
    size_t headers = 0;
    for (size_t q = err.find("[FPK] 2 consts\n"); q != std::string::npos; q = err.find("[FPK] 2 consts\n", q + 1)) ++headers;
    EXPECT_EQ(headers, 3u) << err;
    EXPECT_TRUE(has(err, "   k[ 0] = (1.5 -2 0.25 1e+20)\n   k[ 1] = (0 0 0 0)\n")) << err;
    // Set to "0" the variable must print nothing, so its mere presence does not switch the trace
    // on.
    setenv("FP_KDBG", "0", 1);
    testing::internal::CaptureStderr();
    rsx_fp_read_constants(p.data(), p.size(), k, 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    unsetenv("FP_KDBG");
    rsx_fp_reset_for_tests();
}

TEST(RsxFp, ProgramTraceSwitch) {
    const std::vector<uint8_t> p = cat({mov(3, 1, false), mov(0, 2, true)});
    // The switch picks a program by this 64-bit hash, a different function from rsx_fp_hash. It
    // has to be computed from the same bytes and length that are translated below.
    const uint64_t h = rsx_fp_debug_hash(p.data(), p.size());
    char spec[96];
    // Instructions count from 0, so with two of them number 5 is not reached and a message says
    // so. A short swizzle repeats its last lane: .xy becomes .xyyy. The last three rows name no
    // valid register, because of an unknown bank, a missing number and a number past 63, and have
    // null for both texts.
    struct Case {
        const char *reg;
        long instruction;
        const char *line;
        const char *message;
    } cases[] = {
        {"r3.xy", 0, "    _rsx_dbg = (float4)((r[3]).xyyy);\n", "r3.xy after instruction 0\n"},
        {"h7", 1, "    _rsx_dbg = (float4)((h[7]));\n", "h7 after instruction 1\n"},
        {"r3.w", 5, nullptr, "r3.w after instruction 5 not reached (program is shorter)\n"},
        {"q3", 0, nullptr, nullptr},
        {"r", 0, nullptr, nullptr},
        {"r64", 0, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        // The form is hash, instruction and register, separated by colons, with the hash as 16
        // hexadecimal digits including leading zeros.
        std::snprintf(spec, sizeof spec, "%016llx:%ld:%s", static_cast<unsigned long long>(h), c.instruction, c.reg);
        setenv("RSX_FP_DEBUG", spec, 1);
        rsx_fp_reset_for_tests();
        testing::internal::CaptureStderr();
        const std::string t = translate(p);
        const std::string err = testing::internal::GetCapturedStderr();
        // A malformed request is ignored in silence: the shader has no trace code and nothing is
        // printed.
        if (c.message == nullptr) {
            EXPECT_FALSE(has(t, "_rsx_dbg")) << c.reg;
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_TRUE(has(t, "    float4 _rsx_dbg = (float4)0;\n")) << c.reg;
        // The traced value replaces register 0 in both banks just before the outputs are read, so
        // it shows whichever bank the first target uses. Its w is set to 1.
        EXPECT_TRUE(has(t, "    { float4 _d = _rsx_dbg; _d.w = 1.0; r[0] = _d; h[0] = _d; }\n    PSOutput _out;"));
        // When the instruction is not reached no assignment is emitted. The variable and the final
        // replacement remain, so the first target shows zero colour.
        if (c.line != nullptr) {
            EXPECT_TRUE(has(t, c.line)) << t;
        }
        EXPECT_TRUE(has(err, "[RSX fp] RSX_FP_DEBUG ")) << err;
        EXPECT_TRUE(has(err, c.message)) << err;
    }
    // Another program is untouched.
    std::snprintf(spec, sizeof spec, "%016llx:0:r3", static_cast<unsigned long long>(h ^ 1));
    setenv("RSX_FP_DEBUG", spec, 1);
    rsx_fp_reset_for_tests();
    EXPECT_FALSE(has(translate(p), "_rsx_dbg"));
    unsetenv("RSX_FP_DEBUG");
    rsx_fp_reset_for_tests();
}

// Places a copy of the data so that its last byte is the last of a readable page, with an
// inaccessible page behind it. Reading a single byte too far then crashes the test instead of
// passing unnoticed. The data must fit in one page, and pointers from end_at are valid only while
// the object lives, because the destructor unmaps both pages.
struct GuardedBytes {
    uint8_t *base = nullptr;
    size_t page = 0;
    GuardedBytes(const void *data, size_t n) {
        page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        base = static_cast<uint8_t *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base + page, page, PROT_NONE);
        std::memcpy(base + page - n, data, n);
    }
    ~GuardedBytes() { munmap(base, 2 * page); }
    // Given the length passed to the constructor this returns the start of the data; a smaller n
    // would point into its middle.
    const uint8_t *end_at(size_t n) const { return base + page - n; }
};

TEST(RsxFp, HostileInput) {
    std::vector<char> out(262144);
    uint32_t k = 0;
    const std::vector<uint8_t> one = mov(0, 1, true);
    EXPECT_EQ(rsx_fp_translate(nullptr, 16, 0x40, 0, 0, 1, nullptr, nullptr, nullptr, out.data(), out.size(), &k), -1);
    EXPECT_EQ(rsx_fp_translate(one.data(), 16, 0x40, 0, 0, 1, nullptr, nullptr, nullptr, nullptr, 4096, &k), -1);
    EXPECT_EQ(rsx_fp_texture_mask(nullptr, 16), 0u);
    EXPECT_EQ(rsx_fp_constant_offsets(nullptr, 16, nullptr, 0, &k), 0u);
    EXPECT_EQ(rsx_fp_read_constants(nullptr, 16, nullptr, 0), 0);
    // Length 0 and lengths short of an instruction: table mode refuses; inline mode has no body.
    for (size_t len : {size_t(0), size_t(15)}) {
        EXPECT_EQ(rsx_fp_program_size(one.data(), len), 0u);
        EXPECT_EQ(rsx_fp_to_hlsl(one.data(), len, 0x40, 0, nullptr, out.data(), out.size(), &k), -1);
        // Zero differs from -1: without an end-bit requirement, too few bytes for an instruction
        // are an empty program and not an error.
        EXPECT_EQ(rsx_fp_translate(one.data(), len, 0x40, 0, 0, 0, nullptr, nullptr, nullptr, out.data(), out.size(), &k), 0);
    }
    // Output sizes: 0, 171, 255 and one byte short of the text fail without writing past the size.
    int n = 0;
    const std::string text = translate(one, 0x40, 1, &n);
    // The last size equals the length of the text and so lacks the byte for the terminator.
    for (size_t size : {size_t(0), size_t(171), size_t(255), size_t(256), text.size()}) {
        // One byte more than the size passed on is allocated and marked with 'x'. If the
        // translator writes at or past the limit by one, the mark changes.
        std::vector<char> small(size + 1, 'x');
        EXPECT_EQ(rsx_fp_to_hlsl(one.data(), 16, 0x40, 0, nullptr, small.data(), size, &k), -1) << size;
        EXPECT_EQ(small[size], 'x') << size;
    }
    // With the terminator's byte added the translation must succeed and give the same text as the
    // large buffer did.
    std::vector<char> exact(text.size() + 1);
    EXPECT_EQ(rsx_fp_to_hlsl(one.data(), 16, 0x40, 0, nullptr, exact.data(), exact.size(), &k), 1);
    EXPECT_EQ(std::string(exact.data()), text);
    // A program whose constant crosses the end of readable memory: the constant reads zero and
    // nothing past the page is read, by any entry point.
    const std::vector<uint8_t> p = cat({mov(2, 1, false), mov(0, -1, true), constant(1, 2, 3, 4)});
    // The full program has 48 bytes, two moves and a constant. The cuts leave 48, 44, 33 and 32
    // bytes: the whole constant, two partial ones, and none.
    for (size_t cut : {size_t(0), size_t(4), size_t(15), size_t(16)}) {
        const size_t len = p.size() - cut;
        GuardedBytes g(p.data(), len);
        const uint8_t *q = g.end_at(len);
        // A partial constant does not count as part of the program, so its size falls to 32, the
        // two instructions, and is not reported as an error.
        EXPECT_EQ(rsx_fp_program_size(q, len), cut == 0 ? 48u : 32u);
        RsxFloat4 v[4];
        EXPECT_EQ(rsx_fp_read_constants(q, len, v, 4), cut == 0 ? 1 : 0);
        uint32_t offsets[4];
        EXPECT_EQ(rsx_fp_constant_offsets(q, len, offsets, 4, &k), cut == 0 ? 48u : 32u);
        EXPECT_EQ(rsx_fp_texture_mask(q, len), 0u);
        // The two hashes are called for their reads alone; passing means not touching the guard
        // page.
        rsx_fp_hash(q, len);
        rsx_fp_debug_hash(q, len);
        for (int table : {0, 1}) {
            ASSERT_EQ(rsx_fp_translate(q, len, 0x40, 0, 0, table, nullptr, nullptr, nullptr, out.data(), out.size(), &k), 2);
            // An incomplete constant becomes a zero literal in table mode too, where a whole one
            // would be fp_constants[0]. No table entry is used, which agrees with the count of 0
            // from rsx_fp_read_constants.
            EXPECT_EQ(has(out.data(), "(float4(0,0,0,0)).xyzw"), cut != 0) << cut;
        }
    }
    // The whole 4096 bytes the replay hands over, ending at the guard page, without an end bit.
    std::vector<uint8_t> big;
    // Fills 256 slots with moves that read a constant, so the scan takes every second slot as
    // data. The mask with 63 keeps the register number inside its field.
    while (big.size() < 4096) {
        const std::vector<uint8_t> i = cat({mov(uint32_t(big.size() / 16) & 63, -1, false)});
        big.insert(big.end(), i.begin(), i.end());
    }
    GuardedBytes g(big.data(), big.size());
    // The scan has to stop at the given length by itself, as no end bit tells it to. Table mode
    // then refuses the program, while inline mode translates what is there.
    EXPECT_EQ(rsx_fp_program_size(g.end_at(4096), 4096), 0u);
    EXPECT_EQ(rsx_fp_to_hlsl(g.end_at(4096), 4096, 0x40, 0, nullptr, out.data(), out.size(), &k), -1);
    EXPECT_GT(rsx_fp_translate(g.end_at(4096), 4096, 0x40, 0, 0, 0, nullptr, nullptr, nullptr, out.data(), out.size(), &k), 0);
}

}  // namespace
