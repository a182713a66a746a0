// The host half of cellAudio: one mixing thread that stands in for the console's audio hardware.
// Every 256 frames at 48 kHz it takes the current block of each started port's ring, down-mixes it
// to stereo, zeroes it, advances the port's read index, limits and declicks the sum, queues it on
// the host output and then pushes one event into every registered notification queue.
//
// The output device and the clock sit behind two small operation tables, so tests run the real
// thread on fakes; the defaults are SDL2's default output (audio_sdl.cpp) and the host's monotonic
// nanosecond clock with the renderer's busy span.
//
// Threads: cellAudioInit opens the output on its guest thread before the mixing thread exists;
// afterwards only the mixing thread touches its AudioMixer. cellAudioQuit waits for the thread at
// most 2000 ms; a thread that misses that deadline releases its own output and record as it leaves
// (AudioMixer::owner) and, its generation being stale, never touches the ports again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr uint32_t AUDIO_MIX_FRAMES = 256;  // one block: 256 stereo frames at 48 kHz

// ---- The host output ------------------------------------------------------------------------------

constexpr uint32_t AUDIO_OUTPUT_CAPACITY_FRAMES = 960;  // what the layer lets queue: 20 ms
constexpr uint32_t AUDIO_ENDPOINT_ID_SIZE = 256;

struct AudioOutput {
    bool open;
    uint32_t device;         // the backend's handle
    uint32_t buffer_frames;  // the capacity the layer enforces
    uint32_t period_frames;  // the device's own period
    uint32_t mix_rate;
    uint32_t mix_channels;
    int32_t start_result;
    char endpoint[AUDIO_ENDPOINT_ID_SIZE];  // name of the default output when opened; empty: unknown
};

// Each call returns 0 on success and -1 on failure unless noted. open fills everything but the
// endpoint and logs its own failures; write queues count stereo frames (never more than the room
// the padding left).
struct AudioOutputOps {
    int (*open)(AudioOutput *out);
    void (*close)(AudioOutput *out);
    int (*padding)(AudioOutput *out, uint32_t *frames);
    int (*write)(AudioOutput *out, const float *frames, uint32_t count);
    // The name of the current default output into name: 0, 1 when the driver cannot tell (the
    // device-change check is then skipped), -1 on failure.
    int (*default_endpoint)(char *name, size_t size);
    // Called by the mixing thread as it ends, after its last device call (may be null).
    void (*thread_done)();
};

// The clock: nanoseconds of a monotonic clock, a sleep, and the renderer's busy span (depth and the
// start on the same clock).
struct AudioClockOps {
    uint64_t (*now_ns)();
    void (*sleep_ms)(uint32_t ms);
    int32_t (*busy_depth)();
    int64_t (*busy_start)();
};

// SDL2's default output: 48 kHz float stereo, queued.
const AudioOutputOps *audio_sdl_output_ops();
// Test hook: null restores the defaults. Set before cellAudioInit.
void audio_set_ops(const AudioOutputOps *output, const AudioClockOps *clock);

// ---- The mixing kernels ---------------------------------------------------------------------------

struct AudioDeclick {
    float last_l;
    float last_r;
    uint8_t silence;
};

// Adds one ring block (256 frames of n_channel big-endian float32 samples, 2 or 8 channels) times
// level into mix (256 host-order stereo frames). True when any word of the block is non-zero.
bool audio_mix_block(float *mix, const uint8_t *block, uint32_t n_channel, float level);
// The plain form of it, whatever the processor (the fast form is checked against it).
bool audio_mix_block_generic(float *mix, const uint8_t *block, uint32_t n_channel, float level);
// NaN and infinity counts, values above 4.0 in magnitude and the largest finite magnitude.
struct AudioPcmStats {
    uint32_t nan;
    uint32_t inf;
    uint32_t extreme;
    float max;
};
void audio_pcm_stats_be(const uint8_t *samples, uint32_t count, AudioPcmStats *stats);
void audio_pcm_stats(const float *samples, uint32_t count, AudioPcmStats *stats);
// The limiter over 256 stereo frames, the gain carried in *gain. True when every sample was 0 once
// NaNs and infinities were replaced by 0.
bool audio_limit(float *mix, float *gain);
// The ramps between sound and silence.
void audio_declick(float *mix, bool silent, AudioDeclick *state);

// ---- The mixing thread ----------------------------------------------------------------------------

constexpr uint32_t AUDIO_MIXER_RUNNING = 0;
constexpr uint32_t AUDIO_MIXER_EXITED = 1;
constexpr uint32_t AUDIO_MIXER_ABANDONED = 2;

struct AudioTraceRecord;
struct AudioMixerDiag;

struct AudioMixer {
    uint32_t generation;  // runs while the module's run word holds this value
    AudioOutput out;
    uint64_t last_check_ms;
    uint64_t reconnect_ms;  // 0: none pending
    float mix[512];
    float gain;
    AudioDeclick declick;
    uint64_t global_block;
    uint64_t produced;
    uint64_t origin;
    uint32_t waits;
    AudioMixerDiag *diag;
    std::atomic<uint32_t> owner;  // AUDIO_MIXER_RUNNING, _EXITED or _ABANDONED
};

// A fresh record for one initialisation (limiter gain 1, no output).
AudioMixer *audio_mixer_create(uint32_t generation);
// Releases the output (when open) and the record.
void audio_mixer_destroy(AudioMixer *m);

// Opens the host output into m->out: 0 or -1 (the output then stays closed).
int audio_backend_open(AudioMixer *m);
// Releases and reopens the host output; reason names the cause in the log line.
int audio_endpoint_reopen(AudioMixer *m, const char *reason);
// Writes the first frames of the mix buffer to the device, as far as there is room.
void audio_submit_block(AudioMixer *m);
// The pass over the ports of one block, under the audio lock: each started port's current block
// added into m->mix, zeroed, and its read index advanced (trace: the block's record, or null).
void audio_mix_ports(AudioMixer *m, AudioTraceRecord *trace);
// One pass of the thread's loop (tests drive it directly).
void audio_mix_pass(AudioMixer *m);
// Frames the device had no room for, since the record was made.
uint64_t audio_mixer_dropped_frames(const AudioMixer *m);
// The thread procedure; arg is the AudioMixer.
void audio_mix_thread(void *arg);
