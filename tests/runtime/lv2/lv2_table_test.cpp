#include "runtime/lv2/lv2.h"

#include "libs/sysPrxForUser/sys_process.h"
#include "platform/platform_process.h"
#include "platform/platform_thread.h"
#include "runtime/hle/hle.h"
#include "runtime/memory/vm.h"
#include "runtime/ppu/ppu_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

constexpr uint32_t OUT = 0x00300000;

class Lv2Table : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(vm_reserve());
        lv2_build_syscall_table(Lv2SyscallTable);
    }

    // Through the dispatcher, as the system-call entry hands calls over.
    static PpuContext dispatch(uint64_t n, uint64_t r3 = 0, uint64_t r4 = 0, uint64_t r5 = 0,
                               uint64_t r6 = 0, int *handled = nullptr) {
        PpuContext ctx{};
        ctx.gpr[11] = n;
        ctx.gpr[3] = r3;
        ctx.gpr[4] = r4;
        ctx.gpr[5] = r5;
        ctx.gpr[6] = r6;
        ctx.lr = 0x00012340;
        int h = lv2_syscall_dispatch(&ctx);
        if (handled != nullptr) *handled = h;
        return ctx;
    }
};

TEST_F(Lv2Table, DefaultSlotsAndOutOfRangeNumbersAreNotHandled) {
    struct Case {
        uint64_t n;
        int handled;
        uint64_t r3;
    };
    const Case cases[] = {
        {1, 1, 1001},
        {0xABCD000000000001ull, 1, 1001},
        {158, 1, 0}, {174, 1, 0}, {175, 1, 0}, {176, 1, 0}, {192, 1, 0},
        {0, 0, 0x77}, {126, 0, 0x77}, {810, 0, 0x77}, {1023, 0, 0x77},
        {1024, 0, 0x77}, {0xFFFFFFFF, 0, 0x77},
    };
    CaptureStderr();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        int handled = -1;
        PpuContext ctx = dispatch(c.n, 0x77, 0, 0, 0, &handled);
        EXPECT_EQ(handled, c.handled);
        EXPECT_EQ(ctx.gpr[3], c.r3);  // an unhandled call leaves r3 to the caller
    }
    EXPECT_EQ(GetCapturedStderr().find("[LV2] unimplemented"), std::string::npos);
}

TEST_F(Lv2Table, TheDefaultEntryReportsEnosys) {
    PpuContext ctx{};
    ctx.gpr[11] = 810;
    CaptureStderr();
    EXPECT_EQ(lv2_syscall_unimplemented(&ctx), 0xFFFFFFFF80010003ull);
    EXPECT_EQ(GetCapturedStderr(), "[LV2] unimplemented syscall 810 (0x32A)\n");
}

// Echoes r3 as its result: lets a test make a call fail with any code.
uint64_t echo_r3(PpuContext *ctx) {
    return ctx->gpr[3];
}

TEST_F(Lv2Table, ErrdbgReportsEachCallResultPairOnceAndAtMost64) {
    setenv("LV2_ERRDBG", "1", 1);
    Lv2SyscallTable[500] = echo_r3;
    Lv2SyscallTable[501] = echo_r3;
    CaptureStderr();
    dispatch(500, 0x80010002, 0x11, 0x22);
    dispatch(500, 0x80010002, 0x33, 0x44);  // same pair: quiet
    dispatch(501, 0x80010002);              // another call with the same code: reported
    dispatch(500, 0);                       // success: never reported
    dispatch(500, 0xFFFFFFFF00000000ull);   // low word 0 counts as success
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err,
              "[lv2err] syscall 500(r3=0x80010002 r4=0x00000011 r5=0x00000022) -> 0x80010002 "
              "lr=0x00012340\n"
              "[lv2err] syscall 501(r3=0x80010002 r4=0x00000000 r5=0x00000000) -> 0x80010002 "
              "lr=0x00012340\n");

    CaptureStderr();
    for (uint32_t i = 0; i < 62; ++i) dispatch(500, 0x80020000 + i);  // keys 3..64
    dispatch(500, 0x80030000);                                        // the 65th: dropped
    dispatch(501, 0x80010002);
    err = GetCapturedStderr();
    size_t lines = 0;
    for (char ch : err) lines += ch == '\n';
    EXPECT_EQ(lines, 62u);
    EXPECT_EQ(err.find("0x80030000"), std::string::npos);
}

