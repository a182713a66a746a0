// The draw path: what the draw slots do between a guest draw and its DrawRecord, and what the frame
// replay takes from it. Vertex-shader selection and the fixed vertex-program pipelines, the decoded
// vertex layout and the vertex decode, the index pipeline and its cache, the per-draw state words and
// constant slots, the pipeline keys with their table and the pixel-shader text patches, and the two
// local shader caches (shader_cache.h).
//
// Thread: the frame-clock thread only (the draw slots and the frame replay). The shader caches'
// writer threads see only their own jobs.
#pragma once

#include "gpu/renderer/renderer.h"
#include "gpu/rsx/rsx_fp.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

struct RsxState;

// ---- Switches --------------------------------------------------------------------------------------

// PERF (atoi, read once; 0 when unset): the renderer's timing statistics. Not the runner's
// performance counters (runtime/diag/perf.h), which RSX_STALL_TRACE also turns on.
bool renderer_perf_enabled();
// Tests: every switch of the draw path is read again at its next use, and the capped messages count
// from zero.
void draw_path_reset_switches_for_tests();

// Seconds the draw path spent, for the PERF report (the replay reads and clears them).
struct DrawPathTimes {
    double vs;         // vertex-shader selection
    double constants;  // constant capture
    double slots;      // the draw slots
    double primitive_seconds[2][11];
    uint64_t primitive_calls[2][11];
    uint64_t primitive_inputs[2][11];
    uint32_t draws;    // draws of the frame, and those repeating an earlier draw's key
    uint32_t repeats;
};
extern DrawPathTimes g_draw_time;

// ---- Vertex-shader selection and the fixed vertex-program pipelines ------------------------------

constexpr uint32_t VS_TABLE_CAPACITY = 512;
constexpr size_t VS_TEXT_CAPACITY = 262144;

struct VertexShaderEntry {
    uint32_t ucode_hash;   // FNV-1a 32 over the program bytes; never 0
    uint32_t start_slot;   // vp_start_slot the text was translated from (branch targets rebase on it)
    uint64_t text_hash;    // FNV-1a 64 over the HLSL text: the vs_id of pipeline keys
    std::vector<uint32_t> bytecode;  // SPIR-V
    uint32_t uses_low_constants;     // the text names vp_c[0]..vp_c[3]
    int32_t highest_constant;        // largest N of vp_c[N] in the body, -1 none, 511 malformed
    uint32_t input_mask;
};

struct VertexShaderTable {
    VertexShaderEntry entries[VS_TABLE_CAPACITY];
    uint32_t count;
    // Changes whenever positions change meaning (the table shifted) or the main shader is rebuilt.
    uint32_t generation;
};
extern VertexShaderTable g_vs_table;

// The shader for draws without a per-draw entry, and the two fixed pipelines around it (textured
// coverage and plain colour) with their strip-cut variants: [pipeline x 2 + (cut 0xFFFF ? 0 : 1)].
struct MainVertexShader {
    uint32_t ready;  // the textured pipeline exists
    std::vector<uint32_t> bytecode;
    uint64_t text_hash;
    int32_t highest_constant;
    uint32_t uses_low_constants;
    uint32_t program_length;  // vp_high_water it was built from
    GfxPipeline *textured;
    GfxPipeline *colour;
    GfxPipeline *strip[4];
};
extern MainVertexShader g_main_vs;

// The table position (0..511) of the current program's shader, -1 when there is none; no state
// forgets the memo.
int vs_select(const RsxState *state);
// Builds the main vertex shader and the fixed pipelines from the whole microcode image.
void compile_vertex_program();
// The strip-cut variants of fixed pipeline p (0 textured, 1 colour) from its description.
void vp_strip_pipelines(GfxGraphicsPipelineDesc *desc, uint32_t p);
// Largest vp_c[N] the shader body names (the declaration is not counted); -1, or 511 malformed.
int32_t vs_highest_constant(const char *text, size_t length);
// Whether the body names vp_c[0]..vp_c[3].
uint32_t vs_uses_low_constants(const char *text, size_t length);
// The fixed colour pixel shader's text (the replay and tests draw records with it).
extern const char *const VP_COLOUR_PS_TEXT;
// Releases the fixed pipelines (before the device goes) and empties the table and the memo.
void vs_select_release();

// ---- Decoded vertex layout and vertex decode -------------------------------------------------------

struct AttribFetchDesc {
    const uint8_t *array_start;  // host address of element 0, null without an array
    uint32_t stride;
    int32_t type;
    uint32_t size;  // 1..4
};

struct DecodedVertexLayout {
    uint32_t mask;
    uint32_t stride;
    uint8_t order[16];
    uint32_t active_count;
    uint8_t slot_of[16];
    uint8_t needs_divider[16];
    AttribFetchDesc fetch[16];
    const uint8_t *array_start[16];
    uint32_t array_guest_address[16];
    uint8_t generic_fetch_list[16];
    uint32_t generic_count;
    alignas(16) float default_vertex[16][4];
    // Main-memory arrays are resolved once at their start; element addresses then run on from it
    // only while the elements stay in the start's run of consecutively mapped IO pages. Bit a of
    // per_vertex: attribute a's elements for this draw leave that run and are resolved one by one.
    uint32_t main_memory;
    uint32_t per_vertex;
    uint32_t io_offset[16];   // the array's IO offset (bit 31 cleared)
    uint64_t run_end[16];     // IO offsets below this are known to lie in the start's run
};
extern DecodedVertexLayout g_vertex_layout;

