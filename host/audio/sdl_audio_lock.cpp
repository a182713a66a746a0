#include "host/audio/sdl_audio_lock.h"

std::mutex &host_audio_sdl_mutex() {
    static std::mutex m;
    return m;
}
