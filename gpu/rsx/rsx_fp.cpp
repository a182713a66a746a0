/*
 * Translates an RSX fragment program, a run of 16-byte instructions of which some are followed by
 * a 16-byte inline constant, into HLSL pixel-shader text. Sizes, hashes, texture masks, constant
 * lists and the translation all step through the program with fp_walk_next. rsx_fp_translate
 * writes the body into the caller's buffer first, noting which helpers and outputs it used; it
 * then builds a matching header in per-thread storage and slides the body behind it.
 * rsx_fp_inject_alpha_test edits finished text and depends on how that text ends. Cached switches
 * and message counters are shared by the whole process.
 */
#include "gpu/rsx/rsx_fp.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "gpu/rsx/rsx_text.h"
#include "runtime/env_switch.h"

namespace {

// Room for the declarations, up to 16 shadow functions and the helper functions. A header that
// outgrows it marks its text as failed, and the translation returns -1.
constexpr size_t kFpHeaderBytes = 32768;
// Limits how deeply IF and loop blocks nest together; a block opened beyond it is replaced by a
// comment in the shader text.
constexpr uint32_t kFpMaxBlocks = 32;
constexpr uint32_t kFpMaxParsedConstants = 2048;
constexpr uint32_t kFpMessageCap = 32;

// ---------------------------------------------------------------------------------------------
// Switches and message counters.

std::atomic<int> g_kdbg{-1};
std::atomic<uint32_t> g_kdbg_calls{0};
std::atomic<uint32_t> g_sanitized{0};

// kMsgCount is the number of kinds and sizes g_messages, so it must stay last.
enum FpMessage { kMsgLayout, kMsgDepthFetch, kMsgGamma, kMsgExpand, kMsgDebug, kMsgCount };
std::atomic<uint32_t> g_messages[kMsgCount];

bool fp_message_allowed(FpMessage m, uint32_t cap = kFpMessageCap) {
    // fetch_add returns the count before this call, so a cap of 8 lets calls 0 to 7 through, also
    // with several threads at once.
    return g_messages[m].fetch_add(1, std::memory_order_relaxed) < cap;
}

struct FpDebugSetting {
    bool on = false;
    uint64_t hash = 0;
    long instruction = 0;
    char bank = 'r';
    uint32_t index = 0;
    char swizzle[8] = {};  // "" or "." and four letters
    char spec[64] = {};    // the register as given, for the message
};

std::atomic<int> g_debug_state{-1};  // -1 unread, else read
FpDebugSetting g_debug;

// "hash:instruction:register", the register as r or h, an index and an optional .swizzle.
void fp_debug_parse(const char *s, FpDebugSetting *d) {
    *d = FpDebugSetting{};
    // For example, 1a2b:12:h4.xy parses as hash 0x1A2B, instruction 12, bank h, index 4 and two
    // letters, which the padding below turns into .xyyy. Without the dot part the swizzle stays
    // empty and the whole register is shown.
    if (s == nullptr || *s == '\0') return;
    char *end = nullptr;
    const uint64_t hash = std::strtoull(s, &end, 16);
    if (end == s || *end != ':') return;
    const char *p = end + 1;
    const long instruction = std::strtol(p, &end, 10);
    if (end == p || *end != ':' || instruction < 0) return;
    p = end + 1;
    const char *spec = p;
    if (*p != 'r' && *p != 'h') return;
    const char bank = *p++;
    if (*p < '0' || *p > '9') return;
    const unsigned long index = std::strtoul(p, &end, 10);
    // The banks have 64 entries. The check comes before the cast to 32 bits so that a huge number
    // cannot shrink into range.
    if (index > 63) return;
    p = end;
    char swz[4];
    int n = 0;
    if (*p == '.') {
        ++p;
        while (n < 4 && (*p == 'x' || *p == 'y' || *p == 'z' || *p == 'w')) swz[n++] = *p++;
        if (n == 0) return;
    }
    if (*p != '\0') return;
    // Nothing is stored until the whole text has parsed, so malformed input leaves the switch off
    // rather than half set.
    d->on = true;
    d->hash = hash;
    d->instruction = instruction;
    d->bank = bank;
    d->index = static_cast<uint32_t>(index);
    if (n > 0) {
        // A shorter swizzle repeats its last letter, so the cast to float4 is well-formed.
        d->swizzle[0] = '.';
        for (int i = 0; i < 4; ++i) d->swizzle[1 + i] = swz[i < n ? i : n - 1];
        d->swizzle[5] = '\0';
    }
    std::snprintf(d->spec, sizeof d->spec, "%s", spec);
}

const FpDebugSetting &fp_debug_setting() {
    if (g_debug_state.load(std::memory_order_acquire) < 0) {
        fp_debug_parse(std::getenv("RSX_FP_DEBUG"), &g_debug);
        // The release store comes after g_debug is filled and pairs with the acquire load above,
        // so a thread that sees 1 also sees the finished setting.
        g_debug_state.store(1, std::memory_order_release);
    }
    return g_debug;
}

// An integer, read once: any value but 0 prints the constants read.
bool fp_kdbg() {
    int v = g_kdbg.load(std::memory_order_relaxed);
    if (v < 0) {
        v = env_number("FP_KDBG", 0, 10) != 0 ? 1 : 0;
        g_kdbg.store(v, std::memory_order_relaxed);
    }
    return v != 0;
}

// ---------------------------------------------------------------------------------------------
// Decoding.

struct FpInsn {
    // Word 0 holds opcode, destination and write mask; words 1 to 3 hold sources 0 to 2. Spare
    // bits of word 1 carry the condition test, bits 28 to 30 of word 2 the result scale, and bit
    // 31 of word 2 marks flow control. For an IF or a loop, words 2 and 3 carry block offsets or
    // loop counts instead.
    uint32_t w[4];
};

FpInsn fp_read(const uint8_t *p) {
    FpInsn in;
    for (int i = 0; i < 4; ++i) in.w[i] = rsx_fp_swap_word(p + 4 * i);
    return in;
}

bool fp_end(const FpInsn &in) { return (in.w[0] & 1) != 0; }
bool fp_flow(const FpInsn &in) { return (in.w[2] >> 31) != 0; }
// The flow bit becomes bit 6, so flow opcodes start at 64: low bits 2 with the flag set give 66,
// the IF.
uint32_t fp_opcode(const FpInsn &in) { return ((in.w[0] >> 24) & 0x3F) | ((in.w[2] >> 31) << 6); }
uint32_t fp_unit(const FpInsn &in) { return (in.w[0] >> 17) & 0xF; }
// The two low bits of a source word give its type, and 2 means inline constant. However many
// sources use it, one 16-byte constant follows the instruction and they share it.
bool fp_const_source(const FpInsn &in) {
    return (in.w[1] & 3) == 2 || (in.w[2] & 3) == 2 || (in.w[3] & 3) == 2;
}
// Opcodes that count as texture fetches in the texture mask. fp_fetch has text for 23, 24, 47 and
// 49; the others have no translation.
bool fp_is_fetch(uint32_t op) {
    return op == 23 || op == 24 || op == 25 || op == 47 || op == 49 || op == 51 || op == 52;
}

// One walk over a program: each instruction with whether it carries an inline constant and whether
// that constant lies within the length. `flow_carries` is false for the scans in which a
// flow-control instruction never carries a constant.
struct FpWalk {
    // Callers brace-initialise this as program, length, 0, flow_carries, so the first four members
    // must keep their order.
    const uint8_t *p;
    size_t length;
    size_t pos = 0;
    bool flow_carries;
    bool done = false;
    bool ended = false;  // the end bit was seen
    size_t size = 0;     // bytes up to the last instruction visited, its constant included if it fits
};

struct FpStep {
    FpInsn in;
    size_t pos;
    bool carries;     // an inline constant follows
    bool const_fits;  // and lies within the length
};

// Fills s with the next instruction and moves on; gives false once fewer than 16 bytes remain or
// the end bit has been passed. The instruction with the end bit is itself still returned.
bool fp_walk_next(FpWalk *w, FpStep *s) {
    // The length test has to precede length - 16, which would wrap for a shorter program.
    if (w->done || w->p == nullptr || w->length < 16 || w->pos > w->length - 16) {
        w->done = true;
        return false;
    }
    s->in = fp_read(w->p + w->pos);
    s->pos = w->pos;
    s->carries = fp_const_source(s->in) && (w->flow_carries || !fp_flow(s->in));
    // With length 40 and an instruction at 16 that asks for a constant, 24 bytes remain, so
    // const_fits is false and size becomes 32. pos still moves by 32 to 48, past the last possible
    // start, and the next call ends the walk.
    s->const_fits = s->carries && w->length - w->pos >= 32;
    w->size = w->pos + (s->const_fits ? 32 : 16);
    w->pos += s->carries ? 32 : 16;
    if (fp_end(s->in)) {
        w->ended = true;
        w->done = true;
    }
    return true;
}

RsxFloat4 fp_read_constant(const uint8_t *p) {
    uint32_t v[4];
    for (int i = 0; i < 4; ++i) v[i] = rsx_fp_sanitize_float(rsx_fp_swap_word(p + 4 * i));
    RsxFloat4 f;
    std::memcpy(&f, v, sizeof f);
    return f;
}

constexpr char kLetters[4] = {'x', 'y', 'z', 'w'};

const char *const kOpNames[63] = {
    "NOP", "MOV",  "MUL",  "ADD",   "MAD",   "DP3",   "DP4",   "DST",  "MIN", "MAX",  "SLT",
    "SGE", "SLE",  "SGT",  "SNE",   "SEQ",   "FRC",   "FLR",   "KIL",  "PK4B", "UP4B", "DDX",
    "DDY", "TEX",  "TXP",  "TXD",   "RCP",   "RSQ",   "EX2",   "LG2",  "LIT", "LRP",  "STR",
    "SFL", "COS",  "SIN",  "PK2H",  "UP2H",  "POW",   "PK4UB", "UP4UB", "PK2US", "UP2US", "?",
    "PKG", "UPG",  "DP2A", "TXL",   "?",     "TXB",   "?",     "?",    "?",   "?",    "RFL",
    "?",   "DP2",  "NRM",  "DIV",   "DIVSQ", "LIF",   "FENCT", "FENCB"};

const char *fp_opcode_name(uint32_t op) { return op < 63 ? kOpNames[op] : "?"; }

// Comparison of a 3-bit condition (1 less, 2 equal, 4 greater).
const char *const kCompare[8] = {"", "<", "==", "<=", ">", "!=", ">=", ""};

// Indexed by bits 13 to 16 of word 0. Entries 4 to 13 are the texture coordinates, a range
// fp_format_source relies on for its perspective test.
const char *const kInputs[16] = {"input.position",
                                 "saturate(input.col0)",
                                 "saturate(input.col1)",
                                 "input.fog",
                                 "input.tc0",
                                 "input.tc1",
                                 "input.tc2",
                                 "input.tc3",
                                 "input.tc4",
                                 "input.tc5",
                                 "input.tc6",
                                 "input.tc7",
                                 "input.tc8",
                                 "input.tc9",
                                 "(input._rsx_front ? float4(1,1,1,1) : float4(-1,-1,-1,-1))",
                                 "float4(0,0,0,0)"};

struct FpStorage {
    char header[kFpHeaderBytes];
};

FpStorage *fp_storage() {
    // One buffer per thread, allocated at first use and kept until the thread ends, keeps 32 KiB
    // off the stack and is not shared between translations on different threads.
    thread_local std::unique_ptr<FpStorage> storage;
    if (!storage) storage.reset(new FpStorage);
    return storage.get();
}

// A float as HLSL reads it back bit for bit: nine significant digits, a sign kept on zero.
void fp_text_float(RsxText *t, float v) {
    if (v == 0.0f && std::signbit(v)) {
        rsx_text_append(t, "-0.0");
        return;
    }
    rsx_text_g(t, v, 9);
}

// Carries one translation from body to header: the inputs stay fixed, while the flags gathered
// from the body decide which helper functions and outputs the header declares.
struct FpState {
    // Inputs.
    uint32_t cube_mask, volume_mask;
    const RsxDepthCompareUnit *dc;
    const uint8_t *srgb, *expand;
    // True names constants as fp_constants[i] from a constant buffer; false writes their values
    // into the text.
    bool table;
    // Seen while translating.
    bool uses_pack = false, uses_gamma = false, uses_expand = false;
    bool wrote[2][4] = {};  // [h][colour output]
};

bool fp_depth_compared(const FpState &s, uint32_t unit) { return s.dc != nullptr && s.dc[unit].kind != 0; }
bool fp_any_cube3d(const FpState &s) { return ((s.cube_mask | s.volume_mask) & 0xFFFF) != 0; }
bool fp_unit_cube3d(const FpState &s, uint32_t unit) { return (((s.cube_mask | s.volume_mask) >> unit) & 1) != 0; }

// An HLSL texture array holds one texture type, so as soon as one unit is a cube or 3D texture,
// every unit gets its own name, rsx_tex3 instead of rsx_tex[3]. The header's declarations make the
// same choice.
void fp_texture_name(RsxText *t, const FpState &s, uint32_t unit) {
    if (fp_any_cube3d(s)) {
        rsx_text_append(t, "rsx_tex");
        rsx_text_u32(t, unit);
    } else {
        rsx_text_append(t, "rsx_tex[");
        rsx_text_u32(t, unit);
        rsx_text_char(t, ']');
    }
}

// Source k (0-2) as text.
void fp_format_source(RsxText *t, const FpState &s, const FpInsn &in, int k, bool have_const,
                      uint32_t const_index, const RsxFloat4 &constant) {
    const uint32_t src = in.w[1 + k];
    const bool neg = ((src >> 17) & 1) != 0;
    // Sources 0 and 1 keep their absolute flag in different words and bits, and source 2 has none.
    // Negation wraps outside the absolute value: r3 with both gives -(abs((r[3]).xyzw)).
    const bool abs_flag = (k == 0 && ((in.w[1] >> 29) & 1)) || (k == 1 && ((in.w[2] >> 18) & 1));
    if (neg) rsx_text_append(t, "-(");
    if (abs_flag) rsx_text_append(t, "abs(");
    rsx_text_char(t, '(');
    const uint32_t type = src & 3;
    if (type == 0) {
        rsx_text_char(t, ((src >> 8) & 1) ? 'h' : 'r');
        rsx_text_char(t, '[');
        rsx_text_u32(t, (src >> 2) & 0x3F);
        rsx_text_char(t, ']');
    } else if (type == 1) {
        const uint32_t input = (in.w[0] >> 13) & 0xF;
        // Bit 31 of word 3 multiplies a texture coordinate by _rsx_inv_w. The header defines that
        // macro when it finds the name in the body, so the spelling must match there.
        const bool perspective = (in.w[3] >> 31) != 0 && input >= 4 && input <= 13;
        if (perspective) rsx_text_char(t, '(');
        rsx_text_append(t, kInputs[input]);
        if (perspective) rsx_text_append(t, " * _rsx_inv_w(input.position))");
    } else if (!have_const) {
        rsx_text_append(t, "float4(0,0,0,0)");
    } else if (s.table) {
        rsx_text_append(t, "fp_constants[");
        rsx_text_u32(t, const_index);
        rsx_text_char(t, ']');
    } else {
        rsx_text_append(t, "float4(");
        fp_text_float(t, constant.x);
        rsx_text_char(t, ',');
        fp_text_float(t, constant.y);
        rsx_text_char(t, ',');
        fp_text_float(t, constant.z);
        rsx_text_char(t, ',');
        fp_text_float(t, constant.w);
        rsx_text_char(t, ')');
    }
    // Four two-bit selectors from bit 9 up choose the letters: a field of 0xE4 reads 0, 1, 2, 3
    // and gives .xyzw, while 0 gives .xxxx. The first character closes the bracket opened above.
    const char swz[6] = {')', '.', kLetters[(src >> 9) & 3], kLetters[(src >> 11) & 3],
                         kLetters[(src >> 13) & 3], kLetters[(src >> 15) & 3]};
    rsx_text_append(t, swz, 6);
    if (abs_flag) rsx_text_char(t, ')');
    if (neg) rsx_text_char(t, ')');
}

// An open IF or loop. Both positions are byte offsets into the program, compared with the offset
// of the instruction about to be translated; else_pos is 0 when no else is pending.
struct FpBlock {
    uint32_t end;
    uint32_t else_pos;
    bool loop;
};

// Register numbers are six bits wide, so 64 entries per bank take any of them. Starting from zero
// gives a defined value to a register read before it is written.
constexpr std::string_view kBodyStart =
    "    float4 r[64]; float4 h[64];\n"
    "    [unroll] for (int _i = 0; _i < 64; _i++) { r[_i] = (float4)0; h[_i] = (float4)0; }\n"
    "    float4 cc0 = (float4)0; float4 cc1 = (float4)0;\n";
static_assert(kBodyStart.size() == 171, "the register banks' declaration keeps its length");

// mask selects the components to decode, bit 0 for r up to bit 3 for a; the others pass through.
// pow gets a base no lower than 0.
constexpr std::string_view kGammaFunction =
    "float4 _rsx_gamma_input(float4 v, uint mask) {\n"
    "    float4 lo = v / 12.92;\n"
    "    float4 hi = pow(max((v + 0.055) / 1.055, (float4)0), (float4)2.4);\n"
    "    float4 decoded = float4(v.r > 0.04045 ? hi.r : lo.r,\n"
    "                            v.g > 0.04045 ? hi.g : lo.g,\n"
    "                            v.b > 0.04045 ? hi.b : lo.b,\n"
    "                            v.a > 0.04045 ? hi.a : lo.a);\n"
    "    return float4((mask & 1u) ? decoded.r : v.r,\n"
    "                  (mask & 2u) ? decoded.g : v.g,\n"
    "                  (mask & 4u) ? decoded.b : v.b,\n"
    "                  (mask & 8u) ? decoded.a : v.a);\n"
    "}\n";

// Mask bits 0 to 3 choose components and bit 4 the 16-bit form. In the 8-bit form a stored 128
// gives 0 and 255 gives (255 - 128) / 127 = 1; bx2 instead maps 0..1 to -1..1, with 0.5 at 0.
constexpr std::string_view kExpandFunction =
    "float4 _rsx_expand_input(float4 v, uint mask, bool bx2) {\n"
    "    float4 e = bx2 ? v * 2.0 - 1.0\n"
    "             : (mask & 16u) ? (floor(v * 65535.0 + 0.5) - 32768.0) / 32767.0\n"
    "                            : (floor(v * 255.0 + 0.5) - 128.0) / 127.0;\n"
    "    return float4((mask & 1u) ? e.r : v.r,\n"
    "                  (mask & 2u) ? e.g : v.g,\n"
    "                  (mask & 4u) ? e.b : v.b,\n"
    "                  (mask & 8u) ? e.a : v.a);\n"
    "}\n";

// Packing rounds to the nearest step as floor(x + 0.5); halves use the hardware conversion.
constexpr std::string_view kPackFunctions =
    "uint _rsx_pk4ub(float4 v) {\n"
    "    uint4 b = (uint4)floor(saturate(v) * 255.0 + 0.5);\n"
    "    return b.x | (b.y << 8) | (b.z << 16) | (b.w << 24);\n"
    "}\n"
    "float4 _rsx_up4ub(float x) {\n"
    "    uint u = asuint(x);\n"
    "    return float4(u & 255u, (u >> 8) & 255u, (u >> 16) & 255u, u >> 24) / 255.0;\n"
    "}\n"
    "uint _rsx_pk4b(float4 v) {\n"
    "    uint4 b = (uint4)(int4)floor(clamp(v, -1.0, 1.0) * 127.0 + 0.5) & 255u;\n"
    "    return b.x | (b.y << 8) | (b.z << 16) | (b.w << 24);\n"
    "}\n"
    "float4 _rsx_up4b(float x) {\n"
    "    uint u = asuint(x);\n"
    "    int4 b = int4(u << 24, u << 16, u << 8, u) >> 24;\n"
    "    return clamp(float4(b) / 127.0, -1.0, 1.0);\n"
    "}\n"
    "uint _rsx_pk2us(float4 v) {\n"
    "    uint2 s = (uint2)floor(saturate(v.xy) * 65535.0 + 0.5);\n"
    "    return s.x | (s.y << 16);\n"
    "}\n"
    "float4 _rsx_up2us(float x) {\n"
    "    uint u = asuint(x);\n"
    "    float2 s = float2(u & 65535u, u >> 16) / 65535.0;\n"
    "    return s.xyxy;\n"
    "}\n"
    "uint _rsx_pk2h(float4 v) {\n"
    "    return (f32tof16(v.x) & 65535u) | (f32tof16(v.y) << 16);\n"
    "}\n"
    "float4 _rsx_up2h(float x) {\n"
    "    uint u = asuint(x);\n"
    "    float2 s = float2(f16tof32(u & 65535u), f16tof32(u >> 16));\n"
    "    return s.xyxy;\n"
    "}\n"
    "float4 _rsx_lin2srgb(float4 c) {\n"
    "    c = saturate(c);\n"
    "    float4 lo = c * 12.92;\n"
    "    float4 hi = 1.055 * pow(c, (float4)(1.0 / 2.4)) - 0.055;\n"
    "    return float4(c.r < 0.0031308 ? lo.r : hi.r, c.g < 0.0031308 ? lo.g : hi.g,\n"
    "                  c.b < 0.0031308 ? lo.b : hi.b, c.a < 0.0031308 ? lo.a : hi.a);\n"
    "}\n"
    "float4 _rsx_srgb2lin(float4 c) {\n"
    "    float4 lo = c / 12.92;\n"
    "    float4 hi = pow(max((c + 0.055) / 1.055, (float4)0), (float4)2.4);\n"
    "    return float4(c.r <= 0.04045 ? lo.r : hi.r, c.g <= 0.04045 ? lo.g : hi.g,\n"
    "                  c.b <= 0.04045 ? lo.b : hi.b, c.a <= 0.04045 ? lo.a : hi.a);\n"
    "}\n";

bool fp_text_contains(const RsxText &t, size_t from, std::string_view what) {
    return std::string_view(t.buf + from, t.len - from).find(what) != std::string_view::npos;
}

// Emits two functions for a unit: a comparison of one stored depth with the reference, giving 0 or
// 1, and the _rsx_shadow function that fp_fetch calls instead of sampling. The stored depth stands
// on the left, so function 1 passes where depth < reference.
void fp_shadow_function(RsxText *h, const FpState &s, uint32_t unit) {
    static const char *const kCmp[8] = {"0.0",
                                        "depth < reference",
                                        "depth == reference",
                                        "depth <= reference",
                                        "depth > reference",
                                        "depth != reference",
                                        "depth >= reference",
                                        "1.0"};
    const RsxDepthCompareUnit &d = s.dc[unit];
    rsx_text_append(h, "float _rsx_shadow_cmp");
    rsx_text_u32(h, unit);
    rsx_text_append(h, "(float reference, float depth) { return (float)(");
    rsx_text_append(h, kCmp[d.compare_func & 7]);
    rsx_text_append(h, "); }\nfloat4 _rsx_shadow");
    rsx_text_u32(h, unit);
    rsx_text_append(h, "(float3 coordinate) {\n    float reference = saturate(coordinate.z);\n");
    if (d.bilinear || d.texel_coords) {
        rsx_text_append(h, "    uint width, height; ");
        fp_texture_name(h, s, unit);
        rsx_text_append(h, ".GetDimensions(width, height);\n    float2 size = float2(width, height);\n");
    }
    if (d.texel_coords) {
        // Coordinates counted in texels are brought to 0..1. With a known size of 512 x 256, (256,
        // 64) becomes (0.5, 0.25); otherwise the bound texture's own size divides them.
        if (d.width != 0 && d.height != 0) {
            rsx_text_append(h, "    float2 uv = coordinate.xy / float2(");
            rsx_text_u32(h, d.width);
            rsx_text_append(h, ", ");
            rsx_text_u32(h, d.height);
            rsx_text_append(h, ");\n");
        } else {
            rsx_text_append(h, "    float2 uv = coordinate.xy / size;\n");
        }
    } else {
        rsx_text_append(h, "    float2 uv = coordinate.xy;\n");
    }
    // Compares four texels first and blends the four results, since blending depths before the
    // test would give a different answer. On a width of 4, uv.x = 0.5 gives position 1.5, base 1
    // and fraction 0.5, so the texels centred at 1.5 / 4 and 2.5 / 4 weigh equally.
    if (d.bilinear) {
        rsx_text_append(h, "    float2 position = uv * size - 0.5;\n"
                           "    float2 base = floor(position); float2 fraction = position - base;\n");
        static const char *const kOffsets[4][2] = {{"0.5", "0.5"}, {"1.5", "0.5"}, {"0.5", "1.5"}, {"1.5", "1.5"}};
        for (uint32_t i = 0; i < 4; ++i) {
            rsx_text_append(h, "    float d");
            rsx_text_u32(h, i);
            rsx_text_append(h, " = ");
            fp_texture_name(h, s, unit);
            rsx_text_append(h, ".SampleLevel(rsx_samp[");
            rsx_text_u32(h, unit);
            rsx_text_append(h, "], (base + float2(");
            rsx_text_append(h, kOffsets[i][0]);
            rsx_text_append(h, ", ");
            rsx_text_append(h, kOffsets[i][1]);
            rsx_text_append(h, ")) / size, 0.0).r;\n    float c");
            rsx_text_u32(h, i);
            rsx_text_append(h, " = _rsx_shadow_cmp");
            rsx_text_u32(h, unit);
            rsx_text_append(h, "(reference, d");
            rsx_text_u32(h, i);
            rsx_text_append(h, ");\n");
        }
        rsx_text_append(h, "    return (float4)lerp(lerp(c0, c1, fraction.x), lerp(c2, c3, fraction.x), fraction.y);\n}\n");
    } else {
        rsx_text_append(h, "    float depth = ");
        fp_texture_name(h, s, unit);
        rsx_text_append(h, ".SampleLevel(rsx_samp[");
        rsx_text_u32(h, unit);
        rsx_text_append(h, "], uv, 0.0).r;\n    return (float4)_rsx_shadow_cmp");
        rsx_text_u32(h, unit);
        rsx_text_append(h, "(reference, depth);\n}\n");
    }
}

// The texture fetch of a TEX, TXP, TXL or TXB as text.
void fp_fetch(RsxText *t, const FpState &s, uint32_t op, uint32_t unit, std::string_view src0,
              std::string_view src1) {
    const bool c3d = fp_unit_cube3d(s, unit);
    // Other fetch opcodes on a compared unit were already refused by the translation. For opcode
    // 24 the division by w covers xyz, and so the reference too.
    if ((op == 23 || op == 24) && fp_depth_compared(s, unit)) {
        rsx_text_append(t, "_rsx_shadow");
        rsx_text_u32(t, unit);
        rsx_text_append(t, "((");
        rsx_text_append(t, src0);
        rsx_text_append(t, ").xyz");
        if (op == 24) {
            rsx_text_append(t, " / (");
            rsx_text_append(t, src0);
            rsx_text_append(t, ").w");
        }
        rsx_text_char(t, ')');
        return;
    }
    fp_texture_name(t, s, unit);
    if (op == 23 || op == 24)
        rsx_text_append(t, ".Sample(rsx_samp[");
    else
        rsx_text_append(t, op == 47 ? ".SampleLevel(rsx_samp[" : ".SampleBias(rsx_samp[");
    rsx_text_u32(t, unit);
    rsx_text_append(t, "], (");
    rsx_text_append(t, src0);
    rsx_text_append(t, c3d ? ").xyz" : ").xy");
    if (op == 24) {
        rsx_text_append(t, " / (");
        rsx_text_append(t, src0);
        rsx_text_append(t, ").w");
    } else if (op == 47 || op == 49) {
        rsx_text_append(t, ", (");
        rsx_text_append(t, src1);
        rsx_text_append(t, ").x");
    }
    rsx_text_char(t, ')');
}

}  // namespace

