// The movie readers against the ffmpeg tool: every frame byte for byte what `ffmpeg -pix_fmt bgra -f
// rawvideo` makes of the clip, every timestamp ffprobe's best-effort one, the sound what `-ar 48000
// -ac 2 -f f32le` makes; sizes at and past the plane's limit; damaged files end cleanly.
//
// The clips and the tool's answers come from make_movies.py (a CTest fixture, VX_MOVIE_FIXTURES).
#include "host/movie/movie_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// With VX_MOVIE_FIXTURES unset the name is looked up in the current directory.
std::string fixture(const std::string &name) {
    const char *dir = std::getenv("VX_MOVIE_FIXTURES");
    return std::string(dir != nullptr ? dir : ".") + "/" + name;
}

// A file that cannot be opened gives an empty vector and no error, so callers compare sizes before
// they compare bytes.
std::vector<uint8_t> file_bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<int64_t> file_numbers(const std::string &path) {
    std::ifstream f(path);
    std::vector<int64_t> v;
    // Stops at the first token that is not a number, or at the end of the file; a missing file
    // gives an empty list.
    for (int64_t x; f >> x;) v.push_back(x);
    return v;
}

// What one run through a clip gave. The pixels of all frames lie back to back in one buffer, while
// width and height are those of the last frame read. After a failed open only open_result is set.
struct Decoded {
    int32_t open_result = 0;
    int32_t read_result = 0;
    uint32_t width = 0, height = 0, frames = 0;
    std::vector<uint8_t> pixels;
    std::vector<int64_t> timestamps;
};

// Reads from the first frame until the reader reports an error or the end. Frames that came before
// an error are kept, so a test can check both how many arrived and how the run ended.
Decoded decode_all(const std::string &path) {
    Decoded d;
    MovieFrameReader r{};
    d.open_result = movie_reader_open(&r, path);
    if (d.open_result != 0) return d;
    MovieFrame f{};
    for (;;) {
        bool end = false;
        d.read_result = movie_reader_read_frame(&r, &f, &end);
        // The end comes with a read of its own that carries no frame, so it is tested before
        // counting: for the five frames of raw.avi the sixth read sets end and frames stays 5.
        if (d.read_result != 0 || end) break;
        d.width = f.width;
        d.height = f.height;
        d.frames++;
        d.pixels.insert(d.pixels.end(), f.pixels.begin(), f.pixels.end());
        d.timestamps.push_back(f.timestamp);
    }
    // Both ways out of the loop, error and end, pass here, so a reader that opened is closed in
    // either case.
    movie_reader_close(&r);
    return d;
}

struct ClipRow {
    const char *clip;
    uint32_t width, height, frames;
};

class ReaderMatchesTheTool : public ::testing::TestWithParam<ClipRow> {};

TEST_P(ReaderMatchesTheTool, FramesAndTimestamps) {
    const ClipRow &row = GetParam();
    std::string base = fixture(row.clip);
    Decoded d = decode_all(base);
    ASSERT_EQ(d.open_result, 0);
    EXPECT_EQ(d.read_result, 0);
    EXPECT_EQ(d.width, row.width);
    EXPECT_EQ(d.height, row.height);
    EXPECT_EQ(d.frames, row.frames);
    // The tool's answers share the clip's path up to the last dot: av.mp4 is compared with av.bgra
    // and av.ts.
    std::string stem = base.substr(0, base.rfind('.'));
    std::vector<uint8_t> want = file_bytes(stem + ".bgra");
    // The sizes must agree before the loop, since memcmp reads whole frames from both buffers.
    // Rows carry no padding: a frame of odd.mp4 is 321 * 241 * 4 = 309444 bytes, and its 30 frames
    // make 9283320.
    ASSERT_EQ(d.pixels.size(), want.size());
    size_t frame_bytes = static_cast<size_t>(row.width) * row.height * 4;
    // Compared one frame at a time so that a failure names the first frame that differs.
    for (size_t at = 0; at < want.size(); at += frame_bytes)
        ASSERT_EQ(0, std::memcmp(d.pixels.data() + at, want.data() + at, frame_bytes)) << "frame " << at / frame_bytes;
    EXPECT_EQ(d.timestamps, file_numbers(stem + ".ts"));
}

