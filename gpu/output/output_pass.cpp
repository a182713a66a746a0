// The output pass: its configuration, its device objects and the draws it records. Start-up reads
// the options once and registers the pass; the renderer creates it inside backend_init and calls it
// on the frame-clock thread for every presented frame.
#include "gpu/output_pass.h"

#include "gpu/gfx/gfx_compile.h"
#include "gpu/renderer/renderer.h"
#include "platform/platform_process.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// Draws the scene into the presented picture, centred in a 16:9 rectangle, with an optional SMAA
// stage before it. output_pass_configure comes first and fills the descriptor with the functions
// the renderer calls. output_create then builds the device objects and ends in output_resize,
// which sets the rectangle and the shader constants the record functions push. All of them share
// s_pass, whose cache of resource serials spares rewriting unchanged views. output_destroy gives
// up the device objects but keeps the options, while output_pass_reset forgets the options too.
struct GradePreset {
    const char *name;
    float saturation;
    float contrast;
    float gamma;
    float flag;
};

// The first row is the default when PS3_GRADE is unset or empty. Only that row has flag 0; the
// value reaches the shader as the grade constant.
constexpr GradePreset GRADE_PRESETS[] = {
    {"off", 1.0f, 1.0f, 1.0f, 0.0f},
    {"vivid", 1.18f, 1.06f, 1.0f, 1.0f},
    {"anime", 1.32f, 1.14f, 0.94f, 1.0f},
};

// Views are written only when the resource of their slot changes: record's sources and
// destinations per parity (0-2), record_hudless's (3-5) and smaa's (6-8).
constexpr uint32_t VIEW_CACHE_SLOTS = 9;
// One numbering serves both heaps: 0-2 for record, 3 and 4 for the SMAA textures, 5-7 for the
// HUD-less picture and 8-10 for SMAA's source and destination. Slots 3 and 4 are written when
// their textures are made, so the view cache needs only nine entries.
constexpr uint32_t HEAP_SLOTS = 11;
constexpr uint32_t SLOT_EDGES = 3;
constexpr uint32_t SLOT_WEIGHTS = 4;
constexpr uint32_t SLOT_HUDLESS = 5;
constexpr uint32_t SLOT_SMAA = 8;

// The single instance holds options, device objects and per-window values together. Only smaa and
// created are atomic; the remaining fields have no protection and belong to one thread at a time.
struct OutputPassState {
    GfxDevice *device;
    GfxRootSignature *root;
    GfxPipeline *smaa_edge;
    GfxPipeline *smaa_weight;
    GfxPipeline *smaa_blend;
    GfxPipeline *copy;
    GfxDescriptorHeap *srv_heap;
    GfxDescriptorHeap *rtv_heap;
    GfxResource *edges;
    GfxResource *weights;
    // The resources (by serial: a texture made after one was released may get its address) whose
    // views a cache slot holds; 0 for none.
    uint64_t source_views[VIEW_CACHE_SLOTS];
    uint64_t destination_views[VIEW_CACHE_SLOTS];
    uint32_t srv_increment;
    uint32_t rtv_increment;
    OutputConstants constants;
    OutputContentRect content;
    bool has_content;
    uint32_t present_width, present_height;
    uint32_t render_width, render_height;
    std::atomic<bool> smaa{true};
    std::atomic<bool> created{false};
    // Carried from frame to frame: output_smaa leaves both textures readable by shaders, and the
    // next barrier has to name that state.
    GfxResourceState edges_state;
    GfxResourceState weights_state;
    // Counts the source and destination views written by write_views; the SMAA textures' own views
    // are not included.
    uint32_t view_writes;
};

OutputPassState s_pass;
OutputPassDesc s_desc;
bool s_configured;

// Releases the objects and clears their pointers, which output_smaa relies on when it tests for a
// missing pipeline. It neither waits for the GPU nor touches the view cache, so both are the
// caller's business.
void release_objects() {
    gfx_resource_release(s_pass.weights);
    gfx_resource_release(s_pass.edges);
    gfx_descriptor_heap_release(s_pass.rtv_heap);
    gfx_descriptor_heap_release(s_pass.srv_heap);
    gfx_pipeline_release(s_pass.copy);
    gfx_pipeline_release(s_pass.smaa_blend);
    gfx_pipeline_release(s_pass.smaa_weight);
    gfx_pipeline_release(s_pass.smaa_edge);
    gfx_root_signature_release(s_pass.root);
    s_pass.weights = s_pass.edges = nullptr;
    s_pass.rtv_heap = s_pass.srv_heap = nullptr;
    s_pass.copy = s_pass.smaa_blend = s_pass.smaa_weight = s_pass.smaa_edge = nullptr;
    s_pass.root = nullptr;
}

