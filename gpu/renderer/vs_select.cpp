// Vertex-shader selection: each distinct RSX vertex program becomes one compiled shader in a table
// of 512, found again by the hash of its microcode and its start slot (programs with flow control
// translate differently from another start slot, since branch targets rebase on it). A program's
// text is translated for exactly the attributes it reads, and the compiled SPIR-V comes from the VS
// local shader cache when the text was compiled in an earlier run.
//
// Beside the table, the main vertex shader (the whole microcode image, all sixteen inputs) with the
// two fixed pipelines around it, textured coverage and plain colour, and their strip-cut variants:
// the replay's road for draws without a pipeline of their own.
#include "gpu/renderer/draw_path.h"

#include "gpu/gfx/gfx_compile.h"
#include "gpu/renderer/shader_cache.h"
#include "gpu/rsx/rsx_state.h"
#include "gpu/rsx/rsx_vp.h"
#include "runtime/diag/perf.h"
#include "runtime/env_switch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

// Turns the current RSX vertex program into an index into g_vs_table, or -1 when it yields no
// shader. vs_select tries a one-entry memo first; on a miss select_uncached hashes the microcode,
// searches the table and otherwise translates the program, fetches or compiles its SPIR-V and
// fills an entry. The table's generation moves when entries shift, when the table is emptied and
// when the main shader is rebuilt, so a remembered index holds only while the generation is
// unchanged. The memo, the text buffer and the main attempt are unlocked statics, so selection
// must run on one thread at a time.
VertexShaderTable g_vs_table;
MainVertexShader g_main_vs;
DrawPathTimes g_draw_time;

// Opaque vertex colour. PSIn has to keep the same semantics and order as the vertex shader's
// output, and TEXTURED_PS_TEXT repeats the same struct, so a change to the interpolants touches
// both texts.
const char *const VP_COLOUR_PS_TEXT =
    "struct PSIn{ float4 pos:SV_Position; float4 col0:COLOR0; float4 col1:COLOR1; float4 fog:FOG;\n"
    "  float4 t0:TEXCOORD0; float4 t1:TEXCOORD1; float4 t2:TEXCOORD2; float4 t3:TEXCOORD3;\n"
    "  float4 t4:TEXCOORD4; float4 t5:TEXCOORD5; float4 t6:TEXCOORD6; float4 t7:TEXCOORD7; };\n"
    "float4 main(PSIn i):SV_TARGET{ return float4(i.col0.rgb, 1); }\n";

void vertex_decode_reset_switches();
void draw_constants_reset_switches();
void draw_records_reset_switches();
void index_pipeline_reset_switches();
void pso_keys_reset_switches();

