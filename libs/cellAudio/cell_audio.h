// cellAudio: the eight audio ports with their rings in guest memory, the notification keys, and the
// entry points the game calls by NID. The host mixing thread (host/audio) drains the rings at 48 kHz
// and shares this module's state under the audio lock.
//
// Threads: the entry points run on guest threads; the mixing thread takes the audio lock once per
// block for its pass over the ports and once for the notification keys. cellAudioInit and
// cellAudioQuit are serialised with each other by a lock of their own.
#pragma once

#include "platform/platform_thread.h"

#include <atomic>
#include <cstdint>
#include <mutex>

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

constexpr uint32_t AUDIO_PORT_COUNT = 8;
constexpr uint32_t AUDIO_NOTIFY_COUNT = 8;
// Port p's window: its ring from base, its read index at base + 0x100000.
constexpr uint32_t AUDIO_PORT_WINDOW_BASE = 0x58000000u;
constexpr uint32_t AUDIO_PORT_WINDOW_SIZE = 0x200000u;
constexpr uint32_t AUDIO_READ_INDEX_OFFSET = 0x100000u;
constexpr uint32_t AUDIO_BLOCK_FRAMES = 256;
constexpr uint64_t AUDIO_FIRST_NOTIFY_KEY = 0x8000000000000001ull;

struct AudioMixer;

struct AudioPort {
    uint32_t open;
    uint32_t started;
    uint64_t n_channel;  // 2 or 8
    uint64_t n_block;    // 8, 16 or 32
    float level;         // 0 after open; the mixer reads 0 or less as 1.0
    uint8_t *ring;       // host address of the ring; null while closed
    uint32_t ring_bytes; // n_block * n_channel * 1024
    uint64_t block_counter;
    uint32_t ring_ea;
    uint32_t read_index_ea;
};

struct AudioNotifySlot {
    uint32_t used;
    uint64_t key;
};

struct AudioState {
    std::mutex lock;  // the audio lock: ports, notification slots and the per-port mixer flags
    std::mutex life;  // serialises cellAudioInit and cellAudioQuit
    std::atomic<uint8_t> initialised{0};
    // The generation of the one mixing thread that may run; 0 while none may. A thread that missed
    // cellAudioQuit's deadline sees another value and never touches the ports again.
    std::atomic<uint32_t> run{0};
    uint32_t last_generation = 0;
    AudioMixer *mixer = nullptr;  // host output and mixer state of the current initialisation
    PlatformThread thread{};
    uint64_t start_us = 0;
    AudioPort ports[AUDIO_PORT_COUNT]{};
    AudioNotifySlot notify[AUDIO_NOTIFY_COUNT]{};
    uint8_t has_delivered[AUDIO_PORT_COUNT]{};
    uint32_t zero_streak[AUDIO_PORT_COUNT]{};
    uint8_t never_started_warned[AUDIO_PORT_COUNT]{};  // never cleared
    uint64_t next_key = AUDIO_FIRST_NOTIFY_KEY;        // never reset
    uint32_t config_logs = 0;                          // GetPortConfig lines given
};

extern AudioState g_audio;

// Stops the mixing thread and the host output and closes every port. CELL_AUDIO_ERROR_NOT_INIT
// when cellAudio was not initialised (callers at exit ignore the result). Also the tear-down's call.
int32_t cellAudioQuit();
// The host form of cellAudioInit (its row wraps it).
int32_t cellAudioInit();

// Whether AUDIO_DEBUG is on (read once): the "[AUDIO_DEBUG]" lines of cellAudio and its mixer.
bool audio_debug_on();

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