// At exit, what the pass still holds goes in reverse order, but only while its device is still the
// renderer's: a device already released took its objects' memory with it, and the layer must not
// be called on it again.
void release_at_exit() {
    // Nothing was created, or output_destroy has already run.
    if (s_pass.device == nullptr) return;
    if (g_renderer.device == s_pass.device) {
        // Work in flight may still use these objects, so the queue has to drain first.
        if (g_renderer.queue != nullptr) gfx_queue_wait_idle(g_renderer.queue);
        release_objects();
    }
    s_pass.device = nullptr;
    s_pass.created.store(false);
}

// Registers the handler during static initialisation. Exit handlers run in reverse order of
// registration, so those registered later have finished by the time it runs.
struct ExitRelease {
    ExitRelease() { std::atexit(release_at_exit); }
};
ExitRelease s_exit_release;

void print_failure(const char *what, int32_t hr) {
    // The cast through uint32_t keeps a negative code at eight digits where long has 64 bits: -1
    // prints as FFFFFFFF.
    std::fprintf(stderr, "[OUTPUT] %s failed: %08lX\n", what, static_cast<unsigned long>(static_cast<uint32_t>(hr)));
}

bool is_empty(const char *value) {
    return value == nullptr || value[0] == '\0';
}

// "4k" is 2160; anything else is its leading decimal digits (none reads 0). Digits past any
// plausible height saturate rather than wrap into range.
uint32_t parse_output_height(const char *value) {
    if (strcasecmp(value, "4k") == 0) return 2160;
    uint32_t n = 0;
    for (const char *p = value; *p >= '0' && *p <= '9'; ++p) {
        n = n * 10 + static_cast<uint32_t>(*p - '0');
        if (n > 100000) return 100000;
    }
    return n;
}

// shaders/present.hlsl in the running executable's folder; empty when the path is unknown or has
// no folder.
std::string shader_path() {
    std::string exe = platform_self_executable_path();
    if (exe.empty() || exe.size() >= 32768) return std::string();
    size_t slash = exe.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    // Keeps the slash itself: /opt/app/run gives /opt/app/shaders/present.hlsl.
    return exe.substr(0, slash + 1) + "shaders/present.hlsl";
}

bool compile(const std::string &path, const char *entry, GfxCompiledShader *out) {
    // The entry's first letter selects the profile, so "vs_main" compiles as a vertex shader and
    // names not starting with v as pixel shaders. A new pixel entry must not begin with v.
    int32_t hr = gfx_compile_hlsl_file(path.c_str(), entry, entry[0] == 'v' ? "vs_5_0" : "ps_5_0", out);
    if (hr == GFX_OK) return true;
    if (!out->messages.empty())
        std::fprintf(stderr, "[OUTPUT] %s: %.*s\n", entry, static_cast<int>(out->messages.size()), out->messages.data());
    print_failure(entry, hr);
    return false;
}

// Lays out what the record functions bind by number: tables 0 and 1 for the textures t0 and t1,
// and parameter 2 for 16 constant values. Sampler 0 is linear and sampler 1 is point. Changing the
// order here means changing the bind calls and the shaders with it.
bool create_root() {
    GfxDescriptorRange t0{GFX_RANGE_SRV, 1, 0, 0, 0};
    GfxDescriptorRange t1{GFX_RANGE_SRV, 1, 1, 0, 0};
    GfxRootParameter params[3]{};
    params[0].type = GFX_ROOT_PARAM_TABLE;
    params[0].visibility = GFX_VISIBILITY_PIXEL;
    params[0].num_ranges = 1;
    params[0].ranges = &t0;
    // Copies the first table and then changes only its range. The ranges are held by pointer, so
    // t0 and t1 must live until serialisation.
    params[1] = params[0];
    params[1].ranges = &t1;
    params[2].type = GFX_ROOT_PARAM_CONSTANTS;
    params[2].visibility = GFX_VISIBILITY_PIXEL;
    params[2].num_values = 16;
    GfxStaticSampler samplers[2]{};
    for (uint32_t i = 0; i < 2; ++i) {
        GfxStaticSampler &s = samplers[i];
        s.filter = i == 0 ? GFX_FILTER_MIN_MAG_MIP_LINEAR : GFX_FILTER_MIN_MAG_MIP_POINT;
        s.address_u = s.address_v = s.address_w = GFX_ADDRESS_CLAMP;
        s.comparison_func = GFX_COMPARISON_ALWAYS;
        s.border_color = GFX_BORDER_TRANSPARENT_BLACK;
        // The largest float, which leaves the mip level without an upper limit.
        s.max_lod = 3.402823466e38f;
        s.shader_register = i;
        s.visibility = GFX_VISIBILITY_PIXEL;
    }
    GfxRootSignatureDesc rd{3, params, 2, samplers, 0};
    std::vector<uint8_t> blob;
    if (gfx_serialize_root_signature(&rd, &blob, nullptr) < 0) {
        print_failure("root serialization", GFX_E_INVALIDARG);
        return false;
    }
    // A pass created again on the same device still holds its former root signature here.
    gfx_root_signature_release(s_pass.root);
    s_pass.root = nullptr;
    int32_t hr = gfx_create_root_signature(s_pass.device, blob.data(), blob.size(), &s_pass.root);
    if (hr < 0) {
        s_pass.root = nullptr;
        print_failure("root signature", hr);
        return false;
    }
    return true;
}

