// The movie engine's real video and audio threads on a fake clock and a fake device: when each frame
// reaches the plane, against the native clock and against the sound, through pauses, jumps, late
// sound, restarts and stops, and when the end is reported.
//
// Runs with QUORLIN_AV_SYNC_DEBUG=1 (set before the engine reads it), so every frame carries a tag and the plane's tag
// counts the frames presented.
#include "gpu/renderer/renderer_services.h"
#include "host/movie/movie_engine.h"
#include "tests/host/movie/movie_fakes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace movie_fake;

constexpr int64_t MS = 1000000;

std::string fixture(const std::string &name) {
    const char *dir = std::getenv("VX_MOVIE_FIXTURES");
    return std::string(dir != nullptr ? dir : ".") + "/" + name;
}

uint64_t plane_tag() {
    std::shared_lock<std::shared_mutex> g(movie_plane_lock());
    return movie_plane()->tag;
}

// Nanoseconds from a clip's first frame to each of its frames.
std::vector<int64_t> clip_times(const char *clip) {
    std::vector<int64_t> t;
    MovieFrameReader r{};
    if (movie_reader_open(&r, fixture(clip)) != 0) return t;
    MovieFrame f{};
    bool end = false;
    while (movie_reader_read_frame(&r, &f, &end) == 0 && !end) t.push_back(f.timestamp);
    movie_reader_close(&r);
    // A damaged clip's far frames have no time in range: they read as the latest.
    for (size_t k = t.size(); k-- > 0;) {
        int64_t d;
        if (__builtin_sub_overflow(t[k], t[0], &d) || __builtin_mul_overflow(d, int64_t{100}, &d)) d = INT64_MAX;
        t[k] = d;
    }
    return t;
}

// One movie on the fakes, with the fake time each of its frames reached the plane.
struct Movie {
    MovieAudioPlayer audio;
    MovieVideoPlayer video;
    bool sound = false;
    int64_t start = 0;
    std::vector<int64_t> shown;
    uint64_t first_tag = 0;
    std::vector<int64_t> times;  // of the open clip's frames, from its first

    int64_t rel(size_t k) const { return k < times.size() ? times[k] : -1; }
    void open(const char *clip) {
        times = clip_times(clip);
        uint32_t w = 0, h = 0;
        ASSERT_EQ(movie_video_open(&video, fixture(clip), &w, &h), 0) << clip;
    }
    void play(const char *sound_clip) {
        sound = sound_clip != nullptr;
        if (sound) movie_audio_start(&audio, fixture(sound_clip));
        start = now_ns();
        movie_video_start_clock(&video, sound ? &audio : nullptr);
    }
    // The frames presented since the last look reached the plane at the current (unmoved) time.
    void note() {
        uint32_t n = movie_video_frame_count(&video);
        if (n > 0 && first_tag == 0) first_tag = plane_tag() - (n - 1);
        while (shown.size() < n) shown.push_back(now_ns());
        if (n > 0) {
            EXPECT_EQ(plane_tag(), first_tag + n - 1) << "the plane shows the newest frame";
        }
    }
    // One round: all threads wait on the clock; note; move to the nearest deadline (at most limit).
    bool round(int64_t limit = INT64_MAX) {
        Parked p = wait_parked(&video, sound ? &audio : nullptr);
        note();
        EXPECT_NE(p, Parked::stuck);
        if (p != Parked::all) return false;
        set_time(std::min(next_deadline(), limit));
        return true;
    }
    void run_until(int64_t t) {
        while (now_ns() < t && round(t)) {
        }
        // Let the threads see the last move.
        if (wait_parked(&video, sound ? &audio : nullptr) == Parked::all) note();
    }
    void run_to_frames(size_t n) {
        while (shown.size() < n && round()) {
        }
    }
    void run_to_end() {
        while (round()) {
        }
    }
    int64_t at(size_t k) const { return shown[k] - start; }
};


void expect_near(int64_t got, int64_t want, int64_t slack, const std::string &what) {
    EXPECT_LE(std::llabs(got - want), slack) << what << ": " << got << " vs " << want;
}

// ---- The scenarios ---------------------------------------------------------------------------

void native_timing(Movie &m) {
    m.open("small.mp4");
    m.play(nullptr);
    m.run_to_end();
    ASSERT_EQ(m.shown.size(), 60u);
    for (size_t k = 0; k < m.shown.size(); ++k) expect_near(m.at(k), m.rel(k), 100, "frame " + std::to_string(k));
    EXPECT_TRUE(movie_video_poll_end(&m.video));
    EXPECT_FALSE(movie_video_poll_end(&m.video)) << "the end is reported once";
}

