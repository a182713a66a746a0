// Debug rewrites and diagnostics of the guest pixel shaders, all off by default. The rewrites work
// on the fragment translator's own text: its colour output is the statement that defines `_o` (one
// target) or `_o0` (several targets, or depth), and its units are `rsx_tex[n]` (or `rsx_tex<n>`
// where cube or volume units declare them one by one) with `rsx_samp[n]`.
#include "gpu/replay/replay.h"

#include "gpu/renderer/draw_path.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A program switch: set, and either "hex" naming this program (with or without its location bits)
// or, where every program is meant, any value.
const char *env_value(const char *name) {
    // An empty variable counts as unset, so callers need only test for null. Nothing is cached
    // here: the switches that call this directly are looked up again on every use.
    const char *v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

bool names_program(const char *v, uint32_t fp_addr) {
    if (v == nullptr) return false;
    // The value is read as hexadecimal, with or without a leading 0x. For fp_addr 0xA41201 both
    // "A41201" and "A41200" match, since clearing the two low bits gives 0xA41200. Text with no
    // hex digits reads as 0.
    uint32_t want = static_cast<uint32_t>(std::strtoul(v, nullptr, 16));
    return want == fp_addr || want == (fp_addr & ~3u);
}

// The colour output's definition: [start of its value, end of its value) in the text.
bool output_value(const std::string &text, size_t *begin, size_t *end) {
    // The space after `_o` keeps the first form from matching `_o0`, and the leading newline and
    // indent tie the match to the start of a statement.
    static const char *const forms[2] = {"\n    float4 _o = ", "\n    float4 _o0 = "};
    for (const char *form : forms) {
        size_t at = text.find(form);
        if (at == std::string::npos) continue;
        size_t value = at + std::strlen(form);
        // The value runs to the first semicolon that ends a line, so an expression spread over
        // several lines is taken whole. Without such an end the offsets stay untouched and the
        // caller gives up.
        size_t close = text.find(";\n", value);
        if (close == std::string::npos) return false;
        *begin = value;
        *end = close;
        return true;
    }
    return false;
}

// Every rewrite leaves the text as it was when the result would not fit.
bool commit(char *text, size_t capacity, const std::string &out) {
    // The capacity includes the terminator: a buffer of 8 takes at most 7 characters, and a result
    // of exactly 8 is refused.
    if (out.size() >= capacity) return false;
    std::memcpy(text, out.c_str(), out.size() + 1);
    return true;
}

// The edit is made on a copy, so a missing colour statement or a result that is too long leaves
// the caller's text unchanged.
bool replace_output(char *text, size_t capacity, const std::string &value) {
    std::string t(text);
    size_t begin = 0, end = 0;
    if (!output_value(t, &begin, &end)) return false;
    t.replace(begin, end - begin, value);
    return commit(text, capacity, t);
}

// The colour output's statement begins with a discard.
bool insert_discard(char *text, size_t capacity) {
    std::string t(text);
    // A program that declares `_out` takes the discard before that declaration; otherwise it goes
    // before the single `_o` statement.
    size_t at = t.find("\n    PSOutput _out;");
    if (at == std::string::npos) at = t.find("\n    float4 _o = ");
    if (at == std::string::npos) return false;
    // The five characters skipped are the newline and the four spaces of indent, so the line
    // becomes "    discard; " followed by the original statement.
    t.insert(at + 5, "discard; ");
    return commit(text, capacity, t);
}

// A sample of unit n as the text names it; the constant block that holds the coordinate scales is
// declared where the program has none of its own.
bool sample_unit(char *text, size_t capacity, uint32_t n, bool centre) {
    std::string t(text);
    // How the sample is spelled depends on this exact declaration, spaces included. If the text
    // has it, unit 2 is `rsx_tex[2]`; if not, it is `rsx_tex2`. The sampler is indexed in both
    // cases.
    bool array = t.find("Texture2D    rsx_tex[16] : register(t0);") != std::string::npos;
    char value[160];
    // A fixed coordinate needs neither the interpolated tc0 nor the scales, so this branch never
    // has to add a constant block.
    if (centre) {
        std::snprintf(value, sizeof value, array ? "rsx_tex[%u].Sample(rsx_samp[%u], float2(0.5, 0.5))"
                                                 : "rsx_tex%u.Sample(rsx_samp[%u], float2(0.5, 0.5))",
                      n, n);
    } else {
        std::snprintf(value, sizeof value,
                      array ? "rsx_tex[%u].Sample(rsx_samp[%u], input.tc0.xy * rsx_texscale[%u].xy)"
                            : "rsx_tex%u.Sample(rsx_samp[%u], input.tc0.xy * rsx_texscale[%u].xy)",
                      n, n, n);
        // The scaled form reads `rsx_texscale`, so a text without it gets a whole block at b1,
        // placed right after the sampler declaration. The minus one leaves out the literal's
        // terminator, which sizeof counts.
        if (t.find("float4 rsx_texscale[4];") == std::string::npos) {
            static const char samplers[] = "SamplerState rsx_samp[16] : register(s0);\n";
            size_t at = t.find(samplers);
            if (at == std::string::npos) return false;
            t.insert(at + sizeof samplers - 1,
                     "cbuffer PSConstants : register(b1) {\n    float4 rsx_texscale[4];\n    float4 rsx_alphatest;\n"
                     "    float4 fp_constants[64];\n};\n");
        }
    }
    // The offsets are looked up only now because the inserted block moves everything behind it.
    size_t begin = 0, end = 0;
    if (!output_value(t, &begin, &end)) return false;
    t.replace(begin, end - begin, value);
    return commit(text, capacity, t);
}

// HASHDBG's compile counts and CUBEKEYDBG's pairs.
struct ProgramCount {
    uint32_t fp_addr;
    uint32_t compiles;
};
// One entry per program address, searched in order. When all 32 are taken, further programs are
// not counted, while those already listed go on counting.
ProgramCount s_hash_counts[32];
uint32_t s_hash_programs = 0;
struct CubePair {
    uint32_t fp_addr;
    uint32_t cube_mask;
};
CubePair s_cube_pairs[64];
int s_cube_count = 0;
uint32_t s_missdbg = 0;
int s_dumped = 0;
bool s_dump_started = false;
uint32_t s_picked = 0xFFFFFFFFu;
uint32_t s_msg_kill = 0, s_msg_show = 0, s_msg_id = 0, s_msg_tex = 0;

// The cache holds -1 until the first call, then 0 or 1. A later change of the environment has no
// effect until fp_debug_reset puts -1 back.
bool read_once_set(int *cache, const char *name) {
    if (*cache < 0) *cache = env_value(name) != nullptr ? 1 : 0;
    return *cache != 0;
}
int s_hashdbg = -1, s_missdbg_on = -1, s_cubekeydbg = -1, s_fp_list = -1;

}  // namespace

