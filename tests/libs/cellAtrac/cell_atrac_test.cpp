// cellAtrac on the tracks make_at3.py writes (VX_ATRAC_FIXTURES), with libavcodec's real decoder:
// the header rules, positions, loops, finish flags, the decoder's restart, damaged tracks and
// hostile arguments.
#include "libs/cellAtrac/cell_atrac.h"

#include "runtime/memory/vm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// Places ATRAC3plus test tracks in guest memory, registers them under a handle address and drives
// the cellAtrac functions as a guest would, while the header parser and the decoder are also tried
// on their own. A track must be set before its decoder is created, and the decoder must exist
// before decoding; each decode then yields at most one frame of 2048 samples and moves the
// position on. Tracks usually begin at sample 368 of frame 0, and positions given to and returned
// by the library count from that first sample, while the header's values count from the start of
// the frames. The library's slots are shared by all tests and reset around each one.
constexpr uint32_t TRACK = 0x30000000u;
constexpr uint32_t HANDLE = 0x30800000u;  // the caller's handle record: only its address counts
constexpr uint32_t OUT = 0x30900000u;     // small results
// A full stereo frame of 32-bit floats takes 2048 * 2 * 4 = 16384 bytes from here.
constexpr uint32_t PCM = 0x30A00000u;

constexpr uint64_t ERR_API = 0x80610301u;
constexpr uint64_t ERR_FORMAT = 0x80610312u;
constexpr uint64_t ERR_SIZE = 0x80610315u;
constexpr uint64_t ERR_NO_DECODER = 0x80610321u;
constexpr uint64_t ERR_NO_HANDLE = 0x80610322u;
constexpr uint64_t ERR_EXISTS = 0x80610323u;
constexpr uint64_t ERR_DONE = 0x80610331u;
constexpr uint64_t ERR_NO_LOOP = 0x80610361u;
constexpr uint64_t ERR_POSITION = 0x80610371u;

using Row = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

uint64_t call(Row row, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0) {
    return row(a, b, c, d, e, 0, 0, 0);
}

// A file that cannot be opened gives an empty vector, not an error, so callers that want a clear
// failure must check for it.
std::vector<uint8_t> fixture(const std::string &name) {
    const char *dir = std::getenv("VX_ATRAC_FIXTURES");
    std::ifstream in(std::string(dir != nullptr ? dir : ".") + "/" + name + ".at3", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class Atrac : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        ASSERT_NE(std::getenv("VX_ATRAC_FIXTURES"), nullptr);
        // Handles from an earlier test would still hold slots, and the same handle addresses are
        // used again in each test.
        cellAtrac_reset_for_tests();
    }
    void TearDown() override { cellAtrac_reset_for_tests(); }

    // The track at `at`, set on handle `h` with a decoder; returns its size.
    uint32_t load(const std::string &name, uint32_t h = HANDLE, uint32_t at = TRACK, bool decoder = true) {
        std::vector<uint8_t> b = fixture(name);
        EXPECT_FALSE(b.empty()) << name;
        // Nothing here checks the room left, so a track placed near the top of the address space
        // must be small enough to fit.
        std::memcpy(vm_base + at, b.data(), b.size());
        EXPECT_EQ(call(cellAtracSetDataAndGetMemSize_hle, h, at, b.size(), 0, OUT), 0u) << name;
        // The reported memory size is the same for every track loaded here, mono or stereo.
        EXPECT_EQ(vm_peek32(OUT), 4096u);
        if (decoder) {
            EXPECT_EQ(call(cellAtracCreateDecoder_hle, h), 0u);
        }
        return static_cast<uint32_t>(b.size());
    }

    struct Step {
        uint64_t rc;
        uint32_t samples;
        uint32_t finish;
    };
    Step decode(uint32_t h = HANDLE) {
        // A marker that no decode yields, so a count left unwritten cannot pass for a real one,
        // even when the decode fails.
        vm_poke32(OUT + 0x10, 0xAAAAAAAAu);
        Step s;
        s.rc = call(cellAtracDecode_hle, h, PCM, OUT + 0x10, OUT + 0x14, OUT + 0x18);
        s.samples = vm_peek32(OUT + 0x10);
        s.finish = vm_peek32(OUT + 0x14);
        return s;
    }
    // Reading the position does not move it. It fails once the track has finished, so it may only
    // be used before that.
    uint32_t position(uint32_t h = HANDLE) {
        EXPECT_EQ(call(cellAtracGetNextDecodePosition_hle, h, OUT + 0x20), 0u);
        return vm_peek32(OUT + 0x20);
    }
};

