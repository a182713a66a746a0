// The overlay on the device layer: two canvases (the picker's, shared with the quit dialog, and
// the information panel's) drawn with cairo into image surfaces, copied row by row into upload
// buffers, uploaded into B8G8R8A8 textures and composed over the finished frame by one small
// pipeline with premultiplied blending. All on the frame-clock thread.
//
// The picker opens only once the 2D drawing is up: a picker that cannot be drawn would hold the
// game's save call for ever, so without it every pick answers -1 and cellSaveData takes the game's
// own choice (and no quit dialog is offered).
#include "gpu/gfx/gfx.h"
#include "gpu/gfx/gfx_compile.h"
#include "gpu/renderer/renderer_services.h"
#include "host/savedata_ui/savedata_draw.h"
#include "host/savedata_ui/savedata_ui.h"
#include "host/savedata_ui/savedata_ui_internal.h"

#include <cairo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Composes a canvas over the viewport: one triangle covering it, uv (0, 0) at its top-left.
constexpr char OVERLAY_HLSL[] =
    "struct VSOut { float4 pos : SV_POSITION; float2 uv : TEXCOORD0; };\n"
    "Texture2D canvas_tex : register(t0);\n"
    "SamplerState canvas_smp : register(s0);\n"
    "VSOut vs_main(uint id : SV_VertexID) {\n"
    "    VSOut o;\n"
    "    float2 p = float2(id == 1 ? 3.0 : -1.0, id == 2 ? 3.0 : -1.0);\n"
    "    o.pos = float4(p, 0.0, 1.0);\n"
    "    o.uv = float2(id == 1 ? 2.0 : 0.0, id == 2 ? -1.0 : 1.0);\n"
    "    return o;\n"
    "}\n"
    "float4 ps_main(VSOut i) : SV_Target { return canvas_tex.Sample(canvas_smp, i.uv); }\n";

// Index of each canvas's texture view in the two-entry srv_heap. canvas_ensure writes the view at
// this slot and canvas_draw binds the same one, so both must be given the same number for a
// canvas.
constexpr uint32_t SLOT_PICKER = 0;
constexpr uint32_t SLOT_PANEL = 1;

// One picture on its way to the screen: cairo draws into bitmap, canvas_upload copies that into
// the upload buffer, canvas_flush records the copy into texture, and canvas_draw samples texture.
// The pointers are either all set or all null, because canvas_ensure fills them in one go at its
// end.
struct OverlayCanvas {
    GfxResource *texture = nullptr;
    GfxResource *upload = nullptr;
    cairo_surface_t *bitmap = nullptr;
    // Address of the upload buffer's memory. The buffer stays mapped for the canvas's whole life,
    // so this pointer dies with upload.
    uint8_t *mapped = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    // Bytes from one row to the next in the upload buffer, which can be more than width * 4 and
    // need not equal cairo's stride.
    uint32_t row_pitch = 0;
    // State the texture will be in once the commands recorded so far have run. It has to follow
    // each barrier, since the next barrier names it as the state before.
    GfxResourceState state = GFX_STATE_COPY_DEST;
    // The upload buffer holds pixels that no copy into the texture has been recorded for yet.
    bool dirty = false;
};

struct Overlay {
    GfxDevice *device = nullptr;
    GfxRootSignature *root = nullptr;
    GfxPipeline *pipeline = nullptr;
    GfxDescriptorHeap *srv_heap = nullptr;
    GfxDescriptorHeap *rtv_heap = nullptr;
    // Whether gdi_start found a font family. While false, savedata_overlay_record draws nothing.
    bool gdi_started = false;
    cairo_surface_t *game_icon = nullptr;
    cairo_surface_t *icons[PICKER_MAX_ENTRIES] = {};
    PickerEntryView views[PICKER_MAX_ENTRIES];
    OverlayCanvas picker;
    OverlayCanvas panel;
    // Clock value from which the panel is drawn again. 0 means at once, which is why switching the
    // panel off resets it.
    uint64_t next_panel_ms = 0;
    // The q whose dialog the picker canvas last received, or 0. The canvas is shared, so a nonzero
    // value also tells the picker branch that its own picture has been overwritten and must be
    // redrawn.
    int32_t last_quit = 0;
};

