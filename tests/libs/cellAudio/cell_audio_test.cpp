// cellAudio's entry points against the module's rules, and its mixing thread's life on the fake
// device and clock: start and quit, the rate, and a thread that misses cellAudioQuit's deadline.
#include "host/audio/audio_mixer.h"
#include "libs/cellAudio/cell_audio.h"
#include "runtime/memory/vm.h"
#include "tests/host/audio/audio_fakes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Calls the cellAudio entry points as guest code would, with eight 64-bit arguments in and a
// status out, and checks both the status and what lands in guest memory. Records go through a
// scratch area at MEM. The fixture installs a fake output and a fake clock, so the mixing thread
// advances only as far as a test raises the clock's limit. Tests that touch a port's block counter
// take g_audio.lock, because the mixing thread shares that state. The last test stands outside the
// fixture and runs on SDL's dummy driver in real time.
constexpr uint32_t MEM = 0x10030000u;
constexpr uint64_t ERR_INIT = 0x80310701u;
constexpr uint64_t ERR_NOT_INIT = 0x80310703u;
constexpr uint64_t ERR_PARAM = 0x80310704u;
constexpr uint64_t ERR_FULL = 0x80310705u;
constexpr uint64_t ERR_RUN = 0x80310706u;
constexpr uint64_t ERR_NOT_OPEN = 0x80310707u;
constexpr uint64_t ERR_NOT_RUN = 0x80310708u;
constexpr uint64_t ERR_TAG = 0x8031070au;

using Row = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);

// Fills only the first three argument registers, which is enough for the rows tested here, and
// zeroes the other five.
uint64_t call(Row row, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
    return row(a, b, c, 0, 0, 0, 0, 0);
}

class CellAudio : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        std::memset(vm_base + MEM, 0, 0x1000);
        audio_fake::reset();
        // The thread runs on the fake clock and parks at once: nothing moves unless a test lets it.
        audio_fake::clock().limit = audio_fake::clock().now;
        // The fakes must be in place before cellAudioInit, which opens the output and starts the
        // thread on whatever operations are set.
        audio_set_ops(audio_fake::output_ops(), audio_fake::clock_ops());
        // A value inherited from the environment would make cellAudioInit refuse, and nearly every
        // test here needs it to succeed.
        unsetenv("PS3_NO_AUDIO");
    }
    // Quits before the operations are swapped back, so that a running thread is told to leave
    // while the fakes are still installed. The status is ignored because a test may already have
    // quit, or never initialised.
    void TearDown() override {
        cellAudioQuit();
        audio_set_ops(nullptr, nullptr);
    }

    // Builds the open record at MEM, with channels in the first 64-bit word and blocks in the
    // second. The result is the status; the port number is left at MEM + 16.
    uint64_t open_port(uint64_t n_channel, uint64_t n_block) {
        vm_poke64(MEM, n_channel);
        vm_poke64(MEM + 8, n_block);
        return call(cellAudioPortOpen_hle, MEM, MEM + 16);
    }
};

