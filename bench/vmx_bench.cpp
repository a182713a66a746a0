// VMX lane helpers against plain SSE doing the same lane arithmetic on the same big-endian images
// (byte swap in, operate, byte swap out) without the guest NaN rules and the NJ flush. Both sides
// are out-of-line calls over the same 64-vector working set, so the ratio is the price of the
// guest rules and of computing the float lanes one at a time. Also two inline operations against
// their SSE equivalents.
#include "runtime/ppu/ppu_ops_vmx.h"

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstring>
#include <random>

namespace {

// Must stay a power of two, because the loops wrap their index with & (kVectors - 1). At 64, each
// array is 64 × 16 = 1024 bytes and the whole set 4 KiB.
constexpr unsigned kVectors = 64;

// a, b and c are inputs and d is the only array the runners write, so no result feeds a later call
// and the operands keep their generated range however long a benchmark runs.
struct Images {
    alignas(16) uint8_t a[kVectors][16];
    alignas(16) uint8_t b[kVectors][16];
    alignas(16) uint8_t c[kVectors][16];
    alignas(16) uint8_t d[kVectors][16];
};

// Normal floats in [0.5, 8) with random signs (b stays positive for the square-root case), stored
// big-endian as the guest holds them.
Images *make_images() {
    static Images img;
    // The fixed seed gives every run of the same build the same operands, so timings from separate
    // runs can be compared.
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> mag(0.5f, 8.0f);
    for (unsigned v = 0; v < kVectors; v++) {
        for (unsigned i = 0; i < 4; i++) {
            float x = mag(rng) * ((rng() & 1) ? -1.0f : 1.0f);
            float y = mag(rng);
            float z = mag(rng) * ((rng() & 1) ? -1.0f : 1.0f);
            uint32_t bx, by, bz;
            // memcpy takes the bit pattern of the float without breaking the aliasing rules;
            // ppu_vmx_set_w then places it as guest lane i.
            std::memcpy(&bx, &x, 4);
            std::memcpy(&by, &y, 4);
            std::memcpy(&bz, &z, 4);
            ppu_vmx_set_w(img.a[v], i, bx);
            ppu_vmx_set_w(img.b[v], i, by);
            ppu_vmx_set_w(img.c[v], i, bz);
        }
    }
    return &img;
}

Images *images() {
    // Built on the first call and shared by every benchmark after it. Generation happens before
    // the timed loop, since the runners fetch the pointer first.
    static Images *img = make_images();
    return img;
}

// ---- The SSE side ---------------------------------------------------------------------------------

#define SSE_TARGET __attribute__((target("ssse3"), noinline))
// The target attribute allows FMA code here without enabling it for the whole file, so a caller
// has to check the CPU first, as BM_sse_vmaddfp does.
#define SSE_FMA_TARGET __attribute__((target("ssse3,fma"), noinline))

__attribute__((target("ssse3"))) inline __m128 sse_load_be(const uint8_t *p) {
    // _mm_setr_epi8 lists the lowest byte first, so result byte 0 comes from source byte 3. The
    // guest bytes 3F 80 00 00 become 00 00 80 3F, which the host reads as 0x3F800000, or 1.0f.
    // Lanes keep their order.
    const __m128i swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    return _mm_castsi128_ps(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), swap));
}

__attribute__((target("ssse3"))) inline void sse_store_be(uint8_t *p, __m128 v) {
    // Reversing four bytes twice restores them, so the load mask also serves the store.
    const __m128i swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm_shuffle_epi8(_mm_castps_si128(v), swap));
}

SSE_TARGET void sse_vaddfp(uint8_t *vd, const uint8_t *va, const uint8_t *vb, uint32_t) {
    sse_store_be(vd, _mm_add_ps(sse_load_be(va), sse_load_be(vb)));
}

SSE_FMA_TARGET void sse_vmaddfp(uint8_t *vd, const uint8_t *va, const uint8_t *vb, const uint8_t *vc, uint32_t) {
    // _mm_fmadd_ps(x, y, z) is x × y + z rounded once, so the operands go in as va, vc, vb: vb is
    // the addend, although it comes second in the parameter list.
    sse_store_be(vd, _mm_fmadd_ps(sse_load_be(va), sse_load_be(vc), sse_load_be(vb)));
}

SSE_TARGET void sse_vminfp(uint8_t *vd, const uint8_t *va, const uint8_t *vb, uint32_t) {
    sse_store_be(vd, _mm_min_ps(sse_load_be(va), sse_load_be(vb)));
}

SSE_TARGET void sse_vrefp(uint8_t *vd, const uint8_t *vb, uint32_t) {
    // A full division, not the rcpps estimate, so each lane is a correctly rounded quotient.
    sse_store_be(vd, _mm_div_ps(_mm_set1_ps(1.0f), sse_load_be(vb)));
}

SSE_TARGET void sse_vrsqrtefp(uint8_t *vd, const uint8_t *vb, uint32_t) {
    sse_store_be(vd, _mm_div_ps(_mm_set1_ps(1.0f), _mm_sqrt_ps(sse_load_be(vb))));
}

