// The runtime overrides before they exist: no rows, so every NID goes to the main table.
#include "runtime/hle/hle_overrides.h"

void ppu_hle_register_overrides() {}
