// The HLE override rows of every module, registered in one fixed order: the override table's first
// matching row wins, so the order decides which module serves a NID that several name.
#pragma once

// Main thread, at start-up, before any guest thread exists: before cellFs and the LV2 table, whose
// rows of the same NIDs these shadow.
void ppu_hle_register_overrides();

// The override rows above, then every module's registration in start-up's order: cellFs, the core's
// hooks into the GCM front end and the online client (before the LV2 table they add rows and
// answers to), the LV2 table, the game's trophy set (and, with QJ_SESSION, the session bridge),
// cellSail's movie rows, SPURS. Main thread, at start-up, after the function table and the main
// HLE table are made; the real start-up and the guest runner both call it.
void runner_register_modules();