void follows_the_sound(Movie &m) {
    m.open("av.mp4");
    m.play("av.mp4");
    m.run_to_end();
    ASSERT_EQ(m.shown.size(), 30u);
    // The device plays from the start; each frame shows within 2 ms before its time on the sound.
    for (size_t k = 0; k < m.shown.size(); ++k) expect_near(m.at(k), m.rel(k), 3 * MS, "frame " + std::to_string(k));
    EXPECT_TRUE(movie_audio_finished(&m.audio));
    EXPECT_TRUE(movie_video_poll_end(&m.video));
}

void late_sound(Movie &m) {
    m.open("late_audio.mp4");
    m.play("late_audio.mp4");
    m.run_to_end();
    ASSERT_GE(m.shown.size(), 36u);
    MovieAudioClock c = movie_audio_clock(&m.audio);
    ASSERT_TRUE(c.first_known);
    int64_t offset = c.first_timestamp * 100;
    EXPECT_GT(offset, 450 * MS) << "the sound begins about 0.5 s after the picture";
    // Before the device has a position the native clock rules (the first frame waits for the sound
    // at most one 2-ms look); once it has one the picture follows played + offset, so the frames
    // before the offset are due at once and the later ones on the sound.
    EXPECT_LE(m.at(0), 2 * MS);
    for (size_t k = 1; k < m.shown.size(); ++k) {
        if (m.rel(k) <= offset)
            EXPECT_LE(m.at(k), 10 * MS) << k;
        else
            expect_near(m.at(k), m.rel(k) - offset, 3 * MS, "frame " + std::to_string(k));
    }
}

void pause_shifts_the_native_clock(Movie &m) {
    m.open("small.mp4");
    m.play(nullptr);
    m.run_to_frames(11);
    movie_video_set_paused(&m.video, true);
    advance(5000 * MS);
    movie_video_set_paused(&m.video, false);
    m.run_to_end();
    ASSERT_EQ(m.shown.size(), 60u);
    for (size_t k = 11; k < m.shown.size(); ++k)
        expect_near(m.at(k), m.rel(k) + 5000 * MS, 100, "frame " + std::to_string(k));
}

void device_pause_holds_the_sound_clock(Movie &m) {
    m.open("av.mp4");
    m.play("av.mp4");
    m.run_to_frames(11);
    movie_video_set_paused(&m.video, true);
    movie_audio_set_paused(&m.audio, true);
    int64_t paused_at = now_ns();
    advance(5000 * MS);
    movie_audio_set_paused(&m.audio, false);
    movie_video_set_paused(&m.video, false);
    m.run_to_end();
    ASSERT_EQ(m.shown.size(), 30u);
    // No jump: the sound did not move while paused, so neither does the picture.
    int64_t held = now_ns() - paused_at;
    EXPECT_GE(held, 5000 * MS);
    for (size_t k = 12; k < m.shown.size(); ++k) {
        expect_near(m.at(k), m.rel(k) + 5000 * MS, 3 * MS, "frame " + std::to_string(k));
        EXPECT_GT(m.shown[k], m.shown[k - 1]) << "frames after the pause come one by one";
    }
}

void video_only_does_not_wait_for_sound(Movie &m) {
    // Linked to a player whose file has no sound: it finishes at once, and the first frame waits at
    // most one 2-ms look instead of the 200 ms.
    m.open("small.mp4");
    m.play("odd.mp4");
    m.run_to_frames(10);
    EXPECT_LE(m.at(0), 2 * MS);
    for (size_t k = 0; k < m.shown.size(); ++k)
        expect_near(m.at(k) - m.at(0), m.rel(k), 100, "frame " + std::to_string(k));
}

void no_device_runs_silent_on_the_native_clock(Movie &m) {
    device().open_ok = false;
    m.open("av.mp4");
    m.play("av.mp4");
    m.run_to_end();
    device().open_ok = true;
    ASSERT_EQ(m.shown.size(), 30u);
    EXPECT_LE(m.at(0), 2 * MS);
    for (size_t k = 0; k < m.shown.size(); ++k)
        expect_near(m.at(k) - m.at(0), m.rel(k), 100, "frame " + std::to_string(k));
    EXPECT_FALSE(movie_audio_clock(&m.audio).submitted_any);
}

