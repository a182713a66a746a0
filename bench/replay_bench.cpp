// The frame replay on lavapipe, headless: a steady frame of 1,000 small textured triangles (10
// textures, 4 pipelines) replayed by render_frame up to its fence, against the same draws recorded
// straight through the device layer and submitted to a fence; the first bind in a frame of a cached
// 1 MiB texture (its check against page generations and the sampled content hash) against an FNV-1a
// loop over the same 1,024 sampled words; and the conversion of a 1024 x 1024 A8R8G8B8 texture
// (linear and swizzled) into an upload buffer against memcpy of its 4 MiB. A program of its own: it
// brings up SDL's dummy video, guest memory with GCM, and a Vulkan device.
#include "bench/bench_ratio.h"
#include "gpu/backend.h"
#include "gpu/renderer/draw_path.h"
#include "gpu/renderer/renderer.h"
#include "gpu/replay/replay.h"
#include "gpu/rsx/gcm_walker.h"
#include "gpu/rsx/rsx_texture.h"
#include "gpu/textures/texture_cache.h"
#include "libs/gcm/gcm_context.h"
#include "libs/gcm/gcm_frame.h"
#include "runtime/memory/vm.h"
#include "tests/guest/draw_ucode.h"
#include "tools/guest_sdk/include/vx_rsx.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t TEX = 0x30000000u;  // guest address of the texture (main memory)
constexpr uint32_t DISPLAY_W = 320;
constexpr uint32_t DISPLAY_H = 180;
// The command buffer: 16 MiB of main memory mapped at IO offset 0.
constexpr uint32_t IO_EA = 0x0A000000u;
constexpr uint32_t IO_SIZE = 0x01000000u;

bool renderer_up() {
    static const bool up = [] {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        std::filesystem::path cache = std::filesystem::temp_directory_path() / "vextor_replay_bench";
        std::filesystem::create_directories(cache);
        setenv("PS3_SHADERCACHE", cache.c_str(), 1);
        if (!vm_reserve()) return false;
        if (cellGcmInit(0x10000, IO_SIZE, IO_EA) != 0) return false;
        cellGcm_syscall_bringup(0);
        gcm_walker_reset_for_test();
        if (backend_init(DISPLAY_W, DISPLAY_H, "bench") != 0) return false;
        std::atexit(backend_shutdown);
        return true;
    }();
    return up;
}

using bench_ratio::process_cpu_seconds;
using bench_ratio::thread_cpu_seconds;

struct Spent {
    double wall = 0;
    double cpu = 0;
    double recording = 0;  // wall time until the submission (the fence wait left out)
};

// name_us, other_us and ratio by the wall clock; the same with _cpu_ by the CPU clock; per operation.
void report_spent(benchmark::State &state, const char *name, const Spent &measured, const char *other,
                  const Spent &counterpart, double operations) {
    const std::string a(name);
    const std::string b(other);
    state.counters[a + "_us"] = measured.wall / operations * 1e6;
    state.counters[b + "_us"] = counterpart.wall / operations * 1e6;
    state.counters["ratio"] = measured.wall / counterpart.wall;
    state.counters[a + "_cpu_us"] = measured.cpu / operations * 1e6;
    state.counters[b + "_cpu_us"] = counterpart.cpu / operations * 1e6;
    state.counters["cpu_ratio"] = measured.cpu / counterpart.cpu;
}

// ---- A steady 1,000-draw frame ----------------------------------------------------------------

constexpr uint32_t DRAWS = 1000;
constexpr uint32_t TEXTURES = 10;
constexpr uint32_t LOCAL = GCM_LOCAL_ADDRESS;
constexpr uint32_t POS = 0x00200000u;  // float4 positions (attribute 0)
constexpr uint32_t COL = 0x00210000u;  // u8 x 4 colours (attribute 3)
constexpr uint32_t TC = 0x00220000u;   // float2 texture coordinates (attribute 8)
constexpr uint32_t FP_TEX = 0x00101000u;
constexpr uint32_t TEXELS = 0x00300000u;  // 10 textures of 16 x 16, 4 KiB apart
constexpr uint32_t FRAME_IO = 0x00800000u;  // the frame's commands, called once per frame

// Command words at IO offsets of the command buffer.
struct Commands {
    uint32_t io = 0;
    void word(uint32_t w) {
        vm_poke32(IO_EA + io, w);
        io += 4;
    }
    void method(uint32_t m, uint32_t v) {
        word(VX_RSX_METHOD(m, 1, 0));
        word(v);
    }
    void put() const { vm_write32(GCM_CONTROL_PUT, io); }
};