// The 16-bit halves are stored swapped and each half is big-endian: bytes 01 02 03 04 read as
// 0x03040102.
uint32_t rsx_fp_swap_word(const void *word) {
    const uint8_t *b = static_cast<const uint8_t *>(word);
    return (uint32_t(b[2]) << 24) | (uint32_t(b[3]) << 16) | (uint32_t(b[0]) << 8) | uint32_t(b[1]);
}

uint32_t rsx_fp_sanitize_float(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    // A NaN would slip through the magnitude test, so it needs its own. The limit lies a little
    // under the largest float, about 3.4e38, so infinities go as well.
    if (std::isnan(f) || std::fabs(f) > 3e38f) {
        g_sanitized.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    return bits;
}

uint32_t rsx_fp_sanitized_count() { return g_sanitized.load(std::memory_order_relaxed); }

// The size includes the last instruction's constant if it fits; 0 means no end bit was found
// within length.
uint32_t rsx_fp_program_size(const void *program, size_t length) {
    FpWalk w{static_cast<const uint8_t *>(program), length, 0, true};
    FpStep s;
    while (fp_walk_next(&w, &s)) {
    }
    return w.ended ? static_cast<uint32_t>(w.size) : 0;
}

// One bit per sampled unit: fetches on units 0 and 3 give 0x9. A program without an end bit is
// read up to length.
uint32_t rsx_fp_texture_mask(const void *program, size_t length) {
    FpWalk w{static_cast<const uint8_t *>(program), length, 0, false};
    FpStep s;
    uint32_t mask = 0;
    while (fp_walk_next(&w, &s))
        if (!fp_flow(s.in) && fp_is_fetch(fp_opcode(s.in))) mask |= 1u << fp_unit(s.in);
    return mask;
}

// Lists where the inline constants start, 16 bytes after their instructions. Constants beyond
// capacity are dropped from the list and from count, while the returned size still covers the
// whole program; 0 means no end bit.
uint32_t rsx_fp_constant_offsets(const void *program, size_t length, uint32_t *offsets,
                                 uint32_t capacity, uint32_t *count) {
    FpWalk w{static_cast<const uint8_t *>(program), length, 0, false};
    FpStep s;
    uint32_t n = 0;
    while (fp_walk_next(&w, &s))
        if (s.const_fits && n < capacity && offsets != nullptr) offsets[n++] = static_cast<uint32_t>(s.pos + 16);
    if (count != nullptr) *count = n;
    return w.ended ? static_cast<uint32_t>(w.size) : 0;
}

// Walks the same way as rsx_fp_constant_offsets, so with equal capacities entry i here is the
// constant at offset entry i there.
int rsx_fp_read_constants(const void *program, size_t length, RsxFloat4 *out, uint32_t capacity) {
    FpWalk w{static_cast<const uint8_t *>(program), length, 0, false};
    FpStep s;
    uint32_t n = 0;
    while (fp_walk_next(&w, &s))
        if (s.const_fits && n < capacity && out != nullptr) out[n++] = fp_read_constant(w.p + s.pos + 16);
    if (fp_kdbg() && g_kdbg_calls.fetch_add(1, std::memory_order_relaxed) < 3) {
        std::fprintf(stderr, "[FPK] %d consts%c", static_cast<int>(n), '\n');
        for (uint32_t i = 0; i < n; ++i) {
            char v[4][40];
            const float f[4] = {out[i].x, out[i].y, out[i].z, out[i].w};
            for (int k = 0; k < 4; ++k) v[k][rsx_format_g(v[k], sizeof v[k] - 1, f[k], 6)] = '\0';
            std::fprintf(stderr, "   k[%2d] = (%s %s %s %s)%c", static_cast<int>(i), v[0], v[1], v[2], v[3], '\n');
        }
    }
    return static_cast<int>(n);
}

// 32-bit FNV-1a over the 16 bytes of each instruction. Inline constants are skipped, so two
// programs that differ only in their constants share a hash.
uint32_t rsx_fp_hash(const void *program, size_t length) {
    uint32_t h = 0x811C9DC5u;
    FpWalk w{static_cast<const uint8_t *>(program), length, 0, false};
    FpStep s;
    while (fp_walk_next(&w, &s))
        for (size_t i = 0; i < 16; ++i) h = (h ^ w.p[s.pos + i]) * 16777619u;
    return h;
}

uint64_t rsx_fp_debug_hash(const void *program, size_t length) {
    uint64_t h = 0x14650FB0739D0383ull;
    auto mix = [&h](uint8_t b) { h = (h ^ b) * 0x100000001B3ull; };
    // These lead bytes, the skipping of constants and the two counts at the end all shape the
    // value a user gives in RSX_FP_DEBUG; changing one of them invalidates hashes already noted
    // down.
    for (uint8_t b : {0x46, 0x50, 0x53, 0x31}) mix(b);
    FpWalk w{static_cast<const uint8_t *>(program), length, 0, true};
    FpStep s;
    uint32_t instructions = 0, constants = 0;
    while (fp_walk_next(&w, &s)) {
        for (size_t i = 0; i < 16; ++i) mix(w.p[s.pos + i]);
        ++instructions;
        if (s.const_fits) ++constants;
    }
    for (uint32_t v : {instructions, constants})
        for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(v >> (8 * i)));
    return h;
}

