// The frame replay's texture work on lavapipe, headless: the first bind in a frame of a cached 1 MiB
// texture (its check against page generations and the sampled content hash) against an FNV-1a loop
// over the same 1,024 sampled words; and the conversion of a 1024 x 1024 A8R8G8B8 texture (linear
// and swizzled) into an upload buffer against memcpy of its 4 MiB. A program of its own: it brings
// up SDL's dummy video and a Vulkan device.
#include "gpu/backend.h"
#include "gpu/renderer/renderer.h"
#include "gpu/rsx/rsx_texture.h"
#include "gpu/textures/texture_cache.h"
#include "runtime/memory/vm.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t TEX = 0x30000000u;  // guest address of the texture (main memory)

bool renderer_up() {
    static const bool up = [] {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        std::filesystem::path cache = std::filesystem::temp_directory_path() / "vextor_replay_bench";
        std::filesystem::create_directories(cache);
        setenv("PS3_SHADERCACHE", cache.c_str(), 1);
        if (!vm_reserve()) return false;
        if (backend_init(64, 36, "bench") != 0) return false;
        std::atexit(backend_shutdown);
        return true;
    }();
    return up;
}

uint32_t fnv_sampled(const uint8_t *bytes, uint64_t n) {
    uint32_t h = 0x811C9DC5u;
    uint64_t step = n >> 10;
    for (uint64_t p = 0; p + 3 < n; p += step) {
        uint32_t w;
        std::memcpy(&w, bytes + p, 4);
        h = (h ^ w) * 0x01000193u;
    }
    return h;
}

void BM_cached_bind_vs_sampled_hash(benchmark::State &state) {
    if (!renderer_up()) {
        state.SkipWithError("renderer did not come up");
        return;
    }
    // 512 x 512 A8R8G8B8, linear: 1 MiB.
    constexpr uint32_t SIDE = 512;
    constexpr uint64_t BYTES = static_cast<uint64_t>(SIDE) * SIDE * 4;
    for (uint64_t i = 0; i < BYTES; ++i) vm_base[TEX + i] = static_cast<uint8_t>(i * 37u + 11u);
    vm_note_host_write(TEX, static_cast<uint32_t>(BYTES));
    GfxCommandAllocator *alloc = nullptr;
    GfxCommandList *list = nullptr;
    gfx_create_command_allocator(g_renderer.device, &alloc);
    gfx_create_command_list(g_renderer.device, &list);
    gfx_cmd_reset(list, alloc);
    texture_cache_set_list(list);
    int32_t slot = texture_cache_bind(TEX, SIDE, SIDE, 0xA5, 0, 1, SIDE * 4, -1, 0);
    gfx_cmd_close(list);
    gfx_queue_execute(g_renderer.queue, 1, &list);
    gfx_queue_wait_idle(g_renderer.queue);
    if (slot < 0) {
        state.SkipWithError("the texture did not upload");
        return;
    }
    constexpr int N = 2000;
    double bind = 0;
    double plain = 0;
    uint32_t sink = 0;
    uint64_t uploads = g_textures.uploads;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int k = 0; k < N; ++k) {
            texture_cache_frame_start();
            sink += static_cast<uint32_t>(texture_cache_bind(TEX, SIDE, SIDE, 0xA5, 0, 1, SIDE * 4, -1, 0));
            benchmark::ClobberMemory();
        }
        auto t1 = Clock::now();
        // Each loop's calls are kept apart by a compiler barrier, so neither merges iterations.
        for (int k = 0; k < N; ++k) {
            sink += fnv_sampled(vm_base + TEX, BYTES);
            benchmark::ClobberMemory();
        }
        auto t2 = Clock::now();
        bind += std::chrono::duration<double>(t1 - t0).count();
        plain += std::chrono::duration<double>(t2 - t1).count();
    }
    benchmark::DoNotOptimize(sink);
    if (g_textures.uploads != uploads) state.SkipWithError("a cached bind uploaded again");
    double n = static_cast<double>(state.iterations()) * N;
    state.counters["bind_us"] = bind / n * 1e6;
    state.counters["hash_us"] = plain / n * 1e6;
    state.counters["ratio"] = bind / plain;
    texture_cache_set_list(nullptr);
    gfx_command_list_release(list);
    gfx_command_allocator_release(alloc);
}
BENCHMARK(BM_cached_bind_vs_sampled_hash)->Unit(benchmark::kMillisecond)->Iterations(5);

// The conversion the cache does on a miss (no GPU copy), against memcpy of the same bytes.
void BM_miss_conversion_vs_memcpy(benchmark::State &state) {
    const bool swizzled = state.range(0) != 0;
    constexpr uint32_t SIDE = 1024;
    constexpr size_t BYTES = static_cast<size_t>(SIDE) * SIDE * 4;
    std::vector<uint8_t> source(BYTES);
    for (size_t i = 0; i < BYTES; ++i) source[i] = static_cast<uint8_t>(i * 131u + 7u);
    std::vector<uint8_t> out(BYTES);
    std::vector<uint8_t> copy(BYTES);
    std::memset(out.data(), 1, BYTES);
    std::memset(copy.data(), 1, BYTES);
    RsxMipLevel mips[RSX_TEX_MAX_LEVELS];
    rsx_tex_mip_layout(swizzled ? 0x85 : 0xA5, SIDE, SIDE, 1, swizzled ? 0 : SIDE * 4, mips);
    double convert = 0;
    double plain = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int k = 0; k < 8; ++k) rsx_tex_to_linear(out.data(), SIDE * 4, source.data(), SIDE, SIDE, &mips[0].layout, 0);
        auto t1 = Clock::now();
        for (int k = 0; k < 8; ++k) std::memcpy(copy.data(), source.data(), BYTES);
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(copy.data());
        convert += std::chrono::duration<double>(t1 - t0).count();
        plain += std::chrono::duration<double>(t2 - t1).count();
    }
    double n = static_cast<double>(state.iterations()) * 8;
    state.counters["convert_GBps"] = BYTES * n / convert / 1e9;
    state.counters["memcpy_GBps"] = BYTES * n / plain / 1e9;
    state.counters["speed_vs_memcpy"] = plain / convert;
}
BENCHMARK(BM_miss_conversion_vs_memcpy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