Overlay s_ov;

// Accepts a canvas that was never built or only has null members. The reset to defaults puts width
// and height back to 0, which callers then see as a size change.
void canvas_release(OverlayCanvas *c) {
    if (c->upload != nullptr) gfx_resource_release(c->upload);
    if (c->texture != nullptr) gfx_resource_release(c->texture);
    if (c->bitmap != nullptr) cairo_surface_destroy(c->bitmap);
    *c = OverlayCanvas{};
}

void icons_clear() {
    // Iterates by reference so that the stored pointers themselves become null, which makes a
    // second call harmless.
    for (cairo_surface_t *&icon : s_ov.icons) {
        if (icon != nullptr) cairo_surface_destroy(icon);
        icon = nullptr;
    }
}

// Undoes any part of the start-up: each member is tested for null, so the failure paths of
// savedata_overlay_init can call it at whatever point they stopped.
void release_objects() {
    canvas_release(&s_ov.picker);
    canvas_release(&s_ov.panel);
    icons_clear();
    if (s_ov.game_icon != nullptr) cairo_surface_destroy(s_ov.game_icon);
    s_ov.game_icon = nullptr;
    if (s_ov.srv_heap != nullptr) gfx_descriptor_heap_release(s_ov.srv_heap);
    if (s_ov.rtv_heap != nullptr) gfx_descriptor_heap_release(s_ov.rtv_heap);
    if (s_ov.pipeline != nullptr) gfx_pipeline_release(s_ov.pipeline);
    if (s_ov.root != nullptr) gfx_root_signature_release(s_ov.root);
    gdi_cache_clear();  // also after a start that found no family
    // Back to the defaults, the device pointer and the timers included, so that a later init
    // starts from an empty state.
    s_ov = Overlay{};
}

// Compiles one entry point of OVERLAY_HLSL to SPIR-V. On failure the compiler's messages go to
// stderr and *out is left as it was.
bool compile(const char *entry, const char *target, std::vector<uint32_t> *out) {
    GfxCompileRequest r;
    r.text = OVERLAY_HLSL;
    // The array's size counts the terminating zero, which is not part of the source text.
    r.length = sizeof OVERLAY_HLSL - 1;
    r.source_name = "savedata_overlay";
    r.entry = entry;
    r.target = target;
    GfxCompiledShader shader;
    if (gfx_compile_hlsl(r, &shader) != 0) {
        std::fprintf(stderr, "[savedata-ui] %s compile: %.*s\n", target[0] == 'v' ? "vs" : "ps",
                     static_cast<int>(shader.messages.size()), shader.messages.c_str());
        return false;
    }
    *out = std::move(shader.spirv);
    return true;
}

