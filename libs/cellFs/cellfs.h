// cellFs on host files: the override rows start-up registers.
#pragma once

// Main thread, at start-up, after the runtime overrides and before the LV2 table; with the game
// archive overlay active its wrapper rows come first.
void cellfs_register();
