/*
 * Opens and closes the default SDL output under the shared SDL lock, with each successful open
 * holding one audio subsystem reference that the matching close gives back.
 */
#include "host/audio/sdl_audio_lock.h"

#include "platform/platform_sdl_lock.h"

#include <mutex>

SDL_AudioDeviceID host_audio_sdl_open(uint16_t samples, SDL_AudioSpec *have, int *init_rc) {
    std::lock_guard<std::mutex> hold(platform_sdl_mutex());
    // The runner handles termination signals itself; SDL must not take them over.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    *init_rc = SDL_InitSubSystem(SDL_INIT_AUDIO);
    if (*init_rc != 0) return 0;
    SDL_AudioSpec want{};
    want.freq = 48000;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = samples;
    want.callback = nullptr;
    *have = SDL_AudioSpec{};
    // No changes are allowed (the last 0), so SDL converts instead of granting another format.
    SDL_AudioDeviceID dev = SDL_OpenAudioDevice(nullptr, 0, &want, have, 0);
    if (dev == 0) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return 0;
    }
    // SDL opens devices paused; queued audio would never drain without this.
    SDL_PauseAudioDevice(dev, 0);
    return dev;
}

void host_audio_sdl_close(SDL_AudioDeviceID dev) {
    std::lock_guard<std::mutex> hold(platform_sdl_mutex());
    SDL_CloseAudioDevice(dev);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}