SSE_TARGET void sse_vctsxs(uint8_t *vd, const uint8_t *vb, uint32_t *) {
    // Truncates toward zero, so -7.9 becomes -7. The cast only relabels the integer bits for
    // sse_store_be and converts nothing. The pointer parameter is unnamed and unused; it exists to
    // match the signature run_ctsxs calls.
    sse_store_be(vd, _mm_castsi128_ps(_mm_cvttps_epi32(sse_load_be(vb))));
}

// ---- Benchmarks -----------------------------------------------------------------------------------

using Binary = void (*)(uint8_t *, const uint8_t *, const uint8_t *, uint32_t);
using Ternary = void (*)(uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *, uint32_t);
using Unary = void (*)(uint8_t *, const uint8_t *, uint32_t);

void run_binary(benchmark::State &state, Binary fn) {
    Images *img = images();
    // Makes the pointer opaque to the optimiser, so both sides pay for a real call through it.
    benchmark::DoNotOptimize(fn);
    unsigned i = 0;
    for (auto _ : state) {
        fn(img->d[i], img->a[i], img->b[i], 0);
        // Steps through the working set and wraps without a branch: 63 + 1 = 64, and 64 & 63 = 0.
        i = (i + 1) & (kVectors - 1);
    }
    benchmark::DoNotOptimize(img->d[0][0]);
}

void run_ternary(benchmark::State &state, Ternary fn) {
    Images *img = images();
    benchmark::DoNotOptimize(fn);
    unsigned i = 0;
    for (auto _ : state) {
        fn(img->d[i], img->a[i], img->b[i], img->c[i], 0);
        i = (i + 1) & (kVectors - 1);
    }
    benchmark::DoNotOptimize(img->d[0][0]);
}

void run_unary(benchmark::State &state, Unary fn) {
    Images *img = images();
    benchmark::DoNotOptimize(fn);
    unsigned i = 0;
    for (auto _ : state) {
        // Reads b, the array without negative values, so the square root in sse_vrsqrtefp gets no
        // operand that would give NaN.
        fn(img->d[i], img->b[i], 0);
        i = (i + 1) & (kVectors - 1);
    }
    benchmark::DoNotOptimize(img->d[0][0]);
}

void BM_ppu_vaddfp(benchmark::State &state) { run_binary(state, ppu_vaddfp); }
void BM_sse_vaddfp(benchmark::State &state) { run_binary(state, sse_vaddfp); }
void BM_ppu_vminfp(benchmark::State &state) { run_binary(state, ppu_vminfp); }
void BM_sse_vminfp(benchmark::State &state) { run_binary(state, sse_vminfp); }
void BM_ppu_vmaddfp(benchmark::State &state) { run_ternary(state, ppu_vmaddfp); }
void BM_sse_vmaddfp(benchmark::State &state) {
    // Running an FMA instruction on a CPU without it would stop the whole program, so the test
    // comes before the loop and the return skips only this benchmark.
    if (!__builtin_cpu_supports("fma")) {
        state.SkipWithError("host has no FMA");
        return;
    }
    run_ternary(state, sse_vmaddfp);
}
void BM_ppu_vrefp(benchmark::State &state) { run_unary(state, ppu_vrefp); }
void BM_sse_vrefp(benchmark::State &state) { run_unary(state, sse_vrefp); }
void BM_ppu_vrsqrtefp(benchmark::State &state) { run_unary(state, ppu_vrsqrtefp); }
void BM_sse_vrsqrtefp(benchmark::State &state) { run_unary(state, sse_vrsqrtefp); }

// Separate from run_unary because the last parameter is a pointer to a status word. It reads a,
// whose signs are mixed, so negative conversions are timed too.
void run_ctsxs(benchmark::State &state, void (*fn)(uint8_t *, const uint8_t *, uint32_t *)) {
    Images *img = images();
    // One word serves all iterations and is never reset between calls; DoNotOptimize after the
    // loop keeps its final value observable.
    uint32_t vscr = 0;
    benchmark::DoNotOptimize(fn);
    unsigned i = 0;
    for (auto _ : state) {
        fn(img->d[i], img->a[i], &vscr);
        i = (i + 1) & (kVectors - 1);
    }
    benchmark::DoNotOptimize(vscr);
}
void BM_ppu_vctsxs(benchmark::State &state) { run_ctsxs(state, ppu_vctsxs); }
void BM_sse_vctsxs(benchmark::State &state) { run_ctsxs(state, sse_vctsxs); }

// Each guest helper is registered next to its SSE counterpart, which puts the two figures to
// compare on neighbouring lines of the report.
BENCHMARK(BM_ppu_vaddfp);
BENCHMARK(BM_sse_vaddfp);
BENCHMARK(BM_ppu_vmaddfp);
BENCHMARK(BM_sse_vmaddfp);
BENCHMARK(BM_ppu_vminfp);
BENCHMARK(BM_sse_vminfp);
BENCHMARK(BM_ppu_vrefp);
BENCHMARK(BM_sse_vrefp);
BENCHMARK(BM_ppu_vrsqrtefp);
BENCHMARK(BM_sse_vrsqrtefp);
BENCHMARK(BM_ppu_vctsxs);
BENCHMARK(BM_sse_vctsxs);

