// The renderer on lavapipe, headless: an empty frame (replay setup, clear, submission to the present
// worker, its copy and present) pipelined as the present protocol allows, against bare submits of an
// empty command buffer that signal a timeline fence in the same submission, on the same device, three
// in flight; both in wall time and in the CPU time of the whole process (every thread, the driver's
// included), which a loaded machine disturbs much less; and an
// upload-stream reservation plus a 1 MiB copy into it against memcpy into host memory. The guest
// display is small, so the layer and the protocol are measured, not pixels. A program of its own: it
// brings up SDL's dummy video and a Vulkan device.
#include "bench/bench_ratio.h"
#include "gpu/backend.h"
#include "gpu/renderer/backend_slots.h"
#include "gpu/renderer/renderer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

using bench_ratio::process_cpu_seconds;

struct Spent {
    double wall = 0;
    double cpu = 0;
};

bool renderer_up() {
    static const bool up = [] {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("RSX_ACCUM_FRAME", "1", 1);
        std::filesystem::path cache = std::filesystem::temp_directory_path() / "vextor_renderer_bench";
        std::filesystem::create_directories(cache);
        setenv("PS3_SHADERCACHE", cache.c_str(), 1);
        if (backend_init(64, 36, "bench") != 0) return false;
        // The worker must be stopped before the program's statics go.
        std::atexit(backend_shutdown);
        return present_worker_start([](double, double, const FlipRecord *) {}) == 1;
    }();
    return up;
}

Spent frames_seconds(int n) {
    FlipRecord flip{0, 0, 0, 0};
    double c0 = process_cpu_seconds();
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        // The replay waits for a free slot and its parity's fence itself (the pacing wait).
        flip.flip++;
        backend_guest_flip(nullptr, &flip);
    }
    present_drain();
    return Spent{std::chrono::duration<double>(Clock::now() - t0).count(), process_cpu_seconds() - c0};
}

Spent bare_seconds(int n, GfxCommandList *list, GfxFence *fence, uint64_t *value) {
    GfxQueue *queue = g_renderer.queue;
    double c0 = process_cpu_seconds();
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (*value >= 3) gfx_fence_wait(fence, *value - 2, 10000);
        ++*value;
        gfx_queue_execute_signal(queue, 1, &list, fence, *value, nullptr);
    }
    gfx_fence_wait(fence, *value, 10000);
    return Spent{std::chrono::duration<double>(Clock::now() - t0).count(), process_cpu_seconds() - c0};
}

void BM_empty_frame_vs_bare_submits(benchmark::State &state) {
    if (!renderer_up()) {
        state.SkipWithError("renderer did not come up");
        return;
    }
    GfxCommandAllocator *alloc = nullptr;
    GfxCommandList *list = nullptr;
    GfxFence *fence = nullptr;
    gfx_create_command_allocator(g_renderer.device, &alloc);
    gfx_create_command_list(g_renderer.device, &list);
    gfx_fence_create(g_renderer.device, 0, &fence);
    gfx_cmd_reset(list, alloc);
    gfx_cmd_close(list);
    uint64_t value = 0;
    // The renderer's empty frame shows the clear colour: with no records every flip replays.
    SlotSurface none{};
    backend_clear_surface(&none, 0xF0, 0xFF102030u, 1.0f, 0);
    frames_seconds(20);
    bare_seconds(20, list, fence, &value);
    // Short blocks of each, interleaved, so that the load of a shared machine falls on both alike.
    constexpr int N = 25;
    constexpr int BLOCKS = 8;
    Spent frames;
    Spent bare;
    for (auto _ : state) {
        for (int k = 0; k < BLOCKS; ++k) {
            Spent f = frames_seconds(N);
            Spent s = bare_seconds(N, list, fence, &value);
            frames.wall += f.wall;
            frames.cpu += f.cpu;
            bare.wall += s.wall;
            bare.cpu += s.cpu;
        }
    }
    double iterations = static_cast<double>(state.iterations()) * N * BLOCKS;
    state.counters["frame_us"] = frames.wall / iterations * 1e6;
    state.counters["bare_submit_us"] = bare.wall / iterations * 1e6;
    state.counters["ratio"] = frames.wall / bare.wall;
    state.counters["frame_cpu_us"] = frames.cpu / iterations * 1e6;
    state.counters["bare_cpu_us"] = bare.cpu / iterations * 1e6;
    state.counters["cpu_ratio"] = frames.cpu / bare.cpu;
    gfx_queue_wait_idle(g_renderer.queue);
    gfx_fence_release(fence);
    gfx_command_list_release(list);
    gfx_command_allocator_release(alloc);
}
BENCHMARK(BM_empty_frame_vs_bare_submits)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_upload_stream_copy_vs_memcpy(benchmark::State &state) {
    if (!renderer_up()) {
        state.SkipWithError("renderer did not come up");
        return;
    }
    constexpr uint32_t BYTES = 1u << 20;
    std::vector<uint8_t> source(BYTES);
    for (uint32_t i = 0; i < BYTES; ++i) source[i] = static_cast<uint8_t>(i * 131u + 7u);
    std::vector<uint8_t> host(16u << 20);
    UploadStream &stream = g_renderer.parity[0].vertex_stream;
    // Both destinations touched once, so neither pays first-touch faults in the loop.
    std::memset(host.data(), 1, host.size());
    std::memset(stream.mapped, 1, 16u << 20);
    double up = 0;
    double plain = 0;
    uint32_t used = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int k = 0; k < 16; ++k) {
            if (used + BYTES > (16u << 20)) used = 0;
            if (upload_stream_reserve(&stream, used, used + BYTES, upload_stream_initial_size()) == 0) break;
            std::memcpy(stream.mapped + used, source.data(), BYTES);
            used += BYTES;
        }
        auto t1 = Clock::now();
        uint32_t off = 0;
        for (int k = 0; k < 16; ++k) {
            std::memcpy(host.data() + off, source.data(), BYTES);
            off = (off + BYTES) % (16u << 20);
        }
        auto t2 = Clock::now();
        benchmark::DoNotOptimize(host.data());
        benchmark::DoNotOptimize(stream.mapped);
        up += std::chrono::duration<double>(t1 - t0).count();
        plain += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["stream_GBps"] = 16.0 * BYTES * state.iterations() / up / 1e9;
    state.counters["memcpy_GBps"] = 16.0 * BYTES * state.iterations() / plain / 1e9;
    state.counters["ratio"] = plain / up;
}
BENCHMARK(BM_upload_stream_copy_vs_memcpy)->Iterations(50);

}  // namespace
