// The mixing kernels: ring blocks to stereo, the limiter and the declick ramps. No allocation, no
// locks; the loops are written so the compiler vectorises them.
#include "host/audio/audio_mixer.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>

namespace {

// The only loads of a ring block, which lies in guest memory that the game writes: functions of their
// own, always inlined, so that each read of the block has one of them as its innermost frame and the
// sanitizer's suppressions can name them (tools/tsan.supp).
[[gnu::always_inline]] inline uint32_t ring_word(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Eight words at once, for the AVX2 kernel.
[[gnu::always_inline, gnu::target("avx2")]] inline __m256i ring_words8(const uint8_t *p) {
    __m256i v;
    std::memcpy(&v, p, 32);
    return v;
}

inline float be_float(uint32_t raw) {
    uint32_t v = __builtin_bswap32(raw);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

}  // namespace

namespace {

bool mix_block_generic(float *mix, const uint8_t *block, uint32_t n_channel, float level) {
    uint32_t any = 0;
    if (n_channel == 2) {
        for (uint32_t i = 0; i < 2 * AUDIO_MIX_FRAMES; ++i) {
            uint32_t raw = ring_word(block + 4 * i);
            any |= raw;
            mix[i] += be_float(raw) * level;
        }
        return any != 0;
    }
    for (uint32_t f = 0; f < AUDIO_MIX_FRAMES; ++f) {
        const uint8_t *frame = block + 32 * f;
        uint32_t w[8];
        float c[8];
        for (int k = 0; k < 8; ++k) {
            w[k] = ring_word(frame + 4 * k);
            any |= w[k];
            c[k] = be_float(w[k]);
        }
        float left = 0.85f * c[0] + 0.6f * c[2] + 0.35f * c[3] + 0.45f * c[4] + 0.3f * c[6];
        float right = 0.85f * c[1] + 0.6f * c[2] + 0.35f * c[3] + 0.45f * c[5] + 0.3f * c[7];
        mix[2 * f] += left * level;
        mix[2 * f + 1] += right * level;
    }
    return any != 0;
}

// The same with AVX2, which every processor the runner starts on has: a byte shuffle swaps eight
// samples at once, and the fold to stereo is two dot products per frame, four frames at a time.
__attribute__((target("avx2"))) bool mix_block_avx2(float *mix, const uint8_t *block, uint32_t n_channel,
                                                    float level) {
    const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6, 5,
                                          4, 11, 10, 9, 8, 15, 14, 13, 12);
    const __m256 lv = _mm256_set1_ps(level);
    __m256i any = _mm256_setzero_si256();
    if (n_channel == 2) {
        for (uint32_t i = 0; i < 2 * AUDIO_MIX_FRAMES; i += 8) {
            __m256i raw = ring_words8(block + 4 * i);
            any = _mm256_or_si256(any, raw);
            __m256 v = _mm256_castsi256_ps(_mm256_shuffle_epi8(raw, swap));
            _mm256_storeu_ps(mix + i, _mm256_add_ps(_mm256_loadu_ps(mix + i), _mm256_mul_ps(v, lv)));
        }
        return _mm256_testz_si256(any, any) == 0;
    }
    // Each channel's weight once; a side then keeps only the products of its own channels. Clearing
    // the others (rather than weighting them by zero) keeps a NaN or infinity in one side's channel
    // out of the other side (0 x NaN is NaN).
    const __m256 w = _mm256_setr_ps(0.85f, 0.85f, 0.6f, 0.35f, 0.45f, 0.45f, 0.3f, 0.3f);
    const __m256 ml = _mm256_castsi256_ps(_mm256_setr_epi32(-1, 0, -1, -1, -1, 0, -1, 0));
    const __m256 mr = _mm256_castsi256_ps(_mm256_setr_epi32(0, -1, -1, -1, 0, -1, 0, -1));
    for (uint32_t f = 0; f < AUDIO_MIX_FRAMES; f += 4) {
        __m256 tl[4];
        __m256 tr[4];
        for (int k = 0; k < 4; ++k) {
            __m256i raw = ring_words8(block + 32 * (f + k));
            any = _mm256_or_si256(any, raw);
            __m256 t = _mm256_mul_ps(_mm256_castsi256_ps(_mm256_shuffle_epi8(raw, swap)), w);
            tl[k] = _mm256_and_ps(t, ml);
            tr[k] = _mm256_and_ps(t, mr);
        }
        // Horizontal sums: each 128-bit half ends up holding its part of the four frames' sums.
        __m256 l01 = _mm256_hadd_ps(tl[0], tl[1]);
        __m256 l23 = _mm256_hadd_ps(tl[2], tl[3]);
        __m256 r01 = _mm256_hadd_ps(tr[0], tr[1]);
        __m256 r23 = _mm256_hadd_ps(tr[2], tr[3]);
        __m256 l = _mm256_hadd_ps(l01, l23);
        __m256 r = _mm256_hadd_ps(r01, r23);
        __m128 left = _mm_add_ps(_mm256_castps256_ps128(l), _mm256_extractf128_ps(l, 1));
        __m128 right = _mm_add_ps(_mm256_castps256_ps128(r), _mm256_extractf128_ps(r, 1));
        __m256 lr = _mm256_set_m128(_mm_unpackhi_ps(left, right), _mm_unpacklo_ps(left, right));
        float *out = mix + 2 * f;
        _mm256_storeu_ps(out, _mm256_add_ps(_mm256_loadu_ps(out), _mm256_mul_ps(lr, lv)));
    }
    return _mm256_testz_si256(any, any) == 0;
}

using MixBlockFn = bool (*)(float *, const uint8_t *, uint32_t, float);

MixBlockFn pick_mix_block() {
    return __builtin_cpu_supports("avx2") ? mix_block_avx2 : mix_block_generic;
}

}  // namespace

bool audio_mix_block(float *mix, const uint8_t *block, uint32_t n_channel, float level) {
    static const MixBlockFn fn = pick_mix_block();
    return fn(mix, block, n_channel, level);
}

bool audio_mix_block_generic(float *mix, const uint8_t *block, uint32_t n_channel, float level) {
    return mix_block_generic(mix, block, n_channel, level);
}

namespace {

void stats_add(float v, AudioPcmStats *s) {
    if (std::isnan(v)) {
        ++s->nan;
    } else if (std::isinf(v)) {
        ++s->inf;
    } else {
        float a = std::fabs(v);
        if (a > 4.0f) ++s->extreme;
        if (a > s->max) s->max = a;
    }
}

}  // namespace

void audio_pcm_stats_be(const uint8_t *samples, uint32_t count, AudioPcmStats *stats) {
    *stats = AudioPcmStats{};
    for (uint32_t i = 0; i < count; ++i) stats_add(be_float(ring_word(samples + 4 * i)), stats);
}

void audio_pcm_stats(const float *samples, uint32_t count, AudioPcmStats *stats) {
    *stats = AudioPcmStats{};
    for (uint32_t i = 0; i < count; ++i) stats_add(samples[i], stats);
}

bool audio_limit(float *mix, float *gain) {
    float g = *gain;
    bool silent = true;
    for (uint32_t f = 0; f < AUDIO_MIX_FRAMES; ++f) {
        float l = mix[2 * f];
        float r = mix[2 * f + 1];
        if (!std::isfinite(l)) l = 0.0f;
        if (!std::isfinite(r)) r = 0.0f;
        if (l != 0.0f || r != 0.0f) silent = false;
        float peak = std::fmax(std::fabs(l), std::fabs(r));
        float target = peak > 0.92f ? 0.92f / peak : 1.0f;
        if (g > target) {
            g += (target - g) * 0.35f;
        } else {
            g += (1.0f - g) * 0.0004f;
        }
        mix[2 * f] = std::fmin(std::fmax(l * g, -0.995f), 0.995f);
        mix[2 * f + 1] = std::fmin(std::fmax(r * g, -0.995f), 0.995f);
    }
    *gain = g;
    return silent;
}

void audio_declick(float *mix, bool silent, AudioDeclick *state) {
    if (silent) {
        if (state->last_l != 0.0f || state->last_r != 0.0f) {
            for (uint32_t i = 0; i < 64; ++i) {
                float k = static_cast<float>(63 - i) / 64.0f;
                mix[2 * i] = state->last_l * k;
                mix[2 * i + 1] = state->last_r * k;
            }
            state->last_l = 0.0f;
            state->last_r = 0.0f;
        }
        state->silence = 1;
        return;
    }
    if (state->silence != 0) {
        for (uint32_t i = 0; i < 32; ++i) {
            float k = static_cast<float>(i + 1) / 32.0f;
            mix[2 * i] *= k;
            mix[2 * i + 1] *= k;
        }
        state->silence = 0;
    }
    state->last_l = mix[2 * (AUDIO_MIX_FRAMES - 1)];
    state->last_r = mix[2 * (AUDIO_MIX_FRAMES - 1) + 1];
}
