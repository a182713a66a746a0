// cellPhotoExport: exporting pictures to the console's library, which is never available.
#pragma once

#include "libs/cellSysutil/sysutil_guest.h"

constexpr uint32_t CELL_PHOTO_EXPORT_ERROR_NOT_INITIALIZED = 0x80610801u;
constexpr uint32_t CELL_PHOTO_EXPORT_ERROR_ALREADY_INITIALIZED = 0x80610802u;
constexpr uint32_t CELL_PHOTO_EXPORT_ERROR_NOT_AVAILABLE = 0x80610805u;

SU_ROW_DECL(cellPhotoExportInit_hle);
SU_ROW_DECL(cellPhotoExportEnd_hle);
SU_ROW_DECL(cellPhotoExportStart_hle);
