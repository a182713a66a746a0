// Pipeline keys: the identity of a replayed draw's pipeline (vertex shader, fragment program and
// fixed-function state), a table that remembers 2,048 of them with a hashed index, the statistics of
// a missed key, the text patches applied to a translated pixel shader before it is compiled, the FP
// local shader cache's two entry points, the input layout every translated vertex shader reads and
// the depth-bias clamp of depth-only passes.
#include "gpu/renderer/draw_path.h"

#include "gpu/renderer/shader_cache.h"
#include "gpu/rsx/rsx_fp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

// Gives each replayed draw's pipeline an identity and edits shader text before compilation. A key
// is hashed, looked up with pso_key_find through a linear-probing index over g_pso_keys and, after
// a miss, entered with pso_key_insert, which hands the pipeline to the table. The hash and the
// equality test must agree on what makes two keys the same. The text patches work in place on
// terminated text within a given capacity, and their short forms share g_fp_text.
PipelineKeyTable g_pso_keys;
PsoMissReasons g_pso_miss;
char g_fp_text[FP_TEXT_CAPACITY];
void (*pso_key_replaced_hook)(const PipelineKey *entry) = nullptr;

namespace {

constexpr uint64_t P = 0x100000001B3ull;
constexpr uint64_t B = 0xCBF29CE484222325ull;

// Multiplication carries differences upward only, so the shift by 30 brings high bits back down
// for the next step.
inline uint64_t mix(uint64_t h, uint64_t v) {
    return (h ^ v ^ (h >> 30)) * P;
}

inline uint64_t pair(uint32_t a, uint32_t b) {
    return static_cast<uint64_t>(a) << 32 | b;
}

uint32_t slot_of(uint64_t hash) {
    return static_cast<uint32_t>((hash >> 32) ^ hash) & (PSO_KEY_INDEX_SLOTS - 1);
}

uint32_t float_bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// The stored value is position + 1, so 0 marks a free slot and a zeroed index is an empty one. The
// walk needs a free slot to end, so the index must stay larger than the table. Duplicates are not
// looked for.
void index_put(uint64_t hash, uint32_t position) {
    uint32_t s = slot_of(hash);
    while (g_pso_keys.index[s].value != 0) s = (s + 1) & (PSO_KEY_INDEX_SLOTS - 1);
    g_pso_keys.index[s] = PsoKeySlot{hash, static_cast<uint16_t>(position + 1)};
}

// Replaces every occurrence of `from`, left to right, each search going on behind the inserted text;
// a replacement that would pass the capacity ends the pass (false).
bool replace_all(char *text, size_t capacity, std::string_view from, std::string_view to) {
    size_t len = std::strlen(text);
    size_t at = 0;
    while (true) {
        std::string_view t(text, len);
        size_t hit = t.find(from, at);
        if (hit == std::string_view::npos) return true;
        // The extra 1 is the terminator. Earlier replacements stay in place, so false can mean a
        // half-edited text.
        if (len - from.size() + to.size() + 1 > capacity) return false;
        std::memmove(text + hit + to.size(), text + hit + from.size(), len - hit - from.size() + 1);
        std::memcpy(text + hit, to.data(), to.size());
        len = len - from.size() + to.size();
        // Going on behind the insertion keeps the loop finite when `to` contains `from`, as in the
        // alpha patch, which wraps _rsx_out.a in an expression naming it again.
        at = hit + to.size();
    }
}

bool insert_front(char *text, size_t capacity, std::string_view prelude) {
    size_t len = std::strlen(text);
    if (prelude.size() + len + 1 > capacity) return false;
    std::memmove(text + prelude.size(), text, len + 1);
    std::memcpy(text, prelude.data(), prelude.size());
    return true;
}

constexpr std::string_view kZetaFunction =
    "float4 _rsx_unpack_zeta(float4 depth) {\n"
    "    uint z = (uint)round(saturate(depth.x) * 16777215.0);\n"
    "    return float4((z >> 16) & 255, (z >> 8) & 255, z & 255, 0) / 255.0;\n"
    "}\n";
static_assert(kZetaFunction.size() == 172);

constexpr std::string_view kHudPrelude =
    "float4 _rsx_hud_sample(Texture2D<float4> tex, SamplerState samp, float2 uv, float enable) {\n"
    "    if (enable > 0.0) {\n"
    "        uint w, h; tex.GetDimensions(w, h);\n"
    "        float2 size = float2(w, h);\n"
    "        float2 p = uv * size - 0.5;\n"
    "        float2 f = frac(p);\n"
    "        float2 footprint = abs(ddx(p)) + abs(ddy(p));\n"
    "        float2 adjusted = lerp(f, f * f * (3.0 - 2.0 * f),\n"
    "                               saturate(1.0 - max(footprint.x, footprint.y)));\n"
    "        uv = (floor(p) + adjusted + 0.5) / size;\n"
    "    }\n"
    "    return tex.Sample(samp, uv);\n"
    "}\n"
    "#define _rsx_hud_t0(s,uv) _rsx_hud_sample(rsx_tex[0],s,uv,rsx_texscale[1].w)\n";
static_assert(kHudPrelude.size() == 619);

}  // namespace