// Builds the root signature and the pipeline straight into s_ov. After a failure the root
// signature may already be there; the caller frees it through release_objects.
bool create_pipeline() {
    // One table holding a single texture, the shader's t0, next to a static sampler for s0. The
    // table is root parameter 0, the index canvas_draw sets.
    GfxDescriptorRange range{GFX_RANGE_SRV, 1, 0, 0, 0};
    GfxRootParameter param{};
    param.type = GFX_ROOT_PARAM_TABLE;
    param.visibility = GFX_VISIBILITY_PIXEL;
    param.num_ranges = 1;
    param.ranges = &range;
    GfxStaticSampler s{};
    s.filter = GFX_FILTER_MIN_MAG_MIP_LINEAR;
    s.address_u = s.address_v = s.address_w = GFX_ADDRESS_CLAMP;
    s.comparison_func = GFX_COMPARISON_ALWAYS;
    s.border_color = GFX_BORDER_TRANSPARENT_BLACK;
    s.max_lod = 3.402823466e38f;
    s.visibility = GFX_VISIBILITY_PIXEL;
    GfxRootSignatureDesc rd{1, &param, 1, &s, 0};
    std::vector<uint8_t> blob;
    std::string error;
    if (gfx_serialize_root_signature(&rd, &blob, &error) < 0) {
        std::fprintf(stderr, "[savedata-ui] root signature: %.*s\n", static_cast<int>(error.size()), error.c_str());
        return false;
    }
    int32_t hr = gfx_create_root_signature(s_ov.device, blob.data(), blob.size(), &s_ov.root);
    if (hr < 0) {
        std::fprintf(stderr, "[savedata-ui] CreateRootSignature failed: %08lX\n",
                     static_cast<unsigned long>(static_cast<uint32_t>(hr)));
        return false;
    }
    std::vector<uint32_t> vs;
    std::vector<uint32_t> ps;
    if (!compile("vs_main", "vs_5_0", &vs) || !compile("ps_main", "ps_5_0", &ps)) return false;
    GfxGraphicsPipelineDesc pd{};
    pd.root_signature = s_ov.root;
    // The shaders are vectors of 32-bit words while the description wants bytes. Both vectors must
    // outlive the pipeline's creation below, as only their addresses are passed.
    pd.vs = GfxShaderBytecode{vs.data(), vs.size() * 4};
    pd.ps = GfxShaderBytecode{ps.data(), ps.size() * 4};
    GfxRenderTargetBlend &b = pd.blend.render_target[0];
    b.blend_enable = 1;
    // Source factor one, because cairo's ARGB32 pixels already have their colour multiplied by
    // alpha. Half-transparent white is stored as 0.5 in all four channels; over a grey of 0.2 it
    // gives 0.5 + 0.2 * (1 - 0.5) = 0.6. A source factor of alpha would multiply twice and darken
    // soft edges.
    b.src_blend = GFX_BLEND_ONE;
    b.dest_blend = GFX_BLEND_INV_SRC_ALPHA;
    b.blend_op = GFX_BLEND_OP_ADD;
    b.src_blend_alpha = GFX_BLEND_ONE;
    b.dest_blend_alpha = GFX_BLEND_INV_SRC_ALPHA;
    b.blend_op_alpha = GFX_BLEND_OP_ADD;
    b.logic_op = GFX_LOGIC_OP_NOOP;
    b.write_mask = GFX_COLOR_WRITE_ALL;
    pd.sample_mask = 0xFFFFFFFFu;
    pd.rasterizer.fill_mode = GFX_FILL_SOLID;
    // With culling off, the winding of the one triangle does not matter.
    pd.rasterizer.cull_mode = GFX_CULL_NONE;
    pd.rasterizer.depth_clip_enable = 1;
    pd.primitive_topology_type = GFX_TOPOLOGY_TYPE_TRIANGLE;
    pd.num_render_targets = 1;
    // The pipeline is built for this format, so the frame handed to savedata_overlay_record has to
    // use it.
    pd.rtv_formats[0] = GFX_FORMAT_R8G8B8A8_UNORM;
    pd.sample_count = 1;
    hr = gfx_create_graphics_pipeline(s_ov.device, &pd, &s_ov.pipeline);
    if (hr < 0) {
        std::fprintf(stderr, "[savedata-ui] CreateGraphicsPipelineState failed: %08lX\n",
                     static_cast<unsigned long>(static_cast<uint32_t>(hr)));
        return false;
    }
    return true;
}

