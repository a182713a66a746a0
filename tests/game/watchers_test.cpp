// The guest-memory watchers run directly: their variables, the dump byte for byte, ranges clamped to
// the reservation and stopped at a guard page, the dump schedule, and the change watch.
#include "game/watchers.h"
#include "platform/platform_thread.h"
#include "platform/platform_vm.h"
#include "runtime/memory/vm.h"
#include "tests/game/game_test_util.h"
#include "tests/libs/cellFs/cellfs_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

using testing::HasSubstr;

namespace {

TEST(Watchers, Variables) {
    DumpTexConfig d;
    EXPECT_FALSE(dump_tex_parse(nullptr, nullptr, &d));
    EXPECT_FALSE(dump_tex_parse("", nullptr, &d));
    // A delay of 0 still enables the dump; only a null or empty value disables it. Address and
    // size fall back to defaults.
    ASSERT_TRUE(dump_tex_parse("0", nullptr, &d));
    EXPECT_EQ(d.delay_ms, 0u);
    EXPECT_EQ(d.address, 0x0DF60000u);
    EXPECT_EQ(d.width * d.height * 4, 2616320u);
    // Fields are delay, address, width and height; the second string lists dump times in
    // milliseconds.
    ASSERT_TRUE(dump_tex_parse("500,0x0E000000,256,256", "100,50,300", &d));
    EXPECT_EQ(d.delay_ms, 500u);
    EXPECT_EQ(d.address, 0x0E000000u);
    EXPECT_EQ(d.width * d.height * 4, 262144u);
    ASSERT_EQ(d.at.size(), 3u);
    // Times keep their written order, so 50 stays behind 100, and each is paired with its text,
    // which serves as the tag.
    EXPECT_EQ(d.at[1].first, 50u);
    EXPECT_EQ(d.at[1].second, "50");
    ASSERT_TRUE(dump_tex_parse("1,010", nullptr, &d));
    EXPECT_EQ(d.address, 8u);  // octal
    WatchTexConfig w;
    EXPECT_FALSE(watch_tex_parse("", &w));
    ASSERT_TRUE(watch_tex_parse("yes", &w));
    EXPECT_EQ(w.address, 0x0DF60000u);
    EXPECT_EQ(w.length, 0x20000u);
    // An explicit length of 0 is kept rather than replaced by the default 0x20000.
    ASSERT_TRUE(watch_tex_parse("1,0x0DF60000,0", &w));
    EXPECT_EQ(w.length, 0u);
}

TEST(Watchers, DumpByteForByteClampedAndStoppedAtAGuardPage) {
    game_test_guest_memory();
    TempDir tmp;
    constexpr uint32_t A = 0x02000000u;
    std::vector<uint8_t> bytes = pattern_bytes(64 * 64 * 4, 5);
    // Forces some zero bytes, so the non-zero count printed must differ from the total of 16384.
    std::memset(bytes.data(), 0, 100);
    std::memcpy(vm_base + A, bytes.data(), bytes.size());
    DumpTexConfig c;
    ASSERT_TRUE(dump_tex_parse("0,0x02000000,64,64", nullptr, &c));
    c.folder = tmp.path;
    testing::internal::CaptureStdout();
    dump_tex_run(c);
    // Counted from the data because the pattern may contain zeros of its own beyond the first 100
    // bytes.
    size_t nz = 0;
    for (uint8_t b : bytes) nz += b != 0;
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[dump] tex 0x02000000 64x64: " + std::to_string(nz) + "/16384 non-zero bytes -> dump_tex.bin\n");
    EXPECT_EQ(read_host_file(tmp.path + "/dump_tex.bin"), bytes);
    EXPECT_FALSE(host_exists(tmp.path + "/dump_tex.bin.tmp"));

    // Past the end of the reservation: what lies inside it.
    c.address = VM_RESERVATION_SIZE - 0x1000;
    c.width = 1024;
    c.height = 16;
    testing::internal::CaptureStdout();
    dump_tex_run(c);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("/4096 non-zero bytes"));
    EXPECT_EQ(read_host_file(tmp.path + "/dump_tex.bin").size(), 4096u);