// Fills a unit's description from its texture registers and returns the comparison function, or 0
// with kind 0 when no comparison applies. Kind 2 marks a comparison the shader text cannot
// express, which makes rsx_fp_translate fail if the program samples that unit.
uint32_t rsx_depth_compare_desc(RsxDepthCompareUnit *out, uint32_t format, uint32_t dimension,
                                uint32_t cube, uint32_t mip_count, uint32_t filter, uint32_t address,
                                uint32_t control) {
    if (out == nullptr) return 0;
    *out = RsxDepthCompareUnit{};
    const uint32_t func = address >> 28;
    // Bit 31 of control must be set and bit 2 clear, and format must match 0x90 under the mask,
    // which admits 0x90 to 0x93 with or without bits 0x20 and 0x40. Functions 0 and 7 are treated
    // as no comparison.
    if (!(control >> 31) || (control & 4) || (format & 0x9C) != 0x90 || func == 0 || func == 7) return 0;
    const uint32_t min_filter = (filter >> 16) & 7, mag_filter = (filter >> 24) & 7;
    const bool linear_min = min_filter == 2 || min_filter == 4 || min_filter == 6;
    // func is four bits wide, so a set bit 31 of address would make it 8 or more; that is refused
    // here, as are an odd format number, two or more mip levels and a minifying filter whose
    // linearity differs from the magnifying one.
    const bool supported = dimension == 2 && cube == 0 && mip_count < 2 && min_filter >= 1 &&
                           min_filter <= 6 && (mag_filter == 1 || mag_filter == 2) && !(address >> 31) &&
                           (format & 0x91) != 0x91 && linear_min == (mag_filter == 2);
    out->kind = supported ? 1 : 2;
    out->compare_func = static_cast<uint8_t>(func);
    out->bilinear = linear_min ? 1 : 0;
    out->texel_coords = (format >> 6) & 1;
    return func;
}

