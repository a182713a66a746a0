// Fakes for the mixer's two operation tables: a clock that only moves when the mixer sleeps (and can
// park the mixing thread at a limit), a busy span the test sets, and an output device that records
// what was queued and plays it back at 48 frames per fake millisecond.
#pragma once

#include "host/audio/audio_mixer.h"
#include "libs/cellAudio/cell_audio.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace audio_fake {

struct Clock {
    std::mutex lock;
    std::condition_variable cv;
    uint64_t now = 100000000000ull;  // 100 s: never 0, and busy spans can start 11 s before
    uint64_t limit = ~0ull;        // sleeps that reach it park until it moves or the mixer stops
    bool parked = false;
    int32_t busy_depth = 0;
    int64_t busy_start = 0;
    uint64_t sleeps = 0;
    std::function<void()> on_sleep;  // runs on the sleeping thread, before time moves
};

inline Clock &clock() {
    static Clock c;
    return c;
}

inline uint64_t now_ns() {
    std::lock_guard<std::mutex> hold(clock().lock);
    return clock().now;
}

inline void sleep_ms(uint32_t ms) {
    Clock &c = clock();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> hold(c.lock);
        hook = c.on_sleep;
    }
    if (hook) hook();
    std::unique_lock<std::mutex> hold(c.lock);
    ++c.sleeps;
    uint64_t want = c.now + ms * 1000000ull;
    if (want > c.limit) {
        c.parked = true;
        c.cv.notify_all();
        // Parked: wake now and then so a stopped mixer leaves its loop.
        c.cv.wait_for(hold, std::chrono::milliseconds(1));
        c.parked = false;
        return;
    }
    c.now = want;
}

inline int32_t busy_depth() {
    std::lock_guard<std::mutex> hold(clock().lock);
    return clock().busy_depth;
}

inline int64_t busy_start() {
    std::lock_guard<std::mutex> hold(clock().lock);
    return clock().busy_start;
}

inline const AudioClockOps *clock_ops() {
    static const AudioClockOps ops = {now_ns, sleep_ms, busy_depth, busy_start};
    return &ops;
}

// Waits (in real time) until the mixing thread parked at the clock's limit.
inline bool wait_parked(uint32_t timeout_ms = 10000) {
    Clock &c = clock();
    std::unique_lock<std::mutex> hold(c.lock);
    return c.cv.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return c.parked && c.now + 1000000ull > c.limit; });
}

struct Output {
    std::mutex lock;
    int open_failures = 0;     // the next opens that fail
    int padding_failures = 0;  // the next padding queries that fail
    int write_failures = 0;
    int fixed_padding = -1;    // >= 0: the padding every query reports
    uint32_t queued = 0;       // frames not yet "played"
    uint64_t played_at = 0;    // fake time of the last play-back step
    std::vector<float> written;
    uint32_t opens = 0;
    uint32_t closes = 0;
    int endpoint_rc = 0;
    std::string endpoint = "speakers";
    std::vector<uint32_t> write_devices;  // the device of each write
    uint32_t hang_device = 0;             // padding queries of this device hang until released
    std::atomic<bool> hang_release{false};
    std::atomic<bool> hanging{false};
};

inline Output &output() {
    static Output o;
    return o;
}

inline void play_back(Output &o) {
    uint64_t t = now_ns();
    uint64_t frames = (t - o.played_at) / 1000000ull * 48;
    if (frames > 0) {
        o.queued = frames >= o.queued ? 0 : o.queued - static_cast<uint32_t>(frames);
        o.played_at = t;
    }
}

inline int out_open(AudioOutput *out) {
    Output &o = output();
    std::lock_guard<std::mutex> hold(o.lock);
    ++o.opens;
    if (o.open_failures > 0) {
        --o.open_failures;
        return -1;
    }
    out->open = true;
    out->device = o.opens;
    out->buffer_frames = AUDIO_OUTPUT_CAPACITY_FRAMES;
    out->period_frames = 256;
    out->mix_rate = 48000;
    out->mix_channels = 2;
    o.queued = 0;
    o.played_at = now_ns();
    return 0;
}

inline void out_close(AudioOutput *out) {
    Output &o = output();
    std::lock_guard<std::mutex> hold(o.lock);
    ++o.closes;
    out->open = false;
}

// The closes so far: the mixing thread closes under the output's lock, so tests read it under it too.
inline uint32_t closes() {
    Output &o = output();
    std::lock_guard<std::mutex> hold(o.lock);
    return o.closes;
}

inline int out_padding(AudioOutput *out, uint32_t *frames) {
    Output &o = output();
    if (o.hang_device != 0 && out->device == o.hang_device) {
        o.hanging.store(true);
        while (!o.hang_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        o.hanging.store(false);
    }
    std::lock_guard<std::mutex> hold(o.lock);
    if (o.padding_failures > 0) {
        --o.padding_failures;
        return -1;
    }
    play_back(o);
    *frames = o.fixed_padding >= 0 ? static_cast<uint32_t>(o.fixed_padding) : o.queued;
    return 0;
}

inline int out_write(AudioOutput *out, const float *frames, uint32_t count) {
    Output &o = output();
    std::lock_guard<std::mutex> hold(o.lock);
    o.write_devices.push_back(out->device);
    if (o.write_failures > 0) {
        --o.write_failures;
        return -1;
    }
    o.written.insert(o.written.end(), frames, frames + 2 * count);
    o.queued += count;
    return 0;
}

inline int out_endpoint(char *name, size_t size) {
    Output &o = output();
    std::lock_guard<std::mutex> hold(o.lock);
    if (o.endpoint_rc == 0) std::snprintf(name, size, "%s", o.endpoint.c_str());
    return o.endpoint_rc;
}

inline const AudioOutputOps *output_ops() {
    static const AudioOutputOps ops = {out_open, out_close, out_padding, out_write, out_endpoint, nullptr};
    return &ops;
}

// Puts every fake back to its start: device present, no failures, clock at 100 s, no limit.
inline void reset() {
    {
        Clock &c = clock();
        std::lock_guard<std::mutex> hold(c.lock);
        c.now = 100000000000ull;
        c.limit = ~0ull;
        c.parked = false;
        c.busy_depth = 0;
        c.busy_start = 0;
        c.sleeps = 0;
        c.on_sleep = nullptr;
    }
    Output &o = output();
    std::lock_guard<std::mutex> hold(o.lock);
    o.open_failures = 0;
    o.padding_failures = 0;
    o.write_failures = 0;
    o.fixed_padding = -1;
    o.queued = 0;
    o.played_at = 0;
    o.written.clear();
    o.opens = 0;
    o.closes = 0;
    o.endpoint_rc = 0;
    o.endpoint = "speakers";
    o.write_devices.clear();
    o.hang_device = 0;
    o.hang_release.store(false);
}

// Big-endian float bits, as the game stores its samples.
inline uint32_t be_bits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return __builtin_bswap32(v);
}

}  // namespace audio_fake
