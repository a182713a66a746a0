// The host movie engine: one movie is played by a video player, whose thread decodes the first
// video stream into BGRA frames and hands each to the renderer's movie plane at its time, and an
// audio player, whose thread decodes the first audio stream to 48 kHz stereo float and plays it on
// a device of its own. The sound is the master clock while its device reports a position; without
// one the video runs on the host's monotonic clock (the "native clock" of the log lines).
//
// Decoding is FFmpeg's (two readers per movie, one per thread); the sound goes to an SDL2 device.
// Both sit behind seams (MovieClockOps, MovieAudioOutOps) so that tests run the real threads on a
// fake clock and a fake device.
//
// No guest memory is touched here. Lock order: a player's mutex, then the renderer's plane lock;
// the video thread takes an audio player's mutex only while it holds no mutex of its own.
#pragma once

#include "platform/platform_thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Results of the engine besides FFmpeg's own (negative AVERROR values) and 0.
constexpr int32_t MOVIE_E_INVALIDARG = static_cast<int32_t>(0x80070057u);
constexpr int32_t MOVIE_E_FAIL = static_cast<int32_t>(0x80004005u);
constexpr int32_t MOVIE_E_NOT_INITIALIZED = static_cast<int32_t>(0xC00D36B6u);
constexpr int32_t MOVIE_E_INVALIDMEDIATYPE = static_cast<int32_t>(0xC00D36B4u);
// The first read of the video stream already reported its end: the stream has no frame.
constexpr int32_t MOVIE_E_NO_FRAME = static_cast<int32_t>(0x80610702u);

constexpr uint32_t MOVIE_MAX_DIMENSION = 8192;
constexpr uint32_t MOVIE_AUDIO_RATE = 48000;
constexpr uint32_t MOVIE_AUDIO_FRAME_BYTES = 8;  // two 32-bit float samples
constexpr int64_t MOVIE_NO_TIMESTAMP = INT64_MIN;

// ---- Decoding ------------------------------------------------------------------------------------

// One decoded picture: width x height pixels of 4 bytes (blue, green, red, alpha = 255), rows top
// down without gaps; timestamp in 100-ns units.
struct MovieFrame {
    uint32_t width;
    uint32_t height;
    int64_t timestamp;
    std::vector<uint8_t> pixels;
};

struct MovieDecoderState;  // FFmpeg's objects of one reader

// The video reader. Opening takes the file's first video stream (attached pictures skipped); every
// other stream is discarded by the demuxer.
struct MovieFrameReader {
    MovieDecoderState *state;
    bool end_seen;
};
// 0, or MOVIE_E_INVALIDARG for an empty path, or FFmpeg's error.
int32_t movie_reader_open(MovieFrameReader *reader, const std::string &path);
// The next frame into *frame; *end is set (and 0 returned) at the end of the stream. A frame outside
// 1..8192 in either dimension answers MOVIE_E_INVALIDMEDIATYPE; a demuxer or conversion failure its
// error. Packets the decoder refuses are skipped.
int32_t movie_reader_read_frame(MovieFrameReader *reader, MovieFrame *frame, bool *end);
void movie_reader_close(MovieFrameReader *reader);
// Decoder threads per video reader (frame threads; 0 = one per processor, at most 4). For the
// benchmark and tests; read when a reader opens.
void movie_reader_set_threads(uint32_t threads);

// The sound reader: the first audio stream, resampled to 48 kHz stereo float.
struct MovieSoundReader {
    MovieDecoderState *state;
    bool end_seen;
};
int32_t movie_sound_open(MovieSoundReader *reader, const std::string &path);
// Appends the next decoded samples (interleaved left, right) to *out; *timestamp receives their
// 100-ns time (MOVIE_NO_TIMESTAMP when none is known). A read may append nothing (the resampler
// holds them back) without being the end; *end is set with the resampler's tail appended.
int32_t movie_sound_read(MovieSoundReader *reader, std::vector<float> *out, int64_t *timestamp, bool *end);
void movie_sound_close(MovieSoundReader *reader);

// ---- Seams ---------------------------------------------------------------------------------------

// The clock both threads schedule against. now_ns: a monotonic clock in nanoseconds.
// wait_until: with *lock held, waits on *cond until it is notified or the clock reaches
// deadline_ns; it may return early (callers look again). The players notify with the mutex held
// and look at their flags again after every wait.
struct MovieClockOps {
    int64_t (*now_ns)();
    void (*wait_until)(std::condition_variable *cond, std::unique_lock<std::mutex> *lock, int64_t deadline_ns);
};
// Null puts the host clock back. Set before any player starts.
void movie_set_clock_ops(const MovieClockOps *ops);
const MovieClockOps &movie_clock();