namespace {

// The red channel sampled at t0 acts as a coverage mask: a sample of exactly 0.5 is discarded,
// anything above it is drawn opaque in the vertex colour.
constexpr const char *TEXTURED_PS_TEXT =
    "Texture2D tex : register(t0); SamplerState smp : register(s0);\n"
    "struct PSIn{ float4 pos:SV_Position; float4 col0:COLOR0; float4 col1:COLOR1; float4 fog:FOG;\n"
    "  float4 t0:TEXCOORD0; float4 t1:TEXCOORD1; float4 t2:TEXCOORD2; float4 t3:TEXCOORD3;\n"
    "  float4 t4:TEXCOORD4; float4 t5:TEXCOORD5; float4 t6:TEXCOORD6; float4 t7:TEXCOORD7; };\n"
    "float4 main(PSIn i):SV_TARGET{ float cov = tex.Sample(smp, i.t0.xy).r;\n"
    "  if (cov <= 0.5) discard; return float4(i.col0.rgb, 1); }\n";

constexpr size_t MAIN_TEXT_CAPACITY = 65536;

// The switch caches start at -1, meaning the environment has not been consulted yet.
std::atomic<int64_t> s_perf{-1};
std::atomic<int> s_start_off{-1};
std::atomic<int> s_compact{-1};
std::atomic<int> s_bypass{-1};
std::atomic<int> s_dump{-1};
std::atomic<int> s_w_one{-1};
// Needs two negative states: -2 means RSX_DBG_VP has not been read, -1 means it was read and is
// unset. Zero and above is the address to match.
std::atomic<int64_t> s_dbg_vp{-2};
std::atomic<uint32_t> s_fail_prints{0};
std::atomic<uint32_t> s_cached_prints{0};
std::atomic<uint32_t> s_dumps{0};
std::atomic<bool> s_duck_written{false};

// Key and result of the last selection. The key holds the load counter and not the microcode
// itself, so a hit depends on vp_words_loaded changing whenever the program's words do.
struct SelectMemo {
    const RsxState *state;
    uint32_t words_loaded;
    uint32_t generation;
    uint32_t start_slot;
    uint32_t high_water;
    int answer;
};
SelectMemo s_memo;

// A failed main-shader attempt waits for another program before it is tried again.
struct MainAttempt {
    // Separates the initial state from a real attempt, whose two key fields could otherwise
    // compare equal to zeros.
    bool tried;
    uint32_t high_water;
    uint32_t words_loaded;
};
MainAttempt s_main_attempt;

// One buffer, allocated on first use and shared by every per-draw translation, so a text is valid
// only until the next one is written. compile_main_for allocates its own buffer instead.
char *text_buffer() {
    static std::unique_ptr<char[]> buf(new char[VS_TEXT_CAPACITY]);
    return buf.get();
}

// On failure *code is left untouched and the messages are handed over if the caller gave a string;
// on success *messages is not written, so it may still hold older text.
bool compile_hlsl(const char *text, size_t length, const char *name, const char *target, std::vector<uint32_t> *code,
                  std::string *messages) {
    GfxCompileRequest r;
    r.text = text;
    r.length = length;
    r.source_name = name;
    r.entry = "main";
    r.target = target;
    GfxCompiledShader out;
    if (gfx_compile_hlsl(r, &out) != 0) {
        if (messages != nullptr) *messages = out.messages;
        return false;
    }
    *code = std::move(out.spirv);
    return true;
}

// The replaced pipeline may still be referenced by the command list being recorded or a frame in
// flight: it waits on the record parity's retention list.
void retire(GfxPipeline **p) {
    if (*p == nullptr) return;
    // On success retain_in_flight takes over the reference and clears *p itself. On 0 the
    // reference still belongs to the caller and is dropped here, so either way *p ends null and
    // can receive a new pipeline.
    if (retain_in_flight(p, nullptr) == 0) {
        gfx_pipeline_release(*p);
        *p = nullptr;
    }
}

// Replaces every occurrence in place. With pad set, a shorter replacement is filled with blanks to
// the length of the original. The search resumes behind the inserted text, so a replacement that
// contains the pattern is not matched again.
void replace_text(char *text, size_t capacity, const char *from, const char *to, bool pad) {
    size_t flen = std::strlen(from);
    size_t tlen = std::strlen(to);
    std::string repl(to);
    if (pad && tlen < flen) repl.append(flen - tlen, ' ');
    size_t len = std::strlen(text);
    char *at = text;
    while ((at = std::strstr(at, from)) != nullptr) {
        // The extra 1 is the terminator. When the result would not fit, the work stops here and
        // replacements already made stay in the text.
        if (len - flen + repl.size() + 1 > capacity) return;
        // The tail moves before the replacement is written, since a longer replacement would
        // overwrite it; the count includes the terminating zero.
        std::memmove(at + repl.size(), at + flen, len - static_cast<size_t>(at - text) - flen + 1);
        std::memcpy(at, repl.data(), repl.size());
        len = len - flen + repl.size();
        at += repl.size();
    }
}

void dump_translation(const char *text, int instructions) {
    if (!env_switch_present(&s_dump, "VP_DUMP")) return;
    uint32_t n = s_dumps.fetch_add(1);
    if (n >= 4) return;
    // The first dump truncates the file left by an earlier run and the next three append, so it
    // holds at most four programs.
    if (std::FILE *f = std::fopen("vp2_dump.hlsl", n == 0 ? "w" : "a")) {
        std::fprintf(f, "/* per-draw VS hash pending, %d instrs */%s%s", instructions, text, "\n");
        std::fclose(f);
    }
}

void duck_translation(const RsxState *st, const char *text, int instructions) {
    int64_t v = s_dbg_vp.load(std::memory_order_relaxed);
    if (v == -2) {
        const char *e = std::getenv("RSX_DBG_VP");
        v = e != nullptr ? static_cast<int64_t>(std::strtoul(e, nullptr, 16)) : -1;
        s_dbg_vp.store(v);
    }
    // Written once, for the first newly translated program seen while texture 0 sits at the
    // requested address. Programs already in the table never get here.
    if (v < 0 || s_duck_written.load() || g_renderer.textures[0].data_address != static_cast<uint64_t>(v)) return;
    s_duck_written.store(true);
    if (std::FILE *f = std::fopen("duck_vp.hlsl", "w")) {
        std::fprintf(f, "/* duck VP, %d instrs, tex0=0x%X */%s", instructions, g_renderer.textures[0].data_address, text);
        std::fclose(f);
    }
    std::fprintf(stderr, "[DUCKVP] wrote duck_vp.hlsl (%d instrs)%c", instructions, '\n');
    (void)st;
}

// The elements array comes from the caller because the description refers to it and must not
// outlive it. Each attribute is a four-float vector at 16 * i, so attribute 3 starts at byte 48
// and a whole vertex takes 256 bytes.
GfxGraphicsPipelineDesc main_pipeline_desc(const std::vector<uint32_t> &vs, const std::vector<uint32_t> &ps,
                                           GfxInputElement elements[16]) {
    static const char *const kAttr = "ATTR";
    for (uint32_t i = 0; i < 16; ++i)
        elements[i] = GfxInputElement{kAttr, i, GFX_FORMAT_R32G32B32A32_FLOAT, 0, 16 * i, GFX_INPUT_PER_VERTEX, 0};
    return fixed_pipeline_desc(g_renderer.vp_root, {vs.data(), vs.size() * 4}, {ps.data(), ps.size() * 4},
                               {elements, 16}, 1);
}

void print_layer_messages() {
    for (const GfxDebugMessage &m : gfx_debug_take_messages()) std::printf("[VP][DBG] %s\n", m.text.c_str());
}

void compile_main_for(const RsxState *st) {
    RendererBackend &b = g_renderer;
    MainVertexShader &m = g_main_vs;
    // One instruction is 16 bytes, so a high-water mark of 15 or less holds no complete
    // instruction.
    if (st == nullptr || st->vp_high_water <= 15 || b.vp_root == nullptr) return;
    const uint32_t hw = std::min<uint32_t>(st->vp_high_water, RSX_VP_MICROCODE_BYTES);
    if (s_main_attempt.tried && s_main_attempt.high_water == hw && s_main_attempt.words_loaded == st->vp_words_loaded)
        return;
    // Recorded before the work starts, so every early return below counts as an attempt and the
    // same program is not translated again each frame. A changed length or load counter opens the
    // way for another try.
    s_main_attempt = MainAttempt{true, hw, st->vp_words_loaded};
    std::unique_ptr<char[]> text(new char[MAIN_TEXT_CAPACITY]);
    int n = rsx_vp_to_hlsl(st->vp_microcode, hw, 0, text.get(), MAIN_TEXT_CAPACITY);
    if (n < 1) {
        std::printf("[VP] decompile failed (%d)\n", n);
        m.program_length = hw;
        return;
    }
    size_t len = std::strlen(text.get());
    uint32_t uses_low = vs_uses_low_constants(text.get(), len);
    if (env_switch_present(&s_dump, "VP_DUMP")) {
        if (std::FILE *f = std::fopen("vp_dump.hlsl", "w")) {
            std::fputs(text.get(), f);
            std::fclose(f);
        }
        std::printf("[VP] dumped vp_dump.hlsl (%d instrs)\n", n);
        std::printf("[VPRAW] first 3 instrs (%u ucode bytes):\n", hw);
        // Only whole instructions are printed: with 40 bytes loaded the loop stops after two.
        for (uint32_t i = 0; i < 3 && (i + 1) * 16 <= hw; ++i) {
            const uint8_t *d = st->vp_microcode + 16 * i;
            std::printf("[VPRAW]  d0=%02X%02X%02X%02X d1=%02X%02X%02X%02X d2=%02X%02X%02X%02X d3=%02X%02X%02X%02X\n", d[0],
                        d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13], d[14], d[15]);
        }
    }
    std::vector<uint32_t> vs;
    std::vector<uint32_t> ps;
    std::string msg;
    if (!compile_hlsl(text.get(), len, "vp", "vs_5_0", &vs, &msg)) {
        std::printf("[VP] VS compile FAIL: %s\n", msg.empty() ? "?" : msg.c_str());
        m.program_length = hw;
        return;
    }
    if (!compile_hlsl(TEXTURED_PS_TEXT, std::strlen(TEXTURED_PS_TEXT), "vpps", "ps_5_0", &ps, &msg)) {
        std::printf("[VP] PS compile FAIL: %s\n", msg.empty() ? "?" : msg.c_str());
        m.program_length = hw;
        return;
    }
    // The description keeps pointers into vs, ps, colour_ps and this array, so all of them have to
    // live until the last pipeline below is created.
    GfxInputElement elements[16];
    GfxGraphicsPipelineDesc d = main_pipeline_desc(vs, ps, elements);
    retire(&m.textured);
    int32_t hr = pso_library_create(&d, 2, &m.textured);
    // The strip variants reuse the description while it still carries the textured pixel shader;
    // index 0 selects their half of the strip array. Afterwards d.ps is swapped for the colour
    // shader and index 1 is used.
    if (hr >= 0) vp_strip_pipelines(&d, 0);
    std::vector<uint32_t> colour_ps;
    // A colour failure does not stop the main shader: readiness below depends on the textured
    // pipeline alone.
    if (compile_hlsl(VP_COLOUR_PS_TEXT, std::strlen(VP_COLOUR_PS_TEXT), "vppsc", "ps_5_0", &colour_ps, &msg)) {
        d.ps = {colour_ps.data(), colour_ps.size() * 4};
        retire(&m.colour);
        int32_t chr = pso_library_create(&d, 2, &m.colour);
        if (chr >= 0) {
            vp_strip_pipelines(&d, 1);
            std::printf("[VP] colour pipeline ready\n");
        } else {
            std::printf("[VP] colour PSO FAIL (0x%08lX)\n", static_cast<unsigned long>(static_cast<uint32_t>(chr)));
        }
    }
    m.bytecode = std::move(vs);
    m.text_hash = fnv1a64(text.get(), len);
    m.highest_constant = vs_highest_constant(text.get(), len);
    m.uses_low_constants = uses_low;
    // Tells holders of a remembered selection, including the memo in vs_select, that the main
    // shader has changed.
    g_vs_table.generation++;
    m.program_length = hw;
    if (hr >= 0) {
        m.ready = 1;
        std::printf("[VP] pipeline ready (%d instrs)\n", n);
    } else {
        std::printf("[VP] PSO creation FAIL (0x%08lX)\n", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
        print_layer_messages();
    }
}

// Steps 3 to 15 of a selection that missed the memo.
int select_uncached(const RsxState *st) {
    const uint32_t hw = std::min<uint32_t>(st->vp_high_water, RSX_VP_MICROCODE_BYTES);
    if (hw <= 15) return -1;
    // Start slots count instructions, so slot 20 begins at byte 320. A start at or beyond the
    // loaded bytes falls back to 0, which is why the slot is derived again from start further
    // down.
    uint32_t start = env_switch_present(&s_start_off, "VP_START_OFF") ? 0 : 16u * st->vp_start_slot;
    if (start >= hw) start = 0;
    const uint8_t *program = st->vp_microcode + start;
    int count = rsx_vp_instruction_count(program, hw - start);
    // Limits the hash to the program itself: 10 counted instructions give 160 bytes, and whatever
    // lies behind them cannot make the same program look new. Without a usable count, everything
    // up to the high-water mark is taken.
    uint32_t bytes = count > 0 ? static_cast<uint32_t>(count) * 16 : hw - start;
    uint32_t hash = fnv1a32(program, bytes);
    // Keeps 0 out of the table, so no filled entry carries a zero hash.
    if (hash == 0) hash = 1;
    const uint32_t slot = start / 16;
    VertexShaderTable &t = g_vs_table;
    for (uint32_t i = 0; i < t.count; ++i)
        if (t.entries[i].ucode_hash == hash && t.entries[i].start_slot == slot) return static_cast<int>(i);

    RsxVpInputScan scan{0xFFFF, 0};
    uint32_t mask = 0xFFFF;
    // A failed or unsupported scan keeps all sixteen attributes, which costs fetches but leaves
    // out nothing the program may read.
    if (rsx_vp_scan_inputs(program, bytes, &scan) >= 0 && scan.supported != 0) mask = scan.input_mask & 0xFFFF;
    if (!env_switch_default_on(&s_compact, "VP_COMPACT")) mask = 0xFFFF;
    // The bypass text reads v[0], so attribute 0 must be declared even if the program ignores it:
    // a mask of 0x0108 becomes 0x0109, with attributes 0, 3 and 8 at locations 0, 1 and 2.
    if (env_switch_present(&s_bypass, "VP_BYPASS")) mask |= 1u;
    // The text declares exactly the mask's attributes, at locations 0, 1, ... in attribute order:
    // the decoded layout of that mask.
    char *text = text_buffer();
    int n = rsx_vp_translate(program, bytes, slot, 0, 1, mask, text, VS_TEXT_CAPACITY);
    if (n <= 0) return -1;
    dump_translation(text, n);
    duck_translation(st, text, n);
    // Both strings are 14 characters long, thanks to the trailing blank, so no padding is needed.
    // The pattern must equal the translator's output character for character; otherwise the text
    // is compiled unchanged.
    if (env_switch_present(&s_w_one, "VP_W_ONE")) replace_text(text, VS_TEXT_CAPACITY, "o[0].w = _v.w;", "o[0].w = 1.0; ", false);
    if (env_switch_present(&s_bypass, "VP_BYPASS"))
        replace_text(text, VS_TEXT_CAPACITY, "Out.pos = float4(_p.xyz * vp_posscale.xyz + _p.w * vp_posoffset.xyz, _p.w);",
                     "Out.pos = float4(v[0].xy * 0.5, 0.5, 1.0);", true);
    size_t len = std::strlen(text);
    // Taken after the switches have edited the text, so a shader altered for debugging gets its
    // own key in the cache that outlives the run.
    uint64_t text_hash = fnv1a64(text, len);

    std::vector<uint32_t> code;
    uint32_t cached_size = 0;
    const uint8_t *cached = shader_cache_lookup(&g_vs_cache, text_hash, &cached_size);
    // SPIR-V is a stream of 32-bit words, so a cached blob whose size is not a multiple of 4 is
    // passed over and the text compiled again.
    if (cached != nullptr && cached_size % 4 == 0) {
        code.resize(cached_size / 4);
        std::memcpy(code.data(), cached, cached_size);
    } else {
        busy_span_enter();
        double ts = stall_trace_begin();
        bool ok = compile_hlsl(text, len, "guest_vp2", "vs_5_0", &code, nullptr);
        stall_trace_end("vs-compile", ts, hash);
        // Both spans close before the result is checked, so the failure return leaves neither of
        // them open.
        busy_span_leave();
        if (!ok) {
            if (s_fail_prints.fetch_add(1) < 4) std::printf("[VP] per-draw VS compile FAIL (hash=0x%08X)\n", hash);
            return -1;
        }
        // Appended only when the key was absent; a blob rejected for its size is not added a
        // second time under the same key.
        if (cached == nullptr &&
            shader_cache_append(&g_vs_cache, text_hash, code.data(), static_cast<uint32_t>(code.size() * 4)) == 1)
            shader_cache_schedule_write(&g_vs_cache);
    }

    uint32_t pos;
    if (t.count < VS_TABLE_CAPACITY) {
        pos = t.count++;
    } else {
        // A full table drops its oldest entry, by insertion and not by last use. Every remaining
        // entry moves down one, so index 7 becomes 6, and the generation must change to invalidate
        // remembered indices.
        std::move(&t.entries[1], &t.entries[VS_TABLE_CAPACITY], &t.entries[0]);
        t.generation++;
        pos = VS_TABLE_CAPACITY - 1;
    }
    VertexShaderEntry &e = t.entries[pos];
    e.ucode_hash = hash;
    e.start_slot = slot;
    e.text_hash = text_hash;
    e.bytecode = std::move(code);
    e.input_mask = mask;
    e.highest_constant = vs_highest_constant(text, len);
    e.uses_low_constants = vs_uses_low_constants(text, len);
    if (s_cached_prints.fetch_add(1) < 6)
        std::printf("[VP] per-draw VS cached (hash=0x%08X, %d instrs, slot %d)\n", hash, n, static_cast<int>(pos));
    // Runs only after a new entry was stored, not on table hits. It may raise the generation,
    // which vs_select allows for by reading it afterwards.
    if (g_main_vs.ready == 0 && hw >= 16) compile_main_for(st);
    return static_cast<int>(pos);
}

// Where the shader's own text begins: the constant-buffer declaration above it names vp_c[512].
const char *body_of(const char *text, size_t length, size_t *rest) {
    std::string_view t(text, length);
    size_t at = t.find("VSOutput main(");
    // Without the marker the whole text is searched, declaration included, so vs_highest_constant
    // then meets vp_c[512] and answers 511.
    if (at == std::string_view::npos) at = 0;
    *rest = length - at;
    return text + at;
}

}  // namespace

