// The mixing thread's passes on fake devices and a fake clock, driven one pass at a time from the
// test thread: the kernels, pacing, the device's room, the renderer-stall hold, lateness, the
// jitter rescue, reopening, and the ports' bookkeeping.
#include "host/audio/audio_mixer.h"
#include "libs/cellAudio/cell_audio.h"
#include "runtime/lv2/lv2_event.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "tests/host/audio/audio_fakes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using audio_fake::be_bits;

constexpr uint32_t SCRATCH = 0x10020000u;

void put_be(uint8_t *p, float f) {
    uint32_t v = be_bits(f);
    std::memcpy(p, &v, 4);
}

// ---- Kernels ------------------------------------------------------------------------------------

TEST(AudioKernels, EightChannelsFoldToStereoWithTheirWeights) {
    struct Case {
        int channel;
        float left;
        float right;
    };
    const Case cases[] = {{0, 0.85f, 0.0f}, {1, 0.0f, 0.85f}, {2, 0.6f, 0.6f},  {3, 0.35f, 0.35f},
                          {4, 0.45f, 0.0f}, {5, 0.0f, 0.45f}, {6, 0.3f, 0.0f}, {7, 0.0f, 0.3f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.channel);
        std::vector<uint8_t> block(8 * 1024, 0);
        put_be(&block[4 * c.channel], 1.0f);
        float mix[512] = {};
        EXPECT_TRUE(audio_mix_block(mix, block.data(), 8, 1.0f));
        EXPECT_FLOAT_EQ(mix[0], c.left);
        EXPECT_FLOAT_EQ(mix[1], c.right);
        for (int i = 2; i < 512; ++i) ASSERT_EQ(mix[i], 0.0f);
    }
    // Stereo passes through and adds to what is there; an all-zero block holds no data.
    std::vector<uint8_t> stereo(2 * 1024, 0);
    put_be(&stereo[0], 0.25f);
    put_be(&stereo[4], -0.5f);
    float mix[512] = {};
    mix[0] = 0.125f;
    EXPECT_TRUE(audio_mix_block(mix, stereo.data(), 2, 1.0f));
    EXPECT_EQ(mix[0], 0.375f);
    EXPECT_EQ(mix[1], -0.5f);
    std::vector<uint8_t> silent(8 * 1024, 0);
    EXPECT_FALSE(audio_mix_block(mix, silent.data(), 8, 1.0f));
}

TEST(AudioKernels, TheFastMixAgreesWithThePlainOneOnAnyBlock) {
    uint32_t x = 0x1234567u;
    auto next = [&] { return x = x * 1664525u + 1013904223u; };
    for (uint32_t channels : {2u, 8u}) {
        for (int round = 0; round < 20; ++round) {
            std::vector<uint8_t> block(channels * 1024);
            bool silent = round % 5 == 0;
            for (size_t i = 0; i < block.size() / 4; ++i) {
                float v = silent ? 0.0f : (static_cast<float>(next() % 20001) - 10000.0f) / 7000.0f;
                put_be(&block[4 * i], v);
            }
            if (round == 3) put_be(&block[4 * (block.size() / 4 - 1)], 0.0f);
            float fast[512];
            float plain[512];
            for (int i = 0; i < 512; ++i) fast[i] = plain[i] = static_cast<float>(i % 7) * 0.01f;
            float level = round % 2 == 0 ? 1.0f : 0.5f;
            EXPECT_EQ(audio_mix_block(fast, block.data(), channels, level),
                      audio_mix_block_generic(plain, block.data(), channels, level));
            EXPECT_EQ(audio_mix_block_generic(plain, block.data(), channels, 0.0f), !silent);
            for (int i = 0; i < 512; ++i) ASSERT_NEAR(fast[i], plain[i], 2e-6f) << channels << " " << i;
        }
    }
    // A NaN or infinity in a channel that feeds one side only leaves the other side of that frame
    // as the fold computes it (the limiter later silences just the spoilt side).
    struct Spoilt {
        int channel;
        float value;
        int clean_side;  // 0 left, 1 right
    };
    const Spoilt cases[] = {{1, NAN, 0}, {5, INFINITY, 0}, {7, -INFINITY, 0}, {4, NAN, 1}, {6, INFINITY, 1}, {0, NAN, 1}};
    for (const Spoilt &c : cases) {
        std::vector<uint8_t> block(8 * 1024, 0);
        for (uint32_t f = 0; f < AUDIO_MIX_FRAMES; ++f) {
            for (int k = 0; k < 8; ++k) put_be(&block[32 * f + 4 * k], 0.1f * static_cast<float>(k + 1));
        }
        put_be(&block[32 * 5 + 4 * c.channel], c.value);
        float fast[512] = {};
        float plain[512] = {};
        audio_mix_block(fast, block.data(), 8, 1.0f);
        audio_mix_block_generic(plain, block.data(), 8, 1.0f);
        ASSERT_TRUE(std::isfinite(plain[2 * 5 + c.clean_side]));
        EXPECT_NEAR(fast[2 * 5 + c.clean_side], plain[2 * 5 + c.clean_side], 2e-6f) << c.channel;
        EXPECT_FALSE(std::isfinite(fast[2 * 5 + 1 - c.clean_side])) << c.channel;
    }
}