// Returns the number of instructions walked, or -1. After a failure out holds an empty string,
// provided it was usable at all. Without a constant table a program lacking its end bit is still
// translated up to length; with one it is refused.
int rsx_fp_translate(const void *program, size_t length, int64_t shader_control, uint32_t cube_mask,
                     uint32_t volume_mask, int constants_table, const RsxDepthCompareUnit *depth_compare,
                     const uint8_t *srgb_flags, const uint8_t *expand_flags, char *out, size_t out_size,
                     uint32_t *constant_count) {
    if (program == nullptr || out == nullptr || out_size == 0) return -1;
    out[0] = '\0';
    const uint8_t *p = static_cast<const uint8_t *>(program);
    FpState st;
    st.cube_mask = cube_mask;
    st.volume_mask = volume_mask;
    st.dc = depth_compare;
    st.srgb = srgb_flags;
    st.expand = expand_flags;
    st.table = constants_table != 0;

    const uint32_t sampled = rsx_fp_texture_mask(program, length);
    if (depth_compare != nullptr) {
        for (uint32_t u = 0; u < 16; ++u) {
            const RsxDepthCompareUnit &d = depth_compare[u];
            // Units the program does not sample are skipped, so their state cannot fail the
            // translation.
            if (!((sampled >> u) & 1) || d.kind == 0) continue;
            if (d.kind != 1 || d.compare_func > 7 || d.bilinear > 1 || d.texel_coords > 1 ||
                fp_unit_cube3d(st, u)) {
                if (fp_message_allowed(kMsgLayout))
                    std::fprintf(stderr, "[RSX fp] unsupported depth comparison layout on texture unit %u\n", u);
                return -1;
            }
        }
    }
    uint32_t table_count = 0;
    if (st.table) {
        // This count sizes the header's array, while const_index numbers the references in the
        // body. Both walks must treat flow instructions alike, hence the same flag, or the two
        // would disagree.
        FpWalk w{p, length, 0, true};
        FpStep s;
        while (fp_walk_next(&w, &s))
            if (s.const_fits && table_count < kFpMaxParsedConstants) ++table_count;
        if (!w.ended) return -1;
        if (constant_count != nullptr) *constant_count = table_count;
    }

    const FpDebugSetting &dbg = fp_debug_setting();
    const bool debug = dbg.on && rsx_fp_debug_hash(program, length) == dbg.hash;
    bool debug_reached = false;

    RsxText body;
    // The body goes straight to the start of out; the header is not known yet and is put in front
    // at the end.
    rsx_text_init(&body, out, out_size);
    if (debug) rsx_text_append(&body, "    float4 _rsx_dbg = (float4)0;\n");
    rsx_text_append(&body, kBodyStart);

    FpBlock blocks[kFpMaxBlocks];
    uint32_t depth = 0, loop_depth = 0, loops = 0, const_index = 0;
    long instruction = 0;
    FpWalk w{p, length, 0, true};
    FpStep step;
    while (fp_walk_next(&w, &step)) {
        const uint32_t pos = static_cast<uint32_t>(step.pos);
        // Several blocks can end at the same offset, so closing repeats outward from the
        // innermost. An else is looked for once no further block ends here: with an inner IF
        // ending where the outer one's else begins, this writes the inner brace first and then the
        // else.
        while (depth > 0) {
            FpBlock &b = blocks[depth - 1];
            if (b.end == pos) {
                rsx_text_append(&body, "    }\n");
                if (b.loop) --loop_depth;
                --depth;
                continue;
            }
            if (b.else_pos != 0 && b.else_pos == pos) {
                rsx_text_append(&body, "    } else {\n");
                b.else_pos = 0;
            }
            break;
        }

        const FpInsn &in = step.in;
        const uint32_t op = fp_opcode(in);
        const uint32_t unit = fp_unit(in);
        const bool flow = fp_flow(in);
        // The shadow functions serve opcodes 23 and 24 alone, so another fetch on a compared unit
        // refuses the whole program.
        if (!flow && (op == 25 || op == 47 || op == 49 || op == 51 || op == 52) && fp_depth_compared(st, unit)) {
            if (fp_message_allowed(kMsgDepthFetch))
                std::fprintf(stderr, "[RSX fp] unsupported depth comparison fetch on texture unit %u\n", unit);
            out[0] = '\0';
            return -1;
        }

        RsxFloat4 constant{0, 0, 0, 0};
        const bool have_const = step.const_fits;
        // Taken before the increment so that the sources of this instruction name its own
        // constant.
        const uint32_t this_const = const_index;
        if (have_const) {
            constant = fp_read_constant(p + pos + 16);
            ++const_index;
        }

        char srcbuf[3][512];
        std::string_view src[3];
        for (int k = 0; k < 3; ++k) {
            RsxText s;
            rsx_text_init(&s, srcbuf[k], sizeof srcbuf[k]);
            fp_format_source(&s, st, in, k, have_const, this_const, constant);
            src[k] = std::string_view(s.buf, s.len);
        }

        // 7 passes whatever the condition register holds and 0 passes nothing; the values between
        // combine the tests, so 6 is >=.
        const uint32_t cond = (in.w[1] >> 18) & 7;
        const char cswz[4] = {kLetters[(in.w[1] >> 21) & 3], kLetters[(in.w[1] >> 23) & 3],
                              kLetters[(in.w[1] >> 25) & 3], kLetters[(in.w[1] >> 27) & 3]};
        // Two condition registers exist: bit 31 picks the one tested, bit 30 the one an update
        // writes.
        const uint32_t tested = (in.w[1] >> 31) & 1, updated = (in.w[1] >> 30) & 1;
        // A branch needs one truth value, so just the first swizzle letter is used: condition 4 on
        // register 0 with x gives cc0.x > 0.0.
        auto cond_text = [&](RsxText *t) {
            if (cond == 7) {
                rsx_text_append(t, "true");
            } else if (cond == 0) {
                rsx_text_append(t, "false");
            } else {
                rsx_text_append(t, "cc");
                rsx_text_u32(t, tested);
                rsx_text_char(t, '.');
                rsx_text_char(t, cswz[0]);
                rsx_text_char(t, ' ');
                rsx_text_append(t, kCompare[cond]);
                rsx_text_append(t, " 0.0");
            }
        };

        if (flow) {
            if (op == 66 || op == 67 || op == 68) {
                // Offsets are stored in 4-byte words: 8 means byte 32.
                const uint32_t end = (in.w[3] & 0x3FFFFFFF) << 2;
                // w.pos already points past this instruction, so the test refuses an empty or
                // backward block as well as one nested too deeply. The instructions that follow
                // are then translated without the block around them.
                if (depth >= kFpMaxBlocks || end <= w.pos) {
                    rsx_text_append(&body, "    /* TODO: malformed flow-control op skipped */\n");
                } else {
                    FpBlock &b = blocks[depth++];
                    b.end = end;
                    b.loop = op != 66;
                    b.else_pos = 0;
                    if (op == 66) {
                        const uint32_t else_pos = (in.w[2] & 0x3FFFFFFF) << 2;
                        // An else that starts at the end is an IF without an else.
                        b.else_pos = else_pos == end ? 0 : else_pos;
                        rsx_text_append(&body, "    if (");
                        cond_text(&body);
                        rsx_text_append(&body, ") {\n");
                    } else {
                        const uint32_t start = (in.w[2] >> 10) & 0xFF, stop = (in.w[2] >> 2) & 0xFF;
                        uint32_t inc = (in.w[2] >> 19) & 0xFF;
                        // A zero step would loop forever: start 0, stop 4, step 0 becomes _l0 = 0;
                        // _l0 < 4; _l0 += 1.
                        if (inc == 0) inc = 1;
                        rsx_text_append(&body, "    if (");
                        cond_text(&body);
                        rsx_text_append(&body, ") [loop] for (int _l");
                        rsx_text_u32(&body, loops);
                        rsx_text_append(&body, " = ");
                        rsx_text_u32(&body, start);
                        rsx_text_append(&body, "; _l");
                        rsx_text_u32(&body, loops);
                        rsx_text_append(&body, " < ");
                        rsx_text_u32(&body, stop);
                        rsx_text_append(&body, "; _l");
                        rsx_text_u32(&body, loops);
                        rsx_text_append(&body, " += ");
                        rsx_text_u32(&body, inc);
                        rsx_text_append(&body, ") {\n");
                        // loops does not go down again, which keeps loop variable names unique,
                        // while loop_depth counts the loops now open so that a break is written
                        // just inside one.
                        ++loops;
                        ++loop_depth;
                    }
                }
            } else if (op == 64) {
                // HLSL rejects a break outside a loop, so there nothing is written.
                if (loop_depth > 0) {
                    rsx_text_append(&body, "    if (");
                    cond_text(&body);
                    rsx_text_append(&body, ") break;\n");
                }
            } else {
                rsx_text_append(&body, "    /* TODO: CAL/RET flow-control op skipped */\n");
            }
        } else {
            // The expression.
            char exprbuf[2048];
            RsxText e;
            rsx_text_init(&e, exprbuf, sizeof exprbuf);
            bool have = true;
            // Text builders: one wraps a source between two strings, two wraps a pair. Longer
            // templates chain them, so a bracket opened in one call may be closed by the next.
            auto one = [&](const char *pre, int a, const char *post) {
                rsx_text_append(&e, pre);
                rsx_text_append(&e, src[a]);
                rsx_text_append(&e, post);
            };
            auto two = [&](const char *pre, int a, const char *mid, int b, const char *post) {
                one(pre, a, mid);
                rsx_text_append(&e, src[b]);
                rsx_text_append(&e, post);
            };
            const bool expbit = ((in.w[0] >> 21) & 1) != 0;
            const uint32_t srgb = st.srgb != nullptr ? (st.srgb[unit] & 0xF) : 0;
            const uint32_t expflag = st.expand != nullptr ? (st.expand[unit] & 0x1F) : 0;
            switch (op) {
            case 0: case 61: case 62: have = false; break;
            case 1: one("", 0, ""); break;
            case 2: two("(", 0, ") * (", 1, ")"); break;
            case 3: two("(", 0, ") + (", 1, ")"); break;
            case 4: two("(", 0, ") * (", 1, ") + ("); one("", 2, ")"); break;
            case 5: two("dot((", 0, ").xyz, (", 1, ").xyz)"); break;
            case 6: two("dot((", 0, "), (", 1, "))"); break;
            case 56: two("dot((", 0, ").xy, (", 1, ").xy)"); break;
            case 8: two("min((", 0, "), (", 1, "))"); break;
            case 9: two("max((", 0, "), (", 1, "))"); break;
            case 10: two("(float4)((", 0, ") <  (", 1, "))"); break;
            case 11: two("(float4)((", 0, ") >= (", 1, "))"); break;
            case 12: two("(float4)((", 0, ") <= (", 1, "))"); break;
            case 13: two("(float4)((", 0, ") >  (", 1, "))"); break;
            case 14: two("(float4)((", 0, ") != (", 1, "))"); break;
            case 15: two("(float4)((", 0, ") == (", 1, "))"); break;
            case 16: one("frac(", 0, ")"); break;
            case 17: one("floor(", 0, ")"); break;
            case 18:
                have = false;
                // Discards the pixel if any of the four swizzled components passes, unlike a
                // branch, which tests the first one.
                if (cond == 7) {
                    rsx_text_append(&body, "    discard;\n");
                } else if (cond != 0) {
                    rsx_text_append(&body, "    if (any(cc");
                    rsx_text_u32(&body, tested);
                    rsx_text_char(&body, '.');
                    rsx_text_append(&body, cswz, 4);
                    rsx_text_char(&body, ' ');
                    rsx_text_append(&body, kCompare[cond]);
                    rsx_text_append(&body, " (float4)0)) discard;\n");
                }
                break;
            // Scalar opcodes read x of the swizzled source; the float4 cast in the write below
            // spreads the result over the components.
            case 26: one("(1.0 / (", 0, ").x)"); break;
            case 27: one("rsqrt(abs((", 0, ").x))"); break;
            case 28: one("exp2((", 0, ").x)"); break;
            case 29: one("log2((", 0, ").x)"); break;
            case 34: one("cos((", 0, ").x)"); break;
            case 35: one("sin((", 0, ").x)"); break;
            case 38: two("pow((", 0, ").x, (", 1, ").x)"); break;
            // Source 0 is the weight: 1 gives source 1 and 0 gives source 2, so the operands go to
            // lerp in reverse.
            case 31: two("lerp((", 2, "), (", 1, "), ("); one("", 0, "))"); break;
            case 58: two("(", 0, ") / (", 1, ").x"); break;
            // Components whose numerator is 0 give 0, also where the divisor is 0 and 0 / 0 would
            // otherwise be NaN.
            case 59: two("(abs(", 0, ") > 0.0 ? (", 0, ") / sqrt(abs(("); one("", 1, ").x)) : (float4)0.0)"); break;
            case 57: one("float4(normalize((", 0, ").xyz), 1.0)"); break;
            case 60: two("float4(1.0, (", 0, ").y, (", 0, ").y > 0.0 ? exp2(("); one("", 0, ").w) : 0.0, 1.0)"); break;
            // Packed bits travel through a float register by asfloat and asuint, which keep the
            // bit pattern instead of converting the number. uses_pack makes the header include the
            // helpers.
            case 19: one("asfloat(_rsx_pk4b(", 0, "))"); st.uses_pack = true; break;
            case 20: one("_rsx_up4b((", 0, ").x)"); st.uses_pack = true; break;
            case 39: one("asfloat(_rsx_pk4ub(", 0, "))"); st.uses_pack = true; break;
            case 40: one("_rsx_up4ub((", 0, ").x)"); st.uses_pack = true; break;
            case 41: one("asfloat(_rsx_pk2us(", 0, "))"); st.uses_pack = true; break;
            case 42: one("_rsx_up2us((", 0, ").x)"); st.uses_pack = true; break;
            case 36: one("asfloat(_rsx_pk2h(", 0, "))"); st.uses_pack = true; break;
            case 37: one("_rsx_up2h((", 0, ").x)"); st.uses_pack = true; break;
            case 44: one("asfloat(_rsx_pk4ub(_rsx_lin2srgb(", 0, ")))"); st.uses_pack = true; break;
            case 45: one("_rsx_srgb2lin(_rsx_up4ub((", 0, ").x))"); st.uses_pack = true; break;
            case 23: case 24: case 47: case 49: {
                char fetchbuf[1600];
                RsxText f;
                rsx_text_init(&f, fetchbuf, sizeof fetchbuf);
                fp_fetch(&f, st, op, unit, src[0], src[1]);
                std::string_view fetch(f.buf, f.len);
                // Declared outside the if because fetch may still point into it when the
                // expression is written below.
                char gammabuf[1700];
                uint32_t decoded = 0;
                // The expand bit in the instruction takes precedence: gamma decoding is then left
                // out and the result becomes v * 2 - 1.
                if (srgb != 0 && !expbit) {
                    RsxText g;
                    rsx_text_init(&g, gammabuf, sizeof gammabuf);
                    rsx_text_append(&g, "_rsx_gamma_input(");
                    rsx_text_append(&g, fetch);
                    rsx_text_append(&g, ", ");
                    rsx_text_u32(&g, srgb);
                    rsx_text_append(&g, "u)");
                    fetch = std::string_view(g.buf, g.len);
                    decoded = srgb;
                    st.uses_gamma = true;
                }
                uint32_t emask = 0;
                const char *bx2 = "false";
                if (!fp_depth_compared(st, unit)) {
                    if (expbit) {
                        emask = 15;
                        bx2 = "true";
                    } else if (expflag != 0 && ((expflag & ~decoded) & 0xF) != 0) {
                        // Components already decoded from gamma are not expanded: flags 0x1F with
                        // r, g and b decoded leave 0x18, alpha in the 16-bit form. Bit 4 selects a
                        // form and no component, hence the 0xF in the test.
                        emask = expflag & ~decoded;
                    }
                }
                if (emask != 0) {
                    rsx_text_append(&e, "_rsx_expand_input(");
                    rsx_text_append(&e, fetch);
                    rsx_text_append(&e, ", ");
                    rsx_text_u32(&e, emask);
                    rsx_text_append(&e, "u, ");
                    rsx_text_append(&e, bx2);
                    rsx_text_char(&e, ')');
                    st.uses_expand = true;
                } else {
                    rsx_text_append(&e, fetch);
                }
                break;
            }
            default:
                have = false;
                // A gamma unit read through an untranslated fetch refuses the program, whereas
                // missing sign expansion below is reported and the translation goes on with a
                // comment in place of the instruction.
                if (fp_is_fetch(op) && srgb != 0 && !expbit) {
                    if (fp_message_allowed(kMsgGamma))
                        std::fprintf(stderr, "[RSX fp] gamma fetch opcode %u unsupported on unit %u\n", op, unit);
                    out[0] = '\0';
                    return -1;
                }
                if (fp_is_fetch(op) && !fp_depth_compared(st, unit) && (expbit || expflag != 0) &&
                    fp_message_allowed(kMsgExpand))
                    std::fprintf(stderr, "[RSX fp] sign-expand fetch opcode %u unsupported on unit %u (read unexpanded)\n",
                                 op, unit);
                rsx_text_append(&body, "    /* TODO: unhandled FP opcode 0x");
                rsx_text_hex(&body, op, 2);
                rsx_text_append(&body, " (");
                rsx_text_append(&body, fp_opcode_name(op));
                rsx_text_append(&body, ") words ");
                for (int k = 0; k < 4; ++k) {
                    rsx_text_hex(&body, in.w[k], 8);
                    rsx_text_append(&body, k < 3 ? " " : " */\n");
                }
                break;
            }
            if (e.failed) {
                out[0] = '\0';
                return -1;
            }

            const bool no_reg = ((in.w[0] >> 30) & 1) != 0;
            const bool cc_update = ((in.w[0] >> 8) & 1) != 0;
            if (have && (!no_reg || cc_update)) {
                static const char *const kScale[8] = {"", " * 2.0", " * 4.0", " * 8.0", "", " * 0.5", " * 0.25", " * 0.125"};
                const char *scale = kScale[(in.w[2] >> 28) & 7];
                const bool saturate = (in.w[0] >> 31) != 0;
                const char bank = ((in.w[0] >> 7) & 1) ? 'h' : 'r';
                const uint32_t dest = (in.w[0] >> 1) & 0x3F;
                char mask[4];
                size_t mn = 0;
                for (int i = 0; i < 4; ++i)
                    if ((in.w[0] >> (9 + i)) & 1) mask[mn++] = kLetters[i];
                if (mn == 0) {
                    std::memcpy(mask, "xyzw", 4);
                    mn = 4;
                }
                const std::string_view m(mask, mn);
                auto reg = [&](RsxText *t) {
                    rsx_text_char(t, bank);
                    rsx_text_char(t, '[');
                    rsx_text_u32(t, dest);
                    rsx_text_append(t, "].");
                    rsx_text_append(t, m);
                };
                rsx_text_append(&body, "    { float4 _v = (float4)(");
                rsx_text_append(&body, e.buf, e.len);
                rsx_text_char(&body, ')');
                rsx_text_append(&body, scale);
                rsx_text_char(&body, ';');
                // Clamping follows the scale: 0.3 scaled by 4 is 1.2 and ends as 1.0.
                if (saturate) rsx_text_append(&body, " _v = saturate(_v);");
                if (!no_reg && cond == 7 && !cc_update) {
                    rsx_text_char(&body, ' ');
                    reg(&body);
                    rsx_text_append(&body, " = _v.");
                    rsx_text_append(&body, m);
                    rsx_text_append(&body, "; }\n");
                } else {
                    rsx_text_char(&body, '\n');
                    if (no_reg) {
                        rsx_text_append(&body, "      cc");
                        rsx_text_u32(&body, updated);
                        rsx_text_char(&body, '.');
                        rsx_text_append(&body, m);
                        rsx_text_append(&body, " = _v.");
                        rsx_text_append(&body, m);
                        rsx_text_append(&body, ";\n");
                    } else {
                        if (cond == 7) {
                            rsx_text_append(&body, "      ");
                            reg(&body);
                            rsx_text_append(&body, " = _v.");
                            rsx_text_append(&body, m);
                            rsx_text_append(&body, ";\n");
                        } else if (cond == 0) {
                            rsx_text_append(&body, "      /* exec_if=none: write suppressed */\n");
                        } else {
                            // _p holds 1 or 0 per component, so components that fail the test keep
                            // the register's old value.
                            rsx_text_append(&body, "      float4 _p = (float4)((cc");
                            rsx_text_u32(&body, tested);
                            rsx_text_append(&body, ").");
                            rsx_text_append(&body, cswz, 4);
                            rsx_text_char(&body, ' ');
                            rsx_text_append(&body, kCompare[cond]);
                            rsx_text_append(&body, " (float4)0.0);\n      ");
                            reg(&body);
                            rsx_text_append(&body, " = (_p.");
                            rsx_text_append(&body, m);
                            rsx_text_append(&body, " != 0.0) ? _v.");
                            rsx_text_append(&body, m);
                            rsx_text_append(&body, " : ");
                            reg(&body);
                            rsx_text_append(&body, ";\n");
                        }
                        // The condition register is taken from the register after the write, so a
                        // component the test held back contributes its old value.
                        if (cc_update) {
                            rsx_text_append(&body, "      cc");
                            rsx_text_u32(&body, updated);
                            rsx_text_char(&body, '.');
                            rsx_text_append(&body, m);
                            rsx_text_append(&body, " = ");
                            reg(&body);
                            rsx_text_append(&body, ";\n");
                        }
                    }
                    rsx_text_append(&body, "    }\n");
                }
                if (!no_reg && cond != 0) {
                    // Registers that can be colour outputs: r0, r2, r3, r4 or h0, h4, h6, h8. A
                    // conditional write counts, since it may happen; condition 0 does not. The
                    // table must match the one used for the outputs below.
                    static const uint32_t kColourRegs[2][4] = {{0, 2, 3, 4}, {0, 4, 6, 8}};
                    const int hb = bank == 'h' ? 1 : 0;
                    for (int i = 0; i < 4; ++i)
                        if (kColourRegs[hb][i] == dest) st.wrote[hb][i] = true;
                }
            }
        }

        // Instruction numbers start at 0 and count flow control as well. The copy is placed inside
        // the block the instruction is in, so _rsx_dbg stays zero for a pixel that does not pass
        // there.
        if (debug && instruction == dbg.instruction) {
            rsx_text_append(&body, "    _rsx_dbg = (float4)((");
            rsx_text_char(&body, dbg.bank);
            rsx_text_char(&body, '[');
            rsx_text_u32(&body, dbg.index);
            rsx_text_append(&body, "])");
            rsx_text_append(&body, dbg.swizzle);
            rsx_text_append(&body, ");\n");
            debug_reached = true;
        }
        ++instruction;
    }
    // Closes blocks whose end lies at or beyond the end of the program, an offset the loop above
    // does not visit.
    while (depth > 0) {
        rsx_text_append(&body, "    }\n");
        --depth;
    }
    if (!st.table && constant_count != nullptr) *constant_count = const_index;

    // Outputs.
    const bool half_bank = shader_control == -1 ? (st.wrote[1][0] && !st.wrote[0][0])
                                                : ((shader_control & 0x40) == 0);
    // Without a control word (-1), half registers are used just when h0 was written and r0 was
    // not. Otherwise bit 0x40 decides: clear means h.
    const int hb = half_bank ? 1 : 0;
    static const uint32_t kColourRegs[2][4] = {{0, 2, 3, 4}, {0, 4, 6, 8}};
    // The highest colour register written sets the count, so a gap is filled: writes to r0 and r3
    // alone give three outputs, the middle one reading r2, which is zero.
    const uint32_t outputs = st.wrote[hb][3] ? 4 : st.wrote[hb][2] ? 3 : st.wrote[hb][1] ? 2 : 1;
    const bool depth_out = shader_control != -1 && (shader_control & 0xE) != 0;
    const char bankc = half_bank ? 'h' : 'r';
    // Overwrites register 0 of both banks last, so the first colour output shows the chosen
    // register whichever bank is used.
    if (debug) rsx_text_append(&body, "    { float4 _d = _rsx_dbg; _d.w = 1.0; r[0] = _d; h[0] = _d; }\n");
    if (outputs == 1 && !depth_out) {
        rsx_text_append(&body, "    float4 _o = ");
        rsx_text_char(&body, bankc);
        // A NaN is not equal to itself, so the comparison turns NaN components into 0.
        // rsx_fp_inject_alpha_test looks for this form of return line and closing brace.
        rsx_text_append(&body, "[0];\n    return (_o == _o) ? _o : (float4)0;\n}\n");
    } else {
        rsx_text_append(&body, "    PSOutput _out;\n");
        for (uint32_t i = 0; i < outputs; ++i) {
            rsx_text_append(&body, "    float4 _o");
            rsx_text_u32(&body, i);
            rsx_text_append(&body, " = ");
            rsx_text_char(&body, bankc);
            rsx_text_char(&body, '[');
            rsx_text_u32(&body, kColourRegs[hb][i]);
            rsx_text_append(&body, "];\n    _out.t");
            rsx_text_u32(&body, i);
            rsx_text_append(&body, " = (_o");
            rsx_text_u32(&body, i);
            rsx_text_append(&body, " == _o");
            rsx_text_u32(&body, i);
            rsx_text_append(&body, ") ? _o");
            rsx_text_u32(&body, i);
            rsx_text_append(&body, " : (float4)0;\n");
        }
        if (depth_out)
            rsx_text_append(&body, "    float _d = r[1].z;\n    _out.depth = (_d == _d) ? saturate(_d) : 0.0;\n");
        rsx_text_append(&body, "    return _out;\n}\n");
    }
    if (debug && fp_message_allowed(kMsgDebug, 8))
        std::fprintf(stderr, "[RSX fp] RSX_FP_DEBUG %016llx: %s after instruction %ld%s\n",
                     static_cast<unsigned long long>(dbg.hash), dbg.spec, dbg.instruction,
                     debug_reached ? "" : " not reached (program is shorter)");
    if (body.failed) {
        out[0] = '\0';
        return -1;
    }

    // The header, in front of the body.
    FpStorage *fs = fp_storage();
    RsxText h;
    rsx_text_init(&h, fs->header, sizeof fs->header);
    rsx_text_append(&h, "struct PSInput {\n"
                        "    float4 position : SV_POSITION; float4 col0 : COLOR0; float4 col1 : COLOR1;\n"
                        "    float4 fog : FOG;\n"
                        "    float4 tc0:TEXCOORD0; float4 tc1:TEXCOORD1; float4 tc2:TEXCOORD2; float4 tc3:TEXCOORD3;\n"
                        "    float4 tc4:TEXCOORD4; float4 tc5:TEXCOORD5; float4 tc6:TEXCOORD6; float4 tc7:TEXCOORD7;\n");
    // The optional inputs are found by searching the body text, so these names must match kInputs.
    if (fp_text_contains(body, 0, "input.tc8") || fp_text_contains(body, 0, "input.tc9"))
        rsx_text_append(&h, "    float4 tc8:TEXCOORD8; float4 tc9:TEXCOORD9;\n");
    if (fp_text_contains(body, 0, "input._rsx_front")) rsx_text_append(&h, "    bool _rsx_front : SV_IsFrontFace;\n");
    rsx_text_append(&h, "};\n");
    // With RSX_FRAGCOORD_W_IS_RCP defined, position.w is already the reciprocal and is used as it
    // is; otherwise it is inverted.
    if (fp_text_contains(body, 0, "_rsx_inv_w("))
        rsx_text_append(&h, "#ifdef RSX_FRAGCOORD_W_IS_RCP\n#define _rsx_inv_w(p) ((p).w)\n#else\n"
                            "#define _rsx_inv_w(p) (1.0 / (p).w)\n#endif\n");
    if (fp_any_cube3d(st)) {
        for (uint32_t u = 0; u < 16; ++u) {
            rsx_text_append(&h, ((cube_mask >> u) & 1) ? "TextureCube" : ((volume_mask >> u) & 1) ? "Texture3D  " : "Texture2D  ");
            rsx_text_append(&h, " rsx_tex");
            rsx_text_u32(&h, u);
            rsx_text_append(&h, " : register(t");
            rsx_text_u32(&h, u);
            rsx_text_append(&h, ");\n");
        }
    } else {
        rsx_text_append(&h, "Texture2D    rsx_tex[16] : register(t0);\n");
    }
    rsx_text_append(&h, "SamplerState rsx_samp[16] : register(s0);\n");
    if (st.table) {
        rsx_text_append(&h, "cbuffer PSConstants : register(b1) {\n    float4 fp_constants[");
        // HLSL does not accept an array of size 0. fp_alpha follows the array, so its byte offset
        // is 16 x the size: 48 for three constants.
        rsx_text_u32(&h, table_count > 0 ? table_count : 1);
        rsx_text_append(&h, "];\n    float4 fp_alpha;\n};\n");
    }
    // The shadow functions use the textures and samplers, so they have to follow the declarations
    // above.
    if (depth_compare != nullptr)
        for (uint32_t u = 0; u < 16; ++u)
            if (((sampled >> u) & 1) && depth_compare[u].kind != 0) fp_shadow_function(&h, st, u);
    if (st.uses_gamma) rsx_text_append(&h, kGammaFunction);
    if (st.uses_expand) rsx_text_append(&h, kExpandFunction);
    if (st.uses_pack) rsx_text_append(&h, kPackFunctions);
    // Must test the same condition as the body's ending, which returns either a float4 or a
    // PSOutput.
    if (outputs == 1 && !depth_out) {
        rsx_text_append(&h, "float4 main(PSInput input) : SV_TARGET {\n");
    } else {
        rsx_text_append(&h, "struct PSOutput {\n");
        for (uint32_t i = 0; i < outputs; ++i) {
            rsx_text_append(&h, "    float4 t");
            rsx_text_u32(&h, i);
            rsx_text_append(&h, " : SV_TARGET");
            rsx_text_u32(&h, i);
            rsx_text_append(&h, ";\n");
        }
        if (depth_out) rsx_text_append(&h, "    float depth : SV_Depth;\n");
        rsx_text_append(&h, "};\nPSOutput main(PSInput input) {\n");
    }
    // The comparison keeps one byte for the terminator.
    if (h.failed || h.len + body.len >= out_size) {
        out[0] = '\0';
        return -1;
    }
    // The regions overlap, hence memmove, and it must run before the header overwrites the start
    // of the body. The extra byte is the terminator.
    std::memmove(out + h.len, out, body.len + 1);
    std::memcpy(out, h.buf, h.len);
    return static_cast<int>(instruction);
}

