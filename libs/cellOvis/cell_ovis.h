// cellOvis: video overlays, which this system does not show. The library keeps its initialised
// state and hands out overlay ids from 1; nothing is ever drawn.
#pragma once

#include "libs/cellSysutil/sysutil_guest.h"

constexpr uint32_t CELL_OVIS_ERROR_NOT_INITIALIZED = 0x80410701u;
constexpr uint32_t CELL_OVIS_ERROR_ALREADY_INITIALIZED = 0x80410702u;
constexpr uint32_t CELL_OVIS_ERROR_NULL = 0x80410703u;

SU_ROW_DECL(cellOvisInit_hle);
SU_ROW_DECL(cellOvisTerm_hle);
SU_ROW_DECL(cellOvisGetOverlayTableSize_hle);
SU_ROW_DECL(cellOvisCreateOverlay_hle);
SU_ROW_DECL(cellOvisDestroyOverlay_hle);
SU_ROW_DECL(cellOvisInvalidateOverlay_hle);
