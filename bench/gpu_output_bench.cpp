// The output pass on lavapipe and the HD texture hash.
//   - A 1280x720 frame through the whole pass (scene snapshot copy, the three SMAA passes and the
//     presentation copy) against the presentation copy alone: each iteration records, submits and
//     waits for one frame. The frame is a made-up 3D scene (scene_picture): a sky gradient, a noisy
//     ground texture, flat-shaded boxes and wedges at many angles, round shaded pillars and thin
//     wires. Each frame's snapshot is copied from that untouched picture, so SMAA never runs over
//     its own output; the counter edge_texels_pct is the share of texels with an edge.
//   - hd_texture_hash of a 1024x1024 A8R8G8B8 level (linear tight, linear padded, swizzled) against
//     a plain FNV-1a 64 loop over the same 4 MiB.
//   - The host bytes a pack's loaded assets keep at the default budget: 1024x1024 PNG assets (one
//     colour, written here) accepted until the budget refuses, with what the slots would charge.
// A program of its own: it brings up a Vulkan device and needs shaders/present.hlsl beside it.
#include "gpu/gfx/gfx.h"
#include "gpu/output_pass.h"
#include "gpu/rsx/rsx_texture.h"
#include "gpu/textures/hd_textures.h"
#include "runtime/memory/vm.h"

#include <benchmark/benchmark.h>
#include <stb/stb_image_write.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr uint32_t W = 1280, H = 720;

struct Device {
    GfxFactory *factory = nullptr;
    GfxDevice *device = nullptr;
    GfxQueue *queue = nullptr;
    GfxFence *fence = nullptr;
    uint64_t value = 0;
    GfxCommandAllocator *allocator = nullptr;
    GfxCommandList *list = nullptr;
    GfxResource *picture = nullptr, *scene = nullptr, *snapshot = nullptr, *present = nullptr;
    double edge_share = 0.0;
    bool ok = false;
};

GfxResource *texture(GfxDevice *d, uint32_t flags) {
    GfxResourceDesc desc{GFX_DIMENSION_TEXTURE2D, W, H, 1, 1, GFX_FORMAT_R8G8B8A8_UNORM, 1, flags};
    GfxResource *r = nullptr;
    return gfx_create_committed_resource(d, GFX_HEAP_DEFAULT, &desc, GFX_STATE_COMMON, nullptr, &r) == GFX_OK ? r
                                                                                                           : nullptr;
}

