/*
 * Keeps one process-wide initialised flag and refuses each import: a start after initialisation
 * passes the "not available" code to the finish callback and returns it too.
 */
#include "libs/cellPhotoImport/cell_photo_import.h"

#include <atomic>

namespace {
std::atomic<bool> s_photo_import_initialised{false};
}  // namespace

SU_ROW(cellPhotoImportInit_hle) {
    su_log("[cellPhotoImport] Init()");
    if (s_photo_import_initialised.exchange(true)) return CELL_PHOTO_IMPORT_ERROR_ALREADY_INITIALIZED;
    return 0;
}

SU_ROW(cellPhotoImportEnd_hle) {
    su_log("[cellPhotoImport] End()");
    s_photo_import_initialised.store(false);
    return 0;
}

SU_ROW(cellPhotoImportStart_hle) {
    su_log("[cellPhotoImport] Start() - not supported");
    // Without initialisation the call ends here, and the finish callback is not run.
    if (!s_photo_import_initialised.load()) return CELL_PHOTO_IMPORT_ERROR_NOT_INITIALIZED;
    su_run_finish_callback(hle_lo32(r3), CELL_PHOTO_IMPORT_ERROR_NOT_AVAILABLE, 0, hle_lo32(r4));
    return CELL_PHOTO_IMPORT_ERROR_NOT_AVAILABLE;
}
