// cellVoice: voice ports that exist but carry no sound. 16 port slots keep the game's 36-byte port
// parameters; reads and writes move nothing.
#pragma once

#include "libs/cellSysutil/sysutil_guest.h"

constexpr uint32_t CELL_VOICE_ERROR_LIBVOICE_NOT_INIT = 0x80310801u;
constexpr uint32_t CELL_VOICE_ERROR_LIBVOICE_INITIALIZED = 0x80310802u;
constexpr uint32_t CELL_VOICE_ERROR_ARGUMENT_INVALID = 0x80310803u;
constexpr uint32_t CELL_VOICE_ERROR_TOPOLOGY = 0x80310804u;
constexpr uint32_t CELL_VOICE_ERROR_RESOURCE_INSUFFICIENT = 0x80310805u;
constexpr uint32_t VOICE_PORT_COUNT = 16;
constexpr uint32_t VOICE_PORT_PARAM_SIZE = 36;

SU_ROW_DECL(cellVoiceInit_hle);
SU_ROW_DECL(cellVoiceEnd_hle);
SU_ROW_DECL(cellVoiceCreatePort_hle);
SU_ROW_DECL(cellVoiceDeletePort_hle);
SU_ROW_DECL(cellVoiceConnectIPortToOPort_hle);
SU_ROW_DECL(cellVoiceDisconnectIPortFromOPort_hle);
SU_ROW_DECL(cellVoiceStart_hle);
SU_ROW_DECL(cellVoiceStop_hle);
SU_ROW_DECL(cellVoiceSetNotifyEventType_hle);
SU_ROW_DECL(cellVoiceSetMuteFlag_hle);
SU_ROW_DECL(cellVoiceSetVolume_hle);
SU_ROW_DECL(cellVoiceGetPortInfo_hle);
SU_ROW_DECL(cellVoiceWriteToIPort_hle);
SU_ROW_DECL(cellVoiceReadFromOPort_hle);
SU_ROW_DECL(cellVoiceSetCallback_hle);
