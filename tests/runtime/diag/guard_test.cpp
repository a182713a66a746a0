// The write guard: a store into the guarded page is reported, completes, and the page is guarded
// again for the next store; details only near the watched word; clearing the watched word; and, in
// a child process, a guest stack overflow named as such, and a foreign fault passed on.
#include "runtime/diag/diag.h"

#include "platform/platform_process.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"
#include "runtime/ppu/ppu_func_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

using testing::HasSubstr;
using testing::Not;

namespace {

constexpr uint32_t WATCHED = 0x10000004;

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(GuardPage, EveryStoreTrapsCompletesAndThePageIsGuardedAgain) {
    ASSERT_TRUE(vm_reserve());
    testing::internal::CaptureStderr();
    ppu_guard_arm(WATCHED);
    ppu_guard_arm(0x10008000);  // a second arming is ignored
    PpuContext ctx{};
    for (int r = 0; r < 32; ++r) ctx.gpr[r] = 0x100000000ull * 7 + 0x1000u + static_cast<uint32_t>(r);
    ctx.lr = 0x00ABCDE0;
    g_host_thread.current_context = &ctx;

    vm_write32(0x10000010, 0xAABBCCDD);  // same 32-byte block as the watched word: detailed
    vm_write32(0x10000040, 0x01020304);  // same page, another block: the WRITE line only
    vm_write32(WATCHED, 0x00001234);     // the watched word itself
    vm_write32(WATCHED, 0);              // cleared
    vm_poke8(0x10000FFF, 0x5A);          // host code writing directly traps as well
    g_host_thread.current_context = nullptr;
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(vm_peek32(0x10000010), 0xAABBCCDDu);
    EXPECT_EQ(vm_peek32(0x10000040), 0x01020304u);
    EXPECT_EQ(vm_peek32(WATCHED), 0u);
    EXPECT_EQ(vm_peek8(0x10000FFF), 0x5Au);
    EXPECT_EQ(count(err, "[GUARD] armed on guest 0x10000004 (host page "), 1u);
    // Five stores, five traps: the page was protected again after each one.
    EXPECT_EQ(count(err, "[GUARD] WRITE guest="), 5u);
    EXPECT_THAT(err, HasSubstr("[GUARD] WRITE guest=0x10000010 from RIP rva=0x"));
    EXPECT_THAT(err, HasSubstr("[GUARD] WRITE guest=0x10000040 from RIP rva=0x"));
    EXPECT_THAT(err, HasSubstr("[GUARD] WRITE guest=0x10000FFF from RIP rva=0x"));
    EXPECT_EQ(count(err, "  <<< watched addr!\n"), 2u);
    // Details for the three stores inside the watched block, the register lines only once.
    EXPECT_EQ(count(err, "[GUARD]   live ctx r3=0x00001003 r4=0x00001004 r5=0x00001005 r6=0x00001006 "
                         "r30=0x0000101E r31=0x0000101F lr=0x00ABCDE0\n"),
              3u);
    EXPECT_EQ(count(err, "[GUARD]   r0 : 00001000 00001001 00001002 00001003 00001004 00001005 00001006 00001007\n"),
              1u);
    EXPECT_THAT(err, HasSubstr("[GUARD]   r24: 00001018 00001019 0000101A 0000101B 0000101C 0000101D 0000101E 0000101F\n"));
    EXPECT_EQ(count(err, "[GCS:guard-clear] host rva:"), 3u);
    EXPECT_EQ(count(err, "[GUARD] CLEARED 0x10000004: 0x00001234 -> 0\n"), 1u);
    EXPECT_EQ(count(err, "[GUARD]   live ctx r3=0x00001003 r4=0x00001004 r5=0x00001005 r6=0x00001006 "
                         "r30=0x0000101E r31=0x0000101F\n"),
              1u);
    EXPECT_EQ(count(err, "[GCS:guard-zeroed] host rva:"), 1u);
}

TEST(GuardPage, ReadsNeverTrapAndStoresElsewhereAreNotReported) {
    ASSERT_TRUE(vm_reserve());
    vm_poke32(0x20100000 - 4, 0x77);
    testing::internal::CaptureStderr();
    ppu_guard_arm(0x20100008);
    EXPECT_EQ(vm_read32(0x20100008), 0u);
    EXPECT_EQ(vm_peek32(0x20100FFC), 0u);
    vm_write32(0x20100000 - 4, 0x88);  // the page below
    vm_write32(0x20101000, 0x99);      // the page above
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "[GUARD] WRITE"), 0u) << err;
    EXPECT_EQ(vm_peek32(0x20101000), 0x99u);
}

