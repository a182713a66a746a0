// cellPhotoImport: importing pictures from the console's library, which is never available.
#pragma once

#include "libs/cellSysutil/sysutil_guest.h"

constexpr uint32_t CELL_PHOTO_IMPORT_ERROR_NOT_INITIALIZED = 0x80610901u;
constexpr uint32_t CELL_PHOTO_IMPORT_ERROR_ALREADY_INITIALIZED = 0x80610902u;
constexpr uint32_t CELL_PHOTO_IMPORT_ERROR_NOT_AVAILABLE = 0x80610905u;

SU_ROW_DECL(cellPhotoImportInit_hle);
SU_ROW_DECL(cellPhotoImportEnd_hle);
SU_ROW_DECL(cellPhotoImportStart_hle);
