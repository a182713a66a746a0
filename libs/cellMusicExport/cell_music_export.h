// cellMusicExport: exporting music to the console's library, which is never available. Start
// runs the game's finish callback at once with the failure code.
#pragma once

#include "libs/cellSysutil/sysutil_guest.h"

constexpr uint32_t CELL_MUSIC_EXPORT_ERROR_NOT_INITIALIZED = 0x80610601u;
constexpr uint32_t CELL_MUSIC_EXPORT_ERROR_ALREADY_INITIALIZED = 0x80610602u;
constexpr uint32_t CELL_MUSIC_EXPORT_ERROR_NULL = 0x80610603u;
constexpr uint32_t CELL_MUSIC_EXPORT_ERROR_NOT_AVAILABLE = 0x80610605u;

SU_ROW_DECL(cellMusicExportInit_hle);
SU_ROW_DECL(cellMusicExportEnd_hle);
SU_ROW_DECL(cellMusicExportStart_hle);
SU_ROW_DECL(cellMusicExportGetProgress_hle);