// Rebuilds the layout for mask (0xFFFF: the generic layout of all sixteen attributes).
void vs_attribs_prepare(const RsxState *state, uint32_t mask);
// Before decoding indices min_index .. max_index: main-memory arrays whose elements leave their
// start's run of IO pages resolve per vertex, and an array whose elements for the draw touch a block
// the host may not read is dropped from the layout for the draw (its constant value is decoded).
// Returns the attributes that resolve per vertex (bits).
uint32_t vertex_layout_bound(const RsxState *state, uint32_t min_index, uint32_t max_index);
// The guest address of attribute a's element for vertex index (divider applied).
uint32_t vertex_element_address(const RsxState *state, uint32_t a, uint32_t index);

struct LegacyVertex {
    float x, y, z;
    float r, g, b, a;
    float u, v;
};
static_assert(sizeof(LegacyVertex) == 36);

void decode_vertex(const RsxState *state, uint32_t index, uint8_t *out);
// Four vertices of consecutive destinations (out, out + stride, ...).
void decode_vertex4(const RsxState *state, const uint32_t index[4], uint8_t *out);
// Vertices first .. first + n - 1 into out (n x stride bytes), attribute by attribute; the layout's
// bound (vertex_layout_bound) must cover first + n - 1.
void decode_vertex_range(const RsxState *state, uint32_t first, uint32_t n, uint8_t *out);
void fetch_attrib_slow(const RsxState *state, uint32_t attr, uint32_t index, float out[4], const uint8_t *array_start);
void fetch_attrib_fast(const RsxState *state, uint32_t attr, uint32_t index, const AttribFetchDesc &desc,
                       float out[4]);
// Vertices first .. first + n - 1 into the vertex stream; n, or 0 when nothing was written.
uint32_t decode_list_vertices(const RsxState *state, uint32_t first, uint32_t n);
// A strip or fan as a triangle list: the triangles whose last vertex lies in first .. first + count -
// 1 of the whole primitive that began at whole_first (first itself when the draw begins it), each
// with the winding of its place in the whole. The vertices written, or 0.
uint32_t decode_strip_fan_vertices(const RsxState *state, uint32_t first, uint32_t count, int fan,
                                   uint32_t whole_first);
void decode_legacy_vertex(const RsxState *state, uint32_t index, LegacyVertex *out);
// The draw's vertices in index order, 256 bytes each (attribute a at 16 x a), indices not below the
// vertex count skipped; the count written. A null file only counts.
uint32_t dump_draw_vertices(std::FILE *file, const DrawRecord &record, uint32_t parity);
void vp_attrs_report(const RsxState *state);
// VTX_POS: the position report of the decode roads.
void vtx_pos_log(const RsxState *state, const float *a0);
// Whether VTX_POS still has positions to print (the loops skip the per-vertex call otherwise).
bool vtx_pos_enabled();
// Process counters the PERF report reads.
struct VertexDecodeStats {
    uint64_t vertices;
    uint64_t draws;
};
extern VertexDecodeStats g_vertex_decode_stats;

// ---- Index pipeline and cache --------------------------------------------------------------------

struct IndexResult {
    uint32_t vertex_offset;
    uint32_t vertex_count;
    uint32_t index_offset;
    uint32_t index_count;
    uint32_t index_size;
    uint32_t index_restart;
};

IndexResult index_pipeline(const RsxState *state, uint32_t primitive, uint32_t first, uint32_t count, int native_strip);
void decode_unique_vertices(const RsxState *state, const uint32_t *guest, const uint32_t *dest, uint32_t n,
                            uint8_t *block);
int vpchk_compare(const RsxState *state, uint32_t guest_index, const uint8_t *decoded);
// Forgets the continuation memo (shut-down, tests).
void index_pipeline_reset();

struct IndexCacheStats {
    uint32_t hits, reused_vertices, miss_nokey, miss_nogen, miss_stale, hitcheck, hitcheck_bad, collisions, stores,
        dropped, emit0;
    uint64_t references, decoded;
};
extern IndexCacheStats g_index_stats;

// ---- Draw records ---------------------------------------------------------------------------------

// Called by the replay with the frame's records (and their parity, whose streams they point into)
// before the per-frame reset. Null by default.
using DrawRecordObserver = void (*)(const DrawRecord *records, uint32_t count, uint32_t parity);
extern DrawRecordObserver draw_record_observer;

// The roads behind the draw slots' gates.
void draw_arrays_roads(uint32_t primitive, uint32_t first, uint32_t count);
void draw_indexed(uint32_t primitive, uint32_t first, uint32_t count, int timed);
// Whether the record parity's upload streams and constant buffers may be written: before a frame's
// first write, the fence of that parity's last frame is waited for. False (device lost) when the wait
// fails; the draw is then dropped.
bool draw_parity_writable();
// The end of a frame (replayed or found at a clear): stream offsets, memo, epoch, counts.
void draw_frame_boundary_reset();

