// The backend table before the RSX front end exists: there is no register state and no method
// handler to install it in, so the slots stay unreached; the front end's address resolvers are
// answered from the IO map that cellGcmInit builds.
#include "gpu/renderer/backend_slots.h"
#include "libs/gcm/gcm_context.h"
#include "libs/gcm/gcm_frame.h"

void backend_install_table() {}

void backend_remove_table() {}

namespace {

uint32_t resolve_io(uint32_t offset) {
    return cellGcmResolveIO(offset);
}

uint32_t resolve_located(uint32_t location, uint32_t offset) {
    GcmConfigView c = gcm_config();
    if (location != 0) return c.local_address + offset;
    uint32_t ea = cellGcmResolveIO(offset);
    return ea != 0 ? ea : c.local_address + offset;
}

bool offset_is_display(uint32_t) {
    return false;
}

}  // namespace

const SlotFrontEnd slot_front_end_default = {resolve_located, resolve_io, offset_is_display,
                                             cellGcm_flip_request_count};
SlotFrontEnd slot_front_end = slot_front_end_default;
