// The audio player: its thread decodes the movie's sound and plays it on a device of its own, and
// the device's position is the movie's master clock. Three buffers are in flight, each holding at
// least one device period; a buffer is done once the position passed its end. The device gives no
// completion event, so the thread looks again after at most 5 ms on its stop event.
#include "host/movie/movie_engine.h"

#include <algorithm>
#include <cstdio>

namespace {

std::atomic<const MovieAudioOutOps *> s_out{nullptr};

constexpr int64_t MS = 1000000;
constexpr int64_t LOOK_AGAIN_NS = 5 * MS;
constexpr int SLOTS = 3;

const MovieAudioOutOps &out() {
    const MovieAudioOutOps *ops = s_out.load(std::memory_order_relaxed);
    return ops != nullptr ? *ops : movie_sdl_audio_out();
}

int64_t now() {
    return movie_clock().now_ns();
}

bool stop_is_set(MovieAudioPlayer *p) {
    std::lock_guard<std::mutex> g(p->stop_lock);
    return p->stop_set;
}

// Waits on the stop event for at most ns; true when it is set.
bool wait_stop(MovieAudioPlayer *p, int64_t ns) {
    int64_t deadline = now() + ns;
    std::unique_lock<std::mutex> lk(p->stop_lock);
    // The flag is looked at first because a notification sent before the wait would be lost. The
    // wait may end early, so false does not mean that ns has passed.
    if (!p->stop_set) movie_clock().wait_until(&p->stop_cond, &lk, deadline);
    return p->stop_set;
}

// Frames the device has taken from its queue since it opened (lock held).
uint64_t position_frames(MovieAudioPlayer *p) {
    uint64_t queued = out().queued_bytes(p->device);
    // Held at zero, since the unsigned difference would wrap. With 24576 bytes handed over and
    // 8192 still queued, 16384 are taken: 2048 frames.
    uint64_t taken = p->bytes_queued > queued ? p->bytes_queued - queued : 0;
    return taken / MOVIE_AUDIO_FRAME_BYTES;
}

uint64_t position_now(MovieAudioPlayer *p) {
    std::lock_guard<std::mutex> g(p->lock);
    return p->device != 0 ? position_frames(p) : 0;
}

struct AudioSlot {
    uint64_t end_frame;  // the position at which the device has taken all of it
    bool in_flight;
};

// Gathers samples in pending, queues them as the current slot's buffer and moves to the next slot,
// until the end, a stop or a failure. Once the device is open, every way out passes the closing
// block at the bottom; every return sets finished.
void audio_thread(void *arg) {
    MovieAudioPlayer *p = static_cast<MovieAudioPlayer *>(arg);
    bool trace = movie_av_sync_debug();
    MovieSoundReader reader{};
    int32_t r = movie_sound_open(&reader, p->path);
    if (r != 0) {
        std::fprintf(stderr, "[video-audio] no decodable audio: %08X\n", static_cast<uint32_t>(r));
        p->finished.store(true);
        return;
    }
    uint32_t period = 0;
    {
        // Opening under the lock settles the race with movie_audio_set_paused: it either finds no
        // device and leaves just the flag, applied below, or finds the device and pauses it.
        std::lock_guard<std::mutex> g(p->lock);
        p->device = out().open(&period);
        if (p->device == 0) {
            // No device (under the dummy driver only one opens): the movie runs silent on its own clock.
            movie_sound_close(&reader);
            p->finished.store(true);
            return;
        }
        p->bytes_queued = 0;
        p->running.store(true);
        p->played = 0.0;
        if (p->paused) out().pause(p->device, 1);
    }
    // At least 1: with 0 the fill loop would read nothing and the outer loop would spin on an
    // empty buffer.
    uint64_t slot_frames = std::max<uint32_t>(period, 1);
    AudioSlot slots[SLOTS] = {};
    int current = 0;
    bool end = false;
    bool stopped = false;
    std::vector<float> pending;
    int64_t pending_ts = MOVIE_NO_TIMESTAMP;
    for (;;) {
        if (stop_is_set(p)) {
            stopped = true;
            break;
        }
        // The current slot's earlier buffer must have played.
        while (slots[current].in_flight) {
            // This slot holds the oldest buffer. With buffers of 1024 frames the first three end
            // at 1024, 2048 and 3072, so the fourth waits until the position reaches 1024.
            if (position_now(p) >= slots[current].end_frame) {
                slots[current].in_flight = false;
                break;
            }
            if (wait_stop(p, LOOK_AGAIN_NS)) {
                stopped = true;
                break;
            }
        }
        if (stopped) break;
        bool failed = false;
        // Two floats make a frame. A read appends all it decoded, so a buffer can exceed the
        // period: with a period of 512, one read of 1024 frames fills it.
        while (pending.size() / 2 < slot_frames && !end) {
            int64_t ts;
            size_t before = pending.size();
            r = movie_sound_read(&reader, &pending, &ts, &end);
            if (r != 0) {
                std::fprintf(stderr, "[video-audio] decode failed: %08X\n", static_cast<uint32_t>(r));
                failed = true;
                break;
            }
            if (pending_ts == MOVIE_NO_TIMESTAMP && pending.size() > before) pending_ts = ts;
            if (stop_is_set(p)) break;
        }
        if (failed) break;
        // Empty without end means that a stop cut the filling short, so the outer loop goes back
        // to its stop check.
        if (pending.empty()) {
            if (end) break;
            continue;
        }
        uint32_t bytes = static_cast<uint32_t>(pending.size() * sizeof(float));
        uint64_t frames = bytes / MOVIE_AUDIO_FRAME_BYTES;
        {
            // Queue and count change under one lock. A clock read between them would see the new
            // bytes as queued but not as handed over, and the position would jump back.
            std::lock_guard<std::mutex> g(p->lock);
            if (out().queue(p->device, pending.data(), bytes) != 0) break;
            p->bytes_queued += bytes;
            slots[current].end_frame = p->bytes_queued / MOVIE_AUDIO_FRAME_BYTES;
            slots[current].in_flight = true;
        }
        // Stored before submitted_any, which movie_audio_clock loads first, so a snapshot with
        // submitted_any set also has this buffer's timestamp if one was known.
        if (p->first_timestamp.load() == MOVIE_NO_TIMESTAMP && pending_ts != MOVIE_NO_TIMESTAMP)
            p->first_timestamp.store(pending_ts);
        p->frames_submitted.fetch_add(frames);
        p->submitted_any.store(true);
        if (p->start_delay_us.load() == -1) {
            int64_t delay_us;
            {
                std::lock_guard<std::mutex> g(p->lock);
                delay_us = (now() - p->start_time) / 1000;
            }
            p->start_delay_us.store(delay_us);
            if (trace) {
                int64_t first = p->first_timestamp.load();
                std::fprintf(stderr, "[AVSYNC][MOVIE-A] start_delay_ms=%.1f first_pts_ms=%.1f\n",
                             static_cast<double>(delay_us) / 1000.0,
                             first != MOVIE_NO_TIMESTAMP ? static_cast<double>(first) / 10000.0 : 0.0);
            }
        }
        pending.clear();
        pending_ts = MOVIE_NO_TIMESTAMP;
        current = (current + 1) % SLOTS;
        if (end) break;
    }
    movie_sound_close(&reader);
    // A clean end lets the queue play out, then one period more for what the device holds.
    if (end && !stopped) {
        // The lock is released between looks so that pause and clock calls get through. A paused
        // device does not drain, so the wait lasts until it is resumed or stopped.
        for (;;) {
            uint32_t queued;
            {
                std::lock_guard<std::mutex> g(p->lock);
                queued = out().queued_bytes(p->device);
            }
            if (queued == 0) break;
            if (wait_stop(p, LOOK_AGAIN_NS)) {
                stopped = true;
                break;
            }
        }
        // A period of 512 frames gives 512 * 1000000000 / 48000 = 10666666 ns.
        if (!stopped) wait_stop(p, static_cast<int64_t>(slot_frames) * 1000000000 / MOVIE_AUDIO_RATE);
    }
    {
        std::lock_guard<std::mutex> g(p->lock);
        // Taken before the clear, which empties the queue and would make dropped samples count as
        // played. device and running change in the same hold of the lock, so a clock read sees
        // either the live position or this final one.
        p->played = static_cast<double>(position_frames(p)) / MOVIE_AUDIO_RATE;
        p->running.store(false);
        out().clear(p->device);
        out().close(p->device);
        p->device = 0;
    }
    uint64_t submitted = p->frames_submitted.load();
    if (trace)
        std::fprintf(stderr, "[AVSYNC][MOVIE-A] end played_ms=%.1f sub_ms=%.1f\n", p->played * 1000.0,
                     static_cast<double>(submitted) / 48.0);
    std::fprintf(stderr, "[video-audio] decoded %u stereo samples at 48000 Hz\n", static_cast<uint32_t>(submitted));
    p->finished.store(true);
}

}  // namespace