TEST(AudioKernels, TheLimiterPullsTwoTowardsPointFourSixAndNeverPassesTheCeiling) {
    float mix[512];
    for (float &s : mix) s = 2.0f;
    float gain = 1.0f;
    EXPECT_FALSE(audio_limit(mix, &gain));
    float g = 1.0f;
    for (int f = 0; f < 256; ++f) {
        g += (0.46f - g) * 0.35f;
        float want = std::fmin(2.0f * g, 0.995f);
        ASSERT_FLOAT_EQ(mix[2 * f], want) << f;
        ASSERT_LE(mix[2 * f], 0.995f);
    }
    EXPECT_NEAR(gain, 0.46f, 1e-4f);
    // Quiet sound leaves the gain at exactly 1 and the samples as they are.
    for (int i = 0; i < 512; ++i) mix[i] = 0.5f * std::sin(i * 0.1f);
    float copy[512];
    std::memcpy(copy, mix, sizeof mix);
    gain = 1.0f;
    audio_limit(mix, &gain);
    EXPECT_EQ(gain, 1.0f);
    EXPECT_EQ(std::memcmp(mix, copy, sizeof mix), 0);
    // NaN and infinity become 0; a block of nothing else is silent.
    for (float &s : mix) s = std::nanf("");
    mix[7] = INFINITY;
    gain = 1.0f;
    EXPECT_TRUE(audio_limit(mix, &gain));
    for (float s : mix) ASSERT_EQ(s, 0.0f);
}

TEST(AudioKernels, DeclickRampsOutAfterSoundAndInAfterSilence) {
    AudioDeclick st{0.5f, -0.25f, 0};
    float mix[512] = {};
    audio_declick(mix, true, &st);
    for (int i = 0; i < 64; ++i) {
        ASSERT_FLOAT_EQ(mix[2 * i], 0.5f * (63 - i) / 64.0f) << i;
        ASSERT_FLOAT_EQ(mix[2 * i + 1], -0.25f * (63 - i) / 64.0f) << i;
    }
    for (int i = 128; i < 512; ++i) ASSERT_EQ(mix[i], 0.0f);
    EXPECT_EQ(st.silence, 1);
    EXPECT_EQ(st.last_l, 0.0f);
    // A second silent block writes nothing.
    float again[512] = {};
    audio_declick(again, true, &st);
    for (float s : again) ASSERT_EQ(s, 0.0f);
    // Sound after silence: the first 32 frames scaled 1/32 .. 32/32, the rest untouched.
    float sound[512];
    for (float &s : sound) s = 0.75f;
    audio_declick(sound, false, &st);
    for (int i = 0; i < 32; ++i) ASSERT_FLOAT_EQ(sound[2 * i], 0.75f * (i + 1) / 32.0f) << i;
    EXPECT_EQ(sound[64], 0.75f);
    EXPECT_EQ(st.silence, 0);
    EXPECT_EQ(st.last_l, 0.75f);
}

// ---- Passes on the fakes ----------------------------------------------------------------------------