uint32_t noise(uint32_t x, uint32_t y) {
    uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

// RGBA8 texels of a W x H picture shaped like a game's 3D scene before its HUD: mostly smooth or
// gently textured areas, with object outlines at many slopes.
std::vector<uint8_t> scene_picture() {
    std::vector<uint8_t> px(static_cast<size_t>(W) * H * 4);
    auto put = [&](uint32_t x, uint32_t y, double r, double g, double b) {
        uint8_t *t = &px[(static_cast<size_t>(y) * W + x) * 4];
        t[0] = static_cast<uint8_t>(std::clamp(r, 0.0, 255.0));
        t[1] = static_cast<uint8_t>(std::clamp(g, 0.0, 255.0));
        t[2] = static_cast<uint8_t>(std::clamp(b, 0.0, 255.0));
        t[3] = 255;
    };
    const uint32_t horizon = 300;
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            if (y < horizon) {
                double t = y / double(horizon);
                put(x, y, 90 + 110 * t, 140 + 80 * t, 210 + 30 * t);
            } else {
                // Ground: paving stones (dark joints, rows narrowing towards the horizon) with a
                // slow tint and texel noise of +-13 levels, which now and then crosses the edge
                // threshold as a detailed texture does.
                double n = static_cast<int>(noise(x, y) % 27) - 13;
                double slow = 12 * std::sin(x * 0.013) * std::cos(y * 0.021);
                double depth = (y - horizon) / double(H - horizon);
                double row = std::floor(std::pow(depth, 0.7) * 14);
                double across = (x + 0.5 - W / 2.0) / (0.3 + depth) / 90 + (std::fmod(row, 2) ? 0.5 : 0);
                bool joint = std::fabs(std::pow(depth, 0.7) * 14 - row - 0.5) > 0.46 ||
                             std::fabs(across - std::floor(across) - 0.5) > 0.48;
                double shade = joint ? 0.55 : 1.0;
                put(x, y, (96 + slow + n) * shade, (110 + slow + n) * shade, (60 + n) * shade);
            }
        }
    // Convex shapes: a centre, two half-axes, a turn and a colour each; lit across their width.
    struct Shape {
        double cx, cy, ax, ay, turn;
        double r, g, b;
        bool wedge;  // a triangle instead of a box
    };
    const Shape shapes[] = {
        {200, 420, 90, 60, 0.0, 170, 90, 60, false},    {420, 380, 60, 110, 0.12, 120, 120, 130, false},
        {640, 460, 150, 40, -0.2, 200, 180, 140, false}, {900, 400, 80, 80, 0.7, 60, 90, 160, false},
        {1100, 470, 70, 130, -0.05, 150, 60, 60, false}, {300, 600, 120, 50, 0.35, 90, 60, 40, false},
        {760, 620, 100, 70, -0.6, 180, 160, 60, false},  {1040, 640, 140, 45, 0.25, 70, 140, 90, false},
        {520, 250, 140, 90, 0.0, 110, 100, 95, true},    {980, 230, 110, 120, 0.4, 130, 120, 110, true},
        {150, 250, 80, 70, -0.3, 100, 110, 100, true},   {700, 330, 40, 60, 1.1, 210, 200, 190, true},
    };
    for (const Shape &s : shapes) {
        double c = std::cos(s.turn), sn = std::sin(s.turn);
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                double dx = x + 0.5 - s.cx, dy = y + 0.5 - s.cy;
                double u = (dx * c + dy * sn) / s.ax, v = (-dx * sn + dy * c) / s.ay;
                bool in = s.wedge ? (v <= 1 && v >= 2 * std::fabs(u) - 1) : (std::fabs(u) <= 1 && std::fabs(v) <= 1);
                if (!in) continue;
                double lit = 0.8 + 0.2 * u;
                put(x, y, s.r * lit, s.g * lit, s.b * lit);
            }
    }
    // Round pillars (shaded across) and thin wires.
    const double pillars[][3] = {{80, 520, 26}, {560, 540, 20}, {1200, 560, 30}, {860, 300, 14}};
    for (const auto &q : pillars)
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                double dx = (x + 0.5 - q[0]) / q[2], dy = (y + 0.5 - q[1]) / (q[2] * 3);
                if (dx * dx + dy * dy > 1) continue;
                double lit = 0.5 + 0.5 * std::sqrt(std::max(0.0, 1 - dx * dx)) - 0.2 * dx;
                put(x, y, 200 * lit, 190 * lit, 170 * lit);
            }
    const double wires[][4] = {{0, 60, 1280, 140}, {0, 90, 1280, 40}, {300, 0, 360, 300}};
    for (const auto &w : wires) {
        double len = std::hypot(w[2] - w[0], w[3] - w[1]);
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                double d = std::fabs((x + 0.5 - w[0]) * (w[3] - w[1]) - (y + 0.5 - w[1]) * (w[2] - w[0])) / len;
                if (d < 0.8) put(x, y, 30, 30, 35);
            }
    }
    return px;
}

// The share of texels whose largest channel difference from the left or upper neighbour exceeds
// 0.1 (the edge pass's rule).
double edge_share(const std::vector<uint8_t> &px) {
    uint64_t edges = 0;
    auto differs = [&](size_t a, size_t b) {
        int d = 0;
        for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int(px[a * 4 + c]) - int(px[b * 4 + c])));
        return d / 255.0 > 0.1;
    };
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            size_t i = static_cast<size_t>(y) * W + x;
            edges += (x > 0 && differs(i, i - 1)) || (y > 0 && differs(i, i - W));
        }
    return double(edges) / (double(W) * H);
}

