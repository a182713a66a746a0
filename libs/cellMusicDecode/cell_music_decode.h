// cellMusicDecode and cellMusicDecode2: music from the console's library, which is never there.
// Each generation keeps its initialised flag and answers "not available" to decode requests.
#pragma once

#include "libs/cellSysutil/sysutil_guest.h"

constexpr uint32_t CELL_MUSIC_DECODE_ERROR_NOT_INITIALIZED = 0x80310d01u;
constexpr uint32_t CELL_MUSIC_DECODE_ERROR_ALREADY_INITIALIZED = 0x80310d02u;
constexpr uint32_t CELL_MUSIC_DECODE_ERROR_NULL = 0x80310d03u;
constexpr uint32_t CELL_MUSIC_DECODE_ERROR_NOT_AVAILABLE = 0x80310d04u;
// cellMusicDecode2's codes are the same plus 0x10.
constexpr uint32_t CELL_MUSIC_DECODE2_OFFSET = 0x10u;

SU_ROW_DECL(cellMusicDecodeInit_hle);
SU_ROW_DECL(cellMusicDecodeFinish_hle);
SU_ROW_DECL(cellMusicDecodeSetDecodeCommand_hle);
SU_ROW_DECL(cellMusicDecodeGetDecodeStatus_hle);
SU_ROW_DECL(cellMusicDecodeRead_hle);
SU_ROW_DECL(cellMusicDecodeGetSelectionContext_hle);
SU_ROW_DECL(cellMusicDecodeSetSelectionContext_hle);
SU_ROW_DECL(cellMusicDecode2Init_hle);
SU_ROW_DECL(cellMusicDecode2Finalize_hle);
SU_ROW_DECL(cellMusicDecode2SetDecodeCommand_hle);
SU_ROW_DECL(cellMusicDecode2GetDecodeStatus_hle);
SU_ROW_DECL(cellMusicDecode2Read_hle);
SU_ROW_DECL(cellMusicDecode2GetInfo_hle);
SU_ROW_DECL(cellMusicDecode2GetSelectionContext_hle);
SU_ROW_DECL(cellMusicDecode2SetSelectionContext_hle);
