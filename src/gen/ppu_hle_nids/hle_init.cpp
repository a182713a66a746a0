/*
 * Registers the handlers first, so the emptiness check sees the result.
 */
#include "src/gen/ppu_hle_nids/ppu_hle_nids.h"

#include "runtime/hle/hle.h"

void ppu_hle_init() {
    ppu_hle_register_all();
    ppu_hle_warn_if_empty();
}