int rsx_fp_to_hlsl(const void *program, size_t length, int64_t shader_control, uint32_t cube_mask,
                   const RsxDepthCompareUnit *depth_compare, char *out, size_t out_size,
                   uint32_t *constant_count) {
    return rsx_fp_translate(program, length, shader_control, cube_mask, 0, 1, depth_compare, nullptr,
                            nullptr, out, out_size, constant_count);
}

// Replaces the final return of a translated shader with an alpha test. Returns 1 when the text was
// changed, 0 when alpha_func is outside 0x200 to 0x206 and no test is added, and -1, leaving the
// text untouched, when it lacks the expected ending or the result does not fit.
int rsx_fp_inject_alpha_test(char *text, size_t capacity, uint32_t alpha_func, float alpha_ref) {
    if (text == nullptr || capacity == 0) return -1;
    if (alpha_func < 0x200 || alpha_func > 0x206) return 0;
    const size_t len = strnlen(text, capacity);
    if (len >= capacity) return -1;
    const std::string_view t(text, len);
    const size_t ret = t.rfind("    return ");
    if (ret == std::string_view::npos) return -1;
    // 11 is the length of the four spaces and the word return with its space. The last match is
    // main's, because the helper functions stand in front of it.
    const size_t expr_start = ret + 11;
    const size_t close = t.find(";\n}\n", expr_start);
    if (close == std::string_view::npos) return -1;
    const size_t expr_len = close - expr_start;
    if (expr_len < 1 || expr_len > 95) return -1;
    // A reference the shader cannot spell would compile to nothing.
    if (!std::isfinite(alpha_ref)) return -1;
    const bool multi = t.find("struct PSOutput") != std::string_view::npos;
    static const char *const kCmp[7] = {"", "<", "==", "<=", ">", "!=", ">="};
    char piece[640];
    RsxText p;
    rsx_text_init(&p, piece, sizeof piece);
    rsx_text_append(&p, "    ");
    rsx_text_append(&p, multi ? "PSOutput" : "float4");
    rsx_text_append(&p, " _rsx_out = ");
    rsx_text_append(&p, t.substr(expr_start, expr_len));
    rsx_text_append(&p, ";\n    const float _rsx_alpha_ref = ");
    rsx_text_g(&p, alpha_ref, 9);
    // For 0x204 this gives if (!(_rsx_out.a > _rsx_alpha_ref)) discard. 0x200 becomes !(false),
    // which discards every pixel.
    rsx_text_append(&p, ";\n    if (!(");
    if (alpha_func == 0x200) {
        rsx_text_append(&p, "false");
    } else {
        rsx_text_append(&p, multi ? "_rsx_out.t0.a" : "_rsx_out.a");
        rsx_text_char(&p, ' ');
        rsx_text_append(&p, kCmp[alpha_func - 0x200]);
        rsx_text_append(&p, " _rsx_alpha_ref");
    }
    rsx_text_append(&p, ")) discard;\n    return _rsx_out;\n}\n");
    if (p.failed || p.len > 511 || ret + p.len >= capacity) return -1;
    // Overwrites from the old return to the end of the text; the size check above left room for
    // the terminator copied with it.
    std::memcpy(text + ret, p.buf, p.len + 1);
    return 1;
}

void rsx_fp_reset_for_tests() {
    g_kdbg.store(-1);
    g_kdbg_calls.store(0);
    g_debug_state.store(-1);
    for (auto &m : g_messages) m.store(0);
}