void movie_set_audio_out_ops(const MovieAudioOutOps *ops) {
    s_out.store(ops);
}

// The thread holds a pointer to this player, so it is joined before the members go.
MovieAudioPlayer::~MovieAudioPlayer() {
    movie_audio_stop(this);
}

// The earlier thread must be joined before the stop event is reset, or it could miss the stop and
// run on. The path and the atomics are then set with no thread running; finished goes false before
// the start because a thread that fails at once sets it true.
void movie_audio_start(MovieAudioPlayer *p, const std::string &path) {
    movie_audio_stop(p);
    {
        std::lock_guard<std::mutex> g(p->stop_lock);
        p->stop_set = false;
    }
    {
        std::lock_guard<std::mutex> g(p->lock);
        p->paused = false;
        p->start_time = now();
        p->played = 0.0;
    }
    p->frames_submitted.store(0);
    p->running.store(false);
    p->submitted_any.store(false);
    p->finished.store(false);
    p->first_timestamp.store(MOVIE_NO_TIMESTAMP);
    p->start_delay_us.store(-1);
    p->path = path;
    if (!platform_thread_start(&p->thread, "movie_audio", 0, audio_thread, p)) {
        std::fprintf(stderr, "[video-audio] decode thread creation failed\n");
        p->finished.store(true);
    }
}

