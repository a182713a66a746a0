// RSX shader translation against the glslang compile and validation of the same text, for a
// 100-instruction vertex program and a 100-instruction fragment program (the tests' assembler
// tables hold both). A new program's first draw waits for translation, scans and compile on the
// frame-clock thread, so translation and scans should stay at most 1% of the compile.
//
// Counters per benchmark: translate_us (translation and scans of one program), compile_us (glslang
// and the validator on its text), pct_of_compile, allocs (heap allocations per translation, after
// the thread's first), plain_us (a pass reading the same words and appending as many bytes per
// instruction) and vs_plain (translate_us / plain_us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "gpu/gfx/gfx_compile.h"
#include "gpu/rsx/rsx_fp.h"
#include "gpu/rsx/rsx_vp.h"
#include "tests/gpu/rsx/rsx_ucode_cases.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Counting allocations of the whole program; the benchmarks read the count around translations.
// Kept out of line, so the compiler sees each new and delete pair only through these.
[[gnu::noinline]] void *operator new(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void *operator new[](size_t n) { return operator new(n); }
[[gnu::noinline]] void operator delete(void *p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void *p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void *p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void *p, size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

const rsx_ucode::VpCase *bench_vp() {
    for (const rsx_ucode::VpCase &c : rsx_ucode::kVpCases)
        if (std::strcmp(c.name, "bench_vp_100") == 0) return &c;
    return nullptr;
}

const rsx_ucode::FpCase *bench_fp() {
    for (const rsx_ucode::FpCase &c : rsx_ucode::kFpCases)
        if (std::strcmp(c.name, "bench_fp_100") == 0) return &c;
    return nullptr;
}

double compile_seconds(const char *text, const char *target) {
    GfxCompileRequest r;
    r.text = text;
    r.length = std::strlen(text);
    r.target = target;
    GfxCompiledShader out;
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const Clock::time_point t = Clock::now();
        if (gfx_compile_hlsl(r, &out) != 0) return -1;
        best = std::min(best, seconds_since(t));
    }
    return best;
}

// Reads every word and appends `bytes_per_insn` bytes per instruction (copied from a fixed
// pattern): the floor any translator of this form pays.
size_t plain_pass(const uint8_t *p, size_t length, size_t bytes_per_insn, char *out, size_t out_size) {
    static char pattern[4096];
    if (pattern[0] == '\0') std::memset(pattern, 'a', sizeof pattern);
    bytes_per_insn = std::min(bytes_per_insn, sizeof pattern);
    size_t n = 0;
    uint32_t acc = 0;
    for (size_t i = 0; i + 16 <= length && n + bytes_per_insn < out_size; i += 16) {
        uint32_t w[4];
        std::memcpy(w, p + i, 16);
        acc ^= w[0] ^ w[1] ^ w[2] ^ w[3];
        std::memcpy(out + n, pattern, bytes_per_insn);
        out[n] = static_cast<char>('a' + (acc & 15));
        n += bytes_per_insn;
    }
    out[n] = '\0';
    return n;
}

template <typename Translate>
void report(benchmark::State &state, Translate translate, const uint8_t *bytes, size_t length, int instructions,
            const char *target, std::vector<char> &text) {
    translate();  // the thread's working storage
    const std::string first = text.data();
    const uint64_t allocs_before = g_allocations.load();
    uint64_t runs = 0;
    const Clock::time_point t = Clock::now();
    for (auto _ : state) {
        translate();
        benchmark::DoNotOptimize(text.data());
        ++runs;
    }
    const double translate_s = seconds_since(t) / static_cast<double>(runs);
    const double allocs = static_cast<double>(g_allocations.load() - allocs_before) / static_cast<double>(runs);
    const double compile_s = compile_seconds(first.c_str(), target);
    const size_t per_insn = first.size() / static_cast<size_t>(instructions);
    std::vector<char> plain(text.size());
    const Clock::time_point p = Clock::now();
    for (int i = 0; i < 1000; ++i) {
        plain_pass(bytes, length, per_insn, plain.data(), plain.size());
        benchmark::DoNotOptimize(plain.data());
    }
    const double plain_s = seconds_since(p) / 1000.0;
    state.counters["translate_us"] = translate_s * 1e6;
    state.counters["compile_us"] = compile_s * 1e6;
    state.counters["pct_of_compile"] = 100.0 * translate_s / compile_s;
    state.counters["allocs"] = allocs;
    state.counters["plain_us"] = plain_s * 1e6;
    state.counters["vs_plain"] = translate_s / plain_s;
    state.counters["text_bytes"] = static_cast<double>(first.size());
}

void BM_rsx_vp_translate_vs_compile(benchmark::State &state) {
    const rsx_ucode::VpCase *c = bench_vp();
    if (c == nullptr) {
        state.SkipWithError("no bench_vp_100 case");
        return;
    }
    std::vector<char> text(262144);
    const size_t length = c->word_count * 4;
    auto translate = [&] {
        RsxVpInputScan scan;
        const int n = rsx_vp_instruction_count(c->words, length);
        rsx_vp_scan_inputs(c->words, length, &scan);
        rsx_vp_to_hlsl_compact(c->words, static_cast<size_t>(n) * 16, 0, 0, 0xFFFF, text.data(), text.size());
    };
    report(state, translate, reinterpret_cast<const uint8_t *>(c->words), length,
           rsx_vp_instruction_count(c->words, length), "vs_5_0", text);
}
BENCHMARK(BM_rsx_vp_translate_vs_compile)->Unit(benchmark::kMicrosecond);

void BM_rsx_fp_translate_vs_compile(benchmark::State &state) {
    const rsx_ucode::FpCase *c = bench_fp();
    if (c == nullptr) {
        state.SkipWithError("no bench_fp_100 case");
        return;
    }
    std::vector<char> text(262144);
    int instructions = 0;
    auto translate = [&] {
        uint32_t offsets[64], count = 0;
        RsxFloat4 k[64];
        const uint32_t size = rsx_fp_program_size(c->bytes, 4096 < c->size ? 4096 : c->size);
        rsx_fp_hash(c->bytes, size);
        rsx_fp_texture_mask(c->bytes, size);
        rsx_fp_constant_offsets(c->bytes, size, offsets, 64, &count);
        rsx_fp_read_constants(c->bytes, size, k, 64);
        instructions = rsx_fp_to_hlsl(c->bytes, size, 0x40, 0, nullptr, text.data(), text.size(), &count);
    };
    translate();
    report(state, translate, c->bytes, c->size, instructions, "ps_5_0", text);
}
BENCHMARK(BM_rsx_fp_translate_vs_compile)->Unit(benchmark::kMicrosecond);

}  // namespace
