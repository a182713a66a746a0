// cellRemotePlay: remote play, which never has a connection here.
#pragma once

#include "libs/cellSysutil/sysutil_guest.h"

constexpr uint32_t CELL_REMOTEPLAY_ERROR_NOT_INITIALIZED = 0x80029601u;
constexpr uint32_t CELL_REMOTEPLAY_ERROR_ALREADY_INITIALIZED = 0x80029602u;
constexpr uint32_t CELL_REMOTEPLAY_ERROR_NULL = 0x80029603u;

SU_ROW_DECL(cellRemotePlayInit_hle);
SU_ROW_DECL(cellRemotePlayEnd_hle);
SU_ROW_DECL(cellRemotePlayIsAvailable_hle);
SU_ROW_DECL(cellRemotePlayGetStatus_hle);