// The sound device: 48000 Hz, 2 channels, 32-bit float, a queue the device drains.
// open: a playing device (non-zero handle) and its period in frames (*period_frames), or 0;
// queue: appends bytes, 0 or -1; queued_bytes: what the device has not taken yet; pause: holds or
// resumes the drain; clear: drops the queue; close: ends the device.
struct MovieAudioOutOps {
    uint64_t (*open)(uint32_t *period_frames);
    int (*queue)(uint64_t device, const void *data, uint32_t bytes);
    uint32_t (*queued_bytes)(uint64_t device);
    void (*pause)(uint64_t device, int paused);
    void (*clear)(uint64_t device);
    void (*close)(uint64_t device);
};
// Null puts the SDL2 device back. Set before any player starts.
void movie_set_audio_out_ops(const MovieAudioOutOps *ops);
// The SDL2 device: its own SDL_AudioDeviceID per movie (SDL's init, open and close under
// platform_sdl_mutex()).
const MovieAudioOutOps &movie_sdl_audio_out();

// ---- Players -------------------------------------------------------------------------------------

struct MovieAudioPlayer;

struct MovieVideoPlayer {
    PlatformThread thread{};
    std::mutex lock;
    std::condition_variable cond;
    // Guarded by lock:
    bool stop = false;
    bool opened = false;
    bool started = false;
    bool paused = false;
    bool ended = false;
    int32_t result = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t frames = 0;
    int64_t clock_base = 0;
    int64_t pause_start = 0;
    MovieAudioPlayer *audio = nullptr;  // not owned
    std::string path;                   // the thread's file

    MovieVideoPlayer() = default;
    MovieVideoPlayer(const MovieVideoPlayer &) = delete;
    MovieVideoPlayer &operator=(const MovieVideoPlayer &) = delete;
    ~MovieVideoPlayer();
};

struct MovieAudioPlayer {
    PlatformThread thread{};
    // The stop event (manual reset).
    std::mutex stop_lock;
    std::condition_variable stop_cond;
    bool stop_set = false;
    // Guarded by lock: the device, the pause flag, the start time, the played position and the
    // bytes handed to the device since it opened.
    std::mutex lock;
    uint64_t device = 0;
    bool paused = false;
    int64_t start_time = 0;
    double played = 0.0;
    uint64_t bytes_queued = 0;
    // Written by the audio thread, read by anyone.
    std::atomic<uint64_t> frames_submitted{0};
    std::atomic<bool> running{false};
    std::atomic<bool> submitted_any{false};
    std::atomic<bool> finished{true};
    std::atomic<int64_t> first_timestamp{MOVIE_NO_TIMESTAMP};
    std::atomic<int64_t> start_delay_us{-1};
    std::string path;

    MovieAudioPlayer() = default;
    MovieAudioPlayer(const MovieAudioPlayer &) = delete;
    MovieAudioPlayer &operator=(const MovieAudioPlayer &) = delete;
    ~MovieAudioPlayer();
};

// A snapshot of the audio clock: seconds played and submitted, the first buffer's timestamp.
struct MovieAudioClock {
    double played;
    double submitted;
    int64_t first_timestamp;
    bool first_known;
    double start_delay_ms;  // -1 when none yet
    bool valid;
    bool submitted_any;
    bool finished;
};

// Video side, on the calling (control) thread. open: stops any thread, starts one on the path and
// waits until it opened the file and decoded the first frame; 0 with the size, else the error (no
// thread keeps running).
int32_t movie_video_open(MovieVideoPlayer *player, const std::string &path, uint32_t *width, uint32_t *height);
void movie_video_start_clock(MovieVideoPlayer *player, MovieAudioPlayer *audio);
void movie_video_set_paused(MovieVideoPlayer *player, bool paused);
// True once after the stream ended, when the end came with an error or the sound has finished too.
bool movie_video_poll_end(MovieVideoPlayer *player);
uint32_t movie_video_frame_count(MovieVideoPlayer *player);
void movie_video_stop(MovieVideoPlayer *player);

// Audio side. start: ends any earlier thread and plays the file from its beginning (does not wait
// for the device).
void movie_audio_start(MovieAudioPlayer *player, const std::string &path);
void movie_audio_stop(MovieAudioPlayer *player);
void movie_audio_set_paused(MovieAudioPlayer *player, bool paused);
MovieAudioClock movie_audio_clock(MovieAudioPlayer *player);
bool movie_audio_finished(MovieAudioPlayer *player);

// 100-ns units from the first frame (start_ts) to a frame at ts, held within a day either way
// (damaged files carry timestamps anywhere in the 64-bit range).
int64_t movie_frame_rel(int64_t start_ts, int64_t ts);
// When a frame rel (100 ns) after the first is due on the native clock whose first frame showed
// at base (ns); saturates instead of wrapping.
int64_t movie_frame_due_ns(int64_t base, int64_t rel);

// QUORLIN_AV_SYNC_DEBUG set to a non-empty value other than "0"; read once.
bool movie_av_sync_debug();
