// The video player: its thread decodes frames and hands each to the renderer's movie plane when it
// is due, against the sound's clock while the device reports a position, else against the native
// clock (the monotonic clock, re-anchored to the sound whenever it speaks). A late frame is never
// skipped: it is presented at once and the next ones follow as fast as they are due.
#include "host/movie/movie_engine.h"

#include "gpu/renderer/renderer_services.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int64_t host_now_ns() {
    return static_cast<int64_t>(platform_monotonic_ns());
}

// The absolute deadline becomes a relative wait. It may return early on a notify or a spurious
// wakeup, and a deadline already passed returns without giving up the lock, so the callers loop
// and test their condition again.
void host_wait_until(std::condition_variable *cond, std::unique_lock<std::mutex> *lock, int64_t deadline_ns) {
    int64_t left = deadline_ns - host_now_ns();
    if (left <= 0) return;
    cond->wait_for(*lock, std::chrono::nanoseconds(left));
}

const MovieClockOps s_host_clock = {host_now_ns, host_wait_until};
std::atomic<const MovieClockOps *> s_clock{&s_host_clock};
// Shared by all players, so a tag names one submitted frame across the whole process; it advances
// only while tracing is on.
std::atomic<uint64_t> s_next_tag{1};

constexpr int64_t MS = 1000000;
// No single wait lasts longer than a day.
constexpr int64_t LONGEST_WAIT_NS = 86400000 * MS;
// Nor is any frame more than a day from the first: a damaged timestamp is held there, so the
// deadline arithmetic cannot wrap and the frame waits at most that long.
constexpr int64_t LONGEST_REL = LONGEST_WAIT_NS / 100;

int64_t now() {
    return movie_clock().now_ns();
}

void wait_until(MovieVideoPlayer *p, std::unique_lock<std::mutex> *lk, int64_t deadline) {
    int64_t t = now();
    movie_clock().wait_until(&p->cond, lk, std::min(deadline, t + LONGEST_WAIT_NS));
}

// Read with the lock held. The thread clears started itself at the end of the movie, so a finished
// player does not count as running.
bool go(const MovieVideoPlayer *p) {
    return p->started && !p->paused;
}

// Waits (lock held) until the clock may run; false when the thread is to end.
bool wait_for_go(MovieVideoPlayer *p, std::unique_lock<std::mutex> *lk) {
    while (!p->stop && !go(p)) p->cond.wait(*lk);
    return !p->stop;
}

MovieAudioClock empty_clock() {
    MovieAudioClock c{};
    c.first_timestamp = MOVIE_NO_TIMESTAMP;
    c.start_delay_ms = -1.0;
    return c;
}

// Timestamps are in 100 ns units, so dividing by 10000 gives milliseconds: 400000 is 40 ms. Until
// the sound has a known first timestamp and has submitted something, a_ms is NAN and the drift
// printed from it is NAN too. A positive drift means the sound is ahead of the picture.
void trace_line(const char *label, uint64_t tag, uint32_t frames, int64_t submit_ns, int64_t start_ts,
                int64_t frame_ts, MovieAudioPlayer *audio) {
    MovieAudioClock c = audio != nullptr ? movie_audio_clock(audio) : empty_clock();
    int64_t audio_ns = now();
    int64_t offset = c.first_known ? movie_frame_rel(start_ts, c.first_timestamp) : 0;
    double offset_ms = static_cast<double>(offset) / 10000.0;
    double v_ms = static_cast<double>(movie_frame_rel(start_ts, frame_ts)) / 10000.0;
    double a_ms = (c.first_known && c.submitted_any) ? c.played * 1000.0 + offset_ms : NAN;
    std::fprintf(stderr,
                 "[AVSYNC][MOVIE-%s] tag=%llu frame=%u qpc_ms=%.3f qpc_audio_ms=%.3f v_start_ms=%.3f v_ms=%.3f "
                 "a_offset_ms=%.3f a_ms=%.3f drift_a_minus_v_ms=%.3f a_played_ms=%.3f a_submitted_ms=%.3f "
                 "a_queued_ms=%.3f a_finished=%d\n",
                 label, static_cast<unsigned long long>(tag), frames, static_cast<double>(submit_ns) / 1e6,
                 static_cast<double>(audio_ns) / 1e6, static_cast<double>(start_ts) / 10000.0, v_ms, offset_ms, a_ms,
                 a_ms - v_ms, c.played * 1000.0, c.submitted * 1000.0, (c.submitted - c.played) * 1000.0,
                 c.finished ? 1 : 0);
}

