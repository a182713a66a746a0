// The mixing kernels: ring blocks to stereo, the limiter and the declick ramps. No allocation, no
// locks; the loops are written so the compiler vectorises them.
#include "host/audio/audio_mixer.h"

#include <cmath>
#include <cstring>

namespace {

inline uint32_t load_word(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline float be_float(uint32_t raw) {
    uint32_t v = __builtin_bswap32(raw);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

}  // namespace

bool audio_mix_block(float *mix, const uint8_t *block, uint32_t n_channel, float level) {
    uint32_t any = 0;
    if (n_channel == 2) {
        for (uint32_t i = 0; i < 2 * AUDIO_MIX_FRAMES; ++i) {
            uint32_t raw = load_word(block + 4 * i);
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
            w[k] = load_word(frame + 4 * k);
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
    for (uint32_t i = 0; i < count; ++i) stats_add(be_float(load_word(samples + 4 * i)), stats);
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
