// SPU execution: the interpreter against lifted pieces on the compute test image's integer loop, the
// lifted lane helpers against plain SSE doing the same lanes without the SPU's rules, and the cost of
// one hop of the drain loop against a plain indirect call. Every SPU frame pays these.
//
// Each benchmark times its counterpart for the same number of iterations after the measured loop
// and reports the counters other_ns (per iteration) and ratio (measured / counterpart).
#include "runtime/spu/spu_interp.h"
#include "runtime/spu/spu_runtime.h"
#include "tests/runtime/spu/images/spu_test_images.h"

#include "bench/bench_ratio.h"

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>

namespace {

using bench_ratio::BenchClock;
using bench_ratio::ns_per;
using bench_ratio::report_ratio;

struct CtxDeleter {
    void operator()(SpuContext *c) const { spu_context_delete(c); }
};
using CtxPtr = std::unique_ptr<SpuContext, CtxDeleter>;

// ---- interpreter against pieces on the compute loop ----------------------------------------------

constexpr uint32_t kLoopIterations = 256;

CtxPtr compute_ctx() {
    CtxPtr c(spu_context_new());
    uint32_t entry = 0;
    spu_elf_load_ls(spu_test_compute_elf, spu_test_compute_elf_size, c->ls, &entry);
    c->image = SPU_TEST_COMPUTE;
    return c;
}

uint64_t run_compute(SpuContext *c, bool interpreted) {
    c->regs[3]._u32[0] = kLoopIterations;
    c->regs[0] = SpuReg{};
    if (interpreted) {
        c->image = -1;
        spu_interp_run(c, spu_test_compute_sym_compute, 0);
        c->image = SPU_TEST_COMPUTE;
        return spu_interp_last_steps.load();
    }
    c->pc = spu_test_compute_sym_compute;
    c->status = SPU_STATUS_RUNNING;
    spu_run_lifted(spu_dispatch, c);
    return 0;
}

// items/s is SPU instructions per second interpreted; other_ns the same run as pieces; ratio how
// many times faster the pieces are.
void BM_SpuInterpreterComputeLoop(benchmark::State &state) {
    CtxPtr c = compute_ctx();
    uint64_t instructions = 0;
    auto t0 = BenchClock::now();
    for (auto _ : state) instructions += run_compute(c.get(), true);
    const double interp_ns = ns_per(BenchClock::now() - t0, state.iterations());
    auto t1 = BenchClock::now();
    for (int64_t i = 0; i < state.iterations(); ++i) run_compute(c.get(), false);
    const double lifted_ns = ns_per(BenchClock::now() - t1, state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(instructions));
    state.counters["other_ns"] = lifted_ns;
    state.counters["lifted_speedup"] = lifted_ns > 0 ? interp_ns / lifted_ns : 0.0;
    state.counters["lifted_insn_per_s"] =
        lifted_ns > 0 ? static_cast<double>(instructions) / state.iterations() / lifted_ns * 1e9 : 0.0;
}
BENCHMARK(BM_SpuInterpreterComputeLoop);

// ---- lane helpers against plain SSE ----------------------------------------------------------------

constexpr unsigned kVectors = 64;

struct Lanes {
    SpuReg a[kVectors], b[kVectors], c[kVectors];
};

// Normal singles in [0.5, 8) with random signs: the shortcut's ground, where SPU programs live.
Lanes *make_lanes() {
    static Lanes l;
    std::mt19937 rng(777);
    std::uniform_real_distribution<float> mag(0.5f, 8.0f);
    for (unsigned v = 0; v < kVectors; ++v)
        for (unsigned i = 0; i < 4; ++i) {
            float x = mag(rng) * ((rng() & 1) ? -1.0f : 1.0f), y = mag(rng), z = mag(rng);
            std::memcpy(&l.a[v]._u32[i], &x, 4);
            std::memcpy(&l.b[v]._u32[i], &y, 4);
            std::memcpy(&l.c[v]._u32[i], &z, 4);
        }
    return &l;
}

// One pass over the vectors each, out of line, so that an instruction count (callgrind) tells the
// two loops apart; the call costs nothing against 64 operations.
template <class Spu>
[[gnu::noinline]] void spu_lanes_pass(const Lanes *l, Spu spu) {
    SpuReg out;
    for (unsigned v = 0; v < kVectors; ++v) {
        spu(out, l->a[v], l->b[v], l->c[v]);
        benchmark::DoNotOptimize(out);
    }
}

template <class Plain>
[[gnu::noinline]] void plain_lanes_pass(const Lanes *l, Plain plain) {
    for (unsigned v = 0; v < kVectors; ++v) {
        __m128i r = plain(_mm_load_si128(reinterpret_cast<const __m128i *>(&l->a[v])),
                          _mm_load_si128(reinterpret_cast<const __m128i *>(&l->b[v])),
                          _mm_load_si128(reinterpret_cast<const __m128i *>(&l->c[v])));
        benchmark::DoNotOptimize(r);
    }
}

template <class Spu, class Plain>
void lane_bench(benchmark::State &state, Spu spu, Plain plain) {
    Lanes *l = make_lanes();
    auto t0 = BenchClock::now();
    for (auto _ : state) spu_lanes_pass(l, spu);
    const double spu_ns = ns_per(BenchClock::now() - t0, state.iterations());
    auto t1 = BenchClock::now();
    for (int64_t i = 0; i < state.iterations(); ++i) plain_lanes_pass(l, plain);
    report_ratio(state, spu_ns, ns_per(BenchClock::now() - t1, state.iterations()));
    state.SetItemsProcessed(state.iterations() * kVectors);
}

// The shuffle control and the rotate count come from the operands, as in SPU programs.
void BM_SpuShufbVsPshufb(benchmark::State &state) {
    lane_bench(
        state, [](SpuReg &t, const SpuReg &a, const SpuReg &b, const SpuReg &c) { spu_shufb(t, a, b, c); },
        [](__m128i a, __m128i b, __m128i c) {
            (void)b;
            return _mm_shuffle_epi8(a, _mm_and_si128(c, _mm_set1_epi8(0x0F)));
        });
}
BENCHMARK(BM_SpuShufbVsPshufb);

void BM_SpuRotqbyVsPshufb(benchmark::State &state) {
    lane_bench(
        state, [](SpuReg &t, const SpuReg &a, const SpuReg &b, const SpuReg &) { spu_rotqby(t, a, b); },
        [](__m128i a, __m128i b, __m128i) {
            const __m128i n = _mm_shuffle_epi32(_mm_and_si128(b, _mm_set1_epi32(15)), 0);
            const __m128i idx = _mm_and_si128(_mm_add_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                                                                         13, 14, 15),
                                                           _mm_shuffle_epi8(n, _mm_setzero_si128())),
                                              _mm_set1_epi8(15));
            return _mm_shuffle_epi8(a, idx);
        });
}
BENCHMARK(BM_SpuRotqbyVsPshufb);