// The caller must not hold p->lock, which the thread takes on its way out, and must not be the
// audio thread, which would join itself. The event stays set until the next start.
void movie_audio_stop(MovieAudioPlayer *p) {
    {
        std::lock_guard<std::mutex> g(p->stop_lock);
        p->stop_set = true;
        p->stop_cond.notify_all();
    }
    platform_thread_join(&p->thread);
}

void movie_audio_set_paused(MovieAudioPlayer *p, bool paused) {
    std::lock_guard<std::mutex> g(p->lock);
    p->paused = paused;
    if (p->device != 0) out().pause(p->device, paused ? 1 : 0);
}

MovieAudioClock movie_audio_clock(MovieAudioPlayer *p) {
    MovieAudioClock c{};
    {
        std::lock_guard<std::mutex> g(p->lock);
        if (p->device != 0) {
            p->played = static_cast<double>(position_frames(p)) / MOVIE_AUDIO_RATE;
            c.valid = true;
        } else {
            // running is true only while device is set, so this gives false: before the open and
            // after the close the clock is not valid, and played keeps its last value.
            c.valid = p->running.load();
        }
        c.played = p->played;
    }
    c.submitted = static_cast<double>(p->frames_submitted.load()) / MOVIE_AUDIO_RATE;
    c.submitted_any = p->submitted_any.load();
    c.finished = p->finished.load();
    c.first_timestamp = p->first_timestamp.load();
    c.first_known = c.first_timestamp != MOVIE_NO_TIMESTAMP;
    int64_t delay = p->start_delay_us.load();
    c.start_delay_ms = delay >= 0 ? static_cast<double>(delay) / 1000.0 : -1.0;
    return c;
}

bool movie_audio_finished(MovieAudioPlayer *p) {
    return p->finished.load();
}