// Uploads the picture into a new texture left in the common state.
GfxResource *upload_picture(Device &x, const std::vector<uint8_t> &px) {
    GfxResource *tex = texture(x.device, 0);
    GfxResourceDesc bd{GFX_DIMENSION_BUFFER, uint64_t{W} * 4 * H, 1, 1, 1, GFX_FORMAT_UNKNOWN, 1, 0};
    GfxResource *buf = nullptr;
    void *mapped = nullptr;
    if (tex == nullptr ||
        gfx_create_committed_resource(x.device, GFX_HEAP_UPLOAD, &bd, GFX_STATE_GENERIC_READ, nullptr, &buf) != GFX_OK ||
        gfx_resource_map(buf, &mapped) != GFX_OK)
        return nullptr;
    std::memcpy(mapped, px.data(), px.size());  // W * 4 is a multiple of 256
    gfx_command_allocator_reset(x.allocator);
    gfx_cmd_reset(x.list, x.allocator);
    GfxBarrier in{tex, GFX_ALL_SUBRESOURCES, GFX_STATE_COMMON, GFX_STATE_COPY_DEST};
    gfx_cmd_barrier(x.list, 1, &in);
    GfxCopyLocation dst{tex, GFX_COPY_SUBRESOURCE, 0, GfxFootprint{}};
    GfxCopyLocation src{buf, GFX_COPY_FOOTPRINT, 0, GfxFootprint{0, GFX_FORMAT_R8G8B8A8_UNORM, W, H, 1, W * 4}};
    gfx_cmd_copy_texture_region(x.list, &dst, 0, 0, 0, &src, nullptr);
    GfxBarrier out{tex, GFX_ALL_SUBRESOURCES, GFX_STATE_COPY_DEST, GFX_STATE_COMMON};
    gfx_cmd_barrier(x.list, 1, &out);
    gfx_cmd_close(x.list);
    gfx_queue_execute(x.queue, 1, &x.list);
    gfx_queue_signal(x.queue, x.fence, ++x.value);
    gfx_fence_wait(x.fence, x.value, 60000);
    gfx_resource_release(buf);
    return tex;
}

