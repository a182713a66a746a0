/*
 * Keeps one process-wide initialised flag and refuses each export: a start after initialisation
 * passes the "not available" code to the finish callback and returns it too.
 */
#include "libs/cellPhotoExport/cell_photo_export.h"

#include <atomic>

namespace {
std::atomic<bool> s_photo_export_initialised{false};
}  // namespace

SU_ROW(cellPhotoExportInit_hle) {
    su_log("[cellPhotoExport] Init()");
    // Exchange tests and sets in one step, so of two racing calls only one gets 0.
    if (s_photo_export_initialised.exchange(true)) return CELL_PHOTO_EXPORT_ERROR_ALREADY_INITIALIZED;
    return 0;
}

SU_ROW(cellPhotoExportEnd_hle) {
    su_log("[cellPhotoExport] End()");
    s_photo_export_initialised.store(false);
    return 0;
}

SU_ROW(cellPhotoExportStart_hle) {
    su_log("[cellPhotoExport] Start() - not supported");
    if (!s_photo_export_initialised.load()) return CELL_PHOTO_EXPORT_ERROR_NOT_INITIALIZED;
    su_run_finish_callback(hle_lo32(r4), CELL_PHOTO_EXPORT_ERROR_NOT_AVAILABLE, hle_lo32(r5), 0);
    return CELL_PHOTO_EXPORT_ERROR_NOT_AVAILABLE;
}
