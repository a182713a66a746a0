// Backend initialisation: the game window, the device on the preferred adapter, the queue and the
// swap chain, the per-frame objects, the depth buffer, root signatures and fixed pipelines, vertex
// buffers, upload streams and constant buffers; the registered output pass and host overlay make
// their resources; last the backend table goes into the RSX core. Also the release of all of it.
#include "gpu/backend.h"
#include "gpu/gfx/gfx_compile.h"
#include "gpu/renderer/draw_path.h"
#include "gpu/renderer/renderer.h"
#include "gpu/renderer/renderer_services.h"
#include "gpu/replay/replay.h"
#include "gpu/replay/replay_finish.h"
#include "platform/platform_sdl_lock.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

// The one record that start-up fills and release empties. backend_init clears it with memset, so
// all-zero bytes must be a valid empty state for whatever is added here; a member with a
// constructor of its own would be wiped.
RendererBackend g_renderer;

// Called at the end of backend_init, once the objects the backend works with have been made.
void backend_install_table();
void backend_remove_table();

namespace {

// Bytes per parity, since backend_init makes one buffer of each kind for each parity. 0x4200000 is
// 66 MB, which over the 8192 draws named in the start-up line comes to 8448 bytes a draw.
constexpr uint32_t VERTEX_BUFFER_BYTES = RENDERER_LEGACY_VB_BYTES;
constexpr uint64_t VS_CONSTANT_BYTES = 0x4200000;
constexpr uint64_t PS_CONSTANT_BYTES = 0xA00000;
// The two slot sizes are declared as the constant-buffer sizes in create_vp_root, so the root
// signature and the code that fills the slots have to agree on them.
constexpr uint32_t VS_CONSTANT_SLOT = VS_CONSTANT_SLOT_BYTES;
constexpr uint32_t PS_CONSTANT_SLOT = PS_CONSTANT_SLOT_BYTES;

// The fixed pipelines' shaders. Position is extended with w = 1 and transformed by the four columns
// held in the root constants; the textured road reads its atlas at (u x 10, v x 8 + 0.59).
// Vulkan draws points only from a shader that writes their size; Direct3D's are one pixel, which
// the point class's variant says (POINT_SIZE).
constexpr const char *VS_BASIC = R"(
struct Columns { float4 c0; float4 c1; float4 c2; float4 c3; };
[[vk::push_constant]] ConstantBuffer<Columns> cols;
struct VSIn { float3 pos : POSITION; float4 col : COLOR; };
struct VSOut {
    float4 pos : SV_Position;
    float4 col : COLOR;
#ifdef POINT_SIZE
    [[vk::builtin("PointSize")]] float size : PSIZE;
#endif
};
VSOut main(VSIn i) {
    VSOut o;
    float4 p = float4(i.pos, 1.0);
    o.pos = cols.c0 * p.x + cols.c1 * p.y + cols.c2 * p.z + cols.c3 * p.w;
    o.col = i.col;
#ifdef POINT_SIZE
    o.size = 1.0;
#endif
    return o;
}
)";

// Serves the triangle, line and point pipelines alike. The point variant's extra output is the
// PointSize built-in, not an interpolated value, so this input struct does not have to list it.
constexpr const char *PS_BASIC = R"(
struct VSOut { float4 pos : SV_Position; float4 col : COLOR; };
float4 main(VSOut i) : SV_Target { return i.col; }
)";

// Same 64-byte constant block as the basic shader, four columns of four floats, so both fit the 16
// root constants of the basic root signature.
constexpr const char *VS_TEX = R"(
struct Columns { float4 c0; float4 c1; float4 c2; float4 c3; };
[[vk::push_constant]] ConstantBuffer<Columns> cols;
struct VSIn { float3 pos : POSITION; float4 col : COLOR; float2 uv : TEXCOORD; };
struct VSOut { float4 pos : SV_Position; float4 col : COLOR; float2 uv : TEXCOORD; };
VSOut main(VSIn i) {
    VSOut o;
    float4 p = float4(i.pos, 1.0);
    o.pos = cols.c0 * p.x + cols.c1 * p.y + cols.c2 * p.z + cols.c3 * p.w;
    o.col = i.col;
    o.uv = i.uv;
    return o;
}
)";

// Colour comes from the vertex; the atlas supplies nothing but coverage through its red channel.
// Vertex alpha 0.5 with red 0.5 gives alpha 0.25, which the textured pipeline's blending then
// uses.
constexpr const char *PS_TEX = R"(
Texture2D atlas : register(t0);
SamplerState atlas_sampler : register(s0);
struct VSOut { float4 pos : SV_Position; float4 col : COLOR; float2 uv : TEXCOORD; };
float4 main(VSOut i) : SV_Target {
    float4 t = atlas.Sample(atlas_sampler, float2(i.uv.x * 10.0, i.uv.y * 8.0 + 0.59));
    return float4(i.col.rgb, i.col.a * t.r);
}
)";

// One vertex is 12 bytes of position, 16 of colour and 8 of texture coordinate, 36 in all. That is
// the stride given to vb_view in backend_init, so a change here must be made there too. The basic
// shaders simply do not read TEXCOORD.
const GfxInputElement LEGACY_LAYOUT[3] = {
    {"POSITION", 0, GFX_FORMAT_R32G32B32_FLOAT, 0, 0, GFX_INPUT_PER_VERTEX, 0},
    {"COLOR", 0, GFX_FORMAT_R32G32B32A32_FLOAT, 0, 12, GFX_INPUT_PER_VERTEX, 0},
    {"TEXCOORD", 0, GFX_FORMAT_R32G32_FLOAT, 0, 28, GFX_INPUT_PER_VERTEX, 0},
};

// Prints the optional message, then the general failure line, and gives -1 so a caller can return
// it directly. It releases nothing: the objects made so far stay in g_renderer, where
// backend_release_objects looks for them.
int fatal(const char *message) {
    if (message != nullptr) std::printf("%s", message);
    std::printf("[D3D12] ERROR: D3D12 initialization failed\n");
    return -1;
}

// Exact and case-sensitive; an unset variable matches nothing, not even an empty value.
bool env_is(const char *name, const char *value) {
    const char *v = std::getenv(name);
    return v != nullptr && std::strcmp(v, value) == 0;
}

// Unlike env_is this ignores case. The answer decides in create_swap_chain between the native
// three-buffer chain and the two-buffer one.
bool env_fsr3() {
    const char *v = std::getenv("PS3_FRAME_GEN");
    return v != nullptr && strcasecmp(v, "fsr3") == 0;
}

// The default covers unset and empty only. Text that does not start with a number goes through
// atol and gives 0, not def.
long env_int(const char *name, long def) {
    const char *v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? std::atol(v) : def;
}

// Treats a variable set to nothing like an unset one, so an empty DISPLAY counts as no display
// server.
bool env_empty(const char *name) {
    const char *v = std::getenv(name);
    return v == nullptr || v[0] == '\0';
}