// Makes the canvas exist at the given size. A canvas that already fits is kept with its contents;
// otherwise a whole new set is built in locals and swapped in at the end, so any failure leaves
// the old canvas untouched. A new canvas has no picture: the caller must draw and upload before it
// can show.
bool canvas_ensure(OverlayCanvas *c, uint32_t width, uint32_t height, uint32_t slot) {
    if (c->texture != nullptr && c->width == width && c->height == height) return true;
    // Comes before the slot's descriptor is overwritten and the old texture and buffer are
    // released, as frames still in flight could be using them.
    if (!savedata_ui_ops.present_drain()) return false;
    cairo_surface_t *bitmap =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height));
    // cairo reports failure through an error surface rather than a null pointer, hence the status
    // test, and that surface is destroyed like any other.
    if (cairo_surface_status(bitmap) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(bitmap);
        return false;
    }
    GfxResourceDesc td{GFX_DIMENSION_TEXTURE2D, width, height, 1, 1, GFX_FORMAT_B8G8R8A8_UNORM, 1, 0};
    GfxResource *texture = nullptr;
    if (gfx_create_committed_resource(s_ov.device, GFX_HEAP_DEFAULT, &td, GFX_STATE_COPY_DEST, nullptr, &texture) < 0) {
        std::fprintf(stderr, "[savedata-ui] canvas texture %ux%u creation failed\n", width, height);
        cairo_surface_destroy(bitmap);
        return false;
    }
    // Rounds the row up to a multiple of 256 bytes for the texture copy. A width of 352 needs 1408
    // bytes and gets 1536; a width of 1280 needs 5120, already a multiple, and keeps it.
    uint32_t pitch = (width * 4 + 255) & ~255u;
    GfxResourceDesc bd{GFX_DIMENSION_BUFFER, static_cast<uint64_t>(height) * pitch, 1, 1, 1, GFX_FORMAT_UNKNOWN, 1, 0};
    GfxResource *upload = nullptr;
    if (gfx_create_committed_resource(s_ov.device, GFX_HEAP_UPLOAD, &bd, GFX_STATE_GENERIC_READ, nullptr, &upload) < 0) {
        std::fprintf(stderr, "[savedata-ui] canvas upload buffer creation failed\n");
        gfx_resource_release(texture);
        cairo_surface_destroy(bitmap);
        return false;
    }
    void *mapped = nullptr;
    if (gfx_resource_map(upload, &mapped) < 0 || mapped == nullptr) {
        std::fprintf(stderr, "[savedata-ui] canvas upload buffer map failed\n");
        gfx_resource_release(upload);
        gfx_resource_release(texture);
        cairo_surface_destroy(bitmap);
        return false;
    }
    GfxSrvDesc srv{GFX_FORMAT_B8G8R8A8_UNORM, GFX_SRV_DIMENSION_TEXTURE2D, GFX_DEFAULT_COMPONENT_MAPPING, 0, 1, 0, 0, 0};
    GfxCpuHandle h = gfx_descriptor_heap_cpu_start(s_ov.srv_heap);
    // Steps from the heap's start to this canvas's entry: slot 0 adds nothing, slot 1 adds one
    // increment.
    h.ptr += static_cast<uint64_t>(slot) * gfx_descriptor_increment(s_ov.device, GFX_HEAP_TYPE_CBV_SRV_UAV);
    gfx_create_srv(s_ov.device, texture, &srv, h);
    // Only now is the old set let go, since nothing after this point can fail.
    canvas_release(c);
    c->texture = texture;
    c->upload = upload;
    c->bitmap = bitmap;
    c->mapped = static_cast<uint8_t *>(mapped);
    c->width = width;
    c->height = height;
    c->row_pitch = pitch;
    // Matches the state the texture was created in, so the first canvas_flush needs no barrier
    // before its copy. It also keeps canvas_draw from showing the texture before that copy.
    c->state = GFX_STATE_COPY_DEST;
    c->dirty = false;
    return true;
}