Commands s_fifo;

void put_be32(uint32_t ea, uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(vm_base + ea, &v, 4);
}

void put_float(uint32_t ea, float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    put_be32(ea, b);
}

// The guest side of the frame: vertex arrays of 1,000 small triangles on a grid over the display,
// ten 16 x 16 linear A8R8G8B8 textures, the textured programs, and the frame's commands (each draw
// picks pipeline i mod 4 by its blend and alpha-test switches and texture i mod 10), which end in a
// return so that each frame is one call.
void write_frame_guest() {
    for (uint32_t i = 0; i < DRAWS; ++i) {
        float x = static_cast<float>(i % 40) * 8.0f + 1.0f;
        float y = static_cast<float>(i / 40) * 7.0f + 1.0f;
        const float px[3][2] = {{x, y}, {x + 6.0f, y}, {x, y + 6.0f}};
        for (uint32_t k = 0; k < 3; ++k) {
            uint32_t v = 3 * i + k;
            put_float(LOCAL + POS + 16 * v, px[k][0] / DISPLAY_W * 2.0f - 1.0f);
            put_float(LOCAL + POS + 16 * v + 4, 1.0f - px[k][1] / DISPLAY_H * 2.0f);
            put_float(LOCAL + POS + 16 * v + 8, 0.5f);
            put_float(LOCAL + POS + 16 * v + 12, 1.0f);
            put_be32(LOCAL + COL + 4 * v, 0xFFFFFFFFu);
            put_float(LOCAL + TC + 8 * v, k == 1 ? 1.0f : 0.0f);
            put_float(LOCAL + TC + 8 * v + 4, k == 2 ? 1.0f : 0.0f);
        }
    }
    for (uint32_t t = 0; t < TEXTURES; ++t)
        for (uint32_t p = 0; p < 16 * 16 * 4; ++p) vm_base[LOCAL + TEXELS + t * 4096 + p] = static_cast<uint8_t>(p * 7 + t * 29 + 0x80);
    vm_note_host_write(LOCAL + TEXELS, TEXTURES * 4096);
    std::memcpy(vm_base + LOCAL + FP_TEX, draw_fp_tex0, sizeof draw_fp_tex0);
    vm_note_host_write(LOCAL + FP_TEX, sizeof draw_fp_tex0);

    Commands &c = s_fifo;
    c.method(VX_RSX_VERTEX_DATA_ARRAY_OFFSET(0), POS);
    c.method(VX_RSX_VERTEX_DATA_ARRAY_FORMAT(0), 2 | 4 << 4 | 16 << 8);
    c.method(VX_RSX_VERTEX_DATA_ARRAY_OFFSET(3), COL);
    c.method(VX_RSX_VERTEX_DATA_ARRAY_FORMAT(3), 4 | 4 << 4 | 4 << 8);
    c.method(VX_RSX_VERTEX_DATA_ARRAY_OFFSET(8), TC);
    c.method(VX_RSX_VERTEX_DATA_ARRAY_FORMAT(8), 2 | 2 << 4 | 8 << 8);
    c.method(VX_RSX_TRANSFORM_PROGRAM_LOAD, 0);
    for (uint32_t i = 0; i < 12; ++i) c.method(VX_RSX_TRANSFORM_PROGRAM + 4 * i, draw_vp_tex[i]);
    c.method(VX_RSX_TRANSFORM_PROGRAM_START, 0);
    c.method(VX_RSX_SHADER_PROGRAM, FP_TEX | 1);
    c.method(VX_RSX_BLEND_SFACTOR, 0x0302u | 0x0302u << 16);  // source alpha
    c.method(VX_RSX_BLEND_DFACTOR, 0x0303u | 0x0303u << 16);  // one minus source alpha
    c.method(VX_RSX_ALPHA_FUNC, 0x0204u);                      // greater
    c.method(VX_RSX_ALPHA_REF, 0x10u);
    c.method(VX_RSX_TEXTURE_FORMAT(0), 1 | 2 << 4 | 0xA5u << 8 | 1 << 16);
    c.method(VX_RSX_TEXTURE_ADDRESS(0), 3 | 3 << 8 | 3 << 16);
    c.method(VX_RSX_TEXTURE_CONTROL0(0), 0x80000000u);
    c.method(VX_RSX_TEXTURE_CONTROL1(0), 0xAAE4u);
    c.method(VX_RSX_TEXTURE_FILTER(0), 0x01010000u);
    c.method(VX_RSX_TEXTURE_IMAGE_RECT(0), 16u << 16 | 16u);
    c.method(VX_RSX_TEXTURE_CONTROL3(0), 64);
    const uint32_t setup_end = c.io;
    c.io = FRAME_IO;
    for (uint32_t i = 0; i < DRAWS; ++i) {
        c.method(VX_RSX_BLEND_ENABLE, i & 1);
        c.method(VX_RSX_ALPHA_TEST_ENABLE, (i >> 1) & 1);
        c.method(VX_RSX_TEXTURE_OFFSET(0), TEXELS + (i % TEXTURES) * 4096);
        c.method(VX_RSX_BEGIN_END, VX_RSX_PRIMITIVE_TRIANGLES);
        c.method(VX_RSX_DRAW_ARRAYS, 2u << 24 | 3 * i);
        c.method(VX_RSX_BEGIN_END, 0);
    }
    c.word(VX_RSX_RETURN);
    c.io = setup_end;
}