// Inline operations on a context, as lifted code runs them: vperm and vadduwm, against
// pshufb-based permutation and paddd on byte-swapped words.
void BM_op_vperm(benchmark::State &state) {
    alignas(16) static PpuContext ctx;
    Images *img = images();
    std::memcpy(ctx.vr[1], img->a[0], 16);
    std::memcpy(ctx.vr[2], img->b[0], 16);
    // The control bytes run 3, 10, 17, 24 and so on. As 7 is odd, the 16 values modulo 32 are all
    // different, and they pick from both source vectors: 0 to 15 from the first, 16 to 31 from the
    // second.
    for (unsigned i = 0; i < 16; i++) ctx.vr[3][i] = static_cast<uint8_t>((i * 7 + 3) & 31);
    for (auto _ : state) {
        // The second call reads the register the first one wrote and writes back register 1, so
        // the operations form a dependency chain and the figure reflects latency, not overlapped
        // throughput.
        ppu_op_vperm(&ctx, 4, 1, 2, 3);
        ppu_op_vperm(&ctx, 1, 4, 2, 3);
        // Tells the compiler that memory may be read here, so the register stores have to be done
        // in every iteration.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

inline __m128i sse_ld(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline void sse_st(uint8_t *p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v); }

// Picks each result byte from the 32 bytes of a followed by b. No byte swap is needed, because the
// control counts bytes in memory order, which is how the images are loaded.
__attribute__((target("ssse3,sse4.1"))) inline __m128i sse_perm(__m128i a, __m128i b, __m128i c) {
    __m128i idx = _mm_and_si128(c, _mm_set1_epi8(0x1f));
    // pshufb looks at the low four bits when bit 7 is clear, so index 20 reads a[4] here; the
    // blend below discards that byte.
    __m128i lo = _mm_shuffle_epi8(a, idx);
    // Index 20 becomes 4 and reads b[4]. Index 3 becomes -13, whose set top bit makes pshufb give
    // 0, and the blend takes the byte from lo instead.
    __m128i hi = _mm_shuffle_epi8(b, _mm_sub_epi8(idx, _mm_set1_epi8(16)));
    __m128i use_b = _mm_cmpgt_epi8(idx, _mm_set1_epi8(15));
    return _mm_blendv_epi8(lo, hi, use_b);
}

// The function needs the same targets as sse_perm, or the compiler could not inline the helper
// into the loop.
__attribute__((target("ssse3,sse4.1"))) void BM_sse_vperm(benchmark::State &state) {
    alignas(16) static PpuContext ctx;
    Images *img = images();
    std::memcpy(ctx.vr[1], img->a[0], 16);
    std::memcpy(ctx.vr[2], img->b[0], 16);
    for (unsigned i = 0; i < 16; i++) ctx.vr[3][i] = static_cast<uint8_t>((i * 7 + 3) & 31);
    for (auto _ : state) {
        sse_st(ctx.vr[4], sse_perm(sse_ld(ctx.vr[1]), sse_ld(ctx.vr[2]), sse_ld(ctx.vr[3])));
        sse_st(ctx.vr[1], sse_perm(sse_ld(ctx.vr[4]), sse_ld(ctx.vr[2]), sse_ld(ctx.vr[3])));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

void BM_op_vadduwm(benchmark::State &state) {
    alignas(16) static PpuContext ctx;
    Images *img = images();
    std::memcpy(ctx.vr[1], img->a[0], 16);
    std::memcpy(ctx.vr[2], img->b[0], 16);
    for (auto _ : state) {
        // Each addition uses the sum before it, again forming a chain. The words grow like a
        // Fibonacci series (1, 1, then 2, 3, then 5, 8) and wrap modulo 2^32, which changes
        // nothing in the cost of an integer add.
        ppu_op_vadduwm(&ctx, 1, 1, 2);
        ppu_op_vadduwm(&ctx, 2, 2, 1);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

__attribute__((target("ssse3"))) void BM_sse_vadduwm(benchmark::State &state) {
    alignas(16) static PpuContext ctx;
    Images *img = images();
    std::memcpy(ctx.vr[1], img->a[0], 16);
    std::memcpy(ctx.vr[2], img->b[0], 16);
    for (auto _ : state) {
        __m128i x = _mm_add_epi32(_mm_castps_si128(sse_load_be(ctx.vr[1])), _mm_castps_si128(sse_load_be(ctx.vr[2])));
        sse_store_be(ctx.vr[1], _mm_castsi128_ps(x));
        // Loads register 1 back from memory instead of reusing x, so this side also goes through
        // the context between operations.
        __m128i y = _mm_add_epi32(_mm_castps_si128(sse_load_be(ctx.vr[2])), _mm_castps_si128(sse_load_be(ctx.vr[1])));
        sse_store_be(ctx.vr[2], _mm_castsi128_ps(y));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 2);
}

BENCHMARK(BM_op_vperm);
BENCHMARK(BM_sse_vperm);
BENCHMARK(BM_op_vadduwm);
BENCHMARK(BM_sse_vadduwm);

}  // namespace
