// cellScreenShot: screenshots are never taken; the calls answer as if they were allowed.
#pragma once

#include "libs/cellSysutil/sysutil_guest.h"

constexpr uint32_t CELL_SCREENSHOT_EINVAL = 0x80010002u;

SU_ROW_DECL(cellScreenShotEnable_hle);
SU_ROW_DECL(cellScreenShotDisable_hle);
SU_ROW_DECL(cellScreenShotSetParameter_hle);
SU_ROW_DECL(cellScreenShotSetOverlayImage_hle);
