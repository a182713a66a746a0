// The movie's sound device on SDL2: a device of its own per movie, 48 kHz float stereo with no
// callback, fed by SDL_QueueAudio. Its position is what SDL has taken from the queue. SDL 2.26's
// subsystem init and quit and its device open and close are not thread-safe (cellAudio's mixer
// opens its own device on another thread), so each runs under platform_sdl_mutex().
//
// SDL's dummy driver opens only one device at a time: beside cellAudio the movie then runs silent
// on its own clock.
//
// Open and close run on the movie's audio thread, which SDL did not create: SDL keeps its
// per-thread data (the error text) until the thread calls SDL_TLSCleanup, so the device's last call
// on the thread (a failed open, or the close) ends with it.
#include "host/movie/movie_engine.h"

#include "host/audio/sdl_audio_lock.h"

#include <SDL.h>

namespace {

constexpr uint16_t MOVIE_DEVICE_PERIOD = 512;

uint64_t sdl_open(uint32_t *period_frames) {
    static_assert(MOVIE_AUDIO_RATE == 48000, "the shared device open plays 48 kHz");
    SDL_AudioSpec have{};
    int init_rc = 0;
    SDL_AudioDeviceID dev = host_audio_sdl_open(MOVIE_DEVICE_PERIOD, &have, &init_rc);
    if (dev == 0) {
        SDL_TLSCleanup();
        return 0;
    }
    *period_frames = have.samples != 0 ? have.samples : MOVIE_DEVICE_PERIOD;
    return dev;
}

int sdl_queue(uint64_t dev, const void *data, uint32_t bytes) {
    return SDL_QueueAudio(static_cast<SDL_AudioDeviceID>(dev), data, bytes) == 0 ? 0 : -1;
}

uint32_t sdl_queued(uint64_t dev) {
    return SDL_GetQueuedAudioSize(static_cast<SDL_AudioDeviceID>(dev));
}

void sdl_pause(uint64_t dev, int paused) {
    SDL_PauseAudioDevice(static_cast<SDL_AudioDeviceID>(dev), paused);
}

void sdl_clear(uint64_t dev) {
    SDL_ClearQueuedAudio(static_cast<SDL_AudioDeviceID>(dev));
}

void sdl_close(uint64_t dev) {
    host_audio_sdl_close(static_cast<SDL_AudioDeviceID>(dev));
    SDL_TLSCleanup();
}

const MovieAudioOutOps s_sdl = {sdl_open, sdl_queue, sdl_queued, sdl_pause, sdl_clear, sdl_close};

}  // namespace

const MovieAudioOutOps &movie_sdl_audio_out() {
    return s_sdl;
}