// Builds one pipeline for a single target of the given format, without blending, culling or depth,
// so each draw replaces what it covers. s_pass.root must exist already. A pipeline left in *out by
// an earlier creation is released first.
bool create_pipeline(const GfxCompiledShader &vs, const GfxCompiledShader &ps, GfxFormat format, const char *name,
                     GfxPipeline **out) {
    GfxGraphicsPipelineDesc d{};
    d.root_signature = s_pass.root;
    // The code is counted in 32-bit words, the description in bytes. Only a pointer is passed, so
    // the compiled shaders must outlive the creation call.
    d.vs = {vs.spirv.data(), vs.spirv.size() * 4};
    d.ps = {ps.spirv.data(), ps.spirv.size() * 4};
    for (GfxRenderTargetBlend &t : d.blend.render_target)
        t = GfxRenderTargetBlend{0, 0, GFX_BLEND_ONE, GFX_BLEND_ZERO, GFX_BLEND_OP_ADD, GFX_BLEND_ONE, GFX_BLEND_ZERO,
                                 GFX_BLEND_OP_ADD, GFX_LOGIC_OP_NOOP, GFX_COLOR_WRITE_ALL};
    d.sample_mask = 0xFFFFFFFFu;
    d.rasterizer = GfxRasterizerDesc{GFX_FILL_SOLID, GFX_CULL_NONE, 0, 0, 0.0f, 0.0f, 1, 0, 0, 0, 0};
    d.depth_stencil.front_face = {GFX_STENCIL_OP_KEEP, GFX_STENCIL_OP_KEEP, GFX_STENCIL_OP_KEEP, GFX_COMPARISON_ALWAYS};
    d.depth_stencil.back_face = d.depth_stencil.front_face;
    d.primitive_topology_type = GFX_TOPOLOGY_TYPE_TRIANGLE;
    d.num_render_targets = 1;
    d.rtv_formats[0] = format;
    d.sample_count = 1;
    gfx_pipeline_release(*out);
    *out = nullptr;
    int32_t hr = gfx_create_graphics_pipeline(s_pass.device, &d, out);
    if (hr < 0) {
        *out = nullptr;
        print_failure(name, hr);
        return false;
    }
    return true;
}

// The increment belongs to the device, so slots can be addressed only after output_create has read
// it and made the heaps.
GfxCpuHandle srv_cpu(uint32_t slot) {
    return GfxCpuHandle{gfx_descriptor_heap_cpu_start(s_pass.srv_heap).ptr + slot * s_pass.srv_increment};
}

// The same slot seen from the GPU side: views are written through the CPU handle and bound through
// this one.
GfxGpuHandle srv_gpu(uint32_t slot) {
    return GfxGpuHandle{gfx_descriptor_heap_gpu_start(s_pass.srv_heap).ptr + slot * s_pass.srv_increment};
}

GfxCpuHandle rtv_cpu(uint32_t slot) {
    return GfxCpuHandle{gfx_descriptor_heap_cpu_start(s_pass.rtv_heap).ptr + slot * s_pass.rtv_increment};
}

void write_srv(GfxResource *resource, GfxFormat format, uint32_t slot) {
    GfxSrvDesc d{format, GFX_SRV_DIMENSION_TEXTURE2D, GFX_DEFAULT_COMPONENT_MAPPING, 0, 1, 0, 1, 0.0f};
    gfx_create_srv(s_pass.device, resource, &d, srv_cpu(slot));
}

// One intermediate SMAA texture at render size, with its two views in its slot.
bool create_smaa_texture(GfxFormat format, uint32_t slot, const char *name, GfxResource **out) {
    // Drops the texture of an earlier creation, which may have had another render size.
    gfx_resource_release(*out);
    *out = nullptr;
    GfxResourceDesc d{GFX_DIMENSION_TEXTURE2D, s_pass.render_width, s_pass.render_height, 1, 1, format, 1,
                      GFX_RESOURCE_FLAG_ALLOW_RENDER_TARGET};
    int32_t hr = gfx_create_committed_resource(s_pass.device, GFX_HEAP_DEFAULT, &d, GFX_STATE_COMMON, nullptr, out);
    if (hr < 0) {
        *out = nullptr;
        print_failure(name, hr);
        return false;
    }
    // A null description takes the format from the texture itself. Heaps and increments must be in
    // place by now, as both views are written at once.
    gfx_create_rtv(s_pass.device, *out, nullptr, rtv_cpu(slot));
    write_srv(*out, format, slot);
    return true;
}