// SDL picks its driver once per video init; without a display server the off-screen driver is the
// only one that can come up. A hint, not the environment: other threads may be running by now.
// SDL's init counting is not thread-safe (a guest thread may be opening audio meanwhile): the whole
// start-up runs under the SDL lock. The runner handles termination signals itself, so SDL's event
// loop must not take them over.
bool video_init() {
    // The mutex is not recursive, so the caller must not hold it already. It is let go on return,
    // before create_window runs.
    std::lock_guard<std::mutex> hold(platform_sdl_mutex());
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // With video already up the driver has been chosen, and a driver hint would no longer change
    // it.
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) return true;
    // A driver named in the environment is respected even without a display server, so the
    // off-screen hint is left out then.
    bool forced = !env_empty("SDL_VIDEODRIVER");
    bool headless = env_empty("DISPLAY") && env_empty("WAYLAND_DISPLAY");
    if (!forced && headless) SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) return true;
    std::fprintf(stderr, "[gpu] video init failed: %s\n", SDL_GetError());
    // A second try makes sense only where SDL chose the driver itself. A forced driver must not be
    // silently replaced, and a headless start has already tried the off-screen one.
    if (forced || headless) return false;
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) return true;
    std::fprintf(stderr, "[gpu] video init failed: %s\n", SDL_GetError());
    return false;
}

// Gives -1 without any display, and display 0 unless PS3_WINDOW_MONITOR is exactly "current". Then
// it is the display under the mouse pointer, or 0 when none contains it.
int pick_display() {
    int n = SDL_GetNumVideoDisplays();
    if (n <= 0) return -1;
    if (!env_is("PS3_WINDOW_MONITOR", "current")) return 0;
    int x = 0;
    int y = 0;
    SDL_GetGlobalMouseState(&x, &y);
    for (int i = 0; i < n; ++i) {
        SDL_Rect r;
        // The right and bottom edges are exclusive, so side-by-side monitors do not both claim the
        // border. With one 1920 wide at x = 0 and the next starting at 1920, a pointer at x = 1920
        // belongs to the second.
        if (SDL_GetDisplayBounds(i, &r) == 0 && x >= r.x && y >= r.y && x < r.x + r.w && y < r.y + r.h) return i;
    }
    return 0;
}

// Steps 7 to 12: the window on its monitor's work area, scaled down uniformly when it does not fit.
bool create_window(uint32_t basis_w, uint32_t basis_h) {
    RendererBackend &b = g_renderer;
    int display = pick_display();
    SDL_Rect work{0, 0, 0, 0};
    SDL_Rect monitor{0, 0, 0, 0};
    // The negative index is tested first, so the bounds calls are not made without a display. The
    // usable bounds leave out panels and task bars and place the window; the full bounds serve the
    // log line.
    if (display < 0 || SDL_GetDisplayUsableBounds(display, &work) != 0 || SDL_GetDisplayBounds(display, &monitor) != 0)
        return false;
    const char *mode = std::getenv("PS3_WINDOW_MODE");
    // Fullscreen counts as borderless too: both take the same desktop-sized path below. What sets
    // fullscreen apart is fullscreen_requested, which backend_init looks at once the swap chain
    // exists.
    bool fullscreen = mode != nullptr && strcasecmp(mode, "fullscreen") == 0;
    bool borderless = fullscreen || (mode != nullptr && strcasecmp(mode, "borderless") == 0);
    b.fullscreen_requested = fullscreen ? 1 : 0;
    b.window_mode = 0;

    // Hidden until it has its final size, place and mode, so the steps in between are not seen.
    Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE;
    // The cap keeps the creation size within int and at most 16384 a side. The final size is
    // worked out below from the uncapped basis.
    int w0 = static_cast<int>(std::min<uint32_t>(basis_w, 16384));
    int h0 = static_cast<int>(std::min<uint32_t>(basis_h, 16384));
    // The dummy driver refuses Vulkan windows; the frames then go to the layer's own images.
    b.window = SDL_CreateWindow(b.title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w0, h0,
                                flags | SDL_WINDOW_VULKAN);
    // Recorded before the fallback window is made, because it means "this window can take a Vulkan
    // surface". When false, the factory and the swap chain are given a null window instead of this
    // one.
    b.vulkan_window = b.window != nullptr;
    if (b.window == nullptr) b.window = SDL_CreateWindow(b.title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w0, h0, flags);
    if (b.window == nullptr) return false;
    int top = 0;
    int left = 0;
    int bottom = 0;
    int right = 0;
    // Some window systems cannot tell the border sizes. The frame then counts as zero and the
    // client area alone is fitted to the work area.
    if (SDL_GetWindowBordersSize(b.window, &top, &left, &bottom, &right) != 0) top = left = bottom = right = 0;
    int frame_w = left + right;
    int frame_h = top + bottom;
    int avail_w = work.w - frame_w;
    int avail_h = work.h - frame_h;
    // With no room left inside the frame the scale below would be zero or negative, so the window
    // is given up and backend_init reports the failure.
    if (avail_w <= 0 || avail_h <= 0) {
        SDL_DestroyWindow(b.window);
        b.window = nullptr;
        return false;
    }
    // Width is fitted first, then height is checked at the scale found so far, which keeps the
    // aspect ratio. A 2560x1440 basis in 1920x720 gives 0.75 from the width; 1440 x 0.75 = 1080 is
    // still too high, so the scale becomes 0.5 and the client 1280x720. The scale starts at 1 and
    // is only lowered, so a small picture is not enlarged.
    double s = 1.0;
    if (static_cast<double>(basis_w) > avail_w) s = static_cast<double>(avail_w) / basis_w;
    if (basis_h * s > avail_h) s = static_cast<double>(avail_h) / basis_h;
    // The cast drops the fraction, so the result cannot grow past the space; at least one pixel
    // remains on a side.
    int client_w = std::max(1, static_cast<int>(basis_w * s));
    int client_h = std::max(1, static_cast<int>(basis_h * s));
    int win_w = client_w + frame_w;
    int win_h = client_h + frame_h;
    // The window is centred with its frame, but SDL positions the client area, so the left and top
    // borders are added when it is placed. In a 1920-wide work area at 0, a 1280 client with
    // 2-pixel side borders is 1284 wide: x is 318 and the client starts at 320.
    int x = work.x + (work.w - win_w) / 2;
    int y = work.y + (work.h - win_h) / 2;
    SDL_SetWindowSize(b.window, client_w, client_h);
    SDL_SetWindowPosition(b.window, x + left, y + top);
    SDL_DisableScreenSaver();
    // The windowed rectangle is saved before the switch, since afterwards SDL reports the
    // fullscreen one. saved_valid marks that there is a rectangle to go back to.
    if (borderless) {
        b.saved_x = x + left;
        b.saved_y = y + top;
        b.saved_w = client_w;
        b.saved_h = client_h;
        b.saved_valid = true;
        b.window_mode = 1;
        // The desktop variant keeps the display's current mode and covers it with the window; no
        // mode switch takes place.
        SDL_SetWindowFullscreen(b.window, SDL_WINDOW_FULLSCREEN_DESKTOP);
    }
    SDL_ShowWindow(b.window);
    // Size and position are read back after the window is shown, because the window system may
    // have given something other than what was asked for. The log line and the client rectangle
    // use these values.
    int wx = 0;
    int wy = 0;
    int cw = 0;
    int ch = 0;
    SDL_GetWindowPosition(b.window, &wx, &wy);
    SDL_GetWindowSize(b.window, &cw, &ch);
    // Stays at 96 when SDL cannot tell the display's density; otherwise the horizontal value
    // replaces it.
    float dpi = 96.0f;
    SDL_GetDisplayDPI(display, nullptr, &dpi, nullptr);
    std::fprintf(stderr, "[WINDOW] mode=%s monitor=%ld,%ld %ldx%ld window=%ld,%ld %ldx%ld client=%ldx%ld dpi=%u\n",
                 renderer_window_mode_name(), static_cast<long>(monitor.x), static_cast<long>(monitor.y),
                 static_cast<long>(monitor.w), static_cast<long>(monitor.h), static_cast<long>(wx - left),
                 static_cast<long>(wy - top), static_cast<long>(cw + frame_w), static_cast<long>(ch + frame_h),
                 static_cast<long>(cw), static_cast<long>(ch), static_cast<unsigned>(dpi));
    renderer_set_client_rect(wx, wy, cw, ch);
    return true;
}

