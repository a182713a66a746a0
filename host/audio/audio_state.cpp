// The state shared by cellAudio and the mixing thread, and the AUDIO_DEBUG switch both print under.
#include "host/audio/audio_state.h"

#include <cstdlib>
#include <cstring>

AudioState g_audio;

bool audio_debug_on() {
    static std::atomic<int> cache{-1};
    int v = cache.load(std::memory_order_relaxed);
    if (v < 0) {
        const char *s = std::getenv("AUDIO_DEBUG");
        v = (s != nullptr && *s != '\0' && std::strcmp(s, "0") != 0) ? 1 : 0;
        cache.store(v, std::memory_order_relaxed);
    }
    return v != 0;
}
