// Opening SDL's audio output, shared by cellAudio's mixer and the movie engine, which each open
// devices of their own on their own threads. Every SDL audio init, quit, open and close runs under
// platform_sdl_mutex(), the lock of every SDL subsystem call that is not thread-safe.
// (A thread SDL did not create keeps SDL's per-thread data until it calls SDL_TLSCleanup.)
#pragma once

#include <SDL.h>

#include <cstdint>

// Starts the audio subsystem and opens the default output for 48 kHz float stereo with no callback
// (fed by SDL_QueueAudio), samples frames a period, and unpauses it; all under
// platform_sdl_mutex(). The device, with *have as SDL granted it; or 0, with SDL_GetError() telling
// why. *init_rc is SDL_InitSubSystem's result: non-zero when the subsystem did not start, zero when
// the device did not open (the subsystem is then quit again).
SDL_AudioDeviceID host_audio_sdl_open(uint16_t samples, SDL_AudioSpec *have, int *init_rc);

// Closes a device host_audio_sdl_open opened and quits the audio subsystem once for it, under
// platform_sdl_mutex().
void host_audio_sdl_close(SDL_AudioDeviceID dev);