bool renderer_perf_enabled() {
    int64_t v = s_perf.load(std::memory_order_relaxed);
    if (v < 0) {
        const char *e = std::getenv("PERF");
        v = e != nullptr && std::atoi(e) != 0 ? 1 : 0;
        s_perf.store(v, std::memory_order_relaxed);
    }
    return v != 0;
}

void draw_path_reset_switches_for_tests() {
    s_perf.store(-1);
    for (std::atomic<int> *s : {&s_start_off, &s_compact, &s_bypass, &s_dump, &s_w_one}) s->store(-1);
    s_dbg_vp.store(-2);
    s_fail_prints.store(0);
    s_cached_prints.store(0);
    s_dumps.store(0);
    s_duck_written.store(false);
    vertex_decode_reset_switches();
    draw_constants_reset_switches();
    draw_records_reset_switches();
    index_pipeline_reset_switches();
    pso_keys_reset_switches();
}

// Returns the largest literal index into vp_c, or -1 when the body uses none. An index that is not
// a plain number could reach any constant, so it yields 511, the last one.
int32_t vs_highest_constant(const char *text, size_t length) {
    size_t rest = 0;
    const char *p = body_of(text, length, &rest);
    const char *end = p + rest;
    int32_t best = -1;
    static const char kTag[] = "vp_c[";
    for (const char *at = p; at + 5 <= end;) {
        const char *hit = static_cast<const char *>(memmem(at, static_cast<size_t>(end - at), kTag, 5));
        if (hit == nullptr) break;
        const char *d = hit + 5;
        uint32_t v = 0;
        const char *digits = d;
        while (d < end && *d >= '0' && *d <= '9' && v <= 511) v = v * 10 + static_cast<uint32_t>(*d++ - '0');
        // Digits stop being read once v exceeds 511, so v cannot overflow: 512 is read in full and
        // rejected here, while 5120 stops at 512 with a digit where the bracket should be.
        if (d == digits || d >= end || *d != ']' || v > 511) return 511;
        best = std::max<int32_t>(best, static_cast<int32_t>(v));
        at = d;
    }
    return best;
}