TEST(GuardPage, ArmingWithoutGuestMemoryDoesNothing) {
    ASSERT_EQ(vm_base, nullptr);
    testing::internal::CaptureStderr();
    ppu_guard_arm(WATCHED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Once guest memory exists the guard can still be armed.
    ASSERT_TRUE(vm_reserve());
    testing::internal::CaptureStderr();
    ppu_guard_arm(WATCHED);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("[GUARD] armed on guest 0x10000004"));
}

TEST(GuardPage, WindowWatchArmsTheGuardAfterTheFirstNonZeroStore) {
    setenv("PPU_WWATCH", "10000100", 1);
    setenv("PPU_WW_GUARD", "", 1);
    ASSERT_TRUE(vm_reserve());
    vm_watch_decide();
    testing::internal::CaptureStderr();
    vm_write32(0x10000100, 0);  // zero: no arming
    vm_write32(0x10000104, 5);  // not the exact address
    vm_write32(0x10000100, 9);  // arms; the watch runs before the store, so this store traps too
    vm_write32(0x10000100, 10);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "[GUARD] arming after first set of 0x10000100 = 0x9\n"), 1u);
    EXPECT_EQ(count(err, "[GUARD] armed on guest 0x10000100"), 1u);
    EXPECT_EQ(count(err, "[GUARD] WRITE guest=0x10000100"), 2u) << err;
    EXPECT_EQ(count(err, "[GUARD] WRITE"), 2u) << err;
    EXPECT_EQ(vm_peek32(0x10000100), 10u);
}

struct ChildResult {
    PlatformExitStatus status;
    std::string err;
};

ChildResult run_child(const char *mode) {
    ChildResult r;
    std::string out = testing::TempDir() + "guard_child_" + mode + "_" + std::to_string(::getpid()) + ".txt";
    PlatformSpawnOptions options;
    options.stdout_path = out;
    options.stderr_path = out;
    PlatformProcess proc;
    std::string error;
    EXPECT_TRUE(platform_process_spawn(&proc, {GUARD_CHILD, mode}, options, &error)) << error;
    PlatformWaitResult w = platform_process_wait(&proc, 60000, &r.status);
    if (w != PLATFORM_WAIT_EXITED) {
        platform_process_kill(&proc);
        platform_process_wait(&proc, 30000, nullptr);
        ADD_FAILURE() << mode << ": the child did not end";
    }
    platform_process_close(&proc);
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    r.err = ss.str();
    std::remove(out.c_str());
    return r;
}

TEST(GuardPage, GuestStackOverflowIsReportedWithItsThreadAndEndsTheProcess) {
    ChildResult r = run_child("thread");
    EXPECT_TRUE(r.status.signaled && r.status.signal == SIGSEGV) << r.status.status << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr("[GUARD] guest stack overflow: thread 2 \"deep\" touched the guard page at guest 0x"));
    EXPECT_THAT(r.err, HasSubstr("[GCS:stack-overflow] host rva:"));
    EXPECT_THAT(r.err, Not(HasSubstr("not reached")));
}

TEST(GuardPage, CallbackStackOverflowIsReportedAsSuch) {
    ChildResult r = run_child("callback");
    EXPECT_TRUE(r.status.signaled && r.status.signal == SIGSEGV) << r.status.status << "\n" << r.err;
    EXPECT_THAT(r.err, HasSubstr("[GUARD] guest stack overflow: callback stack of thread 0 touched the guard page "
                                 "at guest 0xD0000010 from RIP rva=0x"));
}

TEST(GuardPage, ForeignFaultsReachThePreviousHandler) {
    ChildResult r = run_child("elsewhere");
    EXPECT_THAT(r.err, Not(HasSubstr("[GUARD]")));
    // The default action (a plain build) or the sanitizer's own report: never a normal success.
    bool by_default = r.status.signaled && r.status.signal == SIGSEGV;
    bool by_sanitizer = r.err.find("Sanitizer") != std::string::npos && r.status.status != 0;
    EXPECT_TRUE(by_default || by_sanitizer) << r.status.status << "\n" << r.err;
}

}  // namespace
