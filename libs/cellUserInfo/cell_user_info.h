// cellUserInfo: the user list. There is exactly one user, id 1, named "User", whose home is
// "/dev_hdd0/home/00000001".
#pragma once

#include "libs/cellSysutil/sysutil_guest.h"

constexpr uint32_t CELL_USERINFO_ERROR_PARAM = 0x8002b203u;
constexpr uint32_t CELL_USERINFO_ERROR_NOUSER = 0x8002b204u;

SU_ROW_DECL(cellUserInfoGetStat_hle);
SU_ROW_DECL(cellUserInfoGetList_hle);
// Answers the selection at once: the game's callback (r5) is queued with (0, user 1, userdata r6)
// for its next cellSysutilCheckCallback.
SU_ROW_DECL(cellUserInfoSelectUser_ListSet_hle);
SU_ROW_DECL(cellUserInfoSelectUser_ListGet_hle);
SU_ROW_DECL(cellUserInfoEnableOverlay_hle);
SU_ROW_DECL(cellUserInfoGetHomeDir_hle);
