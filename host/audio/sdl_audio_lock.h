// The one lock around SDL's audio subsystem calls that are not thread-safe in SDL 2.26: the
// subsystem's init and quit (a reference count) and opening and closing devices (the device-id
// table). cellAudio's mixer and the movie engine each open devices of their own on their own
// threads; both hold this mutex around every such call and never around anything that waits.
// (A thread SDL did not create keeps SDL's per-thread data until it calls SDL_TLSCleanup.)
#pragma once

#include <SDL.h>

#include <cstdint>
#include <mutex>

std::mutex &host_audio_sdl_mutex();

// Starts the audio subsystem and opens the default output for 48 kHz float stereo with no callback
// (fed by SDL_QueueAudio), samples frames a period, and unpauses it; all under
// host_audio_sdl_mutex(). The device, with *have as SDL granted it; or 0, with SDL_GetError() telling
// why. *init_rc is SDL_InitSubSystem's result: non-zero when the subsystem did not start, zero when
// the device did not open (the subsystem is then quit again).
SDL_AudioDeviceID host_audio_sdl_open(uint16_t samples, SDL_AudioSpec *have, int *init_rc);
