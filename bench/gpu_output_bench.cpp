// The output pass on lavapipe and the HD texture hash.
//   - A 1280x720 frame through the whole pass (scene snapshot copy, the three SMAA passes and the
//     presentation copy) against the presentation copy alone: each iteration records, submits and
//     waits for one frame.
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
    GfxResource *scene = nullptr, *snapshot = nullptr, *present = nullptr;
    bool ok = false;
};

GfxResource *texture(GfxDevice *d, uint32_t flags) {
    GfxResourceDesc desc{GFX_DIMENSION_TEXTURE2D, W, H, 1, 1, GFX_FORMAT_R8G8B8A8_UNORM, 1, flags};
    GfxResource *r = nullptr;
    return gfx_create_committed_resource(d, GFX_HEAP_DEFAULT, &desc, GFX_STATE_COMMON, nullptr, &r) == GFX_OK ? r
                                                                                                           : nullptr;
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
        GfxBarrier in[2] = {{d.scene, GFX_ALL_SUBRESOURCES, GFX_STATE_COMMON, GFX_STATE_COPY_SOURCE},
                            {d.snapshot, GFX_ALL_SUBRESOURCES, GFX_STATE_COMMON, GFX_STATE_COPY_DEST}};
        gfx_cmd_barrier(d.list, 2, in);
        gfx_cmd_copy_resource(d.list, d.snapshot, d.scene);
        GfxBarrier out[2] = {{d.scene, GFX_ALL_SUBRESOURCES, GFX_STATE_COPY_SOURCE, GFX_STATE_RENDER_TARGET},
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
