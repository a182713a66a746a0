// cellSubdisplay: the second touch display, which is never connected and never touched.
#pragma once

#include "libs/cellSysutil/sysutil_guest.h"

constexpr uint32_t CELL_SUBDISPLAY_ERROR_NOT_INITIALIZED = 0x80029501u;
constexpr uint32_t CELL_SUBDISPLAY_ERROR_ALREADY_INITIALIZED = 0x80029502u;
constexpr uint32_t CELL_SUBDISPLAY_ERROR_NULL = 0x80029503u;

SU_ROW_DECL(cellSubdisplayInit_hle);
SU_ROW_DECL(cellSubdisplayEnd_hle);
SU_ROW_DECL(cellSubdisplayStart_hle);
SU_ROW_DECL(cellSubdisplayStop_hle);
SU_ROW_DECL(cellSubdisplayGetRequiredMemory_hle);
SU_ROW_DECL(cellSubdisplayGetTouchData_hle);
SU_ROW_DECL(cellSubdisplayIsConnected_hle);
