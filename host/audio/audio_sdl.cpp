// The mixer's host output on SDL2: the default output device opened for 48 kHz float stereo with no
// callback, fed by SDL_QueueAudio. SDL converts to whatever the device plays. The layer lets at
// most AUDIO_OUTPUT_CAPACITY_FRAMES queue, which is the "buffer" the mixer's room is measured in.
//
// SDL 2.26's subsystem init/quit and device open/close race with the movie engine's own device
// and the frame clock's video start-up, so each of them (and the default-device query, which walks
// the same lists) runs under platform_sdl_mutex().
#include "host/audio/audio_mixer.h"
#include "host/audio/sdl_audio_lock.h"
#include "platform/platform_sdl_lock.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// The failing call's result as the log lines print it (SDL answers -1 or 0 where it fails).
unsigned long sdl_code(int rc) {
    return static_cast<unsigned long>(static_cast<uint32_t>(rc));
}

int sdl_open(AudioOutput *out) {
    SDL_AudioSpec have{};
    int init_rc = 0;
    SDL_AudioDeviceID dev = host_audio_sdl_open(AUDIO_MIX_FRAMES, &have, &init_rc);
    if (dev == 0) {
        if (init_rc != 0)
            std::fprintf(stderr, "[cellAudio] CoInitializeEx failed: 0x%08lX\n", sdl_code(init_rc));
        else
            std::fprintf(stderr, "[cellAudio] WASAPI Initialize failed: 0x%08lX\n", sdl_code(-1));
        std::fprintf(stderr, "[cellAudio] SDL: %s\n", SDL_GetError());
        return -1;
    }
    out->device = dev;
    out->buffer_frames = AUDIO_OUTPUT_CAPACITY_FRAMES;
    out->period_frames = have.samples;
    out->mix_rate = static_cast<uint32_t>(have.freq);
    out->mix_channels = have.channels;
    out->start_result = 0;
    out->open = true;
    return 0;
}

void sdl_close(AudioOutput *out) {
    if (!out->open) return;
    host_audio_sdl_close(out->device);
    out->open = false;
    out->device = 0;
}

int sdl_padding(AudioOutput *out, uint32_t *frames) {
    if (SDL_GetAudioDeviceStatus(out->device) == SDL_AUDIO_STOPPED) return -1;
    *frames = SDL_GetQueuedAudioSize(out->device) / 8;
    return 0;
}

int sdl_write(AudioOutput *out, const float *frames, uint32_t count) {
    return SDL_QueueAudio(out->device, frames, count * 8) == 0 ? 0 : -1;
}

int sdl_default_endpoint(char *name, size_t size) {
    std::lock_guard<std::mutex> hold(platform_sdl_mutex());
    char *got = nullptr;
    SDL_AudioSpec spec{};
    if (SDL_GetDefaultAudioInfo(&got, &spec, 0) != 0) {
        // The dummy and disk drivers cannot name a default output at all.
        const char *err = SDL_GetError();
        return (err != nullptr && std::strstr(err, "not supported") != nullptr) ? 1 : -1;
    }
    std::snprintf(name, size, "%s", got != nullptr ? got : "");
    SDL_free(got);
    return 0;
}

// SDL keeps per-thread data (its error text) for every thread that calls it; a thread SDL did not
// create must hand it back itself before it ends.
void sdl_thread_done() {
    SDL_TLSCleanup();
}

const AudioOutputOps s_sdl_ops = {sdl_open, sdl_close, sdl_padding, sdl_write, sdl_default_endpoint, sdl_thread_done};

}  // namespace

const AudioOutputOps *audio_sdl_output_ops() {
    return &s_sdl_ops;
}
