/*
 * Answers the background-download calls from one atomic flag: Init raises it, Term lowers it, and
 * the remaining calls read it to choose between the not-initialised error and a fixed answer. No
 * download is ever begun.
 */
#include "libs/cellBgdl/cell_bgdl.h"

#include <atomic>

namespace {
std::atomic<bool> s_bgdl_initialised{false};

uint64_t unavailable() {
    return s_bgdl_initialised.load() ? CELL_BGDL_ERROR_NOT_AVAILABLE : CELL_BGDL_ERROR_NOT_INITIALIZED;
}
}  // namespace

SU_ROW(cellBgdlInit_hle) {
    su_log("[cellBGDL] Init()");
    // The exchange tests and sets in one step, so of two Init calls racing on different threads
    // exactly one gets 0.
    if (s_bgdl_initialised.exchange(true)) return CELL_BGDL_ERROR_ALREADY_INITIALIZED;
    return 0;
}

SU_ROW(cellBgdlTerm_hle) {
    su_log("[cellBGDL] Term()");
    s_bgdl_initialised.store(false);
    return 0;
}

SU_ROW(cellBgdlGetInfo_hle) { return unavailable(); }
SU_ROW(cellBgdlPauseDownload_hle) { return unavailable(); }
SU_ROW(cellBgdlResumeDownload_hle) { return unavailable(); }
SU_ROW(cellBgdlCancelDownload_hle) { return unavailable(); }

SU_ROW(cellBgdlGetList_hle) {
    if (!s_bgdl_initialised.load()) return CELL_BGDL_ERROR_NOT_INITIALIZED;
    if (!su_store32(hle_lo32(r5), 0)) return CELL_BGDL_ERROR_NULL;
    return 0;
}

SU_ROW(cellBgdlStartDownload_hle) {
    su_log("[cellBGDL] StartDownload() - stub");
    return s_bgdl_initialised.load() ? CELL_BGDL_ERROR_START : CELL_BGDL_ERROR_NOT_INITIALIZED;
}