class MixerPass : public ::testing::Test {
protected:
    AudioMixer *m = nullptr;

    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        std::memset(vm_base + SCRATCH, 0, 0x1000);
        audio_fake::reset();
        audio_set_ops(audio_fake::output_ops(), audio_fake::clock_ops());
        // cellAudio as its initialisation leaves it, with the test thread in place of the mixer.
        {
            std::lock_guard<std::mutex> hold(g_audio.lock);
            for (AudioPort &p : g_audio.ports) p = AudioPort{};
            for (AudioNotifySlot &s : g_audio.notify) s = AudioNotifySlot{};
            std::memset(g_audio.has_delivered, 0, sizeof g_audio.has_delivered);
            std::memset(g_audio.zero_streak, 0, sizeof g_audio.zero_streak);
            std::memset(g_audio.never_started_warned, 0, sizeof g_audio.never_started_warned);
        }
        uint32_t gen = ++g_audio.last_generation;
        m = audio_mixer_create(gen);
        g_audio.run.store(gen);
        g_audio.initialised.store(1);
    }

    void TearDown() override {
        g_audio.run.store(0);
        g_audio.initialised.store(0);
        audio_mixer_destroy(m);
        for (uint32_t q : queues) {
            PpuContext c{};
            c.gpr[3] = q;
            sys_event_queue_destroy(&c);
        }
        {
            std::lock_guard<std::mutex> hold(g_audio.lock);
            for (AudioPort &p : g_audio.ports) p = AudioPort{};
            for (AudioNotifySlot &s : g_audio.notify) s = AudioNotifySlot{};
        }
        audio_set_ops(nullptr, nullptr);
    }

    void open_device() {
        ASSERT_EQ(audio_backend_open(m), 0);
        m->origin = audio_fake::now_ns();
    }

    void no_device() {
        audio_fake::output().open_failures = 1 << 30;
        m->origin = audio_fake::now_ns();
    }

    // Runs passes until n more blocks were produced.
    void blocks(uint32_t n) {
        uint64_t want = m->produced + n;
        for (int i = 0; i < 1000000 && m->produced < want; ++i) audio_mix_pass(m);
        ASSERT_EQ(m->produced, want);
    }

    uint32_t open_port(uint64_t n_channel, uint64_t n_block, bool start = true) {
        vm_poke64(SCRATCH, n_channel);
        vm_poke64(SCRATCH + 8, n_block);
        EXPECT_EQ(cellAudioPortOpen_hle(SCRATCH, SCRATCH + 16, 0, 0, 0, 0, 0, 0), 0u);
        uint32_t p = vm_peek32(SCRATCH + 16);
        if (start) {
            EXPECT_EQ(cellAudioPortStart_hle(p, 0, 0, 0, 0, 0, 0, 0), 0u);
        }
        return p;
    }

    uint8_t *ring_block(uint32_t port, uint32_t block) {
        const AudioPort &p = g_audio.ports[port];
        return p.ring + static_cast<uint64_t>(block) * p.n_channel * 1024;
    }

    void fill_block(uint32_t port, uint32_t block, float value) {
        uint8_t *b = ring_block(port, block);
        for (uint64_t i = 0; i < g_audio.ports[port].n_channel * 256; ++i) put_be(b + 4 * i, value);
    }

    uint64_t read_index(uint32_t port) { return vm_peek64(g_audio.ports[port].read_index_ea); }

    std::vector<uint32_t> queues;
    uint32_t make_queue(uint64_t *key) {
        EXPECT_EQ(cellAudioCreateNotifyEventQueue_hle(SCRATCH + 32, SCRATCH + 40, 0, 0, 0, 0, 0, 0), 0u);
        *key = vm_peek64(SCRATCH + 40);
        queues.push_back(vm_peek32(SCRATCH + 32));
        return queues.back();
    }

    // Takes every pending event off the queue; returns how many there were (all with source key).
    uint32_t drain(uint32_t q, uint64_t key) {
        PpuContext c{};
        c.gpr[3] = q;
        c.gpr[4] = SCRATCH + 0x100;
        c.gpr[5] = 64;
        c.gpr[6] = SCRATCH + 0x80;
        EXPECT_EQ(sys_event_queue_tryreceive(&c), 0u);
        uint32_t n = vm_peek32(SCRATCH + 0x80);
        for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(vm_peek64(SCRATCH + 0x100 + 32 * i), key);
        return n;
    }

    size_t frames_written() {
        std::lock_guard<std::mutex> hold(audio_fake::output().lock);
        return audio_fake::output().written.size() / 2;
    }
};