// Writes the slot's views for the source and destination when either changed.
void write_views(uint32_t slot, uint32_t cache, GfxResource *source, GfxResource *destination) {
    // Source and destination are checked separately, since a resize forgets only the destinations.
    // A serial differs for every resource, so a new texture at an old address is still noticed.
    // Each index has its own slot, which keeps a rewrite away from descriptors used by frames of
    // the other indices.
    if (s_pass.source_views[cache] != gfx_resource_serial(source)) {
        write_srv(source, GFX_FORMAT_R8G8B8A8_UNORM, slot);
        s_pass.source_views[cache] = gfx_resource_serial(source);
        s_pass.view_writes++;
    }
    if (s_pass.destination_views[cache] != gfx_resource_serial(destination)) {
        gfx_create_rtv(s_pass.device, destination, nullptr, rtv_cpu(slot));
        s_pass.destination_views[cache] = gfx_resource_serial(destination);
        s_pass.view_writes++;
    }
}

// before has to be the state the resource is really in; nothing here checks it.
void transition(GfxCommandList *list, GfxResource *r, GfxResourceState before, GfxResourceState after) {
    GfxBarrier b{r, GFX_ALL_SUBRESOURCES, before, after};
    gfx_cmd_barrier(list, 1, &b);
}

// The order matters: the root signature must be set before the constants, because setting one
// discards the root arguments bound earlier, and the heap must be set before any table pointing
// into it.
void bind_common(GfxCommandList *list) {
    gfx_cmd_set_descriptor_heaps(list, 1, &s_pass.srv_heap);
    gfx_cmd_set_root_signature(list, s_pass.root);
    // Reads 16 values of 32 bits from the start of the constants, the same number create_root
    // declares.
    gfx_cmd_set_root_constants(list, 2, 16, &s_pass.constants, 0);
    gfx_cmd_set_topology(list, GFX_TOPOLOGY_TRIANGLELIST);
}

// Draws the source into the content rectangle of the destination. The source must arrive in the
// common state and the destination in the present state, and both leave in the same state.
int copy_pass(GfxCommandList *list, GfxResource *source, GfxResource *destination, uint32_t slot, uint32_t cache) {
    write_views(slot, cache, source, destination);
    transition(list, source, GFX_STATE_COMMON, GFX_STATE_PIXEL_SHADER_RESOURCE);
    bind_common(list);
    const OutputContentRect &c = s_pass.content;
    GfxViewport vp{static_cast<float>(c.x), static_cast<float>(c.y), static_cast<float>(c.width),
                   static_cast<float>(c.height), 0.0f, 1.0f};
    gfx_cmd_set_viewports(list, 1, &vp);
    GfxRect sc{static_cast<int32_t>(c.x), static_cast<int32_t>(c.y), static_cast<int32_t>(c.x + c.width),
               static_cast<int32_t>(c.y + c.height)};
    gfx_cmd_set_scissor_rects(list, 1, &sc);
    transition(list, destination, GFX_STATE_PRESENT, GFX_STATE_RENDER_TARGET);
    GfxCpuHandle rtv = rtv_cpu(slot);
    // The draw is confined to the rectangle, so bars around it need a clear. A 1920 x 1200 window
    // holds 1920 x 1080 with 60 rows above and below; a full 16:9 window skips the clear.
    if (c.width != s_pass.present_width || c.height != s_pass.present_height) {
        const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        gfx_cmd_clear_rtv(list, rtv, black, 0, nullptr);
    }
    gfx_cmd_set_render_targets(list, 1, &rtv, false, nullptr);
    gfx_cmd_set_pipeline(list, s_pass.copy);
    gfx_cmd_set_root_table(list, 0, srv_gpu(slot));
    // No vertex buffer is bound, so the vertex shader has to make the three corners from the
    // vertex index.
    gfx_cmd_draw(list, 3, 1, 0, 0);
    transition(list, source, GFX_STATE_PIXEL_SHADER_RESOURCE, GFX_STATE_COMMON);
    transition(list, destination, GFX_STATE_RENDER_TARGET, GFX_STATE_PRESENT);
    return 0;
}

}  // namespace