TEST_F(Atrac, TheHeaderRulesOverGoodAndDamagedTracks) {
    struct Case {
        const char *name;
        uint32_t rc;
        uint32_t channels;
        int32_t first, end, loop_start, loop_end;
    };
    // Sample values count from the start of frame 0, with -1 for no loop. "plain" has ten frames,
    // so it ends at 10 * 2048 = 20480; "fact" stops earlier, 10000 samples after its first. Sizes
    // too large for a signed 32-bit sample number are held at INT32_MAX.
    const Case cases[] = {
        {"plain", 0, 2, 368, 20480, -1, -1},
        {"fact", 0, 2, 1368, 11368, -1, -1},
        {"loop", 0, 2, 368, 30368, 4464, 8560},
        {"mono", 0, 1, 368, 12288, -1, -1},
        {"cut_data", 0, 2, 368, 20480, -1, -1},  // decodes past the bytes present
        {"huge_data", 0, 2, 368, INT32_MAX, -1, -1},
        {"huge_fact", 0, 2, INT32_MAX, 20480, -1, -1},
        {"pcm", 0x80610312u, 0, 0, 0, -1, -1},
        {"badguid", 0x80610312u, 0, 0, 0, -1, -1},
        {"cut_fmt", 0x80610312u, 0, 0, 0, -1, -1},
        {"zeroba", 0x80610315u, 0, 0, 0, -1, -1},
        {"channels3", 0x80610315u, 0, 0, 0, -1, -1},
        {"nodata", 0x80610315u, 0, 0, 0, -1, -1},
        {"huge_chunk", 0x80610315u, 0, 0, 0, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> b = fixture(c.name);
        ASSERT_FALSE(b.empty());
        AtracTrackInfo info;
        ASSERT_EQ(atrac_parse_header(b.data(), b.size(), &info), c.rc);
        // The zeros in the refused rows are fillers and are not compared.
        if (c.rc != 0) continue;
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.first_sample, c.first);
        EXPECT_EQ(info.end_sample, c.end);
        EXPECT_EQ(info.loop_start, c.loop_start);
        EXPECT_EQ(info.loop_end, c.loop_end);
        // Every cut of the header is refused or parsed, never read past.
        for (size_t n = 0; n < b.size() && n < 200; ++n) {
            // Each cut gets a buffer of exactly its own length, so a memory checker can catch a
            // read past it. The parses overwrite info, so they must come after the checks on the
            // full track.
            std::vector<uint8_t> cut(b.begin(), b.begin() + static_cast<long>(n));
            atrac_parse_header(cut.data(), cut.size(), &info);
        }
    }
    // Through the row: a failed parse keeps the slot free.
    std::vector<uint8_t> pcm = fixture("pcm");
    std::memcpy(vm_base + TRACK, pcm.data(), pcm.size());
    EXPECT_EQ(call(cellAtracSetDataAndGetMemSize_hle, HANDLE, TRACK, pcm.size(), 0, OUT), ERR_FORMAT);
    EXPECT_EQ(call(cellAtracGetChannel_hle, HANDLE, OUT), ERR_NO_HANDLE);
}