void pso_keys_reset_switches() {
    g_pso_miss = PsoMissReasons{};
}

// fp_addr is neither hashed here nor compared in pso_key_equal, so the same program at another
// address finds the same pipeline.
uint64_t pso_key_hash(const PipelineKey &k) {
    uint64_t h = (B ^ k.ucode_hash) * P;
    h = mix(h, k.vs_id);
    h = mix(h, pair(k.input_mask, k.blend));
    h = mix(h, pair(k.nrt, k.rtfmt));
    h = mix(h, pair(k.fp_control, k.color_mask));
    h = mix(h, pair(k.cull, k.cube_mask));
    h = mix(h, pair(k.depth, k.zeta_mask));
    h = mix(h, pair(k.alpha_test, static_cast<uint32_t>(k.depth_bias)));
    // 0.0 and -0.0 are equal to pso_key_equal but differ in their bits; hashing both as 0 keeps
    // equal keys on one hash.
    h = mix(h, pair(k.strip_cut, k.depth_bias_slope == 0.0f ? 0u : float_bits(k.depth_bias_slope)));
    uint32_t words[32];
    std::memcpy(words, k.shadow_units, sizeof words);
    for (uint32_t w : words) h = mix(h, w);
    return h ^ (h >> 30);
}

bool pso_key_equal(const PipelineKey &a, const PipelineKey &b) {
    return a.vs_id == b.vs_id && a.input_mask == b.input_mask && a.blend == b.blend && a.nrt == b.nrt &&
           a.rtfmt == b.rtfmt && a.fp_control == b.fp_control && a.ucode_hash == b.ucode_hash &&
           a.color_mask == b.color_mask && a.cull == b.cull && a.alpha_test == b.alpha_test && a.depth == b.depth &&
           a.zeta_mask == b.zeta_mask && a.strip_cut == b.strip_cut &&
           std::memcmp(a.shadow_units, b.shadow_units, sizeof a.shadow_units) == 0 && a.depth_bias == b.depth_bias &&
           a.depth_bias_slope == b.depth_bias_slope && a.cube_mask == b.cube_mask;
}

// `hash` must be pso_key_hash(key), the value the index stores. The returned pointer refers to a
// table entry, which a later insert may overwrite.
PipelineKey *pso_key_find(const PipelineKey &key, uint64_t hash) {
    PipelineKeyTable &t = g_pso_keys;
    uint32_t s = slot_of(hash);
    while (t.index[s].value != 0) {
        PipelineKey &e = t.entries[t.index[s].value - 1];
        if (t.index[s].hash == hash && pso_key_equal(e, key)) return &e;
        s = (s + 1) & (PSO_KEY_INDEX_SLOTS - 1);
    }
    return nullptr;
}

// Emptying a single slot would cut the probe chains running through it, so a replacement clears
// the index and enters all positions again.
void pso_key_table_rebuild() {
    PipelineKeyTable &t = g_pso_keys;
    std::memset(t.index, 0, sizeof t.index);
    for (uint32_t i = 0; i < t.count; ++i) index_put(pso_key_hash(t.entries[i]), i);
}