// Options are checked before anything is stored, so a rejected value returns -1 with the previous
// configuration intact. The window mode is only validated here.
int output_pass_configure(uint32_t default_height) {
    const char *mode = std::getenv("PS3_WINDOW_MODE");
    if (!is_empty(mode) && strcasecmp(mode, "windowed") != 0 && strcasecmp(mode, "borderless") != 0 &&
        strcasecmp(mode, "fullscreen") != 0) {
        std::fprintf(stderr, "[OUTPUT] PS3_WINDOW_MODE must be windowed, borderless or fullscreen\n");
        return -1;
    }

    uint32_t height = default_height;
    const char *output = std::getenv("PS3_OUTPUT");
    if (!is_empty(output)) {
        uint32_t h = parse_output_height(output);
        // A height outside 480 to 4320 is ignored without a message and the default stays.
        if (h >= 480 && h <= 4320) height = h;
    }
    // Counts units of 16 x 9, so the size is exactly 16:9: 1080 gives 120 and 1920 x 1080, while
    // 1000 gives 111 and 1776 x 999.
    uint32_t k = height / 9;

    bool smaa = true;
    const char *aa = std::getenv("PS3_AA");
    if (!is_empty(aa)) {
        if (strcasecmp(aa, "off") == 0 || std::strcmp(aa, "0") == 0) {
            smaa = false;
        } else if (strcasecmp(aa, "smaa") != 0 && std::strcmp(aa, "1") != 0) {
            std::fprintf(stderr, "[OUTPUT] PS3_AA must be smaa or off\n");
            return -1;
        }
    }

    const char *deband = std::getenv("PS3_DEBAND");
    // Only the exact text "0" turns debanding off; unset, empty or any other value leaves it on.
    float deband_flag = deband != nullptr && std::strcmp(deband, "0") == 0 ? 0.0f : 1.0f;

    const GradePreset *preset = &GRADE_PRESETS[0];
    const char *grade = std::getenv("PS3_GRADE");
    if (!is_empty(grade)) {
        // Null marks "not found" for the check after the loop, so an unknown name is an error and
        // does not fall back to off.
        preset = nullptr;
        for (const GradePreset &p : GRADE_PRESETS) {
            if (strcasecmp(grade, p.name) == 0) preset = &p;
        }
        if (preset == nullptr) {
            std::fprintf(stderr, "[OUTPUT] PS3_GRADE must be off, vivid or anime\n");
            return -1;
        }
    }

    std::fprintf(stderr, "[OUTPUT] aa=%s (3D scene only) grade=%s (sat=%.2f con=%.2f gam=%.2f)\n",
                 smaa ? "smaa" : "off", preset->name, static_cast<double>(preset->saturation),
                 static_cast<double>(preset->contrast), static_cast<double>(preset->gamma));

    s_pass.smaa.store(smaa);
    s_pass.constants.saturation = preset->saturation;
    s_pass.constants.contrast = preset->contrast;
    s_pass.constants.gamma = preset->gamma;
    s_pass.constants.grade = preset->flag;
    s_pass.constants.deband = deband_flag;

    // With SMAA off its entry is null, which tells the renderer there is no such stage.
    s_desc = OutputPassDesc{16 * k, 9 * k, nullptr, output_create, output_record, output_destroy,
                            output_record_hudless, output_resize, smaa ? output_smaa : nullptr};
    s_configured = true;
    // Passes the address of the static descriptor, so later changes to s_desc are seen through the
    // registered pointer.
    return register_output_pass(&s_desc);
}

const OutputPassDesc *output_pass_desc() {
    return s_configured ? &s_desc : nullptr;
}

const OutputConstants *output_pass_constants() {
    return &s_pass.constants;
}

// Finds the largest 16:9 rectangle made of whole 16 x 9 units and centres it. For 1366 x 768 both
// divisions give 85, so the content is 1360 x 765 at offset 3, 1.
int output_resize(void *, uint32_t width, uint32_t height) {
    uint32_t k = width / 16 < height / 9 ? width / 16 : height / 9;
    // A window narrower than 16 or lower than 9 is refused before anything changes, so the former
    // rectangle stays in use.
    if (k == 0) return -1;
    // Decides only whether the sizes are logged; the rest is updated on every call.
    bool changed = !s_pass.has_content || width != s_pass.present_width || height != s_pass.present_height;
    // Forces the destination views to be written again at their next use. Source views stay, since
    // a resize of the window does not replace those textures.
    for (uint64_t &view : s_pass.destination_views) view = 0;
    OutputContentRect c{(width - 16 * k) / 2, (height - 9 * k) / 2, 16 * k, 9 * k};
    s_pass.content = c;
    s_pass.has_content = true;
    s_pass.present_width = width;
    s_pass.present_height = height;
    // The render size is taken from s_pass, so output_create has to store it before calling here.
    OutputConstants &w = s_pass.constants;
    w.content_width = c.width;
    w.content_height = c.height;
    w.render_width = s_pass.render_width;
    w.render_height = s_pass.render_height;
    w.content_x = c.x;
    w.content_y = c.y;
    if (changed) {
        std::fprintf(stderr, "[OUTPUT] render=%ux%u client=%ux%u content=%ux%u+%u+%u\n", s_pass.render_width,
                     s_pass.render_height, width, height, c.width, c.height, c.x, c.y);
    }
    return 0;
}

