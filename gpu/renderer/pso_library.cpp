// The pipeline library file: every pipeline of the renderer is first loaded from the device layer's
// pipeline library under a name derived from its whole description, and only created (and stored)
// when that fails. The library is read at the first pipeline creation and written back at shut-down.
#include "gpu/renderer/renderer.h"
#include "gpu/renderer/shader_cache.h"
#include "platform/platform_file.h"
#include "runtime/diag/perf.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Keeps compiled pipelines across runs, so that a later run can load them instead of compiling
// again. pso_library_create opens the library on its first call, names the pipeline by hashing its
// description, root signature and tag, and tries to load it before creating and storing it. The
// state lives in s_lib, and without a library pipelines are simply created directly.
// pso_library_save_and_close writes the file and resets the state, after which another creation
// would open the library anew.
constexpr uint64_t FNV_PRIME = 0x100000001B3ull;
constexpr uint64_t LIBRARY_FILE_LIMIT = 64ull << 20;

// `opened` records the attempt, not its success, so a failed opening is not repeated for each
// pipeline. `bytes` is held while the library made from it is open and freed after its release.
struct LibraryState {
    bool opened;
    std::string path;
    GfxPipelineLibrary *library;
    std::vector<uint8_t> bytes;
    uint32_t hits;
    uint32_t stored;
};

LibraryState s_lib;

uint64_t bytes_step(uint64_t h, const void *data, size_t n) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * FNV_PRIME;
    return h;
}

// Feeds the bytes lowest first, so the hash does not depend on the machine's byte order.
uint64_t u32_step(uint64_t h, uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 24)};
    return bytes_step(h, b, 4);
}

uint32_t float_bits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}

// Hashes contents, not addresses, so equal descriptions give equal names in different runs. Each
// stage's size goes in even when it is 0, which keeps code in one stage distinct from the same
// code in another. Changing the order or the set of fields changes the names, and pipelines stored
// earlier are no longer found.
uint64_t description_hash(const GfxGraphicsPipelineDesc &d) {
    uint64_t h = 0xCBF29CE484222325ull;
    const GfxShaderBytecode *stages[5] = {&d.vs, &d.ps, &d.ds, &d.hs, &d.gs};
    for (const GfxShaderBytecode *s : stages) {
        h = (h ^ static_cast<uint64_t>(s->size)) * FNV_PRIME;
        h ^= h >> 30;
        if (s->size != 0 && s->code != nullptr) h = bytes_step(h, s->code, s->size);
    }
    for (uint32_t i = 0; i < d.input_layout.num_elements; ++i) {
        const GfxInputElement &e = d.input_layout.elements[i];
        const char *name = e.semantic_name != nullptr ? e.semantic_name : "";
        // The terminator is included so that a name cannot run into the values after it.
        h = bytes_step(h, name, std::strlen(name) + 1);
        h = u32_step(h, e.semantic_index);
        h = u32_step(h, e.format);
        h = u32_step(h, e.input_slot);
        h = u32_step(h, e.aligned_byte_offset);
        h = u32_step(h, e.input_slot_class);
        h = u32_step(h, e.instance_data_step_rate);
    }
    const GfxRasterizerDesc &r = d.rasterizer;
    const GfxDepthStencilDesc &z = d.depth_stencil;
    const uint32_t words[35] = {
        d.input_layout.num_elements, d.sample_mask, d.ib_strip_cut_value, d.primitive_topology_type,
        d.num_render_targets, d.dsv_format, d.sample_count, d.sample_quality, d.node_mask, d.flags,
        d.blend.alpha_to_coverage, d.blend.independent_blend, r.fill_mode, r.cull_mode, r.front_counter_clockwise,
        static_cast<uint32_t>(r.depth_bias), r.depth_clip_enable, r.multisample_enable, r.antialiased_line_enable,
        r.forced_sample_count, r.conservative_raster, z.depth_enable, z.depth_write_mask, z.depth_func,
        z.stencil_enable, z.stencil_read_mask, z.stencil_write_mask, z.front_face.fail_op, z.front_face.depth_fail_op,
        z.front_face.pass_op, z.front_face.func, z.back_face.fail_op, z.back_face.depth_fail_op, z.back_face.pass_op,
        z.back_face.func,
    };
    for (uint32_t w : words) h = u32_step(h, w);
    h = u32_step(h, float_bits(r.depth_bias_clamp));
    h = u32_step(h, float_bits(r.slope_scaled_depth_bias));
    for (uint32_t i = 0; i < d.num_render_targets && i < 8; ++i) {
        const GfxRenderTargetBlend &b = d.blend.render_target[i];
        h = u32_step(h, d.rtv_formats[i]);
        const uint32_t blend[9] = {b.blend_enable,    b.logic_op_enable,  b.src_blend,      b.dest_blend, b.blend_op,
                                   b.src_blend_alpha, b.dest_blend_alpha, b.blend_op_alpha, b.logic_op};
        for (uint32_t w : blend) h = u32_step(h, w);
        h = (h ^ b.write_mask) * 0x9FFAAC085635BC91ull;
    }
    return h;
}