TEST_F(CellAudio, PortsOpenAtTheirFixedWindowsAndRefuseBadShapes) {
    ASSERT_EQ(cellAudioInit(), 0);
    EXPECT_EQ(cellAudioInit(), static_cast<int32_t>(ERR_INIT));
    EXPECT_EQ(open_port(6, 8), ERR_PARAM);
    EXPECT_EQ(open_port(2, 4), ERR_PARAM);
    // Dirties the port's read index first, so the zero read back below proves that opening the
    // port cleared it.
    vm_poke32(0x58100000u, 0xFFFFFFFFu);
    ASSERT_EQ(open_port(2, 16), 0u);
    EXPECT_EQ(vm_peek32(MEM + 16), 0u);
    EXPECT_EQ(vm_peek64(0x58100000u), 0u);
    // The 32-byte record holds the read index address at +0, the status at +4, channels at +8,
    // blocks at +16, the ring size at +24 and the ring address at +28. Two channels of 16 blocks,
    // with 256 four-byte samples in each, give 2 * 16 * 256 * 4 = 32768 bytes.
    ASSERT_EQ(call(cellAudioGetPortConfig_hle, 0, MEM + 32), 0u);
    EXPECT_EQ(vm_peek32(MEM + 32), 0x58100000u);
    EXPECT_EQ(vm_peek32(MEM + 36), 1u);
    EXPECT_EQ(vm_peek64(MEM + 40), 2u);
    EXPECT_EQ(vm_peek64(MEM + 48), 16u);
    EXPECT_EQ(vm_peek32(MEM + 56), 32768u);
    EXPECT_EQ(vm_peek32(MEM + 60), 0x58000000u);
    // Slots are handed out in ascending order. The larger shape needs 8 * 32 * 256 * 4 = 262144
    // bytes, which still ends below the read index 0x100000 into the window.
    for (uint32_t p = 1; p < 8; ++p) {
        ASSERT_EQ(open_port(8, 32), 0u);
        EXPECT_EQ(vm_peek32(MEM + 16), p);
    }
    ASSERT_EQ(call(cellAudioGetPortConfig_hle, 1, MEM + 32), 0u);
    // Each port's window starts 0x200000 after the one before, so port 1's ring is at 0x58000000 +
    // 0x200000.
    EXPECT_EQ(vm_peek32(MEM + 60), 0x58200000u);
    // The shape is valid, so the refusal can only come from all eight ports being taken.
    EXPECT_EQ(open_port(2, 8), ERR_FULL);
    // Start, stop and close, with their state errors.
    EXPECT_EQ(call(cellAudioPortStart_hle, 0), 0u);
    EXPECT_EQ(call(cellAudioPortStart_hle, 0), ERR_RUN);
    EXPECT_EQ(call(cellAudioPortGetStatus_hle, 0, MEM + 64), 0u);
    // The status reads 2 while the port runs, 1 when it is open but not started, and 0 once it is
    // closed.
    EXPECT_EQ(vm_peek32(MEM + 64), 2u);
    EXPECT_EQ(call(cellAudioPortStop_hle, 0), 0u);
    EXPECT_EQ(call(cellAudioPortStop_hle, 0), ERR_NOT_RUN);
    EXPECT_EQ(call(cellAudioPortClose_hle, 0), 0u);
    EXPECT_EQ(call(cellAudioPortClose_hle, 0), ERR_NOT_OPEN);
    EXPECT_EQ(call(cellAudioPortClose_hle, 9), ERR_NOT_OPEN);
    EXPECT_EQ(call(cellAudioPortGetStatus_hle, 0, MEM + 64), 0u);
    EXPECT_EQ(vm_peek32(MEM + 64), 0u);
    // A status query on a port number out of range is a parameter error, while closing such a port
    // above answers that it is not open.
    EXPECT_EQ(call(cellAudioPortGetStatus_hle, 8, MEM + 64), ERR_PARAM);
    // A reopened slot starts from a zeroed ring.
    vm_poke32(0x58000000u, 0x3F800000u);
    // Ports 1 to 7 are still open, so this must reuse slot 0, whose first sample was just set to
    // 1.0f.
    ASSERT_EQ(open_port(2, 8), 0u);
    EXPECT_EQ(vm_peek32(0x58000000u), 0u);
}

TEST_F(CellAudio, BlockTagsAndTimestampsFollowTheBlockCounter) {
    ASSERT_EQ(cellAudioInit(), 0);
    ASSERT_EQ(open_port(2, 8), 0u);
    // With the counter at 0 the tags of the first lap equal the block indices.
    for (uint64_t b = 0; b < 8; ++b) {
        ASSERT_EQ(call(cellAudioGetPortBlockTag_hle, 0, b, MEM + 32), 0u);
        EXPECT_EQ(vm_peek64(MEM + 32), b);
    }
    EXPECT_EQ(call(cellAudioGetPortBlockTag_hle, 0, 8, MEM + 32), ERR_PARAM);
    {
        // The counter is forced under the lock that the mixing thread also uses.
        std::lock_guard<std::mutex> hold(g_audio.lock);
        g_audio.ports[0].block_counter = 13;
    }
    // A tag is the first block count, from the counter onwards, that falls on the given index.
    // Counter 13 sits on index 13 % 8 = 5, so index 5 gives 13 and index 7 gives 15, while index 3
    // has passed and comes round again at 16 + 3 = 19.
    const uint64_t tags[][2] = {{3, 19}, {5, 13}, {7, 15}};
    for (const auto &t : tags) {
        ASSERT_EQ(call(cellAudioGetPortBlockTag_hle, 0, t[0], MEM + 32), 0u);
        EXPECT_EQ(vm_peek64(MEM + 32), t[1]) << t[0];
    }
    ASSERT_EQ(call(cellAudioGetPortTimestamp_hle, 0, 3, MEM + 40), 0u);
    // One block is 256 samples at 48 kHz, or 5333.3 microseconds, so tag 3 lies 16000 microseconds
    // after the start.
    EXPECT_EQ(vm_peek64(MEM + 40), g_audio.start_us + 16000);
    // The counter's own value is the newest tag that has a timestamp; 14 is still in the future.
    EXPECT_EQ(call(cellAudioGetPortTimestamp_hle, 0, 13, MEM + 40), 0u);
    EXPECT_EQ(call(cellAudioGetPortTimestamp_hle, 0, 14, MEM + 40), ERR_TAG);
    EXPECT_EQ(call(cellAudioGetPortTimestamp_hle, 1, 0, MEM + 40), ERR_NOT_OPEN);
}