    // A guard page in the middle: the dump ends where it begins.
    constexpr uint32_t G = 0x03000000u;
    // Filled before the protection, since a write to the third page would fault afterwards.
    std::memset(vm_base + G, 0x11, 0x3000);
    ASSERT_TRUE(platform_vm_protect_none(vm_base + G + 0x2000, 0x1000));
    c.address = G;
    c.width = 1024;
    // Asks for 0x4000 bytes, past the guard page as well; the dump stops at 0x2000 and does not
    // resume behind it.
    c.height = 4;
    testing::internal::CaptureStdout();
    dump_tex_run(c);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[dump] tex 0x03000000 1024x4: 8192/8192 non-zero bytes -> dump_tex.bin\n");
    EXPECT_EQ(read_host_file(tmp.path + "/dump_tex.bin"), std::vector<uint8_t>(0x2000, 0x11));
    // A dump name linked elsewhere stays a link; the file it names gets the bytes.
    ASSERT_EQ(std::remove((tmp.path + "/dump_tex.bin").c_str()), 0);
    ASSERT_EQ(symlink("kept.bin", (tmp.path + "/dump_tex.bin").c_str()), 0);
    testing::internal::CaptureStdout();
    dump_tex_run(c);
    testing::internal::GetCapturedStdout();
    struct stat st{};
    // lstat looks at the link itself; stat would follow it and report the regular file behind it.
    ASSERT_EQ(lstat((tmp.path + "/dump_tex.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_host_file(tmp.path + "/kept.bin"), std::vector<uint8_t>(0x2000, 0x11));
    // The change watch over the same range hashes what it can read.
    EXPECT_EQ(watch_tex_hash(G + 0x1FFC, 8), 0x11111111u * 131u);  // the unreadable word counts as 0
    // Guest memory outlives this test, so the page is made accessible again.
    ASSERT_TRUE(platform_vm_protect_rw(vm_base + G + 0x2000, 0x1000));
}

TEST(Watchers, DumpScheduleAndQueueLines) {
    game_test_guest_memory();
    TempDir tmp;
    DumpTexConfig c;
    // Times count from the start of the run: 60 waits, 20 has passed and runs at once, 120 waits
    // again. The lines must come out in that written order, not sorted.
    ASSERT_TRUE(dump_tex_parse("0,0x02000000,1,1", "60,20,120", &c));
    c.folder = tmp.path;
    c.queue = true;
    testing::internal::CaptureStdout();
    uint64_t t0 = platform_monotonic_ns();
    dump_tex_run(c);
    uint64_t ms = (platform_monotonic_ns() - t0) / 1000000;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_GE(ms, 120u);
    EXPECT_LT(ms, 400u);  // 20 is already past at 60: no sleep for it
    EXPECT_THAT(out, HasSubstr("[dump@60ms] tag=60 lfq=0x00000000: (not initialised)\n[dump@20ms] tag=20 lfq=0x00000000: "
                               "(not initialised)\n[dump@120ms] tag=120 lfq=0x00000000: (not initialised)\n"));
    EXPECT_THAT(out, HasSubstr("[dump] lfqueue 0x00000000 depth=0 size=0:"));
    EXPECT_THAT(out, HasSubstr("[dump] evflag 0x10016F00:"));
}

TEST(Watchers, ChangeWatch) {
    game_test_guest_memory();
    constexpr uint32_t A = 0x02100000u;
    vm_poke32(A, 1);
    vm_poke32(A + 4, 2);
    vm_poke32(A + 8, 0xFFFFFFFFu);
    // Each step multiplies by 131 and adds the next big-endian word, modulo 2^32: 1, then 133,
    // then 17423 + 0xFFFFFFFF, which wraps to 17422.
    EXPECT_EQ(watch_tex_hash(A, 12), 0xFFFFFFFFu + (2 + 1 * 131) * 131);
    EXPECT_EQ(watch_tex_hash(A, 9), watch_tex_hash(A, 12));  // the last word read whole
    WatchTexConfig c;
    c.address = A;
    c.length = 12;
    // Without a change the watch ends after this many rounds and returns -1.
    c.rounds = 5;
    c.period_ms = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(watch_tex_run(c), -1);  // unchanged: nothing printed
    c.length = 0;
    EXPECT_EQ(watch_tex_run(c), -1);
    // A range wholly past the reservation also ends in -1 with no output.
    c.address = VM_RESERVATION_SIZE + 0x100;
    c.length = 0x1000;
    EXPECT_EQ(watch_tex_run(c), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    c.address = A;
    c.length = 12;
    // With 1 ms per round this leaves far more time than the writer's 20 ms delay.
    c.rounds = 2000;
    std::thread writer([] {
        // The delay lets the watch hash the original words first. A write before that would be
        // taken as the starting state and never reported as a change.
        platform_sleep_ms(20);
        vm_poke32(A + 4, 3);
    });
    testing::internal::CaptureStderr();
    int round = watch_tex_run(c);
    writer.join();
    EXPECT_GE(round, 0);
    // The round depends on timing, so the expected line is built from the returned value.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[watch] 0x02100000 changed at iter " + std::to_string(round) + ": cia=0x00000000 lr=0x00000000 tid=0\n");
}

}  // namespace