// Builds everything for one device, in an order where each step uses the one before: root
// signature, pipelines, heaps, then the textures that write their views into the heaps. On failure
// it returns -1 and what was already built stays in s_pass for output_destroy.
int output_create(void *, GfxDevice *device, GfxQueue *, uint32_t render_width, uint32_t render_height,
                  uint32_t present_width, uint32_t present_height) {
    if (device == nullptr) return -1;
    // Objects cannot move between devices, so those of the former one go, and the cached serials
    // with them.
    if (s_pass.device != nullptr && s_pass.device != device) {
        release_objects();
        for (uint32_t i = 0; i < VIEW_CACHE_SLOTS; ++i) s_pass.source_views[i] = s_pass.destination_views[i] = 0;
    }
    s_pass.device = device;
    s_pass.render_width = render_width;
    s_pass.render_height = render_height;
    if (!create_root()) return -1;

    std::string path = shader_path();
    if (path.empty()) return -1;
    GfxCompiledShader vs;
    if (!compile(path, "vs_main", &vs)) return -1;
    // Read once, so that the pipelines here and the textures below are decided by the same answer.
    bool smaa = s_pass.smaa.load();
    if (smaa) {
        GfxCompiledShader edge, weight, blend;
        if (!compile(path, "smaa_edge_main", &edge) || !compile(path, "smaa_weight_main", &weight) ||
            !compile(path, "smaa_scene_blend_main", &blend))
            return -1;
        // The formats repeat those given to create_smaa_texture below; a pipeline and the target
        // it draws to have to agree.
        if (!create_pipeline(vs, edge, GFX_FORMAT_R8G8_UNORM, "SMAA edge", &s_pass.smaa_edge) ||
            !create_pipeline(vs, weight, GFX_FORMAT_R8G8B8A8_UNORM, "SMAA weight", &s_pass.smaa_weight) ||
            !create_pipeline(vs, blend, GFX_FORMAT_R8G8B8A8_UNORM, "SMAA blend", &s_pass.smaa_blend))
            return -1;
    }
    GfxCompiledShader copy;
    if (!compile(path, "copy_main", &copy)) return -1;
    if (!create_pipeline(vs, copy, GFX_FORMAT_R8G8B8A8_UNORM, "copy pipeline", &s_pass.copy)) return -1;

    gfx_descriptor_heap_release(s_pass.srv_heap);
    s_pass.srv_heap = nullptr;
    // Must be visible to shaders because root tables point into it. The render target heap below
    // is used through CPU handles only and needs no flag.
    int32_t hr = gfx_create_descriptor_heap(device, GFX_HEAP_TYPE_CBV_SRV_UAV, HEAP_SLOTS, GFX_HEAP_FLAG_SHADER_VISIBLE,
                                            &s_pass.srv_heap);
    if (hr < 0) {
        s_pass.srv_heap = nullptr;
        print_failure("SRV heap", hr);
        return -1;
    }
    gfx_descriptor_heap_release(s_pass.rtv_heap);
    s_pass.rtv_heap = nullptr;
    hr = gfx_create_descriptor_heap(device, GFX_HEAP_TYPE_RTV, HEAP_SLOTS, 0, &s_pass.rtv_heap);
    if (hr < 0) {
        s_pass.rtv_heap = nullptr;
        print_failure("RTV heap", hr);
        return -1;
    }
    // Needed before the SMAA textures are made, since srv_cpu and rtv_cpu multiply by these
    // values.
    s_pass.srv_increment = gfx_descriptor_increment(device, GFX_HEAP_TYPE_CBV_SRV_UAV);
    s_pass.rtv_increment = gfx_descriptor_increment(device, GFX_HEAP_TYPE_RTV);
    // New heaps hold no views yet.
    for (uint32_t i = 0; i < VIEW_CACHE_SLOTS; ++i) s_pass.source_views[i] = s_pass.destination_views[i] = 0;

    if (smaa) {
        if (!create_smaa_texture(GFX_FORMAT_R8G8_UNORM, SLOT_EDGES, "SMAA edges", &s_pass.edges) ||
            !create_smaa_texture(GFX_FORMAT_R8G8B8A8_UNORM, SLOT_WEIGHTS, "SMAA weights", &s_pass.weights))
            return -1;
        // New textures start in the common state; a state left from earlier ones would make the
        // first barrier wrong.
        s_pass.edges_state = GFX_STATE_COMMON;
        s_pass.weights_state = GFX_STATE_COMMON;
    }
    s_pass.created.store(true);
    // Comes last because it copies the render size into the constants and needs the cleared view
    // cache.
    return output_resize(nullptr, present_width, present_height);
}