TEST_F(CellAudio, NotificationKeysCountOnAndRegisterOnce) {
    ASSERT_EQ(cellAudioInit(), 0);
    ASSERT_EQ(call(cellAudioCreateNotifyEventQueue_hle, MEM + 32, MEM + 40), 0u);
    uint64_t k1 = vm_peek64(MEM + 40);
    ASSERT_EQ(call(cellAudioCreateNotifyEventQueue_hle, MEM + 32, MEM + 40), 0u);
    EXPECT_EQ(vm_peek64(MEM + 40), k1 + 1);
    EXPECT_GE(k1, AUDIO_FIRST_NOTIFY_KEY);
    EXPECT_EQ(call(cellAudioSetNotifyEventQueue_hle, 0x77), 0u);
    // Registering the same key again succeeds but must not take a second slot, which the count
    // below checks: two created keys and 0x77 make three.
    EXPECT_EQ(call(cellAudioSetNotifyEventQueue_hle, 0x77), 0u);
    int used = 0;
    for (const AudioNotifySlot &s : g_audio.notify) used += s.used != 0;
    EXPECT_EQ(used, 3);
    EXPECT_EQ(call(cellAudioRemoveNotifyEventQueue_hle, 0x77), 0u);
    EXPECT_EQ(call(cellAudioRemoveNotifyEventQueue_hle, 0x77), ERR_PARAM);
    // Removing 0x77 left two slots in use, so six new keys fill the table.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(call(cellAudioSetNotifyEventQueue_hle, 0x100 + i), 0u);
    EXPECT_EQ(call(cellAudioSetNotifyEventQueue_hle, 0x200), ERR_PARAM);  // all eight used
}

