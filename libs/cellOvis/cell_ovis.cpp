/*
 * Answers the guest's overlay calls from one initialised flag and one id counter, both used under
 * a single mutex. Until Init succeeds, and again after Term, the calls other than those two return
 * the not-initialised error.
 */
#include "libs/cellOvis/cell_ovis.h"

#include <mutex>

namespace {

struct OvisState {
    std::mutex lock;
    bool initialised = false;
    uint32_t next_id = 1;
};

OvisState s_ovis;

// Call with the lock held. The flag is checked before the store, so an uninitialised library
// leaves guest memory alone.
uint64_t stored_or_error(uint32_t addr, uint32_t value) {
    if (!s_ovis.initialised) return CELL_OVIS_ERROR_NOT_INITIALIZED;
    if (!su_store32(addr, value)) return CELL_OVIS_ERROR_NULL;
    return 0;
}

}  // namespace

SU_ROW(cellOvisInit_hle) {
    su_log("[cellOvis] Init()");
    std::lock_guard<std::mutex> hold(s_ovis.lock);
    if (s_ovis.initialised) return CELL_OVIS_ERROR_ALREADY_INITIALIZED;
    s_ovis.initialised = true;
    s_ovis.next_id = 1;
    return 0;
}

SU_ROW(cellOvisTerm_hle) {
    su_log("[cellOvis] Term()");
    std::lock_guard<std::mutex> hold(s_ovis.lock);
    // Term succeeds whether or not Init ran.
    s_ovis.initialised = false;
    return 0;
}

SU_ROW(cellOvisGetOverlayTableSize_hle) {
    std::lock_guard<std::mutex> hold(s_ovis.lock);
    return stored_or_error(hle_lo32(r4), 0);
}

SU_ROW(cellOvisCreateOverlay_hle) {
    std::lock_guard<std::mutex> hold(s_ovis.lock);
    uint64_t rc = stored_or_error(hle_lo32(r5), s_ovis.next_id);
    // A refused store uses up no id.
    if (rc == 0) ++s_ovis.next_id;
    return rc;
}

SU_ROW(cellOvisDestroyOverlay_hle) {
    std::lock_guard<std::mutex> hold(s_ovis.lock);
    return s_ovis.initialised ? 0 : CELL_OVIS_ERROR_NOT_INITIALIZED;
}

SU_ROW(cellOvisInvalidateOverlay_hle) {
    std::lock_guard<std::mutex> hold(s_ovis.lock);
    return s_ovis.initialised ? 0 : CELL_OVIS_ERROR_NOT_INITIALIZED;
}