void jump_presents_every_due_frame(Movie &m) {
    m.open("small.mp4");
    m.play(nullptr);
    m.run_to_frames(6);
    ASSERT_EQ(wait_parked(&m.video, nullptr), Parked::all);
    int64_t jumped_to = now_ns() + 1000 * MS - m.start;
    advance(1000 * MS);
    m.run_to_end();
    ASSERT_EQ(m.shown.size(), 60u) << "no frame is skipped";
    for (size_t k = 6; k < m.shown.size(); ++k) {
        if (m.rel(k) <= jumped_to)
            EXPECT_EQ(m.at(k), jumped_to) << "frame " << k << " was due: shown at once";
        else
            expect_near(m.at(k), m.rel(k), 100, "frame " + std::to_string(k) + " keeps its time");
    }
}

void damaged_timestamp_waits_at_most_a_day(Movie &m) {
    // The fourth frame jumps 10^10 s ahead: it is held a day after the first instead of a deadline
    // that wraps into the past, and the ones after it follow at once.
    m.open("far_pts.mkv");
    m.play(nullptr);
    m.run_to_end();
    ASSERT_EQ(m.shown.size(), 6u);
    for (size_t k = 0; k < 3; ++k) expect_near(m.at(k), m.rel(k), 100, "frame " + std::to_string(k));
    for (size_t k = 3; k < 6; ++k) EXPECT_EQ(m.at(k), 86400000 * MS) << "frame " << k;
    EXPECT_TRUE(movie_video_poll_end(&m.video));
}

void end_waits_for_the_sound(Movie &m) {
    m.open("short_video.mkv");
    m.play("short_video.mkv");
    bool reported = false;
    int64_t reported_at = 0;
    while (m.round()) {
        if (!reported && movie_video_poll_end(&m.video)) {
            reported = true;
            reported_at = now_ns() - m.start;
            EXPECT_TRUE(movie_audio_finished(&m.audio)) << "the end comes after the sound";
        }
    }
    if (!reported && movie_video_poll_end(&m.video)) {
        reported = true;
        reported_at = now_ns() - m.start;
    }
    EXPECT_TRUE(reported);
    EXPECT_EQ(m.shown.size(), 9u);
    EXPECT_GE(reported_at, 1000 * MS) << "the sound lasts 1 s";
}

void end_at_once_after_a_decode_error(Movie &m) {
    m.open("breaks.ts");
    m.play("breaks.ts");
    bool reported = false;
    while (!reported && m.round()) reported = movie_video_poll_end(&m.video);
    if (!reported) reported = movie_video_poll_end(&m.video);
    EXPECT_TRUE(reported);
    EXPECT_FALSE(movie_audio_finished(&m.audio)) << "the sound still plays";
    EXPECT_EQ(m.shown.size(), 15u);
    std::lock_guard<std::mutex> g(m.video.lock);
    EXPECT_EQ(static_cast<uint32_t>(m.video.result), 0xC00D36B4u);
}

void restart_after_stop(Movie &m) {
    m.open("av.mp4");
    m.play("av.mp4");
    m.run_to_frames(11);
    // Stop as the player does: the picture holds its place, the sound ends.
    movie_video_set_paused(&m.video, true);
    movie_audio_stop(&m.audio);
    advance(300 * MS);
    int64_t restart = now_ns();
    movie_audio_start(&m.audio, fixture("av.mp4"));
    movie_video_start_clock(&m.video, &m.audio);
    m.run_to_end();
    ASSERT_EQ(m.shown.size(), 30u);
    // The sound plays from its beginning again, so frame 11 waits until the sound reaches its time.
    expect_near(m.shown[11] - restart, m.rel(11), 3 * MS, "frame 11 after the restart");
    EXPECT_EQ(device().opens, 2u);
}

