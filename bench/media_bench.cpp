// Sound and image decoding.
//
// BM_audio_mix_8_ports_vs_plain_adds: one block's pass over eight started ports (four stereo, four
// with eight channels; byte swap, fold to stereo, zeroing the block, the read-index store) against
// a plain loop adding the same number of host floats into a stereo buffer. The mixer runs this 187.5
// times a second at the highest priority; the ratio is reported (the aim: at most 3).
//
// BM_png_rows_vs_stbi_load: a 512 x 512 RGBA PNG decoded through cellPngDec's rows from a guest
// buffer into guest memory, against stbi_load_from_memory of the same bytes into host memory. The
// speed ratio (plain time / rows time) is reported (the aim: at least 0.8).
#include "host/audio/audio_mixer.h"
#include "libs/cellAudio/cell_audio.h"
#include "libs/cellImageCodec/cell_image_codec.h"
#include "runtime/memory/vm.h"

#include <benchmark/benchmark.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace {

using Row = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

uint64_t row(Row fn, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0) {
    return fn(a, b, c, d, e, 0, 0, 0);
}

void BM_audio_mix_8_ports_vs_plain_adds(benchmark::State &state) {
    if (!vm_reserve()) {
        state.SkipWithError("no guest memory");
        return;
    }
    constexpr uint32_t PARAM = 0x10010000u;
    g_audio.initialised.store(1);
    uint32_t gen = ++g_audio.last_generation;
    g_audio.run.store(gen);
    AudioMixer *m = audio_mixer_create(gen);
    uint64_t floats = 0;
    for (int p = 0; p < 8; ++p) {
        uint64_t channels = p < 4 ? 2 : 8;
        vm_poke64(PARAM, channels);
        vm_poke64(PARAM + 8, 16);
        row(cellAudioPortOpen_hle, PARAM, PARAM + 16);
        row(cellAudioPortStart_hle, vm_peek32(PARAM + 16));
        floats += channels * AUDIO_MIX_FRAMES;
    }
    std::vector<float> source(floats, 0.25f);
    float plain[512];
    double t_mix = 0;
    double t_plain = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        std::memset(m->mix, 0, sizeof m->mix);
        audio_mix_ports(m, nullptr);
        auto t1 = std::chrono::steady_clock::now();
        std::memset(plain, 0, sizeof plain);
        const float *s = source.data();
        for (int p = 0; p < 4; ++p, s += 512) {
            for (uint32_t i = 0; i < 512; ++i) plain[i] += s[i];
        }
        for (int p = 4; p < 8; ++p, s += 2048) {
            for (uint32_t f = 0; f < AUDIO_MIX_FRAMES; ++f) {
                const float *c = s + 8 * f;
                plain[2 * f] += c[0] + c[2] + c[4] + c[6];
                plain[2 * f + 1] += c[1] + c[3] + c[5] + c[7];
            }
        }
        benchmark::DoNotOptimize(plain);
        benchmark::DoNotOptimize(m->mix);
        auto t2 = std::chrono::steady_clock::now();
        t_mix += std::chrono::duration<double>(t1 - t0).count();
        t_plain += std::chrono::duration<double>(t2 - t1).count();
    }
    double n = static_cast<double>(state.iterations());
    state.counters["mix_us"] = 1e6 * t_mix / n;
    state.counters["plain_us"] = 1e6 * t_plain / n;
    state.counters["ratio"] = t_mix / t_plain;
    g_audio.run.store(0);
    g_audio.initialised.store(0);
    audio_mixer_destroy(m);
    for (AudioPort &p : g_audio.ports) p = AudioPort{};
}
BENCHMARK(BM_audio_mix_8_ports_vs_plain_adds)->UseRealTime();

void BM_png_rows_vs_stbi_load(benchmark::State &state) {
    if (!vm_reserve()) {
        state.SkipWithError("no guest memory");
        return;
    }
    constexpr uint32_t W = 512, H = 512;
    constexpr uint32_t REC = 0x10020000u, SRC = 0x11000000u, DST = 0x12000000u;
    std::vector<uint8_t> pixels(W * H * 4);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            uint8_t *p = &pixels[4 * (y * W + x)];
            p[0] = static_cast<uint8_t>(x);
            p[1] = static_cast<uint8_t>(y);
            p[2] = static_cast<uint8_t>((x * y) >> 4);
            p[3] = static_cast<uint8_t>(255 - ((x ^ y) & 63));
        }
    std::vector<uint8_t> png;
    stbi_write_png_to_func([](void *c, void *d, int n) {
        auto *v = static_cast<std::vector<uint8_t> *>(c);
        v->insert(v->end(), static_cast<uint8_t *>(d), static_cast<uint8_t *>(d) + n);
    }, &png, W, H, 4, pixels.data(), W * 4);
    std::memcpy(vm_base + SRC, png.data(), png.size());
    image_codec_reset_for_tests();
    row(cellPngDecCreate_hle, REC);
    uint32_t main = vm_peek32(REC);
    std::memset(vm_base + REC + 0x100, 0, 28);
    vm_poke32(REC + 0x100, 1);
    vm_poke32(REC + 0x100 + 20, SRC);
    vm_poke32(REC + 0x100 + 24, static_cast<uint32_t>(png.size()));
    std::memset(vm_base + REC + 0x200, 0, 28);
    vm_poke32(REC + 0x200 + 8, 10);
    // The decoders log each call; keep that out of the timing.
    FILE *saved = stdout;
    stdout = std::fopen("/dev/null", "w");
    double t_rows = 0;
    double t_plain = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        row(cellPngDecOpen_hle, main, REC + 8, REC + 0x100);
        uint32_t sub = vm_peek32(REC + 8);
        row(cellPngDecReadHeader_hle, 0, sub, REC + 0x40);
        row(cellPngDecSetParameter_hle, 0, sub, REC + 0x200, REC + 0x300);
        row(cellPngDecDecodeData_hle, 0, sub, DST, 0, REC + 0x400);
        row(cellPngDecClose_hle, 0, sub);
        auto t1 = std::chrono::steady_clock::now();
        int w, h, n;
        uint8_t *px = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n, 4);
        benchmark::DoNotOptimize(px);
        stbi_image_free(px);
        auto t2 = std::chrono::steady_clock::now();
        t_rows += std::chrono::duration<double>(t1 - t0).count();
        t_plain += std::chrono::duration<double>(t2 - t1).count();
    }
    std::fclose(stdout);
    stdout = saved;
    double n = static_cast<double>(state.iterations());
    state.counters["rows_ms"] = 1e3 * t_rows / n;
    state.counters["stbi_ms"] = 1e3 * t_plain / n;
    state.counters["speed"] = t_plain / t_rows;
    image_codec_reset_for_tests();
}
BENCHMARK(BM_png_rows_vs_stbi_load)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
