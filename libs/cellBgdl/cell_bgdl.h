// cellBgdl: background downloads, which the system does not offer: an initialised flag, an empty
// list, and "not available" for every request.
#pragma once

#include "libs/cellSysutil/sysutil_guest.h"

constexpr uint32_t CELL_BGDL_ERROR_NOT_INITIALIZED = 0x80410901u;
constexpr uint32_t CELL_BGDL_ERROR_ALREADY_INITIALIZED = 0x80410902u;
constexpr uint32_t CELL_BGDL_ERROR_NULL = 0x80410903u;
constexpr uint32_t CELL_BGDL_ERROR_NOT_AVAILABLE = 0x80410904u;
constexpr uint32_t CELL_BGDL_ERROR_START = 0x80410905u;

SU_ROW_DECL(cellBgdlInit_hle);
SU_ROW_DECL(cellBgdlTerm_hle);
SU_ROW_DECL(cellBgdlGetInfo_hle);
SU_ROW_DECL(cellBgdlGetList_hle);
SU_ROW_DECL(cellBgdlStartDownload_hle);
SU_ROW_DECL(cellBgdlPauseDownload_hle);
SU_ROW_DECL(cellBgdlResumeDownload_hle);
SU_ROW_DECL(cellBgdlCancelDownload_hle);