// Before the first frame: with a sound link, until it has written something or finished, or 200 ms
// have passed. False when the thread is to end.
bool wait_for_sound(MovieVideoPlayer *p) {
    int64_t begin = now();
    for (;;) {
        MovieAudioPlayer *audio;
        {
            std::unique_lock<std::mutex> lk(p->lock);
            if (!wait_for_go(p, &lk)) return false;
            audio = p->audio;
        }
        if (audio == nullptr) return true;
        // Read with the player's lock released, so a stop, a pause or another audio link can
        // arrive meanwhile. The test after relocking catches that and starts the round again;
        // without it the notify would be missed and the wait entered on old state.
        MovieAudioClock c = movie_audio_clock(audio);
        if (c.submitted_any || c.finished) return true;
        int64_t t = now();
        if (t - begin >= 200 * MS) return true;
        std::unique_lock<std::mutex> lk(p->lock);
        if (p->stop || !go(p) || p->audio != audio) continue;
        // Polls the sound every 2 ms, with the last wait cut short at the 200 ms limit.
        wait_until(p, &lk, std::min(t + 2 * MS, begin + 200 * MS));
    }
}

// Until the frame rel (100 ns after the first frame) is due. False when the thread is to end.
bool wait_until_due(MovieVideoPlayer *p, int64_t start_ts, int64_t rel) {
    for (;;) {
        int64_t base;
        MovieAudioPlayer *audio;
        {
            std::unique_lock<std::mutex> lk(p->lock);
            if (!wait_for_go(p, &lk)) return false;
            base = p->clock_base;
            audio = p->audio;
        }
        MovieAudioClock c = audio != nullptr ? movie_audio_clock(audio) : empty_clock();
        std::unique_lock<std::mutex> lk(p->lock);
        if (p->stop) return false;
        if (!go(p)) continue;
        int64_t t = now();
        // Until the device has really played something its position says nothing about the
        // picture, so the native clock decides.
        if (audio != nullptr && c.valid && c.played > 0.0) {
            int64_t first = c.first_known ? movie_frame_rel(start_ts, c.first_timestamp) : 0;
            double offset = static_cast<double>(first) * 1e-7;
            double audio_time = c.played + offset;
            // Moves the native base to where the sound is, so that playback goes on without a jump
            // if the device stops reporting. With t = 5.0 s and audio_time = 1.2 s the base
            // becomes 3.8 s, and a frame 1.25 s into the movie is then due at 5.05 s.
            p->clock_base = t - static_cast<int64_t>(std::llround(audio_time * 1e9));
            double lead = static_cast<double>(rel) * 1e-7 - audio_time;
            // A frame within 2 ms of its time counts as due; a late one has a negative lead and
            // returns here as well.
            if (lead <= 0.002) return true;
            // Sleeps 10 ms at most and then asks the sound again: a lead of 33 ms takes several
            // rounds, each with a fresh position.
            wait_until(p, &lk, t + static_cast<int64_t>(std::min(lead, 0.010) * 1e9));
        } else {
            int64_t due = movie_frame_due_ns(base, rel);
            if (t >= due) return true;
            int64_t deadline = due;
            // A linked sound that has not finished may start reporting at any moment, so it is
            // looked at every 10 ms. Without one the thread sleeps right up to the due time.
            if (audio != nullptr && !c.finished) deadline = std::min(deadline, t + 10 * MS);
            wait_until(p, &lk, deadline);
        }
    }
}

