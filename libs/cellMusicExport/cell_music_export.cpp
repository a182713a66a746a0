/*
 * Keeps one atomic flag that Init sets and End clears, and that Start and GetProgress require
 * before they do their work.
 */
#include "libs/cellMusicExport/cell_music_export.h"

#include <atomic>

namespace {
std::atomic<bool> s_music_export_initialised{false};
}  // namespace

SU_ROW(cellMusicExportInit_hle) {
    su_log("[cellMusicExport] Init()");
    // Test and set in one step, so only one of two racing calls succeeds.
    if (s_music_export_initialised.exchange(true)) return CELL_MUSIC_EXPORT_ERROR_ALREADY_INITIALIZED;
    return 0;
}

SU_ROW(cellMusicExportEnd_hle) {
    su_log("[cellMusicExport] End()");
    s_music_export_initialised.store(false);
    return 0;
}

SU_ROW(cellMusicExportStart_hle) {
    su_log("[cellMusicExport] Start() - not supported");
    if (!s_music_export_initialised.load()) return CELL_MUSIC_EXPORT_ERROR_NOT_INITIALIZED;
    // The game learns of the failure twice: through this callback, then from the return value.
    su_run_finish_callback(hle_lo32(r4), CELL_MUSIC_EXPORT_ERROR_NOT_AVAILABLE, hle_lo32(r5), 0);
    return CELL_MUSIC_EXPORT_ERROR_NOT_AVAILABLE;
}

SU_ROW(cellMusicExportGetProgress_hle) {
    if (!s_music_export_initialised.load()) return CELL_MUSIC_EXPORT_ERROR_NOT_INITIALIZED;
    // Progress is always 0.
    if (!su_store32(hle_lo32(r3), 0)) return CELL_MUSIC_EXPORT_ERROR_NULL;
    return 0;
}
