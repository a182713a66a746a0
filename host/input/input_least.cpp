// The input runtime before it exists: the configuration is loaded (so a bad PS3_PLAYER_CONFIG still
// stops start-up) but no input thread runs and no pad is offered to the game.
#include "host/input/input.h"

#include <cstdio>
#include <cstdlib>

bool input_init() {
    const char *named = std::getenv("PS3_PLAYER_CONFIG");
    bool explicit_path = named != nullptr && named[0] != '\0';
    std::string path = explicit_path ? std::string(named) : player_ini_path();
    PlayerSettings settings;
    player_settings_init(&settings);
    bool loaded = player_ini_load(&settings, path, nullptr);
    player_settings_destroy(&settings);
    // An unreadable player.ini was already reported by start-up and replaced by the defaults; only
    // a file the launcher named on purpose is fatal.
    if (!loaded && explicit_path) {
        std::fprintf(stderr, "[input] config failed\n");
        return false;
    }
    return true;
}

void input_shutdown() {}

// No replay runs before the input runtime exists.
int cellPad_replay_position() {
    return -1;
}