// Does not look for an equal key, so call it after pso_key_find has failed. The table appends
// until it is full; then the cursor goes round from position to position, and each new key
// replaces the one entered longest ago.
PipelineKey *pso_key_insert(const PipelineKey &key, GfxPipeline *pso) {
    PipelineKeyTable &t = g_pso_keys;
    if (t.count < PSO_KEY_CAPACITY) {
        uint32_t pos = t.count++;
        t.entries[pos] = key;
        t.entries[pos].pso = pso;
        index_put(pso_key_hash(key), pos);
        return &t.entries[pos];
    }
    uint32_t pos = t.cursor;
    t.cursor = (t.cursor + 1) % PSO_KEY_CAPACITY;
    PipelineKey &e = t.entries[pos];
    if (pso_key_replaced_hook != nullptr) pso_key_replaced_hook(&e);
    // The command list being recorded, or a frame in flight, may still draw with it.
    if (e.pso != nullptr && retain_in_flight(&e.pso, nullptr) == 0) {
        gfx_pipeline_release(e.pso);
        e.pso = nullptr;
    }
    e = key;
    e.pso = pso;
    pso_key_table_rebuild();
    return &e;
}

// Releases at once, without the retention pso_key_insert uses, so the GPU must have finished with
// these pipelines.
void pso_key_table_release() {
    PipelineKeyTable &t = g_pso_keys;
    for (uint32_t i = 0; i < t.count; ++i) {
        if (t.entries[i].pso != nullptr) gfx_pipeline_release(t.entries[i].pso);
        t.entries[i].pso = nullptr;
    }
    t.count = 0;
    t.cursor = 0;
    std::memset(t.index, 0, sizeof t.index);
}

// Finds the remembered key nearest to the missed one and counts each group of state in which they
// differ. Call it before inserting the key, which would otherwise match itself and count as
// `other`. With equal shaders but different blend and cull, d = 4 | 64 = 68, so blend and other
// both go up.
void pso_count_miss_reason(const PipelineKey &k) {
    const PipelineKeyTable &t = g_pso_keys;
    int best = -1;
    int best_bits = 0;
    int best_same = 0;
    uint32_t best_mask = 0;
    for (uint32_t i = 0; i < t.count; ++i) {
        const PipelineKey &e = t.entries[i];
        bool vs_same = e.vs_id == k.vs_id && e.input_mask == k.input_mask;
        bool fp_same = e.ucode_hash == k.ucode_hash;
        // The same fp_addr alone keeps an entry in the running, so a program rewritten in place is
        // not counted as cold.
        if (!vs_same && !fp_same && e.fp_addr != k.fp_addr) continue;
        uint32_t d = 0;
        if (!vs_same) d |= 1;
        if (!fp_same || e.fp_control != k.fp_control || e.cube_mask != k.cube_mask ||
            std::memcmp(e.shadow_units, k.shadow_units, sizeof e.shadow_units) != 0)
            d |= 2;
        if (e.blend != k.blend || e.color_mask != k.color_mask || e.alpha_test != k.alpha_test) d |= 4;
        if (e.depth != k.depth || e.zeta_mask != k.zeta_mask || e.depth_bias != k.depth_bias ||
            !(e.depth_bias_slope == k.depth_bias_slope))
            d |= 8;
        if (e.strip_cut != k.strip_cut) d |= 16;
        if (e.rtfmt != k.rtfmt || e.nrt != k.nrt) d |= 32;
        if (e.cull != k.cull || d == 0) d |= 64;
        int bits = __builtin_popcount(d);
        int same = (vs_same ? 1 : 0) + (fp_same ? 1 : 0);
        if (best < 0 || bits < best_bits || (bits == best_bits && same > best_same)) {
            best = static_cast<int>(i);
            best_bits = bits;
            best_same = same;
            best_mask = d;
        }
    }
    if (best < 0) {
        g_pso_miss.cold++;
        return;
    }
    uint32_t *counters[7] = {&g_pso_miss.vp, &g_pso_miss.fp, &g_pso_miss.blend, &g_pso_miss.depth,
                             &g_pso_miss.strip_cut, &g_pso_miss.rt_fmt, &g_pso_miss.other};
    for (uint32_t bit = 0; bit < 7; ++bit)
        if ((best_mask >> bit) & 1u) ++*counters[bit];
}