void stop_in_each_wait(Movie &m) {
    using clock = std::chrono::steady_clock;
    auto quick = [](const std::function<void()> &stop) {
        auto t0 = clock::now();
        stop();
        return clock::now() - t0 < std::chrono::milliseconds(500);
    };
    // Waiting for the go.
    m.open("small.mp4");
    EXPECT_TRUE(quick([&] { movie_video_stop(&m.video); }));
    // Waiting for sound that never comes (a linked player that has not finished and wrote nothing).
    m.open("small.mp4");
    m.audio.finished.store(false);
    movie_video_start_clock(&m.video, &m.audio);
    EXPECT_EQ(wait_parked(&m.video, nullptr), Parked::all);
    EXPECT_TRUE(quick([&] { movie_video_stop(&m.video); }));
    m.audio.finished.store(true);
    // Waiting for a frame's time on the native clock.
    m.open("small.mp4");
    m.play(nullptr);
    m.run_to_frames(3);
    EXPECT_EQ(wait_parked(&m.video, nullptr), Parked::all);
    EXPECT_TRUE(quick([&] { movie_video_stop(&m.video); }));
    // Waiting on the sound, and paused.
    m.open("av.mp4");
    m.play("av.mp4");
    m.run_to_frames(3);
    movie_video_set_paused(&m.video, true);
    movie_audio_set_paused(&m.audio, true);
    EXPECT_EQ(wait_parked(&m.video, &m.audio), Parked::all);
    EXPECT_TRUE(quick([&] { movie_video_stop(&m.video); }));
    // The audio thread waiting for a buffer on a paused device.
    EXPECT_TRUE(quick([&] { movie_audio_stop(&m.audio); }));
    EXPECT_TRUE(movie_audio_finished(&m.audio));
    // The audio thread waiting for its last buffers to play out.
    movie_audio_start(&m.audio, fixture("short_video.mkv"));
    for (int i = 0; i < 400 && !m.audio.finished.load(); ++i) {
        if (wait_parked(&m.video, &m.audio) != Parked::all) break;
        set_time(next_deadline());
        MovieAudioClock c = movie_audio_clock(&m.audio);
        if (c.submitted >= 0.99) {
            movie_audio_set_paused(&m.audio, true);
            break;
        }
    }
    EXPECT_TRUE(quick([&] { movie_audio_stop(&m.audio); }));
}

// The saturating steps on their own, at the ends of the 64-bit range.
TEST(MovieFrameTime, SaturatesInsteadOfWrapping) {
    constexpr int64_t DAY = 86400LL * 10000000;  // in 100 ns
    struct Case {
        int64_t start, ts, rel;
    } rels[] = {
        {0, 333667, 333667},
        {1000, INT64_MAX / 100 + 1, DAY},
        {INT64_MIN, INT64_MAX, DAY},
        {INT64_MAX, INT64_MIN, -DAY},
        {5, 5 - DAY - 1, -DAY},
    };
    for (const Case &c : rels) EXPECT_EQ(movie_frame_rel(c.start, c.ts), c.rel) << c.start << " " << c.ts;
    struct Due {
        int64_t base, rel, due;
    } dues[] = {
        {1000, 333667, 1000 + 33366700},
        {1000, INT64_MAX, 1000 + DAY * 100},
        {1000, INT64_MIN, 1000 - DAY * 100},
        {INT64_MAX - 5, DAY, INT64_MAX},
        {INT64_MIN + 5, -DAY, INT64_MIN},
    };
    for (const Due &d : dues) EXPECT_EQ(movie_frame_due_ns(d.base, d.rel), d.due) << d.base << " " << d.rel;
}

struct Scenario {
    const char *name;
    void (*run)(Movie &);
};

const Scenario kScenarios[] = {
    {"NativeTiming", native_timing},
    {"FollowsTheSound", follows_the_sound},
    {"LateSound", late_sound},
    {"PauseShiftsTheNativeClock", pause_shifts_the_native_clock},
    {"DevicePauseHoldsTheSoundClock", device_pause_holds_the_sound_clock},
    {"VideoOnlyDoesNotWaitForSound", video_only_does_not_wait_for_sound},
    {"NoDeviceRunsSilentOnTheNativeClock", no_device_runs_silent_on_the_native_clock},
    {"JumpPresentsEveryDueFrame", jump_presents_every_due_frame},
    {"DamagedTimestampWaitsAtMostADay", damaged_timestamp_waits_at_most_a_day},
    {"EndWaitsForTheSound", end_waits_for_the_sound},
    {"EndAtOnceAfterADecodeError", end_at_once_after_a_decode_error},
    {"RestartAfterStop", restart_after_stop},
    {"StopInEachWait", stop_in_each_wait},
};

class MovieClock : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
        setenv("QUORLIN_AV_SYNC_DEBUG", "1", 1);
        movie_set_clock_ops(&ops());
        movie_set_audio_out_ops(&device_ops());
        device().opens = 0;
        device().samples.clear();
        ASSERT_TRUE(movie_av_sync_debug());
    }
    void TearDown() override {
        movie_frame_submit(nullptr, 0, 0);
        movie_set_audio_out_ops(nullptr);
        movie_set_clock_ops(nullptr);
    }
};

TEST_P(MovieClock, Scenario) {
    Movie m;
    GetParam().run(m);
    movie_video_stop(&m.video);
    movie_audio_stop(&m.audio);
}

INSTANTIATE_TEST_SUITE_P(Table, MovieClock, ::testing::ValuesIn(kScenarios),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
