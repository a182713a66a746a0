// The backend table before the RSX front end exists: there is no register state and no method
// handler to install it in, so the slots stay unreached; the front end's address resolvers are
// answered from the IO map that cellGcmInit builds.
#include "gpu/renderer/backend_slots.h"
#include "libs/gcm/gcm_context.h"
#include "libs/gcm/gcm_frame.h"

void backend_install_table() {}

void backend_remove_table() {}

uint32_t slot_resolve_io(uint32_t offset) {
    return cellGcmResolveIO(offset);
}

uint32_t slot_resolve_located(uint32_t location, uint32_t offset) {
    GcmConfigView c = gcm_config();
    if (location != 0) return c.local_address + offset;
    uint32_t ea = cellGcmResolveIO(offset);
    return ea != 0 ? ea : c.local_address + offset;
}

bool slot_offset_is_display(uint32_t) {
    return false;
}

uint32_t slot_flip_request_count() {
    return cellGcm_flip_request_count();
}
