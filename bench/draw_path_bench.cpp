// The draw path without a device, each figure a ratio measured in one run (short interleaved blocks
// of both sides, so the load of a shared machine falls on both alike):
// - the vertex decode of 100k vertices (float3, u8 x 4 normalised, half2, interleaved) against a
//   plain loop converting the same bytes into the same layout;
// - the index pipeline on 300k 16-bit strip indices with restart markers (a new frame each time, so
//   the index cache never answers) against list-decoding its distinct vertices and byte-swapping the
//   indices; beside it the same strips converted to a list, and the indices read as a triangle list;
// - a vertex-shader selection that its memo answers (ns);
// - a pipeline-key table hit against a std::unordered_map lookup of the same key (same hash, same
//   equality).
// Guest memory and the GCM IO map as the front end sets them up; host buffers stand in for the
// parity's upload streams.
#include "gpu/renderer/draw_path.h"
#include "gpu/renderer/renderer.h"
#include "gpu/renderer/shader_cache.h"
#include "gpu/rsx/rsx_state.h"
#include "libs/gcm/gcm_context.h"
#include "libs/gcm/gcm_hle.h"
#include "runtime/memory/vm.h"
#include "tests/guest/draw_ucode.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t LOCAL = GCM_LOCAL_ADDRESS;
constexpr uint32_t VB = 0x00200000u;  // local offsets: interleaved vertices
constexpr uint32_t IB = 0x01000000u;  // and the strip indices
constexpr uint32_t VB_STRIDE = 20;    // float3 at 0, u8 x 4 at 12, half2 at 16
constexpr uint32_t DECODE_VERTICES = 100000;
constexpr uint32_t STRIP_WIDTH = 64;  // a grid strip: two rows, 128 indices, then a restart marker
constexpr uint32_t STRIP_INDICES = 300000;
constexpr uint32_t GRID_ROWS = 1000;  // 16-bit indices: the strips go over a 1000 x 64 grid again and again

struct Fixture {
    std::unique_ptr<RsxState> st = std::make_unique<RsxState>();
    std::vector<uint8_t> vertices = std::vector<uint8_t>(64u << 20);
    std::vector<uint8_t> indices = std::vector<uint8_t>(16u << 20);
    std::vector<uint8_t> vs_constants = std::vector<uint8_t>(static_cast<size_t>(VS_CONSTANT_SLOT_BYTES) * 64);
    std::string cache;
    uint32_t strip_count = 0;   // indices written
    uint32_t strip_unique = 0;  // distinct vertices they name
    bool up = false;
};

void method(RsxState *st, uint32_t m, uint32_t v) {
    rsx_method(st, m, v);
}

