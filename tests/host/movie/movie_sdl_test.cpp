// The movie's sound on SDL2's disk driver (SDL_DISKAUDIOFILE, SDL_DISKAUDIODELAY=0):
// what reaches the device is what `ffmpeg -ar 48000 -ac 2 -f f32le` makes of the clip. The driver
// plays silence whenever the queue runs dry, so all-zero frames are dropped on both sides.
#include "host/movie/movie_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string fixture(const std::string &name) {
    const char *dir = std::getenv("VX_MOVIE_FIXTURES");
    return std::string(dir != nullptr ? dir : ".") + "/" + name;
}

std::vector<float> nonzero_frames(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<float> out;
    for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        float lr[2];
        std::memcpy(lr, bytes.data() + at, 8);
        if (lr[0] != 0.0f || lr[1] != 0.0f) out.insert(out.end(), lr, lr + 2);
    }
    return out;
}

TEST(MovieSdlSound, TheDiskDriverReceivesTheToolsSamples) {
    const char *file = VX_DISK_AUDIO_FILE;
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    setenv("SDL_DISKAUDIOFILE", file, 1);
    std::remove(file);
    MovieAudioPlayer audio;
    movie_audio_start(&audio, fixture("av.mp4"));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!movie_audio_finished(&audio) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(movie_audio_finished(&audio));
    MovieAudioClock c = movie_audio_clock(&audio);
    EXPECT_TRUE(c.submitted_any);
    EXPECT_EQ(audio.frames_submitted.load() * 8, static_cast<uint64_t>(std::ifstream(fixture("av.f32"), std::ios::ate | std::ios::binary).tellg()));
    movie_audio_stop(&audio);
    std::vector<float> got = nonzero_frames(file);
    std::vector<float> want = nonzero_frames(fixture("av.f32"));
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), want.size() * sizeof(float)));
}

}  // namespace