// Opens the file and decodes the first frame, publishes the outcome to movie_video_open, then
// alternates between waiting, submitting and decoding the next frame. Decoding runs without the
// lock, so the other calls are not held up by it.
void video_thread(void *arg) {
    MovieVideoPlayer *p = static_cast<MovieVideoPlayer *>(arg);
    MovieFrameReader reader{};
    MovieFrame frame{};
    bool end = false;
    int32_t r = movie_reader_open(&reader, p->path);
    if (r == 0) r = movie_reader_read_frame(&reader, &frame, &end);
    {
        std::lock_guard<std::mutex> g(p->lock);
        p->result = r != 0 ? r : (end ? MOVIE_E_NO_FRAME : 0);
        p->width = frame.width;
        p->height = frame.height;
        // Set on failure too, since movie_video_open waits for this flag and reads the result
        // afterwards.
        p->opened = true;
        r = p->result;
        p->cond.notify_all();
    }
    if (r != 0) {
        movie_reader_close(&reader);
        return;
    }
    int64_t start_ts = frame.timestamp;
    bool trace = movie_av_sync_debug();
    uint64_t tag = 0;
    bool stopped = false;
    for (;;) {
        uint32_t presented;
        {
            std::lock_guard<std::mutex> g(p->lock);
            presented = p->frames;
        }
        // The first frame has no due time: it waits for the sound to get going, and its submission
        // then starts the clock for the others.
        bool ok = presented > 0 ? wait_until_due(p, start_ts, movie_frame_rel(start_ts, frame.timestamp))
                                : wait_for_sound(p);
        if (!ok) {
            stopped = true;
            break;
        }
        if (trace) tag = s_next_tag.fetch_add(1);
        int64_t submitted_at;
        MovieAudioPlayer *audio;
        {
            std::unique_lock<std::mutex> lk(p->lock);
            // A pause may have come since the wait returned. Checking again under the same lock
            // that covers the submission means no frame goes out after
            // movie_video_set_paused(true) has returned, until playback resumes.
            if (!wait_for_go(p, &lk)) {
                stopped = true;
                break;
            }
            submitted_at = now();
            // Replaces the base set by movie_video_start_clock, so the time spent waiting for the
            // sound does not make the second frame late.
            if (p->frames == 0) p->clock_base = submitted_at;
            if (trace)
                movie_frame_submit_tagged(frame.pixels.data(), frame.width, frame.height, tag);
            else
                movie_frame_submit(frame.pixels.data(), frame.width, frame.height);
            ++p->frames;
            presented = p->frames;
            audio = p->audio;
        }
        if (trace) trace_line("SUBMIT", tag, presented, submitted_at, start_ts, frame.timestamp, audio);
        // The read may overwrite the timestamp even when it yields no frame; the closing trace
        // line needs that of the last frame shown.
        int64_t previous_ts = frame.timestamp;
        r = movie_reader_read_frame(&reader, &frame, &end);
        if (r != 0 || end) {
            frame.timestamp = previous_ts;
            break;
        }
    }
    movie_reader_close(&reader);
    // A stopped player does not set ended, so movie_video_poll_end reports only a movie that ran
    // out or failed to decode.
    if (stopped) return;
    MovieAudioPlayer *audio;
    uint32_t presented;
    {
        std::lock_guard<std::mutex> g(p->lock);
        audio = p->audio;
        presented = p->frames;
    }
    if (trace) trace_line(r != 0 ? "DECODE-ERROR" : "VIDEO-EOF", tag, presented, now(), start_ts, frame.timestamp, audio);
    std::lock_guard<std::mutex> g(p->lock);
    if (p->stop) return;
    p->result = r;
    p->ended = true;
    p->started = false;
    std::fprintf(stderr, "[video] end frames=%u error=%08X (native clock)\n", p->frames, static_cast<uint32_t>(r));
}

}  // namespace

// Distance in 100 ns units. If the subtraction overflows, the sign is taken from comparing the two
// values, and the clamp then brings the result to one day, 864000000000 units, on that side.
int64_t movie_frame_rel(int64_t start_ts, int64_t ts) {
    int64_t rel;
    if (__builtin_sub_overflow(ts, start_ts, &rel)) rel = ts < start_ts ? INT64_MIN : INT64_MAX;
    return std::clamp(rel, -LONGEST_REL, LONGEST_REL);
}

// Converts 100 ns units to nanoseconds: rel = 400000 gives base + 40000000. The clamp keeps the
// multiplication in range for callers that did not go through movie_frame_rel, and the addition
// saturates instead of wrapping.
int64_t movie_frame_due_ns(int64_t base, int64_t rel) {
    int64_t step = std::clamp(rel, -LONGEST_REL, LONGEST_REL) * 100;
    int64_t due;
    if (__builtin_add_overflow(base, step, &due)) due = step > 0 ? INT64_MAX : INT64_MIN;
    return due;
}