// Walks one frame's commands into records.
void record_frame() {
    s_fifo.word(VX_RSX_CALL(FRAME_IO));
    s_fifo.put();
    cellGcm_rsx_process_fifo();
}

// The records of the last replayed frame and their parity.
std::vector<DrawRecord> s_records;
uint32_t s_records_parity = 0;

void keep_records(const DrawRecord *records, uint32_t count, uint32_t parity) {
    s_records.assign(records, records + count);
    s_records_parity = parity;
}

// The replay's side: the frame walked into records (not timed), then render_frame and its fence.
Spent replayed_frames(int n) {
    Spent s;
    for (int i = 0; i < n; ++i) {
        record_frame();
        double c0 = process_cpu_seconds();
        auto t0 = Clock::now();
        render_frame();
        s.recording += std::chrono::duration<double>(Clock::now() - t0).count();
        RendererBackend &b = g_renderer;
        uint64_t last = 0;
        for (uint32_t p = 0; p < b.parity_count; ++p) last = std::max(last, b.parity[p].fence_value);
        queue_fence_wait(last);
        s.wall += std::chrono::duration<double>(Clock::now() - t0).count();
        s.cpu += process_cpu_seconds() - c0;
    }
    return s;
}

// The same draws as a hand-written renderer records them through the layer: the replay's pipelines,
// views, vertices and constants of the captured frame, samplers of its own; states set only when
// they change, the scene target cleared, one submission that signals a fence.
struct BareFrame {
    GfxCommandAllocator *alloc = nullptr;
    GfxCommandList *list = nullptr;
    GfxFence *fence = nullptr;
    uint64_t value = 0;
    GfxDescriptorHeap *samplers = nullptr;
    std::vector<GfxPipeline *> pipelines;
    std::vector<uint32_t> sampler_table;
    std::vector<DrawRecord> records;
    uint32_t parity = 0;

    bool build() {
        RendererBackend &b = g_renderer;
        records = s_records;
        parity = s_records_parity;
        if (gfx_create_command_allocator(b.device, &alloc) < 0 || gfx_create_command_list(b.device, &list) < 0 ||
            gfx_fence_create(b.device, 0, &fence) < 0)
            return false;
        if (gfx_create_descriptor_heap(b.device, GFX_HEAP_TYPE_SAMPLER, 16 * 16, GFX_HEAP_FLAG_SHADER_VISIBLE, &samplers) < 0)
            return false;
        std::vector<std::vector<uint8_t>> tables;
        uint32_t inc = gfx_descriptor_increment(b.device, GFX_HEAP_TYPE_SAMPLER);
        GfxCpuHandle start = gfx_descriptor_heap_cpu_start(samplers);
        for (uint32_t i = 0; i < records.size(); ++i) {
            const DrawRecord &r = records[i];
            pipelines.push_back(r.is_clear == 0 ? replay_pipeline_slot(parity, i) : nullptr);
            GfxSamplerDesc t[16];
            replay_sampler_table(r, t);
            std::vector<uint8_t> bytes(reinterpret_cast<uint8_t *>(t), reinterpret_cast<uint8_t *>(t) + sizeof t);
            uint32_t k = 0;
            while (k < tables.size() && tables[k] != bytes) ++k;
            if (k == tables.size()) {
                if (k == 16) return false;
                tables.push_back(bytes);
                for (uint32_t u = 0; u < 16; ++u)
                    gfx_create_sampler(b.device, &t[u], GfxCpuHandle{start.ptr + (k * 16ull + u) * inc});
            }
            sampler_table.push_back(k);
        }
        return true;
    }
    void release() {
        gfx_fence_release(fence);
        gfx_command_list_release(list);
        gfx_command_allocator_release(alloc);
        gfx_descriptor_heap_release(samplers);
    }

