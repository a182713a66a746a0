// The movie engine.
//
// BM_movie_720p_reader_vs_ffmpeg: a 5 s 1280x720 H.264 clip decoded to BGRA by the video reader
// (one decoder thread) with one movie_frame_submit per frame (argument 1; argument 0: decode and
// conversion alone), against `ffmpeg -threads 1 -i clip -f rawvideo -pix_fmt bgra -y /dev/null`.
// CPU time: getrusage(RUSAGE_SELF) around the reader, RUSAGE_CHILDREN around the tool. Target:
// ratio <= 1.3 with the submits (about 0.75 without).
//
// BM_movie_av_clock_vs_reader: the video player presenting a 64x64 clip whose frames are all due at
// once (the sound that drives the clock starts 1000 s later, on SDL's dummy driver; a clock that runs
// 1000 times fast covers the wait for its first samples) against the reader decoding the same clip
// alone. Wall time until the last frame reached the plane. Target: ratio <= 2.
//
// The clips are made with the ffmpeg tool at start-up, under TMPDIR (or /tmp).
#include "gpu/renderer/renderer_services.h"
#include "host/movie/movie_engine.h"
#include "platform/platform_thread.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;

// Runs argv (no shell) and waits; true on exit status 0.
bool run(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Clips {
    std::string dir, hd, small, late_sound;
    bool ok = false;
};

const Clips &clips() {
    static const Clips c = [] {
        Clips k;
        const char *t = std::getenv("TMPDIR");
        k.dir = std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/vx_movie_bench";
        fs::create_directories(k.dir);
        k.hd = k.dir + "/hd.mp4";
        k.small = k.dir + "/small.mp4";
        k.late_sound = k.dir + "/late_sound.mkv";
        k.ok = (fs::exists(k.hd) ||
                run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-t", "5",
                     "-c:v", "libx264", "-pix_fmt", "yuv420p", k.hd})) &&
               (fs::exists(k.small) ||
                run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x64:rate=30", "-t", "10",
                     "-c:v", "libx264", "-pix_fmt", "yuv420p", k.small})) &&
               (fs::exists(k.late_sound) ||
                run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                     "-t", "20", "-c:a", "pcm_f32le", "-output_ts_offset", "1000", k.late_sound}));
        return k;
    }();
    return c;
}

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Decodes the whole clip; the frame count.
uint32_t decode_all(const std::string &path, bool submit) {
    MovieFrameReader r{};
    if (movie_reader_open(&r, path) != 0) return 0;
    MovieFrame f{};
    bool end = false;
    uint32_t n = 0;
    while (movie_reader_read_frame(&r, &f, &end) == 0 && !end) {
        if (submit) movie_frame_submit(f.pixels.data(), f.width, f.height);
        ++n;
    }
    movie_reader_close(&r);
    return n;
}

void BM_movie_720p_reader_vs_ffmpeg(benchmark::State &state) {
    const Clips &c = clips();
    if (!c.ok) {
        state.SkipWithError("the ffmpeg tool made no clips");
        return;
    }
    bool submit = state.range(0) != 0;
    movie_reader_set_threads(1);
    double ours = 0, tool = 0;
    uint32_t frames = 0;
    for (auto _ : state) {
        double s0 = cpu_seconds(RUSAGE_SELF);
        frames = decode_all(c.hd, submit);
        double s1 = cpu_seconds(RUSAGE_SELF);
        double c0 = cpu_seconds(RUSAGE_CHILDREN);
        bool ok = run({"ffmpeg", "-v", "error", "-threads", "1", "-i", c.hd, "-f", "rawvideo", "-pix_fmt", "bgra",
                       "-y", "/dev/null"});
        double c1 = cpu_seconds(RUSAGE_CHILDREN);
        if (!ok) state.SkipWithError("the ffmpeg tool failed");
        ours += s1 - s0;
        tool += c1 - c0;
    }
    movie_frame_submit(nullptr, 0, 0);
    movie_reader_set_threads(0);
    double n = static_cast<double>(state.iterations());
    state.counters["frames"] = frames;
    state.counters["ours_cpu_s"] = ours / n;
    state.counters["ffmpeg_cpu_s"] = tool / n;
    state.counters["ratio"] = tool > 0 ? ours / tool : 0;
}
BENCHMARK(BM_movie_720p_reader_vs_ffmpeg)->Arg(1)->Arg(0)->Iterations(2)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A clock 1000 times faster than the host's.
int64_t fast_now() {
    return static_cast<int64_t>(platform_monotonic_ns()) * 1000;
}
void fast_wait(std::condition_variable *cond, std::unique_lock<std::mutex> *lock, int64_t deadline) {
    int64_t left = (deadline - fast_now()) / 1000;
    if (left > 0) cond->wait_for(*lock, std::chrono::nanoseconds(left));
}
const MovieClockOps kFastClock = {fast_now, fast_wait};

void BM_movie_av_clock_vs_reader(benchmark::State &state) {
    const Clips &c = clips();
    if (!c.ok) {
        state.SkipWithError("the ffmpeg tool made no clips");
        return;
    }
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    movie_reader_set_threads(1);
    double player = 0, reader = 0;
    uint32_t frames = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        frames = decode_all(c.small, false);
        auto t1 = std::chrono::steady_clock::now();
        movie_set_clock_ops(&kFastClock);
        MovieAudioPlayer audio;
        MovieVideoPlayer video;
        uint32_t w = 0, h = 0;
        auto t2 = std::chrono::steady_clock::now();
        if (movie_video_open(&video, c.small, &w, &h) != 0) {
            state.SkipWithError("the player did not open the clip");
            break;
        }
        movie_audio_start(&audio, c.late_sound);
        movie_video_start_clock(&video, &audio);
        auto until = t2 + std::chrono::seconds(30);
        while (movie_video_frame_count(&video) < frames && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        auto t3 = std::chrono::steady_clock::now();
        if (movie_video_frame_count(&video) < frames) state.SkipWithError("not every frame was presented");
        movie_video_stop(&video);
        movie_audio_stop(&audio);
        movie_set_clock_ops(nullptr);
        reader += std::chrono::duration<double>(t1 - t0).count();
        player += std::chrono::duration<double>(t3 - t2).count();
    }
    movie_frame_submit(nullptr, 0, 0);
    movie_reader_set_threads(0);
    double n = static_cast<double>(state.iterations());
    state.counters["frames"] = frames;
    state.counters["player_ms"] = player / n * 1e3;
    state.counters["reader_ms"] = reader / n * 1e3;
    state.counters["ratio"] = reader > 0 ? player / reader : 0;
}
BENCHMARK(BM_movie_av_clock_vs_reader)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
