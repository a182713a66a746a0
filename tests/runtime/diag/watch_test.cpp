// Guest memory watches: the read-range watch and its caps, the fast-path decision, the forced read,
// the value and window write watches with their caps and gate, the halves of a 64-bit store, the
// persistent-truncation watch, the HLE window and the all-width hot map.
//
// ctest runs every TEST in its own process, so switches set here are read fresh by the watches.
#include "runtime/diag/diag.h"

#include "runtime/memory/resv.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/ppu/ppu_func_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using testing::HasSubstr;
using testing::Not;

namespace {

// setup registers lifted_code under this address, which is how a report can turn the host caller
// address into guest-fn=0x00012340.
constexpr uint32_t FAKE_FUNC = 0x00012340;  // the guest function the accessing "lifted" code stands for

// Stands for lifted code: the helpers' caller address lies inside it. The empty asm keeps each call
// from becoming a tail call, so the return address stays in here.
__attribute__((noinline)) void lifted_code(PpuContext *ctx) {
    uint32_t op = static_cast<uint32_t>(ctx->gpr[3]);
    uint32_t a = static_cast<uint32_t>(ctx->gpr[4]);
    uint64_t v = ctx->gpr[5];
    // Loads are numbered by their width in bytes, and stores by 10 plus the width: 4 is a 32-bit
    // load, 14 a 32-bit store. An unknown number does nothing.
    switch (op) {
    case 1: ctx->gpr[6] = vm_read8(a); break;
    case 4: ctx->gpr[6] = vm_read32(a); break;
    case 8: ctx->gpr[6] = vm_read64(a); break;
    case 11: vm_write8(a, v); break;
    case 14: vm_write32(a, v); break;
    case 18: vm_write64(a, v); break;
    default: break;
    }
    asm volatile("" ::: "memory");
}

// Drives lifted_code with its arguments in guest registers. The tid and lr set here reach a report
// only while g_host_thread.current_context points at ctx; the constructor clears that pointer, so
// reports show zeros until a test sets it.
struct Guest {
    PpuContext ctx{};
    Guest() {
        ctx.tid = 7;
        ctx.lr = 0x0001ABCD;
        g_host_thread.current_context = nullptr;
    }
    uint64_t run(uint32_t op, uint32_t a, uint64_t v = 0) {
        ctx.gpr[3] = op;
        ctx.gpr[4] = a;
        ctx.gpr[5] = v;
        lifted_code(&ctx);
        // Only loads write gpr[6]. After a store this returns the result of the last load, or
        // zero, so callers ignore it.
        return ctx.gpr[6];
    }
};

// The switches must be in the environment before vm_watch_decide runs, because it derives the
// fast-read and write-watch flags from them. Guest memory is reserved before any access, and
// registering lifted_code last is enough since no watched access happens in here.
void setup(std::initializer_list<std::pair<const char *, const char *>> env) {
    for (const auto &[name, value] : env) setenv(name, value, 1);
    ASSERT_TRUE(vm_reserve());
    vm_size_limit = 0;
    vm_watch_decide();
    ppu_func_register(FAKE_FUNC, lifted_code);
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches would count as well.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(GuestWatches, FastReadIsOffWhileAnyReadWatchIsPresent) {
    ASSERT_TRUE(vm_reserve());
    const char *read_switches[] = {"PPU_RWATCH", "PPU_FORCE_READ_ADDR", "TQMX_RWATCH", "PPU_RVAL",
                                   "PPU_RVAL64", "PPU_HOTMAP",          "PPU_HOTREAD", "PPU_SPINBT"};
    // The baseline without switches: fast reads on, write watch off. Each switch below is then
    // tried alone and removed again, so a wrong flag can be blamed on the name in the failure
    // message.
    vm_watch_decide();
    EXPECT_EQ(vm_fast_read, 1u);
    EXPECT_EQ(vm_write_watch_flag, 0u);
    for (const char *name : read_switches) {
        setenv(name, "", 1);  // presence is enough
        vm_watch_decide();
        EXPECT_EQ(vm_fast_read, 0u) << name;
        EXPECT_EQ(vm_write_watch_flag, 0u) << name;
        unsetenv(name);
    }
    for (const char *name : {"PPU_WVAL", "PPU_WWATCH"}) {
        // Even the value "0" raises the write flag, because presence decides here too. Write
        // watches leave fast reads on, the mirror image of the loop above.
        setenv(name, "0", 1);
        vm_watch_decide();
        EXPECT_EQ(vm_write_watch_flag, 1u) << name;
        EXPECT_EQ(vm_fast_read, 1u) << name;
        unsetenv(name);
    }
}

TEST(GuestWatches, ReadRangeReportsValueAndFunctionWithinItsWindowAndCaps) {
    setup({{"PPU_RWATCH", "10000000"}});
    ASSERT_EQ(vm_fast_read, 0u);
    Guest g;
    vm_poke32(0x1000000C, 0xCAFEBABE);
    vm_poke32(0x10000010, 0x11111111);
    testing::internal::CaptureStderr();
    EXPECT_EQ(g.run(4, 0x1000000C), 0xCAFEBABEu);
    EXPECT_EQ(g.run(4, 0x10000010), 0x11111111u);  // just past the 16-byte window
    // The word read at 0x1000000C was number 1 and the read at 0x10000010 was not counted, so this
    // loop makes reads 2 to 4096. Address 0x1000000F holds the last byte of the big-endian word
    // 0xCAFEBABE, hence 0xBE in the reports.
    for (int n = 2; n <= 4096; ++n) g.run(1, 0x1000000F);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[rwatch] n=1 read4 0x1000000C = 0xCAFEBABE guest-fn=0x00012340\n"));
    EXPECT_THAT(err, Not(HasSubstr("0x10000010")));
    EXPECT_THAT(err, HasSubstr("[rwatch] n=24 read1 0x1000000F = 0xBE guest-fn=0x00012340\n"));
    EXPECT_THAT(err, Not(HasSubstr("n=25 ")));
    EXPECT_THAT(err, HasSubstr("[rwatch] n=4096 read1 0x1000000F = 0xBE"));
    // Reads 1 to 24 are printed one by one, then nothing until number 4096: 24 + 1 = 25 lines.
    EXPECT_EQ(count(err, "[rwatch]"), 25u);
}

TEST(GuestWatches, ReadRangeLengthParses) {
    // Each spec names the last address inside its window and the first one outside. A length of 0
    // gives the same 16 bytes as no length at all, and the length may carry a 0x prefix. The last
    // spec has seven digits, so the address need not be padded to eight.
    struct Case {
        const char *spec;
        uint32_t inside, outside;
    } cases[] = {{"10000000,8", 0x10000007, 0x10000008},
                 {"10000000,0", 0x1000000F, 0x10000010},
                 {"10000000,0x20", 0x1000001F, 0x10000020},
                 {"1000010", 0x1000010, 0x1000020}};
    for (const Case &c : cases) {
        // Set before the fork, so the child inherits the spec and its watch reads it for the first
        // time there.
        setenv("PPU_RWATCH", c.spec, 1);
        // Each spec in a fresh child would be cleaner; the cache is per process, so fork.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            vm_reserve();
            vm_watch_decide();
            Guest g;
            testing::internal::CaptureStderr();
            g.run(1, c.inside);
            g.run(1, c.outside);
            std::string err = testing::internal::GetCapturedStderr();
            char want[64];
            std::snprintf(want, sizeof want, "read1 0x%08X", c.inside);
            // Exactly one report must appear and it must name the inside address. A window that is
            // too long gives two reports, one that is too short gives none.
            bool ok = count(err, "[rwatch]") == 1 && err.find(want) != std::string::npos;
            // _exit ends the child at once, without running the exit handlers and static
            // destructors it inherited from the test process.
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal has not exited normally, so a crash fails the case as well as
        // a non-zero status.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.spec;
    }
}

TEST(GuestWatches, ForcedReadReplacesByteAndWordLoadsOfExactlyTheAddress) {
    setup({{"PPU_FORCE_READ_ADDR", "10000020"}, {"PPU_FORCE_READ_VAL", "1234ABCD"}});
    Guest g;
    vm_poke32(0x10000020, 0x55667788);
    vm_poke32(0x10000024, 0x99AABBCC);
    EXPECT_EQ(g.run(4, 0x10000020), 0x1234ABCDu);
    // The byte load gets the low byte of the forced value, 0xCD, and not 0x12, which a big-endian
    // word would hold at its first address.
    EXPECT_EQ(g.run(1, 0x10000020), 0xCDu);
    EXPECT_EQ(g.run(4, 0x10000024), 0x99AABBCCu);
    // One byte further on is not the forced address, so real memory shows through: the second byte
    // of 0x55667788.
    EXPECT_EQ(g.run(1, 0x10000021), 0x66u);
    EXPECT_EQ(vm_peek32(0x10000020), 0x55667788u) << "memory itself is unchanged";
}

TEST(GuestWatches, WindowWatchAlignsLengthAndStopsAtItsCap) {
    // The address 0x10000008 is rounded down to 0x10000000 and the length 8 grows to 32, so the
    // window ends at 0x1000001F.
    setup({{"PPU_WWATCH", "10000008"}, {"PPU_WWATCH_LEN", "8"}, {"PPU_WWATCH_MAX", "2"}});
    Guest g;
    testing::internal::CaptureStderr();
    g.run(14, 0x10000020, 0xAAAA);  // just past the 32-byte window from 0x10000000
    g.run(14, 0x10000000, 0x1234);
    // From here on reports can take lr and tid from the context. The store above ran without one
    // and must show zeros for both.
    g_host_thread.current_context = &g.ctx;
    g.run(11, 0x1000001F, 0x56);
    g.run(14, 0x10000004, 3);  // third: the cap line
    g.run(14, 0x10000008, 4);  // fourth: nothing
    g_host_thread.current_context = nullptr;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, Not(HasSubstr("0x10000020")));
    EXPECT_THAT(err, HasSubstr("[ww] 0x10000000 <- 0x1234 (w4) guest-fn=0x00012340 lr=0x00000000 tid=0\n"));
    EXPECT_THAT(err, HasSubstr("[ww] 0x1000001F <- 0x56 (w1) guest-fn=0x00012340 lr=0x0001ABCD tid=7\n"));
    // The cap line starts with "[ww] ---", so searching for "[ww] 0x" counts store reports only.
    EXPECT_EQ(count(err, "[ww] 0x"), 2u);
    EXPECT_EQ(count(err, "[ww] --- print cap 2 reached; further writes to this window are NOT shown (raise "
                         "PPU_WWATCH_MAX, 0 = unlimited) ---\n"),
              1u);
    EXPECT_EQ(vm_peek32(0x10000008), 4u) << "watched stores still land";
}

TEST(GuestWatches, WindowWatchOffForZeroAndSetsTheHleWindow) {
    setup({{"PPU_WWATCH", "10000100"}});
    // Without PPU_WWATCH_LEN the window is 32 bytes, 0x10000100 to 0x1000011F. The four probes
    // test the first and last address inside and their neighbours outside.
    EXPECT_TRUE(vm_hle_write_watch_window(0x10000100));
    EXPECT_TRUE(vm_hle_write_watch_window(0x1000011F));
    EXPECT_FALSE(vm_hle_write_watch_window(0x10000120));
    EXPECT_FALSE(vm_hle_write_watch_window(0x100000FF));
    testing::internal::CaptureStderr();
    // guest_store32 is the store path for HLE code, so its report has its own tag and names no
    // guest function.
    guest_store32(0x10000104, 0xDEAD);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[ww-hle] 0x10000104 <- 0xDEAD (w4) from an HLE (libs/)\n"));
}

// An address of zero means no window. Without that rule the default length would make 0 and 0x10
// count as watched.
TEST(GuestWatches, HleWindowEmptyWhenTheWatchAddressIsZero) {
    setup({{"PPU_WWATCH", "0"}});
    EXPECT_FALSE(vm_hle_write_watch_window(0));
    EXPECT_FALSE(vm_hle_write_watch_window(0x10));
}

TEST(GuestWatches, ValueWatchHonoursRangeAndGate) {
    // The process id keeps test processes that run at the same time from opening each other's
    // gate. The file is removed first because a leftover one would open the gate too early.
    std::string gate = testing::TempDir() + "wval_gate_" + std::to_string(getpid());
    std::remove(gate.c_str());
    setup({{"PPU_WVAL", "0x5EED"}, {"PPU_WVAL_LO", "0x10000000"}, {"PPU_WVAL_HI", "0x10001000"},
           {"PPU_WVAL_GATE", gate.c_str()}});
    Guest g;
    testing::internal::CaptureStderr();
    g.run(14, 0x10000010, 0x5EED);  // gate file absent: skipped
    // An empty file is enough to open the gate. It appears after a store was already skipped, so
    // the watch must look for it again and not remember the first answer.
    std::FILE *f = std::fopen(gate.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    g.run(14, 0x10000014, 0x5EED);
    g.run(14, 0x10001000, 0x5EED);  // at the exclusive high end
    g.run(14, 0x10000018, 0x5EEE);
    for (int i = 0; i < 30; ++i) g.run(14, 0x1000001C, 0x5EED);
    std::string err = testing::internal::GetCapturedStderr();
    std::remove(gate.c_str());
    EXPECT_THAT(err, Not(HasSubstr("0x10000010")));
    EXPECT_THAT(err, HasSubstr("[wv] 0x10000014 <- 0x5EED (w4) guest-fn=0x00012340\n"));
    EXPECT_THAT(err, Not(HasSubstr("0x10001000")));
    // After the gate opens, 1 + 30 stores match in value and range, but printing stops at 24. The
    // store of 0x5EEE and the one at the high end take no part.
    EXPECT_EQ(count(err, "[wv] "), 24u);
}

TEST(GuestWatches, SixtyFourBitStoreIsWatchedAsTwoHalves) {
    setup({{"PPU_WVAL", "0x11223344"}});
    Guest g;
    testing::internal::CaptureStderr();
    // Guest memory is big-endian, so the upper half lands at 0x10000040 and the lower half at
    // 0x10000044. Here the watched value is the lower half; in the next store it is the upper
    // half, reported at the store's own address.
    g.run(18, 0x10000040, 0x5566778811223344ull);
    g.run(18, 0x10000080, 0x1122334455667788ull);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[wv] 0x10000044 <- 0x11223344 (w4) guest-fn=0x00012340\n"));
    EXPECT_THAT(err, HasSubstr("[wv] 0x10000080 <- 0x11223344 (w4)"));
    EXPECT_EQ(count(err, "[wv] "), 2u);
}

TEST(GuestWatches, PersistentTruncationArmsOnByteStoreAndReportsTheReadBackOnce) {
    setup({{"PT", "0x000000FF"}});
    // This must follow setup, whose vm_watch_decide call would otherwise set the flag again.
    vm_fast_read = 0;  // the watch sees only slow loads
    Guest g;
    vm_poke32(0x10000200, 0);
    vm_poke32(0x10000300, 0);
    testing::internal::CaptureStderr();
    // Storing 0xFF in the last byte turns the zero word into 0x000000FF, the watched value. The
    // armed address is the word's, not the byte's.
    g.run(11, 0x10000203, 0xFF);                 // arms 0x10000200
    EXPECT_EQ(g.run(4, 0x10000200), 0xFFu);      // the hit, disarming
    EXPECT_EQ(g.run(4, 0x10000200), 0xFFu);      // disarmed: silent
    g.run(11, 0x10000303, 0xFF);                 // arms 0x10000300
    g.run(14, 0x10000300, 0x12345678);           // a wide store disarms instead
    // vm_poke32 puts the watched value back without going through the watch. A silent load after
    // it proves that the wide store disarmed.
    vm_poke32(0x10000300, 0xFF);
    EXPECT_EQ(g.run(4, 0x10000300), 0xFFu);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "[PT-HIT]"), 1u);
    EXPECT_THAT(err, HasSubstr("[PT-HIT] persistent trunc [0x10000200]=0x000000FF\n  TRUNCATED-BY:"));
    EXPECT_THAT(err, HasSubstr("\n  READ-BACK-BY:"));
}