void BM_SpuFaVsAddps(benchmark::State &state) {
    lane_bench(
        state, [](SpuReg &t, const SpuReg &a, const SpuReg &b, const SpuReg &) { spu_fa(t, a, b); },
        [](__m128i a, __m128i b, __m128i) {
            return _mm_castps_si128(_mm_add_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b)));
        });
}
BENCHMARK(BM_SpuFaVsAddps);

void BM_SpuFmVsMulps(benchmark::State &state) {
    lane_bench(
        state, [](SpuReg &t, const SpuReg &a, const SpuReg &b, const SpuReg &) { spu_fm(t, a, b); },
        [](__m128i a, __m128i b, __m128i) {
            return _mm_castps_si128(_mm_mul_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b)));
        });
}
BENCHMARK(BM_SpuFmVsMulps);

void BM_SpuFmaVsMulAddps(benchmark::State &state) {
    lane_bench(
        state, [](SpuReg &t, const SpuReg &a, const SpuReg &b, const SpuReg &c) { spu_fma(t, a, b, c); },
        [](__m128i a, __m128i b, __m128i c) {
            return _mm_castps_si128(
                _mm_add_ps(_mm_mul_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b)), _mm_castsi128_ps(c)));
        });
}
BENCHMARK(BM_SpuFmaVsMulAddps);

// ---- one hop of the drain loop against an indirect call ------------------------------------------

// A piece that counts r3 down and chains to itself: every hop goes through the run's drain loop.
void hop_piece(SpuContext *ctx) {
    if (--ctx->regs[3]._u32[0] != 0) spu_chain(ctx, 0x100, hop_piece);
}

using PlainFn = void (*)(uint32_t *);
void plain_step(uint32_t *n) {
    --*n;
}
PlainFn volatile g_plain = plain_step;

void BM_SpuHopVsIndirectCall(benchmark::State &state) {
    CtxPtr c(spu_context_new());
    constexpr uint32_t kHops = 4096;
    auto t0 = BenchClock::now();
    for (auto _ : state) {
        c->regs[3]._u32[0] = kHops;
        c->pc = 0x100;
        spu_run_lifted(hop_piece, c.get());
    }
    const double hop_ns = ns_per(BenchClock::now() - t0, state.iterations() * kHops);
    auto t1 = BenchClock::now();
    for (int64_t i = 0; i < state.iterations(); ++i) {
        uint32_t n = kHops;
        while (n != 0) g_plain(&n);
        benchmark::DoNotOptimize(n);
    }
    state.counters["hop_ns"] = hop_ns;
    report_ratio(state, hop_ns, ns_per(BenchClock::now() - t1, state.iterations() * kHops));
    state.SetItemsProcessed(state.iterations() * kHops);
}
BENCHMARK(BM_SpuHopVsIndirectCall);

}  // namespace
