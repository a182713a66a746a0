// cellSaveData: the game's saves as host folders under one root. Each save is a folder
// "<root>/<name>" holding PARAM.SFO, PARAM.PFD and the game's files.
//
// A save is never written in place: a flow's first write, delete or PARAM.SFO store copies the
// folder to the hidden sibling ".<name>.new" and works there; a flow that succeeds flushes the copy
// and swaps it in by renames, one that fails drops it. Deletes rename the folder to ".<name>.del"
// before removing it. Whenever the runner dies, each save is whole: the old one or the new one. The
// next save-data call clears what a dead runner left behind before it reads the root.
//
// Threads: one lock serialises the entry points; each runs on its calling guest thread and calls
// the game's callbacks there. The picker (when installed) blocks that thread until the player
// answers on the frame-clock thread.
#pragma once

#include "host/savedata_ui/savedata_picker.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct PpuContext;

constexpr uint32_t CELL_SAVEDATA_CBRESULT_OK_NEXT = 0;
constexpr uint32_t CELL_SAVEDATA_RESULT_CANCEL = 1;
constexpr uint32_t CELL_SAVEDATA_ERROR_CBRESULT = 0x8002b401u;  // a callback failed or was not made
constexpr uint32_t CELL_SAVEDATA_ERROR_ACCESS_ERROR = 0x8002b402u;  // a file or folder operation failed
constexpr uint32_t CELL_SAVEDATA_ERROR_INTERNAL = 0x8002b403u;  // no memory, no scratch, no caller
constexpr uint32_t CELL_SAVEDATA_ERROR_PARAM = 0x8002b404u;
constexpr uint32_t CELL_SAVEDATA_ERROR_NODATA = 0x8002b40bu;

// The fixed guest range where the records handed to the game's callbacks are built.
constexpr uint32_t SAVEDATA_SCRATCH_BASE = 0x024E0000u;
constexpr uint32_t SAVEDATA_SCRATCH_SIZE = 0x20000u;

// ---- The save picker's seam --------------------------------------------------------------------
// (The listed entry and the picker's signature belong to the picker: savedata_picker.h.)

// Called after every successful file read of a save.
using SaveDataReadHook = void (*)();

// Start-up, once, before the guest runs. A picker set here is asked instead of the one the save
// picker installed (savedata_ui_installed_picker).
void cellSaveData_set_picker(SaveDataPicker picker);
void cellSaveData_set_read_hook(SaveDataReadHook hook);

// ---- Host services -----------------------------------------------------------------------------

// The save root for a game-data root: "<gamedata_root>/dev_hdd0/home/00000001/savedata", or
// "./gamedata/dev_hdd0/home/00000001/savedata" for an empty one. Start-up's migration and the scene
// checkpoint use it too, so they always name the folder the saves are in.
std::string cellSaveData_root_of(const std::string &gamedata_root);
// The root of this process: cellSaveData_root_of(PS3_GAMEDATA_ROOT), decided at first use.
const std::string &cellSaveData_root();

// The runner's tear-down, on its thread: lets the save-data calls in progress (a save in flight)
// finish, waiting up to timeout_ms for them, and starts no new one afterwards (a later call waits
// at its start until the process ends, every save untouched). False, after a line saying so, when
// a call was still running at the time limit.
bool cellSaveData_finish_flows(uint32_t timeout_ms);

// Main thread, at start-up: appends the override rows of cellSaveDataUserAutoLoad,
// cellSaveDataUserAutoSave and cellSaveDataListAutoSave. (cellSaveDataListAutoLoad's comes from
// the generated list.)
void cellSaveData_register_ctx_handlers();

// ---- Main-table rows -------------------------------------------------------------------------------

#define SAVEDATA_HANDLER(name) \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)

SAVEDATA_HANDLER(cellSaveData_set_scratch_region_hle);
SAVEDATA_HANDLER(cellSaveDataListSave2_hle);
SAVEDATA_HANDLER(cellSaveDataListLoad2_hle);
SAVEDATA_HANDLER(cellSaveDataFixedSave2_hle);
SAVEDATA_HANDLER(cellSaveDataFixedLoad2_hle);
// The four context-record names as eight-register rows: shadowed by their override rows, they run
// the same flows with userdata 0.
SAVEDATA_HANDLER(cellSaveDataListAutoLoad_hle);
SAVEDATA_HANDLER(cellSaveDataListAutoSave_hle);
SAVEDATA_HANDLER(cellSaveDataAutoSave2_hle);
SAVEDATA_HANDLER(cellSaveDataAutoLoad2_hle);
SAVEDATA_HANDLER(cellSaveDataDelete2_hle);
SAVEDATA_HANDLER(cellSaveDataFixedDelete_hle);
SAVEDATA_HANDLER(cellSaveDataListDelete_hle);
SAVEDATA_HANDLER(cellSaveDataListSave_hle);
SAVEDATA_HANDLER(cellSaveDataListLoad_hle);
SAVEDATA_HANDLER(cellSaveDataFixedSave_hle);
SAVEDATA_HANDLER(cellSaveDataFixedLoad_hle);
SAVEDATA_HANDLER(cellSaveDataAutoSave_hle);
SAVEDATA_HANDLER(cellSaveDataAutoLoad_hle);
SAVEDATA_HANDLER(cellSaveDataDelete_hle);
SAVEDATA_HANDLER(cellSaveDataUserAutoSave_hle);
// A game calling it by NID gets 0 and nothing registered: override rows are start-up's.
SAVEDATA_HANDLER(cellSaveData_register_ctx_handlers_hle);
SAVEDATA_HANDLER(cellSaveDataUserAutoLoad_hle);

#undef SAVEDATA_HANDLER

// ---- Override rows (the ninth argument, userdata, comes from the caller's stack) ----------------

void cellSaveDataListAutoLoad_ctx(PpuContext *ctx);
void cellSaveDataListAutoSave_ctx(PpuContext *ctx);
void cellSaveDataUserAutoLoad_ctx(PpuContext *ctx);
void cellSaveDataUserAutoSave_ctx(PpuContext *ctx);