TEST_F(CellAudio, EveryRowRefusesBadAddressesAndAnswersBeforeInit) {
    // Not initialised: every row but the personal-device stubs answers 0x80310703.
    const Row gated[] = {cellAudioQuit_hle,
                         cellAudioPortOpen_hle,
                         cellAudioPortClose_hle,
                         cellAudioPortStart_hle,
                         cellAudioPortStop_hle,
                         cellAudioGetPortBlockTag_hle,
                         cellAudioGetPortTimestamp_hle,
                         cellAudioCreateNotifyEventQueue_hle,
                         cellAudioSetNotifyEventQueue_hle,
                         cellAudioRemoveNotifyEventQueue_hle,
                         cellAudioGetPortConfig_hle,
                         cellAudioPortGetStatus_hle};
    // The initialisation check comes before any argument check: cellAudioPortClose_hle gets MEM as
    // its port number here and still answers ERR_NOT_INIT, not ERR_NOT_OPEN.
    for (Row r : gated) EXPECT_EQ(call(r, MEM, MEM + 8, MEM + 16), ERR_NOT_INIT);
    EXPECT_EQ(call(cellAudioSetPersonalDevice_hle, 1, 2), 0u);
    EXPECT_EQ(call(cellAudioUnsetPersonalDevice_hle, 1), 0u);
    setenv("PS3_NO_AUDIO", "1", 1);
    // The refused start must leave the module uninitialised, so the open that follows fails in the
    // same way.
    EXPECT_EQ(cellAudioInit(), static_cast<int32_t>(ERR_NOT_INIT));
    EXPECT_EQ(open_port(2, 8), ERR_NOT_INIT);
    unsetenv("PS3_NO_AUDIO");

    ASSERT_EQ(cellAudioInit(), 0);
    ASSERT_EQ(open_port(2, 8), 0u);
    // Null, straddling the window's end by one byte, and high bits that leave the low word null.
    struct Target {
        Row row;
        int arg;  // which of r3..r5 is the record
        // Bytes the row reads or writes at that address, used to place the straddling case.
        uint32_t size;
        // Valid values for the remaining arguments, so that only the address under test can cause
        // the refusal. The entry at arg is overwritten.
        uint64_t other[3];
    };
    const Target targets[] = {
        {cellAudioPortOpen_hle, 0, 16, {0, MEM + 16, 0}},
        {cellAudioPortOpen_hle, 1, 4, {MEM, 0, 0}},
        {cellAudioGetPortBlockTag_hle, 2, 8, {0, 0, 0}},
        {cellAudioGetPortTimestamp_hle, 2, 8, {0, 0, 0}},
        {cellAudioCreateNotifyEventQueue_hle, 0, 4, {0, MEM + 40, 0}},
        {cellAudioCreateNotifyEventQueue_hle, 1, 8, {MEM + 32, 0, 0}},
        {cellAudioGetPortConfig_hle, 1, 32, {0, 0, 0}},
        {cellAudioPortGetStatus_hle, 1, 4, {0, 0, 0}},
    };
    for (const Target &t : targets) {
        // For the 16-byte record the second address is 0xFFFFFFF1, whose last byte would fall on
        // 0x100000000.
        for (uint64_t a : {0ull, 0x100000000ull - t.size + 1, 0xFFFFFFFFull, 0x100000000ull}) {
            uint64_t r[3] = {t.other[0], t.other[1], t.other[2]};
            r[t.arg] = a;
            EXPECT_EQ(call(t.row, r[0], r[1], r[2]), ERR_PARAM) << t.size << " at " << a;
        }
    }
    // Ports beyond 7, also with high bits set that would alias a real port.
    for (uint64_t p : {8ull, 9ull, 0x100000000ull, ~0ull}) {
        // Cut to 32 bits, 0x100000000 would name port 0, which is open, and these calls would
        // succeed.
        EXPECT_EQ(call(cellAudioPortStart_hle, p), ERR_NOT_OPEN);
        EXPECT_EQ(call(cellAudioPortStop_hle, p), ERR_NOT_OPEN);
        EXPECT_EQ(call(cellAudioPortClose_hle, p), ERR_NOT_OPEN);
        EXPECT_EQ(call(cellAudioGetPortBlockTag_hle, p, 0, MEM + 32), ERR_PARAM);
        EXPECT_EQ(call(cellAudioGetPortConfig_hle, p, MEM + 32), ERR_PARAM);
    }
    // Port 0 is still open and untouched by all of it.
    EXPECT_EQ(call(cellAudioPortGetStatus_hle, 0, MEM + 64), 0u);
    // Status 1 shows that no aliased call started or closed the port.
    EXPECT_EQ(vm_peek32(MEM + 64), 1u);
    EXPECT_EQ(cellAudioQuit(), 0);
    EXPECT_EQ(cellAudioQuit(), static_cast<int32_t>(ERR_NOT_INIT));
}