TEST_F(MixerPass, WithoutADeviceBlocksComeAt187AndAHalfASecondAndIndexesWrap) {
    no_device();
    uint32_t port = open_port(2, 8);
    uint64_t key_a = 0;
    uint64_t key_b = 0;
    uint32_t qa = make_queue(&key_a);
    uint32_t qb = make_queue(&key_b);
    EXPECT_EQ(key_b, key_a + 1);
    // A registered key without a queue is skipped.
    EXPECT_EQ(cellAudioSetNotifyEventQueue_hle(0x1234, 0, 0, 0, 0, 0, 0, 0), 0u);
    std::vector<uint64_t> indexes;
    for (int i = 0; i < 10; ++i) {
        blocks(1);
        indexes.push_back(read_index(port));
        EXPECT_EQ(drain(qa, key_a), 1u) << i;
        EXPECT_EQ(drain(qb, key_b), 1u) << i;
    }
    EXPECT_EQ(indexes, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 0, 1, 2}));
    // Two seconds of the clock: 375 blocks, whatever the passes in between.
    uint64_t t0 = audio_fake::now_ns();
    uint64_t b0 = m->produced;
    while (audio_fake::now_ns() - t0 < 2000000000ull) audio_mix_pass(m);
    EXPECT_NEAR(static_cast<double>(m->produced - b0), 375.0, 1.0);
    EXPECT_EQ(g_audio.ports[port].block_counter, m->produced);
    // The lost device was retried every 500 ms.
    EXPECT_NEAR(audio_fake::output().opens, 5u, 1u);
}

TEST_F(MixerPass, ADeviceWithRoomForAHundredFramesTakesAHundredAndDropsTheRest) {
    open_device();
    audio_fake::output().fixed_padding = AUDIO_OUTPUT_CAPACITY_FRAMES - 100;
    uint64_t sleeps0 = audio_fake::clock().sleeps;
    blocks(1);
    EXPECT_EQ(frames_written(), 100u);
    EXPECT_EQ(audio_mixer_dropped_frames(m), 156u);
    EXPECT_GE(audio_fake::clock().sleeps - sleeps0, 4u);  // four waits for room first
    // A full device takes nothing.
    audio_fake::output().fixed_padding = AUDIO_OUTPUT_CAPACITY_FRAMES;
    blocks(1);
    EXPECT_EQ(frames_written(), 100u);
    EXPECT_EQ(audio_mixer_dropped_frames(m), 156u + 256u);
}

TEST_F(MixerPass, ALongRendererStallHoldsThePortsAndPlaysSilence) {
    struct Case {
        uint64_t age_ms;
        bool held;
    };
    const Case cases[] = {{10, false}, {40, true}, {5000, true}, {11000, false}};
    open_device();
    uint32_t port = open_port(2, 8);
    uint64_t key = 0;
    uint32_t q = make_queue(&key);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.age_ms);
        fill_block(port, static_cast<uint32_t>(read_index(port)), 0.5f);
        {
            std::lock_guard<std::mutex> hold(audio_fake::clock().lock);
            audio_fake::clock().busy_depth = 1;
            audio_fake::clock().busy_start = static_cast<int64_t>(audio_fake::clock().now - c.age_ms * 1000000ull);
        }
        uint64_t before = read_index(port);
        size_t written0 = frames_written();
        blocks(1);
        EXPECT_EQ(read_index(port) == before, c.held);
        EXPECT_EQ(drain(q, key), c.held ? 0u : 1u);
        std::lock_guard<std::mutex> hold(audio_fake::output().lock);
        const std::vector<float> &w = audio_fake::output().written;
        ASSERT_EQ(w.size() / 2, written0 + 256);
        bool any = false;
        for (size_t i = 2 * written0 + 128; i < w.size(); ++i) any |= w[i] != 0.0f;
        EXPECT_EQ(any, !c.held);
    }
    std::lock_guard<std::mutex> hold(audio_fake::clock().lock);
    audio_fake::clock().busy_depth = 0;
}

TEST_F(MixerPass, AMixerFarBehindDropsTheBacklogInsteadOfCatchingUp) {
    no_device();
    blocks(5);
    {
        std::lock_guard<std::mutex> hold(audio_fake::clock().lock);
        audio_fake::clock().now += 300000000ull;  // a 300 ms host stall
    }
    uint64_t b0 = m->produced;
    audio_mix_pass(m);
    EXPECT_EQ(m->produced, b0 + 1);
    uint64_t t0 = audio_fake::now_ns();
    while (audio_fake::now_ns() - t0 < 100000000ull) audio_mix_pass(m);
    // 100 ms more at 187.5 a second, not the 56 blocks the stall missed on top.
    EXPECT_NEAR(static_cast<double>(m->produced - b0), 1.0 + 18.75, 1.5);
}