TEST_F(Lv2Table, SmallCallsWriteTheirOutsAndSkipNullOrBadAddresses) {
    // 402: the read count is 0.
    vm_poke32(OUT, 0xFFFFFFFF);
    EXPECT_EQ(dispatch(402, 0, 0, 0, OUT).gpr[3], 0u);
    EXPECT_EQ(vm_peek32(OUT), 0u);
    EXPECT_EQ(dispatch(402, 0, 0, 0, 0xFFFFFFFE).gpr[3], 0u);

    // 540: every non-null out gets 8 zero bytes, and the caller is held for 20 ms.
    for (uint32_t a : {OUT, OUT + 16, OUT + 32}) vm_poke64(a, ~0ull);
    uint64_t t0 = platform_monotonic_ns();
    EXPECT_EQ(dispatch(540, 0, OUT, 0, OUT + 32).gpr[3], 0u);
    EXPECT_GE(platform_monotonic_ns() - t0, 20000000u);
    EXPECT_EQ(vm_peek64(OUT), 0u);
    EXPECT_EQ(vm_peek64(OUT + 16), ~0ull);
    EXPECT_EQ(vm_peek64(OUT + 32), 0u);
    EXPECT_EQ(dispatch(540, 0, 0xFFFFFFFC, 0xFFFFFFF9, 0).gpr[3], 0u);

    // 169
    CaptureStderr();
    EXPECT_EQ(dispatch(169, 6, 0x100000001ull).gpr[3], 0u);
    EXPECT_EQ(GetCapturedStderr(), "[SPU] initialize(nspu=6, nrawspu=1)\n");
}

TEST_F(Lv2Table, TableTtyWriteGoesToStderrWithItsLength) {
    std::memcpy(vm_base + 0x00200000, "tty!", 4);
    vm_poke32(OUT, 0);
    CaptureStderr();
    dispatch(403, 0, 0x00200000, 4, OUT);
    dispatch(988, 0, 0xFFFFFFFE, 4, OUT + 4);  // would run past 2^32: nothing written
    EXPECT_EQ(GetCapturedStderr(), "tty!");
    EXPECT_EQ(vm_peek32(OUT), 4u);
    EXPECT_EQ(vm_peek32(OUT + 4), 0u);
}

// PS3_SDK_VERSION is read once per process, so each value gets a test (and a process) of its own.
struct SdkCase {
    const char *name;
    const char *env;  // null: unset
    uint32_t version;
};

// Test names and failure messages show the case's name rather than its bytes.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case> &info) {
    return info.param.name;
}

template <typename Case>
void print_case(const Case &c, std::ostream *os) {
    *os << c.name;
}

void PrintTo(const SdkCase &c, std::ostream *os) {
    print_case(c, os);
}

class Lv2SdkVersion : public testing::TestWithParam<SdkCase> {};

TEST_P(Lv2SdkVersion, StoresTheVersionBigEndian) {
    const SdkCase &c = GetParam();
    if (c.env != nullptr) {
        setenv("PS3_SDK_VERSION", c.env, 1);
    } else {
        unsetenv("PS3_SDK_VERSION");
    }
    ASSERT_TRUE(vm_reserve());
    lv2_build_syscall_table(Lv2SyscallTable);
    PpuContext ctx{};
    ctx.gpr[11] = 25;
    ctx.gpr[4] = 0;
    ASSERT_EQ(lv2_syscall_dispatch(&ctx), 1);
    EXPECT_EQ(ctx.gpr[3], 0xFFFFFFFF8001000Dull);

    vm_poke32(OUT, 0);
    ctx.gpr[4] = OUT;
    ASSERT_EQ(lv2_syscall_dispatch(&ctx), 1);
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_EQ(vm_peek32(OUT), c.version);
}

INSTANTIATE_TEST_SUITE_P(Values, Lv2SdkVersion,
                         testing::Values(SdkCase{"Unset", nullptr, 0x00350001},
                                         SdkCase{"Empty", "", 0x00350001},
                                         SdkCase{"Hex", "0x00360001", 0x00360001},
                                         SdkCase{"Decimal", "3538945", 0x00360001},
                                         SdkCase{"Octal", "015400001", 0x00360001}),
                         case_name<SdkCase>);

struct PsidCase {
    const char *name;
    const char *env;
    uint32_t words[4];
};

void PrintTo(const PsidCase &c, std::ostream *os) {
    print_case(c, os);
}

class Lv2OpenPsid : public testing::TestWithParam<PsidCase> {};

