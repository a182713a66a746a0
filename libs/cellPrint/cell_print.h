// cellPrint: printing. There is never a printer; the library keeps its initialised state.
#pragma once

#include "libs/cellSysutil/sysutil_guest.h"

constexpr uint32_t CELL_PRINT_ERROR_NOT_INITIALIZED = 0x80610a01u;
constexpr uint32_t CELL_PRINT_ERROR_ALREADY_INITIALIZED = 0x80610a02u;
constexpr uint32_t CELL_PRINT_ERROR_NULL = 0x80610a03u;

SU_ROW_DECL(cellPrintInit_hle);
SU_ROW_DECL(cellPrintEnd_hle);
SU_ROW_DECL(cellPrintGetPrinterCount_hle);