// Moves the finished cairo picture into the upload buffer; the GPU copy is recorded later by
// canvas_flush. On false nothing was written and dirty is unchanged, so callers arrange to draw
// again on a later frame.
bool canvas_upload(OverlayCanvas *c) {
    // The buffer is reused for each picture, so an earlier frame's copy out of it has to be
    // finished before the bytes change.
    if (!savedata_ui_ops.present_drain()) return false;
    // cairo requires a flush before its pixels are read directly.
    cairo_surface_flush(c->bitmap);
    const uint8_t *src = cairo_image_surface_get_data(c->bitmap);
    int stride = cairo_image_surface_get_stride(c->bitmap);
    if (src == nullptr) return false;
    // Row by row because the two strides can differ: a 352-pixel row is 1408 bytes, but rows start
    // 1536 bytes apart in the buffer. On a little-endian host ARGB32 lies in memory as B, G, R, A,
    // the texture's own order, so no conversion is needed.
    for (uint32_t y = 0; y < c->height; y++)
        std::memcpy(c->mapped + static_cast<size_t>(y) * c->row_pitch, src + static_cast<size_t>(y) * stride,
                    static_cast<size_t>(c->width) * 4);
    c->dirty = true;
    return true;
}

// Copies and barriers come before the target is set: the draws then run in one rendering scope.
void canvas_flush(GfxCommandList *list, OverlayCanvas *c) {
    if (!c->dirty) return;
    // True from the second upload on, when the texture was left readable by the shader.
    if (c->state != GFX_STATE_COPY_DEST) {
        GfxBarrier b{c->texture, GFX_ALL_SUBRESOURCES, c->state, GFX_STATE_COPY_DEST};
        gfx_cmd_barrier(list, 1, &b);
    }
    GfxCopyLocation dst{c->texture, GFX_COPY_SUBRESOURCE, 0, {}};
    GfxCopyLocation src{c->upload, GFX_COPY_FOOTPRINT, 0,
                        GfxFootprint{0, GFX_FORMAT_B8G8R8A8_UNORM, c->width, c->height, 1, c->row_pitch}};
    gfx_cmd_copy_texture_region(list, &dst, 0, 0, 0, &src, nullptr);
    GfxBarrier b{c->texture, GFX_ALL_SUBRESOURCES, GFX_STATE_COPY_DEST, GFX_STATE_PIXEL_SHADER_RESOURCE};
    gfx_cmd_barrier(list, 1, &b);
    c->state = GFX_STATE_PIXEL_SHADER_RESOURCE;
    c->dirty = false;
}

// Where one canvas goes on the target this frame; rect is x, y, width, height in target pixels,
// not two corners.
struct Placement {
    OverlayCanvas *canvas;
    uint32_t slot;
    uint32_t rect[4];
};

// Composes one canvas. It sets every piece of state it relies on, so it does not depend on what
// was recorded on the list before.
void canvas_draw(GfxCommandList *list, const Placement &p, GfxCpuHandle rtv) {
    if (p.canvas->state != GFX_STATE_PIXEL_SHADER_RESOURCE) return;  // never uploaded
    gfx_cmd_set_render_targets(list, 1, &rtv, false, nullptr);
    GfxViewport vp{static_cast<float>(p.rect[0]), static_cast<float>(p.rect[1]), static_cast<float>(p.rect[2]),
                   static_cast<float>(p.rect[3]), 0, 1};
    gfx_cmd_set_viewports(list, 1, &vp);
    // The scissor wants edges, so the right and bottom are position plus size.
    GfxRect sc{static_cast<int32_t>(p.rect[0]), static_cast<int32_t>(p.rect[1]),
               static_cast<int32_t>(p.rect[0] + p.rect[2]), static_cast<int32_t>(p.rect[1] + p.rect[3])};
    gfx_cmd_set_scissor_rects(list, 1, &sc);
    gfx_cmd_set_descriptor_heaps(list, 1, &s_ov.srv_heap);
    gfx_cmd_set_root_signature(list, s_ov.root);
    gfx_cmd_set_pipeline(list, s_ov.pipeline);
    GfxGpuHandle table = gfx_descriptor_heap_gpu_start(s_ov.srv_heap);
    table.ptr += static_cast<uint64_t>(p.slot) * gfx_descriptor_increment(s_ov.device, GFX_HEAP_TYPE_CBV_SRV_UAV);
    gfx_cmd_set_root_table(list, 0, table);
    gfx_cmd_set_topology(list, GFX_TOPOLOGY_TRIANGLELIST);
    // No vertex buffer: the shader makes the corners (-1, -1), (3, -1) and (-1, 3) from the vertex
    // number. The viewport's square from -1 to 1 lies inside that triangle, and over it uv runs
    // from 0 to 1.
    gfx_cmd_draw(list, 3, 1, 0, 0);
}