// Slot and cache entry are both the index, one for each of at most three back buffers.
int output_record(void *, GfxCommandList *list, GfxResource *source, GfxResource *destination, uint32_t index) {
    if (index > 2) return -1;
    return copy_pass(list, source, destination, index, index);
}

// Uses slots 5-7 and cache entries 3-5. Descriptors are read when the list executes, so sharing a
// slot with output_record in one frame would make both draws see the views written last.
int output_record_hudless(void *, GfxCommandList *list, GfxResource *source, GfxResource *destination,
                          uint32_t index) {
    if (index > 2) return -1;
    return copy_pass(list, source, destination, SLOT_HUDLESS + index, 3 + index);
}

// Three draws: edges from the source, weights from the edges, then the blend of source and weights
// into the destination. No barrier is recorded for the destination, so it must already be a render
// target.
int output_smaa(void *, GfxCommandList *list, GfxResource *source, GfxResource *destination, uint32_t index) {
    // Returns 0 here as well, so a result of 0 does not show that the destination was drawn.
    if (index > 2 || !s_pass.smaa.load() || s_pass.smaa_edge == nullptr) return 0;
    uint32_t slot = SLOT_SMAA + index;
    write_views(slot, 6 + index, source, destination);
    transition(list, source, GFX_STATE_COMMON, GFX_STATE_PIXEL_SHADER_RESOURCE);
    bind_common(list);
    GfxViewport vp{0.0f, 0.0f, static_cast<float>(s_pass.render_width), static_cast<float>(s_pass.render_height),
                   0.0f, 1.0f};
    gfx_cmd_set_viewports(list, 1, &vp);
    GfxRect sc{0, 0, static_cast<int32_t>(s_pass.render_width), static_cast<int32_t>(s_pass.render_height)};
    gfx_cmd_set_scissor_rects(list, 1, &sc);

    // One intermediate draw: what it writes, with the tracked state and slot, and which slot it
    // reads.
    struct Step {
        GfxResource *target;
        GfxResourceState *state;
        uint32_t target_slot;
        GfxPipeline *pipeline;
        uint32_t input_slot;
    };
    // The order is fixed: the second row reads the edges the first one has just written.
    const Step steps[2] = {{s_pass.edges, &s_pass.edges_state, SLOT_EDGES, s_pass.smaa_edge, slot},
                           {s_pass.weights, &s_pass.weights_state, SLOT_WEIGHTS, s_pass.smaa_weight, SLOT_EDGES}};
    for (const Step &st : steps) {
        // The first use after creation starts from the common state, later frames from the shader
        // resource state.
        if (*st.state != GFX_STATE_RENDER_TARGET) transition(list, st.target, *st.state, GFX_STATE_RENDER_TARGET);
        GfxCpuHandle rtv = rtv_cpu(st.target_slot);
        gfx_cmd_set_render_targets(list, 1, &rtv, false, nullptr);
        gfx_cmd_set_pipeline(list, st.pipeline);
        gfx_cmd_set_root_table(list, 0, srv_gpu(st.input_slot));
        gfx_cmd_draw(list, 3, 1, 0, 0);
        // Makes the result readable for the following draw. The tracked state is updated with it,
        // for the next frame's barrier.
        transition(list, st.target, GFX_STATE_RENDER_TARGET, GFX_STATE_PIXEL_SHADER_RESOURCE);
        *st.state = GFX_STATE_PIXEL_SHADER_RESOURCE;
    }
    GfxCpuHandle rtv = rtv_cpu(slot);
    gfx_cmd_set_render_targets(list, 1, &rtv, false, nullptr);
    gfx_cmd_set_pipeline(list, s_pass.smaa_blend);
    gfx_cmd_set_root_table(list, 0, srv_gpu(slot));
    // Parameter 1 is the second texture, used by the blend draw only.
    gfx_cmd_set_root_table(list, 1, srv_gpu(SLOT_WEIGHTS));
    gfx_cmd_draw(list, 3, 1, 0, 0);
    // Only the source goes back to the common state; edges and weights stay readable, as their
    // tracked states say.
    transition(list, source, GFX_STATE_PIXEL_SHADER_RESOURCE, GFX_STATE_COMMON);
    return 0;
}