// Null brings the host clock back. The pointer is kept, not the contents, so the table must
// outlive its use.
void movie_set_clock_ops(const MovieClockOps *ops) {
    s_clock.store(ops != nullptr ? ops : &s_host_clock);
}

const MovieClockOps &movie_clock() {
    return *s_clock.load(std::memory_order_relaxed);
}

// The environment is read once, on the first call; unset, empty and "0" mean off, and any other
// value means on.
bool movie_av_sync_debug() {
    static const bool on = [] {
        const char *v = std::getenv("QUORLIN_AV_SYNC_DEBUG");
        return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
    }();
    return on;
}

MovieVideoPlayer::~MovieVideoPlayer() {
    movie_video_stop(this);
}

// Ends an earlier movie first, then blocks until the new thread has decoded one frame or failed.
// Nothing is shown before movie_video_start_clock. If the thread cannot be created, width and
// height are left untouched.
int32_t movie_video_open(MovieVideoPlayer *p, const std::string &path, uint32_t *width, uint32_t *height) {
    movie_video_stop(p);
    {
        std::lock_guard<std::mutex> g(p->lock);
        p->stop = false;
        p->opened = false;
        p->started = false;
        p->paused = false;
        p->ended = false;
        p->result = 0;
        p->frames = 0;
        p->width = 0;
        p->height = 0;
        p->path = path;
    }
    if (!platform_thread_start(&p->thread, "movie_video", 0, video_thread, p)) {
        std::fprintf(stderr, "[video] decode thread creation failed\n");
        return MOVIE_E_FAIL;
    }
    int32_t r;
    {
        std::unique_lock<std::mutex> lk(p->lock);
        while (!p->opened) p->cond.wait(lk);
        r = p->result;
        *width = p->width;
        *height = p->height;
    }
    // A failed open ends the thread at once.
    if (r != 0) platform_thread_join(&p->thread);
    return r;
}

// A null audio means the native clock alone. The thread queries the audio player outside the lock,
// so it must stay alive until movie_video_stop has returned.
void movie_video_start_clock(MovieVideoPlayer *p, MovieAudioPlayer *audio) {
    {
        std::lock_guard<std::mutex> g(p->lock);
        p->clock_base = now();
        p->audio = audio;
        p->started = true;
        p->paused = false;
        p->cond.notify_all();
    }
}

// On resume the base moves by the length of the pause: with a base of 1 s, a pause at 3 s and a
// resume at 5 s, the base becomes 3 s and the frames keep their spacing. Repeating the current
// state shifts nothing.
void movie_video_set_paused(MovieVideoPlayer *p, bool paused) {
    {
        std::lock_guard<std::mutex> g(p->lock);
        if (paused && !p->paused)
            p->pause_start = now();
        else if (!paused && p->paused)
            p->clock_base += now() - p->pause_start;
        p->paused = paused;
        p->cond.notify_all();
    }
}

// Reports an end once, then clears it. A clean end is held back until the linked sound has
// finished too, while a decode error is reported at once.
bool movie_video_poll_end(MovieVideoPlayer *p) {
    std::lock_guard<std::mutex> g(p->lock);
    if (!p->ended) return false;
    if (p->result == 0 && p->audio != nullptr && !movie_audio_finished(p->audio)) return false;
    p->ended = false;
    return true;
}

uint32_t movie_video_frame_count(MovieVideoPlayer *p) {
    std::lock_guard<std::mutex> g(p->lock);
    return p->frames;
}

// Must not be called from the video thread or with the lock held, because it joins that thread.
// The audio link is cleared only after the join, as the thread may use it until then. The stop
// flag stays set until the next open.
void movie_video_stop(MovieVideoPlayer *p) {
    {
        std::lock_guard<std::mutex> g(p->lock);
        p->stop = true;
        p->cond.notify_all();
    }
    platform_thread_join(&p->thread);
    std::lock_guard<std::mutex> g(p->lock);
    p->audio = nullptr;
}