float bits_float(uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

Fixture &fixture() {
    static Fixture f;
    if (f.up) return f;
    f.up = true;
    if (!vm_reserve() || cellGcmInit(0x10000, 0x01000000u, 0x0A000000u) != 0) std::abort();
    cellGcm_syscall_bringup(0);
    f.cache = (std::filesystem::temp_directory_path() / ("vextor_draw_bench_" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(f.cache);
    setenv("PS3_SHADERCACHE", f.cache.c_str(), 1);
    std::atexit([] {
        shader_cache_close(&g_vs_cache);
        std::filesystem::remove_all(fixture().cache);
    });

    std::memset(static_cast<void *>(&g_renderer), 0, sizeof g_renderer);
    RendererParity &p = g_renderer.parity[0];
    p.vertex_stream.mapped = f.vertices.data();
    p.vertex_stream.capacity = static_cast<uint32_t>(f.vertices.size());
    p.index_stream.mapped = f.indices.data();
    p.index_stream.capacity = static_cast<uint32_t>(f.indices.size());
    p.vs_constants_mapped = f.vs_constants.data();
    g_renderer.parity_count = 1;
    g_renderer.pipeline_ready = 1;
    g_renderer.ready = 1;
    // The main vertex shader needs a device; the selection is measured without it.
    g_main_vs.ready = 1;
    rsx_state_init(f.st.get());
    g_renderer.rsx = f.st.get();

    // Vertices: random float3 positions, colour bytes and half-float texture coordinates (finite).
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(-100.0f, 100.0f);
    std::uniform_int_distribution<uint32_t> any(0, 0xFFFFFFFFu);
    uint8_t *vb = vm_base + LOCAL + VB;
    for (uint32_t i = 0; i < std::max((GRID_ROWS + 1) * STRIP_WIDTH, DECODE_VERTICES); ++i) {
        uint8_t *v = vb + static_cast<size_t>(i) * VB_STRIDE;
        for (int c = 0; c < 3; ++c) {
            float x = pos(rng);
            uint32_t b;
            std::memcpy(&b, &x, 4);
            b = __builtin_bswap32(b);
            std::memcpy(v + 4 * c, &b, 4);
        }
        uint32_t colour = any(rng);
        std::memcpy(v + 12, &colour, 4);
        for (int c = 0; c < 2; ++c) {
            uint16_t h = static_cast<uint16_t>((any(rng) & 0x83FF) | ((1 + any(rng) % 29) << 10));
            v[16 + 2 * c] = static_cast<uint8_t>(h >> 8);
            v[17 + 2 * c] = static_cast<uint8_t>(h);
        }
    }
    // Strip indices: row r and row r + 1 of the grid, a restart marker after each strip.
    uint8_t *ib = vm_base + LOCAL + IB;
    uint32_t n = 0;
    uint32_t row = 0;
    uint32_t highest = 0;
    while (n < STRIP_INDICES) {
        for (uint32_t c = 0; c < STRIP_WIDTH && n + 2 <= STRIP_INDICES; ++c) {
            for (uint32_t k = 0; k < 2; ++k) {
                uint32_t index = (row + k) * STRIP_WIDTH + c;
                highest = std::max(highest, index);
                ib[2 * n] = static_cast<uint8_t>(index >> 8);
                ib[2 * n + 1] = static_cast<uint8_t>(index);
                ++n;
            }
        }
        if (n < STRIP_INDICES) {
            ib[2 * n] = 0xFF;
            ib[2 * n + 1] = 0xFF;
            ++n;
        }
        row = (row + 1) % GRID_ROWS;
    }
    f.strip_count = n;
    f.strip_unique = highest + 1;  // the grid's indices run densely from 0

    RsxState *st = f.st.get();
    method(st, 0x1680 + 4 * 0, VB);
    method(st, 0x1740 + 4 * 0, 2 | 3 << 4 | VB_STRIDE << 8);
    method(st, 0x1680 + 4 * 1, VB + 12);
    method(st, 0x1740 + 4 * 1, 4 | 4 << 4 | VB_STRIDE << 8);
    method(st, 0x1680 + 4 * 2, VB + 16);
    method(st, 0x1740 + 4 * 2, 3 | 2 << 4 | VB_STRIDE << 8);
    method(st, 0x181C, IB);        // index array offset
    method(st, 0x1820, 0x10);      // local, 16-bit
    method(st, 0x1DAC, 1);         // restart on
    method(st, 0x1DB0, 0xFFFF);
    for (uint32_t a = 0; a < 16; ++a) {
        st->vertex_data[a][0] = 0.0f;
        st->vertex_data[a][1] = 0.0f;
        st->vertex_data[a][2] = 0.0f;
        st->vertex_data[a][3] = 1.0f;
    }
    return f;
}

void new_frame() {
    draw_frame_boundary_reset();
    index_pipeline_reset();
}

// The plain loop: the same bytes into the same 48-byte vertices, one component at a time.
float half_to_float(uint16_t h) {
    uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t e = (h >> 10) & 31u;
    uint32_t m = static_cast<uint32_t>(h & 0x3FFu) << 13;
    uint32_t bits = e == 0 ? 0 : e == 31 ? 0x7F800000u | m : ((e + 112) << 23) | m;
    return bits_float(bits | sign);
}

void plain_convert(const uint8_t *src, uint32_t n, float *out, const float (*defaults)[4]) {
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *s = src + static_cast<size_t>(i) * VB_STRIDE;
        float *o = out + static_cast<size_t>(i) * 12;
        for (int c = 0; c < 3; ++c) {
            uint32_t b;
            std::memcpy(&b, s + 4 * c, 4);
            o[c] = bits_float(__builtin_bswap32(b));
        }
        o[3] = defaults[0][3];
        for (int c = 0; c < 4; ++c) o[4 + c] = static_cast<float>(s[12 + c]) / 255.0f;
        for (int c = 0; c < 2; ++c) o[8 + c] = half_to_float(static_cast<uint16_t>(s[16 + 2 * c] << 8 | s[17 + 2 * c]));
        o[10] = defaults[2][2];
        o[11] = defaults[2][3];
    }
}

double decode_seconds(Fixture &f) {
    new_frame();
    auto t0 = Clock::now();
    vs_attribs_prepare(f.st.get(), 0x7);
    uint32_t n = decode_list_vertices(f.st.get(), 0, DECODE_VERTICES);
    auto t1 = Clock::now();
    if (n != DECODE_VERTICES) std::abort();
    benchmark::DoNotOptimize(f.vertices.data());
    return std::chrono::duration<double>(t1 - t0).count();
}

double plain_decode_seconds(Fixture &f, std::vector<float> &out) {
    auto t0 = Clock::now();
    plain_convert(vm_base + LOCAL + VB, DECODE_VERTICES, out.data(), f.st->vertex_data);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(out.data());
    return std::chrono::duration<double>(t1 - t0).count();
}

void BM_vertex_decode_vs_plain_loop(benchmark::State &state) {
    Fixture &f = fixture();
    std::vector<float> out(static_cast<size_t>(DECODE_VERTICES) * 12);
    std::memset(out.data(), 1, out.size() * sizeof(float));
    decode_seconds(f);
    plain_decode_seconds(f, out);
    // The same bytes come out of both.
    const float *decoded = reinterpret_cast<const float *>(g_renderer.parity[0].vertex_stream.mapped);
    if (std::memcmp(decoded, out.data(), out.size() * sizeof(float)) != 0) {
        state.SkipWithError("the decode and the plain loop disagree");
        return;
    }
    double decode = 0;
    double plain = 0;
    for (auto _ : state) {
        for (int k = 0; k < 4; ++k) {
            decode += decode_seconds(f);
            plain += plain_decode_seconds(f, out);
        }
    }
    double runs = 4.0 * static_cast<double>(state.iterations());
    state.counters["decode_ns_per_vertex"] = decode / runs / DECODE_VERTICES * 1e9;
    state.counters["plain_ns_per_vertex"] = plain / runs / DECODE_VERTICES * 1e9;
    state.counters["ratio"] = decode / plain;
}
BENCHMARK(BM_vertex_decode_vs_plain_loop)->Unit(benchmark::kMillisecond)->Iterations(20);

double pipeline_seconds(Fixture &f, int native, uint32_t primitive = 6) {
    new_frame();
    auto t0 = Clock::now();
    vs_attribs_prepare(f.st.get(), 0x7);
    IndexResult r = index_pipeline(f.st.get(), primitive, 0, f.strip_count, native);
    auto t1 = Clock::now();
    // As a triangle list a few indices at the strips' ends fall into no triangle.
    if (primitive == 6 ? r.vertex_count != f.strip_unique : r.vertex_count + 64 < f.strip_unique) {
        std::fprintf(stderr, "index pipeline: %u vertices (%u expected), %u indices\n", r.vertex_count,
                     f.strip_unique, r.index_count);
        std::abort();
    }
    return std::chrono::duration<double>(t1 - t0).count();
}

double list_and_swap_seconds(Fixture &f) {
    new_frame();
    auto t0 = Clock::now();
    vs_attribs_prepare(f.st.get(), 0x7);
    uint32_t n = decode_list_vertices(f.st.get(), 0, f.strip_unique);
    const uint16_t *src = reinterpret_cast<const uint16_t *>(vm_base + LOCAL + IB);
    uint16_t *dst = reinterpret_cast<uint16_t *>(f.indices.data());
    for (uint32_t i = 0; i < f.strip_count; ++i) dst[i] = __builtin_bswap16(src[i]);
    auto t1 = Clock::now();
    if (n != f.strip_unique) std::abort();
    benchmark::DoNotOptimize(f.indices.data());
    return std::chrono::duration<double>(t1 - t0).count();
}

void BM_index_pipeline_vs_list_decode_and_swap(benchmark::State &state) {
    Fixture &f = fixture();
    pipeline_seconds(f, 1);
    pipeline_seconds(f, 0);
    list_and_swap_seconds(f);
    double native = 0;
    double converted = 0;
    double triangles = 0;
    double plain = 0;
    for (auto _ : state) {
        for (int k = 0; k < 4; ++k) {
            native += pipeline_seconds(f, 1);
            converted += pipeline_seconds(f, 0);
            triangles += pipeline_seconds(f, 0, 5);
            plain += list_and_swap_seconds(f);
        }
    }
    double runs = 4.0 * static_cast<double>(state.iterations());
    state.counters["strip_ms"] = native / runs * 1e3;
    state.counters["to_list_ms"] = converted / runs * 1e3;
    state.counters["plain_ms"] = plain / runs * 1e3;
    state.counters["ratio"] = native / plain;
    state.counters["to_list_ratio"] = converted / plain;
    // The same indices read as a triangle list (restart markers dropped).
    state.counters["list_ms"] = triangles / runs * 1e3;
    state.counters["list_ratio"] = triangles / plain;
}
BENCHMARK(BM_index_pipeline_vs_list_decode_and_swap)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_vs_select_memo_hit(benchmark::State &state) {
    Fixture &f = fixture();
    RsxState *st = f.st.get();
    method(st, 0x08E4, 0x00100000u | 1);  // a fragment program, so the slots would ask
    method(st, 0x1E9C, 0);
    for (uint32_t i = 0; i < sizeof draw_vp_pass / 4; ++i) method(st, 0x0B80 + 4 * (i % 32), draw_vp_pass[i]);
    method(st, 0x1EA0, 0);
    if (vs_select(st) < 0) {
        state.SkipWithError("the program did not translate and compile");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(vs_select(st));
}
BENCHMARK(BM_vs_select_memo_hit);

struct KeyHash {
    size_t operator()(const PipelineKey &k) const { return pso_key_hash(k); }
};
struct KeyEqual {
    bool operator()(const PipelineKey &a, const PipelineKey &b) const { return pso_key_equal(a, b); }
};

std::vector<PipelineKey> distinct_keys(uint32_t n) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<uint32_t> any(0, 0xFFFFFFFFu);
    std::vector<PipelineKey> keys(n);
    for (PipelineKey &k : keys) {
        std::memset(static_cast<void *>(&k), 0, sizeof k);
        k.fp_addr = any(rng) & 0x0FFFFFF1u;
        k.vs_id = static_cast<uint64_t>(any(rng)) << 32 | any(rng);
        k.input_mask = any(rng) & 0xFFFF;
        k.blend = any(rng);
        k.nrt = 1;
        k.rtfmt = 28;
        k.ucode_hash = any(rng) | 1;
        k.color_mask = 0xF;
        k.depth = any(rng) & 0x1F;
    }
    return keys;
}

void BM_pso_key_table_vs_unordered_map(benchmark::State &state) {
    std::vector<PipelineKey> keys = distinct_keys(PSO_KEY_CAPACITY);
    pso_key_table_release();
    std::unordered_map<PipelineKey, uint32_t, KeyHash, KeyEqual> map;
    for (uint32_t i = 0; i < keys.size(); ++i) {
        pso_key_insert(keys[i], nullptr);
        map.emplace(keys[i], i);
    }
    // Lookups in a scattered order, the same for both.
    std::vector<uint32_t> order(1u << 14);
    std::mt19937 rng(5);
    for (uint32_t &o : order) o = rng() % PSO_KEY_CAPACITY;
    double table = 0;
    double plain = 0;
    uint64_t found = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (uint32_t o : order) {
            const PipelineKey &k = keys[o];
            found += pso_key_find(k, pso_key_hash(k)) != nullptr;
        }
        auto t1 = Clock::now();
        for (uint32_t o : order) found += map.find(keys[o]) != map.end();
        auto t2 = Clock::now();
        table += std::chrono::duration<double>(t1 - t0).count();
        plain += std::chrono::duration<double>(t2 - t1).count();
    }
    benchmark::DoNotOptimize(found);
    if (found != 2ull * order.size() * state.iterations()) state.SkipWithError("a key was not found");
    double lookups = static_cast<double>(order.size()) * static_cast<double>(state.iterations());
    state.counters["table_ns"] = table / lookups * 1e9;
    state.counters["map_ns"] = plain / lookups * 1e9;
    state.counters["ratio"] = table / plain;
    pso_key_table_release();
}
BENCHMARK(BM_pso_key_table_vs_unordered_map)->Iterations(200);

}  // namespace