    void record() {
        RendererBackend &b = g_renderer;
        RendererParity &p = b.parity[parity];
        GfxResource *scene = p.scene_target;
        gfx_command_allocator_reset(alloc);
        gfx_cmd_reset(list, alloc);
        GfxBarrier in{scene, GFX_ALL_SUBRESOURCES, GFX_STATE_PRESENT, GFX_STATE_RENDER_TARGET};
        gfx_cmd_barrier(list, 1, &in);
        GfxCpuHandle rtv{b.bb_rtv_start.ptr + parity * b.rtv_increment};
        gfx_cmd_set_render_targets(list, 1, &rtv, false, nullptr);
        gfx_cmd_clear_rtv(list, rtv, b.clear_color, 0, nullptr);
        GfxViewport vp{0, 0, static_cast<float>(b.render_width), static_cast<float>(b.render_height), 0, 1};
        GfxRect sc{0, 0, static_cast<int32_t>(b.render_width), static_cast<int32_t>(b.render_height)};
        gfx_cmd_set_viewports(list, 1, &vp);
        gfx_cmd_set_scissor_rects(list, 1, &sc);
        gfx_cmd_set_root_signature(list, b.vp_root);
        GfxDescriptorHeap *heaps[2] = {b.srv_heap, samplers};
        gfx_cmd_set_descriptor_heaps(list, 2, heaps);
        gfx_cmd_set_topology(list, GFX_TOPOLOGY_TRIANGLELIST);
        uint32_t sinc = gfx_descriptor_increment(b.device, GFX_HEAP_TYPE_SAMPLER);
        GfxGpuHandle sstart = gfx_descriptor_heap_gpu_start(samplers);
        const uint64_t vs_va = gfx_resource_gpu_va(p.vs_constants);
        const uint64_t ps_va = gfx_resource_gpu_va(p.ps_constants);
        const uint64_t vb_va = gfx_resource_gpu_va(p.vertex_stream.buffer);
        GfxPipeline *bound = nullptr;
        uint32_t bound_table = UINT32_MAX;
        for (uint32_t i = 0; i < records.size(); ++i) {
            const DrawRecord &r = records[i];
            if (r.is_clear != 0 || pipelines[i] == nullptr) continue;
            if (pipelines[i] != bound) {
                gfx_cmd_set_pipeline(list, pipelines[i]);
                bound = pipelines[i];
            }
            if (sampler_table[i] != bound_table) {
                gfx_cmd_set_root_table(list, 3, GfxGpuHandle{sstart.ptr + sampler_table[i] * 16ull * sinc});
                bound_table = sampler_table[i];
            }
            gfx_cmd_set_root_table(list, 1, GfxGpuHandle{p.srv_gpu.ptr + (REPLAY_VIEW_BASE + 16ull * i) * b.srv_increment});
            gfx_cmd_set_root_cbv(list, 0, vs_va + static_cast<uint64_t>(r.vs_const_slot) * VS_CONSTANT_SLOT_BYTES);
            gfx_cmd_set_root_cbv(list, 2, ps_va + static_cast<uint64_t>(r.draw_index) * PS_CONSTANT_SLOT_BYTES);
            GfxVertexBufferView vb{vb_va + r.vertex_offset, r.vertex_count * r.vertex_stride, r.vertex_stride};
            gfx_cmd_set_vertex_buffers(list, 0, 1, &vb);
            gfx_cmd_draw(list, r.vertex_count, 1, 0, 0);
        }
        GfxBarrier out{scene, GFX_ALL_SUBRESOURCES, GFX_STATE_RENDER_TARGET, GFX_STATE_PRESENT};
        gfx_cmd_barrier(list, 1, &out);
        gfx_cmd_close(list);
    }

    Spent run(int n) {
        Spent s;
        for (int i = 0; i < n; ++i) {
            double c0 = process_cpu_seconds();
            auto t0 = Clock::now();
            record();
            ++value;
            gfx_queue_execute_signal(g_renderer.queue, 1, &list, fence, value, nullptr);
            s.recording += std::chrono::duration<double>(Clock::now() - t0).count();
            gfx_fence_wait(fence, value, 10000);
            s.wall += std::chrono::duration<double>(Clock::now() - t0).count();
            s.cpu += process_cpu_seconds() - c0;
        }
        return s;
    }
};