TEST(GuestWatches, PersistentTruncationAlignedNonZeroByteDisarms) {
    setup({{"PT", "FF"}});
    vm_fast_read = 0;
    Guest g;
    vm_poke32(0x10000400, 0x01000000);
    // The top byte 0x01 stays, so the whole word is compared after the byte store and not just the
    // stored byte.
    g.run(11, 0x10000403, 0xFF);  // 0x010000FF: not the value, nothing armed
    vm_poke32(0x10000400, 0);
    g.run(11, 0x10000403, 0xFF);  // armed
    g.run(11, 0x10000400, 0x00);  // aligned but zero: stays armed
    g.run(11, 0x10000401, 0x07);  // unaligned: stays armed (no longer the value)
    // The store at 0x10000401 left 0x000700FF in the word. Restoring the watched value lets the
    // load show whether the watch is still armed.
    vm_poke32(0x10000400, 0xFF);
    testing::internal::CaptureStderr();
    g.run(4, 0x10000400);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "[PT-HIT]"), 1u);

    vm_poke32(0x10000400, 0);
    g.run(11, 0x10000403, 0xFF);  // re-armed
    g.run(11, 0x10000400, 0x00);
    vm_poke32(0x10000400, 0);
    // Same steps as above except for this store, so the missing report can only come from it.
    g.run(11, 0x10000400, 0x09);  // aligned, non-zero: disarms
    vm_poke32(0x10000400, 0xFF);
    testing::internal::CaptureStderr();
    g.run(4, 0x10000400);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "[PT-HIT]"), 0u);
}

TEST(GuestWatches, HotMapNamesTheHottestAndRunnerUpThenClears) {
    setup({{"PPU_HOTMAP", "1"}});
    testing::internal::CaptureStderr();
    // Slots (a >> 2) & 0xFFF: 0x10000010 and 0x10004010 share one, so the later one takes it over.
    for (int i = 0; i < 1000; ++i) vm_read_hot_map(0x10000010, 1);
    // The takeover starts the slot's count afresh: the report must say 3000000x, without the 1000
    // notes of the earlier address.
    for (int i = 0; i < 3000000; ++i) vm_read_hot_map(0x10004010, 2);
    for (int i = 0; i < 4000000; ++i) vm_read_hot_map(0x10000020, 1);
    for (int i = 0; i < 998999; ++i) vm_read_hot_map(0x10000030, 1);
    // The loops add up to 1,000 + 3,000,000 + 4,000,000 + 998,999 = 7,999,999 notes, so this one
    // triggers the report. The hottest address was noted with width 1, so w=8 is the width of this
    // last note.
    vm_read_hot_map(0x10000040, 8);  // the 8,000,000th note
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[HOTMAP] hottest read: 0x10000020 (4000000x) | 2nd 0x10004010 (3000000x) [w=8]\n");
}

}  // namespace