// Each early return leaves the library null, which sends pso_library_create down its direct path.
// An unreadable, empty or oversized file just means starting with an empty library.
void library_open() {
    s_lib.opened = true;
    std::string folder;
    if (g_adapter_pipeline_id[0] == '\0' || g_renderer.device == nullptr || !shader_cache_dir(&folder)) return;
    std::string path = folder + "/pso_v1_" + g_adapter_pipeline_id + ".bin";
    if (path.size() >= 260) return;
    s_lib.path = path;
    std::vector<uint8_t> bytes;
    if (platform_path_state(path) == PLATFORM_PATH_FILE && platform_file_read_all(path, &bytes) &&
        !bytes.empty() && bytes.size() <= LIBRARY_FILE_LIMIT) {
        s_lib.bytes.swap(bytes);
    }
    int32_t hr = gfx_create_pipeline_library(g_renderer.device, s_lib.bytes.data(), s_lib.bytes.size(), &s_lib.library);
    // A refused file is dropped and an empty library opened in its place; the file itself is
    // replaced at closing if something was stored.
    if (hr < 0 && !s_lib.bytes.empty()) {
        std::fprintf(stderr, "[PSOLIB] rejected disk blob (hr=%08X); rebuilding\n", static_cast<uint32_t>(hr));
        std::vector<uint8_t>().swap(s_lib.bytes);
        hr = gfx_create_pipeline_library(g_renderer.device, nullptr, 0, &s_lib.library);
    }
    if (s_lib.library != nullptr) {
        std::fprintf(stderr, "[PSOLIB] %s (%llu bytes loaded)\n", path.c_str(),
                     static_cast<unsigned long long>(s_lib.bytes.size()));
    } else {
        std::fprintf(stderr, "[PSOLIB] unavailable (hr=%08X); creating PSOs directly\n", static_cast<uint32_t>(hr));
    }
}

}  // namespace

// Part of the library's file name, so it must be filled before the first pipeline is created: the
// opening is tried once and gives up on an empty id.
char g_adapter_pipeline_id[81];
char g_adapter_cache_id[161];

uint32_t fnv1a32(const void *data, size_t size) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t h = 0x811C9DC5u;
    for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// Passing an earlier result as `h` continues that hash, as if both blocks had been one.
uint64_t fnv1a64(const void *data, size_t size, uint64_t h) {
    return bytes_step(h, data, size);
}

// The first half combines root signature and tag, the second is the description's hash. A root
// other than vp_root, null included, counts as the basic one. 16 + 1 + 16 characters and the
// terminator fill the 34 bytes.
void pso_library_name(const GfxGraphicsPipelineDesc *d, uint64_t tag, char out[34]) {
    uint64_t root = d->root_signature != nullptr && d->root_signature == g_renderer.vp_root ? g_renderer.vp_root_hash
                                                                                           : g_renderer.basic_root_hash;
    uint64_t m = (root ^ tag) * FNV_PRIME;
    uint64_t first = m ^ (m >> 30);
    std::snprintf(out, 34, "%016llX_%016llX", static_cast<unsigned long long>(first),
                  static_cast<unsigned long long>(description_hash(*d)));
}

int32_t pso_library_create(const GfxGraphicsPipelineDesc *desc, uint64_t tag, GfxPipeline **out) {
    *out = nullptr;
    if (!s_lib.opened) library_open();
    // Stream output is not part of description_hash, so two descriptions differing only there
    // would share a name; such pipelines bypass the library.
    bool direct = desc->stream_output.num_entries != 0 || desc->stream_output.num_strides != 0 ||
                  desc->cached_pso.size != 0 || s_lib.library == nullptr;
    char name[34] = {};
    bool missed = false;
    if (!direct) {
        pso_library_name(desc, tag, name);
        double t = stall_trace_begin();
        int32_t hr = gfx_pipeline_library_load(s_lib.library, name, desc, out);
        stall_trace_end("pso-load", t, static_cast<uint32_t>(tag));
        if (hr >= 0) {
            s_lib.hits++;
            return hr;
        }
        // Any failed load counts as a miss, whatever its code.
        missed = true;
    }
    double t = stall_trace_begin();
    busy_span_enter();
    int32_t hr = gfx_create_graphics_pipeline(g_renderer.device, desc, out);
    busy_span_leave();
    t = stall_trace_end("pso-create", t, static_cast<uint32_t>(tag));
    if (missed && hr >= 0) {
        // A failed store only leaves the counter alone; the caller still gets the pipeline just
        // created.
        if (gfx_pipeline_library_store(s_lib.library, name, *out) >= 0) s_lib.stored++;
        stall_trace_end("pso-store", t, static_cast<uint32_t>(tag));
    }
    return hr;
}

void pso_library_save_and_close() {
    if (s_lib.library != nullptr) {
        uint64_t saved = 0;
        // With nothing new stored, the existing file is left as it is. The size limit matches the
        // one in library_open, which would ignore a larger file.
        if (s_lib.stored > 0) {
            size_t size = gfx_pipeline_library_serialized_size(s_lib.library);
            if (size >= 1 && size <= LIBRARY_FILE_LIMIT) {
                std::vector<uint8_t> bytes(size);
                if (gfx_pipeline_library_serialize(s_lib.library, bytes.data(), size) >= 0 &&
                    shader_cache_write_file(s_lib.path, "PSOLIB", bytes.data(), size) == 1)
                    saved = size;
            }
        }
        std::fprintf(stderr, "[PSOLIB] hits=%u stored=%u saved=%llu bytes\n", s_lib.hits, s_lib.stored,
                     static_cast<unsigned long long>(saved));
        // Released after serializing, which needs the open library, and before its bytes are
        // freed.
        gfx_pipeline_library_release(s_lib.library);
    }
    s_lib.library = nullptr;
    std::vector<uint8_t>().swap(s_lib.bytes);
    s_lib.opened = false;
    s_lib.hits = 0;
    s_lib.stored = 0;
    s_lib.path.clear();
}

// Closing the library sets this count and the stored count back to 0, so read them before that.
uint32_t pso_library_hits() {
    return s_lib.hits;
}

uint32_t pso_library_stored() {
    return s_lib.stored;
}
