/*
 * Answers the second-display calls from one atomic flag that Init sets and End clears. Start, Stop
 * and IsConnected only report whether it is set. Touch data also needs it and comes back as 36
 * zero bytes, while the memory query works without it.
 */
#include "libs/cellSubdisplay/cell_subdisplay.h"

#include <atomic>

namespace {
std::atomic<bool> s_sub_initialised{false};

uint64_t when_initialised() { return s_sub_initialised.load() ? 0 : CELL_SUBDISPLAY_ERROR_NOT_INITIALIZED; }
}  // namespace

SU_ROW(cellSubdisplayInit_hle) {
    su_log("[cellSubdisplay] Init()");
    if (s_sub_initialised.exchange(true)) return CELL_SUBDISPLAY_ERROR_ALREADY_INITIALIZED;
    return 0;
}

SU_ROW(cellSubdisplayEnd_hle) {
    su_log("[cellSubdisplay] End()");
    // Clears unconditionally, so End without Init also answers 0.
    s_sub_initialised.store(false);
    return 0;
}

SU_ROW(cellSubdisplayStart_hle) {
    su_log("[cellSubdisplay] Start()");
    return when_initialised();
}

SU_ROW(cellSubdisplayStop_hle) {
    su_log("[cellSubdisplay] Stop()");
    return when_initialised();
}

SU_ROW(cellSubdisplayGetRequiredMemory_hle) {
    if (!su_store32(hle_lo32(r3), 0x00100000u)) return CELL_SUBDISPLAY_ERROR_NULL;
    return 0;
}

SU_ROW(cellSubdisplayGetTouchData_hle) {
    if (!s_sub_initialised.load()) return CELL_SUBDISPLAY_ERROR_NOT_INITIALIZED;
    if (!su_zero(hle_lo32(r3), 36)) return CELL_SUBDISPLAY_ERROR_NULL;
    return 0;
}

SU_ROW(cellSubdisplayIsConnected_hle) { return when_initialised(); }
