// The in-game save picker drawn over the game's picture.
#pragma once

// Main thread, at start-up, before the renderer's device exists. Reads PS3_SAVEDATA_UI ("0": no
// picker) and registers the picker's overlay with the renderer.
void savedata_ui_install(const char *gamedata_root);