// Three independent reports on a pipeline key that was not found. The CUBEKEYDBG part returns
// early on a known pair, so it has to stay last or it would cut off what follows.
void fp_debug_miss(const PipelineKey &key) {
    if (read_once_set(&s_hashdbg, "HASHDBG")) {
        ProgramCount *c = nullptr;
        for (uint32_t i = 0; i < s_hash_programs && c == nullptr; ++i)
            if (s_hash_counts[i].fp_addr == key.fp_addr) c = &s_hash_counts[i];
        if (c == nullptr && s_hash_programs < 32) {
            c = &s_hash_counts[s_hash_programs++];
            *c = ProgramCount{key.fp_addr, 0};
        }
        // The count goes up on each call for a listed program, but a line appears only at 200,
        // 400, 600 and so on.
        if (c != nullptr && ++c->compiles % 200 == 0)
            std::fprintf(stderr, "[HASHDBG] fp=0x%X has produced %u distinct compiles%c", key.fp_addr, c->compiles, '\n');
    }
    // The key is compared with the first cached entry of the same program only, naming the fields
    // that differ. A program with no cached entry prints nothing and uses up none of the 12
    // reports.
    if (read_once_set(&s_missdbg_on, "PSOMISSDBG") && s_missdbg < 12) {
        for (uint32_t i = 0; i < g_pso_keys.count; ++i) {
            const PipelineKey &e = g_pso_keys.entries[i];
            if (e.fp_addr != key.fp_addr) continue;
            s_missdbg++;
            std::fprintf(stderr, "[PSOMISS] fp=0x%X differs:%s%s%s%s%s%s%s%s%c", key.fp_addr, e.vs_id != key.vs_id ? " vs_id" : "",
                         e.input_mask != key.input_mask ? " input_mask" : "", e.blend != key.blend ? " blend" : "",
                         e.nrt != key.nrt ? " nrt" : "", e.rtfmt != key.rtfmt ? " rtfmt" : "",
                         e.strip_cut != key.strip_cut ? " strip_cut" : "", e.ucode_hash != key.ucode_hash ? " ucode_hash" : "",
                         e.cube_mask != key.cube_mask ? " cube_mask" : "", '\n');
            break;
        }
    }
    if (read_once_set(&s_cubekeydbg, "CUBEKEYDBG") && s_cube_count < 64) {
        for (int i = 0; i < s_cube_count; ++i)
            if (s_cube_pairs[i].fp_addr == key.fp_addr && s_cube_pairs[i].cube_mask == key.cube_mask) return;
        s_cube_pairs[s_cube_count++] = CubePair{key.fp_addr, key.cube_mask};
        std::fprintf(stderr, "[CUBEKEY] fp=0x%X cube_mask=0x%X (distinct pairs=%d)%c", key.fp_addr, key.cube_mask,
                     s_cube_count, '\n');
    }
}