// ---- Per-draw state and constants ----------------------------------------------------------------

constexpr uint32_t VS_CONSTANT_SLOT_BYTES = 8448;
constexpr uint32_t PS_CONSTANT_SLOT_BYTES = 1280;

uint32_t draw_cull_word(const RsxState *state);
uint32_t blend_word(const RsxState *state, uint32_t enable);
void depth_bias_params(const RsxState *state, int32_t *units, float *slope);
uint32_t depth_word(const RsxState *state);
uint32_t color_mask_word(const RsxState *state);
uint32_t alpha_test_word(const RsxState *state);
void capture_draw_constants(uint32_t draw_index, int32_t vs_index, DrawRecord *record);
// The per-frame reset empties the texture-mask cache; the memo goes at every frame end.
void fp_texture_mask_cache_reset();
// A fragment program's bytes as every reader takes them: 4096 from its guest address (fewer at
// the top of the space), or null when they touch a block the host may not read.
uint32_t fp_readable_from(uint32_t ea);
const uint8_t *fp_program_bytes(uint32_t ea, uint32_t *readable);
struct ConstantStats {
    uint64_t vp_bytes;
    uint32_t reused;
};
extern ConstantStats g_constant_stats;

// ---- Pipeline keys, their table and the pixel-shader patches -------------------------------------

struct PipelineKey {
    uint32_t fp_addr;
    uint64_t vs_id;
    uint32_t input_mask;
    uint32_t blend;
    uint32_t nrt;
    uint32_t rtfmt;
    uint32_t fp_control;
    uint32_t ucode_hash;
    uint32_t color_mask;
    uint32_t cull;
    uint32_t alpha_test;
    uint32_t depth;
    uint32_t zeta_mask;
    uint32_t strip_cut;
    RsxDepthCompareUnit shadow_units[16];
    int32_t depth_bias;
    float depth_bias_slope;
    uint32_t cube_mask;
    GfxPipeline *pso;
};

constexpr uint32_t PSO_KEY_CAPACITY = 2048;
constexpr uint32_t PSO_KEY_INDEX_SLOTS = 8192;
constexpr size_t FP_TEXT_CAPACITY = 262144;

struct PsoKeySlot {
    uint64_t hash;
    uint16_t value;  // position + 1, 0 empty
};

struct PipelineKeyTable {
    PipelineKey entries[PSO_KEY_CAPACITY];
    uint32_t count;
    uint32_t cursor;
    PsoKeySlot index[PSO_KEY_INDEX_SLOTS];
};
extern PipelineKeyTable g_pso_keys;

struct PsoMissReasons {
    uint32_t vp, fp, blend, depth, strip_cut, rt_fmt, other, cold;
};
extern PsoMissReasons g_pso_miss;

uint64_t pso_key_hash(const PipelineKey &key);
bool pso_key_equal(const PipelineKey &a, const PipelineKey &b);
// The entry equal to the key, or null.
PipelineKey *pso_key_find(const PipelineKey &key, uint64_t hash);
// Stores the key with its pipeline (may be null; the table takes the reference). A full table
// replaces in cursor order; the replaced pipeline waits on the record parity's retention list.
PipelineKey *pso_key_insert(const PipelineKey &key, GfxPipeline *pso);
void pso_key_table_rebuild();
void pso_count_miss_reason(const PipelineKey &key);
// Called when an insert replaces an entry (the replay forgets a memo of it); null by default.
extern void (*pso_key_replaced_hook)(const PipelineKey *entry);
// Releases every pipeline of the table and empties it (shut-down).
void pso_key_table_release();

// The pixel-shader text buffer the translator writes and the patches edit in place.
extern char g_fp_text[FP_TEXT_CAPACITY];
int hlsl_patch_zeta_sampling(uint32_t zeta_mask, int separate_textures);
void hlsl_patch_hud_sampling();
int hlsl_patch_alpha_test(uint32_t alpha_test, uint32_t rt_format);
void hlsl_patch_force_magenta();
// The same patches on another buffer (tests).
int hlsl_patch_zeta_sampling_in(char *text, size_t capacity, uint32_t zeta_mask, int separate_textures);
void hlsl_patch_hud_sampling_in(char *text, size_t capacity);
int hlsl_patch_alpha_test_in(char *text, size_t capacity, uint32_t alpha_test, uint32_t rt_format);
void hlsl_patch_force_magenta_in(char *text, size_t capacity);

const uint8_t *fp_cache_lookup(uint64_t key, uint32_t *size);
void fp_cache_store(uint64_t key, const void *bytes, uint32_t size);

uint32_t build_input_layout(uint16_t mask, GfxInputElement out[16]);
float compute_depth_bias(uint32_t color_mask, int32_t units, float slope, uint32_t render_scale, int32_t base);

// Shut-down: every pipeline and memo of the draw path that refers to the device.
void draw_path_release();