TEST_P(Lv2OpenPsid, StoresFourWordsOrZeros) {
    const PsidCase &c = GetParam();
    if (c.env != nullptr) {
        setenv("PS3_OPEN_PSID", c.env, 1);
    } else {
        unsetenv("PS3_OPEN_PSID");
    }
    ASSERT_TRUE(vm_reserve());
    lv2_build_syscall_table(Lv2SyscallTable);
    std::memset(vm_base + OUT, 0xAA, 20);
    PpuContext ctx{};
    ctx.gpr[11] = 872;
    ctx.gpr[3] = OUT;
    ASSERT_EQ(lv2_syscall_dispatch(&ctx), 1);
    EXPECT_EQ(ctx.gpr[3], 0u);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(vm_peek32(OUT + 4 * k), c.words[k]) << k;
    EXPECT_EQ(vm_peek32(OUT + 16), 0xAAAAAAAAu);

    ctx.gpr[3] = 0xFFFFFFF8;  // 16 bytes would wrap: nothing written, no fault
    ASSERT_EQ(lv2_syscall_dispatch(&ctx), 1);
    EXPECT_EQ(ctx.gpr[3], 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Values, Lv2OpenPsid,
    testing::Values(
        // 31 characters: ignored; with no online id the words are 0.
        PsidCase{"Short", "0123456789abcdefFEDCBA987654321", {0, 0, 0, 0}},
        PsidCase{"Unset", nullptr, {0, 0, 0, 0}},
        PsidCase{"Full", "0123456789abcdefFEDCBA9876543210",
                 {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210}},
        // A bad group keeps the value of its leading hexadecimal digits; the rest is ignored.
        PsidCase{"BadGroups", "12G45678zzzzzzzz0x1234560000000Fextra", {0x12, 0, 0, 0x0000000F}}),
    case_name<PsidCase>);

TEST(Lv2Init, AddsTheSpuImageOverrideRows) {
    lv2_init();
    // The raw-SPU registrar's two rows come first (once per process), the two image rows last.
    const uint32_t count = ppu_hle_override_count();
    ASSERT_GE(count, 4u);
    const HleOverrideEntry *rows = ppu_hle_override_rows();
    EXPECT_EQ(rows[count - 2].nid, nid_from_name("sys_spu_image_import"));
    EXPECT_EQ(rows[count - 1].nid, nid_from_name("sys_spu_image_open"));
    bool raw_load = false, close = false;
    for (uint32_t i = 0; i < count; ++i) {
        raw_load |= rows[i].nid == nid_from_name("sys_raw_spu_image_load");
        close |= rows[i].nid == nid_from_name("sys_spu_image_close");
    }
    EXPECT_TRUE(raw_load);
    EXPECT_TRUE(close);
    // The forwarders put the handler's answer into r3: an open without a path stages nothing.
    PpuContext ctx{};
    rows[count - 1].handler(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_EQ(Lv2SyscallTable[1](&ctx), 1001u);
    // A second initialisation adds the two image rows again, the raw rows no more.
    lv2_init();
    EXPECT_EQ(ppu_hle_override_count(), count + 2);
}

// ---- Process exit, in a child process ----------------------------------------------------------

struct ExitCase {
    const char *name;
    const char *mode;
    const char *env;  // extra "NAME=value", or null
    bool parks;       // the exiting thread sleeps for ever instead of ending the process
    const char *tail; // the last line on stdout
};

void PrintTo(const ExitCase &c, std::ostream *os) {
    print_case(c, os);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Lv2ProcessExit : public testing::TestWithParam<ExitCase> {};

TEST_P(Lv2ProcessExit, EndsWithTheCodeAfterFlushingStdout) {
    const ExitCase &c = GetParam();
    std::string out_path = testing::TempDir() + "lv2_exit_" + std::to_string(getpid()) + ".txt";
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        bool hold = std::strncmp(*e, "TROVEN_HOLD=", 12) == 0;
        bool noexit = std::strncmp(*e, "TQMX_NOEXIT=", 12) == 0;
        if (!hold && !noexit) env.push_back(*e);
    }
    if (c.env != nullptr) env.push_back(c.env);
    PlatformSpawnOptions options;
    options.stdout_path = out_path;
    options.env = &env;
    PlatformProcess proc;
    std::string error;
    ASSERT_TRUE(platform_process_spawn(&proc, {LV2_EXIT_CHILD, c.mode}, options, &error)) << error;
    PlatformExitStatus status;
    PlatformWaitResult wait = platform_process_wait(&proc, c.parks ? 1500 : 30000, &status);
    if (wait != PLATFORM_WAIT_EXITED) {
        platform_process_kill(&proc);
        platform_process_wait(&proc, 30000, nullptr);
    }
    platform_process_close(&proc);

    if (c.parks) {
        EXPECT_EQ(wait, PLATFORM_WAIT_TIMEOUT);
    } else {
        ASSERT_EQ(wait, PLATFORM_WAIT_EXITED);
        EXPECT_FALSE(status.signaled);
        EXPECT_EQ(status.status, 7u);
    }
    std::string out = read_file(out_path);
    std::remove(out_path.c_str());
    if (c.env != nullptr && std::strncmp(c.env, "TROVEN_HOLD", 11) == 0) {
        // Parked before anything flushed stdout: the buffered lines may not have reached the file.
        return;
    }
    EXPECT_EQ(out, std::string("child before exit\n") +
                       "[sysPrxForUser] sys_process_exit(code=7)\n" + c.tail);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Lv2ProcessExit,
    testing::Values(
        ExitCase{"Direct", "direct", nullptr, false, ""},
        ExitCase{"SystemCall3", "syscall", nullptr, false, ""},
        ExitCase{"NoExitParks", "direct", "TQMX_NOEXIT=1", true,
                 "[sysPrxForUser] sys_process_exit IGNORED (TQMX_NOEXIT) -- parking thread\n"},
        ExitCase{"HoldParks", "direct", "TROVEN_HOLD=1", true, ""}),
    case_name<ExitCase>);

}  // namespace
