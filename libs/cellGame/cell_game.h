// cellGame, cellGameExec and cellGameRecording: what the game is (title id, title, versions, disc
// or hard-disk game, read from its PARAM.SFO at start-up), where its content lies (guest paths under
// "/dev_hdd0/game" or "/dev_bdvd/PS3_GAME"), whether its game-data folders exist (host folders
// under the content root), leaving the game (the process ends) and a recording stub.
//
// Threads: the title record is filled on the main thread before any guest thread exists; the
// firmware rows may run on any guest thread and take the library's lock.
#pragma once

#include <cstdint>

constexpr const char *CELL_GAME_DEFAULT_TITLE_ID = "BLES00000";

constexpr uint32_t CELL_GAME_ERROR_PARAM = 0x8002cb07u;
constexpr uint32_t CELL_HDDGAME_ERROR_CBRESULT = 0x8002ba01u;
constexpr uint32_t CELL_HDDGAME_ERROR_PARAM = 0x8002ba04u;
constexpr uint32_t CELL_GAME_EINVAL = 0x80010002u;
constexpr uint32_t CELL_GAME_ENOENT = 0x80010006u;
constexpr uint32_t CELL_GAMERECORDING_ERROR_NOT_INITIALIZED = 0x80610701u;
constexpr uint32_t CELL_GAMERECORDING_ERROR_ALREADY_INITIALIZED = 0x80610702u;
constexpr uint32_t CELL_GAMERECORDING_ERROR_PARAM = 0x80610703u;

// The cellGame scratch block in guest memory, for the records handed to the game's stat callback:
// the callback result, the get record, and the set record placed after the get record's last field.
constexpr uint32_t CELL_GAME_SCRATCH = 0x02520000u;
constexpr uint32_t CELL_GAME_STAT_RESULT = CELL_GAME_SCRATCH;
constexpr uint32_t CELL_GAME_STAT_GET = CELL_GAME_SCRATCH + 0x20;
constexpr uint32_t CELL_GAME_STAT_SET = CELL_GAME_SCRATCH + 0x1320;
constexpr uint32_t CELL_GAME_STAT_SET_SIZE = 0x20;
constexpr uint32_t CELL_GAME_SCRATCH_CLEAR = CELL_GAME_STAT_SET + CELL_GAME_STAT_SET_SIZE - CELL_GAME_SCRATCH;

// ---- Host services -----------------------------------------------------------------------------

// Reads TITLE_ID, CATEGORY, TITLE, VERSION, PS3_SYSTEM_VER and APP_VER, each on its own, so a
// damaged record hides only itself. A file without a title id keeps the current one and prints
// "[cellGame] PARAM.SFO not read ('%s'); keeping title id '%s'\n" on standard error.
void cellGame_init_from_paramsfo(const char *path);
void cellGame_set_title_id(const char *id);     // at most 63 characters; null: nothing
void cellGame_set_title(const char *title);     // at most 255 characters; null: nothing
const char *cellGame_get_title_id();
const char *cellGame_get_title();
// The title id when the game is a hard-disk game (CATEGORY "HG") and the id is not empty, else null.
const char *cellGame_get_hdd_title_id();
// Sets the content root (at most 127 characters; null: nothing) and marks it decided.
void cellGame_set_content_path(const char *path);
// The content root, deciding it on first use: "%s/game" of PS3_HDD0_ROOT, else of the guest path
// root when that is not ".", else "./gamedata/dev_hdd0/game".
const char *cellGame_content_root();
const char *cellGame_get_version();
const char *cellGame_get_app_version();
// Free space of the content root's volume in KiB (0x7FFFFFFF from 2 TiB on; 0 when unknown).
uint32_t cellGame_free_kb();

// ---- Main-table rows -------------------------------------------------------------------------------

#define GAME_HANDLER(name) \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

// The host services as rows for a game that calls them by NID. Rows taking host paths
// (init_from_paramsfo, set_content_path) change nothing and answer 0 after one line; the setters
// read guest text; the getters copy their text into the guest buffer r3 of r4 bytes (cut to r4 - 1
// bytes and NUL ended, empty for no hard-disk title) and answer its full length, or 0 with nothing written.
GAME_HANDLER(cellGame_set_title_id_hle);
GAME_HANDLER(cellGame_set_title_hle);
GAME_HANDLER(cellGame_get_title_hle);
GAME_HANDLER(cellGame_set_content_path_hle);
GAME_HANDLER(cellGame_init_from_paramsfo_hle);
GAME_HANDLER(cellGame_get_title_id_hle);
GAME_HANDLER(cellGame_get_hdd_title_id_hle);
GAME_HANDLER(cellGameBootCheck_hle);
GAME_HANDLER(cellGameContentPermit_hle);
GAME_HANDLER(cellGameDataCheck_hle);
GAME_HANDLER(cellGameDataCheckCreate2_hle);
GAME_HANDLER(cellGameDataCheckCreate_hle);
GAME_HANDLER(cellHddGameCheck_hle);
GAME_HANDLER(cellGameSetParamString_hle);
GAME_HANDLER(cellGameGetParamInt_hle);
GAME_HANDLER(cellGameGetParamString_hle);
GAME_HANDLER(cellGameCreateGameData_hle);
GAME_HANDLER(cellGameDeleteGameData_hle);
GAME_HANDLER(cellGameGetSizeKB_hle);
GAME_HANDLER(cellGameGetLocalWebContentPath_hle);
GAME_HANDLER(cellGameContentErrorDialog_hle);
GAME_HANDLER(cellGameSetExitParam_hle);
GAME_HANDLER(cellGameGetExitParam_hle);
GAME_HANDLER(cellGameExitToShelf_hle);
GAME_HANDLER(cellGameGetBootGameInfo_hle);
GAME_HANDLER(cellGameRecordingInit_hle);
GAME_HANDLER(cellGameRecordingEnd_hle);
GAME_HANDLER(cellGameRecordingStart_hle);
GAME_HANDLER(cellGameRecordingStop_hle);
GAME_HANDLER(cellGameRecordingPause_hle);
GAME_HANDLER(cellGameRecordingResume_hle);
GAME_HANDLER(cellGameRecordingIsRecording_hle);
GAME_HANDLER(cellGameRecordingGetDuration_hle);

#undef GAME_HANDLER