void fp_debug_translated(uint32_t fp_addr, uint32_t ea, const uint8_t *program, uint32_t readable, int instructions,
                         const char *text) {
    size_t length = std::strlen(text);
    if (read_once_set(&s_fp_list, "FP_LIST"))
        std::fprintf(stderr, "[FPLIST] fp=0x%08X instrs=%d hlsl=%u bytes%c", fp_addr, instructions,
                     static_cast<uint32_t>(length), '\n');
    if (const char *v = env_value("FP_DUMP")) {
        int n = std::atoi(v);
        // A count below 2, which includes text that is not a number, becomes 4: "1" dumps four
        // programs, "2" dumps two.
        if (n < 2) n = 4;
        if (s_dumped < n) {
            // The first successful open replaces an old file and later ones append. Both the flag
            // and the count move only after the open succeeds, so a failure uses up no dump.
            std::FILE *f = std::fopen("fp_dump.hlsl", s_dump_started ? "a" : "w");
            if (f != nullptr) {
                s_dump_started = true;
                s_dumped++;
                std::fprintf(f, "/* fp_addr=0x%08X vmoff=0x%08X raw:", fp_addr, ea);
                // At most 32 raw bytes are shown, and fewer when less of the program is readable.
                for (uint32_t i = 0; i < 32 && i < readable; ++i) std::fprintf(f, " %02X", program[i]);
                std::fprintf(f, " */\n%s\n", text);
                std::fclose(f);
            }
        }
    }
    const char *pick = env_value("FP_PICK");
    // Remembering the last address written avoids rewriting the file each time the same program is
    // translated. It is set only once the file is open, so a failed open is tried again on the
    // next translation.
    if (names_program(pick, fp_addr) && s_picked != fp_addr) {
        std::FILE *f = std::fopen("duck_fp.hlsl", "w");
        if (f != nullptr) {
            s_picked = fp_addr;
            std::fprintf(f, "/* fp_addr=0x%08X, %d instrs */%s", fp_addr, instructions, text);
            std::fclose(f);
            std::fprintf(stderr, "[DUCKFP] wrote duck_fp.hlsl (fp=0x%08X, %d instrs)%c", fp_addr, instructions, '\n');
        }
    }
}

