/*
 * Starts the background threads that hold chosen guest bytes, words and one buffer at fixed
 * values, and checks what they do to guest memory. Tests reserve guest memory and fill the global
 * tables or keep settings before starting the thread that uses them. The threads work at their own
 * pace, so their effects are polled with eventually instead of read once. The range cases check
 * the opposite: a keep range that is empty or leaves guest memory starts no thread, judged by the
 * process's thread count.
 */
#include "runtime/diag/diag.h"

#include "platform/platform_thread.h"
#include "runtime/memory/vm.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Waits (generously, so a loaded machine only makes it slower) until cond holds.
template <typename F>
bool eventually(F cond) {
    for (int i = 0; i < 20000; i++) {
        if (cond()) return true;
        platform_sleep_ms(1);
    }
    return cond();
}

int thread_count() {
    DIR *d = opendir("/proc/self/task");
    int n = 0;
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    // The task folder has one numbered entry per thread, so leaving out "." and ".." gives the
    // thread count.
    closedir(d);
    return n;
}

TEST(PokeKeep, BytePokesHoldTheirBytesWithoutWriteGenerations) {
    ASSERT_TRUE(vm_reserve());
    const uint32_t a = 0x00310001;
    g_ppu_poke8_table[0] = {a, 0xAB};
    g_ppu_poke8_table[1] = {0xFFFFFFFF, 0x5A};  // the very last guest byte is still guest memory
    g_ppu_poke8_count = 2;
    // Taken before the thread starts, so a generation change made by any of its pokes would show
    // at the end.
    uint64_t gen = vm_page_gen[a >> 12].load();
    ppu_poke8_thread_start();
    ASSERT_TRUE(eventually([&] { return vm_peek8(a) == 0xAB; }));
    // Overwriting the byte shows that the thread goes on writing and does not poke just once.
    vm_poke8(a, 0);
    ASSERT_TRUE(eventually([&] { return vm_peek8(a) == 0xAB; }));
    EXPECT_EQ(vm_peek8(0xFFFFFFFF), 0x5A);
    EXPECT_EQ(vm_page_gen[a >> 12].load(), gen) << "byte pokes bypass the store helpers";
}

TEST(PokeKeep, WordPokesGoThroughTheStoreHelpers) {
    ASSERT_TRUE(vm_reserve());
    const uint32_t a = 0x00320000;
    g_ppu_poke_table[0] = {a, 0xDEADBEEF};
    g_ppu_poke_table[1] = {0xFFFFFFFE, 0x12345678};  // would leave guest memory: skipped
    g_ppu_poke_count = 2;
    uint64_t gen = vm_gen_snapshot();
    ppu_poke_thread_start();
    ASSERT_TRUE(eventually([&] { return vm_peek32(a) == 0xDEADBEEF; }));
    // The helper gives the page its new generation right after the store: wait for it too.
    EXPECT_TRUE(eventually([&] { return vm_page_gen[a >> 12].load() > gen; }));
    // Four bytes from 0xFFFFFFFE would end two bytes past the top. The two bytes still inside must
    // stay zero, so a partial write fails too.
    EXPECT_EQ(vm_peek16(0xFFFFFFFE), 0u);
}

TEST(PokeKeep, KeepRestoresTheSnapshot) {
    ASSERT_TRUE(vm_reserve());
    const uint32_t a = 0x00330000;
    static uint8_t snapshot[16];
    for (int i = 0; i < 16; i++) snapshot[i] = static_cast<uint8_t>(0x40 + i);
    // Guest memory matches the snapshot before the thread starts, so the first difference it can
    // find is the poke below.
    std::memcpy(vm_base + a, snapshot, sizeof snapshot);
    g_ppu_keep_buffer = snapshot;
    g_ppu_keep_addr = a;
    g_ppu_keep_len = sizeof snapshot;
    CaptureStderr();
    ppu_keep_thread_start();
    vm_poke8(a + 5, 0);
    ASSERT_TRUE(eventually([&] { return vm_peek8(a + 5) == 0x45; }));
    // A second restoration: the report of the first one is out by then.
    vm_poke8(a + 15, 0);
    ASSERT_TRUE(eventually([&] { return vm_peek8(a + 15) == 0x4F; }));
    std::string err = GetCapturedStderr();
    // rfind from position 0 matches only at the start, so this is a prefix check and later reports
    // may follow.
    EXPECT_EQ(err.rfind("[keep] restored 0x00330000\n", 0), 0u) << err;
}

struct KeepRangeCase {
    const char *name;
    uint32_t addr;
    uint32_t len;
};

class KeepRange : public testing::TestWithParam<KeepRangeCase> {};

TEST_P(KeepRange, OutsideGuestMemoryStartsNoThread) {
    ASSERT_TRUE(vm_reserve());
    static uint8_t buffer[64];
    g_ppu_keep_buffer = buffer;
    g_ppu_keep_addr = GetParam().addr;
    g_ppu_keep_len = GetParam().len;
    int before = thread_count();
    ppu_keep_thread_start();
    EXPECT_EQ(thread_count(), before);
}

// The first two ends wrap in 32 bits: 0xFFFFFFF0 + 0x20 gives 0x10, and 0x10000 + 0xFFFFFFFF gives
// 0xFFFF. A 32-bit end check alone would take both for low addresses.
INSTANTIATE_TEST_SUITE_P(Ranges, KeepRange,
                         testing::Values(KeepRangeCase{"past_the_top", 0xFFFFFFF0u, 0x20},
                                         KeepRangeCase{"whole_space", 0x10000, 0xFFFFFFFFu},
                                         KeepRangeCase{"empty", 0x10000, 0}),
                         [](const testing::TestParamInfo<KeepRangeCase> &info) { return std::string(info.param.name); });

}  // namespace