Device &device() {
    static Device d = [] {
        Device x;
        GfxFactoryDesc fd{nullptr, false, false};
        GfxAdapter *adapter = nullptr;
        if (gfx_factory_create(&fd, &x.factory, nullptr) != GFX_OK ||
            gfx_factory_default_adapter(x.factory, &adapter) != GFX_OK || gfx_device_create(adapter, &x.device) != GFX_OK)
            return x;
        x.queue = gfx_device_queue(x.device);
        if (gfx_fence_create(x.device, 0, &x.fence) != GFX_OK ||
            gfx_create_command_allocator(x.device, &x.allocator) != GFX_OK ||
            gfx_create_command_list(x.device, &x.list) != GFX_OK)
            return x;
        x.scene = texture(x.device, GFX_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
        x.snapshot = texture(x.device, 0);
        x.present = texture(x.device, GFX_RESOURCE_FLAG_ALLOW_RENDER_TARGET);
        if (x.scene == nullptr || x.snapshot == nullptr || x.present == nullptr) return x;
        std::vector<uint8_t> px = scene_picture();
        x.edge_share = edge_share(px);
        x.picture = upload_picture(x, px);
        if (x.picture == nullptr) return x;
        setenv("PS3_AA", "smaa", 1);
        setenv("PS3_GRADE", "vivid", 1);
        if (output_pass_configure(H) != 0 || output_create(nullptr, x.device, x.queue, W, H, W, H) != 0) return x;
        x.ok = true;
        return x;
    }();
    return d;
}

void run_frame(Device &d, bool full) {
    gfx_command_allocator_reset(d.allocator);
    gfx_cmd_reset(d.list, d.allocator);
    if (full) {
        // The snapshot copy, from the untouched picture rather than the scene target that the
        // previous frame's blend wrote.
        GfxBarrier in[3] = {{d.picture, GFX_ALL_SUBRESOURCES, GFX_STATE_COMMON, GFX_STATE_COPY_SOURCE},
                            {d.snapshot, GFX_ALL_SUBRESOURCES, GFX_STATE_COMMON, GFX_STATE_COPY_DEST},
                            {d.scene, GFX_ALL_SUBRESOURCES, GFX_STATE_COMMON, GFX_STATE_RENDER_TARGET}};
        gfx_cmd_barrier(d.list, 3, in);
        gfx_cmd_copy_resource(d.list, d.snapshot, d.picture);
        GfxBarrier out[2] = {{d.picture, GFX_ALL_SUBRESOURCES, GFX_STATE_COPY_SOURCE, GFX_STATE_COMMON},
                             {d.snapshot, GFX_ALL_SUBRESOURCES, GFX_STATE_COPY_DEST, GFX_STATE_COMMON}};
        gfx_cmd_barrier(d.list, 2, out);
        output_smaa(nullptr, d.list, d.snapshot, d.scene, 0);
        GfxBarrier back{d.scene, GFX_ALL_SUBRESOURCES, GFX_STATE_RENDER_TARGET, GFX_STATE_COMMON};
        gfx_cmd_barrier(d.list, 1, &back);
    }
    output_record(nullptr, d.list, d.scene, d.present, 0);
    gfx_cmd_close(d.list);
    gfx_queue_execute(d.queue, 1, &d.list);
    gfx_queue_signal(d.queue, d.fence, ++d.value);
    gfx_fence_wait(d.fence, d.value, 60000);
}

void BM_output_copy_only(benchmark::State &state) {
    Device &d = device();
    if (!d.ok) {
        state.SkipWithError("device or output pass did not come up");
        return;
    }
    for (auto _ : state) run_frame(d, false);
}
BENCHMARK(BM_output_copy_only)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_output_snapshot_smaa_copy(benchmark::State &state) {
    Device &d = device();
    if (!d.ok) {
        state.SkipWithError("device or output pass did not come up");
        return;
    }
    for (auto _ : state) run_frame(d, true);
    state.counters["edge_texels_pct"] = 100.0 * d.edge_share;
}
BENCHMARK(BM_output_snapshot_smaa_copy)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr uint32_t TEX = 0x30000000u;
constexpr uint32_t SIDE = 1024;

bool texels_ready() {
    static const bool ready = [] {
        if (!vm_reserve()) return false;
        for (uint64_t i = 0; i < 2ull * SIDE * SIDE * 4; ++i) vm_base[TEX + i] = static_cast<uint8_t>(i * 37u + 11u);
        return true;
    }();
    return ready;
}

void BM_plain_fnv1a64_4mib(benchmark::State &state) {
    if (!texels_ready()) return state.SkipWithError("no guest memory");
    const uint8_t *p = vm_base + TEX;
    for (auto _ : state) {
        uint64_t h = 0xCBF29CE484222325ull;
        for (uint64_t i = 0; i < uint64_t{SIDE} * SIDE * 4; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
        benchmark::DoNotOptimize(h);
    }
}
BENCHMARK(BM_plain_fnv1a64_4mib)->Unit(benchmark::kMillisecond);

// arg 0: linear tight, 1: linear with a 8192-byte pitch, 2: swizzled.
void BM_hd_texture_hash_1024(benchmark::State &state) {
    if (!texels_ready()) return state.SkipWithError("no guest memory");
    int form = static_cast<int>(state.range(0));
    uint32_t format = form == 2 ? 0x85 : 0xA5;
    uint32_t pitch = form == 0 ? SIDE * 4 : form == 1 ? SIDE * 8 : 0;
    RsxMipLevel mips[RSX_TEX_MAX_LEVELS];
    if (rsx_tex_mip_layout(format, SIDE, SIDE, 1, pitch, mips) == 0) return state.SkipWithError("layout");
    for (auto _ : state) benchmark::DoNotOptimize(hd_texture_hash(TEX, SIDE, SIDE, mips[0].layout));
}
BENCHMARK(BM_hd_texture_hash_1024)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Counters: assets accepted, bytes charged to the budget, bytes kept resident (MiB).
void BM_hd_resident_at_default_budget(benchmark::State &state) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("vextor_bench_hd_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::vector<uint8_t> px(static_cast<size_t>(SIDE) * SIDE * 4, 0x80);
    const uint32_t files = 200;
    for (uint32_t i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%016x.png", i + 1);
        stbi_write_png((dir / name).c_str(), SIDE, SIDE, 4, px.data(), SIDE * 4);
    }
    setenv("QUORLIN_HD_TEXTURES_DIR", dir.c_str(), 1);
    unsetenv("PS3_HD_TEX_BUDGET_MB");
    uint32_t accepted = 0;
    for (auto _ : state) {
        hd_reset_for_tests();
        hd_asset_scan();
        accepted = 0;
        for (uint32_t i = 0; i < files; ++i) {
            HdApply a{};
            if (hd_asset_find(i + 1, SIDE, SIDE, 1, 0, &a) != 1) break;
            hd_charge(0, a.bytes);  // a slot holds it
            ++accepted;
        }
    }
    state.counters["assets"] = accepted;
    state.counters["charged_MiB"] = static_cast<double>(hd_total_bytes()) / 1048576.0;
    state.counters["resident_MiB"] = static_cast<double>(hd_resident_bytes()) / 1048576.0;
    hd_reset_for_tests();
    unsetenv("QUORLIN_HD_TEXTURES_DIR");
    fs::remove_all(dir);
}
BENCHMARK(BM_hd_resident_at_default_budget)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
