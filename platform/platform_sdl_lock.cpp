/*
 * Hands all callers one shared mutex.
 */
#include "platform/platform_sdl_lock.h"

std::mutex &platform_sdl_mutex() {
    // Built on the first call, exactly once even if threads race.
    static std::mutex m;
    return m;
}