// Renames the masked units' sampling calls to macros that unpack the sampled depth. For unit 2
// with separate 0, rsx_tex[2].Sample( becomes _rsx_zeta_sample_2_0(. On -1 the text may be partly
// renamed without its definitions, so it must not be compiled.
int hlsl_patch_zeta_sampling_in(char *text, size_t capacity, uint32_t zeta_mask, int separate) {
    if (zeta_mask == 0) return 0;
    std::string prelude(kZetaFunction);
    static const char *const kMethods[3] = {"Sample", "SampleBias", "SampleLevel"};
    for (uint32_t i = 0; i < 16; ++i) {
        if ((zeta_mask & (1u << i)) == 0) continue;
        for (uint32_t j = 0; j < 3; ++j) {
            char pattern[64];
            std::snprintf(pattern, sizeof pattern, separate != 0 ? "rsx_tex%u.%s(" : "rsx_tex[%u].%s(", i, kMethods[j]);
            if (std::strstr(text, pattern) == nullptr) continue;
            const char *args = j == 0 ? "s, uv" : "s, uv, lod";
            char line[256];
            std::snprintf(line, sizeof line, "#define _rsx_zeta_sample_%u_%u(%s) _rsx_unpack_zeta(%s%s))\n", i, j, args,
                          pattern, args);
            if (prelude.size() + std::strlen(line) > 6144) return -1;
            prelude += line;
            char name[64];
            std::snprintf(name, sizeof name, "_rsx_zeta_sample_%u_%u(", i, j);
            replace_all(text, capacity, pattern, name);
            if (std::strstr(text, pattern) != nullptr) return -1;
        }
    }
    // Inserted last, because the definitions contain the very patterns searched for above and
    // would be rewritten too.
    return insert_front(text, capacity, prelude) ? 0 : -1;
}

void hlsl_patch_hud_sampling_in(char *text, size_t capacity) {
    // Each rename shortens the text from 18 characters to 12, so checking the prelude's room
    // covers both steps.
    if (std::strstr(text, "rsx_tex[0].Sample(") == nullptr || std::strlen(text) + kHudPrelude.size() >= capacity) return;
    replace_all(text, capacity, "rsx_tex[0].Sample(", "_rsx_hud_t0(");
    insert_front(text, capacity, kHudPrelude);
}

// Bit 16 enables the test, bits 8 to 10 select the comparison and the low byte is the reference:
// 0x10480 gives 0x204 and 128 / 255.
int hlsl_patch_alpha_test_in(char *text, size_t capacity, uint32_t alpha_test, uint32_t rt_format) {
    if ((alpha_test & 0x10000u) == 0) return 0;
    float ref = static_cast<float>(alpha_test & 0xFF) / 255.0f;
    int r = rsx_fp_inject_alpha_test(text, capacity, 0x200 | ((alpha_test >> 8) & 7), ref);
    // The mask ignores bit 0, so 0x1C and 0x1D both match. Alpha is then rounded to steps of 1/255
    // like the reference: 0.5 becomes 128 / 255.
    if (r > 0 && (rt_format & 0x3E) == 0x1C) {
        replace_all(text, capacity, "_rsx_out.a", "(floor(saturate(_rsx_out.a) * 255.0 + 0.5) / 255.0)");
        replace_all(text, capacity, "_rsx_out.t0.a", "(floor(saturate(_rsx_out.t0.a) * 255.0 + 0.5) / 255.0)");
    }
    return r;
}

