// The one lock around SDL's audio subsystem calls that are not thread-safe in SDL 2.26: the
// subsystem's init and quit (a reference count) and opening and closing devices (the device-id
// table). cellAudio's mixer and the movie engine each open devices of their own on their own
// threads; both hold this mutex around every such call and never around anything that waits.
// (A thread SDL did not create keeps SDL's per-thread data until it calls SDL_TLSCleanup.)
#pragma once

#include <mutex>

std::mutex &host_audio_sdl_mutex();