// Starts in the common state like other textures from renderer_create_texture, and is null on
// failure.
GfxResource *render_target(uint32_t w, uint32_t h) {
    return renderer_create_texture(w, h, GFX_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
}

// A buffer the CPU writes directly: it is mapped once here and stays mapped while it exists. If
// mapping fails the buffer is released again, so the caller gets either both the buffer and its
// address or null with *mapped untouched.
GfxResource *upload_buffer(uint64_t size, uint8_t **mapped) {
    GfxResourceDesc d{GFX_DIMENSION_BUFFER, size, 1, 1, 1, GFX_FORMAT_UNKNOWN, 1, 0};
    GfxResource *r = nullptr;
    if (gfx_create_committed_resource(g_renderer.device, GFX_HEAP_UPLOAD, &d, GFX_STATE_GENERIC_READ, nullptr, &r) < 0)
        return nullptr;
    void *p = nullptr;
    if (gfx_resource_map(r, &p) < 0) {
        gfx_resource_release(r);
        return nullptr;
    }
    *mapped = static_cast<uint8_t *>(p);
    return r;
}

// Creates the signature from its serialized form and hashes those same bytes, so equal layouts
// give equal hashes. The text in error comes from serialization alone; when creation is what fails
// it can be empty, and the caller prints "?".
bool serialize_root(const GfxRootSignatureDesc &desc, GfxRootSignature **out, uint64_t *hash, std::string *error) {
    std::vector<uint8_t> blob;
    if (gfx_serialize_root_signature(&desc, &blob, error) < 0) return false;
    *hash = fnv1a64(blob.data(), blob.size());
    return gfx_create_root_signature(g_renderer.device, blob.data(), blob.size(), out) >= 0;
}

// The descriptor points into the two vectors rather than copying them, so they must stay alive and
// unchanged until the pipeline has been created. Their sizes are in 32-bit words, hence the factor
// of 4.
GfxGraphicsPipelineDesc colour_pipeline_desc(const std::vector<uint32_t> &vs, const std::vector<uint32_t> &ps) {
    return fixed_pipeline_desc(g_renderer.basic_root, {vs.data(), vs.size() * 4}, {ps.data(), ps.size() * 4},
                               {LEGACY_LAYOUT, 3}, 0);
}

// Nothing here is fatal: a shader or pipeline that fails is reported and its pointer stays null.
// The basic and the textured pipelines are independent, so a failure of the first group does not
// stop the second from being tried.
void build_fixed_pipelines() {
    RendererBackend &b = g_renderer;
    std::vector<uint32_t> vs;
    std::vector<uint32_t> vs_points;
    std::vector<uint32_t> ps;
    std::string msg;
    // The list of macros ends with the pair of null pointers.
    const GfxShaderMacro points[] = {{"POINT_SIZE", "1"}, {nullptr, nullptr}};
    // The same source is compiled twice, the second time with POINT_SIZE defined. Both variants
    // have to succeed before any of the three classes is tried.
    if (!renderer_compile_hlsl(VS_BASIC, "vs_basic", "vs_5_0", &vs, &msg) ||
        !renderer_compile_hlsl(VS_BASIC, "vs_basic", "vs_5_0", &vs_points, &msg, points)) {
        std::printf("[D3D12] VS compile failed: %s\n", msg.empty() ? "unknown" : msg.c_str());
    } else if (!renderer_compile_hlsl(PS_BASIC, "ps_basic", "ps_5_0", &ps, &msg)) {
        std::printf("[D3D12] PS compile failed: %s\n", msg.empty() ? "unknown" : msg.c_str());
    } else {
        // One descriptor serves the three classes; the loop changes just the topology type and the
        // vertex shader between creations.
        GfxGraphicsPipelineDesc p = colour_pipeline_desc(vs, ps);
        struct Class {
            uint32_t type;
            GfxPipeline **out;
            const char *ok;
            const char *fail;
        };
        const Class classes[3] = {
            {GFX_TOPOLOGY_TYPE_TRIANGLE, &b.pso_triangle, "[D3D12] Pipeline state created (triangle class)\n",
             "[D3D12] PSO TRIANGLE creation failed (0x%08lX)\n"},
            {GFX_TOPOLOGY_TYPE_LINE, &b.pso_line, "[D3D12] Pipeline state created (line class)\n",
             "[D3D12] PSO LINE creation failed (0x%08lX)\n"},
            {GFX_TOPOLOGY_TYPE_POINT, &b.pso_point, "[D3D12] Pipeline state created (point class)\n",
             "[D3D12] PSO POINT creation failed (0x%08lX)\n"},
        };
        for (const Class &c : classes) {
            p.primitive_topology_type = c.type;
            // Points take the variant that writes their size; triangles and lines must not write
            // it and take the plain one.
            const std::vector<uint32_t> &code = c.type == GFX_TOPOLOGY_TYPE_POINT ? vs_points : vs;
            p.vs = {code.data(), code.size() * 4};
            int32_t hr = pso_library_create(&p, 1, c.out);
            if (hr >= 0) {
                std::printf("%s", c.ok);
                // Triangles alone decide readiness. If lines or points fail, start-up still
                // reports "ready" and those two pointers stay null.
                if (c.type == GFX_TOPOLOGY_TYPE_TRIANGLE) b.pipeline_ready = 1;
            } else {
                // The text itself is the format here, so each fail string in the table must hold
                // exactly one conversion for an unsigned long.
                std::printf(c.fail, static_cast<unsigned long>(static_cast<uint32_t>(hr)));
            }
        }
    }
    // The vectors are reused, which is possible because the pipelines that pointed into them have
    // been created and their descriptor has gone out of scope.
    if (!renderer_compile_hlsl(VS_TEX, "vs_tex", "vs_5_0", &vs, &msg)) {
        std::printf("[D3D12] VS(tex) compile failed: %s\n", msg.empty() ? "?" : msg.c_str());
        return;
    }
    if (!renderer_compile_hlsl(PS_TEX, "ps_tex", "ps_5_0", &ps, &msg)) {
        std::printf("[D3D12] PS(tex) compile failed: %s\n", msg.empty() ? "?" : msg.c_str());
        return;
    }
    // Starts from the opaque state of fixed_pipeline_desc and changes what a transparent overlay
    // on the scene needs. Colour is the usual source-over mix: alpha 0.25 takes a quarter of the
    // source and three quarters of the target.
    GfxGraphicsPipelineDesc p = colour_pipeline_desc(vs, ps);
    GfxRenderTargetBlend &t = p.blend.render_target[0];
    t.blend_enable = 1;
    t.src_blend = GFX_BLEND_SRC_ALPHA;
    t.dest_blend = GFX_BLEND_INV_SRC_ALPHA;
    t.blend_op = GFX_BLEND_OP_ADD;
    // Alpha adds up as coverage instead of being scaled by itself: source 0.25 over target 0.5
    // gives 0.25 + 0.5 x 0.75 = 0.625.
    t.src_blend_alpha = GFX_BLEND_ONE;
    t.dest_blend_alpha = GFX_BLEND_INV_SRC_ALPHA;
    t.blend_op_alpha = GFX_BLEND_OP_ADD;
    // With depth off these draws neither test nor write depth, so what shows depends on the order
    // they are drawn in.
    p.depth_stencil.depth_enable = 0;
    int32_t hr = pso_library_create(&p, 1, &b.pso_textured);
    if (hr >= 0) {
        std::printf("[D3D12] Pipeline state created (textured class)\n");
    } else {
        std::printf("[D3D12] PSO TEX creation failed (0x%08lX)\n", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
    }
}

// Step 15: the preferred hardware adapter, else Direct3D's default adapter (the first device).
bool create_device() {
    RendererBackend &b = g_renderer;
    // Being set is enough, whatever the value, even an empty one. It changes the order asked of
    // the adapter list, not which adapters are acceptable.
    bool low_power = std::getenv("TROVEN_IGPU") != nullptr;
    // The list ends when enumeration fails. Software adapters are passed over, and one whose
    // device cannot be created just moves the search on to the next.
    for (uint32_t i = 0;; ++i) {
        GfxAdapter *a = nullptr;
        if (gfx_factory_enum_adapters(b.factory, i, low_power, &a) < 0) break;
        GfxAdapterDesc d;
        gfx_adapter_desc(a, &d);
        if ((d.flags & GFX_ADAPTER_FLAG_SOFTWARE) != 0) continue;
        if (gfx_device_create(a, &b.device) >= 0) {
            std::printf("[D3D12] adapter: %s (VRAM %llu MB)\n", d.description,
                        static_cast<unsigned long long>(d.dedicated_video_memory >> 20));
            return true;
        }
    }
    // This fallback does not look at the software flag, so an adapter the loop passed over can
    // still be used here. If there is no default adapter, hr keeps that error and no device is
    // attempted.
    GfxAdapter *a = nullptr;
    int32_t hr = gfx_factory_default_adapter(b.factory, &a);
    if (hr >= 0) hr = gfx_device_create(a, &b.device);
    if (hr >= 0) {
        std::printf("[D3D12] Device created on default adapter (feature level 11.0)\n");
        return true;
    }
    std::printf("[D3D12] ERROR: D3D12CreateDevice failed (0x%08lX)\n", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
    return false;
}

// Fills the two adapter names from the device actually created, which is why it runs right after
// create_device. With PS3_DEVICE_TRACE set it first lists the adapters and the monitor on standard
// error.
void adapter_identity() {
    GfxAdapterDesc d;
    gfx_device_adapter_desc(g_renderer.device, &d);
    if (std::getenv("PS3_DEVICE_TRACE") != nullptr) {
        std::fprintf(stderr, "[DXGI] device LUID=0x%08lX:0x%08lX\n", static_cast<unsigned long>(d.luid >> 32),
                     static_cast<unsigned long>(d.luid & 0xFFFFFFFFu));
        for (uint32_t i = 0;; ++i) {
            GfxAdapter *a = nullptr;
            if (gfx_factory_enum_adapters(g_renderer.factory, i, false, &a) < 0) break;
            GfxAdapterDesc ad;
            gfx_adapter_desc(a, &ad);
            std::fprintf(stderr, "[DXGI] adapter[%u]=%s LUID=0x%08lX:0x%08lX vendor=%04X device=%04X\n", i,
                         ad.description, static_cast<unsigned long>(ad.luid >> 32),
                         static_cast<unsigned long>(ad.luid & 0xFFFFFFFFu), ad.vendor_id, ad.device_id);
        }
        SDL_DisplayMode mode{};
        // The display index can be negative when SDL cannot place the window; display 0 stands in
        // for it below.
        int display = g_renderer.window != nullptr ? SDL_GetWindowDisplayIndex(g_renderer.window) : 0;
        SDL_GetCurrentDisplayMode(display < 0 ? 0 : display, &mode);
        const char *name = SDL_GetDisplayName(display < 0 ? 0 : display);
        std::fprintf(stderr, "[DXGI] monitor=%s mode=%lux%lu@%lu vsync=%d\n", name != nullptr ? name : "?",
                     static_cast<unsigned long>(mode.w), static_cast<unsigned long>(mode.h),
                     static_cast<unsigned long>(mode.refresh_rate), static_cast<int>(vsync_enabled()));
    }
    // Both names contain the driver version, so a driver update changes them. Vendor 1234, device
    // 5678, subsystem 9, revision 1 and version 2 give "1234_5678_00000009_1_0000000000000002";
    // the pipeline name leaves out subsystem and revision and is "1234_5678_0000000000000002".
    std::snprintf(g_adapter_cache_id, sizeof g_adapter_cache_id, "%04X_%04X_%08X_%X_%016llX", d.vendor_id, d.device_id,
                  d.subsystem_id, d.revision, static_cast<unsigned long long>(d.driver_version));
    std::snprintf(g_adapter_pipeline_id, sizeof g_adapter_pipeline_id, "%04X_%04X_%016llX", d.vendor_id, d.device_id,
                  static_cast<unsigned long long>(d.driver_version));
}

// A registered frame-generation hook gets the first chance to make the chain; when it is missing
// or gives null, the device layer makes it. The choice also fixes the number of parities, so this
// must run before create_targets and create_frame_objects.
bool create_swap_chain() {
    RendererBackend &b = g_renderer;
    GfxSwapChainDesc desc{b.present_width, b.present_height, GFX_FORMAT_R8G8B8A8_UNORM, 2, vsync_enabled() != 0};
    const FrameGenerationHook *fg = renderer_frame_generation();
    // A window without Vulkan support is passed as null.
    void *window = b.vulkan_window ? static_cast<void *>(b.window) : nullptr;
    if (fg != nullptr) {
        b.swap_chain = fg->create_swap_chain(window, &desc, b.queue, b.factory);
        // Remembered for release: a chain from the hook is not released through
        // gfx_swap_chain_release.
        if (b.swap_chain != nullptr) b.fg_proxy = 1;
    }
    if (b.swap_chain == nullptr) {
        // native_swap_chain stays 0 when the hook made the chain, from the cleared record. Without
        // a hook chain it is 1, with three buffers, unless FSR3 is asked for; then the chain keeps
        // the two buffers set above.
        b.native_swap_chain = env_fsr3() ? 0 : 1;
        if (b.native_swap_chain != 0) desc.buffer_count = 3;
        int32_t hr = gfx_create_swap_chain(b.device, window, &desc, &b.swap_chain);
        if (hr < 0) {
            std::printf("[D3D12] ERROR: CreateSwapChainForHwnd failed (0x%08lX)\n",
                        static_cast<unsigned long>(static_cast<uint32_t>(hr)));
            return false;
        }
    }
    // The chain is asked what it really has, since the number of buffers may differ from the
    // request. The cap keeps the loop inside the swap_buffers array.
    GfxSwapChainDesc got = gfx_swapchain_desc(b.swap_chain);
    b.swap_buffer_count = std::min(got.buffer_count, RENDERER_MAX_SWAP_BUFFERS);
    for (uint32_t i = 0; i < b.swap_buffer_count; ++i) {
        if (gfx_swapchain_get_buffer(b.swap_chain, i, &b.swap_buffers[i]) < 0) {
            std::fprintf(stderr, "[D3D12] native swapchain setup failed (0x%08lX)\n",
                         static_cast<unsigned long>(static_cast<uint32_t>(GFX_E_FAIL)));
            return false;
        }
    }
    // Follows the mode, not the buffer count just read. create_targets compares the two before it
    // pairs swap buffers with parities.
    b.parity_count = b.native_swap_chain != 0 ? 3 : 2;
    return true;
}

// Step 26: the scene (and presentation) targets of each parity.
bool create_targets() {
    RendererBackend &b = g_renderer;
    // The starting index that renderer_back_buffer_index uses while the present worker is not
    // running.
    b.back_buffer_index = gfx_swapchain_current_index(b.swap_chain);
    if (gfx_create_descriptor_heap(b.device, GFX_HEAP_TYPE_RTV, b.parity_count, 0, &b.bb_rtv_heap) < 0) return false;
    b.bb_rtv_start = gfx_descriptor_heap_cpu_start(b.bb_rtv_heap);
    b.rtv_increment = gfx_descriptor_increment(b.device, GFX_HEAP_TYPE_RTV);
    GfxSwapChainDesc sd = gfx_swapchain_desc(b.swap_chain);
    // A swap-chain buffer serves as the scene target only when it is RGBA8 of the render size.
    bool buffers_fit = sd.format == GFX_FORMAT_R8G8B8A8_UNORM && sd.width == b.render_width &&
                       sd.height == b.render_height && b.swap_buffer_count == b.parity_count;
    // Asked of the registration, not of output_created, because the pass makes its objects only
    // after these targets exist.
    bool output = renderer_output_pass() != nullptr;
    for (uint32_t i = 0; i < b.parity_count; ++i) {
        RendererParity &p = b.parity[i];
        // Without the native chain and without an output pass, a fitting swap buffer is drawn into
        // directly and no copy target is made.
        if (b.native_swap_chain == 0 && !output && buffers_fit) {
            p.scene_target = b.swap_buffers[i];
            // The extra reference is needed because release drops this buffer twice, once as the
            // scene target and once from swap_buffers.
            gfx_resource_addref(p.scene_target);
            p.scene_is_swap_buffer = true;
        } else if (b.native_swap_chain == 0 && output && sd.format == GFX_FORMAT_R8G8B8A8_UNORM &&
                   sd.width == b.present_width && sd.height == b.present_height &&
                   b.swap_buffer_count == b.parity_count) {
            // With an output pass the scene needs a texture of its own at render size, while the
            // pass can write straight into a swap buffer of the presentation size. This reference
            // is paired with the release of presentation_target.
            p.presentation_target = b.swap_buffers[i];
            gfx_resource_addref(p.presentation_target);
            p.scene_target = render_target(b.render_width, b.render_height);
        } else {
            // The general case, and the one the native chain takes: the parity has its own
            // textures. The presentation target is made only for an output pass; without one it
            // stays null and present_packet_submit hands over the scene target.
            p.scene_target = render_target(b.render_width, b.render_height);
            if (output) p.presentation_target = render_target(b.present_width, b.present_height);
            if (output && p.presentation_target == nullptr) return false;
        }
        if (p.scene_target == nullptr) return false;
        // Descriptor i belongs to parity i and views its scene target, whichever case made it.
        // With an increment of 32, parity 2 is 64 bytes after the start.
        gfx_create_rtv(b.device, p.scene_target, nullptr, GfxCpuHandle{b.bb_rtv_start.ptr + i * b.rtv_increment});
    }
    return true;
}

bool create_depth() {
    RendererBackend &b = g_renderer;
    // The main depth buffer takes the first descriptor, at dsv_start; the other 64 are left
    // unwritten here.
    if (gfx_create_descriptor_heap(b.device, GFX_HEAP_TYPE_DSV, 65, 0, &b.dsv_heap) < 0) {
        std::printf("[D3D12] DSV heap creation failed\n");
        return false;
    }
    b.dsv_start = gfx_descriptor_heap_cpu_start(b.dsv_heap);
    uint32_t scale = get_render_scale_percent();
    // The sides come from renderer_depth_side and can be larger than the picture: a 1280x720
    // render at 100 percent gets a 2048x2048 buffer.
    uint32_t w = renderer_depth_side(scale, b.render_width, 2048);
    uint32_t h = renderer_depth_side(scale, b.render_height, 2048);
    GfxResourceDesc d{GFX_DIMENSION_TEXTURE2D, w, h, 1, 1, GFX_FORMAT_D24_UNORM_S8_UINT, 1,
                      GFX_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL};
    // Names the clear that is expected: depth 1.0, the far end, which suits the less-or-equal test
    // of the fixed pipelines.
    GfxClearValue clear{GFX_FORMAT_D24_UNORM_S8_UINT, {0, 0, 0, 0}, 1.0f, 0};
    int32_t hr = gfx_create_committed_resource(b.device, GFX_HEAP_DEFAULT, &d, GFX_STATE_DEPTH_WRITE, &clear,
                                               &b.depth_buffer);
    if (hr < 0) {
        std::printf("[D3D12] Depth buffer creation failed (0x%08lX)\n", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
        return false;
    }
    gfx_create_dsv(b.device, b.depth_buffer, nullptr, b.dsv_start);
    std::printf("[D3D12] Depth buffer created (%ux%u D24S8)\n", b.render_width, b.render_height);
    return true;
}

// Recording objects are separate for each parity, so one frame can be recorded while the GPU still
// works on another. A failure part way leaves the earlier ones in the record for release.
bool create_frame_objects() {
    RendererBackend &b = g_renderer;
    for (uint32_t i = 0; i < b.parity_count; ++i) {
        RendererParity &p = b.parity[i];
        if (gfx_create_command_allocator(b.device, &p.allocator) < 0) return false;
        if (gfx_create_command_list(b.device, &p.frame_list) < 0) return false;
        // Every parity gets a copy list: without the native swap chain one copies into the buffer
        // when the scene has its own target.
        if (gfx_create_command_list(b.device, &p.copy_list) < 0) return false;
    }
    // The fence starts at 0 and fence_last is 0 from the cleared record. present_packet_submit
    // raises it before use, so the first frame waits for 1, a value the new fence has not reached.
    return gfx_fence_create(b.device, 0, &b.fence) >= 0;
}

// Root signature of the fixed pipelines: parameter 0 holds the vertex constants, parameter 1 a
// table with one texture at t0, and a built-in sampler sits at s0. Failure is fatal, as none of
// the fixed pipelines can be made without it.
bool create_basic_root() {
    RendererBackend &b = g_renderer;
    GfxDescriptorRange range{GFX_RANGE_SRV, 1, 0, 0, 0};
    GfxRootParameter params[2]{};
    params[0].type = GFX_ROOT_PARAM_CONSTANTS;
    params[0].visibility = GFX_VISIBILITY_VERTEX;
    // Sixteen 32-bit values, the four float4 columns the vertex shaders multiply the position by.
    params[0].num_values = 16;
    params[1].type = GFX_ROOT_PARAM_TABLE;
    params[1].visibility = GFX_VISIBILITY_PIXEL;
    params[1].num_ranges = 1;
    params[1].ranges = &range;
    GfxStaticSampler s{};
    s.filter = GFX_FILTER_MIN_MAG_MIP_LINEAR;
    s.address_u = s.address_v = s.address_w = GFX_ADDRESS_CLAMP;
    // The largest float, which leaves the mip level without an upper limit.
    s.max_lod = 3.402823466e38f;
    s.comparison_func = GFX_COMPARISON_NEVER;
    s.visibility = GFX_VISIBILITY_PIXEL;
    GfxRootSignatureDesc rd{2, params, 1, &s, GFX_ROOT_FLAG_ALLOW_INPUT_LAYOUT};
    std::string error;
    std::vector<uint8_t> blob;
    if (gfx_serialize_root_signature(&rd, &blob, &error) < 0) {
        std::printf("[D3D12] Root signature serialization failed: %s\n", error.empty() ? "?" : error.c_str());
        return false;
    }
    // The hash is taken from the serialized bytes, as in serialize_root, so both root signatures
    // are identified the same way.
    b.basic_root_hash = fnv1a64(blob.data(), blob.size());
    if (gfx_create_root_signature(b.device, blob.data(), blob.size(), &b.basic_root) < 0) {
        std::printf("[D3D12] Root signature creation failed\n");
        return false;
    }
    return true;
}

// Four parameters in a fixed order: vertex constants at b0, textures t0 to t15, pixel constants at
// b1, samplers s0 to s15. Code that binds by parameter index depends on this order. Failure is
// reported but start-up goes on with vp_root null.
void create_vp_root() {
    RendererBackend &b = g_renderer;
    GfxDescriptorRange srvs{GFX_RANGE_SRV, 16, 0, 0, 0};
    GfxDescriptorRange samplers{GFX_RANGE_SAMPLER, 16, 0, 0, 0};
    GfxRootParameter p[4]{};
    p[0].type = GFX_ROOT_PARAM_CBV;
    p[0].visibility = GFX_VISIBILITY_VERTEX;
    p[0].cbv_size = VS_CONSTANT_SLOT;
    p[1].type = GFX_ROOT_PARAM_TABLE;
    p[1].visibility = GFX_VISIBILITY_PIXEL;
    p[1].num_ranges = 1;
    p[1].ranges = &srvs;
    p[2].type = GFX_ROOT_PARAM_CBV;
    p[2].visibility = GFX_VISIBILITY_PIXEL;
    // Register b1 keeps the pixel constants apart from the vertex ones, which stay at b0 because
    // the parameters start out zeroed.
    p[2].shader_register = 1;
    p[2].cbv_size = PS_CONSTANT_SLOT;
    p[3].type = GFX_ROOT_PARAM_TABLE;
    p[3].visibility = GFX_VISIBILITY_PIXEL;
    p[3].num_ranges = 1;
    p[3].ranges = &samplers;
    GfxRootSignatureDesc rd{4, p, 0, nullptr, GFX_ROOT_FLAG_ALLOW_INPUT_LAYOUT};
    std::string error;
    if (!serialize_root(rd, &b.vp_root, &b.vp_root_hash, &error)) {
        std::printf("[D3D12] VP root sig: %s\n", error.empty() ? "?" : error.c_str());
        b.vp_root = nullptr;
    }
}

// Clears the pointer as well, so the record does not keep the address of a released pipeline.
void release_pipeline(GfxPipeline **p) {
    gfx_pipeline_release(*p);
    *p = nullptr;
}

void release_resource(GfxResource **r) {
    gfx_resource_release(*r);
    *r = nullptr;
}

}  // namespace

// The common starting state of the fixed pipelines: opaque, no culling, depth test and write on,
// one RGBA8 target with D24S8 depth. Callers change the returned copy for their own needs. The
// bytecode, layout and root signature are referred to by pointer and must outlive pipeline
// creation.
GfxGraphicsPipelineDesc fixed_pipeline_desc(GfxRootSignature *root, GfxShaderBytecode vs, GfxShaderBytecode ps,
                                            GfxInputLayoutDesc layout, uint32_t depth_clip) {
    // Read at the first call and kept, so later changes to the environment have no effect. Being
    // set is enough; depth is then off in each descriptor made here.
    static const bool nodepth = std::getenv("NODEPTH") != nullptr;
    GfxGraphicsPipelineDesc d{};
    d.root_signature = root;
    d.vs = vs;
    d.ps = ps;
    // Every target slot gets the opaque state, though one target is used, so a caller that adds
    // targets does not start from a zero write mask.
    for (GfxRenderTargetBlend &t : d.blend.render_target)
        t = GfxRenderTargetBlend{0, 0, GFX_BLEND_ONE, GFX_BLEND_ZERO, GFX_BLEND_OP_ADD, GFX_BLEND_ONE, GFX_BLEND_ZERO,
                                 GFX_BLEND_OP_ADD, GFX_LOGIC_OP_NOOP, GFX_COLOR_WRITE_ALL};
    d.sample_mask = 0xFFFFFFFFu;
    d.rasterizer = GfxRasterizerDesc{GFX_FILL_SOLID, GFX_CULL_NONE, 0, 0, 0.0f, 0.0f, depth_clip, 0, 0, 0, 0};
    d.depth_stencil.depth_enable = nodepth ? 0 : 1;
    d.depth_stencil.depth_write_mask = 1;
    // Equal depth passes, so geometry drawn again at the same depth replaces what was there.
    d.depth_stencil.depth_func = GFX_COMPARISON_LESS_EQUAL;
    d.depth_stencil.front_face = {GFX_STENCIL_OP_KEEP, GFX_STENCIL_OP_KEEP, GFX_STENCIL_OP_KEEP, GFX_COMPARISON_ALWAYS};
    d.depth_stencil.back_face = d.depth_stencil.front_face;
    d.input_layout = layout;
    d.ib_strip_cut_value = GFX_STRIP_CUT_DISABLED;
    d.primitive_topology_type = GFX_TOPOLOGY_TYPE_TRIANGLE;
    d.num_render_targets = 1;
    d.rtv_formats[0] = GFX_FORMAT_R8G8B8A8_UNORM;
    d.dsv_format = GFX_FORMAT_D24_UNORM_S8_UINT;
    d.sample_count = 1;
    return d;
}

// The entry point is fixed as main. On success *code is replaced and *messages is left alone; on
// failure it is the other way round, so a caller that compiles several shaders can reuse one
// message string and print it after the first failure.
bool renderer_compile_hlsl(const char *text, const char *name, const char *target, std::vector<uint32_t> *code,
                           std::string *messages, const GfxShaderMacro *macros) {
    GfxCompileRequest r;
    r.text = text;
    // Measured with strlen, so the text must end with a zero byte.
    r.length = std::strlen(text);
    r.source_name = name;
    r.entry = "main";
    r.target = target;
    r.macros = macros;
    GfxCompiledShader out;
    if (gfx_compile_hlsl(r, &out) != 0) {
        *messages = out.messages;
        return false;
    }
    *code = std::move(out.spirv);
    return true;
}

// One-mip RGBA8 texture in the common state. Null both before a device exists and when creation
// fails, so callers have a single test to make.
GfxResource *renderer_create_texture(uint32_t width, uint32_t height, uint32_t flags) {
    GfxResourceDesc d{GFX_DIMENSION_TEXTURE2D, width, height, 1, 1, GFX_FORMAT_R8G8B8A8_UNORM, 1, flags};
    GfxResource *r = nullptr;
    if (g_renderer.device == nullptr ||
        gfx_create_committed_resource(g_renderer.device, GFX_HEAP_DEFAULT, &d, GFX_STATE_COMMON, nullptr, &r) < 0)
        return nullptr;
    return r;
}

// Scaling applies only to a 1280x720 guest with an output pass registered, since it is the pass
// that fits a larger picture to the window. "1080p" gives 150 and so 1920x1080, "1440p" 200 and
// 2560x1440, "2160p" 300 and 3840x2160. Other values, compared with case, leave 100.
uint32_t renderer_render_scale(uint32_t width, uint32_t height, const char *resolution, bool output_pass) {
    if (width != 1280 || height != 720 || resolution == nullptr || !output_pass) return 100;
    if (std::strcmp(resolution, "1080p") == 0) return 150;
    if (std::strcmp(resolution, "1440p") == 0) return 200;
    if (std::strcmp(resolution, "2160p") == 0) return 300;
    return 100;
}

// Above 100 percent the side grows from 2048 with the scale and stops at 4096: 150 gives (307200 +
// 48) / 100 = 3072, and 300 would give 6144 but is cut to 4096. Up to 100 it is the render side,
// but not less than the minimum: 1280 with minimum 2048 gives 2048.
uint32_t renderer_depth_side(uint32_t scale, uint32_t render, uint32_t minimum) {
    if (scale > 100) return std::min<uint32_t>(4096, (2048 * scale + 48) / 100);
    return std::max(minimum, render);
}

uint32_t renderer_back_buffer_index() {
    const RendererBackend &b = g_renderer;
    // Before start-up and after release there are no parities, and the remainder below would
    // divide by zero.
    if (b.parity_count == 0) return 0;
    // While the worker presents, the replay's own recording parity counts, not the swap chain's
    // current buffer. The remainder keeps either value a valid index into the parities in use.
    if (present_worker_running()) return b.record_parity % b.parity_count;
    return b.back_buffer_index % b.parity_count;
}

// Gives 0, or -1 after a printed reason. The steps depend on each other: window before factory,
// device before anything made from it, swap chain before the targets that may reuse its buffers.
// On a failure the objects already made stay in g_renderer.
int backend_init(uint32_t width, uint32_t height, const char *title) {
    RendererBackend &b = g_renderer;
    // Step 1: a fresh record (the registrations, the movie plane and the ring live outside it).
    std::memset(static_cast<void *>(&b), 0, sizeof b);
    b.guest_width = width;
    b.guest_height = height;
    OutputPassDesc *output = renderer_output_pass();
    // The scale is fixed before any object is made, because the targets and the depth buffer take
    // their sizes from it.
    uint32_t scale = renderer_render_scale(width, height, std::getenv("PS3_RENDER_RESOLUTION"), output != nullptr);
    renderer_set_render_scale(scale);
    // Integer percent with rounding to nearest: 1280 at 150 is (192000 + 50) / 100 = 1920, and at
    // 100 the size comes out unchanged.
    b.render_width = (width * scale + 50) / 100;
    b.render_height = (height * scale + 50) / 100;
    if (scale > 100)
        std::fprintf(stderr, "[SCALE] render=%ux%u guest=%ux%u scale=%u%%\n", b.render_width, b.render_height, width,
                     height, scale);
    b.clear_color[0] = 0.0f;
    b.clear_color[1] = 0.0f;
    b.clear_color[2] = 0.1f;
    b.clear_color[3] = 1.0f;
    b.present_flag = 1;
    long dump = env_int("TROVEN_DUMP", -1);
    // Negative or unset turns dumping off, 0 and 1 ask for the usual 24, and from 2 up the number
    // itself is the count: 1 gives 24, 5 gives 5.
    b.dump_count = dump < 0 ? 0 : (dump < 2 ? 24 : static_cast<uint32_t>(dump));
    b.dump_skip = static_cast<uint32_t>(std::max(0L, env_int("TROVEN_DUMP_SKIP", 0)));
    std::snprintf(b.title, sizeof b.title, "%s", title != nullptr ? title : "ps3vextor");
    // The window is sized after the output pass's wish, not after the scaled render size; without
    // a pass it follows the guest picture.
    uint32_t basis_w = output != nullptr ? output->width : width;
    uint32_t basis_h = output != nullptr ? output->height : height;

    if (!video_init() || !create_window(basis_w, basis_h)) {
        b.window = nullptr;
        std::printf("[D3D12] ERROR: Window creation failed\n");
        return -1;
    }

    // The debug layer is requested by setting D3D12_DBG to anything. A layer that is not available
    // is reported, and start-up goes on as long as the factory itself was created.
    GfxFactoryDesc fd{b.vulkan_window ? b.window : nullptr, std::getenv("D3D12_DBG") != nullptr, false};
    bool validation = false;
    int32_t hr = gfx_factory_create(&fd, &b.factory, &validation);
    if (fd.validation) {
        if (validation) {
            std::printf("[D3D12] Debug layer enabled\n");
        } else {
            std::printf("[D3D12] Debug layer requested but unavailable (0x%08lX) -- install 'Graphics Tools' optional "
                        "feature\n",
                        static_cast<unsigned long>(static_cast<uint32_t>(GFX_E_NOT_FOUND)));
        }
    }
    if (hr < 0) {
        std::printf("[D3D12] ERROR: CreateDXGIFactory1 failed (0x%08lX)\n", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
        return fatal(nullptr);
    }
    if (!create_device()) return fatal(nullptr);
    adapter_identity();
    b.queue = gfx_device_queue(b.device);

    // Step 19: the presentation size.
    b.present_width = b.render_width;
    b.present_height = b.render_height;
    // The window may have come out smaller than the output size, or fullscreen, so the pass
    // presents at the real client size. A 1920x1080 output in a window fitted to 1280x720 presents
    // 1280x720. Below 16x9 pixels there is no room for a 16:9 unit and the configured size stays.
    if (output != nullptr) {
        b.present_width = output->width;
        b.present_height = output->height;
        int cw = 0;
        int ch = 0;
        SDL_GetWindowSize(b.window, &cw, &ch);
        if (cw >= 16 && ch >= 9) {
            b.present_width = static_cast<uint32_t>(cw);
            b.present_height = static_cast<uint32_t>(ch);
        }
    }
    if (!create_swap_chain()) return fatal(nullptr);

    // Steps 24, 25: exclusive fullscreen and the scene scale.
    b.exclusive = 0;
    if (b.fullscreen_requested != 0) {
        if (env_is("PS3_EXCLUSIVE", "1")) {
            b.exclusive = 1;
        } else {
            std::fprintf(stderr, "[WINDOW] fullscreen requested; presenting borderless to avoid display scaling\n");
        }
    }
    if (env_is("PS3_SCENE_SCALE", "2") && scale == 100 && env_fsr3())
        std::fprintf(stderr, "[SCALE] PS3_SCENE_SCALE=2 ignored with FSR3 frame generation\n");

    if (!create_targets()) return fatal(nullptr);
    if (output != nullptr) {
        // Written back to the registered descriptor before create, so it holds the size really in
        // use rather than the configured one.
        output->width = b.present_width;
        output->height = b.present_height;
        if (output->create(output->context, b.device, b.queue, b.render_width, b.render_height, b.present_width,
                           b.present_height) != 0)
            return fatal(nullptr);
        // From here on present_packet_submit presents the presentation target instead of the scene
        // target, and release knows it has to call destroy.
        b.output_created = true;
        std::fprintf(stderr, "[OUTPUT] internal=%ux%u presentation=%ux%u\n", b.render_width, b.render_height,
                     b.present_width, b.present_height);
    }
    const HostOverlayOps *overlay = renderer_host_overlay();
    if (overlay != nullptr) {
        // Unlike the output pass, the overlay is optional: on failure overlay_ready stays false,
        // start-up continues and its destroy is not called.
        if (overlay->init(overlay->context, b.device, b.queue, b.render_width, b.render_height, b.present_width,
                          b.present_height) == 0) {
            b.overlay_ready = true;
            std::fprintf(stderr, "[OVERLAY] host overlay ready%c", '\n');
        } else {
            std::fprintf(stderr, "[OVERLAY] host overlay init failed; continuing without it%c", '\n');
        }
    }
    if (!create_depth()) return fatal(nullptr);
    if (!create_frame_objects()) return fatal(nullptr);
    if (!create_basic_root()) return fatal("");
    build_fixed_pipelines();
    // A failed descriptor heap here, or the off-screen one below, is reported without ending
    // start-up.
    hr = descriptor_heap_create();
    if (hr < 0) std::printf("[D3D12] SRV heap creation failed (0x%08lX)\n", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
    hr = gfx_create_descriptor_heap(b.device, GFX_HEAP_TYPE_RTV, 64, 0, &b.offscreen_rtv_heap);
    if (hr < 0) {
        std::printf("[D3D12] offscreen RTV heap creation failed (0x%08lX)\n",
                    static_cast<unsigned long>(static_cast<uint32_t>(hr)));
    } else {
        b.offscreen_rtv_start = gfx_descriptor_heap_cpu_start(b.offscreen_rtv_heap);
    }
    for (uint32_t i = 0; i < b.parity_count; ++i) {
        RendererParity &p = b.parity[i];
        p.vertex_buffer = upload_buffer(VERTEX_BUFFER_BYTES, &p.vb_mapped);
        // A parity without its buffer is passed over and the others are still tried; its view
        // stays zeroed.
        if (p.vertex_buffer == nullptr) continue;
        p.vb_view = GfxVertexBufferView{gfx_resource_gpu_va(p.vertex_buffer), VERTEX_BUFFER_BYTES, 36};
        std::printf("[D3D12] Vertex buffer created (%u KB)\n", VERTEX_BUFFER_BYTES / 1024);
    }
    create_vp_root();
    uint32_t initial = upload_stream_initial_size();
    for (uint32_t i = 0; i < b.parity_count; ++i) {
        b.record_parity = i;  // a failed growth would retain into this parity (nothing exists yet)
        upload_stream_reserve(&b.parity[i].vertex_stream, 0, initial, initial);
        upload_stream_reserve(&b.parity[i].index_stream, 0, UPLOAD_INDEX_INITIAL, UPLOAD_INDEX_INITIAL);
    }
    // Put back after the loop borrowed it, so recording begins with parity 0.
    b.record_parity = 0;
    std::fprintf(stderr, "[VP stream] start (%u parities) VB=%u IB=%u bytes/parity\n", b.parity_count, initial,
                 UPLOAD_INDEX_INITIAL);
    for (uint32_t i = 0; i < b.parity_count; ++i) {
        RendererParity &p = b.parity[i];
        p.vs_constants = upload_buffer(VS_CONSTANT_BYTES, &p.vs_constants_mapped);
        p.ps_constants = upload_buffer(PS_CONSTANT_BYTES, &p.ps_constants_mapped);
    }
    std::fprintf(stderr, "[VPCB] per-draw constant buffer: %llu MB (%d draws)%c",
                 static_cast<unsigned long long>(VS_CONSTANT_BYTES >> 20), 8192, '\n');
    std::printf("[D3D12] Initialization complete (%ux%u, %u buffers, %u parities, pipeline=%s)\n", b.render_width,
                b.render_height, b.swap_buffer_count, b.parity_count, b.pipeline_ready != 0 ? "ready" : "NOT ready");
    // The table goes in after the objects are in place, so the RSX core cannot call a half-built
    // backend through it; the ready flag follows.
    backend_install_table();
    b.ready = 1;
    b.present_window_start = SDL_GetTicks64();
    b.fps_title = env_is("PS3_FPS_TITLE", "1") ? 1 : 0;
    std::printf("[D3D12] Backend ready: %ux%u\n", width, height);
    return 0;
}

// Everything backend_init made, released in the order the device layer needs: every object before
// the device, the output pass's and overlay's own objects through their destroy callbacks while the
// device still exists, the window last.
void backend_release_objects() {
    RendererBackend &b = g_renderer;
    // Waits for the GPU first, since work still running could be using what is released below.
    // After a start-up that failed before the device there is nothing to wait for.
    if (b.device != nullptr && b.queue != nullptr) gfx_queue_wait_idle(b.queue);
    replay_release();
    replay_driver_release();
    retention_free_all();
    draw_path_release();
    // Goes over every possible slot instead of parity_count; unused slots hold nulls from the
    // cleared record.
    for (uint32_t i = 0; i < RENDERER_MAX_PARITIES; ++i) {
        RendererParity &p = b.parity[i];
        release_resource(&p.vertex_stream.buffer);
        release_resource(&p.index_stream.buffer);
        release_resource(&p.vertex_buffer);
        release_resource(&p.vs_constants);
        release_resource(&p.ps_constants);
        release_resource(&p.scene_snapshot);
        release_resource(&p.hudless_image);
        // When this is a swap buffer, it drops just the reference taken in create_targets; the one
        // held in swap_buffers goes further down.
        release_resource(&p.scene_target);
        release_resource(&p.presentation_target);
        gfx_command_list_release(p.frame_list);
        gfx_command_list_release(p.copy_list);
        gfx_command_allocator_release(p.allocator);
        // Also clears the mapped addresses, views and fence value, which would otherwise outlive
        // the buffers they describe.
        p = RendererParity{};
    }
    release_pipeline(&b.pso_triangle);
    release_pipeline(&b.pso_line);
    release_pipeline(&b.pso_point);
    release_pipeline(&b.pso_textured);
    gfx_root_signature_release(b.vp_root);
    b.vp_root = nullptr;
    gfx_descriptor_heap_release(b.srv_heap);
    b.srv_heap = nullptr;
    gfx_descriptor_heap_release(b.offscreen_rtv_heap);
    b.offscreen_rtv_heap = nullptr;
    release_resource(&b.depth_buffer);
    gfx_descriptor_heap_release(b.dsv_heap);
    b.dsv_heap = nullptr;
    gfx_root_signature_release(b.basic_root);
    b.basic_root = nullptr;
    gfx_fence_release(b.fence);
    b.fence = nullptr;
    // The buffer references go before the swap chain they came from.
    for (uint32_t i = 0; i < RENDERER_MAX_SWAP_BUFFERS; ++i) release_resource(&b.swap_buffers[i]);
    b.swap_buffer_count = 0;
    OutputPassDesc *output = renderer_output_pass();
    // Called only when create succeeded. The registration itself remains, so a later backend_init
    // finds the same descriptor.
    if (b.output_created && output != nullptr) output->destroy(output->context);
    b.output_created = false;
    const HostOverlayOps *overlay = renderer_host_overlay();
    if (b.overlay_ready && overlay != nullptr) overlay->destroy(overlay->context);
    b.overlay_ready = false;
    gfx_descriptor_heap_release(b.bb_rtv_heap);
    b.bb_rtv_heap = nullptr;
    // A chain made by the frame-generation hook is not released here; only the pointer to it is
    // dropped.
    if (b.fg_proxy == 0) gfx_swap_chain_release(b.swap_chain);
    b.swap_chain = nullptr;
    gfx_device_release(b.device);
    b.device = nullptr;
    // The queue was obtained from the device by gfx_device_queue, not created separately, so it is
    // just forgotten.
    b.queue = nullptr;
    gfx_factory_release(b.factory);
    b.factory = nullptr;
    if (b.window != nullptr) SDL_DestroyWindow(b.window);
    b.window = nullptr;
    renderer_set_client_rect(0, 0, 0, 0);
    b.draw_count = 0;
    // With no parities left, renderer_back_buffer_index gives 0 instead of dividing by the old
    // count.
    b.parity_count = 0;
}
