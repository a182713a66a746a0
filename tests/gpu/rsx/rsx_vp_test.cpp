// Vertex-program translator: the texts callers search, the scans, and hostile input.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/rsx/rsx_vp.h"
#include "tests/gpu/rsx/rsx_ucode_cases.h"

namespace {

// Hand-encoded instructions (word 0 first), as the assembler writes them.
struct Insn {
    uint32_t d[4];
};

// MOV o[out].mask, v[in]: vector op 1, source 0 an input with identity swizzle.
Insn mov_out_input(uint32_t out, uint32_t in, uint32_t mask = 0xF, bool end = false) {
    const uint32_t src0 = 2 | (0 << 14) | (1 << 12) | (2 << 10) | (3 << 8);
    Insn i;
    i.d[0] = (1u << 30) | (0x3Fu << 15) | 0x6C;
    i.d[1] = ((src0 >> 9) & 0xFF) | (in << 8) | (1u << 22);
    i.d[2] = (src0 & 0x1FF) << 23;
    i.d[3] = (end ? 1u : 0u) | (out << 2) | (0x3Fu << 7) | (mask << 13);
    return i;
}

// A flow instruction (scalar op `op`, condition `cond`, target slot).
Insn flow(uint32_t op, uint32_t target, uint32_t cond = 7, bool end = false) {
    Insn i;
    i.d[0] = (0x3Fu << 15) | 0x6C | (cond << 10) | (1u << 13) | (((target >> 9) & 1) << 23);
    i.d[1] = op << 27;
    i.d[2] = (target >> 3) & 0x3F;
    i.d[3] = (end ? 1u : 0u) | (31u << 2) | (0x3Fu << 7) | ((target & 7) << 29);
    return i;
}

std::vector<uint32_t> program(std::initializer_list<Insn> insns) {
    std::vector<uint32_t> w;
    for (const Insn &i : insns) w.insert(w.end(), i.d, i.d + 4);
    return w;
}

std::string translate(const std::vector<uint32_t> &w, uint32_t start = 0, int compact = 0, uint32_t mask = 0xFFFF,
                      uint32_t vtex = 0, int *result = nullptr) {
    std::vector<char> out(262144);
    const int n = rsx_vp_translate(w.data(), w.size() * 4, start, vtex, compact, mask, out.data(), out.size());
    if (result != nullptr) *result = n;
    return n > 0 ? std::string(out.data()) : std::string();
}

bool has(const std::string &s, const char *what) { return s.find(what) != std::string::npos; }

TEST(RsxVp, OneMoveIsAStraightStatement) {
    int n = 0;
    const std::string t = translate(program({mov_out_input(0, 0, 0xF, true)}), 0, 0, 0xFFFF, 0, &n);
    EXPECT_EQ(n, 1);
    EXPECT_FALSE(has(t, "_pc"));
    EXPECT_TRUE(has(t, "cc[1] = (float4)0;\n    { float4 _v = (float4)((v[0]).xyzw);\n"
                       "        o[0].xyzw = _v.xyzw;\n    }\n    VSOutput Out;\n"));
    EXPECT_TRUE(has(t, "cbuffer VPConst : register(b0) {\n    float4 vp_c[512];\n    float4 vp_posscale;\n"
                       "    float4 vp_posoffset;\n};\n"));
    EXPECT_TRUE(has(t, "    Out.pos = float4(_p.xyz * vp_posscale.xyz + _p.w * vp_posoffset.xyz, _p.w);\n"));
}

// The edge cases of the format, as pieces of text the renderer's scans and patches rely on.
TEST(RsxVp, TextPieces) {
    Insn empty_mask = mov_out_input(1, 2, 0, true);
    Insn cond0 = mov_out_input(1, 2, 0xF, true);
    cond0.d[0] |= (1u << 13);  // conditional, condition 0 (false)
    Insn cond7 = mov_out_input(1, 2, 0xC, true);
    cond7.d[0] |= (1u << 13) | (7u << 10);
    Insn c600 = mov_out_input(1, 0, 0xF, true);
    c600.d[2] = (uint32_t(3 | (0 << 14) | (1 << 12) | (2 << 10) | (3 << 8)) & 0x1FF) << 23;
    c600.d[1] = (c600.d[1] & ~0xF00u & ~(0x3FFu << 12)) | (600u << 12);
    Insn txl = mov_out_input(1, 0, 0xF, true);
    txl.d[1] = (txl.d[1] & ~(0x1Fu << 22)) | (25u << 22);
    txl.d[2] |= 2u << 8;  // unit 2
    struct Case {
        const char *name;
        std::vector<uint32_t> words;
        const char *present;
        const char *absent;
    } cases[] = {
        {"empty vector mask", program({empty_mask}), "float4 cc[2]; cc[0] = (float4)0; cc[1] = (float4)0;\n    VSOutput",
         "_v"},
        {"condition false", program({cond0}), "    { float4 _v = (float4)((v[2]).xyzw);\n    }\n", "o[1]."},
        {"condition true", program({cond7}), "        o[1].xy = _v.xy;\n", "if (cc"},
        {"constant 600", program({c600}), "(vp_c[88]).xyzw", "vp_c[600]"},
        {"unbound vertex texture", program({txl}), "(float4)(float4(0,0,0,0));", "rsx_vtex"},
    };
    for (const Case &c : cases) {
        const std::string t = translate(c.words);
        EXPECT_TRUE(has(t, c.present)) << c.name << "\n" << t;
        EXPECT_FALSE(has(t, c.absent)) << c.name << "\n" << t;
    }
    // A bound vertex texture is declared at t16 + unit with sampler s unit.
    const std::string bound = translate(program({txl}), 0, 0, 0xFFFF, 0x4);
    EXPECT_TRUE(has(bound, "Texture2D rsx_vtex2 : register(t18);\nSamplerState rsx_vsamp2 : register(s2);\n"));
    EXPECT_TRUE(has(bound, "rsx_vtex2.SampleLevel(rsx_vsamp2, ((v[0]).xyzw).xy, 0.0)"));
}

TEST(RsxVp, BranchBlocks) {
    // 0: MOV; 1: BRA -> 3; 2: MOV; 3: MOV (end).
    const std::string t = translate(program({mov_out_input(1, 1), flow(8, 3), mov_out_input(2, 2),
                                             mov_out_input(7, 3, 0xF, true)}));
    EXPECT_TRUE(has(t, "    int _pc = 0; int _cs[8]; int _csp = 0;\n"
                       "    [loop] for (int _it = 0; _it < 16384 && _pc >= 0; _it++) {\n    if (_pc == 0) {\n"));
    EXPECT_TRUE(has(t, "    /* FLOW BRA @1 -> 3 cond=7 test=1 swz=xyzw */\n        _pc = true ? 3 : 2;\n    }\n"
                       "    if (_pc == 2) {\n"));
    EXPECT_TRUE(has(t, "        _pc = 3;\n    }\n    if (_pc == 3) {\n"));
    EXPECT_TRUE(has(t, "        o[7].xyzw = _v.xyzw;\n    }\n        _pc = -1;\n    }\n    }\n    VSOutput Out;"));
}

// Targets name image slots: the translators rebase them by the program's first slot, and a target
// outside the program ends it.
TEST(RsxVp, TargetsAreRebasedByTheStartSlot) {
    const std::vector<uint32_t> w = program({mov_out_input(1, 1), flow(8, 43), mov_out_input(2, 2),
                                             mov_out_input(7, 3, 0xF, true)});
    const std::string at40 = translate(w, 40);
    EXPECT_TRUE(has(at40, "/* FLOW BRA @1 -> 43 ")) << at40;
    EXPECT_TRUE(has(at40, "_pc = true ? 3 : 2;"));
    EXPECT_TRUE(has(at40, "if (_pc == 3) {"));
    const std::string at0 = translate(w, 0);
    EXPECT_TRUE(has(at0, "_pc = true ? -1 : 2;")) << at0;
    EXPECT_FALSE(has(at0, "if (_pc == 3) {"));
    const std::string below = translate(w, 44);
    EXPECT_TRUE(has(below, "_pc = true ? -1 : 2;"));
    // The compact entry point passes the slot on.
    std::vector<char> out(262144);
    ASSERT_GT(rsx_vp_to_hlsl_compact(w.data(), w.size() * 4, 40, 0, 0xFFFF, out.data(), out.size()), 0);
    EXPECT_TRUE(has(out.data(), "_pc = true ? 3 : 2;"));
    ASSERT_GT(rsx_vp_to_hlsl(w.data(), w.size() * 4, 40, out.data(), out.size()), 0);
    EXPECT_EQ(std::string(out.data()), at40);
}

TEST(RsxVp, CallsKeepEightReturnAddresses) {
    const std::string t = translate(program({flow(10, 2), mov_out_input(1, 1), flow(12, 0, 7, true)}));
    EXPECT_TRUE(has(t, "        if (true) { _cs[min(_csp, 7)] = 1; _csp = min(_csp + 1, 8); _pc = 2; } else _pc = 1;\n"));
    EXPECT_TRUE(has(t, "        if (true) { if (_csp > 0) { _csp--; _pc = _cs[_csp]; } else _pc = -1; } else _pc = -1;\n"));
}

TEST(RsxVp, InputsCompactForm) {
    // Inputs 3 and 9 read (MOV o1 <- v3; MOV o2 <- v9); the compact form declares only those.
    const std::vector<uint32_t> w = program({mov_out_input(1, 3), mov_out_input(2, 9, 0xF, true)});
    RsxVpInputScan scan{};
    EXPECT_EQ(rsx_vp_scan_inputs(w.data(), w.size() * 4, &scan), 2);
    EXPECT_EQ(scan.input_mask, 0x208u);
    EXPECT_EQ(scan.supported, 1u);
    std::vector<char> out(262144);
    ASSERT_GT(rsx_vp_to_hlsl_compact(w.data(), w.size() * 4, 0, 0, 0xFFFF, out.data(), out.size()), 0);
    const std::string t = out.data();
    EXPECT_TRUE(has(t, "struct VSInput {\n    float4 a3:ATTR3;\n    float4 a9:ATTR9;\n};\n")) << t;
    EXPECT_TRUE(has(t, "    [unroll] for (int _k=0;_k<16;_k++) v[_k]=float4(0,0,0,1);\n    v[3]=input.a3;\n"
                       "    v[9]=input.a9;\n"));
    // Outside the allowed mask: all sixteen.
    ASSERT_GT(rsx_vp_to_hlsl_compact(w.data(), w.size() * 4, 0, 0, 0x8, out.data(), out.size()), 0);
    EXPECT_TRUE(has(out.data(), "    float4 a15:ATTR15;\n"));
    // An empty mask leaves only the vertex id.
    const std::string none = translate(w, 0, 1, 0);
    EXPECT_TRUE(has(none, "struct VSInput {\n    uint vertex_id:SV_VertexID;\n};\n")) << none;
}

// The scans agree with the assembler's tables for every case program.
TEST(RsxVp, ScansAgreeWithTheAssembler) {
    for (const rsx_ucode::VpCase &c : rsx_ucode::kVpCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rsx_vp_instruction_count(c.words, c.word_count * 4), c.insn_count);
        RsxVpInputScan scan{};
        EXPECT_EQ(rsx_vp_scan_inputs(c.words, c.word_count * 4, &scan), c.scan_result);
        EXPECT_EQ(scan.input_mask, c.scan_mask);
        EXPECT_EQ(scan.supported, c.scan_supported);
    }
}