TEST_F(CellAudio, TheThreadMixesOnItsClockUntilQuit) {
    ASSERT_EQ(cellAudioInit(), 0);
    ASSERT_EQ(open_port(2, 8), 0u);
    ASSERT_EQ(call(cellAudioPortStart_hle, 0), 0u);
    // Once the thread has parked at the clock's limit, the counter stays put and can serve as a
    // baseline.
    ASSERT_TRUE(audio_fake::wait_parked());
    uint64_t c0;
    {
        std::lock_guard<std::mutex> hold(g_audio.lock);
        c0 = g_audio.ports[0].block_counter;
    }
    {
        std::lock_guard<std::mutex> hold(audio_fake::clock().lock);
        audio_fake::clock().limit += 1000000000ull;  // one more second
    }
    ASSERT_TRUE(audio_fake::wait_parked());
    uint64_t c1;
    {
        std::lock_guard<std::mutex> hold(g_audio.lock);
        c1 = g_audio.ports[0].block_counter;
    }
    // 48000 / 256 is 187.5 blocks in the added second. Whole blocks cannot hit that exactly, hence
    // the tolerance of one.
    EXPECT_NEAR(static_cast<double>(c1 - c0), 187.5, 1.0);
    // The mixer publishes its position in the ring, which is the counter modulo the port's 8
    // blocks.
    EXPECT_EQ(vm_peek64(0x58100000u), c1 % 8);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cellAudioQuit(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_EQ(audio_fake::closes(), 1u);
    EXPECT_EQ(g_audio.ports[0].open, 0u);
    // And again: a new initialisation reopens the output and starts a new thread.
    ASSERT_EQ(cellAudioInit(), 0);
    EXPECT_EQ(audio_fake::output().opens, 2u);
}

TEST_F(CellAudio, AThreadThatMissesQuitsDeadlineNeverMixesBesideTheNextOne) {
    audio_fake::output().hang_device = 1;  // the first device's padding query hangs
    // Lifts the clock's limit so the thread is not parked before it reaches the hanging query.
    audio_fake::clock().limit = ~0ull;
    ASSERT_EQ(cellAudioInit(), 0);
    while (!audio_fake::output().hanging.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cellAudioQuit(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
    EXPECT_EQ(audio_fake::closes(), 0u);  // the stuck thread still owns its device
    // A new initialisation runs beside it; then the old thread comes back and must only leave.
    audio_fake::clock().limit = audio_fake::clock().now + 100000000ull;
    ASSERT_EQ(cellAudioInit(), 0);
    ASSERT_TRUE(audio_fake::wait_parked());
    size_t writes_before;
    {
        std::lock_guard<std::mutex> hold(audio_fake::output().lock);
        // The new thread is parked by now, so any write counted after this would have to come from
        // the old one.
        writes_before = audio_fake::output().write_devices.size();
    }
    audio_fake::output().hang_release.store(true);
    // Waits up to 2000 short sleeps for the released thread to close its device, so a failure ends
    // the test instead of hanging it.
    for (int i = 0; i < 2000 && audio_fake::closes() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(audio_fake::closes(), 1u);  // released its own device as it left
    std::lock_guard<std::mutex> hold(audio_fake::output().lock);
    const std::vector<uint32_t> &w = audio_fake::output().write_devices;
    // Devices are numbered from 1 in the order they open, so a 1 here would be a write by the
    // abandoned thread.
    for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i], 2u) << i;
    EXPECT_EQ(w.size(), writes_before);
}

TEST(CellAudioSdl, OnTheDummyDriverTheMixerPlaysInRealTime) {
    ASSERT_TRUE(vm_reserve());
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    unsetenv("PS3_NO_AUDIO");
    audio_set_ops(nullptr, nullptr);  // SDL's output and the host's clock
    ASSERT_EQ(cellAudioInit(), 0);
    ASSERT_NE(g_audio.mixer, nullptr);
    EXPECT_TRUE(g_audio.mixer->out.open);
    vm_poke64(MEM, 2);
    vm_poke64(MEM + 8, 8);
    ASSERT_EQ(call(cellAudioPortOpen_hle, MEM, MEM + 16), 0u);
    ASSERT_EQ(call(cellAudioPortStart_hle, vm_peek32(MEM + 16)), 0u);
    // Taken before the first counter reading, while the end time is taken after the second, so
    // secs covers at least the counted span and the upper bound stays fair.
    auto t0 = std::chrono::steady_clock::now();
    uint64_t c0;
    {
        std::lock_guard<std::mutex> hold(g_audio.lock);
        c0 = g_audio.ports[0].block_counter;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    uint64_t c1;
    {
        std::lock_guard<std::mutex> hold(g_audio.lock);
        c1 = g_audio.ports[0].block_counter;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The device drains at 48 kHz and the clock paces at 187.5 blocks a second: neither runs ahead.
    // A loaded machine only makes the mixer late (and its rebase drops the lost blocks), so only the
    // upper bound holds in real time; the rate itself is proven on the fake clock.
    EXPECT_GT(c1, c0) << "the mixer runs";
    // The margin is 25 blocks a second: over 0.8 s about 150 blocks are due and up to 170 are
    // accepted.
    EXPECT_LE(static_cast<double>(c1 - c0), (187.5 + 25.0) * secs) << "over " << secs << " s";
    EXPECT_EQ(cellAudioQuit(), 0);
    EXPECT_EQ(g_audio.mixer, nullptr);
}

}  // namespace
