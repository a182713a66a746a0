// Shared pieces of cellSaveData: the module state, the scratch region, the directory scan, the
// engine and the save-keeping scheme (savedata_store.cpp).
#pragma once

#include "libs/cellGame/param_sfo.h"
#include "libs/cellSaveData/cell_save_data.h"
#include "runtime/ppu/guest_call.h"

#include <cstdint>
#include <string>
#include <vector>

// ---- Guest records ---------------------------------------------------------------------------------

constexpr uint32_t SAVE_SET_LIST_SIZE = 12;
constexpr uint32_t SAVE_SET_BUF_SIZE = 40;
constexpr uint32_t SAVE_DIR_ITEM_SIZE = 48;
constexpr uint32_t SAVE_CB_RESULT_SIZE = 32;
constexpr uint32_t SAVE_LIST_GET_SIZE = 1712;  // the list flows reserve it whole
constexpr uint32_t SAVE_FIXED_LIST_GET_SIZE = 80;
constexpr uint32_t SAVE_LIST_SET_SIZE = 24;
constexpr uint32_t SAVE_FIXED_SET_SIZE = 16;
constexpr uint32_t SAVE_STAT_GET_SIZE = 1712;
constexpr uint32_t SAVE_STAT_SET_SIZE = 16;
constexpr uint32_t SAVE_FILE_STAT_SIZE = 56;
constexpr uint32_t SAVE_FILE_GET_SIZE = 80;
constexpr uint32_t SAVE_FILE_SET_SIZE = 48;
constexpr uint32_t SAVE_DONE_GET_SIZE = 112;
constexpr uint32_t SAVE_SYSTEM_FILE_PARAM_SIZE = 1552;

constexpr uint32_t SAVEDATA_DIRLIST_MAX = 2048;
constexpr uint32_t SAVEDATA_FILELIST_MAX = 2048;
constexpr uint32_t SAVEDATA_FILE_PASSES = 1024;
constexpr uint32_t SAVEDATA_HDD_FREE_KB = 1048576;

// A listed folder: the game's item and the picker's entry.
struct SaveDirItem {
    char name[32];
    char list_param[8];
};

// ---- Module state ------------------------------------------------------------------------------------

// The scratch cursor: each flow resets it, then takes zero-filled records in a fixed order. 0 when
// the record does not fit.
void savedata_scratch_reset();
uint32_t savedata_scratch_take(uint32_t bytes);

SaveDataPicker savedata_picker();
SaveDataReadHook savedata_read_hook();
void savedata_set_cancelled(bool cancelled);
bool savedata_cancelled();

// Tests only: the root of this process, as if PS3_GAMEDATA_ROOT had named gamedata_root.
void savedata_set_gamedata_root_for_tests(const std::string &gamedata_root);

inline bool guest_call_hook_missing() { return guest_call_hook == nullptr; }

// Calls a game callback with (cbResult, get, set) and answers the s32 it left at cbResult + 0; -2
// when no guest call can be made.
int32_t savedata_call(uint32_t func, uint32_t cb, uint32_t get, uint32_t set);

// ---- Names -----------------------------------------------------------------------------------------

// A save folder name the game may give: 1 to 31 characters, no separator, not "." or "..", no
// leading "." (hidden names are ours) and no control character.
bool savedata_dir_name_ok(const std::string &name);
// A file name inside a save: 1 to 12 characters, no separator, not "." or "..", no control
// character (PARAM.PFD keeps one name per line).
bool savedata_file_name_ok(const std::string &name);

// ---- Scan --------------------------------------------------------------------------------------------

struct SaveScan {
    std::vector<SaveDirItem> items;         // sorted, at most the capacity
    std::vector<SaveDataListEntry> entries;  // the same folders, for the picker
    uint32_t found = 0;                     // every listed folder, which may exceed the capacity
};
// Lists the root's saves whose names match prefix ("|"-separated pieces), sorted; hides stubs named
// in PS3_SAVEDATA_HIDE_LOAD when hide_stubs. Keeps the first capacity of them.
void savedata_scan(const std::string &prefix, uint32_t capacity, uint32_t sort_type, uint32_t sort_order,
                   bool hide_stubs, SaveScan *out);
// A folder holding PARAM.SFO and nothing else but PARAM.PFD.
bool savedata_is_stub(const std::string &folder);

// ---- Engine ------------------------------------------------------------------------------------------

// funcList and the choice of one folder (out: at most 63 characters, empty for none). -2 without
// a guest call, else funcList's result; 0 and the cancel flag when cancelled.
int32_t savedata_list_choose(uint32_t func_list, const SaveScan &scan, uint32_t set_buf, bool is_save,
                             uint32_t userdata, std::string *out);
// funcStat, PARAM.SFO and the file passes for one folder; 0 or an entry point's result code.
uint32_t savedata_run(const std::string &name, bool is_save, uint32_t set_buf, uint32_t func_stat,
                      uint32_t func_file, uint32_t userdata);
// funcDone after deleting the named folder; the flow's result code.
uint32_t savedata_delete_dir(const std::string &name, uint32_t func_done, uint32_t userdata);

// ---- The save-keeping scheme -------------------------------------------------------------------------

// One save folder as a flow sees it. Until the first change the flow reads the folder itself; from
// then on it reads and writes the hidden copy.
struct SaveFolder {
    std::string name;  // N
    std::string live;  // <root>/N
    std::string copy;  // <root>/.N.new
    bool writing = false;
    bool committed = false;
};
void savedata_folder_open(SaveFolder *f, const std::string &name);
inline const std::string &savedata_folder_path(const SaveFolder &f) { return f.writing ? f.copy : f.live; }
// Before the first change: makes the copy (links to the folder's files, so nothing is copied until
// written). False when it cannot be made.
bool savedata_folder_begin_write(SaveFolder *f);
// Gives the file at path (inside the copy) an inode of its own, so writing it in place cannot
// reach the committed save. False when that fails.
bool savedata_own_file(const std::string &path);
// Flushes the copy and swaps it in. False (the old save kept) when that fails.
bool savedata_folder_commit(SaveFolder *f);
// Drops the copy of a flow that did not succeed.
void savedata_folder_discard(SaveFolder *f);
// Clears what a dead runner left in the root: a ".N.old" whose N is missing goes back to N, then
// every ".N.new", ".N.old" and ".N.del" is removed. Runs under the entry points' lock.
void savedata_recover(const std::string &root);
// Removes a save folder whole or not at all: renamed to ".N.del", the root flushed, then removed.
// 0, or -1 when it was not removed.
int savedata_remove_folder(const std::string &name);