// Microcode placed so that its last byte is the last readable byte before a PROT_NONE page.
struct GuardedBytes {
    uint8_t *base = nullptr;
    size_t page = 0;
    explicit GuardedBytes(const void *data, size_t n) {
        page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        base = static_cast<uint8_t *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(base + page, page, PROT_NONE);
        std::memcpy(at(n), data, n);
    }
    ~GuardedBytes() { munmap(base, 2 * page); }
    uint8_t *at(size_t n) const { return base + page - n; }
};

TEST(RsxVp, HostileInput) {
    const std::vector<uint32_t> one = program({mov_out_input(0, 0, 0xF, true)});
    std::vector<char> out(262144);
    RsxVpInputScan scan{};
    EXPECT_EQ(rsx_vp_translate(nullptr, 16, 0, 0, 0, 0xFFFF, out.data(), out.size()), -1);
    EXPECT_EQ(rsx_vp_translate(one.data(), 16, 0, 0, 0, 0xFFFF, nullptr, 1024), -1);
    EXPECT_EQ(rsx_vp_instruction_count(nullptr, 16), 0);
    EXPECT_EQ(rsx_vp_scan_inputs(nullptr, 16, &scan), -1);
    EXPECT_EQ(scan.input_mask, 0xFFFFu);
    EXPECT_EQ(rsx_vp_scan_inputs(one.data(), 16, nullptr), -1);
    // Length 0 or short of a whole instruction: nothing to translate, only the frame.
    EXPECT_EQ(rsx_vp_instruction_count(one.data(), 15), 0);
    EXPECT_EQ(rsx_vp_scan_inputs(one.data(), 15, &scan), -1);
    EXPECT_EQ(rsx_vp_translate(one.data(), 0, 0, 0, 0, 0xFFFF, out.data(), out.size()), 0);
    // Output sizes around the limit: below 256 refused; a text one byte short of its terminator fails.
    int full = 0;
    const std::string text = translate(one, 0, 0, 0xFFFF, 0, &full);
    for (size_t size : {size_t(0), size_t(255), size_t(256), text.size()}) {
        std::vector<char> small(size + 1, 'x');
        EXPECT_EQ(rsx_vp_translate(one.data(), 16, 0, 0, 0, 0xFFFF, small.data(), size), -1) << size;
        EXPECT_EQ(small[size], 'x') << size;
    }
    std::vector<char> exact(text.size() + 1);
    EXPECT_EQ(rsx_vp_translate(one.data(), 16, 0, 0, 0, 0xFFFF, exact.data(), exact.size()), 1);
    EXPECT_EQ(std::string(exact.data()), text);
    // No end bit: every instruction within the length, and the scans say so.
    std::vector<uint32_t> open = program({mov_out_input(1, 1), flow(8, 1000)});
    EXPECT_EQ(rsx_vp_instruction_count(open.data(), open.size() * 4), 0);
    const std::string t = translate(open);
    EXPECT_TRUE(has(t, "_pc = true ? -1 : -1;")) << t;
    // A program whose last instruction ends at a PROT_NONE page: nothing past it is read.
    std::vector<uint32_t> w = program({mov_out_input(1, 1), flow(8, 1023), mov_out_input(2, 2, 0xF, true)});
    GuardedBytes g(w.data(), w.size() * 4);
    EXPECT_EQ(rsx_vp_instruction_count(g.at(w.size() * 4), w.size() * 4), 3);
    EXPECT_EQ(rsx_vp_scan_inputs(g.at(w.size() * 4), w.size() * 4, &scan), 3);
    EXPECT_EQ(rsx_vp_translate(g.at(w.size() * 4), w.size() * 4, 0, 0, 0, 0xFFFF, out.data(), out.size()), 3);
    w.back() &= ~1u;
    GuardedBytes g2(w.data(), w.size() * 4);
    EXPECT_EQ(rsx_vp_translate(g2.at(w.size() * 4), w.size() * 4, 0, 0, 0, 0xFFFF, out.data(), out.size()), 3);
}