TEST_F(Atrac, ATrackDecodesFromItsFirstSampleToItsEndAndThenFinishes) {
    load("plain");
    EXPECT_EQ(position(), 0u);
    EXPECT_EQ(call(cellAtracGetNextSample_hle, HANDLE, OUT), 0u);
    // The first decode gives what is left of frame 0 after the skipped start: 2048 - 368 = 1680.
    EXPECT_EQ(vm_peek32(OUT), 1680u);
    Step s = decode();
    EXPECT_EQ(s.rc, 0u);
    EXPECT_EQ(s.samples, 1680u);
    EXPECT_EQ(s.finish, 0u);
    EXPECT_EQ(vm_peek32(OUT + 0x18), 0xFFFFFFFFu);
    uint32_t total = s.samples;
    // The limit is above the track's ten frames, so a finish flag that never comes fails the test
    // instead of hanging it.
    for (int i = 0; i < 20 && s.finish == 0; ++i) {
        s = decode();
        ASSERT_EQ(s.rc, 0u);
        total += s.samples;
        if (s.finish == 0) {
            EXPECT_EQ(s.samples, 2048u);
        }
    }
    // The flag comes together with the last samples, not with an extra empty decode: 1680 + 9 *
    // 2048 = 20112.
    EXPECT_EQ(s.finish, 1u);
    EXPECT_EQ(total, 20480u - 368u);
    // Decoding after the end is an error, but the count and the flag are still written.
    s = decode();
    EXPECT_EQ(s.rc, ERR_DONE);
    EXPECT_EQ(s.samples, 0u);
    EXPECT_EQ(s.finish, 1u);
    EXPECT_EQ(call(cellAtracGetNextDecodePosition_hle, HANDLE, OUT), ERR_DONE);
    // The queries of a plain stereo track.
    EXPECT_EQ(call(cellAtracGetSoundInfo_hle, HANDLE, OUT, OUT + 4, OUT + 8), 0u);
    // The last sample itself, counted from the first: 20480 - 368 - 1.
    EXPECT_EQ(vm_peek32(OUT), 20111u);
    EXPECT_EQ(vm_peek32(OUT + 4), 0xFFFFFFFFu);
    EXPECT_EQ(vm_peek32(OUT + 8), 0xFFFFFFFFu);
    EXPECT_EQ(call(cellAtracGetBitrate_hle, HANDLE, OUT), 0u);
    // In kbit/s, rounded down: 744 bytes a frame * 384000 / 2048 = 139500 bit/s.
    EXPECT_EQ(vm_peek32(OUT), 139u);
    EXPECT_EQ(call(cellAtracGetMaxSample_hle, HANDLE, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 2048u);
    EXPECT_EQ(call(cellAtracGetRemainFrame_hle, HANDLE, OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT), 0xFFFFFFFFu);
    EXPECT_EQ(call(cellAtracGetLoopInfo_hle, HANDLE, OUT, OUT + 4), 0u);
    // One 64-bit read covers both words, the loop count and the loop status.
    EXPECT_EQ(vm_peek64(OUT), 0u);
    // A track without a loop refuses a loop count, but setting 0 is accepted.
    EXPECT_EQ(call(cellAtracSetLoopNum_hle, HANDLE, 2), ERR_NO_LOOP);
    EXPECT_EQ(call(cellAtracSetLoopNum_hle, HANDLE, 0), 0u);
}

TEST_F(Atrac, LoopsReturnToTheirStartAsOftenAsAskedOrForEver) {
    load("loop");
    // Two returns, so the looped part is heard three times in all.
    ASSERT_EQ(call(cellAtracSetLoopNum_hle, HANDLE, 2), 0u);
    uint32_t total = 0;
    uint32_t returns = 0;
    uint32_t last = 0;
    Step s{};
    for (int i = 0; i < 100 && s.finish == 0; ++i) {
        // A position lower than the one before is the sign of a return.
        uint32_t p = position();
        if (p < last) {
            // The decode before went back to the loop start, 4464 (368 into frame 2), and took the
            // rest of that frame.
            EXPECT_EQ(p, 4464u + (2048u - 368u) - 368u);
            ++returns;
        }
        last = p;
        s = decode();
        ASSERT_EQ(s.rc, 0u);
        total += s.samples;
    }
    EXPECT_EQ(returns, 2u);
    // From the first sample to the loop end, once round the loop, then from the loop start to the
    // end of the track: 8192 + 4096 + 25904 = 38192.
    EXPECT_EQ(total, (8560u - 368u) + (8560u - 4464u) + (30368u - 4464u));
    EXPECT_EQ(call(cellAtracGetLoopInfo_hle, HANDLE, OUT, OUT + 4), 0u);
    // The count has run down to 0, while the status still says that the track has a loop.
    EXPECT_EQ(vm_peek32(OUT), 0u);
    EXPECT_EQ(vm_peek32(OUT + 4), 1u);
    // Endless: it never finishes.
    ASSERT_EQ(call(cellAtracResetPlayPosition_hle, HANDLE, 0), 0u);
    ASSERT_EQ(call(cellAtracSetLoopNum_hle, HANDLE, -1), 0u);
    // Without the loop this track would finish within 15 decodes. A turn of the loop takes three
    // (1680, 2048 and 368 samples), so 60 go round many times.
    for (int i = 0; i < 60; ++i) {
        s = decode();
        ASSERT_EQ(s.rc, 0u);
        ASSERT_EQ(s.finish, 0u);
    }
    EXPECT_EQ(call(cellAtracGetSoundInfo_hle, HANDLE, OUT, OUT + 4, OUT + 8), 0u);
    // Loop points are reported from the first sample, and the end is the last sample inside the
    // loop: 4096 and 8191.
    EXPECT_EQ(vm_peek32(OUT + 4), 4464u - 368u);
    EXPECT_EQ(vm_peek32(OUT + 8), 8560u - 368u - 1u);
}

// A loop that would start at or past its end, the end sample, is no loop: a track asked to loop
// for ever would otherwise answer 0 samples and "not finished" at its end for ever.
TEST_F(Atrac, ALoopThatStartsAtOrPastItsEndIsNoLoop) {
    for (const char *name : {"loop_past_end", "loop_at_end"}) {
        SCOPED_TRACE(name);
        // Both tracks use the same handle, so the first must be gone before the second is set.
        cellAtrac_reset_for_tests();
        load(name);
        EXPECT_EQ(call(cellAtracGetLoopInfo_hle, HANDLE, OUT, OUT + 4), 0u);
        EXPECT_EQ(vm_peek32(OUT + 4), 0u) << "loop status";
        EXPECT_EQ(call(cellAtracGetSoundInfo_hle, HANDLE, OUT, OUT + 4, OUT + 8), 0u);
        EXPECT_EQ(vm_peek32(OUT + 4), 0xFFFFFFFFu);
        EXPECT_EQ(vm_peek32(OUT + 8), 0xFFFFFFFFu);
        EXPECT_EQ(call(cellAtracSetLoopNum_hle, HANDLE, -1), ERR_NO_LOOP);
        Step s{};
        uint32_t total = 0;
        for (int i = 0; i < 20 && s.finish == 0; ++i) {
            s = decode();
            ASSERT_EQ(s.rc, 0u);
            total += s.samples;
        }
        EXPECT_EQ(s.finish, 1u);
        // Each sample is played once; a loop still in effect would change the sum or keep the
        // finish flag from coming.
        EXPECT_EQ(total, 10000u);
        EXPECT_EQ(decode().rc, ERR_DONE);
    }
}

// A track that claims 4 GiB of data with 10 frames on memory: a position far ahead is reached by
// decoding only the frames on memory on the way (before, every frame up to it: a million frames,
// seconds in one call).
TEST_F(Atrac, ACatchUpDecodesOnlyTheFramesOnMemory) {
    load("huge_data");
    ASSERT_EQ(decode().rc, 0u);  // frame 0
    // Three frames before the end the header claims, so the position is accepted although no bytes
    // for it are in memory.
    const uint32_t far = 0x7FFFFFFFu - 368u - 3 * 2048u;
    ASSERT_EQ(call(cellAtracResetPlayPosition_hle, HANDLE, far), 0u);
    uint64_t before = cellAtrac_frames_decoded();
    Step s = decode();
    ASSERT_EQ(s.rc, 0u);
    // Nine frames after frame 0 plus the target make ten at most.
    EXPECT_LE(cellAtrac_frames_decoded() - before, 10u) << "frames 1 to 9 and the target";
    EXPECT_EQ(position(), far + s.samples);
    // Within the frames on memory a forward move still decodes every frame up to the target.
    ASSERT_EQ(call(cellAtracResetPlayPosition_hle, HANDLE, 0), 0u);
    ASSERT_EQ(decode().rc, 0u);
    // The first sample of frame 6. Frame 0 has been decoded, so frames 1 to 6 follow, six in all.
    ASSERT_EQ(call(cellAtracResetPlayPosition_hle, HANDLE, 6 * 2048u - 368u), 0u);
    before = cellAtrac_frames_decoded();
    ASSERT_EQ(decode().rc, 0u);
    EXPECT_EQ(cellAtrac_frames_decoded() - before, 6u);
}

TEST_F(Atrac, ResettingBackRestartsTheDecoderOneFrameBeforeTheTarget) {
    load("plain");
    for (int i = 0; i < 5; ++i) ASSERT_EQ(decode().rc, 0u);  // frames 0 to 4 decoded
    struct Case {
        uint32_t sample;  // counted from the first sample
        uint64_t frames;  // frames decoded to get there
    };
    // The order matters, as each case starts where the one before left the decoder. Going back to
    // frame 3 decodes frames 2 and 3, and going back to frame 1 decodes 0 and 1. Frame 0 has none
    // before it, so one decode is enough. The last case moves forward from frame 0 and decodes 1
    // to 4. The extra frame is needed because a frame's output overlaps with the one before it.
    const Case cases[] = {{3 * 2048u + 10u - 368u, 2}, {2048u + 5u - 368u, 2}, {0, 1}, {4 * 2048u - 368u, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sample);
        ASSERT_EQ(call(cellAtracResetPlayPosition_hle, HANDLE, c.sample), 0u);
        EXPECT_EQ(position(), c.sample);
        uint64_t before = cellAtrac_frames_decoded();
        ASSERT_EQ(decode().rc, 0u);
        EXPECT_EQ(cellAtrac_frames_decoded() - before, c.frames);
    }
    // The end itself is not a position; the last one accepted is one sample lower.
    EXPECT_EQ(call(cellAtracResetPlayPosition_hle, HANDLE, 20480u - 368u), ERR_POSITION);
    EXPECT_EQ(call(cellAtracResetPlayPosition_hle, HANDLE, 0xFFFFFFFFu), ERR_POSITION);
}

TEST_F(Atrac, RefusedFramesAreSilenceAndTheDecoderGoesOn) {
    // Straight on the decoder: good, zero, random, good.
    AtracDecoder *d = atrac_decoder_create(2, 744);
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> good(744, 0);
    good[0] = 0x60;
    std::vector<uint8_t> zero(744, 0);
    std::vector<uint8_t> noise(744);
    uint32_t x = 12345;
    // A fixed seed gives the same bytes on every run, so the refusal does not depend on chance.
    for (uint8_t &b : noise) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    float l[2048];
    float r[2048];
    EXPECT_EQ(atrac_decoder_decode(d, good.data(), l, r), 2048);
    EXPECT_LT(atrac_decoder_decode(d, zero.data(), l, r), 0);
    EXPECT_LT(atrac_decoder_decode(d, noise.data(), l, r), 0);
    // A refused frame must leave the decoder usable, without being created again.
    EXPECT_EQ(atrac_decoder_decode(d, good.data(), l, r), 2048);
    atrac_decoder_destroy(d);
    // A channel count or frame size it cannot handle gives null, so there is nothing to destroy.
    EXPECT_EQ(atrac_decoder_create(3, 744), nullptr);
    EXPECT_EQ(atrac_decoder_create(2, 0), nullptr);

    // Through the rows: the refused frames of the mixed track come out as zeros.
    load("mixed");
    for (int frame = 0; frame < 8; ++frame) {
        // The fill covers a full stereo frame and 16 bytes more, so that both silence and an
        // overrun can be seen.
        std::memset(vm_base + PCM, 0x55, 2048 * 8 + 16);
        Step s = decode();
        ASSERT_EQ(s.rc, 0u);
        if (frame >= 1 && frame <= 4) {
            // Samples are interleaved floats, and all bits zero is 0.0, so comparing whole words
            // is exact.
            for (uint32_t i = 0; i < s.samples * 2; ++i) ASSERT_EQ(vm_peek32(PCM + 4 * i), 0u) << frame;
        }
        // Frame 0 gives only 1680 samples, so already there the byte at 1680 * 8 = 13440 must
        // still be 0x55.
        ASSERT_EQ(vm_peek8(PCM + s.samples * 8), 0x55);  // nothing written beyond the samples
    }
}

TEST_F(Atrac, HostileTracksAndArgumentsGetCodesNeverAFault) {
    // A data chunk claiming nearly 4 GiB, placed at the window's end: frames past it are silence.
    uint32_t at = 0x100000000ull - 0x2000;
    load("huge_data", HANDLE, at);
    // Frame 40 would begin at least 40 * 744 = 29760 bytes into the track, far past the top of the
    // address space.
    ASSERT_EQ(call(cellAtracResetPlayPosition_hle, HANDLE, 40 * 2048 - 368), 0u);
    std::memset(vm_base + PCM, 0x55, 2048 * 8);
    Step s = decode();
    ASSERT_EQ(s.rc, 0u);
    EXPECT_EQ(s.samples, 2048u);
    for (uint32_t i = 0; i < 2048 * 2; ++i) ASSERT_EQ(vm_peek32(PCM + 4 * i), 0u);
    // A first sample past the end: nothing to decode.
    load("huge_fact", HANDLE + 0x100);
    // The track can be set and gets a decoder; only the decode reports that there is nothing to
    // play.
    EXPECT_EQ(decode(HANDLE + 0x100).rc, ERR_DONE);
    // The track's bytes must lie inside the window.
    EXPECT_EQ(call(cellAtracSetDataAndGetMemSize_hle, HANDLE + 0x200, 0xFFFFF000u, 0x2000, 0, OUT), ERR_API);
    EXPECT_EQ(call(cellAtracSetDataAndGetMemSize_hle, 0, TRACK, 100, 0, OUT), ERR_API);
    EXPECT_EQ(call(cellAtracSetDataAndGetMemSize_hle, HANDLE + 0x200, 0, 100, 0, OUT), ERR_API);
    EXPECT_EQ(call(cellAtracSetDataAndGetMemSize_hle, HANDLE + 0x200, TRACK, 100, 0, 0xFFFFFFFEu), ERR_API);
    // Bad handles, and the order of a decoder's life.
    const Row keyed[] = {cellAtracCreateDecoder_hle,        cellAtracDeleteDecoder_hle,   cellAtracDecode_hle,
                         cellAtracGetRemainFrame_hle,       cellAtracGetChannel_hle,      cellAtracGetMaxSample_hle,
                         cellAtracGetNextSample_hle,        cellAtracGetSoundInfo_hle,    cellAtracGetNextDecodePosition_hle,
                         cellAtracGetBitrate_hle,           cellAtracGetLoopInfo_hle,     cellAtracSetLoopNum_hle,
                         cellAtracResetPlayPosition_hle};
    for (Row r : keyed) {
        // The other arguments are usable, so the handle is what gets refused. The first call uses
        // null, the second an address under which no track was set.
        EXPECT_EQ(call(r, 0, OUT, OUT + 4, OUT + 8, OUT + 12), ERR_NO_HANDLE);
        EXPECT_EQ(call(r, 0x12345678u, OUT, OUT + 4, OUT + 8, OUT + 12), ERR_NO_HANDLE);
    }
    load("plain", HANDLE + 0x300, TRACK, false);
    EXPECT_EQ(decode(HANDLE + 0x300).rc, ERR_NO_DECODER);
    EXPECT_EQ(call(cellAtracCreateDecoder_hle, HANDLE + 0x300), 0u);
    // Both ways of creating a decoder share the one decoder a handle can have.
    EXPECT_EQ(call(cellAtracCreateDecoderExt_hle, HANDLE + 0x300), ERR_EXISTS);
    for (uint64_t bad : {0ull, 0xFFFFFFFEull, 0x100000000ull}) {
        EXPECT_EQ(call(cellAtracDecode_hle, HANDLE + 0x300, bad, OUT, OUT + 4, OUT + 8), ERR_API);
        EXPECT_EQ(call(cellAtracDecode_hle, HANDLE + 0x300, PCM, 0xFFFFFFFEu, OUT + 4, OUT + 8), ERR_API);
        EXPECT_EQ(call(cellAtracGetChannel_hle, HANDLE + 0x300, bad), ERR_API);
        EXPECT_EQ(call(cellAtracGetSoundInfo_hle, HANDLE + 0x300, OUT, bad, OUT + 8), ERR_API);
    }
    // This leaves 16383 bytes, one fewer than a full stereo frame needs.
    EXPECT_EQ(call(cellAtracDecode_hle, HANDLE + 0x300, 0xFFFFFFFFu - 2048 * 8 + 2, OUT, 0, 0), ERR_API);
    EXPECT_EQ(call(cellAtracDeleteDecoder_hle, HANDLE + 0x300), 0u);
    // Deleting the decoder also gives up the track and its slot, so even a plain query no longer
    // finds the handle.
    EXPECT_EQ(call(cellAtracGetChannel_hle, HANDLE + 0x300, OUT), ERR_NO_HANDLE);
    // The bit rate of a block align whose product with 384000 passes 2^32.
    std::vector<uint8_t> wide = fixture("plain");
    wide[32] = 0x60;  // block align 60000 (0xEA60)
    wide[33] = 0xEA;
    std::memcpy(vm_base + TRACK, wide.data(), wide.size());
    // The address for the memory size may be 0; the track is set all the same.
    ASSERT_EQ(call(cellAtracSetDataAndGetMemSize_hle, HANDLE + 0x400, TRACK, wide.size(), 0, 0), 0u);
    EXPECT_EQ(call(cellAtracGetBitrate_hle, HANDLE + 0x400, OUT), 0u);
    // 60000 * 384000 = 23040000000, and divided by 2048 and by 1000 that is 11250. A product kept
    // in 32 bits would wrap to 1565163520 and give 764.
    EXPECT_EQ(vm_peek32(OUT), 11250u);
    // Sixteen slots, then none.
    cellAtrac_reset_for_tests();
    // No decoder is needed: setting a track is enough to take a slot.
    for (uint32_t i = 0; i < 16; ++i) load("plain", HANDLE + 0x10 * (i + 1), TRACK, false);
    // The bytes at TRACK are still those of the last load, so the full table is the reason for the
    // refusal.
    EXPECT_EQ(call(cellAtracSetDataAndGetMemSize_hle, HANDLE + 0x1000, TRACK, 7540, 0, 0), ERR_API);
}

TEST_F(Atrac, ThreadsSettingTracksAtOnceNeverShareASlot) {
    std::vector<uint8_t> mono = fixture("mono");
    std::vector<uint8_t> stereo = fixture("plain");
    std::memcpy(vm_base + TRACK, mono.data(), mono.size());
    std::memcpy(vm_base + TRACK + 0x10000, stereo.data(), stereo.size());
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (uint32_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own handle and result word; only the track bytes are shared, and
            // they are only read.
            uint32_t key = HANDLE + 0x100 * (t + 1);
            uint32_t out = OUT + 0x100 * (t + 1);
            // Odd threads use the mono track and even ones the stereo track, so two threads in one
            // slot can show up as a wrong channel count.
            bool is_mono = (t & 1) != 0;
            uint32_t at = is_mono ? TRACK : TRACK + 0x10000;
            uint32_t size = static_cast<uint32_t>(is_mono ? mono.size() : stereo.size());
            // Eight threads hold at most eight of the sixteen slots, so no call may be refused.
            // Deleting at the end of each turn sends the slots round again and again, which gives
            // the threads many chances to collide.
            for (int i = 0; i < 200; ++i) {
                if (call(cellAtracSetDataAndGetMemSize_hle, key, at, size, 0, 0) != 0) ++wrong;
                if (call(cellAtracGetChannel_hle, key, out) != 0 || vm_peek32(out) != (is_mono ? 1u : 2u)) ++wrong;
                if (call(cellAtracDeleteDecoder_hle, key) != 0) ++wrong;
            }
        });
    }
    for (std::thread &t : threads) t.join();
    // Read after all threads have joined, so the count is final.
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
