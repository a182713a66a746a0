// cellGame: the title record that start-up fills from the game's PARAM.SFO and that cellGame,
// cellSaveData and the start-up read. Filled on the main thread before any guest thread exists;
// read without a lock afterwards.
#pragma once

constexpr const char *CELL_GAME_DEFAULT_TITLE_ID = "BLES00000";

// Reads TITLE_ID, CATEGORY, TITLE, VERSION, PS3_SYSTEM_VER and APP_VER. A file that cannot be
// read keeps the defaults and prints "[cellGame] PARAM.SFO not read ('%s'); keeping title id
// '%s'\n"; keys the file lacks keep their previous values.
void cellGame_init_from_paramsfo(const char *path);
// The current title id (CELL_GAME_DEFAULT_TITLE_ID until a PARAM.SFO supplied one).
const char *cellGame_get_title_id();
// The title id when the game's CATEGORY was "HG" (a hard-disk game) and the id is not empty, else
// null.
const char *cellGame_get_hdd_title_id();
const char *cellGame_get_category();
const char *cellGame_get_title();
const char *cellGame_get_version();
const char *cellGame_get_system_version();
const char *cellGame_get_app_version();
