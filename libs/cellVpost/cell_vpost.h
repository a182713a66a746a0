// cellVpost: video post-processing instances (4) that exist but process no picture.
#pragma once

#include "libs/cellSysutil/sysutil_guest.h"

constexpr uint32_t CELL_VPOST_ERROR_ARG = 0x80610003u;
constexpr uint32_t CELL_VPOST_ERROR_NO_INSTANCE = 0x80610004u;
constexpr uint32_t CELL_VPOST_ERROR_HANDLE = 0x80610005u;
constexpr uint32_t VPOST_INSTANCE_COUNT = 4;

SU_ROW_DECL(cellVpostQuery_hle);
SU_ROW_DECL(cellVpostInit_hle);
SU_ROW_DECL(cellVpostEnd_hle);
SU_ROW_DECL(cellVpostExec_hle);
