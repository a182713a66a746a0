// cellAdec: the access-unit decoder that decodes nothing. Each access unit is taken and reported as
// 8192 bytes of silence through the PCM item at the RSX control area's base + 0x40000 + handle x
// 0x4000, with the game's callback driven as a working decoder drives it; the ATRAC3plus and CELP8
// side doors hand back zeroed PCM.
//
// Threads: guest threads. One lock guards the slots; it is released while the game's callback runs.
#pragma once

#include "libs/cellSysutil/sysutil_guest.h"

SU_ROW_DECL(cellAdecQueryAttr_hle);
SU_ROW_DECL(cellAdecOpen_hle);
SU_ROW_DECL(cellAdecClose_hle);
SU_ROW_DECL(cellAdecStartSeq_hle);
SU_ROW_DECL(cellAdecEndSeq_hle);
SU_ROW_DECL(cellAdecDecodeAu_hle);
SU_ROW_DECL(cellAdecGetPcm_hle);
SU_ROW_DECL(cellAdecGetPcmItem_hle);
SU_ROW_DECL(cellAdecAtrac3pOpen_hle);
SU_ROW_DECL(cellAdecAtrac3pClose_hle);
SU_ROW_DECL(cellAdecAtrac3pDecode_hle);
SU_ROW_DECL(cellAdecAtrac3pReset_hle);
SU_ROW_DECL(cellAdecAtrac3pGetPcmInfo_hle);
SU_ROW_DECL(cellAdecCelp8Open_hle);
SU_ROW_DECL(cellAdecCelp8Close_hle);
SU_ROW_DECL(cellAdecCelp8Decode_hle);
SU_ROW_DECL(cellAdecCelp8Reset_hle);

// Tests: every slot free again.
void cellAdec_reset_for_tests();