TEST_F(MixerPass, ALostOrChangedDeviceIsReopened) {
    open_device();
    EXPECT_STREQ(m->out.endpoint, "speakers");
    // A failed padding query, then a failed write: each reopens at once, the block goes on.
    audio_fake::output().padding_failures = 1;
    blocks(1);
    EXPECT_EQ(audio_fake::output().opens, 2u);
    EXPECT_EQ(audio_fake::closes(), 1u);
    EXPECT_TRUE(m->out.open);
    audio_fake::output().write_failures = 1;
    blocks(1);
    EXPECT_EQ(audio_fake::output().opens, 3u);
    // A new default output is followed at the next check, 500 ms on.
    audio_fake::output().endpoint = "headphones";
    blocks(10);
    EXPECT_EQ(audio_fake::output().opens, 3u);
    blocks(100);
    EXPECT_EQ(audio_fake::output().opens, 4u);
    EXPECT_STREQ(m->out.endpoint, "headphones");
    // A driver that cannot name its output never triggers a reopen.
    audio_fake::output().endpoint_rc = 1;
    audio_fake::output().endpoint = "elsewhere";
    blocks(200);
    EXPECT_EQ(audio_fake::output().opens, 4u);
    // An open that fails leaves the mixer without a device until a retry 500 ms later succeeds.
    audio_fake::output().padding_failures = 1;
    audio_fake::output().open_failures = 1;
    blocks(1);
    EXPECT_FALSE(m->out.open);
    blocks(100);
    EXPECT_TRUE(m->out.open);
    EXPECT_EQ(audio_fake::output().opens, 6u);
}

TEST_F(MixerPass, NaNSamplesComeOutAsZeroButStillCountAsData) {
    open_device();
    uint32_t port = open_port(2, 8);
    fill_block(port, 0, std::nanf(""));
    blocks(1);
    {
        std::lock_guard<std::mutex> hold(audio_fake::output().lock);
        for (float s : audio_fake::output().written) ASSERT_EQ(s, 0.0f);
    }
    EXPECT_EQ(g_audio.has_delivered[port], 1);
    EXPECT_EQ(g_audio.zero_streak[port], 0u);
    // The block was zeroed after mixing; the next empty one starts a streak.
    for (int i = 0; i < 256 * 2; ++i) ASSERT_EQ(vm_peek32(g_audio.ports[port].ring_ea + 4 * i), 0u);
    blocks(1);
    EXPECT_EQ(g_audio.zero_streak[port], 1u);
    // A port that never delivered never starts one.
    uint32_t quiet = open_port(8, 16);
    blocks(3);
    EXPECT_EQ(g_audio.zero_streak[quiet], 0u);
    EXPECT_EQ(g_audio.zero_streak[port], 4u);
}

TEST_F(MixerPass, APortFilledButNeverStartedIsNotMixedAndWarnsOnce) {
    open_device();
    uint32_t port = open_port(2, 8, false);
    fill_block(port, 0, 0.5f);
    blocks(3);
    EXPECT_EQ(g_audio.never_started_warned[port], 1);
    EXPECT_EQ(read_index(port), 0u);
    std::lock_guard<std::mutex> hold(audio_fake::output().lock);
    for (float s : audio_fake::output().written) ASSERT_EQ(s, 0.0f);
}

TEST_F(MixerPass, AnEmptyBlockOfADeliveringPortGetsShortWaitsWhenTheDeviceHasAudioQueued) {
    open_device();
    audio_fake::output().fixed_padding = 400;  // 400 frames queued: up to four 1-ms waits
    uint32_t port = open_port(2, 8);
    fill_block(port, 0, 0.25f);
    blocks(1);  // the port has delivered
    // The next block is due: the only sleeps left are the rescue's own.
    {
        std::lock_guard<std::mutex> hold(audio_fake::clock().lock);
        audio_fake::clock().now = m->origin + m->produced * 5333334ull;
    }
    uint64_t origin0 = m->origin;
    uint32_t sleeps_seen = 0;
    audio_fake::clock().on_sleep = [&] {
        if (++sleeps_seen == 2) fill_block(port, 1, 0.5f);  // the producer arrives late
    };
    blocks(1);
    audio_fake::clock().on_sleep = nullptr;
    EXPECT_EQ(g_audio.zero_streak[port], 0u);
    // Two tries found it empty: the clock's origin moved by half a millisecond each.
    EXPECT_EQ(m->origin, origin0 + 1000000ull);
    std::lock_guard<std::mutex> hold(audio_fake::output().lock);
    EXPECT_FLOAT_EQ(audio_fake::output().written.back(), 0.5f);
}

}  // namespace