// Releases without waiting, so the GPU must have finished with the pass before the call. Clearing
// the device also keeps the exit handler from releasing again.
void output_destroy(void *) {
    release_objects();
    bool smaa = s_pass.smaa.load();
    // Copied before the constants are wiped; sizes and the rectangle are dropped because the next
    // output_create sets them anew.
    OutputConstants grade = s_pass.constants;
    s_pass.device = nullptr;
    for (uint32_t i = 0; i < VIEW_CACHE_SLOTS; ++i) s_pass.source_views[i] = s_pass.destination_views[i] = 0;
    s_pass.srv_increment = s_pass.rtv_increment = 0;
    s_pass.constants = OutputConstants{};
    // The options are start-up's, not the device's: a pass created again keeps them.
    s_pass.constants.saturation = grade.saturation;
    s_pass.constants.contrast = grade.contrast;
    s_pass.constants.gamma = grade.gamma;
    s_pass.constants.grade = grade.grade;
    s_pass.constants.deband = grade.deband;
    s_pass.content = OutputContentRect{};
    s_pass.has_content = false;
    s_pass.present_width = s_pass.present_height = 0;
    s_pass.render_width = s_pass.render_height = 0;
    s_pass.edges_state = s_pass.weights_state = GFX_STATE_COMMON;
    s_pass.created.store(false);
    s_pass.smaa.store(smaa);
}

// Records a copy of the scene as drawn so far, so what is drawn afterwards is not in it. The scene
// target must be in the render target state, and is returned to it. False means nothing was
// recorded.
bool output_snapshot_scene(uint32_t index) {
    RendererBackend &b = g_renderer;
    if (index >= b.parity_count || b.recording_list == nullptr) return false;
    RendererParity &p = b.parity[index];
    if (p.scene_target == nullptr) return false;
    // Made at the first request for this parity and kept for later frames.
    if (p.scene_snapshot == nullptr) {
        p.scene_snapshot = renderer_create_texture(b.render_width, b.render_height, GFX_RESOURCE_FLAG_NONE);
        if (p.scene_snapshot == nullptr) return false;
    }
    GfxCommandList *list = b.recording_list;
    GfxBarrier in[2] = {{p.scene_target, GFX_ALL_SUBRESOURCES, GFX_STATE_RENDER_TARGET, GFX_STATE_COPY_SOURCE},
                        {p.scene_snapshot, GFX_ALL_SUBRESOURCES, GFX_STATE_COMMON, GFX_STATE_COPY_DEST}};
    // Both changes go in one call before the copy; a matching pair afterwards undoes them.
    gfx_cmd_barrier(list, 2, in);
    gfx_cmd_copy_resource(list, p.scene_snapshot, p.scene_target);
    GfxBarrier out[2] = {{p.scene_target, GFX_ALL_SUBRESOURCES, GFX_STATE_COPY_SOURCE, GFX_STATE_RENDER_TARGET},
                         {p.scene_snapshot, GFX_ALL_SUBRESOURCES, GFX_STATE_COPY_DEST, GFX_STATE_COMMON}};
    gfx_cmd_barrier(list, 2, out);
    return true;
}

// Gives the picture taken by output_snapshot_scene, brought to the output's size when an output
// pass exists. Null means there is none for this frame.
GfxResource *output_hudless_image(uint32_t index) {
    RendererBackend &b = g_renderer;
    if (index >= b.parity_count) return nullptr;
    RendererParity &p = b.parity[index];
    OutputPassDesc *output = renderer_output_pass();
    // With no output pass the snapshot itself is the answer, at render size, and null if none has
    // been made.
    if (!b.output_created || output == nullptr) return p.scene_snapshot;
    if (output->record_hudless == nullptr || p.scene_snapshot == nullptr || b.recording_list == nullptr) return nullptr;
    if (p.hudless_image == nullptr) {
        p.hudless_image = renderer_create_texture(output->width, output->height, GFX_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
        if (p.hudless_image == nullptr) return nullptr;
    }
    // The pass draws this with the same pipeline, rectangle and constants as the presented frame,
    // so the two pictures line up.
    if (output->record_hudless(output->context, b.recording_list, p.scene_snapshot, p.hudless_image, index) != 0)
        return nullptr;
    return p.hudless_image;
}

uint32_t output_view_writes() {
    return s_pass.view_writes;
}

OutputContentRect output_content_rect() {
    return s_pass.content;
}

// True only once the device objects exist; output_smaa_enabled tells the option alone, which is
// known earlier.
bool output_smaa_active() {
    return s_pass.created.load() && s_pass.smaa.load();
}

bool output_smaa_enabled() {
    return s_pass.smaa.load();
}

// Returns options, sizes and counters to their start values and withdraws the registration. Device
// objects and the device pointer are left alone, so output_destroy is still the call that releases
// them.
void output_pass_reset() {
    for (uint32_t i = 0; i < VIEW_CACHE_SLOTS; ++i) {
        s_pass.source_views[i] = 0;
        s_pass.destination_views[i] = 0;
    }
    s_pass.constants = OutputConstants{};
    s_pass.content = OutputContentRect{};
    s_pass.has_content = false;
    s_pass.present_width = s_pass.present_height = 0;
    s_pass.render_width = s_pass.render_height = 0;
    s_pass.smaa.store(true);
    s_pass.created.store(false);
    s_pass.view_writes = 0;
    s_desc = OutputPassDesc{};
    s_configured = false;
    register_output_pass(nullptr);
}