// The rewrites run in sequence on the same text, so where several replace the colour output, the
// later one wins. Each message is counted only when its rewrite took effect, and stops after 16.
void fp_debug_rewrite(uint32_t fp_addr, char *text, size_t capacity) {
    if (names_program(env_value("FP_ONE"), fp_addr)) replace_output(text, capacity, "(1.0).xxxx");
    // In a single-target program the discard now stands between the indent and `float4 _o`, so the
    // replacements below no longer find that statement and leave the text alone. The program
    // discards either way.
    if (names_program(env_value("FP_KILL"), fp_addr) && insert_discard(text, capacity) && s_msg_kill++ < 16)
        std::fprintf(stderr, "[FPKILL] fp=0x%X discards%c", fp_addr, '\n');
    // This filter applies to both FP_SHOW and FP_TEX. When it is unset, they act on every program.
    const char *only = env_value("FP_TEX_FP");
    bool this_one = only == nullptr || names_program(only, fp_addr);
    if (const char *show = env_value("FP_SHOW"); show != nullptr && this_one) {
        // The switch's text is pasted in as a shader expression. The inner brackets make .xyz
        // apply to all of it: `a * b` becomes `float4((a * b).xyz, 1.0)`.
        if (replace_output(text, capacity, "float4((" + std::string(show) + ").xyz, 1.0)") && s_msg_show++ < 16)
            std::fprintf(stderr, "[FPSHOW] fp=0x%X output replaced with %s%c", fp_addr, show, '\n');
    }
    if (env_value("FP_IDCOLOR") != nullptr) {
        // The colour depends on the address alone, so a program keeps it from run to run. The
        // multiplications wrap at 32 bits.
        uint32_t h = fp_addr * 0x9E3779B1u;
        h ^= h >> 13;
        h *= 0x5BD1E995u;
        h ^= h >> 15;
        // Setting the top bit keeps each channel between 128 and 255, so no program comes out
        // dark. Address 0 hashes to 0 and gives 128 in each channel, written as 0.502.
        double r = ((h >> 16) & 0xFF) | 0x80, g = ((h >> 8) & 0xFF) | 0x80, bl = (h & 0xFF) | 0x80;
        char value[96];
        std::snprintf(value, sizeof value, "float4(%.3f,%.3f,%.3f,1.0)", r / 255.0, g / 255.0, bl / 255.0);
        if (replace_output(text, capacity, value) && s_msg_id++ < 16)
            std::fprintf(stderr, "[FPID] fp=0x%X -> rgb(%.0f,%.0f,%.0f)%c", fp_addr, r, g, bl, '\n');
    }
    if (const char *tex = env_value("FP_TEX"); tex != nullptr && this_one) {
        int n = std::atoi(tex);
        // Only units 0 to 3 are accepted because `rsx_texscale` has four entries. Anything else,
        // such as "7", falls back to unit 0.
        uint32_t unit = n >= 0 && n <= 3 ? static_cast<uint32_t>(n) : 0;
        if (sample_unit(text, capacity, unit, env_value("FP_TEX_UV") != nullptr) && s_msg_tex++ < 16)
            std::fprintf(stderr, "[FP_TEX] program 0x%X rewritten to sample unit %d%c", fp_addr, static_cast<int>(unit), '\n');
    }
    // This comes last, so it works on whatever text the earlier rewrites left. FP_FORCE covers
    // every program, FP_FORCE_FP just the one it names.
    if (env_value("FP_FORCE") != nullptr || names_program(env_value("FP_FORCE_FP"), fp_addr))
        hlsl_patch_force_magenta_in(text, capacity);
}

// Puts the tables, message limits and cached switches back to their starting values. Clearing
// s_dump_started also means the next dump overwrites fp_dump.hlsl. The switches read on each call
// need nothing here.
void fp_debug_reset() {
    s_hash_programs = 0;
    s_cube_count = 0;
    s_missdbg = 0;
    s_dumped = 0;
    s_dump_started = false;
    s_picked = 0xFFFFFFFFu;
    s_msg_kill = s_msg_show = s_msg_id = s_msg_tex = 0;
    s_hashdbg = s_missdbg_on = s_cubekeydbg = s_fp_list = -1;
}