// Adds a slash only when the folder lacks one. An empty folder would turn into a path at the file
// system's root, so callers test for that first.
std::string join_path(const std::string &folder, const char *tail) {
    if (!folder.empty() && folder.back() == '/') return folder + tail;
    return folder + "/" + tail;
}

void load_game_icon() {
    // Paths are bytes to the host: opened as given, never through the display texts' UTF-8 repair.
    std::string folder = g_picker.game_folder;
    const char *vfs = std::getenv("PS3_VFS_ROOT");
    // The environment variable is a fallback for a picker that was given no folder. With neither,
    // or with the picker disabled, the icon stays null.
    if (folder.empty() && vfs != nullptr && vfs[0] != '\0') folder = vfs;
    if (!g_picker.enabled || folder.empty()) return;
    // Tries the layout with a PS3_GAME directory first, then an icon directly in the folder.
    s_ov.game_icon = savedata_icon_load(join_path(folder, "PS3_GAME/ICON0.PNG"));
    if (s_ov.game_icon == nullptr) s_ov.game_icon = savedata_icon_load(join_path(folder, "ICON0.PNG"));
}

// Rebuilds the entry views and icons from g_picker's entries, reading PNG files on the calling
// thread.
void rebuild_views() {
    PickerState &p = g_picker;
    // The kept texts and scaled icons were made from the previous entries and would otherwise be
    // shown for the new ones.
    savedata_draw_forget();
    icons_clear();
    // The views and icons arrays have PICKER_MAX_ENTRIES places, so a larger count is cut here.
    int32_t n = std::min(p.count.load(), PICKER_MAX_ENTRIES);
    for (int32_t i = 0; i < n; i++) {
        savedata_entry_view(&p.entries[i], i, &s_ov.views[i]);
        const char *path = p.entries[i].host_path;
        // The length is bounded by the array, so a path that fills it without a terminating zero
        // is still read correctly.
        std::string dir(path, strnlen(path, sizeof p.entries[i].host_path));
        // An entry without a path keeps the null icon that icons_clear left.
        if (!dir.empty()) s_ov.icons[i] = savedata_icon_load(join_path(dir, "ICON0.PNG"));
    }
    p.reload_views.store(0);
}

// Copies the numbers but only points at the entries, views and icons. Take it after rebuild_views,
// which destroys the icons an earlier one refers to.
PickerDrawState picker_draw_state() {
    PickerState &p = g_picker;
    PickerDrawState st{};
    st.is_save = p.is_save.load();
    st.count = p.count.load();
    st.focus = p.focus.load();
    st.hover = p.hover.load();
    st.prompt_family = p.prompt_family.load();
    st.entries = p.entries;
    st.views = s_ov.views;
    st.icons = s_ov.icons;
    st.game_icon = s_ov.game_icon;
    return st;
}

}  // namespace