uint32_t vs_uses_low_constants(const char *text, size_t length) {
    size_t rest = 0;
    const char *p = body_of(text, length, &rest);
    // The closing bracket is part of each pattern, so vp_c[1] does not match vp_c[12]. All four
    // are 7 characters, the length given to memmem.
    static const char *const kLow[4] = {"vp_c[0]", "vp_c[1]", "vp_c[2]", "vp_c[3]"};
    for (const char *k : kLow)
        if (memmem(p, rest, k, 7) != nullptr) return 1;
    return 0;
}

int vs_select(const RsxState *st) {
    SelectMemo &m = s_memo;
    // A null state clears the memo, forcing the next selection through the table.
    if (st == nullptr) {
        m = SelectMemo{nullptr, 0, 0, 0, 0, -1};
        return -1;
    }
    // A remembered -1 is returned as well, so a program that failed is not translated again on
    // each draw.
    if (m.state == st && m.words_loaded == st->vp_words_loaded && m.generation == g_vs_table.generation &&
        m.start_slot == st->vp_start_slot && m.high_water == st->vp_high_water)
        return m.answer;
    bool timed = renderer_perf_enabled();
    double t0 = timed ? qpc_seconds() : 0.0;
    int answer = select_uncached(st);
    // The generation may have moved (a shift or a rebuilt main shader): remember the current one.
    m = SelectMemo{st, st->vp_words_loaded, g_vs_table.generation, st->vp_start_slot, st->vp_high_water, answer};
    // Only memo misses are timed; hits return before the clock is read.
    if (timed) g_draw_time.vs += qpc_seconds() - t0;
    return answer;
}

