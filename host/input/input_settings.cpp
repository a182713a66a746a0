// The settings in force when the launcher's environment and player.ini disagree: the environment
// wins when it holds a valid value.
#include "host/input/input.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<int> s_fsr3_refusal_printed{0};

}  // namespace

std::u16string player_frame_gen_effective(const PlayerSettings *settings) {
    const char *env = std::getenv("PS3_FRAME_GEN");
    std::u16string value = settings->frame_gen;
    // Only the first four characters would fit the value: a longer one is none of the choices.
    if (env != nullptr && strnlen(env, 5) <= 4 && (std::strcmp(env, "off") == 0 || std::strcmp(env, "fsr3") == 0))
        value = settings_utf16(env);
    if (value == u"fsr3") {
        // Refusing would stop start-up, and a player.ini that asks for fsr3 could then never start.
        if (s_fsr3_refusal_printed.exchange(1) == 0)
            std::fprintf(stderr, "[fsr3] frame generation is not available on this system; running without it\n");
        return u"off";
    }
    return value;
}

std::u16string player_button_prompts_effective(const PlayerSettings *settings) {
    std::u16string fallback = button_prompts_normalize(settings->button_prompts, u"auto");
    const char *env = std::getenv("PS3_BUTTON_PROMPTS");
    if (env != nullptr) {
        size_t n = strnlen(env, 32);
        if (n >= 1 && n <= 31) {
            // A value naming no family leaves the player's own choice in force.
            std::u16string value = button_prompts_normalize(settings_utf16(env), u"");
            if (!value.empty()) return value;
        }
    }
    return fallback;
}