// Stores the last returned value in a local, forces its colour to magenta and keeps its alpha. The
// text stays unchanged if no such return is found, the expression exceeds 95 characters or the
// result would not fit.
void hlsl_patch_force_magenta_in(char *text, size_t capacity) {
    std::string_view t(text);
    size_t ret = t.rfind("    return ");
    if (ret == std::string_view::npos) return;
    size_t close = t.find(";\n}\n", ret + 11);
    if (close == std::string_view::npos) return;
    std::string_view expr = t.substr(ret + 11, close - ret - 11);
    if (expr.size() > 95) return;
    char piece[256];
    std::string e(expr);
    if (t.find("struct PSOutput") != std::string_view::npos) {
        std::snprintf(piece, sizeof piece, "    PSOutput _forced = %s;\n    _forced.t0.rgb = float3(1,0,1);\n    return _forced",
                      e.c_str());
    } else {
        std::snprintf(piece, sizeof piece, "    float4 _forced = %s;\n    _forced.rgb = float3(1,0,1);\n    return _forced",
                      e.c_str());
    }
    size_t plen = std::strlen(piece);
    size_t len = t.size();
    // The cut ends before the semicolon, which stays and closes the new return.
    size_t cut = close - ret;
    if (len - cut + plen + 1 > capacity) return;
    std::memmove(text + ret + plen, text + close, len - close + 1);
    std::memcpy(text + ret, piece, plen);
}

// This and the three short forms below need the translated shader in g_fp_text first.
int hlsl_patch_zeta_sampling(uint32_t zeta_mask, int separate) {
    return hlsl_patch_zeta_sampling_in(g_fp_text, FP_TEXT_CAPACITY, zeta_mask, separate);
}

void hlsl_patch_hud_sampling() {
    hlsl_patch_hud_sampling_in(g_fp_text, FP_TEXT_CAPACITY);
}

int hlsl_patch_alpha_test(uint32_t alpha_test, uint32_t rt_format) {
    return hlsl_patch_alpha_test_in(g_fp_text, FP_TEXT_CAPACITY, alpha_test, rt_format);
}

void hlsl_patch_force_magenta() {
    hlsl_patch_force_magenta_in(g_fp_text, FP_TEXT_CAPACITY);
}

const uint8_t *fp_cache_lookup(uint64_t key, uint32_t *size) {
    return shader_cache_lookup(&g_fp_cache, key, size);
}

void fp_cache_store(uint64_t key, const void *bytes, uint32_t size) {
    uint32_t have = 0;
    if (shader_cache_lookup(&g_fp_cache, key, &have) != nullptr) return;
    if (shader_cache_append(&g_fp_cache, key, bytes, size) == 1) shader_cache_schedule_write(&g_fp_cache);
}

// Packs the enabled attributes without gaps while the semantic index keeps the bit number: mask
// 0x0109 gives ATTR0 at offset 0, ATTR3 at 16 and ATTR8 at 32.
uint32_t build_input_layout(uint16_t mask, GfxInputElement out[16]) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < 16; ++i) {
        if ((mask & (1u << i)) == 0) continue;
        out[n] = GfxInputElement{"ATTR", i, GFX_FORMAT_R32G32B32A32_FLOAT, 0, 16 * n, GFX_INPUT_PER_VERTEX, 0};
        ++n;
    }
    return n;
}

// The sign follows the slope and the size is capped at 0.02. At scale 100, d is 1024, so slope 2
// with 0 units gives 6 / 1024 = 0.00586, while slope 10 would give 0.0293 and is capped.
float compute_depth_bias(uint32_t color_mask, int32_t units, float slope, uint32_t render_scale, int32_t base) {
    if (color_mask != 0 || slope == 0.0f) return 0.0f;
    // At scale 300 the general formula gives 3072; base 100 uses 4096 from there on.
    float d = base == 100 && render_scale >= 300 ? 4096.0f
                                                 : static_cast<float>(static_cast<int64_t>(render_scale) * 1024) / 100.0f;
    float v = std::fabs(slope) * 3.0f / d + std::fabs(static_cast<float>(units) / 16777215.0f);
    float c = std::min(0.02f, v);
    return slope > 0.0f ? c : -c;
}

void draw_path_release() {
    pso_key_table_release();
    vs_select_release();
    vs_attribs_prepare(nullptr, 0xFFFF);
    index_pipeline_reset();
}