void BM_thousand_draw_frame_vs_layer(benchmark::State &state) {
    if (!renderer_up()) {
        state.SkipWithError("renderer did not come up");
        return;
    }
    write_frame_guest();
    draw_record_observer = keep_records;
    // Warm-up: pipelines, textures, views and sampler tables of every parity are made here.
    replayed_frames(8);
    draw_record_observer = nullptr;
    uint32_t drawn = 0;
    for (const DrawRecord &r : s_records) drawn += r.is_clear == 0 && r.vertex_count == 3 ? 1 : 0;
    if (drawn != DRAWS) {
        state.SkipWithError("the frame did not record its draws");
        return;
    }
    BareFrame bare;
    if (!bare.build()) {
        state.SkipWithError("the bare side could not be set up");
        return;
    }
    bare.run(4);
    const ReplayStats before = g_replay_stats;
    const uint64_t uploads = g_textures.uploads;
    const uint64_t pipelines = g_pso_keys.count;
    // Short blocks of each, interleaved, so that the load of a shared machine falls on both alike.
    constexpr int N = 4;
    constexpr int BLOCKS = 5;
    Spent frames;
    Spent layer;
    for (auto _ : state) {
        for (int k = 0; k < BLOCKS; ++k) {
            Spent f = replayed_frames(N);
            Spent l = bare.run(N);
            frames.wall += f.wall;
            frames.cpu += f.cpu;
            frames.recording += f.recording;
            layer.wall += l.wall;
            layer.cpu += l.cpu;
            layer.recording += l.recording;
        }
    }
    if (g_replay_stats.pipeline_misses != before.pipeline_misses || g_textures.uploads != uploads ||
        g_pso_keys.count != pipelines)
        state.SkipWithError("the steady frame created objects");
    if (g_replay_stats.draws - before.draws != static_cast<uint64_t>(state.iterations()) * N * BLOCKS * DRAWS)
        state.SkipWithError("the replay skipped draws");
    double n = static_cast<double>(state.iterations()) * N * BLOCKS;
    report_spent(state, "frame", frames, "layer", layer, n);
    state.counters["frame_submit_us"] = frames.recording / n * 1e6;
    state.counters["layer_submit_us"] = layer.recording / n * 1e6;
    gfx_queue_wait_idle(g_renderer.queue);
    bare.release();
}
BENCHMARK(BM_thousand_draw_frame_vs_layer)->Unit(benchmark::kMillisecond)->Iterations(5);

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
    // Short blocks of each, interleaved, timed by the wall clock and by the thread's CPU clock (which
    // the preemptions of a loaded machine leave out).
    constexpr int N = 100;
    constexpr int BLOCKS = 20;
    Spent bind;
    Spent plain;
    uint32_t sink = 0;
    uint64_t uploads = g_textures.uploads;
    for (auto _ : state) {
        for (int block = 0; block < BLOCKS; ++block) {
            double c0 = thread_cpu_seconds();
            auto t0 = Clock::now();
            for (int k = 0; k < N; ++k) {
                texture_cache_frame_start();
                sink += static_cast<uint32_t>(texture_cache_bind(TEX, SIDE, SIDE, 0xA5, 0, 1, SIDE * 4, -1, 0));
                benchmark::ClobberMemory();
            }
            double c1 = thread_cpu_seconds();
            auto t1 = Clock::now();
            // Each loop's calls are kept apart by a compiler barrier, so neither merges iterations.
            for (int k = 0; k < N; ++k) {
                sink += fnv_sampled(vm_base + TEX, BYTES);
                benchmark::ClobberMemory();
            }
            double c2 = thread_cpu_seconds();
            auto t2 = Clock::now();
            bind.wall += std::chrono::duration<double>(t1 - t0).count();
            plain.wall += std::chrono::duration<double>(t2 - t1).count();
            bind.cpu += c1 - c0;
            plain.cpu += c2 - c1;
        }
    }
    benchmark::DoNotOptimize(sink);
    if (g_textures.uploads != uploads) state.SkipWithError("a cached bind uploaded again");
    report_spent(state, "bind", bind, "hash", plain, static_cast<double>(state.iterations()) * N * BLOCKS);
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
