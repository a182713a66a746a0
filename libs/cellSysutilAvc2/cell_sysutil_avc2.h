// cellSysutilAvc2: voice chat that never carries sound. Its requests answer at once through the
// game's callback, queued for the next cellSysutilCheckCallback; and the online user agreement,
// which counts as accepted.
#pragma once

#include "libs/cellSysutil/sysutil_guest.h"

SU_ROW_DECL(cellSysutilAvc2LoadAsync_hle);
SU_ROW_DECL(cellSysutilAvc2UnloadAsync_hle);
SU_ROW_DECL(cellSysutilAvc2JoinChatRequest_hle);
SU_ROW_DECL(cellSysutilAvc2LeaveChatRequest_hle);
SU_ROW_DECL(cellSysutilAvc2IsMicAttached_hle);
SU_ROW_DECL(cellSysutilNpEulaCheck_hle);