// The rows include a clip with odd width and height and one exactly 8192 pixels wide, the widest
// frame the reader accepts.
INSTANTIATE_TEST_SUITE_P(Clips, ReaderMatchesTheTool,
                         ::testing::Values(ClipRow{"av.mp4", 320, 240, 30}, ClipRow{"odd.mp4", 321, 241, 30},
                                           ClipRow{"bt709.mp4", 1280, 720, 9}, ClipRow{"raw.avi", 64, 48, 5},
                                           ClipRow{"wide.nut", 8192, 2, 2}),
                         [](const auto &info) {
                             // The clip's name up to its first dot becomes the test's name,
                             // because GoogleTest allows no dot there. Two rows whose names differ
                             // only after the dot would clash.
                             std::string n = info.param.clip;
                             return n.substr(0, n.find('.'));
                         });

TEST(MovieReader, BottomUpRowsArriveTopDownLikeTheirTwin) {
    Decoded top = decode_all(fixture("raw.avi"));
    Decoded bottom = decode_all(fixture("raw_bottom_up.avi"));
    ASSERT_EQ(bottom.open_result, 0);
    // Without a fixed count, two runs that both delivered nothing would compare as equal.
    ASSERT_EQ(bottom.frames, 5u);
    EXPECT_EQ(top.pixels, bottom.pixels);
}

TEST(MovieReader, SourceAlphaIsMadeOpaqueAndTheColoursKept) {
    Decoded d = decode_all(fixture("alpha.nut"));
    ASSERT_EQ(d.open_result, 0);
    std::vector<uint8_t> want = file_bytes(fixture("alpha.bgra"));
    ASSERT_EQ(d.pixels.size(), want.size());
    // In BGRA byte 3 is the alpha of the first pixel. Were it already 255, the clip could not show
    // that the reader changes alpha.
    ASSERT_NE(want[3], 255);  // the tool keeps the file's alpha
    for (size_t i = 0; i < want.size(); ++i) {
        if (i % 4 == 3)
            ASSERT_EQ(d.pixels[i], 255) << i;
        else
            ASSERT_EQ(d.pixels[i], want[i]) << i;
    }
}

// The width is refused at the first read and not at the open, so open_result is 0 and the error
// arrives in read_result. The codes are negative as int32_t, hence the casts before comparing with
// the hexadecimal values.
TEST(MovieReader, AFrameWiderThan8192IsAnInvalidMediaType) {
    Decoded d = decode_all(fixture("too_wide.nut"));
    ASSERT_EQ(d.open_result, 0);
    EXPECT_EQ(d.frames, 0u);
    EXPECT_EQ(static_cast<uint32_t>(d.read_result), 0xC00D36B4u);
    // Mid-stream too: the frames before it arrive, then the same error.
    Decoded mid = decode_all(fixture("breaks.ts"));
    EXPECT_EQ(mid.frames, 15u);
    EXPECT_EQ(static_cast<uint32_t>(mid.read_result), 0xC00D36B4u);
}

TEST(MovieReader, ReadsWithoutAReaderAndAfterTheEnd) {
    MovieFrameReader r{};
    MovieFrame f{};
    // Starts as true so that the check below proves the failed read itself cleared it.
    bool end = true;
    EXPECT_EQ(static_cast<uint32_t>(movie_reader_read_frame(&r, &f, &end)), 0xC00D36B6u);
    EXPECT_FALSE(end);
    // An empty path is an invalid argument. The same reader then opens raw.avi, so a refused open
    // must leave it usable.
    EXPECT_EQ(static_cast<uint32_t>(movie_reader_open(&r, "")), 0x80070057u);
    ASSERT_EQ(movie_reader_open(&r, fixture("raw.avi")), 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(movie_reader_read_frame(&r, &f, &end), 0);
    // Reading past the end is no error and can be repeated: each further read returns 0 and sets
    // end again.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(movie_reader_read_frame(&r, &f, &end), 0);
        EXPECT_TRUE(end);
    }
    movie_reader_close(&r);
}