// Fits the panel into the top-left of the rectangle x, y, w, h, keeping its proportions and never
// enlarging it. At 1280 x 720 the margin is 12 and the panel is its full 352 x 116. At 160 x 90
// the margin is 90 / 8 = 11, the width is limited to 160 - 22 = 138, and the height becomes 138 *
// 116 / 352 = 45.
void savedata_panel_place(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t out[4]) {
    // At most an eighth of the shorter side, so the unsigned subtractions of 2 * m below cannot
    // wrap.
    uint32_t m = std::min<uint32_t>(std::min(w, h) / 8, 12);
    // The width at which the panel would fill the available height, computed in 64 bits so the
    // product cannot overflow.
    uint64_t by_height = static_cast<uint64_t>(h - 2 * m) * PANEL_WIDTH / PANEL_HEIGHT;
    uint32_t pw = static_cast<uint32_t>(std::min<uint64_t>({PANEL_WIDTH, w - 2 * m, by_height}));
    out[0] = x + m;
    out[1] = y + m;
    out[2] = pw;
    out[3] = pw * PANEL_HEIGHT / PANEL_WIDTH;
}

// Creates what does not depend on the frame's size; the canvases wait for the first frame that
// needs them. Returns -1 with everything released when a GPU object fails, but 0 when just the
// fonts are missing.
int savedata_overlay_init(uint64_t, GfxDevice *device, GfxQueue *, uint32_t, uint32_t, uint32_t, uint32_t) {
    if (device == nullptr) return -1;
    // Stored first because create_pipeline takes the device from s_ov.
    s_ov.device = device;
    if (!create_pipeline()) {
        release_objects();
        return -1;
    }
    // Two entries, one for each SLOT_ constant; another canvas would need a larger heap.
    if (gfx_create_descriptor_heap(device, GFX_HEAP_TYPE_CBV_SRV_UAV, 2, GFX_HEAP_FLAG_SHADER_VISIBLE, &s_ov.srv_heap) <
        0) {
        std::fprintf(stderr, "[savedata-ui] SRV heap creation failed\n");
        release_objects();
        return -1;
    }
    if (gfx_create_descriptor_heap(device, GFX_HEAP_TYPE_RTV, 1, 0, &s_ov.rtv_heap) < 0) {
        std::fprintf(stderr, "[savedata-ui] RTV heap creation failed\n");
        release_objects();
        return -1;
    }
    s_ov.gdi_started = gdi_start();
    load_game_icon();
    g_picker.prompt_family.store(savedata_ui_ops.prompt_family());
    // Comes last, after the icon and prompt family are in place, and passes on whether drawing is
    // possible.
    savedata_ui_mark_ready(s_ov.gdi_started);
    return 0;
}

