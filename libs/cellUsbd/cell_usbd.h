// cellUsbd: USB drivers. No USB device is ever present; the library keeps the drivers the game
// registers (at most 8).
#pragma once

#include "libs/cellSysutil/sysutil_guest.h"

constexpr uint32_t CELL_USBD_ERROR_NOT_INITIALIZED = 0x80110001u;
constexpr uint32_t CELL_USBD_ERROR_ALREADY_INITIALIZED = 0x80110002u;
constexpr uint32_t CELL_USBD_ERROR_NO_MEMORY = 0x80110003u;
constexpr uint32_t CELL_USBD_ERROR_INVALID_PARAM = 0x80110004u;
constexpr uint32_t CELL_USBD_ERROR_INVALID_TRANSFER_TYPE = 0x80110005u;
constexpr uint32_t USBD_DRIVER_MAX = 8;

SU_ROW_DECL(cellUsbdInit_hle);
SU_ROW_DECL(cellUsbdEnd_hle);
SU_ROW_DECL(cellUsbdRegisterLdd_hle);
SU_ROW_DECL(cellUsbdUnregisterLdd_hle);
SU_ROW_DECL(cellUsbdGetDeviceList_hle);
SU_ROW_DECL(cellUsbdOpenPipe_hle);
SU_ROW_DECL(cellUsbdClosePipe_hle);
SU_ROW_DECL(cellUsbdBulkTransfer_hle);
SU_ROW_DECL(cellUsbdControlTransfer_hle);
