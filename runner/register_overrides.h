// The HLE override rows of every module, registered in one fixed order: the override table's first
// matching row wins, so the order decides which module serves a NID that several name.
#pragma once

// Main thread, at start-up, before any guest thread exists: before cellFs and the LV2 table, whose
// rows of the same NIDs these shadow.
void ppu_hle_register_overrides();