// Runs once per frame: decides what is visible, redraws just the canvases whose picture changed,
// then records copies and draws. It returns 0 even when a canvas cannot be made, so a failing
// overlay is left out and does not fail the frame.
int savedata_overlay_record(uint64_t, GfxCommandList *list, GfxResource *target, uint32_t,
                            const HostOverlayFrameInfo *info) {
    PickerState &p = g_picker;
    if (p.ready.load() == 0 || info == nullptr) return 0;
    // Ahead of the early returns below, so the cursor is handled on frames with nothing to draw
    // too.
    savedata_ui_frame_cursor();
    bool panel_on = info->statistics != 0;
    if (!panel_on) s_ov.next_panel_ms = 0;
    bool open = p.open.load() != 0;
    // The picker takes precedence: while it is open the quit dialog is not even asked for.
    int32_t q = open ? 0 : savedata_ui_ops.quit_dialog_state();
    if ((!open && q == 0 && !panel_on) || !s_ov.gdi_started) {
        s_ov.last_quit = 0;
        return 0;
    }
    uint32_t x = info->x;
    uint32_t y = info->y;
    uint32_t w = info->width;
    uint32_t h = info->height;
    if (w == 0 || h == 0 || list == nullptr || target == nullptr) return 0;
    // Two places suffice, since the dialog and the picker exclude each other and the panel is the
    // only addition. The panel is added last and so lies on top.
    Placement draws[2];
    int n = 0;
    if (q != 0) {
        // Read before canvas_ensure, which replaces them. On first use they are 0, so the new
        // canvas counts as resized and gets drawn.
        uint32_t old_w = s_ov.picker.width;
        uint32_t old_h = s_ov.picker.height;
        if (canvas_ensure(&s_ov.picker, w, h, SLOT_PICKER)) {
            bool resized = old_w != w || old_h != h;
            if (resized || q != s_ov.last_quit) {
                savedata_quit_draw(s_ov.picker.bitmap, w, h, q);
                // A failed upload records 0, which differs from q and so brings a new attempt on
                // the next frame.
                s_ov.last_quit = canvas_upload(&s_ov.picker) ? q : 0;
            }
            draws[n++] = Placement{&s_ov.picker, SLOT_PICKER, {x, y, w, h}};
        }
    } else if (open) {
        savedata_ui_frame_open(info);
        if (p.reload_views.load() != 0) rebuild_views();
        uint32_t old_w = s_ov.picker.width;
        uint32_t old_h = s_ov.picker.height;
        if (canvas_ensure(&s_ov.picker, w, h, SLOT_PICKER)) {
            bool resized = old_w != w || old_h != h;
            PickerDrawState st = picker_draw_state();
            if (p.dirty.exchange(0, std::memory_order_acquire) != 0 || resized || s_ov.last_quit != 0) {
                savedata_picker_draw(s_ov.picker.bitmap, w, h, &st);
                // The picture never reached the upload buffer, so the request is put back for the
                // next frame.
                if (!canvas_upload(&s_ov.picker)) p.dirty.store(1, std::memory_order_release);
            } else {
                // A frame without a redraw scales an icon the next moves will show.
                savedata_picker_prepare(w, h, &st);
            }
            draws[n++] = Placement{&s_ov.picker, SLOT_PICKER, {x, y, w, h}};
        }
        s_ov.last_quit = 0;
    } else {
        s_ov.last_quit = 0;
    }
    if (panel_on && canvas_ensure(&s_ov.panel, PANEL_WIDTH, PANEL_HEIGHT, SLOT_PANEL)) {
        // The panel is redrawn at most every 500 ms; frames in between compose the texture as it
        // stands.
        uint64_t now = savedata_ui_ops.now_ms();
        if (now >= s_ov.next_panel_ms) {
            savedata_panel_draw(s_ov.panel.bitmap, info);
            // After a failed upload the time stays as it was, so the next frame tries again.
            if (canvas_upload(&s_ov.panel)) s_ov.next_panel_ms = now + 500;
        }
        uint32_t place[4];
        savedata_panel_place(x, y, w, h, place);
        draws[n++] = Placement{&s_ov.panel, SLOT_PANEL, {place[0], place[1], place[2], place[3]}};
    }
    if (n == 0) return 0;
    // The dialog's or picker's copy and the panel's are both recorded before the first draw.
    for (int i = 0; i < n; i++) canvas_flush(list, draws[i].canvas);
    GfxCpuHandle rtv = gfx_descriptor_heap_cpu_start(s_ov.rtv_heap);
    // The heap's single entry is rewritten for each frame that draws, because the target is handed
    // in anew with each call.
    gfx_create_rtv(s_ov.device, target, nullptr, rtv);
    for (int i = 0; i < n; i++) canvas_draw(list, draws[i], rtv);
    return 0;
}

// Marks the overlay as shut down before anything it draws with is released.
void savedata_overlay_shutdown(uint64_t) {
    savedata_ui_mark_shut_down();
    release_objects();
    savedata_ui_release_cursors();
}

// Tests: the canvases' sizes (0 before first use).
void savedata_overlay_canvas_sizes(uint32_t *picker_w, uint32_t *picker_h, uint32_t *panel_w, uint32_t *panel_h) {
    *picker_w = s_ov.picker.width;
    *picker_h = s_ov.picker.height;
    *panel_w = s_ov.panel.width;
    *panel_h = s_ov.panel.height;
}
