// The save picker as cellSaveData meets it: one listed save, the picker's signature, and the picker
// savedata_ui_install installed, which cellSaveData asks for when a list flow lets the player
// choose.
#pragma once

#include <cstddef>
#include <cstdint>

// One listed save, handed to the picker.
struct SaveDataListEntry {
    char dir_name[32];      // NUL-terminated
    char title[128];
    char sub_title[128];
    char detail[1024];
    char list_param[8];
    int64_t mtime;          // of the folder, seconds since 1970; 0 when unknown
    uint32_t size_kb;       // the folder's files, rounded up to whole KiB
    char host_path[1024];
};

// Asks the player: is_save, the listed entries, their count, the focused index (or -1), the new
// save's folder name (null when none). Above 0: chosen, out (out_size bytes, always 32) holds the
// folder name; 0: cancelled; below 0: no picker available (the game's own choice is taken). Blocks
// the calling guest thread until the player answers.
using SaveDataPicker = int32_t (*)(int32_t is_save, const SaveDataListEntry *entries, uint32_t count,
                                   int32_t focus, const char *new_dir_name, char *out, size_t out_size);

// savedata_ui_pick once savedata_ui_install has installed the picker (it stays installed), null
// before and when the install installed none. Any thread.
SaveDataPicker savedata_ui_installed_picker();
