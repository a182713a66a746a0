// The in-game save picker drawn over the game's picture, and the host overlay that also draws the
// host quit dialog and the information panel.
//
// Threads: the guest thread that called cellSaveData blocks in savedata_ui_pick; the frame-clock
// thread runs the four overlay callbacks (init, record, message hook, shutdown) and answers it;
// the input thread asks savedata_ui_owns_input and savedata_ui_ready from its own thread.
#pragma once

#include "host/savedata_ui/savedata_picker.h"

#include <cstddef>
#include <cstdint>

struct GfxDevice;
struct GfxQueue;
struct GfxCommandList;
struct GfxResource;
struct HostOverlayFrameInfo;

// Main thread, at start-up, before the renderer's device exists. game_folder (may be null or
// empty) is where the game's own icon lives. Reads PS3_SAVEDATA_UI (first character "0": no
// picker), registers the overlay with the renderer and installs the picker, which cellSaveData
// then asks for (savedata_ui_installed_picker).
void savedata_ui_install(const char *game_folder);

// Whether the picker holds the player's input (it is open, or waits for the keys that closed it to
// be released): the input thread then gives the game neutral pads. Any thread.
bool savedata_ui_owns_input();
// Whether the overlay is up and can draw (the host quit dialog may be offered). Any thread.
bool savedata_ui_ready();

// A SaveDataPicker: blocks until the player answers. 1 chosen (out holds the folder name), 0
// cancelled, -1 no picker available (the game's own choice is taken). Concurrent picks wait for
// each other. new_dir_name is not used: only the listed entries are offered.
int32_t savedata_ui_pick(int32_t is_save, const SaveDataListEntry *entries, uint32_t count, int32_t focus,
                         const char *new_dir_name, char *out, size_t out_size);
// Answers the open pick with the focused entry, or as cancelled; nothing once it was answered.
void savedata_ui_confirm();
void savedata_ui_cancel();
// At the tear-down, before the save calls in flight are let finish: answers an open pick as
// cancelled and refuses every later one (-1), so no save call waits for a player who is gone.
void savedata_ui_close();

// The host overlay's callbacks (HostOverlayOps), on the frame-clock thread.
int savedata_overlay_init(uint64_t context, GfxDevice *device, GfxQueue *queue, uint32_t render_width,
                          uint32_t render_height, uint32_t output_width, uint32_t output_height);
int savedata_overlay_record(uint64_t context, GfxCommandList *list, GfxResource *target, uint32_t parity,
                            const HostOverlayFrameInfo *info);
int savedata_overlay_message(uint64_t context, uint32_t message, uint64_t wparam, int64_t lparam);
void savedata_overlay_shutdown(uint64_t context);

// The row (0..), confirm button (-1), cancel button (-2) or nothing (-3) under a point of the game
// window's client area, by the layout of the last picker frame. Frame-clock thread.
int32_t savedata_ui_hit_test(int32_t x, int32_t y);