void compile_vertex_program() {
    compile_main_for(g_renderer.rsx);
}

// Builds the 16-bit and 32-bit strip-cut variants for pixel shader p, which the caller has already
// put in *d. The slot is p * 2 + k, so the colour pipeline with the 32-bit cut lands in strip[3].
void vp_strip_pipelines(GfxGraphicsPipelineDesc *d, uint32_t p) {
    MainVertexShader &m = g_main_vs;
    const uint32_t cuts[2] = {GFX_STRIP_CUT_0xFFFF, GFX_STRIP_CUT_0xFFFFFFFF};
    for (uint32_t k = 0; k < 2; ++k) {
        GfxPipeline *&slot = m.strip[p * 2 + k];
        retire(&slot);
        d->ib_strip_cut_value = cuts[k];
        int32_t hr = pso_library_create(d, 2, &slot);
        if (hr < 0) {
            slot = nullptr;
            std::fprintf(stderr, "[VP] fallback strip PSO failed (hr=%08X)\n", static_cast<uint32_t>(hr));
        }
    }
    // Restored because compile_main_for goes on to create the plain colour pipeline from the same
    // description.
    d->ib_strip_cut_value = GFX_STRIP_CUT_DISABLED;
}

// Releases the pipelines directly and not through retire, so the GPU must have finished with them.
// Clearing the attempt lets the same program be compiled again afterwards.
void vs_select_release() {
    MainVertexShader &m = g_main_vs;
    GfxPipeline **all[6] = {&m.textured, &m.colour, &m.strip[0], &m.strip[1], &m.strip[2], &m.strip[3]};
    for (GfxPipeline **p : all) {
        if (*p != nullptr) gfx_pipeline_release(*p);
        *p = nullptr;
    }
    m.ready = 0;
    m.bytecode.clear();
    m.text_hash = 0;
    m.highest_constant = 0;
    m.uses_low_constants = 0;
    m.program_length = 0;
    for (uint32_t i = 0; i < g_vs_table.count; ++i) g_vs_table.entries[i] = VertexShaderEntry{};
    g_vs_table.count = 0;
    g_vs_table.generation++;
    s_memo = SelectMemo{nullptr, 0, 0, 0, 0, -1};
    s_main_attempt = MainAttempt{};
}