TEST(MovieReader, OnlyPlainFilesOpen) {
    MovieFrameReader r{};
    // The file: prefix is always added and only the file protocol is allowed, so a name that looks
    // like another protocol is just a missing file.
    EXPECT_NE(movie_reader_open(&r, "http://127.0.0.1:1/x.mp4"), 0);
    // Both parts name a clip that opens by itself, so this open would succeed if the concat
    // protocol were honoured.
    EXPECT_NE(movie_reader_open(&r, "concat:" + fixture("av.mp4") + "|" + fixture("av.mp4")), 0);
    EXPECT_EQ(r.state, nullptr);
}

TEST(MovieSound, SamplesEqualTheToolsFloatOutput) {
    MovieSoundReader r{};
    ASSERT_EQ(movie_sound_open(&r, fixture("av.mp4")), 0);
    std::vector<float> all;
    bool end = false;
    // Stands for "no samples yet"; the loop replaces it once, with the timestamp of the first read
    // that delivered sound.
    int64_t first = MOVIE_NO_TIMESTAMP;
    while (!end) {
        int64_t ts;
        // Each read appends to the same vector, and a read may add nothing. Comparing the size
        // before and after tells whether its timestamp belongs to samples.
        size_t before = all.size();
        ASSERT_EQ(movie_sound_read(&r, &all, &ts, &end), 0);
        if (first == MOVIE_NO_TIMESTAMP && all.size() > before) first = ts;
    }
    movie_sound_close(&r);
    std::vector<uint8_t> want = file_bytes(fixture("av.f32"));
    ASSERT_EQ(all.size() * 4, want.size());
    EXPECT_EQ(0, std::memcmp(all.data(), want.data(), want.size()));
    EXPECT_EQ(first, 0);
    MovieSoundReader none{};
    EXPECT_LT(movie_sound_open(&none, fixture("odd.mp4")), 0);  // no sound in it
    EXPECT_EQ(none.state, nullptr);
}

struct DamagedRow {
    const char *file;
};

class DamagedMovie : public ::testing::TestWithParam<DamagedRow> {};

// A damaged file fails to open, ends with an error, or ends normally; never a crash and never a
// wait without end.
TEST_P(DamagedMovie, EndsInBoundedTime) {
    // One time limit covers the frames and the sound of the file together.
    auto t0 = std::chrono::steady_clock::now();
    Decoded d = decode_all(fixture(GetParam().file));
    MovieSoundReader s{};
    // The sound is tried whatever became of the picture. A failed open is an accepted outcome here
    // and leaves nothing to close.
    if (movie_sound_open(&s, fixture(GetParam().file)) == 0) {
        std::vector<float> v;
        bool end = false;
        int64_t ts;
        // The cap ends the loop even if the reader neither fails nor reports the end.
        for (int i = 0; i < 100000 && !end; ++i)
            if (movie_sound_read(&s, &v, &ts, &end) != 0) break;
        movie_sound_close(&s);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    if (d.open_result == 0) {
        // Damage may cost frames but must not add any: every count from 0 to 30 passes.
        EXPECT_LE(d.frames, 30u);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedMovie,
                         ::testing::Values(DamagedRow{"truncated.mp4"}, DamagedRow{"random.mp4"},
                                           DamagedRow{"empty.mp4"}, DamagedRow{"folder.mp4"},
                                           DamagedRow{"flipped.mp4"}, DamagedRow{"missing.mp4"}),
                         [](const auto &info) {
                             std::string n = info.param.file;
                             return n.substr(0, n.find('.'));
                         });

// Stricter than DamagedMovie: these four must be refused at the open, with a negative result and
// no state left behind. The truncated and the flipped file are not listed, as they may open.
TEST(MovieReader, EmptyFilesAndFoldersDoNotOpen) {
    for (const char *name : {"empty.mp4", "folder.mp4", "random.mp4", "missing.mp4"}) {
        MovieFrameReader r{};
        EXPECT_LT(movie_reader_open(&r, fixture(name)), 0) << name;
        EXPECT_EQ(r.state, nullptr);
    }
}

}  // namespace
