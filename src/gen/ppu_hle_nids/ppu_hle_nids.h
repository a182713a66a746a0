// The generated registration list of firmware handlers (tools/gen_hle_nids.py writes
// ppu_hle_nids.cpp from tools/hle_nids.list), and the start-up step that runs it.
#pragma once

// Registers every main row of the list into the HLE main table.
void ppu_hle_register_all();
// Fills the main table from the generated list and warns when it stays empty.
void ppu_hle_init();
