// The state the mixing thread shares with cellAudio: the eight ports with their rings in guest
// memory, the notification keys and the per-port mixer flags. cellAudio's entry points fill and
// change it on guest threads; the mixing thread drains the rings it describes. Both take the audio
// lock for the ports and the notification slots.
#pragma once

#include "platform/platform_thread.h"

#include <atomic>
#include <cstdint>
#include <mutex>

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

// Whether AUDIO_DEBUG is on (read once): the "[AUDIO_DEBUG]" lines of cellAudio and its mixer.
bool audio_debug_on();
