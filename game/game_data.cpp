/*
 * Keeps one shared table, which game_data_set overwrites by copy.
 */
#include "game/game_data.h"

namespace {
GameData s_game_data;
}

const GameData &game_data() { return s_game_data; }

void game_data_set(const GameData &data) { s_game_data = data; }