// A thousand instructions, all flow with targets beyond 512: bounded text, no block past 511.
TEST(RsxVp, LongProgramsStayBounded) {
    std::vector<uint32_t> w;
    for (int i = 0; i < 1024; ++i) {
        Insn f = flow(10, 600 + (i % 400), 7, i == 1023);
        w.insert(w.end(), f.d, f.d + 4);
    }
    std::vector<char> out(262144);
    const int n = rsx_vp_translate(w.data(), w.size() * 4, 0, 0, 0, 0xFFFF, out.data(), out.size());
    EXPECT_EQ(n, 1024);
    EXPECT_FALSE(has(out.data(), "if (_pc == 512)"));
    // Too small an output: -1, never a partial text.
    EXPECT_EQ(rsx_vp_translate(w.data(), w.size() * 4, 0, 0, 0, 0xFFFF, out.data(), 4096), -1);
    EXPECT_EQ(out[0], '\0');
}

TEST(RsxVp, TextIsTheSameUnderACommaLocale) {
    const rsx_ucode::VpCase &c = rsx_ucode::kVpCases[0];
    std::vector<char> a(262144), b(262144);
    ASSERT_GT(rsx_vp_translate(c.words, c.word_count * 4, 0, 0xF, 0, 0xFFFF, a.data(), a.size()), 0);
    const std::string old = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    ASSERT_GT(rsx_vp_translate(c.words, c.word_count * 4, 0, 0xF, 0, 0xFFFF, b.data(), b.size()), 0);
    std::setlocale(LC_ALL, old.c_str());
    EXPECT_STREQ(a.data(), b.data());
}

}  // namespace
