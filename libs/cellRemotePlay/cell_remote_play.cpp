/*
 * Holds one atomic flag, set by Init and cleared by End. The availability and status rows fail
 * while it is clear; afterwards both answer 0, and the status row also stores a zero word at the
 * caller's address.
 */
#include "libs/cellRemotePlay/cell_remote_play.h"

#include <atomic>

namespace {
std::atomic<bool> s_remote_initialised{false};
}  // namespace

SU_ROW(cellRemotePlayInit_hle) {
    su_log("[cellRemotePlay] Init()");
    if (s_remote_initialised.exchange(true)) return CELL_REMOTEPLAY_ERROR_ALREADY_INITIALIZED;
    return 0;
}

SU_ROW(cellRemotePlayEnd_hle) {
    su_log("[cellRemotePlay] End()");
    s_remote_initialised.store(false);
    return 0;
}

SU_ROW(cellRemotePlayIsAvailable_hle) {
    return s_remote_initialised.load() ? 0 : CELL_REMOTEPLAY_ERROR_NOT_INITIALIZED;
}

SU_ROW(cellRemotePlayGetStatus_hle) {
    if (!s_remote_initialised.load()) return CELL_REMOTEPLAY_ERROR_NOT_INITIALIZED;
    if (!su_store32(hle_lo32(r3), 0)) return CELL_REMOTEPLAY_ERROR_NULL;
    return 0;
}
