// cellAudio: the eight audio ports with their rings in guest memory, the notification keys, and the
// entry points the game calls by NID. The host mixing thread (host/audio) drains the rings at
// 48 kHz; the ports' state it shares with this module lives beside it (host/audio/audio_state.h),
// under the audio lock.
//
// Threads: the entry points run on guest threads; the mixing thread takes the audio lock once per
// block for its pass over the ports and once for the notification keys. cellAudioInit and
// cellAudioQuit are serialised with each other by a lock of their own.
#pragma once

#include "host/audio/audio_state.h"

#include <cstdint>

constexpr uint32_t CELL_AUDIO_ERROR_ALREADY_INIT = 0x80310701u;
constexpr uint32_t CELL_AUDIO_ERROR_AUDIOSYSTEM = 0x80310702u;
constexpr uint32_t CELL_AUDIO_ERROR_NOT_INIT = 0x80310703u;
constexpr uint32_t CELL_AUDIO_ERROR_PARAM = 0x80310704u;
constexpr uint32_t CELL_AUDIO_ERROR_PORT_FULL = 0x80310705u;
constexpr uint32_t CELL_AUDIO_ERROR_PORT_ALREADY_RUN = 0x80310706u;
constexpr uint32_t CELL_AUDIO_ERROR_PORT_NOT_OPEN = 0x80310707u;
constexpr uint32_t CELL_AUDIO_ERROR_PORT_NOT_RUN = 0x80310708u;
constexpr uint32_t CELL_AUDIO_ERROR_EVENT_QUEUE = 0x80310709u;
constexpr uint32_t CELL_AUDIO_ERROR_TAG_NOT_FOUND = 0x8031070au;

// Stops the mixing thread and the host output and closes every port. CELL_AUDIO_ERROR_NOT_INIT
// when cellAudio was not initialised (callers at exit ignore the result). Also the tear-down's call.
int32_t cellAudioQuit();
// The host form of cellAudioInit (its row wraps it).
int32_t cellAudioInit();

#define CELL_AUDIO_ROW(name) \
    uint64_t name(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)
CELL_AUDIO_ROW(cellAudioInit_hle);
CELL_AUDIO_ROW(cellAudioQuit_hle);
CELL_AUDIO_ROW(cellAudioPortOpen_hle);
CELL_AUDIO_ROW(cellAudioPortClose_hle);
CELL_AUDIO_ROW(cellAudioPortStart_hle);
CELL_AUDIO_ROW(cellAudioPortStop_hle);
CELL_AUDIO_ROW(cellAudioGetPortBlockTag_hle);
CELL_AUDIO_ROW(cellAudioGetPortTimestamp_hle);
CELL_AUDIO_ROW(cellAudioCreateNotifyEventQueue_hle);
CELL_AUDIO_ROW(cellAudioSetNotifyEventQueue_hle);
CELL_AUDIO_ROW(cellAudioRemoveNotifyEventQueue_hle);
CELL_AUDIO_ROW(cellAudioGetPortConfig_hle);
CELL_AUDIO_ROW(cellAudioPortGetStatus_hle);
CELL_AUDIO_ROW(cellAudioSetPersonalDevice_hle);
CELL_AUDIO_ROW(cellAudioUnsetPersonalDevice_hle);
#undef CELL_AUDIO_ROW
