// A fake clock and a fake sound device for the movie engine's real threads.
//
// The clock stands still until the test moves it. A thread that waits for a deadline "parks": the
// fake notes the condition variable and the deadline and keeps waiting on it (so the player's own
// notifications still wake it) until the test moves the time past the deadline. step() waits until
// the video thread (and the audio thread, while it runs) parked, then moves the time to the nearest
// deadline: the threads run as they would on a real clock, only without waiting.
//
// The device drains its queue at 384000 bytes per second of fake time while it is not paused.
#pragma once

#include "host/movie/movie_engine.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace movie_fake {

struct Clock {
    std::mutex m;
    std::condition_variable changed;  // a thread parked or left
    int64_t now = 1000000000;
    std::map<std::condition_variable *, int64_t> parked;
};

inline Clock &clock() {
    static Clock c;
    return c;
}

inline int64_t now_ns() {
    std::lock_guard<std::mutex> g(clock().m);
    return clock().now;
}

inline void wait_until(std::condition_variable *cond, std::unique_lock<std::mutex> *lock, int64_t deadline) {
    Clock &c = clock();
    {
        std::lock_guard<std::mutex> g(c.m);
        if (c.now >= deadline) return;
        c.parked[cond] = deadline;
    }
    c.changed.notify_all();
    // The wait may end early (the caller looks again): after 20 ms of real time it does. A
    // notification that meets the 500-us timeout is reported as a timeout, and on a clock that stands
    // still the thread would otherwise never look at the flag it was woken for.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    for (;;) {
        std::cv_status st = cond->wait_for(*lock, std::chrono::microseconds(500));
        std::lock_guard<std::mutex> g(c.m);
        // set_time takes every parked thread off the list when it wakes them.
        bool woken = c.parked.count(cond) == 0;
        if (st == std::cv_status::no_timeout || woken || c.now >= deadline ||
            std::chrono::steady_clock::now() >= give_up) {
            c.parked.erase(cond);
            break;
        }
    }
    c.changed.notify_all();
}

inline const MovieClockOps &ops() {
    static const MovieClockOps o = {now_ns, wait_until};
    return o;
}

inline bool is_parked(std::condition_variable *cond) {
    std::lock_guard<std::mutex> g(clock().m);
    return clock().parked.count(cond) != 0;
}

// Moves the clock (never back) and wakes the parked threads.
inline void set_time(int64_t t) {
    Clock &c = clock();
    std::map<std::condition_variable *, int64_t> woken;
    {
        std::lock_guard<std::mutex> g(c.m);
        c.now = std::max(c.now, t);
        woken.swap(c.parked);
    }
    for (auto &w : woken) w.first->notify_all();
}

inline void advance(int64_t ns) {
    set_time(now_ns() + ns);
}

// ---- Device -------------------------------------------------------------------------------------

struct Device {
    std::mutex m;
    bool open_ok = true;
    bool opened = false;
    bool paused = false;
    uint64_t queued = 0;  // bytes ever queued
    double taken = 0.0;   // bytes the device took (it plays continuously, not frame by frame)
    int64_t last = 0;
    uint32_t opens = 0;
    std::vector<float> samples;  // everything queued, in order
};

inline Device &device() {
    static Device d;
    return d;
}

// Drains what fake time allows since the last look (lock held).
inline void device_update(Device &d) {
    int64_t t = now_ns();
    if (d.opened && !d.paused && t > d.last)
        d.taken = std::min(static_cast<double>(d.queued), d.taken + static_cast<double>(t - d.last) * 384000e-9);
    d.last = t;
}

// Whole frames taken (lock held).
inline uint64_t device_taken(const Device &d) {
    uint64_t b = static_cast<uint64_t>(d.taken);
    return b - b % 8;
}

inline uint64_t dev_open(uint32_t *period) {
    Device &d = device();
    std::lock_guard<std::mutex> g(d.m);
    if (!d.open_ok || d.opened) return 0;
    d.opened = true;
    d.paused = false;
    d.queued = 0;
    d.taken = 0.0;
    d.last = now_ns();
    d.opens++;
    *period = 512;
    return 1;
}

inline int dev_queue(uint64_t, const void *data, uint32_t bytes) {
    Device &d = device();
    std::lock_guard<std::mutex> g(d.m);
    device_update(d);
    d.queued += bytes;
    const float *f = static_cast<const float *>(data);
    d.samples.insert(d.samples.end(), f, f + bytes / 4);
    return 0;
}

inline uint32_t dev_queued(uint64_t) {
    Device &d = device();
    std::lock_guard<std::mutex> g(d.m);
    device_update(d);
    return static_cast<uint32_t>(d.queued - device_taken(d));
}

inline void dev_pause(uint64_t, int paused) {
    Device &d = device();
    std::lock_guard<std::mutex> g(d.m);
    device_update(d);
    d.paused = paused != 0;
}

inline void dev_clear(uint64_t) {
    Device &d = device();
    std::lock_guard<std::mutex> g(d.m);
    device_update(d);
    d.taken = static_cast<double>(d.queued);
}

inline void dev_close(uint64_t) {
    Device &d = device();
    std::lock_guard<std::mutex> g(d.m);
    d.opened = false;
}

inline const MovieAudioOutOps &device_ops() {
    static const MovieAudioOutOps o = {dev_open, dev_queue, dev_queued, dev_pause, dev_clear, dev_close};
    return o;
}

}  // namespace movie_fake

namespace movie_fake {

// ---- Driving the threads ---------------------------------------------------------------------

inline bool video_runs(MovieVideoPlayer *v) {
    std::lock_guard<std::mutex> g(v->lock);
    return v->thread.started && v->started && !v->paused && !v->ended && !v->stop;
}

inline bool audio_runs(MovieAudioPlayer *a) {
    return a != nullptr && a->thread.started && !a->finished.load();
}

enum class Parked { all, none_running, stuck };

// Waits (real time, at most 10 s) until every running thread of the movie waits on the clock.
inline Parked wait_parked(MovieVideoPlayer *v, MovieAudioPlayer *a) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool vr = video_runs(v), ar = audio_runs(a);
        if (!vr && !ar) return Parked::none_running;
        if ((!vr || is_parked(&v->cond)) && (!ar || is_parked(&a->stop_cond))) {
            // Still so after a moment: a thread that just left the list may be on its way back.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            vr = video_runs(v);
            ar = audio_runs(a);
            if ((!vr || is_parked(&v->cond)) && (!ar || is_parked(&a->stop_cond)) && (vr || ar)) return Parked::all;
            continue;
        }
        if (std::chrono::steady_clock::now() > until) return Parked::stuck;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// The nearest deadline of the parked threads (the current time when none is parked).
inline int64_t next_deadline() {
    Clock &c = clock();
    std::lock_guard<std::mutex> g(c.m);
    int64_t t = INT64_MAX;
    for (auto &p : c.parked) t = std::min(t, p.second);
    return t == INT64_MAX ? c.now : t;
}

}  // namespace movie_fake
