// The in-game save picker drawn over the game's picture.
#pragma once

// Main thread, at start-up, before the renderer's device exists. Reads PS3_SAVEDATA_UI ("0": no
// picker) and registers the picker's overlay with the renderer.
void savedata_ui_install(const char *gamedata_root);

// Whether the picker holds the player's input (it is open, or waits for the keys that closed it to
// be released): the input thread then gives the game neutral pads. Any thread.
bool savedata_ui_owns_input();
// Whether the picker's overlay is up and can draw the host quit dialog. Any thread.
bool savedata_ui_ready();
